/*
 * Pins the bit layout of null masks and checks the bitmap helpers against it. Lane i sits in byte
 * i / 8 at bit i % 8, and a set bit means valid. The first tests use small masks with results
 * worked out by hand, including the message with which a call beyond the span stops. The last one
 * compares helpers that handle many bits at once with single-bit reads at random offsets.
 */
#include "mask.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "stop_message.h"

namespace tarvik {
namespace {

TEST(Mask, LanesMapToBitsLeastSignificantFirst) {
  std::array<uint8_t, MASK_BYTES> mask{};
  // Lanes 0 and 7 share byte 0 (0x81), lane 8 is the lowest bit of byte 1, and lane 2047 the
  // highest bit of byte 255.
  for (size_t lane : {0, 7, 8, 2047}) set_valid(mask, lane);
  EXPECT_EQ(mask[0], 0x81);
  EXPECT_EQ(mask[1], 0x01);
  EXPECT_EQ(mask[255], 0x80);
  EXPECT_TRUE(is_valid(mask, 7));
  EXPECT_FALSE(is_valid(mask, 6));
  set_null(mask, 7);
  EXPECT_EQ(mask[0], 0x01);
  EXPECT_FALSE(is_valid(mask, 7));

  EXPECT_EQ(stop_message([&] { is_valid(mask, 2048); }), "index out of bounds: the len is 256 but the index is 256");
  // The limit is the span passed in, not MASK_BYTES: two bytes hold lanes 0 to 15, so lane 16
  // stops.
  EXPECT_EQ(stop_message([&] { set_valid(std::span(mask).first(2), 16); }),
            "index out of bounds: the len is 2 but the index is 2");
}

TEST(Mask, CountValidIgnoresBitsAtAndBeyondN) {
  std::array<uint8_t, MASK_BYTES> mask;
  mask.fill(0xFF);
  mask[0] = 0b1010'0101;  // lanes 0, 2, 5, 7
  struct Case {
    size_t n;
    size_t expected;
  };
  // Four of the first eight lanes are valid and all later ones are, so from n = 8 on the count is
  // n - 4. For n = 6 only lanes 0, 2 and 5 count.
  const Case cases[] = {{0, 0}, {1, 1}, {6, 3}, {8, 4}, {13, 9}, {64, 60}, {65, 61}, {2047, 2043}, {2048, 2044}};
  for (const Case& c : cases) EXPECT_EQ(count_valid(mask, c.n), c.expected) << "n " << c.n;

  EXPECT_EQ(stop_message([&] { count_valid(mask, 2049); }), "range end index 257 out of range for slice of length 256");
  EXPECT_EQ(stop_message([&] { count_valid(std::span(mask).first(10), 81); }),
            "range end index 11 out of range for slice of length 10");
}

TEST(Mask, ExpandMaskBitsAppendsOneByteperLane) {
  const uint8_t bitmap[] = {0b1100'0101, 0b1111'0110};
  // The 9 already in the vector must survive, since the call appends.
  BlockVector<uint8_t> out = {9};
  // Takes eight lanes from the first byte and the low five of the second; its three high bits are
  // set but must not appear.
  expand_mask_bits(bitmap, 13, out);
  const BlockVector<uint8_t> expected = {9, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1};
  EXPECT_EQ(out, expected);
  expand_mask_bits(bitmap, 0, out);
  EXPECT_EQ(out, expected);
  expand_mask_bits({}, 0, out);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_EQ(stop_message([&] { expand_mask_bits(bitmap, 17, out); }),
            "range end index 3 out of range for slice of length 2");
}

TEST(Mask, CellMaskNeedsTheFlagAndAWholeTrailer) {
  std::vector<uint8_t> trailer(MASK_BYTES, 0);
  trailer[0] = 0x03;
  const uint8_t values[8] = {};
  CellRef masked = CellRef::adopt(make_plain_cell(Kind::Int, values, 1, trailer));
  ASSERT_NE(cell_mask(masked.get()), nullptr);
  EXPECT_EQ(cell_mask(masked.get())[0], 0x03);

  // The payload is as long as a whole trailer, but without HAS_NULLS it is not read as a mask.
  CellRef unflagged = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Plain, 1, trailer));
  EXPECT_EQ(cell_mask(unflagged.get()), nullptr);

