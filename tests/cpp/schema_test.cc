/*
 * Pins down which columns a plan yields, and how expressions report their names, column references
 * and nested aggregates. The plan tests build small trees over literal schemas, run them through
 * resolve_plan_schema and flatten the outcome to one string, so a single comparison covers names,
 * kinds, order and the error kind. The expression tests call the helpers directly and compare
 * names or exact message text. The two halves are linked: an expression without an output name is
 * what makes a Select or a Group key fail to resolve.
 */
#include "plan/schema.h"

#include <gtest/gtest.h>

#include "expr_samples.h"
#include "plan/builders.h"
#include "plan/debug.h"
#include "plan_samples.h"
#include "small_stack.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::field_list;
using samples::int_lit;
using samples::scan_of;
using samples::schema_of;
using samples::boxed;

// The resolved field list, or "Type" and the like for an error.
std::string resolved(const Plan& plan) {
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  return schema.ok() ? field_list(*schema) : kernel_error_debug(schema.error());
}

const Schema ABC = schema_of({{"a", Kind::Int}, {"b", Kind::Str}, {"c", Kind::Float}});

// An empty list still sets the projection, which differs from leaving it unset: the first yields
// no columns, the second the full schema. The unchecked get_if result relies on scan_of returning
// a Scan.
Plan projected_scan(std::vector<std::string> names) {
  Plan scan = scan_of(ABC);
  scan.get_if<Plan::Scan>()->projection = std::move(names);
  return scan;
}

TEST(PlanSchema, ScanSelectWithAndPassThroughNodes) {
  EXPECT_EQ(resolved(scan_of(ABC)), "a:Int, b:Str, c:Float");
  // A projection sets the order and may repeat a name; b appears twice without a suffix or an
  // error.
  EXPECT_EQ(resolved(projected_scan({"b", "a", "b"})), "b:Str, a:Int, b:Str");
  EXPECT_EQ(resolved(projected_scan({})), "");
  EXPECT_EQ(resolved(projected_scan({"a", "zz"})), "Type");

  EXPECT_EQ(resolved(Plan::Select{boxed(scan_of(ABC)), expr_list(build_alias_expr(col("a"), "x"), col("a"), col("a"))}),
            "x:Int, a:Int, a:Int");
  // The sum has a valid kind but no output name, so the Select fails; the alias in the first
  // Select is what supplies one.
  EXPECT_EQ(resolved(Plan::Select{boxed(scan_of(ABC)), expr_list(build_expr_add(col("a"), int_lit(1)))}), "Type");
  EXPECT_EQ(resolved(Plan::Select{boxed(scan_of(ABC)), expr_list(int_lit(1))}), "Type");

  // An existing name keeps its place with the new kind; a new name goes to the end; an expression
  // cannot see a column added beside it.
  EXPECT_EQ(resolved(Plan::With{boxed(scan_of(ABC)), expr_list(build_alias_expr(build_expr_add(col("a"), col("c")), "z"),
                                                           build_alias_expr(col("c"), "a"))}),
            "a:Float, b:Str, c:Float, z:Float");
  // Both expressions resolve against the input a, b, c, so z is unknown to the second even though
  // the first defines it.
  EXPECT_EQ(resolved(Plan::With{boxed(scan_of(ABC)), expr_list(build_alias_expr(col("a"), "z"), col("z"))}), "Type");

  EXPECT_EQ(resolved(Plan::Filter{boxed(Plan::Sort{boxed(Plan::Slice{boxed(scan_of(ABC)), 1, 2}), {{"a", true}}}),
                                  build_gt_expr(col("a"), int_lit(0))}),
            "a:Int, b:Str, c:Float");
  // Keys come first, then aggregates, each named after its input column. The kind follows the
  // aggregate: the mean of Int a is Float, the count of Float c is Int.
  EXPECT_EQ(resolved(Plan::Group{boxed(scan_of(ABC)), expr_list(col("b")), expr_list(build_mean_expr(col("a")), build_count_expr(col("c")))}),
            "b:Str, a:Float, c:Int");
  // A group key needs an output name just as a Select expression does.
  EXPECT_EQ(resolved(Plan::Group{boxed(scan_of(ABC)), expr_list(build_expr_add(col("a"), int_lit(1))), {}}), "Type");
  // An input's error reaches the root.
  EXPECT_EQ(resolved(Plan::Slice{boxed(projected_scan({"zz"})), 0, 1}), "Type");
}

