// The direct-address table of a one-key word join whose valid build keys span a small range: `head`
// holds, per key value from `min`, the highest build row with that key, and `next` links each build
// row to the next lower row with the same key. Row ids are 32-bit with -1 meaning no row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.h"

namespace tarvik {

// The widest key range (maximum minus minimum) a dense table covers: 2^28 head entries.
inline constexpr uint64_t DENSE_KEY_RANGE_MAX = 0xFFFFFFF;
// The key range must stay below this many head entries per build row.
inline constexpr uint64_t DENSE_HEAD_PER_ROW = 16;
inline constexpr int32_t DENSE_NO_ROW = -1;

// An array of 32-bit links that owns its storage. Its entries start unset; allocation goes through
// a path that reports failure rather than aborting, since a head array may take up to 1 GiB. Large
// arrays come from the system in huge pages, so filling one faults once per 2 MiB.
class DenseLinks {
 public:
  DenseLinks() = default;
  DenseLinks(DenseLinks&& other) noexcept;
  DenseLinks& operator=(DenseLinks&& other) noexcept;
  DenseLinks(const DenseLinks&) = delete;
  DenseLinks& operator=(const DenseLinks&) = delete;
  ~DenseLinks();

  // Entries left unset, or nothing when memory runs out.
  static std::optional<DenseLinks> allocate(uint64_t length) noexcept;

  uint64_t size() const noexcept { return length_; }
  int32_t* data() noexcept { return data_; }
  const int32_t* data() const noexcept { return data_; }
  std::span<int32_t> span() noexcept { return {data_, static_cast<size_t>(length_)}; }
  std::span<const int32_t> span() const noexcept { return {data_, static_cast<size_t>(length_)}; }
  // Index-checked: an index at or past the length stops.
  int32_t& at(uint64_t index) {
    if (index >= length_) [[unlikely]] stop_index_out_of_bounds(index, length_);
    return data_[index];
  }
  int32_t at(uint64_t index) const {
    if (index >= length_) [[unlikely]] stop_index_out_of_bounds(index, length_);
    return data_[index];
  }

 private:
  int32_t* data_ = nullptr;
  uint64_t length_ = 0;
};

// How many rows ahead the parallel link and the dense probe ask for the head entry they will read:
// a head array past the caches is read at random, and misses this far apart overlap.
inline constexpr uint64_t DENSE_PREFETCH_ROWS = 16;
// Head arrays from this many bytes on are read with those prefetches: an array larger than a
// core's 512 KiB second-level cache is read from the shared cache, whose latency the prefetches
// hide: three joins of 140,000 rows whose first probes a 600 KB head array took about 0.3 ms less
// with them, at two workers and at eight.
inline constexpr uint64_t DENSE_PREFETCH_MIN_BYTES = uint64_t{1} << 19;

// Link arrays from this many entries on are filled on the worker pool.
inline constexpr uint64_t PARALLEL_FILL_MIN = 8'388'608;

// `length` entries, each -1: on the calling thread below PARALLEL_FILL_MIN entries or with one
// worker, else in chunks claimed by pool tasks. Nothing when memory runs out.
std::optional<DenseLinks> fill_i32_parallel(uint64_t length);

struct DenseKeyTable {
  DenseLinks head;
  DenseLinks next;
  uint64_t min = 0;
  // Clear only when one of the linkers below linked the rows and found no key twice: every chain is
  // then its head entry alone and `next` need not be read. Each linker clears it before it links
  // and sets it again (through atomic_ref, from several tasks at once) on a key's second row; a
  // table linked by other code keeps it set.
  bool chained = true;
};

// Whether valid keys spanning `range` (maximum minus minimum) over `rows` build rows, null keys
// included, are dense enough for a table: at most DENSE_KEY_RANGE_MAX and below 16 per row.
bool dense_table_range_fits(uint64_t range, uint64_t rows) noexcept;

// The table over one key-word column and its validity bytes (1 for a valid key), or nothing when
// there are no rows, no valid key, a range above DENSE_KEY_RANGE_MAX or not below 16 per row, or
// memory runs out. Key words compare unsigned. Fewer validity bytes than key words stops.
std::optional<DenseKeyTable> build_dense_key_table(std::span<const uint64_t> keys, std::span<const uint8_t> validity);

// Links rows 0 to keys.size() - 1 into a table whose head and next arrays are sized and all -1
// and whose `min` is set: each valid row is pushed onto its key's chain in ascending row order,
// so head ends at the highest row of each key. A key or row outside its array stops.
void link_dense_table(DenseKeyTable& table, std::span<const uint64_t> keys, std::span<const uint8_t> validity);

struct KeyColumnView;

// Build columns whose blocks keep their keys apart from this many lanes on are linked on the pool
// in one pass (link_dense_table_parallel): a side of 150,000 rows whose blocks hold rising ranges
// of keys took as long at two workers as on one thread, and less from four workers on.
inline constexpr uint64_t DENSE_PARALLEL_LINK_MIN_LANES = 131'072;
// Other build columns from this many lanes on are linked on the pool by key range: below it the
// pool took longer than one thread at two and four workers.
inline constexpr uint64_t DENSE_KEY_RANGE_LINK_MIN_LANES = 2'097'152;

// Links the rows of an integer-laned key column into a table whose arrays are all -1, on the
// pool, with the result of link_dense_table. Only a column of at least
// DENSE_PARALLEL_LINK_MIN_LANES lanes whose blocks are all stored cells with statistics and
// without nulls, constants or rising sequences is taken, each block sorted and starting at or
// above the previous block's maximum, or unsorted and starting above it; and only with two or
// more workers; otherwise it
// returns false and writes nothing. Each task links the keys above the previous part's last
// maximum up to its own, reading on past its part while a sorted block may still hold them, so no
// entry is written by two tasks.
bool link_dense_table_parallel(const KeyColumnView& view, DenseKeyTable& table);

// Links the rows of an integer-laned key column of at least DENSE_KEY_RANGE_LINK_MIN_LANES lanes, in
// any order, into a table whose arrays are all -1 and whose `min` is set, on the pool with two or
// more workers (false, writing nothing, otherwise), with the result of link_dense_table. When the
// rows are no more than the head entries, each task first links the rows of its run of blocks
// straight into the head entries, which holds while no key comes twice; at the first repeated key
// the heads are set back to -1 and the link goes on as for any keys: each task scatters the rows of
// its run of blocks by share of the table's range, then each share's rows are linked by one task in
// row order. A key outside the table's range stops.
bool link_dense_table_by_key_range(const KeyColumnView& view, DenseKeyTable& table);

// Links every valid row of an integer-laned key column into a table whose arrays are all -1 and
// whose `min` is set, on the calling thread with the pool tasks' own linker over every block,
// with the result of link_dense_table.
// A key outside the table's range (block statistics that do not hold) stops.
void link_dense_view(const KeyColumnView& view, DenseKeyTable& table);

// The head entry for key word `key`: the highest build row with it, or -1. The offset from `min`
// wraps, so a table over signed keys answers the same way as one over unsigned keys.
inline int32_t dense_table_head(const DenseKeyTable& table, uint64_t key) noexcept {
  const uint64_t offset = key - table.min;
  return offset < table.head.size() ? table.head.data()[offset] : DENSE_NO_ROW;
}

// The build row that follows `row` on its chain, or -1.
inline int32_t dense_table_next(const DenseKeyTable& table, int32_t row) {
  return table.next.at(static_cast<uint32_t>(row));
}

}  // namespace tarvik
