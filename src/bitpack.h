// Least-significant-bit-first packing of unsigned integers at a fixed width of 0 to 64 bits,
// and the unpacking loop that decoders, leaf visitors and kernels instantiate with their own
// consumers so that decoding and consuming run as one pass without an intermediate vector.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "blockpool.h"
#include "error.h"

namespace tarvik {

static_assert(std::endian::native == std::endian::little, "packed streams are read as little-endian words");

// The width of a sequence is the width of its largest value: 0 for 0, 64 for 2^63 and above.
constexpr uint32_t bit_width(uint64_t value) {
  return static_cast<uint32_t>(64 - std::countl_zero(value));
}

// 2^width - 1, all ones at width 64. Callers hoist it out of their per-lane loops.
constexpr uint64_t width_mask(uint32_t width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Byte length of n values packed at the given width: ceil(n * width / 8).
constexpr size_t packed_bytes(size_t count, uint32_t width) {
  const size_t bits = count * width;
  return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// Packs the low `width` bits (1 to 64) of value_at(0) to value_at(count - 1) into exactly
// packed_bytes(count, width) bytes at `out`; the unused high bits of the last byte are 0. Values
// gather in one word from its low bit up; each full word is stored whole and the bits of the value
// that overflowed it start the next one. The last bytes take what is left. Values of up to 16 bits
// are joined four at a time and values of up to 32 bits two at a time before they enter the word,
// which shortens the chain of dependent steps through it to a quarter or a half.
template <class ValueAt>
void pack_bits_into(uint8_t* out, size_t count, uint32_t width, ValueAt&& value_at) {
  const uint64_t mask = width_mask(width);
  const auto low_bits = [&](size_t i) { return static_cast<uint64_t>(value_at(i)) & mask; };
  uint64_t word = 0;
  uint32_t filled = 0;
  // Appends `bits` bits (1 to 64; none above them set).
  const auto append = [&](uint64_t chunk, uint32_t bits) {
    word |= chunk << filled;
    filled += bits;
    if (filled >= 64) {
      std::memcpy(out, &word, sizeof(word));
      out += sizeof(word);
      filled -= 64;
      word = filled == 0 ? 0 : chunk >> (bits - filled);
    }
  };
  size_t i = 0;
  if (width <= 16) {
    for (; i + 4 <= count; i += 4) {
      append(low_bits(i) | low_bits(i + 1) << width | low_bits(i + 2) << (2 * width) | low_bits(i + 3) << (3 * width),
             4 * width);
    }
  } else if (width <= 32) {
    for (; i + 2 <= count; i += 2) append(low_bits(i) | low_bits(i + 1) << width, 2 * width);
  }
  for (; i < count; ++i) append(low_bits(i), width);
  for (uint32_t byte = 0; byte * 8 < filled; ++byte) out[byte] = static_cast<uint8_t>(word >> (8 * byte));
}

// The bytes pack_bits_into writes for values[0..count) at a width of 1 to 32, made 64 values at a
// time by a loop whose shifts are constants of the width: each group of 64 fills exactly `width`
// words, so no step waits on the fill level of the word before it. The rest goes through
// pack_bits_into.
void pack_u32_into(uint8_t* out, const uint32_t* values, size_t count, uint32_t width);

// Packs the low `width` bits of every value (width 0 to 64) into exactly packed_bytes(n, width)
// bytes; the unused high bits of the last byte are 0. Width 0 or no values gives an empty vector.
BlockVector<uint8_t> pack_bits(std::span<const uint64_t> values, uint32_t width);

namespace bitpack_detail {
// Stops a width outside the range that an unpacking form accepts.
[[noreturn]] void stop_bad_width();
}  // namespace bitpack_detail

// The little-endian word at byte `pos`; fewer than 8 remaining bytes are zero-extended, so no
// byte at or past the end is ever read. pos == size gives 0; pos > size is a broken invariant.
inline uint64_t load_word_padded(std::span<const uint8_t> bytes, size_t pos) {
  const size_t length = bytes.size();
  uint64_t word = 0;
  if (pos <= length && length - pos >= 8) [[likely]] {
    std::memcpy(&word, bytes.data() + pos, 8);
    return word;
  }
  if (pos > length) [[unlikely]] stop_slice_start(pos, length);
  if (length != pos) std::memcpy(&word, bytes.data() + pos, length - pos);
  return word;
}

// The value of `width` bits (1 to 64; width 0 with mask 0 gives 0) that begins at bit_offset.
// Lane j of a packed stream is read_bits(stream, w, width_mask(w), j * w).
inline uint64_t read_bits(std::span<const uint8_t> bytes, uint32_t width, uint64_t mask,
                          uint64_t bit_offset) {
  const size_t byte = static_cast<size_t>(bit_offset >> 3);
  const uint32_t shift = static_cast<uint32_t>(bit_offset & 7);
  const uint64_t low = load_word_padded(bytes, byte) >> shift;
  if (shift + width <= 64) return low & mask;
  // Only widths of 58 and more straddle two words (shift is at most 7, so shift > 0 here).
  const uint64_t high = load_word_padded(bytes, byte + 8) << (64 - shift);
  return (low | high) & mask;
}

// ---------------------------------------------------------------------------------------------
// The unpacking loop. Values are decoded 32 at a time (a chunk); a chunk is decoded from whole
// words only while its 4*w bytes and 8 more lie inside the buffer, and every value from the first
// chunk that lacks that margin on is read through read_bits. So no byte outside the buffer is
// read, whatever its length.
//
// The chunks are decoded by one routine per width with the width fixed at compile time, compiled
// once in bitpack.cc; each call decodes up to STAGE_CHUNKS chunks into the caller's staging array,
// so its indirect call is paid once per 256 values. A consumer thus adds one loop over decoded
// values to its unit, not one per width. The delivery form is a compile-time flag:
//   Batched  consumer(std::span<const uint64_t>) per chunk of 32 and per tail batch of
//            min(32, values left); a tail batch is read whole before it is handed over. Width 0
//            hands over batches of zeros without reading the stream.
//   Each     consumer(uint64_t) per value; chunks are decoded before their values are handed
//            over, a tail value right after its read. Width 0 stops: callers handle it themselves.
// Either way a width above 64 stops before anything is read or handed over, also for count 0.
// Fused routines (narrowing, comparisons, scan feeds, aggregates) are instances of the public
// forms with their own consumers; none carries a copy of the loop. Delta chains have decoders of
// their own (unpack_delta_each), which rebuild the running values inside the per-width loop.
namespace bitpack_detail {

inline constexpr size_t CHUNK_VALUES = 32;
inline constexpr size_t STAGE_CHUNKS = 8;
inline constexpr size_t STAGE_VALUES = STAGE_CHUNKS * CHUNK_VALUES;

enum class Form : uint8_t { Each, Batched };

// Decodes whole chunks from value `index` (a multiple of 32) on into `values` (room for
// STAGE_VALUES): as many as the margin rule and `count` allow, at most STAGE_CHUNKS. Returns how
// many it decoded. Indexed by width - 1.
using ChunkDecoder = size_t (*)(const uint8_t* data, size_t length, size_t index, size_t count, uint64_t* values);
extern const std::array<ChunkDecoder, 64> CHUNK_DECODERS;

// As a ChunkDecoder over the packed steps of a Delta chain, each value stored as the chain's lane:
// the one before it (`running` for the first) plus min_step plus its step, wrapping.
using DeltaChunkDecoder = size_t (*)(const uint8_t* data, size_t length, size_t index, size_t count, uint64_t running,
                                     uint64_t min_step, uint64_t* values);
extern const std::array<DeltaChunkDecoder, 64> DELTA_CHUNK_DECODERS;

// The whole loop: the width checks, the staged chunks, then the tail. Returns the word-path chunk
// count (the tests check the margin rule with it; callers ignore it).
template <Form F, class Consumer>
size_t unpack_packed(std::span<const uint8_t> bytes, uint32_t width, size_t count, Consumer& consumer) {
  if (width == 0) {
    if constexpr (F != Form::Batched) {
      stop_bad_width();
    } else {
      static constexpr uint64_t zeros[CHUNK_VALUES] = {};
      for (size_t index = 0; index < count; index += CHUNK_VALUES) {
        consumer(std::span<const uint64_t>(zeros, std::min(CHUNK_VALUES, count - index)));
      }
      return 0;
    }
  }
  if (width - 1 > 63) stop_bad_width();
  const ChunkDecoder decode = CHUNK_DECODERS[width - 1];
  alignas(16) uint64_t values[STAGE_VALUES];
  size_t index = 0;
  size_t chunks = 0;
  for (;;) {
    const size_t decoded = decode(bytes.data(), bytes.size(), index, count, values);
    for (size_t chunk = 0; chunk < decoded; ++chunk) {
      const uint64_t* staged = values + chunk * CHUNK_VALUES;
      if constexpr (F == Form::Batched) {
        consumer(std::span<const uint64_t>(staged, CHUNK_VALUES));
      } else {
        for (size_t k = 0; k < CHUNK_VALUES; ++k) consumer(staged[k]);
      }
    }
    index += decoded * CHUNK_VALUES;
    chunks += decoded;
    if (decoded < STAGE_CHUNKS) break;
  }
  const uint64_t mask = width_mask(width);
  if constexpr (F == Form::Batched) {
    while (index < count) {
      const size_t batch = std::min(CHUNK_VALUES, count - index);
      for (size_t k = 0; k < batch; ++k) values[k] = read_bits(bytes, width, mask, uint64_t{index + k} * width);
      consumer(std::span<const uint64_t>(values, batch));
      index += batch;
    }
  } else {
    for (; index < count; ++index) consumer(read_bits(bytes, width, mask, uint64_t{index} * width));
  }
  return chunks;
}

// The Delta loop: as unpack_packed in the Each form, over running values. Width 0 means every step
// is 0 (the stream is not read). Returns the word-path chunk count.
template <class OnValue>
size_t unpack_delta_packed(std::span<const uint8_t> bytes, uint32_t width, size_t count, uint64_t& running,
                           uint64_t min_step, OnValue& on_value) {
  uint64_t value = running;  // kept in a register: `running` may live where a store could alias it
  if (width == 0) {
    for (size_t index = 0; index < count; ++index) {
      value += min_step;
      on_value(value);
    }
    running = value;
    return 0;
  }
  if (width - 1 > 63) stop_bad_width();
  const DeltaChunkDecoder decode = DELTA_CHUNK_DECODERS[width - 1];
  alignas(16) uint64_t values[STAGE_VALUES];
  size_t index = 0;
  size_t chunks = 0;
  for (;;) {
    const size_t decoded = decode(bytes.data(), bytes.size(), index, count, value, min_step, values);
    const size_t staged = decoded * CHUNK_VALUES;
    for (size_t k = 0; k < staged; ++k) on_value(values[k]);
    if (staged != 0) value = values[staged - 1];
    index += staged;
    chunks += decoded;
    if (decoded < STAGE_CHUNKS) break;
  }
  const uint64_t mask = width_mask(width);
  for (; index < count; ++index) {
    value += min_step + read_bits(bytes, width, mask, uint64_t{index} * width);
    on_value(value);
  }
  running = value;
  return chunks;
}

}  // namespace bitpack_detail

// Calls consumer(value) for values 0 to count - 1 in order. Width 1 to 64: callers handle width 0
// themselves (every lane equals the frame base) and never pass it.
template <class Consumer>
void unpack_bits_each(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                      Consumer&& consumer) {
  bitpack_detail::unpack_packed<bitpack_detail::Form::Each>(bytes, width, count, consumer);
}

// As unpack_bits_each, for consumers that fold the values into a few registers (sums, counts):
// their loop over a staged chunk is one the compiler vectorises.
template <class Consumer>
void unpack_bits_folded(std::span<const uint8_t> bytes, uint32_t width, size_t count, Consumer&& consumer) {
  bitpack_detail::unpack_packed<bitpack_detail::Form::Each>(bytes, width, count, consumer);
}

// Calls consumer(std::span<const uint64_t>) with consecutive batches of 32 values; the last batch
// holds the count mod 32 remaining values when that is not 0. Width 0 to 64; width 0 delivers
// batches of zeros without reading the stream.
template <class Consumer>
void unpack_bits_batched(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                         Consumer&& consumer) {
  bitpack_detail::unpack_packed<bitpack_detail::Form::Batched>(bytes, width, count, consumer);
}

// Rebuilds lanes 1 to m of a Delta chain whose lane 0 is `running`: each lane is the previous one
// plus min_step plus its packed step (wrapping), handed to on_value(lane) in order, and `running`
// ends on the last lane. Width 0 to 64 (width 0: every step is 0). Every reader of Delta blocks
// (aggregates, scans, sort codes) is an instance of this one loop with its own per-lane step; the
// running values are rebuilt in the per-width decoder, so the step reads each lane ready-made.
template <class OnValue>
void unpack_delta_each(std::span<const uint8_t> packed, uint32_t width, uint64_t m, uint64_t& running,
                       uint64_t min_step, OnValue&& on_value) {
  bitpack_detail::unpack_delta_packed(packed, width, m, running, min_step, on_value);
}

// The count values as 64-bit lanes (no base added). Width 0 to 64; width 0 gives count zeros.
BlockVector<uint64_t> unpack_bits_into_ints(std::span<const uint8_t> bytes, uint32_t width,
                                            size_t count);

// Appends count values to out, after the lanes it already holds. Width 0 to 32.
void unpack_bits_u32(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                     BlockVector<uint32_t>& out);

// Appends the low 32 bits of each of the count values to out. Width 17 to 64; narrower widths
// take the one- and two-byte paths of their callers.
void unpack_bits_each_into_u32(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                               BlockVector<uint32_t>& out);

}  // namespace tarvik
