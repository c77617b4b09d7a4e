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

// How the masked road pushes a field it reads: parsed straight into its typed builder (a value that
// does not parse, or text with bytes outside ASCII, still goes to push_csv_field, which checks it
// and names its fault), or by push_csv_field for the other kinds.
enum class FieldPush : uint8_t { Int, Float, Str, Checked };

struct FieldRead {
  uint64_t field = 0;
  FieldPush push = FieldPush::Checked;
  CsvColumnBuilder* builder = nullptr;
};

FieldPush field_push_for(Kind kind) {
  switch (kind) {
    case Kind::Int: return FieldPush::Int;
    case Kind::Float: return FieldPush::Float;
    case Kind::Str: return FieldPush::Str;
    default: return FieldPush::Checked;
  }
}

// Whether the piece [from, to) is one quoted field: a quote at each end. Without branches, as the
// record's pieces alternate between quoted and not.
bool looks_quoted(const char* base, uint64_t from, uint64_t to) {
  const bool long_enough = to >= from + 2;
  return long_enough & (base[from] == '"') & (base[std::max(to, uint64_t{1}) - 1] == '"');
}

// Bit i is the parity of the set bits at or below bit i.
uint64_t prefix_parity(uint64_t bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  bits ^= bits << 32;
  return bits;
}

