// Wall time of one call and the median of a set of timings, for benchmarks that print their own
// ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace tarvik::bench {

template <class Run>
double seconds_of(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace tarvik::bench
