#include "arrow.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "budget.h"
#include "classes.h"
#include "convert.h"
#include "errors.h"
#include "kernels/table.h"
#include "mask.h"
#include "runtime.h"
#include "stream_store.h"
#include "utf8.h"

namespace tarvik::py {
namespace {

// --- Texts ---------------------------------------------------------------------------------------

constexpr const char* CAPSULE_STREAM = "arrow_array_stream";
constexpr const char* CAPSULE_SCHEMA = "arrow_schema";
constexpr const char* CAPSULE_ARRAY = "arrow_array";

constexpr const char* NO_PROTOCOL =
    "from_arrow() requires an object implementing __arrow_c_stream__ or __arrow_c_array__ (the Arrow PyCapsule "
    "Interface)";
constexpr const char* STREAM_NOT_CAPSULE = "__arrow_c_stream__() must return a PyCapsule";
constexpr const char* PAIR_NOT_TUPLE = "__arrow_c_array__() must return a (schema_capsule, array_capsule) pair";
constexpr const char* PAIR_NOT_CAPSULES = "__arrow_c_array__() must return (schema_capsule, array_capsule)";
constexpr const char* NO_GET_SCHEMA = "Arrow import: stream has no get_schema callback";
constexpr const char* NO_GET_NEXT = "Arrow import: stream has no get_next callback";
constexpr const char* GET_SCHEMA_FAILED = "Arrow import: stream get_schema failed: {}";
constexpr const char* GET_NEXT_FAILED = "Arrow import: stream get_next failed: {}";
constexpr const char* NO_LAST_ERROR_CALLBACK = "unknown error (stream provided no get_last_error callback)";
constexpr const char* UNKNOWN_ERROR = "unknown error";

constexpr const char* SCHEMA_NULL_MEMBER = "Arrow import: schema node has a NULL {}";
constexpr const char* SCHEMA_NOT_UTF8 = "Arrow import: schema {} string is not valid UTF-8";
constexpr const char* TOP_NOT_STRUCT = "from_arrow: expected a struct/table Arrow type at the top level, got format {}";
constexpr const char* SCHEMA_CHILD_NULL = "Arrow import: schema child is NULL";
constexpr const char* SCHEMA_CHILD_COUNT = "Arrow import: schema node has an invalid child count ({})";
constexpr const char* SCHEMA_NULL_CHILDREN = "Arrow import: schema node has a NULL children array";
constexpr const char* UNSUPPORTED_TYPE = "unsupported Arrow type: {}{}";
constexpr const char* TIMEZONE_AWARE =
    "from_arrow: timezone-aware timestamps are not supported (column format {}); tarvik only supports naive "
    "(timezone-free) Timestamp[ns] columns";

constexpr const char* ARRAY_PROBLEM = "Arrow import: {}";
constexpr const char* NEGATIVE_RANGE = "malformed array (offset={} and length={} must both be non-negative)";
constexpr const char* OVERSIZED_RANGE = "malformed array (offset={} and length={} exceed the addressable range)";
constexpr const char* BUFFER_COUNT = "Arrow import: expected {} buffer(s) for this column's type, array has {}";
constexpr const char* SLICED_TOP_LEVEL =
    "from_arrow: sliced struct/table arrays are not supported (top-level array.offset != 0); combine chunks or "
    "re-materialize the table before importing";
constexpr const char* MISSING_BUFFER = "Arrow import: array is missing an expected buffer";
constexpr const char* NULL_TOP_LEVEL_ROW =
    "from_arrow: sliced or null-bearing struct arrays are not supported (a top-level row is null); combine chunks / "
    "drop top-level nulls first";
constexpr const char* CHILD_COUNT = "Arrow import: batch's child count does not match the stream's schema";
constexpr const char* CHILD_NULL = "Arrow import: array child is NULL";
constexpr const char* CHILD_LENGTH = "struct child {} has length {} but the parent array's length is {}";
constexpr const char* NULL_VALUES = "Arrow import: malformed array (NULL buffer for a non-empty read)";
constexpr const char* NULL_BOOL_VALUES = "Arrow import: malformed Bool array (NULL values buffer for a non-empty read)";
constexpr const char* MALFORMED_UTF8 = "Arrow import: malformed Utf8 array ({})";
constexpr const char* NULL_OFFSETS = "NULL offsets buffer for a non-empty array";
constexpr const char* BAD_OFFSETS = "offsets are not non-negative and non-decreasing";
constexpr const char* NULL_DATA = "Arrow import: malformed Utf8 array (NULL data buffer for a non-empty string)";
constexpr const char* INVALID_UTF8 = "Arrow import: Utf8 array contains invalid UTF-8";
constexpr const char* NO_DICTIONARY = "Arrow import: dictionary-encoded column's array has no dictionary values attached";
constexpr const char* INDEX_OUT_OF_RANGE = "Arrow import: dictionary index out of range";

constexpr const char* NUL_IN_NAME = "Arrow export: column name contains a NUL byte";
constexpr const char* KIND_NOT_EXPORTED = "Arrow export does not support {}-valued Series";
constexpr const char* DATE_OUT_OF_RANGE = "Arrow export: column {} has a date outside the Date32 (i32 day count) range";
constexpr const char* UTF8_LIMIT = "Arrow export: column {} exceeds the i32 offset limit for Utf8 (\"u\") export";
constexpr const char* MEMORY_EXHAUSTED = "memory budget exhausted";

// A producer's error text is copied at most this long.
constexpr size_t LAST_ERROR_COPY_MAX = size_t{64} << 10;
// The most children a schema may claim, and the end (offset + length + 1) no array may pass: far
// beyond any real producer, and small enough that every byte count derived from them fits.
constexpr int64_t SCHEMA_CHILDREN_MAX = 1000000;
constexpr uint64_t ELEMENT_END_MAX = uint64_t{1} << 57;
// Exported buffers are aligned as the interface recommends.
constexpr std::align_val_t EXPORT_ALIGNMENT{64};

ArrowError compute_error(std::string text) { return ArrowError{ArrowError::Class::Compute, std::move(text)}; }
ArrowError type_error(std::string text) { return ArrowError{ArrowError::Class::Type, std::move(text)}; }
ArrowError memory_error() { return ArrowError{ArrowError::Class::Memory, MEMORY_EXHAUSTED}; }

PyObject* raise_arrow_error(const ArrowError& error) {
  switch (error.error_class) {
    case ArrowError::Class::Type: return PendingError(PyExc_TypeError, error.text).raise();
    case ArrowError::Class::Compute: return PendingError(compute_error_type(), error.text).raise();
    case ArrowError::Class::Memory: return convert_engine_error(EngineError::memory()).raise();
  }
  stop_unreachable("arrow error class");
}

// The text a callback stores for a consumer: the class name, a colon, a blank and the message.
std::string render_arrow_error(const ArrowError& error) {
  switch (error.error_class) {
    case ArrowError::Class::Type: return "TypeError: " + error.text;
    case ArrowError::Class::Compute: return "ComputeError: " + error.text;
    case ArrowError::Class::Memory: return "MemoryError: " + error.text;
  }
  stop_unreachable("arrow error class");
}

std::string quoted(std::string_view text) {
  std::string out;
  append_debug_str(out, text);
  return out;
}

std::string decimal(int64_t value) { return std::to_string(value); }

// --- Reading foreign memory ------------------------------------------------------------------------

// Every typed read goes through memcpy: a producer's buffers need not be aligned.
template <class T>
T load(const void* base, uint64_t index) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + index * sizeof(T), sizeof(T));
  return value;
}

bool bit_at(const uint8_t* bits, uint64_t index) { return ((bits[index >> 3] >> (index & 7)) & 1) != 0; }

// One byte per element, 1 for a set bit, of bits [offset, offset + length); `fill` for a NULL bitmap.
void bitmap_to_bytes(const void* bitmap, uint64_t offset, uint64_t length, uint8_t fill, uint8_t* out) {
  if (bitmap == nullptr || length == 0) {
    if (length != 0) std::memset(out, fill, length);
    return;
  }
  const auto* bits = static_cast<const uint8_t*>(bitmap);
  uint64_t i = 0;
  for (; i < length && ((offset + i) & 7) != 0; ++i) out[i] = bit_at(bits, offset + i);
  for (; i + 8 <= length; i += 8) {
    const uint8_t byte = bits[(offset + i) >> 3];
    for (unsigned b = 0; b < 8; ++b) out[i + b] = (byte >> b) & 1;
  }
  for (; i < length; ++i) out[i] = bit_at(bits, offset + i);
}

