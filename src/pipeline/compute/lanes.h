// Lane readers and the small routines the vector kernels share: a LaneReader reads one numeric
// operand lane by lane whatever its lane form, merge_validity gives the validity of a two-operand
// result, text_lane_at reads one text lane, and the clone routines copy validity, narrow lanes and
// runs so a result can keep its operand's compact form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pipeline/vector.h"

namespace tarvik {

// A borrowed reader over the lanes of one numeric operand; it copies nothing and lives no longer
// than the vector it was made from.
struct LaneReader {
  struct Ints {
    const int64_t* values;
    uint64_t length;
  };
  struct IntConst {
    bool valid;
    int64_t value;
  };
  struct Seq {
    int64_t start;
    int64_t step;
  };
  struct ForInts {
    int64_t base;
    const NarrowLanes* offsets;
  };
  struct DeltaInts {
    const DeltaLanes* delta;
  };
  struct RleInts {
    const RleLanes* rle;
  };
  struct IntDict {
    const DictIntLanes* dict;
  };
  struct Floats {
    const double* values;
    uint64_t length;
  };
  struct FloatConst {
    bool valid;
    double value;
  };
  std::variant<Ints, IntConst, Seq, ForInts, DeltaInts, RleInts, IntDict, Floats, FloatConst> reader;

  // The integer readers are the first seven variants.
  bool is_int() const noexcept { return reader.index() < 7; }
};

// The reader of a numeric vector (integer forms, Float, a numeric or null Const), or none.
std::optional<LaneReader> lane_reader(const Vector& vector);
// The value of lane i of an integer reader; an invalid IntConst reads 0.
int64_t int_lane_at(const LaneReader& reader, uint64_t i);
// The value of lane i of any reader, integers converted to the nearest double.
double float_lane_at(const LaneReader& reader, uint64_t i);

// The shape in which a typed kernel reads one operand: a list of floats, a list of 64-bit
// integers, frame-of-reference offsets of 1, 2 or 4 bytes over a base, or one value for every lane.
// The typed families (arithmetic, comparison) are tables indexed by the two operands' forms.
enum class KernelForm : uint8_t { F64 = 0, I64 = 1, U8 = 2, U16 = 3, U32 = 4, Scalar = 5 };

// One operand as a typed kernel reads it; it borrows the lists of the reader it came from. The
// lane value of a list form is base + lane (wrapping in 64 bits) for the integer forms.
struct KernelOperand {
  KernelForm form = KernelForm::Scalar;
  const void* lanes = nullptr;
  uint64_t length = 0;
  int64_t base = 0;
  int64_t integer = 0;  // the value of an integer Scalar
  double number = 0.0;  // the value of a Scalar as a float (an integer rounded to the nearest)
  bool float_scalar = false;
};

// The kernel form of a reader: Floats F64, Ints I64 (base 0), ForInts U8, U16 or U32 with its base,
// a valid constant Scalar; none for the forms without a typed kernel (Seq, Delta, Rle, DictInt and
// a null constant).
std::optional<KernelOperand> kernel_operand(const LaneReader& reader);

// A lane of a typed kernel's list as the value it stands for: an integer lane rebuilt as base +
// offset with 64-bit wrap-around (and, as a float, then rounded to the nearest f64); a float lane
// itself.
template <class T>
int64_t int_of_kernel_lane(T lane, uint64_t base) noexcept {
  return static_cast<int64_t>(base + static_cast<uint64_t>(lane));
}
template <class T>
double float_of_kernel_lane(T lane, uint64_t base) noexcept {
  if constexpr (std::is_same_v<T, double>) {
    return lane;
  } else {
    return static_cast<double>(int_of_kernel_lane(lane, base));
  }
}

inline constexpr const char* CONST_X_CONST = "const x const collapses before the flat path";

// The kernels of one typed family instantiated for every pair of lane types, indexed by kernel form
// from `First`: lists[l][r] = Family::lists<L, R> (two list operands), scalars[l] =
// Family::scalar<L> (a list with a scalar on either side). The family's loops are written once;
// each entry is one straight instance of them.
template <class Family, KernelForm First, class... LaneTypes>
struct KernelTables {
  template <class L>
  static constexpr auto row() {
    return std::array{&Family::template lists<L, LaneTypes>...};
  }
  static constexpr auto lists = std::array{row<LaneTypes>()...};
  static constexpr auto scalars = std::array{&Family::template scalar<LaneTypes>...};

  // The n lanes of the kernel of the two operands' forms (one side at most a Scalar, whose value
  // scalar_value gives), or none when a list holds fewer than n lanes.
  template <class Out, class Code, class ScalarValue>
  static std::optional<BlockVector<Out>> run(Code code, const KernelOperand& left, const KernelOperand& right,
                                             uint64_t n, ScalarValue scalar_value) {
    const bool left_scalar = left.form == KernelForm::Scalar;
    const bool right_scalar = right.form == KernelForm::Scalar;
    if (left_scalar && right_scalar) stop_unreachable(CONST_X_CONST);
    if ((!left_scalar && left.length < n) || (!right_scalar && right.length < n)) return std::nullopt;
    const auto index = [](KernelForm form) { return static_cast<size_t>(form) - static_cast<size_t>(First); };
    BlockVector<Out> out(n);
    if (right_scalar) {
      scalars[index(left.form)](code, left, scalar_value(right), false, n, out.data());
    } else if (left_scalar) {
      scalars[index(right.form)](code, right, scalar_value(left), true, n, out.data());
    } else {
      lists[index(left.form)][index(right.form)](code, left, right, n, out.data());
    }
    return out;
  }
};

// The validity of a result computed lane by lane from a and b over n lanes (absent: all valid).
std::optional<BlockVector<uint8_t>> merge_validity(const Vector& a, const Vector& b, uint64_t n);

// Lane i of a Str vector, or none when it is null; `buffer` holds the bytes of an 8-byte word.
std::optional<std::string_view> text_lane_at(const Vector& vector, uint64_t i, char (&buffer)[8]);

// The validity of the first n rows of a DictStr vector whose dictionary is held as views: its own
// list, and null where a row's code names a null entry (or no entry), so that such a row is null for
// every op alike. None when no row is null.
std::optional<BlockVector<uint8_t>> dict_str_validity(const Vector& vector, uint64_t n);

BlockVector<uint8_t> clone_bytes(std::span<const uint8_t> bytes);
NarrowLanes clone_narrow_lanes(const NarrowLanes& lanes);
RleLanes clone_rle_runs(const RleLanes& rle);

}  // namespace tarvik
