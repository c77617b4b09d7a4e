// String-view conversion of a whole Str column: rows per second of build_str_views_parallel on a
// column of 2048 blocks (4,194,304 rows, Views and Sym8 blocks alternating), on the calling thread
// alone (one worker) and on the pool (every available core).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alloc.h"
#include "encode_str.h"
#include "pool.h"
#include "runtime.h"
#include "strviews.h"

namespace {

using namespace tarvik;

CellRef make_column() {
  std::mt19937_64 random(7);
  std::vector<std::string> long_texts(BLOCK_LANES), short_texts(BLOCK_LANES);
  for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
    long_texts[lane] = "value " + std::to_string(random() % 1'000'000) + " of a longer string";
    short_texts[lane] = std::to_string(random() % 10'000'000);
  }
  const std::vector<std::string_view> long_views(long_texts.begin(), long_texts.end());
  const std::vector<std::string_view> short_views(short_texts.begin(), short_texts.end());
  // Two distinct blocks shared by every child: the conversion reads each child as if it were new.
  CellRef views_block = encode_str_views(long_views, std::nullopt);
  CellRef sym8_block = encode_str_sym8_from_views(short_views, std::nullopt);
  std::vector<Cell*> children;
  for (size_t child = 0; child < 2048; ++child) {
    children.push_back(retain_cell(child % 2 == 0 ? views_block.get() : sym8_block.get()));
  }
  return CellRef::adopt(make_directory(Kind::Str, children, children.size() * BLOCK_LANES, false));
}

void convert(benchmark::State& state, uint64_t workers) {
  static const CellRef column = make_column();
  set_workers(workers);
  for (auto _ : state) {
    StrViews views = build_str_views_parallel(column.get());
    benchmark::DoNotOptimize(views.views.data());
  }
  set_workers(0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * column->lanes));
  state.SetLabel("rows");
}

void serial_conversion(benchmark::State& state) { convert(state, 1); }
void parallel_conversion(benchmark::State& state) { convert(state, 0); }

BENCHMARK(serial_conversion)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(parallel_conversion)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
