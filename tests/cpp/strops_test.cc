// The string kernels (contains, extract, length) and the per-lane string consumers, against a
// reference that decodes every row first and then applies the operation to the plain string.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "exec/keys.h"
#include "kernels/strops.h"
#include "stop_message.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::hand_packed;
using testing::reference_string;
using testing::Rows;

// Holds rows as plain values with nullopt for a null row, so one == on two of these compares row
// count, values and null positions together.
template <class T>
using Col = std::vector<std::optional<T>>;

// --- The reference -----------------------------------------------------------------------------

int64_t reference_char_count(const std::string& text) {
  int64_t count = 0;
  // A byte starts a character unless its top two bits are 10, so bytes 0x80 to 0xBF are not
  // counted. The six bytes h, C3, A9, l, l, o give 5, because A9 is 10101001. Text that is not
  // valid UTF-8 still gets a count.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The three columns have one entry per input row, in row order. pattern_reference pushes to all
// three on each pass, which keeps their lengths equal.
struct ExpectedColumns {
  Col<bool> contains;
  Col<std::string> extract;
  Col<int64_t> length;
};

// Works on decoded text, with no cell involved. The expected extraction comes from
// match_cached_pattern itself, so it checks that a kernel sees the right text and nulls; what a
// pattern should capture is pinned by literal values in
// ExtractGivesGroupOrWholeMatchAndEmptyMatchIsNotNull.
ExpectedColumns pattern_reference(const Rows<std::string>& rows, std::string_view contains_pattern, const CompiledPattern& pattern) {
  ExpectedColumns out;
  CaptureSlot slot;
  for (const auto& row : rows) {
    // A null row is null in all three results, and the continue keeps the code below from
    // dereferencing an empty optional.
    if (!row) {
      out.contains.push_back(std::nullopt);
      out.extract.push_back(std::nullopt);
      out.length.push_back(std::nullopt);
      continue;
    }
    // find returns 0 for an empty pattern, even in an empty row, so the empty pattern is expected
    // to give true for each row that is not null.
    out.contains.push_back(row->find(contains_pattern) != std::string::npos);
    const std::optional<std::string_view> span = match_cached_pattern(pattern, std::string_view(row->data(), row->size()), slot);
    // No match gives null, while a match of length zero gives an empty string. The span is a view,
    // so its text is copied before the slot serves the next row.
    out.extract.push_back(span ? std::optional(std::string(*span)) : std::nullopt);
    out.length.push_back(reference_char_count(*row));
  }
  return out;
}

// Turns values and validity side by side into rows that compare with ==. The value under a null
// lane is not read, so whatever stands there cannot fail a comparison. With T as std::string the
// text is copied, so the result does not depend on the cell, which callers often pass as a
// temporary.
template <class T, class Flat>
Col<T> flat_rows(const Flat& flat) {
  Col<T> out;
  for (size_t row = 0; row < flat.values.size(); ++row) {
    if (flat.validity[row]) {
      out.push_back(T(flat.values[row]));
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

CompiledPattern pattern_of(std::string_view text) { return compile_pattern(text).value(); }

// Runs the three kernels over the column and compares each with the reference of its rows.
void expect_kernels_match(const Cell* column, const Rows<std::string>& rows, std::string_view contains_pattern,
                          const CompiledPattern& pattern) {
  const ExpectedColumns expected = pattern_reference(rows, contains_pattern, pattern);
  const CellRef contains = str_contains_column(column, contains_pattern).value();
  const CellRef extract = str_extract_column(column, pattern).value();
  const CellRef length = str_len_column(column).value();
  // The kinds are checked apart from the rows, since the comparisons below look at flattened
  // values and nulls and do not compare the cells' kinds.
  EXPECT_EQ(contains->kind, Kind::Bool);
  EXPECT_EQ(extract->kind, Kind::Str);
  EXPECT_EQ(length->kind, Kind::Int);
  EXPECT_EQ(flat_rows<bool>(flatten_vector_bools(contains.get())), expected.contains) << "contains " << contains_pattern;
  EXPECT_EQ(flat_rows<std::string>(flatten_vector_strs(extract.get())), expected.extract) << "extract " << pattern.text();
  EXPECT_EQ(flat_rows<int64_t>(flatten_vector_ints(length.get())), expected.length) << "length";
}

// Shows where a result was cut: a Directory gives the lane count of each direct child, and a cell
// of another encoding counts as one block.
std::vector<uint64_t> block_lengths(const Cell* column) {
  if (column->encoding != Encoding::Directory) return {column->lanes};
  std::vector<uint64_t> lengths;
  for (const Cell* child : directory_children(column)) lengths.push_back(child->lanes);
  return lengths;
}

// --- Sym8For: the width x lane-count grid --------------------------------------------------------

// Letters, a two-byte character and stray high bytes, 0 to 8 of them without a zero byte.
std::string random_text(std::mt19937_64& random) {
  static const char BYTES[] = {'a', 'b', 'c', 'x', '\xC3', '\xA9', '\x80', '\xFF'};
  // Lengths run from 0 to 8 because the text must fit a packed word, a uint64_t with room for
  // eight bytes.
  std::string out(random() % 9, ' ');
  for (char& c : out) c = BYTES[random() % sizeof BYTES];
  return out;
}

// A hand-packed cell together with what it should decode to. words has an entry for null lanes
// too, whereas rows has nullopt there.
struct GridLeaf {
  CellRef cell;
  std::vector<uint64_t> words;
  std::vector<bool> valid;  // empty: no mask
  Rows<std::string> rows;
};

GridLeaf grid_leaf(std::mt19937_64& random, uint32_t width, uint64_t lanes, bool masked) {
  GridLeaf leaf;
  // At width 64 the base is all ones, so that sums wrap (an offset of 1 gives the empty string).
  const uint64_t base = width == 64 ? ~uint64_t{0} : pack_short_str(random_text(random)).value();
  std::vector<uint64_t> offsets(lanes, 0);
  // Width 0 leaves the offsets at zero, so each lane holds the base and the leaf is one repeated
  // string.
  if (width > 0) {
    for (uint64_t& offset : offsets) offset = random() & width_mask(width);
  }
  // About one lane in five becomes null. Without a mask the vector stays empty, which hand_packed
  // and the loop below take to mean that all lanes are valid.
  if (masked) {
    leaf.valid.resize(lanes);
    for (uint64_t lane = 0; lane < lanes; ++lane) leaf.valid[lane] = random() % 5 != 0;
  }
  leaf.cell = hand_packed(base, width, offsets, leaf.valid);
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    // The addition is unsigned and wraps modulo 2^64, as the grid needs at width 64: with the base
    // at 2^64 - 1, an offset of 5 gives the word 4.
    leaf.words.push_back(base + offsets[lane]);
    const bool valid = leaf.valid.empty() || leaf.valid[lane];
    leaf.rows.push_back(valid ? std::optional(reference_string(leaf.words.back())) : std::nullopt);
  }
  return leaf;
}

// The widths sit at and beside 8, 32 and 64 bits, and the lane counts at and beside 32 and the
// full block of 2048, where loop tails and shifts take their edge cases. Width 64 matters by
// itself, since shifting a 64-bit value by 64 is undefined in C++.
constexpr uint32_t GRID_WIDTHS[] = {0, 1, 7, 8, 31, 32, 33, 63, 64};
constexpr uint64_t GRID_LANES[] = {1, 31, 32, 33, 2047, 2048};

TEST(StrKernelsSym8For, WidthByLaneGridMatchesDecodeThenApply) {
  std::mt19937_64 random(55);
  // The x stands outside the group, so a match may consume it but the extracted text must not
  // contain it: "xabx" gives "ab".
  const CompiledPattern pattern = pattern_of("([abc]+)x?");
  for (const uint32_t width : GRID_WIDTHS) {
    for (const uint64_t lanes : GRID_LANES) {
      for (const bool masked : {false, true}) {
        SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(lanes) + " lanes" +
                     (masked ? ", masked" : ""));
        const GridLeaf leaf = grid_leaf(random, width, lanes, masked);
        expect_kernels_match(leaf.cell.get(), leaf.rows, "a", pattern);
        // The empty pattern is true for all valid lanes, which leaves the null mask as the one
        // thing that can vary in the contains result.
        expect_kernels_match(leaf.cell.get(), leaf.rows, "", pattern);
      }
    }
  }
}

// The fill and distinct-set consumers on the same grid, against their generic paths: the leaf's
// strings decoded first, then the null lanes filled, or the valid strings collected in a set.
TEST(StrKernelsSym8For, FillAndSetConsumersMatchTheirGenericPaths) {
  std::mt19937_64 random(56);
  for (const uint32_t width : GRID_WIDTHS) {
    for (const uint64_t lanes : GRID_LANES) {
      SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(lanes) + " lanes");
      const GridLeaf leaf = grid_leaf(random, width, lanes, true);
      BlockVector<uint8_t> scratch;

      StrBuilder builder = new_str_builder();
      FillTarget fill{builder, "FILL"};
      // fill writes into builder while the leaf is visited, so the builder may be moved out only
      // after this call has returned.
      leaf_str_visit(Leaf::of_cell(leaf.cell.get()), lanes, scratch, fill);
      Col<std::string> expected_fill;
      // Null lanes become the fill text in their own position, so the expected column has no null
      // and as many rows as the leaf.
      for (const auto& row : leaf.rows) expected_fill.push_back(row ? *row : "FILL");
      EXPECT_EQ(flat_rows<std::string>(flatten_vector_strs(build_str_vector(std::move(builder)).get())), expected_fill);

      StrSet set;
      StrSetTarget into_set{set};
      leaf_str_visit(Leaf::of_cell(leaf.cell.get()), lanes, scratch, into_set);
      std::set<std::string> expected_set;
      for (const auto& row : leaf.rows) {
        if (row) expected_set.insert(*row);
      }
      // Equal sizes plus membership of each expected string prove the two sets equal; membership
      // alone would miss an extra entry, such as the text of a null lane.
      EXPECT_EQ(set.size(), expected_set.size());
      for (const std::string& text : expected_set) EXPECT_TRUE(str_set_contains(set, text)) << text;
    }
  }
}

// The fill step takes offsets and keeps its own lane counter, which null lanes advance too.
TEST(StrKernelsSym8For, FillStepAdvancesItsCounterOnNullLanes) {
  const uint64_t base = pack_short_str("k").value();
  // Lanes 1 and 2 are null, so their offsets must not show in the output. A counter that stood
  // still on nulls would stay on lane 1's mask bit and give "k", "-", "-", "-".
  const std::vector<bool> valid = {true, false, false, true};
  const std::vector<uint8_t> mask = testing::mask_of(valid);
  const bool has_nulls = true;
  StrBuilder builder = new_str_builder();
  FillTarget fill{builder, "-"};
  Sym8LaneEnv<FillTarget> env{has_nulls, mask, fill};
  uint64_t lane = 0;
  Sym8FillStep step{env, lane, base};
  // The first byte of a string is the top byte of its word, so adding 1 << 48 to the word of "k"
  // sets the second byte to 1 and gives "k\x01".
  for (const uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1} << 48}) {
    push_sym8for_lane_or_fill(step, offset);
  }
  // The step was built with lane and must advance this variable itself, once for each of the four
  // offsets.
  EXPECT_EQ(lane, 4u);
  EXPECT_EQ(flat_rows<std::string>(flatten_vector_strs(build_str_vector(std::move(builder)).get())),
            (Col<std::string>{"k", "-", "-", "k\x01"}));
}

