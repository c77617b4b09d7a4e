/*
 * Builds cells of known rows, usually one encoder call per block with the blocks joined under a
 * directory, and checks what the readers make of them. Flattening turns a column into a value
 * array and a validity array, and those arrays then serve to verify columns rebuilt by rechunking.
 * Other tests split one-row columns into repeated pieces and read string ranges from cell
 * metadata. Values under null lanes are left out of the comparisons, so the encoders may store
 * what they like there.
 */
#include "flatten.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "block_mask.h"
#include "builder.h"
#include "column_fixtures.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "mask.h"
#include "scratch.h"
#include "stop_message.h"
#include "strleaf.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::global_dict_over;
using testing::mask_of;
using testing::str_column;
using testing::views_of;

// Copies into a std::vector so that EXPECT_EQ can compare the result with an ordinary vector and
// print both.
template <class T>
std::vector<T> vec(const BlockVector<T>& v) {
  return {v.begin(), v.end()};
}

// Random lanes and validity for one block, shaped so the chooser picks `shape`'s encoding.
struct IntRows {
  // A lane marked invalid still has a generated value, so both vectors have one entry per row.
  std::vector<int64_t> values;
  std::vector<bool> valid;
};
// Returns n rows, all valid unless nulls is set, in which case about one in five is marked null
// while its value stays in place. The shapes rely on n being near a full block: with few rows
// another encoding could be the smaller one.
IntRows shaped_int_rows(std::mt19937_64& rng, size_t n, int shape, bool nulls) {
  IntRows rows{std::vector<int64_t>(n), std::vector<bool>(n, true)};
  int64_t running = -5000;
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case 0: rows.values[i] = static_cast<int64_t>(rng()); break;                 // Plain
      case 1: rows.values[i] = 1'000'000 + static_cast<int64_t>(rng() % 900); break;  // For
      // Steps of 7, 8 or 9 keep the differences narrow, yet they are not equal, so the rows do not
      // form a Sequence.
      case 2: running += 7 + static_cast<int64_t>(rng() % 3); rows.values[i] = running; break;  // Delta
      // Rows 0 to 299 hold 0, the next 300 hold 99 and so on, which makes seven runs in a block of
      // 2048.
      case 3: rows.values[i] = static_cast<int64_t>(i / 300) * 99; break;           // Rle
      // Five distinct values lie 2^40 apart, too far for narrow offsets but cheap as dictionary
      // codes.
      default: rows.values[i] = static_cast<int64_t>(rng() % 5) << 40; break;       // Dict
    }
    if (nulls && rng() % 5 == 0) rows.valid[i] = false;
  }
  return rows;
}

// Ten blocks, two for each shape, form one column. It is flattened in a single call, so the order
// of blocks and the row offsets are tested together with each decoder.
TEST(Flatten, IntColumnsOfEveryEncodingMatchTheirRows) {
  std::mt19937_64 rng(11);
  std::vector<CellRef> blocks;
  std::vector<int64_t> expected_values;
  std::vector<uint8_t> expected_valid;
  std::set<Encoding> seen;
  for (int shape = 0; shape < 5; ++shape) {
    for (const bool nulls : {false, true}) {
      // The second Delta block has 700 lanes and no nulls. It also puts a short block in the
      // middle of the column, so the blocks after it do not start at multiples of 2048.
      const size_t n = shape == 2 && nulls ? 700 : 2048;  // Delta cells carry no nulls
      IntRows rows = shaped_int_rows(rng, n, shape, nulls && shape != 2);
      const std::vector<uint8_t> mask = mask_of(rows.valid);
      CellRef cell = choose_int_encoding(rows.values, BlockMask(mask));
      seen.insert(cell->encoding);
      for (size_t i = 0; i < n; ++i) {
        expected_valid.push_back(rows.valid[i]);
        // Only values of valid lanes are collected, in row order. Validity is compared in full
        // first, so equal lists here mean that each valid row has its value.
        if (rows.valid[i]) expected_values.push_back(rows.values[i]);
      }
      blocks.push_back(std::move(cell));
    }
  }
  // Guards the test itself: if the chooser took another encoding for a shape, a decoder would go
  // untested without a sign.
  EXPECT_EQ(seen, (std::set<Encoding>{Encoding::Plain, Encoding::For, Encoding::Delta, Encoding::Rle, Encoding::Dict}));
  const CellRef column = directory_of(Kind::Int, std::move(blocks), true);
  const FlatInts flat = flatten_vector_ints(column.get());
  ASSERT_EQ(vec(flat.validity), expected_valid);
  std::vector<int64_t> valid_values;
  for (size_t i = 0; i < flat.values.size(); ++i) {
    if (flat.validity[i]) valid_values.push_back(flat.values[i]);
  }
  EXPECT_EQ(valid_values, expected_values);
  EXPECT_EQ(column->refcount.load(), 1u);  // only read
}

