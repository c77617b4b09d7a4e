/*
 * Checks how plan nodes are built by comparing one string per constructor call: the explain text
 * of the resulting plan, or the debug form of the error. Inputs are native scans over small
 * schemas, so a rejected case fails on its schema, expressions or arguments and no rows are read.
 * The cases run from select, with, filter, sort and slice through joins, as-of joins and unions to
 * grouping, where one call may yield two stacked nodes. Each test builds its own plans and shares
 * no mutable state with the others.
 */
#include "plan/nodes.h"

#include <gtest/gtest.h>

#include "expr_samples.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/schema.h"
#include "plan_samples.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::int_lit;
using samples::KXS;
using samples::scan_of;
using samples::schema_of;

// The explain text of a built plan, or the error's debug form (Type, Column("...")).
std::string outcome(KernelResult<Plan> plan) {
  // The plan is dereferenced only on the ok branch. A plain "Type" result does not say which check
  // fired, so a rejecting case is only useful if its input breaks one rule.
  return plan.ok() ? render_plan_text(*plan) : kernel_error_debug(plan.error());
}

TEST(NodeConstructors, SelectWithFilterSortSlice) {
  EXPECT_EQ(outcome(make_select_node(scan_of(KXS), expr_list(col("k"), build_alias_expr(col("x"), "y")))),
            "SELECT [k, y = x]\n  SCAN native cols=*");
  // An empty expression list is valid and gives a select with no output columns.
  EXPECT_EQ(outcome(make_select_node(scan_of(KXS), {})), "SELECT []\n  SCAN native cols=*");
  EXPECT_EQ(outcome(make_select_node(scan_of(KXS), expr_list(int_lit(1)))), "Type");
  // Both outputs would be called k, the second through its alias, and a select refuses repeated
  // names.
  EXPECT_EQ(outcome(make_select_node(scan_of(KXS), expr_list(col("k"), build_alias_expr(col("x"), "k")))), "Type");
  EXPECT_EQ(outcome(make_select_node(scan_of(KXS), expr_list(build_sum_expr(col("s"))))), "Type");

  // With may reuse an input name (it replaces that column), but not repeat a new one.
  EXPECT_EQ(outcome(make_with_node(scan_of(KXS), expr_list(build_alias_expr(col("x"), "k")))),
            "WITH [k = x]\n  SCAN native cols=*");
  EXPECT_EQ(outcome(make_with_node(scan_of(KXS), expr_list(build_alias_expr(col("x"), "n"), build_alias_expr(col("k"), "n")))),
            "Type");

  EXPECT_EQ(outcome(make_filter_node(scan_of(KXS), build_gt_expr(col("k"), int_lit(0)))),
            "FILTER (k > 0)\n  SCAN native cols=*");
  // k is not boolean, so it cannot serve as a predicate by itself; the comparison above can.
  EXPECT_EQ(outcome(make_filter_node(scan_of(KXS), col("k"))), "Type");

  // Sort accepts no keys at all, and even the same key twice with opposite directions; only an
  // unknown column is refused.
  EXPECT_EQ(outcome(make_sort_node(scan_of(KXS), {})), "SORT []\n  SCAN native cols=*");
  EXPECT_EQ(outcome(make_sort_node(scan_of(KXS), {{"k", false}, {"k", true}})), "SORT [k, k desc]\n  SCAN native cols=*");
  EXPECT_EQ(outcome(make_sort_node(scan_of(KXS), {{"zz", false}})), "Type");

  // Added in 64 bits, these two arguments would wrap to 18446744073709551614; the largest values
  // must still build and print unchanged.
  EXPECT_EQ(outcome(build_slice_plan(scan_of(KXS), UINT64_MAX, UINT64_MAX)),
            "SLICE 18446744073709551615..18446744073709551615\n  SCAN native cols=*");
  // The projection is altered after the scan was built, so the unknown column gets past the scan's
  // own construction. A slice names no columns, which means the error must come from working out
  // its input's schema.
  Plan broken = scan_of(KXS);
  broken.get_if<Plan::Scan>()->projection = std::vector<std::string>{"zz"};
  EXPECT_EQ(outcome(build_slice_plan(std::move(broken), 0, 1)), "Type");
}

