// Block encoders: the constant and sequence cells that stand for one value or an arithmetic
// progression, and the integer encoders with their chooser, which builds every candidate layout of
// a block and keeps the smallest. Column builders, kernels that produce columns and the storage
// re-encoding of native writers call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "alloc.h"

namespace tarvik {

// An optional validity mask of a block: lane i valid when bit i % 8 of byte i / 8 is set. It must
// hold at least ceil(n / 8) bytes, and MASK_BYTES whenever a lane is null (it is then copied whole
// behind the payload).
using BlockMask = std::optional<std::span<const uint8_t>>;

// The mask rule of every block encoder: a mask whose first n bits are all set is dropped (the
// block has no nulls and its cell gets no trailer); otherwise it is returned. A mask shorter than
// ceil(n / 8) bytes stops.
BlockMask normalize_block_mask(BlockMask mask, size_t n);

// --- Constant and sequence cells -----------------------------------------------------------------

// A Constant of `kind` and n lanes (1 to BLOCK_LANES), every lane null: 256 zero mask bytes.
CellRef make_null_constant(Kind kind, uint64_t n);
// Makers of vector-level cells of any length of at least 1 lane. The Int makers make kind Int;
// callers re-tag them for Date, Timestamp and Time with set_cell_kind.
CellRef make_int_constant(int64_t value, uint64_t n);
CellRef make_float_constant(uint64_t n, double value);
CellRef make_float_constant(double value, uint64_t n) = delete;  // the lane count comes first
CellRef make_bool_constant(bool value, uint64_t n);
CellRef make_sequence_cell(int64_t start, int64_t step, uint64_t n);

// A Constant cell when every valid lane holds one value (bit-for-bit for floats), else empty.
CellRef encode_float_constant(std::span<const double> lanes, BlockMask mask);
CellRef encode_str_constant(std::span<const std::string_view> lanes, BlockMask mask);
CellRef encode_bool_constant(std::span<const uint8_t> lanes, BlockMask mask);

// --- Integer blocks ------------------------------------------------------------------------------

// The smallest of the Constant, Sequence, Plain, For, Delta, Rle and Dict cells of a block of at
// most BLOCK_LANES lanes, ties going to the lower encoding code. Always answers a cell of kind Int.
CellRef choose_int_encoding(std::span<const int64_t> lanes, BlockMask mask);

// The candidates; each answers an empty reference when the block does not fit its layout.
CellRef encode_int_constant(std::span<const int64_t> lanes, BlockMask mask);
CellRef encode_int_sequence(std::span<const int64_t> lanes, BlockMask mask);
CellRef encode_int_plain(std::span<const int64_t> lanes, BlockMask mask);  // always a cell
CellRef encode_int_for(std::span<const int64_t> lanes, BlockMask mask);
CellRef encode_int_delta(std::span<const int64_t> lanes, BlockMask mask);
CellRef encode_int_rle(std::span<const int64_t> lanes, BlockMask mask);
CellRef encode_int_dict(std::span<const int64_t> lanes, BlockMask mask);

// Writes the minimum and maximum of the valid lanes into a cell the caller holds alone, with
// HAS_STATS, and SORTED when the valid lanes never decrease. No valid lane: no change.
void set_int_stats(Cell* cell, std::span<const int64_t> lanes, BlockMask mask);

}  // namespace tarvik
