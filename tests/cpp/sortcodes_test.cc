#include "exec/sortcodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "encode_scalar.h"
#include "encoded_cells.h"
#include "sort_key_model.h"
#include "str_forms.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::ModelKey;
using testing::Rows;

std::vector<uint64_t> as_vector(std::span<const uint64_t> values) { return {values.begin(), values.end()}; }

CodeOrder radix(const SortCodes& codes) {
  QueryContext ctx;
  KernelResult<CodeOrder> order = radix_sort_codes(codes.codes, codes.bits, ctx);
  EXPECT_TRUE(order);
  return std::move(order).value();
}

TEST(SortCodes, WorkedExampleAndSmallKeys) {
  // a ascending Int [1, null, 1, 2]; b descending Str [x, y, x, x].
  const CellRef a = testing::int_fixture(Fixture::Plain, Rows<int64_t>{1, std::nullopt, 1, 2}, {});
  const CellRef b = testing::str_fixture(Fixture::Sym8, Rows<std::string>{"x", "y", "x", "x"}, {});
  const SortCodeKey example[] = {{a.get(), false}, {b.get(), true}};
  const std::optional<SortCodes> codes = build_sort_codes(example, 4);
  ASSERT_TRUE(codes);
  EXPECT_EQ(codes->bits, 5u);
  EXPECT_EQ(as_vector(codes->codes), (std::vector<uint64_t>{27, 0, 27, 29}));
  const CodeOrder order = radix(*codes);
  EXPECT_EQ(as_vector(order.rows), (std::vector<uint64_t>{1, 0, 2, 3}));
  EXPECT_EQ(order.distinct, 3u);

  // Only byte 0 of [5, 9, 7, 5] varies: 3 values, 2 bits; the two 5s keep their order both ways.
  const CellRef ints = testing::int_fixture(Fixture::Plain, Rows<int64_t>{5, 9, 7, 5}, {});
  for (const bool descending : {false, true}) {
    const SortCodeKey key[] = {{ints.get(), descending}};
    const std::optional<SortCodes> built = build_sort_codes(key, 4);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->bits, 2u);
    const std::vector<uint64_t> expected_codes = descending ? std::vector<uint64_t>{3, 1, 2, 3} : std::vector<uint64_t>{0, 2, 1, 0};
    const std::vector<uint64_t> expected_rows = descending ? std::vector<uint64_t>{1, 2, 0, 3} : std::vector<uint64_t>{0, 3, 2, 1};
    EXPECT_EQ(as_vector(built->codes), expected_codes);
    EXPECT_EQ(as_vector(radix(*built).rows), expected_rows);
  }

  // Declines: no key, no row, a constant key alone, long or Views strings, a Table.
  const SortCodeKey one_int[] = {{ints.get(), false}};
  EXPECT_FALSE(build_sort_codes({}, 4));
  EXPECT_FALSE(build_sort_codes(one_int, 0));
  const CellRef constant = testing::int_fixture(Fixture::Constant, Rows<int64_t>{4, 4, 4}, {});
  const SortCodeKey constant_key[] = {{constant.get(), false}};
  EXPECT_FALSE(build_sort_codes(constant_key, 3));
  for (const Fixture fixture : {Fixture::Views, Fixture::StrDict, Fixture::StrConstant}) {
    const CellRef text = testing::str_fixture(fixture, Rows<std::string>{"abcdefghi", "abcdefghi"}, {});
    const SortCodeKey text_key[] = {{text.get(), false}};
    EXPECT_FALSE(build_sort_codes(text_key, 2)) << testing::fixture_name(fixture);
  }

  // A column of nulls only costs its null flag: one bit, every code equal, the order unchanged.
  const CellRef nulls = testing::int_fixture(Fixture::Plain, Rows<int64_t>{std::nullopt, std::nullopt}, {});
  const SortCodeKey null_key[] = {{nulls.get(), true}};
  const std::optional<SortCodes> null_codes = build_sort_codes(null_key, 2);
  ASSERT_TRUE(null_codes);
  EXPECT_EQ(null_codes->bits, 1u);
  EXPECT_EQ(null_codes->codes[0], null_codes->codes[1]);
  const CodeOrder null_order = radix(*null_codes);
  EXPECT_EQ(as_vector(null_order.rows), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(null_order.distinct, 1u);
}

