// The dense key bitmap: which values of a dense integer key range occur in one key column, one
// bit per possible value, and whether any value occurs twice. The join driver's dense semi and
// anti route and the join-probe build test membership in it; the native file writer asks only
// whether an integer column's values are all distinct. It is built from the column's key view
// on scoped threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "blockpool.h"
#include "error.h"
#include "exec/join/dense_table.h"
#include "exec/join/key_views.h"

namespace tarvik {

// The widest key range the dense routes take, DENSE_KEY_RANGE_MAX: 2^22 words, 32 MiB of bits.

struct KeyBitmap {
  BlockVector<uint64_t> words;  // range / 64 + 1 of them; bit b is bit b % 64 of word b / 64
  int64_t min = 0;              // the key that bit 0 stands for
  bool unique = true;           // no valid key was seen twice
};

// Whether the key is in the bitmap: its distance from min, worked out without overflow, names a
// set bit. Nulls are never in a bitmap.
bool key_bitmap_contains(const KeyBitmap& bitmap, int64_t key);

// The bitmap of the column the view covers, over [min, min + range]. Callers take min and range
// from block statistics; a stored cell whose statistics understate its values would put a key
// outside, and that answers a Format error rather than a write past the words.
Result<KeyBitmap> build_key_bitmap_parallel(const KeyColumnView& view, int64_t min, uint64_t range);

// The work of one thread over its run of blocks: sets the bit of every valid key with an atomic
// OR into the shared words, and stores true into the shared duplicate flag after its last block
// when some bit was already set. A key outside [min, min + range] ends the run with a Format error.
Result<void> fill_key_bitmap_task(std::span<const KeyBlockView> blocks, Kind kind, int64_t min, uint64_t range,
                                  std::span<uint64_t> words, std::atomic<bool>& duplicate);

}  // namespace tarvik