TEST(StrKernelsSym8For, SetConsumerStoresEachStringOnceAndSkipsNulls) {
  // Words: "ab", the empty string twice, "ab" again, and a null lane holding "zz".
  const std::vector<uint64_t> offsets = {pack_short_str("ab").value(), 0, 0, pack_short_str("ab").value(),
                                         pack_short_str("zz").value()};
  // With base 0 and width 64 an offset is the whole word, so the lanes can be written as packed
  // strings. The null lane holds a real word, so "zz" would turn up in the set if the mask were
  // ignored.
  const CellRef cell = hand_packed(0, 64, offsets, {true, true, true, true, false});
  StrSet set;
  StrSetTarget target{set};
  BlockVector<uint8_t> scratch;
  leaf_str_visit(Leaf::of_cell(cell.get()), cell->lanes, scratch, target);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(str_set_contains(set, "ab"));
  EXPECT_TRUE(str_set_contains(set, ""));
  EXPECT_FALSE(str_set_contains(set, "zz"));
}

// A damaged Sym8For cell (from a file or a peer) stops before any packed byte is read: a payload
// shorter than its frame says, or a width above 64.
TEST(StrKernelsSym8For, DamagedFramesStopInsteadOfReadingPastThePayload) {
  const CellRef intact = hand_packed(pack_short_str("a").value(), 33, std::vector<uint64_t>(100, 5), {});
  std::vector<uint8_t> payload(intact->payload, intact->payload + intact->payload_len);
  // One byte less than the frame needs for 100 lanes of 33 bits; the kind, encoding and lane count
  // given to the new cell stay right.
  payload.pop_back();
  const CellRef short_payload = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Sym8For, 100, payload));
  EXPECT_NE(stop_message([&] { (void)str_len_column(short_payload.get()); }), "<no stop>");
  EXPECT_NE(stop_message([&] { (void)str_contains_column(short_payload.get(), "a"); }), "<no stop>");

  // The length is restored first, so that the width in byte 8, just past the 8-byte base, is the
  // damage under test. The exact message shows that the stop comes from the width.
  payload.push_back(0);
  payload[8] = 65;
  const CellRef wide = CellRef::adopt(make_cell_from_payload(Kind::Str, Encoding::Sym8For, 100, payload));
  EXPECT_EQ(stop_message([&] { (void)str_extract_column(wide.get(), pattern_of("a")); }),
            "internal error: entered unreachable code: widths are 1..=64");
}

