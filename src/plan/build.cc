/*
 * Builds plan nodes on top of input plans, each operation in two forms: one consumes an owned
 * plan, the other leaves a shared step untouched and puts a new step over it. Both forms hand the
 * same core lambda to build_unary or build_binary, which pass on an input's deferred error, obtain
 * the input schemas and then run the core. Cores that name columns check them against those
 * schemas before making the node. Drop-nulls, top-k and bottom-k are composed from the filter,
 * sort and slice builders; concat takes a list of inputs and so has loops of its own.
 */
#include "plan/build.h"

#include <span>
#include <variant>

#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/lazy.h"
#include "plan/nodes.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// A builder's core puts its node over inputs whose schemas it is given; the inputs may be null
// places that a shared step fills (plan/lazy.h). The two forms of each builder below differ only in
// where the input schemas come from: resolved now from an owned plan, or kept by the input's step.

// The schema an input step keeps, or its resolution failure as the deferred error.
Result<const Schema*> step_schema(const PlanStep& step) {
  // The error is copied, not moved: the step is const and may be the input of several later steps,
  // which each report it.
  if (!step.schema) return EngineError(KernelError(step.schema.error()));
  // The pointer leads into the step itself, so it is good only while the caller keeps that step
  // alive.
  return &step.schema.value();
}

// The new step over `inputs`, or the builder's failure as the deferred error.
SharedLazyPlan share_step(LazyPlan built, std::vector<PlanStepRef> inputs, std::span<const Schema> schemas) {
  if (!built) return SharedLazyPlan(std::move(built).error());
  // A failure here does not fail the builder. It is stored in the new step, and step_schema hands
  // it out when another builder is put on top.
  KernelResult<Schema> schema = resolve_shell_schema(*built, schemas);
  return SharedLazyPlan(std::make_shared<const PlanStep>(std::move(built).value(), std::move(inputs), std::move(schema)));
}

// Owned form: the schema is resolved while the plan is still in `input`, since boxing it for the
// core moves it away.
template <class Core>
LazyPlan build_unary(LazyPlan input, Core&& core) {
  if (!input) return input;
  KernelResult<Schema> schema = resolve_plan_schema(*input);
  if (!schema) return EngineError(std::move(schema).error());
  return core(box_plan(std::move(input).value()), *schema);
}

// Shared form: the core gets a null place for its input, and the real input is recorded as a
// reference in the step's list. `input` stays usable, so several plans can grow from the same
// step.
template <class Core>
SharedLazyPlan build_unary(const SharedLazyPlan& input, Core&& core) {
  if (!input.ok()) return input;
  Result<const Schema*> schema = step_schema(input.step());
  if (!schema) return SharedLazyPlan(std::move(schema).error());
  // The one-element span reads the schema in place inside the input step, which `input` keeps
  // alive during the call.
  return share_step(core(PlanPtr(), **schema), {input.step_ref()}, {*schema, 1});
}

// Joins: the left input's deferred error first, then the right's; the left schema resolved first.
template <class Core>
LazyPlan build_binary(LazyPlan left, LazyPlan right, Core&& core) {
  // Both deferred errors are looked at before any schema is resolved, so a failed right input is
  // reported even when the left schema would not resolve.
  if (!left) return left;
  if (!right) return right;
  KernelResult<Schema> left_schema = resolve_plan_schema(*left);
  if (!left_schema) return EngineError(std::move(left_schema).error());
  KernelResult<Schema> right_schema = resolve_plan_schema(*right);
  if (!right_schema) return EngineError(std::move(right_schema).error());
  return core(box_plan(std::move(left).value()), box_plan(std::move(right).value()), *left_schema, *right_schema);
}

// The same step may be given on both sides, as in a self-join: nothing is moved out of either
// input, and the new step just lists the reference twice.
template <class Core>
SharedLazyPlan build_binary(const SharedLazyPlan& left, const SharedLazyPlan& right, Core&& core) {
  if (!left.ok()) return left;
  if (!right.ok()) return right;
  Result<const Schema*> left_schema = step_schema(left.step());
  if (!left_schema) return SharedLazyPlan(std::move(left_schema).error());
  Result<const Schema*> right_schema = step_schema(right.step());
  if (!right_schema) return SharedLazyPlan(std::move(right_schema).error());
  // The two schemas live in different steps but share_step wants them contiguous, so they are
  // copied side by side. Left comes first, matching the order of the step references.
  const Schema schemas[] = {**left_schema, **right_schema};
  return share_step(core(PlanPtr(), PlanPtr(), schemas[0], schemas[1]), {left.step_ref(), right.step_ref()}, schemas);
}

