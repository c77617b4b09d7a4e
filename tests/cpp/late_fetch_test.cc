// The top-k with late row fetch: which plans it takes, that its rows equal a full sort plus slice
// of the same input, what its narrowed source reads, and native fetches in any row order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "exec/sort/sort.h"
#include "flatten.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "native_fixtures.h"
#include "pipeline/special.h"
#include "plan/expr.h"

namespace tarvik {
namespace {

constexpr uint64_t ROWS = 9000;

struct FetchInput {
  CellRef table;
  std::vector<std::string> names;
  Schema fields;
};

// k: Int keys with ties and nulls; p: a predicate column; row: each row's number; text and x: more
// output columns. Cut into blocks of `block` rows, so that morsels and blocks differ.
FetchInput wide_input(size_t block = 1000) {
  std::mt19937_64 rng(70);
  testing::Rows<int64_t> keys, predicate, rows, extra;
  testing::Rows<std::string> texts;
  for (uint64_t row = 0; row < ROWS; ++row) {
    keys.push_back(rng() % 13 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 500)));
    predicate.push_back(static_cast<int64_t>(rng() % 4));
    rows.push_back(static_cast<int64_t>(row));
    extra.push_back(static_cast<int64_t>(rng()));
    texts.push_back("text number " + std::to_string(row));
  }
  const std::vector<size_t> cuts(ROWS / block + 1, block);
  FetchInput input;
  input.names = {"k", "p", "row", "text", "x"};
  input.fields = {{"k", Kind::Int}, {"p", Kind::Int}, {"row", Kind::Int}, {"text", Kind::Str}, {"x", Kind::Int}};
  std::vector<CellRef> columns{testing::int_fixture(testing::Fixture::Plain, keys, cuts),
                               testing::int_fixture(testing::Fixture::Plain, predicate, cuts),
                               testing::int_fixture(testing::Fixture::Plain, rows, cuts),
                               testing::str_fixture(testing::Fixture::Views, texts, cuts),
                               testing::int_fixture(testing::Fixture::Plain, extra, cuts)};
  std::vector<std::string_view> names(input.names.begin(), input.names.end());
  KernelResult<CellRef> table = table_from_columns(names, std::move(columns));
  EXPECT_TRUE(table);
  input.table = std::move(table).value();
  return input;
}

PhysicalPlan sort_slice_plan(const FetchInput& input, std::vector<SortKey> keys, uint64_t offset, uint64_t length) {
  PhysicalPlan plan;
  plan.root.source = PipelineSource::Table{input.table};
  plan.root.projection = input.names;
  plan.stages.push_back(Stage{Stage::Sort{std::move(keys)}});
  plan.stages.push_back(Stage{Stage::Slice{offset, length}});
  plan.schema = input.fields;
  return plan;
}

// The reference: the named columns of `table`, kept where `keep` says (all rows when empty), fully
// sorted (the keys read beside them) and sliced.
std::vector<CellRef> sorted_slice(const Cell* table, const std::vector<std::string>& names,
                                  const std::vector<SortKey>& keys, uint64_t offset, uint64_t length,
                                  const std::vector<uint64_t>& keep = {}) {
  std::vector<std::string> read = names;
  for (const SortKey& key : keys) read.push_back(key.name);
  std::vector<CellRef> columns;
  for (const std::string& name : read) {
    Cell* column = table_column_by_name(table, name);
    if (keep.empty()) {
      columns.push_back(CellRef::share(column));
      continue;
    }
    KernelResult<CellRef> kept = take_rows(column, keep);
    EXPECT_TRUE(kept);
    columns.push_back(std::move(kept).value());
  }
  QueryContext ctx;
  Result<SortedTable> sorted = sort_table(std::move(columns), read, keys, ctx, 0, 1, nullptr, std::nullopt);
  EXPECT_TRUE(sorted);
  sorted->columns.resize(names.size());
  Result<std::vector<CellRef>> sliced = slice_columns(std::move(sorted->columns), offset, length);
  EXPECT_TRUE(sliced);
  return std::move(sliced).value();
}

void expect_columns(const std::vector<CellRef>& expected, const DriverOutput& got, const std::string& label) {
  ASSERT_EQ(got.columns.size(), expected.size()) << label;
  for (size_t column = 0; column < expected.size(); ++column) {
    testing::expect_same_rows(expected[column].get(), got.columns[column].get(), label + " " + got.names[column]);
  }
}

