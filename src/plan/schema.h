// Plan schemas: the output columns of every plan node, and the expression functions that plans are
// validated with while they are built and rewritten (output names, the columns an expression reads,
// join schemas, the nested-aggregate check). The plan builders and node constructors call these, and
// so do the optimiser and physical planning on the plans they rewrite. All functions are pure.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view JOIN_RIGHT_SUFFIX = "_right";
inline constexpr std::string_view NESTED_AGGREGATE_MESSAGE =
    "nested aggregate inside aggregate: {} is itself (or contains) an aggregate, which group_by().agg(...) "
    "cannot evaluate -- an aggregate's input must be row-level";
inline constexpr std::string_view NESTED_AGGREGATE_PAIR_MESSAGE =
    "nested aggregate inside aggregate: one of {}, {} is itself (or contains) an aggregate, which "
    "group_by().agg(...) cannot evaluate -- an aggregate's input must be row-level";

// `pattern` with each "{}" replaced by the next of `values`, in order.
std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> values);

// Whether both schemas have the same names and kinds in the same order.
bool same_schema(const Schema& a, const Schema& b);

// The first field named exactly `name` (byte for byte), or null.
const Field* find_field(const Schema& schema, std::string_view name);

// The output schema of `plan`, resolving its inputs as needed. Every failure it detects itself is
// Type (a projected name the scan lacks, an output expression without a name, a repeated name in a
// join, union inputs that differ); kind inference errors pass through. Walks the plan with an
// explicit stack, so plans of any depth resolve.
KernelResult<Schema> resolve_plan_schema(const Plan& plan);

// The output schema of the node `plan` alone from the schemas of its inputs, in input order (only
// the left one for a semi or anti join); they may be moved from. Lowering walks a plan bottom-up and
// types each node from the schema it already has for the input, without resolving it again.
KernelResult<Schema> resolve_node_schema(const Plan& plan, std::span<Schema> inputs);

// The name a Select, With or Group output takes: a column's name, an alias, or the name of the input
// that a single-input node passes through; none for literals, operators, correlations and if-else.
// The view points into `expr`.
std::optional<std::string_view> find_output_name(const Expr& expr);

// Appends the name of every column `expr` reads, depth-first in operand order, duplicates included.
void collect_expr_columns(const Expr& expr, std::vector<std::string>& names);

// Column(name) for the first column, in list order and then in reading order, that `schema` lacks.
Result<void> check_expr_columns(std::span<const Expr> exprs, const Schema& schema);

// Key-name sets of a join merge; they borrow the names of the node.
using NameSet = std::unordered_set<std::string_view>;
// The right names of the pairs.
NameSet build_name_set(const NamePairs& pairs);
// `name` and the right names of the pairs.
NameSet build_name_set_with_extra(std::string_view name, const NamePairs& pairs);

// The left fields, then each right field not in `drop`; a right name that a left field has becomes
// "{}_right". A name that is already in the result fails with Type.
KernelResult<Schema> merge_join_schema(const Schema& left, const Schema& right, const NameSet& drop);

// Whether `expr` is, or has anywhere below it, an Agg or AggPair node.
bool contains_aggregate(const Expr& expr);

// For an aggregate (under any Alias layers) whose input itself contains an aggregate, the nested-
// aggregate message quoting the debug text of that input (of both inputs for a correlation); nothing
// otherwise.
std::optional<std::string> check_aggregate_nesting(const Expr& expr);

// The expression under any number of Alias layers.
const Expr& strip_aliases(const Expr& expr);

}  // namespace tarvik
