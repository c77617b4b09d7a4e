/*
 * Builds key bitmaps from small Int columns and compares their words, their unique flag and their
 * lookups with results set by hand or by a plain loop. bitmap_of is the common path: it views the
 * column's blocks, builds over [min, min + range] and expects success. The last test calls the
 * builder directly, because there the build must fail. Bit k of the bitmap stands for key min + k,
 * so a bitmap has range / 64 + 1 words whatever the row count.
 */
#include "exec/join/key_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "block_mask.h"
#include "column_fixtures.h"
#include "encode.h"
#include "encoded_cells.h"
#include "lane_values.h"
#include "runtime.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::make_plain_ints;
using testing::I64_MIN;
using testing::I64_MAX;
using testing::WorkersFor;

KeyBitmap bitmap_of(const CellRef& column, int64_t min, uint64_t range) {
  const KeyColumnView view = view_key_blocks(column.get()).value();
  Result<KeyBitmap> bitmap = build_key_bitmap_parallel(view, min, range);
  EXPECT_TRUE(bitmap.ok());
  return std::move(bitmap).value();
}

// A Directory of blocks of `block_lanes` rows over the keys, every seventh row null.
CellRef key_column_of(const std::vector<int64_t>& keys, size_t block_lanes) {
  std::vector<CellRef> blocks;
  for (size_t first = 0; first < keys.size(); first += block_lanes) {
    const size_t lanes = std::min(block_lanes, keys.size() - first);
    std::vector<bool> valid(lanes);
    // Counts by row of the whole column, not by lane of the block, so the expected loop can skip
    // the same rows with row % 7 == 3.
    for (size_t lane = 0; lane < lanes; ++lane) valid[lane] = (first + lane) % 7 != 3;
    blocks.push_back(make_plain_ints(std::vector<int64_t>(keys.begin() + first, keys.begin() + first + lanes),
                                     testing::mask_of(valid)));
  }
  return directory_of(Kind::Int, std::move(blocks), true);
}

TEST(KeyBitmap, SameWordsAndFlagOnAnyNumberOfWorkers) {
  std::mt19937_64 rng(9);
  std::vector<int64_t> keys(20000);
  std::iota(keys.begin(), keys.end(), -7000);
  // Shuffled, so keys that share a word are spread over many blocks and several blocks set bits in
  // one word.
  std::shuffle(keys.begin(), keys.end(), rng);
  const int64_t min = -7000;
  const uint64_t range = 30000;  // wider than the keys: the last words stay empty
  for (const bool with_duplicate : {false, true}) {
    std::vector<int64_t> column_keys = keys;
    // Rows 0 and 19999 are both 0 modulo 7, so neither is null and the repeat counts.
    if (with_duplicate) column_keys[19999] = column_keys[0];  // first and last block
    const CellRef column = key_column_of(column_keys, 1000);
    std::vector<uint64_t> expected((range / 64) + 1, 0);
    for (size_t row = 0; row < column_keys.size(); ++row) {
      if (row % 7 == 3) continue;
      // Key 0 gives bit 7000, which is bit 24 of word 109.
      const uint64_t bit = static_cast<uint64_t>(column_keys[row] - min);
      expected[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    for (const uint64_t workers : {1, 2, 8}) {
      // Must be alive while the bitmap is built: bitmap_of takes no worker count.
      const WorkersFor set(workers);
      const KeyBitmap bitmap = bitmap_of(column, min, range);
      const std::string name = std::to_string(workers) + " workers" + (with_duplicate ? ", duplicate" : "");
      // With both ends given, std::equal also fails on a different number of words.
      EXPECT_TRUE(std::equal(bitmap.words.begin(), bitmap.words.end(), expected.begin(), expected.end())) << name;
      EXPECT_EQ(bitmap.unique, !with_duplicate) << name;
      EXPECT_EQ(bitmap.min, min);
    }
  }
}

TEST(KeyBitmap, DuplicatesNullsAndRanges) {
  // A repeat inside one block; a repeat behind a null lane is no repeat.
  EXPECT_FALSE(bitmap_of(make_plain_ints({5, 6, 5}), 5, 1).unique);
  EXPECT_TRUE(bitmap_of(make_plain_ints({5, 6, 5}, testing::mask_of({true, true, false})), 5, 1).unique);

  // The range is largest minus smallest key, so a single key has range 0 and still takes one word.
  const KeyBitmap single = bitmap_of(make_plain_ints({42}), 42, 0);
  EXPECT_EQ(single.words, (BlockVector<uint64_t>{1}));
  EXPECT_EQ(bitmap_of(make_plain_ints({0, 63}), 0, 63).words.size(), 1u);
  const KeyBitmap sixty_five = bitmap_of(make_plain_ints({0, 64}), 0, 64);
  EXPECT_EQ(sixty_five.words, (BlockVector<uint64_t>{1, 1}));
  EXPECT_TRUE(key_bitmap_contains(sixty_five, 64));
  EXPECT_FALSE(key_bitmap_contains(sixty_five, 63));
  EXPECT_FALSE(key_bitmap_contains(sixty_five, -1));
  EXPECT_FALSE(key_bitmap_contains(sixty_five, I64_MAX));

  const KeyBitmap all_null = bitmap_of(make_null_constant(Kind::Int, 100), 0, 10);
  EXPECT_EQ(all_null.words, (BlockVector<uint64_t>{0}));
  EXPECT_TRUE(all_null.unique);

  // 200 / 64 + 1 gives four words even without rows.
  const KeyBitmap no_rows = bitmap_of(CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)), 0, 200);
  EXPECT_EQ(no_rows.words, BlockVector<uint64_t>(4, 0));
  EXPECT_TRUE(no_rows.unique);

  // The extremes of the integers: no difference overflows.
  const KeyBitmap extremes = bitmap_of(make_sequence_cell(I64_MAX - 2, 1, 3), I64_MAX - 2, 2);
  EXPECT_TRUE(key_bitmap_contains(extremes, I64_MAX));
  // Taken modulo 2^64, I64_MIN lies 3 past the minimum, just one beyond the range of 2.
  EXPECT_FALSE(key_bitmap_contains(extremes, I64_MIN));
}

TEST(KeyBitmap, StatisticsThatUnderstateTheKeysGiveAnErrorNotAWrite) {
  std::vector<int64_t> keys(4000);
  std::iota(keys.begin(), keys.end(), 0);
  const CellRef column = key_column_of(keys, 2000);
  // The second block claims its keys lie in [2000, 2010]; they reach 3999.
  Cell* lying = directory_children(column.get())[1];
  set_cell_stats(lying, 2000, 2010);
  for (const uint64_t workers : {1, 2}) {
    const WorkersFor set(workers);
    const KeyColumnView view = view_key_blocks(column.get()).value();
    // Range 2010 gives 32 words, while key 3999 would fall in word 62.
    const Result<KeyBitmap> above = build_key_bitmap_parallel(view, 0, 2010);
    ASSERT_FALSE(above.ok());
    EXPECT_EQ(above.error().variant(), EngineError::Variant::Format);
    // Here the top fits, but keys 0 to 99 lie below the minimum.
    const Result<KeyBitmap> below = build_key_bitmap_parallel(view, 100, 3899);
    ASSERT_FALSE(below.ok());
  }
}

}  // namespace
}  // namespace tarvik
