/*
 * Implements a row-wise hash table for grouping: each row holds its hash, its key and the running
 * states of its aggregates, and an open-addressed index of 64-bit words leads from a hash to a
 * row's handle. A batch of keys is first turned into handles, inserting rows for new keys, and
 * those handles then direct the slot updates for every input column. Tables merge by replaying
 * one's rows into another. Emission walks the pages in append order, so key and aggregate columns
 * line up. States too large for a row live in the table's side store, named by a 4-byte number.
 */
#include "exec/rowtable.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <bit>
#include <functional>
#include <string_view>

#include "bitpack.h"
#include "block_list.h"
#include "decode.h"
#include "encode_str.h"
#include "error.h"
#include "exec/group.h"
#include "mask.h"

namespace tarvik {

namespace {

// A power of two, as the index is addressed with size - 1 as a mask. It is also what lets a
// rebuild grow an index of size 0, which doubling alone would leave at 0.
constexpr uint64_t MIN_INDEX_SLOTS = 16;
static_assert(sizeof(CorrSums) == 48, "the Corr state is n and five sums");

// 0 and 1 give 1, 5 gives 8, and a power of two gives itself. The value must not exceed 2^63,
// because std::bit_ceil has no representable result above that; rowtable_with_capacity caps its
// request for this reason.
uint64_t next_power_of_two(uint64_t value) noexcept { return value <= 1 ? 1 : std::bit_ceil(value); }

// Places a handle into the first empty slot from the hash's start position.
void enter_in_index(LargeVec<uint64_t>& index, uint64_t hash, uint64_t handle) noexcept {
  // The index size must be a power of two for this mask, and at least one slot must be empty or
  // the loop below would not end. Callers grow the index before it is more than three quarters
  // full. Keys are not compared here, so the handle must belong to a row that is not in the index
  // yet.
  const uint64_t mask = index.size() - 1;
  // The start position skips the low 16 bits of the hash. Prefetching and insertion must use the
  // same formula, or rows already entered would not be found again.
  uint64_t position = (hash >> 16) & mask;
  while (index[position] != 0) position = (position + 1) & mask;
  // One word carries both the hash's tag bits and the handle, so that a mismatch can usually be
  // told from the index alone, without loading the row. A word of 0 means empty, which is why no
  // row may have handle 0.
  index[position] = (hash & ROW_TAG_MASK) | handle;
}

// The text of a view that must be readable; a view without text stops the program. For an inline
// view the result may point into the view itself, so the view has to outlive it.
std::string_view view_text(const StrView& view) {
  const std::optional<std::string_view> text = view.text();
  TARVIK_ASSERT(text.has_value());
  return *text;
}

// Whether two Text keys (17 bytes each) are equal: two nulls always are; valid strings compare by
// length and prefix first and look behind their views only for equal long prefixes.
bool text_keys_equal(const uint8_t* stored, const uint8_t* probe) {
  // Identical bytes settle the common case at once, including two long strings that share the same
  // bytes behind their views.
  if (std::memcmp(stored, probe, 17) == 0) return true;
  if (stored[16] != probe[16]) return false;
  // Both are null here, so whatever is left in the 16 view bytes does not matter.
  if (stored[16] == 0) return true;
  const auto a = load_field<StrView>(stored);
  const auto b = load_field<StrView>(probe);
  if (a.length != b.length) return false;
  // The whole prefix is compared even for shorter texts, so this relies on the unused bytes of a
  // short view being equal, for instance zero-padded. The next line depends on it too: a text no
  // longer than the prefix has then been compared in full.
  if (std::memcmp(a.bytes, b.bytes, STR_VIEW_PREFIX_BYTES) != 0) return false;
  if (a.length <= STR_VIEW_PREFIX_BYTES) return true;
  // The lengths are equal by now, so if one view is inline the other is as well, and neither needs
  // a look behind the view.
  if (a.is_inline()) return std::memcmp(a.bytes, b.bytes, a.length) == 0;
  return view_text(a) == view_text(b);
}

// Whether n bytes are equal; keys of 8 to 16 bytes (one Word or Wide key) compare as two words.
bool bytes_equal(const uint8_t* a, const uint8_t* b, uint64_t n) noexcept {
  // The two words may overlap, which covers each length in the range without a byte loop. For a
  // 9-byte Word key they start at bytes 0 and 1, for a 16-byte Wide key at 0 and 8. Shorter or
  // longer keys go to memcmp, and a key of 0 bytes equals any other.
  if (n >= 8 && n <= 16) {
    return load_field<uint64_t>(a) == load_field<uint64_t>(b) &&
           load_field<uint64_t>(a + n - 8) == load_field<uint64_t>(b + n - 8);
  }
  return std::memcmp(a, b, n) == 0;
}

// Median and Quantile share the Values tag, as both gather numbers and differ only when the result
// is computed. The default also covers kinds without side state, so callers ask only for side
// kinds.
SideTag side_tag_of(RowSlotKind kind) {
  switch (kind) {
    case RowSlotKind::DistinctInt: return SideTag::IntSet;
    case RowSlotKind::DistinctFloat: return SideTag::FloatSet;
    case RowSlotKind::DistinctStr: return SideTag::StrSet;
    default: return SideTag::Values;
  }
}

// The side state a side slot's state bytes name, checked against the slot's kind.
uint32_t side_state_of(const RowTable& table, RowSlotKind kind, const uint8_t* state) {
  // The state is a 4-byte index into the table's side store, written when the row was appended.
  // The tag check catches a slot whose bytes lead to a state of another sort before values of the
  // wrong type go into it.
  const uint32_t side_index = load_field<uint32_t>(state);
  if (table.side_states.tag(side_index) != side_tag_of(kind)) stop_unreachable(ROW_SIDE_KIND_FIXED);
  return side_index;
}

// The Min/Max rule on a state of a value then a set flag; equal values keep the stored one.
template <class T, class Less>
void offer_min_max(uint8_t* state, uint64_t param, const T& value, Less less) {
  // A cleared flag means no value has been seen, so the first one is taken without a comparison
  // against the zero bytes. Bit 0 of param set means minimum and clear means maximum: with a
  // stored 5 and an offered 3, the minimum becomes 3 and the maximum stays 5.
  if (state[sizeof(T)] == 0) {
    store_field<T>(state, value);
    state[sizeof(T)] = 1;
    return;
  }
  const T current = load_field<T>(state);
  const bool replace = (param & 1) != 0 ? less(value, current) : less(current, value);
  if (replace) store_field<T>(state, value);
}

// The First/Last rule on a state of a value then a set flag.
template <class T>
void offer_first_last(uint8_t* state, uint64_t param, const T& value) {
  // Bit 0 of param set keeps the first value once the flag is set; clear lets each later value
  // overwrite the stored one. The result therefore depends on values being offered in row order.
  if ((param & 1) != 0 && state[sizeof(T)] != 0) return;
  store_field<T>(state, value);
  state[sizeof(T)] = 1;
}

// Adds on unsigned words so that overflow wraps around instead of being undefined: the largest
// int64 plus 1 becomes the smallest. The same helper serves counts and integer sums.
void add_i64(uint8_t* at, int64_t n) {
  store_field<uint64_t>(at, load_field<uint64_t>(at) + static_cast<uint64_t>(n));
}
void add_f64(uint8_t* at, double value) { store_field<double>(at, load_field<double>(at) + value); }

// The 24 state bytes are the count at 0, the mean at 8 and m2 at 16. load_moments and the merge
// use the same order, and a zeroed state is that of no values.
void push_moments(uint8_t* state, double value) {
  Moments moments{load_field<uint64_t>(state), load_field<double>(state + 8), load_field<double>(state + 16)};
  moments_push(moments, value);
  store_field<uint64_t>(state, moments.n);
  store_field<double>(state + 8, moments.mean);
  store_field<double>(state + 16, moments.m2);
}

// The state is the sum at byte 0 and the count at byte 8; the division waits until emission, which
// lets partial states merge by plain addition.
void push_mean(uint8_t* state, double value) {
  add_f64(state, value);
  add_i64(state + 8, 1);
}

[[noreturn]] void input_fixed() { stop_unreachable(ROW_SLOT_INPUT_FIXED); }

const RowSlot& slot_at(const RowTable& table, uint64_t slot) {
  if (slot >= table.slots.size()) stop_index_out_of_bounds(slot, table.slots.size());
  return table.slots[slot];
}

}  // namespace

bool rowtable_key_matches(const RowTable& table, const uint8_t* row, std::span<const uint8_t> key) {
  // The key in the row starts at byte 8, after the hash. When the layout says that equal keys have
  // equal bytes, the whole key is compared in one go; otherwise each column is compared by its
  // form, since equal long texts may have different views.
  if (table.keys_bytewise) return bytes_equal(row + 8, key.data(), table.key_width);
  for (const RowKeyColumn& column : table.key_columns) {
    const uint64_t size = key_form_size(column.form);
    // Column offsets count from the start of the row, while the probe key starts at the row's byte
    // 8. An offset below 8 has to be refused first, as offset - 8 would wrap around.
    if (column.offset < 8 || column.offset + size > table.row_width) stop_slice_end(column.offset + size, table.row_width);
    if (column.offset - 8 + size > key.size()) stop_slice_end(column.offset - 8 + size, key.size());
    const uint8_t* stored = row + column.offset;
    const uint8_t* probe = key.data() + (column.offset - 8);
    const bool equal = column.form == KeyForm::Text ? text_keys_equal(stored, probe) : bytes_equal(stored, probe, size);
    if (!equal) return false;
  }
  return true;
}

// A Word is 8 value bytes and a validity byte. A Wide key has no validity byte: all 16 bytes at
// zero mean null. A Text key is a 16-byte view and a validity byte. KeyColumnEmitter reads the
// entries back by the same rule.
uint64_t key_form_size(KeyForm form) {
  switch (form) {
    case KeyForm::Word: return 9;
    case KeyForm::Wide: return 16;
    case KeyForm::Text: return 17;
  }
  stop_unreachable("key forms are Word, Wide and Text");
}

// The number of bytes a slot takes in its row, which every bounds check and merge relies on. Side
// kinds take 4 for the index of their side state; 9, 17 and 2 are a value of 8, 16 or 1 bytes
// followed by a set flag; Mean is a sum and a count, Std and Var a count, mean and m2.
uint64_t row_slot_size(RowSlotKind kind) {
  switch (kind) {
    case RowSlotKind::DistinctInt:
    case RowSlotKind::DistinctFloat:
    case RowSlotKind::DistinctStr:
    case RowSlotKind::Median:
    case RowSlotKind::Quantile: return 4;
    case RowSlotKind::Count:
    case RowSlotKind::SumInt:
    case RowSlotKind::SumFloat: return 8;
    case RowSlotKind::Mean: return 16;
    case RowSlotKind::Std:
    case RowSlotKind::Var: return 24;
    case RowSlotKind::MinMaxInt:
    case RowSlotKind::MinMaxFloat:
    case RowSlotKind::FirstLastInt:
    case RowSlotKind::FirstLastFloat: return 9;
    case RowSlotKind::MinMaxStr:
    case RowSlotKind::FirstLastStr: return 17;
    case RowSlotKind::FirstLastBool: return 2;
    case RowSlotKind::Corr: return 48;
  }
  stop_unreachable("row slot kinds end at Corr");
}

// --- Pages ---------------------------------------------------------------------------------------

RowPage::RowPage() : bytes_(static_cast<uint8_t*>(alloc_block_entry(64, ROW_PAGE_BYTES))) {}

// The page held so far is released before the other's block is taken over, and the other is left
// with null so that its destructor frees nothing. The owned_ flag moves along with the pointer:
// only a page that owns its block hands it back, while one without ownership leaves the memory to
// its arena.
RowPage& RowPage::operator=(RowPage&& other) noexcept {
  if (this != &other) {
    if (bytes_ && owned_) dealloc_block_entry(bytes_, 64, ROW_PAGE_BYTES);
    bytes_ = std::exchange(other.bytes_, nullptr);
    owned_ = other.owned_;
    used = other.used;
  }
  return *this;
}

RowPage::~RowPage() {
  if (bytes_ && owned_) dealloc_block_entry(bytes_, 64, ROW_PAGE_BYTES);
}

RowArena::RowArena() : bytes_(static_cast<uint8_t*>(large_array_allocate(ROW_ARENA_BYTES))) {}

RowArena& RowArena::operator=(RowArena&& other) noexcept {
  if (this != &other) {
    large_array_free(bytes_, ROW_ARENA_BYTES);
    bytes_ = std::exchange(other.bytes_, nullptr);
  }
  return *this;
}

RowArena::~RowArena() { large_array_free(bytes_, ROW_ARENA_BYTES); }

namespace {

// Adds an empty page to the table: from the block cache while the table is small, else the next
// page of its last arena (a new arena when that one is full).
RowPage& add_row_page(RowTable& table) {
  // The count is read before the page is added, so it is the new page's number. Past the cached
  // pages, each multiple of ROW_ARENA_PAGES opens a new arena, and the remainder picks the page
  // within it. Taking arenas.back() is right only because pages are added one after another and
  // are not handed out twice.
  const uint64_t count = table.pages.size();
  if (count < ROW_CACHED_PAGES) return table.pages.emplace_back();
  const uint64_t in_arena = (count - ROW_CACHED_PAGES) % ROW_ARENA_PAGES;
  if (in_arena == 0) table.arenas.emplace_back();
  return table.pages.emplace_back(table.arenas.back().page(in_arena));
}

}  // namespace

// --- Creation ------------------------------------------------------------------------------------

namespace {

// The setup shared by every way to create a table. No page is allocated yet; the first append does
// that. The number of index slots must be a power of two, as the probe positions are masked with
// size - 1.
RowTable table_over(const AccRowLayout& layout, uint64_t index_slots) {
  // A row must start below 64 KiB and fit its page after page 0's reserved word.
  TARVIK_ASSERT(layout.row_width >= 8 + layout.key_width && layout.row_width % 8 == 0);
  // Row widths must also be multiples of 8, checked above, because a handle drops the low three
  // bits of a row's offset. A width of 20 would put a later row at an offset that its handle
  // cannot express.
  TARVIK_ASSERT(layout.row_width <= ROW_PAGE_BYTES - ROW_PAGE0_RESERVED);
  RowTable table;
  table.key_columns = layout.key_columns;
  table.slots = layout.slots;
  table.key_width = layout.key_width;
  table.row_width = layout.row_width;
  table.keys_bytewise = layout.keys_bytewise;
  table.index.assign(index_slots, 0);
  return table;
}

// Builds the table of a sink along with two flags for each slot. A view slot stores a StrView in
// the row itself, so the bytes behind a long text must stay alive until the row has been emitted.
// The text flag adds DistinctStr and decides whether a string lane updates the slot with its text
// or only counts.
template <class Worker>
Worker sink_worker(const AccRowLayout& layout) {
  Worker worker{table_over(layout, ROW_SINK_INDEX_SLOTS), {}, {}};
  for (const RowSlot& slot : layout.slots) {
    const bool view = slot.kind == RowSlotKind::MinMaxStr || slot.kind == RowSlotKind::FirstLastStr;
    worker.holds_view.push_back(view);
    worker.holds_text.push_back(view || slot.kind == RowSlotKind::DistinctStr);
  }
  return worker;
}

}  // namespace

RowTable rowtable_with_capacity(AccRowLayout layout, uint64_t expected_rows) {
  // Twice the expected rows, rounded up, keeps the index at most half full if the estimate holds:
  // 100 rows ask for 200 and get 256 slots. An expectation of 0 ends at the minimum of 16. Above
  // 2^62 the doubling could overflow or exceed the largest power of two, so 2^63 is used.
  const uint64_t wanted = expected_rows > (uint64_t{1} << 62) ? uint64_t{1} << 63 : next_power_of_two(expected_rows * 2);
  return table_over(layout, std::max(MIN_INDEX_SLOTS, wanted));
}

RowGroupWorker rowtable_new_for_group(const AccRowLayout& layout) {
  // The shared part is made as a global-aggregation worker and its members are moved over, so both
  // workers start with the same index size and the same slot flags.
  RowGlobalAggWorker base = sink_worker<RowGlobalAggWorker>(layout);
  RowGroupWorker worker;
  worker.table = std::move(base.table);
  worker.holds_text = std::move(base.holds_text);
  worker.holds_view = std::move(base.holds_view);
  return worker;
}

RowGlobalAggWorker rowtable_new_for_globalagg(const AccRowLayout& layout) {
  return sink_worker<RowGlobalAggWorker>(layout);
}

// --- Lookup and insertion ------------------------------------------------------------------------

uint64_t rowtable_append(RowTable& table, uint64_t position, uint64_t hash, std::span<const uint8_t> key) {
  // The position must be the empty index slot at which a probe for this hash and key ended.
  // Nothing here looks for an equal key or grows the index: the caller has probed before, and has
  // to keep enough slots empty.
  if (position >= table.index.size()) stop_index_out_of_bounds(position, table.index.size());
  TARVIK_ASSERT(table.index[position] == 0);
  if (key.size() < table.key_width) stop_slice_end(table.key_width, key.size());
  const uint64_t width = table.row_width;
  // A row does not straddle two pages, so the tail of a full page stays unused and `used` marks
  // where the rows of that page end. Iteration stops at the same mark.
  if (table.pages.empty() || table.pages.back().used + width > ROW_PAGE_BYTES) {
    RowPage& page = add_row_page(table);
    // Only page 0 gives up its first bytes. Without them the first row would have page 0 and
    // offset 0, thus handle 0, and with zero tag bits its index word would look like an empty
    // slot.
    if (table.pages.size() == 1) {
      std::memset(page.data(), 0, ROW_PAGE0_RESERVED);
      page.used = ROW_PAGE0_RESERVED;
    }
  }
  RowPage& page = table.pages.back();
  const uint64_t start = page.used;
  uint8_t* row = page.data() + start;
  store_field<uint64_t>(row, hash);
  if (table.key_width != 0) std::memcpy(row + 8, key.data(), table.key_width);
  // Zero is the starting state of the inline kinds: counts and sums of 0 and cleared set flags.
  // Page memory is not assumed to be zeroed, so the whole rest of the row is cleared, padding
  // included.
  std::memset(row + 8 + table.key_width, 0, width - 8 - table.key_width);
  page.used += width;
  table.row_count += 1;
  // Side slots can't start at zero, since that index may belong to another row's state. Each gets
  // a state of its own, opened here, so every later update can use the stored index as it is.
  for (const RowSlot& slot : table.slots) {
    if (!is_side_kind(slot.kind)) continue;
    store_field<uint32_t>(row + slot.offset, table.side_states.open(side_tag_of(slot.kind)));
  }
  // The page number sits above 16 bits of offset, and the three low bits, zero in every row
  // offset, are shifted out. Page 2 at offset 4096 gives (131072 + 4096) / 8 = 16896. Handles stay
  // valid for the table's life, as rows do not move once written.
  const uint64_t handle = (((table.pages.size() - 1) << 16) | start) >> 3;
  table.index[position] = (hash & ROW_TAG_MASK) | handle;
  return handle;
}

uint64_t rowtable_memory_bytes(const RowTable& table) noexcept {
  // Pages count in full as soon as they are added, however few rows they hold. Arena pages that
  // have not been handed out yet are not included.
  return table.pages.size() * ROW_PAGE_BYTES + table.index.capacity() * sizeof(uint64_t) +
         table.side_states.memory_bytes();
}

void rowtable_rebuild_index(RowTable& table) {
  // Builds an index of twice the size beside the old one and swaps it in. The rows stay where they
  // are, so handles held by callers remain valid, but pointers into the old index and its mask do
  // not.
  LargeVec<uint64_t> index(std::max<uint64_t>(table.index.size() * 2, MIN_INDEX_SLOTS), 0);
  RowCursor cursor = rowtable_rows(table);
  while (auto entry = rowtable_next_row(cursor)) {
    // The hash stored in the first 8 bytes of each row is reused, so no key is hashed again. Keys
    // need no comparison either, as the rows of a table are already distinct.
    enter_in_index(index, load_field<uint64_t>(entry->second.data()), entry->first);
  }
  table.index.swap(index);
}

std::optional<std::pair<uint64_t, std::span<const uint8_t>>> rowtable_next_row(RowCursor& cursor) {
  const RowTable& table = *cursor.table;
  while (cursor.page < table.pages.size()) {
    const RowPage& page = table.pages[cursor.page];
    // Yields rows in append order, and the returned span points straight into the page. The handle
    // is computed just as on append, so it can be used for updates.
    if (cursor.offset + table.row_width <= page.used) {
      const uint64_t handle = ((cursor.page << 16) | cursor.offset) >> 3;
      std::span<const uint8_t> bytes(page.data() + cursor.offset, table.row_width);
      cursor.offset += table.row_width;
      return std::pair{handle, bytes};
    }
    cursor.page += 1;
    // Later pages start at offset 0, as only page 0 has reserved bytes.
    cursor.offset = 0;
  }
  return std::nullopt;
}

// --- Slot updates --------------------------------------------------------------------------------

uint8_t* rowtable_slot_state(RowTable& table, uint64_t handle, uint64_t slot) {
  const RowSlot& descriptor = slot_at(table, slot);
  // The slot's full size is checked against the row width, so that an update cannot run into the
  // next row. The pointer is into a page and stays usable when further rows are appended.
  const uint64_t end = descriptor.offset + row_slot_size(descriptor.kind);
  if (end > table.row_width) stop_slice_end(end, table.row_width);
  return table.row(handle) + descriptor.offset;
}

void rowtable_update_f64(RowTable& table, uint64_t handle, uint64_t slot, double value) {
  const RowSlot& descriptor = slot_at(table, slot);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  switch (descriptor.kind) {
    case RowSlotKind::Count: add_i64(state, 1); return;
    case RowSlotKind::SumFloat: add_f64(state, value); return;
    case RowSlotKind::Mean: push_mean(state, value); return;
    case RowSlotKind::Std:
    case RowSlotKind::Var: push_moments(state, value); return;
    case RowSlotKind::MinMaxFloat:
      // NaN is left out of minimum and maximum. If one came first it would set the flag and then
      // stay, because every comparison with NaN is false.
      if (value == value) offer_min_max<double>(state, descriptor.param, value, std::less<double>());
      return;
    case RowSlotKind::FirstLastFloat: offer_first_last<double>(state, descriptor.param, value); return;
    case RowSlotKind::DistinctFloat:
      // Floats are told apart by their bits, so 0.0 and -0.0 count as two distinct values, while
      // NaNs with the same bits count as one.
      table.side_states.insert_word(side_state_of(table, descriptor.kind, state), std::bit_cast<uint64_t>(value));
      return;
    case RowSlotKind::Median:
    case RowSlotKind::Quantile: table.side_states.push_value(side_state_of(table, descriptor.kind, state), value); return;
    default: input_fixed();
  }
}

void rowtable_update_i64(RowTable& table, uint64_t handle, uint64_t slot, int64_t value) {
  const RowSlot& descriptor = slot_at(table, slot);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  switch (descriptor.kind) {
    case RowSlotKind::Count: add_i64(state, 1); return;
    case RowSlotKind::SumInt: add_i64(state, value); return;
    // Mean, Std, Var, Median and Quantile work in double, so integers beyond 2^53 may be rounded:
    // 2^53 + 1 becomes 2^53. SumInt stays in integers and wraps on overflow instead.
    case RowSlotKind::Mean: push_mean(state, static_cast<double>(value)); return;
    case RowSlotKind::Std:
    case RowSlotKind::Var: push_moments(state, static_cast<double>(value)); return;
    case RowSlotKind::MinMaxInt: offer_min_max<int64_t>(state, descriptor.param, value, std::less<int64_t>()); return;
    case RowSlotKind::FirstLastInt: offer_first_last<int64_t>(state, descriptor.param, value); return;
    case RowSlotKind::DistinctInt:
      table.side_states.insert_word(side_state_of(table, descriptor.kind, state), static_cast<uint64_t>(value));
      return;
    case RowSlotKind::Median:
    case RowSlotKind::Quantile:
      table.side_states.push_value(side_state_of(table, descriptor.kind, state), static_cast<double>(value));
      return;
    default: input_fixed();
  }
}

void rowtable_update_str(RowTable& table, uint64_t handle, uint64_t slot, const StrView& value) {
  const RowSlot& descriptor = slot_at(table, slot);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  switch (descriptor.kind) {
    case RowSlotKind::Count: add_i64(state, 1); return;
    case RowSlotKind::MinMaxStr:
      // Texts are ordered by their bytes, not by any locale. What is stored is the view and not
      // the text, so long strings must outlive the row's use.
      offer_min_max<StrView>(state, descriptor.param, value,
                             [](const StrView& a, const StrView& b) { return view_text(a) < view_text(b); });
      return;
    case RowSlotKind::FirstLastStr: offer_first_last<StrView>(state, descriptor.param, value); return;
    case RowSlotKind::DistinctStr:
      table.side_states.insert_str(side_state_of(table, descriptor.kind, state), view_text(value));
      return;
    default: input_fixed();
  }
}

void rowtable_update_bool(RowTable& table, uint64_t handle, uint64_t slot, uint8_t value) {
  const RowSlot& descriptor = slot_at(table, slot);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  switch (descriptor.kind) {
    case RowSlotKind::Count: add_i64(state, 1); return;
    // Any nonzero byte counts as true and is stored as 1. The distinct count below does the same,
    // so a byte of 2 and a byte of 1 are one value, and the count can reach at most 2.
    case RowSlotKind::FirstLastBool: offer_first_last<uint8_t>(state, descriptor.param, value != 0); return;
    case RowSlotKind::DistinctInt:
      table.side_states.insert_word(side_state_of(table, descriptor.kind, state), value != 0 ? 1 : 0);
      return;
    default: input_fixed();
  }
}

// Takes one row's two inputs for a correlation. This is the only update that feeds a Corr slot;
// the single-value updates stop on that kind.
void rowtable_update_pair(RowTable& table, uint64_t handle, uint64_t slot, double x, double y) {
  if (slot_at(table, slot).kind != RowSlotKind::Corr) stop_unreachable(ROW_PAIR_ONLY);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  CorrSums sums = load_field<CorrSums>(state);
  corr_push(sums, x, y);
  store_field<CorrSums>(state, sums);
}

void rowtable_not_count_slot(const RowTable& table, uint64_t slot) {
  // The lookup is made for its bounds check alone: a slot number out of range is reported as such,
  // before the stop for a wrong kind of slot.
  slot_at(table, slot);
  input_fixed();
}

void rowtable_add_count(RowTable& table, uint64_t handle, uint64_t slot, int64_t n) {
  // Adds n rows at once. Only the range is checked, not the kind, so the caller must pass a slot
  // whose state is an 8-byte count.
  const RowSlot& descriptor = slot_at(table, slot);
  if (descriptor.offset + 8 > table.row_width) stop_slice_end(descriptor.offset + 8, table.row_width);
  add_i64(table.row(handle) + descriptor.offset, n);
}

// Folds a run of n values with a known sum into a Mean slot: four values of 2.5 arrive as n = 4
// and sum = 10. The kind is not checked here. Because of rounding, the result may differ in its
// last bits from adding the values one by one.
void rowtable_add_mean_run(RowTable& table, uint64_t handle, uint64_t slot, int64_t n, double sum) {
  const RowSlot& descriptor = slot_at(table, slot);
  if (descriptor.offset + 16 > table.row_width) stop_slice_end(descriptor.offset + 16, table.row_width);
  uint8_t* state = table.row(handle) + descriptor.offset;
  add_f64(state, sum);
  add_i64(state + 8, n);
}

namespace {

// The rows of a batch found or inserted in order, with the index and page list read once (the page
// list again after each row, as an append may move it). With `fetch`, each row's index slot is
// loaded SLOT_AHEAD rows before its probe and the row that slot names ROW_AHEAD rows before, so
// that the two cache misses of a probe into a large table overlap those of the rows around it.
template <bool fetch, class EqualOf>
void find_or_insert_rows(RowTable& table, const uint64_t* hash, const uint8_t* keys, uint64_t* handles, uint64_t n,
                         const EqualOf& equal_of) {
  constexpr uint64_t SLOT_AHEAD = 16;
  constexpr uint64_t ROW_AHEAD = 8;
  const uint64_t width = table.key_width;
  // The index pointer and mask are kept for the whole batch, so nothing in the loop may rebuild
  // the index. That holds because the batch entry point grows it for all n keys beforehand.
  const uint64_t* index = table.index.data();
  const uint64_t mask = table.index.size() - 1;
  for (uint64_t i = 0; i < n; ++i) {
    const RowPage* pages = table.pages.data();
    if constexpr (fetch) {
      if (i + SLOT_AHEAD < n) __builtin_prefetch(index + ((hash[i + SLOT_AHEAD] >> 16) & mask));
      if (i + ROW_AHEAD < n) {
        const uint64_t ahead = hash[i + ROW_AHEAD];
        // This slot was prefetched eight rows earlier, so reading it should be cheap. It is only a
        // hint: the probe repeats the lookup, and a row inserted in between changes nothing but
        // the benefit.
        const uint64_t slot = index[(ahead >> 16) & mask];
        // An empty slot names no row, and with a different tag the probe moves on without loading
        // the row, so prefetching either would waste a cache line.
        if (slot != 0 && ((slot ^ ahead) & ROW_TAG_MASK) == 0) {
          const uint64_t handle = slot & ROW_HANDLE_MASK;
          __builtin_prefetch(pages[row_handle_page(handle)].data() + row_handle_offset(handle));
        }
      }
    }
    const std::span<const uint8_t> key(keys + i * width, width);
    // Keys are handled strictly in order, so if a new key occurs twice in a batch, the first
    // occurrence inserts the row and the second finds it and gets the same handle.
    handles[i] = rowtable_probe(table, index, mask, pages, hash[i], key, equal_of(key));
  }
}

template <class EqualOf>
void find_or_insert_batch_with(RowTable& table, const uint64_t* hash, const uint8_t* keys, uint64_t* handles,
                               uint64_t n, const EqualOf& equal_of) {
  // A table of few rows stays in the nearest cache, where loading ahead only costs instructions.
  constexpr uint64_t FEW_ROWS = 1024;
  if (table.row_count <= FEW_ROWS) return find_or_insert_rows<false>(table, hash, keys, handles, n, equal_of);
  find_or_insert_rows<true>(table, hash, keys, handles, n, equal_of);
}

}  // namespace

void rowtable_find_or_insert_batch(RowTable& table, std::span<const uint64_t> hashes, std::span<const uint8_t> keys,
                                   std::span<uint64_t> handles) {
  // The index is grown up front as if all n keys were new, so the load stays at or below three
  // quarters whatever the batch holds. With 10 rows, 16 slots and 2 keys, 48 > 48 is false and it
  // stays; with 3 keys, 52 > 48 doubles it to 32. The batch loop depends on this, as it holds
  // pointers into the index.
  const uint64_t n = hashes.size();
  const uint64_t width = table.key_width;
  if (handles.size() < n) stop_slice_end(n, handles.size());
  if (keys.size() < n * width) stop_slice_end(n * width, keys.size());
  while (4 * (table.row_count + n) > 3 * table.index.size()) rowtable_rebuild_index(table);
  // The key's shape is tested once per batch, and each comparator gets its own compiled loop. The
  // general one goes back to the table's key columns for each comparison.
  if (rowtable_keys_are_two_words(table)) {
    return find_or_insert_batch_with(table, hashes.data(), keys.data(), handles.data(), n,
                                     [](std::span<const uint8_t> key) { return TwoWordKey(key.data(), key.size()); });
  }
  find_or_insert_batch_with(table, hashes.data(), keys.data(), handles.data(), n,
                            [&table](std::span<const uint8_t> key) { return AnyRowKey{&table, key}; });
}

// --- Batch updates -------------------------------------------------------------------------------

namespace {

enum class InputFamily : uint8_t { Int, Float, Bool };

// Whether the numeric or bool lanes of a family reach a slot of `kind` (inline or through the
// single-value update).
bool family_takes(InputFamily family, RowSlotKind kind) {
  // Count takes any family, as it ignores the value. Bools reach DistinctInt as 0 or 1 but not the
  // averaging kinds, and floats can't enter integer slots. The string kinds and Corr fall to the
  // default, so numeric and bool lanes are refused there.
  switch (kind) {
    case RowSlotKind::Count: return true;
    case RowSlotKind::DistinctInt: return family != InputFamily::Float;
    case RowSlotKind::Mean:
    case RowSlotKind::Std:
    case RowSlotKind::Var:
    case RowSlotKind::Median:
    case RowSlotKind::Quantile: return family != InputFamily::Bool;
    case RowSlotKind::SumInt:
    case RowSlotKind::MinMaxInt:
    case RowSlotKind::FirstLastInt: return family == InputFamily::Int;
    case RowSlotKind::SumFloat:
    case RowSlotKind::MinMaxFloat:
    case RowSlotKind::FirstLastFloat:
    case RowSlotKind::DistinctFloat: return family == InputFamily::Float;
    case RowSlotKind::FirstLastBool: return family == InputFamily::Bool;
    default: return false;
  }
}

// The slot of a batch update, checked once: its descriptor fits the row and its kind takes the
// family (a stop otherwise, also when no row follows).
const RowSlot& batch_slot(const RowTable& table, uint64_t slot, InputFamily family) {
  // These checks stand in for the ones the single-row updates make on each call, so the lane loops
  // can add the slot offset to a row without testing again.
  const RowSlot& descriptor = slot_at(table, slot);
  const uint64_t end = descriptor.offset + row_slot_size(descriptor.kind);
  if (end > table.row_width) stop_slice_end(end, table.row_width);
  if (!family_takes(family, descriptor.kind)) input_fixed();
  return descriptor;
}

// Calls op(handle, state, lane value) for every valid lane below n, in lane order.
template <class Read, class Op>
void each_valid_lane(RowTable& table, uint32_t offset, const uint64_t* handles, uint64_t n, const uint8_t* validity,
                     const Read& read, const Op& op) {
  // The page list can be read once here, as slot updates append no rows and so cannot move it.
  const RowsInPlace rows = table.rows_in_place();
  if (validity == nullptr) {
    for (uint64_t i = 0; i < n; ++i) op(handles[i], rows.row(handles[i]) + offset, read(i));
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (validity[i] != 0) op(handles[i], rows.row(handles[i]) + offset, read(i));
  }
}

// Applies integer values to an Int-family slot: walk(offset, op) calls op(handle, state, value)
// for every valid value in lane order, whatever form the values come in.
template <class Walk>
void fold_int_values(RowTable& table, uint64_t slot, const RowSlot& descriptor, const Walk& walk) {
  const uint32_t offset = descriptor.offset;
  const uint64_t param = descriptor.param;
  // Choosing the kind outside the loop gives each aggregate its own tight loop; a switch within
  // the loop would run for every value. param is copied into the lambdas for the same reason.
  auto each = [&](const auto& op) { walk(offset, op); };
  switch (descriptor.kind) {
    case RowSlotKind::Count: return each([](uint64_t, uint8_t* state, int64_t) { add_i64(state, 1); });
    case RowSlotKind::SumInt: return each([](uint64_t, uint8_t* state, int64_t v) { add_i64(state, v); });
    case RowSlotKind::Mean:
      return each([](uint64_t, uint8_t* state, int64_t v) { push_mean(state, static_cast<double>(v)); });
    case RowSlotKind::Std:
    case RowSlotKind::Var:
      return each([](uint64_t, uint8_t* state, int64_t v) { push_moments(state, static_cast<double>(v)); });
    case RowSlotKind::MinMaxInt:
      return each([param](uint64_t, uint8_t* state, int64_t v) {
        offer_min_max<int64_t>(state, param, v, std::less<int64_t>());
      });
    case RowSlotKind::FirstLastInt:
      return each([param](uint64_t, uint8_t* state, int64_t v) { offer_first_last<int64_t>(state, param, v); });
    case RowSlotKind::DistinctInt:
      // The index stored in the row goes straight to the side store. rowtable_update_i64 would
      // look up the slot and check its tag for each value.
      return each([&sides = table.side_states](uint64_t, uint8_t* state, int64_t v) {
        sides.insert_word(load_field<uint32_t>(state), static_cast<uint64_t>(v));
      });
    case RowSlotKind::Median:
    case RowSlotKind::Quantile:
      return each([&sides = table.side_states](uint64_t, uint8_t* state, int64_t v) {
        sides.push_value(load_field<uint32_t>(state), static_cast<double>(v));
      });
    default:
      return each([&](uint64_t handle, uint8_t*, int64_t v) { rowtable_update_i64(table, handle, slot, v); });
  }
}

template <class Read>
void fold_int_lanes(RowTable& table, uint64_t slot, const RowSlot& descriptor, const uint64_t* handles, uint64_t n,
                    const uint8_t* validity, const Read& read) {
  fold_int_values(table, slot, descriptor, [&](uint32_t offset, const auto& op) {
    each_valid_lane(table, offset, handles, n, validity, read, op);
  });
}

template <class Read>
void fold_float_lanes(RowTable& table, uint64_t slot, const RowSlot& descriptor, const uint64_t* handles, uint64_t n,
                      const uint8_t* validity, const Read& read) {
  const uint32_t offset = descriptor.offset;
  const uint64_t param = descriptor.param;
  auto each = [&](const auto& op) { each_valid_lane(table, offset, handles, n, validity, read, op); };
  switch (descriptor.kind) {
    case RowSlotKind::Count: return each([](uint64_t, uint8_t* state, double) { add_i64(state, 1); });
    case RowSlotKind::SumFloat: return each([](uint64_t, uint8_t* state, double v) { add_f64(state, v); });
    case RowSlotKind::Mean: return each([](uint64_t, uint8_t* state, double v) { push_mean(state, v); });
    case RowSlotKind::Std:
    case RowSlotKind::Var: return each([](uint64_t, uint8_t* state, double v) { push_moments(state, v); });
    case RowSlotKind::MinMaxFloat:
      return each([param](uint64_t, uint8_t* state, double v) {
        // The same NaN rule as in the single-value update; the two must agree, or the result would
        // depend on which path a value took.
        if (v == v) offer_min_max<double>(state, param, v, std::less<double>());
      });
    case RowSlotKind::FirstLastFloat:
      return each([param](uint64_t, uint8_t* state, double v) { offer_first_last<double>(state, param, v); });
    // The side states check their own kinds (SideStore), so that these lanes skip the per-value slot lookup.
    case RowSlotKind::DistinctFloat:
      return each([&sides = table.side_states](uint64_t, uint8_t* state, double v) {
        sides.insert_word(load_field<uint32_t>(state), std::bit_cast<uint64_t>(v));
      });
    case RowSlotKind::Median:
    case RowSlotKind::Quantile:
      return each([&sides = table.side_states](uint64_t, uint8_t* state, double v) {
        sides.push_value(load_field<uint32_t>(state), v);
      });
    default:
      return each([&](uint64_t handle, uint8_t*, double v) { rowtable_update_f64(table, handle, slot, v); });
  }
}

template <class Read>
void fold_bool_lanes(RowTable& table, uint64_t slot, const RowSlot& descriptor, const uint64_t* handles, uint64_t n,
                     const uint8_t* validity, const Read& read) {
  const uint32_t offset = descriptor.offset;
  const uint64_t param = descriptor.param;
  auto each = [&](const auto& op) { each_valid_lane(table, offset, handles, n, validity, read, op); };
  switch (descriptor.kind) {
    case RowSlotKind::Count: return each([](uint64_t, uint8_t* state, uint8_t) { add_i64(state, 1); });
    case RowSlotKind::FirstLastBool:
      return each([param](uint64_t, uint8_t* state, uint8_t v) {
        offer_first_last<uint8_t>(state, param, static_cast<uint8_t>(v != 0));
      });
    // After batch_slot, the one kind that still arrives here is DistinctInt, which the
    // single-value update turns into the words 0 and 1.
    default:
      return each([&](uint64_t handle, uint8_t*, uint8_t v) { rowtable_update_bool(table, handle, slot, v); });
  }
}

// Str lanes: the string update for slots that hold text, the count for the others.
void apply_str_lane(RowTable& table, uint64_t handle, uint64_t slot, const StrView& view, bool holds_text) {
  if (holds_text) {
    rowtable_update_str(table, handle, slot, view);
  } else {
    rowtable_update_count(table, handle, slot);
  }
}

void check_str_slot(const RowTable& table, uint64_t slot, bool holds_text) {
  // Count slots take string lanes whatever the flag says, while the text kinds need holds_text
  // set. Otherwise apply_str_lane would send them to the count update, whose 8-byte add would
  // damage a view or a side index.
  const RowSlotKind kind = slot_at(table, slot).kind;
  const bool takes = kind == RowSlotKind::Count ||
                     (holds_text && (kind == RowSlotKind::MinMaxStr || kind == RowSlotKind::FirstLastStr ||
                                     kind == RowSlotKind::DistinctStr));
  if (!takes) input_fixed();
}

void require_lanes(uint64_t have, uint64_t rows) {
  // With rows at 0 the test is false, so rows - 1 is not computed and cannot wrap.
  if (have < rows) stop_index_out_of_bounds(rows - 1, have);
}

// The lane values of a delta form, walked once from the first value.
BlockVector<int64_t> delta_lane_values(const DeltaLanes& delta, uint64_t n) {
  // The lanes are written out first because each value depends on the one before it; skipping null
  // lanes while summing would lose their deltas.
  BlockVector<int64_t> values(n);
  uint64_t value = static_cast<uint64_t>(delta.first);
  const uint64_t deltas = narrow_lane_count(delta.deltas);
  for (uint64_t i = 0; i < n; ++i) {
    values[i] = static_cast<int64_t>(value);
    // Each step adds the bias and a stored narrow delta, on unsigned words so that it may wrap. A
    // first value of 100, bias 2 and deltas 0, 1, 5 give 100, 102, 105, 112. There is one delta
    // fewer than values, so the bound keeps the last lane from reading past them.
    if (i < deltas) value += static_cast<uint64_t>(delta.bias) + narrow_lane_at(delta.deltas, i);
  }
  return values;
}

}  // namespace

// Applies one value to the first `rows` handles, each of them a valid row. Handles may repeat, so
// a row named three times has the value added three times.
void rowtable_update_i64_const(RowTable& table, uint64_t slot, std::span<const uint64_t> handles, uint64_t rows,
                               int64_t value) {
  const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Int);
  require_lanes(handles.size(), rows);
  fold_int_lanes(table, slot, descriptor, handles.data(), rows, nullptr, [value](uint64_t) { return value; });
}

