/*
 * Converts columns between kinds, reads calendar and clock parts out of temporal columns and
 * floors these to a step. The table entries at the end unpack an Op and call a column function,
 * which checks the kinds first and returns a Type error for a pairing it does not support. Int,
 * Float and temporal casts go block by block and collect cells in a BlockList, while Bool casts,
 * parts and truncation flatten the whole column and rebuild it with an Int builder. The functions
 * on single values stop on a wrong kind or part instead of returning an error, so the column
 * functions must do their checks before the row loop.
 */
#include "kernels/cast.h"

#include <cmath>
#include <type_traits>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/nulltest.h"
#include "scratch.h"
#include "temporal.h"

namespace tarvik {

namespace {

CellRef empty_column(Kind kind) { return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)); }

// These kinds hold their values in 64-bit integer lanes like Int, which is why relabel_column can
// switch between them without touching a value.
bool is_temporal(Kind kind) { return kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time; }

// Every block's lanes decoded as Int and encoded afresh (Constant, else Sequence, else Plain) as a
// cell of `kind`: the values and nulls stay, the kind changes.
CellRef relabel_column(const Cell* column, Kind kind) {
  if (column->lanes == 0) return empty_column(kind);
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  // Scratch for one block at a time, reused so that the loop does not allocate afresh for each
  // block.
  BlockVector<int64_t> lanes;
  BlockVector<uint8_t> mask;
  BlockList list;
  list.kind = kind;
  for (const Block& block : blocks) {
    const bool nulls = leaf_into_int(leaf_of(block), block.lanes, lanes, mask);
    // leaf_into_int reports whether the block has nulls; the mask is handed on only in that case.
    CellRef cell = encode_int_block(lanes, nulls ? BlockMask(std::span<const uint8_t>(mask)) : BlockMask());
    // encode_int_block is given no kind, so the cell is relabelled before it joins a list of
    // `kind`.
    if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
    push_block_cell(list, std::move(cell));
  }
  return finish_block_list(list);
}

// Int to Float and Float to Int, block by block: a null block or a constant block is answered by one
// Constant cell, every other block decoded, converted lane by lane and encoded.
template <class Source, class Target, class Convert>
CellRef convert_numeric_column(const Cell* column, Convert&& convert) {
  // The target kind follows from the template argument; the branches on Source and Target below
  // are settled at compile time.
  constexpr Kind target = std::is_same_v<Target, double> ? Kind::Float : Kind::Int;
  if (column->lanes == 0) return empty_column(target);
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  BlockVector<Source> source;
  BlockVector<Target> converted;
  BlockVector<uint8_t> mask;
  BlockList list;
  list.kind = target;
  for (const Block& block : blocks) {
    BlockClass<Source> cls;
    if constexpr (std::is_same_v<Source, double>) {
      cls = classify_float_block(block);
    } else {
      cls = classify_int_block(block);
    }
    // No lane is decoded for an all-null block, and the new cell already carries the target kind.
    if (cls.tag == BlockClassTag::AllNull) {
      push_block_cell(list, make_null_constant(target, block.lanes));
      continue;
    }
    // One conversion stands for the whole block, so a constant block stays constant.
    if (cls.tag == BlockClassTag::Constant) {
      if constexpr (std::is_same_v<Target, double>) {
        push_block_cell(list, make_float_constant(block.lanes, convert(cls.value)));
      } else {
        push_block_cell(list, make_int_constant(convert(cls.value), block.lanes));
      }
      continue;
    }
    bool nulls = false;
    if constexpr (std::is_same_v<Source, double>) {
      nulls = leaf_into_float(leaf_of(block), block.lanes, source, mask);
    } else {
      nulls = leaf_into_int(leaf_of(block), block.lanes, source, mask);
    }
    converted.resize(source.size());
    // Null lanes are converted as well, whatever they hold, which keeps the loop free of branches.
    // `convert` must therefore be defined for every input, as float_to_int is for NaN and huge
    // values; the mask keeps those results null.
    for (size_t i = 0; i < source.size(); ++i) converted[i] = convert(source[i]);
    const BlockMask block_mask = nulls ? BlockMask(std::span<const uint8_t>(mask)) : BlockMask();
    if constexpr (std::is_same_v<Target, double>) {
      encode_float_lanes(list, converted, block_mask);
    } else {
      encode_int_lanes(list, converted, block_mask);
    }
  }
  return finish_block_list(list);
}

