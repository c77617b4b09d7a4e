// The sort operator end to end: sort_table over a table of one key column, 10M random Int keys
// (packed sort codes and the radix sort) and 10M string keys (the comparators over text longer
// than a code word holds), on one worker and on eight, against std::sort of the same values
// decoded beforehand, timed in the same iteration. "ratio" is the median of std::sort time /
// sort_table time: above 1 means sort_table is the faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "exec/sort/sort.h"
#include "flatten.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;
using tarvik::bench::time_against;

constexpr uint64_t ROWS = 10'000'000;

CellRef random_int_column() {
  std::mt19937_64 random(10);
  IntBuilder builder = new_int_builder(Kind::Int, ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) push_int(builder, static_cast<int64_t>(random()));
  return build_int_vector(std::move(builder));
}

// Text of 9 to 20 bytes over a few million distinct values: too long for the 8-byte words, so the
// sort compares the strings.
CellRef random_str_column() {
  std::mt19937_64 random(11);
  StrBuilder builder = new_str_builder(ROWS);
  std::string text;
  for (uint64_t row = 0; row < ROWS; ++row) {
    text = "key-" + std::to_string(random() % 4'000'000) + std::string(random() % 6, 'x');
    push_str(builder, text.data(), text.size());
  }
  return build_str_vector(std::move(builder));
}

template <class Values>
void sort_against_std_sort(benchmark::State& state, const CellRef& column, const Values& decoded, uint64_t workers) {
  set_workers(workers);
  const std::vector<SortKey> keys{{"k", false}};
  const auto through_sort_table = [&] {
    QueryContext ctx;
    Result<SortedTable> sorted = sort_table({column}, {"k"}, keys, ctx, 0, 1, nullptr, std::nullopt);
    if (!sorted) state.SkipWithError(sorted.error().to_string().c_str());
    benchmark::DoNotOptimize(sorted.ok());
  };
  const auto std_sort = [&] {
    Values copy = decoded;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  };
  time_against(state, ROWS, true, through_sort_table, std_sort, "ratio");
  state.SetLabel("rows; ratio = std::sort of decoded values / sort_table");
  state.counters["workers"] = static_cast<double>(effective_worker_count());
  set_workers(0);
}

void sort_int_keys(benchmark::State& state) {
  const CellRef column = random_int_column();
  const FlatInts flat = flatten_vector_ints(column.get());
  const std::vector<int64_t> decoded(flat.values.begin(), flat.values.end());
  sort_against_std_sort(state, column, decoded, static_cast<uint64_t>(state.range(0)));
}

void sort_str_keys(benchmark::State& state) {
  const CellRef column = random_str_column();
  const FlatStrs flat = flatten_vector_strs(column.get());
  std::vector<std::string> decoded;
  decoded.reserve(flat.values.size());
  for (const BlockString& text : flat.values) decoded.emplace_back(text.data(), text.size());
  sort_against_std_sort(state, column, decoded, static_cast<uint64_t>(state.range(0)));
}

BENCHMARK(sort_int_keys)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(sort_str_keys)->Arg(1)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
