/*
 * Checks that the expression builders produce the intended tree and store their arguments
 * untouched. Simple operator families are checked by node type and operator code, the others by
 * comparing the debug text of the whole tree. Coalesce and when/then turn a list into nested
 * IfElse nodes, so their tests fix the order of nesting. The last test covers the depth limit,
 * which surfaces as an ExprDepthError. Builders take their operands by value, so a tree that is
 * used again is cloned first.
 */
#include "plan/builders.h"

#include <gtest/gtest.h>

#include "expr_samples.h"
#include "plan/debug.h"

namespace tarvik {
namespace {

using samples::col;
using samples::int_lit;
using samples::lit;

using Unary = Expr (*)(Expr);

// Runs each builder of a family on the column x and checks the node type, the operator code and
// the operand. The member pointer names the field that holds the code, so one helper serves node
// types that share no base.
template <class Node, class Op>
void expect_family(const std::vector<std::pair<Unary, Op>>& family, Op Node::*op_field) {
  for (const auto& [build, expected] : family) {
    Expr built = build(col("x"));
    const Node* node = built.get_if<Node>();
    // Has to be fatal: get_if gives null when the tree has another node type, and the next lines
    // dereference the pointer.
    ASSERT_NE(node, nullptr) << expr_debug_text(built);
    // Both codes are cast to int so that a mismatch prints as two numbers.
    EXPECT_EQ(static_cast<int>(node->*op_field), static_cast<int>(expected)) << expr_debug_text(built);
    EXPECT_TRUE(compare_exprs(*node->inner, col("x")));
  }
}

TEST(Builders, OperatorFamiliesStoreTheirCodes) {
  // The template arguments are spelled out because they cannot be deduced from a braced list.
  expect_family<Expr::Math, MathOp>({{build_log_expr, MathOp::Log},
                                     {build_log1p_expr, MathOp::Log1p},
                                     {build_exp_expr, MathOp::Exp},
                                     {build_sqrt_expr, MathOp::Sqrt},
                                     {build_sign_expr, MathOp::Sign},
                                     {build_round_expr, MathOp::Round},
                                     {build_floor_expr, MathOp::Floor},
                                     {build_ceil_expr, MathOp::Ceil}},
                                    &Expr::Math::op);
  expect_family<Expr::Temporal, TemporalOp>({{build_month_expr, TemporalOp::Month},
                                             {build_day_expr, TemporalOp::Day},
                                             {build_hour_expr, TemporalOp::Hour},
                                             {build_minute_expr, TemporalOp::Minute},
                                             {build_second_expr, TemporalOp::Second},
                                             {build_weekday_expr, TemporalOp::Weekday},
                                             {build_week_expr, TemporalOp::Week},
                                             {build_quarter_expr, TemporalOp::Quarter},
                                             {build_ordinal_day_expr, TemporalOp::OrdinalDay}},
                                            &Expr::Temporal::op);
  // Aggregates and windows keep their code in op.tag, next to possible parameters, and not
  // directly in a field, so they are checked by loops of their own.
  const std::vector<std::pair<Unary, AggTag>> aggregates = {
      {build_sum_expr, AggTag::Sum},       {build_min_expr, AggTag::Min},     {build_max_expr, AggTag::Max},
      {build_mean_expr, AggTag::Mean},     {build_count_expr, AggTag::Count}, {build_first_expr, AggTag::First},
      {build_last_expr, AggTag::Last},     {build_std_expr, AggTag::Std},     {build_median_expr, AggTag::Median},
      {build_n_unique_expr, AggTag::NUnique}, {build_var_expr, AggTag::Var}};
  for (const auto& [build, tag] : aggregates) {
    Expr built = build(col("x"));
    ASSERT_NE(built.get_if<Expr::Agg>(), nullptr);
    EXPECT_EQ(built.get_if<Expr::Agg>()->op.tag, tag) << expr_debug_text(built);
  }
  const std::vector<std::pair<Unary, WindowTag>> windows = {
      {build_cum_sum_expr, WindowTag::CumSum},       {build_cum_min_expr, WindowTag::CumMin},
      {build_cum_max_expr, WindowTag::CumMax},       {build_diff_expr, WindowTag::Diff},
      {build_row_number_expr, WindowTag::RowNumber}, {build_forward_fill_expr, WindowTag::ForwardFill}};
  for (const auto& [build, tag] : windows) {
    Expr built = build(col("x"));
    ASSERT_NE(built.get_if<Expr::Window>(), nullptr);
    EXPECT_EQ(built.get_if<Expr::Window>()->op.tag, tag) << expr_debug_text(built);
  }

  using Binary = Expr (*)(Expr, Expr);
  // Each entry gives the start of the expected text, which fixes both the node type and the
  // operator. The operands have different names, so swapped sides would show up in the text.
  const std::pair<Binary, const char*> binaries[] = {
      {build_expr_add, "BinOp { op: Add"}, {build_expr_sub, "BinOp { op: Sub"}, {build_expr_mul, "BinOp { op: Mul"},
      {build_expr_div, "BinOp { op: Div"}, {build_expr_mod, "BinOp { op: Mod"}, {build_eq_expr, "Cmp { op: Eq"},
      {build_ne_expr, "Cmp { op: Ne"},     {build_lt_expr, "Cmp { op: Lt"},     {build_le_expr, "Cmp { op: Le"},
      {build_gt_expr, "Cmp { op: Gt"},     {build_ge_expr, "Cmp { op: Ge"},     {build_and_expr, "BoolOp { op: And"},
      {build_or_expr, "BoolOp { op: Or"}};
  for (const auto& [build, head] : binaries) {
    EXPECT_EQ(expr_debug_text(build(col("l"), col("r"))), std::string(head) + ", lhs: Col(\"l\"), rhs: Col(\"r\") }");
  }
}

TEST(Builders, ParametersAreStoredAsReceived) {
  struct Case {
    Expr built;
    const char* text;
  };
  // Out-of-range parameters must pass through unchanged: a quantile of 1.5, a rolling size of 0, a
  // window of -1 ns and a clip with lower bound 9 above upper bound 0 all appear in the tree as
  // given. Building neither rejects nor corrects them.
  Case cases[] = {
      {build_is_not_null_expr(col("x")), "Not(IsNull(Col(\"x\")))"},
      {build_quantile_expr(col("x"), 1.5), "Agg { op: Quantile { q: 1.5 }, inner: Col(\"x\") }"},
      {build_rolling_mean_expr(col("x"), 3, 3), "Window { op: RollingMean { size: 3, min_samples: 3 }, inner: Col(\"x\") }"},
      {build_rolling_var_expr(col("x"), 3, 1), "Window { op: RollingVar { size: 3, min_samples: 1 }, inner: Col(\"x\") }"},
      {build_rolling_sum_expr(col("x"), 0, 0), "Window { op: RollingSum { size: 0, min_samples: 0 }, inner: Col(\"x\") }"},
      {build_rolling_min_expr(col("x"), 2, 1), "Window { op: RollingMin { size: 2, min_samples: 1 }, inner: Col(\"x\") }"},
      {build_rolling_max_expr(col("x"), 2, 1), "Window { op: RollingMax { size: 2, min_samples: 1 }, inner: Col(\"x\") }"},
      {build_rolling_std_expr(col("x"), 2, 1), "Window { op: RollingStd { size: 2, min_samples: 1 }, inner: Col(\"x\") }"},
      {build_shift_expr(col("x"), -2), "Window { op: Shift(-2), inner: Col(\"x\") }"},
      {build_ewm_std_expr(col("x"), 0.2), "Window { op: EwmStd { alpha: 0.2 }, inner: Col(\"x\") }"},
      {build_ewm_var_expr(col("x"), 1.0), "Window { op: EwmVar { alpha: 1.0 }, inner: Col(\"x\") }"},
      {build_rank_expr(col("x"), RankMethod::Average, false),
       "Window { op: Rank { method: Average, descending: false }, inner: Col(\"x\") }"},
      {build_rolling_std_by_expr(col("x"), "ts", 5), "RollingBy { op: Std, inner: Col(\"x\"), time: Col(\"ts\"), window_ns: 5 }"},
      {build_rolling_var_by_expr(col("x"), "ts", -1), "RollingBy { op: Var, inner: Col(\"x\"), time: Col(\"ts\"), window_ns: -1 }"},
      {build_expr_add(col("a"), int_lit(1)), "BinOp { op: Add, lhs: Col(\"a\"), rhs: Lit(Int(1)) }"},
      // The reflected form (1 + a) keeps the order as written.
      {build_expr_add(int_lit(1), col("a")), "BinOp { op: Add, lhs: Lit(Int(1)), rhs: Col(\"a\") }"},
      {build_truncate_expr(col("t"), 0), "Truncate { every_ns: 0, inner: Col(\"t\") }"},
      {build_is_in_expr(col("x"), {}), "IsIn { inner: Col(\"x\"), set: [] }"},
      {build_recode_expr(col("x"), {}, std::nullopt), "Recode { inner: Col(\"x\"), pairs: [], default: None }"},
      {build_over_expr(col("x"), {}), "Over { inner: Col(\"x\"), partition_by: [] }"},
      {build_clip_expr(col("x"), LitValue::of_int(9), LitValue::of_int(0)),
       "Clip { inner: Col(\"x\"), lo: Int(9), hi: Int(0) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(expr_debug_text(c.built), c.text);
}

// Keeps the order of the names, which matters because coalesce gives priority to earlier columns.
ExprList columns(std::initializer_list<const char*> names) {
  ExprList exprs;
  for (const char* name : names) exprs.push_back(col(name));
  return exprs;
}

TEST(Builders, CoalesceFold) {
  // With one operand there is nothing to fall back to, so the result is the operand itself without
  // an IfElse around it.
  auto single = build_coalesce_expr(columns({"a"}));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(expr_debug_text(single.value()), "Col(\"a\")");

  // Every operand except the last appears twice, once in the null test and once as the result. The
  // last one is the plain fallback and is not tested.
  auto two = build_coalesce_expr(columns({"a", "b"}));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(expr_debug_text(two.value()), "IfElse { cond: Not(IsNull(Col(\"a\"))), then: Col(\"a\"), otherwise: Col(\"b\") }");

  auto three = build_coalesce_expr(columns({"a", "b", "c"}));
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(expr_debug_text(three.value()),
            "IfElse { cond: Not(IsNull(Col(\"a\"))), then: Col(\"a\"), otherwise: "
            "IfElse { cond: Not(IsNull(Col(\"b\"))), then: Col(\"b\"), otherwise: Col(\"c\") } }");

  // An empty list is reported as an error value in the result and not as an exception, unlike
  // excessive depth.
  auto none = build_coalesce_expr({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), KernelError::type());
}

TEST(Builders, WhenThenFoldPutsTheFirstBranchOutermost) {
  // The first condition must be tested first, so it has to be the outermost node. The fallback
  // sits in the innermost otherwise.
  BranchList branches;
  branches.emplace_back(col("a"), int_lit(1));
  branches.emplace_back(col("b"), int_lit(2));
  EXPECT_EQ(expr_debug_text(build_when_then_expr(std::move(branches), int_lit(3))),
            "IfElse { cond: Col(\"a\"), then: Lit(Int(1)), otherwise: "
            "IfElse { cond: Col(\"b\"), then: Lit(Int(2)), otherwise: Lit(Int(3)) } }");

  // A null fallback keeps its kind: the literal is Null(Int), not an untyped null.
  BranchList one;
  one.emplace_back(col("a"), int_lit(1));
  EXPECT_EQ(expr_debug_text(build_when_then_expr(std::move(one), lit(LitValue::null_of(Kind::Int)))),
            "IfElse { cond: Col(\"a\"), then: Lit(Int(1)), otherwise: Lit(Null(Int)) }");
}

// The column itself counts as level 1, so the loop adds depth - 1 negations: a depth of 3 gives
// Neg(Neg(x)). The nodes are assembled directly, without calling a builder.
Expr negation_chain(uint64_t depth) {
  Expr chain = col("x");
  for (uint64_t level = 1; level < depth; ++level) chain = Expr::Neg{box_expr(std::move(chain))};
  return chain;
}

// Turns the outcome into a string, so accepted and rejected trees can be checked with one
// comparison. Exceptions of other types pass through and fail the test.
template <class Build>
std::string depth_error(Build&& build) {
  try {
    build();
  } catch (const ExprDepthError& error) {
    return error.what();
  }
  return "<accepted>";
}

TEST(Builders, NestingDepthIsBounded) {
  // One level below the limit, so a builder that adds one node lands exactly on it and must
  // succeed. For a binary node the deeper operand counts: the short left side does not matter.
  Expr at_limit = negation_chain(MAX_EXPR_DEPTH - 1);
  EXPECT_EQ(expr_depth(build_abs_expr(clone_expr(at_limit))), MAX_EXPR_DEPTH);
  EXPECT_EQ(expr_depth(build_expr_add(col("a"), clone_expr(at_limit))), MAX_EXPR_DEPTH);

  const std::string message(EXPR_TOO_DEEP_MESSAGE);
  // Already at the limit, so a single further node is one too many.
  Expr full = negation_chain(MAX_EXPR_DEPTH);
  EXPECT_EQ(depth_error([&] { build_abs_expr(clone_expr(full)); }), message);
  EXPECT_EQ(depth_error([&] { build_expr_add(col("a"), clone_expr(full)); }), message);
  // This builder adds two nodes, Not and IsNull, so even the tree that abs accepted ends at
  // MAX_EXPR_DEPTH + 1.
  EXPECT_EQ(depth_error([&] { build_is_not_null_expr(clone_expr(at_limit)); }), message);
  EXPECT_EQ(depth_error([&] { check_expr_depth(Expr::Neg{box_expr(clone_expr(full))}); }), message);

  // The folds build in linear time and are checked once: a long list fails, a short one passes.
  ExprList many;
  // For n operands the deepest path runs through n - 1 IfElse nodes and then Not, IsNull and the
  // column, which makes n + 2 levels. A list of MAX_EXPR_DEPTH columns is therefore 2 over the
  // limit, while the three columns in the last check need only 5 levels.
  for (uint64_t i = 0; i < MAX_EXPR_DEPTH; ++i) many.push_back(col(std::to_string(i)));
  EXPECT_EQ(depth_error([&] { (void)build_coalesce_expr(std::move(many)); }), message);
  BranchList branches;
  // Each branch adds one IfElse level, and the final fallback lies one below them, so this many
  // branches reach MAX_EXPR_DEPTH + 1.
  for (uint64_t i = 0; i < MAX_EXPR_DEPTH; ++i) branches.emplace_back(col("c"), int_lit(static_cast<int64_t>(i)));
  EXPECT_EQ(depth_error([&] { build_when_then_expr(std::move(branches), int_lit(-1)); }), message);
  EXPECT_EQ(depth_error([&] { (void)build_coalesce_expr(columns({"a", "b", "c"})); }), "<accepted>");
}

}  // namespace
}  // namespace tarvik
