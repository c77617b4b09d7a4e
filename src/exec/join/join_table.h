// What every hash-join route shares: the pair list that an inner or left join returns, the join's
// row-key hash with the partition, tag and start slot taken from it, the key forms (wide KeyValues
// or 64-bit key words; one to four columns held in place, any other count in an owned array), the
// key-tuple readers, and JoinTable, the open-addressing table with per-key chains that the serial
// join, the semi/anti partitions and the partitioned joins build over their build side.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "kernels/take.h"
#include "keyhash.h"
#include "uninit_alloc.h"

namespace tarvik {

// --- Pairs --------------------------------------------------------------------------------------

// The result of an inner or left join: one entry per output row in each list, the left row and
// the right match (present with the right row, or absent for a kept unmatched left row).
// The lists grow by a block's lanes before the probe writes them, so growth leaves entries unset.
template <class T>
using JoinRowList = std::vector<T, LeftUninitialized<BlockAllocator, T>>;

struct JoinIndices {
  JoinRowList<uint64_t> left;
  JoinRowList<OptRowId> right;
};

inline constexpr OptRowId join_match(uint64_t right_row) noexcept { return OptRowId{1, right_row}; }
inline constexpr OptRowId JOIN_NO_MATCH{0, 0};

// Bytes one output pair takes in a JoinIndices; the serial join weighs its output with it.
inline constexpr uint64_t JOIN_PAIR_BYTES = sizeof(uint64_t) + sizeof(OptRowId);

// --- Row ids ------------------------------------------------------------------------------------

// Build-side row ids and chain links are 32-bit with the all-ones value as the end mark, so a
// build side must have fewer rows than this; the join operator sends larger ones elsewhere.
inline constexpr uint64_t JOIN_BUILD_ROWS_LIMIT = UINT32_MAX;
inline constexpr uint32_t JOIN_CHAIN_END = UINT32_MAX;

// Stops unless a build side of `rows` rows can be addressed by 32-bit ids.
inline void check_build_rows(uint64_t rows) { TARVIK_ASSERT(rows < JOIN_BUILD_ROWS_LIMIT); }

// --- Hash ---------------------------------------------------------------------------------------

inline constexpr uint64_t JOIN_PARTITIONS = 64;

// The row-key hash as joins read it: `f` is the finished value before the engine hash's last
// xor-shift, `mixed()` the value after it (key_hash_finish). Partition and tag come from bits
// that the xor-shift leaves alone, so either value gives the same ones.
struct JoinHash {
  uint64_t f;

