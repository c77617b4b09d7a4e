// The gather of rows that never go down straight from a column's blocks: every block encoding of
// every kind, with nulls, repeated rows, skipped blocks and rows that start mid-column, checked
// against the naive take; the forms strings keep; the shapes it leaves to the flattening gather.
#include "kernels/gather_rising.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "block_list.h"
#include "column_fixtures.h"
#include "kernel_columns.h"
#include "kernels/gather.h"
#include "encode.h"
#include "encode_str.h"
#include "stop_message.h"
#include "strviews.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::Rows;

struct RisingCase {
  std::string name;
  CellRef column;
  Encoding strings = Encoding::Plain;  // the encoding every output block of a Str column has, if one
};

std::string rising_short_text(uint64_t value) { return "r" + std::to_string(value % 41); }
std::string rising_long_text(uint64_t value) { return "a string past twelve bytes " + std::to_string(value % 97); }
// Nine to twelve bytes: inline views that no word holds.
std::string rising_inline_text(uint64_t value) { return "inline" + std::to_string(1000 + value % 900000); }

std::vector<RisingCase> rising_cases(uint64_t rows) {
  std::mt19937_64 random(19);
  Rows<int64_t> narrow(rows), wide(rows), steps(rows), runs(rows);
  Rows<double> floats(rows);
  Rows<bool> bools(rows);
  Rows<std::string> shorts(rows), longs(rows), coded(rows), inlines(rows), whole_inlines(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    const uint64_t value = random();
    const bool null = value % 9 == 0;
    if (!null) narrow[row] = -300 + static_cast<int64_t>(value % 900);
    if (!null) wide[row] = static_cast<int64_t>(value);
    steps[row] = 5 + 3 * static_cast<int64_t>(row);
    runs[row] = static_cast<int64_t>(row / 300);
    if (!null) floats[row] = static_cast<double>(value % 1000) / 4.0;
    if (!null) bools[row] = value % 3 == 0;
    if (!null) shorts[row] = rising_short_text(value);
    if (!null) longs[row] = rising_long_text(value);
    if (!null) inlines[row] = rising_inline_text(value);
    whole_inlines[row] = rising_inline_text(value);
    if (!null) coded[row] = rising_short_text(value % 13);
  }
  const std::vector<size_t> cuts = {2048, 1000, 2048};
  std::vector<RisingCase> cases;
  cases.push_back({"int plain", testing::int_fixture(Fixture::Plain, narrow, cuts)});
  cases.push_back({"date for", testing::int_fixture(Fixture::For, narrow, cuts, Kind::Date)});
  cases.push_back({"int wide", testing::int_fixture(Fixture::Builder, wide, {})});
  cases.push_back({"int sequence", testing::int_fixture(Fixture::Sequence, steps, cuts)});
  cases.push_back({"int rle", testing::int_fixture(Fixture::Rle, runs, cuts)});
  cases.push_back({"int sequence vector", make_sequence_cell(-7, 2, rows)});
  cases.push_back({"float", testing::float_rows_column(floats)});
  cases.push_back({"bool", testing::bool_rows_column(bools)});
  cases.push_back({"sym8", testing::str_fixture(Fixture::Sym8, shorts, cuts), Encoding::Sym8});
  cases.push_back({"sym8 for", testing::str_fixture(Fixture::Sym8For, shorts, cuts), Encoding::Sym8});
  cases.push_back({"views", testing::str_fixture(Fixture::Views, longs, cuts), Encoding::Views});
  cases.push_back({"inline views", testing::str_fixture(Fixture::Views, inlines, cuts), Encoding::Views});
  // Without nulls: the output blocks are the cells the views were written into.
  cases.push_back({"inline views, no nulls", testing::str_fixture(Fixture::Views, whole_inlines, cuts), Encoding::Views});
  cases.push_back({"block dicts", testing::str_fixture(Fixture::StrDict, coded, cuts), Encoding::GlobalDict});
  {
    CellRef dictionary = testing::str_column({"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                                              "r11", "r12"});
    cases.push_back({"global dict", testing::str_fixture(Fixture::GlobalDict, coded, cuts, dictionary),
                     Encoding::GlobalDict});
  }
  {
    // Leaves of mixed forms: a Constant beside block dictionaries merges; words beside views, and a
    // dictionary beside views, read every leaf through its strings.
    const uint64_t half = 2 * BLOCK_LANES;
    const Rows<std::string> first(coded.begin(), coded.begin() + static_cast<ptrdiff_t>(half));
    const Rows<std::string> same(rows - half, std::string("r5"));
    const Rows<std::string> rest_long(longs.begin() + static_cast<ptrdiff_t>(half), longs.end());
    const Rows<std::string> first_short(shorts.begin(), shorts.begin() + static_cast<ptrdiff_t>(half));
    const auto joined = [](CellRef head, CellRef tail) {
      std::vector<CellRef> blocks;
      for (const CellRef& part : {head, tail}) {
        for (Cell* child : directory_children(part.get())) blocks.push_back(CellRef::share(child));
      }
      return testing::directory_of(Kind::Str, std::move(blocks), true);
    };
    const std::vector<size_t> halves = {BLOCK_LANES, BLOCK_LANES};
    const std::vector<size_t> tails = {BLOCK_LANES, rows - half - BLOCK_LANES};
    cases.push_back({"dicts and a constant",
                     joined(testing::str_fixture(Fixture::StrDict, first, halves),
                            testing::str_fixture(Fixture::StrConstant, same, tails)),
                     Encoding::GlobalDict});
    cases.push_back({"words and views",
                     joined(testing::str_fixture(Fixture::Sym8, first_short, halves),
                            testing::str_fixture(Fixture::Views, rest_long, tails))});
    cases.push_back({"dicts and views",
                     joined(testing::str_fixture(Fixture::StrDict, first, halves),
                            testing::str_fixture(Fixture::Views, rest_long, tails))});
  }
  return cases;
}

// The rows as offsets from `base`, which every one of them is at or past.
struct OffsetRows {
  std::vector<uint32_t> offsets;
  uint64_t base = 0;

  OffsetRows(const std::vector<uint64_t>& rows, uint64_t from) : base(from) {
    for (const uint64_t row : rows) offsets.push_back(static_cast<uint32_t>(row - from));
  }
  operator RisingRows() const { return RisingRows{offsets, base}; }  // NOLINT: the rows it holds
};

// Rows that never go down: each source row skipped, taken once or taken twice, from `from` on,
// with a stretch of whole blocks skipped in the middle.
std::vector<uint64_t> rising_rows(uint64_t rows, uint64_t from, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> out;
  for (uint64_t row = from; row < rows; ++row) {
    if (row >= BLOCK_LANES + 100 && row < 3 * BLOCK_LANES + 7) continue;
    const uint64_t copies = random() % 4;
    for (uint64_t copy = 0; copy < (copies == 3 ? 2 : copies); ++copy) out.push_back(row);
  }
  return out;
}

// The same cell byte for byte: header fields, inline words and payload.
void expect_same_block(const Cell* cell, const Cell* expected, const std::string& at) {
  EXPECT_EQ(cell->encoding, expected->encoding) << at;
  EXPECT_EQ(cell->attrs, expected->attrs) << at;
  EXPECT_EQ(cell->lanes, expected->lanes) << at;
  EXPECT_EQ(cell->payload_len, expected->payload_len) << at;
  for (size_t word = 0; word < 4; ++word) EXPECT_EQ(cell->inline_words[word], expected->inline_words[word]) << at;
  if (cell->payload_len == expected->payload_len && cell->payload_len > 0) {
    EXPECT_EQ(std::memcmp(cell->payload, expected->payload, cell->payload_len), 0) << at;
  }
}

TEST(GatherRisingRows, MatchesTheNaiveTakeOnEveryBlockForm) {
  constexpr uint64_t SOURCE_ROWS = 7000;
  for (const RisingCase& source : rising_cases(SOURCE_ROWS)) {
    for (const uint64_t from : {uint64_t{0}, uint64_t{1500}}) {
      const std::vector<uint64_t> rows = rising_rows(SOURCE_ROWS, from, 3 + from);
      const std::string name = source.name + " from " + std::to_string(from);
      std::optional<BlockVector<CellRef>> blocks = gather_rising_rows(source.column.get(), OffsetRows(rows, from));
      ASSERT_TRUE(blocks) << name;
      ASSERT_EQ(blocks->size(), (rows.size() + BLOCK_LANES - 1) / BLOCK_LANES) << name;
      std::vector<CellRef> cells;
      for (size_t block = 0; block < blocks->size(); ++block) {
        const Cell* cell = (*blocks)[block].get();
        if (block + 1 < blocks->size()) {
          EXPECT_EQ(cell->lanes, BLOCK_LANES) << name;
        }
        if (source.strings != Encoding::Plain) {
          EXPECT_EQ(cell->encoding, source.strings) << name << " block " << block;
        }
        cells.push_back((*blocks)[block]);
      }
      const CellRef column = testing::directory_of(source.column->kind, std::move(cells), true);
      testing::expect_taken_rows(source.column.get(), rows, column.get(), name);
    }
  }
}

// Null-free float blocks are written straight into their cells: each must be the block the quick
// encoder makes of the same lanes (a constant block, sorted and unsorted ones, a NaN, zero ends),
// through the rising gather and through the gather by references alike.
TEST(GatherRisingRows, FloatBlocksWithoutNullsAreTheQuickEncodersBlocks) {
  constexpr uint64_t SOURCE_ROWS = 9000;
  Rows<double> values(SOURCE_ROWS);
  for (uint64_t row = 0; row < SOURCE_ROWS; ++row) {
    if (row < 2500) {
      values[row] = 2.5;
    } else if (row < 5000) {
      values[row] = static_cast<double>(row) / 8.0;  // rising
    } else if (row < 7000) {
      values[row] = row == 6000 ? std::nan("") : static_cast<double>(row % 37) - 18.0;
    } else {
      values[row] = row % 2 == 0 ? 0.0 : -0.0;
    }
  }
  const CellRef column = testing::float_rows_column(values);
  const std::vector<uint64_t> rows = rising_rows(SOURCE_ROWS, 0, 11);
  std::vector<double> lanes;
  for (const uint64_t row : rows) lanes.push_back(*values[row]);
  GatherFloats source;
  for (uint64_t row = 0; row < SOURCE_ROWS; ++row) {
    source.values.push_back(*values[row]);
    source.validity.push_back(1);
  }
  const std::optional<BlockVector<CellRef>> rising = gather_rising_rows(column.get(), OffsetRows(rows, 0));
  ASSERT_TRUE(rising);
  const BlockVector<CellRef> by_refs = gather_column_by_refs(source, RowRefs::of_plain(rows));
  for (const auto& [name, blocks] : {std::pair{"rising", &*rising}, std::pair{"by refs", &by_refs}}) {
    ASSERT_EQ(blocks->size(), (rows.size() + BLOCK_LANES - 1) / BLOCK_LANES) << name;
    std::vector<Encoding> encodings;
    for (size_t block = 0; block < blocks->size(); ++block) {
      const Cell* cell = (*blocks)[block].get();
      const uint64_t first = block * BLOCK_LANES;
      const std::span<const double> chunk(lanes.data() + first, std::min<uint64_t>(BLOCK_LANES, lanes.size() - first));
      const CellRef expected = encode_float_block(chunk, std::nullopt);
      const std::string at = std::string(name) + " block " + std::to_string(block);
      encodings.push_back(cell->encoding);
      expect_same_block(cell, expected.get(), at);
    }
    // The fixture reaches both forms.
    EXPECT_EQ(encodings.front(), Encoding::Constant) << name;
    EXPECT_NE(std::count(encodings.begin(), encodings.end(), Encoding::Plain), 0) << name;
  }
}

// Null-free Views blocks are read run by run up to each long string: every output block must be
// the one the block encoder makes of the same strings, over stretches of one repeated inline
// string, of strings that words hold, of inline strings too long for a word, of long strings
// among inline ones, and of one long string repeated.
TEST(GatherRisingRows, NullFreeViewBlocksAreTheBlockEncodersBlocks) {
  // rising_rows skips source rows 2148 to 6150.
  constexpr uint64_t SOURCE_ROWS = 16000;
  Rows<std::string> values(SOURCE_ROWS);
  for (uint64_t row = 0; row < SOURCE_ROWS; ++row) {
    if (row < 6152) {
      values[row] = std::string(1 + row % 8, static_cast<char>('a' + row % 26));
    } else if (row < 10500) {
      values[row] = "inline-same";
    } else if (row < 13000) {
      values[row] = row % 5 == 0 ? rising_long_text(row) : std::string(1 + row % 12, static_cast<char>('a' + row % 26));
    } else {
      values[row] = rising_long_text(3);
    }
  }
  const CellRef column = testing::str_fixture(Fixture::Views, values, {2048, 1000, 2048});
  // The bytes past an inline string in a stored view are no part of it: the gather clears them.
  for (Cell* leaf : directory_children(column.get())) {
    ASSERT_EQ(leaf->encoding, Encoding::Views);
    for (uint64_t lane = 0; lane < leaf->lanes; ++lane) {
      uint8_t* view = leaf->payload + VIEW_BYTES * lane;
      uint32_t length = 0;
      std::memcpy(&length, view, sizeof length);
      if (length < STR_VIEW_INLINE_MAX) std::memset(view + sizeof length + length, 0xA5, STR_VIEW_INLINE_MAX - length);
    }
  }
  const std::vector<uint64_t> rows = rising_rows(SOURCE_ROWS, 0, 23);
  const std::optional<BlockVector<CellRef>> blocks = gather_rising_rows(column.get(), OffsetRows(rows, 0));
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), (rows.size() + BLOCK_LANES - 1) / BLOCK_LANES);
  std::vector<Encoding> encodings;
  for (size_t block = 0; block < blocks->size(); ++block) {
    const Cell* cell = (*blocks)[block].get();
    std::vector<StrView> views;
    for (uint64_t lane = block * BLOCK_LANES; lane < std::min<uint64_t>(rows.size(), (block + 1) * BLOCK_LANES); ++lane) {
      views.push_back(make_str_view(*values[rows[lane]]));
    }
    const CellRef expected = encode_str_block_of_views(views, std::nullopt);
    const std::string at = "block " + std::to_string(block);
    encodings.push_back(cell->encoding);
    expect_same_block(cell, expected.get(), at);
  }
  // The fixture reaches the forms the facts choose between.
  EXPECT_EQ(encodings.front(), Encoding::Sym8);
  EXPECT_NE(std::count(encodings.begin(), encodings.end(), Encoding::Constant), 0);
  EXPECT_NE(std::count(encodings.begin(), encodings.end(), Encoding::Views), 0);
  EXPECT_EQ(encodings.back(), Encoding::Constant);
}

