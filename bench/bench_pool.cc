// Overhead of the worker pool: an empty run of 8 tasks (queueing, wake-ups, the submitter's wait)
// and a run of 10,000 tiny jobs (per-entry cost of the queue and the helping submitter).
#include <benchmark/benchmark.h>

#include <atomic>

#include "pool.h"

namespace {

void empty_run_of_8_tasks(benchmark::State& state) {
  for (auto _ : state) {
    tarvik::run_pool_tasks(8, [](uint64_t) {});
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("runs");
}
BENCHMARK(empty_run_of_8_tasks)->UseRealTime();

void tiny_jobs_10000(benchmark::State& state) {
  std::atomic<uint64_t> sum{0};
  for (auto _ : state) {
    tarvik::run_pool_tasks(10'000, [&](uint64_t index) { sum.fetch_add(index, std::memory_order_relaxed); });
  }
  benchmark::DoNotOptimize(sum.load());
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.SetLabel("jobs");
}
BENCHMARK(tiny_jobs_10000)->UseRealTime();

}  // namespace
