// The unpacking loop of bitpack.h fused with the consumers of the integer leaf visitors and of
// predicate evaluation on encoded blocks: For offsets narrowed into 1-, 2-, 4- and 8-byte lanes,
// For offsets and Delta running values compared with a constant, conjunctions tested on Delta
// blocks, and packed codes narrowed for in-flight vectors. Every routine here instantiates
// unpack_bits_batched with its own consumer; none carries a copy of the loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "bitpack.h"
#include "blockpool.h"
#include "cmp.h"

namespace tarvik {

// A leaf-level comparison always reads "column OP constant"; a caller whose constant is the left
// operand mirrors the operator first.

// a OP b with the operator fixed at compile time, for loops that must not branch per lane.
template <CmpOp Op, class T>
constexpr bool apply_cmp(T a, T b) {
  if constexpr (Op == CmpOp::Eq) return a == b;
  if constexpr (Op == CmpOp::Ne) return a != b;
  if constexpr (Op == CmpOp::Lt) return a < b;
  if constexpr (Op == CmpOp::Le) return a <= b;
  if constexpr (Op == CmpOp::Gt) return a > b;
  if constexpr (Op == CmpOp::Ge) return a >= b;
}

// Calls f(std::integral_constant<CmpOp, op>) so that one switch selects a loop specialised for
// the operator. Codes outside the six stop.
template <class F>
decltype(auto) with_cmp_op(CmpOp op, F&& f) {
  switch (op) {
    case CmpOp::Eq: return f(std::integral_constant<CmpOp, CmpOp::Eq>{});
    case CmpOp::Ne: return f(std::integral_constant<CmpOp, CmpOp::Ne>{});
    case CmpOp::Lt: return f(std::integral_constant<CmpOp, CmpOp::Lt>{});
    case CmpOp::Le: return f(std::integral_constant<CmpOp, CmpOp::Le>{});
    case CmpOp::Gt: return f(std::integral_constant<CmpOp, CmpOp::Gt>{});
    case CmpOp::Ge: return f(std::integral_constant<CmpOp, CmpOp::Ge>{});
  }
  stop_unreachable("comparison operator codes are 0..=5");
}

// a OP b as signed 64-bit integers, the operator chosen at run time (a six-way table).
bool compare_i64(CmpOp op, int64_t a, int64_t b);

// --- For offsets into narrow lanes ------------------------------------------------------------
//
// Append `count` offsets of `width` bits to `lanes`, 32 per batch and then the remainder, each
// truncated to the lane width (exact for the widths the narrow visitor passes: at most 8, 16 and
// 32). Width 0 appends zeros; a width above 64 stops.
void unpack_for_into_u8(std::span<const uint8_t> packed, uint32_t width, size_t count,
                        BlockVector<uint8_t>& lanes);
void unpack_for_into_u16(std::span<const uint8_t> packed, uint32_t width, size_t count,
                         BlockVector<uint16_t>& lanes);
void unpack_for_into_u32(std::span<const uint8_t> packed, uint32_t width, size_t count,
                         BlockVector<uint32_t>& lanes);
// Appends base + offset (wrapping) for each of the `count` offsets; width 0 appends the base.
void unpack_for_into_u64(std::span<const uint8_t> packed, uint32_t width, size_t count, int64_t base,
                         BlockVector<int64_t>& lanes);

// --- For offsets compared with a constant -------------------------------------------------------
//
// Append one byte per offset v: v OP d as unsigned 64-bit numbers, 32 bytes per copy. Width 0
// means every offset is 0; a width above 64 stops. One routine per operator, so no lane
// branches on it.
void unpack_for_compare_eq(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out);
void unpack_for_compare_ne(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out);
void unpack_for_compare_lt(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out);
void unpack_for_compare_le(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out);
void unpack_for_compare_gt(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out);
void unpack_for_compare_ge(std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t d,
                           BlockVector<uint8_t>& out);

// --- Delta running values compared with a constant -----------------------------------------------

struct DeltaCompareState {
  int64_t running;  // the value of the lane before the next delta
  int64_t min_step;
  BlockVector<uint8_t>& out;
  CmpOp op;
  int64_t constant;
  uint64_t appended = 0;
};

// For each of `count` deltas: running := running + min_step + delta (wrapping), then appends
// running OP constant (signed). Width 0 gives zero deltas; a width above 64 stops.
void unpack_delta_compare_const(std::span<const uint8_t> packed, uint32_t width, size_t count,
                                DeltaCompareState& state);

// --- Conjunctions on Delta blocks ---------------------------------------------------------------

struct Conjunct {
  CmpOp op;
  int64_t constant;
};

struct DeltaConjunctState {
  int64_t running;  // the caller sets it to the block's first value
  int64_t min_step;
  BlockVector<uint8_t>& out;
  std::span<const Conjunct> conjuncts;  // may be empty: every lane passes
  uint64_t appended;                    // the caller counts the first value's byte
};

// Rebuilds the next deltas.size() lanes as running sums and appends 1 for a lane that satisfies
// every conjunct, else 0; the walk over the conjuncts stops at the first that fails.
void accumulate_delta_and_test(DeltaConjunctState& state, std::span<const uint64_t> deltas);

// Hands the `count` deltas (the block's lanes minus one) to accumulate_delta_and_test in batches
// of up to 32, in lane order. Width 0 gives zero deltas; a width above 64 stops.
void unpack_delta_test_conjuncts(std::span<const uint8_t> packed, uint32_t width, size_t count,
                                 DeltaConjunctState& state);

// --- Packed codes into narrow lanes --------------------------------------------------------------

// `count` unsigned values in the narrowest lanes that hold their width: index 0 one byte (width 0
// to 8), 1 two bytes (9 to 16), 2 four bytes (17 and up; wider values keep their low 32 bits).
struct NarrowLanes {
  std::variant<BlockVector<uint8_t>, BlockVector<uint16_t>, BlockVector<uint32_t>> lanes;

  uint8_t tag() const noexcept { return static_cast<uint8_t>(lanes.index()); }
};

// Expands `count` values packed at `width` (0 to 32 from in-flight vectors) into a new array
// reserved once at its final size. Width 0 reads nothing.
NarrowLanes unpack_codes_narrow(std::span<const uint8_t> packed, uint32_t width, size_t count);

}  // namespace tarvik
