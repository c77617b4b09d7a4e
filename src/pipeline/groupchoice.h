// The group-by sink choice: which of the group-by runs a keyed group-by segment takes, from what is
// known before the run -- the keys' and inputs' kinds, the aggregates' row states, the source's
// statistics (key range, sortedness, cardinality hints) and a guess of the group count, made from
// those statistics or from a small sample of morsels. Also the kernel each aggregate uses in the
// vectorised group table. Everything here only reads its inputs; the driver runs what it chooses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "alloc.h"
#include "exec/phys.h"
#include "exec/rowtable.h"
#include "exec/vectable.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"

namespace tarvik {

// A single key's value range (maximum minus minimum) must be below this for the direct-addressed table.
inline constexpr uint64_t DENSE_KEY_SPAN = VEC_DENSE_SPAN_LIMIT;
// The group count assumed for the partition count when no estimate is known.
inline constexpr uint64_t GROUP_VEC_DEFAULT_ESTIMATE = 4194304;
// Estimated group counts at or above this give 128 partitions, below it 64.
inline constexpr uint64_t GROUP_VEC_WIDE_THRESHOLD = 65 * 32768;

// A cardinality hint above this means many groups.
inline constexpr double GROUP_HINT_MANY = 1000000.0;
// A single key's range of at most this many values needs no estimate.
inline constexpr int64_t GROUP_SMALL_RANGE = 20000;
inline constexpr uint64_t GROUP_SAMPLE_MORSELS = 12;
// Keys look nearly unique once this share of the rows of the first sampled morsels have distinct keys.
inline constexpr double GROUP_SAMPLE_STOP = 0.9;
// Keys look nearly unique when the distinct sampled keys reach this share of the sampled rows.
inline constexpr double GROUP_MANY_RATIO = 0.5;
inline constexpr uint64_t GROUP_HINT_MORSEL_ROWS = 2048;

// --- Vectorised aggregate kernels ----------------------------------------------------------------

// A kernel of the vectorised table and its parameter: 1 for minimum or first, 0 for maximum or last;
// for the correlation, 1 when either input is Float. A quantile's kernel carries its q.
struct VecAggChoice {
  VecAggKind kernel;
  uint8_t parameter = 0;  // meaningless for kernels without one
  double q = 0.0;