Result<void> check_named_column(const Schema& schema, const std::string& name) {
  if (find_field(schema, name) == nullptr) return EngineError::column(name);
  return {};
}

// Filter, Select and With: the columns the expressions read, then the node's own checks.
auto filter_core(Expr& predicate) {
  // The predicate is captured by reference and moved from, so a core is good for one run and must
  // not outlive the builder call whose parameter it refers to. The check comes first because it
  // still reads the predicate.
  return [&](PlanPtr input, const Schema& schema) -> LazyPlan {
    if (Result<void> checked = check_expr_columns({&predicate, 1}, schema); !checked) return std::move(checked).error();
    return make_filter_node_over(std::move(input), schema, std::move(predicate));
  };
}

// The node maker is a template argument, so select and with-columns share one core and differ only
// in the function called at the end.
template <KernelResult<Plan> (*Make)(PlanPtr, const Schema&, ExprList)>
auto projection_core(ExprList& exprs) {
  return [&](PlanPtr input, const Schema& schema) -> LazyPlan {
    if (Result<void> checked = check_expr_columns(exprs, schema); !checked) return std::move(checked).error();
    return Make(std::move(input), schema, std::move(exprs));
  };
}

// The predicate of drop_nulls, ((a is not null) and (b is not null)) and ... in name order, or the
// depth error as the deferred error.
Result<Expr> not_null_predicate(const std::vector<std::string>& names) {
  // Empty until the first name has been folded in. `names` must not be empty, or the dereference
  // at the end would read an optional without a value; both callers return early in that case.
  std::optional<Expr> predicate;
  try {
    for (const std::string& name : names) {
      Expr not_null = build_is_not_null_expr(Expr::Col{name});
      // For a, b, c the first round stores a's test alone, the second makes (a and b), the third
      // ((a and b) and c).
      predicate = predicate ? build_and_expr(std::move(*predicate), std::move(not_null)) : std::move(not_null);
    }
  } catch (const ExprDepthError& error) {
    // The left fold nests one level per name; a frame with thousands of columns runs past the depth
    // that expressions may have. That is the deferred error, not an exception out of a builder.
    return EngineError::message(error.what());
  }
  return std::move(*predicate);
}

auto sort_core(std::vector<SortKey>& keys) {
  return [&](PlanPtr input, const Schema& schema) -> LazyPlan {
    // The keys are checked in order, so the first unknown name is the one reported, and they are
    // moved into the node only after the last check.
    for (const SortKey& key : keys) {
      if (Result<void> found = check_named_column(schema, key.name); !found) return std::move(found).error();
    }
    return make_sort_node_over(std::move(input), schema, std::move(keys));
  };
}

// One direction applies to all names; their order is kept, so the first name is the leading sort
// key.
std::vector<SortKey> k_keys(const std::vector<std::string>& by, bool descending) {
  std::vector<SortKey> keys;
  keys.reserve(by.size());
  for (const std::string& name : by) keys.push_back({name, descending});
  return keys;
}

auto slice_core(uint64_t offset, uint64_t length) {
  // The numbers are captured by value and the schema is ignored: a slice names no column, so this
  // core has nothing to check and no failure of its own.
  return [=](PlanPtr input, const Schema&) -> LazyPlan { return Plan(Plan::Slice{std::move(input), offset, length}); };
}

auto join_core(const NamePairs& on, JoinKind kind) {
  // `on` is only borrowed, which is enough because build_binary runs the core before the builder
  // returns.
  return [&on, kind](PlanPtr left, PlanPtr right, const Schema& left_schema, const Schema& right_schema) -> LazyPlan {
    // Each pair is checked left then right before the next pair, so with several unknown names the
    // error names the earliest pair, and its left column first.
    for (const auto& [left_name, right_name] : on) {
      if (Result<void> found = check_named_column(left_schema, left_name); !found) return std::move(found).error();
      if (Result<void> found = check_named_column(right_schema, right_name); !found) return std::move(found).error();
    }
    return make_join_node_over(std::move(left), std::move(right), left_schema, right_schema, on, kind);
  };
}

