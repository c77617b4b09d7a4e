/*
 * Exercises edits that change a Frame in place: append, upsert, and deleting or updating rows by
 * mask or predicate. int_leaves and frame_of build columns with chosen leaf sizes; after an edit,
 * column_at, leaf_sizes and flatten_directory show how the rows are now cut. Values alone would
 * not prove sharing, so the tests compare cell addresses too: a leaf that an edit can share keeps
 * its address, and a refused edit leaves the table's address as it was. The last test is separate
 * and checks the keyed hash.
 */
#include "mutate.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "blocks.h"
#include "builder.h"
#include "encode.h"
#include "flatten.h"
#include "kernel_columns.h"
#include "kernels/take.h"
#include "plan/builders.h"
#include "query/eager.h"

namespace tarvik {
namespace {

using testing::int_values_of;

// A Directory over Int leaves of the given sizes (at most BLOCK_LANES each) numbered on from
// `first`, of an integer kind; a single size gives the leaf itself.
CellRef int_leaves(std::vector<uint64_t> sizes, int64_t first = 0, Kind kind = Kind::Int) {
  BlockList leaves;
  leaves.kind = kind;
  for (const uint64_t size : sizes) {
    EXPECT_LE(size, BLOCK_LANES);
    // A new builder for each size ends the leaf there, so short leaves can stand in the middle of
    // a column. `first` runs on across leaves: sizes {2048, 100} from 0 start the second leaf at
    // 2048 squared.
    IntBuilder builder = new_int_builder(kind);
    // Squares, so that no leaf collapses into a sequence cell.
    for (uint64_t lane = 0; lane < size; ++lane, ++first) builder.push(first * first);
    BlockList built = std::move(builder).finish();
    for (CellRef& cell : built.cells) push_block_cell(leaves, std::move(cell));
  }
  return finish_block_list(leaves);
}

Frame frame_of(std::vector<std::pair<std::string, CellRef>> columns) {
  Result<Frame> frame = table_from_named_columns(std::move(columns));
  EXPECT_TRUE(frame.ok());
  return std::move(frame).value();
}

// Child 0 of the table cell is not a column, so column i is child i + 1. The pointer is borrowed
// from the frame's table and holds no reference.
Cell* column_at(const Frame& frame, size_t index) { return directory_children(frame.table.get())[index + 1]; }

std::vector<uint64_t> leaf_sizes(const Cell* column) {
  std::vector<uint64_t> sizes;
  for (const CellRef& leaf : flatten_directory(column)) sizes.push_back(leaf->lanes);
  return sizes;
}

TEST(Append, SharesLeadingFullBlocksAndRecutsTheRest) {
  struct Case {
    CellRef frame_column;
    uint64_t other_rows;
    size_t shared;
    std::vector<uint64_t> sizes;
  };
  // Sharing stops at the first leaf that is not full. In the first case the leaf of 100 ends it:
  // 100 + 2048 + 10 = 2158 rows are recut as 2048 and 110, so the full third leaf is rebuilt too.
  // In the third case the leaf of 100 is rebuilt although no row is added.
  const std::vector<Case> cases = {
      {int_leaves({2048, 100, 2048}), 10, 1, {2048, 2048, 110}},
      {int_leaves({2048, 2048}), 2049, 2, {2048, 2048, 2048, 1}},
      {int_leaves({2048, 100}), 0, 1, {2048, 100}},
      // One sequence cell of more than a block is not a full block: it is re-encoded whole.
      {make_sequence_cell(5, 3, 3000), 5, 0, {2048, 957}},
  };
  for (const Case& c : cases) {
    const CellRef& before = c.frame_column;
    // int_leaves takes at most a block per leaf, so 2049 rows are given as 2048 and 1. Starting
    // from 1'000'000 squared keeps the appended values apart from the frame's squares.
    const CellRef other_column =
        c.other_rows > BLOCK_LANES ? int_leaves({BLOCK_LANES, c.other_rows - BLOCK_LANES}, 1'000'000)
                                   : int_leaves({c.other_rows}, 1'000'000);
    Frame frame = frame_of({{"a", before}});
    const Frame other = frame_of({{"a", other_column}});
    ASSERT_TRUE(append(frame, other.table.get()).ok());

    EXPECT_EQ(leaf_sizes(column_at(frame, 0)), c.sizes);
    const BlockVector<CellRef> old_leaves = flatten_directory(before.get());
    const BlockVector<CellRef> new_leaves = flatten_directory(column_at(frame, 0));
    // The loop runs over the old leaves, so a case must leave at least as many new ones. The case
    // still holds the old column, so an equal address means the same cell and not reused memory.
    for (size_t leaf = 0; leaf < old_leaves.size(); ++leaf) {
      EXPECT_EQ(old_leaves[leaf].get() == new_leaves[leaf].get(), leaf < c.shared) << leaf;
    }
    std::vector<int64_t> expected = int_values_of(before.get());
    const std::vector<int64_t> appended = int_values_of(other_column.get());
    expected.insert(expected.end(), appended.begin(), appended.end());
    EXPECT_EQ(int_values_of(column_at(frame, 0)), expected);
  }
}

TEST(Append, SchemasMustMatchNamesFirst) {
  struct Case {
    std::vector<std::pair<std::string, Kind>> other;
    const char* error;
  };
  Frame frame = frame_of({{"a", int_leaves({3})}, {"b", int_leaves({3})}});
  const Cell* table_before = frame.table.get();
  const auto column_of = [](Kind kind) {
    CellRef column = int_leaves({2});
    if (kind != Kind::Int) set_cell_kind(column.get(), kind);
    return column;
  };
  // The first case differs in the order of the names and also in a kind, and must report the
  // shape: names are compared before kinds, and equal names in another order do not match.
  const std::vector<Case> cases = {
      {{{"b", Kind::Date}, {"a", Kind::Int}}, "shape mismatch"},
      {{{"a", Kind::Int}}, "shape mismatch"},
      {{{"a", Kind::Int}, {"b", Kind::Date}}, "type mismatch"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, CellRef>> columns;
    for (const auto& [name, kind] : c.other) columns.emplace_back(name, column_of(kind));
    const Frame other = frame_of(std::move(columns));
    Result<void> appended = append(frame, other.table.get());
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(appended.error().to_string(), c.error);
    EXPECT_EQ(frame.table.get(), table_before);
  }
}

TEST(Append, GlobalDictBlocksOverOneDictionaryStayGlobalDict) {
  StrBuilder words = new_str_builder();
  for (const char* word : {"red", "green", "blue"}) words.push(word);
  const CellRef dictionary = std::move(words).build();
  const auto coded = [](uint64_t rows, Cell* over) {
    std::vector<uint32_t> codes(rows);
    for (uint64_t row = 0; row < rows; ++row) codes[row] = row % 3;
    return build_global_dict_column(codes, std::vector<uint8_t>(rows, 1), over);
  };
  // Equal content in another cell: dictionaries are the same only by identity.
  StrBuilder copy = new_str_builder();
  for (const char* word : {"red", "green", "blue"}) copy.push(word);
  const CellRef other_dictionary = std::move(copy).build();

  for (const bool one_dictionary : {true, false}) {
    Frame frame = frame_of({{"s", coded(BLOCK_LANES + 10, dictionary.get())}});
    const Frame other = frame_of({{"s", coded(5, one_dictionary ? dictionary.get() : other_dictionary.get())}});
    ASSERT_TRUE(append(frame, other.table.get()).ok());
    const BlockVector<CellRef> leaves = flatten_directory(column_at(frame, 0));
    // The full first block stays, and the 10 rows behind it join the 5 new ones in a leaf of 15.
    // With one dictionary that leaf must still be coded over the same cell; with two it must not
    // be, yet the words have to read the same.
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[1]->lanes, 15u);
    EXPECT_EQ(leaves[1]->encoding == Encoding::GlobalDict && inline_child(leaves[1].get()) == dictionary.get(),
              one_dictionary);
    const FlatStrs flat = flatten_vector_strs(column_at(frame, 0));
    const char* expected[] = {"red", "green", "blue"};
    for (uint64_t row = 0; row < 5; ++row) EXPECT_EQ(flat.values[BLOCK_LANES + 10 + row], expected[row % 3]);
  }
}

TEST(Upsert, RebuildsOnlyLeavesWithReplacedRows) {
  // Keys are the squares of the row numbers, and v in row r is (r + 7) squared. The batch brings 3
  // squared, so row 2050 goes from 2057 squared to 9.
  Frame frame = frame_of({{"k", int_leaves({2048, 2048, 5})}, {"v", int_leaves({2048, 2048, 5}, 7)}});
  const Cell* keys_before = column_at(frame, 0);
  const BlockVector<CellRef> values_before = flatten_directory(column_at(frame, 1));
  // The key of row 2050 (2050 squared), which lies in the second leaf.
  const Frame batch = frame_of({{"k", int_leaves({1}, 2050)}, {"v", int_leaves({1}, 3)}});
  ASSERT_TRUE(upsert(frame, batch.table.get(), {"k"}).ok());
  EXPECT_EQ(column_at(frame, 0), keys_before);
  const BlockVector<CellRef> values_after = flatten_directory(column_at(frame, 1));
  EXPECT_EQ(values_after[0].get(), values_before[0].get());
  EXPECT_NE(values_after[1].get(), values_before[1].get());
  EXPECT_EQ(values_after[2].get(), values_before[2].get());
  EXPECT_EQ(int_values_of(column_at(frame, 1))[2050], 9);
}

TEST(Upsert, RefusesRowNumbersBeyondThirtyTwoBits) {
  // One row past the limit, which applies to the frame and to the batch alike, so each is tried as
  // the large one.
  const uint64_t too_many = MAX_UPSERT_ROWS + 1;
  Frame small = frame_of({{"k", int_leaves({3})}});
  Frame huge = frame_of({{"k", make_int_constant(1, too_many)}});
  const Frame huge_batch = frame_of({{"k", make_int_constant(1, too_many)}});
  const Frame small_batch = frame_of({{"k", int_leaves({1})}});
  for (auto [frame, batch] : {std::pair{&huge, &small_batch}, std::pair{&small, &huge_batch}}) {
    const Cell* before = frame->table.get();
    Result<void> merged = upsert(*frame, batch->table.get(), {"k"});
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().to_string(), "shape mismatch");
    EXPECT_EQ(frame->table.get(), before);
  }
}

// One mask byte per row, set on rows [first, end).
std::vector<uint8_t> row_flags(uint64_t rows, uint64_t first, uint64_t end) {
  // Needs end <= rows, since the bytes are set by index; first == end gives a mask with no row
  // set.
  std::vector<uint8_t> mask(rows, 0);
  for (uint64_t row = first; row < end; ++row) mask[row] = 1;
  return mask;
}

TEST(DeleteMaskedRows, GathersPartlyDeletedLeavesAndSharesTheRest) {
  Frame frame = frame_of({{"a", int_leaves({2048, 2048, 2048})}});
  const std::vector<int64_t> before_values = int_values_of(column_at(frame, 0));
  const BlockVector<CellRef> before = flatten_directory(column_at(frame, 0));
  ASSERT_TRUE(delete_masked_rows(frame, row_flags(3 * BLOCK_LANES, 2000, 2100)).ok());
  EXPECT_EQ(column_at(frame, 0)->encoding, Encoding::Directory);
  // Rows 2000 to 2099 cross the boundary at 2048: the first leaf loses 48 and keeps 2000, the
  // second loses 52 and keeps 1996. Unlike append, the delete does not recut what follows into
  // full blocks, so the third leaf can be shared.
  EXPECT_EQ(leaf_sizes(column_at(frame, 0)), (std::vector<uint64_t>{2000, 1996, 2048}));
  EXPECT_EQ(flatten_directory(column_at(frame, 0))[2].get(), before[2].get());
  std::vector<int64_t> expected = before_values;
  expected.erase(expected.begin() + 2000, expected.begin() + 2100);
  EXPECT_EQ(int_values_of(column_at(frame, 0)), expected);
}

TEST(DeleteMaskedRows, EveryRowLeavesEmptyColumnsOfTheirKinds) {
  Frame frame = frame_of({{"a", int_leaves({2048, 3})}, {"d", int_leaves({2048, 3}, 0, Kind::Date)}});
  ASSERT_TRUE(delete_masked_rows(frame, row_flags(2051, 0, 2051)).ok());
  EXPECT_EQ(table_row_count(frame.table.get()), 0u);
  EXPECT_EQ(table_column_names(frame.table.get()), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(column_at(frame, 0)->kind, Kind::Int);
  EXPECT_EQ(column_at(frame, 1)->kind, Kind::Date);
}

TEST(UpdateMaskedRows, RebuildsOnlyLeavesWithMatchedRowsAndKeepsTheKind) {
  Frame frame = frame_of({{"a", int_leaves({2048, 2048, 2048}, 0, Kind::Date)}, {"b", int_leaves({2048, 2048, 2048})}});
  const Cell* b_before = column_at(frame, 1);
  const BlockVector<CellRef> before = flatten_directory(column_at(frame, 0));
  // The values have one row for each frame row, not one for each masked row. Their kind must be
  // that of column a, or the update is refused with a type mismatch.
  CellRef new_values = make_int_constant(-1, 3 * BLOCK_LANES);
  set_cell_kind(new_values.get(), Kind::Date);
  const Frame values = frame_of({{"a", std::move(new_values)}});
  ASSERT_TRUE(update_masked_rows(frame, row_flags(3 * BLOCK_LANES, 2050, 2052), values.table.get()).ok());
  const BlockVector<CellRef> after = flatten_directory(column_at(frame, 0));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].get(), before[0].get());
  EXPECT_NE(after[1].get(), before[1].get());
  EXPECT_EQ(after[2].get(), before[2].get());
  EXPECT_EQ(after[1]->kind, Kind::Date);
  EXPECT_EQ(column_at(frame, 1), b_before);
  const std::vector<int64_t> updated = int_values_of(column_at(frame, 0));
  EXPECT_EQ(updated[2049], 2049 * 2049);
  EXPECT_EQ(updated[2050], -1);
  EXPECT_EQ(updated[2051], -1);
  EXPECT_EQ(updated[2052], 2052 * 2052);
}

