// Gathering rows of a column by row index, and GlobalDict blocks over a shared dictionary. The frame
// renderer takes the rows it prints with take_rows, upsert gathers the batch rows it appends, and
// append re-cuts dictionary codes into blocks with build_global_dict_block.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "error.h"

namespace tarvik {

// Message of an index at or past the column's length: a caller broke its own invariant.
inline constexpr const char* TAKE_INDEX_OUT_OF_RANGE = "take index {} out of range for len {}";

// A new column of the column's kind whose row i is row indices[i] of `column` (repeats and any
// order allowed; nulls stay null). Only the blocks that hold requested rows are decoded, each at
// most once. A Str column whose blocks share one global dictionary gives GlobalDict blocks over
// that dictionary unless the take is very sparse. A Table column is Type; an index at or past the
// column's length stops.
KernelResult<CellRef> take_rows(const Cell* column, std::span<const uint64_t> indices);

// One GlobalDict block of codes.size() lanes (1 to BLOCK_LANES) over `dictionary`, which keeps its
// owner's reference; the block takes a reference of its own. validity[i] is 1 for a valid lane; the
// block carries a mask only when some lane is null.
CellRef build_global_dict_block(std::span<const uint32_t> codes, std::span<const uint8_t> validity, Cell* dictionary);

// A Str column of GlobalDict blocks of BLOCK_LANES lanes (the last one shorter) over `dictionary`;
// codes and validity have one entry per row. No row gives an empty Plain Str cell.
CellRef build_global_dict_column(std::span<const uint32_t> codes, std::span<const uint8_t> validity,
                                 Cell* dictionary);

}  // namespace tarvik
