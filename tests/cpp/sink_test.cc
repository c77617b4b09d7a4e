// Appending whole columns to column builders, whatever their encodings and block cuts, and the two
// Sym8For lane walks beside it (into a Str builder and into a sink dictionary).
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bitpack.h"
#include "builder.h"
#include "column_fixtures.h"
#include "encode.h"
#include "exec/map_stage.h"
#include "exec/prog.h"
#include "exec/sink.h"
#include "flatten.h"
#include "io/native_dict.h"
#include "scratch.h"
#include "strleaf.h"
#include "stop_message.h"
#include "str_lanes.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using namespace testing;

// The lane counts of the blocks a builder yields.
std::vector<uint64_t> built_block_lanes(ColumnBuilder builder) {
  // The builder is taken by value and finish() consumes it, so a caller that is done with its
  // builder moves it in. Each cell of the finished list is one block, so the counts show exactly
  // where the builder cut.
  const BlockList blocks = std::visit([](auto& lanes) { return std::move(lanes).finish(); }, builder);
  std::vector<uint64_t> out;
  for (const CellRef& cell : blocks.cells) out.push_back(cell->lanes);
  return out;
}

// Ends a builder of any lane kind as one column cell, where the function above keeps the list of
// blocks. The visit is needed because ColumnBuilder is a variant over the typed builders, and
// build() consumes the builder it runs on.
CellRef built(ColumnBuilder builder) {
  return std::visit([](auto& lanes) { return std::move(lanes).build(); }, builder);
}

// A null_every of 0 means no nulls, and testing it first also avoids a modulo by zero. Otherwise
// the nulls sit where row % null_every is 3: a null_every of 5 gives rows 3, 8, 13 and so on,
// while a value from 1 to 3 gives none.
Rows<int64_t> spread_int_rows(size_t count, size_t null_every) {
  Rows<int64_t> rows;
  for (size_t row = 0; row < count; ++row) {
    // Values spread over all 64 bits, so that the builder stores its blocks Plain.
    rows.push_back(null_every != 0 && row % null_every == 3
                       ? std::nullopt
                       : std::optional<int64_t>(static_cast<int64_t>(row * 0x9E3779B97F4A7C15u)));
  }
  return rows;
}

// Every null lane of the block stores the zero value.
template <class Lane, class Visit>
void expect_zero_under_nulls(const Block& block, Visit visit) {
  BlockVector<Lane> values;
  BlockVector<uint8_t> mask;
  // A visit that returns false has given no values to look at, so the block is passed over.
  if (!visit(leaf_of(block), block.lanes, values, mask)) return;
  for (uint64_t lane = 0; lane < block.lanes; ++lane) {
    // A set mask bit marks a valid lane, so what is checked here are the lanes whose bit is clear.
    if (!mask_bit(mask.data(), lane)) {
      ASSERT_EQ(values[lane], Lane{}) << "row " << block.row_offset + lane;
    }
  }
}

