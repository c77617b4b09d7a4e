// Recoding: the string lookup, the Sym8 word coder, every Str encoding against a reference over the
// rows, the integer maps and the kind table, and a long text constant recoded where it lies.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "flatten.h"
#include "kernels/fill.h"
#include "program_fixtures.h"
#include "str_forms.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::Rows;
using testing::recode_map_of;

LitPairs text_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  LitPairs out;
  for (const auto& [from, to] : pairs) out.emplace_back(LitValue::of_str(from), LitValue::of_str(to));
  return out;
}

Rows<std::string> recode_rows(const Cell* column, const RecodeMap& map) {
  const CellRef result = recode_column(column, map).value();
  EXPECT_EQ(result->lanes, column->lanes);
  return testing::str_rows(result.get());
}

TEST(RecodeStrValue, LookupTable) {
  const auto pairs = text_pairs({{"a", "b"}, {"b", "c"}, {"", "empty"}, {"x", "1"}, {"x", "2"}, {"s", "longer than eight"}});
  const auto map = recode_map_of(pairs);
  const auto with_default = recode_map_of(pairs, LitValue::of_str(""));
  const auto only_default = recode_map_of({}, LitValue::of_str("d"));
  const auto nothing = recode_map_of({});
  const struct {
    const RecodeMap* map;
    std::string in;
    std::string out;
  } cases[] = {
      {map.get(), "a", "b"},  // one step only, not on to "c"
      {map.get(), "A", "A"},  // bytes exactly: case counts
      {map.get(), "a ", "a "},
      {map.get(), "", "empty"},
      {map.get(), "x", "2"},  // the later pair wins
      {map.get(), "s", "longer than eight"},
      {with_default.get(), "zz", ""},  // an empty default is a text, not a null
      {only_default.get(), "anything", "d"},
      {nothing.get(), "same", "same"},
  };
  for (const auto& row : cases) EXPECT_EQ(std::string(recode_str_value(*row.map, row.in)), row.out) << row.in;
}

TEST(Recode, EveryStrEncodingMatchesTheReference) {
  const std::vector<std::string> pool = {"a", "bb", "", "abcdefgh", "q", "\xC3\xA9"};
  std::mt19937_64 random(9);
  Rows<std::string> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(random() % 6 == 0 ? std::nullopt : std::optional(pool[random() % pool.size()]));
  const std::vector<std::shared_ptr<const RecodeMap>> maps = {
      recode_map_of(text_pairs({{"a", "x"}, {"bb", "a long replacement text"}})),
      recode_map_of(text_pairs({{"a", "x"}, {"q", "x"}}), LitValue::of_str("z")),
      recode_map_of({}),
  };
  for (const testing::StrForm& form : testing::str_forms(rows)) {
    for (const auto& map : maps) {
      SCOPED_TRACE(form.name);
      Rows<std::string> expected;
      for (const auto& row : rows) expected.push_back(row ? std::optional(std::string(recode_str_value(*map, *row))) : std::nullopt);
      EXPECT_EQ(recode_rows(form.column.get(), *map), expected);
    }
  }
  // A valid row whose shared dictionary entry is null comes out null.
  const CellRef dictionary = testing::str_column({"a", std::nullopt});
  const CellRef column = testing::global_dict_over(dictionary, {0, 1});
  EXPECT_EQ(recode_rows(column.get(), *recode_map_of({}, LitValue::of_str("z"))), (Rows<std::string>{"z", std::nullopt}));
  // So does a Dict row whose entry is null; the block stays a Dict over the same codes.
  const CellRef dict = testing::dict_over(testing::str_column({"a", std::nullopt, "b"}), {0, 1, 2, 0});
  const CellRef recoded = recode_column(dict.get(), *recode_map_of(text_pairs({{"a", "x"}}))).value();
  EXPECT_EQ(recoded->encoding, Encoding::Dict);
  EXPECT_EQ(testing::str_rows(recoded.get()), (Rows<std::string>{"x", std::nullopt, "b", "x"}));
}