// Constant and Sequence cells describe more lanes than a block holds, so flattening has to expand
// them across block borders.
TEST(Flatten, VectorLevelCellsAndEmptyColumns) {
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0));
  const FlatInts none = flatten_vector_ints(empty.get());
  EXPECT_TRUE(none.values.empty() && none.validity.empty());

  const FlatInts constant = flatten_vector_ints(make_int_constant(-8, 5000).get());
  EXPECT_EQ(vec(constant.values), std::vector<int64_t>(5000, -8));
  EXPECT_EQ(vec(constant.validity), std::vector<uint8_t>(5000, 1));

  // 4097 lanes are two full blocks and one lane more. The last value is 10 - 3 * 4096 = -12278,
  // which comes out wrong if the progression restarts at a block border.
  const FlatInts sequence = flatten_vector_ints(make_sequence_cell(10, -3, 4097).get());
  ASSERT_EQ(sequence.values.size(), 4097u);
  for (size_t i = 0; i < 4097; ++i) ASSERT_EQ(sequence.values[i], 10 - 3 * static_cast<int64_t>(i));
  EXPECT_EQ(vec(sequence.validity), std::vector<uint8_t>(4097, 1));

  const FlatFloats floats = flatten_vector_floats(make_float_constant(3000, -0.0).get());
  ASSERT_EQ(floats.values.size(), 3000u);
  // -0.0 equals 0.0 in a comparison, so the sign bit is what shows that the constant kept its
  // bits.
  EXPECT_TRUE(std::signbit(floats.values[2999]));
}

// The same lanes are read without and with a mask: without one each validity byte is 1, with one
// the bytes follow the bits.
TEST(Flatten, PlainFloatsTakeTheirValidityFromTheMask) {
  const std::vector<double> lanes{1.5, -2.0, 0.25, 8.0, 9.5};
  const FlatFloats full = flatten_vector_floats(encode_float_plain(lanes, std::nullopt).get());
  EXPECT_EQ(vec(full.values), lanes);
  EXPECT_EQ(vec(full.validity), std::vector<uint8_t>(5, 1));

  CellRef masked = encode_float_plain(lanes, mask_of({true, false, true, false, true}));
  ASSERT_EQ(masked->encoding, Encoding::Plain);
  const FlatFloats flat = flatten_vector_floats(masked.get());
  EXPECT_EQ(vec(flat.validity), (std::vector<uint8_t>{1, 0, 1, 0, 1}));
  EXPECT_EQ(flat.values[2], 0.25);
  EXPECT_EQ(flat.values[4], 9.5);
}

