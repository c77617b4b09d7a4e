/*
 * Checks that reordering a column by a permutation gives the same rows as gathering them one by
 * one with take_rows. A test builds fixture columns, draws a seeded permutation, runs
 * permute_column or permute_columns, and compares the result with a reference made from the same
 * order list. Row counts are chosen against the thresholds pinned in the route table, so moving a
 * threshold means moving them too, or a scatter case would quietly run as a take. The text tests
 * also look below the rows, at leaf encodings, cell images and dictionary entries.
 */
#include "kernels/permute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "column_fixtures.h"
#include "encode.h"
#include "encode_str.h"
#include "flatten.h"
#include "kernels/take.h"
#include "layout_model.h"
#include "stop_message.h"

namespace tarvik {
namespace {

// The two lists are inverses over the same rows: order maps an output row to its source row, ranks
// maps a source row to its output row. A change to one without the other breaks the pair.
struct Permutation {
  RowOrder order;
  RowRanks ranks;
};

// Shuffles 0..n-1 and inverts the result. With order {2, 0, 1} the loop writes ranks[2]=0,
// ranks[0]=1 and ranks[1]=2, so ranks is {1, 2, 0}. Ranks are 32 bits wide, so n must stay within
// that range. The fixed seed makes a failing run repeatable with the same standard library.
Permutation random_permutation(uint64_t n, uint64_t seed) {
  auto order = std::make_shared<BlockVector<uint64_t>>(n);
  std::iota(order->begin(), order->end(), 0);
  std::shuffle(order->begin(), order->end(), std::mt19937_64(seed));
  auto ranks = std::make_shared<BlockVector<uint32_t>>(n);
  for (uint64_t row = 0; row < n; ++row) (*ranks)[(*order)[row]] = static_cast<uint32_t>(row);
  return {order, ranks};
}

TEST(PermuteRoute, ThresholdsAndPartitions) {
  struct Case {
    Kind kind;
    uint64_t rows;
    std::optional<uint64_t> distinct;
    PermuteRoute route;
  };
  // Partitions are the rows divided by 2^shift, rounded up: 1,048,576 >> 19 is 2, and 20,000,000 /
  // 131,072 is about 152.6, hence 153. A known distinct count of 256 brings that down to a single
  // partition, while 257 leaves it at 153. The row counts come in pairs on either side of a
  // threshold, so an off-by-one in the comparison shows.
  const Case cases[] = {
      {Kind::Bool, 1'048'575, std::nullopt, {false, 0, 0}},
      {Kind::Bool, 1'048'576, std::nullopt, {true, 19, 2}},
      {Kind::Int, 131'071, std::nullopt, {false, 0, 0}},
      {Kind::Int, 131'072, std::nullopt, {true, 16, 2}},
      {Kind::Date, 131'072, std::nullopt, {true, 16, 2}},
      {Kind::Float, 20'000'000, std::nullopt, {true, 17, 153}},
      {Kind::Float, 20'000'000, 256, {true, 17, 1}},
      {Kind::Float, 20'000'000, 257, {true, 17, 153}},
      {Kind::Str, 50'000'000, std::nullopt, {false, 0, 0}},
      {Kind::Int, 0, std::nullopt, {false, 0, 0}},
  };
  for (const Case& c : cases) {
    const PermuteRoute route = permute_route(c.kind, c.rows, c.distinct);
    EXPECT_EQ(route.scatter, c.route.scatter) << c.rows;
    // Without scatter the shift and partition count are not compared; the zeros in those table
    // rows only fill the struct.
    if (!c.route.scatter) continue;
    EXPECT_EQ(route.shift, c.route.shift) << c.rows;
    EXPECT_EQ(route.partitions, c.route.partitions) << c.rows;
  }
}

// Every route gives what take_rows gives, kind, nulls and values alike.
TEST(Permute, EveryRouteEqualsTake) {
  struct Case {
    std::string name;
    CellRef column;
    std::optional<uint64_t> distinct;
  };
  std::vector<Case> cases;
  BoolBuilder bools = new_bool_builder();
  // The count is the smallest at which a Bool column scatters. Nulls fall where row % 9 is 4,
  // which are rows that would otherwise hold false, so a lost null would read as a plain false.
  for (uint64_t row = 0; row < 1'048'576; ++row) row % 9 == 4 ? bools.push_null() : bools.push(row % 3 == 0);
  cases.push_back({"Bool scatter", std::move(bools).build(), std::nullopt});
  testing::Rows<int64_t> ints;
  // 131,072 rows is the lowest scattering count for Int and Date. The same values feed both Date
  // cases and, cut down, the Int take case.
  for (int64_t row = 0; row < 131'072; ++row) ints.push_back(row % 11 == 5 ? std::nullopt : std::optional(row * 7 - 3));
  cases.push_back({"Date scatter", testing::int_fixture(testing::Fixture::For, ints, {1000}, Kind::Date), std::nullopt});
  // A distinct count of 256 is the highest that the route table shows with one partition; the
  // Float case below passes 257 to land just past it.
  cases.push_back({"Date one pass", testing::int_fixture(testing::Fixture::Plain, ints, {}, Kind::Date), 256});
  FloatBuilder floats = new_float_builder();
  // Row 0 is null, so the negative zero that -0.5 * 0 would give never enters this column.
  for (uint64_t row = 0; row < 131'072; ++row) row % 13 == 0 ? floats.push_null() : floats.push(-0.5 * static_cast<double>(row));
  cases.push_back({"Float scatter", std::move(floats).build(), 257});
  // 5,000 rows lie far below the Int threshold, so this case must fall back to gathering.
  cases.push_back({"Int take", testing::int_fixture(testing::Fixture::Plain, {ints.begin(), ints.begin() + 5000}, {}),
                   std::nullopt});
  testing::Rows<std::string> texts;
  // Text does not scatter even at 50,000,000 rows in the route table, so a small column is enough
  // here. The values repeat over 50 strings, t0 to t49.
  for (int row = 0; row < 3000; ++row) texts.push_back(row % 4 == 1 ? std::nullopt : std::optional("t" + std::to_string(row % 50)));
  cases.push_back({"Str take", testing::str_fixture(testing::Fixture::Views, texts, {}), std::nullopt});
  for (Case& c : cases) {
    // The lane count serves as the seed too, so columns of different lengths get unrelated
    // permutations.
    const Permutation permutation = random_permutation(c.column->lanes, c.column->lanes);
    KernelResult<CellRef> expected = take_rows(c.column.get(), *permutation.order);
    ASSERT_TRUE(expected.ok()) << c.name;
    KernelResult<CellRef> permuted = permute_column(c.distinct, c.column, permutation.order, permutation.ranks);
    ASSERT_TRUE(permuted.ok()) << c.name;
    testing::expect_same_rows(expected->get(), permuted->get(), c.name);
    // The permuted column is still alive here, so this also shows that the result does not hold on
    // to the order list.
    EXPECT_EQ(permutation.order.use_count(), 1) << "the call releases its references";
  }
}

// Covers input that breaks the pairing of the two lists, in three ways with three outcomes: ranks
// of the wrong length fall back to a take, a rank outside the column stops, and a column kind that
// cannot be permuted comes back as an error result.
TEST(Permute, MismatchedListsTakeAndBadRanksStop) {
  testing::Rows<int64_t> ints;
  for (int64_t row = 0; row < 200'000; ++row) ints.push_back(row);
  const CellRef column = testing::int_fixture(testing::Fixture::Plain, ints, {});
  Permutation permutation = random_permutation(200'000, 1);
  // One rank is dropped from the end. At 200,000 rows an Int column would scatter, so it is the
  // length mismatch, not the size, that sends this call to the take.
  auto shorter = std::make_shared<BlockVector<uint32_t>>(permutation.ranks->begin(), permutation.ranks->end() - 1);
  KernelResult<CellRef> taken = permute_column(std::nullopt, column, permutation.order, shorter);
  ASSERT_TRUE(taken.ok());
  testing::expect_taken_rows(column.get(), *permutation.order, taken->get(), "short ranks");

  // Works on a copy so that the good ranks stay intact. Valid ranks run from 0 to 199,999, so the
  // 200,000 written below is the first value past the end, while the list length still matches and
  // the scatter goes ahead.
  auto broken = std::make_shared<BlockVector<uint32_t>>(*permutation.ranks);
  (*broken)[7] = 200'000;
  EXPECT_EQ(stop_message([&] { (void)permute_column(std::nullopt, column, permutation.order, broken); }),
            "index out of bounds: the len is 200000 but the index is 200000");
  // Both lists are empty and so agree with the table cell's zero lanes; the kind alone is left to
  // cause the error.
  auto table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  auto none = std::make_shared<BlockVector<uint64_t>>();
  auto no_ranks = std::make_shared<BlockVector<uint32_t>>();
  EXPECT_FALSE(permute_column(std::nullopt, table, none, no_ranks).ok());
}

TEST(Permute, AnyWorkerCountGivesTheSameColumns) {
  std::vector<CellRef> columns;
  // Each column differs in null density and kind: column 0 is null in every second row and column
  // 4 in every sixth, with Int and Time alternating. A result put in the wrong slot by a worker
  // would therefore show up.
  for (int64_t column = 0; column < 5; ++column) {
    testing::Rows<int64_t> ints;
    for (int64_t row = 0; row < 140'000; ++row) ints.push_back(row % (column + 2) == 0 ? std::nullopt : std::optional(row * column));
    columns.push_back(testing::int_fixture(testing::Fixture::Plain, ints, {}, column % 2 == 0 ? Kind::Int : Kind::Time));
  }
  const Permutation permutation = random_permutation(140'000, 9);
  // The single-worker run is the reference. permute_columns takes only the order list, so the
  // caller has no ranks to supply.
  KernelResult<BlockVector<CellRef>> serial = permute_columns(columns, permutation.order, 1);
  ASSERT_TRUE(serial.ok());
  for (const uint64_t workers : {2, 8}) {
    KernelResult<BlockVector<CellRef>> parallel =
        permute_columns(columns, permutation.order, workers);
    ASSERT_TRUE(parallel.ok());
    ASSERT_EQ(parallel->size(), columns.size());
    for (size_t column = 0; column < columns.size(); ++column) {
      testing::expect_same_rows((*serial)[column].get(), (*parallel)[column].get(), std::to_string(workers));
      // Equal rows are not enough: the chosen encoding must not depend on how the work was
      // divided.
      EXPECT_EQ((*parallel)[column]->encoding, (*serial)[column]->encoding);
    }
  }
}

// Both columns are cut into the same leaves, each of the same cell image, byte for byte.
void expect_same_leaf_images(const Cell* expected, const Cell* actual, const std::string& name) {
  const BlockVector<CellRef> expected_leaves = flatten_directory(expected);
  const BlockVector<CellRef> actual_leaves = flatten_directory(actual);
  // The sizes must agree before the loop indexes both lists with one counter. An ASSERT in a
  // helper returns from the helper only, so the calling test goes on after a failure here.
  ASSERT_EQ(expected_leaves.size(), actual_leaves.size()) << name;
  for (size_t leaf = 0; leaf < expected_leaves.size(); ++leaf) {
    std::vector<uint8_t> expected_image;
    std::vector<uint8_t> actual_image;
    testing::append_cell_image(expected_leaves[leaf].get(), expected_image);
    testing::append_cell_image(actual_leaves[leaf].get(), actual_image);
    ASSERT_EQ(expected_image, actual_image) << name << " leaf " << leaf;
  }
}

// The gathered columns of a table are read from their narrowest lanes: each range width, negative
// bases, the extremes of Int, float bits and bools, with and without nulls, must come out as
// take_rows gives them.
TEST(Permute, NumericColumnsOfATableComeOutAsTakeRowsGivesThem) {
  constexpr int64_t rows = 140'000;
  // The multiplier (row * 37) % 1000 takes all values from 0 to 999, since 37 and 1000 share no
  // factor. For the 16-bit case, low -30,000 and step 60 give values up to -30,000 + 999 * 60 =
  // 29,940, a spread of 59,940, which needs 16 bits once the base is taken off.
  const auto int_column = [](int64_t low, int64_t step, bool nulls, Kind kind) {
    testing::Rows<int64_t> ints;
    for (int64_t row = 0; row < rows; ++row) {
      const bool null = nulls && row % 7 == 3;
      ints.push_back(null ? std::nullopt : std::optional(low + static_cast<int64_t>(static_cast<uint64_t>((row * 37) % 1000) * static_cast<uint64_t>(step))));
    }
    return testing::int_fixture(testing::Fixture::Plain, ints, {}, kind);
  };
  std::vector<std::pair<std::string, CellRef>> cases;
  cases.push_back({"8-bit range below zero", int_column(-120, 0, false, Kind::Int)});
  cases.push_back({"8-bit range, nulls", int_column(-5, 0, true, Kind::Int)});
  cases.push_back({"16-bit range", int_column(-30'000, 60, false, Kind::Date)});
  cases.push_back({"32-bit range, nulls", int_column(1'000'000, 4'000'000, true, Kind::Timestamp)});
  cases.push_back({"full range", int_column(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max() / 500, false, Kind::Int)});
  FloatBuilder floats = new_float_builder();
  // Each special is multiplied by 0, 1 or 2 in turn. Zero times -1e300 is another negative zero,
  // NaN stays NaN, and -2e300 is still finite, so the column mixes signed zeros, NaN and large
  // magnitudes.
  const double specials[] = {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), -1e300, 2.5};
  for (int64_t row = 0; row < rows; ++row) row % 13 == 0 ? floats.push_null() : floats.push(specials[row % 5] * static_cast<double>(row % 3));
  cases.push_back({"floats, nulls", std::move(floats).build()});
  BoolBuilder bools = new_bool_builder();
  for (uint64_t row = 0; row < 1'048'576; ++row) row % 9 == 4 ? bools.push_null() : bools.push(row % 3 == 0);
  cases.push_back({"bools, nulls", std::move(bools).build()});
  for (auto& [name, column] : cases) {
    // The permutation is drawn per case because the bool column is longer than the others.
    const Permutation permutation = random_permutation(column->lanes, 3);
    const std::vector<CellRef> columns = {column};
    KernelResult<CellRef> taken = take_rows(column.get(), *permutation.order);
    ASSERT_TRUE(taken.ok()) << name;
    for (const uint64_t workers : {1, 8}) {
      KernelResult<BlockVector<CellRef>> permuted = permute_columns(columns, permutation.order, workers);
      ASSERT_TRUE(permuted.ok()) << name;
      testing::expect_same_rows(taken->get(), (*permuted)[0].get(), name);
    }
  }
}

TEST(Permute, TextColumnsOfATableComeOutAsTakeRowsGivesThem) {
  // 140,000 rows: two slices of output rows, each gathered on its own from the column's codes,
  // words or row views.
  const std::vector<std::string> words = {"tea", "jam", "", "a\x01b", "zzzzzzzz"};
  testing::Rows<std::string> rows;
  for (uint64_t row = 0; row < 140'000; ++row) {
    // Row 0 is null and row 1 picks words[7 % 5], the empty string, so the two sit side by side
    // and must stay distinct through each encoding.
    rows.push_back(row % 11 == 0 ? std::nullopt : std::optional(words[(row * 7) % words.size()]));
  }
  std::vector<std::optional<std::string>> entries(words.begin(), words.end());
  const CellRef dictionary = testing::str_column(entries);
  std::vector<CellRef> columns;
  // The order matters: the checks below find the Views column by its index, 2.
  for (const testing::Fixture fixture : {testing::Fixture::Sym8, testing::Fixture::GlobalDict, testing::Fixture::Views,
                                         testing::Fixture::StrDict}) {
    columns.push_back(testing::str_fixture(fixture, rows, {}, dictionary));
  }
  const Permutation permutation = random_permutation(140'000, 5);
  for (const uint64_t workers : {1, 8}) {
    KernelResult<BlockVector<CellRef>> permuted = permute_columns(columns, permutation.order, workers);
    ASSERT_TRUE(permuted.ok());
    for (size_t column = 0; column < columns.size(); ++column) {
      KernelResult<CellRef> taken = take_rows(columns[column].get(), *permutation.order);
      ASSERT_TRUE(taken.ok());
      testing::expect_same_rows(taken->get(), (*permuted)[column].get(), std::to_string(column));
      // Stored views of words are gathered in place and their chunks come out as Sym8 cells.
      if (column == 2) {
        expect_same_leaf_images(taken->get(), (*permuted)[column].get(), "views");
        EXPECT_EQ(flatten_directory((*permuted)[column].get())[0]->encoding, Encoding::Sym8);
      }
    }
  }
}

// Enough blocks for the block dictionaries to be merged in slices on several workers, and for the
// stored views to be read in place: block dictionaries that differ from block to block (the merged
// order is each string's first appearance), Constant blocks among them, one of them all null,
// masked rows, strings past the 12 bytes a view holds inline, and blocks of uneven length.
TEST(Permute, BlockDictionariesAndStoredViewsOfManyBlocksComeOutAsTakeRowsGivesThem) {
  constexpr size_t rows_count = 300'000;
  const std::vector<size_t> cuts = {700, 2048, 1500};
  std::vector<size_t> block_starts;
  // The first blocks start at 0, 700, 2748 and 4248; from then on each block is BLOCK_LANES long.
  // These starts must follow the same rule as cut_column, because the encoder below looks its
  // block up by start row.
  for (size_t start = 0, cut = 0; start < rows_count; ++cut) {
    block_starts.push_back(start);
    start += cut < cuts.size() ? cuts[cut] : BLOCK_LANES;
  }
  // Rows begin as null, so those with row % 13 equal to 0 in the ordinary blocks stay null without
  // a branch of their own.
  testing::Rows<std::string> rows(rows_count);
  for (size_t block = 0; block < block_starts.size(); ++block) {
    const size_t end = block + 1 < block_starts.size() ? block_starts[block + 1] : rows_count;
    for (size_t row = block_starts[block]; row < end; ++row) {
      if (block % 10 == 3) {
        rows[row] = "constant " + std::to_string(block);
      } else if (block == 7) {
        rows[row] = std::nullopt;
      } else if (row % 13 != 0) {
        // The letter comes from the block and is repeated 1, 9 or 17 times. In block 0, row 1 has
        // value 7 and gives nine letters plus "7", 10 bytes; row 2 has value 14 and gives
        // seventeen letters plus "14", 19 bytes, too long to be held inline.
        const size_t value = (row * 7 + block * 13) % 200;
        rows[row] = std::string(1 + (value % 3) * 8, static_cast<char>('a' + block % 26)) + std::to_string(value);
      }
    }
  }
  // Encodes one block for cut_column. Null lanes keep an empty view and are told apart from empty
  // text by the mask. The views point into rows, which must stay unchanged while the block is
  // encoded.
  const auto dict_or_constant = [&](size_t start, size_t count, BlockMask mask) {
    std::vector<std::string_view> texts(count);
    for (size_t lane = 0; lane < count; ++lane) {
      if (rows[start + lane]) texts[lane] = *rows[start + lane];
    }
    // upper_bound finds the first block starting after this row, so one step back is the block
    // that holds it: for start 700 it returns index 2, giving block 1.
    const size_t block = static_cast<size_t>(std::upper_bound(block_starts.begin(), block_starts.end(), start) -
                                             block_starts.begin()) - 1;
    return block % 10 == 3 || block == 7 ? encode_str_constant(texts, mask) : encode_str_dict_hashed(texts, mask);
  };
  const std::vector<CellRef> columns = {testing::cut_column(Kind::Str, rows, cuts, dict_or_constant),
                                        testing::str_fixture(testing::Fixture::Views, rows, cuts)};
  ASSERT_TRUE(columns[0] && columns[1]);
  // The entries of the dictionary the column's first GlobalDict block is coded against.
  const auto first_dictionary = [](const Cell* column) {
    for (const CellRef& leaf : flatten_directory(column)) {
      if (leaf->encoding == Encoding::GlobalDict) return flatten_vector_strs(inline_child(leaf.get()));
    }
    return FlatStrs{};
  };
  const Permutation permutation = random_permutation(rows_count, 11);
  for (const uint64_t workers : {1, 8}) {
    KernelResult<BlockVector<CellRef>> permuted = permute_columns(columns, permutation.order, workers);
    ASSERT_TRUE(permuted.ok());
    for (size_t column = 0; column < columns.size(); ++column) {
      const std::string name = std::to_string(column) + " on " + std::to_string(workers);
      KernelResult<CellRef> taken = take_rows(columns[column].get(), *permutation.order);
      ASSERT_TRUE(taken.ok());
      testing::expect_same_rows(taken->get(), (*permuted)[column].get(), name);
      const BlockVector<CellRef> taken_leaves = flatten_directory(taken->get());
      const BlockVector<CellRef> permuted_leaves = flatten_directory((*permuted)[column].get());
      // Leaf counts come first, since the loop reads both lists at the same index.
      ASSERT_EQ(taken_leaves.size(), permuted_leaves.size()) << name;
      for (size_t leaf = 0; leaf < taken_leaves.size(); ++leaf) {
        ASSERT_EQ(taken_leaves[leaf]->encoding, permuted_leaves[leaf]->encoding) << name << " leaf " << leaf;
      }
      if (column == 1) expect_same_leaf_images(taken->get(), (*permuted)[column].get(), name);
      const FlatStrs taken_entries = first_dictionary(taken->get());
      const FlatStrs permuted_entries = first_dictionary((*permuted)[column].get());
      EXPECT_EQ(taken_entries.values, permuted_entries.values) << name;
      // Column 0 must yield dictionary entries and column 1 none. Without this, the comparison
      // above would also pass if both sides had no GlobalDict leaf at all.
      EXPECT_EQ(column == 0, !taken_entries.values.empty()) << name;
    }
  }
}

}  // namespace
}  // namespace tarvik
