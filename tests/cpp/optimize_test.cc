// The optimiser driver and shared subplans: node keys, which repeats become Shared scans and with
// which ids, the iteration limit and fixpoint, and plans that do not type-check.
#include "opt/optimize.h"

#include <gtest/gtest.h>

#include "expr_samples.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "opt/share.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/debug.h"
#include "plan_samples.h"
#include "small_stack.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::int_lit;
using samples::lit;
using samples::scan_of;
using samples::schema_of;
using samples::KX;
using samples::boxed;
using testing::empty_table;

// Returns the key as a value, so that two plans can be compared within one expression.
std::string plan_key(const Plan& plan) {
  std::string out;
  write_plan_key(plan, out);
  return out;
}

// A group-by of `input` on k with one aggregate of x named x.
Plan grouped(Plan input, AggTag op = AggTag::Sum) {
  ExprList aggs;
  aggs.push_back(Expr::Agg{AggOp{op, 0.0}, box_expr(col("x"))});
  return Plan::Group{boxed(std::move(input)), expr_list(col("k")), std::move(aggs)};
}

// The order of the inputs matters to callers: the key and the explain text both name left before
// right.
Plan join_on_k(Plan left, Plan right) {
  return Plan::Join{boxed(std::move(left)), boxed(std::move(right)), {{"k", "k"}}, JoinKind::Inner};
}

Plan union_of(std::vector<Plan> inputs) { return Plan::Union{std::move(inputs)}; }

// Gives null both for a plan that is no scan and for a scan of another source. The pointer points
// into the plan, so the plan must stay alive and in place while it is used.
const ScanSource::Shared* shared_source(const Plan& plan) {
  const auto* scan = plan.get_if<Plan::Scan>();
  return scan == nullptr ? nullptr : std::get_if<ScanSource::Shared>(&scan->source.source);
}

Plan share(Plan plan) {
  // The keys are counted over the whole plan before it is moved into the rewrite, which relies on
  // the counts of that very plan. No other pass runs, so the tests see the effect of sharing
  // alone.
  const SubplanClasses classes = count_subplan_keys(plan);
  return share_repeated_subplans(std::move(plan), classes);
}

// Subplans are taken as equal when their keys are, so the exact text matters: whatever the key
// leaves out can no longer keep two plans apart.
TEST(PlanKey, Goldens) {
  // Quotes, backslashes and newlines in names and paths must come out escaped, or a name could
  // imitate the punctuation around it.
  Plan scan = scan_of(schema_of({{"a\"b", Kind::Int}, {"c\\d", Kind::Str}, {"e\nf", Kind::Date}}), "/t/\"x\"\n");
  EXPECT_EQ(plan_key(scan),
            R"(scan:native:"/t/\"x\"\n"([("a\"b", Int), ("c\\d", Str), ("e\nf", Date)],None,None,None))");

  Plan filtered = scan_of(KX);
  // Each pass wraps the plan so far, so the last value is outermost and the key reads -0.0, 1e16,
  // 1.0 from the outside in. The sign of zero and the exponent form must both survive.
  for (double value : {1.0, 1e16, -0.0}) {
    filtered = Plan::Filter{boxed(std::move(filtered)), build_gt_expr(col("x"), lit(LitValue::of_float(value)))};
  }
  EXPECT_EQ(plan_key(filtered),
            R"(filterCmp { op: Gt, lhs: Col("x"), rhs: Lit(Float(-0.0)) })"
            R"([filterCmp { op: Gt, lhs: Col("x"), rhs: Lit(Float(1e16)) })"
            R"([filterCmp { op: Gt, lhs: Col("x"), rhs: Lit(Float(1.0)) })"
            R"([scan:native:"/data/t"([("k", Int), ("x", Float)],None,None,None)]]])");

  Plan projected = scan_of(KX);
  // The reference points into projected, so the three assignments below change the plan itself.
  auto& fields = *projected.get_if<Plan::Scan>();
  fields.projection = std::vector<std::string>{"x"};
  fields.predicate = build_gt_expr(col("k"), int_lit(1));
  fields.limit = 7;
  const std::string scan_key =
      R"(scan:native:"/data/t"([("k", Int), ("x", Float)],Some(["x"]),)"
      R"(Some(Cmp { op: Gt, lhs: Col("k"), rhs: Lit(Int(1)) }),Some(7)))";
  // Projection, predicate and limit all enter the key, so scans of one file that differ in any of
  // them are not taken as equal.
  EXPECT_EQ(plan_key(projected), scan_key);

  const std::string plain = R"(scan:native:"/data/t"([("k", Int), ("x", Float)],None,None,None))";
  EXPECT_EQ(plan_key(join_on_k(scan_of(KX), scan_of(KX))), R"(join[("k", "k")]Inner[)" + plain + "|" + plain + "]");
  std::vector<Plan> inputs;
  inputs.push_back(scan_of(KX));
  inputs.push_back(scan_of(KX));
  // A union writes "|" after every input, the last included, while a join writes it only between
  // its two.
  EXPECT_EQ(plan_key(union_of(std::move(inputs))), "union[" + plain + "|" + plain + "|]");
  // The length is the largest 64-bit unsigned value and has to print as such, not as -1.
  EXPECT_EQ(plan_key(Plan::Slice{boxed(scan_of(KX)), 3, 18446744073709551615ull}),
            "slice3,18446744073709551615[" + plain + "]");
  EXPECT_EQ(plan_key(Plan::Sort{boxed(scan_of(KX)), {{"k", true}}}),
            R"(sort[SortKey { name: "k", descending: true }][)" + plain + "]");
}

