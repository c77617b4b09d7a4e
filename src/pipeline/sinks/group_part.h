// The partitioned group sink, for group-bys whose keys are mostly distinct: pre-aggregating on
// every worker would save little, so each task only scatters its rows -- encoded key, stored key
// hash and aggregate inputs -- into GROUP_PARTITIONS hash partitions, and the finish aggregates each
// partition over all tasks' rows in one fresh row table, partitions spread over the worker pool.
// The pipeline driver runs it for the partitioned road of the group-by sink choice.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/group_radix.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/group.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"

namespace tarvik {

inline constexpr const char* INT_INPUT_SHAPE = "int aggregate input is int-shaped";
inline constexpr const char* FLOAT_INPUT_SHAPE = "float aggregate input is float-shaped";
inline constexpr const char* BOOL_INPUT_SHAPE = "bool aggregate input is bool-shaped";

// The plan of one run, read by every task and the finish: the hash sink's layout (keys, aggregates,
// row-table layout, output kinds) and the kind of every aggregate's input.
struct GroupPartLayout {
  const GroupSinkLayout* rows = nullptr;
  std::vector<Kind> input_kinds;  // one per aggregate
};

// The kind of every aggregate's (first) input over batch columns of `column_kinds`.
Result<std::vector<Kind>> probe_agg_input_kinds(const GroupSinkLayout& rows, std::span<const Kind> column_kinds);

// One aggregate's inputs of one partition, a row per scattered row. The form is fixed when the
// state is made: Count keeps only whether the input is present; Int keeps signed values in the
// narrowest width class (0: 8 bits, 1: 16, 2: 32, 3: 64) that has held every value so far; Float
// and Bool keep their values. All but Count keep one validity byte per row as well.
struct InputBuffer {
  enum class Form : uint8_t { Count = 0, Int = 1, Float = 2, Bool = 3 };
  Form form = Form::Count;
  uint8_t width_class = 0;
  BlockVector<uint8_t> bytes;  // Count: presence; Int: values of 1 << width_class bytes; Bool: 0 or 1
  BlockVector<double> floats;
  BlockVector<uint8_t> valid;

  uint64_t rows() const noexcept {
    return form == Form::Count ? bytes.size() : valid.size();
  }
  // The Int value of row `row`, sign-extended.
  int64_t int_at(uint64_t row) const;
  // Appends an Int value (widening the buffer when it does not fit) and its validity.
  void push_int(int64_t value, uint8_t valid_byte);
};

// Widens an Int buffer to the narrowest class that holds `value` and appends it; the stored values
// are converted. Widths only grow.
void widen_int_buffer_push(InputBuffer& buffer, int64_t value);

// The rows of one partition in arrival order, as parallel lists.
struct HashPartition {
  BlockVector<uint8_t> key_bytes;  // key_width bytes per row
  BlockVector<uint64_t> hashes;    // stored key hashes
  BlockVector<InputBuffer> inputs;  // one per aggregate
};

// One task's state.
struct GroupPartState {
  BlockVector<HashPartition> partitions;  // GROUP_PARTITIONS of them
  BlockVector<StrKeep> str_buffers;       // behind the key entries' views, kept until the finish ends
  std::unordered_set<const void*> str_buffer_identities;
  BlockVector<uint8_t> key_bytes;  // scratch of one chunk
  BlockVector<uint64_t> raw_hashes;
  BlockVector<uint8_t> row_partitions;
};

GroupPartState group_part_sink_new_local(const GroupPartLayout& layout);

// Scatters a batch's rows into the task's partitions; no probing. An evaluation error is returned
// unchanged.
Result<void> group_part_sink_push(const GroupPartLayout& layout, GroupPartState& state, Batch batch);

// Aggregates every partition over all tasks' rows (tasks in order, rows in arrival order) on
// min(workers, cores, GROUP_PARTITIONS) pool tasks that claim partitions, and returns the key
// columns, then one column per aggregate: partitions in ascending order, within one the groups in
// the order their keys first occur. "query cancelled" when the context is cancelled while a
// partition with rows remains.
Result<std::vector<CellRef>> group_part_sink_finish(const GroupPartLayout& layout, BlockVector<GroupPartState> states,
                                                    const QueryContext& context, uint64_t workers);

// The pool run of the sink: each task reads one contiguous run of morsels in order.
Result<std::vector<CellRef>> run_pipeline_group_part(Source& source, StepContext& step_context, QueryContext& context,
                                                     uint64_t workers, const GroupPartLayout& layout);

}  // namespace tarvik