  static constexpr JoinHash of_state(uint64_t state) noexcept {
    return JoinHash{(state ^ (state >> 33)) * KEY_HASH_FINISH_MUL};
  }
  constexpr uint64_t mixed() const noexcept { return f ^ (f >> 33); }
  // Bits 57 to 62; bit 63 takes no part.
  constexpr uint64_t partition() const noexcept { return (f >> 57) & (JOIN_PARTITIONS - 1); }
  constexpr uint64_t tag() const noexcept { return (f >> 32) & 0xFFFF; }
  constexpr uint64_t start_slot(uint64_t mask) const noexcept { return mixed() & mask; }
};

// The hash of a one-word key: the partitioning, the table build and the probe of the one-key
// word joins all take it from here.
constexpr JoinHash join_hash_1word(uint64_t word) noexcept { return JoinHash::of_state(key_hash_step(0, word)); }
static_assert(join_hash_1word(1).mixed() == 0x24d1b9a2f7e7e9d6);

// One key-column value folded into a hash state: a key word as itself, a KeyValue as its payload
// word and then its tag word.
constexpr uint64_t fold_key_value(uint64_t state, uint64_t word) noexcept { return key_hash_step(state, word); }
constexpr uint64_t fold_key_value(uint64_t state, const KeyValue& value) noexcept {
  return key_hash_step(key_hash_step(state, value.payload), value.tag);
}

// --- Key forms ----------------------------------------------------------------------------------

// The key columns of one join side: one list per key column, one value per row.
template <class Value>
using JoinKeyColumns = std::span<const BlockVector<Value>>;

// The values at `row` of the first COUNT key columns, in column order. Fewer columns, or a column
// without an entry for the row, stops.
template <class Value, size_t COUNT>
std::array<Value, COUNT> copy_key_tuple(JoinKeyColumns<Value> columns, uint64_t row) {
  if (columns.size() < COUNT) [[unlikely]] stop_index_out_of_bounds(COUNT - 1, columns.size());
  std::array<Value, COUNT> tuple;
  for (size_t column = 0; column < COUNT; ++column) {
    if (row >= columns[column].size()) [[unlikely]] stop_index_out_of_bounds(row, columns[column].size());
    tuple[column] = columns[column][row];
  }
  return tuple;
}

inline std::array<KeyValue, 3> copy_key_tuple_k3_wide(JoinKeyColumns<KeyValue> columns, uint64_t row) {
  return copy_key_tuple<KeyValue, 3>(columns, row);
}
inline std::array<KeyValue, 4> copy_key_tuple_k4_wide(JoinKeyColumns<KeyValue> columns, uint64_t row) {
  return copy_key_tuple<KeyValue, 4>(columns, row);
}
inline std::array<uint64_t, 3> copy_key_tuple_k3_word(JoinKeyColumns<uint64_t> columns, uint64_t row) {
  return copy_key_tuple<uint64_t, 3>(columns, row);
}
inline std::array<uint64_t, 4> copy_key_tuple_k4_word(JoinKeyColumns<uint64_t> columns, uint64_t row) {
  return copy_key_tuple<uint64_t, 4>(columns, row);
}

// How one join family member holds, reads, hashes and compares a row key. Value is KeyValue (the
// wide form) or uint64_t (the word form); COUNT is 1 to 4 for keys held in place, 0 for the
// member that takes any number of columns, holds a key as an owned array and folds the column
// count into the hash first. Keys are equal when their bits are: a float key compares by bit
// pattern, and a wide value's tag word counts.
template <class Value, size_t COUNT>
struct JoinKeyForm {
  static_assert(std::is_same_v<Value, KeyValue> || std::is_same_v<Value, uint64_t>);
  static_assert(COUNT <= 4);

  using Columns = JoinKeyColumns<Value>;
  using Key = std::conditional_t<COUNT == 0, BlockVector<Value>, std::array<Value, COUNT>>;

  // Reads the key of `row` into `key`; the any-count member reuses the key's storage.
  static void read(Columns columns, uint64_t row, Key& key) {
    if constexpr (COUNT == 0) {
      key.resize(columns.size());
      for (size_t column = 0; column < columns.size(); ++column) {
        if (row >= columns[column].size()) [[unlikely]] stop_index_out_of_bounds(row, columns[column].size());
        key[column] = columns[column][row];
      }
    } else {
      key = copy_key_tuple<Value, COUNT>(columns, row);
    }
  }

  static JoinHash hash(const Key& key) {
    if constexpr (COUNT == 1 && std::is_same_v<Value, uint64_t>) return join_hash_1word(key[0]);
    uint64_t state = 0;
    if constexpr (COUNT == 0) state = key_hash_step(state, key.size());
    for (const Value& value : key) state = fold_key_value(state, value);
    return JoinHash::of_state(state);
  }

