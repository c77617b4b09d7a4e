/*
 * Finds the metadata block at the end of a file image and decodes it from Thrift's compact
 * protocol into columns and row groups. read_parquet_footer locates the block, parse_file_meta
 * walks its top struct, and nested structs go through read_compact_struct with a callback that
 * returns true for a field it consumed and false for one it leaves unread. Schema elements first
 * become SchemaElementMeta, which leaf_column checks and choose_kind maps to an engine kind and
 * conversion. The parsing helpers share one CompactReader that remembers failure, so what they
 * return counts only after reader.failed() has been checked.
 */
#include "io/parquet_meta.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "io/parquet_thrift.h"
#include "utf8.h"

namespace tarvik {

namespace {

// The logical annotation of a schema element (its LogicalType union), reduced to what the type
// rules look at.
enum class Annotation : uint8_t { Date = 0, Time = 1, Timestamp = 2, Integer = 3, String = 4, Other = 5, Absent = 255 };

// Converted types that the type rules look at.
enum ConvertedType : int32_t {
  CONVERTED_DATE = 6,
  CONVERTED_TIME_MILLIS = 7,
  CONVERTED_TIME_MICROS = 8,
  CONVERTED_TIMESTAMP_MILLIS = 9,
  CONVERTED_TIMESTAMP_MICROS = 10,
  CONVERTED_UINT_8 = 11,
  CONVERTED_UINT_16 = 12,
  CONVERTED_UINT_32 = 13,
  CONVERTED_UINT_64 = 14,
};

// REPEATED is listed so that leaf_column can refuse it with its own message; values outside these
// three are reported as a missing repetition mode.
enum Repetition : int32_t { REPETITION_REQUIRED = 0, REPETITION_OPTIONAL = 1, REPETITION_REPEATED = 2 };

// Multipliers that bring a stored time unit to nanoseconds; a column already in nanoseconds uses
// 1.
constexpr int64_t NANOS_PER_MILLI = 1'000'000;
constexpr int64_t NANOS_PER_MICRO = 1'000;

// One schema element as read, before any check. The optionals keep "absent" apart from 0, which is
// a real value: physical type 0 is BOOLEAN and repetition 0 is REQUIRED.
struct SchemaElementMeta {
  std::string name;
  std::optional<int32_t> physical_type;
  std::optional<int32_t> repetition;
  std::optional<int32_t> converted_type;
  Annotation annotation = Annotation::Absent;
  // Used only under a Time or Timestamp annotation; converted types bring their own fixed scale in
  // choose_kind.
  int64_t unit_scale = NANOS_PER_MILLI;
  bool is_signed = true;
  int64_t child_count = 0;
};

ByteString copy_bytes(std::string_view bytes) { return ByteString(bytes.begin(), bytes.end()); }

// TimeUnit union: MILLIS, MICROS or NANOS sets the scale; other members leave it.
void parse_time_unit(CompactReader& reader, int64_t& scale) {
  read_compact_struct(reader, [&](const FieldHeader& field) {
    // The member's value must be consumed even though its id alone carries the meaning, or the
    // next field header would be read from the wrong place.
    skip_compact_value(reader, field.type);
    if (field.id == 1) scale = NANOS_PER_MILLI;
    if (field.id == 2) scale = NANOS_PER_MICRO;
    if (field.id == 3) scale = 1;
    return true;
  });
}

// TimeType or TimestampType: only the unit is kept.
void parse_time_type(CompactReader& reader, int64_t& scale) {
  // Milliseconds hold when the unit field is absent, is not a struct, or names an unknown unit.
  scale = NANOS_PER_MILLI;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    if (field.id != 2 || field.type != COMPACT_STRUCT) return false;
    parse_time_unit(reader, scale);
    return true;
  });
}

