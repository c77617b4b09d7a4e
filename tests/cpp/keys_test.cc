/*
 * Tests how column values become key values, each a 64-bit word with a tag, and what is built on
 * them: hashes, row keys, run-length key runs and distinct sets. Strings of up to 8 bytes without
 * a NUL are packed into the word, while others get an id from a KeyIdDict in the order they are
 * first met. The calling thread owns one such dictionary, and tests that check id numbers reset it
 * first, since ids given earlier would shift them. column_key_values gives the plain row-by-row
 * result, against which the parallel run encoder is compared for several worker counts. Code that
 * works on the thread's dictionary claims it with a KeyIdDictUse, and a second claim stops.
 */
#include "exec/keys.h"
#include "exec/text_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>
#include <vector>

#include "bitpack.h"
#include "block_mask.h"
#include "builder.h"
#include "column_fixtures.h"
#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "exec/vm.h"
#include "kernel_columns.h"
#include "runtime.h"
#include "stop_message.h"
#include "strleaf.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::directory_of;
using testing::global_dict_over;
using testing::mask_of;
using testing::str_column;
using KeyRow = std::optional<std::string>;
using testing::WorkersFor;
using testing::word_of;
using testing::int_column;

// Pins the worker count for one test and restores the default afterwards.

// The calling thread's dictionary, emptied, for tests that look at ids.
KeyIdDict& fresh_thread_dictionary() {
  // The reset stops while a KeyIdDictUse is open, so this has to be called before one is taken.
  reset_thread_vm();
  return thread_vm().key_ids;
}

// The claim on the thread's dictionary ends on return, so a run encoder can be called next. The
// ids given here stay in the dictionary, which makes both results comparable.
KeyValueList key_values_of(const Cell* column) {
  KeyIdDictUse use(thread_vm().key_ids);
  KeyValueList out;
  column_key_values(column, *use, out);
  return out;
}

// The run-length form of a list of key values: the reference the run encoders must agree with.
KeyRuns runs_of(const KeyValueList& values) {
  KeyRuns runs;
  for (uint64_t row = 0; row < values.size(); ++row) {
    // Nulls are equal to each other and form runs too: 1, null, null, 1 becomes {1, 0, 1}, {null,
    // 1, 2}, {1, 3, 1}, read as key, first row, length.
    if (!runs.empty() && runs.back().key == values[row]) {
      ++runs.back().len;
    } else {
      runs.push_back(KeyRun{values[row], row, 1});
    }
  }
  return runs;
}

// --- Key hash ------------------------------------------------------------------------------------

TEST(KeyHashTest, GoldenValues) {
  // str_key_hash returns the state before finishing. key_hash_finish turns it into the hash that
  // hash_key gives, and leaves 0 as 0.
  EXPECT_EQ(str_key_hash(""), 0xe2e598cc75cca11fULL);
  EXPECT_EQ(str_key_hash("abc"), 0x86870f3d1d660c02ULL);
  EXPECT_EQ(key_hash_finish(str_key_hash("abc")), 0xc259ac5bd21acdc1ULL);
  EXPECT_EQ(key_hash_finish(str_key_hash("")), 0x3099742a56c46ff0ULL);
  EXPECT_EQ(key_hash_finish(0), 0u);
  // The finished string hash is the one stored-key hash of strings.
  EXPECT_EQ(hash_key(std::string_view("abc")), 0xc259ac5bd21acdc1ULL);
}

TEST(KeyHashTest, BytesFoldWholeWordsAndAZeroPaddedTail) {
  // No bytes means no step, so the state passed in comes back unchanged.
  EXPECT_EQ(key_hash_bytes(5, ""), 5u);
  const uint64_t eight = key_hash_step(0, 0x6867666564636261ULL);  // "abcdefgh" little-endian
  EXPECT_EQ(key_hash_bytes(0, "abcdefgh"), eight);
  // The ninth byte is a tail of one and is folded as the word 0x69, padded with zeros above it.
  EXPECT_EQ(key_hash_bytes(0, "abcdefghi"), key_hash_step(eight, 'i'));
  // A string hash adds a closing step over 0xff that key_hash_bytes does not have, so even an
  // empty string moves the state.
  EXPECT_EQ(str_key_hash("abcdefgh"), key_hash_step(eight, 0xff));
}

TEST(KeyHashTest, Sym8LaneFoldsAsTheRowFormOfItsString) {
  // Row-form states before finishing, one key column holding the string.
  const struct {
    std::string text;
    uint64_t state;
  } cases[] = {{"", 0xdcbfa53e0acf1bbcULL}, {"a", 0xdc72af2a90c8b008ULL}, {"ab", 0x3b1f770590f80917ULL}};
  for (const auto& c : cases) {
    std::vector<uint64_t> hashes(3, 0);
    // The last field is the row of lane 0. With an offset of 1, lane 1 lands in hashes[2].
    Sym8KeyHashState state{false, {}, hashes, 1};
    fold_sym8_key_hash(state, 1, word_of(c.text));
    EXPECT_EQ(hashes[2], c.state) << c.text;
    // The row form folds the word 1 for "has a value" and then the bytes, so an empty string is
    // the state after that one step.
    EXPECT_EQ(hashes[2], key_hash_bytes(key_hash_step(0, 1), c.text)) << c.text;
    // The neighbouring rows must be left alone.
    EXPECT_EQ(hashes[0] | hashes[1], 0u);
  }
  // A null lane folds the word 0 only, so it differs from the empty string.
  std::vector<uint8_t> mask = mask_of({true, false});
  std::vector<uint64_t> hashes(2, 0);
  Sym8KeyHashState state{true, mask, hashes, 0};
  fold_sym8_key_hash(state, 1, word_of("abc"));
  EXPECT_EQ(hashes[1], key_hash_step(0, 0));
  EXPECT_NE(hashes[1], 0xdcbfa53e0acf1bbcULL);
  // The offset is 0, so lane 2 is row 2, one past the two hashes.
  EXPECT_EQ(stop_message([&] { fold_sym8_key_hash(state, 2, 0); }),
            "index out of bounds: the len is 2 but the index is 2");
  // Lane 8 needs mask byte 8 / 8 = 1, but the span was cut to one byte. The message shows that the
  // mask is read before the hashes, which would have reported a length of 2 and index 8.
  Sym8KeyHashState short_mask{true, std::span<const uint8_t>(mask).first(1), hashes, 0};
  EXPECT_EQ(stop_message([&] { fold_sym8_key_hash(short_mask, 8, 0); }),
            "index out of bounds: the len is 1 but the index is 1");
}

