// The order-dependent window kernels: cumulative sum, minimum and maximum, shift, diff, forward
// fill, row number, rolling sums, means, extremes and variances over the last `size` rows, the
// exponentially weighted statistics, rank, and the rolling statistics over a time window. Each reads
// one whole column in row order (Int columns straight from their encoded leaves) and builds a new
// column of the same row count. The window expression evaluator (exec/window.h) calls them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <type_traits>

#include "alloc.h"
#include "blockpool.h"
#include "builder.h"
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

// Hands each row of `order` (valid rows sorted, ties adjacent, a tie group being a run of entries
// for which same(a, b) holds) its rank by `method` through put(row, rank): a double for Average,
// an int64_t otherwise.
template <class Same, class Put>
void for_each_rank(std::span<const uint64_t> order, RankMethod method, Same&& same, Put&& put) {
  uint64_t group = 0;
  for (uint64_t start = 0; start < order.size();) {
    uint64_t end = start + 1;
    while (end < order.size() && same(order[start], order[end])) ++end;
    ++group;
    for (uint64_t position = start; position < end; ++position) {
      const uint64_t row = order[position];
      switch (method) {
        case RankMethod::Average: put(row, static_cast<double>(start + 1 + end) * 0.5); break;
        case RankMethod::Min: put(row, static_cast<int64_t>(start + 1)); break;
        case RankMethod::Max: put(row, static_cast<int64_t>(end)); break;
        case RankMethod::Dense: put(row, static_cast<int64_t>(group)); break;
        case RankMethod::Ordinal: put(row, static_cast<int64_t>(position + 1)); break;
      }
    }
    start = end;
  }
}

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

// The lane type's own kind: Int for int64_t, Float for double, Bool for uint8_t.
template <class T>
constexpr Kind scan_lane_kind() {
  if constexpr (std::is_same_v<T, int64_t>) return Kind::Int;
  if constexpr (std::is_same_v<T, double>) return Kind::Float;
  return Kind::Bool;
}

// The rows a kernel produces, one block of BLOCK_LANES rows at a time. Rows are written in
// increasing order (a row never written stays null) and each block goes to the column builder as
// soon as a write passes it, so no array of the whole column is made. `row` is the next row the
// kernel produces; `rows` is the column's row count.
template <class T>
struct ScanOutput {
  uint64_t rows;
  uint64_t row = 0;
  uint64_t block_start = 0;  // the row of the pending block's first lane
  std::array<T, BLOCK_LANES> values{};
  std::array<uint8_t, BLOCK_LANES> validity{};
  LaneBuilder<T> builder;

  explicit ScanOutput(uint64_t row_count, Kind kind = scan_lane_kind<T>()) : rows(row_count), builder(kind, 1) {}

  // Writes row `at`. One at or past the row count stops before anything is written ("index out of
  // bounds: the len is .. but the index is .."); one before the pending block stops too.
  [[gnu::always_inline]] void put(uint64_t at, T value, bool valid) {
    if (at >= rows) [[unlikely]] stop_index_out_of_bounds(at, rows);
    uint64_t lane = at - block_start;
    if (lane >= BLOCK_LANES) [[unlikely]] lane = move_to(at);
    values[lane] = value;
    validity[lane] = valid ? 1 : 0;
  }

  // The column of all `rows` rows; consumes the output.
  CellRef finish() &&;

 private:
  // Hands the pending block and any block skipped whole to the builder until `at` lies in the
  // pending block; answers its lane there.
  uint64_t move_to(uint64_t at);
  void flush_block();
};

extern template struct ScanOutput<int64_t>;
extern template struct ScanOutput<double>;
extern template struct ScanOutput<uint8_t>;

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
  [[gnu::always_inline]] void operator()(int64_t value, bool valid);
};

// Output row i + amount takes row i; targets at or past the row count are dropped. The amount may
// be up to 2^63 - 1: the target is computed in unsigned arithmetic and never wraps.
template <class T>
struct ShiftState {
  ScanOutput<T> out;
  uint64_t amount;

  ShiftState(uint64_t rows, uint64_t shift, Kind kind = scan_lane_kind<T>()) : out(rows, kind), amount(shift) {}
  [[gnu::always_inline]] void operator()(T value, bool valid);
};

// Row i gets value i - value i-1 (wrapping), valid when both are; row 0 is null.
struct DiffState {
  ScanOutput<int64_t> out;
  int64_t last = 0;
  bool last_valid = false;

  explicit DiffState(uint64_t rows) : out(rows) {}
  [[gnu::always_inline]] void operator()(int64_t value, bool valid);
};

// Every row gets the last valid value so far; rows before the first valid one stay null.
template <class T>
struct ForwardFillState {
  ScanOutput<T> out;
  T last{};
  bool seen = false;

