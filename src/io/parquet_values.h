// The values of Parquet data pages: the RLE/bit-packed hybrid runs that carry definition levels and
// dictionary indices, the levels of one page, the PLAIN and dictionary-coded values of every
// physical type, the per-chunk value builder they are appended to, and the typed reading of
// column-chunk statistics. Called by the row-group decoding (one chunk per thread at a time); the
// functions keep no state, and a builder belongs to the thread decoding its chunk.
//
// Levels and counts come from the file: a level other than 0 and 1, an index width above 32 and a
// page value count outside its row group are refused before anything is sized from them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "blockpool.h"
#include "error.h"
#include "io/parquet_meta.h"
#include "io/parquet_pages.h"
#include "utf8.h"

namespace tarvik {

inline constexpr std::string_view MSG_RUN_TRUNCATED = "run-length data truncated";
inline constexpr std::string_view MSG_LEVEL_ENCODING = "definition-level encoding {} is not supported";
inline constexpr std::string_view MSG_LEVELS_TRUNCATED = "page levels truncated";
inline constexpr std::string_view MSG_LEVEL_RANGE = "definition level out of range";
inline constexpr std::string_view MSG_PAGE_VALUES = "page value count {} is out of range";
inline constexpr std::string_view MSG_INDEX_WIDTH = "dictionary index width {} is out of range";
inline constexpr std::string_view MSG_VALUE_ENCODING = "value encoding {} is not supported";
inline constexpr std::string_view MSG_VALUES_TRUNCATED = "value data truncated";
inline constexpr std::string_view MSG_BITS_TRUNCATED = "bit-packed data truncated";
inline constexpr std::string_view MSG_TEXT_TRUNCATED = "text data truncated";
inline constexpr std::string_view MSG_TEXT_UTF8 = "text value is not valid utf-8";
inline constexpr std::string_view MSG_NO_DICTIONARY = "dictionary-coded page without a dictionary";
inline constexpr std::string_view MSG_DICT_WIDTH = "dictionary width disagrees with its type";
inline constexpr std::string_view MSG_DICT_BOOLS = "dictionary-coded booleans are not supported";
inline constexpr std::string_view MSG_DICT_TEXT_TRUNCATED = "dictionary text truncated";
inline constexpr std::string_view MSG_DICT_TEXT_UTF8 = "dictionary text is not valid utf-8";
// Stored integers that no engine value holds: an unsigned INT64 of 2^63 or more, and a time or
// timestamp whose nanosecond count passes 64 bits.
inline constexpr std::string_view MSG_UNSIGNED_RANGE =
    "column {}: unsigned value {} does not fit a 64-bit signed integer";
inline constexpr std::string_view MSG_TIMESTAMP_RANGE =
    "column {}: timestamp of {} {} is outside the range of nanosecond timestamps (about the years 1677 to 2262)";
inline constexpr std::string_view MSG_TIME_RANGE = "column {}: time of {} {} is outside the range of nanosecond times";

enum : int32_t { ENCODING_RLE_DICTIONARY = 8 };

// --- Hybrid runs and definition levels ---------------------------------------------------------

// Appends values decoded from the runs of `bytes` (width 0 to 32) until `out` holds `target`
// values in all. Bytes left after the target are ignored.
Result<void> decode_hybrid_u32(std::span<const uint8_t> bytes, uint32_t width, uint64_t target,
                               BlockVector<uint32_t>& out);

// The first `count` values of the runs of `bytes` (width 0 to 32) a share at a time, so that a
// reader can consume them block by block without holding them all: the values, and the faults,
// that decode_hybrid_u32 gives.
class HybridRunCursor {
 public:
  HybridRunCursor(std::span<const uint8_t> bytes, uint32_t width, uint64_t count) noexcept
      : reader_(bytes), width_(width), left_(count) {}

  // Values not yet read.
  uint64_t left() const noexcept { return left_; }
  // Writes the next values at `out`, at most `most` (at least 8) and at least one while any is
  // left, and answers how many. A share stops short of `most` only at the end of a run.
  Result<size_t> next(uint32_t* out, size_t most);

