// What every as-of path computes: the strategy, the tolerance test, the match record (one per left
// row, in left row order) and the hash of the by-key maps. The paths (asof/generic, asof/two_by_key,
// asof/one_by_key) differ in speed only; asof/output turns their match list into columns and
// asof/asof chooses among them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "alloc.h"
#include "exec/sort/sort_key.h"
#include "kernels/take.h"
#include "keyhash.h"
#include "plan/plan.h"

namespace tarvik {

// The match of one left row: a present tag with the right row number, or absent. It is the
// optional row index that take_rows_optional reads, so the output assembly hands slices of the
// match list to it as they are.
using AsofMatch = OptRowId;
using AsofMatches = BlockVector<AsofMatch>;

inline constexpr AsofMatch ASOF_UNMATCHED{0, 0};
inline AsofMatch asof_matched(uint64_t right_row) noexcept { return AsofMatch{1, right_row}; }

// The tolerance in the on-key's stored 64-bit unit (plain integers, or nanoseconds of a
// Timestamp); none matches at any distance.
using AsofTolerance = std::optional<int64_t>;

inline constexpr const char* I64_ON_KEY_ONLY =
    "i64 accessor used for a non-i64 asof on-key";
inline constexpr const char* NEAREST_NOT_ON_STR =
    "Nearest on a Str on-key is rejected at build time, see Plan::join_asof_with";

// Whether two signed 64-bit on-key values lie at most `tolerance` apart. The distance is taken
// exactly as an unsigned number, so values at the two ends of the range cannot overflow it; a
// negative tolerance never matches.
inline bool within_tolerance(int64_t left, int64_t right, int64_t tolerance) noexcept {
  if (tolerance < 0) return false;
  const uint64_t distance = left >= right ? static_cast<uint64_t>(left) - static_cast<uint64_t>(right)
                                          : static_cast<uint64_t>(right) - static_cast<uint64_t>(left);
  return distance <= static_cast<uint64_t>(tolerance);
}

// The tolerance test of a chosen candidate: left row l against right row r, both Int on-keys.
bool candidate_within_tolerance(const SortKeyColumn& left, uint64_t l, const SortKeyColumn& right, uint64_t r,
                                int64_t tolerance);

// The hash of a by-key in the as-of maps: the key hash from 0 over the payload word, then the tag
// word.
struct AsofKeyHash {
  size_t operator()(const KeyValue& key) const noexcept {
    KeyHasher hasher;
    hasher.absorb_word(key.payload);
    hasher.absorb_word(key.tag);
    return hasher.finish_hash();
  }
};

}  // namespace tarvik
