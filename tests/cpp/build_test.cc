#include "plan/build.h"
#include "query/collect.h"

#include <gtest/gtest.h>

#include "expr_samples.h"
#include "frame.h"
#include "opt/optimize.h"
#include "plan/builders.h"
#include "plan_samples.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::int_lit;
using samples::scan_of;
using samples::schema_of;
using samples::KXS;

// Gives a new scan on each call, because the owned builders consume the plan passed to them. The
// tests rely on its columns k, x and s.
LazyPlan kxs() { return scan_of(KXS); }

// The explain text of a plan, or the display text of its deferred error. The builders' shapes show
// with the rewrites that keep them: sharing and constant folding only.
std::string shown(const LazyPlan& plan) {
  // The pass selection outlives this call, so the old value is kept and put back after explaining.
  // Other rewrites could move or merge steps and hide the shape that the builder produced.
  const uint32_t previous = set_optimizer_passes(PASS_SHARE_SUBPLANS | PASS_FOLD_CONSTANTS);
  Result<std::string> text = explain_plan(plan);
  set_optimizer_passes(previous);
  // The prefix keeps the text of an error from being mistaken for the text of a plan.
  return text.ok() ? *text : "error: " + text.error().to_string();
}

TEST(PlanBuilders, ColumnChecksComeBeforeKinds) {
  EXPECT_EQ(shown(build_filter_plan(kxs(), build_gt_expr(col("k"), int_lit(0)))), "FILTER (k > 0)\n  SCAN native cols=*");
  // The missing column is reported even though the comparison also involves a string column, so
  // names are resolved before kinds are judged.
  EXPECT_EQ(shown(build_filter_plan(kxs(), build_gt_expr(col("s"), col("zz")))), "error: column 'zz' not found");
  // A filter needs a boolean expression, and k is a plain column of numbers.
  EXPECT_EQ(shown(build_filter_plan(kxs(), col("k"))), "error: type mismatch");
  // The search for missing columns also goes inside aggregates.
  EXPECT_EQ(shown(build_select_plan(kxs(), expr_list(col("k"), build_sum_expr(col("nope"))))),
            "error: column 'nope' not found");
  // Both columns exist, but two outputs with the same name are refused.
  EXPECT_EQ(shown(build_select_plan(kxs(), expr_list(col("k"), col("k")))), "error: type mismatch");
  // All expressions of one step see only the input's columns. The n made by the first expression
  // is therefore unknown to the second; using it would take a second step.
  EXPECT_EQ(shown(build_with_columns_plan(kxs(), expr_list(build_alias_expr(col("k"), "n"), build_alias_expr(col("n"), "m")))),
            "error: column 'n' not found");
  EXPECT_EQ(shown(build_sort_plan(kxs(), {{"x", true}, {"zz", false}})), "error: column 'zz' not found");
}

TEST(PlanBuilders, FirstErrorIsKeptThroughLaterSteps) {
  // Puts the error in at the first step. Every later builder must pass it on unchanged, including
  // ones that have something to object to themselves, such as the join with an empty key list
  // below.
  LazyPlan plan = build_filter_plan(kxs(), build_gt_expr(col("zz"), int_lit(0)));
  plan = build_select_plan(std::move(plan), expr_list(int_lit(1)));
  plan = build_with_columns_plan(std::move(plan), expr_list(col("k")));
  plan = build_sort_plan(std::move(plan), {{"k", false}});
  plan = build_top_k_plan(std::move(plan), 3, {"k"});
  plan = build_drop_nulls_plan(std::move(plan), {"k"});
  plan = build_group_by_plan(std::move(plan), expr_list(col("k")), expr_list(build_sum_expr(col("x"))));
  plan = build_join_plan(std::move(plan), kxs(), {}, JoinKind::Inner);
  plan = build_slice_lazy_plan(std::move(plan), 0, 1);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().variant(), EngineError::Variant::Column);
  EXPECT_EQ(shown(plan), "error: column 'zz' not found");
  // Explaining borrows the plan: the same error again.
  EXPECT_EQ(shown(plan), "error: column 'zz' not found");
}