  explicit ForwardFillState(uint64_t rows, Kind kind = scan_lane_kind<T>()) : out(rows, kind) {}
  [[gnu::always_inline]] void operator()(T value, bool valid);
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
  uint64_t slot = 0;  // the ring slot of row out.row: the row modulo size, kept without a division
  Sum sum{};
  uint64_t count = 0;

  RollingRing(uint64_t rows, uint64_t window, uint64_t minimum);
  [[gnu::always_inline]] void operator()(int64_t value, bool valid);
};

// Moves a mean kept as centre + offset so that the centre carries it and the offset keeps only
// what the centre cannot hold; both sums are exact while the centre stays within a factor of two.
[[gnu::always_inline]] inline void move_centre(double& centre, double& offset) {
  const double moved = centre + offset;
  offset -= moved - centre;
  centre = moved;
}

// The moments of the valid values in a sliding window: their count, their mean and the sum of their
// squared deviations from it (M2). A value enters by Welford's update and leaves by its inverse, or
// takes the place of a leaving one in a single step. The mean is held as centre + offset with the
// centre following it, so a value is read as its distance from the centre and values far from zero
// (1e8 + 0.1 k) keep every digit of their spread.
// Each update rounds M2 by a few units in the last place of its change; `drift` sums the changes
// since M2 was last computed afresh. Once that sum passes 2^20 times M2 (a window that held a wide
// spread and now holds a narrow one), `stale` asks the caller to recompute the window's moments with
// `refresh`, so that the rounding left in M2 stays below about 2^-30 of it. A NaN or an infinity makes
// M2 NaN, and it stays NaN for the rest of the column, emptied windows included.
struct WindowMoments {
  uint64_t count = 0;
  double centre = 0.0;
  double offset = 0.0;  // the mean minus the centre
  double m2 = 0.0;
  double drift = 0.0;
  double inverse_count = 0.0;  // 1 / count, kept for the steps that leave the count as it is

  [[gnu::always_inline]] void add(double x);
  [[gnu::always_inline]] void remove(double x);
  // remove(leaving) and add(entering) in one step, the count unchanged (at least 1).
  [[gnu::always_inline]] void replace(double leaving, double entering);
  [[gnu::always_inline]] bool stale() const { return count >= 2 && drift > STALE_DRIFT * m2; }  // false for NaN
  // Recomputes the moments from the window's valid values, which each(f) hands to f in any order,
  // in two passes around the first of them.
  template <class Each>
  void refresh(Each&& each);
  // The sample variance of two or more values, clamped at 0; a NaN gives 0.
  [[gnu::always_inline]] double variance() const;

  static constexpr double STALE_DRIFT = 1048576.0;   // 2^20
  static constexpr double RECENTRE = 1099511627776.0;  // 2^40, the square of 2^20
};

// Rolling sample variance of Int values: a ring of min(size, rows) slots of the values as floats
// and the window's moments; min_samples is at least 2. A row is valid when the window holds
// min_samples valid values; its variance is clamped at 0.
struct RollingVarState {
  ScanOutput<double> out;
  uint64_t size;
  BlockVector<double> ring_values;
  BlockVector<uint8_t> ring_valid;
  uint64_t slot = 0;  // as in RollingRing
  WindowMoments moments;
  uint64_t min_samples;

  RollingVarState(uint64_t rows, uint64_t window, uint64_t minimum);
  [[gnu::always_inline]] void operator()(int64_t value, bool valid);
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
  uint64_t slot = 0;  // as in RollingRing
  std::deque<Entry> deque;
  bool is_min;
  uint64_t min_samples;

  RollingMinMaxState(uint64_t rows, uint64_t window, uint64_t minimum, bool minimum_wanted);
  [[gnu::always_inline]] void operator()(T value, bool valid);
};

// Exponentially weighted mean (mode 0), standard deviation (1) or variance (2): the weights of
// earlier values decay by 1 - alpha per row, null rows included; null rows stay null. Int values
// arrive converted to the nearest float. The mean is the weighted sum over the weight; the variance
// keeps the weighted mean as centre + offset (as WindowMoments does) and the weighted sum of squared
// deviations from it, by the weighted form of Welford's update, so that values far from zero keep
// their digits. The variance is bias-corrected by the sum of the squared weights.
struct EwmState {
  ScanOutput<double> out;
  double decay;
  uint8_t mode;
  double decay_sq = decay * decay;
  double weight = 0.0;
  double sum_wx = 0.0;
  double centre = 0.0;
  double offset = 0.0;   // the weighted mean minus the centre
  double squares = 0.0;  // the weighted sum of squared deviations from the weighted mean
  double sum_w2 = 0.0;

