/*
 * Checks the sort comparators against a model and against hand-worked cases. Random tables hold
 * compare_rows to a model that orders rows from plain values, and the single-key comparators are
 * then held to compare_rows. Small fixed columns pin down the edges of float, string, bool and
 * null order, with rows numbered across the blocks of a directory. The last test covers the as-of
 * on-key accessors, which order floats differently from the sort, and the messages they stop with
 * on a wrong kind.
 */
#include "exec/sort/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exec/sort/runs.h"
#include "lane_values.h"
#include "sort_key_model.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::ModelKey;
using testing::VARIANTS;
using testing::NaN;
using testing::INF;

// The step through int8_t makes a byte of 0xFF widen to -1, so the result can be matched with the
// model's -1, 0 and 1.
int ordering_sign(Ordering ordering) { return static_cast<int>(static_cast<int8_t>(ordering)); }

// Every ordered pair is checked, including a row against itself and both (a, b) and (b, a), so
// ties and symmetry are covered along with the order. Pieces of at most 40 rows put many pairs in
// different blocks.
TEST(SortCompare, CompareRowsAgreesWithTheKeyModel) {
  std::mt19937_64 rng(2024);
  for (int table = 0; table < 24; ++table) {
    const uint64_t rows = 1 + rng() % 160;
    const size_t key_count = 1 + rng() % 3;
    std::vector<ModelKey> keys;
    for (size_t key = 0; key < key_count; ++key) {
      keys.push_back(testing::random_model_key(VARIANTS[rng() % 4], (rng() & 1) != 0, rows, 15, rng, 40));
    }
    const std::vector<PreparedSortKey> prepared = testing::prepare_model_keys(keys);
    for (uint64_t a = 0; a < rows; ++a) {
      for (uint64_t b = 0; b < rows; ++b) {
        ASSERT_EQ(ordering_sign(compare_rows(prepared, a, b)), testing::model_compare_rows(keys, a, b))
            << "table " << table << " rows " << a << ", " << b;
      }
    }
  }
}

// The single-key comparator of the column's variant, with or without null handling.
Ordering single_key_compare(const SortKeyColumn& column, uint64_t a, uint64_t b, bool with_nulls) {
  switch (column.variant()) {
    case KeyVariant::Int: {
      const auto compare = with_nulls ? compare_int_key_nulls : compare_int_key;
      return compare(column, column.blocks_of<IntKeyValues>(), a, b);
    }
    case KeyVariant::Float: {
      const auto compare = with_nulls ? compare_float_key_nulls : compare_float_key;
      return compare(column, column.blocks_of<FloatKeyValues>(), a, b);
    }
    case KeyVariant::Bool: {
      const auto compare = with_nulls ? compare_bool_key_nulls : compare_bool_key;
      return compare(column, column.blocks_of<BoolKeyValues>(), a, b);
    }
    case KeyVariant::Str: {
      const auto compare = with_nulls ? compare_str_key_nulls : compare_str_key;
      return compare(column, column.blocks_of<StrKeyValues>(), a, b);
    }
  }
  return Ordering::Equal;
}

TEST(SortCompare, SingleKeyComparatorsAgreeWithCompareRows) {
  std::mt19937_64 rng(7);
  for (const KeyVariant variant : VARIANTS) {
    for (const int null_percent : {0, 20}) {
      // The key is ascending because single_key_compare sees the column without its direction,
      // while compare_rows applies it; under a descending key the two would disagree.
      const std::vector<ModelKey> keys{testing::random_model_key(variant, false, 300, null_percent, rng, 50)};
      const std::vector<PreparedSortKey> prepared = testing::prepare_model_keys(keys);
      const SortKeyColumn& column = prepared[0].column;
      // At 20 percent nulls, the chance that 300 rows hold no null is below 1e-28, so the flag
      // must be false then.
      ASSERT_EQ(column.all_valid, null_percent == 0);
      for (int pair = 0; pair < 3000; ++pair) {
        const uint64_t a = rng() % 300;
        const uint64_t b = rng() % 300;
        const Ordering general = compare_rows(prepared, a, b);
        ASSERT_EQ(single_key_compare(column, a, b, true), general);
        if (null_percent == 0) {
          ASSERT_EQ(single_key_compare(column, a, b, false), general);
        }
      }
    }
  }
}

// Sorts one Float Plain block by the single-key instance and answers the values in sorted order.
std::vector<uint64_t> sorted_float_bits(const std::vector<double>& values, bool descending) {
  const CellRef column = encode_float_plain(values, std::nullopt);
  const std::vector<PreparedSortKey> keys{{prepare_sort_key(column.get()), descending}};
  // The row numbers are fixed, so values must hold exactly six entries: fewer would be indexed out
  // of bounds below, more would be left out of the sort.
  std::vector<uint64_t> rows{0, 1, 2, 3, 4, 5};
  sort_rows(rows, keys);
  std::vector<uint64_t> bits;
  // Bits are answered because == on doubles never matches a NaN and takes -0.0 and 0.0 as equal.
  for (const uint64_t row : rows) bits.push_back(std::bit_cast<uint64_t>(values[row]));
  return bits;
}