void rowtable_update_f64_const(RowTable& table, uint64_t slot, std::span<const uint64_t> handles, uint64_t rows,
                               double value) {
  const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Float);
  require_lanes(handles.size(), rows);
  fold_float_lanes(table, slot, descriptor, handles.data(), rows, nullptr, [value](uint64_t) { return value; });
}

void rowtable_update_bool_const(RowTable& table, uint64_t slot, std::span<const uint64_t> handles, uint64_t rows,
                                uint8_t value) {
  const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Bool);
  require_lanes(handles.size(), rows);
  fold_bool_lanes(table, slot, descriptor, handles.data(), rows, nullptr, [value](uint64_t) { return value; });
}

void rowtable_update_for_leaf(RowTable& table, uint64_t slot, const Cell* cell, std::span<const uint64_t> handles,
                              uint64_t rows) {
  const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Int);
  if (cell->encoding != Encoding::For) stop_unreachable("a frame-of-reference leaf");
  require_lanes(cell->lanes, rows);
  require_lanes(handles.size(), rows);
  const PackedFrame frame = packed_frame(cell, FRAME_HEADER_BYTES, 8);
  // A frame comes from a cell's payload, so its width and length are checked before unpacking
  // starts: an offset has at most 64 bits, and the packed bytes must cover all rows.
  if (frame.width > 64) stop(VALID_ENCODING);
  if (frame.packed.size() < packed_bytes(rows, frame.width)) {
    stop_slice_end(FRAME_HEADER_BYTES + packed_bytes(rows, frame.width), FRAME_HEADER_BYTES + frame.packed.size());
  }
  // A null mask pointer stands for a cell without nulls and selects the loop without a bit test.
  // Otherwise the payload has to hold the whole mask, and the mask has to cover every row asked
  // for.
  const uint8_t* mask = nullptr;
  if ((cell->attrs & HAS_NULLS) != 0) {
    if (cell->payload_len < MASK_BYTES) stop_index_out_of_bounds(MASK_BYTES, cell->payload_len);
    require_lanes(8 * MASK_BYTES, rows);
    mask = cell_mask(cell);
  }
  // A value is this base plus its packed offset. The sum is taken on unsigned words, so a negative
  // base works: base -5 and offset 7 give 2.
  const auto base = static_cast<uint64_t>(load_field<int64_t>(frame.header));
  const uint64_t* rows_of = handles.data();
  const RowsInPlace table_rows = table.rows_in_place();
  // Each batch of 32 offsets goes straight from the unpacking loop into the rows; a block without
  // nulls takes a loop with no mask test.
  fold_int_values(table, slot, descriptor, [&](uint32_t offset, const auto& op) {
    // Counts the lanes already handed out. The unpacker delivers only offsets, in lane order, so
    // this is what ties each batch to its handles and mask bits.
    uint64_t done = 0;
    unpack_bits_batched(frame.packed, frame.width, rows, [&](std::span<const uint64_t> offsets) {
      // Locals, so that the row updates need not reload them from the captures.
      const uint64_t first = done;
      const uint64_t* batch_handles = rows_of + first;
      const uint64_t* values = offsets.data();
      const uint64_t count = offsets.size();
      const uint64_t frame_base = base;
      const RowsInPlace in_place = table_rows;
      const uint32_t slot_offset = offset;
      const uint8_t* valid = mask;
      done = first + count;
      if (valid == nullptr) {
        for (uint64_t k = 0; k < count; ++k) {
          const uint64_t handle = batch_handles[k];
          op(handle, in_place.row(handle) + slot_offset, static_cast<int64_t>(frame_base + values[k]));
        }
        return;
      }
      for (uint64_t k = 0; k < count; ++k) {
        const uint64_t lane = first + k;
        // Lanes are numbered from the start of the leaf, low bit first: lane 13 is bit 5 of mask
        // byte 1. A null lane is skipped before its handle is read.
        if (((valid[lane / 8] >> (lane % 8)) & 1) == 0) continue;
        const uint64_t handle = batch_handles[k];
        op(handle, in_place.row(handle) + slot_offset, static_cast<int64_t>(frame_base + values[k]));
      }
    });
  });
}

