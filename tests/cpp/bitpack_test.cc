#include "bitpack.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include "stop_message.h"

namespace tarvik {
namespace {

using BlockBytes = BlockVector<uint8_t>;
using testing::BAD_WIDTH;

TEST(PackBits, ByteVectors) {
  struct Case {
    std::vector<uint64_t> values;
    uint32_t width;
    BlockBytes expected;
  };
  const Case cases[] = {
      {{5, 1, 7}, 3, {0xCD, 0x01}},
      {{1, 2, 3, 4}, 4, {0x21, 0x43}},
      {{300, 5}, 9, {0x2C, 0x0B, 0x00}},
      {{31}, 3, {0x07}},  // bits above the width are dropped
      {{1, 2, 3}, 0, {}},
      {{}, 17, {}},
      {{0x8000000000000001ull}, 64, {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
      // A value straddling the first 64-bit word: 13 values of 5 bits fill 65 bits.
      {{31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17}, 5, {0x1F, 0, 0, 0, 0, 0, 0, 0x10, 0x01}},
  };
  for (const Case& c : cases) {
    const BlockBytes packed = pack_bits(c.values, c.width);
    EXPECT_EQ(packed, c.expected) << "width " << c.width;
    EXPECT_EQ(packed.capacity(), packed.size());
  }
}

// The 64-at-a-time packer writes the bytes of the general one, and no byte past them: every width
// of 1 to 32 and counts on both sides of the 64-value groups, values with bits above the width set.
TEST(PackBits, GroupPackerMatchesGeneralPacker) {
  std::mt19937_64 random(119);
  for (uint32_t width = 1; width <= 32; ++width) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{129}, size_t{2047},
                               size_t{2048}}) {
      std::vector<uint32_t> values(count);
      for (uint32_t& value : values) value = static_cast<uint32_t>(random());
      const BlockBytes expected = pack_bits(std::vector<uint64_t>(values.begin(), values.end()), width);
      std::vector<uint8_t> out(expected.size() + 8, 0xEE);
      pack_u32_into(out.data(), values.data(), count, width);
      EXPECT_EQ(BlockBytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(expected.size())), expected)
          << "width " << width << " count " << count;
      EXPECT_EQ(std::vector<uint8_t>(out.end() - 8, out.end()), std::vector<uint8_t>(8, 0xEE))
          << "width " << width << " count " << count;
    }
  }
}

TEST(PackBits, WidthRule) {
  EXPECT_EQ(bit_width(0), 0u);
  EXPECT_EQ(bit_width(1), 1u);
  EXPECT_EQ(bit_width(255), 8u);
  EXPECT_EQ(bit_width(256), 9u);
  EXPECT_EQ(bit_width(uint64_t{1} << 63), 64u);
  EXPECT_EQ(width_mask(0), 0u);
  EXPECT_EQ(width_mask(64), ~uint64_t{0});
}

using bitpack_detail::Form;

// What a consumer saw of one run of the loop.
struct Recording {
  BlockVector<uint64_t> values;
  std::vector<size_t> batches;  // batch sizes (the batched form only)
  size_t word_path_chunks = 0;
};

// Runs the loop in one form with a consumer that records everything, so that a test can check
// the split that the margin rule gives as well as the values.
template <Form F>
Recording record_unpack(std::span<const uint8_t> bytes, uint32_t width, size_t count) {
  Recording seen;
  if constexpr (F == Form::Batched) {
    auto consumer = [&](std::span<const uint64_t> batch) {
      seen.batches.push_back(batch.size());
      seen.values.insert(seen.values.end(), batch.begin(), batch.end());
    };
    seen.word_path_chunks = bitpack_detail::unpack_packed<F>(bytes, width, count, consumer);
  } else {
    auto consumer = [&](uint64_t value) { seen.values.push_back(value); };
    seen.word_path_chunks = bitpack_detail::unpack_packed<F>(bytes, width, count, consumer);
  }
  return seen;
}

