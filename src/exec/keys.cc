#include "exec/keys.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitpack.h"
#include "budget.h"
#include "decode.h"
#include "error.h"
#include "exec/parallel.h"
#include "exec/vm.h"
#include "mask.h"
#include "runtime.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {

// --- Key values ----------------------------------------------------------------------------------

RowKey key_of_row(std::span<const KeyValueList> columns, uint64_t row) {
  const auto at = [row](const KeyValueList& column) {
    if (row >= column.size()) stop_index_out_of_bounds(row, column.size());
    return column[row];
  };
  if (columns.size() == 1) return RowKey::one(at(columns[0]));
  if (columns.size() == 2) {
    const KeyValue first = at(columns[0]);
    return RowKey::two(first, at(columns[1]));
  }
  std::vector<KeyValue> values;
  values.reserve(columns.size());
  for (const KeyValueList& column : columns) values.push_back(at(column));
  return RowKey::many(std::move(values));
}

void fold_sym8_key_hash(Sym8KeyHashState& state, uint64_t lane, uint64_t symbol) {
  bool valid = true;
  if (state.has_nulls) {
    const uint64_t byte = lane / 8;
    if (byte >= state.mask.size()) stop_index_out_of_bounds(byte, state.mask.size());
    valid = (state.mask[byte] >> (lane % 8)) & 1;
  }
  const uint64_t row = state.first_row + lane;
  if (row >= state.row_hashes.size()) stop_index_out_of_bounds(row, state.row_hashes.size());
  uint64_t& hash = state.row_hashes[row];
  if (!valid) {
    hash = key_hash_step(hash, 0);
    return;
  }
  hash = key_hash_step(hash, 1);
  // The word holds the string's first byte highest; reversed, it is the string's little-endian word.
  if (symbol != 0) hash = key_hash_step(hash, __builtin_bswap64(symbol));
}

// --- Key-id dictionary ---------------------------------------------------------------------------

namespace {

constexpr size_t ID_INDEX_MIN_SLOTS = 64;
// The budget is read from the system (a few file reads), so only lists of at least 1M key values
// consult it; smaller ones cannot matter to it.
constexpr uint64_t BUDGET_CHECK_FROM_BYTES = uint64_t{16} << 20;
// Room for n more key values, refused when their bytes overflow or pass the memory budget: a
// column of 2^48 lanes read from a file must not end the process in the allocator.
void reserve_key_values(KeyValueList& out, uint64_t n) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(n, sizeof(KeyValue), &bytes)) stop_memory_budget();
  if (bytes >= BUDGET_CHECK_FROM_BYTES && bytes > detect_memory_limit()) stop_memory_budget();
  out.reserve(out.size() + n);
}

// Equality of two byte strings of the same length; strings of up to 16 bytes are compared as two
// overlapping words, without a call.
bool same_bytes(const char* left, const char* right, size_t length) noexcept {
  if (length < 8 || length > 16) return std::memcmp(left, right, length) == 0;
  const auto* a = reinterpret_cast<const uint8_t*>(left);
  const auto* b = reinterpret_cast<const uint8_t*>(right);
  return load_field<uint64_t>(a) == load_field<uint64_t>(b) &&
         load_field<uint64_t>(a + length - 8) == load_field<uint64_t>(b + length - 8);
}

uint64_t sip13(SipKey key, std::string_view bytes) noexcept { return siphash(key, bytes, 1, 3); }

}  // namespace

size_t KeyIdDict::AddressHash::operator()(const Cell* cell) const noexcept {
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell));
  return sip13(key, std::string_view(reinterpret_cast<const char*>(&address), sizeof address));
}

KeyIdDict::KeyIdDict() : key_(random_sip_key()), dict_cache_(0, AddressHash{key_}) {}

// The finished string key hash: the same hash as the engine's other string tables.
uint64_t KeyIdDict::string_hash(std::string_view bytes) noexcept { return hash_key(bytes); }

std::optional<uint64_t> KeyIdDict::find_id(std::string_view bytes, uint64_t hash) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const IdSlot& entry = slots_[slot];
    if (entry.id_plus_one == 0) return std::nullopt;
    if (entry.hash != hash) continue;
    if (entry.length == bytes.size() && same_bytes(bytes_.data() + entry.start, bytes.data(), bytes.size())) {
      return entry.id_plus_one - 1;
    }
  }
}

