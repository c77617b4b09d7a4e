// Plan builders: the engine side of every LazyFrame operation that makes or extends a lazy plan (the
// entries that end one, collect and explain, are in query/collect.h). The
// binding copies the LazyPlan under the object's lock and calls one builder; eager DataFrame
// operations build small plans here and collect them at once. A builder never raises: a failure is
// returned as the new LazyPlan's deferred error, and an input that already holds an error passes it
// on unchanged (the left input's first). Each builder has two forms with the same checks and
// errors: over owned plans, whose input schemas it resolves, and over shared plans (plan/lazy.h),
// whose steps keep them; the binding's frames use the second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "plan/expr.h"
#include "plan/lazy.h"
#include "plan/plan.h"

namespace tarvik {

// --- Building entries ---------------------------------------------------------------------------
// Filter, Select and With: the input schema, then the columns the expressions read ("column '{}'
// not found" for the first missing one), then the node's own checks.
LazyPlan build_filter_plan(LazyPlan input, Expr predicate);
SharedLazyPlan build_filter_plan(const SharedLazyPlan& input, Expr predicate);
LazyPlan build_select_plan(LazyPlan input, ExprList exprs);
SharedLazyPlan build_select_plan(const SharedLazyPlan& input, ExprList exprs);
LazyPlan build_with_columns_plan(LazyPlan input, ExprList exprs);
SharedLazyPlan build_with_columns_plan(const SharedLazyPlan& input, ExprList exprs);

// A Filter keeping the rows where every named column is non-null: ((a is not null) and (b is not
// null)) and ... in name order. No names: the input unchanged.
LazyPlan build_drop_nulls_plan(LazyPlan input, const std::vector<std::string>& names);
SharedLazyPlan build_drop_nulls_plan(const SharedLazyPlan& input, const std::vector<std::string>& names);

LazyPlan build_sort_plan(LazyPlan input, std::vector<SortKey> keys);
SharedLazyPlan build_sort_plan(const SharedLazyPlan& input, std::vector<SortKey> keys);

// The first `k` rows of a sort by `by`, all descending (top) or all ascending (bottom).
LazyPlan build_top_k_plan(LazyPlan input, uint64_t k, const std::vector<std::string>& by);
LazyPlan build_bottom_k_plan(LazyPlan input, uint64_t k, const std::vector<std::string>& by);
SharedLazyPlan build_top_k_plan(const SharedLazyPlan& input, uint64_t k, const std::vector<std::string>& by);
SharedLazyPlan build_bottom_k_plan(const SharedLazyPlan& input, uint64_t k, const std::vector<std::string>& by);

// A Slice over the input, or its deferred error; the form head, limit, slice and tail take.
LazyPlan build_slice_lazy_plan(LazyPlan input, uint64_t offset, uint64_t length);
SharedLazyPlan build_slice_lazy_plan(const SharedLazyPlan& input, uint64_t offset, uint64_t length);

LazyPlan build_join_plan(LazyPlan left, LazyPlan right, const NamePairs& on, JoinKind kind);
SharedLazyPlan build_join_plan(const SharedLazyPlan& left, const SharedLazyPlan& right, const NamePairs& on,
                               JoinKind kind);
LazyPlan build_join_asof_plan(LazyPlan left, LazyPlan right, const std::pair<std::string, std::string>& on,
                              const NamePairs& by, AsofStrategy strategy, std::optional<int64_t> tolerance);
SharedLazyPlan build_join_asof_plan(const SharedLazyPlan& left, const SharedLazyPlan& right,
                                    const std::pair<std::string, std::string>& on, const NamePairs& by,
                                    AsofStrategy strategy, std::optional<int64_t> tolerance);

// A Union of the inputs in order; the first deferred error among them wins, and an empty list is
// "type mismatch".
LazyPlan build_concat_plan(std::vector<LazyPlan> inputs);
SharedLazyPlan build_concat_plan(const std::vector<SharedLazyPlan>& inputs);

// The content of a GroupBy (its input and key expressions) and the aggregate list of agg: a Group,
// or a Select over a Group when aggregates combine through arithmetic.
LazyPlan build_group_by_plan(LazyPlan input, ExprList keys, ExprList aggs);
SharedLazyPlan build_group_by_plan(const SharedLazyPlan& input, ExprList keys, ExprList aggs);

}  // namespace tarvik
