// The footer of a Parquet file: its framing, and the FileMetaData turned into the flat column list
// the reader accepts (required and optional leaves of BOOLEAN, INT32, INT64, FLOAT, DOUBLE and
// BYTE_ARRAY) with each column's engine kind and value conversion, and the row groups with what the
// page reader needs of every column chunk. Read by the planning schema, the eager read and the
// pipeline source; the result owns all it holds and outlives the file's mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "error.h"

namespace tarvik {

inline constexpr std::string_view PARQUET_MAGIC = "PAR1";

inline constexpr std::string_view MSG_NOT_PARQUET = "not a columnar interchange file";
inline constexpr std::string_view MSG_METADATA_PAST_FILE = "metadata length runs past the file";
inline constexpr std::string_view MSG_NO_SCHEMA = "file carries no schema";
inline constexpr std::string_view MSG_SCHEMA_NOT_STRUCT = "schema list element is not a struct";
inline constexpr std::string_view MSG_EMPTY_SCHEMA = "empty schema";
inline constexpr std::string_view MSG_SCHEMA_NAME_UTF8 = "schema name is not valid utf-8";
inline constexpr std::string_view MSG_NESTED_SCHEMA = "nested schemas are not supported";
inline constexpr std::string_view MSG_NO_REPETITION = "field {} lacks a repetition mode";
inline constexpr std::string_view MSG_REPEATED_FIELD = "repeated field {} is not supported";
inline constexpr std::string_view MSG_NO_TYPE = "field {} lacks a type";
inline constexpr std::string_view MSG_PHYSICAL_TYPE = "column {}: physical type {} is not supported";
inline constexpr std::string_view MSG_ROW_GROUP_NOT_STRUCT = "row-group list element is not a struct";
inline constexpr std::string_view MSG_CHUNK_NOT_STRUCT = "column-chunk list element is not a struct";
inline constexpr std::string_view MSG_CHUNK_NO_META = "column chunk lacks embedded metadata";
inline constexpr std::string_view MSG_CHUNK_COUNT = "row group column count disagrees with the schema";

// Physical types that pass the schema checks.
enum ParquetPhysicalType : int32_t {
  PARQUET_BOOLEAN = 0,
  PARQUET_INT32 = 1,
  PARQUET_INT64 = 2,
  PARQUET_INT96 = 3,
  PARQUET_FLOAT = 4,
  PARQUET_DOUBLE = 5,
  PARQUET_BYTE_ARRAY = 6,
  PARQUET_FIXED_LEN_BYTE_ARRAY = 7,
};

// How a stored value becomes an engine value. Unsigned64 takes an INT64 as stored and refuses, when
// it is read, a value of 2^63 or more, which no Int holds; Scale refuses a product outside 64 bits.
struct ValueConv {
  enum class Tag : uint8_t { Plain = 0, Unsigned32 = 1, Scale = 2, WidenF32 = 3, Unsigned64 = 4 };
  Tag tag = Tag::Plain;
  int64_t scale = 0;  // nanoseconds per stored unit, for Scale

  static ValueConv plain() { return {Tag::Plain, 0}; }
  static ValueConv unsigned32() { return {Tag::Unsigned32, 0}; }
  static ValueConv unsigned64() { return {Tag::Unsigned64, 0}; }
  static ValueConv scale_by(int64_t nanoseconds) { return {Tag::Scale, nanoseconds}; }
  static ValueConv widen_f32() { return {Tag::WidenF32, 0}; }
  bool operator==(const ValueConv&) const = default;
};

struct ParquetColumn {
  ValueConv conv;
  std::string name;
  int32_t physical_type = 0;
  bool nullable = false;
  Kind kind = Kind::Int;
};

using ByteString = std::vector<uint8_t>;

struct ColumnChunkMeta {
  std::optional<int64_t> dictionary_page_offset;
  std::optional<int64_t> null_count;
  std::optional<ByteString> min;
  std::optional<ByteString> max;
  std::optional<ByteString> min_value;
  std::optional<ByteString> max_value;
  int64_t data_page_offset = 0;
  int64_t total_compressed_size = 0;
  int32_t codec = 0;
  std::optional<bool> is_min_value_exact;
  std::optional<bool> is_max_value_exact;
};

struct RowGroupMeta {
  std::vector<ColumnChunkMeta> chunks;
  int64_t num_rows = 0;
};

struct ParquetFileMeta {
  std::vector<ParquetColumn> columns;
  std::vector<RowGroupMeta> row_groups;
};

// Checks the "PAR1" framing of a whole file and parses the metadata before its last eight bytes.
Result<ParquetFileMeta> read_parquet_footer(std::span<const uint8_t> file);
// Parses serialized FileMetaData; bytes after its closing stop byte are ignored.
Result<ParquetFileMeta> parse_file_meta(std::span<const uint8_t> metadata);

}  // namespace tarvik
