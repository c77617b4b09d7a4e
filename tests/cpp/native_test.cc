/*
 * Checks the reading side of the native format from the bytes up. Manifests and column records are
 * built by hand, often with one rule broken, and the parser's or reader's exact error text is
 * compared. Later tests write real tables to temporary directories and read them through the
 * column cache, using the difference between two readings of the decode counter to tell a cached
 * column from a decoded one. Mapped files matter throughout: decoded cells can point into the
 * mapping, so its reference count is checked as well.
 */
#include "io/native.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "column_cache.h"
#include "column_fixtures.h"
#include "decode.h"
#include "encode.h"
#include "encode_str.h"
#include "flatten.h"
#include "fsst.h"
#include "kernels/table.h"
#include "native_fixtures.h"

namespace tarvik {
namespace {

using testing::Bytes;
using testing::MappedBytes;
using testing::put_le;
using testing::put_text;
using testing::record_bytes;
using testing::TempDir;
using testing::error_text;
using testing::failure_of;

// --- Manifests ----------------------------------------------------------------------------------

Bytes manifest_head(uint16_t version, uint32_t columns, uint64_t rows) {
  // Writes the magic, a two-byte version, a four-byte column count and an eight-byte row count, 22
  // bytes in all. The counts are not checked against what follows, so a caller can announce
  // columns that are not there.
  Bytes out(std::begin(MANIFEST_MAGIC), std::end(MANIFEST_MAGIC));
  put_le(out, version, 2);
  put_le(out, columns, 4);
  put_le(out, rows, 8);
  return out;
}

// One column: name, kind, file, blocks of `lanes` each at offset 16, and (version 2) no entries.
void put_column(Bytes& out, std::string_view name, uint8_t kind, std::string_view file,
                const std::vector<uint64_t>& lanes, bool version2 = true) {
  // Lengths and counts go in front of the data they describe, in the order the parser reads them.
  // The manifest tests never open a column file, so it does no harm that all blocks share one
  // offset.
  put_text(out, name);
  out.push_back(kind);
  put_text(out, file);
  put_le(out, lanes.size(), 4);
  for (uint64_t block : lanes) {
    put_le(out, 16, 8);
    put_le(out, block, 8);
  }
  // Version 2 ends each column with its number of entries, here zero. Version 1 has no such field,
  // and leaving it out of a version 2 manifest lets a caller write its own.
  if (version2) put_le(out, 0, 4);
}

// The single block holds as many lanes as the table has rows, so the manifest is consistent and
// only the kind or the file name passed in can make it fail.
Bytes one_column(uint8_t kind, std::string_view file, uint64_t rows = 3) {
  Bytes out = manifest_head(2, 1, rows);
  put_column(out, "a", kind, file, {rows});
  return out;
}

TEST(Manifest, MessageTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  Bytes magic(std::begin(MANIFEST_MAGIC), std::end(MANIFEST_MAGIC));
  Bytes bad_magic = magic;
  bad_magic[0] = 'w';
  Bytes version3 = manifest_head(3, 0, 0);
  Bytes version0 = manifest_head(0, 0, 0);
  // 22 bytes that announce 2^32-1 columns and hold none: nothing is reserved by that count.
  Bytes huge_count = manifest_head(2, 0xFFFFFFFF, 0);
  Bytes long_name = manifest_head(2, 1, 0);
  // A length of 1000 exceeds the whole 26-byte manifest and gets a message of its own.
  put_le(long_name, 1000, 4);
  Bytes short_name = manifest_head(2, 1, 0);
  // A length of 10 is less than the manifest's 28 bytes, but only two bytes are left after it. It
  // therefore passes the size check and fails as a plain truncation.
  put_le(short_name, 10, 4);
  short_name.insert(short_name.end(), {'a', 'b'});
  Bytes bad_text = manifest_head(2, 1, 0);
  put_le(bad_text, 1, 4);
  // The byte 0xFF occurs in no valid UTF-8 text.
  bad_text.push_back(0xFF);
  Bytes disagree = manifest_head(2, 1, 5);
  // Two blocks of 2 lanes make 4, but the table announces 5 rows.
  put_column(disagree, "a", 1, "c000.vx3", {2, 2});
  Bytes overflow = manifest_head(2, 1, 7);
  // In 64 bits the sum wraps around: UINT64_MAX + 8 gives 7, exactly the announced row count. The
  // parser must saturate instead of wrapping, or this manifest would be accepted.
  put_column(overflow, "a", 1, "c000.vx3", {UINT64_MAX, 8});
  Bytes duplicate = manifest_head(2, 2, 3);
  put_column(duplicate, "a", 1, "c000.vx3", {3});
  put_column(duplicate, "a", 1, "c001.vx3", {3});
  // Holds two mistakes, a repeated name and a missing entry. The truncation is the one reported,
  // so the parser must not complain about the name before it has read the column's entries.
  Bytes duplicate_truncated = manifest_head(2, 2, 3);
  put_column(duplicate_truncated, "a", 1, "c000.vx3", {3});
  put_column(duplicate_truncated, "a", 1, "c001.vx3", {3}, false);
  put_le(duplicate_truncated, 1, 4);  // one entry announced, none present
  Bytes trailing = one_column(1, "c000.vx3");
  trailing.push_back(0);

  const std::vector<Case> cases = {
      {"1 byte", Bytes(magic.begin(), magic.begin() + 1), "manifest truncated"},
      {"7 bytes", Bytes(magic.begin(), magic.begin() + 7), "manifest truncated"},
      {"magic only", magic, "manifest truncated"},
      {"bad magic", bad_magic, "bad manifest magic"},
      {"version 3", version3, "unsupported format version"},
      {"version 0", version0, "unsupported format version"},
      {"2^32-1 columns", huge_count, "manifest truncated"},
      {"name longer than the manifest", long_name, "column name length 1000 exceeds manifest size"},
      {"name longer than what is left", short_name, "manifest truncated"},
      {"name not UTF-8", bad_text, "column name is not valid text"},
      {"kind 4", one_column(4, "c000.vx3"), "table kind is not a column kind"},
      {"kind 5", one_column(5, "c000.vx3"), "unknown kind code 5"},
      {"kind 19", one_column(19, "c000.vx3"), "unknown kind code 19"},
      {"file in a subdirectory", one_column(1, "sub/c000.vx3"), "column file name escapes the table directory"},
      {"file above", one_column(1, "../c000.vx3"), "column file name escapes the table directory"},
      {"dots inside", one_column(1, "c..0.vx3"), "column file name escapes the table directory"},
      {"rows disagree", disagree, "column a rows disagree with the table"},
      {"lanes saturate", overflow, "column a rows disagree with the table"},
      {"duplicate", duplicate, "duplicate column name a"},
      {"duplicate with truncated entries", duplicate_truncated, "manifest truncated"},
      {"trailing", trailing, "trailing bytes after manifest"},
  };
  // A case passes only on the full message, which also fixes the order of the parser's checks
  // where an input breaks several rules.
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(parse_manifest(c.bytes)), std::string("format error: ") + c.message) << c.name;
  }
  EXPECT_TRUE(parse_manifest(one_column(1, "")).ok()) << "an empty file name passes the parser";
}

