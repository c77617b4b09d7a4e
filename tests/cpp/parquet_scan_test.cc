// The Parquet scan state of the pipelines: chunk values and their vector forms, text views, the
// selected-row gather, dictionary predicates, and lazy columns over files on disk (density paths,
// pages read, damaged row counts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bitpack.h"
#include "io/parquet_chunk.h"
#include "io/parquet_predicates.h"
#include "io/parquet_text.h"
#include "io/parquet_thrift.h"
#include "parquet_fixtures.h"
#include "parquet_value_fixtures.h"
#include "pipeline/compute.h"
#include "pipeline/eval.h"
#include "program_fixtures.h"
#include "pipeline/source/parquet.h"
#include "runtime.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using namespace testing;

// Turns the encoded bytes of a dictionary page into the optional buffer that the decoders take.
// Tests without a dictionary pass std::nullopt instead, which is not the same as a buffer of zero
// bytes.
std::optional<PageBuffer> dictionary_page(const Bytes& bytes) { return PageBuffer::copy_of(bytes); }

// Reads the lanes without looking at validity, so a caller that cares about nulls has to check the
// validity bytes itself, as the nullable INT32 case below does.
std::vector<int64_t> vector_ints(const Vector& vector) {
  std::vector<int64_t> out;
  for (uint64_t i = 0; i < lane_count(vector); ++i) out.push_back(read_int_lane(vector, i));
  return out;
}

// Nulls come out as the marker "<null>", so a text column with that very value could not be told
// apart from a null here.
std::vector<std::string> vector_texts(const Vector& vector) {
  std::vector<std::string> out;
  char buffer[8];
  // The text is copied into a std::string before the next lane is read, because the same scratch
  // buffer is handed to read_str_lane on each turn of the loop.
  for (uint64_t i = 0; i < lane_count(vector); ++i)
    out.push_back(lane_is_null(vector, i) ? "<null>" : std::string(read_str_lane(vector, i, buffer)));
  return out;
}

// For input that has to decode: the expectation prints the decoder's error, and the value is then
// moved on into its vector form. Cases that should fail call decode_chunk_values directly and
// compare the error text.
Vector decoded_vector(const ParquetColumn& column, const std::optional<PageBuffer>& dictionary,
                      const std::vector<DataPage>& pages) {
  Result<ChunkValues> values = decode_chunk_values(column, dictionary, pages);
  EXPECT_TRUE(values.ok()) << failure_of(values);
  return chunk_values_into_vector(std::move(values).value(), column.kind);
}

// --- Chunk values and their vectors ----------------------------------------------------------------

