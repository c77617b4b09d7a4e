// The plan a LazyFrame and a GroupBy hold: a tree of immutable steps, each one plan node (or the
// fixed shape of nodes one builder makes) with its output schema resolved once, when it is made.
// Frames built on one another share their steps by reference count, so a builder call costs the new
// node alone however long the plan below it is, and copying a frame's plan is one reference.
// `materialize_lazy_plan` copies the steps out into the owned Plan that collect, explain and
// serialize consume, in one pass over the tree.
#pragma once

#include <memory>
#include <vector>

#include "error.h"
#include "plan/plan.h"
#include "plan/shared_expr.h"

namespace tarvik {

struct PlanStep;
using PlanStepRef = std::shared_ptr<const PlanStep>;

// One step. `plan` is complete when the step has no inputs (a scan, or a whole plan handed in);
// otherwise its places for the inputs are empty (a null input pointer, a Union without inputs),
// and `inputs` fills them in pre-order. `schema` is the output schema of `plan` once filled, or the
// failure to resolve it, which only a complete plan can have.
struct PlanStep {
  Plan plan;
  std::vector<PlanStepRef> inputs;
  KernelResult<Schema> schema;

  PlanStep(Plan plan, std::vector<PlanStepRef> inputs, KernelResult<Schema> schema)
      : plan(std::move(plan)), inputs(std::move(inputs)), schema(std::move(schema)) {}
  PlanStep(const PlanStep&) = delete;
  PlanStep& operator=(const PlanStep&) = delete;
  // Drops the steps only this one holds without recursion, so chains of any length can be dropped.
  ~PlanStep();
};

// A shared plan, or the deferred error held in its place. Copies share everything.
class SharedLazyPlan {
 public:
  // A whole plan (its schema resolved now) or its deferred error.
  explicit SharedLazyPlan(LazyPlan plan);
  // A step over the steps of other plans; `step` must be non-null.
  explicit SharedLazyPlan(PlanStepRef step) : step_(std::move(step)) {}
  // The deferred error.
  explicit SharedLazyPlan(EngineError error) : error_(std::make_shared<const EngineError>(std::move(error))) {}

  bool ok() const noexcept { return step_ != nullptr; }
  const PlanStep& step() const { TARVIK_ASSERT(ok()); return *step_; }
  const PlanStepRef& step_ref() const { TARVIK_ASSERT(ok()); return step_; }
  const EngineError& error() const { TARVIK_ASSERT(!ok()); return *error_; }

 private:
  PlanStepRef step_;
  std::shared_ptr<const EngineError> error_;
};

// The owned plan the steps make, or a copy of the deferred error.
LazyPlan materialize_lazy_plan(const SharedLazyPlan& plan);

// The output schema of `shell`, a plan whose empty input places take `holes` in pre-order.
KernelResult<Schema> resolve_shell_schema(const Plan& shell, std::span<const Schema> holes);

}  // namespace tarvik
