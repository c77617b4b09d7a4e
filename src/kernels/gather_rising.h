// Gathering rows that never go down straight from a column's blocks. Each block that holds a picked
// row is decoded once into a block-sized buffer and its rows are copied from there into the lanes
// of the output block under way, so no flat copy of the column is made. Strings keep their form:
// codes of one shared dictionary or of the merge of block dictionaries, short-string words, or the
// bytes where they lie. The join's output ranges call it for a side whose row ids go up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "alloc.h"
#include "blockpool.h"
#include "encode.h"

namespace tarvik {

// Rows base + offsets[0], base + offsets[1], ...: the rows of one output range as 32-bit offsets
// from its lowest row, which the range's columns share. `checked` when the maker has found that
// the offsets never go down, so that no column's gather walks them for that again.
struct RisingRows {
  std::span<const uint32_t> offsets;
  uint64_t base = 0;
  bool checked = false;
};

// The blocks of the rows of `column` (rows non-decreasing, each below the column's lanes): ceil(n / BLOCK_LANES) cells, all but the last of BLOCK_LANES lanes, of the column's kind.
// Integers come out as For cells where a block's valid values span 32 bits, floats and booleans
// through the quick block encoders, strings as GlobalDict blocks over the column's one dictionary
// or over the merge of its Dict and Constant blocks' dictionaries, as Sym8 blocks when every block
// holds words, else through the quick string encoders. None for a Str column that is not a leaf of
// at most BLOCK_LANES lanes or a Directory of such leaves, and for a Table column. A row that goes
// down (unless rows.checked) or lies past the column stops.
std::optional<BlockVector<CellRef>> gather_rising_rows(const Cell* column, RisingRows rows);

// A block of gathered integer lanes of `kind`: For from the smallest valid value when the valid
// values span 32 bits (null lanes take the smallest), packed in one pass, else the quick integer
// encoders.
CellRef encode_int_chunk(Kind kind, std::span<const int64_t> lanes, BlockMask mask);

}  // namespace tarvik
