/*
 * Checks which encoding encode_block picks for storing a block, and when it returns an empty
 * CellRef, meaning no replacement cell is made. Each test builds a block with one of the encoders,
 * passes it to encode_block, then checks the encoding of the result and often its exact record
 * length. Where a new cell comes back, expect_stored_rows compares its rows with those of the
 * source block, so a smaller cell holding wrong values fails too. Record lengths in the comments
 * count a 64-byte header for the cell and another for an inline child.
 */
#include "encode_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "block_mask.h"
#include "cell_image.h"
#include "column_fixtures.h"
#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "flatten.h"
#include "mask.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::global_dict_over;
using testing::mask_of;
using testing::str_column;
using testing::views_of;

// The stored cell must hold the block's rows exactly and belong to the caller alone.
void expect_stored_rows(const Cell* block, const Cell* stored, const std::string& name) {
  EXPECT_EQ(stored->refcount.load(), 1u) << name;
  testing::expect_same_rows(block, stored, name);
}

// An empty CellRef is the expected answer for every case here, so each block must be built in an
// encoding that encode_block leaves alone. The ASSERT on the block itself comes first because an
// encoder may also return an empty CellRef, which would leave nothing to test.
TEST(EncodeBlock, BlocksStoredAsTheyAre) {
  const std::vector<int64_t> spread{5, 1000, 70000, 5, 9};
  const std::vector<int64_t> steps{1, 3, 5, 7, 9, 11};
  const std::vector<int64_t> runs(600, 4);
  const std::vector<uint64_t> words{*pack_short_str("ab"), *pack_short_str("ac")};
  std::vector<std::pair<const char*, CellRef>> cases;
  cases.emplace_back("Plain Float", encode_float_plain(std::vector<double>{1.0, 2.0}, std::nullopt));
  cases.emplace_back("Constant", make_int_constant(3, 5000));
  cases.emplace_back("Sequence", make_sequence_cell(0, 2, 100));
  cases.emplace_back("BoolBits", encode_bool_bits(std::vector<uint8_t>{1, 0}, std::nullopt));
  cases.emplace_back("For", encode_int_for(spread, std::nullopt));
  cases.emplace_back("Delta", encode_int_delta(steps, std::nullopt));
  cases.emplace_back("Rle", encode_int_rle(runs, std::nullopt));
  cases.emplace_back("Int Dict", encode_int_dict(spread, std::nullopt));
  cases.emplace_back("Sym8For", encode_str_sym8_for(words, std::nullopt));
  cases.emplace_back("Directory", str_column(std::vector<std::optional<std::string>>(3000, std::string("x"))));
  // The one-lane block takes 64 header bytes plus one 8-byte word, 72 in all. A candidate of equal
  // size does not replace the block; it has to be strictly smaller.
  cases.emplace_back("one-lane Sym8 (the Constant ties at 72 bytes)",
                     encode_str_sym8(std::vector<uint64_t>{*pack_short_str("abc")}, std::nullopt));
  for (auto& [name, block] : cases) {
    ASSERT_TRUE(block) << name;
    EXPECT_FALSE(encode_block(block.get())) << name;
  }
}

TEST(EncodeBlock, IntegerBlocksTakeTheChoosersCellInTheirKind) {
  const std::vector<int64_t> same(300, 77);
  CellRef plain = encode_int_plain(same, std::nullopt);
  CellRef constant = encode_block(plain.get());
  ASSERT_TRUE(constant);
  EXPECT_EQ(constant->encoding, Encoding::Constant);
  expect_stored_rows(plain.get(), constant.get(), "constant");

  // Few distinct dates far apart: a Dict whose child is re-tagged too.
  std::vector<int64_t> days(2048);
  std::mt19937_64 rng(9);
  for (int64_t& day : days) day = static_cast<int64_t>(rng() % 4) * 3'000'000'000'000LL;
  std::vector<bool> valid(2048, true);
  valid[17] = false;
  // Ownership leaves the CellRef through detach, passes through set_cell_kind as a raw pointer,
  // and is taken up again by adopt. The lanes are encoded as plain integers first and get the Date
  // kind afterwards.
  CellRef date_block = CellRef::adopt(set_cell_kind(encode_int_plain(days, mask_of(valid)).detach(), Kind::Date));
  CellRef stored = encode_block(date_block.get());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->encoding, Encoding::Dict);
  // The distinct values live in the child, so the child must carry the Date kind as well as the
  // outer cell; otherwise the dictionary entries would read as another kind.
  EXPECT_EQ(inline_child(stored.get())->kind, Kind::Date);
  EXPECT_NE(stored->attrs & HAS_NULLS, 0);
  expect_stored_rows(date_block.get(), stored.get(), "date dict");
}

