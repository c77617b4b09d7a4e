// The table sink: the end of every pipeline whose result is an in-memory table. Each collecting
// worker keeps one chunk per morsel that produced rows; after the run the pool run hands the
// workers' chunk lists here, and assemble_table_sink joins them, in morsel order, into one column
// per output column. The driver's plain collect and every collecting run that later sorts, windows
// or finishes a group-by call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "pool.h"

namespace tarvik {

// One collected batch: the morsel it came from, then one cell per output column holding the batch's
// selected rows (every cell of a chunk has the same lane count). The chunk owns its references.
struct TableChunk {
  uint64_t morsel = 0;
  std::vector<CellRef> cells;
};
// One worker's chunks, in the order it pushed them.
using ChunkList = std::vector<TableChunk>;

// Stop text of a parallel assembly that ended with a column slot never written.
inline constexpr const char* EVERY_COLUMN_ASSEMBLED = "every column assembled";
// Results this large (by the estimate of their rows) may be assembled one column per pool task.
inline constexpr uint64_t TABLE_SINK_PARALLEL_ROWS = 262'144;

// Consumes the chunk lists (in task order) and returns `column_count` columns, column i of kinds[i],
// with the rows of every chunk in morsel order, or the error of the first column that failed to
// assemble. Large results with more columns than half the workers are assembled on the pool.
Result<std::vector<CellRef>> assemble_table_sink(std::span<const Kind> kinds, uint64_t column_count,
                                                 BlockVector<ChunkList> chunk_lists);

// A pool run: task(0) .. task(n - 1), each once, returning when all have ended (run_pool_tasks).
using PoolRun = void (*)(uint64_t task_count, TaskRef task);

// assemble_table_sink with the worker count and the pool run given (tests count the pool's runs).
Result<std::vector<CellRef>> assemble_table_sink_on(std::span<const Kind> kinds, uint64_t column_count,
                                                    BlockVector<ChunkList> chunk_lists, uint64_t workers,
                                                    PoolRun pool_run);

// Column `column` of the sorted chunks (only read) as one cell of `kind`: the chunks' cells joined
// in order, cells of 0 lanes left out, an empty Plain cell when nothing is left. A chunk without
// that column stops.
Result<CellRef> assemble_table_column(std::span<const TableChunk> chunks, uint64_t column, Kind kind);

// --- The route and the column runs ---------------------------------------------------------------

// The number of pool tasks that assemble `columns` columns of an estimated `estimated_rows` rows
// with `workers` workers: T = min(columns, workers) when 2 x columns > workers, the estimate is at
// least TABLE_SINK_PARALLEL_ROWS and T >= 2; otherwise 0, for the sequential form.
uint64_t table_sink_tasks(uint64_t columns, uint64_t workers, uint64_t estimated_rows) noexcept;

// The estimate of a result's rows: the first chunk's first cell's lanes times the number of chunks,
// or 0 when there is no chunk or the first has no cell.
uint64_t estimate_table_rows(std::span<const TableChunk> chunks) noexcept;

// Assembles columns 0 .. count - 1 with assemble(column) -> Result<CellRef>, with `tasks` as
// table_sink_tasks chose it. Sequential (tasks 0): in column order, stopping at the first error.
// Parallel: `tasks` tasks of `pool_run` claim columns from one atomic counter, every column is
// assembled even after a failure, each result lands in its own slot, and the slots are read in
// column order: the lowest failing column's error wins, a slot never written stops.
template <class Assemble>
Result<std::vector<CellRef>> assemble_columns(uint64_t count, uint64_t tasks, PoolRun pool_run, Assemble& assemble);

// --- Template definitions ------------------------------------------------------------------------

template <class Assemble>
Result<std::vector<CellRef>> assemble_columns(uint64_t count, uint64_t tasks, PoolRun pool_run, Assemble& assemble) {
  std::vector<CellRef> columns;
  columns.reserve(count);
  if (tasks == 0) {
    for (uint64_t column = 0; column < count; ++column) {
      Result<CellRef> cell = assemble(column);
      if (!cell) return std::move(cell).error();
      columns.push_back(std::move(cell).value());
    }
    return columns;
  }
  // Each slot is written once, by the task that claimed its column; the pool run's end orders the
  // writes before the reads below, so no slot needs a lock of its own.
  std::vector<std::optional<Result<CellRef>>> slots(count);
  std::atomic<uint64_t> next_column{0};
  const auto assemble_column_task = [&](uint64_t) {
    for (;;) {
      const uint64_t column = next_column.fetch_add(1, std::memory_order_seq_cst);
      if (column >= count) return;
      slots[column].emplace(assemble(column));
    }
  };
  pool_run(tasks, assemble_column_task);
  for (std::optional<Result<CellRef>>& slot : slots) {
    if (!slot) stop_unreachable(EVERY_COLUMN_ASSEMBLED);
    if (!slot->ok()) return std::move(*slot).error();
    columns.push_back(std::move(*slot).value());
  }
  return columns;
}

}  // namespace tarvik
