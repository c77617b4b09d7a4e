/*
 * Reads the layouts of cells in memory and checks stored cell records before they are used. The
 * in-memory readers compare sizes with the payload and call a stop helper on a mismatch, while the
 * record checks return a format error. A record passes its header rules, then the payload rules of
 * its encoding; a Dict is then checked together with the child record that follows it. GlobalDict
 * codes need the size of a dictionary held elsewhere, so they are checked by a separate call,
 * which must come after the record itself has passed.
 */
#include "decode.h"

#include <algorithm>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitpack.h"
#include "mask.h"
#include "sym8_lane.h"

namespace tarvik {

// --- 8-byte string words ---------------------------------------------------------------------

size_t short_str_of_word(uint64_t word, char (&out)[8]) {
  // All eight bytes are copied whatever the length; the returned length tells the caller how many
  // belong to the string.
  const Sym8Bytes bytes = sym8_to_bytes(word);
  std::memcpy(out, bytes.bytes, sizeof out);
  return bytes.length;
}

// --- Layout reads ------------------------------------------------------------------------------

size_t dict_code_width(const Cell* cell) {
  // The code width is not stored but follows from the child's size: 256 entries need codes 0 to
  // 255, which fit one byte, and 257 entries take two. check_dict uses the same rule, and the two
  // must change together.
  const Cell* child = inline_child(cell);
  if (child == nullptr) stop("dict child");
  return child->lanes <= 256 ? 1 : 2;
}

size_t global_dict_code_width(const Cell* cell) noexcept {
  // Only the low byte of the word counts, and any value but 1 or 2 is read as four-byte codes.
  // Stored records reach this with 1, 2 or 4, as check_payload refuses other widths.
  const auto byte = static_cast<uint8_t>(cell->inline_words[1]);
  return byte == 1 || byte == 2 ? byte : 4;
}

uint64_t own_payload_len(const Cell* cell) noexcept {
  // Subtracting the mask leaves the bytes that belong to the encoding itself. This relies on
  // cell_mask answering only when the payload can hold a mask; otherwise the difference would
  // wrap.
  return cell_mask(cell) != nullptr ? cell->payload_len - MASK_BYTES : cell->payload_len;
}

const uint8_t* payload_span_checked(const Cell* cell, uint64_t bytes) {
  const uint64_t own = own_payload_len(cell);
  // A request for exactly the available bytes passes. The mask is not counted, so a read that
  // would run into it stops here.
  if (bytes > own) stop_slice_end(bytes, own);
  return cell->payload;
}

Sym8ForFrame read_sym8for_frame(const Cell* cell) {
  // The header is checked first because the width inside it decides how long the packed part must
  // be. The second call below is made only for its check of that full length.
  const uint8_t* header = payload_span_checked(cell, FRAME_HEADER_BYTES);
  const uint64_t base = load_field<uint64_t>(header);
  const uint32_t width = header[8];
  if (width > 64) bitpack_detail::stop_bad_width();
  const uint64_t packed = packed_bytes(static_cast<size_t>(cell->lanes), width);
  payload_span_checked(cell, FRAME_HEADER_BYTES + packed);
  return {base, width, {cell->payload + FRAME_HEADER_BYTES, static_cast<size_t>(packed)}};
}

std::span<const uint8_t> views_long_area(const Cell* cell) {
  const uint64_t own = own_payload_len(cell);
  const uint64_t views = VIEW_BYTES * cell->lanes;
  const uint64_t area = cell->inline_words[0];
  // The order of the two tests matters, since own - views would wrap if the views alone were too
  // long. With 100 bytes and views taking 32, an area of 68 passes and 69 stops.
  if (views > own || area > own - views) stop_slice_end(views + area, own);
  return {cell->payload + views, static_cast<size_t>(area)};
}

// --- Stored cell records -------------------------------------------------------------------------

namespace {

// The texts of record rejections; each is shown after "format error: ".
constexpr const char* MSG_SHORT_HEADER = "record shorter than its header";
constexpr const char* MSG_DIRECTORY = "directory encoding is not a record encoding";
// Texts that end in a blank are followed by a value, and those that begin with one follow an
// encoding's name.
constexpr const char* MSG_UNKNOWN_ENCODING = "unknown encoding code ";
constexpr const char* MSG_UNKNOWN_KIND = "unknown kind code ";
constexpr const char* MSG_STRAY_ATTRS = "stray attr bits ";
constexpr const char* MSG_LANES_PREFIX = "record lane count ";
constexpr const char* MSG_LANES_SUFFIX = " out of range";
constexpr const char* MSG_MASK_SHORT = "null-carrying record too short for a mask trailer";
constexpr const char* MSG_PAYLOAD_PAST_END = "record payload runs past the end of its bytes";
// Each pair of braces is filled by fill_message from its argument list.
constexpr const char* MSG_KIND_ENCODING = "{} encoding is not used by kind {}";
constexpr const char* MSG_CARRIES_NULLS = " record carries nulls";
constexpr const char* MSG_FIXED_HEADER = " payload shorter than its fixed header";
constexpr const char* MSG_BIT_WIDTH = " bit width out of range";
constexpr const char* MSG_SIZE = " payload size disagrees with its lane count";
constexpr const char* MSG_DELTA_LANES = "Delta record needs at least 2 lanes";
constexpr const char* MSG_CONSTANT_SIZE = "Constant payload size disagrees with its value";
constexpr const char* MSG_CONSTANT_STR_LENGTH = "Constant string length {} exceeds its payload";
constexpr const char* MSG_RLE_SIZE = "Rle payload size disagrees with its run count";
constexpr const char* MSG_RLE_SUM = "Rle run lengths do not add up to the lane count";
constexpr const char* MSG_VIEW_PAST_AREA = "Views string {} runs past its long-string area";
constexpr const char* MSG_GLOBAL_WIDTH = "GlobalDict code width {} out of range";
constexpr const char* MSG_GLOBAL_CODE = "GlobalDict code {} out of range for {} entries";
constexpr const char* MSG_DICT_NO_CHILD = "dict record is not followed by its child";
constexpr const char* MSG_DICT_CHILD_DICT = "dict child is itself a dict";
constexpr const char* MSG_DICT_CHILD_KIND = "dict child kind differs from its dict";
constexpr const char* MSG_DICT_CHILD_ENCODING = "dict child encoding {} cannot hold dictionary values";
constexpr const char* MSG_DICT_CHILD_LANES = "dict child lane count {} out of range";
constexpr const char* MSG_DICT_CODE = "dict code {} out of range for {} values";


EngineError reject(std::string message) { return EngineError::format(std::move(message)); }

uint64_t padded_record_bytes(uint64_t payload_len) {
  // Rounds up to a multiple of 8: a header and payload of 69 bytes take 72, and 72 stay 72.
  // Callers pass the size of a payload already found inside the buffer.
  return (CELL_RECORD_HEADER_BYTES + payload_len + 7) / 8 * 8;
}

// The encodings a kind's records may use; Directory never is a record, Table has none.
bool kind_uses_encoding(Kind kind, Encoding encoding) {
  // An encoding admitted here also needs its payload rule in check_payload. Dict is the exception:
  // it returns from there without a verdict and is judged by check_dict.
  switch (kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      switch (encoding) {
        case Encoding::Plain:
        case Encoding::Constant:
        case Encoding::Sequence:
        case Encoding::For:
        case Encoding::Delta:
        case Encoding::Dict:
        case Encoding::Rle:
          return true;
        default:
          return false;
      }
    case Kind::Float:
      return encoding == Encoding::Plain || encoding == Encoding::Constant;
    case Kind::Bool:
      return encoding == Encoding::Constant || encoding == Encoding::BoolBits;
    case Kind::Str:
      switch (encoding) {
        case Encoding::Constant:
        case Encoding::Dict:
        case Encoding::Sym8:
        case Encoding::Views:
        case Encoding::GlobalDict:
        case Encoding::Sym8For:
          return true;
        default:
          return false;
      }
    case Kind::Table:
      return false;
  }
  return false;
}

std::string encoding_text(Encoding encoding) { return std::string(encoding_name(encoding)); }

// The frame-of-reference layouts (For, Delta, Sym8For): a fixed header holding a width byte,
// then `packed_count` offsets packed at that width. Checked in this order: the header, the
// width, the exact length.
std::optional<EngineError> check_packed_frame(const CellRecord& record, uint64_t mask_bytes,
                                              uint64_t header_bytes, uint64_t width_offset,
                                              uint64_t packed_count) {
  const std::string name = encoding_text(record.encoding);
  const uint64_t payload_len = record.payload.size();
  // The width byte lies inside the header, so this test must come before it is read.
  if (payload_len < header_bytes + mask_bytes) return reject(name + MSG_FIXED_HEADER);
  const uint32_t width = record.payload[width_offset];
  if (width >= 64) return reject(name + MSG_BIT_WIDTH);
  // The length must match exactly, not just suffice, so that the bytes left after taking off the
  // mask are the header and packed values and nothing else.
  if (payload_len != header_bytes + packed_bytes(packed_count, width) + mask_bytes) {
    return reject(name + MSG_SIZE);
  }
  return std::nullopt;
}

std::optional<EngineError> check_exact_size(const CellRecord& record, uint64_t expected) {
  if (record.payload.size() != expected) return reject(encoding_text(record.encoding) + MSG_SIZE);
  return std::nullopt;
}

// Per-encoding payload rules of a record whose header already passed.
std::optional<EngineError> check_payload(const CellRecord& record) {
  // parse_record has already limited the lanes, to one block for all but Constant and Sequence, so
  // the size products below stay small. It has also refused a null-carrying payload shorter than a
  // mask, so taking mask_bytes off payload_len cannot wrap.
  const uint64_t n = record.lanes;
  const bool has_nulls = (record.attrs & HAS_NULLS) != 0;
  const uint64_t mask_bytes = has_nulls ? MASK_BYTES : 0;
  const uint64_t payload_len = record.payload.size();
  const uint8_t* payload = record.payload.data();
  switch (record.encoding) {
    case Encoding::Plain:
    case Encoding::Sym8:
      return check_exact_size(record, 8 * n + mask_bytes);
    case Encoding::BoolBits:
      // The bits take a fixed MASK_BYTES however few lanes there are; a validity mask adds the
      // same amount again.
      return check_exact_size(record, MASK_BYTES + mask_bytes);
    case Encoding::Constant: {
      // A Constant longer than a block is cut into constant blocks, which carry no mask.
      if (has_nulls && n > BLOCK_LANES) return reject(std::string("vector-level Constant") + MSG_CARRIES_NULLS);
      const uint64_t own = payload_len - mask_bytes;
      if (record.kind != Kind::Str) {
        // Only strings keep their value in the payload, so any other kind may have nothing there
        // besides the mask.
        if (own != 0) return reject(MSG_CONSTANT_SIZE);
        return std::nullopt;
      }
      const uint64_t length = record.inline_words[0];
      // The two comparisons differ only in the message: over 4 own bytes, a length of 5 exceeds
      // the payload, while a length of 3 disagrees with it.
      if (length > own) return reject(fill_message(MSG_CONSTANT_STR_LENGTH, {std::to_string(length)}));
      if (length != own) return reject(MSG_CONSTANT_SIZE);
      return std::nullopt;
    }
    case Encoding::Sequence:
      if (has_nulls) return reject(std::string("Sequence") + MSG_CARRIES_NULLS);
      return check_exact_size(record, 0);
    case Encoding::For:
    case Encoding::Sym8For:
      return check_packed_frame(record, mask_bytes, FRAME_HEADER_BYTES, 8, n);
    case Encoding::Delta:
      // The first lane needs no packed difference, so 5 lanes hold 4 packed values, and the width
      // sits at byte 16 of the header.
      if (n < 2) return reject(MSG_DELTA_LANES);
      if (has_nulls) return reject(std::string("Delta") + MSG_CARRIES_NULLS);
      return check_packed_frame(record, 0, DELTA_HEADER_BYTES, 16, n - 1);
    case Encoding::Rle: {
      const uint64_t own = payload_len - mask_bytes;
      if (own < 8) return reject(std::string("Rle") + MSG_FIXED_HEADER);
      // The run count is a 32-bit value in an 8-byte lead, followed by 16 bytes per run with the
      // length in the second half. Two runs therefore take 40 bytes, with their lengths at offsets
      // 16 and 32. The exact size test keeps the loop inside the payload.
      const uint64_t runs = load_field<uint32_t>(payload);
      if (own != 8 + 16 * runs) return reject(MSG_RLE_SIZE);
      uint64_t total = 0;
      for (uint64_t run = 0; run < runs; ++run) {
        const uint64_t length = load_field<uint64_t>(payload + 16 + 16 * run);
        // Without the overflow test a wrapped sum could pass as the lane count: lengths of 2^64 -
        // 1 and 5 would add up to 4.
        if (__builtin_add_overflow(total, length, &total)) return reject(MSG_RLE_SUM);
      }
      if (total != n) return reject(MSG_RLE_SUM);
      return std::nullopt;
    }
    case Encoding::Views: {
      const uint64_t own = payload_len - mask_bytes;
      const uint64_t area = record.inline_words[0];
      // The first comparison guards the subtraction in the second; the area must then fill the
      // rest of the payload exactly.
      if (own < VIEW_BYTES * n || own - VIEW_BYTES * n != area) return reject(std::string("Views") + MSG_SIZE);
      for (uint64_t lane = 0; lane < n; ++lane) {
        const uint8_t* view = payload + VIEW_BYTES * lane;
        const uint64_t length = load_field<uint32_t>(view);
        // Strings of up to 12 bytes make no use of the area, so their views have no offset to
        // check.
        if (length <= 12) continue;
        const uint64_t offset = load_field<uint64_t>(view + 8);
        // Testing the offset first keeps area - offset from wrapping. In an area of 100 bytes,
        // offset 90 with length 13 is refused because only 10 bytes remain.
        if (offset > area || length > area - offset) {
          return reject(fill_message(MSG_VIEW_PAST_AREA, {std::to_string(lane)}));
        }
      }
      return std::nullopt;
    }
    case Encoding::GlobalDict: {
      const auto width = static_cast<uint8_t>(record.inline_words[1]);
      if (width != 1 && width != 2 && width != 4) {
        // Only the width and total size are settled here; the codes wait for
        // validate_global_dict_codes.
        return reject(fill_message(MSG_GLOBAL_WIDTH, {std::to_string(width)}));
      }
      return check_exact_size(record, width * n + mask_bytes);
    }
    case Encoding::Dict:  // its codes are checked against the child by the caller
    case Encoding::Directory:
      return std::nullopt;
  }
  return std::nullopt;
}

// The header rules and per-encoding payload rules of one record at the start of `bytes`; a Dict's
// codes and child are left to the caller.
Result<CellRecord> parse_record(std::span<const uint8_t> bytes, uint64_t declared_lanes) {
  // Every fixed header offset read below depends on this test.
  if (bytes.size() < CELL_RECORD_HEADER_BYTES) return reject(MSG_SHORT_HEADER);
  const uint8_t* header = bytes.data();
  const uint8_t encoding_byte = header[1];
  // Directory is tested by itself, ahead of the general encoding test, so that it gets its own
  // message.
  if (encoding_byte == static_cast<uint8_t>(Encoding::Directory)) return reject(MSG_DIRECTORY);
  if (!is_valid_encoding(encoding_byte)) return reject(MSG_UNKNOWN_ENCODING + std::to_string(encoding_byte));
  const uint8_t kind_byte = header[0];
  if (!is_valid_kind(kind_byte)) return reject(MSG_UNKNOWN_KIND + std::to_string(kind_byte));
  const uint8_t attrs = header[2];
  if ((attrs & ~RECORD_ATTRS) != 0) {
    char hex[8];
    // The value is at most 0xff, so the text takes four characters and its terminator. It shows
    // only the bits that are not allowed.
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(attrs & ~RECORD_ATTRS));
    return reject(std::string(MSG_STRAY_ATTRS) + hex);
  }

