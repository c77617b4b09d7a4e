#include "mask.h"

#include <bit>
#include <cstring>

#include "error.h"

namespace tarvik {
namespace {

size_t mask_byte_index(size_t mask_length, size_t lane) {
  const size_t index = lane / 8;
  if (index >= mask_length) stop_index_out_of_bounds(index, mask_length);
  return index;
}

// Bytes that hold lanes 0 to n - 1.
constexpr size_t bytes_for_lanes(size_t n) { return n / 8 + (n % 8 != 0 ? 1 : 0); }

}  // namespace

bool is_valid(std::span<const uint8_t> mask, size_t lane) {
  return (mask[mask_byte_index(mask.size(), lane)] >> (lane % 8)) & 1;
}

void set_valid(std::span<uint8_t> mask, size_t lane) {
  mask[mask_byte_index(mask.size(), lane)] |= static_cast<uint8_t>(1u << (lane % 8));
}

void set_null(std::span<uint8_t> mask, size_t lane) {
  mask[mask_byte_index(mask.size(), lane)] &= static_cast<uint8_t>(~(1u << (lane % 8)));
}

size_t count_valid(std::span<const uint8_t> mask, size_t n) {
  const size_t available = mask.size() < MASK_BYTES ? mask.size() : MASK_BYTES;
  if (bytes_for_lanes(n) > available) stop_slice_end(bytes_for_lanes(n), available);
  const size_t whole_bytes = n / 8;
  size_t count = 0;
  size_t byte = 0;
  for (; byte + 8 <= whole_bytes; byte += 8) {
    uint64_t word;
    std::memcpy(&word, mask.data() + byte, sizeof(word));
    count += static_cast<size_t>(std::popcount(word));
  }
  for (; byte < whole_bytes; ++byte) count += static_cast<size_t>(std::popcount(mask[byte]));
  if (n % 8 != 0) {
    const uint8_t partial = mask[whole_bytes] & static_cast<uint8_t>((1u << (n % 8)) - 1);
    count += static_cast<size_t>(std::popcount(partial));
  }
  return count;
}

void expand_mask_bits(std::span<const uint8_t> bitmap, size_t n, BlockVector<uint8_t>& out) {
  if (bytes_for_lanes(n) > bitmap.size()) stop_slice_end(bytes_for_lanes(n), bitmap.size());
  const size_t start = out.size();
  out.resize(start + n);
  uint8_t* write = out.data() + start;
  const size_t whole_bytes = n / 8;
  for (size_t byte = 0; byte < whole_bytes; ++byte) {
    const uint8_t bits = bitmap[byte];
    for (unsigned bit = 0; bit < 8; ++bit) write[bit] = (bits >> bit) & 1;
    write += 8;
  }
  for (size_t lane = whole_bytes * 8; lane < n; ++lane) *write++ = (bitmap[lane / 8] >> (lane % 8)) & 1;
}

const uint8_t* cell_mask(const Cell* cell) noexcept {
  if (!(cell->attrs & HAS_NULLS) || cell->payload == nullptr || cell->payload_len < MASK_BYTES) return nullptr;
  return cell->payload + (cell->payload_len - MASK_BYTES);
}

void check_mask_len(std::span<const uint8_t> mask) { TARVIK_ASSERT(mask.size() >= MASK_BYTES); }

}  // namespace tarvik
