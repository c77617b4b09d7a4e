// The partition strategy of the vectorised group-by sink, for group-bys whose keys are mostly
// distinct: while the pipeline runs, each task only hashes its rows and scatters keys and aggregate
// inputs into a fixed number of partitions by key hash; the finish aggregates partition d of every
// task, as one unit, in a fresh vectorised table on scoped threads, so a group is built in one
// place and no tables are merged. Also the partitions' key stores: scatter and demotion of text
// stores. The pipeline driver runs it for the vectorised partitioned road of the sink choice.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "exec/vectable.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/group_sorted.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"

namespace tarvik {

inline constexpr const char* PARTITION_KERNELS_ONLY = "order-dependent and pair kernels stay off the partition strategy";
inline constexpr const char* SCATTER_PAIRING_FIXED = "scatter/input pairing is fixed at construction";
inline constexpr const char* PARTITIONS_ALIGN = "partitions align to one mode per chunk";
inline constexpr const char* STORE_KINDS_FIXED = "key slot kinds are fixed at construction";
inline constexpr const char* DEMOTE_CODED_ONLY = "demote is only called on a coded text store";
// The most groups a partition's table is reserved for up front.
inline constexpr uint64_t VEC_PART_RESERVE_LIMIT = 1048576;
// The rows of a partition the finish probes at a time.
inline constexpr uint64_t VEC_PART_PROBE_ROWS = 8192;

// The plan of one run, read by every task and the finish.
struct GroupVecPartPlan {
  std::vector<Program> keys;          // in key order
  std::vector<AggSpec> aggs;          // in output order
  std::vector<AggKernel> kernels;     // one per aggregate, codes 0 to 7
  std::vector<uint8_t> key_slot_kinds;  // 1 for a text key, else 0
  std::vector<Kind> agg_input_kinds;
  std::vector<Kind> key_kinds;
  std::vector<Kind> agg_out_kinds;
  uint64_t partition_count = 64;  // 64 or 128
  OpCounters* op_counters = nullptr;
  // Batch columns read as codes of their interned resident column, by batch position.
  std::vector<ResidentColumnCodes> resident_codes;
};

GroupVecPartPlan make_group_vec_part_plan(std::vector<Program> keys, std::vector<AggSpec> aggs,
                                          std::vector<Kind> key_kinds, std::vector<Kind> input_kinds,
                                          std::vector<AggKernel> kernels, uint64_t partition_count,
                                          OpCounters& counters);

// A partition's list of scattered rows: each push opens room for its rows and writes every entry,
// so the room is not zeroed first.
template <class T>
using ScatterList = std::vector<T, UninitializedAllocator<T>>;

// One aggregate's inputs of one partition, a row per scattered row: presence only for a count,
// else the value (0 for a null row) and presence. The presence list stays empty while every row
// the partition received is valid, and holds a byte per row from its first null row on.
struct AggBuffer {
  enum class Kind : uint8_t { Valid = 0, Int = 1, Float = 2 };
  Kind kind = Kind::Valid;
  ScatterList<int64_t> ints;
  ScatterList<double> floats;
  ScatterList<uint8_t> valid;
  uint64_t rows = 0;
};

// The rows one partition received, in arrival order; every list has one entry per row, but for the
// validity lists of key stores and buffers, which stay empty until the partition's first null row
// of their column.
struct VecPartition {
  ScatterList<uint64_t> hashes;
  BlockVector<VecKeyStore> key_stores;  // one per key column
  BlockVector<AggBuffer> agg_buffers;   // one per aggregate
};

// One task's state.
struct GroupVecPartState {
  BlockVector<VecPartition> partitions;  // partition_count of them
  // Owners of the bytes that stored views point into, each once; kept until the finish ends.
  BlockVector<StrKeep> keep_alive;
  std::unordered_set<const void*> keep_identities;
  BlockVector<uint64_t> row_hashes;       // scratch of one push
  BlockVector<uint32_t> row_partitions;
  BlockVector<uint32_t> partition_rows;
  BlockVector<KeyResolver> resolvers;     // one per key column, kept across pushes
  AggInputProgram input_program;
  // The rows the task is expected to read; its first push opens each partition's share of them in
  // every list at once, so that the lists are not copied and faulted in again as they double.
  uint64_t expected_rows = 0;
  bool reserved = false;
  // The rows scattered so far, at the bytes a row takes in the partitions' lists, charged as they
  // grow and held until the finish ends.
  uint64_t scattered_rows = 0;
  StateCharge charge;
};

// A task's state; `expected_rows` is its share of the source's rows (0 when unknown).
GroupVecPartState group_vec_part_sink_new_local(const GroupVecPartPlan& plan, uint64_t expected_rows = 0);

// The partition of a row hash: bits 32 to 47, mod the partition count.
inline uint32_t vec_part_partition_of(uint64_t hash, uint64_t partition_count) noexcept {
  return static_cast<uint32_t>(vec_partition_of(hash, partition_count));
}

// Hashes the batch's keys, scatters each row's hash, keys and aggregate inputs into its partition.
// A failing key program leaves the state unchanged; any evaluation error is returned as it is; the
// memory error when the scattered rows' charge passes the budget.
Result<void> group_vec_part_sink_push(const GroupVecPartPlan& plan, GroupVecPartState& state, Batch batch);

// Fits store `column` of every partition to the batch's key input before rows are appended: a text
// store that holds no row anywhere becomes a dictionary-code store for dictionary codes or an
// 8-byte-word store for symbols; a coded store whose input no longer fits is demoted to views.
void align_text_stores(BlockVector<VecPartition>& partitions, uint64_t column, const KeyInput& key,
                       BlockVector<StrKeep>& keep_alive);

// Appends each row's key of column `column` to the store of its partition, rows in order.
// `partition_rows` gives how many rows go to each partition.
void scatter_key_column(BlockVector<VecPartition>& partitions, uint64_t column, const KeyInput& key,
                        std::span<const uint32_t> row_partitions, std::span<const uint32_t> partition_rows);

// Rewrites a dictionary-code or 8-byte-word store as a store of views holding the same strings;
// the owners of the views' bytes go to `keep_alive`.
void demote_text_store(VecKeyStore& store, BlockVector<StrKeep>& keep_alive);

// Aggregates partition d of every state (states in task order) in one fresh table per partition on
// min(partition_count, workers, cores) scoped threads and returns the key columns, then one column
// per aggregate, partitions in ascending order. "query cancelled" when the context is cancelled
// while a partition with rows remains.
Result<std::vector<CellRef>> group_vec_part_sink_finish(const GroupVecPartPlan& plan,
                                                        BlockVector<GroupVecPartState> states,
                                                        const QueryContext& context, uint64_t workers);

// The pool run of the strategy: each task reads one contiguous run of morsels in order.
Result<std::vector<CellRef>> run_pipeline_group_vec(Source& source, StepContext& step_context, QueryContext& context,
                                                    uint64_t workers, const GroupVecPartPlan& plan);

}  // namespace tarvik
