#include "exec/sort/sort.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "exec/sortcodes.h"
#include "io/native.h"
#include "kernel_columns.h"
#include "kernels/take.h"
#include "native_fixtures.h"
#include "pipeline/sinks/native.h"
#include "sort_key_model.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::ModelKey;
using testing::Rows;
using testing::row_numbers;
using testing::sort_keys_of;
using testing::Table;
using testing::table_of;
using testing::int_values_of;

Result<SortedTable> sort_of(const Table& table, const std::vector<SortKey>& keys,
                            std::optional<uint64_t> limit = std::nullopt, QueryContext* context = nullptr,
                            NativeSinkState* writer = nullptr) {
  QueryContext own;
  return sort_table(table.columns, table.names, keys, context ? *context : own, 0, 1, writer, limit);
}

// Every output column is its input column taken at the expected order.
void expect_sorted_as(const Table& input, const SortedTable& output, const std::vector<uint64_t>& order,
                      const std::string& label) {
  ASSERT_EQ(output.columns.size(), input.columns.size()) << label;
  EXPECT_EQ(output.names, input.names) << label;
  for (size_t column = 0; column < input.columns.size(); ++column) {
    KernelResult<CellRef> expected = take_rows(input.columns[column].get(), order);
    ASSERT_TRUE(expected) << label;
    testing::expect_same_rows(expected->get(), output.columns[column].get(), label + " column " + input.names[column]);
  }
}

// Random tables of 1 to 3 keys of every variant and storage (ties, nulls, NaN, -0.0, non-ASCII
// bytes, mixed directions) sort into the model's stable order, column by column.
TEST(SortTable, EqualsTheKeyModelOnRandomTables) {
  std::mt19937_64 rng(65);
  for (int trial = 0; trial < 40; ++trial) {
    const uint64_t rows = trial == 0 ? 0 : 1 + rng() % 1500;
    // Short Sym8 strings let the packed codes serve; any other storage goes to the comparators.
    const std::vector<ModelKey> keys = testing::random_model_keys(rows, rng, 50, 400);
    const Table table = table_of(keys, rows);
    Result<SortedTable> sorted = sort_of(table, sort_keys_of(keys));
    ASSERT_TRUE(sorted) << sorted.error().to_string();
    expect_sorted_as(table, *sorted, testing::model_stable_order(keys, rows), "trial " + std::to_string(trial));
  }
}

