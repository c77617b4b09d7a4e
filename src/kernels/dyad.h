// The arithmetic kernel: two columns combined row by row under Add, Sub, Mul, Div or Mod into a new
// column whose kind follows from the operand kinds (Int, Float, or a temporal kind). Int Add, Sub
// and Mul wrap, every division runs in f64, Int Mod is the truncated remainder with 0 for a divisor
// of 0 or -1, Float Mod is fmod; a row is null where either operand row is null. Integer work folds
// nulls, constants and arithmetic sequences into single cells and computes frame-of-reference
// blocks in their packed widths. The program runners reach `arith_columns` through the table of
// column kernels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "alloc.h"
#include "blockpool.h"
#include "blocks.h"
#include "error.h"
#include "exec/prog.h"
#include "plan/expr.h"
#include "scratch.h"

namespace tarvik {

inline constexpr const char* DIV_LOWERS_TO_F64 = "div lowers to f64";

// --- Lane operations ------------------------------------------------------------------------------
//
// One functor per operation, with the Int and Float overloads; the loops below are instances of
// them. Int overloads wrap modulo 2^64 and never trap.

struct AddLanes {
  int64_t operator()(int64_t a, int64_t b) const noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  }
  double operator()(double a, double b) const noexcept { return a + b; }
};

struct SubLanes {
  int64_t operator()(int64_t a, int64_t b) const noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  }
  double operator()(double a, double b) const noexcept { return a - b; }
};

struct MulLanes {
  int64_t operator()(int64_t a, int64_t b) const noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
  }
  double operator()(double a, double b) const noexcept { return a * b; }
};

// Division has only the float form: Int division is computed in f64 before it reaches a loop.
struct DivLanes {
  double operator()(double a, double b) const noexcept { return a / b; }
};

// The guard runs before `%`: INT64_MIN % -1 traps, and x % 0 is undefined.
struct ModLanes {
  int64_t operator()(int64_t a, int64_t b) const noexcept { return b == 0 || b == -1 ? 0 : a % b; }
  double operator()(double a, double b) const noexcept;  // fmod
};

// The truncated remainder by one divisor fixed for a whole loop, through a multiply by its
// precomputed reciprocal instead of a hardware division (which costs several times more per lane).
// The remainder depends on |d| only, so the reciprocal is that of |d| (2 ..= 2^63): with
// l = ceil(log2 |d|) and m = 2^64 + multiplier = 1 + floor(2^(63 + l) / |d|), the quotient
// trunc(a / |d|) = ((a + mulhi(a, m - 2^64)) >> (l - 1)) - (a < 0 ? -1 : 0) for every int64 a (the
// sum is mulhi(a, m), which always fits). A divisor of 0, 1 or -1 gives 0 and never reaches it.
class ModByConstant {
 public:
  explicit ModByConstant(int64_t divisor) noexcept;

  int64_t operator()(int64_t a) const noexcept {
    const auto high = static_cast<int64_t>((static_cast<__int128>(a) * multiplier_) >> 64);
    const auto sum = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(high));
    const uint64_t quotient = static_cast<uint64_t>(sum >> shift_) - static_cast<uint64_t>(a >> 63);
    return static_cast<int64_t>(static_cast<uint64_t>(a) - quotient * divisor_);
  }

 private:
  uint64_t divisor_;    // |d|
  int64_t multiplier_;  // m - 2^64, in [-(2^63 - 1), 0]
  unsigned shift_;      // l - 1
};

// Calls f with the functor of `op` (Div stops: it never reaches integer lanes).
template <class F>
decltype(auto) with_int_arith_op(ArithOp op, F&& f) {
  switch (op) {
    case ArithOp::Add: return f(AddLanes{});
    case ArithOp::Sub: return f(SubLanes{});
    case ArithOp::Mul: return f(MulLanes{});
    case ArithOp::Mod: return f(ModLanes{});
    default: stop_unreachable(DIV_LOWERS_TO_F64);
  }
}

template <class F>
decltype(auto) with_float_arith_op(ArithOp op, F&& f) {
  switch (op) {
    case ArithOp::Add: return f(AddLanes{});
    case ArithOp::Sub: return f(SubLanes{});
    case ArithOp::Mul: return f(MulLanes{});
    case ArithOp::Div: return f(DivLanes{});
    default: return f(ModLanes{});
  }
}

int64_t arith_int(ArithOp op, int64_t a, int64_t b);
double arith_float(ArithOp op, double a, double b);

// --- Whole columns --------------------------------------------------------------------------------

// `left op right` row by row. Lengths are tested first (equal, or one side of 1 row broadcast;
// Shape otherwise), then kinds (Type for a pair outside the result-kind table).
KernelResult<CellRef> arith_columns(ArithOp op, const Cell* left, const Cell* right);

// The kind `left op right` gives, or none (Type).
std::optional<Kind> arith_result_kind(ArithOp op, Kind left, Kind right);

// The integer path: Add, Sub, Mul or Mod of two Int-laned columns over n rows (either side possibly
// 1 row, broadcast), as a column of `result_kind`. Never an error.
CellRef arith_int_columns(ArithOp op, const Cell* left, const Cell* right, uint64_t n, Kind result_kind);

