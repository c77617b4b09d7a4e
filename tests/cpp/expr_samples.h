// One expression of every node kind, in tag order, with non-default parameters, shared by the tree
// and debug-text tests.
#pragma once

#include <string>
#include <vector>

#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/expr.h"

namespace tarvik::samples {

inline Expr col(std::string name) { return Expr::Col{std::move(name)}; }
inline Expr lit(LitValue value) { return Expr::Lit{std::move(value)}; }
inline Expr int_lit(int64_t value) { return lit(LitValue::of_int(value)); }
inline Expr cmp(CmpOp op, Expr lhs, Expr rhs) { return build_cmp_expr(op, std::move(lhs), std::move(rhs)); }

// The canonical text of an expression, as plan texts print it.
inline std::string expr_text(const Expr& expr) {
  // render_expr_text writes into the caller's string, so it starts out empty here and the result
  // holds this expression alone.
  std::string out;
  render_expr_text(expr, out);
  return out;
}

// A sample's position must equal the numeric value of its tag: expr_test.cc compares the two and
// also fixes the size at 31. A new node kind therefore goes in at its tag's position, not simply
// at the end, and the expected sizes there change with it.
inline std::vector<Expr> one_expr_per_tag() {
  std::vector<Expr> exprs;
  exprs.push_back(col("a"));
  // Float parameters in these samples must not be NaN. A NaN literal compares unequal even to its
  // own copy, so the clone test would fail on it.
  exprs.push_back(lit(LitValue::of_float(1.5)));
  exprs.push_back(build_expr_sub(col("a"), int_lit(1)));
  exprs.push_back(build_ge_expr(col("a"), col("b")));
  exprs.push_back(build_or_expr(col("p"), col("q")));
  exprs.push_back(build_not_expr(col("p")));
  exprs.push_back(build_cast_expr(col("a"), Kind::Date));
  exprs.push_back(build_alias_expr(col("a"), "b"));
  exprs.push_back(build_quantile_expr(col("x"), 0.25));
  exprs.push_back(build_corr_expr(col("a"), col("b")));
  // The set mixes a value with a typed null, so a walk over the samples meets both forms of
  // literal inside a list.
  exprs.push_back(build_is_in_expr(col("s"), {LitValue::of_str("a"), LitValue::null_of(Kind::Str)}));
  exprs.push_back(build_is_nan_expr(col("f")));
  exprs.push_back(build_is_null_expr(col("f")));
  exprs.push_back(build_neg_expr(col("a")));
  exprs.push_back(build_abs_expr(col("a")));
  exprs.push_back(build_log1p_expr(col("a")));
  exprs.push_back(build_pow_expr(col("a"), LitValue::of_float(0.5)));
  exprs.push_back(build_clip_expr(col("a"), LitValue::of_int(0), LitValue::of_int(9)));
  exprs.push_back(build_fill_null_expr(col("p"), LitValue::of_bool(false)));
  exprs.push_back(build_nan_to_null_expr(col("f")));
  exprs.push_back(build_recode_expr(col("c"), {{LitValue::of_int(1), LitValue::of_str("one")}}, LitValue::of_int(0)));
  exprs.push_back(build_str_contains_expr(col("s"), "^a.*"));
  exprs.push_back(build_str_extract_expr(col("s"), "(\\d+)"));
  exprs.push_back(build_str_len_expr(col("s")));
  exprs.push_back(build_year_expr(col("t")));
  exprs.push_back(build_ordinal_day_expr(col("t")));
  exprs.push_back(build_truncate_expr(col("t"), 3'600'000'000'000));
  exprs.push_back(build_if_else_expr(col("p"), int_lit(1), lit(LitValue::null_of(Kind::Int))));
  exprs.push_back(build_rank_expr(col("a"), RankMethod::Dense, true));
  exprs.push_back(build_rolling_mean_by_expr(col("a"), "t", 86'400'000'000'000));
  // Two partition keys besides the inner aggregate, so this sample has operands both in a single
  // slot and in a list.
  ExprList partition_by;
  partition_by.push_back(col("g"));
  partition_by.push_back(col("h"));
  exprs.push_back(build_over_expr(build_sum_expr(col("a")), std::move(partition_by)));
  return exprs;
}

}  // namespace tarvik::samples