TEST(PlanSchema, Joins) {
  const Schema kx = schema_of({{"k", Kind::Int}, {"x", Kind::Float}});
  const auto join = [](Plan left, Plan right, NamePairs on, JoinKind kind) {
    return Plan(Plan::Join{boxed(std::move(left)), boxed(std::move(right)), std::move(on), kind});
  };
  // The right k is dropped as a join key, while the right x clashes with the left one and takes
  // the _right suffix.
  EXPECT_EQ(resolved(join(scan_of(kx), scan_of(kx), {{"k", "k"}}, JoinKind::Inner)), "k:Int, x:Float, x_right:Float");
  // With x_right already on the left, the renamed right x has nowhere to go; the join fails
  // instead of adding a second suffix.
  const Schema kx_taken = schema_of({{"k", Kind::Int}, {"x", Kind::Float}, {"x_right", Kind::Str}});
  EXPECT_EQ(resolved(join(scan_of(kx_taken), scan_of(kx), {{"k", "k"}}, JoinKind::Left)), "Type");
  const Schema bc = schema_of({{"b", Kind::Int}, {"c", Kind::Str}});
  // Only the left name of a differently named key pair survives: k stays, b goes, and c needs no
  // suffix because the left has no c.
  EXPECT_EQ(resolved(join(scan_of(kx), scan_of(bc), {{"k", "b"}}, JoinKind::Inner)), "k:Int, x:Float, c:Str");
  // Semi and anti joins are the left schema, whatever the right input holds.
  for (JoinKind kind : {JoinKind::Semi, JoinKind::Anti}) {
    // Rebuilt on each pass because the join takes it by move. It cannot resolve by itself, and the
    // left's x_right would clash in a Left join, so success shows that neither problem matters
    // here.
    Plan broken_right = scan_of(kx);
    broken_right.get_if<Plan::Scan>()->projection = std::vector<std::string>{"zz"};
    EXPECT_EQ(resolved(join(scan_of(kx_taken), std::move(broken_right), {{"k", "k"}}, kind)),
              "k:Int, x:Float, x_right:Str");
  }
  // As-of joins drop the right on-key and the right by-keys.
  const Schema right = schema_of({{"t", Kind::Timestamp}, {"g", Kind::Str}, {"v", Kind::Int}, {"k", Kind::Int}});
  // The right v clashes and becomes v_right. The right k stays, since it is neither the on-key nor
  // a by-key in this join.
  const Schema left = schema_of({{"t", Kind::Timestamp}, {"grp", Kind::Str}, {"v", Kind::Int}});
  EXPECT_EQ(resolved(Plan::Asof{boxed(scan_of(left)), boxed(scan_of(right)), "t", "t", {{"grp", "g"}},
                                AsofStrategy::Backward, std::nullopt}),
            "t:Timestamp, grp:Str, v:Int, v_right:Int, k:Int");
}

TEST(PlanSchema, MergeJoinSchemaRenamesOnceAndDropsRightKeys) {
  const Schema left = schema_of({{"a", Kind::Int}, {"x", Kind::Int}});
  // The right key is dropped although the left has no column of its name.
  KernelResult<Schema> merged =
      merge_join_schema(left, schema_of({{"key", Kind::Int}, {"x", Kind::Str}, {"y", Kind::Int}}), {"key"});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(field_list(*merged), "a:Int, x:Int, x_right:Str, y:Int");
  // A right x_right added before the renamed x collides with it.
  EXPECT_FALSE(merge_join_schema(left, schema_of({{"x_right", Kind::Int}, {"x", Kind::Int}}), {}).ok());
  // The suffix does not rescue a name repeated within the right schema, even when the left lacks
  // it.
  EXPECT_FALSE(merge_join_schema(left, schema_of({{"y", Kind::Int}, {"y", Kind::Int}}), {}).ok());
}