// Lane i of the input goes to the row named by handles[i], for whichever form the input has. Slot
// and lengths are checked before the loops, and null lanes change nothing, not even a count.
void rowtable_update_batch(RowTable& table, uint64_t slot, const Vector& input, std::span<const uint64_t> handles,
                           uint64_t rows, bool holds_text) {
  const uint8_t* validity = input.validity ? input.validity->data() : nullptr;
  // Numeric and bool forms apply the lanes they have; string forms need every row.
  auto numeric_rows = [&]() {
    // The smallest of the three lengths wins: 100 rows asked for with 80 lanes present makes 80
    // updates. The handles must still cover that number, or the program stops.
    uint64_t n = std::min(rows, lane_count(input));
    if (input.validity) n = std::min<uint64_t>(n, input.validity->size());
    require_lanes(handles.size(), n);
    return n;
  };
  switch (input.form()) {
    case LaneForm::Const: {
      const ConstValue& value = std::get<ConstLanes>(input.lanes).value;
      switch (value.tag) {
        case ConstValue::Tag::Int: return rowtable_update_i64_const(table, slot, handles, rows, value.integer);
        case ConstValue::Tag::Float: return rowtable_update_f64_const(table, slot, handles, rows, value.number);
        case ConstValue::Tag::Bool: return rowtable_update_bool_const(table, slot, handles, rows, value.boolean);
        case ConstValue::Tag::Str: {
          check_str_slot(table, slot, holds_text);
          require_lanes(handles.size(), rows);
          // One view serves all rows. For a long text it may refer to the constant's own bytes,
          // which then have to live as long as the rows that store the view.
          const StrView view = make_str_view(value.text ? std::string_view(*value.text) : std::string_view());
          for (uint64_t i = 0; i < rows; ++i) apply_str_lane(table, handles[i], slot, view, holds_text);
          return;
        }
        // A constant without a value is null in every row, so no slot changes.
        case ConstValue::Tag::None: return;
      }
      return;
    }
    case LaneForm::Float: {
      const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Float);
      const uint64_t n = numeric_rows();
      const double* values = std::get<FloatLanes>(input.lanes).values.data();
      return fold_float_lanes(table, slot, descriptor, handles.data(), n, validity,
                              [values](uint64_t i) { return values[i]; });
    }
    case LaneForm::Bool:
    case LaneForm::BoolBits: {
      const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Bool);
      const uint64_t n = numeric_rows();
      with_bool_reader(input, [&](const auto& read) {
        fold_bool_lanes(table, slot, descriptor, handles.data(), n, validity, read);
      });
      return;
    }
    case LaneForm::Delta: {
      const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Int);
      const uint64_t n = numeric_rows();
      const BlockVector<int64_t> values = delta_lane_values(std::get<DeltaLanes>(input.lanes), n);
      return fold_int_lanes(table, slot, descriptor, handles.data(), n, validity,
                            [&values](uint64_t i) { return values[i]; });
    }
    case LaneForm::Int:
    case LaneForm::DictInt:
    case LaneForm::Seq:
    case LaneForm::For:
    case LaneForm::Rle: {
      const RowSlot& descriptor = batch_slot(table, slot, InputFamily::Int);
      const uint64_t n = numeric_rows();
      with_int_reader(input, [&](const auto& read) {
        fold_int_lanes(table, slot, descriptor, handles.data(), n, validity, read);
      });
      return;
    }
    case LaneForm::Views: {
      check_str_slot(table, slot, holds_text);
      const StrViews& views = std::get<ViewsLanes>(input.lanes).views;
      require_lanes(views.views.size(), rows);
      require_lanes(views.validity.size(), rows);
      require_lanes(handles.size(), rows);
      if (input.validity) require_lanes(input.validity->size(), rows);
      for (uint64_t i = 0; i < rows; ++i) {
        // Nulls can come from two places, the views' own validity and that of the vector around
        // them, and a lane needs both to be valid.
        if (views.validity[i] == 0 || (validity != nullptr && validity[i] == 0)) continue;
        apply_str_lane(table, handles[i], slot, views.views[i], holds_text);
      }
      return;
    }
    case LaneForm::Sym8: {
      check_str_slot(table, slot, holds_text);
      const auto& sym8 = std::get<Sym8Lanes>(input.lanes);
      // Words held in a cell can be read only if its encoding is one of those up to Sym8For in the
      // enum's order, so moving or adding encodings there affects this test.
      if (const auto* cell = std::get_if<CellRef>(&sym8.words); cell != nullptr && (*cell)->encoding > Encoding::Sym8For) {
        stop(VALID_ENCODING);
      }
      require_lanes(lane_count(input), rows);
      require_lanes(handles.size(), rows);
      if (input.validity) require_lanes(input.validity->size(), rows);
      with_sym8_words(sym8, rows, [&](const auto& word_at) {
        for (uint64_t i = 0; i < rows; ++i) {
          if (validity != nullptr && validity[i] == 0) continue;
          // The packed word is turned into a view for each lane, so the text slots see the same
          // type as for the other string forms.
          apply_str_lane(table, handles[i], slot, sym8_word_view(word_at(i)), holds_text);
        }
      });
      return;
    }
    case LaneForm::DictStr: {
      check_str_slot(table, slot, holds_text);
      const auto& dict = std::get<DictStrLanes>(input.lanes);
      if (!dict.dictionary || dict.dictionary->form() != LaneForm::Views) stop_unreachable(ROW_DICT_HOLDS_TEXT);
      const StrViews& entries = std::get<ViewsLanes>(dict.dictionary->lanes).views;
      require_lanes(dict.codes.size(), rows);
      require_lanes(handles.size(), rows);
      if (input.validity) require_lanes(input.validity->size(), rows);
      for (uint64_t i = 0; i < rows; ++i) {
        if (validity != nullptr && validity[i] == 0) continue;
        // The code is read and checked only for valid lanes, so a null lane may carry any code.
        // The check uses both arrays, as the entry's validity is read before its view.
        const uint32_t code = dict.codes[i];
        if (code >= entries.views.size() || code >= entries.validity.size()) {
          stop_index_out_of_bounds(code, entries.views.size());
        }
        // A dictionary may itself hold a null entry; rows with its code count as null and are
        // skipped.
        if (entries.validity[code] == 0) continue;
        apply_str_lane(table, handles[i], slot, entries.views[code], holds_text);
      }
      return;
    }
  }
}

