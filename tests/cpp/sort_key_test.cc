/*
 * Checks that a column prepared as a sort key still reads as the same column. Each sample cell is
 * prepared and also flattened; every row is then located in the prepared blocks, read there and
 * compared with the flattened validity and value. The helpers at the top build blocks by hand,
 * with chosen code widths, null entries and uneven cuts. The later tests look inside the prepared
 * form, at delta checkpoints, block addressing, validity and shared dictionaries, and end with
 * malformed cells that must stop with an error.
 */
#include "exec/sort/sort_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "exec/sort/compare.h"
#include "flatten.h"
#include "key_samples.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::cell_from;
using testing::directory_of;
using testing::global_dict_over;
using testing::KeyColumnSample;
using testing::make_delta;
using testing::make_for;
using testing::make_plain_ints;
using testing::make_rle;
using testing::mask_of;
using testing::nulls_every;
using testing::offsets_of_width;

// A Dict block of `kind` over a child, with one code of `width` bytes per lane.
CellRef width_dict_over(Kind kind, CellRef child, const std::vector<uint32_t>& codes, uint64_t width) {
  // Codes are laid down low byte first, so code 256 at width 2 becomes the bytes 0, 1. Bytes above
  // the width are dropped, which would turn 256 into 0 at width 1, so the caller has to pick a
  // width that fits. No mask is written: a lane here can be null only through a null entry of the
  // child.
  BlockVector<uint8_t> payload;
  for (const uint32_t code : codes) {
    for (uint64_t byte = 0; byte < width; ++byte) payload.push_back(static_cast<uint8_t>(code >> (8 * byte)));
  }
  CellRef cell = cell_from(kind, Encoding::Dict, codes.size(), payload);
  // detach gives the child up to the new cell, which holds it from here on.
  set_inline_child(cell.get(), child.detach());
  return cell;
}

// Counts up by one from first: 257 values from -100 end at 156.
std::vector<int64_t> iota_ints(size_t n, int64_t first) {
  std::vector<int64_t> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = first + static_cast<int64_t>(i);
  return values;
}

