// Re-cutting and joining whole columns without looking at their values where the blocks allow it:
// the table source cuts columns to its morsel lengths, and the table sink joins the chunks its
// workers collected into the result's columns.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "error.h"

namespace tarvik {

// The column cut into blocks of exactly `lengths` lanes (which sum to its lane count): a Directory of
// those blocks, or the one block when there is one length.
KernelResult<CellRef> rechunk_column(const Cell* column, std::span<const uint64_t> lengths);

// The columns (all of `kind`) one after the other, sharing their blocks: the one column itself, or a
// Directory of every leaf of every column in order. Empty columns are left out; none at all gives an
// empty column of the kind.
CellRef concat_columns(Kind kind, std::span<const CellRef> columns);

}  // namespace tarvik
