// The row-wise group table: each group is one fixed-width row holding its key hash, its key bytes
// and the states of all its aggregates, appended to 64 KiB pages and found through an index of
// tagged handles. The eager group-by, the hash group sink and the global-aggregate sink fill one
// table per partition or worker; rows never move, so a handle stays valid for the table's life.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <variant>

#include "alloc.h"
#include "bitpack.h"
#include "blockpool.h"
#include "decode.h"
#include "error.h"
#include "exec/keys.h"
#include "exec/phys.h"
#include "exec/side_store.h"
#include "pipeline/vector.h"
#include "runtime.h"
#include "strviews.h"

namespace tarvik {

// Unaligned little-endian writes inside rows (reads use load_field of decode.h).
template <class T>
inline void store_field(uint8_t* at, T value) noexcept {
  std::memcpy(at, &value, sizeof value);
}

inline constexpr uint64_t ROW_PAGE_BYTES = 65536;
// Page 0 starts with one word that belongs to no row, so that no row has handle 0.
inline constexpr uint64_t ROW_PAGE0_RESERVED = 8;
inline constexpr uint64_t ROW_HANDLE_BITS = 48;
inline constexpr uint64_t ROW_HANDLE_MASK = (uint64_t{1} << ROW_HANDLE_BITS) - 1;
// A handle is a row's byte position in the pages (page << 16 | offset) over 8.
inline constexpr uint64_t row_handle_page(uint64_t handle) noexcept { return handle >> 13; }
inline constexpr uint64_t row_handle_offset(uint64_t handle) noexcept { return (handle << 3) & 0xFFF8; }
// The index size of the tables the sinks start with.
inline constexpr uint64_t ROW_SINK_INDEX_SLOTS = 4096;

// How one key column sits in the key bytes of a row.
enum class KeyForm : uint8_t {
  Word = 0,  // 9 bytes: the 64-bit value word, then a validity byte
  Wide = 1,  // 16 bytes: a KeyValue, compared as it stands
  Text = 2,  // 17 bytes: a StrView, then a validity byte (0 null)
};
uint64_t key_form_size(KeyForm form);

struct RowKeyColumn {
  KeyForm form;
  Kind kind;
  uint16_t zero = 0;
  uint32_t offset;  // in the row
};
static_assert(sizeof(RowKeyColumn) == 8);

// The state of one aggregate in a row. Kinds 0 to 4 keep their state out of the row, in the
// table's side states, and hold its 32-bit index in the row.
enum class RowSlotKind : uint64_t {
  DistinctInt = 0,
  DistinctFloat = 1,
  DistinctStr = 2,
  Median = 3,
  Quantile = 4,
  Count = 5,           // i64 count
  SumInt = 6,          // i64 sum, wrapping
  SumFloat = 7,        // f64 sum
  Mean = 8,            // f64 sum, i64 count
  Std = 9,             // i64 count, f64 mean, f64 sum of squared deviations
  Var = 10,            // as Std
  MinMaxInt = 11,      // i64 value, set flag
  MinMaxFloat = 12,    // f64 value, set flag
  MinMaxStr = 13,      // StrView, set flag
  FirstLastInt = 14,   // i64 value, set flag
  FirstLastFloat = 15, // f64 value, set flag
  FirstLastBool = 16,  // value byte, set flag
  FirstLastStr = 17,   // StrView, set flag
  Corr = 18,           // i64 n, then f64 sums of x, y, x*y, x*x, y*y
};
inline constexpr uint64_t ROW_SLOT_KIND_COUNT = 19;
uint64_t row_slot_size(RowSlotKind kind);
inline bool is_side_kind(RowSlotKind kind) { return static_cast<uint64_t>(kind) <= 4; }

struct RowSlot {
  RowSlotKind kind;
  // Bit 0: 1 for Min and First, 0 for Max and Last; the f64 bits of q for Quantile.
  uint64_t param = 0;
  uint32_t offset = 0;  // in the row
};

struct AccRowLayout {
  BlockVector<RowKeyColumn> key_columns;
  BlockVector<RowSlot> slots;
  uint64_t key_width = 0;
  uint64_t row_width = 0;
  bool keys_bytewise = true;  // no Text key: keys compare as one byte string
};


// One 64 KiB page of rows, 64-byte aligned. A table's first pages come one by one from the calling
// thread's block cache and belong to the page; later ones are carved from the table's arenas and
// only point into them.
class RowPage {
 public:
  RowPage();
  explicit RowPage(uint8_t* arena_bytes) noexcept : bytes_(arena_bytes), owned_(false) {}
  RowPage(RowPage&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), owned_(other.owned_), used(other.used) {}
  RowPage& operator=(RowPage&& other) noexcept;
  RowPage(const RowPage&) = delete;
  ~RowPage();

