/*
 * Checks that a cell written out as a byte record comes back unchanged. Golden tests spell out
 * headers, payloads and padding by hand, compare them with what write_cell_image produces, and
 * pass the same bytes to validate_cell_record. The round-trip helper goes further:
 * write_vector_blocks fills a buffer, RecordLoader copies it into a registered mapping and wraps
 * the validated records in place, and the reloaded cells must hold equal rows and write equal
 * bytes. Those cells point into the mapping, so they must be gone before the loader is. The last
 * tests cover the regrouping of short blocks and the counting of offsets.
 */
#include "cell_image.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "block_mask.h"
#include "builder.h"
#include "column_fixtures.h"
#include "decode.h"
#include "encode.h"
#include "encode_block.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "flatten.h"

namespace tarvik {
namespace {

using testing::concat_bytes;
using testing::directory_of;
using testing::global_dict_over;
using testing::mask_of;
using testing::str_column;
using testing::views_of;

using Bytes = std::vector<uint8_t>;

// Little-endian bytes of a 64-bit value, for spelling out golden records.
void put64(Bytes& out, uint64_t value) {
  // The lowest byte goes first whatever the host's byte order: 0x0102 is appended as 02 01 and six
  // zeros.
  for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<uint8_t>(value >> (8 * byte)));
}
// Builds the 64 header bytes: 3 tag bytes and 5 zeros, the lane count, the payload length, four
// inline words (32 bytes) and a closing zero word. payload_len is the length before padding.
Bytes header(uint8_t kind, uint8_t encoding, uint8_t attrs, uint64_t lanes, uint64_t payload_len,
             std::array<uint64_t, 4> inline_words) {
  Bytes out{kind, encoding, attrs, 0, 0, 0, 0, 0};
  put64(out, lanes);
  put64(out, payload_len);
  for (uint64_t word : inline_words) put64(out, word);
  put64(out, 0);
  return out;
}

// The buffer starts empty, so the returned bytes are exactly one cell's record, including a child
// record if the cell writes one.
Bytes image_of(const Cell* cell) {
  BlockVector<uint8_t> buffer;
  write_cell_image(cell, buffer);
  return {buffer.begin(), buffer.end()};
}

TEST(CellImage, GoldenRecords) {
  // Plain Int of 3 lanes with statistics: 64 header bytes, 24 payload bytes, no padding.
  const int64_t values[] = {1, -2, 3};
  CellRef plain = CellRef::adopt(
      make_plain_cell(Kind::Int, {reinterpret_cast<const uint8_t*>(values), sizeof values}, 3));
  // The statistics are set by hand: the flag here, the low bound -2 in word 2 and the high bound 3
  // in word 3. The record must carry all three as they stand, with the flag showing up as attrs
  // 0x10.
  plain->attrs |= HAS_STATS;
  plain->inline_words[2] = static_cast<uint64_t>(-2);
  plain->inline_words[3] = 3;
  Bytes payload;
  for (int64_t value : values) put64(payload, static_cast<uint64_t>(value));
  const Bytes plain_record = concat_bytes({header(1, 0, 0x10, 3, 24, {0, 0, static_cast<uint64_t>(-2), 3}), payload});
  EXPECT_EQ(image_of(plain.get()), plain_record);

  // Dict Int of 5 one-byte codes: its header (word 0 zero despite the child), the codes, 3 zero
  // bytes, then the child's record.
  CellRef dict = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Dict, 5, Bytes{0, 2, 1, 1, 0}));
  // Copying plain before detach hands the Dict a reference of its own, so plain stays alive for
  // the comparisons further down.
  set_inline_child(dict.get(), CellRef(plain).detach());
  // The header says 5 payload bytes although 8 follow it: the padding is written but not counted
  // in the length.
  EXPECT_EQ(image_of(dict.get()),
            concat_bytes({header(1, 6, 0, 5, 5, {0, 0, 0, 0}), Bytes{0, 2, 1, 1, 0, 0, 0, 0}, plain_record}));

  // GlobalDict: 8 zero bytes where the dictionary's address is, its code width in word 1, and no
  // dictionary record after it.
  const CellRef dictionary = str_column({"p", "q", "r"});
  // Two one-byte codes need 6 bytes of padding, so this record is 64 + 8 bytes.
  CellRef global = global_dict_over(dictionary, {2, 0});
  EXPECT_EQ(image_of(global.get()), concat_bytes({header(3, 11, 0, 2, 2, {0, 1, 0, 0}), Bytes{2, 0, 0, 0, 0, 0, 0, 0}}));

  // A Str Constant with a mask: its string, then the 256 mask bytes, then padding to 8.
  CellRef constant = encode_str_constant(views_of({"xyz", "", "xyz"}), mask_of({true, false, true}));
  Bytes mask = mask_of({true, false, true});
  const Bytes constant_image = image_of(constant.get());
  // 3 string bytes and 256 mask bytes make 259, which rounds up to 264. The size is asserted first
  // because the slices below index into the image.
  ASSERT_EQ(constant_image.size(), 64u + 264u);
  EXPECT_EQ(Bytes(constant_image.begin() + 64, constant_image.begin() + 67), (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(Bytes(constant_image.begin() + 67, constant_image.begin() + 67 + 256), mask);
  EXPECT_EQ(Bytes(constant_image.end() - 5, constant_image.end()), Bytes(5, 0));

  for (const Cell* cell : {plain.get(), dict.get(), global.get(), constant.get()}) {
    const Bytes image = image_of(cell);
    Result<ValidatedRecord> record = validate_cell_record(image);
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    // The consumed length takes in padding and, for the Dict, the child's record. A reader can
    // therefore step from one record to the next by this number alone.
    EXPECT_EQ(record->consumed_bytes, image.size());
  }
}

TEST(CellImage, MappedPayloadsDropTheirMappingBits) {
  const size_t length = 4096;
  auto* base = static_cast<uint8_t*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  const int64_t values[] = {7, 9};
  std::memcpy(base + 64, values, sizeof values);
  register_mapping(base, length);
  // The payload starts 64 bytes into the mapping, so the wrapped pointer is inside the registered
  // range and not at its base.
  CellRef mapped = CellRef::adopt(wrap_mapped_payload(Kind::Int, Encoding::Plain, 2, base + 64, 16));
  mapped->attrs |= SORTED | HAS_STATS;
  // 0x1D is the two flags set above (0x11) together with 0x0C, which was already there from
  // wrapping. The image must keep 0x11 and lose 0x0C, since those bits describe where this cell's
  // memory lives and not its data.
  ASSERT_EQ(mapped->attrs, 0x1D);
  const Bytes image = image_of(mapped.get());
  EXPECT_EQ(image[2], 0x11);
  EXPECT_TRUE(validate_cell_record(image).ok());
  // The cell goes before the mapping is released, because its payload pointer leads into that
  // memory.
  mapped.reset();
  release_mapping(base);
}

// Loads the records the way a reader of column files does: the bytes copied into a registered
// mapping, each validated record wrapped in place.
class RecordLoader {
 public:
  // mmap refuses a length of zero, so an empty buffer still gets a mapping of one byte.
  explicit RecordLoader(const BlockVector<uint8_t>& bytes) : length_(std::max<size_t>(bytes.size(), 1)) {
    base_ = static_cast<uint8_t*>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(base_, bytes.data(), bytes.size());
    register_mapping(base_, length_);
  }
  ~RecordLoader() { release_mapping(base_); }

  // The cell of the record at `offset`; its validation must pass and end where `next` says.
  CellRef load(uint64_t offset, uint64_t next) {
    // The span runs to the end of the mapping, not to `next`, so the validator has to find the
    // record's end by itself. The check on consumed_bytes then proves that it found the right one.
    Result<ValidatedRecord> record = validate_cell_record({base_ + offset, length_ - offset});
    EXPECT_TRUE(record.ok()) << record.error().to_string();
    // EXPECT_TRUE does not leave the function, so a failed record returns an empty cell here and
    // the caller's assertion on the cell ends the run.
    if (!record.ok()) return {};
    EXPECT_EQ(record->consumed_bytes, next - offset);
    CellRef cell = cell_of(record->cell);
    // The child is attached after cell_of has copied the inline words. In the other order the copy
    // would overwrite the child pointer with the zero the record holds there.
    if (record->dict_child) set_inline_child(cell.get(), cell_of(*record->dict_child).detach());
    return cell;
  }

 private:
  // Rebuilds a cell from a record. A record without payload has nothing to point at, so its cell
  // is allocated; otherwise the cell refers to the mapped bytes without a copy.
  static CellRef cell_of(const CellRecord& record) {
    CellRef cell = record.payload.empty()
                       ? CellRef::adopt(alloc_cell(record.kind, record.encoding, record.lanes))
                       : CellRef::adopt(wrap_mapped_payload(record.kind, record.encoding, record.lanes,
                                                            record.payload.data(), record.payload.size()));
    // The flags are ORed in, which keeps the bits the wrapping has set on the cell.
    cell->attrs |= record.attrs;
    std::memcpy(cell->inline_words, record.inline_words.data(), sizeof cell->inline_words);
    return cell;
  }

  size_t length_;
  uint8_t* base_;
};

// Writes the column, reloads every record, and checks that the reloaded column holds the same
// rows and writes back to the same bytes.
void expect_image_round_trip(const CellRef& column, const std::string& name) {
  BlockVector<uint8_t> buffer;
  const BlockVector<BlockOffset> offsets = write_vector_blocks(column.get(), buffer, 0);
  ASSERT_EQ(buffer.size() % 8, 0u) << name;
  // Declared before `blocks` and `reloaded`, so it is destroyed after them and the mapping
  // outlives the cells that point into it.
  RecordLoader loader(buffer);
  std::vector<CellRef> blocks;
  BlockVector<uint8_t> rewritten;
  uint64_t lanes = 0;
  for (size_t index = 0; index < offsets.size(); ++index) {
    // With a base of 0 the offsets are positions in the buffer. A record ends where the next
    // begins, and the last one ends with the buffer.
    const uint64_t next = index + 1 < offsets.size() ? offsets[index + 1].offset : buffer.size();
    CellRef cell = loader.load(offsets[index].offset, next);
    ASSERT_TRUE(cell) << name;
    EXPECT_EQ(cell->lanes, offsets[index].lanes) << name;
    lanes += cell->lanes;
    // Records are appended in their original order, so the whole of `rewritten` can be compared
    // with `buffer` at the end.
    write_cell_image(cell.get(), rewritten);
    blocks.push_back(std::move(cell));
  }
  ASSERT_EQ(lanes, column->lanes) << name;
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), rewritten.begin(), rewritten.end())) << name;
  // An empty column has no blocks, and there would be no blocks[0] to compare.
  if (blocks.empty()) return;
  const CellRef reloaded = blocks.size() == 1 ? blocks[0] : directory_of(column->kind, std::move(blocks), true);
  testing::expect_same_rows(column.get(), reloaded.get(), name);
}

