// Leaves and the leaf visitors: one block of a column (a stored cell, a stretch of a constant or
// sequence, or an all-null stretch) turned into flat integers, narrow integers, booleans or floats
// plus a 256-byte validity mask, written into arrays that the caller owns and reuses block after
// block as scratch buffers; and integer leaves compared with a constant on their encoded form.
// Flattening, kernels, predicates, sinks and writers read column values through these.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "alloc.h"
#include "bitpack_fused.h"
#include "blockpool.h"
#include "blocks.h"

namespace tarvik {

// The tags of a leaf are those of a block: 0 stored cell, 1 integer constant, 2 float constant,
// 3 boolean constant, 4 text constant (a Str Constant cell), 5 sequence piece, 6 null.
using LeafTag = BlockTag;

// The visitors' input. The lane count travels beside it. Cells are borrowed: the leaf holds no
// reference, and a visitor never changes a cell's count.
struct Leaf {
  LeafTag tag;
  uint8_t bool_value;  // BoolConstant only
  uint64_t word_a;     // a Cell* for Cell and StrConstant; the value; the sequence start
  uint64_t word_b;     // the sequence step

  static Leaf of_cell(const Cell* cell) noexcept { return {LeafTag::Cell, 0, cell_word(cell), 0}; }
  static Leaf int_constant(int64_t value) noexcept {
    return {LeafTag::IntConstant, 0, static_cast<uint64_t>(value), 0};
  }
  static Leaf float_constant(double value) noexcept {
    return {LeafTag::FloatConstant, 0, std::bit_cast<uint64_t>(value), 0};
  }
  static Leaf bool_constant(bool value) noexcept {
    return {LeafTag::BoolConstant, static_cast<uint8_t>(value ? 1 : 0), 0, 0};
  }
  static Leaf str_constant(const Cell* cell) noexcept { return {LeafTag::StrConstant, 0, cell_word(cell), 0}; }
  static Leaf sequence(int64_t start, int64_t step) noexcept {
    return {LeafTag::SequencePiece, 0, static_cast<uint64_t>(start), static_cast<uint64_t>(step)};
  }
  static Leaf null() noexcept { return {LeafTag::Null, 0, 0, 0}; }

  const Cell* cell() const noexcept { return reinterpret_cast<const Cell*>(static_cast<uintptr_t>(word_a)); }

 private:
  static uint64_t cell_word(const Cell* cell) noexcept {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell));
  }
};

// The leaf of a block made by split_vector_blocks; its lane count is block.lanes.
Leaf leaf_of(const Block& block) noexcept;

// --- The shared calling convention ----------------------------------------------------------------
//
// visitor(leaf, lanes, values, mask) -> has_nulls. The visitor empties `values` without giving
// back its capacity and writes the leaf's lanes from index 0; it writes exactly MASK_BYTES bytes
// of validity into `mask` (bit i % 8 of byte i / 8, set = valid). When it answers false every lane
// is valid and the mask is all 0xFF, so callers may skip it. A caller passes the same pair of
// arrays for every leaf, so after the first blocks no visit of a Plain, Constant or Sequence leaf
// allocates.

// Fills `mask` for a leaf: a stored cell's or text constant's trailer when it has one (HAS_NULLS,
// a payload of at least MASK_BYTES), all zero for a null leaf, else all 0xFF. Returns has_nulls.
bool fill_leaf_mask(const Leaf& leaf, BlockVector<uint8_t>& mask);

// Stops of the visitors: "kind mismatch in <visitor>", "not implemented: <visitor> for <encoding>".
[[noreturn]] void stop_kind_mismatch(std::string_view visitor);
[[noreturn]] void stop_not_implemented(std::string_view visitor, Encoding encoding);

// --- Integer, boolean and float leaves --------------------------------------------------------------

// Tags 0, 1, 5 and 6; cells in Plain, Constant, Sequence, For, Delta, Dict and Rle. An Rle cell
// writes the sum of its run lengths whatever `lanes` says.
bool leaf_into_int(const Leaf& leaf, uint64_t lanes, BlockVector<int64_t>& values, BlockVector<uint8_t>& mask);
// Tags 0, 3 and 6; cells in Constant and BoolBits. One byte, 0 or 1, per lane.
bool leaf_into_bool(const Leaf& leaf, uint64_t lanes, BlockVector<uint8_t>& values, BlockVector<uint8_t>& mask);
// Tags 0, 2 and 6; cells in Plain and Constant. Bits are copied as stored (NaN payloads, -0.0).
bool leaf_into_float(const Leaf& leaf, uint64_t lanes, BlockVector<double>& values, BlockVector<uint8_t>& mask);

// A leaf of an Int or Float column as floats: Float leaves through leaf_into_float, Int leaves
// through leaf_into_int into `ints` and then each value to the nearest f64.
bool numeric_leaf_into_float(Kind kind, const Leaf& leaf, uint64_t lanes, BlockVector<double>& values,
                             BlockVector<int64_t>& ints, BlockVector<uint8_t>& mask);