  uint8_t* data() const noexcept { return bytes_; }

 private:
  uint8_t* bytes_;
  bool owned_ = true;

 public:
  uint64_t used = 0;
};

// Once a table has ROW_CACHED_PAGES pages, its further pages are carved ROW_ARENA_PAGES at a time from
// one large array, which the system backs with huge pages where it can: the random probes of a big
// table then miss the address translation caches far less often.
inline constexpr uint64_t ROW_CACHED_PAGES = 8;
inline constexpr uint64_t ROW_ARENA_PAGES = 64;
inline constexpr uint64_t ROW_ARENA_BYTES = ROW_ARENA_PAGES * ROW_PAGE_BYTES;
static_assert(ROW_ARENA_BYTES >= LARGE_ARRAY_MIN, "an arena is a large array");

// ROW_ARENA_PAGES pages of rows in one large array.
class RowArena {
 public:
  RowArena();
  RowArena(RowArena&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
  RowArena& operator=(RowArena&& other) noexcept;
  RowArena(const RowArena&) = delete;
  ~RowArena();

  uint8_t* page(uint64_t i) const noexcept { return bytes_ + i * ROW_PAGE_BYTES; }

 private:
  uint8_t* bytes_;
};

// A table's rows as they stand, for loops that update rows in place: the page list and the row
// width are read once, so that a store into a row (which may alias anything) does not make the
// loop reload them. Valid while no row is added.
struct RowsInPlace {
  const RowPage* pages;
  uint64_t page_count;
  uint64_t row_width;

  // The row a handle addresses (row_width bytes). A handle past the pages stops.
  [[gnu::always_inline]] uint8_t* row(uint64_t handle) const {
    const uint64_t page = row_handle_page(handle);
    if (page >= page_count) stop_index_out_of_bounds(page, page_count);
    const uint64_t offset = row_handle_offset(handle);
    if (offset + row_width > pages[page].used) stop_slice_end(offset + row_width, pages[page].used);
    return pages[page].data() + offset;
  }
};

class RowTable {
 public:
  // The layout, copied out of the AccRowLayout the table was made from.
  BlockVector<RowKeyColumn> key_columns;
  BlockVector<RowSlot> slots;
  uint64_t key_width = 0;
  uint64_t row_width = 0;
  bool keys_bytewise = true;

  // Empty slots are 0; a filled one holds the hash's top 16 bits over the 48-bit row handle. A large
  // index comes from huge pages: its probes land anywhere in it.
  LargeVec<uint64_t> index;
  BlockVector<RowPage> pages;
  // What the pages past the first ROW_CACHED_PAGES are carved from.
  BlockVector<RowArena> arenas;
  // What the string views stored in rows point into; released with the table. Each buffer is
  // kept once: the identities of the kept buffers are remembered.
  BlockVector<StrKeep> retained;
  std::unordered_set<const void*> retained_identities;
  // The out-of-row states of the side slots, all groups together.
  SideStore side_states;
  uint64_t row_count = 0;

