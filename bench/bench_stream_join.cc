// A chain of two inner joins streamed through the join-probe sink against the join operator run
// twice, one join after the other, over the same tables. The probe side has 20M rows with two Int
// keys and a payload; the first build side has 1M rows keyed 0..999,999 (a payload each), the
// second 100K rows keyed 0..99,999. The stream route's time counts the preparation of both levels
// and the morsel-ordered result; the reference's counts both joins and their gathered columns.
// "vs_ref" is the reference's time over the stream route's (above 1 means the stream is faster),
// on every core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "exec/join/join.h"
#include "pipeline/sinks/joinprobe.h"
#include "pipeline/source/table.h"
#include "pipeline/special.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

struct Side {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};

CellRef int_column(uint64_t rows, auto&& value) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) builder.push(value(row));
  return build_int_vector(std::move(builder));
}

Side probe_side(uint64_t rows) {
  std::mt19937_64 random(7);
  std::vector<int64_t> k1(rows), k2(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    k1[row] = static_cast<int64_t>(random() % 1'000'000);
    k2[row] = static_cast<int64_t>(random() % 100'000);
  }
  return Side{{int_column(rows, [&](uint64_t row) { return k1[row]; }),
               int_column(rows, [&](uint64_t row) { return k2[row]; }),
               int_column(rows, [](uint64_t row) { return static_cast<int64_t>(row % 1000); })},
              {"k1", "k2", "p"}};
}

Side build_side(uint64_t rows, const char* key, const char* payload) {
  return Side{{int_column(rows, [](uint64_t row) { return static_cast<int64_t>(row); }),
               int_column(rows, [](uint64_t row) { return static_cast<int64_t>(row * 3); })},
              {key, payload}};
}

void BM_StreamJoinChain(benchmark::State& state) {
  const auto probe_rows = static_cast<uint64_t>(state.range(0));
  const Side probe = probe_side(probe_rows);
  const Side first = build_side(1'000'000, "a", "x");
  const Side second = build_side(100'000, "b", "y");
  const CellRef table = named_table(probe.names, probe.columns).value();
  uint64_t stream_rows = 0;
  uint64_t reference_rows = 0;
  bench::time_against(
      state, probe_rows, true,
      [&] {
        JoinProbeSinkConfig config;
        const size_t outputs[] = {1};
        LevelBuild one = joinprobe_build_one_int_key(first.columns, 0, outputs, 0, JoinKind::Inner);
        LevelBuild two = joinprobe_build_one_int_key(second.columns, 0, outputs, 1, JoinKind::Inner);
        if (!one.ok() || !*one || !two.ok() || !*two) return state.SkipWithError("a level was not built");
        config.levels.push_back(std::move(one).value());
        config.levels.push_back(std::move(two).value());
        config.output_indices = {0, 1, 2, 3, 4};
        config.output_kinds.assign(5, Kind::Int);
        std::unique_ptr<TableSource> source = build_table_source({table}, probe.names).value();
        StepContext step_context;
        QueryContext context;
        Result<std::vector<CellRef>> columns =
            run_pipeline_join_probe(*source, step_context, context, effective_worker_count(), config);
        if (!columns.ok()) return state.SkipWithError(columns.error().to_string().c_str());
        stream_rows = (*columns)[0]->lanes;
        benchmark::DoNotOptimize(columns);
      },
      [&] {
        QueryContext context;
        Result<JoinOutput> joined = execute_join(JoinSide{probe.columns, probe.names},
                                                 JoinSide{first.columns, first.names}, {{"k1", "a"}}, JoinKind::Inner,
                                                 std::nullopt, context);
        if (!joined.ok()) return state.SkipWithError(joined.error().to_string().c_str());
        Result<JoinOutput> chained = execute_join(JoinSide{joined->columns, joined->names},
                                                  JoinSide{second.columns, second.names}, {{"k2", "b"}},
                                                  JoinKind::Inner, std::nullopt, context);
        if (!chained.ok()) return state.SkipWithError(chained.error().to_string().c_str());
        reference_rows = chained->columns[0]->lanes;
        benchmark::DoNotOptimize(chained);
      });
  if (stream_rows != reference_rows) state.SkipWithError("the routes give different row counts");
  state.counters["out_rows"] = static_cast<double>(stream_rows);
  state.counters["workers"] = static_cast<double>(effective_worker_count());
}

BENCHMARK(BM_StreamJoinChain)->Arg(20'000'000)->ArgNames({"probe"})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
