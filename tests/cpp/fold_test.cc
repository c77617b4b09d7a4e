// Constant folding: literal arithmetic, comparisons, logic and casts as the runtime computes them,
// the identities (and the Float literals they must keep), removed filters, and the broken invariants.
#include "opt/fold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expr_samples.h"
#include "lane_values.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/debug.h"
#include "plan/schema.h"
#include "plan_samples.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using samples::boxed;
using samples::cmp;
using samples::col;
using samples::expr_list;
using samples::lit;
using samples::scan_of;
using samples::schema_of;
using testing::I64_MAX;
using testing::I64_MIN;

// The schema that folded passes by default. Some identities depend on a column's kind, so there is
// one column each of Int, Float, Bool and Date.
const Schema INPUT = schema_of({{"a", Kind::Int}, {"f", Kind::Float}, {"p", Kind::Bool}, {"d", Kind::Date}});

// These short helpers wrap one value in a literal of a fixed kind. The kind matters as much as the
// number: adding an Int 0 and a Float 0.0 fold differently.
Expr I(int64_t value) { return lit(LitValue::of_int(value)); }
Expr F(double value) { return lit(LitValue::of_float(value)); }
Expr B(bool value) { return lit(LitValue::of_bool(value)); }
Expr S(std::string value) { return lit(LitValue::of_str(std::move(value))); }
// A null literal still has a kind, and the tests check which kind a folded null ends up with.
Expr N(Kind kind) { return lit(LitValue::null_of(kind)); }
Expr D(int64_t days) { return lit(LitValue::of_date(days)); }
Expr TM(int64_t ns) { return lit(LitValue::of_time(ns)); }

Expr add(Expr l, Expr r) { return build_expr_add(std::move(l), std::move(r)); }
Expr sub(Expr l, Expr r) { return build_expr_sub(std::move(l), std::move(r)); }
Expr mul(Expr l, Expr r) { return build_expr_mul(std::move(l), std::move(r)); }
Expr div(Expr l, Expr r) { return build_expr_div(std::move(l), std::move(r)); }
Expr mod(Expr l, Expr r) { return build_expr_mod(std::move(l), std::move(r)); }

Expr cast(Expr inner, Kind to) { return build_cast_expr(std::move(inner), to); }

// Folding consumes the expression, and the result is compared as text. A null schema leaves column
// kinds unknown, which blocks the rules that need them.
std::string folded(Expr expr, const Schema* input = &INPUT) {
  return expr_debug_text(fold_expr_constants(std::move(expr), input));
}

// Renders the expected tree without folding it. Comparing text also lets two NaN literals match,
// which a comparison of doubles would not.
std::string unchanged(const Expr& expr) { return expr_debug_text(expr); }

TEST(FoldExpr, LiteralArithmetic) {
  // Operands are folded first: 2 * 3 becomes 6, then 1 + 6 becomes 7.
  EXPECT_EQ(folded(add(I(1), mul(I(2), I(3)))), "Lit(Int(7))");
  EXPECT_EQ(folded(add(col("a"), mul(I(2), I(3)))), unchanged(add(col("a"), I(6))));
  EXPECT_EQ(folded(add(I(I64_MAX), I(1))), "Lit(Int(-9223372036854775808))");
  // Int arithmetic wraps at 64 bits. Twice the largest int is 2^64 - 2, which reads as -2.
  EXPECT_EQ(folded(mul(I(I64_MAX), I(2))), "Lit(Int(-2))");
  EXPECT_EQ(folded(sub(I(I64_MIN), I(1))), "Lit(Int(9223372036854775807))");
  EXPECT_EQ(folded(div(I(7), I(2))), "Lit(Float(3.5))");
  EXPECT_EQ(folded(div(I(1), I(0))), "Lit(Float(inf))");
  EXPECT_EQ(folded(div(I(0), I(0))), "Lit(Float(NaN))");
  // A remainder by zero gives 0 here, while the division above it gives a Float infinity.
  EXPECT_EQ(folded(mod(I(7), I(0))), "Lit(Int(0))");
  // This quotient does not fit in an int64, and a plain C++ remainder would be undefined, so the
  // pair needs an answer of its own.
  EXPECT_EQ(folded(mod(I(I64_MIN), I(-1))), "Lit(Int(0))");
  // The remainder takes the sign of the left side: -7 is -3 * 2 - 1.
  EXPECT_EQ(folded(mod(I(-7), I(2))), "Lit(Int(-1))");
  EXPECT_EQ(folded(mod(F(7.5), I(2))), "Lit(Float(1.5))");
  EXPECT_EQ(folded(mod(F(-7.5), F(2))), "Lit(Float(-1.5))");
  EXPECT_EQ(folded(add(I(1), F(0.5))), "Lit(Float(1.5))");
  // Nulls: Float for division and for any Float side, Int for two Ints.
  EXPECT_EQ(folded(add(N(Kind::Int), I(1))), unchanged(N(Kind::Int)));
  EXPECT_EQ(folded(div(N(Kind::Int), I(1))), unchanged(N(Kind::Float)));
  EXPECT_EQ(folded(mul(I(2), N(Kind::Float))), unchanged(N(Kind::Float)));
}

