// Timing a subject against a reference measured in the same run, back to back in every iteration,
// so that the load of a shared machine weighs on both alike. The counter "vs_ref" is the median over
// iterations of one time over the other; the benchmark's own time is the subject's.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tarvik::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_of(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Runs subject then reference once per iteration; vs_ref is the median of subject time / reference
// time when `speedup` is false (below 2 means within 2x), of reference time / subject time when it is
// true (above 1 means the subject is faster). `counter` names the ratio in the output.
template <class Subject, class Reference>
void time_against(benchmark::State& state, uint64_t items, bool speedup, Subject&& subject, Reference&& reference,
                  const char* counter = "vs_ref") {
  std::vector<double> ratios;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    subject();
    const Clock::time_point middle = Clock::now();
    reference();
    const Clock::time_point end = Clock::now();
    const double subject_seconds = seconds_of(middle - start);
    const double reference_seconds = seconds_of(end - middle);
    state.SetIterationTime(subject_seconds);
    ratios.push_back(speedup ? reference_seconds / subject_seconds : subject_seconds / reference_seconds);
  }
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<ptrdiff_t>(ratios.size() / 2), ratios.end());
  state.counters[counter] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}

// vs_ref: subject time over reference time.
template <class Subject, class Reference>
void compare(benchmark::State& state, uint64_t items, Subject&& subject, Reference&& reference) {
  time_against(state, items, false, subject, reference);
}

// "ratio": subject time over reference time, with a label saying which roads were compared.
template <class Subject, class Reference>
void compare_roads(benchmark::State& state, uint64_t items, Subject&& subject, Reference&& reference,
                   const char* label) {
  time_against(state, items, false, subject, reference, "ratio");
  state.SetLabel(label);
}

// The median wall time of `runs` calls of run(), for programs that print their own figures.
template <class Run>
double median_seconds(int runs, Run&& run) {
  std::vector<double> seconds;
  for (int attempt = 0; attempt < runs; ++attempt) {
    const Clock::time_point start = Clock::now();
    run();
    seconds.push_back(seconds_of(Clock::now() - start));
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

}  // namespace tarvik::bench
