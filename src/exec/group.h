// Aggregates of the group-by: the value types of aggregate inputs and results (Val) and of keys
// held as values (Value), the accumulator of one aggregate over one group (Acc), the builders of
// aggregate output columns and the planner of the row layout of a RowTable. The eager group-by,
// the global-aggregate sink, the window operator and the row-table emission call these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "alloc.h"
#include "blockpool.h"
#include "builder.h"
#include "exec/keys.h"
#include "exec/phys.h"
#include "exec/rowtable.h"

namespace tarvik {

// --- Values --------------------------------------------------------------------------------------

// An aggregate value: Int (also Date, Timestamp, Time), Float, Bool, Str, in this order. An
// aggregate input or result is an optional Val; a missing one is a null.
struct Val {
  enum class Tag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3 };
  std::variant<int64_t, double, bool, BlockString> value;

  static Val of_int(int64_t v) { return Val{decltype(value)(std::in_place_index<0>, v)}; }
  static Val of_float(double v) { return Val{decltype(value)(std::in_place_index<1>, v)}; }
  static Val of_bool(bool v) { return Val{decltype(value)(std::in_place_index<2>, v)}; }
  static Val of_str(std::string_view v) { return Val{decltype(value)(std::in_place_index<3>, BlockString(v))}; }

  Tag tag() const noexcept { return static_cast<Tag>(value.index()); }
  int64_t as_int() const { return std::get<0>(value); }
  double as_float() const { return std::get<1>(value); }
  bool as_bool() const { return std::get<2>(value); }
  std::string_view as_str() const { return std::get<3>(value); }
};
using OptVal = std::optional<Val>;

// A key held as a value: Int (also the temporal kinds), Float, Bool, Str, Null, in this order (the
// routes that hash key rows feed the index into the hash).
struct Value {
  enum class Tag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3, Null = 4 };
  std::variant<int64_t, double, bool, BlockString, std::monostate> value;

  Tag tag() const noexcept { return static_cast<Tag>(value.index()); }
};

// --- Numeric rules shared by the accumulator and the row-table slots ----------------------------

// The second moments of a run of values: count, mean and the sum of squared deviations from the
// mean. Kept this way (not as a sum and a sum of squares) so that values far from zero, such as
// epoch timestamps, do not cancel each other's digits.
struct Moments {
  uint64_t n = 0;
  double mean = 0.0;
  double m2 = 0.0;
};
// Adds one value (Welford's update).
inline void moments_push(Moments& moments, double x) noexcept {
  moments.n += 1;
  const double delta = x - moments.mean;
  moments.mean += delta / static_cast<double>(moments.n);
  moments.m2 += delta * (x - moments.mean);
}
// Folds the moments of another run into these (Chan's combination).
void moments_merge(Moments& into, const Moments& other) noexcept;
// The sample variance: none for fewer than two values; a negative M2 counts as 0, a NaN one gives NaN.
std::optional<double> moments_variance(const Moments& moments) noexcept;

// The sums of the two-input correlation, in this order.
struct CorrSums {
  uint64_t n = 0;
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
};
inline void corr_push(CorrSums& sums, double x, double y) noexcept {
  sums.n += 1;
  sums.sx += x;
  sums.sy += y;
  sums.sxy += x * y;
  sums.sxx += x * x;
  sums.syy += y * y;
}
void corr_merge(CorrSums& into, const CorrSums& other) noexcept;
// None for no pair; one pair (or a zero variance) gives NaN.
std::optional<double> corr_result(const CorrSums& sums) noexcept;

// The median and the linear-interpolation quantile of a list of values in IEEE total order
// (negative NaNs first, then -inf ... -0.0, +0.0 ... +inf, positive NaNs). The list is reordered.
// None for an empty list.
std::optional<double> median_of(std::span<double> values);
std::optional<double> quantile_of(std::span<double> values, double q);
// The same over the values' total-order keys (float_total_order_key), which compare faster.
std::optional<double> median_of_keys(std::span<int64_t> keys);
std::optional<double> quantile_of_keys(std::span<int64_t> keys, double q);

