// The out-of-row states of a RowTable's list-holding aggregates (distinct counts, medians and
// quantiles), kept for all of the table's groups together: every group's values in chunks of one
// paged arena and every distinct value in one hash set keyed by (group state, value), so that a
// group of one or two values costs tens of bytes, not a heap vector or set of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "alloc.h"
#include "blockpool.h"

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

  // A value of a Values state.
  void push_value(uint32_t side, double value);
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
  struct Head {
    uint64_t tail = 0;  // the ref of the state's last chunk, 0 for none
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
  uint64_t* word_at(uint64_t ref) const noexcept;
  // Appends one word to a state's chunk list, starting a larger chunk when the last one is full.
  void append_word(Head& head, uint64_t word);
  uint64_t new_chunk(uint64_t previous, uint64_t capacity);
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
  // capacity and fill (low and high 32 bits), then its words. A ref is page << 32 | word offset.
  BlockVector<std::unique_ptr<uint64_t[]>> pages_;
  uint64_t page_used_ = 0;
  LargeVec<SetSlot> set_;
  uint64_t set_count_ = 0;
  BlockVector<BlockString> strings_;
  BlockVector<uint64_t> string_hashes_;
  uint64_t string_bytes_ = 0;
};

}  // namespace tarvik
