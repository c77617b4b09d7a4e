/*
 * Creates, copies and drops plan trees. A copy is made node by node: `shell_of` duplicates a
 * node's own fields and puts placeholders where its inputs were, and `clone_tree` uses it together
 * with the input visitor to cover the whole tree. Dropping likewise goes through the visitor that
 * yields a node's input fields.
 */
#include "plan/plan.h"

namespace tarvik {

PlanPtr box_plan(Plan plan) { return std::make_unique<Plan>(std::move(plan)); }

Plan make_scan(ScanSource source, Schema schema) {
  return Plan::Scan{std::move(source), std::move(schema), std::nullopt, std::nullopt, std::nullopt};
}

Plan::~Plan() {
  // Expressions inside the nodes tear themselves down the same way.
  drop_children(*this, [](Plan& plan, auto&& visit_field) { for_each_input_field(plan, visit_field); });
}

namespace {

// An empty Union: the cheapest node, used as a placeholder input that the copy overwrites.
Plan placeholder() { return Plan::Union{}; }

// A null input stays null instead of becoming a placeholder. Copying a shared step's plan depends
// on this, because its null inputs mark the places that are filled afterwards.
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
          // Makes a newly added node type fail to compile here until it has a branch of its own,
          // rather than being treated as a Union.
          static_assert(std::is_same_v<T, Plan::Union>);
          Plan::Union shell;
          shell.inputs.reserve(node.inputs.size());
          // One placeholder per input keeps the positions aligned: three inputs give three places
          // to overwrite, and none leaves the list empty. They are pushed one at a time because a
          // Plan can be moved but not copied.
          for (size_t i = 0; i < node.inputs.size(); ++i) shell.inputs.push_back(placeholder());
          return shell;
        }
      },
      source.node);
}

}  // namespace

Plan clone_plan(const Plan& plan) {
  return clone_tree(plan, shell_of, [](auto& node, auto&& visit) { for_each_input(node, visit); });
}

LazyPlan clone_lazy_plan(const LazyPlan& lazy) {
  if (lazy.ok()) return clone_plan(lazy.value());
  return clone_engine_error(lazy.error());
}

}  // namespace tarvik
