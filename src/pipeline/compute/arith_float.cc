// The typed float kernels of vector arithmetic: one loop per pair of kernel forms (float lists,
// 64-bit integer lists, frame-of-reference offsets, a scalar), each lane read as its f64 and
// combined by the whole-column float functors, in one table.
#include "kernels/dyad.h"
#include "pipeline/compute/arith.h"

namespace tarvik {

namespace {

struct FloatFamily {
  template <class L, class R>
  static void lists(ArithOp op, const KernelOperand& left, const KernelOperand& right, uint64_t n, double* out) {
    const L* a = static_cast<const L*>(left.lanes);
    const R* b = static_cast<const R*>(right.lanes);
    const auto left_base = static_cast<uint64_t>(left.base);
    const auto right_base = static_cast<uint64_t>(right.base);
    with_float_arith_op(op, [&](auto f) {
      for (uint64_t i = 0; i < n; ++i) out[i] = f(float_of_kernel_lane(a[i], left_base), float_of_kernel_lane(b[i], right_base));
    });
  }

  template <class T>
  static void scalar(ArithOp op, const KernelOperand& list, double scalar, bool scalar_left, uint64_t n, double* out) {
    const T* lanes = static_cast<const T*>(list.lanes);
    const auto base = static_cast<uint64_t>(list.base);
    with_float_arith_op(op, [&](auto f) {
      if (scalar_left) {
        for (uint64_t i = 0; i < n; ++i) out[i] = f(scalar, float_of_kernel_lane(lanes[i], base));
      } else {
        for (uint64_t i = 0; i < n; ++i) out[i] = f(float_of_kernel_lane(lanes[i], base), scalar);
      }
    });
  }
};

// Indexed by kernel form: F64, I64, U8, U16, U32.
using FloatKernels = KernelTables<FloatFamily, KernelForm::F64, double, int64_t, uint8_t, uint16_t, uint32_t>;

}  // namespace

std::optional<BlockVector<double>> float_arith_typed(ArithOp op, const KernelOperand& left,
                                                     const KernelOperand& right, uint64_t n) {
  return FloatKernels::run<double>(op, left, right, n, [](const KernelOperand& scalar) { return scalar.number; });
}

BlockVector<double> float_arith_by_lane(uint64_t n, ArithOp op, const LaneReader& left, const LaneReader& right) {
  BlockVector<double> out(n);
  with_float_arith_op(op, [&](auto f) {
    for (uint64_t i = 0; i < n; ++i) out[i] = f(float_lane_at(left, i), float_lane_at(right, i));
  });
  return out;
}

}  // namespace tarvik