// Whether bits [0, length) of a bitmap are all set, tested in place.
bool all_bits_set(const void* bitmap, uint64_t length) {
  if (bitmap == nullptr) return true;
  const auto* bits = static_cast<const uint8_t*>(bitmap);
  const uint64_t whole = length / 8;
  for (uint64_t byte = 0; byte < whole; ++byte) {
    if (bits[byte] != 0xFF) return false;
  }
  for (uint64_t i = whole * 8; i < length; ++i) {
    if (!bit_at(bits, i)) return false;
  }
  return true;
}

// Strict UTF-8 with a fast path over ASCII words.
bool valid_utf8(std::string_view text) {
  size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  return is_valid_utf8(text.substr(pos));
}

// The length of the maximal prefix of a well-formed sequence at text[pos], at least 1: the span one
// U+FFFD replaces when invalid text is decoded lossily.
size_t invalid_sequence_length(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  size_t needed;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  size_t length = 1;
  for (size_t i = 0; i < needed && pos + length < text.size(); ++i) {
    const unsigned char next = byte(pos + length);
    if (next < low || next > high) break;
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t code_point;
    const size_t length = decode_utf8_char(text, pos, code_point);
    if (length != 0) {
      out.append(text.substr(pos, length));
      pos += length;
    } else {
      out += "\xEF\xBF\xBD";
      pos += invalid_sequence_length(text, pos);
    }
  }
  return out;
}

// --- Schema import ---------------------------------------------------------------------------------

ArrowResult<std::string> read_schema_string(const char* text, const char* member) {
  if (text == nullptr) return compute_error(format_message(SCHEMA_NULL_MEMBER, {member}));
  const std::string_view bytes(text);
  if (!valid_utf8(bytes)) return compute_error(format_message(SCHEMA_NOT_UTF8, {member}));
  return std::string(bytes);
}

ArrowError unsupported_arrow_type(std::string_view format) {
  std::string_view suffix;
  if (format.size() == 1) {
    switch (format[0]) {
      case 'n': suffix = " (Null)"; break;
      case 'c': suffix = " (Int8)"; break;
      case 'C': suffix = " (UInt8)"; break;
      case 's': suffix = " (Int16)"; break;
      case 'S': suffix = " (UInt16)"; break;
      case 'i': suffix = " (Int32)"; break;
      case 'I': suffix = " (UInt32)"; break;
      case 'L': suffix = " (UInt64)"; break;
      case 'e': suffix = " (Float16)"; break;
      case 'f': suffix = " (Float32)"; break;
      default: break;
    }
  }
  return type_error(format_message(UNSUPPORTED_TYPE, {format, suffix}));
}

ArrowResult<ArrowImportType> child_import_type(const ArrowSchema& child, std::string format) {
  if (child.dictionary != nullptr) {
    ArrowResult<std::string> values = read_schema_string(child.dictionary->format, "format");
    if (!values) return std::move(values).error();
    if (*values != "u" && *values != "U") return unsupported_arrow_type("dictionary<values=" + *values + ">");
    return ArrowImportType{ArrowImportTag::Dictionary, std::move(format), *values == "U"};
  }
  static constexpr std::pair<std::string_view, ArrowImportTag> PRIMITIVES[] = {
      {"l", ArrowImportTag::Int64},         {"g", ArrowImportTag::Float64},      {"b", ArrowImportTag::Bool},
      {"u", ArrowImportTag::Utf8},          {"U", ArrowImportTag::LargeUtf8},    {"tdD", ArrowImportTag::Date32},
      {"tsn:", ArrowImportTag::TimestampNs}, {"ttn", ArrowImportTag::TimeNs},
  };
  for (const auto& [text, tag] : PRIMITIVES) {
    if (format == text) return ArrowImportType{tag, {}, false};
  }
  if (format.size() > 4 && format.starts_with("tsn:")) {
    return type_error(format_message(TIMEZONE_AWARE, {quoted(format)}));
  }
  return unsupported_arrow_type(format);
}

// --- Array import ----------------------------------------------------------------------------------

struct Range {
  uint64_t offset;
  uint64_t length;
};

// The offset and length of an array, refused when negative or when their end passes what any
// buffer could hold; every product of them with an element width then fits in 64 bits.
ArrowResult<Range> array_offset_length(const ArrowArray& array) {
  if (array.offset < 0 || array.length < 0) {
    return compute_error(format_message(
        ARRAY_PROBLEM, {format_message(NEGATIVE_RANGE, {decimal(array.offset), decimal(array.length)})}));
  }
  const auto offset = static_cast<uint64_t>(array.offset);
  const auto length = static_cast<uint64_t>(array.length);
  if (length >= ELEMENT_END_MAX || offset >= ELEMENT_END_MAX - length) {
    return compute_error(format_message(
        ARRAY_PROBLEM, {format_message(OVERSIZED_RANGE, {decimal(array.offset), decimal(array.length)})}));
  }
  return Range{offset, length};
}

// Also refuses a NULL buffer array under a positive count, which the count alone would let through.
ArrowResult<void> check_buffer_count(const ArrowArray& array, int64_t expected) {
  if (array.n_buffers != expected) {
    return compute_error(format_message(BUFFER_COUNT, {decimal(expected), decimal(array.n_buffers)}));
  }
  if (array.buffers == nullptr) return compute_error(MISSING_BUFFER);
  return {};
}

// Rows reach a column builder in runs of this many, through scratch that stays in cache.
constexpr uint64_t IMPORT_RUN_ROWS = 8192;

// The validity of one run of elements for a builder: absent when the bitmap is NULL or the run holds
// no null, else one byte per element in `scratch`.
std::optional<std::span<const uint8_t>> run_validity(const void* bitmap, uint64_t first, uint64_t n,
                                                     BlockVector<uint8_t>& scratch) {
  if (bitmap == nullptr) return std::nullopt;
  scratch.resize(n);
  bitmap_to_bytes(bitmap, first, n, 1, scratch.data());
  for (uint64_t i = 0; i < n; ++i) {
    if (scratch[i] == 0) return std::span<const uint8_t>(scratch.data(), n);
  }
  return std::nullopt;
}

// Whether element `index` of an array is valid: a NULL bitmap makes every element valid.
bool element_valid(const void* bitmap, uint64_t index) {
  return bitmap == nullptr || bit_at(static_cast<const uint8_t*>(bitmap), index);
}

// Int64, TimestampNs and TimeNs (Element int64_t), Date32 (int32_t, sign-extended), Float64 and Bool
// (Element bool: one bit per value). A null slot keeps no value: the builder gets 0 there.
template <class Element, class Lane>
ArrowResult<void> import_fixed_width(const ArrowArray& child, LaneBuilder<Lane>& into, ImportBudget& budget) {
  if (ArrowResult<void> count = check_buffer_count(child, 2); !count) return count;
  ArrowResult<Range> range = array_offset_length(child);
  if (!range) return std::move(range).error();
  const uint64_t length = range->length;
  if (ArrowResult<void> room = budget.charge(length * (sizeof(Lane) + 1)); !room) return room;
  if (length == 0) return {};
  const void* values = child.buffers[1];
  if (values == nullptr) return compute_error(std::is_same_v<Element, bool> ? NULL_BOOL_VALUES : NULL_VALUES);
  if constexpr (std::is_same_v<Element, bool>) {
    // Bool values and validity are bitmaps on both sides: they move whole words at a time.
    into.extend_packed(static_cast<const uint8_t*>(values), range->offset,
                       static_cast<const uint8_t*>(child.buffers[0]), range->offset, length);
    return {};
  }
  BlockVector<Lane> lanes;
  BlockVector<uint8_t> scratch;
  for (uint64_t done = 0; done < length; done += IMPORT_RUN_ROWS) {
    const uint64_t n = std::min(IMPORT_RUN_ROWS, length - done);
    const uint64_t first = range->offset + done;
    lanes.resize(n);
    if constexpr (sizeof(Element) == sizeof(Lane)) {
      std::memcpy(lanes.data(), static_cast<const unsigned char*>(values) + first * sizeof(Element), n * sizeof(Lane));
    } else {
      for (uint64_t i = 0; i < n; ++i) lanes[i] = static_cast<Lane>(load<Element>(values, first + i));
    }
    const std::optional<std::span<const uint8_t>> validity = run_validity(child.buffers[0], first, n, scratch);
    if (validity) {
      for (uint64_t i = 0; i < n; ++i) {
        if ((*validity)[i] == 0) lanes[i] = Lane{};
      }
    }
    into.extend(lanes.data(), n, validity);
  }
  return {};
}