// --- Character counts --------------------------------------------------------------------------

TEST(StrKernelsCharLen, CountsBytesOutsideContinuationRange) {
  // The cases include text that is not valid UTF-8: a lone 0x80 counts 0 and a lone 0xFF counts 1,
  // since the count looks at the top two bits and does not validate. The two four-byte characters
  // fill all eight bytes of a word.
  const struct {
    std::string text;
    uint64_t count;
  } cases[] = {
      {"\xC3\xA9", 1}, {"\x80", 0}, {"\xFF", 1}, {"", 0}, {"abcdefgh", 8}, {"abc", 3},
      {"\xE2\x82\xAC\xE2\x82\xAC", 2}, {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2}, {"a\x80", 1},
  };
  for (const auto& c : cases) {
    // The packed form pads with zero bytes, which must not be counted: "abc" gives 3 and not 8.
    EXPECT_EQ(sym8_char_count(pack_short_str(c.text).value()), c.count) << c.text;
    EXPECT_EQ(utf8_char_count(c.text), c.count) << c.text;
  }
  EXPECT_EQ(sym8_char_count(0), 0u);
  // Long strings take the 8-byte steps, short ones the 4-byte steps and the byte tail.
  std::mt19937_64 random(8);
  for (size_t length = 0; length < 100; ++length) {
    std::string text(length, ' ');
    // Random bytes include zero, which counts as a character in a buffer with a length, unlike the
    // padding of a packed word.
    for (char& c : text) c = static_cast<char>(random());
    EXPECT_EQ(utf8_char_count(text), static_cast<uint64_t>(reference_char_count(text))) << length;
  }
}