// Columns the key-word samples do not hold: long strings, dictionaries, irregular block cuts.
std::vector<KeyColumnSample> extra_samples() {
  // The fixed seed repeats the same samples on each run, so a failure named by sample and row can
  // be reproduced.
  std::mt19937_64 rng(77);
  std::vector<KeyColumnSample> samples;
  std::vector<std::string> texts;
  for (int i = 0; i < 2048; ++i) texts.push_back(std::string(rng() % 30, static_cast<char>('a' + rng() % 3)));
  // Set after the random fill, so that an empty string and a long one with bytes above 0x7F are
  // present whatever was drawn.
  texts[5] = "";
  texts[6] = "\xc3\xa9t\xc3\xa9 and a long tail past twelve bytes";
  // The views borrow the bytes of texts, so texts must not change after this point.
  const std::vector<std::string_view> views = testing::views_of(texts);
  // This mask covers 2048 lanes, enough for the shorter blocks of 1500, 300 and 1000 lanes that
  // are given it below.
  const std::vector<uint8_t> mask = nulls_every(2048, 7);
  samples.push_back({"Str Views", encode_str_views(views, std::nullopt)});
  samples.push_back({"Str Views masked", encode_str_views(views, mask)});
  const std::vector<std::string_view> few{"pear", "apple", "", "fig with a long name", "apple"};
  std::vector<std::string_view> repeated;
  for (int i = 0; i < 1500; ++i) repeated.push_back(few[rng() % few.size()]);
  CellRef dict = encode_str_dict_hashed(repeated, mask);
  // The encoder can answer an empty cell or another encoding; without this check the sample could
  // pass while testing no dictionary at all.
  EXPECT_TRUE(dict && dict->encoding == Encoding::Dict);
  samples.push_back({"Str Dict masked", std::move(dict)});
  const CellRef dictionary = encode_str_views(std::vector<std::string_view>{"x", "yy", "", "a long dictionary entry"},
                                              std::nullopt);
  std::vector<uint32_t> codes(900);
  for (uint32_t& code : codes) code = static_cast<uint32_t>(rng() % 4);
  std::vector<CellRef> global;
  // The 900 lanes of this block have no mask and the 300 of the next one do, both over one
  // dictionary. The true passed to directory_of marks the column as holding nulls.
  global.push_back(global_dict_over(dictionary, codes));
  global.push_back(global_dict_over(dictionary, std::vector<uint32_t>(codes.begin(), codes.begin() + 300), mask));
  samples.push_back({"Str GlobalDict Directory", directory_of(Kind::Str, std::move(global), true)});

  // Dictionaries with a null entry: lanes that point at it are null.
  const CellRef holey = encode_str_views(std::vector<std::string_view>{"q", "", "r"}, mask_of({true, false, true}));
  std::vector<uint32_t> holey_codes(500);
  // Code 1 points at the null entry, so about a third of the lanes are null although this block
  // has no mask.
  for (uint32_t& code : holey_codes) code = static_cast<uint32_t>(rng() % 3);
  samples.push_back({"Str Dict with a null entry", width_dict_over(Kind::Str, holey, holey_codes, 1)});
  std::vector<CellRef> holey_global;
  holey_global.push_back(global_dict_over(holey, holey_codes));
  // Here a lane can be null by the mask, by its dictionary entry or by both.
  holey_global.push_back(global_dict_over(holey, holey_codes, nulls_every(500, 3)));
  samples.push_back({"Str GlobalDict with a null entry", directory_of(Kind::Str, std::move(holey_global), true)});

  // Codes run up to 256, one more than a byte can hold, so they take two bytes each. Code 256
  // reads as -100 + 256 = 156.
  std::vector<uint32_t> wide_codes(2048);
  for (uint32_t& code : wide_codes) code = static_cast<uint32_t>(rng() % 257);
  samples.push_back({"Int Dict of 257 values", width_dict_over(Kind::Int, make_plain_ints(iota_ints(257, -100)), wide_codes, 2)});
  // A Delta block stores its first value apart and one offset for each later lane, so 2047 offsets
  // make 2048 lanes.
  samples.push_back({"Int Delta w13", make_delta(-5, -4, 13, offsets_of_width(rng, 2047, 13))});
  // Sixteen offsets make 17 lanes, which leaves a single lane after the first group of 16.
  samples.push_back({"Int Delta of 17 lanes", make_delta(1000, 3, 4, offsets_of_width(rng, 16, 4))});
  // Blocks of 1000 lanes do not line up with multiples of 2048, so a row's block cannot be found
  // by dividing by 2048. Each block has its own encoding, and two of the four are masked.
  std::vector<CellRef> quarters;
  quarters.push_back(make_plain_ints(testing::random_ints(rng, 1000, -9, 9), mask));
  quarters.push_back(make_for(-3, 7, offsets_of_width(rng, 1000, 7)));
  quarters.push_back(make_delta(40, 1, 2, offsets_of_width(rng, 999, 2)));
  // The runs are value and length: 400 lanes of 8, then 600 of -8.
  quarters.push_back(make_rle({{8, 400}, {-8, 600}}, mask));
  samples.push_back({"Int four 1000-lane blocks", directory_of(Kind::Int, std::move(quarters), true)});
  CellRef date = make_plain_ints({-719162, -1, 0, 19000});
  // The lanes are written as plain integers and only the kind is changed afterwards.
  set_cell_kind(date.get(), Kind::Date);
  samples.push_back({"Date before 1970", std::move(date)});
  return samples;
}

