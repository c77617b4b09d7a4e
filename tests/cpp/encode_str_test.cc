/*
 * Encodes small string blocks and compares the resulting payload bytes, flags and inline words
 * with values worked out by hand, so a change of layout shows up here. str_lane is the shared
 * reader: it picks the layout by encoding and calls itself on the inline child of a Dict. Most
 * tests follow one path: strings become views, an optional validity mask joins them, and the
 * encoder returns a CellRef, which is empty when the encoding does not fit. Broken preconditions
 * are checked through the text that stop_message returns.
 */
#include "encode_str.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bitpack.h"
#include "block_list.h"
#include "block_mask.h"
#include "decode.h"
#include "stop_message.h"
#include "str_lanes.h"
#include "strviews.h"

namespace tarvik {
namespace {

using testing::mask_of;
using testing::views_of;

// The text must have a word, which means at most eight bytes and no zero byte, or value() has
// nothing to return. The first byte lands in the top bits and zeros fill the rest: "abc" is
// 0x6162630000000000. Comparing words as unsigned numbers therefore follows the byte order of the
// strings.
uint64_t short_word(std::string_view text) { return pack_short_str(text).value(); }

uint64_t u64_at(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

std::string string_of_word(uint64_t w) {
  char bytes[8];
  return std::string(bytes, short_str_of_word(w, bytes));
}

// Lane `lane` of a Sym8, Sym8For, Views or Dict cell, read by the payload layouts (an independent
// reading of what the encoders wrote).
std::string str_lane(const Cell* cell, size_t lane) {
  switch (cell->encoding) {
    case Encoding::Sym8:
      return string_of_word(u64_at(cell->payload + 8 * lane));
    case Encoding::Sym8For: {
      // The header is 16 bytes, with the smallest word in bytes 0 to 7 and the bit width in byte
      // 8. A lane is that word plus a packed difference: with width 58, lane 2 starts at bit 116
      // of the packed bytes.
      const uint32_t width = cell->payload[8];
      const std::span<const uint8_t> packed(cell->payload + 16, packed_bytes(cell->lanes, width));
      return string_of_word(u64_at(cell->payload) + read_bits(packed, width, width_mask(width), lane * width));
    }
    case Encoding::Views: {
      // A view is 16 bytes with the length in the first four. Up to 12 bytes of text sit in the
      // view from byte 4 on; a longer string has an offset in bytes 8 to 15, counted from the area
      // that starts right after the last view.
      const uint8_t* view = cell->payload + 16 * lane;
      uint32_t length;
      std::memcpy(&length, view, 4);
      if (length <= 12) return std::string(reinterpret_cast<const char*>(view + 4), length);
      const uint8_t* area = cell->payload + 16 * cell->lanes;
      return std::string(reinterpret_cast<const char*>(area + u64_at(view + 8)), length);
    }
    case Encoding::Dict: {
      const Cell* child = inline_child(cell);
      // With up to 256 dictionary entries the highest code is 255 and one byte holds it. Past that
      // a code takes two bytes, low byte first, so code 256 is stored as 0, 1.
      const size_t code =
          child->lanes <= 256 ? cell->payload[lane] : cell->payload[2 * lane] | cell->payload[2 * lane + 1] << 8;
      EXPECT_LT(code, child->lanes);
      return str_lane(child, code);
    }
    default:
      ADD_FAILURE() << "unexpected encoding";
      return {};
  }
}

TEST(EncodeSym8, WordsFillerAndStatistics) {
  struct Case {
    const char* name;
    std::vector<std::string> lanes;
    std::vector<bool> valid;  // empty: no mask
    uint64_t minimum, maximum;
    bool sorted;
  };
  // In the null case only x and w count. Their words fall, so the block is not sorted, and the
  // empty string between them must not pull the minimum down to 0. In the last case the empty
  // string is valid, so 0 is the true minimum.
  const Case cases[] = {
      {"unsorted", {"b", "a", "c"}, {}, short_word("a"), short_word("c"), false},
      {"non-decreasing", {"a", "a", "b"}, {}, short_word("a"), short_word("b"), true},
      {"null lane skipped", {"x", "", "w"}, {true, false, true}, short_word("w"), short_word("x"), false},
      {"empty string is word 0", {"", "abcdefgh"}, {}, 0, short_word("abcdefgh"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> mask = mask_of(c.valid);
    CellRef cell = encode_str_sym8_from_views(views_of(c.lanes), c.valid.empty() ? BlockMask() : BlockMask(mask));
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->encoding, Encoding::Sym8);
    EXPECT_EQ(cell->payload_len, 8 * c.lanes.size() + (c.valid.empty() ? 0 : 256));
    EXPECT_TRUE(cell->attrs & HAS_STATS);
    EXPECT_EQ(cell->inline_words[2], c.minimum);
    EXPECT_EQ(cell->inline_words[3], c.maximum);
    EXPECT_EQ(bool(cell->attrs & SORTED), c.sorted);
    for (size_t lane = 0; lane < c.lanes.size(); ++lane) {
      if (c.valid.empty() || c.valid[lane]) {
        EXPECT_EQ(str_lane(cell.get(), lane), c.lanes[lane]);
      }
    }
  }
  // The null lane of x, null, w holds the smallest valid word, that of w.
  const std::vector<std::string> xw = {"x", "", "w"};
  const std::vector<uint8_t> mask = mask_of({true, false, true});
  EXPECT_EQ(u64_at(encode_str_sym8_from_views(views_of(xw), mask)->payload + 8), short_word("w"));
  // The same through ready words.
  const std::vector<uint64_t> words = {short_word("x"), 12345, short_word("w")};
  // 12345 is far below the word of w, so it would become the minimum if the encoder looked at the
  // null lane. Both the statistics and the stored filler must ignore it.
  CellRef from_words = encode_str_sym8(words, mask);
  EXPECT_EQ(u64_at(from_words->payload + 8), short_word("w"));
  EXPECT_EQ(from_words->inline_words[2], short_word("w"));

  // Strings without a word: 9 bytes, or a zero byte. A null lane may hold anything.
  for (std::string bad : {std::string("abcdefghi"), std::string("a\0", 2)}) {
    // A word has room for eight bytes, and a trailing zero byte would be lost in the padding,
    // giving the same word as plain "a". One such string in a valid lane makes the encoder give up
    // the whole block.
    const std::vector<std::string> lanes = {"a", bad};
    EXPECT_FALSE(encode_str_sym8_from_views(views_of(lanes), std::nullopt));
    EXPECT_TRUE(encode_str_sym8_from_views(views_of(lanes), mask_of({true, false})));
  }

  CellRef empty = encode_str_sym8_from_views({}, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->lanes, 0u);
  EXPECT_EQ(empty->payload_len, 0u);
  EXPECT_EQ(empty->attrs, 0);

  EXPECT_EQ(stop_message([] { encode_str_sym8({}, std::nullopt); }),
            "assertion failed: !codes.is_empty() && codes.len() <= BLOCK_LANES");
  std::vector<std::string_view> too_many(BLOCK_LANES + 1);
  EXPECT_EQ(stop_message([&] { encode_str_sym8_from_views(too_many, std::nullopt); }),
            "assertion failed: lanes.len() <= BLOCK_LANES");
  EXPECT_EQ(stop_message([&] { encode_str_views(too_many, std::nullopt); }),
            "assertion failed: lanes.len() <= BLOCK_LANES");
}

TEST(EncodeSym8For, WidthRangeAndNone) {
  // 'é' is 0xC3 0xA9: against the empty string (word 0) the range has its top bit set.
  const uint64_t e_acute = short_word("\xC3\xA9");
  // The range from 0 to 0xC3A9000000000000 needs 64 bits, which this encoding refuses. Starting at
  // "a" the range is 0xC3A9 - 0x6100 = 0x62A9 in the top two bytes, which needs 63 bits and is
  // accepted.
  EXPECT_FALSE(encode_str_sym8_for(std::vector<uint64_t>{0, e_acute}, std::nullopt));
  CellRef width63 = encode_str_sym8_for(std::vector<uint64_t>{short_word("a"), e_acute}, std::nullopt);
  ASSERT_TRUE(width63);
  EXPECT_EQ(width63->payload[8], 63);
  EXPECT_EQ(width63->payload_len, 16u + packed_bytes(2, 63));
  EXPECT_EQ(str_lane(width63.get(), 1), "\xC3\xA9");

  // All lanes equal: width 0, just the header.
  CellRef flat = encode_str_sym8_for(std::vector<uint64_t>(5, short_word("abc")), std::nullopt);
  EXPECT_EQ(flat->payload_len, 16u);
  EXPECT_EQ(u64_at(flat->payload), short_word("abc"));
  EXPECT_EQ(flat->attrs, SORTED | HAS_STATS);

  // Nulls: offset 0, range and statistics over the valid lanes only.
  const std::vector<uint64_t> words = {short_word("d"), ~uint64_t{0}, short_word("b")};
  // The null lane has every bit set. Counted as the maximum, it would stretch the range from "b"
  // to 64 bits and the encoder would return no cell, so getting one shows that the lane was
  // skipped.
  CellRef masked = encode_str_sym8_for(words, mask_of({true, false, true}));
  ASSERT_TRUE(masked);
  EXPECT_EQ(u64_at(masked->payload), short_word("b"));
  EXPECT_EQ(masked->payload_len, 16u + packed_bytes(3, masked->payload[8]) + 256u);
  EXPECT_EQ(str_lane(masked.get(), 0), "d");
  EXPECT_EQ(str_lane(masked.get(), 1), "b");
  EXPECT_EQ(masked->inline_words[3], short_word("d"));
  EXPECT_FALSE(masked->attrs & SORTED);

  EXPECT_FALSE(encode_str_sym8_for(words, mask_of({false, false, false})));
}

TEST(EncodeViews, InlineLongAndNullViews) {
  const std::vector<std::string> lanes = {"twelve bytes", "thirteen byte", "", "a much longer string"};
  const std::vector<uint8_t> mask = mask_of({true, true, false, true});
  CellRef cell = encode_str_views(views_of(lanes), mask);
  EXPECT_EQ(cell->encoding, Encoding::Views);
  // Only strings past 12 bytes go into the area, so "twelve bytes" adds nothing and the total is
  // 13 + 20 = 33. The payload is then four views, the area and the mask: 64 + 33 + 256 = 353.
  EXPECT_EQ(cell->inline_words[0], 13u + 20u);
  EXPECT_EQ(cell->payload_len, 4 * 16 + 33 + 256u);
  EXPECT_EQ(cell->attrs, HAS_NULLS);
  // The 13-byte string: length, 4-byte prefix, offset 0 into the area.
  const uint8_t* view = cell->payload + 16;
  EXPECT_EQ(std::memcmp(view + 4, "thir", 4), 0);
  EXPECT_EQ(u64_at(view + 8), 0u);
  // Lane 3 starts where the string of lane 1 ended; the null lane between them takes no room in
  // the area.
  EXPECT_EQ(u64_at(cell->payload + 3 * 16 + 8), 13u);
  for (size_t lane : {0, 1, 3}) EXPECT_EQ(str_lane(cell.get(), lane), lanes[lane]);
  for (size_t byte = 32; byte < 48; ++byte) EXPECT_EQ(cell->payload[byte], 0) << "null view";

  // The encoder writes every payload byte itself: a block that comes back from the thread's cache
  // holding another cell's bytes still gives zero null views and zero bytes past a short string.
  {
    // The size matters: 3 * 16 + 18 + 256 = 322 bytes is exactly the payload of the cell encoded
    // next, so the freed block can be handed out again. The CellRef has to go out of scope before
    // that, hence the inner braces.
    CellRef dirty = CellRef::adopt(alloc_cell(Kind::Str, Encoding::Plain, 3));
    alloc_payload_uncleared(dirty.get(), 3 * 16 + 18 + 256);
    std::memset(dirty->payload, 0xFF, dirty->payload_len);
  }
  CellRef reused = encode_str_views(views_of({"ab", "", "eighteen bytes ago"}), mask_of({true, false, true}));
  const std::vector<uint8_t> short_view = {2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(reused->payload, reused->payload + 16), short_view);
  EXPECT_EQ(std::vector<uint8_t>(reused->payload + 16, reused->payload + 32), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(str_lane(reused.get(), 2), "eighteen bytes ago");
  // Every inline length: the length, the string's bytes in order, zeros to the end of the view.
  std::vector<std::string> prefixes;
  for (size_t length = 0; length <= 12; ++length) prefixes.push_back(std::string("abcdefghijkl").substr(0, length));
  CellRef inline_lengths = encode_str_views(views_of(prefixes), std::nullopt);
  for (size_t length = 0; length <= 12; ++length) {
    std::vector<uint8_t> expected(16, 0);
    expected[0] = static_cast<uint8_t>(length);
    std::memcpy(expected.data() + 4, prefixes[length].data(), length);
    const uint8_t* view = inline_lengths->payload + 16 * length;
    EXPECT_EQ(std::vector<uint8_t>(view, view + 16), expected) << length;
  }

  // Null lanes copy no text, so the two long strings add nothing to the area and the payload is 64
  // + 256 = 320.
  CellRef all_null = encode_str_views(views_of(lanes), mask_of({}));
  EXPECT_EQ(all_null->inline_words[0], 0u);
  EXPECT_EQ(all_null->payload_len, 4 * 16 + 256u);

  CellRef empty = encode_str_views({}, std::nullopt);
  EXPECT_EQ(empty->lanes, 0u);
  EXPECT_EQ(empty->inline_words[0], 0u);
  EXPECT_EQ(empty->attrs, 0);
}

// Views written straight from in-memory views must be the cell the string encoder makes of the same
// strings: the same encoding and, for Views, the same payload bytes (cleared padding, null lanes
// zero, long strings packed into the area in lane order). Inline views come in with bytes past
// their length set, as a view copied out of a wider buffer can hold them.
TEST(EncodeViews, BlockOfViewsMatchesTheStringEncoder) {
  struct Case {
    const char* name;
    std::vector<std::string> lanes;
    std::vector<bool> valid;  // empty: every lane valid
  };
  std::vector<std::string> many;
  // The remainder is taken before the sum, so each number has seven digits and each string nine
  // bytes: too long for a word, short enough to be inline. Row 1 is "id1007919". 7919 shares no
  // factor with 9000000, so the 2048 strings are distinct.
  for (int row = 0; row < 2048; ++row) many.push_back("id" + std::to_string(1000000 + row * 7919 % 9000000));
  const std::vector<Case> cases = {
      {"words", {"a", "bb", "id12", ""}, {}},
      {"constant long", {"the same long string", "the same long string"}, {}},
      {"constant inline among nulls", {"ninebytes", "", "ninebytes"}, {true, false, true}},
      {"all null", {"twelve bytes", "x"}, {false, false}},
      {"inline past a word", {"id1234567", "id7654321", "abc", ""}, {}},
      {"long and nulls", {"thirteen byte", "short", "", "a much longer string", "id99999999"},
       {true, true, false, true, true}},
      {"same prefix and length", {"abcdefghijklmn", "abcdXXXXXXXXXX"}, {}},
      {"a full block", many, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch because mask only points into it and is used until the end of
    // the loop body.
    std::vector<uint8_t> mask_bytes;
    BlockMask mask;
    if (!c.valid.empty()) {
      mask_bytes = mask_of(c.valid);
      mask = std::span<const uint8_t>(mask_bytes);
    }
    std::vector<StrView> views;
    // By reference, since a long view keeps the address of the text. Views of a per-iteration copy
    // would point at memory that is gone by the time they are encoded.
    for (const std::string& text : c.lanes) {
      StrView view = make_str_view(text);
      // Overwrites the unused tail of the view, from the end of the text to the end of bytes. An
      // encoder that copied views as they come would then differ from the expected cell. A long
      // view has no such tail: its bytes hold prefix and address.
      if (view.is_inline()) std::memset(view.bytes + view.length, 0xAB, sizeof view.bytes - view.length);
      views.push_back(view);
    }
    const CellRef expected = encode_str_block(views_of(c.lanes), mask);
    // The same block from views taken lane by lane into their facts, as a gather writes them.
    StrViewBlockFacts facts;
    std::vector<StrView> taken;
    for (size_t lane = 0; lane < views.size(); ++lane) {
      // Null lanes go through take as well, flagged as not valid, so that taken has one entry for
      // each lane and facts describes the same block as mask.
      taken.push_back(facts.take(views[lane], c.valid.empty() || c.valid[lane]));
    }
    for (const CellRef& got : {encode_str_block_of_views(views, mask), encode_str_block_of_taken_views(taken, mask, facts)}) {
      ASSERT_EQ(got->encoding, expected->encoding);
      EXPECT_EQ(got->lanes, expected->lanes);
      EXPECT_EQ(got->attrs, expected->attrs);
      if (got->encoding == Encoding::Views) {
        EXPECT_EQ(got->inline_words[0], expected->inline_words[0]);
        ASSERT_EQ(got->payload_len, expected->payload_len);
        EXPECT_EQ(std::memcmp(got->payload, expected->payload, got->payload_len), 0);
      }
    }
  }
  // A long view without an address is the empty string.
  StrView lost = make_str_view("a string past the inline bytes");
  const uint64_t none = 0;
  // Zeroes the eight address bytes behind the prefix but leaves the length above 12, so the view
  // still counts as long.
  std::memcpy(lost.bytes + STR_VIEW_PREFIX_BYTES, &none, sizeof none);
  const std::vector<StrView> with_lost = {make_str_view("thirteen byte"), lost};
  const CellRef cell = encode_str_block_of_views(with_lost, std::nullopt);
  ASSERT_EQ(cell->encoding, Encoding::Views);
  EXPECT_EQ(str_lane(cell.get(), 0), "thirteen byte");
  EXPECT_EQ(str_lane(cell.get(), 1), "");
  EXPECT_EQ(cell->inline_words[0], 13u);
}

TEST(DictStrHash, FixedValues) {
  // Fixed numbers catch a changed hash that a round trip would not notice, since encoding and
  // reading back can work with another hash too.
  EXPECT_EQ(dict_str_hash(""), 0x63c3925e69e9f700ULL);
  EXPECT_EQ(dict_str_hash("abc"), 0x342dfbac819cc559ULL);
  // Whole words and a tail both feed the hash.
  EXPECT_NE(dict_str_hash("abcdefgh"), dict_str_hash("abcdefgi"));
  EXPECT_NE(dict_str_hash("abcdefgh1"), dict_str_hash("abcdefgh2"));
}

TEST(EncodeStrDictHashed, CodesChildAndSizeTest) {
  // alpha, beta, gamma cycling: one-byte codes and a Sym8 child of three lanes.
  const std::string names[] = {"alpha", "beta", "gamma"};
  std::vector<std::string_view> cycling;
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) cycling.push_back(names[lane % 3]);
  CellRef cell = encode_str_dict_hashed(cycling, std::nullopt);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->encoding, Encoding::Dict);
  EXPECT_EQ(cell->payload_len, BLOCK_LANES);
  // Codes are given in order of first appearance, so alpha is 0, beta 1 and gamma 2, and lane 4
  // holds code 1.
  for (size_t lane = 0; lane < 6; ++lane) EXPECT_EQ(cell->payload[lane], lane % 3);
  const Cell* child = inline_child(cell.get());
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->encoding, Encoding::Sym8);
  EXPECT_EQ(child->lanes, 3u);
  EXPECT_EQ(child->payload_len, 24u);
  EXPECT_FALSE(cell->attrs & (HAS_STATS | SORTED));

  // 300 distinct long strings: two-byte codes over a Views child of 300 lanes.
  std::vector<std::string> long_values;
  for (int value = 0; value < 300; ++value) long_values.push_back("a long dictionary value " + std::to_string(value));
  std::vector<std::string_view> lanes;
  // 7 and 300 share no factor, so 300 lanes in a row meet each value once. Lane 5 would have
  // brought value 35, but lane 305 brings it too (305 * 7 = 2135, remainder 35), so the child
  // keeps 300 entries although lane 5 is null.
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) lanes.push_back(long_values[(lane * 7) % 300]);
  std::vector<bool> valid(BLOCK_LANES, true);
  valid[5] = false;
  const std::vector<uint8_t> mask = mask_of(valid);
  CellRef wide = encode_str_dict_hashed(lanes, mask);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->payload_len, 2 * BLOCK_LANES + 256);
  EXPECT_EQ(inline_child(wide.get())->encoding, Encoding::Views);
  EXPECT_EQ(inline_child(wide.get())->lanes, 300u);
  EXPECT_EQ(wide->payload[10] | wide->payload[11] << 8, 0) << "null lane has code 0";
  for (size_t lane = 0; lane < BLOCK_LANES; lane += 97) {
    if (valid[lane]) {
      EXPECT_EQ(str_lane(wide.get(), lane), lanes[lane]);
    }
  }