TEST(PlanKey, TableCellsAndCsvOptions) {
  const CellRef table = empty_table();
  const CellRef same_contents = empty_table();
  const auto table_scan = [&KX = KX](const CellRef& cell) { return make_scan(ScanSource{ScanSource::Table{cell}}, KX); };
  EXPECT_EQ(plan_key(table_scan(table)), plan_key(table_scan(table)));
  // The key goes by which cell it is and not by what the cell holds, so two empty tables with
  // equal contents have different keys.
  EXPECT_NE(plan_key(table_scan(table)), plan_key(table_scan(same_contents)));

  // Path and schema are the same in both scans. The header option decides whether the first line
  // is data, so it has to be part of the key.
  const auto csv_scan = [&KX = KX](bool header) {
    CsvOptions options;
    options.has_header = header;
    return make_scan(ScanSource{ScanSource::Csv{"/d/c.csv", options, KX}}, KX);
  };
  EXPECT_EQ(plan_key(csv_scan(true)), plan_key(csv_scan(true)));
  EXPECT_NE(plan_key(csv_scan(true)), plan_key(csv_scan(false)));

  // One cell grouped twice is shared; equal contents in two cells are not; nor is one file read two ways.
  Plan same = share(join_on_k(grouped(table_scan(table)), grouped(table_scan(table))));
  // The scans are wrapped in groups because a bare scan is never shared: without the group, equal
  // and different keys would look the same here.
  EXPECT_NE(shared_source(*same.get_if<Plan::Join>()->left), nullptr);
  Plan different = share(join_on_k(grouped(table_scan(table)), grouped(table_scan(same_contents))));
  EXPECT_EQ(shared_source(*different.get_if<Plan::Join>()->left), nullptr);
  Plan headers = share(join_on_k(grouped(csv_scan(true)), grouped(csv_scan(false))));
  EXPECT_EQ(shared_source(*headers.get_if<Plan::Join>()->left), nullptr);
}

TEST(SubplanSharing, SelfJoinOfOneGroupReadsOneSharedPlan) {
  // Taken from a separate, equal plan, because the plan under test is consumed by the optimiser.
  const std::string group_key = plan_key(grouped(scan_of(KX)));
  Plan plan = optimize_plan(join_on_k(grouped(scan_of(KX)), grouped(scan_of(KX))), PASS_SHARE_SUBPLANS);
  const auto& join = *plan.get_if<Plan::Join>();
  const ScanSource::Shared* left = shared_source(*join.left);
  const ScanSource::Shared* right = shared_source(*join.right);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(left->id, 0u);
  EXPECT_EQ(right->id, 0u);
  // Both scans must hold the very same plan object. Two equal copies would pass the id checks and
  // still not be one shared plan.
  EXPECT_EQ(left->plan.get(), right->plan.get());
  EXPECT_EQ(plan_key(*left->plan), group_key);
  const auto& scan = *join.left->get_if<Plan::Scan>();
  // The scan that replaces the group carries the group's output columns, the key k and the
  // aggregate x, and not those of the file below it.
  EXPECT_EQ(samples::field_list(scan.schema), "k:Int, x:Float");
  EXPECT_FALSE(scan.projection || scan.predicate || scan.limit);
  EXPECT_EQ(render_plan_text(plan), "JOIN inner on=[k=k]\n  SCAN shared#0 cols=*\n  SCAN shared#0 cols=*");
}