// A Date plus an Int stays a Date in either order, while the difference of two equal temporal
// kinds is an Int. A null follows the same rules, so a null Int plus a Date is a null Date.
// Timestamps wrap as Ints do.
TEST(FoldExpr, TemporalArithmetic) {
  EXPECT_EQ(folded(add(D(19000), I(1))), unchanged(D(19001)));
  EXPECT_EQ(folded(add(I(1), D(19000))), unchanged(D(19001)));
  EXPECT_EQ(folded(sub(D(19005), D(19000))), "Lit(Int(5))");
  EXPECT_EQ(folded(sub(TM(5000), TM(7000))), "Lit(Int(-2000))");
  EXPECT_EQ(folded(add(N(Kind::Int), D(3))), unchanged(N(Kind::Date)));
  EXPECT_EQ(folded(add(lit(LitValue::of_timestamp(I64_MAX)), I(1))), unchanged(lit(LitValue::of_timestamp(I64_MIN))));
}

TEST(FoldExpr, Identities) {
  ExprList identities = expr_list(add(col("a"), I(0)), add(I(0), col("a")), sub(col("a"), I(0)),
                                  mul(col("a"), I(1)), mul(I(1), col("a")));
  for (Expr& expr : identities) EXPECT_EQ(folded(std::move(expr)), "Col(\"a\")");
  // Not identities: a product with zero, a zero minus, a division by one.
  ExprList kept = expr_list(sub(I(0), col("a")), mul(col("a"), I(0)), div(col("a"), I(1)), mod(col("a"), I(1)));
  for (Expr& expr : kept) {
    // The text has to be taken before the move, after which the expression no longer holds its
    // tree.
    const std::string before = unchanged(expr);
    EXPECT_EQ(folded(std::move(expr)), before);
  }
  // A Float literal goes only beside a Float operand, so an Int column plus 0.0 stays Float.
  EXPECT_EQ(folded(add(col("a"), F(0.0))), unchanged(add(col("a"), F(0.0))));
  EXPECT_EQ(folded(mul(F(1.0), col("a"))), unchanged(mul(F(1.0), col("a"))));
  // The zero test goes by value, so -0.0 counts as zero.
  EXPECT_EQ(folded(add(col("f"), F(-0.0))), "Col(\"f\")");
  EXPECT_EQ(folded(mul(F(1.0), col("f"))), "Col(\"f\")");
  // Without a schema f could be an Int column, and dropping the Float literal would then change
  // the result's kind. The Int 0 below can go, as it does not change the kind of the other side.
  EXPECT_EQ(folded(add(col("f"), F(0.0)), nullptr), unchanged(add(col("f"), F(0.0))));
  EXPECT_EQ(folded(add(col("f"), I(0)), nullptr), "Col(\"f\")");
  EXPECT_EQ(folded(add(col("d"), I(0))), "Col(\"d\")");
  EXPECT_EQ(folded(add(col("f"), F(std::nan("")))), unchanged(add(col("f"), F(std::nan("")))));
}