  CellRecord record;
  record.kind = static_cast<Kind>(kind_byte);
  record.encoding = static_cast<Encoding>(encoding_byte);
  record.attrs = attrs;
  record.lanes = load_field<uint64_t>(header + 8);
  const bool vector_level = record.encoding == Encoding::Constant || record.encoding == Encoding::Sequence;
  // Constant and Sequence records may cover the whole column, the others at most one block. With
  // 5000 declared rows a Constant may have 5000 lanes, while a Plain record stops at BLOCK_LANES.
  const uint64_t lane_limit = vector_level ? declared_lanes : std::min(BLOCK_LANES, declared_lanes);
  if (record.lanes == 0 || record.lanes > lane_limit) {
    return reject(MSG_LANES_PREFIX + std::to_string(record.lanes) + MSG_LANES_SUFFIX);
  }
  const uint64_t payload_len = load_field<uint64_t>(header + 16);
  if ((attrs & HAS_NULLS) != 0 && payload_len < MASK_BYTES) return reject(MSG_MASK_SHORT);
  // The header size is taken off the buffer, which is known to be large enough, instead of being
  // added to payload_len, where a huge stored value could wrap and pass.
  if (payload_len > bytes.size() - CELL_RECORD_HEADER_BYTES) return reject(MSG_PAYLOAD_PAST_END);
  for (size_t word = 0; word < 4; ++word) record.inline_words[word] = load_field<uint64_t>(header + 24 + 8 * word);
  // Word 0 of these two encodings is cleared, so whatever the stored bytes held there does not
  // reach users of the record.
  if (record.encoding == Encoding::Dict || record.encoding == Encoding::GlobalDict) record.inline_words[0] = 0;
  record.payload = bytes.subspan(CELL_RECORD_HEADER_BYTES, static_cast<size_t>(payload_len));

