// The join-probe sink against the join operator: chains of one and two levels of every join kind
// over one and two integer keys, the level each build side becomes, a later level probing a column
// an earlier level added, morsel order, the Bloom switch, packed key ranges and the cases the route
// declines. Rows are compared as multisets of value tokens.
#include "kernel_columns.h"
#include "pipeline/sinks/joinprobe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "exec/group.h"
#include "exec/join/join.h"
#include "pipeline/groupchoice.h"
#include "pipeline/source/table.h"
#include "pipeline/special.h"
#include "value_tokens.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::Rows;
using testing::WorkersFor;

struct ProbeTable {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};

// An Int column of Plain blocks; with `stats` its blocks carry the statistics the encoder gives them
// (a key range can be read), without them none.
CellRef probe_ints(const Rows<int64_t>& rows, bool stats = false) {
  CellRef column = testing::int_fixture(Fixture::Plain, rows, {}, Kind::Int);
  if (!stats) {
    column->attrs &= static_cast<uint8_t>(~HAS_STATS);
    if (column->encoding == Encoding::Directory) {
      for (Cell* block : directory_children(column.get())) block->attrs &= static_cast<uint8_t>(~HAS_STATS);
    }
  }
  return column;
}

// The rows of the columns as sorted lines of value tokens.
std::vector<std::string> row_tokens(const std::vector<CellRef>& columns) {
  std::vector<std::string> rows;
  for (const CellRef& column : columns) {
    const BlockVector<Value> values = column_to_values(column.get());
    if (rows.empty()) rows.resize(values.size());
    EXPECT_EQ(rows.size(), values.size());
    for (size_t row = 0; row < values.size() && row < rows.size(); ++row) {
      rows[row] += testing::value_token(values[row]) + " ";
    }
  }
  return rows;
}

