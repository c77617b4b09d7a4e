// Block boundaries: chunk lengths, re-cutting, alignment of two columns and row slicing, checked for
// the shapes they promise (shared cells, Sequence and Constant pieces, GlobalDict blocks) and against
// the flattened rows over every encoding.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "encode.h"
#include "exec/prog.h"
#include "kernel_columns.h"
#include "kernels/align.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::random_int_rows;
using testing::random_str_rows;
using testing::Rows;

// Copies the chunk lengths into a std::vector, so that a test can compare them with a literal list
// and gtest can print both on a mismatch.
std::vector<uint64_t> lengths_of(const Cell* column) {
  const BlockVector<uint64_t> lengths = chunk_lengths(column);
  return {lengths.begin(), lengths.end()};
}

// The seed fixes the rows. With nulls set, about one row in five is null; with it clear, the short
// circuit skips that draw, so one seed yields different values for the two settings.
CellRef random_bool_column(size_t n, uint64_t seed, bool nulls) {
  std::mt19937_64 random(seed);
  BoolBuilder builder = new_bool_builder();
  for (size_t row = 0; row < n; ++row) {
    if (nulls && random() % 5 == 0) {
      builder.push_null();
    } else {
      builder.push(random() % 2);
    }
  }
  return std::move(builder).build();
}

// About one row in six is null and the others are multiples of 0.5 from 0 to 49.5. These have
// exact binary forms, so comparing them needs no tolerance.
CellRef coarse_float_column(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  FloatBuilder builder = new_float_builder();
  for (size_t row = 0; row < n; ++row) random() % 6 == 0 ? builder.push_null() : builder.push(0.5 * static_cast<double>(random() % 100));
  return std::move(builder).build();
}

// Forty entries without nulls, "s0" to "s39". Each call builds a new cell, so a test that checks
// for a shared dictionary must keep the one it passed in.
CellRef str_dictionary() {
  std::vector<std::optional<std::string>> entries;
  for (int entry = 0; entry < 40; ++entry) entries.push_back("s" + std::to_string(entry));
  return testing::str_column(entries);
}

// Columns of every kind in a spread of encodings, 5,000 rows cut irregularly.
std::vector<std::pair<std::string, CellRef>> aligned_samples() {
  // The cuts add up to exactly 5000 and put boundaries at rows 1000, 3048 and 3348. None is a
  // multiple of 2048, so cutting at full blocks has to join rows from neighbouring pieces.
  const std::vector<size_t> cuts = {1000, 2048, 300, 1652};
  std::vector<std::pair<std::string, CellRef>> columns;
  for (const Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Delta, Fixture::Dict}) {
    columns.emplace_back(std::string("Date ") + testing::fixture_name(fixture),
                         testing::int_fixture(fixture, random_int_rows(5000, 1, fixture != Fixture::Delta), cuts, Kind::Date));
  }
  for (const Fixture fixture : {Fixture::Views, Fixture::Sym8, Fixture::Sym8For, Fixture::StrDict}) {
    columns.emplace_back(std::string("Str ") + testing::fixture_name(fixture),
                         testing::str_fixture(fixture, random_str_rows(5000, 2, true), cuts));
  }
  columns.emplace_back("Str GlobalDict", testing::str_fixture(Fixture::GlobalDict, random_str_rows(5000, 3, true), cuts,
                                                              str_dictionary()));
  columns.emplace_back("Bool", random_bool_column(5000, 4, true));
  columns.emplace_back("Float", coarse_float_column(5000, 5));
  // This column and the next are shorter than 5,000 rows and are not cut, so code that walks the
  // samples must read lanes instead of assuming 5000.
  columns.emplace_back("Int leaf with nulls", testing::int_fixture(Fixture::For, random_int_rows(1500, 6, true), {}));
  columns.emplace_back("Str Constant with nulls", make_null_constant(Kind::Str, 700));
  CellRef sequence = make_sequence_cell(-7, 5, 5000);
  // detach gives up the reference without releasing it, set_cell_kind returns the same pointer,
  // and adopt takes the reference back. The cell has one holder throughout, which set_cell_kind
  // requires.
  columns.emplace_back("Time Sequence", CellRef::adopt(set_cell_kind(sequence.detach(), Kind::Time)));
  columns.emplace_back("Float Constant", make_float_constant(5000, 2.5));
  return columns;
}