CellRef cast_bool_to_int(const Cell* column) {
  const FlatBools flat = flatten_vector_bools(column);
  // The flat values are widened to the 64-bit lanes the Int builder reads. Validity is passed
  // through unchanged, so null rows stay null.
  BlockVector<int64_t> values(flat.values.begin(), flat.values.end());
  IntBuilder builder = new_int_builder(Kind::Int);
  extend_int_builder(builder, values.data(), values.size(), std::span<const uint8_t>(flat.validity));
  return build_int_vector(std::move(builder));
}

}  // namespace

int64_t float_to_int(double x) noexcept {
  // 2^63 is exact as a double, while INT64_MAX is not and would round up to it. The largest double
  // below 2^63 is 2^63 - 1024, so whatever passes both range tests fits the cast, which would be
  // undefined outside the range.
  constexpr double two_63 = 9223372036854775808.0;
  // NaN compares false with everything, so it would pass both range tests and reach the cast.
  if (x != x) return 0;
  if (x >= two_63) return INT64_MAX;
  if (x <= -two_63) return INT64_MIN;
  return static_cast<int64_t>(x);
}

CellRef cast_int_to_float(const Cell* column) {
  // Above 2^53 not every integer has a double of its own: 9007199254740993 becomes
  // 9007199254740992.
  return convert_numeric_column<int64_t, double>(column, [](int64_t v) { return static_cast<double>(v); });
}

KernelResult<CellRef> cast_column(const Cell* column, Kind to) {
  const Kind from = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (from == to) return CellRef::share(const_cast<Cell*>(column));
  // Pairs not listed here break out to the Type error. There is no direct cast from Date to
  // Timestamp, and going through Int does not rescale: Date 3 (days) becomes Int 3 and then
  // Timestamp 3 (nanoseconds).
  switch (from) {
    case Kind::Bool:
      if (to == Kind::Int) return cast_bool_to_int(column);
      break;
    case Kind::Int:
      if (is_temporal(to)) return relabel_column(column, to);
      if (to == Kind::Float) return cast_int_to_float(column);
      break;
    case Kind::Float:
      if (to == Kind::Int) return convert_numeric_column<double, int64_t>(column, float_to_int);
      break;
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      if (to == Kind::Int) return relabel_column(column, Kind::Int);
      break;
    default: break;
  }
  return KernelError::type();
}

// --- Calendar parts -------------------------------------------------------------------------------------

namespace {

// The remainder of a by b (positive) taken non-negative, and the floored quotient.
int64_t floor_mod(int64_t a, int64_t b) {
  // C++ remainders take the sign of the dividend: -1 % 7 is -1, which becomes 6 here.
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}
// Division truncates toward zero, so a negative value with a remainder needs one less: -1 / 7 is
// 0, floored -1. Timestamps before the epoch thus fall on the day they belong to.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// Subtracts as unsigned, because day counts near the ends of the range could overflow a signed
// subtraction, which is undefined.
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

int64_t january_first(int64_t days) { return days_from_civil(convert_days_to_civil(days).year, 1, 1); }

// Divides the parts in two groups: whatever is not named here is handled as a date part.
bool is_time_part(TemporalOp op) {
  return op == TemporalOp::Hour || op == TemporalOp::Minute || op == TemporalOp::Second;
}

// The Int column of one value per row of `column`, 0 in null rows, which stay null.
template <class PerRow>
CellRef map_rows_to_int(const Cell* column, PerRow&& per_row) {
  const FlatInts flat = flatten_vector_ints(column);
  // The shorter length bounds the loop, so neither array is read past its end.
  const size_t n = std::min(flat.values.size(), flat.validity.size());
  BlockVector<int64_t> out(n, 0);
  for (size_t row = 0; row < n; ++row) {
    // per_row is not called on null rows, since their lanes need not hold a meaningful value.
    if (flat.validity[row] != 0) out[row] = per_row(flat.values[row]);
  }
  IntBuilder builder = new_int_builder(Kind::Int);
  extend_int_builder(builder, out.data(), n, std::span<const uint8_t>(flat.validity.data(), n));
  return build_int_vector(std::move(builder));
}

}  // namespace

