// Block lists: a column as the ordered list of standalone leaf cells, one per block of at most
// BLOCK_LANES rows, and several columns cut at the same row boundaries. Operators that walk whole
// columns block by block (group-by, join, window, sort, concat) read their inputs through these
// instead of walking cell trees.
#pragma once

#include <span>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "builder.h"

namespace tarvik {

// Standalone leaf cells (never a Directory) of the column's kind whose lanes add up to its rows.
using BlockCells = BlockVector<CellRef>;

// The column's block list: leaf cells are shared, constant and sequence pieces become compact
// Constant and Sequence cells, and only all-null pieces are decoded and re-encoded. An empty
// column gives an empty list.
BlockCells column_block_cells(const Cell* column);

// The block list of each column, in input order.
std::vector<BlockCells> block_lists_of_columns(std::span<const CellRef> columns);

// The block lists of columns of equal row count, all cut at the same boundaries. Lists that agree
// come back as they are; otherwise every column without the standard cut (full blocks but the last)
// is rebuilt with it.
std::vector<BlockCells> align_column_blocks(std::span<const CellRef> columns);

// An empty builder for a column kind (Table columns never reach here).
ColumnBuilder new_builder_for_kind(Kind kind);

}  // namespace tarvik