TEST(PlanBuilders, DropNulls) {
  // The conditions are folded from the left, so three names give ((k and x) and s).
  EXPECT_EQ(shown(build_drop_nulls_plan(kxs(), {"k", "x", "s"})),
            "FILTER ((not (is_null(k)) and not (is_null(x))) and not (is_null(s)))\n  SCAN native cols=*");
  // With no names there is nothing to test, so no filter is added and the scan comes back as it
  // was.
  EXPECT_EQ(shown(build_drop_nulls_plan(kxs(), {})), "SCAN native cols=*");
  // The empty name list must not hide an error already carried by the input.
  EXPECT_EQ(shown(build_drop_nulls_plan(EngineError::shape(), {})), "error: shape mismatch");
  EXPECT_EQ(shown(build_drop_nulls_plan(kxs(), {"k", "gone"})), "error: column 'gone' not found");

  // One nesting level per name: past the expression depth limit the fold is a deferred error.
  Schema wide;
  std::vector<std::string> names;
  // Names run from c0 to c4999 and all of them are in the schema, so a missing column cannot be
  // the cause of the failure, only the nesting depth.
  for (int i = 0; i < 5000; ++i) {
    names.push_back("c");
    names.back() += std::to_string(i);
    wide.push_back({names.back(), Kind::Int});
  }
  LazyPlan deep = build_drop_nulls_plan(scan_of(wide), names);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().to_string(), EXPR_TOO_DEEP_MESSAGE);
}

TEST(PlanBuilders, TopAndBottomK) {
  // Top k is a descending sort followed by a slice from 0, and bottom k is the same with an
  // ascending sort. The keys keep the order in which they are given.
  EXPECT_EQ(shown(build_top_k_plan(kxs(), 3, {"x", "k"})), "SLICE 0..3\n  SORT [x desc, k desc]\n    SCAN native cols=*");
  EXPECT_EQ(shown(build_bottom_k_plan(kxs(), 2, {"x"})), "SLICE 0..2\n  SORT [x]\n    SCAN native cols=*");
  EXPECT_EQ(shown(build_bottom_k_plan(kxs(), 2, {"zz"})), "error: column 'zz' not found");
}

TEST(PlanBuilders, Joins) {
  const LazyPlan left_error = EngineError::column("left");
  const LazyPlan right_error = EngineError::shape();
  // When both sides carry an error, the left one is reported. The plans are cloned because a
  // builder consumes its inputs and right_error is needed again.
  EXPECT_EQ(shown(build_join_plan(clone_lazy_plan(left_error), clone_lazy_plan(right_error), {{"k", "k"}}, JoinKind::Inner)),
            "error: column 'left' not found");
  EXPECT_EQ(shown(build_join_plan(kxs(), clone_lazy_plan(right_error), {{"k", "k"}}, JoinKind::Inner)),
            "error: shape mismatch");
  // The first pair is valid, so this shows that later pairs are checked too. The first name of a
  // pair is looked up on the left and the second on the right: here a is missing on the left, and
  // in the next check b is missing on the right.
  EXPECT_EQ(shown(build_join_plan(kxs(), kxs(), {{"k", "k"}, {"a", "s"}}, JoinKind::Inner)), "error: column 'a' not found");
  EXPECT_EQ(shown(build_join_plan(kxs(), kxs(), {{"k", "k"}, {"s", "b"}}, JoinKind::Inner)), "error: column 'b' not found");
  // Without a key pair a semi join is refused, even though both inputs are fine.
  EXPECT_EQ(shown(build_join_plan(kxs(), kxs(), {}, JoinKind::Semi)), "error: type mismatch");
  EXPECT_EQ(shown(build_join_plan(kxs(), kxs(), {{"k", "k"}}, JoinKind::Inner)),
            "JOIN inner on=[k=k]\n  SCAN native cols=*\n  SCAN native cols=*");

  const Schema quotes = schema_of({{"t", Kind::Timestamp}, {"sym", Kind::Str}, {"bid", Kind::Float}});
  const Schema trades = schema_of({{"t", Kind::Timestamp}, {"sym", Kind::Str}, {"qty", Kind::Int}});
  // The by pairs follow the same left and right rule: sym exists in trades, but symbol does not
  // exist in quotes.
  EXPECT_EQ(shown(build_join_asof_plan(scan_of(trades), scan_of(quotes), {"t", "t"}, {{"sym", "symbol"}},
                                       AsofStrategy::Backward, std::nullopt)),
            "error: column 'symbol' not found");
  // The time columns are resolved per side as well, and the right side has t but no column called
  // time.
  EXPECT_EQ(shown(build_join_asof_plan(scan_of(trades), scan_of(quotes), {"t", "time"}, {}, AsofStrategy::Backward,
                                       std::nullopt)),
            "error: column 'time' not found");
  EXPECT_EQ(shown(build_join_asof_plan(scan_of(trades), scan_of(quotes), {"t", "t"}, {{"sym", "sym"}},
                                       AsofStrategy::Nearest, 1000)),
            "JOIN asof on=[t<=t] by=[sym=sym] strategy=nearest tolerance=1000\n  SCAN native cols=*\n  SCAN native cols=*");
  EXPECT_EQ(shown(build_join_asof_plan(scan_of(trades), scan_of(quotes), {"t", "t"}, {}, AsofStrategy::Backward, 0)),
            "error: type mismatch");
}

