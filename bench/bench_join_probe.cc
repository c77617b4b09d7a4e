// The batched probe of the partitioned joins: probe rows against the 64 tables of 1M build rows,
// one to four key columns, word and wide keys, with uniform keys (build keys repeat), Zipf-skewed
// probe keys over unique build keys, and 1:1 keys in row order. Each probe covers the whole side
// in 65,536-row ranges on one thread. Two ratios, measured back to back in every iteration:
// "prefetch" is the time without the prefetch pass over the time with it, and "kn/fixed" the time
// of the any-count member (its own tables) over the fixed member's; above 1 the subject is faster.
//
// Then the probe driver's two ways of making the output, on one word key over three workers: a
// sweep of join yields across the driver's switch at one output row per 16 probe rows, timing the
// index-list route (every column gathered from the probed pairs) and the probe-and-gather route
// (aligned output ranges take a side's own blocks) on the same tables, each probing every range
// first, with the peak memory each added; "chosen" is the other route's time over the time of the
// route the driver picks at that yield. Last, the one-key word join on small-range keys, its
// direct-address table against the hashed tables it would use otherwise ("dense", hashed time over
// dense time), both with their table build.
//
// BENCH_JOIN_PROBE_ROWS sets the probe rows (default 2,000,000; 10,000,000 is the full size).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "builder.h"
#include "exec/join/in_memory.h"
#include "exec/join/limited.h"
#include "exec/join/partitioned.h"
#include "exec/join/probe_batch.h"
#include "exec/join/probe_driver.h"
#include "pool.h"
#include "run_timing.h"
#include "runtime.h"

namespace {

using namespace tarvik;

uint64_t probe_rows_from_env() {
  const char* rows = std::getenv("BENCH_JOIN_PROBE_ROWS");
  return rows != nullptr ? std::strtoull(rows, nullptr, 10) : 2'000'000;
}

const uint64_t PROBE_ROWS = probe_rows_from_env();
constexpr uint64_t BUILD_ROWS = 1'000'000;

enum class Keys { Uniform, Zipf, OneToOne };

// Key k as `columns` column words: column c holds k * (c + 1) + c, so the first column alone
// decides equality and every column takes part in the hash.
BlockVector<uint64_t> key_numbers(Keys keys, bool build, uint64_t rows, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double log_domain = std::log(static_cast<double>(BUILD_ROWS));
  BlockVector<uint64_t> out(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    switch (keys) {
      case Keys::Uniform: out[row] = random() % BUILD_ROWS; break;
      case Keys::Zipf:
        // Unique build keys; probe keys with density about 1/k.
        out[row] = build ? row : static_cast<uint64_t>(std::exp(unit(random) * log_domain)) - 1;
        break;
      case Keys::OneToOne: out[row] = row % BUILD_ROWS; break;
    }
  }
  return out;
}

template <class Value>
BlockVector<BlockVector<Value>> key_columns(const BlockVector<uint64_t>& numbers, size_t columns) {
  BlockVector<BlockVector<Value>> out(columns);
  for (size_t column = 0; column < columns; ++column) {
    out[column].reserve(numbers.size());
    for (uint64_t number : numbers) {
      const uint64_t word = number * (column + 1) + column;
      if constexpr (std::is_same_v<Value, KeyValue>) {
        out[column].push_back(KeyValue{word, 3});
      } else {
        out[column].push_back(word);
      }
    }
  }
  return out;
}

// Pairs of the whole probe side, range by range on the calling thread.
template <class Form, bool PREFETCH>
uint64_t probe_all(const JoinProbeInput<Form>& input) {
  uint64_t pairs = 0;
  for (const auto& [start, end] : join_probe_ranges(input.validity.size())) {
    pairs += probe_batch<Form, PREFETCH>(input, start, end).left.size();
  }
  return pairs;
}

template <class Fixed, class Any>
void probe_member(benchmark::State& state) {
  using Value = typename Fixed::Columns::value_type::value_type;
  const auto keys = static_cast<Keys>(state.range(0));
  const auto columns = static_cast<size_t>(state.range(1));
  const auto probe = key_columns<Value>(key_numbers(keys, false, PROBE_ROWS, 1), columns);
  const auto build = key_columns<Value>(key_numbers(keys, true, BUILD_ROWS, 2), columns);
  const BlockVector<uint8_t> probe_valid(PROBE_ROWS, 1), build_valid(BUILD_ROWS, 1);
  const QueryContext ctx;
  const auto fixed_tables = partition_and_build<Fixed>(build, build_valid, 1, ctx).value();
  const auto any_tables = partition_and_build<Any>(build, build_valid, 1, ctx).value();
  const JoinProbeInput<Fixed> fixed{fixed_tables, probe, probe_valid, 0};
  const JoinProbeInput<Any> any{any_tables, probe, probe_valid, 0};
  std::vector<double> prefetch_ratios, any_ratios;
  uint64_t pairs = 0;
  for (auto _ : state) {
    const double on = bench::seconds_of([&] { pairs = probe_all<Fixed, true>(fixed); });
    const double off = bench::seconds_of([&] { benchmark::DoNotOptimize(probe_all<Fixed, false>(fixed)); });
    const double kn = bench::seconds_of([&] { benchmark::DoNotOptimize(probe_all<Any, true>(any)); });
    prefetch_ratios.push_back(off / on);
    any_ratios.push_back(kn / on);
    state.SetIterationTime(on);
  }
  state.counters["prefetch"] = bench::median(prefetch_ratios);
  state.counters["kn/fixed"] = bench::median(any_ratios);
  state.counters["pairs"] = static_cast<double>(pairs);
  state.SetLabel(keys == Keys::Uniform ? "uniform" : keys == Keys::Zipf ? "zipf" : "1:1");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PROBE_ROWS));
}

