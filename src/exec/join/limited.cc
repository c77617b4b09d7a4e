// The named row-limited join members.
#include "exec/join/limited.h"

#include <algorithm>

#include "exec/join/in_memory.h"
#include "runtime.h"

namespace tarvik {

namespace limited_detail {

uint64_t next_wave_ranges(uint64_t probed_ranges, uint64_t probed_rows, uint64_t pairs, uint64_t limit,
                          uint64_t workers, uint64_t remaining) {
  // No yield is known before the first wave, so it probes a single range, or none when none
  // remain.
  if (probed_ranges == 0) return std::min<uint64_t>(1, remaining);
  // Matching the ranges already probed doubles the total: with one worker and no pairs found, the
  // waves are 1, 1, 2, 4.
  uint64_t wanted = std::max(probed_ranges, workers);
  // These bounds prevent a division by zero and a wrapping subtraction.
  if (pairs > 0 && pairs < limit) {
    // The rows the missing pairs need at the yield seen so far, a quarter more for the spread.
    const unsigned __int128 rows = static_cast<unsigned __int128>(limit - pairs) * probed_rows / pairs;
    // With limit 1000 and 100 pairs from 65,536 rows, rows is 589,824; a quarter more makes
    // 737,280, or 12 ranges. The cap below is applied before narrowing to 64 bits.
    const unsigned __int128 ranges = (rows + rows / 4) / JOIN_PROBE_RANGE_ROWS + 1;
    if (ranges > wanted) wanted = ranges > remaining ? remaining : static_cast<uint64_t>(ranges);
  }
  return std::min(wanted, remaining);
}

}  // namespace limited_detail

#define TARVIK_DEFINE_LIMITED_JOIN(suffix, Form)                                                             \
  Result<JoinIndices> join_limited_##suffix(Form::Columns left_keys, Form::Columns right_keys,                \
                                            std::span<const uint8_t> left_valid,                              \
                                            std::span<const uint8_t> right_valid, uint8_t kind, QueryContext& ctx) { \
    return join_limited<Form>(left_keys, right_keys, left_valid, right_valid, kind, parallel_join_workers(), ctx); \
  }
TARVIK_JOIN_KEY_FORMS(TARVIK_DEFINE_LIMITED_JOIN)
#undef TARVIK_DEFINE_LIMITED_JOIN

}  // namespace tarvik
