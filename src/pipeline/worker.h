// Pipeline workers: the task body every pool run of a segment shares (claim a morsel, test the
// cancel flag, read, stage step, count progress, push into the task's sink state) and the
// collecting member, which keeps each batch as one chunk of column cells for the table sink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/table.h"
#include "pipeline/sinks/topk.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"
#include "pool.h"

namespace tarvik {

// How a run's workers read their batches: Held, each column holding its own reference; Lent, the
// columns lending the source's cells (Source::read_morsel_lent) -- for a push that keeps nothing of
// a batch it does not copy, as the worker drops the batch before the run ends.
enum class RunBatches : uint8_t { Held, Lent };

// What every task of one run reads besides its morsel share: the source, the stage-step context,
// the query context and how batches are read.
struct PipelineWorkerEnv {
  Source& source;
  StepContext& step_context;
  QueryContext& query_context;
  RunBatches batches = RunBatches::Held;
};

// The shared worker body: builds the task's state with new_state(), then claims, reads, steps and
// pushes morsels with push(state, morsel, batch) until its share is done, and stores the state, or
// the first error, in its result slot. With Morsel = LentMorsel, for a run whose stage step passes
// batches unchanged and whose source lends its morsel cells, each morsel is read as its cells
// (Source::read_morsel_cells) and pushed as they are, without a batch.
template <class Morsel = Batch, class State, class NewState, class Push>
void pipeline_worker(PipelineWorkerEnv& env, PipelineTasks<State>& tasks, uint64_t task, NewState new_state,
                     Push push) {
  static_assert(std::is_same_v<Morsel, Batch> || std::is_same_v<Morsel, LentMorsel>);
  State state = new_state();
  const auto finish = [&](Result<State> result) { tasks.slot(task).store(std::move(result)); };
  // A static share is one run of morsels, walked here in order; claims go through the shared
  // counter. Every batch of a run passes this loop, so it makes no call it does not need.
  const bool claiming = tasks.division() == MorselDivision::Claiming;
  const MorselRun run = !claiming && task < tasks.morsel_runs().size() ? tasks.morsel_runs()[task] : MorselRun{};
  uint64_t position = run.start;
  uint64_t cursor = 0;
  const bool stepped = !env.step_context.passes_batches_unchanged();
  if (std::is_same_v<Morsel, LentMorsel> && (stepped || !env.source.lends_morsel_cells())) {
    stop_unreachable("cells are read only where batches pass unchanged");
  }
  while (true) {
    uint64_t morsel = position;
    if (claiming) {
      const std::optional<uint64_t> claimed = tasks.next_morsel(task, cursor);
      if (!claimed) break;
      morsel = *claimed;
    } else if (position++ >= run.end) {
      break;
    }
    if (morsel >= tasks.morsel_count()) break;
    if (env.step_context.budget_spent()) break;
    if (!tasks.keeps(morsel)) {
      env.query_context.blocks_done.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (env.query_context.cancelled()) return finish(EngineError::cancelled());
    if constexpr (std::is_same_v<Morsel, LentMorsel>) {
      const LentMorsel cells = env.source.read_morsel_cells(morsel);
      env.query_context.rows_out.fetch_add(cells.rows, std::memory_order_relaxed);
      env.query_context.blocks_done.fetch_add(1, std::memory_order_relaxed);
      if (cells.rows == 0) continue;
      if (Result<void> pushed = push(state, morsel, cells); !pushed) return finish(std::move(pushed).error());
    } else {
      Result<Batch> batch =
          env.batches == RunBatches::Lent ? env.source.read_morsel_lent(morsel) : env.source.read_morsel(morsel);
      if (!batch) return finish(std::move(batch).error());
      if (stepped) {
        Result<Batch> step = stage_step(std::move(*batch), env.step_context);
        if (!step) return finish(std::move(step).error());
        *batch = std::move(*step);
      }
      const uint64_t rows = batch->carried_rows();
      env.query_context.rows_out.fetch_add(rows, std::memory_order_relaxed);
      env.query_context.blocks_done.fetch_add(1, std::memory_order_relaxed);
      if (rows == 0) continue;
      if (Result<void> pushed = push(state, morsel, std::move(*batch)); !pushed) {
        return finish(std::move(pushed).error());
      }
    }
  }
  finish(std::move(state));
}

// One column of a batch as an owned column holding exactly the batch's (selected) rows. A stored
// column without a selection is passed on as its own cell.
Result<CellRef> materialise_batch_column(const BatchColumn& column, const std::optional<BlockVector<uint32_t>>& selection);

// The collecting push: the batch's columns as one chunk of cells, tagged with the morsel.
Result<void> collect_batch_chunk(ChunkList& chunks, uint64_t morsel, Batch batch);

// A pipeline run whose tasks claim morsels one at a time and build their states with `member`;
// `finish` turns the states, in task order, into the run's result.
template <class State, class Member, class Finish>
auto run_claiming_pipeline(Source& source, StepContext& step_context, QueryContext& context, uint64_t workers,
                           const Member& member, const Finish& finish) {
  PipelineWorkerEnv env{source, step_context, context};
  std::optional<BlockVector<uint8_t>> keep_map = source.prune_morsels(step_context.predicates);
  const auto task = [&](PipelineTasks<State>& tasks, uint64_t index) { member(env, tasks, index); };
  return run_pipeline_tasks<State>(source.morsel_count(), keep_map ? std::move(*keep_map) : BlockVector<uint8_t>{},
                                   MorselDivision::Claiming, workers, task, finish);
}

// The collecting member of the worker closures.
void pipeline_worker_collect_table(PipelineWorkerEnv& env, PipelineTasks<ChunkList>& tasks, uint64_t task);
// The runs that sort or window their whole input collect it with the same body and chunks.
inline constexpr auto* pipeline_worker_collect_for_sort = &pipeline_worker_collect_table;
inline constexpr auto* pipeline_worker_collect_for_window = &pipeline_worker_collect_table;
// The trailing sort into a native directory collects its input with it as well.
inline constexpr auto* pipeline_worker_collect_stream = &pipeline_worker_collect_table;

// The top-k member: each task keeps its best rows in a state of its own, pushed with the morsel.
void pipeline_worker_topk(PipelineWorkerEnv& env, PipelineTasks<TopKState>& tasks, uint64_t task,
                          const std::shared_ptr<const TopKSpec>& spec);

}  // namespace tarvik
