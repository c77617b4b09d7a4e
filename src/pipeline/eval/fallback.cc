/*
 * Each operand becomes an owned column reference first, and the kernel then works on bare pointers
 * borrowed from those references.
 */
#include "pipeline/eval/fallback.h"

#include "pipeline/vector.h"

namespace tarvik {

KernelResult<CellRef> eval_op_on_columns(const Op& op, const Slots& slots, OpCounters& counters,
                                         const ColumnKernels& kernels) {
  counters.add(op.kind);
  if (op.kind == OpKind::Col || op.kind == OpKind::Lit) stop_unreachable("handled above");
  std::vector<CellRef> held;
  for (uint64_t operand : op.operands()) {
    if (operand >= slots.size()) stop_index_out_of_bounds(operand, slots.size());
    const Slot& slot = slots[operand];
    if (const auto* column = std::get_if<CellRef>(&slot)) {
      held.push_back(*column);
    } else if (const auto* vector = std::get_if<VectorRef>(&slot)) {
      held.push_back(vector_into_column(**vector));
    } else {
      stop(SLOTS_WRITTEN_BEFORE_USE);
    }
  }
  // The kernel takes bare pointers, so `held` has to outlive the call. An operand named twice is
  // held twice, and the inputs keep the op's operand order.
  std::vector<const Cell*> inputs;
  inputs.reserve(held.size());
  for (const CellRef& column : held) inputs.push_back(column.get());
  return run_column_kernel(op, inputs, kernels);
}

}  // namespace tarvik
