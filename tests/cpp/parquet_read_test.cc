// The Parquet value layer and the read above it: hybrid runs, definition levels, the chunk value
// builder, page values and dictionaries, statistics, the leaves a chunk becomes, row-group pruning
// and footer statistics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "flatten.h"
#include "io/parquet_read.h"
#include "io/parquet_values.h"
#include "parquet_fixtures.h"

namespace tarvik {
namespace {

using Bytes = std::vector<uint8_t>;

template <class T>
std::string failure_of(const Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().to_string();
}

std::string format(std::string_view message) { return "format error: " + std::string(message); }

Bytes le32(std::initializer_list<int64_t> values) {
  Bytes out;
  for (int64_t value : values)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}
Bytes le64(std::initializer_list<int64_t> values) {
  Bytes out;
  for (int64_t value : values)
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// A V1 level section: the 4-byte length, then the runs.
Bytes v1_levels(const Bytes& runs) { return concat({le32({static_cast<int64_t>(runs.size())}), runs}); }
Bytes texts(std::initializer_list<std::string_view> values) {
  Bytes out;
  for (std::string_view value : values) {
    const Bytes length = le32({static_cast<int64_t>(value.size())});
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

DataPage page_of(const Bytes& bytes, int64_t num_values, int32_t encoding = ENCODING_PLAIN,
                 int32_t level_encoding = ENCODING_RLE) {
  DataPage page;
  page.bytes = std::make_shared<const PageBuffer>(PageBuffer::copy_of(bytes));
  page.num_values = num_values;
  page.encoding = encoding;
  page.definition_level_encoding = level_encoding;
  return page;
}

ParquetColumn column_of(int32_t physical_type, Kind kind, bool nullable = false, ValueConv conv = ValueConv::plain()) {
  ParquetColumn column;
  column.conv = conv;
  column.name = "c";
  column.physical_type = physical_type;
  column.nullable = nullable;
  column.kind = kind;
  return column;
}

std::vector<uint32_t> hybrid(const Bytes& bytes, uint32_t width, uint64_t target, std::string* error = nullptr) {
  BlockVector<uint32_t> out;
  Result<void> decoded = decode_hybrid_u32(bytes, width, target, out);
  if (error) *error = failure_of(decoded);
  return {out.begin(), out.end()};
}

// --- Hybrid runs and levels ----------------------------------------------------------------------

TEST(ParquetHybrid, RunsOfEveryShape) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t width;
    uint64_t target;
    std::vector<uint32_t> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"target 0 reads nothing", {}, 1, 0, {}, "ok"},
      {"RLE run cut to the target", {0x14, 0x01}, 1, 4, {1, 1, 1, 1}, "ok"},
      {"bit-packed group", {0x03, 0xB5}, 1, 5, {1, 0, 1, 0, 1}, "ok"},
      {"bit-packed run longer than the bytes", {0x05, 1, 2, 3, 4, 5}, 3, 1, {}, format(MSG_RUN_TRUNCATED)},
      {"width 0 has no value bytes", {0x06, 0x03}, 0, 11, std::vector<uint32_t>(11, 0), "ok"},
      {"width 9 reads two bytes", {0x04, 0x01, 0x01}, 9, 2, {257, 257}, "ok"},
      {"width 9 with one byte", {0x04, 0x01}, 9, 2, {}, format(MSG_RUN_TRUNCATED)},
      {"RLE value is not masked", {0x02, 0x03}, 1, 1, {3}, "ok"},
      {"runs end before the target", {0x02, 0x01}, 1, 3, {1}, format(MSG_METADATA_TRUNCATED)},
      {"zero-length runs append nothing", {0x00, 0x07, 0x01, 0x02, 0x01}, 1, 1, {1}, "ok"},
      {"width 33 is refused", {0x02, 0, 0, 0, 0, 0}, 33, 1, {}, format("dictionary index width 33 is out of range")},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::vector<uint32_t> values = hybrid(c.bytes, c.width, c.target, &error);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error == "ok") {
      EXPECT_EQ(values, c.values) << c.name;
    }
  }
}

TEST(ParquetLevels, PagesOfEachFormAndTheirFailures) {
  // Levels 1, 0, 1, 1 as one bit-packed group: three present values, the second slot null.
  const Bytes runs = {0x03, 0x0D};
  Result<DefLevels> v1 = decode_def_levels(page_of(concat({v1_levels(runs), le64({7})}), 4), true);
  ASSERT_TRUE(v1.ok()) << failure_of(v1);
  EXPECT_EQ(std::vector<uint32_t>(v1->levels->begin(), v1->levels->end()), (std::vector<uint32_t>{1, 0, 1, 1}));
  EXPECT_EQ(v1->values_offset, 6u);
  EXPECT_EQ(present_count(*v1, 4), 3u);

  DataPage v2 = page_of(concat({runs, le64({7})}), 4);
  v2.form = DataPage::Form::V2;
  v2.level_byte_length = 2;
  Result<DefLevels> levels = decode_def_levels(v2, true);
  ASSERT_TRUE(levels.ok()) << failure_of(levels);
  EXPECT_EQ(levels->values_offset, 2u);
  EXPECT_EQ(present_count(*levels, 4), 3u);
  Result<DefLevels> required_v2 = decode_def_levels(v2, false);
  EXPECT_FALSE(required_v2->levels.has_value());
  EXPECT_EQ(required_v2->values_offset, 2u);

  struct Case {
    const char* name;
    DataPage page;
    bool nullable;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"level length 0 with values", page_of(le32({0}), 3), true, format(MSG_METADATA_TRUNCATED)},
      {"3-byte page", page_of({1, 2, 3}, 3), true, format(MSG_LEVELS_TRUNCATED)},
      {"3-byte page, required", page_of({1, 2, 3}, 3), false, "ok"},
      {"level length past the page", page_of(concat({le32({9}), {0x06, 0x01}}), 3), true, format(MSG_LEVELS_TRUNCATED)},
      {"level encoding 4", page_of(v1_levels({0x06, 0x01}), 3, 0, 4), true,
       format("definition-level encoding 4 is not supported")},
      {"a level of 2", page_of(v1_levels({0x06, 0x02}), 3), true, format(MSG_LEVEL_RANGE)},
      {"a level of 3 in a run of one", page_of(v1_levels({0x04, 0x01, 0x02, 0x03}), 3), true, format(MSG_LEVEL_RANGE)},
      {"a negative count", page_of(v1_levels({0x06, 0x01}), -1), true, format("page value count -1 is out of range")},
  };
  for (const Case& c : cases) {
    Result<DefLevels> decoded = decode_def_levels(c.page, c.nullable);
    EXPECT_EQ(failure_of(decoded), c.error) << c.name;
    if (c.error == "ok") {
      EXPECT_EQ(decoded->values_offset, 0u) << c.name;
    }
  }
}

