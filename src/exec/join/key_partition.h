// The build side of a one-key hash join split into the join's hash partitions, row by row or on the
// worker pool: each non-null build row becomes a (row, key word) entry of the partition that its
// key word's hash picks, every partition in ascending row order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "exec/join/join_table.h"
#include "exec/join/key_views.h"
#include "exec/join/partition_table.h"

namespace tarvik {

// Lanes from which a build key column is partitioned on the pool.
inline constexpr uint64_t PARALLEL_BUILD_MIN_LANES = 2'097'152;

using PartitionEntries = KeyRowEntries<KeyFormK1Word>;
using KeyPartitions = std::array<PartitionEntries, JOIN_PARTITIONS>;

// The partition of one key word, as the one-key table build and probe hash it.
inline uint64_t key_word_partition(uint64_t word) noexcept {
  return join_hash_1word(word).partition();
}

// The partitions of every row of the view, on the calling thread.
KeyPartitions partition_key_rows(const KeyColumnView& view);

// The same partitions built on the pool, or nothing (the caller then partitions serially) when the
// view has fewer than two blocks or PARALLEL_BUILD_MIN_LANES lanes, or there are fewer than two
// workers.
std::optional<KeyPartitions> partition_key_rows_parallel(const KeyColumnView& view, uint64_t workers);

}  // namespace tarvik
