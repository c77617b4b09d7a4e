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
#include "error.h"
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

// An open-addressing table from strings to codes 0, 1, 2, ... in first-insertion order, keyed by
// the strings' key hashes. It stores only hash halves and codes: the caller keeps each code's string and
// lets the table read it back through `text_of(code)` when a hash matches. Grown at half load, so a
// probe ends at an empty slot after a few steps; growing needs no string, only the stored halves.
class StrCodeTable {
 public:
  // The code of `bytes`; a string not seen before gets the next code, size() before the call, and
  // `added` is set (the caller then records that code's string).
  template <class TextOf>
  uint32_t find_or_add(std::string_view bytes, const TextOf& text_of, bool& added) {
    return find_or_add_tagged(bytes, tag_of(bytes), text_of, added);
  }
  // The high half of the string's key hash (its only hash), which places its slot and is kept in
  // it, so that a slot is 8 bytes.
  static uint32_t tag_of(std::string_view bytes) { return static_cast<uint32_t>(hash_key(bytes) >> 32); }
  // Starts loading the first slot a string of this tag probes, for callers that look up a batch of
  // strings: the loads of the batch then overlap.
  void prefetch(uint32_t tag) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[tag & (slots_.size() - 1)]);
  }
  // find_or_add with the tag of `bytes` already computed.
  template <class TextOf>
  uint32_t find_or_add_tagged(std::string_view bytes, uint32_t tag, const TextOf& text_of, bool& added) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t at = tag & mask;
    for (; slots_[at].code_plus_one != 0; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.tag == tag && std::string_view(text_of(slot.code_plus_one - 1)) == bytes) {
        added = false;
        return slot.code_plus_one - 1;
      }
    }
    TARVIK_ASSERT(count_ < UINT32_MAX);
    const auto code = static_cast<uint32_t>(count_++);
    slots_[at] = Slot{tag, code + 1};
    added = true;
    return code;
  }
  uint64_t size() const noexcept { return count_; }
  // Room for `count` strings before the table grows, for a caller that knows how many it may add.
  void reserve(uint64_t count);

 private:
  struct Slot {
    uint32_t tag = 0;            // the high half of the string's key hash
    uint32_t code_plus_one = 0;  // 0: an empty slot
  };
  void grow();
  // The slots moved into a table of `slot_count` (a power of two that holds them at half load).
  void rehash(size_t slot_count);

  BlockVector<Slot> slots_;
  uint64_t count_ = 0;
};

// The state of a dictionary merge: each distinct string once, its code being its position in the
// builder, which collects the merged dictionary in first-interning order; `strings` holds the owned
// copy of each code's string.
struct DictMerge {
  BlockVector<BlockString> strings;
  StrCodeTable table;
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
