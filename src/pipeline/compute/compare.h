// Comparisons on in-flight vectors: the cmp op of the vector program runner. compare_vector_pair
// picks a path by the operands' kinds and lane forms: integers and temporal values of one kind as
// signed 64-bit values, anything with a Float as f64, Bools by Eq and Ne, and texts as unsigned
// bytes. Numeric lanes go through the typed kernel families (one loop per pair of kernel forms, a
// constant always on the right with the operator mirrored), texts through dictionary entries
// (cached per global dictionary), 8-byte words or views. What no path takes declines to the
// whole-column kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cmp.h"
#include "pipeline/compute/lanes.h"
#include "pipeline/vector.h"

namespace tarvik {

// `left op right` over n lanes as a Bool vector (a Const when both sides are constants, or for
// text when either side is a null constant), or none when the kinds or forms have no vector path.
std::optional<Vector> compare_vector_pair(CmpOp op, const Vector& left, const Vector& right, uint64_t n);

// --- The typed numeric families ---------------------------------------------------------------------

// One byte per lane, `left op right`, through the integer kernel of the two forms (I64, U8, U16, U32
// or Scalar; lanes rebuilt as base + offset and compared as signed 64-bit values), or none when a
// side has no integer form or a list holds fewer than n lanes. A Scalar on the left runs the kernel
// of the right form with the operator mirrored.
std::optional<BlockVector<uint8_t>> int_cmp_typed(CmpOp op, const KernelOperand& left, const KernelOperand& right,
                                                  uint64_t n);
// The same through the float kernels (F64 too; integer lanes rounded to f64, IEEE comparisons: NaN
// is unordered, -0.0 equals 0.0).
std::optional<BlockVector<uint8_t>> float_cmp_typed(CmpOp op, const KernelOperand& left, const KernelOperand& right,
                                                    uint64_t n);
// The per-lane loops that give the same bytes for every integer (int_lane_at) or numeric
// (float_lane_at) reader.
BlockVector<uint8_t> int_cmp_by_lane(CmpOp op, const LaneReader& left, const LaneReader& right, uint64_t n);
BlockVector<uint8_t> float_cmp_by_lane(CmpOp op, const LaneReader& left, const LaneReader& right, uint64_t n);

// --- Bool lanes (Eq and Ne) ---------------------------------------------------------------------------

BlockVector<uint8_t> collect_bytes_eq_bytes(std::span<const uint8_t> left, std::span<const uint8_t> right, uint64_t n);
BlockVector<uint8_t> collect_bytes_ne_bytes(std::span<const uint8_t> left, std::span<const uint8_t> right, uint64_t n);
BlockVector<uint8_t> collect_bytes_eq_scalar(std::span<const uint8_t> lanes, uint8_t scalar, uint64_t n);
BlockVector<uint8_t> collect_bytes_ne_scalar(std::span<const uint8_t> lanes, uint8_t scalar, uint64_t n);
// Any two Bool sources (byte list, BoolBits cell or constant byte), compared on their low bits.
BlockVector<uint8_t> collect_bool_cmp(CmpOp op, const Vector& left, const Vector& right, uint64_t n);

// --- Texts ----------------------------------------------------------------------------------------------

// `left op right` for two byte strings (unsigned bytes, a proper prefix first), as 0 or 1.
inline uint8_t compare_view_bytes_by_op(CmpOp op, std::string_view left, std::string_view right) noexcept {
  return compare_str_op(op, left, right) ? 1 : 0;
}
// Rows 0..rows of two dictionary-coded vectors: left dictionary[left code] op right dictionary[right
// code]; a null entry on either side gives 0.
BlockVector<uint8_t> compare_str_view_pairs(std::span<const uint32_t> left_codes, std::span<const uint32_t> right_codes,
                                            uint64_t rows, CmpOp op, const StrViews& left, const StrViews& right);
// One byte per code: the per-entry byte at that code (0 for a code past the entries, which only a
// null row holds).
BlockVector<uint8_t> gather_by_codes(std::span<const uint32_t> codes, std::span<const uint8_t> entry_bytes);

}  // namespace tarvik
