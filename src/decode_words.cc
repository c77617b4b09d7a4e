/*
 * Turns Str cells into parallel lists of 8-byte words and validity bytes, reads a single lane's
 * word, and gives strings dictionary codes through an open-addressing table. A column is decoded
 * block by block into one shared pair of lists, and the first block without a word form makes the
 * whole result none. Under a mask, a block's validity bytes go in before its words, because the
 * words are chosen by reading those bytes back. Interning keeps the table, the list of strings and
 * the builder in step, so that one code indexes them all.
 */
#include "decode_words.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitpack.h"
#include "decode.h"
#include "error.h"
#include "mask.h"
#include "sym8_lane.h"

namespace tarvik {

namespace {

// Appends one block's words and validity bytes; false when the block has no word form.
bool append_block_words(const Cell* block, ShortStrKeys& keys) {
  // Each case that returns true adds exactly n entries to both lists, so a row has the same index
  // in words and in validity.
  const uint64_t n = block->lanes;
  const uint8_t* mask = cell_mask(block);
  switch (encoding_from_byte(static_cast<uint8_t>(block->encoding))) {
    case Encoding::Constant: {
      const uint64_t length = block->inline_words[0];
      // Tested before the payload is read: a longer string has no word, so its bytes are not
      // needed.
      if (length > 8) return false;
      const uint8_t* bytes = payload_span_checked(block, length);
      const std::optional<uint64_t> word =
          pack_short_str({reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)});
      // A string of at most 8 bytes still has no word when it contains a zero byte. "ab" gives
      // 0x6162000000000000.
      if (!word) return false;
      if (mask != nullptr) {
        // Earlier blocks have already filled the list, so this block's lane 0 sits at `first`, not
        // at 0.
        const size_t first = keys.validity.size();
        expand_mask_bits({mask, MASK_BYTES}, n, keys.validity);
        for (uint64_t lane = 0; lane < n; ++lane) keys.words.push_back(keys.validity[first + lane] ? *word : 0);
      } else {
        keys.words.insert(keys.words.end(), n, *word);
        keys.validity.insert(keys.validity.end(), n, 1);
      }
      return true;
    }
    case Encoding::Sym8: {
      const uint8_t* words = payload_span_checked(block, 8 * n);
      if (mask != nullptr) {
        const size_t first = keys.validity.size();
        expand_mask_bits({mask, MASK_BYTES}, n, keys.validity);
        for (uint64_t lane = 0; lane < n; ++lane) {
          keys.words.push_back(keys.validity[first + lane] ? load_field<uint64_t>(words + 8 * lane) : 0);
        }
      } else {
        const size_t first = keys.words.size();
        keys.words.resize(first + n);
        // An empty block has no payload to copy from (and the list may have no storage yet).
        if (n != 0) std::memcpy(keys.words.data() + first, words, 8 * n);
        keys.validity.insert(keys.validity.end(), n, 1);
      }
      return true;
    }
    case Encoding::Sym8For: {
      const Sym8ForFrame frame = read_sym8for_frame(block);
      if (mask != nullptr) {
        const uint64_t first = keys.validity.size();
        expand_mask_bits({mask, MASK_BYTES}, n, keys.validity);
        // Width 0 means that every lane equals the base. The unpacking loop takes widths from 1 to
        // 64 only, so this case must not reach it.
        if (frame.width == 0) {
          for (uint64_t lane = 0; lane < n; ++lane) keys.words.push_back(keys.validity[first + lane] ? frame.base : 0);
        } else {
          MaskedWordUnpackState state{keys.words, keys.validity, first, 0, frame.base};
          unpack_bits_into_words_masked(frame.packed, frame.width, n, state);
        }
      } else {
        if (frame.width == 0) {
          keys.words.insert(keys.words.end(), n, frame.base);
        } else {
          WordUnpackState state{keys.words, 0, frame.base};
          unpack_bits_into_words(frame.packed, frame.width, n, state);
        }
        keys.validity.insert(keys.validity.end(), n, 1);
      }
      return true;
    }
    default:
      // Words of earlier blocks may already be in `keys`; the caller drops the whole object on
      // false.
      return false;
  }
}

}  // namespace

