// The whole-column fallback of the vector program runner: an op that no vector kernel takes runs
// on columns. Its vector operands become columns, its column operands are shared, the op's
// whole-column kernel computes the result, and the result comes back as a column slot.
#pragma once

#include <vector>

#include "error.h"
#include "exec/prog.h"
#include "exec/vm.h"
#include "pipeline/compute.h"

namespace tarvik {

// Counts the op, then runs its kernel over the operand slots (each written, below slots.size()).
// The vectors stay in their slots; every input reference taken is released whatever the kernel
// answers. Col and lit stop: the runner computes them itself.
KernelResult<CellRef> eval_op_on_columns(const Op& op, const Slots& slots, OpCounters& counters,
                                         const ColumnKernels& kernels = engine_column_kernels());

}  // namespace tarvik