// A Sym8 block of `count` distinct words, each twice, in order; the word of row i is "w" + i.
Rows<std::string> distinct_rows(size_t count) {
  Rows<std::string> rows;
  for (size_t i = 0; i < 2 * count; ++i) rows.push_back("w" + std::to_string(i % count));
  return rows;
}

Rows<std::string> dictionary_entries(const Cell* cell) {
  EXPECT_EQ(cell->encoding, Encoding::Dict);
  return testing::str_rows(inline_child(cell));
}

TEST(Recode, Sym8WordCoder) {
  const auto upper = recode_map_of(text_pairs({{"w0", "W0"}, {"w1", "W0"}}));
  // 256 distinct words: a Dict cell whose entries follow first occurrence, recoded.
  for (const auto fixture : {testing::Fixture::Sym8, testing::Fixture::Sym8For}) {
    const Rows<std::string> rows = distinct_rows(256);
    const CellRef column = testing::str_fixture(fixture, Rows<std::string>(rows.begin(), rows.begin() + 512), {});
    const CellRef result = recode_column(column.get(), *upper).value();
    const Rows<std::string> entries = dictionary_entries(result.get());
    ASSERT_EQ(entries.size(), 256u);
    // Two words that recode to one text are two entries.
    EXPECT_EQ(entries[0], "W0");
    EXPECT_EQ(entries[1], "W0");
    EXPECT_EQ(entries[2], "w2");
    EXPECT_EQ(entries[255], "w255");
    EXPECT_EQ(testing::str_rows(result.get())[257], "W0");
  }
  // 257 distinct words: recoded lane by lane, the same values.
  const Rows<std::string> rows = distinct_rows(257);
  const CellRef wide = testing::str_fixture(testing::Fixture::Sym8, Rows<std::string>(rows.begin(), rows.begin() + 514), {});
  const CellRef lane_by_lane = recode_column(wide.get(), *upper).value();
  EXPECT_NE(lane_by_lane->encoding, Encoding::Dict);
  Rows<std::string> expected;
  for (size_t i = 0; i < 514; ++i) expected.push_back(i % 257 <= 1 ? "W0" : "w" + std::to_string(i % 257));
  EXPECT_EQ(testing::str_rows(lane_by_lane.get()), expected);

  // A word whose text is not UTF-8 makes the coder give up; the fallback gives the same values.
  const CellRef invalid = testing::str_fixture(testing::Fixture::Sym8, {"ok", "\xFF", std::nullopt, "ok"}, {});
  const CellRef fallback = recode_column(invalid.get(), *recode_map_of(text_pairs({{"ok", "fine"}}))).value();
  EXPECT_NE(fallback->encoding, Encoding::Dict);
  EXPECT_EQ(testing::str_rows(fallback.get()), (Rows<std::string>{"fine", "\xFF", std::nullopt, "fine"}));

  // A null lane's stored word takes a code and the lane stays null; width 0 codes one word.
  const CellRef flat = testing::hand_packed(pack_short_str("k").value(), 0, std::vector<uint64_t>(40, 0),
                                            std::vector<bool>(40, true));
  const CellRef one_word = recode_column(flat.get(), *recode_map_of(text_pairs({{"k", "K"}}))).value();
  EXPECT_EQ(dictionary_entries(one_word.get()), (Rows<std::string>{"K"}));
  const CellRef masked = testing::hand_packed(pack_short_str("a").value(), 57, {0, uint64_t{1} << 56}, {true, false});
  const CellRef coded = recode_column(masked.get(), *recode_map_of({})).value();
  EXPECT_EQ(dictionary_entries(coded.get()).size(), 2u);
  EXPECT_EQ(testing::str_rows(coded.get()), (Rows<std::string>{"a", std::nullopt}));
}

