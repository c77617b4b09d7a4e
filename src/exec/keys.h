// Keys of any column. Every keyed operator (hash joins, the as-of join, window partitions, pivot,
// the eager group-by, the expression programs) compares and hashes keys as 16-byte KeyValues
// (keyhash.h): this module names the key hash's forms, gives long strings dense per-thread ids
// (KeyIdDict), turns a key column of any kind and encoding into one KeyValue per row or into runs
// of equal keys, and holds the distinct-value sets of words and of strings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "alloc.h"
#include "blockpool.h"
#include "keyed_hash.h"
#include "keyhash.h"
#include "strleaf.h"
#include "exec/text_pages.h"

namespace tarvik {

// --- Key hash ------------------------------------------------------------------------------------
//
// The forms of the one key hash of keyhash.h under the names the keyed operators use.

// Absorbs the bytes in little-endian words of 8 (the last zero-padded) into `state`; an empty
// string leaves it unchanged.
inline uint64_t key_hash_bytes(uint64_t state, std::string_view bytes) {
  KeyHasher hasher(state);
  hasher.absorb_bytes(bytes);
  return hasher.state();
}
// The bytes from state 0, closed by the word 0xff. Not finished.
inline uint64_t str_key_hash(std::string_view bytes) {
  KeyHasher hasher;
  hasher.absorb_str(bytes);
  return hasher.state();
}

// --- Key values ----------------------------------------------------------------------------------

// What the payload word of a KeyValue holds, stored as the value's second word.
enum class KeyTag : uint64_t {
  Null = 0,      // payload 0; a null of any kind
  ShortStr = 1,  // a string of at most 8 bytes without a zero byte: its 8-byte string word
  StrId = 2,     // any other string: its id in the key-id dictionary
  Int = 3,       // Int, Date, Timestamp, Time: the value's 64 bits
  Bool = 4,      // 0 or 1
  Float = 5,     // the raw bits: -0.0 and 0.0 differ, NaNs are equal only bit for bit
};

constexpr KeyValue key_value(uint64_t payload, KeyTag tag) noexcept {
  return KeyValue{payload, static_cast<uint64_t>(tag)};
}
inline constexpr KeyValue NULL_KEY_VALUE = key_value(0, KeyTag::Null);

using KeyValueList = BlockVector<KeyValue>;
using SharedKeyValues = std::shared_ptr<const KeyValueList>;

// The key of one row over the key columns (one list per column, indexed by row): One for one
// column, Two for two, Many for none or three and more. A row past a column stops.
RowKey key_of_row(std::span<const KeyValueList> columns, uint64_t row);

// What fold_sym8_key_hash reads and writes for the lanes of one Str key block held as 8-byte
// string words.
struct Sym8KeyHashState {
  bool has_nulls;
  std::span<const uint8_t> mask;    // the block's validity mask (read only when has_nulls)
  std::span<uint64_t> row_hashes;   // the running row hashes of the whole batch
  uint64_t first_row;               // the row of the block's lane 0
};

// Folds one lane into its row's running hash as the row form does: the word 0 for a null; the
// word 1, then the string's bytes as one little-endian word unless it is empty, for a value. A
// string word therefore hashes exactly as the same string in any other encoding.
void fold_sym8_key_hash(Sym8KeyHashState& state, uint64_t lane, uint64_t symbol);

// --- Key-id dictionary ---------------------------------------------------------------------------

// Stop texts of the read-only lookups: the scan threads of a parallel key encoding found
// something the calling thread did not prime.
inline constexpr const char* ID_NOT_PRIMED = "id_ro: string not primed before parallel scan";
inline constexpr const char* DICT_NOT_PRIMED = "cached_dict_ids: not primed before parallel scan";
// Stop text of a second exclusive use of a thread's dictionary while one is active.
inline constexpr const char* KEY_ID_DICT_IN_USE = "RefCell already borrowed";

// One thread's dictionary of long string keys and of dictionary cells. Long strings (more than 8
// bytes, or holding a zero byte) get dense ids in first-seen order, stable until the next reset;
// each dictionary cell's entries are turned into key values once and kept under the cell's
// identity (the cache holds a reference to the cell, so the identity cannot be reused meanwhile).
// Only its owner thread changes it, under a KeyIdDictUse; scoped threads may read it through the
// const lookups while the owner changes nothing.
class KeyIdDict {
 public:
  KeyIdDict();
  KeyIdDict(const KeyIdDict&) = delete;
  KeyIdDict& operator=(const KeyIdDict&) = delete;

