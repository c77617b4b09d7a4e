/*
 * Puts new nodes on top of existing plans, checking each one against the input schemas first and
 * returning either the new Plan or a KernelError. Apart from the slice, a constructor that takes
 * whole plans resolves their schemas, boxes the plans and passes both to its `_over` form, which
 * holds the node's own checks. The `_over` forms work from the schemas they are handed rather than
 * from the input pointers, so those may be null. Select and With share one template, and a Group
 * whose aggregates need rewriting ends in the Select constructor.
 */
#include "plan/nodes.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "plan/infer.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// Types every expression against `input` and requires pairwise different output names.
KernelResult<void> check_output_exprs(const ExprList& exprs, const Schema& input) {
  // The views point into `exprs`, so the set must not outlive the list or see it change.
  std::unordered_set<std::string_view> names;
  for (const Expr& expr : exprs) {
    KernelResult<Kind> kind = infer_expr_kind(expr, input);
    if (!kind) return std::move(kind).error();
    const std::optional<std::string_view> name = find_output_name(expr);
    // `insert` reports false in `second` for a name already present, so two expressions both named
    // `x` fail on the second one, with the same error as an expression without a name.
    if (!name || !names.insert(*name).second) return KernelError::type();
  }
  return {};
}

template <class Node>
KernelResult<Plan> make_projection_node(PlanPtr input, const Schema& schema, ExprList exprs) {
  // The check has to come before the move on the next line, which empties `exprs`.
  if (KernelResult<void> checked = check_output_exprs(exprs, schema); !checked) return std::move(checked).error();
  return Plan(Node{std::move(input), std::move(exprs)});
}

// Resolves the input's schema and hands both to the `_over` form of a constructor.
template <class Over, class... Args>
KernelResult<Plan> over_resolved(Plan input, Over over, Args&&... args) {
  // The schema is an owned value, so it stays usable after `input` is moved into its box.
  // Resolving has to come first, because the move leaves nothing to resolve.
  KernelResult<Schema> schema = resolve_plan_schema(input);
  if (!schema) return std::move(schema).error();
  return over(box_plan(std::move(input)), *schema, std::forward<Args>(args)...);
}

// Looks beneath the aliases, so an aggregate renamed once or several times still counts as plain,
// while one inside arithmetic does not.
bool is_plain_aggregate(const Expr& expr) {
  const ExprTag tag = strip_aliases(expr).tag();
  return tag == ExprTag::Agg || tag == ExprTag::AggPair;
}

// Turns the optional message into a result: no message means success, and a message becomes a
// Column error that carries the text.
KernelResult<void> check_nesting(const Expr& aggregate) {
  if (std::optional<std::string> message = check_aggregate_nesting(aggregate)) {
    return KernelError::column(std::move(*message));
  }
  return {};
}

}  // namespace

KernelResult<Plan> make_select_node_over(PlanPtr input, const Schema& schema, ExprList exprs) {
  return make_projection_node<Plan::Select>(std::move(input), schema, std::move(exprs));
}

KernelResult<Plan> make_with_node_over(PlanPtr input, const Schema& schema, ExprList exprs) {
  return make_projection_node<Plan::With>(std::move(input), schema, std::move(exprs));
}

KernelResult<Plan> make_select_node(Plan input, ExprList exprs) {
  return over_resolved(std::move(input), make_select_node_over, std::move(exprs));
}

KernelResult<Plan> make_with_node(Plan input, ExprList exprs) {
  return over_resolved(std::move(input), make_with_node_over, std::move(exprs));
}

KernelResult<Plan> make_filter_node_over(PlanPtr input, const Schema& schema, Expr predicate) {
  // A predicate that cannot be typed returns its own inference error; one that types to something
  // other than Bool returns Type.
  KernelResult<Kind> kind = infer_expr_kind(predicate, schema);
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::Bool) return KernelError::type();
  return Plan(Plan::Filter{std::move(input), std::move(predicate)});
}