std::vector<std::string> sorted_row_texts(std::vector<std::string> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// One join of a chain as the tests describe it: the build table, its key columns, the probe key
// names, and the level the build is expected to become.
struct Join {
  ProbeTable build;
  std::vector<std::string> build_keys;
  std::vector<std::string> probe_keys;
  JoinKind kind;
};

size_t position_of(const std::vector<std::string>& names, const std::string& name) {
  const auto found = std::find(names.begin(), names.end(), name);
  EXPECT_NE(found, names.end()) << name;
  return static_cast<size_t>(found - names.begin());
}

// The level of one join over the running column names (extended by its output names); a null level
// when the route declines.
LevelBuild build_level(const Join& join, std::vector<std::string>& running) {
  std::vector<size_t> outputs;
  if (join.kind == JoinKind::Inner || join.kind == JoinKind::Left) {
    for (size_t column = 0; column < join.build.names.size(); ++column) {
      const std::string& name = join.build.names[column];
      if (std::find(join.build_keys.begin(), join.build_keys.end(), name) != join.build_keys.end()) continue;
      outputs.push_back(column);
      running.push_back(name);
    }
  }
  const std::vector<std::string> before(running.begin(), running.end() - static_cast<std::ptrdiff_t>(outputs.size()));
  const uint64_t probe = position_of(before, join.probe_keys[0]);
  const size_t key = position_of(join.build.names, join.build_keys[0]);
  if (join.build_keys.size() == 1) {
    return joinprobe_build_one_int_key(join.build.columns, key, outputs, probe, join.kind);
  }
  return joinprobe_build_two_int_keys(join.build.columns, key, position_of(join.build.names, join.build_keys[1]),
                                      outputs, probe, position_of(before, join.probe_keys[1]), join.kind);
}

// The chain's levels and the plain sink's configuration (every running column is output).
JoinProbeSinkConfig chain_config(const ProbeTable& probe, const std::vector<Join>& chain,
                                 std::vector<LevelTableKind>* kinds = nullptr) {
  JoinProbeSinkConfig config;
  std::vector<std::string> running = probe.names;
  std::vector<Kind> running_kinds;
  for (const CellRef& column : probe.columns) running_kinds.push_back(column->kind);
  for (const Join& join : chain) {
    const size_t before = running.size();
    LevelBuild level = build_level(join, running);
    EXPECT_TRUE(level.ok());
    if (!level.ok() || !*level) return config;
    for (size_t column = before; column < running.size(); ++column) {
      running_kinds.push_back(join.build.columns[position_of(join.build.names, running[column])]->kind);
    }
    if (kinds) kinds->push_back((*level)->table_kind());
    config.levels.push_back(std::move(level).value());
  }
  for (size_t column = 0; column < running.size(); ++column) config.output_indices.push_back(column);
  config.output_kinds = running_kinds;
  return config;
}

std::vector<CellRef> run_probe_sink(const ProbeTable& probe, const JoinProbeSinkConfig& config, uint64_t workers) {
  Result<CellRef> table = named_table(probe.names, probe.columns);
  EXPECT_TRUE(table.ok());
  Result<std::unique_ptr<TableSource>> source = build_table_source({*table}, probe.names);
  EXPECT_TRUE(source.ok());
  StepContext step_context;
  QueryContext context;
  Result<std::vector<CellRef>> columns = run_pipeline_join_probe(**source, step_context, context, workers, config);
  EXPECT_TRUE(columns.ok()) << (columns.ok() ? "" : columns.error().to_string());
  return columns.ok() ? std::move(columns).value() : std::vector<CellRef>{};
}

// The chain joined by the join operator, one join after the other.
std::vector<CellRef> run_reference(const ProbeTable& probe, const std::vector<Join>& chain) {
  ProbeTable current = probe;
  for (const Join& join : chain) {
    NamePairs on;
    for (size_t key = 0; key < join.build_keys.size(); ++key) on.emplace_back(join.probe_keys[key], join.build_keys[key]);
    QueryContext context;
    Result<JoinOutput> joined = execute_join(JoinSide{current.columns, current.names},
                                             JoinSide{join.build.columns, join.build.names}, on, join.kind,
                                             std::nullopt, context);
    EXPECT_TRUE(joined.ok());
    if (!joined.ok()) return {};
    current = ProbeTable{std::move(joined->columns), std::move(joined->names)};
  }
  return current.columns;
}

// --- Fixtures ------------------------------------------------------------------------------------

// The probe side: 2,500 rows over two morsels; keys k (0..119, every 13th null), k2 (0..5) and a
// row number.
ProbeTable probe_table() {
  Rows<int64_t> k, k2, row;
  for (int64_t i = 0; i < 2500; ++i) {
    k.push_back(i % 13 == 0 ? std::nullopt : std::optional<int64_t>((i * 7) % 120));
    k2.push_back(i % 6);
    row.push_back(i);
  }
  return ProbeTable{{probe_ints(k), probe_ints(k2), probe_ints(row)}, {"k", "k2", "row"}};
}

// A build side of 300 rows: keys bk (0..99 with repeats, or 0..299 each once with `key_count` 300;
// `stats` makes their range readable, `nulls` adds null keys), bk2 (0..5), and output columns w
// (bk * 3, so a later level can probe it), a float with nulls and a string.
ProbeTable build_table(bool stats, bool nulls, int64_t key_step = 1, int64_t key_count = 100) {
  Rows<int64_t> bk, bk2, w;
  Rows<double> f;
  Rows<std::string> s;
  for (int64_t i = 0; i < 300; ++i) {
    const int64_t key = ((i * 37) % key_count) * key_step;
    bk.push_back(nulls && i % 11 == 0 ? std::nullopt : std::optional<int64_t>(key));
    bk2.push_back((i * 5) % 6);
    w.push_back(((i * 37) % 100) * 3);
    f.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(i * 0.5));
    s.push_back(i % 5 == 0 ? std::nullopt : std::optional<std::string>("text-number-" + std::to_string(i)));
  }
  return ProbeTable{{probe_ints(bk, stats), probe_ints(bk2), probe_ints(w), testing::float_rows_column(f), testing::str_column(s)}, {"bk", "bk2", "w", "f", "s"}};
}

// A second-level build side keyed by c over values of w, with unique keys (`unique`) or repeats.
ProbeTable second_build(bool stats, bool unique) {
  Rows<int64_t> c, z;
  for (int64_t i = 0; i < 200; ++i) {
    c.push_back(unique ? i * 3 : (i % 90) * 3);
    z.push_back(i * 1000);
  }
  return ProbeTable{{probe_ints(c, stats), probe_ints(z)}, {"c", "z"}};
}

