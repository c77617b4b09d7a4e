// The unary numeric kernels over whole Int and Float columns: negation, absolute value, the
// one-argument math functions, power with a literal exponent and clipping to literal bounds. Each
// decodes its column into flat lanes, computes every lane (null lanes too; their validity passes
// through unchanged) and builds a fresh column in blocks of BLOCK_LANES rows. Integer arithmetic
// wraps; float results are those of the platform's math library. Every other kind is a Type error.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "error.h"
#include "exec/prog.h"
#include "plan/expr.h"

namespace tarvik {

// The lane functions, shared by the whole-column kernels and their tests.
int64_t negate_int(int64_t x) noexcept;  // wraps: INT64_MIN stays INT64_MIN
int64_t abs_int(int64_t x) noexcept;     // wraps likewise
double round_half_away(double x) noexcept;
double float_sign(double x) noexcept;  // NaN gives the canonical quiet NaN, both zeros +0.0
int64_t int_sign(int64_t x) noexcept;  // -1, 0 or 1
// Negation flips the sign bit and absolute value clears it; nothing else of a NaN changes.
double negate_float(double x) noexcept;
double abs_float(double x) noexcept;
// One MathOp of one f64, as the C library computes it (Sign and Round as above).
double math_lane(MathOp op, double x);
// Clamping to [low, high]: strict comparisons, so a lane equal to a bound (-0.0 against 0.0 too)
// keeps its bits, and a NaN lane stays NaN.
inline int64_t clip_int_lane(int64_t x, int64_t low, int64_t high) noexcept { return x < low ? low : (x < high ? x : high); }
inline double clip_float_lane(double x, double low, double high) noexcept {
  return x < low ? low : (high < x ? high : x);
}

KernelResult<CellRef> negate_column(const Cell* column);
KernelResult<CellRef> abs_column(const Cell* column);
// Round, Floor and Ceil of an Int column give the column itself; Sign of Int stays Int; every
// other case gives Float.
KernelResult<CellRef> math_unary_column(const Cell* column, MathOp op);
// Float always: pow(x, exponent) per lane.
KernelResult<CellRef> pow_scalar_column(const Cell* column, double exponent);
// Int columns take Int bounds only, Float columns Int or Float bounds; lo > hi or a NaN bound is
// Type. -0.0 against a bound of 0.0 stays -0.0, NaN lanes stay.
KernelResult<CellRef> clip_column(const Cell* column, const LitValue& lo, const LitValue& hi);

// The entries in the table of column kernels.
KernelResult<CellRef> neg_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> abs_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> math_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> pow_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> clip_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