// Every row of the prepared column answers the flattened column's validity and value.
template <class Flat, class Read, class Same>
void expect_rows(const SortKeyColumn& key, const Flat& flat, const Read& read, const Same& same, const std::string& name) {
  // The sizes must match before the loop, which indexes the flattened values by row. A failed
  // ASSERT leaves this function only, so the caller goes on to the next sample.
  ASSERT_EQ(key.rows, flat.values.size()) << name;
  std::vector<uint64_t> rows(key.rows);
  for (uint64_t row = 0; row < key.rows; ++row) rows[row] = row;
  // Rows are visited in a shuffled order, so that an answer cannot lean on the row before it.
  // Seeding with the row count keeps the order repeatable.
  std::shuffle(rows.begin(), rows.end(), std::mt19937_64(key.rows));
  bool any_null = false;
  for (const uint64_t row : rows) {
    const BlockLane at = key.locate(row);
    ASSERT_EQ(read.present(at), flat.validity[row] != 0) << name << " row " << row;
    any_null |= flat.validity[row] == 0;
    // The value under a null is not compared, since only its absence has a meaning.
    if (flat.validity[row] != 0) {
      ASSERT_TRUE(same(read.value(at), flat.values[row])) << name << " row " << row;
    }
  }
  // The check goes one way: a null seen must clear all_valid, but a column without nulls is not
  // required here to have it set.
  if (any_null) {
    EXPECT_FALSE(key.all_valid) << name;
  }
}

// Joins the two reads expect_rows needs, validity and value, for one block type. It refers to the
// key's blocks without owning them, so the key must outlive it. Both calls take a position from
// locate on that same key.
template <class Values>
struct BlockReader {
  const KeyBlocks<Values>& blocks;
  bool present(BlockLane at) const { return blocks[at.block].present(at.lane); }
  auto value(BlockLane at) const { return read_key_value(blocks[at.block].values, at.lane); }
};

void expect_matches_flattened(const KeyColumnSample& sample) {
  const Cell* column = sample.column.get();
  const SortKeyColumn key = prepare_sort_key(column);
  const auto equal = [](const auto& a, const auto& b) { return a == b; };
  // The variant decides the flattening function and the block type together; blocks_of has to be
  // asked for the type the key was prepared with.
  switch (key.variant()) {
    case KeyVariant::Int:
      expect_rows(key, flatten_vector_ints(column), BlockReader<IntKeyValues>{key.blocks_of<IntKeyValues>()}, equal,
                  sample.name);
      return;
    case KeyVariant::Float:
      // Floats are matched by bits, because == would fail on equal NaNs and let -0.0 pass for 0.0.
      expect_rows(key, flatten_vector_floats(column), BlockReader<FloatKeyValues>{key.blocks_of<FloatKeyValues>()},
                  [](double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); },
                  sample.name);
      return;
    case KeyVariant::Bool:
      expect_rows(key, flatten_vector_bools(column), BlockReader<BoolKeyValues>{key.blocks_of<BoolKeyValues>()},
                  [](bool a, uint8_t b) { return a == (b != 0); }, sample.name);
      return;
    case KeyVariant::Str:
      // The key side answers a StrKeyBytes by value, and its view is compared while that temporary
      // is still alive.
      expect_rows(key, flatten_vector_strs(column), BlockReader<StrKeyValues>{key.blocks_of<StrKeyValues>()},
                  [](const StrKeyBytes& a, const BlockString& b) { return a.view() == std::string_view(b); },
                  sample.name);
      return;
  }
}

TEST(SortKey, EveryEncodingReadsTheFlattenedValueAtEveryRow) {
  for (const KeyColumnSample& sample : testing::key_column_samples()) expect_matches_flattened(sample);
  for (const KeyColumnSample& sample : extra_samples()) expect_matches_flattened(sample);
}