TEST(Manifest, RoundTripVersionOneAndWantedNames) {
  Manifest manifest;
  manifest.row_count = 4;
  // The two blocks of 2 lanes add up to the 4 rows, as the parser demands. One entry has a pair
  // and the other none, so the empty list is carried through as well.
  manifest.columns.push_back({"x", Kind::Int, "c000.vx3", {{16, 2}, {88, 2}}, {{1, {{5, 6}}}, {4, {}}}});
  // Tag 3 is the compressed form of the string dictionary, as the lookup below confirms. It has
  // two extents, to show that more than one pair survives.
  manifest.columns.push_back({"y", Kind::Str, "c001.vx3", {{16, 4}}, {{3, {{16, 40}, {7, 8}}}}});
  const Bytes bytes = encode_manifest(manifest);
  Result<Manifest> parsed = parse_manifest(bytes);
  ASSERT_TRUE(parsed.ok()) << failure_of(parsed);
  EXPECT_EQ(*parsed, manifest);
  const std::optional<DictEntryRef> dictionary = dict_entry_of(parsed->columns[1]);
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(dictionary->tag, EntryTag::DictFsst);

  Bytes version1 = manifest_head(1, 1, 3);
  // Version 1 columns end after their blocks; the parser must fill in an empty entry list and not
  // look for a count.
  put_column(version1, "a", 3, "c000.vx3", {3}, false);
  Result<Manifest> old = parse_manifest(version1);
  ASSERT_TRUE(old.ok()) << failure_of(old);
  EXPECT_TRUE(old->columns[0].entries.empty());

  // An unwanted column whose lanes do not add up still parses, without its blocks.
  Bytes mixed = manifest_head(2, 2, 3);
  put_column(mixed, "good", 1, "c000.vx3", {3});
  // This column has one lane against three rows, which fails a full parse.
  put_column(mixed, "bad", 1, "c001.vx3", {1});
  EXPECT_EQ(failure_of(parse_manifest(mixed)), "format error: column bad rows disagree with the table");
  // With a list of wanted names, the row check applies only to those. The other column stays in
  // the result at its place, so column positions do not shift.
  Result<Manifest> wanted = parse_manifest(mixed, std::vector<std::string>{"good"});
  ASSERT_TRUE(wanted.ok()) << failure_of(wanted);
  EXPECT_EQ(wanted->columns[0].blocks.size(), 1u);
  EXPECT_TRUE(wanted->columns[1].blocks.empty());
}

