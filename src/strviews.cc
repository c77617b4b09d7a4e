/*
 * Turns encoded string cells into flat arrays of 16-byte views plus validity bytes, and runs
 * comparisons, searches, hashes and pattern extraction over them. Leaves enter through
 * decode_leaf_str_views or the two-phase jobs, and leaf_str_visit_fill_views picks a path by
 * encoding, calling itself for the child of a Dict cell. Long views only borrow their bytes, so
 * whatever appends them also adds the owner to `keep`. Dictionary views go through a small
 * per-thread cache that is never held while views are built. The compute_dict functions wrap the
 * row kernels, or walk the entries themselves, and return an immutable shared result with answers
 * in entry order.
 */
#include "strviews.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>

#include "blocks.h"
#include "decode.h"
#include "mask.h"
#include "strleaf.h"
#include "sym8_lane.h"
#include "utf8.h"

namespace tarvik {
namespace {

// A view records its string's length in 32 bits.
constexpr const char* ASSERT_VIEW_LENGTH = "string length fits in 32 bits";
constexpr const char* ASSERT_TASK_RUN = "run.start <= run.end && run.end <= children.len()";
constexpr const char* ASSERT_COPY_RANGE = "start + buffer.rows() <= rows";
constexpr const char* CACHE_IN_USE = "dict view cache already in use on this thread";
constexpr const char* CACHE_TORN_DOWN = "dict view cache used after its thread's teardown";

}  // namespace

StrView make_str_view(std::string_view text) {
  // Checked before the cast below, which would otherwise silently cut the length to its low 32
  // bits and give a view of a shorter string.
  if (text.size() > std::numeric_limits<uint32_t>::max()) stop_assert(ASSERT_VIEW_LENGTH);
  StrView view{};
  view.length = static_cast<uint32_t>(text.size());
  // Both words are overwritten whole, the length included. For "hello" the first word holds length
  // 5 and "hell", the second holds "o" and seven zero bytes. The view then no longer depends on
  // `text`.
  if (text.size() <= STR_VIEW_INLINE_MAX) {
    uint64_t head;
    uint64_t tail;
    inline_str_view_words(text.data(), view.length, head, tail);
    std::memcpy(&view, &head, sizeof head);
    std::memcpy(reinterpret_cast<uint8_t*>(&view) + sizeof head, &tail, sizeof tail);
    return view;
  }
  // A long view copies four bytes and stores the address in the second 8-byte word. It owns
  // nothing: the bytes of `text` must stay in place for as long as the view is read.
  std::memcpy(view.bytes, text.data(), STR_VIEW_PREFIX_BYTES);
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text.data()));
  std::memcpy(view.bytes + STR_VIEW_PREFIX_BYTES, &address, sizeof address);
  return view;
}

StrViews alloc_str_views(uint64_t rows) {
  StrViews buffer;
  // Reserving leaves the row count at 0, so callers append or resize; they must not index up to
  // `rows` straight away.
  buffer.views.reserve(rows);
  buffer.validity.reserve(rows);
  return buffer;
}

std::optional<std::string_view> get_str_view(const StrViews& buffer, uint64_t row) {
  if (row >= buffer.validity.size()) stop_index_out_of_bounds(row, buffer.validity.size());
  // A null row returns before its view is looked at. No value can also come from a row marked
  // valid, when its long view has a null address.
  if (buffer.validity[row] == 0) return std::nullopt;
  if (row >= buffer.views.size()) stop_index_out_of_bounds(row, buffer.views.size());
  return buffer.views[row].text();
}

StrViews take_str_views(const StrViews& source, std::span<const uint32_t> indices) {
  StrViews result = alloc_str_views(indices.size());
  for (const uint32_t index : indices) {
    if (index >= source.views.size()) stop_index_out_of_bounds(index, source.views.size());
    if (index >= source.validity.size()) stop_index_out_of_bounds(index, source.validity.size());
    // Indices may repeat or come in any order. The validity byte travels with the view, so a null
    // source row stays null: indices 3, 3, 0 give rows 3, 3 and 0 of the source.
    result.push(source.views[index], source.validity[index]);
  }
  // Long views were copied as addresses, so the result needs its own references to the storage and
  // can then outlive `source`.
  result.keep = source.keep;
  return result;
}