  // This must precede the payload rules, which have no kind test of their own except in Constant.
  if (!kind_uses_encoding(record.kind, record.encoding)) {
    return reject(fill_message(MSG_KIND_ENCODING, {encoding_text(record.encoding), std::string(kind_name(record.kind))}));
  }
  if (std::optional<EngineError> error = check_payload(record)) return std::move(*error);
  return record;
}

// The child of a Dict: same kind, an encoding that holds plain values (Plain for Int-like kinds,
// any Str leaf encoding whose strings need nothing attached), and few enough lanes for the codes.
std::optional<EngineError> check_dict(const CellRecord& dict, const CellRecord& child) {
  if (child.kind != dict.kind) return reject(MSG_DICT_CHILD_KIND);
  const bool int_like = is_int_like(dict.kind);
  const bool child_encoding_ok =
      int_like ? child.encoding == Encoding::Plain
               : child.encoding != Encoding::GlobalDict && child.encoding != Encoding::Dict;
  if (!child_encoding_ok) return reject(fill_message(MSG_DICT_CHILD_ENCODING, {encoding_text(child.encoding)}));
  // Int-like dictionaries are capped at 256 entries, so their codes take one byte; string
  // dictionaries may fill a block and then use two.
  const uint64_t max_values = int_like ? 256 : BLOCK_LANES;
  if (child.lanes > max_values) return reject(fill_message(MSG_DICT_CHILD_LANES, {std::to_string(child.lanes)}));

  const uint64_t code_width = child.lanes <= 256 ? 1 : 2;
  const uint64_t mask_bytes = (dict.attrs & HAS_NULLS) != 0 ? MASK_BYTES : 0;
  // The loop below indexes the payload by lane and depends on this size check.
  if (std::optional<EngineError> error = check_exact_size(dict, code_width * dict.lanes + mask_bytes)) return error;
  for (uint64_t lane = 0; lane < dict.lanes; ++lane) {
    const uint64_t code = code_width == 1 ? dict.payload[lane] : load_field<uint16_t>(dict.payload.data() + 2 * lane);
    // Codes under null lanes are checked too, so a writer must put a valid code there as well.
    if (code >= child.lanes) {
      return reject(fill_message(MSG_DICT_CODE, {std::to_string(code), std::to_string(child.lanes)}));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ValidatedRecord> validate_cell_record(std::span<const uint8_t> bytes, uint64_t declared_lanes) {
  Result<CellRecord> parsed = parse_record(bytes, declared_lanes);
  if (!parsed.ok()) return std::move(parsed).error();
  ValidatedRecord out{std::move(parsed).value(), std::nullopt, 0};
  out.consumed_bytes = padded_record_bytes(out.cell.payload.size());
  // A buffer may end right after the last payload, without its padding: the next record then
  // starts at the end, never past it, so a loader can slice at `consumed_bytes` safely.
  if (out.cell.encoding != Encoding::Dict) {
    out.consumed_bytes = std::min<uint64_t>(out.consumed_bytes, bytes.size());
    return out;
  }

  // The child record follows the Dict's padded record directly.
  if (out.consumed_bytes > bytes.size() || bytes.size() - out.consumed_bytes < CELL_RECORD_HEADER_BYTES) {
    return reject(MSG_DICT_NO_CHILD);
  }
  // At least a header's worth of bytes remains here, so the child's encoding byte can be read
  // before it is parsed.
  const std::span<const uint8_t> rest = bytes.subspan(static_cast<size_t>(out.consumed_bytes));
  // A nested Dict has to be refused at this point, because parse_record leaves a Dict's codes and
  // child unchecked.
  if (rest[1] == static_cast<uint8_t>(Encoding::Dict)) return reject(MSG_DICT_CHILD_DICT);
  // The child's lanes are dictionary entries, not rows of the column: check_dict bounds them.
  Result<CellRecord> child = parse_record(rest, MAX_VECTOR_RECORD_LANES);
  if (!child.ok()) return std::move(child).error();
  if (std::optional<EngineError> error = check_dict(out.cell, child.value())) return std::move(*error);
  // The count covers both records, so a loader steps over the child as well. It is computed before
  // the child is moved into the result.
  out.consumed_bytes = std::min<uint64_t>(out.consumed_bytes + padded_record_bytes(child.value().payload.size()),
                                          bytes.size());
  out.dict_child = std::move(child).value();
  return out;
}

Result<void> validate_global_dict_codes(const CellRecord& record, uint64_t dictionary_entries) {
  TARVIK_ASSERT(record.encoding == Encoding::GlobalDict);
  const auto width = static_cast<uint8_t>(record.inline_words[1]);
  for (uint64_t lane = 0; lane < record.lanes; ++lane) {
    // The width was limited and the payload size matched to it by check_payload; this loop repeats
    // neither test. An empty dictionary fails at the first lane, and null lanes need a code in
    // range too.
    const uint8_t* at = record.payload.data() + width * lane;
    const uint64_t code = width == 1 ? *at : width == 2 ? load_field<uint16_t>(at) : load_field<uint32_t>(at);
    if (code >= dictionary_entries) {
      return reject(fill_message(MSG_GLOBAL_CODE, {std::to_string(code), std::to_string(dictionary_entries)}));
    }
  }
  return {};
}

PackedFrame packed_frame(const Cell* cell, size_t header_bytes, size_t width_at) {
  const uint64_t own = own_payload_len(cell);
  const uint8_t* header = payload_span_checked(cell, header_bytes);
  // The packed part is taken as everything up to the mask, not computed from the lane count, and
  // the width is passed on unchecked. The header check above also keeps own - header_bytes from
  // wrapping.
  return {header, header[width_at], {header + header_bytes, static_cast<size_t>(own - header_bytes)}};
}

}  // namespace tarvik