// --- The value builder ---------------------------------------------------------------------------

TEST(ParquetBuilder, NarrowIntegersRebaseWidenAndFinish) {
  ParquetValueBuilder builder(Kind::Int);
  const Bytes first = le32({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  const Bytes second = le32({5, 6, 7, 8});
  EXPECT_TRUE(*builder.append_narrow_int32(first, 11));
  EXPECT_TRUE(*builder.append_narrow_int32(second, 4));
  EXPECT_EQ(builder.base, 5);
  std::vector<uint32_t> offsets(builder.narrow.begin(), builder.narrow.end());
  EXPECT_EQ(offsets, (std::vector<uint32_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3}));
  EXPECT_EQ(failure_of(builder.append_narrow_int32(second, 5)), format(MSG_VALUES_TRUNCATED));

  // A null widens what is pending and holds 0.
  builder.push_null_value();
  EXPECT_TRUE(builder.narrow.empty());
  EXPECT_TRUE(builder.wide);
  EXPECT_EQ(builder.ints.size(), 16u);
  EXPECT_EQ(builder.ints[0], 10);
  EXPECT_EQ(builder.ints[15], 0);
  EXPECT_EQ(builder.validity[15], 0);
  EXPECT_FALSE(*builder.append_narrow_int32(second, 4));  // declined for good

  // A span of 2^32 or more is declined and leaves the builder as it was.
  ParquetValueBuilder spread(Kind::Int);
  EXPECT_TRUE(*spread.append_narrow_int32(le32({std::numeric_limits<int32_t>::max()}), 1));
  EXPECT_TRUE(*spread.append_narrow_int32(le32({std::numeric_limits<int32_t>::min()}), 1));
  EXPECT_EQ(spread.base, std::numeric_limits<int32_t>::min());
  std::vector<int64_t> finished(spread.finish_ints().begin(), spread.finish_ints().end());
  EXPECT_EQ(finished, (std::vector<int64_t>{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
}

TEST(ParquetBuilder, DictionaryGathersStayNarrowUntilAPlainPage) {
  ParquetValueBuilder builder(Kind::Int);
  const std::vector<int64_t> dictionary = {1'000'000'000'005, 1'000'000'000'000};
  const std::vector<uint32_t> indices = {0, 1, 1};
  builder.gather_dict_ints(dictionary, indices);
  EXPECT_EQ(builder.base, 1'000'000'000'000);
  EXPECT_EQ(std::vector<uint32_t>(builder.narrow.begin(), builder.narrow.end()), (std::vector<uint32_t>{5, 0, 0}));
  const std::vector<int64_t> plain = {-1};
  builder.append_ints(plain);
  EXPECT_TRUE(builder.narrow.empty());
  EXPECT_EQ(std::vector<int64_t>(builder.ints.begin(), builder.ints.end()),
            (std::vector<int64_t>{1'000'000'000'005, 1'000'000'000'000, 1'000'000'000'000, -1}));

  // A dictionary below the running base ends the narrow form instead of rebasing.
  ParquetValueBuilder lower(Kind::Int);
  EXPECT_TRUE(*lower.append_narrow_int32(le32({50}), 1));
  const std::vector<int64_t> small = {1};
  lower.gather_dict_ints(small, std::vector<uint32_t>{0});
  EXPECT_TRUE(lower.wide);
  EXPECT_EQ(std::vector<int64_t>(lower.ints.begin(), lower.ints.end()), (std::vector<int64_t>{50, 1}));

  ParquetValueBuilder text(Kind::Str);
  text.push_null_value();
  EXPECT_EQ(text.texts.size(), 1u);
  EXPECT_TRUE(text.texts[0].empty());
  EXPECT_EQ(text.validity[0], 0);
}

// --- Page values ---------------------------------------------------------------------------------

// Text values point into the pages, which the result keeps.
struct Decoded {
  std::string error;
  ParquetValueBuilder builder;
  std::vector<DataPage> pages;
};

Decoded decode_pages(const ParquetColumn& column, std::vector<DataPage> pages,
                     const ParquetDict* dictionary = nullptr) {
  Decoded decoded{"ok", ParquetValueBuilder(column.kind), std::move(pages)};
  for (const DataPage& page : decoded.pages) {
    decoded.error = failure_of(decode_page_values(page, column, dictionary, decoded.builder));
    if (decoded.error != "ok") break;
  }
  return decoded;
}

TEST(ParquetPageValues, PlainValuesOfEachKind) {
  // Levels 1, 0, 1, 1, 0 over 7, 8, 9.
  Decoded with_nulls = decode_pages(column_of(PARQUET_INT64, Kind::Int, true),
                                    {page_of(concat({v1_levels({0x03, 0x0D}), le64({7, 8, 9})}), 5)});
  ASSERT_EQ(with_nulls.error, "ok");
  EXPECT_EQ(std::vector<int64_t>(with_nulls.builder.ints.begin(), with_nulls.builder.ints.end()),
            (std::vector<int64_t>{7, 0, 8, 9, 0}));
  EXPECT_EQ(std::vector<uint8_t>(with_nulls.builder.validity.begin(), with_nulls.builder.validity.end()),
            (std::vector<uint8_t>{1, 0, 1, 1, 0}));

  // A nullable page without nulls decodes as a required one: narrow INT32 values.
  Decoded all_present = decode_pages(column_of(PARQUET_INT32, Kind::Int, true),
                                     {page_of(concat({v1_levels({0x06, 0x01}), le32({4, 5, 6})}), 3)});
  EXPECT_EQ(std::vector<uint32_t>(all_present.builder.narrow.begin(), all_present.builder.narrow.end()),
            (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(all_present.builder.has_nulls);

  Decoded unsigned32 = decode_pages(column_of(PARQUET_INT32, Kind::Int, false, ValueConv::unsigned32()),
                                    {page_of(le32({-1}), 1)});
  EXPECT_EQ(unsigned32.builder.ints.at(0), 4294967295);
  Decoded signed32 = decode_pages(column_of(PARQUET_INT32, Kind::Int), {page_of(le32({-1}), 1)});
  EXPECT_EQ(signed32.builder.finish_ints().at(0), -1);
  Decoded scaled = decode_pages(column_of(PARQUET_INT64, Kind::Timestamp, false, ValueConv::scale_by(1'000'000)),
                                {page_of(le64({1}), 1)});
  EXPECT_EQ(scaled.builder.ints.at(0), 1'000'000);

  const float tenth = 0.1f;
  Bytes float_bytes(4);
  std::memcpy(float_bytes.data(), &tenth, 4);
  Decoded widened = decode_pages(column_of(PARQUET_FLOAT, Kind::Float, false, ValueConv::widen_f32()),
                                 {page_of(float_bytes, 1)});
  EXPECT_EQ(widened.builder.floats.at(0), static_cast<double>(tenth));
  EXPECT_NE(widened.builder.floats.at(0), 0.1);

  Decoded bools = decode_pages(column_of(PARQUET_BOOLEAN, Kind::Bool), {page_of({0x05, 0x01}, 9)});
  EXPECT_EQ(std::vector<uint8_t>(bools.builder.bools.begin(), bools.builder.bools.end()),
            (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 1}));
  // RLE booleans: a 4-byte length (not checked), then runs; only a value of 1 is true.
  Decoded rle = decode_pages(column_of(PARQUET_BOOLEAN, Kind::Bool),
                             {page_of(concat({le32({99}), {0x04, 0x01, 0x04, 0x02}}), 4, ENCODING_RLE)});
  EXPECT_EQ(std::vector<uint8_t>(rle.builder.bools.begin(), rle.builder.bools.end()),
            (std::vector<uint8_t>{1, 1, 0, 0}));

  Decoded strings = decode_pages(column_of(PARQUET_BYTE_ARRAY, Kind::Str, true),
                                 {page_of(concat({v1_levels({0x03, 0x02}), texts({"abc"})}), 3)});
  ASSERT_EQ(strings.error, "ok");
  EXPECT_EQ(strings.builder.texts.at(1), "abc");
  EXPECT_EQ(std::vector<uint8_t>(strings.builder.validity.begin(), strings.builder.validity.end()),
            (std::vector<uint8_t>{0, 1, 0}));
}

TEST(ParquetPageValues, RefusalsAppendNothing) {
  const ParquetColumn ints = column_of(PARQUET_INT64, Kind::Int);
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  const ParquetDict two_ints = BlockVector<int64_t>{10, 20};
  struct Case {
    const char* name;
    ParquetColumn column;
    DataPage page;
    const ParquetDict* dictionary;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short values", ints, page_of(le64({1, 2}), 3), nullptr, format(MSG_VALUES_TRUNCATED)},
      {"9 booleans in one byte", column_of(PARQUET_BOOLEAN, Kind::Bool), page_of({0xFF}, 9), nullptr,
       format(MSG_BITS_TRUNCATED)},
      {"encoding 5", ints, page_of(le64({1}), 1, 5), nullptr, format("value encoding 5 is not supported")},
      {"RLE integers", ints, page_of(le64({1}), 1, ENCODING_RLE), nullptr, format("value encoding 3 is not supported")},
      {"RLE booleans under 4 bytes", column_of(PARQUET_BOOLEAN, Kind::Bool), page_of({1, 2}, 1, ENCODING_RLE),
       nullptr, format(MSG_VALUES_TRUNCATED)},
      {"text cut short", text, page_of(concat({le32({5}), {'a'}}), 1), nullptr, format(MSG_TEXT_TRUNCATED)},
      {"text not utf-8", text, page_of(concat({le32({1}), {0xFF}}), 1), nullptr, format(MSG_TEXT_UTF8)},
      {"no dictionary", ints, page_of({1, 0x02, 0x01}, 1, ENCODING_RLE_DICTIONARY), nullptr, format(MSG_NO_DICTIONARY)},
      {"no index bytes", ints, page_of({}, 1, ENCODING_RLE_DICTIONARY), &two_ints, format(MSG_VALUES_TRUNCATED)},
      {"index equal to the length", ints, page_of({2, 0x02, 0x01, 0x02, 0x02}, 2, ENCODING_RLE_DICTIONARY), &two_ints,
       "shape mismatch"},
      {"index width 33", ints, page_of({33, 0x02, 0, 0, 0, 0, 0}, 1, ENCODING_PLAIN_DICTIONARY), &two_ints,
       format("dictionary index width 33 is out of range")},
      {"index width 255", ints, page_of({255, 0x02}, 1, ENCODING_PLAIN_DICTIONARY), &two_ints,
       format("dictionary index width 255 is out of range")},
      {"the last entry", ints, page_of({1, 0x04, 0x01}, 2, ENCODING_RLE_DICTIONARY), &two_ints, "ok"},
  };
  for (const Case& c : cases) {
    Decoded decoded = decode_pages(c.column, {c.page}, c.dictionary);
    EXPECT_EQ(decoded.error, c.error) << c.name;
    if (c.error != "ok") {
      EXPECT_EQ(decoded.builder.rows(), 0u) << c.name;
    }
  }
  // An all-null dictionary-coded page needs no index bytes, but a dictionary all the same.
  const ParquetColumn nullable = column_of(PARQUET_INT64, Kind::Int, true);
  const DataPage all_null = page_of(v1_levels({0x04, 0x00}), 2, ENCODING_RLE_DICTIONARY);
  Decoded nulls = decode_pages(nullable, {all_null}, &two_ints);
  EXPECT_EQ(nulls.error, "ok");
  EXPECT_EQ(std::vector<uint8_t>(nulls.builder.validity.begin(), nulls.builder.validity.end()),
            (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(decode_pages(nullable, {all_null}).error, format(MSG_NO_DICTIONARY));
}

TEST(ParquetDictionaryPage, WidthsAndTexts) {
  const ParquetColumn int32 = column_of(PARQUET_INT32, Kind::Int);
  EXPECT_EQ(failure_of(decode_dictionary_page(Bytes(6), int32)), format(MSG_DICT_WIDTH));
  Result<ParquetDict> two = decode_dictionary_page(le32({3, -4}), int32);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(std::get<BlockVector<int64_t>>(*two), (BlockVector<int64_t>{3, -4}));
  const ParquetColumn boolean = column_of(PARQUET_BOOLEAN, Kind::Bool);
  EXPECT_EQ(failure_of(decode_dictionary_page(Bytes(8), boolean)), format(MSG_DICT_BOOLS));
  EXPECT_EQ(failure_of(decode_dictionary_page(Bytes(7), boolean)), format(MSG_DICT_WIDTH));
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  EXPECT_TRUE(std::get<BlockVector<std::string_view>>(*decode_dictionary_page({}, text)).empty());
  EXPECT_EQ(failure_of(decode_dictionary_page(concat({texts({"x"}), {1, 0}}), text)), format(MSG_DICT_TEXT_TRUNCATED));
  EXPECT_EQ(failure_of(decode_dictionary_page(concat({le32({1}), {0xC0}}), text)), format(MSG_DICT_TEXT_UTF8));
}

TEST(ParquetStatistics, TypedValuesAndRanges) {
  const ParquetColumn int32 = column_of(PARQUET_INT32, Kind::Int);
  const ParquetColumn int64 = column_of(PARQUET_INT64, Kind::Int, true);
  EXPECT_FALSE(decode_stat_value(Bytes(3), int32).has_value());
  EXPECT_EQ(decode_stat_value(concat({le64({42}), le32({1})}), int64), StatValue(int64_t{42}));
  EXPECT_FALSE(decode_stat_value(Bytes{1}, column_of(PARQUET_BOOLEAN, Kind::Bool)).has_value());
  EXPECT_EQ(decode_stat_value(Bytes{'h', 'i'}, column_of(PARQUET_BYTE_ARRAY, Kind::Str)), StatValue(std::string("hi")));
  EXPECT_FALSE(decode_stat_value(Bytes{0xFF}, column_of(PARQUET_BYTE_ARRAY, Kind::Str)).has_value());

  ColumnChunkMeta chunk;
  chunk.min = le32({-2});
  chunk.max = le32({9});
  std::optional<ChunkStatsRange> range = chunk_stats_range(chunk, int32);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->min, StatValue(int64_t{-2}));
  EXPECT_TRUE(range->no_nulls);  // required, even without a null count
  chunk.min = le64({-2});
  chunk.max = le64({9});
  EXPECT_FALSE(chunk_stats_range(chunk, int64)->no_nulls);
  chunk.null_count = 0;
  EXPECT_TRUE(chunk_stats_range(chunk, int64)->no_nulls);
  chunk.max.reset();
  EXPECT_FALSE(chunk_stats_range(chunk, int64).has_value());
}

// --- Chunk columns -------------------------------------------------------------------------------

ChunkPages chunk_of(std::vector<DataPage> pages, std::optional<Bytes> dictionary = std::nullopt) {
  ChunkPages chunk;
  chunk.pages = std::move(pages);
  if (dictionary) chunk.dictionary = PageBuffer::copy_of(*dictionary);
  return chunk;
}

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
  uint64_t header = count << 1;
  while (header >= 0x80) {
    out.push_back(static_cast<uint8_t>(header | 0x80));
    header >>= 7;
  }
  out.push_back(static_cast<uint8_t>(header));
  out.push_back(static_cast<uint8_t>(index));
  out.push_back(static_cast<uint8_t>(index >> 8));
  return out;
}

Bytes text_dictionary(int entries) {
  Bytes out;
  for (int i = 0; i < entries; ++i) {
    const std::string entry = "entry number " + std::to_string(i);
    const Bytes one = texts({entry});
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

TEST(ParquetChunkColumn, LeafShapes) {
  const ParquetColumn int64 = column_of(PARQUET_INT64, Kind::Int);
  Result<CellRef> full = decode_chunk_column(chunk_of({page_of(sequence64(2048), 2048)}), int64, 2048);
  ASSERT_TRUE(full.ok()) << failure_of(full);
  EXPECT_NE((*full)->encoding, Encoding::Directory);
  EXPECT_EQ((*full)->lanes, 2048u);
  Result<CellRef> more = decode_chunk_column(
      chunk_of({page_of(sequence64(2000), 2000), page_of(sequence64(49), 49)}), int64, 2049);
  ASSERT_TRUE(more.ok()) << failure_of(more);
  ASSERT_EQ((*more)->encoding, Encoding::Directory);
  const std::span<Cell* const> children = directory_children(more->get());
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->lanes, 2048u);
  EXPECT_EQ(children[1]->lanes, 1u);
  const FlatInts flat = flatten_vector_ints(more->get());
  EXPECT_EQ(flat.values[1999], 1999 * 3);
  EXPECT_EQ(flat.values[2000], 0);

  // Null-free INT32 dates: For leaves that carry the Date kind.
  Bytes days;
  for (int i = 0; i < 3000; ++i) {
    const Bytes day = le32({18000 + (i * 37) % 500});
    days.insert(days.end(), day.begin(), day.end());
  }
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
  Result<CellRef> with_null = decode_chunk_column(
      chunk_of({page_of(concat({v1_levels({0x02, 0x00, 0x04, 0x01}), le32({5, 9})}), 3)}), optional_dates, 3);
  ASSERT_TRUE(with_null.ok()) << failure_of(with_null);
  EXPECT_NE((*with_null)->encoding, Encoding::For);
  EXPECT_EQ((*with_null)->kind, Kind::Date);
  EXPECT_EQ(flatten_vector_ints(with_null->get()).validity, (BlockVector<uint8_t>{0, 1, 1}));

  // Text: 256 dictionary entries and only dictionary-coded pages give Dict leaves of byte codes.
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  const auto text_column = [&](int entries, std::vector<DataPage> pages, int64_t rows) {
    return decode_chunk_column(chunk_of(std::move(pages), text_dictionary(entries)), text, rows);
  };
  Result<CellRef> coded = text_column(256, {page_of(index_run(3000, 255), 3000, ENCODING_RLE_DICTIONARY)}, 3000);
  ASSERT_TRUE(coded.ok()) << failure_of(coded);
  for (Cell* leaf : directory_children(coded->get())) EXPECT_EQ(leaf->encoding, Encoding::Dict);
  EXPECT_EQ(flatten_vector_strs(coded->get()).values[2999], "entry number 255");
  Result<CellRef> wide = text_column(257, {page_of(index_run(3000, 256), 3000, ENCODING_RLE_DICTIONARY)}, 3000);
  ASSERT_TRUE(wide.ok()) << failure_of(wide);
  for (Cell* leaf : directory_children(wide->get())) EXPECT_NE(leaf->encoding, Encoding::Dict);
  EXPECT_EQ(flatten_vector_strs(wide->get()).values[0], "entry number 256");
  Result<CellRef> mixed = text_column(
      2, {page_of(index_run(10, 1), 10, ENCODING_RLE_DICTIONARY), page_of(texts({"a 20 byte long value"}), 1)}, 11);
  ASSERT_TRUE(mixed.ok()) << failure_of(mixed);
  EXPECT_NE((*mixed)->encoding, Encoding::Dict);
  const FlatStrs mixed_rows = flatten_vector_strs(mixed->get());
  EXPECT_EQ(mixed_rows.values[9], "entry number 1");
  EXPECT_EQ(mixed_rows.values[10], "a 20 byte long value");

  // A chunk of no values: an empty Plain cell of the kind.
  Result<CellRef> empty = decode_chunk_column(chunk_of({}), column_of(PARQUET_INT64, Kind::Timestamp), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->encoding, Encoding::Plain);
  EXPECT_EQ((*empty)->kind, Kind::Timestamp);
  EXPECT_EQ((*empty)->lanes, 0u);
}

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
  cases.push_back({"empty dictionary, one value", chunk_of({page_of({1, 0x02, 0x00}, 1, ENCODING_RLE_DICTIONARY)}, Bytes{}),
                   text, 1, "shape mismatch"});
  cases.push_back({"all-null dictionary page, no index bytes",
                   chunk_of({page_of(v1_levels({0x04, 0x00}), 2, ENCODING_RLE_DICTIONARY)}, texts({"x"})),
                   nullable_text, 2, "ok"});
  cases.push_back({"text page without a dictionary", chunk_of({page_of({1, 0x02, 0x00}, 1, ENCODING_RLE_DICTIONARY)}),
                   text, 1, format(MSG_NO_DICTIONARY)});
  cases.push_back({"text page encoding 6", chunk_of({page_of(texts({"x"}), 1, 6)}), text, 1,
                   format("value encoding 6 is not supported")});
  cases.push_back({"bool chunk with a dictionary page", chunk_of({page_of({1}, 1)}, Bytes(8)),
                   column_of(PARQUET_BOOLEAN, Kind::Bool), 1, format(MSG_DICT_BOOLS)});
  cases.push_back({"pages short of the rows", chunk_of({page_of(le64({1, 2}), 2)}), int64, 3, format(MSG_ROW_COUNT)});
  cases.push_back({"pages past the rows", chunk_of({page_of(le64({1, 2}), 2), page_of(le64({3}), 1)}), int64, 2,
                   format(MSG_ROW_COUNT)});
  cases.push_back({"a page above the rows", chunk_of({page_of(le64({1}), int64_t{1} << 40)}), int64, 1,
                   format("page value count 1099511627776 is out of range")});
  cases.push_back({"a huge row group with a huge page", chunk_of({page_of(v1_levels({0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x00}), int64_t{1} << 40)}),
                   column_of(PARQUET_INT64, Kind::Int, true), int64_t{1} << 40,
                   format("page value count 1099511627776 is out of range")});
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(decode_chunk_column(c.chunk, c.column, c.rows)), c.error) << c.name;
  }
}

// --- Pruning and footer statistics ---------------------------------------------------------------

TEST(ParquetPruning, BoundsAgainstChunkStatistics) {
  const std::vector<ParquetColumn> columns = {column_of(PARQUET_INT64, Kind::Int), column_of(PARQUET_DOUBLE, Kind::Float),
                                              column_of(PARQUET_BYTE_ARRAY, Kind::Str),
                                              column_of(PARQUET_BOOLEAN, Kind::Bool)};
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
  const auto chunks_with = [&](double fmin, double fmax) {
    std::vector<ColumnChunkMeta> chunks(4);
    chunks[0].min = le64({10});
    chunks[0].max = le64({20});
    chunks[1].min = double_bytes(fmin);
    chunks[1].max = double_bytes(fmax);
    chunks[2].min = Bytes{'b', 'b'};
    chunks[2].max = Bytes{'d'};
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
  EXPECT_FALSE(row_group_pruned({}, named, chunks_with(0, 1)));
  const std::vector<ColumnBound> two = {bound("i", int64_t{0}, std::nullopt), bound("i", int64_t{25}, std::nullopt)};
  EXPECT_TRUE(row_group_pruned(two, named, chunks_with(0, 1)));
}

TEST(ParquetFooterStats, CountsMinimaAndMaxima) {
  const auto file_with = [](ParquetColumn column, std::vector<std::pair<int64_t, ColumnChunkMeta>> groups) {
    auto meta = std::make_shared<ParquetFileMeta>();
    column.name = "c";
    meta->columns = {column};
    for (auto& [rows, chunk] : groups) meta->row_groups.push_back(RowGroupMeta{{chunk}, rows});
    return ParquetFile{"f", nullptr, meta};
  };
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
  EXPECT_EQ(stats->at(0).non_null_count, 8u + 0u + 0u + 3u);
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(int64_t{1})));  // all-null and empty groups add nothing
  EXPECT_EQ(stats->at(0).max, FooterBound(StatValue(int64_t{12})));

  // A missing null count: the count is unknown, the extremes still known. A null count above the
  // row count adds nothing.
  files = {file_with(ints, {{10, chunk(std::nullopt, le64({5}), le64({9}))}}),
           file_with(ints, {{3, chunk(7, le64({1}), le64({2}))}})};
  stats = footer_stats_of_files(files, wanted);
  EXPECT_FALSE(stats->at(0).count_known);
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(int64_t{1})));
  files = {file_with(ints, {{3, chunk(7, le64({1}), le64({2}))}, {2, chunk(0, le64({1}), le64({2}))}})};
  EXPECT_EQ(footer_stats_of_files(files, wanted)->at(0).non_null_count, 2u);

  // Only-null or empty row groups everywhere: Absent.
  files = {file_with(ints, {{0, chunk(0, std::nullopt, std::nullopt)}, {5, chunk(5, std::nullopt, std::nullopt)}})};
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
  files = {file_with(text, {{1, chunk(0, Bytes{'b'}, Bytes{'c'})}})};
  EXPECT_EQ(footer_stats_of_files(files, {Field{"c", Kind::Str}})->at(0).min, FooterBound(FooterUnknown{}));
  files = {file_with(text, {{1, chunk(0, Bytes{'b'}, Bytes{'c'}, true)}, {1, chunk(0, Bytes{'a', 'z'}, Bytes{'c', 'a'}, true)}})};
  stats = footer_stats_of_files(files, {Field{"c", Kind::Str}});
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(std::string("az"))));
  EXPECT_EQ(stats->at(0).max, FooterBound(StatValue(std::string("ca"))));
  files = {file_with(ints, {{1, chunk(0, le64({3}), le64({4}))}, {1, chunk(0, std::nullopt, std::nullopt)}})};
  stats = footer_stats_of_files(files, wanted);
  EXPECT_EQ(stats->at(0).min, FooterBound(FooterUnknown{}));

  // The wanted name and kind must be in every file.
  EXPECT_EQ(failure_of(footer_stats_of_files(files, {Field{"zz", Kind::Int}})), format("column zz is not in the file"));
  EXPECT_EQ(failure_of(footer_stats_of_files(files, {Field{"c", Kind::Date}})), "type mismatch");
}