// What an integer operand is without reading its lanes: all null, one constant, an arithmetic
// sequence (start and step), or lanes that must be computed.
struct IntForm {
  enum class Tag : uint8_t { Null, Constant, Sequence, Lanes };
  Tag tag;
  int64_t value = 0;  // the constant, or the sequence start
  int64_t step = 0;
};

// The form of `left op right` when it needs no lane work (null, constant or sequence), or none.
// Start and step wrap like the lanes would.
std::optional<IntForm> fold_int_forms(ArithOp op, IntForm left, IntForm right);

// The Int cell of `lanes` lanes that a pair of blocks folds into without lane work (null, constant
// or sequence), or none.
CellRef fold_int_blocks(ArithOp op, const Block& left, const Block& right, uint64_t lanes);

// --- Loops over narrow lanes ----------------------------------------------------------------------
//
// The two lane loops every integer kernel runs, whole-column and in-flight alike: lanes of any
// width (8 to 64 bits) whose values are base + lane, widened inside the loop so that no operand is
// copied into a wider array first. The op is chosen once per call, outside the loop.

// Writes one result per lane at dst, which has room for them: `v op scalar`, or `scalar op v` when
// `scalar_left`.
template <class T>
void arith_scalar_into(ArithOp op, std::span<const T> lanes, int64_t base, int64_t scalar, bool scalar_left,
                       int64_t* const dst) {
  const size_t count = lanes.size();
  const T* const src = lanes.data();
  // Add, and Sub with the scalar on the right, fold the base and the scalar into one constant, so
  // that the lanes are never widened before the one addition.
  if (op == ArithOp::Add || (op == ArithOp::Sub && !scalar_left)) {
    const int64_t offset = op == ArithOp::Add ? AddLanes{}(base, scalar) : SubLanes{}(base, scalar);
    const auto k = static_cast<uint64_t>(offset);
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<int64_t>(k + static_cast<uint64_t>(src[i]));
    return;
  }
  const auto b = static_cast<uint64_t>(base);
  if (op == ArithOp::Mod && !scalar_left) {
    // A divisor of 0, 1 or -1 gives 0 in every lane without dividing; any other is a reciprocal.
    if (scalar >= -1 && scalar <= 1) {
      std::fill(dst, dst + count, int64_t{0});
      return;
    }
    const ModByConstant mod(scalar);
    for (size_t i = 0; i < count; ++i) dst[i] = mod(static_cast<int64_t>(b + static_cast<uint64_t>(src[i])));
    return;
  }
  with_int_arith_op(op, [&](auto f) {
    if (scalar_left) {
      for (size_t i = 0; i < count; ++i) dst[i] = f(scalar, static_cast<int64_t>(b + static_cast<uint64_t>(src[i])));
    } else {
      for (size_t i = 0; i < count; ++i) dst[i] = f(static_cast<int64_t>(b + static_cast<uint64_t>(src[i])), scalar);
    }
  });
}

// Writes (bl + l) op (br + r) over the shorter side at dst, which has room for them; returns the
// count. The two sides may have different widths.
template <class L, class R>
size_t arith_lanes_into(ArithOp op, std::span<const L> left, int64_t left_base, std::span<const R> right,
                        int64_t right_base, int64_t* const dst) {
  const size_t count = std::min(left.size(), right.size());
  const auto bl = static_cast<uint64_t>(left_base);
  const auto br = static_cast<uint64_t>(right_base);
  if (op == ArithOp::Add) {
    const uint64_t bases = bl + br;
    for (size_t i = 0; i < count; ++i) {
      dst[i] = static_cast<int64_t>(bases + static_cast<uint64_t>(left[i]) + static_cast<uint64_t>(right[i]));
    }
    return count;
  }
  with_int_arith_op(op, [&](auto f) {
    for (size_t i = 0; i < count; ++i) {
      dst[i] = f(static_cast<int64_t>(bl + static_cast<uint64_t>(left[i])),
                 static_cast<int64_t>(br + static_cast<uint64_t>(right[i])));
    }
  });
  return count;
}


// Lanes of one width whose values are base + lane, against a scalar: appends one result per lane,
// `v op c`, or `c op v` when `scalar_left`.
void arith_scalar_u8(ArithOp op, std::span<const uint8_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                     BlockVector<int64_t>& out);
void arith_scalar_u16(ArithOp op, std::span<const uint16_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                      BlockVector<int64_t>& out);
void arith_scalar_u32(ArithOp op, std::span<const uint32_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                      BlockVector<int64_t>& out);
void arith_scalar_u64(ArithOp op, std::span<const uint64_t> lanes, int64_t base, int64_t scalar, bool scalar_left,
                      BlockVector<int64_t>& out);

// Two lane arrays of one width with their bases, over the shorter: appends (bl + l) op (br + r).
// The 64-bit loop is its instance over widened values (bases 0).
template <class T>
void arith_same_width(ArithOp op, std::span<const T> left, int64_t left_base, std::span<const T> right,
                      int64_t right_base, BlockVector<int64_t>& out);

// Empties `out` and writes base + lane for every lane of the given width.
void widen_narrow_ints(const NarrowInts& narrow, NarrowWidth width, BlockVector<int64_t>& out);

// The entry of the arithmetic op in the table of column kernels: two inputs, the op's code.
KernelResult<CellRef> arith_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
