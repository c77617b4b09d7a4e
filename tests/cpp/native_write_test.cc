/*
 * Exercises the native table format from its hash function up to whole tables on disk. The first
 * tests pin exact hashes, sketch registers and dictionary code records, so a change in stored
 * bytes shows up before any file is written. The later ones write or append a table, read its
 * manifest to check block cuts, entry tags and pair offsets, and then read the rows back to
 * compare them with the source cells. Some damage the manifest or a column file on purpose to see
 * which statistics are dropped. The failure hook, the object cache and the charge counter outlive
 * a single call, so tests that touch them restore or compare them.
 */
#include "io/native_write.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "cell_image.h"
#include "column_fixtures.h"
#include "decode.h"
#include "encode.h"
#include "encode_str.h"
#include "flatten.h"
#include "io/blockindex.h"
#include "io/native_dict.h"
#include "io/object_fetch.h"
#include "io/sketch.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::read_bytes;
using testing::str_column;
using testing::TempDir;
using testing::write_bytes;
using testing::int_column;
using testing::table_from;

// Takes a plain function pointer, so callers can pass only lambdas without captures. The row
// number handed to it is absolute: a range starting at 100 continues the sequence that an earlier
// range of 100 rows from 0 began, which the append tests rely on.
CellRef int_range(int64_t start, int64_t count, int64_t (*value)(int64_t)) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t row = start; row < start + count; ++row) push_int(builder, value(row));
  return build_int_vector(std::move(builder));
}

CellRef plain_block(int64_t first, uint64_t lanes) {
  std::vector<int64_t> values(lanes);
  // The remainder binds before the addition, so values stay within first to first + 999 and are
  // not sorted: lane 142 gives first + 994 and lane 143 wraps to first + 1.
  for (uint64_t lane = 0; lane < lanes; ++lane) values[lane] = first + static_cast<int64_t>(lane) * 7 % 1000;
  return encode_int_plain(values, std::nullopt);
}

Manifest manifest_of(const std::string& directory) {
  Result<Manifest> manifest = read_manifest(directory);
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a function whose
  // result is void.
  EXPECT_TRUE(manifest.ok()) << manifest.error().to_string();
  return std::move(manifest).value();
}

// Block lengths in stored order. Comparing the whole list checks both the number of records and
// where the rows were cut.
std::vector<uint64_t> manifest_lanes(const ManifestColumn& column) {
  std::vector<uint64_t> lanes;
  for (const BlockRef& block : column.blocks) lanes.push_back(block.lanes);
  return lanes;
}

// Entry tags in manifest order. In these tests 5 marks the distinct flag, 1 the sketch, 4 the
// block index and 2 a dictionary kept as value records, and the order matters because several
// tests index into entries by position.
std::vector<uint16_t> tags_of(const ManifestColumn& column) {
  std::vector<uint16_t> tags;
  for (const ColumnEntry& entry : column.entries) tags.push_back(entry.tag);
  return tags;
}

// Reads the table back from disk and compares it row by row, so a different block layout with
// equal values still passes. The fatal assertions end this helper only; the calling test carries
// on after it.
void expect_table_rows(const std::string& directory, const Cell* expected) {
  Result<CellRef> back = read_native(directory);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  ASSERT_EQ(table_column_count(back->get()), table_column_count(expected));
  for (size_t column = 0; column < table_column_count(expected); ++column) {
    // Columns start at child 1 of a table cell, hence the shift by one.
    testing::expect_same_rows(directory_children(expected)[column + 1], directory_children(back->get())[column + 1],
                              "column " + std::to_string(column));
  }
}

// --- Hash, sketch and dictionary vectors ----------------------------------------------------------

TEST(BytesHash, KnownValues) {
  // These values are part of the stored format: sketches already on disk were built from them, so
  // a changed hash would no longer merge with old registers or count the same value once.
  EXPECT_EQ(bytes_hash(""), 0x63c3925e69e9f700u);
  EXPECT_EQ(bytes_hash("abc"), 0x342dfbac819cc559u);
  EXPECT_EQ(bytes_hash("abcdefgh"), 0x1afe43fc7b8c4e48u);
  EXPECT_EQ(bytes_hash("abcdefghijklmnop"), 0xd6d05e7ca71904f3u);
  const char zero[8] = {};
  EXPECT_EQ(bytes_hash(std::string_view(zero, 8)), 0x69d2ea9107d39a4fu);
}

// The top 12 bits of a hash pick the register, and the register keeps the highest rank seen, which
// is one plus the leading zeros of the remaining bits. The integer 0 hashes as eight zero bytes to
// 0x69d2...: 0x69d is 1693, and the next digit 2 is 0010 in binary, giving rank 3.
TEST(Sketch, RegistersAndEstimates) {
  Sketch sketch{};
  EXPECT_EQ(sketch_estimate(sketch), 0.0);
  // The repeated 0 raises the same register to the same rank and the null adds nothing, so one
  // register of 4096 is set. The estimate is then 4096 * ln(4096 / 4095), about 1.0001.
  sketch_add_leaf(int_column({0, 0, std::nullopt}).get(), sketch);
  EXPECT_EQ(sketch[1693], 3);
  EXPECT_EQ(sketch_estimate(sketch), 1.0001220901843502);
  Sketch strings{};
  sketch_add_leaf(str_column({"", std::nullopt, "abc"}).get(), strings);
  // From the known hashes above: "" starts 0x63c3, so register 1596 gets rank 3 from the digit 3
  // (0011); "abc" starts 0x342d, so register 834 gets rank 1 because d (1101) has no leading zero.
  EXPECT_EQ(strings[1596], 3);
  EXPECT_EQ(strings[834], 1);
  Sketch ones;
  ones.fill(1);
  EXPECT_EQ(sketch_estimate(ones), 5907.333444534509);
  Sketch tens;
  tens.fill(10);
  // One empty register is not enough to switch to counting empty registers, which would give about
  // 34,000 here; the harmonic mean estimate stands because it is large.
  tens[0] = 0;
  EXPECT_EQ(sketch_estimate(tens), 2420116.457877014);
  // Bool lanes hash like the integers 0 and 1.
  Sketch bools{};
  BoolBuilder builder = new_bool_builder();
  for (int i = 0; i < 50; ++i) push_bool(builder, static_cast<uint8_t>(i % 2));
  sketch_add_leaf(build_bool_vector(std::move(builder)).get(), bools);
  Sketch ints{};
  sketch_add_leaf(int_column({0, 1}).get(), ints);
  EXPECT_EQ(bools, ints);
  // A merge raises register by register.
  sketch_merge(strings, ints);
  // Register 1693 was empty in the string sketch and takes the rank of the integer 0; register 834
  // keeps its own rank.
  EXPECT_EQ(strings[1693], 3);
  EXPECT_EQ(strings[834], 1);
}

