// The batched probe of the partitioned joins: 10M probe rows against the 64 tables of 1M build rows,
// one to four key columns, word and wide keys, with uniform keys (build keys repeat), Zipf-skewed
// probe keys over unique build keys, and 1:1 keys in row order. Each probe covers the whole side
// in 65,536-row ranges on one thread. Two ratios, measured back to back in every iteration:
// "prefetch" is the time without the prefetch pass over the time with it, and "kn/fixed" the time
// of the any-count member (its own tables) over the fixed member's; above 1 the subject is faster.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "exec/join/limited.h"
#include "exec/join/probe_batch.h"
#include "run_timing.h"

namespace {

using namespace tarvik;

constexpr uint64_t PROBE_ROWS = 10'000'000;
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

}  // namespace


