// The plan optimiser's entry: collect, explain and the execution of shared subplans hand it the plan
// they are about to run or show. It first replaces repeated subplans that hold a group-by or a join
// by Shared scans, then runs its rewrites in iterations until the plan's explain text stops changing
// (at most ten). Rewrites move the plan through and report no errors; a plan that no longer types
// between them is a broken invariant.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "plan/plan.h"

namespace tarvik {

// The rewrites the optimiser runs, as bits of a mask; all are on unless a test switches some off to
// compare a plan's results with and without them.
enum OptimizerPass : uint32_t {
  PASS_SHARE_SUBPLANS = 1u << 0,
  PASS_FOLD_CONSTANTS = 1u << 1,
  PASS_PUSH_PREDICATES = 1u << 2,
  PASS_PUSH_PROJECTION = 1u << 3,
  PASS_PUSH_LIMITS = 1u << 4,
  PASS_SEMI_JOINS = 1u << 5,
  PASS_PUSH_AGGREGATES = 1u << 6,
};
inline constexpr uint32_t ALL_OPTIMIZER_PASSES = PASS_SHARE_SUBPLANS | PASS_FOLD_CONSTANTS | PASS_PUSH_PREDICATES |
                                                 PASS_PUSH_PROJECTION | PASS_PUSH_LIMITS | PASS_SEMI_JOINS |
                                                 PASS_PUSH_AGGREGATES;

inline constexpr int MAX_OPTIMIZER_ITERATIONS = 10;
inline constexpr std::string_view PLAN_MUST_TYPE_CHECK = "optimizer input must type-check";

// The process-wide mask `optimize_plan` runs with; returns the one it replaces.
uint32_t set_optimizer_passes(uint32_t mask);
uint32_t optimizer_passes();

// The rewrites of one iteration, in order. Those before the schema check take the plan; those after
// it also take the names of the plan's output columns, sorted byte-wise and without repeats.
struct IterationRewrites {
  std::vector<std::function<Plan(Plan)>> before_check;
  std::vector<std::function<Plan(Plan, const std::vector<std::string>& required)>> after_check;
};

// Runs iterations of `rewrites` until one leaves the explain text as it was, or ten have run, and
// returns the plan after the last. `plan` must type-check; a rewrite that breaks that stops with
// PLAN_MUST_TYPE_CHECK.
Plan iterate_rewrites(Plan plan, const IterationRewrites& rewrites);

// The optimised form of `plan` (which must type-check) under `passes`, or under the process mask.
Plan optimize_plan(Plan plan, uint32_t passes);
Plan optimize_plan(Plan plan);

// What every caller uses: the plan's error for a plan that fails `check_plan` (does not type-check,
// or breaks a rule its builders keep, as a plan read from bytes may), else the optimised plan.
Result<Plan> optimize_checked(Plan plan);

}  // namespace tarvik
