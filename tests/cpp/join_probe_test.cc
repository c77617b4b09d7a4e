// The batched probe and the row-limited join: every key form against a reference over random keys
// on ranges around the batch and range sizes, sub-ranges against whole ranges, extra key columns,
// word 0, chain order, colliding keys, the partition-and-build step with its cancel checks, and
// the row-limited join's thread plans, cancel points, rows-out count and pair budget.
#include "exec/join/limited.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "join_reference.h"
#include "exec/join/semi_anti.h"
#include "stop_message.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using join_test::pairs_of;
using join_test::Side;

// The probe side repeats one random block of PERIOD rows, so that a reference worked out for the
// block gives the pairs of any row: row r has the pairs of row r % PERIOD.
constexpr uint64_t PERIOD = 4096;
constexpr uint64_t PROBE_ROWS = 3 * JOIN_PROBE_RANGE_ROWS;

Side repeated(const Side& block, uint64_t rows) {
  Side side;
  side.words.resize(block.words.size());
  side.wide.resize(block.wide.size());
  for (uint64_t row = 0; row < rows; ++row) {
    const uint64_t source = row % block.rows();
    for (size_t column = 0; column < block.words.size(); ++column) {
      side.words[column].push_back(block.words[column][source]);
      side.wide[column].push_back(block.wide[column][source]);
    }
    side.valid.push_back(block.valid[source]);
  }
  return side;
}

// For each row of the block, its build rows with an equal key, descending (chain order).
std::vector<std::vector<uint64_t>> reference_matches(const Side& block, const Side& build) {
  std::map<std::vector<uint64_t>, std::vector<uint64_t>> rows;
  for (uint64_t row = build.rows(); row-- > 0;) {
    if (build.valid[row]) rows[join_test::key_of(build, row)].push_back(row);
  }
  std::vector<std::vector<uint64_t>> matches(block.rows());
  for (uint64_t row = 0; row < block.rows(); ++row) {
    if (!block.valid[row]) continue;
    const auto found = rows.find(join_test::key_of(block, row));
    if (found != rows.end()) matches[row] = found->second;
  }
  return matches;
}

JoinIndices expected_pairs(const std::vector<std::vector<uint64_t>>& matches, uint64_t start, uint64_t end,
                           bool keep_unmatched) {
  JoinIndices out;
  for (uint64_t row = start; row < end; ++row) {
    const std::vector<uint64_t>& found = matches[row % PERIOD];
    for (uint64_t match : found) {
      out.left.push_back(row);
      out.right.push_back(join_match(match));
    }
    if (found.empty() && keep_unmatched) {
      out.left.push_back(row);
      out.right.push_back(JOIN_NO_MATCH);
    }
  }
  return out;
}

JoinIndices concatenated(std::initializer_list<JoinIndices> parts) {
  JoinIndices out;
  for (const JoinIndices& part : parts) {
    out.left.insert(out.left.end(), part.left.begin(), part.left.end());
    out.right.insert(out.right.end(), part.right.begin(), part.right.end());
  }
  return out;
}

template <class Form>
BlockVector<JoinTable<typename Form::Key>> tables_of(typename Form::Columns keys, std::span<const uint8_t> valid,
                                                     uint64_t workers = 1) {
  const QueryContext ctx;
  return std::move(partition_and_build<Form>(keys, valid, workers, ctx)).value();
}

