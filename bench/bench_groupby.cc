// Keyed group-bys through the hash group sink's pool run over an in-memory table of 10,000,000
// rows, in the standard shapes (Q1 to Q3 also through the vectorised group-by sink, direct-addressed
// for Q2's Int key of a known range: targets at least 0.5x the reference, Q2 at least 1x, and never
// slower than the hash sink):
//   Q1 one Str key of 100 values, sum;            Q2 one Int key of 100,000 values, sum and mean;
//   Q3 two Str keys (10,000 groups), sum;         Q4 median and std by two Int keys of 100 values each.
// Each run of the sink is timed from its first morsel to its result columns (the table source is cut
// into morsels beforehand), on every core (at most 8 workers) against a single-threaded plain aggregate into dense
// arrays indexed by key codes that were computed beforehand, measured in the same run. Prints rows per
// second, the worker count and the ratio of the sink's rate to the reference's (medians of several runs;
// the machine is shared, so read the ratios). Exits non-zero when a group count or a checksum differs.
// Then the eager group-by under a memory budget, over EAGER_ROWS rows: Q2 with a budget that forces the
// spill to disk against the same query on the in-memory serial route (target: within 10x), the
// fused Sym8For accumulator loop against the same strings stored as Views (target: at least 1.0x),
// and the four shapes on 8 workers against one (target: at least 3x; GROUPBY_QUERY=6 runs these).
// Last, Q5 -- a sum by one Int key of about 5,000,000 distinct values over 10,000,000 rows -- through
// the vectorised partition strategy and the partitioned row-table sink against the same dense-array
// reference over the key codes (target for the partition strategy: at least 0.5x; GROUPBY_QUERY=7).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "builder.h"
#include "decode.h"
#include "encode_str.h"
#include "exec/group_serial.h"
#include "flatten.h"
#include "kernels/align.h"
#include "kernels/table.h"
#include "pipeline/groupchoice.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_part.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/sinks/group_vec_part.h"
#include "pipeline/source/table.h"
#include "plan/builders.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 10'000'000;
constexpr int RUNS = 3;

template <class Run>
double median_seconds(Run run) {
  return bench::median_seconds(RUNS, run);
}

// The input: key codes per key column (what the reference reads) and the table the sink reads.
struct Input {
  std::vector<std::vector<uint32_t>> codes;
  std::vector<uint32_t> cardinalities;
  std::vector<int64_t> values;
  CellRef table;
  Schema schema;
};

Input make_input(const std::vector<std::pair<Kind, uint32_t>>& keys, uint64_t seed) {
  Input input;
  std::vector<CellRef> columns;
  std::vector<std::string> names;
  uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (size_t index = 0; index < keys.size(); ++index) {
    const auto [kind, cardinality] = keys[index];
    std::vector<uint32_t> codes(ROWS);
    for (uint32_t& code : codes) code = static_cast<uint32_t>(next() % cardinality);
    names.push_back("k" + std::to_string(index));
    if (kind == Kind::Str) {
      StrBuilder builder = new_str_builder();
      for (uint32_t code : codes) builder.push("key-" + std::to_string(code));
      columns.push_back(build_str_vector(std::move(builder)));
    } else {
      IntBuilder builder = new_int_builder(Kind::Int);
      for (uint32_t code : codes) builder.push(static_cast<int64_t>(code) * 37 + 5);
      columns.push_back(build_int_vector(std::move(builder)));
    }
    input.schema.push_back({names.back(), kind});
    input.codes.push_back(std::move(codes));
    input.cardinalities.push_back(cardinality);
  }
  input.values.resize(ROWS);
  IntBuilder values = new_int_builder(Kind::Int);
  for (int64_t& value : input.values) {
    value = static_cast<int64_t>(next() % 1000);
    values.push(value);
  }
  columns.push_back(build_int_vector(std::move(values)));
  names.push_back("v");
  input.schema.push_back({"v", Kind::Int});
  std::vector<std::string_view> views(names.begin(), names.end());
  input.table = table_from_columns(views, std::move(columns)).value();
  return input;
}

struct Query {
  const char* name;
  std::vector<std::pair<Kind, uint32_t>> keys;
  std::vector<AggTag> aggs;
};