TEST(PlanSchema, Unions) {
  const Schema ab = schema_of({{"a", Kind::Int}, {"b", Kind::Str}});
  const auto union_of = [](std::vector<Schema> schemas) {
    Plan::Union node;
    for (const Schema& schema : schemas) node.inputs.push_back(scan_of(schema));
    return Plan(std::move(node));
  };
  // With no inputs there is no schema to take, so an empty union is an error and not an empty
  // column list.
  EXPECT_EQ(resolved(union_of({})), "Type");
  EXPECT_EQ(resolved(union_of({ab})), "a:Int, b:Str");
  EXPECT_EQ(resolved(union_of({ab, ab, ab})), "a:Int, b:Str");
  // Inputs must agree in order, kind and column count: reordered columns are not matched by name,
  // and Int is not widened to Float.
  EXPECT_EQ(resolved(union_of({ab, schema_of({{"b", Kind::Str}, {"a", Kind::Int}})})), "Type");
  EXPECT_EQ(resolved(union_of({ab, schema_of({{"a", Kind::Float}, {"b", Kind::Str}})})), "Type");
  EXPECT_EQ(resolved(union_of({ab, schema_of({{"a", Kind::Int}})})), "Type");
}

// Resolving must not use stack in proportion to plan depth; a call per level would overflow here.
// Only the resolving runs inside the small-stack callback, while the plan is built and destroyed
// outside it.
TEST(PlanSchema, DeepPlanOnASmallStack) {
  Plan plan = scan_of(ABC);
  for (int level = 0; level < 100'000; ++level) {
    plan = Plan::Filter{boxed(std::move(plan)), build_gt_expr(col("a"), int_lit(level))};
  }
  // Written by the callback through a reference and read straight afterwards, so
  // run_on_small_stack must not return before the callback has finished.
  std::string fields;
  run_on_small_stack([&] { fields = resolved(plan); });
  EXPECT_EQ(fields, "a:Int, b:Str, c:Float");
}

TEST(ExprColumns, OutputNames) {
  struct Case {
    Expr expr;
    std::optional<std::string> name;
  };
  std::vector<Case> cases;
  cases.push_back({col("a"), "a"});
  cases.push_back({build_alias_expr(build_expr_add(col("a"), col("b")), "s"), "s"});
  cases.push_back({build_sum_expr(build_abs_expr(col("a"))), "a"});
  // The name comes from the value being computed, not from the helper columns: v and not the time
  // column t here, and v and not the partition key g in the over case below.
  cases.push_back({build_rolling_mean_by_expr(col("v"), "t", 10), "v"});
  cases.push_back({build_truncate_expr(col("t"), 10), "t"});
  cases.push_back({build_over_expr(build_cum_sum_expr(col("v")), expr_list(col("g"))), "v"});
  cases.push_back({build_expr_add(col("a"), col("b")), std::nullopt});
  cases.push_back({int_lit(1), std::nullopt});
  // Having one input is not enough to inherit a name: abs passes its column's name on, while not
  // yields none.
  cases.push_back({build_not_expr(col("p")), std::nullopt});
  cases.push_back({build_corr_expr(col("a"), col("b")), std::nullopt});
  cases.push_back({build_if_else_expr(col("p"), col("a"), col("b")), std::nullopt});
  for (const Case& c : cases) {
    // Copied into an owning string so both sides have the same type, with a missing name kept
    // distinct from an empty one.
    const std::optional<std::string_view> name = find_output_name(c.expr);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << expr_debug_text(c.expr);
  }
}

