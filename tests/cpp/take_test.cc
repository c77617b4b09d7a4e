/*
 * Exercises taking rows by index out of columns, and the helpers the take leans on: merging block
 * dictionaries, reading single leaf lanes, optional row ids and the window column step. Most tests
 * build a column in a chosen encoding, take rows from it, then compare the result with rows worked
 * out apart from the take or with the source read through the fixture helpers. Others check the
 * shape of the result, such as its encoding, attributes or shared dictionary. The cost checks read
 * running counters or the thread's view cache before and after a take, so those reads must enclose
 * just the call being measured.
 */
#include "kernels/take.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "block_mask.h"
#include "blocks.h"
#include "builder.h"
#include "column_fixtures.h"
#include "encode.h"
#include "encode_str.h"
#include "flatten.h"
#include "stop_message.h"
#include "str_forms.h"
#include "str_lanes.h"
#include "strviews.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::build_column;
using testing::int_rows;
using testing::TextLanes;

// An Int column of `kind` over rows 0, 1, 2, ... with every seventh row null, in BLOCK_LANES blocks.
CellRef square_int_column(uint64_t rows, Kind kind = Kind::Int) {
  IntBuilder builder = new_int_builder(kind);
  for (uint64_t row = 0; row < rows; ++row) {
    // Nulls fall on rows 3, 10, 17 and so on. Row 2047 = 292 * 7 + 3 is one of them, so the last
    // lane of the first full block is null.
    if (row % 7 == 3) {
      builder.push_null();
    } else {
      builder.push(static_cast<int64_t>(row * row));
    }
  }
  return std::move(builder).build();
}

// Flattens a string column of whatever encoding into owned strings, so the result outlives the
// flattened form it was copied from. Validity decides between a string and nullopt, which keeps an
// empty string distinct from a null.
TextLanes strs_of(const Cell* column) {
  const FlatStrs flat = flatten_vector_strs(column);
  TextLanes rows;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    rows.push_back(flat.validity[row] ? std::optional(std::string(flat.values[row])) : std::nullopt);
  }
  return rows;
}

TEST(Take, RowsInAnyOrderWithRepeatsKeepNullsAndKind) {
  const CellRef column = square_int_column(3 * BLOCK_LANES + 5, Kind::Date);
  // The whole column is decoded once as the reference. Expected results index into it, so they do
  // not depend on the take.
  const std::vector<std::optional<int64_t>> all = int_rows(column.get());
  // Dense and sparse, ascending and not, touching the last short block and repeating rows.
  const std::vector<std::vector<uint64_t>> cases = {
      {5, 5, 0, 3},
      {6148, 2047, 2048, 0, 6148},
      {},
  };
  // Holds the column's rows in descending order: 6148 down to 0 for the 3 * 2048 + 5 lanes here.
  // Row 6148 is the last valid index, and the second case above names it twice. That case also
  // straddles the first block boundary with 2047 and 2048.
  std::vector<uint64_t> every(column->lanes);
  for (uint64_t row = 0; row < every.size(); ++row) every[row] = every.size() - 1 - row;
  for (std::vector<uint64_t> indices : {cases[0], cases[1], cases[2], every}) {
    KernelResult<CellRef> taken = take_rows(column.get(), indices);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ((*taken)->kind, Kind::Date);
    std::vector<std::optional<int64_t>> expected;
    for (const uint64_t row : indices) expected.push_back(all[row]);
    EXPECT_EQ(int_rows(taken->get()), expected);
  }
}

TEST(Take, StringsAndSharedDictionaries) {
  const CellRef plain = build_column({"a", std::nullopt, "", "a longer text than twelve", "é"});
  // Row 1 is null and row 2 is the empty string, so this take shows that the two stay apart. Row 3
  // is asked for twice and must come back twice.
  KernelResult<CellRef> taken = take_rows(plain.get(), std::vector<uint64_t>{4, 1, 3, 3, 2});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(strs_of(taken->get()), (TextLanes{
                                       "é", std::nullopt, "a longer text than twelve", "a longer text than twelve", ""}));

  // Two GlobalDict blocks over one dictionary come back as GlobalDict blocks over that dictionary.
  const CellRef dictionary = build_column({"x", "y", "z"});
  // Ten lanes more than one block, so the builder has to produce two blocks under a Directory.
  std::vector<uint32_t> codes(BLOCK_LANES + 10);
  std::vector<uint8_t> validity(codes.size(), 1);
  for (size_t row = 0; row < codes.size(); ++row) codes[row] = row % 3;
  // Row 1 keeps code 1, which names "y", but is null by validity. A take that copied codes without
  // validity would return "y" for it.
  validity[1] = 0;
  const CellRef shared = build_global_dict_column(codes, validity, dictionary.get());
  EXPECT_EQ(shared->encoding, Encoding::Directory);
  // Read after the column is built, since its blocks hold references to the dictionary too. The
  // difference later is then what the take alone added: one reference for its single result block.
  const uint32_t references = dictionary->refcount.load();
  // The rows come from both blocks. Row 2057 has code 2057 % 3 = 2, so it reads "z" just as row 2
  // does.
  KernelResult<CellRef> picked = take_rows(shared.get(), std::vector<uint64_t>{1, 2, BLOCK_LANES + 9});
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ((*picked)->encoding, Encoding::GlobalDict);
  EXPECT_EQ(inline_child(picked->get()), dictionary.get());
  EXPECT_EQ(dictionary->refcount.load(), references + 1);
  EXPECT_EQ(strs_of(picked->get()), (TextLanes{std::nullopt, "z", "z"}));
}

