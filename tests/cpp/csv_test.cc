// The CSV byte layer, the chunk parse and the pipeline source's morsels, row cap and open checks.
#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "csv_fixtures.h"
#include "flatten.h"
#include "io/csv/infer.h"
#include "io/csv/parse.h"
#include "io/csv/read.h"
#include "io/csv/records.h"
#include "kernel_columns.h"
#include "pipeline/source/csv.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::CsvFile;
using testing::WorkersFor;
using testing::int_values_of;

std::vector<std::string> all_lines(std::string_view data, bool keep_final_empty = false) {
  std::vector<std::string> lines;
  CsvLines walk(data, 0, keep_final_empty);
  while (std::optional<std::string_view> line = walk.next()) lines.emplace_back(*line);
  return lines;
}

std::vector<std::string> str_values_of(const CellRef& column) {
  FlatStrs flat = flatten_vector_strs(column.get());
  std::vector<std::string> out;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    out.push_back(flat.validity[row] ? std::string(flat.values[row]) : "<null>");
  }
  return out;
}

std::string numbered_records(uint64_t count) {
  std::string data = "n,s\n";
  for (uint64_t n = 0; n < count; ++n) data += std::to_string(n) + ",x\n";
  return data;
}

const Schema NUMBERED = {{"n", Kind::Int}, {"s", Kind::Str}};

TEST(CsvLines, LineRuleTable) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(all_lines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(all_lines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(all_lines("a\n\n"), (Lines{"a"}));
  EXPECT_EQ(all_lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(all_lines("a\n\n\n"), (Lines{"a", ""}));
  EXPECT_EQ(all_lines("a\n\r"), (Lines{"a"}));
  EXPECT_EQ(all_lines("a\rb\n"), (Lines{"a\rb"}));
  // A chunk that does not end the file keeps its empty last line as a record.
  EXPECT_EQ(all_lines("a\n\n", true), (Lines{"a", ""}));
}

TEST(CsvRecords, SplitsFieldsAndCollapsesDoubledQuotes) {
  std::vector<CsvField> fields;
  std::string owned;
  ASSERT_TRUE(split_csv_record("x,\"y\"\"z\",", ',', 7, fields).ok());
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].content, "x");
  EXPECT_TRUE(fields[1].quoted && fields[1].doubled_quotes);
  EXPECT_EQ(*csv_field_text(fields[1], 7, owned), "y\"z");
  EXPECT_TRUE(fields[2].empty());
  ASSERT_TRUE(split_csv_record("", ',', 1, fields).ok());
  EXPECT_EQ(fields.size(), 1u);
  ASSERT_TRUE(split_csv_record(" \"a\"", ',', 1, fields).ok());
  EXPECT_EQ(fields[0].content, " \"a\"");

  const struct {
    std::string_view record;
    std::string_view message;
  } failures[] = {{"\"abc", CSV_UNTERMINATED_QUOTE}, {"\"a\"b", CSV_AFTER_CLOSING_QUOTE}, {"\"ab\"\"", CSV_UNTERMINATED_QUOTE}};
  for (const auto& failure : failures) {
    Result<void> split = split_csv_record(failure.record, ',', 9, fields);
    ASSERT_FALSE(split.ok()) << failure.record;
    EXPECT_EQ(split.error().text(), failure.message);
    EXPECT_EQ(split.error().csv_line(), 9u);
  }
  const CsvField bad{false, false, "\xff"};
  EXPECT_EQ(csv_field_text(bad, 4, owned).error().text(), CSV_NOT_UTF8);
}

// Short records are split from masks of their separators and quotes, long ones field by field.
// A short record must split as it does with one long field appended: the same fields, then the
// long one, or the same error.
TEST(CsvRecords, ShortAndLongRecordsSplitAlike) {
  std::mt19937 random(122);
  const std::string_view pieces[] = {"a", "bc", ",", ",", "\"", "\"\"", " ", "\t", "é", std::string_view("\0", 1), "xyz"};
  const std::string tail(300, 'q');
  std::vector<CsvField> short_fields;
  std::vector<CsvField> long_fields;
  for (const char delimiter : {',', '\t', '\0'}) {
    for (int round = 0; round < 4000; ++round) {
      std::string record;
      const size_t length = random() % 90;
      while (record.size() < length) record += pieces[random() % std::size(pieces)];
      if (round % 50 == 0) record.resize(std::min<size_t>(record.size(), 256));
      while (round % 50 == 0 && record.size() < 256) record += 'w';
      const std::string extended = record + delimiter + tail;
      const Result<void> short_split = split_csv_record(record, static_cast<uint8_t>(delimiter), 3, short_fields);
      const Result<void> long_split = split_csv_record(extended, static_cast<uint8_t>(delimiter), 3, long_fields);
      ASSERT_EQ(short_split.ok(), long_split.ok()) << record;
      if (!short_split.ok()) {
        EXPECT_EQ(short_split.error().text(), long_split.error().text()) << record;
        continue;
      }
      ASSERT_EQ(short_fields.size() + 1, long_fields.size()) << record;
      for (size_t index = 0; index < short_fields.size(); ++index) {
        EXPECT_EQ(short_fields[index].content, long_fields[index].content) << record;
        EXPECT_EQ(short_fields[index].quoted, long_fields[index].quoted) << record;
        EXPECT_EQ(short_fields[index].doubled_quotes, long_fields[index].doubled_quotes) << record;
      }
      EXPECT_EQ(long_fields.back().content, tail);
    }
  }
}