TEST(Recode, IntegerMapsAndTheKindTable) {
  const CellRef ints = testing::int_fixture(testing::Fixture::Builder, {1, 2, std::nullopt}, {});
  const LitPairs one_to_ten = {{LitValue::of_int(1), LitValue::of_int(10)}};
  EXPECT_EQ(testing::int_rows(recode_column(ints.get(), *recode_map_of(one_to_ten, LitValue::of_int(0))).value().get()),
            (Rows<int64_t>{10, 0, std::nullopt}));
  EXPECT_EQ(testing::int_rows(recode_column(ints.get(), *recode_map_of(one_to_ten)).value().get()),
            (Rows<int64_t>{10, 2, std::nullopt}));
  const LitPairs one_to_text = {{LitValue::of_int(1), LitValue::of_str("one")}};
  const CellRef named = recode_column(ints.get(), *recode_map_of(one_to_text, LitValue::of_str("other"))).value();
  EXPECT_EQ(testing::str_rows(named.get()), (Rows<std::string>{"one", "other", std::nullopt}));
  // Integer keys with text values and no text default build no map.
  EXPECT_FALSE(build_recode_map(one_to_text, std::nullopt).ok());

  const CellRef dates = testing::int_fixture(testing::Fixture::Plain, {1, 5}, {}, Kind::Date);
  const CellRef recoded_dates = recode_column(dates.get(), *recode_map_of(one_to_ten)).value();
  EXPECT_EQ(recoded_dates->kind, Kind::Date);
  EXPECT_EQ(testing::int_rows(recoded_dates.get()), (Rows<int64_t>{10, 5}));

  FloatBuilder floats = new_float_builder();
  push_float(floats, 1.0);
  const CellRef float_column = build_float_vector(std::move(floats));
  BoolBuilder bools = new_bool_builder();
  push_bool(bools, 1);
  const CellRef bool_column = build_bool_vector(std::move(bools));
  const CellRef strs = testing::str_column({"a"});
  const struct {
    const Cell* column;
    std::shared_ptr<const RecodeMap> map;
  } mismatches[] = {
      {ints.get(), recode_map_of({})},  // the empty map is a text map
      {float_column.get(), recode_map_of(one_to_ten)},
      {bool_column.get(), recode_map_of(one_to_ten)},
      {bool_column.get(), recode_map_of({})},
      {strs.get(), recode_map_of(one_to_ten)},
      {dates.get(), recode_map_of(one_to_text, LitValue::of_str("other"))},
      {dates.get(), recode_map_of({})},
  };
  for (const auto& mismatch : mismatches) {
    const KernelResult<CellRef> result = recode_column(mismatch.column, *mismatch.map);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), KernelError::type());
  }
  const CellRef empty = CellRef::adopt(alloc_cell(Kind::Str, Encoding::Plain, 0));
  EXPECT_EQ(recode_column(empty.get(), *recode_map_of({})).value()->lanes, 0u);
}

// A text constant of ten million rows is recoded from its bytes, one lookup per block, and never
// flattened into a string per row.
TEST(Recode, LongTextConstantIsNeverFlattened) {
  const CellRef constant = make_constant_column(LitValue::of_str("abc"), 10'000'000);
  const uint64_t flattened = flatten_vector_strs_calls();
  const CellRef result = recode_column(constant.get(), *recode_map_of(text_pairs({{"abc", "xyz"}}))).value();
  EXPECT_EQ(flatten_vector_strs_calls(), flattened);
  EXPECT_EQ(result->lanes, 10'000'000u);
  const std::span<Cell* const> children = directory_children(result.get());
  ASSERT_EQ(children.size(), (10'000'000u + BLOCK_LANES - 1) / BLOCK_LANES);
  EXPECT_EQ(testing::str_rows(children.front()), Rows<std::string>(BLOCK_LANES, "xyz"));
  EXPECT_EQ(testing::str_rows(children.back()), Rows<std::string>(10'000'000 % BLOCK_LANES, "xyz"));
}

}  // namespace
}  // namespace tarvik