// --- Merge ---------------------------------------------------------------------------------------

namespace {

// The First/Last merge of a state of `size` bytes whose last byte is the set flag.
void merge_first_last(uint8_t* into, const uint8_t* from, uint64_t size, uint64_t param) {
  // A source that saw no value changes nothing. For First the target's value wins if it has one,
  // for Last the source's value replaces it. That gives the right answer only when the source's
  // rows come after the target's, so the order of merging matters.
  if (from[size - 1] == 0) return;
  if ((param & 1) != 0 && into[size - 1] != 0) return;
  std::memcpy(into, from, size);
}

template <class T, class Less>
void merge_min_max(uint8_t* into, const uint8_t* from, uint64_t param, Less less) {
  // Without this test the zero bytes of a source that saw no value would be offered as a real 0.
  // After it, the merge is one more offered value.
  if (from[sizeof(T)] == 0) return;
  offer_min_max<T>(into, param, load_field<T>(from), less);
}

Moments load_moments(const uint8_t* state) {
  return Moments{load_field<uint64_t>(state), load_field<double>(state + 8), load_field<double>(state + 16)};
}

}  // namespace

void rowtable_merge_slot(RowTable& table, uint64_t handle, std::span<const uint8_t> source_row,
                         const SideStore& source_side_states, uint64_t slot) {
  const RowSlot& descriptor = slot_at(table, slot);
  const uint64_t size = row_slot_size(descriptor.kind);
  // The source row must have the same layout as this table, since this table's slot offsets are
  // used to read it. Only its length and the tags of side states are verified.
  if (descriptor.offset + size > source_row.size()) stop_slice_end(descriptor.offset + size, source_row.size());
  uint8_t* into = rowtable_slot_state(table, handle, slot);
  const uint8_t* from = source_row.data() + descriptor.offset;
  const uint64_t param = descriptor.param;
  switch (descriptor.kind) {
    case RowSlotKind::Count:
    case RowSlotKind::SumInt: add_i64(into, load_field<int64_t>(from)); return;
    case RowSlotKind::SumFloat: add_f64(into, load_field<double>(from)); return;
    case RowSlotKind::Mean:
      add_f64(into, load_field<double>(from));
      add_i64(into + 8, load_field<int64_t>(from + 8));
      return;
    case RowSlotKind::Std:
    case RowSlotKind::Var: {
      // Means and m2 can't simply be added, as they are relative to different centres, so
      // moments_merge combines the two triples. Sums, counts and the sums of Mean above do add up
      // directly.
      Moments moments = load_moments(into);
      moments_merge(moments, load_moments(from));
      store_field<uint64_t>(into, moments.n);
      store_field<double>(into + 8, moments.mean);
      store_field<double>(into + 16, moments.m2);
      return;
    }
    case RowSlotKind::Corr: {
      CorrSums sums = load_field<CorrSums>(into);
      corr_merge(sums, load_field<CorrSums>(from));
      store_field<CorrSums>(into, sums);
      return;
    }
    case RowSlotKind::MinMaxInt: return merge_min_max<int64_t>(into, from, param, std::less<int64_t>());
    case RowSlotKind::MinMaxFloat: return merge_min_max<double>(into, from, param, std::less<double>());
    case RowSlotKind::MinMaxStr:
      return merge_min_max<StrView>(into, from, param,
                                    [](const StrView& a, const StrView& b) { return view_text(a) < view_text(b); });
    case RowSlotKind::FirstLastInt:
    case RowSlotKind::FirstLastFloat:
    case RowSlotKind::FirstLastBool:
    case RowSlotKind::FirstLastStr: return merge_first_last(into, from, size, param);
    case RowSlotKind::DistinctInt:
    case RowSlotKind::DistinctFloat:
    case RowSlotKind::DistinctStr:
    case RowSlotKind::Median:
    case RowSlotKind::Quantile: {
      // The source's index means something only in the source's own store. Its contents are merged
      // into the state this table opened for the row, and the index in this row stays as it is.
      const uint32_t source_index = load_field<uint32_t>(from);
      if (source_side_states.tag(source_index) != side_tag_of(descriptor.kind)) stop_unreachable(ROW_DESCRIPTORS_AGREE);
      table.side_states.merge_from(side_state_of(table, descriptor.kind, into), source_side_states, source_index);
      return;
    }
  }
}

