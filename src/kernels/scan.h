// The order-dependent window kernels: cumulative sum, minimum and maximum, shift, diff, forward
// fill, row number, rolling sums, means, extremes and variances over the last `size` rows, the
// exponentially weighted statistics, rank, and the rolling statistics over a time window. Each reads
// one whole column in row order (Int columns straight from their encoded leaves) and builds a new
// column of the same row count. The window expression evaluator (exec/window.h) calls them.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <type_traits>

#include "alloc.h"
#include "blockpool.h"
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

// --- Running states and Delta feeds --------------------------------------------------------------
// Each kernel over an Int column keeps one state for the whole column and hands it every row in row
// order: state(value, valid) writes the row it produces and advances the state's row. A Delta leaf's
// first lane goes to the state directly; its other lanes go through the operator's Delta feed below,
// which rebuilds each one inside the unpacking loop (previous + minimum step + packed step, wrapping)
// and hands it to the same state as valid, so the leaf is never decoded into an array and both roads
// give the same rows bit for bit. Float and Bool columns use the states of their own lane type.

// One value and one validity byte per row, (0, null) until written; `row` is the next row to produce.
template <class T>
struct ScanOutput {
  BlockVector<T> values;
  BlockVector<uint8_t> validity;
  uint64_t row = 0;

  explicit ScanOutput(uint64_t rows) : values(rows, T{}), validity(rows, 0) {}

  // Writes row `at`: an index past the value array stops before anything is written, one past the
  // validity array after the value ("index out of bounds: the len is .. but the index is ..").
  void put(uint64_t at, T value, bool valid) {
    if (at >= values.size()) [[unlikely]] stop_index_out_of_bounds(at, values.size());
    values[at] = value;
    if (at >= validity.size()) [[unlikely]] stop_index_out_of_bounds(at, validity.size());
    validity[at] = valid ? 1 : 0;
  }
};

// What a Delta feed borrows for one leaf: `running`, the previous lane (the leaf's first value at the
// call, its last value afterwards; a 64-bit pattern, so the rebuild wraps), the leaf's minimum step,
// and the kernel's state for the column.
template <class State>
struct DeltaLaneFeed {
  uint64_t& running;
  uint64_t min_step;
  State& state;
};

// CumSum (wrapping; a null row adds nothing and stays null), CumMin and CumMax (signed; a null row
// is skipped and stays null) over Int-laned values, from 0, the largest and the smallest value.
enum class CumFold : uint8_t { Sum, Min, Max };
template <CumFold Fold>
struct CumulativeState {
  ScanOutput<int64_t> out;
  int64_t running;

  explicit CumulativeState(uint64_t rows);
  void operator()(int64_t value, bool valid);
};

// Output row i + amount takes row i; targets at or past the row count are dropped. The amount may
// be up to 2^63 - 1: the target is computed in unsigned arithmetic and never wraps.
template <class T>
struct ShiftState {
  ScanOutput<T> out;
  uint64_t amount;

  ShiftState(uint64_t rows, uint64_t shift) : out(rows), amount(shift) {}
  void operator()(T value, bool valid);
};

// Row i gets value i - value i-1 (wrapping), valid when both are; row 0 is null.
struct DiffState {
  ScanOutput<int64_t> out;
  int64_t last = 0;
  bool last_valid = false;

  explicit DiffState(uint64_t rows) : out(rows) {}
  void operator()(int64_t value, bool valid);
};

// Every row gets the last valid value so far; rows before the first valid one stay null.
template <class T>
struct ForwardFillState {
  ScanOutput<T> out;
  T last{};
  bool seen = false;

  explicit ForwardFillState(uint64_t rows) : out(rows) {}
  void operator()(T value, bool valid);
};

// Rolling sum (wrapping, Int result) or mean (Float result) of Int values over the last `size` rows.
// The ring holds min(size, rows) slots, row i in slot i mod size; min_samples 0 counts as 1. The sum
// is written whatever the count; the row is valid when the window holds min_samples valid values.
template <bool Mean>
struct RollingRing {
  using Sum = std::conditional_t<Mean, double, uint64_t>;
  using Lane = std::conditional_t<Mean, double, int64_t>;
  ScanOutput<Lane> out;
  uint64_t size;
  uint64_t min_samples;
  BlockVector<int64_t> ring_values;
  BlockVector<uint8_t> ring_valid;
  Sum sum{};
  uint64_t count = 0;

  RollingRing(uint64_t rows, uint64_t window, uint64_t minimum);
  void operator()(int64_t value, bool valid);
};

