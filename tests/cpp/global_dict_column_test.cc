// Whole-column GlobalDict passes: the writer's encoding from nothing, the sink's code pass into a
// file, and the extend form against a stored dictionary; every result is read back through the
// column-file reader and compared with the column it came from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "column_cache.h"
#include "column_fixtures.h"
#include "fsst.h"
#include "cell_image.h"
#include "io/native_dict.h"
#include "io/native_write.h"
#include "native_fixtures.h"
#include "stop_message.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::Fixture;
using testing::Rows;
using testing::str_column;
using testing::str_fixture;
using testing::TempDir;

// Rows "v0", "v1", ... cycling through `distinct` values, every `null_every`-th row null.
Rows<std::string> cycling_rows(size_t count, size_t distinct, size_t null_every = 0) {
  Rows<std::string> rows;
  for (size_t row = 0; row < count; ++row) {
    if (null_every != 0 && row % null_every == 3) {
      rows.push_back(std::nullopt);
    } else {
      rows.push_back("v" + std::to_string(row * 7 % distinct));
    }
  }
  return rows;
}

std::vector<uint64_t> ref_lanes(const std::vector<BlockRef>& blocks) {
  std::vector<uint64_t> lanes;
  for (const BlockRef& block : blocks) lanes.push_back(block.lanes);
  return lanes;
}

// A column image in a file of its own (the reader caches by path).
std::string file_of(const TempDir& dir, const BlockVector<uint8_t>& image) {
  static int files = 0;
  const std::string path = dir / ("c" + std::to_string(files++) + ".vx3");
  testing::write_bytes(path, testing::Bytes(image.begin(), image.end()));
  return path;
}

CellRef read_column(const std::string& path, const std::vector<BlockRef>& blocks, uint64_t rows,
                    const DictMetablock& dictionary) {
  Result<CellRef> loaded =
      open_column_file(path, blocks, Kind::Str, rows, DictEntryRef{dictionary.tag, dictionary.pairs});
  EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().to_string());
  return loaded.ok() ? std::move(loaded).value() : CellRef();
}

Rows<std::string> dictionary_rows(const std::string& path, const DictMetablock& dictionary) {
  Result<PathMapping> mapping = mapping_for_path(path);
  EXPECT_TRUE(mapping.ok());
  Result<CellRef> loaded = load_dictionary_column(path, ColumnFileView{mapping->base, mapping->length, Kind::Str},
                                                  DictEntryRef{dictionary.tag, dictionary.pairs});
  release_mapping(mapping->base);
  EXPECT_TRUE(loaded.ok());
  Rows<std::string> out;
  const FlatStrs flat = flatten_vector_strs(loaded->get());
  for (size_t row = 0; row < flat.values.size(); ++row) {
    out.push_back(flat.validity[row] ? std::optional(std::string(flat.values[row])) : std::nullopt);
  }
  return out;
}

// Encodes the column behind a header, checks the blocks' geometry and reads it back.
GlobalDictColumn encode_and_check(const TempDir& dir, const Cell* column, const std::string& name,
                                  std::string* path_out = nullptr) {
  BlockVector<uint8_t> image = new_column_image();
  std::optional<GlobalDictColumn> coded = encode_str_column_global_dict(column, image);
  EXPECT_TRUE(coded) << name;
  if (!coded) return {};
  uint64_t rows = 0;
  for (size_t block = 0; block < coded->blocks.size(); ++block) {
    EXPECT_EQ(coded->blocks[block].offset % 8, 0u) << name;
    if (block + 1 < coded->blocks.size()) {
      EXPECT_EQ(coded->blocks[block].lanes, BLOCK_LANES) << name;
    }
    rows += coded->blocks[block].lanes;
  }
  EXPECT_EQ(rows, column->lanes) << name;
  const std::string path = file_of(dir, image);
  if (path_out) *path_out = path;
  if (coded->dictionary.pairs.empty()) {
    // No valid row: an empty dictionary, which no reader accepts (the writer keeps the plain form).
    EXPECT_EQ(coded->dictionary.tag, EntryTag::DictValues) << name;
    const FlatStrs flat = flatten_vector_strs(column);
    EXPECT_EQ(std::count(flat.validity.begin(), flat.validity.end(), 1), 0) << name;
    return std::move(*coded);
  }
  const CellRef back = read_column(path, coded->blocks, column->lanes, coded->dictionary);
  if (back) testing::expect_same_rows(column, back.get(), name);
  return std::move(*coded);
}

