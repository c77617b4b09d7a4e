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

namespace {

// The set bits of `bits`, counted up to 3 (a field's quotes matter as none, two, or other).
unsigned few_bits(uint64_t bits) {
  unsigned count = 0;
  while (bits != 0 && count < 3) {
    bits &= bits - 1;
    ++count;
  }
  return count;
}

// Where the fields of one record end, as the chunk's masks show them. The record is cut at every
// separator; that cut is the record's split when each piece holds no double quote or is one
// quoted field: a quote at each end and none between (so no separator was inside quotes).
struct RecordCuts {
  BlockVector<uint64_t> separators;  // the first `field_count - 1` separators' positions
  BlockVector<uint8_t> quotes;       // per piece, its quotes counted up to 3
  uint64_t count = 0;                // separators seen in the record
  unsigned piece_quotes = 0;         // quotes of the piece being read
  bool quoted = false;               // some piece holds a quote
};

// Parses the records of `bytes` that end in a line feed other than its last byte from 64-byte
// masks of separators, line feeds and quotes; a record whose cut is not its split, with the wrong
// field count or a very long field takes the record-by-record road, which names its fault.
// Answers where the records it did not reach start; `line` is then the line number of the first.
Result<uint64_t> parse_masked_records(std::string_view bytes, uint64_t& line, uint8_t delimiter,
                                      uint64_t field_count, std::span<const uint64_t> field_map,
                                      std::span<CsvColumnBuilder> builders, CsvScratch& scratch) {
  const char* const base = bytes.data();
  const uint64_t size = bytes.size();
  const auto separator = static_cast<char>(delimiter);
  // The (field, output) pairs the map reads, in field order.
  BlockVector<std::pair<uint64_t, uint64_t>> reads;
  for (uint64_t field = 0; field < field_count; ++field) {
    if (field_map[field] != CSV_UNREAD_FIELD) reads.emplace_back(field, field_map[field]);
  }
  RecordCuts cuts;
  cuts.separators.resize(field_count);
  cuts.quotes.resize(field_count);
  uint64_t record_start = 0;
  const auto piece_from = [&](uint64_t field) { return field == 0 ? record_start : cuts.separators[field - 1] + 1; };
  const auto piece_to = [&](uint64_t field, uint64_t end) {
    return field + 1 == field_count ? end : cuts.separators[field];
  };
  const auto finish_record = [&](uint64_t feed) -> Result<void> {
    uint64_t end = feed;
    if (end > record_start && base[end - 1] == '\r') --end;
    bool split = cuts.count + 1 == field_count && end - record_start <= CSV_MAX_FIELD_BYTES;
    for (uint64_t field = 0; split && cuts.quoted && field < field_count; ++field) {
      const unsigned quotes = cuts.quotes[field];
      if (quotes == 0) continue;
      const uint64_t from = piece_from(field);
      const uint64_t to = piece_to(field, end);
      split = quotes == 2 && to >= from + 2 && base[from] == '"' && base[to - 1] == '"';
    }
    if (!split) {
      return parse_csv_record(bytes.substr(record_start, end - record_start), line, delimiter, field_count, field_map,
                              builders, scratch);
    }
    for (const auto& [field, output] : reads) {
      uint64_t from = piece_from(field);
      uint64_t to = piece_to(field, end);
      const bool quoted = cuts.quotes[field] != 0;
      if (quoted) {
        ++from;
        --to;
      }
      Result<void> pushed =
          push_csv_field(builders[output], CsvField{quoted, false, bytes.substr(from, to - from)}, line, scratch.text);
      if (!pushed) return pushed;
    }
    return {};
  };
  for (uint64_t block = 0; block < size; block += 64) {
    const CsvByteMasks masks = csv_byte_masks(base + block, std::min<uint64_t>(64, size - block), separator);
    uint64_t quotes = masks.quotes;
    uint64_t stops = masks.separators | masks.line_feeds;
    while (stops != 0) {
      const int bit = __builtin_ctzll(stops);
      stops &= stops - 1;
      const uint64_t below = (uint64_t{1} << bit) - 1;
      // The quotes before this stop belong to the piece it ends.
      if ((quotes & below) != 0) {
        cuts.piece_quotes = std::min(3u, cuts.piece_quotes + few_bits(quotes & below));
        cuts.quoted = true;
        quotes &= ~below;
      }
      const uint64_t position = block + static_cast<uint64_t>(bit);
      const uint64_t piece = cuts.count;
      if (piece < field_count) cuts.quotes[piece] = static_cast<uint8_t>(cuts.piece_quotes);
      cuts.piece_quotes = 0;
      if ((masks.line_feeds >> bit & 1) == 0) {
        if (piece + 1 < field_count) cuts.separators[piece] = position;
        ++cuts.count;
        continue;
      }
      // The last line feed of the bytes is left to the line rule: its line may be the final empty one.
      if (position + 1 >= size) return record_start;
      Result<void> parsed = finish_record(position);
      if (!parsed) return std::move(parsed).error();
      ++line;
      record_start = position + 1;
      cuts.count = 0;
      cuts.quoted = false;
    }
    if (quotes != 0) {
      cuts.piece_quotes = std::min(3u, cuts.piece_quotes + few_bits(quotes));
      cuts.quoted = true;
    }
  }
  return record_start;
}

}  // namespace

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
  uint64_t line = first_line;
  uint64_t rest = 0;
  // A separator the masks cannot tell from the bytes that end records or open quotes is split by
  // the line rule alone.
  if (delimiter != '\n' && delimiter != '\r' && delimiter != '"' && !fields.empty()) {
    Result<uint64_t> reached =
        parse_masked_records(bytes, line, delimiter, fields.size(), field_map, builders, scratch);
    if (!reached) return std::move(reached).error();
    rest = *reached;
  }
  CsvLines lines(bytes, rest, !ends_file);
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
