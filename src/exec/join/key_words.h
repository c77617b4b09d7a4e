// Join key words of one block: a block of a key column, in any encoding, decoded into one unsigned
// 64-bit key word and one validity byte per lane. The word of a row depends only on its value and
// its column's kind (Bool 0/1, integer-laned kinds their two's-complement bits, Float its IEEE-754
// bits, short Str its 8-byte string word), so every road that reads keys compares them alike.
// Key-column views, the word-key form of a join side, the dense key bitmap and the join routines
// read key blocks through decode_key_words with a scratch they keep from block to block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "alloc.h"
#include "blockpool.h"
#include "blocks.h"
#include "scratch.h"

namespace tarvik {

// One entry of a key-column view: a block of the column as split_vector_blocks cuts it.
using KeyBlockView = Block;

// The decoding scratch of one thread. The lists keep their capacity between calls, so decoding a
// column block after block allocates nothing once the first blocks have sized them.
struct KeyWords {
  NarrowInts narrow;             // integer leaves in their narrow lanes
  BlockVector<double> floats;    // Float leaves
  BlockVector<uint8_t> bools;    // Bool leaves
  BlockVector<uint8_t> mask;     // the validity mask the leaf visitors fill beside their lanes
  BlockVector<uint64_t> words;   // the last block's key words, one per lane
  BlockVector<uint8_t> valid;    // the last block's validity bytes: 1 present, 0 null
};

// Empties scratch.words and scratch.valid and fills them with the n lanes of the block (a view
// entry of a column of `kind`, accepted by view_key_blocks). Stops on a broken invariant: an
// encoding byte above 12 ("valid encoding"), a Str cell or constant whose string has no word
// ("key_runs vetted", "vetted"), a Delta width above 64, payloads shorter than their headers or
// runs, and Rle runs that do not cover the block's lanes exactly.
void decode_key_words(KeyWords& scratch, Kind kind, const KeyBlockView& block, uint64_t n);

// Appends, for each lane of [first_lane, end_lane), bit lane of the mask as a byte 0 or 1. A lane
// whose byte lies beyond the mask stops.
void extend_mask_bytes(BlockVector<uint8_t>& out, std::span<const uint8_t> mask, uint64_t first_lane,
                       uint64_t end_lane);

// The key word of the string a Str Constant cell repeats (its byte length in inline word 0, its
// bytes at the payload): none when the string is longer than 8 bytes or holds a zero byte.
std::optional<uint64_t> constant_key_word(const Cell* cell);
// Whether the constant of a Str Constant cell is null: its mask clears lane 0.
bool constant_is_null(const Cell* cell);

// The running state of a Delta block's key words.
struct DeltaKeyState {
  uint64_t running;   // the word of the lane before the next delta
  uint64_t min_step;  // the block's minimum step, as its two's-complement bits
  BlockVector<uint64_t>& words;
};

// Appends `count` words: for each packed delta d, running := running + min_step + d (wrapping),
// then running. Width 0 gives deltas of 0; a width above 64 stops.
void unpack_delta_key_words(std::span<const uint8_t> packed, uint32_t width, uint64_t count, DeltaKeyState& state);

}  // namespace tarvik