  // The key value of a valid string; a long one is interned on first sight.
  KeyValue id(std::string_view bytes);
  // The key values of every entry of a Str dictionary cell (nulls give the null key value).
  SharedKeyValues cached_dict_ids(Cell* dictionary);

  // The same without changing the dictionary: a long string or a dictionary cell that was never
  // seen stops (ID_NOT_PRIMED, DICT_NOT_PRIMED).
  KeyValue id_ro(std::string_view bytes) const;
  SharedKeyValues cached_dict_ids_ro(const Cell* dictionary) const;

  // Frees every interned string and releases every cached cell and list; both maps keep their
  // capacity and ids start again at 0.
  void reset() noexcept;

  uint64_t id_count() const noexcept { return id_count_; }
  size_t cached_dict_count() const noexcept { return dict_cache_.size(); }

 private:
  friend class KeyIdDictUse;

  // One slot of the id index: the string's hash, where its bytes lie, and its id + 1 (0 marks an
  // empty slot). A probe reads the bytes straight from the slot's position.
  struct IdSlot {
    uint64_t hash;
    uint64_t start;
    uint64_t length;
    uint64_t id_plus_one;
  };
  struct CachedDictIds {
    CellRef cell;
    SharedKeyValues ids;
  };
  // Hashes a dictionary cell's address under the dictionary's own random key.
  struct AddressHash {
    SipKey key;
    size_t operator()(const Cell* cell) const noexcept;
  };
  using DictCache = std::unordered_map<const Cell*, CachedDictIds, AddressHash, std::equal_to<const Cell*>,
                                       BlockAllocator<std::pair<const Cell* const, CachedDictIds>>>;

  static uint64_t string_hash(std::string_view bytes) noexcept;
  // The id of an interned string, or none.
  std::optional<uint64_t> find_id(std::string_view bytes, uint64_t hash) const noexcept;
  uint64_t insert_id(std::string_view bytes, uint64_t hash);
  void grow_id_index();

  SipKey key_;                 // of the dictionary cache's address hash
  BlockVector<char> bytes_;    // the interned strings, one after the other
  uint64_t id_count_ = 0;      // ids given since the last reset
  BlockVector<IdSlot> slots_;  // open addressing, linear probing, at most half full
  DictCache dict_cache_;
  bool in_use_ = false;
};

// Exclusive use of a dictionary for one encoding call: a second use while one is active stops
// with KEY_ID_DICT_IN_USE. The use ends with the scope, stop or not.
class KeyIdDictUse {
 public:
  explicit KeyIdDictUse(KeyIdDict& dictionary);
  ~KeyIdDictUse() { dictionary_.in_use_ = false; }
  KeyIdDictUse(const KeyIdDictUse&) = delete;
  KeyIdDictUse& operator=(const KeyIdDictUse&) = delete;

  KeyIdDict& operator*() const noexcept { return dictionary_; }
  KeyIdDict* operator->() const noexcept { return &dictionary_; }

 private:
  KeyIdDict& dictionary_;
};

// --- Column key values ---------------------------------------------------------------------------

// Empties `out` (keeping its capacity) and fills it with one key value per row of the column:
// equal values give equal key values whatever the encoding, a null of any kind the null key
// value. The caller holds the dictionary exclusively. Broken invariants stop ("valid kind",
// "valid encoding", a GlobalDict without its dictionary, a code past its dictionary, ...); a
// column whose key values would not fit the memory budget stops with "memory budget exhausted".
void column_key_values(const Cell* column, KeyIdDict& dictionary, KeyValueList& out);
// Appends the key values of one block of a Bool, Int-like or Float column (a piece made by
// split_vector_blocks): the values column_key_values gives for those rows. A Str or Table kind stops.
void block_key_values(const Block& block, Kind kind, KeyValueList& out);
// Appends one key value per lane of one Str cell.
void str_leaf_key_values(const Cell* leaf, KeyIdDict& dictionary, KeyValueList& out);

// --- Key runs ------------------------------------------------------------------------------------

// A maximal stretch of consecutive rows with equal key values.
struct KeyRun {
  KeyValue key;
  uint64_t start;
  uint64_t len;

