// The eager group-by on several workers: every parallel route (worker-parallel through row tables or
// accumulators, partial groups merged by hash partition, bucketed row tables) equals one worker's
// serial route or the reference as a multiset,
// First and Last follow worker order, the route choice by kinds and by the cardinality sample, the
// threads each phase starts, a cancelled query and a stop in one worker.
#include "exec/group_parallel.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "exec/group_partition.h"
#include "exec/group_radix.h"
#include "exec/parallel.h"
#include "group_fixtures.h"
#include "pool.h"

namespace tarvik {
namespace {

using testing::BudgetScope;
using testing::GroupInput;
using testing::rows_of;
using testing::sorted_texts;
using testing::LARGE_BUDGET;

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
  for (auto* column : {&a, &b, &v, &d}) column->reserve(PARALLEL_ROW_THRESHOLD);
  s.reserve(PARALLEL_ROW_THRESHOLD);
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

std::vector<std::string> grouped_texts(const GroupInput& input, const GroupBySpec& spec, uint64_t workers) {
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
    const std::vector<std::string> one = grouped_texts(input, spec, 1);
    for (const uint64_t workers : {2u, 3u, 8u}) EXPECT_EQ(grouped_texts(input, spec, workers), one) << workers << " workers";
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

// The worker-parallel route groups each radix partition in a row table when the aggregates have a
// row layout, and in accumulators when they have none: both equal one worker's serial route on
// random keys (one Int key of 12,000 values; a Float key with NaN and -0.0 or a Bool key beside it)
// and every aggregate the route takes.
TEST(GroupByParallel, RadixRowTableAndAccumulatorBuildsEqualTheSerialRoute) {
  BudgetScope budget(LARGE_BUDGET);
  const GroupInput input = testing::mixed_input(PARALLEL_ROW_THRESHOLD, 108, 6'000);
  std::vector<AggSpec> aggs;
  for (const auto& [tag, column] : std::vector<std::pair<AggTag, std::string>>{
           {AggTag::Sum, "i"}, {AggTag::Sum, "f"}, {AggTag::Mean, "i"}, {AggTag::Count, "b"}, {AggTag::Min, "f"},
           {AggTag::Max, "d"}, {AggTag::First, "b"}, {AggTag::Last, "i"}, {AggTag::Var, "i"}, {AggTag::Median, "f"},
           {AggTag::NUnique, "d"}}) {
    aggs.push_back(testing::agg_spec(input, testing::agg_expr(tag, column)));
  }
  aggs.push_back(testing::agg_spec(input, testing::agg_expr(AggTag::Quantile, "i", 0.3)));
  for (const std::vector<std::string>& keys : std::vector<std::vector<std::string>>{{"i"}, {"f", "i"}, {"i", "b"}}) {
    const GroupBySpec spec = testing::group_spec(input, keys, aggs);
    const std::vector<std::string> serial = grouped_texts(input, spec, 1);
    for (const auto& [workers, decline] : std::vector<std::pair<uint64_t, bool>>{{2, false}, {8, false}, {8, true}}) {
      SCOPED_TRACE(::testing::Message() << keys.front() << " and " << keys.size() - 1 << " more keys, " << workers
                                        << " workers" << (decline ? ", no row layout" : ""));
      force_row_layout_decline(decline);
      const uint64_t builds = radix_row_table_builds();
      EXPECT_EQ(grouped_texts(input, spec, workers), serial);
      // 64 radix partitions, each with rows.
      EXPECT_EQ(radix_row_table_builds() - builds, decline ? 0 : GROUP_PARTITIONS);
      force_row_layout_decline(false);
    }
  }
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
  for (const uint64_t workers : {1u, 4u, 8u}) EXPECT_EQ(grouped_texts(input, spec, workers), want) << workers;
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

// The threads a scoped call of `items` items on `workers` workers starts: none when the calling
// thread runs them, else one per chunk of ceil(items / min(items, workers, MAX_WORKERS)).
uint64_t scoped_threads(uint64_t items, uint64_t workers) {
  if (items <= 1 || workers < 2) return 0;
  const uint64_t length = scoped_chunk_length(items, workers);
  return (items + length - 1) / length;
}

// 3 Int keys (so that the partial groups are merged by hash partition), `blocks` blocks of 64 rows,
// the key tuples (0, 0, k) for k below `tuples` in every block.
GroupInput tuple_blocks(uint64_t blocks, int64_t tuples) {
  testing::Rows<int64_t> zero, key, value;
  for (uint64_t row = 0; row < blocks * 64; ++row) {
    zero.push_back(0);
    key.push_back(static_cast<int64_t>(row) % tuples);
    value.push_back(static_cast<int64_t>(row));
  }
  const std::vector<size_t> lengths(blocks, 64);
  return GroupInput{{"a", "b", "c", "v"},
                    {testing::int_fixture(testing::Fixture::Plain, zero, lengths),
                     testing::int_fixture(testing::Fixture::Plain, zero, lengths),
                     testing::int_fixture(testing::Fixture::Plain, key, lengths),
                     testing::int_fixture(testing::Fixture::Plain, value, lengths)}};
}

TEST(GroupByParallel, ThreadCountsThroughTheSpawner) {
  // The scoped calls: 5 items on 4 workers run in chunks of 2 on 3 threads; one item or one worker
  // starts none.
  for (const auto& [items, workers, threads] :
       std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{{5, 4, 3}, {8, 8, 8}, {3, 8, 3}, {1, 8, 0}, {8, 1, 0}}) {
    BlockVector<uint64_t> numbers(items);
    const uint64_t before = started_thread_count();
    const BlockVector<uint64_t> doubled = scoped_map(std::move(numbers), workers, [](uint64_t n) { return n * 2; });
    EXPECT_EQ(started_thread_count() - before, threads) << items << " items, " << workers << " workers";
    EXPECT_EQ(doubled.size(), items);
  }
  // A worker count past the cores is cut to them.
  const uint64_t cores = available_cores();
  if (cores != 0) EXPECT_EQ(workers_within_cores(cores + 5), cores);

  // The partial-groups route: min(W, B) input runs grouped on their threads, then the merge of
  // t = min(total, W) hash partitions on theirs, each call cut to the cores.
  struct Case {
    uint64_t blocks;
    int64_t tuples;
    uint64_t workers;
  };
  for (const Case& test : std::vector<Case>{{5, 2, 2}, {5, 2, 3}, {5, 2, 8}, {5, 1, 8}, {12, 3, 1'000}}) {
    const GroupInput input = tuple_blocks(test.blocks, test.tuples);
    const GroupBySpec spec = testing::group_spec(input, {"a", "b", "c"}, {testing::agg_spec(input, testing::agg_expr(AggTag::Sum, "v"))});
    const std::vector<Kind> kinds(3, Kind::Int);
    const std::vector<Kind> input_kinds{Kind::Int};
    const uint64_t runs = std::min(test.workers, test.blocks);
    const uint64_t partitions = std::min(runs * static_cast<uint64_t>(test.tuples), test.workers);
    const uint64_t capped = workers_within_cores(test.workers);
    QueryContext context;
    const uint64_t before = started_thread_count();
    Result<std::vector<CellRef>> columns = group_by_partitioned(input.columns, aligned_leaf_lists(input.columns), spec.keys,
                                                                spec.aggs, input_kinds, test.workers, context, kinds);
    ASSERT_TRUE(columns.ok()) << columns.error().to_string();
    EXPECT_EQ(started_thread_count() - before, scoped_threads(runs, capped) + scoped_threads(partitions, capped))
        << test.blocks << " blocks, " << test.tuples << " tuples, " << test.workers << " workers";
    EXPECT_EQ((*columns)[0]->lanes, static_cast<uint64_t>(test.tuples));
    if (cores != 0) EXPECT_LE(started_thread_count() - before, 2 * cores);
  }
}

TEST(GroupByParallel, StopInOneWorkerRaisedAfterTheOthersEnd) {
  // Four runs of two blocks; the last one (from row 384) stops as it begins, whichever thread runs
  // it after which run. The stop comes out of the call once, as the fault it is, and only after the
  // other three runs have grouped every row.
  const GroupInput input = tuple_blocks(8, 3);
  const GroupBySpec spec = testing::group_spec(input, {"a", "b", "c"}, {testing::agg_spec(input, testing::agg_expr(AggTag::Sum, "v"))});
  const std::vector<Kind> kinds(3, Kind::Int);
  const std::vector<Kind> input_kinds{Kind::Int};
  QueryContext context;
  stop_partition_at_row(384);
  try {
    (void)group_by_partitioned(input.columns, aligned_leaf_lists(input.columns), spec.keys, spec.aggs, input_kinds, 4,
                               context, kinds);
    ADD_FAILURE() << "the injected stop was not raised";
  } catch (const InternalError& error) {
    EXPECT_NE(std::string(error.what()).find("injected stop in a group-by worker"), std::string::npos) << error.what();
  }
  stop_partition_at_row(UINT64_MAX);
  EXPECT_EQ(context.rows_out.load(), 6u * 64u);
  // The same query runs whole afterwards.
  Result<std::vector<CellRef>> columns = group_by_partitioned(input.columns, aligned_leaf_lists(input.columns), spec.keys,
                                                              spec.aggs, input_kinds, 4, context, kinds);
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ((*columns)[0]->lanes, 3u);
}

}  // namespace
}  // namespace tarvik
