#include "bitpack_fused.h"

#include <gtest/gtest.h>

#include <cstring>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode.h"
#include "stop_message.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using BlockBytes = BlockVector<uint8_t>;
using testing::BAD_WIDTH;
using testing::word_of;
using Words = BlockVector<uint64_t>;

Words random_values(std::mt19937_64& rng, uint32_t width, size_t count) {
  Words values(count);
  for (uint64_t& value : values) value = rng() & width_mask(width);
  return values;
}

// The packed bytes in an allocation of exactly their size, so ASan sees any read past them.
struct ExactBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
  explicit ExactBuffer(const BlockBytes& packed) : bytes(new uint8_t[packed.size()]), size(packed.size()) {
    std::copy(packed.begin(), packed.end(), bytes.get());
  }
  std::span<const uint8_t> span() const { return {bytes.get(), size}; }
};

bool compare_u64(CmpOp op, uint64_t a, uint64_t b) {
  return with_cmp_op(op, [&](auto fixed) { return apply_cmp<decltype(fixed)::value>(a, b); });
}

template <class Lane>
Words widen(const BlockVector<Lane>& lanes) {
  return Words(lanes.begin(), lanes.end());
}

// The four narrowing routines, each run the way the narrow visitor runs it (a zeroed staging
// array), appending after lanes the output already holds. Returns the appended lanes widened.
struct NarrowRuns {
  Words u8, u16, u32;
  BlockVector<int64_t> u64;
};
NarrowRuns run_narrowing(std::span<const uint8_t> bytes, uint32_t width, size_t count, int64_t base) {
  NarrowRuns runs;
  const auto narrow = [&]<class Lane>(auto routine, Words& into) {
    BlockVector<Lane> lanes{Lane{9}};
    BatchStaging<Lane> staging{};
    routine(bytes, width, count, staging, lanes);
    EXPECT_EQ(lanes.front(), Lane{9});
    into.assign(lanes.begin() + 1, lanes.end());
  };
  narrow.operator()<uint8_t>(unpack_for_into_u8, runs.u8);
  narrow.operator()<uint16_t>(unpack_for_into_u16, runs.u16);
  narrow.operator()<uint32_t>(unpack_for_into_u32, runs.u32);
  BatchStaging<int64_t> staging{};
  const ForFrame frame{base, width};
  AddBaseAppend consumer{staging, frame, runs.u64};
  unpack_for_into_u64(bytes, width, count, consumer);
  return runs;
}

// Every width 0-64 over exact and trailer-padded areas: each routine keeps the low bits of the
// offsets it narrows, and the 8-byte routine adds the base, wrapping.
TEST(UnpackForInto, NarrowsEveryWidth) {
  std::mt19937_64 rng(7);
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : {0, 1, 31, 32, 33, 64, 70, 2047, 2048}) {
      SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count));
      const Words values = random_values(rng, width, count);
      const BlockBytes packed = pack_bits(values, width);
      const ExactBuffer exact(packed);
      BlockBytes padded = packed;
      padded.resize(packed.size() + 256, 0xEE);
      const auto base = static_cast<int64_t>(rng());
      for (std::span<const uint8_t> bytes : {exact.span(), std::span<const uint8_t>(padded)}) {
        const NarrowRuns runs = run_narrowing(bytes, width, count, base);
        ASSERT_EQ(runs.u8.size(), count);
        for (size_t i = 0; i < count; ++i) {
          ASSERT_EQ(runs.u8[i], values[i] & 0xFF) << "lane " << i;
          ASSERT_EQ(runs.u16[i], values[i] & 0xFFFF) << "lane " << i;
          ASSERT_EQ(runs.u32[i], values[i] & 0xFFFFFFFF) << "lane " << i;
          ASSERT_EQ(static_cast<uint64_t>(runs.u64[i]), values[i] + static_cast<uint64_t>(base)) << "lane " << i;
        }
      }
    }
  }
}