void KeyIdDict::grow_id_index() {
  const size_t slot_count = slots_.empty() ? ID_INDEX_MIN_SLOTS : slots_.size() * 2;
  BlockVector<IdSlot> grown(slot_count, IdSlot{0, 0, 0, 0});
  const size_t mask = slot_count - 1;
  for (const IdSlot& entry : slots_) {
    if (entry.id_plus_one == 0) continue;
    size_t slot = entry.hash & mask;
    while (grown[slot].id_plus_one != 0) slot = (slot + 1) & mask;
    grown[slot] = entry;
  }
  slots_.swap(grown);
}

uint64_t KeyIdDict::insert_id(std::string_view bytes, uint64_t hash) {
  const uint64_t id = id_count();
  // At most half full: linear probes stay short.
  if ((id + 1) * 2 > slots_.size()) grow_id_index();
  const size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  while (slots_[slot].id_plus_one != 0) slot = (slot + 1) & mask;
  const uint64_t start = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  slots_[slot] = IdSlot{hash, start, bytes.size(), id + 1};
  ++id_count_;
  return id;
}

KeyValue KeyIdDict::id(std::string_view bytes) {
  if (const std::optional<uint64_t> word = pack_short_str(bytes)) return key_value(*word, KeyTag::ShortStr);
  const uint64_t hash = string_hash(bytes);
  if (const std::optional<uint64_t> found = find_id(bytes, hash)) return key_value(*found, KeyTag::StrId);
  return key_value(insert_id(bytes, hash), KeyTag::StrId);
}

KeyValue KeyIdDict::id_ro(std::string_view bytes) const {
  if (const std::optional<uint64_t> word = pack_short_str(bytes)) return key_value(*word, KeyTag::ShortStr);
  const std::optional<uint64_t> found = find_id(bytes, string_hash(bytes));
  if (!found) stop(ID_NOT_PRIMED);
  return key_value(*found, KeyTag::StrId);
}

SharedKeyValues KeyIdDict::cached_dict_ids(Cell* dictionary) {
  if (const auto hit = dict_cache_.find(dictionary); hit != dict_cache_.end()) return hit->second.ids;
  // The entries' bytes are read in place, each valid one through id, a null entry as the null key.
  auto ids = std::allocate_shared<KeyValueList>(BlockAllocator<KeyValueList>());
  reserve_key_values(*ids, dictionary->lanes);
  str_leaf_key_values(dictionary, *this, *ids);
  dict_cache_.emplace(dictionary, CachedDictIds{CellRef::share(dictionary), ids});
  return ids;
}

SharedKeyValues KeyIdDict::cached_dict_ids_ro(const Cell* dictionary) const {
  const auto hit = dict_cache_.find(dictionary);
  if (hit == dict_cache_.end()) stop(DICT_NOT_PRIMED);
  return hit->second.ids;
}

void KeyIdDict::reset() noexcept {
  bytes_.clear();
  id_count_ = 0;
  std::fill(slots_.begin(), slots_.end(), IdSlot{0, 0, 0, 0});
  dict_cache_.clear();
}

KeyIdDictUse::KeyIdDictUse(KeyIdDict& dictionary) : dictionary_(dictionary) {
  if (dictionary.in_use_) stop(KEY_ID_DICT_IN_USE);
  dictionary.in_use_ = true;
}

// --- Column key values ---------------------------------------------------------------------------

