/*
 * Feeds batches of a table into top-k states and checks that the finished result equals a full
 * sort followed by a slice. A spec built from the table, its keys and the window drives each run:
 * morsels are pushed into one or more states that share the spec, and topk_sink_finish then merges
 * the states into output columns or row ids. The reference takes the other route, through
 * sort_table and slice_columns, so the two can disagree. Smaller tests pin the candidate order,
 * the eviction of retained morsels, empty windows, cancellation and the eager top_k_rows. Random
 * inputs come from fixed seeds.
 */
#include "pipeline/sinks/topk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "exec/sort/sort.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pipeline/sinks/table.h"
#include "pipeline/source/table.h"
#include "sort_key_model.h"

namespace tarvik {
namespace {

using testing::Fixture;
using testing::ModelKey;
using testing::Rows;
using testing::Table;

// The table's morsels as the table source cuts them (2048 rows each).
std::vector<Batch> morsels_of(const Table& table) {
  // These views borrow from table.names, so the table has to stay alive and unchanged while the
  // cell is built.
  std::vector<std::string_view> names(table.names.begin(), table.names.end());
  KernelResult<CellRef> cell = table_from_columns(names, table.columns);
  EXPECT_TRUE(cell);
  Result<std::unique_ptr<TableSource>> source = build_table_source({std::move(cell).value()}, table.names);
  EXPECT_TRUE(source);
  std::vector<Batch> batches;
  // Batches are collected in morsel order, so the index in the returned vector is the morsel
  // number. run_topk passes that index to the sink, and ties and row ids depend on it.
  for (uint64_t morsel = 0; morsel < (*source)->morsel_count(); ++morsel) {
    Result<Batch> batch = (*source)->read_morsel(morsel);
    EXPECT_TRUE(batch);
    batches.push_back(std::move(batch).value());
  }
  return batches;
}

// Turns key names into column indexes and the window into the number of candidates a state must
// keep. Each key name has to occur in table.names: std::find would otherwise give names.size(),
// which is no column.
std::shared_ptr<TopKSpec> spec_for(const Table& table, const std::vector<SortKey>& keys, uint64_t offset,
                                   uint64_t length, TopKMode mode = TopKMode::Rows) {
  auto spec = std::make_shared<TopKSpec>();
  spec->mode = mode;
  // The stride equals the morsel size, so morsel * stride + row is the row number in the input
  // table.
  spec->stride = BLOCK_LANES;
  for (const CellRef& column : table.columns) spec->kinds.push_back(column->kind);
  for (const SortKey& key : keys) {
    spec->key_columns.push_back(std::find(table.names.begin(), table.names.end(), key.name) - table.names.begin());
    spec->descending.push_back(key.descending ? 1 : 0);
  }
  spec->offset = offset;
  spec->length = length;
  // A state has to keep the rows skipped by the offset as well as those returned, because it can't
  // know which of its rows end up before the window. Offset 5 with length 10 needs 15 candidates.
  spec->keep = slice_end(offset, length, ~uint64_t{0});
  return spec;
}

// Each morsel goes to one of `workers` states, chosen at random, in a random order of morsels.
Result<std::vector<CellRef>> run_topk(std::shared_ptr<const TopKSpec> spec, std::vector<Batch> batches,
                                      uint64_t workers, std::mt19937_64& rng, QueryContext& context,
                                      std::vector<TopKState>* kept_states = nullptr) {
  std::vector<TopKState> states;
  // The states share one spec but keep their own heap and retained data, as separate workers
  // would.
  for (uint64_t worker = 0; worker < workers; ++worker) states.emplace_back(spec);
  std::vector<uint64_t> order(batches.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::shuffle(order.begin(), order.end(), rng);
  for (const uint64_t morsel : order) {
    // The order holds each morsel once, so no batch is used after it has been moved from.
    Result<void> pushed = topk_sink_push(states[rng() % workers], morsel, std::move(batches[morsel]));
    if (!pushed) return std::move(pushed).error();
    // The bounds are checked on all states after each push, not just at the end, so a heap that
    // grows too far for a while is noticed too.
    for (const TopKState& state : states) {
      EXPECT_LE(state.heap.size(), spec->keep);
      // A morsel's data stays only while a heap candidate points into it, so there can't be more
      // retained morsels than candidates.
      EXPECT_LE(state.retained.size(), spec->keep);
      // Row ids follow from the morsel and row numbers alone, so this mode has no reason to hold
      // on to column data.
      if (spec->mode == TopKMode::RowIds) EXPECT_TRUE(state.retained.empty());
    }
  }
  if (kept_states) *kept_states = std::move(states);
  if (kept_states) return std::vector<CellRef>{};
  return topk_sink_finish(*spec, std::move(states), context);
}

// The reference: the whole table sorted, then the slice.
std::vector<CellRef> sort_then_slice(const Table& table, const std::vector<SortKey>& keys, uint64_t offset,
                                     uint64_t length) {
  // The reference runs under its own context, so its progress and row counts don't mix with those
  // the tests check.
  QueryContext context;
  Result<SortedTable> sorted = sort_table(table.columns, table.names, keys, context, 0, 1, nullptr, std::nullopt);
  EXPECT_TRUE(sorted);
  Result<std::vector<CellRef>> sliced = slice_columns(std::move(sorted->columns), offset, length);
  EXPECT_TRUE(sliced);
  return std::move(sliced).value();
}

void expect_same_columns(const std::vector<CellRef>& expected, const std::vector<CellRef>& actual,
                         const std::string& label) {
  // The assertion leaves just this helper, before the loop could index past the end of the shorter
  // list. The calling test goes on.
  ASSERT_EQ(expected.size(), actual.size()) << label;
  for (size_t column = 0; column < expected.size(); ++column) {
    testing::expect_same_rows(expected[column].get(), actual[column].get(), label + " column " + std::to_string(column));
  }
}

// Random keys of every variant with many ties over several morsels: the sink's states, whichever
// worker took which morsel, give the full sort plus slice, on 1, 2 and 8 workers, in Rows and in
// RowIds mode, with key columns read stored or already in flight, and with selections.
TEST(TopKSink, EqualsSortPlusSliceOnAnyWorkerCount) {
  std::mt19937_64 rng(15);
  for (int trial = 0; trial < 24; ++trial) {
    // Up to 9000 rows make one to five morsels of 2048, so with 8 workers some states get no batch
    // at all and still take part in the finish.
    const uint64_t rows = 1 + rng() % 9000;
    const std::vector<ModelKey> model = testing::random_model_keys(rows, rng, 50, 700);
    Table table = testing::table_of(model, rows);
    Rows<std::string> payload;
    // The payload isn't a sort key. Rows that tie on all keys mostly differ here, so a wrong tie
    // order shows up as a wrong payload.
    for (uint64_t row = 0; row < rows; ++row) payload.push_back("payload " + std::to_string(row % 37));
    table.columns.push_back(testing::str_fixture(Fixture::Views, payload, {}));
    table.names.push_back("payload");
    const std::vector<SortKey> keys = testing::sort_keys_of(model);
    const uint64_t offset = rng() % 3 == 0 ? rng() % 300 : rng() % 20;
    // Trial 0 asks for 2^64 - 6 rows, so an offset of 6 or more would wrap a plain offset +
    // length. In the other trials the window ends at 256 or earlier: offset 100 gives a modulus of
    // 157 and a length of at most 156. From offset 256 on, the modulus is 1 and the length 0, so
    // there is no division by zero.
    const uint64_t length = trial == 0 ? ~uint64_t{0} - 5 : rng() % (257 - std::min<uint64_t>(offset, 256));
    const bool selective = trial % 3 == 1;
    const bool in_flight = trial % 3 == 2;

    // With a selection, every third row is left out of each morsel, and of the reference.
    Table reference = table;
    if (selective) {
      std::vector<uint64_t> kept;
      for (uint64_t row = 0; row < rows; ++row) {
        if (row % 3 != 0) kept.push_back(row);
      }
      // The row-number column is filtered along with the others, so the reference still holds the
      // original row numbers, which the ids are compared with.
      for (CellRef& column : reference.columns) column = std::move(take_rows(column.get(), kept).value());
    }
    const std::vector<CellRef> expected = sort_then_slice(reference, keys, offset, length);
    const std::string label = "trial " + std::to_string(trial) + " offset " + std::to_string(offset);
    for (const uint64_t workers : {1, 2, 8}) {
      for (const TopKMode mode : {TopKMode::Rows, TopKMode::RowIds}) {
        // run_topk consumes its batches, so each combination of worker count and mode cuts the
        // table again.
        std::vector<Batch> batches = morsels_of(table);
        for (size_t morsel = 0; morsel < batches.size(); ++morsel) {
          Batch& batch = batches[morsel];
          if (selective) {
            batch.selection.emplace();
            for (uint32_t row = 0; row < batch.rows; ++row) {
              // The test uses the row number in the whole table, as the reference does. Row 0 of
              // morsel 1 is row 2048, and 2048 % 3 is 2, so it stays, while its number within the
              // batch would drop it.
              if ((morsel * BLOCK_LANES + row) % 3 != 0) batch.selection->push_back(row);
            }
            if (batch.selection->empty()) batch.selection.reset();
          }
          if (in_flight) {
            for (BatchColumn& column : batch.columns) ASSERT_TRUE(input_column_into_slot(column));
          }
        }
        QueryContext context;
        Result<std::vector<CellRef>> result =
            run_topk(spec_for(table, keys, offset, length, mode), std::move(batches), workers, rng, context);
        ASSERT_TRUE(result) << label;
        const std::string where = label + " on " + std::to_string(workers) + " workers";
        if (mode == TopKMode::Rows) {
          expect_same_columns(expected, *result, where);
        } else {
          // The ids of the table source's morsels are the input row numbers.
          ASSERT_EQ(result->size(), 1u);
          // The column right after the key columns holds the input row numbers, which is what the
          // ids must equal.
          testing::expect_same_rows(expected[model.size()].get(), (*result)[0].get(), where + " ids");
        }
        // rows_out counts the rows after the offset has been cut off, not the candidates merged.
        EXPECT_EQ(context.rows_out.load(), expected[0]->lanes) << where;
        EXPECT_EQ(context.blocks_done.load(), context.blocks_total.load()) << where;
      }
    }
  }
}

TopKCandidate candidate(std::vector<TopKValue> keys, uint64_t morsel, uint32_t row) {
  return TopKCandidate{std::move(keys), morsel, row};
}

TEST(TopKSink, CandidateOrderAndRowIds) {
  const uint8_t ascending[] = {0};
  const uint8_t descending[] = {1};
  // Nulls first ascending, last descending; -0.0 before +0.0; +inf before +NaN; ab before abc.
  const TopKValue null_value = TopKNull{};
  EXPECT_EQ(compare_candidates(candidate({null_value}, 0, 0), candidate({int64_t{-5}}, 0, 1), ascending), Ordering::Less);
  // The null has the lower row number, so a tie would give Less. Greater can come only from the
  // key comparison.
  EXPECT_EQ(compare_candidates(candidate({null_value}, 0, 0), candidate({int64_t{-5}}, 0, 1), descending),
            Ordering::Greater);
  // The smaller key gets the higher row number here and in the next check. A comparison that took
  // the two zeros as equal would fall back on the row and answer Greater.
  EXPECT_EQ(compare_candidates(candidate({-0.0}, 0, 1), candidate({0.0}, 0, 0), ascending), Ordering::Less);
  EXPECT_EQ(compare_candidates(candidate({std::numeric_limits<double>::infinity()}, 0, 1),
                               candidate({std::numeric_limits<double>::quiet_NaN()}, 0, 0), ascending),
            Ordering::Less);
  EXPECT_EQ(compare_candidates(candidate({std::string("ab")}, 1, 0), candidate({std::string("abc")}, 0, 0), ascending),
            Ordering::Less);
  // Equal keys: the lower morsel, then the lower row.
  EXPECT_EQ(compare_candidates(candidate({true}, 2, 0), candidate({true}, 1, 9), descending), Ordering::Greater);
  // The descending flag turns the key order around but not the tie-break, so row 3 still comes
  // before row 9.
  EXPECT_EQ(compare_candidates(candidate({true}, 1, 3), candidate({true}, 1, 9), descending), Ordering::Less);

  // RowIds: morsel 3, row 5 with stride 2048 is the id 6149.
  TopKSpec spec;
  spec.mode = TopKMode::RowIds;
  spec.stride = 2048;
  spec.kinds = {Kind::Int};
  spec.key_columns = {0};
  spec.descending = {0};
  spec.keep = spec.length = 10;
  std::vector<TopKState> states;
  states.emplace_back(std::make_shared<TopKSpec>(spec));
  // The candidate is placed in the heap by hand with no retained morsel behind it. That is enough
  // for RowIds, where the finish needs just the two numbers.
  states[0].heap.push_back(candidate({int64_t{1}}, 3, 5));
  QueryContext context;
  Result<std::vector<CellRef>> ids = topk_sink_finish(spec, std::move(states), context);
  ASSERT_TRUE(ids);
  EXPECT_EQ(flatten_vector_ints((*ids)[0].get()).values, (BlockVector<int64_t>{6149}));
}

Batch one_column_batch(CellRef column) {
  Batch batch;
  // The lane count is read before the next statement moves the column away.
  batch.rows = column->lanes;
  batch.columns.push_back(ColumnRef::of_cell(std::move(column)));
  return batch;
}

// A Sym8 lane of ab against a kept abc is Less (the word comparison), so ab replaces it; a batch
// whose later rows evict its own earlier ones keeps only the survivors; evicting the last
// candidate of an earlier morsel drops that morsel's data.
TEST(TopKSink, PushKeepsOnlyWhatTheHeapHolds) {
  auto spec = std::make_shared<TopKSpec>();
  spec->kinds = {Kind::Str};
  spec->key_columns = {0};
  spec->descending = {0};
  spec->keep = spec->length = 1;
  TopKState state(spec);
  ASSERT_TRUE(topk_sink_push(state, 0, one_column_batch(testing::str_fixture(Fixture::Sym8, {"abc"}, {}))));
  // ab replaces abc, and with it goes the last candidate of morsel 0. abd is then greater than ab
  // and is turned away, so one live row of morsel 1 remains.
  ASSERT_TRUE(topk_sink_push(state, 1, one_column_batch(testing::str_fixture(Fixture::Sym8, {"ab", "abd"}, {}))));
  ASSERT_EQ(state.heap.size(), 1u);
  EXPECT_EQ(state.heap[0].morsel, 1u);
  EXPECT_EQ(std::get<std::string>(state.heap[0].keys[0]), "ab");
  ASSERT_EQ(state.retained.size(), 1u);
  EXPECT_EQ(state.retained.at(1).live, 1u);

  auto two = std::make_shared<TopKSpec>(*spec);
  two->kinds = {Kind::Int};
  two->keep = two->length = 2;
  TopKState evicting(two);
  ASSERT_TRUE(topk_sink_push(evicting, 0, one_column_batch(testing::int_fixture(Fixture::Plain, {9, 8}, {}))));
  // Morsel 0 leaves 8 and 9 in the heap. Taken row by row, 7 evicts 9, 5 evicts 8 and so frees
  // morsel 0, 6 evicts 7, and 1 evicts 6. The survivors are 5 and 1, both from morsel 1.
  ASSERT_TRUE(topk_sink_push(evicting, 1, one_column_batch(testing::int_fixture(Fixture::Plain, {7, 5, 6, 1}, {}))));
  ASSERT_EQ(evicting.retained.size(), 1u);
  // This reference points into the state, so it is read before the state is moved into the vector
  // below.
  const RetainedMorsel& kept = evicting.retained.at(1);
  EXPECT_EQ(kept.live, 2u);
  QueryContext context;
  std::vector<TopKState> states;
  states.push_back(std::move(evicting));
  Result<std::vector<CellRef>> result = topk_sink_finish(*two, std::move(states), context);
  ASSERT_TRUE(result);
  // The finish sorts what the heap holds: 1 comes out before 5 although it was read later.
  EXPECT_EQ(flatten_vector_ints((*result)[0].get()).values, (BlockVector<int64_t>{1, 5}));
}

TEST(TopKSink, EmptyWindowsAndCancel) {
  const Table table{{testing::int_fixture(Fixture::Plain, {3, 1, 2}, {}), testing::str_column({"c", "a", "b"})},
                    {"k", "s"}};
  std::mt19937_64 rng(1);
  // keep 0 and an offset past every candidate: empty columns of the input kinds, progress complete.
  for (const auto& [offset, length] : {std::pair<uint64_t, uint64_t>{0, 0}, {5, 10}}) {
    QueryContext context;
    Result<std::vector<CellRef>> result =
        run_topk(spec_for(table, {{"k", false}}, offset, length), morsels_of(table), 2, rng, context);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[1]->lanes, 0u);
    EXPECT_EQ((*result)[1]->kind, Kind::Str);
    EXPECT_EQ(context.blocks_total.load(), 1u);
    EXPECT_EQ(context.blocks_done.load(), 1u);
    EXPECT_EQ(context.rows_out.load(), 0u);
  }
  QueryContext context;
  // Pushing takes no context, so the flag has no effect until topk_sink_finish looks at it.
  context.cancel.store(1);
  Result<std::vector<CellRef>> cancelled =
      run_topk(spec_for(table, {{"k", false}}, 0, 2), morsels_of(table), 1, rng, context);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "query cancelled");
}

// The eager form over a resident table equals sort plus slice, and declines on an unknown key.
TEST(TopKRows, EqualsSortPlusSliceAndDeclinesUnknownKeys) {
  std::mt19937_64 rng(203);
  for (int trial = 0; trial < 20; ++trial) {
    const uint64_t rows = rng() % 3000;
    const std::vector<ModelKey> model = testing::random_model_keys(rows, rng, 50, 500);
    const Table table = testing::table_of(model, rows);
    std::vector<SortKey> keys = testing::sort_keys_of(model);
    if (trial == 0) keys.clear();
    // Trial 1 starts past the last row and expects empty columns, not a refusal.
    const uint64_t offset = trial == 1 ? rows + 3 : rng() % 50;
    const uint64_t length = rng() % 200;
    std::optional<Result<std::vector<CellRef>>> result = top_k_rows(table.columns, table.names, keys, offset, length);
    // Two layers are checked: an empty optional means the eager form declined, and an error inside
    // it means it tried and failed.
    ASSERT_TRUE(result && *result);
    expect_same_columns(sort_then_slice(table, keys, offset, length), **result, "trial " + std::to_string(trial));
  }
  const Table table{{testing::int_fixture(Fixture::Plain, {3, 1, 2}, {})}, {"k"}};
  EXPECT_FALSE(top_k_rows(table.columns, table.names, std::vector<SortKey>{{"missing", false}}, 0, 2));
  // The column is there but the list of names is empty, so the key k can't be resolved.
  EXPECT_FALSE(top_k_rows(table.columns, {}, std::vector<SortKey>{{"k", false}}, 0, 2));
}

}  // namespace
}  // namespace tarvik