// --- Encoding from nothing ----------------------------------------------------------------------

TEST(GlobalDictColumn, EveryInputEncodingRoundTrips) {
  TempDir dir;
  const Rows<std::string> rows = cycling_rows(5000, 37, 11);
  Rows<std::string> entries;
  for (size_t value = 0; value < 37; ++value) entries.push_back("v" + std::to_string(value));
  const CellRef masked_dictionary = str_column(entries);
  entries.insert(entries.begin() + 5, std::nullopt);  // a null entry: its rows are null
  const CellRef null_entry_dictionary = str_column(entries);
  Rows<std::string> constant_rows(3000, std::string("same"));
  constant_rows[17] = std::nullopt;

  struct Case {
    std::string name;
    CellRef column;
  };
  const std::vector<Case> cases = {
      {"Views", str_fixture(Fixture::Views, rows, {1000, 1000, 1000, 1000})},
      {"Sym8", str_fixture(Fixture::Sym8, rows, {})},
      {"Sym8For", str_fixture(Fixture::Sym8For, rows, {700})},
      {"StrDict", str_fixture(Fixture::StrDict, rows, {})},
      {"GlobalDict masked", str_fixture(Fixture::GlobalDict, rows, {1000}, masked_dictionary)},
      {"GlobalDict null entry", str_fixture(Fixture::GlobalDict, rows, {}, null_entry_dictionary)},
      {"StrConstant", str_fixture(Fixture::StrConstant, constant_rows, {2048, 500})},
      {"Builder", str_fixture(Fixture::Builder, rows, {})},
  };
  for (const Case& c : cases) encode_and_check(dir, c.column.get(), c.name);
}

TEST(GlobalDictColumn, DictionaryFollowsFirstOccurrenceAcrossEncodings) {
  TempDir dir;
  // Sym8 first, then Views repeating one of its strings, then Sym8For cells of width 0 (every
  // valid lane the frame base) and of width 8 with a masked lane and a word of 0 (the empty string).
  const CellRef sym8 = str_fixture(Fixture::Sym8, {"b", "a", std::nullopt, "b"}, {});
  const CellRef views = str_fixture(Fixture::Views, {"a long value past twelve bytes", "a", "c"}, {});
  const uint64_t base = *pack_short_str("d");
  const CellRef flat = testing::hand_packed(base, 0, {0, 0, 0}, {true, false, true});
  const CellRef wide = testing::hand_packed(0, 8, {0, 1, 0}, {true, false, true});
  const CellRef column = directory_of(Kind::Str, {sym8, views, flat, wide}, true);
  std::string path;
  const GlobalDictColumn coded = encode_and_check(dir, column.get(), "mixed", &path);
  EXPECT_EQ(dictionary_rows(path, coded.dictionary),
            (Rows<std::string>{"b", "a", "a long value past twelve bytes", "c", "d", ""}));
  // Null rows: code 0, mask bit clear.
  const testing::Bytes image = testing::read_bytes(path);
  const uint8_t* record = image.data() + coded.blocks[0].offset;
  EXPECT_EQ(record[32], 1);
  EXPECT_EQ(std::vector<uint8_t>(record + 64, record + 64 + 13),
            (std::vector<uint8_t>{0, 1, 0, 0, 2, 1, 3, 4, 0, 4, 5, 0, 5}));
  const uint8_t* mask = record + 64 + 13;
  EXPECT_EQ(mask[0], 0b11111011);
  EXPECT_EQ(mask[1], 0b00010110);
}

