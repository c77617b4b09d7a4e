// The typed integer kernels of vector arithmetic: one instance of the whole-column lane loops
// (arith_lanes_into, arith_scalar_into) per pair of kernel forms, in one table.
#include <span>

#include "kernels/dyad.h"
#include "pipeline/compute/arith.h"

namespace tarvik {

namespace {

template <class T>
std::span<const T> kernel_lanes(const KernelOperand& operand, uint64_t n) {
  return {static_cast<const T*>(operand.lanes), n};
}

struct IntFamily {
  template <class L, class R>
  static void lists(ArithOp op, const KernelOperand& left, const KernelOperand& right, uint64_t n, int64_t* out) {
    arith_lanes_into<L, R>(op, kernel_lanes<L>(left, n), left.base, kernel_lanes<R>(right, n), right.base, out);
  }
  template <class T>
  static void scalar(ArithOp op, const KernelOperand& list, int64_t scalar, bool scalar_left, uint64_t n,
                     int64_t* out) {
    arith_scalar_into<T>(op, kernel_lanes<T>(list, n), list.base, scalar, scalar_left, out);
  }
};

// Indexed by kernel form from I64: I64, U8, U16, U32.
using IntKernels = KernelTables<IntFamily, KernelForm::I64, int64_t, uint8_t, uint16_t, uint32_t>;

}  // namespace

std::optional<BlockVector<int64_t>> int_arith_typed(ArithOp op, const LaneReader& left, const LaneReader& right,
                                                    uint64_t n) {
  if (op == ArithOp::Div) stop_unreachable(DIV_LOWERS_TO_F64);
  const std::optional<KernelOperand> a = kernel_operand(left);
  const std::optional<KernelOperand> b = kernel_operand(right);
  if (!a || !b || a->form == KernelForm::F64 || b->form == KernelForm::F64 || a->float_scalar || b->float_scalar) {
    return std::nullopt;
  }
  return IntKernels::run<int64_t>(op, *a, *b, n, [](const KernelOperand& scalar) { return scalar.integer; });
}

BlockVector<int64_t> int_arith_by_lane(uint64_t n, ArithOp op, const LaneReader& left, const LaneReader& right) {
  BlockVector<int64_t> out(n);
  with_int_arith_op(op, [&](auto f) {
    for (uint64_t i = 0; i < n; ++i) out[i] = f(int_lane_at(left, i), int_lane_at(right, i));
  });
  return out;
}

}  // namespace tarvik