TEST(StrKernelsCharLen, PresentEmptyStringCountsZeroAndAbsentOneIsNull) {
  IntBuilder builder = new_int_builder(Kind::Int);
  // The pointer decides between the two empty cases: a non-null pointer with length 0 gives the
  // count 0, a null pointer gives a null row.
  push_str_char_len(builder, "", 0);
  push_str_char_len(builder, nullptr, 0);
  push_str_char_len(builder, "h\xC3\xA9llo", 6);
  EXPECT_EQ(flat_rows<int64_t>(flatten_vector_ints(build_int_vector(std::move(builder)).get())),
            (Col<int64_t>{0, std::nullopt, 5}));
}

// --- Every encoding --------------------------------------------------------------------------------

Rows<std::string> short_rows(size_t count) {
  // Every text begins below 0x80, so that a Sym8For frame from the empty string up fits 63 bits.
  static const Rows<std::string> WORDS = {"a|b", "ab", "A.b", "h\xC3\xA9", "x", "", "abcdefgh", std::nullopt, "bbbx"};
  Rows<std::string> rows;
  // 7 and 9 share no factor, so any nine rows in a row visit all nine entries, starting 0, 7, 5,
  // 3. One row in nine is null, and neighbouring rows differ.
  for (size_t row = 0; row < count; ++row) rows.push_back(WORDS[(row * 7) % WORDS.size()]);
  return rows;
}