namespace {

constexpr std::string_view STR_VISIT = "leaf_str_visit";
constexpr std::string_view NOT_PRECOMPUTED =
    "block_ids_ro reached a block plan_blocks should have routed to BlockPlan::Precomputed";

// Appends one key value per lane: value_of(lane) for a valid lane, the null key value for a lane
// the mask clears. Without a mask no lane's validity is tested.
template <class ValueOf>
void push_lanes(KeyValueList& out, uint64_t lanes, const uint8_t* mask, ValueOf&& value_of) {
  const size_t first = out.size();
  out.resize(first + lanes);
  KeyValue* target = out.data() + first;
  if (mask == nullptr) {
    for (uint64_t lane = 0; lane < lanes; ++lane) target[lane] = value_of(lane);
    return;
  }
  for (uint64_t lane = 0; lane < lanes; ++lane) target[lane] = mask_bit(mask, lane) ? value_of(lane) : NULL_KEY_VALUE;
}

// Appends the key values of one block of a non-Str column through `visit` (a leaf visitor of
// scratch.h), so that the values pass from the decoded block to the key values while they are
// still in cache. `values` and `mask` are the caller's scratch, reused block after block.
template <class Value, class Visit, class Payload>
void push_block_keys(const Block& block, KeyTag tag, KeyValueList& out, BlockVector<Value>& values,
                     BlockVector<uint8_t>& mask, Visit&& visit, Payload&& payload) {
  const bool has_nulls = visit(leaf_of(block), block.lanes, values, mask);
  // A damaged leaf that yields another lane count must not misplace the following rows.
  if (values.size() != block.lanes) stop_assert_eq(values.size(), block.lanes);
  const Value* lane_values = values.data();
  push_lanes(out, block.lanes, has_nulls ? mask.data() : nullptr,
             [&](uint64_t lane) { return key_value(payload(lane_values[lane]), tag); });
}

// The key values of the blocks of a Bool, Int-like or Float column: for_each(push) calls push(block)
// for each block to append (Table columns are refused by the block split).
template <class ForEachBlock>
void flat_blocks_key_values(Kind kind, KeyValueList& out, ForEachBlock&& for_each) {
  auto keys_by = [&]<class Value>(KeyTag tag, auto visit, auto payload) {
    BlockVector<Value> values;
    BlockVector<uint8_t> mask;
    for_each([&](const Block& block) { push_block_keys<Value>(block, tag, out, values, mask, visit, payload); });
  };
  switch (kind) {
    case Kind::Bool:
      return keys_by.template operator()<uint8_t>(KeyTag::Bool, leaf_into_bool,
                                                  [](uint8_t value) -> uint64_t { return value; });
    case Kind::Float:
      return keys_by.template operator()<double>(KeyTag::Float, leaf_into_float,
                                                 [](double value) { return std::bit_cast<uint64_t>(value); });
    default:
      return keys_by.template operator()<int64_t>(KeyTag::Int, leaf_into_int,
                                                  [](int64_t value) { return static_cast<uint64_t>(value); });
  }
}

// Bool, Int-like and Float columns (and Table ones, which the block split refuses).
void flat_key_values(const Cell* column, Kind kind, KeyValueList& out) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  flat_blocks_key_values(kind, out, [&](auto&& push) {
    for (const Block& block : blocks) push(block);
  });
}

// Where the key values of strings and dictionary cells come from: the owner thread interns
// (planning, serial encoding), a scan thread only looks up what the owner primed.
struct InterningLookup {
  KeyIdDict& dictionary;
  KeyValue str(std::string_view bytes) const { return dictionary.id(bytes); }
  SharedKeyValues dict_ids(Cell* cell) const { return dictionary.cached_dict_ids(cell); }
};
struct ReadOnlyLookup {
  const KeyIdDict& dictionary;
  KeyValue str(std::string_view bytes) const { return dictionary.id_ro(bytes); }
  SharedKeyValues dict_ids(const Cell* cell) const { return dictionary.cached_dict_ids_ro(cell); }
};

// Dict and GlobalDict lanes: the entry of each valid lane's code in the dictionary's key values.
template <class Lookup>
void push_dictionary_codes(KeyValueList& out, const Cell* cell, Cell* dictionary, size_t code_width,
                           const uint8_t* mask, const Lookup& lookup) {
  const SharedKeyValues entries = lookup.dict_ids(dictionary);
  const KeyValue* table = entries->data();
  const size_t entry_count = entries->size();
  const uint8_t* codes = payload_span_checked(cell, cell->lanes * code_width);
  push_lanes(out, cell->lanes, mask, [&](uint64_t lane) {
    const uint32_t code = load_code(codes, code_width, lane);
    if (code >= entry_count) stop_index_out_of_bounds(code, entry_count);
    return table[code];
  });
}

