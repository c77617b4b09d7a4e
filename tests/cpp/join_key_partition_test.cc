// The pool steps of a one-key build side: partitioning (the partition of a key word, and the pool
// form against the serial form entry by entry) and dense linking against the serial link.
#include "exec/join/key_partition.h"

#include <algorithm>
#include <tuple>

#include "exec/join/dense_table.h"

#include <gtest/gtest.h>

#include "builder.h"
#include "column_fixtures.h"
#include "encode.h"
#include "runtime.h"
#include "stop_message.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::int_fixture;
using testing::Rows;

TEST(KeyPartitionTest, KeyWordsPickTheirPartitions) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 18}, {2, 31}, {3, 59}, {UINT64_MAX, 9}};
  for (const auto& [word, partition] : cases) EXPECT_EQ(key_word_partition(word), partition) << word;
}

// Ascending keys in runs of 3,000 rows that cross block boundaries, a null every 1,000th row.
CellRef sorted_keys(uint64_t rows, bool nulls = true, int64_t run = 3000) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) {
    if (nulls && row % 1000 == 999) {
      builder.push_null();
    } else {
      builder.push(static_cast<int64_t>(row) / run - 100);
    }
  }
  return std::move(builder).build();
}

void expect_same(const KeyPartitions& got, const KeyPartitions& want) {
  for (uint64_t partition = 0; partition < JOIN_PARTITIONS; ++partition) {
    ASSERT_EQ(got[partition].size(), want[partition].size()) << partition;
    for (size_t entry = 0; entry < want[partition].size(); ++entry) {
      ASSERT_EQ(got[partition][entry].row, want[partition][entry].row);
      ASSERT_EQ(got[partition][entry].key, want[partition][entry].key);
    }
  }
}

TEST(KeyPartitionTest, PoolFormEqualsSerialForm) {
  const CellRef column = sorted_keys(PARALLEL_BUILD_MIN_LANES + 5000);
  const std::optional<KeyColumnView> view = view_key_blocks(column.get());
  ASSERT_TRUE(view);
  const KeyPartitions serial = partition_key_rows(*view);
  uint64_t entries = 0;
  for (uint64_t partition = 0; partition < JOIN_PARTITIONS; ++partition) {
    entries += serial[partition].size();
    for (const auto& entry : serial[partition]) ASSERT_EQ(key_word_partition(entry.key[0]), partition);
    EXPECT_TRUE(std::ranges::is_sorted(serial[partition], {}, [](const auto& entry) { return entry.row; }));
  }
  EXPECT_EQ(entries, PARALLEL_BUILD_MIN_LANES + 5000 - (PARALLEL_BUILD_MIN_LANES + 5000) / 1000);
  for (uint64_t workers : {2, 3, 4, 7, 16, 100}) {
    const std::optional<KeyPartitions> pooled = partition_key_rows_parallel(*view, workers);
    ASSERT_TRUE(pooled) << workers;
    expect_same(*pooled, serial);
  }
  // Declined: one worker, too few lanes, a single block.
  EXPECT_FALSE(partition_key_rows_parallel(*view, 1));
  const CellRef short_column = sorted_keys(PARALLEL_BUILD_MIN_LANES - 1);
  EXPECT_FALSE(partition_key_rows_parallel(*view_key_blocks(short_column.get()), 16));
  KeyColumnView one_block = *view;
  one_block.blocks.resize(1);
  EXPECT_FALSE(partition_key_rows_parallel(one_block, 16));
}

using testing::WorkersFor;

// A null-free ascending column of plain blocks marked sorted, with statistics: row r holds
// r / run - 100, so runs of equal keys cross block boundaries.
CellRef sorted_plain_keys(uint64_t rows, int64_t run, Fixture fixture = Fixture::Plain) {
  Rows<int64_t> values(rows);
  for (uint64_t row = 0; row < rows; ++row) values[row] = static_cast<int64_t>(row) / run - 100;
  CellRef column = int_fixture(fixture, values, {}, Kind::Int, true);
  const std::optional<KeyColumnView> view = view_key_blocks(column.get());
  for (const Block& block : view->blocks) block.cell()->attrs |= SORTED;
  return column;
}

