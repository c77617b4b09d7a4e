#include "keyhash.h"

#include <cstring>

namespace tarvik {

void KeyHasher::absorb_bytes(std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  for (; left >= 8; left -= 8, data += 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    absorb_word(word);
  }
  if (left > 0) {
    uint64_t word = 0;  // the missing high bytes stay zero
    std::memcpy(&word, data, left);
    absorb_word(word);
  }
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
