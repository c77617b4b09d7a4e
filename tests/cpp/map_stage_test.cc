// Block lists of columns and their alignment on common boundaries.
#include "exec/map_stage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "column_fixtures.h"
#include "encode.h"
#include "exec/prog.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::expect_same_rows;

std::vector<uint64_t> cell_lanes(const BlockCells& cells) {
  std::vector<uint64_t> lanes;
  for (const CellRef& cell : cells) lanes.push_back(cell->lanes);
  return lanes;
}

// The rows of the block list joined back into one column.
CellRef joined_cells(Kind kind, const BlockCells& cells) { return directory_of(kind, {cells.begin(), cells.end()}); }

// Row i holds first + (i * i) % 1000, so row 40 is first + 600 and values stay within 999 of
// first. With nulls, rows 3, 10, 17 and so on are null.
CellRef spaced_ints(Kind kind, int64_t first, uint64_t n, bool with_nulls) {
  IntBuilder builder = new_int_builder(kind);
  for (uint64_t i = 0; i < n; ++i) {
    if (with_nulls && i % 7 == 3) {
      push_int_null(builder);
    } else {
      push_int(builder, first + static_cast<int64_t>(i * i % 1000));
    }
  }
  return build_int_vector(std::move(builder));
}

// A column of `kind` cut into leaves of the given lane counts.
CellRef cut(const CellRef& column, const std::vector<uint64_t>& cuts) {
  std::vector<CellRef> pieces;
  // Running sums of the cuts: {2048, 952} gives 0, 2048, 3000, and piece i covers rows offsets[i]
  // up to offsets[i + 1]. The cuts may not add up to more rows than the column has, because the
  // loop below indexes the flat arrays without a check.
  std::vector<uint64_t> offsets{0};
  for (uint64_t lanes : cuts) offsets.push_back(offsets.back() + lanes);
  const FlatInts flat = flatten_vector_ints(column.get());
  for (size_t i = 0; i < cuts.size(); ++i) {
    IntBuilder builder = new_int_builder(column->kind);
    for (uint64_t row = offsets[i]; row < offsets[i + 1]; ++row) {
      if (flat.validity[row]) {
        push_int(builder, flat.values[row]);
      } else {
        push_int_null(builder);
      }
    }
    pieces.push_back(build_int_vector(std::move(builder)));
  }
  // The null flag is set without looking at the pieces; the column cut in this file does contain
  // nulls.
  return directory_of(column->kind, pieces, true);
}

// A constant of 5000 rows splits into 2048, 2048 and 904 lanes, and each piece is still a Constant
// of the column's kind instead of written-out values.
TEST(ColumnBlockCellsTest, ConstantsBecomeCompactBlocks) {
  const CellRef int_constant = make_int_constant(-5, 5000);
  const CellRef str_constant = make_constant_column(LitValue::of_str("same text"), 5000);
  for (const CellRef& column : {int_constant, str_constant}) {
    const BlockCells cells = column_block_cells(column.get());
    EXPECT_EQ(cell_lanes(cells), (std::vector<uint64_t>{2048, 2048, 904}));
    for (const CellRef& cell : cells) {
      EXPECT_EQ(cell->encoding, Encoding::Constant);
      EXPECT_EQ(cell->kind, column->kind);
    }
    expect_same_rows(column.get(), joined_cells(column->kind, cells).get(), "constant");
  }
}

TEST(ColumnBlockCellsTest, SequencesKeepTheirKindAndWrap) {
  struct Case {
    int64_t start;
    int64_t step;
  };
  // The second step is so large that the sequence leaves the int64 range within a few rows, so the
  // start of the second block is reached only by wrapping.
  for (const Case& c : {Case{100, 3}, Case{0, std::numeric_limits<int64_t>::max() - 1}}) {
    // The sequence is built first and then retagged as Date: detach gives up the cell and adopt
    // takes it back.
    CellRef column = CellRef::adopt(set_cell_kind(make_sequence_cell(c.start, c.step, 3000).detach(), Kind::Date));
    const BlockCells cells = column_block_cells(column.get());
    ASSERT_EQ(cell_lanes(cells), (std::vector<uint64_t>{2048, 952}));
    EXPECT_EQ(cells[1]->kind, Kind::Date);
    EXPECT_EQ(cells[1]->encoding, Encoding::Sequence);
    // Start plus 2048 steps, in unsigned arithmetic because signed overflow is undefined in C++.
    // Start 100 with step 3 gives 6244; the huge step wraps round to -4096.
    const int64_t second_start =
        static_cast<int64_t>(static_cast<uint64_t>(c.start) + 2048 * static_cast<uint64_t>(c.step));
    const CellRef expected =
        CellRef::adopt(set_cell_kind(make_sequence_cell(second_start, c.step, 952).detach(), Kind::Date));
    // The second block is compared alone as well, so a wrong start shows here and not only in the
    // joined column.
    expect_same_rows(expected.get(), cells[1].get(), "second sequence block");
    expect_same_rows(column.get(), joined_cells(Kind::Date, cells).get(), "sequence");
  }
}

