#include "plan/plan.h"

namespace tarvik {

PlanPtr box_plan(Plan plan) { return std::make_unique<Plan>(std::move(plan)); }

Plan make_scan(ScanSource source, Schema schema) {
  return Plan::Scan{std::move(source), std::move(schema), std::nullopt, std::nullopt, std::nullopt};
}

Plan::~Plan() {
  bool has_input = false;
  for_each_input(*this, [&](Plan&) { has_input = true; });
  if (!has_input) return;

  // Inputs are moved out before their parent goes, so no destructor runs on a node that still owns
  // a subtree. Expressions inside the nodes tear themselves down the same way.
  std::vector<Plan> pending;
  auto detach = [&pending](Plan& plan) {
    for_each_input_field(plan, [&pending](auto& field) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, PlanPtr>) {
        if (field) {
          pending.push_back(std::move(*field));
          field.reset();
        }
      } else {
        for (Plan& input : field) pending.push_back(std::move(input));
        field.clear();
      }
    });
  };
  detach(*this);
  while (!pending.empty()) {
    Plan next = std::move(pending.back());
    pending.pop_back();
    detach(next);
  }
}

namespace {

// An empty Union: the cheapest node, used as a placeholder input that the copy overwrites.
Plan placeholder() { return Plan::Union{}; }

PlanPtr placeholder_for(const PlanPtr& source) { return source ? box_plan(placeholder()) : nullptr; }

std::optional<Expr> clone_optional_expr(const std::optional<Expr>& expr) {
  if (!expr) return std::nullopt;
  return clone_expr(*expr);
}

// Copies every field of a node except its inputs, which become placeholders of the same shape.
Plan shell_of(const Plan& source) {
  return std::visit(
      [](const auto& node) -> Plan {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Plan::Scan>) {
          return Plan::Scan{node.source, node.schema, node.projection, clone_optional_expr(node.predicate),
                            node.limit};
        } else if constexpr (std::is_same_v<T, Plan::Select> || std::is_same_v<T, Plan::With>) {
          return T{placeholder_for(node.input), clone_expr_list(node.exprs)};
        } else if constexpr (std::is_same_v<T, Plan::Filter>) {
          return Plan::Filter{placeholder_for(node.input), clone_expr(node.predicate)};
        } else if constexpr (std::is_same_v<T, Plan::Group>) {
          return Plan::Group{placeholder_for(node.input), clone_expr_list(node.keys), clone_expr_list(node.aggs)};
        } else if constexpr (std::is_same_v<T, Plan::Sort>) {
          return Plan::Sort{placeholder_for(node.input), node.keys};
        } else if constexpr (std::is_same_v<T, Plan::Slice>) {
          return Plan::Slice{placeholder_for(node.input), node.offset, node.length};
        } else if constexpr (std::is_same_v<T, Plan::Join>) {
          return Plan::Join{placeholder_for(node.left), placeholder_for(node.right), node.on, node.kind};
        } else if constexpr (std::is_same_v<T, Plan::Asof>) {
          return Plan::Asof{placeholder_for(node.left), placeholder_for(node.right), node.left_on, node.right_on,
                            node.by, node.strategy, node.tolerance};
        } else {
          static_assert(std::is_same_v<T, Plan::Union>);
          Plan::Union shell;
          shell.inputs.reserve(node.inputs.size());
          for (size_t i = 0; i < node.inputs.size(); ++i) shell.inputs.push_back(placeholder());
          return shell;
        }
      },
      source.node);
}

}  // namespace

Plan clone_plan(const Plan& plan) {
  Plan root = shell_of(plan);
  std::vector<std::pair<const Plan*, Plan*>> pending;
  auto push_inputs = [&pending](const Plan& source, Plan& target) {
    std::vector<const Plan*> sources;
    for_each_input(source, [&](const Plan& input) { sources.push_back(&input); });
    size_t index = 0;
    for_each_input(target, [&](Plan& slot) { pending.emplace_back(sources[index++], &slot); });
  };
  push_inputs(plan, root);
  while (!pending.empty()) {
    auto [source, target] = pending.back();
    pending.pop_back();
    *target = shell_of(*source);
    push_inputs(*source, *target);
  }
  return root;
}

LazyPlan clone_lazy_plan(const LazyPlan& lazy) {
  if (lazy.ok()) return clone_plan(lazy.value());
  return clone_engine_error(lazy.error());
}

}  // namespace tarvik
