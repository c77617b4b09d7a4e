// The global-aggregate sink: aggregates without group keys, whose result is one row. Every task
// folds its batches into the single row of its own row table -- a plain column through the
// whole-column kernel, another input through one loop over its lane form, the rest row by row --
// and the finish step merges the tasks' rows in task order and emits one column per aggregate.
#pragma once

#include <cstdint>
#include <vector>

#include "error.h"
#include "exec/group.h"
#include "exec/phys.h"
#include "exec/rowtable.h"
#include "pipeline/query_ctx.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"

namespace tarvik {

// The plan of one run, read by every task and never changed (except the counters, which program
// evaluation increments atomically).
struct GlobalAggLayout {
  std::vector<AggSpec> aggs;     // in output order
  std::vector<Kind> input_kinds;  // of each aggregate's (first) input
  AccRowLayout table_layout;      // no keys, one slot per aggregate
  OpCounters* op_counters = nullptr;
};

// The layout of the aggregates over batch columns of `column_kinds`. Declines with "not supported"
// when an aggregate has no row state.
Result<GlobalAggLayout> build_globalagg_layout(std::vector<AggSpec> aggs, std::span<const Kind> column_kinds,
                                               OpCounters& counters);

// A task's state: a row table holding at most one row, under hash 0 and an empty key.
using GlobalAggState = RowGlobalAggWorker;

// How a push folds one aggregate a whole batch at a time, from its slot.
enum class BlockAggMode : uint8_t { None, Count, SumInt, SumFloat, Mean, MinInt, MaxInt, MinFloat, MaxFloat };
BlockAggMode block_agg_mode(const RowSlot& slot);

// Folds one evaluated input of n lanes into slot `slot` of the row `handle` when the mode has a
// fold for the vector's form; false when it has none (the caller then goes row by row).
bool fold_block_vector(RowTable& table, uint64_t handle, uint64_t slot, BlockAggMode mode, const Vector& input);

// Folds a batch into the task's row. Evaluation errors are returned unchanged, kernel errors as
// the matching engine error.
Result<void> globalagg_sink_push(const GlobalAggLayout& layout, GlobalAggState& state, Batch batch);

// Merges the tasks' rows in task order (task 0 first) and returns one one-row column per aggregate,
// also when no task saw a row.
std::vector<CellRef> globalagg_sink_finish(const GlobalAggLayout& layout, BlockVector<GlobalAggState> states);

// The pool run of the sink: each task reads one contiguous run of morsels in order.
Result<std::vector<CellRef>> run_pipeline_global_agg(Source& source, StepContext& step_context,
                                                     QueryContext& context, uint64_t workers,
                                                     const GlobalAggLayout& layout);

}  // namespace tarvik