  bool operator==(const VecAggChoice&) const = default;
};

// The kernel of one aggregate (AggTag code or CORR_OP) over its input kind and, for the correlation,
// its second input's kind; none when the vectorised table has no kernel for it. `extended` admits
// the text minimum and maximum, every first and last kernel and the median and quantile of numbers.
std::optional<VecAggChoice> vec_agg_kernel_for(uint8_t op, Kind input, std::optional<Kind> second, bool extended);

// One kernel per aggregate, in order, or none at the first aggregate without one; a quantile's
// kernel takes its q from the aggregate. The three lists are walked together; the shortest sets the
// count.
std::optional<std::vector<VecAggChoice>> choose_vec_agg_kernels(std::span<const AggSpec> aggs,
                                                                 std::span<const Kind> input_kinds,
                                                                 std::span<const std::optional<Kind>> second_kinds,
                                                                 bool extended);

// The vectorised table's kernel and flag of each choice: a correlation's parameter says how its
// inputs are typed, so its state has no flag.
std::vector<AggKernel> agg_kernels_of(std::span<const VecAggChoice> choices);

// The kernels of the sorted-key sink: the plain choice, or none when it fails or holds a variance
// or a kernel from MinMaxStr on.
std::optional<std::vector<VecAggChoice>> plan_sorted_kernels(std::span<const AggSpec> aggs,
                                                             std::span<const Kind> input_kinds,
                                                             std::span<const std::optional<Kind>> second_kinds);

// None when the list holds a correlation kernel, else the list.
std::optional<std::vector<VecAggChoice>> reject_corr_kernels(std::optional<std::vector<VecAggChoice>> kernels);

// One byte per key: 1 for Str, 0 otherwise.
std::vector<uint8_t> string_key_flags(std::span<const Kind> key_kinds);

// The column the first key reads when its program is that one column read.
std::optional<uint64_t> key_plain_column(std::span<const NamedProgram> keys);

// --- Group-count estimate ------------------------------------------------------------------------

struct GroupCountEstimate {
  uint8_t many_groups = 0;  // the keys look nearly unique
  uint64_t known = 0;       // 0: no estimate, the fields below mean nothing
  double groups = 0.0;      // estimated groups within `rows` rows
  uint64_t rows = 0;
  // A sample's morsels, and how many of its keys were found in exactly one and in exactly two of them
  // (0 for an estimate from hints).
  uint64_t units = 0;
  double in_one_unit = 0.0;
  double in_two_units = 0.0;
};

// Guesses the group count of a group-by over `keys` from the source's cardinality hints, from its
// per-morsel key ranges, or from at most GROUP_SAMPLE_MORSELS peeked morsels run through the stage
// step and hashed by key (`stride` bytes of encoded key per row at least). Never fails: whatever
// goes wrong gives no estimate. `context` is the run's own; a sample goes through its stage step.
GroupCountEstimate estimate_group_count(Source& source, StepContext& context, std::span<const NamedProgram> keys,
                                        uint64_t stride);

// The rows a group-by's source will yield: its own count when it knows one (a Parquet file's row
// groups hold far more rows than a morsel of GROUP_HINT_MORSEL_ROWS), else its morsels at that size.
uint64_t group_source_rows(const Source& source);
// Those rows in morsels of GROUP_HINT_MORSEL_ROWS, the unit the estimates below are scaled by.
uint64_t group_source_morsels(const Source& source);

// The group count of an estimate scaled to `morsels` morsels of 2048 rows, or, when sampled keys recur
// across the sampled morsels, the smaller count their recurrence implies (the keys seen plus the
// square of those in one morsel over twice those in two, times (m - 1) / m for m morsels);
// GROUP_VEC_DEFAULT_ESTIMATE when none is known. The conversion clamps: NaN and negatives give 0, too large the largest value.
uint64_t scaled_group_estimate(const GroupCountEstimate& estimate, uint64_t morsels);

// The partition count of the vectorised partition strategy for an estimated group count: 64 below
// 65,536, else the next power of two of e / 32,768 within 64..128.
uint64_t group_vec_partitions(uint64_t estimate);

// --- The choice ----------------------------------------------------------------------------------

enum class GroupSinkRoad : uint8_t {
  Sorted = 0,          // keys arrive in order
  VecPartitioned = 1,  // very many groups, every aggregate with a kernel
  Partitioned = 2,     // very many groups, some aggregate without a kernel (or a correlation)
  VecCompact = 3,      // the compact vectorised table, direct-addressed over a dense range
  Hash = 4,            // the row-table hash sink
};

struct GroupSinkChoice {
  GroupSinkRoad road = GroupSinkRoad::Hash;
  // The kernel list of the Sorted, VecPartitioned and VecCompact roads.
  std::vector<VecAggChoice> kernels;
  // VecCompact: the single integer-like key's (minimum, maximum), when its range is dense.
  std::optional<std::pair<int64_t, int64_t>> dense_range;
  // VecPartitioned: 64 or 128. VecPartitioned, and VecCompact where an estimate was made: the
  // group count estimated for the source's rows (0 for none).
  uint64_t partitions = 0;
  uint64_t estimated_groups = 0;
  uint64_t row_bytes = 0;  // VecPartitioned: the bytes a row takes in the strategy's lists
};

// The source's rows must meet each group this many times, on the estimate, before the compact
// road shares them among workers: every worker's table then comes to hold nearly every group, and
// merging a group into the result costs about what reading a few rows into it does, so that with
// fewer rows one table on one worker is done sooner.
inline constexpr uint64_t COMPACT_SHARED_ROWS_PER_GROUP = 8;

// A task's rows must meet each group this many times, on the estimate, before the partition
// strategy folds them into the task's own table rather than scattering them.
inline constexpr uint64_t VEC_PART_FOLD_ROWS_PER_GROUP = 4;
// The most bytes the tasks' tables may take together, on the estimate, for the strategy to fold:
// about what a shared cache holds. Past it nearly every row's probe misses the cache, while the
// scatter writes each partition's rows in a stream and aggregates a partition at a time.
inline constexpr uint64_t VEC_PART_FOLD_TABLE_BYTES = uint64_t{16} << 20;

// Whether the partition strategy folds each task's rows into a hashed table of the task's own,
// merged partition by partition at the finish, in place of scattering every row: when every
// kernel reaches the same state whatever the order its rows come in (counts, integer sums, which
// wrap, and integer minima and maxima), and the `tasks` tasks' tables, a group in each, are
// estimated to hold a small share of the source's `rows` and to fit VEC_PART_FOLD_TABLE_BYTES.
bool vec_part_folds_tasks(const GroupSinkChoice& choice, uint64_t rows, uint64_t tasks);

// What the choice reads besides the source and the step context.
struct GroupChoiceInputs {
  std::span<const NamedProgram> keys;
  std::span<const AggSpec> aggs;
  std::span<const Kind> key_kinds;
  std::span<const Kind> input_kinds;
  std::span<const std::optional<Kind>> second_kinds;
  // The row layout the hash sink would use: its slot kinds and its row width.
  const AccRowLayout* layout = nullptr;
  // The segment's map-stage item lists.
  std::span<const std::vector<MapStep>> map_items;
  // The bytes the chosen road's state may take; 0 for no limit.
  uint64_t budget = 0;
};

// The bytes a row takes once the vectorised partition strategy has scattered it: its hash, per key
// an entry (a text key's as a view) and a validity byte, per aggregate an input value and a
// validity byte (a count's validity byte alone).
uint64_t vec_part_row_bytes(std::span<const Kind> key_kinds, std::span<const VecAggChoice> kernels);

// The road of a keyed group-by segment, tested in order: the sorted sink for one sorted key (a
// dense range does not stop it); with many estimated groups and every row state a count, sum, mean,
// deviation or minimum/maximum, the vectorised partition strategy (unless the source's rows, scattered,
// would pass the budget) or the partitioned sink; else the compact vectorised table when every
// aggregate has a kernel, the hash sink otherwise. The source
// is asked for statistics and may have morsels peeked, never read.
GroupSinkChoice choose_group_sink_road(const GroupChoiceInputs& inputs, Source& source, StepContext& context);

}  // namespace tarvik
