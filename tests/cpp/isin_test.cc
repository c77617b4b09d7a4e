// The membership kernel: every string encoding against a reference over the rows, the numeric
// rules (bit patterns for floats), the kind matrix, and the per-dictionary answers that a shared
// dictionary computes once per set across calls and threads.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>
#include <thread>

#include "kernels/isin.h"
#include "pipeline/dictops.h"
#include "program_fixtures.h"
#include "str_forms.h"
#include "sym8for_cells.h"

namespace tarvik {
namespace {

using testing::Rows;
using testing::text_set;

Rows<bool> membership_reference(const Rows<std::string>& rows, const std::vector<std::string>& texts) {
  const std::set<std::string> members(texts.begin(), texts.end());
  Rows<bool> out;
  for (const auto& row : rows) out.push_back(row ? std::optional(members.contains(*row)) : std::nullopt);
  return out;
}

Rows<bool> is_in_rows(const Cell* column, const ValueSet& set) {
  const CellRef result = is_in_column(column, set).value();
  EXPECT_EQ(result->kind, Kind::Bool);
  EXPECT_EQ(result->lanes, column->lanes);
  return testing::bool_rows(result.get());
}

// Rows mixing short words, the empty text, a 9-byte text and nulls, over every encoding; the sets
// hold texts with and without packed words, with 8 and with 9 packed words.
TEST(IsIn, EveryStrEncodingMatchesTheReference) {
  const std::vector<std::string> pool = {"a", "bb", "", "abcdefgh", "A", "abc ", "\xC3\xA9", "zz", "q"};
  std::mt19937_64 random(7);
  Rows<std::string> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back(random() % 6 == 0 ? std::nullopt : std::optional(pool[random() % pool.size()]));
  }
  Rows<std::string> long_rows = rows;
  long_rows.push_back("abcdefghi");
  long_rows.push_back(std::string("a\0b", 3));
  const std::vector<std::vector<std::string>> sets = {
      {"a", "bb"},
      {"", "abcdefgh"},
      {"a", "bb", "", "abcdefgh", "k1", "k2", "k3", "k4"},        // 8 packed words: compared one by one
      {"a", "bb", "", "abcdefgh", "k1", "k2", "k3", "k4", "k5"},  // 9: hashed
      {"abcdefghi", std::string("a\0b", 3), "zz"},                // texts without a packed word
      {"b"},
  };
  for (const auto* list : {&rows, &long_rows}) {
    for (const testing::StrForm& form : testing::str_forms(*list)) {
      for (const auto& texts : sets) {
        SCOPED_TRACE(form.name + " with " + std::to_string(texts.size()) + " texts");
        EXPECT_EQ(is_in_rows(form.column.get(), *text_set(texts)), membership_reference(*list, texts));
      }
    }
  }
}

TEST(IsIn, Sym8ForWidthsAndAConstantColumn) {
  std::mt19937_64 random(8);
  const auto set = text_set({"a", "b", "ab", ""});
  for (const uint32_t width : {0u, 1u, 7u, 64u}) {
    for (const uint64_t lanes : {1u, 33u, 2048u}) {
      const uint64_t base = width == 64 ? 0 : pack_short_str("a").value();
      std::vector<uint64_t> offsets(lanes, 0);
      std::vector<bool> valid(lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        if (width == 64) {
          const char* choices[] = {"a", "b", "ab", "", "c"};
          offsets[lane] = pack_short_str(choices[random() % 5]).value();
        } else if (width > 0) {
          offsets[lane] = random() & ((uint64_t{1} << width) - 1);
        }
        valid[lane] = random() % 4 != 0;
      }
      const CellRef cell = testing::hand_packed(base, width, offsets, valid);
      Rows<std::string> rows;
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        rows.push_back(valid[lane] ? std::optional(testing::reference_string(base + offsets[lane])) : std::nullopt);
      }
      SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(lanes) + " lanes");
      EXPECT_EQ(is_in_rows(cell.get(), *set), membership_reference(rows, {"a", "b", "ab", ""}));
    }
  }
  // A text constant longer than a block: its blocks test the one text; a single block of a column
  // whose valid lanes all agree is a Bool Constant.
  const CellRef constant = make_constant_column(LitValue::of_str("ab"), 5000);
  const CellRef result = is_in_column(constant.get(), *set).value();
  EXPECT_EQ(testing::bool_rows(result.get()), Rows<bool>(5000, true));
  const CellRef one_block = testing::str_column({"a", "b", std::nullopt});
  const CellRef answered = is_in_column(one_block.get(), *set).value();
  EXPECT_EQ(answered->encoding, Encoding::Constant);
}

