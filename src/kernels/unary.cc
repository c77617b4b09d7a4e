/*
 * Applies one function to every lane of an Int or Float column and builds the result column. The
 * `*_op` entries pick the single input and the literals out of the Op and hand over to the
 * `*_column` functions, which check the kind first and return a Type error before any lane is
 * touched. Those functions then choose a lane function and run it through map_lanes, directly or
 * by way of map_as_floats when the result must be Float. No state is kept between calls.
 */
#include "kernels/unary.h"

#include <bit>
#include <cmath>
#include <optional>

#include "builder.h"
#include "flatten.h"
#include "kernels/nulltest.h"

namespace tarvik {

namespace {

constexpr uint64_t CANONICAL_NAN = 0x7ff8000000000000ULL;
constexpr uint64_t SIGN_BIT = 0x8000000000000000ULL;

// The column's kind when it is Int or Float, else none (the kernels' Type).
std::optional<Kind> numeric_kind(const Cell* column) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (kind == Kind::Int || kind == Kind::Float) return kind;
  return std::nullopt;
}

// Every lane of the column through `f` into a fresh column of the builder's kind.
template <class In, class Out, class F>
CellRef map_lanes(const FlatColumn<In>& flat, F&& f) {
  // Lanes under nulls go through `f` as well, so `f` must accept any value without trapping; this
  // is why the integer lane functions wrap.
  BlockVector<Out> out(flat.values.size());
  for (size_t i = 0; i < flat.values.size(); ++i) out[i] = f(flat.values[i]);
  const std::span<const uint8_t> validity(flat.validity.data(), flat.validity.size());
  if constexpr (std::is_same_v<Out, double>) {
    FloatBuilder builder = new_float_builder();
    extend_float_builder(builder, out.data(), out.size(), validity);
    return build_float_vector(std::move(builder));
  } else {
    IntBuilder builder = new_int_builder(Kind::Int);
    extend_int_builder(builder, out.data(), out.size(), validity);
    return build_int_vector(std::move(builder));
  }
}

// Int lanes converted to f64 (nearest, ties to even) and mapped to Float, or Float lanes mapped.
template <class F>
CellRef map_as_floats(const Cell* column, Kind kind, F&& f) {
  // Above 2^53 the conversion can round: 9007199254740993 reaches `f` as 9007199254740992.0.
  if (kind == Kind::Int) {
    return map_lanes<int64_t, double>(flatten_vector_ints(column),
                                      [&](int64_t x) { return f(static_cast<double>(x)); });
  }
  return map_lanes<double, double>(flatten_vector_floats(column), f);
}

// Clears bits first, then flips. Working on the bits rather than with arithmetic keeps a NaN's
// payload and handles zeros: flipping SIGN_BIT turns 0.0 into -0.0.
double float_with_bits(double x, uint64_t clear, uint64_t flip) {
  return std::bit_cast<double>((std::bit_cast<uint64_t>(x) & ~clear) ^ flip);
}

// A bound as f64 for a Float column: Int and Float literals only.
std::optional<double> float_bound(const LitValue& bound) {
  if (bound.tag == LitTag::Int) return static_cast<double>(bound.integer);
  if (bound.tag == LitTag::Float) return bound.number;
  return std::nullopt;
}

}  // namespace

// Subtracts as unsigned because signed negation of INT64_MIN is undefined behaviour. Unsigned, 0 -
// 2^63 is 2^63 again, which converts back to INT64_MIN.
int64_t negate_int(int64_t x) noexcept { return static_cast<int64_t>(0 - static_cast<uint64_t>(x)); }

// The result can be negative in one case, INT64_MIN, so callers can't rely on x >= 0 afterwards.
int64_t abs_int(int64_t x) noexcept { return x >= 0 ? x : negate_int(x); }

// Halves move away from zero whatever the current rounding mode: 2.5 gives 3.0 and -2.5 gives
// -3.0.
double round_half_away(double x) noexcept { return std::round(x); }

// Arguments outside a function's domain raise no kernel error: log(0.0) is -infinity, and
// log(-1.0) and sqrt(-1.0) are NaN.
double math_lane(MathOp op, double x) {
  switch (op) {
    case MathOp::Log: return std::log(x);
    case MathOp::Log1p: return std::log1p(x);
    case MathOp::Exp: return std::exp(x);
    case MathOp::Sqrt: return std::sqrt(x);
    case MathOp::Sign: return float_sign(x);
    case MathOp::Round: return round_half_away(x);
    case MathOp::Floor: return std::floor(x);
    case MathOp::Ceil: return std::ceil(x);
  }
  stop_unreachable("math operator codes are 0..=7");
}

// Each comparison counts as 0 or 1, so -5 gives 0 - 1 = -1 without a branch.
int64_t int_sign(int64_t x) noexcept { return (x > 0) - (x < 0); }

double negate_float(double x) noexcept { return float_with_bits(x, 0, SIGN_BIT); }