// Appends the key values of a Str cell whose encoding has a direct path (Constant, Dict,
// GlobalDict, Sym8, Sym8For); answers false, appending nothing, for any other encoding. A
// constant is looked up once, dictionary entries once per dictionary, string words never.
template <class Lookup>
bool direct_str_key_values(const Cell* cell, const Lookup& lookup, KeyValueList& out) {
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  const uint8_t* mask = cell_mask(cell);
  const uint64_t lanes = cell->lanes;
  switch (encoding) {
    case Encoding::Constant: {
      if (mask != nullptr) check_masked_lanes(lanes);
      const KeyValue key = lookup.str(constant_str_bytes(cell));
      push_lanes(out, lanes, mask, [key](uint64_t) { return key; });
      return true;
    }
    case Encoding::Dict: {
      if (mask != nullptr) check_masked_lanes(lanes);
      const size_t code_width = dict_code_width(cell);  // stops for a Dict without its dictionary
      push_dictionary_codes(out, cell, inline_child(cell), code_width, mask, lookup);
      return true;
    }
    case Encoding::GlobalDict: {
      if (mask != nullptr) check_masked_lanes(lanes);
      Cell* dictionary = inline_child(cell);
      if (dictionary == nullptr) stop(GLOBAL_DICT_UNLOADED);
      push_dictionary_codes(out, cell, dictionary, global_dict_code_width(cell), mask, lookup);
      return true;
    }
    case Encoding::Sym8: {
      if (mask != nullptr) check_masked_lanes(lanes);
      const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
      push_lanes(out, lanes, mask, [words](uint64_t lane) {
        return key_value(load_field<uint64_t>(words + lane * sizeof(uint64_t)), KeyTag::ShortStr);
      });
      return true;
    }
    case Encoding::Sym8For: {
      if (mask != nullptr) check_masked_lanes(lanes);
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      if (frame.width == 0) {
        const KeyValue key = key_value(frame.base, KeyTag::ShortStr);
        push_lanes(out, lanes, mask, [key](uint64_t) { return key; });
        return true;
      }
      // The unpacking loop fused with a lane step that keeps its own lane number.
      const size_t first = out.size();
      out.resize(first + lanes);
      KeyValue* target = out.data() + first;
      uint64_t lane = 0;
      unpack_bits_each(frame.packed, frame.width, lanes, [&](uint64_t offset) {
        const bool valid = mask == nullptr || mask_bit(mask, lane);
        target[lane] = valid ? key_value(frame.base + offset, KeyTag::ShortStr) : NULL_KEY_VALUE;
        ++lane;
      });
      return true;
    }
    default:
      return false;
  }
}

// The visit consumer of the general path: every valid lane's bytes through the dictionary, into
// the block's slots of the output.
struct InternLaneConsumer {
  KeyIdDict& dictionary;
  KeyValue* target;
  uint64_t lanes;
  KeyValue& at(uint64_t lane) const {
    if (lane >= lanes) stop_index_out_of_bounds(lane, lanes);
    return target[lane];
  }
  void value(uint64_t lane, std::string_view bytes) { at(lane) = dictionary.id(bytes); }
  void null(uint64_t lane) { at(lane) = NULL_KEY_VALUE; }
};

// Any Str cell, block by block through the string-leaf visit.
void general_str_key_values(const Cell* cell, KeyIdDict& dictionary, KeyValueList& out) {
  BlockPieces blocks;
  split_vector_blocks(cell, blocks);
  BlockVector<uint8_t> scratch;
  for (const Block& block : blocks) {
    if (block.tag == BlockTag::Cell && block.cell()->kind != Kind::Str) stop_kind_mismatch(STR_VISIT);
    // The visit hands over every lane of the block exactly once.
    const size_t first = out.size();
    out.resize(first + block.lanes);
    InternLaneConsumer consumer{dictionary, out.data() + first, block.lanes};
    leaf_str_visit(leaf_of(block), block.lanes, scratch, consumer);
  }
}

}  // namespace

void str_leaf_key_values(const Cell* leaf, KeyIdDict& dictionary, KeyValueList& out) {
  if (leaf->kind != Kind::Str) stop_kind_mismatch(STR_VISIT);
  if (encoding_from_byte(static_cast<uint8_t>(leaf->encoding)) == Encoding::Directory) {
    // A Directory nested in a Str column: its leaves in order.
    for (const Cell* child : directory_children(leaf)) str_leaf_key_values(child, dictionary, out);
    return;
  }
  if (direct_str_key_values(leaf, InterningLookup{dictionary}, out)) return;
  general_str_key_values(leaf, dictionary, out);
}

void column_key_values(const Cell* column, KeyIdDict& dictionary, KeyValueList& out) {
  out.clear();
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  encoding_from_byte(static_cast<uint8_t>(column->encoding));
  reserve_key_values(out, column->lanes);
  if (kind != Kind::Str) return flat_key_values(column, kind, out);
  str_leaf_key_values(column, dictionary, out);
}

void block_key_values(const Block& block, Kind kind, KeyValueList& out) {
  if (kind == Kind::Str || kind == Kind::Table) stop_kind_mismatch("block_key_values");
  flat_blocks_key_values(kind, out, [&](auto&& push) { push(block); });
}

// --- Key runs ------------------------------------------------------------------------------------

