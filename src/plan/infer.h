// Kind inference: which kind an expression produces over the columns of a plan node's input, decided
// without data, and the rejection of expressions whose operand kinds do not fit. Node constructors,
// schema resolution and the optimiser call it on the planning thread. Also here: the rewrite that
// lets group-by aggregates combine through arithmetic by moving each aggregate into a hidden column.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view HIDDEN_AGGREGATE_PREFIX = "__tv_agg_";
inline constexpr std::string_view BARE_COLUMN_IN_AGG_MESSAGE =
    "column '{}' cannot be used outside an aggregate in group_by().agg(...) (only aggregate results, keys, "
    "and literals may combine there)";
inline constexpr std::string_view HIDDEN_NAME_COLLISION_MESSAGE =
    "column '{}' collides with a hidden aggregate name generated for this group_by().agg(...) call; rename "
    "the existing column before combining aggregates with arithmetic";

inline bool is_numeric_kind(Kind kind) { return kind == Kind::Int || kind == Kind::Float; }
inline bool is_temporal_kind(Kind kind) {
  return kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}
// Int, Float, Str and the temporal kinds: the kinds that have an order.
inline bool is_orderable_kind(Kind kind) { return is_numeric_kind(kind) || kind == Kind::Str || is_temporal_kind(kind); }

// The kind `expr` produces over `schema`, or Type for any rule it breaks, a missing column included.
// Walks the tree on an explicit stack.
KernelResult<Kind> infer_expr_kind(const Expr& expr, const Schema& schema);

// Whether a Cast from `from` to `to` is allowed.
bool can_cast(Kind from, Kind to);

// The result of arithmetic with a temporal side: T + Int, Int + T and T - Int give T, T - T gives
// Int; everything else is Type.
KernelResult<Kind> infer_temporal_arith_kind(ArithOp op, Kind left, Kind right);

// True when every literal of `set` has exactly `kind` (an empty set matches).
bool literal_kinds_match(const LitList& set, Kind kind);

// True when every from-literal has `input` kind and every to-literal `value` kind.
bool recode_pairs_match(const LitPairs& pairs, Kind input, Kind value);

// One aggregate moved out of an expression into the hidden column `name`.
struct HiddenAggregate {
  Expr aggregate;
  std::string name;
};

// The state of the rewrite across the aggregate list of one agg call.
struct AggRewriteContext {
  // The hidden aggregates found so far, in order of discovery.
  std::vector<HiddenAggregate> entries;
  // Names a hidden name must not equal: the input columns and the output names of keys and aggregates.
  std::vector<std::string> taken_names;
};

// A copy of `expr` in which every aggregate is a Col of its hidden column. Fails with a message (the
// Column variant) for a bare column or a nested aggregate or a hidden-name collision, and with Type
// for a window, rolling-by or over expression outside an aggregate. Leaves `expr` untouched.
KernelResult<Expr> rewrite_group_agg_expr(AggRewriteContext& context, const Expr& expr);

// A Col of the hidden column of `aggregate` (an Agg or AggPair node), numbering a new one unless an
// equal aggregate already has one; the collision message when the new name is taken.
KernelResult<Expr> intern_hidden_aggregate(AggRewriteContext& context, const Expr& aggregate);

}  // namespace tarvik
