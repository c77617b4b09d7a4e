// String views: one 16-byte view and one validity byte per row, with a keep-alive list that owns
// whatever the long views point into. String kernels, gathers, joins and dictionary operations
// read Str columns through them instead of encoding by encoding; the per-thread cache of
// global-dictionary views and the task bodies of the parallel column conversion live here too.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "alloc.h"
#include "blockpool.h"
#include "cmp.h"
#include "decode.h"
#include "keyhash.h"
#include "pool.h"
#include "regex.h"
#include "scratch.h"

namespace tarvik {

// Strings of at most this many bytes sit inside their view.
inline constexpr uint32_t STR_VIEW_INLINE_MAX = VIEW_INLINE_MAX;
inline constexpr size_t STR_VIEW_PREFIX_BYTES = VIEW_PREFIX_BYTES;

// A string of at most 12 bytes: its length and its bytes, zero-padded. A longer one: its length,
// its first four bytes and the address of its first byte. The all-zero view is the empty string
// (and the view of every null row). In a stored Views payload the address is instead the offset of
// the bytes within the payload's long-string area.
struct alignas(8) StrView {
  uint32_t length;
  uint8_t bytes[12];  // inline bytes, or the prefix followed by the 64-bit position

  bool is_inline() const noexcept { return length <= STR_VIEW_INLINE_MAX; }
  // The position word of a long view (an address in memory, an offset in a stored payload).
  uint64_t position() const noexcept {
    uint64_t word;
    std::memcpy(&word, bytes + STR_VIEW_PREFIX_BYTES, sizeof word);
    return word;
  }
  // The string of an in-memory view; a long view whose address is null gives nothing.
  std::optional<std::string_view> text() const noexcept {
    if (is_inline()) return std::string_view(reinterpret_cast<const char*>(bytes), length);
    const auto* start = reinterpret_cast<const char*>(static_cast<uintptr_t>(position()));
    if (start == nullptr) return std::nullopt;
    return std::string_view(start, length);
  }
};
static_assert(sizeof(StrView) == 16);

// The view of a string whose bytes stay where they are for as long as the view is read. The
// length must fit in 32 bits (a stop otherwise).
StrView make_str_view(std::string_view text);

// Clears the bytes past the string of the inline view whose two words, as they lie in memory, are
// `head` and `tail`: stored or borrowed views may hold anything there, and views made from their
// string are zero-padded. Inline, as view copies call it once per lane.
inline void clear_inline_str_view_words(uint64_t& head, uint64_t& tail) noexcept {
  // Bytes 0-3 of the string share the first word with the length, bytes 4-11 fill the second.
  const auto length = static_cast<uint32_t>(head);
  const uint32_t in_head = length < 4 ? length : 4;
  const uint32_t in_tail = length - in_head;
  const uint64_t head_bytes = in_head == 4 ? ~uint64_t{0} : (uint64_t{1} << (8 * in_head)) - 1;
  head &= uint64_t{0xFFFFFFFF} | (head_bytes << 32);
  tail &= in_tail >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * in_tail)) - 1;
}

// The view of a string of at most STR_VIEW_INLINE_MAX bytes from its two words as they lie in memory,
// with the bytes past its length cleared.
inline StrView inline_str_view_of_words(uint64_t head, uint64_t tail) noexcept {
  clear_inline_str_view_words(head, tail);
  StrView view;
  std::memcpy(&view, &head, sizeof head);
  std::memcpy(reinterpret_cast<uint8_t*>(&view) + 8, &tail, sizeof tail);
  return view;
}

// What the block encoder of in-memory views (encode_str_block_of_views) reads of a block before it
// picks an encoding, gathered lane by lane by a caller that writes the block's views itself, so that
// the views are not read twice. take() gives the view to store for a lane: the zero view for a null
// lane, an inline view with the bytes past its string cleared, a long view as it is.
struct StrViewBlockFacts {
  uint64_t area_bytes = 0;   // bytes of the long strings that have them
  uint32_t longest = 0;      // the longest valid string (0 for a long view without bytes)
  bool same = true;          // no valid view differs from the first in length, prefix or inline bytes
  bool any_long = false;     // some valid view is long
  bool seen = false;         // a valid view was taken
  uint64_t first_head = 0;   // the first valid view's words
  uint64_t first_tail = 0;

  StrView take(const StrView& view, bool valid) noexcept {
    uint64_t head = 0;
    uint64_t tail = 0;
    std::memcpy(&head, &view, sizeof head);
    std::memcpy(&tail, reinterpret_cast<const uint8_t*>(&view) + sizeof head, sizeof tail);
    take_words(head, tail, valid);
    StrView taken;
    std::memcpy(&taken, &head, sizeof head);
    std::memcpy(reinterpret_cast<uint8_t*>(&taken) + sizeof head, &tail, sizeof tail);
    return taken;
  }

