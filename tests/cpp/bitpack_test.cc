#include "bitpack.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace tarvik {
namespace {

using Bytes = BlockVector<uint8_t>;

TEST(PackBits, ByteVectors) {
  struct Case {
    std::vector<uint64_t> values;
    uint32_t width;
    Bytes expected;
  };
  const Case cases[] = {
      {{5, 1, 7}, 3, {0xCD, 0x01}},
      {{1, 2, 3, 4}, 4, {0x21, 0x43}},
      {{300, 5}, 9, {0x2C, 0x0B, 0x00}},
      {{31}, 3, {0x07}},  // bits above the width are dropped
      {{1, 2, 3}, 0, {}},
      {{}, 17, {}},
      {{0x8000000000000001ull}, 64, {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
  };
  for (const Case& c : cases) {
    const Bytes packed = pack_bits(c.values, c.width);
    EXPECT_EQ(packed, c.expected) << "width " << c.width;
    EXPECT_EQ(packed.capacity(), packed.size());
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

// Decodes `count` values of `width` with every form that accepts the width and checks each
// against `expected`; `bytes` is the buffer the forms read, of whatever length the caller chose.
void expect_all_forms_decode(std::span<const uint8_t> bytes, uint32_t width, size_t count,
                             const BlockVector<uint64_t>& expected) {
  SCOPED_TRACE("width " + std::to_string(width) + " count " + std::to_string(count));
  const uint64_t mask = width_mask(width);
  for (size_t j = 0; j < count; ++j) {
    ASSERT_EQ(read_bits(bytes, width, mask, uint64_t{j} * width), expected[j]) << "lane " << j;
  }

  BlockVector<uint64_t> each;
  unpack_bits_each(bytes, width, count, [&](uint64_t v) { each.push_back(v); });
  EXPECT_EQ(each, expected);

  BlockVector<uint64_t> batched;
  std::vector<size_t> batch_sizes;
  unpack_bits_batched(bytes, width, count, [&](std::span<const uint64_t> batch) {
    batch_sizes.push_back(batch.size());
    batched.insert(batched.end(), batch.begin(), batch.end());
  });
  EXPECT_EQ(batched, expected);
  for (size_t b = 0; b < batch_sizes.size(); ++b) {
    EXPECT_EQ(batch_sizes[b], std::min<size_t>(32, count - 32 * b));
  }
  EXPECT_EQ(batch_sizes.size(), (count + 31) / 32);

  const BlockVector<uint64_t> ints = unpack_bits_into_ints(bytes, width, count);
  EXPECT_EQ(ints, expected);
  EXPECT_EQ(ints.capacity(), count);

  BlockVector<uint32_t> expected_low(expected.begin(), expected.end());  // truncates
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

// Every width 1-64 and lane counts on both sides of the 32-lane chunks, with random values whose
// bits above the width are set too: the decoders must give back exactly the low bits. The first
// buffer is a heap block of exactly ceil(n*w/8) bytes, so a read past the stream trips the
// address sanitizer; the second has a 256-byte mask trailer behind it, so every chunk takes the
// word path.
TEST(Unpack, RoundTripEveryWidth) {
  std::mt19937_64 random(42);
  const size_t counts[] = {0, 1, 31, 32, 33, 63, 64, 70, 2047, 2048};
  for (uint32_t width = 1; width <= 64; ++width) {
    for (size_t count : counts) {
      std::vector<uint64_t> values(count);
      BlockVector<uint64_t> expected(count);
      for (size_t j = 0; j < count; ++j) {
        values[j] = random();
        expected[j] = values[j] & width_mask(width);
      }
      const Bytes packed = pack_bits(values, width);
      ASSERT_EQ(packed.size(), packed_bytes(count, width));

      std::unique_ptr<uint8_t[]> exact(new uint8_t[packed.size()]);
      std::copy(packed.begin(), packed.end(), exact.get());
      expect_all_forms_decode({exact.get(), packed.size()}, width, count, expected);

      Bytes with_trailer = packed;
      with_trailer.resize(packed.size() + 256, 0xFF);
      expect_all_forms_decode(with_trailer, width, count, expected);
    }
  }
}

TEST(Unpack, WidthZeroDeliversZerosWithoutReading) {
  std::vector<size_t> sizes;
  size_t nonzero = 0;
  unpack_bits_batched({}, 0, 70, [&](std::span<const uint64_t> batch) {
    sizes.push_back(batch.size());
    for (uint64_t v : batch) nonzero += v != 0;
  });
  EXPECT_EQ(sizes, (std::vector<size_t>{32, 32, 6}));
  EXPECT_EQ(nonzero, 0u);

  EXPECT_EQ(unpack_bits_into_ints({}, 0, 3), (BlockVector<uint64_t>{0, 0, 0}));
  BlockVector<uint32_t> out = {9};
  unpack_bits_u32({}, 0, 5, out);
  EXPECT_EQ(out, (BlockVector<uint32_t>{9, 0, 0, 0, 0, 0}));
}

// The word path needs the chunk's bytes plus 8 more inside the buffer: a stream of exactly
// ceil(n*w/8) bytes leaves its last chunk to the tail, one followed by a mask trailer does not.
TEST(Unpack, ChunkMarginRule) {
  struct CountingSink {
    size_t chunks = 0, tail_values = 0, finishes = 0;
    void chunk(const uint64_t*) { ++chunks; }
    void tail(uint64_t) { ++tail_values; }
    void finish() { ++finishes; }
  };
  const Bytes exact(packed_bytes(2048, 10), 0);
  ASSERT_EQ(exact.size(), 2560u);
  CountingSink on_exact;
  bitpack_detail::dispatch_unpack(exact, 10, 2048, on_exact);
  EXPECT_EQ(on_exact.chunks, 63u);
  EXPECT_EQ(on_exact.tail_values, 32u);
  EXPECT_EQ(on_exact.finishes, 1u);

  const Bytes with_trailer(2560 + 256, 0);
  CountingSink on_trailer;
  bitpack_detail::dispatch_unpack(with_trailer, 10, 2048, on_trailer);
  EXPECT_EQ(on_trailer.chunks, 64u);
  EXPECT_EQ(on_trailer.tail_values, 0u);
}

TEST(Unpack, WideWordsAndStraddles) {
  // At width 64 every value is the stream's little-endian 8-byte word.
  Bytes stream(24);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 37 + 1);
  for (size_t j = 0; j < 3; ++j) {
    uint64_t word;
    std::memcpy(&word, stream.data() + 8 * j, 8);
    EXPECT_EQ(read_bits(stream, 64, ~uint64_t{0}, 64 * j), word);
  }
  // At width 59 value 2 starts at bit 118 (shift 6) and needs the second word.
  std::vector<uint64_t> values = {1, width_mask(59), 0x5A5A5A5A5A5A5A5ull & width_mask(59), 3, 4};
  const Bytes packed = pack_bits(values, 59);
  for (size_t j = 0; j < values.size(); ++j) {
    EXPECT_EQ(read_bits(packed, 59, width_mask(59), 59 * j), values[j]);
  }
}

TEST(Unpack, Guards) {
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(load_word_padded(eight, 8), 0u);
  EXPECT_EQ(load_word_padded(eight, 6), 0x0807u);
  EXPECT_THROW(load_word_padded(eight, 9), InternalError);
  // A read whose first byte lies beyond the end stops; one that begins at the end reads 0.
  EXPECT_EQ(read_bits(eight, 8, 0xFF, 64), 0u);
  EXPECT_THROW(read_bits(eight, 8, 0xFF, 72), InternalError);

  auto expect_unreachable = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no stop";
    } catch (const InternalError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("internal error: entered unreachable code: ", 0), 0u)
          << error.what();
    }
  };
  auto ignore = [](uint64_t) {};
  expect_unreachable([&] { unpack_bits_each(eight, 0, 1, ignore); });
  expect_unreachable([&] { unpack_bits_each(eight, 65, 1, ignore); });
  expect_unreachable([&] { unpack_bits_batched(eight, 65, 1, [](std::span<const uint64_t>) {}); });
  expect_unreachable([&] { unpack_bits_into_ints(eight, 65, 1); });
  expect_unreachable([&] {
    BlockVector<uint32_t> out;
    unpack_bits_u32(eight, 33, 1, out);
  });
  expect_unreachable([&] {
    BlockVector<uint32_t> out;
    unpack_bits_each_into_u32(eight, 16, 1, out);
  });
}

}  // namespace
}  // namespace tarvik