TEST(SubplanSharing, IdsFollowTheWalkAndOnlyGroupsAndJoinsShare) {
  std::vector<Plan> inputs;
  // Ids are given at the first meeting: Max comes first and gets 0, Sum gets 1, and the two
  // repeats reuse them, hence 0, 1, 0, 1.
  for (AggTag op : {AggTag::Max, AggTag::Sum, AggTag::Max, AggTag::Sum}) inputs.push_back(grouped(scan_of(KX), op));
  // A repeated scan and a repeated filter chain over scans are never shared.
  for (int i = 0; i < 2; ++i) {
    inputs.push_back(Plan::Filter{boxed(scan_of(KX)), build_gt_expr(col("k"), int_lit(0))});
  }
  Plan plan = share(union_of(std::move(inputs)));
  const auto& shared = plan.get_if<Plan::Union>()->inputs;
  const uint64_t expected[] = {0, 1, 0, 1};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_NE(shared_source(shared[i]), nullptr) << i;
    EXPECT_EQ(shared_source(shared[i])->id, expected[i]);
  }
  // Ties id 0 to the right plan. The ids alone would also fit if the Max and Sum plans were
  // swapped.
  EXPECT_EQ(shared_source(shared[0])->plan->get_if<Plan::Group>()->aggs[0].get_if<Expr::Agg>()->op.tag, AggTag::Max);
  EXPECT_NE(shared[4].get_if<Plan::Filter>(), nullptr);
  EXPECT_NE(shared[5].get_if<Plan::Filter>(), nullptr);

  // A repeat inside a shared plan stays inside it: the outer repeat is replaced first.
  Plan nested = share(join_on_k(join_on_k(grouped(scan_of(KX)), grouped(scan_of(KX))),
                             join_on_k(grouped(scan_of(KX)), grouped(scan_of(KX)))));
  // The plan holds four equal groups and two equal joins. The walk meets the joins first and
  // replaces them, so the groups now lie inside the shared plan.
  const auto& outer = *nested.get_if<Plan::Join>();
  ASSERT_NE(shared_source(*outer.left), nullptr);
  const Plan& inner = *shared_source(*outer.left)->plan;
  // Here left is still a Group and not a Shared scan, although the same group stands on the right
  // too.
  EXPECT_EQ(inner.get_if<Plan::Join>()->left->get_if<Plan::Group>() != nullptr, true);
}

// The groups sum a column the scan does not have, so they have no output schema for a Shared scan
// to carry. The repeats stay where they are, and the key is the same before and after.
TEST(SubplanSharing, RepeatsThatDoNotTypeStayWhole) {
  std::vector<Plan> inputs;
  for (int i = 0; i < 2; ++i) {
    ExprList aggs;
    aggs.push_back(Expr::Agg{AggOp{AggTag::Sum, 0.0}, box_expr(col("missing"))});
    inputs.push_back(Plan::Group{boxed(scan_of(KX)), expr_list(col("k")), std::move(aggs)});
  }
  Plan plan = union_of(std::move(inputs));
  // Taken before the plan is moved into share.
  const std::string key = plan_key(plan);
  EXPECT_EQ(plan_key(share(std::move(plan))), key);
}

// Increments the length of the slice at the top, so the explain text changes every time.
Plan lengthen(Plan plan) {
  // Works only on a plan whose root is a Slice.
  plan.get_if<Plan::Slice>()->length += 1;
  return plan;
}

