/*
 * Checks how join key columns become lists of 64-bit words with one validity byte per row, and how
 * a join's output columns are collected into slots. The word lists follow the order of the index
 * list, not that of the columns. An absent answer means that a column has no word form, which is
 * different from a row that is merely null. The slot tests read reference counts to show who holds
 * a column.
 */
#include "exec/join/join_keys.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "block_mask.h"
#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "encoded_cells.h"
#include "kernels/table.h"

namespace tarvik {
namespace {

using testing::make_plain_ints;
using testing::mask_of;

using Indices = std::vector<size_t>;

TEST(EncodeJoinKeys, FloatWordsAreBitPatterns) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<CellRef> columns{encode_float_plain(std::vector<double>{0.0, -0.0, nan, nan, 1.0}, std::nullopt)};
  const WordKeys keys = encode_join_keys(columns, Indices{0}).value();
  const BlockVector<uint64_t>& words = keys.words[0];
  // Words compare as integers, which parts from floating-point equality: 0.0 and -0.0 differ in
  // the sign bit, while a NaN equals another with the same bits.
  EXPECT_NE(words[0], words[1]);
  EXPECT_EQ(words[1], std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(words[2], words[3]);
  EXPECT_EQ(words[4], std::bit_cast<uint64_t>(1.0));
}

TEST(EncodeJoinKeys, ARowNullInAnyKeyIsNotValid) {
  const std::vector<std::string_view> strings{"a", "b", "c", "d"};
  const std::vector<CellRef> columns{
      make_plain_ints({1, 2, 3, 4}, mask_of({true, false, true, true})),
      encode_bool_bits(std::vector<uint8_t>{1, 0, 1, 0}, std::nullopt),
      encode_str_sym8_from_views(strings, mask_of({true, true, true, false})),
  };
  const WordKeys keys = encode_join_keys(columns, Indices{2, 0, 1}).value();
  ASSERT_EQ(keys.words.size(), 3u);
  EXPECT_EQ(keys.words[0][2], *pack_short_str("c"));
  // Index 2 comes first, so words[0] holds the strings and words[1] the integers. Row 3 is null
  // only in the strings and keeps its integer word 4; the validity list alone tells that the row
  // has no key.
  EXPECT_EQ(keys.words[1][3], 4u);
  EXPECT_EQ(keys.words[2], (BlockVector<uint64_t>{1, 0, 1, 0}));
  EXPECT_EQ(keys.valid, (BlockVector<uint8_t>{1, 0, 1, 0}));
}

TEST(EncodeJoinKeys, EmptyKeysAndEmptySides) {
  const std::vector<CellRef> columns{make_plain_ints({1, 2})};
  const WordKeys no_keys = encode_join_keys(columns, Indices{}).value();
  EXPECT_TRUE(no_keys.words.empty());
  // The column has two rows, yet without keys the validity list is empty, so a row count cannot be
  // taken from it.
  EXPECT_TRUE(no_keys.valid.empty());

  const std::vector<CellRef> empty{CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)),
                                   CellRef::adopt(alloc_cell(Kind::Str, Encoding::Sym8, 0))};
  const WordKeys no_rows = encode_join_keys(empty, Indices{0, 1}).value();
  ASSERT_EQ(no_rows.words.size(), 2u);
  EXPECT_TRUE(no_rows.words[0].empty());
  EXPECT_TRUE(no_rows.words[1].empty());
  EXPECT_TRUE(no_rows.valid.empty());
}

TEST(EncodeJoinKeys, ColumnsWithoutWordsMakeTheAnswerAbsent) {
  const std::vector<std::string_view> short_strings{"a", "b"};
  const std::vector<std::string_view> one_long{"a", "123456789"};
  // The length is passed because a view made from the plain literal would end at the NUL.
  const std::vector<std::string_view> one_nul{"a", std::string_view("x\0", 2)};
  const CellRef table = table_from_columns({"x"}, {make_plain_ints({1, 2})}).value();
  const std::vector<CellRef> columns{
      make_plain_ints({1, 2}),
      encode_str_views(short_strings, std::nullopt),
      encode_str_dict(short_strings, std::vector<uint8_t>{0, 1}, std::nullopt),
      encode_str_views(one_long, std::nullopt),
      encode_str_views(one_nul, std::nullopt),
      table,
  };
  // Column 0 encodes by itself, so each refusal is down to the second key.
  for (size_t index = 1; index < columns.size(); ++index) {
    EXPECT_FALSE(encode_join_keys(columns, Indices{0, index}).has_value()) << index;
  }
}

TEST(KeyKindsDiffer, ComparesTheCommonPrefix) {
  const std::vector<CellRef> left{make_plain_ints({1}), make_float_constant(1, 1.0)};
  const std::vector<CellRef> right{make_plain_ints({1}), make_bool_constant(true, 1)};
  // Positions past the shorter list are ignored, here the extra Bool on the right. An empty list
  // therefore differs from nothing.
  EXPECT_FALSE(key_kinds_differ(left, Indices{0}, right, Indices{0, 1}));
  EXPECT_TRUE(key_kinds_differ(left, Indices{0, 1}, right, Indices{0, 1}));
  EXPECT_TRUE(key_kinds_differ(left, Indices{1}, right, Indices{0}));
  EXPECT_FALSE(key_kinds_differ(left, Indices{}, right, Indices{1}));
}

TEST(JoinOutputSlots, SlotsHoldTheirOwnReferences) {
  const CellRef left = make_plain_ints({1, 2});
  const CellRef right = make_float_constant(2, 0.5);
  const std::vector<JoinOutputColumn> list{{0, left.get()}, {1, right.get()}, {0, left.get()}};
  {
    const BlockVector<JoinOutputSlot> slots = collect_join_output_slots(list).value();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[1].column.get(), right.get());
    EXPECT_FALSE(slots[0].from_right);
    EXPECT_TRUE(slots[1].from_right);
    // The count of 3 is `left` itself plus slots 0 and 2; the raw pointers in `list` add none. It
    // falls back to 1 once the slots go out of scope.
    EXPECT_EQ(left->refcount.load(), 3u);
  }
  EXPECT_EQ(left->refcount.load(), 1u);
}

TEST(JoinOutputSlots, ATableColumnIsATypeError) {
  const CellRef left = make_plain_ints({1, 2});
  const CellRef table = table_from_columns({"x"}, {make_plain_ints({1, 2})}).value();
  const std::vector<JoinOutputColumn> list{{0, left.get()}, {1, table.get()}, {0, left.get()}};
  const KernelResult<BlockVector<JoinOutputSlot>> slots = collect_join_output_slots(list);
  ASSERT_FALSE(slots.ok());
  EXPECT_EQ(slots.error(), KernelError::type());
  // The failed result is still alive here, so a count of 1 shows that it holds no reference to the
  // column listed before the table.
  EXPECT_EQ(left->refcount.load(), 1u);
  EXPECT_EQ(table->refcount.load(), 1u);
}

}  // namespace
}  // namespace tarvik