// The string a Sym8 word holds: its bytes from the most significant down to the last non-zero one.
std::string sym8_word_string(uint64_t word) {
  std::string text;
  // The shift inside the condition drops the bytes already taken, so the loop ends once only zero
  // bytes remain. For 0x6100620000000000 it takes 'a', then a zero byte because 'b' still follows,
  // then 'b', and stops with three bytes. The word 0 gives the empty string.
  for (int shift = 56; shift >= 0 && (word << (56 - shift)) != 0; shift -= 8) text.push_back(static_cast<char>(word >> shift));
  return text;
}

TEST(Sketch, Sym8LanesAddTheStringsTheirWordsHold) {
  // "", "a", "abc", a 7-byte and an 8-byte string, one with a zero byte inside, one of 0xFF bytes.
  const uint64_t words[] = {0,
                            0x6100000000000000,
                            0x6162630000000000,
                            0x6162636465666700,
                            0x6162636465666768,
                            0x6100620000000000,
                            0xFFFFFFFFFFFFFFFF};
  for (const uint64_t word : words) {
    const std::string text = sym8_word_string(word);
    EXPECT_EQ(sym8_bytes_hash(word), bytes_hash(text)) << text;
    Sketch from_word{};
    Sketch from_bytes{};
    // A null mask pointer means that no lane is null, so the lane number 5 has no effect on the
    // result.
    sketch_add_sym8(nullptr, 5, word, from_word);
    sketch_add_hash(from_bytes, bytes_hash(text));
    EXPECT_EQ(from_word, from_bytes) << text;
  }
  // A lane the mask clears adds and counts nothing; a set one does both.
  std::array<uint8_t, MASK_BYTES> mask{};
  // Bit 7 of byte 255 is lane 255 * 8 + 7 = 2047, the last lane a mask can describe. Lane 2046 is
  // its clear neighbour, so an error of one in the bit position would be caught.
  mask[255] = 0x80;
  Sketch sketch{};
  uint64_t count = 0;
  sketch_add_sym8_counted(mask.data(), 2046, words[2], sketch, count);
  sketch_add_sym8(mask.data(), 0, words[2], sketch);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(sketch, Sketch{});
  sketch_add_sym8_counted(mask.data(), 2047, words[2], sketch, count);
  EXPECT_EQ(count, 1u);
  EXPECT_NE(sketch, Sketch{});
  // A lane past the mask is a broken invariant.
  EXPECT_THROW(sketch_add_sym8(mask.data(), 2048, words[2], sketch), InternalError);
}

TEST(Sketch, ShortStringCellsAddWhatTheirViewsAdd) {
  // Per case the lanes (none for null); each is stored as Views, Sym8 and Sym8For (width 0 when
  // every valid word is equal), and each form must give the registers and count of the Views form.
  using Lanes = std::vector<std::optional<std::string>>;
  const std::vector<Lanes> cases = {
      {"b", "ab", std::nullopt, "", "abcdefgh", "ab"},
      {"same", std::nullopt, "same", "same"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const Lanes& lanes : cases) {
    std::vector<std::string_view> slices;
    std::vector<uint64_t> words;
    std::array<uint8_t, MASK_BYTES> mask{};
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
      // The views point into the strings of the case list, which outlives them. A null lane
      // becomes an empty view, and only the mask tells it apart from a real empty string.
      slices.push_back(lanes[lane] ? std::string_view(*lanes[lane]) : std::string_view());
      // The packed result is optional and is used unchecked, so each string in the case list must
      // fit in one 8-byte word.
      words.push_back(*pack_short_str(slices.back()));
      if (lanes[lane]) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    }
    const BlockMask block_mask = std::span<const uint8_t>(mask);
    Sketch expected{};
    // The Views form sets the reference: both its registers and the number of valid lanes it
    // returns are what the other forms must reproduce.
    const uint64_t valid = sketch_add_strs(encode_str_views(slices, block_mask).get(), expected);
    std::vector<CellRef> forms = {encode_str_sym8(words, block_mask)};
    // The encoder answers with a null cell when it has no such form, which is the outcome for the
    // all-null case; the count of forms below makes sure no other case skips this silently.
    if (CellRef packed = encode_str_sym8_for(words, block_mask)) forms.push_back(std::move(packed));
    for (const CellRef& form : forms) {
      Sketch counted{};
      Sketch leaf{};
      EXPECT_EQ(sketch_add_strs(form.get(), counted), valid);
      sketch_add_leaf(form.get(), leaf);
      EXPECT_EQ(counted, expected) << static_cast<int>(form->encoding) << " of " << lanes.size() << " lanes";
      EXPECT_EQ(leaf, expected) << static_cast<int>(form->encoding) << " of " << lanes.size() << " lanes";
    }
    // Every case but the all-null one has a Sym8For form.
    EXPECT_EQ(forms.size(), valid == 0 ? 1u : 2u);
  }
}