  // At 256 distinct values the codes still fit one byte, at 257 they take two; every row reads back.
  for (const size_t distinct : {size_t{256}, size_t{257}}) {
    std::vector<std::string_view> cycled;
    for (size_t lane = 0; lane < BLOCK_LANES; ++lane) cycled.push_back(long_values[lane % distinct]);
    CellRef coded = encode_str_dict_hashed(cycled, std::nullopt);
    ASSERT_TRUE(coded) << distinct;
    // Lane 256 is the first to tell the cases apart: with 256 values it repeats code 0, with 257
    // it needs code 256, which is one more than a byte can hold.
    EXPECT_EQ(coded->payload_len, (distinct <= 256 ? 1 : 2) * BLOCK_LANES) << distinct;
    EXPECT_EQ(inline_child(coded.get())->lanes, distinct);
    for (size_t lane = 0; lane < BLOCK_LANES; ++lane) ASSERT_EQ(str_lane(coded.get(), lane), cycled[lane]) << lane;
  }

  // 2048 distinct two-byte strings: 4096 + 4096 is not below 4096.
  std::vector<std::string> pairs;
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) pairs.push_back({char('A' + lane / 64), char('A' + lane % 64)});
  // Two-byte codes take 2 * 2048 = 4096 bytes and so do the distinct strings, while the lanes hold
  // only 4096 bytes of text. A dictionary saves nothing, so no cell is returned.
  EXPECT_FALSE(encode_str_dict_hashed(views_of(pairs), std::nullopt));
  // Every lane null.
  EXPECT_FALSE(encode_str_dict_hashed(views_of(pairs), mask_of({})));