// The margin rule: chunk c takes the word path while 32(c + 1) <= n and 4w(c + 1) + 8 <= len.
size_t expected_word_path_chunks(uint32_t width, size_t count, size_t length) {
  if (width == 0 || length < 8) return 0;
  return std::min(count / 32, (length - 8) / (4 * width));
}

// The packed bytes in a heap block of their own, `extra` bytes of 0xFF after them, so that the
// address sanitizer sees any read past the block.
std::unique_ptr<uint8_t[]> padded_area(const BlockBytes& packed, size_t extra) {
  std::unique_ptr<uint8_t[]> area(new uint8_t[std::max<size_t>(packed.size() + extra, 1)]);
  std::copy(packed.begin(), packed.end(), area.get());
  std::fill_n(area.get() + packed.size(), extra, 0xFF);
  return area;
}

// Decodes with the collecting forms that accept the width and checks them against `expected`.
void expect_collecting_forms(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                             const BlockVector<uint64_t>& expected) {
  const BlockVector<uint64_t> ints = unpack_bits_into_ints(bytes, width, count);
  EXPECT_EQ(ints, expected);
  EXPECT_EQ(ints.capacity(), count);
  const BlockVector<uint32_t> expected_low(expected.begin(), expected.end());  // truncates
  if (width <= 32) {
    BlockVector<uint32_t> out = {7, 8};
    unpack_bits_u32(bytes, width, count, out);
    ASSERT_EQ(out.size(), count + 2);
    EXPECT_EQ(BlockVector<uint32_t>(out.begin() + 2, out.end()), expected_low);
  }
  if (width >= 17) {
    BlockVector<uint32_t> out;
    unpack_bits_each_into_u32(bytes, width, count, out);
    EXPECT_EQ(out, expected_low);
  }
}

// Every width 0-64, lane counts on both sides of the 32-value chunks, and packed areas of exactly
// ceil(n*w/8) bytes, 7 more, 8 more and 256 more (a mask trailer). Values are random with their
// bits above the width set too before packing. Both forms must deliver exactly the packed values,
// the batched form in batches of 32 and then n mod 32, and the word path must take exactly the
// chunks the margin rule allows. The exact area is a heap block of its own size, so the address
// sanitizer sees any read past it.
TEST(Unpack, SplitTableEveryWidthCountAndLength) {
  std::mt19937_64 random(42);
  const size_t counts[] = {0, 1, 31, 32, 33, 63, 64, 70, 96, 100, 2047, 2048};
  const size_t extras[] = {0, 7, 8, 256};
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : counts) {
      std::vector<uint64_t> values(count);
      BlockVector<uint64_t> expected(count);
      for (size_t j = 0; j < count; ++j) {
        values[j] = random();
        expected[j] = values[j] & width_mask(width);
      }
      const BlockBytes packed = pack_bits(values, width);
      ASSERT_EQ(packed.size(), packed_bytes(count, width));
      for (size_t extra : extras) {
        const size_t length = packed.size() + extra;
        SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count) + " length " +
                     std::to_string(length));
        const std::unique_ptr<uint8_t[]> area = padded_area(packed, extra);
        const std::span<const uint8_t> bytes(area.get(), length);

        const Recording batched = record_unpack<Form::Batched>(bytes, width, count);
        ASSERT_EQ(batched.values, expected);
        ASSERT_EQ(batched.batches.size(), (count + 31) / 32);
        for (size_t b = 0; b < batched.batches.size(); ++b) {
          ASSERT_EQ(batched.batches[b], std::min<size_t>(32, count - 32 * b)) << "batch " << b;
        }
        ASSERT_EQ(batched.word_path_chunks, expected_word_path_chunks(width, count, length));
        if (width > 0) {
          const Recording each = record_unpack<Form::Each>(bytes, width, count);
          ASSERT_EQ(each.values, expected);
          ASSERT_EQ(each.word_path_chunks, batched.word_path_chunks);
          for (size_t j = 0; j < count; ++j) {
            ASSERT_EQ(read_bits(bytes, width, width_mask(width), uint64_t{j} * width), expected[j]) << "lane " << j;
          }
        }
        expect_collecting_forms(bytes, width, count, expected);
      }
    }
  }
}