// Decimals of every length around the one-pass reading's limits (16 bytes, 2^53) read as the
// correctly rounded parse of the same text; an exponent or a second point leaves that reading.
TEST(CsvValues, FloatsReadAsTheCorrectlyRoundedParse) {
  std::mt19937_64 random(53);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const size_t length = 1 + random() % 20;
    const size_t point = random() % (length + 2);
    for (size_t index = 0; index < length; ++index) {
      if (index == point) body += '.';
      body += static_cast<char>('0' + (round % 7 == 0 ? 9 : random() % 10));
    }
    if (round % 13 == 0) body += "e-3";
    if (round % 17 == 0) body.insert(body.size() / 2, ".");
    const bool negative = round % 2 == 1;
    double expected = 0.0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), expected);
    const bool parses = error == std::errc() && end == body.data() + body.size();
    const std::string text = (negative ? "-" : "") + body;
    const std::optional<double> read = parse_csv_float(text);
    ASSERT_EQ(read.has_value(), parses) << body;
    if (parses) EXPECT_EQ(*read, negative ? -expected : expected) << body;
    // The word-at-a-time reading, with digits and points after the text that must not count.
    const std::string padded = text + "7.5,3.25\n99.125,8";
    const std::optional<double> read_padded = parse_csv_float_padded(std::string_view(padded.data(), text.size()));
    ASSERT_EQ(read_padded.has_value(), parses) << body;
    if (parses) EXPECT_EQ(*read_padded, *read) << body;
  }
}

// The word-at-a-time integer reading agrees with the plain one on every length, sign and stray byte.
TEST(CsvValues, PaddedIntsReadAsThePlainParse) {
  std::mt19937_64 random(64);
  const std::string alphabet = "0123456789+-./:a ";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t length = 1 + random() % 20;
    for (size_t index = 0; index < length; ++index) {
      // Mostly digits, so that most texts are numbers.
      text += random() % 8 == 0 ? alphabet[random() % alphabet.size()] : static_cast<char>('0' + random() % 10);
    }
    const std::string padded = text + "1234567890123456";
    EXPECT_EQ(parse_csv_int_padded(std::string_view(padded.data(), text.size())), parse_csv_int(text)) << text;
  }
}

TEST(CsvRecords, QuotedValuesAreCappedInMessages) {
  EXPECT_EQ(quote_csv_value("a\tb"), "\"a\\tb\"");
  const std::string long_value = std::string(255, 'x') + "é" + std::string(100, 'y');
  const std::string quoted = quote_csv_value(long_value);
  // The cut backs off to the start of the two-byte character that crosses 256 bytes.
  EXPECT_EQ(quoted, "\"" + std::string(255, 'x') + "\"… (357 bytes)");
}

TEST(CsvParse, ProjectionOrderAndUnreadFields) {
  const Schema schema = {{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Str}};
  const std::vector<uint64_t> projection = {2, 0};
  const std::vector<uint64_t> map = csv_field_map(3, projection);
  // Field b is split but never parsed or validated.
  Result<std::vector<CellRef>> columns = parse_csv_chunk("1,oops,x\n2,\xff,y\n", true, 2, ',', schema, projection, map);
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(str_values_of((*columns)[0]), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(int_values_of((*columns)[1]), (std::vector<int64_t>{1, 2}));

  // The same empty last line is a record inside the file and nothing at its end.
  const std::vector<uint64_t> first = {0};
  EXPECT_TRUE(parse_csv_chunk("1,2,x\n\n", true, 2, ',', schema, first, csv_field_map(3, first)).ok());
  Result<std::vector<CellRef>> inside = parse_csv_chunk("1,2,x\n\n", false, 2, ',', schema, first, csv_field_map(3, first));
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().to_string(), "csv parse error at line 3: expected 3 fields, found 1");
  // A field too many fails even when the extra field would not be read.
  EXPECT_EQ(parse_csv_chunk("1,2,x,4\n", true, 5, ',', schema, first, csv_field_map(3, first)).error().to_string(),
            "csv parse error at line 5: expected 3 fields, found 4");
}

