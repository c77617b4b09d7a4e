// The hash group sink: every task of a group-by run folds its batches into its own row table
// (one row per distinct key it has seen), and the finish step merges the tables bucket by bucket
// on scoped threads and emits one row per group. Also what the row-table sinks share: the key
// entries and key hashes of a chunk of rows, the retention of the string buffers that stored
// views point into, and the reader of correlation inputs. The pipeline driver runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/group.h"
#include "exec/phys.h"
#include "exec/rowtable.h"
#include "pipeline/compute.h"
#include "pipeline/query_ctx.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"
#include "pipeline/worker.h"

namespace tarvik {

// --- Row keys ------------------------------------------------------------------------------------

// The rows of a batch whose keys are encoded, hashed and probed together.
inline constexpr uint64_t KEY_CHUNK_ROWS = 4096;
inline constexpr const char* PAIR_INPUTS_NUMERIC = "pair aggregate inputs are numeric, see schema";

// Writes the key entry of one key column for a chunk of n rows -- row j reads lane first_lane + j,
// writes at byte j * stride + offset of `rows` and folds its raw hash hashes[j] -- and returns the
// entry's width: 17 for a Str key (a view and a validity byte), 9 for any other (a value word and a
// validity byte). Null entries are all zero. Views of long strings point into the vector's buffers.
uint64_t encode_key_column_rows(std::span<uint8_t> rows, uint64_t stride, uint64_t offset,
                                std::span<uint64_t> hashes, const Vector& key, uint64_t first_lane);

// Encodes rows first .. first + m - 1 of every key vector, in key order, into `key_bytes` (`width`
// bytes a row, replaced) and their raw key hashes into `hashes` (replaced).
void encode_key_chunk(std::span<const VectorRef> keys, uint64_t first, uint64_t m, uint64_t width,
                      BlockVector<uint8_t>& key_bytes, BlockVector<uint64_t>& hashes);

// The stored hash of a row from its raw key hash.
inline uint64_t stored_key_hash(uint64_t raw) noexcept { return key_hash_finish(raw); }

// Appends to `keeps` the buffers behind the vector's string views -- the buffers of views, of a text
// dictionary, the shared string of a text constant -- each buffer once however many batches bring
// it (`identities` remembers them), so that stored views stay valid after the batch is gone.
void retain_str_buffers(BlockVector<StrKeep>& keeps, std::unordered_set<const void*>& identities,
                        const Vector& vector);
// The same for the buffers a row table keeps.
void rowtable_retain_str_buffers(RowTable& table, const Vector& vector);

// One lane of a correlation input as a double; none for a null lane. Non-numeric forms stop.
std::optional<double> pair_input_at(const Vector& vector, uint64_t lane);

// What the pushes of the row-table sinks share. Applies any selection the batch still carries, so
// that its columns hold exactly its rows.
Result<void> apply_batch_selection(Batch& batch);
// Each key program's value over the batch's n rows, in key order; the first evaluation error.
Result<std::vector<VectorRef>> eval_key_vectors(std::span<const Program> keys, BatchColumns& columns,
                                                uint64_t n, OpCounters& counters);
// Evaluates both inputs of a correlation and adds each row whose inputs are both present to slot
// `slot` of the row handles[r].
Result<void> push_pair_rows(RowTable& table, uint64_t slot, const AggSpec& agg, BatchColumns& columns,
                            std::span<const uint64_t> handles, OpCounters& counters);
// Applies lane r of `input` to slot `slot` of handles[r], one row at a time; the table first keeps
// the buffers behind the input's views when the slot stores them (`holds_view`).
void push_vector_rows(RowTable& table, uint64_t slot, const Vector& input, std::span<const uint64_t> handles,
                      std::span<const uint8_t> holds_text, std::span<const uint8_t> holds_view);

// --- Hash group sink -----------------------------------------------------------------------------

// The plan of one run, read by every task and never changed.
struct GroupSinkLayout {
  std::vector<Program> key_inputs;  // in key order
  std::vector<AggSpec> aggs;        // in output order
  AccRowLayout table_layout;
  std::vector<Kind> key_kinds;
  std::vector<Kind> result_kinds;
  OpCounters* op_counters = nullptr;
};

// The layout of keys and aggregates over batch columns of `column_kinds`: Str keys are stored as
// views, every other key as a value word. Declines with "not supported" when an aggregate has no row
// state (or the row would not fit a page).
Result<GroupSinkLayout> build_group_sink_layout(std::vector<Program> keys, std::vector<AggSpec> aggs,
                                                std::span<const Kind> column_kinds, OpCounters& counters);

// A task's state: its row table and the scratch lists of the push.
using GroupSinkState = RowGroupWorker;

// Folds a batch into the task's table: keys are encoded, hashed and probed in chunks of
// KEY_CHUNK_ROWS rows, then each aggregate's input is applied a whole vector at a time. An
// evaluation error is returned unchanged.
Result<void> group_sink_push(const GroupSinkLayout& layout, GroupSinkState& state, Batch batch);

// Merges all tasks' tables (in task order) and returns the key columns, then one column per
// aggregate. Rows come bucket by bucket (stored hash mod the task count), within a bucket in the
// order the keys first occur in the input.
Result<std::vector<CellRef>> group_sink_finish(const GroupSinkLayout& layout, BlockVector<GroupSinkState> states);

// What the finish steps of the group sinks share: one empty column per key kind, then per aggregate
// kind; and the result columns from each partition's columns (partitions in order), each column's
// parts with rows joined, a column without rows empty of its kind. A failed join is "shape mismatch".
std::vector<CellRef> empty_group_columns(std::span<const Kind> key_kinds, std::span<const Kind> agg_kinds);
// One partition's result columns, by partition number.
struct PartitionColumns {
  uint64_t partition;
  std::vector<CellRef> columns;
};
// The same from numbered partitions in any order: they are joined in ascending partition order.
Result<std::vector<CellRef>> join_numbered_partitions(std::span<const Kind> key_kinds, std::span<const Kind> agg_kinds,
                                                      BlockVector<PartitionColumns> parts);

// A finish that freed at least this many bytes of scattered rows hands their pages back to the system;
// below it the pages are left for the next query to reuse, which costs it no page faults.
inline constexpr uint64_t GROUP_RELEASE_BYTES = uint64_t{512} << 20;
// Hands the pages of memory freed so far back to the system, on a thread of its own so that the
// query does not wait for it; a call while a release runs does nothing. The finish threads free
// their partitions into the system allocator's per-thread pools, where allocations of the caller's
// thread (the result's consumer) cannot reuse them: without this a large group-by would keep the
// process's resident size up by its whole scatter for as long as the process lives.
void release_freed_pages(uint64_t freed_bytes);

Result<std::vector<CellRef>> join_partition_columns(std::span<const Kind> key_kinds, std::span<const Kind> agg_kinds,
                                                    std::span<std::vector<CellRef>> partitions);

// The pool run of a row-table sink: each task reads one contiguous run of morsels in order into the
// state `make` gives it, through `push(state, batch)`; `finish` gets the states in task order.
// `batches` says how the batches are read (Lent only for a push that keeps nothing of them). With
// Morsel = LentMorsel the push gets each morsel's lent cells instead (see pipeline_worker).
template <class State, class Morsel = Batch, class Make, class Push, class Finish>
Result<std::vector<CellRef>> run_row_sink_pipeline(Source& source, StepContext& step_context, QueryContext& context,
                                                   uint64_t workers, Make make, Push push, Finish finish,
                                                   RunBatches batches = RunBatches::Held) {
  PipelineWorkerEnv env{source, step_context, context, batches};
  std::optional<BlockVector<uint8_t>> keep_map = source.prune_morsels(step_context.predicates);
  const auto task = [&](PipelineTasks<State>& tasks, uint64_t index) {
    pipeline_worker<Morsel>(env, tasks, index, make, [&push](State& state, uint64_t, auto&& morsel) {
      return push(state, std::forward<decltype(morsel)>(morsel));
    });
  };
  const auto done = [&](BlockVector<State> states) -> Result<std::vector<CellRef>> { return finish(std::move(states)); };
  return run_pipeline_tasks<State>(source.morsel_count(), keep_map ? std::move(*keep_map) : BlockVector<uint8_t>{},
                                   MorselDivision::StaticRuns, workers, task, done);
}

// The pool run of the sink: each task reads one contiguous run of morsels in order.
Result<std::vector<CellRef>> run_pipeline_group_hash(Source& source, StepContext& step_context,
                                                     QueryContext& context, uint64_t workers,
                                                     const GroupSinkLayout& layout);

}  // namespace tarvik
