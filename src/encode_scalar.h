// Block encoders of Bool and Float lanes in their general forms (one bit per lane, the 64-bit
// values as they are), and of integer blocks that their producers already hold as 32-bit offsets
// from a base or as 32-bit steps. Column builders and the quick block encoders use the first two;
// gathers, the Parquet reader and the conversion of in-flight vectors use the offset encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "alloc.h"
#include "encode.h"

namespace tarvik {

struct BlockList;

// A Bool BoolBits cell: 256 bytes of value bits (a null lane's bit is 0), then the mask when the
// block has nulls. Any non-zero lane byte counts as true. At most BLOCK_LANES lanes.
CellRef encode_bool_bits(std::span<const uint8_t> lanes, BlockMask mask);
// The same cell from the lanes already packed one bit each, least significant first: bits holds
// ceil(n / 8) bytes, and bits past n are ignored.
CellRef encode_bool_bits_packed(const uint8_t* bits, size_t n, BlockMask mask);
// Appends `count` whole blocks without nulls to `list`, block i from the BOOL_BITS_BYTES bytes at
// bits + i * BOOL_BITS_BYTES: the cells encode_bool_block_packed makes of them (Constant when every
// bit is equal, else BoolBits), of the base kind. The path by which whole bitmaps come in.
void append_bool_whole_blocks(BlockList& list, const uint8_t* bits, size_t count);

// A Float Plain cell. Null lanes hold the smallest valid value that is not NaN (0.0 when that is
// not finite or there is none). Statistics only when some lane is valid and no valid lane is NaN.
CellRef encode_float_plain(std::span<const double> lanes, BlockMask mask);
// A Float Plain cell of n lanes (1 to BLOCK_LANES) without a mask, for a producer that writes the
// lanes of a block straight into its payload; finish_float_lanes_cell then makes the block.
CellRef new_float_lanes_cell(uint64_t n);
// The cell encode_float_block makes of the lanes written into `cell` (from new_float_lanes_cell)
// under `mask`: `cell` itself, given its statistics, unless the block is constant or has a null.
CellRef finish_float_lanes_cell(CellRef cell, BlockMask mask);
// The two as the encoder of a gather that writes each block's lanes into its cell.
struct FloatLanesInCells {
  static CellRef start(uint64_t n) { return new_float_lanes_cell(n); }
  static CellRef finish(CellRef cell, BlockMask mask) { return finish_float_lanes_cell(std::move(cell), mask); }
};

// A For cell of `kind` whose lane i is base + values[i] (1 to BLOCK_LANES values). Under a mask a
// null lane holds the smallest valid value, the statistics cover the valid lanes and the cell is
// not marked sorted; no cell (empty) when no lane is valid.
CellRef encode_for_from_u32(Kind kind, int64_t base, std::span<const uint32_t> values,
                            BlockMask mask = std::nullopt);

// The smallest and largest of a block's valid 32-bit values, and whether all its values never
// decrease.
struct OffsetRange {
  uint32_t smallest;
  uint32_t largest;
  bool sorted;
};

// The cell encode_for_from_u32 makes of the same values and mask, for a producer that worked out
// the range of the valid values while it wrote them and put the smallest valid value in every null
// lane: the lanes are packed as they stand, without a look at the mask. `range.sorted` counts only
// without a mask. Every value must lie within the range.
CellRef encode_for_from_u32_in_range(Kind kind, int64_t base, std::span<const uint32_t> values, OffsetRange range,
                                     BlockMask mask);

// The same cell for 64-bit lanes whose valid values lie from `smallest` to smallest + span: each
// lane is packed as its distance from `smallest` (a null lane as 0) in the one pass that writes the
// payload, for a producer that knows the range and would otherwise narrow the lanes first.
CellRef encode_for_from_ints_in_range(Kind kind, std::span<const int64_t> lanes, int64_t smallest, uint32_t span,
                                      bool sorted, BlockMask mask);

// A Delta cell of `kind` and steps.size() + 1 lanes (1 to BLOCK_LANES - 1 steps, no nulls): lane 0
// is `first`, lane i + 1 is lane i + step_bias + steps[i], in wrapping arithmetic.
CellRef encode_delta_from_prefix(Kind kind, int64_t first, int64_t step_bias, std::span<const uint32_t> steps);

// A new unique cell whose payload is `body_bytes` zero bytes for the caller to fill, followed by
// a copy of the mask with HAS_NULLS when one is given: the in-place form of make_cell_from_payload,
// for encoders that would otherwise build the payload in a scratch buffer only to copy it.
CellRef new_cell_with_payload(Kind kind, Encoding encoding, uint64_t lanes, size_t body_bytes, BlockMask mask);
// The same with the body left as alloc_payload_uncleared leaves it, for an encoder that writes
// every byte of it.
CellRef new_cell_with_uncleared_payload(Kind kind, Encoding encoding, uint64_t lanes, size_t body_bytes,
                                        BlockMask mask);

}  // namespace tarvik