TEST(SortKey, DeltaLanesAroundCheckpoints) {
  // Lane j + 1 = lane j + 3 + delta j, with deltas 0, 1, 2, ... so every lane differs.
  std::vector<uint64_t> deltas(2047);
  // The deltas run from 0 to 31, which just fits the 5 bits given to make_delta.
  for (uint64_t j = 0; j < deltas.size(); ++j) deltas[j] = j % 32;
  const CellRef cell = make_delta(-1000, 3, 5, deltas);
  std::vector<int64_t> expected{-1000};
  // Lane 16, for example, is -1000 + 16 * 3 + (0 + 1 + ... + 15) = -1000 + 48 + 120 = -832.
  for (const uint64_t delta : deltas) expected.push_back(expected.back() + 3 + static_cast<int64_t>(delta));
  const SortKeyColumn key = prepare_sort_key(cell.get());
  const IntKeyValues& values = key.blocks_of<IntKeyValues>()[0].values;
  // Checked first because the values array holds checkpoints only in this form, so the size below
  // would mean something else in another.
  ASSERT_EQ(values.form, IntKeyValues::Form::Delta);
  EXPECT_EQ(values.values.size(), 128u);  // one checkpoint per 16 lanes
  // The lanes stand on a checkpoint (0, 16, 32), just after one (17) and as far past one as
  // possible (15, 31, and 2047, which is 15 past 2032).
  for (const uint64_t lane : {0u, 15u, 16u, 17u, 31u, 32u, 2047u}) {
    EXPECT_EQ(read_int_at(values, lane), expected[lane]) << lane;
  }

  const CellRef seventeen = make_delta(10, 2, 3, std::vector<uint64_t>(16, 5));
  const IntKeyValues& short_values = prepare_sort_key(seventeen.get()).blocks_of<IntKeyValues>()[0].values;
  EXPECT_EQ(short_values.values, (BlockVector<int64_t>{10, 10 + 16 * 7}));
  EXPECT_EQ(read_int_at(short_values, 15), 10 + 15 * 7);
  EXPECT_EQ(read_int_at(short_values, 16), 10 + 16 * 7);

  // Width 0: lane i is first + i * step; a For of width 0 is its base everywhere.
  const SortKeyColumn flat_delta = prepare_sort_key(make_delta(7, -2, 0, std::vector<uint64_t>(40, 0)).get());
  // Forty offsets of width 0 give 41 lanes that fall by 2 each, so lane 37 is 7 - 74 = -67.
  EXPECT_EQ(read_int_at(flat_delta.blocks_of<IntKeyValues>()[0].values, 37), 7 - 2 * 37);
  const SortKeyColumn flat_for = prepare_sort_key(make_for(-6, 0, std::vector<uint64_t>(9, 0)).get());
  EXPECT_EQ(read_int_at(flat_for.blocks_of<IntKeyValues>()[0].values, 8), -6);
}

TEST(SortKey, BlockAddressing) {
  const SortKeyColumn empty = prepare_sort_key(CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)).get());
  EXPECT_EQ(empty.blocks_of<IntKeyValues>().size(), 0u);
  EXPECT_TRUE(empty.chunk_blocks.empty());
  // With no rows there is no null, so the flag holds vacuously.
  EXPECT_TRUE(empty.all_valid);

  const SortKeyColumn constant = prepare_sort_key(make_int_constant(4, 5000).get());
  const KeyBlocks<IntKeyValues>& pieces = constant.blocks_of<IntKeyValues>();
  // One constant cell of 5000 lanes is split into pieces of 2048, 2048 and 904. Row 4100 is
  // therefore lane 4 of piece 2, since 4100 - 4096 = 4.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2].lanes, 904u);
  EXPECT_EQ(pieces[2].values.form, IntKeyValues::Form::Constant);
  EXPECT_EQ(constant.locate(4100).block, 2u);
  EXPECT_EQ(constant.locate(4100).lane, 4u);

  std::vector<CellRef> quarters;
  for (int block = 0; block < 4; ++block) quarters.push_back(make_plain_ints(iota_ints(1000, block * 1000)));
  const SortKeyColumn cut = prepare_sort_key(directory_of(Kind::Int, std::move(quarters)).get());
  EXPECT_EQ(cut.block_starts, (BlockVector<uint64_t>{0, 1000, 2000, 3000}));
  // There is one entry for each 2048 rows, naming the block that holds the first of them: row 0 is
  // in block 0, and row 2048 in block 2, which starts at row 2000.
  EXPECT_EQ(cut.chunk_blocks, (BlockVector<uint64_t>{0, 2}));
  // Rows 999 and 1000 sit on either side of a block border. Rows 2047 and 2048 share block 2 but
  // fall on either side of a multiple of 2048.
  for (const uint64_t row : {0u, 999u, 1000u, 2047u, 2048u, 2500u, 3999u}) {
    const BlockLane at = cut.locate(row);
    EXPECT_EQ(at.block, row / 1000) << row;
    EXPECT_EQ(at.lane, row % 1000) << row;
    EXPECT_EQ(on_key_i64_at(cut, row), static_cast<int64_t>(row));
  }
  // Row 4000 is one past the end and must stop; the message itself is left open.
  EXPECT_NE(stop_message([&] { cut.locate(4000); }), "<no stop>");
}