TEST(GlobalDictColumn, BlocksFollowRowsNotLeaves) {
  TempDir dir;
  const std::vector<std::pair<size_t, std::vector<uint64_t>>> cases = {
      {0, {}}, {2048, {2048}}, {2049, {2048, 1}}, {4096, {2048, 2048}}, {5000, {2048, 2048, 904}}};
  for (const auto& [rows, lanes] : cases) {
    // Leaves of 1000 rows each.
    const CellRef column =
        rows == 0 ? str_column({}) : str_fixture(Fixture::Views, cycling_rows(rows, 9, 5), {1000, 1000, 1000, 1000, 1000});
    const GlobalDictColumn coded = encode_and_check(dir, column.get(), std::to_string(rows));
    EXPECT_EQ(ref_lanes(coded.blocks), lanes) << rows;
  }
  // Every row null: an empty dictionary, codes 0 under a mask that clears every lane.
  const CellRef nulls = str_column(Rows<std::string>(10, std::nullopt));
  std::string path;
  const GlobalDictColumn coded = encode_and_check(dir, nulls.get(), "all null", &path);
  const testing::Bytes image = testing::read_bytes(path);
  const uint8_t* record = image.data() + coded.blocks.at(0).offset;
  EXPECT_EQ(record[2] & HAS_NULLS, HAS_NULLS);
  EXPECT_EQ(std::vector<uint8_t>(record + 64, record + 74), std::vector<uint8_t>(10, 0));
  EXPECT_EQ(std::vector<uint8_t>(record + 74, record + 74 + MASK_BYTES), std::vector<uint8_t>(MASK_BYTES, 0));
}

TEST(GlobalDictColumn, CodeWidthFollowsTheDictionarySize) {
  TempDir dir;
  for (const auto& [distinct, width] : std::vector<std::pair<size_t, uint8_t>>{
           {256, 1}, {257, 2}, {65'536, 2}, {65'537, 4}}) {
    Rows<std::string> rows;
    for (size_t value = 0; value < distinct; ++value) rows.push_back("v" + std::to_string(value));
    const CellRef column = str_column(rows);
    BlockVector<uint8_t> image = new_column_image();
    const std::optional<GlobalDictColumn> coded = encode_str_column_global_dict(column.get(), image);
    ASSERT_TRUE(coded);
    for (const BlockRef& block : coded->blocks) EXPECT_EQ(image[block.offset + 32], width) << distinct;
    const std::string path = file_of(dir, image);
    const CellRef back = read_column(path, coded->blocks, distinct, coded->dictionary);
    if (back) testing::expect_same_rows(column.get(), back.get(), std::to_string(distinct));
  }
}

TEST(GlobalDictColumn, LimitAndFsstChoice) {
  // A dictionary of exactly the limit is kept; one string more answers none and leaves the buffer.
  const CellRef five = str_column({"a", "b", "c", "a", "d", "e"});
  BlockVector<uint8_t> image = new_column_image();
  image.push_back(7);
  EXPECT_TRUE(encode_str_column_global_dict(five.get(), image, 5));
  BlockVector<uint8_t> untouched = new_column_image();
  untouched.push_back(7);
  const BlockVector<uint8_t> before = untouched;
  EXPECT_FALSE(encode_str_column_global_dict(five.get(), untouched, 4));
  EXPECT_EQ(untouched, before);

  // Long strings sharing most of their bytes compress into an FSST blob; short distinct ones do not.
  TempDir dir;
  Rows<std::string> long_rows;
  for (size_t value = 0; value < 3000; ++value) {
    long_rows.push_back("https://example.org/catalogue/items/section-" + std::to_string(value % 1500));
  }
  std::string path;
  const CellRef long_column = str_column(long_rows);
  const GlobalDictColumn compressed = encode_and_check(dir, long_column.get(), "long", &path);
  EXPECT_EQ(compressed.dictionary.tag, EntryTag::DictFsst);
  ASSERT_EQ(compressed.dictionary.pairs.size(), 1u);
  EXPECT_EQ(compressed.dictionary.pairs[0].first % 8, 0u);
  EXPECT_EQ(dictionary_rows(path, compressed.dictionary).size(), 1500u);
  // Otherwise the blob is taken exactly when it is strictly shorter than the value records.
  for (const Rows<std::string>& values : std::vector<Rows<std::string>>{{"x"}, {"x", "y"}, {"", "ab", "abc"}}) {
    const CellRef column = str_column(values);
    BlockVector<uint8_t> records;
    (void)write_vector_blocks(column.get(), records, 0);
    std::vector<std::string_view> texts;
    for (const auto& value : values) texts.push_back(*value);
    const std::optional<BlockVector<uint8_t>> blob = compress_fsst_strings(texts);
    const bool shorter = blob && blob->size() < records.size();
    EXPECT_EQ(encode_and_check(dir, column.get(), "small").dictionary.tag,
              shorter ? EntryTag::DictFsst : EntryTag::DictValues)
        << values.size();
  }
}