  // The row a handle addresses (row_width bytes). A handle past the pages stops.
  uint8_t* row(uint64_t handle) { return rows_in_place().row(handle); }
  const uint8_t* row(uint64_t handle) const { return rows_in_place().row(handle); }
  RowsInPlace rows_in_place() const noexcept { return {pages.data(), pages.size(), row_width}; }
  // The row of a handle taken from the table's own index, which always addresses a stored row.
  const uint8_t* indexed_row(uint64_t handle) const noexcept {
    return pages[row_handle_page(handle)].data() + row_handle_offset(handle);
  }
};

// The bytes a table holds: its pages, index and side states (the retained buffers belong to the
// input). Within a few percent of what the table adds to the process's resident memory.
uint64_t rowtable_memory_bytes(const RowTable& table) noexcept;

// An empty table over a layout with an index of max(16, next power of two of 2 x expected rows).
RowTable rowtable_with_capacity(AccRowLayout layout, uint64_t expected_rows);

// The per-worker states of the hash group sink and of the global-aggregate sink: a table with
// ROW_SINK_INDEX_SLOTS index slots and, per aggregate, whether Str inputs go to the string update
// (holds_text: DistinctStr, MinMaxStr, FirstLastStr) and whether the state keeps input views whose
// buffers must be retained (holds_view: MinMaxStr, FirstLastStr).
struct RowGroupWorker {
  RowTable table;
  StateCharge charge;  // the table's bytes, against the budget
  BlockVector<uint8_t> key_bytes;  // scratch of the push step
  BlockVector<uint64_t> hashes;
  BlockVector<uint64_t> handles;
  BlockVector<uint8_t> holds_text;
  BlockVector<uint8_t> holds_view;
};
struct RowGlobalAggWorker {
  RowTable table;
  BlockVector<uint8_t> holds_text;
  BlockVector<uint8_t> holds_view;
};
RowGroupWorker rowtable_new_for_group(const AccRowLayout& layout);
RowGlobalAggWorker rowtable_new_for_globalagg(const AccRowLayout& layout);

// Index slots: the top 16 bits of the row's hash over its handle.
inline constexpr uint64_t ROW_TAG_MASK = ~ROW_HANDLE_MASK;

// Whether a stored row's key equals `key`, for any key layout (the probe below inlines the common
// single Word or Wide key and comes here for the others).
bool rowtable_key_matches(const RowTable& table, const uint8_t* row, std::span<const uint8_t> key);
// Appends a row for `key` and enters it at the empty index slot `position` where its probe ended.
uint64_t rowtable_append(RowTable& table, uint64_t position, uint64_t hash, std::span<const uint8_t> key);

// Whether two key byte strings of n bytes are equal, compared a word at a time (the last word
// overlapping the one before it), without a call for the short keys of a probe.
inline bool row_key_bytes_equal(const uint8_t* a, const uint8_t* b, uint64_t n) noexcept {
  if (n < 8) return n == 0 || std::memcmp(a, b, n) == 0;
  uint64_t at = 0;
  for (; at + 8 <= n; at += 8) {
    if (load_field<uint64_t>(a + at) != load_field<uint64_t>(b + at)) return false;
  }
  return at == n || load_field<uint64_t>(a + n - 8) == load_field<uint64_t>(b + n - 8);
}

// The probe of a find-or-insert, over the table's index and page list as the caller read them: walks
// the index from the hash's start position and returns the handle of the first row with the hash's
// tag for which equal(stored key bytes) holds, or appends a row for `key` at the empty slot where
// the walk ends. An append may move the page list.
template <class Equal>
[[gnu::always_inline]] inline uint64_t rowtable_probe(RowTable& table, const uint64_t* index, uint64_t mask,
                                                      const RowPage* pages, uint64_t hash,
                                                      std::span<const uint8_t> key, const Equal& equal) {
  uint64_t position = (hash >> 16) & mask;
  for (uint64_t slot = index[position]; slot != 0; slot = index[position]) {
    if (((slot ^ hash) & ROW_TAG_MASK) == 0) {
      const uint64_t handle = slot & ROW_HANDLE_MASK;
      if (equal(pages[row_handle_page(handle)].data() + row_handle_offset(handle) + 8)) return handle;
    }
    position = (position + 1) & mask;
  }
  return rowtable_append(table, position, hash, key);
}

// Whether a probe compares keys as two (overlapping) words: one Word or Wide key, 8 to 16 bytes.
inline bool rowtable_keys_are_two_words(const RowTable& table) noexcept {
  return table.keys_bytewise && table.key_width >= 8 && table.key_width <= 16;
}
// The key comparison of such a probe: both words of the key are read once, before the walk.
struct TwoWordKey {
  uint64_t first;
  uint64_t last;
  uint64_t last_at;  // key width - 8