  // Word by word rather than through operator==, which calls memcmp for arrays.
  static bool equal(const Key& stored, const Key& probe) {
    if constexpr (COUNT == 0) {
      if (stored.size() != probe.size()) return false;
    }
    for (size_t column = 0; column < probe.size(); ++column) {
      if (!(stored[column] == probe[column])) return false;
    }
    return true;
  }
};

using KeyFormK1Wide = JoinKeyForm<KeyValue, 1>;
using KeyFormK2Wide = JoinKeyForm<KeyValue, 2>;
using KeyFormK3Wide = JoinKeyForm<KeyValue, 3>;
using KeyFormK4Wide = JoinKeyForm<KeyValue, 4>;
using KeyFormKnWide = JoinKeyForm<KeyValue, 0>;
using KeyFormK1Word = JoinKeyForm<uint64_t, 1>;
using KeyFormK2Word = JoinKeyForm<uint64_t, 2>;
using KeyFormK3Word = JoinKeyForm<uint64_t, 3>;
using KeyFormK4Word = JoinKeyForm<uint64_t, 4>;
using KeyFormKnWord = JoinKeyForm<uint64_t, 0>;

// Applies X(suffix, Form) to every named member's key form, in member order; the join families
// declare and define their named members (join_serial_k1_wide, ...) with it.
#define TARVIK_JOIN_KEY_FORMS(X)                                                                     \
  X(k1_wide, KeyFormK1Wide) X(k2_wide, KeyFormK2Wide) X(k3_wide, KeyFormK3Wide) X(k4_wide, KeyFormK4Wide) \
  X(kn_wide, KeyFormKnWide) X(k1_word, KeyFormK1Word) X(k2_word, KeyFormK2Word) X(k3_word, KeyFormK3Word) \
  X(k4_word, KeyFormK4Word) X(kn_word, KeyFormKnWord)

// --- JoinTable ----------------------------------------------------------------------------------

// The allocator of a table's arrays. Arrays of LARGE_ARRAY_MIN bytes or more come zeroed from
// large_array_allocate, in huge pages: a large partition's table then faults a few times instead
// of once per 4 KiB, and freeing it unmaps few page-table entries. Smaller ones come from the
// block allocator. Elements are default-initialised, so a build can size an array in one step and
// write each element once; a failed allocation stops the process like every engine container's.
template <class T>
struct JoinArrayAllocator {
  using value_type = T;

  JoinArrayAllocator() noexcept = default;
  template <class U>
  JoinArrayAllocator(const JoinArrayAllocator<U>&) noexcept {}

  // Whether an array of `count` elements comes zeroed from the system.
  static constexpr bool comes_zeroed(size_t count) noexcept {
    return alignof(T) <= alignof(std::max_align_t) && count >= (LARGE_ARRAY_MIN + sizeof(T) - 1) / sizeof(T) &&
           count <= SIZE_MAX / sizeof(T);
  }

  T* allocate(size_t count) {
    if (!comes_zeroed(count)) return BlockAllocator<T>().allocate(count);
    try {
      return static_cast<T*>(large_array_allocate(count * sizeof(T)));
    } catch (const std::bad_alloc&) {
      alloc_failure(count * sizeof(T));
    }
  }
  void deallocate(T* address, size_t count) noexcept {
    if (comes_zeroed(count)) {
      large_array_free(address, count * sizeof(T));
    } else {
      BlockAllocator<T>().deallocate(address, count);
    }
  }

  template <class U>
  void construct(U* address) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(address)) U;
  }
  template <class U, class... Args>
  void construct(U* address, Args&&... args) {
    ::new (static_cast<void*>(address)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const JoinArrayAllocator&, const JoinArrayAllocator&) noexcept { return true; }
};

template <class T>
using JoinArray = std::vector<T, JoinArrayAllocator<T>>;

// The hash table of one build side or partition. A slot is 0 when empty, else the key's 16-bit tag
// in its top bits and one more than the key's newest entry in its low 48 bits. Entries are kept
// in insertion order; `next` links each entry to the previous entry of the same key, ending at
// JOIN_CHAIN_END. Fewer than seven eighths of the slots are used, so every probe run ends.
//
// A small table of one-word keys also keeps `slot_keys`, the key word of each used slot (0 in an
// empty one), one per slot: a probe then reads a slot and its key side by side, where the entry's
// key could only be read once the slot had arrived, and compares whole words without a tag. Its
// slots are sized for twice the entries, so that most probes end at their first slot. Every other
// table leaves `slot_keys` empty.
template <class Key>
struct JoinTable {
  JoinArray<uint64_t> slots;
  JoinArray<Key> keys;
  JoinArray<uint32_t> rows;
  JoinArray<uint32_t> next;
  JoinArray<uint64_t> slot_keys;
  uint64_t mask = 0;
};