TEST(NodeConstructors, Joins) {
  const Schema kf = schema_of({{"k", Kind::Float}, {"x", Kind::Float}});
  EXPECT_EQ(outcome(make_join_node(scan_of(KXS), scan_of(KXS), {}, JoinKind::Inner)), "Type");
  // The key is an integer on the left and a float on the right; key kinds must match, with no
  // widening.
  EXPECT_EQ(outcome(make_join_node(scan_of(KXS), scan_of(kf), {{"k", "k"}}, JoinKind::Inner)), "Type");
  EXPECT_EQ(outcome(make_join_node(scan_of(KXS), scan_of(KXS), {{"k", "zz"}}, JoinKind::Semi)), "Type");
  // An inner join has to rename the right x because the left has one too, but x_right is also
  // taken. The semi join below outputs left columns only, so the same inputs are accepted.
  const Schema taken = schema_of({{"k", Kind::Int}, {"x", Kind::Float}, {"x_right", Kind::Float}});
  EXPECT_EQ(outcome(make_join_node(scan_of(taken), scan_of(KXS), {{"k", "k"}}, JoinKind::Inner)), "Type");
  EXPECT_EQ(outcome(make_join_node(scan_of(taken), scan_of(KXS), {{"k", "k"}}, JoinKind::Semi)),
            "JOIN semi on=[k=k]\n  SCAN native cols=*\n  SCAN native cols=*");
}

TEST(NodeConstructors, AsofJoins) {
  // Both sides get the same key kind and otherwise distinct column names, so a failure can only
  // come from the key kind, the strategy, the tolerance or the by pairs.
  const auto asof = [](Kind key_kind, AsofStrategy strategy, std::optional<int64_t> tolerance, NamePairs by = {}) {
    const Schema left = schema_of({{"on", key_kind}, {"g", Kind::Str}, {"v", Kind::Int}});
    const Schema right = schema_of({{"on", key_kind}, {"h", Kind::Str}, {"w", Kind::Int}});
    return outcome(join_asof_with(scan_of(left), scan_of(right), "on", "on", by, strategy, tolerance));
  };
  EXPECT_EQ(asof(Kind::Bool, AsofStrategy::Backward, std::nullopt), "Type");
  // Nearest needs a distance between keys, which strings lack; backward needs only an ordering, so
  // the next case passes.
  EXPECT_EQ(asof(Kind::Str, AsofStrategy::Nearest, std::nullopt), "Type");
  EXPECT_EQ(asof(Kind::Str, AsofStrategy::Backward, std::nullopt),
            "JOIN asof on=[on<=on] strategy=backward\n  SCAN native cols=*\n  SCAN native cols=*");
  // A tolerance must be positive: 0 and -5 fail here, while 1 is accepted for the timestamp key
  // below.
  EXPECT_EQ(asof(Kind::Int, AsofStrategy::Forward, 0), "Type");
  EXPECT_EQ(asof(Kind::Int, AsofStrategy::Forward, -5), "Type");
  for (Kind kind : {Kind::Float, Kind::Date, Kind::Time}) EXPECT_EQ(asof(kind, AsofStrategy::Backward, 1), "Type");
  EXPECT_EQ(asof(Kind::Timestamp, AsofStrategy::Nearest, 1, {{"g", "h"}}),
            "JOIN asof on=[on<=on] by=[g=h] strategy=nearest tolerance=1\n  SCAN native cols=*\n  SCAN native cols=*");
  EXPECT_EQ(asof(Kind::Int, AsofStrategy::Backward, std::nullopt, {{"g", "w"}}), "Type");  // by kinds differ
  EXPECT_EQ(asof(Kind::Int, AsofStrategy::Backward, std::nullopt, {{"g", "zz"}}), "Type");
  // Without the by pair the right h stays; a left h would then collide with no rename left.
  const Schema left = schema_of({{"on", Kind::Int}, {"v", Kind::Int}, {"v_right", Kind::Int}});
  // The right v clashes with the left v, and its fallback name v_right is already a left column.
  const Schema right = schema_of({{"on", Kind::Int}, {"v", Kind::Int}});
  EXPECT_EQ(outcome(join_asof_with(scan_of(left), scan_of(right), "on", "on", {}, AsofStrategy::Backward, std::nullopt)),
            "Type");
}