void rowtable_merge_row(RowTable& table, std::span<const uint8_t> source_row,
                        const SideStore& source_side_states) {
  if (source_row.size() < 8 + table.key_width) stop_slice_end(8 + table.key_width, source_row.size());
  // The stored hash is reused, so both tables must have hashed their keys in the same way. A new
  // row copies the key's bytes, and with a Text key that is the view alone, so the long text
  // behind it must outlive this table too.
  const uint64_t hash = load_field<uint64_t>(source_row.data());
  const uint64_t handle = rowtable_find_or_insert(table, hash, source_row.subspan(8, table.key_width));
  // One insertion can pass the limit by at most one row, so growing afterwards keeps a slot free
  // for the next probe: with 16 slots the 13th row triggers it. The handle stays valid, as a
  // rebuild touches only the index.
  if (table.row_count * 4 > table.index.size() * 3) rowtable_rebuild_index(table);
  // This needs no separate case for a new row. Its states are zero or freshly opened side states,
  // and merging into those yields the source's own result.
  for (uint64_t slot = 0; slot < table.slots.size(); ++slot) {
    rowtable_merge_slot(table, handle, source_row, source_side_states, slot);
  }
}

void rowtable_merge_table(RowTable& table, const RowTable& source) {
  // Source rows come in their append order and the source is only read. Merging several tables in
  // turn must follow the order of their input wherever First or Last slots are present.
  RowCursor cursor = rowtable_rows(source);
  while (auto entry = rowtable_next_row(cursor)) rowtable_merge_row(table, entry->second, source.side_states);
}