TEST(IsIn, NumbersAndTheKindMatrix) {
  const CellRef ints = testing::int_fixture(testing::Fixture::Builder, {1, std::nullopt, 3, 2}, {});
  const auto int_set = build_is_in_set(std::vector<LitValue>{LitValue::of_int(2), LitValue::of_int(1)}).value();
  EXPECT_EQ(is_in_rows(ints.get(), *int_set), (Rows<bool>{true, std::nullopt, false, true}));

  // Floats by bit pattern: -0.0 is not 0.0, and a NaN lane meets no NaN-free set.
  FloatBuilder floats = new_float_builder();
  for (double value : {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), 1.5}) push_float(floats, value);
  const CellRef float_column = build_float_vector(std::move(floats));
  const auto float_set = build_is_in_set(std::vector<LitValue>{LitValue::of_float(0.0), LitValue::of_float(1.5)}).value();
  EXPECT_EQ(is_in_rows(float_column.get(), *float_set), (Rows<bool>{true, false, false, true}));

  // A Date column tests Date members by day number.
  const CellRef dates = testing::int_fixture(testing::Fixture::Plain, {10, 11}, {}, Kind::Date);
  EXPECT_EQ(is_in_rows(dates.get(), *build_is_in_set(std::vector<LitValue>{LitValue::of_date(11)}).value()), (Rows<bool>{false, true}));

  // An empty set answers false for every valid row of any kind, its nulls null.
  const auto empty = build_is_in_set({}).value();
  EXPECT_EQ(is_in_rows(ints.get(), *empty), (Rows<bool>{false, std::nullopt, false, false}));
  EXPECT_EQ(is_in_rows(float_column.get(), *empty), Rows<bool>(4, false));
  const CellRef strs = testing::str_column({"a", std::nullopt});
  EXPECT_EQ(is_in_rows(strs.get(), *empty), (Rows<bool>{false, std::nullopt}));
  BoolBuilder bools = new_bool_builder();
  push_bool(bools, 1);
  push_bool_null(bools);
  const CellRef bool_column = build_bool_vector(std::move(bools));
  EXPECT_EQ(is_in_rows(bool_column.get(), *empty), (Rows<bool>{false, std::nullopt}));

  const auto str_set = text_set({"a"});
  const struct {
    const Cell* column;
    const ValueSet* set;
  } mismatches[] = {
      {bool_column.get(), int_set.get()}, {bool_column.get(), str_set.get()}, {ints.get(), float_set.get()},
      {ints.get(), str_set.get()},        {float_column.get(), int_set.get()}, {strs.get(), int_set.get()},
      {strs.get(), float_set.get()},      {dates.get(), float_set.get()},
  };
  for (const auto& mismatch : mismatches) {
    const KernelResult<CellRef> result = is_in_column(mismatch.column, *mismatch.set);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), KernelError::type());
  }

  // Integer rows come back in blocks of 2048 from row 0, whatever the input's blocks.
  Rows<int64_t> many;
  for (int64_t i = 0; i < 5000; ++i) many.push_back(i % 3);
  const CellRef cut = testing::int_fixture(testing::Fixture::Plain, many, {1000, 1000});
  const CellRef blocks = is_in_column(cut.get(), *int_set).value();
  ASSERT_EQ(blocks->encoding, Encoding::Directory);
  std::vector<uint64_t> lengths;
  for (const Cell* child : directory_children(blocks.get())) lengths.push_back(child->lanes);
  EXPECT_EQ(lengths, (std::vector<uint64_t>{2048, 2048, 904}));
}

// A GlobalDict dictionary with a null entry, coded 0, 1, 2, 1.
struct SharedDictionaryColumn {
  CellRef dictionary = testing::str_column({"a", std::nullopt, "b", std::string("a\x1F" "b")});
  CellRef column = testing::global_dict_over(dictionary, {0, 1, 2, 3, 0});
};