TEST(TopKLateFetch, RunsWhereItSavesTwoColumnsAndEqualsTheSort) {
  const FetchInput input = wide_input();
  const std::vector<SortKey> keys{{"k", true}, {"x", false}};
  for (const uint64_t workers : {1, 4}) {
    for (const uint64_t length : {56, 57}) {
      QueryContext ctx;
      const PhysicalPlan plan = sort_slice_plan(input, keys, 200, length);
      const uint64_t runs_before = late_fetch_counters().runs;
      std::optional<Result<DriverOutput>> fetched = run_topk_late_fetch(plan, ctx, workers);
      const std::string label = "length " + std::to_string(length) + ", workers " + std::to_string(workers);
      // 200 + 57 ends past the top-k limit: the shape declines and the driver sorts.
      Result<DriverOutput> driven = drive_pipeline(plan, ctx);
      ASSERT_TRUE(driven) << label;
      const std::vector<CellRef> expected = sorted_slice(input.table.get(), input.names, keys, 200, length);
      expect_columns(expected, *driven, label + " driven");
      if (length == 57) {
        EXPECT_FALSE(fetched) << label;
        continue;
      }
      ASSERT_TRUE(fetched && *fetched) << label;
      EXPECT_EQ((*fetched)->names, input.names);
      expect_columns(expected, **fetched, label);
      EXPECT_EQ(late_fetch_counters().runs, runs_before + 2) << label;  // the shape, then the driver's offer
      EXPECT_EQ(late_fetch_counters().narrowed_columns, 2u) << label;    // k and x
    }
  }
}

// A few rows out of many blocks are taken from the blocks that hold them alone.
TEST(TopKLateFetch, FewRowsOfManyBlocks) {
  const FetchInput input = wide_input(64);
  const std::vector<SortKey> keys{{"x", true}};
  QueryContext ctx;
  std::optional<Result<DriverOutput>> fetched = run_topk_late_fetch(sort_slice_plan(input, keys, 5, 20), ctx, 3);
  ASSERT_TRUE(fetched && *fetched);
  expect_columns(sorted_slice(input.table.get(), input.names, keys, 5, 20), **fetched, "few rows");
}

// A predicate on a column outside the output joins the narrowed source and filters before the
// choice; a length of 0 gives every output column with no rows.
TEST(TopKLateFetch, PredicatesOutsideTheOutputAndEmptySlices) {
  const FetchInput input = wide_input();
  const std::vector<SortKey> keys{{"k", false}};
  PhysicalPlan plan = sort_slice_plan(input, keys, 10, 100);
  const Expr predicate(Expr::Cmp{CmpOp::Eq, box_expr(Expr::Col{"p"}), box_expr(Expr::Lit{LitValue::of_int(2)})});
  KernelResult<Program> program = compile_programs(predicate, input.fields);
  ASSERT_TRUE(program);
  plan.root.predicates.push_back(std::move(program).value());
  plan.schema = {{"row", Kind::Int}, {"text", Kind::Str}, {"k", Kind::Int}};
  QueryContext ctx;
  std::optional<Result<DriverOutput>> fetched = run_topk_late_fetch(plan, ctx, 4);
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ(late_fetch_counters().narrowed_columns, 2u);  // k and p
  const FlatInts p = flatten_vector_ints(table_column_by_name(input.table.get(), "p"));
  std::vector<uint64_t> keep;
  for (uint64_t row = 0; row < ROWS; ++row) {
    if (p.values[row] == 2) keep.push_back(row);
  }
  expect_columns(sorted_slice(input.table.get(), {"row", "text", "k"}, keys, 10, 100, keep), **fetched, "filtered");

  plan.stages[1] = Stage{Stage::Slice{5, 0}};
  fetched = run_topk_late_fetch(plan, ctx, 4);
  ASSERT_TRUE(fetched && *fetched);
  ASSERT_EQ((*fetched)->columns.size(), 3u);
  EXPECT_EQ((*fetched)->columns[1]->lanes, 0u);
  EXPECT_EQ((*fetched)->columns[1]->kind, Kind::Str);
}

