#include "plan/build.h"

#include <span>
#include <variant>

#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/nodes.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// The input's schema, with a resolution failure converted for the caller's LazyPlan.
Result<Schema> input_schema(const Plan& plan) { return resolve_plan_schema(plan); }

// Column(name) for the first column the expressions read that the input lacks.
Result<void> check_input_columns(const Plan& plan, std::span<const Expr> exprs) {
  Result<Schema> schema = input_schema(plan);
  if (!schema) return std::move(schema).error();
  return check_expr_columns(exprs, *schema);
}

// The schemas of both join inputs, the left one resolved first.
Result<std::pair<Schema, Schema>> join_input_schemas(const Plan& left, const Plan& right) {
  Result<Schema> left_schema = input_schema(left);
  if (!left_schema) return std::move(left_schema).error();
  Result<Schema> right_schema = input_schema(right);
  if (!right_schema) return std::move(right_schema).error();
  return std::pair(std::move(left_schema).value(), std::move(right_schema).value());
}

Result<void> check_named_column(const Schema& schema, const std::string& name) {
  if (find_field(schema, name) == nullptr) return EngineError::column(name);
  return {};
}

LazyPlan build_k_plan(LazyPlan input, uint64_t k, const std::vector<std::string>& by, bool descending) {
  std::vector<SortKey> keys;
  keys.reserve(by.size());
  for (const std::string& name : by) keys.push_back({name, descending});
  LazyPlan sorted = build_sort_plan(std::move(input), std::move(keys));
  return build_slice_lazy_plan(std::move(sorted), 0, k);
}

}  // namespace

LazyPlan build_filter_plan(LazyPlan input, Expr predicate) {
  if (!input) return input;
  if (Result<void> checked = check_input_columns(*input, {&predicate, 1}); !checked) return std::move(checked).error();
  return make_filter_node(std::move(input).value(), std::move(predicate));
}

LazyPlan build_select_plan(LazyPlan input, ExprList exprs) {
  if (!input) return input;
  if (Result<void> checked = check_input_columns(*input, exprs); !checked) return std::move(checked).error();
  return make_select_node(std::move(input).value(), std::move(exprs));
}

LazyPlan build_with_columns_plan(LazyPlan input, ExprList exprs) {
  if (!input) return input;
  if (Result<void> checked = check_input_columns(*input, exprs); !checked) return std::move(checked).error();
  return make_with_node(std::move(input).value(), std::move(exprs));
}

LazyPlan build_drop_nulls_plan(LazyPlan input, const std::vector<std::string>& names) {
  if (names.empty() || !input) return input;
  std::optional<Expr> predicate;
  try {
    for (const std::string& name : names) {
      Expr not_null = build_is_not_null_expr(Expr::Col{name});
      predicate = predicate ? build_and_expr(std::move(*predicate), std::move(not_null)) : std::move(not_null);
    }
  } catch (const ExprDepthError& error) {
    // The left fold nests one level per name; a frame with thousands of columns runs past the depth
    // that expressions may have. That is the deferred error, not an exception out of a builder.
    return EngineError::message(error.what());
  }
  return build_filter_plan(std::move(input), std::move(*predicate));
}

LazyPlan build_sort_plan(LazyPlan input, std::vector<SortKey> keys) {
  if (!input) return input;
  Result<Schema> schema = input_schema(*input);
  if (!schema) return std::move(schema).error();
  for (const SortKey& key : keys) {
    if (Result<void> found = check_named_column(*schema, key.name); !found) return std::move(found).error();
  }
  return make_sort_node(std::move(input).value(), std::move(keys));
}

LazyPlan build_top_k_plan(LazyPlan input, uint64_t k, const std::vector<std::string>& by) {
  return build_k_plan(std::move(input), k, by, true);
}

LazyPlan build_bottom_k_plan(LazyPlan input, uint64_t k, const std::vector<std::string>& by) {
  return build_k_plan(std::move(input), k, by, false);
}

LazyPlan build_slice_lazy_plan(LazyPlan input, uint64_t offset, uint64_t length) {
  if (!input) return input;
  return build_slice_plan(std::move(input).value(), offset, length);
}

LazyPlan build_join_plan(LazyPlan left, LazyPlan right, const NamePairs& on, JoinKind kind) {
  if (!left) return left;
  if (!right) return right;
  Result<std::pair<Schema, Schema>> schemas = join_input_schemas(*left, *right);
  if (!schemas) return std::move(schemas).error();
  const auto& [left_schema, right_schema] = *schemas;
  for (const auto& [left_name, right_name] : on) {
    if (Result<void> found = check_named_column(left_schema, left_name); !found) return std::move(found).error();
    if (Result<void> found = check_named_column(right_schema, right_name); !found) return std::move(found).error();
  }
  return make_join_node(std::move(left).value(), std::move(right).value(), on, kind);
}

LazyPlan build_join_asof_plan(LazyPlan left, LazyPlan right, const std::pair<std::string, std::string>& on,
                              const NamePairs& by, AsofStrategy strategy, std::optional<int64_t> tolerance) {
  if (!left) return left;
  if (!right) return right;
  Result<std::pair<Schema, Schema>> schemas = join_input_schemas(*left, *right);
  if (!schemas) return std::move(schemas).error();
  const auto& [left_schema, right_schema] = *schemas;
  if (Result<void> found = check_named_column(left_schema, on.first); !found) return std::move(found).error();
  if (Result<void> found = check_named_column(right_schema, on.second); !found) return std::move(found).error();
  for (const auto& [left_name, right_name] : by) {
    if (Result<void> found = check_named_column(left_schema, left_name); !found) return std::move(found).error();
    if (Result<void> found = check_named_column(right_schema, right_name); !found) return std::move(found).error();
  }
  return join_asof_with(std::move(left).value(), std::move(right).value(), on.first, on.second, by, strategy,
                        tolerance);
}

LazyPlan build_concat_plan(std::vector<LazyPlan> inputs) {
  std::vector<Plan> plans;
  plans.reserve(inputs.size());
  for (LazyPlan& input : inputs) {
    if (!input) return std::move(input);
    plans.push_back(std::move(input).value());
  }
  return make_union_node(std::move(plans));
}

LazyPlan build_group_by_plan(LazyPlan input, ExprList keys, ExprList aggs) {
  if (!input) return input;
  Result<Schema> schema = input_schema(*input);
  if (!schema) return std::move(schema).error();
  if (Result<void> checked = check_expr_columns(keys, *schema); !checked) return std::move(checked).error();
  if (Result<void> checked = check_expr_columns(aggs, *schema); !checked) return std::move(checked).error();
  return make_group_node(std::move(input).value(), std::move(keys), std::move(aggs));
}

}  // namespace tarvik
