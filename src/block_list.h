// The encoded blocks of one column under assembly, and the quick block encoders that turn one
// block of lanes into a cell by a short fixed list of encodings (never comparing sizes) and append
// it. The Parquet reader, the whole-column kernels, gathers and the dictionary-code flush produce
// columns block by block through them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "alloc.h"
#include "blockpool.h"
#include "encode.h"

namespace tarvik {

// Owns one reference to each cell. Belongs to the thread that fills it.
struct BlockList {
  BlockVector<CellRef> cells;  // row order
  uint64_t total_lanes = 0;    // sum of the cells' lane counts
  bool any_nulls = false;      // some cell carries HAS_NULLS; only ever set
  Kind kind = Kind::Int;       // the kind of the column the list finishes into
};

// Appends a finished block cell, taking over the caller's reference.
void push_block_cell(BlockList& list, CellRef cell);

// The column the list holds: an empty Plain cell of the list's kind when it has no cell, the one
// cell itself, or a Directory of the cells (HAS_NULLS when any_nulls). Leaves the list empty.
CellRef finish_block_list(BlockList& list);

// One cell per call, of the base kind (callers re-tag Date, Timestamp and Time cells):
// Float: Constant, else Plain. Int: Constant, else Sequence, else Plain. Str: Constant, else Sym8,
// else Views. Bool: Constant, else BoolBits. At most BLOCK_LANES lanes.
void encode_float_lanes(BlockList& list, std::span<const double> lanes, BlockMask mask);
void encode_int_lanes(BlockList& list, std::span<const int64_t> lanes, BlockMask mask);
void encode_str_lanes(BlockList& list, std::span<const std::string_view> lanes, BlockMask mask);
void encode_bool_lanes(BlockList& list, std::span<const uint8_t> lanes, BlockMask mask);

// The validity of a block computed from two decoded sides (each mask as a leaf visitor left it:
// all ones when its side has no nulls): none when neither side has nulls, else `left` ANDed with
// `right` in place over the shorter of the two.
BlockMask combined_block_mask(bool left_nulls, BlockVector<uint8_t>& left, bool right_nulls,
                              const BlockVector<uint8_t>& right);

// The encoders of those lists on their own, for code that encodes a block without a list (the
// column builders): each returns the first cell that its list's encoders answer.
CellRef encode_float_block(std::span<const double> lanes, BlockMask mask);
CellRef encode_int_block(std::span<const int64_t> lanes, BlockMask mask);
CellRef encode_str_block(std::span<const std::string_view> lanes, BlockMask mask);
CellRef encode_bool_block(std::span<const uint8_t> lanes, BlockMask mask);
// The same block from its lanes packed one bit each (bits holds ceil(n / 8) bytes).
CellRef encode_bool_block_packed(const uint8_t* bits, size_t n, BlockMask mask);

}  // namespace tarvik
