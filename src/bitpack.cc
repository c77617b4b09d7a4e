#include "bitpack.h"

#include <cstring>

namespace tarvik {

namespace bitpack_detail {

void stop_bad_width() { stop_unreachable("widths are 1..=64"); }

}  // namespace bitpack_detail

BlockVector<uint8_t> pack_bits(std::span<const uint64_t> values, uint32_t width) {
  BlockVector<uint8_t> out;
  if (width == 0 || values.empty()) return out;
  TARVIK_ASSERT(width <= 64);
  out.resize(packed_bytes(values.size(), width));  // exact size: capacity equals length
  const uint64_t mask = width_mask(width);
  // Values gather in one word from its low bit up; each full word is stored whole and the bits of
  // the value that overflowed it start the next one. The last bytes take what is left.
  uint8_t* next = out.data();
  uint64_t word = 0;
  uint32_t filled = 0;
  for (const uint64_t raw : values) {
    const uint64_t value = raw & mask;
    word |= value << filled;
    filled += width;
    if (filled >= 64) {
      std::memcpy(next, &word, sizeof(word));
      next += sizeof(word);
      filled -= 64;
      word = filled == 0 ? 0 : value >> (width - filled);
    }
  }
  for (uint32_t byte = 0; byte * 8 < filled; ++byte) next[byte] = static_cast<uint8_t>(word >> (8 * byte));
  return out;
}

// The collecting forms are instances of the loop whose consumers append to a vector reserved once.
BlockVector<uint64_t> unpack_bits_into_ints(std::span<const uint8_t> bytes, uint32_t width,
                                            size_t count) {
  if (width > 64) bitpack_detail::stop_bad_width();
  BlockVector<uint64_t> out;
  out.reserve(count);
  unpack_bits_batched(bytes, width, count,
                      [&out](std::span<const uint64_t> batch) { out.insert(out.end(), batch.begin(), batch.end()); });
  return out;
}

void unpack_bits_u32(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                     BlockVector<uint32_t>& out) {
  if (width > 32) stop_unreachable("u32 widths are 0..=32");
  out.reserve(out.size() + count);
  unpack_bits_batched(bytes, width, count, [&out](std::span<const uint64_t> batch) {
    for (uint64_t value : batch) out.push_back(static_cast<uint32_t>(value));
  });
}

void unpack_bits_each_into_u32(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                               BlockVector<uint32_t>& out) {
  if (width < 17) bitpack_detail::stop_bad_width();
  unpack_bits_each(bytes, width, count,
                   [&out](uint64_t value) { out.push_back(static_cast<uint32_t>(value)); });
}

}  // namespace tarvik
