// Whole-column aggregates: each kernel reduces one column to a one-lane Constant cell, walking it
// block by block and reading encoded blocks where their form allows (constants and sequences by
// formula, For and Delta payloads without decoding lanes). The window evaluator and the
// global-aggregate sink call them; they keep no state and take no lock.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include <string_view>

#include "alloc.h"
#include "blockpool.h"
#include "blocks.h"
#include "error.h"
#include "exec/keys.h"
#include "scratch.h"

namespace tarvik {

// Per-call scratch of the float paths: one block's lanes and its validity mask.
struct FloatScratch {
  BlockVector<double> values;
  BlockVector<uint8_t> mask;
};

// The number of valid lanes, as a one-lane Int column. Table: KernelError Type.
KernelResult<CellRef> count_column(const Cell* column);
// Int: the wrapping sum (0 without valid lanes). Float: the sum per block in lane order, then the
// block sums in row order from +0.0. Other kinds: KernelError Type.
KernelResult<CellRef> sum_column(const Cell* column);
// The two above as plain numbers, for callers that fold them on: the valid lanes of a column of
// any kind but Table, and the wrapping sum of an Int column's valid lanes (the caller checks the
// kind).
uint64_t count_valid_lanes(const Cell* column);
uint64_t sum_int_lanes(const Cell* column);
// Int and Float: the mean of the valid lanes as a Float, null without valid lanes.
KernelResult<CellRef> mean_column(const Cell* column);

// The smallest and the largest valid value. Int, Date, Timestamp and Time keep the input's kind;
// Float skips NaN and among equal values (-0.0, +0.0) the last met wins; Str orders by unsigned
// bytes. No valid value: the one-lane null constant. Bool and Table: KernelError Type.
KernelResult<CellRef> min_column(const Cell* column);
KernelResult<CellRef> max_column(const Cell* column);

template <class T>
struct MinMax {
  T min;
  T max;
};
std::optional<MinMax<int64_t>> fold_i64_min_max(const Cell* column);
std::optional<MinMax<double>> fold_f64_min_max(const Cell* column);
std::optional<MinMax<BlockString>> fold_str_min_max(const Cell* column);

// True when the cell has a validity mask and none of its first n lanes (n <= BLOCK_LANES) is valid.
bool all_lanes_null(const Cell* cell, uint64_t n);

// The first (first = true) or the last valid value in row order; a valid NaN counts. Every kind
// but Table (KernelError Type); no valid value gives the one-lane null constant of the kind.
KernelResult<CellRef> first_or_last_column(const Cell* column, bool first);

// Keeps the first value offered, or the last.
struct FirstOrLast {
  bool first;
  bool held = false;
  int64_t value = 0;

  void offer(int64_t candidate) noexcept {
    if (held && first) return;
    held = true;
    value = candidate;
  }
};

// The valid lanes of a Float block and their sum, in lane order (a constant by one product).
struct CountedSum {
  uint64_t count;
  double sum;
};
CountedSum count_valid_f64_block(const Block& block, uint64_t lanes, FloatScratch& scratch);

// --- Sums straight from packed payloads ------------------------------------------------------------
//
// Instances of the unpacking loop of bitpack.h. `packed` is the payload after the For or Delta
// header; width 0 means every packed value is 0; a width above 64 stops. All integer arithmetic
// wraps.

// sum += each of the n packed offsets.
void unpack_for_into_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t n, uint64_t& sum);

// Rebuilds a Delta chain: for each of the m differences d, running += min_step + d; sum += running.
struct DeltaSumState {
  uint64_t running;
  uint64_t min_step;
  uint64_t sum;
};
void unpack_delta_into_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaSumState& state);

// As above, adding only the lanes whose bit is set in `mask`; the chain runs through null lanes.
// `lane` starts at 1 (the lane of the first difference); a lane past the mask stops.
struct DeltaMaskedSumState {
  uint64_t running;
  uint64_t min_step;
  std::span<const uint8_t> mask;
  uint64_t lane;
  uint64_t sum;
  uint64_t valid;
};
void unpack_delta_into_sum_masked(std::span<const uint8_t> packed, uint32_t width, uint64_t m,
                                  DeltaMaskedSumState& state);

// As unpack_delta_into_sum, the running values converted to f64 one by one and added to `sum`.
struct DeltaMeanState {
  uint64_t running;
  uint64_t min_step;
  double sum;
};
void unpack_delta_into_mean(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaMeanState& state);

// Rebuilds lanes 1 to m of a Delta chain and offers each to `pick`.
struct DeltaFirstLastState {
  uint64_t running;
  uint64_t min_step;
  FirstOrLast& pick;
};
void unpack_delta_into_first_last(std::span<const uint8_t> packed, uint32_t width, uint64_t m,
                                  DeltaFirstLastState& state);


// --- Dispersion and order statistics ---------------------------------------------------------------

// What one block of an Int or Float column is decoded into as f64 lanes, reused block after block.
struct NumericScratch {
  FloatScratch floats;
  NarrowInts narrow;
  BlockVector<uint8_t> mask;
  BlockVector<double> values;
};