TEST(StrKernelsEncodings, EveryEncodingMatchesTheReferenceAndIsCutEvery2048Rows) {
  const Rows<std::string> rows = short_rows(3000);
  // The shared dictionary holds every text once and a null entry, which the null rows name.
  Rows<std::string> entries = {"a|b", "ab", "A.b", "h\xC3\xA9", "x", "", "abcdefgh", "bbbx", std::nullopt};
  const CellRef dictionary = testing::str_column(entries);
  // The input pieces of 1000 rows do not line up with blocks of 2048, so the results must be cut
  // anew: 2048 and then the remaining 952.
  const std::vector<size_t> cuts = {1000, 1000, 1000};
  // These cover a captured group, a whole match and a pattern that can match nothing. "x*" on "ab"
  // matches the empty text at the start and gives "", not null.
  const CompiledPattern patterns[] = {pattern_of("(b+)"), pattern_of("[a-z]+"), pattern_of("x*")};
  for (const Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Sym8For, Fixture::StrDict,
                                Fixture::GlobalDict, Fixture::Builder}) {
    SCOPED_TRACE(testing::fixture_name(fixture));
    const CellRef column = testing::str_fixture(fixture, rows, cuts, dictionary);
    ASSERT_TRUE(column);
    // "." occurs literally in "A.b" alone, and "abcdefgh" is as long as a packed word, so it can
    // match no shorter row.
    for (const std::string_view contains : {"a|b", ".", "", "A", "\xC3\xA9", "abcdefgh"}) {
      for (const CompiledPattern& pattern : patterns) expect_kernels_match(column.get(), rows, contains, pattern);
    }
    const std::vector<uint64_t> cut = {2048, 952};
    EXPECT_EQ(block_lengths(str_contains_column(column.get(), "a").value().get()), cut);
    EXPECT_EQ(block_lengths(str_extract_column(column.get(), patterns[0]).value().get()), cut);
    EXPECT_EQ(block_lengths(str_len_column(column.get()).value().get()), cut);
  }
}

TEST(StrKernelsEncodings, NullGlobalDictEntryUnderAValidLaneIsNull) {
  const CellRef dictionary = testing::str_column({"abc", std::nullopt});
  const CellRef column = testing::global_dict_over(dictionary, {0, 1, 0});
  // The column itself is flagged as having no nulls. Lane 1 is null only because its code names
  // the dictionary's null entry, so a kernel must look at the entry's validity as well as the
  // lane's.
  EXPECT_EQ(column->attrs & HAS_NULLS, 0);
  EXPECT_EQ(flat_rows<bool>(flatten_vector_bools(str_contains_column(column.get(), "").value().get())),
            (Col<bool>{true, std::nullopt, true}));
  EXPECT_EQ(flat_rows<std::string>(flatten_vector_strs(str_extract_column(column.get(), pattern_of("b")).value().get())),
            (Col<std::string>{"b", std::nullopt, "b"}));
  EXPECT_EQ(flat_rows<int64_t>(flatten_vector_ints(str_len_column(column.get()).value().get())),
            (Col<int64_t>{3, std::nullopt, 3}));
}

TEST(StrKernelsEncodings, ConstantBlocksWithNullsAndNullPieces) {
  const Rows<std::string> rows = {"same", std::nullopt, "same", "same"};
  const CellRef masked = testing::str_fixture(Fixture::StrConstant, rows, {});
  // Stops here if the fixture chose another encoding, since the comparison would then pass without
  // testing a masked Constant cell.
  ASSERT_EQ(masked->encoding, Encoding::Constant);
  expect_kernels_match(masked.get(), rows, "am", pattern_of("(m)"));
  // 3000 lanes are more than one block holds. A value-initialized Rows has nullopt in all its
  // entries, which is the expected input.
  const CellRef nulls = make_constant_column(LitValue::null_of(Kind::Str), 3000);
  expect_kernels_match(nulls.get(), Rows<std::string>(3000), "", pattern_of(""));
}

// --- Literal patterns, shortcuts and errors --------------------------------------------------------