TEST(PlanBuilders, Concat) {
  // Plans are added with push_back so that each can be moved in; a braced list would have to copy
  // its elements.
  std::vector<LazyPlan> inputs;
  inputs.push_back(kxs());
  inputs.push_back(EngineError::column("first"));
  inputs.push_back(EngineError::column("second"));
  // The valid input in front does not matter: the first error in input order is the one reported.
  EXPECT_EQ(shown(build_concat_plan(std::move(inputs))), "error: column 'first' not found");
  // The vector type is spelled out because there is also an overload for shared plans, and bare
  // braces would not say which one is meant. A union of no inputs has no schema to take and is
  // refused.
  EXPECT_EQ(shown(build_concat_plan(std::vector<LazyPlan>{})), "error: type mismatch");
  std::vector<LazyPlan> reordered;
  reordered.push_back(kxs());
  // The same three names in another order are refused, so a union does not line columns up by
  // name.
  reordered.push_back(scan_of(schema_of({{"x", Kind::Float}, {"k", Kind::Int}, {"s", Kind::Str}})));
  EXPECT_EQ(shown(build_concat_plan(std::move(reordered))), "error: type mismatch");
  std::vector<LazyPlan> two;
  two.push_back(kxs());
  two.push_back(kxs());
  EXPECT_EQ(shown(build_concat_plan(std::move(two))), "union [2 inputs]\n  SCAN native cols=*\n  SCAN native cols=*");
}

TEST(PlanBuilders, GroupBy) {
  // The two equal sums are computed once, as __tv_agg_0, and the select above the grouping adds
  // that column to itself. Only the aggregates go into the grouping step; arithmetic on their
  // results stays outside.
  EXPECT_EQ(shown(build_group_by_plan(kxs(), expr_list(col("s")),
                                      expr_list(build_alias_expr(build_expr_add(build_sum_expr(col("x")), build_sum_expr(col("x"))), "twice")))),
            "SELECT [s, twice = (__tv_agg_0 + __tv_agg_0)]\n"
            "  GROUPBY keys=[s] aggs=[__tv_agg_0 = sum(x)]\n"
            "    SCAN native cols=*");
  // Both names are missing, and the key is reported because keys are checked before aggregates.
  EXPECT_EQ(shown(build_group_by_plan(kxs(), expr_list(col("zz")), expr_list(build_sum_expr(col("yy"))))),
            "error: column 'zz' not found");
  // The inner sum yields one value per group, while the outer one needs one per row.
  EXPECT_EQ(shown(build_group_by_plan(kxs(), expr_list(col("s")), expr_list(build_sum_expr(build_sum_expr(col("x")))))),
            "error: nested aggregate inside aggregate: Agg { op: Sum, inner: Col(\"x\") } is itself (or contains) an "
            "aggregate, which group_by().agg(...) cannot evaluate -- an aggregate's input must be row-level");
  // Only s is a key, so k has no single value per group and cannot be added to sum(x).
  LazyPlan bare = build_group_by_plan(kxs(), expr_list(col("s")),
                                      expr_list(build_alias_expr(build_expr_add(col("k"), build_sum_expr(col("x"))), "y")));
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().variant(), EngineError::Variant::Message);
  EXPECT_EQ(shown(bare), "error: column 'k' cannot be used outside an aggregate in group_by().agg(...) (only aggregate "
                         "results, keys, and literals may combine there)");
}