namespace {

// Calls on_stretch(key, first lane, length) for each maximal stretch of equal key values among
// lanes 0 to lanes - 1, in lane order, while it answers true; answers false once it did not.
template <class OnStretch>
bool for_each_key_stretch(const KeyValueList& values, uint64_t lanes, OnStretch&& on_stretch) {
  if (lanes > values.size()) stop_index_out_of_bounds(values.size(), values.size());
  uint64_t first = 0;
  for (uint64_t lane = 1; lane <= lanes; ++lane) {
    if (lane < lanes && values[lane] == values[first]) continue;
    if (!on_stretch(values[first], first, lane - first)) return false;
    first = lane;
  }
  return true;
}

// Appends a run, or lengthens the last one when it holds the same key and ends where this starts.
// Empty runs are left out: a block of no rows adds nothing.
void push_run(KeyRuns& runs, const KeyValue& key, uint64_t start, uint64_t len) {
  if (len == 0) return;
  if (!runs.empty()) {
    KeyRun& last = runs.back();
    if (last.key == key && last.start + last.len == start) {
      last.len += len;
      return;
    }
  }
  runs.push_back(KeyRun{key, start, len});
}

void push_stretches(KeyRuns& runs, const KeyValueList& values, uint64_t lanes, uint64_t cursor) {
  for_each_key_stretch(values, lanes, [&](const KeyValue& key, uint64_t first, uint64_t len) {
    push_run(runs, key, cursor + first, len);
    return true;
  });
}

// The workers of a key scan: the effective worker count, never more than the cores there are.
uint64_t key_scan_workers() {
  const uint64_t workers = effective_worker_count();
  const uint64_t cores = available_cores();
  return cores == 0 ? workers : std::min(workers, cores);
}

}  // namespace

BlockVector<CellRef> key_blocks(const Cell* column) {
  BlockVector<CellRef> blocks;
  if (encoding_from_byte(static_cast<uint8_t>(column->encoding)) != Encoding::Directory) {
    blocks.push_back(CellRef::share(const_cast<Cell*>(column)));
    return blocks;
  }
  const std::span<Cell* const> children = directory_children(column);
  blocks.reserve(children.size());
  for (Cell* child : children) blocks.push_back(CellRef::share(child));
  return blocks;
}

BlockVector<BlockPlan> plan_blocks(std::span<const CellRef> blocks, KeyIdDict& dictionary) {
  BlockVector<BlockPlan> plans;
  plans.reserve(blocks.size());
  for (const CellRef& block : blocks) {
    if (kind_from_byte(static_cast<uint8_t>(block->kind)) != Kind::Str) {
      plans.emplace_back(ScanRo{});
      continue;
    }
    switch (encoding_from_byte(static_cast<uint8_t>(block->encoding))) {
      case Encoding::Constant: {
        const KeyValue key = dictionary.id(constant_str_bytes(block.get()));
        if (cell_mask(block.get()) == nullptr) {
          plans.emplace_back(ConstantRun{block->lanes, key});
        } else {
          plans.emplace_back(ScanRo{});
        }
        break;
      }
      case Encoding::Dict:
      case Encoding::GlobalDict: {
        Cell* child = inline_child(block.get());
        if (block->encoding == Encoding::Dict) {
          dict_code_width(block.get());  // stops for a Dict without its dictionary
        } else if (child == nullptr) {
          stop(GLOBAL_DICT_UNLOADED);
        }
        dictionary.cached_dict_ids(child);
        plans.emplace_back(ScanRo{});
        break;
      }
      case Encoding::Sym8:
      case Encoding::Sym8For:
        plans.emplace_back(ScanRo{});
        break;
      default: {
        Precomputed precomputed;
        column_key_values(block.get(), dictionary, precomputed.values);
        plans.emplace_back(std::move(precomputed));
        break;
      }
    }
  }
  return plans;
}

void block_ids_ro(const Cell* block, const KeyIdDict& dictionary, KeyValueList& out) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(block->kind));
  reserve_key_values(out, block->lanes);
  if (kind != Kind::Str) return flat_key_values(block, kind, out);
  if (!direct_str_key_values(block, ReadOnlyLookup{dictionary}, out)) stop_unreachable(NOT_PRECOMPUTED);
}

KeyRuns key_chunk_runs(std::span<const CellRef> blocks, std::span<const BlockPlan> plans, uint64_t first_row,
                       const KeyIdDict& dictionary) {
  if (plans.size() != blocks.size()) stop_assert_eq(plans.size(), blocks.size());
  KeyRuns runs;
  KeyValueList scratch;
  uint64_t cursor = first_row;
  for (size_t index = 0; index < blocks.size(); ++index) {
    const uint64_t lanes = blocks[index]->lanes;
    const BlockPlan& plan = plans[index];
    if (const auto* constant = std::get_if<ConstantRun>(&plan)) {
      push_run(runs, constant->key, cursor, constant->lanes);
    } else if (const auto* precomputed = std::get_if<Precomputed>(&plan)) {
      push_stretches(runs, precomputed->values, lanes, cursor);
    } else {
      scratch.clear();
      block_ids_ro(blocks[index].get(), dictionary, scratch);
      push_stretches(runs, scratch, lanes, cursor);
    }
    cursor += lanes;
  }
  return runs;
}

