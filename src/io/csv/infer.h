// CSV schema inference: the column names and kinds a CSV scan plans with, read once when the scan
// is built from the header line and the first `infer_rows` data lines. Also the value grammars
// (Int, Float, Bool) that the typed parse holds every later record to.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "io/csv/records.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view CSV_DUPLICATE_NAME = "duplicate column name {}";
inline constexpr std::string_view CSV_TOO_MANY_COLUMNS = "too many columns";
// The most columns a CSV file may have; every read builds one column builder per column.
inline constexpr uint64_t CSV_MAX_COLUMNS = 65'536;

// An optional sign and ASCII digits within the signed 64-bit range.
std::optional<int64_t> parse_csv_int(std::string_view text);
// A decimal literal (optional sign; digits with at most one point and at least one digit; an
// optional exponent) or inf, infinity or nan in any case; beyond the double range gives an
// infinity, below it zero.
std::optional<double> parse_csv_float(std::string_view text);
// The same answers as the two above, parse_csv_int_padded's and parse_csv_float_padded's, for text
// with at least CSV_PADDED_BYTES readable bytes from its start (bytes past its end are read but do
// not count): a value of up to 8 digits, or of up to 8 digits either side of a point, is read a
// word at a time instead of digit by digit. The integer reading is inline, so that the typed parse
// reads an integer field without a call.
inline constexpr size_t CSV_PADDED_BYTES = 16;
std::optional<double> parse_csv_float_padded(std::string_view text);

// The n digits (1 to 8) at text[offset, offset + n) with offset + n <= CSV_PADDED_BYTES, as one
// word whose top n bytes are those digits, the last one highest, and whose other bytes are '0': so
// the word reads as an 8-digit number of the same value. Every load stays within the 16 bytes.
inline uint64_t csv_digit_word(const char* text, size_t offset, size_t n) {
  uint64_t word;
  if (offset + 8 <= CSV_PADDED_BYTES) {
    std::memcpy(&word, text + offset, 8);
  } else {
    std::memcpy(&word, text + 8, 8);
    word >>= 8 * (offset - 8);
  }
  const uint64_t zeros = n == 8 ? 0 : 0x3030303030303030ULL >> (8 * n);
  return (word << (64 - 8 * n)) | zeros;
}

inline bool csv_all_digits(uint64_t word) {
  constexpr uint64_t HIGH_NIBBLES = 0xF0F0F0F0F0F0F0F0ULL;
  constexpr uint64_t DIGIT_NIBBLES = 0x3030303030303030ULL;
  // A byte is a digit when its high nibble is 3 and adding 6 keeps it so.
  return (word & HIGH_NIBBLES) == DIGIT_NIBBLES && ((word + 0x0606060606060606ULL) & HIGH_NIBBLES) == DIGIT_NIBBLES;
}

// The value of a word of 8 ASCII digits, its first byte the most significant digit.
inline uint64_t csv_eight_digits_value(uint64_t word) {
  word -= 0x3030303030303030ULL;
  word = word * 10 + (word >> 8);
  return (((word & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((word >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

inline std::optional<int64_t> parse_csv_int_padded(std::string_view text) {
  if (!text.empty() && text.size() <= 8) {
    const uint64_t word = csv_digit_word(text.data(), 0, text.size());
    if (csv_all_digits(word)) return static_cast<int64_t>(csv_eight_digits_value(word));
  }
  return parse_csv_int(text);
}

// Exactly "true" or "false".
std::optional<bool> parse_csv_bool(std::string_view text);
// A date of ten bytes with nothing after it.
std::optional<int64_t> parse_csv_date(std::string_view text);

// Per column: whether a non-empty value was sampled, and which kinds every such value passed.
struct KindCandidates {
  struct Column {
    bool seen = false;
    bool int_ok = true;
    bool float_ok = true;
    bool bool_ok = true;
    bool date_ok = true;
    bool timestamp_ok = true;
    bool time_ok = true;
  };
  std::vector<Column> columns;
};

// The file's schema: header names (or column0, column1, ...) and the kinds the samples allow,
// overridden by name. A repeated header name is a csv error at line 1.
Result<Schema> infer_csv_schema(std::string_view path, const CsvOptions& options);

// Narrows the candidates by one sampled line; a field count other than `columns` is an error.
Result<void> sample_csv_record(std::string_view line_bytes, uint64_t line, const CsvOptions& options, uint64_t columns,
                               KindCandidates& candidates, CsvScratch& scratch);

// Names paired with their kinds: an override by name first, then the first kind every sample passed.
Schema pick_csv_kinds(std::vector<std::string> names, const CsvOptions& options, const KindCandidates& candidates);

}  // namespace tarvik
