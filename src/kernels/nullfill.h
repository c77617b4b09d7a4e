// Null replacement over whole columns: fill_null gives every null row one literal of the column's
// kind, nan_to_null makes the NaN rows of a Float column null. Non-text columns are flattened and
// rebuilt; a Str column is walked block by block on its encoded cells into one string builder. The
// whole-column program runner, the window evaluator and the pipeline's fallback reach them through
// the table of column kernels.
#pragma once

#include <optional>
#include <span>

#include "alloc.h"
#include "error.h"
#include "exec/prog.h"

namespace tarvik {

// The literal variant that fills a column or vector of each kind (its own kind's); none for Table.
std::optional<LitTag> fill_tag_of(Kind kind);

// The column with every null row holding `fill`, and no null row left. A Str row whose dictionary
// entry is null is filled too. The literal must be of the column's own kind (no conversion: an Int
// for a Float column is Type, so is a null literal); a Table column is Type.
KernelResult<CellRef> fill_null_column(const Cell* column, const LitValue& fill);

// The Float column with its NaN rows (any sign or payload) null; infinities and zeros stay. Type for
// every other kind.
KernelResult<CellRef> nan_to_null_column(const Cell* column);

// The entries in the table of column kernels: one input column; the fill is the op's literal.
KernelResult<CellRef> fill_null_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> nan_to_null_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