// A take from a vector-level Constant or Sequence works out only the blocks it touches: a
// column of 2^40 rows costs no more than one of a few blocks.
TEST(Take, LongConstantsAndSequencesCostTheRowsTaken) {
  const uint64_t rows = uint64_t{1} << 40;
  const std::vector<uint64_t> indices = {rows - 1, 0, 7, rows - 1};
  const CellRef sequence = make_sequence_cell(5, 3, rows);
  KernelResult<CellRef> taken = take_rows(sequence.get(), indices);
  ASSERT_TRUE(taken.ok());
  // The last row's value is 5 + 3 * (2^40 - 1), which fits in 64 bits with ample room. Row 7 gives
  // 5 + 3 * 7 = 26.
  const int64_t last = 5 + 3 * static_cast<int64_t>(rows - 1);
  EXPECT_EQ(int_rows(taken->get()), (std::vector<std::optional<int64_t>>{last, 5, 26, last}));

  // The source constant is a temporary, gone once this statement ends, while the result is read
  // further down. The result must therefore hold whatever it needs by itself.
  taken = take_rows(make_int_constant(-4, rows).get(), indices);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(int_rows(taken->get()), (std::vector<std::optional<int64_t>>(4, -4)));

  const std::vector<std::string_view> text = {"a constant longer than twelve"};
  CellRef str_constant = encode_str_constant(text, BlockMask{});
  ASSERT_EQ(str_constant->encoding, Encoding::Constant);
  // A Constant stores its value once, so raising the lane count turns the one-row cell into a
  // column of 2^40 rows without any more payload.
  str_constant->lanes = rows;
  taken = take_rows(str_constant.get(), indices);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(strs_of(taken->get()), TextLanes(4, std::string(text[0])));
}

// The three density regimes of a take from `lanes` rows: every row backwards with repeats
// (dense), rows of the first and last 1000 alternating in scattered order with repeats (dense,
// leaving the middle blocks untouched), every 97th row shuffled (medium) and two rows (very sparse
// when lanes > 4096).
std::vector<std::pair<const char*, std::vector<uint64_t>>> densities(uint64_t lanes) {
  std::vector<uint64_t> dense;
  // The decrement sits in the condition because the counter is unsigned: the loop body sees lanes
  // - 1 down to 0 and stops without wrapping.
  for (uint64_t row = lanes; row-- > 0;) dense.push_back(row);
  dense.push_back(0);
  dense.push_back(lanes - 1);
  std::vector<uint64_t> ends;
  for (uint64_t i = 0; i < 1200; ++i) {
    // 7 shares no factor with 1000, so the first 1000 steps visit rows 0 to 999 once each and the
    // other 200 repeat some of them. The next line does the same with 13, counted back from the
    // last row. Both need a column of at least 1000 rows to stay in range.
    ends.push_back(i * 7 % 1000);
    ends.push_back(lanes - 1 - i * 13 % 1000);
  }
  std::vector<uint64_t> medium;
  for (uint64_t row = 0; row < lanes; row += 97) medium.push_back(row);
  // For 7000 rows there are 73 picks, 0 to 6984. The first 36 stay ascending and the other 37 are
  // turned round, so the order is neither ascending nor descending overall. The first row is then
  // appended again as a repeat.
  std::reverse(medium.begin() + medium.size() / 2, medium.end());
  medium.push_back(medium.front());
  return {{"dense", dense}, {"dense at the ends", ends}, {"medium", medium}, {"very sparse", {lanes - 1, 3}}, {"none", {}}};
}

