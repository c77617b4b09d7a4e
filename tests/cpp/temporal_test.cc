/*
 * Checks the date, time and timestamp parsers, the matching printers and the day arithmetic behind
 * them, first against literal tables and then against each other. Dates are counts of days from
 * 1970-01-01, times and timestamps counts of nanoseconds, and they share one int64_t column in
 * each table, with an enum choosing the function for a row. The calendar sweep chains the day
 * count, its inverse, the printer and the parser, so an error in one of them breaks the round
 * trip. The tests share no mutable state and can run in any order.
 */
#include "temporal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tarvik {
namespace {

// As timestamps, the two ends are 2262-04-11T23:47:16.854775807 and 1677-09-21T00:12:43.145224192.
constexpr int64_t INT64_MAX_VALUE = std::numeric_limits<int64_t>::max();
constexpr int64_t INT64_MIN_VALUE = std::numeric_limits<int64_t>::min();

TEST(Temporal, ParsesTheFixedForms) {
  enum class Parser { Date, Time, Timestamp };
  struct Case {
    Parser parser;
    std::string text;
    // Days for Date, nanoseconds for the other two; nullopt means that the parser must refuse the
    // text.
    std::optional<int64_t> expected;
  };
  // For 01:02:03.45 the clock part is 3'723 seconds and .45 is 450'000'000 ns, which gives
  // 3'723'450'000'000. Near the low end, 1677-09-21 is day -106'752, whose midnight lies below
  // INT64_MIN although times from 00:12:43.145224192 on are in range. Multiplying the day by
  // NANOS_PER_DAY before adding the time would overflow for such a text.
  const Case cases[] = {
      {Parser::Date, "2024-02-29", 19'782},
      {Parser::Date, "1970-01-01", 0},
      {Parser::Date, "0000-01-01", -719'528},
      {Parser::Date, "9999-12-31", 2'932'896},
      {Parser::Date, "0000-02-29", -719'469},
      {Parser::Date, "2000-02-29", 11'016},
      {Parser::Date, "2023-02-29", std::nullopt},
      {Parser::Date, "1900-02-29", std::nullopt},
      {Parser::Date, "2100-02-29", std::nullopt},
      {Parser::Date, "2024-13-01", std::nullopt},
      {Parser::Date, "2024-00-10", std::nullopt},
      {Parser::Date, "2024-01-00", std::nullopt},
      {Parser::Date, "2024-04-31", std::nullopt},
      {Parser::Date, "2024-1-01", std::nullopt},
      {Parser::Date, "+2024-01-01", std::nullopt},
      {Parser::Date, " 2024-01-01", std::nullopt},
      {Parser::Date, "2024-01-0", std::nullopt},
      {Parser::Date, "2024/01/01", std::nullopt},
      {Parser::Time, "00:00:00", 0},
      {Parser::Time, "23:59:59.999999999", 86'399'999'999'999},
      {Parser::Time, "12:00:00.5", 43'200'500'000'000},
      {Parser::Time, "00:00:00.000000001", 1},
      {Parser::Time, "01:02:03.45", 3'723'450'000'000},
      {Parser::Time, "24:00:00", std::nullopt},
      {Parser::Time, "23:60:00", std::nullopt},
      {Parser::Time, "23:59:60", std::nullopt},
      {Parser::Time, "7:00:00", std::nullopt},
      {Parser::Time, "12:00:00.", std::nullopt},
      {Parser::Time, "12:00:00.1234567890", std::nullopt},
      {Parser::Time, "12:00:00Z", std::nullopt},
      {Parser::Time, "12:00:00 ", std::nullopt},
      {Parser::Time, "12:00:00.5 ", std::nullopt},
      {Parser::Time, "12:00", std::nullopt},
      {Parser::Timestamp, "2024-01-01T12:00:00", 1'704'110'400'000'000'000},
      {Parser::Timestamp, "2024-01-01 12:00:00", 1'704'110'400'000'000'000},
      {Parser::Timestamp, "2024-01-01t12:00:00", std::nullopt},
      {Parser::Timestamp, "2024-01-01T12:00", std::nullopt},
      {Parser::Timestamp, "2024-01-01", std::nullopt},
      {Parser::Timestamp, "2024-01-01T", std::nullopt},
      {Parser::Timestamp, "2024-01-01T12:00:00Z", std::nullopt},
      {Parser::Timestamp, "2024-01-01  12:00:00", std::nullopt},
      {Parser::Timestamp, "1970-01-01T00:00:00.000000001", 1},
      {Parser::Timestamp, "1969-12-31T23:59:59.999999999", -1},
      {Parser::Timestamp, "2262-04-11T23:47:16.854775807", INT64_MAX_VALUE},
      {Parser::Timestamp, "2262-04-11T23:47:16.854775808", std::nullopt},
      {Parser::Timestamp, "2262-04-12T00:00:00", std::nullopt},
      {Parser::Timestamp, "1677-09-22T00:00:00", -106'751 * NANOS_PER_DAY},
      {Parser::Timestamp, "1677-09-21T23:59:59", -106'751 * NANOS_PER_DAY - NANOS_PER_SECOND},
      {Parser::Timestamp, "1677-09-21T00:12:43.145224192", INT64_MIN_VALUE},
      {Parser::Timestamp, "1677-09-21T00:12:43.145224191", std::nullopt},
      {Parser::Timestamp, "1677-09-21T00:00:00", std::nullopt},
      {Parser::Timestamp, "0000-01-01T00:00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts empty for every row, so a refused date leaves nullopt to compare.
    std::optional<int64_t> got;
    switch (c.parser) {
      case Parser::Date:
        // Takes the day count alone; the text left over after a date is the subject of the next
        // test.
        if (auto date = parse_date(c.text)) got = date->days;
        break;
      case Parser::Time: got = parse_time(c.text); break;
      case Parser::Timestamp: got = parse_timestamp(c.text); break;
    }
    EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
  }
}

// parse_date reads a date at the front and hands back what follows in rest, so trailing text is no
// error here, unlike in the Time and Timestamp rows above.
TEST(Temporal, DateLeavesTheRestToItsCaller) {
  const auto date = parse_date("2024-01-01xyz");
  ASSERT_TRUE(date.has_value());
  // 59 days before the 19'782 of 2024-02-29: 31 for January and 28 in February.
  EXPECT_EQ(date->days, 19'723);
  EXPECT_EQ(date->rest, "xyz");
  EXPECT_EQ(parse_date("2024-01-01")->rest, "");
}

TEST(Temporal, DecimalDigits) {
  EXPECT_EQ(parse_decimal_digits("000000001"), 1u);
  // The largest uint64_t, with 20 digits, must still be accepted.
  EXPECT_EQ(parse_decimal_digits("18446744073709551615"), UINT64_MAX);
  // No digits at all is a refusal, not zero.
  EXPECT_EQ(parse_decimal_digits(""), std::nullopt);
  EXPECT_EQ(parse_decimal_digits("12a"), std::nullopt);
  EXPECT_EQ(parse_decimal_digits("+1"), std::nullopt);
}

TEST(Temporal, PrintsTheFixedForms) {
  enum class Formatter { Date, Time, Timestamp };
  struct Case {
    Formatter formatter;
    int64_t value;
    const char* text;
  };
  // The same 1'500'000'000 ns prints as .5 in a time but .500 in a timestamp: times drop trailing
  // zeros, timestamps use three, six or nine digits. Times may pass 24 hours or be negative, and
  // INT64_MIN has no positive int64_t counterpart, so its sign cannot simply be flipped. Dates
  // beyond 100'000'000 days either way fall back to date(n).
  const Case cases[] = {
      {Formatter::Date, 0, "1970-01-01"},
      {Formatter::Date, -1, "1969-12-31"},
      {Formatter::Date, 19'782, "2024-02-29"},
      {Formatter::Date, -719'528, "0000-01-01"},
      {Formatter::Date, -719'529, "-001-12-31"},
      {Formatter::Date, 2'932'897, "10000-01-01"},
      {Formatter::Date, 100'000'000, "275760-09-13"},
      {Formatter::Date, -100'000'000, "-271821-04-20"},
      {Formatter::Date, 100'000'001, "date(100000001)"},
      {Formatter::Date, -100'000'001, "date(-100000001)"},
      {Formatter::Date, INT64_MIN_VALUE, "date(-9223372036854775808)"},
      {Formatter::Time, 0, "00:00:00"},
      {Formatter::Time, 1'500'000'000, "00:00:01.5"},
      {Formatter::Time, 1, "00:00:00.000000001"},
      {Formatter::Time, 86'399'999'999'999, "23:59:59.999999999"},
      {Formatter::Time, 86'400'000'000'000, "24:00:00"},
      {Formatter::Time, -90'000'000'000, "-00:01:30"},
      {Formatter::Time, 3'723'450'000'000, "01:02:03.45"},
      {Formatter::Time, INT64_MIN_VALUE, "-2562047:47:16.854775808"},
      {Formatter::Timestamp, 0, "1970-01-01T00:00:00"},
      {Formatter::Timestamp, 1'500'000'000, "1970-01-01T00:00:01.500"},
      {Formatter::Timestamp, 1'000, "1970-01-01T00:00:00.000001"},
      {Formatter::Timestamp, -1, "1969-12-31T23:59:59.999999999"},
      {Formatter::Timestamp, 1'704'110'400'000'000'000, "2024-01-01T12:00:00"},
      {Formatter::Timestamp, 1'010'000, "1970-01-01T00:00:00.001010"},
      {Formatter::Timestamp, INT64_MAX_VALUE, "2262-04-11T23:47:16.854775807"},
      {Formatter::Timestamp, INT64_MIN_VALUE, "1677-09-21T00:12:43.145224192"},
  };
  for (const Case& c : cases) {
    std::string got;
    switch (c.formatter) {
      case Formatter::Date: got = format_date(c.value); break;
      case Formatter::Time: got = format_time(c.value); break;
      case Formatter::Timestamp: got = format_timestamp(c.value); break;
    }
    EXPECT_EQ(got, c.text) << c.value;
  }
}

// Every day of the years 0 to 9999 goes through the counting, the civil conversion, the printer
// and the parser and comes back unchanged, and consecutive days have consecutive counts.
TEST(Temporal, EveryCalendarDayRoundTrips) {
  // The start comes from the function under test; the literal after the loops is what ties the
  // whole run to fixed counts.
  int64_t expected_days = days_from_civil(0, 1, 1);
  for (int32_t year = 0; year <= 9999; ++year) {
    for (uint32_t month = 1; month <= 12; ++month) {
      for (uint32_t day = 1; day <= 31; ++day) {
        // Every month is offered 31 days. If a real day were refused here, expected_days would
        // stand still and the next day's count would be one too high.
        if (!is_valid_civil_date(year, month, day)) continue;
        const int64_t days = days_from_civil(year, month, day);
        // ASSERT stops at the first bad day instead of reporting up to 3'652'425 of them.
        ASSERT_EQ(days, expected_days) << year << '-' << month << '-' << day;
        ASSERT_EQ(convert_days_to_civil(days), (CivilDate{year, month, day}));
        // The printed text is a temporary that is gone after this statement, so only days is read
        // from the result.
        const auto parsed = parse_date(format_date(days));
        ASSERT_TRUE(parsed.has_value()) << format_date(days);
        ASSERT_EQ(parsed->days, days);
        ++expected_days;
      }
    }
  }
  // The counter has moved one past 9999-12-31, hence the minus one.
  EXPECT_EQ(expected_days - 1, 2'932'896);
}

TEST(Temporal, CivilDateAtTheEndsOfTheRange) {
  // Far from 1970 the year no longer fits in 32 bits; the conversion must still not overflow.
  const CivilDate high = convert_days_to_civil(INT64_MAX_VALUE);
  const CivilDate low = convert_days_to_civil(INT64_MIN_VALUE);
  EXPECT_TRUE(high.month >= 1 && high.month <= 12 && high.day >= 1 && high.day <= 31);
  EXPECT_TRUE(low.month >= 1 && low.month <= 12 && low.day >= 1 && low.day <= 31);
  // The day before 0000-01-01 belongs to year -1, as year 0 exists in this calendar.
  EXPECT_EQ(convert_days_to_civil(-719'529), (CivilDate{-1, 12, 31}));
}

}  // namespace
}  // namespace tarvik
