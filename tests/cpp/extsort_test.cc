// The external sort: the same order as the in-memory sort over many runs (nulls, descending keys,
// ties across runs), batches of 2048 rows, the bounded run count, the checks of runs read back,
// and the spill directory gone after success, a sink error and cancel; sort_table's route over the
// budget.
#include "exec/extsort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "exec/sort/sort.h"
#include "flatten.h"
#include "io/native_write.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "runtime.h"
#include "spill.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::entries_of;
using testing::int_values_of;

// Keeps every batch: its lane count and its row-number column (the last one).
class SortRecorder final : public SortSink {
 public:
  // Needs at least one column, and the last one must be an Int column of row numbers. The batch is
  // recorded before the refusal, so a sink that fails at batch 2 still holds two batches
  // afterwards.
  Result<void> push(std::span<const CellRef> columns) override {
    batches.push_back(columns.front()->lanes);
    const std::vector<int64_t> batch_rows = int_values_of(columns.back().get());
    rows.insert(rows.end(), batch_rows.begin(), batch_rows.end());
    if (fail_at && batches.size() == *fail_at) return EngineError::message("sink refused the batch");
    return {};
  }
  std::vector<uint64_t> batches;
  std::vector<int64_t> rows;
  // Counts batches from one; unset means that no batch is refused.
  std::optional<size_t> fail_at;
};

// Columns: "k" Int of `domain` values with about one null in eight, "s" Str of five values, "f"
// Float with -0.0, 0.0 and NaN, then "n" the row number. 8 + 16 + 8 + 8 = 40 bytes per row.
struct SortInput {
  std::vector<CellRef> columns;
  std::vector<std::string> names = {"k", "s", "f", "n"};
  uint64_t rows() const { return columns.front()->lanes; }
};
// Budgets in these tests are written as a number of rows times this width. A change to the columns
// of random_table must change it too; the run length test compares it with sort_row_width.
constexpr uint64_t ROW_WIDTH = 40;

// Values are drawn with a plain modulo rather than a standard distribution, whose results may
// differ between library implementations. A given seed, row count and domain therefore give the
// same table everywhere. A small domain makes many equal keys, which is what puts ties into
// different runs.
SortInput random_table(std::mt19937_64& random, uint64_t rows, uint64_t domain) {
  IntBuilder keys = new_int_builder(Kind::Int);
  StrBuilder texts = new_str_builder();
  FloatBuilder floats = new_float_builder();
  IntBuilder numbers = new_int_builder(Kind::Int);
  // These are the values where float order is delicate: two zeros that compare equal and a NaN
  // that compares with nothing. The ordinary values lie on both sides of them.
  const double specials[] = {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 1.5, -2.5};
  for (uint64_t row = 0; row < rows; ++row) {
    random() % 8 == 0 ? push_int_null(keys) : push_int(keys, static_cast<int64_t>(random() % domain));
    const std::string text = "t" + std::to_string(random() % 5);
    push_str(texts, text.data(), text.size());
    random() % 9 == 0 ? push_float_null(floats) : push_float(floats, specials[random() % 5]);
    // The row number is never null and never repeats, so the sorted column by itself tells exactly
    // which input row went where, even among equal keys.
    push_int(numbers, static_cast<int64_t>(row));
  }
  SortInput table;
  table.columns = {build_int_vector(std::move(keys)), build_str_vector(std::move(texts)),
                   build_float_vector(std::move(floats)), build_int_vector(std::move(numbers))};
  return table;
}

// The in-memory sort's order of the rows, by their row numbers.
std::vector<int64_t> in_memory_order(const SortInput& table, const std::vector<SortKey>& keys) {
  QueryContext ctx;
  Result<SortedTable> sorted = sort_table(table.columns, table.names, keys, ctx, 0, 1, nullptr, std::nullopt);
  // A non-fatal check, because the fatal form needs a function that returns void. After a failure
  // the empty vector makes the caller's comparison fail as well, unless the table has no rows.
  EXPECT_TRUE(sorted.ok());
  return sorted ? int_values_of(sorted->columns.back().get()) : std::vector<int64_t>{};
}

