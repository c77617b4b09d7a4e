// The text and membership arms of the scan predicates on encoded blocks, against a naive reference
// over the rows: every block form under the six operators and a table of literals, statistics
// deciding blocks, shared dictionaries computed once per key, and the fused membership kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "kernels/isin.h"
#include "pipeline/dictops.h"
#include "pipeline/eval/text_predicates.h"
#include "program_fixtures.h"
#include "str_forms.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::Rows;
using testing::text_set;

// The unsigned byte order of two texts, written out independently of the engine's.
bool naive_compare(CmpOp op, const std::string& a, const std::string& b) {
  // Plain char may be signed, which would sort "\x80" and "\xC3\xA9" before the ASCII texts; the
  // casts put them after.
  const auto less = [](const std::string& x, const std::string& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
      return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
    });
  };
  // All six answers come from == and less alone; Le, for example, is "b is not less than a".
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Ne: return a != b;
    case CmpOp::Lt: return less(a, b);
    case CmpOp::Le: return !less(b, a);
    case CmpOp::Gt: return less(b, a);
    case CmpOp::Ge: return !less(a, b);
  }
  return false;
}

// A null row gives 0 under every operator, Ne included.
RowBytes naive_rows(const Rows<std::string>& rows, CmpOp op, const std::string& literal) {
  RowBytes out;
  for (const auto& row : rows) out.push_back(row && naive_compare(op, *row, literal) ? 1 : 0);
  return out;
}

// One column in two shapes: the encoded cell under test and the same lanes as plain optional
// texts. Both must have the same number of lanes, and name identifies the form in a failure
// message.
struct TextColumn {
  std::string name;
  CellRef cell;
  Rows<std::string> rows;
};

// Dictionaries of `entries` distinct texts, every tenth null when `nulls`.
CellRef numbered_dictionary(size_t entries, std::vector<std::optional<std::string>>& texts) {
  // texts is an output as well: callers look codes up in it to build their reference rows, so it
  // must match the returned dictionary entry for entry.
  texts.clear();
  for (size_t i = 0; i < entries; ++i) texts.push_back(i % 7 == 3 ? std::string("ab") + std::to_string(i) : "w" + std::to_string(i));
  // The first four entries are replaced by special cases, so entries must be at least 4. They also
  // leave the dictionary unsorted, "abc" coming before "a\0b", so the order of codes says nothing
  // about the order of texts.
  texts[0] = "";
  texts[1] = "abc";
  // The explicit length keeps the bytes from the NUL onwards.
  texts[2] = std::string("a\0b", 3);
  texts[3] = std::nullopt;
  return testing::str_column(texts);
}