// IntType: only isSigned is kept; its value is the field header's boolean type code.
void parse_int_type(CompactReader& reader, bool& is_signed) {
  // An integer annotation that omits the flag counts as signed.
  is_signed = true;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    if (field.id != 2) return false;
    // No value is read here, because the compact protocol keeps a struct's boolean field entirely
    // in its header.
    is_signed = field.type == COMPACT_BOOL_TRUE;
    return true;
  });
}

// The LogicalType union: the member present decides the annotation; unknown members leave it.
void parse_logical_type(CompactReader& reader, SchemaElementMeta& element) {
  // Set before the union is read, so an annotation of an unknown sort ends as Other rather than
  // Absent. choose_kind has no rule for either, so such a column falls back on its converted type
  // and physical type.
  element.annotation = Annotation::Other;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    switch (field.id) {
      case 1:
        skip_compact_value(reader, field.type);
        element.annotation = Annotation::String;
        return true;
      case 6:
        skip_compact_value(reader, field.type);
        element.annotation = Annotation::Date;
        return true;
      case 7:
      case 8:
        parse_time_type(reader, element.unit_scale);
        element.annotation = field.id == 7 ? Annotation::Time : Annotation::Timestamp;
        return true;
      case 10:
        parse_int_type(reader, element.is_signed);
        element.annotation = Annotation::Integer;
        return true;
      default: return false;
    }
  });
}

// A name must be UTF-8; the reader fails otherwise.
void read_name(CompactReader& reader, std::string& name) {
  const std::string_view bytes = read_compact_binary(reader);
  // Tested before the UTF-8 check so that a failed read is not reported as a bad name.
  if (reader.failed()) return;
  if (!is_valid_utf8(bytes)) return reader.fail(MSG_SCHEMA_NAME_UTF8);
  name.assign(bytes);
}

// Fields may come in any order and may be missing; leaf_column later decides which absences are
// errors. After a failure the element is only partly filled, and parse_schema drops it.
SchemaElementMeta parse_schema_element(CompactReader& reader) {
  SchemaElementMeta element;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    switch (field.id) {
      case 1: element.physical_type = read_compact_i32(reader); return true;
      case 3: element.repetition = read_compact_i32(reader); return true;
      case 4: read_name(reader, element.name); return true;
      case 5: element.child_count = read_compact_i64(reader); return true;
      case 6: element.converted_type = read_compact_i32(reader); return true;
      case 10: parse_logical_type(reader, element); return true;
      default: return false;
    }
  });
  return element;
}

// An empty optional never equals a number, so an element without a converted type matches none of
// the rules.
bool converted_is(const SchemaElementMeta& element, int32_t converted) { return element.converted_type == converted; }