BlockVector<BlockVector<uint64_t>> rowtable_partition_rows(const RowTable& table, uint64_t n) {
  if (n == 0) stop_index_out_of_bounds(0, 0);
  BlockVector<BlockVector<uint64_t>> buckets(n);
  RowCursor cursor = rowtable_rows(table);
  while (auto entry = rowtable_next_row(cursor)) {
    // The whole hash modulo n picks the bucket, so hash 23 with n = 4 goes to bucket 3. Equal keys
    // have equal hashes and land in the same bucket number for every table split with the same n,
    // so each number can be merged on its own.
    buckets[load_field<uint64_t>(entry->second.data()) % n].push_back(entry->first);
  }
  return buckets;
}

// --- Emission ------------------------------------------------------------------------------------

namespace {

// The text of a view stored at `at`; an inline string is read where it is stored, not from a copy.
std::string_view stored_view_text(const uint8_t* at) {
  const auto view = load_field<StrView>(at);
  // The text of an inline view begins 4 bytes into it, after the length. Taking it from the row
  // keeps it valid after this function returns, whereas `view` is a local.
  if (view.is_inline()) return std::string_view(reinterpret_cast<const char*>(at + 4), view.length);
  return view_text(view);
}

// One key column's values, a block of BLOCK_LANES rows at a time, encoded into the column's list.
class KeyColumnEmitter {
 public:
  explicit KeyColumnEmitter(const RowKeyColumn& column) : column_(column) {
    // A text key is stored as a view; a wide entry holds no bytes to rebuild a string from.
    if (column.form == KeyForm::Wide && column.kind == Kind::Str) stop_unreachable(ROW_TEXT_KEYS_AS_VIEWS);
    list_.kind = column.form == KeyForm::Text ? Kind::Str : column.kind;
  }