TEST(Manifest, WriteManifestFileReplacesThroughTemporary) {
  TempDir dir;
  Manifest manifest;
  manifest.row_count = 0;
  // No blocks and no rows agree with each other, so this is a valid manifest.
  manifest.columns.push_back({"a", Kind::Int, "c000.vx3", {}, {}});
  ASSERT_TRUE(write_manifest_file(dir.path(), manifest).ok());
  EXPECT_EQ(testing::read_bytes(dir / MANIFEST_FILE_NAME), encode_manifest(manifest));
  // The temporary file must be gone after success: a name that no longer resolves makes access
  // return nonzero.
  EXPECT_NE(::access((dir / MANIFEST_TMP_FILE_NAME).c_str(), F_OK), 0);
  // A missing directory is an error; the writer does not create it.
  EXPECT_FALSE(write_manifest_file(dir / "missing", manifest).ok());
}

// --- Records ------------------------------------------------------------------------------------

Bytes with_header(const Bytes& records) {
  // The header takes 16 bytes, so the first record begins at offset 16, which is the offset the
  // cases below use.
  Bytes out = testing::column_file_header();
  out.insert(out.end(), records.begin(), records.end());
  return out;
}

// Eight bytes per lane, all set to 1. The record tests look at shape and error text, so the values
// do not matter.
Bytes plain_ints(uint64_t lanes) { return Bytes(8 * lanes, 1); }