TEST(SortKey, ValidityDictionariesAndStrings) {
  // HAS_NULLS without room for a mask: every lane counts as present.
  const CellRef unmasked = make_plain_ints({3, 1, 2});
  unmasked->attrs |= HAS_NULLS;
  const SortKeyColumn short_payload = prepare_sort_key(unmasked.get());
  // The flag alone does not make a lane null: validity needs mask bytes that are really in the
  // payload.
  EXPECT_FALSE(short_payload.blocks_of<IntKeyValues>()[0].validity.has_value());
  EXPECT_TRUE(short_payload.all_valid);

  // One masked block among valid ones makes the whole column not all-valid.
  std::vector<CellRef> blocks;
  blocks.push_back(make_plain_ints({1, 2}));
  blocks.push_back(make_plain_ints({3, 4}, mask_of({true, false})));
  const SortKeyColumn one_masked = prepare_sort_key(directory_of(Kind::Int, std::move(blocks), true).get());
  EXPECT_FALSE(one_masked.all_valid);
  // The unmasked block keeps no validity of its own, even though the column as a whole is not all
  // valid.
  EXPECT_FALSE(one_masked.blocks_of<IntKeyValues>()[0].validity.has_value());

  // Dict code width follows the child's size: 1 byte up to 256 values, then 2.
  const CellRef narrow = width_dict_over(Kind::Int, make_plain_ints(iota_ints(256, 0)), {255, 0, 7}, 1);
  // Code 256 is stored as the bytes 0, 1. Reading one byte per code would give entry 0, so the 256
  // expected below also proves the width.
  const CellRef wide = width_dict_over(Kind::Int, make_plain_ints(iota_ints(257, 0)), {256, 0, 7}, 2);
  EXPECT_EQ(prepare_sort_key(narrow.get()).blocks_of<IntKeyValues>()[0].values.codes.width, DictCodes::Width::U8);
  const SortKeyColumn wide_key = prepare_sort_key(wide.get());
  EXPECT_EQ(wide_key.blocks_of<IntKeyValues>()[0].values.codes.width, DictCodes::Width::U16);
  EXPECT_EQ(on_key_i64_at(wide_key, 0), 256);

  // Two GlobalDict blocks over one dictionary share one decoding; a new preparation decodes anew.
  const CellRef dictionary = encode_str_views(std::vector<std::string_view>{"b", "a"}, std::nullopt);
  std::vector<CellRef> global;
  global.push_back(global_dict_over(dictionary, {0, 1}));
  global.push_back(global_dict_over(dictionary, {1, 1, 0}));
  const CellRef global_column = directory_of(Kind::Str, std::move(global));
  const SortKeyColumn first = prepare_sort_key(global_column.get());
  const SortKeyColumn second = prepare_sort_key(global_column.get());
  const KeyBlocks<StrKeyValues>& first_blocks = first.blocks_of<StrKeyValues>();
  // Pointers are compared, not contents, as two separate decodings would hold equal strings.
  EXPECT_EQ(first_blocks[0].values.strings.get(), first_blocks[1].values.strings.get());
  EXPECT_NE(first_blocks[0].values.strings.get(), second.blocks_of<StrKeyValues>()[0].values.strings.get());

  // Sym8 words: 0 is the empty string, a two-byte string reads as two bytes.
  const SortKeyColumn words = prepare_sort_key(encode_str_sym8(
      std::vector<uint64_t>{0, *pack_short_str("hi")}, std::nullopt).get());
  const StrKeyValues& word_values = words.blocks_of<StrKeyValues>()[0].values;
  EXPECT_EQ(read_str_at(word_values, 0).view(), "");
  EXPECT_EQ(read_str_at(word_values, 1).view(), "hi");
  const SortKeyColumn empty_constant =
      prepare_sort_key(encode_str_constant(std::vector<std::string_view>(3, ""), std::nullopt).get());
  const StrKeyValues& constant_values = empty_constant.blocks_of<StrKeyValues>()[0].values;
  EXPECT_EQ(constant_values.form, StrKeyValues::Form::Constant);
  EXPECT_EQ(read_str_at(constant_values, 2).view(), "");
}

