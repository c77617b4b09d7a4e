// Str columns read as 8-byte string words, and the interning step of dictionary merges. Gathers,
// takes and the hash join move short strings as plain words when every block of a column is in a
// word form; the row access of in-flight vectors reads one lane's word; merging the dictionaries of
// several Dict blocks interns each string once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "alloc.h"
#include "blockpool.h"
#include "builder.h"
#include "keyhash.h"

namespace tarvik {

// One word and one validity byte (1 valid, 0 null) per row. A null row's word is 0, whatever its
// block stores for it.
struct ShortStrKeys {
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> validity;
};

// The words of a Str column (one leaf cell or a Directory of leaves) whose every block is a
// Constant of a string with a word, a Sym8 or a Sym8For cell; none for any other block (an empty
// Plain column, Dict, Views, GlobalDict, a nested Directory). A column of another kind stops.
std::optional<ShortStrKeys> decode_short_str_keys(const Cell* column);

// The word of one lane of a Sym8 or Sym8For cell. Another encoding or a lane past the cell stops.
uint64_t read_sym8_word(const Cell* cell, uint64_t lane);

// The state of a dictionary merge: each distinct string once, its code being its position in the
// builder, which collects the merged dictionary in first-interning order. The map is open
// addressing over the strings' key hashes; `strings` holds the owned copy of each code's string.
struct DictMerge {
  struct Slot {
    uint64_t hash = 0;
    uint32_t code_plus_one = 0;  // 0: an empty slot
  };
  BlockVector<BlockString> strings;
  BlockVector<Slot> slots;
  StrBuilder builder;
};

// The code of `bytes` in the merge, interning it first when it is new.
uint32_t intern_dict_string(DictMerge& state, std::string_view bytes);

// The unpacking loop with consumers that turn packed frame offsets into words (base + offset,
// wrapping). Width 1 to 64: callers handle width 0 (every value is the base) themselves.
struct WordUnpackState {
  BlockVector<uint64_t>& words;
  uint64_t consumed;  // values consumed by this call so far
  uint64_t base;
};
void unpack_bits_into_words(std::span<const uint8_t> packed, uint32_t width, uint64_t count, WordUnpackState& state);

// The same, writing 0 for a row whose validity byte (at first_row + consumed) is 0. The caller
// appends the block's validity bytes before unpacking.
struct MaskedWordUnpackState {
  BlockVector<uint64_t>& words;
  const BlockVector<uint8_t>& validity;
  uint64_t first_row;
  uint64_t consumed;
  uint64_t base;
};
void unpack_bits_into_words_masked(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                   MaskedWordUnpackState& state);

}  // namespace tarvik
