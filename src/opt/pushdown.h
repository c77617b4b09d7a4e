// Predicate and limit pushdown: two rewrites of every optimiser iteration. Predicate pushdown takes
// every filter apart into its conjuncts and moves each as far towards the scans as the nodes on its
// way allow (into scan predicates, below sorts and row-wise projections, into every union input and
// to the matching side of joins); limit pushdown moves slices through row-wise projections into
// scan row limits. Nodes whose result depends on which rows reach them (windows, aggregates,
// groups, slices) stop both. Both walk the plan on explicit stacks and report no errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view RIGHT_ONLY_CONJUNCT_UNMAPPED =
    "conjunct classified as right-only must have every column in `map`";

// One conjunct per entry, in the left-to-right order they stood in their predicates.
using ConjunctList = std::vector<Expr>;

// The operands of the chain of Ands at the top of `predicate`, left to right; any other expression
// is a single conjunct.
ConjunctList split_conjuncts(Expr predicate);

// The conjuncts joined left-deep, And(And(c1, c2), c3); nothing for an empty list.
std::optional<Expr> join_conjuncts(ConjunctList conjuncts);

// The plan under a Filter of the joined conjuncts, or unchanged for an empty list.
Plan wrap_with_filter(Plan plan, ConjunctList conjuncts);

// Whether a filter over rows of a node or the node itself depends on which rows reach it: a window
// or an aggregate anywhere in the expression.
bool holds_window_or_aggregate(const Expr& expr);

// The predicate pushdown pass.
Plan push_down_predicates(Plan plan);

// Places the conjuncts in or above `plan`, each as deep as the nodes on its way allow.
Plan push_conjuncts_into(Plan plan, ConjunctList conjuncts);

// The limit pushdown pass.
Plan push_down_limits(Plan plan);

// A slice of `offset` and `length` placed on `plan` and moved down as far as it may go.
Plan push_limit_into_plan(Plan plan, uint64_t offset, uint64_t length);

}  // namespace tarvik