int64_t temporal_part_of_days(TemporalOp op, int64_t days) {
  // Monday is 1 and Sunday 7. Day 0, 1 January 1970, gives 0 + 3 + 1 = 4, a Thursday. Reducing z
  // before adding 3 keeps the sum from overflowing for a day count near the maximum.
  const auto weekday = [](int64_t z) { return floor_mod(floor_mod(z, 7) + 3, 7) + 1; };
  switch (op) {
    case TemporalOp::Month: return convert_days_to_civil(days).month;
    case TemporalOp::Day: return convert_days_to_civil(days).day;
    case TemporalOp::Weekday: return weekday(days);
    case TemporalOp::Week: {
      // The Thursday of the Monday-to-Sunday week that holds the day decides the week's year.
      const int64_t thursday = wrapping_sub(days, weekday(days) - 4);
      // 1 January 2021 is day 18628, a Friday; its week's Thursday is day 18627, still in 2020,
      // whose first day is 18262. The difference of 365 gives 365 / 7 + 1 = week 53.
      return wrapping_sub(thursday, january_first(thursday)) / 7 + 1;
    }
    // Month 3 gives 2 / 3 + 1 = 1 and month 4 gives 3 / 3 + 1 = 2.
    case TemporalOp::Quarter: return (convert_days_to_civil(days).month - 1) / 3 + 1;
    case TemporalOp::OrdinalDay: return wrapping_sub(days, january_first(days)) + 1;
    default: stop_unreachable(TEMPORAL_PART_GUARD);
  }
}

int64_t year_of_value(Kind kind, int64_t value) {
  if (kind == Kind::Date) return convert_days_to_civil(value).year;
  // Flooring matters before the epoch: -1 nanosecond is day -1 and so in 1969, where plain
  // division would give day 0 and 1970.
  if (kind == Kind::Timestamp) return convert_days_to_civil(floor_div(value, NANOS_PER_DAY)).year;
  stop_unreachable(TEMPORAL_PART_GUARD);
}

KernelResult<CellRef> date_year_column(const Cell* column) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  // Rejects other kinds as an error here, before year_of_value could stop on them.
  if (kind != Kind::Date && kind != Kind::Timestamp) return KernelError::type();
  return map_rows_to_int(column, [kind](int64_t value) { return year_of_value(kind, value); });
}

int64_t temporal_part_of_value(Kind kind, TemporalOp op, int64_t value) {
  if (!is_time_part(op)) {
    if (kind == Kind::Date) return temporal_part_of_days(op, value);
    if (kind == Kind::Timestamp) return temporal_part_of_days(op, floor_div(value, NANOS_PER_DAY));
    stop_unreachable(TEMPORAL_PART_GUARD);
  }
  // A Timestamp's clock is its time since that day's midnight; a Time is read as it stands, so one
  // of a day or more gives hours of 24 and above, and a negative one parts of 0 or below.
  if (kind != Kind::Timestamp && kind != Kind::Time) stop_unreachable(TEMPORAL_PART_GUARD);
  // -1 nanosecond becomes NANOS_PER_DAY - 1, read as 23:59:59.
  const int64_t clock = kind == Kind::Timestamp ? floor_mod(value, NANOS_PER_DAY) : value;
  switch (op) {
    case TemporalOp::Hour: return clock / NANOS_PER_HOUR;
    case TemporalOp::Minute: return clock / NANOS_PER_MINUTE % 60;
    // Can only be Second, as is_time_part let through just three parts. Fractions of a second are
    // dropped.
    default: return clock / NANOS_PER_SECOND % 60;
  }
}

