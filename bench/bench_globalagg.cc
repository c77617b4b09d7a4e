// Aggregates without keys over 10^7 rows. Sum and count through the global-aggregate pool run on
// Plain, For and Constant Int columns against the whole-column kernels alone on the same column
// (target: within 2x), and n_unique of a Str column with 10^6 distinct values through the
// distinct-count run at 8 workers against 1 (target: at least 3x faster). An argument runs one
// part: "sum" (the three sum+count lines), one form's sum+count line ("Plain", "For" or
// "Constant") or "n_unique".
// Run and reference are timed alike: one untimed call of each first, so that neither pays for the
// first touch of its memory or of the thread's block cache, then REPEATS rounds that call each
// once, back to back, so that the load of a shared machine weighs on both; each figure is the
// median of its REPEATS times.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "builder.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/agg.h"
#include "kernels/table.h"
#include "pipeline/sinks/distinct.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/source/table.h"
#include "plan/builders.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 10'000'000;
constexpr int RUNS = 3;
constexpr int REPEATS = 11;

CellRef int_column(const char* form) {
  std::mt19937_64 rng(5);
  std::vector<Cell*> children;
  std::vector<int64_t> block(BLOCK_LANES);
  for (uint64_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, ROWS - start);
    CellRef cell;
    if (std::string(form) == "Constant") {
      cell = make_int_constant(17, lanes);
    } else {
      for (uint64_t i = 0; i < lanes; ++i) {
        block[i] = std::string(form) == "For" ? 9000 + static_cast<int64_t>(rng() & 0xFFF)
                                              : static_cast<int64_t>(rng() >> 16);
      }
      const std::span<const int64_t> lanes_of(block.data(), lanes);
      cell = std::string(form) == "For" ? encode_int_for(lanes_of, std::nullopt) : encode_int_plain(lanes_of, std::nullopt);
    }
    children.push_back(cell.detach());
  }
  return CellRef::adopt(make_directory(Kind::Int, children, ROWS, false));
}

CellRef str_column() {
  StrBuilder builder = new_str_builder();
  std::mt19937_64 rng(9);
  for (uint64_t row = 0; row < ROWS; ++row) builder.push("value number " + std::to_string(rng() % 1'000'000));
  return build_str_vector(std::move(builder));
}

CellRef table_of(const CellRef& column) {
  const std::vector<std::string_view> names = {"v"};
  return table_from_columns(names, std::vector<CellRef>{column}).value();
}

AggSpec agg_of(AggTag tag, const Schema& schema) {
  return plan_aggregate(build_alias_expr(build_agg_expr(AggOp{tag, 0.0}, Expr(Expr::Col{"v"})),
                                         "a" + std::to_string(static_cast<int>(tag))),
                        schema)
      .value();
}

std::vector<CellRef> run_global(const CellRef& table, const GlobalAggLayout& layout, uint64_t workers) {
  std::unique_ptr<TableSource> source = build_table_source({table}, {"v"}).value();
  StepContext step;
  step.op_counters = layout.op_counters;
  QueryContext context;
  return run_pipeline_global_agg(*source, step, context, workers, layout).value();
}

int64_t run_distinct(const CellRef& table, const DistinctPlan& plan, uint64_t workers) {
  std::unique_ptr<TableSource> source = build_table_source({table}, {"v"}).value();
  StepContext step;
  step.op_counters = plan.op_counters;
  QueryContext context;
  return flatten_vector_ints(run_pipeline_distinct(*source, step, context, workers, plan).value()[0].get()).values[0];
}

// The median times of `reference` and `subject`, called alike (see the head comment).
template <class Reference, class Subject>
std::pair<double, double> median_pair(Reference&& reference, Subject&& subject) {
  reference();
  subject();
  std::vector<double> reference_seconds;
  std::vector<double> subject_seconds;
  for (int round = 0; round < REPEATS; ++round) {
    const bench::Clock::time_point start = bench::Clock::now();
    reference();
    const bench::Clock::time_point middle = bench::Clock::now();
    subject();
    reference_seconds.push_back(bench::seconds_of(middle - start));
    subject_seconds.push_back(bench::seconds_of(bench::Clock::now() - middle));
  }
  const auto median = [](std::vector<double>& seconds) {
    std::nth_element(seconds.begin(), seconds.begin() + REPEATS / 2, seconds.end());
    return seconds[REPEATS / 2];
  };
  return {median(reference_seconds), median(subject_seconds)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  bool same = true;
  for (const char* form : {"Plain", "For", "Constant"}) {
    if (part == "n_unique") break;
    if (part != "" && part != "sum" && part != form) continue;
    const CellRef column = int_column(form);
    const CellRef table = table_of(column);
    const Schema schema = {{"v", Kind::Int}};
    OpCounters counters;
    const std::vector<Kind> kinds = {Kind::Int};
    const GlobalAggLayout layout =
        build_globalagg_layout({agg_of(AggTag::Sum, schema), agg_of(AggTag::Count, schema)}, kinds, counters).value();
    int64_t kernel_sum = 0;
    std::vector<CellRef> result;
    const auto kernels = [&] {
      kernel_sum = flatten_vector_ints(sum_column(column.get()).value().get()).values[0];
      benchmark::DoNotOptimize(count_column(column.get()).value());
    };
    const auto run = [&] { result = run_global(table, layout, 1); };
    const auto [kernel, sink] = median_pair(kernels, run);
    const bool match = flatten_vector_ints(result[0].get()).values[0] == kernel_sum &&
                       flatten_vector_ints(result[1].get()).values[0] == static_cast<int64_t>(ROWS);
    same &= match;
    std::printf("sum+count, %s Int, 1 worker: run %.3f ms, kernels alone %.3f ms, ratio %.2f (target <= 2)%s\n", form,
                sink * 1e3, kernel * 1e3, sink / kernel, match ? "" : "  RESULT DIFFERS");
  }
  if (part != "" && part != "n_unique") return same ? 0 : 1;
  const CellRef strings = str_column();
  const CellRef table = table_of(strings);
  OpCounters counters;
  DistinctPlan plan{agg_of(AggTag::NUnique, {{"v", Kind::Str}}).input, Kind::Str, &counters};
  int64_t one = 0;
  int64_t eight = 0;
  const double at_one = bench::median_seconds(RUNS, [&] { one = run_distinct(table, plan, 1); });
  const double at_eight = bench::median_seconds(RUNS, [&] { eight = run_distinct(table, plan, 8); });
  same &= one == eight;
  std::printf("n_unique, Str, %lld distinct: 1 worker %.1f ms, 8 workers %.1f ms, speedup %.2fx (target >= 3)%s\n",
              static_cast<long long>(one), at_one * 1e3, at_eight * 1e3, at_one / at_eight,
              one == eight ? "" : "  RESULT DIFFERS");
  return same ? 0 : 1;
}