  TwoWordKey(const uint8_t* key, uint64_t width) noexcept
      : first(load_field<uint64_t>(key)), last(load_field<uint64_t>(key + width - 8)), last_at(width - 8) {}
  bool operator()(const uint8_t* stored) const noexcept {
    return load_field<uint64_t>(stored) == first && load_field<uint64_t>(stored + last_at) == last;
  }
};
// The key comparison of any other layout: equal bytes are equal keys; keys with text entries may
// still be equal through views of long strings at different addresses.
struct AnyRowKey {
  const RowTable* table;
  std::span<const uint8_t> key;

  bool operator()(const uint8_t* stored) const {
    return row_key_bytes_equal(stored, key.data(), key.size()) ||
           (!table->keys_bytewise && rowtable_key_matches(*table, stored - 8, key));
  }
};

// The handle of the row whose key equals `key` (key_width bytes), appended when there is none. The
// index is never grown here: callers keep row_count x 4 <= index slots x 3. Inline: it runs once per
// input row of every hash aggregation.
inline uint64_t rowtable_find_or_insert(RowTable& table, uint64_t hash, std::span<const uint8_t> key) {
  if (table.index.empty()) stop_index_out_of_bounds(0, 0);
  if (key.size() < table.key_width) stop_slice_end(table.key_width, key.size());
  key = key.first(table.key_width);
  const uint64_t* index = table.index.data();
  const uint64_t mask = table.index.size() - 1;
  const RowPage* pages = table.pages.data();
  if (rowtable_keys_are_two_words(table)) {
    return rowtable_probe(table, index, mask, pages, hash, key, TwoWordKey(key.data(), key.size()));
  }
  return rowtable_probe(table, index, mask, pages, hash, key, AnyRowKey{&table, key});
}
// Starts loading the index slot where the probe for `hash` begins. A caller that finds the rows of
// a chunk one after the other issues it some rows ahead, so that the cache misses of the index,
// which dominate the lookups of a large table, overlap instead of following each other.
inline void rowtable_prefetch(const RowTable& table, uint64_t hash) noexcept {
  __builtin_prefetch(table.index.data() + ((hash >> 16) & (table.index.size() - 1)));
}
// Doubles the index and enters every row again from its stored hash; rows and handles stay.
void rowtable_rebuild_index(RowTable& table);
// rowtable_find_or_insert for a batch of rows: row i's key is keys[i * key_width ..] and its hash
// hashes[i]; its handle goes to handles[i]. The index first grows until every row could be new at
// a load of at most 3/4. In a large table each row's index slot and then the row that slot names
// are loaded some rows before its probe, so that the misses of the probes overlap.
void rowtable_find_or_insert_batch(RowTable& table, std::span<const uint64_t> hashes, std::span<const uint8_t> keys,
                                   std::span<uint64_t> handles);

// Iteration over the rows in insertion order.
struct RowCursor {
  const RowTable* table;
  uint64_t page = 0;
  uint64_t offset = ROW_PAGE0_RESERVED;
};
inline RowCursor rowtable_rows(const RowTable& table) { return RowCursor{&table}; }
std::optional<std::pair<uint64_t, std::span<const uint8_t>>> rowtable_next_row(RowCursor& cursor);

// --- Aggregate slot updates ----------------------------------------------------------------------
//
// Each folds one present value into slot `slot` of the row `handle`; callers skip nulls. A value
// the slot's kind does not take stops with ROW_SLOT_INPUT_FIXED.

inline constexpr const char* ROW_SLOT_INPUT_FIXED = "aggregate input kind is fixed by the descriptor";
inline constexpr const char* ROW_SIDE_KIND_FIXED = SIDE_TAG_FIXED;
inline constexpr const char* ROW_PAIR_ONLY = "pair updates only reach the pair state";

void rowtable_update_f64(RowTable& table, uint64_t handle, uint64_t slot, double value);
void rowtable_update_i64(RowTable& table, uint64_t handle, uint64_t slot, int64_t value);
void rowtable_update_str(RowTable& table, uint64_t handle, uint64_t slot, const StrView& value);
void rowtable_update_bool(RowTable& table, uint64_t handle, uint64_t slot, uint8_t value);
void rowtable_update_pair(RowTable& table, uint64_t handle, uint64_t slot, double x, double y);
[[noreturn]] void rowtable_not_count_slot(const RowTable& table, uint64_t slot);
inline void rowtable_update_count(RowTable& table, uint64_t handle, uint64_t slot) {
  if (slot >= table.slots.size() || table.slots[slot].kind != RowSlotKind::Count) rowtable_not_count_slot(table, slot);
  const uint64_t offset = table.slots[slot].offset;
  if (offset + 8 > table.row_width) stop_slice_end(offset + 8, table.row_width);
  uint8_t* at = table.row(handle) + offset;
  store_field<uint64_t>(at, load_field<uint64_t>(at) + 1);
}
// Adds n to the count word at the start of the state, whatever the slot kind.
void rowtable_add_count(RowTable& table, uint64_t handle, uint64_t slot, int64_t n);
// Adds sum to the f64 and n to the count after it (a Mean state), whatever the slot kind.
void rowtable_add_mean_run(RowTable& table, uint64_t handle, uint64_t slot, int64_t n, double sum);

// The bytes of slot `slot` of a row, checked against the row width.
uint8_t* rowtable_slot_state(RowTable& table, uint64_t handle, uint64_t slot);

// --- Batch updates -------------------------------------------------------------------------------
//
// Folds lanes 0 .. rows - 1 of one aggregate's input vector into slot `slot` of the rows
// handles[0 .. rows - 1], lane i into handles[i], in lane order, by the rules of the single-value
// updates above. The vector is read in its own form (packed, coded, run-length, symbols) without
// being flattened first. Str lanes go to the string update when `holds_text` is set and are only
// counted otherwise. A slot kind the input's family does not take stops, also for zero rows; a
// null scalar changes nothing.
inline constexpr const char* VALID_ENCODING = "valid encoding";
inline constexpr const char* ROW_DICT_HOLDS_TEXT = "dictionaries hold text values in v9 scope";

// Calls read(word_at) with a reader of the symbol word of lanes 0 .. rows - 1: owned words and a
// Sym8 payload in place, a Sym8For leaf's frame read once for all lanes. Stops when a cell of
// another encoding or fewer lanes or payload bytes than `rows` asks for arrives.
template <class Read>
void with_sym8_words(const Sym8Lanes& sym8, uint64_t rows, Read&& read) {
  if (const auto* owned = std::get_if<BlockVector<uint64_t>>(&sym8.words)) {
    if (rows > owned->size()) stop_index_out_of_bounds(rows - 1, owned->size());
    const uint64_t* words = owned->data();
    return read([words](uint64_t lane) { return words[lane]; });
  }
  const Cell* cell = std::get<CellRef>(sym8.words).get();
  if (rows > cell->lanes) stop_index_out_of_bounds(rows - 1, cell->lanes);
  if (cell->encoding == Encoding::Sym8) {
    if (cell->payload_len < 8 * rows) stop_slice_end(8 * rows, cell->payload_len);
    const uint8_t* payload = cell->payload;
    return read([payload](uint64_t lane) { return load_field<uint64_t>(payload + 8 * lane); });
  }
  if (cell->encoding != Encoding::Sym8For) stop(VALID_ENCODING);
  const Sym8ForFrame frame = read_sym8for_frame(cell);
  const uint64_t base = frame.base;
  if (frame.width == 0) return read([base](uint64_t) { return base; });
  const uint32_t width = frame.width;
  const uint64_t mask = width_mask(width);
  const std::span<const uint8_t> packed = frame.packed;
  read([base, width, mask, packed](uint64_t lane) { return base + read_bits(packed, width, mask, lane * width); });
}
void rowtable_update_batch(RowTable& table, uint64_t slot, const Vector& input, std::span<const uint64_t> handles,
                           uint64_t rows, bool holds_text);
// The lanes of an integer For leaf applied to `slot` as rowtable_update_batch applies them, read
// from the packed offsets without building lanes first. The frame, the packed bytes for `rows`
// lanes and a mask trailer are checked before any row changes.
void rowtable_update_for_leaf(RowTable& table, uint64_t slot, const Cell* cell, std::span<const uint64_t> handles,
                              uint64_t rows);
// One value applied to every listed row (the scalar input's paths).
void rowtable_update_f64_const(RowTable& table, uint64_t slot, std::span<const uint64_t> handles, uint64_t rows,
                               double value);
void rowtable_update_i64_const(RowTable& table, uint64_t slot, std::span<const uint64_t> handles, uint64_t rows,
                               int64_t value);
void rowtable_update_bool_const(RowTable& table, uint64_t slot, std::span<const uint64_t> handles, uint64_t rows,
                                uint8_t value);

// --- Merge, partition and emission ---------------------------------------------------------------
//
// Tables of one layout filled by different workers or partitions are combined by merging each
// source row's slots into the destination row found for its stored hash and key bytes. A merged
// MinMaxStr or FirstLastStr state copies the view, not the bytes, so the source tables must stay
// alive until the destination has been emitted; the emitted columns own their bytes.

inline constexpr const char* ROW_TEXT_KEYS_AS_VIEWS = "text keys are emitted from stored views";
inline constexpr const char* ROW_DESCRIPTORS_AGREE = "descriptors agree across combined tables";

// Merges slot `slot` of a row of another table (its bytes and that table's side states) into the
// same slot of the destination row; First keeps the destination's value, Last takes the source's.
void rowtable_merge_slot(RowTable& table, uint64_t handle, std::span<const uint8_t> source_row,
                         const SideStore& source_side_states, uint64_t slot);
// Finds or inserts the group of one source row (its stored hash and key bytes, never re-hashed),
// growing the index past 3/4 load, and merges all its slots into it.
void rowtable_merge_row(RowTable& table, std::span<const uint8_t> source_row,
                        const SideStore& source_side_states);
// Merges every row of `source` into `table` in the source's row order.
void rowtable_merge_table(RowTable& table, const RowTable& source);
// The row handles in n >= 1 buckets by stored hash mod n, each in row order.
BlockVector<BlockVector<uint64_t>> rowtable_partition_rows(const RowTable& table, uint64_t n);
// One column per key column, rows in row order: blocks of BLOCK_LANES keys, each encoded by the
// first of a short list of encoders that takes it (Text keys: Sym8, else Views).
std::vector<CellRef> rowtable_emit_keys(const RowTable& table);
// One column per aggregate, each row's finished state, built by the builder of the spec's kind.
std::vector<CellRef> rowtable_emit_aggs(const RowTable& table, std::span<const AggSpec> aggs);


}  // namespace tarvik