// Slots for a table built from `list_length` row ids: the smallest power of two above
// floor(8 * list_length / 7), and at least 16.
constexpr uint64_t join_table_capacity(uint64_t list_length) noexcept {
  return std::max<uint64_t>(16, std::bit_ceil(list_length * 8 / 7 + 1));
}

// The most entries a table of one-word keys keeps slot keys for: 1,024 entries take 4,096 slots
// of 16 bytes, 64 KiB, and 64 partitions of them 4 MiB, which the caches hold while they are
// probed. Larger tables are read at random from memory, where the doubled slots would cost more
// than they save.
inline constexpr uint64_t JOIN_SLOT_KEYS_MAX_ENTRIES = 1024;

// Whether a key form's tables can keep slot keys: one key word per row.
template <class Form>
inline constexpr bool JOIN_FORM_HAS_SLOT_KEYS = std::is_same_v<typename Form::Key, std::array<uint64_t, 1>>;

constexpr uint64_t join_slot_word(uint64_t tag, uint64_t entry) noexcept { return (tag << 48) | (entry + 1); }
constexpr uint64_t join_slot_entry(uint64_t slot_word) noexcept { return (slot_word & 0xFFFF'FFFF'FFFF) - 1; }

// Makes `table` an empty table of `capacity` slots (a power of two): the slots are all 0, written
// here only when the system did not hand them over zeroed.
template <class Key>
void size_join_slots(JoinTable<Key>& table, uint64_t capacity) {
  table.mask = capacity - 1;
  table.slots.resize(capacity);
  if (!JoinArrayAllocator<uint64_t>::comes_zeroed(capacity)) std::fill(table.slots.begin(), table.slots.end(), 0);
}

// Makes `table` an empty table for `entries` entries of the form's keys: slot keys and twice the
// slots for a small table of one-word keys, else join_table_capacity's slots alone.
template <class Form>
void size_join_table(JoinTable<typename Form::Key>& table, uint64_t entries) {
  if constexpr (JOIN_FORM_HAS_SLOT_KEYS<Form>) {
    if (entries <= JOIN_SLOT_KEYS_MAX_ENTRIES) {
      const uint64_t capacity = join_table_capacity(2 * entries);
      size_join_slots(table, capacity);
      table.slot_keys.assign(capacity, 0);
      return;
    }
  }
  size_join_slots(table, join_table_capacity(entries));
}

// Tables built since the process started; tests use it to see that a cancelled join built none.
uint64_t join_tables_built() noexcept;
void count_join_table_built() noexcept;

// The slot that holds the key's newest entry, or the empty slot at which the key's run ends.
// Inlined into the probe loops, where the call would cost about as much as a short run.
template <class Form>
[[gnu::always_inline]] inline uint64_t find_join_slot(const JoinTable<typename Form::Key>& table, const typename Form::Key& key, JoinHash hash) {
  if constexpr (JOIN_FORM_HAS_SLOT_KEYS<Form>) {
    if (!table.slot_keys.empty()) {
      // Both loads of a slot issue at once. An empty slot's key is 0 too, which misleads no
      // probe: no slot of a key's run before the key's own slot is empty.
      const uint64_t word = key[0];
      const uint64_t slots = std::min(table.slots.size(), table.slot_keys.size());
      uint64_t slot = hash.start_slot(table.mask);
      for (;;) {
        if (slot >= slots) [[unlikely]] stop_index_out_of_bounds(slot, slots);
        if ((table.slot_keys[slot] == word) | (table.slots[slot] == 0)) return slot;
        slot = (slot + 1) & table.mask;
      }
    }
  }
  const uint64_t tag = hash.tag();
  uint64_t slot = hash.start_slot(table.mask);
  for (;;) {
    if (slot >= table.slots.size()) [[unlikely]] stop_index_out_of_bounds(slot, table.slots.size());
    const uint64_t word = table.slots[slot];
    if (word == 0) return slot;
    if ((word >> 48) == tag) {
      const uint64_t entry = join_slot_entry(word);
      if (entry >= table.keys.size()) [[unlikely]] stop_index_out_of_bounds(entry, table.keys.size());
      if (Form::equal(table.keys[entry], key)) return slot;
    }
    slot = (slot + 1) & table.mask;
  }
}