TEST(SortKey, BrokenInvariantsStop) {
  const std::string unreachable = "internal error: entered unreachable code: ";
  // Answers the message that preparing the cell stops with, or "<no stop>" when it returns
  // normally.
  const auto prepare = [](const CellRef& cell) { return stop_message([&] { prepare_sort_key(cell.get()); }); };
  EXPECT_EQ(prepare(CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0))),
            unreachable + "table columns never appear as a sort key");
  // This cell and the next three each pair a kind with an encoding that has no reader for it, and
  // the message names both.
  EXPECT_EQ(prepare(cell_from(Kind::Bool, Encoding::Plain, 1, BlockVector<uint8_t>(8))),
            unreachable + "bool sort key encoding Plain");
  EXPECT_EQ(prepare(cell_from(Kind::Float, Encoding::For, 1, BlockVector<uint8_t>(24))),
            unreachable + "float sort key encoding For");
  EXPECT_EQ(prepare(cell_from(Kind::Int, Encoding::Sym8, 1, BlockVector<uint8_t>(8))),
            unreachable + "integer sort key encoding Sym8");
  EXPECT_EQ(prepare(cell_from(Kind::Str, Encoding::Delta, 2, BlockVector<uint8_t>(32))),
            unreachable + "text sort key encoding Delta");
  // This block is encoded without attaching a dictionary, so its codes have nothing to point into.
  EXPECT_EQ(prepare(encode_str_global_dict(std::vector<uint32_t>{0}, std::nullopt, 1)),
            "loaded GlobalDict sort key has its dictionary");
  const CellRef three_byte_codes = global_dict_over(encode_str_views(std::vector<std::string_view>{"a"}, std::nullopt), {0});
  // The second inline word is where preparation finds the code width of a GlobalDict block.
  three_byte_codes->inline_words[1] = 3;
  EXPECT_EQ(prepare(three_byte_codes), unreachable + "dictionary code width 3");
  // The null pointer is never followed, because width 8 is refused before any code is read.
  EXPECT_EQ(stop_message([] { copy_dict_codes(1, nullptr, 8); }), unreachable + "dictionary code width 8");

  // Payloads shorter than their header or than the packed bytes they declare.
  EXPECT_NE(prepare(cell_from(Kind::Int, Encoding::Delta, 2, BlockVector<uint8_t>(16))), "<no stop>");
  BlockVector<uint8_t> short_for(16, 0);
  // This declares 40-bit offsets, so 100 lanes would need 500 packed bytes, while the whole
  // payload has 16.
  short_for[8] = 40;
  EXPECT_NE(prepare(cell_from(Kind::Int, Encoding::For, 100, short_for)), "<no stop>");
  // Three plain integers take 24 bytes and the payload has 16.
  EXPECT_NE(prepare(cell_from(Kind::Int, Encoding::Plain, 3, BlockVector<uint8_t>(16))), "<no stop>");

  // Reads past a dictionary or past the runs stop instead of reading out of bounds.
  const SortKeyColumn bad_code = prepare_sort_key(width_dict_over(Kind::Int, make_plain_ints({1, 2}), {0, 5}, 1).get());
  // Preparation accepts the bad code; the stop comes only when lane 1 is read, as its code 5 is
  // past the two entries.
  EXPECT_EQ(stop_message([&] { on_key_i64_at(bad_code, 1); }), "index out of bounds: the len is 2 but the index is 5");
  const CellRef short_runs = make_rle({{1, 2}});
  // The one run covers two lanes, so lane 2 now lies past the last run.
  short_runs->lanes = 3;
  // Preparation happens inside the body, so a stop there or in the read satisfies the check.
  EXPECT_NE(stop_message([&] { on_key_i64_at(prepare_sort_key(short_runs.get()), 2); }), "<no stop>");
}

}  // namespace
}  // namespace tarvik
