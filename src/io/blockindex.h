// Block indexes of integer-like native columns: for every distinct value, the numbers of the
// blocks that hold it, so that a scan for one value or a set of values reads only those blocks.
// The table writer builds one per column while it writes the column's records and stores it when
// it is selective and small (entry tag 4); scans load them through the runtime's cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"

namespace tarvik {

// "\x01\x00XDI3XV": the first 8 bytes of a stored index.
inline constexpr uint8_t BLOCK_INDEX_MAGIC[8] = {0x01, 0x00, 'X', 'D', 'I', '3', 'X', 'V'};

// A finished or loaded index; never changed once built.
struct BlockIndex {
  std::vector<int64_t> values;    // strictly ascending
  std::vector<uint32_t> offsets;  // values.size() + 1 entries, from 0 up to blocks.size()
  std::vector<uint32_t> blocks;   // the postings of values[k]: blocks[offsets[k] .. offsets[k + 1])
  bool operator==(const BlockIndex&) const = default;
};

// The index of one column under construction, fed its stored blocks in order.
struct BlockIndexBuilder {
  std::vector<std::pair<int64_t, uint32_t>> pairs;  // (value, block) per distinct value of a block
  std::vector<int64_t> scratch;
  int64_t max_seen = 0;
  uint32_t blocks_added = 0;
  bool ascending = false;
  bool off = false;
};

// Adds one stored block (a leaf cell) of the column. A Bool, Float, Str or Table block switches
// the builder off for good.
void block_index_add_block(BlockIndexBuilder& builder, const Cell* block);

// The same for a block given as its values and validity bytes (1 valid), of the column's kind.
void block_index_add_values(BlockIndexBuilder& builder, Kind kind, std::span<const int64_t> values,
                            std::span<const uint8_t> validity);

// The index, or none (its postings sorted on up to `workers` threads): the builder was switched off, every block started at or above the largest
// value before it, no value was valid, or the postings are not fewer than
// max(V, 1) * max(blocks / 8, 1).
std::optional<BlockIndex> block_index_finish(BlockIndexBuilder&& builder, uint64_t workers = 1);

// The sorted distinct values of one block's valid lanes, as block_index_add_values takes them
// from the block; several blocks can find theirs at once.
void block_distinct_values(std::span<const int64_t> values, std::span<const uint8_t> validity,
                           std::vector<int64_t>& out);
// Adds the next block of an integer-like column by its sorted distinct values.
void block_index_add_distinct(BlockIndexBuilder& builder, std::span<const int64_t> distinct);

// The stored form: magic, V, P, values, V + 1 offsets, P block numbers, little-endian.
std::vector<uint8_t> encode_block_index(const BlockIndex& index);

// A stored index, or none when the bytes are not a well-formed one (bytes after the block
// numbers are ignored).
std::optional<BlockIndex> parse_block_index(std::span<const uint8_t> bytes);

// Checks of a stored index.
bool values_not_ascending(std::span<const int64_t> values) noexcept;
bool offsets_descend(std::span<const uint32_t> offsets) noexcept;
std::vector<uint32_t> bytes_to_u32s(std::span<const uint8_t> bytes);

// The blocks that hold `value`, ascending; empty when the index does not name the value.
std::span<const uint32_t> block_index_postings(const BlockIndex& index, int64_t value);

// One element per name, in order: the column's index, or none when the column is missing, has
// no index, or its index cannot be read or is malformed, or when its blocks other than the last
// are not all full (block k must be rows k * 2048 onwards). Only an unreadable manifest is an
// error. Loaded indexes are shared through the runtime's cache of 64.
Result<std::vector<std::shared_ptr<const BlockIndex>>> load_block_indexes(std::string_view directory,
                                                                          const std::vector<std::string>& names);

}  // namespace tarvik