TEST(ColumnBlockCellsTest, DirectoriesShareTheirLeaves) {
  const CellRef first = spaced_ints(Kind::Int, 0, 1000, true);
  const CellRef second = spaced_ints(Kind::Int, 9, 500, false);
  const CellRef column = directory_of(Kind::Int, {first, second}, true);
  const BlockCells cells = column_block_cells(column.get());
  ASSERT_EQ(cells.size(), 2u);
  // Pointers are compared, not rows: the list must hold the very leaves of the directory, and a
  // copy with equal rows would fail.
  EXPECT_EQ(cells[0].get(), first.get());
  EXPECT_EQ(cells[1].get(), second.get());

  // A directory without leaves gives an empty list, not one block of zero lanes.
  EXPECT_TRUE(column_block_cells(directory_of(Kind::Str, {}).get()).empty());
}

// A null constant longer than one block is cut like other columns, and each piece has to keep the
// Timestamp kind, which its rows alone would not show.
TEST(ColumnBlockCellsTest, NullPiecesAreReencoded) {
  const CellRef nulls = make_constant_column(LitValue::null_of(Kind::Timestamp), 3000);
  const BlockCells cells = column_block_cells(nulls.get());
  ASSERT_EQ(cell_lanes(cells), (std::vector<uint64_t>{2048, 952}));
  for (const CellRef& cell : cells) EXPECT_EQ(cell->kind, Kind::Timestamp);
  expect_same_rows(nulls.get(), joined_cells(Kind::Timestamp, cells).get(), "nulls");
}

// Columns that already share their cuts keep them, even uneven ones. Once the cuts differ, every
// list comes out as 2048 and 952, and only a column already cut that way keeps its own leaves. The
// last case has two uneven cuts, so both columns are rebuilt.
TEST(AlignColumnBlocksTest, RecutsOnlyColumnsWithoutTheStandardCut) {
  const CellRef rows = spaced_ints(Kind::Time, 40, 3000, true);
  const CellRef standard = cut(rows, {2048, 952});
  struct Case {
    std::vector<CellRef> columns;
    std::vector<std::vector<uint64_t>> lanes;
    std::vector<bool> kept;  // the list is the column's own leaves
  };
  const std::vector<Case> cases = {
      {{cut(rows, {1000, 2000})}, {{1000, 2000}}, {true}},
      {{cut(rows, {1000, 2000}), cut(rows, {1000, 2000})}, {{1000, 2000}, {1000, 2000}}, {true, true}},
      {{standard, cut(rows, {1000, 2000})}, {{2048, 952}, {2048, 952}}, {true, false}},
      {{cut(rows, {1000, 2000}), cut(rows, {2000, 1000})}, {{2048, 952}, {2048, 952}}, {false, false}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const std::vector<BlockCells> lists = align_column_blocks(cases[c].columns);
    // Asserted before the inner loop, which uses the index of each list to look up the expected
    // lanes and columns.
    ASSERT_EQ(lists.size(), cases[c].columns.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      EXPECT_EQ(cell_lanes(lists[i]), cases[c].lanes[i]) << "case " << c << " column " << i;
      // Sharing is judged by the address of the first leaf only; the row comparison below covers
      // the rest of the list.
      const bool kept = lists[i][0].get() == directory_children(cases[c].columns[i].get())[0];
      EXPECT_EQ(kept, cases[c].kept[i]) << "case " << c << " column " << i;
      // All columns of all cases are cuts of the same `rows`, so one expected column serves for
      // each of them.
      expect_same_rows(rows.get(), joined_cells(Kind::Time, lists[i]).get(), "aligned");
    }
  }
}

// Rebuilds Float, Bool and Str columns, each with a null in its first leaf, so values and validity
// both have to survive being joined across the boundary after row 2.
TEST(AlignColumnBlocksTest, EveryKindRoundTrips) {
  using testing::str_column;
  FloatBuilder floats_a = new_float_builder();
  FloatBuilder floats_b = new_float_builder();
  BoolBuilder bools_a = new_bool_builder();
  BoolBuilder bools_b = new_bool_builder();
  push_float(floats_a, 0.5);
  push_float_null(floats_a);
  push_float(floats_b, -0.0);
  push_float(floats_b, 2.5);
  push_float_null(floats_b);
  push_bool(bools_a, 1);
  push_bool_null(bools_a);
  push_bool(bools_b, 0);
  push_bool(bools_b, 1);
  push_bool(bools_b, 1);
  // Each column cut 2 + 3 beside a one-block column of 5 rows: it is rebuilt as one block.
  const std::vector<CellRef> columns{
      directory_of(Kind::Float, {build_float_vector(std::move(floats_a)), build_float_vector(std::move(floats_b))},
                   true),
      directory_of(Kind::Bool, {build_bool_vector(std::move(bools_a)), build_bool_vector(std::move(bools_b))}, true),
      directory_of(Kind::Str, {str_column({"a", std::nullopt}), str_column({"a much longer text than a word", "", "b"})},
                   true),
  };
  for (const CellRef& column : columns) {
    // The constant is a single block of 5 lanes. Its cut differs from 2 + 3, which forces the
    // second column to be rebuilt.
    const std::vector<CellRef> pair{make_int_constant(3, 5), column};
    const std::vector<BlockCells> lists = align_column_blocks(pair);
    // Asserted because the next line reads block 0 of this list.
    ASSERT_EQ(cell_lanes(lists[1]), (std::vector<uint64_t>{5}));
    EXPECT_EQ(lists[1][0]->kind, column->kind);
    expect_same_rows(column.get(), joined_cells(column->kind, lists[1]).get(), "rebuilt");
  }
}

}  // namespace
}  // namespace tarvik
