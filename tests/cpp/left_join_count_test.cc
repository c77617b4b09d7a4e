// The per-key count over a one-key left join: its answers against the general join path (the same
// plan with an empty map stage in front, which the shape does not take), the plans it declines, the
// choice of counting road at its boundaries, and the two phases of the parallel histogram count.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "builder.h"
#include "flatten.h"
#include "kernel_columns.h"
#include "kernels/gather.h"
#include "kernels/table.h"
#include "pipeline/special.h"
#include "plan/expr.h"
#include "plan/schema.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using OptInts = std::vector<std::optional<int64_t>>;
using testing::int_column;

// A resident table input named and typed by its columns.
struct CountInput {
  std::vector<std::string> names;
  std::vector<CellRef> columns;
};

std::unique_ptr<PhysicalPlan> table_plan(const CountInput& input) {
  auto plan = std::make_unique<PhysicalPlan>();
  std::vector<std::string_view> views(input.names.begin(), input.names.end());
  for (size_t index = 0; index < input.names.size(); ++index) {
    plan->schema.push_back({input.names[index], input.columns[index]->kind});
  }
  KernelResult<CellRef> table = table_from_columns(views, input.columns);
  EXPECT_TRUE(table);
  plan->root.source = PipelineSource::Table{std::move(table).value()};
  plan->root.projection = input.names;
  return plan;
}

struct CountQuery {
  JoinKind kind = JoinKind::Left;
  NamePairs on{{"k", "k"}};
  std::string alias = "k";    // the group key's output name; it reads the first pair's left key
  std::string counted = "v";  // the column whose values are counted
  uint8_t op = static_cast<uint8_t>(AggTag::Count);
  bool second_aggregate = false;
  std::optional<uint64_t> row_limit;
};

// group_by(left key).agg(op(counted)) over the join of the inputs, lowered by hand (the join's
// output: left's columns, then right's columns but its keys); `general` puts an empty map stage
// in front of the group stage.
PhysicalPlan count_plan(const CountInput& left, const CountInput& right, const CountQuery& query, bool general = false) {
  PhysicalPlan plan;
  std::unique_ptr<PhysicalPlan> left_plan = table_plan(left);
  std::unique_ptr<PhysicalPlan> right_plan = table_plan(right);
  Schema fields = left_plan->schema;
  for (const Field& field : right_plan->schema) {
    if (std::none_of(query.on.begin(), query.on.end(), [&](const auto& pair) { return pair.second == field.name; })) {
      fields.push_back(field);
    }
  }
  for (const Field& field : fields) plan.root.projection.push_back(field.name);
  plan.root.source = PipelineSource::Join{query.on, std::move(left_plan), std::move(right_plan), query.kind};
  plan.root.row_limit = query.row_limit;
  const std::string& key_name = query.on.front().first;
  KernelResult<Program> key = compile_programs(Expr(Expr::Col{key_name}), fields);
  KernelResult<Program> input = compile_programs(Expr(Expr::Col{query.counted}), fields);
  EXPECT_TRUE(key && input);
  Stage::Group group{{NamedProgram{query.alias, *key}}, {AggSpec{query.op, 0.0, "n", *input, std::nullopt, Kind::Int}}};
  if (query.second_aggregate) group.aggs.push_back(AggSpec{query.op, 0.0, "n2", *input, std::nullopt, Kind::Int});
  if (general) plan.stages.push_back(Stage{Stage::Map{}});
  plan.stages.push_back(Stage{std::move(group)});
  plan.schema = {{query.alias, find_field(fields, key_name)->kind}, {"n", Kind::Int}};
  if (query.second_aggregate) plan.schema.push_back({"n2", Kind::Int});
  return plan;
}

