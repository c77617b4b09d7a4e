// The null and NaN tests over whole columns, and the Bool column made from one value byte and one
// validity byte per row that they (and the membership kernel) produce, cut into blocks of
// BLOCK_LANES rows counted from row 0 whatever the input's blocks.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "error.h"
#include "exec/prog.h"

namespace tarvik {

// Blocks over min(ceil(n / BLOCK_LANES), ceil(a / BLOCK_LANES)) of them for a value bytes and n
// validity bytes (non-zero valid); no validity byte gives an empty Bool column. Never fails.
CellRef bool_column_from_bytes(std::span<const uint8_t> values, std::span<const uint8_t> validity);

// True where a Float lane is NaN (any sign or payload), null where it is null; Type for any other
// kind, Int included.
KernelResult<CellRef> is_nan_column(const Cell* column);
// True where a lane is null; never null itself. Type for a Table column.
KernelResult<CellRef> is_null_column(const Cell* column);

// The entries in the table of column kernels.
KernelResult<CellRef> is_nan_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> is_null_op(const Op& op, std::span<const Cell* const> inputs);

// The one input of a one-column kernel's op.
const Cell* single_kernel_input(std::span<const Cell* const> inputs);

}  // namespace tarvik
