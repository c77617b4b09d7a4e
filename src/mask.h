// Validity masks: MASK_BYTES bytes, one bit per lane of a block, least significant bit first, a
// set bit meaning valid. Builders fill them, encoders append them to payloads as trailers, leaf
// readers hand them out, and flat conversions expand them into one validity byte per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "alloc.h"
#include "blockpool.h"

namespace tarvik {

// Lane `lane` is bit lane % 8 of byte lane / 8; that byte must lie inside the mask (else a stop).
bool is_valid(std::span<const uint8_t> mask, size_t lane);
void set_valid(std::span<uint8_t> mask, size_t lane);
void set_null(std::span<uint8_t> mask, size_t lane);

// The number of valid lanes among lanes 0 to n - 1 (n at most BLOCK_LANES); bits at or beyond n
// are ignored.
size_t count_valid(std::span<const uint8_t> mask, size_t n);

// Appends n validity bytes (1 valid, 0 null) for lanes 0 to n - 1 of the bitmap.
void expand_mask_bits(std::span<const uint8_t> bitmap, size_t n, BlockVector<uint8_t>& out);

// Bits [first, first + count) of a bitmap (1 <= count <= 64) as the low bits of a word, the bits
// above them zero. Reads only the bytes that hold those bits, so a bitmap of exactly
// ceil((first + count) / 8) bytes is enough, and needs no alignment.
inline uint64_t load_bits(const uint8_t* bitmap, uint64_t first, unsigned count) {
  const uint8_t* start = bitmap + first / 8;
  const unsigned shift = static_cast<unsigned>(first % 8);
  const unsigned bytes = (shift + count + 7) / 8;  // 1 to 9
  uint64_t low = 0;
  if (bytes >= 8) {
    std::memcpy(&low, start, sizeof(low));
  } else {
    for (unsigned byte = 0; byte < bytes; ++byte) low |= uint64_t{start[byte]} << (8 * byte);
  }
  uint64_t word = low >> shift;
  if (bytes == 9) word |= uint64_t{start[8]} << (64 - shift);
  return count == 64 ? word : word & ((uint64_t{1} << count) - 1);
}

// Sets, in bits [first, first + count) of a bitmap, the bits that are set in the low `count` bits
// of `bits` (1 <= count <= 64; the bits above them must be 0). Touches only the bytes of that range.
inline void or_bits(uint8_t* bitmap, uint64_t first, uint64_t bits, unsigned count) {
  uint8_t* start = bitmap + first / 8;
  const unsigned shift = static_cast<unsigned>(first % 8);
  const uint64_t low = bits << shift;
  const uint64_t high = shift == 0 ? 0 : bits >> (64 - shift);
  for (unsigned byte = 0; byte * 8 < shift + count; ++byte) {
    start[byte] |= static_cast<uint8_t>(byte < 8 ? low >> (8 * byte) : high);
  }
}

// Eight lane bytes read as one little-endian word, as a byte of bits: bit i set when byte i is not 0.
inline uint8_t nonzero_byte_bits(uint64_t word) {
  constexpr uint64_t LOW_SEVEN = 0x7F7F7F7F7F7F7F7Full;
  // The top bit of each byte becomes "the byte is not 0"; the multiply gathers the eight top bits
  // into the top byte, byte i at bit 56 + i.
  const uint64_t nonzero = (((word & LOW_SEVEN) + LOW_SEVEN) | word) & ~LOW_SEVEN;
  return static_cast<uint8_t>(((nonzero >> 7) * 0x0102040810204080ull) >> 56);
}

// Packs n lane bytes into bits, least significant first: bit i is set when lanes[i] is not 0.
// `out` receives ceil(n / 8) bytes; the bits of its last byte past n are zero.
void pack_lane_bytes(const uint8_t* lanes, size_t n, uint8_t* out);

// Spreads the low `count` bits (at most 64) of `bits` into one byte each, 0 or 1, at out[0, count).
void unpack_lane_bytes(uint64_t bits, unsigned count, uint8_t* out);

// Bits [first, first + n) of a bitmap packed from bit 0 of `out`, which receives ceil(n / 8)
// bytes; the bits of its last byte past n are zero.
void copy_bits(const uint8_t* bitmap, uint64_t first, uint64_t n, uint8_t* out);

// The cell's MASK_BYTES-byte trailer when HAS_NULLS is set and the payload holds one, else null
// (every lane valid).
const uint8_t* cell_mask(const Cell* cell) noexcept;

// Stops with an assertion naming MASK_BYTES when a mask handed to a constructor or encoder is
// shorter than a whole mask.
void check_mask_len(std::span<const uint8_t> mask);

}  // namespace tarvik
