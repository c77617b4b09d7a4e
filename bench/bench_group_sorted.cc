// The sorted group-by sink against the dense baseline: Q2 (sum and mean of an Int value by one Int key
// of 100,000 values) over an in-memory table of 10,000,000 rows sorted by its key, on every core (at
// most 8 workers). Measured in the same run: the vectorised group-by sink direct-addressed over the
// key's range (the dense baseline; target: the sorted sink at least 1.0x its rate) and a
// single-threaded plain aggregate into dense arrays indexed by precomputed key codes. Each sink run is
// timed from its first morsel to its result columns (the table source is cut into morsels
// beforehand). Prints rows per second and the ratios (medians of several runs; the machine is shared,
// so read the ratios). Exits non-zero when a group count or a checksum differs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "builder.h"
#include "flatten.h"
#include "kernels/table.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_sorted.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/source/table.h"
#include "plan/builders.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 10'000'000;
constexpr uint64_t GROUPS = 100'000;
constexpr int RUNS = 5;

struct Input {
  std::vector<uint32_t> codes;
  std::vector<int64_t> values;
  CellRef table;
  Schema schema{{"k", Kind::Int}, {"v", Kind::Int}};
};

int64_t key_of(uint32_t code) { return static_cast<int64_t>(code) * 37 + 5; }

Input make_input() {
  Input input;
  input.codes.resize(ROWS);
  input.values.resize(ROWS);
  IntBuilder keys = new_int_builder(Kind::Int);
  IntBuilder values = new_int_builder(Kind::Int);
  uint64_t state = 17;
  for (uint64_t row = 0; row < ROWS; ++row) {
    input.codes[row] = static_cast<uint32_t>(row * GROUPS / ROWS);
    keys.push(key_of(input.codes[row]));
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    input.values[row] = static_cast<int64_t>((state >> 33) % 1000);
    values.push(input.values[row]);
  }
  std::vector<CellRef> columns;
  columns.push_back(build_int_vector(std::move(keys)));
  columns.push_back(build_int_vector(std::move(values)));
  input.table = table_from_columns(std::vector<std::string_view>{"k", "v"}, std::move(columns)).value();
  return input;
}

struct Answer {
  uint64_t groups = 0;
  double checksum = 0;  // the sums added up
};

Answer run_reference(const Input& input) {
  std::vector<int64_t> sums(GROUPS, 0);
  std::vector<uint64_t> counts(GROUPS, 0);
  for (uint64_t row = 0; row < ROWS; ++row) {
    sums[input.codes[row]] += input.values[row];
    counts[input.codes[row]] += 1;
  }
  Answer answer;
  for (uint64_t group = 0; group < GROUPS; ++group) {
    if (counts[group] == 0) continue;
    answer.groups += 1;
    answer.checksum += static_cast<double>(sums[group]);
  }
  return answer;
}

Answer answer_of(const std::vector<CellRef>& columns) {
  Answer answer;
  answer.groups = columns[1]->lanes;
  for (int64_t sum : flatten_vector_ints(columns[1].get()).values) answer.checksum += static_cast<double>(sum);
  return answer;
}

GroupSinkLayout layout_for(const Input& input, OpCounters& counters) {
  std::vector<Program> keys{compile_programs(Expr(Expr::Col{"k"}), input.schema).value()};
  std::vector<AggSpec> aggs;
  for (AggTag tag : {AggTag::Sum, AggTag::Mean}) {
    Expr expr = build_alias_expr(build_agg_expr(AggOp{tag, 0.0}, Expr(Expr::Col{"v"})), "a" + std::to_string(aggs.size()));
    aggs.push_back(plan_aggregate(expr, input.schema).value());
  }
  const std::vector<Kind> kinds{Kind::Int, Kind::Int};
  return build_group_sink_layout(std::move(keys), std::move(aggs), kinds, counters).value();
}

const std::vector<AggKernel> KERNELS = {{static_cast<uint8_t>(VecAggKind::SumInt), 0},
                                        {static_cast<uint8_t>(VecAggKind::Mean), 0}};

std::unique_ptr<TableSource> source_of(const Input& input) {
  return build_table_source({input.table}, {"k", "v"}).value();
}

// Times `runs` runs of a sink, each over a fresh source cut before its timing starts.
template <class Run>
double time_sink(const Input& input, Answer& answer, Run run) {
  std::vector<std::unique_ptr<TableSource>> sources;
  for (int index = 0; index < RUNS; ++index) sources.push_back(source_of(input));
  size_t next = 0;
  return bench::median_seconds(RUNS, [&] { answer = run(*sources[next++]); });
}

}  // namespace

int main() {
  const uint64_t workers = std::min<uint64_t>(std::max<uint64_t>(available_cores(), 1), 8);
  const Input input = make_input();
  OpCounters counters;
  const GroupSinkLayout layout = layout_for(input, counters);

  SortedGroupPlan sorted_plan;
  sorted_plan.key = layout.key_inputs.front();
  sorted_plan.key_kind = Kind::Int;
  sorted_plan.aggs = layout.aggs;
  for (const AggSpec& agg : sorted_plan.aggs) sorted_plan.result_kinds.push_back(agg.kind);
  sorted_plan.kernels = KERNELS;
  sorted_plan.op_counters = &counters;
  const GroupVecPlan dense_plan = make_group_vec_plan(layout.key_inputs, layout.aggs, layout.key_kinds, KERNELS,
                                                      DenseBounds{key_of(0), key_of(GROUPS - 1)}, counters);
  if (!source_of(input)->is_sorted_by(0)) {
    std::printf("the input does not read as sorted by its key\n");
    return 1;
  }

  Answer reference, sorted, dense;
  const double reference_seconds = bench::median_seconds(RUNS, [&] { reference = run_reference(input); });
  const double sorted_seconds = time_sink(input, sorted, [&](TableSource& source) {
    StepContext step;
    step.op_counters = &counters;
    QueryContext context;
    return answer_of(run_pipeline_group_sorted(source, step, context, workers, sorted_plan).value());
  });
  const double dense_seconds = time_sink(input, dense, [&](TableSource& source) {
    StepContext step;
    step.op_counters = &counters;
    QueryContext context;
    return answer_of(run_pipeline_group_dense(source, step, context, workers, dense_plan).value());
  });

  const auto same = [&reference](const Answer& answer) {
    return answer.groups == reference.groups && answer.checksum == reference.checksum;
  };
  const auto rate = [](double seconds) { return static_cast<double>(ROWS) / seconds; };
  std::printf("Q2 sum, mean by one Int key (100,000 values), %llu rows sorted by the key, %llu workers\n",
              static_cast<unsigned long long>(ROWS), static_cast<unsigned long long>(workers));
  std::printf("  dense-array reference, 1 thread: %12.0f rows/s\n", rate(reference_seconds));
  std::printf("  vectorised sink, dense mode:     %12.0f rows/s, %.2fx the reference%s\n", rate(dense_seconds),
              reference_seconds / dense_seconds, same(dense) ? "" : "  RESULT DIFFERS");
  std::printf("  sorted sink:                     %12.0f rows/s, %.2fx the reference, %.2fx the dense vectorised "
              "sink (target >= 1.0x)%s\n",
              rate(sorted_seconds), reference_seconds / sorted_seconds, dense_seconds / sorted_seconds,
              same(sorted) ? "" : "  RESULT DIFFERS");
  return same(sorted) && same(dense) ? 0 : 1;
}