// Rolling sample variance of Int values: a ring of min(size, rows) slots of the values as floats,
// their running sum and sum of squares; min_samples is at least 2. A row is valid when the window
// holds min_samples valid values; its variance is clamped at 0, and a NaN gives 0.
struct RollingVarState {
  ScanOutput<double> out;
  uint64_t size;
  BlockVector<double> ring_values;
  BlockVector<uint8_t> ring_valid;
  double sum = 0.0;
  double sum_sq = 0.0;
  uint64_t count = 0;
  uint64_t min_samples;

  RollingVarState(uint64_t rows, uint64_t window, uint64_t minimum);
  void operator()(int64_t value, bool valid);
};

// Rolling minimum or maximum with a monotonic deque of (row, value): of equal values only the
// newest stays. Int compares signed; Float by IEEE, where a NaN neither removes an entry nor is
// removed and so leaves only by age. min_samples 0 counts as 1.
template <class T>
struct RollingMinMaxState {
  struct Entry {
    uint64_t row;
    T value;
  };
  ScanOutput<T> out;
  uint64_t size;
  uint64_t count = 0;
  BlockVector<uint8_t> ring_valid;
  std::deque<Entry> deque;
  bool is_min;
  uint64_t min_samples;

  RollingMinMaxState(uint64_t rows, uint64_t window, uint64_t minimum, bool minimum_wanted);
  void operator()(T value, bool valid);
};

// Exponentially weighted mean (mode 0), standard deviation (1) or variance (2): the weights of
// earlier values decay by 1 - alpha per row, null rows included; null rows stay null. Int values
// arrive converted to the nearest float.
struct EwmState {
  ScanOutput<double> out;
  double decay;
  uint8_t mode;
  double decay_sq = decay * decay;
  double weight = 0.0;
  double sum_wx = 0.0;
  double sum_wx2 = 0.0;
  double sum_w2 = 0.0;

  EwmState(uint64_t rows, double alpha, uint8_t ewm_mode) : out(rows), decay(1.0 - alpha), mode(ewm_mode) {}
  void operator()(double x, bool valid);
};

// The Delta feeds: each hands the `count` lanes packed at `width` bits in `packed` (a Delta
// payload from byte 24; count is the leaf's lanes minus 1) to its state, in lane order, as valid.
// A width above 64 stops before any lane is fed; count 0 feeds nothing. The unpack_delta_into_*
// forms are the same consumers over one batch of unpacked steps.
void unpack_bits_into_rolling_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaLaneFeed<RollingRing<false>>& feed);
void unpack_bits_into_rolling_mean(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                   DeltaLaneFeed<RollingRing<true>>& feed);
void unpack_bits_into_rolling_var(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaLaneFeed<RollingVarState>& feed);
void unpack_bits_into_rolling_minmax(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                     DeltaLaneFeed<RollingMinMaxState<int64_t>>& feed);
void unpack_bits_into_ewm_var(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                              DeltaLaneFeed<EwmState>& feed);
void unpack_delta_runs_into_forward_fill(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                         DeltaLaneFeed<ForwardFillState<int64_t>>& feed);
void unpack_delta_runs_into_diff(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                 DeltaLaneFeed<DiffState>& feed);
void unpack_delta_runs_into_shift(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaLaneFeed<ShiftState<int64_t>>& feed);
void unpack_delta_runs_into_cum_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    DeltaLaneFeed<CumulativeState<CumFold::Sum>>& feed);
void unpack_delta_runs_into_cum_min(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    DeltaLaneFeed<CumulativeState<CumFold::Min>>& feed);
void unpack_delta_runs_into_cum_max(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    DeltaLaneFeed<CumulativeState<CumFold::Max>>& feed);

void unpack_delta_into_forward_fill(DeltaLaneFeed<ForwardFillState<int64_t>>& feed, std::span<const uint64_t> deltas);
void unpack_delta_into_diff(DeltaLaneFeed<DiffState>& feed, std::span<const uint64_t> deltas);
void unpack_delta_into_shift(DeltaLaneFeed<ShiftState<int64_t>>& feed, std::span<const uint64_t> deltas);
void unpack_delta_into_cum_sum(DeltaLaneFeed<CumulativeState<CumFold::Sum>>& feed, std::span<const uint64_t> deltas);
void unpack_delta_into_cum_min(DeltaLaneFeed<CumulativeState<CumFold::Min>>& feed, std::span<const uint64_t> deltas);
void unpack_delta_into_cum_max(DeltaLaneFeed<CumulativeState<CumFold::Max>>& feed, std::span<const uint64_t> deltas);

extern template struct CumulativeState<CumFold::Sum>;
extern template struct CumulativeState<CumFold::Min>;
extern template struct CumulativeState<CumFold::Max>;
extern template struct ShiftState<int64_t>;
extern template struct ForwardFillState<int64_t>;
extern template struct RollingRing<false>;
extern template struct RollingRing<true>;
extern template struct RollingMinMaxState<int64_t>;

}  // namespace tarvik