TEST(IsIn, SharedDictionaryAnswersAreCachedPerSet) {
  trim_dict_result_cache(0);
  const SharedDictionaryColumn shared;
  const uint64_t before = dict_op_computations();
  // A valid row whose entry is null is null; the lists 'b','a','a' and 'a','b' are one set.
  EXPECT_EQ(is_in_rows(shared.column.get(), *text_set({"b", "a", "a"})),
            (Rows<bool>{true, std::nullopt, true, false, true}));
  EXPECT_EQ(is_in_rows(shared.column.get(), *text_set({"a", "b"})),
            (Rows<bool>{true, std::nullopt, true, false, true}));
  EXPECT_EQ(dict_op_computations() - before, 1u);
  // A member holding the separator byte is its own set, answered on its own.
  EXPECT_EQ(is_in_rows(shared.column.get(), *text_set({std::string("a\x1F" "b")})),
            (Rows<bool>{false, std::nullopt, false, true, false}));
  EXPECT_EQ(dict_op_computations() - before, 2u);
  // The empty list and the list of the empty text differ too.
  EXPECT_EQ(is_in_rows(shared.column.get(), *text_set({""})), (Rows<bool>{false, std::nullopt, false, false, false}));
  EXPECT_EQ(is_in_rows(shared.column.get(), *build_is_in_set({}).value()),
            (Rows<bool>{false, std::nullopt, false, false, false}));
  // A Dict row whose entry is null is null as well.
  const CellRef dict = testing::dict_over(testing::str_column({"a", std::nullopt, "b"}), {0, 1, 2, 0});
  EXPECT_EQ(is_in_rows(dict.get(), *text_set({"a"})), (Rows<bool>{true, std::nullopt, false, true}));
  size_t entries = 0;
  for (const DictOpCacheEntryInfo& entry : dict_op_cache_entries()) entries += entry.dictionary == shared.dictionary.get();
  EXPECT_EQ(entries, 4u);
}

TEST(IsIn, EightThreadsOnOneDictionaryComputeItsAnswersOnce) {
  trim_dict_result_cache(0);
  Rows<std::string> rows;
  for (int i = 0; i < 6000; ++i) rows.push_back("w" + std::to_string(i % 300));
  const CellRef column =
      testing::str_fixture(testing::Fixture::GlobalDict, rows, {}, testing::dictionary_of(rows, false));
  const auto set = text_set({"w1", "w299", "zz"});
  const Rows<bool> expected = membership_reference(rows, {"w1", "w299", "zz"});
  const uint64_t before = dict_op_computations();
  std::vector<Rows<bool>> answers(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < answers.size(); ++t) {
    threads.emplace_back([&, t] { answers[t] = testing::bool_rows(is_in_column(column.get(), *set).value().get()); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(dict_op_computations() - before, 1u);
  for (const Rows<bool>& got : answers) EXPECT_EQ(got, expected);
}

// The lane probe of encoded-block predicates: a masked lane keeps the caller's byte.
TEST(IsIn, LaneProbeAndBoolBlocks) {
  const auto set = text_set({"ab", ""});
  const uint64_t base = pack_short_str("aa").value();
  uint8_t mask[MASK_BYTES] = {};
  mask[0] = 0b1011;
  uint8_t out[4] = {7, 7, 7, 7};
  IsinProbeLanes lanes{*set, base, mask, 0, out};
  for (const uint64_t offset : {uint64_t{1} << 48, uint64_t{0}, uint64_t{5}, 0 - base}) isin_probe_int_lane(lanes, offset);
  EXPECT_EQ(lanes.lane, 4u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 0, 7, 1}));

  BlockList list;
  list.kind = Kind::Bool;
  const uint8_t answers[3] = {1, 0, 1};
  push_bool_block(list, answers, nullptr);
  push_bool_block(list, answers, mask);
  EXPECT_TRUE(list.any_nulls);
  const CellRef column = finish_block_list(list);
  EXPECT_EQ(testing::bool_rows(column.get()), (Rows<bool>{true, false, true, true, false, std::nullopt}));
}

}  // namespace
}  // namespace tarvik