// The kind and conversion of a leaf whose physical type passed the checks; the first matching rule
// of its physical type wins.
void choose_kind(const SchemaElementMeta& element, ParquetColumn& column) {
  const Annotation annotation = element.annotation;
  switch (column.physical_type) {
    case PARQUET_BOOLEAN: column.kind = Kind::Bool; column.conv = ValueConv::plain(); return;
    case PARQUET_INT32:
      if (annotation == Annotation::Date || converted_is(element, CONVERTED_DATE)) {
        column.kind = Kind::Date; column.conv = ValueConv::plain();
      } else if (annotation == Annotation::Time) {
        // The annotation's unit goes before the converted type. A stored 1500 with unit MILLIS has
        // scale 1'000'000 and stands for 1'500'000'000 ns.
        column.kind = Kind::Time; column.conv = ValueConv::scale_by(element.unit_scale);
      } else if (converted_is(element, CONVERTED_TIME_MILLIS)) {
        column.kind = Kind::Time; column.conv = ValueConv::scale_by(NANOS_PER_MILLI);
      } else if ((annotation == Annotation::Integer && !element.is_signed) || converted_is(element, CONVERTED_UINT_8) ||
                 converted_is(element, CONVERTED_UINT_16) || converted_is(element, CONVERTED_UINT_32)) {
        // Either mark is enough to make the column unsigned. The bytes FF FF FF FF mean
        // 4'294'967'295 here, but -1 under the plain rule below.
        column.kind = Kind::Int; column.conv = ValueConv::unsigned32();
      } else {
        column.kind = Kind::Int; column.conv = ValueConv::plain();
      }
      return;
    case PARQUET_INT64:
      // Order decides when both forms are present: a Timestamp annotation in NANOS gives scale 1
      // even beside a converted type of TIMESTAMP_MICROS. With MICROS, a stored 5 stands for 5'000
      // ns.
      if (annotation == Annotation::Timestamp) {
        column.kind = Kind::Timestamp; column.conv = ValueConv::scale_by(element.unit_scale);
      } else if (converted_is(element, CONVERTED_TIMESTAMP_MILLIS)) {
        column.kind = Kind::Timestamp; column.conv = ValueConv::scale_by(NANOS_PER_MILLI);
      } else if (converted_is(element, CONVERTED_TIMESTAMP_MICROS)) {
        column.kind = Kind::Timestamp; column.conv = ValueConv::scale_by(NANOS_PER_MICRO);
      } else if (annotation == Annotation::Time) {
        column.kind = Kind::Time; column.conv = ValueConv::scale_by(element.unit_scale);
      } else if (converted_is(element, CONVERTED_TIME_MICROS)) {
        column.kind = Kind::Time; column.conv = ValueConv::scale_by(NANOS_PER_MICRO);
      } else if ((annotation == Annotation::Integer && !element.is_signed) ||
                 converted_is(element, CONVERTED_UINT_64)) {
        column.kind = Kind::Int; column.conv = ValueConv::unsigned64();
      } else {
        column.kind = Kind::Int; column.conv = ValueConv::plain();
      }
      return;
    case PARQUET_FLOAT: column.kind = Kind::Float; column.conv = ValueConv::widen_f32(); return;
    case PARQUET_DOUBLE: column.kind = Kind::Float; column.conv = ValueConv::plain(); return;
    // Only BYTE_ARRAY gets here, since leaf_column has refused the other types; it becomes Str
    // with or without a String annotation.
    default: column.kind = Kind::Str; column.conv = ValueConv::plain(); return;
  }
}

EngineError named_error(std::string_view pattern, const std::string& name) {
  return EngineError::format(fill_message(pattern, {name}));
}

Result<ParquetColumn> leaf_column(const SchemaElementMeta& element) {
  // An element with children is a group, not a leaf. This catches groups that slip past the root's
  // count check in parse_schema.
  if (element.child_count != 0) return EngineError::format(std::string(MSG_NESTED_SCHEMA));
  if (!element.repetition) return named_error(MSG_NO_REPETITION, element.name);
  if (*element.repetition == REPETITION_REPEATED) return named_error(MSG_REPEATED_FIELD, element.name);
  if (*element.repetition != REPETITION_REQUIRED && *element.repetition != REPETITION_OPTIONAL)
    return named_error(MSG_NO_REPETITION, element.name);
  if (!element.physical_type) return named_error(MSG_NO_TYPE, element.name);
  const int32_t type = *element.physical_type;
  // Leaves types 0, 1, 2, 4, 5 and 6. This must come before choose_kind, whose default branch
  // would turn any other number into Str.
  if (type == PARQUET_INT96 || type == PARQUET_FIXED_LEN_BYTE_ARRAY || type < 0 || type > PARQUET_BYTE_ARRAY)
    return EngineError::format(fill_message(MSG_PHYSICAL_TYPE, {element.name, std::to_string(type)}));
  ParquetColumn column;
  column.name = element.name;
  column.physical_type = type;
  column.nullable = *element.repetition == REPETITION_OPTIONAL;
  choose_kind(element, column);
  return column;
}