// Reads a Utf8 or LargeUtf8 array and hands each row to `row`: the text of a valid row, none for a
// null one. Every offset is checked before any row is read.
template <class Row>
ArrowResult<void> read_utf8_array(const ArrowArray& array, bool large, ImportBudget& budget, Row row) {
  if (ArrowResult<void> count = check_buffer_count(array, 3); !count) return count;
  ArrowResult<Range> range = array_offset_length(array);
  if (!range) return std::move(range).error();
  const uint64_t length = range->length;
  if (length == 0) return {};
  const void* offsets = array.buffers[1];
  if (offsets == nullptr) return compute_error(format_message(MALFORMED_UTF8, {NULL_OFFSETS}));
  const auto offset_at = [&](uint64_t i) -> int64_t {
    return large ? load<int64_t>(offsets, range->offset + i) : load<int32_t>(offsets, range->offset + i);
  };
  // Every offset, null rows' included, must be non-negative and non-decreasing.
  const int64_t first = offset_at(0);
  int64_t previous = first;
  if (previous < 0) return compute_error(format_message(MALFORMED_UTF8, {BAD_OFFSETS}));
  for (uint64_t i = 1; i <= length; ++i) {
    const int64_t current = offset_at(i);
    if (current < previous) return compute_error(format_message(MALFORMED_UTF8, {BAD_OFFSETS}));
    previous = current;
  }
  if (ArrowResult<void> room = budget.charge(length * (sizeof(uint64_t) + 1)); !room) return room;
  if (ArrowResult<void> room = budget.charge(static_cast<uint64_t>(previous - first)); !room) return room;
  const auto* data = static_cast<const char*>(array.buffers[2]);
  for (uint64_t i = 0; i < length; ++i) {
    if (!element_valid(array.buffers[0], range->offset + i)) {
      row(std::nullopt);
      continue;
    }
    const int64_t begin = offset_at(i);
    const int64_t end = offset_at(i + 1);
    if (end == begin) {
      row(std::string_view());
      continue;
    }
    if (data == nullptr) return compute_error(NULL_DATA);
    const std::string_view text(data + static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    if (!valid_utf8(text)) return compute_error(INVALID_UTF8);
    row(text);
  }
  return {};
}

ArrowResult<void> import_utf8_array(const ArrowArray& array, bool large, StrBuilder& into, ImportBudget& budget) {
  return read_utf8_array(array, large, budget, [&](std::optional<std::string_view> text) {
    if (text) {
      into.push(*text);
    } else {
      into.push_null();
    }
  });
}

// The decoded values of a dictionary, in one byte arena: entry i is bytes [ends[i - 1], ends[i]).
struct DictionaryEntries {
  BlockVector<char> bytes;
  BlockVector<uint64_t> ends;
  BlockVector<uint8_t> validity;

  std::string_view entry(uint64_t index) const {
    const uint64_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(bytes.data() + begin, ends[index] - begin);
  }
};

// The copy width and signedness of one dictionary index format.
struct IndexFormat {
  unsigned width;
  bool is_signed;
};

std::optional<IndexFormat> index_format_of(std::string_view format) {
  if (format.size() != 1) return std::nullopt;
  switch (format[0]) {
    case 'c': return IndexFormat{1, true};
    case 'C': return IndexFormat{1, false};
    case 's': return IndexFormat{2, true};
    case 'S': return IndexFormat{2, false};
    case 'i': return IndexFormat{4, true};
    case 'I': return IndexFormat{4, false};
    case 'l': return IndexFormat{8, true};
    case 'L': return IndexFormat{8, false};  // read as signed: 2^63 and up fail the range test
    default: return std::nullopt;
  }
}

int64_t index_at(const void* indices, IndexFormat format, uint64_t i) {
  switch (format.width) {
    case 1: return format.is_signed ? int64_t{load<int8_t>(indices, i)} : int64_t{load<uint8_t>(indices, i)};
    case 2: return format.is_signed ? int64_t{load<int16_t>(indices, i)} : int64_t{load<uint16_t>(indices, i)};
    case 4: return format.is_signed ? int64_t{load<int32_t>(indices, i)} : int64_t{load<uint32_t>(indices, i)};
    default: return load<int64_t>(indices, i);
  }
}

ArrowResult<void> import_dictionary_array(const ArrowArray& child, const ArrowImportType& type, StrBuilder& into,
                                          ImportBudget& budget) {
  if (ArrowResult<void> count = check_buffer_count(child, 2); !count) return count;
  ArrowResult<Range> range = array_offset_length(child);
  if (!range) return std::move(range).error();
  const std::optional<IndexFormat> format = index_format_of(type.index_format);
  if (!format) return unsupported_arrow_type(type.index_format);
  const uint64_t length = range->length;
  if (ArrowResult<void> room = budget.charge(length * (sizeof(uint64_t) + 1)); !room) return room;
  const void* indices = child.buffers[1];
  if (length != 0 && indices == nullptr) return compute_error(NULL_VALUES);
  if (child.dictionary == nullptr) return compute_error(NO_DICTIONARY);
  DictionaryEntries dictionary;
  ArrowResult<void> read =
      read_utf8_array(*child.dictionary, type.large_values, budget, [&](std::optional<std::string_view> text) {
        if (text) dictionary.bytes.insert(dictionary.bytes.end(), text->begin(), text->end());
        dictionary.ends.push_back(dictionary.bytes.size());
        dictionary.validity.push_back(text ? 1 : 0);
      });
  if (!read) return read;
  const uint64_t entries = dictionary.ends.size();
  const void* validity = child.buffers[0];
  // Every valid index is tested before anything is built, and the copies are weighed in the same pass.
  uint64_t copied_bytes = 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (!element_valid(validity, range->offset + i)) continue;
    const int64_t index = index_at(indices, *format, range->offset + i);
    if (index < 0 || static_cast<uint64_t>(index) >= entries) return compute_error(INDEX_OUT_OF_RANGE);
    if (dictionary.validity[static_cast<size_t>(index)] != 0) copied_bytes += dictionary.entry(index).size();
    if (copied_bytes >= ELEMENT_END_MAX) return memory_error();
  }
  if (ArrowResult<void> room = budget.charge(copied_bytes); !room) return room;
  for (uint64_t i = 0; i < length; ++i) {
    // A valid index to a null entry is a null row.
    const int64_t index = element_valid(validity, range->offset + i) ? index_at(indices, *format, range->offset + i) : -1;
    if (index < 0 || dictionary.validity[static_cast<size_t>(index)] == 0) {
      into.push_null();
    } else {
      into.push(dictionary.entry(index));
    }
  }
  return {};
}

ArrowResult<void> import_child(const ArrowArray& child, const ArrowImportType& type, ImportedValues& into,
                               ImportBudget& budget) {
  switch (type.tag) {
    case ArrowImportTag::Int64:
    case ArrowImportTag::TimestampNs:
    case ArrowImportTag::TimeNs:
      return import_fixed_width<int64_t>(child, std::get<IntBuilder>(into), budget);
    case ArrowImportTag::Date32: return import_fixed_width<int32_t>(child, std::get<IntBuilder>(into), budget);
    case ArrowImportTag::Float64: return import_fixed_width<double>(child, std::get<FloatBuilder>(into), budget);
    case ArrowImportTag::Bool: return import_fixed_width<bool>(child, std::get<BoolBuilder>(into), budget);
    case ArrowImportTag::Utf8: return import_utf8_array(child, false, std::get<StrBuilder>(into), budget);
    case ArrowImportTag::LargeUtf8: return import_utf8_array(child, true, std::get<StrBuilder>(into), budget);
    case ArrowImportTag::Dictionary:
      return import_dictionary_array(child, type, std::get<StrBuilder>(into), budget);
  }
  stop_unreachable("arrow import type");
}

// --- The producer's structures -----------------------------------------------------------------------

// Moves a structure out of its capsule: the capsule's copy is marked released, so that its destructor
// never releases it again, whatever the producer's release callback does.
template <class Structure>
Structure take_structure(Structure* in_capsule) {
  Structure local;
  std::memcpy(&local, in_capsule, sizeof(Structure));
  in_capsule->release = nullptr;
  return local;
}

template <class Structure>
void release_structure(Structure& structure) {
  if (structure.release != nullptr) {
    structure.release(&structure);
    structure.release = nullptr;
  }
}

// Releases a structure on every way out of the scope that took it. An error already raised waits
// while the producer's callback runs (it may run Python code), and is raised again after it.
template <class Structure>
class Held {
 public:
  explicit Held(Structure structure) : structure_(structure) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (structure_.release == nullptr) return;
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    release_structure(structure_);
    PyErr_Restore(type, value, traceback);
  }
  Structure& get() noexcept { return structure_; }

 private:
  Structure structure_;
};