  // take() on a view's two words as they lie in memory, rewritten in place into those of the view
  // to store: a caller that copies views word by word stores them as two words, since a 16-byte
  // load of a view just stored as two words waits for both stores to retire.
  void take_words(uint64_t& head, uint64_t& tail, bool valid) noexcept {
    if (!valid) {
      head = 0;
      tail = 0;
      return;
    }
    const auto length = static_cast<uint32_t>(head);
    if (length <= STR_VIEW_INLINE_MAX) {
      clear_inline_str_view_words(head, tail);
      note(head, tail, true, length);
      return;
    }
    const bool with_bytes = tail != 0;
    any_long = true;
    area_bytes += with_bytes ? length : 0;
    note(head, tail, false, with_bytes ? length : 0);
  }

 private:
  // A long view is compared by its length and prefix (its head word), an inline one whole.
  void note(uint64_t head, uint64_t tail, bool is_inline, uint32_t length) noexcept {
    longest = length > longest ? length : longest;
    if (!seen) {
      seen = true;
      first_head = head;
      first_tail = tail;
      return;
    }
    same = same && head == first_head && (!is_inline || tail == first_tail);
  }
};

// The two words of the inline view of a string of at most STR_VIEW_INLINE_MAX bytes: the length
// and bytes 0-3 in the first, bytes 4-11 in the second, zero past the string. A few overlapping
// loads that stay inside the string build them in registers: a copy of `length` bytes into a
// cleared buffer would make the load of the whole view wait for the copy's stores.
inline void inline_str_view_words(const char* text, uint32_t length, uint64_t& head, uint64_t& tail) noexcept {
  uint64_t low = 0;   // bytes 0-7
  uint64_t high = 0;  // bytes 8-11
  if (length >= 8) {
    uint32_t last;
    std::memcpy(&low, text, sizeof low);
    std::memcpy(&last, text + length - 4, sizeof last);
    high = uint64_t{last} >> (8 * (12 - length));
  } else if (length >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, text, sizeof first);
    std::memcpy(&last, text + length - 4, sizeof last);
    low = first | uint64_t{last} << (8 * (length - 4));
  } else if (length > 0) {
    const auto byte_at = [&](uint32_t at) { return uint64_t{static_cast<uint8_t>(text[at])} << (8 * at); };
    low = byte_at(0) | byte_at(length / 2) | byte_at(length - 1);
  }
  head = length | low << 32;
  tail = low >> 32 | high << 32;
}

// What a buffer's views point into. Copying an entry takes one more reference of what it holds.
using SharedArena = std::shared_ptr<const BlockVector<uint8_t>>;
struct SharedSlice {
  std::shared_ptr<const uint8_t[]> bytes;
  uint64_t length = 0;
};
struct StrKeep {
  enum class Tag : uint8_t { Cell = 0, Arena = 1, Slice = 2 };
  std::variant<CellRef, SharedArena, SharedSlice> holder;

  Tag tag() const noexcept { return static_cast<Tag>(holder.index()); }
};

// The views of one batch, block or column. Views and validity always have the same length, the
// row count; every address in a view points into storage held by an entry of `keep`. Rows are
// appended; a buffer is read-only once built and may then be read from any thread.
struct StrViews {
  BlockVector<StrView> views;
  BlockVector<uint8_t> validity;  // 1 valid, 0 null
  BlockVector<StrKeep> keep;

  uint64_t rows() const noexcept { return views.size(); }
  void push(const StrView& view, uint8_t valid) {
    views.push_back(view);
    validity.push_back(valid);
  }
  void push_null() { push(StrView{}, 0); }
  // Keep entries are built in place: moving a fresh entry into the list gains nothing.
  void keep_cell(const Cell* cell) {
    keep.emplace_back().holder.emplace<CellRef>(CellRef::share(const_cast<Cell*>(cell)));
  }
  void keep_arena(SharedArena arena) { keep.emplace_back().holder.emplace<SharedArena>(std::move(arena)); }
};

// An empty buffer with room for n rows and an empty keep list.
StrViews alloc_str_views(uint64_t rows);
// The bytes of a valid row; none for a null row. A row past the buffer stops.
std::optional<std::string_view> get_str_view(const StrViews& buffer, uint64_t row);
// One row per index, in index order; long views keep pointing into the source's storage, so the
// result copies the source's whole keep list (also when no index is given).
StrViews take_str_views(const StrViews& source, std::span<const uint32_t> indices);