// --- Accumulators --------------------------------------------------------------------------------

// The aggregate an accumulator computes: an AggTag value (AggSpec::op) or CORR_OP.
using AggCode = uint8_t;

enum class AccTag : uint8_t {
  SumInt = 0,
  SumFloat = 1,
  Mean = 2,
  Count = 3,
  Min = 4,
  Max = 5,
  First = 6,
  Last = 7,
  Std = 8,
  Var = 9,
  Median = 10,
  Quantile = 11,
  Corr = 12,
  NUniqueInt = 13,
  NUniqueFloat = 14,
  NUniqueStr = 15,
};

// The state of each accumulator variant.
namespace acc_state {
struct SumInt { uint64_t sum = 0; };  // wraps in two's complement
struct SumFloat { double sum = 0.0; };
struct Mean { double sum = 0.0; uint64_t count = 0; };
struct Count { uint64_t count = 0; };
template <AccTag T>
struct Held { OptVal held; };  // Min, Max, First, Last
template <AccTag T>
struct Spread { Moments moments; };  // Std, Var
struct Median { BlockVector<double> values; };
struct Quantile { double q = 0.0; BlockVector<double> values; };
struct Corr { CorrSums sums; };
struct NUniqueInt { I64Set set; };
struct NUniqueFloat { I64Set set; };  // the 64-bit patterns
struct NUniqueStr { StrSet set; };
}  // namespace acc_state

// The accumulator of one aggregate over the rows of one group: made empty for an aggregate and its
// input kind, fed values one at a time, merged with accumulators of other runs of rows (in row or
// worker order), finished once into its result.
class Acc {
 public:
  using Tag = AccTag;
  using SumInt = acc_state::SumInt;
  using SumFloat = acc_state::SumFloat;
  using Mean = acc_state::Mean;
  using Count = acc_state::Count;
  template <Tag T>
  using Held = acc_state::Held<T>;
  template <Tag T>
  using Spread = acc_state::Spread<T>;
  using Median = acc_state::Median;
  using Quantile = acc_state::Quantile;
  using Corr = acc_state::Corr;
  using NUniqueInt = acc_state::NUniqueInt;
  using NUniqueFloat = acc_state::NUniqueFloat;
  using NUniqueStr = acc_state::NUniqueStr;

  using State = std::variant<SumInt, SumFloat, Mean, Count, Held<Tag::Min>, Held<Tag::Max>, Held<Tag::First>,
                             Held<Tag::Last>, Spread<Tag::Std>, Spread<Tag::Var>, Median, Quantile, Corr,
                             NUniqueInt, NUniqueFloat, NUniqueStr>;

  // The empty accumulator of an aggregate over an input kind; q is read by Quantile only. Sum over
  // a kind other than Int and Float stops.
  static Acc make(AggCode op, Kind input, double q = 0.0);
  static Acc make(const AggSpec& spec, Kind input) { return make(spec.op, input, spec.parameter); }

  Tag tag() const noexcept { return static_cast<Tag>(state.index()); }

  // The correlation's update: a pair with a missing side is skipped. Stops on any other variant.
  void update_pair(OptVal x, OptVal y);
  // Folds `other` (the same variant, consumed) into this accumulator; for First and Last this
  // accumulator holds the earlier rows.
  void merge(Acc&& other);

  State state;
};

