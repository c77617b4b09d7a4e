// The order-dependent window kernels: cumulative sum, minimum and maximum, shift, diff, forward
// fill, row number, rolling sums, means, extremes and variances over the last `size` rows, the
// exponentially weighted statistics, rank, and the rolling statistics over a time window. Each reads
// one whole column in row order (Int columns straight from their encoded leaves) and builds a new
// column of the same row count. The window expression evaluator (exec/window.h) calls them.
#pragma once

#include <cstdint>

#include "alloc.h"
#include "error.h"
#include "plan/expr.h"

namespace tarvik {

// The Window operator over one column: the operator's parameters and the column's kind are checked
// (a kind it does not take, Shift with a negative n, a rolling size of 0: Type), then the kernel
// runs. Rolling extremes and variances, the exponentially weighted operators and Rank go to the
// kernels below.
KernelResult<CellRef> scan_column(const WindowOp& op, const Cell* column);

// The rolling sample variance of an Int or Float column over windows of `size` rows; a row is
// valid when its window holds at least max(min_samples, 2) valid values. The value is clamped at 0,
// and a NaN variance gives 0.
KernelResult<CellRef> rolling_var_column(const Cell* column, uint64_t size, uint64_t min_samples);

// The rolling minimum (is_min) or maximum, of the input's kind; min_samples 0 counts as 1.
KernelResult<CellRef> rolling_minmax_column(const Cell* column, uint64_t size, uint64_t min_samples, bool is_min);

// The exponentially weighted mean (mode 0), standard deviation (1) or variance (2) with smoothing
// factor alpha in (0, 1]; a Float column.
KernelResult<CellRef> ewm_column(const Cell* column, uint8_t mode, double alpha);

// The rank of every valid row among the column's valid values (Int or Float), ties resolved by
// `method`; Float for Average, Int otherwise. Ties keep row order for Ordinal in both directions.
KernelResult<CellRef> rank_column(const Cell* column, RankMethod method, bool descending);
// rank_column through the row comparator whatever the kind (Int columns otherwise take the packed
// sort codes when they are built), for tests that hold the two routes against each other.
KernelResult<CellRef> rank_column_by_comparator(const Cell* column, RankMethod method, bool descending);

// The rolling statistic of `values` (Int or Float) over the rows j <= i whose timestamp lies
// within (time[i] - window_ns, time[i]]. `time` is a Timestamp column without nulls in
// non-decreasing order (else Shape); a window_ns <= 0, another time kind or unequal lengths are
// Type.
KernelResult<CellRef> rolling_by_column(const Cell* values, const Cell* time, int64_t window_ns, RollingByOp op);

}  // namespace tarvik
