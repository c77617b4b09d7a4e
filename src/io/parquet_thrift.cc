/*
 * Reads the primitives of the compact encoding (bytes, varints, field and list headers, binaries)
 * and skips whole values of a given type. Everything passes through take, which is where bounds
 * are checked and the position advances. Failures are kept in the reader instead of being
 * returned, so the loops here test it to stop early. Skipping recurses through containers and
 * structures with a depth count that limits the stack used.
 */
#include "io/parquet_thrift.h"

#include <string>

namespace tarvik {

void CompactReader::fail(EngineError error) {
  if (!error_) error_.emplace(std::move(error));
  // Moving to the end leaves no bytes remaining, while the error check keeps a later failure from
  // replacing the first.
  position_ = length_;
}

void CompactReader::fail(std::string_view message) { fail(EngineError::format(std::string(message))); }

const uint8_t* CompactReader::take(uint64_t count) {
  if (failed()) return nullptr;
  // The 64-bit count is compared with what remains before anything is added, so a huge length can
  // neither wrap the position nor be cut by the cast.
  if (count > remaining()) {
    fail(MSG_METADATA_TRUNCATED);
    return nullptr;
  }
  const uint8_t* start = data_ + position_;
  position_ += static_cast<size_t>(count);
  return start;
}

uint8_t read_compact_byte(CompactReader& reader) {
  const uint8_t* byte = reader.take(1);
  return byte ? *byte : 0;
}

// Gathers seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. A result of 0
// may also mean failure, which only failed() tells apart.
uint64_t read_compact_varint(CompactReader& reader) {
  uint64_t value = 0;
  for (int index = 0; index < 10; ++index) {
    const uint8_t* at = reader.take(1);
    if (at == nullptr) return 0;
    const uint8_t byte = *at;
    // Nine bytes supply 63 bits, so the tenth has room for bit 63 alone and may not ask for
    // another byte.
    if (index == 9) {
      if (byte & 0x80) {
        reader.fail(MSG_VARINT_OVERFLOW);
        return 0;
      }
      return value | (uint64_t{byte} & 1) << 63;
    }
    value |= uint64_t{byte & 0x7Fu} << (7 * index);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the tenth byte always ends the loop
}

// The high nibble is a step from the previous id and the low nibble the type: after id 3, byte
// 0x25 means id 5, type 5. A zero step means that a zigzag varint with the full id follows.
FieldHeader read_field_header(CompactReader& reader, int16_t& last_id) {
  const uint8_t byte = read_compact_byte(reader);
  if (byte == 0 || reader.failed()) return {};
  FieldHeader header;
  header.present = true;
  header.type = byte & 0x0F;
  const uint8_t delta = byte >> 4;
  if (delta != 0) {
    header.id = static_cast<int16_t>(static_cast<uint16_t>(last_id) + delta);
  } else {
    header.id = static_cast<int16_t>(zigzag_decode(read_compact_varint(reader)));
    if (reader.failed()) return {};
  }
  last_id = header.id;
  return header;
}

ListHeader read_list_header(CompactReader& reader) {
  const uint8_t byte = read_compact_byte(reader);
  ListHeader header{static_cast<uint8_t>(byte & 0x0F), static_cast<uint64_t>(byte >> 4)};
  if (header.count == 15) header.count = read_compact_varint(reader);
  if (reader.failed()) return {};
  return header;
}

// An empty view is returned both for a zero length and for a failure.
std::string_view read_compact_binary(CompactReader& reader) {
  const uint64_t length = read_compact_varint(reader);
  const uint8_t* bytes = reader.take(length);
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)};
}

namespace {

bool is_boolean(uint8_t type) { return type == COMPACT_BOOL_TRUE || type == COMPACT_BOOL_FALSE; }

// A container element or map key/value: booleans take one byte there, unlike in a field header.
void skip_element(CompactReader& reader, uint8_t type, int depth);

void skip_value(CompactReader& reader, uint8_t type, int depth) {
  if (reader.failed()) return;
  switch (type) {
    case COMPACT_BOOL_TRUE:
    // In a field header the type code itself is the boolean's value, so there are no bytes to
    // skip.
    case COMPACT_BOOL_FALSE: return;
    case COMPACT_BYTE: reader.take(1); return;
    case COMPACT_I16:
    case COMPACT_I32:
    case COMPACT_I64: read_compact_varint(reader); return;
    case COMPACT_DOUBLE: reader.take(8); return;
    case COMPACT_BINARY: read_compact_binary(reader); return;
    default: break;
  }
  if (type < COMPACT_LIST || type > COMPACT_STRUCT) {
    reader.fail(EngineError::format(fill_message(MSG_UNKNOWN_FIELD_TYPE, {std::to_string(type)})));
    return;
  }
  if (depth >= MAX_SKIP_DEPTH) {
    reader.fail(MSG_NESTING_TOO_DEEP);
    return;
  }
  switch (type) {
    case COMPACT_LIST:
    case COMPACT_SET: {
      const ListHeader list = read_list_header(reader);
      // Every element takes at least one byte, so a failed reader ends a long count at once.
      for (uint64_t index = 0; index < list.count && !reader.failed(); ++index)
        skip_element(reader, list.element_type, depth + 1);
      return;
    }
    case COMPACT_MAP: {
      const uint64_t count = read_compact_varint(reader);
      // An empty map ends after its count and has no byte of key and value types.
      if (count == 0 || reader.failed()) return;
      const uint8_t types = read_compact_byte(reader);
      for (uint64_t index = 0; index < count && !reader.failed(); ++index) {
        skip_element(reader, types >> 4, depth + 1);
        skip_element(reader, types & 0x0F, depth + 1);
      }
      return;
    }
    default: {
      int16_t last_id = 0;
      for (;;) {
        const FieldHeader field = read_field_header(reader, last_id);
        // A failed read also gives an absent field, so this ends the loop on truncated input as
        // well as at the stop byte.
        if (!field.present) return;
        skip_value(reader, field.type, depth + 1);
      }
    }
  }
}

void skip_element(CompactReader& reader, uint8_t type, int depth) {
  if (is_boolean(type)) {
    reader.take(1);
  } else {
    skip_value(reader, type, depth);
  }
}

}  // namespace

void skip_compact_value(CompactReader& reader, uint8_t type) { skip_value(reader, type, 0); }

}  // namespace tarvik