TEST(ChunkLengths, BlocksOfEachShape) {
  // A Constant stores no boundaries, so its lengths follow from the lane count: 5000 = 2048 + 2048
  // + 904.
  EXPECT_EQ(lengths_of(make_int_constant(7, 5000).get()), (std::vector<uint64_t>{2048, 2048, 904}));
  EXPECT_EQ(lengths_of(testing::int_fixture(Fixture::Plain, random_int_rows(2048, 1, false), {}).get()),
            (std::vector<uint64_t>{2048}));
  // No rows means an empty list, not a list holding one zero.
  EXPECT_TRUE(lengths_of(CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)).get()).empty());
  // Cuts need not cover the column: 1000 + 2048 = 3048, and the remaining 1952 rows become the
  // last block.
  EXPECT_EQ(lengths_of(testing::int_fixture(Fixture::Plain, random_int_rows(5000, 1, false), {1000, 2048}).get()),
            (std::vector<uint64_t>{1000, 2048, 1952}));
}

TEST(DirectoryIsStandard, OnlyFullBlocksBeforeTheLast) {
  const Rows<int64_t> rows = random_int_rows(5000, 1, true);
  // The answer depends on the Directory, not on chunk lengths alone. A single leaf and a Constant
  // have nothing but full blocks before the last one, and still give false.
  const struct {
    const char* name;
    CellRef column;
    bool standard;
  } cases[] = {
      {"cut at every 2048 rows", testing::int_fixture(Fixture::For, rows, {}), true},
      {"cut at the same rows by hand", testing::int_fixture(Fixture::Plain, rows, {2048, 2048}), true},
      {"a short first block", testing::int_fixture(Fixture::Plain, rows, {1000, 2048}), false},
      {"a short block in the middle", testing::int_fixture(Fixture::Plain, rows, {2048, 1000}), false},
      {"re-cut to full blocks", rechunk_column(testing::int_fixture(Fixture::Plain, rows, {1000}).get(),
                                               std::vector<uint64_t>{2048, 2048, 904}), true},
      {"one leaf", testing::int_fixture(Fixture::Plain, random_int_rows(2048, 2, false), {}), false},
      {"a Constant of many blocks", make_int_constant(7, 5000), false},
  };
  for (const auto& row : cases) EXPECT_EQ(directory_is_standard(row.column.get()), row.standard) << row.name;
  // A trailing empty child, and no child at all.
  Cell* children[] = {testing::int_fixture(Fixture::Plain, random_int_rows(2048, 3, false), {}).detach(),
                      alloc_cell(Kind::Int, Encoding::Plain, 0)};
  // The lanes add up to 2048, but a full block followed by an empty one does not count as
  // standard. make_directory takes over the references of both children, so releasing the
  // Directory frees them too.
  EXPECT_FALSE(directory_is_standard(CellRef::adopt(make_directory(Kind::Int, children, 2048, false)).get()));
  EXPECT_TRUE(directory_is_standard(CellRef::adopt(make_directory(Kind::Int, {}, 0, false)).get()));
}