TEST(CellImage, ColumnsOfEveryKindReloadToTheSameRowsAndBytes) {
  std::mt19937_64 rng(21);
  const auto maybe_null = [&](int per_ten) { return static_cast<int>(rng() % 10) < per_ten; };

  for (const Kind kind : {Kind::Int, Kind::Date, Kind::Timestamp, Kind::Time}) {
    IntBuilder builder = new_int_builder(kind);
    for (int i = 0; i < 5000; ++i) {
      // The shape changes every 1024 rows: arbitrary 64-bit values, a narrow band from 5000 to
      // 5069, multiples of 3, then four distinct values that are multiples of 2^33. Rows 4096 to
      // 4999 have shape 4 and share the last case.
      const int shape = i / 1024;
      if (maybe_null(1)) {
        push_int_null(builder);
      } else {
        push_int(builder, shape == 0 ? static_cast<int64_t>(rng()) : shape == 1 ? 5000 + static_cast<int64_t>(rng() % 70)
                          : shape == 2 ? i * 3 : static_cast<int64_t>(rng() % 4) << 33);
      }
    }
    expect_image_round_trip(build_int_vector(std::move(builder)), std::string(kind_name(kind)));
  }
  IntBuilder dense = new_int_builder(Kind::Int);
  int64_t running = 0;
  for (int i = 0; i < 2048 * 4; ++i) {
    // Without nulls, each stretch of 2048 rows has one pattern: a rising sum with steps of 1000 to
    // 1015, runs of 300 equal values, an even progression, and the constant 5.
    const int shape = i / 2048;
    running += 1000 + static_cast<int64_t>(rng() % 16);
    push_int(dense, shape == 0 ? running : shape == 1 ? (i / 300) * 1000003 : shape == 2 ? i * 3 : 5);
  }
  expect_image_round_trip(build_int_vector(std::move(dense)), "int without nulls");
  expect_image_round_trip(make_sequence_cell(-4, 9, 10000), "vector-level sequence");
  expect_image_round_trip(make_int_constant(12, 7000), "vector-level constant");

  FloatBuilder floats = new_float_builder();
  BoolBuilder bools = new_bool_builder();
  for (int i = 0; i < 3000; ++i) {
    // Eighths are exact in a double, so no rounding can blur the comparison of rows.
    if (maybe_null(2)) push_float_null(floats); else push_float(floats, static_cast<double>(rng() % 1000) / 8);
    if (maybe_null(2)) push_bool_null(bools); else push_bool(bools, rng() % 2);
  }
  expect_image_round_trip(build_float_vector(std::move(floats)), "float");
  expect_image_round_trip(build_bool_vector(std::move(bools)), "bool");

  // Str blocks of every Str encoding, with nulls, a GlobalDict among them.
  // The short strings: few (a Dict wins), many (Sym8For wins), and spread over the whole word
  // range (nothing beats Sym8).
  std::vector<std::string> longs(2048), shorts(2048), framed(2048), spread(2048), few(2048);
  for (size_t i = 0; i < longs.size(); ++i) {
    longs[i] = "long string number " + std::to_string(rng() % 100000);
    shorts[i] = "s" + std::to_string(rng() % 50);
    framed[i] = "s" + std::to_string(rng() % 100000);
    spread[i] = (i % 2 ? "\xc3\xa9" : "A") + std::to_string(i);
  }
  for (size_t i = 0; i < few.size(); ++i) few[i] = i % 3 ? "one of three strings" : "another of them, long";
  // The second entry is null and the codes run from 0 to 2, so some lanes are null through the
  // dictionary and not through a mask.
  const CellRef dictionary = str_column({"entry", std::nullopt, "a longer dictionary entry"});
  std::vector<bool> valid(2048);
  std::vector<uint32_t> codes(2048);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint32_t>(rng() % 3);
  for (size_t i = 0; i < valid.size(); ++i) valid[i] = !maybe_null(2);
  // The first six blocks have 2048 lanes and the last has 2, so the short one comes at the end.
  const CellRef strs = directory_of(
      Kind::Str,
      {encode_str_views(views_of(few), std::nullopt), encode_str_views(views_of(longs), mask_of(valid)),
       encode_str_sym8_from_views(views_of(shorts), mask_of(valid)),
       encode_str_sym8_from_views(views_of(framed), mask_of(valid)),
       encode_str_sym8_from_views(views_of(spread), std::nullopt), global_dict_over(dictionary, codes),
       encode_str_constant(views_of({"c", "c"}), std::nullopt)},
      true);
  expect_image_round_trip(strs, "str blocks");
  expect_image_round_trip(str_column(std::vector<std::optional<std::string>>(5000, std::string("same"))), "str constant");
}

