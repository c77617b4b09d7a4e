/*
 * Computes years, date and clock parts, and interval floors straight from a vector's lane form.
 * Each vector function checks the operand's kind before it reads a lane and gives none for what it
 * does not take. The parts go through one mapping helper, while truncation has its own paths for
 * sequences, flat lists and base-plus-offset lanes and leaves other forms to that helper. The
 * remainder behind the floors needs a step of at least 1, which truncation checks first.
 */
#include "pipeline/compute/calendar.h"

#include "kernels/cast.h"
#include "pipeline/compute/lanes.h"
#include "pipeline/compute/unary.h"
#include "temporal.h"

namespace tarvik {

namespace {

bool temporal_kind(Kind kind) { return kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time; }

bool time_part(TemporalOp op) { return op == TemporalOp::Hour || op == TemporalOp::Minute || op == TemporalOp::Second; }

// The remainder of % takes the sign of the value, so a negative one is moved up by a step: -7 with
// step 5 gives -2, then 3, and the floor is -10 rather than -5.
int64_t floor_mod(int64_t value, int64_t step) {
  const int64_t r = value % step;
  return r < 0 ? r + step : r;
}

// The floor of a value, or none when it would leave the 64-bit range.
std::optional<int64_t> checked_floor(int64_t value, int64_t step) {
  int64_t floor = 0;
  // Only values near the 64-bit minimum fail: -9223372036854775808 with step 10 has remainder 2,
  // and subtracting it overflows.
  if (__builtin_sub_overflow(value, floor_mod(value, step), &floor)) return std::nullopt;
  return floor;
}

// f of each value of an integer operand, as `kind` lanes: a constant once, a run once per run,
// every other form lane by lane (through map_int_form). None for other forms and scalars.
template <class F>
std::optional<Vector> map_temporal(const Vector& operand, uint64_t n, Kind kind, F&& f) {
  if (const auto* form = operand.get_if<ConstLanes>()) {
    // The null constant is handled before the tag check, which would otherwise decline it.
    if (form->value.is_none()) return null_const_vector(kind, n);
    if (form->value.tag != ConstValue::Tag::Int) return std::nullopt;
    return Vector{ConstLanes{n, ConstValue::of_int(f(form->value.integer))}, {}, kind};
  }
  std::optional<MappedLanes<int64_t>> mapped = map_int_form<int64_t>(operand, n, f);
  if (!mapped) return std::nullopt;
  return Vector{IntLanes{std::move(mapped->values)}, std::move(mapped->validity), kind};
}

std::optional<BlockVector<uint8_t>> copied_validity(const Vector& operand) {
  if (!operand.validity) return std::nullopt;
  return clone_bytes(*operand.validity);
}

}  // namespace

std::optional<Vector> year_vector(const Vector& operand, uint64_t n) {
  const Kind kind = operand.kind;
  if (kind != Kind::Date && kind != Kind::Timestamp) return std::nullopt;
  return map_temporal(operand, n, Kind::Int, [kind](int64_t value) { return year_of_value(kind, value); });
}

std::optional<Vector> temporal_part_vector(TemporalOp op, const Vector& operand, uint64_t n) {
  const Kind kind = operand.kind;
  const bool clock = time_part(op);
  // A Date has no clock parts and a Time has no date parts; a Timestamp has both.
  const bool carried = kind == Kind::Timestamp || (kind == Kind::Date && !clock) || (kind == Kind::Time && clock);
  if (!carried) return std::nullopt;
  return map_temporal(operand, n, Kind::Int,
                      [kind, op](int64_t value) { return temporal_part_of_value(kind, op, value); });
}

std::optional<Vector> truncate_vector(int64_t every_ns, const Vector& operand, uint64_t n) {
  const Kind kind = operand.kind;
  if (!temporal_kind(kind) || every_ns < 1) return std::nullopt;
  if (kind == Kind::Time && every_ns >= NANOS_PER_DAY) return std::nullopt;
  if (kind == Kind::Date && every_ns % NANOS_PER_DAY != 0) return std::nullopt;
  // Date lanes count days, so the interval is turned into days: seven days of nanoseconds become
  // step 7, and day 10 floors to 7. The check above keeps this division exact and the step at
  // least 1.
  const int64_t step = kind == Kind::Date ? every_ns / NANOS_PER_DAY : every_ns;
  const auto floor = [step](int64_t value) {
    // Subtracting as unsigned makes a floor below the 64-bit minimum wrap, where signed overflow
    // would be undefined.
    return static_cast<int64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(floor_mod(value, step)));
  };
  if (const auto* seq = operand.get_if<SeqLanes>()) {
    if (seq->lanes == 0) return Vector{*seq, {}, kind};
    // Every value keeps its distance to its floor when the step is a multiple of the interval.
    if (floor_mod(seq->step, step) == 0) {
      // The values of a sequence lie between its two ends, so checking both floors covers every
      // lane, whichever way it runs. With start 7, step 20 and interval 10, the lanes 7, 27, 47
      // become 0, 20, 40, again a sequence of step 20.
      if (const std::optional<int64_t> last = sequence_last_value(seq->start, seq->step, seq->lanes)) {
        if (const auto [fits, first] = floor_seq_bounds(step, seq->start, *last); fits) {
          return Vector{SeqLanes{first, seq->step, seq->lanes}, {}, kind};
        }
      }
    }
    // Uneven floors need a list: 0, 4, 8, 12 with interval 10 become 0, 0, 0, 10.
    return Vector{IntLanes{floor_seq_lanes(seq->start, seq->step, 0, seq->lanes, step)}, {}, kind};
  }
  if (const auto* form = operand.get_if<IntLanes>()) {
    const uint8_t* validity = operand.validity ? operand.validity->data() : nullptr;
    // The validity is read through a bare pointer, so it must cover every lane of the list; a
    // longer one is accepted.
    if (operand.validity && operand.validity->size() < form->values.size()) {
      stop_index_out_of_bounds(form->values.size() - 1, operand.validity->size());
    }
    const int64_t* values = form->values.data();
    return Vector{IntLanes{floor_each_to_multiple(form->values.size(), [values](uint64_t i) { return values[i]; },
                                                  validity, step)},
                  copied_validity(operand), kind};
  }
  if (const auto* form = operand.get_if<ForLanes>()) {
    const uint8_t* validity = operand.validity ? operand.validity->data() : nullptr;
    if (operand.validity && operand.validity->size() < narrow_lane_count(form->offsets)) {
      stop_index_out_of_bounds(narrow_lane_count(form->offsets) - 1, operand.validity->size());
    }
    return Vector{IntLanes{floor_narrow_lanes(form->base, form->offsets, validity, step)}, copied_validity(operand),
                  kind};
  }
  return map_temporal(operand, n, kind, floor);
}

