/*
 * Builds column cells by hand and checks what view_key_blocks makes of them: a kind plus a list of
 * blocks, or no value when the column has no such view. A view is then handed to block_key_words,
 * which decodes a row range into one 64-bit word and one validity byte per row.
 * view_join_side_keys does the same for a list of column indices and gives no value when one of
 * the named columns has no view. Views are taken from bare cell pointers, so every test keeps the
 * owning CellRef in a local for as long as it uses the view.
 */
#include "exec/join/key_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_mask.h"
#include "column_fixtures.h"
#include "encode.h"
#include "encode_str.h"
#include "encoded_cells.h"
#include "kernels/table.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::make_plain_ints;

// The encoder takes one string per lane, so the text is repeated rows times to set the lane count
// of the constant; there is no mask.
CellRef str_constant(std::string_view text, uint64_t rows) {
  return encode_str_constant(std::vector<std::string_view>(rows, text), std::nullopt);
}

// A string can serve as a key word only if it fits 8 bytes and holds no NUL. Short words are
// padded with zero bytes, so "a" and "a\0" would otherwise become the same word.
TEST(KeyViews, WhichColumnsHaveAView) {
  const std::vector<std::string_view> short_strings{"a", "bb", "a"};
  const CellRef dictionary = testing::str_column({"a", "bb"});
  const CellRef table = table_from_columns({"x"}, {make_plain_ints({1, 2})}).value();
  // One block that has words and one Views block that has none: a single unsuitable block is
  // enough to refuse the whole column.
  std::vector<CellRef> sym8_then_views;
  sym8_then_views.push_back(encode_str_sym8_from_views(short_strings, std::nullopt));
  sym8_then_views.push_back(encode_str_views(short_strings, std::nullopt));
  // Refused constants appear with 10 rows and with 5000 rows. The longer ones pass the 2048 lanes
  // of one block and are cut into pieces, and the length and NUL rules must hold there too.
  const struct {
    std::string name;
    CellRef column;
    bool has_view;
  } cases[] = {
      {"Str Views", encode_str_views(short_strings, std::nullopt), false},
      {"Str Dict", encode_str_dict(std::vector<std::string_view>{"a", "bb"}, std::vector<uint8_t>{0, 1, 0}, std::nullopt),
       false},
      {"Str GlobalDict", testing::global_dict_over(dictionary, {0, 1, 1}), false},
      {"Str Sym8 then Views", directory_of(Kind::Str, std::move(sym8_then_views)), false},
      {"Str Constant of 9 bytes", str_constant("123456789", 10), false},
      {"Str Constant holding a NUL", str_constant(std::string_view("a\0", 2), 10), false},
      {"Str Constant piece of 9 bytes", str_constant("123456789", 5000), false},
      {"Str Constant piece holding a NUL", str_constant(std::string_view("\0", 1), 5000), false},
      {"Str Constant of 8 bytes", str_constant("12345678", 5000), true},
      {"Str empty Constant", str_constant("", 3), true},
      {"Str null Constant", make_null_constant(Kind::Str, 20), true},
      {"Float Constant", make_float_constant(3000, 1.5), true},
      {"Bool Constant", make_bool_constant(false, 3000), true},
      {"Table", table, false},
  };
  for (const auto& c : cases) {
    // An encoder may hand back an empty reference, so this is checked before the pointer is passed
    // on.
    ASSERT_TRUE(c.column) << c.name;
    EXPECT_EQ(view_key_blocks(c.column.get()).has_value(), c.has_view) << c.name;
  }
}

// A constant of 5000 rows is one cell but three blocks: 2048 + 2048 + 904.
TEST(KeyViews, PiecesOfLongColumnsAndEmptyColumns) {
  const CellRef constant = make_int_constant(-4, 5000);
  const std::optional<KeyColumnView> view = view_key_blocks(constant.get());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->kind, Kind::Int);
  ASSERT_EQ(view->blocks.size(), 3u);
  // Each pair is the first row of a piece and its number of lanes; each offset is the sum of the
  // lanes before it.
  const uint64_t expected[3][2] = {{0, 2048}, {2048, 2048}, {4096, 904}};
  for (size_t block = 0; block < 3; ++block) {
    EXPECT_EQ(view->blocks[block].tag, BlockTag::IntConstant);
    EXPECT_EQ(view->blocks[block].row_offset, expected[block][0]);
    EXPECT_EQ(view->blocks[block].lanes, expected[block][1]);
  }

  // A column of no rows does have a view, one with an empty block list. Callers must keep this
  // apart from "no view".
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0));
  const std::optional<KeyColumnView> empty_view = view_key_blocks(empty.get());
  ASSERT_TRUE(empty_view.has_value());
  EXPECT_TRUE(empty_view->blocks.empty());
}

