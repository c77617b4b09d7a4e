// Stacking columns of one kind: the rows of the first column, then those of the second, and so on.
// Sinks, joins, group-by finishes, readers and the union of plans join the pieces they produce with
// it. The result shares the inputs' blocks under one Directory; only a result fragmented into far
// more blocks than its rows need is copied into full blocks, on scoped threads when it is large.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "alloc.h"
#include "block_list.h"
#include "error.h"

namespace tarvik {

// A concatenation is rebuilt when its Directory has more than this many times the fewest blocks
// its rows could fill.
inline constexpr uint64_t CONCAT_FRAGMENTATION_FACTOR = 8;

// Takes over the list and releases every column in it on every path. An empty list, a Table first
// column or a column of another kind than the first (Int and Date differ; the columns after it are
// not looked at) is Type. When every column is empty the first is returned; otherwise empty columns
// are dropped and the leaves of the rest are joined: one leaf is returned itself, several make a
// Directory, and a Directory of more than CONCAT_FRAGMENTATION_FACTOR x ceil(rows / BLOCK_LANES)
// children is rebuilt into full blocks, in row ranges on scoped threads from PARALLEL_ROW_THRESHOLD
// rows when more than one worker is configured (the blocks are the same for any worker count).
KernelResult<CellRef> concat_columns(std::vector<CellRef> columns);

// concat_columns in steps, for a caller that gathers the leaves of many columns in parts on its
// workers (the table sink): append_concat_leaves adds a column of leaves.kind and at least one row
// to the list (a Directory's children, a long column's blocks, else the column itself), and
// join_concat_leaves joins a list of at least one cell as concat_columns does, rebuilding a
// fragmented Directory. Lists gathered in parts are joined by appending their cells in order.
void append_concat_leaves(BlockList& leaves, CellRef column);
CellRef join_concat_leaves(BlockList& leaves);

// For sinks whose list may be empty: no column gives an empty Plain cell of `kind`, any other list
// goes to concat_columns (the columns are borrowed). A column of another kind than `kind` stops.
CellRef concat_columns(Kind kind, std::span<const CellRef> columns);

// A new column of `kind` holding rows [start, end) of the concatenation of `pieces`, whose first row
// is row `first_row` of the concatenation; the pieces hold at least the rows up to `end`. Pieces
// wholly before `start` are not read, the walk stops at the first piece past `end`. Never fails.
CellRef rebuild_chunk(Kind kind, std::span<Cell* const> pieces, uint64_t first_row, uint64_t start, uint64_t end);

// Test hook: the row ranges that parallel rebuilds have run on scoped threads so far, process-wide.
uint64_t concat_parallel_ranges() noexcept;

}  // namespace tarvik
