// The comparison operator codes, shared by expressions, compiled programs and the kernels that
// compare encoded blocks: one enum, so a code read from any of them means the same operator. Also
// the IEEE total order of floats that every ordering of float values (sorts, medians, sort codes)
// goes through, so that NaN and -0.0 land in the same place whichever routine orders them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "error.h"

namespace tarvik {

enum class CmpOp : uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

// Whether an ordering op (Lt, Le, Gt or Ge) holds between two values whose difference has the sign
// of d.
inline bool order_holds(CmpOp op, int64_t d) noexcept {
  switch (op) {
    case CmpOp::Lt: return d < 0;
    case CmpOp::Le: return d <= 0;
    case CmpOp::Gt: return d > 0;
    default: return d >= 0;
  }
}

// Byte strings compared as unsigned bytes over their common length, then the shorter string first
// (a proper prefix sorts before the longer string). Every string comparison of the engine, on
// whatever encoding, answers through this one rule.
inline bool compare_str_op(CmpOp op, std::string_view a, std::string_view b) noexcept {
  if (op == CmpOp::Eq) return a == b;
  if (op == CmpOp::Ne) return a != b;
  const size_t common = std::min(a.size(), b.size());
  int64_t d = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (d == 0) d = static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  return order_holds(op, d);
}

// Calls f with the comparison functor of `op` and returns what it returns; the NaN policy is the
// IEEE one of the operators (every comparison with NaN is false but Ne).
template <class F>
decltype(auto) with_cmp(CmpOp op, F&& f) {
  switch (op) {
    case CmpOp::Eq: return f(std::equal_to<>{});
    case CmpOp::Ne: return f(std::not_equal_to<>{});
    case CmpOp::Lt: return f(std::less<>{});
    case CmpOp::Le: return f(std::less_equal<>{});
    case CmpOp::Gt: return f(std::greater<>{});
    case CmpOp::Ge: return f(std::greater_equal<>{});
  }
  stop_unreachable("comparison operators are Eq to Ge");
}

// The IEEE total order as signed integers: a negative value gets every bit but the sign flipped,
// so sign-bit NaNs come first, then -infinity, ..., -0.0, +0.0, ..., +infinity, NaNs. Comparing
// these keys is a strict weak order even over NaN, unlike comparing the doubles.
constexpr int64_t float_total_order_key(double value) noexcept {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  return static_cast<int64_t>(bits ^ (static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) >> 1));
}

}  // namespace tarvik