BlockVector<KeyChunk> split_key_chunks(std::span<const uint64_t> block_lanes, uint64_t workers) {
  BlockVector<KeyChunk> chunks;
  if (block_lanes.empty()) return chunks;
  uint64_t total = 0;
  for (uint64_t lanes : block_lanes) total += lanes;
  const uint64_t parts = std::max<uint64_t>(workers, 1);
  const uint64_t target = std::max<uint64_t>(total / parts + (total % parts != 0 ? 1 : 0), 1);
  size_t first_block = 0;
  uint64_t first_row = 0;
  uint64_t row = 0;
  uint64_t gathered = 0;
  for (size_t block = 0; block + 1 < block_lanes.size(); ++block) {
    gathered += block_lanes[block];
    row += block_lanes[block];
    if (gathered < target) continue;
    chunks.push_back(KeyChunk{first_block, block + 1, first_row});
    first_block = block + 1;
    first_row = row;
    gathered = 0;
  }
  chunks.push_back(KeyChunk{first_block, block_lanes.size(), first_row});
  return chunks;
}

KeyRuns encode_key_columns_parallel(const Cell* column) {
  KeyIdDictUse use(thread_vm().key_ids);
  KeyIdDict& dictionary = *use;
  const BlockVector<CellRef> blocks = key_blocks(column);
  const BlockVector<BlockPlan> plans = plan_blocks(blocks, dictionary);
  const uint64_t workers = key_scan_workers();
  if (workers < 2 || blocks.size() < 2) return key_chunk_runs(blocks, plans, 0, dictionary);

  BlockVector<uint64_t> block_lanes;
  block_lanes.reserve(blocks.size());
  for (const CellRef& block : blocks) block_lanes.push_back(block->lanes);
  BlockVector<KeyChunk> chunks = split_key_chunks(block_lanes, workers);
  const uint64_t chunk_count = chunks.size();
  // From here to the last join the dictionary is only read, by every scan thread at once.
  const KeyIdDict& shared = dictionary;
  const std::span<const CellRef> all_blocks(blocks);
  const std::span<const BlockPlan> all_plans(plans);
  BlockVector<KeyRuns> chunk_runs = scoped_map(std::move(chunks), chunk_count, [&](KeyChunk chunk) {
    // Headers freed on a scan thread go back to the allocator before the thread ends.
    struct DrainOnExit {
      ~DrainOnExit() { drain_cell_free_list(); }
    } drain;
    const size_t count = chunk.end_block - chunk.first_block;
    return key_chunk_runs(all_blocks.subspan(chunk.first_block, count), all_plans.subspan(chunk.first_block, count),
                          chunk.first_row, shared);
  });
  KeyRuns runs;
  for (const KeyRuns& part : chunk_runs) {
    for (const KeyRun& run : part) push_run(runs, run.key, run.start, run.len);
  }
  return runs;
}

bool key_runs_within_limit(const Cell* column, uint64_t limit) {
  KeyIdDictUse use(thread_vm().key_ids);
  KeyIdDict& dictionary = *use;
  const BlockVector<CellRef> blocks = key_blocks(column);
  uint64_t count = 0;
  bool have_last = false;
  KeyValue last_key = NULL_KEY_VALUE;
  uint64_t last_end = 0;
  // A candidate run continues the last one when it holds the same key and starts where it ended.
  const auto candidate = [&](const KeyValue& key, uint64_t start, uint64_t len) {
    if (len == 0) return true;
    if (!(have_last && last_key == key && last_end == start)) ++count;
    have_last = true;
    last_key = key;
    last_end = start + len;
    return count <= limit;
  };
  KeyValueList scratch;
  uint64_t block_row = 0;
  for (const CellRef& block : blocks) {
    encoding_from_byte(static_cast<uint8_t>(block->encoding));
    const uint64_t lanes = block->lanes;
    if (block->encoding == Encoding::Constant && cell_mask(block.get()) == nullptr &&
        kind_from_byte(static_cast<uint8_t>(block->kind)) == Kind::Str) {
      if (!candidate(dictionary.id(constant_str_bytes(block.get())), block_row, lanes)) return false;
    } else {
      column_key_values(block.get(), dictionary, scratch);
      const bool within = for_each_key_stretch(scratch, lanes, [&](const KeyValue& key, uint64_t first, uint64_t len) {
        return candidate(key, block_row + first, len);
      });
      if (!within) return false;
    }
    block_row += lanes;
  }
  return true;
}

