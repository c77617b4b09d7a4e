// The reads every decoder performs on a cell's payload (little-endian fields, 8-byte string
// words, dictionary code widths, the long-string area of views), and the validator of stored cell
// records: the one check that native column files and worker frames pass through before any cell
// is made from their bytes, so that the code behind it can rely on the payload layouts.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "alloc.h"
#include "error.h"

namespace tarvik {

// --- Field reads -------------------------------------------------------------------------------

// The little-endian field of type T at `at`. Payloads and stored blobs carry no alignment
// promise, so the bytes are copied, never dereferenced in place.
template <class T>
inline T load_field(const uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The first min(size, 8) bytes at `bytes` as a little-endian word, the rest zero. Reads no byte
// past them: two overlapping loads cover sizes 4 to 7, three single bytes sizes 1 to 3.
inline uint64_t load_prefix_word(const uint8_t* bytes, size_t size) noexcept {
  if (size >= 8) return load_field<uint64_t>(bytes);
  if (size >= 4) {
    const uint64_t low = load_field<uint32_t>(bytes);
    const uint64_t high = load_field<uint32_t>(bytes + size - 4);
    return low | high << (8 * (size - 4));
  }
  if (size == 0) return 0;
  return uint64_t{bytes[0]} | uint64_t{bytes[size / 2]} << (8 * (size / 2)) |
         uint64_t{bytes[size - 1]} << (8 * (size - 1));
}

// --- 8-byte string words ---------------------------------------------------------------------

// The word of a string of at most 8 bytes without a zero byte: first byte most significant, the
// rest zero, so unsigned order of words is byte-wise order of strings. None otherwise. Inline:
// builders and encoders call it once per string.
inline std::optional<uint64_t> pack_short_str(std::string_view text) {
  const size_t length = text.size();
  if (length > 8) return std::nullopt;
  const uint64_t word = load_prefix_word(reinterpret_cast<const uint8_t*>(text.data()), length);
  // Bytes past the string are set to 0xFF so that only the string's own bytes can test as zero.
  constexpr uint64_t LOW_BITS = 0x0101010101010101;
  constexpr uint64_t HIGH_BITS = 0x8080808080808080;
  const uint64_t padded = length == 8 ? word : word | (~uint64_t{0} << (8 * length));
  if (((padded - LOW_BITS) & ~padded & HIGH_BITS) != 0) return std::nullopt;
  // A little-endian load puts the first byte lowest; the word wants it most significant.
  return __builtin_bswap64(word);
}

// The string of a word: its bytes from the most significant end down to the last non-zero byte.
// Writes them to `out` and returns their count (0 for the word 0).
size_t short_str_of_word(uint64_t word, char (&out)[8]);

// --- Layout reads ------------------------------------------------------------------------------

// The payload bytes before the mask trailer (all of them when the cell has no mask).
uint64_t own_payload_len(const Cell* cell) noexcept;

// The first `bytes` payload bytes of a cell (its per-lane codes or words); stops when the payload
// before the mask trailer is shorter.
const uint8_t* payload_span_checked(const Cell* cell, uint64_t bytes);

// The header of a For or Delta payload and the packed bytes after it (before any mask trailer).
struct PackedFrame {
  const uint8_t* header;
  uint32_t width;
  std::span<const uint8_t> packed;
};
PackedFrame packed_frame(const Cell* cell, size_t header_bytes, size_t width_at);

// The Rle runs of a cell, clamped to its n lanes: on_run(value, first lane, lane count). A run
// count that reaches past the payload, or runs that do not cover the n lanes, stop.
template <class OnRun>
void visit_rle_runs(const Cell* cell, uint64_t n, OnRun&& on_run) {
  const uint64_t own = own_payload_len(cell);
  const uint8_t* payload = payload_span_checked(cell, 8);
  const uint64_t runs = load_field<uint32_t>(payload);
  if ((own - 8) / 16 < runs) stop("Rle run records reach past the payload");
  uint64_t lane = 0;
  for (uint64_t run = 0; run < runs && lane < n; ++run) {
    const int64_t value = load_field<int64_t>(payload + 8 + 16 * run);
    const uint64_t length = std::min(load_field<uint64_t>(payload + 16 + 16 * run), n - lane);
    on_run(value, lane, length);
    lane += length;
  }
  if (lane < n) stop("Rle runs do not cover the block's lanes");
}

// The frame of a Sym8For cell: base word at 0, width at 8, the packed offsets of its lanes from 16.
struct Sym8ForFrame {
  uint64_t base;
  uint32_t width;
  std::span<const uint8_t> packed;  // ceil(lanes * width / 8) bytes
};
// Stops when the payload does not hold the header and the packed offsets its width asks for.
Sym8ForFrame read_sym8for_frame(const Cell* cell);

// Code width in bytes of a Dict cell: 1 while its child has at most 256 lanes, else 2.
size_t dict_code_width(const Cell* cell);
// Code width in bytes of a GlobalDict cell: byte 0 of inline word 1; 1, 2, any other value 4.
size_t global_dict_code_width(const Cell* cell) noexcept;
// The long-string area of a Views cell (after its 16-byte views); stops when the area the inline
// length names does not fit in the payload.
std::span<const uint8_t> views_long_area(const Cell* cell);

// Fixed sizes of the payload layouts, shared by the encoders, the readers and the validator.
// For and Sym8For: the frame base, the width byte and seven zero bytes before the packed offsets.
inline constexpr size_t FRAME_HEADER_BYTES = 16;
// Delta: the first value, the minimum step, the width byte and seven zero bytes before the steps.
inline constexpr size_t DELTA_HEADER_BYTES = 24;
// BoolBits: one value bit per lane of a whole block.
inline constexpr size_t BOOL_BITS_BYTES = 256;
// Views: 16 bytes per lane, the string itself when it has at most 12 bytes, else its length, a
// 4-byte prefix and the offset of the whole string in the long-string area.
inline constexpr size_t VIEW_BYTES = 16;
inline constexpr size_t VIEW_INLINE_MAX = 12;
inline constexpr size_t VIEW_PREFIX_BYTES = 4;

// --- Stored cell records -------------------------------------------------------------------------

// A cell image: a 64-byte header (kind, encoding, attrs, zero, zero, lane count, payload length,
// the 32 inline bytes, zero), the payload, zero bytes to the next multiple of 8. A Dict record is
// followed directly by its child's record.
inline constexpr size_t CELL_RECORD_HEADER_BYTES = 64;
// The attribute bits a record may carry.
inline constexpr uint8_t RECORD_ATTRS = SORTED | HAS_NULLS | HAS_STATS;
// Most lanes of a Constant or Sequence record, which may describe a whole column, when the caller
// declares no row count. A few bytes may claim any number of lanes, and every whole-column reader
// works in proportion to the claim, so an undeclared claim stays within what such a reader can
// afford; a reader that knows its column's row count passes that instead.
inline constexpr uint64_t MAX_VECTOR_RECORD_LANES = uint64_t{1} << 32;

// One validated record, borrowing its payload from the bytes it was read from.
struct CellRecord {
  Kind kind;
  Encoding encoding;
  uint8_t attrs;
  uint64_t lanes;
  // Inline word 0 of Dict and GlobalDict records is always 0 here: the child is attached by the
  // loader, never taken from the bytes.
  std::array<uint64_t, 4> inline_words;
  std::span<const uint8_t> payload;  // payload_len bytes, the mask trailer included
};

struct ValidatedRecord {
  CellRecord cell;
  std::optional<CellRecord> dict_child;  // present exactly for Dict records
  // Bytes from the record's start to the end of the last record read (the Dict child's when there
  // is one), padding included: where the next record begins.
  uint64_t consumed_bytes;
};

// Checks the record at the start of `bytes` (which may run on past it) and answers its fields,
// or the Format error "format error: ..." that names the first rule it breaks. A record that
// passes has a payload inside `bytes` of exactly the length its encoding and lane count give,
// bounded lane counts, in-range code widths, codes, views and run lengths, and an encoding the
// kind uses; no read of it by the layout rules leaves its payload. `declared_lanes` is the row count
// the caller expects of the column (a manifest's or frame's): a record claiming more lanes fails.
Result<ValidatedRecord> validate_cell_record(std::span<const uint8_t> bytes,
                                             uint64_t declared_lanes = MAX_VECTOR_RECORD_LANES);

// Checks a validated GlobalDict record's codes against the size of the dictionary the loader is
// about to attach: every code must name an entry.
Result<void> validate_global_dict_codes(const CellRecord& record, uint64_t dictionary_entries);

}  // namespace tarvik
