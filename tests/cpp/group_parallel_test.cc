// The eager group-by on several workers: every parallel route (worker-parallel, partial groups
// merged by hash partition, bucketed row tables) equals one worker's serial route as a multiset,
// First and Last follow worker order, the route choice by kinds and by the cardinality sample, and
// a cancelled query.
#include "exec/group_parallel.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "group_fixtures.h"

namespace tarvik {
namespace {

using testing::BudgetScope;
using testing::GroupInput;
using testing::rows_of;
using testing::sorted_texts;

constexpr uint64_t LARGE_BUDGET = uint64_t{1} << 40;

class WorkersScope {
 public:
  explicit WorkersScope(uint64_t workers) : old_(runtime().workers.load()) { runtime().workers.store(workers); }
  ~WorkersScope() { runtime().workers.store(old_); }

 private:
  uint64_t old_;
};

// PARALLEL_ROW_THRESHOLD rows of integer-valued inputs (so that sums are exact in any order): Int
// keys a (of `spread` values) and b (5 values), Str key s (of `spread` values), values v and date d.
GroupInput parallel_input(int64_t spread, uint32_t seed) {
  std::mt19937_64 random(seed);
  testing::Rows<int64_t> a, b, v, d;
  std::vector<std::optional<std::string>> s;
  for (uint64_t row = 0; row < PARALLEL_ROW_THRESHOLD; ++row) {
    a.push_back(random() % 101 == 0 ? std::nullopt : std::optional<int64_t>(random() % spread));
    b.push_back(random() % 5);
    v.push_back(random() % 9 == 0 ? std::nullopt : std::optional<int64_t>(random() % 200 - 100));
    d.push_back(19'000 + random() % 30);
    s.push_back(random() % 103 == 0 ? std::nullopt : std::optional<std::string>("text key " + std::to_string(random() % spread)));
  }
  return GroupInput{{"a", "b", "v", "d", "s"},
                    {testing::int_fixture(testing::Fixture::For, a, {}), testing::int_fixture(testing::Fixture::Builder, b, {}),
                     testing::int_fixture(testing::Fixture::Builder, v, {}),
                     testing::int_fixture(testing::Fixture::Dict, d, {}, Kind::Date), testing::str_column(s)}};
}

std::vector<AggSpec> aggregates(const GroupInput& input, bool corr) {
  std::vector<AggSpec> aggs;
  for (const auto& [tag, column] : std::vector<std::pair<AggTag, std::string>>{
           {AggTag::Sum, "v"}, {AggTag::Mean, "v"}, {AggTag::Count, "v"}, {AggTag::Min, "d"}, {AggTag::Max, "v"},
           {AggTag::First, "v"}, {AggTag::Last, "d"}, {AggTag::Median, "v"}, {AggTag::NUnique, "d"}}) {
    aggs.push_back(testing::agg_spec(input, testing::agg_expr(tag, column)));
  }
  if (corr) {
    aggs.push_back(testing::agg_spec(
        input, build_alias_expr(build_corr_expr(testing::column_expr("v"), testing::column_expr("b")), "c")));
  }
  return aggs;
}

std::vector<std::string> grouped(const GroupInput& input, const GroupBySpec& spec, uint64_t workers) {
  WorkersScope scope(workers);
  QueryContext context;
  Result<std::vector<CellRef>> columns = group_by_table(spec, input.columns, context);
  EXPECT_TRUE(columns.ok()) << columns.error().to_string();
  if (!columns.ok()) return {};
  EXPECT_EQ(context.rows_out.load(), input.columns[0]->lanes);
  return sorted_texts(rows_of(*columns));
}

struct RouteCase {
  const char* route;
  int64_t spread;
  std::vector<std::string> keys;
  bool corr;
  bool decline = false;  // no row layout: Str keys grouped by the string-key route, merged by readers
};

void expect_every_worker_count_equal(const std::vector<RouteCase>& cases) {
  BudgetScope budget(LARGE_BUDGET);
  for (const RouteCase& test : cases) {
    SCOPED_TRACE(test.route);
    const GroupInput input = parallel_input(test.spread, 78);
    const GroupBySpec spec = testing::group_spec(input, test.keys, aggregates(input, test.corr));
    force_row_layout_decline(test.decline);
    const std::vector<std::string> one = grouped(input, spec, 1);
    for (const uint64_t workers : {2u, 3u, 8u}) EXPECT_EQ(grouped(input, spec, workers), one) << workers << " workers";
    force_row_layout_decline(false);
  }
}

TEST(GroupByParallel, NumericRoutesEqualOneWorker) {
  expect_every_worker_count_equal({
      {"worker-parallel, one key", 12'000, {"a"}, false},
      {"worker-parallel, two keys", 3'000, {"a", "b"}, false},
      {"partial groups, three keys of few values", 50, {"a", "b", "d"}, false},
      {"partial groups, corr", 1'000, {"a"}, true},
  });
}

TEST(GroupByParallel, StrKeyRoutesEqualOneWorker) {
  expect_every_worker_count_equal({
      {"row tables, Str key", 1'000, {"s", "b"}, true},
      {"forced decline, Str key", 1'000, {"s", "b"}, true, true},
  });
}

TEST(GroupByParallel, FirstAndLastFollowWorkerOrder) {
  BudgetScope budget(LARGE_BUDGET);
  // Key 1 in the first and the last quarter only, its values rising: First comes from the first
  // worker that holds it, Last from the last.
  testing::Rows<int64_t> keys, values;
  for (uint64_t row = 0; row < PARALLEL_ROW_THRESHOLD; ++row) {
    const bool edge = row < PARALLEL_ROW_THRESHOLD / 4 || row >= 3 * PARALLEL_ROW_THRESHOLD / 4;
    keys.push_back(edge ? 1 : 2);
    values.push_back(row % 7 == 0 ? std::nullopt : std::optional<int64_t>(row));
  }
  const GroupInput input{{"k", "v"}, {testing::int_fixture(testing::Fixture::Builder, keys, {}),
                                      testing::int_fixture(testing::Fixture::Builder, values, {})}};
  const GroupBySpec spec = testing::group_spec(input, {"k"}, {testing::agg_spec(input, testing::agg_expr(AggTag::First, "v")),
                                                              testing::agg_spec(input, testing::agg_expr(AggTag::Last, "v"))});
  // The first and last present value of each key, read off the rows.
  std::map<int64_t, std::pair<int64_t, int64_t>> ends;
  for (uint64_t row = 0; row < PARALLEL_ROW_THRESHOLD; ++row) {
    if (!values[row]) continue;
    auto [found, inserted] = ends.emplace(*keys[row], std::pair(*values[row], *values[row]));
    found->second.second = *values[row];
  }
  std::vector<std::string> want;
  for (const auto& [key, pair] : ends) {
    want.push_back("i" + std::to_string(key) + "|i" + std::to_string(pair.first) + "|i" + std::to_string(pair.second) + "|");
  }
  for (const uint64_t workers : {1u, 4u, 8u}) EXPECT_EQ(grouped(input, spec, workers), want) << workers;
}

TEST(GroupByParallel, RouteChoiceByKindsAndSample) {
  const GroupInput input = parallel_input(100, 1);
  const std::vector<AggSpec> plain = aggregates(input, false);
  const std::vector<AggSpec> corr = aggregates(input, true);
  const std::vector<Kind> plain_kinds(plain.size(), Kind::Int);
  const std::vector<Kind> corr_kinds(corr.size(), Kind::Int);
  const std::vector<Kind> int_key = {Kind::Int};
  EXPECT_TRUE(worker_parallel_kinds(PARALLEL_ROW_THRESHOLD, int_key, plain, plain_kinds));
  EXPECT_FALSE(worker_parallel_kinds(PARALLEL_ROW_THRESHOLD - 1, int_key, plain, plain_kinds));
  EXPECT_FALSE(worker_parallel_kinds(PARALLEL_ROW_THRESHOLD, std::vector<Kind>{Kind::Str}, plain, plain_kinds));
  EXPECT_FALSE(worker_parallel_kinds(PARALLEL_ROW_THRESHOLD, std::vector<Kind>(3, Kind::Int), plain, plain_kinds));
  EXPECT_FALSE(worker_parallel_kinds(PARALLEL_ROW_THRESHOLD, int_key, corr, corr_kinds));
  std::vector<Kind> str_input = plain_kinds;
  str_input[0] = Kind::Str;
  EXPECT_FALSE(worker_parallel_kinds(PARALLEL_ROW_THRESHOLD, int_key, plain, str_input));

  EXPECT_TRUE(sample_suits_worker_parallel({65'536, 8'192}));
  EXPECT_FALSE(sample_suits_worker_parallel({65'536, 8'191}));
  EXPECT_FALSE(sample_suits_worker_parallel({0, 0}));

  // Blocks of 1,000 lanes: the sample reads 66 whole blocks; keys i mod 8,192 give 8,192 distinct.
  testing::Rows<int64_t> rows;
  for (int64_t row = 0; row < 100'000; ++row) rows.push_back(row % 8'192);
  const GroupInput thousands{{"k"}, {testing::int_fixture(testing::Fixture::Plain, rows, std::vector<size_t>(100, 1'000))}};
  const AlignedLeaves leaves = aligned_leaf_lists(thousands.columns);
  ASSERT_EQ(leaves[0].size(), 100u);
  const KeySample sample = sample_key_cardinality(leaves, testing::key_specs(thousands, {"k"})).value();
  EXPECT_EQ(sample.sampled, 66'000u);
  EXPECT_EQ(sample.distinct, 8'192u);
}

TEST(GroupByParallel, CancelledQueryEndsAfterEveryThread) {
  BudgetScope budget(LARGE_BUDGET);
  const GroupInput input = parallel_input(50, 3);
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"a"}, {"s"}}) {
    const GroupBySpec spec = testing::group_spec(input, keys, aggregates(input, false));
    WorkersScope scope(8);
    QueryContext context;
    context.cancel.store(1);
    Result<std::vector<CellRef>> columns = group_by_table(spec, input.columns, context);
    ASSERT_FALSE(columns.ok());
    EXPECT_EQ(columns.error().to_string(), "query cancelled");
  }
}

}  // namespace
}  // namespace tarvik
