// The typed select kernels of if_else: one straight loop per pair of branch kernel forms, in two
// tables (the float family reads every form and rounds integer lanes to the nearest double; the
// integer family reads the integer forms and never converts), plus the constant/constant fill.
#include <type_traits>

#include "pipeline/compute/select.h"

namespace tarvik {

namespace {

// The value of lane i of a list form: the float itself, or base + lane in 64 wrapping bits.
template <class Out, class Lane>
inline Out lane_value(const Lane* lanes, int64_t base, uint64_t i) {
  if constexpr (std::is_same_v<Lane, double>) {
    return lanes[i];
  } else {
    const auto value = static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(lanes[i]));
    return static_cast<Out>(value);
  }
}

template <class Lane>
const Lane* lanes_of(const KernelOperand& operand) {
  return static_cast<const Lane*>(operand.lanes);
}

// The loops of one family: lane i is `then`'s where the condition byte is non-zero, else
// `otherwise`'s. The select is a conditional move, so the loops have no branch per lane.
template <class Out>
struct SelectFamily {
  template <class Then, class Otherwise>
  static void lists(const uint8_t* cond, const KernelOperand& then, const KernelOperand& otherwise, uint64_t n,
                    Out* out) {
    const Then* a = lanes_of<Then>(then);
    const Otherwise* b = lanes_of<Otherwise>(otherwise);
    for (uint64_t i = 0; i < n; ++i) {
      const Out x = lane_value<Out>(a, then.base, i);
      const Out y = lane_value<Out>(b, otherwise.base, i);
      out[i] = cond[i] != 0 ? x : y;
    }
  }
  // One list and one constant; `scalar_then` says which side the constant is.
  template <class Lane>
  static void scalar(const uint8_t* cond, const KernelOperand& list, Out scalar, bool scalar_then, uint64_t n,
                     Out* out) {
    const Lane* lanes = lanes_of<Lane>(list);
    if (scalar_then) {
      for (uint64_t i = 0; i < n; ++i) {
        const Out y = lane_value<Out>(lanes, list.base, i);
        out[i] = cond[i] != 0 ? scalar : y;
      }
    } else {
      for (uint64_t i = 0; i < n; ++i) {
        const Out x = lane_value<Out>(lanes, list.base, i);
        out[i] = cond[i] != 0 ? x : scalar;
      }
    }
  }
};

// Indexed by kernel form: from F64 (F64, I64, U8, U16, U32) and from I64 (I64, U8, U16, U32).
using FloatSelectKernels = KernelTables<SelectFamily<double>, KernelForm::F64, double, int64_t, uint8_t, uint16_t, uint32_t>;
using IntSelectKernels = KernelTables<SelectFamily<int64_t>, KernelForm::I64, int64_t, uint8_t, uint16_t, uint32_t>;

template <class Out, class Tables, class ScalarValue>
std::optional<BlockVector<Out>> run_select(std::span<const uint8_t> cond, const KernelOperand& then,
                                           const KernelOperand& otherwise, uint64_t n, ScalarValue scalar_value) {
  if (cond.size() < n) return std::nullopt;
  if (then.form == KernelForm::Scalar && otherwise.form == KernelForm::Scalar) {
    BlockVector<Out> out(n);
    const Out x = scalar_value(then);
    const Out y = scalar_value(otherwise);
    for (uint64_t i = 0; i < n; ++i) out[i] = cond[i] != 0 ? x : y;
    return out;
  }
  return Tables::template run<Out>(cond.data(), then, otherwise, n, scalar_value);
}

}  // namespace

std::optional<BlockVector<int64_t>> select_int_lanes(std::span<const uint8_t> cond, const LaneReader& then,
                                                     const LaneReader& otherwise, uint64_t n) {
  const std::optional<KernelOperand> a = kernel_operand(then);
  const std::optional<KernelOperand> b = kernel_operand(otherwise);
  const auto integer = [](const std::optional<KernelOperand>& operand) {
    return operand && operand->form != KernelForm::F64 && !operand->float_scalar;
  };
  if (!integer(a) || !integer(b)) return std::nullopt;
  return run_select<int64_t, IntSelectKernels>(cond, *a, *b, n,
                                               [](const KernelOperand& scalar) { return scalar.integer; });
}

std::optional<BlockVector<double>> select_float_lanes(std::span<const uint8_t> cond, const LaneReader& then,
                                                      const LaneReader& otherwise, uint64_t n) {
  const std::optional<KernelOperand> a = kernel_operand(then);
  const std::optional<KernelOperand> b = kernel_operand(otherwise);
  if (!a || !b) return std::nullopt;
  return run_select<double, FloatSelectKernels>(cond, *a, *b, n,
                                                [](const KernelOperand& scalar) { return scalar.number; });
}

}  // namespace tarvik