const char* kind_name_of(JoinKind kind) {
  static const char* const NAMES[] = {"inner", "left", "semi", "anti"};
  return NAMES[static_cast<size_t>(kind)];
}

// --- Differential chains -------------------------------------------------------------------------

TEST(JoinProbeSink, ChainsEqualTheJoinOperator) {
  const ProbeTable probe = probe_table();
  struct Case {
    const char* name;
    bool stats;
    bool nulls;
    int64_t key_step;
    size_t keys;
    // The level each kind makes (inner, left, semi, anti).
    LevelTableKind levels[4];
    int64_t key_count = 100;
  };
  using L = LevelTableKind;
  const Case cases[] = {
      {"no statistics", false, false, 1, 1, {L::Hashed, L::Hashed, L::Hashed, L::Hashed}},
      {"dense range", true, false, 1, 1, {L::Dense, L::Dense, L::Bitmap, L::Bitmap}},
      {"null build keys", true, true, 1, 1, {L::Dense, L::Dense, L::Bitmap, L::Bitmap}},
      // A dense table without repeated keys, whose probe reads no links.
      {"dense unique keys", true, true, 1, 1, {L::Dense, L::Dense, L::Bitmap, L::Bitmap}, 300},
      {"wide range", true, false, 1'000'000, 1, {L::Hashed, L::Hashed, L::Hashed, L::Hashed}},
      {"two keys packed", false, false, 1, 2, {L::Hashed, L::Hashed, L::Hashed, L::Hashed}},
  };
  for (const Case& c : cases) {
    for (const JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
      Join join{build_table(c.stats, c.nulls, c.key_step, c.key_count), {"bk"}, {"k"}, kind};
      if (c.keys == 2) {
        join.build_keys = {"bk", "bk2"};
        join.probe_keys = {"k", "k2"};
      }
      const std::string label = std::string(c.name) + " " + kind_name_of(kind);
      std::vector<LevelTableKind> kinds;
      const JoinProbeSinkConfig config = chain_config(probe, {join}, &kinds);
      ASSERT_EQ(kinds.size(), 1u) << label;
      EXPECT_EQ(kinds[0], c.levels[static_cast<size_t>(kind)]) << label;
      EXPECT_EQ(config.levels[0]->packed, c.keys == 2) << label;
      EXPECT_EQ(sorted_row_texts(row_tokens(run_probe_sink(probe, config, 3))), sorted_row_texts(row_tokens(run_reference(probe, {join}))))
          << label;
    }
  }
}

TEST(JoinProbeSink, SecondLevelProbesAColumnTheFirstAdded) {
  const ProbeTable probe = probe_table();
  for (const JoinKind first : {JoinKind::Inner, JoinKind::Left}) {
    for (const JoinKind second : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
      // A hashed level then a dense one, or the other way round.
      const bool stats = first == JoinKind::Left;
      const Join one{build_table(stats, false), {"bk"}, {"k"}, first};
      const Join two{second_build(!stats, false), {"c"}, {"w"}, second};
      const std::string label = std::string(kind_name_of(first)) + " then " + kind_name_of(second);
      const JoinProbeSinkConfig config = chain_config(probe, {one, two});
      ASSERT_EQ(config.levels.size(), 2u) << label;
      EXPECT_EQ(sorted_row_texts(row_tokens(run_probe_sink(probe, config, 2))), sorted_row_texts(row_tokens(run_reference(probe, {one, two}))))
          << label;
    }
  }
}

