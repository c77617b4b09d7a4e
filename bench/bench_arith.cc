// The arithmetic kernel over 10M-row Int columns, each against the plain loop that adds over the
// same values held flat in 64-bit lanes (out[i] = a[i] + c, or a[i] + b[i]): a column of 8-bit
// frame-of-reference blocks plus a constant (vs_ref is kernel time / loop time, the target at most
// 1), and two Plain columns added (the target at most 1.5). The kernel also builds its result
// column block by block; the loop only fills a preallocated array.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "encode.h"
#include "kernels/dyad.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr size_t ROWS = 10'000'000;

// A Directory over the values cut into blocks of BLOCK_LANES, each made by encode(lanes).
template <class Encode>
CellRef directory_of(const std::vector<int64_t>& values, Encode&& encode) {
  std::vector<Cell*> children;
  for (size_t start = 0; start < values.size(); start += BLOCK_LANES) {
    const std::span<const int64_t> lanes(values.data() + start, std::min(BLOCK_LANES, values.size() - start));
    children.push_back(encode(lanes).detach());
  }
  return CellRef::adopt(make_directory(Kind::Int, children, values.size(), false));
}

std::vector<int64_t> random_values(uint64_t seed, int64_t base, uint64_t span) {
  std::mt19937_64 random(seed);
  std::vector<int64_t> values(ROWS);
  for (int64_t& value : values) value = base + static_cast<int64_t>(random() % span);
  return values;
}

void add(const CellRef& left, const CellRef& right) {
  CellRef result = arith_columns(ArithOp::Add, left.get(), right.get()).value();
  benchmark::DoNotOptimize(result.get());
}

void for8_plus_constant(benchmark::State& state) {
  const std::vector<int64_t> values = random_values(48, 5000, 256);
  const CellRef column = directory_of(values, [](std::span<const int64_t> lanes) {
    return encode_int_for(lanes, std::nullopt);
  });
  const CellRef constant = make_int_constant(17, ROWS);
  std::vector<int64_t> out(ROWS);
  bench::compare(state, ROWS, [&] { add(column, constant); },
                 [&] {
                   for (size_t i = 0; i < ROWS; ++i) out[i] = values[i] + 17;
                   benchmark::DoNotOptimize(out.data());
                 });
}

void plain_plus_plain(benchmark::State& state) {
  const std::vector<int64_t> a = random_values(49, -1'000'000'000, 2'000'000'000);
  const std::vector<int64_t> b = random_values(50, -1'000'000'000, 2'000'000'000);
  const auto plain = [](std::span<const int64_t> lanes) { return encode_int_plain(lanes, std::nullopt); };
  const CellRef left = directory_of(a, plain);
  const CellRef right = directory_of(b, plain);
  std::vector<int64_t> out(ROWS);
  bench::compare(state, ROWS, [&] { add(left, right); },
                 [&] {
                   for (size_t i = 0; i < ROWS; ++i) out[i] = a[i] + b[i];
                   benchmark::DoNotOptimize(out.data());
                 });
}

BENCHMARK(for8_plus_constant)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_plus_plain)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