  EXPECT_EQ(stop_message([] { encode_str_dict_hashed({}, std::nullopt); }),
            "assertion failed: !lanes.is_empty() && lanes.len() <= BLOCK_LANES");
}

TEST(EncodeStrDict, GivenDictionaryAndCodes) {
  const std::vector<std::string> distinct = {"a long value that is not a word", "short"};
  const std::vector<uint8_t> codes = {1, 0, 77, 1};
  // Code 77 is far outside the two entries, but its lane is null, so the range check does not
  // apply to it. Code 2 in a valid lane stops below.
  CellRef cell = encode_str_dict(views_of(distinct), codes, mask_of({true, true, false, true}));
  EXPECT_EQ(cell->payload_len, 4u + 256u);
  EXPECT_EQ(inline_child(cell.get())->encoding, Encoding::Views);
  EXPECT_EQ(cell->payload[2], 0) << "a null lane's code is 0 whatever was given";
  EXPECT_EQ(str_lane(cell.get(), 0), "short");
  EXPECT_EQ(str_lane(cell.get(), 1), distinct[0]);

  EXPECT_EQ(stop_message([&] { encode_str_dict(views_of(distinct), std::vector<uint8_t>{2}, std::nullopt); }),
            "assertion failed: code < dictionary.len()");
  EXPECT_EQ(stop_message([&] { encode_str_dict({}, codes, std::nullopt); }),
            "assertion failed: !distinct.is_empty() && distinct.len() <= 256");
  EXPECT_EQ(stop_message([&] { encode_str_dict(std::vector<std::string_view>(257), codes, std::nullopt); }),
            "assertion failed: !distinct.is_empty() && distinct.len() <= 256");
  EXPECT_EQ(stop_message([&] { encode_str_dict(views_of(distinct), {}, std::nullopt); }),
            "assertion failed: !codes.is_empty() && codes.len() <= BLOCK_LANES");
}