// One and two columns have row key shapes of their own; three columns, and none at all, use the
// many shape.
TEST(KeyHashTest, KeyOfRowShapes) {
  const KeyValueList a{key_value(1, KeyTag::Int), key_value(2, KeyTag::Int)};
  const KeyValueList b{NULL_KEY_VALUE, key_value(7, KeyTag::Bool)};
  const KeyValueList c{key_value(3, KeyTag::Float)};
  const KeyValueList one[] = {a};
  const KeyValueList two[] = {a, b};
  const KeyValueList three[] = {a, b, a};
  EXPECT_EQ(key_of_row(one, 1), RowKey::one(a[1]));
  EXPECT_EQ(key_of_row(two, 1), RowKey::two(a[1], b[1]));
  EXPECT_EQ(key_of_row(three, 0), RowKey::many({a[0], b[0], a[0]}));
  // With no columns there is nothing to index, so row 5 is accepted.
  EXPECT_EQ(key_of_row(std::span<const KeyValueList>(), 5), RowKey::many({}));
  // A row key of no column hashes, in the row form, to the finish of 0.
  EXPECT_EQ(key_hash_finish(0), 0u);
  // The columns differ in length: row 1 exists in the second but not in the first, and the first
  // is read first.
  const KeyValueList short_first[] = {c, a};
  EXPECT_EQ(stop_message([&] { key_of_row(short_first, 1); }), "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(stop_message([&] { key_of_row(one, 2); }), "index out of bounds: the len is 2 but the index is 2");
}

// --- Key-id dictionary ---------------------------------------------------------------------------

TEST(KeyIdDictTest, ShortStringsPackAndLongOnesGetDenseIds) {
  KeyIdDict dictionary;
  EXPECT_EQ(dictionary.id(""), key_value(0, KeyTag::ShortStr));
  // The first byte goes to the top: 0x61, 0x62, 0x63, then five zero bytes. Packed words therefore
  // sort like their strings.
  EXPECT_EQ(dictionary.id("abc"), key_value(0x6162630000000000ULL, KeyTag::ShortStr));
  EXPECT_EQ(dictionary.id("abcdefgh"), key_value(0x6162636465666768ULL, KeyTag::ShortStr));
  // Packed strings use up no ids, so the first long string below still gets 0.
  EXPECT_EQ(dictionary.id_count(), 0u);
  EXPECT_EQ(dictionary.id("abcdefghi"), key_value(0, KeyTag::StrId));
  EXPECT_EQ(dictionary.id("abcdefghij"), key_value(1, KeyTag::StrId));
  EXPECT_EQ(dictionary.id("abcdefghi"), key_value(0, KeyTag::StrId));
  // Three bytes would fit, but the NUL could not be told from padding in every string, so such
  // text gets an id whatever its length.
  EXPECT_EQ(dictionary.id(std::string_view("a\0b", 3)), key_value(2, KeyTag::StrId));
  // id_ro looks a string up without adding it. Short strings need no entry, and an unknown long
  // one stops.
  EXPECT_EQ(dictionary.id_ro("abcdefghij"), key_value(1, KeyTag::StrId));
  EXPECT_EQ(dictionary.id_ro("xy"), key_value(word_of("xy"), KeyTag::ShortStr));
  EXPECT_EQ(stop_message([&] { dictionary.id_ro("never interned"); }), ID_NOT_PRIMED);
  // Ids do not outlive a reset: "abcdefghij" had id 1 and now gets 0. Key values from before and
  // after must not be compared.
  dictionary.reset();
  EXPECT_EQ(dictionary.id_count(), 0u);
  EXPECT_EQ(dictionary.id("abcdefghij"), key_value(0, KeyTag::StrId));
  EXPECT_EQ(stop_message([&] { dictionary.id_ro("abcdefghi"); }), ID_NOT_PRIMED);
}

TEST(KeyIdDictTest, ManyIdsSurviveIndexGrowth) {
  KeyIdDict dictionary;
  // The second round meets the same strings in a grown index and must find the old ids instead of
  // adding new ones.
  for (int round = 0; round < 2; ++round) {
    for (uint64_t n = 0; n < 5000; ++n) {
      EXPECT_EQ(dictionary.id("long string number " + std::to_string(n)), key_value(n, KeyTag::StrId));
    }
  }
  EXPECT_EQ(dictionary.id_count(), 5000u);
}

TEST(KeyIdDictTest, DictionaryCellsAreInternedOnceAndKeptUntilReset) {
  KeyIdDict dictionary;
  // Taken before the cell exists, so that the reference held by the cache can be seen in the
  // count.
  const int64_t live_before = live_cell_count();
  {
    CellRef cell = str_column({"first long entry", std::nullopt, "x", "second long entry"});
    const SharedKeyValues first = dictionary.cached_dict_ids(cell.get());
    const SharedKeyValues again = dictionary.cached_dict_ids(cell.get());
    // The second call must return the very same list, not an equal copy.
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(dictionary.id_count(), 2u);
    // One key value per dictionary entry: nulls stay null, "x" is packed, and the two long entries
    // take the ids 0 and 1.
    const KeyValueList expected{key_value(0, KeyTag::StrId), NULL_KEY_VALUE, key_value(word_of("x"), KeyTag::ShortStr),
                                key_value(1, KeyTag::StrId)};
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(dictionary.cached_dict_ids_ro(cell.get()).get(), first.get());
  }
  // The cache keeps the cell alive after every holder dropped it.
  EXPECT_GT(live_cell_count(), live_before);
  // Lookups go by the bare cell pointer. As long as the cache holds the cell, no new cell can
  // appear at that address and be taken for it.
  EXPECT_EQ(dictionary.cached_dict_count(), 1u);
  // The reset gives up the cached cell, its last holder here, and the count returns to where it
  // began.
  dictionary.reset();
  EXPECT_EQ(live_cell_count(), live_before);
  CellRef other = str_column({"y"});
  // The read-only lookup does not compute a missing list; the cell must have gone through
  // cached_dict_ids first.
  EXPECT_EQ(stop_message([&] { dictionary.cached_dict_ids_ro(other.get()); }), DICT_NOT_PRIMED);
}

TEST(KeyIdDictTest, ASecondExclusiveUseStops) {
  KeyIdDict& dictionary = fresh_thread_dictionary();
  {
    KeyIdDictUse use(dictionary);
    // The failed claim must not release the first one, or the checks that follow would not stop.
    EXPECT_EQ(stop_message([&] { KeyIdDictUse again(dictionary); }), KEY_ID_DICT_IN_USE);
    CellRef column = make_int_constant(1, 4);
    // The run encoder claims the dictionary for any column, even an integer constant that needs no
    // ids.
    EXPECT_EQ(stop_message([&] { encode_key_columns_parallel(column.get()); }), KEY_ID_DICT_IN_USE);
    EXPECT_EQ(stop_message([&] { key_runs_within_limit(column.get(), 1); }), KEY_ID_DICT_IN_USE);
    EXPECT_EQ(stop_message([] { reset_thread_vm(); }), KEY_ID_DICT_IN_USE);
  }
  // The use ended with its scope, also after the stops above.
  KeyIdDictUse use(dictionary);
}

TEST(KeyIdDictTest, ResetThreadVmRestartsIdsAtZero) {
  // Without this, long strings from earlier tests on the thread would already hold the low ids.
  fresh_thread_dictionary();
  CellRef column = str_column({"a string of twenty b", "another long string!"});
  const KeyValueList first = key_values_of(column.get());
  // The second string in row order gets id 1. After the reset it is the first one met and gets 0.
  EXPECT_EQ(first[1], key_value(1, KeyTag::StrId));
  reset_thread_vm();
  CellRef reversed = str_column({"another long string!"});
  EXPECT_EQ(key_values_of(reversed.get())[0], key_value(0, KeyTag::StrId));
}

// --- Column key values ---------------------------------------------------------------------------

// The test strings: empty, one byte, exactly 8 bytes, 9 bytes, and one holding a NUL.
const std::vector<std::string>& sample_strings() {
  // Static, so string views made from these texts stay valid after a test returns.
  static const std::vector<std::string> strings{"", "x", "abcdefgh", "abcdefghi", std::string("a\0b", 3)};
  return strings;
}

// The same rows held in several Str encodings must give the same key values.
TEST(ColumnKeyValuesTest, EqualStringsGiveEqualKeysWhateverTheEncoding) {
  KeyIdDict& dictionary = fresh_thread_dictionary();
  const std::vector<std::string>& strings = sample_strings();
  // Lanes: each sample string, then a null, repeated over 40 lanes.
  std::vector<KeyRow> rows;
  for (size_t lane = 0; lane < 40; ++lane) {
    // Six picks repeat over the lanes, so lanes 5, 11, 17 and so on are null.
    const size_t pick = lane % (strings.size() + 1);
    rows.push_back(pick == strings.size() ? KeyRow() : KeyRow(strings[pick]));
  }
  std::vector<bool> valid;
  std::vector<std::string_view> lanes;
  for (const KeyRow& row : rows) {
    valid.push_back(row.has_value());
    // A null lane still needs a view for the encoder; the mask is what makes it null.
    lanes.push_back(row ? std::string_view(*row) : std::string_view());
  }
  const std::vector<uint8_t> mask = mask_of(valid);
  KeyValueList expected;
  // This loop gives the ids, "abcdefghi" first and the text with the NUL second. Each encoding
  // below must then arrive at these same ids.
  for (const KeyRow& row : rows) expected.push_back(row ? dictionary.id(*row) : NULL_KEY_VALUE);

  struct Case {
    std::string name;
    CellRef cell;
  };
  std::vector<Case> cases;
  cases.push_back({"views", encode_str_views(lanes, mask)});
  // A Dict over 256 entries (one-byte codes), the samples among filler strings.
  std::vector<std::string> entries = strings;
  while (entries.size() < 256) entries.push_back("filler entry " + std::to_string(entries.size()));
  // The views point into entries, so they are made after the vector has reached its final size;
  // growing it later could move the strings.
  const std::vector<std::string_view> entry_views(entries.begin(), entries.end());
  std::vector<uint8_t> codes;
  for (const KeyRow& row : rows) {
    // Null lanes carry code 0, which names the empty string, so a reader that ignored the mask
    // would give "" in place of null.
    codes.push_back(row ? static_cast<uint8_t>(std::find(strings.begin(), strings.end(), *row) - strings.begin()) : 0);
  }
  cases.push_back({"dict 256", encode_str_dict(entry_views, codes, mask)});
  // A GlobalDict whose dictionary holds a null entry, which no lane names.
  std::vector<KeyRow> dictionary_rows{KeyRow(), KeyRow("unused long dictionary entry")};
  for (const std::string& text : strings) dictionary_rows.push_back(text);
  CellRef global_dictionary = str_column(dictionary_rows);
  std::vector<uint32_t> global_codes;
  // The two extra entries at the front of this dictionary shift every code by 2.
  for (uint8_t code : codes) global_codes.push_back(code + 2u);
  cases.push_back({"global dict", global_dict_over(global_dictionary, global_codes, mask)});
  // Two Directory levels above the cell, so the walk has to go down more than once.
  cases.push_back({"nested directory", directory_of(Kind::Str, {directory_of(Kind::Str, {encode_str_views(lanes, mask)})})});
  for (const Case& c : cases) {
    ASSERT_EQ(c.cell->lanes, rows.size()) << c.name;
    KeyValueList out{key_value(9, KeyTag::Int)};  // emptied by the call
    column_key_values(c.cell.get(), dictionary, out);
    EXPECT_EQ(out, expected) << c.name;
  }
  // The long samples kept the ids they got first, whatever encoding met them since.
  EXPECT_EQ(dictionary.id("abcdefghi"), key_value(0, KeyTag::StrId));

  // Every sample string as a Constant, with and without a mask.
  for (const std::string& text : strings) {
    const std::vector<std::string_view> same(7, text);
    KeyValueList out;
    column_key_values(encode_str_constant(same, std::nullopt).get(), dictionary, out);
    EXPECT_EQ(out, KeyValueList(7, dictionary.id(text))) << text;
    // Lanes 1 and 6 are null, so this constant cannot be answered with one value for all lanes.
    const std::vector<uint8_t> constant_mask = mask_of({true, false, true, true, true, true, false});
    column_key_values(encode_str_constant(same, constant_mask).get(), dictionary, out);
    EXPECT_EQ(out[1], NULL_KEY_VALUE);
    EXPECT_EQ(out[2], dictionary.id(text));
  }
}

TEST(ColumnKeyValuesTest, DictOf257EntriesReadsTwoByteCodes) {
  KeyIdDict& dictionary = fresh_thread_dictionary();
  std::vector<std::string> texts;
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
    // Codes run from 0 to 256, and 256 no longer fits one byte.
    const size_t entry = lane % 257;
    texts.push_back(entry < sample_strings().size() ? sample_strings()[entry]
                                                    : "dictionary entry number " + std::to_string(entry));
  }
  const std::vector<std::string_view> lanes(texts.begin(), texts.end());
  // The encoder may decline and return an empty reference. The checks below make sure that the
  // test really reads a Dict with 257 entries.
  CellRef cell = encode_str_dict_hashed(lanes, std::nullopt);
  ASSERT_TRUE(cell);
  ASSERT_EQ(cell->encoding, Encoding::Dict);
  ASSERT_EQ(inline_child(cell.get())->lanes, 257u);
  KeyValueList out;
  column_key_values(cell.get(), dictionary, out);
  ASSERT_EQ(out.size(), texts.size());
  for (size_t lane = 0; lane < texts.size(); ++lane) ASSERT_EQ(out[lane], dictionary.id(texts[lane])) << lane;
}

