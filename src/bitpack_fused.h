// The unpacking loop of bitpack.h fused with the consumers of the integer leaf visitors and of
// predicate evaluation on encoded blocks: For offsets narrowed into 1-, 2-, 4- and 8-byte lanes,
// For offsets and Delta running values compared with a constant, ranges and conjunctions tested on
// For and Delta blocks, packed string words compared with a constant, and packed codes narrowed for
// in-flight vectors. Every routine here instantiates unpack_bits_batched or unpack_bits_each with
// its own consumer; none carries a copy of the loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "bitpack.h"
#include "alloc.h"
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

// The staging array of one batch: the caller's scratch, zero-filled before the call.
template <class Lane>
using BatchStaging = std::array<Lane, bitpack_detail::CHUNK_VALUES>;

// --- For offsets into narrow lanes ------------------------------------------------------------
//
// Each routine is the batched unpacking loop with one consumer: a batch of offsets is narrowed
// into the staging array and appended to `out` in one copy, after the lanes `out` already holds.
// The three narrow routines keep the low 8, 16 or 32 bits of every offset (exact for the widths
// the narrow visitor routes to them: 0-8, 9-16, 17-32) and leave the frame base to the reader.
// Every width from 0 to 64 is accepted; width 0 appends zeros without reading `packed`, and a
// width above 64 stops before anything is appended. `packed` may reach beyond the lanes' bits
// (the visitor passes the payload up to its end, mask trailer included).
void unpack_for_into_u8(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                        BatchStaging<uint8_t>& staging, BlockVector<uint8_t>& out);
void unpack_for_into_u16(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                         BatchStaging<uint16_t>& staging, BlockVector<uint16_t>& out);
void unpack_for_into_u32(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                         BatchStaging<uint32_t>& staging, BlockVector<uint32_t>& out);

// A frame-of-reference header as the visitor holds it.
struct ForFrame {
  int64_t base;
  uint32_t width;
};

// The consumer record of unpack_for_into_u64: every lane becomes base + offset (wrapping).
struct AddBaseAppend {
  BatchStaging<int64_t>& staging;
  const ForFrame& frame;
  BlockVector<int64_t>& out;
};
void unpack_for_into_u64(std::span<const uint8_t> packed, uint32_t width, uint64_t lanes,
                         AddBaseAppend& consumer);

// --- For offsets compared with a constant -------------------------------------------------------
//
// The caller settles a constant outside the frame [base, base + 2^width) itself and passes the
// threshold k = constant - base only when it lies in 0 to 2^width - 1, so "value OP constant" is
// "offset OP k" compared as unsigned 64-bit numbers, also at width 64. Each routine appends one
// byte per offset (1 where the comparison holds) in 32-byte copies through the result buffer.
// One routine per operator, so no lane branches on it. Width 0 means every offset is 0; a width
// above 64 stops before anything is appended.
struct ForCompareConsumer {
  BatchStaging<uint8_t>& result;  // the caller's, zero-filled before the call
  const uint64_t& threshold;      // k
  BlockVector<uint8_t>& out;
};

using ForCompareRoutine = void (*)(std::span<const uint8_t>, uint32_t, uint64_t, ForCompareConsumer&);
void unpack_for_compare_eq(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer);
void unpack_for_compare_ne(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer);
void unpack_for_compare_lt(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer);
void unpack_for_compare_le(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer);
void unpack_for_compare_gt(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer);
void unpack_for_compare_ge(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                           ForCompareConsumer& consumer);

// The routine of each operator, indexed by its code.
inline constexpr ForCompareRoutine FOR_COMPARE_ROUTINES[6] = {
    unpack_for_compare_eq, unpack_for_compare_ne, unpack_for_compare_lt,
    unpack_for_compare_le, unpack_for_compare_gt, unpack_for_compare_ge};

// --- Delta running values compared with a constant -----------------------------------------------

// What every lane of a Delta block is compared with: running OP constant, signed.
struct DeltaComparison {
  BlockVector<uint8_t>& out;
  CmpOp op;
  int64_t constant;
};