// The schema list: the root, then one leaf per column. Replaces `columns` when it is well formed.
void parse_schema(CompactReader& reader, std::vector<ParquetColumn>& columns) {
  const ListHeader list = read_list_header(reader);
  if (reader.failed()) return;
  if (list.element_type != COMPACT_STRUCT) return reader.fail(MSG_SCHEMA_NOT_STRUCT);
  if (list.count == 0) return reader.fail(MSG_EMPTY_SCHEMA);
  // Every element takes at least one byte, so no honest count exceeds the bytes left.
  std::vector<SchemaElementMeta> elements;
  // The count comes from the file, so it is capped before memory is reserved: a claim of a billion
  // elements with 200 bytes left reserves 200 slots.
  elements.reserve(static_cast<size_t>(std::min<uint64_t>(list.count, reader.remaining())));
  for (uint64_t index = 0; index < list.count && !reader.failed(); ++index)
    elements.push_back(parse_schema_element(reader));
  if (reader.failed()) return;
  // In a flat schema the root's children are all the other elements: 4 elements need a root count
  // of 3. A root with 1 child that itself has 2 also lists 4 elements, and fails since 1 is not 3.
  // front() is valid because an empty list was refused above.
  if (static_cast<uint64_t>(elements.front().child_count) != list.count - 1) return reader.fail(MSG_NESTED_SCHEMA);
  std::vector<ParquetColumn> parsed;
  parsed.reserve(elements.size() - 1);
  for (size_t index = 1; index < elements.size(); ++index) {
    Result<ParquetColumn> column = leaf_column(elements[index]);
    // The column's error is handed to the reader, which is how it reaches parse_file_meta from a
    // function that returns nothing.
    if (!column) return reader.fail(std::move(column).error());
    parsed.push_back(std::move(column).value());
  }
  columns = std::move(parsed);
}

void parse_statistics(CompactReader& reader, ColumnChunkMeta& chunk) {
  // The older pair (fields 1 and 2) and the newer pair (5 and 6) are gathered first, so the choice
  // below does not depend on their order in the file.
  std::optional<ByteString> max, min, max_value, min_value;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    switch (field.id) {
      case 1: max = copy_bytes(read_compact_binary(reader)); return true;
      case 2: min = copy_bytes(read_compact_binary(reader)); return true;
      case 3: chunk.null_count = read_compact_i64(reader); return true;
      case 5: max_value = copy_bytes(read_compact_binary(reader)); return true;
      case 6: min_value = copy_bytes(read_compact_binary(reader)); return true;
      case 7: chunk.is_max_value_exact = field.type == COMPACT_BOOL_TRUE; return true;
      case 8: chunk.is_min_value_exact = field.type == COMPACT_BOOL_TRUE; return true;
      default: return false;
    }
  });
  // The newer bound is preferred, separately for each side. These lines must copy before the moves
  // below, which would leave an emptied byte string behind a still engaged optional.
  chunk.min = min_value ? min_value : min;
  chunk.max = max_value ? max_value : max;
  chunk.min_value = std::move(min_value);
  chunk.max_value = std::move(max_value);
}

// Numbers are stored as read, without a range check. A missing codec stays 0, which is
// uncompressed, and a missing dictionary offset stays empty rather than 0.
ColumnChunkMeta parse_column_meta(CompactReader& reader) {
  ColumnChunkMeta chunk;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    switch (field.id) {
      case 4: chunk.codec = read_compact_i32(reader); return true;
      case 7: chunk.total_compressed_size = read_compact_i64(reader); return true;
      case 9: chunk.data_page_offset = read_compact_i64(reader); return true;
      case 11: chunk.dictionary_page_offset = read_compact_i64(reader); return true;
      case 12: parse_statistics(reader, chunk); return true;
      default: return false;
    }
  });
  return chunk;
}