// A Sym8For cell made by hand: any width, also the 64 that the encoder never chooses.
CellRef sym8for_cell(uint64_t base, uint32_t width, const std::vector<uint64_t>& offsets,
                     std::optional<std::vector<uint8_t>> mask = std::nullopt) {
  // A 16-byte header holds the base in bytes 0 to 7 and the width in byte 8; the packed offsets
  // follow it.
  std::vector<uint8_t> payload(16, 0);
  std::memcpy(payload.data(), &base, 8);
  payload[8] = static_cast<uint8_t>(width);
  // At width 0 each lane equals the base, and nothing follows the header.
  if (width > 0) {
    const BlockVector<uint8_t> packed = pack_bits(offsets, width);
    payload.insert(payload.end(), packed.begin(), packed.end());
  }
  std::optional<std::span<const uint8_t>> mask_span;
  // The span points into the by-value parameter, which lives until the cell has been made.
  if (mask) mask_span = std::span<const uint8_t>(*mask);
  return CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Sym8For, offsets.size(), payload, mask_span));
}

TEST(ColumnKeyValuesTest, WordEncodingsGiveTheWordsOfTheirStrings) {
  KeyIdDict& dictionary = fresh_thread_dictionary();
  struct Case {
    std::string name;
    std::vector<std::string> strings;  // one per lane
    uint32_t width;
  };
  // The width must hold the largest distance from the first word. "A" minus "\x01" is 0x40 in the
  // top byte, or 2^62, which needs 63 bits; "\xff" minus "\x01" is 0xfe there and needs all 64.
  const std::vector<Case> cases = {
      {"width 0", {"same", "same", "same"}, 0},
      {"width 1", {"abcdefgg", "abcdefgh", "abcdefgg"}, 1},
      {"width 63", {"\x01", "A", "\x01"}, 63},
      {"width 64", {"\x01", "\xff", "x"}, 64},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> words;
    for (const std::string& text : c.strings) words.push_back(word_of(text));
    // The first string of each case has the smallest word, so no offset goes below zero.
    const uint64_t base = words[0];
    std::vector<uint64_t> offsets;
    for (uint64_t word : words) offsets.push_back(word - base);
    const std::vector<uint8_t> mask = mask_of({true, false, true});
    for (const bool masked : {false, true}) {
      CellRef cell = sym8for_cell(base, c.width, offsets, masked ? std::optional(mask) : std::nullopt);
      KeyValueList expected;
      for (size_t lane = 0; lane < c.strings.size(); ++lane) {
        expected.push_back(masked && lane == 1 ? NULL_KEY_VALUE : dictionary.id(c.strings[lane]));
      }
      KeyValueList out;
      column_key_values(cell.get(), dictionary, out);
      EXPECT_EQ(out, expected) << c.name << (masked ? " masked" : "");
      // A Directory nested in the column reaches the same cell through the Directory walk.
      CellRef nested = directory_of(Kind::Str, {directory_of(Kind::Str, {cell})});
      column_key_values(nested.get(), dictionary, out);
      EXPECT_EQ(out, expected) << c.name << " nested";
    }
  }
  const std::vector<uint64_t> words{word_of(""), word_of("x"), word_of("abcdefgh")};
  KeyValueList out;
  column_key_values(encode_str_sym8(words, std::nullopt).get(), dictionary, out);
  EXPECT_EQ(out, (KeyValueList{dictionary.id(""), dictionary.id("x"), dictionary.id("abcdefgh")}));
  // All strings in this test fit into a word, so the dictionary must not have given out a single
  // id.
  EXPECT_EQ(dictionary.id_count(), 0u);
}

