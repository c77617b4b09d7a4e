// The spilling route of the eager group-by: when the serial route's groups would pass the group
// limit, every input row goes by a SipHash of its key values to one of 32 partitions, each written
// as a native table in a private spill directory 4,096 rows at a time (a large input on several
// workers, each over its own range of rows into runs of its own; an input estimated at many groups
// cuts each partition into sub-partitions by the hash's next bits, so that each regroup holds a
// worker's share); the partitions are then read back and grouped with accumulators, several at once
// on the workers, each within its share of the limit, and sub-partitions are put back in their
// partition's order. A partition with more groups than the limit, or a regroup or a result that
// passes the memory budget, ends the query with "memory budget exhausted". group_by_table
// (exec/group_serial) calls it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "exec/group.h"
#include "exec/group_serial.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

inline constexpr uint64_t GROUP_SPILL_PARTITIONS = 32;
inline constexpr uint64_t GROUP_SPILL_FLUSH_ROWS = 4'096;
// The most sub-partitions a partition is cut into: every worker writes a run per sub-partition,
// and each run read back maps its column files.
inline constexpr uint64_t GROUP_SPILL_MAX_SUBPARTITIONS = 8;
inline constexpr const char* GROUP_SPILL_TAG = "group";

// The byte stream a key row is hashed over: the word 0, the key count, then per key value its
// variant index (Int 0, Float 1, Bool 2, Str 3, Null 4) followed by its 8 integer or float-bit
// bytes, its one Bool byte, or its string bytes and 0xFF; words little-endian. Appended to `out`.
void append_spill_key_bytes(std::string& out, std::span<const Value> key);
// SipHash-1-3 under the keys (0, 0) of that stream; the partition is its five lowest bits.
uint64_t spill_partition_hash(std::span<const Value> key, std::string& scratch);

// One partition of the scan: its run directory, builders of the rows pushed since its last write,
// and whether its run exists yet. Names and kinds are the route's and are passed in.
struct GroupSpillPartition {
  std::string run_path;
  std::vector<ColumnBuilder> builders;  // keys, then value columns
  uint64_t buffered_rows = 0;
  bool written = false;
  uint64_t writes = 0;  // write or append calls made
  uint64_t flush_rows = GROUP_SPILL_FLUSH_ROWS;
};

// The columns every run holds: "k0", "k1", ... of the key kinds, then "v0", "v1", ... of the value
// kinds.
struct SpillColumns {
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  uint64_t keys = 0;
};
SpillColumns spill_columns(std::span<const Kind> key_kinds, std::span<const Kind> value_kinds);

GroupSpillPartition new_spill_partition(std::string run_path, const SpillColumns& columns);
// Writes the buffered rows as one chunk: a new run the first time, an append afterwards. Nothing
// when no row is buffered.
Result<void> flush_spill_partition(GroupSpillPartition& partition, const SpillColumns& columns);
// Pushes one row (key values, then value columns' values) and writes the partition at its
// flush_rows-th buffered row.
Result<void> push_spill_row(GroupSpillPartition& partition, const SpillColumns& columns, std::span<const Value> key,
                            std::span<const OptVal> values);

// The bytes the columns' cells hold: headers, payloads and children, a dictionary shared by
// several leaves counted once.
uint64_t columns_bytes(std::span<const CellRef> columns);

// A run read back: exactly the columns it was written with, of their kinds, else a Format error.
Result<std::vector<CellRef>> read_spill_run(const std::string& path, const SpillColumns& columns);

// The whole route in an existing directory, which it leaves in place with its runs. `expected_groups`
// (0 when unknown: no sub-partitions) sizes the sub-partitions.
Result<std::vector<CellRef>> group_by_spill_in(const std::string& directory, std::span<const CellRef> input,
                                               std::span<const KeySpec> keys, std::span<const AggSpec> aggs,
                                               std::span<const Kind> key_kinds, std::span<const Kind> agg_input_kinds,
                                               uint64_t group_limit, uint64_t expected_groups, QueryContext& context);

// The route in a fresh spill directory (tag "group"), removed on every way out. The key columns in
// key order, then one column per aggregate; rows by partition, then by first appearance.
Result<std::vector<CellRef>> group_by_spill(std::span<const CellRef> input, std::span<const KeySpec> keys,
                                            std::span<const AggSpec> aggs, std::span<const Kind> key_kinds,
                                            std::span<const Kind> agg_input_kinds, uint64_t group_limit,
                                            uint64_t expected_groups, QueryContext& context);

}  // namespace tarvik