// Inner joins on unique keys that every probe row meets once: the output is the probe rows in
// order with the build columns appended, whatever worker read which morsel.
TEST(JoinProbeSink, PlainSinkKeepsMorselOrder) {
  Rows<int64_t> k;
  for (int64_t i = 0; i < 50'000; ++i) k.push_back((i * 17) % 200);
  const ProbeTable probe{{probe_ints(k)}, {"k"}};
  for (const bool stats : {false, true}) {
    const Join join{second_build(stats, true), {"c"}, {"k"}, JoinKind::Left};
    const JoinProbeSinkConfig config = chain_config(probe, {join});
    const std::vector<CellRef> columns = run_probe_sink(probe, config, 4);
    WorkersFor serial(1);
    EXPECT_EQ(row_tokens(columns), row_tokens(run_reference(probe, {join}))) << stats;
  }
}

// Build rows 5, 9 and 12 hold key 7: each probe row with that key meets them highest first.
TEST(JoinProbeSink, ChainsOfOneKeyListHighestBuildRowFirst) {
  for (const bool stats : {true, false}) {
    Rows<int64_t> bk, id;
    for (int64_t i = 0; i < 20; ++i) {
      bk.push_back(i == 5 || i == 9 || i == 12 ? 7 : 100 + i);
      id.push_back(i);
    }
    const ProbeTable build{{probe_ints(bk, stats), probe_ints(id)}, {"bk", "id"}};
    const ProbeTable probe{{probe_ints({7, 3, 7})}, {"k"}};
    std::vector<LevelTableKind> kinds;
    const JoinProbeSinkConfig config = chain_config(probe, {Join{build, {"bk"}, {"k"}, JoinKind::Inner}}, &kinds);
    EXPECT_EQ(kinds[0], stats ? LevelTableKind::Dense : LevelTableKind::Hashed);
    const std::vector<CellRef> columns = run_probe_sink(probe, config, 1);
    const std::vector<std::string> expected = {"I7 I12 ", "I7 I9 ", "I7 I5 ", "I7 I12 ", "I7 I9 ", "I7 I5 "};
    EXPECT_EQ(row_tokens(columns), expected) << stats;
  }
}

// Probe keys in every encoded form, and a null constant, match as the same values in flat lanes.
TEST(JoinProbeSink, ProbeKeysInEveryFormMatchAlike) {
  Rows<int64_t> spread, runs, same, sequence, id;
  for (int64_t i = 0; i < 2500; ++i) {
    spread.push_back(i % 17 == 0 ? std::nullopt : std::optional<int64_t>((i * 7) % 120));
    runs.push_back(i / 40 % 120);
    same.push_back(42);
    sequence.push_back(i * 3 - 600);
    id.push_back(i);
  }
  struct Case {
    Fixture fixture;
    const Rows<int64_t>* rows;
  };
  const Case cases[] = {{Fixture::For, &spread},     {Fixture::Dict, &spread},    {Fixture::Delta, &runs},
                        {Fixture::Rle, &runs},        {Fixture::Constant, &same},  {Fixture::Sequence, &sequence}};
  for (const Case& c : cases) {
    const ProbeTable probe{{testing::int_fixture(c.fixture, *c.rows, {}), probe_ints(id)}, {"k", "row"}};
    for (const bool stats : {false, true}) {
      const Join join{build_table(stats, false), {"bk"}, {"k"}, JoinKind::Left};
      EXPECT_EQ(sorted_row_texts(row_tokens(run_probe_sink(probe, chain_config(probe, {join}), 2))),
                sorted_row_texts(row_tokens(run_reference(probe, {join}))))
          << testing::fixture_name(c.fixture) << stats;
    }
  }
  const ProbeTable nulls{{make_null_constant(Kind::Int, 2000), probe_ints(Rows<int64_t>(2000, 1))}, {"k", "row"}};
  for (const JoinKind kind : {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::Anti}) {
    const Join join{build_table(false, false), {"bk"}, {"k"}, kind};
    const std::vector<CellRef> columns = run_probe_sink(nulls, chain_config(nulls, {join}), 2);
    const bool keeps = kind == JoinKind::Left || kind == JoinKind::Anti;
    EXPECT_EQ(columns[0]->lanes, keeps ? 2000u : 0u) << kind_name_of(kind);
  }
}

// A batch with a selection: only the selected rows are probed, and the batch's columns come back
// compacted to them.
TEST(JoinProbeSink, SelectionPicksTheProbedRows) {
  const ProbeTable build = second_build(true, true);
  const ProbeTable probe{{probe_ints({0, 3, 4, 6, 9, 12}), probe_ints({10, 11, 12, 13, 14, 15})}, {"k", "row"}};
  const JoinProbeSinkConfig config = chain_config(probe, {Join{build, {"c"}, {"k"}, JoinKind::Inner}});
  Batch batch;
  for (const CellRef& column : probe.columns) batch.columns.emplace_back(ColumnRef::of_cell(column));
  batch.rows = 6;
  batch.selection = BlockVector<uint32_t>{1, 2, 4, 5};
  ProbeScratch scratch;
  Result<ProbedBatch> probed = joinprobe_probe_batch(config.levels, std::move(batch), scratch);
  ASSERT_TRUE(probed.ok());
  ASSERT_EQ(probed->rows, 3u);
  std::vector<CellRef> columns;
  for (const VectorRef& vector : probed->columns) columns.push_back(vector_into_column(*vector));
  const std::vector<std::string> expected = {"I3 I11 I1000 ", "I9 I14 I3000 ", "I12 I15 I4000 "};
  EXPECT_EQ(row_tokens(columns), expected);
}

// --- Level choice --------------------------------------------------------------------------------

TEST(JoinProbeLevel, LevelVariants) {
  const auto level_of = [](std::vector<CellRef> columns, std::vector<size_t> keys, std::vector<size_t> outputs,
                           JoinKind kind) -> std::optional<LevelTableKind> {
    LevelBuild level = keys.size() == 1
                           ? joinprobe_build_one_int_key(columns, keys[0], outputs, 0, kind)
                           : joinprobe_build_two_int_keys(columns, keys[0], keys[1], outputs, 0, 1, kind);
    EXPECT_TRUE(level.ok());
    if (!level.ok() || !*level) return std::nullopt;
    return (*level)->table_kind();
  };
  using L = LevelTableKind;
  // Keys 1, 2, 3 with statistics: an inner join without build columns is a bitmap; 1, 1, 2 repeat.
  EXPECT_EQ(level_of({probe_ints({1, 2, 3}, true)}, {0}, {}, JoinKind::Inner), L::Bitmap);
  EXPECT_EQ(level_of({probe_ints({1, 1, 2}, true)}, {0}, {}, JoinKind::Inner), L::Dense);
  // A constant key column (range 0) of 100 rows is dense.
  EXPECT_EQ(level_of({testing::int_fixture(Fixture::Constant, Rows<int64_t>(100, 10), {}), probe_ints(Rows<int64_t>(100, 1))},
                     {0}, {1}, JoinKind::Inner),
            L::Dense);
  // range = 16 x rows is not dense (strict bound); one less is.
  Rows<int64_t> wide{0, 160};
  for (int i = 0; i < 8; ++i) wide.push_back(5);
  EXPECT_EQ(level_of({probe_ints(wide, true)}, {0}, {0}, JoinKind::Inner), L::Hashed);
  wide[1] = 159;
  EXPECT_EQ(level_of({probe_ints(wide, true)}, {0}, {0}, JoinKind::Inner), L::Dense);
  // An all-null key column has no range: hashed.
  EXPECT_EQ(level_of({probe_ints({std::nullopt, std::nullopt})}, {0}, {}, JoinKind::Semi), L::Hashed);
  // Two keys over full 64-bit ranges: two-word level without a filter.
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(level_of({probe_ints({lo, hi}), probe_ints({lo, hi})}, {0, 1}, {}, JoinKind::Inner), L::HashedPair);
  // One key column without any valid row: not packed.
  EXPECT_EQ(level_of({probe_ints({std::nullopt, std::nullopt}), probe_ints({1, 2})}, {0, 1}, {}, JoinKind::Inner), L::HashedPair);
  // Float, Bool and Str keys are declined; a Table output column is "type mismatch".
  EXPECT_FALSE(level_of({testing::float_rows_column({1.0, 2.0})}, {0}, {}, JoinKind::Inner).has_value());
  EXPECT_FALSE(level_of({testing::str_column({"a", "b"})}, {0}, {}, JoinKind::Inner).has_value());
  EXPECT_FALSE(level_of({probe_ints({1, 2}), testing::float_rows_column({1.0, 2.0})}, {0, 1}, {}, JoinKind::Inner).has_value());
}

TEST(JoinProbeLevel, OutputFormsArePreparedBeforeTheProbe) {
  // Two levels, three output columns: the forms are built on the pool before any morsel, text
  // whose strings mostly differ as views, text that repeats as dictionary codes.
  const uint64_t rows = 4096;
  Rows<int64_t> keys(rows);
  Rows<std::string> distinct(rows), repeating(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    keys[row] = static_cast<int64_t>(row);
    distinct[row] = "comment number " + std::to_string(row % 2000) + " of the build side";
    repeating[row] = "status " + std::to_string(row % 5) + " of the build side";
  }
  const std::vector<CellRef> first{probe_ints(keys, true), testing::str_fixture(Fixture::Views, distinct, {})};
  const std::vector<CellRef> second{probe_ints(keys, true), testing::str_fixture(Fixture::Views, repeating, {}),
                                    probe_ints(keys)};
  WorkersFor scope(4);
  ProbeLevels levels;
  const auto add = [&levels](LevelBuild level) {
    ASSERT_TRUE(level.ok() && *level);
    levels.push_back(std::move(level).value());
  };
  add(joinprobe_build_one_int_key(first, 0, std::vector<size_t>{1}, 0, JoinKind::Inner));
  add(joinprobe_build_one_int_key(second, 0, std::vector<size_t>{1, 2}, 0, JoinKind::Left));
  ASSERT_EQ(levels.size(), 2u);
  prepare_level_outputs(levels);
  for (const auto& level : levels) {
    for (const auto& column : level->output_columns) EXPECT_TRUE(column->prepared());
  }
  EXPECT_TRUE(std::holds_alternative<GatherViewStrs>(levels[0]->output_columns[0]->gather_form()));
  EXPECT_TRUE(std::holds_alternative<GatherDictCodes>(levels[1]->output_columns[0]->gather_form()));
}

TEST(JoinProbeLevel, StatisticsThatUnderstateTheKeysDecline) {
  CellRef lying = probe_ints({1, 2, 40}, true);
  set_cell_stats(lying.get(), 1, 3);
  for (const JoinKind kind : {JoinKind::Inner, JoinKind::Semi}) {
    LevelBuild level = joinprobe_build_one_int_key({&lying, 1}, 0, {}, 0, kind);
    ASSERT_TRUE(level.ok());
    EXPECT_FALSE(*level);
  }
  const CellRef table_column = named_table(std::vector<std::string>{"a"}, {probe_ints({1})}).value();
  LevelBuild level = joinprobe_build_one_int_key(std::vector<CellRef>{probe_ints({1}), table_column}, 0,
                                                 std::vector<size_t>{1}, 0, JoinKind::Inner);
  ASSERT_FALSE(level.ok());
  EXPECT_EQ(level.error().to_string(), "type mismatch");
}

// Keys packed with a shift of 64 (the second key spans 64 bits, the first is constant): probe keys
// outside either range never match, and an anti join keeps them.
TEST(JoinProbeLevel, PackedRangesAtTheirEdges) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  const ProbeTable build{{probe_ints({5, 5, 5}), probe_ints({lo, 0, hi}), probe_ints({1, 2, 3})}, {"a", "b", "v"}};
  const ProbeTable probe{{probe_ints({5, 5, 5, 4, 6, 5, std::nullopt}), probe_ints({lo, hi, 1, 0, 0, 0, 0})}, {"x", "y"}};
  for (const JoinKind kind : {JoinKind::Inner, JoinKind::Anti}) {
    const Join join{build, {"a", "b"}, {"x", "y"}, kind};
    const JoinProbeSinkConfig config = chain_config(probe, {join});
    ASSERT_EQ(config.levels.size(), 1u);
    EXPECT_TRUE(config.levels[0]->packed);
    EXPECT_EQ(config.levels[0]->shift, 64u);
    EXPECT_EQ(sorted_row_texts(row_tokens(run_probe_sink(probe, config, 1))), sorted_row_texts(row_tokens(run_reference(probe, {join}))));
  }
  // Ranges 0..1000 and 0..7 pack with a shift of 3.
  Rows<int64_t> a, b;
  for (int64_t i = 0; i <= 1000; ++i) {
    a.push_back(i);
    b.push_back(i % 8);
  }
  LevelBuild level = joinprobe_build_two_int_keys(std::vector<CellRef>{probe_ints(a), probe_ints(b)}, 0, 1, {}, 0, 1,
                                                  JoinKind::Inner);
  ASSERT_TRUE(level.ok() && *level);
  EXPECT_TRUE((*level)->packed);
  EXPECT_EQ((*level)->shift, 3u);
  EXPECT_TRUE((*level)->has_bloom());
}

