#include "keyhash.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarvik {
namespace {

// Reference values computed independently (a few lines of Python over the rules of the hasher).
TEST(KeyHash, StringStatesAndHashes) {
  struct Case {
    std::string bytes;
    uint64_t state;  // before finishing
    uint64_t hash;
  };
  const Case cases[] = {
      {"", KEY_HASH_EMPTY_STR, 0x3099742a56c46ff0},
      {"abc", 0x86870f3d1d660c02, 0xc259ac5bd21acdc1},
      // Exactly one full word, then the closing word.
      {"abcdefgh", 0x58d15b17261a35e9, 0x223412974ab99731},
      // A full word, the ninth byte alone in the low byte of a second word, the closing word.
      {"abcdefghi", 0x9377c0464ddc03d9, 0x1d9143fd7528e6cc},
  };
  for (const Case& c : cases) {
    KeyHasher hasher;
    hasher.absorb_str(c.bytes);
    EXPECT_EQ(hasher.state(), c.state) << c.bytes;
    EXPECT_EQ(hasher.finish_hash(), c.hash) << c.bytes;
    EXPECT_EQ(hash_key(c.bytes), c.hash) << c.bytes;
  }
  EXPECT_EQ(KEY_HASH_EMPTY_STR, key_hash_step(0, KEY_HASH_STR_END));

  // The padding is at the high end: "i" alone is the word 0x69.
  KeyHasher padded;
  padded.absorb_bytes("i");
  EXPECT_EQ(padded.state(), key_hash_step(0, 0x69));
  KeyHasher nothing;
  nothing.absorb_bytes("");
  EXPECT_EQ(nothing.state(), 0u);

  // Every tail length after a full word: the tail's bytes, high end zero, as one word.
  const std::string text = "0123456789abcdef";
  for (size_t length = 9; length < 16; ++length) {
    uint64_t tail = 0;
    for (size_t at = 8; at < length; ++at) tail |= uint64_t{static_cast<uint8_t>(text[at])} << ((at - 8) * 8);
    KeyHasher hasher;
    hasher.absorb_bytes(std::string_view(text.data(), length));
    EXPECT_EQ(hasher.state(), key_hash_step(key_hash_step(0, 0x3736353433323130), tail)) << length;
  }
}

TEST(KeyHash, ListAndRowKeyShapes) {
  const KeyValue seven{7, 3};
  const KeyValue yes{1, 4};
  const KeyValue null{0, 0};
  const std::vector<uint64_t> no_words;
  const std::vector<uint64_t> words{1, 2, 3};
  const std::vector<KeyValue> values{seven, null};

  EXPECT_EQ(key_hash_finish(0), 0u);
  EXPECT_EQ(hash_key(std::span<const uint64_t>(no_words)), 0u);  // only the count 0
  EXPECT_EQ(hash_key(std::span<const uint64_t>(words)), 0x7a8b0c85cb182a04u);
  EXPECT_EQ(hash_key(std::span<const KeyValue>(values)), 0xf89db056bf7282f2u);

  EXPECT_EQ(hash_key(RowKey::one(seven)), 0x8a03c34fa8506725u);
  EXPECT_EQ(hash_key(RowKey::two(seven, yes)), 0x752534f6e4c669d7u);
  EXPECT_EQ(hash_key(RowKey::many({seven})), 0xd4c95cf564dcf4a6u);
  EXPECT_EQ(hash_key(RowKey::many({})), 0x7213688961e91409u);
  EXPECT_EQ(hash_key(RowKey::many({seven, yes, null})), 0xc33a80e0fe29b919u);

  // One and Many over the same single value are different keys with different hashes.
  EXPECT_NE(RowKey::one(seven), RowKey::many({seven}));
  EXPECT_EQ(RowKey::two(seven, yes), RowKey::two(seven, yes));
  EXPECT_NE(RowKey::two(seven, yes), RowKey::two(yes, seven));
  EXPECT_EQ(RowKey::many({seven, yes, null}).values().size(), 3u);
}

// Tables built on KeyHash survive growth and take borrowed keys for lookups.
TEST(KeyHash, ServesTheEngineTables) {
  std::unordered_map<std::string, uint64_t, KeyHash, std::equal_to<>> codes;
  std::unordered_set<RowKey, KeyHash> rows;
  for (uint64_t i = 0; i < 5000; ++i) {
    codes.emplace("value-" + std::to_string(i), i);
    rows.insert(i % 2 ? RowKey::one({i, 3}) : RowKey::many({{i, 3}, {i, 1}, {0, 0}}));
  }
  EXPECT_EQ(codes.find(std::string_view("value-4321"))->second, 4321u);
  EXPECT_EQ(codes.count(std::string_view("value-5000")), 0u);
  EXPECT_EQ(rows.size(), 5000u);
  EXPECT_TRUE(rows.contains(RowKey::one({4321, 3})));
  EXPECT_FALSE(rows.contains(RowKey::many({{4321, 3}})));
}

}  // namespace
}  // namespace tarvik