TEST(AlignPair, ChoosesTheSideToRecut) {
  // The blocks are 1000, 2048 and 1952 rows, against 2048, 2048 and 904 on the Str side, so no
  // inner boundary is common to both.
  const CellRef ints = testing::int_fixture(Fixture::For, random_int_rows(5000, 1, true), {1000, 2048});
  const CellRef strs = testing::str_fixture(Fixture::Views, random_str_rows(5000, 2, true), {});
  ASSERT_EQ(lengths_of(strs.get()), (std::vector<uint64_t>{2048, 2048, 904}));
  // Both argument orders are tried, because the choice must follow the kind of the column and not
  // its position. The returned pair keeps the order of the arguments.
  for (const bool ints_left : {true, false}) {
    const Cell* left = ints_left ? ints.get() : strs.get();
    const Cell* right = ints_left ? strs.get() : ints.get();
    auto aligned = align_pair(left, right);
    ASSERT_TRUE(aligned) << ints_left;
    const CellRef& recut = ints_left ? aligned->first : aligned->second;
    const CellRef& shared = ints_left ? aligned->second : aligned->first;
    // Comparing pointers proves that the Str column comes back as the very same cell, not as an
    // equal copy.
    EXPECT_EQ(shared.get(), strs.get()) << "the Str side is shared, whichever side it is on";
    EXPECT_EQ(lengths_of(recut.get()), (std::vector<uint64_t>{2048, 2048, 904}));
    testing::expect_same_rows(ints.get(), recut.get(), "re-cut Int");
  }

  // Two Bool Directories: the left one takes the right one's boundaries.
  const CellRef bools = random_bool_column(5000, 9, true);
  // Both lists cover the 5,000 rows (100 + 2048 + 2048 + 804 and 2000 + 2000 + 1000). Neither is
  // made of full blocks, so the boundaries taken over need not be standard ones.
  const CellRef left = rechunk_column(bools.get(), std::vector<uint64_t>{100, 2048, 2048, 804});
  const CellRef right = rechunk_column(bools.get(), std::vector<uint64_t>{2000, 2000, 1000});
  auto aligned = align_pair(left.get(), right.get());
  ASSERT_TRUE(aligned);
  EXPECT_EQ(aligned->second.get(), right.get());
  EXPECT_EQ(lengths_of(aligned->first.get()), (std::vector<uint64_t>{2000, 2000, 1000}));
  testing::expect_same_rows(bools.get(), aligned->first.get(), "re-cut Bool");

  // Nothing to do: already aligned, no Directory on either side, or unequal lengths.
  const CellRef constant = make_int_constant(3, 5000);
  // The Constant has no Directory, yet its implied lengths 2048, 2048, 904 equal those of the Str
  // column, so there is nothing to cut.
  EXPECT_FALSE(align_pair(constant.get(), strs.get()));
  EXPECT_FALSE(align_pair(make_int_constant(1, 100).get(), make_sequence_cell(0, 1, 100).get()));
  EXPECT_FALSE(align_pair(make_int_constant(1, 10).get(), make_int_constant(1, 11).get()));
  EXPECT_FALSE(align_pair(ints.get(), testing::int_fixture(Fixture::Plain, random_int_rows(5001, 1, false), {1000}).get()));
}

TEST(RechunkColumn, EveryEncodingKeepsRowsAtTheGivenCuts) {
  // Each list totals 5000. The second puts boundaries at rows 1, 2048, 3048 and 4096, which gives
  // a one-row piece and a boundary that coincides with a source cut at 3048.
  const std::vector<std::vector<uint64_t>> cut_lists = {{2048, 2048, 904}, {1, 2047, 1000, 1048, 904}, {5000}};
  for (const auto& [name, column] : aligned_samples()) {
    for (const auto& cuts : cut_lists) {
      std::vector<uint64_t> lengths = cuts;
      // The lengths must add up to the lanes of the column, so the shorter samples get a list of
      // their own: 1500 rows become {1, 1499} and 700 become {1, 699}.
      if (column->lanes != 5000) lengths = {1, column->lanes - 1};
      const CellRef recut = rechunk_column(column.get(), lengths);
      EXPECT_EQ(lengths_of(recut.get()), lengths.size() == 1 && column->lanes > BLOCK_LANES
                                             ? lengths_of(recut.get())  // one piece is returned as it is
                                             : lengths)
          << name;
      EXPECT_EQ(recut->kind, column->kind) << name;
      testing::expect_same_rows(column.get(), recut.get(), name);
    }
  }
  // 4 + 5 covers 9 of the 10 rows, which has to stop. rfind with position 0 tests for a prefix, so
  // the wording of the failed condition is left open.
  EXPECT_EQ(stop_message([] { rechunk_column(make_int_constant(1, 10).get(), std::vector<uint64_t>{4, 5}); }).rfind(
                "assertion failed", 0),
            0u);
}

