// Block encoders: the constant and sequence cells that stand for one value or an arithmetic
// progression, and the integer encoders with their chooser, which builds every candidate layout of
// a block and keeps the smallest. Column builders, kernels that produce columns and the storage
// re-encoding of native writers call them.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "alloc.h"
#include "bitpack.h"

namespace tarvik {

// An optional validity mask of a block: lane i valid when bit i % 8 of byte i / 8 is set. It must
// hold at least ceil(n / 8) bytes, and MASK_BYTES whenever a lane is null (it is then copied whole
// behind the payload).
using BlockMask = std::optional<std::span<const uint8_t>>;

// The mask rule of every block encoder: a mask whose first n bits are all set is dropped (the
// block has no nulls and its cell gets no trailer); otherwise it is returned. A mask shorter than
// ceil(n / 8) bytes stops.
BlockMask normalize_block_mask(BlockMask mask, size_t n);

// --- Lanes, ranges and statistics shared by the encoders -------------------------------------------

// Whether lane `lane` is valid under an optional block mask (every lane is valid without one).
inline bool block_lane_valid(const BlockMask& mask, size_t lane) {
  return !mask || (((*mask)[lane / 8] >> (lane % 8)) & 1) != 0;
}

// The validity bits of lanes 64 * word to 64 * word + 63, lane order from bit 0; bits of lanes at
// or past n are clear, and without a mask every lane below n is valid. Reads no mask byte past
// the mask, which holds ceil(n / 8) bytes at least.
inline uint64_t block_valid_word(const BlockMask& mask, size_t word, size_t n) {
  const size_t first = 64 * word;
  const uint64_t in_range = n - first >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n - first)) - 1;
  if (!mask) return in_range;
  return load_word_padded(*mask, 8 * word) & in_range;
}

// Calls visit(lane) for every null lane below n, in order, a mask word at a time.
template <class Visit>
void for_each_null_lane(const BlockMask& mask, size_t n, Visit&& visit) {
  if (!mask) return;
  for (size_t word = 0; word < (n + 63) / 64; ++word) {
    uint64_t nulls = ~block_valid_word(mask, word, n) & block_valid_word(std::nullopt, word, n);
    for (; nulls != 0; nulls &= nulls - 1) visit(64 * word + static_cast<size_t>(std::countr_zero(nulls)));
  }
}

// The smallest and largest valid lane and whether the valid lanes never decrease, in the order of
// T: signed for integer lanes, unsigned for the words of short strings.
template <class T>
struct LaneRange {
  T minimum;
  T maximum;
  bool sorted;
};
// Nothing when no lane is valid. Defined for int64_t and uint64_t.
template <class T>
std::optional<LaneRange<T>> valid_lane_range(std::span<const T> lanes, const BlockMask& mask);

// The largest of the lanes, 0 when there are none: a loop without a branch, run in 256-bit vector
// code where the processor has it, as baseline x86-64 has no unsigned 32-bit maximum.
uint32_t largest_u32_lane(std::span<const uint32_t> lanes) noexcept;

// Writes a cell's statistics: the minimum and maximum words (inline words 2 and 3) and HAS_STATS.
void set_cell_stats(Cell* cell, uint64_t minimum, uint64_t maximum);
// Writes a range as the statistics of a cell the caller holds alone, with SORTED when the valid
// lanes never decrease. No range (no valid lane): no change.
template <class T>
void set_range_stats(Cell* cell, const std::optional<LaneRange<T>>& range) {
  if (!range) return;
  require_unique(cell);
  set_cell_stats(cell, static_cast<uint64_t>(range->minimum), static_cast<uint64_t>(range->maximum));
  if (range->sorted) cell->attrs |= SORTED;
}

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
// The same from n lanes packed one bit each (bits holds ceil(n / 8) bytes; bits past n ignored).
CellRef encode_bool_constant_packed(const uint8_t* bits, size_t n, BlockMask mask);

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
