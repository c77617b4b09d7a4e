// Row access: take_rows on an Int column of 2,097,152 rows in For blocks at densities 1/8, 1/2048
// and 1/65536 of random rows, each against a plain gather of the same rows from the already
// flattened values in the same run ("vs_ref": the median over iterations of take time / gather
// time; below 2 means within 2x). Then permute_columns over 20,000,000 Floats (8 columns of
// 2,500,000) at 1, 2 and 8 workers, each against the same call at 1 worker in the same run
// ("vs_ref" above 1 means faster than one worker; the speed-up needs as many free cores).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/permute.h"
#include "kernels/take.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;
using tarvik::bench::compare;

constexpr uint64_t TAKE_ROWS = 1024 * BLOCK_LANES;

const CellRef& for_column() {
  static const CellRef column = [] {
    std::vector<Cell*> blocks;
    std::vector<int64_t> values(BLOCK_LANES);
    for (uint64_t block = 0; block < TAKE_ROWS / BLOCK_LANES; ++block) {
      for (uint64_t lane = 0; lane < BLOCK_LANES; ++lane) values[lane] = static_cast<int64_t>((block * 7919 + lane * 31) % 100'000);
      blocks.push_back(encode_int_for(values, std::nullopt).detach());
    }
    return CellRef::adopt(make_directory(Kind::Int, blocks, TAKE_ROWS, false));
  }();
  return column;
}

void take_density(benchmark::State& state) {
  const uint64_t n = TAKE_ROWS / static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> indices(n);
  std::mt19937_64 random(n);
  for (uint64_t& index : indices) index = random() % TAKE_ROWS;
  const FlatInts flat = flatten_vector_ints(for_column().get());
  std::vector<int64_t> gathered(n);
  std::vector<uint8_t> validity(n);
  compare(
      state, n,
      [&] {
        KernelResult<CellRef> taken = take_rows(for_column().get(), indices);
        benchmark::DoNotOptimize(taken->get());
      },
      [&] {
        for (uint64_t i = 0; i < n; ++i) {
          gathered[i] = flat.values[indices[i]];
          validity[i] = flat.validity[indices[i]];
        }
        benchmark::DoNotOptimize(gathered.data());
        benchmark::DoNotOptimize(validity.data());
      });
}

constexpr uint64_t PERMUTE_COLUMNS = 8;
constexpr uint64_t PERMUTE_ROWS = 2'500'000;

void permute_workers(benchmark::State& state) {
  std::vector<CellRef> columns;
  for (uint64_t column = 0; column < PERMUTE_COLUMNS; ++column) {
    FloatBuilder builder = new_float_builder();
    for (uint64_t row = 0; row < PERMUTE_ROWS; ++row) builder.push(static_cast<double>(row * (column + 1) % 1'000'003));
    columns.push_back(std::move(builder).build());
  }
  auto order = std::make_shared<BlockVector<uint64_t>>(PERMUTE_ROWS);
  std::iota(order->begin(), order->end(), 0);
  std::shuffle(order->begin(), order->end(), std::mt19937_64(5));
  const RowOrder shared_order = order;
  const auto workers = static_cast<uint64_t>(state.range(0));
  auto run = [&](uint64_t with) {
    KernelResult<BlockVector<CellRef>> permuted = permute_columns(columns, shared_order, with);
    benchmark::DoNotOptimize(permuted->data());
  };
  // The reference is one worker: vs_ref is its time over this worker count's (a speed-up).
  tarvik::bench::time_against(state, PERMUTE_COLUMNS * PERMUTE_ROWS, true, [&] { run(workers); }, [&] { run(1); });
}

BENCHMARK(take_density)->Arg(8)->Arg(2048)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(permute_workers)->Arg(1)->Arg(2)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
