/*
 * Builds tables from named columns and reads them back by name, by position and by row window. A
 * table is a Directory cell whose child 0 holds the names and whose data columns follow, so column
 * i is child i + 1. The helpers fill Int columns with running numbers and flatten results to plain
 * integers, so a wrong column or a wrong cut shows up as a wrong value. Refcounts and cell
 * addresses are compared too, which tells moving and sharing apart from copying.
 */
#include "kernels/table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "blocks.h"
#include "encode.h"
#include "frame.h"
#include "kernel_columns.h"
#include "mask.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::empty_table;

// A plain Int column holding first, first + 1, ...; every lane listed in `nulls` is null.
CellRef plain_int_column(uint64_t rows, int64_t first = 0, std::vector<uint64_t> nulls = {}) {
  std::vector<int64_t> values(rows);
  std::iota(values.begin(), values.end(), first);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), rows * 8);
  if (nulls.empty()) return CellRef::adopt(make_plain_cell(Kind::Int, bytes, rows));
  // One bit per lane, all valid at first. The mask spans a single block, so a column with nulls
  // must not be longer than MASK_BYTES * 8 rows.
  std::vector<uint8_t> mask(MASK_BYTES, 0xff);
  for (uint64_t lane : nulls) set_null(mask, lane);
  return CellRef::adopt(make_plain_cell(Kind::Int, bytes, rows, std::span<const uint8_t>(mask)));
}

// A Directory over plain Int leaves of the given sizes, numbered on from `first`.
CellRef int_directory(std::vector<uint64_t> leaf_rows, int64_t first = 0) {
  std::vector<Cell*> leaves;
  uint64_t total = 0;
  for (uint64_t rows : leaf_rows) {
    // Numbering runs on across leaves: for sizes 2048, 2048, 904 the second leaf starts at first +
    // 2048, so with first = 0 each value equals its row. detach keeps the temporary CellRef from
    // releasing the leaf at the end of the statement.
    leaves.push_back(plain_int_column(rows, first + static_cast<int64_t>(total)).detach());
    total += rows;
  }
  return CellRef::adopt(make_directory(Kind::Int, leaves, total, false));
}

// Pushes the columns in argument order and moves temporaries in. A braced list could only copy
// them, because its elements are const.
template <class... Refs>
std::vector<CellRef> make_vector(Refs&&... refs) {
  std::vector<CellRef> columns;
  (columns.push_back(std::forward<Refs>(refs)), ...);
  return columns;
}

// The values of an Int column made of plain and sequence cells; nulls read as -1.
std::vector<int64_t> leaf_int_values(const Cell* column) {
  std::vector<int64_t> values;
  for (const CellRef& leaf : flatten_directory(column)) {
    // Masks belong to leaves, so lane numbers restart at 0 in each one; a leaf without a mask has
    // only valid lanes.
    const uint8_t* mask = cell_mask(leaf.get());
    for (uint64_t lane = 0; lane < leaf->lanes; ++lane) {
      int64_t value = 0;
      if (leaf->encoding == Encoding::Sequence) {
        // Start plus step times lane, in unsigned arithmetic so that a negative step wraps to the
        // right result: start 100, step -2, lane 3 gives 94.
        value = static_cast<int64_t>(leaf->inline_words[0] + leaf->inline_words[1] * lane);
      } else {
        std::memcpy(&value, leaf->payload + lane * 8, 8);
      }
      const bool valid = mask == nullptr || is_valid(std::span<const uint8_t>(mask, MASK_BYTES), lane);
      // A valid -1 would look the same as a null, so test data has to stay clear of that value.
      values.push_back(valid ? value : -1);
    }
  }
  return values;
}

// Gives "ok" or the error text. Equal counts go through the pair-based constructor, unequal ones
// through the bare constructor, whose error is wrapped in an EngineError to get the same kind of
// text.
std::string failure_text(std::vector<std::string> names, std::vector<CellRef> columns) {
  std::vector<std::pair<std::string, CellRef>> pairs;
  if (names.size() != columns.size()) {
    // Pairs cannot express the mismatch; the bare constructor can.
    std::vector<std::string_view> views(names.begin(), names.end());
    auto result = table_from_columns(views, std::move(columns));
    return result.ok() ? "ok" : EngineError(result.error()).to_string();
  }
  for (size_t i = 0; i < names.size(); ++i) pairs.emplace_back(names[i], std::move(columns[i]));
  auto frame = table_from_named_columns(std::move(pairs));
  return frame.ok() ? "ok" : frame.error().to_string();
}

