/*
 * Infers a CSV file's schema from its first line and a limited number of sampled records. The
 * first record fixes the column count and, with a header, the names. Each sampled field is then
 * tried against the kinds its column can still have, and pick_csv_kinds takes the first survivor
 * in a fixed order, with Str as the fallback. The field parsers return none for text that is not
 * wholly of their kind, and sampling uses just that answer. Records beyond the sample are not
 * read, so later fields can still disagree with the schema.
 */
#include "io/csv/infer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "temporal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvik {

namespace {

constexpr std::string_view DEFAULT_COLUMN_NAME = "column{}";

bool is_digit(char byte) { return byte >= '0' && byte <= '9'; }

// Folds only text, so lower must already be in lower case.
bool equals_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t index = 0; index < text.size(); ++index) {
    char byte = text[index];
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    if (byte != lower[index]) return false;
  }
  return true;
}

// Where the first significant digit of a decimal literal sits relative to the point, plus its
// exponent (saturating): positive for values of magnitude 1 and above, so it tells an overflow
// from an underflow when the value leaves the double range.
int64_t decimal_magnitude(std::string_view mantissa, std::string_view exponent_digits, bool exponent_negative) {
  const size_t point = mantissa.find('.');
  const size_t integer_end = point == std::string_view::npos ? mantissa.size() : point;
  int64_t magnitude = 0;
  size_t first = 0;
  while (first < mantissa.size() && (mantissa[first] == '0' || mantissa[first] == '.')) ++first;
  // "123.4" gives 3 and "0.001" gives -2. With an exponent of 400 the latter becomes 398, an
  // overflow, while "1e-400" gives 1 - 400 = -399, an underflow.
  magnitude = first < integer_end ? static_cast<int64_t>(integer_end - first) : -static_cast<int64_t>(first - integer_end - 1);
  int64_t exponent = 0;
  for (char digit : exponent_digits) {
    // The cap keeps a long run of exponent digits from overflowing: ten times 2^40 plus a digit
    // still fits.
    exponent = std::min<int64_t>(exponent * 10 + (digit - '0'), int64_t{1} << 40);
  }
  return magnitude + (exponent_negative ? -exponent : exponent);
}

// A decimal of digits and at most one point whose digits form an integer below 2^53 with at most
// 22 after the point: that integer and the power of ten are exact doubles, so their quotient is the
// correctly rounded value, the one from_chars reads. None for any other mantissa.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Does not check the bytes: the caller passes digits and at most one point. "12.50" becomes 1250 /
// 100 = 12.5.
std::optional<double> exact_short_decimal(std::string_view mantissa) {
  if (mantissa.size() > 16) return std::nullopt;  // at most 15 digits and the point
  uint64_t digits = 0;
  size_t after_point = 0;
  bool point = false;
  for (char byte : mantissa) {
    if (byte == '.') {
      point = true;
      continue;
    }
    digits = digits * 10 + static_cast<uint64_t>(byte - '0');
    after_point += point ? 1 : 0;
  }
  // Sixteen digits without a point pass the size test but may exceed what a double holds exactly.
  if (digits >= (uint64_t{1} << 53)) return std::nullopt;
  return static_cast<double>(digits) / EXACT_POWERS_OF_TEN[after_point];
}

// Indexed by the number of digits after the point, which parse_csv_float_padded limits to 8.
constexpr uint64_t INT_POWERS_OF_TEN[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

}  // namespace