std::string stream_error_text(ArrowArrayStream& stream) {
  if (stream.get_last_error == nullptr) return NO_LAST_ERROR_CALLBACK;
  const char* text = stream.get_last_error(&stream);
  if (text == nullptr) return UNKNOWN_ERROR;
  return decode_lossy(std::string_view(text, strnlen(text, LAST_ERROR_COPY_MAX)));
}

ImportBudget process_import_budget() { return ImportBudget(detect_memory_limit_once()); }

PyObject* wrap_imported(const std::vector<ArrowImportColumn>& columns, std::vector<ImportedValues> values) {
  Result<Frame> frame = assemble_arrow_frame(columns, std::move(values));
  if (!frame) return convert_engine_error(frame.error()).raise();
  return wrap_dataframe(own(std::move(frame).value()));
}

// Raises the error and answers false: the way a walk stops.
bool raised(PendingError error) {
  error.raise();
  return false;
}

// Takes the stream out of a capsule and walks it: the schema goes to `on_schema`, then each batch to
// `on_batch` until the stream ends; every structure is released on every way out. Each callback
// returns false with a Python error set to stop the walk. Returns false with an error set.
template <class OnSchema, class OnBatch>
bool walk_stream(PyObject* result, OnSchema on_schema, OnBatch on_batch) {
  if (!PyCapsule_CheckExact(result)) return raised(PendingError(PyExc_TypeError, STREAM_NOT_CAPSULE));
  auto* in_capsule = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(result, CAPSULE_STREAM));
  if (in_capsule == nullptr) return false;
  Held<ArrowArrayStream> held(take_structure(in_capsule));
  ArrowArrayStream& stream = held.get();
  if (stream.get_schema == nullptr) return raised(PendingError(compute_error_type(), NO_GET_SCHEMA));
  if (stream.get_next == nullptr) return raised(PendingError(compute_error_type(), NO_GET_NEXT));

  ArrowSchema schema{};
  if (stream.get_schema(&stream, &schema) != 0) {
    return raised(PendingError(compute_error_type(), format_message(GET_SCHEMA_FAILED, {stream_error_text(stream)})));
  }
  const bool schema_read = [&] {
    Held<ArrowSchema> held_schema(schema);
    return on_schema(held_schema.get());
  }();
  if (!schema_read) return false;
  for (;;) {
    ArrowArray batch{};
    if (stream.get_next(&stream, &batch) != 0) {
      return raised(PendingError(compute_error_type(), format_message(GET_NEXT_FAILED, {stream_error_text(stream)})));
    }
    if (batch.release == nullptr) return true;
    const bool batch_read = [&] {
      Held<ArrowArray> held_batch(batch);
      return on_batch(held_batch.get());
    }();
    if (!batch_read) return false;
    // A long stream stays interruptible; the stream is released on the way out.
    if (PyErr_CheckSignals() != 0) return false;
  }
}

PyObject* import_stream(PyObject* result) {
  std::optional<std::vector<ArrowImportColumn>> columns;
  std::vector<ImportedValues> accumulators;
  std::optional<ImportBudget> budget;
  const bool read = walk_stream(
      result,
      [&](ArrowSchema& schema) {
        ArrowResult<std::vector<ArrowImportColumn>> parsed = parse_arrow_schema(&schema);
        if (!parsed) {
          raise_arrow_error(parsed.error());
          return false;
        }
        columns = std::move(parsed).value();
        accumulators = new_import_accumulators(*columns);
        budget = process_import_budget();
        return true;
      },
      [&](ArrowArray& batch) {
        ArrowResult<void> decoded = import_arrow_batch(*columns, &batch, accumulators, *budget);
        if (!decoded) raise_arrow_error(decoded.error());
        return static_cast<bool>(decoded);
      });
  if (!read) return nullptr;
  return wrap_imported(*columns, std::move(accumulators));
}

PyObject* import_pair(PyObject* result) {
  const std::optional<std::pair<PyObject*, PyObject*>> pair = extract_pair_tuple(result);
  if (!pair) {
    PyErr_Clear();
    return PendingError(PyExc_TypeError, PAIR_NOT_TUPLE).raise();
  }
  const PyRef schema_capsule(Py_NewRef(pair->first));
  const PyRef array_capsule(Py_NewRef(pair->second));
  if (!PyCapsule_CheckExact(schema_capsule.get()) || !PyCapsule_CheckExact(array_capsule.get())) {
    return PendingError(PyExc_TypeError, PAIR_NOT_CAPSULES).raise();
  }
  auto* schema_in_capsule = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_capsule.get(), CAPSULE_SCHEMA));
  if (schema_in_capsule == nullptr) return nullptr;
  ArrowResult<std::vector<ArrowImportColumn>> columns = [&] {
    Held<ArrowSchema> schema(take_structure(schema_in_capsule));
    return parse_arrow_schema(&schema.get());
  }();
  if (!columns) return raise_arrow_error(columns.error());
  auto* array_in_capsule = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_capsule.get(), CAPSULE_ARRAY));
  if (array_in_capsule == nullptr) return nullptr;
  std::vector<ImportedValues> accumulators = new_import_accumulators(*columns);
  ImportBudget budget = process_import_budget();
  ArrowResult<void> decoded = [&] {
    Held<ArrowArray> array(take_structure(array_in_capsule));
    return import_arrow_batch(*columns, &array.get(), accumulators, budget);
  }();
  if (!decoded) return raise_arrow_error(decoded.error());
  return wrap_imported(*columns, std::move(accumulators));
}

// --- Export: buffers and nodes -----------------------------------------------------------------------

std::atomic<int64_t> live_export_structures{0};

// Large export buffers released by consumers wait here for the next export that needs one of the
// same size, so that exporting a frame again writes into memory that is already mapped instead of
// faulting every page in afresh (the system allocator hands buffers this large back to the system
// as soon as they are freed). Sizes are counted in whole granules; the shelf holds a few buffers
// and a bounded number of bytes, and frees what does not fit. Release callbacks run on any thread.
// Sanitizer builds keep nothing, so that a use after release is still caught there.
class ExportShelf {
 public:
  static constexpr size_t GRANULE = size_t{64} << 10;
  static constexpr size_t MIN_BYTES = size_t{256} << 10;
  static constexpr size_t MAX_BYTES = size_t{32} << 20;
  static constexpr size_t MAX_BUFFERS = 8;

  // The bytes allocated for a buffer of `bytes`.
  static size_t capacity_for(size_t bytes) noexcept {
    return bytes < MIN_BYTES ? bytes : (bytes + GRANULE - 1) / GRANULE * GRANULE;
  }

  // A held buffer of exactly `capacity` bytes, or null.
  void* take(size_t capacity) noexcept {
    if (!enabled(capacity)) return nullptr;
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < count_; ++i) {
      if (held_[i].capacity == capacity) {
        void* data = held_[i].data;
        held_[i] = held_[--count_];
        bytes_ -= capacity;
        return data;
      }
    }
    return nullptr;
  }

  // Keeps a released buffer when there is room; false leaves it to the caller to free.
  bool keep(void* data, size_t capacity) noexcept {
    if (!enabled(capacity)) return false;
    std::lock_guard guard(lock_);
    if (count_ == MAX_BUFFERS || bytes_ + capacity > MAX_BYTES) return false;
    held_[count_++] = Held{data, capacity};
    bytes_ += capacity;
    return true;
  }

  // Never destroyed: consumers may release exported arrays while the process shuts down.
  static ExportShelf& instance() noexcept {
    static ExportShelf* shelf = new ExportShelf();
    return *shelf;
  }

 private:
  struct Held {
    void* data;
    size_t capacity;
  };

  static bool enabled(size_t capacity) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    static_cast<void>(capacity);
    return false;
#else
    return capacity >= MIN_BYTES && capacity <= MAX_BYTES;