void key_shapes(benchmark::internal::Benchmark* bench, int64_t columns) {
  for (int64_t keys = 0; keys < 3; ++keys) bench->Args({keys, columns});
}

#define PROBE_BENCH(name, Fixed, Any, count)                                                      \
  void name(benchmark::State& state) { probe_member<Fixed, Any>(state); }                         \
  BENCHMARK(name)                                                                                 \
      ->Apply([](benchmark::internal::Benchmark* bench) { key_shapes(bench, count); })            \
      ->UseManualTime()                                                                           \
      ->Iterations(3)                                                                             \
      ->Unit(benchmark::kMillisecond);
PROBE_BENCH(probe_k1_word, KeyFormK1Word, KeyFormKnWord, 1)
PROBE_BENCH(probe_k2_word, KeyFormK2Word, KeyFormKnWord, 2)
PROBE_BENCH(probe_k3_word, KeyFormK3Word, KeyFormKnWord, 3)
PROBE_BENCH(probe_k4_word, KeyFormK4Word, KeyFormKnWord, 4)
PROBE_BENCH(probe_k1_wide, KeyFormK1Wide, KeyFormKnWide, 1)
PROBE_BENCH(probe_k2_wide, KeyFormK2Wide, KeyFormKnWide, 2)
PROBE_BENCH(probe_k3_wide, KeyFormK3Wide, KeyFormKnWide, 3)
PROBE_BENCH(probe_k4_wide, KeyFormK4Wide, KeyFormKnWide, 4)
#undef PROBE_BENCH

// The workers of the driver benchmarks.
constexpr uint64_t DRIVER_WORKERS = 3;

CellRef int_column(const BlockVector<uint64_t>& values) {
  IntBuilder builder = new_int_builder(Kind::Int, values.size());
  for (uint64_t value : values) push_int(builder, static_cast<int64_t>(value));
  return build_int_vector(std::move(builder));
}

// An inner join on one word key: unique build keys 0 to BUILD_ROWS - 1 in random order, probe keys
// that meet one of them with probability `yield` and none otherwise, an Int payload on each side.
struct YieldCase {
  BlockVector<BlockVector<uint64_t>> probe_keys{1}, build_keys{1};
  BlockVector<uint8_t> probe_valid, build_valid;
  std::vector<GatherColumnSpec> outputs;