TEST(ColumnRecord, ReaderTable) {
  struct Case {
    const char* name;
    Bytes file;  // records from offset 16
    Kind kind;
    uint64_t offset;
    const char* message;  // nullptr: accepted
  };
  // The arguments are kind, encoding, attribute bits, lane count and payload. This is the
  // well-formed record of four lanes that several cases damage or reuse.
  const Bytes plain = record_bytes(1, 0, 0, 4, plain_ints(4));
  Bytes header_cut = with_header(plain);
  // Leaves 60 bytes of the 64-byte record header.
  header_cut.resize(16 + 60);
  Bytes payload_cut = with_header(plain);
  // The header is complete, but only 8 of the 32 payload bytes remain, so the failure has to come
  // from the payload check.
  payload_cut.resize(16 + 64 + 8);
  // Encoding 6 is a dictionary, whose values are read from the record behind it. The file ends
  // here, so the reader runs out of bytes when it looks for that child.
  Bytes dict_at_end = with_header(record_bytes(1, 6, 0, 2, Bytes{0, 0}));
  Bytes dict_of_dict = with_header(record_bytes(1, 6, 0, 2, Bytes{0, 0}));
  // A well-formed record, but again a dictionary; refusing it keeps the nesting to one level.
  const Bytes inner_dict = record_bytes(1, 6, 0, 1, Bytes{0});
  dict_of_dict.insert(dict_of_dict.end(), inner_dict.begin(), inner_dict.end());
  // The fixed part takes 16 bytes, with the bit width at byte 8. At 3 bits, 2,048 lanes need 6,144
  // bits or 768 bytes, 784 in total, so this payload is accepted.
  Bytes sym8for_784(16 + 768, 0);
  sym8for_784[8] = 3;
  Bytes sym8for_wide(16, 0);
  sym8for_wide[8] = 64;
  Bytes sym8for_short(8, 0);
  // The width of 3 is valid, but 20 bytes cannot hold the 784 that 2,048 lanes need.
  Bytes sym8for_wrong(20, 0);
  sym8for_wrong[8] = 3;
  // Four lanes of 8 bytes, followed by a mask of 256 bytes, one bit for each of the 2,048 lanes a
  // block can have. The mask has its full size even for a short record.
  Bytes nulls_stats(32 + 256, 0xFF);

  // Some records have an empty payload and still expect a complaint about their lane count, so
  // that check must come before the payload is measured. Plain records stop at 2,048 lanes, while
  // a Constant may cover up to 2^48.
  const std::vector<Case> cases = {
      {"misaligned", with_header(plain), Kind::Int, 20, "misaligned record offset"},
      {"header cut", header_cut, Kind::Int, 16, "record header past end of file"},
      {"kind 4", with_header(record_bytes(4, 0, 0, 4, plain_ints(4))), Kind::Int, 16,
       "table kind is not a column kind"},
      {"kind 5", with_header(record_bytes(5, 0, 0, 4, plain_ints(4))), Kind::Int, 16, "unknown kind code 5"},
      {"directory", with_header(record_bytes(1, 10, 0, 4, plain_ints(4))), Kind::Int, 16,
       "directory encoding is not a record encoding"},
      {"encoding 13", with_header(record_bytes(1, 13, 0, 4, plain_ints(4))), Kind::Int, 16,
       "unknown encoding code 13"},
      {"attrs 0x04", with_header(record_bytes(1, 0, 0x04, 4, plain_ints(4))), Kind::Int, 16,
       "stray attr bits 0x04"},
      {"lanes 0", with_header(record_bytes(1, 0, 0, 0, {})), Kind::Int, 16, "record lane count 0 out of range"},
      {"plain 2049", with_header(record_bytes(1, 0, 0, 2049, {})), Kind::Int, 16,
       "record lane count 2049 out of range"},
      {"constant 2^48+1", with_header(record_bytes(1, 1, 0, (uint64_t{1} << 48) + 1, {})), Kind::Int, 16,
       "record lane count 281474976710657 out of range"},
      {"mask short", with_header(record_bytes(1, 0, 0x02, 4, Bytes(255, 0))), Kind::Int, 16,
       "null-carrying record too short for a mask trailer"},
      {"kind mismatch", with_header(plain), Kind::Float, 16, "record kind Int does not match column kind Float"},
      {"dict at the end", dict_at_end, Kind::Int, 16, "record header past end of file"},
      {"dict of dict", dict_of_dict, Kind::Int, 16, "dict child is itself a dict"},
      {"payload cut", payload_cut, Kind::Int, 16, "record payload past end of file"},
      {"sym8for short", with_header(record_bytes(3, 12, 0, 4, sym8for_short)), Kind::Str, 16,
       "Sym8For payload shorter than its fixed header"},
      {"sym8for width", with_header(record_bytes(3, 12, 0, 4, sym8for_wide)), Kind::Str, 16,
       "Sym8For bit width out of range"},
      {"sym8for size", with_header(record_bytes(3, 12, 0, 2048, sym8for_wrong)), Kind::Str, 16,
       "Sym8For payload size disagrees with its lane count"},
      {"sym8for 784 bytes", with_header(record_bytes(3, 12, 0, 2048, sym8for_784)), Kind::Str, 16, nullptr},
      {"attrs 0x13", with_header(record_bytes(1, 0, 0x13, 4, nulls_stats)), Kind::Int, 16, nullptr},
      {"constant 2^48", with_header(record_bytes(1, 1, 0, uint64_t{1} << 48, {})), Kind::Int, 16, nullptr},
      // What the header rules leave to the layout validator: Views pointing outside their area.
      {"view past its area", with_header(record_bytes(3, 9, 0, 1, [] {
         Bytes view(16, 0);
         view[0] = 20;  // a 20-byte string at offset 0 of an empty area
         return view;
       }())),
       Kind::Str, 16, "Views string 0 runs past its long-string area"},
  };
  for (const Case& c : cases) {
    MappedBytes mapped(c.file);
    Result<RecordRead> read = read_column_record(mapped.view(c.kind), c.offset);
    // A null message marks the records that must be accepted; they sit right at a limit that other
    // cases cross.
    if (c.message == nullptr) {
      EXPECT_TRUE(read.ok()) << c.name << ": " << failure_of(read);
    } else {
      EXPECT_EQ(failure_of(read), std::string("format error: ") + c.message) << c.name;
    }
  }
  // Fifteen bytes are one short of a header, and the answer is the same as for a wrong magic.
  EXPECT_EQ(failure_of(check_column_file_header(Bytes(15, 0))), "format error: bad column magic");
  EXPECT_TRUE(check_column_file_header(testing::column_file_header()).ok());
}