// Follows four lanes through both passes. The dictionary pass numbers values as they first appear,
// b = 0 and a = 1, and the code pass then needs that finished dictionary, because the code width
// depends on its final size.
TEST(GlobalDict, PassesCodeLanesInFirstSeenOrder) {
  const std::vector<LaneValue> lanes = {"b", std::nullopt, "a", "b"};
  DictBuilder builder;
  for (const LaneValue& lane : lanes) intern_str_writer(builder, lane);
  ASSERT_EQ(builder.values.size(), 2u);
  EXPECT_EQ(builder.values[0], "b");
  EXPECT_EQ(builder.values[1], "a");

  // Eight bytes are already in the buffer, so the record must be appended after them and its
  // BlockRef must carry offset 8 rather than 0.
  BlockVector<uint8_t> buffer = {1, 2, 3, 4, 5, 6, 7, 8};
  DictBufferTarget target{builder.values.size(), {}, buffer};
  CodeBlock block;
  for (const LaneValue& lane : lanes) emit_dict_code_writer(builder.values, builder.index, block, target, lane);
  EXPECT_TRUE(target.blocks.empty());
  flush_dict_code_block(target, block);
  flush_dict_code_block(target, block);  // empty: nothing more
  ASSERT_EQ(target.blocks, (std::vector<BlockRef>{{8, 4}}));
  // The pointer is taken only after the flush, since appending to the buffer may move its storage.
  const uint8_t* record = buffer.data() + 8;
  EXPECT_EQ(record[1], static_cast<uint8_t>(Encoding::GlobalDict));
  EXPECT_EQ(record[2], HAS_NULLS);
  EXPECT_EQ(record[32], 1);  // code width
  // The payload is four one-byte codes followed by a full-size validity mask, however few lanes
  // the block has.
  EXPECT_EQ(load_field<uint64_t>(record + 16), 4u + MASK_BYTES);
  // The payload starts 64 bytes into the record. The null lane stores code 0, the same as "b", so
  // a reader has to consult the mask before using a code.
  EXPECT_EQ(std::vector<uint8_t>(record + 64, record + 68), (std::vector<uint8_t>{0, 0, 1, 0}));
  // Lanes 0, 2 and 3 are valid: 1 + 4 + 8 = 0x0d.
  EXPECT_EQ(record[68], 0x0d);
  EXPECT_EQ(record[69], 0);

  // A value the dictionary pass never saw breaks the code pass.
  EXPECT_THROW(dict_code_of(builder.values, builder.index, "zz"), InternalError);
  // Past the limit the dictionary stops growing and overflows.
  DictBuilder small;
  // With room for two values, x and y are kept, the second x is found again, and z sets the
  // overflow flag without being added.
  small.limit = 2;
  for (const char* value : {"x", "y", "x", "z", "y"}) intern_str_writer(small, value);
  EXPECT_TRUE(small.overflow);
  EXPECT_EQ(small.values.size(), 2u);
}

TEST(GlobalDict, SinkFormWritesBlocksToTheFileAndKeepsTheFirstError) {
  TempDir dir;
  DictBuilder small;
  for (const char* value : {"a", "b", "c"}) intern_str_sink(small, value);
  const int fd = ::open((dir / "codes").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // The 16 is only where offset counting begins. The bytes themselves go to the current position
  // of the descriptor, which is why the file compared below holds just the record, with no 16-byte
  // gap in front.
  DictFileTarget target{small.values.size(), {}, 16, fd};
  CodeBlock block;
  std::optional<EngineError> error;
  // One lane more than a block: the lane that fills the block writes it out, and the last lane
  // stays behind as the single pending code.
  for (int lane = 0; lane < 2049; ++lane) {
    emit_dict_code_sink(error, small.values, small.index, block, target, lane % 5 == 0 ? LaneValue() : "b");
  }
  EXPECT_FALSE(error);
  ASSERT_EQ(target.blocks.size(), 1u);
  EXPECT_EQ(target.blocks[0], (BlockRef{16, 2048}));
  EXPECT_EQ(block.codes.size(), 1u);
  const uint64_t written = target.file_offset;
  // The same block written into a buffer gives the same bytes.
  BlockVector<uint8_t> buffer;
  // No flush is needed here, because exactly 2048 lanes fill the block and the last of them writes
  // it.
  DictBufferTarget in_memory{small.values.size(), {}, buffer};
  CodeBlock again;
  for (int lane = 0; lane < 2048; ++lane) {
    emit_dict_code_writer(small.values, small.index, again, in_memory, lane % 5 == 0 ? LaneValue() : "b");
  }
  EXPECT_EQ(read_bytes(dir / "codes"), testing::Bytes(buffer.begin(), buffer.end()));
  EXPECT_EQ(written, 16 + buffer.size());
  // A failed write: the error is kept, the block and the offset stay (its BlockRef was noted
  // first), and later lanes are skipped.
  ::close(fd);
  // One code is already pending, so 2047 lanes fill the block and trigger the write that fails.
  // The last call finds the error set and adds nothing, which leaves 2048 codes rather than 2049.
  for (int lane = 0; lane < 2048; ++lane) emit_dict_code_sink(error, small.values, small.index, block, target, "c");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->variant(), EngineError::Variant::Io);
  EXPECT_EQ(target.file_offset, written);
  EXPECT_EQ(target.blocks.size(), 2u);
  EXPECT_EQ(block.codes.size(), 2048u);
}

TEST(GlobalDict, CodeWidthsAndBlockCuts) {
  // A width is chosen by the largest code, which is the size minus one: 256 values end at code 255
  // and fit one byte, while 257 need two. The same step happens between 65,536 and 65,537.
  for (const auto& [size, width] : std::vector<std::pair<uint64_t, uint32_t>>{
           {1, 1}, {256, 1}, {257, 2}, {65'536, 2}, {65'537, 4}}) {
    EXPECT_EQ(dict_code_width(size), width) << size;
    BlockVector<uint8_t> buffer;
    const std::vector<uint32_t> codes(2049, 0);
    const std::vector<uint8_t> valid(2049, 1);
    // The base offset 100 is added to the refs alone. The buffer still starts with the first
    // record, so its header bytes are read at 2 and 32 without adding 100.
    const std::vector<BlockRef> refs = write_dict_code_blocks(codes, valid, size, buffer, 100);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0], (BlockRef{100, 2048}));
    EXPECT_EQ(refs[1].lanes, 1u);
    EXPECT_EQ(buffer[32], width);
    EXPECT_EQ(buffer[2], 0);  // no nulls, no mask
  }
}

TEST(GlobalDict, ExtendFormNumbersNewValuesAfterTheStoredOnes) {
  const CellRef stored = str_column({"a", "b", "a long stored value past twelve bytes"});
  const DictViewsHandle views = get_cached_str_views(stored.get());
  // Only the three stored values are indexed at first. New ones get codes from 3 upwards and join
  // the index as they come, so stored codes keep their meaning and the second "new" finds code 3
  // again.
  DictIndex index = index_strings_by_hash(*views, 3);
  DictValues fresh;
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> valid;
  for (const LaneValue& lane : std::vector<LaneValue>{"b", "new", std::nullopt, "a long stored value past twelve bytes",
                                                      "other", "new"}) {
    intern_str_extend(index, 3, *views, fresh, codes, valid, lane);
  }
  // The null lane writes code 0, which is also the code of "a"; its 0 in the valid list is what
  // keeps the two apart.
  EXPECT_EQ(codes, (BlockVector<uint32_t>{1, 3, 0, 2, 4, 3}));
  EXPECT_EQ(valid, (BlockVector<uint8_t>{1, 1, 0, 1, 1, 1}));
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0], "new");
  EXPECT_EQ(fresh[1], "other");
}

// --- Writer layout --------------------------------------------------------------------------------

