// The optimiser on plans of 10, 100 and 1000 nodes (a chain of filters and with_columns over one
// scan, with foldable literals and a repeated grouped subplan) and on one expression of 10^4 terms.
// "vs_ref" is the optimiser's time over the time of one iteration's floor measured beside it: one
// rendering of the explain text plus one schema resolution of the same plan. The driver runs two
// iterations here (the second finds the fixpoint), so about 2 to 4 is the expected ratio.
#include <benchmark/benchmark.h>

#include <string>

#include "opt/optimize.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/schema.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

Expr col(std::string name) { return Expr::Col{std::move(name)}; }
Expr int_lit(int64_t value) { return Expr::Lit{LitValue::of_int(value)}; }

Plan scan() {
  Schema schema = {{"k", Kind::Int}, {"x", Kind::Float}};
  return make_scan(ScanSource{ScanSource::Native{"/data/t", schema}}, schema);
}

Plan grouped(Plan input) {
  ExprList keys;
  keys.push_back(col("k"));
  ExprList aggs;
  aggs.push_back(Expr::Agg{AggOp{AggTag::Sum, 0.0}, box_expr(col("x"))});
  return Plan::Group{box_plan(std::move(input)), std::move(keys), std::move(aggs)};
}

// A chain of `nodes` nodes: filters on folded literals alternating with with_columns, over a self
// join of one grouped scan.
Plan chain(int nodes) {
  Plan plan = Plan::Join{box_plan(grouped(scan())), box_plan(grouped(scan())), {{"k", "k"}}, JoinKind::Inner};
  for (int i = 5; i < nodes; ++i) {
    if (i % 2 == 0) {
      plan = Plan::Filter{box_plan(std::move(plan)), build_gt_expr(col("k"), build_expr_add(int_lit(i), int_lit(1)))};
    } else {
      ExprList exprs;
      exprs.push_back(Expr::Alias{"c" + std::to_string(i), box_expr(build_expr_mul(col("k"), int_lit(1)))});
      plan = Plan::With{box_plan(std::move(plan)), std::move(exprs)};
    }
  }
  return plan;
}

// One select of a sum of `terms` columns and literals, built left-deep in groups that stay under the
// builders' depth limit.
Plan wide_expression(int terms) {
  ExprList exprs;
  for (int group = 0; group < terms / 1000; ++group) {
    Expr sum = col("k");
    for (int i = 1; i < 1000; ++i) sum = build_expr_add(std::move(sum), i % 2 ? int_lit(i) : col("k"));
    exprs.push_back(Expr::Alias{"s" + std::to_string(group), box_expr(std::move(sum))});
  }
  return Plan::Select{box_plan(scan()), std::move(exprs)};
}

void run(benchmark::State& state, const Plan& plan) {
  bench::compare(
      state, 1,
      [&] { benchmark::DoNotOptimize(optimize_plan(clone_plan(plan), ALL_OPTIMIZER_PASSES)); },
      [&] {
        Plan copy = clone_plan(plan);
        benchmark::DoNotOptimize(render_plan_text(copy));
        benchmark::DoNotOptimize(resolve_plan_schema(copy));
      });
}

void BM_optimize_chain(benchmark::State& state) { run(state, chain(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_optimize_chain)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

void BM_optimize_wide_expression(benchmark::State& state) { run(state, wide_expression(10'000)); }
BENCHMARK(BM_optimize_wide_expression)->UseManualTime();

}  // namespace
