// Builders of Parquet page pieces for the value and read tests: little-endian values, level
// sections, length-prefixed texts, data pages over copied bytes and column descriptions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/parquet_meta.h"
#include "io/parquet_pages.h"
#include "stop_message.h"

namespace tarvik::testing {

using Bytes = std::vector<uint8_t>;

// Puts the same prefix on a message that failure_of shows for a format failure, so tests compare
// whole strings rather than fragments.
inline std::string format(std::string_view message) { return "format error: " + std::string(message); }

// Takes int64_t so that signed and unsigned 32-bit values both fit, and keeps only the low 32
// bits: -1 becomes FF FF FF FF, and so does 4294967295.
inline Bytes le32(std::initializer_list<int64_t> values) {
  Bytes out;
  for (int64_t value : values)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}
inline Bytes le64(std::initializer_list<int64_t> values) {
  Bytes out;
  for (int64_t value : values)
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
  return out;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// A V1 level section: the 4-byte length, then the runs.
inline Bytes v1_levels(const Bytes& runs) { return concat({le32({static_cast<int64_t>(runs.size())}), runs}); }
// Each text is a 4-byte length and then its bytes with no terminator, so "abc" becomes 03 00 00 00
// 61 62 63.
inline Bytes texts(std::initializer_list<std::string_view> values) {
  Bytes out;
  for (std::string_view value : values) {
    const Bytes length = le32({static_cast<int64_t>(value.size())});
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// Copies the bytes, so a temporary may be passed. num_values counts slots, nulls included: levels
// 1, 0, 1, 1 over three stored values need 4. The form and the level byte length keep their
// defaults, and a V2 test sets both afterwards.
inline DataPage page_of(const Bytes& bytes, int64_t num_values, int32_t encoding = ENCODING_PLAIN,
                 int32_t level_encoding = ENCODING_RLE) {
  DataPage page;
  page.bytes = std::make_shared<const PageBuffer>(PageBuffer::copy_of(bytes));
  page.num_values = num_values;
  page.encoding = encoding;
  page.definition_level_encoding = level_encoding;
  return page;
}

// The defaults describe a required column without conversion; a nullable one makes the decoder
// expect levels in front of the values.
inline ParquetColumn column_of(int32_t physical_type, Kind kind, bool nullable = false, ValueConv conv = ValueConv::plain()) {
  ParquetColumn column;
  column.conv = conv;
  column.name = "c";
  column.physical_type = physical_type;
  column.nullable = nullable;
  column.kind = kind;
  return column;
}


}  // namespace tarvik::testing