// One table through every route: packed codes, the parallel comparator runs at 262,144 rows on 8
// workers (the same strings held as views, which codes refuse) and the row-limit selection give
// the same order, the codes route's checked against the model. (The serial comparators meet the
// model on the random tables above.)
TEST(SortTable, EveryRouteGivesTheSameOrder) {
  constexpr uint64_t ROWS = 262'144;
  std::mt19937_64 rng(8);
  const ModelKey ints = testing::random_model_key(KeyVariant::Int, false, ROWS, 10, rng, 2048);
  std::mt19937_64 same = rng;
  const ModelKey words = testing::short_str_key(true, ROWS, 10, rng, Fixture::Sym8);
  const ModelKey views = testing::short_str_key(true, ROWS, 10, same, Fixture::Views);
  const Table coded = table_of({ints, words}, ROWS);
  const Table viewed = table_of({ints, views}, ROWS);
  const std::vector<ModelKey> model{ints, words};
  const std::vector<SortKey> keys = sort_keys_of(model);

  const SortCodeKey code_keys[] = {{ints.column.get(), false}, {words.column.get(), true}};
  ASSERT_TRUE(build_sort_codes(code_keys, ROWS));
  const SortCodeKey view_keys[] = {{ints.column.get(), false}, {views.column.get(), true}};
  ASSERT_FALSE(build_sort_codes(view_keys, ROWS));

  testing::WorkersFor one(1);
  Result<SortedTable> by_codes = sort_of(coded, keys);
  ASSERT_TRUE(by_codes);
  const std::vector<int64_t> expected = int_values_of(by_codes->columns.back().get());
  for (uint64_t position = 1; position < ROWS; position += 97) {
    const auto a = static_cast<uint64_t>(expected[position - 1]);
    const auto b = static_cast<uint64_t>(expected[position]);
    const int order = testing::model_compare_rows(model, a, b);
    ASSERT_TRUE(order < 0 || (order == 0 && a < b)) << "rows " << a << ", " << b;
  }
  const std::vector<uint64_t> expected_head(expected.begin(), expected.begin() + 1000);
  for (const Table* table : {&coded, &viewed}) {
    Result<SortedTable> head = sort_of(*table, keys, 1000);
    ASSERT_TRUE(head);
    expect_sorted_as(*table, *head, expected_head, table == &coded ? "limit, codes" : "limit, views");
  }

  testing::WorkersFor eight(8);
  Result<SortedTable> parallel = sort_of(viewed, keys);
  ASSERT_TRUE(parallel);
  EXPECT_EQ(int_values_of(parallel->columns.back().get()), expected) << "parallel runs";
  // The text key alone: its packed prefixes (views) on 8 workers give the order of the codes with
  // the key read back from them (words), sampled against the model.
  const std::vector<SortKey> text_key{keys[1]};
  Result<SortedTable> by_words = sort_of(coded, text_key);
  Result<SortedTable> by_prefixes = sort_of(viewed, text_key);
  ASSERT_TRUE(by_words && by_prefixes);
  const std::vector<int64_t> text_order = int_values_of(by_words->columns.back().get());
  EXPECT_EQ(int_values_of(by_prefixes->columns.back().get()), text_order) << "text key alone";
  testing::expect_same_rows(by_words->columns[1].get(), by_prefixes->columns[1].get(), "text key alone");
  const std::vector<ModelKey> text_model{words};
  for (uint64_t position = 1; position < ROWS; position += 89) {
    const auto a = static_cast<uint64_t>(text_order[position - 1]);
    const auto b = static_cast<uint64_t>(text_order[position]);
    const int order = testing::model_compare_rows(text_model, a, b);
    ASSERT_TRUE(order < 0 || (order == 0 && a < b)) << "rows " << a << ", " << b;
  }
  // Cancellation ends the codes route and the parallel comparator route alike.
  for (const Table* table : {&coded, &viewed}) {
    QueryContext context;
    context.cancel.store(1);
    Result<SortedTable> cancelled = sort_of(*table, keys, std::nullopt, &context);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), "query cancelled");
  }
}

CellRef marked_float_block(std::vector<double> values, double minimum, double maximum) {
  CellRef cell = encode_float_plain(values, BlockMask());
  cell->attrs |= SORTED | HAS_STATS;
  cell->inline_words[2] = std::bit_cast<uint64_t>(minimum);
  cell->inline_words[3] = std::bit_cast<uint64_t>(maximum);
  return cell;
}