auto asof_core(const std::pair<std::string, std::string>& on, const NamePairs& by, AsofStrategy strategy,
               std::optional<int64_t> tolerance) {
  return [&on, &by, strategy, tolerance](PlanPtr left, PlanPtr right, const Schema& left_schema,
                                         const Schema& right_schema) -> LazyPlan {
    // The ordering columns are checked before the `by` pairs, so an unknown `on` column is
    // reported ahead of an unknown `by` column.
    if (Result<void> found = check_named_column(left_schema, on.first); !found) return std::move(found).error();
    if (Result<void> found = check_named_column(right_schema, on.second); !found) return std::move(found).error();
    for (const auto& [left_name, right_name] : by) {
      if (Result<void> found = check_named_column(left_schema, left_name); !found) return std::move(found).error();
      if (Result<void> found = check_named_column(right_schema, right_name); !found) return std::move(found).error();
    }
    return join_asof_with_over(std::move(left), std::move(right), left_schema, right_schema, on.first, on.second, by,
                               strategy, tolerance);
  };
}

auto group_core(ExprList& keys, ExprList& aggs) {
  return [&](PlanPtr input, const Schema& schema) -> LazyPlan {
    // Keys are checked before aggregates, which decides the error when both read unknown columns.
    // Neither list is moved until both have passed.
    if (Result<void> checked = check_expr_columns(keys, schema); !checked) return std::move(checked).error();
    if (Result<void> checked = check_expr_columns(aggs, schema); !checked) return std::move(checked).error();
    return make_group_node_over(std::move(input), schema, std::move(keys), std::move(aggs));
  };
}

}  // namespace

// `predicate` is a by-value parameter, so it lives until build_unary has run the core that moves
// from it.
LazyPlan build_filter_plan(LazyPlan input, Expr predicate) { return build_unary(std::move(input), filter_core(predicate)); }
SharedLazyPlan build_filter_plan(const SharedLazyPlan& input, Expr predicate) {
  return build_unary(input, filter_core(predicate));
}

LazyPlan build_select_plan(LazyPlan input, ExprList exprs) {
  return build_unary(std::move(input), projection_core<make_select_node_over>(exprs));
}
SharedLazyPlan build_select_plan(const SharedLazyPlan& input, ExprList exprs) {
  return build_unary(input, projection_core<make_select_node_over>(exprs));
}

LazyPlan build_with_columns_plan(LazyPlan input, ExprList exprs) {
  return build_unary(std::move(input), projection_core<make_with_node_over>(exprs));
}
SharedLazyPlan build_with_columns_plan(const SharedLazyPlan& input, ExprList exprs) {
  return build_unary(input, projection_core<make_with_node_over>(exprs));
}

LazyPlan build_drop_nulls_plan(LazyPlan input, const std::vector<std::string>& names) {
  // With no names the input comes back as it is, without a filter node. A failed input also
  // returns here, so its own error wins over a depth error from the predicate.
  if (names.empty() || !input) return input;
  Result<Expr> predicate = not_null_predicate(names);
  if (!predicate) return std::move(predicate).error();
  return build_filter_plan(std::move(input), std::move(predicate).value());
}
SharedLazyPlan build_drop_nulls_plan(const SharedLazyPlan& input, const std::vector<std::string>& names) {
  // Returns the same shared plan, not a new step, when there is nothing to filter on.
  if (names.empty() || !input.ok()) return input;
  Result<Expr> predicate = not_null_predicate(names);
  if (!predicate) return SharedLazyPlan(std::move(predicate).error());
  return build_filter_plan(input, std::move(predicate).value());
}

LazyPlan build_sort_plan(LazyPlan input, std::vector<SortKey> keys) { return build_unary(std::move(input), sort_core(keys)); }
SharedLazyPlan build_sort_plan(const SharedLazyPlan& input, std::vector<SortKey> keys) {
  return build_unary(input, sort_core(keys));
}

LazyPlan build_top_k_plan(LazyPlan input, uint64_t k, const std::vector<std::string>& by) {
  // A descending sort followed by a slice: k = 3 keeps the rows at offsets 0, 1 and 2 of the
  // sorted order. If the sort fails, the slice builder passes its error on unchanged.
  return build_slice_lazy_plan(build_sort_plan(std::move(input), k_keys(by, true)), 0, k);
}
SharedLazyPlan build_top_k_plan(const SharedLazyPlan& input, uint64_t k, const std::vector<std::string>& by) {
  return build_slice_lazy_plan(build_sort_plan(input, k_keys(by, true)), 0, k);
}

