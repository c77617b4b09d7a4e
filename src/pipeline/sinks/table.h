// The table sink: the end of every pipeline whose result is an in-memory table. Each collecting
// worker keeps one chunk per morsel that produced rows; after the run the pool run hands the
// workers' chunk lists here, and assemble_table_sink joins them, in morsel order, into one column
// per output column. The driver's plain collect and every collecting run that later sorts, windows
// or finishes a group-by call it. A run that ends in a sort assembles the same way, then sorts the
// columns and cuts the slice that follows the sort (finish_sorted_table_sink).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"
#include "pool.h"

namespace tarvik {

// One collected batch: the morsel it came from, then one cell per output column holding the batch's
// selected rows (every cell of a chunk has the same lane count). The chunk owns its references.
struct TableChunk {
  uint64_t morsel = 0;
  BlockVector<CellRef> cells;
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

// --- Trailing sort -------------------------------------------------------------------------------

// What the driver decided for a run that ends in a sort: the slice after it, if any, the output
// columns' kinds and names, the sort keys (most significant first) and the stage it reports.
struct SortSinkSpec {
  std::optional<std::pair<uint64_t, uint64_t>> slice;  // offset, length
  std::vector<Kind> kinds;
  std::vector<std::string> names;
  std::vector<SortKey> keys;
  uint64_t stage = 0;
  uint64_t stages = 1;
  // Per output column, the text column whose rows its row numbers name, when a chain of joins
  // hands its text on so (sort_table's row sources); empty when there is none.
  std::vector<CellRef> row_sources;
};

// Assembles the chunk lists, sorts the columns by the keys (told that only offset + length rows,
// saturating, are needed when a slice follows) and cuts the slice out of the sorted columns.
Result<std::vector<CellRef>> finish_sorted_table_sink(const SortSinkSpec& spec, BlockVector<ChunkList> chunk_lists,
                                                      QueryContext& ctx);

// Rows [offset, offset + length) of every column, the end saturating and clamped to the rows of the
// first column.
Result<std::vector<CellRef>> slice_columns(std::vector<CellRef> columns, uint64_t offset, uint64_t length);

// --- The route and the column runs ---------------------------------------------------------------

// The number of pool tasks that assemble `columns` columns of an estimated `estimated_rows` rows
// with `workers` workers: T = min(columns, workers) when 2 x columns > workers, the estimate is at
// least TABLE_SINK_PARALLEL_ROWS and T >= 2; otherwise 0, for the sequential form.
uint64_t table_sink_tasks(uint64_t columns, uint64_t workers, uint64_t estimated_rows) noexcept;

// Chunks per part when a result of few columns gathers its cells in parts on the pool: a part of
// fewer would spend more on its task than on its cells.
inline constexpr uint64_t TABLE_SINK_GATHER_PART_CHUNKS = 256;

// The parts that gather the cells of `chunk_count` chunks when the columns are not assembled one
// per task (`tasks` 0) and there are at least two workers: min(workers, chunk_count /
// TABLE_SINK_GATHER_PART_CHUNKS); below 2, the calling thread joins each column in turn.
uint64_t table_sink_gather_parts(uint64_t tasks, uint64_t workers, uint64_t chunk_count) noexcept;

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
