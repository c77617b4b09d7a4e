/*
 * Reads, writes and converts bitmaps in which lane i is bit i % 8 of byte i / 8. The single-lane
 * functions share one bounds check, count_valid and expand_mask_bits check their range once before
 * looping, and the pack, unpack and copy functions take raw pointers whose sizes the caller must
 * guarantee. Bulk paths move eight bytes at a time through memcpy, which needs no alignment; where
 * byte position matters they rely on little-endian order.
 */
#include "mask.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "error.h"

namespace tarvik {
namespace {

size_t mask_byte_index(size_t mask_length, size_t lane) {
  const size_t index = lane / 8;
  // The stop reports the byte index, not the lane: lane 70 in an 8-byte mask gives index 8 against
  // length 8.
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

void pack_lane_bytes(const uint8_t* lanes, size_t n, uint8_t* out) {
  size_t lane = 0;
  for (; lane + 8 <= n; lane += 8) {
    uint64_t word;
    std::memcpy(&word, lanes + lane, sizeof(word));
    out[lane / 8] = nonzero_byte_bits(word);
  }
  // Skipped when n is a multiple of 8, since out then has no further byte to write. For n = 10,
  // lanes 8 and 9 become bits 0 and 1 of out[1].
  if (lane < n) {
    uint8_t last = 0;
    for (size_t rest = lane; rest < n; ++rest) last |= static_cast<uint8_t>((lanes[rest] != 0) << (rest - lane));
    out[lane / 8] = last;
  }
}

void unpack_lane_bytes(uint64_t bits, unsigned count, uint8_t* out) {
  unsigned lane = 0;
  for (; lane + 8 <= count; lane += 8) {
    // Byte i of the product keeps bit i of the eight bits; adding 0x7F carries it to the byte's top.
    const uint64_t spread = (((bits >> lane) & 0xFF) * 0x0101010101010101ull) & 0x8040201008040201ull;
    // The largest sum in a byte is 0x80 + 0x7F = 0xFF, so no carry reaches the next byte. A set
    // bit 2 leaves 0x04 in byte 2, which becomes 0x83 and then 1.
    const uint64_t word = ((spread + 0x7F7F7F7F7F7F7F7Full) >> 7) & 0x0101010101010101ull;
    std::memcpy(out + lane, &word, sizeof(word));
  }
  for (; lane < count; ++lane) out[lane] = static_cast<uint8_t>((bits >> lane) & 1);
}

void copy_bits(const uint8_t* bitmap, uint64_t first, uint64_t n, uint8_t* out) {
  if (first % 8 == 0 && n != 0) {
    std::memcpy(out, bitmap + first / 8, (n + 7) / 8);
    // The copy brought whole bytes, so the bits past n are cleared: n = 13 copies two bytes and
    // keeps the low five bits of the second.
    if (n % 8 != 0) out[n / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);
    return;
  }
  for (uint64_t done = 0; done < n; done += 64) {
    const auto count = static_cast<unsigned>(std::min<uint64_t>(64, n - done));
    const uint64_t word = load_bits(bitmap, first + done, count);
    std::memcpy(out + done / 8, &word, (count + 7) / 8);
  }
}

size_t count_valid(std::span<const uint8_t> mask, size_t n) {
  // The cap makes an n beyond what one mask covers stop even when the span is longer than a mask.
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
  // The pointer borrows from the cell's payload, so it must not be used after that payload is
  // gone.
  return cell->payload + (cell->payload_len - MASK_BYTES);
}

void check_mask_len(std::span<const uint8_t> mask) { TARVIK_ASSERT(mask.size() >= MASK_BYTES); }

}  // namespace tarvik