TEST(Table, ConstructionChecksInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<CellRef> columns;
    const char* result;
  };
  // The expected texts pin which fault wins. With 3 rows, 4 rows and a table, the unequal length
  // of b is reported; a table in first place is reported although a column of 3 rows follows.
  // Unequal lengths also win over duplicate names. Names differ by case, and the empty name is
  // legal but, like any other, only once.
  Case cases[] = {
      {"nothing at all", {}, {}, "ok"},
      {"a name without a column", {"a"}, {}, "shape mismatch"},
      {"a column without a name", {}, make_vector(plain_int_column(3)), "shape mismatch"},
      {"second column longer", {"a", "b"}, make_vector(plain_int_column(3), plain_int_column(4)), "shape mismatch"},
      {"second column shorter", {"a", "b"}, make_vector(plain_int_column(4), plain_int_column(3)), "shape mismatch"},
      {"a length fault before a table column", {"a", "b", "t"},
       make_vector(plain_int_column(3), plain_int_column(4), empty_table()), "shape mismatch"},
      {"a table column after matching lengths", {"a", "t"}, make_vector(plain_int_column(0), empty_table()),
       "type mismatch"},
      {"a table column first", {"t", "a"}, make_vector(empty_table(), plain_int_column(3)), "type mismatch"},
      {"two columns named a", {"a", "a"}, make_vector(plain_int_column(3), plain_int_column(3)), "type mismatch"},
      {"duplicates and unequal lengths", {"a", "a"}, make_vector(plain_int_column(3), plain_int_column(2)), "shape mismatch"},
      {"a and A", {"a", "A"}, make_vector(plain_int_column(3), plain_int_column(3)), "ok"},
      {"the empty name once", {"", "b"}, make_vector(plain_int_column(3), plain_int_column(3)), "ok"},
      {"the empty name twice", {"x", "", ""}, make_vector(plain_int_column(1), plain_int_column(1), plain_int_column(1)),
       "type mismatch"},
  };
  for (Case& c : cases) {
    // The constructor consumes its columns on every path: afterwards only this test holds them.
    std::vector<CellRef> kept = c.columns;
    EXPECT_EQ(failure_text(c.names, std::move(c.columns)), c.result) << c.what;
    // The copy in kept raised each count to 2, so 1 means the other reference is gone. That holds
    // for "ok" as well, since the table dies inside failure_text.
    for (const CellRef& column : kept) EXPECT_EQ(column->refcount.load(), 1u) << c.what;
  }
}

TEST(Table, ColumnOfInvalidKindStops) {
  CellRef column = plain_int_column(2);
  column->kind = static_cast<Kind>(5);
  EXPECT_EQ(stop_message([&] { (void)table_from_columns({"a"}, {column}); }), "valid kind");
  // Restores the kind so that the cell is a proper Int cell again when its last reference goes.
  column->kind = Kind::Int;
}

TEST(Table, LayoutAndNames) {
  CellRef empty = empty_table();
  EXPECT_EQ(empty->kind, Kind::Table);
  EXPECT_EQ(empty->encoding, Encoding::Directory);
  EXPECT_EQ(table_row_count(empty.get()), 0u);
  EXPECT_EQ(table_column_count(empty.get()), 0u);
  EXPECT_TRUE(table_column_names(empty.get()).empty());

  CellRef a = plain_int_column(3);
  CellRef b = plain_int_column(3, 10, {1});
  // The address is taken before the move, which leaves a without its cell.
  Cell* a_cell = a.get();
  auto table = table_from_columns({"a", "a long column name"}, {std::move(a), std::move(b)});
  ASSERT_TRUE(table.ok());
  const Cell* cell = table.value().get();
  EXPECT_EQ(cell->kind, Kind::Table);
  EXPECT_EQ(cell->encoding, Encoding::Directory);
  EXPECT_EQ(cell->attrs, 0) << "no HAS_NULLS on the table although a column has nulls";
  EXPECT_EQ(table_row_count(cell), 3u);
  ASSERT_EQ(directory_children(cell).size(), 3u);
  EXPECT_EQ(directory_children(cell)[0]->kind, Kind::Str);
  EXPECT_EQ(directory_children(cell)[1], a_cell) << "columns move in without a copy";
  EXPECT_EQ(table_column_names(cell), (std::vector<std::string>{"a", "a long column name"}));

  // More names than one names block holds, with short and long names.
  std::vector<std::string> names;
  std::vector<CellRef> columns;
  for (int i = 0; i < 2100; ++i) {
    std::string name = i % 2 ? "c" : "a rather long column name ";
    name += std::to_string(i);
    names.push_back(std::move(name));
    columns.push_back(plain_int_column(1, i));
  }
  // Views are taken only after names has stopped growing: a reallocation would leave views of
  // short strings dangling.
  std::vector<std::string_view> views(names.begin(), names.end());
  auto wide = table_from_columns(views, std::move(columns));
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(directory_children(wide.value().get())[0]->encoding, Encoding::Directory);
  EXPECT_EQ(table_column_names(wide.value().get()), names);
  // Column i holds the single value i, so 2099 proves that a name beyond the first names block
  // still maps to its own column.
  EXPECT_EQ(leaf_int_values(table_column_by_name(wide.value().get(), "c2099")), (std::vector<int64_t>{2099}));
}