TEST(Flatten, BoolAndStrColumnsOfMixedBlocks) {
  const std::vector<uint8_t> bits{1, 0, 1, 1, 0, 0, 1};
  // Three blocks of 7, 3 and 2 lanes give 12 rows. Lane 2 is null through the mask and the last
  // two through the null constant, so both sources of validity meet in one column.
  const CellRef bools = directory_of(Kind::Bool, {encode_bool_bits(bits, mask_of({1, 1, 0, 1, 1, 1, 1})),
                                                   make_bool_constant(true, 3), make_null_constant(Kind::Bool, 2)},
                                     true);
  const FlatBools flat_bools = flatten_vector_bools(bools.get());
  EXPECT_EQ(vec(flat_bools.validity), (std::vector<uint8_t>{1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0}));
  // These are the bits of lanes 0, 1, 3, 4, 5 and 6 followed by three trues; lane 2 and the last
  // two rows are skipped as null.
  const std::vector<uint8_t> valid_bits{1, 0, 1, 0, 0, 1, 1, 1, 1};
  std::vector<uint8_t> got;
  for (size_t i = 0; i < flat_bools.values.size(); ++i) {
    if (flat_bools.validity[i]) got.push_back(flat_bools.values[i]);
  }
  EXPECT_EQ(got, valid_bits);

  // Strings through Sym8, Views, Dict, Constant and a GlobalDict whose dictionary has a null entry
  // (a lane coded to it is null).
  const std::vector<std::string> short_strings{"ab", "", "xyz"};
  // The length 4 is passed explicitly because a string built from the literal alone would end at
  // the leading zero byte. The reader has to go by stored lengths in the same way.
  const std::vector<std::string> long_strings{"a string of more than twelve bytes", "tiny", std::string("\0nul", 4)};
  const std::vector<std::string> distinct{"red", "a green that is long"};
  const CellRef dictionary = str_column({"zero", std::nullopt, "two entries on"});
  // The Dict codes 1, 0, 1 pick the long string, red and the long string again. The GlobalDict
  // codes 2, 1, 0 read its dictionary backwards and meet the null entry in the middle.
  const CellRef strs = directory_of(
      Kind::Str,
      {encode_str_sym8_from_views(views_of(short_strings), mask_of({1, 0, 1})),
       encode_str_views(views_of(long_strings), std::nullopt),
       encode_str_dict(views_of(distinct), std::vector<uint8_t>{1, 0, 1}, std::nullopt),
       encode_str_constant(views_of({"same", "same"}), std::nullopt), global_dict_over(dictionary, {2, 1, 0})},
      true);
  const std::vector<std::optional<std::string>> expected{
      "ab", std::nullopt, "xyz", long_strings[0], "tiny", long_strings[2], distinct[1], distinct[0], distinct[1],
      "same", "same", "two entries on", std::nullopt, "zero"};
  const FlatStrs flat = flatten_vector_strs(strs.get());
  ASSERT_EQ(flat.values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(flat.validity[i], expected[i].has_value()) << i;
    if (expected[i]) { EXPECT_EQ(std::string(flat.values[i]), *expected[i]) << i; }
  }
}

// Returns row offset and length of each piece, so a test can compare the whole layout at once. The
// tag is checked with EXPECT, which lets the walk finish and report each wrong piece.
std::vector<std::pair<uint64_t, uint64_t>> piece_spans(const BlockPieces& blocks, BlockTag tag) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Block& block : blocks) {
    EXPECT_EQ(block.tag, tag);
    out.emplace_back(block.row_offset, block.lanes);
  }
  return out;
}

// A one-row column of `kind` holding 7 (true for Bool, 2.5 for Float), or null.
CellRef one_row_column(Kind kind, bool valid) {
  // The builder is taken by value because build consumes it. In the null case value is unused but
  // still has to be passed.
  auto finish = [valid](auto builder, auto value) {
    if (valid) {
      builder.push(value);
    } else {
      builder.push_null();
    }
    return std::move(builder).build();
  };
  switch (kind) {
    case Kind::Float: return finish(new_float_builder(), 2.5);
    case Kind::Bool: return finish(new_bool_builder(), uint8_t{1});
    default: return finish(new_int_builder(kind), int64_t{7});
  }
}