// Records the key of `slot` in a table that keeps slot keys; the slot is the key's own or the empty
// slot it is about to take.
template <class Form, class Key>
void note_slot_key(JoinTable<typename Form::Key>& table, uint64_t slot, const Key& key) {
  if constexpr (JOIN_FORM_HAS_SLOT_KEYS<Form>) {
    if (!table.slot_keys.empty()) table.slot_keys[slot] = key[0];
  }
}

// Appends one entry of `key`, whose hash is `hash`, for build row `row` and makes it the head of
// the key's chain; the key is copied from an lvalue and moved from an rvalue.
template <class Form, class Key>
void insert_join_entry(JoinTable<typename Form::Key>& table, Key&& key, uint32_t row, JoinHash hash) {
  const uint64_t slot = find_join_slot<Form>(table, key, hash);
  const uint64_t entry = table.keys.size();
  const uint64_t word = table.slots[slot];
  note_slot_key<Form>(table, slot, key);
  table.keys.push_back(std::forward<Key>(key));
  table.rows.push_back(row);
  table.next.push_back(word == 0 ? JOIN_CHAIN_END : static_cast<uint32_t>(join_slot_entry(word)));
  table.slots[slot] = join_slot_word(hash.tag(), entry);
}

// Writes entry `entry` of a table whose entry arrays are already sized past it (the entries before
// it written, the ones after it not yet) and makes it the head of its key's chain, as
// insert_join_entry appends one.
template <class Form, class Key>
void place_join_entry(JoinTable<typename Form::Key>& table, uint64_t entry, Key&& key, uint32_t row, JoinHash hash) {
  if (entry >= table.next.size()) [[unlikely]] stop_index_out_of_bounds(entry, table.next.size());
  const uint64_t slot = find_join_slot<Form>(table, key, hash);
  const uint64_t word = table.slots[slot];
  note_slot_key<Form>(table, slot, key);
  table.keys[entry] = std::forward<Key>(key);
  table.rows[entry] = row;
  table.next[entry] = word == 0 ? JOIN_CHAIN_END : static_cast<uint32_t>(join_slot_entry(word));
  table.slots[slot] = join_slot_word(hash.tag(), entry);
}

template <class Form, class Key>
void insert_join_entry(JoinTable<typename Form::Key>& table, Key&& key, uint32_t row) {
  const JoinHash hash = Form::hash(key);
  insert_join_entry<Form>(table, std::forward<Key>(key), row, hash);
}

// Builds a table from build-side row ids, inserted in the order given (any sized range of ids
// below 2^32 - 1). A row whose key-complete byte is 0 is skipped but still counts towards the
// capacity. Each entry's chain runs through the earlier-inserted rows of its key, so the order of
// insertion decides the order in which a probe meets a key's rows.
template <class Form, class RowIds>
JoinTable<typename Form::Key> build_join_table(typename Form::Columns columns, std::span<const uint8_t> key_complete,
                                               const RowIds& row_ids) {
  const uint64_t list_length = std::ranges::size(row_ids);
  JoinTable<typename Form::Key> table;
  size_join_table<Form>(table, list_length);
  table.keys.reserve(list_length);
  table.rows.reserve(list_length);
  table.next.reserve(list_length);
  typename Form::Key key{};
  for (const auto row_id : row_ids) {
    const uint64_t row = row_id;
    if (row >= key_complete.size()) [[unlikely]] stop_index_out_of_bounds(row, key_complete.size());
    if (key_complete[row] == 0) continue;
    Form::read(columns, row, key);
    insert_join_entry<Form>(table, key, static_cast<uint32_t>(row));
  }
  count_join_table_built();
  return table;
}

}  // namespace tarvik