std::optional<int64_t> parse_csv_int(std::string_view text) {
  std::string_view digits = text;
  // Drops one sign only, so a second one fails as a non-digit below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Up to 18 digits cannot pass 64 bits: they are summed in one pass.
  if (digits.size() <= 18) {
    uint64_t value = 0;
    for (char byte : digits) {
      // Bytes below '0' wrap to large values in the unsigned type, so one comparison rejects both
      // sides: '/' becomes 255.
      const auto digit = static_cast<uint8_t>(byte - '0');
      if (digit > 9) return std::nullopt;
      value = value * 10 + digit;
    }
    // text[0] exists, because digits is not empty.
    return text[0] == '-' ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  }
  // Without this check, from_chars would accept the minus in a long "+-1..." once the plus is
  // removed.
  for (char byte : digits) {
    if (!is_digit(byte)) return std::nullopt;
  }
  // from_chars reads a minus sign but not a plus sign.
  std::string_view number = text[0] == '+' ? digits : text;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Values outside 64 bits, such as 9223372036854775808, give none here, which lets the column
  // fall back to Float.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Reads a short plain decimal with vector instructions and leaves everything else to
// parse_csv_float. The caller must make sure that 16 bytes are readable from text.data(), however
// short the text is, because the load takes them all.
std::optional<double> parse_csv_float_padded(std::string_view text) {
#if defined(__SSE2__)
  const size_t size = text.size();
  if (size != 0 && size <= CSV_PADDED_BYTES) {
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    // One bit per byte of the text; it masks out whatever the load picked up behind the field. A
    // size of 4 gives binary 1111.
    const uint32_t inside = (uint32_t{1} << size) - 1;
    // The comparisons are signed, so bytes of 128 and above count as negative and fail the lower
    // bound.
    const auto digits = static_cast<uint32_t>(_mm_movemask_epi8(
                            _mm_and_si128(_mm_cmpgt_epi8(lanes, _mm_set1_epi8('0' - 1)),
                                          _mm_cmplt_epi8(lanes, _mm_set1_epi8('9' + 1))))) &
                        inside;
    const auto points = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes, _mm_set1_epi8('.')))) & inside;
    // Every byte must be a digit or a point, with at most one point, since points & (points - 1)
    // is zero only then, and at least one digit. A sign fails this test and takes the slower way.
    if ((digits | points) == inside && (points & (points - 1)) == 0 && digits != 0) {
      const size_t point = points == 0 ? size : static_cast<size_t>(__builtin_ctz(points));
      const size_t after_point = points == 0 ? 0 : size - point - 1;
      // Each side of the point must fit the eight digits that csv_eight_digits_value reads.
      if (point <= 8 && after_point <= 8) {
        // For "12.5", point is 2 and after_point 1: whole is 12, fraction 5, all 12 * 10 + 5 =
        // 125, and the result 125 / 10 = 12.5. An empty side, as in ".5" or "5.", counts as zero.
        const uint64_t whole = point == 0 ? 0 : csv_eight_digits_value(csv_digit_word(text.data(), 0, point));
        const uint64_t fraction =
            after_point == 0 ? 0 : csv_eight_digits_value(csv_digit_word(text.data(), point + 1, after_point));
        // At most 16 digits: below 2^53 the integer and the power are exact, as in the reading below.
        const uint64_t all = whole * INT_POWERS_OF_TEN[after_point] + fraction;
        if (all < (uint64_t{1} << 53)) return static_cast<double>(all) / EXACT_POWERS_OF_TEN[after_point];
      }
    }
  }
#endif
  return parse_csv_float(text);
}