  EwmState(uint64_t rows, double alpha, uint8_t ewm_mode) : out(rows), decay(1.0 - alpha), mode(ewm_mode) {}
  [[gnu::always_inline]] void operator()(double x, bool valid);
};

// The ring slot of the current row, advancing the kept slot to the next row's: the row modulo
// the ring's size without a division per row (the ring holds min(size, rows) slots, and a row
// past the last one wraps to slot 0 rather than past the ring).
[[gnu::always_inline]] inline uint64_t next_ring_slot(uint64_t& slot, uint64_t ring_size) {
  const uint64_t current = slot;
  slot = current + 1 >= ring_size ? 0 : current + 1;
  return current;
}

// --- The running states' steps --------------------------------------------------------------------
// Each takes one row (its value and validity) in row order and writes the row it produces.

template <CumFold Fold>
inline CumulativeState<Fold>::CumulativeState(uint64_t rows)
    : out(rows),
      running(Fold == CumFold::Sum   ? 0
              : Fold == CumFold::Min ? std::numeric_limits<int64_t>::max()
                                     : std::numeric_limits<int64_t>::min()) {}

template <CumFold Fold>
inline void CumulativeState<Fold>::operator()(int64_t value, bool valid) {
  if constexpr (Fold == CumFold::Sum) {
    if (valid) running = static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(value));
    out.put(out.row++, running, valid);
  } else {
    if (valid) {
      if (Fold == CumFold::Min ? value < running : value > running) running = value;
      out.put(out.row, running, true);
    }
    ++out.row;
  }
}

template <class T>
inline void ShiftState<T>::operator()(T value, bool valid) {
  // row < 2^63 and amount < 2^63: the target cannot wrap.
  const uint64_t target = out.row + amount;
  if (target < out.rows) out.put(target, value, valid);
  ++out.row;
}

inline void DiffState::operator()(int64_t value, bool valid) {
  if (out.row > 0) {
    const auto difference = static_cast<int64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(last));
    out.put(out.row, difference, valid && last_valid);
  }
  last = value;
  last_valid = valid;
  ++out.row;
}

template <class T>
inline void ForwardFillState<T>::operator()(T value, bool valid) {
  if (valid) {
    last = value;
    seen = true;
  }
  out.put(out.row++, last, seen);
}

template <bool Mean>
inline RollingRing<Mean>::RollingRing(uint64_t rows, uint64_t window, uint64_t minimum)
    : out(rows),
      size(window),
      min_samples(minimum == 0 ? 1 : minimum),
      ring_values(std::min<uint64_t>(window, rows), 0),
      ring_valid(std::min<uint64_t>(window, rows), 0) {}

template <bool Mean>
inline void RollingRing<Mean>::operator()(int64_t value, bool valid) {
  auto as_sum = [](int64_t lane) {
    if constexpr (Mean) return static_cast<double>(lane);
    else return static_cast<uint64_t>(lane);
  };
  const uint64_t slot = next_ring_slot(this->slot, ring_valid.size());
  if (out.row >= size && ring_valid[slot] != 0) {
    sum -= as_sum(ring_values[slot]);
    --count;
  }
  ring_values[slot] = value;
  ring_valid[slot] = valid ? 1 : 0;
  if (valid) {
    sum += as_sum(value);
    ++count;
  }
  if constexpr (Mean) {
    out.put(out.row, sum / static_cast<double>(count), count >= min_samples);
  } else {
    out.put(out.row, static_cast<int64_t>(sum), count >= min_samples);
  }
  ++out.row;
}

// Keeps a variance that is above 0; anything else (negative, -0.0, NaN) gives 0. Written out rather
// than through std::max, whose answer on a NaN depends on the argument order.
inline double positive_or_zero(double variance) { return variance > 0.0 ? variance : 0.0; }

inline void WindowMoments::add(double x) {
  if (count == 0 && !std::isnan(m2)) {
    centre = x;
    offset = 0.0;
    m2 = 0.0;
    drift = 0.0;
  }
  ++count;
  inverse_count = 1.0 / static_cast<double>(count);
  const double y = x - centre;
  const double delta = y - offset;
  offset += delta * inverse_count;
  const double change = delta * (y - offset);
  m2 += change;
  drift += std::fabs(change);
  move_centre(centre, offset);
}

inline void WindowMoments::remove(double x) {
  --count;
  inverse_count = count == 0 ? 0.0 : 1.0 / static_cast<double>(count);
  const double y = x - centre;
  const double delta = y - offset;
  offset -= delta * inverse_count;
  if (count == 0) offset = 0.0;
  if (count <= 1 && !std::isnan(m2)) {
    // One value or none is left: no spread, and the mean is that value.
    m2 = 0.0;
    drift = 0.0;
  } else {
    const double change = delta * (y - offset);
    m2 -= change;
    drift += std::fabs(change);
  }
  move_centre(centre, offset);
}

