/*
 * Holds aggregate states of any size outside the rows, each named by a 32-bit index to a small
 * head. A head keeps a lone value in itself and more values in a chain of chunks carved from
 * shared pages. Inserting into a distinct state first asks set_holds whether the value is there
 * and calls enter only if it is not. Up to eight values are searched in the state's own chunks;
 * larger states are also entered in one open-addressing set shared by all states, keyed by state
 * and value. Text is stored once per state that holds it, and the state's words are indexes into
 * the string list.
 */
#include "exec/side_store.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "error.h"
#include "exec/keys.h"
#include "keyhash.h"

namespace tarvik {

namespace {

// 512 KiB pages; a chunk holds at most MAX_CHUNK_WORDS values, so that a page wastes at most a
// sixteenth of itself at its end.
constexpr uint64_t PAGE_WORDS = uint64_t{1} << 16;
constexpr uint64_t FIRST_CHUNK_WORDS = 2;  // at least the two values of a state that leaves its head
static_assert(FIRST_CHUNK_WORDS >= 2);
constexpr uint64_t MAX_CHUNK_WORDS = PAGE_WORDS / 16 - 2;  // less the two header words
// Must be a power of two: probe positions are masked with the set size minus one, and growth only
// doubles it.
constexpr uint64_t MIN_SET_SLOTS = 64;
// A set state of at most this many values is searched in its own chunks, and enters the shared set
// only when it grows past it: most groups of a many-group query hold a few values, whose lookups
// then stay in one or two cache lines and cost the set nothing.
constexpr uint64_t SMALL_SET_VALUES = 8;

// Mixing in the state's index spreads the same value held by many groups over the set, instead of
// piling all its copies onto one probe run.
uint64_t slot_hash(uint32_t side, uint64_t value_hash) noexcept {
  return key_hash_finish(key_hash_step(key_hash_step(0, side), value_hash));
}

}  // namespace

// --- States and chunks ---------------------------------------------------------------------------

uint32_t SideStore::open(SideTag tag) {
  if (heads_.size() >= UINT32_MAX) stop_index_out_of_bounds(heads_.size(), UINT32_MAX);
  Head head;
  head.tag = static_cast<uint8_t>(tag);
  heads_.push_back(head);
  return static_cast<uint32_t>(heads_.size() - 1);
}

// The reference points into heads_, so opening another state may invalidate it.
const SideStore::Head& SideStore::head(uint32_t side) const {
  if (side >= heads_.size()) stop_index_out_of_bounds(side, heads_.size());
  return heads_[side];
}

// Returns a ref with the page number in the high 32 bits and the word offset in the low 32. The
// first chunk of capacity 2 gets ref 1 and leaves page_used_ at 5. A chunk never spans two pages;
// what is left of a page too short for it stays unused.
uint64_t SideStore::new_chunk(uint64_t previous, uint64_t capacity) {
  const uint64_t words = CHUNK_HEADER_WORDS + capacity;
  // Page 0 starts one word in, so that no chunk has ref 0.
  if (pages_.empty() || page_used_ + words > PAGE_WORDS) {
    pages_.push_back(std::unique_ptr<uint64_t[]>(new uint64_t[PAGE_WORDS]));
    page_used_ = pages_.size() == 1 ? 1 : 0;
  }
  const uint64_t ref = ((pages_.size() - 1) << 32) | page_used_;
  page_used_ += words;
  uint64_t* chunk = word_at(ref);
  chunk[0] = previous;
  chunk[1] = capacity;
  return ref;
}

// Call only when the tail has no room, because readers take every chunk behind the tail as full.
// One-by-one appends give a value in the head, then chunks of capacity 2, 2, 4, 8 and so on up to
// 4094.
void SideStore::append_in_new_chunk(Head& head, uint64_t word) {
  if (head.count == 0) {
    head.tail = word;
    head.used = 1;
    head.count = 1;
    return;
  }
  // Each new chunk is as large as the state so far, so that a state of n values has O(log n) chunks;
  // a state held in its head moves its value into its first chunk.
  const bool in_head = head.capacity == 0;
  const uint64_t held = head.tail;
  const uint64_t capacity = std::clamp<uint64_t>(head.count, FIRST_CHUNK_WORDS, MAX_CHUNK_WORDS);
  head.tail = new_chunk(in_head ? 0 : head.tail, capacity);
  head.capacity = static_cast<uint32_t>(capacity);
  uint64_t* words = word_at(head.tail) + CHUNK_HEADER_WORDS;
  if (in_head) {
    words[0] = held;
    words[1] = word;
    head.used = 2;
  } else {
    words[0] = word;
    head.used = 1;
  }
  head.count += 1;
}

void SideStore::append_words(Head& head, const uint64_t* words, uint64_t n) {
  while (n != 0) {
    // Also true for an empty state and for one held in its head, whose capacity is 0. Five words
    // added to an empty state take this branch for the first, second, third and fifth; the fourth
    // is copied below.
    if (head.used >= head.capacity) {
      append_in_new_chunk(head, *words);
      ++words;
      --n;
      continue;
    }
    const uint64_t take = std::min<uint64_t>(n, head.capacity - head.used);
    std::memcpy(word_at(head.tail) + CHUNK_HEADER_WORDS + head.used, words, take * sizeof(uint64_t));
    head.used += static_cast<uint32_t>(take);
    head.count += take;
    words += take;
    n -= take;
  }
}

template <class Visit>
void SideStore::for_each_chunk(const Head& head, Visit&& visit) const {
  // Without a chunk, the tail field is the value itself, not a ref, and is passed as a chunk of
  // one word.
  if (head.capacity == 0) {
    if (head.count != 0) visit(&head.tail, uint64_t{1});
    return;
  }
  // Only the newest chunk can be partly filled; each older one is read up to its stored capacity.
  // Chunks come newest first, so values 1 to 5 are visited as 5, then 3, 4, then 1, 2.
  uint64_t used = head.used;
  for (uint64_t ref = head.tail; ref != 0;) {
    const uint64_t* chunk = word_at(ref);
    visit(chunk + CHUNK_HEADER_WORDS, used);
    ref = chunk[0];
    if (ref != 0) used = word_at(ref)[1];
  }
}

template <class Visit>
void SideStore::for_each_word(const Head& head, Visit&& visit) const {
  for_each_chunk(head, [&](const uint64_t* words, uint64_t used) {
    for (uint64_t at = 0; at < used; ++at) visit(words[at]);
  });
}

// Appends to out, keeping what it already holds. The values come in chunk order, not insertion
// order.
void SideStore::values_into(uint32_t side, BlockVector<double>& out) const {
  const Head& state = head(side);
  if (state.tag != static_cast<uint8_t>(SideTag::Values)) stop_unreachable(SIDE_TAG_FIXED);
  const uint64_t start = out.size();
  out.resize(start + state.count);
  double* at = out.data() + start;
  for_each_chunk(state, [&](const uint64_t* words, uint64_t used) {
    std::memcpy(at, words, used * sizeof(uint64_t));
    at += used;
  });
}

// --- The distinct set ----------------------------------------------------------------------------

template <class Equal>
SideStore::SetSlot* SideStore::find_slot(uint32_t side, uint64_t hash, const Equal& equal) {
  // Needs a non-empty set with a free slot, or the walk would not end; callers keep the load at or
  // below 3/4.
  const uint64_t mask = set_.size() - 1;
  for (uint64_t position = hash & mask;; position = (position + 1) & mask) {
    SetSlot& slot = set_[position];
    if (slot.side_plus_one == 0) return &slot;
    if (slot.side_plus_one == uint64_t{side} + 1 && equal(slot.word)) return &slot;
  }
}

// Makes room for `more` further values. With 64 slots, 48 values still fit, and a 49th doubles the
// set to 128.
void SideStore::grow_set(uint64_t more) {
  LargeVec<SetSlot> old = std::move(set_);
  uint64_t slots = std::max<uint64_t>(old.size() * 2, MIN_SET_SLOTS);
  while (4 * (set_count_ + more) > 3 * slots) slots *= 2;
  set_.assign(slots, SetSlot{0, 0});
  const uint64_t mask = set_.size() - 1;
  for (const SetSlot& slot : old) {
    if (slot.side_plus_one == 0) continue;
    const uint32_t side = static_cast<uint32_t>(slot.side_plus_one - 1);
    // Slots do not store their hash, so it is found again from the word, which is a string index
    // in a StrSet and the value's bits otherwise.
    const uint64_t value_hash =
        heads_[side].tag == static_cast<uint8_t>(SideTag::StrSet) ? string_hash(slot.word) : i64_set_hash(slot.word);
    uint64_t position = slot_hash(side, value_hash) & mask;
    while (set_[position].side_plus_one != 0) position = (position + 1) & mask;
    set_[position] = slot;
  }
}

// Tells whether the state holds the value and, if it does not, leaves room in the shared set for
// enter to add it.
template <class Equal>
bool SideStore::set_holds(uint32_t side, Head& state, uint64_t value_hash, const Equal& equal,
                          uint64_t (*hash_of)(const SideStore&, uint64_t)) {
  if (state.count <= SMALL_SET_VALUES) {
    bool held = false;
    for_each_word(state, [&](uint64_t word) { held = held || equal(word); });
    // Eight values and a ninth that is new is the one case that goes on to move the state into the
    // shared set.
    if (held || state.count < SMALL_SET_VALUES) return held;
    // The state passes the small size with this value: its values enter the shared set.
    if (4 * (set_count_ + state.count) > 3 * set_.size()) grow_set(state.count);
    // The values are already distinct, so the comparison is always false and each takes the first
    // free slot.
    for_each_word(state, [&](uint64_t word) {
      *find_slot(side, slot_hash(side, hash_of(*this, word)), [](uint64_t) { return false; }) =
          SetSlot{word, uint64_t{side} + 1};
    });
    set_count_ += state.count;
  }
  if (4 * (set_count_ + 1) > 3 * set_.size()) grow_set(1);
  SetSlot* slot = find_slot(side, slot_hash(side, value_hash), equal);
  return slot->side_plus_one != 0;
}

// Call only right after set_holds returned false: nothing here checks for a duplicate or grows the
// set. The count is tested before the append, so the ninth value is the first to enter the set
// this way.
void SideStore::enter(uint32_t side, Head& state, uint64_t value_hash, uint64_t word) {
  if (state.count >= SMALL_SET_VALUES) {
    *find_slot(side, slot_hash(side, value_hash), [](uint64_t) { return false; }) = SetSlot{word, uint64_t{side} + 1};
    set_count_ += 1;
  }
  append_word(state, word);
}

void SideStore::insert_word(uint32_t side, uint64_t word) {
  Head& state = head(side);
  if (state.tag != static_cast<uint8_t>(SideTag::IntSet) && state.tag != static_cast<uint8_t>(SideTag::FloatSet)) {
    stop_unreachable(SIDE_TAG_FIXED);
  }
  const uint64_t value_hash = i64_set_hash(word);
  // Floats are compared by their bits too, so 0.0 and -0.0 count as two values if they arrive with
  // different bits.
  const auto equal = [word](uint64_t held) { return held == word; };
  const auto hash_of = [](const SideStore&, uint64_t held) { return i64_set_hash(held); };
  if (set_holds(side, state, value_hash, equal, hash_of)) return;
  enter(side, state, value_hash, word);
}

void SideStore::insert_str(uint32_t side, std::string_view bytes) { insert_hashed_str(side, bytes, str_set_hash(bytes)); }

void SideStore::insert_hashed_str(uint32_t side, std::string_view bytes, uint64_t value_hash) {
  Head& state = head(side);
  if (state.tag != static_cast<uint8_t>(SideTag::StrSet)) stop_unreachable(SIDE_TAG_FIXED);
  const auto equal = [&](uint64_t index) {
    // The hash is compared first, so that the bytes are read only for a likely match.
    return string_hashes_[index] == value_hash && strings_[index] == bytes;
  };
  const auto hash_of = [](const SideStore& store, uint64_t index) { return store.string_hashes_[index]; };
  if (set_holds(side, state, value_hash, equal, hash_of)) return;
  // The text is copied only once it is known to be new. Both lists grow together, so one index
  // addresses a string and its hash.
  const uint64_t index = strings_.size();
  strings_.push_back(text_.copy(bytes));
  string_hashes_.push_back(value_hash);
  enter(side, state, value_hash, index);
}

bool SideStore::holds_str(uint32_t side, std::string_view bytes) const {
  const Head& state = head(side);
  if (state.tag != static_cast<uint8_t>(SideTag::StrSet)) stop_unreachable(SIDE_TAG_FIXED);
  bool held = false;
  // Scans the state's own chunks whatever its size, so the cost grows with the number of values.
  for_each_word(state, [&](uint64_t index) { held = held || strings_[index] == bytes; });
  return held;
}

// --- Merge and size ------------------------------------------------------------------------------

void SideStore::merge_from(uint32_t side, const SideStore& other, uint32_t other_side) {
  const Head& from = other.head(other_side);
  if (from.tag != head(side).tag) stop_unreachable(SIDE_TAG_FIXED);
  switch (static_cast<SideTag>(from.tag)) {
    case SideTag::Values: {
      Head& state = head(side);
      // Plain values need no lookup, so whole chunks are copied at a time.
      return other.for_each_chunk(from, [&](const uint64_t* words, uint64_t used) { append_words(state, words, used); });
    }
    case SideTag::IntSet:
    case SideTag::FloatSet: return other.for_each_word(from, [&](uint64_t word) { insert_word(side, word); });
    case SideTag::StrSet:
      return other.for_each_word(
          from, [&](uint64_t index) { insert_hashed_str(side, other.strings_[index], other.string_hashes_[index]); });
  }
}

uint64_t SideStore::memory_bytes() const noexcept {
  // Pages count in full even when partly filled, and the lists count by capacity rather than by
  // size.
  return pages_.size() * PAGE_WORDS * sizeof(uint64_t) + heads_.capacity() * sizeof(Head) +
         set_.capacity() * sizeof(SetSlot) + strings_.capacity() * (sizeof(std::string_view) + sizeof(uint64_t)) +
         text_.bytes();
}

}  // namespace tarvik
