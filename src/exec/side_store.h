// The out-of-row states of a RowTable's list-holding aggregates (distinct counts, medians and
// quantiles), kept for all of the table's groups together: every group's values in chunks of one
// paged arena and every distinct value in one hash set keyed by (group state, value), so that a
// group of one or two values costs tens of bytes, not a heap vector or set of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <bit>
#include <string_view>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/text_pages.h"

namespace tarvik {

// What a side state holds: distinct Int words, distinct Float bit patterns, distinct strings, or a
// list of values.
enum class SideTag : uint8_t { IntSet = 0, FloatSet = 1, StrSet = 2, Values = 3 };

inline constexpr const char* SIDE_TAG_FIXED = "handle kind fixed at insert";

class SideStore {
 public:
  SideStore() = default;
  SideStore(SideStore&&) noexcept = default;
  SideStore& operator=(SideStore&&) noexcept = default;
  SideStore(const SideStore&) = delete;

  // Opens an empty state and returns its index (the indices count up from 0).
  uint32_t open(SideTag tag);
  uint64_t size() const noexcept { return heads_.size(); }
  SideTag tag(uint32_t side) const { return static_cast<SideTag>(head(side).tag); }

  // A value of a Values state. Inline: it runs once per input row of a median or quantile.
  void push_value(uint32_t side, double value) {
    if (side >= heads_.size()) stop_index_out_of_bounds(side, heads_.size());
    Head& state = heads_[side];
    if (state.tag != static_cast<uint8_t>(SideTag::Values)) stop_unreachable(SIDE_TAG_FIXED);
    append_word(state, std::bit_cast<uint64_t>(value));
  }
  // A word of an IntSet or FloatSet state, kept unless the state holds it already.
  void insert_word(uint32_t side, uint64_t word);
  // A string of a StrSet state, copied in unless the state holds equal bytes already.
  void insert_str(uint32_t side, std::string_view bytes);
  // Folds a state of another store (of the same tag) into this one's state `side`.
  void merge_from(uint32_t side, const SideStore& other, uint32_t other_side);

  // The values a state holds (distinct ones for a set).
  uint64_t count(uint32_t side) const { return head(side).count; }
  // A Values state's values, in no particular order, appended to `out`.
  void values_into(uint32_t side, BlockVector<double>& out) const;
  // Whether a StrSet state holds the bytes.
  bool holds_str(uint32_t side, std::string_view bytes) const;

  // The bytes the store holds: arena pages, state heads, the set's slots and the strings.
  uint64_t memory_bytes() const noexcept;

 private:
  // A state: its last chunk and that chunk's fill (the earlier chunks are full), so that an append
  // reads the head and writes the value and nothing else. A state of one value holds it in the head
  // itself (capacity 0): most groups of a many-group query hold one.
  struct Head {
    uint64_t tail = 0;  // the ref of the state's last chunk, 0 for none; the value of a state held in the head
    uint32_t used = 0;
    uint32_t capacity = 0;
    uint64_t count : 56 = 0;
    uint64_t tag : 8 = 0;
  };
  // One slot of the distinct set: the value word (a string's index for StrSet) and its state + 1,
  // 0 in an empty slot.
  struct SetSlot {
    uint64_t word;
    uint64_t side_plus_one;
  };

  const Head& head(uint32_t side) const;
  Head& head(uint32_t side) { return const_cast<Head&>(static_cast<const SideStore&>(*this).head(side)); }
  uint64_t* word_at(uint64_t ref) const noexcept { return pages_[ref >> 32].get() + (ref & 0xFFFFFFFF); }
  // Appends one word to a state's chunk list, starting a larger chunk when the last one is full (or
  // the state is empty or held in its head).
  void append_word(Head& head, uint64_t word) {
    if (head.used >= head.capacity) return append_in_new_chunk(head, word);
    word_at(head.tail)[CHUNK_HEADER_WORDS + head.used] = word;
    head.used += 1;
    head.count += 1;
  }
  // Appends n words, a whole chunk of another store at a time.
  void append_words(Head& head, const uint64_t* words, uint64_t n);
  void append_in_new_chunk(Head& head, uint64_t word);
  static constexpr uint64_t CHUNK_HEADER_WORDS = 2;
  uint64_t new_chunk(uint64_t previous, uint64_t capacity);
  // Calls visit(words, n) for each chunk of a state, the last one first, and visit(word) for each word.
  template <class Visit>
  void for_each_chunk(const Head& head, Visit&& visit) const;
  template <class Visit>
  void for_each_word(const Head& head, Visit&& visit) const;
  uint64_t string_hash(uint64_t index) const noexcept { return string_hashes_[index]; }
  // Finds the slot of (side, word or string) with hash `hash`; equal(word) decides a match.
  template <class Equal>
  SetSlot* find_slot(uint32_t side, uint64_t hash, const Equal& equal);
  // Doubles the set until `more` further values fit at a load of at most 3/4.
  void grow_set(uint64_t more);
  // Whether a set state holds the value of hash `value_hash` that equal(word) recognises; a small
  // state is searched in its chunks, and moved into the shared set when it fills its small size.
  template <class Equal>
  bool set_holds(uint32_t side, Head& state, uint64_t value_hash, const Equal& equal,
                 uint64_t (*hash_of)(const SideStore&, uint64_t));
  // Adds a value the state does not hold: to the shared set once the state is past its small
  // size, and to its chunks.
  void enter(uint32_t side, Head& state, uint64_t value_hash, uint64_t word);

  BlockVector<Head> heads_;
  // Pages of PAGE_WORDS words, carved into chunks: a chunk is its previous chunk's ref, its
  // capacity, then its words. A ref is page << 32 | word offset.
  BlockVector<std::unique_ptr<uint64_t[]>> pages_;
  uint64_t page_used_ = 0;
  LargeVec<SetSlot> set_;
  uint64_t set_count_ = 0;
  // insert_str of bytes whose str_set_hash is known.
  void insert_hashed_str(uint32_t side, std::string_view bytes, uint64_t value_hash);
  // A StrSet's strings, each copied once into the text pages (which never move, so the views stay
  // valid when the store moves), with their hashes, by string index. A store of a few short
  // strings takes a first page of a few KiB.
  BlockVector<std::string_view> strings_;
  BlockVector<uint64_t> string_hashes_;
  static constexpr uint32_t FIRST_TEXT_PAGE_BYTES = uint32_t{1} << 12;
  TextPages text_{FIRST_TEXT_PAGE_BYTES};
};

}  // namespace tarvik
