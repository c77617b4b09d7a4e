// The as-of join's Backward match with one by-key: 10M left rows against 10M right rows, an Int
// on-key and an Int by-key of 1,000 values, in two layouts: grouped (the rows of each key together,
// times ascending within the key: 1,000 runs of 10,000 rows) and interleaved (the whole side in
// time order, the key drawn afresh for every row, so nearly every row is a run of its own). The
// threaded one-by-key path runs against the generic path on the same columns, both in every
// iteration; "vs_ref" is the median of the generic path's time over the threaded path's (above 1
// means the threaded path is faster), on one worker and on every core. Both give the same match
// list, which the benchmark checks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "exec/asof/generic.h"
#include "exec/asof/one_by_key.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 10'000'000;
constexpr uint64_t KEYS = 1'000;

// Columns: the by-key, then the on-key (times ascending in steps of 0 to 3, within each key when
// grouped, over the whole side when interleaved).
std::vector<CellRef> make_side(uint64_t seed, bool grouped) {
  std::mt19937_64 random(seed);
  IntBuilder keys = new_int_builder(Kind::Int);
  IntBuilder times = new_int_builder(Kind::Int);
  int64_t time = 0;
  for (uint64_t row = 0; row < ROWS; ++row) {
    if (grouped) {
      if (row % (ROWS / KEYS) == 0) time = static_cast<int64_t>(random() % 16);
      keys.push(static_cast<int64_t>(row / (ROWS / KEYS)));
    } else {
      keys.push(static_cast<int64_t>(random() % KEYS));
    }
    time += static_cast<int64_t>(random() % 4);
    times.push(time);
  }
  std::vector<CellRef> columns;
  columns.push_back(build_int_vector(std::move(keys)));
  columns.push_back(build_int_vector(std::move(times)));
  return columns;
}

bool same_matches(const AsofMatches& a, const AsofMatches& b) {
  if (a.size() != b.size()) return false;
  for (uint64_t row = 0; row < a.size(); ++row) {
    if (a[row].present() != b[row].present() || (a[row].present() && a[row].row != b[row].row)) return false;
  }
  return true;
}

// Arguments: 1 for the grouped layout, workers (0: every core).
void BM_AsofOneKey(benchmark::State& state) {
  const bool grouped = state.range(0) != 0;
  const std::vector<CellRef> left = make_side(1, grouped);
  const std::vector<CellRef> right = make_side(2, grouped);
  set_workers(static_cast<uint64_t>(state.range(1)));
  const std::vector<uint64_t> by = {0};
  KernelResult<AsofMatches> threaded = KernelError::shape();
  KernelResult<AsofMatches> generic = KernelError::shape();
  bench::time_against(
      state, ROWS, true,
      [&] {
        QueryContext ctx;
        threaded = asof_one_by_key(left[0].get(), right[0].get(), left[1].get(), right[1].get(), {}, ctx);
        benchmark::DoNotOptimize(threaded);
      },
      [&] {
        QueryContext ctx;
        generic = asof_generic(left, by, 1, right, by, 1, AsofStrategy::Backward, {}, ctx);
        benchmark::DoNotOptimize(generic);
      });
  if (!threaded.ok() || !generic.ok() || !same_matches(threaded.value(), generic.value())) {
    state.SkipWithError("the paths give different matches");
  }
  state.counters["workers"] = static_cast<double>(effective_worker_count());
  set_workers(0);
}

BENCHMARK(BM_AsofOneKey)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->ArgNames({"grouped", "workers"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