// A null constant has no text to pack, yet it has a view. Only validity is compared, because the
// word of a null row has no meaning.
TEST(KeyViews, NullStrConstantDecodesAsAllNull) {
  const CellRef column = make_null_constant(Kind::Str, 20);
  const std::optional<KeyColumnView> view = view_key_blocks(column.get());
  ASSERT_TRUE(view.has_value());
  KeyWords scratch;
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  block_key_words(*view, 0, 20, scratch, words, valid);
  EXPECT_EQ(valid, BlockVector<uint8_t>(20, 0));
}

// The blocks hold rows 0 to 2, rows 3 to 6 and the rows from 7 on; row 4 is the null one.
TEST(KeyViews, RangesAreCutFromTheBlocksThatOverlapThem) {
  std::vector<CellRef> blocks;
  blocks.push_back(make_plain_ints({10, 11, 12}));
  blocks.push_back(make_plain_ints({20, 21, 22, 23}, testing::mask_of({true, false, true, true})));
  blocks.push_back(make_sequence_cell(30, 1, 2));
  const CellRef column = directory_of(Kind::Int, std::move(blocks), true);
  const KeyColumnView view = view_key_blocks(column.get()).value();
  KeyWords scratch;
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  block_key_words(view, 4, 6, scratch, words, valid);  // inside the middle block
  // Row 4 is null but its stored 21 still comes through as the word, so a reader has to look at
  // valid before using a word.
  EXPECT_EQ(words, (BlockVector<uint64_t>{21, 22}));
  EXPECT_EQ(valid, (BlockVector<uint8_t>{0, 1}));
  block_key_words(view, 2, 8, scratch, words, valid);  // across all three
  // Row 2 is the last row of the first block and row 7 the first of the sequence, so both cut ends
  // are checked. The null row 4 lands at index 4 - 2 = 2.
  EXPECT_EQ(words[0], 12u);
  EXPECT_EQ(words[5], 30u);
  EXPECT_EQ(valid, (BlockVector<uint8_t>{1, 1, 0, 1, 1, 1}));
  // An empty range must clear both vectors, which still hold six entries from the call before.
  block_key_words(view, 5, 5, scratch, words, valid);
  EXPECT_TRUE(words.empty());
  EXPECT_TRUE(valid.empty());
}

TEST(KeyViews, JoinSideViews) {
  const std::vector<CellRef> columns{make_plain_ints({1, 2, 3}),
                                     encode_str_views(std::vector<std::string_view>{"a", "b", "c"}, std::nullopt),
                                     str_constant("ab", 3)};
  // No key columns gives an empty list, not a missing value.
  EXPECT_TRUE(view_join_side_keys(columns, std::vector<size_t>{}).value().empty());
  // The views come in the order of the key list, not of the columns: column 2 first, then column
  // 0.
  const std::optional<BlockVector<KeyColumnView>> views = view_join_side_keys(columns, std::vector<size_t>{2, 0});
  ASSERT_TRUE(views.has_value());
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].kind, Kind::Str);
  EXPECT_EQ((*views)[1].kind, Kind::Int);
  // Column 0 has a view but column 1 is a Views column, so the whole side is refused.
  EXPECT_FALSE(view_join_side_keys(columns, std::vector<size_t>{0, 1}).has_value());
  // There are three columns, so index 3 is one past the end and stops.
  EXPECT_EQ(stop_message([&] { (void)view_join_side_keys(columns, std::vector<size_t>{3}); }),
            "index out of bounds: the len is 3 but the index is 3");
}

}  // namespace
}  // namespace tarvik
