// The sort operator: sort_table orders a whole table by its sort keys and returns the sorted
// columns or streams them into a native sink. It is the last step of the table sink with a
// trailing sort and of the native sink with a trailing sort. The route is chosen in this order:
// the memory budget (a table estimated past it goes to the external sort of exec/extsort), a
// single ascending key already proven in order by its zone maps (the table is emitted as it is),
// packed sort codes with a radix sort, and the key comparators (a selection under a row limit,
// one run per worker merged in a cascade, or one serial sort). Every route gives the same stable
// order, by which each column is reordered and emitted.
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

// A row limit of at most this many rows keeps the sort in memory whatever its size estimate.
inline constexpr uint64_t IN_MEMORY_LIMIT_ROWS = 1'048'576;

// The columns of a sort's result with their names; no columns when a native sink took the rows.
struct SortedTable {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};

// Sorts the table (columns of one lane count, consumed) by the keys in priority order. With a
// writer the sorted rows are pushed into it and the result holds no columns. With a limit only the
// first `limit` rows of the order need to be present and correct (the result may hold more).
// A key naming no column is Type; a table whose estimate exceeds the memory budget is sorted by the
// external sort unless a limit of at most IN_MEMORY_LIMIT_ROWS keeps it in memory; cancellation is
// Cancelled.
// A column with an entry in `row_sources` (empty: none) holds Int row numbers into that Str column
// and stands for the source's rows they name, as a chain of joins hands its text on: its strings
// are read through the numbers and gathered once, in sorted order. A lone key so held is ordered
// by the source's bytes; a key among others, and every such column of a limited sort or one
// pushed into a writer, is gathered before the sort.
Result<SortedTable> sort_table(std::vector<CellRef> columns, std::vector<std::string> names,
                               std::span<const SortKey> keys, QueryContext& ctx, uint64_t stage, uint64_t stages,
                               NativeSinkState* writer, std::optional<uint64_t> limit,
                               std::span<const CellRef> row_sources = {});

// --- Route pieces, exposed so that tests can run each route on the same table --------------------

// The row count times the bytes per row (1 for Bool, 16 for Str, 8 for the rest, at least 1 in
// all), saturating at 2^64 - 1.
uint64_t sort_size_estimate(std::span<const CellRef> columns, uint64_t rows);

// Whether the zone-map skip may emit the table unchanged for this single ascending key: its
// blocks prove the order, and for a Float key no block's range holds 0.0, since -0.0 sorts before
// +0.0 on every other route while the zone maps count them as equal.
bool zone_maps_allow_skip(const Cell* key_column);

// The first min(limit, rows) rows of the stable order of rows 0 .. rows - 1 under the keys, by a
// selection and a sort of only the selected rows. The sort operator's limit route and the eager
// top-k call it.
BlockVector<uint64_t> select_first_rows(std::span<const PreparedSortKey> keys, uint64_t rows, uint64_t limit);

// --- Reordering and output -------------------------------------------------------------------------

// Rebuilds every column in `order` (entry i names the input row of output row i), on up to
// `workers` pool workers by slices of rows of every column (kernels/permute), and emits them.
// Columns marked in `ready` (empty: none) are already in that order and are emitted as they are.
Result<SortedTable> reorder_and_emit(std::span<const uint64_t> order, std::vector<CellRef> columns,
                                     std::vector<std::string> names, uint64_t rows, QueryContext& ctx,
                                     NativeSinkState* writer, uint64_t workers, const std::vector<uint8_t>& ready = {});

// Hands the columns out: to the caller (blocks done rises by one per column), or block row by
// block row into the writer, the cancel flag read before each push. Columns whose blocks do not
// line up with the first column's are re-cut to its block lengths first, so that every pushed
// batch covers the same rows. Rows out rises by `rows` on success.
Result<SortedTable> emit_sorted_columns(std::vector<CellRef> columns, std::vector<std::string> names, uint64_t rows,
                                        QueryContext& ctx, NativeSinkState* writer);

}  // namespace tarvik