TEST(ColumnKeyValuesTest, KindsAndNulls) {
  KeyIdDict& dictionary = fresh_thread_dictionary();
  KeyValueList out;
  BoolBuilder bools = new_bool_builder();
  push_bool(bools, 1);
  push_bool_null(bools);
  column_key_values(build_bool_vector(std::move(bools)).get(), dictionary, out);
  EXPECT_EQ(out, (KeyValueList{key_value(1, KeyTag::Bool), NULL_KEY_VALUE}));

  IntBuilder ints = new_int_builder(Kind::Date);
  push_int(ints, -3);
  push_int_null(ints);
  column_key_values(build_int_vector(std::move(ints)).get(), dictionary, out);
  // A Date uses the Int tag, and -3 is stored as 2^64 - 3.
  EXPECT_EQ(out, (KeyValueList{key_value(static_cast<uint64_t>(-3), KeyTag::Int), NULL_KEY_VALUE}));

  FloatBuilder floats = new_float_builder();
  const uint64_t nan_a = 0x7ff8000000000001ULL;
  const uint64_t nan_b = 0xfff8000000000000ULL;
  // Floats are keyed by their bits: the two zeros are different keys although they compare equal,
  // and each NaN keeps its own pattern.
  for (double value : {-0.0, 0.0, std::bit_cast<double>(nan_a), std::bit_cast<double>(nan_b)}) push_float(floats, value);
  push_float_null(floats);
  column_key_values(build_float_vector(std::move(floats)).get(), dictionary, out);
  EXPECT_EQ(out, (KeyValueList{key_value(0x8000000000000000ULL, KeyTag::Float), key_value(0, KeyTag::Float),
                               key_value(nan_a, KeyTag::Float), key_value(nan_b, KeyTag::Float), NULL_KEY_VALUE}));

  // A 20-byte constant of a whole block is interned once.
  const std::string twenty(20, 'q');
  const std::vector<std::string_view> same(BLOCK_LANES, twenty);
  column_key_values(encode_str_constant(same, std::nullopt).get(), dictionary, out);
  EXPECT_EQ(out, KeyValueList(BLOCK_LANES, key_value(0, KeyTag::StrId)));
  EXPECT_EQ(dictionary.id_count(), 1u);

  CellRef empty = directory_of(Kind::Str, {});
  // The list still holds a whole block of values from the call above and must come back empty.
  column_key_values(empty.get(), dictionary, out);
  EXPECT_TRUE(out.empty());
}

TEST(ColumnKeyValuesTest, BrokenInvariantsStop) {
  KeyIdDict& dictionary = fresh_thread_dictionary();
  KeyValueList out;
  CellRef odd_kind = make_int_constant(1, 3);
  // The header is overwritten in place, because no encoder makes a cell of an unknown kind.
  odd_kind->kind = static_cast<Kind>(7);
  EXPECT_EQ(stop_message([&] { column_key_values(odd_kind.get(), dictionary, out); }), "valid kind");
  // The kind is put back so that the next stop can come only from the encoding.
  odd_kind->kind = Kind::Int;
  odd_kind->encoding = static_cast<Encoding>(13);
  EXPECT_EQ(stop_message([&] { column_key_values(odd_kind.get(), dictionary, out); }), "valid encoding");
  odd_kind->encoding = Encoding::Constant;

  CellRef table = make_int_constant(1, 3);
  table->kind = Kind::Table;
  EXPECT_NE(stop_message([&] { column_key_values(table.get(), dictionary, out); }), "<no stop>");

  // A Dict code at the end of its dictionary.
  const std::vector<std::string_view> entries{"p", "q"};
  const std::vector<uint8_t> codes{0, 1, 1};
  CellRef dict = encode_str_dict(entries, codes, std::nullopt);
  // Two entries allow the codes 0 and 1, so 2 is the first one past the end.
  dict->payload[2] = 2;
  EXPECT_EQ(stop_message([&] { column_key_values(dict.get(), dictionary, out); }),
            "index out of bounds: the len is 2 but the index is 2");
  // A null lane's code is never read.
  const std::vector<uint8_t> mask = mask_of({true, true, false});
  CellRef masked_dict = encode_str_dict(entries, codes, mask);
  // 200 lies far outside the two entries, so reading it would stop; the lane must be settled by
  // the mask first.
  masked_dict->payload[2] = 200;
  column_key_values(masked_dict.get(), dictionary, out);
  EXPECT_EQ(out[2], NULL_KEY_VALUE);

  // The cell has codes, but no dictionary has been attached to look them up in.
  CellRef unloaded = encode_str_global_dict(std::vector<uint32_t>{0, 1}, std::nullopt, 2);
  EXPECT_EQ(stop_message([&] { column_key_values(unloaded.get(), dictionary, out); }), GLOBAL_DICT_UNLOADED);

  // The Directory says Str while its second block holds integers, so the kind has to be checked
  // block by block.
  CellRef mixed = directory_of(Kind::Str, {str_column({"a"}), make_int_constant(1, 1)});
  EXPECT_EQ(stop_message([&] { column_key_values(mixed.get(), dictionary, out); }), "kind mismatch in leaf_str_visit");

  // Key values of 2^48 rows cannot fit the budget: refused before anything is flattened.
  CellRef huge = make_int_constant(1, uint64_t{1} << 48);
  EXPECT_EQ(stop_message([&] { column_key_values(huge.get(), dictionary, out); }), "memory budget exhausted");
  CellRef huge_text = encode_str_constant(std::vector<std::string_view>{"abc"}, std::nullopt);
  // Here the size in bytes does not even fit 64 bits: 2^62 times 8 is 2^65. It must end in the
  // same refusal, not in a small wrapped size.
  huge_text->lanes = uint64_t{1} << 62;
  EXPECT_EQ(stop_message([&] { column_key_values(huge_text.get(), dictionary, out); }), "memory budget exhausted");
}

// --- Key runs ------------------------------------------------------------------------------------

TEST(KeyRunsTest, ChunkTable) {
  // A chunk is its first block, the block after its last, and its first row. There are no more
  // chunks than blocks, so three blocks give three chunks even for four workers, and blocks
  // without lanes share one chunk.
  const struct {
    std::vector<uint64_t> lanes;
    uint64_t workers;
    std::vector<KeyChunk> chunks;
  } cases[] = {
      {{2048, 2048, 100}, 2, {{0, 2, 0}, {2, 3, 4096}}},
      {{2048, 2048, 2048}, 4, {{0, 1, 0}, {1, 2, 2048}, {2, 3, 4096}}},
      {{0, 0}, 4, {{0, 2, 0}}},
      {{}, 4, {}},
      {{5, 5, 5, 5}, 1, {{0, 4, 0}}},
      {{1, 1, 1, 1, 1}, 8, {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}, {4, 5, 4}}},
  };
  for (const auto& c : cases) {
    const BlockVector<KeyChunk> chunks = split_key_chunks(c.lanes, c.workers);
    EXPECT_EQ(std::vector<KeyChunk>(chunks.begin(), chunks.end()), c.chunks) << c.lanes.size() << " blocks";
  }
}

