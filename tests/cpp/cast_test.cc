// The cast kernel's table and value rules, and the calendar parts and truncation of temporal
// columns: the calendar's edge days, a range of days against the standard library's calendar, the
// clock parts, the kinds each kernel refuses, and flooring against plain division.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "kernel_columns.h"
#include "encoded_cells.h"
#include "kernels/cast.h"
#include "lane_values.h"
#include "stop_message.h"
#include "str_forms.h"
#include "temporal.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::Rows;
using testing::column_of_kind;
using testing::column_ok;
using testing::float_rows_column;
using testing::I64_MAX;
using testing::int_rows_column;
using testing::I64_MIN;
using testing::int_rows;

// --- Casts -------------------------------------------------------------------------------------------

TEST(CastKernel, TableOfKinds) {
  // Table is left out, so the test says nothing about casts from or to it.
  const Kind all[] = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};
  // Targets that each source reaches besides itself.
  const std::map<Kind, std::vector<Kind>> reaches = {
      {Kind::Bool, {Kind::Int}},
      {Kind::Int, {Kind::Float, Kind::Date, Kind::Timestamp, Kind::Time}},
      {Kind::Float, {Kind::Int}},
      {Kind::Date, {Kind::Int}},
      {Kind::Timestamp, {Kind::Int}},
      {Kind::Time, {Kind::Int}},
  };
  for (Kind from : all) {
    // A fresh column for each source kind keeps the reference count below predictable; each result
    // is released at the end of its turn of the inner loop.
    const CellRef column = column_of_kind(from, 3);
    for (Kind to : all) {
      const std::string name = std::string(kind_name(from)) + " to " + std::string(kind_name(to));
      KernelResult<CellRef> result = cast_column(column.get(), to);
      if (from == to) {
        ASSERT_TRUE(result.ok()) << name;
        // A cast to the column's own kind hands back the same cell and not a copy, so the count is
        // 2: one reference in column, one in result.
        EXPECT_EQ(result.value().get(), column.get()) << name;
        EXPECT_EQ(column->refcount.load(), 2u) << name;
        continue;
      }
      // Str has no entry in the map, so the lookup must be tested against end() before its targets
      // are searched.
      const auto found = reaches.find(from);
      const bool accepted = found != reaches.end() &&
                            std::find(found->second.begin(), found->second.end(), to) != found->second.end();
      // Casts are not chained: Bool to Float is refused although Bool to Int and Int to Float both
      // work. A refusal comes back as a type error in the result.
      if (!accepted) {
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error(), KernelError::type()) << name;
        continue;
      }
      ASSERT_TRUE(result.ok()) << name;
      EXPECT_EQ(result.value()->kind, to) << name;
      EXPECT_EQ(result.value()->lanes, 3u) << name;
    }
  }
}

TEST(CastKernel, ValueRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut toward zero, so -2.9 gives -2. Values out of range stop at the nearest
  // limit, and NaN becomes a valid 0, not a null; only the missing row stays null.
  const CellRef saturated =
      column_ok(cast_column(float_rows_column({2.9, -2.9, -0.0, nan, 1e300, -1e300, inf, std::nullopt}).get(), Kind::Int));
  EXPECT_EQ(int_rows(saturated.get()), (Rows<int64_t>{2, -2, 0, 0, I64_MAX, I64_MIN, I64_MAX, std::nullopt}));
  EXPECT_EQ(float_to_int(-inf), I64_MIN);
  EXPECT_EQ(float_to_int(9223372036854774784.0), 9223372036854774784);  // the largest float below 2^63

  // 2^53 + 1 has no exact double. It lies halfway between 2^53 and 2^53 + 2, and rounding to even
  // picks 2^53, which is 9007199254740992.
  const CellRef wide = column_ok(cast_column(int_rows_column(Kind::Int, {(int64_t{1} << 53) + 1, std::nullopt}).get(), Kind::Float));
  const FlatFloats flat = flatten_vector_floats(wide.get());
  EXPECT_EQ(flat.values[0], 9007199254740992.0);
  EXPECT_EQ(flat.validity[1], 0);

  const CellRef from_bools = column_ok(cast_column(testing::bool_rows_column({true, false, std::nullopt}).get(), Kind::Int));
  EXPECT_EQ(int_rows(from_bools.get()), (Rows<int64_t>{1, 0, std::nullopt}));

  // Between Int and the temporal kinds the lanes stay: day 1 is read as 1 nanosecond.
  const CellRef days = column_ok(cast_column(int_rows_column(Kind::Date, {1, std::nullopt}).get(), Kind::Int));
  // The table of kinds has no direct cast from Date to Timestamp, so the route goes through Int,
  // and no step scales the number.
  const CellRef instant = column_ok(cast_column(days.get(), Kind::Timestamp));
  EXPECT_EQ(instant->kind, Kind::Timestamp);
  EXPECT_EQ(int_rows(instant.get()), (Rows<int64_t>{1, std::nullopt}));
}