// The zone-map skip hands the very same cells back for one ascending key proven in order; a
// descending key is sorted, and a Float key whose blocks hold 0.0 is sorted so that -0.0 comes
// before +0.0 as on every other route.
TEST(SortTable, ZoneMapSkipKeepsCellsOnlyWhenTheOrderIsProven) {
  Rows<int64_t> sorted_values;
  for (int64_t row = 0; row < 5000; ++row) sorted_values.push_back(row / 3);
  const CellRef key = testing::int_fixture(Fixture::Plain, sorted_values, {1000, 1500, 700}, Kind::Int, true);
  ASSERT_TRUE(zone_maps_allow_skip(key.get()));
  const Table table{{key, row_numbers(5000)}, {"k", "row"}};
  Result<SortedTable> ascending = sort_of(table, {{"k", false}});
  ASSERT_TRUE(ascending);
  EXPECT_EQ(ascending->columns[0].get(), key.get());
  EXPECT_EQ(ascending->columns[1].get(), table.columns[1].get());
  Result<SortedTable> descending = sort_of(table, {{"k", true}});
  ASSERT_TRUE(descending);
  const std::vector<int64_t> rows = int_values_of(descending->columns[1].get());
  EXPECT_EQ(rows.front(), 4998);  // the last group of equal keys, in input order
  EXPECT_EQ(rows[1], 4999);
  EXPECT_EQ(rows.back(), 2);

  std::vector<CellRef> zeros;
  zeros.push_back(marked_float_block({-2.0, -1.0}, -2.0, -1.0));
  zeros.push_back(marked_float_block({0.0, -0.0}, 0.0, 0.0));
  const CellRef signed_zeros = testing::directory_of(Kind::Float, std::move(zeros));
  EXPECT_FALSE(zone_maps_allow_skip(signed_zeros.get()));
  Result<SortedTable> floats = sort_of(Table{{signed_zeros}, {"f"}}, {{"f", false}});
  ASSERT_TRUE(floats);
  const FlatFloats flat = flatten_vector_floats(floats->columns[0].get());
  EXPECT_EQ(std::bit_cast<uint64_t>(flat.values[2]), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(std::bit_cast<uint64_t>(flat.values[3]), std::bit_cast<uint64_t>(0.0));
  std::vector<CellRef> positive;
  positive.push_back(marked_float_block({1.0, 2.0}, 1.0, 2.0));
  positive.push_back(marked_float_block({2.0, 3.0}, 2.0, 3.0));
  EXPECT_TRUE(zone_maps_allow_skip(testing::directory_of(Kind::Float, std::move(positive)).get()));
}

TEST(SortTable, KeysLimitsCountersAndBudget) {
  const CellRef key = testing::int_fixture(Fixture::Plain, Rows<int64_t>{3, 1, 3, 1, 2}, {});
  const CellRef other = testing::int_fixture(Fixture::Plain, Rows<int64_t>{0, 0, 0, 0, 1}, {});
  const Table table{{key, other, row_numbers(5)}, {"k", "k", "row"}};
  const auto rows_of = [](const Result<SortedTable>& sorted) {
    EXPECT_TRUE(sorted);
    return sorted ? int_values_of(sorted->columns.back().get()) : std::vector<int64_t>{};
  };
  // The first column of a repeated name is the key; no key keeps the input order.
  EXPECT_EQ(rows_of(sort_of(table, {{"k", false}})), (std::vector<int64_t>{1, 3, 4, 0, 2}));
  EXPECT_EQ(rows_of(sort_of(table, {})), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  Result<SortedTable> missing = sort_of(table, {{"k", false}, {"nope", false}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "type mismatch");

  // Limits: 0 rows, the first of the equal minima, everything.
  EXPECT_EQ(rows_of(sort_of(table, {{"k", false}}, 0)), std::vector<int64_t>{});
  EXPECT_EQ(rows_of(sort_of(table, {{"k", false}}, 1)), std::vector<int64_t>{1});
  EXPECT_EQ(rows_of(sort_of(table, {{"k", true}}, 3)), (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(rows_of(sort_of(table, {{"k", false}}, 9)), (std::vector<int64_t>{1, 3, 4, 0, 2}));

  // Rows out rises by the input rows once per call, on the limit path too; blocks by the columns.
  QueryContext context;
  ASSERT_TRUE(sort_of(table, {{"k", false}}, 1, &context));
  ASSERT_TRUE(sort_of(table, {{"k", false}}, std::nullopt, &context));
  EXPECT_EQ(context.rows_out.load(), 10u);
  EXPECT_EQ(context.blocks_done.load(), 3u);
  EXPECT_EQ(context.blocks_total.load(), 3u);

  // Zero rows keep the names and kinds; no columns give no columns.
  const Table empty{{testing::int_fixture(Fixture::Plain, {}, {}), testing::str_column({})}, {"a", "b"}};
  Result<SortedTable> none = sort_of(empty, {{"b", true}});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->columns.size(), 2u);
  EXPECT_EQ(none->columns[1]->lanes, 0u);
  EXPECT_EQ(none->columns[1]->kind, Kind::Str);
  Result<SortedTable> nothing = sort_of(Table{}, {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->columns.empty());

  // 5 rows of three 8-byte columns are 120 bytes: one byte less sorts through spilled runs (with
  // the same order), unless a limit of at most 2^20 rows keeps it in memory.
  {
    testing::BudgetFor budget(119);
    const uint64_t spills = runtime().spill_counter.load();
    EXPECT_EQ(rows_of(sort_of(table, {{"k", false}})), (std::vector<int64_t>{1, 3, 4, 0, 2}));
    EXPECT_EQ(runtime().spill_counter.load(), spills + 1);
    EXPECT_TRUE(sort_of(table, {{"k", false}}, IN_MEMORY_LIMIT_ROWS));
    EXPECT_EQ(runtime().spill_counter.load(), spills + 1);
    EXPECT_EQ(rows_of(sort_of(table, {{"k", false}}, IN_MEMORY_LIMIT_ROWS + 1)),
              (std::vector<int64_t>{1, 3, 4, 0, 2}));
    EXPECT_EQ(runtime().spill_counter.load(), spills + 2);
  }
  testing::BudgetFor budget(120);
  EXPECT_TRUE(sort_of(table, {{"k", false}}));
  EXPECT_EQ(sort_size_estimate(table.columns, ~uint64_t{0}), ~uint64_t{0});
}

// A sort into the native sink writes the sorted rows, block row by block row, also when the table
// mixes a constant column with irregularly cut ones, and also on the zone-map skip.
TEST(SortTable, IntoTheNativeSinkReadsBackTheSortedRows) {
  std::mt19937_64 rng(3);
  constexpr uint64_t ROWS = 5000;
  Rows<int64_t> random_keys;
  Rows<int64_t> sorted_keys;
  Rows<std::string> texts;
  for (uint64_t row = 0; row < ROWS; ++row) {
    random_keys.push_back(rng() % 11 == 0 ? std::nullopt : std::optional<int64_t>(rng() % 100));
    sorted_keys.push_back(static_cast<int64_t>(row / 7));
    texts.push_back("text " + std::to_string(rng() % 50));
  }
  const std::vector<size_t> cuts{1000, 777, 2048, 3};
  for (const bool proven : {false, true}) {
    const CellRef key = proven ? testing::int_fixture(Fixture::Plain, sorted_keys, cuts, Kind::Int, true)
                               : testing::int_fixture(Fixture::For, random_keys, cuts);
    const Table table{{key, make_int_constant(7, ROWS), testing::str_fixture(Fixture::Views, texts, {1500, 600}),
                       row_numbers(ROWS)},
                      {"k", "seven", "text", "row"}};
    Result<SortedTable> in_memory = sort_of(table, {{"k", false}});
    ASSERT_TRUE(in_memory);
    testing::TempDir temp;
    const std::string dest = temp / "sorted";
    Result<std::unique_ptr<NativeSinkState>> sink =
        open_native_sink(dest, table.names, {Kind::Int, Kind::Int, Kind::Str, Kind::Int});
    ASSERT_TRUE(sink);
    Result<SortedTable> written = sort_of(table, {{"k", false}}, std::nullopt, nullptr, sink->get());
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_TRUE(written->columns.empty());
    ASSERT_TRUE(finish_native_sink(std::move(sink).value()));
    Result<NativeTable> read = read_native_table(dest);
    ASSERT_TRUE(read);
    const std::span<Cell* const> children = directory_children(read->table.get());
    for (size_t column = 0; column < table.names.size(); ++column) {
      testing::expect_same_rows(in_memory->columns[column].get(), children[column + 1],
                                (proven ? "skip " : "sorted ") + table.names[column]);
    }
  }
}

}  // namespace
}  // namespace tarvik