// A filter that rejects a tenth of 100,000 probe keys switches itself off; one that rejects 30%
// stays on.
TEST(JoinProbeLevel, BloomSwitchesOffWhenItRejectsTooLittle) {
  Rows<int64_t> build_keys;
  for (int64_t i = 0; i < 10'000; ++i) build_keys.push_back(i * 7);
  for (const int absent_percent : {10, 30}) {
    Rows<int64_t> k;
    for (int64_t i = 0; i < 100'000; ++i) k.push_back(i % 100 < absent_percent ? i * 7 + 3 : (i % 10'000) * 7);
    const ProbeTable probe{{probe_ints(k)}, {"k"}};
    const Join join{ProbeTable{{probe_ints(build_keys)}, {"bk"}}, {"bk"}, {"k"}, JoinKind::Semi};
    const JoinProbeSinkConfig config = chain_config(probe, {join});
    ASSERT_TRUE(config.levels[0]->has_bloom());
    EXPECT_EQ(config.levels[0]->bloom_enabled.load(), 1);
    const std::vector<CellRef> columns = run_probe_sink(probe, config, 1);
    EXPECT_EQ(columns[0]->lanes, 100'000u - 1'000u * absent_percent);
    EXPECT_GT(config.levels[0]->bloom_probes.load(), BLOOM_SWITCH_OFF_TESTS);
    EXPECT_EQ(config.levels[0]->bloom_enabled.load(), absent_percent == 10 ? 0 : 1) << absent_percent;
  }
}