TEST(SortCodes, StringWordsAndMasks) {
  // Big-endian words zero-filled on the right: ab < abc < b.
  const CellRef words = testing::str_fixture(Fixture::Sym8For, Rows<std::string>{"b", "abc", "ab"}, {});
  const SortCodeKey key[] = {{words.get(), false}};
  const std::optional<SortCodes> codes = build_sort_codes(key, 3);
  ASSERT_TRUE(codes);
  EXPECT_EQ(as_vector(radix(*codes).rows), (std::vector<uint64_t>{2, 1, 0}));

  // A Sym8 leaf whose mask has every bit set still costs the null flag bit.
  const uint64_t lane_words[] = {*pack_short_str("x"), *pack_short_str("y")};
  std::vector<uint8_t> mask(MASK_BYTES, 0xFF);
  CellRef masked = new_cell_with_payload(Kind::Str, Encoding::Sym8, 2, sizeof lane_words, std::span<const uint8_t>(mask));
  std::memcpy(masked->payload, lane_words, sizeof lane_words);
  ASSERT_NE(masked->attrs & HAS_NULLS, 0);
  const SortCodeKey masked_key[] = {{masked.get(), false}};
  const std::optional<SortCodes> masked_codes = build_sort_codes(masked_key, 2);
  ASSERT_TRUE(masked_codes);
  EXPECT_EQ(masked_codes->bits, 2u);
}

// Window codes read a dictionary block's strings once per entry; only the entries some present lane
// names count. Here the unnamed "k" (shorter than the shared "key-") and the entry only a null
// lane names (far past the window) must neither shorten the prefix nor decline the codes, and the
// order must be the strings' own (nulls first).
TEST(SortCodes, WindowCodesOfDictionaryBlocksCountOnlyTheNamedEntries) {
  const CellRef dictionary =
      testing::str_column({"key-b", "k", "key-a", "key-" + std::string(20, 'z'), "key-c", std::nullopt});
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  const std::vector<uint32_t> codes = {0, 2, 4, 2, 3, 0, 5};
  for (const size_t lane : {0, 1, 2, 3, 5, 6}) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  const CellRef block = testing::dict_over(dictionary, codes, std::span<const uint8_t>(mask));
  const SortCodeKey key[] = {{block.get(), false}};
  const std::optional<SortCodes> sorted = build_sort_codes(key, codes.size());
  ASSERT_TRUE(sorted);
  EXPECT_TRUE(sorted->fields[0].text_window);
  // Lane 4 is masked and lane 6 names the null entry: both null.
  EXPECT_EQ(as_vector(radix(*sorted).rows), (std::vector<uint64_t>{4, 6, 1, 3, 0, 5, 2}));
}

int sign_of(Ordering ordering) { return static_cast<int>(ordering); }

// Whenever codes are built for random multi-key tables of every variant (nulls, ties, NaN, -0.0,
// bytes above 0x7F, both directions), code order is compare_rows order and the model's, pair by
// pair, and the radix order is the stable order.
TEST(SortCodes, CodeOrderIsRowOrderOnRandomKeys) {
  std::mt19937_64 rng(2026);
  int built = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const uint64_t rows = 1 + rng() % 900;
    const std::vector<ModelKey> keys = testing::random_model_keys(rows, rng, 100, 300);
    std::vector<SortCodeKey> code_keys;
    for (const ModelKey& key : keys) code_keys.push_back({key.column.get(), key.descending});
    const std::optional<SortCodes> codes = build_sort_codes(code_keys, rows);
    if (!codes) continue;
    ++built;
    const std::vector<PreparedSortKey> prepared = testing::prepare_model_keys(keys);
    for (int pair = 0; pair < 300; ++pair) {
      const uint64_t a = rng() % rows;
      const uint64_t b = rng() % rows;
      const int code_sign = codes->codes[a] < codes->codes[b] ? -1 : (codes->codes[a] > codes->codes[b] ? 1 : 0);
      ASSERT_EQ(code_sign, sign_of(compare_rows(prepared, a, b))) << "trial " << trial << " rows " << a << ", " << b;
      ASSERT_EQ(code_sign, testing::model_compare_rows(keys, a, b)) << "trial " << trial;
    }
    EXPECT_EQ(as_vector(radix(*codes).rows), testing::model_stable_order(keys, rows)) << "trial " << trial;
  }
  EXPECT_GT(built, 30);
}

