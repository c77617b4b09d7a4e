// Plan node constructors: each puts one new node on top of the plan(s) it is given after validating
// the node against the input schema(s). The plan builders call them after their own column-name
// checks; head, tail, limit, slice and distributed collection call them directly. Inputs and
// parameters are consumed on every path; a failure is a returned KernelError, Type unless noted.
// Each has an `_over` form that takes the input schemas instead of resolving them; its input
// pointers may be null, places that a shared plan step fills when its plan is copied out
// (plan/lazy.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

// Every expression must type against the input and have an output name, and no two names may be
// equal. A With expression may carry an input column's name: it then replaces that column.
KernelResult<Plan> make_select_node(Plan input, ExprList exprs);
KernelResult<Plan> make_with_node(Plan input, ExprList exprs);
KernelResult<Plan> make_select_node_over(PlanPtr input, const Schema& schema, ExprList exprs);
KernelResult<Plan> make_with_node_over(PlanPtr input, const Schema& schema, ExprList exprs);

// The predicate must be Bool.
KernelResult<Plan> make_filter_node(Plan input, Expr predicate);
KernelResult<Plan> make_filter_node_over(PlanPtr input, const Schema& schema, Expr predicate);

// Every key must name an input column; repeats and an empty list are accepted.
KernelResult<Plan> make_sort_node(Plan input, std::vector<SortKey> keys);
KernelResult<Plan> make_sort_node_over(PlanPtr input, const Schema& schema, std::vector<SortKey> keys);

// Any offset and length; the input only has to resolve.
KernelResult<Plan> build_slice_plan(Plan input, uint64_t offset, uint64_t length);

// At least one pair; each pair names a left and a right column of the same kind. Inner and left
// joins must also merge into a schema without repeated names.
KernelResult<Plan> make_join_node(Plan left, Plan right, const NamePairs& on, JoinKind kind);
KernelResult<Plan> make_join_node_over(PlanPtr left, PlanPtr right, const Schema& left_schema,
                                       const Schema& right_schema, const NamePairs& on, JoinKind kind);

// The on-keys exist, share one orderable kind, are not Str under Nearest, and take a tolerance (at
// least 1) only when they are Int or Timestamp; by pairs exist with equal kinds; the merged schema has
// no repeated names.
KernelResult<Plan> join_asof_with(Plan left, Plan right, std::string_view left_on, std::string_view right_on,
                                  const NamePairs& by, AsofStrategy strategy, std::optional<int64_t> tolerance);
KernelResult<Plan> join_asof_with_over(PlanPtr left, PlanPtr right, const Schema& left_schema,
                                       const Schema& right_schema, std::string_view left_on,
                                       std::string_view right_on, const NamePairs& by, AsofStrategy strategy,
                                       std::optional<int64_t> tolerance);

// At least one input, all with exactly the first input's schema.
KernelResult<Plan> make_union_node(std::vector<Plan> inputs);
// `inputs` holds one plan per schema, or none at all: a Union whose inputs a step fills.
KernelResult<Plan> make_union_node_over(std::vector<Plan> inputs, std::span<const Schema> schemas);

// A Group when every aggregate (under its aliases) is an Agg or AggPair. Otherwise aggregates
// combined with other expressions are rewritten over hidden aggregate columns and a Select over the
// Group assembles the outputs. Nested aggregates and rewrite failures come back as their message in
// the Column variant.
KernelResult<Plan> make_group_node(Plan input, ExprList keys, ExprList aggs);
KernelResult<Plan> make_group_node_over(PlanPtr input, const Schema& schema, ExprList keys, ExprList aggs);

}  // namespace tarvik
