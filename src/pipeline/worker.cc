#include "pipeline/worker.h"

#include <algorithm>

#include "kernels/concat.h"

namespace tarvik {

Result<CellRef> materialise_batch_column(const BatchColumn& column,
                                         const std::optional<BlockVector<uint32_t>>& selection) {
  if (const auto* stored = std::get_if<ColumnRef>(&column)) {
    if (!selection) return (*stored)->clone_ref();
    Result<Vector> gathered = (*stored)->gather_rows(*selection);
    if (!gathered) return std::move(gathered).error();
    return vector_into_column(*gathered);
  }
  const Vector& vector = *std::get<VectorRef>(column);
  if (!selection) return vector_into_column(vector);
  return vector_into_column(gather_rows_into_vector(vector, *selection));
}

Result<void> collect_batch_chunk(ChunkList& chunks, uint64_t morsel, Batch batch) {
  TableChunk chunk{morsel, {}};
  chunk.cells.reserve(batch.columns.size());
  for (const BatchColumn& column : batch.columns) {
    Result<CellRef> cell = materialise_batch_column(column, batch.selection);
    if (!cell) return std::move(cell).error();
    chunk.cells.push_back(std::move(cell).value());
  }
  chunks.push_back(std::move(chunk));
  return {};
}

std::vector<CellRef> assemble_table_sink(const std::vector<Kind>& kinds, BlockVector<ChunkList> chunk_lists) {
  std::vector<TableChunk> chunks;
  for (ChunkList& list : chunk_lists) {
    for (TableChunk& chunk : list) chunks.push_back(std::move(chunk));
  }
  std::sort(chunks.begin(), chunks.end(), [](const TableChunk& a, const TableChunk& b) { return a.morsel < b.morsel; });
  std::vector<CellRef> columns;
  columns.reserve(kinds.size());
  for (size_t column = 0; column < kinds.size(); ++column) {
    std::vector<CellRef> pieces;
    pieces.reserve(chunks.size());
    for (TableChunk& chunk : chunks) {
      if (column >= chunk.cells.size()) stop_index_out_of_bounds(column, chunk.cells.size());
      pieces.push_back(std::move(chunk.cells[column]));
    }
    columns.push_back(concat_columns(kinds[column], pieces));
  }
  return columns;
}

void pipeline_worker_collect_table(PipelineWorkerEnv& env, PipelineTasks<ChunkList>& tasks, uint64_t task) {
  pipeline_worker(env, tasks, task, [] { return ChunkList{}; }, collect_batch_chunk);
}

}  // namespace tarvik