  bool operator==(const KeyRun&) const = default;
};
using KeyRuns = BlockVector<KeyRun>;

// How the scan gets a block's key values, decided on the calling thread before any scan thread
// starts: one run for a whole Str constant without nulls, read-only lookups at scan time, or
// values computed at planning time (Str encodings whose strings must be interned one by one).
struct ConstantRun {
  uint64_t lanes;
  KeyValue key;
};
struct ScanRo {};
struct Precomputed {
  KeyValueList values;
};
using BlockPlan = std::variant<ConstantRun, ScanRo, Precomputed>;

// The blocks of a key column: a Directory's children in order, or the column cell itself.
BlockVector<CellRef> key_blocks(const Cell* column);

// One plan per block. Interns every long string and dictionary cell the scan will meet, so that
// the scan only reads the dictionary.
BlockVector<BlockPlan> plan_blocks(std::span<const CellRef> blocks, KeyIdDict& dictionary);

// Appends one key value per lane of a block planned ScanRo, reading the dictionary only.
void block_ids_ro(const Cell* block, const KeyIdDict& dictionary, KeyValueList& out);

// The runs of consecutive blocks whose first row is `first_row`: the body of one scan thread.
KeyRuns key_chunk_runs(std::span<const CellRef> blocks, std::span<const BlockPlan> plans, uint64_t first_row,
                       const KeyIdDict& dictionary);

// Consecutive whole blocks [first_block, end_block) scanned by one thread.
struct KeyChunk {
  size_t first_block;
  size_t end_block;
  uint64_t first_row;

  bool operator==(const KeyChunk&) const = default;
};
// Cuts blocks of the given lane counts into chunks of at least ceil(total / workers) rows (at
// least 1), the last chunk taking the rest; no blocks give no chunk.
BlockVector<KeyChunk> split_key_chunks(std::span<const uint64_t> block_lanes, uint64_t workers);

// The runs of one key column: the first starts at row 0, each next one where the one before it
// ends, no two neighbours hold equal keys, and the lengths add up to the row count. Uses the
// calling thread's dictionary (strings met stay interned until its next reset) and, for columns
// of several blocks, scoped threads: one per chunk, at most the effective worker count and the
// available cores, while the calling thread waits.
KeyRuns encode_key_columns_parallel(const Cell* column);

// Whether the column holds at most `limit` runs (the runs encode_key_columns_parallel would
// list), on the calling thread, stopping as soon as the count passes the limit.
bool key_runs_within_limit(const Cell* column, uint64_t limit);

// --- Distinct-value sets -------------------------------------------------------------------------

// Hash sets of distinct 64-bit words (Int-like values, Float bit patterns taken as they are) and of
// distinct byte strings. A word hashes as the finished key hash of that one word, a string as its
// finished string key hash; the slot comes from the hash, the control byte from its top 7 bits.
// A set is probed with a word or with borrowed bytes.
//
// A word set of at most INLINE_KEYS words keeps them in the set itself, in insertion order, and
// takes no block: the per-group sets of a grouping mostly hold a word or two. A larger set keeps
// one block: its keys, then its control bytes. A string set copies each string it takes into text
// pages of its own, and its keys are views of the copies with their hashes' low halves, so that a
// rebuild neither moves nor hashes a string again.

// A string of a string set: its copy's bytes and length, and the low 32 bits of its hash (a table
// has at most 2^32 slots, so they give its home slot in any table).
struct TextKey {
  const char* data = nullptr;
  uint32_t size = 0;
  uint32_t hash_low = 0;

