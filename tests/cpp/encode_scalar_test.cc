/*
 * Checks the cells that the bool, float, frame-offset and delta encoders write, down to payload
 * bytes, attribute flags and the statistics in the inline words. Small hand-made blocks pin the
 * layout and the stops on bad lengths. Larger random blocks are compared either with a simple loop
 * that works out the expected statistics lane by lane, or with a second encoder that must produce
 * the same cell. The generators have fixed seeds, so a failing block comes back on the next run.
 * Inline words 2 and 3 hold the minimum and maximum and mean something only when HAS_STATS is set.
 */
#include "encode_scalar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "block_list.h"
#include "block_mask.h"
#include "lane_values.h"
#include "mask.h"
#include "layout_model.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::INF;
using testing::mask_of;

// Copies the eight bytes out instead of casting the payload pointer, so alignment and aliasing
// rules do not matter and a NaN or -0.0 can be compared by its bits.
double float_lane(const Cell* cell, size_t lane) {
  double value;
  std::memcpy(&value, cell->payload + 8 * lane, sizeof(value));
  return value;
}

// The offset counts bytes, not lanes: 0 reads the first header word of a For or Delta payload and
// 8 the second.
uint64_t word_at(const Cell* cell, size_t offset) {
  uint64_t word;
  std::memcpy(&word, cell->payload + offset, sizeof(word));
  return word;
}

// Reads For and Delta cells alike through the testing layout model. Null lanes are not skipped;
// they come back as whatever value the encoder left in them.
std::vector<int64_t> offset_cell_lanes(const Cell* cell) {
  return testing::model_int_lanes(testing::LayoutView::of(cell));
}

TEST(EncodeBoolBits, BitsAndMaskTrailer) {
  const std::vector<uint8_t> lanes = {1, 0, 1};
  CellRef plain = encode_bool_bits(lanes, std::nullopt);
  EXPECT_EQ(plain->kind, Kind::Bool);
  EXPECT_EQ(plain->encoding, Encoding::BoolBits);
  EXPECT_EQ(plain->lanes, 3u);
  ASSERT_EQ(plain->payload_len, 256u);
  // Lane 0 is the lowest bit of the first byte, so lanes 1, 0, 1 give 0b101. The payload has its
  // full 256 bytes even for three lanes, and the unused ones must be zero.
  EXPECT_EQ(plain->payload[0], 0x05);
  for (size_t byte = 1; byte < 256; ++byte) ASSERT_EQ(plain->payload[byte], 0) << byte;
  EXPECT_EQ(plain->attrs, 0);

  // A true lane that is null keeps a clear bit; the mask follows the 256 value bytes.
  const std::vector<uint8_t> mask = mask_of({true, false, true});
  // Lanes 1, 1, 0 under validity 1, 0, 1 leave only lane 0 set, hence 0x01 for the values and 0x05
  // for the mask. Clearing null lanes makes the bytes independent of what the caller left there.
  CellRef masked = encode_bool_bits(std::vector<uint8_t>{1, 1, 0}, mask);
  ASSERT_EQ(masked->payload_len, 512u);
  EXPECT_EQ(masked->payload[0], 0x01);
  EXPECT_EQ(masked->payload[256], 0x05);
  EXPECT_EQ(masked->attrs, HAS_NULLS);

  // A mask with every lane valid is dropped.
  CellRef all_valid = encode_bool_bits(lanes, mask_of({true, true, true}));
  EXPECT_EQ(all_valid->payload_len, 256u);
  EXPECT_EQ(all_valid->attrs, 0);

  CellRef empty = encode_bool_bits({}, std::nullopt);
  EXPECT_EQ(empty->lanes, 0u);
  EXPECT_EQ(empty->payload_len, 256u);

  // Lanes past the first byte land in their own bytes, the 2048th in the last.
  std::vector<uint8_t> full(BLOCK_LANES, 0);
  // Lane 9 is bit 1 of byte 1, giving 0x02, and lane 2047 is bit 7 of byte 255, giving 0x80.
  full[9] = full[2047] = 1;
  CellRef wide = encode_bool_bits(full, std::nullopt);
  EXPECT_EQ(wide->payload[1], 0x02);
  EXPECT_EQ(wide->payload[255], 0x80);

  std::vector<uint8_t> too_many(BLOCK_LANES + 1, 0);
  EXPECT_EQ(stop_message([&] { encode_bool_bits(too_many, std::nullopt); }),
            "assertion failed: lanes.len() <= BLOCK_LANES");
  // Eight bytes would cover all 64 lanes, yet the encoder stops: a mask must have its full
  // MASK_BYTES length whatever the lane count.
  const std::vector<uint8_t> short_mask(8, 0);
  EXPECT_NE(stop_message([&] { encode_bool_bits(std::vector<uint8_t>(64, 1), short_mask); }).find("MASK_BYTES"),
            std::string::npos);
}

