// Sort key columns: one key column decoded once, block by block, into a form that answers the
// value and validity of any row in constant or near-constant time. The sort, the top-k selection,
// the external sort and the as-of join prepare their key columns with prepare_sort_key and then
// read rows through the accessors and comparators of exec/sort/compare.h; the window operator
// shares the same block family and dictionary cache for its inputs.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"

namespace tarvik {

// The lane type a key column is read as. Int covers Int, Date, Timestamp and Time.
enum class KeyVariant : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3 };

// Byte strings held in one arena: string i runs from ends[i - 1] (0 for the first) to ends[i].
// Many short strings cost one allocation instead of one each.
struct StrArena {
  BlockVector<char> bytes;
  BlockVector<uint64_t> ends;
  // One byte per string (0 for a null entry of a dictionary, held as the empty string) once some
  // entry is null; empty while every entry is a value.
  BlockVector<uint8_t> entry_valid;

  uint64_t size() const noexcept { return ends.size(); }
  void push(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    ends.push_back(bytes.size());
  }
  std::string_view at(uint64_t index) const {
    if (index >= ends.size()) [[unlikely]] stop_index_out_of_bounds(index, ends.size());
    const uint64_t start = index == 0 ? 0 : ends[index - 1];
    return {bytes.data() + start, static_cast<size_t>(ends[index] - start)};
  }
};

// Dictionary codes of one block, one per lane, little-endian at the width the block stores them.
struct DictCodes {
  enum class Width : uint8_t { U8 = 1, U16 = 2, U32 = 4 };
  Width width = Width::U8;
  BlockVector<uint8_t> bytes;  // count * width bytes

  uint64_t size() const noexcept { return bytes.size() / static_cast<uint64_t>(width); }
  uint32_t at(uint64_t lane) const {
    const uint64_t count = size();
    if (lane >= count) [[unlikely]] stop_index_out_of_bounds(lane, count);
    const uint8_t* at = bytes.data() + lane * static_cast<uint64_t>(width);
    switch (width) {
      case Width::U8: return *at;
      case Width::U16: return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8;
      case Width::U32: break;
    }
    uint32_t code;
    std::memcpy(&code, at, sizeof code);
    return code;
  }
};

using SharedInts = std::shared_ptr<const BlockVector<int64_t>>;
using SharedStrings = std::shared_ptr<const StrArena>;

// The values of one block of an Int key. Which fields a form uses:
//   Plain     values: one per lane
//   Constant  first: the value
//   Sequence  first + lane * step
//   For       first (the base) + the width-bit offset of the lane in `packed`
//   Delta     first, step (the minimum step), width, packed deltas; values: the checkpoints, the
//             value of every 16th lane, so a lane costs at most 15 delta reads
//   Rle       values: one per run; run_ends: the lanes of each run and all before it
//   Dict      codes into `dictionary`
struct IntKeyValues {
  enum class Form : uint8_t { Plain, Constant, Sequence, For, Delta, Rle, Dict };
  Form form = Form::Constant;
  uint32_t width = 0;
  int64_t first = 0;
  int64_t step = 0;
  BlockVector<int64_t> values;
  BlockVector<uint8_t> packed;
  BlockVector<uint32_t> run_ends;
  DictCodes codes;
  SharedInts dictionary;
};

// The values of one block of a Float key: one constant or one value per lane (bits as stored).
struct FloatKeyValues {
  bool constant = true;
  double value = 0.0;
  BlockVector<double> values;
};

// The values of one block of a Bool key: one constant or one bit per lane (least-significant first).
struct BoolKeyValues {
  bool constant = true;
  bool value = false;
  BlockVector<uint8_t> bits;
};

// The values of one block of a Str key. Which fields a form uses:
//   Strings   strings: one per lane
//   Constant  strings: its one string
//   Sym8      words: one 8-byte string word per lane
//   Sym8For   base + the width-bit offset of the lane in `packed` (wrapping), a string word
//   Dict      codes into `strings` (shared by every block over the same dictionary)
struct StrKeyValues {
  enum class Form : uint8_t { Strings, Constant, Sym8, Sym8For, Dict };
  Form form = Form::Constant;
  uint32_t width = 0;
  uint64_t base = 0;
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> packed;
  DictCodes codes;
  SharedStrings strings;
};