KernelResult<CellRef> temporal_part(const Cell* column, TemporalOp op) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (!is_temporal(kind)) return KernelError::type();
  const bool time_part = is_time_part(op);
  // A Date has no clock and a Time no calendar day; a Timestamp takes both groups. With these
  // pairs refused, no row reaches the stops in temporal_part_of_value.
  if ((kind == Kind::Date && time_part) || (kind == Kind::Time && !time_part)) return KernelError::type();
  return map_rows_to_int(column, [op, kind](int64_t v) { return temporal_part_of_value(kind, op, v); });
}

// --- Truncation -------------------------------------------------------------------------------------------

BlockVector<int64_t> floor_to_multiple(std::span<const int64_t> values, std::span<const uint8_t> validity,
                                       int64_t step) {
  // The loop reads one validity byte per value without checking, so a shorter validity has to stop
  // here; a longer one does no harm.
  if (validity.size() < values.size()) stop_assert_eq(validity.size(), values.size());
  return floor_each_to_multiple(values.size(), [values](uint64_t row) { return values[row]; }, validity.data(), step);
}

KernelResult<CellRef> truncate_temporal(const Cell* column, int64_t every_ns) {
  // Returned as an error here, because the flooring loop would stop on such a step at the first
  // valid row.
  if (every_ns <= 0) return KernelError::type();
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  int64_t step = every_ns;
  switch (kind) {
    case Kind::Date:
      if (every_ns % NANOS_PER_DAY != 0) return KernelError::type();
      // Date lanes count days, so the step is turned into days: 48 hours become 2, while 36 hours
      // are refused above. Multiples count from day 0, a Thursday, so a step of 7 days floors to
      // Thursdays: day 10 becomes 7.
      step = every_ns / NANOS_PER_DAY;
      break;
    case Kind::Timestamp: break;
    case Kind::Time:
      if (every_ns >= NANOS_PER_DAY) return KernelError::type();
      break;
    default: return KernelError::type();
  }
  const FlatInts flat = flatten_vector_ints(column);
  const size_t n = std::min(flat.values.size(), flat.validity.size());
  const BlockVector<int64_t> floored =
      floor_to_multiple(std::span<const int64_t>(flat.values.data(), n), flat.validity, step);
  IntBuilder builder = new_int_builder(Kind::Int);
  extend_int_builder(builder, floored.data(), n, std::span<const uint8_t>(flat.validity.data(), n));
  const CellRef ints = build_int_vector(std::move(builder));
  // The floored values were built as Int, so the cast back to the column's kind relabels them.
  // `ints` owns the intermediate column until that is done.
  return cast_column(ints.get(), kind);
}

// --- Entries of the kernel table -----------------------------------------------------------------------

KernelResult<CellRef> cast_op(const Op& op, std::span<const Cell* const> inputs) {
  return cast_column(single_kernel_input(inputs), op.target);
}

KernelResult<CellRef> year_op(const Op&, std::span<const Cell* const> inputs) {
  return date_year_column(single_kernel_input(inputs));
}

KernelResult<CellRef> temporal_op(const Op& op, std::span<const Cell* const> inputs) {
  // Checked before the cast to TemporalOp, so that no code outside the range becomes an enumerator
  // value.
  if (op.code > 8) stop_unreachable("temporal part codes are 0..=8");
  return temporal_part(single_kernel_input(inputs), static_cast<TemporalOp>(op.code));
}

KernelResult<CellRef> truncate_op(const Op& op, std::span<const Cell* const> inputs) {
  // The step goes on unchecked; truncate_temporal judges it together with the column's kind.
  return truncate_temporal(single_kernel_input(inputs), op.every_ns);
}

}  // namespace tarvik
