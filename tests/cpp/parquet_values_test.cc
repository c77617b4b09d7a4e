// The Parquet value layer: hybrid runs, definition levels, the chunk value builder, page values
// and dictionaries, and the typed reading of statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bitpack.h"
#include "flatten.h"
#include "io/parquet_values.h"
#include "parquet_value_fixtures.h"

namespace tarvik {
namespace {

using namespace testing;

// Returns what was appended even when decoding fails, so a caller that expects success must look
// at the error or the size. The error text is "ok" on success.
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
  // A run header with low bit 0 is a repeat count shifted left by one, and with low bit 1 a number
  // of groups of eight. So 0x14 is 10 copies, cut to 4 by the target, and 0x03 is one group, whose
  // byte 0xB5 reads from the lowest bit as 1, 0, 1, 0, 1. At width 3, 0x05 promises two groups in
  // 6 bytes; with 5 present the run fails although the target needs only one value. At width 0,
  // 0x06 gives 3 zeros and 0x03 gives 8 more, which makes 11.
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
    // Values are compared only for rows that succeed; what a failed decode leaves in the output is
    // not pinned here.
    if (c.error == "ok") {
      EXPECT_EQ(values, c.values) << c.name;
    }
  }
}

// A bit-packed run of random values, decoded at every width and cut short of its last group, reads
// what single bit reads of the run give: the narrow widths' group loads agree with the generic loop.
TEST(ParquetHybrid, PackedRunsMatchSingleReadsAtEveryWidth) {
  // The fixed seed repeats the same bytes on each run, so a failure can be reproduced from the
  // width and index it prints.
  std::mt19937_64 random(122);
  for (uint32_t width = 1; width <= 32; ++width) {
    for (uint64_t groups : {1u, 6u, 17u}) {
      // The header fits in one byte because the largest, 17 << 1 | 1 = 35, is below 0x80. Group
      // counts of 64 or more would need a longer varint here.
      Bytes bytes = {static_cast<uint8_t>(groups << 1 | 1)};
      // Eight values of width bits fill exactly width bytes, so a group needs no padding at any
      // width.
      Bytes run(groups * width);
      for (uint64_t bit = 0; bit < run.size() * 8; ++bit) {
        if (random() & 1) run[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      }
      bytes.insert(bytes.end(), run.begin(), run.end());
      // Drops 0 to 7 values, so the cut stays inside the last group and the target is at least 1
      // even with a single group.
      const uint64_t target = groups * 8 - random() % 8;
      const std::vector<uint32_t> values = hybrid(bytes, width, target);
      ASSERT_EQ(values.size(), target) << width;
      for (uint64_t k = 0; k < target; ++k) {
        // Value k starts at bit k * width, counted from the lowest bit of the first byte. This
        // read does not depend on groups, so it serves as the reference for the group-wise
        // decoder.
        ASSERT_EQ(values[k], read_bits(run, width, width_mask(width), k * width)) << width << " " << k;
      }
    }
  }
}

// Random sequences of repeated and bit-packed runs at every width, read in shares of random sizes
// from 8 up, give the values the runs were written from, and a count that ends inside a run stops
// there; a truncated run is the same fault for the cursor as for decode_hybrid_u32.
TEST(ParquetHybrid, CursorSharesGiveTheValuesOfTheRuns) {
  std::mt19937_64 random(122);
  // Writes seven bits per byte, lowest first, with the top bit set while more follow. The longest
  // repeat here, 299, has the header 598 and becomes D6 04.
  const auto varint = [](Bytes& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(value | 0x80));
    out.push_back(static_cast<uint8_t>(value));
  };
  for (uint32_t width = 0; width <= 32; ++width) {
    // Width 0 can express only the value 0, so the mask is forced to 0 and the expected values
    // match runs that carry no value bytes.
    const uint64_t top = width == 0 ? 0 : width_mask(width);
    Bytes bytes;
    std::vector<uint32_t> expected;
    for (int run = 0; run < 12; ++run) {
      if (random() % 2 == 0) {
        // The length may be 0, which writes a header and a value but expects nothing; the cursor
        // has to step over such a run. The same holds for a bit-packed run of 0 groups.
        const uint64_t length = random() % 300;
        const auto value = static_cast<uint32_t>(random() & top);
        varint(bytes, length << 1);
        // A repeated value takes whole bytes, lowest first: none at width 0, one up to width 8,
        // two at width 9, four at width 32.
        for (uint32_t byte = 0; byte < (width + 7) / 8; ++byte) bytes.push_back(static_cast<uint8_t>(value >> (8 * byte)));
        expected.insert(expected.end(), length, value);
      } else {
        const uint64_t groups = random() % 40;
        varint(bytes, groups << 1 | 1);
        Bytes run(groups * width);
        for (uint64_t k = 0; k < groups * 8; ++k) {
          const auto value = static_cast<uint32_t>(random() & top);
          // Sets the bits one at a time from the lowest: at width 3, bit 1 of value 5 is bit 16 of
          // the run, which is bit 0 of byte 2. Values may straddle bytes this way without a
          // special case.
          for (uint32_t bit = 0; bit < width; ++bit) {
            if ((value >> bit) & 1) run[(k * width + bit) / 8] |= static_cast<uint8_t>(1u << ((k * width + bit) % 8));
          }
          expected.push_back(value);
        }
        bytes.insert(bytes.end(), run.begin(), run.end());
      }
    }
    // Cuts 0 to 12 values from the end, enough to stop inside a group or to leave a whole group
    // unread. Taking the smaller of the size and 13 keeps the divisor above 0 and the count at 1
    // or more when there are values.
    const uint64_t count = expected.empty() ? 0 : expected.size() - random() % std::min<size_t>(expected.size(), 13);
    HybridRunCursor cursor(bytes, width, count);
    std::vector<uint32_t> read;
    // The cursor counts down what is left of count, not of the bytes. A call that succeeds with 0
    // values would loop forever here, hence the fatal assertion on *got.
    while (cursor.left() > 0) {
      std::vector<uint32_t> share(8 + random() % 600);
      Result<size_t> got = cursor.next(share.data(), share.size());
      ASSERT_TRUE(got.ok()) << width;
      ASSERT_GT(*got, 0u) << width;
      // A share may come back partly filled, so only its first *got values count; the rest are the
      // zeros the vector was made with.
      read.insert(read.end(), share.begin(), share.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    EXPECT_EQ(read, std::vector<uint32_t>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(count)))
        << width;
    // Decoding in one call must agree with the shares, so a change to either path alone shows up
    // here.
    EXPECT_EQ(hybrid(bytes, width, count), read) << width;
  }
  // Two groups at width 3 need 6 bytes and 5 are present. The count of 8 asks for the first group
  // only, yet the run is refused as a whole.
  const Bytes truncated = {0x05, 1, 2, 3, 4, 5};
  HybridRunCursor cursor(truncated, 3, 8);
  uint32_t share[8];
  EXPECT_EQ(failure_of(cursor.next(share, 8)), format(MSG_RUN_TRUNCATED));
}

// A V1 page carries a 4-byte length before its level runs, while a V2 page gives that length
// beside the bytes. The test checks that both lead to the same levels and to the right start of
// the values.
TEST(ParquetLevels, PagesOfEachFormAndTheirFailures) {
  // Levels 1, 0, 1, 1 as one bit-packed group: three present values, the second slot null.
  const Bytes runs = {0x03, 0x0D};
  // The run 0x03, 0x0D is one group with the bits 1, 0, 1, 1 and four unused zeros. The values
  // start at 6, after the 4-byte length and the 2 run bytes.
  Result<DefLevels> v1 = decode_def_levels(page_of(concat({v1_levels(runs), le64({7})}), 4), true);
  ASSERT_TRUE(v1.ok()) << failure_of(v1);
  EXPECT_EQ(std::vector<uint32_t>(v1->levels->begin(), v1->levels->end()), (std::vector<uint32_t>{1, 0, 1, 1}));
  EXPECT_EQ(v1->values_offset, 6u);
  EXPECT_EQ(present_count(*v1, 4), 3u);

  // The bytes open with the runs themselves, so the offset is 2 and comes from level_byte_length.
  DataPage v2 = page_of(concat({runs, le64({7})}), 4);
  v2.form = DataPage::Form::V2;
  v2.level_byte_length = 2;
  Result<DefLevels> levels = decode_def_levels(v2, true);
  ASSERT_TRUE(levels.ok()) << failure_of(levels);
  EXPECT_EQ(levels->values_offset, 2u);
  EXPECT_EQ(present_count(*levels, 4), 3u);
  // A required column reads no levels, but in a V2 page it still has to skip the bytes declared
  // for them; an offset of 0 would read the runs as values.
  Result<DefLevels> required_v2 = decode_def_levels(v2, false);
  EXPECT_FALSE(required_v2->levels.has_value());
  EXPECT_EQ(required_v2->values_offset, 2u);

  struct Case {
    const char* name;
    DataPage page;
    bool nullable;
    std::string error;
  };
  // A level is one byte in a repeated run and is not masked to one bit, so 2 and 3 reach the range
  // check. In the run-of-one row two copies of 1 come first, and the single 3 after them must
  // still be found. The required 3-byte page passes because no length is looked for.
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
    // The one row that succeeds is the required V1 page, whose values begin at its first byte.
    if (c.error == "ok") {
      EXPECT_EQ(decoded->values_offset, 0u) << c.name;
    }
  }
}

