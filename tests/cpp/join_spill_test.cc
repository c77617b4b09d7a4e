// The spill join: equal to the in-memory join as a multiset for the four kinds, the budget
// boundary of execute_join, the partition of key tuples against golden numbers from the pure-Python
// SipHash-1-3 beside this file (join_spill_golden.py), the budget-sized writes, the check of tables
// read back, and the spill directory and the kept keys' charge gone after success, failure and cancel.
#include "exec/join/join_spill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "exec/join/join.h"
#include "io/native_write.h"
#include "join_reference.h"
#include "keyed_hash.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "runtime.h"
#include "spill.h"
#include "value_tokens.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using join_test::ALL_KINDS;
using Row = std::vector<std::string>;
using testing::entries_of;
using testing::value_token;

// The output's rows as tokens, sorted: the join's rows as a multiset.
std::vector<Row> row_multiset(const JoinOutput& output) {
  std::vector<Row> rows;
  for (const CellRef& column : output.columns) {
    const BlockVector<Value> values = column_to_values(column.get());
    if (rows.empty()) rows.resize(values.size());
    EXPECT_EQ(values.size(), rows.size());
    for (size_t row = 0; row < std::min(values.size(), rows.size()); ++row) rows[row].push_back(value_token(values[row]));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

struct SpillFrame {
  std::vector<std::string> names;
  std::vector<CellRef> columns;
  JoinSide side() const { return JoinSide{columns, names}; }
};

// `rows` rows: an Int key over `domain` values and a Str key over three (about one in twelve of
// each null), then the row number and a Float payload.
SpillFrame random_frame(std::mt19937_64& random, uint64_t rows, uint64_t domain, const std::string& prefix) {
  IntBuilder key = new_int_builder(Kind::Int);
  StrBuilder text = new_str_builder();
  IntBuilder number = new_int_builder(Kind::Int);
  FloatBuilder payload = new_float_builder();
  for (uint64_t row = 0; row < rows; ++row) {
    random() % 12 == 0 ? push_int_null(key) : push_int(key, static_cast<int64_t>(random() % domain));
    if (random() % 12 == 0) {
      push_str_null(text);
    } else {
      const std::string value = "text-" + std::to_string(random() % 3);
      push_str(text, value.data(), value.size());
    }
    push_int(number, static_cast<int64_t>(row));
    push_float(payload, static_cast<double>(row) * 0.5);
  }
  SpillFrame frame;
  frame.names = {prefix + "k", prefix + "s", "n", prefix + "v"};
  frame.columns = {build_int_vector(std::move(key)), build_str_vector(std::move(text)),
                   build_int_vector(std::move(number)), build_float_vector(std::move(payload))};
  return frame;
}

NamePairs key_pairs(size_t count) {
  NamePairs pairs = {{"lk", "rk"}, {"ls", "rs"}};
  pairs.resize(count);
  return pairs;
}

TEST(JoinSpill, EqualsTheInMemoryJoinAsAMultiset) {
  struct Case {
    const char* name;
    uint64_t left_rows;
    uint64_t right_rows;
    uint64_t domain;
    size_t keys;
  };
  const Case cases[] = {
      {"one key, few duplicates", 5'000, 3'000, 2'000, 1},
      {"one key, heavy duplicates", 600, 400, 12, 1},
      {"two keys", 1'500, 1'500, 40, 2},
      {"empty left", 0, 500, 10, 2},
      {"empty right", 700, 0, 10, 1},
  };
  std::mt19937_64 random(67);
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  for (const Case& c : cases) {
    const SpillFrame left = random_frame(random, c.left_rows, c.domain, "l");
    const SpillFrame right = random_frame(random, c.right_rows, c.domain, "r");
    for (const JoinKind kind : ALL_KINDS) {
      SCOPED_TRACE(::testing::Message() << c.name << " kind " << static_cast<int>(kind));
      QueryContext ctx;
      Result<JoinOutput> in_memory = join_in_memory(left.side(), right.side(), key_pairs(c.keys), kind, {}, ctx);
      Result<JoinOutput> spilled = spill_join(left.side(), right.side(), key_pairs(c.keys), kind, ctx);
      ASSERT_TRUE(in_memory.ok()) << in_memory.error().to_string();
      ASSERT_TRUE(spilled.ok()) << spilled.error().to_string();
      EXPECT_EQ(spilled->names, in_memory->names);
      EXPECT_EQ(spilled->columns.size(), in_memory->columns.size());
      EXPECT_EQ(row_multiset(*spilled), row_multiset(*in_memory));
      EXPECT_TRUE(entries_of(root.path()).empty()) << "the spill directory is removed";
    }
  }
}

TEST(JoinSpill, AnEstimateOverTheBudgetByOneByteSpills) {
  std::mt19937_64 random(5);
  const SpillFrame left = random_frame(random, 300, 1'000, "l");
  const SpillFrame right = random_frame(random, 600, 1'000, "r");
  const uint64_t estimate = join_memory_estimate(300, 600, 1);
  for (const JoinKind kind : ALL_KINDS) {
    QueryContext ctx;
    Result<JoinOutput> expected = join_in_memory(left.side(), right.side(), key_pairs(1), kind, {}, ctx);
    ASSERT_TRUE(expected.ok());
    for (const uint64_t budget : {estimate, estimate - 1}) {
      testing::BudgetFor scope(budget);
      const uint64_t spills_before = runtime().spill_counter.load();
      // A row limit reaches the in-memory join and is dropped by the spill join.
      Result<JoinOutput> joined = execute_join(left.side(), right.side(), key_pairs(1), kind, 1, ctx);
      ASSERT_TRUE(joined.ok()) << joined.error().to_string();
      const bool spilled = runtime().spill_counter.load() != spills_before;
      EXPECT_EQ(spilled, budget < estimate) << budget;
      if (spilled) {
        EXPECT_EQ(row_multiset(*joined), row_multiset(*expected));
      } else {
        EXPECT_LE(joined->columns[0]->lanes, std::max<uint64_t>(1, expected->columns[0]->lanes));
      }
    }
  }
}

// The expected partitions are join_spill_golden.py's output for the same tuples.
TEST(JoinSpill, KeyTuplesGoToTheGoldenPartitions) {
  using V = decltype(Value::value);
  const auto i = [](int64_t v) { return Value{V(std::in_place_index<0>, v)}; };
  const auto f = [](double v) { return Value{V(std::in_place_index<1>, v)}; };
  const auto b = [](bool v) { return Value{V(std::in_place_index<2>, v)}; };
  const auto s = [](std::string_view v) { return Value{V(std::in_place_index<3>, BlockString(v.begin(), v.end()))}; };
  const Value null{V(std::in_place_index<4>)};
  const std::vector<std::vector<Value>> keys = {
      {i(1)},
      {i(-1)},
      {f(0.0)},
      {f(-0.0)},
      {f(std::bit_cast<double>(uint64_t{0x7FF8000000000000}))},
      {b(true)},
      {b(false)},
      {s("")},
      {s("ab")},
      {s("a\xff")},
      {null},
      {i(1), f(1.0)},
      {i(7), s("k"), null, f(2.5)},
      {null, null},
  };
  const std::vector<uint64_t> golden = {26, 24, 26, 19, 30, 1, 27, 15, 9, 19, 17, 10, 2, 26};
  ASSERT_EQ(keys.size(), golden.size());
  std::string scratch;
  for (size_t index = 0; index < keys.size(); ++index) {
    EXPECT_EQ(join_spill_partition(keys[index], scratch), golden[index]) << "tuple " << index;
  }
}

// The rows hashed side by side give each row's own hash, at every word count and at row counts
// on both sides of the rows taken at once.
TEST(JoinSpill, WordColumnsHashAsEachRowAlone) {
  std::mt19937_64 random(5);
  for (const size_t width : {1, 2, 3, 6}) {
    for (const size_t rows : {0, 1, 7, 8, 9, 16, 1'003}) {
      std::vector<uint64_t> words(width * rows);
      for (uint64_t& word : words) word = random();
      std::vector<uint64_t> hashes(rows);
      siphash13_word_columns(SipKey{0, 0}, words, width, hashes);
      std::vector<uint64_t> row_words(width);
      for (size_t row = 0; row < rows; ++row) {
        for (size_t word = 0; word < width; ++word) row_words[word] = words[word * rows + row];
        ASSERT_EQ(hashes[row], siphash13_words(SipKey{0, 0}, row_words)) << width << " words, row " << row << " of " << rows;
      }
    }
  }
}

// One key value, so every row of a side reaches one partition.
SpillFrame constant_key_frame(uint64_t rows) {
  IntBuilder key = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) push_int(key, 1);
  SpillFrame frame;
  frame.names = {"lk"};
  frame.columns = {build_int_vector(std::move(key))};
  return frame;
}

// Every row lands in the partition of its key values, whether the keys are integers of any kind
// (hashed without making values) or include text; past a chunk's rows too.
TEST(JoinSpill, SpilledRowsGoToThePartitionOfTheirKeyValues) {
  testing::TempDir root;
  std::mt19937_64 random(9);
  SpillFrame frame = random_frame(random, JOIN_SPILL_CHUNK_ROWS + 4'465, 50'000, "l");
  IntBuilder days = new_int_builder(Kind::Date);
  for (uint64_t row = 0; row < frame.columns[0]->lanes; ++row) {
    random() % 10 == 0 ? push_int_null(days) : push_int(days, static_cast<int64_t>(random() % 40) - 20);
  }
  frame.columns.push_back(build_int_vector(std::move(days)));
  std::vector<BlockVector<Value>> values;
  for (const CellRef& column : frame.columns) values.push_back(column_to_values(column.get()));
  const std::vector<std::vector<size_t>> key_sets = {{0}, {4, 0}, {0, 1}, {4}};
  for (size_t set = 0; set < key_sets.size(); ++set) {
    const std::vector<size_t>& keys = key_sets[set];
    const std::string directory = root / ("keys-" + std::to_string(set));
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    QueryContext ctx;
    Result<JoinSpillSide> side = spill_join_side(frame.columns, keys, directory, 0, ctx);
    ASSERT_TRUE(side.ok());
    uint64_t seen = 0;
    std::string scratch;
    std::vector<Value> key(keys.size());
    for (uint64_t partition = 0; partition < JOIN_SPILL_PARTITIONS; ++partition) {
      if (!(*side)[partition]) continue;
      Result<BlockVector<uint64_t>> rows = read_spill_partition(*(*side)[partition], frame.columns[0]->lanes);
      ASSERT_TRUE(rows.ok());
      for (const uint64_t row : *rows) {
        for (size_t index = 0; index < keys.size(); ++index) key[index] = values[keys[index]][row];
        ASSERT_EQ(join_spill_partition(key, scratch), partition) << "key set " << set << ", row " << row;
      }
      seen += rows->size();
    }
    EXPECT_EQ(seen, frame.columns[0]->lanes) << "key set " << set;
  }
}

TEST(JoinSpill, PartitionsAreWrittenInBudgetSizedPiecesAndReadBackChecked) {
  testing::TempDir root;
  std::string scratch;
  const Value one{decltype(Value::value)(std::in_place_index<0>, int64_t{1})};
  const uint64_t partition = join_spill_partition(std::span(&one, 1), scratch);
  const std::vector<size_t> key = {0};
  // The budget whose share gives `flush` rows per partition write.
  const auto budget_of = [](uint64_t flush) {
    return flush * sizeof(int64_t) * JOIN_SPILL_PARTITIONS * JOIN_SPILL_FLUSH_BUDGET_SHARE;
  };
  struct Case {
    uint64_t budget;
    uint64_t rows;
    uint64_t writes;
  };
  const Case cases[] = {
      {budget_of(JOIN_SPILL_MIN_FLUSH_ROWS), 4'096, 1},
      {budget_of(JOIN_SPILL_MIN_FLUSH_ROWS), 4'097, 2},
      {budget_of(JOIN_SPILL_MIN_FLUSH_ROWS) / 4, 8'193, 3},  // never below the least write
      {budget_of(10'000), 30'000, 3},
      {budget_of(10'000), 30'001, 4},
  };
  for (const Case& test : cases) {
    const uint64_t rows = test.rows;
    const std::string directory = root / ("rows-" + std::to_string(rows) + "-" + std::to_string(test.budget));
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const SpillFrame frame = constant_key_frame(rows);
    QueryContext ctx;
    testing::BudgetFor scope(test.budget);
    Result<JoinSpillSide> side = spill_join_side(frame.columns, key, directory, 32, ctx);
    ASSERT_TRUE(side.ok());
    for (uint64_t other = 0; other < JOIN_SPILL_PARTITIONS; ++other) {
      EXPECT_EQ((*side)[other].has_value(), other == partition) << other;
    }
    const JoinSpillPartition& written = *(*side)[partition];
    EXPECT_EQ(written.path, spill_run_path(directory, 32 + partition));
    EXPECT_EQ(written.rows, rows);
    EXPECT_EQ(written.writes, test.writes) << rows << " rows under " << test.budget << ": one write, then appends";
    Result<BlockVector<uint64_t>> read = read_spill_partition(written, rows);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->size(), rows);
    EXPECT_EQ(read->back(), rows - 1);

    // What was written does not match what is read: a row past the input, a row count the
    // manifest does not hold.
    for (const uint64_t input_rows : {rows - 1, rows}) {
      JoinSpillPartition recorded = written;
      if (input_rows == rows) recorded.rows = rows + 1;
      Result<BlockVector<uint64_t>> corrupt = read_spill_partition(recorded, input_rows);
      ASSERT_FALSE(corrupt.ok());
      EXPECT_EQ(corrupt.error().to_string(), "format error: spill run corrupt");
    }
  }

  // A table without the "idx" column, and ids that descend.
  auto write_ids = [&](const char* name, std::string_view column, std::vector<int64_t> ids) {
    IntBuilder builder = new_int_builder(Kind::Int);
    for (const int64_t id : ids) push_int(builder, id);
    std::vector<CellRef> columns;
    columns.push_back(build_int_vector(std::move(builder)));
    KernelResult<CellRef> table = table_from_columns({column}, std::move(columns));
    EXPECT_TRUE(table.ok());
    const std::string path = root / name;
    EXPECT_TRUE(write_native_table(table->get(), path).ok());
    return JoinSpillPartition{path, ids.size(), 1};
  };
  Result<BlockVector<uint64_t>> missing = read_spill_partition(write_ids("missing", "id", {0, 1}), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "format error: join spill missing idx");
  Result<BlockVector<uint64_t>> descending = read_spill_partition(write_ids("descending", "idx", {3, 1}), 10);
  ASSERT_FALSE(descending.ok());
  EXPECT_EQ(descending.error().to_string(), "format error: spill run corrupt");
}

// The one Int key's kept lists charge the budget while the join runs; the charge is given back
// with them on every way out.
TEST(JoinSpill, TheDirectoryAndTheKeysChargeAreGoneAfterSuccessFailureAndCancel) {
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  const SpillFrame left = constant_key_frame(5'000);
  SpillFrame right = constant_key_frame(3);
  right.names = {"rk"};
  const NamePairs keys = {{"lk", "rk"}};
  const uint64_t charged_before = runtime().charged_bytes.load();
  QueryContext ctx;
  Result<JoinOutput> joined = spill_join(left.side(), right.side(), keys, JoinKind::Inner, ctx);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->columns[0]->lanes, 15'000u);
  EXPECT_TRUE(entries_of(root.path()).empty());
  EXPECT_EQ(testing::mappings_under(root.path()), 0u) << "no cache keeps the removed tables mapped";
  EXPECT_EQ(runtime().charged_bytes.load(), charged_before);

  fail_native_column_after(1);  // the left partition's first write goes through, its append fails
  Result<JoinOutput> failed = spill_join(left.side(), right.side(), keys, JoinKind::Inner, ctx);
  fail_native_column_after(-1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string().rfind("io error", 0), 0u) << failed.error().to_string();
  EXPECT_TRUE(entries_of(root.path()).empty());
  EXPECT_EQ(runtime().charged_bytes.load(), charged_before);

  QueryContext cancelled;
  cancelled.cancel.store(1);
  Result<JoinOutput> stopped = spill_join(left.side(), right.side(), keys, JoinKind::Left, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "query cancelled");
  EXPECT_TRUE(entries_of(root.path()).empty());
  EXPECT_EQ(runtime().charged_bytes.load(), charged_before);

  // A join without key pairs is refused before any directory is made.
  const uint64_t spills_before = runtime().spill_counter.load();
  Result<JoinOutput> keyless = spill_join(left.side(), right.side(), {}, JoinKind::Inner, ctx);
  ASSERT_FALSE(keyless.ok());
  EXPECT_EQ(keyless.error().to_string(), "type mismatch");
  EXPECT_EQ(runtime().spill_counter.load(), spills_before);
}

}  // namespace
}  // namespace tarvik
