// The partitioned parallel route of the eager group-by: the input's blocks are cut into one
// contiguous run per worker, each worker groups its run on a scoped thread, and the workers'
// partial groups are merged per hash partition on scoped threads (or, with a Str key and a row
// layout, their bucketed row tables are merged bucket by bucket); the pieces are concatenated into
// the result. A large group-by of one or two simple keys with many distinct values instead takes
// the worker-parallel route.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "exec/group_serial.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// The cardinality sample: whole blocks from the first until at least this many rows are read.
inline constexpr uint64_t CARDINALITY_SAMPLE_ROWS = 65'536;
// The worker-parallel route wants at most this many sampled rows per distinct key.
inline constexpr uint64_t SAMPLE_ROWS_PER_KEY = 8;

// The rows the sample read and the distinct key tuples among them (one or two keys).
struct KeySample {
  uint64_t sampled = 0;
  uint64_t distinct = 0;
};
KernelResult<KeySample> sample_key_cardinality(const AlignedLeaves& leaves, std::span<const KeySpec> keys);

// Whether the kinds allow the worker-parallel route: no Str key, at least PARALLEL_ROW_THRESHOLD
// rows, no two-input aggregate, every input Bool, Int, Float or temporal, at most two keys.
bool worker_parallel_kinds(uint64_t rows, std::span<const Kind> key_kinds, std::span<const AggSpec> aggs,
                           std::span<const Kind> agg_input_kinds);
// Whether a sample is distinct enough for it: sampled - 1 < 8 x distinct (no row never is).
bool sample_suits_worker_parallel(const KeySample& sample) noexcept;

// The worker-parallel route (one or two keys of `key_kinds`, none Str; single-input aggregates over
// Bool, Int, Float and the temporal kinds): every run of blocks scattered into 64 radix partitions
// on its own thread, then each radix partition of all runs grouped on the build threads; rows by
// radix partition. When the aggregates have a row layout each partition is grouped in a row table
// that holds the keys (no row numbers are kept); otherwise in accumulators, the keys gathered from
// the groups' first rows.
Result<std::vector<CellRef>> group_by_radix_parallel(std::span<const CellRef> input, AlignedLeaves leaves,
                                                     std::span<const KeySpec> keys, std::span<const Kind> key_kinds,
                                                     std::span<const AggSpec> aggs,
                                                     std::span<const Kind> agg_input_kinds, uint64_t workers,
                                                     QueryContext& context);

// The route itself: the key columns in key order, then the aggregate columns; rows by hash
// partition or bucket. Every thread it starts has ended when it returns.
Result<std::vector<CellRef>> group_by_partitioned(std::span<const CellRef> input, AlignedLeaves leaves,
                                                  std::span<const KeySpec> keys, std::span<const AggSpec> aggs,
                                                  std::span<const Kind> agg_input_kinds, uint64_t workers,
                                                  QueryContext& context, std::span<const Kind> key_kinds);

}  // namespace tarvik