TEST(ColumnRecord, GlobalDictAttachment) {
  const CellRef small = testing::str_column({"a", "b"});
  CellRef dictionary_200 = [] {
    std::vector<std::optional<std::string>> values;
    for (int i = 0; i < 200; ++i) values.push_back(std::to_string(i));
    return testing::str_column(values);
  }();
  CellRef dictionary_300 = [] {
    std::vector<std::optional<std::string>> values;
    for (int i = 0; i < 300; ++i) values.push_back(std::to_string(i));
    return testing::str_column(values);
  }();
  // The third argument is the dictionary size the codes are encoded for, and it decides their
  // width: 300 values do not fit one byte, although the codes used here are only 0 and 1.
  CellRef wide = encode_str_global_dict(std::vector<uint32_t>{0, 1}, std::nullopt, 300);  // width 2
  EXPECT_EQ(failure_of(attach_global_dict(wide.get(), dictionary_200.get())),
            "format error: global dict code width 2 exceeds what 200 values need");
  CellRef narrow = encode_str_global_dict(std::vector<uint32_t>{0, 1}, std::nullopt, 100);  // width 1
  // Narrow codes may refer to a larger dictionary than they were made for: the width limits which
  // values they can reach but never leads outside.
  EXPECT_TRUE(attach_global_dict(narrow.get(), dictionary_300.get()).ok());
  // The cell must point at the very dictionary that was passed, not at a copy, so that blocks can
  // share it.
  EXPECT_EQ(inline_child(narrow.get()), dictionary_300.get());
  CellRef orphan = encode_str_global_dict(std::vector<uint32_t>{0}, std::nullopt, 2);
  EXPECT_EQ(failure_of(attach_global_dict(orphan.get(), nullptr)), "format error: code block without its dictionary");
  // A code past the dictionary's end would index outside it in every string reader.
  CellRef past = encode_str_global_dict(std::vector<uint32_t>{0, 5}, std::nullopt, 6);
  EXPECT_FALSE(attach_global_dict(past.get(), small.get()).ok());
}

TEST(ColumnRecord, DecodeColumnShapesAndMappingLifetime) {
  const Bytes first = record_bytes(1, 0, 0, 2048, plain_ints(2048));
  // Three lanes of 8 bytes and the 256-byte null mask.
  Bytes nulls(8 * 3 + 256, 0);
  const Bytes second = record_bytes(1, 0, 0x02, 3, nulls);
  Bytes records = first;
  records.insert(records.end(), second.begin(), second.end());
  const Bytes file = with_header(records);
  // The second record starts where the first one ends, counted from the start of the file and not
  // from the first record.
  const std::vector<BlockRef> blocks = {{16, 2048}, {16 + first.size(), 3}};
  {
    // Mapping and view have to outlive the inner scope, so that the reference count can still be
    // read after the columns are gone.
    MappedBytes mapped(file);
    const ColumnFileView view = mapped.view(Kind::Int);
    {
      Result<CellRef> column = decode_column_records(view, blocks, Kind::Int, 2051, nullptr);
      ASSERT_TRUE(column.ok()) << failure_of(column);
      EXPECT_EQ((*column)->encoding, Encoding::Directory);
      // One of the two records has no nulls; the flag on the directory must be set as soon as any
      // child has it.
      EXPECT_NE((*column)->attrs & HAS_NULLS, 0);
      const Cell* child = directory_children(column->get())[0];
      // The payload lies inside the mapping instead of being copied out, which is why a cell has
      // to hold on to the mapping.
      EXPECT_GE(child->payload, mapped.base());
      EXPECT_EQ(mapping_entry(mapped.base())->count, 3u);  // the fixture's and one per record
      Result<CellRef> one = decode_column_records(view, std::span(blocks).first(1), Kind::Int, 2048, nullptr);
      ASSERT_TRUE(one.ok());
      // A single record is returned as it is, without a directory around it.
      EXPECT_EQ((*one)->encoding, Encoding::Plain);
    }
    // Leaving the scope released the decoded columns, so only the fixture's own reference may
    // remain. A higher count would keep the file mapped for good.
    EXPECT_EQ(mapping_entry(mapped.base())->count, 1u);

    // No records are fine only for a column of no rows, as the next case shows.
    EXPECT_EQ(failure_of(decode_column_records(view, {}, Kind::Int, 1, nullptr)),
              "format error: no records for a non-empty column");
    Result<CellRef> empty = decode_column_records(view, {}, Kind::Int, 0, nullptr);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ((*empty)->lanes, 0u);
    // The record itself has 2,048 lanes. The requested total matches the manifest's 2,047, so only
    // the comparison with the record can catch this.
    const std::vector<BlockRef> wrong_lanes = {{16, 2047}};
    EXPECT_EQ(failure_of(decode_column_records(view, wrong_lanes, Kind::Int, 2047, nullptr)),
              "format error: record lane count disagrees with manifest");
    // Here each record agrees with its manifest block, but 2,048 lanes fall one short of the total
    // asked for.
    EXPECT_EQ(failure_of(decode_column_records(view, std::span(blocks).first(1), Kind::Int, 2049, nullptr)),
              "format error: record rows do not sum to the column row count");
  }
  // A Constant of more than a block beside another record would break the block invariant.
  const Bytes constant = record_bytes(1, 1, 0, 4096, {}, 7);
  Bytes mixed = constant;
  mixed.insert(mixed.end(), first.begin(), first.end());
  MappedBytes mapped(with_header(mixed));
  const std::vector<BlockRef> mixed_blocks = {{16, 4096}, {16 + constant.size(), 2048}};
  EXPECT_EQ(failure_of(decode_column_records(mapped.view(Kind::Int), mixed_blocks, Kind::Int, 6144, nullptr)),
            "format error: record lane count 4096 out of range");
  // The same 4,096-lane record is accepted when it makes up the whole column, since there are then
  // no block boundaries for it to break.
  Result<CellRef> alone = decode_column_records(mapped.view(Kind::Int), std::span(mixed_blocks).first(1), Kind::Int,
                                                4096, nullptr);
  EXPECT_TRUE(alone.ok()) << failure_of(alone);
}

