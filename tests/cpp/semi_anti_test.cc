// The semi and anti join against a plain reference, across forms, sizes around the filter range
// and worker counts; its thread plans, its filter ranges and its cancel points.
#include "exec/join/semi_anti.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "join_reference.h"

namespace tarvik {
namespace {

using join_test::reference_semi_anti;
using join_test::Side;

// The expected rows are computed once for each join kind, outside the loop over key forms, so all
// forms are held to one answer. The key form reaches the inner lambda as a template argument
// because semi_anti_join picks its code by type.
TEST(SemiAntiTest, EveryFormMatchesTheReference) {
  join_test::for_each_column_count(19, 3000, 1000, 400, [](const Side& left, const Side& right, size_t columns) {
    for (bool is_semi : {true, false}) {
      const BlockVector<uint64_t> expected = reference_semi_anti(left, right, is_semi);
      join_test::for_each_form(left, right, columns, [&]<class Form>(auto left_keys, auto right_keys, const char* name) {
        SCOPED_TRACE(::testing::Message() << name << " columns " << columns << " semi " << is_semi);
        QueryContext ctx;
        auto kept = semi_anti_join<Form>(left_keys, right_keys, left.valid, right.valid, is_semi, 3, ctx);
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(kept.value(), expected);
      });
    }
  });
}

TEST(SemiAntiTest, SizesAroundTheRangeGiveTheSameRowsOnAnyWorkers) {
  std::mt19937_64 random(65536);
  const Side right = join_test::random_side(random, 20'000, 2, 300);
  // The first three sizes sit one below, at and one above 65,536 (2^16); 300,000 spans several
  // such ranges.
  for (uint64_t left_rows : {65'535u, 65'536u, 65'537u, 300'000u}) {
    const Side left = join_test::random_side(random, left_rows, 2, 300);
    const BlockVector<uint64_t> semi = reference_semi_anti(left, right, true);
    // The anti join keeps exactly the rows the semi join drops.
    BlockVector<uint64_t> anti;
    // Walks the ascending semi result alongside the row numbers. With four left rows and semi {0,
    // 2}, the anti rows come out as {1, 3}.
    for (uint64_t row = 0, next_semi = 0; row < left_rows; ++row) {
      if (next_semi < semi.size() && semi[next_semi] == row) {
        ++next_semi;
      } else {
        anti.push_back(row);
      }
    }
    for (bool is_semi : {true, false}) {
      for (uint64_t workers : {1u, 2u, 5u, 12u, 64u}) {
        SCOPED_TRACE(::testing::Message() << left_rows << " rows, " << workers << " workers, semi " << is_semi);
        QueryContext ctx;
        auto kept = semi_anti_join<KeyFormK2Wide>(left.wide, right.wide, left.valid, right.valid, is_semi, workers, ctx);
        ASSERT_TRUE(kept.ok());
        // Vector equality also checks order, so the kept rows must come out in ascending left
        // order whichever worker found them.
        EXPECT_EQ(kept.value(), is_semi ? semi : anti);
      }
    }
    QueryContext ctx;
    auto named = join_semi_anti_k2_word(left.words, right.words, left.valid, right.valid, 1, 1, ctx);
    EXPECT_EQ(named.value(), semi);
  }
}

TEST(SemiAntiTest, AllNullRightSideMatchesNothing) {
  std::mt19937_64 random(3);
  const Side left = join_test::random_side(random, 500, 1, 5);
  Side right = join_test::random_side(random, 400, 1, 5);
  // Zero in a validity byte marks the row null. The right keys stay in place, so a join that
  // ignored validity would still find matches here.
  right.valid.assign(right.valid.size(), 0);
  BlockVector<uint64_t> every_row(500);
  for (uint64_t row = 0; row < 500; ++row) every_row[row] = row;
  QueryContext ctx;
  EXPECT_TRUE(join_semi_anti_k1_word(left.words, right.words, left.valid, right.valid, 1, 1, ctx).value().empty());
  EXPECT_EQ(join_semi_anti_k1_word(left.words, right.words, left.valid, right.valid, 0, 1, ctx).value(), every_row);
  // No left rows: nothing either way.
  const BlockVector<BlockVector<uint64_t>> none = {{}};
  EXPECT_TRUE(join_semi_anti_k1_word(none, right.words, {}, right.valid, 0, 1, ctx).value().empty());
}

TEST(SemiAntiTest, ThreadPlansOfSixtyFourPartitions) {
  // Each entry is workers, chunk length, threads. For 5 workers the chunk is 64 / 5 rounded up,
  // 13, and 64 / 13 rounded up gives 5 threads. For 12 the chunk is 6, which needs only 11
  // threads.
  const std::array<uint64_t, 3> plans[] = {{5, 13, 5}, {12, 6, 11}, {64, 1, 64}, {100, 1, 64}, {1, 64, 1}};
  for (const auto& [workers, chunk, threads] : plans) {
    const ScopedSplit split = split_plan(JOIN_PARTITIONS, workers);
    EXPECT_EQ(split.chunk_length, chunk) << workers;
    EXPECT_EQ(split.threads, threads) << workers;
  }
  EXPECT_EQ(semi_anti_workers(false), 1u);
  EXPECT_GE(semi_anti_workers(true), 1u);
}

TEST(SemiAntiTest, FilterRangesCountOverTheWholeSide) {
  const uint64_t rows = 131'072 + 10;
  const BlockVector<BlockVector<uint64_t>> keys = {BlockVector<uint64_t>(rows, 4)};
  BlockVector<uint8_t> complete(rows, 1);
  // Row 65,537 becomes the only null. The same arrays serve as left and right side, so any other
  // row matches itself.
  complete[65'537] = 0;
  std::vector<JoinTable<KeyFormK1Word::Key>> tables;
  const auto lists = partition_rows<KeyFormK1Word>(keys, 1);
  // Builds one table per partition and keeps them in partition order, as the probe takes the whole
  // vector.
  for (const auto& list : lists) {
    tables.push_back(build_join_table<KeyFormK1Word>(keys, complete, std::span<const uint32_t>(list)));
  }
  const auto semi = probe_semi_filter<KeyFormK1Word>(keys, complete, tables, true, 65'536, 131'072);
  // The range is half open: 65,536 rows less the null one leaves 65,535. Row numbers count from
  // the start of the side, not of the range, so the first is 65,536 and the second skips to
  // 65,538.
  ASSERT_EQ(semi.size(), 65'535u);
  EXPECT_EQ(semi.front(), 65'536u);
  EXPECT_EQ(semi[1], 65'538u);
  EXPECT_EQ(probe_semi_filter<KeyFormK1Word>(keys, complete, tables, false, 65'536, 131'072),
            BlockVector<uint64_t>{65'537});
  EXPECT_TRUE(probe_semi_filter<KeyFormK1Word>(keys, complete, tables, true, 9, 9).empty());
  // A range end past the last row is cut back to it: starting at the row count yields nothing, and
  // starting two rows earlier yields two.
  EXPECT_TRUE(probe_semi_filter<KeyFormK1Word>(keys, complete, tables, true, rows, rows + 5).empty());
  EXPECT_EQ(probe_semi_filter<KeyFormK1Word>(keys, complete, tables, true, rows - 2, rows + 5).size(), 2u);
}

TEST(SemiAntiTest, CancelBeforeTheBuildBuildsNoTable) {
  std::mt19937_64 random(1);
  const Side left = join_test::random_side(random, 100, 1, 5);
  const Side right = join_test::random_side(random, 100, 1, 5);
  QueryContext ctx;
  ctx.cancel.store(1);
  // The counter is compared with its value before the call, not with zero, since other tests in
  // the process may have built tables.
  const uint64_t built_before = join_tables_built();
  auto kept = semi_anti_join<KeyFormK1Wide>(left.wide, right.wide, left.valid, right.valid, true, 4, ctx);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), KernelError::cancelled());
  EXPECT_EQ(join_tables_built(), built_before);
}

}  // namespace
}  // namespace tarvik
