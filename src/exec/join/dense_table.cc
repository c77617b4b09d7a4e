// Building the dense direct-address key table.
#include "exec/join/dense_table.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <utility>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/join/join_table.h"
#include "exec/join/key_views.h"
#include "exec/parallel.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

DenseLinks::DenseLinks(DenseLinks&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

DenseLinks& DenseLinks::operator=(DenseLinks&& other) noexcept {
  if (this != &other) {
    DenseLinks old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

DenseLinks::~DenseLinks() {
  if (data_ != nullptr) LargeAllocator<int32_t>().deallocate(data_, std::max<uint64_t>(1, length_));
}

std::optional<DenseLinks> DenseLinks::allocate(uint64_t length) noexcept {
  if (length > std::numeric_limits<size_t>::max() / sizeof(int32_t)) return std::nullopt;
  DenseLinks links;
  try {
    links.data_ = LargeAllocator<int32_t>().allocate(std::max<uint64_t>(1, length));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  links.length_ = length;
  return links;
}

namespace {

// Sets every entry to -1: on the calling thread below PARALLEL_FILL_MIN entries or with one
// worker, else in chunks claimed by pool tasks.
void fill_links(DenseLinks& links) {
  const uint64_t length = links.size();
  if (length < PARALLEL_FILL_MIN) {
    std::ranges::fill(links.span(), DENSE_NO_ROW);
    return;
  }
  FillI32Env env;
  env.chunk_count = (length + FILL_CHUNK_ENTRIES - 1) / FILL_CHUNK_ENTRIES;
  env.entry_count = length;
  env.entries = links.data();
  env.value = DENSE_NO_ROW;
  // One worker claims every chunk itself, so both forms store alike.
  const uint64_t workers = effective_worker_count();
  if (workers < 2) {
    fill_i32_chunk_task(env, 0);
    return;
  }
  run_pool_tasks(std::min(env.chunk_count, workers), [&env](uint64_t task) { fill_i32_chunk_task(env, task); });
}

}  // namespace

std::optional<DenseLinks> fill_i32_parallel(uint64_t length) {
  std::optional<DenseLinks> links = DenseLinks::allocate(length);
  if (!links) return std::nullopt;
  fill_links(*links);
  return links;
}

namespace {

bool is_int_laned_key(Kind kind) {
  return kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}

// The key words of a block and, when some lanes may be null, their validity bytes (empty when
// every lane is valid). Each holds block.lanes entries.
struct BlockKeys {
  std::span<const uint64_t> words;
  std::span<const uint8_t> valid;
};

// A stored Plain cell of an integer-laned column without nulls is read in place; any other block
// is decoded into `scratch`.
BlockKeys block_keys(KeyWords& scratch, Kind kind, const Block& block) {
  if (block.tag == BlockTag::Cell && is_int_laned_key(kind)) {
    const Cell* cell = block.cell();
    if (cell->encoding == Encoding::Plain && (cell->attrs & HAS_NULLS) == 0 && block.lanes <= cell->lanes &&
        cell->payload_len / sizeof(uint64_t) >= block.lanes &&
        reinterpret_cast<uintptr_t>(cell->payload) % alignof(uint64_t) == 0) {
      return {{reinterpret_cast<const uint64_t*>(cell->payload), static_cast<size_t>(block.lanes)}, {}};
    }
  }
  decode_key_words(scratch, kind, block, block.lanes);
  if (scratch.words.size() < block.lanes) [[unlikely]] stop_index_out_of_bounds(block.lanes, scratch.words.size());
  if (scratch.valid.size() < block.lanes) [[unlikely]] stop_index_out_of_bounds(block.lanes, scratch.valid.size());
  return {{scratch.words.data(), static_cast<size_t>(block.lanes)}, {scratch.valid.data(), static_cast<size_t>(block.lanes)}};
}

// Pushes rows onto their keys' chains, each row's `next` entry taking the previous head of its
// key, keeping the chain head of the latest run of equal keys in a register: a row whose key
// repeats the previous row's links to that row without reading or writing `head`, and the run's
// head entry is stored when the key changes or at finish(). The arrays end as they would row by
// row; on sorted keys each row then costs one store, with no load that waits on the store before
// it. Every index is checked: a key or row outside its array stops.
class KeyRunLinker {
 public:
  explicit KeyRunLinker(DenseKeyTable& table) : table_(table) {}

  void link(uint64_t key, uint64_t row) {
    int32_t& next = table_.next.at(row);
    if (run_head_ == nullptr || key != run_key_) {
      store_run_head();
      run_head_ = &table_.head.at(key - table_.min);
      run_key_ = key;
      run_row_ = *run_head_;
    }
    next = run_row_;
    chained_ = chained_ || run_row_ != DENSE_NO_ROW;
    run_row_ = static_cast<int32_t>(static_cast<uint32_t>(row));
  }

  // Stores the current run's head entry and marks the table chained when this linker linked a row
  // behind another.
  void finish() {
    store_run_head();
    if (chained_) std::atomic_ref<bool>(table_.chained).store(true, std::memory_order_relaxed);
  }

 private:
  void store_run_head() {
    if (run_head_ != nullptr) *run_head_ = run_row_;
  }

  DenseKeyTable& table_;
  int32_t* run_head_ = nullptr;
  uint64_t run_key_ = 0;
  int32_t run_row_ = DENSE_NO_ROW;
  bool chained_ = false;
};

// The keys one linker takes from a view: the valid ones of blocks [first, end) above `lower`
// (when bounded below) and up to `upper`; a block's lanes end at the first key above `upper`.
struct ViewLinkRange {
  uint64_t first;
  uint64_t end;
  bool bounded_below;
  int64_t lower;
  int64_t upper;
};

void link_view_range(const KeyColumnView& view, DenseKeyTable& table, const ViewLinkRange& range) {
  TARVIK_ASSERT(range.end <= view.blocks.size());
  KeyWords scratch;
  KeyRunLinker linker(table);
  for (uint64_t index = range.first; index < range.end; ++index) {
    const Block& block = view.blocks[index];
    const BlockKeys keys = block_keys(scratch, view.kind, block);
    for (uint64_t lane = 0; lane < block.lanes; ++lane) {
      if (!keys.valid.empty() && keys.valid[lane] == 0) continue;
      const auto key = static_cast<int64_t>(keys.words[lane]);
      if (range.bounded_below && key <= range.lower) continue;
      if (key > range.upper) break;
      linker.link(keys.words[lane], block.row_offset + lane);
    }
  }
  linker.finish();
}

}  // namespace

bool dense_table_range_fits(uint64_t range, uint64_t rows) noexcept {
  return range <= DENSE_KEY_RANGE_MAX && range / DENSE_HEAD_PER_ROW < rows;
}

void link_dense_table(DenseKeyTable& table, std::span<const uint64_t> keys, std::span<const uint8_t> validity) {
  TARVIK_ASSERT(validity.size() >= keys.size());
  table.chained = false;
  KeyRunLinker linker(table);
  for (uint64_t row = 0; row < keys.size(); ++row) {
    if (validity[row] != 0) linker.link(keys[row], row);
  }
  linker.finish();
}

namespace {

struct KeyBlockBounds {
  int64_t low;
  int64_t high;
  bool sorted;
};

// The lowest and highest key of a block without nulls, and whether its keys rise, from its
// statistics or its form alone: a stored cell with statistics, a constant, or a rising sequence
// that does not wrap. Nothing for any other block.
std::optional<KeyBlockBounds> key_block_bounds(const Block& block) {
  switch (block.tag) {
    case BlockTag::Cell: {
      const Cell* cell = block.cell();
      if ((cell->attrs & HAS_STATS) == 0 || (cell->attrs & HAS_NULLS) != 0) return std::nullopt;
      return KeyBlockBounds{static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3]),
                            (cell->attrs & SORTED) != 0};
    }
    case BlockTag::IntConstant: return KeyBlockBounds{block.int_value(), block.int_value(), true};
    case BlockTag::SequencePiece: {
      int64_t span = 0;
      int64_t high = 0;
      if (block.step < 0 || __builtin_mul_overflow(block.step, static_cast<int64_t>(block.lanes - 1), &span) ||
          __builtin_add_overflow(block.int_value(), span, &high)) {
        return std::nullopt;
      }
      return KeyBlockBounds{block.int_value(), high, true};
    }
    default: return std::nullopt;
  }
}

}  // namespace

bool link_dense_table_parallel(const KeyColumnView& view, DenseKeyTable& table) {
  const uint64_t block_count = view.blocks.size();
  uint64_t lanes = 0;
  for (const Block& block : view.blocks) lanes += block.lanes;
  if (lanes < DENSE_PARALLEL_LINK_MIN_LANES) return false;
  const uint64_t workers = effective_worker_count();
  if (workers < 2) return false;
  if (!is_int_laned_key(view.kind)) return false;
  BlockVector<std::pair<int64_t, int64_t>> bounds;
  bounds.reserve(block_count);
  int64_t previous_max = INT64_MIN;
  for (const Block& block : view.blocks) {
    std::optional<KeyBlockBounds> found = key_block_bounds(block);
    if (!found) return false;
    const auto [low, high, sorted] = *found;
    // A task reads on into the next blocks only while they may hold its last key, and stops in
    // a block at its first key above it: a block that may do so must be sorted. An unsorted block
    // starts above every key before it, and no task reads into it.
    if (sorted ? low < previous_max : low <= previous_max) return false;
    bounds.emplace_back(low, high);
    previous_max = high;
  }
  check_build_rows(lanes);
  table.chained = false;

  const BlockVector<uint64_t> sizes = split_evenly(block_count, std::min(block_count, workers));
  BlockVector<uint64_t> starts(sizes.size() + 1, 0);
  for (size_t part = 0; part < sizes.size(); ++part) starts[part + 1] = starts[part] + sizes[part];
  run_pool_tasks(sizes.size(), [&](uint64_t task) {
    ViewLinkRange range{starts[task], starts[task + 1], task > 0, INT64_MIN, bounds[starts[task + 1] - 1].second};
    if (range.bounded_below) range.lower = bounds[starts[task] - 1].second;
    if (range.bounded_below && range.upper <= range.lower) return;
    // Read on past the part while a block may still hold keys up to its last maximum.
    while (range.end < block_count && bounds[range.end].first <= range.upper) ++range.end;
    link_view_range(view, table, range);
  });
  return true;
}

namespace {

// Links every valid row of the view straight into the head entries, each task over its run of
// blocks, as long as no key comes twice: a head entry is taken by a compare-and-swap from -1, so
// that of two rows with one key, in any tasks, the second sees the first. With distinct keys every
// chain is its head entry alone, `next` stays all -1 and the table is the serial link's. The first
// key met twice stops every task (false), and the head entries are then set back to -1. A key
// outside the table's range stops.
bool link_distinct_keys(const KeyColumnView& view, DenseKeyTable& table, std::span<const uint64_t> starts) {
  const uint64_t heads = table.head.size();
  int32_t* const head = table.head.data();
  std::atomic<bool> repeated{false};
  run_pool_tasks(starts.size() - 1, [&](uint64_t task) {
    KeyWords scratch;
    for (uint64_t index = starts[task]; index < starts[task + 1]; ++index) {
      if (repeated.load(std::memory_order_relaxed)) return;
      const Block& block = view.blocks[index];
      const BlockKeys keys = block_keys(scratch, view.kind, block);
      for (uint64_t lane = 0; lane < block.lanes; ++lane) {
        // The head entries are written at random: the one DENSE_PREFETCH_ROWS lanes on is asked for now.
        if (lane + DENSE_PREFETCH_ROWS < block.lanes) {
          const uint64_t ahead = keys.words[lane + DENSE_PREFETCH_ROWS] - table.min;
          if (ahead < heads) __builtin_prefetch(head + ahead, 1);
        }
        if (!keys.valid.empty() && keys.valid[lane] == 0) continue;
        const uint64_t offset = keys.words[lane] - table.min;
        if (offset >= heads) [[unlikely]] (void)table.head.at(offset);  // a key outside the table stops
        int32_t expected = DENSE_NO_ROW;
        if (!std::atomic_ref<int32_t>(head[offset]).compare_exchange_strong(
                expected, static_cast<int32_t>(static_cast<uint32_t>(block.row_offset + lane)),
                std::memory_order_relaxed)) {
          repeated.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  if (!repeated.load(std::memory_order_relaxed)) return true;
  fill_links(table.head);
  return false;
}

}  // namespace

bool link_dense_table_by_key_range(const KeyColumnView& view, DenseKeyTable& table) {
  uint64_t lanes = 0;
  for (const Block& block : view.blocks) lanes += block.lanes;
  const uint64_t workers = effective_worker_count();
  if (lanes < DENSE_KEY_RANGE_LINK_MIN_LANES || workers < 2 || !is_int_laned_key(view.kind)) return false;
  check_build_rows(lanes);
  const uint64_t heads = table.head.size();
  if (heads > UINT32_MAX) return false;
  table.chained = false;
  const uint64_t shares = std::min<uint64_t>(workers, std::max<uint64_t>(heads, 1));
  // The offsets go to the shares in rising runs of about heads / shares each: share_of(offset) is
  // offset * scale / 2^32, with scale = shares * 2^32 / heads rounded down, so the last offset,
  // heads - 1, still falls below `shares`. offset < heads <= 2^32 - 1 and shares <= workers keep
  // the product within 64 bits, and a multiply stands in for a division per key.
  const uint64_t scale = heads == 0 ? 0 : (shares << 32) / heads;
  const auto share_of = [scale](uint64_t offset) -> uint64_t { return (offset * scale) >> 32; };
  // First every task scatters the valid rows of its run of blocks, in row order, into one list per
  // share; then each share's task links its lists in task order. Each key's rows are so linked in
  // ascending row order, as the serial link does, and every key is read twice in all.
  const BlockVector<uint64_t> sizes = split_evenly(view.blocks.size(), std::min<uint64_t>(view.blocks.size(), workers));
  BlockVector<uint64_t> starts(sizes.size() + 1, 0);
  for (size_t part = 0; part < sizes.size(); ++part) starts[part + 1] = starts[part] + sizes[part];
  // Keys that may all be distinct (no more valid rows than head entries) are first linked in one
  // pass, which a repeated key gives up.
  if (lanes <= heads && link_distinct_keys(view, table, starts)) return true;
  struct KeyRow {
    uint32_t offset;  // from the table's minimum; below heads <= DENSE_KEY_RANGE_MAX + 1
    uint32_t row;
  };
  BlockVector<BlockVector<BlockVector<KeyRow>>> scattered(sizes.size());
  run_pool_tasks(sizes.size(), [&](uint64_t task) {
    BlockVector<BlockVector<KeyRow>>& lists = scattered[task];
    lists.resize(shares);
    uint64_t task_lanes = 0;
    for (uint64_t index = starts[task]; index < starts[task + 1]; ++index) task_lanes += view.blocks[index].lanes;
    for (BlockVector<KeyRow>& list : lists) list.reserve(task_lanes / shares + task_lanes / (4 * shares) + 16);
    KeyWords scratch;
    for (uint64_t index = starts[task]; index < starts[task + 1]; ++index) {
      const Block& block = view.blocks[index];
      const BlockKeys keys = block_keys(scratch, view.kind, block);
      for (uint64_t lane = 0; lane < block.lanes; ++lane) {
        if (!keys.valid.empty() && keys.valid[lane] == 0) continue;
        const uint64_t offset = keys.words[lane] - table.min;
        if (offset >= heads) [[unlikely]] (void)table.head.at(offset);  // a key outside the table stops
        lists[share_of(offset)].push_back(
            KeyRow{static_cast<uint32_t>(offset), static_cast<uint32_t>(block.row_offset + lane)});
      }
    }
  });
  run_pool_tasks(shares, [&](uint64_t share) {
    KeyRunLinker linker(table);
    for (BlockVector<BlockVector<KeyRow>>& lists : scattered) {
      const std::span<const KeyRow> entries(lists[share]);
      for (size_t entry = 0; entry < entries.size(); ++entry) {
        // The head entries are read at random: the one DENSE_PREFETCH_ROWS rows on is asked for now.
        if (entry + DENSE_PREFETCH_ROWS < entries.size()) {
          __builtin_prefetch(table.head.data() + entries[entry + DENSE_PREFETCH_ROWS].offset, 1);
        }
        linker.link(table.min + entries[entry].offset, entries[entry].row);
      }
      BlockVector<KeyRow>().swap(lists[share]);
    }
    linker.finish();
  });
  return true;
}

void link_dense_view(const KeyColumnView& view, DenseKeyTable& table) {
  table.chained = false;
  link_view_range(view, table, {0, view.blocks.size(), false, INT64_MIN, INT64_MAX});
}

std::optional<DenseKeyTable> build_dense_key_table(std::span<const uint64_t> keys, std::span<const uint8_t> validity) {
  TARVIK_ASSERT(validity.size() >= keys.size());
  const uint64_t rows = keys.size();
  if (rows == 0) return std::nullopt;
  TARVIK_ASSERT(rows < UINT32_MAX);
  uint64_t min = std::numeric_limits<uint64_t>::max();
  uint64_t max = 0;
  bool any_valid = false;
  for (uint64_t row = 0; row < rows; ++row) {
    if (validity[row] == 0) continue;
    any_valid = true;
    min = std::min(min, keys[row]);
    max = std::max(max, keys[row]);
  }
  if (!any_valid) return std::nullopt;
  const uint64_t range = max - min;
  if (!dense_table_range_fits(range, rows)) return std::nullopt;
  std::optional<DenseLinks> head = fill_i32_parallel(range + 1);
  if (!head) return std::nullopt;
  std::optional<DenseLinks> next = fill_i32_parallel(rows);
  if (!next) return std::nullopt;
  DenseKeyTable table{std::move(*head), std::move(*next), min};
  link_dense_table(table, keys, validity);
  return table;
}

}  // namespace tarvik