  // Buffers one row's key entry. Text entries are buffered as references into the row or the bytes
  // behind its view, so the table must not change before the block is flushed.
  void push(const uint8_t* row) {
    const uint8_t* entry = row + column_.offset;
    bool valid = false;
    switch (column_.form) {
      case KeyForm::Word:
        words_[pending_] = load_field<uint64_t>(entry);
        valid = entry[8] != 0;
        break;
      case KeyForm::Wide:
        words_[pending_] = load_field<uint64_t>(entry);
        // A Wide key is null exactly when all 16 bytes are zero, so both words are tested, though
        // only the first is emitted as the value.
        valid = (load_field<uint64_t>(entry) | load_field<uint64_t>(entry + 8)) != 0;
        break;
      case KeyForm::Text: {
        valid = entry[16] != 0;
        texts_[pending_] = valid ? stored_view_text(entry) : std::string_view();
        break;
      }
    }
    // A null lane gets a fixed 0, so that leftover bytes of the entry don't reach the encoder.
    if (!valid && column_.form != KeyForm::Text) words_[pending_] = 0;
    // Bits are set only for valid lanes, low bit first: lane 10 sets the value 4 in byte 1. flush
    // clears the mask, because this line can't unset a bit left from the block before.
    if (valid) mask_[pending_ / 8] |= static_cast<uint8_t>(1u << (pending_ % 8));
    has_null_ = has_null_ || !valid;
    if (++pending_ == BLOCK_LANES) flush();
  }