TEST(EncodeBlock, StrDictFoldsToAConstantOnlyForOneNonNullEntry) {
  // Code 5 names the only long entry and code 6 names the null entry; the blocks below pick their
  // codes with these two in mind.
  const CellRef dictionary = str_column({"e0", "e1", "e2", "e3", "e4", "entry five", std::nullopt});
  const auto dict_block = [&](std::vector<uint8_t> codes, std::optional<std::vector<uint8_t>> mask) {
    CellRef cell = CellRef::adopt(make_cell_from_payload(
        Kind::Str, Encoding::Dict, codes.size(), codes,
        mask ? std::optional<std::span<const uint8_t>>(*mask) : std::nullopt));
    // The copy made from the const CellRef gives its own reference to the new cell, so dictionary
    // stays usable for the blocks built after this one.
    set_inline_child(cell.get(), CellRef(dictionary).detach());
    return cell;
  };
  const std::vector<uint8_t> some_null = mask_of({true, false, true, true});
  // Lane 1 holds code 0 but is null, so only code 5 counts among the valid lanes and the block
  // still folds. The constant keeps the mask: lanes 0, 2 and 3 are valid, which gives 0b1101.
  CellRef folds = dict_block({5, 0, 5, 5}, some_null);
  CellRef constant = encode_block(folds.get());
  ASSERT_TRUE(constant);
  EXPECT_EQ(constant->encoding, Encoding::Constant);
  // A string constant keeps its length in the first inline word and its bytes in the payload, so
  // both are needed to rebuild the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(constant->payload), constant->inline_words[0]), "entry five");
  ASSERT_NE(cell_mask(constant.get()), nullptr);
  EXPECT_EQ(cell_mask(constant.get())[0] & 0x0f, 0b1101);
  expect_stored_rows(folds.get(), constant.get(), "fold");

  // Each of these three blocks breaks one condition for folding: some lane must be valid, the
  // valid lanes must share one code, and that code must not name a null entry.
  EXPECT_FALSE(encode_block(dict_block({5, 5, 5, 5}, mask_of({false, false, false, false})).get())) << "all null";
  EXPECT_FALSE(encode_block(dict_block({5, 1, 5, 5}, std::nullopt).get())) << "two codes";
  EXPECT_FALSE(encode_block(dict_block({6, 6, 6, 6}, std::nullopt).get())) << "a null entry";
}

// A Sym8 block of 2048 valid lanes whose words span 2^15 to 2^16 - 1 above their minimum (offset
// width 16), cycling through `distinct` words.
CellRef sym8_width16_block(size_t distinct) {
  const uint64_t base = *pack_short_str("aaaa");
  std::vector<uint64_t> words(2048);
  for (size_t lane = 0; lane < words.size(); ++lane) {
    const size_t k = lane % distinct;
    // Word 1 jumps to base + 40000, which lies between 32768 and 65535 and so forces 16-bit
    // offsets. The other words stay within 250 of the base for the counts used below, so no two of
    // the words collide.
    words[lane] = base + (k == 1 ? 40000 : k);
  }
  return encode_str_sym8(words, std::nullopt);
}

TEST(EncodeBlock, Sym8TakesTheStrictlySmallestRecord) {
  struct Case {
    size_t distinct;
    Encoding encoding;
    uint64_t record;
  };
  // Block 16448 bytes; Sym8For 4176; Dict 64 + 2048 + 64 + 8 * distinct.
  for (const Case c : {Case{200, Encoding::Dict, 3776}, Case{249, Encoding::Dict, 4168},
                       Case{250, Encoding::Sym8For, 4176}, Case{251, Encoding::Sym8For, 4176}}) {
    CellRef block = sym8_width16_block(c.distinct);
    ASSERT_EQ(cell_record_length(block.get()), 16448u);
    CellRef stored = encode_block(block.get());
    ASSERT_TRUE(stored) << c.distinct;
    EXPECT_EQ(stored->encoding, c.encoding) << c.distinct;
    EXPECT_EQ(cell_record_length(stored.get()), c.record) << c.distinct;
    expect_stored_rows(block.get(), stored.get(), std::to_string(c.distinct));
  }

  // Wide words: the Dict wins, with 1-byte codes up to 256 entries and 2-byte codes beyond.
  for (const size_t distinct : {256, 257}) {
    std::vector<uint64_t> words(2048);
    // Words lie 2^50 apart, and the largest step, 256 * 2^50 = 2^58, still fits above the base
    // without wrapping, so the number of distinct words is exactly as asked.
    for (size_t lane = 0; lane < words.size(); ++lane) words[lane] = (uint64_t{0x61} << 56) + (lane % distinct) * (uint64_t{1} << 50);
    CellRef block = encode_str_sym8(words, std::nullopt);
    CellRef stored = encode_block(block.get());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->encoding, Encoding::Dict);
    // With 256 entries the highest code is 255 and fits one byte, giving 2048 code bytes; entry
    // 257 needs code 256 and doubles that to 4096.
    EXPECT_EQ(stored->payload_len, distinct <= 256 ? 2048u : 4096u);
    EXPECT_EQ(inline_child(stored.get())->lanes, distinct);
    EXPECT_NE(stored->attrs & HAS_STATS, 0);
    expect_stored_rows(block.get(), stored.get(), "wide " + std::to_string(distinct));
  }
}