TEST(ExprColumns, CollectedInReadingOrderAndCheckedInListOrder) {
  // Calls append and keep repeats. The if-else gives p, then v and t from the rolling sum, then v,
  // g and h from the over; the clip call adds c, its literal bounds adding nothing.
  std::vector<std::string> names;
  collect_expr_columns(build_if_else_expr(col("p"), build_rolling_sum_by_expr(col("v"), "t", 5),
                                          build_over_expr(col("v"), expr_list(col("g"), col("h")))),
                       names);
  collect_expr_columns(build_clip_expr(col("c"), LitValue::of_int(0), LitValue::of_int(1)), names);
  EXPECT_EQ(names, (std::vector<std::string>{"p", "v", "t", "v", "g", "h", "c"}));

  const Schema only_z = schema_of({{"z", Kind::Int}});
  const auto missing = [](const ExprList& list, const Schema& schema) {
    Result<void> checked = check_expr_columns(list, schema);
    return checked.ok() ? std::string("ok") : checked.error().to_string();
  };
  const Schema only_y = schema_of({{"y", Kind::Int}});
  EXPECT_EQ(missing(expr_list(col("y"), build_expr_add(col("y"), col("x"))), only_y), "column 'x' not found");
  // Neither column exists in this schema; the error names x because it is read first.
  EXPECT_EQ(missing(expr_list(build_expr_add(col("x"), col("y"))), only_z), "column 'x' not found");
  // A literal refers to no column, so it passes even against an empty schema and the check moves
  // on to q.
  EXPECT_EQ(missing(expr_list(int_lit(1), col("q")), {}), "column 'q' not found");
  EXPECT_EQ(missing(expr_list(int_lit(1)), {}), "ok");
}

TEST(AggregateNesting, MessagesQuoteTheDebugText) {
  // The quoted text is the inner aggregate, the offending input, and not the outer call.
  const std::string single =
      "nested aggregate inside aggregate: Agg { op: Sum, inner: Col(\"x\") } is itself (or contains) an aggregate, "
      "which group_by().agg(...) cannot evaluate -- an aggregate's input must be row-level";
  EXPECT_EQ(check_aggregate_nesting(build_sum_expr(build_sum_expr(col("x")))), single);
  // Stacked aliases are looked through and leave no trace in the message.
  EXPECT_EQ(check_aggregate_nesting(build_alias_expr(build_alias_expr(build_sum_expr(build_sum_expr(col("x"))), "a"), "b")),
            single);
  // An aggregate with two inputs quotes both, though only the second is at fault. The count sits
  // below an addition, so the search goes deeper than the direct input.
  EXPECT_EQ(check_aggregate_nesting(build_corr_expr(col("y"), build_expr_add(build_count_expr(col("x")), int_lit(1)))),
            "nested aggregate inside aggregate: one of Col(\"y\"), BinOp { op: Add, lhs: Agg { op: Count, inner: "
            "Col(\"x\") }, rhs: Lit(Int(1)) } is itself (or contains) an aggregate, which group_by().agg(...) cannot "
            "evaluate -- an aggregate's input must be row-level");
  EXPECT_EQ(check_aggregate_nesting(build_sum_expr(col("x"))), std::nullopt);
  // Only an aggregate at the top (under aliases) is checked here.
  EXPECT_EQ(check_aggregate_nesting(build_expr_add(build_sum_expr(build_sum_expr(col("x"))), int_lit(1))), std::nullopt);
  // Partition keys are searched too, so max(g) counts; a cumulative sum or the over itself does
  // not.
  EXPECT_TRUE(contains_aggregate(build_over_expr(col("v"), expr_list(build_max_expr(col("g"))))));
  EXPECT_FALSE(contains_aggregate(build_over_expr(build_cum_sum_expr(col("v")), expr_list(col("g")))));
}

}  // namespace
}  // namespace tarvik