TEST(CastKernel, BlocksStayCompact) {
  // The 5000 equal lanes come back as a directory of blocks holding at most 2048 lanes: 2048 +
  // 2048 + 904.
  const CellRef constant = make_int_constant(7, 5000);
  const CellRef as_float = column_ok(cast_column(constant.get(), Kind::Float));
  ASSERT_EQ(as_float->encoding, Encoding::Directory);
  std::vector<uint64_t> lanes;
  for (const Cell* child : directory_children(as_float.get())) {
    EXPECT_EQ(child->encoding, Encoding::Constant);
    // The inline word holds the bit pattern of the double, so it has to be reinterpreted; read as
    // an integer it would not be 7.
    EXPECT_EQ(std::bit_cast<double>(child->inline_words[0]), 7.0);
    lanes.push_back(child->lanes);
  }
  EXPECT_EQ(lanes, (std::vector<uint64_t>{2048, 2048, 904}));

  // Runs both directions, since a block of nothing but nulls must stay one constant with its null
  // flag set, whichever way it is cast.
  for (Kind kind : {Kind::Float, Kind::Int}) {
    const Kind to = kind == Kind::Float ? Kind::Int : Kind::Float;
    const CellRef nulls = column_ok(cast_column(make_null_constant(kind, 10).get(), to));
    EXPECT_EQ(nulls->encoding, Encoding::Constant);
    EXPECT_NE(nulls->attrs & HAS_NULLS, 0);
    EXPECT_EQ(nulls->lanes, 10u);
  }

  // A frame-of-reference block cast to Timestamp: the same values and nulls, re-encoded.
  std::vector<uint8_t> mask(MASK_BYTES, 0xFF);
  // 0xFD clears the second lowest bit, so lanes are counted from the lowest bit of each mask byte.
  // Lane 1 would otherwise read 1000 + 3.
  mask[0] = 0xFD;  // lane 1 null
  const CellRef packed = testing::make_for(1000, 4, {0, 3, 5, 15}, std::span<const uint8_t>(mask));
  const CellRef stamps = column_ok(cast_column(packed.get(), Kind::Timestamp));
  EXPECT_EQ(stamps->kind, Kind::Timestamp);
  EXPECT_EQ(stamps->encoding, Encoding::Plain);
  EXPECT_EQ(int_rows(stamps.get()), (Rows<int64_t>{1000, std::nullopt, 1005, 1015}));
  // A sequence keeps its encoding under this cast and only changes kind, unlike the block above,
  // which comes out plain.
  const CellRef run = column_ok(cast_column(make_sequence_cell(3, 2, 100).get(), Kind::Date));
  EXPECT_EQ(run->encoding, Encoding::Sequence);
  EXPECT_EQ(run->kind, Kind::Date);

  // Empty columns.
  const std::pair<Kind, Kind> empties[] = {{Kind::Int, Kind::Date}, {Kind::Bool, Kind::Int}, {Kind::Float, Kind::Int},
                                           {Kind::Int, Kind::Float}};
  // With zero lanes the result must still carry the target kind.
  for (const auto& [from, to] : empties) {
    const CellRef empty = column_ok(cast_column(column_of_kind(from, 0).get(), to));
    EXPECT_EQ(empty->kind, to);
    EXPECT_EQ(empty->lanes, 0u);
  }
}

// --- Calendar parts ---------------------------------------------------------------------------------------

int64_t year_of(int64_t days) {
  // The year has a kernel of its own that works on columns, so a single day is wrapped in a
  // one-row column. The row is never null, which makes the dereference below valid.
  const CellRef years = column_ok(date_year_column(int_rows_column(Kind::Date, {days}).get()));
  return *int_rows(years.get())[0];
}

