// Sorting row numbers by prepared keys: sort_rows sorts one slice in place with a comparator
// instance chosen once for the keys; the parallel form sorts one run of consecutive rows per
// worker on scoped threads (sort_run_task) and merges the runs on the calling thread in a cascade
// of pairwise merges (merge_run_cascade). Every form gives the order of one stable sort of all
// rows. The sort operator calls these on its comparator route.
#pragma once

#include <cstdint>
#include <span>

#include "blockpool.h"
#include "error.h"
#include "exec/sort/compare.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// Slices of at most this many rows are sorted by insertion, longer ones by a stable merge sort.
inline constexpr uint64_t INSERTION_SORT_MAX_ROWS = 20;
// A merge reads the cancel flag each time its output grows by this many rows.
inline constexpr uint64_t MERGE_CANCEL_ROWS = 65'536;

using RowRun = BlockVector<uint64_t>;

// Sorts the row numbers stably by the keys. One key goes through its variant's single-key
// comparator (without validity tests when the column has no null); several keys, or none,
// through compare_rows.
void sort_rows(std::span<uint64_t> rows, std::span<const PreparedSortKey> keys);

// The row numbers start to end - 1, sorted.
RowRun sort_run_task(std::span<const PreparedSortKey> keys, uint64_t start, uint64_t end);

// Merges runs of ascending row ranges (run 0 the lowest) pairwise, level by level, into one run;
// on a tie the earlier run's row comes first. Reports Cancelled when the context's cancel flag is
// set after a level or at a multiple of MERGE_CANCEL_ROWS output rows of one merge.
Result<RowRun> merge_run_cascade(BlockVector<RowRun> runs, std::span<const PreparedSortKey> keys,
                                 const QueryContext& ctx);

// The parallel form: min(workers, rows) runs of consecutive rows (split_evenly), each sorted on a
// scoped thread, then the cancel flag, then the cascade. Requires rows >= 1.
Result<RowRun> sort_rows_in_runs(std::span<const PreparedSortKey> keys, uint64_t rows, uint64_t workers,
                                 const QueryContext& ctx);

}  // namespace tarvik