// Appends one view and one validity byte per lane of a Str cell, and the keep entries they need.
// Constant, Views, Dict and GlobalDict lanes copy no string bytes; Sym8 and Sym8For lanes are
// inline; a cell of any other encoding is split into blocks whose strings are copied into arenas.
void leaf_str_visit_fill_views(StrViews& out, const Cell* cell);
// The views of a Views cell's valid lanes written to target[lane], with 1 in flags[lane]; null
// lanes are left as they are. Stops as the stored views' checks do. Keeps nothing: the caller
// keeps the cell.
void write_stored_views(const Cell* cell, StrView* target, uint8_t* flags);
// The views of one block of a Str column (`lanes` rows).
StrViews decode_leaf_str_views(const Leaf& leaf, uint64_t lanes);

// --- Per-thread cache of dictionary views -------------------------------------------------------

// The views of one dictionary as the cache holds them: counted within one thread only.
struct CachedStrViews {
  StrViews views;
  uint64_t count;
};

// A counted handle to a cached dictionary's views. It never leaves the thread that got it.
class DictViewsHandle {
 public:
  DictViewsHandle() noexcept = default;
  explicit DictViewsHandle(CachedStrViews* shared) noexcept : shared_(shared) {}
  DictViewsHandle(const DictViewsHandle& other) noexcept : shared_(other.shared_) {
    if (shared_) ++shared_->count;
  }
  DictViewsHandle(DictViewsHandle&& other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
  DictViewsHandle& operator=(DictViewsHandle other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~DictViewsHandle() { release(shared_); }

  const StrViews& operator*() const noexcept { return shared_->views; }
  const StrViews* operator->() const noexcept { return &shared_->views; }
  explicit operator bool() const noexcept { return shared_ != nullptr; }
  uint64_t use_count() const noexcept { return shared_ ? shared_->count : 0; }

  // A new shared block holding `views`, counted once for the returned handle.
  static DictViewsHandle make(StrViews views);
  // Drops one count of a shared block; the last frees it.
  static void release(CachedStrViews* shared) noexcept;
  CachedStrViews* get() const noexcept { return shared_; }

 private:
  CachedStrViews* shared_ = nullptr;
};

inline constexpr size_t DICT_VIEW_CACHE_ENTRIES = 8;

// One per thread: the views of the thread's most recently used dictionaries, least recently used
// first, each entry holding a reference to its dictionary cell (so its address stays a valid key).
// Plain data, so that it can still be read safely by thread-exit code after its teardown.
struct DictViewCache {
  struct Entry {
    Cell* cell;
    const Cell* key;
    CachedStrViews* views;
  };
  Entry entries[DICT_VIEW_CACHE_ENTRIES];
  uint8_t length;
  bool borrowed;  // one operation at a time on its thread
  uint8_t state;  // 0 unregistered, 1 live, 2 torn down
};

// The calling thread's cache.
DictViewCache& thread_dict_view_cache() noexcept;

// The views of a dictionary cell (one per entry), built on a miss (on the worker pool for a large
// dictionary) and kept for later calls; a hit renews the entry, and a miss with 8 entries held
// evicts the least recently used one. The cache is not held while the views are built, so a
// thread that helps with queued pool jobs meanwhile may use its own cache again.
DictViewsHandle get_cached_str_views(const Cell* key, Cell* cell, DictViewCache& cache);
// The same on the calling thread's cache, keyed by the cell's address.
DictViewsHandle get_cached_str_views(Cell* cell);

// Test hook: the calling thread's cached keys, least recently used first.
BlockVector<const Cell*> dict_view_cache_keys();

// --- Task bodies of the parallel column conversion ----------------------------------------------

// Children [start, end) of a Directory, converted by one task.
struct StrViewsRun {
  uint64_t start;
  uint64_t end;
};

// One task's buffer, written once under its lock by the task, read after the run has ended.
struct StrViewsSlot {
  PoisonMutex lock{"str views slot"};
  std::optional<StrViews> content;
};

// Phase 1: read by every task; each task writes only its own slot.
struct StrViewsConvertState {
  std::span<Cell* const> children;
  BlockVector<StrViewsRun> runs;
  BlockVector<StrViewsSlot> slots;
};

// Phase 2: each task copies its buffer into its own row range of the combined arrays, which are
// sized before the phase and not resized during it.
struct StrViewsCopyState {
  std::span<const StrViews> buffers;
  std::span<const uint64_t> starts;
  StrView* views;
  uint8_t* validity;
  uint64_t rows;  // the combined arrays' length
};

// Converts the task's run of children into a buffer of exactly their row count, then stores it in
// the task's slot.
void run_str_views_job(StrViewsConvertState& state, uint64_t task);
// Copies the task's buffer to its starting row of the combined arrays.
void copy_str_views_job(StrViewsCopyState& state, uint64_t task);

// --- Kernels over string views -------------------------------------------------------------------
// Each gives one entry per row of [first, end); a null row gives 0.

// 1 where the row is valid and `row op constant` holds.
BlockVector<uint8_t> compare_str_views_to_scalar(const StrViews& views, CmpOp op, std::string_view constant,
                                                 uint64_t first, uint64_t end);
// 1 where the row is valid and `constant op row` holds.
BlockVector<uint8_t> compare_scalar_to_str_views(const StrViews& views, CmpOp op, std::string_view constant,
                                                 uint64_t first, uint64_t end);
// The UTF-8 character count of each valid row (bytes outside 0x80 to 0xBF).
BlockVector<int64_t> count_str_view_chars(const StrViews& views, uint64_t first, uint64_t end);
// 1 where the row is valid and contains the needle (the empty needle is in every valid row).
BlockVector<uint8_t> test_contains_str_views(const StrViews& views, std::string_view needle, uint64_t first,
                                             uint64_t end);

// --- Per-dictionary results -------------------------------------------------------------------------
// String work on dictionary-coded columns is done once per dictionary entry: a result holds one
// answer per entry (or one value for a code lookup), and kernels map each row's code to it. The
// dictionary-operation cache decides when a computation runs; a result never changes once made.

// One byte per entry, 0 or 1.
struct DictBytes {
  BlockVector<uint8_t> values;
};
// Signed values: one per entry, or exactly one for a code lookup.
struct DictInts {
  BlockVector<int64_t> values;
};
// One key hash per entry.
struct DictHashes {
  BlockVector<uint64_t> values;
};
// One Sym8 word per entry, or none when some entry does not pack.
struct DictPacked {
  std::optional<BlockVector<uint64_t>> words;
};
// Per entry a (start, length) span into the shared arena and a validity byte.
struct DictTexts {
  BlockVector<std::pair<uint32_t, uint32_t>> spans;
  BlockVector<uint8_t> validity;
  SharedArena arena;
};

struct DictOpResult {
  enum class Tag : uint8_t { Bytes = 0, Ints = 1, Hashes = 2, Packed = 3, Texts = 4 };
  std::variant<DictBytes, DictInts, DictHashes, DictPacked, DictTexts> value;

  Tag tag() const noexcept { return static_cast<Tag>(value.index()); }
  // The bytes the result holds, as the cache counts them against its limit.
  uint64_t counted_bytes() const noexcept;
};
using DictOpResultRef = std::shared_ptr<const DictOpResult>;

// The key hash of an entry's bytes (null entries hash their empty view): the engine's key hasher
// over the bytes alone, finished and mixed with KEY_HASH_DICT_SALT.
inline constexpr uint64_t KEY_HASH_DICT_SALT = 0x2545f4914f6cdd1d;
uint64_t dict_entry_key_hash(std::string_view bytes) noexcept;

// A hash set of texts, probed with the engine's key hash.
using DictTextSet = std::unordered_set<std::string, KeyHash, std::equal_to<>>;

// The position of the first valid entry equal to the text, as a one-value Ints; -1 when none is.
DictOpResultRef compute_dict_code(const StrViews& views, std::string_view text);
// Ints: the character count of each entry (0 for a null entry).
DictOpResultRef compute_dict_char_counts(const StrViews& views);
// Bytes: each valid entry contains the needle.
DictOpResultRef compute_dict_contains(const StrViews& views, std::string_view needle);
// Bytes: `entry op constant` for each valid entry.
DictOpResultRef compute_dict_cmp(const StrViews& views, CmpOp op, std::string_view constant);
// Bytes: `constant op entry` for each valid entry.
DictOpResultRef compute_dict_cmp_left(const StrViews& views, CmpOp op, std::string_view constant);
// compute_dict_cmp over the views of a dictionary cell, taken from the thread's views cache.
DictOpResultRef compute_dict_cmp_of_cell(Cell* dictionary, CmpOp op, std::string_view constant);
// Bytes: each valid entry is a member of the set.
DictOpResultRef compute_dict_is_in(Cell* dictionary, const DictTextSet& set);
// Packed: every entry's Sym8 word (a null entry packs as the empty string), or none at the first
// entry of more than 8 bytes or with a zero byte.
DictOpResultRef compute_dict_sym8_codes(const StrViews& views);
// Hashes: dict_entry_key_hash of every entry, null or not.
DictOpResultRef compute_dict_key_hashes(const StrViews& views);
// Texts: the pattern's match (or capture group) in each valid entry, appended to one arena in
// entry order; null entries and entries without a match get the span (0, 0) and validity 0. When
// the extracted bytes of one dictionary would pass `arena_limit` (at most what 32-bit spans reach)
// the result holds no spans and no arena: readers then extract per batch instead.
inline constexpr uint64_t DICT_TEXTS_ARENA_LIMIT = UINT32_MAX;
DictOpResultRef compute_dict_extract(const StrViews& views, const CompiledPattern& pattern,
                                     uint64_t arena_limit = DICT_TEXTS_ARENA_LIMIT);

}  // namespace tarvik
