// Validity masks: MASK_BYTES bytes, one bit per lane of a block, least significant bit first, a
// set bit meaning valid. Builders fill them, encoders append them to payloads as trailers, leaf
// readers hand them out, and flat conversions expand them into one validity byte per row.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The cell's MASK_BYTES-byte trailer when HAS_NULLS is set and the payload holds one, else null
// (every lane valid).
const uint8_t* cell_mask(const Cell* cell) noexcept;

// Stops with an assertion naming MASK_BYTES when a mask handed to a constructor or encoder is
// shorter than a whole mask.
void check_mask_len(std::span<const uint8_t> mask);

}  // namespace tarvik
