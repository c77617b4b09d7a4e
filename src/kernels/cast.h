// Casts, calendar parts and truncation over whole columns. `cast_column` converts a column to
// another kind: Bool to Int, Int to and from Float (a float truncated toward zero, saturating, NaN
// giving 0), and Int to and from Date, Timestamp and Time, which keeps every lane and changes only
// the kind. The calendar kernels read the proleptic Gregorian calendar out of temporal columns (the
// year of a Date; month, day, weekday, ISO week, quarter and ordinal day of a Date or Timestamp;
// hour, minute and second of a Timestamp or Time) and floor temporal columns to multiples of a step.
// The program runners reach them through the table of column kernels.
#pragma once

#include <cstdint>
#include <span>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/prog.h"
#include "plan/expr.h"

namespace tarvik {

inline constexpr const char* TEMPORAL_PART_GUARD = "guarded by temporal_part's kind check";

// --- Casts ----------------------------------------------------------------------------------------

// The column as `to`: the column itself (one more reference) when it has that kind already, a new
// column for a pair in the cast table, Type for every other pair. A kind byte that is not a kind
// stops with "valid kind".
KernelResult<CellRef> cast_column(const Cell* column, Kind to);

// An Int column as Float, each value the nearest f64 (ties to even).
CellRef cast_int_to_float(const Cell* column);

// x truncated toward zero, saturating at the ends of the 64-bit range; NaN gives 0.
int64_t float_to_int(double x) noexcept;

// --- Calendar parts and truncation -------------------------------------------------------------------

// The date part `op` (Month, Day, Weekday, Week, Quarter or OrdinalDay) of a day count; a time part
// stops.
int64_t temporal_part_of_days(TemporalOp op, int64_t days);

// One calendar or clock part of one value of a temporal kind: date parts of a Date (days) or
// Timestamp (its day, floored), clock parts of a Timestamp (since its midnight) or a Time (as it
// stands, truncating: a Time of 25 hours has hour 25, a negative one negative parts). Any other
// pairing stops.
int64_t temporal_part_of_value(Kind kind, TemporalOp op, int64_t value);

// The calendar year of one value: of a Date (days) or of a Timestamp (its day, floored). Any other
// kind stops.
int64_t year_of_value(Kind kind, int64_t value);

// Each valid value floored to the greatest multiple of `step` (positive) not above it; 0 in null
// rows. Carries the previous row's result forward, so that ascending rows within four steps of
// each other need no division.
BlockVector<int64_t> floor_to_multiple(std::span<const int64_t> values, std::span<const uint8_t> validity,
                                       int64_t step);
// The same over n values read by `read(row)`, with one validity byte per row (none: all valid).
// Below the smallest multiple the floor is not defined; its subtraction wraps there.
template <class Read>
BlockVector<int64_t> floor_each_to_multiple(uint64_t n, Read read, const uint8_t* validity, int64_t step) {
  BlockVector<int64_t> out(n, 0);
  const auto floor_mod = [step](int64_t v) {
    const int64_t r = v % step;
    return r < 0 ? r + step : r;
  };
  const auto full = [&](int64_t v) {
    return static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(floor_mod(v)));
  };
  bool started = false;
  int64_t prev = 0;
  int64_t four_steps = 0;
  // Tested before forming 4 * step: above 2^61 - 1 it would overflow.
  const bool four_steps_fit = !__builtin_mul_overflow(step, int64_t{4}, &four_steps);
  for (uint64_t row = 0; row < n; ++row) {
    if (validity != nullptr && validity[row] == 0) continue;
    if (step <= 0) stop_assert("step > 0");
    const int64_t v = read(row);
    int64_t d = 0;
    if (!started || __builtin_sub_overflow(v, prev, &d) || d < 0) {
      prev = full(v);
      started = true;
    } else if (d >= step) {
      // prev + k * step stays at or below v for every k tried, so none of the sums overflows.
      if (four_steps_fit && d < four_steps) {
        prev += step;
        if (v - prev >= step) prev += step;
        if (v - prev >= step) prev += step;
      } else {
        prev = full(v);
      }
    }
    out[row] = prev;
  }
  return out;
}

// The year of every row of a Date or Timestamp column, as Int.
KernelResult<CellRef> date_year_column(const Cell* column);
// One calendar or clock part of every row, as Int: date parts of Date and Timestamp columns, time
// parts of Timestamp and Time columns.
KernelResult<CellRef> temporal_part(const Cell* column, TemporalOp op);
// Every row floored to a multiple of `every_ns` nanoseconds counted from the epoch (from midnight for
// Time), in the column's own kind. A Date takes whole days only, a Time less than one day.
KernelResult<CellRef> truncate_temporal(const Cell* column, int64_t every_ns);

// The entries in the table of column kernels.
KernelResult<CellRef> cast_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> year_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> temporal_op(const Op& op, std::span<const Cell* const> inputs);
KernelResult<CellRef> truncate_op(const Op& op, std::span<const Cell* const> inputs);

}  // namespace tarvik
