/*
 * Answers questions about dictionary-coded text once per distinct string, then maps row codes to
 * those answers as Bool blocks or group-by key inputs. A request finds or inserts an entry under
 * the cache's lock, releases it, and takes the result from the entry's slot, where one thread
 * computes while others wait. Comparisons yield a byte per dictionary entry, which each row's code
 * then indexes. Key inputs borrow from the vector, the worker's scratch and cached results, so
 * those owners must outlive them. Eviction follows order of use and passes over unfinished
 * entries.
 */
#include "pipeline/dictops.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "block_list.h"
#include "decode.h"
#include "kernels/cmp.h"
#include "keyhash.h"
#include "mask.h"
#include "pool.h"
#include "runtime.h"
#include "strleaf.h"

namespace tarvik {

// With a 4 GiB budget the limit is 256 MiB; from 8 GiB upward the 512 MiB cap decides.
uint64_t dict_op_cache_limit(uint64_t memory_budget) noexcept {
  return std::min(memory_budget / 16, DICT_OP_CACHE_MAX_BYTES);
}

// The dictionary's payload is counted in every entry that holds it: two keys over one unmapped
// 1000-byte dictionary count 2000 bytes plus their two results. A null result adds nothing.
uint64_t dict_op_entry_bytes(const Cell* dictionary, const DictOpResult* result) noexcept {
  const uint64_t own = (dictionary->attrs & PAYLOAD_MMAPPED) != 0 ? 0 : dictionary->payload_len;
  return own + (result != nullptr ? result->counted_bytes() : 0);
}

const BlockVector<uint8_t>& dict_result_bytes(const DictOpResult& result) {
  const auto* bytes = std::get_if<DictBytes>(&result.value);
  if (bytes == nullptr) stop_unreachable(DICT_RESULT_DISCIPLINE);
  return bytes->values;
}

namespace {

// Counts the computations started through a slot, including the uncached re-entrant one. Callers
// without a dictionary cell bypass the slots and are not counted. Relaxed order is enough because
// no other data is published through this number.
std::atomic<uint64_t> computations{0};

// The result slot of one cache entry: empty, being computed by one thread, or holding its result.
// A computation that stops sets it back to empty and wakes the waiters, one of which computes again.
class DictResultSlot {
 public:
  // The acquire load pairs with the release store in get(), so a thread that sees true also sees
  // the finished result_ and may read it without the mutex.
  bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }
  // Only once ready(): the result never changes afterwards.
  const DictOpResultRef& result() const noexcept { return result_; }

  // The result, computed by this call or by the thread that was computing it. `settled` tells
  // whether the slot was empty when this call came (it computed or waited).
  DictOpResultRef get(const std::function<DictOpResultRef()>& compute, bool& settled) {
    // Stays false for a finished slot and for a re-entrant computation, neither of which adds a
    // result to the cache, so the caller knows it has no reason to trim.
    settled = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // State is tested again on each pass, because a woken waiter may find the result ready, the
      // slot empty after a stop, or another waiter already computing.
      if (state_ == State::Ready) return result_;
      if (state_ == State::Computing) {
        // This thread is computing the slot further up its own stack: waiting would never end.
        if (owner_ == std::this_thread::get_id()) {
          // The mutex is released first because compute may take long or come back to this same
          // slot, and std::mutex cannot be locked twice by one thread.
          lock.unlock();
          computations.fetch_add(1, std::memory_order_relaxed);
          return compute();
        }
        settled = true;
        done_.wait(lock);
        continue;
      }
      state_ = State::Computing;
      // Recorded before the unlock so that a nested call on this thread recognises itself. The
      // value is read only while the state is Computing, so it may stay behind once the slot is
      // ready.
      owner_ = std::this_thread::get_id();
      settled = true;
      lock.unlock();
      DictOpResultRef computed;
      computations.fetch_add(1, std::memory_order_relaxed);
      try {
        computed = compute();
      } catch (...) {
        // The mutex was given up for the computation and must be held again to change the state.
        // Without the reset to Empty, waiters would sleep forever on a computation that has ended.
        lock.lock();
        state_ = State::Empty;
        owner_ = std::thread::id();
        done_.notify_all();
        throw;
      }
      if (!computed) stop_unreachable("a dictionary operation gives a result");
      lock.lock();
      result_ = std::move(computed);
      state_ = State::Ready;
      // Stored after result_ is in place: a lock-free reader that saw the flag earlier could read
      // a half-written result.
      ready_.store(true, std::memory_order_release);
      done_.notify_all();
      return result_;
    }
  }

