#include "keyhash.h"

#include <cstring>

namespace tarvik {

namespace {

// The last 1 to 7 bytes of a string as a little-endian word whose missing high bytes are zero. It
// is read as two overlapping pieces, without a copy call and without touching a byte past the
// string: the short keys of hash tables end here on every lookup.
uint64_t tail_word(const char* data, size_t left) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (left >= 4) {
    uint32_t low;
    uint32_t high;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + left - 4, 4);
    return uint64_t{low} | (uint64_t{high} << ((left - 4) * 8));
  }
  return uint64_t{bytes[0]} | (uint64_t{bytes[left / 2]} << (left / 2 * 8)) | (uint64_t{bytes[left - 1]} << ((left - 1) * 8));
}

}  // namespace

void KeyHasher::absorb_bytes(std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  for (; left >= 8; left -= 8, data += 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    absorb_word(word);
  }
  if (left > 0) absorb_word(tail_word(data, left));
}

std::span<const KeyValue> RowKey::values() const {
  switch (storage_.index()) {
    case 0: return std::span<const KeyValue>(&std::get<0>(storage_), 1);
    case 1: return std::get<1>(storage_);
    default: return std::get<2>(storage_);
  }
}

namespace {

void absorb_key_values(KeyHasher& hasher, std::span<const KeyValue> values) {
  for (const KeyValue& value : values) {
    hasher.absorb_word(value.payload);
    hasher.absorb_word(value.tag);
  }
}

}  // namespace

uint64_t hash_key(std::string_view bytes) {
  KeyHasher hasher;
  hasher.absorb_str(bytes);
  return hasher.finish_hash();
}

uint64_t hash_key(std::span<const uint64_t> words) {
  KeyHasher hasher;
  hasher.absorb_word(words.size());
  for (uint64_t word : words) hasher.absorb_word(word);
  return hasher.finish_hash();
}

uint64_t hash_key(std::span<const KeyValue> values) {
  KeyHasher hasher;
  hasher.absorb_word(values.size());
  absorb_key_values(hasher, values);
  return hasher.finish_hash();
}

uint64_t hash_key(const RowKey& key) {
  KeyHasher hasher;
  hasher.absorb_word(static_cast<uint64_t>(key.tag()));
  if (key.tag() == RowKey::Tag::Many) hasher.absorb_word(key.values().size());
  absorb_key_values(hasher, key.values());
  return hasher.finish_hash();
}

}  // namespace tarvik