// --- Tables and caches --------------------------------------------------------------------------

CellRef square_column(int64_t first, uint64_t rows) {
  // Values are first plus the square of the row number modulo 1000: with first 0 they run 0, 1, 4,
  // 9, and row 32 gives 1024 % 1000 = 24. They rise and fall, so the column is neither constant
  // nor a sequence.
  std::vector<int64_t> values(rows);
  for (uint64_t i = 0; i < rows; ++i) values[i] = first + static_cast<int64_t>(i * i % 1000);
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t value : values) push_int(builder, value);
  return build_int_vector(std::move(builder));
}

TEST(NativeReader, ReadsTablesAndSharesCachedColumns) {
  TempDir dir;
  const std::string table_dir = dir / "t";
  const CellRef ints = square_column(5, 5000);
  const CellRef strs = testing::str_column({"x", std::nullopt, "a much longer string value", "y", "x"});
  testing::write_table(table_dir, {"i"}, {ints.get()}, 5000);
  Result<NativeTable> first = read_native_table(table_dir);
  ASSERT_TRUE(first.ok()) << failure_of(first);
  EXPECT_EQ(first->names, std::vector<std::string>{"i"});
  testing::expect_same_rows(ints.get(), table_column_by_name(first->table.get(), "i"), "ints");

  // Read after the first load, so that anything decoded after this point is due to the later
  // reads.
  const uint64_t decoded = column_decode_count();
  Result<NativeTable> second = read_native_table(table_dir);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(column_decode_count(), decoded);
  // Both tables hold the same cell, not equal copies. The first table is still alive, so the
  // address cannot have been reused.
  EXPECT_EQ(table_column_by_name(first->table.get(), "i"), table_column_by_name(second->table.get(), "i"));

  // A rewritten file (another size) is decoded anew.
  const CellRef more = square_column(7, 6000);
  testing::write_table(table_dir, {"i"}, {more.get()}, 6000);
  Result<NativeTable> third = read_native_table(table_dir);
  ASSERT_TRUE(third.ok()) << failure_of(third);
  // Only the changed file costs a decode. The tables read earlier still hold the old column, which
  // the rewrite must not disturb.
  EXPECT_EQ(column_decode_count(), decoded + 1);
  testing::expect_same_rows(more.get(), table_column_by_name(third->table.get(), "i"), "rewritten");

  const std::string str_dir = dir / "s";
  testing::write_table(str_dir, {"s", "n"}, {strs.get(), square_column(0, 5).get()}, 5);
  Result<NativeTable> with_strings = read_native_table(str_dir);
  ASSERT_TRUE(with_strings.ok()) << failure_of(with_strings);
  testing::expect_same_rows(strs.get(), table_column_by_name(with_strings->table.get(), "s"), "strings");
}