// The valid values of an Int or Float column as f64, in row order: NaN, infinities and -0.0 as
// stored, each Int value converted on its own. Bool, Str, Table and the temporal kinds give
// KernelError Type. A list that would not fit the memory budget stops.
KernelResult<BlockVector<double>> collect_numeric_values(const Cell* column);

// Rebuilds lanes 1 to m of a Delta chain into `values`, each converted to f64.
struct DeltaValuesState {
  uint64_t running;
  uint64_t min_step;
  BlockVector<double>& values;
};
void unpack_delta_into_values(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaValuesState& state);

// Sample variance (divisor n - 1, deviations from the mean of a first pass) and its square root;
// null for fewer than two values.
KernelResult<CellRef> var_column(const Cell* column);
KernelResult<CellRef> std_column(const Cell* column);
// The sample variance of n >= 2 values from the sum of their squared deviations from the mean, as
// the group-by accumulators keep it: a negative sum, which only rounding makes, counts as 0, while a
// NaN one (a NaN or an infinite value among them) gives NaN, as it does here.
inline double variance_from_squares(double squares, uint64_t n) noexcept {
  const double kept = squares > 0.0 || std::isnan(squares) ? squares : 0.0;
  return kept / (static_cast<double>(n) - 1.0);
}
// Order statistics in the IEEE total order (negative NaNs first, positive NaNs last): the median,
// and the quantile at q, linear between the ranks around q * (n - 1) and the median's midpoint
// when the fraction is one half. Null without values. The caller passes 0 <= q <= 1.
KernelResult<CellRef> median_column(const Cell* column);
KernelResult<CellRef> quantile_column(const Cell* column, double q);

// The two interpolations of the order statistics, shared by these kernels and the group-by
// accumulators. The midpoint is (low + high) * 0.5, halving each value first where that sum would
// overflow (two values of 1e308 give 1e308, not infinity); the point at t in (0, 1) between low and
// high is low + t * (high - low), weighing the two values where that difference would overflow.
double order_midpoint(double low, double high) noexcept;
double order_interpolate(double low, double high, double t) noexcept;

// The integer key whose signed order is the IEEE total order of the doubles; its own inverse.
inline int64_t total_order_key(uint64_t bits) noexcept {
  const int64_t signed_bits = static_cast<int64_t>(bits);
  return signed_bits ^ static_cast<int64_t>(static_cast<uint64_t>(signed_bits >> 63) >> 1);
}
// floor or ceil of a position as an index: NaN and negatives give 0, 2^64 and above the largest.
uint64_t saturating_u64(double value) noexcept;

// --- Distinct count ----------------------------------------------------------------------------------

// The number of distinct valid values as a one-lane Int column: words by value (Float by bit
// pattern), strings by bytes, Bool as false and true. With at least two workers and a column of at
// least the parallel row threshold, the values are counted in hash partitions on scoped threads
// (at most the available cores and 256 of them) and the partition counts added. Table: KernelError
// Type (a Table of 0 lanes counts 0 on the calling thread).
KernelResult<CellRef> n_unique_column(const Cell* column);

// The partition of a word, and of a string's bytes, among `parts` (at least 1) partitions.
uint32_t word_partition(uint64_t word, uint64_t parts) noexcept;
uint32_t str_partition(std::string_view bytes, uint64_t parts) noexcept;

// The partition a counting part keeps, with its string set.
struct NUniquePart {
  uint64_t parts;
  uint64_t index;
  StrSet& set;
};
// Inserts a valid string (none: a null lane) into the part's set when it is of the part's
// partition. A part count of 0 stops.
void n_unique_insert_value(NUniquePart& part, std::optional<std::string_view> lane);

// The distinct count of partition `index` of `parts` over the whole column, as a one-lane Int
// column; the reference is released on every way out. Bool counts whole in partition 0.
KernelResult<CellRef> n_unique_partition(uint64_t parts, CellRef column, uint64_t index);

// Inserts lanes 1 to m of a Delta chain into `set`.
struct DeltaDistinctState {
  uint64_t running;
  uint64_t min_step;
  I64Set& set;
};
void unpack_delta_into_n_unique(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaDistinctState& state);

// --- Correlation ---------------------------------------------------------------------------------

// The Pearson coefficient of two equally long Int or Float columns over the rows valid in both,
// from raw running sums; null without such a row. Lane counts that differ: KernelError Shape
// (tested before the kinds); another kind on either side: KernelError Type.
KernelResult<CellRef> corr_columns(const Cell* first, const Cell* second);

// Reads a numeric column row by row, one decoded block at a time.
class NumericBlockReader {
 public:
  enum class Status : uint8_t { Null = 0, Valid = 1, End = 2 };
  struct Lane {
    Status status;
    double value;
  };
  static KernelResult<NumericBlockReader> open(const Cell* column);
  Lane next();

 private:
  NumericBlockReader(Kind kind, const Cell* column);
  Kind kind_;
  BlockPieces blocks_;
  size_t block_ = 0;
  uint64_t row_ = 0;
  NumericScratch scratch_;
  const uint8_t* values_ = nullptr;  // the current block's f64 lanes, not necessarily aligned
  std::span<const uint8_t> mask_;    // empty: every lane valid
};

}  // namespace tarvik