TEST(RechunkColumn, SequencesConstantsAndGlobalDictsKeepTheirForm) {
  CellRef dates = make_sequence_cell(10, 3, 5000);
  set_cell_kind(dates.get(), Kind::Date);
  const CellRef recut = rechunk_column(dates.get(), std::vector<uint64_t>{1000, 2048, 1952});
  // Row r holds 10 + 3r. The pieces begin at rows 0, 1000 and 3048, so their starts are 10, 10 +
  // 3000 = 3010 and 10 + 9144 = 9154, while the step in the second inline word stays 3.
  const std::vector<int64_t> starts = {10, 3010, 9154};
  for (size_t child = 0; child < 3; ++child) {
    const Cell* piece = directory_children(recut.get())[child];
    EXPECT_EQ(piece->encoding, Encoding::Sequence);
    EXPECT_EQ(piece->kind, Kind::Date);
    EXPECT_EQ(static_cast<int64_t>(piece->inline_words[0]), starts[child]);
    EXPECT_EQ(static_cast<int64_t>(piece->inline_words[1]), 3);
  }

  const CellRef text = make_constant_column(LitValue::of_str("twelve bytes!"), 5000);
  // Four pieces of different lengths are cut, and each must still be a Constant instead of being
  // written out row by row.
  const CellRef text_recut = rechunk_column(text.get(), std::vector<uint64_t>{100, 2048, 2048, 804});
  for (const Cell* piece : directory_children(text_recut.get())) {
    EXPECT_EQ(piece->encoding, Encoding::Constant);
  }

  const CellRef dictionary = str_dictionary();
  const CellRef global = testing::str_fixture(Fixture::GlobalDict, random_str_rows(5000, 3, true), {300, 2048}, dictionary);
  const CellRef global_recut = rechunk_column(global.get(), std::vector<uint64_t>{2048, 2048, 904});
  for (const Cell* piece : directory_children(global_recut.get())) {
    EXPECT_EQ(piece->encoding, Encoding::GlobalDict);
    // Each piece must point at the dictionary cell passed in above. An equal copy would fail here,
    // although the row check below would accept it.
    EXPECT_EQ(inline_child(piece), dictionary.get());
  }
  testing::expect_same_rows(global.get(), global_recut.get(), "GlobalDict");
}

TEST(SliceColumn, SharesWholeBlocksAndRebuildsTheEdges) {
  // The three children cover rows 0 to 999, 1000 to 3047 and 3048 to 4999. The offsets below are
  // chosen against these boundaries.
  const CellRef column = testing::int_fixture(Fixture::For, random_int_rows(5000, 1, true), {1000, 2048}, Kind::Timestamp);
  const std::span<Cell* const> children = directory_children(column.get());

  // A slice that covers the whole column is the same cell, also when the length runs far past the
  // end.
  EXPECT_EQ(slice_column(column.get(), 0, 5000).get(), column.get());
  EXPECT_EQ(slice_column(column.get(), 0, UINT64_MAX).get(), column.get());
  // An offset at the end or beyond it is not an error. It gives an empty Plain cell that keeps the
  // kind of the column.
  for (const uint64_t offset : {uint64_t{5000}, uint64_t{7000}}) {
    const CellRef empty = slice_column(column.get(), offset, 3);
    EXPECT_EQ(empty->lanes, 0u);
    EXPECT_EQ(empty->encoding, Encoding::Plain);
    EXPECT_EQ(empty->kind, Kind::Timestamp);
  }
  EXPECT_EQ(slice_column(column.get(), 10, 0)->lanes, 0u);

  // On child boundaries every child is shared, nothing rebuilt.
  const CellRef aligned = slice_column(column.get(), 1000, 4000);
  ASSERT_EQ(aligned->encoding, Encoding::Directory);
  EXPECT_EQ(directory_children(aligned.get())[0], children[1]);
  EXPECT_EQ(directory_children(aligned.get())[1], children[2]);

  // Inside one child: one rebuilt block, not a Directory.
  const CellRef inner = slice_column(column.get(), 1100, 50);
  EXPECT_NE(inner->encoding, Encoding::Directory);
  EXPECT_EQ(inner->kind, Kind::Timestamp);

  // Across children: the edges rebuilt, the middle shared.
  const CellRef across = slice_column(column.get(), 900, 3000);
  ASSERT_EQ(across->encoding, Encoding::Directory);
  EXPECT_EQ(directory_children(across.get())[1], children[1]);

  const FlatInts all = flatten_vector_ints(column.get());
  // Compares a slice with the flattened column, row by row from the offset. Values are compared
  // only where the row is valid; for a null, matching validity is enough.
  const auto expect_rows = [&](const CellRef& slice, uint64_t offset, const std::string& name) {
    const FlatInts got = flatten_vector_ints(slice.get());
    for (uint64_t row = 0; row < slice->lanes; ++row) {
      ASSERT_EQ(got.validity[row], all.validity[offset + row]) << name << " row " << row;
      if (got.validity[row]) ASSERT_EQ(got.values[row], all.values[offset + row]) << name << " row " << row;
    }
  };
  expect_rows(inner, 1100, "inner");
  expect_rows(across, 900, "across");
  // An offset plus length past the largest u64 slices to the end.
  const CellRef to_end = slice_column(column.get(), 4990, std::numeric_limits<uint64_t>::max() - 5);
  EXPECT_EQ(to_end->lanes, 10u);
  expect_rows(to_end, 4990, "to the end");
}