#endif
  }

  std::mutex lock_;
  std::array<Held, MAX_BUFFERS> held_{};
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// One buffer of an exported array: its own allocation from the global allocator or the shelf above
// (a consumer may free it on any thread), holding exactly its bytes; an empty buffer owns no memory
// and shows as NULL. Every byte of it is written before it is handed out.
class ExportBuffer {
 public:
  ExportBuffer() = default;
  explicit ExportBuffer(size_t bytes) : bytes_(bytes) {
    if (bytes == 0) return;
    const size_t capacity = ExportShelf::capacity_for(bytes);
    data_ = ExportShelf::instance().take(capacity);
    if (data_ == nullptr) data_ = ::operator new(capacity, EXPORT_ALIGNMENT);
  }
  ExportBuffer(ExportBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_) {}
  ExportBuffer& operator=(ExportBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~ExportBuffer() {
    if (data_ == nullptr) return;
    const size_t capacity = ExportShelf::capacity_for(bytes_);
    if (!ExportShelf::instance().keep(data_, capacity)) ::operator delete(data_, EXPORT_ALIGNMENT);
  }

  template <class T>
  T* as() const noexcept {
    return static_cast<T*>(data_);
  }
  const void* pointer() const noexcept { return data_; }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// A bitmap of n bits, bit i set where bytes[i] is non-zero (and, when given, valid[i] too: a null
// Bool row exports as false); bits past n are 0.
ExportBuffer bytes_to_bitmap(const uint8_t* bytes, uint64_t n, const uint8_t* valid = nullptr) {
  ExportBuffer bitmap((n + 7) / 8);
  if (n == 0) return bitmap;
  auto* bits = bitmap.as<uint8_t>();
  for (uint64_t byte = 0; byte < (n + 7) / 8; ++byte) {
    const uint64_t first = byte * 8;
    const unsigned count = static_cast<unsigned>(std::min<uint64_t>(8, n - first));
    unsigned packed = 0;
    for (unsigned bit = 0; bit < count; ++bit) {
      const bool set = bytes[first + bit] != 0 && (valid == nullptr || valid[first + bit] != 0);
      packed |= (set ? 1u : 0u) << bit;
    }
    bits[byte] = static_cast<uint8_t>(packed);
  }
  return bitmap;
}

struct SchemaNodePrivate {
  std::vector<ArrowSchema*> children;  // owned heap nodes; the node's `children` points at this array
  std::string format;
  std::optional<std::string> name;
};

struct ArrayNodePrivate {
  std::vector<ExportBuffer> buffers;
  std::vector<const void*> buffer_pointers;
  std::vector<ArrowArray*> children;  // owned heap nodes; the node's `children` points at this array
};

// The release callbacks. A consumer may move a child out (copy it and clear its `release` in our
// array): the parent then frees only the child's heap block, and the moved copy keeps its private data.
void release_schema_node(ArrowSchema* node) noexcept {
  if (node == nullptr || node->release == nullptr) return;
  auto* owned = static_cast<SchemaNodePrivate*>(node->private_data);
  if (owned != nullptr) {
    for (ArrowSchema* child : owned->children) {
      if (child != nullptr && child->release != nullptr) child->release(child);
      delete child;
    }
    delete owned;
    live_export_structures.fetch_sub(1, std::memory_order_relaxed);
  }
  node->format = nullptr;
  node->name = nullptr;
  node->n_children = 0;
  node->children = nullptr;
  node->release = nullptr;
  node->private_data = nullptr;
}

void release_array_node(ArrowArray* node) noexcept {
  if (node == nullptr || node->release == nullptr) return;
  auto* owned = static_cast<ArrayNodePrivate*>(node->private_data);
  if (owned != nullptr) {
    for (ArrowArray* child : owned->children) {
      if (child != nullptr && child->release != nullptr) child->release(child);
      delete child;
    }
    delete owned;
    live_export_structures.fetch_sub(1, std::memory_order_relaxed);
  }
  node->n_buffers = 0;
  node->n_children = 0;
  node->buffers = nullptr;
  node->children = nullptr;
  node->release = nullptr;
  node->private_data = nullptr;
}

ArrowResult<SchemaNodePtr> build_schema_node(std::string_view format, const std::string* name, int64_t flags,
                                             std::vector<SchemaNodePtr> children) {
  if (format.find('\0') != std::string_view::npos) stop("format strings are static ASCII with no NUL byte");
  if (name != nullptr && name->find('\0') != std::string::npos) return compute_error(NUL_IN_NAME);
  auto owned = std::make_unique<SchemaNodePrivate>();
  owned->format = std::string(format);
  if (name != nullptr) owned->name = *name;
  owned->children.reserve(children.size());
  SchemaNodePtr node(new ArrowSchema{});
  for (SchemaNodePtr& child : children) owned->children.push_back(child.release());
  node->format = owned->format.c_str();
  node->name = owned->name ? owned->name->c_str() : nullptr;
  node->flags = flags;
  node->n_children = static_cast<int64_t>(owned->children.size());
  node->children = owned->children.empty() ? nullptr : owned->children.data();
  node->release = release_schema_node;
  node->private_data = owned.release();
  live_export_structures.fetch_add(1, std::memory_order_relaxed);
  return node;
}

ArrayNodePtr build_array_node(int64_t length, int64_t null_count, std::vector<ExportBuffer> buffers,
                              std::vector<ArrayNodePtr> children) {
  auto owned = std::make_unique<ArrayNodePrivate>();
  owned->buffers = std::move(buffers);
  for (const ExportBuffer& buffer : owned->buffers) owned->buffer_pointers.push_back(buffer.pointer());
  owned->children.reserve(children.size());
  ArrayNodePtr node(new ArrowArray{});
  for (ArrayNodePtr& child : children) owned->children.push_back(child.release());
  node->length = length;
  node->null_count = null_count;
  node->n_buffers = static_cast<int64_t>(owned->buffer_pointers.size());
  node->n_children = static_cast<int64_t>(owned->children.size());
  node->buffers = owned->buffer_pointers.empty() ? nullptr : owned->buffer_pointers.data();
  node->children = owned->children.empty() ? nullptr : owned->children.data();
  node->release = release_array_node;
  node->private_data = owned.release();
  live_export_structures.fetch_add(1, std::memory_order_relaxed);
  return node;
}

std::string_view column_format(Kind kind) {
  switch (kind) {
    case Kind::Bool: return "b";
    case Kind::Int: return "l";
    case Kind::Float: return "g";
    case Kind::Str: return "u";
    case Kind::Date: return "tdD";
    case Kind::Timestamp: return "tsn:";
    case Kind::Time: return "ttn";
    case Kind::Table: break;
  }
  stop_unreachable("filtered by callers before reaching column_format");
}

ArrowError export_kind_error(Kind kind) { return type_error(format_message(KIND_NOT_EXPORTED, {kind_name(kind)})); }

// --- Export: writing large buffers --------------------------------------------------------------------

// Export buffers from this size on are written straight to memory, past the caches: their consumer
// reads them later if at all, by which time they would have left the caches anyway, and a line that
// is written whole then need not be fetched from memory first only to be overwritten.
constexpr size_t STREAMED_EXPORT_MIN = size_t{512} << 10;

bool streamed_export(size_t bytes) noexcept { return bytes >= STREAMED_EXPORT_MIN; }

// Copies n bytes to `out`, or fills n bytes with `fill` when `in` is null; with `streamed`, past the
// caches.
void write_export_bytes(uint8_t* out, const uint8_t* in, uint8_t fill, size_t n, bool streamed) noexcept {
  if (streamed) {
    if (in != nullptr) {
      stream_copy(out, in, n);
    } else {
      stream_fill(out, uint32_t{fill} * 0x01010101u, n);
    }
  } else if (n > 0) {
    if (in != nullptr) {
      std::memcpy(out, in, n);
    } else {
      std::memset(out, fill, n);
    }
  }
}

// --- Export: columns ---------------------------------------------------------------------------------

// A whole block's validity mask with every lane valid.
constexpr auto ALL_VALID_MASK = [] {
  std::array<uint8_t, MASK_BYTES> ones{};
  ones.fill(0xFF);
  return ones;
}();

// Appends runs of bits one after the other into a bitmap, whole words at a time; the bits past the
// last run are 0. A bitmap of `total_bytes` counted as large is written past the caches.
class BitAppender {
 public:
  BitAppender(uint8_t* out, size_t total_bytes) : out_(out), streamed_(streamed_export(total_bytes)) {}

  // Appends bits [0, n) of `bits`, each cleared where the same bit of `and_bits` (when given) is
  // clear. While the output stands at a word boundary, plain bits are copied as bytes.
  void append(const uint8_t* bits, const uint8_t* and_bits, uint64_t n) { append_bits(bits, 0, and_bits, n); }
  // Appends n set bits, n at most a block's lanes.
  void append_ones(uint64_t n) { append_bits(ALL_VALID_MASK.data(), 0xFF, nullptr, n); }
  void finish() {
    if (filled_ != 0) std::memcpy(out_, &pending_, (filled_ + 7) / 8);
  }

 private:
  // `fill`, when not 0, is the byte every one of `bits` holds.
  void append_bits(const uint8_t* bits, uint8_t fill, const uint8_t* and_bits, uint64_t n) {
    uint64_t done = 0;
    if (filled_ == 0 && and_bits == nullptr) {
      done = n / 64 * 64;
      write_export_bytes(out_, fill != 0 ? nullptr : bits, fill, done / 8, streamed_);
      out_ += done / 8;
    }
    // The state lives in locals for the loop: stores through out_ would otherwise reload it.
    uint8_t* out = out_;
    uint64_t pending = pending_;
    unsigned filled = filled_;
    for (; done < n; done += 64) {
      const auto count = static_cast<unsigned>(std::min<uint64_t>(64, n - done));
      uint64_t word = load_bits(bits, done, count);
      if (and_bits != nullptr) word &= load_bits(and_bits, done, count);
      pending |= word << filled;
      filled += count;
      if (filled >= 64) {
        std::memcpy(out, &pending, sizeof(pending));
        out += sizeof(pending);
        filled -= 64;
        pending = filled == 0 ? 0 : word >> (count - filled);
      }
    }
    out_ = out;
    pending_ = pending;
    filled_ = filled;
  }

  uint8_t* out_;
  bool streamed_;
  uint64_t pending_ = 0;
  unsigned filled_ = 0;  // bits held in pending_, below 64
};

// Gathers a fixed-width column block by block into its Arrow values (Out: the lanes as they are, or
// Date days narrowed to 32 bits) and its validity bitmap, the blocks' masks appended as they stand. A
// null slot is written as zero, never as stale bytes, and takes no part in the Date range test.
template <class Lane, class Out>
class FixedWidthGatherer final : public LaneBlockVisitor<Lane> {
 public:
  FixedWidthGatherer(Out* values, uint8_t* validity, uint64_t rows)
      : values_(values),
        streamed_values_(streamed_export(rows * sizeof(Out))),
        validity_(validity, (rows + 7) / 8) {}

  void block(uint64_t first_row, std::span<Lane> lanes, const uint8_t* mask) override {
    Out* out = values_ + first_row;
    const uint64_t n = lanes.size();
    if (mask != nullptr) {
      validity_.append(mask, nullptr, n);
    } else {
      validity_.append_ones(n);
    }
    if (mask == nullptr) {
      if constexpr (std::is_same_v<Lane, Out>) {
        write_export_bytes(reinterpret_cast<uint8_t*>(out), reinterpret_cast<const uint8_t*>(lanes.data()), 0,
                           n * sizeof(Out), streamed_values_);
      } else {
        // Narrows every lane and tests the range afterwards: a day is in range exactly when it
        // survives the round trip, and the loop stays free of branches.
        uint64_t changed = 0;
        for (size_t lane = 0; lane < n; ++lane) {
          out[lane] = static_cast<Out>(lanes[lane]);
          changed |= static_cast<uint64_t>(lanes[lane] ^ static_cast<Lane>(out[lane]));
        }
        if (changed != 0) out_of_range_ = true;
      }
      return;
    }
    nulls_ += n - count_valid(std::span<const uint8_t>(mask, (n + 7) / 8), n);
    for (size_t lane = 0; lane < n; ++lane) {
      if (((mask[lane / 8] >> (lane % 8)) & 1) == 0) {
        out[lane] = Out{};
      } else if constexpr (std::is_same_v<Lane, Out>) {
        out[lane] = lanes[lane];
      } else {
        const Lane day = lanes[lane];
        if (day < std::numeric_limits<Out>::min() || day > std::numeric_limits<Out>::max()) {
          out_of_range_ = true;
          out[lane] = Out{};
        } else {
          out[lane] = static_cast<Out>(day);
        }
      }
    }
  }
  void finish() { validity_.finish(); }

  bool out_of_range() const noexcept { return out_of_range_; }
  uint64_t nulls() const noexcept { return nulls_; }

 private:
  Out* values_;
  bool streamed_values_;
  BitAppender validity_;
  uint64_t nulls_ = 0;
  bool out_of_range_ = false;
};

// Gathers a Bool column block by block into its validity and value bitmaps; a null row's value bit
// is 0.
class BoolBitsGatherer final : public BoolBitBlockVisitor {
 public:
  BoolBitsGatherer(uint8_t* validity, uint8_t* values, uint64_t rows)
      : validity_(validity, (rows + 7) / 8), values_(values, (rows + 7) / 8) {}

  void block(uint64_t, uint64_t lanes, const uint8_t* bits, const uint8_t* mask) override {
    if (mask != nullptr) {
      validity_.append(mask, nullptr, lanes);
    } else {
      validity_.append_ones(lanes);
    }
    values_.append(bits, mask, lanes);
    if (mask != nullptr) nulls_ += lanes - count_valid(std::span<const uint8_t>(mask, (lanes + 7) / 8), lanes);
  }
  void finish() {
    validity_.finish();
    values_.finish();
  }
  uint64_t nulls() const noexcept { return nulls_; }

 private:
  BitAppender validity_;
  BitAppender values_;
  uint64_t nulls_ = 0;
};

// A bitmap with bits 0 to n - 1 set and the bits past them clear.
ExportBuffer all_set_bitmap(uint64_t n) {
  ExportBuffer bitmap((n + 7) / 8);
  if (n == 0) return bitmap;
  auto* bits = bitmap.as<uint8_t>();
  write_export_bytes(bits, nullptr, 0xFF, n / 8, streamed_export(n / 8));
  if (n % 8 != 0) bits[n / 8] = static_cast<uint8_t>((1u << (n % 8)) - 1);
  return bitmap;
}

uint64_t count_nulls(const BlockVector<uint8_t>& validity, uint64_t n) {
  uint64_t nulls = 0;
  for (uint64_t i = 0; i < n; ++i) nulls += validity[i] == 0;
  return nulls;
}

// Gathers a Str column's offsets, data and validity straight from its leaves, one block after the
// other: a null row is the empty string whatever it holds, and the data stops growing once it passes
// the limit.
class Utf8Gatherer final : public StrRowVisitor {
 public:
  Utf8Gatherer(int32_t* offsets, uint8_t* validity, uint64_t limit)
      : offsets_(offsets), validity_(validity), limit_(limit) {}

  void value(uint64_t row, std::string_view bytes) override {
    validity_[row] = 1;
    if (!over_limit_) {
      if (bytes.size() > limit_ - data_.size()) {
        over_limit_ = true;
      } else {
        data_.insert(data_.end(), bytes.begin(), bytes.end());
      }
    }
    offsets_[row + 1] = static_cast<int32_t>(data_.size());
  }
  void null(uint64_t row) override {
    validity_[row] = 0;
    offsets_[row + 1] = static_cast<int32_t>(data_.size());
  }

  bool over_limit() const noexcept { return over_limit_; }
  const std::vector<char>& data() const noexcept { return data_; }

 private:
  std::vector<char> data_;
  int32_t* offsets_;
  uint8_t* validity_;
  uint64_t limit_;
  bool over_limit_ = false;
};

struct Utf8Buffers {
  BlockVector<uint8_t> validity;
  ExportBuffer offsets;
  ExportBuffer data;
};

ArrowResult<Utf8Buffers> utf8_buffers(std::string_view name, const Cell* column, uint64_t n, uint64_t limit) {
  Utf8Buffers out{BlockVector<uint8_t>(n), ExportBuffer((n + 1) * sizeof(int32_t)), ExportBuffer()};
  out.offsets.as<int32_t>()[0] = 0;
  Utf8Gatherer gatherer(out.offsets.as<int32_t>(), out.validity.data(), std::min(limit, UTF8_EXPORT_LIMIT));
  visit_str_rows(column, gatherer);
  if (gatherer.over_limit()) return compute_error(format_message(UTF8_LIMIT, {quoted(name)}));
  out.data = ExportBuffer(gatherer.data().size());
  if (!gatherer.data().empty()) std::memcpy(out.data.as<char>(), gatherer.data().data(), gatherer.data().size());
  return out;
}

}  // namespace

// --- Import entry points -----------------------------------------------------------------------------

ArrowResult<void> ImportBudget::charge(uint64_t bytes) {
  if (bytes > limit_ - used_) return memory_error();
  used_ += bytes;
  return {};
}

ArrowResult<void> ImportBudget::check(uint64_t bytes) const {
  if (bytes > limit_ - used_) return memory_error();
  return {};
}

ArrowResult<std::vector<ArrowImportColumn>> parse_arrow_schema(const ArrowSchema* schema) {
  ArrowResult<std::string> format = read_schema_string(schema->format, "format");
  if (!format) return std::move(format).error();
  if (*format != "+s") return type_error(format_message(TOP_NOT_STRUCT, {quoted(*format)}));
  const int64_t count = schema->n_children;
  if (count < 0 || count > SCHEMA_CHILDREN_MAX) {
    return compute_error(format_message(SCHEMA_CHILD_COUNT, {decimal(count)}));
  }
  if (count > 0 && schema->children == nullptr) return compute_error(SCHEMA_NULL_CHILDREN);
  std::vector<ArrowImportColumn> columns;
  columns.reserve(static_cast<size_t>(count));
  for (int64_t index = 0; index < count; ++index) {
    const ArrowSchema* child = schema->children[index];
    if (child == nullptr) return compute_error(SCHEMA_CHILD_NULL);
    std::string name;
    if (child->name != nullptr) {
      ArrowResult<std::string> given = read_schema_string(child->name, "name");
      if (!given) return std::move(given).error();
      name = std::move(given).value();
    }
    ArrowResult<std::string> child_format = read_schema_string(child->format, "format");
    if (!child_format) return std::move(child_format).error();
    ArrowResult<ArrowImportType> type = child_import_type(*child, std::move(child_format).value());
    if (!type) return std::move(type).error();
    columns.push_back(ArrowImportColumn{std::move(name), std::move(type).value()});
  }
  return columns;
}

std::vector<ImportedValues> new_import_accumulators(const std::vector<ArrowImportColumn>& columns) {
  std::vector<ImportedValues> accumulators;
  accumulators.reserve(columns.size());
  for (const ArrowImportColumn& column : columns) {
    switch (column.type.tag) {
      case ArrowImportTag::Int64: accumulators.emplace_back(new_int_builder(Kind::Int)); break;
      case ArrowImportTag::Date32: accumulators.emplace_back(new_int_builder(Kind::Date)); break;
      case ArrowImportTag::TimestampNs: accumulators.emplace_back(new_int_builder(Kind::Timestamp)); break;
      case ArrowImportTag::TimeNs: accumulators.emplace_back(new_int_builder(Kind::Time)); break;
      case ArrowImportTag::Float64: accumulators.emplace_back(new_float_builder()); break;
      case ArrowImportTag::Bool: accumulators.emplace_back(new_bool_builder()); break;
      case ArrowImportTag::Utf8:
      case ArrowImportTag::LargeUtf8:
      case ArrowImportTag::Dictionary: accumulators.emplace_back(new_str_builder()); break;
    }
  }
  return accumulators;
}

ArrowResult<void> import_arrow_batch(const std::vector<ArrowImportColumn>& columns, const ArrowArray* array,
                                     std::vector<ImportedValues>& accumulators, ImportBudget& budget) {
  TARVIK_ASSERT(accumulators.size() == columns.size());
  ArrowResult<Range> range = array_offset_length(*array);
  if (!range) return std::move(range).error();
  if (range->offset != 0) return type_error(SLICED_TOP_LEVEL);
  if (array->n_buffers < 1 || array->buffers == nullptr) return compute_error(MISSING_BUFFER);
  if (!all_bits_set(array->buffers[0], range->length)) return type_error(NULL_TOP_LEVEL_ROW);
  if (array->n_children < 0 || static_cast<uint64_t>(array->n_children) != columns.size()) {
    return compute_error(CHILD_COUNT);
  }
  if (columns.empty()) return {};
  if (array->children == nullptr) return compute_error(CHILD_NULL);
  for (size_t index = 0; index < columns.size(); ++index) {
    const ArrowArray* child = array->children[index];
    if (child == nullptr) return compute_error(CHILD_NULL);
    if (child->length != array->length) {
      return compute_error(format_message(
          ARRAY_PROBLEM,
          {format_message(CHILD_LENGTH, {std::to_string(index), decimal(child->length), decimal(array->length)})}));
    }
    if (ArrowResult<void> decoded = import_child(*child, columns[index].type, accumulators[index], budget); !decoded) {
      return decoded;
    }
  }
  return {};
}

Result<Frame> assemble_arrow_frame(const std::vector<ArrowImportColumn>& columns,
                                   std::vector<ImportedValues> accumulators) {
  TARVIK_ASSERT(accumulators.size() == columns.size());
  std::vector<std::pair<std::string, CellRef>> named_columns;
  named_columns.reserve(columns.size());
  for (size_t index = 0; index < columns.size(); ++index) {
    CellRef column = std::visit([](auto& builder) { return std::move(builder).build(); }, accumulators[index]);
    named_columns.emplace_back(columns[index].name, std::move(column));
  }
  return table_from_named_columns(std::move(named_columns));
}

PyObject* import_arrow_object(PyObject* obj) {
  PyRef stream_method(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (stream_method) {
    const PyRef result(PyObject_CallNoArgs(stream_method.get()));
    if (!result) return nullptr;
    return import_stream(result.get());
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  const PyRef array_method(PyObject_GetAttrString(obj, "__arrow_c_array__"));
  if (!array_method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    return PendingError(PyExc_TypeError, NO_PROTOCOL).raise();
  }
  const PyRef result(PyObject_CallNoArgs(array_method.get()));
  if (!result) return nullptr;
  return import_pair(result.get());
}

PyObject* drain_arrow_stream(PyObject* obj) {
  const PyRef method(PyObject_GetAttrString(obj, "__arrow_c_stream__"));
  if (!method) return nullptr;
  const PyRef result(PyObject_CallNoArgs(method.get()));
  if (!result) return nullptr;
  uint64_t batches = 0;
  const bool drained = walk_stream(
      result.get(), [](ArrowSchema&) { return true; },
      [&](ArrowArray&) {
        ++batches;
        return true;
      });
  if (!drained) return nullptr;
  return PyLong_FromUnsignedLongLong(batches);
}

// --- Export entry points -----------------------------------------------------------------------------

void SchemaNodeDeleter::operator()(ArrowSchema* node) const noexcept {
  release_schema_node(node);
  delete node;
}

void ArrayNodeDeleter::operator()(ArrowArray* node) const noexcept {
  release_array_node(node);
  delete node;
}

ArrowResult<std::vector<ExportField>> frame_export_fields(const Cell* table) {
  std::vector<std::string> names = table_column_names(table);
  const std::vector<CellRef> columns = table_columns_range(table, 0, names.size());
  std::vector<ExportField> fields;
  fields.reserve(names.size());
  for (size_t index = 0; index < names.size(); ++index) {
    const Kind kind = kind_from_byte(static_cast<uint8_t>(columns[index]->kind));
    if (kind == Kind::Table) return export_kind_error(kind);
    fields.push_back(ExportField{std::move(names[index]), kind});
  }
  return fields;
}

ArrowResult<SchemaNodePtr> export_schema(const std::vector<ExportField>& fields) {
  std::vector<SchemaNodePtr> children;
  children.reserve(fields.size());
  for (const ExportField& field : fields) {
    ArrowResult<SchemaNodePtr> child = build_schema_node(column_format(field.kind), &field.name, ARROW_FLAG_NULLABLE, {});
    if (!child) return std::move(child).error();  // the nodes built so far are released
    children.push_back(std::move(child).value());
  }
  return build_schema_node("+s", nullptr, 0, std::move(children));
}

ArrowResult<ArrayNodePtr> export_column_array(std::string_view name, const Cell* column, uint64_t str_limit) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  const uint64_t n = column->lanes;
  // Up to a word and a validity byte per row, whatever the column's encoding holds them in.
  if (!fits_memory_budget(n, sizeof(int64_t) + 1)) return memory_error();
  std::vector<ExportBuffer> buffers;
  uint64_t nulls = 0;
  const auto validity_first = [&](const BlockVector<uint8_t>& validity) {
    nulls = count_nulls(validity, n);
    buffers.push_back(nulls == 0 ? all_set_bitmap(n) : bytes_to_bitmap(validity.data(), n));
  };
  // The fixed-width kinds: the values, then the validity bitmap gathered beside them.
  const auto fixed_width = [&](auto& gatherer, ExportBuffer& valid_bits, ExportBuffer& values, auto visit) {
    visit(column, gatherer);
    gatherer.finish();
    nulls = gatherer.nulls();
    buffers.push_back(std::move(valid_bits));
    buffers.push_back(std::move(values));
  };
  switch (kind) {
    case Kind::Bool: {
      ExportBuffer valid_bits((n + 7) / 8);
      ExportBuffer value_bits((n + 7) / 8);
      BoolBitsGatherer gatherer(valid_bits.as<uint8_t>(), value_bits.as<uint8_t>(), n);
      visit_bool_bit_blocks(column, gatherer);
      gatherer.finish();
      nulls = gatherer.nulls();
      buffers.push_back(std::move(valid_bits));
      buffers.push_back(std::move(value_bits));
      break;
    }
    case Kind::Int:
    case Kind::Timestamp:
    case Kind::Time: {
      ExportBuffer valid_bits((n + 7) / 8);
      ExportBuffer values(n * sizeof(int64_t));
      FixedWidthGatherer<int64_t, int64_t> gatherer(values.as<int64_t>(), valid_bits.as<uint8_t>(), n);
      fixed_width(gatherer, valid_bits, values, [](const Cell* cell, auto& visitor) { visit_int_blocks(cell, visitor); });
      break;
    }
    case Kind::Float: {
      ExportBuffer valid_bits((n + 7) / 8);
      ExportBuffer values(n * sizeof(double));
      FixedWidthGatherer<double, double> gatherer(values.as<double>(), valid_bits.as<uint8_t>(), n);
      fixed_width(gatherer, valid_bits, values,
                  [](const Cell* cell, auto& visitor) { visit_float_blocks(cell, visitor); });
      break;
    }
    case Kind::Date: {
      ExportBuffer valid_bits((n + 7) / 8);
      ExportBuffer days(n * sizeof(int32_t));
      FixedWidthGatherer<int64_t, int32_t> gatherer(days.as<int32_t>(), valid_bits.as<uint8_t>(), n);
      fixed_width(gatherer, valid_bits, days, [](const Cell* cell, auto& visitor) { visit_int_blocks(cell, visitor); });
      if (gatherer.out_of_range()) return compute_error(format_message(DATE_OUT_OF_RANGE, {quoted(name)}));
      break;
    }
    case Kind::Str: {
      ArrowResult<Utf8Buffers> text = utf8_buffers(name, column, n, str_limit);
      if (!text) return std::move(text).error();
      validity_first(text->validity);
      buffers.push_back(std::move(text->offsets));
      buffers.push_back(std::move(text->data));
      break;
    }
    case Kind::Table: return export_kind_error(kind);
  }
  return build_array_node(static_cast<int64_t>(n), static_cast<int64_t>(nulls), std::move(buffers), {});
}

namespace {

struct StreamPrivate {
  std::vector<ExportField> fields;
  ArrowArray* pending = nullptr;  // the batch until get_next hands it out (owned heap node)
  std::optional<std::string> last_error;
};

void set_last_error(StreamPrivate& owned, std::string text) {
  if (text.find('\0') != std::string::npos) {
    owned.last_error.reset();
  } else {
    owned.last_error = std::move(text);
  }
}

// The stream callbacks run on whatever thread the consumer picks; they touch no Python object and
// let no exception out.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
  auto& owned = *static_cast<StreamPrivate*>(stream->private_data);
  try {
    ArrowResult<SchemaNodePtr> schema = export_schema(owned.fields);
    if (!schema) {
      set_last_error(owned, render_arrow_error(schema.error()));
      return EINVAL;
    }
    ArrowSchema* node = std::move(schema).value().release();
    *out = *node;
    delete node;
    return 0;
  } catch (const std::bad_alloc&) {
    owned.last_error.reset();
    return ENOMEM;
  } catch (...) {
    owned.last_error.reset();
    return EIO;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
  auto& owned = *static_cast<StreamPrivate*>(stream->private_data);
  if (owned.pending == nullptr) {
    std::memset(out, 0, sizeof(ArrowArray));
    return 0;
  }
  *out = *owned.pending;
  delete owned.pending;
  owned.pending = nullptr;
  return 0;
}

const char* stream_get_last_error(ArrowArrayStream* stream) noexcept {
  const auto& owned = *static_cast<const StreamPrivate*>(stream->private_data);
  return owned.last_error ? owned.last_error->c_str() : nullptr;
}

void stream_release(ArrowArrayStream* stream) noexcept {
  if (stream == nullptr || stream->release == nullptr) return;
  if (auto* owned = static_cast<StreamPrivate*>(stream->private_data); owned != nullptr) {
    if (owned->pending != nullptr) ArrayNodeDeleter()(owned->pending);
    delete owned;
    live_export_structures.fetch_sub(1, std::memory_order_relaxed);
  }
  std::memset(stream, 0, sizeof(ArrowArrayStream));
}

// The capsule destructors run under the interpreter lock, possibly while an exception propagates:
// the error indicator is kept, and a capsule that cannot be read is reported as unraisable.
template <class Structure>
void destroy_capsule_structure(PyObject* capsule) noexcept {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  auto* block = static_cast<Structure*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (block == nullptr) {
    PyErr_WriteUnraisable(capsule);
  } else {
    Structure copy = *block;
    delete block;
    if (copy.release != nullptr) copy.release(&copy);
  }
  PyErr_Restore(type, value, traceback);
}

void schema_capsule_destructor(PyObject* capsule) { destroy_capsule_structure<ArrowSchema>(capsule); }
void stream_capsule_destructor(PyObject* capsule) { destroy_capsule_structure<ArrowArrayStream>(capsule); }

// A new reference to the frame's table, taken under its lock; the cells never change, so the export
// reads a snapshot without holding the lock.
std::optional<CellRef> frame_table(PyObject* self) {
  auto frame = reinterpret_cast<DataFrameObject*>(self)->frame.lock_state();
  if (!frame) return std::nullopt;
  return (***frame).table;
}

}  // namespace

ArrowResult<ArrowArrayStream*> export_table_stream(const Cell* table, uint64_t str_limit) {
  ArrowResult<std::vector<ExportField>> fields = frame_export_fields(table);
  if (!fields) return std::move(fields).error();
  const std::vector<CellRef> columns = table_columns_range(table, 0, fields->size());
  std::vector<ArrayNodePtr> children;
  children.reserve(columns.size());
  for (size_t index = 0; index < columns.size(); ++index) {
    ArrowResult<ArrayNodePtr> child = export_column_array((*fields)[index].name, columns[index].get(), str_limit);
    if (!child) return std::move(child).error();
    children.push_back(std::move(child).value());
  }
  const uint64_t rows = table_row_count(table);
  std::vector<ExportBuffer> top_buffers;
  top_buffers.push_back(all_set_bitmap(rows));
  ArrayNodePtr batch = build_array_node(static_cast<int64_t>(rows), 0, std::move(top_buffers), std::move(children));
  stream_fence();
  auto owned = std::make_unique<StreamPrivate>();
  owned->fields = std::move(fields).value();
  auto* stream = new ArrowArrayStream{};
  owned->pending = batch.release();
  stream->get_schema = stream_get_schema;
  stream->get_next = stream_get_next;
  stream->get_last_error = stream_get_last_error;
  stream->release = stream_release;
  stream->private_data = owned.release();
  live_export_structures.fetch_add(1, std::memory_order_relaxed);
  return stream;
}

PyObject* dataframe_dunder_arrow_c_schema(PyObject* self) {
  std::optional<CellRef> table = frame_table(self);
  if (!table) return nullptr;
  ArrowResult<std::vector<ExportField>> fields = frame_export_fields(table->get());
  table.reset();
  if (!fields) return raise_arrow_error(fields.error());
  ArrowResult<SchemaNodePtr> schema = export_schema(*fields);
  if (!schema) return raise_arrow_error(schema.error());
  // The top-level node's own heap block is the capsule's block.
  PyObject* capsule = PyCapsule_New(schema->get(), CAPSULE_SCHEMA, schema_capsule_destructor);
  if (capsule == nullptr) return nullptr;
  static_cast<void>(std::move(schema).value().release());
  return capsule;
}

PyObject* frame_stream_capsule(PyObject* self, uint64_t str_limit) {
  std::optional<CellRef> table = frame_table(self);
  if (!table) return nullptr;
  ArrowResult<ArrowArrayStream*> stream = export_table_stream(table->get(), str_limit);
  if (!stream) return raise_arrow_error(stream.error());
  PyObject* capsule = PyCapsule_New(*stream, CAPSULE_STREAM, stream_capsule_destructor);
  if (capsule == nullptr) {
    stream_release(*stream);
    delete *stream;
    return nullptr;
  }
  return capsule;
}

PyObject* dataframe_dunder_arrow_c_stream(PyObject* self, const Args&) {
  return frame_stream_capsule(self, UTF8_EXPORT_LIMIT);
}

int64_t arrow_live_export_structures() noexcept { return live_export_structures.load(std::memory_order_relaxed); }

}  // namespace tarvik::py