  YieldCase(uint64_t build_rows, uint64_t probe_rows, double yield) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    BlockVector<uint64_t> build(build_rows), probe(probe_rows), payload(probe_rows);
    for (uint64_t row = 0; row < build_rows; ++row) build[row] = row;
    std::shuffle(build.begin(), build.end(), random);
    for (uint64_t row = 0; row < probe_rows; ++row) {
      probe[row] = unit(random) < yield ? random() % build_rows : build_rows + random() % build_rows;
      payload[row] = random();
    }
    probe_keys[0] = probe;
    build_keys[0] = build;
    probe_valid.assign(probe_rows, 1);
    build_valid.assign(build_rows, 1);
    outputs = {{GatherSide::Left, int_column(payload)}, {GatherSide::Right, int_column(build)}};
  }
};

// One of the driver's two ways of making the output, taken whatever range 0 shows: every range
// probed on the pool into compact pairs with their facts, then the output gathered in ranges of
// output rows. The probe-and-gather route (`share`) takes a side's own source blocks wherever the
// output rows line up with the probe rows and the side's identity holds; the index-list route
// gathers every column.
template <class Probe>
uint64_t driver_route(std::span<const GatherColumnSpec> outputs, uint64_t n, const Probe& probe, bool share) {
  std::vector<OutputColumnSlot> slots(outputs.size());
  for (size_t position = 0; position < outputs.size(); ++position) {
    slots[position].column = outputs[position].column;
    slots[position].side = outputs[position].side;
  }
  BlockVector<ProbedRange> probed = pool_claim_map(join_probe_ranges(n), DRIVER_WORKERS, [&probe](ProbeRange range) {
    ProbedRange out;
    out.pairs = compact_pairs(probe(range.first, range.second));
    out.facts = range_facts(out.pairs, range.first);
    release_thread_cells();
    return out;
  });
  const ProbedPairs pairs = probed_pairs(std::move(probed), share);
  BlockVector<CellRef> columns = gather_probed_pairs(slots, pairs, share, DRIVER_WORKERS);
  benchmark::DoNotOptimize(columns);
  return pairs.rows();
}

