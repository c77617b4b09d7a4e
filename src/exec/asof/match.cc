/*
 * Applies the tolerance to one chosen pair of rows, reading both on-keys as signed 64-bit values;
 * a left on-key of another variant stops.
 */
#include "exec/asof/match.h"

#include "exec/sort/compare.h"

namespace tarvik {

bool candidate_within_tolerance(const SortKeyColumn& left, uint64_t l, const SortKeyColumn& right, uint64_t r,
                                int64_t tolerance) {
  if (left.variant() != KeyVariant::Int) stop_unreachable(I64_ON_KEY_ONLY);
  return within_tolerance(on_key_i64_at(left, l), on_key_i64_at(right, r), tolerance);
}

}  // namespace tarvik