namespace {

// The lanes of Sym8 and Sym8For cells: at most 8 bytes, so inside their views, with no arena.
struct InlineViews {
  StrViews& out;
  // With at most 8 bytes the string is copied into the view itself, so `bytes` need only last for
  // this call.
  void value(uint64_t, std::string_view bytes) { out.push(make_str_view(bytes), 1); }
  void null(uint64_t) { out.push_null(); }
};
using InlineViewsStep = Sym8LaneStep<Sym8LaneEnv<InlineViews>, &Sym8ValidHead<InlineViews>::consume>;

}  // namespace

// Lanes are numbered from 0 at `target` and `flags`, so a caller that appends passes pointers
// already moved to its first new row. Null lanes are not written: both arrays must hold the zero
// view and flag 0 beforehand if nulls are to read as such.
void write_stored_views(const Cell* cell, StrView* target, uint8_t* flags) {
  const uint8_t* mask = cell_mask(cell);
  const uint64_t lanes = cell->lanes;
  // The lane count is checked against the mask before the loop reads a bit: a mask has a fixed
  // number of bytes, whatever `lanes` says.
  if (mask != nullptr) check_masked_lanes(lanes);
  const StoredViews views(cell, lanes);
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    if (mask == nullptr || mask_bit(mask, lane)) {
      target[lane] = views.view(lane);
      flags[lane] = 1;
    }
  }
}