TEST(Take, EqualsTheReferenceOverKindsEncodingsAndDensities) {
  using testing::Fixture;
  const uint64_t lanes = 7000;
  // These cuts add up to 5133, which leaves 1867 rows for the last block. Unequal blocks mean that
  // a row's block cannot be found by dividing by one block size, and the 37-row block gives a very
  // short one.
  const std::vector<size_t> cuts = {1000, 2048, 37, 2048};  // then 1867
  std::vector<std::pair<std::string, CellRef>> columns;
  // Builds one optional integer per row from a formula. With nulls on, rows 3, 10, 17 and so on
  // are null, whatever the formula gives there.
  auto int_rows_of = [&](auto value_of, bool nulls) {
    testing::Rows<int64_t> rows;
    for (uint64_t row = 0; row < lanes; ++row) {
      rows.push_back(nulls && row % 7 == 3 ? std::nullopt : std::optional<int64_t>(value_of(row)));
    }
    return rows;
  };
  // Values run from -50 to 149, so negative numbers are covered and the range is narrow. Row 1
  // gives 37 - 50 = -13.
  const auto small = int_rows_of([](uint64_t row) { return static_cast<int64_t>(row * 37 % 200) - 50; }, true);
  // Each value spans 50 rows, but the nulls fall inside those spans as well, so runs and nulls
  // have to be combined.
  const auto runs = int_rows_of([](uint64_t row) { return static_cast<int64_t>(row / 50); }, true);
  // The values climb by nearly equal steps: 0, 1000001, 2000002, 3000000 gives steps of 1000001,
  // 1000001 and 999998. They grow large while the differences between steps stay tiny.
  columns.emplace_back("Delta", testing::int_fixture(Fixture::Delta, int_rows_of([](uint64_t row) {
                                      return static_cast<int64_t>(1'000'000 * row + row % 3);
                                    }, false), cuts));
  for (Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Dict, Fixture::Builder}) {
    columns.emplace_back(testing::fixture_name(fixture), testing::int_fixture(fixture, small, cuts));
  }
  columns.emplace_back("Rle", testing::int_fixture(Fixture::Rle, runs, cuts));
  columns.emplace_back("For Date with stats", testing::int_fixture(Fixture::For, int_rows_of([](uint64_t row) {
                                                  return static_cast<int64_t>(row % 300);
                                                }, false), cuts, Kind::Date, true));
  columns.emplace_back("Plain Timestamp", testing::int_fixture(Fixture::Plain, small, cuts, Kind::Timestamp));
  columns.emplace_back("Sequence", testing::int_fixture(Fixture::Sequence, int_rows_of([](uint64_t row) {
                                         return static_cast<int64_t>(3 * row) - 5;
                                       }, false), cuts));
  columns.emplace_back("Constant with nulls", testing::int_fixture(Fixture::Constant, int_rows_of([](uint64_t) {
                                                    return int64_t{9};
                                                  }, true), cuts));
  // One Sequence cell over all 7000 rows, unlike the "Sequence" column above, which is cut into
  // blocks that are Sequences themselves.
  columns.emplace_back("vector Sequence", make_sequence_cell(-4, 7, lanes));
  FloatBuilder floats = new_float_builder();
  BoolBuilder bools = new_bool_builder();
  for (uint64_t row = 0; row < lanes; ++row) {
    // The null test comes first, so a row that meets both conditions is null: row 11 is null,
    // while rows 0 and 22 hold NaN. NaN does not equal itself, so a plain == could not compare
    // these lanes.
    row % 5 == 1 ? floats.push_null() : floats.push(row % 11 == 0 ? std::nan("") : 0.5 * static_cast<double>(row));
    row % 6 == 2 ? bools.push_null() : bools.push(row % 3 == 0 ? 1 : 0);
  }
  columns.emplace_back("Float", std::move(floats).build());
  columns.emplace_back("Bool", std::move(bools).build());

  testing::Rows<std::string> long_texts, short_texts, named;
  // Entry 1 is null, so a null row can be expressed by a code that points at it. The three strings
  // used by `named` are the other entries.
  const CellRef dictionary = testing::str_column({"alpha", std::nullopt, "a dictionary entry of some length", "z"});
  for (uint64_t row = 0; row < lanes; ++row) {
    const bool null = row % 9 == 4;
    long_texts.push_back(null ? std::nullopt : std::optional("a string longer than twelve #" + std::to_string(row % 300)));
    short_texts.push_back(null ? std::nullopt : std::optional("s" + std::to_string(row % 150)));
    named.push_back(null ? std::nullopt : std::optional(std::string(row % 3 == 0 ? "alpha" : row % 3 == 1 ? "z"
                                                                      : "a dictionary entry of some length")));
  }
  columns.emplace_back("Views", testing::str_fixture(Fixture::Views, long_texts, cuts));
  columns.emplace_back("Sym8", testing::str_fixture(Fixture::Sym8, short_texts, cuts));
  columns.emplace_back("Sym8For", testing::str_fixture(Fixture::Sym8For, short_texts, cuts));
  // Sym8For frames at widths 0, 1, 63 and 64: one string; two 8-byte strings one apart; "" and
  // "z" (0x7A top byte); "" and "\xff".
  const auto two_texts = [&](std::string low, std::string high) {
    testing::Rows<std::string> rows;
    for (uint64_t row = 0; row < lanes; ++row) rows.push_back(row % 9 == 4 ? std::nullopt : std::optional(row % 3 == 0 ? high : low));
    return testing::str_fixture(Fixture::Sym8For, rows, cuts);
  };
  columns.emplace_back("Sym8For width 0", two_texts("same", "same"));
  columns.emplace_back("Sym8For width 1", two_texts("abcdefgh", "abcdefgi"));
  // As the top byte of a 64-bit word, 0x7A has its highest bit clear, so the difference from ""
  // needs 63 bits. With 0xFF in that place the highest bit is set and all 64 are needed. These
  // widths reach the edge of a word, where shifts are easiest to get wrong.
  columns.emplace_back("Sym8For width 63", two_texts("", "z"));
  columns.emplace_back("Sym8For width 64", two_texts("", "\xff"));
  // The iterators count back from the end, so this loop has to follow the four columns directly,
  // with nothing added in between. It must also finish before the next emplace_back, which may
  // reallocate the vector and invalidate them.
  for (const auto& [width, column] : {std::pair{0, columns.end() - 4}, {1, columns.end() - 3}, {63, columns.end() - 2}, {64, columns.end() - 1}}) {
    for (const Cell* block : directory_children(column->second.get())) {
      ASSERT_EQ(block->encoding, Encoding::Sym8For) << column->first;
      // Byte 8 of a Sym8For payload holds the frame's bit width. Checking it proves that the
      // column really covers the width its name claims.
      EXPECT_EQ(block->payload[8], width) << column->first;
    }
  }
  // A 37-row block of 37 distinct strings is not worth a dictionary: whole blocks only.
  columns.emplace_back("StrDict", testing::str_fixture(Fixture::StrDict, long_texts, {}));
  columns.emplace_back("GlobalDict, nulls by the dictionary",
                       testing::str_fixture(Fixture::GlobalDict, named, cuts, dictionary));
  // Has no null entry, so null rows cannot be expressed by a code and must be carried by the
  // blocks' masks.
  const CellRef full_dictionary = testing::str_column({"alpha", "a dictionary entry of some length", "z"});
  columns.emplace_back("GlobalDict, nulls by mask", testing::str_fixture(Fixture::GlobalDict, named, cuts, full_dictionary));
  testing::Rows<std::string> same(lanes, std::string("one string for every row of the block"));
  for (uint64_t row = 5; row < lanes; row += 11) same[row] = std::nullopt;
  columns.emplace_back("StrConstant", testing::str_fixture(Fixture::StrConstant, same, cuts));
  columns.emplace_back("Str builder", testing::str_fixture(Fixture::Builder, long_texts, cuts));
  // A mix of blocks: Dict and Constant blocks merge their dictionaries.
  auto dict_block = [&](size_t start, size_t count) {
    return testing::str_fixture(Fixture::StrDict, {long_texts.begin() + start, long_texts.begin() + start + count}, {});
  };
  // The block sizes add up to the common length: 2048 + 2000 + 2048 + 904 = 7000. The Constant
  // block takes its rows from the start of `same`, not from the matching offset, which does no
  // harm because the check reads its reference from the column itself.
  columns.emplace_back("Dict and Constant", testing::directory_of(Kind::Str, {
      dict_block(0, 2048), testing::str_fixture(Fixture::StrConstant, {same.begin(), same.begin() + 2000}, {}),
      dict_block(4048, 2048), dict_block(6096, 904)}, true));

  for (const auto& [name, column] : columns) {
    ASSERT_TRUE(column) << name;
    // The index lists reach up to lanes - 1, so a column of another length would either stop the
    // take or leave its tail uncovered.
    ASSERT_EQ(column->lanes, lanes) << name;
    for (const auto& [density, indices] : densities(lanes)) {
      KernelResult<CellRef> taken = take_rows(column.get(), indices);
      ASSERT_TRUE(taken.ok()) << name << " " << density;
      testing::expect_taken_rows(column.get(), indices, taken->get(), name + " " + density);
    }
  }
}