// A fresh table for the keys -100 and up, every entry -1.
DenseKeyTable unlinked_table(uint64_t range, uint64_t rows) {
  return DenseKeyTable{*fill_i32_parallel(range + 1), *fill_i32_parallel(rows), static_cast<uint64_t>(int64_t{-100})};
}

bool untouched(const DenseKeyTable& table) {
  const auto unset = [](int32_t entry) { return entry == DENSE_NO_ROW; };
  return std::ranges::all_of(table.head.span(), unset) && std::ranges::all_of(table.next.span(), unset);
}

// The table row by row: each valid row pushed onto its key's chain.
DenseKeyTable linked_row_by_row(uint64_t range, const std::vector<uint64_t>& keys, const std::vector<uint8_t>& valid) {
  DenseKeyTable table = unlinked_table(range, keys.size());
  for (uint64_t row = 0; row < keys.size(); ++row) {
    if (valid[row] == 0) continue;
    int32_t& head = table.head.at(keys[row] - table.min);
    table.next.at(row) = head;
    head = static_cast<int32_t>(row);
  }
  table.chained = !std::ranges::all_of(table.next.span(), [](int32_t entry) { return entry == DENSE_NO_ROW; });
  return table;
}

// The same arrays, and the same answer to whether some key has two rows.
bool same_links(const DenseKeyTable& got, const DenseKeyTable& want) {
  return std::ranges::equal(got.head.span(), want.head.span()) && std::ranges::equal(got.next.span(), want.next.span()) &&
         got.chained == want.chained;
}

TEST(DenseLinkTest, SerialViewLinkReadsNullsAndEveryBlockForm) {
  // Unsorted keys in six blocks, with nulls in the first three and one key throughout the fifth:
  // Plain blocks with nulls are decoded, the others read in place; For and Dict blocks are decoded.
  const uint64_t rows = 6 * BLOCK_LANES;
  Rows<int64_t> values(rows);
  std::vector<uint64_t> keys(rows, 0);
  std::vector<uint8_t> valid(rows, 0);
  for (uint64_t row = 0; row < rows; ++row) {
    if (row % 997 == 5 && row < 3 * BLOCK_LANES) continue;
    values[row] = row >= 4 * BLOCK_LANES && row < 5 * BLOCK_LANES ? 40 : static_cast<int64_t>((row * 7919) % 750) / 3 - 100;
    keys[row] = static_cast<uint64_t>(*values[row]);
    valid[row] = 1;
  }
  const DenseKeyTable want = linked_row_by_row(249, keys, valid);
  for (Fixture fixture : {Fixture::Plain, Fixture::For, Fixture::Dict}) {
    const CellRef column = int_fixture(fixture, values, {});
    const std::optional<KeyColumnView> view = view_key_blocks(column.get());
    ASSERT_TRUE(view) << fixture_name(fixture);
    DenseKeyTable viewed = unlinked_table(249, rows);
    link_dense_view(*view, viewed);
    EXPECT_TRUE(same_links(viewed, want)) << fixture_name(fixture);
  }
}