// Rows already in `out` stay as they are, so several cells can be gathered into one buffer by
// repeated calls, as run_str_views_job does. Cases that write by position therefore first note the
// current row count and offset their pointers by it.
void leaf_str_visit_fill_views(StrViews& out, const Cell* cell) {
  const uint8_t* mask = cell_mask(cell);
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
  const uint64_t lanes = cell->lanes;
  // A cell without a mask has no null lanes, so the null pointer is tested before a bit is read.
  const auto valid = [&](uint64_t lane) { return mask == nullptr || mask_bit(mask, lane); };
  const bool has_mask = mask != nullptr;
  const std::span<const uint8_t> mask_bytes = has_mask ? std::span<const uint8_t>(mask, MASK_BYTES) : std::span<const uint8_t>();
  switch (encoding) {
    case Encoding::Constant: {
      if (mask != nullptr) check_masked_lanes(lanes);
      const StrView view = make_str_view(constant_str_bytes(cell));
      // The string is resolved once and its view repeated; a long constant gives `lanes` views of
      // the same address, and the one keep entry added below covers them all.
      out.views.insert(out.views.end(), lanes, view);
      for (uint64_t lane = 0; lane < lanes; ++lane) out.validity.push_back(valid(lane) ? 1 : 0);
      out.keep_cell(cell);
      return;
    }
    case Encoding::Sym8: {
      if (mask != nullptr) check_masked_lanes(lanes);
      // The span is requested for the full 8 bytes per lane up front, so the loop can load words
      // by plain offset. No keep entry follows, since the strings end up inside their views.
      const uint8_t* words = payload_span_checked(cell, lanes * sizeof(uint64_t));
      InlineViews target{out};
      Sym8LaneEnv<InlineViews> env{has_mask, mask_bytes, target};
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        Sym8ValidHead<InlineViews>::consume(env, lane, load_field<uint64_t>(words + lane * sizeof(uint64_t)));
      }
      return;
    }
    case Encoding::Sym8For: {
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      InlineViews target{out};
      Sym8LaneEnv<InlineViews> env{has_mask, mask_bytes, target};
      uint64_t lane = 0;
      InlineViewsStep step{env, lane, frame.base};
      walk_sym8for(frame.packed, frame.width, lanes, step, &unpack_sym8for_lanes<InlineViewsStep>);
      return;
    }
    case Encoding::Views: {
      const uint64_t first = out.rows();
      // Both arrays are resized before data() is taken, because growing them may move their
      // storage. Null lanes are skipped by write_stored_views and so keep the values resize gave
      // them.
      out.views.resize(first + lanes);
      out.validity.resize(first + lanes);
      write_stored_views(cell, out.views.data() + first, out.validity.data() + first);
      out.keep_cell(cell);
      return;
    }
    case Encoding::Dict: {
      if (mask != nullptr) check_masked_lanes(lanes);
      const size_t width = dict_code_width(cell);
      const uint8_t* codes = payload_span_checked(cell, lanes * width);
      const Cell* child = inline_child(cell);
      // The child is expanded once into a temporary buffer with one view per entry, whatever its
      // own encoding. Each lane then copies a 16-byte view, so lanes with the same code share the
      // same long-string bytes.
      StrViews entries = alloc_str_views(child->lanes);
      leaf_str_visit_fill_views(entries, child);
      const uint64_t first = out.rows();
      out.views.resize(first + lanes);
      out.validity.resize(first + lanes);
      StrView* target = out.views.data() + first;
      uint8_t* flags = out.validity.data() + first;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        // The code of a null lane is not loaded, so it may hold anything, even a position past the
        // last entry. The lane keeps its zero view and flag 0 from the resize.
        if (!valid(lane)) continue;
        const uint32_t code = load_code(codes, width, lane);
        if (code >= entries.views.size()) stop_index_out_of_bounds(code, entries.views.size());
        if (code >= entries.validity.size()) stop_index_out_of_bounds(code, entries.validity.size());
        // A lane is null either through the cell's own mask or because its code names a null
        // entry. With entries "a", null, "b", the codes 2, 1, 0 give "b", null, "a".
        if (entries.validity[code] == 1) {
          target[lane] = entries.views[code];
          flags[lane] = 1;
        }
      }
      // `entries` is about to go, but its views now also sit in `out`. Moving its keep list over
      // transfers ownership of their bytes; without it the long views would dangle.
      out.keep.insert(out.keep.end(), std::make_move_iterator(entries.keep.begin()),
                      std::make_move_iterator(entries.keep.end()));
      return;
    }
    case Encoding::GlobalDict: {
      if (mask != nullptr) check_masked_lanes(lanes);
      const strleaf_detail::GlobalCodes global = strleaf_detail::read_global_codes(cell, lanes);
      const StrViews& dictionary = *global.dictionary;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if (!valid(lane)) {
          out.push_null();
          continue;
        }
        const uint32_t code = load_code(global.codes, global.code_width, lane);
        if (strleaf_detail::dictionary_entry(dictionary, code)) {
          out.push(dictionary.views[code], 1);
        } else {
          out.push_null();
        }
      }
      // The views point into the dictionary's cells; should any rest on an arena or slice of the
      // cached buffer instead (a dictionary that had to be copied), that storage is kept as well,
      // since the cache may drop its buffer long before this one goes.
      out.keep_cell(inline_child(cell));
      for (const StrKeep& entry : dictionary.keep) {
        if (entry.tag() != StrKeep::Tag::Cell) out.keep.push_back(entry);
      }
      return;
    }
    default: {
      // Plain, Sequence, BoolBits, For, Delta, Rle and Directory: block by block, each block's
      // strings copied into an arena of its own (or stopped by the visit, for a non-Str cell).
      BlockPieces blocks;
      split_vector_blocks(cell, blocks);
      // One scratch buffer serves all blocks in turn, so nothing appended to `out` may point into
      // it.
      BlockVector<uint8_t> scratch;
      for (const Block& block : blocks) leaf_str_visit_into_views(out, leaf_of(block), block.lanes, scratch);
      return;
    }
  }
}

