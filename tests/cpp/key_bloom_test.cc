// The key Bloom filter: its size rule, no false negatives, and the same words from the serial and
// the parallel build.
#include "exec/join/key_bloom.h"

#include <gtest/gtest.h>

#include <random>

#include "workers_scope.h"

namespace tarvik {
namespace {

KeyPartitions partitions_of(const std::vector<uint64_t>& keys) {
  KeyPartitions partitions;
  for (size_t row = 0; row < keys.size(); ++row) {
    partitions[key_word_partition(keys[row])].push_back({static_cast<uint32_t>(row), {keys[row]}});
  }
  return partitions;
}

bool may_contain(const KeyBloom& bloom, uint64_t key) {
  return key_bloom_may_contain(bloom, JoinHash::of_state(key_hash_step(0, key)));
}

TEST(KeyBloom, WordCounts) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 8}, {51, 8}, {52, 16}, {1'000'000, 262'144}, {67'108'864, 16'777'216}};
  for (const auto& [keys, words] : cases) EXPECT_EQ(key_bloom_word_count(keys), words) << keys;
  const KeyBloom empty = build_key_bloom_parallel(partitions_of({}), 0, 4);
  EXPECT_EQ(empty.words.size(), 8u);
  for (const uint64_t word : empty.words) EXPECT_EQ(word, 0u);
  EXPECT_FALSE(may_contain(empty, 0));
}

// 2,100,000 keys with repeats: the serial build (one worker) and the parallel one (4 tasks of 16
// partitions) agree bit for bit, and no inserted key is reported absent.
TEST(KeyBloom, SerialAndParallelBuildsAgree) {
  std::mt19937_64 random(91);
  std::vector<uint64_t> keys(2'100'000);
  for (uint64_t& key : keys) key = random() % 3'000'000;
  const KeyPartitions partitions = partitions_of(keys);
  const KeyBloom serial = build_key_bloom_parallel(partitions, keys.size(), 1);
  const KeyBloom parallel = build_key_bloom_parallel(partitions, keys.size(), 4);
  ASSERT_EQ(serial.words.size(), key_bloom_word_count(keys.size()));
  EXPECT_TRUE(serial.words == parallel.words);
  EXPECT_EQ(serial.mask, parallel.mask);
  uint64_t missed = 0;
  for (size_t row = 0; row < keys.size(); row += 7) missed += may_contain(parallel, keys[row]) ? 0 : 1;
  EXPECT_EQ(missed, 0u);
  // Keys never inserted are mostly rejected.
  uint64_t passed = 0;
  for (uint64_t key = 10'000'000; key < 10'100'000; ++key) passed += may_contain(parallel, key) ? 1 : 0;
  EXPECT_LT(passed, 10'000u);
}

}  // namespace
}  // namespace tarvik