// Reading the schema happens while the scan is built, but a missing file gives a plan that holds
// an error, like any other failed step.
TEST(PlanBuilders, ScansDeferTheFailureToReadTheSchema) {
  EXPECT_FALSE(build_csv_scan_plan("/nonexistent/tarvik/file.csv", CsvOptions{}).ok());
  EXPECT_FALSE(build_parquet_scan_plan("/nonexistent/tarvik/file.parquet").ok());
}

TEST(PlanTerminals, CollectReportsDeferredErrorsAndCancellation) {
  Result<CellRef> deferred = collect_plan(EngineError::column("c"));
  ASSERT_FALSE(deferred.ok());
  EXPECT_EQ(deferred.error().to_string(), "column 'c' not found");

  QueryContext context;
  // The flag is raised before the run starts, so the scan must end as cancelled and not produce a
  // table.
  context.cancel = 1;
  Result<CellRef> cancelled = collect_plan_with_ctx(kxs(), context);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().variant(), EngineError::Variant::Cancelled);
}

// A distributed collector whose answer each test sets.
Result<DistributedOutcome> (*next_answer)() = nullptr;
// Counts calls to the collector across the whole program, so a test has to reset it before relying
// on its value.
int distributed_calls = 0;

// Being a plain function, it can capture nothing, so its answer and its call count live at
// namespace scope. Set next_answer before each collect, since it starts as null and is called
// without a check. The expectation inside confirms that the worker list arrives complete and in
// order.
Result<DistributedOutcome> scripted_collector(const Plan&, const std::vector<std::string>& workers, QueryContext&) {
  ++distributed_calls;
  EXPECT_EQ(workers, (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7000"}));
  return next_answer();
}

TEST(PlanTerminals, DistributedCollectFallsBackOnlyWhenThePlanDoesNotDecompose) {
  const std::vector<std::string> workers = {"10.0.0.1:7000", "10.0.0.2:7000"};
  // One const plan serves the three runs, which only borrow it; the last check of the test
  // confirms that it still explains the same way.
  const LazyPlan plan = kxs();
  QueryContext context;
  // A cancelled context shows which road ran: only the local run reads it here.
  context.cancel = 1;

  distributed_calls = 0;
  // GCC 12 at -O1 with the sanitizers reports the move of this variant as reading its CellRef
  // alternative uninitialised. The move reads that alternative only when it is the active one,
  // and here NotDistributable is: a false positive (the optimised build does not report it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  next_answer = [] { return Result<DistributedOutcome>(NotDistributable{}); };
#pragma GCC diagnostic pop
  // The collector answers that the plan cannot be split, so the local run starts, meets the
  // cancelled context and returns Cancelled. That error is the proof of the fallback.
  Result<CellRef> local = collect_plan_distributed_with(plan, workers, context, scripted_collector);
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().variant(), EngineError::Variant::Cancelled);

  // A genuine type mismatch from the workers surfaces; it does not turn into a local run.
  next_answer = [] { return Result<DistributedOutcome>(EngineError::type()); };
  // A local run would have given Cancelled here, so seeing Type shows that the workers' error was
  // returned directly.
  Result<CellRef> mismatch = collect_plan_distributed_with(plan, workers, context, scripted_collector);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().variant(), EngineError::Variant::Type);

  next_answer = [] {
    // A table without columns is enough, because any success must come from the collector: the
    // local run can only be cancelled.
    KernelResult<CellRef> table = table_from_columns({}, {});
    return Result<DistributedOutcome>(DistributedOutcome(std::move(table).value()));
  };
  Result<CellRef> remote = collect_plan_distributed_with(plan, workers, context, scripted_collector);
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(table_column_count(remote->get()), 0u);
  // One call for each of the three answers, so even the run that fell back asked the workers
  // first.
  EXPECT_EQ(distributed_calls, 3);

  // A deferred error is reported without asking the workers, and the plan stays as it was.
  const LazyPlan failed = EngineError::column("q");
  Result<CellRef> deferred = collect_plan_distributed_with(failed, workers, context, scripted_collector);
  ASSERT_FALSE(deferred.ok());
  EXPECT_EQ(deferred.error().to_string(), "column 'q' not found");
  // The count has not moved, so the deferred error was returned before the collector was reached.
  EXPECT_EQ(distributed_calls, 3);
  EXPECT_EQ(shown(plan), "SCAN native cols=*");
}

}  // namespace