// --- The value builder ---------------------------------------------------------------------------

TEST(ParquetBuilder, NarrowIntegersRebaseWidenAndFinish) {
  // Narrow form holds 32-bit offsets from a base. The first page has the smallest value 10, so its
  // offsets are 0 to 10; the second brings 5, so the base drops to 5 and the stored offsets grow
  // by 5, turning 0 into 5 and 10 into 15.
  ParquetValueBuilder builder(Kind::Int);
  const Bytes first = le32({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  const Bytes second = le32({5, 6, 7, 8});
  EXPECT_TRUE(*builder.append_narrow_int32(first, 11));
  EXPECT_TRUE(*builder.append_narrow_int32(second, 4));
  EXPECT_EQ(builder.base, 5);
  std::vector<uint32_t> offsets(builder.narrow.begin(), builder.narrow.end());
  EXPECT_EQ(offsets, (std::vector<uint32_t>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3}));
  // Five values need 20 bytes and 16 are given. The size of 16 checked further down, 15 values and
  // one null, shows that the failed call added nothing.
  EXPECT_EQ(failure_of(builder.append_narrow_int32(second, 5)), format(MSG_VALUES_TRUNCATED));

  // A null widens what is pending and holds 0.
  builder.push_null_value();
  // Widening adds the base back to each offset, so the first becomes 5 + 5 = 10 again. The null
  // takes a slot of its own, which keeps values and validity at the same index.
  EXPECT_TRUE(builder.narrow.empty());
  EXPECT_TRUE(builder.wide);
  EXPECT_EQ(builder.ints.size(), 16u);
  EXPECT_EQ(builder.ints[0], 10);
  EXPECT_EQ(builder.ints[15], 0);
  EXPECT_EQ(builder.validity[15], 0);
  // The false comes inside a successful result: it tells the caller to append the page in wide
  // form, unlike the truncation above, which is a failure.
  EXPECT_FALSE(*builder.append_narrow_int32(second, 4));  // declined for good

  // A span of 2^32 or more is declined and leaves the builder as it was.
  ParquetValueBuilder spread(Kind::Int);
  // These are the two ends of int32. When the second arrives the base drops to the minimum and the
  // first offset becomes 4294967295, the largest a uint32_t holds, so the builder can still stay
  // narrow.
  EXPECT_TRUE(*spread.append_narrow_int32(le32({std::numeric_limits<int32_t>::max()}), 1));
  EXPECT_TRUE(*spread.append_narrow_int32(le32({std::numeric_limits<int32_t>::min()}), 1));
  EXPECT_EQ(spread.base, std::numeric_limits<int32_t>::min());
  // finish_ints is called twice in one expression, so both calls must return the same storage; a
  // fresh copy per call would pair iterators of different containers.
  std::vector<int64_t> finished(spread.finish_ints().begin(), spread.finish_ints().end());
  EXPECT_EQ(finished, (std::vector<int64_t>{std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}));
}

TEST(ParquetBuilder, DictionaryGathersStayNarrowUntilAPlainPage) {
  // The values are far beyond 32 bits but close together, so offsets from 1'000'000'000'000 fit:
  // index 0 gives 5 and index 1 gives 0.
  ParquetValueBuilder builder(Kind::Int);
  const std::vector<int64_t> dictionary = {1'000'000'000'005, 1'000'000'000'000};
  const std::vector<uint32_t> indices = {0, 1, 1};
  builder.gather_dict_ints(dictionary, indices);
  EXPECT_EQ(builder.base, 1'000'000'000'000);
  EXPECT_EQ(std::vector<uint32_t>(builder.narrow.begin(), builder.narrow.end()), (std::vector<uint32_t>{5, 0, 0}));
  // A plain page of wide integers ends the narrow form. The gathered offsets are turned back into
  // full values first, so the page order is kept.
  const std::vector<int64_t> plain = {-1};
  builder.append_ints(plain);
  EXPECT_TRUE(builder.narrow.empty());
  EXPECT_EQ(std::vector<int64_t>(builder.ints.begin(), builder.ints.end()),
            (std::vector<int64_t>{1'000'000'000'005, 1'000'000'000'000, 1'000'000'000'000, -1}));

  // A dictionary below the running base ends the narrow form instead of rebasing.
  ParquetValueBuilder lower(Kind::Int);
  // The base is 50 after this page, and an entry of 1 would need the offset -49. The plain INT32
  // path would lower the base in this case, as the test above shows from 10 to 5; the dictionary
  // path widens instead.
  EXPECT_TRUE(*lower.append_narrow_int32(le32({50}), 1));
  const std::vector<int64_t> small = {1};
  lower.gather_dict_ints(small, std::vector<uint32_t>{0});
  EXPECT_TRUE(lower.wide);
  EXPECT_EQ(std::vector<int64_t>(lower.ints.begin(), lower.ints.end()), (std::vector<int64_t>{50, 1}));

  // A null text adds an empty view, so texts and validity keep one entry per row.
  ParquetValueBuilder text(Kind::Str);
  text.push_null_value();
  EXPECT_EQ(text.texts.size(), 1u);
  EXPECT_TRUE(text.texts[0].empty());
  EXPECT_EQ(text.validity[0], 0);
}

// --- Page values ---------------------------------------------------------------------------------

// Text values point into the pages, which the result keeps.
struct Decoded {
  // "ok", or the message of the first page that failed; the pages after it are not decoded.
  std::string error;
  ParquetValueBuilder builder;
  std::vector<DataPage> pages;
};

// Decodes the pages in order into one builder and stops at the first failure, leaving in the
// builder what earlier pages added. An empty list gives "ok" and no rows.
Decoded decode_pages(const ParquetColumn& column, std::vector<DataPage> pages,
                     const ParquetDict* dictionary = nullptr) {
  // The pages move into the result before decoding, so text views refer to bytes the result itself
  // holds. The initializers follow the member order of Decoded.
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
  // The page stores three values for five slots. Each level of 1 takes the next stored value and
  // each 0 puts a 0 in its slot, so 8 lands at index 2, not 1.
  EXPECT_EQ(std::vector<int64_t>(with_nulls.builder.ints.begin(), with_nulls.builder.ints.end()),
            (std::vector<int64_t>{7, 0, 8, 9, 0}));
  EXPECT_EQ(std::vector<uint8_t>(with_nulls.builder.validity.begin(), with_nulls.builder.validity.end()),
            (std::vector<uint8_t>{1, 0, 1, 1, 0}));

  // A nullable page without nulls decodes as a required one: narrow INT32 values.
  Decoded all_present = decode_pages(column_of(PARQUET_INT32, Kind::Int, true),
                                     {page_of(concat({v1_levels({0x06, 0x01}), le32({4, 5, 6})}), 3)});
  // With no null present the page can take the narrow path: the base is 4 and the offsets are 0,
  // 1, 2. Levels alone must not push a page into wide form.
  EXPECT_EQ(std::vector<uint32_t>(all_present.builder.narrow.begin(), all_present.builder.narrow.end()),
            (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_FALSE(all_present.builder.has_nulls);

  // The same four FF bytes are read twice. The unsigned conversion gives 4294967295 directly in
  // the wide integers, while the signed column stays narrow and is read through finish_ints, which
  // gives -1.
  Decoded unsigned32 = decode_pages(column_of(PARQUET_INT32, Kind::Int, false, ValueConv::unsigned32()),
                                    {page_of(le32({-1}), 1)});
  EXPECT_EQ(unsigned32.builder.ints.at(0), 4294967295);
  Decoded signed32 = decode_pages(column_of(PARQUET_INT32, Kind::Int), {page_of(le32({-1}), 1)});
  EXPECT_EQ(signed32.builder.finish_ints().at(0), -1);
  // The factor is applied while decoding, so the builder already holds the scaled number.
  Decoded scaled = decode_pages(column_of(PARQUET_INT64, Kind::Timestamp, false, ValueConv::scale_by(1'000'000)),
                                {page_of(le64({1}), 1)});
  EXPECT_EQ(scaled.builder.ints.at(0), 1'000'000);

  // The nearest float to 0.1 is not the nearest double. Widening must keep the float's exact
  // value, so the result equals the cast and differs from the literal 0.1. Copying the memory
  // gives the page's byte order on a little-endian host.
  const float tenth = 0.1f;
  Bytes float_bytes(4);
  std::memcpy(float_bytes.data(), &tenth, 4);
  Decoded widened = decode_pages(column_of(PARQUET_FLOAT, Kind::Float, false, ValueConv::widen_f32()),
                                 {page_of(float_bytes, 1)});
  EXPECT_EQ(widened.builder.floats.at(0), static_cast<double>(tenth));
  EXPECT_NE(widened.builder.floats.at(0), 0.1);

  // Bits are taken from the lowest up: 0x05 gives 1, 0, 1 and five zeros, and the ninth value is
  // the lowest bit of the second byte.
  Decoded bools = decode_pages(column_of(PARQUET_BOOLEAN, Kind::Bool), {page_of({0x05, 0x01}, 9)});
  EXPECT_EQ(std::vector<uint8_t>(bools.builder.bools.begin(), bools.builder.bools.end()),
            (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 1}));
  // RLE booleans: a 4-byte length (not checked), then runs; only a value of 1 is true.
  Decoded rle = decode_pages(column_of(PARQUET_BOOLEAN, Kind::Bool),
                             {page_of(concat({le32({99}), {0x04, 0x01, 0x04, 0x02}}), 4, ENCODING_RLE)});
  // The length claims 99 bytes and 4 follow, yet the page decodes. The runs are two values of 1
  // and two of 2, and the 2s read as false.
  EXPECT_EQ(std::vector<uint8_t>(rle.builder.bools.begin(), rle.builder.bools.end()),
            (std::vector<uint8_t>{1, 1, 0, 0}));

  // The level byte 0x02 gives 0, 1, 0, so the single stored text belongs to slot 1 and the slots
  // around it are null.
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
  // Two entries make 0 and 1 the valid indices, which the rows on index limits rely on.
  const ParquetDict two_ints = BlockVector<int64_t>{10, 20};
  struct Case {
    const char* name;
    ParquetColumn column;
    DataPage page;
    const ParquetDict* dictionary;
    std::string error;
  };
  // An index page starts with one byte for the index width, and the runs follow without a length.
  // In {2, 0x02, 0x01, 0x02, 0x02} the indices are 1 and then 2; the 2 is past the end, and the
  // valid 1 before it must not be appended either. That failure is a shape mismatch and carries no
  // format prefix. The last row reads index 1 twice and passes, which fixes the limit from the
  // other side.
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
    // A refused page must leave no rows behind, or values and validity from a half-read page would
    // stay in the builder.
    if (c.error != "ok") {
      EXPECT_EQ(decoded.builder.rows(), 0u) << c.name;
    }
  }
  // An all-null dictionary-coded page needs no index bytes, but a dictionary all the same.
  const ParquetColumn nullable = column_of(PARQUET_INT64, Kind::Int, true);
  // The run 0x04, 0x00 holds two levels of 0 and nothing follows it, not even the width byte that
  // a page with present values needs.
  const DataPage all_null = page_of(v1_levels({0x04, 0x00}), 2, ENCODING_RLE_DICTIONARY);
  Decoded nulls = decode_pages(nullable, {all_null}, &two_ints);
  EXPECT_EQ(nulls.error, "ok");
  EXPECT_EQ(std::vector<uint8_t>(nulls.builder.validity.begin(), nulls.builder.validity.end()),
            (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(decode_pages(nullable, {all_null}).error, format(MSG_NO_DICTIONARY));
}

TEST(ParquetDictionaryPage, WidthsAndTexts) {
  const ParquetColumn int32 = column_of(PARQUET_INT32, Kind::Int);
  // Six bytes are not a whole number of 4-byte entries, so the page is refused instead of dropping
  // the odd two.
  EXPECT_EQ(failure_of(decode_dictionary_page(Bytes(6), int32)), format(MSG_DICT_WIDTH));
  // INT32 entries are widened to int64_t with their sign, so a dictionary of either integer width
  // has the same type for the builder.
  Result<ParquetDict> two = decode_dictionary_page(le32({3, -4}), int32);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(std::get<BlockVector<int64_t>>(*two), (BlockVector<int64_t>{3, -4}));
  const ParquetColumn boolean = column_of(PARQUET_BOOLEAN, Kind::Bool);
  // The width check comes first: 7 bytes fail on it, while 8 bytes pass it and are then refused
  // because the column is boolean.
  EXPECT_EQ(failure_of(decode_dictionary_page(Bytes(8), boolean)), format(MSG_DICT_BOOLS));
  EXPECT_EQ(failure_of(decode_dictionary_page(Bytes(7), boolean)), format(MSG_DICT_WIDTH));
  const ParquetColumn text = column_of(PARQUET_BYTE_ARRAY, Kind::Str);
  // An empty page is a valid dictionary without entries, and it still has the text type, which
  // std::get would otherwise reject.
  EXPECT_TRUE(std::get<BlockVector<std::string_view>>(*decode_dictionary_page({}, text)).empty());
  // After the whole text "x" two bytes remain, too few for another 4-byte length. Leftover bytes
  // are a failure, not padding.
  EXPECT_EQ(failure_of(decode_dictionary_page(concat({texts({"x"}), {1, 0}}), text)), format(MSG_DICT_TEXT_TRUNCATED));
  EXPECT_EQ(failure_of(decode_dictionary_page(concat({le32({1}), {0xC0}}), text)), format(MSG_DICT_TEXT_UTF8));
}

TEST(ParquetStatistics, TypedValuesAndRanges) {
  const ParquetColumn int32 = column_of(PARQUET_INT32, Kind::Int);
  const ParquetColumn int64 = column_of(PARQUET_INT64, Kind::Int, true);
  // Statistics that cannot be read give no value rather than an error, so a caller has to handle
  // their absence.
  EXPECT_FALSE(decode_stat_value(Bytes(3), int32).has_value());
  // An INT64 statistic is read from the first 8 bytes, and the 4 that follow are ignored; only too
  // few bytes make it unreadable.
  EXPECT_EQ(decode_stat_value(concat({le64({42}), le32({1})}), int64), StatValue(int64_t{42}));
  EXPECT_FALSE(decode_stat_value(Bytes{1}, column_of(PARQUET_BOOLEAN, Kind::Bool)).has_value());
  EXPECT_EQ(decode_stat_value(Bytes{'h', 'i'}, column_of(PARQUET_BYTE_ARRAY, Kind::Str)), StatValue(std::string("hi")));
  // The byte 0xFF never occurs in UTF-8, so this text bound is dropped instead of being passed on.
  EXPECT_FALSE(decode_stat_value(Bytes{0xFF}, column_of(PARQUET_BYTE_ARRAY, Kind::Str)).has_value());

  ColumnChunkMeta chunk;
  // The bounds are raw bytes until chunk_stats_range decodes them with the column's type, so they
  // must be rewritten as 8 bytes before the INT64 checks below.
  chunk.min = le32({-2});
  chunk.max = le32({9});
  std::optional<ChunkStatsRange> range = chunk_stats_range(chunk, int32);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->min, StatValue(int64_t{-2}));
  EXPECT_TRUE(range->no_nulls);  // required, even without a null count
  chunk.min = le64({-2});
  chunk.max = le64({9});
  // For a nullable column a missing null count means unknown, so the range may not claim there are
  // no nulls; only a count of 0 allows that.
  EXPECT_FALSE(chunk_stats_range(chunk, int64)->no_nulls);
  chunk.null_count = 0;
  EXPECT_TRUE(chunk_stats_range(chunk, int64)->no_nulls);
  // A range needs both bounds: with the maximum gone there is no result, although the minimum is
  // still readable.
  chunk.max.reset();
  EXPECT_FALSE(chunk_stats_range(chunk, int64).has_value());
}

}  // namespace
}  // namespace tarvik