TEST(ParquetChunkValues, VectorFormsFollowTheChunk) {
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  // Dictionary-coded from end to end: codes over the dictionary's views. Width 1, one bit-packed
  // group holding 1, 0, 1.
  const Bytes coded = {1, 0x03, 0x05};
  // In the coded page, 1 is the index width and 0x03 the run header: the low bit marks a
  // bit-packed run, and 3 >> 1 = 1 gives one group of eight. 0x05 is 0b101, read from the low bit
  // up as 1, 0, 1. The group has room for eight indices, so the page's value count of 3 decides
  // where reading stops.
  Vector dict = decoded_vector(text, dictionary_page(texts({"x", "y"})), {page_of(coded, 3, ENCODING_RLE_DICTIONARY)});
  ASSERT_EQ(dict.form(), LaneForm::DictStr);
  const auto& lanes = std::get<DictStrLanes>(dict.lanes);
  EXPECT_EQ(std::vector<uint32_t>(lanes.codes.begin(), lanes.codes.end()), (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_EQ(vector_texts(dict), (std::vector<std::string>{"y", "x", "y"}));
  EXPECT_FALSE(dict.validity.has_value());
  // Compared with a text once per dictionary entry, though the dictionary has no cell.
  const Vector y{ConstLanes{3, ConstValue::of_str("y")}, std::nullopt, Kind::Str};
  // The column holds "y", "x", "y", so comparing it for equality with a constant "y" should give
  // true, false, true. The result is optional because the comparison may decline the pair of lane
  // forms.
  std::optional<Vector> equal = compare_vector_pair(CmpOp::Eq, dict, y, 3);
  ASSERT_TRUE(equal.has_value());
  // The three booleans are rewrapped as integer lanes so that vector_ints can turn them into a
  // plain vector, which gives a readable message on failure.
  EXPECT_EQ(vector_ints(Vector{IntLanes{{read_bool_lane(*equal, 0), read_bool_lane(*equal, 1), read_bool_lane(*equal, 2)}},
                           std::nullopt, Kind::Int}),
            (std::vector<int64_t>{1, 0, 1}));
  // One PLAIN page among coded ones: views.
  Vector mixed = decoded_vector(text, dictionary_page(texts({"x", "y"})),
                                {page_of(coded, 3, ENCODING_RLE_DICTIONARY), page_of(texts({"plain"}), 1)});
  // The form is chosen for the chunk as a whole: a single PLAIN page has no codes to offer, so the
  // three coded rows before it become views too.
  ASSERT_EQ(mixed.form(), LaneForm::Views);
  EXPECT_EQ(vector_texts(mixed), (std::vector<std::string>{"y", "x", "y", "plain"}));
  // A dictionary and no data page: an empty dictionary-coded vector that still holds every entry.
  Vector empty = decoded_vector(text, dictionary_page(texts({"a", "b", "c"})), {});
  ASSERT_EQ(empty.form(), LaneForm::DictStr);
  EXPECT_EQ(std::get<ViewsLanes>(std::get<DictStrLanes>(empty.lanes).dictionary->lanes).views.rows(), 3u);

  // Null-free INT32: narrow lanes; one null row widens them and keeps the validity.
  const ParquetColumn int32 = column_of(PARQUET_INT32, Kind::Date, true);
  // The column is required here, so the page is just three little-endian values with no level
  // section in front. The expected base 5 is the smallest of 7, 5 and 9.
  Vector narrow = decoded_vector(column_of(PARQUET_INT32, Kind::Date), std::nullopt, {page_of(le32({7, 5, 9}), 3)});
  ASSERT_EQ(narrow.form(), LaneForm::For);
  EXPECT_EQ(narrow.kind, Kind::Date);
  EXPECT_EQ(std::get<ForLanes>(narrow.lanes).base, 5);
  EXPECT_EQ(vector_ints(narrow), (std::vector<int64_t>{7, 5, 9}));
  // Levels 1, 0, 1 (bit-packed group of width 1: 0b101).
  Vector nulled = decoded_vector(int32, std::nullopt, {page_of(concat({v1_levels({0x03, 0x05}), le32({7, 9})}), 3)});
  // Two values are stored for three rows, since a null takes no space in the value section. The
  // decoder has to spread 7 and 9 over rows 0 and 2, which the levels mark as present.
  ASSERT_EQ(nulled.form(), LaneForm::Int);
  ASSERT_TRUE(nulled.validity.has_value());
  EXPECT_EQ(std::vector<uint8_t>(nulled.validity->begin(), nulled.validity->end()), (std::vector<uint8_t>{1, 0, 1}));
  // Floats without a null carry no validity.
  Vector floats = decoded_vector(column_of(PARQUET_DOUBLE, Kind::Float), std::nullopt, {page_of(le64({0, 0}), 2)});
  EXPECT_EQ(floats.form(), LaneForm::Float);
  EXPECT_FALSE(floats.validity.has_value());

  // Failures: a code equal to the entry count, and a dictionary-coded Bool chunk.
  EXPECT_EQ(failure_of(decode_chunk_values(text, dictionary_page(texts({"x"})), std::vector<DataPage>{page_of({1, 0x02, 0x01}, 1, 8)})),
            "shape mismatch");
  // The page itself is PLAIN. The presence of a dictionary is enough for a Bool chunk to be
  // refused, and with its own message rather than a shape mismatch.
  EXPECT_EQ(failure_of(decode_chunk_values(column_of(PARQUET_BOOLEAN, Kind::Bool), dictionary_page(Bytes(8, 0)),
                                           std::vector<DataPage>{page_of(Bytes{1}, 1)})),
            format(MSG_DICT_BOOLS));
}

// Covers the two shapes of a string view and what has to stay alive for them. A view that is not
// inline holds an address, so the buffer it points into must be in the keep list for as long as
// the views are used.
TEST(ParquetTextViews, InlineAndPointerViewsKeepTheirBuffers) {
  const std::string twenty = "twenty bytes of text";
  const std::vector<DataPage> plain = {page_of(texts({"abc", twenty, "twelve bytes", "thirteen byte"}), 4)};
  Result<StrViews> views = decode_text_chunk_views(std::nullopt, plain, false);
  ASSERT_TRUE(views.ok()) << failure_of(views);
  EXPECT_EQ(views->keep.size(), 1u);  // the page buffer, once
  // The lengths straddle the inline limit: "abc" and the 12-byte text sit inside their views,
  // while the 13-byte and 20-byte texts are reached through a pointer.
  EXPECT_TRUE(views->views[0].is_inline());
  EXPECT_FALSE(views->views[1].is_inline());
  EXPECT_TRUE(views->views[2].is_inline());
  EXPECT_FALSE(views->views[3].is_inline());
  EXPECT_EQ(*get_str_view(*views, 1), twenty);
  // The long view points into the page buffer itself.
  const uint8_t* page_bytes = plain[0].bytes->data();
  // PLAIN text puts a 4-byte length before each string. The second string therefore starts at 4 +
  // 3 + 4 = 11: the first length, the bytes of "abc", then its own length. Equality with that
  // address shows that the bytes were not copied.
  EXPECT_EQ(views->views[1].position(), reinterpret_cast<uint64_t>(page_bytes + 4 + 3 + 4));

  // Levels 0, 1, 0 around one string: null views of 16 zero bytes.
  Result<StrViews> nulled =
      decode_text_chunk_views(std::nullopt, std::vector<DataPage>{page_of(concat({v1_levels({0x03, 0x02}), texts({"mid"})}), 3)}, true);
  ASSERT_TRUE(nulled.ok()) << failure_of(nulled);
  // The level byte 0x02 is 0b010, so the middle row alone is present and takes the one stored
  // string. Validity has one byte per row.
  EXPECT_EQ(std::vector<uint8_t>(nulled->validity.begin(), nulled->validity.end()), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(nulled->views[0].length, 0u);

  // Dictionary indices 1, 0, 1 over "x", "y": the dictionary copy is the only buffer kept.
  Result<StrViews> coded =
      decode_text_chunk_views(dictionary_page(texts({"x", "y"})), std::vector<DataPage>{page_of({1, 0x03, 0x05}, 3, 8)}, false);
  ASSERT_TRUE(coded.ok()) << failure_of(coded);
  // Nothing refers to the index page once its indices are resolved, so its buffer need not be
  // kept.
  EXPECT_EQ(coded->keep.size(), 1u);
  EXPECT_EQ(*get_str_view(*coded, 0), "y");
  EXPECT_EQ(*get_str_view(*coded, 1), "x");
  // An empty dictionary and one present value; no pages at all.
  EXPECT_EQ(failure_of(decode_text_chunk_views(dictionary_page({}), std::vector<DataPage>{page_of({1, 0x02, 0x00}, 1, 8)}, false)),
            "shape mismatch");
  // Without pages the result is a success with no rows, not an error, even though no dictionary is
  // given either.
  EXPECT_EQ(decode_text_chunk_views(std::nullopt, {}, false)->rows(), 0u);
}

// --- The selected-row gather -------------------------------------------------------------------------

// Dictionary [10, 20, 30]: an RLE run of 3 x index 2, then one bit-packed group at width 2 holding
// 1, 0, 1, 1, 0, 0, 0, 0.
DataPage runs_page(uint8_t rle_index = 2) { return page_of({2, 0x06, rle_index, 0x03, 0x51, 0x00}, 11, 8); }

// One call of gather_numeric_rows. The runs_page cases read width 2, then 0x06 (low bit 0, so an
// RLE run of 6 >> 1 = 3) and 0x03 (one bit-packed group). 0x51 is 0b01010001, which yields 1, 0,
// 1, 1 in pairs from the low end. Over the dictionary 10, 20, 30, rows 0 to 2 hold 30, row 3 holds
// 20 and row 4 holds 10.
struct GatherCase {
  const char* name;
  std::vector<DataPage> pages;
  ParquetColumn column;
  std::optional<ParquetDict> dictionary;
  // Row numbers count through all pages of the case in order, not within one page. With two pages
  // of two rows each, row 2 is the first row of the second page.
  std::vector<uint32_t> rows;
  std::string outcome;  // "declined", an error, or the values joined by spaces
};

// Folds the three possible results into one string so that a table can state them: an error gives
// its text, a success without values means the gather declined and the caller must take another
// path, and otherwise the values are listed. An empty string is thus a successful gather of no
// rows.
std::string gather_outcome(const GatherCase& c) {
  std::vector<PageAt> listed;
  uint64_t first = 0;
  // Each page is paired with the number of its first row, a running sum of the value counts before
  // it. The entries point into the case's own page vector, which outlives the call.
  for (const DataPage& page : c.pages) {
    listed.push_back(PageAt{&page, first});
    first += static_cast<uint64_t>(page.num_values);
  }
  Result<std::optional<ChunkValues>> gathered =
      gather_numeric_rows(listed, c.column, c.dictionary ? &*c.dictionary : nullptr, c.rows);
  if (!gathered) return gathered.error().to_string();
  if (!*gathered) return "declined";
  std::string out;
  // The gathered values go through the same conversion as a whole chunk, so the comparison also
  // covers the lane form picked for them.
  const Vector vector = chunk_values_into_vector(std::move(**gathered), c.column.kind);
  for (uint64_t i = 0; i < lane_count(vector); ++i) {
    if (!out.empty()) out += ' ';
    if (vector.form() == LaneForm::Float) {
      // std::to_string prints six decimals, which is why the FLOAT case expects "1.500000".
      out += std::to_string(read_float_lane(vector, i));
    } else {
      out += std::to_string(read_int_lane(vector, i));
    }
  }
  return out;
}

TEST(ParquetGather, NumericRowsFromPlainAndDictionaryPages) {
  const ParquetColumn int64 = column_of(PARQUET_INT64, Kind::Int);
  const ParquetDict tens = BlockVector<int64_t>{10, 20, 30};
  // Three rows holding 1, null, 2: the level bits 1, 0, 1 leave the middle row without a value. As
  // the second page of a case it covers rows 3 to 5, so row 4 is the null one.
  const DataPage two_nulls = page_of(concat({v1_levels({0x03, 0x05}), le64({1, 2})}), 3);
  // Index errors count just for requested rows: the run of index 3 lies past the three entries,
  // yet rows 3 and 4 still read. Likewise a null matters in a page that is asked for and not in
  // one that is skipped. In the overflow case 2^61 values of 8 bytes make 2^64, which wraps to 0
  // in 64 bits and would seem to fit the page, so the size check must not rely on the plain
  // product.
  const std::vector<GatherCase> cases = {
      {"runs: rows 1 and 3", {runs_page()}, int64, tens, {1, 3}, "30 20"},
      {"runs: rows 3 and 4", {runs_page()}, int64, tens, {3, 4}, "20 10"},
      {"RLE index 3 outside the requested rows", {runs_page(3)}, int64, tens, {3, 4}, "20 10"},
      {"RLE index 3 inside them", {runs_page(3)}, int64, tens, {1}, "shape mismatch"},
      {"width 0", {page_of({0, 0x08, 0x00}, 4, 8)}, int64, tens, {0, 3}, "10 10"},
      {"runs end before the last row", {page_of({2, 0x06, 0x02}, 11, 8)}, int64, tens, {5}, format(MSG_METADATA_TRUNCATED)},
      {"index width 33", {page_of({33, 0x02, 0, 0, 0, 0, 0}, 1, 8)}, int64, tens, {0},
       format("dictionary index width 33 is out of range")},
      {"no dictionary", {runs_page()}, int64, std::nullopt, {1}, "declined"},
      {"no rows", {runs_page()}, int64, tens, {}, ""},
      {"a null in a requested page", {page_of(concat({v1_levels({0x06, 0x01}), le64({1, 2, 3})}), 3), two_nulls}, column_of(PARQUET_INT64, Kind::Int, true),
       std::nullopt, {0, 4}, "declined"},
      {"a null outside the requested pages", {page_of(concat({v1_levels({0x06, 0x01}), le64({1, 2, 3})}), 3), two_nulls},
       column_of(PARQUET_INT64, Kind::Int, true), std::nullopt, {1}, "2"},
      {"Unsigned32", {page_of(le32({-1, 5}), 2)}, column_of(PARQUET_INT32, Kind::Int, false, ValueConv::unsigned32()),
       std::nullopt, {0}, "4294967295"},
      {"scaled timestamps", {page_of(le64({1, 2}), 2)},
       column_of(PARQUET_INT64, Kind::Timestamp, false, ValueConv::scale_by(1'000'000)), std::nullopt, {1}, "2000000"},
      {"FLOAT widened", {page_of(Bytes{0, 0, 0xC0, 0x3F}, 1)}, column_of(PARQUET_FLOAT, Kind::Float), std::nullopt, {0},
       "1.500000"},
      {"rows over two pages", {page_of(le64({1, 2}), 2), page_of(le64({3, 4}), 2)}, int64, std::nullopt, {1, 2}, "2 3"},
      {"PLAIN page shorter than its count", {page_of(le64({1}), 2)}, int64, std::nullopt, {0}, format(MSG_VALUES_TRUNCATED)},
      {"count times width overflows", {page_of(le64({1}), int64_t{1} << 61)}, int64, std::nullopt, {0},
       format(MSG_VALUES_TRUNCATED)},
      {"Bool", {page_of(Bytes{1}, 1)}, column_of(PARQUET_BOOLEAN, Kind::Bool), std::nullopt, {0}, "declined"},
  };
  // The case name is attached to the expectation because all cases share this one line.
  for (const GatherCase& c : cases) EXPECT_EQ(gather_outcome(c), c.outcome) << c.name;

  // A page whose first row plus count overflows declines instead of reading.
  const DataPage page = page_of(le64({1, 2}), 2);
  // The largest uint64 plus the page's two rows wraps to 1, so an end computed without a check
  // would appear to lie after row 0. Declining, rather than failing, leaves the choice of another
  // path to the caller.
  const std::vector<PageAt> far = {PageAt{&page, std::numeric_limits<uint64_t>::max()}};
  const std::vector<uint32_t> row = {0};
  Result<std::optional<ChunkValues>> declined = gather_numeric_rows(far, int64, nullptr, row);
  ASSERT_TRUE(declined.ok());
  EXPECT_FALSE(declined->has_value());
}

// --- Dictionary predicates ---------------------------------------------------------------------------

EncodedComparison encoded_cmp(CmpOp op, ConstValue literal) { return EncodedComparison{static_cast<uint8_t>(op), literal}; }

// Keeps "no dictionary" apart from "a dictionary of no bytes": std::nullopt leaves the field
// unset, while an empty Bytes still sets it. Both appear in the cases below.
std::shared_ptr<const ChunkPages> chunk_with(std::optional<Bytes> dictionary, std::vector<DataPage> pages) {
  auto chunk = std::make_shared<ChunkPages>();
  if (dictionary) chunk->dictionary = PageBuffer::copy_of(*dictionary);
  chunk->pages = std::move(pages);
  return chunk;
}

// The answer is nested: an empty outer optional means the predicates cannot be answered from the
// dictionary, and the inner Result tells a damaged chunk from a mask. Declining is not an error.
std::string predicate_outcome(const ChunkPages& chunk, const ParquetColumn& column,
                              const std::vector<EncodedComparison>& comparisons) {
  std::optional<Result<BlockVector<uint8_t>>> answer = eval_dict_predicates(chunk, column, comparisons);
  if (!answer) return "declined";
  if (!*answer) return answer->error().to_string();
  std::string out;
  // Each mask byte becomes a digit, so the expected strings read as one character per row. A byte
  // other than 0 or 1 would show up as another character.
  for (uint8_t byte : **answer) out += static_cast<char>('0' + byte);
  return out;
}

TEST(ParquetDictPredicates, AnswersDeclinesAndFailures) {
  const ParquetColumn int64 = column_of(PARQUET_INT64, Kind::Int);
  const ParquetColumn nullable = column_of(PARQUET_INT64, Kind::Int, true);
  // Three entries, so the valid indices are 0 to 2; the failure cases use index 3, the first one
  // past the end.
  const Bytes fives = le64({5, 7, 9});
  // Indices 1, 0, 2, 1 in one bit-packed group at width 2.
  const DataPage indices = page_of({2, 0x03, 0x61, 0x00}, 4, 8);
  // The comparisons are combined with and. Over 5, 7, 9 just the middle entry passes, giving the
  // table 0, 1, 0, and indices 1, 0, 2, 1 map through it to 1, 0, 0, 1.
  const std::vector<EncodedComparison> between = {encoded_cmp(CmpOp::Ge, ConstValue::of_int(6)),
                                                  encoded_cmp(CmpOp::Lt, ConstValue::of_int(9))};
  // No entry is above 100, so the answer is all zeros whatever the indices are. The case pairs
  // this with an index section of a single 0xFF byte and still expects zeros, so the section must
  // not be decoded once the table has no match.
  const std::vector<EncodedComparison> above = {encoded_cmp(CmpOp::Gt, ConstValue::of_int(100))};
  const double nan = std::nan("");
  // The doubles are passed as their 64-bit patterns because the byte helper takes integers. A NaN
  // compares false under Eq, Le and Ge and true under Ne, so the row of index 0 passes the Ne case
  // alone.
  const Bytes nan_dict = concat({le64({std::bit_cast<int64_t>(nan)}), le64({std::bit_cast<int64_t>(1.5)})});
  const ParquetColumn doubles = column_of(PARQUET_DOUBLE, Kind::Float);
  const DataPage both = page_of({1, 0x03, 0x02}, 2, 8);  // indices 0 (NaN), 1 (1.5)
  struct Case {
    const char* name;
    std::shared_ptr<const ChunkPages> chunk;
    ParquetColumn column;
    std::vector<EncodedComparison> comparisons;
    std::string outcome;
  };
  // A null row answers 0 even for Ne: levels 1, 0, 1 with values 9 and 5 give "101" against Ne 7.
  // A Float literal on an Int column declines even when the dictionary is empty, so the types are
  // judged before any entry is compared. In the truncated case 0x05 announces two groups, 4 bytes
  // at width 2, and one byte follows.
  const std::vector<Case> cases = {
      {"Ge 6 and Lt 9", chunk_with(fives, {indices}), int64, between, "1001"},
      {"Gt 100 over a damaged section", chunk_with(fives, {page_of({0xFF}, 4, 8)}), int64, above, "0000"},
      {"Float literal on Int", chunk_with(fives, {indices}), int64, {encoded_cmp(CmpOp::Gt, ConstValue::of_float(1))}, "declined"},
      {"Float literal, empty dictionary", chunk_with(Bytes{}, {}), int64, {encoded_cmp(CmpOp::Gt, ConstValue::of_float(1))},
       "declined"},
      {"NaN Ne 1.5", chunk_with(nan_dict, {both}), doubles, {encoded_cmp(CmpOp::Ne, ConstValue::of_float(1.5))}, "10"},
      {"NaN Eq", chunk_with(nan_dict, {both}), doubles, {encoded_cmp(CmpOp::Eq, ConstValue::of_float(1.5))}, "01"},
      {"NaN Le", chunk_with(nan_dict, {both}), doubles, {encoded_cmp(CmpOp::Le, ConstValue::of_float(1.5))}, "01"},
      {"NaN Ge", chunk_with(nan_dict, {both}), doubles, {encoded_cmp(CmpOp::Ge, ConstValue::of_float(-1e300))}, "01"},
      // Levels 1, 0, 1 with indices 2, 0 against the table [1, 0, 1].
      {"levels", chunk_with(fives, {page_of(concat({v1_levels({0x03, 0x05}), {2, 0x03, 0x02, 0x00}}), 3, 8)}), nullable,
       {encoded_cmp(CmpOp::Ne, ConstValue::of_int(7))}, "101"},
      {"no predicates give the validity",
       chunk_with(fives, {page_of(concat({v1_levels({0x03, 0x05}), {2, 0x03, 0x02, 0x00}}), 3, 8)}), nullable, {}, "101"},
      {"width 0", chunk_with(fives, {page_of({0, 0x06, 0x00}, 3, 8)}), int64, {encoded_cmp(CmpOp::Lt, ConstValue::of_int(6))},
       "111"},
      {"RLE value equal to the length", chunk_with(fives, {page_of({2, 0x08, 0x03}, 4, 8)}), int64, between,
       "shape mismatch"},
      {"bit-packed run past the bytes", chunk_with(fives, {page_of({2, 0x05, 0x61}, 4, 8)}), int64, between,
       format(MSG_RUN_TRUNCATED)},
      {"index width 33", chunk_with(fives, {page_of({33, 0x08, 0, 0, 0, 0, 0}, 4, 8)}), int64, between,
       format("dictionary index width 33 is out of range")},
      {"index width 65", chunk_with(fives, {page_of({65, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4, 8)}), int64, between,
       format("dictionary index width 65 is out of range")},
      {"no data pages", chunk_with(fives, {}), int64, between, ""},
      {"Str", chunk_with(texts({"a"}), {page_of({0, 0x02, 0x00}, 1, 8)}), column_of(PARQUET_BYTE_ARRAY, Kind::Str), {},
       "declined"},
      {"no dictionary", chunk_with(std::nullopt, {page_of(le64({5}), 1)}), int64, between, "declined"},
      {"a PLAIN page", chunk_with(fives, {indices, page_of(le64({5}), 1)}), int64, between, "declined"},
      {"dictionary-coded Bool", chunk_with(Bytes(8, 0), {page_of({1, 0x02, 0x00}, 1, 8)}),
       column_of(PARQUET_BOOLEAN, Kind::Bool), {}, format(MSG_DICT_BOOLS)},
  };
  for (const Case& c : cases) EXPECT_EQ(predicate_outcome(*c.chunk, c.column, c.comparisons), c.outcome) << c.name;
}

// Checks the bulk mapping of a packed run against a plain bit-by-bit reference, because unpacking
// crosses byte boundaries differently at each width from 1 to 32.
TEST(ParquetDictPredicates, PackedRunsMapLikeSingleReadsAtEveryWidth) {
  // The fixed seed makes a failure repeat with the same values on each run.
  std::mt19937_64 random(81);
  for (uint32_t width = 1; width <= 32; ++width) {
    // From width 12 up the table stays at 4096 entries; a full table for 32 bits would need 2^32
    // bytes. The wider runs thus have zeros in their upper bits, which still tests where each
    // value starts and ends.
    const uint64_t entries = width >= 12 ? 4096 : (uint64_t{1} << width);
    std::vector<uint8_t> table(entries);
    for (uint8_t& byte : table) byte = random() & 1;
    for (uint64_t groups : {1u, 5u, 9u}) {
      Bytes run(groups * width);
      // Takes off 0 to 7 values, so the run often ends inside its last group. The bytes for the
      // full groups are there all the same, and the mapping must stop at the count rather than at
      // the end of the bytes.
      const uint64_t count = groups * 8 - random() % 8;
      for (uint64_t k = 0; k < count; ++k) {
        const uint64_t value = random() % entries;
        for (uint32_t bit = 0; bit < width; ++bit) {
          // Values are packed from the low bit up without gaps, value k starting at bit k * width.
          // At width 3, value 3 starts at bit 9, which is bit 1 of byte 1.
          if ((value >> bit) & 1) run[(k * width + bit) / 8] |= static_cast<uint8_t>(1u << ((k * width + bit) % 8));
        }
      }
      BlockVector<uint8_t> mapped;
      // The return value reports whether every index had an entry and the run could be read; the
      // mapped bytes are appended to the output in row order.
      ASSERT_TRUE(append_packed_run_mapped(run, width, count, table, mapped)) << width;
      ASSERT_EQ(mapped.size(), count);
      for (uint64_t k = 0; k < count; ++k) {
        ASSERT_EQ(mapped[k], table[read_bits(run, width, width_mask(width), k * width)]) << width << " " << k;
      }
    }
    // A value past the table fails.
    const Bytes ones(4 * width, 0xFF);
    BlockVector<uint8_t> out;
    // 4 * width bytes hold exactly 32 values, all with each bit set. The table's single entry
    // accepts index 0 alone, so even width 1, where the value is 1, has to fail.
    EXPECT_FALSE(append_packed_run_mapped(ones, width, 32, std::vector<uint8_t>(1), out)) << width;
  }
  BlockVector<uint8_t> out;
  // 33 bytes are enough for eight values of 33 bits and all of them are index 0, so the width is
  // the one reason for failing.
  EXPECT_FALSE(append_packed_run_mapped(Bytes(33), 33, 8, std::vector<uint8_t>(2), out));
  // At width 0 no bytes are read and each index is 0. That needs at least one entry: an empty
  // table fails, and a table of one repeats its byte.
  EXPECT_FALSE(append_packed_run_mapped({}, 0, 1, {}, out));
  EXPECT_TRUE(append_packed_run_mapped({}, 0, 3, std::vector<uint8_t>{1}, out));
  // The two failed calls above used the same output, so a size of 3 also shows that they left
  // nothing behind in it.
  EXPECT_EQ(out.size(), 3u);
}

// --- Lazy columns over files on disk -----------------------------------------------------------------

// A file of one required INT64 column "n" of `rows` values 3 * i in PLAIN pages of `page_rows`,
// whose row group states `stated_rows`.
Bytes paged_file(int64_t rows, int64_t page_rows, int64_t stated_rows) {
  Bytes chunk;
  // The last page takes what is left when the rows do not divide evenly. Each page is a separate
  // data page, so the tests can count how many a read decompresses.
  for (int64_t start = 0; start < rows; start += page_rows) {
    Bytes body;
    const int64_t count = std::min(page_rows, rows - start);
    for (int64_t i = start; i < start + count; ++i) {
      const Bytes value = le64({3 * i});
      body.insert(body.end(), value.begin(), value.end());
    }
    append_page(chunk, {.type = 0, .uncompressed_size = static_cast<int64_t>(body.size()), .num_values = count}, body);
  }
  // The chunk starts at offset 4, right behind the 4-byte magic at the head of a Parquet file. The
  // stated row count is passed through unchecked so that tests can make the footer disagree with
  // the pages.
  return parquet_file(chunk, file_metadata({{"n", PARQUET_INT64, 0}}, {ChunkSpec{4, static_cast<int64_t>(chunk.size())}},
                                           stated_rows));
}

// Gives each test a temporary directory of its own with one file in it. The usual order is write,
// then column, which opens the file and returns its lazy column; a later write replaces the file,
// and column must be called again to see it.
class ParquetLazyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/parquet_lazy_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The file goes first, because rmdir removes nothing but an empty directory.
    std::remove(path().c_str());
    ::rmdir(root_.c_str());
  }
  std::string path() const { return root_ + "/t.parquet"; }
  // Opening with "wb" empties an existing file, so a test may write several times. The file is
  // closed before returning, which flushes the bytes before a source opens the path.
  void write(const Bytes& bytes) const {
    FILE* file = std::fopen(path().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
  }
  // Column "n" of the first morsel.
  std::shared_ptr<const LazyParquetColumn> column() {
    // Each call opens the file anew, so the returned column starts without cached pages. Tests
    // rely on this when they compare paths: a column that has been read whole would answer from
    // its cache.
    Result<std::unique_ptr<ParquetSource>> source = open_parquet_source(path(), {Field{"n", Kind::Int}}, {});
    EXPECT_TRUE(source.ok()) << failure_of(source);
    source_ = std::move(source).value();
    Result<Batch> batch = source_->read_morsel(0);
    EXPECT_TRUE(batch.ok()) << failure_of(batch);
    const ColumnRef& ref = std::get<ColumnRef>(batch->columns[0]);
    return std::shared_ptr<const LazyParquetColumn>(ref_storage(ref));
  }
  // Returns a typed pointer to the storage behind a column reference, so that tests can reach the
  // lazy column's own methods. The batch it came from may be gone by the time the pointer is used.
  static std::shared_ptr<const LazyParquetColumn> ref_storage(const ColumnRef& ref) {
    // The batch's reference stays alive through the aliasing pointer's owner.
    auto owner = std::make_shared<ColumnRef>(ref);
    // The result points at the storage but shares ownership of the copied reference. The
    // dynamic_cast gives null if the column is held in some other storage type.
    return std::shared_ptr<const LazyParquetColumn>(owner, dynamic_cast<const LazyParquetColumn*>(&**owner));
  }

  // A member, so that it can call write and column; its body comes after mixed_file, which it
  // needs.
  void sparse_takes_match_the_whole_chunk();

  std::string root_;
  // Holds the source opened by the latest call of column, and so replaces the one before it.
  std::unique_ptr<ParquetSource> source_;
};

// Row numbers 0, step, 2 * step and so on, in ascending order: count 3 and step 7 give 0, 7, 14. A
// count of 0 gives no rows.
std::vector<uint32_t> spaced_rows(uint32_t count, uint32_t step) {
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < count; ++i) rows.push_back(i * step);
  return rows;
}

// Fits files made by paged_file, where row r holds 3 * r; the expected values follow from the row
// numbers without reading the file a second time. mixed_file needs its own comparison.
void expect_selected_rows(const Result<Vector>& vector, const std::vector<uint32_t>& rows) {
  ASSERT_TRUE(vector.ok()) << failure_of(vector);
  std::vector<int64_t> expected;
  for (uint32_t row : rows) expected.push_back(3 * int64_t{row});
  EXPECT_EQ(vector_ints(*vector), expected);
}

// The path depends on the share of the chunk's rows that a take asks for. Of 4000 rows, 1000 (a
// quarter) still read sparsely, 1001 do not, and 2001 (just over half) decode the chunk whole. The
// sparse takes leave nothing cached, while the other two keep the pages.
TEST_F(ParquetLazyFile, TakesChooseTheirPathByDensity) {
  write(paged_file(4000, 1000, 4000));
  struct Case {
    uint32_t rows;
    TakePath path;
    bool cached;
  };
  for (const Case& c : {Case{0, TakePath::Sparse, false}, Case{1000, TakePath::Sparse, false},
                        Case{1001, TakePath::CachedGather, true}, Case{2001, TakePath::Dense, true}}) {
    // A new column for each case, since pages cached by one take would change the path of the
    // next.
    auto lazy = column();
    const uint64_t before = decompressed_data_pages();
    const std::vector<uint32_t> rows = spaced_rows(c.rows, 1);
    expect_selected_rows(lazy->gather_rows(rows), rows);
    EXPECT_EQ(lazy->last_take_path(), c.path) << c.rows;
    EXPECT_EQ(lazy->pages_cached(), c.cached) << c.rows;
    // A take of no rows must not touch the pages, although it is reported as sparse.
    if (c.rows == 0) EXPECT_EQ(decompressed_data_pages(), before);
  }
  // After a whole read the pages are cached: a few rows come from them, without reading again.
  auto lazy = column();
  ASSERT_TRUE(lazy->to_vector().ok());
  // Two rows of 4000 would be sparse by their share alone; cached pages take precedence, and the
  // unchanged page counter proves that nothing was decompressed again.
  const uint64_t before = decompressed_data_pages();
  expect_selected_rows(lazy->gather_rows(std::vector<uint32_t>{5, 3999}), {5, 3999});
  EXPECT_EQ(lazy->last_take_path(), TakePath::CachedGather);
  EXPECT_EQ(decompressed_data_pages(), before);
  // Rows out of order take the whole-chunk path.
  expect_selected_rows(lazy->gather_rows(std::vector<uint32_t>{7, 2}), {7, 2});
  EXPECT_EQ(lazy->last_take_path(), TakePath::Dense);
}

TEST_F(ParquetLazyFile, SparseReadsDecompressOnlyThePagesOfTheRows) {
  write(paged_file(10000, 1000, 10000));
  // One worker walks the pages itself; more share the pages of a sparse take among the pool.
  for (const uint64_t workers : {1, 4}) {
    // Sets the number of workers for as long as the object lives, here one turn of the loop.
    const testing::WorkersFor configured(workers);
    auto lazy = column();
    const uint64_t before = decompressed_data_pages();
    // With 1000 rows to a page, row 0 lies in page 0 and row 5000 in page 5, so two of the ten
    // pages are enough.
    expect_selected_rows(lazy->gather_rows(std::vector<uint32_t>{0, 5000}), {0, 5000});
    EXPECT_EQ(decompressed_data_pages() - before, 2u) << workers;  // the first and the sixth page
    // 2500 of 10000 rows is exactly a quarter, the largest share that the density test shows as
    // sparse. The last row is 7497, so the take spans the first eight pages.
    const std::vector<uint32_t> every_third = spaced_rows(2500, 3);
    expect_selected_rows(column()->gather_rows(every_third), every_third);
  }
  auto lazy = column();
  uint64_t before = 0;

  // A gatherer reads sparsely up to one row in 512: 19 rows of the first page read one page, 20
  // rows read the whole chunk.
  const std::unique_ptr<GatherHandle> gatherer = lazy->clone_boxed();
  before = decompressed_data_pages();
  expect_selected_rows(gatherer->gather_rows(spaced_rows(19, 7)), spaced_rows(19, 7));
  EXPECT_EQ(decompressed_data_pages() - before, 1u);
  before = decompressed_data_pages();
  // The 20 rows end at row 133 and so still lie in the first page. All ten pages are read because
  // the number of rows picks the path, not where they lie.
  expect_selected_rows(gatherer->gather_rows(spaced_rows(20, 7)), spaced_rows(20, 7));
  EXPECT_EQ(decompressed_data_pages() - before, 10u);
  EXPECT_FALSE(lazy->clone_ref());
}

// A chunk of a dictionary page, dictionary-coded pages of `page_rows` rows (entry i % 4 at row i)
// and one PLAIN page of 3 * row; `bad_index` puts an index past the dictionary at row 1503 of
// pages of 1000 rows, `second_dictionary` a second dictionary page after the first coded page.
Bytes mixed_file(int64_t page_rows, bool bad_index, bool second_dictionary = false) {
  Bytes chunk;
  append_page(chunk, {.type = 2, .uncompressed_size = 32, .num_values = 4}, le64({100, 200, 300, 400}));
  int64_t row = 0;
  // Three coded pages of four rows in a cycle. Two bits would do for four entries; the third makes
  // room for the index 6 that bad_index plants.
  for (int page = 0; page < 3; ++page) {
    // Width 3, one bit-packed run of page_rows / 8 groups.
    Bytes body = {3};
    // The number of groups shifted left by one, with the low bit marking a bit-packed run.
    // page_rows must be a multiple of 8, or the groups and the packed bytes would not cover the
    // page.
    const uint64_t header = static_cast<uint64_t>(page_rows / 8) << 1 | 1;
    // Writes the header as a varint, seven bits to a byte with the high bit set while more follow.
    // For 1000 rows there are 125 groups and the header is 251, written as 0xFB, 0x01.
    for (uint64_t rest = header; ; rest >>= 7) {
      body.push_back(static_cast<uint8_t>((rest & 0x7F) | (rest >= 0x80 ? 0x80 : 0)));
      if (rest < 0x80) break;
    }
    Bytes packed(static_cast<size_t>(page_rows * 3 / 8), 0);
    for (int64_t i = 0; i < page_rows; ++i) {
      // In page 1 at offset 1000 / 2 + 3 = 503 this is row 1503, and 6 is past the four entries.
      // The other rows use their row number modulo 4.
      const uint64_t index = bad_index && page == 1 && i == page_rows / 2 + 3 ? 6 : static_cast<uint64_t>((row + i) % 4);
      for (int bit = 0; bit < 3; ++bit)
        if (index >> bit & 1) packed[static_cast<size_t>((i * 3 + bit) / 8)] |= static_cast<uint8_t>(1u << ((i * 3 + bit) % 8));
    }
    body.insert(body.end(), packed.begin(), packed.end());
    append_page(chunk, {.type = 0, .uncompressed_size = static_cast<int64_t>(body.size()), .num_values = page_rows, .encoding = 8},
                body);
    // Placed after the first coded page, so one page precedes the second dictionary and two follow
    // it.
    if (second_dictionary && page == 0)
      append_page(chunk, {.type = 2, .uncompressed_size = 32, .num_values = 4}, le64({1, 2, 3, 4}));
    row += page_rows;
  }
  // The PLAIN page covers the last quarter, rows 3000 to 3999 for pages of 1000, and holds 3 * row
  // instead of dictionary entries.
  Bytes plain;
  for (int64_t i = row; i < row + page_rows; ++i) {
    const Bytes value = le64({3 * i});
    plain.insert(plain.end(), value.begin(), value.end());
  }
  append_page(chunk, {.type = 0, .uncompressed_size = static_cast<int64_t>(plain.size()), .num_values = page_rows}, plain);
  return parquet_file(chunk, file_metadata({{"n", PARQUET_INT64, 0}}, {ChunkSpec{4, static_cast<int64_t>(chunk.size())}},
                                           4 * page_rows));
}

// The sparse take gathers page by page as the walk decompresses them, on one worker or with the
// pages shared among several; it must give what the whole chunk gives at the same rows, and fail
// as the whole chunk fails.
TEST_F(ParquetLazyFile, SparseTakesMatchTheWholeChunkOverMixedPages) {
  for (const uint64_t workers : {1, 3}) {
    const testing::WorkersFor configured(workers);
    sparse_takes_match_the_whole_chunk();
    // A fatal assertion in the helper returns from the helper alone, so the loop has to ask for it
    // before going on to the next worker count.
    if (HasFatalFailure()) return;
  }
}

void ParquetLazyFile::sparse_takes_match_the_whole_chunk() {
  // The rows sit on both sides of page borders (999 and 1000, 2999 and 3000) and reach the last
  // row of the file. Row 1503 is the one damaged later on. Eleven of 4000 rows are few enough for
  // the sparse path.
  const std::vector<uint32_t> rows = {0, 7, 999, 1000, 1503, 2222, 2999, 3000, 3001, 3998, 3999};
  for (const bool second_dictionary : {false, true}) {
    write(mixed_file(1000, false, second_dictionary));
    Result<Vector> whole = column()->to_vector();
    ASSERT_TRUE(whole.ok()) << failure_of(whole);
    // Opened again after the whole read, since the first column's cached pages would keep this
    // take from being sparse.
    auto lazy = column();
    Result<Vector> sparse = lazy->gather_rows(rows);
    ASSERT_TRUE(sparse.ok()) << failure_of(sparse);
    EXPECT_EQ(lazy->last_take_path(), TakePath::Sparse);
    std::vector<int64_t> expected;
    for (uint32_t row : rows) expected.push_back(read_int_lane(*whole, row));
    EXPECT_EQ(vector_ints(*sparse), expected) << second_dictionary;
    // Row 7 uses entry 7 % 4 = 3, the last of the four: 400 in the first dictionary and 4 in the
    // second. Row 7 lies in the page before the second dictionary, so the later one applies
    // backwards too.
    if (!second_dictionary) EXPECT_EQ(expected[1], 400) << "entry 3 at row 7";
    if (second_dictionary) EXPECT_EQ(expected[1], 4) << "the later dictionary serves every page";
  }
  write(mixed_file(1000, true));
  const std::string whole_failure = failure_of(column()->to_vector());
  EXPECT_EQ(whole_failure, "shape mismatch");
  // Row 1503 is among the rows, so the sparse take must report the same error as the whole read.
  // Row 1502 in the take below shares that page and still reads, because just the requested
  // indices are checked.
  EXPECT_EQ(failure_of(column()->gather_rows(rows)), whole_failure);
  // A take that does not ask for the damaged row reads only the rows it asks for.
  EXPECT_TRUE(column()->gather_rows(std::vector<uint32_t>{5, 1502, 3500}).ok());
}

TEST_F(ParquetLazyFile, RowCountsThatDisagreeWithThePagesAreRefused) {
  const std::string disagrees = format(MSG_ROW_COUNT);
  // More rows stated than the pages hold: every read fails before a value is decoded.
  write(paged_file(3000, 1000, 3500));
  auto lazy = column();
  EXPECT_EQ(failure_of(lazy->to_vector()), disagrees);
  // A failed read must not leave its pages behind, or a later take could answer from them and skip
  // the row count check.
  EXPECT_FALSE(lazy->pages_cached());
  // Row 3400 is below the stated 3500 but in none of the pages. The next take asks for rows that
  // do exist and is refused all the same: the counts are compared for the chunk, not for the rows
  // wanted.
  EXPECT_EQ(failure_of(lazy->gather_rows(std::vector<uint32_t>{3400})), disagrees);
  EXPECT_EQ(failure_of(lazy->gather_rows(std::vector<uint32_t>{0, 2999})), disagrees);
  // Fewer rows stated than one page holds.
  write(paged_file(3000, 1000, 500));
  // A single page of 1000 values exceeds the stated 500, so the page's own count is named in the
  // error before any totals are compared.
  EXPECT_EQ(failure_of(column()->gather_rows(std::vector<uint32_t>{0})), format("page value count 1000 is out of range"));
  // A negative count is refused when the morsel is read.
  write(paged_file(3000, 1000, -1));
  // Opened by hand, because column expects the morsel to read. Opening succeeds even with the
  // negative count.
  Result<std::unique_ptr<ParquetSource>> source = open_parquet_source(path(), {Field{"n", Kind::Int}}, {});
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(failure_of((*source)->read_morsel(0)), disagrees);
}

TEST_F(ParquetLazyFile, OpeningResolvesNamesExactlyAndPrunes) {
  write(paged_file(10, 5, 10));
  EXPECT_EQ(failure_of(open_parquet_source(path(), {Field{"N", Kind::Int}}, {})), format("column N is not in the file"));
  // The first field has the wrong type and the second does not exist. The type error is the one
  // reported, so fields are resolved in the order they are asked for.
  EXPECT_EQ(failure_of(open_parquet_source(path(), {Field{"n", Kind::Float}, Field{"zz", Kind::Int}}, {})),
            "type mismatch");
  Result<std::unique_ptr<ParquetSource>> twice =
      open_parquet_source(path(), {Field{"n", Kind::Int}, Field{"n", Kind::Int}}, {});
  ASSERT_TRUE(twice.ok());
  // A column may be asked for twice; both fields then point at position 0 in the file.
  EXPECT_EQ((*twice)->state()->column_positions, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ((*twice)->morsel_count(), 1u);
  // With no columns there is no chunk to take a length from, so the batch must carry the row count
  // of the row group itself.
  Result<std::unique_ptr<ParquetSource>> none = open_parquet_source(path(), {}, {});
  ASSERT_TRUE(none.ok());
  Result<Batch> batch = (*none)->read_morsel(0);
  ASSERT_TRUE(batch.ok());
  EXPECT_TRUE(batch->columns.empty());
  EXPECT_EQ(batch->rows, 10u);
}

// The batch evaluator hands a column's comparisons to its storage: a dictionary-coded chunk
// answers them per entry, counted once as an encoded comparison.
TEST_F(ParquetLazyFile, FiltersOnDictionaryCodedChunksAreAnsweredPerEntry) {
  Bytes chunk;
  const Bytes dictionary = le64({5, 7, 9});
  append_page(chunk, {.type = 2, .uncompressed_size = 24, .num_values = 3}, dictionary);
  // Indices 1, 0, 2, 1, 0, 0, 2, 2 at width 2: values 7, 5, 9, 7, 5, 5, 9, 9.
  const Bytes indices = {2, 0x03, 0x61, 0xA0};
  append_page(chunk, {.type = 0, .uncompressed_size = 4, .num_values = 8, .encoding = 8}, indices);
  write(parquet_file(chunk, file_metadata({{"n", PARQUET_INT64, 0}}, {ChunkSpec{4, static_cast<int64_t>(chunk.size())}}, 8)));
  Result<std::unique_ptr<ParquetSource>> source = open_parquet_source(path(), {Field{"n", Kind::Int}}, {});
  ASSERT_TRUE(source.ok()) << failure_of(source);
  // Builds a small program that loads column 0 and a literal and compares the two, so each
  // predicate is a single column comparison that the evaluator can recognise.
  const auto predicate = [](CmpOp op, int64_t value) {
    return testing::program_of(
        {testing::col_op(0, 0), testing::lit_op(1, LitValue::of_int(value)), testing::cmp_op(2, op, 0, 1)});
  };
  OpCounters counters;
  // Both predicates are passed together. They reach the storage as one request, which is why the
  // counter below stands at 1 and not 2.
  Result<Batch> kept = eval_predicates_on_encoded_block({predicate(CmpOp::Ge, 6), predicate(CmpOp::Lt, 9)},
                                                        std::move((*source)->read_morsel(0)).value(), false, counters);
  ASSERT_TRUE(kept.ok()) << failure_of(kept);
  EXPECT_EQ(counters.cmp_encoded(), 1u);
  ASSERT_TRUE(kept->selection.has_value());
  // Just the value 7 is at least 6 and below 9, and it sits in rows 0 and 3. The selection lists
  // row numbers, not a mask.
  EXPECT_EQ(std::vector<uint32_t>(kept->selection->begin(), kept->selection->end()), (std::vector<uint32_t>{0, 3}));
}

// --- Value ranges from the footer ------------------------------------------------------------------

TEST(ParquetLazyColumn, ValueRangesFromChunkStatistics) {
  // Builds chunk statistics in which each part may be missing. A missing null count is not the
  // same as a count of 0, and the cases below depend on that difference.
  const auto chunk = [](std::optional<Bytes> min, std::optional<Bytes> max, std::optional<int64_t> nulls) {
    ColumnChunkMeta meta;
    if (min) meta.min = ByteString(min->begin(), min->end());
    if (max) meta.max = ByteString(max->begin(), max->end());
    meta.null_count = nulls;
    return meta;
  };
  // A scan state over one footer-only file of one chunk.
  const auto state_of = [](const ParquetColumn& column, ColumnChunkMeta meta) {
    // The file entry has a null file handle: the ranges must come from the footer metadata alone,
    // without reading a page. The state has one file, one row group of 3 rows and one morsel.
    auto state = std::make_shared<ParquetScanState>();
    auto file_meta = std::make_shared<ParquetFileMeta>();
    file_meta->columns = {column};
    file_meta->row_groups = {RowGroupMeta{{std::move(meta)}, 3}};
    state->files.push_back(ParquetFile{"f", nullptr, file_meta});
    state->column_positions = {0};
    state->morsels = {{0, 0}};
    return state;
  };
  const auto range_of = [&](const ParquetColumn& column, ColumnChunkMeta meta) {
    const LazyParquetColumn lazy(ParquetChunkRef{state_of(column, std::move(meta)), 0, 0, 0, 1, column.kind});
    return lazy.value_range();
  };
  const double low = 0.5;
  const double high = 2.5;
  const std::optional<ValueRange> floats =
      range_of(column_of(PARQUET_DOUBLE, Kind::Float), chunk(le64({std::bit_cast<int64_t>(low)}),
                                                             le64({std::bit_cast<int64_t>(high)}), std::nullopt));
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->range_kind, ValueRange::RangeKind::Float);
  // A float range keeps its bounds as bit patterns, so they have to be cast back according to
  // range_kind before use. Integer bounds are recovered with a plain cast to int64_t.
  EXPECT_EQ(std::bit_cast<double>(floats->min), low);
  EXPECT_EQ(floats->all_valid, 1);  // required, no null count
  const std::optional<ValueRange> ints =
      range_of(column_of(PARQUET_INT64, Kind::Int, true), chunk(le64({-4}), le64({9}), 0));
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(ints->range_kind, ValueRange::RangeKind::Int);
  EXPECT_EQ(static_cast<int64_t>(ints->min), -4);
  // A nullable column counts as all valid when the statistics say that there are 0 nulls.
  EXPECT_EQ(ints->all_valid, 1);
  EXPECT_EQ(range_of(column_of(PARQUET_INT64, Kind::Int, true), chunk(le64({-4}), le64({9}), 2))->all_valid, 0);
  // Without a null count a nullable column may hold nulls, so all_valid has to be 0. The bounds
  // themselves are still given.
  EXPECT_EQ(range_of(column_of(PARQUET_INT64, Kind::Int, true), chunk(le64({-4}), le64({9}), std::nullopt))->all_valid, 0);
  // One bound is not enough for a range. Str and Bool columns give none even with both bounds
  // present.
  EXPECT_FALSE(range_of(column_of(PARQUET_INT64, Kind::Int), chunk(le64({-4}), std::nullopt, 0)).has_value());
  EXPECT_FALSE(range_of(column_of(PARQUET_BYTE_ARRAY, Kind::Str), chunk(Bytes{'a'}, Bytes{'b'}, 0)).has_value());
  EXPECT_FALSE(range_of(column_of(PARQUET_BOOLEAN, Kind::Bool), chunk(Bytes{0}, Bytes{1}, 0)).has_value());

  // The statistics the source's column ranges fold: integers, or the bytes of other values.
  using Bound = RowGroupColumnStats::Bound;
  const auto stats_of = [&](const ParquetColumn& column, ColumnChunkMeta meta) {
    return row_group_column_stats(*state_of(column, std::move(meta)), 0, 0, 0);
  };
  // The INT32 bounds are widened to int64_t, sign included, so -4 stays -4.
  const std::optional<RowGroupColumnStats> int_stats =
      stats_of(column_of(PARQUET_INT32, Kind::Int, true), chunk(le32({-4}), le32({9}), 0));
  ASSERT_TRUE(int_stats.has_value());
  EXPECT_EQ(int_stats->min, Bound(int64_t{-4}));
  EXPECT_EQ(int_stats->max, Bound(int64_t{9}));
  EXPECT_TRUE(int_stats->no_nulls);
  // Text has no value range above but does have statistics here, with the bounds kept as raw
  // bytes. One null among the rows clears no_nulls.
  const std::optional<RowGroupColumnStats> text_stats =
      stats_of(column_of(PARQUET_BYTE_ARRAY, Kind::Str, true), chunk(Bytes{'a'}, Bytes{'b', 'c'}, 1));
  ASSERT_TRUE(text_stats.has_value());
  EXPECT_EQ(text_stats->max, Bound(ByteString{'b', 'c'}));
  EXPECT_FALSE(text_stats->no_nulls);
  // Bounds of a double stay undecoded: the integer 1 comes back as its eight little-endian bytes,
  // not as a number.
  EXPECT_EQ(stats_of(column_of(PARQUET_DOUBLE, Kind::Float), chunk(le64({1}), le64({2}), 0))->min,
            Bound(ByteString{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(stats_of(column_of(PARQUET_INT64, Kind::Int), chunk(std::nullopt, le64({2}), 0)).has_value());
  // Bool has no statistics here either, though both bounds are given.
  EXPECT_FALSE(stats_of(column_of(PARQUET_BOOLEAN, Kind::Bool), chunk(Bytes{0}, Bytes{1}, 0)).has_value());
}

}  // namespace
}  // namespace tarvik