inline void WindowMoments::replace(double leaving, double entering) {
  const double out = leaving - centre;
  const double in = entering - centre;
  const double step = in - out;
  const double before = offset;
  offset += step * inverse_count;
  const double change = step * ((in - offset) + (out - before));
  m2 += change;
  drift += std::fabs(step) * (std::fabs(in - offset) + std::fabs(out - before));
  // The centre moves only once the mean has left it by about 2^20 spreads, which keeps the distances
  // exact to about 2^-32 of the spread without lengthening the chain from row to row.
  if (offset * offset * static_cast<double>(count) > RECENTRE * m2) [[unlikely]] move_centre(centre, offset);
}

template <class Each>
void WindowMoments::refresh(Each&& each) {
  bool first = true;
  double sum = 0.0;
  each([&](double x) {
    if (first) centre = x;
    first = false;
    sum += x - centre;
  });
  offset = sum * inverse_count;
  double squares = 0.0;
  each([&](double x) {
    const double deviation = (x - centre) - offset;
    squares += deviation * deviation;
  });
  m2 = squares;
  drift = 0.0;
  move_centre(centre, offset);
}

inline double WindowMoments::variance() const {
  return positive_or_zero(m2 / (static_cast<double>(count) - 1.0));
}

inline RollingVarState::RollingVarState(uint64_t rows, uint64_t window, uint64_t minimum)
    : out(rows),
      size(window),
      ring_values(std::min<uint64_t>(window, rows), 0.0),
      ring_valid(std::min<uint64_t>(window, rows), 0),
      min_samples(minimum) {}

inline void RollingVarState::operator()(int64_t value, bool valid) {
  const uint64_t slot = next_ring_slot(this->slot, ring_valid.size());
  const bool leaves = out.row >= size && ring_valid[slot] != 0;
  const auto x = static_cast<double>(value);
  if (leaves && valid) {
    moments.replace(ring_values[slot], x);
  } else {
    if (leaves) moments.remove(ring_values[slot]);
    if (valid) moments.add(x);
  }
  ring_values[slot] = x;
  ring_valid[slot] = valid ? 1 : 0;
  if (moments.stale()) [[unlikely]] {
    // The slots not yet written hold no valid value, so the valid slots are the window.
    moments.refresh([this](auto&& take) {
      for (uint64_t at = 0; at < ring_valid.size(); ++at) {
        if (ring_valid[at] != 0) take(ring_values[at]);
      }
    });
  }
  if (moments.count >= min_samples) out.put(out.row, moments.variance(), true);
  ++out.row;
}

template <class T>
inline RollingMinMaxState<T>::RollingMinMaxState(uint64_t rows, uint64_t window, uint64_t minimum, bool minimum_wanted)
    : out(rows),
      size(window),
      ring_valid(std::min<uint64_t>(window, rows), 0),
      is_min(minimum_wanted),
      min_samples(minimum == 0 ? 1 : minimum) {}

template <class T>
inline void RollingMinMaxState<T>::operator()(T value, bool valid) {
  const uint64_t row = out.row;
  const uint64_t slot = next_ring_slot(this->slot, ring_valid.size());
  if (row >= size) count -= ring_valid[slot];
  ring_valid[slot] = valid ? 1 : 0;
  if (valid) {
    while (!deque.empty() && (is_min ? deque.back().value >= value : deque.back().value <= value)) deque.pop_back();
    deque.push_back({row, value});
    ++count;
  }
  if (row >= size && !deque.empty() && deque.front().row <= row - size) deque.pop_front();
  out.put(row, deque.empty() ? T{} : deque.front().value, count >= min_samples);
  ++out.row;
}

inline void EwmState::operator()(double x, bool valid) {
  weight *= decay;
  sum_wx *= decay;
  squares *= decay;
  sum_w2 *= decay_sq;
  if (valid) {
    // No weight left: the value starts afresh, unless a NaN has already made the squares NaN.
    if (weight == 0.0 && !std::isnan(squares)) {
      centre = x;
      offset = 0.0;
      squares = 0.0;
    }
    weight += 1.0;
    sum_wx += x;
    sum_w2 += 1.0;
    const double y = x - centre;
    const double delta = y - offset;
    offset += delta / weight;
    squares += delta * (y - offset);
    move_centre(centre, offset);
  }
  if (mode == 0) {
    if (weight > 0.0) out.put(out.row, sum_wx / weight, valid);
  } else {
    const double den = weight * weight - sum_w2;
    if (den > 0.0) {
      const double variance = positive_or_zero(squares * weight / den);
      out.put(out.row, mode == 1 ? std::sqrt(variance) : variance, valid);
    }
  }
  ++out.row;
}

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


}  // namespace tarvik
