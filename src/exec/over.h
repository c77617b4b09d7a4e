// Expressions over partitions: `expr.over(keys)` evaluates expr separately within each set of rows
// whose key values are equal (null keys equal each other) and gives every row the value computed
// for it inside its partition, in input row order. The window evaluator hands every Over node
// here. Four routes give identical results: aggregates over partitions, contiguous runs of
// partitions, partition scans and ranks written straight into the output, and the general gather,
// evaluate and scatter. Scans whose steps compose (integer sums, minima, maxima, diffs, shifts by
// one) run over the rows in order with one state per partition; the other scans, the ranks and the
// general route read each partition's rows from one order of the rows grouped by partition, and the
// workers share out ranges of partitions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "keyhash.h"
#include "pipeline/query_ctx.h"
#include "plan/expr.h"

namespace tarvik {

// The value of an Over node over the window input (as eval_window_expr takes it): a column of
// `rows` lanes, or the first error met. The input columns are only read.
KernelResult<CellRef> eval_over(const Expr::Over& node, std::span<const CellRef> columns,
                                std::span<const std::string> names, uint64_t rows, const QueryContext& ctx);

// --- Routes ----------------------------------------------------------------------------------------

// The routes besides the general one, as bits of a mask; a route whose bit is clear is never tried.
enum OverRoute : uint32_t {
  OVER_ROUTE_AGGREGATE = 1,
  OVER_ROUTE_RUNS = 2,
  OVER_ROUTE_SCAN = 4,
  OVER_ROUTES_ALL = 7,
};

// The longest shift the partition-scan route keeps a ring for, per partition.
inline constexpr int64_t OVER_SCAN_SHIFT_MAX = 64;

// Test hook: the routes that stay on; returns the mask it replaces.
uint32_t set_over_routes(uint32_t mask);

// How many Over nodes each route has answered in this process (a declined route counts nothing).
struct OverRouteCounts {
  uint64_t aggregate = 0;
  uint64_t runs = 0;
  uint64_t scan = 0;
  uint64_t general = 0;
};
OverRouteCounts over_route_counts();

// --- Partition numbering ---------------------------------------------------------------------------

// Dense partition numbers by key tuple, in order of first appearance. A tuple is `key_count`
// KeyValues; its hash is the key hash over the payload and tag words (one or two keys) or over the
// key count followed by those words (any other count).
class PartitionTable {
 public:
  explicit PartitionTable(uint64_t key_count);

  uint64_t size() const noexcept { return size_; }
  uint64_t key_count() const noexcept { return key_count_; }
  // The number of the tuple, a new one (size() before the call) when it was not present. Inline:
  // the aggregate and scan routes call it once per row. A one-column key first tries a small
  // direct-mapped cache of recent keys, which answers most rows without hashing when there are few
  // partitions.
  uint32_t find_or_insert(const KeyValue* key) {
    if (key_count_ != 1) return find_or_insert_hashed(key);
    const uint64_t line = ((key->payload ^ key->tag) * KEY_HASH_MUL) >> (64 - RECENT_BITS);
    const uint32_t recent = recent_[line];
    if (recent != 0 && keys_[recent - 1] == *key) return recent - 1;
    const uint32_t partition = find_or_insert_hashed(key);
    recent_[line] = partition + 1;
    return partition;
  }
  // The tuple of a partition number.
  std::span<const KeyValue> key(uint32_t partition) const {
    return {keys_.data() + static_cast<uint64_t>(partition) * key_count_, key_count_};
  }

 private:
  static constexpr unsigned RECENT_BITS = 8;

  uint32_t find_or_insert_hashed(const KeyValue* key) {
    const uint64_t key_hash = hash(key);
    uint64_t slot = key_hash & mask_;
    while (const uint32_t held = slots_[slot]) {
      const uint64_t partition = held - 1;
      if (hashes_[partition] == key_hash && same_key(key, keys_.data() + partition * key_count_)) {
        return static_cast<uint32_t>(partition);
      }
      slot = (slot + 1) & mask_;
    }
    return insert(key, key_hash, slot);
  }
  uint64_t hash(const KeyValue* key) const {
    if (key_count_ == 1) return key_hash_finish(key_hash_step(key_hash_step(0, key->payload), key->tag));
    KeyHasher hasher;
    if (key_count_ != 2) hasher.absorb_word(key_count_);
    for (uint64_t index = 0; index < key_count_; ++index) {
      hasher.absorb_word(key[index].payload);
      hasher.absorb_word(key[index].tag);
    }
    return hasher.finish_hash();
  }
  bool same_key(const KeyValue* a, const KeyValue* b) const {
    if (key_count_ == 1) return *a == *b;
    for (uint64_t index = 0; index < key_count_; ++index) {
      if (a[index] != b[index]) return false;
    }
    return true;
  }
  uint32_t insert(const KeyValue* key, uint64_t key_hash, uint64_t slot);
  void grow();

  uint64_t key_count_;
  uint64_t size_ = 0;
  BlockVector<KeyValue> keys_;      // key_count_ values per partition
  BlockVector<uint64_t> hashes_;    // one per partition
  BlockVector<uint32_t> slots_;     // partition number + 1, 0 for an empty slot
  uint64_t mask_ = 0;
  std::array<uint32_t, size_t{1} << RECENT_BITS> recent_{};  // partition number + 1, 0 for none
};

// The one-row column widened to n rows (n >= 1) as a constant of its kind; a Table column is Type.
KernelResult<CellRef> broadcast_scalar_column(const Cell* column, uint64_t n);

}  // namespace tarvik
