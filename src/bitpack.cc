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
  pack_bits_into(out.data(), values.size(), width, [values](size_t i) { return values[i]; });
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