// Repeats one row over 4100 rows, which gives pieces of 2048, 2048 and 4. A null row must give
// Null pieces whatever its kind, and a valid one the constant piece of its kind; Date shares the
// Int piece.
TEST(Broadcast, OneRowColumnsBecomeConstantOrNullPieces) {
  const std::vector<std::pair<uint64_t, uint64_t>> three_pieces{{0, 2048}, {2048, 2048}, {4096, 4}};
  struct Case {
    Kind kind;
    BlockTag constant_tag;
  };
  const Case cases[] = {{Kind::Int, BlockTag::IntConstant},
                        {Kind::Date, BlockTag::IntConstant},
                        {Kind::Float, BlockTag::FloatConstant},
                        {Kind::Bool, BlockTag::BoolConstant}};
  // One list serves each call, so the function has to replace what it held; leftovers would show
  // up as extra spans.
  BlockPieces blocks;
  for (const Case& c : cases) {
    for (const bool valid : {true, false}) {
      SCOPED_TRACE(std::string(kind_name(c.kind)) + (valid ? " valid row" : " null row"));
      const CellRef column = one_row_column(c.kind, valid);
      split_vector_blocks_broadcast(column.get(), 4100, blocks);
      EXPECT_EQ(piece_spans(blocks, valid ? c.constant_tag : BlockTag::Null), three_pieces);
      // Null pieces have no value to compare.
      if (!valid) continue;
      for (const Block& block : blocks) {
        switch (c.constant_tag) {
          case BlockTag::FloatConstant: EXPECT_EQ(block.float_value(), 2.5); break;
          case BlockTag::BoolConstant: EXPECT_EQ(block.bool_value, 1); break;
          default: EXPECT_EQ(block.int_value(), 7); break;
        }
      }
    }
  }

  const CellRef null_int = one_row_column(Kind::Int, false);
  // The list still holds three pieces from the loop, so finding it empty shows that a count of 0
  // clears it.
  split_vector_blocks_broadcast(null_int.get(), 0, blocks);
  EXPECT_TRUE(blocks.empty());
  // A count equal to the column's own length is no repetition, so the piece refers to the cell
  // itself and a null row stays a Cell piece instead of becoming a Null one.
  split_vector_blocks_broadcast(null_int.get(), 1, blocks);  // n = 1: the normal split
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].tag, BlockTag::Cell);

  // A column of 3 rows cannot be stretched to 5. The assertion compares its length with 1, which
  // is where the two numbers in the message come from.
  EXPECT_EQ(stop_message([&] { split_vector_blocks_broadcast(make_int_constant(1, 3).get(), 5, blocks); }),
            "assertion failed: `(left == right)`\n  left: `3`,\n right: `1`");
}

// The row's text can lie in the cell, in a long-string payload or in another column's dictionary,
// and the repeated pieces must still lead to it. A null can come from a mask or from a dictionary
// entry, and both must end as Null pieces.
TEST(Broadcast, OneRowStrColumnsOfAnyEncodingRepeatTheirRealString) {
  const std::string long_text = "a value longer than twelve bytes";
  const CellRef dictionary = str_column({"dict entry", std::nullopt});
  struct Case {
    const char* name;
    CellRef column;
    std::optional<std::string> row;
  };
  std::vector<Case> cases;
  cases.push_back({"constant", encode_str_constant(views_of({"abc"}), std::nullopt), "abc"});
  cases.push_back({"sym8", encode_str_sym8_from_views(views_of({"abc"}), std::nullopt), "abc"});
  cases.push_back({"views", encode_str_views(views_of({long_text}), std::nullopt), long_text});
  cases.push_back({"global dict", global_dict_over(dictionary, {0}), "dict entry"});
  cases.push_back({"global dict null entry", global_dict_over(dictionary, {1}), std::nullopt});
  cases.push_back({"masked views", encode_str_views(views_of({long_text}), mask_of({false})), std::nullopt});
  // A stored one-row Constant may keep a mask whose only meaningful bit, lane 0, is set.
  const std::vector<uint8_t> row_valid = mask_of({true});
  CellRef masked_constant = CellRef::adopt(make_cell_from_payload(
      Kind::Str, Encoding::Constant, 1, std::span(reinterpret_cast<const uint8_t*>("abc"), 3), std::span(row_valid)));
  // The constant's string length is kept in inline word 0, here 3 for abc. The cell is put
  // together by hand, so the word has to be set before it is read.
  masked_constant->inline_words[0] = 3;
  cases.push_back({"constant with a mask", std::move(masked_constant), "abc"});
  for (const Case& c : cases) {
    BlockPieces blocks;
    // 3000 rows make a full piece and one of 952.
    split_vector_blocks_broadcast(c.column.get(), 3000, blocks);
    ASSERT_EQ(blocks.size(), 2u) << c.name;
    OwnedStrings strings;
    BlockVector<uint8_t> mask;
    for (const Block& block : blocks) {
      EXPECT_EQ(block.tag, c.row ? BlockTag::StrConstant : BlockTag::Null) << c.name;
      // The same buffers are refilled for each piece. The size check below fails if strings from
      // the piece before are still there.
      leaf_into_str(leaf_of(block), block.lanes, strings, mask);
      ASSERT_EQ(strings.size(), block.lanes) << c.name;
      for (uint64_t lane = 0; lane < block.lanes; ++lane) {
        ASSERT_EQ(is_valid(mask, lane), c.row.has_value()) << c.name;
        if (c.row) { ASSERT_EQ(std::string(strings[lane]), *c.row) << c.name; }
      }
    }
  }
}

