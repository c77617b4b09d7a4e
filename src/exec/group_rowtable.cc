/*
 * Drives the group sink's push step directly over one run: it fills in a sink layout and a
 * row-table state, pushes one batch per non-empty block in block order, and moves the filled table
 * out.
 */
#include "exec/group_rowtable.h"

#include "column_ref.h"
#include "pipeline/sinks/group.h"

namespace tarvik {

Result<RowTable> group_by_row_table(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                    std::span<const AggSpec> aggs, const AccRowLayout& layout, QueryContext& context) {
  OpCounters counters;
  GroupSinkLayout sink;
  // The sink holds a pointer to this local, so it must outlive every push; its counts are dropped
  // on return.
  sink.op_counters = &counters;
  for (const KeySpec& key : keys) sink.key_inputs.push_back(key.program);
  sink.aggs.assign(aggs.begin(), aggs.end());
  sink.table_layout = layout;
  GroupSinkState state = rowtable_new_for_group(layout);
  // With no columns this is zero, so block_columns[0] below is never read from an empty vector.
  const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
  std::vector<CellRef> block_columns(leaves.size());
  for (uint64_t block = 0; block < blocks; ++block) {
    if (context.cancelled()) return EngineError::cancelled();
    take_aligned_block(leaves, block, block_columns);
    const uint64_t rows = block_columns[0]->lanes;
    if (rows != 0) {
      Batch batch;
      batch.rows = rows;
      for (const CellRef& column : block_columns) batch.columns.emplace_back(ColumnRef::of_cell(column));
      Result<void> pushed = group_sink_push(sink, state, std::move(batch));
      if (!pushed) return std::move(pushed).error();
      context.rows_out.fetch_add(rows, std::memory_order_relaxed);
    }
    // Blocks without rows count as done too.
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
  }
  return std::move(state.table);
}

}  // namespace tarvik
