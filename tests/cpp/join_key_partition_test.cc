// Partitioning a one-key build side: the partition of a key word, and the pool form against the
// serial form entry by entry.
#include "exec/join/key_partition.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "runtime.h"

namespace tarvik {
namespace {

TEST(KeyPartitionTest, KeyWordsPickTheirPartitions) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 18}, {2, 31}, {3, 59}, {UINT64_MAX, 9}};
  for (const auto [word, partition] : cases) EXPECT_EQ(key_word_partition(word), partition) << word;
}

// Ascending keys in runs of 3,000 rows that cross block boundaries, a null every 1,000th row.
CellRef sorted_keys(uint64_t rows) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) {
    if (row % 1000 == 999) {
      builder.push_null();
    } else {
      builder.push(static_cast<int64_t>(row / 3000) - 100);
    }
  }
  return std::move(builder).build();
}

void expect_same(const KeyPartitions& got, const KeyPartitions& want) {
  for (uint64_t partition = 0; partition < JOIN_PARTITIONS; ++partition) {
    ASSERT_EQ(got[partition].size(), want[partition].size()) << partition;
    for (size_t entry = 0; entry < want[partition].size(); ++entry) {
      ASSERT_EQ(got[partition][entry].row, want[partition][entry].row);
      ASSERT_EQ(got[partition][entry].key, want[partition][entry].key);
    }
  }
}

TEST(KeyPartitionTest, PoolFormEqualsSerialForm) {
  const CellRef column = sorted_keys(PARALLEL_BUILD_MIN_LANES + 5000);
  const std::optional<KeyColumnView> view = view_key_blocks(column.get());
  ASSERT_TRUE(view);
  const KeyPartitions serial = partition_key_rows(*view);
  uint64_t entries = 0;
  for (uint64_t partition = 0; partition < JOIN_PARTITIONS; ++partition) {
    entries += serial[partition].size();
    for (const auto& entry : serial[partition]) ASSERT_EQ(key_word_partition(entry.key[0]), partition);
    EXPECT_TRUE(std::ranges::is_sorted(serial[partition], {}, [](const auto& entry) { return entry.row; }));
  }
  EXPECT_EQ(entries, PARALLEL_BUILD_MIN_LANES + 5000 - (PARALLEL_BUILD_MIN_LANES + 5000) / 1000);
  for (uint64_t workers : {2, 3, 4, 7, 16, 100}) {
    const std::optional<KeyPartitions> pooled = partition_key_rows_parallel(*view, workers);
    ASSERT_TRUE(pooled) << workers;
    expect_same(*pooled, serial);
  }
  // Declined: one worker, too few lanes, a single block.
  EXPECT_FALSE(partition_key_rows_parallel(*view, 1));
  const CellRef short_column = sorted_keys(PARALLEL_BUILD_MIN_LANES - 1);
  EXPECT_FALSE(partition_key_rows_parallel(*view_key_blocks(short_column.get()), 16));
  KeyColumnView one_block = *view;
  one_block.blocks.resize(1);
  EXPECT_FALSE(partition_key_rows_parallel(one_block, 16));
}

}  // namespace
}  // namespace tarvik