TEST(UnpackForInto, EdgeCases) {
  // Width 8 over 50 bytes: lanes 0-31 from one chunk, 32-49 are the bytes, lane 50 begins at the
  // end and reads 0; lane 51 begins past it and stops the tail batch, which is not appended.
  BlockBytes fifty(50);
  for (size_t i = 0; i < fifty.size(); ++i) fifty[i] = static_cast<uint8_t>(200 - i);
  BatchStaging<uint8_t> staging{};
  BlockVector<uint8_t> lanes;
  unpack_for_into_u8(fifty, 8, 51, staging, lanes);
  BlockBytes expected = fifty;
  expected.push_back(0);
  EXPECT_EQ(lanes, expected);
  lanes.clear();
  EXPECT_EQ(stop_message([&] { unpack_for_into_u8(fifty, 8, 52, staging, lanes); }),
            "range start index 51 out of range for slice of length 50");
  EXPECT_EQ(lanes, BlockBytes(fifty.begin(), fifty.begin() + 32));

  // Width 40 into one-byte lanes keeps the low byte of each offset.
  const Words forty = {0x12345678ABull, 0xFFFFFFFF01ull, 7};
  BlockVector<uint8_t> low;
  unpack_for_into_u8(pack_bits(forty, 40), 40, 3, staging, low);
  EXPECT_EQ(low, (BlockBytes{0xAB, 0x01, 7}));

  // Width 64: base + offset wraps.
  BatchStaging<int64_t> wide{};
  const ForFrame frame{std::numeric_limits<int64_t>::max(), 64};
  BlockVector<int64_t> values;
  AddBaseAppend consumer{wide, frame, values};
  unpack_for_into_u64(pack_bits(Words{1, 0, ~uint64_t{0}}, 64), 64, 3, consumer);
  EXPECT_EQ(values, (BlockVector<int64_t>{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                          std::numeric_limits<int64_t>::max() - 1}));

  // Width 0 reads nothing: 70 lanes of the base from an empty area.
  values.clear();
  const ForFrame zero_frame{-3, 0};
  AddBaseAppend zeros{wide, zero_frame, values};
  unpack_for_into_u64({}, 0, 70, zeros);
  EXPECT_EQ(values, BlockVector<int64_t>(70, -3));

  // Count 0 appends nothing and does not grow; a width above 64 stops with nothing appended.
  BlockVector<uint16_t> empty;
  BatchStaging<uint16_t> staging16{};
  unpack_for_into_u16(fifty, 8, 0, staging16, empty);
  EXPECT_EQ(empty.capacity(), 0u);
  for (uint32_t width : {65u, 255u}) {
    EXPECT_EQ(stop_message([&] { unpack_for_into_u16(fifty, width, 0, staging16, empty); }), BAD_WIDTH);
    EXPECT_EQ(stop_message([&] { unpack_for_into_u64(fifty, width, 5, consumer); }), BAD_WIDTH);
  }
  EXPECT_TRUE(empty.empty());

  // With the room reserved, as the visitor reserves it, the routine never reallocates.
  BlockVector<uint32_t> reserved;
  reserved.reserve(2048);
  const uint32_t* data = reserved.data();
  BatchStaging<uint32_t> staging32{};
  unpack_for_into_u32(BlockBytes(packed_bytes(2048, 20) + 256, 0x33), 20, 2048, staging32, reserved);
  EXPECT_EQ(reserved.size(), 2048u);
  EXPECT_EQ(reserved.data(), data);
  EXPECT_EQ(reserved.capacity(), 2048u);
}

// Runs the routine of an operator code on the offsets, appending after one byte already there.
BlockBytes compare_offsets(uint8_t code, std::span<const uint8_t> packed, uint32_t width, size_t count, uint64_t threshold) {
  BlockBytes out{7};
  BatchStaging<uint8_t> result{};
  ForCompareConsumer consumer{result, threshold, out};
  FOR_COMPARE_ROUTINES[code](packed, width, count, consumer);
  EXPECT_EQ(out.front(), 7);
  return BlockBytes(out.begin() + 1, out.end());
}

