// In-flight vectors: the value that flows through a pipeline stage in place of a column -- one batch
// column after a selection, or the result of one program op over a batch. A vector keeps, where it
// can, the encoded form of the cell it came from (a constant, a sequence, frame-of-reference lanes,
// runs, dictionary codes, bit-packed booleans, 8-byte string words) so that kernels can work on that
// form without decoding it. Conversions from cells (leaf_into_vector), gathers by index and the way
// back into columns (vector_into_column) live here too; kernels, sinks and sources call them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "alloc.h"
#include "bitpack_fused.h"
#include "blockpool.h"
#include "cmp.h"
#include "error.h"
#include "strviews.h"

namespace tarvik {

// The lane forms. The tags are fixed: conversions and kernels switch on them.
enum class LaneForm : uint64_t {
  Int = 0,
  Float = 1,
  Bool = 2,
  BoolBits = 3,
  DictInt = 4,
  Views = 5,
  Sym8 = 6,
  DictStr = 7,
  Const = 8,
  Seq = 9,
  For = 10,
  Delta = 11,
  Rle = 12,
};

// A text shared between vectors and threads; its count is atomic and it never changes.
using SharedText = std::shared_ptr<const std::string>;

// The value of a Const vector. The tag is not the vector's kind: a Date constant holds Int.
struct ConstValue {
  enum class Tag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3, None = 255 };
  Tag tag = Tag::None;
  int64_t integer = 0;
  double number = 0.0;
  uint8_t boolean = 0;
  SharedText text;

  static ConstValue of_int(int64_t value) { return {Tag::Int, value, 0.0, 0, nullptr}; }
  static ConstValue of_float(double value) { return {Tag::Float, 0, value, 0, nullptr}; }
  static ConstValue of_bool(bool value) { return {Tag::Bool, 0, 0.0, static_cast<uint8_t>(value), nullptr}; }
  static ConstValue of_str(std::string_view value) {
    return {Tag::Str, 0, 0.0, 0, std::make_shared<const std::string>(value)};
  }
  static ConstValue none() { return {}; }
  bool is_none() const noexcept { return tag == Tag::None; }
};

// Offsets or deltas are held in the narrowest of 8-, 16- and 32-bit lanes that fits their bit
// width (NarrowLanes of the fused unpacking routines).
uint64_t narrow_lane_count(const NarrowLanes& narrow) noexcept;
// Lane i zero-extended.
uint64_t narrow_lane_at(const NarrowLanes& narrow, uint64_t i) noexcept;

struct Vector;

// The box through which a vector is shared within its thread: plain (not atomic) counts.
class VectorRef {
 public:
  VectorRef() noexcept = default;
  explicit VectorRef(Vector vector);
  VectorRef(const VectorRef& other) noexcept;
  VectorRef(VectorRef&& other) noexcept : box_(other.box_) { other.box_ = nullptr; }
  VectorRef& operator=(const VectorRef& other) noexcept;
  VectorRef& operator=(VectorRef&& other) noexcept;
  ~VectorRef() { release(); }

  const Vector& operator*() const noexcept;
  const Vector* operator->() const noexcept;
  explicit operator bool() const noexcept { return box_ != nullptr; }
  uint64_t strong_count() const noexcept;
  // The same box (shared, not copied)?
  bool same_box(const VectorRef& other) const noexcept { return box_ == other.box_; }

 private:
  struct Box;
  void release() noexcept;
  Box* box_ = nullptr;
};


// The payload of each lane form, in tag order.
struct IntLanes {
  BlockVector<int64_t> values;
};
struct FloatLanes {
  BlockVector<double> values;
};
struct BoolLanes {
  BlockVector<uint8_t> values;  // 0 or 1
};
struct BoolBitsLanes {
  CellRef cell;  // a Bool cell of encoding BoolBits
};
struct DictIntLanes {
  CellRef cell;                  // an integer Dict cell: one 8-bit code per lane in its payload
  BlockVector<int64_t> values;  // the dictionary, entry k at index k
};
struct ViewsLanes {
  StrViews views;
};
struct Sym8Lanes {
  // Owned words, or a Str cell of encoding Sym8 or Sym8For whose words are read in place.
  std::variant<BlockVector<uint64_t>, CellRef> words;
};
struct DictStrLanes {
  CellRef global_dict;
  CellRef local_dict;
  VectorRef dictionary;  // always a Views vector
  BlockVector<uint32_t> codes;
};
struct ConstLanes {
  uint64_t lanes = 0;
  ConstValue value;
};
struct SeqLanes {
  int64_t start = 0;
  int64_t step = 0;
  uint64_t lanes = 0;
};
struct ForLanes {
  int64_t base = 0;
  NarrowLanes offsets;
};
struct DeltaLanes {
  NarrowLanes deltas;
  BlockVector<int64_t> checkpoints;  // lane 0, 16, 32, ...
  int64_t first = 0;
  int64_t bias = 0;
};
struct RleLanes {
  BlockVector<int64_t> values;
  BlockVector<uint32_t> ends;  // cumulative, exclusive end row of each run
  uint64_t lanes = 0;
};