TEST(NativeWriter, ZeroRowsGiveHeaderAndSketchOnly) {
  TempDir dir;
  const CellRef table = table_from({"i", "s", "f"}, {int_column({}), str_column({}), int_column({}, Kind::Date)});
  ASSERT_TRUE(write_native(table.get(), dir / "t").ok());
  const Manifest manifest = manifest_of(dir / "t");
  EXPECT_EQ(manifest.row_count, 0u);
  for (const ManifestColumn& column : manifest.columns) {
    EXPECT_TRUE(column.blocks.empty());
    ASSERT_EQ(column.entries.size(), 1u) << column.name;
    // The sketch is written even without rows, directly after the 16-byte file header: its pair is
    // offset 16 and length 4098. No distinct flag is stored for an empty column.
    EXPECT_EQ(column.entries[0], (ColumnEntry{1, {{16, 4098}}}));
    EXPECT_EQ(read_bytes(dir / "t/" + column.file).size(), 16u + 4098u);
  }
  expect_table_rows(dir / "t", table.get());
}

TEST(NativeWriter, StoresFullBlocksAndWholeColumnCells) {
  TempDir dir;
  const CellRef uneven = directory_of(Kind::Int, {plain_block(0, 1000), plain_block(5, 2048), plain_block(9, 500)});
  const CellRef full = directory_of(Kind::Int, {plain_block(0, 2048), plain_block(3, 2048), plain_block(9, 7)});
  const CellRef constant = make_int_constant(42, 10'000);
  // Uneven input is cut afresh: 1000 + 2048 + 500 = 3548 rows become 2048 and 1500. Input already
  // cut at 2048 keeps its blocks, and a constant that is the whole column stays one record of
  // 10,000 lanes.
  const std::vector<std::pair<CellRef, std::vector<uint64_t>>> cases = {
      {uneven, {2048, 1500}}, {full, {2048, 2048, 7}}, {constant, {10'000}}};
  for (const auto& [column, lanes] : cases) {
    const CellRef table = table_from({"k"}, {column});
    ASSERT_TRUE(write_native(table.get(), dir / "t").ok());
    const Manifest manifest = manifest_of(dir / "t");
    EXPECT_EQ(manifest_lanes(manifest.columns[0]), lanes);
    EXPECT_EQ(manifest.columns[0].blocks[0].offset, 16u);
    expect_table_rows(dir / "t", table.get());
  }
}

// The reader answers 1 for distinct, 0 for repeated and 2 for unknown. Unknown covers a column
// with a null, one with a very wide range, a Float column and a name the table does not have, so a
// caller may rely only on an answer of 1 or 0.
TEST(NativeWriter, DistinctFlagsFollowTheValues) {
  TempDir dir;
  const CellRef table = table_from(
      {"distinct", "repeat", "nullable", "wide", "float", "sequence"},
      {int_column({5, 7, 6}), int_column({5, 7, 5}), int_column({5, std::nullopt, 6}),
       int_column({0, 1'000'000'000'000, 5}),
       CellRef::adopt(make_plain_cell(Kind::Float, std::vector<uint8_t>(24, 0), 3)), make_sequence_cell(9, -3, 3)});
  ASSERT_TRUE(write_native(table.get(), dir / "t").ok());
  const Manifest manifest = manifest_of(dir / "t");
  // The flag entry comes before the sketch entry. The edits below depend on that order when they
  // change entries[0].
  EXPECT_EQ(tags_of(manifest.columns[0]), (std::vector<uint16_t>{5, 1}));
  EXPECT_EQ(tags_of(manifest.columns[2]), (std::vector<uint16_t>{1}));
  Result<std::vector<uint8_t>> flags =
      read_distinct_flags(dir / "t/", {"distinct", "repeat", "nullable", "wide", "float", "sequence", "missing"});
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, (std::vector<uint8_t>{1, 0, 2, 2, 2, 1, 2}));
  // A stored flag of one byte 1 reads as not distinct; one that points past the file as unknown.
  Manifest edited = manifest;
  const uint64_t flag_offset = edited.columns[0].entries[0].pairs[0].first;
  edited.columns[0].entries[0].pairs[0].second = 1;
  // The offset of about a million lies far past the end of this small file, so the read has to
  // fail softly for this column and leave the answer for the other one intact.
  edited.columns[1].entries[0].pairs[0].first = 1 << 20;
  ASSERT_TRUE(write_manifest_file(dir / "t", edited).ok());
  EXPECT_EQ(*read_distinct_flags(dir / "t", {"distinct", "repeat"}), (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(flag_offset % 8, 0u);
  // An unreadable manifest fails the whole call, even with no columns asked for, unlike a bad
  // entry, which only makes one answer unknown.
  EXPECT_FALSE(read_distinct_flags(dir / "missing", {}).ok());
}

TEST(NativeWriter, BlockIndexOnlyWherePaysAndLoads) {
  TempDir dir;
  // 63 and 64 records of five values each, the blocks in no order: only 64 records qualify.
  auto scattered = [](int64_t row) { return (row / 2048 * 37 % 64) * 10 + row % 5; };
  // Multiplying by the odd 37 modulo 64 permutes the block numbers, so with 64 blocks each one
  // holds its own five values: block 0 has 0 to 4 and block 1 has 370 to 374. The columns differ
  // from each other only in block count and order, the two things the index decision is tested on.
  const CellRef short_table = table_from({"k"}, {int_range(0, 63 * 2048, scattered)});
  const CellRef long_table = table_from({"k", "sorted"}, {int_range(0, 64 * 2048, scattered),
                                                        int_range(0, 64 * 2048, [](int64_t row) { return row; })});
  ASSERT_TRUE(write_native(short_table.get(), dir / "short").ok());
  ASSERT_TRUE(write_native(long_table.get(), dir / "long").ok());
  EXPECT_EQ(tags_of(manifest_of(dir / "short").columns[0]), (std::vector<uint16_t>{5, 1}));
  const Manifest manifest = manifest_of(dir / "long");
  EXPECT_EQ(tags_of(manifest.columns[1]), (std::vector<uint16_t>{5, 1}));  // ascending: no index
  ASSERT_EQ(tags_of(manifest.columns[0]), (std::vector<uint16_t>{5, 1, 4}));

  Result<std::vector<std::shared_ptr<const BlockIndex>>> loaded =
      load_block_indexes(dir / "long", {"k", "sorted", "missing"});
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE((*loaded)[0]);
  EXPECT_FALSE((*loaded)[1]);
  EXPECT_FALSE((*loaded)[2]);
  // Every block named for a value holds it, and every block that holds it is named.
  const FlatInts flat = flatten_vector_ints(directory_children(long_table.get())[1]);
  // 0 and 4 sit in block 0, 371 in block 1 and 10 in block 45 (45 * 37 = 1665, which leaves 1
  // modulo 64). 9999 is above the largest value, 634, and must give no postings.
  for (const int64_t value : {0, 4, 10, 371, 9999}) {
    std::vector<uint32_t> expected;
    for (uint64_t row = 0; row < flat.values.size(); ++row) {
      const uint32_t block = static_cast<uint32_t>(row / BLOCK_LANES);
      if (flat.values[row] == value && (expected.empty() || expected.back() != block)) expected.push_back(block);
    }
    const std::span<const uint32_t> postings = block_index_postings(*(*loaded)[0], value);
    EXPECT_EQ(std::vector<uint32_t>(postings.begin(), postings.end()), expected) << value;
  }

  // Block k of an index is rows k * 2048 onwards: with a short block before the last it is not used.
  Manifest uneven = manifest;
  // Moving one lane from block 0 to block 1 keeps the total row count, so only the check on the
  // block boundaries can reject the index.
  uneven.columns[0].blocks[0].lanes -= 1;
  uneven.columns[0].blocks[1].lanes += 1;
  ASSERT_TRUE(write_manifest_file(dir / "long", uneven).ok());
  EXPECT_FALSE((*load_block_indexes(dir / "long", {"k"}))[0]);
  // The good manifest goes back first; otherwise the next load would be refused for its block
  // lengths and prove nothing about damaged bytes.
  ASSERT_TRUE(write_manifest_file(dir / "long", manifest).ok());

  // A damaged stored index loads as nothing (its bytes change in place, so the cache key changes).
  const ColumnEntry index_entry = manifest.columns[0].entries[2];
  testing::Bytes file = read_bytes(dir / "long/c000.vx3");
  // Changes the third byte of the stored index, which belongs to its magic.
  file[index_entry.pairs[0].first + 2] ^= 0xff;
  write_bytes(dir / "long/c000.vx3", file);
  EXPECT_FALSE((*load_block_indexes(dir / "long", {"k"}))[0]);
}

TEST(BlockIndex, DistinctValuesOfNarrowAndWideBlocksMatchSorting) {
  // Narrow spans take the bitmap, wide ones the sort; both must give the sorted distinct valid values.
  std::mt19937_64 random(122);
  const int64_t low = std::numeric_limits<int64_t>::min();
  const int64_t high = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t base;
    uint64_t span;
    size_t lanes;
  };
  const Case cases[] = {{0, 0, 2048}, {-50, 100, 2048}, {1, 100'000, 2048}, {1, 600'000, 2048},
                        {low, 1000, 300}, {high - 1000, 1000, 7}, {low, ~uint64_t{0}, 2048}, {5, 10, 1}};
  for (const Case& c : cases) {
    std::vector<int64_t> values(c.lanes);
    std::vector<uint8_t> valid(c.lanes);
    for (size_t lane = 0; lane < c.lanes; ++lane) {
      // The full span needs its own branch, because span + 1 would wrap to 0 and the remainder
      // would divide by zero.
      const uint64_t offset = c.span == ~uint64_t{0} ? random() : random() % (c.span + 1);
      // The sum is formed in unsigned arithmetic, where wrapping is defined. From the lowest int64
      // a large offset would overflow a signed addition.
      values[lane] = static_cast<int64_t>(static_cast<uint64_t>(c.base) + offset);
      valid[lane] = lane % 9 == 4 ? 0 : 1;
    }
    if (c.lanes > 1) values[0] = c.base, valid[0] = 1;  // the span's ends are present
    std::vector<int64_t> expected;
    for (size_t lane = 0; lane < c.lanes; ++lane) {
      if (valid[lane] == 1) expected.push_back(values[lane]);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    // Starts with a stray value to show that the call replaces the vector's contents instead of
    // appending to them.
    std::vector<int64_t> got{42};
    block_distinct_values(values, valid, got);
    EXPECT_EQ(got, expected) << c.base << " " << c.span << " " << c.lanes;
  }
  std::vector<int64_t> got{1, 2};
  // With no valid lane the result is empty, and the values left from before are gone too.
  block_distinct_values(std::vector<int64_t>{3, 4}, std::vector<uint8_t>{0, 0}, got);
  EXPECT_TRUE(got.empty());
}

TEST(BlockIndex, BuilderGatesAndStoredForm) {
  // Each inner vector is one block, and its place in the list is the block number that postings
  // refer to. The result is empty when the builder decides that an index would not pay.
  auto build = [](const std::vector<std::vector<int64_t>>& blocks) {
    BlockIndexBuilder builder;
    for (const std::vector<int64_t>& block : blocks) {
      const std::vector<uint8_t> valid(block.size(), 1);
      block_index_add_values(builder, Kind::Int, block, valid);
    }
    return block_index_finish(std::move(builder));
  };
  // 15 blocks never give an index; 16 give one only while postings < 2 * values.
  std::vector<std::vector<int64_t>> blocks;
  for (int64_t block = 0; block < 15; ++block) blocks.push_back({100 - block, 100 - block});
  EXPECT_FALSE(build(blocks));
  // This is the sixteenth block. The list now has 16 distinct values, each in one block, so 16
  // postings against a limit of 32; the repeat of a value inside a block counts once.
  blocks.push_back({1});
  const std::optional<BlockIndex> index = build(blocks);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->values.size(), 16u);
  EXPECT_EQ(std::vector<uint32_t>(block_index_postings(*index, 99).begin(), block_index_postings(*index, 99).end()),
            (std::vector<uint32_t>{1}));
  EXPECT_TRUE(block_index_postings(*index, 5).empty());
  blocks.back() = {100, 99};  // 17 postings over 16 values: still fewer than 32
  EXPECT_TRUE(build(blocks));
  std::vector<std::vector<int64_t>> ascending;
  // Thirty-two blocks with one posting each would pass both the count and the ratio, so the
  // ascending order alone is what refuses the index.
  for (int64_t block = 0; block < 32; ++block) ascending.push_back({block, block});
  EXPECT_FALSE(build(ascending));
  ascending[5] = {-1};  // signed: -1 is below what came before
  EXPECT_TRUE(build(ascending));
  BlockIndexBuilder off;
  // One block of a kind that cannot be indexed turns the builder off for good. The Int blocks that
  // follow would qualify by themselves, yet no index comes out.
  block_index_add_values(off, Kind::Float, {}, {});
  for (const std::vector<int64_t>& block : ascending) block_index_add_values(off, Kind::Int, block, std::vector<uint8_t>(block.size(), 1));
  EXPECT_FALSE(block_index_finish(std::move(off)));

  const std::vector<uint8_t> stored = encode_block_index(*index);
  // A 24-byte header, 16 values of 8 bytes, 17 offsets of 4 bytes and 16 postings of 4 bytes make
  // 284 bytes. The offset list has one more item than there are values, which accounts for 28
  // rather than 24 in the sum.
  EXPECT_EQ(stored.size(), 28u + 12 * 16 + 4 * 16);
  EXPECT_EQ(parse_block_index(stored), index);
  std::vector<uint8_t> trailing = stored;
  trailing.push_back(9);
  EXPECT_EQ(parse_block_index(trailing), index);
  auto damaged = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = stored;
    bytes[at] = value;
    return parse_block_index(bytes);
  };
  EXPECT_FALSE(damaged(2, 'Y'));                       // magic
  EXPECT_FALSE(damaged(24 + 8, 0x9c));                 // values[1] repeats values[0] (-100 + ...)
  // Offset 16 of the 17 closes the last value's range and has to equal the posting count, here 16.
  EXPECT_FALSE(damaged(24 + 8 * 16 + 4 * 16, 0));      // last offset differs from P
  // Offsets begin 0, 1, 2, so setting the third to 0 puts it below the second and would give a
  // range of negative length.
  EXPECT_FALSE(damaged(24 + 8 * 16 + 4 * 2, 0));       // offsets decrease
  // The low byte of the posting count becomes 255, which would need 1020 bytes of postings where
  // only 64 are present.
  EXPECT_FALSE(damaged(16, 0xff));                     // P past the bytes
  // One byte short of the header, so the parser must check the length before it reads any field.
  EXPECT_FALSE(parse_block_index(std::span(stored).first(23)));
}

TEST(NativeWriter, SketchEstimatesReadBack) {
  TempDir dir;
  ASSERT_TRUE(write_native(table_from({"one", "s"}, {make_int_constant(3, 3), str_column({"x", "y", "x"})}).get(),
                           dir / "t").ok());
  // Answers follow the order of the requested names, not that of the table, and the extra slashes
  // at the end of the directory do no harm.
  Result<std::vector<std::optional<double>>> estimates = estimate_distinct_from_sketch(dir / "t//", {"s", "one", "zz"});
  ASSERT_TRUE(estimates.ok());
  EXPECT_NEAR(*(*estimates)[0], 2.0, 0.01);
  // The constant has three lanes but one value, so a single register is set and the estimate is
  // the same as for a lone integer.
  EXPECT_EQ((*estimates)[1], 1.0001220901843502);
  EXPECT_FALSE((*estimates)[2]);
  // A blob of the wrong length or form gives no estimate.
  Manifest manifest = manifest_of(dir / "t");
  // The sketch is the last entry of both columns here. One length is made a byte shorter than
  // 4098, and the other blob is shifted by 8 bytes so that it no longer starts where the sketch
  // does.
  manifest.columns[0].entries.back().pairs[0].second = 4097;
  manifest.columns[1].entries.back().pairs[0].first += 8;
  ASSERT_TRUE(write_manifest_file(dir / "t", manifest).ok());
  EXPECT_EQ(*estimate_distinct_from_sketch(dir / "t", {"s", "one"}),
            (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
  EXPECT_FALSE(estimate_distinct_from_sketch(dir / "nothing", {}).ok());
  // A length far past the file is refused before anything is allocated for it.
  manifest.columns[0].entries.back().pairs[0] = {16, uint64_t{1} << 62};
  ASSERT_TRUE(write_manifest_file(dir / "t", manifest).ok());
  EXPECT_FALSE((*estimate_distinct_from_sketch(dir / "t", {"s"}))[0]);
}

// A loopback port that counts the connections made to it and closes each at once.
class CountingListener {
 public:
  CountingListener() {
    // The address stays zeroed apart from family and host, so the port is 0 and the system picks a
    // free one; getsockname then reads back which. The kernel completes connections up to the
    // backlog by itself, so a client can connect without a thread accepting here, and the test
    // counts them afterwards.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~CountingListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Accepts (and closes) what is waiting; answers how many there were.
  int drain() {
    int count = 0;
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout of 0 makes poll answer at once, so the loop ends as soon as no connection is
    // waiting.
    while (::poll(&waiting, 1, 0) > 0) {
      ::close(::accept(fd_, nullptr, nullptr));
      ++count;
    }
    return count;
  }

 private:
  int fd_;
  uint16_t port_;
};

TEST(NativeWriter, StatisticsOfAnHttpTableComeOnlyFromTheObjectCache) {
  TempDir dir;
  ASSERT_TRUE(write_native(table_from({"k"}, {int_column({5, 7, 6})}).get(), dir / "t").ok());
  CountingListener server;
  // The last part of the temporary directory's path goes into the URL, so the cache keys derived
  // from it differ between temporary directories.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/" +
                          dir.path().substr(dir.path().rfind('/') + 1) + "/t";
  // The manifest is in the object cache; the column file is not, and is never asked for. (A
  // fetch, even a failed one, makes the private cache directory first.)
  (void)fetch_object("http://127.0.0.1:1/x");
  // A cached object is stored under the SHA-256 of its full URL, so writing a file with that name
  // makes it look as if it had been fetched. Both copies are removed again at the end of the test.
  const std::string manifest_copy = object_cache_dir() + "/" + sha256_hex(url + "/manifest.vx3");
  const std::string column_copy = object_cache_dir() + "/" + sha256_hex(url + "/c000.vx3");
  write_bytes(manifest_copy, read_bytes(dir / "t/manifest.vx3"));
  // Without the column file the answers are "no estimate" and "unknown", not errors, and the
  // listener must have seen no connection: a statistic is not worth a request over the network.
  EXPECT_EQ(*estimate_distinct_from_sketch(url, {"k"}), (std::vector<std::optional<double>>{std::nullopt}));
  EXPECT_EQ(*read_distinct_flags(url, {"k"}), (std::vector<uint8_t>{DISTINCT_UNKNOWN}));
  EXPECT_EQ(server.drain(), 0);
  // With the column file cached as well, both read it.
  write_bytes(column_copy, read_bytes(dir / "t/c000.vx3"));
  EXPECT_NEAR(*(*estimate_distinct_from_sketch(url, {"k"}))[0], 3.0, 0.01);
  EXPECT_EQ(*read_distinct_flags(url, {"k"}), (std::vector<uint8_t>{DISTINCT_YES}));
  EXPECT_EQ(server.drain(), 0);
  ::unlink(manifest_copy.c_str());
  ::unlink(column_copy.c_str());
}

TEST(NativeWriter, ManyColumnsNameTheirFilesByPosition) {
  TempDir dir;
  std::vector<std::string> names;
  std::vector<CellRef> columns;
  for (int column = 0; column < 1001; ++column) {
    names.push_back("c" + std::to_string(column));
    columns.push_back(int_column({column, std::nullopt}));
  }
  const CellRef table = table_from({names.begin(), names.end()}, std::move(columns));
  ASSERT_TRUE(write_native_table(table.get(), dir / "wide", NativeWriteOptions{.spill = true}).ok());
  const Manifest manifest = manifest_of(dir / "wide");
  // The position is padded to three digits at least, as in c000.vx3, and simply grows wider from
  // 1000 on.
  EXPECT_EQ(manifest.columns[999].file, "c999.vx3");
  EXPECT_EQ(manifest.columns[1000].file, "c1000.vx3");
  EXPECT_TRUE(manifest.columns[1000].entries.empty());  // spill runs carry no statistics
  expect_table_rows(dir / "wide", table.get());
}

// The finished images wait for the disk charged against the budget: under a budget smaller than
// one image the columns go one at a time, the table is whole, and no charge is left behind.
TEST(NativeWriter, ImagesOverTheBudgetAreWrittenOneAtATime) {
  TempDir dir;
  std::vector<std::string> names;
  std::vector<CellRef> columns;
  std::mt19937_64 random(11);
  for (int column = 0; column < 8; ++column) {
    std::vector<std::optional<int64_t>> values;
    // Random 64-bit values leave the encoders little to save: 20,000 of them are 160,000 bytes,
    // well over the 65,536-byte budget set below.
    for (int row = 0; row < 20'000; ++row) values.push_back(static_cast<int64_t>(random()));
    names.push_back("c" + std::to_string(column));
    columns.push_back(int_column(values));
  }
  const CellRef table = table_from({names.begin(), names.end()}, std::move(columns));
  // Read after the source table is built, so whatever that table is charged cancels out and only a
  // charge left by the writer would show.
  const uint64_t charged = runtime().charged_bytes.load();
  {
    // The small budget applies to this scope only, so the charge check and the read back run
    // without it.
    testing::BudgetFor scope(64 << 10);
    ASSERT_TRUE(write_native_table(table.get(), dir / "tight").ok());
  }
  EXPECT_EQ(runtime().charged_bytes.load(), charged);
  expect_table_rows(dir / "tight", table.get());
}

TEST(NativeWriter, FailedColumnRemovesTheTemporaryDirectory) {
  TempDir dir;
  const CellRef before = table_from({"a", "b"}, {int_column({1, 2}), str_column({"x", "y"})});
  ASSERT_TRUE(write_native(before.get(), dir / "t").ok());
  fail_native_column_after(1);
  const CellRef after = table_from({"a", "b"}, {int_column({3}), str_column({"z"})});
  Result<void> failed = write_native(after.get(), dir / "t");
  // The hook stays armed across calls, so it is turned off before the assertion: a fatal failure
  // leaves the test at once and would otherwise make later writes fail.
  fail_native_column_after(-1);
  ASSERT_FALSE(failed.ok());
  // The new table is built in a directory next to the target with .tmp added. After a failure that
  // one must be gone, while the table under the real name still holds its old rows.
  EXPECT_EQ(::access((dir / "t.tmp").c_str(), F_OK), -1);
  expect_table_rows(dir / "t", before.get());
}

// --- Appending ------------------------------------------------------------------------------------

TEST(NativeAppend, PartialTailIsRewrittenIntoFullBlocks) {
  TempDir dir;
  // 977 is prime, so the sequence takes 977 different values before it repeats. The first 100 rows
  // are therefore distinct and the full 3100 are not.
  auto values = [](int64_t row) { return row * 31 % 977; };
  ASSERT_TRUE(write_native(table_from({"k"}, {int_range(0, 100, values)}).get(), dir / "t").ok());
  ASSERT_TRUE(append_native(table_from({"k"}, {int_range(100, 3000, values)}).get(), dir / "t").ok());
  const Manifest manifest = manifest_of(dir / "t");
  // 100 + 3000 = 3100 rows: the short tail is joined with the new rows to fill a block of 2048,
  // and 1052 remain.
  EXPECT_EQ(manifest_lanes(manifest.columns[0]), (std::vector<uint64_t>{2048, 1052}));
  EXPECT_EQ(tags_of(manifest.columns[0]), (std::vector<uint16_t>{1}));  // flag dropped, sketch merged
  expect_table_rows(dir / "t", table_from({"k"}, {int_range(0, 3100, values)}).get());
  Result<std::vector<std::optional<double>>> estimate = estimate_distinct_from_sketch(dir / "t", {"k"});
  // The merged sketch counts values present in both the old and the new rows once. The margin of
  // 30 is about 3 percent, roughly twice the standard error of a sketch with 4096 registers.
  EXPECT_NEAR(*(*estimate)[0], 977.0, 30.0);

  // A whole-column Constant counts as a partial tail and is rewritten with the new rows; a long
  // constant that follows full records is cut into blocks, which is all a reader accepts there.
  ASSERT_TRUE(write_native(table_from({"k"}, {make_int_constant(4, 5000)}).get(), dir / "c").ok());
  ASSERT_TRUE(append_native(table_from({"k"}, {make_int_constant(5, 100)}).get(), dir / "c").ok());
  // 5000 + 100 = 5100 rows, cut as 2048 + 2048 + 1004; the second block boundary and the change of
  // value do not coincide, so the last block mixes 4s and 5s.
  EXPECT_EQ(manifest_lanes(manifest_of(dir / "c").columns[0]), (std::vector<uint64_t>{2048, 2048, 1004}));
  ASSERT_TRUE(write_native(table_from({"k"}, {make_int_constant(4, 2048)}).get(), dir / "c").ok());
  ASSERT_TRUE(append_native(table_from({"k"}, {make_int_constant(6, 5000)}).get(), dir / "c").ok());
  // The first constant fills exactly one block and is kept as it is. The 5000 new rows after it
  // are cut into 2048, 2048 and 904.
  EXPECT_EQ(manifest_lanes(manifest_of(dir / "c").columns[0]), (std::vector<uint64_t>{2048, 2048, 2048, 904}));
  std::vector<std::optional<int64_t>> expected(2048, 4);
  expected.resize(7048, 6);
  expect_table_rows(dir / "c", table_from({"k"}, {int_column(expected)}).get());
}

TEST(NativeAppend, FailureAfterAColumnLeavesTheOldTable) {
  TempDir dir;
  const CellRef before = table_from({"a", "b", "c"}, {int_column({1, 2}), str_column({"x", std::nullopt}),
                                                    int_column({5, 6}, Kind::Timestamp)});
  ASSERT_TRUE(write_native(before.get(), dir / "t").ok());
  const CellRef more = table_from({"a", "b", "c"}, {int_column({3}), str_column({"z"}), int_column({7}, Kind::Timestamp)});
  for (int64_t k = 0; k < 3; ++k) {
    // With k at 0, 1 and 2 the failure falls on each of the three columns in turn, so the old
    // table must survive both with and without columns already appended.
    fail_native_column_after(k);
    Result<void> failed = append_native(more.get(), dir / "t");
    fail_native_column_after(-1);
    ASSERT_FALSE(failed.ok());
    expect_table_rows(dir / "t", before.get());
  }
  // The same append succeeds after three failed ones and adds its row once, so whatever the
  // attempts left behind must not show up in the table.
  ASSERT_TRUE(append_native(more.get(), dir / "t").ok());
  expect_table_rows(dir / "t", table_from({"a", "b", "c"}, {int_column({1, 2, 3}), str_column({"x", std::nullopt, "z"}),
                                                          int_column({5, 6, 7}, Kind::Timestamp)})
                                   .get());
}

// Writes a one-column table whose Str column is dictionary-coded, through the dictionary and code
// passes, the way the writer's dictionary form lays it out.
EntryTag write_dict_table(const std::string& directory, const std::vector<std::string>& rows) {
  DictBuilder builder;
  for (const std::string& row : rows) intern_str_writer(builder, row);
  const testing::Bytes header = testing::column_file_header();
  // Everything goes into one image that starts with the file header, so the offsets noted while
  // appending are already offsets in the finished file.
  BlockVector<uint8_t> image(header.begin(), header.end());
  DictMetablock metablock = encode_dict_metablock(builder.values, image);
  // Set up only after the dictionary is complete and encoded, because the number of values fixes
  // the width of every code block.
  DictBufferTarget target{builder.values.size(), {}, image};
  CodeBlock block;
  for (const std::string& row : rows) emit_dict_code_writer(builder.values, builder.index, block, target, row);
  // Writes the last, partly filled block; without it up to 2047 rows would be missing while
  // row_count still included them.
  flush_dict_code_block(target, block);
  ::mkdir(directory.c_str(), 0777);
  write_bytes(directory + "/c000.vx3", testing::Bytes(image.begin(), image.end()));
  Manifest manifest;
  manifest.row_count = rows.size();
  manifest.columns.push_back({"s", Kind::Str, "c000.vx3", target.blocks,
                              {{static_cast<uint16_t>(metablock.tag), metablock.pairs}}});
  EXPECT_TRUE(write_manifest_file(directory, manifest).ok());
  // The encoder chooses between value records and a compressed form by the data, so callers check
  // the returned tag to be sure they test the form they mean to.
  return metablock.tag;
}

TEST(NativeAppend, DictionaryGrowsAndOldCodesKeepTheirWidth) {
  TempDir dir;
  std::vector<std::optional<std::string>> rows;
  std::vector<std::string> stored;
  // Short values: their value records (Sym8For) are smaller than any FSST blob.
  // A full first record that keeps its 1-byte codes, and a partial tail that is coded again.
  for (int row = 0; row < 2100; ++row) stored.push_back("v" + std::to_string(row % 256));
  // 2100 rows make one full record and a tail of 52. They hold 256 different values, the most that
  // one-byte codes can number.
  for (const std::string& value : stored) rows.push_back(value);
  ASSERT_EQ(write_dict_table(dir / "t", stored), EntryTag::DictValues);
  // "v3" is already in the dictionary, and "a new one" comes twice but is added once, which gives
  // 257 values: just enough to force the wider codes.
  const std::vector<std::optional<std::string>> more = {"v3", "a new one", std::nullopt, "a new one"};
  ASSERT_TRUE(append_native(table_from({"s"}, {str_column(more)}).get(), dir / "t").ok());
  rows.insert(rows.end(), more.begin(), more.end());
  expect_table_rows(dir / "t", table_from({"s"}, {str_column(rows)}).get());
  const Manifest manifest = manifest_of(dir / "t");
  EXPECT_EQ(tags_of(manifest.columns[0]), (std::vector<uint16_t>{2, 1}));
  const testing::Bytes file = read_bytes(dir / "t/c000.vx3");
  // The code width is at byte 32 of a record, so each record is read with its own width and a full
  // old one need not be rewritten when the dictionary grows.
  EXPECT_EQ(file[manifest.columns[0].blocks.front().offset + 32], 1);  // the old record keeps 1-byte codes
  EXPECT_EQ(file[manifest.columns[0].blocks.back().offset + 32], 2);   // 257 values need 2 bytes
}

TEST(NativeAppend, CompressedDictionaryIsRewrittenAsValueRecords) {
  TempDir dir;
  std::vector<std::string> stored;
  // The 700 different texts share a long beginning, which is what makes the compressed dictionary
  // the smaller choice here.
  for (int value = 0; value < 3000; ++value) stored.push_back("a fairly long and repetitive text " + std::to_string(value % 700));
  ASSERT_EQ(write_dict_table(dir / "t", stored), EntryTag::DictFsst);
  // Both values are already in the dictionary, so the change from the compressed form to value
  // records happens even when the append brings nothing new.
  const std::vector<std::optional<std::string>> more = {stored[5], stored[699]};
  ASSERT_TRUE(append_native(table_from({"s"}, {str_column(more)}).get(), dir / "t").ok());
  const Manifest manifest = manifest_of(dir / "t");
  EXPECT_EQ(tags_of(manifest.columns[0]), (std::vector<uint16_t>{2, 1}));
  std::vector<std::optional<std::string>> rows(stored.begin(), stored.end());
  rows.insert(rows.end(), more.begin(), more.end());
  expect_table_rows(dir / "t", table_from({"s"}, {str_column(rows)}).get());
}

}  // namespace
}  // namespace tarvik
