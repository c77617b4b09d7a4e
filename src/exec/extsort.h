// The external sort: a table whose sort would not fit the memory budget is cut into runs of
// consecutive rows, each run is sorted on its key columns alone and written to a private spill
// directory as a native table of the sorted keys ("__tarvik_key_{}") and the rows' positions
// ("__tarvik_row_idx"); the runs are then read back one block at a time and merged through a heap
// of run heads. The merged order is the stable order of the whole table; it reaches a SortSink
// as batches of up to 2048 row numbers of the table, which stays in memory (the table route
// spools the order to a file beside the runs and gathers one column at a time from it, the native
// sink gathers in slices). sort_table (exec/sort) calls external_sort_table for a table over the
// budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/sort/compare.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

struct NativeSinkState;

inline constexpr const char* SORT_SPILL_TAG = "sort";
inline constexpr uint64_t SORT_BATCH_ROWS = 2048;
// Runs are made long enough that a sort never writes more than this many of them.
inline constexpr uint64_t MAX_SORT_RUNS = 1024;
inline constexpr const char* SORT_KEY_COLUMN_PREFIX = "__tarvik_key_";
inline constexpr const char* SORT_ROW_INDEX_COLUMN = "__tarvik_row_idx";

// Where the sorted batches go: one call per batch with one column per table column, in table
// order, each holding the batch's rows in output order. The columns belong to the sort; a sink
// that keeps one takes its own reference. An error ends the sort.
class SortSink {
 public:
  virtual ~SortSink() = default;
  virtual Result<void> push(std::span<const CellRef> columns) = 0;
  // The next rows in output order, as row numbers of `table`'s columns; by default they are
  // gathered from every column and pushed.
  virtual Result<void> push_rows(std::span<const CellRef> table, std::span<const uint64_t> rows);
};

// The sink of a sort into a table: per column, the batches' cells in order.
class SortedBatchCollector final : public SortSink {
 public:
  explicit SortedBatchCollector(size_t columns) : chunks(columns) {}
  // collect_sorted_batch: keeps the first min(cells, columns) cells; an empty batch changes nothing.
  Result<void> push(std::span<const CellRef> columns) override;

  std::vector<std::vector<CellRef>> chunks;
};

// The bytes per row the budget is weighed against: 1 per Bool column, 16 per Str column and 8 per
// other column, at least 1.
uint64_t sort_row_width(std::span<const CellRef> columns);

// What forming a run holds per row: each key column's values three times over (taken in row order,
// prepared for the comparator, taken again in sorted order), at sort_row_width's bytes, and four
// row-number words (the run's ids, its sorted positions and ids, and the merge sort's buffer).
inline constexpr uint64_t RUN_KEY_COPIES = 3;
inline constexpr uint64_t RUN_ROW_ID_BYTES = 4 * sizeof(uint64_t);
uint64_t run_row_bytes(std::span<const CellRef> columns, std::span<const uint64_t> key_columns);

// Rows per run: the budget's worth of rows, but at least ceil(rows / MAX_SORT_RUNS) and at least 1.
uint64_t external_run_rows(uint64_t budget, uint64_t row_width, uint64_t rows);

// Row a of x against row b of y, two key columns prepared for one sort key (of one run or of two):
// nulls first, then the value order of the key's variant. Columns of different variants stop.
Ordering compare_rows_across(const SortKeyColumn& x, uint64_t a, const SortKeyColumn& y, uint64_t b);

// The read state of one stored run during the merge: the leaf cells of its columns, the prepared
// keys and row ids of the current block, and how far the merge has read.
struct SpillRunReader {
  std::vector<BlockVector<CellRef>> key_blocks;
  BlockVector<CellRef> row_index_blocks;
  std::vector<SortKeyColumn> block_keys;
  BlockVector<int64_t> block_row_ids;
  uint64_t block = 0;
  uint64_t position = 0;
  uint64_t consumed = 0;
  uint64_t rows = 0;
  // The table rows the run was formed from, [first_row, first_row + rows); a row id outside them,
  // or met twice, is a damaged run.
  uint64_t first_row = 0;
  BlockVector<uint8_t> seen;
  // The dictionaries the run's key blocks share, decoded at the first block that reads them; the
  // cells they are keyed by live in key_blocks as long as the reader.
  std::shared_ptr<SortKeyDictCaches> dictionaries = std::make_shared<SortKeyDictCaches>();

  bool live() const noexcept { return consumed < rows; }
};

// Reads stored run `run` back, checked against what was written: its row count, its columns
// (kinds as the table's key columns, one Int row-index column), and blocks of equal lanes in every
// column. A run lacking a key column is "spill run missing key", lacking its row index "spill run
// missing index", anything else that does not match "spill run corrupt" (Format errors).
Result<SpillRunReader> open_spill_run(const std::string& path, std::span<const Kind> key_kinds, uint64_t first_row,
                                      uint64_t rows);

// Prepares reader.block's keys and row ids; past the last block both lists become empty. Row ids
// outside the run or repeated are "spill run corrupt".
Result<void> load_run_block(SpillRunReader& reader);

// The whole sort in an existing directory, which keeps its runs. Every row reaches the sink once,
// in batches of SORT_BATCH_ROWS and a shorter last one; a table without rows makes no call.
// Cancelled when the context's cancel flag is set before a run is formed or a row is merged.
Result<void> external_sort_in(const std::string& directory, std::span<const CellRef> columns,
                              std::span<const uint64_t> key_columns, std::span<const uint8_t> descending,
                              uint64_t rows, uint64_t budget, QueryContext& ctx, SortSink& sink);

// The same in a fresh spill directory (tag "sort"), removed on every way out, with the process
// memory budget.
Result<void> external_sort(std::span<const CellRef> columns, std::span<const uint64_t> key_columns,
                           std::span<const uint8_t> descending, uint64_t rows, QueryContext& ctx, SortSink& sink);

// Test hook: called with the run directory once every run of a sort is written and before the
// first is read back; nullptr turns it off. Returns the hook it replaces.
using SortRunsWrittenHook = void (*)(const std::string& directory);
SortRunsWrittenHook set_sort_runs_written_hook(SortRunsWrittenHook hook) noexcept;

// sort_table's route for a table over the budget: the sorted columns with their names, or, with a
// writer, every batch appended to it and no columns. Rows out rises by `rows` on success.
struct SortedTable;
Result<SortedTable> external_sort_table(std::vector<CellRef> columns, std::vector<std::string> names,
                                        std::span<const uint64_t> key_columns, std::span<const SortKey> keys,
                                        QueryContext& ctx, NativeSinkState* writer);

}  // namespace tarvik