using Lanes = std::variant<IntLanes, FloatLanes, BoolLanes, BoolBitsLanes, DictIntLanes, ViewsLanes, Sym8Lanes,
                           DictStrLanes, ConstLanes, SeqLanes, ForLanes, DeltaLanes, RleLanes>;

// One batch column or op result in flight. Belongs to the thread that made it.
struct Vector {
  Lanes lanes;
  // One byte per lane (1 valid, 0 null); absent means no lane is null at this level.
  std::optional<BlockVector<uint8_t>> validity;
  Kind kind = Kind::Int;

  LaneForm form() const noexcept { return static_cast<LaneForm>(lanes.index()); }
  template <class Form>
  const Form* get_if() const noexcept {
    return std::get_if<Form>(&lanes);
  }
};

struct VectorRef::Box {
  uint64_t strong;
  uint64_t weak;
  Vector vector;
};
inline const Vector& VectorRef::operator*() const noexcept { return box_->vector; }
inline const Vector* VectorRef::operator->() const noexcept { return &box_->vector; }
inline uint64_t VectorRef::strong_count() const noexcept { return box_ ? box_->strong : 0; }

// --- Lane access -----------------------------------------------------------------------------------

uint64_t lane_count(const Vector& vector);
// Lane i is null at the vector's own level or through its form (a none Const, a null view, a null
// dictionary entry).
bool lane_is_null(const Vector& vector, uint64_t i);

int64_t delta_vector_value_at(const DeltaLanes& delta, uint64_t i);
BlockVector<int64_t> collect_delta_values(const DeltaLanes& delta, uint64_t from, uint64_t to);
int64_t rle_vector_value_at(const RleLanes& rle, uint64_t i);
// Byte j is bit j of a cell's validity mask; n is at most BLOCK_LANES.
BlockVector<uint8_t> validity_bytes_from_mask(uint64_t n, std::span<const uint8_t> mask);

// The 8-byte big-endian word of lane i of a Sym8 form, and the text such a word holds.
uint64_t sym8_word_at(const Sym8Lanes& sym8, uint64_t i);
// The text is the word's bytes from the top down to the first zero byte, copied into `buffer`.
inline std::string_view sym8_word_text(const uint64_t& word, char (&buffer)[8]) {
  constexpr uint64_t LOW_SEVEN = 0x7F7F7F7F7F7F7F7FULL;
  // The top bit of each zero byte, without a branch a byte: the text is the bytes above the highest.
  const uint64_t zero_bytes = ~(((word & LOW_SEVEN) + LOW_SEVEN) | word | LOW_SEVEN);
  const size_t length = zero_bytes == 0 ? 8 : static_cast<size_t>(std::countl_zero(zero_bytes)) / 8;
  const uint64_t bytes = __builtin_bswap64(word);
  std::memcpy(buffer, &bytes, sizeof bytes);
  return {buffer, length};
}
// The inline view of the text a Sym8 word holds: its big-endian bytes without the trailing zero bytes.
inline StrView sym8_word_view(uint64_t word) noexcept {
  StrView view{};
  view.length = word == 0 ? 0 : 8 - static_cast<uint32_t>(std::countr_zero(word) / 8);
  const uint64_t bytes = __builtin_bswap64(word);
  std::memcpy(view.bytes, &bytes, sizeof bytes);
  return view;
}

// --- Conversions -------------------------------------------------------------------------------

