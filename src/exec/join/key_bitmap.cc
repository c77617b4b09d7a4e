/*
 * Marks each valid key as one bit at its distance from min and notes when a bit is set twice. Pool
 * tasks take contiguous runs of blocks and OR into the same words, so equal keys in different runs
 * still meet at one bit. The words and the duplicate flag are read only after the pool call
 * returns, and one failed run discards the bitmap.
 */
#include "exec/join/key_bitmap.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "exec/parallel.h"
#include "runtime.h"

namespace tarvik {
namespace {

constexpr std::string_view KEY_OUTSIDE_RANGE = "key bitmap: a key lies outside the range its block statistics give";

// The threads of one build: one per run of blocks, with at least two blocks and two workers, and
// never more than the machine has cores.
uint64_t bitmap_parts(uint64_t blocks) {
  uint64_t workers = effective_worker_count();
  if (const uint64_t cores = available_cores(); cores != 0) workers = std::min(workers, cores);
  if (workers < 2 || blocks < 2) return 1;
  return std::min(blocks, workers);
}

}  // namespace

bool key_bitmap_contains(const KeyBitmap& bitmap, int64_t key) {
  // The difference of two int64_t values can need 65 bits, so it is taken in 128. With min 10 and
  // two words, key 137 gives 127, the last bit of word 1, while key 138 gives 128 and is absent.
  const __int128 distance = static_cast<__int128>(key) - bitmap.min;
  if (distance < 0 || distance >= static_cast<__int128>(bitmap.words.size()) * 64) return false;
  const auto bit = static_cast<uint64_t>(distance);
  return ((bitmap.words[bit / 64] >> (bit % 64)) & 1) != 0;
}

Result<void> fill_key_bitmap_task(std::span<const KeyBlockView> blocks, Kind kind, int64_t min, uint64_t range,
                                  std::span<uint64_t> words, std::atomic<bool>& duplicate) {
  const auto base = static_cast<uint64_t>(min);
  KeyWords scratch;
  bool seen_twice = false;
  for (const KeyBlockView& block : blocks) {
    decode_key_words(scratch, kind, block, block.lanes);
    const size_t lanes = std::min(scratch.words.size(), scratch.valid.size());
    for (size_t lane = 0; lane < lanes; ++lane) {
      if (scratch.valid[lane] == 0) continue;
      // Unsigned subtraction wraps, so one comparison covers both ends: with min 5, a key word of
      // 3 gives 2^64 - 2, far above the range.
      const uint64_t bit = scratch.words[lane] - base;
      // Statistics are not trusted as bounds: a key outside the range, or past the words a caller
      // handed over, is refused before anything is written.
      if (bit > range || bit / 64 >= words.size()) return EngineError::format(std::string(KEY_OUTSIDE_RANGE));
      const uint64_t flag = uint64_t{1} << (bit % 64);
      // fetch_or returns the word as it was before, so of two threads setting the same bit exactly
      // one finds it clear and the other sees the duplicate.
      const uint64_t before = std::atomic_ref<uint64_t>(words[bit / 64]).fetch_or(flag);
      seen_twice |= (before & flag) != 0;
    }
  }
  if (seen_twice) duplicate.store(true);
  return {};
}

Result<KeyBitmap> build_key_bitmap_parallel(const KeyColumnView& view, int64_t min, uint64_t range) {
  KeyBitmap bitmap;
  bitmap.min = min;
  // The range is inclusive: 63 spans 64 keys and fits one word, while 64 spans 65 keys and needs
  // two.
  bitmap.words.assign(range / 64 + 1, 0);
  std::atomic<bool> duplicate{false};

  const uint64_t block_count = view.blocks.size();
  const uint64_t parts = bitmap_parts(block_count);
  BlockVector<std::span<const KeyBlockView>> runs;
  uint64_t first = 0;
  for (const uint64_t size : split_evenly(block_count, parts)) {
    runs.push_back(std::span<const KeyBlockView>(view.blocks).subspan(first, size));
    first += size;
  }
  const std::span<uint64_t> words(bitmap.words);
  const BlockVector<Result<void>> outcomes =
      pool_claim_map(std::move(runs), parts, [&](std::span<const KeyBlockView> run) {
        return fill_key_bitmap_task(run, view.kind, min, range, words, duplicate);
      });
  for (const Result<void>& outcome : outcomes) {
    if (!outcome.ok()) return outcome.error();
  }
  bitmap.unique = !duplicate.load();
  return bitmap;
}

}  // namespace tarvik