LazyPlan build_bottom_k_plan(LazyPlan input, uint64_t k, const std::vector<std::string>& by) {
  // As top-k but ascending, so the slice from offset 0 keeps the smallest keys.
  return build_slice_lazy_plan(build_sort_plan(std::move(input), k_keys(by, false)), 0, k);
}
SharedLazyPlan build_bottom_k_plan(const SharedLazyPlan& input, uint64_t k, const std::vector<std::string>& by) {
  return build_slice_lazy_plan(build_sort_plan(input, k_keys(by, false)), 0, k);
}

LazyPlan build_slice_lazy_plan(LazyPlan input, uint64_t offset, uint64_t length) {
  return build_unary(std::move(input), slice_core(offset, length));
}
SharedLazyPlan build_slice_lazy_plan(const SharedLazyPlan& input, uint64_t offset, uint64_t length) {
  return build_unary(input, slice_core(offset, length));
}

LazyPlan build_join_plan(LazyPlan left, LazyPlan right, const NamePairs& on, JoinKind kind) {
  return build_binary(std::move(left), std::move(right), join_core(on, kind));
}
SharedLazyPlan build_join_plan(const SharedLazyPlan& left, const SharedLazyPlan& right, const NamePairs& on,
                               JoinKind kind) {
  return build_binary(left, right, join_core(on, kind));
}

LazyPlan build_join_asof_plan(LazyPlan left, LazyPlan right, const std::pair<std::string, std::string>& on,
                              const NamePairs& by, AsofStrategy strategy, std::optional<int64_t> tolerance) {
  return build_binary(std::move(left), std::move(right), asof_core(on, by, strategy, tolerance));
}
// Unlike the equi-join builder, `on` is a single pair here; further equality columns go in `by`,
// which may be empty as far as the name checks go.
SharedLazyPlan build_join_asof_plan(const SharedLazyPlan& left, const SharedLazyPlan& right,
                                    const std::pair<std::string, std::string>& on, const NamePairs& by,
                                    AsofStrategy strategy, std::optional<int64_t> tolerance) {
  return build_binary(left, right, asof_core(on, by, strategy, tolerance));
}

LazyPlan build_concat_plan(std::vector<LazyPlan> inputs) {
  std::vector<Plan> plans;
  plans.reserve(inputs.size());
  for (LazyPlan& input : inputs) {
    // The first failed input in list order becomes the result, and the plans already gathered are
    // dropped. `input` is a reference, so the explicit move is what avoids a copy.
    if (!input) return std::move(input);
    plans.push_back(std::move(input).value());
  }
  return make_union_node(std::move(plans));
}
SharedLazyPlan build_concat_plan(const std::vector<SharedLazyPlan>& inputs) {
  // A separate pass, so a deferred error in any input is reported before schemas are compared: if
  // the third input has failed, that wins even when the first two do not match.
  for (const SharedLazyPlan& input : inputs) {
    if (!input.ok()) return input;
  }
  // As make_union_node does: each input's schema in turn, a mismatch ending the check before a
  // later input's failure is reported.
  std::vector<Schema> schemas;
  std::vector<PlanStepRef> steps;
  schemas.reserve(inputs.size());
  steps.reserve(inputs.size());
  for (const SharedLazyPlan& input : inputs) {
    Result<const Schema*> schema = step_schema(input.step());
    if (!schema) return SharedLazyPlan(std::move(schema).error());
    // Each schema is compared with the first one only, and the first has nothing to be compared
    // with. A mismatch at the second input returns before the third input's schema is read.
    if (!schemas.empty() && !same_schema(schemas.front(), **schema)) return SharedLazyPlan(EngineError::type());
    schemas.push_back(**schema);
    steps.push_back(input.step_ref());
  }
  // The union is made without plans, from the schemas alone; the steps carry the inputs. Both
  // lists were filled in the same loop, so entry i of each belongs to input i.
  return share_step(make_union_node_over({}, schemas), std::move(steps), schemas);
}

LazyPlan build_group_by_plan(LazyPlan input, ExprList keys, ExprList aggs) {
  return build_unary(std::move(input), group_core(keys, aggs));
}
SharedLazyPlan build_group_by_plan(const SharedLazyPlan& input, ExprList keys, ExprList aggs) {
  return build_unary(input, group_core(keys, aggs));
}

}  // namespace tarvik
