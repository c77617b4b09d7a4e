#include "bitpack.h"

#include <cstring>
#include <emmintrin.h>

namespace tarvik {

namespace bitpack_detail {

void stop_bad_width() { stop_unreachable("widths are 1..=64"); }

namespace {

// The words of the chunk whose bytes begin at `chunk`: those that hold its own 4*Width bytes (the
// last one, for an odd width, also holds 4 bytes of the next chunk, which the mask drops), staged
// in a local array so that stores of the values cannot alias them; value k is read from them with
// constant shifts once the loops over k are unrolled.
template <uint32_t Width>
struct ChunkWords {
  static constexpr uint64_t mask = width_mask(Width);
  uint64_t words[(Width + 1) / 2];

  [[gnu::always_inline]] explicit ChunkWords(const uint8_t* chunk) { std::memcpy(words, chunk, sizeof words); }

  [[gnu::always_inline]] uint64_t value(uint32_t k) const {
    const uint32_t bit = k * Width;
    const uint32_t word = bit / 64;
    const uint32_t shift = bit % 64;
    uint64_t result = words[word] >> shift;
    // A value crosses into the next word only when shift + Width > 64, so shift >= 1 here.
    if (shift + Width > 64) result |= words[word + 1] << (64 - shift);
    return result & mask;
  }
};

// Hands decode_chunk(words, out) the chunks from value `index` (a multiple of 32) on while they take
// the word path (all 32 values wanted, their 4*Width bytes and 8 more inside the buffer), at most
// STAGE_CHUNKS of them, each with its 32 places in `values`. Returns how many it handed over.
template <uint32_t Width, class DecodeChunk>
[[gnu::always_inline]] inline size_t decode_stage(const uint8_t* data, size_t length, size_t index, size_t count,
                                                  uint64_t* values, DecodeChunk&& decode_chunk) {
  size_t decoded = 0;
  while (decoded < STAGE_CHUNKS && index + CHUNK_VALUES <= count) {
    const size_t start = index / 8 * Width;  // (index * Width) / 8 with index a multiple of 32
    if (start > length || length - start < 4 * Width + 8) break;
    decode_chunk(ChunkWords<Width>(data + start), values + decoded * CHUNK_VALUES);
    index += CHUNK_VALUES;
    ++decoded;
  }
  return decoded;
}

template <uint32_t Width>
size_t decode_chunks(const uint8_t* data, size_t length, size_t index, size_t count, uint64_t* values) {
  return decode_stage<Width>(data, length, index, count, values, [](const ChunkWords<Width>& words, uint64_t* out) {
    // Values are stored in pairs with one 16-byte store: consumers read them with 16-byte vector
    // loads, which the processor forwards from a store of the same size but stalls on across two
    // 8-byte stores.
#pragma GCC unroll 16
    for (uint32_t k = 0; k < CHUNK_VALUES; k += 2) {
      const __m128i pair =
          _mm_set_epi64x(static_cast<long long>(words.value(k + 1)), static_cast<long long>(words.value(k)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), pair);
    }
  });
}

// Width 4, the width of small codes and counts, in vector code: the chunk's sixteen bytes are split
// into their low and high halves, interleaved into the 32 values as bytes and widened to 64 bits.
template <>
size_t decode_chunks<4>(const uint8_t* data, size_t length, size_t index, size_t count, uint64_t* values) {
  return decode_stage<4>(data, length, index, count, values, [](const ChunkWords<4>& words, uint64_t* out) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words.words));
    const __m128i low = _mm_and_si128(bytes, nibble);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble);
    const __m128i halves[2] = {_mm_unpacklo_epi8(low, high), _mm_unpackhi_epi8(low, high)};
    for (uint32_t half = 0; half < 2; ++half) {
      const __m128i shorts[2] = {_mm_unpacklo_epi8(halves[half], zero), _mm_unpackhi_epi8(halves[half], zero)};
      for (uint32_t quarter = 0; quarter < 2; ++quarter) {
        const __m128i ints[2] = {_mm_unpacklo_epi16(shorts[quarter], zero), _mm_unpackhi_epi16(shorts[quarter], zero)};
        for (uint32_t part = 0; part < 2; ++part) {
          uint64_t* to = out + 16 * half + 8 * quarter + 4 * part;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi32(ints[part], zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2), _mm_unpackhi_epi32(ints[part], zero));
        }
      }
    }
  });
}