namespace {

// The owned form's input is moved in; the shared form's is shared.
LazyPlan pass_input(LazyPlan& plan) { return std::move(plan); }
// Lets one generic lambda serve both forms: the overload chosen by the argument type decides
// whether the input is given up or merely borrowed.
const SharedLazyPlan& pass_input(const SharedLazyPlan& plan) { return plan; }

// Copies the shared plan into an owned one and prints that, so both forms go through the same
// explain path and their texts can be compared directly.
std::string shown(const SharedLazyPlan& plan) { return shown(materialize_lazy_plan(plan)); }

// A scan whose projection names a column it lacks: its schema does not resolve.
LazyPlan unresolvable() {
  LazyPlan plan = kxs();
  // Editing the projection directly goes around the checks of the builders. The LazyPlan still
  // holds a plan and not an error, so the fault shows only once the schema is needed.
  plan->get_if<Plan::Scan>()->projection = std::vector<std::string>{"zz"};
  return plan;
}

}  // namespace

// Every builder gives the same plan or error over a shared plan as over an owned one, on inputs of a
// few steps (so that the new step's input is itself a step) and on an input whose schema fails.
TEST(PlanBuilders, SharedStepsBuildWhatOwnedPlansBuild) {
  // Builds FILTER (k > 0) and then WITH [y = x] on top of the scan. Since y exists only after the
  // second step, a builder that names y must work from the schema of that step and not from the
  // scan's.
  auto steps = [](auto input) {
    auto filtered = build_filter_plan(pass_input(input), build_gt_expr(col("k"), int_lit(0)));
    return build_with_columns_plan(pass_input(filtered), expr_list(build_alias_expr(col("x"), "y")));
  };
  // Runs one builder over the normal scan and the unresolvable one, each in owned and shared form,
  // and requires equal text for the two forms. It returns only the text for the normal scan, which
  // the caller compares with its own string.
  auto both = [&](auto build) {
    std::vector<std::string> out;
    for (auto make : {kxs, unresolvable}) {
      LazyPlan owned = steps(make());
      const SharedLazyPlan shared = steps(SharedLazyPlan(make()));
      // The owned plan may be moved away by the builder, so it is used once and its text is kept
      // as the reference for the shared form.
      const std::string owned_text = shown(build(owned));
      EXPECT_EQ(shown(build(shared)), owned_text);
      out.push_back(owned_text);
    }
    // Entry 1 belongs to the unresolvable scan. Its schema failure comes before any complaint of
    // the builder itself: the filter on zz reports the missing column for entry 0, but a type
    // mismatch here.
    EXPECT_EQ(out[1], "error: type mismatch");
    return out[0];
  };
  // y is found and only zz is reported, so the column added by the previous step is visible.
  EXPECT_EQ(both([](auto& in) { return build_filter_plan(pass_input(in), build_gt_expr(col("y"), col("zz"))); }),
            "error: column 'zz' not found");
  EXPECT_EQ(both([](auto& in) { return build_filter_plan(pass_input(in), col("y")); }), "error: type mismatch");
  EXPECT_EQ(both([](auto& in) { return build_select_plan(pass_input(in), expr_list(col("y"), col("s"))); }),
            "SELECT [y, s]\n  WITH [y = x]\n    FILTER (k > 0)\n      SCAN native cols=*");
  EXPECT_EQ(both([](auto& in) { return build_drop_nulls_plan(pass_input(in), {"y", "s"}); }),
            "FILTER (not (is_null(y)) and not (is_null(s)))\n  WITH [y = x]\n    FILTER (k > 0)\n      SCAN native cols=*");
  EXPECT_EQ(both([](auto& in) { return build_top_k_plan(pass_input(in), 3, {"y"}); }),
            "SLICE 0..3\n  SORT [y desc]\n    WITH [y = x]\n      FILTER (k > 0)\n        SCAN native cols=*");
  EXPECT_EQ(both([](auto& in) { return build_sort_plan(pass_input(in), {{"nope", false}}); }),
            "error: column 'nope' not found");
  // Only sum(y) goes into the grouping; the literal 1 is added in the select above it.
  EXPECT_EQ(both([](auto& in) {
              return build_group_by_plan(pass_input(in), expr_list(col("s")),
                                         expr_list(build_alias_expr(build_expr_add(build_sum_expr(col("y")), int_lit(1)), "t")));
            }),
            "SELECT [s, t = (__tv_agg_0 + 1)]\n  GROUPBY keys=[s] aggs=[__tv_agg_0 = sum(y)]\n"
            "    WITH [y = x]\n      FILTER (k > 0)\n        SCAN native cols=*");
  // A self-join and a union take the same input twice.
  auto self_join = [](auto& in) {
    // The branch not taken is discarded for each input type, so the owned form never has to
    // compile the calls meant for the shared one, and the reverse.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(in)>, LazyPlan>) {
      // The clone is made in its own statement, before the move. Inside the call the order of
      // evaluating the arguments is not fixed, and the plan could already have been moved from.
      LazyPlan right = clone_lazy_plan(in);
      return build_join_plan(std::move(in), std::move(right), {{"k", "k"}}, JoinKind::Semi);
    } else {
      // A shared plan can simply be named on both sides, with no clone.
      return build_join_plan(in, in, {{"k", "k"}}, JoinKind::Semi);
    }
  };
  // The first line has no indentation because the checks add it, while the later lines already
  // carry the depth they have below a join or union.
  const std::string chain = "WITH [y = x]\n    FILTER (k > 0)\n      SCAN native cols=*";
  EXPECT_EQ(both(self_join), "JOIN semi on=[k=k]\n  " + chain + "\n  " + chain);
  auto twice = [](auto& in) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(in)>, LazyPlan>) {
      std::vector<LazyPlan> inputs;
      // The clone has to go in first, since the next line empties the original.
      inputs.push_back(clone_lazy_plan(in));
      inputs.push_back(std::move(in));
      return build_concat_plan(std::move(inputs));
    } else {
      return build_concat_plan(std::vector<SharedLazyPlan>{in, in});
    }
  };
  EXPECT_EQ(both(twice), "union [2 inputs]\n  " + chain + "\n  " + chain);
}

