// The Parquet read above the value layer: the leaves a chunk becomes, row-group pruning, footer
// statistics and scans of file sets on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cell_image.h"
#include "flatten.h"
#include "io/parquet_read.h"
#include "parquet_fixtures.h"
#include "parquet_value_fixtures.h"

namespace tarvik {
namespace {

using namespace testing;

// --- Chunk columns -------------------------------------------------------------------------------

ChunkPages chunk_of(std::vector<DataPage> pages, std::optional<Bytes> dictionary = std::nullopt) {
  ChunkPages chunk;
  chunk.pages = std::move(pages);
  // The optional is tested, not its size, so a dictionary page of no bytes still counts as
  // present. RefusedChunks relies on this: an empty dictionary and a missing one give different
  // errors.
  if (dictionary) chunk.dictionary = PageBuffer::copy_of(*dictionary);
  return chunk;
}

// The body of a PLAIN INT64 page. Value i is i * 3, so a value read back tells its place within
// its page, and a second page starts again from 0.
Bytes sequence64(int64_t count) {
  Bytes out;
  for (int64_t i = 0; i < count; ++i) {
    const Bytes value = le64({i * 3});
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// An RLE run of `count` copies of one index at width 9.
Bytes index_run(uint64_t count, uint32_t index) {
  Bytes out = {9};
  // The low bit of the header is 0 for a repeated run. For 3000 copies of index 255 the header is
  // 6000, and the whole section is 09 F0 2E FF 00.
  uint64_t header = count << 1;
  while (header >= 0x80) {
    out.push_back(static_cast<uint8_t>(header | 0x80));
    header >>= 7;
  }
  out.push_back(static_cast<uint8_t>(header));
  // A repeated value takes whole bytes, so width 9 needs two, low byte first, even for an index
  // below 256.
  out.push_back(static_cast<uint8_t>(index));
  out.push_back(static_cast<uint8_t>(index >> 8));
  return out;
}

// Entries are joined in index order, so index i reads back as "entry number i" and a test can tell
// which index was decoded.
Bytes text_dictionary(int entries) {
  Bytes out;
  for (int i = 0; i < entries; ++i) {
    const std::string entry = "entry number " + std::to_string(i);
    const Bytes one = texts({entry});
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// Each step decodes a hand-built chunk and checks the encoding chosen for its leaves, then
// flattens the column to check the values. 2048 rows still fit one leaf; one row more needs a
// directory.
TEST(ParquetChunkColumn, LeafShapes) {
  const ParquetColumn int64 = column_of(PARQUET_INT64, Kind::Int);
  Result<CellRef> full = decode_chunk_column(chunk_of({page_of(sequence64(2048), 2048)}), int64, 2048);
  ASSERT_TRUE(full.ok()) << failure_of(full);
  EXPECT_NE((*full)->encoding, Encoding::Directory);
  EXPECT_EQ((*full)->lanes, 2048u);
  // The page border at row 2000 and the leaf border at row 2048 differ on purpose: the second page
  // fills the last 48 lanes of the first leaf and leaves one value for the next.
  Result<CellRef> more = decode_chunk_column(
      chunk_of({page_of(sequence64(2000), 2000), page_of(sequence64(49), 49)}), int64, 2049);
  ASSERT_TRUE(more.ok()) << failure_of(more);
  ASSERT_EQ((*more)->encoding, Encoding::Directory);
  const std::span<Cell* const> children = directory_children(more->get());
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->lanes, 2048u);
  EXPECT_EQ(children[1]->lanes, 1u);
  const FlatInts flat = flatten_vector_ints(more->get());
  // Row 1999 is the last value of the first page, 5997. Row 2000 is the first of the second page,
  // where the sequence starts again, so the 0 shows that the pages were joined in order.
  EXPECT_EQ(flat.values[1999], 1999 * 3);
  EXPECT_EQ(flat.values[2000], 0);

  // Null-free INT32 dates: For leaves that carry the Date kind.
  Bytes days;
  for (int i = 0; i < 3000; ++i) {
    // Steps of 37 that wrap at 500 keep the days within 18000 to 18499 but make them neither
    // constant nor an even sequence, so a frame of reference is the fitting form. Row 2999 holds
    // 18463.
    const Bytes day = le32({18000 + (i * 37) % 500});
    days.insert(days.end(), day.begin(), day.end());
  }
  // 3000 rows are more than one leaf holds, so the result is a directory and directory_children
  // below may be called on it.
  Result<CellRef> dates = decode_chunk_column(chunk_of({page_of(days, 3000)}), column_of(PARQUET_INT32, Kind::Date), 3000);
  ASSERT_TRUE(dates.ok()) << failure_of(dates);
  EXPECT_EQ((*dates)->kind, Kind::Date);
  for (Cell* leaf : directory_children(dates->get())) {
    EXPECT_EQ(leaf->encoding, Encoding::For);
    EXPECT_EQ(leaf->kind, Kind::Date);
  }
  EXPECT_EQ(flatten_vector_ints(dates->get()).values[2999], 18000 + (2999 * 37) % 500);

  // One null: Constant, Sequence or Plain leaves instead, still of the column's kind.
  const ParquetColumn optional_dates = column_of(PARQUET_INT32, Kind::Date, true);
  // The levels are two repeated runs: header 2 is one slot of level 0, header 4 is two slots of
  // level 1. Row 0 is therefore null, and the body stores just two values, 5 and 9, for rows 1 and
  // 2.
  Result<CellRef> with_null = decode_chunk_column(
      chunk_of({page_of(concat({v1_levels({0x02, 0x00, 0x04, 0x01}), le32({5, 9})}), 3)}), optional_dates, 3);
  ASSERT_TRUE(with_null.ok()) << failure_of(with_null);
  EXPECT_NE((*with_null)->encoding, Encoding::For);
  EXPECT_EQ((*with_null)->kind, Kind::Date);
  EXPECT_EQ(flatten_vector_ints(with_null->get()).validity, (BlockVector<uint8_t>{0, 1, 1}));

  // Text: 256 dictionary entries and only dictionary-coded pages give Dict leaves of byte codes.
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  // Attaches a dictionary of the given size whatever the pages hold, so the cases below differ
  // just in dictionary size and page encodings.
  const auto text_column = [&](int entries, std::vector<DataPage> pages, int64_t rows) {
    return decode_chunk_column(chunk_of(std::move(pages), text_dictionary(entries)), text, rows);
  };
  // Index 255 is the last one that fits a byte code, so 256 entries are the largest dictionary
  // that can stay Dict.
  Result<CellRef> coded = text_column(256, {page_of(index_run(3000, 255), 3000, ENCODING_RLE_DICTIONARY)}, 3000);
  ASSERT_TRUE(coded.ok()) << failure_of(coded);
  for (Cell* leaf : directory_children(coded->get())) EXPECT_EQ(leaf->encoding, Encoding::Dict);
  EXPECT_EQ(flatten_vector_strs(coded->get()).values[2999], "entry number 255");
  // One entry more brings in index 256, which a byte code cannot hold, so the leaves must take
  // another encoding and still give the right text.
  Result<CellRef> wide = text_column(257, {page_of(index_run(3000, 256), 3000, ENCODING_RLE_DICTIONARY)}, 3000);
  ASSERT_TRUE(wide.ok()) << failure_of(wide);
  for (Cell* leaf : directory_children(wide->get())) EXPECT_NE(leaf->encoding, Encoding::Dict);
  EXPECT_EQ(flatten_vector_strs(wide->get()).values[0], "entry number 256");
  // Two entries would fit byte codes easily, but the text on the PLAIN page is not in the
  // dictionary, so the leaf cannot be Dict. Eleven rows make a single leaf, and the encoding is
  // checked on it directly.
  Result<CellRef> mixed = text_column(
      2, {page_of(index_run(10, 1), 10, ENCODING_RLE_DICTIONARY), page_of(texts({"a 20 byte long value"}), 1)}, 11);
  ASSERT_TRUE(mixed.ok()) << failure_of(mixed);
  EXPECT_NE((*mixed)->encoding, Encoding::Dict);
  const FlatStrs mixed_rows = flatten_vector_strs(mixed->get());
  EXPECT_EQ(mixed_rows.values[9], "entry number 1");
  EXPECT_EQ(mixed_rows.values[10], "a 20 byte long value");

  // A chunk of no values: an empty Plain cell of the kind.
  Result<CellRef> empty = decode_chunk_column(chunk_of({}), column_of(PARQUET_INT64, Kind::Timestamp), 0);
  // No pages and no rows is a valid chunk, not a row count error, and the kind must survive
  // although there is no value to take it from.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->encoding, Encoding::Plain);
  EXPECT_EQ((*empty)->kind, Kind::Timestamp);
  EXPECT_EQ((*empty)->lanes, 0u);
}

// Each case decodes one chunk and compares the outcome as text. A chunk that must be accepted sits
// in the same table with the expected text "ok".
TEST(ParquetChunkColumn, RefusedChunks) {
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  const ParquetColumn nullable_text = column_of(PARQUET_BYTE_ARRAY, Kind::Str, true);
  const ParquetColumn int64 = column_of(PARQUET_INT64, Kind::Int);
  struct Case {
    const char* name;
    ChunkPages chunk;
    ParquetColumn column;
    int64_t rows;
    std::string error;
  };
  std::vector<Case> cases;
  // The body is width 1, then a run of one copy of index 0. Even index 0 is out of reach when the
  // dictionary has no entries.
  cases.push_back({"empty dictionary, one value", chunk_of({page_of({1, 0x02, 0x00}, 1, ENCODING_RLE_DICTIONARY)}, Bytes{}),
                   text, 1, "shape mismatch"});
  // The levels are one run of two nulls and the body ends there, without even the byte for the
  // index width. With no value present, no index may be asked for, so this chunk decodes.
  cases.push_back({"all-null dictionary page, no index bytes",
                   chunk_of({page_of(v1_levels({0x04, 0x00}), 2, ENCODING_RLE_DICTIONARY)}, texts({"x"})),
                   nullable_text, 2, "ok"});
  // The same page body as in the first case, but with no dictionary at all, which has its own
  // message.
  cases.push_back({"text page without a dictionary", chunk_of({page_of({1, 0x02, 0x00}, 1, ENCODING_RLE_DICTIONARY)}),
                   text, 1, format(MSG_NO_DICTIONARY)});
  cases.push_back({"text page encoding 6", chunk_of({page_of(texts({"x"}), 1, 6)}), text, 1,
                   format("value encoding 6 is not supported")});
  // The page is an ordinary one of a single value; the dictionary beside it is the reason for the
  // refusal.
  cases.push_back({"bool chunk with a dictionary page", chunk_of({page_of({1}, 1)}, Bytes(8)),
                   column_of(PARQUET_BOOLEAN, Kind::Bool), 1, format(MSG_DICT_BOOLS)});
  cases.push_back({"pages short of the rows", chunk_of({page_of(le64({1, 2}), 2)}), int64, 3, format(MSG_ROW_COUNT)});
  // The first page fills both rows exactly, so the surplus shows only when the counts of the pages
  // are added up.
  cases.push_back({"pages past the rows", chunk_of({page_of(le64({1, 2}), 2), page_of(le64({3}), 1)}), int64, 2,
                   format(MSG_ROW_COUNT)});
  // The page claims 2^40 values over 8 bytes of body. The expected error names the page's count,
  // not the mismatch with the row count.
  cases.push_back({"a page above the rows", chunk_of({page_of(le64({1}), int64_t{1} << 40)}), int64, 1,
                   format("page value count 1099511627776 is out of range")});
  // Here nothing contradicts the count: the row group has 2^40 rows too, and the levels are a
  // single run whose header is 2^41, that is 2^40 nulls needing no value bytes. Seven bytes
  // describe it all, so the page count needs a limit of its own.
  cases.push_back({"a huge row group with a huge page", chunk_of({page_of(v1_levels({0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x00}), int64_t{1} << 40)}),
                   column_of(PARQUET_INT64, Kind::Int, true), int64_t{1} << 40,
                   format("page value count 1099511627776 is out of range")});
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(decode_chunk_column(c.chunk, c.column, c.rows)), c.error) << c.name;
  }
}

// --- Pruning and footer statistics ---------------------------------------------------------------

// --- Chunks read page by page into their blocks --------------------------------------------------

namespace streamed {

// A dictionary-index section of width 9: bit-packed groups of eight indices, `pick(i)` for index i.
Bytes packed_indices(int64_t count, uint32_t (*pick)(int64_t)) {
  // Bit-packed runs hold whole groups of eight. 1500 indices take 188 groups, 1504 slots, and the
  // four spare slots stay 0; the reader must stop at the page's value count.
  const int64_t groups = (count + 7) / 8;
  Bytes out = {9};
  // The low bit of 1 marks a bit-packed run, and the rest counts groups, not values. 188 groups
  // give 377, written as F9 02.
  for (uint64_t header = static_cast<uint64_t>(groups) << 1 | 1;; header >>= 7) {
    out.push_back(static_cast<uint8_t>(header >= 0x80 ? (header & 0x7F) | 0x80 : header));
    if (header < 0x80) break;
  }
  // Eight indices of 9 bits fill exactly 9 bytes. The zero fill matters, since the loop below only
  // sets bits.
  Bytes bits(static_cast<size_t>(groups) * 9, 0);
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t index = pick(i);
    for (uint32_t bit = 0; bit < 9; ++bit) {
      // Bits go in from the lowest up. Index 1 takes bits 9 to 17, which start at bit 1 of byte 1
      // and end at bit 1 of byte 2, so an index can straddle bytes.
      if ((index >> bit) & 1) bits[(i * 9 + bit) / 8] |= static_cast<uint8_t>(1u << ((i * 9 + bit) % 8));
    }
  }
  return concat({out, bits});
}

// The value count is given apart from the body, so a case can claim more values than the body
// stores.
struct StreamPage {
  int type;  // 0 data, 2 dictionary
  Bytes body;
  int64_t num_values;
  int encoding;
};

// A file of one column `c` of the leaf's type in one row group of `rows` rows over the pages.
Bytes one_column_file(const LeafSpec& leaf, const std::vector<StreamPage>& pages, int64_t rows) {
  Bytes chunk;
  for (const StreamPage& page : pages) {
    // Bodies are stored uncompressed, so the uncompressed size in the header and the stored size
    // that append_page adds are the same.
    append_page(chunk, {.type = page.type, .uncompressed_size = static_cast<int64_t>(page.body.size()),
                        .num_values = page.num_values, .encoding = page.encoding},
                page.body);
  }
  // The chunk begins at offset 4, right after the leading "PAR1", and its size takes in the page
  // headers. A dictionary page has to be listed first to be met first.
  return parquet_file(chunk, file_metadata({leaf}, {{4, static_cast<int64_t>(chunk.size())}}, rows));
}

// The records of every block of a column, in order, or its error.
std::string blocks_of(const Result<CellRef>& column) {
  // An error is returned in place of the bytes, so one comparison covers both outcomes: where one
  // read fails, the other must fail with the same message.
  if (!column) return failure_of(column);
  std::vector<const Cell*> cells{column->get()};
  // A column that fits one leaf comes back as that leaf itself, with no directory around it, and
  // then counts as its own single block.
  if (column->get()->encoding == Encoding::Directory) {
    const std::span<Cell* const> children = directory_children(column->get());
    cells.assign(children.begin(), children.end());
  }
  BlockVector<uint8_t> images;
  for (const Cell* cell : cells) write_cell_image(cell, images);
  return std::string(images.begin(), images.end());
}

}  // namespace streamed

// The eager read takes numeric and text chunks page by page into their blocks; it must give the
// blocks (or the error) that decoding the chunk's pages together gives, whatever the pages hold.
TEST(ParquetChunkColumn, PageByPageChunksMatchTheWholeChunkDecoding) {
  using streamed::StreamPage;
  // The factor 7919 shares no divisor with 300, so any 300 indices in a row hit each entry once,
  // in scattered order. The pickers capture nothing, because packed_indices takes a plain function
  // pointer.
  const auto spread = [](int64_t i) { return static_cast<uint32_t>((i * 7919) % 300); };
  // Valid indices end at 299. The single bad one is at row 2500, past the first block of 2048
  // rows, so the error turns up after a whole block of good rows.
  const auto past_dictionary = [](int64_t i) { return static_cast<uint32_t>(i == 2500 ? 300 : i % 300); };
  Bytes int_entries;
  Bytes wide_entries;
  Bytes float_entries;
  for (int64_t entry = 0; entry < 300; ++entry) {
    // Squares make the entries distinct and unevenly spaced; the largest is 1,089,401, well within
    // 32 bits.
    int_entries = concat({int_entries, le64({1'000'000 + entry * entry})});
    // Entry 7 alone needs more than 32 bits. These entries also differ from int_entries at each
    // index, so as a second dictionary they would change the values if used for the earlier pages.
    wide_entries = concat({wide_entries, le64({entry == 7 ? int64_t{1} << 40 : entry})});
    // Halves from -3.0 to 146.5 are exact in binary, so no rounding enters the comparison.
    double value = 0.5 * static_cast<double>(entry) - 3.0;
    Bytes bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    float_entries = concat({float_entries, bytes});
  }
  // 8000 bytes for 1000 values. One case below drops the last 8 bytes but still claims 1000.
  const Bytes plain_floats = [] {
    Bytes out;
    for (int i = 0; i < 1000; ++i) {
      const double value = i * 0.25;
      const size_t at = out.size();
      out.resize(at + 8);
      std::memcpy(out.data() + at, &value, 8);
    }
    return out;
  }();
  // CE 0F is the header 1998, a run of 999 slots at level 1, and 02 00 is one slot at level 0. The
  // values after these levels must number 999, while the page still counts 1000. The null-free
  // pages below use D0 0F, a run of 1000.
  const Bytes one_null_levels = [] {
    // 1000 slots: 999 present, then one null (two bit-packed groups would need exact bytes, so runs).
    return v1_levels({0xCE, 0x0F, 0x01, 0x02, 0x00});
  }();
  // Texts of 1 to 20 bytes, so that blocks take inline and stored views alike.
  const auto plain_texts = [](int count, int first) {
    Bytes out;
    // Text 16 is sixteen letters and "16", 18 bytes; text 17 is just "17". Starting from `first`
    // lets a later page go on where the one before it stopped.
    for (int i = first; i < first + count; ++i) out = concat({out, texts({std::string(i % 17, 'x') + std::to_string(i % 1000)})});
    return out;
  };
  // Stays inside the dictionary of 100 entries, which is small enough for byte codes, unlike the
  // one of 300.
  const auto within_100 = [](int64_t i) { return static_cast<uint32_t>((i * 31) % 100); };
  const LeafSpec text_leaf{"c", PARQUET_BYTE_ARRAY, 0};
  // Repetition 1 makes the leaf optional, so the bodies of its data pages must begin with
  // definition levels. Those of a leaf with repetition 0 must not.
  const LeafSpec optional_text{"c", PARQUET_BYTE_ARRAY, 1};
  const LeafSpec int64_leaf{"c", PARQUET_INT64, 0};
  const LeafSpec optional_int64{"c", PARQUET_INT64, 1};
  const LeafSpec double_leaf{"c", PARQUET_DOUBLE, 0};
  struct Case {
    const char* name;
    LeafSpec leaf;
    std::vector<StreamPage> pages;
    int64_t rows;
  };
  // Pages are listed as type, body, value count and encoding: 8 for dictionary indices, 0 for
  // PLAIN. In the first case the pages end at rows 1500, 4500 and 5200, so the block borders at
  // 2048 and 4096 both fall inside the second page. Other cases bring the deciding fact late, such
  // as a null, a PLAIN page or a bad index after many good rows, when earlier rows have already
  // been taken in.
  const std::vector<Case> cases = {
      {"dictionary integers over three pages",
       int64_leaf,
       {{2, int_entries, 300, 0},
        {0, streamed::packed_indices(1500, spread), 1500, 8},
        {0, streamed::packed_indices(3000, spread), 3000, 8},
        {0, streamed::packed_indices(700, spread), 700, 8}},
       5200},
      {"dictionary integers, then a PLAIN page", int64_leaf,
       {{2, int_entries, 300, 0}, {0, streamed::packed_indices(2100, spread), 2100, 8}, {0, sequence64(40), 40, 0}},
       2140},
      {"a dictionary past 32 bits", int64_leaf,
       {{2, wide_entries, 300, 0}, {0, streamed::packed_indices(2100, spread), 2100, 8}}, 2100},
      {"an optional column with a null on its second page", optional_int64,
       {{2, int_entries, 300, 0},
        {0, concat({v1_levels({0xD0, 0x0F, 0x01}), streamed::packed_indices(1000, spread)}), 1000, 8},
        {0, concat({one_null_levels, streamed::packed_indices(999, spread)}), 1000, 8}},
       2000},
      {"an optional column without nulls", optional_int64,
       {{2, int_entries, 300, 0}, {0, concat({v1_levels({0xD0, 0x0F, 0x01}), streamed::packed_indices(1000, spread)}), 1000, 8}},
       1000},
      {"a second dictionary after the data pages", int64_leaf,
       {{2, int_entries, 300, 0}, {0, streamed::packed_indices(2100, spread), 2100, 8}, {2, wide_entries, 300, 0}}, 2100},
      {"an index past the dictionary", int64_leaf,
       {{2, int_entries, 300, 0}, {0, streamed::packed_indices(3000, past_dictionary), 3000, 8}}, 3000},
      {"pages short of the rows", int64_leaf, {{2, int_entries, 300, 0}, {0, streamed::packed_indices(100, spread), 100, 8}}, 101},
      {"dictionary floats, then PLAIN floats", double_leaf,
       {{2, float_entries, 300, 0}, {0, streamed::packed_indices(2500, spread), 2500, 8}, {0, plain_floats, 1000, 0}},
       3500},
      {"PLAIN texts over pages that cross blocks", text_leaf,
       {{0, plain_texts(1500, 0), 1500, 0}, {0, plain_texts(3000, 1500), 3000, 0}, {0, plain_texts(10, 4500), 10, 0}},
       4510},
      {"a large text dictionary, then PLAIN texts", text_leaf,
       {{2, text_dictionary(300), 300, 0}, {0, streamed::packed_indices(2500, spread), 2500, 8}, {0, plain_texts(900, 0), 900, 0}},
       3400},
      {"a small text dictionary", text_leaf,
       {{2, text_dictionary(100), 100, 0}, {0, streamed::packed_indices(2500, within_100), 2500, 8}}, 2500},
      {"optional texts with a null", optional_text,
       {{0, concat({v1_levels({0xD0, 0x0F, 0x01}), plain_texts(1000, 0)}), 1000, 0},
        {0, concat({one_null_levels, plain_texts(999, 7)}), 1000, 0}},
       2000},
      {"a second text dictionary after the data pages", text_leaf,
       {{2, text_dictionary(300), 300, 0}, {0, streamed::packed_indices(2100, spread), 2100, 8}, {2, text_dictionary(301), 301, 0}},
       2100},
      {"a text page short of its values", text_leaf, {{0, plain_texts(99, 0), 100, 0}}, 100},
      {"a PLAIN float page short of its values", double_leaf, {{0, Bytes(plain_floats.begin(), plain_floats.end() - 8), 1000, 0}},
       1000},
  };
  for (const Case& c : cases) {
    const Bytes file = streamed::one_column_file(c.leaf, c.pages, c.rows);
    Result<ParquetFileMeta> meta = read_parquet_footer(file);
    ASSERT_TRUE(meta.ok()) << c.name;
    // A reference into meta, whose contents move into the task further down, so its last use is
    // the page collection below. The column is copied instead.
    const ColumnChunkMeta& chunk_meta = meta->row_groups[0].chunks[0];
    const ParquetColumn column = meta->columns[0];
    Result<std::span<const uint8_t>> bytes = locate_chunk(file, chunk_meta);
    ASSERT_TRUE(bytes.ok()) << c.name;
    // Collecting must succeed even for the cases that end in an error: their page headers are
    // sound, and the fault lies in values, indices or counts, which are checked on decoding.
    Result<ChunkPages> pages = collect_chunk_pages(*bytes, chunk_meta.codec);
    ASSERT_TRUE(pages.ok()) << c.name;
    // The reference result: all pages decoded together, as blocks or as an error text.
    const std::string whole = streamed::blocks_of(decode_chunk_column(*pages, column, c.rows));

    const std::string path = ::testing::TempDir() + "page_by_page.parquet";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
    // Closing flushes the buffered bytes; the file has to be complete before it is mapped.
    std::fclose(out);
    Result<MappedFile> mapped = map_object_file(path);
    ASSERT_TRUE(mapped.ok()) << c.name;
    const DecodeEnv env{{ProjectedColumn{0, column.kind}}, {"c"}};
    // The footer was parsed from the bytes in memory, and the mapping holds the same bytes, so
    // both reads work from one description of the chunk.
    const RowGroupTask task{std::make_shared<const FileMapping>(*mapped),
                            std::make_shared<const ParquetFileMeta>(std::move(meta).value()), 0};
    EXPECT_EQ(streamed::blocks_of(decode_row_group_column(env, task, 0)), whole) << c.name;
    std::remove(path.c_str());
  }
}

// Pruning may drop a row group only if its statistics prove that no row can meet a bound. In
// doubt, as with NaN, a missing column or another type, the group must be kept.
TEST(ParquetPruning, BoundsAgainstChunkStatistics) {
  const std::vector<ParquetColumn> columns = {column_of(PARQUET_INT64, Kind::Int), column_of(PARQUET_DOUBLE, Kind::Float),
                                              column_of(PARQUET_BYTE_ARRAY, Kind::Str),
                                              column_of(PARQUET_BOOLEAN, Kind::Bool)};
  // Bounds find their column by name, so the columns need names before any case can match.
  std::vector<ParquetColumn> named = columns;
  named[0].name = "i";
  named[1].name = "f";
  named[2].name = "s";
  named[3].name = "b";
  const double nan = std::nan("");
  const auto double_bytes = [](double value) {
    Bytes out(8);
    std::memcpy(out.data(), &value, 8);
    return out;
  };
  // Only the float extremes vary by case. The others are fixed: integers 10 to 20, texts "bb" to
  // "d", and a bool that is false throughout.
  const auto chunks_with = [&](double fmin, double fmax) {
    std::vector<ColumnChunkMeta> chunks(4);
    chunks[0].min = le64({10});
    chunks[0].max = le64({20});
    chunks[1].min = double_bytes(fmin);
    chunks[1].max = double_bytes(fmax);
    chunks[2].min = Bytes{'b', 'b'};
    chunks[2].max = Bytes{'d'};
    // With both extremes at false, "not equal to 0" would exclude the whole group if bools were
    // treated like numbers; the last case expects that they are not.
    chunks[3].min = Bytes{0};
    chunks[3].max = Bytes{0};
    return chunks;
  };
  const auto bound = [](std::string column, std::optional<StatValue> lower, std::optional<StatValue> upper,
                        std::optional<StatValue> not_equal = std::nullopt) {
    return ColumnBound{std::move(column), std::move(lower), std::move(upper), std::move(not_equal)};
  };
  struct Case {
    const char* name;
    ColumnBound bound;
    double fmin, fmax;
    bool pruned;
  };
  // Both limits are inclusive: a lower bound of 20 keeps a maximum of 20, and 21 prunes it. An
  // excluded value prunes only when minimum and maximum both equal it. A prefix sorts first, so
  // "d" with a byte added lies above the maximum "d", and "b" lies below "bb". NaN fails every
  // ordered comparison, so a condition written as a negated one would wrongly prune here.
  const std::vector<Case> cases = {
      {"lower at the maximum", bound("i", int64_t{20}, std::nullopt), 0, 1, false},
      {"lower past the maximum", bound("i", int64_t{21}, std::nullopt), 0, 1, true},
      {"upper below the minimum", bound("i", std::nullopt, int64_t{9}), 0, 1, true},
      {"upper at the minimum", bound("i", std::nullopt, int64_t{10}), 0, 1, false},
      {"a column the file lacks", bound("zz", int64_t{100}, std::nullopt), 0, 1, false},
      {"a Float bound on an Int column", bound("i", 100.0, std::nullopt), 0, 1, false},
      {"excluded at min and max", bound("f", std::nullopt, std::nullopt, 5.0), 5, 5, true},
      {"excluded at the minimum only", bound("f", std::nullopt, std::nullopt, 5.0), 5, 6, false},
      {"NaN statistics against lower", bound("f", 100.0, std::nullopt), nan, nan, false},
      {"NaN statistics against upper", bound("f", std::nullopt, -100.0), nan, nan, false},
      {"NaN statistics never prune on excluded", bound("f", std::nullopt, std::nullopt, 5.0), nan, nan, false},
      {"a NaN excluded value never prunes", bound("f", std::nullopt, std::nullopt, nan), 5, 5, false},
      {"Str bytes order: prefix first", bound("s", std::string("d\x01"), std::nullopt), 0, 1, true},
      {"Str at the maximum", bound("s", std::string("d"), std::nullopt), 0, 1, false},
      {"Str below the minimum", bound("s", std::nullopt, std::string("b")), 0, 1, true},
      {"Bool statistics never prune", bound("b", std::nullopt, std::nullopt, int64_t{0}), 0, 1, false},
  };
  for (const Case& c : cases) {
    const std::vector<ColumnBound> bounds = {c.bound};
    EXPECT_EQ(row_group_pruned(bounds, named, chunks_with(c.fmin, c.fmax)), c.pruned) << c.name;
  }
  // Without bounds there is nothing to disprove, and the group stays.
  EXPECT_FALSE(row_group_pruned({}, named, chunks_with(0, 1)));
  // Bounds must all hold, so one that fails is enough: 0 lies below the maximum of 20, but 25 lies
  // above it.
  const std::vector<ColumnBound> two = {bound("i", int64_t{0}, std::nullopt), bound("i", int64_t{25}, std::nullopt)};
  EXPECT_TRUE(row_group_pruned(two, named, chunks_with(0, 1)));
}

TEST(ParquetFooterStats, CountsMinimaAndMaxima) {
  const auto file_with = [](ParquetColumn column, std::vector<std::pair<int64_t, ColumnChunkMeta>> groups) {
    auto meta = std::make_shared<ParquetFileMeta>();
    column.name = "c";
    meta->columns = {column};
    for (auto& [rows, chunk] : groups) meta->row_groups.push_back(RowGroupMeta{{chunk}, rows});
    // The file has no mapping, only metadata: these statistics must come from footers without
    // touching a page.
    return ParquetFile{"f", nullptr, meta};
  };
  // Fills both pairs of extremes with the same bytes. The one `exact` argument sets both flags,
  // and leaving it out leaves them unset, which matters for texts.
  const auto chunk = [](std::optional<int64_t> nulls, std::optional<Bytes> min, std::optional<Bytes> max,
                        std::optional<bool> exact = std::nullopt) {
    ColumnChunkMeta meta;
    meta.null_count = nulls;
    meta.min_value = min;
    meta.max_value = max;
    meta.min = min;
    meta.max = max;
    meta.is_min_value_exact = exact;
    meta.is_max_value_exact = exact;
    return meta;
  };
  const ParquetColumn ints = column_of(PARQUET_INT64, Kind::Int, true);
  const Schema wanted = {Field{"c", Kind::Int}};

  std::vector<ParquetFile> files = {
      file_with(ints, {{10, chunk(2, le64({5}), le64({9}))}, {4, chunk(4, le64({-100}), le64({100}))}}),
      file_with(ints, {{0, chunk(0, le64({-50}), le64({50}))}, {3, chunk(0, le64({1}), le64({12}))}})};
  Result<std::vector<ColumnFooterStats>> stats = footer_stats_of_files(files, wanted);
  ASSERT_TRUE(stats.ok()) << failure_of(stats);
  EXPECT_TRUE(stats->at(0).count_known);
  // Rows less nulls: 10 - 2, 4 - 4, 0 - 0 and 3 - 0. The wide extremes, -100 to 100 and -50 to 50,
  // belong to the two groups without values, and would show up below if they were counted.
  EXPECT_EQ(stats->at(0).non_null_count, 8u + 0u + 0u + 3u);
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(int64_t{1})));  // all-null and empty groups add nothing
  EXPECT_EQ(stats->at(0).max, FooterBound(StatValue(int64_t{12})));