// Null-free frame-of-reference blocks: every output block must be the one encode_int_chunk makes of
// the same values, over frames of 4, 14, 24 and 32 bits whose bases differ from block to block,
// rising values (sorted blocks), a block of one value, and frames too far apart for 32-bit offsets.
TEST(GatherRisingRows, NullFreeFrameBlocksAreTheIntegerEncodersBlocks) {
  constexpr uint64_t SOURCE_ROWS = 9000;
  const std::vector<size_t> cuts = {2048, 1000, 2048, 2048};
  std::mt19937_64 random(41);
  struct FrameCase {
    std::string name;
    std::function<int64_t(uint64_t row, uint64_t value)> at;
    Kind kind = Kind::Int;
  };
  const std::vector<FrameCase> cases = {
      {"4 bits", [](uint64_t, uint64_t value) { return 1 + static_cast<int64_t>(value % 10); }},
      {"14 bits, moving bases", [](uint64_t row, uint64_t value) {
         return static_cast<int64_t>(row / 2048) * 3000 - 5000 + static_cast<int64_t>(value % 16000);
       }},
      {"24 bits", [](uint64_t, uint64_t value) { return static_cast<int64_t>(value % 10'000'000); }},
      {"dates, 14 bits", [](uint64_t, uint64_t value) { return 18'000 + static_cast<int64_t>(value % 16000); },
       Kind::Date},
      {"32 bits", [](uint64_t, uint64_t value) { return static_cast<int64_t>(value % 4'000'000'000); }},
      {"rising, one value", [](uint64_t row, uint64_t) { return row < 2048 ? 7 : static_cast<int64_t>(row) * 5; }},
      {"too far apart", [](uint64_t row, uint64_t value) {
         return (row / 2048) % 2 == 0 ? static_cast<int64_t>(value % 100) : (int64_t{1} << 40) + static_cast<int64_t>(value % 100);
       }},
  };
  for (const FrameCase& frame : cases) {
    Rows<int64_t> values(SOURCE_ROWS);
    for (uint64_t row = 0; row < SOURCE_ROWS; ++row) values[row] = frame.at(row, random());
    const CellRef column = testing::int_fixture(Fixture::For, values, cuts, frame.kind);
    for (const uint64_t from : {uint64_t{0}, uint64_t{2500}}) {
      const std::vector<uint64_t> rows = rising_rows(SOURCE_ROWS, from, 5 + from);
      const std::string name = frame.name + " from " + std::to_string(from);
      const std::optional<BlockVector<CellRef>> blocks = gather_rising_rows(column.get(), OffsetRows(rows, from));
      ASSERT_TRUE(blocks) << name;
      ASSERT_EQ(blocks->size(), (rows.size() + BLOCK_LANES - 1) / BLOCK_LANES) << name;
      for (size_t block = 0; block < blocks->size(); ++block) {
        std::vector<int64_t> lanes;
        for (uint64_t lane = block * BLOCK_LANES; lane < std::min<uint64_t>(rows.size(), (block + 1) * BLOCK_LANES); ++lane) {
          lanes.push_back(*values[rows[lane]]);
        }
        const CellRef expected = encode_int_chunk(frame.kind, lanes, std::nullopt);
        EXPECT_EQ((*blocks)[block]->kind, expected->kind) << name;
        expect_same_block((*blocks)[block].get(), expected.get(), name + " block " + std::to_string(block));
      }
    }
  }
}

// Block dictionaries merged past 256 entries take two-byte codes: every output block must be the
// GlobalDict cell the code encoder makes of the same codes.
TEST(GatherRisingRows, MergedDictionaryCodesAreTheCodeEncodersBlocks) {
  constexpr uint64_t SOURCE_ROWS = 7000;
  // Each block holds at most 240 strings; with 80 a thousand rows, their merge holds 560.
  for (const uint64_t per_thousand : {uint64_t{0}, uint64_t{80}}) {
    Rows<std::string> values(SOURCE_ROWS);
    for (uint64_t row = 0; row < SOURCE_ROWS; ++row) {
      const uint64_t entry = per_thousand == 0 ? (row * 7919) % 13 : (row / 1000) * per_thousand + row % per_thousand;
      if (row % 11 != 0) values[row] = "d" + std::to_string(entry);
    }
    const bool wide = per_thousand != 0;
    const CellRef column = testing::str_fixture(Fixture::StrDict, values, {2048, 1000, 2048});
    const std::vector<uint64_t> rows = rising_rows(SOURCE_ROWS, 0, 29);
    const std::string name = wide ? "two-byte codes" : "one-byte codes";
    const std::optional<BlockVector<CellRef>> blocks = gather_rising_rows(column.get(), OffsetRows(rows, 0));
    ASSERT_TRUE(blocks) << name;
    std::vector<CellRef> cells;
    for (size_t block = 0; block < blocks->size(); ++block) {
      const Cell* cell = (*blocks)[block].get();
      ASSERT_EQ(cell->encoding, Encoding::GlobalDict) << name;
      const Cell* dictionary = inline_child(cell);
      const size_t width = global_dict_code_width(cell);
      EXPECT_EQ(width, global_dict_code_width_for(dictionary->lanes)) << name;
      EXPECT_EQ(width, wide ? 2u : 1u) << name;
      std::vector<uint32_t> codes(cell->lanes);
      for (uint64_t lane = 0; lane < cell->lanes; ++lane) {
        codes[lane] = 0;
        std::memcpy(&codes[lane], cell->payload + width * lane, width);
      }
      const BlockMask mask = cell_mask(cell) == nullptr
                                 ? BlockMask()
                                 : BlockMask(std::span<const uint8_t>(cell_mask(cell), MASK_BYTES));
      const CellRef expected = encode_str_global_dict(codes, mask, dictionary->lanes);
      set_inline_child(expected.get(), retain_cell(const_cast<Cell*>(dictionary)));
      expect_same_block(cell, expected.get(), name + " block " + std::to_string(block));
      cells.push_back((*blocks)[block]);
    }
    const CellRef gathered = testing::directory_of(Kind::Str, std::move(cells), true);
    testing::expect_taken_rows(column.get(), rows, gathered.get(), name);
  }
}

TEST(GatherRisingRows, NarrowIntegersComeOutAsFrames) {
  const CellRef column = testing::int_fixture(Fixture::Plain, Rows<int64_t>{40, std::nullopt, 41, 90, 45}, {});
  const std::vector<uint64_t> rows = {0, 1, 2, 2, 4};
  const std::optional<BlockVector<CellRef>> blocks = gather_rising_rows(column.get(), OffsetRows(rows, 0));
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ(blocks->front()->encoding, Encoding::For);
  EXPECT_NE(blocks->front()->attrs & HAS_NULLS, 0);
  testing::expect_taken_rows(column.get(), rows, blocks->front().get(), "frame");
}

TEST(GatherRisingRows, LeavesOtherShapesAndStopsOnRowsThatGoDown) {
  // A text constant over many rows is not a leaf of one block.
  const std::vector<std::string_view> same(3 * BLOCK_LANES, "same");
  const CellRef constant = encode_str_constant(same, std::nullopt);
  ASSERT_TRUE(constant);
  EXPECT_FALSE(gather_rising_rows(constant.get(), OffsetRows({0, 5000}, 0)));
  const CellRef ints = testing::int_fixture(Fixture::Builder, Rows<int64_t>{1, 2, 3}, {});
  const std::optional<BlockVector<CellRef>> none = gather_rising_rows(ints.get(), OffsetRows({}, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_NE(stop_message([&] { gather_rising_rows(ints.get(), OffsetRows({2, 1}, 0)); }), "<no stop>");
  EXPECT_EQ(stop_message([&] { gather_rising_rows(ints.get(), OffsetRows({0, 3}, 0)); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(stop_message([&] { gather_rising_rows(ints.get(), OffsetRows({2, 3}, 2)); }),
            "index out of bounds: the len is 3 but the index is 3");
}

}  // namespace
}  // namespace tarvik