// An Rle cell read as its runs rather than its lanes.
struct RleRuns {
  BlockVector<int64_t> values;  // one per run
  BlockVector<uint32_t> ends;   // each run's exclusive end lane, truncated to 32 bits
  uint64_t total = 0;           // the sum of all run lengths (wrapping)
};
RleRuns decode_rle_runs(const Cell* cell);

// --- Narrow integer leaves --------------------------------------------------------------------------

// A frame of reference: lane i holds value i - base (wrapping) in the array the width tag names.
// A call rewrites only the tagged array; the others keep whatever they held.
struct NarrowInts {
  BlockVector<uint8_t> lanes8;
  BlockVector<uint16_t> lanes16;
  BlockVector<uint32_t> lanes32;
  BlockVector<int64_t> lanes64;  // always with base 0: the full values
  int64_t base = 0;
};

enum class NarrowWidth : uint8_t { Lanes8 = 0, Lanes16 = 1, Lanes32 = 2, Lanes64 = 3 };

struct NarrowResult {
  NarrowWidth width;
  bool has_nulls;
};

// Tags 0, 1, 5 and 6. For cells keep their stored width (unpacked straight into lanes of the
// matching size), constants give zero lanes and the constant as base, sequences take the
// narrowest span of their progression, every other encoding goes through leaf_into_int.
NarrowResult leaf_into_int_narrow(const Leaf& leaf, uint64_t lanes, NarrowInts& narrow,
                                  BlockVector<uint8_t>& mask);
// Fills `narrow` with start, start + step, ... over n lanes in the narrowest lanes that hold them.
NarrowWidth narrow_sequence(int64_t start, int64_t step, uint64_t n, NarrowInts& narrow);

// --- Comparison with a constant ------------------------------------------------------------------

// Writes one byte per lane, lane OP constant, into `out` (emptied first, capacity kept). For cells
// are compared in offset space and answered from their header alone when the constant lies
// outside [base, base + 2^width); Delta cells as running sums; Rle cells once per run; every
// other leaf on its narrow lanes (`scratch`). Returns true when `mask` holds the leaf's validity,
// false when it is all ones. Bytes of null lanes compare whatever the lane holds, so callers AND
// them with the mask.
bool compare_int_leaf_with_const(CmpOp op, const Leaf& leaf, uint64_t lanes, int64_t constant,
                                 NarrowInts& scratch, BlockVector<uint8_t>& mask, BlockVector<uint8_t>& out);

// A constant against a For cell's frame [base, base + 2^width): outside it every lane gives one
// answer (`answer`, 0 or 1), told by the header alone; inside it the lanes' offsets compare with
// `threshold` = constant - base, which fits their own range, as unsigned numbers.
struct ForConstantFrame {
  std::optional<uint8_t> answer;
  uint64_t threshold = 0;
};
ForConstantFrame for_constant_frame(CmpOp op, int64_t base, uint32_t width, int64_t constant);

// ANDs lane OP constant into each byte of `out`, which holds one byte per lane of the narrow lanes
// that `width` names (a different count stops). Lane values are compared exactly whatever the
// constant: it is moved onto the lanes' base with its clamp to just outside their span.
void and_compare_narrow_lanes(CmpOp op, NarrowWidth width, const NarrowInts& narrow, int64_t constant,
                              BlockVector<uint8_t>& out);

// What a caller knows of a leaf's values before decoding it, to settle a comparison for the whole
// block: an integer constant's value, a sequence piece's first and last value (none when the
// progression wraps), or a stored cell's statistics when it has them and no nulls.
struct IntRange {
  int64_t min;
  int64_t max;
};
std::optional<IntRange> int_leaf_value_range(const Leaf& leaf, uint64_t lanes);
// True when every value of the range satisfies "value OP constant", false when none does, none
// when the range straddles the answer.
std::optional<bool> compare_over_range(CmpOp op, IntRange range, int64_t constant);

// The same for values of any ordered type in [lo, hi] (floats and string words among them); with
// floats, a NaN in lo, hi or the constant decides nothing.
template <class T>
std::optional<bool> decide_over_range(CmpOp op, T lo, T hi, T constant) {
  if constexpr (std::is_floating_point_v<T>) {
    if (lo != lo || hi != hi || constant != constant) return std::nullopt;
  }
  const auto holds = [op](T a, T b) {
    return with_cmp_op(op, [&](auto fixed) { return apply_cmp<decltype(fixed)::value>(a, b); });
  };
  const bool at_lo = holds(lo, constant);
  const bool at_hi = holds(hi, constant);
  if (at_lo != at_hi) return std::nullopt;
  // Eq and Ne can change inside the range while agreeing at both ends.
  if ((op == CmpOp::Eq || op == CmpOp::Ne) && lo < constant && constant < hi) return std::nullopt;
  return at_lo;
}

}  // namespace tarvik
