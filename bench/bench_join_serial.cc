// The serial join and the semi/anti join. Each fixed-count serial member (k1 to k4, word and wide)
// runs against the any-count member on the same keys and against a join through
// std::unordered_multimap, all three in every iteration, interleaved, so that a noisy machine slows
// them alike: "kn/fixed" and "multimap/fixed" are medians of time ratios (above 1 means the fixed
// member is faster). The semi/anti join runs 10M left rows against 10M right rows on 1, 2, 4, ...
// workers up to the core count; "ratio" is the median of its time over the one-worker time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "exec/join/semi_anti.h"
#include "exec/join/serial.h"
#include "run_timing.h"
#include "runtime.h"

namespace {

using namespace tarvik;

constexpr uint64_t SERIAL_ROWS = 1'000'000;
constexpr uint64_t SEMI_ROWS = 10'000'000;

using bench::median;
using bench::seconds_of;

// Both forms of `columns` key columns over `rows` rows; whole keys repeat about once per row.
struct BenchSide {
  BlockVector<BlockVector<uint64_t>> words;
  BlockVector<BlockVector<KeyValue>> wide;
  BlockVector<uint8_t> valid;
};

BenchSide bench_side(uint64_t seed, uint64_t rows, size_t columns) {
  std::mt19937_64 random(seed);
  BenchSide side;
  side.words.resize(columns);
  side.wide.resize(columns);
  side.valid.assign(rows, 1);
  for (uint64_t row = 0; row < rows; ++row) {
    const uint64_t key = random() % rows;
    for (size_t column = 0; column < columns; ++column) {
      const uint64_t word = key * (column + 1) + column;  // the first column alone decides equality
      side.words[column].push_back(word);
      side.wide[column].push_back(KeyValue{word, 3});
    }
  }
  return side;
}

// The same join through std::unordered_multimap over the keys' words; pairs come out per left row
// in the map's order.
template <size_t COUNT, class Value>
uint64_t multimap_join(const BlockVector<BlockVector<Value>>& left, const BlockVector<BlockVector<Value>>& right,
                       uint64_t rows) {
  constexpr size_t VALUE_WORDS = sizeof(Value) / sizeof(uint64_t);
  using Key = std::array<uint64_t, COUNT * VALUE_WORDS>;
  struct Hash {
    size_t operator()(const Key& key) const {
      uint64_t state = 0;
      for (uint64_t word : key) state = key_hash_step(state, word);
      return key_hash_finish(state);
    }
  };
  const auto key_at = [](const BlockVector<BlockVector<Value>>& side, uint64_t row) {
    Key key;
    for (size_t column = 0; column < COUNT; ++column) {
      std::memcpy(&key[column * VALUE_WORDS], &side[column][row], sizeof(Value));
    }
    return key;
  };
  std::unordered_multimap<Key, uint32_t, Hash> table;
  table.reserve(rows);
  for (uint64_t row = 0; row < rows; ++row) table.emplace(key_at(right, row), static_cast<uint32_t>(row));
  JoinIndices out;
  for (uint64_t row = 0; row < rows; ++row) {
    auto [first, last] = table.equal_range(key_at(left, row));
    for (; first != last; ++first) {
      out.left.push_back(row);
      out.right.push_back(join_match(first->second));
    }
  }
  return out.left.size();
}

template <class Value>
const BlockVector<BlockVector<Value>>& columns_of(const BenchSide& side) {
  if constexpr (std::is_same_v<Value, KeyValue>) {
    return side.wide;
  } else {
    return side.words;
  }
}

template <class Fixed, class Any, size_t COUNT>
void serial_member(benchmark::State& state) {
  using Value = typename Fixed::Columns::value_type::value_type;
  const BenchSide left_side = bench_side(1, SERIAL_ROWS, COUNT);
  const BenchSide right_side = bench_side(2, SERIAL_ROWS, COUNT);
  const auto& left = columns_of<Value>(left_side);
  const auto& right = columns_of<Value>(right_side);
  QueryContext ctx;
  uint64_t pairs = 0;
  const auto run = [&]<class Form>() {
    Result<JoinIndices> joined = join_serial<Form>(left, right, left_side.valid, right_side.valid, 0, ctx);
    pairs = joined.value().left.size();
    benchmark::DoNotOptimize(pairs);
  };
  std::vector<double> any_ratios;
  std::vector<double> multimap_ratios;
  for (auto _ : state) {
    const double fixed_seconds = seconds_of([&] { run.template operator()<Fixed>(); });
    const double any_seconds = seconds_of([&] { run.template operator()<Any>(); });
    const double multimap_seconds = seconds_of([&] {
      const uint64_t multimap_pairs = multimap_join<COUNT>(left, right, SERIAL_ROWS);
      benchmark::DoNotOptimize(multimap_pairs);
    });
    any_ratios.push_back(any_seconds / fixed_seconds);
    multimap_ratios.push_back(multimap_seconds / fixed_seconds);
    state.SetIterationTime(fixed_seconds);
  }
  state.counters["kn/fixed"] = median(any_ratios);
  state.counters["multimap/fixed"] = median(multimap_ratios);
  state.counters["pairs"] = static_cast<double>(pairs);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * SERIAL_ROWS));
}

void semi_anti_workers_bench(benchmark::State& state) {
  const uint64_t workers = static_cast<uint64_t>(state.range(0));
  const BenchSide left = bench_side(3, SEMI_ROWS, 1);
  const BenchSide right = bench_side(4, SEMI_ROWS, 1);
  QueryContext ctx;
  const auto run_on = [&](uint64_t count) {
    auto kept = semi_anti_join<KeyFormK1Word>(left.words, right.words, left.valid, right.valid, true, count, ctx);
    benchmark::DoNotOptimize(kept.value().size());
  };
  std::vector<double> ratios;
  for (auto _ : state) {
    const double measured = seconds_of([&] { run_on(workers); });
    const double one = seconds_of([&] { run_on(1); });
    ratios.push_back(measured / one);
    state.SetIterationTime(measured);
  }
  state.counters["ratio"] = median(ratios);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * SEMI_ROWS));
}

void worker_counts(benchmark::internal::Benchmark* bench) {
  const uint64_t cores = std::max<uint64_t>(1, available_cores());
  for (uint64_t workers = 1; workers < cores; workers *= 2) bench->Arg(static_cast<int64_t>(workers));
  bench->Arg(static_cast<int64_t>(cores));
}

#define SERIAL_BENCH(name, Fixed, Any, count)                                                  \
  void name(benchmark::State& state) { serial_member<Fixed, Any, count>(state); }              \
  BENCHMARK(name)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
SERIAL_BENCH(serial_k1_word, KeyFormK1Word, KeyFormKnWord, 1)
SERIAL_BENCH(serial_k2_word, KeyFormK2Word, KeyFormKnWord, 2)
SERIAL_BENCH(serial_k3_word, KeyFormK3Word, KeyFormKnWord, 3)
SERIAL_BENCH(serial_k4_word, KeyFormK4Word, KeyFormKnWord, 4)
SERIAL_BENCH(serial_k1_wide, KeyFormK1Wide, KeyFormKnWide, 1)
SERIAL_BENCH(serial_k2_wide, KeyFormK2Wide, KeyFormKnWide, 2)
SERIAL_BENCH(serial_k3_wide, KeyFormK3Wide, KeyFormKnWide, 3)
SERIAL_BENCH(serial_k4_wide, KeyFormK4Wide, KeyFormKnWide, 4)
#undef SERIAL_BENCH

BENCHMARK(semi_anti_workers_bench)->Apply(worker_counts)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
