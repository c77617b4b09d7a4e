#include "pipeline/resident_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "group_fixtures.h"
#include "pipeline/vector.h"

namespace tarvik {
namespace {

using testing::str_column;

// Rows of `width`-byte strings, `distinct` of them, in a cycle: no two rows of one block of 2048
// alike when distinct >= 2048, so that the blocks keep their strings.
std::vector<std::optional<std::string>> cycling_rows(uint64_t rows, uint64_t distinct, uint64_t width) {
  std::vector<std::optional<std::string>> out;
  for (uint64_t row = 0; row < rows; ++row) {
    std::string text = std::to_string(row % distinct);
    text.resize(std::max<uint64_t>(width, text.size()), '.');
    out.emplace_back(std::move(text));
  }
  return out;
}

std::vector<std::string> texts_of(const Vector& vector) {
  const auto& form = std::get<DictStrLanes>(vector.lanes);
  const StrViews& entries = std::get<ViewsLanes>(form.dictionary->lanes).views;
  std::vector<std::string> texts;
  for (const uint32_t code : form.codes) texts.emplace_back(*entries.views.at(code).text());
  return texts;
}

TEST(ResidentText, TheSecondRequestInternsAndEveryBlockReadsAsItsRows) {
  const std::vector<std::optional<std::string>> rows = cycling_rows(9000, 3000, 40);
  const CellRef column = str_column(rows);
  ASSERT_EQ(column->encoding, Encoding::Directory);
  EXPECT_EQ(resident_text_codes(column.get()), nullptr);
  const std::shared_ptr<const ResidentTextCodes> codes = resident_text_codes(column.get());
  ASSERT_NE(codes, nullptr);
  EXPECT_EQ(resident_text_codes(column.get()), codes);
  EXPECT_EQ(codes->dictionary->lanes, 3000u);
  uint64_t row = 0;
  for (const Cell* block : directory_children(column.get())) {
    const std::optional<Vector> read = resident_block_codes(*codes, block);
    ASSERT_TRUE(read.has_value());
    const std::vector<std::string> texts = texts_of(*read);
    ASSERT_EQ(texts.size(), block->lanes);
    for (uint64_t lane = 0; lane < block->lanes; ++lane) ASSERT_EQ(texts[lane], *rows[row + lane]) << row + lane;
    row += block->lanes;
  }
  EXPECT_EQ(row, rows.size());
  const CellRef other = str_column(rows);
  EXPECT_FALSE(resident_block_codes(*codes, directory_children(other.get())[0]).has_value());
}

TEST(ResidentText, ColumnsCodesDoNotPayForStayStrings) {
  std::vector<std::optional<std::string>> with_null = cycling_rows(9000, 3000, 40);
  with_null[4500] = std::nullopt;
  const std::vector<std::vector<std::optional<std::string>>> cases = {
      with_null,                       // a null row
      cycling_rows(9000, 9000, 40),    // no string repeats
      cycling_rows(9000, 3000, 8),     // short strings, read as words
      cycling_rows(9000, 3000, 12),    // strings a view holds inline
  };
  for (size_t index = 0; index < cases.size(); ++index) {
    const CellRef column = str_column(cases[index]);
    for (int request = 0; request < 3; ++request) EXPECT_EQ(resident_text_codes(column.get()), nullptr) << index;
  }
}

TEST(ResidentText, ColumnsPastTheBudgetsShareStayStrings) {
  // 9,000 codes of 4 bytes, and 3,000 distinct strings of 46 bytes with their views: its codes alone
  // pass a sixteenth of the first budget, its codes and strings a sixteenth of the second.
  for (const uint64_t budget : {uint64_t{16} * 30'000, uint64_t{16} * 100'000}) {
    const testing::BudgetScope scope(budget);
    const CellRef column = str_column(cycling_rows(9000, 3000, 46));
    for (int request = 0; request < 3; ++request) EXPECT_EQ(resident_text_codes(column.get()), nullptr) << budget;
  }
  const testing::BudgetScope roomy(testing::LARGE_BUDGET);
  const CellRef column = str_column(cycling_rows(9000, 3000, 46));
  EXPECT_EQ(resident_text_codes(column.get()), nullptr);
  EXPECT_NE(resident_text_codes(column.get()), nullptr);
}

TEST(ResidentText, AColumnOnlyTheCacheHoldsIsLetGo) {
  // Its strings are this test's own: a column of the other tests' strings, freed and seen once, may
  // leave an entry that a new column at its addresses matches.
  CellRef column = str_column(cycling_rows(9000, 3000, 42));
  const CellRef block = CellRef::share(directory_children(column.get())[0]);
  resident_text_codes(column.get());
  ASSERT_NE(resident_text_codes(column.get()), nullptr);
  column = CellRef();
  EXPECT_EQ(block->refcount.load(), 2u);  // this test's and the column's, which the cache holds
  const CellRef other = str_column(cycling_rows(9000, 3000, 41));
  resident_text_codes(other.get());
  EXPECT_EQ(block->refcount.load(), 1u);
}

}  // namespace
}  // namespace tarvik