// The splits the documentation of the loop works through: (width, count, length) -> chunks read
// from words; the rest of the values come through read_bits.
TEST(Unpack, DocumentedSplits) {
  struct Case {
    uint32_t width;
    size_t count;
    size_t length;
    size_t chunks;
  };
  const Case cases[] = {{1, 2048, 256, 62}, {3, 96, 43, 2},    {53, 64, 424, 1},  {60, 33, 248, 1},
                        {64, 64, 512, 1},   {10, 2047, 2559, 63}, {1, 64, 8, 0},   {1, 100, 13, 1},
                        {2, 64, 16, 1},     {2, 100, 25, 2},    {10, 2048, 2560, 63}, {10, 2048, 2816, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " count " + std::to_string(c.count));
    const BlockBytes bytes(c.length, 0x5A);
    EXPECT_EQ(record_unpack<Form::Batched>(bytes, c.width, c.count).word_path_chunks, c.chunks);
    EXPECT_EQ(record_unpack<Form::Each>(bytes, c.width, c.count).word_path_chunks, c.chunks);
  }
}

// The packed area ends at the last byte of a readable page and a PROT_NONE page follows, so any
// read past the area faults: the 8-byte loads of the word path, and read_bits in the tail, in the
// plain forms and in the Delta loop.
TEST(Unpack, ExactAreaBeforeAGuardPageIsNeverOverread) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t readable = (packed_bytes(2048, 64) + page - 1) / page * page;
  auto* region = static_cast<uint8_t*>(
      mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_EQ(mprotect(region + readable, page, PROT_NONE), 0);
  std::mt19937_64 random(9);
  for (uint32_t width = 1; width <= 64; ++width) {
    for (size_t count : {1, 31, 32, 33, 63, 64, 70, 96, 100, 2047, 2048}) {
      std::vector<uint64_t> values(count);
      for (uint64_t& value : values) value = random() & width_mask(width);
      const BlockBytes packed = pack_bits(values, width);
      uint8_t* start = region + readable - packed.size();
      std::copy(packed.begin(), packed.end(), start);
      const std::span<const uint8_t> bytes(start, packed.size());
      const BlockVector<uint64_t> expected(values.begin(), values.end());
      ASSERT_EQ(record_unpack<Form::Batched>(bytes, width, count).values, expected)
          << "width " << width << " count " << count;
      ASSERT_EQ(record_unpack<Form::Each>(bytes, width, count).values, expected)
          << "width " << width << " count " << count;
      BlockVector<uint64_t> sums;
      uint64_t running = 0;
      unpack_delta_each(bytes, width, count, running, 0, [&](uint64_t value) { sums.push_back(value); });
      BlockVector<uint64_t> expected_sums(values.begin(), values.end());
      for (size_t j = 1; j < count; ++j) expected_sums[j] += expected_sums[j - 1];
      ASSERT_EQ(sums, expected_sums) << "width " << width << " count " << count;
    }
  }
  munmap(region, readable + page);
}