KernelResult<Plan> make_filter_node(Plan input, Expr predicate) {
  return over_resolved(std::move(input), make_filter_node_over, std::move(predicate));
}

KernelResult<Plan> make_sort_node_over(PlanPtr input, const Schema& schema, std::vector<SortKey> keys) {
  for (const SortKey& key : keys) {
    if (find_field(schema, key.name) == nullptr) return KernelError::type();
  }
  return Plan(Plan::Sort{std::move(input), std::move(keys)});
}

KernelResult<Plan> make_sort_node(Plan input, std::vector<SortKey> keys) {
  return over_resolved(std::move(input), make_sort_node_over, std::move(keys));
}

KernelResult<Plan> build_slice_plan(Plan input, uint64_t offset, uint64_t length) {
  // Only success matters here, since a slice does not depend on the columns. The schema is dropped
  // at the end of the `if`, before `input` is moved.
  if (KernelResult<Schema> schema = resolve_plan_schema(input); !schema) return std::move(schema).error();
  return Plan(Plan::Slice{box_plan(std::move(input)), offset, length});
}

KernelResult<Plan> make_join_node_over(PlanPtr left, PlanPtr right, const Schema& left_schema,
                                       const Schema& right_schema, const NamePairs& on, JoinKind kind) {
  if (on.empty()) return KernelError::type();
  for (const auto& [left_name, right_name] : on) {
    const Field* left_field = find_field(left_schema, left_name);
    const Field* right_field = find_field(right_schema, right_name);
    if (left_field == nullptr || right_field == nullptr || left_field->kind != right_field->kind) {
      return KernelError::type();
    }
  }
  // The merged schema is built only to see whether it can be, then discarded. Semi and Anti joins
  // skip this, so column names that clash between the two sides do not make them fail.
  if (kind == JoinKind::Inner || kind == JoinKind::Left) {
    KernelResult<Schema> merged = merge_join_schema(left_schema, right_schema, build_name_set(on));
    if (!merged) return std::move(merged).error();
  }
  return Plan(Plan::Join{std::move(left), std::move(right), on, kind});
}

KernelResult<Plan> make_join_node(Plan left, Plan right, const NamePairs& on, JoinKind kind) {
  // Tested ahead of the schemas so that an empty key list gives Type even when an input would fail
  // to resolve. The `_over` form tests it again for callers that reach it directly.
  if (on.empty()) return KernelError::type();
  KernelResult<Schema> left_schema = resolve_plan_schema(left);
  if (!left_schema) return std::move(left_schema).error();
  KernelResult<Schema> right_schema = resolve_plan_schema(right);
  if (!right_schema) return std::move(right_schema).error();
  return make_join_node_over(box_plan(std::move(left)), box_plan(std::move(right)), *left_schema, *right_schema, on,
                             kind);
}

KernelResult<Plan> join_asof_with_over(PlanPtr left, PlanPtr right, const Schema& left_schema,
                                       const Schema& right_schema, std::string_view left_on,
                                       std::string_view right_on, const NamePairs& by, AsofStrategy strategy,
                                       std::optional<int64_t> tolerance) {
  const Field* left_key = find_field(left_schema, left_on);
  const Field* right_key = find_field(right_schema, right_on);
  if (left_key == nullptr || right_key == nullptr) return KernelError::type();
  const Kind kind = left_key->kind;
  // Both on-keys must have the very same kind; there is no conversion between kinds. From here on
  // `kind` stands for both sides.
  if (right_key->kind != kind || !is_orderable_kind(kind)) return KernelError::type();
  if (strategy == AsofStrategy::Nearest && kind == Kind::Str) return KernelError::type();
  // An absent tolerance passes for any orderable kind. A tolerance of 0 fails even on Int keys,
  // and a tolerance of 5 fails on Str keys.
  if (tolerance && (*tolerance < 1 || (kind != Kind::Int && kind != Kind::Timestamp))) return KernelError::type();
  // An empty `by` list is accepted, unlike an empty `on` list in a plain join, because the on-keys
  // already relate the two sides.
  for (const auto& [left_name, right_name] : by) {
    const Field* left_field = find_field(left_schema, left_name);
    const Field* right_field = find_field(right_schema, right_name);
    if (left_field == nullptr || right_field == nullptr || left_field->kind != right_field->kind) {
      return KernelError::type();
    }
  }
  // The right on-key joins the right-hand `by` names in the set given to the merge. As there is no
  // join kind to choose by, this check runs for every as-of join.
  KernelResult<Schema> merged = merge_join_schema(left_schema, right_schema, build_name_set_with_extra(right_on, by));
  if (!merged) return std::move(merged).error();
  return Plan(Plan::Asof{std::move(left), std::move(right), std::string(left_on), std::string(right_on), by, strategy,
                         tolerance});
}