TEST(KeyRunsTest, RunsOfSmallColumns) {
  fresh_thread_dictionary();
  const KeyValue one = key_value(1, KeyTag::Int);
  EXPECT_EQ(encode_key_columns_parallel(int_column({1, std::nullopt, std::nullopt, 1}).get()),
            (KeyRuns{{one, 0, 1}, {NULL_KEY_VALUE, 1, 2}, {one, 3, 1}}));
  FloatBuilder floats = new_float_builder();
  push_float(floats, -0.0);
  push_float(floats, 0.0);
  // -0.0 and 0.0 have different bits, so they do not join into one run.
  EXPECT_EQ(encode_key_columns_parallel(build_float_vector(std::move(floats)).get()).size(), 2u);
  EXPECT_TRUE(encode_key_columns_parallel(directory_of(Kind::Int, {}).get()).empty());
  // No rows means no runs, which is within a limit of 0.
  EXPECT_TRUE(key_runs_within_limit(directory_of(Kind::Int, {}).get(), 0));

  // A whole-block 20-byte constant is one run, also with every worker count; its masked twin is
  // read lane by lane and its nulls form runs of their own.
  const std::string twenty(20, 'z');
  const std::vector<std::string_view> same(BLOCK_LANES, twenty);
  std::vector<bool> valid(BLOCK_LANES, true);
  // Lanes 10 and 11 of the second block are rows 2058 and 2059. The first run therefore spans 2048
  // + 10 rows across the block border, and the last one has 2048 - 12 = 2036.
  valid[10] = valid[11] = false;
  const std::vector<uint8_t> mask = mask_of(valid);
  for (uint64_t workers : {1, 4}) {
    WorkersFor pinned(workers);
    // The expected id is 0, so each worker count starts with an empty dictionary.
    reset_thread_vm();
    CellRef column = directory_of(Kind::Str, {encode_str_constant(same, std::nullopt), encode_str_constant(same, mask)});
    const KeyValue id = key_value(0, KeyTag::StrId);
    EXPECT_EQ(encode_key_columns_parallel(column.get()),
              (KeyRuns{{id, 0, BLOCK_LANES + 10}, {NULL_KEY_VALUE, BLOCK_LANES + 10, 2}, {id, BLOCK_LANES + 12, 2036}}));
  }
}

TEST(KeyRunsTest, RunsContinueAcrossBlockAndChunkBorders) {
  for (uint64_t workers : {1, 2, 4, 8}) {
    WorkersFor pinned(workers);
    std::vector<CellRef> blocks;
    // Eight full blocks and one of 5 lanes, 16389 rows in all, hold the same value. However they
    // are split into chunks, the pieces must be joined into one run.
    for (int block = 0; block < 9; ++block) blocks.push_back(make_int_constant(7, block == 8 ? 5 : BLOCK_LANES));
    CellRef column = directory_of(Kind::Int, blocks);
    EXPECT_EQ(encode_key_columns_parallel(column.get()), (KeyRuns{{key_value(7, KeyTag::Int), 0, column->lanes}}))
        << workers;
    // The limit check must not count the run again in each block or chunk, or a limit of 1 would
    // fail.
    EXPECT_TRUE(key_runs_within_limit(column.get(), 1));
    EXPECT_FALSE(key_runs_within_limit(column.get(), 0));
  }
}

TEST(KeyRunsTest, EmptyBlocksAddNoRuns) {
  fresh_thread_dictionary();
  // A Str constant of no lanes would otherwise be a run of no rows between two equal runs.
  CellRef empty_constant = encode_str_constant(std::vector<std::string_view>{"a string longer than 8"}, std::nullopt);
  // The encoder was given one string; the lane count is then set to 0 by hand to get a constant
  // without rows.
  empty_constant->lanes = 0;
  CellRef column = directory_of(Kind::Str, {str_column({"b"}), empty_constant, str_column({"b"})});
  const KeyRuns runs = encode_key_columns_parallel(column.get());
  // The runs on both sides of the empty block are equal and adjacent, so they join into one of
  // length 2.
  EXPECT_EQ(runs, (KeyRuns{{key_value(word_of("b"), KeyTag::ShortStr), 0, 2}}));
  EXPECT_TRUE(key_runs_within_limit(column.get(), 1));
  CellRef empty_ints[] = {make_int_constant(1, 1), make_int_constant(1, 1)};
  for (CellRef& block : empty_ints) block->lanes = 0;
  EXPECT_TRUE(encode_key_columns_parallel(directory_of(Kind::Int, {empty_ints[0], empty_ints[1]}).get()).empty());
}

// Blocks of every kind and encoding, with nulls, long strings, runs and block-border repeats.
std::vector<CellRef> random_blocks(std::mt19937_64& random, Kind kind, const CellRef& global_dictionary) {
  std::vector<CellRef> blocks;
  const int block_count = 1 + static_cast<int>(random() % 7);
  for (int block = 0; block < block_count; ++block) {
    // About half of the blocks are limited to 40 lanes, the others to a full block, which mixes
    // short and long stretches.
    const uint64_t lanes = 1 + random() % (random() % 2 == 0 ? 40 : BLOCK_LANES);
    // At most four distinct picks, because the string case uses them as indices into four texts
    // and as codes of a global dictionary. That dictionary must hold the same texts in the same
    // order.
    const uint64_t distinct = 1 + random() % 4;
    const bool nulls = random() % 2 == 0;
    std::vector<bool> valid;
    for (uint64_t lane = 0; lane < lanes; ++lane) valid.push_back(!nulls || random() % 5 != 0);
    // Values in runs, so that stretches and merges occur.
    std::vector<uint64_t> picks;
    uint64_t pick = random() % distinct;
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      // A new pick is drawn on about one lane in six, so values tend to repeat.
      if (random() % 6 == 0) pick = random() % distinct;
      picks.push_back(pick);
    }
    const std::vector<uint8_t> mask = mask_of(valid);
    // The span points at mask, which lives to the end of this loop turn, after the block has been
    // encoded.
    const std::optional<std::span<const uint8_t>> block_mask =
        nulls ? std::optional<std::span<const uint8_t>>(mask) : std::nullopt;
    switch (kind) {
      case Kind::Int: {
        std::vector<int64_t> values(picks.begin(), picks.end());
        // Some blocks are plain constants of 1 that ignore both picks and mask, so whole-block
        // runs meet lane-by-lane ones.
        blocks.push_back(random() % 3 == 0 ? make_int_constant(1, lanes) : choose_int_encoding(values, block_mask));
        break;
      }
      case Kind::Float: {
        std::vector<double> values;
        // Picks 0 and 1 are the two zeros: equal as numbers but different as keys, so a run must
        // break between them.
        for (uint64_t p : picks) values.push_back(p == 0 ? -0.0 : p == 1 ? 0.0 : static_cast<double>(p));
        blocks.push_back(encode_float_plain(values, block_mask));
        break;
      }
      case Kind::Bool: {
        std::vector<uint8_t> values;
        for (uint64_t p : picks) values.push_back(p % 2);
        blocks.push_back(encode_bool_bits(values, block_mask));
        break;
      }
      default: {
        // Two texts fit into a word, one of them empty, and two need ids.
        static const std::vector<std::string> texts{"short", "a text longer than twelve bytes", "another long text here",
                                                    ""};
        std::vector<std::string_view> lanes_text;
        std::vector<uint32_t> codes;
        for (uint64_t p : picks) {
          lanes_text.push_back(texts[p]);
          codes.push_back(static_cast<uint32_t>(p));
        }
        switch (random() % 5) {
          case 0: blocks.push_back(encode_str_views(lanes_text, block_mask)); break;
          case 1: blocks.push_back(global_dict_over(global_dictionary, codes, block_mask)); break;
          case 2: {
            // A constant holds one text, so all lanes take that of the first pick; the mask may
            // still make nulls.
            const std::vector<std::string_view> one(lanes, texts[picks[0]]);
            blocks.push_back(encode_str_constant(one, block_mask));
            break;
          }
          case 3: {
            CellRef dict = encode_str_dict_hashed(lanes_text, block_mask);
            // The hashed encoder may decline, in which case the same lanes go in as Views.
            blocks.push_back(dict ? dict : encode_str_views(lanes_text, block_mask));
            break;
          }
          default: {
            std::vector<std::string_view> shorts;
            // Word encodings take strings of up to 8 bytes, so the picks are reduced to two short
            // texts.
            for (uint64_t p : picks) shorts.push_back(p % 2 == 0 ? "short" : "abc");
            CellRef sym8 = random() % 2 == 0 ? encode_str_sym8_from_views(shorts, block_mask) : CellRef();
            // Reached when the draw skipped Sym8 or when that encoder declined. If Sym8For
            // declines as well, Views take the lanes.
            if (!sym8) {
              std::vector<uint64_t> words;
              for (std::string_view text : shorts) words.push_back(word_of(text));
              sym8 = encode_str_sym8_for(words, block_mask);
            }
            blocks.push_back(sym8 ? sym8 : encode_str_views(shorts, block_mask));
          }
        }
      }
    }
  }
  return blocks;
}

