#include "bitpack_fused.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stop_message.h"

namespace tarvik {
namespace {

using Bytes = BlockVector<uint8_t>;
using Words = BlockVector<uint64_t>;

constexpr const char* BAD_WIDTH = "internal error: entered unreachable code: widths are 1..=64";

Words random_values(std::mt19937_64& rng, uint32_t width, size_t count) {
  Words values(count);
  for (uint64_t& value : values) value = rng() & width_mask(width);
  return values;
}

// The packed bytes in an allocation of exactly their size, so ASan sees any read past them.
struct ExactBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  explicit ExactBuffer(const Bytes& packed) : bytes(new uint8_t[packed.size()]), size(packed.size()) {
    std::copy(packed.begin(), packed.end(), bytes.get());
  }
  std::span<const uint8_t> span() const { return {bytes.get(), size}; }
};

template <class Lane>
Words widen(const BlockVector<Lane>& lanes) {
  return Words(lanes.begin(), lanes.end());
}

// Each fused narrowing routine gives what the generic unpacker gives, on exact and padded buffers.
TEST(UnpackForInto, AgreesWithTheGenericUnpacker) {
  std::mt19937_64 rng(7);
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : {0, 1, 31, 32, 33, 64, 2047, 2048}) {
      SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count));
      const Words values = random_values(rng, width, count);
      Bytes packed = pack_bits(values, width);
      const ExactBuffer exact(packed);
      Bytes padded = packed;
      padded.resize(packed.size() + 256, 0xEE);
      for (std::span<const uint8_t> bytes : {exact.span(), std::span<const uint8_t>(padded)}) {
        const Words generic = unpack_bits_into_ints(bytes, width, count);
        ASSERT_EQ(generic, values);
        if (width <= 8) {
          BlockVector<uint8_t> lanes{9};  // appends after what the array holds
          unpack_for_into_u8(bytes, width, count, lanes);
          lanes.erase(lanes.begin());
          ASSERT_EQ(widen(lanes), generic);
        }
        if (width <= 16) {
          BlockVector<uint16_t> lanes;
          unpack_for_into_u16(bytes, width, count, lanes);
          ASSERT_EQ(widen(lanes), generic);
        }
        if (width <= 32) {
          BlockVector<uint32_t> lanes;
          unpack_for_into_u32(bytes, width, count, lanes);
          ASSERT_EQ(widen(lanes), generic);
        }
        const int64_t base = static_cast<int64_t>(rng());
        BlockVector<int64_t> lanes;
        unpack_for_into_u64(bytes, width, count, base, lanes);
        ASSERT_EQ(lanes.size(), count);
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(static_cast<uint64_t>(lanes[i]), generic[i] + static_cast<uint64_t>(base));
        }
      }
    }
  }
  BlockVector<uint8_t> lanes;
  EXPECT_EQ(stop_message([&] { unpack_for_into_u8({}, 65, 1, lanes); }), BAD_WIDTH);
}

TEST(UnpackForCompare, EachOperatorAgreesWithComparingUnpackedOffsets) {
  using Routine = void (*)(std::span<const uint8_t>, uint32_t, size_t, uint64_t, Bytes&);
  const Routine routines[] = {unpack_for_compare_eq, unpack_for_compare_ne, unpack_for_compare_lt,
                              unpack_for_compare_le, unpack_for_compare_gt, unpack_for_compare_ge};
  std::mt19937_64 rng(11);
  for (uint32_t width : {0u, 1u, 5u, 8u, 13u, 32u, 57u, 63u, 64u}) {
    const size_t count = 1 + rng() % 300;
    const Words values = random_values(rng, width, count);
    const ExactBuffer packed(pack_bits(values, width));
    const uint64_t top = width_mask(width);
    for (uint64_t d : {uint64_t{0}, values[0], top / 2, top}) {
      for (uint8_t code = 0; code < 6; ++code) {
        SCOPED_TRACE("width " + std::to_string(width) + " d " + std::to_string(d) + " op " + std::to_string(code));
        Bytes out{7};
        routines[code](packed.span(), width, count, d, out);
        ASSERT_EQ(out.size(), count + 1);
        for (size_t i = 0; i < count; ++i) {
          const bool expected = with_cmp_op(static_cast<CmpOp>(code),
                                            [&](auto op) { return apply_cmp<decltype(op)::value>(values[i], d); });
          ASSERT_EQ(out[i + 1], expected) << "lane " << i;
        }
      }
    }
  }
  Bytes out;
  EXPECT_EQ(stop_message([&] { unpack_for_compare_ge({}, 65, 1, 0, out); }), BAD_WIDTH);
}

