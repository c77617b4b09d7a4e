// The spilling route of the eager group-by: equal to the serial route as a multiset at group limits
// 1, 7 and 10^6, the partition hash's byte stream, the 4,096-row flushes, the check of runs read
// back, and the spill directory gone after success, failure, exhaustion, a stop and cancellation.
#include "exec/group_spill.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <cstring>
#include <random>

#include "group_fixtures.h"
#include "io/native_write.h"
#include "kernel_columns.h"
#include "keyed_hash.h"
#include "kernels/table.h"
#include "native_fixtures.h"
#include "stop_message.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::GroupInput;
using testing::rows_of;
using testing::sorted_texts;

using testing::entries_of;

// Finds the partition of a lone Int key from the spill hash modulo the partition count.
// keys_per_partition and the test of run names rely on the route choosing partitions in the same
// way.
uint64_t partition_of(int64_t key) {
  std::string scratch;
  // The alternative is picked by index: 0 is Int here, and the byte stream test below uses 1 for
  // Float, 2 for Bool, 3 for Str and 4 for null.
  const Value value{decltype(Value::value)(std::in_place_index<0>, key)};
  return spill_partition_hash(std::span<const Value>(&value, 1), scratch) % GROUP_SPILL_PARTITIONS;
}

// The kind lists run parallel to the spec: key_kinds[i] belongs to spec.keys[i] and agg_kinds[i]
// to spec.aggs[i].
struct RouteArgs {
  GroupBySpec spec;
  std::vector<Kind> key_kinds;
  std::vector<Kind> agg_kinds;
};

// Gets the kinds by probing each key and input program against columns of the input's kinds. The
// results are taken with value() and no check, so the keys and aggregates passed in must type over
// the input.
RouteArgs route_args(const GroupInput& input, const std::vector<std::string>& keys, std::vector<AggSpec> aggs) {
  RouteArgs args{testing::group_spec(input, keys, std::move(aggs)), {}, {}};
  const std::vector<CellRef> probes = probe_columns_of(input.kinds());
  for (const KeySpec& key : args.spec.keys) args.key_kinds.push_back(probe_program_kind(key.program, probes).value());
  for (const AggSpec& agg : args.spec.aggs) args.agg_kinds.push_back(probe_program_kind(agg.input, probes).value());
  return args;
}

// Runs the route with an estimate of 0 groups in the argument after the limit, which leaves the
// partitions uncut. The sub-partition test passes a huge estimate there instead.
Result<std::vector<CellRef>> spill(const GroupInput& input, const RouteArgs& args, uint64_t limit,
                                   QueryContext& context) {
  return group_by_spill(input.columns, args.spec.keys, args.spec.aggs, args.key_kinds, args.agg_kinds, limit, 0, context);
}

// Int keys chosen so that no partition holds more than `per_partition` of them, each repeated over
// the rows in a random order, with a Float and a Str value column.
GroupInput keys_per_partition(uint64_t per_partition, uint64_t key_count, uint64_t rows, uint32_t seed) {
  std::vector<int64_t> keys;
  std::vector<uint64_t> held(GROUP_SPILL_PARTITIONS, 0);
  // Takes candidates from 0 upwards and skips those whose partition is full. The loop ends only if
  // there is room for key_count keys: 7 per partition over 32 partitions gives 224 places, enough
  // for the 180 asked for.
  for (int64_t candidate = 0; keys.size() < key_count; ++candidate) {
    if (held[partition_of(candidate)] < per_partition) {
      held[partition_of(candidate)] += 1;
      keys.push_back(candidate);
    }
  }
  // The engine's sequence is fixed by the standard, and the draws are reduced with a plain modulo
  // rather than a library distribution, so a seed gives the same rows on every platform.
  std::mt19937 random(seed);
  testing::Rows<int64_t> key_rows;
  testing::Rows<double> values;
  std::vector<std::optional<std::string>> texts;
  for (uint64_t row = 0; row < rows; ++row) {
    key_rows.push_back(keys[random() % keys.size()]);
    // About one value in seven is null; the others are quarters from 0 to 24.75, which a double
    // holds exactly.
    values.push_back(random() % 7 == 0 ? std::nullopt : std::optional<double>(random() % 100 / 4.0));
    texts.push_back(random() % 9 == 0 ? std::nullopt : std::optional<std::string>("value " + std::to_string(random() % 50)));
  }
  FloatBuilder floats = new_float_builder();
  for (const auto& value : values) value ? push_float(floats, *value) : push_float_null(floats);
  return GroupInput{{"k", "v", "s"},
                    {testing::int_fixture(testing::Fixture::For, key_rows, {1500}), build_float_vector(std::move(floats)),
                     testing::str_column(texts)}};
}