TEST(StrKernelsContains, PatternIsLiteralBytes) {
  // Read as a regular expression, "a|b" would match the rows "a" and "b" too, and "." any row with
  // text. "A" also pins that case matters, and "xa|byz" is one byte longer than the row it nearly
  // matches.
  const Rows<std::string> rows = {"a", "b", "a|b", "xa|by", "A|B", ".", "x.y", "", std::nullopt};
  const CellRef column = testing::str_column(rows);
  const struct {
    std::string pattern;
    Col<bool> expected;
  } cases[] = {
      {"a|b", {false, false, true, true, false, false, false, false, std::nullopt}},
      {".", {false, false, false, false, false, true, true, false, std::nullopt}},
      {"A", {false, false, false, false, true, false, false, false, std::nullopt}},
      {"", {true, true, true, true, true, true, true, true, std::nullopt}},
      {"xa|byz", {false, false, false, false, false, false, false, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flat_rows<bool>(flatten_vector_bools(str_contains_column(column.get(), c.pattern).value().get())),
              c.expected)
        << c.pattern;
  }
}

TEST(StrKernels, ConstantColumnShortcuts) {
  const CellRef column = make_constant_column(LitValue::of_str("h\xC3\xA9llo"), 5000);
  const CellRef contains = str_contains_column(column.get(), "ll").value();
  // The result stays one Constant cell of 5000 lanes and is not cut at 2048, so a constant input
  // does not grow into blocks.
  EXPECT_EQ(contains->encoding, Encoding::Constant);
  EXPECT_EQ(contains->lanes, 5000u);
  EXPECT_EQ(flat_rows<bool>(flatten_vector_bools(contains.get())), Col<bool>(5000, true));

  const CellRef length = str_len_column(column.get()).value();
  EXPECT_EQ(length->encoding, Encoding::Constant);
  EXPECT_EQ(length->lanes, 5000u);
  EXPECT_NE(length->attrs & HAS_STATS, 0);
  EXPECT_EQ(flat_rows<int64_t>(flatten_vector_ints(length.get())), Col<int64_t>(5000, 5));

  const CellRef no_match = str_extract_column(column.get(), pattern_of("(z)")).value();
  // A constant without a match gives an all-null column, and this one is cut into blocks: 2048 +
  // 2048 + 904 = 5000.
  EXPECT_EQ(block_lengths(no_match.get()), (std::vector<uint64_t>{2048, 2048, 904}));
  EXPECT_EQ(flat_rows<std::string>(flatten_vector_strs(no_match.get())), Col<std::string>(5000));

  // The dot takes a whole character and not a byte, so the group is the two bytes C3 A9.
  const CellRef group = str_extract_column(column.get(), pattern_of("h(.)")).value();
  EXPECT_EQ(group->encoding, Encoding::Constant);
  EXPECT_EQ(flat_rows<std::string>(flatten_vector_strs(group.get())), Col<std::string>(5000, "\xC3\xA9"));
}

TEST(StrKernels, ExtractGivesGroupOrWholeMatchAndEmptyMatchIsNotNull) {
  const Rows<std::string> rows = {"123abc", "abc", "", std::nullopt};
  const CellRef column = testing::str_column(rows);
  const auto extract = [&](std::string_view pattern) {
    return flat_rows<std::string>(flatten_vector_strs(str_extract_column(column.get(), pattern_of(pattern)).value().get()));
  };
  EXPECT_EQ(extract("([0-9]+)[a-z]+"), (Col<std::string>{"123", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(extract("[0-9]+[a-z]+"), (Col<std::string>{"123abc", std::nullopt, std::nullopt, std::nullopt}));
  // On "123abc" the star takes the first "1"; on "abc" and on the empty row it matches zero
  // characters, which gives an empty string. The null row alone stays null.
  EXPECT_EQ(extract("1*"), (Col<std::string>{"1", "", "", std::nullopt}));
}

TEST(StrKernels, OtherKindsAreATypeMismatchAndNoRowsGiveAnEmptyPlainCell) {
  const CellRef ints = make_int_constant(1, 10);
  // A wrong kind comes back as an error value in the result, not as a stop, so callers can handle
  // it.
  EXPECT_EQ(str_contains_column(ints.get(), "a").error(), KernelError::type());
  EXPECT_EQ(str_extract_column(ints.get(), pattern_of("a")).error(), KernelError::type());
  EXPECT_EQ(str_len_column(ints.get()).error(), KernelError::type());

  // With no rows the kernels still return a cell of their own result kind, so a caller can read
  // the kind without a special case for empty columns.
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Str, Encoding::Plain, 0));
  for (const auto& [result, kind] : {std::pair{str_contains_column(empty.get(), "a").value(), Kind::Bool},
                                     std::pair{str_extract_column(empty.get(), pattern_of("a")).value(), Kind::Str},
                                     std::pair{str_len_column(empty.get()).value(), Kind::Int}}) {
    EXPECT_EQ(result->kind, kind);
    EXPECT_EQ(result->encoding, Encoding::Plain);
    EXPECT_EQ(result->lanes, 0u);
  }
}

}  // namespace
}  // namespace tarvik
