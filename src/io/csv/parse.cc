#include "io/csv/parse.h"

#include <algorithm>
#include <cstring>

#include "io/csv/infer.h"
#include "temporal.h"

namespace tarvik {

namespace {

EngineError invalid_value(std::string_view message, std::string_view text, uint64_t line) {
  return EngineError::csv(fill_message(message, {quote_csv_value(text)}), line);
}

// Parses the text into the Int builder by `parse`, or reports `message`.
template <class Parse>
Result<void> push_int_text(IntBuilder& builder, std::string_view text, uint64_t line, std::string_view message,
                           const Parse& parse) {
  const std::optional<int64_t> value = parse(text);
  if (!value) return invalid_value(message, text, line);
  push_int(builder, *value);
  return {};
}

}  // namespace

Result<CsvColumnBuilder> new_csv_column_builder(Kind kind, uint64_t expected_records) {
  switch (kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return CsvColumnBuilder{kind, new_int_builder(kind, expected_records)};
    case Kind::Float: return CsvColumnBuilder{kind, new_float_builder(expected_records)};
    case Kind::Bool: return CsvColumnBuilder{kind, new_bool_builder(expected_records)};
    case Kind::Str: return CsvColumnBuilder{kind, new_str_builder(expected_records)};
    default: return EngineError::type();
  }
}

uint64_t csv_records_upto_block(std::string_view bytes) {
  // Counted a piece at a time, so that a large chunk is not read to its end.
  constexpr uint64_t PIECE = 4096;
  uint64_t records = 1;
  for (uint64_t position = 0; position < bytes.size() && records < BLOCK_LANES; position += PIECE) {
    records += count_line_feeds(bytes.data() + position, std::min<uint64_t>(PIECE, bytes.size() - position));
  }
  return std::min<uint64_t>(records, BLOCK_LANES);
}

Result<void> push_csv_field(CsvColumnBuilder& builder, const CsvField& field, uint64_t line, std::string& scratch) {
  if (field.empty()) {
    push_null(builder.builder);
    return {};
  }
  // A number that parses is ASCII, hence valid UTF-8: only a field that does not parse takes the
  // checked road below, which names the first fault as it always has.
  if (!field.doubled_quotes) {
    if (builder.kind == Kind::Int) {
      if (const std::optional<int64_t> value = parse_csv_int(field.content)) {
        push_int(std::get<IntBuilder>(builder.builder), *value);
        return {};
      }
    } else if (builder.kind == Kind::Float) {
      if (const std::optional<double> value = parse_csv_float(field.content)) {
        push_float(std::get<FloatBuilder>(builder.builder), *value);
        return {};
      }
    }
  }
  Result<std::string_view> text = csv_field_text(field, line, scratch);
  if (!text) return std::move(text).error();
  switch (builder.kind) {
    case Kind::Int:
      return push_int_text(std::get<IntBuilder>(builder.builder), *text, line, CSV_INVALID_INT, parse_csv_int);
    case Kind::Date:
      return push_int_text(std::get<IntBuilder>(builder.builder), *text, line, CSV_INVALID_DATE, parse_csv_date);
    case Kind::Timestamp:
      return push_int_text(std::get<IntBuilder>(builder.builder), *text, line, CSV_INVALID_TIMESTAMP, parse_timestamp);
    case Kind::Time:
      return push_int_text(std::get<IntBuilder>(builder.builder), *text, line, CSV_INVALID_TIME, parse_time);
    case Kind::Float: {
      const std::optional<double> value = parse_csv_float(*text);
      if (!value) return invalid_value(CSV_INVALID_FLOAT, *text, line);
      push_float(std::get<FloatBuilder>(builder.builder), *value);
      return {};
    }
    case Kind::Bool: {
      const std::optional<bool> value = parse_csv_bool(*text);
      if (!value) return invalid_value(CSV_INVALID_BOOL, *text, line);
      push_bool(std::get<BoolBuilder>(builder.builder), *value ? 1 : 0);
      return {};
    }
    default:
      std::get<StrBuilder>(builder.builder).push(*text);
      return {};
  }
}

CellRef finish_csv_column_builder(CsvColumnBuilder&& builder) {
  return std::visit([](auto&& lanes) { return std::move(lanes).build(); }, std::move(builder.builder));
}

std::vector<uint64_t> csv_field_map(uint64_t field_count, std::span<const uint64_t> projection) {
  std::vector<uint64_t> map(field_count, CSV_UNREAD_FIELD);
  for (uint64_t position = 0; position < projection.size(); ++position) {
    if (projection[position] >= field_count) stop_index_out_of_bounds(projection[position], field_count);
    map[projection[position]] = position;
  }
  return map;
}

Result<void> parse_csv_record(std::string_view line_bytes, uint64_t line, uint8_t delimiter, uint64_t field_count,
                              std::span<const uint64_t> field_map, std::span<CsvColumnBuilder> builders,
                              CsvScratch& scratch) {
  Result<void> split = split_csv_record(line_bytes, delimiter, line, scratch.fields);
  if (!split) return split;
  if (scratch.fields.size() != field_count) return csv_field_count_error(field_count, scratch.fields.size(), line);
  for (size_t index = 0; index < scratch.fields.size(); ++index) {
    const uint64_t output = field_map[index];
    if (output == CSV_UNREAD_FIELD) continue;
    Result<void> pushed = push_csv_field(builders[output], scratch.fields[index], line, scratch.text);
    if (!pushed) return pushed;
  }
  return {};
}

Result<std::vector<CellRef>> parse_csv_chunk(std::string_view bytes, bool ends_file, uint64_t first_line,
                                             uint8_t delimiter, const Schema& fields,
                                             std::span<const uint64_t> projection, std::span<const uint64_t> field_map) {
  std::vector<CsvColumnBuilder> builders;
  builders.reserve(projection.size());
  const uint64_t expected = projection.empty() ? 0 : csv_records_upto_block(bytes);
  for (uint64_t field : projection) {
    if (field >= fields.size()) stop_index_out_of_bounds(field, fields.size());
    Result<CsvColumnBuilder> builder = new_csv_column_builder(fields[field].kind, expected);
    if (!builder) return std::move(builder).error();
    builders.push_back(std::move(builder).value());
  }
  CsvScratch scratch;
  CsvLines lines(bytes, 0, !ends_file);
  uint64_t line = first_line;
  while (const std::optional<std::string_view> record = lines.next()) {
    Result<void> parsed = parse_csv_record(*record, line, delimiter, fields.size(), field_map, builders, scratch);
    if (!parsed) return std::move(parsed).error();
    ++line;
  }
  std::vector<CellRef> columns;
  columns.reserve(builders.size());
  for (CsvColumnBuilder& builder : builders) columns.push_back(finish_csv_column_builder(std::move(builder)));
  return columns;
}

}  // namespace tarvik
