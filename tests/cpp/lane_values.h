// The values at the edges of the Int and Float lanes (the extremes, infinity, NaN, the null of an
// optional), and the bit pattern of a double, for the tests that feed kernels their extremes and
// compare Float results bit for bit (so that NaN equals itself and -0.0 differs from 0.0).
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace tarvik::testing {

constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// A null lane in a table of expected optional values.
constexpr std::nullopt_t NUL = std::nullopt;

inline uint64_t bits(double value) { return std::bit_cast<uint64_t>(value); }

inline std::vector<uint64_t> bits_of(std::span<const double> values) {
  std::vector<uint64_t> out;
  for (double value : values) out.push_back(bits(value));
  return out;
}
inline std::vector<uint64_t> bits_of(std::initializer_list<double> values) {
  return bits_of(std::span<const double>(values.begin(), values.size()));
}

}  // namespace tarvik::testing
