#include "exec/sort/runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sort_key_model.h"

namespace tarvik {
namespace {

using testing::ModelKey;
using testing::VARIANTS;

std::vector<uint64_t> sorted_by_sort_rows(const std::vector<PreparedSortKey>& keys, uint64_t rows) {
  std::vector<uint64_t> order(rows);
  for (uint64_t row = 0; row < rows; ++row) order[row] = row;
  sort_rows(order, keys);
  return order;
}

// The reference of the general comparator: one stable sort of all rows by compare_rows.
std::vector<uint64_t> sorted_by_compare_rows(const std::vector<PreparedSortKey>& keys, uint64_t rows) {
  std::vector<uint64_t> order(rows);
  for (uint64_t row = 0; row < rows; ++row) order[row] = row;
  std::stable_sort(order.begin(), order.end(),
                   [&keys](uint64_t a, uint64_t b) { return compare_rows(keys, a, b) == Ordering::Less; });
  return order;
}

std::vector<uint64_t> run_rows(const RowRun& run) { return std::vector<uint64_t>(run.begin(), run.end()); }

// Every single-key instance (4 variants, with and without nulls, both directions) and the general
// case, by insertion (up to 20 rows) and by merge sort (from 21), equal one stable sort by the model.
TEST(SortRuns, SortRowsEqualsOneStableSort) {
  std::mt19937_64 rng(99);
  for (const uint64_t rows : {0u, 1u, 2u, 20u, 21u, 700u}) {
    for (const KeyVariant variant : VARIANTS) {
      for (const int null_percent : {0, 25}) {
        for (const bool descending : {false, true}) {
          const std::vector<ModelKey> keys{testing::random_model_key(variant, descending, rows, null_percent, rng, 64)};
          const std::vector<PreparedSortKey> prepared = testing::prepare_model_keys(keys);
          const std::vector<uint64_t> expected = testing::model_stable_order(keys, rows);
          const std::string name = std::to_string(rows) + " rows, variant " +
                                   std::to_string(static_cast<int>(variant)) + (descending ? " desc" : " asc") +
                                   (null_percent != 0 ? " nulls" : "");
          EXPECT_EQ(sorted_by_sort_rows(prepared, rows), expected) << name;
          EXPECT_EQ(sorted_by_compare_rows(prepared, rows), expected) << name;
        }
      }
    }
    std::vector<ModelKey> keys;
    keys.push_back(testing::random_model_key(KeyVariant::Str, true, rows, 20, rng, 64));
    keys.push_back(testing::random_model_key(KeyVariant::Float, false, rows, 20, rng, 64));
    keys.push_back(testing::random_model_key(KeyVariant::Bool, true, rows, 20, rng, 64));
    EXPECT_EQ(sorted_by_sort_rows(testing::prepare_model_keys(keys), rows), testing::model_stable_order(keys, rows))
        << rows << " rows, three keys";
  }
}

// Heavy ties make stability visible: runs on any number of workers give the one stable order.
TEST(SortRuns, RunsAndCascadeOnAnyWorkerCountEqualOneStableSort) {
  std::mt19937_64 rng(5);
  const uint64_t rows = 5003;
  std::vector<ModelKey> one{testing::random_model_key(KeyVariant::Int, true, rows, 10, rng)};
  std::vector<ModelKey> two;
  two.push_back(testing::random_model_key(KeyVariant::Bool, false, rows, 10, rng));
  two.push_back(testing::random_model_key(KeyVariant::Str, true, rows, 10, rng));
  QueryContext ctx;
  for (const std::vector<ModelKey>* keys : {&one, &two}) {
    const std::vector<PreparedSortKey> prepared = testing::prepare_model_keys(*keys);
    const std::vector<uint64_t> expected = testing::model_stable_order(*keys, rows);
    for (const uint64_t workers : {1u, 2u, 3u, 8u}) {
      Result<RowRun> order = sort_rows_in_runs(prepared, rows, workers, ctx);
      ASSERT_TRUE(order.ok());
      EXPECT_EQ(run_rows(order.value()), expected) << keys->size() << " keys on " << workers << " workers";
    }
  }
  // Fewer rows than workers: one run per row.
  const std::vector<PreparedSortKey> prepared = testing::prepare_model_keys(one);
  Result<RowRun> tiny = sort_rows_in_runs(prepared, 3, 8, ctx);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(run_rows(tiny.value()), testing::model_stable_order(one, 3));
}

TEST(SortRuns, CascadeMergesPairsAndKeepsTiesInRunOrder) {
  // Every row ties: the merged order must be the runs' own order, run 0 first.
  const CellRef same = make_int_constant(4, 9);
  const std::vector<PreparedSortKey> keys{{prepare_sort_key(same.get()), false}};
  QueryContext ctx;
  BlockVector<RowRun> runs{RowRun{0, 1, 2}, RowRun{3, 4, 5}, RowRun{6, 7, 8}};
  Result<RowRun> merged = merge_run_cascade(std::move(runs), keys, ctx);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(run_rows(merged.value()), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // Three runs of distinct values, one of them empty: run 2 joins at the second level.
  const CellRef values = testing::make_plain_ints({5, 1, 9, 3, 7, 2});
  const std::vector<PreparedSortKey> by_value{{prepare_sort_key(values.get()), false}};
  BlockVector<RowRun> uneven{RowRun{1, 0}, RowRun{}, RowRun{5, 3, 4, 2}};
  Result<RowRun> order = merge_run_cascade(std::move(uneven), by_value, ctx);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(run_rows(order.value()), (std::vector<uint64_t>{1, 5, 3, 0, 4, 2}));
}

TEST(SortRuns, CancelEndsTheSort) {
  const uint64_t rows = 140'000;
  const CellRef column = make_sequence_cell(0, -1, rows);
  const std::vector<PreparedSortKey> keys{{prepare_sort_key(column.get()), false}};
  QueryContext ctx;
  ctx.cancel.store(1);
  // A single merge of more than MERGE_CANCEL_ROWS rows reads the flag before its level ends.
  BlockVector<RowRun> runs;
  runs.push_back(sort_run_task(keys, 0, rows / 2));
  runs.push_back(sort_run_task(keys, rows / 2, rows));
  Result<RowRun> merged = merge_run_cascade(std::move(runs), keys, ctx);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().to_string(), "query cancelled");
  Result<RowRun> parallel = sort_rows_in_runs(keys, rows, 4, ctx);
  ASSERT_FALSE(parallel.ok());
  EXPECT_EQ(parallel.error().to_string(), "query cancelled");
}

TEST(SortRuns, CancelEndsAMergeAtItsCheckpointBeforeTheNextComparison) {
  // The left run's first MERGE_CANCEL_ROWS rows come out first; its next row lies past the key
  // column, so comparing it stops. A set flag ends the merge right at that checkpoint, before the
  // comparison, which only a merge that read on would reach.
  const uint64_t rows = MERGE_CANCEL_ROWS + 10;
  const CellRef column = make_sequence_cell(0, 1, rows);
  const std::vector<PreparedSortKey> keys{{prepare_sort_key(column.get()), false}};
  const auto runs = [&] {
    RowRun left(MERGE_CANCEL_ROWS);
    std::iota(left.begin(), left.end(), 0);
    left.push_back(rows + 1000);
    BlockVector<RowRun> both;
    both.push_back(std::move(left));
    both.push_back(RowRun{MERGE_CANCEL_ROWS, MERGE_CANCEL_ROWS + 1});
    return both;
  };
  QueryContext running;
  EXPECT_THROW((void)merge_run_cascade(runs(), keys, running), InternalError);
  QueryContext cancelled;
  cancelled.cancel.store(1);
  Result<RowRun> merged = merge_run_cascade(runs(), keys, cancelled);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().to_string(), "query cancelled");
}

}  // namespace
}  // namespace tarvik