TEST(UnpackForCompare, EachOperatorAgreesWithComparingUnpackedOffsets) {
  std::mt19937_64 rng(11);
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : {0, 5, 33, 64, 2048}) {
      const Words values = random_values(rng, width, count);
      const BlockBytes packed = pack_bits(values, width);
      const ExactBuffer exact(packed);
      const uint64_t top = width_mask(width);
      const uint64_t inside = count > 0 ? values[count / 2] : 0;
      for (uint64_t threshold : {uint64_t{0}, uint64_t{1} & top, inside, top - (top != 0), top}) {
        for (uint8_t code = 0; code < 6; ++code) {
          SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count) + " k " +
                       std::to_string(threshold) + " op " + std::to_string(code));
          const BlockBytes got = compare_offsets(code, exact.span(), width, count, threshold);
          ASSERT_EQ(got.size(), count);
          for (size_t i = 0; i < count; ++i) {
            ASSERT_EQ(got[i], compare_u64(static_cast<CmpOp>(code), values[i], threshold)) << "lane " << i;
          }
        }
      }
    }
  }
}

TEST(UnpackForCompare, EdgeCases) {
  // Width 64, k = 2^63 (base -2^63, constant 0): offsets compare unsigned.
  const uint64_t k = uint64_t{1} << 63;
  const Words offsets = {k - 1, k, k + 1, 5, ~uint64_t{0}};
  const BlockBytes packed = pack_bits(offsets, 64);
  //                                    Eq                  Ne                  Lt                  Le                  Gt                  Ge
  const BlockBytes expected[6] = {{0, 1, 0, 0, 0}, {1, 0, 1, 1, 1}, {1, 0, 0, 1, 0}, {1, 1, 0, 1, 0}, {0, 0, 1, 0, 1}, {0, 1, 1, 0, 1}};
  for (uint8_t code = 0; code < 6; ++code) EXPECT_EQ(compare_offsets(code, packed, 64, 5, k), expected[code]) << int(code);
  // k = 2^64 - 1: Le writes all ones; Lt and Ne miss only the offset 2^64 - 1.
  EXPECT_EQ(compare_offsets(3, packed, 64, 5, ~uint64_t{0}), BlockBytes(5, 1));
  EXPECT_EQ(compare_offsets(2, packed, 64, 5, ~uint64_t{0}), (BlockBytes{1, 1, 1, 1, 0}));

  // Width 0 reads nothing: every offset is 0.
  const BlockBytes zero_answers[6] = {BlockBytes(40, 1), BlockBytes(40, 0), BlockBytes(40, 0), BlockBytes(40, 1), BlockBytes(40, 0), BlockBytes(40, 1)};
  for (uint8_t code = 0; code < 6; ++code) EXPECT_EQ(compare_offsets(code, {}, 0, 40, 0), zero_answers[code]);
  EXPECT_EQ(compare_offsets(5, {}, 0, 40, 3), BlockBytes(40, 0));

  // Count 0 appends nothing and does not grow; a width above 64 stops with nothing appended,
  // also for count 0.
  BlockBytes out;
  BatchStaging<uint8_t> result{};
  const uint64_t threshold = 0;
  ForCompareConsumer consumer{result, threshold, out};
  unpack_for_compare_lt(packed, 64, 0, consumer);
  EXPECT_EQ(out.capacity(), 0u);
  for (uint32_t width : {65u, 255u}) {
    for (size_t count : {0, 5}) {
      EXPECT_EQ(stop_message([&] { unpack_for_compare_ge(packed, width, count, consumer); }), BAD_WIDTH);
    }
  }
  EXPECT_TRUE(out.empty());

  // 33 lanes of width 60 in 248 bytes: one chunk and one tail lane; 64 lanes of width 53 in
  // exactly 424 bytes: the second 32 through the tail. Bytes equal those of a padded area.
  std::mt19937_64 rng(4);
  for (const auto& [width, count] : {std::pair<uint32_t, size_t>{60, 33}, {53, 64}, {53, 5}}) {
    const Words values = random_values(rng, width, count);
    const BlockBytes exact = pack_bits(values, width);
    BlockBytes padded = exact;
    padded.resize(exact.size() + 256, 0xFF);
    for (uint8_t code = 0; code < 6; ++code) {
      EXPECT_EQ(compare_offsets(code, exact, width, count, values[0]), compare_offsets(code, padded, width, count, values[0]));
    }
  }
}