  // A missing null count: the count is unknown, the extremes still known. A null count above the
  // row count, or below 0, is a damaged footer: neither the count nor the extremes are answered.
  files = {file_with(ints, {{10, chunk(std::nullopt, le64({5}), le64({9}))}}),
           file_with(ints, {{3, chunk(2, le64({1}), le64({2}))}})};
  stats = footer_stats_of_files(files, wanted);
  EXPECT_FALSE(stats->at(0).count_known);
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(int64_t{1})));
  // 7 nulls in 3 rows would make the count negative, and -1 would make it 4. The second group is
  // sound and has the same extremes, so the test shows that one damaged group spoils the answer
  // for the whole column.
  for (const int64_t damaged : {int64_t{7}, int64_t{-1}}) {
    files = {file_with(ints, {{3, chunk(damaged, le64({1}), le64({2}))}, {2, chunk(0, le64({1}), le64({2}))}})};
    stats = footer_stats_of_files(files, wanted);
    EXPECT_FALSE(stats->at(0).count_known);
    EXPECT_EQ(stats->at(0).min, FooterBound(FooterUnknown{}));
    EXPECT_EQ(stats->at(0).max, FooterBound(FooterUnknown{}));
  }

  // Only-null or empty row groups everywhere: Absent.
  files = {file_with(ints, {{0, chunk(0, std::nullopt, std::nullopt)}, {5, chunk(5, std::nullopt, std::nullopt)}})};
  // These groups have no extremes either, yet the answer is Absent and not Unknown: their null
  // counts prove that there is no value to miss.
  stats = footer_stats_of_files(files, wanted);
  EXPECT_EQ(stats->at(0).min, FooterBound(FooterAbsent{}));
  EXPECT_EQ(stats->at(0).max, FooterBound(FooterAbsent{}));

  // Floats and bools are never answered; texts only with exact flags; a row group without
  // statistics makes an extreme unknown.
  const Bytes one = le64({1});
  files = {file_with(column_of(PARQUET_DOUBLE, Kind::Float), {{1, chunk(0, one, one)}})};
  EXPECT_EQ(footer_stats_of_files(files, {Field{"c", Kind::Float}})->at(0).min, FooterBound(FooterUnknown{}));
  files = {file_with(column_of(PARQUET_BOOLEAN, Kind::Bool), {{1, chunk(0, Bytes{1}, Bytes{1})}})};
  EXPECT_EQ(footer_stats_of_files(files, {Field{"c", Kind::Bool}})->at(0).max, FooterBound(FooterUnknown{}));
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  // The exact flags are unset, so the bytes may be shortened bounds and not values that occur in
  // the column.
  files = {file_with(text, {{1, chunk(0, Bytes{'b'}, Bytes{'c'})}})};
  EXPECT_EQ(footer_stats_of_files(files, {Field{"c", Kind::Str}})->at(0).min, FooterBound(FooterUnknown{}));
  // Both answers come from the second group: "az" sorts before "b", and "ca" after "c", its own
  // prefix.
  files = {file_with(text, {{1, chunk(0, Bytes{'b'}, Bytes{'c'}, true)}, {1, chunk(0, Bytes{'a', 'z'}, Bytes{'c', 'a'}, true)}})};
  stats = footer_stats_of_files(files, {Field{"c", Kind::Str}});
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(std::string("az"))));
  EXPECT_EQ(stats->at(0).max, FooterBound(StatValue(std::string("ca"))));
  // The second group has one row, no nulls and no extremes, so its value could lie below 3.
  // Ignoring the group would give a wrong minimum.
  files = {file_with(ints, {{1, chunk(0, le64({3}), le64({4}))}, {1, chunk(0, std::nullopt, std::nullopt)}})};
  stats = footer_stats_of_files(files, wanted);
  EXPECT_EQ(stats->at(0).min, FooterBound(FooterUnknown{}));

  // The wanted name and kind must be in every file.
  EXPECT_EQ(failure_of(footer_stats_of_files(files, {Field{"zz", Kind::Int}})), format("column zz is not in the file"));
  // `files` still holds the Int column from above; a matching name with another kind is refused,
  // not converted.
  EXPECT_EQ(failure_of(footer_stats_of_files(files, {Field{"c", Kind::Date}})), "type mismatch");
}