// The Delta loop against a plain model at every width 0-64: random steps, a first lane and a
// minimum step large enough that the chain wraps, lane counts on both sides of a chunk and of the
// decoder's 256-value stage, and areas of exactly the steps' bytes, 8 more and 256 more. Every
// lane must be handed over in order, `running` must end on the last one, and the word path must
// take exactly the chunks the margin rule allows. Widths above 64 stop before any lane, also for
// none.
TEST(Unpack, DeltaChainEveryWidthAgainstModel) {
  std::mt19937_64 random(7);
  const size_t counts[] = {0, 1, 31, 32, 33, 255, 256, 257, 300, 2047};
  const size_t extras[] = {0, 8, 256};
  for (uint32_t width = 0; width <= 64; ++width) {
    for (size_t count : counts) {
      std::vector<uint64_t> steps(count);
      for (uint64_t& step : steps) step = random() & width_mask(width);
      const BlockBytes packed = pack_bits(steps, width);
      const uint64_t first = ~uint64_t{0} - random() % 1000;
      const uint64_t min_step = width % 2 == 0 ? random() : random() >> 40;
      BlockVector<uint64_t> expected;
      uint64_t lane = first;
      for (uint64_t step : steps) expected.push_back(lane += min_step + step);
      for (size_t extra : extras) {
        const size_t length = packed.size() + extra;
        SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count) + " length " +
                     std::to_string(length));
        const std::unique_ptr<uint8_t[]> area = padded_area(packed, extra);
        BlockVector<uint64_t> seen;
        auto keep = [&](uint64_t value) { seen.push_back(value); };
        uint64_t running = first;
        const size_t chunks = bitpack_detail::unpack_delta_packed({area.get(), length}, width, count, running,
                                                                  min_step, keep);
        ASSERT_EQ(seen, expected);
        ASSERT_EQ(running, count == 0 ? first : expected.back());
        ASSERT_EQ(chunks, expected_word_path_chunks(width, count, length));
      }
    }
  }
  const BlockBytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  for (uint32_t width : {65u, 255u}) {
    for (uint64_t count : {0, 5}) {
      uint64_t running = 3;
      size_t calls = 0;
      EXPECT_EQ(stop_message([&] { unpack_delta_each(eight, width, count, running, 1, [&](uint64_t) { ++calls; }); }),
                BAD_WIDTH);
      EXPECT_EQ(calls, 0u);
      EXPECT_EQ(running, 3u);
    }
  }
}

// Widths the loop does not serve stop before the consumer runs or a byte is read, whatever the
// count; the batched form serves width 0 without reading, even from a null area.
TEST(Unpack, WidthStops) {
  const BlockBytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  size_t calls = 0;
  auto count_batches = [&](std::span<const uint64_t>) { ++calls; };
  auto count_values = [&](uint64_t) { ++calls; };
  for (uint32_t width : {65u, 255u}) {
    for (size_t count : {0, 5}) {
      SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count));
      EXPECT_EQ(stop_message([&] { unpack_bits_batched(eight, width, count, count_batches); }), BAD_WIDTH);
      EXPECT_EQ(stop_message([&] { unpack_bits_each(eight, width, count, count_values); }), BAD_WIDTH);
      EXPECT_EQ(stop_message([&] { unpack_bits_into_ints(eight, width, count); }), BAD_WIDTH);
    }
  }
  EXPECT_EQ(stop_message([&] { unpack_bits_each(eight, 0, 0, count_values); }), BAD_WIDTH);
  EXPECT_EQ(stop_message([&] { unpack_bits_each(eight, 0, 5, count_values); }), BAD_WIDTH);
  BlockVector<uint32_t> out;
  EXPECT_EQ(stop_message([&] { unpack_bits_each_into_u32(eight, 16, 1, out); }), BAD_WIDTH);
  EXPECT_EQ(stop_message([&] { unpack_bits_u32(eight, 33, 1, out); }),
            "internal error: entered unreachable code: u32 widths are 0..=32");
  EXPECT_EQ(calls, 0u);
  EXPECT_TRUE(out.empty());

  const Recording none = record_unpack<Form::Batched>({static_cast<const uint8_t*>(nullptr), 0}, 0, 0);
  EXPECT_TRUE(none.batches.empty());
  const Recording zeros = record_unpack<Form::Batched>({static_cast<const uint8_t*>(nullptr), 0}, 0, 70);
  EXPECT_EQ(zeros.batches, (std::vector<size_t>{32, 32, 6}));
  EXPECT_EQ(zeros.values, BlockVector<uint64_t>(70, 0));
  EXPECT_EQ(unpack_bits_into_ints({}, 0, 3), (BlockVector<uint64_t>{0, 0, 0}));
  BlockVector<uint32_t> appended = {9};
  unpack_bits_u32({}, 0, 5, appended);
  EXPECT_EQ(appended, (BlockVector<uint32_t>{9, 0, 0, 0, 0, 0}));
}