TEST(CalendarParts, EdgeDays) {
  struct Case {
    int64_t days, year, month, day, weekday, week, quarter, ordinal;
  };
  // The days sit where parts disagree. Day -1 is 1969-12-31 but already belongs to ISO week 1 of
  // 1970, and day 365 is 1971-01-01 but still belongs to week 53 of 1970. Day 1095 closes a leap
  // year, hence ordinal 366. Day 11016 is a leap day, with ordinal 31 + 29 = 60. The last case is
  // March 1 of year 0, itself a leap year.
  const Case cases[] = {
      {0, 1970, 1, 1, 4, 1, 1, 1},          {-1, 1969, 12, 31, 3, 1, 4, 365},  {365, 1971, 1, 1, 5, 53, 1, 1},
      {1095, 1972, 12, 31, 7, 52, 4, 366},  {11016, 2000, 2, 29, 2, 9, 1, 60}, {19723, 2024, 1, 1, 1, 1, 1, 1},
      {-719468, 0, 3, 1, 3, 9, 1, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(year_of(c.days), c.year);
    EXPECT_EQ(temporal_part_of_days(TemporalOp::Month, c.days), c.month);
    EXPECT_EQ(temporal_part_of_days(TemporalOp::Day, c.days), c.day);
    EXPECT_EQ(temporal_part_of_days(TemporalOp::Weekday, c.days), c.weekday);
    EXPECT_EQ(temporal_part_of_days(TemporalOp::Week, c.days), c.week);
    EXPECT_EQ(temporal_part_of_days(TemporalOp::Quarter, c.days), c.quarter);
    EXPECT_EQ(temporal_part_of_days(TemporalOp::OrdinalDay, c.days), c.ordinal);
  }
  // A day number has no clock, so asking it for an hour stops the program with the guard's
  // message; the column kernel reports a type error instead.
  EXPECT_EQ(stop_message([] { temporal_part_of_days(TemporalOp::Hour, 0); }),
            std::string("internal error: entered unreachable code: ") + TEMPORAL_PART_GUARD);
  // Far from the epoch nothing traps.
  for (int64_t days : {I64_MIN, I64_MAX, I64_MIN + 719468, I64_MAX - 719468}) {
    for (int op = 0; op <= 8; ++op) {
      // Operations 2 to 4 are hour, minute and second, which stop on a day number as checked
      // above.
      if (op >= 2 && op <= 4) continue;
      temporal_part_of_days(static_cast<TemporalOp>(op), days);
    }
  }
}

TEST(CalendarParts, AgreeWithTheStandardCalendar) {
  using namespace std::chrono;
  // The range spans about 2190 years on either side of 1970 and so reaches below year 0. As 13
  // shares no factor with 7, the walk meets each weekday in turn.
  for (int64_t z = -800'000; z <= 800'000; z += 13) {
    const year_month_day date{sys_days{days{z}}};
    ASSERT_EQ(temporal_part_of_days(TemporalOp::Month, z), static_cast<unsigned>(date.month())) << z;
    ASSERT_EQ(temporal_part_of_days(TemporalOp::Day, z), static_cast<unsigned>(date.day())) << z;
    ASSERT_EQ(temporal_part_of_days(TemporalOp::Weekday, z), weekday{sys_days{days{z}}}.iso_encoding()) << z;
    const int64_t january_first = sys_days{date.year() / January / 1}.time_since_epoch().count();
    ASSERT_EQ(temporal_part_of_days(TemporalOp::OrdinalDay, z), z - january_first + 1) << z;
    // The ISO week: weeks counted from the Monday of the week that holds January 4.
    const auto week_one = [](year y) {
      const sys_days fourth{y / January / 4};
      return fourth - days{weekday{fourth}.iso_encoding() - 1};
    };
    const sys_days day{days{z}};
    year week_year = date.year();
    // Late December can belong to week 1 of the next year, and early January to the last week of
    // the previous one. For day 365, January 4, 1971 is a Monday and week one starts there, so the
    // day falls back to 1970. That year's week one starts on day -3, and (365 + 3) / 7 + 1 gives
    // 53.
    if (day >= week_one(week_year + years{1})) week_year += years{1};
    if (day < week_one(week_year)) week_year -= years{1};
    ASSERT_EQ(temporal_part_of_days(TemporalOp::Week, z), (day - week_one(week_year)).count() / 7 + 1) << z;
  }
}

TEST(CalendarParts, ClockPartsAndKinds) {
  const int64_t hms = 3'723'000'000'000;  // 01:02:03
  const auto parts = [](Kind kind, int64_t value) {
    std::vector<int64_t> out;
    for (TemporalOp op : {TemporalOp::Hour, TemporalOp::Minute, TemporalOp::Second}) {
      out.push_back(*int_rows(column_ok(temporal_part(int_rows_column(kind, {value}).get(), op)).get())[0]);
    }
    return out;
  };
  EXPECT_EQ(parts(Kind::Timestamp, hms), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(parts(Kind::Time, hms), (std::vector<int64_t>{1, 2, 3}));
  // One nanosecond before the epoch is the last second of the previous day, so a Timestamp is
  // floored to its day first.
  EXPECT_EQ(parts(Kind::Timestamp, -1), (std::vector<int64_t>{23, 59, 59}));
  // A Time is not wrapped at 24 hours, and a negative one is divided toward zero: -61 seconds
  // gives hour 0, minute -1, second -1.
  EXPECT_EQ(parts(Kind::Time, 25 * NANOS_PER_HOUR), (std::vector<int64_t>{25, 0, 0}));
  EXPECT_EQ(parts(Kind::Time, -61 * NANOS_PER_SECOND), (std::vector<int64_t>{0, -1, -1}));
  const CellRef stamp = int_rows_column(Kind::Timestamp, {-1, std::nullopt});
  EXPECT_EQ(int_rows(column_ok(temporal_part(stamp.get(), TemporalOp::Month)).get()), (Rows<int64_t>{12, std::nullopt}));
  EXPECT_EQ(int_rows(column_ok(temporal_part(stamp.get(), TemporalOp::Day)).get()), (Rows<int64_t>{31, std::nullopt}));

  // A Date has no clock parts, a Time has no calendar parts, and an Int has neither.
  EXPECT_EQ(temporal_part(int_rows_column(Kind::Date, {0}).get(), TemporalOp::Hour).error(), KernelError::type());
  EXPECT_EQ(temporal_part(int_rows_column(Kind::Time, {0}).get(), TemporalOp::Month).error(), KernelError::type());
  EXPECT_EQ(temporal_part(int_rows_column(Kind::Int, {0}).get(), TemporalOp::Month).error(), KernelError::type());
  // The year kernel takes a Timestamp as well as a Date: -1 nanosecond falls in 1969.
  EXPECT_EQ(int_rows(column_ok(date_year_column(stamp.get())).get()), (Rows<int64_t>{1969, std::nullopt}));
  EXPECT_EQ(date_year_column(int_rows_column(Kind::Time, {0}).get()).error(), KernelError::type());
  EXPECT_EQ(date_year_column(column_of_kind(Kind::Str, 1).get()).error(), KernelError::type());

  const CellRef empty_year = column_ok(date_year_column(int_rows_column(Kind::Date, {}).get()));
  EXPECT_EQ(empty_year->kind, Kind::Int);
  EXPECT_EQ(empty_year->lanes, 0u);
  EXPECT_EQ(int_rows(column_ok(date_year_column(int_rows_column(Kind::Date, {std::nullopt, 0}).get())).get()),
            (Rows<int64_t>{std::nullopt, 1970}));
}

// --- Truncation -----------------------------------------------------------------------------------------------

TEST(Truncation, StepsAndKinds) {
  const int64_t hour = NANOS_PER_HOUR;
  // Steps are counted from the epoch and rounding goes down, so -1 lands on -hour and not on 0.
  const CellRef stamps = column_ok(truncate_temporal(int_rows_column(Kind::Timestamp, {-1, 0, hour - 1, hour, std::nullopt}).get(), hour));
  EXPECT_EQ(stamps->kind, Kind::Timestamp);
  EXPECT_EQ(int_rows(stamps.get()), (Rows<int64_t>{-hour, 0, 0, hour, std::nullopt}));
  // The step is given in nanoseconds even for dates, whose lanes are days: a step of 7 days takes
  // day 10 to 7 and day -1 to -7.
  const CellRef dates = column_ok(truncate_temporal(int_rows_column(Kind::Date, {10, -1}).get(), 7 * NANOS_PER_DAY));
  EXPECT_EQ(dates->kind, Kind::Date);
  EXPECT_EQ(int_rows(dates.get()), (Rows<int64_t>{7, -7}));
  // The longest step a Time accepts is one nanosecond short of a day; the full day is refused
  // below.
  const CellRef times = column_ok(truncate_temporal(int_rows_column(Kind::Time, {NANOS_PER_DAY - 1}).get(), NANOS_PER_DAY - 1));
  EXPECT_EQ(int_rows(times.get()), (Rows<int64_t>{NANOS_PER_DAY - 1}));
  const CellRef empty = column_ok(truncate_temporal(int_rows_column(Kind::Time, {}).get(), hour));
  EXPECT_EQ(empty->kind, Kind::Time);
  EXPECT_EQ(empty->lanes, 0u);

  // A Date needs a step of whole days, so one and a half is refused, as are zero and negative
  // steps and kinds that are not temporal.
  const std::pair<Kind, int64_t> refused[] = {
      {Kind::Date, NANOS_PER_DAY * 3 / 2}, {Kind::Timestamp, 0},  {Kind::Date, -NANOS_PER_DAY},
      {Kind::Time, NANOS_PER_DAY},         {Kind::Int, hour},     {Kind::Float, hour},
  };
  for (const auto& [kind, step] : refused) {
    EXPECT_EQ(truncate_temporal(column_of_kind(kind, 2).get(), step).error(), KernelError::type()) << step;
  }
}

TEST(Truncation, FloorToMultipleAgainstDivision) {
  const std::vector<int64_t> values = {5, 7, 12, 999, 100, -1};
  const std::vector<uint8_t> validity = {1, 1, 1, 0, 1, 1};
  const BlockVector<int64_t> floored = floor_to_multiple(values, validity, 5);
  // The row with 999 is null and yields 0, not 995.
  EXPECT_EQ(std::vector<int64_t>(floored.begin(), floored.end()), (std::vector<int64_t>{5, 5, 10, 0, 100, -5}));

  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937_64 rng(48);
  for (int64_t step : {int64_t{1}, int64_t{3}, int64_t{7}, int64_t{1000}, NANOS_PER_DAY, I64_MAX / 3}) {
    std::vector<int64_t> rows;
    // The cap on the step keeps the product in range: 50 times the largest step would overflow.
    int64_t v = -50 * std::min<int64_t>(step, 1'000'000'000);
    for (int i = 0; i < 4000; ++i) {
      // Mostly ascending within a few steps, with jumps back and far ahead.
      const uint64_t choice = rng() % 10;
      if (choice == 0) {
        v = static_cast<int64_t>(rng());
      } else {
        // Wrapping steps: a value near the top may come back around at the bottom.
        const uint64_t delta = choice == 1 ? 0 - rng() % 5 : rng() % static_cast<uint64_t>(std::min<int64_t>(step, 1'000'000)) * 3;
        // The sum is taken in unsigned arithmetic because signed overflow is undefined.
        v = static_cast<int64_t>(static_cast<uint64_t>(v) + delta);
      }
      rows.push_back(v);
    }
    std::vector<uint8_t> valid(rows.size(), 1);
    for (size_t i = 0; i < valid.size(); i += 9) valid[i] = 0;
    const BlockVector<int64_t> got = floor_to_multiple(rows, valid, step);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!valid[i]) {
        ASSERT_EQ(got[i], 0);
        continue;
      }
      // 128 bits hold the product below even when it falls under the smallest 64-bit value.
      const __int128 x = rows[i];
      __int128 q = x / step;
      // C++ division cuts toward zero, so a negative remainder means the quotient is one too high:
      // -1 / 5 gives 0 with remainder -1, and the floor is -1, that is -5.
      if (x % step < 0) --q;
      if (q * step < I64_MIN) continue;  // below the smallest multiple: not defined
      ASSERT_EQ(got[i], static_cast<int64_t>(q * step)) << "step " << step << " row " << i;
    }
  }
  const std::vector<uint8_t> one_valid = {1};
  // Zero has no multiples, so the function must stop; truncate_temporal turns a zero step into a
  // type error instead.
  EXPECT_NE(stop_message([&] { floor_to_multiple(std::vector<int64_t>{1}, one_valid, 0); }), "<no stop>");
}

}  // namespace
}  // namespace tarvik