TEST(Table, LookupByNamePositionAndRange) {
  auto made = table_from_columns({"a", "b", "c"}, make_vector(plain_int_column(2, 0), plain_int_column(2, 10), plain_int_column(2, 20)));
  ASSERT_TRUE(made.ok());
  const Cell* table = made.value().get();

  Cell* b = table_column_by_name(table, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(leaf_int_values(b), (std::vector<int64_t>{10, 11}));
  // This lookup is case-sensitive and reports a miss as nullptr, while lookup_column below returns
  // an error that carries the name.
  EXPECT_EQ(table_column_by_name(table, "B"), nullptr);

  const uint32_t before = b->refcount.load();
  {
    auto found = lookup_column(table, "b");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value().first, "b");
    EXPECT_EQ(found.value().second.get(), b);
    // lookup_column returns a counted reference, so the count is one higher until found leaves its
    // scope.
    EXPECT_EQ(b->refcount.load(), before + 1);
  }
  EXPECT_EQ(b->refcount.load(), before);
  auto missing = lookup_column(table, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().variant(), EngineError::Variant::Column);
  EXPECT_EQ(missing.error().to_string(), "column 'x' not found");

  // The end is exclusive: 1 to 3 gives b and c. An end at or before the start gives no columns,
  // even from position 3, but 2 to 4 stops at the first missing index, 3.
  std::vector<CellRef> range = table_columns_range(table, 1, 3);
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[0].get(), b);
  EXPECT_EQ(leaf_int_values(range[1].get()), (std::vector<int64_t>{20, 21}));
  EXPECT_TRUE(table_columns_range(table, 2, 2).empty());
  EXPECT_TRUE(table_columns_range(table, 3, 1).empty());
  EXPECT_EQ(stop_message([&] { table_columns_range(table, 2, 4); }), "column index 3 out of range for 3 columns");
}

TEST(Table, RowWindowsOfColumns) {
  // Row r holds 100 - 2r. The Date kind set next lets the test see that a window keeps its
  // column's kind.
  CellRef sequence = make_sequence_cell(100, -2, 5000);
  set_cell_kind(sequence.get(), Kind::Date);
  auto made = table_from_columns({"d", "s", "n"}, make_vector(int_directory({2048, 2048, 904}), std::move(sequence),
                                                               int_directory({1000, 2048, 1952})));
  ASSERT_TRUE(made.ok());
  const Cell* table = made.value().get();
  const Cell* middle_leaf = directory_children(table_column_by_name(table, "d"))[1];

  // Takes columns 0 and 1, then 2100 rows from row 2000, that is rows 2000 to 4099. In d this cuts
  // 48 rows from the first leaf, takes all 2048 of the middle one and 4 from the last, so the
  // middle leaf is child 1 and needs no copy.
  std::vector<CellRef> window = select_table_columns_range(table, 0, 2, 2000, 2100);
  ASSERT_EQ(window.size(), 2u);
  std::vector<int64_t> expected(2100);
  std::iota(expected.begin(), expected.end(), 2000);
  EXPECT_EQ(window[0]->lanes, 2100u);
  EXPECT_EQ(leaf_int_values(window[0].get()), expected);
  ASSERT_EQ(window[0]->encoding, Encoding::Directory);
  EXPECT_EQ(directory_children(window[0].get())[1], middle_leaf) << "a leaf inside the window is shared";
  EXPECT_EQ(window[1]->kind, Kind::Date);
  EXPECT_EQ(leaf_int_values(window[1].get()).front(), 100 - 2 * 2000);

  // Clamped at the end, and empty past it.
  std::vector<CellRef> tail = select_table_columns_range(table, 2, 3, 4990, 100);
  EXPECT_EQ(leaf_int_values(tail[0].get()), (std::vector<int64_t>{4990, 4991, 4992, 4993, 4994, 4995, 4996, 4997, 4998, 4999}));
  for (const CellRef& column : select_table_columns_range(table, 0, 3, 5000, 10)) {
    EXPECT_EQ(column->lanes, 0u);
  }
  // Even a start beyond the last row yields a cell for the column, with its kind intact.
  EXPECT_EQ(select_table_columns_range(table, 1, 2, 6000, 1)[0]->kind, Kind::Date);

  // Null lanes keep their place in a cut leaf.
  auto with_nulls = table_from_columns({"x"}, make_vector(plain_int_column(20, 0, {3, 9, 17})));
  ASSERT_TRUE(with_nulls.ok());
  // Rows 2 to 10 are cut, so the nulls at rows 3 and 9 move to lanes 1 and 7 and the one at 17
  // falls outside. The shift of 2 is not a whole mask byte, so the validity bits themselves have
  // to be realigned.
  EXPECT_EQ(leaf_int_values(select_table_columns_range(with_nulls.value().get(), 0, 1, 2, 9)[0].get()),
            (std::vector<int64_t>{2, -1, 4, 5, 6, 7, 8, -1, 10}));
}

}  // namespace
}  // namespace tarvik