TEST(GlobalDictColumn, PlainStrCellStops) {
  const CellRef plain = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Plain, 1, BlockVector<uint8_t>(8)));
  BlockVector<uint8_t> image = new_column_image();
  EXPECT_EQ(stop_message([&] { (void)encode_str_column_global_dict(plain.get(), image); }),
            "not implemented: leaf_str_visit for Plain");
}

// --- The sink's code pass -----------------------------------------------------------------------

// A write(2) stand-in: interrupted before each record, short by half, failing from call `fail_at`.
struct WriteScript {
  int calls = 0;
  int records = 0;
  int fail_on_record = 0;  // 1-based; 0 never
  bool interrupted = false;
};
WriteScript script;

ssize_t scripted_write(int fd, const void* data, size_t size) {
  ++script.calls;
  if (!script.interrupted) {
    script.interrupted = true;
    ++script.records;
    if (script.records == script.fail_on_record) {
      errno = EIO;
      return -1;
    }
    errno = EINTR;
    return -1;
  }
  const size_t part = size > 1 ? size / 2 : size;
  const ssize_t written = ::write(fd, data, part);
  if (static_cast<size_t>(written) == size) script.interrupted = false;
  return written;
}

struct DictSinkRun {
  std::optional<EngineError> error;
  DictFileTarget target;
  CodeBlock block;
};

// The sink's sequence over a column: dictionary pass, header and dictionary written, the code
// pass, then the final flush unless the pass failed.
void run_dict_sink(const Cell* column, const std::string& path, DictBuilder& dict, DictSinkRun& run, bool final_flush) {
  const FlatStrs flat = flatten_vector_strs(column);
  for (size_t row = 0; row < flat.values.size(); ++row) {
    intern_str_sink(dict, flat.validity[row] ? LaneValue(flat.values[row]) : LaneValue());
  }
  BlockVector<uint8_t> head = new_column_image();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all_bytes(fd, head).ok());
  run.target.fd = fd;
  run.target.dictionary_size = dict.values.size();
  run.target.file_offset = head.size();
  leaf_str_visit_sink_dict_codes(column, run.error, dict.values, dict.index, run.block, run.target);
  if (final_flush && !run.error) {
    Result<void> flushed = flush_dict_code_block_to_file(run.target, run.block);
    if (!flushed) run.error = std::move(flushed).error();
  }
  ::close(fd);
}

