/*
 * Fills the control bytes that lookups scan a group at a time: reserve sizes and empties them,
 * then claim places one hash per member and never grows the table, so reserve must come first with
 * the full count.
 */
#include "probe_table.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik {

uint64_t probe_hash_text(std::string_view text) {
  KeyHasher hasher;
  hasher.absorb_str(text);
  return hasher.finish_hash();
}

uint32_t probe_group_match(const uint8_t* control, uint8_t byte) noexcept {
#if defined(__SSE2__)
  const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(control));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(group, _mm_set1_epi8(static_cast<char>(byte)))));
#else
  uint32_t hits = 0;
  for (uint32_t i = 0; i < PROBE_GROUP; ++i) hits |= static_cast<uint32_t>(control[i] == byte) << i;
  return hits;
#endif
}

void ProbeLayout::reserve(uint64_t count) {
  // 14 members fit 16 buckets (16 / 8 * 7 = 14); 15 need 32.
  uint64_t buckets = PROBE_GROUP;
  while (count > buckets / 8 * 7) buckets *= 2;
  mask_ = buckets - 1;
  items_ = 0;
  control_.assign(buckets + PROBE_GROUP, PROBE_EMPTY);
}

uint64_t ProbeLayout::claim(uint64_t hash) {
  uint64_t position = hash & mask_;
  // The growing strides reach every group of a power-of-two table before repeating, so the loop
  // ends at an empty byte.
  for (uint64_t stride = PROBE_GROUP;; stride += PROBE_GROUP) {
    const uint32_t empty = probe_group_match(control_.data() + position, PROBE_EMPTY);
    if (empty != 0) {
      const uint64_t bucket = (position + static_cast<uint64_t>(std::countr_zero(empty))) & mask_;
      const auto tag = static_cast<uint8_t>(hash >> 57);
      control_[bucket] = tag;
      // With 16 buckets, bucket 3 is also written at byte 19, where a group loaded at 10 finds it.
      if (bucket < PROBE_GROUP) control_[mask_ + 1 + bucket] = tag;
      ++items_;
      return bucket;
    }
    position = (position + stride) & mask_;
  }
}

}  // namespace tarvik