std::optional<ShortStrKeys> decode_short_str_keys(const Cell* column) {
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(column->encoding));
  TARVIK_ASSERT(column->kind == Kind::Str);
  ShortStrKeys keys;
  keys.words.reserve(static_cast<size_t>(column->lanes));
  keys.validity.reserve(static_cast<size_t>(column->lanes));
  if (encoding == Encoding::Directory) {
    // A child that is itself a Directory has no case in append_block_words and so ends in none.
    // With no children the result is two empty lists, not none.
    for (const Cell* child : directory_children(column)) {
      if (!append_block_words(child, keys)) return std::nullopt;
    }
    return keys;
  }
  if (!append_block_words(column, keys)) return std::nullopt;
  return keys;
}

uint64_t read_sym8_word(const Cell* cell, uint64_t lane) {
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  TARVIK_ASSERT(encoding == Encoding::Sym8 || encoding == Encoding::Sym8For);
  TARVIK_ASSERT(lane < cell->lanes);
  // The check covers the words of all lanes, not just the one asked for.
  if (encoding == Encoding::Sym8) return load_field<uint64_t>(payload_span_checked(cell, 8 * cell->lanes) + 8 * lane);
  const Sym8ForFrame frame = read_sym8for_frame(cell);
  if (frame.width == 0) return frame.base;
  // Lane i starts at bit i * width: with width 5, lane 3 starts at bit 15. The sum wraps modulo
  // 2^64.
  return frame.base + read_bits(frame.packed, frame.width, width_mask(frame.width), lane * frame.width);
}

// Sizes run 16, 32, 64 and so on. They must stay powers of two, since probing masks with size - 1.
void StrCodeTable::grow() { rehash(std::max<size_t>(16, 2 * slots_.size())); }

void StrCodeTable::rehash(size_t slot_count) {
  BlockVector<Slot> grown(slot_count);
  for (const Slot& slot : slots_) {
    if (slot.code_plus_one == 0) continue;
    // A larger mask can move a slot: tag 19 starts at 3 among 16 slots and at 19 among 32. Entries
    // are already distinct, so an empty slot is all the probe looks for.
    size_t at = slot.tag & (grown.size() - 1);
    while (grown[at].code_plus_one != 0) at = (at + 1) & (grown.size() - 1);
    grown[at] = slot;
  }
  slots_.swap(grown);
}

void StrCodeTable::reserve(uint64_t count) {
  // At most half full with `count` strings and one more about to be added.
  const uint64_t wanted = std::bit_ceil(std::max<uint64_t>(16, 2 * (count + 1)));
  // `count` is the total, strings already in the table included. For 7 strings 16 slots are
  // enough, for 8 the size is 32. The table never shrinks here.
  if (wanted > slots_.size()) rehash(wanted);
}

uint32_t intern_dict_string(DictMerge& state, std::string_view bytes) {
  bool added = false;
  const uint32_t code =
      state.table.find_or_add(bytes, [&state](uint32_t known) -> std::string_view { return state.strings[known]; }, added);
  // Both appends must happen for every new code, in code order. A missed one would shift the later
  // positions, and the table would compare against the wrong string.
  if (added) {
    push_str(state.builder, bytes.data(), bytes.size());
    state.strings.emplace_back(bytes);
  }
  return code;
}

namespace {

// The lane is ignored because words arrive in lane order and are simply appended.
void append_word(BlockVector<uint64_t>& words, uint64_t, uint64_t word) { words.push_back(word); }

// A null row's word is 0; the row's validity byte sits at first_row + its lane.
void append_word_masked(MaskedWordUnpackState& state, uint64_t lane, uint64_t word) {
  const uint64_t row = state.first_row + lane;
  // Stops when the block's validity bytes were not appended before unpacking.
  if (row >= state.validity.size()) stop_index_out_of_bounds(row, state.validity.size());
  state.words.push_back(state.validity[row] != 0 ? word : 0);
}

}  // namespace

void unpack_bits_into_words(std::span<const uint8_t> packed, uint32_t width, uint64_t count, WordUnpackState& state) {
  Sym8LaneStep<BlockVector<uint64_t>, &append_word> step{state.words, state.consumed, state.base};
  unpack_sym8for_lanes(packed, width, count, step);
}

void unpack_bits_into_words_masked(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                   MaskedWordUnpackState& state) {
  Sym8LaneStep<MaskedWordUnpackState, &append_word_masked> step{state, state.consumed, state.base};
  unpack_sym8for_lanes(packed, width, count, step);
}

}  // namespace tarvik