TEST(EncodeStrGlobalDict, CodeWidthsByDictionarySize) {
  struct Case {
    uint64_t entries;
    uint8_t width;
  };
  // The width follows from the last code, entries - 1: 255 fits one byte, 256 needs two, 65535
  // still fits two and 65536 takes four.
  for (const Case& c : {Case{256, 1}, Case{257, 2}, Case{65536, 2}, Case{65537, 4}}) {
    SCOPED_TRACE(c.entries);
    const std::vector<uint32_t> codes = {0, uint32_t(c.entries - 1), 5};
    CellRef cell = encode_str_global_dict(codes, std::nullopt, c.entries);
    EXPECT_EQ(cell->encoding, Encoding::GlobalDict);
    EXPECT_EQ(cell->inline_words[1], c.width);
    EXPECT_EQ(cell->inline_words[0], 0u) << "no dictionary attached";
    ASSERT_EQ(cell->payload_len, 3u * c.width);
    // Cleared first because memcpy fills only c.width bytes, which are the low ones on a
    // little-endian machine.
    uint32_t code = 0;
    std::memcpy(&code, cell->payload + c.width, c.width);
    EXPECT_EQ(code, c.entries - 1);
  }
  // A mask is kept as given, even with every lane valid.
  CellRef masked = encode_str_global_dict(std::vector<uint32_t>{1, 2}, mask_of({true, true}), 3);
  EXPECT_EQ(masked->attrs, HAS_NULLS);
  EXPECT_EQ(masked->payload_len, 2u + 256u);
  // A code past the dictionary would be cut to another entry.
  EXPECT_EQ(stop_message([] { encode_str_global_dict(std::vector<uint32_t>{256}, std::nullopt, 256); }),
            "assertion failed: code < dictionary.len()");
  EXPECT_EQ(stop_message([] { encode_str_global_dict({}, std::nullopt, 3); }),
            "assertion failed: !codes.is_empty() && codes.len() <= BLOCK_LANES");
}