StrViews decode_leaf_str_views(const Leaf& leaf, uint64_t lanes) {
  // For a cell leaf `lanes` only sizes the reservation: the rows appended come from the cell's own
  // lane count. For other leaves it is also passed on to the visit.
  StrViews result = alloc_str_views(lanes);
  if (leaf.tag == LeafTag::Cell) {
    leaf_str_visit_fill_views(result, leaf.cell());
  } else {
    BlockVector<uint8_t> scratch;
    leaf_str_visit_into_views(result, leaf, lanes, scratch);
  }
  return result;
}

// --- Per-thread cache of dictionary views -------------------------------------------------------

DictViewsHandle DictViewsHandle::make(StrViews views) {
  // The block starts with count 1, which the returned handle takes over: its pointer constructor
  // does not add one. Memory comes from BlockAllocator, so release must destroy the object and
  // give the memory back the same way.
  BlockAllocator<CachedStrViews> allocator;
  CachedStrViews* shared = allocator.allocate(1);
  new (shared) CachedStrViews{std::move(views), 1};
  return DictViewsHandle(shared);
}

void DictViewsHandle::release(CachedStrViews* shared) noexcept {
  // Null is accepted, as moved-from handles and the empty `evicted` entry pass it. The count is a
  // plain integer, which is why handles must stay on one thread.
  if (shared == nullptr || --shared->count != 0) return;
  shared->~CachedStrViews();
  BlockAllocator<CachedStrViews>().deallocate(shared, 1);
}

namespace {

// Zero has to mean unregistered, because the thread's cache starts out zero-initialized.
constexpr uint8_t UNREGISTERED = 0;
constexpr uint8_t LIVE = 1;
constexpr uint8_t TORN_DOWN = 2;

// Constant initialization means no constructor runs on first use, and a trivial type has no
// destructor at thread exit. The cleanup is thus registered separately, and `state` can still be
// read after it has run.
constinit thread_local DictViewCache thread_cache{};

void teardown_dict_view_cache() noexcept {
  DictViewCache& cache = thread_cache;
  // The state changes before anything is released, and each entry leaves the array before its
  // references are dropped. If a release led back to this cache, CacheBorrow would stop it instead
  // of handing out an entry being freed.
  cache.state = TORN_DOWN;
  while (cache.length > 0) {
    const DictViewCache::Entry entry = cache.entries[--cache.length];
    DictViewsHandle::release(entry.views);
    release_cell(entry.cell);
  }
}

struct DictViewCacheTeardown {
  ~DictViewCacheTeardown() { teardown_dict_view_cache(); }
};

void register_dict_view_cache(DictViewCache& cache) {
  // Thread-exit destructors run in reverse order of registration. Registering the cell free list
  // (and with it the allocator cache) first makes this teardown run before theirs, so the views
  // and cells it releases still meet both live.
  ensure_cell_free_list_registered();
  // Constructed the first time this thread gets here, which registers its destructor for thread
  // exit. It must stay below the call above, as the order of the two decides which is torn down
  // first.
  thread_local DictViewCacheTeardown teardown;
  static_cast<void>(&teardown);
  cache.state = LIVE;
}

// Marks the cache in use for one lookup or insertion; the mark goes when the scope ends, stop or not.
class CacheBorrow {
 public:
  explicit CacheBorrow(DictViewCache& cache) : cache_(cache) {
    // The mark is set only after both checks. When one of them stops, the destructor does not run
    // for this object, so the mark of the borrow already in progress stays set.
    if (cache.state == TORN_DOWN) stop(CACHE_TORN_DOWN);
    if (cache.borrowed) stop(CACHE_IN_USE);
    cache.borrowed = true;
  }
  ~CacheBorrow() { cache_.borrowed = false; }
  CacheBorrow(const CacheBorrow&) = delete;
  CacheBorrow& operator=(const CacheBorrow&) = delete;