// A Sequence leaf with a mask keeps its nulls; one without is computed by formula.
TEST(Take, SequenceLeavesKeepTheirNulls) {
  std::vector<int64_t> steps(2000);
  std::vector<bool> valid(steps.size());
  for (size_t lane = 0; lane < steps.size(); ++lane) {
    steps[lane] = 5 * static_cast<int64_t>(lane) - 7;
    // Lanes 0, 3, 6 and so on are null in the masked round. Of the rows taken below, 0 and 3 are
    // null there, while the formula alone would give -7 and 8.
    valid[lane] = lane % 3 != 0;
  }
  const std::vector<uint64_t> rows = {1999, 0, 3, 4, 4, 1000};
  const std::vector<uint8_t> mask = testing::mask_of(valid);
  for (const bool masked : {false, true}) {
    CellRef sequence = encode_int_sequence(steps, BlockMask());
    ASSERT_TRUE(sequence);
    if (masked) {
      // The encoder gives masks to no Sequence, but a cell may carry one (a stored record can).
      sequence = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Sequence, steps.size(), {}, mask));
      // The cell is made with an empty payload; the inline words are what describe the sequence.
      // They are copied from a freshly encoded cell that lives just until the end of this
      // statement.
      std::memcpy(sequence->inline_words, encode_int_sequence(steps, BlockMask())->inline_words, 32);
    }
    ASSERT_EQ(sequence->encoding, Encoding::Sequence);
    KernelResult<CellRef> taken = take_rows(sequence.get(), rows);
    ASSERT_TRUE(taken.ok());
    testing::expect_taken_rows(sequence.get(), rows, taken->get(), masked ? "masked" : "plain");
  }
}

