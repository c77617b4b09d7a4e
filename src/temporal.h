// Text forms and calendar arithmetic of the Date, Timestamp and Time kinds, whose lanes are plain
// signed 64-bit counts: days since 1970-01-01, nanoseconds since its midnight, nanoseconds since
// midnight. The CSV reader parses with these, the renderer, CSV writer and expression texts print
// with them, and the temporal kernels take calendar parts through convert_days_to_civil.
// Everything here is a pure function: no locale, no time zone, no leap seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

inline constexpr int64_t NANOS_PER_DAY = 86'400'000'000'000;
inline constexpr int64_t NANOS_PER_HOUR = 3'600'000'000'000;
inline constexpr int64_t NANOS_PER_MINUTE = 60'000'000'000;
inline constexpr int64_t NANOS_PER_SECOND = 1'000'000'000;
inline constexpr int64_t DAYS_PER_ERA = 146'097;          // 400 Gregorian years
inline constexpr int64_t DAYS_FROM_0000_03_01 = 719'468;  // 0000-03-01 to 1970-01-01

// A day of the proleptic Gregorian calendar; year 0 exists and is a leap year.
struct CivilDate {
  int32_t year;
  uint32_t month;  // 1 to 12
  uint32_t day;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

struct ParsedDate {
  int64_t days;
  std::string_view rest;  // the text after the date's ten bytes, not examined
};

// "YYYY-MM-DD" at the start of the text, fixed widths, a real calendar day.
std::optional<ParsedDate> parse_date(std::string_view text);
// "HH:MM:SS" or "HH:MM:SS.f" with 1 to 9 fraction digits, and nothing after it.
std::optional<int64_t> parse_time(std::string_view text);
// A date, 'T' or one space, then a time as parse_time accepts it; the instant must fit in 64
// bits, which admits 1677-09-21T00:12:43.145224192 to 2262-04-11T23:47:16.854775807.
std::optional<int64_t> parse_timestamp(std::string_view text);
// The instant `nanos_of_day` after the midnight of day `days`, when it fits in 64 bits.
std::optional<int64_t> timestamp_of_day(int64_t days, int64_t nanos_of_day);
// One or more ASCII digits and nothing else, as an unsigned value (wrapping past 64 bits; its
// only caller passes at most nine digits).
std::optional<uint64_t> parse_decimal_digits(std::string_view text);

// Year 0 to 9999; true when (year, month, day) names a calendar day.
bool is_valid_civil_date(int32_t year, uint32_t month, uint32_t day);
// Day count of a valid date of the years 0 to 9999.
int64_t days_from_civil(int32_t year, uint32_t month, uint32_t day);
// Civil date of any day count. Where the year does not fit in 32 bits it is kept modulo 2^32.
CivilDate convert_days_to_civil(int64_t days);

// The longest text the writers below produce: a date of a year beyond 9999 (or before 0) with a
// clock and nine fraction digits, a time of 2,562,047 hours, "date(" and a 64-bit count.
inline constexpr size_t TEMPORAL_TEXT_MAX_BYTES = 48;

// "YYYY-MM-DD" (the year zero-filled to four, wider or negative as needed) for day counts
// within +-100,000,000, else "date(<days>)".
std::string format_date(int64_t days);
// "[-]HH:MM:SS[.fraction]": hours are not reduced modulo 24 and the fraction keeps its digits
// down to the last non-zero one.
std::string format_time(int64_t nanos);
// "YYYY-MM-DDTHH:MM:SS" with a fraction of 3, 6 or 9 digits when it is not zero.
std::string format_timestamp(int64_t nanos);

// The same texts written at `out`, which has room for TEMPORAL_TEXT_MAX_BYTES; each answers the end
// of what it wrote. The CSV writer formats rows with these, without a string per value.
char* write_date_text(char* out, int64_t days);
char* write_time_text(char* out, int64_t nanos);
char* write_timestamp_text(char* out, int64_t nanos);

}  // namespace tarvik