// The general update; a missing value changes nothing.
void acc_update(Acc& acc, OptVal value);
// Typed updates of a present value, with the effect of acc_update of the same value.
void acc_update_f64(Acc& acc, double value);
void acc_update_i64(Acc& acc, int64_t value);
void acc_update_str(Acc& acc, std::string_view value);
// acc_update_str of the string a symbol word holds (at most 8 bytes, most significant first): First
// once it holds a value and Min or Max against a held string of at most 8 bytes compare without
// laying the word's bytes out.
void acc_update_sym8_word(Acc& acc, uint64_t word);
// The result (consumes the accumulator).
OptVal acc_finish(Acc&& acc);
// Whether accumulators of the tag hold memory that grows with their rows (distinct sets, the kept
// values of a median or quantile), and the bytes an accumulator holds beyond its own record: a
// set's block (a string set's long strings aside), the kept values' capacity; 0 for every other.
constexpr bool acc_tag_grows(AccTag tag) noexcept {
  return tag == AccTag::Median || tag == AccTag::Quantile || tag == AccTag::NUniqueInt ||
         tag == AccTag::NUniqueFloat || tag == AccTag::NUniqueStr;
}
uint64_t acc_held_bytes(const Acc& acc) noexcept;

// --- Output builders -----------------------------------------------------------------------------

// Each row of a key column as a Value (Null for a null row). A Table column stops.
BlockVector<Value> column_to_values(const Cell* column);

// The builder of an aggregate output column of a kind (not Table).
ColumnBuilder new_agg_builder(Kind kind);
// Appends a present value; its variant must match the builder's.
void push_agg_value(ColumnBuilder& builder, const Val& value);
// The column of everything pushed (an empty column of its kind when nothing was).
CellRef finish_agg_builder(ColumnBuilder&& builder);

// --- Row layout ----------------------------------------------------------------------------------

// The widest row a RowTable takes: one row must fit on a page after the page's reserved word.
inline constexpr uint64_t ROW_WIDTH_MAX = ROW_PAGE_BYTES - 8;

// The row layout of a RowTable for keys (form and kind, in key order) and aggregates, or none when
// some aggregate has no fixed-width row state for its input kind or the row would be wider than
// ROW_WIDTH_MAX. Only the first min(aggregates, input kinds) aggregates are laid out.
std::optional<AccRowLayout> build_acc_row_layout(std::span<const std::pair<KeyForm, Kind>> keys,
                                                 std::span<const AggSpec> aggs, std::span<const Kind> input_kinds);

// A test switch: while set, build_acc_row_layout declines every layout, so that the routes for
// aggregates without a row state can be run with plans that always have one.
void force_row_layout_decline(bool decline) noexcept;

// The row slot of one aggregate over an input kind, or none (the layout then declines).
std::optional<RowSlot> row_slot_for(AggCode op, double q, Kind input);

// --- Partition finish of row tables -------------------------------------------------------------

// A worker's row table with its rows split into n buckets by stored hash mod n
// (rowtable_partition_rows), so that one key's rows fall into the same bucket of every table.
struct BucketedRowTable {
  RowTable table;
  BlockVector<BlockVector<uint64_t>> buckets;
};

// The bytes a bucketed table holds: its table's and its bucket lists'.
uint64_t bucketed_memory_bytes(const BucketedRowTable& source) noexcept;

// The columns of one merged bucket: its key columns, then its aggregate columns.
using BucketColumns = std::vector<CellRef>;

// Merges bucket i of every table, in table order and bucket order, into a fresh table sized for
// the bucket's rows and emits it. An empty list when the bucket is empty in every table. The
// tables are only read.
BucketColumns merge_row_table_bucket(std::span<const BucketedRowTable> tables, std::span<const AggSpec> aggs,
                                     uint64_t bucket);

// Merges and emits the n buckets of all tables on min(n, available cores) scoped threads that
// claim buckets from a shared counter, and returns one column list per bucket in bucket order;
// nothing when the tables hold no row. The tables are released once every bucket is emitted,
// since merged states hold views into the strings the tables retain.
std::optional<std::vector<BucketColumns>> finish_partitions_parallel(BlockVector<BucketedRowTable> tables,
                                                                     uint64_t n, std::span<const AggSpec> aggs);

}  // namespace tarvik