// What the take keeps of its source's shape.
TEST(Take, KeepsConstantsAndDictionaries) {
  // A 1,000,000-row Str Constant at 3 indices: a 3-lane Constant with the same bits, no lane read.
  const std::vector<std::string_view> text = {"the only value"};
  CellRef constant = encode_str_constant(text, BlockMask{});
  constant->lanes = 1'000'000;
  // Set by hand after encoding, so the check below can tell that the take carries these attributes
  // over to the result.
  constant->attrs |= SORTED | HAS_STATS;
  KernelResult<CellRef> taken = take_rows(constant.get(), std::vector<uint64_t>{999'999, 0, 5});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ((*taken)->encoding, Encoding::Constant);
  EXPECT_EQ((*taken)->lanes, 3u);
  EXPECT_EQ((*taken)->attrs & (SORTED | HAS_STATS), SORTED | HAS_STATS);
  EXPECT_EQ(strs_of(taken->get()), TextLanes(3, std::string(text[0])));
  // No indices still gives a Constant, now with zero lanes, rather than a column of some other
  // encoding.
  taken = take_rows(constant.get(), {});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ((*taken)->encoding, Encoding::Constant);
  EXPECT_EQ((*taken)->lanes, 0u);

  // Two Dict blocks over {a, b} and {b, c} merge into a, b, c.
  const std::vector<std::string_view> first = {"a", "b"};
  const std::vector<std::string_view> second = {"b", "c"};
  // The blocks read b, a, b and b, c, c, b. "b" has code 1 in the first dictionary and 0 in the
  // second, so codes must be translated for each block: the second block's 0, 1, 1, 0 becomes 1,
  // 2, 2, 1 in the merged dictionary.
  CellRef merged_source = testing::directory_of(
      Kind::Str, {encode_str_dict(first, std::vector<uint8_t>{1, 0, 1}, BlockMask{}),
                  encode_str_dict(second, std::vector<uint8_t>{0, 1, 1, 0}, BlockMask{})});
  const std::optional<MergedDict> merged = merge_block_dicts(merged_source.get());
  ASSERT_TRUE(merged);
  EXPECT_EQ(strs_of(merged->dictionary.get()), (TextLanes{"a", "b", "c"}));
  EXPECT_EQ(std::vector<uint32_t>(merged->codes.begin(), merged->codes.end()),
            (std::vector<uint32_t>{1, 0, 1, 1, 2, 2, 1}));
  taken = take_rows(merged_source.get(), std::vector<uint64_t>{6, 4, 0, 1, 2, 3, 5});
  ASSERT_TRUE(taken.ok());
  // The taken rows point into the merged dictionary. Row 6 has merged code 1 and row 4 has code 2,
  // so the result starts with "b", "c".
  EXPECT_EQ((*taken)->encoding, Encoding::GlobalDict);
  EXPECT_EQ(strs_of(inline_child(taken->get())), (TextLanes{"a", "b", "c"}));
  EXPECT_EQ(strs_of(taken->get()), (TextLanes{"b", "c", "b", "a", "b", "b", "c"}));
  // A Dict block whose entries are all null merges into nothing.
  CellRef null_entries = encode_str_views(std::vector<std::string_view>{"", ""}, testing::mask_of({false, false}));
  CellRef all_null = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Dict, 2, std::vector<uint8_t>{0, 1}));
  // detach() gives up the reference so that the Dict cell becomes the dictionary's owner;
  // `null_entries` must not be used as a cell after this.
  set_inline_child(all_null.get(), null_entries.detach());
  EXPECT_FALSE(merge_block_dicts(all_null.get()));
  // Blocks that share one dictionary, next to each other and apart, merge as blocks with dictionaries
  // of their own would: the shared one's null entry reads as null wherever a block names it.
  CellRef shared = encode_str_views(std::vector<std::string_view>{"a", "b", "n"}, testing::mask_of({true, true, false}));
  const auto over_shared = [&](std::vector<uint8_t> codes) {
    CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Dict, codes.size(), codes));
    // Each cell built here needs a reference of its own, because `shared` keeps the original one
    // and is used for several blocks.
    set_inline_child(cell.get(), retain_cell(shared.get()));
    return cell;
  };
  const std::vector<std::string_view> other = {"c", "a"};
  // The rows read a, b, null, then b, b, then c, a, then null, a. The first and last blocks name
  // the null entry, and the block with its own dictionary separates users of the shared one.
  CellRef sharing = testing::directory_of(
      Kind::Str, {over_shared({0, 1, 2}), over_shared({1, 1}), encode_str_dict(other, std::vector<uint8_t>{0, 1}, BlockMask{}),
                  over_shared({2, 0})});
  const std::optional<MergedDict> shared_merge = merge_block_dicts(sharing.get());
  ASSERT_TRUE(shared_merge);
  EXPECT_EQ(strs_of(shared_merge->dictionary.get()), (TextLanes{"a", "b", "c"}));
  // The null lanes, rows 2 and 7, get code 0, which is also the code of "a". The codes alone
  // therefore cannot identify a null, and validity has to be read with them. The null entry takes
  // no place in the merged dictionary.
  EXPECT_EQ(std::vector<uint32_t>(shared_merge->codes.begin(), shared_merge->codes.end()),
            (std::vector<uint32_t>{0, 1, 0, 1, 1, 2, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(shared_merge->validity.begin(), shared_merge->validity.end()),
            (std::vector<uint8_t>{1, 1, 0, 1, 1, 1, 1, 0, 1}));
  // A take must still work where there is no merged dictionary to use: the lanes come back as
  // nulls.
  taken = take_rows(all_null.get(), std::vector<uint64_t>{1, 0});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(strs_of(taken->get()), (TextLanes{std::nullopt, std::nullopt}));

  // Short strings come back as Sym8.
  const CellRef short_column = testing::str_fixture(testing::Fixture::Sym8For, {"ab", "c", std::nullopt, "ab"}, {});
  taken = take_rows(short_column.get(), std::vector<uint64_t>{3, 2, 1});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ((*taken)->encoding, Encoding::Sym8);
  EXPECT_EQ(strs_of(taken->get()), (TextLanes{"ab", std::nullopt, "c"}));
}

// A column past MERGE_DICT_PARALLEL_MIN_ROWS of Dict blocks over shifting dictionaries, some with
// null lanes or null entries, and Constant blocks, one of them all null, some blocks short: every
// row reads back its own string through the merged codes, and pool tasks give the codes, validity
// and dictionary of one worker.
TEST(Take, MergedBlockDictionariesAlikeOnPoolTasks) {
  // Names repeat after 41 steps, so index 41 gives "entry 0" again. Neighbouring blocks share
  // entries at different codes, and the merged dictionary stays at 41 entries or fewer however
  // many blocks there are.
  const auto name = [](uint64_t index) { return "entry " + std::to_string(index % 41); };
  std::vector<CellRef> blocks;
  TextLanes want;
  // Counts the rows gathered so far rather than blocks, because some blocks have 1000 lanes. The
  // extra 3000 rows carry the column clearly past the threshold for parallel work.
  for (uint64_t block = 0; want.size() < MERGE_DICT_PARALLEL_MIN_ROWS + 3000; ++block) {
    const uint64_t lanes = block % 7 == 6 ? 1000 : BLOCK_LANES;
    std::vector<bool> valid(lanes, true);
    for (uint64_t lane = 0; lane < lanes; ++lane) valid[lane] = block % 2 == 0 || lane % 11 != 0;
    if (block == 35) valid.assign(lanes, false);
    const std::vector<uint8_t> mask_bytes = testing::mask_of(valid);
    const BlockMask mask = block % 2 != 0 || block == 35 ? BlockMask(mask_bytes) : BlockMask{};
    if (block % 5 == 4) {
      const std::string text = name(block);
      blocks.push_back(encode_str_constant(std::vector<std::string_view>(lanes, text), mask));
      for (uint64_t lane = 0; lane < lanes; ++lane) want.push_back(valid[lane] ? Lane(text) : std::nullopt);
      continue;
    }
    // Three entries, the last null in every third block: its lanes read as nulls.
    const std::vector<std::string> entries = {name(block), name(block + 1), name(block + 2)};
    const bool null_entry = block % 3 == 0;
    std::vector<uint8_t> codes(lanes);
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      // As 7 % 3 is 1, the codes cycle through the three entries and their starting point moves
      // with the block: block 1 begins 1, 2, 0.
      codes[lane] = static_cast<uint8_t>((lane * 7 + block) % 3);
      // A lane can be null in two ways, by the block's mask or by naming a null entry. The
      // expected value needs both to be valid.
      const bool entry_valid = !(null_entry && codes[lane] == 2);
      want.push_back(valid[lane] && entry_valid ? Lane(entries[codes[lane]]) : std::nullopt);
    }
    const std::vector<uint8_t> entry_mask = testing::mask_of({true, true, false});
    CellRef dictionary =
        encode_str_views(testing::views_of(entries), null_entry ? BlockMask(entry_mask) : BlockMask{});
    CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Dict, lanes, codes, mask));
    set_inline_child(cell.get(), dictionary.detach());
    blocks.push_back(std::move(cell));
  }
  const CellRef column = testing::directory_of(Kind::Str, std::move(blocks), true);
  // The result for one worker is first checked row by row against `want`, and then serves as the
  // reference for the pooled runs.
  const std::optional<MergedDict> serial = merge_block_dicts(column.get(), 1);
  ASSERT_TRUE(serial);
  ASSERT_EQ(serial->codes.size(), want.size());
  ASSERT_EQ(serial->validity.size(), want.size());
  const TextLanes dictionary = strs_of(serial->dictionary.get());
  for (uint64_t row = 0; row < want.size(); ++row) {
    // Validity is tested before the code is used, since the code of a null lane carries no
    // meaning. at() throws if a valid lane's code lies outside the dictionary.
    const Lane got = serial->validity[row] == 1 ? dictionary.at(serial->codes[row]) : std::nullopt;
    ASSERT_EQ(got, want[row]) << row;
  }
  for (const uint64_t workers : {2, 3, 8}) {
    const testing::WorkersFor scope(workers);
    const std::optional<MergedDict> pooled = merge_block_dicts(column.get(), workers);
    ASSERT_TRUE(pooled);
    // Codes are compared as numbers, not as the strings they stand for. The order in which tasks
    // finish must therefore not affect how the merged entries are numbered.
    EXPECT_TRUE(pooled->codes == serial->codes) << workers;
    EXPECT_TRUE(pooled->validity == serial->validity) << workers;
    EXPECT_EQ(strs_of(pooled->dictionary.get()), dictionary) << workers;
  }
}