// The rows of a cell (a leaf or a Directory) as a vector that keeps the leaf's encoding wherever a
// form exists for it (Const, Seq, For, Delta, DictInt, Rle, BoolBits, Sym8, DictStr); every other
// cell is flattened into value lanes, or into views for Str. Encoded forms that refer to the cell
// take their own reference to it.
Result<Vector> leaf_into_vector(const Cell* cell);
// The views of a string dictionary cell as a shared Views vector, built once per thread while the
// dictionary stays among the DICTIONARY_VIEWS_CACHE_ENTRIES most recently used.
inline constexpr uint8_t DICTIONARY_VIEWS_CACHE_ENTRIES = 8;
VectorRef column_into_vector(Cell* dictionary);
// How many dictionary views this thread's cache has built (for tests and benchmarks).
uint64_t dictionary_views_builds() noexcept;
// The rows of a cell at the indices, in index order. An index past the cell stops.
Result<Vector> take_rows_into_vector(const Cell* cell, std::span<const uint32_t> indices);
// The lanes of a vector at the indices, in index order. An index past the vector stops.
Vector gather_rows_into_vector(const Vector& vector, std::span<const uint32_t> indices);
// A column holding the vector's lanes, or only the lanes a selection names, in its order (each
// index below the lane count; a larger one stops): one leaf for up to BLOCK_LANES rows, else a
// Directory. A BoolBits, DictInt or Sym8 vector whose validity is its cell's own comes back as
// that cell when no selection is given, a global dictionary stays a GlobalDict column over it, a
// Seq becomes Sequence cells and a Const constant cells; For blocks without nulls stay For and
// unselected Delta blocks without nulls stay Delta, their narrow lanes re-packed without decoding.
CellRef vector_into_column(const Vector& vector, std::optional<std::span<const uint32_t>> selection = std::nullopt);
// Appends the narrow lanes of rows first .. first + count - 1 (the selection's entries at those
// positions when one is given), widened to 32 bits, to `out`.
void append_narrow_lanes_u32(const NarrowLanes& lanes, std::optional<std::span<const uint32_t>> selection,
                             uint64_t first, uint64_t count, BlockVector<uint32_t>& out);
// The column of `lanes` rows of one constant (none gives null constants).
CellRef const_into_column(Kind kind, const ConstValue& value, uint64_t lanes);
// A one-lane vector of `kind` whose only lane is null (the schema probe's placeholder).
Vector null_const_vector(Kind kind, uint64_t lanes = 1);

// --- Lane readers ----------------------------------------------------------------------------------
// One value of one lane, by form. Kernels choose a reader once per vector (with_int_reader and its
// siblings) and then read lanes through it in their loops.

inline int64_t int_lane(const IntLanes& form, uint64_t i) { return form.values[i]; }
inline int64_t int_lane(const DictIntLanes& form, uint64_t i) {
  const uint8_t code = form.cell->payload[i];
  if (code >= form.values.size()) stop_index_out_of_bounds(code, form.values.size());
  return form.values[code];
}
inline int64_t int_lane(const ConstLanes& form, uint64_t) { return form.value.integer; }
inline int64_t int_lane(const SeqLanes& form, uint64_t i) {
  return static_cast<int64_t>(static_cast<uint64_t>(form.start) + i * static_cast<uint64_t>(form.step));
}
inline int64_t int_lane(const ForLanes& form, uint64_t i) {
  return static_cast<int64_t>(static_cast<uint64_t>(form.base) + narrow_lane_at(form.offsets, i));
}
inline int64_t int_lane(const DeltaLanes& form, uint64_t i) { return delta_vector_value_at(form, i); }
inline int64_t int_lane(const RleLanes& form, uint64_t i) { return rle_vector_value_at(form, i); }
template <class Form>
int64_t int_lane(const Form&, uint64_t) {
  stop_unreachable("integer lanes are read from integer forms");
}

inline uint8_t bool_lane(const BoolLanes& form, uint64_t i) { return form.values[i]; }
inline uint8_t bool_lane(const BoolBitsLanes& form, uint64_t i) { return (form.cell->payload[i / 8] >> (i % 8)) & 1; }

// Calls read(reader) with a reader `int64_t(uint64_t lane)` for the integer forms (Int, DictInt,
// Const of an Int value, Seq, For, Delta, Rle) and returns true; false for every other form.
template <class Read>
bool with_int_reader(const Vector& vector, Read&& read) {
  switch (vector.form()) {
    case LaneForm::Int: {
      const int64_t* values = std::get<IntLanes>(vector.lanes).values.data();
      read([values](uint64_t i) { return values[i]; });
      return true;
    }
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(vector.lanes).value;
      if (value.tag != ConstValue::Tag::Int) return false;
      const int64_t constant = value.integer;
      read([constant](uint64_t) { return constant; });
      return true;
    }
    case LaneForm::DictInt: {
      const auto& form = std::get<DictIntLanes>(vector.lanes);
      read([&form](uint64_t i) { return int_lane(form, i); });
      return true;
    }
    case LaneForm::Seq: {
      const SeqLanes form = std::get<SeqLanes>(vector.lanes);
      read([form](uint64_t i) { return int_lane(form, i); });
      return true;
    }
    case LaneForm::For: {
      // One reader per offset width, so that the loop reads its lanes without a dispatch per lane.
      const auto& form = std::get<ForLanes>(vector.lanes);
      const auto base = static_cast<uint64_t>(form.base);
      std::visit(
          [&](const auto& offsets) {
            const auto* lanes = offsets.data();
            read([base, lanes](uint64_t i) { return static_cast<int64_t>(base + lanes[i]); });
          },
          form.offsets.lanes);
      return true;
    }
    case LaneForm::Delta: {
      const auto& form = std::get<DeltaLanes>(vector.lanes);
      read([&form](uint64_t i) { return int_lane(form, i); });
      return true;
    }
    case LaneForm::Rle: {
      const auto& form = std::get<RleLanes>(vector.lanes);
      read([&form](uint64_t i) { return int_lane(form, i); });
      return true;
    }
    default: return false;
  }
}

