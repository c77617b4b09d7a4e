/*
 * Checks how string columns turn into 64-bit words, one word and one validity byte per row, and
 * how strings get codes when dictionaries are merged. The word tests build cells with the string
 * encoders, some joined under a Directory by a helper, and pass them to decode_short_str_keys,
 * which answers with keys or with nothing. Expected words come from word_of or from the strings
 * themselves, so encoder and decoder are tested as a pair. The last test calls intern_dict_string
 * on one DictMerge throughout, and its expected codes depend on the order of those calls.
 */
#include "decode_words.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block_mask.h"
#include "decode.h"
#include "encode.h"
#include "encode_str.h"

namespace tarvik {
namespace {

using testing::mask_of;
using testing::word_of;

// Joins blocks under a Str directory whose lane count is the sum of theirs. Each reference is
// given up to a raw child pointer, so lanes is read before detach empties the reference. An empty
// list gives a directory of 0 lanes.
CellRef directory_over(std::vector<CellRef> blocks) {
  std::vector<Cell*> children;
  uint64_t lanes = 0;
  for (CellRef& block : blocks) {
    lanes += block->lanes;
    children.push_back(block.detach());
  }
  return CellRef::adopt(make_directory(Kind::Str, children, lanes, false));
}

// Copied into std::vector so that EXPECT_EQ can compare the keys with a plain vector literal and
// print both.
std::vector<uint64_t> key_words(const ShortStrKeys& keys) { return {keys.words.begin(), keys.words.end()}; }
std::vector<uint8_t> key_validity(const ShortStrKeys& keys) { return {keys.validity.begin(), keys.validity.end()}; }

TEST(ShortStrKeys, MixedBlocksGiveWordsInRowOrderAndZeroForNulls) {
  const std::vector<uint64_t> sym8{word_of("b"), word_of("a"), word_of("zz")};
  // The Sym8 encoder fills the null lane with a word of its own; the keys must say 0 there.
  CellRef sym8_block = encode_str_sym8(sym8, mask_of({true, false, true}));
  // Row 2 is null although the encoder is given the word of "ad", so "ad" must not show up in the
  // keys.
  const std::vector<uint64_t> framed{word_of("ab"), word_of("ac"), word_of("ad"), word_of("ab")};
  CellRef for_block = encode_str_sym8_for(framed, mask_of({true, true, false, true}));
  ASSERT_EQ(for_block->encoding, Encoding::Sym8For);
  const std::vector<std::string_view> five{"hello", "hello"};
  CellRef constant = encode_str_constant(five, std::nullopt);
  const std::optional<ShortStrKeys> keys =
      decode_short_str_keys(directory_over({std::move(sym8_block), std::move(for_block), std::move(constant)}).get());
  ASSERT_TRUE(keys);
  // Rows follow the order of the blocks: 3 from Sym8, 4 from Sym8For and 2 from the constant, 9 in
  // all, with zeros at rows 1 and 5.
  EXPECT_EQ(key_words(*keys), (std::vector<uint64_t>{word_of("b"), 0, word_of("zz"), word_of("ab"), word_of("ac"), 0,
                                                    word_of("ab"), word_of("hello"), word_of("hello")}));
  EXPECT_EQ(key_validity(*keys), (std::vector<uint8_t>{1, 0, 1, 1, 1, 0, 1, 1, 1}));
}

TEST(ShortStrKeys, BlocksWithoutAWordFormGiveNone) {
  const std::vector<uint64_t> words{word_of("x"), word_of("y")};
  // Nine bytes are one more than a 64-bit word can hold.
  const std::vector<std::string_view> nine{"123456789"};
  // The explicit length of 3 matters: a view made from the bare literal would end at the zero byte
  // and hold just "a".
  const std::vector<std::string_view> zero{std::string_view("a\0b", 3)};
  const std::vector<std::string_view> longs{"a long string here", "another long string"};
  const std::vector<std::string_view> repeated{"same but long!", "same but long!", "same but long!", "other long one"};
  std::vector<std::pair<const char*, CellRef>> cases;
  // The Sym8 block could be decoded on its own; one block without a word form is enough to give
  // none for the whole column.
  cases.emplace_back("9-byte constant beside Sym8",
                     directory_over({encode_str_sym8(words, std::nullopt), encode_str_constant(nine, std::nullopt)}));
  cases.emplace_back("constant with a zero byte", encode_str_constant(zero, std::nullopt));
  cases.emplace_back("views", encode_str_views(longs, std::nullopt));
  const std::vector<std::string_view> distinct{"p", "q"};
  cases.emplace_back("dict", encode_str_dict(distinct, std::vector<uint8_t>{0, 1, 0}, std::nullopt));
  cases.emplace_back("global dict", encode_str_global_dict(std::vector<uint32_t>{0, 1}, std::nullopt, 2));
  cases.emplace_back("empty column", CellRef::adopt(alloc_cell(Kind::Str, Encoding::Plain, 0)));
  for (auto& [name, column] : cases) EXPECT_FALSE(decode_short_str_keys(column.get())) << name;
}

TEST(ShortStrKeys, ConstantsAndWidthZeroFrames) {
  // An all-null Constant: words 0 and validity 0.
  CellRef null_block = make_null_constant(Kind::Str, 3);
  std::optional<ShortStrKeys> keys = decode_short_str_keys(null_block.get());
  ASSERT_TRUE(keys);
  EXPECT_EQ(key_words(*keys), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(key_validity(*keys), (std::vector<uint8_t>{0, 0, 0}));

  // A Sym8For block of width 0: the base on valid rows, 0 on null rows.
  const std::vector<uint64_t> same{word_of("k"), word_of("k"), word_of("k")};
  for (const bool with_nulls : {false, true}) {
    CellRef block = encode_str_sym8_for(same, with_nulls ? BlockMask(mask_of({true, false, true})) : std::nullopt);
    // Payload byte 8 holds the offset width. Three equal words need no offset bits, and the
    // assertion makes sure that this is the form being decoded.
    ASSERT_EQ(block->payload[8], 0);
    keys = decode_short_str_keys(block.get());
    ASSERT_TRUE(keys);
    const uint64_t middle = with_nulls ? 0 : word_of("k");
    EXPECT_EQ(key_words(*keys), (std::vector<uint64_t>{word_of("k"), middle, word_of("k")}));
    EXPECT_EQ(key_validity(*keys), (std::vector<uint8_t>{1, static_cast<uint8_t>(!with_nulls), 1}));
  }

  // A lone Sym8 cell without nulls gives its stored words; a Directory of nothing, no rows.
  const std::vector<uint64_t> stored{word_of("q"), word_of("a"), word_of("m")};
  CellRef sym8 = encode_str_sym8(stored, std::nullopt);
  keys = decode_short_str_keys(sym8.get());
  ASSERT_TRUE(keys);
  EXPECT_EQ(key_words(*keys), stored);
  EXPECT_EQ(key_validity(*keys), (std::vector<uint8_t>{1, 1, 1}));
  keys = decode_short_str_keys(directory_over({}).get());
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->words.empty() && keys->validity.empty());
}

TEST(ShortStrKeys, ReadSym8WordMatchesEveryLaneUpToWidth63) {
  // Words spread over 2^62 and more: offsets of 63 bits, the last lane's bits in the last bytes.
  std::mt19937_64 rng(3);
  std::vector<uint64_t> words(1001);
  // The shift leaves a random offset below 2^62, so these words run from 2^56 to 2^56 + 2^62 - 1.
  for (uint64_t& word : words) word = (uint64_t{1} << 56) + (rng() >> 2);
  words[0] = uint64_t{1} << 56;
  // This offset is exactly 2^62, which needs 63 bits, while the smallest word in lane 0 sets the
  // base to 2^56. Together they force the width asserted below.
  words[1] = (uint64_t{1} << 56) + (uint64_t{1} << 62);
  words.back() = (uint64_t{1} << 56) + (uint64_t{1} << 62) - 1;
  CellRef framed = encode_str_sym8_for(words, std::nullopt);
  // Packed end to end at this width, lane 1 takes bits 63 to 125 and touches nine bytes, more than
  // one 8-byte load covers. A narrower frame would not test that.
  ASSERT_EQ(framed->payload[8], 63);
  CellRef plain = encode_str_sym8(words, std::nullopt);
  for (uint64_t lane = 0; lane < words.size(); ++lane) {
    ASSERT_EQ(read_sym8_word(framed.get(), lane), words[lane]) << lane;
    ASSERT_EQ(read_sym8_word(plain.get(), lane), words[lane]) << lane;
  }
  const std::optional<ShortStrKeys> keys = decode_short_str_keys(framed.get());
  ASSERT_TRUE(keys);
  EXPECT_EQ(key_words(*keys), words);
}

TEST(ShortStrKeys, WordOrderIsTheByteOrderOfTheStrings) {
  // Bytes 1 to 255, the high half included: words compare as the strings' unsigned bytes do.
  std::mt19937_64 rng(13);
  std::vector<std::string> strings(2048);
  for (std::string& text : strings) {
    // Lengths run from 0 to 8, so each string fits a word.
    text.resize(rng() % 9);
    // About half of the bytes come from 1 to 3, which makes shared prefixes and equal strings
    // likely. Zero is left out because a word pads short strings with it: "a" is 0x61 and then
    // zeros, which sorts before "ab" at 0x6162.
    for (char& byte : text) byte = static_cast<char>(1 + rng() % (rng() % 2 ? 3 : 255));
  }
  std::vector<std::string_view> views(strings.begin(), strings.end());
  CellRef block = encode_str_sym8_from_views(views, std::nullopt);
  const std::optional<ShortStrKeys> keys = decode_short_str_keys(block.get());
  ASSERT_TRUE(keys);
  // Less-than and equality are both compared for each neighbouring pair, which settles
  // greater-than as well.
  for (size_t i = 0; i + 1 < strings.size(); ++i) {
    ASSERT_EQ(keys->words[i] < keys->words[i + 1], strings[i] < strings[i + 1]) << i;
    ASSERT_EQ(keys->words[i] == keys->words[i + 1], strings[i] == strings[i + 1]) << i;
  }
}

TEST(DictMerge, InterningNumbersStringsInFirstOrder) {
  DictMerge merge;
  EXPECT_EQ(intern_dict_string(merge, "apple"), 0u);
  EXPECT_EQ(intern_dict_string(merge, "pear"), 1u);
  EXPECT_EQ(intern_dict_string(merge, "apple"), 0u);
  // The empty string is an entry like the others: it takes code 2 once and keeps it.
  EXPECT_EQ(intern_dict_string(merge, ""), 2u);
  EXPECT_EQ(intern_dict_string(merge, ""), 2u);
  EXPECT_EQ(merge.builder.total(), 3u);

  // Past many growths, and room made ahead midway, every string keeps its code.
  const auto numbered = [](int i) { return std::string("s").append(std::to_string(i)); };
  for (int i = 0; i < 5000; ++i) {
    if (i == 700) merge.table.reserve(4000);
    // Three strings came earlier, so "s0" gets code 3 and string i gets 3 + i.
    ASSERT_EQ(intern_dict_string(merge, numbered(i)), 3u + i);
  }
  // The second pass runs backwards and must find each string without adding one, which the total
  // of 3 + 5000 confirms.
  for (int i = 4999; i >= 0; --i) ASSERT_EQ(intern_dict_string(merge, numbered(i)), 3u + i);
  EXPECT_EQ(intern_dict_string(merge, "pear"), 1u);
  EXPECT_EQ(merge.builder.total(), 5003u);
  // Codes index the string list: 0 is "apple", 1 "pear", 2 the empty string, 3 "s0" and 4 "s1".
  EXPECT_EQ(merge.strings[4], "s1");
}

}  // namespace
}  // namespace tarvik
