// The joins that read their keys from key-column views: the single-key join's route and side choices,
// the key-view join's partition pass around its chunk size, the key-view probe kernels against a
// row-by-row model, and cancellation before any probe.
#include "exec/join/key_view_join.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "builder.h"
#include "encode.h"
#include "exec/join/single_key.h"
#include "runtime.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::WorkersFor;

// Rows go through an IntBuilder of the given kind, so an Int and a Date column can hold the same
// numbers and differ in kind alone.
CellRef kind_int_column(Kind kind, const std::vector<std::optional<int64_t>>& rows) {
  IntBuilder builder = new_int_builder(kind);
  for (const auto& row : rows) row ? builder.push(*row) : builder.push_null();
  return std::move(builder).build();
}

// The value is kept as its 64-bit pattern, so -5 is stored as 0xFFFFFFFFFFFFFFFB. `row` is the
// first row covered and `lanes` the number of rows.
Block constant_block(int64_t value, uint64_t row, uint64_t lanes) {
  return Block{BlockTag::IntConstant, 0, static_cast<uint64_t>(value), 0, row, lanes};
}

KeyColumnView int_view(std::vector<Block> blocks, Kind kind = Kind::Int) {
  KeyColumnView view{{}, kind};
  view.blocks.assign(blocks.begin(), blocks.end());
  return view;
}

