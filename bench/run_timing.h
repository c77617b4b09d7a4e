// Wall time of one call, the median of a set of timings and the peak resident memory of one call,
// for benchmarks that print their own ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <utility>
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

// The kB figure of one field ("VmRSS", "VmHWM") of /proc/self/status.
inline uint64_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::stoull(line.substr(length + 1));
    }
  }
  return 0;
}

// Wall time of run() and the peak resident memory it added, in MiB: free heap memory is handed
// back to the system and the high-water mark reset first, so the peak is this call's alone and
// memory that an earlier call freed does not hide it.
template <class Run>
std::pair<double, double> time_and_peak(Run&& run) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const uint64_t before = status_kb("VmRSS");
  const double seconds = seconds_of(run);
  const uint64_t peak = status_kb("VmHWM");
  return {seconds, peak > before ? static_cast<double>(peak - before) / 1024 : 0.0};
}

}  // namespace tarvik::bench