std::vector<TextColumn> columns_of_every_form() {
  // A fixed seed gives the same columns on each run. All forms draw from this one generator in
  // turn, so adding a draw changes the data of the forms built after it.
  std::mt19937_64 random(21);
  // Each text must pack into one 64-bit word, because the width 64 leaf below stores the packed
  // words themselves.
  const std::vector<std::string> short_pool = {"", "a", "ab", "abc", "abd", "b", "abcdefgh", "\xC3\xA9", "ba", "\x80"};
  std::vector<TextColumn> out;
  Rows<std::string> rows;
  for (int i = 0; i < 70; ++i) {
    rows.push_back(random() % 5 == 0 ? std::nullopt : std::optional(short_pool[random() % short_pool.size()]));
  }
  out.push_back({"Sym8", testing::str_fixture(testing::Fixture::Sym8, rows, {30}), rows});
  out.push_back({"Sym8For", testing::str_fixture(testing::Fixture::Sym8For, rows, {30}), rows});
  // The Sym8 and Sym8For fixtures get the short rows; the copy adds texts of nine and more bytes
  // and one with an inner NUL for the forms that follow.
  Rows<std::string> long_rows = rows;
  for (const std::string& text : {std::string("abcdefghi"), std::string("abc\0d", 5), std::string("a longer text than twelve bytes")}) {
    long_rows.push_back(text);
  }
  out.push_back({"Views", testing::str_fixture(testing::Fixture::Views, long_rows, {30}), long_rows});
  out.push_back({"GlobalDict small", testing::str_fixture(testing::Fixture::GlobalDict, long_rows, {30},
                                                          testing::dictionary_of(long_rows, true)),
                 long_rows});
  // Sym8For leaves of chosen widths, masked.
  for (const uint32_t width : {0u, 1u, 7u, 64u}) {
    // At width 64 the base is 0 and an offset is a whole word. The narrower leaves count up from
    // the word of "ab": width 0 gives "ab" in each valid lane, width 7 adds 0 to 127.
    const uint64_t base = width == 64 ? 0 : pack_short_str("ab").value();
    std::vector<uint64_t> offsets(100, 0);
    std::vector<bool> valid(100);
    Rows<std::string> lanes;
    for (size_t lane = 0; lane < 100; ++lane) {
      if (width == 64) offsets[lane] = pack_short_str(short_pool[random() % short_pool.size()]).value();
      // Width 0 keeps its zero offsets, and width 64 is left out because shifting a 64-bit value
      // by 64 is undefined.
      if (width > 0 && width < 64) offsets[lane] = random() & ((uint64_t{1} << width) - 1);
      valid[lane] = random() % 4 != 0;
      // A null lane still carries an offset in the packed leaf, so a kernel that ignored the mask
      // could show up against this nullopt.
      lanes.push_back(valid[lane] ? std::optional(testing::reference_string(base + offsets[lane])) : std::nullopt);
    }
    out.push_back({"Sym8For width " + std::to_string(width), testing::hand_packed(base, width, offsets, valid), lanes});
  }
  // A text constant, and a Constant cell with some null lanes.
  out.push_back({"Constant", make_constant_column(LitValue::of_str("abc"), 3000), Rows<std::string>(3000, "abc")});
  Rows<std::string> partial(50, "abd");
  // Lanes 0, 3, 6 and so on up to 48 are null, 17 of the 50.
  for (size_t lane = 0; lane < 50; lane += 3) partial[lane] = std::nullopt;
  out.push_back({"Constant with nulls", testing::str_fixture(testing::Fixture::StrConstant, partial, {}), partial});
  // Dict blocks of 256 and 257 entries (one- and two-byte codes), and GlobalDict blocks of 1-, 2-
  // and 4-byte codes, with null entries and masked lanes.
  std::vector<std::optional<std::string>> texts;
  for (const size_t entries : {size_t{256}, size_t{257}, size_t{300}, size_t{70'000}}) {
    const CellRef dictionary = numbered_dictionary(entries, texts);
    std::vector<uint32_t> codes(200);
    std::vector<bool> valid(200);
    Rows<std::string> lanes;
    for (size_t lane = 0; lane < 200; ++lane) {
      // The first four lanes point at the four special entries, so these are used whatever the
      // generator draws, unless the mask hides them.
      codes[lane] = static_cast<uint32_t>(lane < 4 ? lane : random() % entries);
      valid[lane] = random() % 6 != 0;
      // A row is null in two ways: its lane is masked, or its code names the null entry 3.
      lanes.push_back(valid[lane] ? texts[codes[lane]] : std::nullopt);
    }
    const std::vector<uint8_t> mask = testing::mask_of(valid);
    const std::string size = std::to_string(entries);
    // Sizes 256 and 300 give both a Dict and a GlobalDict column over the same dictionary, codes
    // and mask; 257 gives just the first and 70'000 just the second.
    if (entries <= 300) out.push_back({"Dict " + size, testing::dict_over(dictionary, codes, std::span<const uint8_t>(mask)), lanes});
    if (entries != 257) {
      out.push_back({"GlobalDict " + size, testing::global_dict_over(dictionary, codes, std::span<const uint8_t>(mask)), lanes});
    }
  }
  return out;
}

// "a\0b" sorts between "a" and "ab", which a comparison stopping at NUL would miss. "abcdefghi" is
// too long for a packed word, yet must still order correctly against the word blocks, where
// "abcdefgh" is less than it.
const std::vector<std::string> LITERALS = {"", "a", "ab", "abc", "abd", "b", "abcdefgh", "abcdefghi",
                                           std::string("a\0b", 3), "\xC3\xA9"};

TEST(TextPredicates, EveryBlockFormMatchesTheNaiveOrder) {
  // Drops tables cached by earlier tests, so that the answers are computed here.
  trim_dict_result_cache(0);
  for (const TextColumn& column : columns_of_every_form()) {
    ASSERT_EQ(column.cell->lanes, column.rows.size()) << column.name;
    // The codes 0 to 5 are cast to CmpOp for the reference, so they must match the enumerators'
    // values.
    for (uint8_t code = 0; code < 6; ++code) {
      for (const std::string& literal : LITERALS) {
        const std::optional<RowBytes> got =
            eval_text_test(column.cell.get(), code, LitValue::of_str(literal), column.rows.size());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, naive_rows(column.rows, static_cast<CmpOp>(code), literal))
            << column.name << " op " << int(code) << " literal '" << literal << "'";
      }
    }
  }
  // An integer literal against a text column yields no answer at all, not a row of zeros.
  EXPECT_FALSE(eval_text_test(testing::str_column({"a"}).get(), 0, LitValue::of_int(1), 1).has_value());
}

// A Sym8 block whose statistics say lo = hi = k is decided without its lanes: the lanes here hold
// other words, which a lane-by-lane answer would show.
TEST(TextPredicates, StatisticsDecideWholeSym8Blocks) {
  const uint64_t k = pack_short_str("k").value();
  std::vector<uint64_t> words(64, pack_short_str("zzz").value());
  const CellRef cell = encode_str_sym8(words, std::nullopt);
  // The block now claims "k" while its lanes hold "zzz". Reading the lanes would turn the Eq
  // answer below from 1 to 0.
  set_cell_stats(cell.get(), k, k);
  EXPECT_EQ(*eval_text_test(cell.get(), 0, LitValue::of_str("k"), 64), RowBytes(64, 1));
  EXPECT_EQ(*eval_text_test(cell.get(), 1, LitValue::of_str("k"), 64), RowBytes(64, 0));
  // With k below lo, Eq, Lt and Le pass nothing and Ne, Gt and Ge everything.
  for (uint8_t code = 0; code < 6; ++code) {
    // Codes 1, 4 and 5 are Ne, Gt and Ge.
    const bool all = code == 1 || code == 4 || code == 5;
    EXPECT_EQ(*eval_text_test(cell.get(), code, LitValue::of_str("a"), 64), RowBytes(64, all ? 1 : 0)) << int(code);
  }
  // With nulls the statistics decide nothing and null rows give 0.
  const std::vector<uint8_t> mask = testing::mask_of(std::vector<bool>(64, true));
  std::vector<uint8_t> one_null = mask;
  // 0xFE clears the lowest bit of the first byte, which is lane 0; the other 63 lanes stay valid.
  one_null[0] = 0xFE;
  const CellRef masked = encode_str_sym8(words, std::span<const uint8_t>(one_null));
  set_cell_stats(masked.get(), k, k);
  RowBytes expected(64, 1);
  expected[0] = 0;
  // Ne "k" tells the two routes apart: the statistics would give 0 everywhere, while the lanes,
  // holding "zzz", give 1 wherever they are valid.
  EXPECT_EQ(*eval_text_test(masked.get(), 1, LitValue::of_str("k"), 64), expected);
}

TEST(TextPredicates, SharedDictionaryTablesAreComputedOncePerKey) {
  trim_dict_result_cache(0);
  std::vector<std::optional<std::string>> texts;
  const CellRef dictionary = numbered_dictionary(300, texts);
  std::vector<CellRef> blocks;
  // Both blocks refer to the same dictionary, and their codes name "abc", "a\0b", "w5" and "w6".
  for (int block = 0; block < 2; ++block) blocks.push_back(testing::global_dict_over(dictionary, {1, 2, 5, 6}));
  const CellRef column = testing::directory_of(Kind::Str, std::move(blocks));
  // The counter keeps running across tests, so only differences from a starting value mean
  // anything.
  const uint64_t before = dict_op_computations();
  // One computation serves both blocks: "abc" and "a\0b" are below "abd", "w5" and "w6" are not.
  EXPECT_EQ(*eval_text_test(column.get(), 2, LitValue::of_str("abd"), 8), (RowBytes{1, 1, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(dict_op_computations() - before, 1u);
  // The answer has the same bytes as before, but the literal belongs to the key, so a second
  // computation is due.
  EXPECT_EQ(*eval_text_test(column.get(), 2, LitValue::of_str("w"), 8), (RowBytes{1, 1, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(dict_op_computations() - before, 2u);

  trim_dict_result_cache(0);
  const uint64_t threaded = dict_op_computations();
  // Sized before the threads start: each writes its own element and nothing reallocates, so no
  // lock is needed.
  std::vector<RowBytes> answers(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < answers.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] { answers[t] = *eval_text_test(column.get(), 0, LitValue::of_str("w5"), 8); });
  }
  for (std::thread& thread : threads) thread.join();
  // Eight threads asking for the same key at once must share a single computation.
  EXPECT_EQ(dict_op_computations() - threaded, 1u);
  for (const RowBytes& answer : answers) EXPECT_EQ(answer, (RowBytes{0, 0, 1, 0, 0, 0, 1, 0}));
}

// --- Membership ------------------------------------------------------------------------------------

RowBytes naive_members(const Rows<std::string>& rows, const std::vector<std::string>& texts) {
  // An empty list gives an empty set, and so 0 for every row.
  const std::set<std::string> members(texts.begin(), texts.end());
  RowBytes out;
  for (const auto& row : rows) out.push_back(row && members.contains(*row) ? 1 : 0);
  return out;
}

TEST(IsInPredicates, EveryBlockFormMatchesTheReference) {
  trim_dict_result_cache(0);
  // The sets go from empty to nine texts, the nine being the set of eight plus "x5". The last one
  // mixes texts too long for a packed word with an inner NUL and the dictionary entry "w9".
  const std::vector<std::vector<std::string>> sets = {
      {},
      {""},
      {"a", "abc"},
      {"ab", "b", "abcdefgh", "", "x1", "x2", "x3", "x4"},
      {"ab", "b", "abcdefgh", "", "x1", "x2", "x3", "x4", "x5"},
      {"abcdefghi", std::string("a\0b", 3), "a longer text than twelve bytes", "w9"},
  };
  for (const TextColumn& column : columns_of_every_form()) {
    for (const auto& texts : sets) {
      const std::optional<RowBytes> got = eval_isin_text(column.cell.get(), *text_set(texts), column.rows.size());
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, naive_members(column.rows, texts)) << column.name << " with " << texts.size() << " texts";
    }
  }
}

TEST(IsInPredicates, SetKeysNeverCollide) {
  trim_dict_result_cache(0);
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  // This text is also what joining "a" and "b" with the byte 0x1F would give.
  const CellRef dictionary = testing::str_column({"a", "b", std::string("a\x1F" "b"), ""});
  // All four sets are asked of one dictionary, so two sets with the same cache key would get each
  // other's table.
  const CellRef column = testing::global_dict_over(dictionary, {0, 1, 2, 3});
  EXPECT_EQ(*eval_isin_text(column.get(), *text_set({"a", "b"}), 4), (RowBytes{1, 1, 0, 0}));
  EXPECT_EQ(*eval_isin_text(column.get(), *text_set({std::string("a\x1F" "b")}), 4), (RowBytes{0, 0, 1, 0}));
  EXPECT_EQ(*eval_isin_text(column.get(), *text_set({""}), 4), (RowBytes{0, 0, 0, 1}));
  // The empty set must differ from the set holding the empty text just above, though both would
  // join to nothing.
  EXPECT_EQ(*eval_isin_text(column.get(), *build_is_in_set({}).value(), 4), (RowBytes{0, 0, 0, 0}));
}

TEST(IsInPredicates, NumbersAndDeclines) {
  FloatBuilder floats = new_float_builder();
  for (double value : {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 1.5}) push_float(floats, value);
  push_float_null(floats);
  const CellRef float_column = build_float_vector(std::move(floats));
  const auto float_set = build_is_in_set(std::vector<LitValue>{LitValue::of_float(0.0), LitValue::of_float(1.5)}).value();
  // 0.0 is a member but does not match -0.0, which == would treat as equal; NaN and the null row
  // give 0 too.
  EXPECT_EQ(*eval_isin_words(float_column.get(), *float_set, 5), (RowBytes{1, 0, 0, 1, 0}));
  const CellRef ints = testing::int_fixture(testing::Fixture::For, {5, 6, std::nullopt, 7}, {});
  // The values are passed out of order, 7 before 5; membership must not depend on that.
  const auto int_set = build_is_in_set(std::vector<LitValue>{LitValue::of_int(7), LitValue::of_int(5)}).value();
  EXPECT_EQ(*eval_isin_words(ints.get(), *int_set, 4), (RowBytes{1, 0, 0, 1}));
  // Kinds the set does not hold decline to the fallback; the empty set gives 0 on every route.
  const CellRef strs = testing::str_column({"a", "b"});
  EXPECT_FALSE(eval_isin_words(ints.get(), *float_set, 4).has_value());
  EXPECT_FALSE(eval_isin_words(strs.get(), *int_set, 2).has_value());
  EXPECT_FALSE(eval_isin_text(ints.get(), *text_set({"a"}), 4).has_value());
  const auto empty = build_is_in_set({}).value();
  EXPECT_EQ(*eval_isin_words(ints.get(), *empty, 4), RowBytes(4, 0));
  // The same text route over integers declined for the set {"a"} above; with no members the answer
  // is known whatever the kind.
  EXPECT_EQ(*eval_isin_text(ints.get(), *empty, 4), RowBytes(4, 0));
  EXPECT_EQ(*eval_isin_text(strs.get(), *empty, 2), RowBytes(2, 0));
}

TEST(IsInPredicates, RangeVerdicts) {
  const auto word = [](const char* text) { return pack_short_str(text).value(); };
  const auto range = [&](const char* lo, const char* hi, bool all_valid) {
    // The bounds are packed words, not texts, and the last field is 1 when the block has no nulls.
    return std::optional(ValueRange{ValueRange::RangeKind::StrPrefix, word(lo), word(hi), uint8_t(all_valid ? 1 : 0)});
  };
  const auto set = text_set({"b", "d", "a long text of no word"});
  const struct {
    std::optional<ValueRange> range;
    // nullopt means the range does not apply, being absent or of another kind; Undecided means it
    // applies but the lanes must be read.
    std::optional<TestVerdict> verdict;
  } cases[] = {
      {range("e", "z", true), TestVerdict::NonePass},    // every key below the range
      {range("", "a", true), TestVerdict::NonePass},     // every key above it
      {range("c", "cz", true), TestVerdict::NonePass},   // between two keys
      {range("a", "c", true), TestVerdict::Undecided},   // a key inside
      {range("b", "b", true), TestVerdict::AllPass},     // one text, a member, no nulls
      {range("b", "b", false), TestVerdict::Undecided},  // with nulls
      {ValueRange{ValueRange::RangeKind::Int, 0, 9, 1}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(isin_range_verdict(*set, row.range), row.verdict);
  // As text this member sorts between "a" and "z", but it is too long to have a packed word that
  // could equal one in the range.
  EXPECT_EQ(isin_range_verdict(*text_set({"a long text of no word"}), range("a", "z", true)), TestVerdict::NonePass);
}

// The two fused kernels against a reference over every width: the set kernel appends one byte per
// lane from the leaf's own mask; the probe kernel writes valid lanes only, leaving the rest.
TEST(IsInPredicates, FusedKernelsAtEveryWidth) {
  std::mt19937_64 random(31);
  const std::vector<std::vector<std::string>> sets = {{"", "ab"}, {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, {"ab"}};
  for (uint32_t width = 1; width <= 64; ++width) {
    // Between 1 and 100 lanes, so the kernels also meet short and uneven lengths.
    const uint64_t lanes = 1 + random() % 100;
    const uint64_t base = width == 64 ? 0 : pack_short_str("a").value();
    std::vector<uint64_t> offsets(lanes);
    std::vector<bool> valid(lanes);
    // Width 64 needs its own case because a shift by 64 is undefined.
    const uint64_t width_mask = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      // A chosen text's word where the frame reaches it, else a small offset.
      const char* choices[] = {"", "a", "b", "ab", "h", "zz"};
      // Unsigned subtraction: a word below base wraps to a large offset, and base + offset wraps
      // back to the same word wherever the width can hold it.
      const uint64_t reach = pack_short_str(choices[random() % 6]).value() - base;
      // The fallback keeps at most the low eight bits, so width 3 draws 0 to 7 and width 20 draws
      // 0 to 255.
      offsets[lane] = reach <= width_mask ? reach : random() & width_mask & 0xFF;
      valid[lane] = random() % 5 != 0;
    }
    const CellRef cell = testing::hand_packed(base, width, offsets, valid);
    const Sym8ForFrame frame = read_sym8for_frame(cell.get());
    for (const auto& texts : sets) {
      const auto set = text_set(texts);
      const std::set<std::string> members(texts.begin(), texts.end());
      RowBytes expected;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        expected.push_back(valid[lane] && members.contains(testing::reference_string(base + offsets[lane])) ? 1 : 0);
      }
      RowBytes appended;
      IsinSetLanes set_lanes{*set, frame.base, cell_mask(cell.get()), 0, appended};
      unpack_sym8for_into_is_in(frame.packed, width, lanes, set_lanes);
      EXPECT_EQ(appended, expected) << "set kernel, width " << width;
      // The probe kernel writes through a raw pointer and skips null lanes, so the buffer needs
      // its full length beforehand and its zeros become the answers for nulls.
      RowBytes written(lanes, 0);
      IsinProbeLanes probe{*set, frame.base, cell_mask(cell.get()), 0, written.data()};
      unpack_sym8for_into_is_in_text(frame.packed, width, lanes, probe);
      // The probe must step over null lanes as well, or later answers would land in the wrong
      // rows.
      EXPECT_EQ(probe.lane, lanes);
      EXPECT_EQ(written, expected) << "probe kernel, width " << width;
    }
  }
}

// The cache trimmed to nothing while readers map shared tables: each keeps the table it holds.
TEST(IsInPredicates, TinyBudgetTrimWhileReading) {
  trim_dict_result_cache(0);
  Rows<std::string> rows;
  // The 500 texts "w0" to "w499" repeat 20 times each, so the two members asked for below match 40
  // rows.
  for (int i = 0; i < 10'000; ++i) rows.push_back("w" + std::to_string(i % 500));
  const CellRef column =
      testing::str_fixture(testing::Fixture::GlobalDict, rows, {}, testing::dictionary_of(rows, false));
  const RowBytes expected = naive_members(rows, {"w7", "w499"});
  // Atomic because this thread sets it while the trimmer polls it.
  std::atomic<bool> done{false};
  std::thread trimmer([&] {
    while (!done.load()) trim_dict_result_cache(0);
  });
  for (int round = 0; round < 20; ++round) {
    // EXPECT rather than ASSERT: a failing ASSERT would return with the trimmer still joinable,
    // and destroying such a thread ends the process through std::terminate.
    EXPECT_EQ(*eval_isin_text(column.get(), *text_set({"w7", "w499"}), rows.size()), expected);
    EXPECT_EQ(*eval_text_test(column.get(), 0, LitValue::of_str("w7"), rows.size()), naive_rows(rows, CmpOp::Eq, "w7"));
  }
  // Must come before the join, since the trimmer loops until it sees the flag.
  done.store(true);
  trimmer.join();
}

}  // namespace
}  // namespace tarvik