TEST(GlobalDictSinkPass, WritesFullBlocksAndLeavesTheRestPending) {
  TempDir dir;
  for (const auto& [rows, written, pending] :
       std::vector<std::tuple<size_t, size_t, size_t>>{{0, 0, 0}, {2048, 1, 0}, {2049, 1, 1}, {4096, 2, 0}}) {
    const CellRef column = rows == 0 ? str_column({})
                                     : str_fixture(Fixture::Sym8, cycling_rows(rows, 300, 13), {1000, 1000, 1000, 1000});
    DictBuilder dict;
    DictSinkRun run{{}, {0, {}, 0, -1}, {}};
    const std::string path = dir / ("sink" + std::to_string(rows));
    run_dict_sink(column.get(), path, dict, run, false);
    EXPECT_FALSE(run.error);
    EXPECT_EQ(run.target.blocks.size(), written) << rows;
    EXPECT_EQ(run.block.codes.size(), pending) << rows;
    EXPECT_EQ(run.target.file_offset, testing::read_bytes(path).size());
  }
  // With the final flush the file reads back as the column, whatever its leaves' encodings.
  const Rows<std::string> rows = cycling_rows(5000, 200, 13);
  auto piece = [&](Fixture fixture, size_t start, size_t end) {
    return str_fixture(fixture, Rows<std::string>(rows.begin() + start, rows.begin() + end), {});
  };
  const CellRef column = directory_of(Kind::Str,
                                      {piece(Fixture::Views, 0, 1500), piece(Fixture::StrDict, 1500, 2200),
                                       piece(Fixture::Sym8, 2200, 4000), piece(Fixture::StrDict, 4000, 5000)},
                                      true);
  DictBuilder dict;
  DictSinkRun run{{}, {0, {}, 0, -1}, {}};
  const std::string path = dir / "whole.vx3";
  // The dictionary goes in front of the codes, as the sink writes it.
  {
    const FlatStrs flat = flatten_vector_strs(column.get());
    for (size_t row = 0; row < flat.values.size(); ++row) {
      intern_str_sink(dict, flat.validity[row] ? LaneValue(flat.values[row]) : LaneValue());
    }
  }
  BlockVector<uint8_t> head = new_column_image();
  const DictMetablock metablock = encode_dict_metablock(dict.values, head);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_TRUE(write_all_bytes(fd, head).ok());
  run.target = {dict.values.size(), {}, head.size(), fd};
  leaf_str_visit_sink_dict_codes(column.get(), run.error, dict.values, dict.index, run.block, run.target);
  ASSERT_TRUE(flush_dict_code_block_to_file(run.target, run.block).ok());
  ::close(fd);
  EXPECT_EQ(ref_lanes(run.target.blocks), (std::vector<uint64_t>{2048, 2048, 904}));
  const CellRef back = read_column(path, run.target.blocks, 5000, metablock);
  if (back) testing::expect_same_rows(column.get(), back.get(), "sink");
}

TEST(GlobalDictSinkPass, FailedThirdWriteKeepsItsErrorAndStopsWriting) {
  TempDir dir;
  const CellRef column = str_fixture(Fixture::Views, cycling_rows(4 * 2048 + 10, 50, 0), {});
  script = WriteScript{0, 0, 3, false};
  DictBuilder dict;
  DictSinkRun run{{}, {0, {}, 0, -1}, {}};
  run.target.write = scripted_write;
  const std::string path = dir / "failing";
  run_dict_sink(column.get(), path, dict, run, true);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->variant(), EngineError::Variant::Io);
  EXPECT_EQ(script.records, 3);  // nothing tried after the failure
  const int calls_at_failure = script.calls;
  // Two whole records made it, each through an interruption and short writes.
  const testing::Bytes file = testing::read_bytes(path);
  EXPECT_EQ(run.target.file_offset, file.size());
  ASSERT_EQ(run.target.blocks.size(), 3u);  // the failed record's pair was noted before its write
  EXPECT_EQ(run.target.blocks[2].offset, run.target.file_offset);
  EXPECT_EQ(run.block.codes.size(), 2048u);
  EXPECT_EQ(script.calls, calls_at_failure);
  // Those two records are the ones an in-memory pass makes.
  BlockVector<uint8_t> expected = new_column_image();
  DictBufferTarget memory{dict.values.size(), {}, expected};
  CodeBlock block;
  const FlatStrs flat = flatten_vector_strs(column.get());
  for (size_t row = 0; row < 2 * BLOCK_LANES; ++row) {
    emit_dict_code_writer(dict.values, dict.index, block, memory, LaneValue(flat.values[row]));
  }
  EXPECT_EQ(file, testing::Bytes(expected.begin(), expected.end()));
}