TEST(ProbeBatch, EveryFormMatchesTheReferenceOnRangesAroundBatchAndRangeSizes) {
  const uint64_t sizes[] = {0, 1, 511, 512, 513, 1025};
  const uint64_t starts[] = {0, JOIN_PROBE_RANGE_ROWS, 2 * JOIN_PROBE_RANGE_ROWS};
  join_test::for_each_column_count(93, PERIOD, 3000, 1500, [&](const Side& block, const Side& build, size_t columns) {
    const Side probe = repeated(block, PROBE_ROWS);
    const auto matches = reference_matches(block, build);
    join_test::for_each_form(probe, build, columns, [&]<class Form>(auto probe_keys, auto build_keys, const char* form) {
      const auto tables = tables_of<Form>(build_keys, build.valid);
      for (uint8_t kind : {0, 1}) {
        const JoinProbeInput<Form> input{tables, probe_keys, probe.valid, kind};
        const auto check = [&](uint64_t start, uint64_t size) {
          SCOPED_TRACE(::testing::Message() << form << " kind " << int{kind} << " [" << start << ", +" << size << ")");
          const JoinIndices got = probe_batch<Form>(input, start, start + size);
          ASSERT_EQ(pairs_of(got), pairs_of(expected_pairs(matches, start, start + size, kind == 1)));
        };
        for (uint64_t start : starts) {
          for (uint64_t size : sizes) check(start, size);
        }
        // A whole range (one and six columns), in a left join, where every row gives a pair.
        if (kind == 1 && columns % 5 == 1) check(2 * JOIN_PROBE_RANGE_ROWS, JOIN_PROBE_RANGE_ROWS);
        // A range is the concatenation of its sub-ranges, wherever they cut the batches, and the
        // prefetch pass changes nothing.
        const uint64_t start = JOIN_PROBE_RANGE_ROWS;
        const JoinIndices whole = probe_batch<Form>(input, start, start + 1025);
        const JoinIndices parts = concatenated({probe_batch<Form>(input, start, start + 1),
                                                probe_batch<Form>(input, start + 1, start + 513),
                                                probe_batch<Form>(input, start + 513, start + 1025)});
        EXPECT_EQ(pairs_of(whole), pairs_of(parts)) << form;
        EXPECT_EQ(pairs_of(probe_batch<Form, false>(input, start, start + 1025)), pairs_of(whole)) << form;
      }
    });
  });
}