// One decoded block: its values, its lane count and, when some lane is null, a copy of its
// validity mask (lane i present when bit i % 8 of byte i / 8 is set).
template <class Values>
struct KeyBlock {
  std::optional<std::array<uint8_t, MASK_BYTES>> validity;
  Values values;
  uint64_t lanes = 0;

  bool present(uint64_t lane) const noexcept {
    return !validity || (((*validity)[lane >> 3] >> (lane & 7)) & 1) != 0;
  }
};

template <class Values>
using KeyBlocks = BlockVector<KeyBlock<Values>>;

// Where a row lies: its block and its lane in that block.
struct BlockLane {
  uint64_t block;
  uint64_t lane;
};

// A key column decoded for reading at any row. It owns copies of everything it reads, keeps no
// reference to the column's cells and is never changed once built, so any number of threads may
// read it at once.
struct SortKeyColumn {
  // The blocks in row order; the alternative held is the column's KeyVariant.
  std::variant<KeyBlocks<IntKeyValues>, KeyBlocks<FloatKeyValues>, KeyBlocks<BoolKeyValues>,
               KeyBlocks<StrKeyValues>>
      blocks;
  // The row of each block's first lane.
  BlockVector<uint64_t> block_starts;
  // Per chunk of BLOCK_LANES rows, the last block that starts at or before the chunk's first row.
  BlockVector<uint64_t> chunk_blocks;
  uint64_t rows = 0;
  // No block carries a validity copy: no row is null.
  bool all_valid = true;

  KeyVariant variant() const noexcept { return static_cast<KeyVariant>(blocks.index()); }

  template <class Values>
  const KeyBlocks<Values>& blocks_of() const {
    return std::get<KeyBlocks<Values>>(blocks);
  }

  // Starts at the chunk's block and steps forward over blocks that start at or before the row;
  // with full blocks of BLOCK_LANES there is no step at all.
  [[gnu::always_inline]] BlockLane locate(uint64_t row) const {
    if (row >= rows) [[unlikely]] stop_index_out_of_bounds(row, rows);
    uint64_t block = chunk_blocks[row / BLOCK_LANES];
    const uint64_t block_count = block_starts.size();
    while (block + 1 < block_count && block_starts[block + 1] <= row) ++block;
    return {block, row - block_starts[block]};
  }
};

// Decoded dictionaries of one preparation, by the dictionary cell's address: each is decoded once
// however many blocks share it.
template <class Shared>
using DecodedDictCache = std::unordered_map<const Cell*, Shared>;

// Decodes the column (any column kind, any vector-level form) into a SortKeyColumn. There is no
// error result: a Table column, an invalid kind or encoding, an encoding the kind does not take,
// an unloaded GlobalDict and a payload shorter than its layout are broken invariants and stop.
// With two or more workers the blocks are decoded in slices on the pool.
SortKeyColumn prepare_sort_key(const Cell* column, uint64_t workers = 1);

// Decoded dictionaries that several preparations share, under one lock: a reader that prepares
// block after block of a column whose blocks share a dictionary decodes it once, not per block.
struct SortKeyDictCaches {
  std::mutex lock;
  DecodedDictCache<SharedInts> ints;
  DecodedDictCache<SharedStrings> strings;
};
// prepare_sort_key with the dictionaries taken from and kept in `caches`, which must outlive
// every preparation that uses it only as long as its dictionary cells live.
SortKeyColumn prepare_sort_key(const Cell* column, SortKeyDictCaches& caches, uint64_t workers = 1);

// The strings of a dictionary cell (a Str vector of any form), decoded on the first request and
// shared from the cache afterwards. A null entry reads as the empty string and is marked in
// entry_valid; the blocks that point at it make those lanes null.
SharedStrings cached_cell_values(const Cell* dictionary, DecodedDictCache<SharedStrings>& cache);

// Copies count codes of `width` bytes (1, 2 or 4; any other width stops).
DictCodes copy_dict_codes(uint64_t count, const uint8_t* bytes, uint64_t width);

}  // namespace tarvik