TEST(DenseLinkTest, PoolLinkEqualsSerialLink) {
  const uint64_t just_over = PARALLEL_BUILD_MIN_LANES + 5000;
  // Plain blocks are read in place, For blocks decoded.
  const std::tuple<uint64_t, int64_t, Fixture> cases[] = {
      {just_over, 1, Fixture::Plain},          {just_over, 7, Fixture::For},
      {just_over, 3000, Fixture::Plain},       {just_over, 1'000'000, Fixture::Plain},
      {just_over, 5'000'000, Fixture::Plain},  {6'000'000, 1'000'000, Fixture::Plain}};
  for (const auto& [rows, run, fixture] : cases) {
    const CellRef column = sorted_plain_keys(rows, run, fixture);
    const std::optional<KeyColumnView> view = view_key_blocks(column.get());
    ASSERT_TRUE(view);
    std::vector<uint64_t> keys(rows);
    for (uint64_t row = 0; row < rows; ++row) keys[row] = static_cast<uint64_t>(static_cast<int64_t>(row) / run - 100);
    const std::vector<uint8_t> valid(rows, 1);
    const uint64_t range = (rows - 1) / run;
    const DenseKeyTable want = linked_row_by_row(range, keys, valid);
    DenseKeyTable serial = unlinked_table(range, rows);
    link_dense_table(serial, keys, valid);
    ASSERT_TRUE(same_links(serial, want)) << run;
    DenseKeyTable viewed = unlinked_table(range, rows);
    link_dense_view(*view, viewed);
    ASSERT_TRUE(same_links(viewed, want)) << run;
    for (uint64_t workers : {2, 3, 4, 7, 16}) {
      const WorkersFor scope(workers);
      DenseKeyTable pooled = unlinked_table(range, rows);
      ASSERT_TRUE(link_dense_table_parallel(*view, pooled)) << run << " " << workers;
      ASSERT_TRUE(same_links(pooled, want)) << run << " " << workers;
    }
  }
}

// Blocks not marked sorted whose statistics keep their keys apart, each block's above every key
// before it, are linked on the pool in one pass too, with the serial link's arrays: each block
// holds its keys in a scrambled order, three rows to a key. An unsorted block that starts at the
// maximum of the block before it may share that key with it, and is refused with nothing written.
TEST(DenseLinkTest, PoolLinkTakesUnsortedBlocksWhoseKeysStayApart) {
  const uint64_t rows = DENSE_PARALLEL_LINK_MIN_LANES + 5000;
  const auto keys_of = [rows](int64_t second_block_shift) {
    Rows<int64_t> values(rows);
    for (uint64_t row = 0; row < rows; ++row) {
      const auto block = static_cast<int64_t>(row / BLOCK_LANES);
      const auto scrambled = static_cast<int64_t>((row % BLOCK_LANES) * 7919 % BLOCK_LANES);
      values[row] = block * 1000 + scrambled / 3 - 100 - (block == 1 ? second_block_shift : 0);
    }
    return values;
  };
  const Rows<int64_t> values = keys_of(0);
  std::vector<uint64_t> keys(rows);
  int64_t highest = INT64_MIN;
  for (uint64_t row = 0; row < rows; ++row) {
    keys[row] = static_cast<uint64_t>(*values[row]);
    highest = std::max(highest, *values[row]);
  }
  const std::vector<uint8_t> valid(rows, 1);
  const auto range = static_cast<uint64_t>(highest + 100);
  const DenseKeyTable want = linked_row_by_row(range, keys, valid);
  EXPECT_TRUE(want.chained);
  const CellRef column = int_fixture(Fixture::Plain, values, {}, Kind::Int, true);
  const std::optional<KeyColumnView> view = view_key_blocks(column.get());
  ASSERT_TRUE(view);
  ASSERT_TRUE(std::none_of(view->blocks.begin(), view->blocks.end(),
                           [](const Block& block) { return (block.cell()->attrs & SORTED) != 0; }));
  for (uint64_t workers : {2, 3, 8}) {
    const WorkersFor scope(workers);
    DenseKeyTable pooled = unlinked_table(range, rows);
    ASSERT_TRUE(link_dense_table_parallel(*view, pooled)) << workers;
    EXPECT_TRUE(same_links(pooled, want)) << workers;
  }
  // The first block's keys end at 582 and the second's start at 900: moved down by 318, they
  // start where the first block's end.
  const CellRef touching = int_fixture(Fixture::Plain, keys_of(318), {}, Kind::Int, true);
  const WorkersFor four(4);
  DenseKeyTable table = unlinked_table(range, rows);
  EXPECT_FALSE(link_dense_table_parallel(*view_key_blocks(touching.get()), table));
  EXPECT_TRUE(untouched(table));
}

