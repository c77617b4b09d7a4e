// Reshaping: filter_column over 10,000,000 Int rows in For blocks under random masks keeping 50% and
// 1% of the rows, each against a plain loop that keeps the same rows of the already flattened values
// in the same run ("vs_ref": the median over iterations of filter time / loop time; below 2 means
// within 2x). Then concat_columns rebuilding 10,000,000 Int rows given as 50,000 pieces of 200 rows,
// at 8 workers against the same call at 1 worker in the same run ("vs_ref": the time at 1 worker over
// the time at 8, a speed-up that needs as many free cores).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/concat.h"
#include "kernels/filter.h"
#include "runtime.h"

namespace {

using namespace tarvik;

using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Times subject and reference back to back per iteration; vs_ref is the median of their ratio.
template <class Subject, class Reference>
void compare(benchmark::State& state, uint64_t items, Subject&& subject, Reference&& reference) {
  std::vector<double> ratios;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    subject();
    const Clock::time_point middle = Clock::now();
    reference();
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(seconds_of(middle - start));
    ratios.push_back(seconds_of(middle - start) / seconds_of(end - middle));
  }
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<ptrdiff_t>(ratios.size() / 2), ratios.end());
  state.counters["vs_ref"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
}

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
  std::vector<double> speedups;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    run(workers);
    const Clock::time_point middle = Clock::now();
    run(1);
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(seconds_of(middle - start));
    speedups.push_back(seconds_of(end - middle) / seconds_of(middle - start));
  }
  set_workers(0);
  std::nth_element(speedups.begin(), speedups.begin() + static_cast<ptrdiff_t>(speedups.size() / 2), speedups.end());
  state.counters["vs_ref"] = speedups[speedups.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
}

BENCHMARK(filter_selectivity)->Arg(2)->Arg(100)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(concat_rebuild_workers)->Arg(8)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