// The dense-array reference: one code per group from the precomputed key codes.
struct Reference {
  uint64_t groups = 0;
  double checksum = 0;
};

Reference run_reference(const Input& input, const Query& query, uint64_t rows = ROWS) {
  uint64_t groups = 1;
  for (uint32_t cardinality : input.cardinalities) groups *= cardinality;
  std::vector<int64_t> sums(groups, 0);
  std::vector<uint64_t> counts(groups, 0);
  std::vector<double> means(groups, 0.0);
  std::vector<double> m2(groups, 0.0);
  const bool spread = std::find(query.aggs.begin(), query.aggs.end(), AggTag::Median) != query.aggs.end();
  std::vector<std::vector<double>> lists(spread ? groups : 0);
  const size_t key_count = input.codes.size();
  for (uint64_t row = 0; row < rows; ++row) {
    uint64_t group = input.codes[0][row];
    if (key_count == 2) group = group * input.cardinalities[1] + input.codes[1][row];
    const int64_t value = input.values[row];
    if (spread) {
      const double x = static_cast<double>(value);
      counts[group] += 1;
      const double delta = x - means[group];
      means[group] += delta / static_cast<double>(counts[group]);
      m2[group] += delta * (x - means[group]);
      lists[group].push_back(x);
    } else {
      sums[group] += value;
      counts[group] += 1;
    }
  }
  Reference reference;
  for (uint64_t group = 0; group < groups; ++group) {
    if (counts[group] == 0) continue;
    reference.groups += 1;
    if (spread) {
      std::vector<double>& list = lists[group];
      const size_t half = list.size() / 2;
      std::nth_element(list.begin(), list.begin() + static_cast<ptrdiff_t>(half), list.end());
      double median = list[half];
      if (list.size() % 2 == 0) median = (*std::max_element(list.begin(), list.begin() + static_cast<ptrdiff_t>(half)) + median) * 0.5;
      reference.checksum += median;
    } else {
      reference.checksum += static_cast<double>(sums[group]);
    }
  }
  return reference;
}

GroupSinkLayout layout_for(const Input& input, const Query& query, OpCounters& counters) {
  std::vector<Program> keys;
  std::vector<Kind> kinds;
  for (const auto& [name, kind] : input.schema) kinds.push_back(kind);
  for (size_t index = 0; index < query.keys.size(); ++index) {
    keys.push_back(compile_programs(Expr(Expr::Col{"k" + std::to_string(index)}), input.schema).value());
  }
  std::vector<AggSpec> aggs;
  for (AggTag tag : query.aggs) {
    Expr expr = build_alias_expr(build_agg_expr(AggOp{tag, 0.0}, Expr(Expr::Col{"v"})),
                                 "a" + std::to_string(aggs.size()));
    aggs.push_back(plan_aggregate(expr, input.schema).value());
  }
  return build_group_sink_layout(std::move(keys), std::move(aggs), kinds, counters).value();
}

// A fresh source per run (a table source hands each morsel out once), cut before the timing starts.
std::vector<std::unique_ptr<TableSource>> make_sources(const Input& input) {
  std::vector<std::string> names;
  for (const auto& [name, kind] : input.schema) names.push_back(name);
  std::vector<std::unique_ptr<TableSource>> sources;
  for (int run = 0; run < RUNS; ++run) sources.push_back(build_table_source({input.table}, names).value());
  return sources;
}

// The group count and checksum of a sink's result columns.
Reference result_of(const std::vector<CellRef>& columns, const Query& query) {
  Reference result;
  const Cell* first_agg = columns[query.keys.size()].get();
  result.groups = first_agg->lanes;
  if (query.aggs.front() == AggTag::Median) {
    for (double median : flatten_vector_floats(first_agg).values) result.checksum += median;
  } else {
    for (int64_t sum : flatten_vector_ints(first_agg).values) result.checksum += static_cast<double>(sum);
  }
  return result;
}

Reference run_sink(TableSource& source, const Query& query, const GroupSinkLayout& layout, uint64_t workers) {
  StepContext step;
  step.op_counters = layout.op_counters;
  QueryContext context;
  return result_of(run_pipeline_group_hash(source, step, context, workers, layout).value(), query);
}