TEST(EncodeStrDictCodes, FlushesPendingCodesIntoTheList) {
  const std::vector<std::string> values = {"x", "y", "z"};
  CellRef dictionary = encode_str_sym8_from_views(views_of(values), std::nullopt);
  BlockList list;
  list.kind = Kind::Str;
  BlockVector<uint8_t> codes;
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  bool recording = false;

  // Nothing pending means no cell: the list stays empty and the dictionary gains no owner.
  encode_str_dict_codes(dictionary.get(), codes, mask, recording, list);
  EXPECT_TRUE(list.cells.empty());
  EXPECT_EQ(dictionary->refcount.load(), 1u);

  codes = {2, 0, 1};
  mask[0] = 0b101;
  recording = true;
  encode_str_dict_codes(dictionary.get(), codes, mask, recording, list);
  ASSERT_EQ(list.cells.size(), 1u);
  // The new cell holds the dictionary itself as its child, not a copy, which is the second
  // reference. The next flush can share the same dictionary.
  EXPECT_EQ(dictionary->refcount.load(), 2u);
  EXPECT_EQ(list.total_lanes, 3u);
  EXPECT_TRUE(list.any_nulls);
  EXPECT_EQ(inline_child(list.cells[0].get()), dictionary.get());
  EXPECT_EQ(str_lane(list.cells[0].get(), 0), "z");
  // The flush resets codes, mask and recording, so the caller can collect the next block in the
  // same buffers.
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(mask[0], 0);
  EXPECT_FALSE(recording);

  // Without recorded validity the mask is ignored; a full mask is dropped anyway.
  codes = {1, 1};
  // The mask was just cleared to zeros, which would read as two null lanes if it were used. The
  // new cell has no attributes, so recording decides, not the mask.
  encode_str_dict_codes(dictionary.get(), codes, mask, recording, list);
  EXPECT_EQ(list.cells[1]->attrs, 0);
  EXPECT_EQ(list.total_lanes, 5u);

  CellRef column = finish_block_list(list);
  EXPECT_EQ(column->encoding, Encoding::Directory);
  EXPECT_EQ(column->lanes, 5u);
  EXPECT_EQ(column->attrs, HAS_NULLS);
}

}  // namespace
}  // namespace tarvik