// --- Fused sinks ---------------------------------------------------------------------------------

// An inner join followed by a filter (w > 30), fed into a global aggregate and into a vectorised
// group-by on k2: each equals the same aggregate over the materialised, filtered join.
TEST(JoinProbeFused, AggregatesEqualTheAggregateOfTheJoin) {
  const ProbeTable probe = probe_table();
  const Join join{build_table(false, true), {"bk"}, {"k"}, JoinKind::Inner};
  const std::vector<CellRef> joined = run_reference(probe, {join});
  const std::vector<std::string> names = {"k", "k2", "row", "bk2", "w", "f", "s"};
  ASSERT_EQ(joined.size(), names.size());
  Schema schema;
  std::vector<Kind> kinds;
  for (size_t column = 0; column < names.size(); ++column) {
    schema.push_back({names[column], joined[column]->kind});
    kinds.push_back(joined[column]->kind);
  }

  // The reference: per k2 the sum of w and the count of rows, and over all rows max(f), of the
  // joined rows with w > 30.
  const BlockVector<Value> k2 = column_to_values(joined[1].get());
  const BlockVector<Value> w = column_to_values(joined[4].get());
  const BlockVector<Value> f = column_to_values(joined[5].get());
  std::map<int64_t, std::pair<int64_t, int64_t>> groups;
  int64_t total = 0, count = 0;
  std::optional<double> largest;
  for (size_t row = 0; row < w.size(); ++row) {
    const int64_t weight = std::get<int64_t>(w[row].value);
    if (weight <= 30) continue;
    auto& group = groups[std::get<int64_t>(k2[row].value)];
    group.first += weight;
    group.second += 1;
    total += weight;
    count += 1;
    if (f[row].tag() == Value::Tag::Float) largest = std::max(largest.value_or(-1.0), std::get<double>(f[row].value));
  }
  ASSERT_GT(count, 0);

  const auto feed = [&] {
    JoinProbeFeed built;
    built.levels = std::move(chain_config(probe, {join}).levels);
    for (size_t column = 0; column < names.size(); ++column) built.output_indices.push_back(column);
    built.column_names = names;
    const Expr predicate(Expr::Cmp{CmpOp::Gt, box_expr(Expr::Col{"w"}), box_expr(Expr::Lit{LitValue::of_int(30)})});
    built.stages.push_back({});
    built.stages[0].push_back(MapStep{MapStep::Filter{compile_programs(predicate, schema).value()}});
    return built;
  };
  const auto agg = [&](AggTag tag, const char* column) {
    return plan_aggregate(build_agg_expr(AggOp{tag, 0.0}, Expr(Expr::Col{column})), schema).value();
  };
  const auto source = [&] { return build_table_source({named_table(probe.names, probe.columns).value()}, probe.names).value(); };
  OpCounters counters;

  JoinProbeGlobalAggConfig global{build_globalagg_layout({agg(AggTag::Sum, "w"), agg(AggTag::Count, "row"),
                                                          agg(AggTag::Max, "f")},
                                                         kinds, counters)
                                      .value(),
                                  feed()};
  {
    StepContext step_context;
    QueryContext context;
    Result<std::vector<CellRef>> row = run_pipeline_join_probe_globalagg(*source(), step_context, context, 3, global);
    ASSERT_TRUE(row.ok());
    const std::vector<std::string> expected = {"I" + std::to_string(total) + " I" + std::to_string(count) + " " +
                                               testing::value_token(Value{*largest}) + " "};
    EXPECT_EQ(row_tokens(*row), expected);
  }

  std::vector<AggSpec> aggs = {agg(AggTag::Sum, "w"), agg(AggTag::Count, "row")};
  std::vector<AggKernel> kernels;
  for (const AggSpec& spec : aggs) {
    const std::optional<VecAggChoice> kernel = vec_agg_kernel_for(spec.op, Kind::Int, std::nullopt, false);
    ASSERT_TRUE(kernel);
    kernels.push_back({static_cast<uint8_t>(kernel->kernel), kernel->parameter});
  }
  JoinProbeGroupVecConfig grouped{
      make_group_vec_plan({compile_programs(Expr(Expr::Col{"k2"}), schema).value()}, std::move(aggs), {Kind::Int},
                          std::move(kernels), std::nullopt, counters),
      feed()};
  StepContext step_context;
  QueryContext context;
  Result<std::vector<CellRef>> columns = run_pipeline_join_probe_group_vec(*source(), step_context, context, 3, grouped);
  ASSERT_TRUE(columns.ok());
  std::vector<std::string> expected;
  for (const auto& [key, group] : groups) {
    expected.push_back("I" + std::to_string(key) + " I" + std::to_string(group.first) + " I" +
                       std::to_string(group.second) + " ");
  }
  EXPECT_EQ(sorted_row_texts(row_tokens(*columns)), sorted_row_texts(expected));
}