TEST(SortCodes, SixtyFourBitsBuildAndSixtyFiveDecline) {
  // Every byte of these 256 values takes all 256 values: one key of 64 bits.
  std::vector<int64_t> wide;
  // (The byte is spread in unsigned arithmetic: as a signed product it would overflow.)
  for (uint64_t row = 0; row < 256; ++row) {
    wide.push_back(static_cast<int64_t>(((row * 0x9E3779B97F4A7C15ULL) & 0xFF) * 0x0101010101010101ULL));
  }
  const CellRef wide_column = testing::make_plain_ints(wide);
  // A constant leading key has 0 bits, so the 64-bit key's field is shifted by the whole word.
  const CellRef leading = make_int_constant(7, 256);
  for (const bool descending : {false, true}) {
    const SortCodeKey keys[] = {{leading.get(), false}, {wide_column.get(), descending}};
    const std::optional<SortCodes> codes = build_sort_codes(keys, 256);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->bits, 64u);
    const CodeOrder order = radix(*codes);
    for (size_t position = 1; position < order.rows.size(); ++position) {
      const int64_t before = wide[order.rows[position - 1]];
      const int64_t after = wide[order.rows[position]];
      EXPECT_TRUE(descending ? before >= after : before <= after) << position;
    }
  }
  std::vector<uint8_t> bits(256);
  for (size_t row = 0; row < bits.size(); ++row) bits[row] = row % 2;
  const CellRef bools = encode_bool_bits(bits, BlockMask());
  const SortCodeKey too_wide[] = {{wide_column.get(), false}, {bools.get(), false}};
  EXPECT_FALSE(build_sort_codes(too_wide, 256));
}

// Delta, Rle, For, Sequence and Plain storage of the same values give the same codes.
TEST(SortCodes, EveryIntegerStorageGivesTheSameCodes) {
  std::mt19937_64 rng(7);
  Rows<int64_t> rows;
  int64_t value = std::numeric_limits<int64_t>::min() + 3;
  for (int row = 0; row < 4500; ++row) {
    if (rng() % 5 == 0) value += static_cast<int64_t>(rng() % 1000);
    rows.push_back(value);
  }
  const std::vector<size_t> cuts{700, 1348, 2048};
  const CellRef plain = testing::int_fixture(Fixture::Plain, rows, cuts);
  const std::optional<KeyCodes> expected = encode_key_codes({plain.get(), false}, rows.size());
  ASSERT_TRUE(expected);
  for (const Fixture fixture : {Fixture::For, Fixture::Delta, Fixture::Rle, Fixture::Builder}) {
    const CellRef column = testing::int_fixture(fixture, rows, cuts);
    const std::optional<KeyCodes> codes = encode_key_codes({column.get(), false}, rows.size());
    ASSERT_TRUE(codes);
    EXPECT_EQ(as_vector(codes->codes), as_vector(expected->codes)) << testing::fixture_name(fixture);
  }
  const CellRef sequence = make_sequence_cell(-5, 3, 5000);
  const std::optional<KeyCodes> sequence_codes = encode_key_codes({sequence.get(), false}, 5000);
  ASSERT_TRUE(sequence_codes);
  for (uint64_t row = 0; row < 5000; ++row) {
    ASSERT_EQ(sequence_codes->codes[row], int_sort_code(-5 + 3 * static_cast<int64_t>(row)));
  }
}

// The Delta unpacking: the codes of the exact running sums, whether the deltas come in whole steps
// of 32 or one by one, with width 0 and with width 64 wrapping.
TEST(SortCodes, DeltaBlocksGiveTheCodesOfTheirRunningSums) {
  const auto codes_of = [](const CellRef& cell) {
    const std::optional<KeyCodes> codes = encode_key_codes({cell.get(), false}, cell->lanes);
    EXPECT_TRUE(codes && !codes->validity);
    return codes ? as_vector(codes->codes) : std::vector<uint64_t>{};
  };
  EXPECT_EQ(codes_of(testing::make_delta(-2, 1, 0, {0, 0, 0})),
            (std::vector<uint64_t>{0x7FFFFFFFFFFFFFFE, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0x8000000000000001}));
  std::mt19937_64 rng(11);
  for (const uint32_t width : {0u, 1u, 13u, 64u}) {
    for (const size_t lanes : {2u, 33u, 2048u}) {
      std::vector<uint64_t> deltas;
      for (size_t lane = 1; lane < lanes; ++lane) deltas.push_back(width == 0 ? 0 : rng() & width_mask(width));
      const int64_t first = static_cast<int64_t>(rng());
      const int64_t step = static_cast<int64_t>(rng() % 100) - 50;
      std::vector<uint64_t> expected{int_sort_code(first)};
      uint64_t running = static_cast<uint64_t>(first);
      for (const uint64_t delta : deltas) {
        running += static_cast<uint64_t>(step) + delta;
        expected.push_back(int_sort_code(static_cast<int64_t>(running)));
      }
      EXPECT_EQ(codes_of(testing::make_delta(first, step, width, deltas)), expected) << width << " " << lanes;
    }
  }
}