 private:
  enum class State : uint8_t { Empty, Computing, Ready };
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::Empty;
  std::thread::id owner_;
  std::atomic<bool> ready_{false};
  DictOpResultRef result_;
};

// One cached operation over one dictionary. The slot is shared so that callers computing or
// waiting on it can go on after the entry itself has left the list.
struct CacheEntry {
  std::string key;
  CellRef dictionary;  // keeps the identity's address from being reused
  std::shared_ptr<DictResultSlot> slot;
  const Cell* identity;

  // Grows when the slot finishes: until then only the dictionary's payload counts, afterwards the
  // result's bytes are added.
  uint64_t bytes() const noexcept {
    return dict_op_entry_bytes(dictionary.get(), slot->ready() ? slot->result().get() : nullptr);
  }
};

// An entry's identity and key text, as the index finds it.
struct EntryName {
  const Cell* identity;
  std::string key;

  bool operator==(const EntryName& other) const noexcept { return identity == other.identity && key == other.key; }
};
struct EntryNameHash {
  size_t operator()(const EntryName& name) const noexcept {
    // The multiplier is odd, so with a 64-bit size_t two different addresses under the same key
    // text never give the same hash. Common keys such as "keyhash" therefore spread over the table
    // instead of piling up by text.
    return hash_key(name.key) ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name.identity)) * 0x9E3779B97F4A7C15);
  }
};

// Lives until the process ends (pool threads may use it during static destruction).
struct DictOpCache {
  // Guards the list and the index, which must change together. Computations run outside it, so a
  // slow one does not hold up lookups of other keys.
  PoisonMutex lock{"dict op cache"};
  std::list<CacheEntry> entries;  // least recently used first
  // Every entry of the list by its name, so that a lookup does not walk the list.
  std::unordered_map<EntryName, std::list<CacheEntry>::iterator, EntryNameHash> index;
  // The limit of the last finished computation, so that no budget is worked out under the lock.
  std::atomic<uint64_t> limit{dict_op_cache_limit(memory_budget())};
};

DictOpCache& dict_op_cache() {
  // Function-local static initialisation runs once even when several threads arrive together, and
  // the object is deliberately never deleted.
  static auto* cache = new DictOpCache();
  return *cache;
}

// The caller must hold the cache's lock. With a limit of 100 and entries of 40 (still computing),
// 50 and 60 bytes, the total is 150: the first is passed over, the second is evicted, and the loop
// ends at 100 with the third kept.
void trim_locked(DictOpCache& cache, uint64_t limit) {
  std::list<CacheEntry>& entries = cache.entries;
  uint64_t total = 0;
  for (const CacheEntry& entry : entries) total += entry.bytes();
  for (auto it = entries.begin(); total > limit && it != entries.end();) {
    // Evicting an unfinished entry would let the next caller insert a new slot under the same name
    // and start the same computation a second time.
    if (!it->slot->ready()) {
      ++it;
      continue;
    }
    total -= it->bytes();
    // The index entry goes first, since its name is built from the list entry and would otherwise
    // be left holding a dangling iterator.
    cache.index.erase(EntryName{it->identity, it->key});
    it = entries.erase(it);
  }
}

}  // namespace

uint64_t dict_op_computations() noexcept { return computations.load(std::memory_order_relaxed); }

DictOpResultRef fetch_dict_op_result(Cell* dictionary, std::string_view key,
                                     const std::function<DictOpResultRef()>& compute) {
  DictOpCache& cache = dict_op_cache();
  std::shared_ptr<DictResultSlot> slot;
  {
    // One lock covers both the lookup and the insertion, so two callers asking for the same new
    // name end up with the same slot.
    PoisonMutex::Guard guard = cache.lock.lock();
    auto& entries = cache.entries;
    EntryName name{dictionary, std::string(key)};
    const auto found = cache.index.find(name);
    if (found != cache.index.end()) {
      // Moves the entry to the most recently used end. Splicing keeps list iterators valid, so the
      // index needs no update.
      entries.splice(entries.end(), entries, found->second);
      slot = found->second->slot;
    } else {
      slot = std::make_shared<DictResultSlot>();
      // Trimming comes before the insertion, so the new entry is not weighed yet; its dictionary
      // and result are counted by the trim after the computation.
      trim_locked(cache, cache.limit.load(std::memory_order_relaxed));
      // The key is copied here because the next line moves the name into the index. Swapping the
      // two steps would store an emptied key in the list.
      entries.push_back(CacheEntry{name.key, CellRef::share(dictionary), slot, dictionary});
      cache.index.emplace(std::move(name), std::prev(entries.end()));
    }
  }
  // The common hit: a finished result is returned without touching the slot's mutex.
  if (slot->ready()) return slot->result();
  bool settled = false;
  DictOpResultRef result = slot->get(compute, settled);
  // Waiters come here as well as the computing thread, and repeating the trim is harmless. The
  // local result holds its own reference, so a result larger than the whole limit still reaches
  // the caller even if this trim evicts its entry.
  if (settled) {
    // The new result counts now; the budget is read here, outside the lock.
    cache.limit.store(dict_op_cache_limit(memory_budget()), std::memory_order_relaxed);
    PoisonMutex::Guard guard = cache.lock.lock();
    trim_locked(cache, cache.limit.load(std::memory_order_relaxed));
  }
  return result;
}