  // HAS_NULLS with a payload too short for a trailer reads as all valid.
  CellRef short_payload = CellRef::adopt(make_plain_cell(Kind::Int, values, 1));
  short_payload->attrs |= HAS_NULLS;
  EXPECT_EQ(cell_mask(short_payload.get()), nullptr);
}

TEST(Bitmaps, WordReadsWritesAndPackingAgreeWithSingleBits) {
  std::mt19937_64 random(8);
  std::vector<uint8_t> bitmap(40);
  for (uint8_t& byte : bitmap) byte = uint8_t(random());
  const auto bit = [&](uint64_t index) { return (bitmap[index / 8] >> (index % 8)) & 1; };
  for (int round = 0; round < 2000; ++round) {
    const auto count = unsigned(random() % 64 + 1);
    // Keeps first + count within the 320 bits of the bitmap.
    const uint64_t first = random() % (bitmap.size() * 8 - count + 1);
    // Reading: only the bytes that hold the bits are needed, so read from an exact-sized copy.
    const std::vector<uint8_t> exact(bitmap.begin() + first / 8, bitmap.begin() + (first + count + 7) / 8);
    // With first % 8 = 7 and count = 64 the bits span nine bytes, more than one 64-bit load
    // covers. Bits from count upwards must be zero.
    const uint64_t word = load_bits(exact.data(), first % 8, count);
    for (unsigned i = 0; i < 64; ++i) ASSERT_EQ((word >> i) & 1, i < count ? bit(first + i) : 0u) << first << " " << i;

    // Copying and setting at any offset.
    const uint64_t n = random() % (bitmap.size() * 8 - first + 1);
    // One spare byte of 0xAA stands behind the copy to show a write past the end; the same fill
    // shows whether unused bits of the last copied byte are cleared.
    std::vector<uint8_t> copy((n + 7) / 8 + 1, 0xAA);
    copy_bits(bitmap.data(), first, n, copy.data());
    for (uint64_t i = 0; i < (n + 7) / 8 * 8; ++i) ASSERT_EQ((copy[i / 8] >> (i % 8)) & 1, i < n ? bit(first + i) : 0u);
    ASSERT_EQ(copy.back(), 0xAA);
    // Starts at zero, so any bit set outside the range, also in the two extra bytes, is caught.
    std::vector<uint8_t> target(bitmap.size() + 2, 0);
    or_bits(target.data(), first, word, count);
    for (uint64_t i = 0; i < target.size() * 8; ++i) {
      const bool inside = i >= first && i < first + count;
      ASSERT_EQ((target[i / 8] >> (i % 8)) & 1, inside ? bit(i) : 0u);
    }

    // Lane bytes (any non-zero byte is true) to bits and bits back to 0/1 bytes.
    std::vector<uint8_t> lanes(count);
    for (uint8_t& lane : lanes) lane = random() % 2 ? uint8_t(random() % 255 + 1) : 0;
    std::vector<uint8_t> packed((count + 7) / 8);
    pack_lane_bytes(lanes.data(), count, packed.data());
    std::vector<uint8_t> unpacked(count);
    unpack_lane_bytes(load_bits(packed.data(), 0, count), count, unpacked.data());
    for (unsigned i = 0; i < count; ++i) ASSERT_EQ(unpacked[i], lanes[i] != 0 ? 1 : 0);
    // The unused high bits of the last packed byte must be zero.
    if (count % 8 != 0) ASSERT_EQ(packed.back() >> (count % 8), 0);
  }
}

}  // namespace
}  // namespace tarvik
