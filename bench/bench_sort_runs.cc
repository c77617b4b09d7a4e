// Comparator sorting of row numbers: one Int key (2M rows in Plain, For and Delta blocks) and one
// Str key (1M rows of Views strings) prepared with prepare_sort_key and sorted by sort_rows,
// against flattening the column and stable-sorting row numbers over the flat values with a plain
// comparator; and the parallel form (runs on every worker merged in a cascade) against one run on
// one worker, with two keys. "ratio" is the median of measured time / reference time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "exec/sort/runs.h"
#include "flatten.h"
#include "vs_ref.h"
#include "runtime.h"

namespace {

using namespace tarvik;
using tarvik::bench::compare_roads;

constexpr uint64_t INT_ROWS = 2'000'000;
constexpr uint64_t STR_ROWS = 1'000'000;

// Random values, narrow random values and slowly rising values, a third of the blocks each, so the
// builder stores them as Plain, For and Delta blocks.
CellRef int_key_column() {
  std::mt19937_64 random(3);
  IntBuilder builder = new_int_builder(Kind::Int);
  int64_t running = 0;
  for (uint64_t row = 0; row < INT_ROWS; ++row) {
    switch ((row / BLOCK_LANES) % 3) {
      case 0: push_int(builder, static_cast<int64_t>(random())); break;
      case 1: push_int(builder, static_cast<int64_t>(random() % 100'000)); break;
      default: push_int(builder, running += static_cast<int64_t>(random() % 50)); break;
    }
  }
  return build_int_vector(std::move(builder));
}

CellRef str_key_column() {
  std::mt19937_64 random(4);
  StrBuilder builder = new_str_builder();
  for (uint64_t row = 0; row < STR_ROWS; ++row) {
    const std::string text = "customer-" + std::to_string(random() % 200'000) + "-region";
    push_str(builder, text.data(), text.size());
  }
  return build_str_vector(std::move(builder));
}

BlockVector<uint64_t> all_rows(uint64_t rows) {
  BlockVector<uint64_t> order(rows);
  std::iota(order.begin(), order.end(), uint64_t{0});
  return order;
}

// One ascending key: prepare and sort_rows, against flattening and a stable sort over the values.
template <class Flatten>
void sort_one_key(benchmark::State& state, const CellRef& column, const Flatten& flatten) {
  const uint64_t rows = column->lanes;
  const auto prepared_sort = [&] {
    const std::vector<PreparedSortKey> keys{{prepare_sort_key(column.get()), false}};
    BlockVector<uint64_t> order = all_rows(rows);
    sort_rows(order, keys);
    benchmark::DoNotOptimize(order.data());
  };
  const auto flat_sort = [&] {
    const auto flat = flatten(column.get());
    BlockVector<uint64_t> order = all_rows(rows);
    std::stable_sort(order.begin(), order.end(),
                     [&flat](uint64_t a, uint64_t b) { return flat.values[a] < flat.values[b]; });
    benchmark::DoNotOptimize(order.data());
  };
  compare_roads(state, rows, prepared_sort, flat_sort, "rows; ratio = sort key road / flatten and stable_sort");
}

void sort_int_key(benchmark::State& state) { sort_one_key(state, int_key_column(), flatten_vector_ints); }
void sort_str_key(benchmark::State& state) { sort_one_key(state, str_key_column(), flatten_vector_strs); }

void sort_in_runs(benchmark::State& state) {
  const CellRef ints = int_key_column();
  const CellRef strs = str_key_column();
  std::vector<PreparedSortKey> keys;
  keys.push_back({prepare_sort_key(strs.get()), true});
  keys.push_back({prepare_sort_key(ints.get()), false});
  const QueryContext ctx;
  const auto on_workers = [&](uint64_t workers) {
    Result<RowRun> order = sort_rows_in_runs(keys, STR_ROWS, workers, ctx);
    benchmark::DoNotOptimize(order.ok());
  };
  const uint64_t workers = effective_worker_count();
  compare_roads(state, STR_ROWS, [&] { on_workers(workers); }, [&] { on_workers(1); },
                "rows; ratio = runs on every worker / one run");
  state.counters["workers"] = static_cast<double>(workers);
}

BENCHMARK(sort_int_key)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(sort_str_key)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(sort_in_runs)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