TEST(KeyRunsTest, ParallelRunsEqualTheSerialKeyValuesOnRandomColumns) {
  std::mt19937_64 random(23);
  CellRef global_dictionary =
      str_column({"short", "a text longer than twelve bytes", "another long text here", ""});
  for (int round = 0; round < 60; ++round) {
    // Str is listed twice, so 24 of the 60 rounds are string columns, which have the most
    // encodings.
    const Kind kind = std::vector<Kind>{Kind::Int, Kind::Float, Kind::Bool, Kind::Str, Kind::Str}[round % 5];
    const std::vector<CellRef> blocks = random_blocks(random, kind, global_dictionary);
    // A single block is used bare in even rounds and inside a Directory in odd ones, so columns of
    // both shapes are scanned.
    CellRef column = blocks.size() == 1 && round % 2 == 0 ? blocks[0] : directory_of(kind, blocks);
    reset_thread_vm();
    // The reference comes first and fills the dictionary, so the ids do not depend on which worker
    // meets a string first.
    const KeyRuns expected = runs_of(key_values_of(column.get()));
    for (uint64_t workers : {1, 2, 4, 8}) {
      WorkersFor pinned(workers);
      // Ids given before stay valid: the serial values above and the runs share the dictionary.
      ASSERT_EQ(encode_key_columns_parallel(column.get()), expected) << "round " << round << " workers " << workers;
      // Limits run from 0 to one above the run count, so the exact count can be drawn as well as
      // values on either side.
      const uint64_t limit = random() % (expected.size() + 2);
      ASSERT_EQ(key_runs_within_limit(column.get(), limit), expected.size() <= limit) << round << " limit " << limit;
      // Each block has at least one lane, so there is always at least one run.
      ASSERT_FALSE(key_runs_within_limit(column.get(), 0));
    }
  }
}

TEST(KeyRunsTest, RunLimitCounts) {
  fresh_thread_dictionary();
  // The 2 at the end of the first block goes on into the second, which leaves three runs: 1, 2, 1.
  CellRef column = directory_of(Kind::Int, {int_column({1, 1, 2}), int_column({2, 1})});
  EXPECT_TRUE(key_runs_within_limit(column.get(), 3));
  EXPECT_FALSE(key_runs_within_limit(column.get(), 2));
  // The two nulls make one run and the 3 another.
  EXPECT_TRUE(key_runs_within_limit(int_column({std::nullopt, std::nullopt, 3}).get(), 2));
  EXPECT_FALSE(key_runs_within_limit(int_column({std::nullopt, std::nullopt, 3}).get(), 1));
  const std::string twenty(20, 'c');
  // Two separate cells with the same text: their ids are equal, so they count as one run.
  CellRef constants = directory_of(Kind::Str, {encode_str_constant(std::vector<std::string_view>(3, twenty), std::nullopt),
                                               encode_str_constant(std::vector<std::string_view>(5, twenty), std::nullopt)});
  EXPECT_TRUE(key_runs_within_limit(constants.get(), 1));
  CellRef odd = make_int_constant(1, 3);
  // An unknown encoding must stop in the limit check as well as in the full encoding.
  odd->encoding = static_cast<Encoding>(14);
  EXPECT_EQ(stop_message([&] { key_runs_within_limit(odd.get(), 5); }), "valid encoding");
  EXPECT_EQ(stop_message([&] { encode_key_columns_parallel(odd.get()); }), "valid encoding");
}

// Long strings of Views blocks, GlobalDict blocks and masked constants are all primed on the
// calling thread, so four scan threads never meet a string or dictionary they cannot look up;
// and a second column encoded afterwards on the same thread gets the same ids.
TEST(KeyRunsTest, PrimedScanAndASecondColumnShareIds) {
  WorkersFor pinned(4);
  reset_thread_vm();
  CellRef dictionary = str_column({"global entry of some length", "another global entry", std::nullopt});
  std::vector<CellRef> blocks;
  std::vector<std::string> texts;
  // 600 rows but 300 distinct strings, so each id is asked for twice within a block.
  for (int n = 0; n < 600; ++n) texts.push_back("long view string number " + std::to_string(n % 300));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<uint8_t> mask = mask_of({true, false, true});
  for (int block = 0; block < 8; ++block) {
    blocks.push_back(encode_str_views(views, std::nullopt));
    // Every third of these blocks uses code 2, the null entry, so its lanes are null without any
    // mask.
    blocks.push_back(global_dict_over(dictionary, std::vector<uint32_t>(50, block % 3)));
    const std::string constant = "masked constant " + std::to_string(block);
    blocks.push_back(encode_str_constant(std::vector<std::string_view>(3, constant), mask));
  }
  CellRef column = directory_of(Kind::Str, blocks);
  const KeyRuns runs = encode_key_columns_parallel(column.get());
  // The serial values are taken afterwards from the same dictionary, so they agree only if the
  // scan recorded every long string there.
  EXPECT_EQ(runs, runs_of(key_values_of(column.get())));
  // The same strings again, in another column and order, after the first encoding.
  std::vector<std::string_view> reversed(views.rbegin(), views.rend());
  CellRef second = directory_of(Kind::Str, {encode_str_views(reversed, std::nullopt), encode_str_views(reversed, std::nullopt)});
  const KeyRuns second_runs = encode_key_columns_parallel(second.get());
  // Row 0 of the second column and row 299 of the first both hold "... number 299".
  EXPECT_EQ(second_runs[0].key, runs[299].key);
  // This makes sure that the keys just compared are ids and not two nulls.
  EXPECT_EQ(second_runs[0].key.tag, static_cast<uint64_t>(KeyTag::StrId));
}

