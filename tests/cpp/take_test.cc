#include "kernels/take.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blocks.h"
#include "builder.h"
#include "encode.h"
#include "flatten.h"
#include "stop_message.h"
#include "str_lanes.h"

namespace tarvik {
namespace {

using testing::build_column;
using testing::Lanes;

// An Int column of `kind` over rows 0, 1, 2, ... with every seventh row null, in BLOCK_LANES blocks.
CellRef int_rows(uint64_t rows, Kind kind = Kind::Int) {
  IntBuilder builder = new_int_builder(kind);
  for (uint64_t row = 0; row < rows; ++row) {
    if (row % 7 == 3) {
      builder.push_null();
    } else {
      builder.push(static_cast<int64_t>(row * row));
    }
  }
  return std::move(builder).build();
}

std::vector<std::optional<int64_t>> ints_of(const Cell* column) {
  const FlatInts flat = flatten_vector_ints(column);
  std::vector<std::optional<int64_t>> rows;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    rows.push_back(flat.validity[row] ? std::optional(flat.values[row]) : std::nullopt);
  }
  return rows;
}

Lanes strs_of(const Cell* column) {
  const FlatStrs flat = flatten_vector_strs(column);
  Lanes rows;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    rows.push_back(flat.validity[row] ? std::optional(std::string(flat.values[row])) : std::nullopt);
  }
  return rows;
}

TEST(Take, RowsInAnyOrderWithRepeatsKeepNullsAndKind) {
  const CellRef column = int_rows(3 * BLOCK_LANES + 5, Kind::Date);
  const std::vector<std::optional<int64_t>> all = ints_of(column.get());
  // Dense and sparse, ascending and not, touching the last short block and repeating rows.
  const std::vector<std::vector<uint64_t>> cases = {
      {5, 5, 0, 3},
      {6148, 2047, 2048, 0, 6148},
      {},
  };
  std::vector<uint64_t> every(column->lanes);
  for (uint64_t row = 0; row < every.size(); ++row) every[row] = every.size() - 1 - row;
  for (std::vector<uint64_t> indices : {cases[0], cases[1], cases[2], every}) {
    KernelResult<CellRef> taken = take_rows(column.get(), indices);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ((*taken)->kind, Kind::Date);
    std::vector<std::optional<int64_t>> expected;
    for (const uint64_t row : indices) expected.push_back(all[row]);
    EXPECT_EQ(ints_of(taken->get()), expected);
  }
}

TEST(Take, StringsAndSharedDictionaries) {
  const CellRef plain = build_column({"a", std::nullopt, "", "a longer text than twelve", "é"});
  KernelResult<CellRef> taken = take_rows(plain.get(), std::vector<uint64_t>{4, 1, 3, 3, 2});
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(strs_of(taken->get()), (Lanes{
                                       "é", std::nullopt, "a longer text than twelve", "a longer text than twelve", ""}));

  // Two GlobalDict blocks over one dictionary come back as GlobalDict blocks over that dictionary.
  const CellRef dictionary = build_column({"x", "y", "z"});
  std::vector<uint32_t> codes(BLOCK_LANES + 10);
  std::vector<uint8_t> validity(codes.size(), 1);
  for (size_t row = 0; row < codes.size(); ++row) codes[row] = row % 3;
  validity[1] = 0;
  const CellRef shared = build_global_dict_column(codes, validity, dictionary.get());
  EXPECT_EQ(shared->encoding, Encoding::Directory);
  const uint32_t references = dictionary->refcount.load();
  KernelResult<CellRef> picked = take_rows(shared.get(), std::vector<uint64_t>{1, 2, BLOCK_LANES + 9});
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ((*picked)->encoding, Encoding::GlobalDict);
  EXPECT_EQ(inline_child(picked->get()), dictionary.get());
  EXPECT_EQ(dictionary->refcount.load(), references + 1);
  EXPECT_EQ(strs_of(picked->get()), (Lanes{std::nullopt, "z", "z"}));
}

// A take from a vector-level Constant or Sequence works out only the blocks it touches: a
// column of 2^40 rows costs no more than one of a few blocks.
TEST(Take, LongConstantsAndSequencesCostTheRowsTaken) {
  const uint64_t rows = uint64_t{1} << 40;
  const std::vector<uint64_t> indices = {rows - 1, 0, 7, rows - 1};
  const CellRef sequence = make_sequence_cell(5, 3, rows);
  KernelResult<CellRef> taken = take_rows(sequence.get(), indices);
  ASSERT_TRUE(taken.ok());
  const int64_t last = 5 + 3 * static_cast<int64_t>(rows - 1);
  EXPECT_EQ(ints_of(taken->get()), (std::vector<std::optional<int64_t>>{last, 5, 26, last}));

  taken = take_rows(make_int_constant(-4, rows).get(), indices);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(ints_of(taken->get()), (std::vector<std::optional<int64_t>>(4, -4)));

  const std::vector<std::string_view> text = {"a constant longer than twelve"};
  CellRef str_constant = encode_str_constant(text, BlockMask{});
  ASSERT_EQ(str_constant->encoding, Encoding::Constant);
  str_constant->lanes = rows;
  taken = take_rows(str_constant.get(), indices);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(strs_of(taken->get()), Lanes(4, std::string(text[0])));
}

TEST(Take, RefusalsAndStops) {
  const CellRef column = int_rows(10);
  EXPECT_EQ(stop_message([&] { (void)take_rows(column.get(), std::vector<uint64_t>{2, 10}); }),
            "take index 10 out of range for len 10");
  auto table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  KernelResult<CellRef> refused = take_rows(table.get(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(EngineError(refused.error()).to_string(), "type mismatch");
}

TEST(GlobalDictBlock, MaskOnlyWhenALaneIsNull) {
  const CellRef dictionary = build_column({"p", "q"});
  const std::vector<uint32_t> codes = {1, 0, 1};
  const CellRef valid = build_global_dict_block(codes, std::vector<uint8_t>{1, 1, 1}, dictionary.get());
  EXPECT_EQ(valid->attrs & HAS_NULLS, 0);
  const CellRef masked = build_global_dict_block(codes, std::vector<uint8_t>{1, 0, 1}, dictionary.get());
  EXPECT_NE(masked->attrs & HAS_NULLS, 0);
  EXPECT_EQ(strs_of(masked.get()), (Lanes{"q", std::nullopt, "q"}));
}

}  // namespace
}  // namespace tarvik