struct DeltaCompareConsumer {
  int64_t& running;  // the previous lane's value on entry; the last lane's on return
  const int64_t& min_step;
  DeltaComparison& comparison;
};

// For each of `count` packed steps: running := running + min_step + step (wrapping), then appends
// running OP constant (signed 64-bit) to the comparison's output. The caller compares and appends
// the block's first lane itself. Width 0 gives zero steps without reading `packed`; a width above
// 64 stops before anything is appended.
void unpack_delta_compare_const(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                DeltaCompareConsumer& consumer);

// --- Conjunctions on Delta blocks ---------------------------------------------------------------

// One conjunct of a column predicate evaluated on encoded blocks: value OP constant, signed.
struct CmpConst {
  CmpOp op;
  int64_t value;
};

struct DeltaConjunctState {
  int64_t running;  // the caller sets it to the block's first value
  int64_t min_step;
  BlockVector<uint8_t>& out;
  std::span<const CmpConst> conjuncts;  // may be empty: every lane passes
  uint64_t appended;                    // the caller counts the first value's byte
};

// Rebuilds the next deltas.size() lanes as running sums and appends 1 for a lane that satisfies
// every conjunct, else 0; the walk over the conjuncts stops at the first that fails.
void accumulate_delta_and_test(DeltaConjunctState& state, std::span<const uint64_t> deltas);

// Hands the `count` deltas (the block's lanes minus one) to accumulate_delta_and_test in batches
// of up to 32, in lane order. Width 0 gives zero deltas; a width above 64 stops.
void unpack_delta_test_conjuncts(std::span<const uint8_t> packed, uint32_t width, size_t count,
                                 DeltaConjunctState& state);

// --- Ranges and conjunctions on For offsets -------------------------------------------------------
//
// The caller has moved every constant onto the block's base (constant - base, below 2^width), so
// the tests read "offset OP k" as unsigned 64-bit numbers. Null lanes are tested like any other:
// the caller clears them afterwards. Width 0 means every offset is 0 (`packed` is not read); a
// width above 64 stops before anything is appended. `packed` may reach past the offsets' bits.

// Appends count bytes: 1 where lo <= offset < hi. lo >= hi gives all 0.
void unpack_for_test_range(std::span<const uint8_t> packed, uint32_t width, uint64_t count, uint64_t lo, uint64_t hi,
                           BlockVector<uint8_t>& out);

// One conjunct in the offset domain of a For block.
struct OffsetTest {
  CmpOp op;
  uint64_t offset;
};

struct OffsetConjunctionState {
  BatchStaging<uint8_t>& scratch;     // the caller's 32 bytes
  std::span<const OffsetTest> tests;  // may be empty: every lane passes
  BlockVector<uint8_t>& out;
};

// Appends one byte per offset of the batch (1 to 32 of them): 1 where every test holds.
void test_offsets_conjunction(OffsetConjunctionState& state, std::span<const uint64_t> offsets);

// Hands the count offsets to test_offsets_conjunction in batches of up to 32, in lane order.
void unpack_for_conjunction(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                            OffsetConjunctionState& state);

// --- Packed 8-byte string words compared with a constant ------------------------------------------

// A Sym8For leaf's lanes (base word + offset, wrapping) compared unsigned with the word of a
// literal. The leaf's own validity mask (HAS_NULLS with a payload of at least MASK_BYTES bytes)
// gives 0 for a null lane under every operator.
struct Sym8CompareState {
  BlockVector<uint8_t>& out;
  const Cell* leaf;
  CmpOp op;
  uint64_t constant;
  uint64_t lane;  // 0 on entry; the lane count on return
  uint64_t base;
};

// The step of one lane: appends its byte and advances the lane counter.
void push_sym8_lane_compare(Sym8CompareState& state, uint64_t offset);

// Appends count bytes, one per lane from lane 0. `packed` holds exactly the offsets' bytes
// (ceil(width * count / 8)), which the caller has checked against the payload. Width 1 to 64:
// width 0 (every lane the base word) is the caller's, and stops here like a width above 64.
void unpack_sym8for_compare(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                            Sym8CompareState& state);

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
