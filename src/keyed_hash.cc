#include "keyed_hash.h"

#include <bit>
#include <cstring>
#include <random>

namespace tarvik {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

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

  void absorb(uint64_t word, int rounds) {
    v3 ^= word;
    for (int step = 0; step < rounds; ++step) round();
    v0 ^= word;
  }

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
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    state.absorb(word, compression_rounds);
  }
  // The last word holds the remaining bytes and, in its top byte, the length modulo 256.
  uint64_t last = static_cast<uint64_t>(bytes.size()) << 56;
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

}  // namespace tarvik