// --- Conjunctions on Delta blocks ---------------------------------------------------------------

// What eval_predicates_on_encoded_block does around the routine: the first value's byte, then the
// deltas of the remaining lanes.
Bytes test_delta_block(int64_t first, int64_t min_step, uint32_t width, const Words& deltas,
                       std::span<const Conjunct> conjuncts, uint64_t* appended = nullptr) {
  Bytes out;
  uint8_t first_passes = 1;
  for (const Conjunct& conjunct : conjuncts) first_passes &= compare_i64(conjunct.op, first, conjunct.constant);
  out.push_back(first_passes);
  DeltaConjunctState state{first, min_step, out, conjuncts, 1};
  const Bytes packed = pack_bits(deltas, width);
  unpack_delta_test_conjuncts(packed, width, deltas.size(), state);
  if (appended) *appended = state.appended;
  return out;
}

TEST(DeltaConjuncts, RunningSumsAgainstEveryConjunct) {
  const Words seven_zero(6, 0);
  const Conjunct ge10_lt20[] = {{CmpOp::Ge, 10}, {CmpOp::Lt, 20}};
  uint64_t appended = 0;
  // Values 5, 8, 11, 14, 17, 20, 23.
  EXPECT_EQ(test_delta_block(5, 3, 0, seven_zero, ge10_lt20, &appended), (Bytes{0, 0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(appended, 7u);
  EXPECT_EQ(test_delta_block(5, 3, 0, seven_zero, {}), Bytes(7, 1));
  // (Ne 8) fails on the lane of 8; (Eq 8) fails on every other lane.
  const Conjunct ne_then_eq[] = {{CmpOp::Ne, 8}, {CmpOp::Eq, 8}};
  EXPECT_EQ(test_delta_block(5, 3, 0, seven_zero, ne_then_eq), Bytes(7, 0));
  // Running values pass 2^63 - 1 and are compared as the negative values they wrap to.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const Conjunct negative[] = {{CmpOp::Lt, 0}};
  EXPECT_EQ(test_delta_block(max - 1, 1, 0, Words(3, 0), negative), (Bytes{0, 0, 1, 1}));

  // A batch of one delta appends exactly one byte.
  Bytes out;
  DeltaConjunctState state{0, 1, out, ge10_lt20, 0};
  const uint64_t one_delta[] = {9};
  accumulate_delta_and_test(state, one_delta);
  EXPECT_EQ(out, (Bytes{1}));
  EXPECT_EQ(state.running, 10);
  EXPECT_EQ(state.appended, 1u);
}

TEST(DeltaConjuncts, FusedLoopAgreesWithRebuildingTheValues) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    const uint32_t width = static_cast<uint32_t>(rng() % 20);
    const size_t count = rng() % 2048;
    const Words deltas = random_values(rng, width, count);
    const int64_t first = static_cast<int64_t>(rng() % 2001) - 1000;
    const int64_t min_step = static_cast<int64_t>(rng() % 21) - 10;
    std::vector<int64_t> values = {first};
    for (uint64_t delta : deltas) {
      values.push_back(static_cast<int64_t>(static_cast<uint64_t>(values.back()) + static_cast<uint64_t>(min_step) + delta));
    }
    std::vector<Conjunct> conjuncts;
    for (int k = 0; k < round % 4; ++k) {
      conjuncts.push_back({static_cast<CmpOp>(rng() % 6), values[rng() % values.size()]});
    }
    uint64_t appended = 0;
    const Bytes got = test_delta_block(first, min_step, width, deltas, conjuncts, &appended);
    ASSERT_EQ(appended, values.size());
    ASSERT_EQ(got.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      bool passes = true;
      for (const Conjunct& conjunct : conjuncts) passes = passes && compare_i64(conjunct.op, values[i], conjunct.constant);
      ASSERT_EQ(got[i], passes) << "round " << round << " lane " << i;
    }
  }
}

TEST(DeltaCompareConst, AppendsOneByteForEachDelta) {
  Bytes out;
  DeltaCompareState state{std::numeric_limits<int64_t>::max() - 1, 0, out, CmpOp::Gt, 0};
  const Bytes packed = pack_bits(std::vector<uint64_t>{1, 1, 0}, 2);
  unpack_delta_compare_const(packed, 2, 3, state);
  EXPECT_EQ(out, (Bytes{1, 0, 0}));  // MAX, then the wrapped MIN twice, compared with 0
  EXPECT_EQ(state.appended, 3u);
  EXPECT_EQ(stop_message([&] { unpack_delta_compare_const({}, 70, 1, state); }), BAD_WIDTH);
}

// --- Packed codes into narrow lanes ----------------------------------------------------------------

TEST(UnpackCodesNarrow, LaneWidthFollowsTheBitWidth) {
  struct Case {
    uint32_t width;
    uint8_t tag;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {8, 0}, {9, 1}, {16, 1}, {17, 2}, {32, 2}};
  std::mt19937_64 rng(3);
  for (const Case& c : cases) {
    for (size_t count : {0, 31, 32, 64, 100}) {
      SCOPED_TRACE("width " + std::to_string(c.width) + " count " + std::to_string(count));
      Words values = random_values(rng, c.width, count);
      if (count > 0) values.back() = width_mask(c.width);  // the largest value survives unchanged
      const ExactBuffer packed(pack_bits(values, c.width));
      const NarrowLanes narrow = unpack_codes_narrow(packed.span(), c.width, count);
      ASSERT_EQ(narrow.tag(), c.tag);
      const Words got = std::visit([](const auto& lanes) { return widen(lanes); }, narrow.lanes);
      EXPECT_EQ(got, values);
      std::visit([&](const auto& lanes) { EXPECT_EQ(lanes.capacity(), count); }, narrow.lanes);
    }
  }
  // Width 0 reads nothing, even from an empty payload.
  const NarrowLanes zeros = unpack_codes_narrow({}, 0, 40);
  EXPECT_EQ(std::get<0>(zeros.lanes), Bytes(40, 0));
}

TEST(UnpackCodesNarrow, ExactPayloadEqualsAPaddedOne) {
  // 64 values of 10 bits in exactly 80 bytes: the second batch lacks its margin and goes through
  // the per-value path.
  std::mt19937_64 rng(17);
  const Words values = random_values(rng, 10, 64);
  const Bytes packed = pack_bits(values, 10);
  ASSERT_EQ(packed.size(), 80u);
  const ExactBuffer exact(packed);
  Bytes padded = packed;
  padded.resize(88, 0);
  const NarrowLanes from_exact = unpack_codes_narrow(exact.span(), 10, 64);
  const NarrowLanes from_padded = unpack_codes_narrow(padded, 10, 64);
  EXPECT_EQ(std::get<1>(from_exact.lanes), std::get<1>(from_padded.lanes));
  EXPECT_EQ(widen(std::get<1>(from_exact.lanes)), values);
}

}  // namespace
}  // namespace tarvik
