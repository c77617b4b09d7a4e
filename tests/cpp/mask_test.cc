#include "mask.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "stop_message.h"

namespace tarvik {
namespace {

TEST(Mask, LanesMapToBitsLeastSignificantFirst) {
  std::array<uint8_t, MASK_BYTES> mask{};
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
  const Case cases[] = {{0, 0}, {1, 1}, {6, 3}, {8, 4}, {13, 9}, {64, 60}, {65, 61}, {2047, 2043}, {2048, 2044}};
  for (const Case& c : cases) EXPECT_EQ(count_valid(mask, c.n), c.expected) << "n " << c.n;

  EXPECT_EQ(stop_message([&] { count_valid(mask, 2049); }), "range end index 257 out of range for slice of length 256");
  EXPECT_EQ(stop_message([&] { count_valid(std::span(mask).first(10), 81); }),
            "range end index 11 out of range for slice of length 10");
}

TEST(Mask, ExpandMaskBitsAppendsOneByteperLane) {
  const uint8_t bitmap[] = {0b1100'0101, 0b1111'0110};
  BlockVector<uint8_t> out = {9};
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

  CellRef unflagged = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Plain, 1, trailer));
  EXPECT_EQ(cell_mask(unflagged.get()), nullptr);

  // HAS_NULLS with a payload too short for a trailer reads as all valid.
  CellRef short_payload = CellRef::adopt(make_plain_cell(Kind::Int, values, 1));
  short_payload->attrs |= HAS_NULLS;
  EXPECT_EQ(cell_mask(short_payload.get()), nullptr);
}

}  // namespace
}  // namespace tarvik