// A null lane is overwritten with the smallest valid value that is not NaN, or with 0.0 when that
// value is infinite or there is none. One valid NaN drops the statistics and the sorted mark,
// while the filler is still taken from the other valid lanes.
TEST(EncodeFloatPlain, FillerAndStatistics) {
  struct Case {
    const char* name;
    std::vector<double> lanes;
    std::vector<bool> valid;  // empty: no mask
    double filler;            // lane 1 when it is null
    bool has_stats;
    double minimum, maximum;
    bool sorted;
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"null takes the smallest valid", {1.5, 99.0, -2.0}, {true, false, true}, -2.0, true, -2.0, 1.5, false},
      {"infinite smallest fills zero", {-INF, 7.0, 3.0}, {true, false, true}, 0.0, true, -INF, 3.0, true},
      {"valid NaN: no statistics", {1.0, 5.0, nan}, {true, false, true}, 1.0, false, 0, 0, false},
      {"NaN in a null lane is ignored", {1.0, nan, 2.0}, {true, false, true}, 1.0, true, 1.0, 2.0, true},
      {"all null", {4.0, 5.0}, {false, false}, 0.0, false, 0, 0, false},
      {"no mask, sorted", {-1.0, -1.0, 2.5}, {}, 0, true, -1.0, 2.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> mask = mask_of(c.valid);
    CellRef cell = encode_float_plain(c.lanes, c.valid.empty() ? BlockMask() : BlockMask(mask));
    EXPECT_EQ(cell->encoding, Encoding::Plain);
    EXPECT_EQ(cell->kind, Kind::Float);
    // Eight bytes for each lane, then 256 mask bytes when there are nulls. Every masked case above
    // has a null at lane 1, so its mask is kept.
    EXPECT_EQ(cell->payload_len, 8 * c.lanes.size() + (c.valid.empty() ? 0 : 256));
    if (!c.valid.empty()) {
      // Comparing bits tells 0.0 from -0.0, which a comparison of doubles would treat as equal.
      EXPECT_EQ(std::bit_cast<uint64_t>(float_lane(cell.get(), 1)), std::bit_cast<uint64_t>(c.filler));
      EXPECT_TRUE(cell->attrs & HAS_NULLS);
    }
    EXPECT_EQ(bool(cell->attrs & HAS_STATS), c.has_stats);
    EXPECT_EQ(bool(cell->attrs & SORTED), c.sorted);
    if (c.has_stats) {
      EXPECT_EQ(std::bit_cast<double>(cell->inline_words[2]), c.minimum);
      EXPECT_EQ(std::bit_cast<double>(cell->inline_words[3]), c.maximum);
    }
  }

  // Valid lanes keep their exact bits, -0.0 included.
  const std::vector<double> signed_zero = {-0.0, 0.0};
  CellRef zeros = encode_float_plain(signed_zero, std::nullopt);
  EXPECT_EQ(std::bit_cast<uint64_t>(float_lane(zeros.get(), 0)), std::bit_cast<uint64_t>(-0.0));

  CellRef empty = encode_float_plain({}, std::nullopt);
  EXPECT_EQ(empty->lanes, 0u);
  EXPECT_EQ(empty->payload_len, 0u);
  EXPECT_EQ(empty->attrs, 0);
}