// The rebuilt values of a Delta block compared by the routine, the first lane compared by the test
// as the leaf visitor compares it.
BlockBytes compare_delta(CmpOp op, int64_t first, int64_t min_step, uint32_t width, std::span<const uint8_t> packed,
                    size_t count, int64_t constant, int64_t* last = nullptr) {
  BlockBytes out{compare_i64(op, first, constant)};
  int64_t running = first;
  DeltaComparison comparison{out, op, constant};
  DeltaCompareConsumer consumer{running, min_step, comparison};
  unpack_delta_compare_const(packed, width, count, consumer);
  if (last != nullptr) *last = running;
  return out;
}

TEST(DeltaCompareConst, DocumentedCases) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  int64_t last = 0;
  // Width 0: 10, then 13, 16, 19, 22; Ge 16 gives 0, 1, 1, 1 after the first lane's 0.
  EXPECT_EQ(compare_delta(CmpOp::Ge, 10, 3, 0, {}, 4, 16, &last), (BlockBytes{0, 0, 1, 1, 1}));
  EXPECT_EQ(last, 22);
  // Width 2, byte 0x24: steps 0, 1, 2 from 0 with min step -5 give -5, -9, -12; Gt 5 is signed.
  const BlockBytes steps = {0x24};
  EXPECT_EQ(compare_delta(CmpOp::Gt, 0, -5, 2, steps, 3, 5, &last), (BlockBytes{0, 0, 0, 0}));
  EXPECT_EQ(last, -12);
  // MAX + 1 wraps to MIN, which is below 0.
  EXPECT_EQ(compare_delta(CmpOp::Lt, max, 1, 0, {}, 1, 0), (BlockBytes{0, 1}));
  // Count 0 appends nothing and leaves the running value; a width above 64 stops before anything
  // is appended, also for count 0.
  EXPECT_EQ(compare_delta(CmpOp::Eq, 4, 9, 5, {}, 0, 4, &last), (BlockBytes{1}));
  EXPECT_EQ(last, 4);
  for (size_t count : {0, 5}) {
    BlockBytes out;
    int64_t running = 0;
    const int64_t min_step = 1;
    DeltaComparison comparison{out, CmpOp::Eq, 0};
    DeltaCompareConsumer consumer{running, min_step, comparison};
    EXPECT_EQ(stop_message([&] { unpack_delta_compare_const(steps, 65, count, consumer); }), BAD_WIDTH);
    EXPECT_TRUE(out.empty());
  }
}

TEST(DeltaCompareConst, AgreesWithRebuildingTheValues) {
  std::mt19937_64 rng(23);
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : {0, 1, 32, 33, 100, 2047}) {
      const Words deltas = random_values(rng, width, count);
      const BlockBytes packed = pack_bits(deltas, width);
      const ExactBuffer exact(packed);
      const auto first = static_cast<int64_t>(rng());
      const auto min_step = static_cast<int64_t>(rng() >> (rng() % 64));
      std::vector<int64_t> values = {first};
      for (uint64_t delta : deltas) {
        values.push_back(static_cast<int64_t>(static_cast<uint64_t>(values.back()) + static_cast<uint64_t>(min_step) + delta));
      }
      const int64_t constant = values[rng() % values.size()];
      for (uint8_t code = 0; code < 6; ++code) {
        const auto op = static_cast<CmpOp>(code);
        SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count) + " op " + std::to_string(code));
        int64_t last = 0;
        const BlockBytes got = compare_delta(op, first, min_step, width, exact.span(), count, constant, &last);
        ASSERT_EQ(got.size(), values.size());
        EXPECT_EQ(last, values.back());
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(got[i], compare_i64(op, values[i], constant)) << "lane " << i;
      }
    }
  }
}

// --- Conjunctions on Delta blocks ---------------------------------------------------------------

// What eval_predicates_on_encoded_block does around the routine: the first value's byte, then the
// deltas of the remaining lanes.
BlockBytes test_delta_block(int64_t first, int64_t min_step, uint32_t width, const Words& deltas,
                       std::span<const CmpConst> conjuncts, uint64_t* appended = nullptr) {
  BlockBytes out;
  uint8_t first_passes = 1;
  for (const CmpConst& conjunct : conjuncts) first_passes &= compare_i64(conjunct.op, first, conjunct.value);
  out.push_back(first_passes);
  DeltaConjunctState state{first, min_step, out, conjuncts, 1};
  const BlockBytes packed = pack_bits(deltas, width);
  unpack_delta_test_conjuncts(packed, width, deltas.size(), state);
  if (appended) *appended = state.appended;
  return out;
}

