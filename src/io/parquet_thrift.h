// The forward-only reader of the Thrift compact encoding in which Parquet footers, page headers
// and (for their varints) hybrid run headers are written. It borrows the caller's bytes and
// allocates nothing. The metadata and page-header parsers are written from its primitives.
//
// A failed read leaves the reader failed: it keeps its first error, every later read returns 0
// (a field header reads as the stop marker) and the position no longer moves. Parsers therefore
// check failed() wherever a value decides what they do next, and before trusting a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"

namespace tarvik {

inline constexpr std::string_view MSG_METADATA_TRUNCATED = "metadata truncated";
inline constexpr std::string_view MSG_VARINT_OVERFLOW = "varint overflow";
inline constexpr std::string_view MSG_UNKNOWN_FIELD_TYPE = "unknown metadata field type {}";
inline constexpr std::string_view MSG_NESTING_TOO_DEEP = "metadata nesting too deep";

// Containers and structures nested deeper than this are refused while skipping, so that a hostile
// file cannot exhaust the stack.
inline constexpr int MAX_SKIP_DEPTH = 64;

// Compact type codes.
enum CompactType : uint8_t {
  COMPACT_BOOL_TRUE = 1,
  COMPACT_BOOL_FALSE = 2,
  COMPACT_BYTE = 3,
  COMPACT_I16 = 4,
  COMPACT_I32 = 5,
  COMPACT_I64 = 6,
  COMPACT_DOUBLE = 7,
  COMPACT_BINARY = 8,
  COMPACT_LIST = 9,
  COMPACT_SET = 10,
  COMPACT_MAP = 11,
  COMPACT_STRUCT = 12,
};

struct FieldHeader {
  bool present = false;  // false for the stop marker
  uint8_t type = 0;
  int16_t id = 0;
};

struct ListHeader {
  uint8_t element_type = 0;
  uint64_t count = 0;
};

class CompactReader {
 public:
  CompactReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  explicit CompactReader(std::span<const uint8_t> bytes) : CompactReader(bytes.data(), bytes.size()) {}

  size_t position() const noexcept { return position_; }
  size_t length() const noexcept { return length_; }
  size_t remaining() const noexcept { return length_ - position_; }
  const uint8_t* data() const noexcept { return data_; }

  bool failed() const noexcept { return error_.has_value(); }
  // The first error met; only when failed().
  const EngineError& error() const { return *error_; }
  // Records a failure found by a caller (the first one wins) and stops the reader.
  void fail(EngineError error);
  void fail(std::string_view message);

  // Consumes `count` bytes and returns where they start, or fails with "metadata truncated".
  const uint8_t* take(uint64_t count);

 private:
  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
  std::optional<EngineError> error_;
};

uint8_t read_compact_byte(CompactReader& reader);
// An unsigned LEB128 varint of at most ten bytes; bits 1-6 of a tenth byte are ignored.
uint64_t read_compact_varint(CompactReader& reader);

inline int64_t zigzag_decode(uint64_t value) {
  return static_cast<int64_t>((value >> 1) ^ (~(value & 1) + 1));
}
// Zigzag varints cut to the width of their field.
inline int32_t read_compact_i32(CompactReader& reader) {
  return static_cast<int32_t>(zigzag_decode(read_compact_varint(reader)));
}
inline int64_t read_compact_i64(CompactReader& reader) { return zigzag_decode(read_compact_varint(reader)); }

// Reads a field header relative to `last_id` and moves `last_id` to the id read.
FieldHeader read_field_header(CompactReader& reader, int16_t& last_id);
// A list or set header: element type in the low nibble, count in the high nibble or (15) a varint.
ListHeader read_list_header(CompactReader& reader);
// A binary value: a varint length and the bytes, borrowed from the reader's data.
std::string_view read_compact_binary(CompactReader& reader);
// Skips one whole value of the type, nested values included.
void skip_compact_value(CompactReader& reader, uint8_t type);

// Reads the fields of one structure up to its stop byte, with an id sequence of its own. `read_field`
// takes each field header and returns whether it read the value; a field it leaves is skipped.
template <class ReadField>
void read_compact_struct(CompactReader& reader, ReadField read_field) {
  int16_t last_id = 0;
  for (FieldHeader field; (field = read_field_header(reader, last_id)).present;) {
    if (!read_field(field)) skip_compact_value(reader, field.type);
  }
}

}  // namespace tarvik