 private:
  CompactReader reader_;
  uint32_t width_;
  uint64_t left_;
  bool packed_ = false;
  uint64_t run_left_ = 0;  // values of the current run still to read
  uint32_t repeated_ = 0;  // the value of a repeated run
  // A bit-packed run: its bytes, and how many of its values were read (a multiple of eight until
  // its last share).
  const uint8_t* run_ = nullptr;
  size_t run_bytes_ = 0;
  uint64_t run_read_ = 0;
};

// The first `count` values of a bit-packed run of `width` 1 to 8 bits (`run` holds ceil(count / 8)
// groups of eight values, `width` bytes each), as calls emit(position, value). One group is read
// by one 8-byte load, or from a copy when fewer than 8 bytes remain, so that no byte past the run is
// read; the width is a template argument so that the shifts are constants.
template <uint32_t Width, class Emit>
void for_each_narrow_packed(const uint8_t* run, size_t run_bytes, uint64_t count, Emit emit) {
  static_assert(Width >= 1 && Width <= 8);
  constexpr uint64_t mask = (uint64_t{1} << Width) - 1;
  for (uint64_t group = 0, position = 0; position < count; ++group, position += 8) {
    const size_t at = static_cast<size_t>(group) * Width;
    uint64_t word = 0;
    if (run_bytes - at >= sizeof word) {
      std::memcpy(&word, run + at, sizeof word);
    } else {
      std::memcpy(&word, run + at, Width);
    }
    const uint64_t take = count - position < 8 ? count - position : 8;
    if (take == 8) {
      for (uint32_t k = 0; k < 8; ++k) emit(position + k, static_cast<uint32_t>((word >> (k * Width)) & mask));
    } else {
      for (uint32_t k = 0; k < take; ++k) emit(position + k, static_cast<uint32_t>((word >> (k * Width)) & mask));
    }
  }
}

// Calls body(std::integral_constant<uint32_t, W>) for the run width 1 to 8; false for any other.
template <class Body>
bool with_narrow_width(uint32_t width, Body body) {
  switch (width) {
    case 1: body(std::integral_constant<uint32_t, 1>()); return true;
    case 2: body(std::integral_constant<uint32_t, 2>()); return true;
    case 3: body(std::integral_constant<uint32_t, 3>()); return true;
    case 4: body(std::integral_constant<uint32_t, 4>()); return true;
    case 5: body(std::integral_constant<uint32_t, 5>()); return true;
    case 6: body(std::integral_constant<uint32_t, 6>()); return true;
    case 7: body(std::integral_constant<uint32_t, 7>()); return true;
    case 8: body(std::integral_constant<uint32_t, 8>()); return true;
    default: return false;
  }
}

struct DefLevels {
  std::optional<BlockVector<uint32_t>> levels;  // one per value slot; absent when every slot holds a value
  uint64_t values_offset = 0;                   // where the value section starts in the page bytes
};

// The page's levels (each 0 or 1) and the start of its values. The page's num_values must already
// be known to be in range.
Result<DefLevels> decode_def_levels(const DataPage& page, bool nullable);

// The number of present values of a page: its levels equal to 1, or all its slots without levels.
uint64_t present_count(const DefLevels& levels, uint64_t num_values);

// The `count` indices of a dictionary-index section: a width byte, then hybrid runs. A width
// above 32 is refused before any run is read.
Result<BlockVector<uint32_t>> decode_dict_indices(std::span<const uint8_t> section, uint64_t count);

// Whether every index is below `size`: one pass without an early exit, which the compiler
// vectorises.
bool indices_below(std::span<const uint32_t> indices, uint64_t size) noexcept;

// --- PLAIN values ------------------------------------------------------------------------------

// The PLAIN value at `at` (4 bytes for INT32 and FLOAT, else 8) as the column's conversion reads
// it: INT32 zero-extended under Unsigned32 and sign-extended otherwise, every integer multiplied
// under Scale, FLOAT widened. None when the value is out of range (an Unsigned64 of 2^63 or more,
// a Scale product past 64 bits); `int_range_error` then names the column and the stored value.
std::optional<int64_t> plain_int_at(const uint8_t* at, const ParquetColumn& column) noexcept;
EngineError int_range_error(const ParquetColumn& column, const uint8_t* at);
double plain_float_at(const uint8_t* at, int32_t physical_type) noexcept;

// `count` integers converted by the column's conversion; a value out of range fails the call.
Result<BlockVector<int64_t>> decode_plain_ints(std::span<const uint8_t> bytes, const ParquetColumn& column,
                                               uint64_t count);
Result<BlockVector<double>> decode_plain_floats(std::span<const uint8_t> bytes, int32_t physical_type,
                                                uint64_t count);
// Length-prefixed strings, each valid UTF-8; the views point into `bytes`.
Result<BlockVector<std::string_view>> decode_plain_texts(std::span<const uint8_t> bytes, uint64_t count);

// Calls emit(text) for each length-prefixed string from the front of `bytes`: `count` of them or
// (without a count) until the bytes are used up exactly, each checked as decode_plain_texts checks
// them, failing with `truncated` or `not_utf8`. A caller that files the texts straight into its
// own lists needs no list of them first; on failure it drops what it was given.
template <class Emit>
Result<void> visit_plain_texts(std::span<const uint8_t> bytes, std::optional<uint64_t> count,
                               std::string_view truncated, std::string_view not_utf8, Emit emit) {
  // Every value takes at least its 4-byte length, which bounds a count taken from the file.
  if (count && *count > bytes.size() / 4 + 1) return EngineError::format(std::string(truncated));
  // Bytes that are all ASCII, length prefixes included (as they are for texts shorter than 128
  // bytes), hold only valid texts: the texts are then not checked one by one.
  const bool all_ascii = is_ascii(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const uint8_t* const data = bytes.data();
  const size_t size = bytes.size();
  size_t at = 0;
  for (uint64_t done = 0; count ? done < *count : at < size; ++done) {
    if (size - at < 4) return EngineError::format(std::string(truncated));
    uint32_t length;
    std::memcpy(&length, data + at, sizeof length);
    at += 4;
    if (length > size - at) return EngineError::format(std::string(truncated));
    const std::string_view text(reinterpret_cast<const char*>(data + at), length);
    if (!all_ascii && !is_valid_utf8(text)) return EngineError::format(std::string(not_utf8));
    emit(text);
    at += length;
  }
  return {};
}

// --- The chunk value builder -------------------------------------------------------------------

// The decoded rows of one column chunk, in page order. Integers stay 32-bit offsets from `base`
// (`narrow`) while every value so far fits; the first row that does not ends that form for good.
struct ParquetValueBuilder {
  explicit ParquetValueBuilder(Kind column_kind) : kind(column_kind) {}

  BlockVector<int64_t> ints;
  BlockVector<double> floats;
  BlockVector<uint8_t> bools;
  BlockVector<std::string_view> texts;
  // One per row, 1 present and 0 null, once a row is null; empty while every row is present.
  BlockVector<uint8_t> validity;
  BlockVector<uint32_t> narrow;
  int64_t base = 0;
  // The dictionary the narrow gathers last used: its range, and its entries as offsets from
  // `offsets_base` (empty until a gather needs them).
  std::span<const int64_t> dictionary_seen;
  int64_t dictionary_low = 0;
  int64_t dictionary_high = 0;
  BlockVector<uint32_t> dictionary_offsets;
  int64_t offsets_base = 0;
  bool has_nulls = false;
  bool wide = false;
  Kind kind;

  uint64_t rows() const noexcept { return row_count; }
  // Room for the rows of the pages, so that a chunk never grows its lists page by page. The room
  // taken is bounded by what the page bytes could hold, whatever their headers claim.
  void reserve_for(std::span<const DataPage> pages);
  // Writes the validity of the rows so far, present ones, before a null row is recorded.
  void keep_validity();
  // The validity of every row, one byte each (written out when no row was null).
  BlockVector<uint8_t> take_validity();
  // Appends `count` rows whose validity bytes the caller writes (null until then).
  void append_null_slots(uint64_t count);
  void push_null_value();
  void widen_narrow_ints();
  // The values of a PLAIN INT32 page without nulls in the narrow form; false when declined.
  Result<bool> append_narrow_int32(std::span<const uint8_t> bytes, uint64_t count);
  void gather_dict_ints(std::span<const int64_t> dictionary, std::span<const uint32_t> indices);
  void gather_dict_floats(std::span<const double> dictionary, std::span<const uint32_t> indices);
  void gather_dict_texts(std::span<const std::string_view> dictionary, std::span<const uint32_t> indices);
  // `count` PLAIN values of a page without nulls, decoded straight into the builder's list.
  Result<void> append_plain_ints(std::span<const uint8_t> bytes, const ParquetColumn& column, uint64_t count);
  Result<void> append_plain_floats(std::span<const uint8_t> bytes, int32_t physical_type, uint64_t count);
  void append_ints(std::span<const int64_t> values);
  void append_floats(std::span<const double> values);
  void append_bools(std::span<const uint8_t> values);
  void append_texts(std::span<const std::string_view> values);
  // The integers of every row as 64-bit values (the narrow form widened first).
  BlockVector<int64_t>& finish_ints();

 private:
  void append_valid(uint64_t count);
  uint64_t row_count = 0;
  bool validity_kept = false;
};

// --- Dictionaries and pages --------------------------------------------------------------------

// A decoded chunk dictionary: integers already converted, floats, or texts pointing into the page.
using ParquetDict = std::variant<BlockVector<int64_t>, BlockVector<double>, BlockVector<std::string_view>>;

Result<ParquetDict> decode_dictionary_page(std::span<const uint8_t> bytes, const ParquetColumn& column);

// Decodes one data page into the builder: exactly num_values rows on success, none on failure.
Result<void> decode_page_values(const DataPage& page, const ParquetColumn& column, const ParquetDict* dictionary,
                                ParquetValueBuilder& builder);

// --- Statistics --------------------------------------------------------------------------------

using StatValue = std::variant<int64_t, double, std::string>;

// One statistics value by the column's kind; none for Bool columns and bytes that do not decode.
std::optional<StatValue> decode_stat_value(std::span<const uint8_t> bytes, const ParquetColumn& column);

struct ChunkStatsRange {
  StatValue min;
  StatValue max;
  bool no_nulls = false;
};
// The chunk's effective minimum and maximum (`min` and `max` of the footer, which already prefer
// `min_value` and `max_value`); none for Str columns or when either is missing.
std::optional<ChunkStatsRange> chunk_stats_range(const ColumnChunkMeta& chunk, const ParquetColumn& column);

}  // namespace tarvik