TEST(KeyRunsTest, AStopInsideAScanThreadReachesTheCaller) {
  WorkersFor pinned(4);
  reset_thread_vm();
  CellRef dictionary = str_column({"only entry"});
  std::vector<CellRef> blocks;
  for (int block = 0; block < 4; ++block) blocks.push_back(global_dict_over(dictionary, {0, 0, 0}));
  // A cell of its own, so that changing its payload leaves the other blocks valid.
  CellRef bad = global_dict_over(dictionary, {0, 0, 0});
  bad->payload[1] = 5;  // a code past the dictionary's one entry
  blocks.push_back(bad);
  CellRef column = directory_of(Kind::Str, blocks);
  // The stop must arrive on the calling thread with its message unchanged, although the scan runs
  // with four workers.
  EXPECT_EQ(stop_message([&] { encode_key_columns_parallel(column.get()); }),
            "index out of bounds: the len is 1 but the index is 5");
  // The exclusive use ended with the stop.
  KeyIdDictUse use(thread_vm().key_ids);
}

// --- Distinct sets -------------------------------------------------------------------------------

TEST(DistinctSetTest, WordsAgreeWithAStandardSetBitForBit) {
  std::mt19937_64 random(5);
  // Zeros of both signs, several NaN patterns and the all-ones word: values that a comparison as
  // doubles would merge or lose.
  const uint64_t specials[] = {std::bit_cast<uint64_t>(0.0), std::bit_cast<uint64_t>(-0.0), 0x7ff8000000000000ULL,
                               0x7ff8000000000001ULL, 0xfff8000000000000ULL, 0, ~uint64_t{0}};
  I64Set set;
  std::unordered_set<uint64_t> reference;
  for (int n = 0; n < 20000; ++n) {
    const uint64_t word = n % 3 == 0 ? specials[random() % 7] : random() % 5000;
    i64_set_insert(set, word);
    reference.insert(word);
    ASSERT_EQ(set.size(), reference.size());
  }
  // Random words stay below 5000, so those from 5000 to 5999 were not inserted and must be
  // reported as absent.
  for (uint64_t word = 0; word < 6000; ++word) {
    // The caller supplies the hash, and it has to be i64_set_hash of the same word or the probe
    // starts at the wrong slot.
    ASSERT_EQ(set.contains(word, i64_set_hash(word)), reference.count(word) == 1) << word;
  }
  for (uint64_t word : specials) EXPECT_TRUE(set.contains(word, i64_set_hash(word)));
  EXPECT_EQ(i64_set_hash(5), key_hash_finish(key_hash_step(0, 5)));

  // A small set's near-home test: the word free slots hold is a word like any other, and words
  // whose homes are the last slots of a 256-slot table are found after their probes wrapped.
  std::vector<uint64_t> small{I64Set::EMPTY_WORD};
  for (uint64_t word = 0; small.size() < 41; ++word) {
    // The homes 252 to 255 are the last four of 256 slots. Forty words for four homes must run
    // past the end and go on from slot 0.
    if ((i64_set_hash(word) & 255) >= 252) small.push_back(word);
  }
  // Nineteen more words with ordinary homes bring the set to 60.
  for (uint64_t word = 1000; small.size() < 60; ++word) small.push_back(word << 20);
  // Each word is inserted twice in mixed order, and the size must still be 60.
  std::vector<uint64_t> twice(small.begin(), small.end());
  twice.insert(twice.end(), small.begin(), small.end());
  std::shuffle(twice.begin(), twice.end(), random);
  I64Set near;
  i64_set_insert_batch(near, twice);
  EXPECT_EQ(near.size(), 60u);
  for (uint64_t word : small) ASSERT_TRUE(near.contains(word, i64_set_hash(word))) << word;

  // Batched inserts (past the size where hashing a batch first begins) of words whose home slots
  // crowd the last slots of a 65,536-slot table: their probe runs wrap past the table's end.
  std::vector<uint64_t> crowded;
  for (uint64_t word = 0; crowded.size() < 300; ++word) {
    // 18 home slots, 65518 to 65535, for 300 words.
    if ((i64_set_hash(word) & 65535) >= 65518) crowded.push_back(word);
  }
  std::vector<uint64_t> words;
  // The filler starts at 2^40, far above the crowded words, so the two groups do not overlap.
  for (uint64_t word = uint64_t{1} << 40; words.size() < 40000; ++word) words.push_back(word);
  words.insert(words.end(), crowded.begin(), crowded.end());
  // Fifty repeats: 40350 words go in and 40000 + 300 distinct ones must remain.
  words.insert(words.end(), crowded.begin(), crowded.begin() + 50);
  std::shuffle(words.begin(), words.end(), random);
  I64Set batched;
  i64_set_insert_batch(batched, words);
  EXPECT_EQ(batched.size(), 40300u);
  for (uint64_t word : crowded) ASSERT_TRUE(batched.contains(word, i64_set_hash(word))) << word;
  const std::unordered_set<uint64_t> crowded_set(crowded.begin(), crowded.end());
  for (uint64_t word = 0; word < 20000; ++word) {
    // The filler is out of this range, so a small word may be found only if it is one of the
    // crowded ones.
    ASSERT_EQ(batched.contains(word, i64_set_hash(word)), crowded_set.count(word) == 1) << word;
  }
}

// Sets on either side of the inline words' limit: the words, EMPTY_WORD among them, are found by
// every lookup, visited once each, and kept through a copy and a move, which leaves its source empty.
TEST(DistinctSetTest, WordsHeldInlineAndInATableAlike) {
  for (const size_t count : {size_t{0}, size_t{1}, I64Set::INLINE_KEYS, I64Set::INLINE_KEYS + 1, size_t{40}}) {
    std::vector<uint64_t> words;
    // The second word is the free-slot marker; the others are 3, 1957, 2934 and so on, all
    // distinct.
    for (size_t at = 0; at < count; ++at) words.push_back(at == 1 ? I64Set::EMPTY_WORD : at * 977 + 3);
    I64Set set;
    for (const uint64_t word : words) {
      // insert tells whether the word was new, so the repeat right after it must return false.
      EXPECT_TRUE(set.insert(uint64_t{word}, i64_set_hash(word)));
      EXPECT_FALSE(set.insert(uint64_t{word}, i64_set_hash(word)));
    }
    // Inline words need no table, so the byte count stays 0 up to the limit and rises with the
    // first word beyond it.
    EXPECT_EQ(set.block_bytes() == 0, count <= I64Set::INLINE_KEYS) << count;
    const I64Set copy(set);
    I64Set moved(std::move(set));
    // The source of the move is looked at on purpose: it must be an empty set that can still be
    // asked, even for 3, which was its first word.
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.block_bytes(), 0u);
    EXPECT_FALSE(set.contains(3, i64_set_hash(3)));
    for (const I64Set* held : {&copy, const_cast<const I64Set*>(&moved)}) {
      ASSERT_EQ(held->size(), count);
      std::vector<uint64_t> visited;
      held->for_each([&](uint64_t word) { visited.push_back(word); });
      // The order of the visit is not fixed, so both lists are sorted before they are compared.
      std::sort(visited.begin(), visited.end());
      std::vector<uint64_t> sorted = words;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(visited, sorted) << count;
      for (const uint64_t word : words) {
        EXPECT_TRUE(held->contains(word, i64_set_hash(word))) << word;
        if (count <= I64Set::INLINE_KEYS) {
          // For EMPTY_WORD the quick test says no although the set contains it. A no is therefore
          // not proof of absence, and contains has to decide.
          EXPECT_EQ(held->holds_near_home(word, i64_set_hash(word)), word != I64Set::EMPTY_WORD) << word;
        }
      }
      // Neither 4 nor 2^50 was put in, and for an absent word the quick test must not say yes.
      for (const uint64_t absent : {uint64_t{4}, uint64_t{1} << 50}) {
        EXPECT_FALSE(held->contains(absent, i64_set_hash(absent)));
        EXPECT_FALSE(held->holds_near_home(absent, i64_set_hash(absent)));
      }
    }
    // With fewer than two words the marker was not inserted, so free slots must not make it look
    // like a member.
    if (count <= 1) EXPECT_FALSE(moved.contains(I64Set::EMPTY_WORD, i64_set_hash(I64Set::EMPTY_WORD)));
  }
}