TEST(FoldExpr, Comparisons) {
  EXPECT_EQ(folded(cmp(CmpOp::Lt, I(1), F(2.5))), "Lit(Bool(true))");
  // Comparing through a subtraction would fail here: the largest int minus the smallest wraps to
  // -1.
  EXPECT_EQ(folded(cmp(CmpOp::Gt, I(I64_MAX), I(I64_MIN))), "Lit(Bool(true))");
  EXPECT_EQ(folded(cmp(CmpOp::Eq, F(-0.0), F(0.0))), "Lit(Bool(true))");
  // NaN is unordered, so these five operators give false even for NaN against itself, and Ne alone
  // gives true.
  for (CmpOp op : {CmpOp::Eq, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge}) {
    EXPECT_EQ(folded(cmp(op, F(std::nan("")), I(1))), "Lit(Bool(false))");
    EXPECT_EQ(folded(cmp(op, F(std::nan("")), F(std::nan("")))), "Lit(Bool(false))");
  }
  EXPECT_EQ(folded(cmp(CmpOp::Ne, F(std::nan("")), F(std::nan("")))), "Lit(Bool(true))");
  EXPECT_EQ(folded(cmp(CmpOp::Lt, S("ab"), S("abc"))), "Lit(Bool(true))");
  EXPECT_EQ(folded(cmp(CmpOp::Lt, S("abd"), S("abc"))), "Lit(Bool(false))");
  // Strings are ordered by unsigned bytes. The first byte 0xc3 is above z, 0x7a, but would be
  // negative as a signed char.
  EXPECT_EQ(folded(cmp(CmpOp::Gt, S("\xc3\xa9"), S("z"))), "Lit(Bool(true))");
  EXPECT_EQ(folded(cmp(CmpOp::Ne, B(true), B(false))), "Lit(Bool(true))");
  EXPECT_EQ(folded(cmp(CmpOp::Le, D(3), D(3))), "Lit(Bool(true))");
  EXPECT_EQ(folded(cmp(CmpOp::Lt, N(Kind::Int), I(1))), unchanged(N(Kind::Bool)));
  EXPECT_EQ(folded(cmp(CmpOp::Lt, col("a"), add(I(1), I(1)))), unchanged(cmp(CmpOp::Lt, col("a"), I(2))));
}

TEST(FoldExpr, LogicAndNegation) {
  EXPECT_EQ(folded(build_and_expr(col("p"), B(true))), "Col(\"p\")");
  EXPECT_EQ(folded(build_and_expr(B(true), col("p"))), "Col(\"p\")");
  EXPECT_EQ(folded(build_or_expr(col("p"), B(false))), "Col(\"p\")");
  EXPECT_EQ(folded(build_or_expr(B(false), col("p"))), "Col(\"p\")");
  // It looks as if this could become false, but a null p gives null, not false, just as null or
  // true stays null further down. Replacing the expression would lose those nulls.
  EXPECT_EQ(folded(build_and_expr(col("p"), B(false))), unchanged(build_and_expr(col("p"), B(false))));
  EXPECT_EQ(folded(build_or_expr(col("p"), B(true))), unchanged(build_or_expr(col("p"), B(true))));
  EXPECT_EQ(folded(build_and_expr(B(true), B(false))), "Lit(Bool(false))");
  EXPECT_EQ(folded(build_or_expr(N(Kind::Bool), B(true))), unchanged(N(Kind::Bool)));
  EXPECT_EQ(folded(build_not_expr(build_not_expr(col("p")))), "Col(\"p\")");
  EXPECT_EQ(folded(build_not_expr(B(true))), "Lit(Bool(false))");
  EXPECT_EQ(folded(build_not_expr(N(Kind::Bool))), unchanged(N(Kind::Bool)));
  // No rules for if-else or null tests, even over literals.
  Expr if_else = build_if_else_expr(cmp(CmpOp::Lt, I(1), I(2)), col("a"), I(0));
  // The condition folds to true, yet the branch is not taken: folding goes into the operands and
  // leaves the if-else node standing.
  EXPECT_EQ(folded(std::move(if_else)), unchanged(build_if_else_expr(B(true), col("a"), I(0))));
  EXPECT_EQ(folded(build_is_null_expr(I(1))), unchanged(build_is_null_expr(I(1))));
}

