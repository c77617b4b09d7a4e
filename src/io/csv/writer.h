// The CSV writer behind DataFrame.write_csv: a table written as comma-separated UTF-8 text with a
// header line, lines ended by one line feed, a field quoted only when it holds a comma, a double
// quote or a carriage return, and nulls as empty fields. Nothing of the form is configurable.
#pragma once

#include <string>
#include <string_view>

#include "alloc.h"
#include "error.h"

namespace tarvik {

inline constexpr std::string_view CSV_NEWLINE_IN_STRING = "string contains a newline, which csv cannot represent";

// Writes `table` to `path`, created or truncated first (it must be a regular file when it exists).
// A string holding a line feed fails at its line; the lines before it stay written.
Result<void> write_csv_file(const Cell* table, std::string_view path);

// Appends one text field to `line`, quoted when it holds a comma, a double quote or a carriage
// return; a line feed is the csv error at `line_number`.
Result<void> write_csv_text_field(std::string& line, std::string_view text, uint64_t line_number);

// The longest text write_csv_float writes: a sign, 17 digits, a point and a three-digit exponent.
inline constexpr size_t CSV_FLOAT_MAX_BYTES = 32;

// Writes the text of a float at `out`, which has room for CSV_FLOAT_MAX_BYTES, and answers its
// end: the shortest digits that read back as the value, in exponent form at or above 1e16 and
// below 0.0001 (zero aside), else plain decimal with a digit after the point.
char* write_csv_float(char* out, double value);

}  // namespace tarvik