// Rows from blocks of 100, 2048 and 1000 lanes are regrouped. The total of 3148 gives one full
// block and one of 1100, in the old row order.
TEST(Rechunk, ShortBlocksAreRebuiltIntoFullOnes) {
  std::mt19937_64 rng(5);
  std::vector<int64_t> all;
  std::vector<CellRef> blocks;
  for (const size_t n : {100, 2048, 1000}) {
    std::vector<int64_t> lanes(n);
    for (int64_t& lane : lanes) lane = static_cast<int64_t>(rng() % 1000000);
    all.insert(all.end(), lanes.begin(), lanes.end());
    blocks.push_back(choose_int_encoding(lanes, std::nullopt));
  }
  const CellRef column = directory_of(Kind::Int, std::move(blocks));
  const Cell* const inputs[] = {column.get()};
  const CellRef rebuilt = rechunk_vector(Kind::Int, inputs);
  ASSERT_EQ(rebuilt->encoding, Encoding::Directory);
  std::vector<uint64_t> lanes;
  for (const Cell* child : directory_children(rebuilt.get())) lanes.push_back(child->lanes);
  EXPECT_EQ(lanes, (std::vector<uint64_t>{2048, 1100}));
  EXPECT_EQ(vec(flatten_vector_ints(rebuilt.get()).values), all);

  // Date rows stay Date, nulls stay null.
  const std::vector<int64_t> days{19000, 0, 19002};
  // The encoder makes an Int cell, so the kind is changed before the block joins a Date directory.
  // The 0 in the middle is a placeholder under the null.
  CellRef date_block = CellRef::adopt(set_cell_kind(encode_int_plain(days, mask_of({true, false, true})).detach(), Kind::Date));
  CellRef date_constant = CellRef::adopt(set_cell_kind(make_int_constant(7, 2).detach(), Kind::Date));
  const CellRef dates = directory_of(Kind::Date, {std::move(date_block), std::move(date_constant)}, true);
  const Cell* const date_inputs[] = {dates.get()};
  const CellRef date_column = rechunk_vector(Kind::Date, date_inputs);
  EXPECT_EQ(date_column->kind, Kind::Date);
  const FlatInts flat = flatten_vector_ints(date_column.get());
  EXPECT_EQ(vec(flat.validity), (std::vector<uint8_t>{1, 0, 1, 1, 1}));
  // Three rows come from the first block, so index 4 is the second lane of the constant.
  EXPECT_EQ(flat.values[4], 7);
}

// The rebuilt result may be a single cell when the rows of all inputs together allow it, even
// where they arrive in several blocks or several columns.
TEST(Rechunk, OneValueOrOneProgressionBecomesOneCell) {
  IntBuilder first = new_int_builder(Kind::Int);
  IntBuilder second = new_int_builder(Kind::Int);
  for (int64_t v = 1; v <= 3000; ++v) push_int(first, v);
  // Starts at 3001, exactly one step after the first column ends, so the join continues with the
  // same start and step.
  for (int64_t v = 3001; v <= 5000; ++v) push_int(second, v);
  const CellRef a = build_int_vector(std::move(first));
  const CellRef b = build_int_vector(std::move(second));
  const Cell* const inputs[] = {a.get(), b.get()};
  const CellRef joined = rechunk_vector(Kind::Int, inputs);
  EXPECT_EQ(joined->encoding, Encoding::Sequence);
  EXPECT_EQ(joined->lanes, 5000u);
  // Inline word 0 of a Sequence is its first value, here 1.
  EXPECT_EQ(joined->inline_words[0], 1u);

  std::vector<std::optional<std::string>> rows(4100, std::string("repeated"));
  // The 4100 equal strings are split into 100, 2000 and 2000 rows, so the equality has to be found
  // across three blocks.
  const CellRef strs = directory_of(Kind::Str, {str_column({rows.begin(), rows.begin() + 100}),
                                                str_column({rows.begin() + 100, rows.begin() + 2100}),
                                                str_column({rows.begin() + 2100, rows.end()})});
  const Cell* const str_inputs[] = {strs.get()};
  const CellRef constant = rechunk_vector(Kind::Str, str_inputs);
  EXPECT_EQ(constant->encoding, Encoding::Constant);
  EXPECT_EQ(constant->lanes, 4100u);
}