KernelResult<Plan> join_asof_with(Plan left, Plan right, std::string_view left_on, std::string_view right_on,
                                  const NamePairs& by, AsofStrategy strategy, std::optional<int64_t> tolerance) {
  KernelResult<Schema> left_schema = resolve_plan_schema(left);
  if (!left_schema) return std::move(left_schema).error();
  KernelResult<Schema> right_schema = resolve_plan_schema(right);
  if (!right_schema) return std::move(right_schema).error();
  return join_asof_with_over(box_plan(std::move(left)), box_plan(std::move(right)), *left_schema, *right_schema,
                             left_on, right_on, by, strategy, tolerance);
}

KernelResult<Plan> make_union_node_over(std::vector<Plan> inputs, std::span<const Schema> schemas) {
  // Emptiness is judged by `schemas`, not `inputs`, because a caller may pass no plans and leave
  // them to be filled in later.
  if (schemas.empty()) return KernelError::type();
  // Starts at 1 because the first schema is the reference; a single input therefore passes without
  // any comparison.
  for (size_t i = 1; i < schemas.size(); ++i) {
    if (!same_schema(schemas.front(), schemas[i])) return KernelError::type();
  }
  return Plan(Plan::Union{std::move(inputs)});
}

KernelResult<Plan> make_union_node(std::vector<Plan> inputs) {
  if (inputs.empty()) return KernelError::type();
  // Each input is resolved and compared in turn: a mismatch ends the check before a later input is
  // resolved.
  std::vector<Schema> schemas;
  schemas.reserve(inputs.size());
  for (const Plan& input : inputs) {
    KernelResult<Schema> schema = resolve_plan_schema(input);
    if (!schema) return std::move(schema).error();
    if (!schemas.empty() && !same_schema(schemas.front(), *schema)) return KernelError::type();
    schemas.push_back(std::move(schema).value());
  }
  // The `_over` form repeats comparisons that have just passed, then moves the inputs into the
  // Union.
  return make_union_node_over(std::move(inputs), schemas);
}

KernelResult<Plan> make_group_node(Plan input, ExprList keys, ExprList aggs) {
  return over_resolved(std::move(input), make_group_node_over, std::move(keys), std::move(aggs));
}