// Areas shorter than the values need, at width 8 (value j is byte j): bits past the end read as 0,
// a value whose first byte lies past the end stops, and what each form handed over before the
// stop differs: the batched form reads a tail batch whole before handing it over, the per-value
// form hands each value over right after its read.
TEST(Unpack, ShortAreasAtWidthEight) {
  BlockBytes bytes(64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  const auto prefix = [&](size_t n) { return BlockVector<uint64_t>(bytes.begin(), bytes.begin() + n); };
  const auto area = [&](size_t length) { return std::span<const uint8_t>(bytes.data(), length); };

  // Length 31: value 31 begins at the end and reads 0.
  BlockVector<uint64_t> one_short = prefix(31);
  one_short.push_back(0);
  EXPECT_EQ(record_unpack<Form::Batched>(area(31), 8, 32).values, one_short);
  EXPECT_EQ(record_unpack<Form::Each>(area(31), 8, 32).values, one_short);

  struct Case {
    size_t length;
    size_t count;
    size_t batched_values;  // handed over before the stop
    size_t each_values;
    const char* stop;
  };
  const Case cases[] = {
      {30, 32, 0, 31, "range start index 31 out of range for slice of length 30"},
      {62, 64, 32, 63, "range start index 63 out of range for slice of length 62"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    BlockVector<uint64_t> batched;
    EXPECT_EQ(stop_message([&] {
                unpack_bits_batched(area(c.length), 8, c.count, [&](std::span<const uint64_t> batch) {
                  batched.insert(batched.end(), batch.begin(), batch.end());
                });
              }),
              c.stop);
    EXPECT_EQ(batched, prefix(c.batched_values));
    BlockVector<uint64_t> each;
    EXPECT_EQ(stop_message([&] { unpack_bits_each(area(c.length), 8, c.count, [&](uint64_t v) { each.push_back(v); }); }),
              c.stop);
    // The last value handed over begins at the end of the area and reads 0.
    BlockVector<uint64_t> expected = prefix(c.each_values - 1);
    expected.push_back(0);
    EXPECT_EQ(each, expected);
  }
}

TEST(Unpack, WideWordsAndStraddles) {
  // At width 64 every value is the stream's little-endian 8-byte word.
  BlockBytes stream(24);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 37 + 1);
  for (size_t j = 0; j < 3; ++j) {
    uint64_t word;
    std::memcpy(&word, stream.data() + 8 * j, 8);
    EXPECT_EQ(read_bits(stream, 64, ~uint64_t{0}, 64 * j), word);
  }
  // At width 59 value 2 starts at bit 118 (shift 6) and needs the second word.
  std::vector<uint64_t> values = {1, width_mask(59), 0x5A5A5A5A5A5A5A5ull & width_mask(59), 3, 4};
  const BlockBytes packed = pack_bits(values, 59);
  for (size_t j = 0; j < values.size(); ++j) {
    EXPECT_EQ(read_bits(packed, 59, width_mask(59), 59 * j), values[j]);
  }
  // At width 3 lane 21 of a chunk occupies bits 63 to 65: its low bit in word 0, the rest in word 1.
  std::vector<uint64_t> threes(32, 0);
  threes[21] = 0b101;
  BlockBytes chunk = pack_bits(threes, 3);
  chunk.resize(chunk.size() + 8, 0);
  const Recording seen = record_unpack<Form::Batched>(chunk, 3, 32);
  EXPECT_EQ(seen.word_path_chunks, 1u);
  EXPECT_EQ(seen.values[21], 0b101u);
  // Width 3, bytes 0xD1 0x58: values 1, 2, 3, 4, 5.
  EXPECT_EQ(record_unpack<Form::Batched>(BlockBytes{0xD1, 0x58}, 3, 5).values, (BlockVector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(Unpack, PaddedWordLoads) {
  const BlockBytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(load_word_padded(eight, 8), 0u);
  EXPECT_EQ(load_word_padded(eight, 6), 0x0807u);
  EXPECT_THROW(load_word_padded(eight, 9), InternalError);
  // A read whose first byte lies beyond the end stops; one that begins at the end reads 0.
  EXPECT_EQ(read_bits(eight, 8, 0xFF, 64), 0u);
  EXPECT_THROW(read_bits(eight, 8, 0xFF, 72), InternalError);
}

}  // namespace
}  // namespace tarvik