TEST(DeltaConjuncts, RunningSumsAgainstEveryConjunct) {
  const Words seven_zero(6, 0);
  const CmpConst ge10_lt20[] = {{CmpOp::Ge, 10}, {CmpOp::Lt, 20}};
  uint64_t appended = 0;
  // Values 5, 8, 11, 14, 17, 20, 23.
  EXPECT_EQ(test_delta_block(5, 3, 0, seven_zero, ge10_lt20, &appended), (BlockBytes{0, 0, 1, 1, 1, 0, 0}));
  EXPECT_EQ(appended, 7u);
  EXPECT_EQ(test_delta_block(5, 3, 0, seven_zero, {}), BlockBytes(7, 1));
  // (Ne 8) fails on the lane of 8; (Eq 8) fails on every other lane.
  const CmpConst ne_then_eq[] = {{CmpOp::Ne, 8}, {CmpOp::Eq, 8}};
  EXPECT_EQ(test_delta_block(5, 3, 0, seven_zero, ne_then_eq), BlockBytes(7, 0));
  // Running values pass 2^63 - 1 and are compared as the negative values they wrap to.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const CmpConst negative[] = {{CmpOp::Lt, 0}};
  EXPECT_EQ(test_delta_block(max - 1, 1, 0, Words(3, 0), negative), (BlockBytes{0, 0, 1, 1}));

  // A batch of one delta appends exactly one byte.
  BlockBytes out;
  DeltaConjunctState state{0, 1, out, ge10_lt20, 0};
  const uint64_t one_delta[] = {9};
  accumulate_delta_and_test(state, one_delta);
  EXPECT_EQ(out, (BlockBytes{1}));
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
    std::vector<CmpConst> conjuncts;
    for (int k = 0; k < round % 4; ++k) {
      conjuncts.push_back({static_cast<CmpOp>(rng() % 6), values[rng() % values.size()]});
    }
    uint64_t appended = 0;
    const BlockBytes got = test_delta_block(first, min_step, width, deltas, conjuncts, &appended);
    ASSERT_EQ(appended, values.size());
    ASSERT_EQ(got.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      bool passes = true;
      for (const CmpConst& conjunct : conjuncts) passes = passes && compare_i64(conjunct.op, values[i], conjunct.value);
      ASSERT_EQ(got[i], passes) << "round " << round << " lane " << i;
    }
  }
}

// --- Ranges and conjunctions on For offsets ------------------------------------------------------

// The value-by-value reference: offset i read alone by read_bits.
Words reference_offsets(std::span<const uint8_t> bytes, uint32_t width, size_t count) {
  Words values(count, 0);
  for (size_t i = 0; i < count && width > 0; ++i) values[i] = read_bits(bytes, width, width_mask(width), uint64_t{i} * width);
  return values;
}

bool offsets_pass(std::span<const OffsetTest> tests, uint64_t offset) {
  for (const OffsetTest& test : tests) {
    if (!compare_u64(test.op, offset, test.offset)) return false;
  }
  return true;
}

BlockBytes run_conjunction(std::span<const uint8_t> bytes, uint32_t width, size_t count, std::span<const OffsetTest> tests) {
  BlockBytes out;
  BatchStaging<uint8_t> scratch{};
  OffsetConjunctionState state{scratch, tests, out};
  unpack_for_conjunction(bytes, width, count, state);
  return out;
}

