/*
 * Turns operands into expression tree nodes: each operand is moved into a box owned by the new
 * node, and the finished tree goes through one depth check before it is returned. Window variants
 * fill in a WindowOp and hand it to the general window builder, while the two conditional folds
 * assemble a chain of IfElse nodes first and check it once. Excess depth is reported by throwing,
 * whereas an empty coalesce list comes back as an error value. Parameters such as window sizes,
 * bounds and patterns are stored without any check of their values.
 */
#include "plan/builders.h"

#include "error.h"

namespace tarvik {

// The limit is inclusive: a tree of depth 4096 passes and one of 4097 throws. The tree is held by
// value, so on a throw it is destroyed here and the caller does not get it back.
Expr check_expr_depth(Expr expr) {
  if (expr_depth(expr) > MAX_EXPR_DEPTH) throw ExprDepthError();
  return expr;
}

namespace {

// Every builder ends here: the node is complete, and only its depth remains to be accepted.
Expr finish(Expr node) { return check_expr_depth(std::move(node)); }

}  // namespace

Expr build_abs_expr(Expr inner) { return finish(Expr::Abs{box_expr(std::move(inner))}); }
Expr build_neg_expr(Expr inner) { return finish(Expr::Neg{box_expr(std::move(inner))}); }
Expr build_not_expr(Expr inner) { return finish(Expr::Not{box_expr(std::move(inner))}); }
Expr build_is_null_expr(Expr inner) { return finish(Expr::IsNull{box_expr(std::move(inner))}); }

// Adds two levels but checks only the outer one, which covers both: an `inner` of depth 4094 is
// the deepest accepted, giving 4096.
Expr build_is_not_null_expr(Expr inner) {
  Expr is_null = Expr::IsNull{box_expr(std::move(inner))};
  return finish(Expr::Not{box_expr(std::move(is_null))});
}

Expr build_is_nan_expr(Expr inner) { return finish(Expr::IsNan{box_expr(std::move(inner))}); }
Expr build_nan_to_null_expr(Expr inner) { return finish(Expr::NanToNull{box_expr(std::move(inner))}); }
Expr build_str_len_expr(Expr inner) { return finish(Expr::StrLen{box_expr(std::move(inner))}); }
Expr build_year_expr(Expr inner) { return finish(Expr::Year{box_expr(std::move(inner))}); }

Expr build_math_expr(MathOp op, Expr inner) { return finish(Expr::Math{op, box_expr(std::move(inner))}); }

Expr build_temporal_expr(TemporalOp op, Expr inner) {
  return finish(Expr::Temporal{op, box_expr(std::move(inner))});
}

Expr build_agg_expr(AggOp op, Expr inner) { return finish(Expr::Agg{op, box_expr(std::move(inner))}); }

Expr build_corr_expr(Expr a, Expr b) {
  return finish(Expr::AggPair{AggPairOp::Corr, box_expr(std::move(a)), box_expr(std::move(b))});
}

Expr build_window_expr(WindowOp op, Expr inner) { return finish(Expr::Window{op, box_expr(std::move(inner))}); }

// Only `n` is set on top of the tag, and its sign is kept. The depth check happens inside
// build_window_expr, as for the other builders that fill a WindowOp.
Expr build_shift_expr(Expr inner, int64_t n) {
  WindowOp op{WindowTag::Shift};
  op.n = n;
  return build_window_expr(op, std::move(inner));
}

Expr build_rolling_expr(WindowTag tag, Expr inner, uint64_t size, uint64_t min_samples) {
  WindowOp op{tag};
  op.size = size;
  op.min_samples = min_samples;
  return build_window_expr(op, std::move(inner));
}

Expr build_ewm_expr(WindowTag tag, Expr inner, double alpha) {
  WindowOp op{tag};
  op.alpha = alpha;
  return build_window_expr(op, std::move(inner));
}

Expr build_rank_expr(Expr inner, RankMethod method, bool descending) {
  WindowOp op{WindowTag::Rank};
  op.method = method;
  op.descending = descending;
  return build_window_expr(op, std::move(inner));
}

// The time column becomes a Col child rather than a bare string, so code that walks the node's
// children can meet it like any other column. The name is copied, so the view need not outlive the
// call.
Expr build_rolling_by_expr(RollingByOp op, Expr inner, std::string_view time_col, int64_t window_ns) {
  return finish(Expr::RollingBy{op, box_expr(std::move(inner)), box_expr(Expr::Col{std::string(time_col)}),
                                window_ns});
}

Expr build_over_expr(Expr inner, ExprList partition_by) {
  return finish(Expr::Over{box_expr(std::move(inner)), std::move(partition_by)});
}

Expr build_arith_expr(ArithOp op, Expr lhs, Expr rhs) {
  return finish(Expr::BinOp{op, box_expr(std::move(lhs)), box_expr(std::move(rhs))});
}

Expr build_cmp_expr(CmpOp op, Expr lhs, Expr rhs) {
  return finish(Expr::Cmp{op, box_expr(std::move(lhs)), box_expr(std::move(rhs))});
}

Expr build_logic_expr(LogicOp op, Expr lhs, Expr rhs) {
  return finish(Expr::BoolOp{op, box_expr(std::move(lhs)), box_expr(std::move(rhs))});
}

// The exponent is a literal held in the node, not a child expression, so it cannot be a column.
Expr build_pow_expr(Expr inner, LitValue exponent) {
  return finish(Expr::Pow{box_expr(std::move(inner)), std::move(exponent)});
}

Expr build_cast_expr(Expr inner, Kind to) { return finish(Expr::Cast{to, box_expr(std::move(inner))}); }

Expr build_alias_expr(Expr inner, std::string_view name) {
  return finish(Expr::Alias{std::string(name), box_expr(std::move(inner))});
}

Expr build_is_in_expr(Expr inner, LitList set) {
  return finish(Expr::IsIn{box_expr(std::move(inner)), std::move(set)});
}

Expr build_clip_expr(Expr inner, LitValue lo, LitValue hi) {
  return finish(Expr::Clip{box_expr(std::move(inner)), std::move(lo), std::move(hi)});
}

Expr build_fill_null_expr(Expr inner, LitValue fill) {
  return finish(Expr::FillNull{box_expr(std::move(inner)), std::move(fill)});
}

// An absent default stays absent in the node, distinct from a default that was given.
Expr build_recode_expr(Expr inner, LitPairs pairs, std::optional<LitValue> default_value) {
  return finish(Expr::Recode{box_expr(std::move(inner)), std::move(pairs), std::move(default_value)});
}

Expr build_str_contains_expr(Expr inner, std::string_view pat) {
  return finish(Expr::StrContains{box_expr(std::move(inner)), std::string(pat)});
}

Expr build_str_extract_expr(Expr inner, std::string_view pat) {
  return finish(Expr::StrExtract{box_expr(std::move(inner)), std::string(pat)});
}

Expr build_truncate_expr(Expr inner, int64_t every_ns) {
  return finish(Expr::Truncate{every_ns, box_expr(std::move(inner))});
}

Expr build_if_else_expr(Expr cond, Expr then, Expr otherwise) {
  return finish(Expr::IfElse{box_expr(std::move(cond)), box_expr(std::move(then)), box_expr(std::move(otherwise))});
}

KernelResult<Expr> build_coalesce_expr(ExprList exprs) {
  if (exprs.empty()) return KernelError::type();
  // Each expression but the last appears twice, as the tested value and as the result: the test gets
  // a copy. As in the when/then fold, the depth is checked once at the end.
  Expr accumulator = std::move(exprs.back());
  // Starts at the second to last entry, since the last has already been moved into the
  // accumulator. For [a, b, c], i = 1 gives IfElse(b not null, b, c), then i = 0 wraps that as the
  // `otherwise` of a. A single entry skips the loop.
  for (size_t i = exprs.size() - 1; i-- > 0;) {
    // The copy must be taken before the next statement moves exprs[i] into the result position.
    Expr is_not_null = Expr::Not{box_expr(Expr::IsNull{box_expr(clone_expr(exprs[i]))})};
    accumulator = Expr::IfElse{box_expr(std::move(is_not_null)), box_expr(std::move(exprs[i])),
                               box_expr(std::move(accumulator))};
  }
  return finish(std::move(accumulator));
}

Expr build_when_then_expr(BranchList branches, Expr default_value) {
  TARVIK_ASSERT(!branches.empty());
  // The list is ours, so its conditions and values move into the nodes. The depth is checked once
  // at the end, so a long branch list costs linear time.
  Expr accumulator = std::move(default_value);
  // Each branch puts one more IfElse above the default, so with 3 branches a lone column as
  // default ends at depth 4.
  for (size_t i = branches.size(); i-- > 0;) {
    auto& [cond, value] = branches[i];
    // The new node takes over the old accumulator before the assignment replaces it, so the chain
    // built so far is moved, never copied.
    accumulator = Expr::IfElse{box_expr(std::move(cond)), box_expr(std::move(value)), box_expr(std::move(accumulator))};
  }
  return finish(std::move(accumulator));
}

}  // namespace tarvik
