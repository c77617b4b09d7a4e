#include "exec/rowtable.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>

#include "error.h"
#include "exec/group.h"

namespace tarvik {

namespace {

constexpr uint64_t MIN_INDEX_SLOTS = 16;
static_assert(sizeof(CorrSums) == 48, "the Corr state is n and five sums");

uint64_t next_power_of_two(uint64_t value) noexcept { return value <= 1 ? 1 : std::bit_ceil(value); }

// Places a handle into the first empty slot from the hash's start position.
void enter_in_index(BlockVector<uint64_t>& index, uint64_t hash, uint64_t handle) noexcept {
  const uint64_t mask = index.size() - 1;
  uint64_t position = (hash >> 16) & mask;
  while (index[position] != 0) position = (position + 1) & mask;
  index[position] = (hash & ROW_TAG_MASK) | handle;
}

std::string_view view_text(const StrView& view) {
  const std::optional<std::string_view> text = view.text();
  TARVIK_ASSERT(text.has_value());
  return *text;
}

// Whether two Text keys (17 bytes each) are equal: two nulls always are; valid strings compare by
// length and prefix first and look behind their views only for equal long prefixes.
bool text_keys_equal(const uint8_t* stored, const uint8_t* probe) {
  if (std::memcmp(stored, probe, 17) == 0) return true;
  if (stored[16] != probe[16]) return false;
  if (stored[16] == 0) return true;
  const auto a = load_field<StrView>(stored);
  const auto b = load_field<StrView>(probe);
  if (a.length != b.length) return false;
  if (std::memcmp(a.bytes, b.bytes, STR_VIEW_PREFIX_BYTES) != 0) return false;
  if (a.length <= STR_VIEW_PREFIX_BYTES) return true;
  if (a.is_inline()) return std::memcmp(a.bytes, b.bytes, a.length) == 0;
  return view_text(a) == view_text(b);
}

// Whether n bytes are equal; keys of 8 to 16 bytes (one Word or Wide key) compare as two words.
bool bytes_equal(const uint8_t* a, const uint8_t* b, uint64_t n) noexcept {
  if (n >= 8 && n <= 16) {
    return load_field<uint64_t>(a) == load_field<uint64_t>(b) &&
           load_field<uint64_t>(a + n - 8) == load_field<uint64_t>(b + n - 8);
  }
  return std::memcmp(a, b, n) == 0;
}

SideState new_side_state(RowSlotKind kind) {
  SideState side;
  switch (kind) {
    case RowSlotKind::DistinctInt: side.state.emplace<0>(); break;
    case RowSlotKind::DistinctFloat: side.state.emplace<1>(); break;
    case RowSlotKind::DistinctStr: side.state.emplace<2>(); break;
    default: side.state.emplace<3>(); break;
  }
  return side;
}

SideState::Tag side_tag_of(RowSlotKind kind) {
  switch (kind) {
    case RowSlotKind::DistinctInt: return SideState::Tag::IntSet;
    case RowSlotKind::DistinctFloat: return SideState::Tag::FloatSet;
    case RowSlotKind::DistinctStr: return SideState::Tag::StrSet;
    default: return SideState::Tag::Values;
  }
}

// The side state a side slot's state bytes name, checked against the slot's kind.
SideState& side_state_of(RowTable& table, RowSlotKind kind, const uint8_t* state) {
  const uint32_t side_index = load_field<uint32_t>(state);
  if (side_index >= table.side_states.size()) stop_index_out_of_bounds(side_index, table.side_states.size());
  SideState& side = table.side_states[side_index];
  if (side.tag() != side_tag_of(kind)) stop_unreachable(ROW_SIDE_KIND_FIXED);
  return side;
}

// The Min/Max rule on a state of a value then a set flag; equal values keep the stored one.
template <class T, class Less>
void offer_min_max(uint8_t* state, uint64_t param, const T& value, Less less) {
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
  if ((param & 1) != 0 && state[sizeof(T)] != 0) return;
  store_field<T>(state, value);
  state[sizeof(T)] = 1;
}

void add_i64(uint8_t* at, int64_t n) {
  store_field<uint64_t>(at, load_field<uint64_t>(at) + static_cast<uint64_t>(n));
}
void add_f64(uint8_t* at, double value) { store_field<double>(at, load_field<double>(at) + value); }

void push_moments(uint8_t* state, double value) {
  Moments moments{load_field<uint64_t>(state), load_field<double>(state + 8), load_field<double>(state + 16)};
  moments_push(moments, value);
  store_field<uint64_t>(state, moments.n);
  store_field<double>(state + 8, moments.mean);
  store_field<double>(state + 16, moments.m2);
}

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
  if (table.keys_bytewise) return bytes_equal(row + 8, key.data(), table.key_width);
  for (const RowKeyColumn& column : table.key_columns) {
    const uint64_t size = key_form_size(column.form);
    if (column.offset < 8 || column.offset + size > table.row_width) stop_slice_end(column.offset + size, table.row_width);
    if (column.offset - 8 + size > key.size()) stop_slice_end(column.offset - 8 + size, key.size());
    const uint8_t* stored = row + column.offset;
    const uint8_t* probe = key.data() + (column.offset - 8);
    const bool equal = column.form == KeyForm::Text ? text_keys_equal(stored, probe) : bytes_equal(stored, probe, size);
    if (!equal) return false;
  }
  return true;
}

uint64_t key_form_size(KeyForm form) {
  switch (form) {
    case KeyForm::Word: return 9;
    case KeyForm::Wide: return 16;
    case KeyForm::Text: return 17;
  }
  stop_unreachable("key forms are Word, Wide and Text");
}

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

RowPage& RowPage::operator=(RowPage&& other) noexcept {
  if (this != &other) {
    if (bytes_) dealloc_block_entry(bytes_, 64, ROW_PAGE_BYTES);
    bytes_ = std::exchange(other.bytes_, nullptr);
    used = other.used;
  }
  return *this;
}

RowPage::~RowPage() {
  if (bytes_) dealloc_block_entry(bytes_, 64, ROW_PAGE_BYTES);
}

// --- Creation ------------------------------------------------------------------------------------

namespace {

RowTable table_over(const AccRowLayout& layout, uint64_t index_slots) {
  // A row must start below 64 KiB and fit its page after page 0's reserved word.
  TARVIK_ASSERT(layout.row_width >= 8 + layout.key_width && layout.row_width % 8 == 0);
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
  const uint64_t wanted = expected_rows > (uint64_t{1} << 62) ? uint64_t{1} << 63 : next_power_of_two(expected_rows * 2);
  return table_over(layout, std::max(MIN_INDEX_SLOTS, wanted));
}

RowGroupWorker rowtable_new_for_group(const AccRowLayout& layout) {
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
  if (position >= table.index.size()) stop_index_out_of_bounds(position, table.index.size());
  TARVIK_ASSERT(table.index[position] == 0);
  if (key.size() < table.key_width) stop_slice_end(table.key_width, key.size());
  const uint64_t width = table.row_width;
  if (table.pages.empty() || table.pages.back().used + width > ROW_PAGE_BYTES) {
    RowPage& page = table.pages.emplace_back();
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
  std::memset(row + 8 + table.key_width, 0, width - 8 - table.key_width);
  page.used += width;
  table.row_count += 1;
  for (const RowSlot& slot : table.slots) {
    if (!is_side_kind(slot.kind)) continue;
    store_field<uint32_t>(row + slot.offset, static_cast<uint32_t>(table.side_states.size()));
    table.side_states.push_back(new_side_state(slot.kind));
  }
  const uint64_t handle = (((table.pages.size() - 1) << 16) | start) >> 3;
  table.index[position] = (hash & ROW_TAG_MASK) | handle;
  return handle;
}

void rowtable_rebuild_index(RowTable& table) {
  BlockVector<uint64_t> index(std::max<uint64_t>(table.index.size() * 2, MIN_INDEX_SLOTS), 0);
  RowCursor cursor = rowtable_rows(table);
  while (auto entry = rowtable_next_row(cursor)) {
    enter_in_index(index, load_field<uint64_t>(entry->second.data()), entry->first);
  }
  table.index.swap(index);
}

std::optional<std::pair<uint64_t, std::span<const uint8_t>>> rowtable_next_row(RowCursor& cursor) {
  const RowTable& table = *cursor.table;
  while (cursor.page < table.pages.size()) {
    const RowPage& page = table.pages[cursor.page];
    if (cursor.offset + table.row_width <= page.used) {
      const uint64_t handle = ((cursor.page << 16) | cursor.offset) >> 3;
      std::span<const uint8_t> bytes(page.data() + cursor.offset, table.row_width);
      cursor.offset += table.row_width;
      return std::pair{handle, bytes};
    }
    cursor.page += 1;
    cursor.offset = 0;
  }
  return std::nullopt;
}

// --- Slot updates --------------------------------------------------------------------------------

uint8_t* rowtable_slot_state(RowTable& table, uint64_t handle, uint64_t slot) {
  const RowSlot& descriptor = slot_at(table, slot);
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
      if (value == value) offer_min_max<double>(state, descriptor.param, value, std::less<double>());
      return;
    case RowSlotKind::FirstLastFloat: offer_first_last<double>(state, descriptor.param, value); return;
    case RowSlotKind::DistinctFloat: {
      auto& set = std::get<1>(side_state_of(table, descriptor.kind, state).state);
      i64_set_insert(set, std::bit_cast<uint64_t>(value));
      return;
    }
    case RowSlotKind::Median:
    case RowSlotKind::Quantile:
      std::get<3>(side_state_of(table, descriptor.kind, state).state).push_back(value);
      return;
    default: input_fixed();
  }
}

void rowtable_update_i64(RowTable& table, uint64_t handle, uint64_t slot, int64_t value) {
  const RowSlot& descriptor = slot_at(table, slot);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  switch (descriptor.kind) {
    case RowSlotKind::Count: add_i64(state, 1); return;
    case RowSlotKind::SumInt: add_i64(state, value); return;
    case RowSlotKind::Mean: push_mean(state, static_cast<double>(value)); return;
    case RowSlotKind::Std:
    case RowSlotKind::Var: push_moments(state, static_cast<double>(value)); return;
    case RowSlotKind::MinMaxInt: offer_min_max<int64_t>(state, descriptor.param, value, std::less<int64_t>()); return;
    case RowSlotKind::FirstLastInt: offer_first_last<int64_t>(state, descriptor.param, value); return;
    case RowSlotKind::DistinctInt: {
      auto& set = std::get<0>(side_state_of(table, descriptor.kind, state).state);
      i64_set_insert(set, static_cast<uint64_t>(value));
      return;
    }
    case RowSlotKind::Median:
    case RowSlotKind::Quantile:
      std::get<3>(side_state_of(table, descriptor.kind, state).state).push_back(static_cast<double>(value));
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
      offer_min_max<StrView>(state, descriptor.param, value,
                             [](const StrView& a, const StrView& b) { return view_text(a) < view_text(b); });
      return;
    case RowSlotKind::FirstLastStr: offer_first_last<StrView>(state, descriptor.param, value); return;
    case RowSlotKind::DistinctStr: {
      auto& set = std::get<2>(side_state_of(table, descriptor.kind, state).state);
      const std::string_view text = view_text(value);
      if (!str_set_contains(set, text)) str_set_insert(set, BlockString(text));
      return;
    }
    default: input_fixed();
  }
}

void rowtable_update_bool(RowTable& table, uint64_t handle, uint64_t slot, uint8_t value) {
  const RowSlot& descriptor = slot_at(table, slot);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  switch (descriptor.kind) {
    case RowSlotKind::Count: add_i64(state, 1); return;
    case RowSlotKind::FirstLastBool: offer_first_last<uint8_t>(state, descriptor.param, value != 0); return;
    case RowSlotKind::DistinctInt: {
      auto& set = std::get<0>(side_state_of(table, descriptor.kind, state).state);
      i64_set_insert(set, value != 0 ? 1 : 0);
      return;
    }
    default: input_fixed();
  }
}

void rowtable_update_pair(RowTable& table, uint64_t handle, uint64_t slot, double x, double y) {
  if (slot_at(table, slot).kind != RowSlotKind::Corr) stop_unreachable(ROW_PAIR_ONLY);
  uint8_t* state = rowtable_slot_state(table, handle, slot);
  CorrSums sums = load_field<CorrSums>(state);
  corr_push(sums, x, y);
  store_field<CorrSums>(state, sums);
}

void rowtable_not_count_slot(const RowTable& table, uint64_t slot) {
  slot_at(table, slot);
  input_fixed();
}

void rowtable_add_count(RowTable& table, uint64_t handle, uint64_t slot, int64_t n) {
  const RowSlot& descriptor = slot_at(table, slot);
  if (descriptor.offset + 8 > table.row_width) stop_slice_end(descriptor.offset + 8, table.row_width);
  add_i64(table.row(handle) + descriptor.offset, n);
}

void rowtable_add_mean_run(RowTable& table, uint64_t handle, uint64_t slot, int64_t n, double sum) {
  const RowSlot& descriptor = slot_at(table, slot);
  if (descriptor.offset + 16 > table.row_width) stop_slice_end(descriptor.offset + 16, table.row_width);
  uint8_t* state = table.row(handle) + descriptor.offset;
  add_f64(state, sum);
  add_i64(state + 8, n);
}

}  // namespace tarvik