 private:
  DictViewCache& cache_;
};

// Moves the entry of `key`, if there is one, to the most recently used place and shares it.
DictViewsHandle take_hit(DictViewCache& cache, const Cell* key) {
  for (uint8_t index = 0; index < cache.length; ++index) {
    if (cache.entries[index].key != key) continue;
    const DictViewCache::Entry entry = cache.entries[index];
    // Later entries move down one place and the hit goes last. With A, B, C, D held, a hit on B
    // leaves A, C, D, B, so entries[0] stays the least recently used.
    for (uint8_t next = index + 1; next < cache.length; ++next) cache.entries[next - 1] = cache.entries[next];
    cache.entries[cache.length - 1] = entry;
    // This count belongs to the returned handle; the cache keeps its own. The views therefore
    // survive a later eviction while the caller still reads them.
    ++entry.views->count;
    return DictViewsHandle(entry.views);
  }
  return {};
}

}  // namespace

DictViewCache& thread_dict_view_cache() noexcept {
  DictViewCache& cache = thread_cache;
  // Registration happens once per thread. A torn-down cache is returned as it is, and the stop
  // comes when someone tries to borrow it.
  if (cache.state == UNREGISTERED) register_dict_view_cache(cache);
  return cache;
}

DictViewsHandle get_cached_str_views(const Cell* key, Cell* cell, DictViewCache& cache) {
  {
    // The inner scope ends the borrow before the build starts. Were it to last longer, a job run
    // by this thread in the meantime would stop on the in-use check.
    CacheBorrow borrow(cache);
    if (DictViewsHandle hit = take_hit(cache, key)) return hit;
  }
  // The cache is not held while the views are built: a large dictionary is converted on the pool,
  // and while this thread waits it runs queued jobs, which may read dictionaries of their own
  // through this very cache.
  DictViewsHandle built = DictViewsHandle::make(build_str_views_parallel(cell));
  // Stays null unless the cache is full; the entry is carried out of the borrow so that its
  // release happens after the mark is gone.
  DictViewCache::Entry evicted{nullptr, nullptr, nullptr};
  {
    CacheBorrow borrow(cache);
    // A job run meanwhile may have cached the same dictionary; its entry wins and ours is dropped.
    if (DictViewsHandle hit = take_hit(cache, key)) return hit;
    if (cache.length == DICT_VIEW_CACHE_ENTRIES) {
      // The oldest entry is at the front. Shifting the other entries down keeps the order and
      // frees the last place for the new one.
      evicted = cache.entries[0];
      for (uint8_t next = 1; next < cache.length; ++next) cache.entries[next - 1] = cache.entries[next];
      --cache.length;
    }
    // The block now counts two owners, `built` and the cache entry. Only `cell` is retained, so a
    // key stays unique while cached only if its address is tied to that cell, as in the
    // one-argument overload.
    ++built.get()->count;
    cache.entries[cache.length++] = {retain_cell(cell), key, built.get()};
  }
  DictViewsHandle::release(evicted.views);
  release_cell(evicted.cell);
  return built;
}

DictViewsHandle get_cached_str_views(Cell* cell) {
  return get_cached_str_views(cell, cell, thread_dict_view_cache());
}

BlockVector<const Cell*> dict_view_cache_keys() {
  const DictViewCache& cache = thread_dict_view_cache();
  BlockVector<const Cell*> keys;
  // Reads the array without borrowing and without take_hit, so looking at the keys does not change
  // their order.
  for (uint8_t index = 0; index < cache.length; ++index) keys.push_back(cache.entries[index].key);
  return keys;
}

// --- Task bodies of the parallel column conversion ----------------------------------------------