// The given limit applies to this call alone; the stored limit is unchanged and governs the trims
// that follow.
void trim_dict_result_cache(uint64_t limit) {
  DictOpCache& cache = dict_op_cache();
  PoisonMutex::Guard guard = cache.lock.lock();
  trim_locked(cache, limit);
}

// Copies the entries under the lock without moving them, so looking at the cache does not alter
// the order of eviction.
BlockVector<DictOpCacheEntryInfo> dict_op_cache_entries() {
  DictOpCache& cache = dict_op_cache();
  PoisonMutex::Guard guard = cache.lock.lock();
  BlockVector<DictOpCacheEntryInfo> out;
  for (const CacheEntry& entry : cache.entries) {
    out.push_back({entry.identity, entry.key, entry.slot->ready(), entry.bytes()});
  }
  return out;
}

// --- Cached comparisons and code lookups --------------------------------------------------------------

std::string_view cmp_op_key_name(CmpOp op) {
  // The order must follow the numeric codes of CmpOp. These names become part of cache keys, so a
  // wrong one would make an operator read another operator's cached answers.
  static constexpr std::string_view NAMES[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
  const auto code = static_cast<size_t>(op);
  if (code >= std::size(NAMES)) stop_unreachable("comparison operator codes are 0..=5");
  return NAMES[code];
}

namespace {

// The constant goes last and unescaped. Since the prefix and the two-letter name have fixed
// shapes, a constant containing colons causes no clash: Lt with "a:b" gives "cmp:Lt:a:b".
std::string cmp_key(std::string_view prefix, CmpOp op, std::string_view constant) {
  std::string key(prefix);
  key += cmp_op_key_name(op);
  key += ':';
  key += constant;
  return key;
}

}  // namespace

// The separate prefixes matter because order comparisons are not symmetric: `entry < constant` and
// `constant < entry` need different tables.
std::string dict_cmp_key(CmpOp op, std::string_view constant) { return cmp_key("cmp:", op, constant); }
std::string dict_cmp_left_key(CmpOp op, std::string_view constant) { return cmp_key("cmp-left:", op, constant); }

// On a hit only the key selects the answer; views, op and constant are used just when computing. A
// key built from a different operator or constant would return that other comparison's bytes.
DictOpResultRef fetch_dict_cmp_result(Cell* dictionary, std::string_view key, const StrViews& views, CmpOp op,
                                      std::string_view constant) {
  // Capturing by reference works because the function runs, if at all, before this call returns.
  const auto compute = [&] { return compute_dict_cmp(views, op, constant); };
  return dictionary != nullptr ? fetch_dict_op_result(dictionary, key, compute) : compute();
}

DictOpResultRef fetch_dict_cmp_left_result(Cell* dictionary, std::string_view key, const StrViews& views, CmpOp op,
                                           std::string_view constant) {
  const auto compute = [&] { return compute_dict_cmp_left(views, op, constant); };
  return dictionary != nullptr ? fetch_dict_op_result(dictionary, key, compute) : compute();
}

// The result is a one-number list holding the position. An absent text is cached just like a found
// one, so asking for it again does not rescan the dictionary.
std::optional<uint32_t> fetch_dict_code_result(const Vector& views, Cell* dictionary, std::string_view text) {
  const auto* form = views.get_if<ViewsLanes>();
  if (form == nullptr) return std::nullopt;
  const auto compute = [&] { return compute_dict_code(form->views, text); };
  const DictOpResultRef result =
      dictionary != nullptr ? fetch_dict_op_result(dictionary, "code:" + std::string(text), compute) : compute();
  const auto* ints = std::get_if<DictInts>(&result->value);
  if (ints == nullptr || ints->values.empty()) stop_unreachable(DICT_RESULT_DISCIPLINE);
  const int64_t code = ints->values[0];
  // A negative position means no valid entry matched; it has to be caught before the cast, which
  // would turn -1 into 4294967295.
  if (code < 0) return std::nullopt;
  return static_cast<uint32_t>(code);
}

namespace {

template <class Code>
void map_codes_of_width(BlockVector<uint8_t>& out, const uint8_t* codes, uint64_t first, uint64_t lanes,
                        const Cell* cell, std::span<const uint8_t> table) {
  // Codes are read in place when the payload holds them aligned (it does as the engine allocates
  // it); only a misaligned payload is copied first.
  const uint8_t* start = codes + first * sizeof(Code);
  // Declared outside the branch because the span may point into it until the kernel call below is
  // done.
  BlockVector<Code> widened;
  std::span<const Code> span;
  if (reinterpret_cast<uintptr_t>(start) % alignof(Code) == 0) {
    span = std::span<const Code>(reinterpret_cast<const Code*>(start), lanes);
  } else {
    widened.resize(lanes);
    // The guard avoids handing memcpy the data pointer of an empty vector, which may be null.
    if (lanes > 0) std::memcpy(widened.data(), start, lanes * sizeof(Code));
    span = std::span<const Code>(widened.data(), widened.size());
  }
  if constexpr (sizeof(Code) == 1) {
    map_u8_codes_to_cmp_bytes(out, span, first, cell, table);
  } else if constexpr (sizeof(Code) == 2) {
    map_u16_codes_to_cmp_bytes(out, span, first, cell, table);
  } else {
    map_u32_codes_to_cmp_bytes(out, span, first, cell, table);
  }
}

// Copies the code's bytes into the low end of a zeroed word, which needs no alignment: on a
// little-endian machine the bytes 0x34 0x12 at width 2 give 0x1234. The width must not exceed 4.
uint32_t code_at(const uint8_t* codes, size_t width, uint64_t lane) {
  uint32_t code = 0;
  std::memcpy(&code, codes + lane * width, width);
  return code;
}

}  // namespace

namespace {

// Every row of a block without nulls mapped through the table straight into packed bits: eight
// rows gather into one byte (eight independent loads, no dependence between bytes), with no byte
// per row in between and no validity test.
template <class Code>
void map_codes_into_bits(const uint8_t* codes, uint64_t first, uint64_t lanes, std::span<const uint8_t> table,
                         uint8_t* bits) {
  const uint8_t* entries = table.data();
  const uint64_t size = table.size();
  const auto entry = [&](uint64_t lane) -> uint8_t {
    Code code;
    std::memcpy(&code, codes + (first + lane) * sizeof(Code), sizeof(Code));
    // Each code is checked before the table is read, so a code equal to the table's size already
    // stops.
    if (code >= size) [[unlikely]] stop_index_out_of_bounds(code, size);
    // Only the lowest bit of a table byte counts, which keeps each value within its own bit when
    // eight are joined.
    return entries[code] & 1;
  };
  uint64_t lane = 0;
  for (; lane + 8 <= lanes; lane += 8) {
    bits[lane / 8] = static_cast<uint8_t>(entry(lane) | entry(lane + 1) << 1 | entry(lane + 2) << 2 |
                                          entry(lane + 3) << 3 | entry(lane + 4) << 4 | entry(lane + 5) << 5 |
                                          entry(lane + 6) << 6 | entry(lane + 7) << 7);
  }
  // The remaining rows are OR-ed in, so the caller must pass zeroed bits. With 10 lanes, the loop
  // above fills byte 0 and lanes 8 and 9 land in bits 0 and 1 of byte 1.
  for (; lane < lanes; ++lane) bits[lane / 8] |= static_cast<uint8_t>(entry(lane) << (lane % 8));
}

}  // namespace

// Chooses between two routes: packed bits directly when no row can be null, otherwise one byte per
// row plus a validity mask built afterwards.
void append_global_dict_block_through_entries(BlockList& list, const Cell* cell, Cell* dictionary,
                                              std::span<const uint8_t> table, uint64_t first_code, uint64_t lanes) {
  const uint64_t first = first_code;
  const size_t width = global_dict_code_width(cell);
  // The length covers the skipped codes too: starting at code 100 with 50 lanes of width 2, the
  // payload must reach 300 bytes.
  const uint8_t* codes = payload_span_checked(cell, (first + lanes) * width);
  // All three conditions are needed: the packed route tests no validity, neither the leaf's nor
  // the dictionary's, and its bit array has a fixed size that the lane bound respects.
  if (cell_mask(cell) == nullptr && (dictionary->attrs & HAS_NULLS) == 0 && lanes <= BLOCK_LANES) {
    uint8_t bits[MASK_BYTES] = {};
    switch (width) {
      case 1: map_codes_into_bits<uint8_t>(codes, first, lanes, table, bits); break;
      case 2: map_codes_into_bits<uint16_t>(codes, first, lanes, table, bits); break;
      default: map_codes_into_bits<uint32_t>(codes, first, lanes, table, bits); break;
    }
    push_block_cell(list, encode_bool_block_packed(bits, lanes, std::nullopt));
    return;
  }
  BlockVector<uint8_t> bytes;
  switch (width) {
    case 1: map_codes_of_width<uint8_t>(bytes, codes, first, lanes, cell, table); break;
    case 2: map_codes_of_width<uint16_t>(bytes, codes, first, lanes, cell, table); break;
    default: map_codes_of_width<uint32_t>(bytes, codes, first, lanes, cell, table); break;
  }

  // The leaf's validity, and a row naming a null entry is null like every other reading of it.
  const uint8_t* leaf_mask = cell_mask(cell);
  DictViewsHandle entries;
  // Entry validity is fetched only when the dictionary is marked as having nulls; otherwise the
  // handle stays empty and the loop below looks at the leaf's mask alone.
  if ((dictionary->attrs & HAS_NULLS) != 0) entries = get_cached_str_views(dictionary);
  BlockVector<uint8_t> mask;
  if (leaf_mask != nullptr || entries) {
    mask.assign(MASK_BYTES, 0);
    for (uint64_t i = 0; i < lanes; ++i) {
      // The leaf's mask is indexed from the start of the cell, the new mask from the start of this
      // block: with first 100, lane 3 reads bit 103 and writes bit 3.
      bool valid = leaf_mask == nullptr || mask_bit(leaf_mask, first + i);
      // The code is looked up only for rows the leaf holds valid, so whatever code a null row
      // carries has no influence on the mask.
      if (valid && entries) {
        const uint32_t code = code_at(codes, width, first + i);
        valid = code < entries->validity.size() && entries->validity[code] != 0;
      }
      if (valid) mask[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  // An empty mask vector means neither source of nulls was present, and the block is encoded as
  // fully valid.
  encode_bool_lanes(list, bytes, mask.empty() ? BlockMask() : BlockMask(std::span<const uint8_t>(mask)));
}

CellRef global_dict_block_through_entries(const Cell* cell, Cell* dictionary, std::span<const uint8_t> table,
                                          uint64_t first_code, uint64_t lanes) {
  BlockList list;
  list.kind = Kind::Bool;
  append_global_dict_block_through_entries(list, cell, dictionary, table, first_code, lanes);
  return finish_block_list(list);
}

// The cheap checks run first, and each refusal returns a null cell before the cache is touched,
// leaving the caller to compare in another way.
CellRef fetch_dict_cmp_result_for_column(CmpOp op, bool declined, const Block& column, const Block& literal_block,
                                         uint64_t first_code) {
  if (declined || column.tag != BlockTag::Cell) return {};
  const Cell* cell = column.cell();
  if (encoding_from_byte(static_cast<uint8_t>(cell->encoding)) != Encoding::GlobalDict) return {};
  const StrLiteral literal = block_str_literal(literal_block);
  if (!literal.is_text()) return {};
  Cell* dictionary = inline_child(cell);
  if (dictionary == nullptr) return {};
  // Uses the same key text as fetch_dict_cmp_result, so both share one cached table per
  // dictionary, operator and constant. Their computations must therefore produce the same bytes
  // for the same input.
  const DictOpResultRef result = fetch_dict_op_result(dictionary, dict_cmp_key(op, literal.bytes), [&] {
    return compute_dict_cmp_of_cell(dictionary, op, literal.bytes);
  });
  return global_dict_block_through_entries(cell, dictionary, dict_result_bytes(*result), first_code, column.lanes);
}

}  // namespace tarvik

// --- Group key inputs ------------------------------------------------------------------------------

namespace tarvik {

namespace {

constexpr const char* DICTIONARIES_HOLD_TEXT = "dictionaries hold text values in v9 scope";

// No value means that every lane is valid. The span borrows the vector's own bytes, so the vector
// must outlive the key input.
KeyValidity validity_of(const Vector& vector) {
  if (!vector.validity) return std::nullopt;
  return std::span<const uint8_t>(vector.validity->data(), vector.validity->size());
}

template <class T>
std::span<const T> span_of(const BlockVector<T>& values) {
  return std::span<const T>(values.data(), values.size());
}

// The packed word of a view's string, when it packs.
std::optional<uint64_t> pack_view(const StrView& view) {
  // More than 8 bytes cannot fit in one 64-bit word, so long strings are turned away before their
  // text is read. A shorter one may still be refused by pack_short_str.
  if (view.length > 8) return std::nullopt;
  return pack_short_str(*view.text());
}

void dictops_keep_cell(KeyKeepAlive& keep_alive, const CellRef& cell) { keep_alive.emplace_back().holder.emplace<CellRef>(cell); }

NarrowCodes narrow_codes_of(const NarrowLanes& narrow) {
  return std::visit([](const auto& lanes) -> NarrowCodes { return span_of(lanes); }, narrow.lanes);
}

// The first number of each constant is its validity, 1 for a value and 0 for null. Numbers travel
// as their 64-bit pattern, matching how Int and Float lanes are read, so a constant and a lane of
// equal bits form the same key.
KeyInput constant_key(const Vector& key, const ConstValue& value, KeyKeepAlive& keep_alive) {
  switch (value.tag) {
    case ConstValue::Tag::Int:
      return {KeyInput::WordConst{1, static_cast<uint64_t>(value.integer)}};
    case ConstValue::Tag::Float:
      return {KeyInput::WordConst{1, std::bit_cast<uint64_t>(value.number)}};
    case ConstValue::Tag::Bool:
      return {KeyInput::WordConst{1, static_cast<uint64_t>(value.boolean != 0)}};
    case ConstValue::Tag::Str: {
      if (std::optional<uint64_t> word = pack_short_str(*value.text)) return {KeyInput::Sym8Const{1, *word}};
      // The string view made on the next line points into this text, so a reference is kept for as
      // long as the worker may use the key.
      keep_alive.emplace_back().holder.emplace<SharedText>(value.text);
      return {KeyInput::StrConst{1, make_str_view(*value.text)}};
    }
    case ConstValue::Tag::None:
      break;
  }
  // A null has no value to show its type, so the vector's kind picks the shape. The word 0 is only
  // a filler under validity 0.
  if (key.kind == Kind::Str) return {KeyInput::Sym8Const{0, 0}};
  return {KeyInput::WordConst{0, 0}};
}

// Packs optimistically in one pass and falls back for the whole batch at the first string that
// does not fit: "ab", null, "cd" become three words, while one 9-byte string makes every lane a
// view.
KeyInput views_key(const StrViews& views, KeyScratch& scratch, KeyKeepAlive& keep_alive) {
  append_backing_buffers(keep_alive, span_of(views.keep));
  scratch.packed.clear();
  for (uint64_t lane = 0; lane < views.rows(); ++lane) {
    if (views.validity[lane] == 0) {
      // A null lane still takes a slot, which keeps word and validity positions equal.
      scratch.packed.push_back(0);
      continue;
    }
    const std::optional<uint64_t> word = pack_view(views.views[lane]);
    // The words packed so far are abandoned here; the next translation clears them before use.
    if (!word) return {KeyInput::StrLanes{span_of(views.validity), span_of(views.views)}};
    scratch.packed.push_back(*word);
  }
  return {KeyInput::Sym8Lanes{span_of(views.validity), span_of(scratch.packed)}};
}

// The hashes and packed words of a local dictionary, from the worker's recent dictionaries or
// computed and remembered (the oldest forgotten past RECENT_KEY_DICTS).
const RecentKeyDict& recent_key_dict(KeyScratch& scratch, const CellRef& dictionary, const StrViews& views) {
  for (const RecentKeyDict& recent : scratch.recent) {
    // Comparing addresses is sound because each remembered entry holds a reference, so its cell's
    // address cannot be reused by another dictionary.
    if (recent.dictionary.get() == dictionary.get()) return recent;
  }
  // Removes the entry added first, whether or not it was used lately: with 8 remembered, a ninth
  // dictionary displaces the one at index 0. This also ends the life of spans borrowed from it.
  if (scratch.recent.size() >= RECENT_KEY_DICTS) scratch.recent.erase(scratch.recent.begin());
  RecentKeyDict& recent = scratch.recent.emplace_back();
  recent.dictionary = dictionary;
  hash_str_view_range(recent.hashes, views, 0, views.rows());
  const DictOpResultRef packed = compute_dict_sym8_codes(views);
  if (const auto* words = std::get_if<DictPacked>(&packed->value); words != nullptr && words->words) {
    // Filled only when every entry packs; otherwise it stays empty and readers go by the entry
    // views and hashes.
    recent.packed = *words->words;
  }
  return recent;
}

// The codes' validity as the sink reads it: a lane is valid when the vector has it valid and its
// code names a valid entry. A code past the dictionary stops.
KeyValidity dict_code_validity(const Vector& key, const BlockVector<uint32_t>& codes, const StrViews& entries,
                               KeyScratch& scratch) {
  const uint64_t size = entries.rows();
  // Every code is checked, even on null lanes, so the indexing below can rely on the range.
  for (uint32_t code : codes) {
    if (code >= size) stop_index_out_of_bounds(code, size);
  }
  // Without null entries the vector's own validity already gives the answer, and no copy is made.
  if (std::all_of(entries.validity.begin(), entries.validity.end(), [](uint8_t v) { return v != 0; })) {
    return validity_of(key);
  }
  scratch.validity.resize(codes.size());
  for (uint64_t lane = 0; lane < codes.size(); ++lane) {
    // Both sides must agree: lane validity 1, 1, 0 with codes 0, 1, 0 over entry validity 1, 0
    // gives 1, 0, 0.
    const bool valid = (!key.validity || (*key.validity)[lane] != 0) && entries.validity[codes[lane]] != 0;
    scratch.validity[lane] = valid ? 1 : 0;
  }
  return span_of(scratch.validity);
}

// Per-entry hashes and words come from one of three places: the process-wide cache for a global
// dictionary, the worker's recent list for a local one, or fresh scratch when there is neither.
KeyInput dict_text_key(const Vector& key, const DictStrLanes& form, KeyScratch& scratch, KeyKeepAlive& keep_alive) {
  if (!form.dictionary || form.dictionary->form() != LaneForm::Views) stop_unreachable(DICTIONARIES_HOLD_TEXT);
  const StrViews& entries = form.dictionary->get_if<ViewsLanes>()->views;
  KeyInput::StrDict input;
  input.validity = dict_code_validity(key, form.codes, entries, scratch);
  input.entry_views = span_of(entries.views);
  input.codes = span_of(form.codes);
  if (form.global_dict) {
    Cell* dictionary = form.global_dict.get();
    dictops_keep_cell(keep_alive, form.global_dict);
    // The holder keeps the hashes alive after an eviction, since the input only borrows them.
    // Assigning it drops the previous translation's hold, which is why an earlier input from this
    // scratch must no longer be used.
    scratch.hashes_holder =
        fetch_dict_op_result(dictionary, "keyhash", [&entries] { return compute_dict_key_hashes(entries); });
    const auto* hashes = std::get_if<DictHashes>(&scratch.hashes_holder->value);
    if (hashes == nullptr) stop_unreachable(DICT_RESULT_DISCIPLINE);
    scratch.packed_holder =
        fetch_dict_op_result(dictionary, "sym8pack", [&entries] { return compute_dict_sym8_codes(entries); });
    const auto* packed = std::get_if<DictPacked>(&scratch.packed_holder->value);
    if (packed == nullptr) stop_unreachable(DICT_RESULT_DISCIPLINE);
    input.entry_terms = span_of(hashes->values);
    // The word table is offered only when all entries pack; a partial table would leave some codes
    // without a word.
    if (packed->words) input.sym8_table = span_of(*packed->words);
    input.dictionary = dictionary;
  } else if (form.local_dict) {
    const RecentKeyDict& recent = recent_key_dict(scratch, form.local_dict, entries);
    // The entry views point into these buffers, so they are retained along with the cell.
    append_backing_buffers(keep_alive, span_of(entries.keep));
    dictops_keep_cell(keep_alive, form.local_dict);
    input.entry_terms = span_of(recent.hashes);
    if (recent.packed) input.sym8_table = span_of(*recent.packed);
    input.dictionary = form.local_dict.get();
  } else {
    // The input needs a cell to name its dictionary, so one is built here from the vector. It is
    // new on each call, which is why nothing is looked up or remembered for it.
    CellRef cell = vector_into_column(*form.dictionary);
    scratch.dict_hashes.clear();
    hash_str_view_range(scratch.dict_hashes, entries, 0, entries.rows());
    scratch.dict_packed.clear();
    scratch.dict_all_packed = true;
    for (uint64_t entry = 0; entry < entries.rows(); ++entry) {
      const std::optional<uint64_t> word = pack_view(entries.views[entry]);
      if (!word) {
        // One unpackable entry rules out the table, so packing ends early and the flag keeps the
        // partial list from being used.
        scratch.dict_all_packed = false;
        break;
      }
      scratch.dict_packed.push_back(*word);
    }
    append_backing_buffers(keep_alive, span_of(entries.keep));
    dictops_keep_cell(keep_alive, cell);
    // Moved only after keep_alive has taken its own copy; the pointer handed to the input is then
    // read from the holder.
    scratch.dictionary_holder = std::move(cell);
    input.entry_terms = span_of(scratch.dict_hashes);
    if (scratch.dict_all_packed) input.sym8_table = span_of(scratch.dict_packed);
    input.dictionary = scratch.dictionary_holder.get();
  }
  return {std::move(input)};
}

}  // namespace

// Appends without clearing, so callers wanting one hash per row from position 0 must pass an empty
// vector. A view without text is hashed as the empty string, which keeps positions aligned;
// validity is what marks it null.
void hash_str_view_range(BlockVector<uint64_t>& out, const StrViews& views, uint64_t first, uint64_t end) {
  for (uint64_t row = first; row < end; ++row) {
    const std::optional<std::string_view> text = views.views[row].text();
    out.push_back(dict_entry_key_hash(text.value_or(std::string_view())));
  }
}

void append_backing_buffers(KeyKeepAlive& keep_alive, std::span<const StrKeep> entries) {
  for (const StrKeep& entry : entries) keep_alive.emplace_back().holder.emplace<StrKeep>(entry);
}

KeyInput translate_dict_key_codes(const Vector& key, KeyScratch& scratch, KeyKeepAlive& keep_alive) {
  switch (key.form()) {
    case LaneForm::Int: {
      const auto& values = key.get_if<IntLanes>()->values;
      // Signed values are read in place as unsigned words of the same bits, so -1 becomes the word
      // with all 64 bits set and nothing is copied.
      return {KeyInput::WordLanes{validity_of(key), {reinterpret_cast<const uint64_t*>(values.data()), values.size()}}};
    }
    case LaneForm::Float: {
      const auto& values = key.get_if<FloatLanes>()->values;
      return {KeyInput::WordLanes{validity_of(key), {reinterpret_cast<const uint64_t*>(values.data()), values.size()}}};
    }
    case LaneForm::Bool: {
      scratch.words.clear();
      // Any nonzero byte becomes 1, so bytes 1 and 255 fall in the same group, as they do for a
      // Bool constant.
      for (uint8_t value : key.get_if<BoolLanes>()->values) scratch.words.push_back(value != 0 ? 1 : 0);
      return {KeyInput::WordLanes{validity_of(key), span_of(scratch.words)}};
    }
    case LaneForm::BoolBits:
      return {KeyInput::BoolBits{validity_of(key), key.get_if<BoolBitsLanes>()->cell.get()}};
    case LaneForm::DictInt: {
      const auto& form = *key.get_if<DictIntLanes>();
      return {KeyInput::WordDict{validity_of(key), form.cell.get(), span_of(form.values)}};
    }
    case LaneForm::Views:
      return views_key(key.get_if<ViewsLanes>()->views, scratch, keep_alive);
    case LaneForm::Sym8: {
      const auto& words = key.get_if<Sym8Lanes>()->words;
      if (const auto* cell = std::get_if<CellRef>(&words)) return {KeyInput::Sym8Cell{validity_of(key), cell->get()}};
      return {KeyInput::Sym8Cell{validity_of(key), span_of(std::get<BlockVector<uint64_t>>(words))}};
    }
    case LaneForm::DictStr:
      return dict_text_key(key, *key.get_if<DictStrLanes>(), scratch, keep_alive);
    case LaneForm::Const:
      return constant_key(key, key.get_if<ConstLanes>()->value, keep_alive);
    case LaneForm::Seq: {
      const auto& form = *key.get_if<SeqLanes>();
      return {KeyInput::WordSeq{form.start, form.step}};
    }
    case LaneForm::For: {
      const auto& form = *key.get_if<ForLanes>();
      // The offsets stay at their stored width and are borrowed, with the base passed beside them,
      // so no lane is widened here.
      return {KeyInput::WordFor{form.base, validity_of(key), narrow_codes_of(form.offsets)}};
    }
    case LaneForm::Delta:
      return {KeyInput::WordDelta{key.get_if<DeltaLanes>()}};
    case LaneForm::Rle: {
      const auto& form = *key.get_if<RleLanes>();
      return {KeyInput::WordRuns{validity_of(key), span_of(form.values), span_of(form.ends)}};
    }
  }
  stop_unreachable("valid lane form");
}

}  // namespace tarvik