TEST(SortCodes, RadixSortEdges) {
  QueryContext ctx;
  const BlockVector<uint64_t> equal(5, 42);
  KernelResult<CodeOrder> same = radix_sort_codes(equal, 7, ctx);
  ASSERT_TRUE(same);
  EXPECT_EQ(as_vector(same->rows), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(same->distinct, 1u);
  KernelResult<CodeOrder> empty = radix_sort_codes({}, 7, ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->distinct, 0u);
  ctx.cancel.store(1);
  const BlockVector<uint64_t> codes{3, 1, 2};
  KernelResult<CodeOrder> cancelled = radix_sort_codes(codes, 2, ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), KernelError::cancelled());
}

// Past 65,536 rows the sort splits on the top bits first and sorts the buckets apart, on the pool
// from 262,144 rows, a bucket past 65,536 rows split again on the next byte: the order is the
// stable one and the distinct count right, whatever the width, the skew of the buckets and the
// worker count.
TEST(SortCodes, SplitRadixSortIsStable) {
  enum class Shape {
    Spread,
    Skewed,    // the values in the top 10 bits only: large buckets beside empty ones
    TopHeavy,  // two values of the top byte over spread low bits: two buckets split again
  };
  struct Case {
    uint32_t bits;
    uint64_t rows;
    uint64_t distinct;
    Shape shape;
  };
  const Case cases[] = {{64, 270'000, 270'000, Shape::Spread},   {9, 70'000, 512, Shape::Spread},
                        {20, 70'000, 1'000, Shape::Skewed},      {40, 270'000, 50, Shape::Skewed},
                        {5, 270'000, 32, Shape::Spread},         {16, 270'000, 60'000, Shape::Spread},
                        {44, 270'000, 270'000, Shape::TopHeavy}, {64, 270'000, 90'000, Shape::TopHeavy}};
  for (const Case& c : cases) {
    // Row r holds value r % distinct, scattered by an odd multiplier (one to one on any low bits).
    constexpr uint64_t ODD = 0x9E3779B97F4A7C15ULL;
    BlockVector<uint64_t> codes(c.rows);
    const uint64_t mask = c.bits == 64 ? ~uint64_t{0} : (uint64_t{1} << c.bits) - 1;
    for (uint64_t row = 0; row < c.rows; ++row) {
      const uint64_t scattered = (row % c.distinct) * ODD;
      switch (c.shape) {
        case Shape::Spread: codes[row] = scattered & mask; break;
        case Shape::Skewed: codes[row] = (scattered & 1023) << (c.bits - 10); break;
        case Shape::TopHeavy:
          codes[row] = ((row % c.distinct) & 1) << (c.bits - 1) | (scattered & (mask >> 8));
          break;
      }
    }
    for (uint64_t workers : {1, 8}) {
      testing::WorkersFor set(workers);
      QueryContext ctx;
      KernelResult<CodeOrder> order = radix_sort_codes(codes, c.bits, ctx, true);
      ASSERT_TRUE(order);
      // The kept codes, and the codes sorted in place without rows, are the codes in sorted order.
      std::vector<uint64_t> expected(codes.begin(), codes.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), order->codes.begin(), order->codes.end()));
      FillLaterVector<uint64_t> in_place(codes.begin(), codes.end());
      ASSERT_TRUE(radix_sort_codes_in_place(in_place, c.bits, ctx));
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), in_place.begin(), in_place.end()))
          << c.bits << " bits in place, " << workers << " workers";
      // Every row once, codes ascending, equal codes in row order.
      ASSERT_EQ(order->rows.size(), c.rows);
      std::vector<uint8_t> seen(c.rows, 0);
      bool stable = true;
      for (uint64_t at = 0; at < c.rows; ++at) {
        const uint64_t row = order->rows[at];
        if (row >= c.rows || seen[row] != 0) {
          stable = false;
          break;
        }
        seen[row] = 1;
        if (at != 0) {
          const uint64_t before = order->rows[at - 1];
          stable = stable && (codes[before] < codes[row] || (codes[before] == codes[row] && before < row));
        }
      }
      EXPECT_TRUE(stable) << c.bits << " bits, " << workers << " workers";
      EXPECT_EQ(order->distinct, c.distinct) << c.bits << " bits";
    }
  }
}

}  // namespace
}  // namespace tarvik