// Tries the cheapest reading first and falls through to the next: plain digits, the special names,
// then a checked literal for from_chars. The sign is taken off at the start and put back at each
// return, because from_chars does not read a plus.
std::optional<double> parse_csv_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The usual field, digits with at most one point and nothing else, in one pass: the same reading
  // as exact_short_decimal's below, without first scanning for an exponent.
  if (!body.empty() && body.size() <= 16) {
    uint64_t digits = 0;
    size_t count = 0;
    size_t after_point = 0;
    bool point = false;
    bool plain = true;
    for (const char byte : body) {
      if (is_digit(byte)) {
        digits = digits * 10 + static_cast<uint64_t>(byte - '0');
        ++count;
        after_point += point ? 1 : 0;
      } else if (byte == '.' && !point) {
        point = true;
      } else {
        plain = false;
        break;
      }
    }
    // The count rejects a lone point. At most 16 digits follow the point, so the power table is
    // not overrun, and 16 digits cannot overflow the sum.
    if (plain && count > 0 && digits < (uint64_t{1} << 53)) {
      const double value = static_cast<double>(digits) / EXACT_POWERS_OF_TEN[after_point];
      // Negating the double keeps the sign of "-0", which an integer would lose.
      return negative ? -value : value;
    }
  }
  if (equals_folded(body, "inf") || equals_folded(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_folded(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  // Checks the literal by hand up to the exponent, so that only a decimal reaches from_chars,
  // which would also read names such as "inf".
  size_t position = 0;
  size_t digits = 0;
  bool point = false;
  for (; position < body.size(); ++position) {
    const char byte = body[position];
    if (is_digit(byte)) {
      ++digits;
    } else if (byte == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Rejects "", "." and "e5", where no digit comes before the exponent.
  if (digits == 0) return std::nullopt;
  const std::string_view mantissa = body.substr(0, position);
  std::string_view exponent_digits;
  bool exponent_negative = false;
  if (position < body.size()) {
    if (body[position] != 'e' && body[position] != 'E') return std::nullopt;
    size_t exponent = position + 1;
    if (exponent < body.size() && (body[exponent] == '+' || body[exponent] == '-')) {
      exponent_negative = body[exponent] == '-';
      ++exponent;
    }
    exponent_digits = body.substr(exponent);
    // An exponent needs digits: "1e" and "1e+" are not numbers.
    if (exponent_digits.empty()) return std::nullopt;
    for (char byte : exponent_digits) {
      if (!is_digit(byte)) return std::nullopt;
    }
  }
  // exact_short_decimal knows nothing of exponents, so it is asked only when there is none.
  if (exponent_digits.empty()) {
    const std::optional<double> exact = exact_short_decimal(mantissa);
    if (exact) return negative ? -*exact : *exact;
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars leaves value unchanged when the number is out of range, so the result is chosen
  // here: "1e400" reads as infinity and "1e-400" as zero, and neither costs the column its Float
  // kind.
  if (error == std::errc::result_out_of_range) {
    value = decimal_magnitude(mantissa, exponent_digits, exponent_negative) > 0 ? std::numeric_limits<double>::infinity()
                                                                               : 0.0;
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Accepts just these two spellings; a column holding "True" is not inferred as Bool.
std::optional<bool> parse_csv_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<int64_t> parse_csv_date(std::string_view text) {
  const std::optional<ParsedDate> parsed = parse_date(text);
  // Text left over after the date, such as a time of day, means the field is not a date alone.
  if (!parsed || !parsed->rest.empty()) return std::nullopt;
  return parsed->days;
}

// Narrows the candidates by one record. A record that cannot be split, or whose field count
// differs from the first record's, is an error and ends the inference.
Result<void> sample_csv_record(std::string_view line_bytes, uint64_t line, const CsvOptions& options, uint64_t columns,
                               KindCandidates& candidates, CsvScratch& scratch) {
  Result<void> split = split_csv_record(line_bytes, options.delimiter, line, scratch.fields);
  if (!split) return split;
  if (scratch.fields.size() != columns) return csv_field_count_error(columns, scratch.fields.size(), line);
  for (size_t index = 0; index < columns; ++index) {
    const CsvField& field = scratch.fields[index];
    // An empty field says nothing about the kind: it rules nothing out and does not mark the
    // column as seen.
    if (field.empty()) continue;
    KindCandidates::Column& column = candidates.columns[index];
    column.seen = true;
    Result<std::string_view> text = csv_field_text(field, line, scratch.text);
    if (!text) return std::move(text).error();
    // Each flag only goes from true to false, and a kind once ruled out is not parsed for again.
    // After "1" and "2.5", Int is gone and Float remains.
    if (column.int_ok) column.int_ok = parse_csv_int(*text).has_value();
    if (column.float_ok) column.float_ok = parse_csv_float(*text).has_value();
    if (column.bool_ok) column.bool_ok = parse_csv_bool(*text).has_value();
    if (column.date_ok) column.date_ok = parse_csv_date(*text).has_value();
    if (column.timestamp_ok) column.timestamp_ok = parse_timestamp(*text).has_value();
    if (column.time_ok) column.time_ok = parse_time(*text).has_value();
  }
  return {};
}

// Expects one candidate column per name, in the same order. An override wins over whatever the
// samples showed.
Schema pick_csv_kinds(std::vector<std::string> names, const CsvOptions& options, const KindCandidates& candidates) {
  Schema schema;
  schema.reserve(names.size());
  for (size_t index = 0; index < names.size(); ++index) {
    const KindCandidates::Column& column = candidates.columns[index];
    // Str stays when no sampled field of the column had text, or when none of the other kinds fits
    // them all.
    Kind kind = Kind::Str;
    const auto override_entry = std::find_if(options.kind_overrides.begin(), options.kind_overrides.end(),
                                             [&](const auto& entry) { return entry.first == names[index]; });
    if (override_entry != options.kind_overrides.end()) {
      kind = override_entry->second;
    } else if (column.seen) {
      // Int has to come before Float, since whatever parse_csv_int accepts also parses as a float.
      if (column.int_ok) {
        kind = Kind::Int;
      } else if (column.float_ok) {
        kind = Kind::Float;
      } else if (column.bool_ok) {
        kind = Kind::Bool;
      } else if (column.date_ok) {
        kind = Kind::Date;
      } else if (column.timestamp_ok) {
        kind = Kind::Timestamp;
      } else if (column.time_ok) {
        kind = Kind::Time;
      }
    }
    // The name is moved out last, because the override search above still compares it.
    schema.push_back(Field{std::move(names[index]), kind});
  }
  return schema;
}

Result<Schema> infer_csv_schema(std::string_view path, const CsvOptions& options) {
  // The mapping must stay alive to the end of the function: the lines are views of its bytes.
  Result<CsvMapping> mapping = map_csv_file(path);
  if (!mapping) return std::move(mapping).error();
  CsvLines lines(mapping->bytes(), 0);
  const std::optional<std::string_view> first = lines.next();
  if (!first) return EngineError::csv(std::string(CSV_EMPTY_FILE), 0);
  // An empty first line needs a line after it, or the file holds nothing at all.
  std::optional<std::string_view> pending;
  if (first->empty()) {
    // The line read ahead is kept in pending, so that sampling does not lose it.
    pending = lines.next();
    if (!pending) return EngineError::csv(std::string(CSV_EMPTY_FILE), 0);
  }

  CsvScratch scratch;
  Result<void> split = split_csv_record(*first, options.delimiter, 1, scratch.fields);
  if (!split) return std::move(split).error();
  // Copied now, because each later split overwrites scratch.fields.
  const uint64_t columns = scratch.fields.size();
  if (columns > CSV_MAX_COLUMNS) return EngineError::csv(std::string(CSV_TOO_MANY_COLUMNS), 1);
  std::vector<std::string> names;
  names.reserve(columns);
  if (options.has_header) {
    // Holds views of the strings in names, so it is filled only after names is complete; moving
    // the strings would break the views.
    std::unordered_set<std::string_view> seen;
    for (const CsvField& field : scratch.fields) {
      Result<std::string_view> text = csv_field_text(field, 1, scratch.text);
      if (!text) return std::move(text).error();
      // Copies the text, since scratch.text is handed out again for the next field.
      names.emplace_back(*text);
    }
    // Two columns of one name could not be told apart by the plan.
    for (const std::string& name : names) {
      if (!seen.insert(name).second) return EngineError::csv(fill_message(CSV_DUPLICATE_NAME, {name}), 1);
    }
  } else {
    for (uint64_t index = 0; index < columns; ++index) {
      // Numbers start at zero: column0, column1 and so on.
      names.push_back(fill_message(DEFAULT_COLUMN_NAME, {std::to_string(index)}));
    }
  }

  KindCandidates candidates;
  candidates.columns.resize(columns);
  // With infer_rows at 0 nothing is sampled, and columns without an override become Str.
  const uint64_t samples_wanted = options.infer_rows;
  uint64_t samples = 0;
  uint64_t line = 1;
  // Without a header the first record is data as well, so it counts as the first sample.
  if (!options.has_header && samples_wanted > 0) {
    Result<void> sampled = sample_csv_record(*first, 1, options, columns, candidates, scratch);
    if (!sampled) return sampled.error();
    ++samples;
  }
  while (samples < samples_wanted) {
    // A line read ahead comes before the next one from the file, and is used only once.
    std::optional<std::string_view> next = pending ? pending : lines.next();
    pending.reset();
    // A file with fewer records than wanted is no error; the kinds rest on what was read.
    if (!next) break;
    ++line;
    Result<void> sampled = sample_csv_record(*next, line, options, columns, candidates, scratch);
    if (!sampled) return sampled.error();
    ++samples;
  }
  return pick_csv_kinds(std::move(names), options, candidates);
}

}  // namespace tarvik
