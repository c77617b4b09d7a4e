/*
 * Turns a pass mask into lists of rewrites and runs them over a plan until its rendered text
 * settles. Control goes from optimize_checked through the two optimize_plan overloads to
 * iterate_rewrites, with the plan moved along at each step. The process-wide mask is the only
 * shared state, and it is read once per run, so changing it does not affect a run already started.
 */
#include "opt/optimize.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "opt/fold.h"
#include "opt/projection.h"
#include "opt/pushdown.h"
#include "opt/semijoin.h"
#include "opt/share.h"
#include "plan/canonical.h"
#include "plan/check.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

std::atomic<uint32_t> process_passes{ALL_OPTIMIZER_PASSES};

// The sorted, distinct output names of `schema`.
std::vector<std::string> required_names(const Schema& schema) {
  std::vector<std::string> names;
  names.reserve(schema.size());
  for (const Field& field : schema) names.push_back(field.name);
  // Sorting must come first because std::unique drops only adjacent repeats: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Push order is run order within an iteration. The sharing bit has no entry here, since
// optimize_plan handles it once before iterating.
IterationRewrites rewrites_for(uint32_t passes) {
  IterationRewrites rewrites;
  if (passes & PASS_FOLD_CONSTANTS) rewrites.before_check.emplace_back(fold_plan_constants);
  if (passes & PASS_PUSH_PREDICATES) rewrites.before_check.emplace_back(push_down_predicates);
  if (passes & PASS_SEMI_JOINS) rewrites.before_check.emplace_back(insert_semi_join_reductions);
  if (passes & PASS_PUSH_AGGREGATES) rewrites.before_check.emplace_back(push_down_aggregates);
  if (passes & PASS_PUSH_PROJECTION) {
    rewrites.after_check.emplace_back([](Plan plan, const std::vector<std::string>& required) {
      return push_down_projection(std::move(plan), RequiredNames(required.begin(), required.end()));
    });
  }
  if (passes & PASS_PUSH_LIMITS) {
    rewrites.after_check.emplace_back([](Plan plan, const std::vector<std::string>&) {
      return push_down_limits(std::move(plan));
    });
  }
  return rewrites;
}

}  // namespace

uint32_t set_optimizer_passes(uint32_t mask) { return process_passes.exchange(mask); }

uint32_t optimizer_passes() { return process_passes.load(); }

Plan iterate_rewrites(Plan plan, const IterationRewrites& rewrites) {
  std::string previous = render_plan_text(plan);
  for (int iteration = 0; iteration < MAX_OPTIMIZER_ITERATIONS; ++iteration) {
    for (const auto& rewrite : rewrites.before_check) plan = rewrite(std::move(plan));
    // Resolved anew each iteration, after the first group of rewrites, so the required names match
    // the plan as it now stands.
    KernelResult<Schema> schema = resolve_plan_schema(plan);
    if (!schema) stop(std::string(PLAN_MUST_TYPE_CHECK) + ": " + kernel_error_debug(schema.error()));
    if (!rewrites.after_check.empty()) {
      const std::vector<std::string> required = required_names(*schema);
      for (const auto& rewrite : rewrites.after_check) plan = rewrite(std::move(plan), required);
    }
    std::string current = render_plan_text(plan);
    // A plan changed only by the first iteration takes a second to confirm it; with no rewrites,
    // one iteration ends the loop.
    if (current == previous) break;
    previous = std::move(current);
  }
  return plan;
}

Plan optimize_plan(Plan plan, uint32_t passes) {
  if (passes & PASS_SHARE_SUBPLANS) {
    const SubplanClasses classes = count_subplan_keys(plan);
    if (classes.any_repeat()) plan = share_repeated_subplans(std::move(plan), classes);
  }
  return iterate_rewrites(std::move(plan), rewrites_for(passes));
}

Plan optimize_plan(Plan plan) { return optimize_plan(std::move(plan), optimizer_passes()); }

Result<Plan> optimize_checked(Plan plan) {
  // Returning the error here keeps a bad plan from reaching the stop in iterate_rewrites.
  if (KernelResult<Schema> schema = check_plan(plan); !schema) return EngineError(schema.error());
  return optimize_plan(std::move(plan));
}

}  // namespace tarvik