// Null-free blocks take the statistics a lane-by-lane reading gives, to the bit: the first of
// +0.0 and -0.0 is an end, a NaN anywhere drops the statistics, equal neighbours stay sorted.
TEST(EncodeFloatPlain, NullFreeStatisticsMatchALaneByLaneReading) {
  std::mt19937_64 random(7);
  const double nan = std::nan("");
  const std::vector<double> pools[] = {{1.5, -3.0, 8.25, 100.0}, {0.0, -0.0, 2.0, -1.0}, {-0.0, 0.0}, {4.0, nan, 1.0}};
  for (const std::vector<double>& pool : pools) {
    for (const size_t n : {1, 2, 3, 4, 5, 17, 2047, 2048}) {
      for (const bool rising : {false, true}) {
        std::vector<double> lanes(n);
        for (double& lane : lanes) lane = pool[random() % pool.size()];
        // Lanes in order (a NaN has none: such a pool's blocks stay as drawn).
        const bool orderable = std::none_of(pool.begin(), pool.end(), [](double value) { return std::isnan(value); });
        // Sorting needs a strict weak order, which NaN breaks, so std::sort on such lanes would be
        // undefined. The two zeros compare equal, so either may still come first after sorting.
        if (rising && orderable) std::sort(lanes.begin(), lanes.end());
        bool any_nan = false, sorted = true;
        double minimum = lanes[0], maximum = lanes[0];
        for (size_t lane = 0; lane < n; ++lane) {
          any_nan = any_nan || std::isnan(lanes[lane]);
          // std::min and std::max return their first argument on a tie, so the zero seen first
          // keeps its sign: for 0.0 then -0.0 both ends are +0.0. Swapping the arguments would
          // keep the last zero and break the comparison by bits below.
          minimum = std::min(minimum, lanes[lane]);
          maximum = std::max(maximum, lanes[lane]);
          if (lane > 0) sorted = sorted && lanes[lane] >= lanes[lane - 1];
        }
        SCOPED_TRACE(::testing::Message() << "pool " << pool[0] << " rows " << n << " rising " << rising);
        CellRef cell = encode_float_plain(lanes, std::nullopt);
        ASSERT_EQ(bool(cell->attrs & HAS_STATS), !any_nan);
        // With a NaN the reference minimum and maximum depend on where it stands, so they are not
        // compared.
        if (any_nan) continue;
        EXPECT_EQ(cell->inline_words[2], std::bit_cast<uint64_t>(minimum));
        EXPECT_EQ(cell->inline_words[3], std::bit_cast<uint64_t>(maximum));
        EXPECT_EQ(bool(cell->attrs & SORTED), sorted);
        for (size_t lane = 0; lane < n; ++lane) {
          ASSERT_EQ(std::bit_cast<uint64_t>(float_lane(cell.get(), lane)), std::bit_cast<uint64_t>(lanes[lane]));
        }
      }
    }
  }
}