// The chunk parse, which splits records from byte masks, against the record-by-record road on
// records built from pieces that quote well and badly, hold separators inside quotes, doubled
// quotes, bytes outside ASCII and carriage returns (before a line feed or inside a field), some
// long enough to cross the masks' 64-byte blocks: the same values, or the same first error.
TEST(CsvParse, MaskedRecordsParseAsRecordByRecord) {
  const Schema schema = {{"s", Kind::Str}, {"n", Kind::Int}, {"f", Kind::Float}, {"t", Kind::Str}};
  const std::vector<const char*> texts = {"ab", "", "\"\"", "\"a,b\"", "\"x\"\"y\"", "\"q\"z", "\"open", "a\"b",
                                          "\"", "\"\xc3\xa9\"", "\xc3\xa9", "\xff", "\"\xff\"", "x,y", "a\r",
                                          "\"q\"\r", "\"\r\"",
                                          "\"a quoted piece long enough to carry its record over a 64-byte boundary\""};
  const std::vector<const char*> ints = {"12", "", "-7", "\"42\"", "1.5", "\"\"", "99999999", "+3"};
  const std::vector<const char*> floats = {"2.5", "", "7", ".25", "1e3", "\"8.125\"", "x", "12345678.87654321"};
  const std::vector<uint64_t> projection = {0, 1, 2, 3};
  const std::vector<uint64_t> map = csv_field_map(4, projection);
  std::mt19937_64 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string data;
    const uint64_t records = 1 + random() % 12;
    for (uint64_t record = 0; record < records; ++record) {
      // Mostly well-formed records, so that a chunk often gets far before its first fault.
      const bool clean = random() % 4 != 0;
      data += clean ? texts[random() % 3] : texts[random() % texts.size()];
      data += ',';
      data += clean ? ints[random() % 3] : ints[random() % ints.size()];
      data += ',';
      data += clean ? floats[random() % 4] : floats[random() % floats.size()];
      data += ',';
      data += clean ? texts[random() % 3] : texts[random() % texts.size()];
      data += random() % 5 == 0 ? "\r\n" : "\n";
    }
    const uint64_t first_line = 1 + random() % 100;
    Result<std::vector<CellRef>> masked = parse_csv_chunk(data, true, first_line, ',', schema, projection, map);

    std::vector<CsvColumnBuilder> builders;
    for (const Field& field : schema) builders.push_back(std::move(new_csv_column_builder(field.kind)).value());
    CsvScratch scratch;
    CsvLines lines(data, 0);
    uint64_t line = first_line;
    std::optional<std::string> error;
    while (const std::optional<std::string_view> record = lines.next()) {
      Result<void> parsed = parse_csv_record(*record, line++, ',', 4, map, builders, scratch);
      if (!parsed) {
        error = parsed.error().to_string();
        break;
      }
    }
    ASSERT_EQ(masked.ok(), !error.has_value()) << data;
    if (error) {
      EXPECT_EQ(masked.error().to_string(), *error) << data;
      continue;
    }
    std::vector<CellRef> reference;
    for (CsvColumnBuilder& builder : builders) reference.push_back(finish_csv_column_builder(std::move(builder)));
    EXPECT_EQ(str_values_of((*masked)[0]), str_values_of(reference[0])) << data;
    EXPECT_EQ(int_values_of((*masked)[1]), int_values_of(reference[1])) << data;
    const FlatFloats got = flatten_vector_floats((*masked)[2].get());
    const FlatFloats want = flatten_vector_floats(reference[2].get());
    EXPECT_EQ(std::vector<double>(got.values.begin(), got.values.end()),
              std::vector<double>(want.values.begin(), want.values.end())) << data;
    EXPECT_EQ(str_values_of((*masked)[3]), str_values_of(reference[3])) << data;
  }
}

TEST(CsvSource, MorselsFollowTheRecordCount) {
  const struct {
    uint64_t records;
    uint64_t morsels;
  } cases[] = {{0, 0}, {2048, 1}, {2049, 2}, {4096, 2}};
  for (const auto& c : cases) {
    CsvFile file(numbered_records(c.records));
    auto source = open_csv_source(file.path(), CsvOptions{}, NUMBERED, {"n"}, std::nullopt);
    ASSERT_TRUE(source.ok());
    EXPECT_EQ((*source)->morsel_count(), c.morsels) << c.records;
    uint64_t rows = 0;
    for (uint64_t morsel = 0; morsel < c.morsels; ++morsel) {
      Result<Batch> batch = (*source)->read_morsel(morsel);
      ASSERT_TRUE(batch.ok());
      rows += batch->rows;
    }
    EXPECT_EQ(rows, c.records);
  }
}