// --- Distinct-value sets -------------------------------------------------------------------------

namespace {


// The hash of a stored key, as far as a table's slots read it: a word's whole hash, a string's low
// half, kept in its key.
template <class Key>
uint64_t home_hash(const Key& key) noexcept {
  if constexpr (std::is_same_v<Key, uint64_t>) {
    return i64_set_hash(key);
  } else {
    return key.hash_low;
  }
}

// Whether n bytes at a and b are equal. Strings of a distinct count are mostly short: up to 16
// bytes they compare as two words, or two half words, that overlap in the middle, without a call.
bool bytes_equal(const char* left, const char* right, size_t n) noexcept {
  const auto* a = reinterpret_cast<const uint8_t*>(left);
  const auto* b = reinterpret_cast<const uint8_t*>(right);
  if (n >= 8 && n <= 16) {
    return load_field<uint64_t>(a) == load_field<uint64_t>(b) &&
           load_field<uint64_t>(a + n - 8) == load_field<uint64_t>(b + n - 8);
  }
  if (n >= 4 && n < 8) {
    return load_field<uint32_t>(a) == load_field<uint32_t>(b) &&
           load_field<uint32_t>(a + n - 4) == load_field<uint32_t>(b + n - 4);
  }
  if (n < 4) {
    for (size_t at = 0; at < n; ++at) {
      if (a[at] != b[at]) return false;
    }
    return true;
  }
  return std::memcmp(left, right, n) == 0;
}

template <class Key>
bool same_key(const Key& stored, DistinctProbe<Key> probe) noexcept {
  if constexpr (std::is_same_v<Key, uint64_t>) {
    return stored == probe;
  } else {
    return stored.size == probe.size() && bytes_equal(stored.data, probe.data(), probe.size());
  }
}

// Below this many keys a set is small enough to stay in cache; there it keeps at most a quarter of
// its slots filled, so that nearly every probe ends at its home slot, with no second branch to
// mispredict. Larger sets fill up to seven eighths, as memory then costs more than probes.
template <class Key>
constexpr size_t SPARSE_KEYS = std::is_same_v<Key, uint64_t> ? DistinctSet<uint64_t>::NEAR_HOME_KEYS : size_t{1} << 12;

}  // namespace

template <class Key>
DistinctSet<Key>::DistinctSet(const DistinctSet& other) : DistinctSet() {
  if constexpr (WORDS) {
    other.for_each([&](uint64_t key) { insert(key, i64_set_hash(key)); });
  } else {
    other.for_each([&](const TextKey& key) { insert(key.view(), str_set_hash(key.view())); });
  }
}

template <class Key>
void DistinctSet<Key>::release() noexcept {
  if (!has_table()) return;
  const size_t slots = store_.table.mask + 1;
  dealloc_exact_block_entry(store_.table.keys, alignof(Key), table_bytes(slots));
}

template <class Key>
std::pair<size_t, bool> DistinctSet<Key>::find_slot(Probe probe, uint64_t hash) const noexcept {
  const Key* keys = store_.table.keys;
  const uint8_t* controls = store_.table.control;
  const size_t mask = store_.table.mask;
  const uint8_t control = control_of(hash);
  size_t slot = hash & mask;
  // The key at its home slot, the usual answer of a sparse set, is tested first; a word with one
  // branch.
  if constexpr (WORDS) {
    if ((controls[slot] == control) & (keys[slot] == probe)) return {slot, true};
  } else {
    if (controls[slot] == control && same_key<Key>(keys[slot], probe)) return {slot, true};
  }
  for (;; slot = (slot + 1) & mask) {
    if (controls[slot] == 0) return {slot, false};
    if (controls[slot] == control && same_key<Key>(keys[slot], probe)) return {slot, true};
  }
}

template <class Key>
void DistinctSet<Key>::prefetch(uint64_t hash) const noexcept {
  if (!has_table()) return;
  const size_t slot = hash & store_.table.mask;
  __builtin_prefetch(store_.table.control + slot);
  __builtin_prefetch(store_.table.keys + slot);
}

template <class Key>
bool DistinctSet<Key>::contains(Probe probe, uint64_t hash) const noexcept {
  if (!has_table()) {
    if constexpr (WORDS) {
      for (size_t at = 0; at < size_; ++at) {
        if (store_.words[at] == probe) return true;
      }
    }
    return false;
  }
  return find_slot(probe, hash).second;
}

