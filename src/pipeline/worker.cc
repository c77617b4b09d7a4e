/*
 * Turns the batches that reach a sink into table chunks, and binds the shared worker loop to the
 * collecting and top-k sinks. The loop hands each batch with its morsel number to a push; the
 * collecting push materialises the columns one by one under the batch's selection and appends the
 * chunk to the task's own list.
 */
#include "pipeline/worker.h"

namespace tarvik {

Result<CellRef> materialise_batch_column(const BatchColumn& column,
                                         const std::optional<BlockVector<uint32_t>>& selection) {
  if (const auto* stored = std::get_if<ColumnRef>(&column)) {
    // A storage without a resident cell (a lazy file column) is decoded whole.
    if (!selection) {
      if (CellRef cell = (*stored)->clone_ref()) return cell;
      Result<Vector> whole = (*stored)->to_vector();
      if (!whole) return std::move(whole).error();
      return vector_into_column(*whole);
    }
    // The gather already applies the selection, so the vector is converted without one; passing it
    // again would pick rows twice.
    Result<Vector> gathered = (*stored)->gather_rows(*selection);
    if (!gathered) return std::move(gathered).error();
    return vector_into_column(*gathered);
  }
  const Vector& vector = *std::get<VectorRef>(column);
  if (!selection) return vector_into_column(vector);
  return vector_into_column(vector, std::span<const uint32_t>(selection->data(), selection->size()));
}

Result<void> collect_batch_chunk(ChunkList& chunks, uint64_t morsel, Batch batch) {
  TableChunk chunk{morsel, {}};
  chunk.cells.reserve(batch.columns.size());
  for (const BatchColumn& column : batch.columns) {
    Result<CellRef> cell = materialise_batch_column(column, batch.selection);
    if (!cell) return std::move(cell).error();
    chunk.cells.push_back(std::move(cell).value());
  }
  // Reached only once every column has converted, so a failed column leaves no partial chunk in
  // the list.
  chunks.push_back(std::move(chunk));
  return {};
}

void pipeline_worker_collect_table(PipelineWorkerEnv& env, PipelineTasks<ChunkList>& tasks, uint64_t task) {
  pipeline_worker(env, tasks, task, [] { return ChunkList{}; }, collect_batch_chunk);
}

void pipeline_worker_topk(PipelineWorkerEnv& env, PipelineTasks<TopKState>& tasks, uint64_t task,
                          const std::shared_ptr<const TopKSpec>& spec) {
  pipeline_worker(env, tasks, task, [&spec] { return TopKState(spec); }, topk_sink_push);
}

}  // namespace tarvik