TEST(NodeConstructors, Unions) {
  const Schema reordered = schema_of({{"x", Kind::Float}, {"k", Kind::Int}, {"s", Kind::Str}});
  std::vector<Plan> one;
  one.push_back(scan_of(KXS));
  // A single input is kept as a union node rather than collapsed into its scan.
  EXPECT_EQ(outcome(make_union_node(std::move(one))), "union [1 inputs]\n  SCAN native cols=*");
  std::vector<Plan> two;
  two.push_back(scan_of(KXS));
  two.push_back(scan_of(reordered));
  // The second input has the same column names in another order, and union does not realign
  // columns by name.
  EXPECT_EQ(outcome(make_union_node(std::move(two))), "Type");
  // With no inputs there is no schema to give the result.
  EXPECT_EQ(outcome(make_union_node({})), "Type");
}

TEST(NodeConstructors, GroupDirectAndRewrittenForms) {
  const Schema input = schema_of({{"k", Kind::Str}, {"x", Kind::Int}, {"y", Kind::Float}});
  // An aggregate without an alias takes its input column's name, hence x = sum(x).
  EXPECT_EQ(outcome(make_group_node(scan_of(input), expr_list(col("k")), expr_list(build_sum_expr(col("x"))))),
            "GROUPBY keys=[k] aggs=[x = sum(x)]\n  SCAN native cols=*");
  // No aggregates at all is the direct form too; output names are not compared there.
  EXPECT_EQ(outcome(make_group_node(scan_of(input), expr_list(col("k"), col("k")), {})),
            "GROUPBY keys=[k, k] aggs=[]\n  SCAN native cols=*");

  // Arithmetic around aggregates splits the plan in two: the group computes the bare aggregates
  // and a select above combines them. sum(x) occurs in both sx1 and r but is computed once, as
  // __tv_agg_0; count(y) becomes __tv_agg_1. The plain mean(y) needs no hidden name and keeps y.
  EXPECT_EQ(outcome(make_group_node(
                scan_of(input), expr_list(build_alias_expr(col("k"), "key")),
                expr_list(build_mean_expr(col("y")),
                          build_alias_expr(build_expr_add(build_sum_expr(col("x")), int_lit(1)), "sx1"),
                          build_alias_expr(build_expr_div(build_sum_expr(col("x")), build_count_expr(col("y"))), "r")))),
            "SELECT [key, y, sx1 = (__tv_agg_0 + 1), r = (__tv_agg_0 / __tv_agg_1)]\n"
            "  GROUPBY keys=[k] aggs=[y = mean(y), __tv_agg_0 = sum(x), __tv_agg_1 = count(y)]\n"
            "    SCAN native cols=*");

  // Failures, in the order the constructor meets them.
  EXPECT_EQ(outcome(make_group_node(scan_of(input), expr_list(build_expr_add(col("x"), int_lit(1))), {})), "Type");
  EXPECT_EQ(outcome(make_group_node(scan_of(input), {}, expr_list(build_sum_expr(build_sum_expr(col("x")))))),
            "Column(\"nested aggregate inside aggregate: Agg { op: Sum, inner: Col(\\\"x\\\") } is itself (or contains) "
            "an aggregate, which group_by().agg(...) cannot evaluate -- an aggregate's input must be row-level\")");
  EXPECT_EQ(outcome(make_group_node(scan_of(input), {}, expr_list(build_expr_add(build_sum_expr(col("x")), int_lit(1))))),
            "Type");  // no output name
  // The input has only k, x and y, so s cannot be resolved.
  EXPECT_EQ(outcome(make_group_node(scan_of(input), {}, expr_list(build_sum_expr(col("s"))))), "Type");
  // The rewritten form's Select rejects an output name given twice.
  EXPECT_EQ(outcome(make_group_node(scan_of(input), expr_list(col("k")),
                                    expr_list(build_alias_expr(build_expr_add(build_sum_expr(col("x")), int_lit(1)), "k")))),
            "Type");
  // The multiplication by 2 forces the rewritten form, whose first hidden name is already an input
  // column. The call fails instead of picking another number.
  const Schema hidden_taken = schema_of({{"k", Kind::Str}, {"__tv_agg_0", Kind::Int}});
  EXPECT_EQ(outcome(make_group_node(scan_of(hidden_taken), expr_list(col("k")),
                                    expr_list(build_alias_expr(build_expr_mul(build_sum_expr(col("__tv_agg_0")), int_lit(2)), "m")))),
            "Column(\"column '__tv_agg_0' collides with a hidden aggregate name generated for this group_by().agg(...) "
            "call; rename the existing column before combining aggregates with arithmetic\")");
}

}  // namespace
}  // namespace tarvik