// Widths 0 to 64 and the counts of a block's edge cases, on buffers of exactly the packed size:
// the range and Delta kernels equal the reference, whichever lanes take the word path.
TEST(ForRangeAndDeltaKernels, EveryWidthAndCountAgainstReadBits) {
  std::mt19937_64 rng(101);
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : {0, 1, 31, 32, 2048}) {
      SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count));
      const Words values = random_values(rng, width, count);
      const ExactBuffer packed(pack_bits(values, width));
      const Words offsets = reference_offsets(packed.span(), width, count);
      ASSERT_EQ(offsets, values);
      // A range around a stored offset, and an empty one (lo >= hi).
      const uint64_t pivot = count > 0 ? values[count / 2] : 0;
      const uint64_t lo = pivot / 2;
      const uint64_t hi = pivot == width_mask(width) ? pivot : pivot + 1;
      for (const auto& [low, high] : {std::pair{lo, hi}, std::pair{hi, lo}, std::pair{pivot, pivot}}) {
        BlockBytes got{7};  // bytes already held stay
        unpack_for_test_range(packed.span(), width, count, low, high, got);
        ASSERT_EQ(got.size(), count + 1);
        EXPECT_EQ(got[0], 7);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i + 1], low <= offsets[i] && offsets[i] < high) << i;
      }
      // The Delta kernel rebuilds values from these deltas, wrapping.
      const int64_t first = static_cast<int64_t>(rng());
      const int64_t min_step = static_cast<int64_t>(rng() % 7) - 3;
      std::vector<int64_t> lanes;
      int64_t running = first;
      for (uint64_t delta : values) {
        running = static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(min_step) + delta);
        lanes.push_back(running);
      }
      const int64_t middle = lanes.empty() ? 0 : lanes[lanes.size() / 2];
      const CmpConst tests[] = {{CmpOp::Ge, middle}, {CmpOp::Ne, first}};
      BlockBytes delta_out;
      DeltaConjunctState state{first, min_step, delta_out, tests, 0};
      unpack_delta_test_conjuncts(packed.span(), width, count, state);
      ASSERT_EQ(delta_out.size(), count);
      EXPECT_EQ(state.appended, count);
      EXPECT_EQ(state.running, lanes.empty() ? first : lanes.back());
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(delta_out[i], lanes[i] >= middle && lanes[i] != first) << i;
    }
  }
}

TEST(ForRangeAndDeltaKernels, EdgeCases) {
  // Width 0: every offset is 0, so [0, hi) passes all and [1, hi) none; the buffer is not read.
  BlockBytes out;
  unpack_for_test_range({}, 0, 40, 0, 1, out);
  EXPECT_EQ(out, BlockBytes(40, 1));
  out.clear();
  unpack_for_test_range({}, 0, 40, 1, 5, out);
  EXPECT_EQ(out, BlockBytes(40, 0));
  // Width 64: offsets from 2^63 up compare as large unsigned numbers.
  const Words big = {uint64_t{1} << 63, ~uint64_t{0}, 5, (uint64_t{1} << 63) - 1};
  const BlockBytes packed = pack_bits(big, 64);
  out.clear();
  unpack_for_test_range(packed, 64, big.size(), uint64_t{1} << 63, ~uint64_t{0}, out);
  EXPECT_EQ(out, (BlockBytes{1, 0, 0, 0}));
  // Contradicting conjuncts give all 0; an empty list all 1.
  BlockBytes deltas_out;
  const CmpConst contradiction[] = {{CmpOp::Lt, 5}, {CmpOp::Gt, 10}};
  DeltaConjunctState state{0, 1, deltas_out, contradiction, 0};
  unpack_delta_test_conjuncts({}, 0, 20, state);
  EXPECT_EQ(deltas_out, BlockBytes(20, 0));
  // Count 0 appends nothing and leaves the running value.
  DeltaConjunctState untouched{42, 1, deltas_out, {}, 0};
  unpack_delta_test_conjuncts({}, 3, 0, untouched);
  EXPECT_EQ(untouched.running, 42);
  EXPECT_EQ(deltas_out.size(), 20u);
  // Width 65 stops before anything is appended.
  const BlockBytes fifty(50, 0);
  BlockBytes none;
  EXPECT_EQ(stop_message([&] { unpack_for_test_range(fifty, 65, 3, 0, 1, none); }), BAD_WIDTH);
  DeltaConjunctState stopped{0, 0, none, {}, 0};
  EXPECT_EQ(stop_message([&] { unpack_delta_test_conjuncts(fifty, 65, 3, stopped); }), BAD_WIDTH);
  EXPECT_EQ(stop_message([&] { (void)run_conjunction(fifty, 65, 3, {}); }), BAD_WIDTH);
  EXPECT_TRUE(none.empty());
}