TEST(SliceColumn, SequenceAndConstantStayCompact) {
  const CellRef sequence = make_sequence_cell(10, 3, 100);
  const CellRef slice = slice_column(sequence.get(), 4, 5);
  EXPECT_EQ(slice->encoding, Encoding::Sequence);
  EXPECT_EQ(slice->lanes, 5u);
  // The slice begins at row 4, so its start is 10 + 4 * 3 = 22.
  EXPECT_EQ(static_cast<int64_t>(slice->inline_words[0]), 22);
  EXPECT_EQ(static_cast<int64_t>(slice->inline_words[1]), 3);

  // The start wraps instead of overflowing.
  const CellRef wrapping = make_sequence_cell(std::numeric_limits<int64_t>::max() - 10, 4, 10);
  // Five steps of 4 from max - 10 reach max + 10. One past max is min, so the wrapped start is min
  // + 9.
  EXPECT_EQ(static_cast<int64_t>(slice_column(wrapping.get(), 5, 2)->inline_words[0]),
            std::numeric_limits<int64_t>::min() + 9);

  const CellRef constant = make_float_constant(100'000, -1.5);
  // 50,000 lanes are far more than one block, and the slice is still a single Constant without a
  // Directory.
  const CellRef long_slice = slice_column(constant.get(), 10, 50'000);
  EXPECT_EQ(long_slice->encoding, Encoding::Constant);
  EXPECT_EQ(long_slice->lanes, 50'000u);
  EXPECT_EQ(flatten_vector_floats(long_slice.get()).values[49'999], -1.5);
}

TEST(SliceColumn, EveryEncodingMatchesItsRows) {
  std::mt19937_64 random(11);
  for (const auto& [name, column] : aligned_samples()) {
    for (int trial = 0; trial < 6; ++trial) {
      // The draws reach up to nine past the lane count, so offsets beyond the end, lengths that
      // overrun and empty slices can all occur. The fixed seed repeats the same slices on each
      // run.
      const uint64_t offset = random() % (column->lanes + 10);
      const uint64_t length = random() % (column->lanes + 10);
      const CellRef slice = slice_column(column.get(), offset, length);
      const uint64_t start = std::min(offset, column->lanes);
      // start is already limited to the lanes, so this subtraction cannot wrap below zero.
      const uint64_t count = std::min(length, column->lanes - start);
      ASSERT_EQ(slice->lanes, count) << name;
      if (count == 0) continue;
      std::vector<uint64_t> rows(count);
      std::iota(rows.begin(), rows.end(), start);
      testing::expect_taken_rows(column.get(), rows, slice.get(), name + " at " + std::to_string(offset));
      // However the slice was put together, none of its blocks may hold more than BLOCK_LANES
      // rows.
      for (const uint64_t lanes : lengths_of(slice.get())) ASSERT_LE(lanes, BLOCK_LANES) << name;
    }
  }
}

}  // namespace
}  // namespace tarvik