// The builder cuts after 2048 rows counted over everything appended so far, not per appended
// column. In the third case 10 rows are pending when a full block of 2048 arrives; the 2058 rows
// come out as 2048 and 10, so the incoming block is not kept whole behind a short one.
TEST(AppendColumnToBuilder, CutsStandardBlocksWhateverTheInputCut) {
  struct Case {
    const char* name;
    std::vector<std::vector<size_t>> columns;  // per appended column its block cuts, summing to its rows
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"5,000 rows in one go", {{1000, 1000, 1000, 1000, 1000}}, {2048, 2048, 904}},
      {"1,500 + 1,500 rows", {{1500}, {700, 800}}, {2048, 952}},
      {"a full block after a partial one", {{10}, {2048}}, {2048, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnBuilder builder = new_int_builder(Kind::Int);
    Rows<int64_t> all;
    for (const std::vector<size_t>& cuts : c.columns) {
      size_t rows = 0;
      for (size_t cut : cuts) rows += cut;
      // The rows start again from row 0 for each appended column, so later columns repeat the
      // first one's values. That does no harm here, as the test compares lane counts and not
      // values.
      const Rows<int64_t> part = spread_int_rows(rows, 0);
      all.insert(all.end(), part.begin(), part.end());
      append_column_to_builder(builder, int_fixture(Fixture::Plain, part, cuts).get());
    }
    // The same rows appended as a single column with no cuts given must yield the same blocks,
    // which shows that neither the number of appends nor the input's cuts leak into the result.
    ColumnBuilder copy = new_int_builder(Kind::Int);
    append_column_to_builder(copy, int_fixture(Fixture::Plain, all, {}).get());
    EXPECT_EQ(built_block_lanes(std::move(builder)), c.expected);
    EXPECT_EQ(built_block_lanes(std::move(copy)), c.expected);
  }
}

// Nulls land at their rows, for every lane kind and across vector-level
// cells (Constant, Sequence) and Directories.
TEST(AppendColumnToBuilder, NumericColumnsKeepTheirNullsAtTheirRows) {
  const Rows<int64_t> rows = spread_int_rows(5000, 5);
  const std::vector<size_t> cuts = {100, 2048, 7};
  CellRef float_column;
  CellRef bool_column;
  {
    FloatBuilder floats = new_float_builder();
    BoolBuilder bools = new_bool_builder();
    for (const auto& row : rows) {
      // Pushing a null for a missing row keeps all later rows at their index. In the Bool line,
      // comparing with != 0 matters because many of the spread values are negative, and an odd
      // negative number gives a remainder of -1, not 1.
      row ? floats.push(static_cast<double>(*row) + 0.5) : floats.push_null();
      row ? bools.push(*row % 2 != 0) : bools.push_null();
    }
    float_column = std::move(floats).build();
    bool_column = std::move(bools).build();
  }
  struct Case {
    const char* name;
    CellRef column;
    Kind kind;
  };
  // Several of these columns are longer than one block of 2048 lanes, so a single vector-level
  // cell has to be spread over more than one output block; the Bool constant of 2049 leaves just
  // one lane for the second.
  const Case cases[] = {
      {"Int Plain directory", int_fixture(Fixture::Plain, rows, cuts), Kind::Int},
      {"Date directory", int_fixture(Fixture::Plain, rows, {2048, 1000}, Kind::Date), Kind::Date},
      {"Float", float_column, Kind::Float},
      {"Bool", bool_column, Kind::Bool},
      {"Int constant column", make_int_constant(-3, 5000), Kind::Int},
      {"Int sequence column", make_sequence_cell(10, -2, 4100), Kind::Int},
      {"Bool constant column", make_bool_constant(true, 2049), Kind::Bool},
      {"null Float block", make_null_constant(Kind::Float, 300), Kind::Float},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnBuilder builder = new_builder_for_kind(c.kind);
    append_column_to_builder(builder, c.column.get());
    const CellRef result = built(std::move(builder));
    // The lengths must agree before the rows are compared, so a mismatch ends the test here.
    ASSERT_EQ(result->lanes, c.column->lanes);
    EXPECT_EQ(static_cast<Kind>(result->kind), c.kind);
    expect_same_rows(c.column.get(), result.get(), c.name);
    // Under a null the builder stores 0; the Int and Float block encoders then put a frame value of
    // their own there, while a Bool block keeps the false it was given.
    if (c.kind != Kind::Bool) continue;
    // The result may hold several blocks (5000 rows need three), so it is split and the lanes
    // under nulls are checked block by block. Bool lanes are unpacked to one byte each, hence
    // uint8_t.
    BlockPieces blocks;
    split_vector_blocks(result.get(), blocks);
    for (const Block& block : blocks) expect_zero_under_nulls<uint8_t>(block, leaf_into_bool);
  }
}

// Every string encoding, with and without nulls, comes out as the flattened strings.
TEST(AppendColumnToBuilder, EveryStringEncodingEqualsItsFlattenedStrings) {
  // Both lists have their nulls at the same rows (4, 15, 26 and so on). short_rows stays within 8
  // bytes, the most a Sym8 word can hold, and serves the Sym8, Sym8For and GlobalDict cases; rows
  // mixes in longer strings, with at most 17 distinct ones so that they repeat.
  Rows<std::string> rows;
  Rows<std::string> short_rows;
  const char* const words[] = {"", "a", "ab", "abcdefgh", "zz", "m"};
  for (size_t row = 0; row < 3000; ++row) {
    const bool null = row % 11 == 4;
    short_rows.push_back(null ? std::nullopt : std::optional<std::string>(words[row % 6]));
    rows.push_back(null ? std::nullopt
                        : std::optional<std::string>(row % 3 == 0 ? "a string longer than twelve bytes " +
                                                                        std::to_string(row % 17)
                                                                  : std::string(words[row % 6])));
  }
  const Rows<std::string> same(2500, std::optional<std::string>("same"));
  // The shared dictionary must contain each word that short_rows can hold; a word added to the
  // list above has to be added here too.
  const CellRef dictionary = build_column({"", "a", "ab", "abcdefgh", "zz", "m", std::nullopt});
  const std::vector<size_t> cuts = {1000, 2048};

  struct Case {
    std::string name;
    CellRef column;
  };
  std::vector<Case> cases = {
      {"Views with a mask", str_fixture(Fixture::Views, rows, cuts)},
      {"Sym8", str_fixture(Fixture::Sym8, short_rows, cuts)},
      {"Sym8For", str_fixture(Fixture::Sym8For, short_rows, cuts)},
      {"Dict", str_fixture(Fixture::StrDict, rows, cuts)},
      {"GlobalDict", str_fixture(Fixture::GlobalDict, short_rows, cuts, dictionary)},
      {"Constant blocks", str_fixture(Fixture::StrConstant, same, {1000})},
      {"a Str constant column", make_constant_column(LitValue::of_str("constant text"), 5000)},
      {"null blocks", directory_of(Kind::Str, {make_null_constant(Kind::Str, 2048), make_null_constant(Kind::Str, 5)},
                                   true)},
      {"builder-made", str_fixture(Fixture::Builder, rows, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before the column is dereferenced, so a fixture that yields no cell fails under its
    // case name instead of crashing.
    ASSERT_TRUE(c.column);
    StrBuilder builder = new_str_builder();
    ColumnBuilder column_builder = std::move(builder);
    append_column_to_builder(column_builder, c.column.get());
    const CellRef result = built(std::move(column_builder));
    ASSERT_EQ(result->lanes, c.column->lanes);
    const FlatStrs expected = flatten_vector_strs(c.column.get());
    const FlatStrs actual = flatten_vector_strs(result.get());
    ASSERT_EQ(actual.validity, expected.validity);
    for (size_t row = 0; row < expected.values.size(); ++row) {
      // Validity has already been compared as a whole; the string stored under a null carries no
      // meaning and may differ between encodings.
      if (expected.validity[row]) {
        ASSERT_EQ(actual.values[row], expected.values[row]) << "row " << row;
      }
    }
  }
}

TEST(AppendColumnToBuilder, Sym8WordsKeepTheirBytesUpToTheLastNonZeroOne) {
  // The first character is in the top byte and trailing zero bytes are padding. So
  // 0x6162000000000000 is "ab" and 0 is the empty string, but in 0x6100620000000000 the zero byte
  // lies before the last non-zero one and stays part of the three-byte string.
  const std::vector<uint64_t> words = {0x6162000000000000, 0, 0x6100620000000000, 0x6162636465666768};
  const CellRef column = encode_str_sym8(words, BlockMask());
  ColumnBuilder builder = new_str_builder();
  append_column_to_builder(builder, column.get());
  const CellRef result = built(std::move(builder));
  const FlatStrs flat = flatten_vector_strs(result.get());
  ASSERT_EQ(flat.values.size(), 4u);
  EXPECT_EQ(flat.validity, (BlockVector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(std::string(flat.values[0]), "ab");
  EXPECT_EQ(std::string(flat.values[1]), "");
  // The explicit length is needed: built from the literal alone, the string would end at the inner
  // zero byte.
  EXPECT_EQ(std::string(flat.values[2]), std::string("a\0b", 3));
  EXPECT_EQ(std::string(flat.values[3]), "abcdefgh");
}

TEST(AppendColumnToBuilder, AColumnOfAnotherKindStops) {
  const CellRef floats = make_float_constant(3, 1.5);
  // Dates come from the same integer fixture as Int columns, so this case shows that equal lane
  // storage is not enough and the kind itself must match.
  const CellRef dates = int_fixture(Fixture::Plain, spread_int_rows(10, 0), {}, Kind::Date);
  const CellRef ints = make_int_constant(1, 4);
  EXPECT_NE(stop_message([&] {
              ColumnBuilder builder = new_int_builder(Kind::Int);
              append_column_to_builder(builder, floats.get());
            }),
            "<no stop>");
  EXPECT_NE(stop_message([&] {
              ColumnBuilder builder = new_int_builder(Kind::Int);
              append_column_to_builder(builder, dates.get());
            }),
            "<no stop>");
  EXPECT_EQ(stop_message([&] {
              ColumnBuilder builder = new_str_builder();
              append_column_to_builder(builder, ints.get());
            }),
            "kind mismatch in append_column_to_builder");
}

// --- Sym8For lane walks --------------------------------------------------------------------------

// Walks one hand-packed leaf with both walkers; `valid` empty means no mask.
struct WalkResult {
  TextLanes pushed;
  std::vector<std::string> interned;
  uint64_t builder_lanes_counted;
  uint64_t intern_lanes_counted;
};

WalkResult walk_both(uint64_t base, uint32_t width, const std::vector<uint64_t>& offsets, const std::vector<bool>& valid) {
  const CellRef cell = hand_packed(base, width, offsets, valid);
  const Sym8ForFrame frame = read_sym8for_frame(cell.get());
  const bool has_nulls = !valid.empty();
  // With no mask given, all bits stay set and each lane reads as valid; otherwise the cell's own
  // mask replaces them.
  BlockVector<uint8_t> mask(MASK_BYTES, 0xFF);
  if (has_nulls) std::memcpy(mask.data(), cell_mask(cell.get()), MASK_BYTES);
  WalkResult out;

  StrBuilder builder = new_str_builder();
  StrBuilderTarget builder_target{builder};
  Sym8LaneEnv<StrBuilderTarget> builder_env{has_nulls, mask, builder_target};
  // Each walk needs its own counter starting at 0, since the counter picks the mask bit of the
  // current lane. It is read back after the walk to show that it moved past every lane, nulls
  // included.
  uint64_t builder_lane = 0;
  Sym8VisitStep<StrBuilderTarget> builder_step{builder_env, builder_lane, frame.base};
  unpack_sym8for_into_str_builder(frame.packed, frame.width, offsets.size(), builder_step);
  const CellRef pushed = std::move(builder).build();
  StrViews views = alloc_str_views(pushed->lanes);
  leaf_str_visit_fill_views(views, pushed.get());
  out.pushed = of_views(views);
  out.builder_lanes_counted = builder_lane;

  DictBuilder dictionary;
  InternSinkTarget intern_target{dictionary};
  Sym8LaneEnv<InternSinkTarget> intern_env{has_nulls, mask, intern_target};
  uint64_t intern_lane = 0;
  Sym8VisitStep<InternSinkTarget> intern_step{intern_env, intern_lane, frame.base};
  unpack_sym8for_intern_sink(frame.packed, frame.width, offsets.size(), intern_step);
  // The entries are copied into owned strings, so the result outlives the local dictionary.
  for (uint64_t entry = 0; entry < dictionary.values.size(); ++entry) out.interned.emplace_back(dictionary.values[entry]);
  out.intern_lanes_counted = intern_lane;
  return out;
}

TEST(Sym8ForSinkWalks, BaseAndPackedOffsetsGiveTheStrings) {
  // "ab" as a word, then "abc" at offset 0x630000000000, packed at 47 bits.
  const WalkResult plain = walk_both(0x6162000000000000, 47, {0, 0x630000000000}, {});
  // The second lane is 0x6162000000000000 + 0x630000000000 = 0x6162630000000000, which reads
  // "abc". The offset's highest set bit is bit 46, so 47 bits are just enough.
  EXPECT_EQ(plain.pushed, (TextLanes{"ab", "abc"}));
  EXPECT_EQ(plain.interned, (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(plain.builder_lanes_counted, 2u);
  EXPECT_EQ(plain.intern_lanes_counted, 2u);

  // A null lane is skipped by the dictionary, pushed as a null, and moves the lane counter on, so
  // the lanes after it are tested against their own mask bits. A wrapping sum gives the word 0,
  // the empty string, a valid lane.
  const WalkResult masked =
      walk_both(0x6162000000000000, 47, {0, 0x630000000000, 0, 0x630000000000}, {false, true, true, false});
  // Lane 0 would read "ab" but is null, so the dictionary begins with "abc" from lane 1 and meets
  // "ab" first at lane 2.
  EXPECT_EQ(masked.pushed, (TextLanes{std::nullopt, "abc", "ab", std::nullopt}));
  EXPECT_EQ(masked.interned, (std::vector<std::string>{"abc", "ab"}));
  EXPECT_EQ(masked.builder_lanes_counted, 4u);
  EXPECT_EQ(masked.intern_lanes_counted, 4u);

  // All ones plus 1 wraps to 0, and all ones plus 0x6162636465666769 wraps to 0x6162636465666768,
  // which is "abcdefgh".
  const WalkResult wrapped = walk_both(~uint64_t{0}, 64, {1, 0x6162636465666769}, {});
  EXPECT_EQ(wrapped.pushed, (TextLanes{"", "abcdefgh"}));
  EXPECT_EQ(wrapped.interned, (std::vector<std::string>{"", "abcdefgh"}));
}

// Every width, random offsets and nulls: both walks agree with each lane's word read on its own.
TEST(Sym8ForSinkWalks, AgreeWithTheWordOfEachLaneAtEveryWidth) {
  std::mt19937_64 random(23101);
  for (uint32_t width = 1; width <= 64; ++width) {
    for (const uint64_t lanes : {uint64_t{33}, uint64_t{2048}}) {
      SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(lanes) + " lanes");
      // At width 64 the base of all ones makes any offset but 0 wrap. Below that no sum can: the
      // largest, at width 63, is 0xE161FFFFFFFFFFFF.
      const uint64_t base = width == 64 ? ~uint64_t{0} : 0x6162000000000000;
      std::vector<uint64_t> offsets(lanes);
      for (uint64_t& offset : offsets) offset = random() & width_mask(width);
      std::vector<bool> valid;
      // Even widths get a mask with about one lane in five null; odd widths leave valid empty, so
      // the walks without a mask are covered as well.
      if (width % 2 == 0) {
        for (uint64_t lane = 0; lane < lanes; ++lane) valid.push_back(random() % 5 != 0);
      }
      TextLanes expected;
      std::vector<std::string> expected_interned;
      std::set<std::string> seen;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if (!valid.empty() && !valid[lane]) {
          expected.push_back(std::nullopt);
          continue;
        }
        const std::string text = reference_string(base + offsets[lane]);
        expected.push_back(text);
        // The set tells whether a string is new and the vector keeps first-seen order, which the
        // dictionary must match. At width 1 the offsets are 0 or 1, so at most two entries are
        // expected however many lanes there are.
        if (seen.insert(text).second) expected_interned.push_back(text);
      }
      const WalkResult walked = walk_both(base, width, offsets, valid);
      EXPECT_EQ(walked.pushed, expected);
      EXPECT_EQ(walked.interned, expected_interned);
      EXPECT_EQ(walked.builder_lanes_counted, lanes);
      EXPECT_EQ(walked.intern_lanes_counted, lanes);
    }
  }
}

// The sink's dictionary pass over a whole column: valid rows in first-seen order, nulls skipped,
// the same for every encoding of the same rows.
TEST(Sym8ForSinkWalks, TheColumnDictionaryPassInternsValidRowsInOrder) {
  // "b" repeats within the first four rows and "a" again after the cut at 4, so entries must be
  // shared across blocks. The empty string is a valid row and gets an entry, unlike the null at
  // row 1.
  Rows<std::string> rows = {"b", std::nullopt, "a", "b", "", "a"};
  for (const Fixture fixture : {Fixture::Sym8For, Fixture::Sym8, Fixture::Views}) {
    SCOPED_TRACE(fixture_name(fixture));
    DictBuilder dictionary;
    intern_str_column_sink(dictionary, str_fixture(fixture, rows, {4}).get());
    std::vector<std::string> values;
    for (uint64_t entry = 0; entry < dictionary.values.size(); ++entry) values.emplace_back(dictionary.values[entry]);
    EXPECT_EQ(values, (std::vector<std::string>{"b", "a", ""}));
    EXPECT_FALSE(dictionary.overflow);
  }
}

}  // namespace
}  // namespace tarvik