// Parses the records of `bytes` that end in a line feed other than its last byte from 64-byte
// masks of separators, line feeds, quotes, carriage returns and bytes outside ASCII. A record is
// cut at every separator into pieces (the last ends at the line feed, or at a carriage return right
// before it); that cut is the record's split when every piece holds no quote or is one quoted field
// (a quote at each end, none inside, so no separator was inside quotes and no quote is doubled).
// That holds exactly when every quote of the record has a piece's start or end next to it but not
// both (a piece of one quote), and every piece holds an even number of quotes, which the masks
// answer for a whole block at once: the parity of the quotes before each separator and line feed
// equals their parity at the record's start. A record whose cut is not its split, with the wrong
// field count or a very long field takes the record-by-record road, which names its fault. Answers
// where the records it did not reach start; `line` is then the line number of the first.
Result<uint64_t> parse_masked_records(std::string_view bytes, uint64_t& line, uint8_t delimiter,
                                      uint64_t field_count, std::span<const uint64_t> field_map,
                                      std::span<CsvColumnBuilder> builders, CsvScratch& scratch) {
  const char* const base = bytes.data();
  const uint64_t size = bytes.size();
  const auto separator = static_cast<char>(delimiter);
  // The fields the map reads, in field order.
  BlockVector<FieldRead> reads;
  for (uint64_t field = 0; field < field_count; ++field) {
    const uint64_t output = field_map[field];
    if (output != CSV_UNREAD_FIELD) reads.push_back(FieldRead{field, field_push_for(builders[output].kind), &builders[output]});
  }
  // The record being read: its first `field_count` separators' positions, the separators, quotes
  // and whether a byte outside ASCII was seen.
  BlockVector<uint64_t> stops(field_count);
  uint64_t count = 0;
  bool record_quotes = false;
  bool record_high = false;
  // Whether a quote of the record so far sits where a quoted field cannot end or start.
  bool record_misplaced = false;
  // The parity of the quotes before the record, and before the block being read.
  uint64_t record_parity = 0;
  uint64_t parity_carry = 0;
  // Whether the byte before the block ends a piece (the data's start counts).
  uint64_t delimiter_carry = 1;
  uint64_t record_start = 0;
  const auto piece_from = [&](uint64_t field) { return field == 0 ? record_start : stops[field - 1] + 1; };
  const auto piece_to = [&](uint64_t field, uint64_t end) { return field + 1 == field_count ? end : stops[field]; };
  const auto take_separators = [&](uint64_t bits, uint64_t block) {
    for (; bits != 0; bits &= bits - 1) {
      if (count < field_count) stops[count] = block + static_cast<uint64_t>(__builtin_ctzll(bits));
      ++count;
    }
  };
  const auto finish_record = [&](uint64_t feed) -> Result<void> {
    uint64_t end = feed;
    if (end > record_start && base[end - 1] == '\r') --end;
    const bool split = count + 1 == field_count && end - record_start <= CSV_MAX_FIELD_BYTES && !record_misplaced;
    if (!split) {
      return parse_csv_record(bytes.substr(record_start, end - record_start), line, delimiter, field_count, field_map,
                              builders, scratch);
    }
    for (const FieldRead& read : reads) {
      uint64_t from = piece_from(read.field);
      uint64_t to = piece_to(read.field, end);
      const bool quoted = record_quotes && looks_quoted(base, from, to);
      if (quoted) {
        ++from;
        --to;
      }
      const std::string_view content(base + from, to - from);
      ColumnBuilder& builder = read.builder->builder;
      if (content.empty()) {
        push_null(builder);
        continue;
      }
      // Most fields have the bytes after them that a word-at-a-time read of a number needs.
      const bool padded = from + CSV_PADDED_BYTES <= size;
      switch (read.push) {
        case FieldPush::Int:
          if (const std::optional<int64_t> value = padded ? parse_csv_int_padded(content) : parse_csv_int(content)) {
            push_int(*std::get_if<IntBuilder>(&builder), *value);
            continue;
          }
          break;
        case FieldPush::Float:
          if (const std::optional<double> value =
                  padded ? parse_csv_float_padded(content) : parse_csv_float(content)) {
            push_float(*std::get_if<FloatBuilder>(&builder), *value);
            continue;
          }
          break;
        case FieldPush::Str:
          if (!record_high) {
            std::get_if<StrBuilder>(&builder)->push(content);
            continue;
          }
          break;
        case FieldPush::Checked: break;
      }
      Result<void> pushed = push_csv_field(*read.builder, CsvField{quoted, false, content}, line, scratch.text);
      if (!pushed) return pushed;
    }
    return {};
  };
  const auto byte_at = [&](uint64_t position) { return position < size ? base[position] : '\0'; };
  for (uint64_t block = 0; block < size; block += 64) {
    const CsvByteMasks masks = csv_byte_masks(base + block, std::min<uint64_t>(64, size - block), separator);
    uint64_t separators = masks.separators;
    uint64_t quotes = masks.quotes;
    uint64_t high = masks.high;
    // Where pieces end: separators, line feeds and carriage returns right before a line feed; the
    // two bytes after the block say whether its last byte is one.
    const char next = byte_at(block + 64);
    const uint64_t next_feed = next == '\n' ? 1 : 0;
    const uint64_t next_ends =
        next == separator || next == '\n' || (next == '\r' && byte_at(block + 65) == '\n') ? 1 : 0;
    uint64_t delimiters = masks.separators | masks.line_feeds;
    const uint64_t returns = masks.carriage_returns & ((masks.line_feeds >> 1) | (next_feed << 63));
    const uint64_t before_end = ((delimiters | returns) >> 1) | (next_ends << 63);
    const uint64_t after_start = (delimiters << 1) | delimiter_carry;
    delimiter_carry = delimiters >> 63;
    uint64_t misplaced = masks.quotes & (~(before_end | after_start) | (before_end & after_start));
    const uint64_t parity = prefix_parity(masks.quotes) ^ parity_carry;
    parity_carry = uint64_t{0} - (parity >> 63);
    for (uint64_t feeds = masks.line_feeds; feeds != 0; feeds &= feeds - 1) {
      const int bit = __builtin_ctzll(feeds);
      // The bytes before this line feed belong to the record it ends.
      const uint64_t below = (uint64_t{1} << bit) - 1;
      take_separators(separators & below, block);
      separators &= ~below;
      record_quotes = record_quotes || (quotes & below) != 0;
      quotes &= ~below;
      record_high = record_high || (high & below) != 0;
      high &= ~below;
      const uint64_t through = below | (uint64_t{1} << bit);
      record_misplaced = record_misplaced || (misplaced & below) != 0 ||
                         ((parity ^ (uint64_t{0} - record_parity)) & delimiters & through) != 0;
      misplaced &= ~below;
      delimiters &= ~through;
      const uint64_t position = block + static_cast<uint64_t>(bit);
      // The last line feed of the bytes is left to the line rule: its line may be the final empty one.
      if (position + 1 >= size) return record_start;
      Result<void> parsed = finish_record(position);
      if (!parsed) return std::move(parsed).error();
      ++line;
      record_start = position + 1;
      count = 0;
      record_quotes = false;
      record_high = false;
      record_misplaced = false;
      record_parity = (parity >> bit) & 1;
    }
    take_separators(separators, block);
    record_quotes = record_quotes || quotes != 0;
    record_high = record_high || high != 0;
    record_misplaced = record_misplaced || misplaced != 0 ||
                       ((parity ^ (uint64_t{0} - record_parity)) & delimiters) != 0;
  }
  return record_start;
}

}  // namespace

Result<std::vector<CellRef>> parse_csv_chunk(std::string_view bytes, bool ends_file, uint64_t first_line,
                                             uint8_t delimiter, const Schema& fields,
                                             std::span<const uint64_t> projection, std::span<const uint64_t> field_map,
                                             std::optional<uint64_t> records) {
  std::vector<CsvColumnBuilder> builders;
  builders.reserve(projection.size());
  const uint64_t expected =
      projection.empty() ? 0 : records ? std::min<uint64_t>(*records, BLOCK_LANES) : csv_records_upto_block(bytes);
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