// Float to Int cuts toward zero, turns NaN into 0 and clamps what lies outside the range. Casts
// between Int and temporal kinds keep the number and change the kind.
TEST(FoldExpr, Casts) {
  EXPECT_EQ(folded(cast(F(2.7), Kind::Int)), "Lit(Int(2))");
  EXPECT_EQ(folded(cast(F(-2.7), Kind::Int)), "Lit(Int(-2))");
  EXPECT_EQ(folded(cast(F(std::nan("")), Kind::Int)), "Lit(Int(0))");
  EXPECT_EQ(folded(cast(F(1e300), Kind::Int)), "Lit(Int(9223372036854775807))");
  EXPECT_EQ(folded(cast(F(-1e300), Kind::Int)), "Lit(Int(-9223372036854775808))");
  // This is 2^63, one more than the largest int64 and exact as a double, so it tests the clamp
  // right at its border.
  EXPECT_EQ(folded(cast(F(9223372036854775808.0), Kind::Int)), "Lit(Int(9223372036854775807))");
  EXPECT_EQ(folded(cast(I(3), Kind::Float)), "Lit(Float(3.0))");
  EXPECT_EQ(folded(cast(I(3), Kind::Timestamp)), unchanged(lit(LitValue::of_timestamp(3))));
  EXPECT_EQ(folded(cast(D(3), Kind::Int)), "Lit(Int(3))");
  EXPECT_EQ(folded(cast(N(Kind::Int), Kind::Time)), unchanged(N(Kind::Time)));
  EXPECT_EQ(folded(cast(N(Kind::Float), Kind::Int)), unchanged(N(Kind::Int)));
  EXPECT_EQ(folded(cast(N(Kind::Date), Kind::Int)), unchanged(N(Kind::Int)));
  // Casts that stay, around their folded operand.
  EXPECT_EQ(folded(cast(add(I(1), I(2)), Kind::Time)), unchanged(cast(I(3), Kind::Time)));
  EXPECT_EQ(folded(cast(B(true), Kind::Int)), unchanged(cast(B(true), Kind::Int)));
  EXPECT_EQ(folded(cast(S("1"), Kind::Int)), unchanged(cast(S("1"), Kind::Int)));
  EXPECT_EQ(folded(cast(N(Kind::Str), Kind::Int)), unchanged(cast(N(Kind::Str), Kind::Int)));
  // A null Float folds when cast to Int but not when cast to Date, so the pair of kinds decides
  // and not the null alone.
  EXPECT_EQ(folded(cast(N(Kind::Float), Kind::Date)), unchanged(cast(N(Kind::Float), Kind::Date)));
}

// These operand kinds should have been rejected before folding, so the folder stops instead of
// returning an error. Bools can be tested for inequality, as shown earlier, but ordering them
// stops. The temporal pairs fail through their own type rule, which puts its error into the
// message.
TEST(FoldExpr, LiteralsOutsideTheTypeRulesStop) {
  const std::string unreachable = "internal error: entered unreachable code";
  EXPECT_EQ(stop_message([] { folded(add(I(1), S("x"))); }), unreachable);
  EXPECT_EQ(stop_message([] { folded(add(B(true), B(true))); }), unreachable);
  EXPECT_EQ(stop_message([] { folded(cmp(CmpOp::Lt, B(true), B(false))); }), unreachable);
  EXPECT_EQ(stop_message([] { folded(cmp(CmpOp::Eq, I(1), S("1"))); }), unreachable);
  EXPECT_EQ(stop_message([] { folded(build_and_expr(I(1), B(true))); }), unreachable);
  EXPECT_EQ(stop_message([] { folded(build_not_expr(I(1))); }), unreachable);
  EXPECT_EQ(stop_message([] { folded(add(D(1), D(1))); }), "only matrix-legal temporal combos reach folding: Type");
  EXPECT_EQ(stop_message([] { folded(mul(D(1), I(2))); }), "only matrix-legal temporal combos reach folding: Type");
}

TEST(FoldPlan, FiltersOnTrueGoAndOthersStay) {
  Plan scan = scan_of(INPUT);
  // The predicate sits inside the scan node. It folds to true but remains there, since only Filter
  // nodes are removed.
  scan.get_if<Plan::Scan>()->predicate = cmp(CmpOp::Lt, I(1), I(2));
  Plan plan = Plan::Filter{boxed(std::move(scan)), cmp(CmpOp::Lt, I(2), I(1))};
  plan = Plan::Filter{boxed(std::move(plan)), cmp(CmpOp::Lt, I(1), I(2))};
  plan = Plan::Select{boxed(std::move(plan)), expr_list(Expr::Alias{"g", box_expr(add(col("f"), F(0.0)))},
                                                        Expr::Alias{"x", box_expr(add(col("a"), F(0.0)))})};
  // From the top the plan is now a filter on true and true, the select, a filter on 1 < 2, a
  // filter on 2 < 1 and the scan. The first becomes removable only after its predicate has been
  // folded.
  plan = Plan::Filter{boxed(std::move(plan)), build_and_expr(B(true), B(true))};
  Plan once = fold_plan_constants(std::move(plan));
  const std::string text = render_plan_text(once);
  // Two filters are gone and the false one stays. f + 0.0 shrinks to f because f is a Float, while
  // the Int column keeps its addition.
  EXPECT_EQ(text,
            "SELECT [g = f, x = (a + 0)]\n"
            "  FILTER false\n"
            "    SCAN native cols=* predicate=true");
  // The Int column plus 0.0 is still Float, and a second fold changes nothing.
  KernelResult<Schema> schema = resolve_plan_schema(once);
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ(samples::field_list(*schema), "g:Float, x:Float");
  // The expected text was taken before once is moved into the second fold.
  EXPECT_EQ(render_plan_text(fold_plan_constants(std::move(once))), text);
}

}  // namespace
}  // namespace tarvik
