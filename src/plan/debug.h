// The debug text: a one-line structural rendering of expressions and the values inside them, with
// every variant, field name and field value written. It is the repr of a Python Expr, it quotes
// expressions in the nested-aggregate messages, and the optimiser keys repeated subplans on it.
#pragma once

#include <string>
#include <string_view>

#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

// Each formatter appends to `out`. Nesting of any depth is written without recursion. Names,
// patterns and string literals are quoted and escaped by `append_debug_str` (error.h).
void format_expr_debug(std::string& out, const Expr& expr);
void format_lit_value(std::string& out, const LitValue& value);
void format_kind_name(std::string& out, Kind kind);
void format_agg_op(std::string& out, const AggOp& op);
void format_window_op(std::string& out, const WindowOp& op);
void format_sort_key(std::string& out, const SortKey& key);

// Shortest round-trip digits; positional for zero and magnitudes in [1e-4, 1e16) with at least one
// fractional digit (1.0, -0.0), scientific otherwise (1e16, 1.5e-7); NaN, inf and -inf.
void format_debug_float(std::string& out, double value);

// The whole debug text as a new string.
std::string expr_debug_text(const Expr& expr);

std::string_view arith_op_name(ArithOp op);
std::string_view cmp_op_name(CmpOp op);
std::string_view logic_op_name(LogicOp op);
std::string_view math_op_name(MathOp op);
std::string_view temporal_op_name(TemporalOp op);
std::string_view rolling_by_op_name(RollingByOp op);
std::string_view rank_method_name(RankMethod method);
std::string_view agg_pair_op_name(AggPairOp op);

}  // namespace tarvik