TEST(SingleKeyJoin, RouteTable) {
  const CellRef unstated = encode_int_plain(std::vector<int64_t>{5, 6, 7}, std::nullopt);
  // The cast is needed because ~ widens its operand to int. The column still holds 5 to 7, but no
  // longer states a range.
  unstated->attrs &= static_cast<uint8_t>(~HAS_STATS);
  const Block null_block{BlockTag::Null, 0, 0, 0, 0, 10};
  struct Case {
    const char* name;
    KeyColumnView view;
    uint64_t rows;
    std::optional<int64_t> min;  // none: the hashed route
  };
  // 640,000 values over 40,000 rows are 16 per row and still get a span; one value more does not.
  // Range 0xFFFFFFF sits at the same ratio, with 268,435,456 values over 16,777,216 rows. The full
  // signed range has 2^64 values, a count that wraps to 0 in 64 bits and must not pass for a small
  // one. The descending sequence has its minimum in its last lane, -47. One block without
  // statistics denies a span to the whole view.
  const Case cases[] = {
      {"-5..639,994 over 40,000 rows", int_view({constant_block(-5, 0, 1), constant_block(639'994, 1, 1)}), 40'000, -5},
      {"-5..639,995 over 40,000 rows", int_view({constant_block(-5, 0, 1), constant_block(639'995, 1, 1)}), 40'000, {}},
      {"range 0xFFFFFFF", int_view({constant_block(0, 0, 1), constant_block(0xFFFFFFF, 1, 1)}), 16'777'216, 0},
      {"range 0x10000000", int_view({constant_block(0, 0, 1), constant_block(0x10000000, 1, 1)}), 16'777'216, {}},
      {"both ends of the signed range",
       int_view({constant_block(INT64_MIN, 0, 1), constant_block(INT64_MAX, 1, 1)}), 16'777'216, {}},
      {"a descending sequence", int_view({Block{BlockTag::SequencePiece, 0, 100, -3, 0, 50}}), 50, 100 - 3 * 49},
      {"null blocks are skipped", int_view({null_block, constant_block(9, 10, 1)}), 11, 9},
      {"all blocks null", int_view({null_block}), 10, {}},
      {"no blocks", int_view({}), 0, {}},
      {"a stored block without statistics", int_view({constant_block(1, 0, 1), whole_column_block(unstated.get())}),
       4, {}},
      {"a Date key", int_view({constant_block(3, 0, 2)}, Kind::Date), 2, 3},
      {"a Float key", int_view({Block{BlockTag::FloatConstant, 0, 0, 0, 0, 2}}, Kind::Float), 2, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::optional<DenseKeySpan> span = single_key_dense_span(test.view, test.rows, memory_budget());
    ASSERT_EQ(span.has_value(), test.min.has_value());
    if (span) EXPECT_EQ(span->min, *test.min);
  }
  // The link arrays count against the join's budget: 640,000 head and 40,000 next entries.
  const KeyColumnView wide = int_view({constant_block(-5, 0, 1), constant_block(639'994, 1, 1)});
  // 680,000 entries of four bytes come to 2,720,000 bytes. A budget of exactly that is enough and
  // one byte less is not.
  EXPECT_FALSE(single_key_dense_span(wide, 40'000, 4 * 680'000 - 1));
  EXPECT_TRUE(single_key_dense_span(wide, 40'000, 4 * 680'000));
}

TEST(SingleKeyJoin, SidesAndApplicability) {
  // An inner join builds the left side when the right has more than twice its rows: 60,000 against
  // 30,000 is not enough, 60,001 is. A left join keeps its sides even at 10 against 1,000,000.
  // Doubling UINT64_MAX would wrap to UINT64_MAX - 1, below the right count, and wrongly pick the
  // left.
  EXPECT_FALSE(join_builds_left(JoinKind::Inner, 30'000, 60'000));
  EXPECT_TRUE(join_builds_left(JoinKind::Inner, 30'000, 60'001));
  EXPECT_FALSE(join_builds_left(JoinKind::Left, 10, 1'000'000));
  EXPECT_FALSE(join_builds_left(JoinKind::Inner, UINT64_MAX, UINT64_MAX));

  const CellRef ints = kind_int_column(Kind::Int, {1, 2, 3});
  const CellRef dates = kind_int_column(Kind::Date, {1, 2, 3});
  StrBuilder long_text = new_str_builder();
  push_str(long_text, "a key longer than eight bytes", 29);
  const CellRef texts = build_str_vector(std::move(long_text));
  QueryContext ctx;
  const std::vector<GatherColumnSpec> outputs{{GatherSide::Left, ints}};
  // A false outcome means that this path does not take the join, which is different from a join
  // that was taken and failed. Int and Date keys are turned down although their numbers agree.
  EXPECT_FALSE(join_single_key(ints.get(), dates.get(), JoinKind::Inner, outputs, ctx, memory_budget()));
  EXPECT_FALSE(join_single_key(texts.get(), texts.get(), JoinKind::Left, outputs, ctx, memory_budget()));
  EXPECT_TRUE(join_single_key(ints.get(), ints.get(), JoinKind::Inner, outputs, ctx, memory_budget()));
}

// The columns aim at the two routes: 1 to 2 over four rows is a narrow range, 1 to 2^40 is far too
// wide for a span.
TEST(SingleKeyJoin, ACancelSetBeforeTheCallBuildsNoTableAndProbesNothing) {
  const CellRef dense = kind_int_column(Kind::Int, {1, 2, 2, std::nullopt});
  const CellRef hashed = kind_int_column(Kind::Int, {1, int64_t{1} << 40, 2, 3});
  for (const CellRef& key : {dense, hashed}) {
    QueryContext ctx;
    ctx.cancel.store(1);
    const uint64_t tables = join_tables_built();
    const std::vector<GatherColumnSpec> outputs{{GatherSide::Left, key}};
    JoinPathOutcome joined = join_single_key(key.get(), key.get(), JoinKind::Left, outputs, ctx, memory_budget());
    // The outcome must be present and hold an error. An empty one would say that the path does not
    // apply, and the cancellation would be lost.
    ASSERT_TRUE(joined && !joined->ok());
    EXPECT_EQ(joined->error().to_string(), "query cancelled");
    EXPECT_EQ(join_tables_built(), tables);
    EXPECT_EQ(ctx.rows_out.load(), 0u);
  }
}

// Two Int key columns of `rows` rows drawn from a few values, nulls in either column now and then.
std::pair<CellRef, CellRef> two_keys(uint64_t rows, uint64_t seed, bool all_null = false) {
  std::mt19937_64 random(seed);
  std::vector<std::optional<int64_t>> first;
  std::vector<std::optional<int64_t>> second;
  for (uint64_t row = 0; row < rows; ++row) {
    // Nulling the first column is enough for `all_null`, because a null in either column leaves
    // the row without a key. Otherwise 50 values times 3 give at most 150 distinct keys, so long
    // columns repeat them.
    const bool null_first = all_null || random() % 17 == 0;
    first.push_back(null_first ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(random() % 50)));
    second.push_back(random() % 19 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(random() % 3)));
  }
  return {kind_int_column(Kind::Int, first), kind_int_column(Kind::Int, second)};
}

BlockVector<KeyColumnView> key_views_of(const std::pair<CellRef, CellRef>& keys) {
  const std::vector<CellRef> columns{keys.first, keys.second};
  const std::vector<size_t> indices{0, 1};
  return *view_join_side_keys(columns, indices);
}

// The decoded keys of a view list: per row, the key words, or none when a column is null there.
std::vector<std::optional<std::vector<uint64_t>>> row_keys(const BlockVector<KeyColumnView>& views, uint64_t rows) {
  std::vector<std::optional<std::vector<uint64_t>>> keys(rows, std::vector<uint64_t>{});
  KeyWords scratch;
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  for (const KeyColumnView& view : views) {
    block_key_words(view, 0, rows, scratch, words, valid);
    for (uint64_t row = 0; row < rows; ++row) {
      // A null drops the key for good: for a row that is null in the first column and 2 in the
      // second, the 2 finds no key to be appended to.
      if (valid[row] == 0) keys[row].reset();
      if (keys[row]) keys[row]->push_back(words[row]);
    }
  }
  return keys;
}

TEST(KeyViewJoin, PartitionPassAroundTheChunkSize) {
  // No rows must still give every partition, a full chunk ends exactly on the boundary, and one
  // row more leaves a single row past it.
  for (uint64_t rows : {uint64_t{0}, VIEW_CHUNK_ROWS, VIEW_CHUNK_ROWS + 1}) {
    for (bool all_null : {false, true}) {
      SCOPED_TRACE(::testing::Message() << rows << " rows, all null " << all_null);
      const auto columns = two_keys(rows, rows, all_null);
      const BlockVector<KeyColumnView> views = key_views_of(columns);
      const BlockVector<KeyRowEntries<KeyFormK2Word>> lists = partition_view_rows<KeyFormK2Word>(views, rows);
      ASSERT_EQ(lists.size(), JOIN_PARTITIONS);
      const auto keys = row_keys(views, rows);
      std::vector<bool> seen(rows, false);
      for (uint64_t partition = 0; partition < JOIN_PARTITIONS; ++partition) {
        for (size_t entry = 0; entry < lists[partition].size(); ++entry) {
          const auto& [row, key] = lists[partition][entry];
          // Strictly rising rows rule out a duplicate within a partition, and the hash check below
          // rules out the same row in two partitions.
          if (entry > 0) ASSERT_LT(lists[partition][entry - 1].row, row);
          ASSERT_TRUE(keys[row]);
          ASSERT_EQ(std::vector<uint64_t>(key.begin(), key.end()), *keys[row]);
          ASSERT_EQ(KeyFormK2Word::hash(key).partition(), partition);
          seen[row] = true;
        }
      }
      for (uint64_t row = 0; row < rows; ++row) ASSERT_EQ(seen[row], keys[row].has_value()) << row;
      if (rows == VIEW_CHUNK_ROWS + 1 && !all_null && keys.back()) EXPECT_TRUE(seen.back());
    }
  }
}

// Every member's kernel over ranges of a probe side against a model of the pairs: probe rows
// ascending, a key's build rows from the highest down, unmatched rows of left joins kept.
template <class Form>
void check_kernel(const BlockVector<KeyColumnView>& probe, uint64_t probe_rows, const BlockVector<KeyColumnView>& build,
                  uint64_t build_rows) {
  const auto probe_keys = row_keys(probe, probe_rows);
  const auto build_keys = row_keys(build, build_rows);
  std::map<std::vector<uint64_t>, std::vector<uint64_t>> by_key;
  // The decrement inside the test lets an unsigned counter stop after row 0, and zero rows skip
  // the loop. Walking down stores each key's rows in the order the kernels must return them.
  for (uint64_t row = build_rows; row-- > 0;) {
    if (build_keys[row]) by_key[*build_keys[row]].push_back(row);
  }
  BlockVector<KeyRowEntries<Form>> lists = partition_view_rows<Form>(build, build_rows);
  BlockVector<JoinTable<typename Form::Key>> tables;
  // Tables are pushed in list order, so table i holds partition i, the number that a key's hash
  // gives.
  for (auto& list : lists) tables.push_back(build_view_table<Form>(std::move(list)));
  for (uint8_t kind : {0, 1}) {
    for (uint8_t swapped : {0, 1}) {
      // A left join is not run with swapped sides: the model puts an unmatched probe row on the
      // left, which is right only when the probe side is the left one.
      if (kind == 1 && swapped == 1) continue;
      const ViewProbeCtx<Form> ctx{&probe, &tables, kind, swapped};
      // The ranges are fixed, so `probe_rows` must be at least 1025. Two of them start past row 0,
      // which shows whether pairs carry rows of the whole side or offsets into the range.
      for (const auto& [start, end] : {std::pair<uint64_t, uint64_t>{0, 0}, {0, 511}, {3, 1025}, {1000, probe_rows}}) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << " swapped " << int(swapped) << " [" << start
                                          << ", " << end << ")");
        JoinIndices got;
        if constexpr (std::is_same_v<Form, KeyFormK2Word>) probe_join_batch_k2_view(got, ctx, start, end);
        else probe_join_batch_kn_view(got, ctx, start, end);
        JoinIndices want;
        for (uint64_t row = start; row < end; ++row) {
          const auto found = probe_keys[row] ? by_key.find(*probe_keys[row]) : by_key.end();
          if (found != by_key.end()) {
            for (uint64_t build_row : found->second) {
              // Probe row 7 and build row 20 give the pair (7, 20), or (20, 7) when swapped, so
              // the left list holds rows of the join's left side either way.
              want.left.push_back(swapped ? build_row : row);
              want.right.push_back(join_match(swapped ? row : build_row));
            }
          } else if (kind == 1) {
            want.left.push_back(row);
            want.right.push_back(JOIN_NO_MATCH);
          }
        }
        ASSERT_EQ(got.left, want.left);
        ASSERT_EQ(got.right.size(), want.right.size());
        for (size_t pair = 0; pair < want.right.size(); ++pair) {
          ASSERT_EQ(got.right[pair].tag, want.right[pair].tag) << pair;
          ASSERT_EQ(got.right[pair].row, want.right[pair].row) << pair;
        }
      }
    }
  }
}

TEST(KeyViewJoin, KernelsMatchARowByRowModel) {
  const auto probe_keys = two_keys(3000, 1);
  const auto build_keys = two_keys(700, 2);
  const BlockVector<KeyColumnView> probe = key_views_of(probe_keys);
  const BlockVector<KeyColumnView> build = key_views_of(build_keys);
  check_kernel<KeyFormK2Word>(probe, 3000, build, 700);
  check_kernel<KeyFormKnWord>(probe, 3000, build, 700);
}

TEST(KeyViewJoin, ACancelSetBeforeTheCallBuildsNoTable) {
  const auto keys = two_keys(5000, 3);
  QueryContext ctx;
  ctx.cancel.store(1);
  const uint64_t tables = join_tables_built();
  const std::vector<GatherColumnSpec> outputs{{GatherSide::Left, keys.first}};
  Result<BlockVector<CellRef>> joined =
      join_view_k2(key_views_of(keys), key_views_of(keys), 5000, 5000, JoinKind::Inner, false, outputs, ctx);
  // Unlike the single-key join, this one returns a plain Result, so there is no presence to test
  // before the error.
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().to_string(), "query cancelled");
  EXPECT_EQ(join_tables_built(), tables);
  EXPECT_EQ(ctx.rows_out.load(), 0u);
}

}  // namespace
}  // namespace tarvik