double abs_float(double x) noexcept { return float_with_bits(x, SIGN_BIT, 0); }

double float_sign(double x) noexcept {
  // Only NaN differs from itself. Without this test a NaN would fail both comparisons below and
  // come out as 0.0.
  if (x != x) return std::bit_cast<double>(CANONICAL_NAN);
  if (x > 0) return 1.0;
  if (x < 0) return -1.0;
  return 0.0;
}

KernelResult<CellRef> negate_column(const Cell* column) {
  const std::optional<Kind> kind = numeric_kind(column);
  if (!kind) return KernelError::type();
  if (*kind == Kind::Int) return map_lanes<int64_t, int64_t>(flatten_vector_ints(column), negate_int);
  return map_lanes<double, double>(flatten_vector_floats(column), negate_float);
}

KernelResult<CellRef> abs_column(const Cell* column) {
  const std::optional<Kind> kind = numeric_kind(column);
  if (!kind) return KernelError::type();
  if (*kind == Kind::Int) return map_lanes<int64_t, int64_t>(flatten_vector_ints(column), abs_int);
  return map_lanes<double, double>(flatten_vector_floats(column), abs_float);
}

KernelResult<CellRef> math_unary_column(const Cell* column, MathOp op) {
  const std::optional<Kind> kind = numeric_kind(column);
  if (!kind) return KernelError::type();
  if (*kind == Kind::Int) {
    // Integers are already whole, so no lane is computed. The result is the input cell and not a
    // fresh column, so it must not be changed in place as if it were the caller's own.
    if (op == MathOp::Round || op == MathOp::Floor || op == MathOp::Ceil) return CellRef::share(const_cast<Cell*>(column));
    if (op == MathOp::Sign) {
      return map_lanes<int64_t, int64_t>(flatten_vector_ints(column), int_sign);
    }
  }
  // Int columns get here for Log, Log1p, Exp and Sqrt, Float columns for every operator.
  return map_as_floats(column, *kind, [op](double x) { return math_lane(op, x); });
}

KernelResult<CellRef> pow_scalar_column(const Cell* column, double exponent) {
  const std::optional<Kind> kind = numeric_kind(column);
  if (!kind) return KernelError::type();
  // Int lanes are raised as doubles, so 3 to the power 2 gives 9.0. A negative finite lane with a
  // finite fractional exponent gives NaN, not an error.
  return map_as_floats(column, *kind, [exponent](double x) { return std::pow(x, exponent); });
}

KernelResult<CellRef> clip_column(const Cell* column, const LitValue& lo, const LitValue& hi) {
  const std::optional<Kind> kind = numeric_kind(column);
  if (!kind) return KernelError::type();
  if (*kind == Kind::Int) {
    // A Float bound is refused here even when it is whole, such as 10.0. The order check matters
    // because clip_int_lane tests `low` first and would return a value above `high` if the bounds
    // were crossed.
    if (lo.tag != LitTag::Int || hi.tag != LitTag::Int || lo.integer > hi.integer) return KernelError::type();
    const int64_t low = lo.integer;
    const int64_t high = hi.integer;
    return map_lanes<int64_t, int64_t>(flatten_vector_ints(column),
                                       [=](int64_t x) { return clip_int_lane(x, low, high); });
  }
  const std::optional<double> low = float_bound(lo);
  const std::optional<double> high = float_bound(hi);
  // NaN needs its own tests, since `*high < *low` is false when either side is NaN. The
  // missing-bound tests come first so that neither optional is read while empty. Equal and
  // infinite bounds are accepted.
  if (!low || !high || std::isnan(*low) || std::isnan(*high) || *high < *low) return KernelError::type();
  return map_lanes<double, double>(flatten_vector_floats(column),
                                   [low = *low, high = *high](double x) { return clip_float_lane(x, low, high); });
}

KernelResult<CellRef> neg_op(const Op&, std::span<const Cell* const> inputs) {
  return negate_column(single_kernel_input(inputs));
}

KernelResult<CellRef> abs_op(const Op&, std::span<const Cell* const> inputs) {
  return abs_column(single_kernel_input(inputs));
}

KernelResult<CellRef> math_op(const Op& op, std::span<const Cell* const> inputs) {
  // The range is checked before the cast, so that math_unary_column receives only codes 0 to 7.
  if (op.code > 7) stop_unreachable("math operator codes are 0..=7");
  return math_unary_column(single_kernel_input(inputs), static_cast<MathOp>(op.code));
}

KernelResult<CellRef> pow_op(const Op& op, std::span<const Cell* const> inputs) {
  return pow_scalar_column(single_kernel_input(inputs), op.exponent);
}

KernelResult<CellRef> clip_op(const Op& op, std::span<const Cell* const> inputs) {
  return clip_column(single_kernel_input(inputs), op.lower, op.upper);
}

}  // namespace tarvik