// The same query on the vectorised sink: Sum of the Int input and Mean, one Int key addressed
// directly over the range its values span.
GroupVecPlan vec_plan_for(const Input& input, const Query& query, const GroupSinkLayout& layout, OpCounters& counters) {
  std::vector<AggKernel> kernels;
  for (AggTag tag : query.aggs) {
    kernels.push_back({static_cast<uint8_t>(tag == AggTag::Mean ? VecAggKind::Mean : VecAggKind::SumInt), 0});
  }
  std::optional<DenseBounds> bounds;
  if (query.keys.size() == 1 && query.keys[0].first == Kind::Int) {
    bounds = DenseBounds{5, static_cast<int64_t>(input.cardinalities[0] - 1) * 37 + 5};
  }
  std::vector<AggSpec> aggs = layout.aggs;
  return make_group_vec_plan(layout.key_inputs, std::move(aggs), layout.key_kinds, std::move(kernels), bounds, counters);
}

Reference run_vec_sink(TableSource& source, const Query& query, const GroupVecPlan& plan, uint64_t workers) {
  StepContext step;
  step.op_counters = plan.op_counters;
  QueryContext context;
  return result_of(run_pipeline_group_dense(source, step, context, workers, plan).value(), query);
}

constexpr uint64_t EAGER_ROWS = 2'000'000;

// The first EAGER_ROWS rows of the input's columns and the query as a group-by stage.
std::pair<std::vector<CellRef>, GroupBySpec> eager_stage(const Input& input, const Query& query) {
  std::vector<CellRef> columns;
  for (size_t index = 0; index < input.schema.size(); ++index) {
    columns.push_back(slice_column(table_columns_range(input.table.get(), index, index + 1)[0].get(), 0, EAGER_ROWS));
  }
  GroupBySpec spec;
  for (const auto& [name, kind] : input.schema) spec.input_kinds.push_back(kind);
  for (size_t key = 0; key < query.keys.size(); ++key) {
    const std::string name = "k" + std::to_string(key);
    spec.keys.push_back({name, compile_programs(Expr(Expr::Col{name}), input.schema).value()});
  }
  for (AggTag tag : query.aggs) {
    Expr expr = build_alias_expr(build_agg_expr(AggOp{tag, 0.0}, Expr(Expr::Col{"v"})), "a" + std::to_string(spec.aggs.size()));
    spec.aggs.push_back(plan_aggregate(expr, input.schema).value());
  }
  return {std::move(columns), std::move(spec)};
}

// group_by_table under a budget and a worker count: the group count and the first aggregate's sum.
std::pair<uint64_t, double> run_eager(const GroupBySpec& spec, const std::vector<CellRef>& columns, uint64_t budget,
                                      uint64_t workers) {
  const uint64_t old_budget = runtime().memory_budget.load();
  const uint64_t old_workers = runtime().workers.load();
  runtime().memory_budget.store(budget);
  runtime().workers.store(workers);
  QueryContext context;
  std::vector<CellRef> out = group_by_table(spec, columns, context).value();
  runtime().memory_budget.store(old_budget);
  runtime().workers.store(old_workers);
  const Cell* first = out[spec.keys.size()].get();
  double checksum = 0;
  if (first->kind == Kind::Float) {
    for (double value : flatten_vector_floats(first).values) checksum += value;
  } else {
    for (int64_t value : flatten_vector_ints(first).values) checksum += static_cast<double>(value);
  }
  return {first->lanes, checksum};
}