// The output's rows as (key, count) pairs in key order, nulls first.
std::vector<std::pair<std::optional<int64_t>, int64_t>> sorted_groups(const DriverOutput& output) {
  const FlatInts keys = flatten_vector_ints(output.columns.at(0).get());
  const FlatInts counts = flatten_vector_ints(output.columns.at(1).get());
  std::vector<std::pair<std::optional<int64_t>, int64_t>> rows;
  for (size_t row = 0; row < keys.values.size(); ++row) {
    rows.emplace_back(keys.validity[row] ? std::optional(keys.values[row]) : std::nullopt, counts.values[row]);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Runs the plan and its general form; returns the shape's groups after checking that the shape took
// the plan (on `road` when given) and that both answers agree.
std::vector<std::pair<std::optional<int64_t>, int64_t>> expect_count_equals_join(
    const CountInput& left, const CountInput& right, const CountQuery& query, const std::string& label,
    std::optional<KeyCountRoad> road = std::nullopt) {
  QueryContext ctx;
  const uint64_t runs = left_join_count_counters().runs;
  Result<DriverOutput> counted = drive_pipeline(count_plan(left, right, query), ctx);
  EXPECT_TRUE(counted) << label << ": " << (counted ? "" : counted.error().text());
  if (!counted) return {};
  EXPECT_EQ(left_join_count_counters().runs, runs + 1) << label;
  if (road) EXPECT_EQ(left_join_count_counters().road, *road) << label;
  Result<DriverOutput> joined = drive_pipeline(count_plan(left, right, query, true), ctx);
  EXPECT_TRUE(joined) << label;
  if (!joined) return {};
  EXPECT_EQ(left_join_count_counters().runs, runs + 1) << label;
  EXPECT_EQ(counted->names, joined->names) << label;
  EXPECT_EQ(sorted_groups(*counted), sorted_groups(*joined)) << label;
  return sorted_groups(*counted);
}

// Left key 2 in 3 rows matches 2 right rows with values (6); 3 matches one value and one null (1);
// 1, 7 and 9 match nothing with a value (0); the null left key is a group of its own (0); the right
// row with a null key adds nothing.
CountInput left_input(Kind kind = Kind::Int) {
  return {{"k", "a"},
          {int_column({1, 2, 2, 2, std::nullopt, 3, 7, 9}, kind), int_column({1, 2, 3, 4, 5, 6, 7, 8})}};
}
CountInput right_input(OptInts keys, OptInts values, Kind kind = Kind::Int) {
  return {{"k", "v"}, {int_column(keys, kind), int_column(values)}};
}

TEST(LeftJoinCount, EqualsTheGeneralJoinPath) {
  using Groups = std::vector<std::pair<std::optional<int64_t>, int64_t>>;
  const OptInts keys{2, 2, 3, std::nullopt, 3, 7, 100};
  const OptInts values{10, 11, std::nullopt, 5, 6, std::nullopt, 1};
  const Groups expected{{std::nullopt, 0}, {1, 0}, {2, 6}, {3, 1}, {7, 0}, {9, 0}};
  struct Case {
    const char* label;
    CountInput left;
    CountInput right;
    CountQuery query;
    KeyCountRoad road;
  };
  const Case cases[] = {
      {"dense", left_input(), right_input(keys, values), {}, KeyCountRoad::SerialDense},
      {"aliased key", left_input(), right_input(keys, values), {.alias = "kk"}, KeyCountRoad::SerialDense},
      {"dates", left_input(Kind::Date), right_input(keys, values, Kind::Date), {}, KeyCountRoad::SerialDense},
      {"wide span hashed", left_input(), right_input({2, 2, 3, std::nullopt, 3, 7, int64_t{1} << 40}, values), {},
       KeyCountRoad::Hashed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expect_count_equals_join(c.left, c.right, c.query, c.label, c.road), expected) << c.label;
  }
  // Values without nulls all count; a right side without valid keys counts nothing.
  expect_count_equals_join(left_input(), right_input(keys, {1, 1, 1, 1, 1, 1, 1}), {}, "no null values");
  expect_count_equals_join(left_input(), right_input({std::nullopt, std::nullopt}, {1, 2}), {}, "null keys only");
}

TEST(LeftJoinCount, DeclinesOtherPlans) {
  const CountInput left{{"k", "x", "a"}, {int_column({1, 2, 2}), int_column({1, 2, 3}), int_column({4, 5, 6})}};
  const CountInput right{{"k", "x2", "v"}, {int_column({2, 2, 3}), int_column({2, 2, 3}), int_column({7, 8, 9})}};
  const CountInput right_x{{"x", "v"}, {int_column({2, 2, 3}), int_column({7, 8, 9})}};
  struct Case {
    const char* label;
    CountQuery query;
    const CountInput* right;
  };
  const Case cases[] = {
      {"inner join", {.kind = JoinKind::Inner}, &right},
      {"two keys", {.on = {{"k", "k"}, {"x", "x2"}}}, &right},
      {"second aggregate", {.second_aggregate = true}, &right},
      {"sum", {.op = static_cast<uint8_t>(AggTag::Sum)}, &right},
      {"row limit", {.row_limit = 10}, &right},
      {"counting the right key's name", {.on = {{"k", "x"}}, .counted = "x"}, &right_x},
      {"counting a left column", {.counted = "a"}, &right},
  };
  for (const Case& c : cases) {
    QueryContext ctx;
    const uint64_t runs = left_join_count_counters().runs;
    Result<DriverOutput> output = drive_pipeline(count_plan(left, *c.right, c.query), ctx);
    EXPECT_TRUE(output) << c.label;
    EXPECT_EQ(left_join_count_counters().runs, runs) << c.label;
  }
}

TEST(LeftJoinCount, ChoosesItsRoadAtTheBoundaries) {
  constexpr uint64_t BIG = uint64_t{1} << 40;
  constexpr uint64_t ROWS = PARALLEL_COUNT_ROWS;
  constexpr uint64_t SPAN = PARALLEL_COUNT_SPAN;
  constexpr uint64_t TOTALS = (SPAN + 1) * 8;
  constexpr uint64_t HISTOGRAM = (SPAN + 1) * 4;
  struct Case {
    const char* label;
    int64_t minimum, maximum;
    uint64_t rows, workers, budget, pool;
    KeyCountRoad road;
    uint64_t tasks;
  };
  const auto P = KeyCountRoad::ParallelDense, S = KeyCountRoad::SerialDense, H = KeyCountRoad::Hashed;
  const Case cases[] = {
      {"widest parallel span", 0, SPAN, ROWS, 2, BIG, 8, P, 2},
      {"one row too few", 0, SPAN, ROWS - 1, 2, BIG, 8, S, 1},
      {"one worker", 0, SPAN, ROWS, 1, BIG, 8, S, 1},
      {"span one wider", 0, SPAN + 1, ROWS, 2, BIG, 8, S, 1},
      {"widest dense span", -5, DENSE_COUNT_SPAN - 6, ROWS, 2, BIG, 8, S, 1},
      {"span 67,108,864", 0, DENSE_COUNT_SPAN, ROWS, 2, BIG, 8, H, 1},
      {"span past 64 bits", INT64_MIN, INT64_MAX, ROWS, 2, BIG, 8, H, 1},
      {"no valid key", INT64_MAX, INT64_MIN, 0, 2, BIG, 8, H, 1},
      {"totals past the budget", 0, DENSE_COUNT_SPAN - 1, 10, 1, DENSE_COUNT_SPAN * 8 - 1, 8, H, 1},
      {"huge worker count capped by the pool", 0, SPAN, ROWS, 1024, BIG, 8, P, 8},
      {"capped by the budget", 0, SPAN, ROWS, 1024, TOTALS + 3 * HISTOGRAM + 5, 64, P, 3},
      {"one histogram fits", 0, SPAN, ROWS, 1024, TOTALS + HISTOGRAM, 64, S, 1},
  };
  for (const Case& c : cases) {
    const KeyCountChoice choice = choose_key_count(c.minimum, c.maximum, c.rows, c.workers, c.budget, c.pool);
    EXPECT_EQ(choice.road, c.road) << c.label;
    EXPECT_EQ(choice.tasks, c.tasks) << c.label;
  }
}

TEST(LeftJoinCount, EveryRoadCountsAlike) {
  const OptInts keys{4, 9, 4, std::nullopt, 12, 4, 9, 5};
  const std::vector<uint8_t> values{1, 1, 0, 1, 1, 1, 1, 1};
  const FlatIntsRange flat = flatten_int_column_parallel(int_column(keys).get());
  const FlatIntsRange probe = flatten_int_column_parallel(int_column({4, 9, 5, 12, 3, 13, std::nullopt}).get());
  const std::vector<int64_t> expected{2, 2, 1, 1, 0, 0, 0};
  for (const KeyCountChoice choice : {KeyCountChoice{KeyCountRoad::ParallelDense, 3},
                                      KeyCountChoice{KeyCountRoad::SerialDense, 1}, KeyCountChoice{}}) {
    const KeyCounts counts = count_right_keys(flat, values, choice);
    EXPECT_EQ(counts.road, choice.road);
    EXPECT_EQ(count_keys_per_row(counts, probe.values, probe.validity), expected);
  }
}

// The widest span counted in parallel, on two workers, over a right side of PARALLEL_COUNT_ROWS rows
// (against counts taken here: the join of so many rows is the slow part of the general path).
TEST(LeftJoinCount, ParallelBoundaryCountsEveryKey) {
  testing::WorkersFor workers(2);
  if (runtime().pool.maximum() < 2) GTEST_SKIP() << "one core";
  std::vector<int64_t> keys(PARALLEL_COUNT_ROWS), values(PARALLEL_COUNT_ROWS, 1);
  std::vector<uint8_t> valid(PARALLEL_COUNT_ROWS, 1);
  std::vector<int64_t> expected(PARALLEL_COUNT_SPAN + 1, 0);
  for (uint64_t row = 0; row < PARALLEL_COUNT_ROWS; ++row) {
    keys[row] = row + 1 == PARALLEL_COUNT_ROWS ? PARALLEL_COUNT_SPAN : (row * 7) % PARALLEL_COUNT_SPAN;
    valid[row] = row % 5 != 0;
    expected[keys[row]] += valid[row];
  }
  IntBuilder key_column = new_int_builder(Kind::Int, keys.size());
  extend_int_builder(key_column, keys.data(), keys.size());
  IntBuilder value_column = new_int_builder(Kind::Int, values.size());
  extend_int_builder(value_column, values.data(), values.size(), std::span<const uint8_t>(valid));
  const CountInput right{{"k", "v"}, {build_int_vector(std::move(key_column)), build_int_vector(std::move(value_column))}};
  OptInts left_keys{std::nullopt};
  std::vector<std::pair<std::optional<int64_t>, int64_t>> groups{{std::nullopt, 0}};
  for (int64_t key = -3; key < 3000; ++key) {
    left_keys.push_back(key * 1399);
    const int64_t value = key * 1399;
    groups.emplace_back(value, value < 0 || value > int64_t{PARALLEL_COUNT_SPAN} ? 0 : expected[value]);
  }
  std::sort(groups.begin(), groups.end());
  QueryContext ctx;
  Result<DriverOutput> counted = drive_pipeline(count_plan({{"k"}, {int_column(left_keys)}}, right, {}), ctx);
  ASSERT_TRUE(counted);
  EXPECT_EQ(left_join_count_counters().road, KeyCountRoad::ParallelDense);
  EXPECT_EQ(sorted_groups(*counted), groups);
}

// --- Key-count histogram tasks ------------------------------------------------------------------------

TEST(KeyHistogramTasks, ChunksAndTasksAddUp) {
  // Two tasks over one key: the merged total is both tasks' counts; a zero value byte does not count.
  const std::vector<int64_t> same{5, 5, 5, 5};
  const std::vector<uint8_t> valid{1, 1, 1, 1};
  const std::vector<uint8_t> counted{1, 0, 1, 1};
  KeyHistogramCount two{same, valid, counted, 5, 1, {{0, 2}, {2, 4}}, std::vector<KeyHistogramSlot>(2)};
  count_key_histogram_task(two, 0);
  count_key_histogram_task(two, 1);
  EXPECT_EQ(two.slots[0].counts, std::vector<uint32_t>{1});
  EXPECT_EQ(two.slots[1].counts, std::vector<uint32_t>{2});
  uint64_t total = 0;
  KeyHistogramMerge merge_two;
  merge_two.chunk_count = 1;
  merge_two.buckets = 1;
  merge_two.histograms = two.slots;
  merge_two.totals = &total;
  merge_key_histograms_task(merge_two, 0);
  merge_key_histograms_task(merge_two, 1);  // nothing left to claim
  EXPECT_EQ(total, 3u);

  // 65,537 buckets make two chunks; the second holds entry 65,536 alone.
  const std::vector<int64_t> keys{0, 65'536, 65'536};
  const std::vector<uint8_t> keys_valid(3, 1);
  KeyHistogramCount wide{keys, keys_valid, {}, 0, 65'537, {{0, 3}}, std::vector<KeyHistogramSlot>(1)};
  count_key_histogram_task(wide, 0);
  std::vector<uint64_t> totals(65'537, 0);
  KeyHistogramMerge merge;
  merge.chunk_count = (65'537 + KEY_HISTOGRAM_CHUNK - 1) / KEY_HISTOGRAM_CHUNK;
  merge.buckets = 65'537;
  merge.histograms = wide.slots;
  merge.totals = totals.data();
  ASSERT_EQ(merge.chunk_count, 2u);
  merge.chunk_counter = 1;
  merge_key_histograms_task(merge, 0);
  EXPECT_EQ(totals[65'536], 2u);
  EXPECT_EQ(std::count(totals.begin(), totals.end(), 0u), 65'536);
  merge.chunk_counter = 0;
  merge_key_histograms_task(merge, 0);
  EXPECT_EQ(totals[0], 1u);
  EXPECT_EQ(totals[65'536], 4u);  // the second chunk was claimed again on purpose
}

}  // namespace
}  // namespace tarvik
