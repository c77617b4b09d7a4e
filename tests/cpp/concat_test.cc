// Concat: the entry guard, the sharing of well-blocked inputs, the fragmentation test and the
// rebuild, on the calling thread and in row ranges on scoped threads, which must give the very same
// blocks for any worker count.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "runtime.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::WorkersFor;

// Builds an integer column of `rows` rows through int_fixture, cut into blocks of BLOCK_LANES
// because no cuts are given. Row r holds first + r * r % 1000, so row 40 holds first + 600 and a
// block's values spread over less than 1,000. A nonzero `null_every` makes the rows with remainder
// 1 null: 3 gives nulls at rows 1, 4 and 7 of ten. With zero rows no block is made and the column
// is a Directory over an empty list.
CellRef for_fixture_ints(uint64_t rows, int64_t first, Kind kind = Kind::Int, uint64_t null_every = 0) {
  testing::Rows<int64_t> values(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    if (null_every == 0 || row % null_every != 1) values[row] = first + static_cast<int64_t>(row * row % 1000);
  }
  return testing::int_fixture(Fixture::For, values, {}, kind);
}

// Returns a second list holding its own reference to each cell, so a test can hand one list to
// concat_columns and keep the first for building a reference column or comparing cell pointers.
std::vector<CellRef> copies(const std::vector<CellRef>& columns) { return columns; }

// Hands its list over by move and returns the error's variant. It uses EXPECT_FALSE because an
// ASSERT cannot be used in a function that returns a value. If the join unexpectedly succeeds it
// returns Column, which differs from the Type that its callers expect, so their comparison fails
// as well.
KernelError::Variant error_variant_of(std::vector<CellRef> columns) {
  KernelResult<CellRef> joined = concat_columns(std::move(columns));
  EXPECT_FALSE(joined.ok());
  return joined.ok() ? KernelError::Variant::Column : joined.error().variant();
}

// An empty list offers no kind to take for the result, and a table cannot be joined with a column;
// both are Type errors.
TEST(Concat, GuardRejectsBeforeBuildingAndReleasesItsList) {
  EXPECT_EQ(error_variant_of({}), KernelError::Variant::Type);
  KernelResult<CellRef> table = table_from_columns({"a"}, {for_fixture_ints(3, 0)});
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(error_variant_of({table.value(), for_fixture_ints(3, 0)}), KernelError::Variant::Type);

  // Empty inputs play no part in the joined rows, but their kind still counts, so the check has to
  // see them before they are dropped.
  const CellRef date = for_fixture_ints(0, 0, Kind::Date);
  const CellRef first = for_fixture_ints(10, 0);
  EXPECT_EQ(error_variant_of({first, date}), KernelError::Variant::Type) << "an empty Date does not mix with Int";
  // The temporary lists that carried the two cells are gone once the previous statement ends. A
  // count of 1 is then the local variable alone; anything higher would mean that the error path
  // kept a reference.
  EXPECT_EQ(first->refcount.load(), 1u) << "the list is released on the error path";
  EXPECT_EQ(date->refcount.load(), 1u);
}