TEST(DeleteWhere, MatchingNothingKeepsTheTableAndDropsTheUpsertIndex) {
  Frame frame = frame_of({{"k", int_leaves({3})}});
  const Frame batch = frame_of({{"k", int_leaves({1}, 7)}});
  ASSERT_TRUE(upsert(frame, batch.table.get(), {"k"}).ok());
  // Shows that upsert built an index, so that the null at the end can be put down to delete_where.
  ASSERT_NE(frame.upsert.read().index(), nullptr);
  // Taken after the upsert, which added key 49 to the keys 0, 1 and 4; none of them exceeds 1000,
  // so the predicate below matches no row.
  const Cell* before = frame.table.get();
  const Expr nothing = build_cmp_expr(CmpOp::Gt, Expr(Expr::Col{"k"}), Expr(Expr::Lit{LitValue::of_int(1000)}));
  ASSERT_TRUE(delete_where(frame, nothing).ok());
  EXPECT_EQ(frame.table.get(), before);
  EXPECT_EQ(frame.upsert.read().index(), nullptr);
}

TEST(MaskedRows, RefusalsLeaveTheTable) {
  Frame frame = frame_of({{"a", int_leaves({5})}});
  const Cell* before = frame.table.get();
  const Frame float_values = frame_of({{"a", make_float_constant(5, 1.5)}});
  const Frame one_row = frame_of({{"a", int_leaves({1})}});
  const std::vector<uint8_t> mask = row_flags(5, 0, 5);
  const std::vector<uint8_t> short_mask = row_flags(1, 0, 1);
  // The calls run one after another while the list is built, so a single address check at the end
  // covers the four. In the second case mask and values agree on one row, but the table has five;
  // the third shows that one row of values is not repeated over the mask.
  const std::vector<std::pair<Result<void>, std::string>> cases = {
      {delete_masked_rows(frame, short_mask), "shape mismatch"},
      {update_masked_rows(frame, short_mask, one_row.table.get()), "shape mismatch"},
      {update_masked_rows(frame, mask, one_row.table.get()), "shape mismatch"},
      {update_masked_rows(frame, mask, float_values.table.get()), "type mismatch"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), message);
  }
  EXPECT_EQ(frame.table.get(), before);
}

TEST(KeyedHash, SipHashReferenceValuesAndSeeds) {
  // The published SipHash-2-4 outputs for the key 00 01 .. 0f over the messages 00 01 .. (n - 1).
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  EXPECT_EQ(siphash(key, message, 2, 4), 0x726fdb47dd0e0e31ULL);
  // The 15 bytes are one full word of 8 and a rest of 7, while the empty message has no full word,
  // so the two checks reach both the word loop and the final partial word.
  for (char byte = 0; byte < 15; ++byte) message.push_back(byte);
  EXPECT_EQ(siphash(key, message, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_NE(KeyedHash(SipKey{1, 2})("key"), KeyedHash(SipKey{1, 3})("key"));
  EXPECT_EQ(KeyedHash(SipKey{1, 2})("key"), KeyedHash(SipKey{1, 2})("key"));
}

}  // namespace
}  // namespace tarvik