TEST(DistinctSetTest, StringsAgreeWithAStandardSet) {
  std::mt19937_64 random(6);
  StrSet set;
  EXPECT_FALSE(str_set_contains(set, ""));
  std::unordered_set<std::string> reference;
  for (int n = 0; n < 10000; ++n) {
    // Every fifth text is zero to two NUL bytes. These differ in length alone, so the length must
    // be part of the comparison.
    std::string text = n % 5 == 0 ? std::string(random() % 3, '\0') : "value " + std::to_string(random() % 3000);
    if (n % 7 == 0) text += " and a longer tail";
    str_set_insert(set, BlockString(text.begin(), text.end()));
    reference.insert(text);
    ASSERT_EQ(set.size(), reference.size());
  }
  for (const std::string& text : reference) ASSERT_TRUE(str_set_contains(set, text));
  // The random numbers end at 2999, so this text cannot have been inserted.
  EXPECT_FALSE(str_set_contains(set, "value 3001"));
  // Whether two NULs were drawn is left to the generator, so the answer is compared with the
  // reference set.
  EXPECT_TRUE(str_set_contains(set, std::string_view("\0\0", 2)) == (reference.count(std::string("\0\0", 2)) == 1));
  EXPECT_EQ(str_set_hash(""), key_hash_finish(0xe2e598cc75cca11fULL));
  // A Sym8 word (first byte highest) hashes as its string's bytes: empty, an inner zero byte, 8 bytes.
  for (const std::string text : {std::string(), std::string("a"), std::string("a\0b", 3), std::string("abcdefgh")}) {
    uint64_t word = 0;
    for (size_t at = 0; at < text.size(); ++at) word |= uint64_t{static_cast<uint8_t>(text[at])} << (56 - 8 * at);
    // The hash of a word must find the end of the string from the zero bytes at the low end,
    // without stopping at the zero inside "a\0b".
    EXPECT_EQ(sym8_str_set_hash(word), str_set_hash(text)) << text.size();
  }

  // Strings of every short length that differ from each other in one byte only, at every position:
  // each is its own entry, and each is found again.
  StrSet single_bytes;
  uint64_t inserted = 0;
  for (size_t length = 1; length <= 18; ++length) {
    for (size_t at = 0; at < length; ++at) {
      std::string text(length, 'x');
      // One 'y' at each position, plus the plain text added after the loop, makes length + 1
      // strings per length.
      text[at] = 'y';
      str_set_insert(single_bytes, BlockString(text.begin(), text.end()));
      ++inserted;
    }
    str_set_insert(single_bytes, BlockString(length, 'x'));
    ++inserted;
  }
  EXPECT_EQ(single_bytes.size(), inserted);
  for (size_t length = 1; length <= 18; ++length) {
    std::string text(length, 'x');
    EXPECT_TRUE(str_set_contains(single_bytes, text)) << length;
    // No inserted string contains 'z', so this one misses by its last byte alone.
    text.back() = 'z';
    EXPECT_FALSE(str_set_contains(single_bytes, text)) << length;
  }
}

// A string set's held bytes count its table and its text pages, through its growth, a repeated
// insert, a copy and a move; the pages hold each distinct string once and at most double it.
TEST(DistinctSetTest, StringSetHoldsItsTextPages) {
  for (const size_t length : {size_t{3}, size_t{90}}) {
    StrSet set;
    EXPECT_EQ(set.held_bytes(), 0u);
    for (int n = 0; n < 2000; ++n) {
      // The number makes each text distinct and adds one to four digits, so the lengths lie
      // between length + 1 and length + 4.
      const std::string text = std::string(length, 'a' + n % 26) + std::to_string(n);
      // The second insert must find the string and leave no second copy of its text in the pages.
      for (int repeat = 0; repeat < 2; ++repeat) str_set_insert(set, text);
    }
    ASSERT_EQ(set.size(), 2000u);
    // What the set holds beyond its table is its text pages.
    const size_t text = set.held_bytes() - set.block_bytes();
    EXPECT_GE(text, 2000u * (length + 1));
    // For length 3 the pages must hold at least 2000 * 4 = 8000 bytes and at most 2000 * 2 * 7 =
    // 28000 plus the first page.
    EXPECT_LE(text, 2000u * 2u * (length + 4) + StrSet::FIRST_TEXT_PAGE_BYTES) << length;
    const StrSet copy(set);
    EXPECT_EQ(copy.size(), 2000u);
    EXPECT_GE(copy.held_bytes() - copy.block_bytes(), 2000u * (length + 1));
    StrSet moved(std::move(set));
    // The pages change owner as they are, so their bytes are the same as before the move.
    EXPECT_EQ(moved.held_bytes(), text + moved.block_bytes());
    EXPECT_EQ(set.held_bytes(), 0u);
    for (int n = 0; n < 2000; n += 97) {
      const std::string text_n = std::string(length, 'a' + n % 26) + std::to_string(n);
      EXPECT_TRUE(str_set_contains(moved, text_n));
      EXPECT_TRUE(str_set_contains(copy, text_n));
    }
    // A moved-from set takes strings again.
    str_set_insert(set, "again");
    EXPECT_TRUE(str_set_contains(set, "again"));
    EXPECT_EQ(set.size(), 1u);
  }
}

// Copies that fill a page to its last byte, pass it by one, pass a whole page (a page of their
// own, the open page still filled after it) or come first and long: every view keeps its bytes, and
// the pages' bytes are whole blocks that hold every copy.
TEST(TextPagesTest, CopiesKeepTheirBytesAtPageEdges) {
  const uint32_t first = 64;
  const std::vector<std::vector<size_t>> cases = {
      {48},                  // fills the first page (its 16-byte header aside) exactly
      {48, 1},               // the next byte opens a second page
      {20, 28, 1, 5000, 3},  // a page of its own past a filled page, then the open page again
      {600000, 2, 700000},   // the first copy past the largest page, a short one, another past it
      {0, 0, 7},             // empty copies take nothing
  };
  for (const std::vector<size_t>& lengths : cases) {
    TextPages pages(first);
    std::vector<std::pair<std::string_view, std::string>> copies;
    uint64_t total = 0;
    for (size_t index = 0; index < lengths.size(); ++index) {
      std::string text(lengths[index], '\0');
      // Each copy starts its letter pattern one further than the one before, so copies written
      // over each other would show.
      for (size_t at = 0; at < text.size(); ++at) text[at] = static_cast<char>('a' + (at * 7 + index) % 26);
      // The view points into the pages, and the text beside it is an independent original to
      // compare with.
      copies.emplace_back(pages.copy(text), text);
      total += text.size();
    }
    // Checked after the last copy, so opening a later page must not have moved or overwritten
    // earlier bytes.
    for (const auto& [view, text] : copies) ASSERT_EQ(view, text) << lengths.size();
    EXPECT_GE(pages.bytes(), total);
    EXPECT_EQ(pages.bytes() == 0, total == 0);
    TextPages moved(std::move(pages));
    // The old views must still read correctly after the move, so the pages have to stay at their
    // addresses.
    for (const auto& [view, text] : copies) ASSERT_EQ(view, text);
    EXPECT_EQ(pages.bytes(), 0u);
    EXPECT_GE(moved.bytes(), total);
  }
}

}  // namespace
}  // namespace tarvik
