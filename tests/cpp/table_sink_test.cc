// The table sink: chunk lists of any worker and push order come back as columns in morsel order,
// assembled one after another or one column per pool task by the route the result's size picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "encode.h"
#include "exec/phys.h"
#include "flatten.h"
#include "kernel_columns.h"
#include "kernels/align.h"
#include "pipeline/sinks/table.h"
#include "pool.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using namespace testing;

constexpr Kind EVERY_KIND[] = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Date, Kind::Timestamp, Kind::Time};

// An Int cell of the given values (no nulls).
CellRef plain_fixture_ints(std::vector<int64_t> values) {
  Rows<int64_t> rows(values.begin(), values.end());
  return int_fixture(Fixture::Plain, rows, {});
}

TableChunk chunk(uint64_t morsel, std::vector<CellRef> cells) { return TableChunk{morsel, {cells.begin(), cells.end()}}; }

// A pool that notes the task count of every run before running it on the real pool.
std::atomic<uint64_t> counted_runs{0};
std::atomic<uint64_t> counted_tasks{0};
void counting_pool(uint64_t task_count, TaskRef task) {
  counted_runs.fetch_add(1);
  counted_tasks.store(task_count);
  run_pool_tasks(task_count, task);
}

TEST(TableSink, ChunksComeBackInMorselOrderWhateverWorkerPushedThem) {
  // Worker 0 read morsels 3 and 1, worker 1 morsels 2 and 0 (in that order); morsel 4 kept no rows.
  BlockVector<ChunkList> lists(2);
  lists[0].push_back(chunk(3, {plain_fixture_ints({30, 31}), str_column({"d", std::nullopt})}));
  lists[0].push_back(chunk(1, {plain_fixture_ints({10}), str_column({"b"})}));
  lists[1].push_back(chunk(2, {plain_fixture_ints({20, 21, 22}), str_column({"c", "cc", "ccc"})}));
  lists[1].push_back(chunk(0, {plain_fixture_ints({0}), str_column({""})}));
  const std::vector<Kind> kinds = {Kind::Int, Kind::Str};
  Result<std::vector<CellRef>> columns = assemble_table_sink(kinds, 2, std::move(lists));
  ASSERT_TRUE(columns.ok());
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ(int_values_of((*columns)[0].get()), (std::vector<int64_t>{0, 10, 20, 21, 22, 30, 31}));
  const FlatStrs strs = flatten_vector_strs((*columns)[1].get());
  EXPECT_EQ(strs.validity, (BlockVector<uint8_t>{1, 1, 1, 1, 1, 1, 0}));
  const std::vector<std::string> expected = {"", "b", "c", "cc", "ccc", "d"};
  for (size_t row = 0; row < expected.size(); ++row) EXPECT_EQ(std::string(strs.values[row]), expected[row]);
}