// Q2 through group_by_table on one worker: the serial route under a large budget, the spill under
// one of 5,000 groups (100,000 groups in 32 partitions fit it). Answers false when the two differ.
bool run_eager_q2() {
  const Query query{"Q2", {{Kind::Int, 100'000}}, {AggTag::Sum, AggTag::Mean}};
  const Input input = make_input(query.keys, 31);
  const auto [columns, spec] = eager_stage(input, query);
  std::pair<uint64_t, double> serial, spilled;
  const double serial_seconds = median_seconds([&] { serial = run_eager(spec, columns, uint64_t{1} << 40, 1); });
  const double spill_seconds =
      median_seconds([&] { spilled = run_eager(spec, columns, 5'000 * group_row_bytes(1, 2), 1); });
  const bool same = serial == spilled;
  std::printf("eager group-by, %llu rows: Q2 sum, mean by one Int key (100,000 values)\n",
              static_cast<unsigned long long>(EAGER_ROWS));
  std::printf("  serial route in memory:   %12.0f rows/s\n", static_cast<double>(EAGER_ROWS) / serial_seconds);
  std::printf("  spill to disk:            %12.0f rows/s, %.2fx the serial route's time (target <= 10x)%s\n",
              static_cast<double>(EAGER_ROWS) / spill_seconds, spill_seconds / serial_seconds,
              same ? "" : "  RESULT DIFFERS");
  return same;
}

// The standard shapes through group_by_table under a large budget: 8 workers (the parallel routes)
// against one (the serial route), and against the dense-array reference. Answers false when the
// worker counts differ.
bool run_eager_shapes(const std::vector<Query>& queries) {
  bool same = true;
  std::printf("eager group-by, %llu rows, 8 workers against 1 (target >= 3x)\n", static_cast<unsigned long long>(EAGER_ROWS));
  for (size_t index = 0; index < queries.size(); ++index) {
    const Query& query = queries[index];
    const Input input = make_input(query.keys, 11 + index);
    const auto [columns, spec] = eager_stage(input, query);
    std::pair<uint64_t, double> one, eight;
    Reference reference;
    const double reference_seconds = median_seconds([&] { reference = run_reference(input, query, EAGER_ROWS); });
    const double one_seconds = median_seconds([&] { one = run_eager(spec, columns, uint64_t{1} << 40, 1); });
    const double eight_seconds = median_seconds([&] { eight = run_eager(spec, columns, uint64_t{1} << 40, 8); });
    const bool match = one.first == eight.first && std::abs(one.second - eight.second) <= 1e-9 * std::max(1.0, std::abs(one.second));
    same &= match;
    std::printf("%s\n  1 worker (serial route): %12.0f rows/s\n  8 workers:               %12.0f rows/s, %.2fx one worker, "
                "%.2fx the dense reference%s\n",
                query.name, static_cast<double>(EAGER_ROWS) / one_seconds, static_cast<double>(EAGER_ROWS) / eight_seconds,
                one_seconds / eight_seconds, reference_seconds / eight_seconds, match ? "" : "  RESULT DIFFERS");
  }
  return same;
}

// A Str column of EAGER_ROWS short strings (up to 8 bytes, 1,000 values), every block stored as
// Sym8For or as Views.
CellRef short_strings(bool sym8for) {
  std::vector<Cell*> blocks;
  std::vector<std::string> texts(BLOCK_LANES);
  std::vector<std::string_view> views(BLOCK_LANES);
  std::vector<uint64_t> words(BLOCK_LANES);
  uint64_t state = 7;
  for (uint64_t offset = 0; offset < EAGER_ROWS; offset += BLOCK_LANES) {
    const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, EAGER_ROWS - offset);
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      texts[lane] = "s" + std::to_string((state >> 33) % 1000);
      views[lane] = texts[lane];
      words[lane] = pack_short_str(texts[lane]).value();
    }
    CellRef block = sym8for ? encode_str_sym8_for(std::span(words).first(lanes), std::nullopt)
                            : encode_str_views(std::span(views).first(lanes), std::nullopt);
    blocks.push_back(block.detach());
  }
  return CellRef::adopt(make_directory(Kind::Str, blocks, EAGER_ROWS, false));
}

// Max and First of each row's string into 1,000 groups: the fused Sym8For loop against Views.
void run_sym8for_fold() {
  const CellRef packed = short_strings(true);
  const CellRef views = short_strings(false);
  std::vector<uint32_t> ids(EAGER_ROWS);
  for (uint64_t row = 0; row < EAGER_ROWS; ++row) ids[row] = static_cast<uint32_t>((row * 7919) % 1000);
  auto fold = [&](const CellRef& column) {
    AccTable table{{}, 2};
    for (uint64_t group = 0; group < 1000; ++group) {
      table.accs.push_back(Acc::make(static_cast<AggCode>(AggTag::Max), Kind::Str));
      table.accs.push_back(Acc::make(static_cast<AggCode>(AggTag::First), Kind::Str));
    }
    fold_str_column(table, 0, ids, column.get());
    fold_str_column(table, 1, ids, column.get());
  };
  // The two folds alternate, so that a change of load weighs on both; the ratio is the median of
  // the pairs' ratios.
  constexpr int PAIRS = 9;
  std::vector<double> packed_times, views_times, ratios;
  for (int pair = 0; pair < PAIRS; ++pair) {
    packed_times.push_back(bench::median_seconds(1, [&] { fold(packed); }));
    views_times.push_back(bench::median_seconds(1, [&] { fold(views); }));
    ratios.push_back(views_times.back() / packed_times.back());
  }
  auto median_of = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  std::printf("string aggregate inputs, %llu rows, max and first into 1,000 groups\n",
              static_cast<unsigned long long>(EAGER_ROWS));
  std::printf("  Views blocks:             %12.0f rows/s\n", static_cast<double>(EAGER_ROWS) / median_of(views_times));
  std::printf("  Sym8For blocks (fused):   %12.0f rows/s, %.2fx the Views rate (target >= 1.0x)\n",
              static_cast<double>(EAGER_ROWS) / median_of(packed_times), median_of(ratios));
}

// Q5: mostly distinct keys, where the partitioned sinks scatter rows instead of probing while they
// stream. Answers false when a result differs from the reference.
bool run_distinct_keys(uint64_t workers) {
  const Query query{"Q5 sum by one Int key (about 5,000,000 distinct values)", {{Kind::Int, 5'000'000}}, {AggTag::Sum}};
  const Input input = make_input(query.keys, 41);
  OpCounters counters;
  const GroupSinkLayout layout = layout_for(input, query, counters);
  Reference reference;
  const double reference_seconds = median_seconds([&] { reference = run_reference(input, query); });
  const double reference_rate = static_cast<double>(ROWS) / reference_seconds;
  std::printf("%s\n  dense-array reference, 1 thread: %12.0f rows/s\n", query.name, reference_rate);
  const std::vector<Kind> input_kinds(layout.aggs.size(), Kind::Int);
  const GroupVecPartPlan vec_plan =
      make_group_vec_part_plan(layout.key_inputs, layout.aggs, layout.key_kinds, input_kinds,
                               {{static_cast<uint8_t>(VecAggKind::SumInt), 0}}, group_vec_partitions(5'000'000), counters);
  const GroupPartLayout part_layout{&layout, input_kinds};
  bool same = true;
  const auto time_sink = [&](const char* label, const auto& run) {
    std::vector<std::unique_ptr<TableSource>> sources = make_sources(input);
    size_t next_source = 0;
    Reference result;
    const double seconds = median_seconds([&] {
      StepContext step;
      step.op_counters = &counters;
      QueryContext context;
      result = result_of(run(*sources[next_source++], step, context).value(), query);
    });
    const bool match = reference.groups == result.groups && reference.checksum == result.checksum;
    same &= match;
    const double rate = static_cast<double>(ROWS) / seconds;
    std::printf("  %s, %llu workers: %12.0f rows/s, %.2fx the reference%s\n", label,
                static_cast<unsigned long long>(workers), rate, rate / reference_rate, match ? "" : "  RESULT DIFFERS");
  };
  time_sink("partition strategy (target >= 0.5x)", [&](Source& source, StepContext& step, QueryContext& context) {
    return run_pipeline_group_vec(source, step, context, workers, vec_plan);
  });
  time_sink("partitioned row-table sink        ", [&](Source& source, StepContext& step, QueryContext& context) {
    return run_pipeline_group_part(source, step, context, workers, part_layout);
  });
  time_sink("hash sink                         ", [&](Source& source, StepContext& step, QueryContext& context) {
    return run_pipeline_group_hash(source, step, context, workers, layout);
  });
  return same;
}

}  // namespace

int main() {
  const std::vector<Query> queries = {
      {"Q1 sum by one Str key (100 values)", {{Kind::Str, 100}}, {AggTag::Sum}},
      {"Q2 sum, mean by one Int key (100,000 values)", {{Kind::Int, 100'000}}, {AggTag::Sum, AggTag::Mean}},
      {"Q3 sum by two Str keys (10,000 groups)", {{Kind::Str, 100}, {Kind::Str, 100}}, {AggTag::Sum}},
      {"Q4 median, std by two Int keys (100 values each)", {{Kind::Int, 100}, {Kind::Int, 100}},
       {AggTag::Median, AggTag::Std}},
  };
  const double targets[] = {0.2, 0.2, 0.2, 0.5};
  const double vec_targets[] = {0.5, 1.0, 0.5, 0.0};
  const uint64_t workers = std::getenv("GROUPBY_WORKERS") != nullptr
                               ? std::strtoull(std::getenv("GROUPBY_WORKERS"), nullptr, 10)
                               : std::min<uint64_t>(std::max<uint64_t>(available_cores(), 1), 8);
  bool same = true;
  std::printf("hash group sink, %llu rows, %llu workers\n", static_cast<unsigned long long>(ROWS),
              static_cast<unsigned long long>(workers));
  const char* only = std::getenv("GROUPBY_QUERY");  // "1" to "4" runs one query
  for (size_t index = 0; index < queries.size(); ++index) {
    if (only != nullptr && std::strtoull(only, nullptr, 10) != index + 1) continue;
    const Query& query = queries[index];
    const Input input = make_input(query.keys, 11 + index);
    OpCounters counters;
    const GroupSinkLayout layout = layout_for(input, query, counters);
    Reference reference;
    Reference result;
    const double reference_seconds = median_seconds([&] { reference = run_reference(input, query); });
    std::vector<std::unique_ptr<TableSource>> sources = make_sources(input);
    size_t next_source = 0;
    const double sink_seconds =
        median_seconds([&] { result = run_sink(*sources[next_source++], query, layout, workers); });
    const bool match = reference.groups == result.groups && std::abs(reference.checksum - result.checksum) <=
                                                                 1e-9 * std::max(1.0, std::abs(reference.checksum));
    same &= match;
    const double reference_rate = static_cast<double>(ROWS) / reference_seconds;
    const double sink_rate = static_cast<double>(ROWS) / sink_seconds;
    std::printf("%s\n", query.name);
    std::printf("  dense-array reference, 1 thread: %12.0f rows/s\n", reference_rate);
    std::printf("  sink, %llu workers:               %12.0f rows/s, %.2fx the reference (target >= %.1fx)%s\n",
                static_cast<unsigned long long>(workers), sink_rate, sink_rate / reference_rate, targets[index],
                match ? "" : "  RESULT DIFFERS");
    if (query.aggs.front() == AggTag::Median) continue;
    const GroupVecPlan vec_plan = vec_plan_for(input, query, layout, counters);
    std::vector<std::unique_ptr<TableSource>> vec_sources = make_sources(input);
    size_t next_vec_source = 0;
    Reference vec_result;
    const double vec_seconds =
        median_seconds([&] { vec_result = run_vec_sink(*vec_sources[next_vec_source++], query, vec_plan, workers); });
    const bool vec_match = reference.groups == vec_result.groups && reference.checksum == vec_result.checksum;
    same &= vec_match;
    const double vec_rate = static_cast<double>(ROWS) / vec_seconds;
    std::printf("  vectorised sink, %llu workers:    %12.0f rows/s, %.2fx the reference (target >= %.1fx), "
                "%.2fx the hash sink (target >= 1.0x)%s\n",
                static_cast<unsigned long long>(workers), vec_rate, vec_rate / reference_rate, vec_targets[index],
                vec_rate / sink_rate, vec_match ? "" : "  RESULT DIFFERS");
  }
  if (only == nullptr || std::strtoull(only, nullptr, 10) == 5) {
    same &= run_eager_q2();
    run_sym8for_fold();
  }
  if (only == nullptr || std::strtoull(only, nullptr, 10) == 6) {
    same &= run_eager_shapes(queries);
  }
  if (only == nullptr || std::strtoull(only, nullptr, 10) == 7) {
    same &= run_distinct_keys(workers);
  }
  return same ? 0 : 1;
}