// The parallel count of a scan's records (spans counted piece by piece, then searched for morsel
// starts) against the serial one, with spans smaller and larger than a counted piece, records long
// enough to leave pieces without a line feed, and the final-line rules at the end of the data.
TEST(CsvSource, ParallelCountFindsTheSerialMorsels) {
  std::string long_records = "n,s\n";
  for (uint64_t n = 0; n < 9000; ++n) {
    long_records += std::to_string(n) + "," + std::string(n % 700 == 0 ? 9000 : n % 7, 'x') + "\n";
  }
  const std::vector<std::string> files = {numbered_records(6144), numbered_records(6145) + "\r\n",
                                          numbered_records(4100).substr(0, numbered_records(4100).size() - 1),
                                          long_records};
  const CsvParallelSizes saved = csv_parallel_sizes();
  for (const std::string& data : files) {
    CsvFile file(data);
    std::vector<std::vector<int64_t>> serial;
    {
      WorkersFor one(1);
      auto source = open_csv_source(file.path(), CsvOptions{}, NUMBERED, {"n"}, std::nullopt);
      ASSERT_TRUE(source.ok());
      for (uint64_t morsel = 0; morsel < (*source)->morsel_count(); ++morsel) {
        Result<Batch> batch = (*source)->read_morsel(morsel);
        ASSERT_TRUE(batch.ok());
        serial.push_back(int_values_of(std::get<ColumnRef>(batch->columns[0]).borrowed_cell()));
      }
    }
    for (const uint64_t span : {100, 4096, 5000, 70000}) {
      csv_parallel_sizes().count_bytes = 1;
      csv_parallel_sizes().count_span_bytes = span;
      WorkersFor four(4);
      auto source = open_csv_source(file.path(), CsvOptions{}, NUMBERED, {"n"}, std::nullopt);
      csv_parallel_sizes() = saved;
      ASSERT_TRUE(source.ok());
      ASSERT_EQ((*source)->morsel_count(), serial.size()) << span;
      for (uint64_t morsel = 0; morsel < serial.size(); ++morsel) {
        Result<Batch> batch = (*source)->read_morsel(morsel);
        ASSERT_TRUE(batch.ok()) << span << " " << morsel;
        EXPECT_EQ(int_values_of(std::get<ColumnRef>(batch->columns[0]).borrowed_cell()), serial[morsel]) << span << " " << morsel;
      }
    }
  }
}

TEST(CsvSource, RowCapAndCompleteness) {
  CsvFile file(numbered_records(100));
  const struct {
    uint64_t cap;
    uint64_t morsels;
    bool complete;
  } cases[] = {{0, 0, false}, {5, 1, false}, {100, 1, true}, {1000, 1, true}};
  for (const auto& c : cases) {
    auto source = open_csv_source(file.path(), CsvOptions{}, NUMBERED, {"n"}, c.cap);
    ASSERT_TRUE(source.ok());
    EXPECT_EQ((*source)->morsel_count(), c.morsels) << c.cap;
    EXPECT_EQ((*source)->complete(), c.complete) << c.cap;
    if (c.morsels == 1) {
      Result<Batch> batch = (*source)->read_morsel(0);
      ASSERT_TRUE(batch.ok());
      EXPECT_EQ(batch->rows, std::min<uint64_t>(c.cap, 100));
    }
  }
}

TEST(CsvSource, OpenChecksAndLineNumbers) {
  CsvFile file(numbered_records(3000) + "7,x,extra\n");
  const Schema four = {{"n", Kind::Int}, {"s", Kind::Str}, {"c", Kind::Str}, {"d", Kind::Str}};
  EXPECT_EQ(open_csv_source(file.path(), CsvOptions{}, four, {"n"}, std::nullopt).error().to_string(),
            "csv parse error at line 1: expected 4 fields, found 2");
  EXPECT_EQ(open_csv_source(file.path(), CsvOptions{}, NUMBERED, {"n", "n"}, std::nullopt).error().to_string(),
            "type mismatch");
  EXPECT_EQ(open_csv_source(file.path(), CsvOptions{}, NUMBERED, {"q"}, std::nullopt).error().to_string(),
            "type mismatch");
  auto source = open_csv_source(file.path(), CsvOptions{}, NUMBERED, {}, std::nullopt);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ((*source)->read_morsel(0)->rows, 2048u);
  // Record 3001 sits on line 3002 behind the header.
  EXPECT_EQ((*source)->read_morsel(1).error().to_string(), "csv parse error at line 3002: expected 2 fields, found 3");

  CsvOptions headless;
  headless.has_header = false;
  CsvFile bare("1,x\n2,x\n" + numbered_records(2046).substr(4) + "1,x\nq,x\n");
  auto no_header = open_csv_source(bare.path(), headless, NUMBERED, {"n"}, std::nullopt);
  ASSERT_TRUE(no_header.ok());
  EXPECT_EQ((*no_header)->read_morsel(1).error().to_string(), "csv parse error at line 2050: invalid i64 value \"q\"");
}

}  // namespace
}  // namespace tarvik
