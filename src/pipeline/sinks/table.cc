#include "pipeline/sinks/table.h"

#include <algorithm>
#include <utility>

#include "exec/phys.h"
#include "exec/sort/sort.h"
#include "block_list.h"
#include "kernels/concat.h"
#include "kernels/take.h"
#include "pipeline/driver.h"
#include "runtime.h"

namespace tarvik {

namespace {

void run_on_pool(uint64_t task_count, TaskRef task) { run_pool_tasks(task_count, task); }

}  // namespace

uint64_t table_sink_tasks(uint64_t columns, uint64_t workers, uint64_t estimated_rows) noexcept {
  const uint64_t tasks = std::min(columns, workers);
  // With few columns each concatenation spreads its own rebuild over threads; splitting by column
  // pays only when the columns outnumber half the workers and the result is large.
  // (columns > workers / 2 is 2 x columns > workers without the overflow.)
  const bool parallel = columns > workers / 2 && estimated_rows >= TABLE_SINK_PARALLEL_ROWS && tasks >= 2;
  return parallel ? tasks : 0;
}

uint64_t estimate_table_rows(std::span<const TableChunk> chunks) noexcept {
  if (chunks.empty() || chunks.front().cells.empty()) return 0;
  const uint64_t lanes = chunks.front().cells.front()->lanes;
  uint64_t estimate = 0;
  if (__builtin_mul_overflow(lanes, static_cast<uint64_t>(chunks.size()), &estimate)) return UINT64_MAX;
  return estimate;
}

Result<CellRef> assemble_table_column(std::span<const TableChunk> chunks, uint64_t column, Kind kind) {
  std::vector<CellRef> cells;
  cells.reserve(chunks.size());
  for (const TableChunk& chunk : chunks) {
    if (column >= chunk.cells.size()) stop_index_out_of_bounds(column, chunk.cells.size());
    const CellRef& cell = chunk.cells[column];
    if (cell->lanes != 0) cells.push_back(cell);
  }
  if (cells.empty()) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  KernelResult<CellRef> joined = concat_columns(std::move(cells));
  if (!joined) return EngineError(joined.error());
  return std::move(joined).value();
}

namespace {

// One part's share of a gathered assembly: per column, its chunks' non-empty cells as concat leaves,
// the kind of its first such cell, and whether a later one had another kind.
struct GatheredPart {
  std::vector<BlockList> leaves;
  std::vector<uint8_t> mixed_kinds;
};

// The columns of `chunks` (consumed) joined as assemble_table_column joins them, but with the cells
// gathered in `parts` contiguous runs of chunks, one pool task each: the tasks move the cells out
// and read their headers where the calling thread would otherwise read every one in turn, and the
// calling thread only appends the parts' lists.
Result<std::vector<CellRef>> gather_table_columns(std::span<const Kind> kinds, uint64_t column_count,
                                                  std::vector<TableChunk>& chunks, uint64_t parts,
                                                  PoolRun pool_run) {
  BlockVector<uint64_t> part_starts(parts + 1, 0);
  for (uint64_t part = 0; part <= parts; ++part) part_starts[part] = chunks.size() * part / parts;
  std::vector<GatheredPart> gathered(parts);
  const auto gather_part = [&](uint64_t part) {
    GatheredPart& out = gathered[part];
    out.leaves.resize(column_count);
    out.mixed_kinds.assign(column_count, 0);
    for (uint64_t index = part_starts[part]; index < part_starts[part + 1]; ++index) {
      TableChunk& chunk = chunks[index];
      if (column_count > chunk.cells.size()) stop_index_out_of_bounds(chunk.cells.size(), chunk.cells.size());
      for (uint64_t column = 0; column < column_count; ++column) {
        CellRef cell = std::move(chunk.cells[column]);
        if (cell->lanes == 0) continue;
        BlockList& leaves = out.leaves[column];
        const Kind kind = kind_from_byte(static_cast<uint8_t>(cell->kind));
        if (leaves.cells.empty()) {
          leaves.kind = kind;
        } else if (kind != leaves.kind) {
          out.mixed_kinds[column] = 1;
          continue;
        }
        append_concat_leaves(leaves, std::move(cell));
      }
      BlockVector<CellRef>().swap(chunk.cells);
    }
  };
  pool_run(parts, gather_part);
  chunks.clear();
  std::vector<CellRef> columns;
  columns.reserve(column_count);
  for (uint64_t column = 0; column < column_count; ++column) {
    BlockList joined;
    bool first = true;
    for (GatheredPart& part : gathered) {
      BlockList& leaves = part.leaves[column];
      if (part.mixed_kinds[column] != 0 || (!first && !leaves.cells.empty() && leaves.kind != joined.kind)) {
        return EngineError(KernelError::type());
      }
      if (leaves.cells.empty()) continue;
      if (first) joined.kind = leaves.kind;
      first = false;
      joined.total_lanes += leaves.total_lanes;
      joined.any_nulls = joined.any_nulls || leaves.any_nulls;
      for (CellRef& cell : leaves.cells) joined.cells.push_back(std::move(cell));
      leaves.cells = BlockVector<CellRef>();
    }
    if (first) {
      columns.push_back(CellRef::adopt(alloc_cell(kinds[column], Encoding::Plain, 0)));
      continue;
    }
    if (joined.kind == Kind::Table) return EngineError(KernelError::type());
    columns.push_back(join_concat_leaves(joined));
  }
  return columns;
}

}  // namespace

uint64_t table_sink_gather_parts(uint64_t tasks, uint64_t workers, uint64_t chunk_count) noexcept {
  if (tasks != 0 || workers < 2) return 0;
  return std::min(workers, chunk_count / TABLE_SINK_GATHER_PART_CHUNKS);
}

Result<std::vector<CellRef>> assemble_table_sink(std::span<const Kind> kinds, uint64_t column_count,
                                                 BlockVector<ChunkList> chunk_lists) {
  return assemble_table_sink_on(kinds, column_count, std::move(chunk_lists), effective_worker_count(), &run_on_pool);
}

Result<std::vector<CellRef>> assemble_table_sink_on(std::span<const Kind> kinds, uint64_t column_count,
                                                    BlockVector<ChunkList> chunk_lists, uint64_t workers,
                                                    PoolRun pool_run) {
  if (column_count > kinds.size()) stop_index_out_of_bounds(column_count, kinds.size());
  std::vector<TableChunk> chunks;
  for (ChunkList& list : chunk_lists) {
    for (TableChunk& chunk : list) chunks.push_back(std::move(chunk));
  }
  chunk_lists.clear();
  const auto by_morsel = [](const TableChunk& a, const TableChunk& b) { return a.morsel < b.morsel; };
  // Chunks that one worker took in turn, or that arrived in order, need no merge.
  if (!std::is_sorted(chunks.begin(), chunks.end(), by_morsel)) std::stable_sort(chunks.begin(), chunks.end(), by_morsel);
  const uint64_t tasks = table_sink_tasks(column_count, workers, estimate_table_rows(chunks));
  if (const uint64_t parts = table_sink_gather_parts(tasks, workers, chunks.size()); parts >= 2 && column_count != 0) {
    return gather_table_columns(kinds, column_count, chunks, parts, pool_run);
  }
  const auto assemble = [&](uint64_t column) { return assemble_table_column(chunks, column, kinds[column]); };
  return assemble_columns(column_count, tasks, pool_run, assemble);
}

Result<std::vector<CellRef>> slice_columns(std::vector<CellRef> columns, uint64_t offset, uint64_t length) {
  const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
  const uint64_t start = std::min(offset, rows);
  const std::vector<uint64_t> indices = row_range_indices(start, slice_end(offset, length, rows));
  for (CellRef& column : columns) {
    KernelResult<CellRef> sliced = take_rows(column.get(), indices);
    if (!sliced) return EngineError(sliced.error());
    column = std::move(sliced).value();
  }
  return columns;
}

Result<std::vector<CellRef>> finish_sorted_table_sink(const SortSinkSpec& spec, BlockVector<ChunkList> chunk_lists,
                                                      QueryContext& ctx) {
  Result<std::vector<CellRef>> assembled = assemble_table_sink(spec.kinds, spec.kinds.size(), std::move(chunk_lists));
  if (!assembled) return std::move(assembled).error();
  std::optional<uint64_t> limit;
  // offset + length, saturating: only that many rows of the order are needed.
  if (spec.slice) limit = slice_end(spec.slice->first, spec.slice->second, ~uint64_t{0});
  Result<SortedTable> sorted = sort_table(std::move(assembled).value(), spec.names, spec.keys, ctx, spec.stage,
                                          spec.stages, nullptr, limit, spec.row_sources);
  if (!sorted) return std::move(sorted).error();
  if (!spec.slice) return std::move(sorted->columns);
  return slice_columns(std::move(sorted->columns), spec.slice->first, spec.slice->second);
}

}  // namespace tarvik