// Small hand-made cases of the one-word key (fixed and any-count member): chain order, word 0,
// key columns past the member's count, and keys that share partition, tag and start slot (found
// offline) in a table of 16 slots, one pair of them starting at the last slot.
TEST(ProbeBatch, ChainsWordZeroExtraColumnsAndCollisions) {
  struct Case {
    const char* name;
    std::vector<uint64_t> build;
    std::vector<uint64_t> probe;
    std::vector<std::array<uint64_t, 3>> inner;  // (probe row, 1, build row)
  };
  std::vector<uint64_t> chain_build(71, 9);
  chain_build[10] = chain_build[40] = chain_build[70] = 5;
  const Case cases[] = {
      {"build rows 10, 40, 70", chain_build, {7, 5}, {{1, 1, 70}, {1, 1, 40}, {1, 1, 10}}},
      {"word 0 is a key", {3, 0, 0}, {0, 1}, {{0, 1, 2}, {0, 1, 1}}},
      {"collision", {37625, 195600}, {195600, 379180, 37625}, {{0, 1, 1}, {2, 1, 0}}},
      {"collision wrapping", {2555, 10502}, {10502, 2555}, {{0, 1, 1}, {1, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second column of noise: the one-column member must not read it.
    BlockVector<BlockVector<uint64_t>> build(2), probe(2);
    for (uint64_t word : c.build) build[0].push_back(word), build[1].push_back(word * 7 + build[1].size());
    for (uint64_t word : c.probe) probe[0].push_back(word), probe[1].push_back(~word);
    const BlockVector<uint8_t> build_valid(c.build.size(), 1), probe_valid(c.probe.size(), 1);
    const auto tables = tables_of<KeyFormK1Word>(build, build_valid);
    for (uint8_t kind : {0, 1}) {
      const JoinProbeInput<KeyFormK1Word> input{tables, probe, probe_valid, kind};
      std::vector<std::array<uint64_t, 3>> expected;
      for (uint64_t row = 0; row < c.probe.size(); ++row) {
        bool found = false;
        for (const auto& pair : c.inner) {
          if (pair[0] == row) expected.push_back(pair), found = true;
        }
        if (!found && kind == 1) expected.push_back({row, 0, 0});
      }
      EXPECT_EQ(pairs_of(probe_join_batch_k1_word(input, 0, c.probe.size())), expected);
    }
    // The any-count member hashes differently but finds the same rows over the first column.
    const BlockVector<BlockVector<uint64_t>> build_first(build.begin(), build.begin() + 1);
    const BlockVector<BlockVector<uint64_t>> probe_first(probe.begin(), probe.begin() + 1);
    const auto kn_tables = tables_of<KeyFormKnWord>(build_first, build_valid);
    const JoinProbeInput<KeyFormKnWord> kn_input{kn_tables, probe_first, probe_valid, 0};
    EXPECT_EQ(pairs_of(probe_join_batch_limited_kn_word(kn_input, 0, c.probe.size())), c.inner);
  }
}

TEST(ProbeBatch, BoundsAndBudget) {
  const BlockVector<BlockVector<uint64_t>> keys = {{1, 1, 1, 1}};
  const BlockVector<uint8_t> valid(4, 1);
  const auto tables = tables_of<KeyFormK1Word>(keys, valid);
  const JoinProbeInput<KeyFormK1Word> input{tables, keys, valid, 0};
  EXPECT_EQ(probe_batch<KeyFormK1Word>(input, 0, 4).left.size(), 16u);
  EXPECT_EQ(stop_message([&] { (void)probe_batch<KeyFormK1Word>(input, 2, 5); }),
            "index out of bounds: the len is 4 but the index is 4");
  // 16 pairs do not fit a budget of 10: the probe stops early and says so through the budget.
  PairBudget budget(10);
  const JoinProbeInput<KeyFormK1Word> bounded{tables, keys, valid, 0, &budget};
  EXPECT_LE(probe_batch<KeyFormK1Word>(bounded, 0, 4).left.size(), 10u);
  EXPECT_TRUE(budget.exhausted());
  PairBudget roomy(16);
  const JoinProbeInput<KeyFormK1Word> fits{tables, keys, valid, 0, &roomy};
  EXPECT_EQ(probe_batch<KeyFormK1Word>(fits, 0, 4).left.size(), 16u);
  EXPECT_FALSE(roomy.exhausted());
}

// A context whose cancel flag reads as set from its `set_from`-th look on, counting the looks.
struct CountingContext {
  std::atomic<uint64_t> rows_out{0};
  mutable uint64_t looks = 0;
  uint64_t set_from = UINT64_MAX;
  bool cancelled() const { return ++looks >= set_from; }
};

// One-word keys: build row b holds key b % `build_keys`, probe row p key p % `probe_keys`.
struct WordSides {
  BlockVector<BlockVector<uint64_t>> build{1}, probe{1};
  BlockVector<uint8_t> build_valid, probe_valid;
  WordSides(uint64_t build_rows, uint64_t build_keys, uint64_t probe_rows, uint64_t probe_keys) {
    for (uint64_t row = 0; row < build_rows; ++row) build[0].push_back(row % build_keys);
    for (uint64_t row = 0; row < probe_rows; ++row) probe[0].push_back(row % probe_keys);
    build_valid.assign(build_rows, 1);
    probe_valid.assign(probe_rows, 1);
  }
  template <class Context>
  Result<JoinIndices> join(uint8_t kind, uint64_t workers, Context& ctx) const {
    return join_limited<KeyFormK1Word>(probe, build, probe_valid, build_valid, kind, workers, ctx);
  }
};

TEST(LimitedJoin, EdgeSizesAndWorkerCountsGiveTheOneWorkerPairs) {
  struct Case {
    const char* name;
    uint64_t build_rows, build_keys, probe_rows, probe_keys;
    uint8_t kind;
    uint64_t pairs;
  };
  const Case cases[] = {
      {"no probe rows", 100, 10, 0, 1, 1, 0},
      {"no build rows, inner", 0, 1, 1000, 7, 0, 0},
      {"no build rows, left", 0, 1, 1000, 7, 1, 1000},
      {"one range", 1000, 1000, JOIN_PROBE_RANGE_ROWS, 2000, 1, JOIN_PROBE_RANGE_ROWS},
      // 32 full cycles of 2,000 probe keys and 1,537 more, each with 1,000 matching keys.
      {"two ranges", 1000, 1000, JOIN_PROBE_RANGE_ROWS + 1, 2000, 0, 33 * 1000},
      // 655 full cycles of 1,000 probe keys and 360 more; 250 keys match, twice each.
      {"ten ranges", 500, 250, 10 * JOIN_PROBE_RANGE_ROWS, 1000, 0, 656 * 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WordSides sides(c.build_rows, c.build_keys, c.probe_rows, c.probe_keys);
    QueryContext one_ctx;
    const uint64_t tables_before = join_tables_built();
    Result<JoinIndices> one = sides.join(c.kind, 1, one_ctx);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(join_tables_built() - tables_before, JOIN_PARTITIONS);
    EXPECT_EQ(one.value().left.size(), c.pairs);
    EXPECT_EQ(one_ctx.rows_out.load(), c.pairs);
    EXPECT_TRUE(std::is_sorted(one.value().left.begin(), one.value().left.end()));
    for (uint64_t workers : {2, 4, 5, 8}) {
      QueryContext ctx;
      Result<JoinIndices> many = sides.join(c.kind, workers, ctx);
      ASSERT_TRUE(many.ok());
      EXPECT_EQ(pairs_of(many.value()), pairs_of(one.value())) << workers << " workers";
      EXPECT_EQ(ctx.rows_out.load(), c.pairs);
    }
  }
}

// Ten ranges over four workers run as chunks of 3, 3, 3 and 1; over five as chunks of 2. The 64
// partitions over w workers run on 2, 3, 8, 11 and 64 threads for w = 2, 3, 9, 12 and 100.
TEST(LimitedJoin, ThreadPlans) {
  struct Case {
    uint64_t items, workers, chunk, threads;
  };
  const Case cases[] = {{10, 4, 3, 4}, {10, 5, 2, 5}, {64, 2, 32, 2},  {64, 3, 22, 3},
                        {64, 9, 8, 8}, {64, 12, 6, 11}, {64, 100, 1, 64}, {2, 8, 1, 2}};
  for (const Case& c : cases) {
    const ScopedSplit plan = split_plan(c.items, c.workers);
    EXPECT_EQ(plan.chunk_length, c.chunk) << c.items << " over " << c.workers;
    EXPECT_EQ(plan.threads, c.threads) << c.items << " over " << c.workers;
  }
}

// The flag is read after the partition pass and after the build, never during the probe.
TEST(LimitedJoin, CancelPoints) {
  const WordSides sides(1000, 1000, 2 * JOIN_PROBE_RANGE_ROWS, 1000);
  struct Case {
    uint64_t set_from;
    bool cancelled;
    uint64_t tables;
  };
  const Case cases[] = {{1, true, 0}, {2, true, JOIN_PARTITIONS}, {3, false, JOIN_PARTITIONS}};
  for (const Case& c : cases) {
    for (uint64_t workers : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << "set from look " << c.set_from << ", " << workers << " workers");
      CountingContext ctx;
      ctx.set_from = c.set_from;
      const uint64_t tables_before = join_tables_built();
      Result<JoinIndices> joined = sides.join(1, workers, ctx);
      EXPECT_EQ(join_tables_built() - tables_before, c.tables);
      EXPECT_EQ(ctx.looks, std::min<uint64_t>(c.set_from, 2));
      if (c.cancelled) {
        ASSERT_FALSE(joined.ok());
        EXPECT_EQ(joined.error().variant(), EngineError::Variant::Cancelled);
        EXPECT_EQ(ctx.rows_out.load(), 0u);
      } else {
        ASSERT_TRUE(joined.ok());
        EXPECT_EQ(joined.value().left.size(), 2 * JOIN_PROBE_RANGE_ROWS);
        EXPECT_EQ(ctx.rows_out.load(), 2 * JOIN_PROBE_RANGE_ROWS);
      }
    }
  }
}

// Under a limit the probe runs in waves from the first range and ends with the first range at which
// the pairs so far reach the limit: the answer is the unlimited list up to that range's end, and
// rows_out grows by its length. The keys come in fresh lists per wave (entry 0 is the wave's first
// row), and a limit met in range 0 asks for the keys of range 0 alone. Probe row p holds key
// p % 2,000 from row `dead_rows` on and an unmatched key before it; build keys are 0 to 999.
TEST(LimitedJoin, LimitedProbeEndsAtTheRangeThatCompletesTheLimit) {
  constexpr uint64_t RANGES = 6;
  struct Case {
    const char* name;
    uint64_t dead_rows;
    uint8_t kind;
    uint64_t limit;
  };
  const Case cases[] = {
      {"limit 0", 0, 0, 0},
      {"one pair", 0, 0, 1},
      {"head of an inner join", 0, 0, 10},
      {"head of a left join", 0, 1, 10},
      // Range 0 holds 32 full cycles of 2,000 probe keys and 1,536 more rows: 33,000 pairs.
      {"range 0 exactly", 0, 0, 33'000},
      {"one past range 0", 0, 0, 33'001},
      {"matches from range 2 on", 2 * JOIN_PROBE_RANGE_ROWS + 5, 0, 10},
      {"left rows without a match first", 3 * JOIN_PROBE_RANGE_ROWS + 5, 1, 70'000},
      {"in the last range", 0, 0, 190'000},
      {"past every pair", 0, 0, RANGES * JOIN_PROBE_RANGE_ROWS},
  };
  for (const Case& c : cases) {
    WordSides sides(1000, 1000, RANGES * JOIN_PROBE_RANGE_ROWS, 2000);
    for (uint64_t row = 0; row < c.dead_rows; ++row) sides.probe[0][row] = 5000 + row % 7;
    QueryContext whole_ctx;
    Result<JoinIndices> whole = sides.join(c.kind, 4, whole_ctx);
    ASSERT_TRUE(whole.ok());
    // The pairs up to the end of the first range at which the count reaches the limit.
    uint64_t answered = 0;
    while (answered < whole.value().left.size() && answered < c.limit) ++answered;
    if (answered > 0) {
      const uint64_t range_end = (whole.value().left[answered - 1] / JOIN_PROBE_RANGE_ROWS + 1) * JOIN_PROBE_RANGE_ROWS;
      while (answered < whole.value().left.size() && whole.value().left[answered] < range_end) ++answered;
    }
    JoinIndices expected;
    expected.left.assign(whole.value().left.begin(), whole.value().left.begin() + answered);
    expected.right.assign(whole.value().right.begin(), whole.value().right.begin() + answered);
    for (uint64_t workers : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << workers << " workers");
      BlockVector<BlockVector<uint64_t>> wave_words(1);
      BlockVector<uint8_t> wave_valid;
      uint64_t keys_end = 0;
      const auto range_keys = [&](uint64_t start, uint64_t end) {
        EXPECT_EQ(start, keys_end);  // waves follow each other from row 0
        keys_end = end;
        wave_words[0].assign(sides.probe[0].begin() + start, sides.probe[0].begin() + end);
        wave_valid.assign(sides.probe_valid.begin() + start, sides.probe_valid.begin() + end);
        struct {
          KeyFormK1Word::Columns columns;
          std::span<const uint8_t> valid;
          uint64_t offset;
        } keys{wave_words, wave_valid, 0};
        return keys;
      };
      QueryContext ctx;
      Result<JoinIndices> got = join_limited_prefix<KeyFormK1Word>(sides.probe_valid.size(), range_keys, sides.build,
                                                                   sides.build_valid, c.kind, workers, c.limit, ctx);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(pairs_of(got.value()), pairs_of(expected));
      EXPECT_EQ(ctx.rows_out.load(), answered);
      if (c.limit == 0) EXPECT_EQ(keys_end, 0u);
      if (c.limit > 0 && answered > 0 && expected.left.back() < JOIN_PROBE_RANGE_ROWS) {
        EXPECT_EQ(keys_end, JOIN_PROBE_RANGE_ROWS);
      }
      if (answered == whole.value().left.size()) EXPECT_EQ(keys_end, sides.probe_valid.size());
    }
  }
}

// One key on 1,000 build rows and 1,000 probe rows makes a million pairs: refused under a
// budget of 1 MiB on every worker count, found under the machine's.
TEST(LimitedJoin, PairsPastTheBudgetAreRefused) {
  const WordSides sides(1000, 1, 1000, 1);
  for (uint64_t workers : {1, 4}) {
    {
      testing::BudgetFor budget(1 << 20);
      QueryContext ctx;
      Result<JoinIndices> joined = sides.join(0, workers, ctx);
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error().variant(), EngineError::Variant::Memory);
      EXPECT_EQ(ctx.rows_out.load(), 0u);
    }
    QueryContext ctx;
    Result<JoinIndices> joined = sides.join(0, workers, ctx);
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined.value().left.size(), 1'000'000u);
  }
}

}  // namespace
}  // namespace tarvik
