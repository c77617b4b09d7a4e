// Partitioning a one-key build side: a scatter over a run of blocks, then, on the pool, one
// concatenation per partition of the runs' arrays in run order.
#include "exec/join/key_partition.h"

#include <atomic>

#include "exec/parallel.h"
#include "pool.h"

namespace tarvik {

namespace {

// Appends the non-null rows of blocks [first, end) of the view to their partitions.
void scatter_key_rows(const KeyColumnView& view, uint64_t first, uint64_t end, KeyPartitions& partitions) {
  if (first >= end) return;
  const uint64_t start_row = view.blocks[first].row_offset;
  const uint64_t end_row = view.blocks[end - 1].row_offset + view.blocks[end - 1].lanes;
  check_build_rows(end_row);
  KeyWords scratch;
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  block_key_words(view, start_row, end_row, scratch, words, valid);
  if (words.size() != end_row - start_row) [[unlikely]] stop_index_out_of_bounds(end_row - start_row, words.size());
  if (valid.size() != words.size()) [[unlikely]] stop_index_out_of_bounds(words.size(), valid.size());
  for (uint64_t lane = 0; lane < words.size(); ++lane) {
    if (valid[lane] == 0) continue;
    const uint64_t word = words[lane];
    partitions[key_word_partition(word)].push_back({static_cast<uint32_t>(start_row + lane), {word}});
  }
}

}  // namespace

KeyPartitions partition_key_rows(const KeyColumnView& view) {
  KeyPartitions partitions;
  scatter_key_rows(view, 0, view.blocks.size(), partitions);
  return partitions;
}

std::optional<KeyPartitions> partition_key_rows_parallel(const KeyColumnView& view, uint64_t workers) {
  const uint64_t block_count = view.blocks.size();
  if (block_count < 2 || workers < 2) return std::nullopt;
  uint64_t lanes = 0;
  for (const Block& block : view.blocks) lanes += block.lanes;
  if (lanes < PARALLEL_BUILD_MIN_LANES) return std::nullopt;

  const BlockVector<uint64_t> sizes = split_evenly(block_count, std::min(block_count, workers));
  BlockVector<uint64_t> starts(sizes.size() + 1, 0);
  for (size_t part = 0; part < sizes.size(); ++part) starts[part + 1] = starts[part] + sizes[part];

  // Each task writes only its own slot; the caller reads them after the run has ended.
  BlockVector<KeyPartitions> scattered(sizes.size());
  run_pool_tasks(sizes.size(), [&](uint64_t task) {
    scatter_key_rows(view, starts[task], starts[task + 1], scattered[task]);
  });

  KeyPartitions partitions;
  std::atomic<uint64_t> claim_counter{0};
  run_pool_tasks(std::min<uint64_t>(sizes.size(), JOIN_PARTITIONS), [&](uint64_t) {
    while (std::optional<uint64_t> partition = claim_item(claim_counter, JOIN_PARTITIONS)) {
      uint64_t total = 0;
      for (const KeyPartitions& run : scattered) total += run[*partition].size();
      PartitionEntries& out = partitions[*partition];
      out.reserve(total);
      for (const KeyPartitions& run : scattered) out.insert(out.end(), run[*partition].begin(), run[*partition].end());
    }
  });
  return partitions;
}

}  // namespace tarvik
