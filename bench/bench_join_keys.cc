// Join key reading: the key words of a 4M-row Int column read block by block through its key view
// (block_key_words) against the same words made by flattening the column and mapping each value;
// and the dense key bitmap of that column built on every worker against one worker. Both roads
// run in every iteration, interleaved, so that a noisy machine slows both alike; "ratio" is the
// median over iterations of the measured road's time / the reference road's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "builder.h"
#include "exec/join/key_bitmap.h"
#include "exec/join/key_views.h"
#include "flatten.h"
#include "vs_ref.h"
#include "runtime.h"

namespace {

using namespace tarvik;
using tarvik::bench::compare_roads;

constexpr uint64_t ROWS = 4'000'000;

// Runs of repeated keys (Rle), steady steps (Delta) and narrow random keys (For), block by block;
// every key lies in [0, 4 * ROWS].
CellRef key_column() {
  std::mt19937_64 random(5);
  IntBuilder builder = new_int_builder(Kind::Int);
  int64_t running = 0;
  for (uint64_t row = 0; row < ROWS; ++row) {
    switch ((row / BLOCK_LANES) % 3) {
      case 0: running = static_cast<int64_t>(row / 100 * 4); break;
      case 1: running = static_cast<int64_t>(row * 3 + random() % 3); break;
      default: running = static_cast<int64_t>(random() % (4 * ROWS)); break;
    }
    push_int(builder, running);
  }
  return build_int_vector(std::move(builder));
}

void key_words(benchmark::State& state) {
  const CellRef column = key_column();
  const KeyColumnView view = view_key_blocks(column.get()).value();
  KeyWords scratch;
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  words.reserve(ROWS);
  valid.reserve(ROWS);
  const auto through_view = [&] {
    block_key_words(view, 0, ROWS, scratch, words, valid);
    benchmark::DoNotOptimize(words.data());
  };
  const auto through_flatten = [&] {
    const FlatInts flat = flatten_vector_ints(column.get());
    BlockVector<uint64_t> mapped(flat.values.size());
    std::transform(flat.values.begin(), flat.values.end(), mapped.begin(),
                   [](int64_t value) { return static_cast<uint64_t>(value); });
    benchmark::DoNotOptimize(mapped.data());
  };
  compare_roads(state, ROWS, through_view, through_flatten, "rows; ratio = view road / flatten and map");
}

void key_bitmap(benchmark::State& state) {
  const CellRef column = key_column();
  const KeyColumnView view = view_key_blocks(column.get()).value();
  const auto build = [&] {
    Result<KeyBitmap> bitmap = build_key_bitmap_parallel(view, 0, 4 * ROWS);
    benchmark::DoNotOptimize(bitmap.ok());
  };
  const auto on_workers = [&] {
    set_workers(0);
    build();
  };
  const auto on_one = [&] {
    set_workers(1);
    build();
  };
  compare_roads(state, ROWS, on_workers, on_one, "rows; ratio = every worker / one worker");
  set_workers(0);
}

BENCHMARK(key_words)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(key_bitmap)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
