/*
 * Writes small native tables to temporary directories and checks the rows gather_native_rows reads
 * back against take_rows over the same columns in memory. Results must come in request order,
 * repeats included, with a block read once however many of its rows are asked for.
 * gathered_record_count is a running total, so the tests take the difference around a call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder.h"
#include "column_fixtures.h"
#include "io/native.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "native_fixtures.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::expect_same_rows;
using testing::read_bytes;
using testing::str_column;
using testing::TempDir;
using testing::write_bytes;

// A row with row % 11 == 3 is null and any other holds row * 3, so row 3 is null and row 4 holds
// 12. Both use the absolute row number, so pieces with consecutive ranges read on as one column.
CellRef gapped_int_column(uint64_t first, uint64_t count) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = first; row < first + count; ++row) {
    if (row % 11 == 3) {
      push_int_null(builder);
    } else {
      push_int(builder, static_cast<int64_t>(row * 3));
    }
  }
  return build_int_vector(std::move(builder));
}

// A table of 5000 rows: an Int column and a Str column of few values (stored GlobalDict-coded).
struct GatherTable {
  // Members are initialised in this order, and path needs temp to exist. They are destroyed in
  // reverse, so the directory goes last.
  TempDir temp;
  std::string path = temp / "t";
  CellRef ints = gapped_int_column(0, 5000);
  CellRef strs;

  GatherTable() {
    std::vector<std::optional<std::string>> values;
    for (int row = 0; row < 5000; ++row) {
      values.push_back(row % 7 == 0 ? std::nullopt : std::optional<std::string>("label-" + std::to_string(row % 5)));
    }
    strs = str_column(values);
    // The table gets copies of the references, which leaves ints and strs with the fixture to
    // compute expected rows from.
    KernelResult<CellRef> table = table_from_columns({"i", "s"}, {CellRef(ints), CellRef(strs)});
    EXPECT_TRUE(table);
    EXPECT_TRUE(write_native(table->get(), path));
  }
};

// Lists s before i, the reverse of the stored order, so the tests show that results follow the
// request.
const std::vector<WantedColumn> BOTH = {{"s", Kind::Str}, {"i", Kind::Int}};
const std::vector<WantedColumn> INTS = {{"i", Kind::Int}};
const std::vector<WantedColumn> NONE = {};

TEST(NativeGather, RequestOrderWithEachBlockReadOnce) {
  GatherTable table;
  // Out of order, with 4999 and 7 repeated, and with rows on both sides of the edge between blocks
  // 0 and 1 (2047 and 2048).
  const std::vector<uint64_t> rows = {4999, 7, 2048, 7, 0, 4096, 2047, 4999};
  const uint64_t before = gathered_record_count();
  Result<std::vector<CellRef>> gathered = gather_native_rows(table.path, BOTH, rows);
  ASSERT_TRUE(gathered) << gathered.error().to_string();
  // Blocks 0, 1 and 2 of each of the two columns, each read once.
  EXPECT_EQ(gathered_record_count() - before, 6u);
  ASSERT_EQ(gathered->size(), 2u);
  KernelResult<CellRef> strs = take_rows(table.strs.get(), rows);
  KernelResult<CellRef> ints = take_rows(table.ints.get(), rows);
  expect_same_rows(strs->get(), (*gathered)[0].get(), "s");
  expect_same_rows(ints->get(), (*gathered)[1].get(), "i");

  // Rows of one block only: that block alone is read.
  const uint64_t single_before = gathered_record_count();
  const std::vector<uint64_t> one_block = {2100, 2049};
  Result<std::vector<CellRef>> single = gather_native_rows(table.path, INTS, one_block);
  ASSERT_TRUE(single);
  EXPECT_EQ(gathered_record_count() - single_before, 1u);
  expect_same_rows(take_rows(table.ints.get(), one_block)->get(), (*single)[0].get(), "one block");
}

TEST(NativeGather, ManifestLaneCountsGiveRowNumbers) {
  // Blocks of 1000, 2048 and 5 lanes: row 1000 is the first of the second block.
  TempDir temp;
  const std::string path = temp / "t";
  CellRef column = directory_of(Kind::Int, {gapped_int_column(0, 1000), gapped_int_column(1000, 2048), gapped_int_column(3048, 5)},
                                true);
  testing::write_table(path, {"i"}, {column.get()}, 3053);
  // Rows at the cuts: 999 ends the first block, 3047 (1000 + 2048 - 1) ends the second and 3052 is
  // the last row. Dividing by 2048 would wrongly put row 1000 in the first block.
  const std::vector<uint64_t> rows = {1000, 999, 3052, 3047};
  Result<std::vector<CellRef>> gathered = gather_native_rows(path, INTS, rows);
  ASSERT_TRUE(gathered) << gathered.error().to_string();
  expect_same_rows(take_rows(column.get(), rows)->get(), (*gathered)[0].get(), "i");
}

TEST(NativeGather, Failures) {
  GatherTable table;
  struct Case {
    const char* name;
    std::vector<WantedColumn> columns;
    std::vector<uint64_t> rows;
    std::string message;
  };
  // The last row is 4999, so 5000 is just past the end, and its error names s, the first column
  // asked for. The last two cases give no rows, which shows that names and kinds are checked even
  // when there is nothing to gather.
  const std::vector<Case> cases = {
      {"row at the end", BOTH, {1, 5000}, "format error: row 5000 is past the end of column s"},
      {"row far past", {{"i", Kind::Int}}, {UINT64_MAX}, "format error: row 18446744073709551615 is past the end of column i"},
      {"missing column", {{"x", Kind::Int}}, {}, "format error: column x is gone from the table"},
      {"kind changed", {{"i", Kind::Float}}, {}, "format error: column i changed kind since the plan was built"},
  };
  for (const Case& test : cases) {
    Result<std::vector<CellRef>> gathered = gather_native_rows(table.path, test.columns, test.rows);
    ASSERT_FALSE(gathered) << test.name;
    EXPECT_EQ(gathered.error().to_string(), test.message) << test.name;
  }

  // A table without rows: any row number is past the end.
  TempDir temp;
  KernelResult<CellRef> empty = table_from_columns({"i"}, {CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0))});
  ASSERT_TRUE(write_native(empty->get(), temp / "e"));
  EXPECT_EQ(gather_native_rows(temp / "e", INTS, std::vector<uint64_t>{0}).error().to_string(),
            "format error: row 0 is past the end of column i");
}

TEST(NativeGather, EmptyRowListOpensNoFile) {
  GatherTable table;
  // Column files that cannot be read: an empty row list never opens them.
  Result<Manifest> manifest = read_manifest(table.path);
  ASSERT_TRUE(manifest);
  for (const ManifestColumn& column : manifest->columns) write_bytes(table.path + "/" + column.file, {1, 2, 3, 4});
  Result<std::vector<CellRef>> gathered = gather_native_rows(table.path, BOTH, {});
  ASSERT_TRUE(gathered) << gathered.error().to_string();
  // Even without rows there is one empty column for each wanted column, in request order and of
  // the wanted kind.
  ASSERT_EQ(gathered->size(), 2u);
  EXPECT_EQ((*gathered)[0]->kind, Kind::Str);
  EXPECT_EQ((*gathered)[0]->lanes, 0u);
  EXPECT_EQ((*gathered)[1]->kind, Kind::Int);
  // No projected column: the manifest is still read.
  EXPECT_TRUE(gather_native_rows(table.path, NONE, std::vector<uint64_t>{1}));
  TempDir temp;
  // This directory has no manifest, so the call fails though it asks for no column and no row.
  EXPECT_FALSE(gather_native_rows(temp.path(), NONE, {}));
  // With rows, the emptied file is read and refused.
  EXPECT_EQ(gather_native_rows(table.path, INTS, std::vector<uint64_t>{1}).error().to_string(),
            "format error: bad column magic");
}

}  // namespace
}  // namespace tarvik
