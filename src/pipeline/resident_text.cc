#include "pipeline/resident_text.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <string_view>

#include "exec/keys.h"
#include "exec/parallel.h"
#include "kernels/gather.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

namespace {

// What tells one column from another without holding it: a column seen once is not kept alive, so
// its address, and its blocks', may come back as another column's; the first bytes of its end blocks
// tell most such columns apart. A false match only interns a column one query early or leaves it as
// strings; an interned entry holds its column, so its address is its own.
struct ColumnIdentity {
  const Cell* column = nullptr;
  uint64_t lanes = 0;
  const Cell* first_block = nullptr;
  const Cell* last_block = nullptr;
  uint64_t fingerprint = 0;

  bool operator==(const ColumnIdentity&) const = default;
};

// Bytes of each end block's payload the fingerprint reads.
constexpr uint64_t FINGERPRINT_BYTES = 64;

uint64_t payload_fingerprint(const Cell* block, uint64_t state) {
  const uint64_t length = std::min(block->payload_len, FINGERPRINT_BYTES);
  const std::string_view bytes(reinterpret_cast<const char*>(block->payload), block->payload == nullptr ? 0 : length);
  return key_hash_bytes(state ^ block->payload_len, bytes);
}

// The column's blocks: a Directory's children, or the column itself (viewed through `column`, which
// must outlive the span).
std::span<const Cell* const> blocks_of(const Cell* const& column) {
  if (column->encoding == Encoding::Directory) return directory_children(column);
  return {&column, 1};
}

// The identity of a column of at least one row.
ColumnIdentity identity_of(const Cell* column) {
  const std::span<const Cell* const> blocks = blocks_of(column);
  const uint64_t fingerprint = payload_fingerprint(blocks.back(), payload_fingerprint(blocks.front(), 0));
  return ColumnIdentity{column, column->lanes, blocks.front(), blocks.back(), fingerprint};
}

struct CacheEntry {
  ColumnIdentity identity;
  CellRef held;  // the interned column, kept so that its address stays its own
  std::shared_ptr<const ResidentTextCodes> codes;  // none: seen once, or declined
  bool declined = false;
};

// Shared by every thread: the workers of one query and the queries that follow all ask.
struct ResidentTextCache {
  std::mutex lock;
  BlockVector<CacheEntry> entries;  // least recently used first
};

ResidentTextCache& resident_cache() {
  // Never destroyed: a worker may still ask while the process exits, and the cells it holds go
  // with the process.
  static ResidentTextCache* const cache = new ResidentTextCache();
  return *cache;
}

// Moves the entries of columns that only the cache still holds into `dropped`, to be released
// outside the lock.
void sweep_unheld(ResidentTextCache& cache, BlockVector<CellRef>& dropped) {
  auto kept = cache.entries.begin();
  for (CacheEntry& entry : cache.entries) {
    if (entry.held && entry.held.get()->refcount.load(std::memory_order_relaxed) == 1) {
      dropped.push_back(std::move(entry.held));
      continue;
    }
    if (&*kept != &entry) *kept = std::move(entry);
    ++kept;
  }
  cache.entries.erase(kept, cache.entries.end());
}

void push_entry(ResidentTextCache& cache, CacheEntry entry, BlockVector<CellRef>& dropped) {
  if (cache.entries.size() >= RESIDENT_TEXT_CACHE_ENTRIES) {
    if (cache.entries.front().held) dropped.push_back(std::move(cache.entries.front().held));
    cache.entries.erase(cache.entries.begin());
  }
  cache.entries.push_back(std::move(entry));
}

// The column's entry in the cache, or its end; the caller holds the lock.
BlockVector<CacheEntry>::iterator find_entry(ResidentTextCache& cache, const ColumnIdentity& identity) {
  return std::find_if(cache.entries.begin(), cache.entries.end(),
                      [&](const CacheEntry& entry) { return entry.identity == identity; });
}

// Whether the cache takes the column at all: a Str column of 1 to RESIDENT_TEXT_MAX_ROWS rows whose
// blocks are not dictionary codes, short-string words or one constant, which are read fast as they
// are.
bool may_intern(const Cell* column) {
  if (kind_from_byte(static_cast<uint8_t>(column->kind)) != Kind::Str) return false;
  if (column->lanes == 0 || column->lanes > RESIDENT_TEXT_MAX_ROWS) return false;
  switch (encoding_from_byte(static_cast<uint8_t>(blocks_of(column).front()->encoding))) {
    case Encoding::Dict:
    case Encoding::GlobalDict:
    case Encoding::Sym8:
    case Encoding::Sym8For:
    case Encoding::Constant: return false;
    default: return true;
  }
}

// Whether most strings of the column's first block are longer than a view holds inline. Strings
// held inline hash and compare as the view's two words and gain little from codes, while interning
// a column costs a pass over all its rows.
bool strings_mostly_long(const Cell* column) {
  const StrViews views = build_str_views_parallel(blocks_of(column).front());
  uint64_t valid = 0;
  uint64_t long_strings = 0;
  for (uint64_t row = 0; row < views.rows(); ++row) {
    if (views.validity[row] == 0) continue;
    ++valid;
    if (!views.views[row].is_inline()) ++long_strings;
  }
  return long_strings * 2 > valid;
}

// The column interned, or none when its strings are mostly short, it holds a null or its strings
// repeat too little.
std::shared_ptr<const ResidentTextCodes> intern_column(const Cell* column) {
  const uint64_t room = memory_budget() / RESIDENT_TEXT_BUDGET_SHARE;
  if (column->lanes > room / sizeof(uint32_t)) return nullptr;
  if (!strings_mostly_long(column)) return nullptr;
  const StrViews views = build_str_views_parallel(column);
  if (std::find(views.validity.begin(), views.validity.end(), 0) != views.validity.end()) return nullptr;
  if (!views_repeat(views, RESIDENT_TEXT_ROWS_PER_STRING)) return nullptr;
  InternedStrs interned = intern_str_views(views, workers_within_cores(effective_worker_count()));
  uint64_t held = interned.codes.size() * sizeof(uint32_t);
  const Cell* const dictionary = interned.dictionary.get();
  for (const Cell* block : blocks_of(dictionary)) held += block->payload_len;
  if (held > room) return nullptr;
  auto codes = std::make_shared<ResidentTextCodes>();
  codes->dictionary = std::move(interned.dictionary);
  codes->codes = std::move(interned.codes);
  uint64_t row = 0;
  for (const Cell* block : blocks_of(column)) {
    codes->blocks.emplace_back(block, row);
    row += block->lanes;
  }
  if (row != column->lanes) stop_assert_eq(row, column->lanes);
  std::sort(codes->blocks.begin(), codes->blocks.end());
  return codes;
}

}  // namespace