TEST(OptimizerDriver, StopsAfterTenIterationsOrAtTheFixpoint) {
  int calls = 0;
  IterationRewrites always_changes;
  always_changes.before_check.emplace_back([&calls](Plan plan) {
    ++calls;
    return lengthen(std::move(plan));
  });
  // The slice starts at length 5 and grows by one an iteration, so no two texts match and only the
  // limit of ten ends the loop, at length 15.
  Plan plan = iterate_rewrites(Plan::Slice{boxed(scan_of(KX)), 0, 5}, always_changes);
  EXPECT_EQ(calls, 10);
  // What explain shows is the text the tenth iteration compared.
  EXPECT_EQ(render_plan_text(plan), "SLICE 0..15\n  SCAN native cols=*");

  calls = 0;
  std::vector<std::string> seen;
  IterationRewrites unchanged;
  // This rule returns the plan untouched, so the text is the same before and after the first
  // iteration and no second one runs.
  unchanged.before_check.emplace_back([&calls](Plan plan) {
    ++calls;
    return plan;
  });
  unchanged.after_check.emplace_back([&seen](Plan plan, const std::vector<std::string>& required) {
    seen = required;
    return plan;
  });
  Plan repeated = Plan::Select{boxed(scan_of(KX)), expr_list(col("x"), col("k"), col("x"))};
  iterate_rewrites(std::move(repeated), unchanged);
  EXPECT_EQ(calls, 1);
  // The select names x, k, x, and the rules that run after the check get each required column
  // once, with k before x.
  EXPECT_EQ(seen, (std::vector<std::string>{"k", "x"}));
}

TEST(OptimizerDriver, PlansThatDoNotTypeCheck) {
  // Entering: the schema error, not a stop.
  Plan ill_typed = Plan::Select{boxed(scan_of(KX)), expr_list(build_gt_expr(col("x"), lit(LitValue::of_str("s"))))};
  Result<Plan> checked = optimize_checked(std::move(ill_typed));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().variant(), EngineError::Variant::Type);

  // A rewrite that breaks the plan is a broken invariant.
  IterationRewrites breaks;
  // The scan itself type-checks. The rule puts a select of an unknown column on top, so the
  // failure can only come from the rewrite, and it ends in a stop instead of a returned error.
  breaks.before_check.emplace_back([](Plan plan) {
    return Plan(Plan::Select{boxed(std::move(plan)), expr_list(col("gone"))});
  });
  EXPECT_EQ(stop_message([&] { iterate_rewrites(scan_of(KX), breaks); }),
            "optimizer input must type-check: Type");
}

TEST(OptimizerDriver, DeepPlansOptimiseOnASmallStack) {
  // Deep enough that a walk recursing per node would overflow; the explain text's indentation grows
  // with the square of the depth, which bounds the size a test can afford.
  run_on_small_stack([] {
    Plan plan = scan_of(KX);
    // 3000 nested filters on a stack of 256 KiB leave about 87 bytes a level, too little for a
    // call frame or more per node. This covers building, moving, optimising and destroying the
    // plan, since all of it happens on that stack.
    for (int i = 0; i < 3000; ++i) {
      // Each comparison is joined with a literal true, which has to be gone at the end: the last
      // conjunct checked below is the bare comparison.
      plan = Plan::Filter{boxed(std::move(plan)), build_and_expr(build_gt_expr(col("k"), int_lit(i)), lit(LitValue::of_bool(true)))};
    }
    Plan optimised = optimize_plan(std::move(plan), ALL_OPTIMIZER_PASSES);
    // Every filter ends in the scan's predicate, the last one as the last conjunct.
    const auto& scan = *optimised.get_if<Plan::Scan>();
    // The conjunction leans to the left, so the filter added last, k > 2999, is the right side of
    // the topmost node.
    const auto& last = *scan.predicate->get_if<Expr::BoolOp>()->rhs;
    EXPECT_EQ(expr_debug_text(last), R"(Cmp { op: Gt, lhs: Col("k"), rhs: Lit(Int(2999)) })");
  }, 256 * 1024);
}

TEST(OptimizerDriver, ALongChainOfWithColumnsFolds) {
  Plan plan = scan_of(KX);
  for (int i = 0; i < 2000; ++i) {
    ExprList exprs;
    // Every level adds a column of a new name, c0 to c1999, so no level overwrites one from below.
    // The expression reads only k, which comes from the scan, so no level depends on the one
    // beneath it.
    exprs.push_back(Expr::Alias{"c" + std::to_string(i), box_expr(build_expr_add(col("k"), int_lit(0)))});
    plan = Plan::With{boxed(std::move(plan)), std::move(exprs)};
  }
  Plan optimised = optimize_plan(std::move(plan), ALL_OPTIMIZER_PASSES);
  // The 15 characters reach exactly through the k of the first expression, which belongs to the
  // outermost level.
  EXPECT_EQ(render_plan_text(optimised).substr(0, 15), "WITH [c1999 = k");
}

}  // namespace
}  // namespace tarvik