TEST(Concat, SharesWellBlockedInputs) {
  // All empty: the first input itself.
  const CellRef empty_a = for_fixture_ints(0, 0);
  const CellRef empty_b = for_fixture_ints(0, 0);
  // Comparing cell pointers, not rows, is what proves sharing here: an equal column built afresh
  // would fail.
  EXPECT_EQ(concat_columns({empty_a, empty_b})->get(), empty_a.get());

  const CellRef leaf = for_fixture_ints(100, 0);
  EXPECT_EQ(concat_columns({leaf})->get(), leaf.get());
  const CellRef one_child = testing::directory_of(Kind::Int, {for_fixture_ints(50, 0)});
  // A Directory with one child is unwrapped, so the result is the child cell itself and not the
  // Directory around it.
  EXPECT_EQ(concat_columns({one_child})->get(), directory_children(one_child.get())[0]);

  // Eight 10-row inputs (empty ones between them play no part) stay a Directory of the same cells.
  std::vector<CellRef> eight;
  for (int piece = 0; piece < 8; ++piece) eight.push_back(for_fixture_ints(10, piece * 100, Kind::Int, 3));
  std::vector<CellRef> with_empties = copies(eight);
  // One empty input lands in the middle and one at the end, so the child count of 8 below shows
  // that both are dropped and that the order of the others is kept.
  with_empties.insert(with_empties.begin() + 3, for_fixture_ints(0, 0));
  with_empties.push_back(for_fixture_ints(0, 0));
  const CellRef joined = concat_columns(with_empties).value();
  ASSERT_EQ(joined->encoding, Encoding::Directory);
  ASSERT_EQ(directory_children(joined.get()).size(), 8u);
  for (size_t piece = 0; piece < 8; ++piece) EXPECT_EQ(directory_children(joined.get())[piece], eight[piece].get());
  EXPECT_TRUE(joined->attrs & HAS_NULLS);
  // This list holds a third reference to every piece. It must go before the count is read, or the
  // count would be 3.
  with_empties.clear();
  EXPECT_EQ(eight[0]->refcount.load(), 2u) << "one reference for the caller, one for the result";

  // A 10,000-row Constant gives leaf cells of at most a block, not itself.
  const CellRef constant = make_int_constant(4, 10'000);
  // Being a single leaf is not enough to be shared whole: a cell longer than a block has to be
  // split. At 2,048 rows a block (6,144 rows make three in the next test), 10,000 rows need at
  // least five leaves.
  const CellRef spread = concat_columns({constant}).value();
  ASSERT_EQ(spread->encoding, Encoding::Directory);
  for (const Cell* child : directory_children(spread.get())) {
    EXPECT_EQ(child->encoding, Encoding::Constant);
    EXPECT_LE(child->lanes, BLOCK_LANES);
  }
  EXPECT_EQ(spread->lanes, 10'000u);
}

TEST(Concat, RebuildsFragmentedResults) {
  // Nine 10-row inputs: one new 90-row block, nulls where they were.
  std::vector<CellRef> nine;
  // A step of 4 makes rows 1, 5 and 9 of each piece null, 27 in all. Nine children for rows that
  // fit one block is one more than the eight that stayed shared in the test above.
  for (int piece = 0; piece < 9; ++piece) nine.push_back(for_fixture_ints(10, piece * 100, Kind::Date, 4));
  // directory_of does not work out the null flag from its blocks, so it is passed by hand here.
  const CellRef reference = testing::directory_of(Kind::Date, copies(nine), true);
  const CellRef joined = concat_columns(copies(nine)).value();
  // Ninety rows fit one block, and a lone block is returned bare, not wrapped in a Directory.
  EXPECT_NE(joined->encoding, Encoding::Directory);
  EXPECT_EQ(joined->lanes, 90u);
  EXPECT_EQ(joined->kind, Kind::Date);
  EXPECT_TRUE(joined->attrs & HAS_NULLS);
  testing::expect_same_rows(reference.get(), joined.get(), "nine pieces");

  // 24 children over 6,144 rows stay; 25 are rebuilt into full blocks.
  std::vector<CellRef> twenty_four(24);
  // 24 pieces of 256 rows make 6,144 rows, which is three full blocks with eight children for
  // each, the same ratio as the eight small pieces that stayed shared.
  for (size_t piece = 0; piece < 24; ++piece) twenty_four[piece] = for_fixture_ints(256, static_cast<int64_t>(piece));
  EXPECT_EQ(directory_children(concat_columns(copies(twenty_four)).value().get()).size(), 24u);
  std::vector<CellRef> twenty_five(24);
  // 24 * 246 + 240 is again 6,144 rows, so only the number of children differs from the case
  // before: 25 is one past eight for each of three blocks.
  for (size_t piece = 0; piece < 24; ++piece) twenty_five[piece] = for_fixture_ints(246, static_cast<int64_t>(piece));
  twenty_five.push_back(for_fixture_ints(240, 7));
  const CellRef rebuilt = concat_columns(copies(twenty_five)).value();
  ASSERT_EQ(directory_children(rebuilt.get()).size(), 3u);
  for (const Cell* child : directory_children(rebuilt.get())) EXPECT_EQ(child->lanes, BLOCK_LANES);
  testing::expect_same_rows(testing::directory_of(Kind::Int, copies(twenty_five)).get(), rebuilt.get(), "25 pieces");

  // A single input is tested like many.
  std::vector<CellRef> hundred;
  for (int piece = 0; piece < 100; ++piece) hundred.push_back(for_fixture_ints(10, piece));
  // What counts is the number of leaf blocks, not of inputs: this is one input, but it has 100
  // children for 1,000 rows.
  const CellRef fragmented = testing::directory_of(Kind::Int, copies(hundred));
  const CellRef single = concat_columns({fragmented}).value();
  EXPECT_NE(single->encoding, Encoding::Directory);
  EXPECT_EQ(single->lanes, 1000u);
  testing::expect_same_rows(fragmented.get(), single.get(), "one fragmented input");
}

TEST(Concat, StringsKeepTheirDictionariesUntilRebuilt) {
  // Repetitive rows, so that the blocks take dictionaries of their own.
  const auto repetitive = [](int piece) {
    // Each piece has 40 rows with two distinct texts, one of them naming the piece, so
    // dictionaries differ between pieces. Lanes 1, 6, 11 and so on are null; lane 6 would
    // otherwise take the shared text, as a multiple of 3.
    testing::Rows<std::string> rows(40);
    for (size_t lane = 0; lane < rows.size(); ++lane) {
      if (lane % 5 != 1) rows[lane] = lane % 3 == 0 ? "the same long string" : "piece " + std::to_string(piece) + " long suffix";
    }
    return rows;
  };
  const CellRef first = testing::str_fixture(Fixture::StrDict, repetitive(0), {});
  const CellRef second = testing::str_fixture(Fixture::StrDict, repetitive(1), {});
  const CellRef shared = concat_columns({first, second}).value();
  ASSERT_EQ(directory_children(shared.get()).size(), 2u);
  EXPECT_EQ(directory_children(shared.get())[0], first.get());
  EXPECT_EQ(directory_children(shared.get())[1], second.get());

  std::vector<CellRef> pieces;
  const std::vector<Fixture> encodings = {Fixture::StrDict, Fixture::Sym8For, Fixture::Views, Fixture::Sym8};
  // Twenty pieces of 40 rows are 800 rows for one block, well past eight children, so they are
  // rebuilt. Neighbouring pieces differ in encoding, and each of the four encodings occurs five
  // times.
  for (int piece = 0; piece < 20; ++piece) {
    testing::Rows<std::string> rows = repetitive(piece);
    if (encodings[piece % 4] == Fixture::Sym8For || encodings[piece % 4] == Fixture::Sym8) {
      for (auto& row : rows) {
        // The Sym8 encodings hold at most 8 bytes a row, so only the last eight are kept: "the
        // same long string" becomes "g string". Both texts are longer than 8 bytes, so the
        // subtraction cannot wrap.
        if (row) row = row->substr(row->size() - 8);
      }
    }
    pieces.push_back(testing::str_fixture(encodings[piece % 4], rows, {}));
  }
  const CellRef rebuilt = concat_columns(copies(pieces)).value();
  EXPECT_NE(rebuilt->encoding, Encoding::Directory);
  testing::expect_same_rows(testing::directory_of(Kind::Str, copies(pieces), true).get(), rebuilt.get(), "strings");
}

// Pieces of 200 rows of one kind, mixing encodings, with nulls.
std::vector<CellRef> fragmented_pieces(Kind kind, uint64_t rows) {
  std::vector<CellRef> pieces;
  // The seed depends only on the arguments, so a failing combination can be run again with the
  // same rows.
  std::mt19937_64 random(static_cast<uint64_t>(kind) + rows);
  // Pieces of 200 rows put more than ten children on each block of 2,048 rows, enough to force a
  // rebuild. The last piece takes what is left.
  for (uint64_t start = 0; start < rows; start += 200) {
    const uint64_t count = std::min<uint64_t>(200, rows - start);
    // Every third piece has nulls while the encoding of Str pieces alternates by two, so both
    // encodings meet nulls: Views in piece 0, Sym8For in piece 3.
    const bool nulls = (start / 200) % 3 == 0;
    switch (kind) {
      case Kind::Str: {
        testing::Rows<std::string> values(count);
        for (auto& value : values) {
          if (!nulls || random() % 5 != 0) value = "v" + std::to_string(random() % 1000);
        }
        pieces.push_back(testing::str_fixture((start / 200) % 2 ? Fixture::Sym8For : Fixture::Views, values, {}));
        break;
      }
      case Kind::Float: {
        FloatBuilder builder = new_float_builder();
        // Quarters are exact in binary, so the comparison by bits in expect_same_flat is not
        // disturbed by rounding.
        for (uint64_t row = 0; row < count; ++row) nulls && row % 7 == 0 ? builder.push_null() : builder.push(static_cast<double>(random() % 100) / 4);
        pieces.push_back(std::move(builder).build());
        break;
      }
      case Kind::Bool: {
        BoolBuilder builder = new_bool_builder();
        for (uint64_t row = 0; row < count; ++row) nulls && row % 7 == 0 ? builder.push_null() : builder.push(random() % 2);
        pieces.push_back(std::move(builder).build());
        break;
      }
      default:
        pieces.push_back(for_fixture_ints(count, static_cast<int64_t>(start), kind, nulls ? 7 : 0));
    }
  }
  return pieces;
}

// Compares the shape of two columns, not their rows; callers pair it with expect_same_rows. At the
// top only the HAS_NULLS bit of attrs is compared, while children must agree in all of attrs. A
// leaf stops early, as it has no children to list.
void expect_same_layout(const Cell* expected, const Cell* actual, const std::string& name) {
  ASSERT_EQ(actual->encoding, expected->encoding) << name;
  ASSERT_EQ(actual->kind, expected->kind) << name;
  ASSERT_EQ(actual->attrs & HAS_NULLS, expected->attrs & HAS_NULLS) << name;
  if (expected->encoding != Encoding::Directory) return;
  const auto want = directory_children(expected);
  const auto got = directory_children(actual);
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t child = 0; child < want.size(); ++child) {
    ASSERT_EQ(got[child]->lanes, want[child]->lanes) << name << " child " << child;
    ASSERT_EQ(got[child]->encoding, want[child]->encoding) << name << " child " << child;
    ASSERT_EQ(got[child]->attrs, want[child]->attrs) << name << " child " << child;
  }
}

TEST(Concat, ParallelRebuildGivesTheSameBlocksForAnyWorkerCount) {
  // The two sizes sit on either side of the switch: one row below the threshold stays on the
  // calling thread whatever the worker count.
  for (const uint64_t rows : {PARALLEL_ROW_THRESHOLD - 1, PARALLEL_ROW_THRESHOLD}) {
    for (const Kind kind : {Kind::Timestamp, Kind::Str, Kind::Float, Kind::Bool}) {
      const std::vector<CellRef> pieces = fragmented_pieces(kind, rows);
      const CellRef reference = testing::directory_of(kind, copies(pieces), true);
      CellRef first;
      for (const uint64_t workers : {1, 2, 8}) {
        const std::string name = std::string(kind_name(kind)) + " " + std::to_string(rows) + " rows, " +
                                 std::to_string(workers) + " workers";
        WorkersFor configured(workers);
        // The counter runs on across calls, so only the difference around this one call tells how
        // many ranges it used.
        const uint64_t ranges_before = concat_parallel_ranges();
        const CellRef joined = concat_columns(copies(pieces)).value();
        const uint64_t ranges = concat_parallel_ranges() - ranges_before;
        EXPECT_EQ(ranges, rows < PARALLEL_ROW_THRESHOLD || workers == 1 ? 0 : workers) << name;
        ASSERT_EQ(joined->lanes, rows) << name;
        // Only the last block may be short. A row range ending off a block boundary would leave a
        // short block in the middle. Writing child + 1 keeps the bound from wrapping if there were
        // no children.
        for (size_t child = 0; child + 1 < directory_children(joined.get()).size(); ++child) {
          ASSERT_EQ(directory_children(joined.get())[child]->lanes, BLOCK_LANES) << name;
        }
        // The pass with one worker comes first and is checked against the plain Directory of
        // pieces; later passes must match it in layout as well as in rows.
        if (!first) {
          testing::expect_same_rows(reference.get(), joined.get(), name);
          first = joined;
        } else {
          expect_same_layout(first.get(), joined.get(), name);
          testing::expect_same_rows(first.get(), joined.get(), name);
        }
      }
    }
  }
}

TEST(Concat, SinksWithNoPieceGetAnEmptyColumnOfTheirKind) {
  // This overload is given the kind, so an empty list yields an empty column, where the overload
  // taking only a list reports a Type error.
  const CellRef empty = concat_columns(Kind::Time, std::span<const CellRef>());
  EXPECT_EQ(empty->kind, Kind::Time);
  EXPECT_EQ(empty->lanes, 0u);
  const std::vector<CellRef> pieces = {for_fixture_ints(5, 0), for_fixture_ints(6, 1)};
  EXPECT_EQ(concat_columns(Kind::Int, pieces)->lanes, 11u);
}

}  // namespace
}  // namespace tarvik