void parse_column_chunk(CompactReader& reader, std::vector<ColumnChunkMeta>& chunks) {
  std::optional<ColumnChunkMeta> meta;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    if (field.id != 3) return false;
    meta = parse_column_meta(reader);
    return true;
  });
  // Checked first so that an earlier error is not replaced by the complaint about absent metadata;
  // nothing is appended in either case.
  if (reader.failed()) return;
  if (!meta) return reader.fail(MSG_CHUNK_NO_META);
  chunks.push_back(std::move(*meta));
}

// A list of structures whose element type must be 12, else the reader fails with `not_struct`;
// `read_element` reads each element.
template <class ReadElement>
void read_struct_list(CompactReader& reader, std::string_view not_struct, ReadElement read_element) {
  const ListHeader list = read_list_header(reader);
  if (reader.failed()) return;
  // Tested whatever the count, so an empty list of another element type is refused too.
  if (list.element_type != COMPACT_STRUCT) return reader.fail(not_struct);
  // Every element takes at least one byte, so a failed reader ends a long count at once.
  for (uint64_t index = 0; index < list.count && !reader.failed(); ++index) read_element();
}

RowGroupMeta parse_row_group(CompactReader& reader) {
  RowGroupMeta group;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    if (field.id == 1) {
      read_struct_list(reader, MSG_CHUNK_NOT_STRUCT, [&] { parse_column_chunk(reader, group.chunks); });
    } else if (field.id == 3) {
      group.num_rows = read_compact_i64(reader);
    } else {
      return false;
    }
    return true;
  });
  return group;
}

void parse_row_groups(CompactReader& reader, std::vector<RowGroupMeta>& row_groups) {
  // A group cut short by a failure is still appended; parse_file_meta then returns the error and
  // drops the whole result.
  read_struct_list(reader, MSG_ROW_GROUP_NOT_STRUCT, [&] { row_groups.push_back(parse_row_group(reader)); });
}

uint32_t load_u32_le(const uint8_t* bytes) {
  // Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more shifted by
  // 24 would not fit a signed int. Bytes 2C 01 00 00 give 300 on any host byte order.
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

Result<ParquetFileMeta> parse_file_meta(std::span<const uint8_t> metadata) {
  CompactReader reader(metadata);
  ParquetFileMeta meta;
  bool has_schema = false;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    if (field.id == 2) {
      parse_schema(reader, meta.columns);
      has_schema = true;
    } else if (field.id == 4) {
      parse_row_groups(reader, meta.row_groups);
    } else {
      return false;
    }
    return true;
  });
  if (reader.failed()) return reader.error();
  if (!has_schema) return EngineError::format(std::string(MSG_NO_SCHEMA));
  // Chunks are matched to columns by position, so every group needs exactly one per column. The
  // check waits until the whole struct is read because row groups could precede the schema.
  for (const RowGroupMeta& group : meta.row_groups) {
    if (group.chunks.size() != meta.columns.size()) return EngineError::format(std::string(MSG_CHUNK_COUNT));
  }
  return meta;
}

Result<ParquetFileMeta> read_parquet_footer(std::span<const uint8_t> file) {
  const size_t length = file.size();
  const auto is_magic = [](const uint8_t* at) { return std::memcmp(at, PARQUET_MAGIC.data(), PARQUET_MAGIC.size()) == 0; };
  // Twelve bytes are the least that hold both markers and the 4-byte length. The size test must
  // come first, as it keeps the marker reads and the subtractions within the file.
  if (length < 12 || !is_magic(file.data()) || !is_magic(file.data() + length - 4))
    return EngineError::format(std::string(MSG_NOT_PARQUET));
  const uint64_t metadata_length = load_u32_le(file.data() + length - 8);
  // Keeps the start offset below from wrapping under zero. In a 1000-byte file the length sits at
  // 992, so metadata of 300 bytes spans 692 to 992.
  if (metadata_length > length - 8) return EngineError::format(std::string(MSG_METADATA_PAST_FILE));
  return parse_file_meta(file.subspan(length - 8 - metadata_length, metadata_length));
}

}  // namespace tarvik
