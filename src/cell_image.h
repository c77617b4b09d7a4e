// Cell images: the records in which cells leave the process, in native column files, dictionary
// metablocks and worker frames. A record is a 64-byte header, the payload exactly as in memory and
// zero padding to a multiple of 8; a Dict record is followed by its child's. The native writers
// write whole columns through write_vector_blocks; the records are read back through the record
// validator of decode.h.
#pragma once

#include <cstdint>

#include "alloc.h"
#include "blockpool.h"

namespace tarvik {

// The attribute bits a record keeps: SORTED, HAS_NULLS and HAS_STATS. The mapping bits describe
// where a payload lived in this process and never travel.
inline constexpr uint8_t CELL_IMAGE_ATTRS = 0x13;

// Appends the cell's record (and a Dict child's record after it) at the end of `buffer`, then
// zero bytes until the buffer's length is a multiple of 8. Inline word 0 of a Dict or GlobalDict
// is written as 0: it holds an address. A Directory is never a record (its children are), and
// an invalid kind or encoding byte stops.
void write_cell_image(const Cell* cell, BlockVector<uint8_t>& buffer);

// The bytes write_cell_image appends for the cell at an 8-aligned buffer end: the header, the
// payload padded to a multiple of 8, and a Dict child's record length.
uint64_t cell_record_length(const Cell* cell);

// Where one block's record begins (the caller's base offset plus the bytes appended before it)
// and how many lanes it holds.
struct BlockOffset {
  uint64_t offset;
  uint64_t lanes;

  bool operator==(const BlockOffset&) const = default;
};

// Appends one record per block of the column, each block re-encoded for storage first, and
// answers their offsets in row order. A Directory whose blocks other than its last are not all
// full is rebuilt into full blocks first; a vector-level Constant or Sequence is one record; a
// column of no lanes writes nothing.
BlockVector<BlockOffset> write_vector_blocks(const Cell* column, BlockVector<uint8_t>& buffer, uint64_t base);

}  // namespace tarvik