TEST(GlobalDictSinkPass, WriteOfNothingFailsAsAWholeBufferError) {
  TempDir dir;
  const CellRef column = str_column(Rows<std::string>(2048, std::string("x")));
  DictBuilder dict;
  DictSinkRun run{{}, {0, {}, 0, -1}, {}};
  run.target.write = [](int, const void*, size_t) -> ssize_t { return 0; };
  run_dict_sink(column.get(), dir / "zero", dict, run, true);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->to_string(), "io error: failed to write whole buffer");
}

// --- The extend form ----------------------------------------------------------------------------

uint64_t constant_hash(std::string_view) { return 42; }

TEST(GlobalDictExtend, StoredEntriesKeepTheirCodesAndNewOnesFollow) {
  const CellRef stored = str_column({"a", std::nullopt, "b", "a long stored entry past twelve bytes"});
  const DictViewsHandle views = get_cached_str_views(stored.get());
  // Views then Sym8 (with a masked lane), then GlobalDict lanes over the stored dictionary, one
  // of them naming its null entry.
  const CellRef views_block =
      str_fixture(Fixture::Views, {"b", "new", std::nullopt, "a long stored entry past twelve bytes", ""}, {});
  const CellRef sym8_block = str_fixture(Fixture::Sym8, {"new", "other", std::nullopt, "a", ""}, {});
  const CellRef coded_block = testing::global_dict_over(stored, {2, 1, 0}, std::nullopt);
  const CellRef column = directory_of(Kind::Str, {views_block, sym8_block, coded_block}, true);
  for (const bool collide : {false, true}) {
    DictIndex index = collide ? DictIndex(constant_hash) : index_strings_by_hash(*views, 4);
    if (collide) {
      for (uint32_t code = 0; code < 4; ++code) index.add(42, code);
    }
    DictValues fresh;
    BlockVector<uint32_t> codes;
    BlockVector<uint8_t> valid;
    leaf_str_visit_extend_dict(*views, 4, index, column.get(), fresh, codes, valid);
    EXPECT_EQ(codes, (BlockVector<uint32_t>{2, 4, 0, 3, 5, 4, 6, 0, 0, 5, 2, 0, 0})) << collide;
    EXPECT_EQ(valid, (BlockVector<uint8_t>{1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0, 1})) << collide;
    ASSERT_EQ(fresh.size(), 3u);
    EXPECT_EQ(fresh[0], "new");
    EXPECT_EQ(fresh[1], "");
    EXPECT_EQ(fresh[2], "other");
  }
  // An empty column appends nothing.
  DictIndex index = index_strings_by_hash(*views, 4);
  DictValues fresh;
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> valid;
  const CellRef empty = str_column({});
  leaf_str_visit_extend_dict(*views, 4, index, empty.get(), fresh, codes, valid);
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(fresh.size(), 0u);
}

// --- Sym8For leaves in the writer's passes -----------------------------------------------------

// A Sym8For leaf of the rows at the width their range needs (at least 1, so the packed walk runs);
// a mask only when a row is null.
CellRef sym8for_leaf(const Rows<std::string>& rows) {
  std::vector<uint64_t> words;
  std::vector<bool> valid;
  uint64_t base = ~uint64_t{0};
  uint64_t top = 0;
  for (const auto& row : rows) {
    valid.push_back(row.has_value());
    words.push_back(row ? *pack_short_str(*row) : 0);
    if (row) {
      base = std::min(base, words.back());
      top = std::max(top, words.back());
    }
  }
  if (base > top) base = top = 0;
  std::vector<uint64_t> offsets;
  for (size_t lane = 0; lane < words.size(); ++lane) offsets.push_back(valid[lane] ? words[lane] - base : 0);
  const bool has_nulls = std::count(valid.begin(), valid.end(), false) != 0;
  return testing::hand_packed(base, std::max<uint32_t>(1, std::bit_width(top - base)), offsets,
                              has_nulls ? valid : std::vector<bool>{});
}

