/*
 * Exercises the Parquet reader from the bottom up: compact Thrift decoding, footer and schema
 * parsing, page headers, decompression, and finally the walk that turns a column chunk into pages.
 * Input is either spelled out byte by byte or built with CompactWriter and the testing fixtures,
 * then handed straight to the reader function concerned. Many cases sit in tables that pair the
 * input with a single outcome string, holding either the decoded value or the exact error text, so
 * rewording an error message breaks them. The later groups depend on the earlier layers, so a
 * fault in the compact reader tends to show up in footer and page tests too.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "io/parquet.h"
#include "io/parquet_codec.h"
#include "io/parquet_meta.h"
#include "io/parquet_pages.h"
#include "io/parquet_thrift.h"
#include "parquet_fixtures.h"
#include "parquet_value_fixtures.h"

namespace tarvik {
namespace {

using testing::ChunkSpec;
using testing::CompactWriter;
using testing::LeafSpec;
using testing::PageSpec;
using Bytes = testing::ParquetBytes;
using testing::failure_of;
using testing::format;

// Takes ints so that tables can list plain hex literals. Each value is cut to its low eight bits,
// so a number outside 0 to 255 would silently become another byte.
Bytes byte_list(std::initializer_list<int> values) {
  Bytes out;
  for (int value : values) out.push_back(static_cast<uint8_t>(value));
  return out;
}

// --- Compact reader ------------------------------------------------------------------------------

TEST(ParquetThrift, FieldHeadersTakeDeltasOrZigzagIdsAndWrap) {
  // The high four bits of a header byte are the id delta and the low four the type. 0x15 therefore
  // means one past the last id, type 5. A zero delta says that the id follows as a zigzag varint,
  // so 0x05 0x04 is type 5 with id 2.
  struct Case {
    Bytes bytes;
    int16_t last_id;
    std::vector<std::pair<int16_t, uint8_t>> fields;  // id, type of each header before the stop
  };
  const std::vector<Case> cases = {
      {byte_list({0x00}), 7, {}},
      {byte_list({0x15, 0x15, 0x00}), 0, {{1, 5}, {2, 5}}},
      {byte_list({0x05, 0x04, 0x00}), 0, {{2, 5}}},
      {byte_list({0x26, 0x00}), 32767, {{-32767, 6}}},  // 32767 + 2 wraps in 16 bits
  };
  for (const Case& c : cases) {
    CompactReader reader(c.bytes);
    int16_t last_id = c.last_id;
    std::vector<std::pair<int16_t, uint8_t>> read;
    // read_field_header updates last_id through the reference, and the next delta is added to it,
    // so one variable has to live across the whole struct. The stop byte yields a header that is
    // not present, which ends the loop.
    for (FieldHeader field; (field = read_field_header(reader, last_id)).present;) read.push_back({field.id, field.type});
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(read, c.fields);
    // The stop byte must not touch last_id. The case with no fields starts at 7 and has to end at
    // 7.
    EXPECT_EQ(last_id, c.fields.empty() ? c.last_id : c.fields.back().first);
    // The stop byte counts as consumed, so the reader ends just behind the struct.
    EXPECT_EQ(reader.position(), c.bytes.size());
  }
}

TEST(ParquetThrift, VarintsOfTenBytesAndTheirFailures) {
  // Nine bytes of seven bits each fill bits 0 to 62, which leaves only bit 63 for the tenth byte.
  const Bytes nine_high = byte_list({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  struct Case {
    Bytes bytes;
    std::string outcome;  // the value, or the error
  };
  const auto with_last = [&](int last) {
    Bytes bytes = nine_high;
    bytes.push_back(static_cast<uint8_t>(last));
    return bytes;
  };
  // In 0xAC 0x02 the low seven bits give 44 and the second byte adds 2 * 128, making 300. As a
  // tenth byte, 0x01 and 0x7F give the same value because bits above 63 are dropped. 0x81 is
  // refused since its high bit asks for an eleventh byte.
  const std::vector<Case> cases = {
      {byte_list({0x00}), "0"},
      {byte_list({0xAC, 0x02}), "300"},
      {with_last(0x01), "18446744073709551615"},
      {with_last(0x7F), "18446744073709551615"},
      {with_last(0x81), format("varint overflow")},
      {byte_list({0x80}), format("metadata truncated")},
      {{}, format("metadata truncated")},
  };
  for (const Case& c : cases) {
    CompactReader reader(c.bytes);
    const uint64_t value = read_compact_varint(reader);
    EXPECT_EQ(reader.failed() ? reader.error().to_string() : std::to_string(value), c.outcome);
  }
}

// A skip must land exactly behind the value, or every later field would be read from the wrong
// place. Several inputs therefore end in a stray 0x55 that must stay unread.
TEST(ParquetThrift, SkipsConsumeWholeValuesOrFail) {
  struct Case {
    const char* name;
    uint8_t type;
    Bytes bytes;
    std::string outcome;  // bytes consumed, or the error
  };
  // The length decodes to 2^64 - 1 with a single byte behind it. Adding that length to the read
  // position would wrap round to a small number, so the bound has to be checked against the bytes
  // that remain.
  Bytes huge_binary = byte_list({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x61});
  // A list header holds the count in its high four bits and the element type in the low four. 0x31
  // is three booleans of one byte each, 4 bytes in all; a count of 15 means the real count follows
  // as a varint, so 0xF1 0x03 makes it 5. A boolean struct member is different: its value is in
  // the field header, so 0x11 0x00 is a complete struct of 2 bytes.
  const std::vector<Case> cases = {
      {"three booleans", 9, byte_list({0x31, 1, 2, 1, 0x55}), "4"},
      {"three booleans, long count", 9, byte_list({0xF1, 0x03, 1, 2, 1, 0x55}), "5"},
      {"two of three booleans", 9, byte_list({0x31, 1, 2}), format("metadata truncated")},
      {"two of three, long count", 9, byte_list({0xF1, 0x03, 1, 2}), format("metadata truncated")},
      {"empty list", 9, byte_list({0x05, 0x55}), "1"},
      {"map of i32 to binary", 11, byte_list({0x02, 0x58, 0x02, 0x01, 0x61, 0x04, 0x00}), "7"},
      {"double", 7, Bytes(8, 0), "8"},
      {"struct with a boolean member", 12, byte_list({0x11, 0x00}), "2"},
      {"struct member of type 13", 12, byte_list({0x1D, 0x00}), format("unknown metadata field type 13")},
      {"type 0", 0, byte_list({0x00}), format("unknown metadata field type 0")},
      {"binary one byte past the data", 8, byte_list({0x02, 0x61}), format("metadata truncated")},
      {"binary of length near 2^64", 8, huge_binary, format("metadata truncated")},
  };
  for (const Case& c : cases) {
    CompactReader reader(c.bytes);
    skip_compact_value(reader, c.type);
    EXPECT_EQ(reader.failed() ? reader.error().to_string() : std::to_string(reader.position()), c.outcome) << c.name;
  }
}

// Each byte of these inputs opens another level, so nesting grows as fast as the input does. A
// recursive skip without a depth limit could run out of stack here, which is why an ordinary error
// is demanded.
TEST(ParquetThrift, HostileNestingStopsAtABoundedDepth) {
  // FileMetaData field 1 holding 100,000 lists nested one in another.
  Bytes metadata = byte_list({0x19});
  // Read as a list header, 0x19 means one element of type 9, which is again a list. The first 0x19
  // is read as a field header instead: id delta 1, type 9.
  metadata.insert(metadata.end(), 100'000, 0x19);
  EXPECT_EQ(failure_of(parse_file_meta(metadata)), format("metadata nesting too deep"));
  Bytes structs(100'000, 0x1C);  // struct members holding structs
  EXPECT_EQ(failure_of(parse_file_meta(structs)), format("metadata nesting too deep"));
}

// --- Footer and file metadata ------------------------------------------------------------------

std::vector<LeafSpec> two_leaves() { return {{"a", 1, 0}, {"b", 6, 1}}; }

// The file ends with a four-byte little-endian metadata length followed by the four-byte magic.
// The smallest frame is thus 12 bytes, counting the leading magic, which is why 11 bytes are
// refused before any length is read.
TEST(ParquetFooter, FramingAndMetadataLength) {
  const Bytes metadata = testing::file_metadata(two_leaves(), {{4, 0}, {4, 0}}, 0);
  const Bytes good = testing::parquet_file({}, metadata);
  EXPECT_EQ(failure_of(read_parquet_footer(good)), "ok");
  Bytes bad_tail = good;
  bad_tail.back() = 'X';
  Bytes pad_only = testing::parquet_file({}, {});
  // Overwrites only the length field, which starts 8 bytes before the end, and leaves the rest of
  // the good file as it is.
  const auto with_length = [&](uint32_t length) {
    Bytes file = good;
    const size_t at = file.size() - 8;
    for (int index = 0; index < 4; ++index) file[at + index] = static_cast<uint8_t>(length >> (8 * index));
    return file;
  };
  // This length puts the start of the metadata at offset 0, the furthest back it can reach. One
  // more would start before the file, so the two cases built from it sit on either side of the
  // bound.
  const uint32_t whole = static_cast<uint32_t>(good.size() - 8);
  struct Case {
    const char* name;
    Bytes file;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), format("not a columnar interchange file")},
      {"bad trailing magic", bad_tail, format("not a columnar interchange file")},
      {"empty metadata", pad_only, format("metadata truncated")},
      // n - 8 reaches back over the leading magic, which then reads as FileMetaData bytes: 'P' is
      // field 5 of type 0, which is not a type.
      {"length n - 8", with_length(whole), format("unknown metadata field type 0")},
      {"length n - 7", with_length(whole + 1), format("metadata length runs past the file")},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(read_parquet_footer(c.file)), c.outcome) << c.name;
}

// Parses a schema made of a root with one child and the given leaf, and returns the resulting
// column. If parsing fails, the test is marked as failed and a default column comes back, so the
// caller's loop can go on to its other cases.
ParquetColumn only_column(const LeafSpec& leaf, void (*annotate)(CompactWriter&) = nullptr) {
  CompactWriter writer;
  writer.list(2, 12, 2);
  writer.begin_element().binary(4, "schema").i32(5, 1).end();
  writer.begin_element().i32(1, leaf.physical_type).i32(3, leaf.repetition).binary(4, leaf.name);
  if (leaf.converted_type >= 0) writer.i32(6, leaf.converted_type);
  // The annotation callbacks write field 10, so they must run after fields 1 to 6 to keep the ids
  // ascending, and before the element is closed.
  if (annotate) annotate(writer);
  // The first end closes the leaf element and the second the file metadata. A list needs no end of
  // its own because its count is written up front.
  writer.end().end();
  Result<ParquetFileMeta> meta = parse_file_meta(writer.bytes());
  EXPECT_TRUE(meta.ok()) << failure_of(meta);
  return meta.ok() ? meta->columns.at(0) : ParquetColumn{};
}

// Returns the error text for a one-leaf schema. A negative physical type leaves field 1 out and a
// repetition_field of 0 leaves field 3 out, so a missing field can be told apart from one with a
// bad value.
std::string column_failure(const LeafSpec& leaf, int repetition_field = 1) {
  CompactWriter writer;
  writer.list(2, 12, 2);
  writer.begin_element().binary(4, "schema").i32(5, 1).end();
  writer.begin_element();
  if (leaf.physical_type >= 0) writer.i32(1, leaf.physical_type);
  if (repetition_field) writer.i32(3, leaf.repetition);
  writer.binary(4, leaf.name).end().end();
  return failure_of(parse_file_meta(writer.bytes()));
}

// Field 10 is the logical type, a union in which the member id picks the type: 8 is TIMESTAMP. Its
// field 2 is a further union for the unit, where member 2 means microseconds. Each begin needs its
// own end, hence four.
void timestamp_micros(CompactWriter& writer) { writer.begin(10).begin(8).boolean(1, true).begin(2).begin(2).end().end().end().end(); }
// Leaves out the unit member, which the type table expects to be taken as milliseconds.
void timestamp_no_unit(CompactWriter& writer) { writer.begin(10).begin(8).boolean(1, false).end().end(); }
// Member 7 is TIME, and unit member 3 stands for nanoseconds.
void time_annotation(CompactWriter& writer) { writer.begin(10).begin(7).begin(2).begin(3).end().end().end().end(); }
// Member 10 is INTEGER. Its bit width is a single byte, compact type 3, and not an i32, so header
// and value are written separately.
void unsigned_integer(CompactWriter& writer) { writer.begin(10).begin(10).field(1, 3).byte(16).boolean(2, false).end().end(); }
void decimal_annotation(CompactWriter& writer) { writer.begin(10).begin(5).i32(1, 2).i32(2, 9).end().end(); }

// Times and timestamps are brought to nanoseconds, so the factor follows the stored unit:
// 1'000'000 for milliseconds, 1'000 for microseconds and 1 for nanoseconds. A stored
// TIMESTAMP_MICROS of 5 becomes 5'000.
TEST(ParquetFooter, TypeTableGivesKindsAndConversions) {
  struct Case {
    const char* name;
    LeafSpec leaf;
    void (*annotate)(CompactWriter&);
    Kind kind;
    ValueConv conv;
    bool nullable;
  };
  // A leaf reads as name, physical type, repetition and, optionally, converted type. Where both
  // kinds of annotation are given, the converted type decides: DATE with a TIME annotation stays a
  // Date. Decimals get no scaling and keep the kind of their physical type.
  const std::vector<Case> cases = {
      {"bool", {"x", 0, 0}, nullptr, Kind::Bool, ValueConv::plain(), false},
      {"optional UINT_16", {"x", 1, 1, 12}, nullptr, Kind::Int, ValueConv::unsigned32(), true},
      {"INT32 unsigned annotation", {"x", 1, 0}, unsigned_integer, Kind::Int, ValueConv::unsigned32(), false},
      {"INT32 plain", {"x", 1, 0}, nullptr, Kind::Int, ValueConv::plain(), false},
      {"DATE with a TIME annotation", {"x", 1, 0, 6}, time_annotation, Kind::Date, ValueConv::plain(), false},
      {"INT32 TIME nanos", {"x", 1, 0}, time_annotation, Kind::Time, ValueConv::scale_by(1), false},
      {"TIME_MILLIS", {"x", 1, 0, 7}, nullptr, Kind::Time, ValueConv::scale_by(1'000'000), false},
      {"TIMESTAMP micros", {"x", 2, 0}, timestamp_micros, Kind::Timestamp, ValueConv::scale_by(1'000), false},
      {"TIMESTAMP without unit", {"x", 2, 0}, timestamp_no_unit, Kind::Timestamp, ValueConv::scale_by(1'000'000), false},
      {"TIMESTAMP_MICROS", {"x", 2, 0, 10}, nullptr, Kind::Timestamp, ValueConv::scale_by(1'000), false},
      {"TIME_MICROS", {"x", 2, 0, 8}, nullptr, Kind::Time, ValueConv::scale_by(1'000), false},
      {"INT64 DECIMAL", {"x", 2, 0, 5}, nullptr, Kind::Int, ValueConv::plain(), false},
      {"FLOAT", {"x", 4, 1}, nullptr, Kind::Float, ValueConv::widen_f32(), true},
      {"DOUBLE", {"x", 5, 0}, nullptr, Kind::Float, ValueConv::plain(), false},
      {"BYTE_ARRAY", {"x", 6, 0}, nullptr, Kind::Str, ValueConv::plain(), false},
      {"BYTE_ARRAY DECIMAL", {"x", 6, 0}, decimal_annotation, Kind::Str, ValueConv::plain(), false},
  };
  for (const Case& c : cases) {
    const ParquetColumn column = only_column(c.leaf, c.annotate);
    EXPECT_EQ(column.kind, c.kind) << c.name;
    EXPECT_EQ(column.conv, c.conv) << c.name;
    EXPECT_EQ(column.nullable, c.nullable) << c.name;
    EXPECT_EQ(column.name, "x") << c.name;
  }
}

// Repetition 0 is required, 1 optional and 2 repeated. A value of 3 names no mode and is reported
// just like a missing field, whereas 2 is understood and refused with a message of its own.
TEST(ParquetFooter, SchemaRefusals) {
  EXPECT_EQ(column_failure({"ts", 3, 0}), format("column ts: physical type 3 is not supported"));
  EXPECT_EQ(column_failure({"f", 7, 1}), format("column f: physical type 7 is not supported"));
  EXPECT_EQ(column_failure({"g", 9, 1}), format("column g: physical type 9 is not supported"));
  EXPECT_EQ(column_failure({"r", 1, 3}), format("field r lacks a repetition mode"));
  EXPECT_EQ(column_failure({"r", 1, 2}), format("repeated field r is not supported"));
  EXPECT_EQ(column_failure({"r", 1, 0}, 0), format("field r lacks a repetition mode"));
  EXPECT_EQ(column_failure({"t", -1, 0}), format("field t lacks a type"));

  struct Case {
    const char* name;
    Bytes metadata;
    std::string outcome;
  };
  // The root claims two children although three elements follow it. In a flat schema every element
  // after the root is its direct child, so the mismatch is reported as nesting.
  CompactWriter nested;
  nested.list(2, 12, 4);
  nested.begin_element().i32(5, 2).end();
  for (int index = 0; index < 3; ++index) nested.begin_element().i32(1, 1).i32(3, 0).end();
  nested.end();
  CompactWriter bad_name;
  bad_name.list(2, 12, 1).begin_element().binary(4, "\xff").end().end();
  CompactWriter root_only;
  root_only.list(2, 12, 1).begin_element().binary(4, "r").end().end();
  CompactWriter three_chunks;
  testing::write_schema(three_chunks, two_leaves());
  // Row groups are field 4 of the file metadata, and the column chunks are field 1 of a row group.
  three_chunks.list(4, 12, 1).begin_element().list(1, 12, 3);
  for (int index = 0; index < 3; ++index) three_chunks.begin_element().begin(3).end().end();
  three_chunks.end().end();
  CompactWriter no_meta;
  testing::write_schema(no_meta, two_leaves());
  no_meta.list(4, 12, 1).begin_element().list(1, 12, 1).begin_element().binary(1, "f").end().end().end();
  // The row-group list is empty and its element type is i32. The expected error shows that the
  // element type is checked even when there are no elements, and before the absence of a schema is
  // noticed.
  CompactWriter no_schema_then_bad;
  no_schema_then_bad.i32(1, 1).list(4, 5, 0).end();
  // In the hand-written rows 0x29 is field 2 holding a list. 0x15 then announces one i32 and 0x0C
  // no structs at all. A lone root is accepted, so a file without columns is not an error.
  const std::vector<Case> cases = {
      {"root of 2 over 4 elements", nested.bytes(), format("nested schemas are not supported")},
      {"name not utf-8", bad_name.bytes(), format("schema name is not valid utf-8")},
      {"schema list of i32", byte_list({0x29, 0x15, 0x00}), format("schema list element is not a struct")},
      {"empty schema", byte_list({0x29, 0x0C, 0x00}), format("empty schema")},
      {"root only", root_only.bytes(), "ok"},
      {"three chunks for two columns", three_chunks.bytes(), format("row group column count disagrees with the schema")},
      {"chunk without metadata", no_meta.bytes(), format("column chunk lacks embedded metadata")},
      {"row groups of i32 before any schema", no_schema_then_bad.bytes(), format("row-group list element is not a struct")},
      {"no schema", byte_list({0x15, 0x02, 0x00}), format("file carries no schema")},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(parse_file_meta(c.metadata)), c.outcome) << c.name;
}

// The element count comes from the file and may be far larger than the data could hold, so memory
// must grow with the elements really read. Here 23 zero bytes follow the 7 header bytes; each is
// the stop byte of an empty struct, and after those the data runs out.
TEST(ParquetFooter, HugeSchemaCountFailsWithoutReservingIt) {
  // 2^31 schema elements announced in a 30-byte footer.
  Bytes metadata = byte_list({0x29, 0xFC, 0x80, 0x80, 0x80, 0x80, 0x08});
  while (metadata.size() < 30) metadata.push_back(0x00);
  // ru_maxrss is the peak resident size of the process, so the difference shows how far the parse
  // raised that peak.
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(failure_of(parse_file_meta(metadata)), format("metadata truncated"));
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 1024);  // KiB
}

TEST(ParquetFooter, ChunkMetadataAndStatistics) {
  CompactWriter writer;
  testing::write_schema(writer, {{"a", 1, 1}});
  // Opens, from the outside in, the row group, its first column chunk and field 3 of that chunk,
  // the embedded metadata that the next fields belong to.
  writer.list(4, 12, 1).begin_element().list(1, 12, 1).begin_element().begin(3);
  writer.i32(4, 1).i64(7, 99).i64(9, 40).i64(11, 4);
  // Statistics hold an older pair, max and min in fields 1 and 2, and a newer pair, max_value and
  // min_value in fields 5 and 6. Only field 5 is left out, so one side has both forms and the
  // other just the old one.
  writer.begin(12).binary(1, "mx").binary(2, "mn").i64(3, 5).binary(6, "mv").boolean(7, true).boolean(8, false).end();
  // The two ends close the chunk metadata and the chunk. Field 3 written after them therefore
  // lands in the row group, where it is the row count.
  writer.end().end().i64(3, 12).end();
  writer.end();
  Result<ParquetFileMeta> meta = parse_file_meta(writer.bytes());
  ASSERT_TRUE(meta.ok()) << failure_of(meta);
  ASSERT_EQ(meta->row_groups.size(), 1u);
  EXPECT_EQ(meta->row_groups[0].num_rows, 12);
  const ColumnChunkMeta& chunk = meta->row_groups[0].chunks.at(0);
  EXPECT_EQ(chunk.codec, 1);
  EXPECT_EQ(chunk.total_compressed_size, 99);
  EXPECT_EQ(chunk.data_page_offset, 40);
  EXPECT_EQ(chunk.dictionary_page_offset, 4);
  EXPECT_EQ(chunk.null_count, 5);
  // Shows an absent value as a marker, so that it cannot be mistaken for a bound that is present
  // but empty.
  const auto text = [](const std::optional<ByteString>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
  };
  EXPECT_EQ(text(chunk.min), "mv");        // min_value wins over min
  EXPECT_EQ(text(chunk.min_value), "mv");
  EXPECT_EQ(text(chunk.max), "mx");        // only max was given
  // The fallback works in one direction only: max may be filled from either field, but max_value
  // stays absent unless its own field was written.
  EXPECT_EQ(text(chunk.max_value), "<none>");
  EXPECT_EQ(chunk.is_max_value_exact, true);
  EXPECT_EQ(chunk.is_min_value_exact, false);
}

// --- Page headers ----------------------------------------------------------------------------------

TEST(ParquetPageHeader, DefaultsAndSubheaders) {
  {
    // A type of 0, the stop byte, then one byte that must stay unread. Position 3 is where the
    // page body would begin, so reading too far here would shift the body.
    const Bytes bytes = byte_list({0x15, 0x00, 0x00, 0x99});
    CompactReader reader(bytes);
    Result<PageHeaderMeta> header = parse_page_header(reader);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->type, 0);
    EXPECT_FALSE(header->data_page_present);
    EXPECT_FALSE(header->dictionary_page_present);
    EXPECT_EQ(header->v2_state, V2_ABSENT);
    EXPECT_EQ(header->compressed_page_size, 0);
    EXPECT_EQ(reader.position(), 3u);
  }
  {
    CompactWriter writer;
    // The inner struct in field 5 holds page statistics, which have to be skipped as a whole.
    // Field 3 is left out, so the definition level encoding must come back as its default of 3,
    // which is RLE.
    writer.i32(1, 0).begin(5).i32(1, 7).i32(2, 8).begin(5).binary(1, "max").binary(2, "min").end().end().end();
    CompactReader reader(writer.bytes());
    Result<PageHeaderMeta> header = parse_page_header(reader);
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->data_page_present);
    EXPECT_EQ(header->data_num_values, 7);
    EXPECT_EQ(header->data_encoding, 8);
    EXPECT_EQ(header->definition_level_encoding, 3);
    EXPECT_EQ(reader.position(), writer.bytes().size());
  }
  // A member of -1 has to give the same state as an explicit 1, since the format treats V2 values
  // as compressed unless told otherwise. Only an explicit 0 turns that off.
  for (const auto& [member, state] : std::vector<std::pair<int, int>>{{-1, 1}, {0, 0}, {1, 1}}) {
    PageSpec page{.type = 3, .is_compressed = member};
    const Bytes bytes = testing::page_header(page, 0);
    CompactReader reader(bytes);
    Result<PageHeaderMeta> header = parse_page_header(reader);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->v2_state, state) << member;
  }
  // Even a header without fields needs its stop byte, so zero bytes count as truncated and not as
  // an empty header.
  CompactReader empty(nullptr, 0);
  EXPECT_EQ(failure_of(parse_page_header(empty)), format("metadata truncated"));
}

// --- Decompression ---------------------------------------------------------------------------------

std::string outcome_of(const Result<PageBuffer>& result) {
  // Folds both results into one string, so a table row can expect either the plain bytes or an
  // error text.
  if (!result.ok()) return result.error().to_string();
  return std::string(reinterpret_cast<const char*>(result->data()), result->size());
}

TEST(ParquetCodec, SnappyBlocksAndEveryMessage) {
  struct Case {
    const char* name;
    Bytes body;
    uint64_t expected;
    std::string outcome;
  };
  // A body starts with the plain length as a varint. The low two bits of each tag pick a literal
  // or a copy with a one, two or four-byte offset. In the overlapping case 0x00 0x61 writes one a,
  // then 0x01 0x01 copies 4 bytes from 1 back, reading bytes it has just written, to give aaaaa.
  // With only 3 bytes announced, the same copy would reach 5 and must be refused.
  const std::vector<Case> cases = {
      {"empty output", byte_list({0x00}), 0, ""},
      {"empty output announced 5", byte_list({0x00}), 5, format("snappy length disagrees with the page header")},
      {"nothing after the preamble", byte_list({0x05}), 5, format("snappy output length disagrees with its header")},
      {"overlapping copy", byte_list({0x05, 0x00, 0x61, 0x01, 0x01}), 5, "aaaaa"},
      {"copy past the expected size", byte_list({0x03, 0x00, 0x61, 0x01, 0x01}), 3,
       format("snappy output length disagrees with its header")},
      {"two-byte offset", byte_list({0x06, 0x08, 0x61, 0x62, 0x63, 0x0A, 0x03, 0x00}), 6, "abcabc"},
      {"four-byte offset", byte_list({0x04, 0x04, 0x78, 0x79, 0x07, 0x02, 0x00, 0x00, 0x00}), 4, "xyxy"},
      {"long literal", byte_list({0x03, 0xF0, 0x02, 0x61, 0x62, 0x63}), 3, "abc"},
      {"offset 0", byte_list({0x05, 0x00, 0x61, 0x01, 0x00}), 5, format("snappy back-reference out of range")},
      {"offset beyond output", byte_list({0x05, 0x00, 0x61, 0x01, 0x02}), 5, format("snappy back-reference out of range")},
      {"literal length byte missing", byte_list({0x01, 0xF0}), 1, format("snappy chunk truncated")},
      {"literal past the body", byte_list({0x03, 0x08, 0x61}), 3, format("snappy chunk truncated")},
      {"copy offset byte missing", byte_list({0x05, 0x00, 0x61, 0x01}), 5, format("snappy chunk truncated")},
      {"two-byte copy cut", byte_list({0x05, 0x00, 0x61, 0x02, 0x01}), 5, format("snappy chunk truncated")},
      {"empty body", {}, 0, format("snappy chunk truncated")},
      {"preamble of five high bytes", byte_list({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 0,
       format("snappy length varint overflow")},
      {"preamble cut after four bytes", byte_list({0x80, 0x80, 0x80, 0x80}), 0, format("snappy chunk truncated")},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(snappy_decompress(c.body, c.expected)), c.outcome) << c.name;
}

TEST(ParquetCodec, SnappyCopiesOfEveryShortOffsetAndLiteralsAroundTheWordForm) {
  // Periods below, at and above one word make overlapping copies; literals fall on either side of
  // the 16-byte form, and the last element ends right at the output's end.
  uint32_t state = 7;
  // The sequence is fixed by the seed, so a failing period and literal length can be repeated. The
  // top byte is taken because the low bits of such a generator repeat after short cycles.
  const auto next_byte = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  };
  for (size_t period : {1, 2, 3, 5, 7, 8, 9, 12, 15, 16, 17, 40}) {
    // A literal tag can hold lengths up to 60 by itself, so 61 lies just beyond that limit.
    for (size_t literal : {1, 15, 16, 17, 61}) {
      Bytes input;
      for (int round = 0; round < 12; ++round) {
        for (size_t i = 0; i < literal; ++i) input.push_back(next_byte());
        Bytes pattern(period);
        for (uint8_t& byte : pattern) byte = next_byte();
        // After the first period at least 72 repeated bytes remain, as with period 1, where the
        // run is 73 long. That is more than the 64 bytes one copy element can cover, so a run
        // cannot be finished by a single copy.
        for (size_t i = 0; i < 3 * period + 70; ++i) input.push_back(pattern[i % period]);
      }
      Result<PageBuffer> out = snappy_decompress(testing::snappy_compress(input), input.size());
      ASSERT_TRUE(out.ok()) << period << " " << literal;
      EXPECT_EQ(Bytes(out->bytes().begin(), out->bytes().end()), input) << period << " " << literal;
    }
  }
}

// Codec 0 is uncompressed, 1 is Snappy and 6 is Zstandard.
TEST(ParquetCodec, DispatchAndZstdSizes) {
  const Bytes text(1000, 'z');
  const Bytes frame = testing::zstd_compress(text);
  const Bytes empty_frame = testing::zstd_compress({});
  const auto run = [](int32_t codec, const Bytes& body, uint64_t expected) { return outcome_of(decompress_page(codec, body, expected)); };
  // For uncompressed pages the body alone sets the size; the expected size of 99 plays no part.
  EXPECT_EQ(run(0, byte_list({0x61, 0x62}), 99), "ab");
  EXPECT_EQ(run(0, {}, 5), "");
  EXPECT_EQ(run(1, byte_list({0x02, 0x04, 0x61, 0x62}), 2), "ab");
  EXPECT_EQ(run(6, frame, 1000), std::string(1000, 'z'));
  EXPECT_EQ(run(6, frame, 4000), std::string(1000, 'z'));  // a short frame is accepted
  EXPECT_EQ(run(6, frame, 999), format("zstd chunk rejected: Destination buffer is too small"));
  // Only the start of the message is compared, since the rest is worded by the zstd library.
  // Calling rfind with position 0 matches nowhere but at the beginning.
  EXPECT_EQ(run(6, byte_list({1, 2, 3, 4, 5, 6, 7, 8}), 10).rfind(format("zstd chunk rejected: "), 0), 0u);
  Result<PageBuffer> nothing = decompress_page(6, empty_frame, 0);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->size(), 0u);
  // Room for one byte is kept even when the output is empty.
  EXPECT_EQ(nothing->capacity(), 1u);
  EXPECT_EQ(run(2, {}, 0), format("compression codec 2 is not supported"));
  EXPECT_EQ(run(-1, {}, 0), format("compression codec -1 is not supported"));
  // Sizes that no page may have fail before anything is allocated.
  EXPECT_EQ(run(1, byte_list({0x00}), uint64_t{1} << 40), format("page size 1099511627776 is out of range"));
  // The size arrives as unsigned but is printed as signed, so a negative size from a header stays
  // readable in the message.
  EXPECT_EQ(run(6, frame, static_cast<uint64_t>(-5)), format("page size -5 is out of range"));
  // A frame without a declared content size gets room for what its blocks can hold, not for the
  // size the page header claims; cut short or overflowing, it still fails with the library's name.
  const Bytes unsized = testing::zstd_compress_unsized(text);
  // The checks below depend on the frame really lacking a content size, so this is settled first.
  ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  Result<PageBuffer> bounded = decompress_page(6, unsized, uint64_t{2} << 30);
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(outcome_of(bounded), std::string(1000, 'z'));
  // 2^17 bytes is 128 KiB, the most that one zstd block can hold, set against the 2 GiB the caller
  // claims.
  EXPECT_LE(bounded->capacity(), size_t{1} << 17);
  EXPECT_EQ(run(6, unsized, 999), format("zstd chunk rejected: Destination buffer is too small"));
  const Bytes cut(unsized.begin(), unsized.end() - 1);
  EXPECT_EQ(run(6, cut, uint64_t{2} << 30).rfind(format("zstd chunk rejected: "), 0), 0u);
  // A V2 page's stored levels go in front of the values.
  EXPECT_EQ(outcome_of(decompress_page_after(byte_list({0x4C}), 1, byte_list({0x02, 0x04, 0x61, 0x62}), 2)), "Lab");
}

// --- Column-chunk page walk ---------------------------------------------------------------------

std::string page_text(const PageBuffer& buffer) { return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()); }
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One chunk mixes the page kinds to fix what the walk keeps. Data pages come out in file order,
// and a later dictionary replaces an earlier one, so "two" wins although it follows a data page.
TEST(ParquetPages, WalkKeepsFileOrderAndTheLastDictionary) {
  Bytes chunk;
  testing::append_page(chunk, {.type = 2, .uncompressed_size = 3, .num_values = 1}, testing::snappy_compress(text_bytes("one")));
  testing::append_page(chunk, {.type = 0, .uncompressed_size = 4, .num_values = 2, .encoding = 8}, testing::snappy_compress(text_bytes("page")));
  // An index page is stepped over by its stored size alone, so its plain size of -7 must not cause
  // an error.
  testing::append_page(chunk, {.type = 1, .uncompressed_size = -7}, text_bytes("index bytes never read"));
  testing::append_page(chunk, {.type = 2, .uncompressed_size = 3, .num_values = 1}, testing::snappy_compress(text_bytes("two")));
  // V2: two level bytes stored as they are, then the compressed values.
  Bytes v2 = text_bytes("LL");
  const Bytes values = testing::snappy_compress(text_bytes("values"));
  v2.insert(v2.end(), values.begin(), values.end());
  // The plain size covers the levels as well: 2 level bytes and 6 bytes of values make 8. Only the
  // part behind the levels goes through the codec.
  testing::append_page(chunk, {.type = 3, .uncompressed_size = 8, .num_values = 6, .encoding = 2, .level_length = 2}, v2);
  // The chunk codec is Snappy, but this page says that its values are not compressed, so the body
  // must come back unchanged.
  testing::append_page(chunk, {.type = 3, .uncompressed_size = 5, .num_values = 5, .is_compressed = 0}, text_bytes("raw!!"));
  Result<ChunkPages> pages = collect_chunk_pages(chunk, CODEC_SNAPPY);
  ASSERT_TRUE(pages.ok()) << failure_of(pages);
  ASSERT_TRUE(pages->dictionary.has_value());
  EXPECT_EQ(page_text(*pages->dictionary), "two");
  ASSERT_EQ(pages->pages.size(), 3u);
  EXPECT_EQ(pages->pages[0].form, DataPage::Form::V1);
  EXPECT_EQ(page_text(*pages->pages[0].bytes), "page");
  EXPECT_EQ(pages->pages[0].num_values, 2);
  EXPECT_EQ(pages->pages[0].encoding, 8);
  EXPECT_EQ(pages->pages[0].definition_level_encoding, 3);
  EXPECT_EQ(pages->pages[1].form, DataPage::Form::V2);
  EXPECT_EQ(page_text(*pages->pages[1].bytes), "LLvalues");
  EXPECT_EQ(pages->pages[1].level_byte_length, 2u);
  EXPECT_EQ(pages->pages[1].encoding, 2);
  EXPECT_EQ(page_text(*pages->pages[2].bytes), "raw!!");

  Bytes dictionary_only;
  testing::append_page(dictionary_only, {.type = 2, .uncompressed_size = 1}, text_bytes("d"));
  Result<ChunkPages> only = collect_chunk_pages(dictionary_only, CODEC_UNCOMPRESSED);
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(page_text(*only->dictionary), "d");
  EXPECT_TRUE(only->pages.empty());
  // A chunk of no bytes is valid and gives neither pages nor a dictionary.
  Result<ChunkPages> none = collect_chunk_pages({}, CODEC_ZSTD);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->dictionary.has_value());
  EXPECT_TRUE(none->pages.empty());
}

TEST(ParquetPages, WalkRefusals) {
  // The stored size in the header is given separately from the body, so a header can claim more or
  // less than what really follows it.
  const auto single = [](const PageSpec& page, const Bytes& body, int64_t stored_size) {
    Bytes chunk = testing::page_header(page, stored_size);
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
  };
  struct Case {
    const char* name;
    Bytes chunk;
    int32_t codec;
    std::string outcome;
  };
  const Bytes four = text_bytes("abcd");
  // Levels have to fit both sizes. With 4 stored bytes, 5 level bytes overrun the body; with a
  // plain size of 2, 3 level bytes fit the body but not the output. A negative length gets the
  // same message as one that is too long.
  const std::vector<Case> cases = {
      {"page type 4", single({.type = 4}, four, 4), 0, format("page type 4 is not supported")},
      {"no page type", single({.type = -1}, four, 4), 0, format("page type -1 is not supported")},
      {"dictionary encoding 8", single({.type = 2, .encoding = 8}, four, 4), 0,
       format("dictionary page encoding 8 is not supported")},
      {"data page without header", single({.type = 0, .with_subheader = false}, four, 4), 0,
       format("data page lacks its header")},
      {"V2 without header", single({.type = 3, .with_subheader = false}, four, 4), 0, format("data page lacks its header")},
      {"dictionary without header", single({.type = 2, .with_subheader = false}, four, 4), 0,
       format("dictionary page lacks its header")},
      {"body one past the chunk", single({.type = 0}, four, 5), 0, format("page body runs past its chunk")},
      {"negative stored size", single({.type = 0}, four, -1), 0, format("page size -1 is out of range")},
      {"stored size of 2^40", single({.type = 0}, four, int64_t{1} << 40), 0, format("page size 1099511627776 is out of range")},
      {"negative plain size", single({.type = 0, .uncompressed_size = -4}, four, 4), 1, format("page size -4 is out of range")},
      {"plain size of 2^40", single({.type = 2, .uncompressed_size = int64_t{1} << 40}, four, 4), 6,
       format("page size 1099511627776 is out of range")},
      {"levels past the body", single({.type = 3, .uncompressed_size = 9, .level_length = 5}, four, 4), 0,
       format("page levels run past the page body")},
      {"levels past the plain size", single({.type = 3, .uncompressed_size = 2, .level_length = 3}, four, 4), 1,
       format("page levels run past the page body")},
      {"negative levels", single({.type = 3, .uncompressed_size = 4, .level_length = -1}, four, 4), 0,
       format("page levels run past the page body")},
      {"header cut", Bytes{0x15}, 0, format("metadata truncated")},
      {"codec 3", single({.type = 0}, four, 4), 3, format("compression codec 3 is not supported")},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(collect_chunk_pages(c.chunk, c.codec)), c.outcome) << c.name;
  CompactWriter with_repetition;
  // Field 8 is the V2 data page header and its field 6 the byte length of the repetition levels. A
  // single byte of them is enough for the page to be refused.
  with_repetition.i32(1, 3).i32(2, 4).i32(3, 4).begin(8).i32(6, 1).end().end();
  Bytes chunk = with_repetition.bytes();
  chunk.insert(chunk.end(), four.begin(), four.end());
  EXPECT_EQ(failure_of(collect_chunk_pages(chunk, 0)), format("repetition levels are not supported"));
}

TEST(ParquetPages, ChunkLocation) {
  Bytes chunk;
  testing::append_page(chunk, {.type = 0, .uncompressed_size = 2, .num_values = 1}, text_bytes("hi"));
  // Only the leading magic comes before the chunk and nothing follows it, so start is 4 and the
  // chunk's last byte is also the file's last.
  Bytes file = text_bytes("PAR1");
  const int64_t start = static_cast<int64_t>(file.size());
  file.insert(file.end(), chunk.begin(), chunk.end());
  const int64_t size = static_cast<int64_t>(chunk.size());
  // Wraps the three location values in a row group with one chunk, reads column 0 of group 0, and
  // returns the first page's text or the error.
  const auto read = [&](std::optional<int64_t> dictionary, int64_t data, int64_t total) {
    RowGroupMeta group;
    ColumnChunkMeta meta;
    meta.dictionary_page_offset = dictionary;
    meta.data_page_offset = data;
    meta.total_compressed_size = total;
    group.chunks.push_back(meta);
    Result<ChunkPages> pages = read_chunk_pages(file, {group}, 0, 0);
    return pages.ok() ? page_text(*pages->pages.at(0).bytes) : pages.error().to_string();
  };
  EXPECT_EQ(read(std::nullopt, start, size), "hi");       // the chunk ends exactly at the end of the file
  EXPECT_EQ(read(0, start, size), "hi");                  // offset 0 means none
  EXPECT_EQ(read(start + 1, start, size), "hi");          // not below the data page
  // The data offset is one too high here, yet reading works because a dictionary offset below it
  // marks the true start of the chunk.
  EXPECT_EQ(read(start, start + 1, size), "hi");          // starts at the dictionary page
  EXPECT_EQ(read(std::nullopt, start + 1, size), format("column chunk runs past the file"));
  EXPECT_EQ(read(std::nullopt, start, size + 1), format("column chunk runs past the file"));
  // As an unsigned number -1 is 2^64 - 1, and adding the size of 2 gives 1, which would pass a
  // plain check of the end against the file size.
  EXPECT_EQ(read(std::nullopt, -1, 2), format("column chunk runs past the file"));  // wraps
}

}  // namespace
}  // namespace tarvik
