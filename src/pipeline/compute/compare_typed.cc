// The typed comparison kernels of vector comparisons: one generic loop per family (integers as
// signed 64-bit values, numbers as f64), instantiated for every pair of kernel forms into a table;
// the operator is chosen once per call, outside the lane loop. Also the per-lane loops they must
// agree with and the byte kernels of Bool comparisons.
#include <algorithm>

#include "kernels/cmp.h"
#include "pipeline/compute/compare.h"

namespace tarvik {

namespace {

// How a family reads one lane of its list: the rebuilt integer or the f64.
struct IntValue {
  template <class T>
  static int64_t of(T lane, uint64_t base) noexcept {
    return int_of_kernel_lane(lane, base);
  }
};
struct FloatValue {
  template <class T>
  static double of(T lane, uint64_t base) noexcept {
    return float_of_kernel_lane(lane, base);
  }
};

// The comparison loops of one family; a scalar on the left is the same question as the scalar on
// the right under the mirrored operator.
template <class Value, class Scalar>
struct CmpFamily {
  template <class L, class R>
  static void lists(CmpOp op, const KernelOperand& left, const KernelOperand& right, uint64_t n, uint8_t* out) {
    const L* a = static_cast<const L*>(left.lanes);
    const R* b = static_cast<const R*>(right.lanes);
    const auto left_base = static_cast<uint64_t>(left.base);
    const auto right_base = static_cast<uint64_t>(right.base);
    with_cmp(op, [&](auto cmp) {
      for (uint64_t i = 0; i < n; ++i) out[i] = cmp(Value::of(a[i], left_base), Value::of(b[i], right_base));
    });
  }

  template <class T>
  static void scalar(CmpOp op, const KernelOperand& list, Scalar scalar, bool scalar_left, uint64_t n, uint8_t* out) {
    const T* lanes = static_cast<const T*>(list.lanes);
    const auto base = static_cast<uint64_t>(list.base);
    with_cmp(scalar_left ? cmp_mirror(op) : op, [&](auto cmp) {
      for (uint64_t i = 0; i < n; ++i) out[i] = cmp(Value::of(lanes[i], base), scalar);
    });
  }
};
using IntCmpFamily = CmpFamily<IntValue, int64_t>;
using FloatCmpFamily = CmpFamily<FloatValue, double>;

// Indexed by kernel form from I64 (I64, U8, U16, U32) and from F64 (F64, I64, U8, U16, U32).
using IntCmpKernels = KernelTables<IntCmpFamily, KernelForm::I64, int64_t, uint8_t, uint16_t, uint32_t>;
using FloatCmpKernels = KernelTables<FloatCmpFamily, KernelForm::F64, double, int64_t, uint8_t, uint16_t, uint32_t>;

bool int_kernel_form(const KernelOperand& operand) {
  return operand.form != KernelForm::F64 && !operand.float_scalar;
}

template <class Read>
BlockVector<uint8_t> cmp_by_lane(CmpOp op, uint64_t n, Read read) {
  BlockVector<uint8_t> out(n);
  with_cmp(op, [&](auto cmp) {
    for (uint64_t i = 0; i < n; ++i) {
      const auto [a, b] = read(i);
      out[i] = cmp(a, b);
    }
  });
  return out;
}

template <class Cmp>
BlockVector<uint8_t> bytes_with_bytes(std::span<const uint8_t> left, std::span<const uint8_t> right, uint64_t n,
                                      Cmp cmp) {
  if (left.size() < n) stop_index_out_of_bounds(n - 1, left.size());
  if (right.size() < n) stop_index_out_of_bounds(n - 1, right.size());
  BlockVector<uint8_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = cmp(left[i], right[i]);
  return out;
}

template <class Cmp>
BlockVector<uint8_t> bytes_with_scalar(std::span<const uint8_t> lanes, uint8_t scalar, uint64_t n, Cmp cmp) {
  if (lanes.size() < n) stop_index_out_of_bounds(n - 1, lanes.size());
  BlockVector<uint8_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = cmp(lanes[i], scalar);
  return out;
}

}  // namespace

std::optional<BlockVector<uint8_t>> int_cmp_typed(CmpOp op, const KernelOperand& left, const KernelOperand& right,
                                                  uint64_t n) {
  if (!int_kernel_form(left) || !int_kernel_form(right)) return std::nullopt;
  return IntCmpKernels::run<uint8_t>(op, left, right, n, [](const KernelOperand& scalar) { return scalar.integer; });
}

std::optional<BlockVector<uint8_t>> float_cmp_typed(CmpOp op, const KernelOperand& left, const KernelOperand& right,
                                                    uint64_t n) {
  return FloatCmpKernels::run<uint8_t>(op, left, right, n, [](const KernelOperand& scalar) { return scalar.number; });
}

BlockVector<uint8_t> int_cmp_by_lane(CmpOp op, const LaneReader& left, const LaneReader& right, uint64_t n) {
  return cmp_by_lane(op, n, [&](uint64_t i) { return std::pair{int_lane_at(left, i), int_lane_at(right, i)}; });
}

BlockVector<uint8_t> float_cmp_by_lane(CmpOp op, const LaneReader& left, const LaneReader& right, uint64_t n) {
  return cmp_by_lane(op, n, [&](uint64_t i) { return std::pair{float_lane_at(left, i), float_lane_at(right, i)}; });
}

BlockVector<uint8_t> collect_bytes_eq_bytes(std::span<const uint8_t> left, std::span<const uint8_t> right, uint64_t n) {
  return bytes_with_bytes(left, right, n, std::equal_to<>{});
}
BlockVector<uint8_t> collect_bytes_ne_bytes(std::span<const uint8_t> left, std::span<const uint8_t> right, uint64_t n) {
  return bytes_with_bytes(left, right, n, std::not_equal_to<>{});
}
BlockVector<uint8_t> collect_bytes_eq_scalar(std::span<const uint8_t> lanes, uint8_t scalar, uint64_t n) {
  return bytes_with_scalar(lanes, scalar, n, std::equal_to<>{});
}
BlockVector<uint8_t> collect_bytes_ne_scalar(std::span<const uint8_t> lanes, uint8_t scalar, uint64_t n) {
  return bytes_with_scalar(lanes, scalar, n, std::not_equal_to<>{});
}

BlockVector<uint8_t> collect_bool_cmp(CmpOp op, const Vector& left, const Vector& right, uint64_t n) {
  const uint8_t flip = op == CmpOp::Eq ? 1 : 0;
  BlockVector<uint8_t> out(n);
  const bool read = with_bool_reader(left, [&](auto a) {
    with_bool_reader(right, [&](auto b) {
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(((a(i) ^ b(i)) & 1) ^ flip);
    });
  });
  if (!read) stop_unreachable("Bool comparisons read Bool sources");
  return out;
}

}  // namespace tarvik
