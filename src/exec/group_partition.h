// One worker's share of the partitioned group-by: its contiguous run of blocks grouped by the route
// its keys suit, handed back as partial groups (key columns, accumulators and one partial-group key
// hash per group) or as a row table bucketed by hash. String keys are grouped block by block through
// flattened key readers in an index of 32-bit slots; other keys go to the radix build for large
// runs of one or two keys with single-input aggregates, else to the serial route without a limit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "error.h"
#include "exec/group.h"
#include "exec/group_serial.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// The index of the string-key route starts with this many 32-bit slots and doubles past 3/4 load.
inline constexpr uint64_t STRING_KEY_INDEX_SLOTS = 4096;

// The groups one worker found: one key column per key (row g holds group g's key; no columns at all
// when a string-key run saw no row), the accumulators (stride = aggregates), the group count and
// each group's finished partial-group key hash.
struct PartialGroups {
  std::vector<CellRef> key_columns;
  AccTable table;
  uint64_t groups = 0;
  BlockVector<uint64_t> hashes;
};

// What a worker hands back: partial groups, or its row table with its rows in buckets.
using PartitionResult = std::variant<PartialGroups, std::unique_ptr<BucketedRowTable>>;

// One worker's input partition and what it reads of the group-by. The block runs are moved in;
// every list holds the same blocks of the same rows.
struct GroupPartitionArgs {
  AlignedLeaves runs;
  std::span<const KeySpec> keys;
  std::span<const AggSpec> aggs;
  QueryContext* context = nullptr;
  std::span<const Kind> agg_input_kinds;
  const AccRowLayout* layout = nullptr;  // the row-table route; only with a Str key
  uint64_t buckets = 1;                  // buckets of the row-table route
  uint64_t start_row = 0;                // rows of the input before this run
  bool string_keys = false;              // some key is a Str column
};

// Groups one input partition: the row-table route when a layout is given (its rows split into
// `buckets` buckets by stored hash), else the string-key route when some key is a Str column, else
// the whole-partition route. Errors come converted. Hands the calling thread's recycled cells back
// before it returns.
Result<PartitionResult> group_input_partition(GroupPartitionArgs args);

// Test seam: the worker whose run starts at row `start_row` stops as an internal fault would, as
// it begins; UINT64_MAX disarms it.
void stop_partition_at_row(uint64_t start_row) noexcept;

// The string-key route on its own (also reached with non-Str keys: it groups any key kinds).
KernelResult<PartialGroups> group_string_keys(const AlignedLeaves& runs, std::span<const KeySpec> keys,
                                              std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                              QueryContext& context);

// Whether a whole-partition run takes the radix build: at least PARALLEL_ROW_THRESHOLD rows, at most
// two keys, no two-input aggregate and every input of kind Bool, Int, Float, Date, Timestamp or Time.
bool takes_radix_route(uint64_t rows, uint64_t keys, std::span<const AggSpec> aggs,
                       std::span<const Kind> agg_input_kinds);

}  // namespace tarvik
