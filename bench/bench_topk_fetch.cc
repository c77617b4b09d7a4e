// The top-k with late row fetch: the 100 rows with the largest keys of a 10M-row frame of 100
// columns, sorted by one Int key, against the same top-k over a frame holding only the key column,
// both run through the pipeline driver in the same iteration. The 99 other columns share one
// column's cells, so the frame fits in memory; the late fetch reads none of them but at the chosen
// rows. "ratio" is the median of wide time / narrow time (the aim: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "kernels/table.h"
#include "pipeline/driver.h"
#include "pipeline/special.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;
using tarvik::bench::compare_roads;

constexpr uint64_t ROWS = 10'000'000;
constexpr uint64_t COLUMNS = 100;

CellRef random_ints(uint64_t seed) {
  std::mt19937_64 random(seed);
  IntBuilder builder = new_int_builder(Kind::Int, ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) push_int(builder, static_cast<int64_t>(random() % 1'000'000'000));
  return build_int_vector(std::move(builder));
}

PhysicalPlan top_rows_plan(const std::vector<std::string>& names, std::vector<CellRef> columns) {
  std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  if (!table) std::abort();
  PhysicalPlan plan;
  plan.root.source = PipelineSource::Table{std::move(table).value()};
  plan.root.projection = names;
  for (const std::string& name : names) plan.schema.push_back({name, Kind::Int});
  plan.stages.push_back(Stage{Stage::Sort{{{"k", true}}}});
  plan.stages.push_back(Stage{Stage::Slice{0, 100}});
  return plan;
}

void topk_late_fetch(benchmark::State& state) {
  const CellRef key = random_ints(1);
  const CellRef other = random_ints(2);
  std::vector<std::string> names{"k"};
  std::vector<CellRef> columns{key};
  for (uint64_t column = 1; column < COLUMNS; ++column) {
    names.push_back("c" + std::to_string(column));
    columns.push_back(other);
  }
  const PhysicalPlan wide = top_rows_plan(names, std::move(columns));
  const PhysicalPlan narrow = top_rows_plan({"k"}, {key});
  const auto run = [&state](const PhysicalPlan& plan) {
    QueryContext ctx;
    Result<DriverOutput> output = drive_pipeline(plan, ctx);
    if (!output) state.SkipWithError(output.error().to_string().c_str());
    benchmark::DoNotOptimize(output.ok());
  };
  const uint64_t fetches = late_fetch_counters().runs;
  compare_roads(state, ROWS, [&] { run(wide); }, [&] { run(narrow); },
                "rows; ratio = 100 columns with the late fetch / the key column alone");
  state.counters["late_fetches"] = static_cast<double>(late_fetch_counters().runs - fetches);
}

BENCHMARK(topk_late_fetch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