// Blocks with nulls take the filler and statistics a lane-by-lane reading of their valid lanes
// gives, to the bit, whatever the share of nulls and wherever the valid lanes descend.
TEST(EncodeFloatPlain, MaskedStatisticsMatchALaneByLaneReading) {
  std::mt19937_64 random(11);
  const double nan = std::nan("");
  const std::vector<double> pools[] = {{1.5, -3.0, 8.25, 100.0}, {0.0, -0.0, 2.0, -1.0}, {4.0, nan, 1.0},
                                       {-INF, 2.0, INF}, {7.0}};
  for (const std::vector<double>& pool : pools) {
    for (const size_t n : {2, 3, 4, 5, 17, 64, 65, 2047, 2048}) {
      for (const unsigned null_share : {5u, 50u, 95u}) {
        for (const bool rising : {false, true}) {
          std::vector<double> lanes(n);
          for (double& lane : lanes) lane = pool[random() % pool.size()];
          // This looks at the lanes drawn, not at the pool, so a short block from the NaN pool
          // that happened to draw none is sorted as well.
          if (rising && std::none_of(lanes.begin(), lanes.end(), [](double v) { return std::isnan(v); })) {
            std::sort(lanes.begin(), lanes.end());
          }
          std::vector<bool> valid(n);
          for (size_t lane = 0; lane < n; ++lane) valid[lane] = random() % 100 >= null_share;
          // Forces at least one null. A draw with every lane valid would otherwise be possible in
          // the short blocks, and the HAS_NULLS check below relies on a null being there.
          valid[random() % n] = false;
          bool any = false, any_nan = false, sorted = true;
          // INF marks that no filler has been found yet. The zeros in the other three are never
          // read as values, because any is still false until the first valid number replaces them.
          double fill = INF, minimum = 0, maximum = 0, previous = 0;
          for (size_t lane = 0; lane < n; ++lane) {
            if (!valid[lane]) continue;
            const double value = lanes[lane];
            if (std::isnan(value)) {
              any_nan = true;
              continue;
            }
            // Ties keep the earlier value, as for the minimum, so the sign of a zero filler is
            // that of the first valid zero when zero is the smallest.
            fill = std::min(fill, value);
            minimum = any ? std::min(minimum, value) : value;
            maximum = any ? std::max(maximum, value) : value;
            // Compares with the last valid value rather than the lane before, so nulls in between
            // do not matter: 1.5, null, 8.25 counts as sorted.
            sorted = sorted && (!any || value >= previous);
            previous = value;
            any = true;
          }
          // Catches three cases at once: no valid number at all, a smallest value of -INF, and
          // valid lanes that are all INF.
          if (!std::isfinite(fill)) fill = 0.0;
          SCOPED_TRACE(::testing::Message() << "pool " << pool[0] << " rows " << n << " nulls " << null_share
                                            << " rising " << rising);
          const std::vector<uint8_t> mask = mask_of(valid);
          CellRef cell = encode_float_plain(lanes, BlockMask(mask));
          ASSERT_TRUE(cell->attrs & HAS_NULLS);
          // NaN lanes do not set any, so a block whose valid lanes are all NaN has no statistics
          // on either ground.
          ASSERT_EQ(bool(cell->attrs & HAS_STATS), any && !any_nan);
          if (any && !any_nan) {
            EXPECT_EQ(cell->inline_words[2], std::bit_cast<uint64_t>(minimum));
            EXPECT_EQ(cell->inline_words[3], std::bit_cast<uint64_t>(maximum));
            EXPECT_EQ(bool(cell->attrs & SORTED), sorted);
          }
          for (size_t lane = 0; lane < n; ++lane) {
            // Checks the null lanes too: each must hold the filler bits, and each valid lane its
            // input bits unchanged, NaN included.
            ASSERT_EQ(std::bit_cast<uint64_t>(float_lane(cell.get(), lane)),
                      std::bit_cast<uint64_t>(valid[lane] ? lanes[lane] : fill));
          }
        }
      }
    }
  }
}