void run_str_views_job(StrViewsConvertState& state, uint64_t task) {
  if (task >= state.runs.size()) stop_index_out_of_bounds(task, state.runs.size());
  if (task >= state.slots.size()) stop_index_out_of_bounds(task, state.slots.size());
  const StrViewsRun run = state.runs[task];
  // An empty run (start equal to end) passes and stores an empty buffer. The end is exclusive: a
  // run of 2 to 5 converts children 2, 3 and 4.
  if (run.start > run.end || run.end > state.children.size()) stop_assert(ASSERT_TASK_RUN);
  uint64_t rows = 0;
  // Lanes are summed first so that one reservation covers the whole run and the arrays need not
  // grow while children are appended.
  for (uint64_t child = run.start; child < run.end; ++child) rows += state.children[child]->lanes;
  StrViews buffer = alloc_str_views(rows);
  for (uint64_t child = run.start; child < run.end; ++child) leaf_str_visit_fill_views(buffer, state.children[child]);
  StrViewsSlot& slot = state.slots[task];
  // The conversion is finished before the lock is taken, so the lock covers just the move into the
  // slot.
  PoisonMutex::Guard guard = slot.lock.lock();
  slot.content = std::move(buffer);
}

void copy_str_views_job(StrViewsCopyState& state, uint64_t task) {
  if (task >= state.buffers.size()) stop_index_out_of_bounds(task, state.buffers.size());
  if (task >= state.starts.size()) stop_index_out_of_bounds(task, state.starts.size());
  const StrViews& buffer = state.buffers[task];
  const uint64_t start = state.starts[task];
  // Subtracting after `start` is checked cannot wrap, whereas `start + rows` could. With 100
  // combined rows and start 90, a buffer of 10 rows passes and one of 11 stops. The equal-length
  // test matters because both copies below use the view count.
  if (start > state.rows || buffer.rows() > state.rows - start || buffer.validity.size() != buffer.rows()) {
    stop_assert(ASSERT_COPY_RANGE);
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (buffer.rows() == 0) return;
  // Tasks write without a lock, so their row ranges must not overlap. The keep lists are not
  // copied here: their entries must be held elsewhere for as long as the combined views are read.
  std::memcpy(state.views + start, buffer.views.data(), buffer.rows() * sizeof(StrView));
  std::memcpy(state.validity + start, buffer.validity.data(), buffer.rows());
}


// --- Kernels over string views -----------------------------------------------------------------------

namespace {

// The bytes of row i of a buffer whose views and validity have the same length.
std::string_view row_bytes(const StrViews& views, uint64_t i) {
  // The index is not checked here; callers bound it first. A zero view is inline and yields the
  // empty string, so the stop is reached only by a long view with a null address.
  const std::optional<std::string_view> text = views.views[i].text();
  if (!text) stop_unreachable("a long string view points at its bytes");
  return *text;
}

// Checks the range against both arrays and calls f(i) for each valid row, 0 for the others.
template <class T, class F>
BlockVector<T> per_valid_row(const StrViews& views, uint64_t first, uint64_t end, F&& f) {
  // This test comes first because `end - first` sizes the result and would wrap for a reversed
  // range. Equal bounds are fine and give an empty result.
  if (first > end) stop_slice_start(first, end);
  if (end > views.views.size()) stop_slice_end(end, views.views.size());
  if (end > views.validity.size()) stop_slice_end(end, views.validity.size());
  BlockVector<T> out(end - first, T{0});
  for (uint64_t i = first; i < end; ++i) {
    // Results are numbered from the start of the range: with `first` 10, row 12 lands in out[2].
    // Null rows never reach `f` and keep the 0 they were filled with.
    if (views.validity[i] != 0) out[i - first] = f(row_bytes(views, i));
  }
  return out;
}

}  // namespace

BlockVector<uint8_t> compare_str_views_to_scalar(const StrViews& views, CmpOp op, std::string_view constant,
                                                 uint64_t first, uint64_t end) {
  return per_valid_row<uint8_t>(views, first, end,
                                [&](std::string_view row) { return compare_str_op(op, row, constant) ? 1 : 0; });
}

BlockVector<uint8_t> compare_scalar_to_str_views(const StrViews& views, CmpOp op, std::string_view constant,
                                                 uint64_t first, uint64_t end) {
  // The operands change sides while `op` stays the same. For a less-than test with constant "b"
  // and row "c" this gives 1, where compare_str_views_to_scalar gives 0.
  return per_valid_row<uint8_t>(views, first, end,
                                [&](std::string_view row) { return compare_str_op(op, constant, row) ? 1 : 0; });
}

BlockVector<int64_t> count_str_view_chars(const StrViews& views, uint64_t first, uint64_t end) {
  return per_valid_row<int64_t>(views, first, end,
                                [](std::string_view row) { return static_cast<int64_t>(utf8_char_count(row)); });
}

BlockVector<uint8_t> test_contains_str_views(const StrViews& views, std::string_view needle, uint64_t first,
                                             uint64_t end) {
  return per_valid_row<uint8_t>(views, first, end,
                                [&](std::string_view row) { return str_contains_bytes(row, needle) ? 1 : 0; });
}

// --- Per-dictionary results ----------------------------------------------------------------------------

uint64_t DictOpResult::counted_bytes() const noexcept {
  switch (tag()) {
    case Tag::Bytes: return std::get<DictBytes>(value).values.size();
    case Tag::Ints: return 8 * std::get<DictInts>(value).values.size();
    case Tag::Hashes: return 8 * std::get<DictHashes>(value).values.size();
    case Tag::Packed: {
      const auto& words = std::get<DictPacked>(value).words;
      // A result saying that the entries do not pack holds no words and counts as 0 bytes.
      return words ? 8 * words->size() : 0;
    }
    case Tag::Texts: {
      const auto& texts = std::get<DictTexts>(value);
      // A span is two 32-bit numbers, hence 8 bytes. Three entries with a 20-byte arena count 24 +
      // 3 + 20 = 47. The arena is null in a result that was given up.
      return 8 * texts.spans.size() + texts.validity.size() + (texts.arena ? texts.arena->size() : 0);
    }
  }
  return 0;
}

uint64_t dict_entry_key_hash(std::string_view bytes) noexcept {
  KeyHasher hasher;
  hasher.absorb_bytes(bytes);
  // XOR with a constant keeps different finished hashes different, so the salt adds no collisions
  // of its own.
  return hasher.finish_hash() ^ KEY_HASH_DICT_SALT;
}

namespace {

template <class Variant>
DictOpResultRef make_result(Variant value) {
  return std::make_shared<const DictOpResult>(DictOpResult{std::move(value)});
}

// Every entry's bytes, null entries included (their view is the all-zero view, the empty string).
template <class F>
void for_each_entry(const StrViews& views, F&& f) {
  if (views.validity.size() != views.views.size()) stop_index_out_of_bounds(views.views.size(), views.validity.size());
  for (uint64_t i = 0; i < views.views.size(); ++i) {
    // `f` returns false to end the walk early, as compute_dict_sym8_codes does at the first entry
    // that does not pack.
    if (!f(row_bytes(views, i))) return;
  }
}

}  // namespace

DictOpResultRef compute_dict_code(const StrViews& views, std::string_view text) {
  const uint64_t n = views.views.size();
  if (views.validity.size() < n) stop_index_out_of_bounds(n, views.validity.size());
  int64_t code = -1;
  for (uint64_t i = 0; i < n; ++i) {
    // Validity comes first so that a null entry's empty view cannot match an empty text: for
    // entries "a", null, "" the text "" gives 2. Comparing lengths next spares most mismatches a
    // look at the bytes. Among equal entries the lowest position wins.
    if (views.validity[i] != 0 && views.views[i].length == text.size() && row_bytes(views, i) == text) {
      code = static_cast<int64_t>(i);
      break;
    }
  }
  // The inner braces make a vector of one element holding `code`; with parentheses the value would
  // be taken as a length.
  return make_result(DictInts{BlockVector<int64_t>{code}});
}

DictOpResultRef compute_dict_char_counts(const StrViews& views) {
  return make_result(DictInts{count_str_view_chars(views, 0, views.rows())});
}

DictOpResultRef compute_dict_contains(const StrViews& views, std::string_view needle) {
  return make_result(DictBytes{test_contains_str_views(views, needle, 0, views.rows())});
}

DictOpResultRef compute_dict_cmp(const StrViews& views, CmpOp op, std::string_view constant) {
  return make_result(DictBytes{compare_str_views_to_scalar(views, op, constant, 0, views.rows())});
}

DictOpResultRef compute_dict_cmp_left(const StrViews& views, CmpOp op, std::string_view constant) {
  return make_result(DictBytes{compare_scalar_to_str_views(views, op, constant, 0, views.rows())});
}

DictOpResultRef compute_dict_cmp_of_cell(Cell* dictionary, CmpOp op, std::string_view constant) {
  // The named handle keeps the views alive through the computation, even if the cache drops its
  // entry.
  const DictViewsHandle views = get_cached_str_views(dictionary);
  return compute_dict_cmp(*views, op, constant);
}

DictOpResultRef compute_dict_is_in(Cell* dictionary, const DictTextSet& set) {
  const DictViewsHandle views = get_cached_str_views(dictionary);
  return make_result(DictBytes{per_valid_row<uint8_t>(*views, 0, views->rows(), [&](std::string_view entry) {
    // The set's equality is transparent, so the lookup takes the string view directly instead of
    // building a std::string for each entry.
    return set.find(entry) != set.end() ? 1 : 0;
  })});
}

DictOpResultRef compute_dict_sym8_codes(const StrViews& views) {
  BlockVector<uint64_t> words;
  words.reserve(views.rows());
  bool packs = true;
  for_each_entry(views, [&](std::string_view entry) {
    const std::optional<uint64_t> word = pack_short_str(entry);
    // The assignment both records the failure and, as the returned false, ends the walk. Words
    // gathered so far are then discarded.
    if (!word) return packs = false;
    words.push_back(*word);
    return true;
  });
  // No words differs from an empty list: a dictionary without entries still packs and gives an
  // empty vector.
  if (!packs) return make_result(DictPacked{std::nullopt});
  return make_result(DictPacked{std::move(words)});
}

DictOpResultRef compute_dict_key_hashes(const StrViews& views) {
  BlockVector<uint64_t> hashes;
  hashes.reserve(views.rows());
  for_each_entry(views, [&](std::string_view entry) {
    // Null entries get a hash too, so that position i in the result always belongs to code i.
    hashes.push_back(dict_entry_key_hash(entry));
    return true;
  });
  return make_result(DictHashes{std::move(hashes)});
}

DictOpResultRef compute_dict_extract(const StrViews& views, const CompiledPattern& pattern, uint64_t arena_limit) {
  // Clamping the caller's limit ensures that the 32-bit casts of start and size below lose
  // nothing.
  arena_limit = std::min(arena_limit, DICT_TEXTS_ARENA_LIMIT);
  const uint64_t n = views.rows();
  if (views.validity.size() != n) stop_index_out_of_bounds(n, views.validity.size());
  auto arena = std::make_shared<BlockVector<uint8_t>>();
  DictTexts texts;
  texts.spans.assign(n, {0, 0});
  texts.validity.assign(n, 0);
  CaptureSlot slot;
  for (uint64_t i = 0; i < n; ++i) {
    if (views.validity[i] == 0) continue;
    const std::optional<std::string_view> match = match_cached_pattern(pattern, row_bytes(views, i), slot);
    if (!match) continue;
    // Spans are 32-bit: an arena that would pass them is given up rather than wrapped.
    if (match->size() > arena_limit - arena->size()) return make_result(DictTexts{});
    // The start is read before the bytes are appended. Matches "ab", none, "cde" give spans (0,
    // 2), (0, 0), (2, 3) over "abcde". An empty match can also have span (0, 0), so only the
    // validity byte tells it from no match.
    texts.spans[i] = {static_cast<uint32_t>(arena->size()), static_cast<uint32_t>(match->size())};
    texts.validity[i] = 1;
    arena->insert(arena->end(), match->begin(), match->end());
  }
  // Set even when nothing matched, so a null arena marks only a result that was given up.
  texts.arena = std::move(arena);
  return make_result(std::move(texts));
}

}  // namespace tarvik
