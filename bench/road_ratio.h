// Timing of a measured road against a reference road for the micro-benchmarks: both run in every
// iteration, interleaved, so that a noisy machine slows both alike; the "ratio" counter is the
// median over iterations of the measured road's time / the reference road's time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tarvik::bench {

template <class Run>
double seconds_of(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Measured, class Reference>
void compare_roads(benchmark::State& state, uint64_t items, Measured&& measured, Reference&& reference,
                   const char* label) {
  std::vector<double> ratios;
  for (auto _ : state) {
    const double measured_seconds = seconds_of(measured);
    const double reference_seconds = seconds_of(reference);
    ratios.push_back(measured_seconds / reference_seconds);
    state.SetIterationTime(measured_seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.SetLabel(label);
}

}  // namespace tarvik::bench