// Both writer passes over a column, without the final flush: the dictionary, the records cut so
// far (their lanes and bytes) and the lanes still pending.
struct WriterPasses {
  std::vector<std::string> values;
  std::vector<uint64_t> record_lanes;
  std::vector<uint8_t> records;
  std::vector<uint32_t> pending_codes;
  std::vector<uint8_t> pending_valid;

  bool operator==(const WriterPasses&) const = default;
};

WriterPasses run_writer_passes(const Cell* column) {
  DictBuilder dictionary;
  InternNativeTarget intern{dictionary};
  visit_str_column(column, intern);
  WriterPasses out;
  for (uint64_t id = 0; id < dictionary.values.size(); ++id) out.values.emplace_back(dictionary.values[id]);
  BlockVector<uint8_t> buffer;
  DictBufferTarget target{dictionary.values.size(), {}, buffer};
  CodeBlock block;
  NativeCodeTarget coder{dictionary.values, dictionary.index, block, target};
  visit_str_column(column, coder);
  out.record_lanes = ref_lanes(target.blocks);
  out.records.assign(buffer.begin(), buffer.end());
  out.pending_codes.assign(block.codes.begin(), block.codes.end());
  out.pending_valid.assign(block.valid.begin(), block.valid.end());
  return out;
}

TEST(GlobalDictSym8For, IdsFollowFirstMeetingAcrossLeaves) {
  const CellRef column = directory_of(
      Kind::Str, {sym8for_leaf({"b", std::nullopt, "a", "b"}), sym8for_leaf({"c", "a", "", std::nullopt})}, true);
  const WriterPasses passes = run_writer_passes(column.get());
  EXPECT_EQ(passes.values, (std::vector<std::string>{"b", "a", "c", ""}));
  EXPECT_EQ(passes.pending_codes, (std::vector<uint32_t>{0, 0, 1, 0, 2, 1, 3, 0}));
  EXPECT_EQ(passes.pending_valid, (std::vector<uint8_t>{1, 0, 1, 1, 1, 1, 1, 0}));

  // Width 0: every valid lane is the base's string; a leaf of nulls only adds nothing. A null lane
  // codes as 0 with valid 0, and so does the first value, with valid 1.
  const uint64_t base = *pack_short_str("zz");
  const CellRef flat = directory_of(Kind::Str,
                                    {testing::hand_packed(base, 0, {0, 0, 0}, {false, true, true}),
                                     testing::hand_packed(*pack_short_str("q"), 0, {0, 0}, {false, false}),
                                     sym8for_leaf({"y", "zz"})},
                                    true);
  const WriterPasses flat_passes = run_writer_passes(flat.get());
  EXPECT_EQ(flat_passes.values, (std::vector<std::string>{"zz", "y"}));
  EXPECT_EQ(flat_passes.pending_codes, (std::vector<uint32_t>{0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(flat_passes.pending_valid, (std::vector<uint8_t>{0, 1, 1, 0, 0, 1, 1}));
}

TEST(GlobalDictSym8For, PendingBlockCarriesOverLeaves) {
  TempDir dir;
  Rows<std::string> rows;
  for (size_t row = 0; row < 5000; ++row) {
    rows.push_back(row % 13 == 5 ? std::nullopt : std::optional("k" + std::to_string(row * 31 % 700)));
  }
  const auto leaf = [&](size_t first, size_t lanes) {
    return sym8for_leaf(Rows<std::string>(rows.begin() + first, rows.begin() + first + lanes));
  };
  const CellRef column = directory_of(Kind::Str, {leaf(0, 2048), leaf(2048, 904), leaf(2952, 2048)}, true);
  // The walker flushes each full block inside the leaf that fills it; 904 lanes stay pending.
  const WriterPasses passes = run_writer_passes(column.get());
  EXPECT_EQ(passes.record_lanes, (std::vector<uint64_t>{2048, 2048}));
  EXPECT_EQ(passes.pending_codes.size(), 904u);
  // The whole encoder: records of 2048, 2048 and 904 rows that read back as the rows in order.
  const GlobalDictColumn coded = encode_and_check(dir, column.get(), "leaves 2048, 904, 2048");
  EXPECT_EQ(ref_lanes(coded.blocks), (std::vector<uint64_t>{2048, 2048, 904}));
}

// A hash that counts its calls, to see which lanes the dictionary pass looks up.
uint64_t hash_calls = 0;
uint64_t counting_hash(std::string_view bytes) {
  ++hash_calls;
  return bytes_hash(bytes);
}

TEST(GlobalDictSym8For, OverflowStopsLookupsAndTheCodePass) {
  const CellRef column =
      directory_of(Kind::Str, {sym8for_leaf({"a", "b", "a"}), sym8for_leaf({"c", "d", "a", "b", "e"})});
  DictBuilder dictionary(2, DictIndex(counting_hash));
  hash_calls = 0;
  InternNativeTarget intern{dictionary};
  visit_str_column(column.get(), intern);
  EXPECT_TRUE(dictionary.overflow);
  EXPECT_EQ(dictionary.values.size(), 2u);
  EXPECT_EQ(hash_calls, 4u);  // a, b, a and then c, which overflows; nothing after it

  // The encoder drops the form and leaves the buffer as it was: the column keeps its plain records.
  BlockVector<uint8_t> image = new_column_image();
  const BlockVector<uint8_t> before = image;
  EXPECT_FALSE(encode_str_column_global_dict(column.get(), image, 2));
  EXPECT_EQ(image, before);
  EXPECT_TRUE(encode_str_column_global_dict(column.get(), image, 5));
}

// Both passes through the Sym8For walkers against the generic visit of the same rows held in Views
// leaves: every width, no nulls, a tenth null, every lane null, 1 to 2048 lanes. The column holds
// the leaf twice, so known strings and the block cut are met in the second leaf.
TEST(GlobalDictSym8For, WalkersMatchTheGenericVisit) {
  std::mt19937_64 random(96);
  for (uint32_t width = 1; width <= 64; ++width) {
    const uint64_t base = width == 64 ? ~uint64_t{0} : 0x6162000000000000;
    for (const int null_tenths : {0, 1, 10}) {
      for (const uint64_t lanes : {uint64_t{1}, 1 + random() % 2047, uint64_t{2048}}) {
        SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(lanes) + " lanes, nulls " +
                     std::to_string(null_tenths) + "/10");
        std::vector<uint64_t> offsets(lanes);
        // Few distinct offsets as well as many, so repeats occur at every width.
        const uint64_t spread = random() % 2 == 0 ? 7 : ~uint64_t{0};
        for (uint64_t& offset : offsets) offset = random() & spread & width_mask(width);
        std::vector<bool> valid;
        if (null_tenths != 0) {
          for (uint64_t lane = 0; lane < lanes; ++lane) valid.push_back(static_cast<int>(random() % 10) >= null_tenths);
        }
        Rows<std::string> rows;
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          if (!valid.empty() && !valid[lane]) {
            rows.push_back(std::nullopt);
          } else {
            rows.push_back(testing::reference_string(base + offsets[lane]));
          }
        }
        const CellRef leaf = testing::hand_packed(base, width, offsets, valid);
        const CellRef packed = directory_of(Kind::Str, {leaf, leaf}, !valid.empty());
        Rows<std::string> twice = rows;
        twice.insert(twice.end(), rows.begin(), rows.end());
        const CellRef views = str_fixture(Fixture::Views, twice, {lanes});
        const WriterPasses fused = run_writer_passes(packed.get());
        EXPECT_EQ(fused, run_writer_passes(views.get()));
        EXPECT_EQ(fused.pending_codes.size() + 2048 * fused.record_lanes.size(), 2 * lanes);
      }
    }
  }
}

}  // namespace
}  // namespace tarvik
