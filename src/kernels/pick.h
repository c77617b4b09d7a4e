// The conditional pick behind if_else: for every row the lane of `then` where the Bool `cond` is
// true and of `otherwise` where it is false, null where `cond` is null or the chosen lane is null.
#pragma once

#include <span>

#include "alloc.h"
#include "error.h"
#include "exec/prog.h"

namespace tarvik {

// Kinds first (Bool cond, branches of one kind and not Table: Type), then lengths (each n or 1,
// n the longest: Shape). The result has the kind of `then`, built in blocks of BLOCK_LANES rows.
KernelResult<CellRef> pick_column(const Cell* cond, const Cell* then, const Cell* otherwise);

// The entry of the if_else op in the table of column kernels: inputs cond, then, otherwise.
KernelResult<CellRef> pick_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