  std::string_view view() const noexcept { return {data, size}; }
  operator std::string_view() const noexcept { return view(); }
};

template <class Key>
using DistinctProbe = std::conditional_t<std::is_same_v<Key, uint64_t>, uint64_t, std::string_view>;

template <class Key>
class DistinctSet {
 public:
  using Probe = DistinctProbe<Key>;
  static constexpr bool WORDS = std::is_same_v<Key, uint64_t>;
  static constexpr size_t INLINE_KEYS = WORDS ? 6 : 0;
  // A string set's first table and first text page (room for a few strings of the set of one group,
  // which most sets are).
  static constexpr size_t MIN_STR_SLOTS = 8;
  static constexpr uint32_t FIRST_TEXT_PAGE_BYTES = 256;

  DistinctSet() noexcept { clear_inline(); }
  DistinctSet(DistinctSet&& other) noexcept : size_(other.size_), store_(other.store_), text_(std::move(other.text_)) {
    other.forget();
  }
  DistinctSet& operator=(DistinctSet&& other) noexcept {
    if (this != &other) {
      release();
      size_ = other.size_;
      store_ = other.store_;
      text_ = std::move(other.text_);
      other.forget();
    }
    return *this;
  }
  DistinctSet(const DistinctSet& other);
  DistinctSet& operator=(const DistinctSet& other) {
    if (this != &other) *this = DistinctSet(other);
    return *this;
  }
  ~DistinctSet() { release(); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  bool contains(Probe probe, uint64_t hash) const noexcept;
  // Whether the word is stored in the four slots from its home on, where a set below NEAR_HOME_KEYS
  // keeps nearly every word, or among the words held inline: the whole lookup of a word met before,
  // inline and without a branch on the keys. The key array runs three slots past the table, and
  // every slot without a key, inline ones too, holds EMPTY_WORD, which is why that one word is
  // never found here (insert finds it).
  [[gnu::always_inline]] bool holds_near_home(uint64_t word, uint64_t hash) const noexcept
    requires WORDS
  {
    if constexpr (WORDS) {  // for compilers that instantiate it for every Key
      const uint64_t* at;
      if (size_ <= INLINE_KEYS) {
        at = store_.words;
        return (word != EMPTY_WORD) & ((at[0] == word) | (at[1] == word) | (at[2] == word) | (at[3] == word) |
                                       (at[4] == word) | (at[5] == word));
      }
      at = store_.table.keys + (hash & store_.table.mask);
      return (word != EMPTY_WORD) & ((at[0] == word) | (at[1] == word) | (at[2] == word) | (at[3] == word));
    }
    return false;
  }
  // Below this many words the set stays sparse (a quarter full at most), so small enough to stay in
  // cache and with nearly every word near its home slot.
  static constexpr size_t NEAR_HOME_KEYS = size_t{1} << 15;
  // What a word set's slots without a key hold.
  static constexpr uint64_t EMPTY_WORD = 0xfff7a5a5a5a5a5a5;
  // The control byte of an occupied slot: the top bit set, the hash's top seven bits below it.
  static uint8_t control_of(uint64_t hash) noexcept { return static_cast<uint8_t>(0x80 | (hash >> 57)); }
  // Inserts the key (a string set copies the bytes) unless an equal one is present; answers whether
  // it was inserted.
  bool insert(Probe probe, uint64_t hash);
  // Asks for the cache lines of the key's home slot ahead of an insert or a lookup with `hash`.
  void prefetch(uint64_t hash) const noexcept;
  // The bytes of the set's block (0 while its words are held inline), its text pages aside.
  size_t block_bytes() const noexcept { return has_table() ? table_bytes(store_.table.mask + 1) : 0; }
  // The block's bytes and those of a string set's text pages: what the set holds.
  size_t held_bytes() const noexcept {
    if constexpr (WORDS) {
      return block_bytes();
    } else {
      return block_bytes() + text_.bytes();
    }
  }
  // Calls visit(key) for every key of the set: inline ones in insertion order, else in slot order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (!has_table()) {
      if constexpr (WORDS) {
        for (size_t at = 0; at < size_; ++at) visit(store_.words[at]);
      }
      return;
    }
    const size_t slots = store_.table.mask + 1;
    for (size_t slot = 0; slot < slots; ++slot) {
      if (store_.table.control[slot] != 0) visit(store_.table.keys[slot]);
    }
  }

