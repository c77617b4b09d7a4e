// The keyed hash of hash maps whose keys come from users' data (the upsert key index): SipHash
// under a pair of random keys chosen when the map is made, so that no key data chosen in advance
// can make the map's buckets collide. Maps of engine-internal keys use the unkeyed KeyHasher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvik {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// A fresh key from the operating system's random source.
SipKey random_sip_key();

// SipHash with `compression_rounds` rounds per 8-byte word and `finalization_rounds` at the end.
uint64_t siphash(SipKey key, std::string_view bytes, int compression_rounds, int finalization_rounds);
// SipHash-1-3 of whole words, each as its 8 little-endian bytes: the answer siphash(key, those
// bytes, 1, 3) gives, without laying them out.
uint64_t siphash13_words(SipKey key, std::span<const uint64_t> words);
// siphash13_words of each of out.size() rows of `width` words, into out[r]: word w of row r is
// words[w * out.size() + r], so that the same word of neighbouring rows lies together and several
// rows are hashed at once in the lanes of vector registers.
void siphash13_word_columns(SipKey key, std::span<const uint64_t> words, size_t width, std::span<uint64_t> out);

// The hasher object of the keyed maps: SipHash-1-3, transparent so that a map of owned strings can
// be probed with a string_view. A default-constructed hasher draws its own key.
class KeyedHash {
 public:
  using is_transparent = void;

  KeyedHash() : key_(random_sip_key()) {}
  explicit KeyedHash(SipKey key) : key_(key) {}

  size_t operator()(std::string_view bytes) const { return siphash(key_, bytes, 1, 3); }

 private:
  SipKey key_;
};

}  // namespace tarvik