// A chain of 200,000 steps is built, copied out and dropped without recursion.
TEST(PlanBuilders, LongSharedChainsCopyOutAndDrop) {
  // The optional makes it possible to drop this handle in the middle of the test.
  std::optional<SharedLazyPlan> plan{SharedLazyPlan(kxs())};
  // Each pass wraps the previous plan in one more slice, with lengths falling from 200,000 to 1,
  // so no step is empty.
  for (int step = 0; step < 200'000; ++step) plan = build_slice_lazy_plan(*plan, 0, 200'000 - step);
  // Adds one more slice on top of the shared chain, which brings the total to 200,001.
  const SharedLazyPlan shorter = build_slice_lazy_plan(*plan, 0, 1);
  // From here on the chain is kept alive only through shorter, so the copy below also shows that a
  // step holds on to its input after the other handle is gone.
  plan.reset();
  LazyPlan owned = materialize_lazy_plan(shorter);
  ASSERT_TRUE(owned.ok());
  uint64_t slices = 0;
  const Plan* node = &*owned;
  // Walks down with a loop, as recursion at this depth could exhaust the stack. It stops at the
  // first node that is not a slice.
  while (const auto* slice = node->get_if<Plan::Slice>()) {
    ++slices;
    node = slice->input.get();
  }
  EXPECT_EQ(slices, 200'001u);
  // The walk must end at the scan, which shows that the copy reached the bottom of the chain.
  EXPECT_NE(node->get_if<Plan::Scan>(), nullptr);
}

}  // namespace tarvik