template <uint32_t Width>
size_t decode_delta_chunks(const uint8_t* data, size_t length, size_t index, size_t count, uint64_t running,
                           uint64_t min_step, uint64_t* values) {
  return decode_stage<Width>(data, length, index, count, values,
                             [&running, min_step](const ChunkWords<Width>& words, uint64_t* out) {
    // The steps plus min_step do not depend on the chain, so only one add per lane is on it.
#pragma GCC unroll 32
    for (uint32_t k = 0; k < CHUNK_VALUES; ++k) {
      running += min_step + words.value(k);
      out[k] = running;
    }
  });
}

template <size_t... WidthMinusOne>
constexpr std::array<ChunkDecoder, sizeof...(WidthMinusOne)> make_decoders(std::index_sequence<WidthMinusOne...>) {
  return {&decode_chunks<static_cast<uint32_t>(WidthMinusOne + 1)>...};
}

template <size_t... WidthMinusOne>
constexpr std::array<DeltaChunkDecoder, sizeof...(WidthMinusOne)> make_delta_decoders(
    std::index_sequence<WidthMinusOne...>) {
  return {&decode_delta_chunks<static_cast<uint32_t>(WidthMinusOne + 1)>...};
}

// The `Width` words of values[0..64), each value's low Width bits from bit k * Width on.
template <uint32_t Width>
void pack_group(uint8_t* out, const uint32_t* values) {
  constexpr uint64_t mask = width_mask(Width);
  uint64_t word = 0;
#pragma GCC unroll 64
  for (uint32_t k = 0; k < 64; ++k) {
    const uint64_t value = values[k] & mask;
    const uint32_t shift = (k * Width) % 64;
    word |= value << shift;
    if (shift + Width >= 64) {
      std::memcpy(out + (k * Width) / 64 * 8, &word, sizeof word);
      word = shift == 0 ? 0 : value >> (64 - shift);
    }
  }
}

template <uint32_t Width>
void pack_groups(uint8_t* out, const uint32_t* values, size_t groups) {
  for (size_t group = 0; group < groups; ++group) pack_group<Width>(out + group * Width * 8, values + group * 64);
}

// Width 4 in vector code: sixteen values at a time are narrowed to bytes, and each pair of bytes
// becomes one byte with the even value in its low half.
template <>
void pack_groups<4>(uint8_t* out, const uint32_t* values, size_t groups) {
  const __m128i nibble = _mm_set1_epi32(0x0F);
  const __m128i low_of_pair = _mm_set1_epi16(0x000F);
  const __m128i high_of_pair = _mm_set1_epi16(0x00F0);
  for (size_t at = 0; at < groups * 64; at += 16) {
    __m128i quads[4];
    for (size_t quad = 0; quad < 4; ++quad) {
      quads[quad] = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + at + 4 * quad)), nibble);
    }
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(quads[0], quads[1]), _mm_packs_epi32(quads[2], quads[3]));
    const __m128i pairs =
        _mm_or_si128(_mm_and_si128(bytes, low_of_pair), _mm_and_si128(_mm_srli_epi16(bytes, 4), high_of_pair));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at / 2), _mm_packus_epi16(pairs, pairs));
  }
}

using GroupPacker = void (*)(uint8_t*, const uint32_t*, size_t);

template <size_t... WidthMinusOne>
constexpr std::array<GroupPacker, sizeof...(WidthMinusOne)> make_group_packers(std::index_sequence<WidthMinusOne...>) {
  return {&pack_groups<static_cast<uint32_t>(WidthMinusOne + 1)>...};
}

constinit const std::array<GroupPacker, 32> GROUP_PACKERS = make_group_packers(std::make_index_sequence<32>{});

}  // namespace

constinit const std::array<ChunkDecoder, 64> CHUNK_DECODERS = make_decoders(std::make_index_sequence<64>{});
constinit const std::array<DeltaChunkDecoder, 64> DELTA_CHUNK_DECODERS =
    make_delta_decoders(std::make_index_sequence<64>{});

}  // namespace bitpack_detail

BlockVector<uint8_t> pack_bits(std::span<const uint64_t> values, uint32_t width) {
  BlockVector<uint8_t> out;
  if (width == 0 || values.empty()) return out;
  TARVIK_ASSERT(width <= 64);
  out.resize(packed_bytes(values.size(), width));  // exact size: capacity equals length
  pack_bits_into(out.data(), values.size(), width, [values](size_t i) { return values[i]; });
  return out;
}

void pack_u32_into(uint8_t* out, const uint32_t* values, size_t count, uint32_t width) {
  if (width == 0 || width > 32) stop_unreachable("u32 widths are 1..=32");
  const size_t groups = count / 64;
  bitpack_detail::GROUP_PACKERS[width - 1](out, values, groups);
  const size_t done = groups * 64;
  pack_bits_into(out + groups * width * 8, count - done, width, [values, done](size_t i) { return values[done + i]; });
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