TEST(EncodeForFromU32, FrameWidthAndStatistics) {
  // The frame is the base plus the smallest offset, 1000 + 7 = 1007. All offsets from it are zero,
  // so the width byte is 0 and the payload is just its 16 header bytes.
  CellRef constant = encode_for_from_u32(Kind::Int, 1000, std::vector<uint32_t>{7, 7, 7});
  EXPECT_EQ(constant->encoding, Encoding::For);
  EXPECT_EQ(constant->lanes, 3u);
  EXPECT_EQ(constant->payload_len, 16u);
  EXPECT_EQ(word_at(constant.get(), 0), 1007u);
  EXPECT_EQ(constant->payload[8], 0);
  EXPECT_EQ(constant->attrs, SORTED | HAS_STATS);
  EXPECT_EQ(static_cast<int64_t>(constant->inline_words[2]), 1007);
  EXPECT_EQ(static_cast<int64_t>(constant->inline_words[3]), 1007);

  const std::vector<uint32_t> extremes = {4294967295u, 0};
  // The offsets span the whole 32-bit range, so the width is 32 and two lanes add 8 bytes. The
  // largest lane, -5 + 4294967295 = 4294967290, does not fit 32 bits, so base and offset must be
  // added as 64-bit numbers.
  CellRef wide = encode_for_from_u32(Kind::Date, -5, extremes);
  EXPECT_EQ(wide->kind, Kind::Date);
  EXPECT_EQ(wide->payload[8], 32);
  EXPECT_EQ(wide->payload_len, 16u + 8u);
  EXPECT_EQ(offset_cell_lanes(wide.get()), (std::vector<int64_t>{4294967290, -5}));
  EXPECT_EQ(wide->attrs, HAS_STATS);
  EXPECT_EQ(static_cast<int64_t>(wide->inline_words[2]), -5);
  EXPECT_EQ(static_cast<int64_t>(wide->inline_words[3]), 4294967290);

  // Under a mask the frame and statistics come from the valid lanes only, a null lane reads as the
  // smallest valid value, the cell is never called sorted, and a mask with no valid lane gives none.
  const std::vector<uint8_t> holes = mask_of({false, true, false, true, true});
  // The valid offsets are 9, 5 and 12, so the frame is 100 + 5 = 105. The zeros in the null lanes
  // would pull it down to 100 if they were counted.
  CellRef masked = encode_for_from_u32(Kind::Int, 100, std::vector<uint32_t>{0, 9, 0, 5, 12}, holes);
  EXPECT_EQ(masked->encoding, Encoding::For);
  EXPECT_EQ(masked->attrs, HAS_NULLS | HAS_STATS);
  EXPECT_EQ(masked->payload[8], 3);  // 12 - 5 needs three bits
  EXPECT_EQ(offset_cell_lanes(masked.get()), (std::vector<int64_t>{105, 109, 105, 105, 112}));
  EXPECT_EQ(static_cast<int64_t>(masked->inline_words[2]), 105);
  EXPECT_EQ(static_cast<int64_t>(masked->inline_words[3]), 112);
  // A mask with every lane valid counts as no mask, so the sorted mark is back and HAS_NULLS is
  // absent.
  CellRef full = encode_for_from_u32(Kind::Int, 0, std::vector<uint32_t>{1, 2}, mask_of({true, true}));
  EXPECT_EQ(full->attrs, SORTED | HAS_STATS);
  // Without a valid lane there is no smallest value to use as the frame, so the result is an empty
  // CellRef that a caller must test for.
  EXPECT_FALSE(encode_for_from_u32(Kind::Int, 0, std::vector<uint32_t>{3, 4}, mask_of({false, false})));

  EXPECT_EQ(stop_message([] { encode_for_from_u32(Kind::Int, 0, {}); }),
            "assertion failed: !res.is_empty() && res.len() <= BLOCK_LANES");
  EXPECT_EQ(stop_message([] { encode_for_from_u32(Kind::Int, 0, std::vector<uint32_t>(BLOCK_LANES + 1)); }),
            "assertion failed: !res.is_empty() && res.len() <= BLOCK_LANES");
}