TEST(ForConjunction, DocumentedCases) {
  const Words offsets = {4, 5, 7, 9, 10};
  const BlockBytes packed = pack_bits(offsets, 4);
  const OffsetTest window[] = {{CmpOp::Ge, 5}, {CmpOp::Le, 9}, {CmpOp::Ne, 7}};
  EXPECT_EQ(run_conjunction(packed, 4, 5, window), (BlockBytes{0, 1, 0, 1, 0}));
  EXPECT_EQ(run_conjunction(packed, 4, 5, {}), BlockBytes(5, 1));
  EXPECT_TRUE(run_conjunction(packed, 4, 0, window).empty());
  // Width 0 over 33 lanes: offsets are 0 (batches of 32 and 1).
  for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge}) {
    const OffsetTest test[] = {{op, 0}};
    const bool passes = op == CmpOp::Eq || op == CmpOp::Le || op == CmpOp::Ge;
    EXPECT_EQ(run_conjunction({}, 0, 33, test), BlockBytes(33, passes ? 1 : 0));
  }
  // Unsigned at width 64: the offset 2^63 passes Gt 1.
  const Words high = {uint64_t{1} << 63, 0};
  const OffsetTest above_one[] = {{CmpOp::Gt, 1}};
  EXPECT_EQ(run_conjunction(pack_bits(high, 64), 64, 2, above_one), (BlockBytes{1, 0}));
}

// Every width and lane counts around a group, on buffers that end right after the packed bits,
// inside the 8 bytes past a group or later: the same bytes as testing the reference offsets.
TEST(ForConjunction, AgreesWithTheReferenceWhereverTheBufferEnds) {
  std::mt19937_64 rng(208);
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : {0, 1, 31, 32, 33, 2047, 2048}) {
      const Words values = random_values(rng, width, count);
      BlockBytes bytes = pack_bits(values, width);
      const size_t exact = bytes.size();
      const uint64_t pivot = count > 0 ? values[rng() % count] : 0;
      const OffsetTest tests[] = {{static_cast<CmpOp>(rng() % 6), pivot}, {CmpOp::Ne, values.empty() ? 1 : values[0]}};
      for (size_t extra : {0, 1, 4, 7, 8, 9, 16}) {
        SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count) + " extra " +
                     std::to_string(extra));
        bytes.resize(exact + extra, 0xAB);  // bytes past the values are never taken as values
        const ExactBuffer buffer(bytes);
        const BlockBytes got = run_conjunction(buffer.span(), width, count, tests);
        ASSERT_EQ(got.size(), count);
        for (size_t i = 0; i < count; ++i) ASSERT_EQ(got[i], offsets_pass(tests, values[i])) << i;
      }
    }
  }
}

// --- Packed 8-byte string words compared with a constant ------------------------------------------

BlockBytes run_sym8(const Cell* leaf, CmpOp op, uint64_t constant, uint64_t* lanes_seen = nullptr) {
  const uint32_t width = leaf->payload[8];
  uint64_t base = 0;
  std::memcpy(&base, leaf->payload, 8);
  BlockBytes out;
  Sym8CompareState state{out, leaf, op, constant, 0, base};
  unpack_sym8for_compare({leaf->payload + 16, packed_bytes(leaf->lanes, width)}, width, leaf->lanes, state);
  if (lanes_seen) *lanes_seen = state.lane;
  return out;
}

