// The radix grouping of one worker's run of blocks: a scatter pass copies every row's key words,
// row number and aggregate input values into one of 64 radix partitions chosen by the top six bits
// of its key hash, then a build pass groups each radix partition in a map sized for its rows and
// folds the values into the groups' accumulators, or, given a row layout, into the fixed-width
// rows of a row table that also holds the keys. For one or two keys and single-input aggregates
// over Bool, Int, Float and the temporal kinds; any other key count goes to the serial route.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "blockpool.h"
#include "error.h"
#include "exec/group_serial.h"
#include "exec/rowtable.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

inline constexpr uint64_t GROUP_PARTITIONS = 64;
inline constexpr uint32_t GROUP_PARTITION_SHIFT = 58;  // the hash's top six bits
// Stop text of a serial route that gave the over-budget signal although it was given no limit.
inline constexpr const char* UNCAPPED_NEVER_BAILS = "uncapped accumulation never bails";

// The radix partition of a finished key hash over KeyValue words.
constexpr uint64_t radix_partition_of(uint64_t hash) noexcept { return hash >> GROUP_PARTITION_SHIFT; }

// The input values of one aggregate for the rows of one radix partition, with one validity byte
// per row (1 present, 0 null): Int for every kind but Float and Bool.
struct AggInputBuffer {
  enum class Tag : uint8_t { Int = 0, Float = 1, Bool = 2 };
  std::variant<BlockVector<int64_t>, BlockVector<double>, BlockVector<uint8_t>> values;
  BlockVector<uint8_t> validity;

  Tag tag() const noexcept { return static_cast<Tag>(values.index()); }
};
AggInputBuffer new_agg_input_buffer(Kind input_kind);

// One radix partition: the key words (width KeyValues per row), row numbers, key hashes and one
// input buffer per aggregate, all in arrival order.
struct RadixPartition {
  BlockVector<KeyValue> keys;
  BlockVector<uint64_t> rows;
  BlockVector<uint64_t> hashes;
  std::vector<AggInputBuffer> inputs;
};

// The scatter pass over a run: its 64 radix partitions in order, with the rows' numbers (counted
// from row_base) when `record_rows` is set and none otherwise. One or two keys.
KernelResult<std::vector<RadixPartition>> scatter_radix_run(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                                           std::span<const AggSpec> aggs,
                                                           std::span<const Kind> agg_input_kinds, uint64_t row_base,
                                                           QueryContext& context, bool record_rows = true);
// The build of one radix partition from its pieces (one per scatter run, in run order, consumed)
// in a map sized for their rows: its groups are appended to `groups`, numbered on from its count,
// by first appearance.
void build_radix_partition(std::span<RadixPartition> pieces, uint64_t key_count, std::span<const AggSpec> aggs,
                           std::span<const Kind> agg_input_kinds, SerialGroups& groups);

// The build of one radix partition from its pieces (one per scatter run, in run order, consumed)
// in a row table of `layout` (one Wide key entry per key, one slot per aggregate) sized for their
// rows: the key columns, decoded from the stored key values, then one column per aggregate, one
// row per group by first appearance.
std::vector<CellRef> build_radix_partition_rows(std::span<RadixPartition> pieces, const AccRowLayout& layout,
                                                uint64_t key_count, std::span<const AggSpec> aggs);
// Test hook: the radix partitions built through a row table so far, by any thread.
uint64_t radix_row_table_builds() noexcept;

// Groups the run (block b of every list covering the same rows; `row_base` the number of the run's
// first row in the whole input): groups numbered radix partition by radix partition, by first
// appearance within each; first rows counted from row_base. Key counts other than 1 and 2 run
// group_by_serial without a limit.
KernelResult<SerialGroups> group_by_radix(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                          std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                          uint64_t row_base, QueryContext& context);

// group_by_serial without a group limit (the over-budget signal stops with UNCAPPED_NEVER_BAILS).
KernelResult<SerialGroups> group_by_serial_uncapped(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                                    std::span<const AggSpec> aggs,
                                                    std::span<const Kind> agg_input_kinds, uint64_t row_base,
                                                    QueryContext& context);

}  // namespace tarvik