// --- File sets on disk ---------------------------------------------------------------------------

namespace on_disk {

// A file of one required INT64 column "n" in one row group of one PLAIN page, with statistics.
// `stored_values` may differ from the values the page claims, to damage it.
Bytes int64_file(const std::vector<int64_t>& values, int64_t min, int64_t max, size_t stored_values) {
  Bytes body;
  for (size_t i = 0; i < stored_values; ++i) {
    const Bytes value = le64({values[i]});
    body.insert(body.end(), value.begin(), value.end());
  }
  Bytes chunk;
  testing::append_page(chunk, {.type = 0, .uncompressed_size = static_cast<int64_t>(body.size()),
                               .num_values = static_cast<int64_t>(values.size())},
                       body);
  const int64_t rows = static_cast<int64_t>(values.size());
  testing::CompactWriter writer;
  writer.i32(1, 1);
  testing::write_schema(writer, {{"n", PARQUET_INT64, 0}});
  writer.i64(3, rows);
  writer.list(4, 12, 1).begin_element().list(1, 12, 1).begin_element().begin(3);
  writer.i32(4, 0).i64(7, static_cast<int64_t>(chunk.size())).i64(9, 4);
  const Bytes max_bytes = le64({max});
  const Bytes min_bytes = le64({min});
  writer.begin(12)
      .binary(5, std::string_view(reinterpret_cast<const char*>(max_bytes.data()), 8))
      .binary(6, std::string_view(reinterpret_cast<const char*>(min_bytes.data()), 8))
      .end();
  writer.end().end().i64(3, rows).end();
  writer.end();
  return testing::parquet_file(chunk, writer.bytes());
}

void write_file(const std::string& path, const Bytes& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

}  // namespace on_disk

TEST(ParquetScan, PrunedRowGroupsAreNeverReadAndNamesResolveAgainstTheFirstFile) {
  char pattern[] = "/tmp/parquet_scan_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  on_disk::write_file(root + "/a.parquet", on_disk::int64_file({1, 2, 3}, 1, 3, 3));
  // The second file's page is cut short: only reading it fails.
  on_disk::write_file(root + "/b.parquet", on_disk::int64_file({10, 11, 12}, 10, 12, 2));
  const Schema wanted = {Field{"n", Kind::Int}};

  EXPECT_EQ(failure_of(scan_parquet_files(root, wanted, {})), format(MSG_VALUES_TRUNCATED));
  const std::vector<ColumnBound> below_b = {ColumnBound{"n", std::nullopt, int64_t{5}, std::nullopt}};
  Result<std::vector<CellRef>> kept = scan_parquet_files(root, wanted, below_b);
  ASSERT_TRUE(kept.ok()) << failure_of(kept);
  EXPECT_EQ(flatten_vector_ints(kept->at(0).get()).values, (BlockVector<int64_t>{1, 2, 3}));
  const std::vector<ColumnBound> above_all = {ColumnBound{"n", int64_t{100}, std::nullopt, std::nullopt}};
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
  EXPECT_EQ(stats->at(0).non_null_count, 6u);
  EXPECT_EQ(stats->at(0).min, FooterBound(StatValue(int64_t{1})));
  EXPECT_EQ(stats->at(0).max, FooterBound(StatValue(int64_t{12})));

  std::remove((root + "/a.parquet").c_str());
  std::remove((root + "/b.parquet").c_str());
  ::rmdir(root.c_str());
}

}  // namespace
}  // namespace tarvik