TEST(TopKLateFetch, DeclinesOtherShapes) {
  const FetchInput input = wide_input();
  QueryContext ctx;
  const auto declines = [&](const PhysicalPlan& plan) { return !run_topk_late_fetch(plan, ctx, 2).has_value(); };
  // One key among two columns would save one column: declined; among three it saves two.
  for (const size_t columns : {2u, 3u}) {
    PhysicalPlan plan = sort_slice_plan(input, {{"k", false}}, 0, 10);
    plan.root.projection.resize(columns);
    plan.schema.resize(columns);
    EXPECT_EQ(declines(plan), columns == 2) << columns << " columns";
  }
  PhysicalPlan limited = sort_slice_plan(input, {{"k", false}}, 0, 10);
  limited.root.row_limit = 100;
  EXPECT_TRUE(declines(limited));
  PhysicalPlan third = sort_slice_plan(input, {{"k", false}}, 0, 10);
  third.stages.push_back(Stage{Stage::Slice{0, 5}});
  EXPECT_TRUE(declines(third));
  EXPECT_TRUE(declines(sort_slice_plan(input, {{"k", false}}, ~uint64_t{0} - 3, 10)));  // the end saturates
  EXPECT_TRUE(declines(sort_slice_plan(input, {{"missing", false}}, 0, 10)));
  PhysicalPlan csv = sort_slice_plan(input, {{"k", false}}, 0, 10);
  csv.root.source = PipelineSource::Csv{std::nullopt, "/nonexistent.csv", CsvOptions{}, input.fields};
  EXPECT_TRUE(declines(csv));
  PhysicalPlan sliced_native = sort_slice_plan(input, {{"k", false}}, 0, 10);
  sliced_native.root.source = PipelineSource::Native{std::pair<uint64_t, uint64_t>(0, 2048), "/nonexistent", input.fields};
  EXPECT_TRUE(declines(sliced_native));
}

// Over a native directory the chosen rows come in descending row order (the keys fall as the rows
// rise); the fetch returns them in result order, equal to the sort of the table read whole.
TEST(TopKLateFetch, NativeRowsInDescendingOrderComeBackInResultOrder) {
  const FetchInput input = wide_input();
  testing::Rows<int64_t> falling;
  for (uint64_t row = 0; row < ROWS; ++row) falling.push_back(static_cast<int64_t>(ROWS - row));
  std::vector<CellRef> columns{testing::int_fixture(testing::Fixture::Plain, falling, {}),
                               CellRef::share(table_column_by_name(input.table.get(), "row")),
                               CellRef::share(table_column_by_name(input.table.get(), "text")),
                               CellRef::share(table_column_by_name(input.table.get(), "x"))};
  const std::vector<std::string> names{"down", "row", "text", "x"};
  std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  ASSERT_TRUE(table);
  testing::TempDir temp;
  const std::string path = temp / "native";
  ASSERT_TRUE(write_native(table->get(), path));

  PhysicalPlan plan;
  plan.root.source = PipelineSource::Native{std::nullopt, path,
                                            {{"down", Kind::Int}, {"row", Kind::Int}, {"text", Kind::Str}, {"x", Kind::Int}}};
  plan.root.projection = names;
  const std::vector<SortKey> keys{{"down", false}};
  plan.stages.push_back(Stage{Stage::Sort{keys}});
  plan.stages.push_back(Stage{Stage::Slice{3, 150}});
  plan.schema = {{"text", Kind::Str}, {"row", Kind::Int}};
  QueryContext ctx;
  std::optional<Result<DriverOutput>> fetched = run_topk_late_fetch(plan, ctx, 4);
  ASSERT_TRUE(fetched && *fetched) << (fetched ? (*fetched).error().to_string() : "declined");
  const FlatInts rows = flatten_vector_ints((*fetched)->columns[1].get());
  ASSERT_EQ(rows.values.size(), 150u);
  EXPECT_EQ(rows.values.front(), static_cast<int64_t>(ROWS - 4));
  EXPECT_EQ(rows.values.back(), static_cast<int64_t>(ROWS - 153));
  expect_columns(sorted_slice(table->get(), {"text", "row"}, keys, 3, 150), **fetched, "native");
}

}  // namespace
}  // namespace tarvik
