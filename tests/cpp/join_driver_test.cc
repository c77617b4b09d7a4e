// The partitioned join and its probe driver: output columns against a gather of the kernel's pairs
// on 1 to 64 workers, the route chosen by range 0, shared source blocks where a side's rows are the
// identity, the layout of joined columns, the driver's errors, and the dense direct-address probe.
#include "exec/join/partitioned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "column_fixtures.h"
#include "join_reference.h"
#include "kernel_columns.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::expect_same_rows;
using testing::int_values_column;

// One side of a join on one Int key: its key words, validity bytes, the key column as a cell
// and a payload column.
struct KeySide {
  BlockVector<BlockVector<uint64_t>> words{1};
  BlockVector<uint8_t> valid;
  CellRef key;
  CellRef payload;
  explicit KeySide(const std::vector<int64_t>& keys, uint64_t payload_seed = 0) {
    std::vector<int64_t> payload_values;
    std::mt19937_64 random(payload_seed + keys.size());
    for (int64_t key : keys) {
      words[0].push_back(static_cast<uint64_t>(key));
      payload_values.push_back(static_cast<int64_t>(random() % 1'000'000));
    }
    valid.assign(keys.size(), 1);
    key = int_values_column(keys);
    payload = int_values_column(payload_values);
  }
};

struct Joined {
  Result<BlockVector<CellRef>> columns;
  JoinIndices pairs;  // the kernel's pairs over the whole probe side
  std::vector<GatherColumnSpec> specs;
};

// The join of probe on build (one word key), hashed or, for KeyFormK1Word, dense when it fits,
// and the kernel's pairs of the hashed tables.
template <class Form = KeyFormKnWord>
Joined join_sides(const KeySide& probe, const KeySide& build, uint8_t kind, uint64_t workers) {
  Joined joined{EngineError::type(), {}, {}};
  joined.specs = {{GatherSide::Left, probe.key}, {GatherSide::Left, probe.payload}, {GatherSide::Right, build.payload}};
  QueryContext ctx;
  joined.columns =
      join_partitioned<Form>(probe.words, build.words, probe.valid, build.valid, kind, joined.specs, workers, ctx);
  const auto tables = partition_and_build<KeyFormKnWord>(build.words, build.valid, 1, ctx).value();
  const JoinProbeInput<KeyFormKnWord> input{tables, probe.words, probe.valid, kind};
  joined.pairs = probe_batch<KeyFormKnWord>(input, 0, probe.valid.size());
  return joined;
}

void expect_columns_of_pairs(const Joined& joined) {
  ASSERT_TRUE(joined.columns.ok());
  const auto expected = gather_columns_parallel(joined.specs, joined.pairs.left, joined.pairs.right, 1).value();
  ASSERT_EQ(joined.columns.value().size(), expected.size());
  for (size_t column = 0; column < expected.size(); ++column) {
    expect_same_rows(expected[column].get(), joined.columns.value()[column].get(), "column " + std::to_string(column));
  }
}

std::vector<int64_t> random_keys(uint64_t rows, uint64_t domain, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<int64_t> keys(rows);
  for (int64_t& key : keys) key = static_cast<int64_t>(random() % domain);
  return keys;
}

