// Calendar ops on in-flight vectors: year, the calendar and clock parts (the temporal op) and
// truncation to a multiple of an interval. They read the integer lane forms in place, compute a
// part once per run and once for a constant, and keep a sequence a sequence under truncation when
// its step is a multiple of the interval. The per-value rules are the whole-column kernels'
// (kernels/cast); what these kernels do not take returns none and runs on whole columns.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "blockpool.h"
#include "bitpack_fused.h"
#include "pipeline/vector.h"
#include "plan/expr.h"

namespace tarvik {

// The calendar year of each value of a Date or Timestamp vector, as Int.
std::optional<Vector> year_vector(const Vector& operand, uint64_t n);
// One part of each value, as Int: date parts of a Date, every part of a Timestamp, clock parts of a
// Time.
std::optional<Vector> temporal_part_vector(TemporalOp op, const Vector& operand, uint64_t n);
// Each value floored to a multiple of `every_ns` (whole days for a Date, less than a day for a
// Time), in the operand's kind; null lanes hold 0.
std::optional<Vector> truncate_vector(int64_t every_ns, const Vector& operand, uint64_t n);

// base + offset floored to multiples of `step`, as floor_to_multiple does for flat lanes (validity
// may be null: every lane valid).
BlockVector<int64_t> floor_narrow_lanes(int64_t base, const NarrowLanes& offsets, const uint8_t* validity, int64_t step);
// Whether the floors of `first` and `last` are both representable, and the floor of `first`.
std::pair<bool, int64_t> floor_seq_bounds(int64_t step, int64_t first, int64_t last);
// floor(start + i * seq_step) to multiples of `step` for i in [from, to), wrapping.
BlockVector<int64_t> floor_seq_lanes(int64_t start, int64_t seq_step, uint64_t from, uint64_t to, int64_t step);

}  // namespace tarvik