// The one-pass encoder of 64-bit lanes writes the bytes that narrowing the lanes to offsets and
// encoding those writes: frame, width, packed lanes, mask, statistics and the sorted mark.
TEST(EncodeForFromInts, SameCellAsTheOffsetEncoder) {
  std::mt19937_64 random(7);
  for (const uint64_t lanes : {uint64_t{1}, uint64_t{5}, uint64_t{1000}, BLOCK_LANES}) {
    for (const uint64_t span : {uint64_t{0}, uint64_t{13}, uint64_t{1} << 20, uint64_t{UINT32_MAX}}) {
      for (const bool rising : {false, true}) {
        for (const bool holes : {false, true}) {
          // For the widest span the values move down to about -2^62, far outside 32 bits, and
          // adding the largest offset still cannot overflow.
          const int64_t smallest = static_cast<int64_t>(random() % 2000) - 1000 + (span == UINT32_MAX ? INT64_MIN / 2 : 0);
          std::vector<int64_t> values(lanes);
          std::vector<uint32_t> offsets(lanes);
          std::vector<bool> valid(lanes, true);
          for (uint64_t lane = 0; lane < lanes; ++lane) {
            // The span is held in 64 bits, so span + 1 is 2^32 for the largest one and does not
            // wrap to a division by zero.
            offsets[lane] = static_cast<uint32_t>(span == 0 ? 0 : random() % (span + 1));
            if (holes) valid[lane] = random() % 3 != 0;
          }
          if (rising) std::sort(offsets.begin(), offsets.end());
          // In blocks of more than one lane these writes place the smallest value in the middle
          // and the largest at the end, both valid, so the range handed to the encoders is the
          // range the lanes really cover. They come after the sort and may undo it, which is why
          // the sorted flag is worked out again from the lanes below.
          offsets[lanes / 2] = 0;
          offsets[lanes - 1] = static_cast<uint32_t>(span);
          valid[lanes / 2] = valid[lanes - 1] = true;
          bool sorted = !holes;
          for (uint64_t lane = 0; lane < lanes; ++lane) {
            if (!valid[lane]) offsets[lane] = 0;
            // Null lanes get random 64-bit values here but offset 0 in the other input. The cells
            // can match only if the one-pass encoder ignores what a null lane holds and writes it
            // as the smallest value.
            values[lane] = valid[lane] ? smallest + int64_t{offsets[lane]} : static_cast<int64_t>(random());
            if (lane > 0) sorted = sorted && offsets[lane] >= offsets[lane - 1];
          }
          const std::vector<uint8_t> mask = mask_of(valid);
          const BlockMask block_mask = holes ? BlockMask(mask) : std::nullopt;
          const CellRef expected =
              encode_for_from_u32_in_range(Kind::Timestamp, smallest, offsets, OffsetRange{0, static_cast<uint32_t>(span), sorted}, block_mask);
          const CellRef got = encode_for_from_ints_in_range(Kind::Timestamp, values, smallest,
                                                            static_cast<uint32_t>(span), sorted, block_mask);
          SCOPED_TRACE(::testing::Message() << lanes << " lanes, span " << span << ", rising " << rising << ", holes " << holes);
          ASSERT_EQ(got->kind, expected->kind);
          ASSERT_EQ(got->encoding, Encoding::For);
          ASSERT_EQ(got->attrs, expected->attrs);
          // This has to be an ASSERT: the byte comparison after it reads got's length from both
          // payloads, so unequal lengths must end the test first.
          ASSERT_EQ(got->payload_len, expected->payload_len);
          EXPECT_EQ(std::memcmp(got->payload, expected->payload, got->payload_len), 0);
          EXPECT_EQ(got->inline_words[2], expected->inline_words[2]);
          EXPECT_EQ(got->inline_words[3], expected->inline_words[3]);
        }
      }
    }
  }
}