// A very sparse take from GlobalDict blocks: the first lookups are one-row takes of the
// dictionary, the later ones go through the thread's cached views of it.
TEST(Take, VerySparseGlobalDictRowsUseTheCachedViewsOnceWarm) {
  const CellRef dictionary = testing::str_column({"first entry", std::nullopt, "third"});
  std::vector<CellRef> blocks;
  std::vector<uint32_t> codes(BLOCK_LANES);
  for (size_t lane = 0; lane < codes.size(); ++lane) codes[lane] = lane % 3;
  // 489 blocks of 2048 lanes make 1,001,472 rows, just enough for row 999,999 to exist. The codes
  // start afresh in each block: that row is lane 575 of block 488, with code 575 % 3 = 2, so it
  // reads "third".
  for (int block = 0; block < 489; ++block) blocks.push_back(testing::global_dict_over(dictionary, codes));
  const CellRef column = testing::directory_of(Kind::Str, std::move(blocks));
  const std::vector<uint64_t> rows = {999'999, 2, 1, 500'000, 3};
  // Looks for the dictionary by its address among the cache's keys. It must be absent before the
  // take and present after it, so nothing between building the dictionary and the first check may
  // read it through that cache.
  const auto cached = [&] {
    const BlockVector<const Cell*> keys = dict_view_cache_keys();
    return std::find(keys.begin(), keys.end(), dictionary.get()) != keys.end();
  };
  EXPECT_FALSE(cached());
  KernelResult<CellRef> taken = take_rows(column.get(), rows);
  ASSERT_TRUE(taken.ok());
  testing::expect_taken_rows(column.get(), rows, taken->get(), "very sparse GlobalDict");
  EXPECT_TRUE(cached());
}

