// The merge of one hash partition of the partitioned group-by: the partial groups that the workers
// formed for the keys of the partition are merged into one group per distinct key (accumulators
// combined in worker order) and turned into the partition's key and aggregate columns. With a Str
// key the keys are matched through each worker's flattened key readers and the groups' hashes;
// otherwise the key rows are gathered into one column per key and grouped by their KeyValues.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "exec/group_serial.h"

namespace tarvik {

// One hash partition's share of every worker's partial groups.
struct PartitionPartials {
  std::vector<std::vector<CellRef>> worker_key_columns;  // per worker, in key order
  std::vector<BlockVector<uint64_t>> worker_entries;     // per worker, rows of its key columns
  BlockVector<Acc> states;                               // entry-major, aggregates per entry
  BlockVector<uint64_t> hashes;                          // per entry in combined order
  std::span<const AggSpec> aggs;
  uint64_t keys = 0;
  bool string_keys = false;
};

// The partition's key columns, then its aggregate columns, one row per distinct key in the order
// of each key's first entry (worker 0's entries first); no columns at all when it has no entry.
KernelResult<std::vector<CellRef>> merge_partition_partials(PartitionPartials partials);

}  // namespace tarvik