TEST(TableSink, EmptyInputsKeepEveryColumnsKind) {
  // No chunk at all: an empty Plain cell of each output kind.
  const std::vector<Kind> kinds(std::begin(EVERY_KIND), std::end(EVERY_KIND));
  Result<std::vector<CellRef>> columns = assemble_table_sink(kinds, kinds.size(), {});
  ASSERT_TRUE(columns.ok());
  ASSERT_EQ(columns->size(), kinds.size());
  for (size_t column = 0; column < kinds.size(); ++column) {
    EXPECT_EQ(static_cast<Kind>((*columns)[column]->kind), kinds[column]);
    EXPECT_EQ((*columns)[column]->encoding, Encoding::Plain);
    EXPECT_EQ((*columns)[column]->lanes, 0u);
  }

  // A cell of 0 lanes adds nothing to its column; a column whose every cell is empty is an empty
  // Plain cell of its kind.
  BlockVector<ChunkList> lists(1);
  lists[0].push_back(chunk(0, {plain_fixture_ints({1, 2}), CellRef::adopt(alloc_cell(Kind::Float, Encoding::Plain, 0))}));
  lists[0].push_back(chunk(1, {CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)),
                               CellRef::adopt(alloc_cell(Kind::Float, Encoding::Plain, 0))}));
  lists[0].push_back(chunk(2, {plain_fixture_ints({3}), CellRef::adopt(alloc_cell(Kind::Float, Encoding::Plain, 0))}));
  const std::vector<Kind> two = {Kind::Int, Kind::Float};
  Result<std::vector<CellRef>> partly = assemble_table_sink(two, 2, std::move(lists));
  ASSERT_TRUE(partly.ok());
  EXPECT_EQ(int_values_of((*partly)[0].get()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(static_cast<Kind>((*partly)[1]->kind), Kind::Float);
  EXPECT_EQ((*partly)[1]->lanes, 0u);

  // No output columns: no columns, whatever the chunks.
  BlockVector<ChunkList> bare(1);
  bare[0].push_back(chunk(0, {}));
  Result<std::vector<CellRef>> none = assemble_table_sink({}, 0, std::move(bare));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(TableSink, AChunkShortOfAColumnStops) {
  BlockVector<ChunkList> lists(1);
  lists[0].push_back(chunk(0, {plain_fixture_ints({1})}));
  const std::vector<Kind> kinds = {Kind::Int, Kind::Int};
  EXPECT_NE(stop_message([&] { (void)assemble_table_sink(kinds, 2, std::move(lists)); }), "<no stop>");
}

TEST(TableSink, TheRouteGoesParallelOnlyForLargeResultsWithManyColumns) {
  struct Case {
    uint64_t columns, workers, rows, tasks;
  };
  const Case cases[] = {
      {4, 8, 1'000'000, 0},  // 2 x 4 is not more than 8
      {5, 8, 262'144, 5},    {5, 8, 262'143, 0}, {20, 8, 1'000'000, 8},
      {20, 1, 1'000'000, 0}, {3, 2, 1'000'000, 2}, {1, 1, 1'000'000, 0}, {0, 8, 1'000'000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_sink_tasks(c.columns, c.workers, c.rows), c.tasks)
        << c.columns << " columns, " << c.workers << " workers, " << c.rows << " rows";
  }
}

// The whole sink through a counting pool: the estimate is the first chunk's rows times the chunks.
TEST(TableSink, LargeResultsAssembleOneColumnPerTaskWithTheSameColumns) {
  struct Case {
    uint64_t columns, workers, chunk_rows, chunks;
    uint64_t expected_tasks;  // 0: sequential, no pool run
  };
  const Case cases[] = {
      {4, 8, 2048, 489, 0},  // 1,001,472 rows
      {5, 8, 2048, 128, 5},  // 262,144 rows
      {5, 8, 1387, 189, 0},  // 262,143 rows
      {20, 1, 2048, 489, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.workers) + " workers");
    std::vector<CellRef> blocks;
    for (uint64_t column = 0; column < c.columns; ++column) {
      blocks.push_back(make_sequence_cell(static_cast<int64_t>(column * 1000), 1, c.chunk_rows));
    }
    BlockVector<ChunkList> lists(3);
    for (uint64_t morsel = c.chunks; morsel-- > 0;) lists[morsel % 3].push_back(chunk(morsel, blocks));
    const std::vector<Kind> kinds(c.columns, Kind::Int);
    const uint64_t runs_before = counted_runs.load();
    Result<std::vector<CellRef>> columns =
        assemble_table_sink_on(kinds, c.columns, std::move(lists), c.workers, &counting_pool);
    ASSERT_TRUE(columns.ok());
    EXPECT_EQ(counted_runs.load() - runs_before, c.expected_tasks == 0 ? 0u : 1u);
    if (c.expected_tasks != 0) {
      EXPECT_EQ(counted_tasks.load(), c.expected_tasks);
    }
    ASSERT_EQ(columns->size(), c.columns);
    for (uint64_t column = 0; column < c.columns; ++column) {
      ASSERT_EQ((*columns)[column]->lanes, c.chunk_rows * c.chunks);
      const FlatInts flat = flatten_vector_ints((*columns)[column].get());
      for (uint64_t row = 0; row < flat.values.size(); row += 997) {
        ASSERT_EQ(flat.values[row], static_cast<int64_t>(column * 1000 + row % c.chunk_rows)) << "row " << row;
      }
    }
  }
}

// Columns 1 and 3 fail: both forms report column 1; the sequential form stops there, the parallel
// form still assembles every column.
TEST(TableSink, TheLowestFailingColumnDecidesInBothForms) {
  for (const uint64_t tasks : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(tasks == 0 ? "sequential" : "parallel");
    std::mutex lock;
    std::set<uint64_t> attempted;
    const auto assemble = [&](uint64_t column) -> Result<CellRef> {
      {
        std::lock_guard<std::mutex> guard(lock);
        attempted.insert(column);
      }
      if (column == 1 || column == 3) return EngineError::message("column " + std::to_string(column) + " failed");
      return plain_fixture_ints({static_cast<int64_t>(column)});
    };
    Result<std::vector<CellRef>> columns = assemble_columns(5, tasks, &counting_pool, assemble);
    ASSERT_FALSE(columns.ok());
    EXPECT_EQ(columns.error().to_string(), "column 1 failed");
    EXPECT_EQ(attempted, tasks == 0 ? (std::set<uint64_t>{0, 1}) : (std::set<uint64_t>{0, 1, 2, 3, 4}));
  }

  // Through the sink itself: cells of two kinds in one column fail to concatenate.
  for (const uint64_t workers : {uint64_t{1}, uint64_t{8}}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    BlockVector<ChunkList> lists(1);
    const CellRef block = make_sequence_cell(0, 1, 2048);
    for (uint64_t morsel = 0; morsel < 130; ++morsel) {
      std::vector<CellRef> cells(5, block);
      if (morsel == 7) cells[1] = make_float_constant(2048, 1.0);
      lists[0].push_back(chunk(morsel, std::move(cells)));
    }
    const std::vector<Kind> kinds(5, Kind::Int);
    Result<std::vector<CellRef>> columns = assemble_table_sink_on(kinds, 5, std::move(lists), workers, &counting_pool);
    ASSERT_FALSE(columns.ok());
    EXPECT_EQ(columns.error().variant(), EngineError::Variant::Type);
  }
}

// Few columns over many chunks gather their cells in parts on the pool; every case must give what
// one worker's column-by-column join gives: leaves of every length (empty, a block, longer than a
// block, a Directory), a fragmented result that is rebuilt, a column with no rows, and a column whose
// cells change kind, which is Type.
TEST(TableSink, ManyChunksOfFewColumnsGatherInPartsWithTheSameColumns) {
  struct Case {
    const char* name;
    std::vector<uint64_t> lengths;  // of the Int cells, chunk by chunk in turn
    bool float_in_second = false;
  };
  const Case cases[] = {
      {"mixed leaves", {2048, 0, 7, 3000, 2048, 100}},
      {"fragmented", {5}},
      {"a cell of another kind", {2048}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t chunk_count = 1700;
    const auto ints_of = [](int64_t start, int64_t step, uint64_t length) {
      return length == 0 ? CellRef::adopt(alloc_cell(Kind::Int, Encoding::Plain, 0)) : make_sequence_cell(start, step, length);
    };
    const auto lists = [&] {
      BlockVector<ChunkList> out(3);
      for (uint64_t morsel = chunk_count; morsel-- > 0;) {
        const uint64_t length = c.lengths[morsel % c.lengths.size()];
        CellRef ints = ints_of(static_cast<int64_t>(morsel * 10'000), 1, length);
        if (morsel % 11 == 3 && length > 1 && length <= BLOCK_LANES) {
          Cell* halves[] = {make_sequence_cell(static_cast<int64_t>(morsel * 10'000), 1, 1).detach(),
                            make_sequence_cell(static_cast<int64_t>(morsel * 10'000 + 1), 1, length - 1).detach()};
          ints = CellRef::adopt(make_directory(Kind::Int, halves, length, false));
        }
        CellRef second = c.float_in_second && morsel == 900 ? make_float_constant(length, 1.0)
                                                            : ints_of(static_cast<int64_t>(morsel), 0, length);
        out[morsel % 3].push_back(chunk(morsel, {ints, second, CellRef::adopt(alloc_cell(Kind::Float, Encoding::Plain, 0))}));
      }
      return out;
    };
    const std::vector<Kind> kinds{Kind::Int, Kind::Int, Kind::Float};
    Result<std::vector<CellRef>> alone = assemble_table_sink_on(kinds, 3, lists(), 1, &counting_pool);
    const uint64_t runs_before = counted_runs.load();
    Result<std::vector<CellRef>> parted = assemble_table_sink_on(kinds, 3, lists(), 8, &counting_pool);
    EXPECT_EQ(counted_runs.load() - runs_before, 1u);
    EXPECT_EQ(counted_tasks.load(), chunk_count / TABLE_SINK_GATHER_PART_CHUNKS);
    ASSERT_EQ(parted.ok(), alone.ok());
    if (!alone.ok()) {
      EXPECT_EQ(alone.error().variant(), EngineError::Variant::Type);
      EXPECT_EQ(parted.error().variant(), EngineError::Variant::Type);
      continue;
    }
    ASSERT_EQ(parted->size(), 3u);
    for (uint64_t column = 0; column < 2; ++column) {
      SCOPED_TRACE("column " + std::to_string(column));
      const Cell* expected = (*alone)[column].get();
      const Cell* got = (*parted)[column].get();
      EXPECT_EQ(chunk_lengths(got), chunk_lengths(expected));
      EXPECT_EQ(flatten_vector_ints(got).values, flatten_vector_ints(expected).values);
    }
    EXPECT_EQ((*parted)[2]->lanes, 0u);
    EXPECT_EQ((*parted)[2]->kind, Kind::Float);
  }
}

// The sorted table sink against a stable sort of the collected rows, then the slice: (0, 1000)
// over 5,000 and 600 rows, an offset at the rows, (2, 5) over 4 rows, an offset + length that
// overflows, and no slice at all.
TEST(SortedTableSink, SortsTheCollectedRowsThenCutsTheSlice) {
  struct Case {
    uint64_t rows;
    std::optional<std::pair<uint64_t, uint64_t>> slice;
  };
  const Case cases[] = {{5000, std::pair(0, 1000)}, {600, std::pair(0, 1000)}, {600, std::pair(600, 3)},
                        {4, std::pair(2, 5)},       {50, std::pair(3, ~uint64_t{0} - 1)}, {50, std::nullopt},
                        {0, std::pair(0, 10)}};
  for (const Case& test : cases) {
    // Keys with ties in chunks of up to 700 rows spread over two workers, morsels out of order.
    std::vector<int64_t> keys;
    BlockVector<ChunkList> lists(2);
    for (uint64_t start = 0, morsel = 0; start < test.rows; start += 700, ++morsel) {
      std::vector<int64_t> chunk_keys, chunk_rows;
      for (uint64_t row = start; row < std::min<uint64_t>(start + 700, test.rows); ++row) {
        keys.push_back(static_cast<int64_t>((row * 7919) % 97));
        chunk_keys.push_back(keys.back());
        chunk_rows.push_back(static_cast<int64_t>(row));
      }
      lists[morsel % 2].insert(lists[morsel % 2].begin(), chunk(morsel, {plain_fixture_ints(chunk_keys), plain_fixture_ints(chunk_rows)}));
    }
    std::vector<int64_t> expected(test.rows);
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int64_t a, int64_t b) { return keys[a] > keys[b]; });
    if (test.slice) {
      const uint64_t start = std::min(test.slice->first, test.rows);
      const uint64_t end = slice_end(test.slice->first, test.slice->second, test.rows);
      expected = std::vector<int64_t>(expected.begin() + start, expected.begin() + std::max(start, end));
    }
    SortSinkSpec spec{test.slice, {Kind::Int, Kind::Int}, {"key", "row"}, {{"key", true}}, 0, 1};
    QueryContext context;
    Result<std::vector<CellRef>> columns = finish_sorted_table_sink(spec, std::move(lists), context);
    ASSERT_TRUE(columns);
    ASSERT_EQ(columns->size(), 2u);
    EXPECT_EQ(int_values_of((*columns)[1].get()), expected) << test.rows << " rows";
    EXPECT_EQ((*columns)[0]->kind, Kind::Int);
  }
  SortSinkSpec missing{std::nullopt, {Kind::Int}, {"key"}, {{"other", false}}, 0, 1};
  QueryContext context;
  BlockVector<ChunkList> lists(1);
  lists[0].push_back(chunk(0, {plain_fixture_ints({1, 2})}));
  Result<std::vector<CellRef>> failed = finish_sorted_table_sink(missing, std::move(lists), context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "type mismatch");
}

}  // namespace
}  // namespace tarvik
