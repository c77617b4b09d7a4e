// The serial inner and left join against a plain reference join, its edge cases, its counter and
// cancel rhythm, and its memory-budget check.
#include "exec/join/serial.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "join_reference.h"
#include "runtime.h"

namespace tarvik {
namespace {

using join_test::pairs_of;
using join_test::reference_join;
using join_test::Side;

// Pairs are compared as sequences, so a right order is needed as well as the right set. The row
// counter must equal the number of pairs, which for a left join includes the unmatched left rows.
TEST(SerialJoinTest, EveryFormMatchesTheReferenceInExactOrder) {
  join_test::for_each_column_count(38, 1500, 1200, 300, [](const Side& left, const Side& right, size_t columns) {
    // Kind 0 is the inner join and kind 1 the left join, which is why the reference is told to
    // keep unmatched rows when the kind is not 0.
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      const auto expected = pairs_of(reference_join(left, right, kind != 0));
      join_test::for_each_form(left, right, columns, [&]<class Form>(auto left_keys, auto right_keys, const char* name) {
        SCOPED_TRACE(::testing::Message() << name << " columns " << columns << " kind " << int(kind));
        QueryContext ctx;
        Result<JoinIndices> joined = join_serial<Form>(left_keys, right_keys, left.valid, right.valid, kind, ctx);
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(pairs_of(joined.value()), expected);
        EXPECT_EQ(ctx.rows_out.load(), expected.size());
      });
    }
  });
}

TEST(SerialJoinTest, NamedMembersAreTheGenericJoin) {
  std::mt19937_64 random(7);
  const Side left = join_test::random_side(random, 300, 3, 4);
  const Side right = join_test::random_side(random, 200, 3, 4);
  const auto expected = pairs_of(reference_join(left, right, true));
  // One context serves all three calls, so its row counter adds up across them and is not compared
  // here.
  QueryContext ctx;
  EXPECT_EQ(pairs_of(join_serial_k3_word(left.words, right.words, left.valid, right.valid, 1, ctx).value()), expected);
  EXPECT_EQ(pairs_of(join_serial_k3_wide(left.wide, right.wide, left.valid, right.valid, 1, ctx).value()), expected);
  EXPECT_EQ(pairs_of(join_serial_kn_wide(left.wide, right.wide, left.valid, right.valid, 1, ctx).value()), expected);
}

// One single-column join with its exact result. A validity byte of 0 makes the row null although a
// key value is still stored for it. In a pair without a match, present and right are both 0.
struct EdgeCase {
  const char* name;
  std::vector<uint64_t> left_keys;
  std::vector<uint8_t> left_valid;
  std::vector<uint64_t> right_keys;
  std::vector<uint8_t> right_valid;
  uint8_t kind;
  bool cancelled_before;
  std::vector<std::array<uint64_t, 3>> pairs;  // (left, present, right)
};

TEST(SerialJoinTest, EdgeCases) {
  // Keys are compared as 64-bit patterns, not as doubles. The two zeros differ in the sign bit and
  // so do not match, while a NaN matches the same NaN bits even though it is unequal to itself as
  // a double.
  const uint64_t zero = std::bit_cast<uint64_t>(0.0);
  const uint64_t minus_zero = std::bit_cast<uint64_t>(-0.0);
  const uint64_t nan = 0x7ff8000000000001;
  const EdgeCase cases[] = {
      {"empty right, inner", {1, 2}, {1, 1}, {}, {}, 0, false, {}},
      {"empty right, left", {1, 2}, {1, 1}, {}, {}, 1, false, {{0, 0, 0}, {1, 0, 0}}},
      {"empty left with the cancel flag set", {}, {}, {1}, {1}, 1, true, {}},
      {"two left by three right equal keys",
       {4, 4},
       {1, 1},
       {4, 9, 4, 4},
       {1, 1, 1, 1},
       0,
       false,
       {{0, 1, 0}, {0, 1, 2}, {0, 1, 3}, {1, 1, 0}, {1, 1, 2}, {1, 1, 3}}},
      {"null matches nothing, not even null, inner", {0, 5}, {0, 1}, {0, 5}, {0, 1}, 0, false, {{1, 1, 1}}},
      {"null matches nothing, left join keeps it once", {0, 5, 6}, {0, 1, 1}, {0, 5}, {0, 1}, 1, false,
       {{0, 0, 0}, {1, 1, 1}, {2, 0, 0}}},
      {"0.0 is not -0.0; equal NaN bits match", {zero, nan, minus_zero}, {1, 1, 1}, {minus_zero, nan, zero}, {1, 1, 1},
       0, false, {{0, 1, 2}, {1, 1, 1}, {2, 1, 0}}},
      {"first pair of a left row is its lowest right row", {3}, {1}, {8, 3, 3, 3}, {1, 1, 1, 1}, 0, false,
       {{0, 1, 1}, {0, 1, 2}, {0, 1, 3}}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockVector<BlockVector<uint64_t>> left = {BlockVector<uint64_t>(c.left_keys.begin(), c.left_keys.end())};
    const BlockVector<BlockVector<uint64_t>> right = {BlockVector<uint64_t>(c.right_keys.begin(), c.right_keys.end())};
    QueryContext ctx;
    // The flag is looked at as left rows are stepped through, so with an empty left side it is
    // never seen and the join succeeds.
    ctx.cancel.store(c.cancelled_before ? 1 : 0);
    Result<JoinIndices> joined = join_serial_k1_word(left, right, c.left_valid, c.right_valid, c.kind, ctx);
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(pairs_of(joined.value()), c.pairs);
    EXPECT_EQ(ctx.rows_out.load(), c.pairs.size());
  }
}

// A context that records every addition to rows out and turns its cancel flag on at the given
// look (0 for never).
struct RecordingContext {
  // Offers the fetch_add call of an atomic counter but stores each amount, which shows the step
  // sizes and not just their total. It can stand in for the real counter because join_serial is
  // also a template over its context.
  struct Counter {
    std::vector<uint64_t> additions;
    void fetch_add(uint64_t rows, std::memory_order) { additions.push_back(rows); }
  };
  Counter rows_out;
  uint64_t cancel_at_look = 0;
  mutable uint64_t looks = 0;
  // Looks are counted from 1, so 0 never matches. Once the chosen look is reached the answer stays
  // true, like a flag nobody clears.
  bool cancelled() const { return ++looks == cancel_at_look || (cancel_at_look != 0 && looks > cancel_at_look); }
};

TEST(SerialJoinTest, CounterAndCancelFollowTheRowSteps) {
  BlockVector<BlockVector<uint64_t>> keys(1);
  for (uint64_t row = 0; row < 5000; ++row) keys[0].push_back(row);
  const BlockVector<uint8_t> valid(5000, 1);

  RecordingContext counting;
  ASSERT_TRUE((join_serial<KeyFormK1Word>(keys, keys, valid, valid, 0, counting).ok()));
  // The 5,000 distinct keys each match once, so pairs and rows advance together: 2,048 + 2,048 +
  // 904. The flag is looked at before each step, at rows 0, 2,048 and 4,096, which makes three
  // looks.
  EXPECT_EQ(counting.rows_out.additions, (std::vector<uint64_t>{2048, 2048, 904}));
  EXPECT_EQ(counting.looks, 3u);

  // A flag set before the call is seen at left row 0 with nothing added.
  RecordingContext before;
  before.cancel_at_look = 1;
  Result<JoinIndices> cancelled = join_serial<KeyFormK1Word>(keys, keys, valid, valid, 1, before);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().variant(), EngineError::Variant::Cancelled);
  EXPECT_TRUE(before.rows_out.additions.empty());

  // A flag set while row 3,000 is probed is seen at row 4,096: rows 0 to 4,095 were counted.
  RecordingContext during;
  during.cancel_at_look = 3;
  cancelled = join_serial<KeyFormK1Word>(keys, keys, valid, valid, 1, during);
  ASSERT_FALSE(cancelled.ok());
  // Steps finished before the cancel stay in the counter even though the join returns an error and
  // no pairs.
  EXPECT_EQ(during.rows_out.additions, (std::vector<uint64_t>{2048, 2048}));

  QueryContext ctx;
  ctx.cancel.store(1);
  EXPECT_EQ(join_serial_k1_word(keys, keys, valid, valid, 0, ctx).error().variant(), EngineError::Variant::Cancelled);
  EXPECT_EQ(ctx.rows_out.load(), 0u);
}

TEST(SerialJoinTest, PairsBeyondTheMemoryBudgetFailInsteadOfAborting) {
  // 600 rows of one key on both sides make 360,000 pairs, 8.6 MB; the budget holds 4 MB.
  const BlockVector<BlockVector<uint64_t>> keys = {BlockVector<uint64_t>(600, 1)};
  const BlockVector<uint8_t> valid(600, 1);
  // The budget belongs to the whole process. It is put back right after the call and before the
  // assertions, because a failing ASSERT leaves the test at once and would pass the small budget
  // on to later tests.
  const uint64_t saved = runtime().memory_budget.load();
  runtime().memory_budget.store(4'000'000);
  QueryContext ctx;
  Result<JoinIndices> joined = join_serial_k1_word(keys, keys, valid, valid, 0, ctx);
  runtime().memory_budget.store(saved);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().to_string(), "memory budget exhausted");

  // 300 rows a side make 90,000 pairs, about 2.2 MB at the same 24 bytes a pair, which fits the 4
  // MB budget. The context of the failed join is used again.
  const BlockVector<BlockVector<uint64_t>> fewer = {BlockVector<uint64_t>(300, 1)};
  runtime().memory_budget.store(4'000'000);
  joined = join_serial_k1_word(fewer, fewer, BlockVector<uint8_t>(300, 1), BlockVector<uint8_t>(300, 1), 0, ctx);
  runtime().memory_budget.store(saved);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined.value().left.size(), 90'000u);
}

}  // namespace
}  // namespace tarvik
