#include "plan/lazy.h"

#include <utility>

#include "plan/schema.h"

namespace tarvik {

PlanStep::~PlanStep() { release_steps(std::move(inputs), &PlanStep::inputs); }

SharedLazyPlan::SharedLazyPlan(LazyPlan plan) {
  if (!plan) {
    error_ = std::make_shared<const EngineError>(std::move(plan).error());
    return;
  }
  KernelResult<Schema> schema = resolve_plan_schema(*plan);
  step_ = std::make_shared<const PlanStep>(std::move(plan).value(), std::vector<PlanStepRef>{}, std::move(schema));
}

namespace {

// Calls `visit` with each empty input place of `shell` in pre-order, fields in order: a null input
// pointer, or the input list of a Union without inputs. Shells are a node or two deep, so the walk
// recurses.
template <class F>
void for_each_hole(Plan& shell, F& visit) {
  for_each_input_field(shell, [&](auto& field) {
    if constexpr (requires { field.get(); }) {
      if (field == nullptr) {
        visit(field);
      } else {
        for_each_hole(*field, visit);
      }
    } else if (field.empty()) {
      visit(field);
    } else {
      for (Plan& input : field) for_each_hole(input, visit);
    }
  });
}

KernelResult<Schema> resolve_shell_node(const Plan& node, std::span<const Schema> holes, size_t& next) {
  std::vector<Schema> inputs;
  std::optional<KernelError> failed;
  for_each_input_field(node, [&](const auto& field) {
    if (failed) return;
    if constexpr (requires { field.get(); }) {
      if (field == nullptr) {
        TARVIK_ASSERT(next < holes.size());
        inputs.push_back(holes[next++]);
        return;
      }
      KernelResult<Schema> schema = resolve_shell_node(*field, holes, next);
      if (!schema) {
        failed = std::move(schema).error();
        return;
      }
      inputs.push_back(std::move(schema).value());
    } else if (field.empty()) {
      while (next < holes.size()) inputs.push_back(holes[next++]);
    } else {
      for (const Plan& input : field) {
        KernelResult<Schema> schema = resolve_shell_node(input, holes, next);
        if (!schema) {
          failed = std::move(schema).error();
          return;
        }
        inputs.push_back(std::move(schema).value());
      }
    }
  });
  if (failed) return std::move(*failed);
  return resolve_node_schema(node, inputs);
}

}  // namespace

KernelResult<Schema> resolve_shell_schema(const Plan& shell, std::span<const Schema> holes) {
  size_t next = 0;
  KernelResult<Schema> schema = resolve_shell_node(shell, holes, next);
  TARVIK_ASSERT(!schema || next == holes.size());
  return schema;
}

LazyPlan materialize_lazy_plan(const SharedLazyPlan& lazy) {
  if (!lazy.ok()) return clone_engine_error(lazy.error());
  // Each pending pair is a step and the copy of its plan, whose empty places are filled with copies
  // of the step's inputs, which are then filled in turn.
  Plan root = clone_plan(lazy.step().plan);
  std::vector<std::pair<const PlanStep*, Plan*>> pending{{&lazy.step(), &root}};
  while (!pending.empty()) {
    const PlanStep* step = pending.back().first;
    Plan* copy = pending.back().second;
    pending.pop_back();
    if (step->inputs.empty()) continue;
    size_t next = 0;
    auto fill = [&](auto& hole) {
      if constexpr (requires { hole.get(); }) {
        TARVIK_ASSERT(next < step->inputs.size());
        const PlanStep& input = *step->inputs[next++];
        hole = box_plan(clone_plan(input.plan));
        pending.emplace_back(&input, hole.get());
      } else {
        hole.reserve(step->inputs.size() - next);
        const size_t first = next;
        while (next < step->inputs.size()) hole.push_back(clone_plan(step->inputs[next++]->plan));
        for (size_t i = first; i < next; ++i) pending.emplace_back(step->inputs[i].get(), &hole[i - first]);
      }
    };
    for_each_hole(*copy, fill);
    TARVIK_ASSERT(next == step->inputs.size());
  }
  return root;
}

}  // namespace tarvik