TEST(NativeReader, WantedColumnsAndMessages) {
  TempDir dir;
  const std::string table_dir = dir / "t";
  const CellRef a = square_column(0, 10);
  const CellRef b = square_column(1, 10);
  Manifest manifest = testing::write_table(table_dir, {"a", "b"}, {a.get(), b.get()}, 10);

  const std::vector<WantedColumn> wanted = {{"b", Kind::Int}, {"a", Kind::Int}};
  Result<CellRef> table = read_native_columns(table_dir, wanted);
  ASSERT_TRUE(table.ok()) << failure_of(table);
  // The result follows the order of the request, not that of the manifest.
  EXPECT_EQ(table_column_names(table->get()), (std::vector<std::string>{"b", "a"}));
  // Names are compared with their case, so "A" does not find column a.
  EXPECT_EQ(failure_of(read_native_columns(table_dir, std::vector<WantedColumn>{{"A", Kind::Int}})),
            "format error: column A is gone from the table");
  // The kind is checked before the file is opened: removing it changes nothing.
  ASSERT_EQ(::unlink((table_dir + "/c001.vx3").c_str()), 0);
  EXPECT_EQ(failure_of(read_native_columns(table_dir, std::vector<WantedColumn>{{"b", Kind::Str}})),
            "format error: column b changed kind since the plan was built");
  // Asking for one column twice would give a table with two equal names, which is refused.
  EXPECT_EQ(failure_of(read_native_columns(table_dir, std::vector<WantedColumn>{{"a", Kind::Int}, {"a", Kind::Int}})),
            "type mismatch");
  Result<CellRef> none = read_native_columns(table_dir, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(table_column_count(none->get()), 0u);

  // An unwanted column whose lanes do not add up only fails the whole-table read.
  manifest.columns[1].blocks[0].lanes = 9;
  testing::write_bytes(table_dir + "/" + MANIFEST_FILE_NAME, encode_manifest(manifest));
  EXPECT_TRUE(read_native_columns(table_dir, std::vector<WantedColumn>{{"a", Kind::Int}}).ok());
  EXPECT_EQ(failure_of(read_native_table(table_dir)), "format error: column b rows disagree with the table");

  testing::write_bytes(table_dir + "/" + MANIFEST_FILE_NAME, {});
  EXPECT_EQ(failure_of(read_native_table(table_dir)), "format error: empty file");
  Manifest empty;
  // Rows without any column to hold them: the reader accepts the manifest and reports a table of
  // zero rows.
  empty.row_count = 12;
  testing::write_bytes(table_dir + "/" + MANIFEST_FILE_NAME, encode_manifest(empty));
  Result<NativeTable> no_columns = read_native_table(table_dir);
  ASSERT_TRUE(no_columns.ok());
  EXPECT_EQ(table_row_count(no_columns->table.get()), 0u);
}

TEST(ColumnCache, EvictsTheLeastRecentlyUsedAndRetriesFailures) {
  TempDir dir;
  // 257 one-column files; the first is evicted by the last.
  std::vector<std::string> paths;
  const CellRef column = square_column(3, 4);
  for (int i = 0; i < 257; ++i) {
    const std::string table_dir = dir / ("t" + std::to_string(i));
    testing::write_table(table_dir, {"a"}, {column.get()}, 4);
    paths.push_back(table_dir);
  }
  // Reading in order makes the first path the one used longest ago by the time the last is loaded.
  for (const std::string& path : paths) ASSERT_TRUE(read_native_table(path).ok());
  const uint64_t decoded = column_decode_count();
  // The newest path is tried first because a hit evicts nothing. Reading the first path decodes
  // again and could itself push another column out.
  ASSERT_TRUE(read_native_table(paths[256]).ok());
  EXPECT_EQ(column_decode_count(), decoded);
  ASSERT_TRUE(read_native_table(paths[0]).ok());
  EXPECT_EQ(column_decode_count(), decoded + 1);

  // A column with no blocks and no rows needs no file at all.
  Result<CellRef> empty = load_cached_column(dir / "missing.vx3", {}, Kind::Str, 0, std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->kind, Kind::Str);

  // A failed load leaves nothing behind: once the file is mended it loads.
  const std::string broken = dir / "broken";
  Manifest manifest = testing::write_table(broken, {"a"}, {column.get()}, 4);
  Bytes good = testing::read_bytes(broken + "/c000.vx3");
  Bytes bad = good;
  bad[0] = 'X';
  testing::write_bytes(broken + "/c000.vx3", bad);
  EXPECT_EQ(failure_of(read_native_table(broken)), "format error: bad column magic");
  bad.push_back(0);  // another size, so the mended file is another version either way
  // The good bytes come first and zeros follow. Records are found by the offsets in the manifest,
  // so the extra tail is never read as one.
  good.resize(bad.size() + 8, 0);
  testing::write_bytes(broken + "/c000.vx3", good);
  EXPECT_TRUE(read_native_table(broken).ok());
}

TEST(ColumnCache, FsstDictionaries) {
  TempDir dir;
  const std::vector<std::string> values = {"alpha", "beta", "alphabet"};
  std::optional<BlockVector<uint8_t>> blob = compress_fsst_strings(testing::views_of(values));
  ASSERT_TRUE(blob);
  Bytes file = testing::column_file_header();
  // The blob starts directly behind the file header, and its extent in the entry counts from the
  // start of the file.
  const uint64_t offset = file.size();
  file.insert(file.end(), blob->begin(), blob->end());
  MappedBytes mapped(file);
  const ColumnFileView view = mapped.view(Kind::Str);
  const std::string path = dir / "f.vx3";
  testing::write_bytes(path, file);
  const DictEntryRef entry{EntryTag::DictFsst, {{offset, blob->size()}}};
  Result<CellRef> dictionary = load_dictionary_column(path, view, entry);
  ASSERT_TRUE(dictionary.ok()) << failure_of(dictionary);
  EXPECT_EQ(flatten_vector_strs(dictionary->get()).values.size(), 3u);

  // One byte more than the blob has, which reaches just past the end of the file.
  const DictEntryRef past{EntryTag::DictFsst, {{offset, blob->size() + 1}}};
  EXPECT_EQ(failure_of(load_dictionary_column(path, view, past)), "format error: fsst dict extent past end");
  EXPECT_EQ(failure_of(load_dictionary_column(path, view, DictEntryRef{EntryTag::DictValues, {}})),
            "format error: empty dictionary metablock");
  // Decreasing end offsets: the blob's end table starts after n, t and the symbol table.
  Bytes broken(blob->begin(), blob->end());
  // The second four bytes give the length of the symbol table, so the end offsets begin at 8 plus
  // that length, with four bytes each.
  const uint32_t table_bytes = load_field<uint32_t>(broken.data() + 4);
  const size_t ends = 8 + table_bytes;
  const uint32_t second_end = load_field<uint32_t>(broken.data() + ends + 4);
  // The first end takes the old second end, and the second is set one lower. Ends of 5 and 9 would
  // become 9 and 8, giving the second string a negative length.
  std::memcpy(broken.data() + ends, &second_end, 4);
  const uint32_t smaller = second_end - 1;
  std::memcpy(broken.data() + ends + 4, &smaller, 4);
  Bytes broken_file = testing::column_file_header();
  broken_file.insert(broken_file.end(), broken.begin(), broken.end());
  MappedBytes broken_mapped(broken_file);
  const std::string broken_path = dir / "g.vx3";
  testing::write_bytes(broken_path, broken_file);
  // The same entry still fits, because the bytes were changed in place and neither offset nor
  // length moved.
  EXPECT_EQ(failure_of(load_dictionary_column(broken_path, broken_mapped.view(Kind::Str), entry)),
            "format error: malformed fsst dictionary blob");
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

TEST(NativeReader, ConcurrentReadersShareOneDecode) {
  testing::TempDir dir;
  std::vector<std::string> tables;
  const CellRef column = testing::str_column({"a", "bb", std::nullopt, "a longer string than twelve"});
  for (int i = 0; i < 3; ++i) {
    tables.push_back(dir / ("t" + std::to_string(i)));
    testing::write_table(tables.back(), {"s"}, {column.get()}, 4);
  }
  // Taken before the threads start, so their decodes are counted and nothing earlier is.
  const uint64_t decoded = column_decode_count();
  std::vector<std::thread> threads;
  // The threads only count failures, and the main thread asserts once they have been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Shifting the index by thread and round makes the threads meet on the same table while it
        // is first being loaded, and also move between tables: 8 threads with 20 rounds make 160
        // reads over 3 tables.
        Result<NativeTable> table = read_native_table(tables[(t + round) % tables.size()]);
        if (!table || table_row_count(table->table.get()) != 4) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // One decode per table, however many threads ask at once: a reader that finds a load under way
  // must wait for its result and not start another.
  EXPECT_EQ(column_decode_count(), decoded + tables.size());
}

}  // namespace
}  // namespace tarvik
