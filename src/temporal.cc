#include "temporal.h"

#include <algorithm>
#include <limits>

namespace tarvik {

namespace {

constexpr uint32_t DAYS_PER_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int64_t FORMAT_DATE_LIMIT = 100'000'000;  // day counts printed as calendar dates

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the digits at text[from, from + count); the caller has checked they are digits.
constexpr uint32_t digits_value(std::string_view text, size_t from, size_t count) {
  uint32_t value = 0;
  for (size_t i = from; i < from + count; ++i) value = value * 10 + uint32_t(text[i] - '0');
  return value;
}

constexpr bool is_leap_year(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Division rounding toward minus infinity (the built-in operator truncates toward zero).
constexpr int64_t floor_div(int64_t numerator, int64_t denominator) {
  const int64_t quotient = numerator / denominator;
  return (numerator % denominator != 0 && (numerator < 0) != (denominator < 0)) ? quotient - 1
                                                                                 : quotient;
}

// Writes value in decimal, left-filled with '0' to at least width characters; a minus sign
// counts in the width and stands before the zeros (-1 to width 4 is "-001"). Answers the end.
char* write_zero_filled(char* out, int64_t value, int width) {
  // The magnitude is taken in unsigned arithmetic so that the most negative value has one.
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
    --width;
  }
  char digits[20];
  char* const digits_end = digits + sizeof digits;
  char* first = digits_end;
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  for (auto count = digits_end - first; count < width; ++count) *out++ = '0';
  while (first != digits_end) *out++ = *first++;
  return out;
}

char* write_civil_date(char* out, int64_t days) {
  const CivilDate date = convert_days_to_civil(days);
  out = write_zero_filled(out, date.year, 4);
  *out++ = '-';
  out = write_zero_filled(out, date.month, 2);
  *out++ = '-';
  return write_zero_filled(out, date.day, 2);
}

// Writes "HH:MM:SS" for a non-negative count of nanoseconds; `fraction` gets what is left over.
char* write_clock(char* out, uint64_t nanos, uint64_t& fraction) {
  out = write_zero_filled(out, static_cast<int64_t>(nanos / NANOS_PER_HOUR), 2);
  *out++ = ':';
  out = write_zero_filled(out, static_cast<int64_t>(nanos / NANOS_PER_MINUTE % 60), 2);
  *out++ = ':';
  out = write_zero_filled(out, static_cast<int64_t>(nanos / NANOS_PER_SECOND % 60), 2);
  fraction = nanos % NANOS_PER_SECOND;
  return out;
}

}  // namespace

std::optional<uint64_t> parse_decimal_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

bool is_valid_civil_date(int32_t year, uint32_t month, uint32_t day) {
  if (month < 1 || month > 12 || day < 1) return false;
  const uint32_t length = (month == 2 && is_leap_year(year)) ? 29 : DAYS_PER_MONTH[month - 1];
  return day <= length;
}

int64_t days_from_civil(int32_t year, uint32_t month, uint32_t day) {
  const int64_t march_year = month <= 2 ? int64_t(year) - 1 : int64_t(year);
  const int64_t era = floor_div(march_year, 400);
  const int64_t year_of_era = march_year - 400 * era;
  const int64_t month_from_march = month >= 3 ? int64_t(month) - 3 : int64_t(month) + 9;
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + int64_t(day) - 1;
  const int64_t day_of_era =
      365 * year_of_era + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return DAYS_PER_ERA * era + day_of_era - DAYS_FROM_0000_03_01;
}

CivilDate convert_days_to_civil(int64_t days) {
  // Shifted in 128 bits so that day counts near the ends of the 64-bit range do not overflow.
  const __int128 shifted = static_cast<__int128>(days) + DAYS_FROM_0000_03_01;
  __int128 era = shifted / DAYS_PER_ERA;
  if (shifted % DAYS_PER_ERA < 0) --era;
  const int64_t day_of_era = static_cast<int64_t>(shifted - era * DAYS_PER_ERA);
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<uint32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(month_from_march < 10 ? month_from_march + 3
                                                                  : month_from_march - 9);
  const __int128 year = year_of_era + 400 * era + (month <= 2 ? 1 : 0);
  // Keeps the low 32 bits, as a two's-complement narrowing does.
  return CivilDate{static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(year))),
                   month, day};
}

std::optional<ParsedDate> parse_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t pos : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[pos])) return std::nullopt;
  }
  const auto year = static_cast<int32_t>(digits_value(text, 0, 4));
  const uint32_t month = digits_value(text, 5, 2);
  const uint32_t day = digits_value(text, 8, 2);
  if (!is_valid_civil_date(year, month, day)) return std::nullopt;
  return ParsedDate{days_from_civil(year, month, day), text.substr(10)};
}