// The range is the lowest and highest string as packed words, and it is given where metadata alone
// proves it. No answer is correct in the other cases, since a caller can then assume nothing about
// the rows.
TEST(StrPrefixRange, AnswersOnlyWhatTheEncodingTells) {
  const uint64_t abc = *pack_short_str("abc");
  CellRef sym8 = encode_str_sym8_from_views(views_of({"m", "b", "q"}), std::nullopt);
  CellRef sym8_bare = encode_str_sym8_from_views(views_of({"m", "b"}), std::nullopt);
  // Clears the stats flag but leaves the strings in place, which shows that the range comes from
  // the stats and that a cell without them is not scanned.
  sym8_bare->attrs &= static_cast<uint8_t>(~HAS_STATS);
  const std::vector<uint64_t> dict_words{*pack_short_str("k"), *pack_short_str("c")};
  // The codes 0, 1, 0 stand for k, c, k. The dictionary hangs inside the cell, and detach passes
  // its reference to the new parent.
  CellRef dict = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Dict, 3, std::vector<uint8_t>{0, 1, 0}));
  set_inline_child(dict.get(), encode_str_sym8(dict_words, std::nullopt).detach());
  using Range = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    CellRef cell;
    Range range;
  };
  std::vector<Case> cases;
  cases.push_back({"constant abc", encode_str_constant(views_of({"abc"}), std::nullopt), std::pair(abc, abc)});
  // Eight bytes are the most a packed word holds, so this constant has a range while the one with
  // nine bytes has none.
  const uint64_t eight = *pack_short_str("12345678");
  cases.push_back({"constant of 8 bytes", encode_str_constant(views_of({"12345678"}), std::nullopt),
                   std::pair(eight, eight)});
  cases.push_back({"constant of 9 bytes", encode_str_constant(views_of({"123456789"}), std::nullopt), std::nullopt});
  cases.push_back({"constant with a zero byte", encode_str_constant(views_of({std::string("a\0", 2)}), std::nullopt),
                   std::nullopt});
  // The rows are m, b, q, so the lower bound is the second row and not the first.
  cases.push_back({"sym8", std::move(sym8), std::pair(*pack_short_str("b"), *pack_short_str("q"))});
  cases.push_back({"sym8 without stats", std::move(sym8_bare), std::nullopt});
  cases.push_back({"dict over sym8", std::move(dict), std::pair(*pack_short_str("c"), *pack_short_str("k"))});
  cases.push_back({"views", encode_str_views(views_of({"a", "b"}), std::nullopt), std::nullopt});
  cases.push_back({"int", make_int_constant(1, 1), std::nullopt});
  for (const Case& c : cases) EXPECT_EQ(get_str_prefix_range(c.cell.get()), c.range) << c.name;
}

// Any nonzero byte counts as valid, as the 7 and the 2 show. Without an invalid byte there is no
// mask, and that includes the empty input.
TEST(ValidBytesToMask, NoneWhenEveryByteIsValid) {
  EXPECT_FALSE(valid_bytes_to_mask(std::vector<uint8_t>{1, 1, 7}));
  EXPECT_FALSE(valid_bytes_to_mask(std::vector<uint8_t>{}));
  const std::vector<uint8_t> validity{1, 0, 1, 1, 0, 0, 0, 0, 2};
  const auto mask = valid_bytes_to_mask(validity);
  ASSERT_TRUE(mask);
  // Rows 0, 2 and 3 are valid, and row 0 is the lowest bit, so the byte is 1 + 4 + 8 = 13.
  EXPECT_EQ((*mask)[0], 0b00001101);
  // Row 8 is the first lane of the second byte.
  EXPECT_EQ((*mask)[1], 0b1);
  // Bits past the last row are zero up to the full mask size, so they read as null and not as
  // leftover memory.
  EXPECT_EQ(std::count((*mask).begin() + 2, (*mask).end(), 0), static_cast<long>(MASK_BYTES - 2));
}

}  // namespace
}  // namespace tarvik