TEST(Sym8ForCompare, EveryWidthAndOperatorAgainstWordCompares) {
  std::mt19937_64 rng(8);
  for (uint32_t width = 1; width <= 64; ++width) {
    const size_t count = 1 + rng() % 100;
    const Words offsets = random_values(rng, width, count);
    std::vector<bool> valid(count);
    for (size_t i = 0; i < count; ++i) valid[i] = rng() % 4 != 0;
    const uint64_t base = width == 64 ? rng() : rng() >> 1;  // sums wrap at width 64
    const CellRef leaf = testing::hand_packed(base, width, std::vector<uint64_t>(offsets.begin(), offsets.end()), width % 2 == 0 ? valid : std::vector<bool>{});
    const uint64_t constant = base + offsets[rng() % count];
    for (CmpOp op : {CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le, CmpOp::Gt, CmpOp::Ge}) {
      SCOPED_TRACE("width " + std::to_string(width) + " op " + std::to_string(static_cast<int>(op)));
      uint64_t lanes_seen = 0;
      const BlockBytes got = run_sym8(leaf.get(), op, constant, &lanes_seen);
      ASSERT_EQ(got.size(), count);
      EXPECT_EQ(lanes_seen, count);
      for (size_t i = 0; i < count; ++i) {
        const bool is_valid = width % 2 != 0 || valid[i];
        ASSERT_EQ(got[i], is_valid && compare_u64(op, base + offsets[i], constant)) << i;
      }
    }
  }
}

TEST(Sym8ForCompare, TextOrderNullsAndStops) {
  // Lanes a, "", b, ba, c and a lane whose first byte is 0x80, against the literal b.
  const std::vector<uint64_t> words = {word_of("a"), word_of(""), word_of("b"), word_of("ba"), word_of("c"),
                                       word_of("\x80")};
  const uint64_t base = 0;
  const CellRef leaf = testing::hand_packed(base, 64, words, {});
  EXPECT_EQ(run_sym8(leaf.get(), CmpOp::Lt, word_of("b")), (BlockBytes{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(run_sym8(leaf.get(), CmpOp::Ge, word_of("b")), (BlockBytes{0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(run_sym8(leaf.get(), CmpOp::Gt, word_of("\x7f")), (BlockBytes{0, 0, 0, 0, 0, 1}));
  // A null lane gives 0 under every operator, Ne included.
  const CellRef masked = testing::hand_packed(word_of("a"), 8, {0, 1, 2}, {true, false, true});
  EXPECT_EQ(run_sym8(masked.get(), CmpOp::Ne, word_of("zz")), (BlockBytes{1, 0, 1}));
  // HAS_NULLS with a payload too short for a mask: every lane counts as valid.
  const CellRef unmasked = testing::hand_packed(word_of("a"), 8, {0, 1, 2}, {});
  unmasked->attrs |= HAS_NULLS;
  EXPECT_EQ(run_sym8(unmasked.get(), CmpOp::Ne, word_of("zz")), (BlockBytes{1, 1, 1}));
  // Count 0 leaves the counter at 0; width 0 and 65 stop.
  BlockBytes out;
  Sym8CompareState state{out, leaf.get(), CmpOp::Eq, 0, 0, 0};
  unpack_sym8for_compare({}, 8, 0, state);
  EXPECT_EQ(state.lane, 0u);
  const BlockBytes fifty(50, 0);
  EXPECT_EQ(stop_message([&] { unpack_sym8for_compare(fifty, 0, 3, state); }), BAD_WIDTH);
  EXPECT_EQ(stop_message([&] { unpack_sym8for_compare(fifty, 65, 3, state); }), BAD_WIDTH);
  EXPECT_TRUE(out.empty());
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
  EXPECT_EQ(std::get<0>(zeros.lanes), BlockBytes(40, 0));
}

TEST(UnpackCodesNarrow, ExactPayloadEqualsAPaddedOne) {
  // 64 values of 10 bits in exactly 80 bytes: the second batch lacks its margin and goes through
  // the per-value path.
  std::mt19937_64 rng(17);
  const Words values = random_values(rng, 10, 64);
  const BlockBytes packed = pack_bits(values, 10);
  ASSERT_EQ(packed.size(), 80u);
  const ExactBuffer exact(packed);
  BlockBytes padded = packed;
  padded.resize(88, 0);
  const NarrowLanes from_exact = unpack_codes_narrow(exact.span(), 10, 64);
  const NarrowLanes from_padded = unpack_codes_narrow(padded, 10, 64);
  EXPECT_EQ(std::get<1>(from_exact.lanes), std::get<1>(from_padded.lanes));
  EXPECT_EQ(widen(std::get<1>(from_exact.lanes)), values);
}

}  // namespace
}  // namespace tarvik
