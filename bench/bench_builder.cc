// Throughput of the column builders: values per second pushed one at a time into Int, Float,
// short Str (Sym8 blocks) and long Str (Views blocks) builders, with no nulls and with one lane in
// eight null, building the column at the end. Run with `make bench`.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "builder.h"

namespace tarvik {
namespace {

constexpr size_t LANES = size_t{1} << 20;

// Values that are neither one constant nor one progression, so every block is encoded in full.
int64_t scrambled(size_t i) { return static_cast<int64_t>((i * 7919) % 100003); }
bool is_null(const benchmark::State& state, size_t i) { return state.range(0) != 0 && i % 8 == 3; }

void BM_PushInt(benchmark::State& state) {
  for (auto _ : state) {
    IntBuilder builder = new_int_builder(Kind::Int);
    for (size_t i = 0; i < LANES; ++i) {
      if (is_null(state, i)) {
        push_int_null(builder);
      } else {
        push_int(builder, scrambled(i));
      }
    }
    benchmark::DoNotOptimize(build_int_vector(std::move(builder)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LANES));
}

void BM_PushFloat(benchmark::State& state) {
  for (auto _ : state) {
    FloatBuilder builder = new_float_builder();
    for (size_t i = 0; i < LANES; ++i) {
      if (is_null(state, i)) {
        push_float_null(builder);
      } else {
        push_float(builder, static_cast<double>(scrambled(i)) * 0.25);
      }
    }
    benchmark::DoNotOptimize(build_float_vector(std::move(builder)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LANES));
}

// A pool of distinct strings of the given length, pushed in turn.
std::vector<std::string> string_pool(size_t length) {
  std::vector<std::string> pool;
  for (size_t i = 0; i < 1024; ++i) {
    std::string text = std::to_string(i * 7919);
    text.resize(length, 'x');
    pool.push_back(text);
  }
  return pool;
}

void push_strings(benchmark::State& state, size_t length) {
  const std::vector<std::string> pool = string_pool(length);
  for (auto _ : state) {
    StrBuilder builder = new_str_builder();
    for (size_t i = 0; i < LANES; ++i) {
      if (is_null(state, i)) {
        push_str_null(builder);
      } else {
        const std::string& text = pool[i % pool.size()];
        push_str(builder, text.data(), text.size());
      }
    }
    benchmark::DoNotOptimize(build_str_vector(std::move(builder)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * LANES));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LANES * length));
}

void BM_PushShortStr(benchmark::State& state) { push_strings(state, 7); }
void BM_PushLongStr(benchmark::State& state) { push_strings(state, 40); }

// The argument is 1 for one null in eight lanes, 0 for none.
BENCHMARK(BM_PushInt)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushFloat)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushShortStr)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushLongStr)->ArgName("nulls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik
