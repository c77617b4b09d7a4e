// Expression builders: the engine-side constructors behind the Python Expr methods, operators and
// module functions, reused by the plan builders, the in-place mutations and the optimiser. Each takes
// its operands by value, moves them into one new node (or a fixed shape of nodes) and never checks
// kinds; kind inference rejects badly typed trees when they enter a plan. The one thing a builder does
// check is nesting depth, so that no later recursive walk can be driven off the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "error.h"
#include "plan/expr.h"

namespace tarvik {

// The deepest expression a builder returns (a lone column has depth 1). Generous for hand-written
// and generated expressions, and small enough that every recursive walk over a tree of this depth
// stays well inside a 2 MiB worker stack.
inline constexpr uint64_t MAX_EXPR_DEPTH = 4096;
inline constexpr std::string_view EXPR_TOO_DEEP_MESSAGE = "expression nesting exceeds 4096 levels";

// Thrown by a builder whose result would be deeper than MAX_EXPR_DEPTH. The operands it was given are
// dropped (without recursion). The binding raises it as Python's RecursionError.
class ExprDepthError : public std::runtime_error {
 public:
  ExprDepthError() : std::runtime_error(std::string(EXPR_TOO_DEEP_MESSAGE)) {}
};

// Throws ExprDepthError when `expr` is deeper than MAX_EXPR_DEPTH; returns it otherwise. For trees
// made outside the builders (rewrites, deserialized plans).
Expr check_expr_depth(Expr expr);

// --- Single-input nodes ---------------------------------------------------------------------------
Expr build_abs_expr(Expr inner);
Expr build_neg_expr(Expr inner);
Expr build_not_expr(Expr inner);
Expr build_is_null_expr(Expr inner);
// Not over a new IsNull over `inner`: is-not-null has no node of its own.
Expr build_is_not_null_expr(Expr inner);
Expr build_is_nan_expr(Expr inner);
Expr build_nan_to_null_expr(Expr inner);
Expr build_str_len_expr(Expr inner);
Expr build_year_expr(Expr inner);

Expr build_math_expr(MathOp op, Expr inner);
inline Expr build_log_expr(Expr inner) { return build_math_expr(MathOp::Log, std::move(inner)); }
inline Expr build_log1p_expr(Expr inner) { return build_math_expr(MathOp::Log1p, std::move(inner)); }
inline Expr build_exp_expr(Expr inner) { return build_math_expr(MathOp::Exp, std::move(inner)); }
inline Expr build_sqrt_expr(Expr inner) { return build_math_expr(MathOp::Sqrt, std::move(inner)); }
inline Expr build_sign_expr(Expr inner) { return build_math_expr(MathOp::Sign, std::move(inner)); }
inline Expr build_round_expr(Expr inner) { return build_math_expr(MathOp::Round, std::move(inner)); }
inline Expr build_floor_expr(Expr inner) { return build_math_expr(MathOp::Floor, std::move(inner)); }
inline Expr build_ceil_expr(Expr inner) { return build_math_expr(MathOp::Ceil, std::move(inner)); }

Expr build_temporal_expr(TemporalOp op, Expr inner);
inline Expr build_month_expr(Expr inner) { return build_temporal_expr(TemporalOp::Month, std::move(inner)); }
inline Expr build_day_expr(Expr inner) { return build_temporal_expr(TemporalOp::Day, std::move(inner)); }
inline Expr build_hour_expr(Expr inner) { return build_temporal_expr(TemporalOp::Hour, std::move(inner)); }
inline Expr build_minute_expr(Expr inner) { return build_temporal_expr(TemporalOp::Minute, std::move(inner)); }
inline Expr build_second_expr(Expr inner) { return build_temporal_expr(TemporalOp::Second, std::move(inner)); }
inline Expr build_weekday_expr(Expr inner) { return build_temporal_expr(TemporalOp::Weekday, std::move(inner)); }
inline Expr build_week_expr(Expr inner) { return build_temporal_expr(TemporalOp::Week, std::move(inner)); }
inline Expr build_quarter_expr(Expr inner) { return build_temporal_expr(TemporalOp::Quarter, std::move(inner)); }
inline Expr build_ordinal_day_expr(Expr inner) {
  return build_temporal_expr(TemporalOp::OrdinalDay, std::move(inner));
}

// --- Aggregates -----------------------------------------------------------------------------------
Expr build_agg_expr(AggOp op, Expr inner);
inline Expr build_sum_expr(Expr inner) { return build_agg_expr({AggTag::Sum}, std::move(inner)); }
inline Expr build_min_expr(Expr inner) { return build_agg_expr({AggTag::Min}, std::move(inner)); }
inline Expr build_max_expr(Expr inner) { return build_agg_expr({AggTag::Max}, std::move(inner)); }
inline Expr build_mean_expr(Expr inner) { return build_agg_expr({AggTag::Mean}, std::move(inner)); }
inline Expr build_count_expr(Expr inner) { return build_agg_expr({AggTag::Count}, std::move(inner)); }
inline Expr build_first_expr(Expr inner) { return build_agg_expr({AggTag::First}, std::move(inner)); }
inline Expr build_last_expr(Expr inner) { return build_agg_expr({AggTag::Last}, std::move(inner)); }
inline Expr build_std_expr(Expr inner) { return build_agg_expr({AggTag::Std}, std::move(inner)); }
inline Expr build_median_expr(Expr inner) { return build_agg_expr({AggTag::Median}, std::move(inner)); }
inline Expr build_n_unique_expr(Expr inner) { return build_agg_expr({AggTag::NUnique}, std::move(inner)); }
inline Expr build_var_expr(Expr inner) { return build_agg_expr({AggTag::Var}, std::move(inner)); }
// `q` is stored as received; the binding has checked its range.
inline Expr build_quantile_expr(Expr inner, double q) {
  return build_agg_expr({AggTag::Quantile, q}, std::move(inner));
}
// AggPair Corr over `a` and `b`.
Expr build_corr_expr(Expr a, Expr b);

// --- Window functions ------------------------------------------------------------------------------
Expr build_window_expr(WindowOp op, Expr inner);
inline Expr build_cum_sum_expr(Expr inner) { return build_window_expr({WindowTag::CumSum}, std::move(inner)); }
inline Expr build_cum_min_expr(Expr inner) { return build_window_expr({WindowTag::CumMin}, std::move(inner)); }
inline Expr build_cum_max_expr(Expr inner) { return build_window_expr({WindowTag::CumMax}, std::move(inner)); }
Expr build_shift_expr(Expr inner, int64_t n);
inline Expr build_diff_expr(Expr inner) { return build_window_expr({WindowTag::Diff}, std::move(inner)); }
// The rolling builders store `size` and `min_samples` as given (the binding passes the window size
// for an absent min_samples).
Expr build_rolling_expr(WindowTag tag, Expr inner, uint64_t size, uint64_t min_samples);
inline Expr build_rolling_mean_expr(Expr inner, uint64_t size, uint64_t min_samples) {
  return build_rolling_expr(WindowTag::RollingMean, std::move(inner), size, min_samples);
}
inline Expr build_rolling_sum_expr(Expr inner, uint64_t size, uint64_t min_samples) {
  return build_rolling_expr(WindowTag::RollingSum, std::move(inner), size, min_samples);
}
inline Expr build_rolling_min_expr(Expr inner, uint64_t size, uint64_t min_samples) {
  return build_rolling_expr(WindowTag::RollingMin, std::move(inner), size, min_samples);
}
inline Expr build_rolling_max_expr(Expr inner, uint64_t size, uint64_t min_samples) {
  return build_rolling_expr(WindowTag::RollingMax, std::move(inner), size, min_samples);
}
inline Expr build_rolling_std_expr(Expr inner, uint64_t size, uint64_t min_samples) {
  return build_rolling_expr(WindowTag::RollingStd, std::move(inner), size, min_samples);
}
inline Expr build_rolling_var_expr(Expr inner, uint64_t size, uint64_t min_samples) {
  return build_rolling_expr(WindowTag::RollingVar, std::move(inner), size, min_samples);
}
Expr build_ewm_expr(WindowTag tag, Expr inner, double alpha);
inline Expr build_ewm_mean_expr(Expr inner, double alpha) {
  return build_ewm_expr(WindowTag::EwmMean, std::move(inner), alpha);
}
inline Expr build_ewm_std_expr(Expr inner, double alpha) {
  return build_ewm_expr(WindowTag::EwmStd, std::move(inner), alpha);
}
inline Expr build_ewm_var_expr(Expr inner, double alpha) {
  return build_ewm_expr(WindowTag::EwmVar, std::move(inner), alpha);
}
Expr build_rank_expr(Expr inner, RankMethod method, bool descending);
inline Expr build_row_number_expr(Expr inner) {
  return build_window_expr({WindowTag::RowNumber}, std::move(inner));
}
inline Expr build_forward_fill_expr(Expr inner) {
  return build_window_expr({WindowTag::ForwardFill}, std::move(inner));
}

// RollingBy with `time` a Col named `time_col` and the window length in nanoseconds.
Expr build_rolling_by_expr(RollingByOp op, Expr inner, std::string_view time_col, int64_t window_ns);
inline Expr build_rolling_sum_by_expr(Expr inner, std::string_view time_col, int64_t window_ns) {
  return build_rolling_by_expr(RollingByOp::Sum, std::move(inner), time_col, window_ns);
}
inline Expr build_rolling_mean_by_expr(Expr inner, std::string_view time_col, int64_t window_ns) {
  return build_rolling_by_expr(RollingByOp::Mean, std::move(inner), time_col, window_ns);
}
inline Expr build_rolling_min_by_expr(Expr inner, std::string_view time_col, int64_t window_ns) {
  return build_rolling_by_expr(RollingByOp::Min, std::move(inner), time_col, window_ns);
}
inline Expr build_rolling_max_by_expr(Expr inner, std::string_view time_col, int64_t window_ns) {
  return build_rolling_by_expr(RollingByOp::Max, std::move(inner), time_col, window_ns);
}
inline Expr build_rolling_std_by_expr(Expr inner, std::string_view time_col, int64_t window_ns) {
  return build_rolling_by_expr(RollingByOp::Std, std::move(inner), time_col, window_ns);
}
inline Expr build_rolling_var_by_expr(Expr inner, std::string_view time_col, int64_t window_ns) {
  return build_rolling_by_expr(RollingByOp::Var, std::move(inner), time_col, window_ns);
}

// Over with the partition keys in the order given (possibly none).
Expr build_over_expr(Expr inner, ExprList partition_by);

// --- Binary operators: operands in the order written in Python ------------------------------------
Expr build_arith_expr(ArithOp op, Expr lhs, Expr rhs);
inline Expr build_expr_add(Expr lhs, Expr rhs) { return build_arith_expr(ArithOp::Add, std::move(lhs), std::move(rhs)); }
inline Expr build_expr_sub(Expr lhs, Expr rhs) { return build_arith_expr(ArithOp::Sub, std::move(lhs), std::move(rhs)); }
inline Expr build_expr_mul(Expr lhs, Expr rhs) { return build_arith_expr(ArithOp::Mul, std::move(lhs), std::move(rhs)); }
inline Expr build_expr_div(Expr lhs, Expr rhs) { return build_arith_expr(ArithOp::Div, std::move(lhs), std::move(rhs)); }
inline Expr build_expr_mod(Expr lhs, Expr rhs) { return build_arith_expr(ArithOp::Mod, std::move(lhs), std::move(rhs)); }

Expr build_cmp_expr(CmpOp op, Expr lhs, Expr rhs);
inline Expr build_eq_expr(Expr lhs, Expr rhs) { return build_cmp_expr(CmpOp::Eq, std::move(lhs), std::move(rhs)); }
inline Expr build_ne_expr(Expr lhs, Expr rhs) { return build_cmp_expr(CmpOp::Ne, std::move(lhs), std::move(rhs)); }
inline Expr build_lt_expr(Expr lhs, Expr rhs) { return build_cmp_expr(CmpOp::Lt, std::move(lhs), std::move(rhs)); }
inline Expr build_le_expr(Expr lhs, Expr rhs) { return build_cmp_expr(CmpOp::Le, std::move(lhs), std::move(rhs)); }
inline Expr build_gt_expr(Expr lhs, Expr rhs) { return build_cmp_expr(CmpOp::Gt, std::move(lhs), std::move(rhs)); }
inline Expr build_ge_expr(Expr lhs, Expr rhs) { return build_cmp_expr(CmpOp::Ge, std::move(lhs), std::move(rhs)); }

Expr build_logic_expr(LogicOp op, Expr lhs, Expr rhs);
inline Expr build_and_expr(Expr lhs, Expr rhs) { return build_logic_expr(LogicOp::And, std::move(lhs), std::move(rhs)); }
inline Expr build_or_expr(Expr lhs, Expr rhs) { return build_logic_expr(LogicOp::Or, std::move(lhs), std::move(rhs)); }

// --- Nodes with literal or text parameters ----------------------------------------------------------
Expr build_pow_expr(Expr inner, LitValue exponent);
Expr build_cast_expr(Expr inner, Kind to);
Expr build_alias_expr(Expr inner, std::string_view name);
Expr build_is_in_expr(Expr inner, LitList set);
Expr build_clip_expr(Expr inner, LitValue lo, LitValue hi);
Expr build_fill_null_expr(Expr inner, LitValue fill);
Expr build_recode_expr(Expr inner, LitPairs pairs, std::optional<LitValue> default_value);
// The pattern is stored as text; compiling it belongs to the pattern engine.
Expr build_str_contains_expr(Expr inner, std::string_view pat);
Expr build_str_extract_expr(Expr inner, std::string_view pat);
Expr build_truncate_expr(Expr inner, int64_t every_ns);

// --- Conditionals -----------------------------------------------------------------------------------
Expr build_if_else_expr(Expr cond, Expr then, Expr otherwise);
// e0 if it is not null, else e1 if it is not null, ..., else the last: an IfElse on is-not-null of e0
// with `then` e0 and `otherwise` the coalesce of the rest. One expression comes back as it is; an
// empty list is KernelError Type.
KernelResult<Expr> build_coalesce_expr(ExprList exprs);
// Branches folded from the last to the first around `default_value`, so the first branch is the
// outermost IfElse and wins. The branch list is never empty (a first `then` always precedes).
Expr build_when_then_expr(BranchList branches, Expr default_value);

}  // namespace tarvik