// The same for float lanes (Float, or a Const of a Float value).
template <class Read>
bool with_float_reader(const Vector& vector, Read&& read) {
  if (const auto* form = vector.get_if<FloatLanes>()) {
    const double* values = form->values.data();
    read([values](uint64_t i) { return values[i]; });
    return true;
  }
  if (const auto* form = vector.get_if<ConstLanes>(); form != nullptr && form->value.tag == ConstValue::Tag::Float) {
    const double constant = form->value.number;
    read([constant](uint64_t) { return constant; });
    return true;
  }
  return false;
}

// The same for Bool lanes (Bool, BoolBits, or a Const of a Bool value).
template <class Read>
bool with_bool_reader(const Vector& vector, Read&& read) {
  if (const auto* form = vector.get_if<BoolLanes>()) {
    const uint8_t* values = form->values.data();
    read([values](uint64_t i) { return values[i]; });
    return true;
  }
  if (const auto* form = vector.get_if<BoolBitsLanes>()) {
    read([form](uint64_t i) { return bool_lane(*form, i); });
    return true;
  }
  if (const auto* form = vector.get_if<ConstLanes>(); form != nullptr && form->value.tag == ConstValue::Tag::Bool) {
    const uint8_t constant = form->value.boolean;
    read([constant](uint64_t) { return constant; });
    return true;
  }
  return false;
}

// The text of a valid lane of a Str vector (Views, Sym8, DictStr, or a Const of a Str value);
// `buffer` holds the bytes of a Sym8 word.
std::string_view read_str_lane(const Vector& vector, uint64_t i, char (&buffer)[8]);
// Single lanes of the other families, for the slow paths (conversion back into columns).
int64_t read_int_lane(const Vector& vector, uint64_t i);
double read_float_lane(const Vector& vector, uint64_t i);
uint8_t read_bool_lane(const Vector& vector, uint64_t i);

// --- Row collectors over encoded vectors -------------------------------------------------------------
// One entry per row of [from, to) of the vector(s), in row order; validity is not looked at (the
// calling kernel masks null rows). String comparisons answer as compare_str_op.

// A text constant: its bytes, and its Sym8 word when it has one (at most 8 bytes, no zero byte).
struct TextConstant {
  std::string_view bytes;
  std::optional<uint64_t> word;
};
// `constant op row` over the rows of a Sym8 vector.
BlockVector<uint8_t> collect_str_cmp_const_vector(CmpOp op, const TextConstant& constant, const Vector& vector,
                                                  uint64_t from, uint64_t to);
// `row op constant` over the rows of a Sym8 vector.
BlockVector<uint8_t> collect_str_cmp_vector_const(CmpOp op, const TextConstant& constant, const Vector& vector,
                                                  uint64_t from, uint64_t to);
// `left row op right row` over two Sym8 vectors, word against word.
BlockVector<uint8_t> collect_sym8_cmp_vector_vector(CmpOp op, const Vector& left, const Vector& right, uint64_t from,
                                                    uint64_t to);

// The math of MathOp `op` over the dictionary values of a DictInt vector's rows, as floats: log,
// log1p, exp and sqrt of the value, its sign as a float, and the value itself for round, floor and
// ceil (an integer is its own rounding).
enum class MathOp : uint8_t;
BlockVector<double> collect_math_over_byte_codes(MathOp op, const Vector& vector, uint64_t from, uint64_t to);
// The sign (-1, 0 or 1) of the dictionary value of each row of a DictInt vector.
BlockVector<int64_t> collect_sign_over_byte_codes(const Vector& vector, uint64_t from, uint64_t to);

}  // namespace tarvik