// A sparse integer take reads For lanes one bit field at a time; a dense one decodes blocks.
TEST(Take, SparseForReadsDecodeNoBlock) {
  testing::Rows<int64_t> rows;
  for (int64_t row = 0; row < 100'000; ++row) rows.push_back(row % 1000 * 3);
  const CellRef column = testing::int_fixture(testing::Fixture::For, rows, {});
  for (const uint64_t count : {uint64_t{100}, uint64_t{20'000}}) {
    std::vector<uint64_t> indices;
    // 7919 shares no factor with 100,000, so the indices are scattered and do not repeat within
    // either count.
    for (uint64_t i = 0; i < count; ++i) indices.push_back(i * 7919 % 100'000);
    // The counter is a running total that earlier reads have already moved, so only the difference
    // across the take means anything. The comparison with the source comes later, where its own
    // reads cannot be counted.
    const uint64_t before = leaf_reader_decodes();
    KernelResult<CellRef> taken = take_rows(column.get(), indices);
    ASSERT_TRUE(taken.ok());
    const uint64_t decodes = leaf_reader_decodes() - before;
    if (count == 100) {
      EXPECT_EQ(decodes, 0u);
    } else {
      // 100,000 rows in blocks of 2048 make 48 full blocks and a last one of 1696 rows.
      EXPECT_EQ(decodes, 49u);  // every block of the column, each once
    }
    testing::expect_taken_rows(column.get(), indices, taken->get(), std::to_string(count) + " indices");
  }
  // A dense take of the first and last rows decodes the two blocks holding them, once each.
  std::vector<uint64_t> ends;
  // Even steps give rows 0 to 2047, the whole first block. Odd steps give rows from 99,000 up, and
  // the last block starts at 48 * 2048 = 98,304, so they all fall in it.
  for (uint64_t i = 0; i < 20'000; ++i) ends.push_back(i % 2 == 0 ? i * 31 % 2048 : 99'999 - i * 17 % 1000);
  const uint64_t before = leaf_reader_decodes();
  KernelResult<CellRef> taken = take_rows(column.get(), ends);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(leaf_reader_decodes() - before, 2u);
  testing::expect_taken_rows(column.get(), ends, taken->get(), "dense at the ends");
}

TEST(LeafReader, LayoutsAndTheBlockLimit) {
  struct Case {
    std::vector<size_t> cuts;
    bool uniform;
  };
  // Among these layouts only full blocks followed by a shorter last one count as uniform. A short
  // block in the middle, a smaller first block and a lone short block do not.
  const Case cases[] = {
      {{2048, 2048, 1000}, true}, {{2048, 1000, 2048}, false}, {{1024, 2048}, false}, {{1000}, false}};
  for (const Case& c : cases) {
    testing::Rows<int64_t> rows;
    size_t total = 0;
    for (size_t cut : c.cuts) total += cut;
    for (size_t row = 0; row < total; ++row) rows.push_back(row % 13 == 0 ? std::nullopt : std::optional<int64_t>(row));
    const CellRef column = testing::int_fixture(testing::Fixture::Plain, rows, c.cuts);
    IntLeafReader reader = new_int_leaf_reader(column.get());
    EXPECT_EQ(reader.uniform(), c.uniform);
    if (c.uniform) {
      // 2048 is 2^11, so in a uniform column the block of a row is the row shifted right by 11:
      // 4100 >> 11 = 2.
      EXPECT_EQ(reader.shift(), 11u);
    }
    // Reads from the last row back to the first, so blocks are first met in reverse. The decoded
    // blocks must be kept: the count below equals the number of blocks.
    for (size_t row = total; row-- > 0;) {
      const LaneRead<int64_t> lane = read_int_leaf_lane(reader, row);
      ASSERT_EQ(lane.valid, rows[row].has_value()) << row;
      if (lane.valid) {
        ASSERT_EQ(lane.value, static_cast<int64_t>(row));
      }
    }
    EXPECT_EQ(reader.loaded(), c.cuts.size());
  }
  // Row 4100 of 2048/2048/1000 is lane 4 of the third block.
  testing::Rows<int64_t> rows;
  for (int64_t row = 0; row < 5096; ++row) rows.push_back(row);
  const CellRef column = testing::int_fixture(testing::Fixture::Plain, rows, {2048, 2048, 1000});
  IntLeafReader reader = new_int_leaf_reader(column.get());
  EXPECT_EQ(reader.find_block(4100), 2u);
  EXPECT_EQ(reader.blocks()[2].row_offset + 4, 4100u);

  // With limit 1 the first block is kept and every other read decodes afresh.
  reader.limit = 1;
  const uint64_t before = leaf_reader_decodes();
  // Row 0 decodes block 0, which is kept and also serves rows 1 and 2. Rows 3000 and 3001 lie in
  // block 1 and each decode it anew, and row 5000 decodes block 2: 1 + 2 + 1 = 4.
  for (const uint64_t row : {0, 1, 3000, 3001, 2, 5000}) EXPECT_EQ(read_int_leaf_lane(reader, row).value, static_cast<int64_t>(row));
  EXPECT_EQ(leaf_reader_decodes() - before, 4u);
  EXPECT_EQ(reader.loaded(), 1u);
  EXPECT_FALSE(reader.is_decoded(1));
}

TEST(TakeOptional, AbsentEntriesAreNullLanes) {
  using testing::Fixture;
  testing::Rows<int64_t> ints;
  testing::Rows<std::string> texts, short_texts;
  for (int64_t row = 0; row < 5000; ++row) {
    ints.push_back(row % 7 == 2 ? std::nullopt : std::optional<int64_t>(row * 3));
    texts.push_back(row % 5 == 1 ? std::nullopt : std::optional("a longer string, row " + std::to_string(row % 40)));
    short_texts.push_back(row % 5 == 1 ? std::nullopt : std::optional("r" + std::to_string(row % 40)));
  }
  const CellRef dictionary = testing::str_column({"x", std::nullopt, "a string that needs views"});
  testing::Rows<std::string> named;
  for (int64_t row = 0; row < 5000; ++row) {
    // Rows 3, 7, 11 and so on are null. The others read "x" when even and the long string when
    // odd, so both valid dictionary entries are used.
    named.push_back(row % 4 == 3 ? std::nullopt : std::optional(std::string(row % 2 == 0 ? "x" : "a string that needs views")));
  }
  FloatBuilder floats = new_float_builder();
  BoolBuilder bools = new_bool_builder();
  for (int64_t row = 0; row < 5000; ++row) {
    row % 3 == 0 ? floats.push_null() : floats.push(0.25 * static_cast<double>(row));
    row % 4 == 0 ? bools.push_null() : bools.push(row % 2);
  }
  const std::pair<const char*, CellRef> columns[] = {
      {"For Date", testing::int_fixture(Fixture::For, ints, {1000, 2048}, Kind::Date)},
      {"Float", std::move(floats).build()},
      {"Bool", std::move(bools).build()},
      {"Views", testing::str_fixture(Fixture::Views, texts, {1000})},
      {"Sym8For", testing::str_fixture(Fixture::Sym8For, short_texts, {})},
      {"StrDict", testing::str_fixture(Fixture::StrDict, texts, {})},
      {"GlobalDict", testing::str_fixture(Fixture::GlobalDict, named, {}, dictionary)},
      {"Int Constant", make_int_constant(8, 5000)},
  };
  // Present rows in any order with repeats; absent ones carry rows past the end, never checked.
  std::vector<OptRowId> entries;
  std::vector<uint64_t> rows;
  std::vector<bool> absent;
  for (uint64_t i = 0; i < 3000; ++i) {
    const bool missing = i % 5 == 0;
    // The first field marks presence. 0x100 is not zero and yet stands for an absent row, so a
    // test of the whole word against zero would be wrong here. The row 99,999 would stop the take
    // if it were checked against the 5000 lanes.
    entries.push_back({missing ? uint64_t{0x100} : uint64_t{1}, missing ? uint64_t{99'999} : i * 31 % 5000});
    // Absent entries get row 0 as a filler that is within range. The `absent` flags passed along
    // with `rows` tell the check to expect a null there instead of the value of row 0.
    rows.push_back(missing ? 0 : entries.back().row);
    absent.push_back(missing);
  }
  for (const auto& [name, column] : columns) {
    ASSERT_TRUE(column) << name;
    KernelResult<CellRef> taken = take_rows_optional(column.get(), entries);
    ASSERT_TRUE(taken.ok()) << name;
    testing::expect_taken_rows(column.get(), rows, taken->get(), name, absent);
    // Row 7 is within range, so these lanes must be null because of the first field alone. The
    // result still has one lane for each entry.
    const std::vector<OptRowId> none(3, OptRowId{0, 7});
    taken = take_rows_optional(column.get(), none);
    ASSERT_TRUE(taken.ok()) << name;
    EXPECT_EQ((*taken)->lanes, 3u);
    testing::expect_taken_rows(column.get(), std::vector<uint64_t>(3, 0), taken->get(), std::string(name) + " all absent",
                               std::vector<bool>(3, true));
  }
  // A present entry is checked: row 5000 is the first one past the end and stops the take.
  EXPECT_EQ(stop_message([&] { (void)take_rows_optional(columns[0].second.get(), std::vector<OptRowId>{{1, 5000}}); }),
            "take index 5000 out of range for len 5000");
  auto table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  // The kind is refused even with no entries, so an empty request does not hide an unsupported
  // column.
  EXPECT_FALSE(take_rows_optional(table.get(), {}).ok());
}

TEST(WindowTake, ReadersKeepTheirBlocksWithinTheBudget) {
  testing::Rows<int64_t> rows;
  for (int64_t row = 0; row < 20 * 2048; ++row) rows.push_back(row);
  const CellRef ints = testing::int_fixture(testing::Fixture::Plain, rows, {});
  const CellRef strs = testing::str_column({"a", "b"});
  const std::vector<CellRef> columns = {ints, strs};
  WindowColumnReader reader = new_window_column_reader(ints.get());
  // A reference into the window reader itself, so the limit set through it and the blocks counted
  // by it belong to the reader the steps use.
  IntLeafReader& leaf = std::get<WindowColumnReader::IntReader>(reader.reader).reader;
  EXPECT_EQ(leaf.limit, WINDOW_READER_BLOCK_LIMIT);
  leaf.limit = 10;  // the budget rule at a scale a test can build

  // An order over blocks 0..3 is read through the reader, which keeps them.
  auto order_over = [](uint64_t first_block, uint64_t blocks) {
    std::vector<uint64_t> order;
    // Goes from the highest block down and takes lane 5 of each. For four blocks from block 0 the
    // rows are 6149, 4101, 2053 and 5.
    for (uint64_t block = first_block + blocks; block-- > first_block;) order.push_back(block * 2048 + 5);
    return order;
  };
  const std::vector<uint64_t> picks = {0};
  // Runs a fresh iterator over the one picked column. The first call must give a column, and the
  // second must end the iteration without an error. The reader outlives the iterator, so the
  // blocks it keeps carry over from one step to the next, and the steps below depend on their
  // order.
  auto step = [&](const std::vector<uint64_t>& order) {
    WindowColumnIter iter{picks, std::span(&reader, 1), 0, columns, order, std::nullopt};
    std::optional<CellRef> column = take_window_column_step(iter);
    EXPECT_TRUE(column);
    EXPECT_FALSE(take_window_column_step(iter));
    EXPECT_FALSE(iter.error);
    if (column) testing::expect_taken_rows(ints.get(), order, column->get(), "window step");
  };
  step(order_over(0, 4));
  EXPECT_EQ(leaf.loaded(), 4u);
  // 4 kept and 7 new blocks pass the limit of 10: the column goes through take_rows.
  std::vector<uint64_t> seven = order_over(4, 7);
  for (int repeat = 0; repeat < 3; ++repeat) seven.push_back(seven[repeat]);
  step(seven);
  // The count is unchanged, so a column that goes past the budget leaves the reader's blocks as
  // they were, neither adding to them nor dropping any.
  EXPECT_EQ(leaf.loaded(), 4u);
  // 6 new blocks fit: read through the reader, which then keeps 10.
  step(order_over(4, 6));
  // 4 kept and 6 new blocks equal the limit of 10 exactly, so the limit itself is still allowed.
  EXPECT_EQ(leaf.loaded(), 10u);

  // A Str column is taken; a Table column ends the iteration with Type in the error slot.
  auto table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  const std::vector<CellRef> mixed = {strs, table};
  std::vector<WindowColumnReader> readers = {new_window_column_reader(strs.get()), new_window_column_reader(table.get())};
  const std::vector<uint64_t> both = {0, 1};
  const std::vector<uint64_t> order = {1, 0};
  WindowColumnIter iter{both, readers, 0, mixed, order, std::nullopt};
  std::optional<CellRef> first = take_window_column_step(iter);
  ASSERT_TRUE(first);
  EXPECT_EQ(strs_of(first->get()), (TextLanes{"b", "a"}));
  // An empty result looks the same at the normal end and on failure. A caller has to look at the
  // error slot afterwards to tell them apart.
  EXPECT_FALSE(take_window_column_step(iter));
  ASSERT_TRUE(iter.error);
  EXPECT_EQ(EngineError(*iter.error).to_string(), "type mismatch");
}

TEST(Take, RefusalsAndStops) {
  const CellRef column = square_int_column(10);
  // Index 2 is valid and index 10 is the first past the end. The message names the offending index
  // and the column's length.
  EXPECT_EQ(stop_message([&] { (void)take_rows(column.get(), std::vector<uint64_t>{2, 10}); }),
            "take index 10 out of range for len 10");
  auto table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  // The refusal comes back as an error value rather than a stop, and it depends on the kind alone,
  // as no index is given.
  KernelResult<CellRef> refused = take_rows(table.get(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(EngineError(refused.error()).to_string(), "type mismatch");
}

TEST(GlobalDictBlock, MaskOnlyWhenALaneIsNull) {
  const CellRef dictionary = build_column({"p", "q"});
  const std::vector<uint32_t> codes = {1, 0, 1};
  const CellRef valid = build_global_dict_block(codes, std::vector<uint8_t>{1, 1, 1}, dictionary.get());
  // A validity array is passed in, but since it marks no lane as null, the block must not claim to
  // have nulls.
  EXPECT_EQ(valid->attrs & HAS_NULLS, 0);
  const CellRef masked = build_global_dict_block(codes, std::vector<uint8_t>{1, 0, 1}, dictionary.get());
  EXPECT_NE(masked->attrs & HAS_NULLS, 0);
  // Lane 1 still has code 0, which names "p". It reads as null because of the mask.
  EXPECT_EQ(strs_of(masked.get()), (TextLanes{"q", std::nullopt, "q"}));
}

}  // namespace
}  // namespace tarvik