// Builds either a bare Group or a Group with a Select over it. Take the aggregates `sum(a) + 1` as
// `x` and `sum(b)` as `y`, with key `k`: the second is plain and stays in the Group as `y`, the
// first is rewritten over hidden columns, and the Select restores the order `k`, `x`, `y`. All
// typing of keys and aggregates is done against the input schema, while the Select is typed
// against the Group's output.
KernelResult<Plan> make_group_node_over(PlanPtr input, const Schema& input_schema, ExprList keys, ExprList aggs) {
  const Schema* schema = &input_schema;
  // Owned strings rather than views, because `keys` is moved into the Group before these names are
  // used for the Select.
  std::vector<std::string> key_names;
  for (const Expr& key : keys) {
    KernelResult<Kind> kind = infer_expr_kind(key, *schema);
    if (!kind) return std::move(kind).error();
    const std::optional<std::string_view> name = find_output_name(key);
    if (!name) return KernelError::type();
    key_names.emplace_back(*name);
  }

  // True for an empty list as well, so grouping by keys without aggregates takes the direct path
  // and needs no Select.
  const bool direct = std::all_of(aggs.begin(), aggs.end(), is_plain_aggregate);
  ExprList group_aggs;
  // The outputs of the Select that stands over the Group in the rewritten form, after the keys.
  ExprList top;
  if (direct) {
    for (const Expr& aggregate : aggs) {
      if (KernelResult<void> nested = check_nesting(aggregate); !nested) return std::move(nested).error();
    }
    group_aggs = std::move(aggs);
  } else {
    AggRewriteContext context;
    for (const Field& field : *schema) context.taken_names.push_back(field.name);
    context.taken_names.insert(context.taken_names.end(), key_names.begin(), key_names.end());
    // The names of all outputs are gathered before the first rewrite, so that rewriting the first
    // aggregate already takes account of the name of the last. Aggregates without a name are
    // passed over here and refused in the next loop.
    for (const Expr& aggregate : aggs) {
      if (std::optional<std::string_view> name = find_output_name(aggregate)) context.taken_names.emplace_back(*name);
    }
    for (Expr& aggregate : aggs) {
      const std::optional<std::string_view> found = find_output_name(aggregate);
      if (!found) return KernelError::type();
      std::string name(*found);
      if (is_plain_aggregate(aggregate)) {
        if (KernelResult<void> nested = check_nesting(aggregate); !nested) return std::move(nested).error();
        // The Group computes this aggregate under its own name, so the Select needs only a column
        // reference. Each pass adds one entry to `top`, which keeps the caller's order even though
        // the Group's columns are ordered differently.
        top.push_back(Expr::Col{name});
        group_aggs.push_back(std::move(aggregate));
        continue;
      }
      KernelResult<Expr> rewritten = rewrite_group_agg_expr(context, aggregate);
      if (!rewritten) return std::move(rewritten).error();
      // An expression that is still an Alias already carries its output name. Anything else is
      // wrapped in the name saved above, since an expression over hidden columns need not produce
      // the original name by itself.
      if (rewritten->tag() == ExprTag::Alias) {
        top.push_back(std::move(rewritten).value());
      } else {
        top.push_back(Expr::Alias{std::move(name), box_expr(std::move(rewritten).value())});
      }
    }
    // Runs after all rewrites, when `entries` is complete. The hidden aggregates follow the plain
    // ones in the Group, each aliased to the name it was recorded under.
    for (HiddenAggregate& hidden : context.entries) {
      group_aggs.push_back(Expr::Alias{std::move(hidden.name), box_expr(std::move(hidden.aggregate))});
    }
  }

  // Covers both paths: the caller's aggregates as given, or the plain ones together with the
  // hidden ones. They are typed against the Group's input because that is where they are
  // evaluated.
  for (const Expr& aggregate : group_aggs) {
    KernelResult<Kind> kind = infer_expr_kind(aggregate, *schema);
    if (!kind) return std::move(kind).error();
    if (!find_output_name(aggregate)) return KernelError::type();
  }
  Plan group = Plan::Group{std::move(input), std::move(keys), std::move(group_aggs)};
  if (direct) return group;
  Schema group_input = input_schema;
  // Resolves this one node from the given input schema, passed as a span of length one, instead of
  // walking the tree, because the Group's input pointer may be null.
  KernelResult<Schema> group_schema = resolve_node_schema(group, {&group_input, 1});
  if (!group_schema) return std::move(group_schema).error();

  ExprList outputs;
  outputs.reserve(key_names.size() + top.size());
  // Keys come first in the result, read back from the Group by name, even when a key was a
  // computed expression.
  for (std::string& name : key_names) outputs.push_back(Expr::Col{std::move(name)});
  for (Expr& output : top) outputs.push_back(std::move(output));
  // This also refuses repeated output names, for instance a rewritten aggregate aliased to the
  // name of a key.
  return make_select_node_over(box_plan(std::move(group)), *group_schema, std::move(outputs));
}

}  // namespace tarvik