TEST(SortCompare, ValueOrderEdgeCases) {
  // Float: the total order, -0.0 strictly before +0.0 and NaN an ordinary value at either end.
  const double negative_nan = -NaN;
  const std::vector<double> floats{NaN, 1.0, -0.0, 0.0, -INF, negative_nan};
  const std::vector<uint64_t> ascending{std::bit_cast<uint64_t>(negative_nan), std::bit_cast<uint64_t>(-INF),
                                        std::bit_cast<uint64_t>(-0.0),        std::bit_cast<uint64_t>(0.0),
                                        std::bit_cast<uint64_t>(1.0),         std::bit_cast<uint64_t>(NaN)};
  EXPECT_EQ(sorted_float_bits(floats, false), ascending);
  // The six bit patterns all differ, so no tie can keep its input order and descending is the
  // exact reverse.
  EXPECT_EQ(sorted_float_bits(floats, true), std::vector<uint64_t>(ascending.rbegin(), ascending.rend()));

  // Str: bytes unsigned, a prefix first; a Sym8 block and a Views block with the same bytes tie.
  std::vector<CellRef> blocks;
  // Rows 0 to 2 are in this block, rows 3 to 6 in the next one.
  blocks.push_back(encode_str_sym8_from_views(std::vector<std::string_view>{"ab", "", "abc"}, std::nullopt));
  blocks.push_back(encode_str_views(std::vector<std::string_view>{"ab", "b", "\xc3", "z"}, std::nullopt));
  const std::vector<PreparedSortKey> strs{{prepare_sort_key(testing::directory_of(Kind::Str, std::move(blocks)).get()), false}};
  EXPECT_EQ(compare_rows(strs, 0, 3), Ordering::Equal);
  EXPECT_EQ(compare_rows(strs, 0, 2), Ordering::Less);   // ab < abc
  EXPECT_EQ(compare_rows(strs, 2, 4), Ordering::Less);   // abc < b
  EXPECT_EQ(compare_rows(strs, 1, 0), Ordering::Less);   // the empty string first
  // As a signed char 0xC3 would be -61 and sort before z, which is 122.
  EXPECT_EQ(compare_rows(strs, 5, 6), Ordering::Greater);  // 0xC3 after every ASCII byte

  // Bool: false first, a Constant block against a Bits block by value.
  std::vector<CellRef> bools;
  // Rows 0 and 1 are true; the next block adds row 2, false, and row 3, true.
  bools.push_back(make_bool_constant(true, 2));
  bools.push_back(encode_bool_bits(std::vector<uint8_t>{0, 1}, std::nullopt));
  const std::vector<PreparedSortKey> flags{{prepare_sort_key(testing::directory_of(Kind::Bool, std::move(bools)).get()), false}};
  EXPECT_EQ(compare_rows(flags, 2, 0), Ordering::Less);
  EXPECT_EQ(compare_rows(flags, 3, 1), Ordering::Equal);

  // Nulls first ascending, last descending; two nulls tie.
  const CellRef with_null = testing::make_plain_ints({5, 9, 1}, testing::mask_of({true, false, false}));
  const std::vector<PreparedSortKey> up{{prepare_sort_key(with_null.get()), false}};
  const std::vector<PreparedSortKey> down{{prepare_sort_key(with_null.get()), true}};
  EXPECT_EQ(compare_rows(up, 1, 0), Ordering::Less);
  EXPECT_EQ(compare_rows(down, 1, 0), Ordering::Greater);
  // Rows 1 and 2 were given the values 9 and 1 under their nulls, so a tie shows that these do not
  // count.
  EXPECT_EQ(compare_rows(up, 1, 2), Ordering::Equal);
  EXPECT_EQ(compare_rows(std::span<const PreparedSortKey>(), 0, 1), Ordering::Equal);
}

TEST(SortCompare, AsOfOnKeyAccessors) {
  const CellRef floats = encode_float_plain(std::vector<double>{NaN, 1.0, INF, -0.0, 0.0, -INF},
                                            testing::mask_of({true, false, true, true, true, true}));
  const SortKeyColumn key = prepare_sort_key(floats.get());
  // Row 0 is present but NaN and row 1 is null, so neither is usable; infinities and both zeros
  // are.
  const std::vector<bool> usable{false, false, true, true, true, true};
  for (uint64_t row = 0; row < usable.size(); ++row) EXPECT_EQ(on_key_valid_at(key, row), usable[row]) << row;
  // Answers whether the left value is at most the right one, by numeric comparison: the zeros tie
  // here, although the sort puts -0.0 strictly first.
  EXPECT_TRUE(compare_on_keys(key, 3, key, 4));   // -0.0 <= +0.0
  EXPECT_TRUE(compare_on_keys(key, 4, key, 3));   // and +0.0 <= -0.0
  EXPECT_FALSE(compare_on_keys(key, 0, key, 0));  // NaN is at most nothing
  EXPECT_FALSE(compare_on_keys(key, 2, key, 0));
  EXPECT_TRUE(std::isinf(on_key_f64_at(key, 2)));

  // The sequence is 10, 7, 4, 1. Its handle is a temporary, so the reads below need a prepared
  // column that does not depend on it.
  const SortKeyColumn ints = prepare_sort_key(make_sequence_cell(10, -3, 4).get());
  EXPECT_EQ(on_key_i64_at(ints, 3), 1);
  EXPECT_TRUE(compare_on_keys(ints, 3, ints, 3));
  EXPECT_FALSE(compare_on_keys(ints, 0, ints, 1));

  const std::string unreachable = "internal error: entered unreachable code: ";
  const SortKeyColumn bools = prepare_sort_key(make_bool_constant(true, 2).get());
  EXPECT_EQ(stop_message([&] { on_key_valid_at(bools, 0); }), unreachable + "bool is not an asof on-key");
  EXPECT_EQ(stop_message([&] { on_key_i64_at(key, 0); }), unreachable + "i64 accessor used for a non-i64 asof on-key");
  EXPECT_EQ(stop_message([&] { on_key_f64_at(ints, 0); }), unreachable + "f64 accessor used for a non-f64 asof on-key");
  EXPECT_EQ(stop_message([&] { compare_on_keys(ints, 0, key, 0); }),
            unreachable + "asof on-key kinds match across sides");
}

}  // namespace
}  // namespace tarvik