std::optional<int64_t> parse_time(std::string_view text) {
  if (text.size() < 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  for (size_t pos : {0, 1, 3, 4, 6, 7}) {
    if (!is_digit(text[pos])) return std::nullopt;
  }
  const uint32_t hour = digits_value(text, 0, 2);
  const uint32_t minute = digits_value(text, 3, 2);
  const uint32_t second = digits_value(text, 6, 2);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  int64_t fraction = 0;
  if (text.size() != 8) {
    // '.' and 1 to 9 digits: at most 18 bytes in all.
    if (text.size() > 18 || text[8] != '.') return std::nullopt;
    const std::string_view digits = text.substr(9);
    const std::optional<uint64_t> value = parse_decimal_digits(digits);
    if (!value) return std::nullopt;
    fraction = static_cast<int64_t>(*value);
    for (size_t scale = digits.size(); scale < 9; ++scale) fraction *= 10;
  }
  return ((int64_t(hour) * 60 + minute) * 60 + second) * NANOS_PER_SECOND + fraction;
}

std::optional<int64_t> parse_timestamp(std::string_view text) {
  const std::optional<ParsedDate> date = parse_date(text);
  if (!date || date->rest.empty() || (date->rest[0] != 'T' && date->rest[0] != ' ')) {
    return std::nullopt;
  }
  const std::optional<int64_t> time = parse_time(date->rest.substr(1));
  if (!time) return std::nullopt;
  return timestamp_of_day(date->days, *time);
}

std::optional<int64_t> timestamp_of_day(int64_t days, int64_t nanos_of_day) {
  // In 128 bits: the midnight of 1677-09-21 does not fit in 64, though its later instants do.
  const __int128 instant = static_cast<__int128>(days) * NANOS_PER_DAY + nanos_of_day;
  if (instant < std::numeric_limits<int64_t>::min() || instant > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(instant);
}

char* write_date_text(char* out, int64_t days) {
  if (days < -FORMAT_DATE_LIMIT || days > FORMAT_DATE_LIMIT) {
    constexpr std::string_view OPEN = "date(";
    out = std::copy(OPEN.begin(), OPEN.end(), out);
    out = write_zero_filled(out, days, 1);
    *out++ = ')';
    return out;
  }
  return write_civil_date(out, days);
}

char* write_time_text(char* out, int64_t nanos) {
  uint64_t magnitude = static_cast<uint64_t>(nanos);
  if (nanos < 0) {
    *out++ = '-';
    magnitude = 0 - magnitude;
  }
  uint64_t fraction = 0;
  out = write_clock(out, magnitude, fraction);
  if (fraction == 0) return out;
  *out++ = '.';
  // The fraction down to its last non-zero digit.
  int digits = 9;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  return write_zero_filled(out, static_cast<int64_t>(fraction), digits);
}

char* write_timestamp_text(char* out, int64_t nanos) {
  const int64_t days = floor_div(nanos, NANOS_PER_DAY);
  // 0 up to one day, also before 1970; taken from the remainder because days * NANOS_PER_DAY
  // itself leaves the 64-bit range on the first day that can be printed.
  int64_t within_day = nanos % NANOS_PER_DAY;
  if (within_day < 0) within_day += NANOS_PER_DAY;
  out = write_civil_date(out, days);
  *out++ = 'T';
  uint64_t clock_fraction = 0;
  out = write_clock(out, static_cast<uint64_t>(within_day), clock_fraction);
  const auto fraction = static_cast<int64_t>(clock_fraction);
  if (fraction == 0) return out;
  *out++ = '.';
  if (fraction % 1'000'000 == 0) return write_zero_filled(out, fraction / 1'000'000, 3);
  if (fraction % 1'000 == 0) return write_zero_filled(out, fraction / 1'000, 6);
  return write_zero_filled(out, fraction, 9);
}

namespace {

template <char* (*Write)(char*, int64_t)>
std::string text_of(int64_t value) {
  char text[TEMPORAL_TEXT_MAX_BYTES];
  return std::string(text, Write(text, value));
}

}  // namespace

std::string format_date(int64_t days) { return text_of<write_date_text>(days); }

std::string format_time(int64_t nanos) { return text_of<write_time_text>(nanos); }

std::string format_timestamp(int64_t nanos) { return text_of<write_timestamp_text>(nanos); }

}  // namespace tarvik