 private:
  // Word sets run KEY_PAD slots past the table, filled with EMPTY_WORD (see holds_near_home).
  static constexpr size_t KEY_PAD = WORDS ? 3 : 0;
  struct Table {
    Key* keys;         // slots + KEY_PAD keys
    uint8_t* control;  // slots bytes after the keys: 0 empty, else 0x80 | the hash's top 7 bits
    size_t mask;       // slots - 1
  };
  union Store {
    Table table;
    uint64_t words[WORDS ? INLINE_KEYS : 1];
  };

  bool has_table() const noexcept { return size_ > INLINE_KEYS; }
  static size_t table_bytes(size_t slots) noexcept { return (slots + KEY_PAD) * sizeof(Key) + slots; }
  void clear_inline() noexcept {
    if constexpr (WORDS) {
      for (uint64_t& word : store_.words) word = EMPTY_WORD;
    } else {
      store_.table = Table{nullptr, nullptr, 0};
    }
  }
  void forget() noexcept {
    size_ = 0;
    clear_inline();
  }
  // Frees the table; a string set's text pages stay.
  void release() noexcept;
  // The slot holding an equal key (true), or the empty slot where it would go (false).
  std::pair<size_t, bool> find_slot(Probe probe, uint64_t hash) const noexcept;
  // Moves the keys into a table of `slots` slots.
  void rebuild(size_t slots);

  struct NoText {};

  size_t size_ = 0;
  Store store_;
  [[no_unique_address]] std::conditional_t<WORDS, NoText, TextPages> text_{initial_text()};

  static auto initial_text() noexcept {
    if constexpr (WORDS) {
      return NoText{};
    } else {
      return FIRST_TEXT_PAGE_BYTES;
    }
  }
};

static_assert(sizeof(DistinctSet<uint64_t>) == 7 * sizeof(uint64_t));
static_assert(sizeof(DistinctSet<TextKey>) == 7 * sizeof(uint64_t));

extern template class DistinctSet<uint64_t>;
extern template class DistinctSet<TextKey>;

using I64Set = DistinctSet<uint64_t>;
using StrSet = DistinctSet<TextKey>;

inline uint64_t i64_set_hash(uint64_t word) noexcept { return key_hash_finish(key_hash_step(0, word)); }
inline uint64_t str_set_hash(std::string_view bytes) noexcept { return hash_key(bytes); }
// str_set_hash of the string a Sym8 word holds, read off the word: reversed, the word is the
// string's one little-endian word (the empty string, the word 0, absorbs none).
inline uint64_t sym8_str_set_hash(uint64_t word) noexcept {
  const uint64_t state = word == 0 ? 0 : key_hash_step(0, __builtin_bswap64(word));
  return key_hash_finish(key_hash_step(state, KEY_HASH_STR_END));
}

void i64_set_insert(I64Set& set, uint64_t word);
// Inserts the words in order, as i64_set_insert each.
void i64_set_insert_batch(I64Set& set, std::span<const uint64_t> words);
bool str_set_contains(const StrSet& set, std::string_view bytes);
// Inserts a copy of the string unless one with the same bytes is present.
void str_set_insert(StrSet& set, std::string_view bytes);

// The distinct-string target of the string-leaf visit: a valid lane's bytes go into the set unless
// an equal string is there already (only a new string is copied, into the set's text pages); a null
// lane changes nothing.
struct StrSetTarget {
  StrSet& set;

  void value(uint64_t, std::string_view bytes) { str_set_insert(set, bytes); }
  // A Sym8 lane: hashed from its word, its bytes laid out only to be compared.
  void word_value(uint64_t, uint64_t word) {
    const Sym8Bytes bytes = sym8_to_bytes(word);
    set.insert(bytes.view(), sym8_str_set_hash(word));
  }
  void null(uint64_t) {}
};
static_assert(Sym8WordTarget<StrSetTarget>);
inline constexpr auto insert_sym8_lane_into_set = &Sym8ValidHead<StrSetTarget>::consume;
inline constexpr auto unpack_sym8for_into_set = sym8for_walker<StrSetTarget>;

}  // namespace tarvik