  CellRef finish() {
    // Writes the last, partly filled block. A row count that is a multiple of BLOCK_LANES leaves
    // nothing pending, and no empty block is added.
    if (pending_ > 0) flush();
    return finish_block_list(list_);
  }

 private:
  void flush() {
    const size_t n = pending_;
    // The mask is passed on only if the block had a null; a block without one is encoded with none
    // at all.
    const BlockMask mask = has_null_ ? BlockMask(std::span<const uint8_t>(mask_.data(), mask_.size())) : std::nullopt;
    CellRef cell;
    if (column_.form == KeyForm::Text) {
      const std::span<const std::string_view> texts(texts_.data(), n);
      // The compact form is tried first. It returns no cell when it can't hold these texts, and
      // the block is then stored as views.
      cell = encode_str_sym8_from_views(texts, mask);
      if (!cell) cell = encode_str_views(texts, mask);
    } else if (column_.kind == Kind::Bool) {
      BlockVector<uint8_t> bytes(n);
      for (size_t i = 0; i < n; ++i) bytes[i] = words_[i] != 0;
      cell = encode_bool_block(bytes, mask);
    } else if (column_.kind == Kind::Float) {
      cell = encode_float_block(std::span<const double>(reinterpret_cast<const double*>(words_.data()), n), mask);
    } else {
      cell = encode_int_block(std::span<const int64_t>(reinterpret_cast<const int64_t*>(words_.data()), n), mask);
      // Every kind other than Bool, Float and Str is encoded through its integer, and the cell is
      // then marked with its real kind, so that it doesn't read back as a plain Int.
      if (column_.kind != Kind::Int) set_cell_kind(cell.get(), column_.kind);
    }
    push_block_cell(list_, std::move(cell));
    pending_ = 0;
    has_null_ = false;
    mask_.fill(0);
  }

  RowKeyColumn column_;
  BlockList list_;
  // Fixed buffers of one block, reused from flush to flush. Text columns fill texts_, all others
  // words_, which holds floats and bools as raw 64-bit words.
  std::array<uint64_t, BLOCK_LANES> words_{};
  std::array<std::string_view, BLOCK_LANES> texts_{};
  std::array<uint8_t, MASK_BYTES> mask_{};
  size_t pending_ = 0;
  bool has_null_ = false;
};

// The finished value of one slot state, or none for a null.
OptVal finish_slot(const RowTable& table, const RowSlot& slot, const uint8_t* state, BlockVector<double>& scratch) {
  // The set flag is the last byte of the state, so the size passed must match row_slot_size: 9 for
  // 8-byte values, 17 for views and 2 for a bool.
  auto flagged = [&](uint64_t size) { return state[size - 1] != 0; };
  switch (slot.kind) {
    case RowSlotKind::Count:
    // Counts and sums have no null result: a group that saw no valid value gives 0, while Mean and
    // the flagged kinds below give null.
    case RowSlotKind::SumInt: return Val::of_int(load_field<int64_t>(state));
    case RowSlotKind::SumFloat: return Val::of_float(load_field<double>(state));
    case RowSlotKind::Mean: {
      const uint64_t count = load_field<uint64_t>(state + 8);
      if (count == 0) return std::nullopt;
      return Val::of_float(load_field<double>(state) / static_cast<double>(count));
    }
    case RowSlotKind::Std:
    case RowSlotKind::Var: {
      const std::optional<double> variance = moments_variance(load_moments(state));
      if (!variance) return std::nullopt;
      return Val::of_float(slot.kind == RowSlotKind::Std ? std::sqrt(*variance) : *variance);
    }
    case RowSlotKind::Corr: {
      const std::optional<double> corr = corr_result(load_field<CorrSums>(state));
      if (!corr) return std::nullopt;
      return Val::of_float(*corr);
    }
    case RowSlotKind::MinMaxInt:
    case RowSlotKind::FirstLastInt:
      if (!flagged(9)) return std::nullopt;
      return Val::of_int(load_field<int64_t>(state));
    case RowSlotKind::MinMaxFloat:
    case RowSlotKind::FirstLastFloat:
      if (!flagged(9)) return std::nullopt;
      return Val::of_float(load_field<double>(state));
    case RowSlotKind::FirstLastBool:
      if (!flagged(2)) return std::nullopt;
      return Val::of_bool(state[0] != 0);
    case RowSlotKind::MinMaxStr:
    case RowSlotKind::FirstLastStr:
      if (!flagged(17)) return std::nullopt;
      return Val::of_str(view_text(load_field<StrView>(state)));
    case RowSlotKind::DistinctInt:
    case RowSlotKind::DistinctFloat:
    case RowSlotKind::DistinctStr:
      return Val::of_int(static_cast<int64_t>(table.side_states.count(side_state_of(table, slot.kind, state))));
    case RowSlotKind::Median:
    case RowSlotKind::Quantile: {
      // The buffer is shared by all groups to save allocations, so it has to be emptied before
      // each one. For Quantile, param carries the bits of the fraction as a double, not a flag as
      // for Min/Max and First/Last.
      scratch.clear();
      table.side_states.values_into(side_state_of(table, slot.kind, state), scratch);
      const std::optional<double> result = slot.kind == RowSlotKind::Median
                                               ? median_of(scratch)
                                               : quantile_of(scratch, std::bit_cast<double>(slot.param));
      if (!result) return std::nullopt;
      return Val::of_float(*result);
    }
  }
  stop_unreachable("row slot kinds end at Corr");
}

}  // namespace

std::vector<CellRef> rowtable_emit_keys(const RowTable& table) {
  std::vector<CellRef> columns;
  for (const RowKeyColumn& column : table.key_columns) {
    const uint64_t end = column.offset + key_form_size(column.form);
    if (end > table.row_width) stop_slice_end(end, table.row_width);
    // On the heap, because the emitter carries whole block buffers. Each key column makes its own
    // pass over the table, and as each pass visits the rows in the same order, value i of every
    // column belongs to the same group.
    auto emitter = std::make_unique<KeyColumnEmitter>(column);
    RowCursor cursor = rowtable_rows(table);
    while (auto entry = rowtable_next_row(cursor)) emitter->push(entry->second.data());
    columns.push_back(emitter->finish());
  }
  return columns;
}

std::vector<CellRef> rowtable_emit_aggs(const RowTable& table, std::span<const AggSpec> aggs) {
  // Aggregate i is read from slot i, so the specs must be in slot order. There may be fewer specs
  // than slots, and the slots beyond them are not emitted.
  if (aggs.size() > table.slots.size()) stop_index_out_of_bounds(table.slots.size(), table.slots.size());
  std::vector<ColumnBuilder> builders;
  builders.reserve(aggs.size());
  for (const AggSpec& spec : aggs) builders.push_back(new_agg_builder(spec.kind));
  BlockVector<double> scratch;
  RowCursor cursor = rowtable_rows(table);
  // A single pass fills all aggregate columns. It visits rows in the order rowtable_emit_keys
  // does, so keys and results match by position as long as no row is appended between the two
  // calls.
  while (auto entry = rowtable_next_row(cursor)) {
    const uint8_t* row = entry->second.data();
    for (size_t index = 0; index < aggs.size(); ++index) {
      const RowSlot& slot = table.slots[index];
      const uint64_t end = slot.offset + row_slot_size(slot.kind);
      if (end > table.row_width) stop_slice_end(end, table.row_width);
      OptVal value = finish_slot(table, slot, row + slot.offset, scratch);
      if (value) {
        push_agg_value(builders[index], *value);
      } else {
        // A null still takes a place in its column; leaving it out would shift all later groups
        // against their keys.
        push_null(builders[index]);
      }
    }
  }
  std::vector<CellRef> columns;
  columns.reserve(builders.size());
  for (ColumnBuilder& builder : builders) columns.push_back(finish_agg_builder(std::move(builder)));
  return columns;
}

}  // namespace tarvik
