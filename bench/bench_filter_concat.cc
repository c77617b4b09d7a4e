// Reshaping: filter_column over 10,000,000 Int rows in For blocks under random masks keeping 50% and
// 1% of the rows, each against a plain loop that keeps the same rows of the already flattened values
// in the same run ("vs_ref": the median over iterations of filter time / loop time; below 2 means
// within 2x). Then concat_columns rebuilding 10,000,000 Int rows given as 50,000 pieces of 200 rows,
// at 8 workers against the same call at 1 worker in the same run ("vs_ref": the time at 1 worker over
// the time at 8, a speed-up that needs as many free cores).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/concat.h"
#include "kernels/filter.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;
using tarvik::bench::compare;

constexpr uint64_t ROWS = 10'000'000;

CellRef directory_over(Kind kind, std::vector<Cell*>& blocks, uint64_t rows) {
  return CellRef::adopt(make_directory(kind, blocks, rows, false));
}

const CellRef& for_column() {
  static const CellRef column = [] {
    std::vector<Cell*> blocks;
    std::vector<int64_t> values(BLOCK_LANES);
    for (uint64_t start = 0; start < ROWS; start += BLOCK_LANES) {
      const uint64_t lanes = std::min(BLOCK_LANES, ROWS - start);
      values.resize(lanes);
      for (uint64_t lane = 0; lane < lanes; ++lane) values[lane] = static_cast<int64_t>(1'000'000 + (start * 7 + lane * 31) % 4000);
      blocks.push_back(encode_int_for(values, std::nullopt).detach());
    }
    return directory_over(Kind::Int, blocks, ROWS);
  }();
  return column;
}

// A mask of BoolBits blocks whose lanes are true with probability 1 / keep_one_in.
CellRef random_mask(uint64_t keep_one_in) {
  std::mt19937_64 random(keep_one_in);
  BoolBuilder builder = new_bool_builder();
  for (uint64_t row = 0; row < ROWS; ++row) builder.push(random() % keep_one_in == 0);
  return std::move(builder).build();
}

void filter_selectivity(benchmark::State& state) {
  const CellRef mask = random_mask(static_cast<uint64_t>(state.range(0)));
  const FlatInts flat = flatten_vector_ints(for_column().get());
  const FlatBools flat_mask = flatten_vector_bools(mask.get());
  std::vector<int64_t> kept(ROWS);
  compare(
      state, ROWS,
      [&] {
        KernelResult<CellRef> filtered = filter_column(for_column().get(), mask.get());
        benchmark::DoNotOptimize(filtered->get());
      },
      [&] {
        uint64_t count = 0;
        for (uint64_t row = 0; row < ROWS; ++row) {
          if (flat_mask.values[row] != 0) kept[count++] = flat.values[row];
        }
        benchmark::DoNotOptimize(kept.data());
        benchmark::DoNotOptimize(count);
      });
}

constexpr uint64_t PIECE_ROWS = 200;

void concat_rebuild_workers(benchmark::State& state) {
  std::vector<CellRef> pieces;
  std::vector<int64_t> values(PIECE_ROWS);
  for (uint64_t start = 0; start < ROWS; start += PIECE_ROWS) {
    for (uint64_t lane = 0; lane < PIECE_ROWS; ++lane) values[lane] = static_cast<int64_t>((start + lane) * 2654435761u % 100'000);
    pieces.push_back(encode_int_for(values, std::nullopt));
  }
  const auto workers = static_cast<uint64_t>(state.range(0));
  auto run = [&](uint64_t with) {
    set_workers(with);
    KernelResult<CellRef> joined = concat_columns(std::vector<CellRef>(pieces));
    benchmark::DoNotOptimize(joined->get());
  };
  // The reference is one worker: vs_ref is its time over this worker count's (a speed-up).
  tarvik::bench::time_against(state, ROWS, true, [&] { run(workers); }, [&] { run(1); });
  set_workers(0);
}

BENCHMARK(filter_selectivity)->Arg(2)->Arg(100)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(concat_rebuild_workers)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
