/*
 * Builds a Bloom filter from partitioned build keys, either straight into the final words or as
 * one filter per pool task, merged afterwards. All filters of one build share a power-of-two word
 * count, so a key lands on the same word and bits in each, and ORing them gives the words the
 * direct path gives.
 */
#include "exec/join/key_bloom.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <optional>

#include "exec/parallel.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

namespace {

inline constexpr const char* SLOT_BUILT = "slot built";

void insert_partitions(std::span<const PartitionEntries> partitions, uint64_t start, uint64_t end,
                       BlockVector<uint64_t>& words) {
  const uint64_t mask = words.size() - 1;
  for (uint64_t partition = start; partition < end; ++partition) {
    for (const KeyRowEntry<KeyFormK1Word::Key>& entry : partitions[partition]) {
      // A probe must derive its hash in the same way; a different hash could report a present key
      // as absent.
      key_bloom_insert(words, mask, JoinHash::of_state(key_hash_step(0, entry.key[0])));
    }
  }
}

}  // namespace

uint64_t key_bloom_word_count(uint64_t n) noexcept {
  // 10 n / 64 without overflow for any n: n / 64 * 10 plus the remainder's share.
  const uint64_t x = n / 64 * 10 + (n % 64) * 10 / 64;
  if (x == 0) return BLOOM_MIN_WORDS;
  // Adding 1 makes the step strict: 100 keys give x = 15 and 16 words, while 103 keys give x = 16
  // and 32 words.
  return std::max<uint64_t>(BLOOM_MIN_WORDS, std::bit_ceil(x + 1));
}

BlockVector<uint64_t> build_key_bloom_task(std::span<const PartitionEntries> partitions, uint64_t start, uint64_t end,
                                           uint64_t word_count) {
  BlockVector<uint64_t> words(word_count, 0);
  insert_partitions(partitions, std::min<uint64_t>(start, partitions.size()), std::min<uint64_t>(end, partitions.size()),
                    words);
  return words;
}

KeyBloom build_key_bloom_parallel(std::span<const PartitionEntries> partitions, uint64_t n, uint64_t workers) {
  const uint64_t word_count = key_bloom_word_count(n);
  KeyBloom bloom{BlockVector<uint64_t>(word_count, 0), word_count - 1};
  uint64_t entries = 0;
  for (const PartitionEntries& partition : partitions) entries += partition.size();
  const uint64_t tasks = std::min<uint64_t>(partitions.size(), workers);
  // The threshold uses the entries counted here, not n, which only sizes the filter.
  if (workers < 2 || entries < BLOOM_PARALLEL_MIN_ENTRIES || tasks < 2) {
    insert_partitions(partitions, 0, partitions.size(), bloom.words);
    return bloom;
  }

  const BlockVector<uint64_t> sizes = split_evenly(partitions.size(), tasks);
  BlockVector<uint64_t> starts(sizes.size() + 1, 0);
  // Running sums turn sizes into bounds: sizes 2, 2, 1 give 0, 2, 4, 5, so task 1 takes partitions
  // 2 and 3.
  for (size_t task = 0; task < sizes.size(); ++task) starts[task + 1] = starts[task] + sizes[task];
  // One slot per task, written once by its task and read by the merge after the run.
  struct Slot {
    std::mutex lock;
    std::optional<BlockVector<uint64_t>> words;
  };
  BlockVector<Slot> slots(sizes.size());
  run_pool_tasks(sizes.size(), [&](uint64_t task) {
    BlockVector<uint64_t> words = build_key_bloom_task(partitions, starts[task], starts[task + 1], word_count);
    std::lock_guard guard(slots[task].lock);
    slots[task].words = std::move(words);
  });
  for (Slot& slot : slots) {
    std::lock_guard guard(slot.lock);
    // Merging without this task's filter would drop its keys, and the result would then deny keys
    // that are present.
    if (!slot.words) stop_unreachable(SLOT_BUILT);
    const uint64_t shorter = std::min<uint64_t>(slot.words->size(), bloom.words.size());
    for (uint64_t word = 0; word < shorter; ++word) bloom.words[word] |= (*slot.words)[word];
    slot.words.reset();
  }
  return bloom;
}

}  // namespace tarvik