// The same sort keys in the two forms the tests need: positions with a byte flag each for the
// external sort, names for sort_table. The two vectors run in parallel, one entry per key in order
// of significance.
struct Spec {
  std::vector<uint64_t> key_columns;
  std::vector<uint8_t> descending;
  std::vector<SortKey> keys;
};

Spec spec_of(const SortInput& table, const std::vector<SortKey>& keys) {
  Spec spec{{}, {}, keys};
  for (const SortKey& key : keys) {
    // Each key name must be one of the table's names. An unknown name would give a position one
    // past the last column.
    const auto at = std::find(table.names.begin(), table.names.end(), key.name);
    spec.key_columns.push_back(static_cast<uint64_t>(at - table.names.begin()));
    spec.descending.push_back(key.descending ? 1 : 0);
  }
  return spec;
}

TEST(ExternalSort, EqualsTheInMemorySortOverManyRuns) {
  std::mt19937_64 random(67);
  const SortInput table = random_table(random, 5'000, 30);
  // Covers one and two keys, both directions, and floats with special values. The empty list makes
  // every row tie with every other.
  const std::vector<std::vector<SortKey>> key_lists = {
      {{"k", false}},
      {{"k", true}},
      {{"s", true}, {"k", false}},
      {{"f", false}, {"s", false}},
      {{"f", true}},
      {},
  };
  testing::TempDir root;
  uint64_t case_number = 0;
  for (const auto& keys : key_lists) {
    // 300 rows per run: 17 runs, equal keys in many of them.
    const std::string directory = root / std::to_string(case_number++);
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const Spec spec = spec_of(table, keys);
    SortRecorder sink;
    QueryContext ctx;
    // The budget is built from run_row_bytes for this key list, so a run stays at 300 rows
    // whichever keys are used. 5,000 rows then make 16 full runs and a last one of 200.
    ASSERT_TRUE(external_sort_in(directory, table.columns, spec.key_columns, spec.descending, table.rows(),
                                 300 * run_row_bytes(table.columns, spec.key_columns), ctx, sink)
                    .ok());
    EXPECT_EQ(sink.rows, in_memory_order(table, keys)) << "case " << case_number;
    EXPECT_EQ(entries_of(directory).size(), 17u);
    EXPECT_EQ(entries_of(directory).front(), "run-0000");
  }
}

TEST(ExternalSort, TiesAcrossRunsKeepTheInputOrder) {
  // One key value everywhere: row 3 (run 0) comes before row 5,000 (run 2), and so on in order.
  IntBuilder keys = new_int_builder(Kind::Int);
  IntBuilder numbers = new_int_builder(Kind::Int);
  for (int64_t row = 0; row < 6'000; ++row) {
    // Rows 3, 2,503 and 5,003 get key 1 and all others key 0. With 2,500 rows per run, each run
    // holds exactly one row with the larger key.
    push_int(keys, row % 2500 == 3 ? 1 : 0);
    push_int(numbers, row);
  }
  const std::vector<CellRef> columns = {build_int_vector(std::move(keys)), build_int_vector(std::move(numbers))};
  testing::TempDir root;
  const std::vector<uint64_t> key_columns = {0};
  const std::vector<uint8_t> descending = {0};
  SortRecorder sink;
  QueryContext ctx;
  ASSERT_TRUE(external_sort_in(root.path(), columns, key_columns, descending, 6'000,
                               2'500 * run_row_bytes(columns, key_columns), ctx, sink)
                  .ok());
  // Key 0 comes first in input order across all runs, then the three rows with key 1, also in
  // input order. A merge that broke ties by anything but the row number would mix rows of
  // different runs.
  std::vector<int64_t> expected;
  for (int64_t row = 0; row < 6'000; ++row) {
    if (row % 2500 != 3) expected.push_back(row);
  }
  expected.insert(expected.end(), {3, 2'503, 5'003});
  EXPECT_EQ(sink.rows, expected);
  // 6,000 rows in runs of 2,500 are two full runs and one of 1,000.
  EXPECT_EQ(entries_of(root.path()).size(), 3u);
}

TEST(ExternalSort, BatchesOf2048Rows) {
  std::mt19937_64 random(4);
  struct Case {
    uint64_t rows;
    std::vector<uint64_t> batches;
  };
  // A full batch is 2,048 rows and only the last may be shorter: 5,000 is 2,048 + 2,048 + 904. An
  // exact multiple must not end with an empty batch, and an empty table must not reach the sink at
  // all.
  const Case cases[] = {{5'000, {2048, 2048, 904}}, {4'096, {2048, 2048}}, {1, {1}}, {0, {}}};
  for (const Case& c : cases) {
    const SortInput table = random_table(random, c.rows, 50);
    testing::TempDir root;
    const std::vector<uint64_t> key_columns = {0};
    const std::vector<uint8_t> descending = {0};
    SortRecorder sink;
    QueryContext ctx;
    ASSERT_TRUE(
        external_sort_in(root.path(), table.columns, key_columns, descending, c.rows, 1'000 * ROW_WIDTH, ctx, sink)
            .ok());
    EXPECT_EQ(sink.batches, c.batches) << c.rows;
  }
}

TEST(ExternalSort, RunLengthFollowsTheBudgetWithABoundedRunCount) {
  struct Case {
    uint64_t budget;
    uint64_t width;
    uint64_t rows;
    uint64_t run_rows;
  };
  // The run length is the larger of what the budget holds and what keeps the run count within the
  // limit. 4,000 bytes at 40 per row hold 100 rows. A budget of 10 bytes holds none, so 5,000 rows
  // are spread over at most 1,024 runs: 4 rows each would need 1,250 runs, so the length is 5.
  const Case cases[] = {
      {4'000, 40, 5'000, 100},          // the budget's worth of rows
      {10, 40, 5'000, 5},               // a budget below one row: bounded by the run count
      {0, 0, 0, 1},                     // at least one row
      {1, 40, 1'024'000, 1'000},        // exactly MAX_SORT_RUNS runs
      {1, 40, 1'024'001, 1'001},
      {UINT64_MAX, 1, 10, UINT64_MAX},  // one run
  };
  for (const Case& c : cases) {
    const uint64_t run_rows = external_run_rows(c.budget, c.width, c.rows);
    EXPECT_EQ(run_rows, c.run_rows) << c.budget << " " << c.rows;
    EXPECT_LE((c.rows + run_rows - 1) / run_rows, MAX_SORT_RUNS);
  }
  std::mt19937_64 random(9);
  const SortInput table = random_table(random, 3, 5);
  // Ties the constant used for the budgets to the width the sort computes. A table without columns
  // counts as one byte wide, not zero.
  EXPECT_EQ(sort_row_width(table.columns), ROW_WIDTH);
  EXPECT_EQ(sort_row_width({}), 1u);
}

// A stored run with the given columns, as the sort would write it.
void write_run(const std::string& path, const std::vector<std::string>& names, std::vector<std::vector<int64_t>> columns) {
  std::vector<CellRef> cells;
  for (const auto& values : columns) {
    IntBuilder builder = new_int_builder(Kind::Int);
    for (const int64_t value : values) push_int(builder, value);
    cells.push_back(build_int_vector(std::move(builder)));
  }
  KernelResult<CellRef> table = table_from_columns({names.begin(), names.end()}, std::move(cells));
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE(write_native_table(table->get(), path).ok());
}

TEST(ExternalSort, RunsReadBackAreChecked) {
  testing::TempDir root;
  const std::vector<Kind> int_key = {Kind::Int};
  // The names must match what the reader looks up: keys numbered from zero, then the row index.
  const std::vector<std::string> both = {"__tarvik_key_0", "__tarvik_row_idx"};
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<int64_t> ids;
    std::vector<Kind> kinds;
    uint64_t first_row;
    uint64_t rows;
    const char* error;
  };
  // With first row 10 and 3 rows, the ids must be 10, 11 and 12, each once and in any order, since
  // a run is stored sorted by key. The ids {10, 10, 11} are all in range and right in number, so
  // only a check for repeats finds them. A null error marks the case that must open.
  const std::vector<Case> cases = {
      {"as written", both, {12, 10, 11}, int_key, 10, 3, nullptr},
      {"an id past the run", both, {12, 10, 13}, int_key, 10, 3, "format error: spill run corrupt"},
      {"an id before the run", both, {9, 10, 11}, int_key, 10, 3, "format error: spill run corrupt"},
      {"an id twice", both, {10, 10, 11}, int_key, 10, 3, "format error: spill run corrupt"},
      {"another row count", both, {10, 11, 12}, int_key, 10, 4, "format error: spill run corrupt"},
      {"another key kind", both, {10, 11, 12}, {Kind::Str}, 10, 3, "format error: spill run corrupt"},
      {"no key column", {"other", "__tarvik_row_idx"}, {10, 11, 12}, int_key, 10, 3,
       "format error: spill run missing key"},
      {"no row index", {"__tarvik_key_0", "other"}, {10, 11, 12}, int_key, 10, 3,
       "format error: spill run missing index"},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string path = root / ("run-" + std::to_string(number++));
    // The key values are the same in each case, so a refusal can only come from the names, ids,
    // kinds or row count.
    write_run(path, c.names, {{5, 6, 7}, c.ids});
    Result<SpillRunReader> reader = open_spill_run(path, c.kinds, c.first_row, c.rows);
    if (c.error == nullptr) {
      ASSERT_TRUE(reader.ok()) << c.name << ": " << reader.error().to_string();
      // Three rows fit in the first block, so opening the run already makes all its ids available,
      // in stored order rather than sorted.
      EXPECT_EQ(std::vector<int64_t>(reader->block_row_ids.begin(), reader->block_row_ids.end()), c.ids);
    } else {
      ASSERT_FALSE(reader.ok()) << c.name;
      EXPECT_EQ(reader.error().to_string(), c.error) << c.name;
    }
  }
}

// Damage done to run 1 of a sort of 9,000 rows in runs of 3,000, after every run is written and
// before the merge reads them back.
enum class Damage { IdPastTheTableInTheSecondBlock, OneRowMore, TruncatedRowIndexFile };
// The hook receives only the directory, so the kind of damage reaches it through this variable. It
// has to be set before each sort starts.
Damage damage = Damage::OneRowMore;

// Run 1 covers rows 3,000 to 5,999. It is either cut short in place or replaced by a run that can
// be read normally but whose contents do not fit the sort.
void damage_run_one(const std::string& directory) {
  const std::string path = spill_run_path(directory, 1);
  // Only the file of the second column is halved. The key column stays whole, so the damage shows
  // when the row ids are read.
  if (damage == Damage::TruncatedRowIndexFile) {
    const std::string file = path + "/c001.vx3";
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    ASSERT_EQ(::truncate(file.c_str(), status.st_size / 2), 0);
    return;
  }
  // One row more gives the ids 3,000 to 6,000, and the last of them belongs to run 2.
  const int64_t rows = damage == Damage::OneRowMore ? 3'001 : 3'000;
  std::vector<int64_t> keys(rows, 0);
  std::vector<int64_t> ids(rows);
  for (int64_t row = 0; row < rows; ++row) ids[row] = 3'000 + row;
  // The table's last row is 8,999, so 9,007 points outside it. At position 2,500 the bad id lies
  // beyond the first block, where a check made only on opening the run would not see it.
  if (damage == Damage::IdPastTheTableInTheSecondBlock) ids[2'500] = 9'007;
  // The written run is a directory of column files. It is removed first so that nothing of the old
  // run stays beside the new files.
  remove_tree(path);
  write_run(path, {"__tarvik_key_0", "__tarvik_row_idx"}, {keys, ids});
}

// Clears the hook in the destructor, so it is gone even when a fatal check leaves the test early.
// A hook left in place would damage the runs of later tests.
struct RunsWrittenHook {
  RunsWrittenHook() { set_sort_runs_written_hook(damage_run_one); }
  ~RunsWrittenHook() { set_sort_runs_written_hook(nullptr); }
};

TEST(ExternalSort, ARunDamagedBeforeTheMergeFailsAndLeavesNothing) {
  testing::TempDir root;
  // external_sort picks its own spill directory. Pointing the temporary directory at root puts it
  // where the test can list what is left.
  testing::TmpdirOverride tmpdir(root.path());
  std::mt19937_64 random(13);
  const SortInput table = random_table(random, 9'000, 40);
  const std::vector<uint64_t> key_columns = {0};
  const std::vector<uint8_t> descending = {0};
  testing::BudgetFor budget(3'000 * ROW_WIDTH);
  const RunsWrittenHook hook;
  for (const Damage kind :
       {Damage::IdPastTheTableInTheSecondBlock, Damage::OneRowMore, Damage::TruncatedRowIndexFile}) {
    // The hook is installed once for all three kinds; this assignment alone decides what the next
    // sort finds.
    damage = kind;
    SortRecorder sink;
    QueryContext ctx;
    Result<void> sorted = external_sort(table.columns, key_columns, descending, table.rows(), ctx, sink);
    ASSERT_FALSE(sorted.ok()) << static_cast<int>(kind);
    const std::string message = sorted.error().to_string();
    // Where a truncated file is noticed depends on the reader of the native format, so only the
    // error class is checked. The other two kinds are caught by the sort's own checks, with a
    // fixed text.
    if (kind == Damage::TruncatedRowIndexFile) {
      EXPECT_TRUE(message.starts_with("format error: ")) << message;
    } else {
      EXPECT_EQ(message, "format error: spill run corrupt");
    }
    // Batches merged before the damage is found may already have reached the sink, so the check is
    // only that the output is incomplete.
    EXPECT_LT(sink.rows.size(), table.rows());
    EXPECT_TRUE(entries_of(root.path()).empty()) << static_cast<int>(kind);
    // A removed file can stay mapped and keep its disk space, which listing the directory would
    // not show. The mappings are therefore counted as well.
    EXPECT_EQ(testing::mappings_under(root.path()), 0u) << static_cast<int>(kind);
  }
}

TEST(ExternalSort, TheDirectoryIsGoneAfterSuccessSinkErrorAndCancel) {
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  std::mt19937_64 random(11);
  const SortInput table = random_table(random, 5'000, 40);
  const std::vector<uint64_t> key_columns = {0};
  const std::vector<uint8_t> descending = {1};
  // 5,000 rows of 40 bytes are 200,000 bytes against a budget of 28,000, so the sort has to split
  // the table into several runs.
  testing::BudgetFor budget(700 * ROW_WIDTH);

  SortRecorder sink;
  QueryContext ctx;
  ASSERT_TRUE(external_sort(table.columns, key_columns, descending, table.rows(), ctx, sink).ok());
  EXPECT_EQ(sink.rows, in_memory_order(table, {{"k", true}}));
  EXPECT_TRUE(entries_of(root.path()).empty());
  EXPECT_EQ(testing::mappings_under(root.path()), 0u) << "no cache keeps the removed runs mapped";

  SortRecorder failing;
  // Refusing the second batch stops the merge midway: 2,048 rows have been accepted and the runs
  // are still in use when the error arrives.
  failing.fail_at = 2;
  Result<void> refused = external_sort(table.columns, key_columns, descending, table.rows(), ctx, failing);
  ASSERT_FALSE(refused.ok());
  // The sink's own error must come back unchanged, not wrapped in one of the sort's.
  EXPECT_EQ(refused.error().to_string(), "sink refused the batch");
  EXPECT_EQ(failing.batches.size(), 2u);
  EXPECT_TRUE(entries_of(root.path()).empty());

  QueryContext cancelled;
  // Set before the sort starts, so the sort must stop before any batch reaches the sink.
  cancelled.cancel.store(1);
  SortRecorder unused;
  Result<void> stopped = external_sort(table.columns, key_columns, descending, table.rows(), cancelled, unused);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "query cancelled");
  EXPECT_TRUE(unused.batches.empty());
  EXPECT_TRUE(entries_of(root.path()).empty());
}

// sort_table over the budget: the same columns as in memory, every one of them reordered.
TEST(ExternalSort, SortTableOverTheBudgetSpills) {
  std::mt19937_64 random(12);
  const SortInput table = random_table(random, 3'000, 20);
  const std::vector<SortKey> keys = {{"s", false}, {"k", true}};
  QueryContext ctx;
  // The reference is sorted before the smaller budget takes effect. Moved below it, the call would
  // spill too and the test would compare the external sort with itself.
  Result<SortedTable> in_memory = sort_table(table.columns, table.names, keys, ctx, 0, 1, nullptr, std::nullopt);
  ASSERT_TRUE(in_memory.ok());
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  testing::BudgetFor budget(500 * ROW_WIDTH);
  const uint64_t spills = runtime().spill_counter.load();
  // A context of its own, so that rows_out below counts the rows of the spilled sort alone.
  QueryContext spilled_ctx;
  Result<SortedTable> spilled = sort_table(table.columns, table.names, keys, spilled_ctx, 0, 1, nullptr, std::nullopt);
  ASSERT_TRUE(spilled.ok()) << spilled.error().to_string();
  // Shows that the call really took the external route, and exactly once. Without this the
  // comparisons would also pass if both sorts ran in memory.
  EXPECT_EQ(runtime().spill_counter.load(), spills + 1);
  EXPECT_EQ(spilled->names, table.names);
  ASSERT_EQ(spilled->columns.size(), in_memory->columns.size());
  for (size_t column = 0; column < spilled->columns.size(); ++column) {
    EXPECT_EQ(spilled->columns[column]->lanes, table.rows());
    // This column contains NaN, which is unequal to itself, so comparing the values directly would
    // fail even for identical columns.
    if (column == 2) continue;  // floats: the row numbers below settle their order
    if (column == 1) {
      EXPECT_EQ(flatten_vector_strs(spilled->columns[1].get()).values.size(), table.rows());
      continue;
    }
    EXPECT_EQ(int_values_of(spilled->columns[column].get()), int_values_of(in_memory->columns[column].get())) << column;
  }
  EXPECT_EQ(spilled_ctx.rows_out.load(), table.rows());
  EXPECT_TRUE(entries_of(root.path()).empty());
}

// Over the budget, a column whose gathered slices are all one value (a Constant leaf of the whole
// slice) and a key column in reverse order come out in blocks a column may hold, equal to the
// in-memory sort.
TEST(ExternalSort, SortTableOverTheBudgetCutsLongLeaves) {
  constexpr int64_t ROWS = 70'000;
  IntBuilder keys = new_int_builder(Kind::Int);
  IntBuilder same = new_int_builder(Kind::Int);
  for (int64_t row = 0; row < ROWS; ++row) {
    // Keys run from 70,000 down to 1, so the ascending sort reverses the table and sorted row r
    // holds r + 1.
    push_int(keys, ROWS - row);
    push_int(same, 7);
  }
  const std::vector<CellRef> columns = {build_int_vector(std::move(keys)), build_int_vector(std::move(same))};
  const std::vector<std::string> names = {"k", "c"};
  const std::vector<SortKey> sort_keys = {{"k", false}};
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  // Two Int columns take 16 bytes per row, so the budget is worth 10,000 of the 70,000 rows.
  testing::BudgetFor budget(10'000 * 16);
  QueryContext ctx;
  const uint64_t spills = runtime().spill_counter.load();
  Result<SortedTable> spilled = sort_table(columns, names, sort_keys, ctx, 0, 1, nullptr, std::nullopt);
  ASSERT_TRUE(spilled.ok()) << spilled.error().to_string();
  EXPECT_EQ(runtime().spill_counter.load(), spills + 1);
  std::vector<int64_t> expected_keys;
  for (int64_t row = 0; row < ROWS; ++row) expected_keys.push_back(row + 1);
  EXPECT_EQ(int_values_of(spilled->columns[0].get()), expected_keys);
  EXPECT_EQ(int_values_of(spilled->columns[1].get()), std::vector<int64_t>(ROWS, 7));
  for (const CellRef& column : spilled->columns) {
    // Checks the length of each leaf, because the value comparisons above flatten the column and
    // would not notice a leaf that is too long.
    for (const CellRef& leaf : flatten_directory(column.get())) EXPECT_LE(leaf->lanes, BLOCK_LANES);
  }
  EXPECT_TRUE(entries_of(root.path()).empty());
}

// Over the budget on several workers, a table of every lane type with nulls and more rows than
// one gather slice holds: each column equals the in-memory sort's, value and validity.
TEST(ExternalSort, SortTableOverTheBudgetGathersEveryKindInSlices) {
  constexpr uint64_t ROWS = 300'000;
  std::mt19937_64 random(5);
  IntBuilder keys = new_int_builder(Kind::Int);
  IntBuilder dates = new_int_builder(Kind::Date);
  FloatBuilder floats = new_float_builder();
  BoolBuilder bools = new_bool_builder();
  StrBuilder texts = new_str_builder();
  for (uint64_t row = 0; row < ROWS; ++row) {
    push_int(keys, static_cast<int64_t>(random() % 5'000));
    random() % 7 == 0 ? push_int_null(dates) : push_int(dates, static_cast<int64_t>(random() % 40'000));
    // Multiples of 1/8 are exact in binary and none is NaN, so these floats can be compared
    // directly, unlike those of random_table.
    random() % 9 == 0 ? push_float_null(floats) : push_float(floats, static_cast<double>(random() % 1'000) / 8);
    random() % 5 == 0 ? push_bool_null(bools) : push_bool(bools, static_cast<uint8_t>(random() % 2));
    // 300,000 rows share at most 100,000 names, so many rows tie on the first key and the second
    // key has to order them. Rows equal in both keep their input order.
    const std::string text = "name " + std::to_string(random() % 100'000);
    random() % 11 == 0 ? push_str_null(texts) : push_str(texts, text.data(), text.size());
  }
  const std::vector<CellRef> columns = {build_int_vector(std::move(keys)), build_int_vector(std::move(dates)),
                                        build_float_vector(std::move(floats)), build_bool_vector(std::move(bools)),
                                        build_str_vector(std::move(texts))};
  const std::vector<std::string> names = {"k", "d", "f", "b", "s"};
  const std::vector<SortKey> sort_keys = {{"s", false}, {"k", true}};
  // Set before the first sort, so both sorts run with the same number of workers.
  testing::WorkersFor workers(4);
  QueryContext ctx;
  Result<SortedTable> in_memory = sort_table(columns, names, sort_keys, ctx, 0, 1, nullptr, std::nullopt);
  ASSERT_TRUE(in_memory.ok());
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  // 8 bytes per row is the width of the key column alone, so the five columns together are well
  // over the budget.
  testing::BudgetFor budget(ROWS * 8);
  const uint64_t spills = runtime().spill_counter.load();
  QueryContext spilled_ctx;
  Result<SortedTable> spilled = sort_table(columns, names, sort_keys, spilled_ctx, 0, 1, nullptr, std::nullopt);
  ASSERT_TRUE(spilled.ok()) << spilled.error().to_string();
  EXPECT_EQ(runtime().spill_counter.load(), spills + 1);
  ASSERT_EQ(spilled->columns.size(), columns.size());
  // Validity must match in every row, but values are compared only where a row is valid, since the
  // slot of a null carries no meaning. Comparing validity first also settles that both sides have
  // the same length.
  const auto same_flat = [](const auto& a, const auto& b, const std::string& name) {
    ASSERT_EQ(a.validity, b.validity) << name;
    for (size_t row = 0; row < a.values.size(); ++row) {
      if (a.validity[row] != 0) {
        ASSERT_EQ(a.values[row], b.values[row]) << name << " row " << row;
      }
    }
  };
  for (size_t column : {0, 1}) {
    same_flat(flatten_vector_ints(spilled->columns[column].get()), flatten_vector_ints(in_memory->columns[column].get()),
              names[column]);
  }
  same_flat(flatten_vector_floats(spilled->columns[2].get()), flatten_vector_floats(in_memory->columns[2].get()), "f");
  same_flat(flatten_vector_bools(spilled->columns[3].get()), flatten_vector_bools(in_memory->columns[3].get()), "b");
  same_flat(flatten_vector_strs(spilled->columns[4].get()), flatten_vector_strs(in_memory->columns[4].get()), "s");
  // Dates are flattened as plain integers above, so a column that came back as Int would pass that
  // comparison. The kind needs its own check.
  EXPECT_EQ(spilled->columns[1]->kind, Kind::Date);
  for (const CellRef& column : spilled->columns) {
    EXPECT_EQ(column->lanes, ROWS);
    for (const CellRef& leaf : flatten_directory(column.get())) EXPECT_LE(leaf->lanes, BLOCK_LANES);
  }
  EXPECT_TRUE(entries_of(root.path()).empty());
}

}  // namespace
}  // namespace tarvik