template <class Key>
void DistinctSet<Key>::rebuild(size_t slots) {
  Key* keys = static_cast<Key*>(alloc_exact_block_entry(alignof(Key), table_bytes(slots)));
  if constexpr (WORDS) {
    std::fill_n(keys, slots + KEY_PAD, EMPTY_WORD);
  } else {
    if (slots - 1 > UINT32_MAX) stop_index_out_of_bounds(slots, uint64_t{UINT32_MAX} + 1);
    std::fill_n(keys, slots, TextKey{});
  }
  uint8_t* controls = reinterpret_cast<uint8_t*>(keys + slots + KEY_PAD);
  std::memset(controls, 0, slots);
  const size_t mask = slots - 1;
  auto place = [&](const Key& key, uint8_t control, uint64_t hash) {
    size_t target = hash & mask;
    while (controls[target] != 0) target = (target + 1) & mask;
    controls[target] = control;
    keys[target] = key;
  };
  if (has_table()) {
    const Table old = store_.table;
    for (size_t slot = 0; slot <= old.mask; ++slot) {
      if (old.control[slot] == 0) continue;
      place(old.keys[slot], old.control[slot], home_hash(old.keys[slot]));
    }
    release();
  } else if constexpr (WORDS) {
    for (size_t at = 0; at < size_; ++at) {
      const uint64_t hash = home_hash(store_.words[at]);
      place(store_.words[at], control_of(hash), hash);
    }
  }
  store_.table = Table{keys, controls, mask};
}

template <class Key>
bool DistinctSet<Key>::insert(Probe probe, uint64_t hash) {
  if (!has_table()) {
    // The inline words, then a first table; it takes the new key, which is then the set's last
    // one over INLINE_KEYS, so the set counts as tabled from here on.
    if constexpr (WORDS) {
      for (size_t at = 0; at < size_; ++at) {
        if (store_.words[at] == probe) return false;
      }
      if (size_ < INLINE_KEYS) {
        store_.words[size_++] = probe;
        return true;
      }
    }
    rebuild(WORDS ? std::bit_ceil((INLINE_KEYS + 1) * 4) : MIN_STR_SLOTS);
  } else {
    // At most seven eighths full, so a probe always meets an empty slot.
    const size_t slots = store_.table.mask + 1;
    const bool full = size_ < SPARSE_KEYS<Key> ? (size_ + 1) * 4 > slots : (size_ + 1) * 8 > slots * 7;
    if (full) rebuild(slots * 2);
  }
  const auto [slot, found] = find_slot(probe, hash);
  if (found) return false;
  store_.table.control[slot] = control_of(hash);
  if constexpr (WORDS) {
    store_.table.keys[slot] = probe;
  } else {
    if (probe.size() > UINT32_MAX) stop_index_out_of_bounds(probe.size(), uint64_t{UINT32_MAX} + 1);
    const std::string_view copy = text_.copy(probe);
    store_.table.keys[slot] = TextKey{copy.data(), static_cast<uint32_t>(copy.size()), static_cast<uint32_t>(hash)};
  }
  ++size_;
  return true;
}

template class DistinctSet<uint64_t>;
template class DistinctSet<TextKey>;

void i64_set_insert(I64Set& set, uint64_t word) { set.insert(uint64_t{word}, i64_set_hash(word)); }

void i64_set_insert_batch(I64Set& set, std::span<const uint64_t> words) {
  // A set of few words stays in cache, where probing each word at once is quickest. In a larger
  // one: all hashes first (independent multiplies), then a prefetch of every home slot, then the
  // probes, so a probe whose slots are not cached waits for them while the later ones are on the way.
  constexpr size_t BATCH = 32;
  size_t start = 0;
  for (; start < words.size() && set.size() < I64Set::NEAR_HOME_KEYS; ++start) {
    const uint64_t hash = i64_set_hash(words[start]);
    if (!set.holds_near_home(words[start], hash)) set.insert(uint64_t{words[start]}, hash);
  }
  uint64_t hashes[BATCH];
  for (; start < words.size(); start += BATCH) {
    const size_t count = std::min(BATCH, words.size() - start);
    for (size_t k = 0; k < count; ++k) hashes[k] = i64_set_hash(words[start + k]);
    for (size_t k = 0; k < count; ++k) set.prefetch(hashes[k]);
    for (size_t k = 0; k < count; ++k) set.insert(uint64_t{words[start + k]}, hashes[k]);
  }
}

bool str_set_contains(const StrSet& set, std::string_view bytes) {
  return !set.empty() && set.contains(bytes, str_set_hash(bytes));
}

void str_set_insert(StrSet& set, std::string_view bytes) { set.insert(bytes, str_set_hash(bytes)); }

}  // namespace tarvik
