// Block boundaries of whole columns: the lane counts of a column's blocks, a column re-cut at given
// block lengths, two equally long columns brought to common boundaries, and a row range cut out of a
// column sharing every block that lies wholly inside it. Two-column kernels align their operands
// before they walk them block by block; the table source re-cuts columns to its morsels and the
// table's row selection slices every column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "alloc.h"
#include "blockpool.h"

namespace tarvik {

// Which of two operands align_pair re-cuts: the one whose kind ranks lower (Bool 0; Int, Float,
// Date, Timestamp, Time 1; Str 2; Table 3), the left one on a tie.
uint8_t recut_rank(Kind kind);

// The lane counts of the column's blocks in row order: a Directory's children, any other column cut
// into BLOCK_LANES, the last piece shorter. Empty for 0 lanes.
BlockVector<uint64_t> chunk_lengths(const Cell* column);

// Whether row r of the column is lane r mod BLOCK_LANES of child r / BLOCK_LANES: a Directory whose
// children hold BLOCK_LANES lanes each but the last, which holds the rest (1 to BLOCK_LANES). A
// join's output may hold shorter children in the middle; code that finds a row's block by division
// first asks this, and re-cuts or searches when it is not so.
bool directory_is_standard(const Cell* column);

// A new column of the same kind, values and nulls whose blocks have exactly `lengths` lanes (which
// add up to its lane count; a list that does not stops). Sequence and null-free Constant columns
// are cut into Sequence and Constant pieces without decoding a lane, GlobalDict strings into
// GlobalDict blocks over their dictionary; any other column is decoded once and its pieces rebuilt.
CellRef rechunk_column(const Cell* column, std::span<const uint64_t> lengths);

// Where each block of the column starts: one entry per Directory child, then the lane count;
// {0, lanes} for any other cell.
BlockVector<uint64_t> column_block_starts(const Cell* column);

// Nothing when the two columns differ in length or already share their block boundaries (in
// particular when neither is a Directory); else both, in argument order, where the one of lower
// recut_rank is re-cut to the other's boundaries and the other is shared.
std::optional<std::pair<CellRef, CellRef>> align_pair(const Cell* left, const Cell* right);

// Rows [offset, offset + length) of the column, clamped to it (the sum saturates, so an overflowing
// length slices to the end). Directory children wholly inside are shared, at most the two boundary
// blocks are rebuilt; a Sequence or null-free Constant gives a Sequence or Constant of the slice.
// The whole column gives the column itself, an empty range an empty Plain cell of the kind.
CellRef slice_column(const Cell* column, uint64_t offset, uint64_t length);

}  // namespace tarvik