// First and Last change if the rows of a group come back from disk in another order, Median needs
// all values of the group, and Corr reads two columns, one of them the key itself.
std::vector<AggSpec> value_aggregates(const GroupInput& input) {
  std::vector<AggSpec> aggs;
  aggs.push_back(testing::agg_spec(input, testing::agg_expr(AggTag::Median, "v")));
  aggs.push_back(testing::agg_spec(input, testing::agg_expr(AggTag::First, "s")));
  aggs.push_back(testing::agg_spec(input, testing::agg_expr(AggTag::Last, "v")));
  aggs.push_back(testing::agg_spec(input, build_alias_expr(build_corr_expr(testing::column_expr("k"),
                                                                           testing::column_expr("v")), "c")));
  return aggs;
}

// The route returns groups partition by partition rather than in the reference's order, so both
// sides are turned into row texts and sorted before the comparison.
TEST(GroupBySpill, EqualsTheSerialRouteAsAMultisetAtLimitsOneSevenAndAMillion) {
  testing::TempDir root;
  // Declared after the directory it points to, so it is undone before that directory goes away.
  testing::TmpdirOverride tmpdir(root.path());
  struct Case {
    uint64_t limit;
    GroupInput input;
    std::vector<std::string> keys;
    bool every_aggregate;
  };
  std::vector<Case> cases;
  // The limit counts the groups of one partition, not of the whole result: 20 groups pass under a
  // limit of 1 here, and 180 under a limit of 7 in the next case, because no partition holds more
  // than its limit.
  cases.push_back({1, keys_per_partition(1, 20, 5'000, 1), {"k"}, false});
  cases.push_back({7, keys_per_partition(7, 180, 5'000, 2), {"k"}, false});
  // With 3,000 rows a limit of a million groups cannot be reached, so this case and the next test
  // the mix of key kinds and aggregates rather than the limit.
  cases.push_back({1'000'000, testing::mixed_input(3'000, 3, 40), {"i", "s"}, true});
  cases.push_back({1'000'000, testing::mixed_input(3'000, 4), {"t", "f", "d"}, true});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.limit);
    const RouteArgs args = route_args(test.input, test.keys,
                                      test.every_aggregate ? testing::every_aggregate(test.input) : value_aggregates(test.input));
    QueryContext context;
    Result<std::vector<CellRef>> columns = spill(test.input, args, test.limit, context);
    ASSERT_TRUE(columns.ok()) << columns.error().to_string();
    EXPECT_EQ(sorted_texts(rows_of(*columns)), sorted_texts(testing::reference_group_by(test.input, args.spec)));
    // The key columns come first in the output and keep the kind found by probing.
    EXPECT_EQ((*columns)[0]->kind, args.key_kinds[0]);
  }
  // One key more in a partition that holds its limit already: exhaustion.
  GroupInput seven = keys_per_partition(7, 180, 5'000, 2);
  const RouteArgs args = route_args(seven, {"k"}, value_aggregates(seven));
  QueryContext context;
  // Same keys and rows as the case that passed with a limit of 7; just the limit differs, so the
  // error can be put down to it.
  Result<std::vector<CellRef>> exhausted = spill(seven, args, 6, context);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().to_string(), "memory budget exhausted");
  EXPECT_TRUE(entries_of(root.path()).empty());
}

// An input estimated at many more groups than the limit is cut into sub-partitions; its groups are
// put back in the order the route gives without them, on one worker and on several.
TEST(GroupBySpill, SubPartitionsKeepTheRowsAndOrderOfTheUnsplitRoute) {
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  testing::WorkersFor workers(4);
  for (const uint64_t rows : {uint64_t{5'000}, uint64_t{300'000}}) {
    SCOPED_TRACE(rows);
    const GroupInput input = testing::mixed_input(rows, 5, 4'000);
    const RouteArgs args = route_args(input, {"i", "s"}, testing::every_aggregate(input));
    QueryContext context;
    // The baseline: an estimate of 0 leaves the partitions whole.
    Result<std::vector<CellRef>> unsplit = group_by_spill(input.columns, args.spec.keys, args.spec.aggs, args.key_kinds,
                                                          args.agg_kinds, 1'000'000, 0, context);
    ASSERT_TRUE(unsplit.ok()) << unsplit.error().to_string();
    // The test supplies the directory itself, so the runs are still there to be counted after the
    // call.
    const std::string directory = root / ("split-" + std::to_string(rows));
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    // The estimate of a billion groups against a limit of a million is what forces the cut. The
    // true number of groups cannot exceed the row count, so the limit itself is not hit.
    Result<std::vector<CellRef>> split = group_by_spill_in(directory, input.columns, args.spec.keys, args.spec.aggs,
                                                           args.key_kinds, args.agg_kinds, 1'000'000, 1'000'000'000, context);
    ASSERT_TRUE(split.ok()) << split.error().to_string();
    // More runs than the 32 partitions of one worker: the partitions were cut.
    EXPECT_GT(entries_of(directory).size(), GROUP_SPILL_PARTITIONS);
    // These texts are not sorted, unlike in the test above, because the order of the groups is
    // part of what is compared.
    std::vector<std::string> want;
    for (const testing::GroupRow& row : rows_of(*unsplit)) want.push_back(testing::row_text(row));
    std::vector<std::string> got;
    for (const testing::GroupRow& row : rows_of(*split)) got.push_back(testing::row_text(row));
    EXPECT_EQ(got, want);
  }
}

// Builds the expected stream by hand for one value of each alternative. After two leading words,
// the second equal to the number of values, each value gives a word with its alternative's index
// and then its payload, if it has one.
TEST(GroupBySpill, PartitionHashByteStream) {
  std::vector<Value> key;
  key.push_back(Value{decltype(Value::value)(std::in_place_index<0>, int64_t{-2})});
  key.push_back(Value{decltype(Value::value)(std::in_place_index<4>)});
  key.push_back(Value{decltype(Value::value)(std::in_place_index<3>, BlockString("ab"))});
  key.push_back(Value{decltype(Value::value)(std::in_place_index<2>, true)});
  key.push_back(Value{decltype(Value::value)(std::in_place_index<1>, 1.5)});
  std::string expected;
  // Appends the eight bytes as they lie in memory, so the stream follows the byte order of the
  // machine.
  auto word = [&](uint64_t value) { expected.append(reinterpret_cast<const char*>(&value), 8); };
  word(0);
  word(5);
  word(0), word(static_cast<uint64_t>(int64_t{-2}));
  word(4);
  // No length is written for a text; its bytes are followed by a single 0xFF byte instead.
  word(3), expected += "ab", expected += '\xFF';
  word(2), expected += '\x01';
  // 0x3FF8000000000000 is the bit pattern of 1.5, so a Float is hashed by its bits and not by a
  // rounded or printed form.
  word(1), word(0x3FF8000000000000);
  std::string bytes;
  append_spill_key_bytes(bytes, key);
  EXPECT_EQ(bytes, expected);
  // The scratch buffer starts with text in it. If the hash appended without clearing it first,
  // these bytes would be hashed too and the next check would fail.
  std::string scratch = "left over";
  EXPECT_EQ(spill_partition_hash(key, scratch), siphash(SipKey{0, 0}, expected, 1, 3));
  // SipHash-1-3 is SipHash with one compression and three finalisation rounds: the 2-4 reference
  // vector (key 00..0f, empty message) pins the algorithm the rounds plug into.
  const SipKey reference{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  EXPECT_EQ(siphash(reference, "", 2, 4), 0x726fdb47dd0e0e31ULL);
  // Shows that the round counts are really used: a function that ignored them would return the
  // same hash twice.
  EXPECT_NE(siphash(reference, "", 1, 3), siphash(reference, "", 2, 4));
}

TEST(GroupBySpill, PartitionsWriteEvery4096RowsAndUnusedOnesLeaveNoRun) {
  testing::TempDir root;
  const std::vector<Kind> key_kinds = {Kind::Int};
  const std::vector<Kind> value_kinds = {Kind::Str};
  const SpillColumns columns = spill_columns(key_kinds, value_kinds);
  EXPECT_EQ(columns.names, (std::vector<std::string>{"k0", "v0"}));
  // The two sides of the boundary: 4,096 rows leave nothing for the end flush, 4,097 leave exactly
  // one row.
  for (const uint64_t rows : {4'096u, 4'097u}) {
    GroupSpillPartition partition = new_spill_partition(root / ("run-" + std::to_string(rows)), columns);
    for (uint64_t row = 0; row < rows; ++row) {
      const Value key{decltype(Value::value)(std::in_place_index<0>, static_cast<int64_t>(row))};
      const OptVal value = row % 3 == 0 ? OptVal() : OptVal(Val::of_str("row " + std::to_string(row)));
      ASSERT_TRUE(push_spill_row(partition, columns, std::span<const Value>(&key, 1), std::span<const OptVal>(&value, 1)).ok());
    }
    // Holds before the explicit flush in both cases, so the write came from the push of the
    // 4,096th row.
    EXPECT_EQ(partition.writes, 1u);
    ASSERT_TRUE(flush_spill_partition(partition, columns).ok());
    EXPECT_EQ(partition.writes, rows == 4'096 ? 1u : 2u);  // the end flush appends only what is left
    Result<std::vector<CellRef>> run = read_spill_run(partition.run_path, columns);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ((*run)[0]->lanes, rows);
    const std::vector<testing::GroupRow> read = rows_of(*run);
    // 4,000 is not a multiple of 3, so this row holds a text and not a null. The letters i and s
    // in the row text mark the kinds.
    EXPECT_EQ(testing::row_text(read[4'000]), "i4000|srow 4000|");
  }

  // One key: one partition holds every row, the other 31 leave nothing on disk.
  GroupInput input = keys_per_partition(1, 1, 5'000, 3);
  const RouteArgs args = route_args(input, {"k"}, value_aggregates(input));
  const std::string directory = root / "route";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  QueryContext context;
  Result<std::vector<CellRef>> columns_out = group_by_spill_in(directory, input.columns, args.spec.keys, args.spec.aggs,
                                                               args.key_kinds, args.agg_kinds, 1, 0, context);
  ASSERT_TRUE(columns_out.ok());
  // The lone key is 0, the first candidate tried. With an empty directory the run path starts with
  // a slash, which substr(1) removes to leave the bare file name.
  EXPECT_EQ(entries_of(directory), (std::vector<std::string>{spill_run_path("", partition_of(0)).substr(1)}));
}

TEST(GroupBySpill, RunsReadBackWithOtherColumnsAreFormatErrors) {
  testing::TempDir root;
  const std::vector<Kind> int_key = {Kind::Int};
  const std::vector<Kind> float_value = {Kind::Float};
  const SpillColumns expected = spill_columns(int_key, float_value);
  // Writes a run file with whatever names and columns it is given, using the spill option, so that
  // a readable run can differ from the expected columns in one respect at a time.
  auto write = [&](const std::string& name, std::vector<std::string_view> names, std::vector<CellRef> columns) {
    CellRef table = table_from_columns(names, std::move(columns)).value();
    NativeWriteOptions options;
    options.spill = true;
    EXPECT_TRUE(write_native_table(table.get(), root / name, options).ok());
    return root / name;
  };
  const CellRef ints = testing::int_fixture(testing::Fixture::Builder, {1, 2}, {});
  const CellRef floats = testing::float_rows_column({1.0, 2.0});
  const std::vector<std::string> runs = {
      write("missing", {"k0"}, {ints}),
      write("extra", {"k0", "k1", "v0"}, {ints, ints, floats}),
      write("kind", {"k0", "v0"}, {ints, ints}),
  };
  for (const std::string& run : runs) {
    Result<std::vector<CellRef>> read = read_spill_run(run, expected);
    ASSERT_FALSE(read.ok()) << run;
    EXPECT_EQ(read.error().to_string(), "format error: spill run " + run + " does not hold the columns it was written with");
  }
  // The counterpart: the same writer with the right names and kinds gives a run that reads, so the
  // errors above come from the columns and not from how the files were made.
  EXPECT_TRUE(read_spill_run(write("right", {"k0", "v0"}, {ints, floats}), expected).ok());
}

TEST(GroupBySpill, DirectoryIsGoneAfterSuccessFailureExhaustionStopAndCancel) {
  testing::TempDir root;
  testing::TmpdirOverride tmpdir(root.path());
  // One key, so that every row reaches one partition: written at 4,096 and 8,192 rows.
  GroupInput one_key = keys_per_partition(1, 1, 10'000, 5);
  const RouteArgs args = route_args(one_key, {"k"}, value_aggregates(one_key));
  // 64 keys at two per partition fill all 32 partitions with two each, so a limit of 1 must be
  // exceeded whatever the hash does.
  GroupInput two_keys = keys_per_partition(2, 64, 10'000, 6);
  const RouteArgs two = route_args(two_keys, {"k"}, value_aggregates(two_keys));

  QueryContext context;
  EXPECT_TRUE(spill(one_key, args, 1, context).ok());
  EXPECT_TRUE(entries_of(root.path()).empty());

  fail_native_column_after(2);  // the first run's two column files, then the append fails
  Result<std::vector<CellRef>> failed = spill(one_key, args, 1, context);
  // Disarmed before the assertions: a failing ASSERT returns from the test at once and would leave
  // the hook armed for whatever runs next.
  fail_native_column_after(-1);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(failed.error().to_string().rfind("io error", 0), 0u) << failed.error().to_string();
  EXPECT_TRUE(entries_of(root.path()).empty());

  Result<std::vector<CellRef>> exhausted = spill(two_keys, two, 1, context);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().to_string(), "memory budget exhausted");
  EXPECT_TRUE(entries_of(root.path()).empty());

  stop_str_push_after(100);
  // The limit of 1,000 is far above the two keys per partition, so the hook is what ends this run
  // and not exhaustion.
  const std::string message = stop_message([&] { (void)spill(two_keys, two, 1'000, context); });
  stop_str_push_after(-1);
  EXPECT_EQ(message, "string push stopped by the test hook");
  EXPECT_TRUE(entries_of(root.path()).empty());

  // A cancelled query stops at the first chunk, before any partition is written.
  const std::string directory = root / "cancelled";
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  QueryContext cancelled;
  cancelled.cancel.store(1);
  // Uses a directory of the test's own, which outlasts the call, so a run written in spite of the
  // cancellation would show up in the listing.
  Result<std::vector<CellRef>> stopped = group_by_spill_in(directory, one_key.columns, args.spec.keys, args.spec.aggs,
                                                           args.key_kinds, args.agg_kinds, 1, 0, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "query cancelled");
  EXPECT_TRUE(entries_of(directory).empty());
}

}  // namespace
}  // namespace tarvik
