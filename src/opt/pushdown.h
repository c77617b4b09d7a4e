// Predicate and limit pushdown: two rewrites of every optimiser iteration. Predicate pushdown takes
// every filter apart into its conjuncts and moves each as far towards the scans as the nodes on its
// way allow (into scan predicates, below sorts and row-wise projections, into every union input and
// to the matching side of joins); limit pushdown moves slices through row-wise projections into
// scan row limits. Nodes whose result depends on which rows reach them (windows, aggregates,
// groups, slices) stop both. A run of With nodes and filters is placed in one walk over the run, so
// a long alternating chain costs time in its length. Both walk the plan on explicit stacks and report
// no errors. Aggregate pushdown and the statistics of native tables it reads are the last two
// sections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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


// --- Statistics of native tables ------------------------------------------------------------------
//
// What aggregate pushdown reads of the native tables under a join: row counts, distinct estimates
// and stored uniqueness. Each kind has its own process-wide cache (one mutex each, never held while
// a file is read), keyed by the table path as the scan carries it, the column, and the identity and
// times of the manifest file (device, inode, size, modification and change times in nanoseconds), so
// a table rewritten within the same second is read again. A cache holding STATISTICS_CACHE_LIMIT
// entries is emptied whole before the next insert. Failures are cached as unknown answers. An
// http:// table is never fetched here: without a cached copy of its manifest it has no statistics.
//
// Aggregate pushdown trusts stored uniqueness: a table directory whose flags claim a unique column
// that is not can make it drop the final aggregation and return partial rows.

inline constexpr size_t STATISTICS_CACHE_LIMIT = 4097;

// The row count the table's manifest records, or none.
std::optional<double> native_row_count(std::string_view path);

// The estimated number of distinct values of the column, from its sketch, or none.
std::optional<double> native_distinct_estimate(std::string_view path, std::string_view column);

// DISTINCT_YES, DISTINCT_NO or DISTINCT_UNKNOWN (io/native.h) for the column.
uint8_t native_column_is_unique(std::string_view path, std::string_view column);

// Whether `plan`, followed through Select (plain columns only), Filter, Sort and Slice nodes down to
// a native scan, yields at most one row per value of one of `names` by the stored uniqueness.
bool plan_unique_on(const Plan& plan, std::span<const std::string> names);

// How many lookups have read a table's files so far in the process, and the entries of the row-count,
// estimate and uniqueness caches.
struct NativeStatisticsCounts {
  uint64_t reads = 0;
  size_t row_count_entries = 0;
  size_t estimate_entries = 0;
  size_t unique_entries = 0;
};
NativeStatisticsCounts native_statistics_counts();

// --- Aggregate pushdown ---------------------------------------------------------------------------
//
// A Group of Sums, Mins, Maxes and Counts over an inner join is split: a partial Group, whose
// results are named "__ea{i}" after the aggregate's position, goes below the joins over the input
// holding every aggregated column, when the statistics promise at least 8 rows per group; the final
// Group above the join recombines the partial results, or becomes a Select when each output group
// is known to meet one partial row.

inline constexpr std::string_view PARTIAL_RESULT_PREFIX = "__ea";
inline constexpr double MIN_ROWS_PER_PARTIAL_GROUP = 8.0;

// The pass.
Plan push_down_aggregates(Plan plan);

}  // namespace tarvik