// Constants and rising sequences give their bounds by their form: a long sequence column (rising
// keys, each once) and a sorted column with one block made the constant of its keys are linked on
// the pool with the serial link's arrays.
TEST(DenseLinkTest, PoolLinkTakesConstantAndSequenceBlocks) {
  const uint64_t rows = DENSE_PARALLEL_LINK_MIN_LANES + 5000;
  const CellRef sequence = make_sequence_cell(-100, 1, rows);
  const CellRef sorted = sorted_plain_keys(rows, 3000);
  KeyColumnView with_constant = *view_key_blocks(sorted.get());
  Block& first = with_constant.blocks[0];
  first = Block{BlockTag::IntConstant, 0, static_cast<uint64_t>(int64_t{-100}), 0, first.row_offset, first.lanes};
  const std::pair<KeyColumnView, uint64_t> cases[] = {{*view_key_blocks(sequence.get()), rows - 1},
                                                      {with_constant, (rows - 1) / 3000}};
  for (const auto& [view, range] : cases) {
    ASSERT_NE(view.blocks[0].tag, BlockTag::Cell);
    DenseKeyTable serial = unlinked_table(range, rows);
    link_dense_view(view, serial);
    for (uint64_t workers : {2, 8}) {
      const WorkersFor scope(workers);
      DenseKeyTable pooled = unlinked_table(range, rows);
      ASSERT_TRUE(link_dense_table_parallel(view, pooled)) << workers << " " << range;
      EXPECT_TRUE(same_links(pooled, serial)) << workers << " " << range;
    }
  }
}