// Yields in 1/1000: 1/64, 1/32, 1/20, 1/17, 1/16, 1/15, 1/12, 1/8, 1/4, 1.
void route_sweep(benchmark::State& state) {
  set_workers(DRIVER_WORKERS);
  const double yield = static_cast<double>(state.range(0)) / 1000.0;
  const YieldCase join(BUILD_ROWS, PROBE_ROWS, yield);
  const QueryContext build_ctx;
  const auto tables = partition_and_build<KeyFormK1Word>(join.build_keys, join.build_valid, DRIVER_WORKERS, build_ctx).value();
  const JoinProbeInput<KeyFormK1Word> input{tables, join.probe_keys, join.probe_valid, 0};
  const auto probe = [&input](uint64_t start, uint64_t end) { return probe_batch<KeyFormK1Word>(input, start, end); };
  // The route the driver itself takes at this yield.
  const uint64_t index_list_before = probe_route_counts().index_list.load();
  QueryContext ctx;
  benchmark::DoNotOptimize(run_partitioned_probe(join.outputs, PROBE_ROWS, DRIVER_WORKERS, ctx, probe));
  const bool driver_index_list = probe_route_counts().index_list.load() != index_list_before;
  std::vector<double> chosen, index_list_ms, gather_ms;
  double index_list_peak = 0, gather_peak = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    const auto [index_list_seconds, index_list_mib] =
        bench::time_and_peak([&] { rows = driver_route(join.outputs, PROBE_ROWS, probe, false); });
    const auto [gather_seconds, gather_mib] =
        bench::time_and_peak([&] { benchmark::DoNotOptimize(driver_route(join.outputs, PROBE_ROWS, probe, true)); });
    chosen.push_back(driver_index_list ? gather_seconds / index_list_seconds : index_list_seconds / gather_seconds);
    index_list_ms.push_back(index_list_seconds * 1000);
    gather_ms.push_back(gather_seconds * 1000);
    index_list_peak = std::max(index_list_peak, index_list_mib);
    gather_peak = std::max(gather_peak, gather_mib);
    state.SetIterationTime(driver_index_list ? index_list_seconds : gather_seconds);
  }
  state.counters["chosen"] = bench::median(chosen);
  state.counters["il_ms"] = bench::median(index_list_ms);
  state.counters["pg_ms"] = bench::median(gather_ms);
  state.counters["il_MiB"] = index_list_peak;
  state.counters["pg_MiB"] = gather_peak;
  state.counters["out/probe"] = static_cast<double>(rows) / static_cast<double>(PROBE_ROWS);
  state.SetLabel(driver_index_list ? "driver: index-list" : "driver: probe-and-gather");
}
BENCHMARK(route_sweep)
    ->Arg(16)->Arg(31)->Arg(50)->Arg(59)->Arg(63)->Arg(67)->Arg(83)->Arg(125)->Arg(250)->Arg(1000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The one-key word join on keys within [0, BUILD_ROWS), at yields 1/20 and 1: through
// join_partitioned_k1_word, which takes the direct-address table (checked: it builds no hash
// table), against the hashed tables and probe of the same join.
void dense_against_hashed(benchmark::State& state) {
  set_workers(DRIVER_WORKERS);
  const YieldCase join(BUILD_ROWS, PROBE_ROWS, static_cast<double>(state.range(0)) / 1000.0);
  const auto dense = [&] {
    QueryContext ctx;
    Result<BlockVector<CellRef>> out = join_partitioned_k1_word(join.probe_keys, join.build_keys, join.probe_valid,
                                                                join.build_valid, 0, join.outputs, ctx);
    return out.value().front()->lanes;
  };
  const auto hashed = [&] {
    QueryContext ctx;
    PairBudget budget = PairBudget::of_memory_budget(join_output_row_bytes(join.outputs.size()));
    const uint64_t workers = parallel_join_workers();
    const auto tables = partition_and_build<KeyFormK1Word>(join.build_keys, join.build_valid, workers, ctx).value();
    const JoinProbeInput<KeyFormK1Word> input{tables, join.probe_keys, join.probe_valid, 0, &budget};
    Result<BlockVector<CellRef>> out = run_partitioned_probe(
        join.outputs, PROBE_ROWS, workers, ctx,
        [&input](uint64_t start, uint64_t end) { return probe_batch<KeyFormK1Word>(input, start, end); }, &budget);
    return out.value().front()->lanes;
  };
  std::vector<double> speedups;
  double dense_peak = 0, hashed_peak = 0;
  uint64_t dense_rows = 0, hashed_rows = 0, dense_tables = 0;
  for (auto _ : state) {
    const uint64_t tables_before = join_tables_built();
    const auto [dense_seconds, dense_mib] = bench::time_and_peak([&] { dense_rows = dense(); });
    dense_tables += join_tables_built() - tables_before;
    const auto [hashed_seconds, hashed_mib] = bench::time_and_peak([&] { hashed_rows = hashed(); });
    speedups.push_back(hashed_seconds / dense_seconds);
    dense_peak = std::max(dense_peak, dense_mib);
    hashed_peak = std::max(hashed_peak, hashed_mib);
    state.SetIterationTime(dense_seconds);
  }
  if (dense_rows != hashed_rows) state.SkipWithError("dense and hashed joins differ in row count");
  if (dense_tables != 0) state.SkipWithError("the one-key word join built hash tables");
  state.counters["dense"] = bench::median(speedups);
  state.counters["dense_MiB"] = dense_peak;
  state.counters["hashed_MiB"] = hashed_peak;
  state.counters["rows"] = static_cast<double>(dense_rows);
}
BENCHMARK(dense_against_hashed)->Arg(50)->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace


