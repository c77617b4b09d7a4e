// The sorted group-by sink, for a single key that reaches the pipeline in non-decreasing order: each
// task cuts its batches into runs of equal keys and folds every run into one slot per group of each
// aggregate's state, without hashing; the finish stitches the group that crosses from one task's
// morsels into the next one's, gathers the slots column by column and builds the result columns in
// pieces, both passes on the worker pool. Also what the aggregating sinks that evaluate all their
// aggregate inputs at once share: one merged program per batch for every aggregate's input, and
// where each aggregate finds its inputs among that program's results.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "exec/phys.h"
#include "exec/prog.h"
#include "exec/vectable.h"
#include "pipeline/query_ctx.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"

namespace tarvik {

struct OpCounters;

// --- Aggregate input program ---------------------------------------------------------------------

// Where one aggregate's inputs are among the merged program's out slots: `first`, and for a
// two-input aggregate (`paired`) also `second`, which is always first + 1.
struct AggInputSlots {
  uint64_t first = 0;
  bool paired = false;
  uint64_t second = 0;
};

struct AggInputProgram {
  Program program;
  // The slot of every collected input, in collection order: request these to get the inputs.
  std::vector<uint64_t> out_slots;
  std::vector<AggInputSlots> map;  // one per aggregate, in aggregate order
};

// The inputs of the aggregates in order (two for a correlation) merged into one program in which
// an op that several inputs share runs once.
AggInputProgram collect_agg_inputs(std::span<const AggSpec> aggs);

// --- Fold kernels --------------------------------------------------------------------------------

// The state of one aggregate of the sorted sink: the vectorised table's per-group arrays, one slot
// per group in order of arrival, the last slot the open group's. Only the kernels that merge
// (count, sums, mean, deviation, numeric minimum and maximum, correlation) are used.
using SortedKernel = VecAggState;

// The empty state of a kernel the sorted sink admits; any other kernel stops.
SortedKernel sorted_kernel_new(AggKernel kernel);

// Appends `count` zeroed slots: counts 0, sums +0.0, nothing seen.
void open_group_slots(SortedKernel& kernel, uint64_t count);
inline void open_group_slot(SortedKernel& kernel) { open_group_slots(kernel, 1); }

// One aggregate input over one batch, typed once for the kernels: the vector and the validity of
// its rows.
struct SortedInput {
  const Vector* vector = nullptr;
  const uint8_t* valid = nullptr;  // one byte per row; null when every row is valid
  bool all_null = false;           // a null constant: no row counts
};
// `rows` is the batch's row count; `scratch` holds the validity when it has to be built.
SortedInput sorted_input(const Vector& vector, uint64_t rows, BlockVector<uint8_t>& scratch);

// Folds the rows [start, end) of the input into the kernel's last slot (a correlation's pair of
// inputs into its last slot with fold_pair). Integer sums wrap, float sums add one row at a time
// in row order, minimum and maximum skip NaN and keep the first of equal values, a deviation folds
// the run's own mean and squared deviations (two passes) into the slot's moments. A kernel that
// does not take the input stops.
void fold_single(SortedKernel& kernel, const SortedInput& input, uint64_t start, uint64_t end);
void fold_pair(SortedKernel& kernel, const SortedInput& x, const SortedInput& y, uint64_t start, uint64_t end);

// Folds run k of a batch of `rows` rows (rows starts[k] up to the next start, the last run up to
// `rows`) into slot first_slot + k, the kind of kernel and input chosen once for all runs.
void fold_single_runs(SortedKernel& kernel, const SortedInput& input, std::span<const uint32_t> starts, uint64_t rows,
                      uint64_t first_slot);
void fold_pair_runs(SortedKernel& kernel, const SortedInput& x, const SortedInput& y, std::span<const uint32_t> starts,
                    uint64_t rows, uint64_t first_slot);

// --- Runs of equal keys --------------------------------------------------------------------------

// The runs of one batch's key: the first row of each run (ascending, from 0) and its key word (an
// integer key's 64 bits, a text key's 8-byte big-endian string word).
struct SortedKeyRuns {
  BlockVector<uint32_t> starts;
  BlockVector<uint64_t> keys;
};

// Cuts `rows` rows of a key vector into runs, reading each form where it is (codes through their
// dictionary's words, frame-of-reference offsets without their base, sequences and run-length
// vectors without reading rows). The key's validity is not read. A float or boolean key, a text
// longer than 8 bytes or holding a zero byte, or a vector shorter than `rows` stops.
void find_key_runs(const Vector& key, uint64_t rows, SortedKeyRuns& runs);

// --- The sink ------------------------------------------------------------------------------------

// What the sink reports when keys that the source called sorted arrive out of order.
inline constexpr const char* UNSORTED_KEYS = "data claims sorted order it does not have";

// The plan of one run, read by every task and never changed.
struct SortedGroupPlan {
  Program key;
  Kind key_kind = Kind::Int;        // Int, Date, Timestamp, Time or Str
  std::vector<AggSpec> aggs;        // in output order
  std::vector<AggKernel> kernels;   // one per aggregate
  std::vector<Kind> result_kinds;   // one per aggregate
  OpCounters* op_counters = nullptr;
};

// One task's state: the key word of each of its groups in order of arrival and one kernel per
// aggregate holding one slot per group.
struct SortedGroupState {
  BlockVector<uint64_t> keys;
  BlockVector<SortedKernel> kernels;
  AggInputProgram inputs;
  SortedKeyRuns runs;                        // per-batch scratch
  BlockVector<uint8_t> valid_x, valid_y;  // per-batch scratch of the input validities
};

SortedGroupState group_sorted_sink_new_local(const SortedGroupPlan& plan);

// Folds a batch into the task's state. An evaluation error is returned unchanged; keys that do not
// ascend (within the batch, or below the state's last key) fail with the Format error
// UNSORTED_KEYS before the state changes.
Result<void> group_sorted_sink_push(const SortedGroupPlan& plan, SortedGroupState& state, Batch batch);

// The result rows of one build unit of a column.
inline constexpr uint64_t SORTED_UNIT_ROWS = 131072;

// Turns the tasks' states (in task order) into the key column and one column per aggregate, groups
// in key order: a task's first group joins the previous non-empty task's last one when their keys
// are equal (a first key below that last key fails with UNSORTED_KEYS), then the slots are gathered
// one column per work item and the columns built in pieces of SORTED_UNIT_ROWS rows, each pass on
// at most `workers` pool tasks. A cancel set before it starts gives "query cancelled".
Result<std::vector<CellRef>> group_sorted_sink_finish(const QueryContext& context, const SortedGroupPlan& plan,
                                                      BlockVector<SortedGroupState> states, uint64_t workers);

// The pool run of the sink: each task reads one contiguous run of morsels in order.
Result<std::vector<CellRef>> run_pipeline_group_sorted(Source& source, StepContext& step_context,
                                                       QueryContext& context, uint64_t workers,
                                                       const SortedGroupPlan& plan);

}  // namespace tarvik
