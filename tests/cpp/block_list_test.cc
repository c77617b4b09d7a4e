/*
 * Encodes short runs of lanes into blocks of a BlockList and pins which encoding each run gets.
 * Each encode call appends one cell to the list and updates its lane total and null flag;
 * finish_block_list then turns the list into a single column. Finishing empties the list, so the
 * tests inspect its cells before that call.
 */
#include "block_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

// Starts with every lane valid and clears one bit, lowest bit first within a byte: lane 1 turns
// byte 0 from 0xFF into 0xFD. The lane must be below 8 * MASK_BYTES.
std::vector<uint8_t> mask_with_null_at(size_t lane) {
  std::vector<uint8_t> mask(MASK_BYTES, 0xFF);
  mask[lane / 8] &= static_cast<uint8_t>(~(1u << (lane % 8)));
  return mask;
}

TEST(QuickBlockEncoders, FirstEncodingThatAppliesPerKind) {
  BlockList floats;
  floats.kind = Kind::Float;
  encode_float_lanes(floats, std::vector<double>(4, 1.0), std::nullopt);
  encode_float_lanes(floats, std::vector<double>{1.0, 2.5, -3.0}, std::nullopt);
  encode_float_lanes(floats, std::vector<double>{1.0, 2.5, -3.0}, mask_with_null_at(1));
  ASSERT_EQ(floats.cells.size(), 3u);
  EXPECT_EQ(floats.cells[0]->encoding, Encoding::Constant);
  EXPECT_EQ(floats.cells[1]->encoding, Encoding::Plain);
  EXPECT_EQ(floats.cells[2]->encoding, Encoding::Plain);
  EXPECT_TRUE(floats.cells[2]->attrs & HAS_NULLS);
  // 4 + 3 + 3 lanes: the null lane counts like the others.
  EXPECT_EQ(floats.total_lanes, 10u);
  EXPECT_TRUE(floats.any_nulls);
  CellRef column = finish_block_list(floats);
  EXPECT_EQ(column->encoding, Encoding::Directory);
  EXPECT_EQ(column->kind, Kind::Float);
  EXPECT_EQ(column->lanes, 10u);
  EXPECT_EQ(column->attrs, HAS_NULLS);
  EXPECT_TRUE(floats.cells.empty());

  BlockList ints;
  const std::vector<int64_t> run = {5, 6, 7, 8};
  encode_int_lanes(ints, run, std::nullopt);
  // The same run encodes as Sequence without a mask, so the null at lane 2 alone rules that
  // encoding out.
  encode_int_lanes(ints, run, mask_with_null_at(2));
  EXPECT_EQ(ints.cells[0]->encoding, Encoding::Sequence);
  EXPECT_EQ(ints.cells[1]->encoding, Encoding::Plain);
  EXPECT_TRUE(ints.cells[1]->attrs & HAS_NULLS);

  BlockList strs;
  const std::vector<std::string_view> words = {"ab", "cdefgh", "ab"};
  // One nine-byte string among short ones moves the whole block from Sym8 to Views, while two
  // equal nine-byte strings still become Constant.
  const std::vector<std::string_view> one_long = {"ab", "ninebytes", "ab"};
  const std::vector<std::string_view> same = {"ninebytes", "ninebytes"};
  encode_str_lanes(strs, words, std::nullopt);
  encode_str_lanes(strs, one_long, std::nullopt);
  encode_str_lanes(strs, same, std::nullopt);
  EXPECT_EQ(strs.cells[0]->encoding, Encoding::Sym8);
  EXPECT_EQ(strs.cells[1]->encoding, Encoding::Views);
  EXPECT_EQ(strs.cells[2]->encoding, Encoding::Constant);
  EXPECT_FALSE(strs.any_nulls);

  BlockList bools;
  bools.kind = Kind::Bool;
  // With no valid lane the differing values no longer matter: the block becomes a Constant whose
  // inline word is zero.
  encode_bool_lanes(bools, std::vector<uint8_t>{1, 0, 1}, std::vector<uint8_t>(MASK_BYTES, 0));
  encode_bool_lanes(bools, std::vector<uint8_t>{1, 0, 1}, std::nullopt);
  EXPECT_EQ(bools.cells[0]->encoding, Encoding::Constant);
  EXPECT_EQ(bools.cells[0]->inline_words[0], 0u);
  EXPECT_EQ(bools.cells[0]->attrs, HAS_NULLS);
  EXPECT_EQ(bools.cells[1]->encoding, Encoding::BoolBits);
}

TEST(QuickBlockEncoders, FinishingZeroOrOneBlock) {
  BlockList empty;
  // With no cell to take a kind from, the empty column gets the list's own kind.
  empty.kind = Kind::Date;
  CellRef none = finish_block_list(empty);
  EXPECT_EQ(none->kind, Kind::Date);
  EXPECT_EQ(none->encoding, Encoding::Plain);
  EXPECT_EQ(none->lanes, 0u);

  BlockList single;
  encode_int_lanes(single, std::vector<int64_t>{3, 1, 2}, std::nullopt);
  // Taken before finishing, which hands this very cell back without a Directory around it. A count
  // of 1 shows that the list kept no reference.
  Cell* block = single.cells[0].get();
  CellRef column = finish_block_list(single);
  EXPECT_EQ(column.get(), block);
  EXPECT_EQ(column->refcount.load(), 1u);
}

}  // namespace
}  // namespace tarvik