// Unsorted keys with nulls, linked by key range on the pool: the serial link's arrays on every
// worker count and block form, for keys that repeat throughout (scattered by share), keys that are
// all distinct over a range wider than the rows (linked in one pass) and distinct keys but for one
// repeat, early or at the very end (the one pass given up, its heads set back); a key past the
// table stops, and a short column or one worker is refused with nothing written.
TEST(DenseLinkTest, KeyRangeLinkEqualsSerialLinkOnUnsortedKeys) {
  const uint64_t rows = DENSE_KEY_RANGE_LINK_MIN_LANES + 3000;
  const uint64_t wide = rows + 16;  // coprime with the multiplier below, so its keys are distinct
  enum class Keys { Repeating, Distinct, RepeatEarly, RepeatLast };
  const std::pair<Keys, uint64_t> cases[] = {
      {Keys::Repeating, 99'999}, {Keys::Distinct, wide - 1}, {Keys::RepeatEarly, wide - 1}, {Keys::RepeatLast, wide - 1}};
  for (const auto& [shape, range] : cases) {
    Rows<int64_t> values(rows);
    std::vector<uint64_t> keys(rows, 0);
    std::vector<uint8_t> valid(rows, 0);
    for (uint64_t row = 0; row < rows; ++row) {
      if (row % 101 == 7) continue;
      const uint64_t offset = shape == Keys::Repeating ? (row * 2654435761u) % (range + 1) : (row * 7919) % wide;
      values[row] = static_cast<int64_t>(offset) - 100;
      valid[row] = 1;
    }
    if (shape == Keys::RepeatEarly) values[40] = values[3];
    if (shape == Keys::RepeatLast) values[rows - 1] = values[0];
    for (uint64_t row = 0; row < rows; ++row) keys[row] = valid[row] != 0 ? static_cast<uint64_t>(*values[row]) : 0;
    const DenseKeyTable want = linked_row_by_row(range, keys, valid);
    EXPECT_EQ(want.chained, shape != Keys::Distinct);
    for (Fixture fixture : {Fixture::Plain, Fixture::For}) {
      const CellRef column = int_fixture(fixture, values, {});
      const std::optional<KeyColumnView> view = view_key_blocks(column.get());
      ASSERT_TRUE(view);
      for (uint64_t workers : {2, 3, 8}) {
        const WorkersFor scope(workers);
        DenseKeyTable pooled = unlinked_table(range, rows);
        ASSERT_TRUE(link_dense_table_by_key_range(*view, pooled)) << workers;
        EXPECT_TRUE(same_links(pooled, want)) << fixture_name(fixture) << " " << workers << " " << range;
        DenseKeyTable short_head = unlinked_table(range / 2, rows);
        EXPECT_NE(stop_message([&] { link_dense_table_by_key_range(*view, short_head); }), "<no stop>") << workers;
      }
      const WorkersFor one(1);
      DenseKeyTable table = unlinked_table(range, rows);
      EXPECT_FALSE(link_dense_table_by_key_range(*view, table));
      EXPECT_TRUE(untouched(table));
    }
  }
  Rows<int64_t> few(5000);
  for (uint64_t row = 0; row < few.size(); ++row) few[row] = static_cast<int64_t>((row * 7919) % 6000);
  const CellRef short_column = int_fixture(Fixture::Plain, few, {});
  const WorkersFor four(4);
  DenseKeyTable table = unlinked_table(6000, 5000);
  EXPECT_FALSE(link_dense_table_by_key_range(*view_key_blocks(short_column.get()), table));
  EXPECT_TRUE(untouched(table));
}

TEST(DenseLinkTest, FailedPreconditionsLeaveTheArraysUntouched) {
  const uint64_t rows = DENSE_PARALLEL_LINK_MIN_LANES;
  const CellRef column = sorted_plain_keys(rows, 3000);
  const std::optional<KeyColumnView> view = view_key_blocks(column.get());
  ASSERT_TRUE(view);
  const uint64_t range = (rows - 1) / 3000;
  {
    const WorkersFor scope(1);
    DenseKeyTable table = unlinked_table(range, rows);
    EXPECT_FALSE(link_dense_table_parallel(*view, table));
    EXPECT_TRUE(untouched(table));
  }
  const WorkersFor scope(4);
  {
    // Accepted as it stands, so the refusals below come from their one change each.
    DenseKeyTable table = unlinked_table(range, rows);
    EXPECT_TRUE(link_dense_table_parallel(*view, table));
  }
  {
    // Statistics that promise more than the head array holds: the task that meets a key past it
    // stops, and the stop reaches this thread once every task has ended.
    DenseKeyTable short_head = unlinked_table(range / 2, rows);
    EXPECT_NE(stop_message([&] { link_dense_table_parallel(*view, short_head); }), "<no stop>");
  }
  const CellRef with_nulls = sorted_keys(rows, true);
  const CellRef too_short = sorted_plain_keys(rows - 1, 3000);
  KeyColumnView unsorted = *view;
  std::swap(unsorted.blocks[0], unsorted.blocks[40]);
  KeyColumnView as_float = *view;
  as_float.kind = Kind::Float;
  // One block without statistics (in a column of its own, so the shared one keeps them).
  const CellRef unmeasured = sorted_plain_keys(rows, 3000);
  const KeyColumnView no_stats = *view_key_blocks(unmeasured.get());
  no_stats.blocks[7].cell()->attrs &= static_cast<uint8_t>(~HAS_STATS);
  // One block a sequence that wraps: its keys are not known to rise.
  KeyColumnView with_wrap = *view;
  Block& first = with_wrap.blocks[0];
  first = Block{BlockTag::SequencePiece, 0, static_cast<uint64_t>(INT64_MAX - 10), 1, first.row_offset, first.lanes};
  const KeyColumnView empty{{}, Kind::Int};
  const KeyColumnView refused[] = {*view_key_blocks(with_nulls.get()), *view_key_blocks(too_short.get()), unsorted,
                                   as_float, no_stats, with_wrap, empty};
  for (const KeyColumnView& candidate : refused) {
    DenseKeyTable table = unlinked_table(range, rows);
    EXPECT_FALSE(link_dense_table_parallel(candidate, table));
    EXPECT_TRUE(untouched(table));
  }
}

}  // namespace
}  // namespace tarvik
