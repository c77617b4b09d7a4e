// The open-addressing tables of is_in sets: buckets probed in groups of 16 control bytes, each
// control byte the 7-bit tag of an occupied bucket or EMPTY. A table is filled once, when its set
// is built, and only probed afterwards, from any number of threads; no bucket is ever deleted.
// Probing an empty table hashes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyhash.h"

namespace tarvik {

// The finished hash of one 64-bit member, and of one text member (its bytes in little-endian words
// of 8, then the closing word 0xff). A probe starts at hash AND mask; its tag is the top 7 bits.
constexpr uint64_t probe_hash_word(uint64_t value) { return key_hash_finish(key_hash_step(0, value)); }
uint64_t probe_hash_text(std::string_view text);

inline constexpr uint8_t PROBE_EMPTY = 0xFF;
inline constexpr uint64_t PROBE_GROUP = 16;

// A bit per byte of the group of 16 control bytes at `control` that equals `byte`.
uint32_t probe_group_match(const uint8_t* control, uint8_t byte) noexcept;

// The bucket mask and control bytes of a table (the bucket count a power of two, at least 16; the
// first 16 control bytes repeated after the last so that a group can be loaded at any bucket).
class ProbeLayout {
 public:
  uint64_t items() const noexcept { return items_; }
  uint64_t mask() const noexcept { return mask_; }

 protected:
  // Room for `count` members at a load of at most 7/8, so every probe meets an empty byte.
  void reserve(uint64_t count);
  // The bucket the next member with this hash takes (its control byte set).
  uint64_t claim(uint64_t hash);
  // Calls equal(bucket) for each bucket whose tag matches, in probe order, until one answers true
  // (present) or a group holds an empty byte (absent).
  template <class Equal>
  bool find(uint64_t hash, Equal&& equal) const {
    if (items_ == 0) return false;
    const auto tag = static_cast<uint8_t>(hash >> 57);
    uint64_t position = hash & mask_;
    for (uint64_t stride = PROBE_GROUP;; stride += PROBE_GROUP) {
      const uint8_t* group = control_.data() + position;
      for (uint32_t hits = probe_group_match(group, tag); hits != 0; hits &= hits - 1) {
        if (equal((position + static_cast<uint64_t>(__builtin_ctz(hits))) & mask_)) return true;
      }
      if (probe_group_match(group, PROBE_EMPTY) != 0) return false;
      position = (position + stride) & mask_;
    }
  }

  uint64_t items_ = 0;
  uint64_t mask_ = 0;
  std::vector<uint8_t> control_;
};

// A table of distinct 64-bit members (integers, or the bit patterns of floats).
class WordProbeTable : public ProbeLayout {
 public:
  WordProbeTable() = default;
  // The members with the hash of each given by `hash` (probe_hash_word outside tests).
  template <class Hash>
  WordProbeTable(const std::vector<uint64_t>& members, Hash&& hash) {
    reserve(members.size());
    buckets_.resize(mask_ + 1);
    for (uint64_t member : members) buckets_[claim(hash(member))] = member;
  }
  explicit WordProbeTable(const std::vector<uint64_t>& members) : WordProbeTable(members, probe_hash_word) {}

  bool contains(uint64_t value) const { return contains_with(value, probe_hash_word); }
  // The same with the hash of the probed value given by `hash`, which an empty table never calls.
  template <class Hash>
  bool contains_with(uint64_t value, Hash&& hash) const {
    if (items_ == 0) return false;
    return contains_hashed(value, hash(value));
  }
  bool contains_hashed(uint64_t value, uint64_t hash) const {
    return find(hash, [&](uint64_t bucket) { return buckets_[bucket] == value; });
  }

 private:
  std::vector<uint64_t> buckets_;
};

// A table of distinct byte strings.
class TextProbeTable : public ProbeLayout {
 public:
  TextProbeTable() = default;
  template <class Hash>
  TextProbeTable(const std::vector<std::string>& members, Hash&& hash) {
    reserve(members.size());
    buckets_.resize(mask_ + 1);
    for (const std::string& member : members) buckets_[claim(hash(member))] = member;
  }
  explicit TextProbeTable(const std::vector<std::string>& members) : TextProbeTable(members, probe_hash_text) {}

  bool contains(std::string_view text) const { return contains_with(text, probe_hash_text); }
  template <class Hash>
  bool contains_with(std::string_view text, Hash&& hash) const {
    if (items_ == 0) return false;
    return contains_hashed(text, hash(text));
  }
  bool contains_hashed(std::string_view text, uint64_t hash) const {
    return find(hash, [&](uint64_t bucket) { return buckets_[bucket] == text; });
  }

 private:
  std::vector<std::string> buckets_;
};

}  // namespace tarvik