TEST(EncodeDeltaFromPrefix, LanesWidthAndStatistics) {
  // Each step is the base step plus its offset, -5 + 5 = 0, and three steps after the first value
  // make four lanes. The smallest step is kept in the header, so the offsets shrink to width 0 and
  // the payload is the 24 header bytes alone.
  CellRef flat = encode_delta_from_prefix(Kind::Int, 100, -5, std::vector<uint32_t>{5, 5, 5});
  EXPECT_EQ(flat->encoding, Encoding::Delta);
  EXPECT_EQ(flat->lanes, 4u);
  EXPECT_EQ(flat->payload_len, 24u);
  EXPECT_EQ(static_cast<int64_t>(word_at(flat.get(), 8)), 0);  // minimum step
  EXPECT_EQ(flat->payload[16], 0);
  EXPECT_EQ(offset_cell_lanes(flat.get()), (std::vector<int64_t>{100, 100, 100, 100}));
  EXPECT_EQ(flat->attrs, SORTED | HAS_STATS);

  // The steps are -5 and then -5 + 10 = 5, giving 100, 95, 100. The minimum is in the middle, so
  // neither the first nor the last lane would show it.
  CellRef dip = encode_delta_from_prefix(Kind::Timestamp, 100, -5, std::vector<uint32_t>{0, 10});
  EXPECT_EQ(dip->kind, Kind::Timestamp);
  EXPECT_EQ(offset_cell_lanes(dip.get()), (std::vector<int64_t>{100, 95, 100}));
  EXPECT_EQ(static_cast<int64_t>(dip->inline_words[2]), 95);
  EXPECT_EQ(static_cast<int64_t>(dip->inline_words[3]), 100);
  EXPECT_EQ(dip->attrs, HAS_STATS);

  // The running value wraps: its statistics come from the lanes, not from its ends.
  CellRef wraps = encode_delta_from_prefix(Kind::Int, INT64_MAX, 0, std::vector<uint32_t>{1, 1});
  EXPECT_EQ(offset_cell_lanes(wraps.get()), (std::vector<int64_t>{INT64_MAX, INT64_MIN, INT64_MIN + 1}));
  EXPECT_EQ(static_cast<int64_t>(wraps->inline_words[2]), INT64_MIN);
  EXPECT_EQ(static_cast<int64_t>(wraps->inline_words[3]), INT64_MAX);
  EXPECT_FALSE(wraps->attrs & SORTED);

  // The first value takes a lane of its own, so 2047 steps already fill a block of 2048. No steps
  // at all is refused as well, which means a one-lane block cannot be built this way.
  EXPECT_EQ(encode_delta_from_prefix(Kind::Int, 0, 1, std::vector<uint32_t>(BLOCK_LANES - 1, 0))->lanes, BLOCK_LANES);
  for (size_t steps : {size_t{0}, size_t{BLOCK_LANES}}) {
    EXPECT_EQ(stop_message([&] { encode_delta_from_prefix(Kind::Int, 0, 1, std::vector<uint32_t>(steps, 0)); }),
              "assertion failed: !res.is_empty() && res.len() < BLOCK_LANES");
  }
}

TEST(EncodeBoolBlock, PackedLanesEncodeLikeLaneBytes) {
  // Random blocks of any length, constant or mixed, with and without nulls (null lanes holding
  // either bit): the packed encoder must build the very cell the byte encoder builds.
  std::mt19937_64 random(29);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // One round in seven uses a full block; the others draw a length from 0 to 2048, so empty
    // blocks are possible.
    const size_t n = round % 7 == 0 ? BLOCK_LANES : random() % (BLOCK_LANES + 1);
    const int shape = int(random() % 3);  // all false, all true, mixed
    std::vector<uint8_t> lanes(n);
    std::vector<uint8_t> mask(MASK_BYTES, 0);
    const bool with_nulls = random() % 2 != 0;
    for (size_t lane = 0; lane < n; ++lane) {
      const bool valid = !with_nulls || random() % 4 != 0;
      lanes[lane] = shape == 2 ? uint8_t(random() % 2) : uint8_t(shape);
      // Flips about half of the null lanes. In an all-true or all-false block these lanes then
      // disagree with the rest, and both encoders must still treat the bits under nulls alike.
      if (!valid && random() % 2) lanes[lane] = 1 - lanes[lane];
      // Lanes fill each mask byte from its lowest bit: lane 10 sets bit 2 of byte 1, which is
      // 0x04.
      if (valid) mask[lane / 8] |= uint8_t(1u << (lane % 8));
    }
    const BlockMask block_mask = with_nulls ? BlockMask(mask) : std::nullopt;
    uint8_t bits[BOOL_BITS_BYTES];
    pack_lane_bytes(lanes.data(), n, bits);
    const CellRef expected = encode_bool_block(lanes, block_mask);
    const CellRef actual = encode_bool_block_packed(bits, n, block_mask);
    ASSERT_EQ(actual->encoding, expected->encoding);
    ASSERT_EQ(actual->lanes, expected->lanes);
    ASSERT_EQ(actual->attrs, expected->attrs);
    // All four inline words are compared, so a cell that keeps its value there and has no payload
    // is still checked in full.
    for (int word = 0; word < 4; ++word) ASSERT_EQ(actual->inline_words[word], expected->inline_words[word]);
    ASSERT_EQ(actual->payload_len, expected->payload_len);
    if (expected->payload_len != 0) {
      ASSERT_EQ(std::memcmp(actual->payload, expected->payload, expected->payload_len), 0);
    }
  }
}

}  // namespace
}  // namespace tarvik
