// The key Bloom filter of a hashed join-probe level: a blocked filter over the 64-bit key words of
// the build side, four bits of one 64-bit word per key. The probe step tests a probe key against it
// before it walks the level's hash tables, so that a key that cannot match costs one word read.
// The filter is built on the calling thread, or from per-task filters over runs of partitions on
// the worker pool; both give the same words.
#pragma once

#include <cstdint>
#include <span>

#include "blockpool.h"
#include "exec/join/join_table.h"
#include "exec/join/key_partition.h"

namespace tarvik {

struct KeyBloom {
  BlockVector<uint64_t> words;  // a power of two of them, at least 8
  uint64_t mask = 0;            // word count - 1
};

// Entries from which the filter is built on the pool (with two or more workers).
inline constexpr uint64_t BLOOM_PARALLEL_MIN_ENTRIES = 2'097'152;
inline constexpr uint64_t BLOOM_MIN_WORDS = 8;

// The word count for n keys: ten bits per key, floor(10 n / 64), rounded up to the next power of
// two strictly above it, at least BLOOM_MIN_WORDS.
uint64_t key_bloom_word_count(uint64_t n) noexcept;

// The word index and the four bit positions of a key come from its join hash (the hash that also
// picks its partition, slot and tag): the word from bits 40 to 63 of f, the bits from g = f ^ f >> 33.
inline uint64_t key_bloom_bits(uint64_t g) noexcept {
  return (uint64_t{1} << (g & 63)) | (uint64_t{1} << ((g >> 6) & 63)) | (uint64_t{1} << ((g >> 12) & 63)) |
         (uint64_t{1} << ((g >> 18) & 63));
}

// Sets the key's bits.
inline void key_bloom_insert(BlockVector<uint64_t>& words, uint64_t mask, JoinHash hash) {
  const uint64_t word = (hash.f >> 40) & mask;
  if (word >= words.size()) [[unlikely]] stop_index_out_of_bounds(word, words.size());
  words[word] |= key_bloom_bits(hash.mixed());
}

// False when the key is certainly absent; true when it may be present.
inline bool key_bloom_may_contain(const KeyBloom& bloom, JoinHash hash) {
  const uint64_t word = (hash.f >> 40) & bloom.mask;
  if (word >= bloom.words.size()) [[unlikely]] stop_index_out_of_bounds(word, bloom.words.size());
  const uint64_t bits = key_bloom_bits(hash.mixed());
  return (bloom.words[word] & bits) == bits;
}

// The filter over every key word of the partitions (n entries in all, which sizes it): serially
// below BLOOM_PARALLEL_MIN_ENTRIES or with fewer than two workers, else min(partitions, workers)
// pool tasks each build a filter over a run of whole partitions, ORed together in task order.
KeyBloom build_key_bloom_parallel(std::span<const PartitionEntries> partitions, uint64_t n, uint64_t workers);

// One task of the parallel build: the filter of `word_count` words over partitions [start, end).
BlockVector<uint64_t> build_key_bloom_task(std::span<const PartitionEntries> partitions, uint64_t start, uint64_t end,
                                           uint64_t word_count);

}  // namespace tarvik
