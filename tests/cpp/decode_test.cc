/*
 * Exercises the reading side of the cell format, from raw record bytes to readable lanes. Most
 * tests describe a record as a RecordSpec, turn it into bytes with spec_bytes and pass those to
 * validate_cell_record, then check either the exact error text or the fields of the result. A
 * validated record borrows from its input, so the bytes have to outlive it. One test mutates
 * records written by the encoders and reads back what the validator still accepts. The last tests
 * cover the packing of short strings into words and the code widths and areas derived from a
 * cell's fields.
 */
#include "decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitpack.h"
#include "builder.h"
#include "encode.h"
#include "encode_str.h"
#include "flatten.h"
#include "layout_model.h"

namespace tarvik {
namespace {

using testing::append_record;
using testing::LayoutView;
using testing::RecordSpec;

// Specs store kind and encoding as raw bytes rather than enums, so that tests can also write codes
// that name nothing, such as kind 5 or encoding 13.
constexpr uint8_t INT = static_cast<uint8_t>(Kind::Int);
constexpr uint8_t STR = static_cast<uint8_t>(Kind::Str);

uint8_t encoding_code(Encoding encoding) { return static_cast<uint8_t>(encoding); }

// The type of the argument decides how many bytes are written, which is why callers spell out
// uint32_t{13} or uint64_t{3}. The vector grows with zero bytes if the value would end past it,
// and memcpy allows offsets that are not aligned for T.
template <class T>
void put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// A frame-of-reference payload: `header` bytes, the width byte at `width_offset`, then `packed`
// zero bytes of offsets and `trailer` mask bytes.
std::vector<uint8_t> frame(size_t header, size_t width_offset, uint8_t width, size_t packed, size_t trailer = 0) {
  std::vector<uint8_t> payload(header + packed + trailer, 0);
  // width_offset must lie inside the payload built above, as this write is not bounds-checked.
  payload[width_offset] = width;
  return payload;
}

// Lays out a 4-byte run count, 4 zero bytes, then 16 bytes per run: the value followed by its
// length. Two runs take 8 + 2 * 16 = 40 bytes. The lengths are not compared with a lane count, so
// callers can build runs that do not add up.
std::vector<uint8_t> rle_payload(const std::vector<std::pair<int64_t, uint64_t>>& runs) {
  std::vector<uint8_t> payload;
  put(payload, 0, static_cast<uint32_t>(runs.size()));
  put(payload, 4, uint32_t{0});
  for (size_t r = 0; r < runs.size(); ++r) {
    put(payload, 8 + 16 * r, runs[r].first);
    put(payload, 16 + 16 * r, runs[r].second);
  }
  return payload;
}

// Places the records one after the other in the given order. A dict record has to be followed
// directly by its child.
std::vector<uint8_t> spec_bytes(const std::vector<RecordSpec>& records) {
  std::vector<uint8_t> bytes;
  for (const RecordSpec& record : records) append_record(record, bytes);
  return bytes;
}

// A copy of record bytes in a heap block of exactly their size, so that a read past them trips
// the address sanitizer. Validated records borrow from it.
struct ExactBytes {
  // The vector itself would not do for the sanitizer, as its capacity may exceed its size and hide
  // a short overrun.
  explicit ExactBytes(const std::vector<uint8_t>& bytes) : data(new uint8_t[bytes.size()]), size(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  std::span<const uint8_t> span() const { return {data.get(), size}; }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

// Returns the error text, or "<accepted>" when validation succeeds, so a table can state both
// outcomes as strings. It also expects each error to be of the Format variant.
std::string rejection(const std::vector<uint8_t>& bytes) {
  const ExactBytes exact(bytes);
  Result<ValidatedRecord> result = validate_cell_record(exact.span());
  if (result.ok()) return "<accepted>";
  EXPECT_EQ(result.error().variant(), EngineError::Variant::Format);
  return result.error().to_string();
}

// An Int record of zeros at 8 bytes per lane, valid as it stands for 1 to 2048 lanes. Tests break
// one property of it at a time.
RecordSpec plain(uint64_t lanes) { return {INT, encoding_code(Encoding::Plain), 0, lanes, std::vector<uint8_t>(8 * lanes, 0)}; }

// Takes the spec by value, so the caller's record stays intact and can serve as the base of
// several cases.
RecordSpec changed(RecordSpec spec, const std::function<void(RecordSpec&)>& change) {
  change(spec);
  return spec;
}

// Each entry is meant to trip one rule, so the other properties of its record have to stay
// consistent; otherwise a different check might answer first and the message would differ.
TEST(ValidateCellRecord, RejectsEveryBrokenRule) {
  // The "long constant" case prints this limit plus one as 4294967297, so the limit is 2^32 lanes.
  const uint64_t vector_limit = MAX_VECTOR_RECORD_LANES;
  // One 16-byte view, with its length at byte 0 and its offset at byte 8, followed by the area
  // that holds long strings.
  std::vector<uint8_t> long_view(16, 0);
  put(long_view, 0, uint32_t{13});
  put(long_view, 8, uint64_t{3});  // 3 + 13 > the 15-byte area
  long_view.resize(16 + 15, 'x');
  RecordSpec views{STR, encoding_code(Encoding::Views), 0, 1, long_view};
  // Declares the size of the long-string area. It matches the 15 bytes present, so the size check
  // passes and the view itself is what fails; the "views size" case sets 16 and fails on the size
  // instead.
  views.inline_words[0] = 15;

  // One-byte codes 0, 1 and 2, which need a child of at least 3 values: plain(2) makes code 2
  // invalid. Given alone, the record lacks its child.
  RecordSpec int_dict{INT, encoding_code(Encoding::Dict), 0, 3, {0, 1, 2}};
  RecordSpec str_constant{STR, encoding_code(Encoding::Constant), 0, 4, {'a', 'b', 'c'}};
  // Claims a string of 10 bytes while the payload holds 3.
  str_constant.inline_words[0] = 10;
  RecordSpec global_dict{STR, encoding_code(Encoding::GlobalDict), 0, 2, std::vector<uint8_t>(6, 0)};
  // Two lanes of width 3 fill the 6 payload bytes exactly, leaving the width as the sole error.
  // With width 2 the same payload is 2 bytes too long.
  global_dict.inline_words[1] = 3;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // Sizes are chosen to isolate the rule. In "for width", 8 lanes of 64 bits do fill 64 bytes, so
  // just the width is wrong; in "for size", 8 lanes of 3 bits need 3 bytes and get 4. A delta
  // record packs one value fewer than its lanes, so 3 lanes of 8 bits need 2 bytes. In "rle runs
  // wrap", the lengths 2^64 - 1 and 2 sum to 1 in 64-bit arithmetic, which equals the lane count,
  // so a plain sum would accept them. In "dict codes too narrow", 257 values call for 2-byte
  // codes, so 3 lanes need 6 bytes.
  const Case cases[] = {
      {"short header", std::vector<uint8_t>(63, 0), "record shorter than its header"},
      {"directory", spec_bytes({changed(plain(1), [](auto& r) { r.encoding = encoding_code(Encoding::Directory); })}),
       "directory encoding is not a record encoding"},
      {"encoding 13", spec_bytes({changed(plain(1), [](auto& r) { r.encoding = 13; })}), "unknown encoding code 13"},
      {"kind 5", spec_bytes({changed(plain(1), [](auto& r) { r.kind = 5; })}), "unknown kind code 5"},
      {"mapping bits", spec_bytes({changed(plain(1), [](auto& r) { r.attrs = SORTED | PAYLOAD_MMAPPED; })}),
       "stray attr bits 0x04"},
      {"high bits", spec_bytes({changed(plain(1), [](auto& r) { r.attrs = 0xE0 | HAS_STATS; })}), "stray attr bits 0xe0"},
      {"no lanes", spec_bytes({plain(0)}), "record lane count 0 out of range"},
      {"long leaf", spec_bytes({plain(2049)}), "record lane count 2049 out of range"},
      {"long constant",
       spec_bytes({{INT, encoding_code(Encoding::Constant), 0, vector_limit + 1, {}}}),
       "record lane count 4294967297 out of range"},
      {"long rle", spec_bytes({{INT, encoding_code(Encoding::Rle), 0, 4096, rle_payload({{1, 4096}})}}),
       "record lane count 4096 out of range"},
      {"mask too short", spec_bytes({{INT, encoding_code(Encoding::Plain), HAS_NULLS, 1, std::vector<uint8_t>(255, 0)}}),
       "null-carrying record too short for a mask trailer"},
      {"payload past the bytes", spec_bytes({changed(plain(3), [](auto& r) { r.payload_len = 32; })}),
       "record payload runs past the end of its bytes"},
      {"float frame", spec_bytes({{static_cast<uint8_t>(Kind::Float), encoding_code(Encoding::For), 0, 1, frame(16, 8, 0, 0)}}),
       "For encoding is not used by kind Float"},
      {"plain bools", spec_bytes({changed(plain(1), [](auto& r) { r.kind = static_cast<uint8_t>(Kind::Bool); })}),
       "Plain encoding is not used by kind Bool"},
      {"plain strings", spec_bytes({changed(plain(1), [](auto& r) { r.kind = STR; })}),
       "Plain encoding is not used by kind Str"},
      {"short plain", spec_bytes({changed(plain(3), [](auto& r) { r.payload.resize(16); })}),
       "Plain payload size disagrees with its lane count"},
      {"empty plain", spec_bytes({changed(plain(2048), [](auto& r) { r.payload.clear(); })}),
       "Plain payload size disagrees with its lane count"},
      {"short sym8", spec_bytes({{STR, encoding_code(Encoding::Sym8), 0, 2, std::vector<uint8_t>(8, 0)}}),
       "Sym8 payload size disagrees with its lane count"},
      {"short bool bits",
       spec_bytes({{static_cast<uint8_t>(Kind::Bool), encoding_code(Encoding::BoolBits), HAS_NULLS, 5, std::vector<uint8_t>(256, 0)}}),
       "BoolBits payload size disagrees with its lane count"},
      {"int constant with bytes", spec_bytes({{INT, encoding_code(Encoding::Constant), 0, 4, std::vector<uint8_t>(8, 0)}}),
       "Constant payload size disagrees with its value"},
      {"constant string past its payload", spec_bytes({str_constant}), "Constant string length 10 exceeds its payload"},
      {"constant string short of its payload",
       spec_bytes({changed(str_constant, [](auto& r) { r.inline_words[0] = 2; })}),
       "Constant payload size disagrees with its value"},
      {"long constant with nulls",
       spec_bytes({{INT, encoding_code(Encoding::Constant), HAS_NULLS, 2049, std::vector<uint8_t>(256, 0xFF)}}),
       "vector-level Constant record carries nulls"},
      {"sequence with nulls", spec_bytes({{INT, encoding_code(Encoding::Sequence), HAS_NULLS, 4, std::vector<uint8_t>(256, 0)}}),
       "Sequence record carries nulls"},
      {"sequence with bytes", spec_bytes({{INT, encoding_code(Encoding::Sequence), 0, 4, std::vector<uint8_t>(8, 0)}}),
       "Sequence payload size disagrees with its lane count"},
      {"for header", spec_bytes({{INT, encoding_code(Encoding::For), 0, 1, std::vector<uint8_t>(15, 0)}}),
       "For payload shorter than its fixed header"},
      {"for width", spec_bytes({{INT, encoding_code(Encoding::For), 0, 8, frame(16, 8, 64, 64)}}), "For bit width out of range"},
      {"for size", spec_bytes({{INT, encoding_code(Encoding::For), 0, 8, frame(16, 8, 3, 4)}}),
       "For payload size disagrees with its lane count"},
      {"delta of one lane", spec_bytes({{INT, encoding_code(Encoding::Delta), 0, 1, frame(24, 16, 0, 0)}}),
       "Delta record needs at least 2 lanes"},
      {"delta with nulls", spec_bytes({{INT, encoding_code(Encoding::Delta), HAS_NULLS, 2, frame(24, 16, 0, 0, 256)}}),
       "Delta record carries nulls"},
      {"delta header", spec_bytes({{INT, encoding_code(Encoding::Delta), 0, 2, std::vector<uint8_t>(23, 0)}}),
       "Delta payload shorter than its fixed header"},
      {"delta width", spec_bytes({{INT, encoding_code(Encoding::Delta), 0, 2, frame(24, 16, 200, 25)}}),
       "Delta bit width out of range"},
      {"delta size", spec_bytes({{INT, encoding_code(Encoding::Delta), 0, 3, frame(24, 16, 8, 1)}}),
       "Delta payload size disagrees with its lane count"},
      {"sym8for header with nulls", spec_bytes({{STR, encoding_code(Encoding::Sym8For), HAS_NULLS, 1, frame(16, 8, 0, 0, 255)}}),
       "Sym8For payload shorter than its fixed header"},
      {"sym8for width", spec_bytes({{STR, encoding_code(Encoding::Sym8For), 0, 1, frame(16, 8, 64, 8)}}),
       "Sym8For bit width out of range"},
      {"rle header", spec_bytes({{INT, encoding_code(Encoding::Rle), 0, 1, std::vector<uint8_t>(4, 0)}}),
       "Rle payload shorter than its fixed header"},
      {"rle run count", spec_bytes({changed({INT, encoding_code(Encoding::Rle), 0, 5, rle_payload({{1, 5}})},
                                       [](auto& r) { r.payload[0] = 2; })}),
       "Rle payload size disagrees with its run count"},
      {"rle runs short", spec_bytes({{INT, encoding_code(Encoding::Rle), 0, 5, rle_payload({{1, 2}, {2, 2}})}}),
       "Rle run lengths do not add up to the lane count"},
      {"rle runs wrap", spec_bytes({{INT, encoding_code(Encoding::Rle), 0, 1, rle_payload({{1, ~uint64_t{0}}, {2, 2}})}}),
       "Rle run lengths do not add up to the lane count"},
      {"views size", spec_bytes({changed(views, [](auto& r) { r.inline_words[0] = 16; })}),
       "Views payload size disagrees with its lane count"},
      {"view past its area", spec_bytes({views}), "Views string 0 runs past its long-string area"},
      {"view offset past its area", spec_bytes({changed(views, [](auto& r) { put(r.payload, 8, uint64_t{16}); })}),
       "Views string 0 runs past its long-string area"},
      {"global dict width", spec_bytes({global_dict}), "GlobalDict code width 3 out of range"},
      {"global dict size", spec_bytes({changed(global_dict, [](auto& r) { r.inline_words[1] = 2; })}),
       "GlobalDict payload size disagrees with its lane count"},
      {"dict without child", spec_bytes({int_dict}), "dict record is not followed by its child"},
      {"dict of dict", spec_bytes({int_dict, changed(int_dict, [](auto& r) { r.lanes = 3; })}),
       "dict child is itself a dict"},
      {"dict child kind", spec_bytes({int_dict, changed(plain(3), [](auto& r) { r.kind = static_cast<uint8_t>(Kind::Date); })}),
       "dict child kind differs from its dict"},
      {"dict child encoding", spec_bytes({int_dict, {INT, encoding_code(Encoding::For), 0, 3, frame(16, 8, 0, 0)}}),
       "dict child encoding For cannot hold dictionary values"},
      {"dict child too long", spec_bytes({int_dict, plain(257)}), "dict child lane count 257 out of range"},
      {"dict code", spec_bytes({int_dict, plain(2)}), "dict code 2 out of range for 2 values"},
      {"dict codes too narrow",
       spec_bytes({{STR, encoding_code(Encoding::Dict), 0, 3, {0, 1, 2}}, {STR, encoding_code(Encoding::Sym8), 0, 257, std::vector<uint8_t>(8 * 257, 0)}}),
       "Dict payload size disagrees with its lane count"},
      {"dict child broken", spec_bytes({int_dict, changed(plain(3), [](auto& r) { r.payload.resize(8); })}),
       "Plain payload size disagrees with its lane count"},
  };
  // The table leaves out the "format error: " prefix that to_string puts before each message.
  for (const Case& c : cases) EXPECT_EQ(rejection(c.bytes), "format error: " + c.message) << c.name;
}

TEST(ValidateCellRecord, LengthLimits) {
  // Sym8For of 2048 lanes at width 63: 16 + 16,128 bytes, 16,400 with nulls, and not one byte
  // more or less.
  for (uint8_t attrs : {uint8_t{0}, HAS_NULLS}) {
    // The null mask has a fixed size that does not depend on the lane count, so it adds the same
    // 256 bytes to any record with nulls.
    const size_t trailer = attrs != 0 ? MASK_BYTES : 0;
    for (int delta : {-1, 0, 1}) {
      const RecordSpec record{STR, encoding_code(Encoding::Sym8For), attrs, 2048, frame(16, 8, 63, 16128 + delta, trailer)};
      EXPECT_EQ(rejection(spec_bytes({record})),
                delta == 0 ? "<accepted>" : "format error: Sym8For payload size disagrees with its lane count")
          << "nulls " << int(attrs) << " delta " << delta;
    }
  }
  for (Encoding encoding : {Encoding::Constant, Encoding::Sequence}) {
    // These two encodings describe their lanes without payload bytes, which is why they may go
    // beyond the 2048 lanes of a leaf record, up to and including this limit.
    EXPECT_EQ(rejection(spec_bytes({{INT, encoding_code(encoding), 0, MAX_VECTOR_RECORD_LANES, {}}})), "<accepted>");
  }
  EXPECT_EQ(rejection(spec_bytes({plain(2048)})), "<accepted>");

  // A 64-byte Constant record may claim 2^40 lanes, 16 TiB to any whole-column reader: without a
  // declared row count the bound refuses it, and with one the claim must not pass the declaration.
  const uint64_t huge = uint64_t{1} << 40;
  const RecordSpec claims[] = {{INT, encoding_code(Encoding::Constant), 0, huge, {}}, {STR, encoding_code(Encoding::Constant), 0, huge, {}}};
  const std::string refused = "format error: record lane count 1099511627776 out of range";
  for (const RecordSpec& claim : claims) {
    const std::vector<uint8_t> bytes = spec_bytes({claim});
    // The claim costs no bytes at all: the record is a bare header, so its size says nothing about
    // the lanes it stands for.
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(rejection(bytes), refused);
    // The declared count takes the place of the default bound and is inclusive: 2^40 - 1 refuses
    // the claim, while 2^40 and 2^40 + 1 accept it.
    for (const uint64_t declared : {huge - 1, huge, huge + 1}) {
      Result<ValidatedRecord> result = validate_cell_record(bytes, declared);
      EXPECT_EQ(result.ok() ? "<accepted>" : result.error().to_string(), declared >= huge ? "<accepted>" : refused);
    }
  }
  // A declared count below a block bounds leaf records too.
  EXPECT_FALSE(validate_cell_record(spec_bytes({plain(3)}), 2).ok());
  // The bytes are a temporary that lives until the end of this statement, long enough for ok() but
  // not for keeping the record.
  EXPECT_TRUE(validate_cell_record(spec_bytes({plain(3)}), 3).ok());
}

TEST(ValidateCellRecord, AcceptedRecordFields) {
  // Codes 1, 0, 1, then an all-valid mask.
  std::vector<uint8_t> dict_payload(3 + MASK_BYTES, 0xFF);
  // The codes take one byte each because the child holds 2 values; the 0xFF bytes left after them
  // form the mask.
  dict_payload[0] = 1;
  dict_payload[1] = 0;
  dict_payload[2] = 1;
  RecordSpec dict{STR, encoding_code(Encoding::Dict), SORTED | HAS_NULLS, 3, std::move(dict_payload)};
  dict.inline_words[0] = 0xDEADBEEF;  // a stale address: never taken from the bytes
  dict.inline_words[2] = 7;
  RecordSpec child{STR, encoding_code(Encoding::Sym8), 0, 2, std::vector<uint8_t>(16, 0x61)};
  // The trailing plain record belongs to nobody here. It proves that validation stops after the
  // dict and its child instead of requiring the buffer to end there.
  const std::vector<uint8_t> bytes = spec_bytes({dict, child, plain(1)});
  Result<ValidatedRecord> result = validate_cell_record(bytes);
  // The streamed error() is evaluated only if the assertion fails, so it is not called on a
  // successful result.
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  const ValidatedRecord& record = result.value();
  EXPECT_EQ(record.cell.kind, Kind::Str);
  EXPECT_EQ(record.cell.encoding, Encoding::Dict);
  EXPECT_EQ(record.cell.attrs, SORTED | HAS_NULLS);
  EXPECT_EQ(record.cell.lanes, 3u);
  EXPECT_EQ(record.cell.inline_words[0], 0u);
  EXPECT_EQ(record.cell.inline_words[2], 7u);
  // Comparing addresses shows that the payload is borrowed from the input rather than copied; it
  // starts right after the 64-byte header.
  EXPECT_EQ(record.cell.payload.data(), bytes.data() + 64);
  EXPECT_EQ(record.cell.payload.size(), 3 + MASK_BYTES);
  // Has to stop the test when the child is missing, because the next lines dereference it.
  ASSERT_TRUE(record.dict_child);
  EXPECT_EQ(record.dict_child->encoding, Encoding::Sym8);
  EXPECT_EQ(record.dict_child->payload.data(), bytes.data() + 64 + 264 + 64);
  // The dict payload is 3 + 256 = 259 bytes, padded to 264 so that the child's header starts on a
  // multiple of 8. The child's 16 bytes need no padding, which gives 408 in total.
  EXPECT_EQ(record.consumed_bytes, 64u + 264 + 64 + 16);  // the next record starts here
}

TEST(ValidateCellRecord, UnpaddedEndOfBufferBoundsTheNextRecordStart) {
  // A Constant Str of 3 bytes: its record is 67 bytes plus 5 of padding, which a buffer that ends
  // right after the payload lacks. The next record must then start at the end, not past it.
  RecordSpec constant{STR, encoding_code(Encoding::Constant), 0, 4, {'a', 'b', 'c'}};
  constant.inline_words[0] = 3;  // the string's length
  std::vector<uint8_t> bytes = spec_bytes({constant});
  ASSERT_EQ(bytes.size(), 72u);
  // Cuts off the 5 padding bytes and keeps the 64-byte header and the 3 bytes of the string.
  bytes.resize(67);
  Result<ValidatedRecord> result = validate_cell_record(bytes);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(result.value().consumed_bytes, 67u);
}

// Validating a GlobalDict record is a two-step affair: the record does not carry its dictionary,
// so validate_cell_record accepts it without knowing the entry count, and the codes are checked
// once that count is known. The highest code here is 5, which fits 6 entries but not 5.
TEST(ValidateCellRecord, GlobalDictCodesNameEntries) {
  RecordSpec spec{STR, encoding_code(Encoding::GlobalDict), 0, 2, {}};
  put(spec.payload, 0, uint16_t{0});
  put(spec.payload, 2, uint16_t{5});
  // Two bytes per code, matching the two uint16_t values in the payload.
  spec.inline_words[1] = 2;
  const std::vector<uint8_t> bytes = spec_bytes({spec});
  Result<ValidatedRecord> record = validate_cell_record(bytes);
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(validate_global_dict_codes(record->cell, 6).ok());
  Result<void> short_dictionary = validate_global_dict_codes(record->cell, 5);
  ASSERT_FALSE(short_dictionary.ok());
  EXPECT_EQ(short_dictionary.error().to_string(), "format error: GlobalDict code 5 out of range for 5 entries");
}

// A cell holding a copy of a validated record's payload and fields, its child not yet attached.
CellRef cell_of_record(const CellRecord& record) {
  // The new cell is adopted at once, so the CellRef owns it and releases it on each way out.
  CellRef cell = CellRef::adopt(make_cell_from_payload(record.kind, record.encoding, record.lanes, record.payload));
  // Combined with OR, so attribute bits that the new cell may already carry are kept.
  cell->attrs |= record.attrs;
  // Overwrites the whole array of inline words, so a child has to be attached after this and not
  // before.
  std::memcpy(cell->inline_words, record.inline_words.data(), sizeof cell->inline_words);
  return cell;
}

// Hostile bytes: records the encoders wrote, with random bytes overwritten and random truncation.
// Whatever passes the validator must read by the layout rules without leaving its payload (the
// model reader throws if it would), and the validator itself reads inside an exact-size block.
TEST(ValidateCellRecord, MutatedRecordsNeverReadOutOfBounds) {
  // The fixed seed makes the rounds repeatable, so the round number in a failure message
  // identifies the same bytes on the next run.
  std::mt19937_64 random(11);
  std::vector<std::vector<uint8_t>> seeds;
  // Stores the byte image of an encoded cell; the cell can go away afterwards. ASSERT_TRUE returns
  // from the lambda alone, so an encoder that yields no cell is reported and adds no seed.
  auto add_seed = [&](CellRef cell) {
    ASSERT_TRUE(cell);
    std::vector<uint8_t> image;
    testing::append_cell_image(cell.get(), image);
    seeds.push_back(image);
  };
  std::vector<int64_t> lanes(300);
  // Values stay between 0 and 20 (18 from the first term, 2 from the second), few and close
  // together, which suits the dictionary, frame and delta encoders alike.
  for (size_t i = 0; i < lanes.size(); ++i) lanes[i] = static_cast<int64_t>(i % 7 * 3 + i / 100);
  std::vector<uint8_t> mask(MASK_BYTES, 0xFF);
  // Clears four bits, so the masked seeds carry both valid and null lanes.
  mask[1] = 0x0F;
  add_seed(encode_int_plain(lanes, std::span<const uint8_t>(mask)));
  add_seed(encode_int_for(lanes, std::nullopt));
  add_seed(encode_int_delta(lanes, std::nullopt));
  add_seed(encode_int_dict(lanes, std::span<const uint8_t>(mask)));
  // One run of 300 equal values.
  add_seed(encode_int_rle(std::vector<int64_t>(300, 4), std::nullopt));
  add_seed(make_sequence_cell(3, 4, 100));

  // Str records: Views, Sym8For, Dict over Views and over Sym8, GlobalDict.
  std::vector<std::string> texts;
  // The views point into texts, so that vector is filled completely before the first view is
  // taken; growing it later could move the strings.
  std::vector<std::string_view> long_views;
  std::vector<std::string_view> short_views;
  std::vector<uint64_t> words;
  for (size_t i = 0; i < lanes.size(); ++i) texts.push_back("a long string value number " + std::to_string(i % 37));
  for (size_t i = 0; i < lanes.size(); ++i) {
    long_views.push_back(texts[i]);
    // Index 26 is the space before the number, so this takes the space and the first digit: number
    // 12 gives " 1".
    short_views.push_back(std::string_view(texts[i]).substr(26, 2));
    // Dereferencing the optional is fine because two bytes without a zero byte do pack into a
    // word.
    words.push_back(*pack_short_str(short_views.back()));
  }
  add_seed(encode_str_views(long_views, std::span<const uint8_t>(mask)));
  add_seed(encode_str_sym8_for(words, std::nullopt));
  add_seed(encode_str_dict_hashed(long_views, std::span<const uint8_t>(mask)));
  add_seed(encode_str_dict_hashed(short_views, std::nullopt));
  std::vector<uint32_t> codes(lanes.size());
  // Codes run from 0 to 36 and so stay within the 37 entries of the dictionary built below.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint32_t>(i % 37);
  add_seed(encode_str_global_dict(codes, std::span<const uint8_t>(mask), 37));
  // The dictionary a GlobalDict record is attached to when it is read back.
  StrBuilder dictionary_builder = new_str_builder();
  // The first 37 texts are distinct and in code order, so code c names texts[c].
  for (size_t entry = 0; entry < 37; ++entry) dictionary_builder.push(BlockString(texts[entry]));
  const CellRef dictionary = build_str_vector(std::move(dictionary_builder));

  size_t accepted = 0;
  size_t str_read = 0;
  for (int round = 0; round < 20000; ++round) {
    // Works on a copy, so edits do not pile up in the seeds from round to round.
    std::vector<uint8_t> bytes = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // Mostly the header and the first payload bytes, where the layout fields are.
      const size_t at = random() % 2 == 0 ? random() % std::min<size_t>(bytes.size(), 96) : random() % bytes.size();
      // One edit in four replaces the byte with a random one; the others flip a single bit, which
      // keeps the value close to valid and gets past more of the early checks.
      bytes[at] = random() % 4 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(bytes[at] ^ (1u << (random() % 8)));
    }
    // The remainder is smaller than the current size, so a truncated record loses at least one
    // byte and may end up empty.
    if (random() % 8 == 0) bytes.resize(random() % bytes.size());
    // Made after the edits, and kept in scope for the whole round because the validated record
    // points into it.
    const ExactBytes exact(bytes);
    Result<ValidatedRecord> result = validate_cell_record(exact.span());
    if (!result.ok()) continue;
    ++accepted;
    // Vector-level records describe whole columns and are never decoded lane by lane here.
    if (result->cell.lanes > BLOCK_LANES) continue;
    if (result->cell.kind == Kind::Str) {
      // Read through the engine's own string reader, as a loader would hand the cell on.
      if (result->cell.encoding == Encoding::GlobalDict &&
          !validate_global_dict_codes(result->cell, dictionary->lanes).ok()) {
        // A mutated code can name an entry past the 37 available. Such a record passes
        // validate_cell_record but cannot be read with this dictionary, so it is skipped rather
        // than counted as a failure.
        continue;
      }
      CellRef cell = cell_of_record(result->cell);
      // detach() gives up the reference held by the temporary CellRef, so the parent cell takes it
      // over.
      if (result->dict_child) set_inline_child(cell.get(), cell_of_record(*result->dict_child).detach());
      // The dictionary is shared by many rounds, so the cell gets a reference of its own; handing
      // over the original would leave the later rounds without one.
      if (result->cell.encoding == Encoding::GlobalDict) set_inline_child(cell.get(), retain_cell(dictionary.get()));
      EXPECT_NO_THROW(flatten_vector_strs(cell.get())) << "round " << round;
      ++str_read;
      continue;
    }
    // Kinds that are neither strings nor int-like end here, as the model reader used below works
    // on integer lanes.
    if (!is_int_like(result->cell.kind)) continue;
    LayoutView view = LayoutView::of(result->cell);
    // The reader resolves dict codes through the view's child, so it has to be attached before the
    // lanes are read.
    if (result->dict_child) view.child.push_back(LayoutView::of(*result->dict_child));
    EXPECT_NO_THROW(testing::model_int_lanes(view)) << "round " << round;
  }
  // Without these minimums the test could pass while the validator refused nearly everything and
  // the readers hardly ran.
  EXPECT_GT(accepted, 100u);  // the mutations also exercise the accepting paths
  EXPECT_GT(str_read, 100u);
}

// A string of up to 8 bytes becomes a word with its first byte on top and zeros below. Those zeros
// mark the end, so text that contains a zero byte gets no word: "a" and "a" plus a NUL would
// otherwise share one.
TEST(ShortStrWords, PackAndRecover) {
  struct Case {
    std::string text;
    std::optional<uint64_t> word;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0x6100000000000000ull},
      {"abcdefgh", 0x6162636465666768ull},  // the eighth byte is the lowest
      {"abcdefghi", std::nullopt},
      {std::string("ab\0", 3), std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {"\xff\x01", 0xFF01000000000000ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_short_str(c.text), c.word) << c.text;
    // An empty string packs to word 0, which is still a present value, so it goes through the
    // round trip too.
    if (!c.word) continue;
    char out[8];
    // The length comes from the return value; out is not treated as a terminated string, since 8
    // characters fill it completely.
    const size_t length = short_str_of_word(*c.word, out);
    EXPECT_EQ(std::string(out, length), c.text);
  }
  // Words compare in the order of their strings: 0x6162... is below 0x616263..., which is below
  // 0x62....
  EXPECT_LT(*pack_short_str("ab"), *pack_short_str("abc"));
  EXPECT_LT(*pack_short_str("abc"), *pack_short_str("b"));
}

// The word-wise packing against a byte-by-byte model, on strings held in buffers of exactly their
// length (so a read past the string shows under the address sanitizer), with a zero byte at every
// position and bytes of every value.
TEST(ShortStrWords, PackMatchesBytewiseModel) {
  const auto model = [](std::string_view text) -> std::optional<uint64_t> {
    // Comes before the loop because the shift below would wrap around for a ninth byte.
    if (text.size() > 8) return std::nullopt;
    uint64_t word = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') return std::nullopt;
      // The cast to uint8_t comes before widening; where char is signed, a byte such as 0xFF would
      // otherwise spread ones over the bytes above it. Shifts go from 56 for the first byte down
      // to 0 for the eighth.
      word |= uint64_t{static_cast<uint8_t>(text[i])} << (56 - 8 * i);
    }
    return word;
  };
  std::mt19937_64 random(11);
  for (int round = 0; round < 4000; ++round) {
    // Lengths 0 to 9 cover the empty string and one length that is too long to pack.
    const size_t length = random() % 10;
    const auto buffer = std::make_unique<char[]>(length);
    // Yields 1 to 255, so a zero byte can come only from the next line, which places one in about
    // a third of the non-empty strings.
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(1 + random() % 255);
    if (length > 0 && random() % 3 == 0) buffer[random() % length] = '\0';
    const std::string_view text(buffer.get(), length);
    ASSERT_EQ(pack_short_str(text), model(text)) << "round " << round;
  }
}

TEST(LayoutReads, CodeWidthsAndLongArea) {
  CellRef global = CellRef::adopt(alloc_cell(Kind::Str, Encoding::GlobalDict, 1));
  // Widths 1 and 2 are taken as they are, while 4 and the other values tried, 3 and 0, read as 4.
  for (auto [byte, width] : {std::pair{1, 1}, {2, 2}, {4, 4}, {3, 4}, {0, 4}}) {
    global->inline_words[1] = static_cast<uint64_t>(byte);
    EXPECT_EQ(global_dict_code_width(global.get()), static_cast<size_t>(width));
  }

  CellRef dict = CellRef::adopt(alloc_cell(Kind::Str, Encoding::Dict, 1));
  // The child's lane count sets the code width: 256 values have 255 as their highest code, which
  // fits one byte, whereas the 257 values below need code 256 and so two bytes.
  set_inline_child(dict.get(), alloc_cell(Kind::Str, Encoding::Sym8, 256));
  EXPECT_EQ(dict_code_width(dict.get()), 1u);
  CellRef wide = CellRef::adopt(alloc_cell(Kind::Str, Encoding::Dict, 1));
  set_inline_child(wide.get(), alloc_cell(Kind::Str, Encoding::Sym8, 257));
  EXPECT_EQ(dict_code_width(wide.get()), 2u);

  // One 16-byte view followed by 20 bytes of long-string area.
  std::vector<uint8_t> payload(16 + 20, 0);
  CellRef views = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Views, 1, payload));
  views->inline_words[0] = 20;
  EXPECT_EQ(views_long_area(views.get()).data(), views->payload + 16);
  EXPECT_EQ(views_long_area(views.get()).size(), 20u);
  // One byte more than the payload holds after the view: 16 + 21 = 37 against 36. The accessor has
  // to throw instead of returning a span that runs past the end.
  views->inline_words[0] = 21;
  EXPECT_THROW(views_long_area(views.get()), InternalError);
}

}  // namespace
}  // namespace tarvik