std::shared_ptr<const ResidentTextCodes> resident_text_codes(const Cell* column) {
  if (!may_intern(column)) return nullptr;
  ResidentTextCache& cache = resident_cache();
  const ColumnIdentity identity = identity_of(column);
  BlockVector<CellRef> dropped;
  {
    const std::lock_guard<std::mutex> held(cache.lock);
    sweep_unheld(cache, dropped);
    const auto found = find_entry(cache, identity);
    if (found == cache.entries.end()) {
      push_entry(cache, CacheEntry{identity, CellRef(), nullptr, false}, dropped);
      return nullptr;
    }
    CacheEntry entry = std::move(*found);
    cache.entries.erase(found);
    if (entry.codes || entry.declined) {
      std::shared_ptr<const ResidentTextCodes> codes = entry.codes;
      cache.entries.push_back(std::move(entry));
      return codes;
    }
  }
  // Seen once before: interned outside the lock, on the pool. Two threads that meet the column at
  // once both intern it, and the later entry replaces the earlier.
  std::shared_ptr<const ResidentTextCodes> codes = intern_column(column);
  const std::lock_guard<std::mutex> held(cache.lock);
  const auto found = find_entry(cache, identity);
  if (found != cache.entries.end()) {
    if (found->held) dropped.push_back(std::move(found->held));
    cache.entries.erase(found);
  }
  CellRef kept = codes ? CellRef::share(const_cast<Cell*>(column)) : CellRef();
  push_entry(cache, CacheEntry{identity, std::move(kept), codes, codes == nullptr}, dropped);
  return codes;
}

std::shared_ptr<const ResidentTextCodes> interned_text_codes(const Cell* column) {
  if (!may_intern(column)) return nullptr;
  ResidentTextCache& cache = resident_cache();
  const ColumnIdentity identity = identity_of(column);
  const std::lock_guard<std::mutex> held(cache.lock);
  const auto found = find_entry(cache, identity);
  return found == cache.entries.end() ? nullptr : found->codes;
}

std::optional<Vector> resident_block_codes(const ResidentTextCodes& codes, const Cell* block) {
  const auto found = std::lower_bound(codes.blocks.begin(), codes.blocks.end(), std::pair(block, uint64_t{0}));
  if (found == codes.blocks.end() || found->first != block) return std::nullopt;
  const uint64_t start = found->second;
  if (start + block->lanes > codes.codes.size()) stop_index_out_of_bounds(start + block->lanes, codes.codes.size());
  BlockVector<uint32_t> slice(codes.codes.begin() + static_cast<ptrdiff_t>(start),
                              codes.codes.begin() + static_cast<ptrdiff_t>(start + block->lanes));
  return Vector{DictStrLanes{codes.dictionary, CellRef(), column_into_vector(codes.dictionary.get()), std::move(slice)},
                std::nullopt, Kind::Str};
}

void read_resident_codes(std::span<const ResidentColumnCodes> columns, Batch& batch) {
  for (const auto& [position, codes] : columns) {
    if (position >= batch.columns.size()) stop_index_out_of_bounds(position, batch.columns.size());
    const auto* stored = std::get_if<ColumnRef>(&batch.columns[position]);
    const Cell* block = stored == nullptr ? nullptr : stored->borrowed_cell();
    if (block == nullptr) continue;
    if (std::optional<Vector> read = resident_block_codes(*codes, block)) {
      batch.columns[position] = VectorRef(std::move(*read));
    }
  }
}

}  // namespace tarvik
