/*
 * Computes SipHash over a byte string, over a row of 64-bit words, or over many rows stored column
 * by column. Each route seeds four state words from the key, absorbs the data in 8-byte words,
 * absorbs a closing word carrying the length, and then runs the finishing rounds. The column route
 * hashes rows in blocks of eight with AVX2 where the processor has it and leaves the remainder to
 * the scalar loop. Both must give identical bits, so a change to the rounds, constants or closing
 * word on one side has to be made on the other.
 */
#include "keyed_hash.h"

#include <bit>
#include <cstring>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "error.h"
#include "runtime.h"

namespace tarvik {
namespace {

// Use in this order: `of`, `absorb` for each data word, `absorb` for the length word, then
// `finish` once, since finishing alters the state.
struct SipState {
  uint64_t v0, v1, v2, v3;

  // The steps are order-dependent, as each one reads values just updated by those before it.
  // round_lanes repeats the same sequence.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // The word enters v3 before the rounds and v0 after them; both halves are needed to match
  // SipHash.
  void absorb(uint64_t word, int rounds) {
    v3 ^= word;
    for (int step = 0; step < rounds; ++step) round();
    v0 ^= word;
  }

  // Each key half seeds two state words, and the fixed constants make the four differ. They are
  // part of the algorithm: changing one changes the hashes.
  static SipState of(SipKey key) {
    return SipState{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
                    key.k1 ^ 0x7465646279746573ULL};
  }