TEST(PartitionedJoin, ColumnsAreTheGatherOfTheKernelPairsOnAnyWorkers) {
  // Sparse matches take the index-list route, a left join the probe-and-gather route.
  const KeySide probe(random_keys(150'000, 4'000'000, 1), 1);
  const KeySide build(random_keys(30'000, 4'000'000, 2), 2);
  const KeySide dense_build(random_keys(30'000, 60'000, 3), 3);
  for (uint8_t kind : {0, 1}) {
    for (uint64_t workers : {1, 2, 3, 4, 8, 64}) {
      SCOPED_TRACE(::testing::Message() << "kind " << int{kind} << ", " << workers << " workers");
      expect_columns_of_pairs(join_sides(probe, build, kind, workers));
      expect_columns_of_pairs(join_sides<KeyFormK1Word>(probe, dense_build, kind, workers));
    }
  }
}

TEST(PartitionedJoin, RangeZeroChoosesTheRoute) {
  struct Case {
    const char* name;
    uint64_t rows;
    uint64_t matching;      // probe rows 0..matching-1 find one build row each
    bool matches_later;     // rows from 65,536 on all match
    uint8_t kind;
    bool probe_and_gather;
  };
  const Case cases[] = {
      {"4,095 of 65,536", 70'000, 4095, false, 0, false},
      {"4,096 of 65,536", 70'000, 4096, false, 0, true},
      {"62 of 1,000", 1000, 62, false, 0, false},
      {"63 of 1,000", 1000, 63, false, 0, true},
      {"left join", 1000, 0, false, 1, true},
      {"no match in range 0", 140'000, 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> probe_keys(c.rows), build_keys;
    for (uint64_t row = 0; row < c.rows; ++row) {
      const bool matches = row < c.matching || (c.matches_later && row >= JOIN_PROBE_RANGE_ROWS);
      probe_keys[row] = matches ? static_cast<int64_t>(row % 5000) : -1 - static_cast<int64_t>(row);
    }
    for (int64_t key = 0; key < 5000; ++key) build_keys.push_back(5000 - 1 - key);
    const uint64_t index_before = probe_route_counts().index_list.load();
    const uint64_t tasks_before = probe_route_counts().probe_and_gather.load();
    const Joined joined = join_sides(KeySide(probe_keys), KeySide(build_keys), c.kind, 2);
    expect_columns_of_pairs(joined);
    EXPECT_EQ(probe_route_counts().probe_and_gather.load() - tasks_before, c.probe_and_gather ? 1u : 0u);
    EXPECT_EQ(probe_route_counts().index_list.load() - index_before, c.probe_and_gather ? 0u : 1u);
  }
}

// Probe row i matching build row i shares both sides' blocks; a probe identity alone shares the
// left blocks and gathers the right ones; a left column with a short middle block is gathered.
TEST(PartitionedJoin, IdentityRangesShareTheSourceBlocks) {
  const uint64_t rows = 70'000;
  std::vector<int64_t> keys(rows), reversed(rows);
  for (uint64_t row = 0; row < rows; ++row) keys[row] = static_cast<int64_t>(row) * 3, reversed[rows - 1 - row] = keys[row];
  const auto children = [](const CellRef& column) {
    std::vector<const Cell*> out;
    const auto* first = reinterpret_cast<Cell* const*>(column->payload);
    for (uint64_t child = 0; column->encoding == Encoding::Directory && child < column->payload_len / sizeof(Cell*);
         ++child) {
      out.push_back(first[child]);
    }
    return out;
  };
  struct Case {
    const char* name;
    bool reverse_build;
    bool short_middle_block;
    bool left_shared, right_shared;
    uint64_t sources;
  };
  const Case cases[] = {
      // The key column (0, 3, 6, ...) is one Sequence cell: gathered even under an identity.
      {"both identities", false, false, true, true, 1},
      {"probe identity alone", true, false, true, false, 2},
      {"short middle block", false, true, false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeySide probe(keys, 5);
    const KeySide build(c.reverse_build ? reversed : keys, 6);
    if (c.short_middle_block) {
      std::vector<CellRef> blocks;
      for (uint64_t first = 0; first < rows;) {
        const uint64_t length = std::min<uint64_t>(first == 2048 ? 1000 : BLOCK_LANES, rows - first);
        blocks.push_back(int_values_column(std::vector<int64_t>(keys.begin() + first, keys.begin() + first + length)));
        first += length;
      }
      probe.key = testing::directory_of(Kind::Int, std::move(blocks));
      probe.payload = probe.key;
    }
    const uint64_t sources_before = probe_route_counts().sources_built.load();
    const Joined joined = join_sides(probe, build, 0, 4);
    expect_columns_of_pairs(joined);
    EXPECT_EQ(probe_route_counts().sources_built.load() - sources_before, c.sources);
    const auto& out = joined.columns.value();
    EXPECT_EQ(children(out[1]) == children(probe.payload), c.left_shared);
    EXPECT_EQ(children(out[2]) == children(build.payload), c.right_shared);
  }
}

// A last probe range whose pairs outnumber its probe rows spans several output ranges: each of
// them takes that range's identities, and nothing past the end of the list of identities, which
// here holds stale entries that say the opposite.
TEST(PartitionedJoin, OutputRangesPastTheLastProbeRangeTakeItsIdentities) {
  const uint64_t probe_rows = 1024, fan_out = 128, pair_count = probe_rows * fan_out;  // two output ranges
  const uint64_t shift = 5;
  const CellRef left = int_values_column(random_keys(probe_rows, 1'000'000, 10));
  const CellRef right = int_values_column(random_keys(pair_count + shift, 1'000'000, 11));
  const std::vector<GatherColumnSpec> specs = {{GatherSide::Left, left}, {GatherSide::Right, right}};
  struct Case {
    const char* name;
    uint64_t first_match;  // pair i matches right row first_match + i
  };
  for (const Case& c : {Case{"right identity", 0}, Case{"shifted matches", shift}}) {
    SCOPED_TRACE(c.name);
    const bool identity = c.first_match == 0;
    ProbedPairs pairs;
    JoinIndices part;
    for (uint64_t pair = 0; pair < pair_count; ++pair) {
      part.left.push_back(pair / fan_out);
      part.right.push_back(join_match(c.first_match + pair));
    }
    const auto expected = gather_columns_parallel(specs, part.left, part.right, 1).value();
    pairs.parts.push_back(compact_pairs(part));
    pairs.starts = {0, pair_count};
    pairs.identities.assign(4, RangeIdentity{!identity, !identity});
    pairs.identities.resize(1);
    pairs.identities[0] = RangeIdentity{false, identity};
    std::vector<OutputColumnSlot> slots(specs.size());
    for (size_t position = 0; position < specs.size(); ++position) {
      slots[position].column = specs[position].column;
      slots[position].side = specs[position].side;
    }
    const BlockVector<CellRef> out = gather_probed_pairs(slots, pairs, true, 4);
    ASSERT_EQ(out.size(), expected.size());
    for (size_t column = 0; column < expected.size(); ++column) {
      expect_same_rows(expected[column].get(), out[column].get(), "column " + std::to_string(column));
    }
    const std::span<Cell* const> own = directory_children(right.get());
    const std::span<Cell* const> taken = directory_children(out[1].get());
    ASSERT_EQ(taken.size(), pair_count / BLOCK_LANES);
    EXPECT_EQ(std::equal(taken.begin(), taken.end(), own.begin()), identity);
  }
}

TEST(PartitionedJoin, LayoutAndErrors) {
  // Range 0 gives 70,000 rows (4,464 rows with two matches), range 1 65,000: the 135,000 rows come
  // out in whole blocks across the range boundary, 65 of 2048 lanes and one of 1,880.
  std::vector<int64_t> probe_keys(JOIN_PROBE_RANGE_ROWS + 65'000, 1);
  std::fill(probe_keys.begin(), probe_keys.begin() + 4464, 0);
  const Joined joined = join_sides(KeySide(probe_keys), KeySide({0, 0, 1}), 0, 2);
  expect_columns_of_pairs(joined);
  const CellRef& column = joined.columns.value()[1];
  EXPECT_EQ(column->lanes, 135'000u);
  EXPECT_EQ(column->encoding, Encoding::Directory);
  ASSERT_EQ(column->payload_len / sizeof(Cell*), 66u);
  const auto* children = reinterpret_cast<Cell* const*>(column->payload);
  for (uint64_t child = 0; child < 66; ++child) EXPECT_EQ(children[child]->lanes, child < 65 ? BLOCK_LANES : 1880u);

  // No probe rows: an empty Plain cell per column, and no probe.
  std::atomic<uint64_t> probes{0};
  const auto counting = [&probes](uint64_t, uint64_t) {
    probes.fetch_add(1);
    return JoinIndices{};
  };
  const CellRef strs = testing::str_column({"a", "b"});
  const std::vector<GatherColumnSpec> specs = {{GatherSide::Left, strs}, {GatherSide::Right, int_values_column({1})}};
  QueryContext ctx;
  Result<BlockVector<CellRef>> empty = run_partitioned_probe(specs, 0, 2, ctx, counting);
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty.value().size(), 2u);
  EXPECT_EQ(empty.value()[0]->kind, Kind::Str);
  EXPECT_EQ(empty.value()[0]->lanes, 0u);
  EXPECT_EQ(empty.value()[1]->encoding, Encoding::Plain);
  // A Table column: Type before any probe.
  const CellRef table = CellRef::adopt(alloc_cell(Kind::Table, Encoding::Directory, 0));
  const std::vector<GatherColumnSpec> with_table = {{GatherSide::Left, strs}, {GatherSide::Right, table}};
  Result<BlockVector<CellRef>> refused = run_partitioned_probe(with_table, 2, 2, ctx, counting);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), EngineError::Variant::Type);
  EXPECT_EQ(probes.load(), 0u);
}

// A stop while a gather source is built reaches the caller on every worker count.
TEST(PartitionedJoin, AStopInTheSourceBuilderIsRaised) {
  const uint64_t rows = 3 * JOIN_PROBE_RANGE_ROWS;
  std::vector<std::optional<std::string>> texts;
  for (uint64_t row = 0; row < rows; ++row) texts.push_back("text number " + std::to_string(row % 7000));
  const CellRef strs = testing::str_column(texts);
  const std::vector<GatherColumnSpec> specs = {{GatherSide::Left, strs}, {GatherSide::Right, strs}};
  // Every probe row matches the next row: no identity, so both columns are gathered.
  const auto shifted = [rows](uint64_t start, uint64_t end) {
    JoinIndices pairs;
    for (uint64_t row = start; row < end; ++row) {
      pairs.left.push_back(row);
      pairs.right.push_back(join_match((row + 1) % rows));
    }
    return pairs;
  };
  for (uint64_t workers : {1, 4}) {
    QueryContext ctx;
    stop_str_push_after(0);
    const std::string message = stop_message([&] { (void)run_partitioned_probe(specs, rows, workers, ctx, shifted); });
    stop_str_push_after(-1);
    EXPECT_EQ(message, "string push stopped by the test hook") << workers;
  }
}

// Once the pool is up, a join's phases start no thread: the ranges are probed, the layouts read,
// the sources built and the output gathered on the pool, whether the ranges gather their rows,
// share a side's blocks or take the index-list route, and also where a side's identity meets a
// column whose blocks are not cut at the ranges (one Sequence cell of row ids), which is gathered
// from a source built before the ranges. The output ranges are cut finer than the probe ranges
// here (four workers, 196,708 rows).
TEST(PartitionedJoin, PhasesStartNoThreadOnceThePoolIsUp) {
  const uint64_t rows = 3 * JOIN_PROBE_RANGE_ROWS + 100;
  const CellRef left = int_values_column(random_keys(rows, 1'000'000, 7));
  const CellRef right = int_values_column(random_keys(rows, 1'000'000, 8));
  std::vector<int64_t> ids(rows);
  for (uint64_t row = 0; row < rows; ++row) ids[row] = static_cast<int64_t>(row);
  const CellRef left_ids = int_values_column(ids);
  ASSERT_EQ(left_ids->encoding, Encoding::Sequence);
  const std::vector<GatherColumnSpec> specs = {
      {GatherSide::Left, left}, {GatherSide::Right, right}, {GatherSide::Left, left_ids}};
  struct Case {
    const char* name;
    uint64_t every;  // a probe row matches when row % every == 0
    uint64_t shift;  // ... the build row `shift` rows on
  };
  for (const Case& c : {Case{"gathered", 1, 1}, Case{"shared", 1, 0}, Case{"index list", 40, 3}}) {
    SCOPED_TRACE(c.name);
    const auto probe = [&c, rows](uint64_t start, uint64_t end) {
      JoinIndices pairs;
      for (uint64_t row = start; row < end; ++row) {
        if (row % c.every != 0) continue;
        pairs.left.push_back(row);
        pairs.right.push_back(join_match((row + c.shift) % rows));
      }
      return pairs;
    };
    JoinIndices all = probe(0, rows);
    const auto expected = gather_columns_parallel(specs, all.left, all.right, 1).value();
    QueryContext ctx;
    (void)run_partitioned_probe(specs, rows, 4, ctx, probe);  // starts the pool's threads
    const uint64_t before = started_thread_count();
    const Result<BlockVector<CellRef>> joined = run_partitioned_probe(specs, rows, 4, ctx, probe);
    EXPECT_EQ(started_thread_count() - before, 0u);
    ASSERT_TRUE(joined.ok());
    for (size_t column = 0; column < expected.size(); ++column) {
      expect_same_rows(expected[column].get(), joined.value()[column].get(), "column " + std::to_string(column));
    }
  }
}

TEST(DenseProbe, EdgeTable) {
  // Build keys 100..149 on rows 0..49 but for a gap at 130; key 120 also on rows 52, 55 and 59
  // (with row 20, its chain is 59, 55, 52, 20); rows 50 and 51 are null with key 120.
  BlockVector<uint64_t> build_keys;
  for (uint64_t row = 0; row < 50; ++row) build_keys.push_back(row == 30 ? 120 : 100 + row);
  build_keys.push_back(120), build_keys.push_back(120);
  for (uint64_t row = 52; row < 60; ++row) build_keys.push_back(row == 52 || row == 55 || row == 59 ? 120 : 101);
  BlockVector<uint8_t> build_valid(build_keys.size(), 1);
  build_valid[50] = build_valid[51] = 0;
  const std::optional<DenseKeyTable> table = build_dense_key_table(build_keys, build_valid);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->min, 100u);
  ASSERT_EQ(table->head.size(), 50u);

  const BlockVector<uint64_t> probe_keys = {99, 150, 100, 149, 0, 130, 120, 120};
  BlockVector<uint8_t> probe_valid(probe_keys.size(), 1);
  probe_valid[7] = 0;
  using P = std::vector<std::array<uint64_t, 3>>;
  const P inner = {{2, 1, 0}, {3, 1, 49}, {6, 1, 59}, {6, 1, 55}, {6, 1, 52}, {6, 1, 30}, {6, 1, 20}};
  const P left = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0},  {3, 1, 49}, {4, 0, 0},  {5, 0, 0},
                  {6, 1, 59}, {6, 1, 55}, {6, 1, 52}, {6, 1, 30}, {6, 1, 20}, {7, 0, 0}};
  for (uint8_t kind : {0, 1}) {
    const DenseProbeInput input{probe_valid, probe_keys, &*table, kind};
    EXPECT_EQ(join_test::pairs_of(probe_dense_table_word(input, 0, probe_keys.size())), kind == 1 ? left : inner);
    EXPECT_TRUE(probe_dense_table_word(input, 3, 3).left.empty());
  }
}

TEST(DenseProbe, SmallRangeKeysBuildNoPartitionTables) {
  const KeySide probe(random_keys(100'000, 5000, 7), 7);
  const KeySide build(random_keys(20'000, 5000, 8), 8);
  for (uint8_t kind : {0, 1}) {
    const uint64_t tables_before = join_tables_built();
    const Joined dense = join_sides<KeyFormK1Word>(probe, build, kind, 4);
    // join_sides builds the hashed reference's 64 tables itself.
    EXPECT_EQ(join_tables_built() - tables_before, JOIN_PARTITIONS);
    expect_columns_of_pairs(dense);
  }
}

}  // namespace
}  // namespace tarvik