// The visit picks the offset width once, outside the loop. Base and offset are added as unsigned,
// so a sum past the 64-bit range wraps.
BlockVector<int64_t> floor_narrow_lanes(int64_t base, const NarrowLanes& offsets, const uint8_t* validity,
                                        int64_t step) {
  return std::visit(
      [&](const auto& lanes) {
        const auto* data = lanes.data();
        const auto from = static_cast<uint64_t>(base);
        return floor_each_to_multiple(
            lanes.size(), [data, from](uint64_t i) { return static_cast<int64_t>(from + data[i]); }, validity, step);
      },
      offsets.lanes);
}

// The step comes first here but last in floor_seq_lanes; all are 64-bit integers, so a swapped
// call would still compile.
std::pair<bool, int64_t> floor_seq_bounds(int64_t step, int64_t first, int64_t last) {
  const std::optional<int64_t> first_floor = checked_floor(first, step);
  if (!first_floor || !checked_floor(last, step)) return {false, 0};
  return {true, *first_floor};
}

// Lane i lands at i - from, and an empty or reversed range gives an empty list. With start 5,
// seq_step 4, range [1, 3) and step 10, the values 9 and 13 give 0 and 10.
BlockVector<int64_t> floor_seq_lanes(int64_t start, int64_t seq_step, uint64_t from, uint64_t to, int64_t step) {
  BlockVector<int64_t> out(to > from ? to - from : 0);
  const SeqLanes seq{start, seq_step, to};
  for (uint64_t i = from; i < to; ++i) {
    const int64_t value = int_lane(seq, i);
    out[i - from] = static_cast<int64_t>(static_cast<uint64_t>(value) - static_cast<uint64_t>(floor_mod(value, step)));
  }
  return out;
}

}  // namespace tarvik