// --- Assembly ------------------------------------------------------------------------------------

TEST(JoinProbeSink, AssemblyOrdersPiecesAndSharesBlocks) {
  JoinProbeSinkConfig config;
  config.output_indices = {0, 0};
  config.output_kinds = {Kind::Int, Kind::Int};
  // No piece at all: an empty cell of each kind.
  std::vector<CellRef> empty = joinprobe_assemble_output(config, BlockVector<JoinProbeState>(3));
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0]->lanes, 0u);
  for (const size_t count : {size_t{1}, size_t{20}, size_t{21}}) {
    BlockVector<JoinProbeState> states(3);
    for (size_t piece = 0; piece < count; ++piece) {
      // Pieces pushed by workers in a scrambled morsel order; piece 0 is a Directory of two blocks.
      const uint64_t seq = (piece * 11) % count;
      CellRef cell = probe_ints({static_cast<int64_t>(seq)});
      if (seq == 0) cell = testing::directory_of(Kind::Int, {probe_ints({0}), probe_ints({std::nullopt})}, true);
      states[piece % 3].pieces.push_back(ProbePiece{seq, cell->lanes, {cell, cell}});
    }
    const std::vector<CellRef> columns = joinprobe_assemble_output(config, std::move(states));
    ASSERT_EQ(columns.size(), 2u);
    std::vector<std::string> expected = {"I0 I0 ", "N N "};
    for (size_t seq = 1; seq < count; ++seq) expected.push_back("I" + std::to_string(seq) + " I" + std::to_string(seq) + " ");
    EXPECT_EQ(row_tokens(columns), expected) << count;
    EXPECT_TRUE((columns[0]->attrs & HAS_NULLS) != 0);
  }
  // Exactly one non-empty block: the block itself.
  BlockVector<JoinProbeState> states(1);
  CellRef only = probe_ints({4, 5});
  states[0].pieces.push_back(ProbePiece{3, 2, {only, only}});
  EXPECT_EQ(joinprobe_assemble_output(config, std::move(states))[0].get(), only.get());
}

}  // namespace
}  // namespace tarvik