TEST(EncodeBlock, Sym8OfNullsAndOfNoLanes) {
  CellRef nulls = encode_str_sym8(std::vector<uint64_t>(2048, 0), mask_of({}));
  // The block is 64 + 2048 * 8 + 256 mask bytes. The stored Dict is 64 + 2048 codes + 256 mask
  // bytes, plus a child of 64 + 8 bytes, which makes 2440.
  ASSERT_EQ(cell_record_length(nulls.get()), 16704u);
  CellRef stored = encode_block(nulls.get());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->encoding, Encoding::Dict);
  EXPECT_EQ(cell_record_length(stored.get()), 2440u);
  const Cell* child = inline_child(stored.get());
  // Even with no valid lane the dictionary keeps one entry, so the zero code in each lane still
  // points at something that exists.
  EXPECT_EQ(child->lanes, 1u);
  EXPECT_EQ(child->encoding, Encoding::Sym8);
  const uint8_t* mask = cell_mask(stored.get());
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(std::count(mask, mask + MASK_BYTES, 0), static_cast<long>(MASK_BYTES));
  EXPECT_EQ(std::count(stored->payload, stored->payload + 2048, 0), 2048);
  expect_stored_rows(nulls.get(), stored.get(), "nulls");

  // A Sym8 block must have at least one lane; an empty one stops the program in the dictionary
  // step instead of returning an empty CellRef.
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Str, Encoding::Sym8, 0));
  EXPECT_EQ(stop_message([&] { encode_block(empty.get()); }),
            "assertion failed: !codes.is_empty() && codes.len() <= BLOCK_LANES");
}

TEST(EncodeBlock, ViewsAndGlobalDictTakeTheFirstEncoderThatApplies) {
  std::vector<std::string> shorts(2048), repeated(2048), distinct(2048);
  // Each of these strings is longer than the 8 bytes of a packed word, so the Sym8 form cannot
  // hold them.
  const std::vector<std::string> three{"nine byte", "a string of twenty!!", "fifteen bytes.."};
  for (size_t lane = 0; lane < 2048; ++lane) {
    shorts[lane] = lane % 2 ? "yes" : "no";
    repeated[lane] = three[lane % 3];
    distinct[lane] = "distinct string " + std::to_string(lane);
  }
  struct Case {
    const char* name;
    CellRef block;
    Encoding encoding;
  };
  const CellRef dictionary = str_column({"first entry, long", std::nullopt, "third"});
  std::vector<Case> cases;
  // Size does not decide here: a Dict of two entries would take 64 + 2048 + 64 + 16 = 2192 bytes
  // against 16448 for Sym8, yet Sym8 applies first and is taken.
  cases.push_back({"short strings: Sym8 though a Dict is smaller", encode_str_views(views_of(shorts), std::nullopt),
                   Encoding::Sym8});
  cases.push_back({"three long strings: Dict", encode_str_views(views_of(repeated), std::nullopt), Encoding::Dict});
  cases.push_back({"distinct long strings: Views", encode_str_views(views_of(distinct), std::nullopt), Encoding::Views});
  cases.push_back({"one string among nulls: Constant",
                   encode_str_views(views_of({"kept", "x", "kept"}), mask_of({true, false, true})), Encoding::Constant});
  // This case must stay at index 4, since the mask check at the end of the test picks it by
  // position.
  cases.push_back({"global dict with a null entry", global_dict_over(dictionary, {0, 1, 2, 0, 0}), Encoding::Dict});
  // Both lanes use code 2, so the result is a Constant although the dictionary has three entries;
  // the codes in use matter, not the dictionary's length.
  cases.push_back({"global dict of one entry", global_dict_over(dictionary, {2, 2}), Encoding::Constant});
  for (const Case& c : cases) {
    CellRef stored = encode_block(c.block.get());
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->encoding, c.encoding) << c.name;
    if (c.encoding == Encoding::Dict) { EXPECT_EQ(dict_code_width(stored.get()), 1u) << c.name; }
    expect_stored_rows(c.block.get(), stored.get(), c.name);
  }
  // The null entry's lane came back as a null lane of a self-contained cell.
  CellRef stored = encode_block(cases[4].block.get());
  ASSERT_NE(cell_mask(stored.get()), nullptr);
  // Code 1 names the null entry and only lane 1 uses it, so bit 1 is clear and the other four
  // lanes are valid. The 0x1f keeps just the five lanes of this block.
  EXPECT_EQ(cell_mask(stored.get())[0] & 0x1f, 0b11101);
}

}  // namespace
}  // namespace tarvik