  uint64_t finish(int rounds) {
    v2 ^= 0xff;
    for (int step = 0; step < rounds; ++step) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

SipKey random_sip_key() {
  std::random_device source;
  // random_device yields 32 bits a call, so a word takes two draws. The order in which they are
  // evaluated doesn't matter, both being random.
  const auto word = [&] { return (static_cast<uint64_t>(source()) << 32) | source(); };
  SipKey key;
  key.k0 = word();
  key.k1 = word();
  return key;
}

uint64_t siphash(SipKey key, std::string_view bytes, int compression_rounds, int finalization_rounds) {
  SipState state = SipState::of(key);
  const size_t whole = bytes.size() / 8 * 8;
  for (size_t offset = 0; offset < whole; offset += 8) {
    uint64_t word;
    // Copying avoids an unaligned or wrongly typed read, as the string's data may start at any
    // address.
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    state.absorb(word, compression_rounds);
  }
  // The last word holds the remaining bytes and, in its top byte, the length modulo 256.
  uint64_t last = static_cast<uint64_t>(bytes.size()) << 56;
  // At most 7 bytes remain, so the largest shift is 48 and the length byte is never overwritten.
  // For 11 bytes, `whole` is 8 and the last three land at shifts 0, 8 and 16 under a top byte of
  // 0x0b. The uint8_t cast stops a byte such as 0xE9 from sign-extending over its neighbours.
  for (size_t offset = whole; offset < bytes.size(); ++offset) {
    last |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[offset])) << (8 * (offset - whole));
  }
  state.absorb(last, compression_rounds);
  return state.finish(finalization_rounds);
}

uint64_t siphash13_words(SipKey key, std::span<const uint64_t> words) {
  SipState state = SipState::of(key);
  for (const uint64_t word : words) state.absorb(word, 1);
  // No bytes are left over: the last word holds the length alone.
  state.absorb(static_cast<uint64_t>(words.size() * sizeof(uint64_t)) << 56, 1);
  return state.finish(3);
}

#if defined(__x86_64__)
// Four rows' SipHash states, one row per 64-bit lane.
struct SipLanes {
  __m256i v0, v1, v2, v3;
};

// AVX2 has no 64-bit rotate instruction, so two shifts are combined. The target attribute allows
// these instructions here without enabling them for the whole file.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i rotl_lanes(__m256i x, int bits) {
  return _mm256_or_si256(_mm256_slli_epi64(x, bits), _mm256_srli_epi64(x, 64 - bits));
}

// SipState::round on every lane; the rotations by 16 and 32 bits move whole bytes.
[[gnu::target("avx2"), gnu::always_inline]] inline void round_lanes(SipLanes& s, __m256i rotate16) {
  s.v0 = _mm256_add_epi64(s.v0, s.v1);
  s.v1 = rotl_lanes(s.v1, 13);
  s.v1 = _mm256_xor_si256(s.v1, s.v0);
  // 0xB1 swaps the two 32-bit halves of each 64-bit lane, which is a rotation by 32.
  s.v0 = _mm256_shuffle_epi32(s.v0, 0xB1);
  s.v2 = _mm256_add_epi64(s.v2, s.v3);
  s.v3 = _mm256_shuffle_epi8(s.v3, rotate16);
  s.v3 = _mm256_xor_si256(s.v3, s.v2);
  s.v0 = _mm256_add_epi64(s.v0, s.v3);
  s.v3 = rotl_lanes(s.v3, 21);
  s.v3 = _mm256_xor_si256(s.v3, s.v0);
  s.v2 = _mm256_add_epi64(s.v2, s.v1);
  s.v1 = rotl_lanes(s.v1, 17);
  s.v1 = _mm256_xor_si256(s.v1, s.v2);
  s.v2 = _mm256_shuffle_epi32(s.v2, 0xB1);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void absorb_lanes(SipLanes& s, __m256i word, __m256i rotate16) {
  s.v3 = _mm256_xor_si256(s.v3, word);
  round_lanes(s, rotate16);
  s.v0 = _mm256_xor_si256(s.v0, word);
}

// Only the last xor of SipState::finish; the 0xff and the finishing rounds must already have been
// applied.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i fold_lanes(const SipLanes& s) {
  return _mm256_xor_si256(_mm256_xor_si256(s.v0, s.v1), _mm256_xor_si256(s.v2, s.v3));
}

// Two groups of four rows side by side, so that one group's round runs while the other's waits:
// eight rows a step. Answers the rows it hashed.
[[gnu::target("avx2")]] size_t siphash13_columns_avx2(SipKey key, const uint64_t* words, size_t width, size_t rows,
                                                      uint64_t* out) {
  const SipState initial = SipState::of(key);
  // Result byte 0 comes from byte 6, byte 1 from byte 7 and byte 2 from byte 0, rotating each lane
  // left by 16 bits: 0x1122334455667788 becomes 0x3344556677881122. The pattern repeats because
  // the shuffle works within 128-bit halves.
  const __m256i rotate16 = _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13, 6, 7, 0, 1, 2, 3, 4,
                                            5, 14, 15, 8, 9, 10, 11, 12, 13);
  const SipLanes start{_mm256_set1_epi64x(static_cast<long long>(initial.v0)),
                       _mm256_set1_epi64x(static_cast<long long>(initial.v1)),
                       _mm256_set1_epi64x(static_cast<long long>(initial.v2)),
                       _mm256_set1_epi64x(static_cast<long long>(initial.v3))};
  const __m256i length_word = _mm256_set1_epi64x(static_cast<long long>(width * sizeof(uint64_t)) << 56);
  const __m256i closing = _mm256_set1_epi64x(0xff);
  size_t row = 0;
  // With 21 rows this hashes rows 0 to 15 and returns 16; below 8 rows it returns 0.
  for (; row + 8 <= rows; row += 8) {
    SipLanes a = start;
    SipLanes b = start;
    for (size_t word = 0; word < width; ++word) {
      // Word `word` of consecutive rows is contiguous. With 10 rows, word 1 of rows 0 to 3 is at
      // indices 10 to 13, and of rows 4 to 7 at 14 to 17.
      const uint64_t* at = words + word * rows + row;
      absorb_lanes(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), rotate16);
      absorb_lanes(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 4)), rotate16);
    }
    absorb_lanes(a, length_word, rotate16);
    absorb_lanes(b, length_word, rotate16);
    a.v2 = _mm256_xor_si256(a.v2, closing);
    b.v2 = _mm256_xor_si256(b.v2, closing);
    for (int step = 0; step < 3; ++step) {
      round_lanes(a, rotate16);
      round_lanes(b, rotate16);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + row), fold_lanes(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + row + 4), fold_lanes(b));
  }
  return row;
}
#endif

void siphash13_word_columns(SipKey key, std::span<const uint64_t> words, size_t width, std::span<uint64_t> out) {
  const size_t rows = out.size();
  // With no rows or zero width the product is 0 and the test fails, so the subtraction can't
  // underflow. `words` may be longer than needed.
  if (words.size() < rows * width) stop_index_out_of_bounds(rows * width - 1, words.size());
  size_t row = 0;
#if defined(__x86_64__)
  // Asked at run time, because executing AVX2 instructions on a processor without them would
  // fault.
  if (cpu_has_avx2()) row = siphash13_columns_avx2(key, words.data(), width, rows, out.data());
#endif
  const uint64_t length_word = static_cast<uint64_t>(width * sizeof(uint64_t)) << 56;
  // Continues at the first row the vector code left, or at row 0 if it didn't run.
  for (; row < rows; ++row) {
    SipState state = SipState::of(key);
    for (size_t word = 0; word < width; ++word) state.absorb(words[word * rows + row], 1);
    state.absorb(length_word, 1);
    out[row] = state.finish(3);
  }
}

}  // namespace tarvik