TEST(WriteVectorBlocks, ShortInnerBlocksAreRebuiltBeforeWriting) {
  const auto int_block = [](size_t n, int64_t start) {
    std::vector<int64_t> lanes(n);
    // Stepping by 7919 modulo 1000 scatters the values without a random generator: 0, 919, 838 and
    // so on, shifted by `start`.
    for (size_t i = 0; i < n; ++i) lanes[i] = start + static_cast<int64_t>((i * 7919) % 1000);
    return encode_int_plain(lanes, std::nullopt);
  };
  // The 1000-lane block sits in the middle. The 5096 rows must come out as 2048, 2048 and 1000,
  // with the short block last.
  const CellRef uneven = directory_of(Kind::Int, {int_block(2048, 0), int_block(1000, 5), int_block(2048, 9)});
  BlockVector<uint8_t> buffer;
  BlockVector<BlockOffset> offsets = write_vector_blocks(uneven.get(), buffer, 0);
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_EQ((std::vector<uint64_t>{offsets[0].lanes, offsets[1].lanes, offsets[2].lanes}),
            (std::vector<uint64_t>{2048, 2048, 1000}));

  // A short last block is no reason to rebuild: each block is written as its own storage encoding.
  const CellRef even = directory_of(Kind::Int, {int_block(2048, 0), int_block(2048, 5), int_block(1000, 9)});
  // write_vector_blocks appends, so the earlier records have to be cleared before whole buffers
  // are compared.
  buffer.clear();
  offsets = write_vector_blocks(even.get(), buffer, 0);
  BlockVector<uint8_t> expected;
  for (const Cell* child : directory_children(even.get())) write_cell_image(encode_block(child).get(), expected);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), expected.begin(), expected.end()));
  EXPECT_EQ(offsets[2].lanes, 1000u);
}

TEST(WriteVectorBlocks, OffsetsCountFromTheBaseAndEmptyColumnsWriteNothing) {
  const uint64_t base = 4096;
  // Two Constant blocks of 2048 and 10 lanes make records of 64 bytes each, 128 in all, whatever
  // their lane counts.
  const CellRef column = directory_of(Kind::Int, {make_int_constant(1, 2048), make_int_constant(2, 10)});
  BlockVector<uint8_t> buffer;
  const BlockVector<BlockOffset> offsets = write_vector_blocks(column.get(), buffer, base);
  ASSERT_EQ(offsets.size(), 2u);
  EXPECT_EQ(offsets[0], (BlockOffset{base, 2048}));
  EXPECT_EQ(offsets[1], (BlockOffset{base + 64, 10}));  // a Constant Int record is its header
  EXPECT_EQ(buffer.size(), 128u);

  buffer.assign(3, 0xEE);  // whatever precedes stays; offsets count from what this call appends
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0));
  EXPECT_TRUE(write_vector_blocks(empty.get(), buffer, base).empty());
  EXPECT_EQ(buffer.size(), 3u);
}

}  // namespace
}  // namespace tarvik