// --- File sets on disk ---------------------------------------------------------------------------

namespace on_disk {

// A file of one required INT64 column "n" in one row group of one PLAIN page, with statistics.
// `stored_values` may differ from the values the page claims, to damage it.
Bytes int64_file(const std::vector<int64_t>& values, int64_t min, int64_t max, size_t stored_values) {
  Bytes body;
  // `stored_values` must not exceed the number of values, since it indexes them directly.
  for (size_t i = 0; i < stored_values; ++i) {
    const Bytes value = le64({values[i]});
    body.insert(body.end(), value.begin(), value.end());
  }
  Bytes chunk;
  // The header gives the true size of the shortened body, so only the value count is false: 3
  // values claimed over 16 bytes when two are stored.
  tarvik::testing::append_page(chunk, {.type = 0, .uncompressed_size = static_cast<int64_t>(body.size()),
                               .num_values = static_cast<int64_t>(values.size())},
                       body);
  const int64_t rows = static_cast<int64_t>(values.size());
  // The footer is written field by field because it needs both real pages and statistics:
  // file_metadata writes no statistics, and grouped_file_metadata points at no pages.
  tarvik::testing::CompactWriter writer;
  writer.i32(1, 1);
  tarvik::testing::write_schema(writer, {{"n", PARQUET_INT64, 0}});
  writer.i64(3, rows);
  // Opens the row group, its one column chunk and the chunk's metadata. Field ids are written as
  // steps from the last id of the innermost open structure, so each opening needs its own end in
  // the right place.
  writer.list(4, 12, 1).begin_element().list(1, 12, 1).begin_element().begin(3);
  writer.i32(4, 0).i64(7, static_cast<int64_t>(chunk.size())).i64(9, 4);
  const Bytes max_bytes = le64({max});
  const Bytes min_bytes = le64({min});
  writer.begin(12)
      .binary(5, std::string_view(reinterpret_cast<const char*>(max_bytes.data()), 8))
      .binary(6, std::string_view(reinterpret_cast<const char*>(min_bytes.data()), 8))
      .end();
  // The two ends close the metadata and the chunk, so that field 3, the row count, lands in the
  // row group. The final end below closes the file's own structure.
  writer.end().end().i64(3, rows).end();
  writer.end();
  return tarvik::testing::parquet_file(chunk, writer.bytes());
}

void write_file(const std::string& path, const Bytes& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  // A failed ASSERT returns from this helper only, not from the calling test, and needs a function
  // that returns void.
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

}  // namespace on_disk

// One sound file and one with a page that cannot be decoded show which files a scan really reads:
// a result without an error means that the second page was left alone.
TEST(ParquetScan, PrunedRowGroupsAreNeverReadAndNamesResolveAgainstTheFirstFile) {
  // mkdtemp writes the chosen name over the X letters, so this must be a writable array, copied
  // into `root` only after the call.
  char pattern[] = "/tmp/parquet_scan_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  on_disk::write_file(root + "/a.parquet", on_disk::int64_file({1, 2, 3}, 1, 3, 3));
  // The second file's page is cut short: only reading it fails.
  on_disk::write_file(root + "/b.parquet", on_disk::int64_file({10, 11, 12}, 10, 12, 2));
  const Schema wanted = {Field{"n", Kind::Int}};

  // First the proof that the damage is real: with no bounds both files are read and the second one
  // fails.
  EXPECT_EQ(failure_of(scan_parquet_files(root, wanted, {})), format(MSG_VALUES_TRUNCATED));
  // An upper bound of 5 lies below the second file's minimum of 10 and above the first file's
  // minimum of 1, so the first file alone is decoded.
  const std::vector<ColumnBound> below_b = {ColumnBound{"n", std::nullopt, int64_t{5}, std::nullopt}};
  Result<std::vector<CellRef>> kept = scan_parquet_files(root, wanted, below_b);
  ASSERT_TRUE(kept.ok()) << failure_of(kept);
  EXPECT_EQ(flatten_vector_ints(kept->at(0).get()).values, (BlockVector<int64_t>{1, 2, 3}));
  const std::vector<ColumnBound> above_all = {ColumnBound{"n", int64_t{100}, std::nullopt, std::nullopt}};
  // With every row group pruned, the wanted column still comes back, as an empty cell, so callers
  // find one cell per field.
  Result<std::vector<CellRef>> none = scan_parquet_files(root, wanted, above_all);
  ASSERT_TRUE(none.ok()) << failure_of(none);
  EXPECT_EQ(none->at(0)->encoding, Encoding::Plain);
  EXPECT_EQ(none->at(0)->lanes, 0u);

  EXPECT_EQ(failure_of(scan_parquet_files(root, {Field{"zz", Kind::Int}}, below_b)), format("column zz is not in the file"));
  EXPECT_EQ(failure_of(scan_parquet_files(root, {Field{"n", Kind::Float}}, below_b)), "type mismatch");
  Result<std::vector<CellRef>> no_columns = scan_parquet_files(root, {}, below_b);
  ASSERT_TRUE(no_columns.ok());
  EXPECT_TRUE(no_columns->empty());

  Result<std::vector<ColumnFooterStats>> stats = parquet_footer_stats(root, wanted);
  ASSERT_TRUE(stats.ok()) << failure_of(stats);
  // Footers alone answer this, so the short page does no harm. int64_file writes no null count,
  // but the column is required, so 6 is the sum of the two row counts of 3.
  EXPECT_EQ(stats->at(0).non_null_count, 6u);
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(int64_t{1})));
  EXPECT_EQ(stats->at(0).max, FooterBound(StatValue(int64_t{12})));

  // rmdir removes only an empty directory, so the files go first.
  std::remove((root + "/a.parquet").c_str());
  std::remove((root + "/b.parquet").c_str());
  ::rmdir(root.c_str());
}

}  // namespace
}  // namespace tarvik
