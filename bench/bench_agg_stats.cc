// The distinct count and the median over 10^7 rows, each against a plain reference timed in the
// same iteration ("vs_ref" is the reference's time over the kernel's: above 1 the kernel is faster):
//   NUniqueInt / NUniqueStr: 10^3 or 10^6 distinct values at 1 or 8 workers, against inserting the
//     same values into a std::unordered_set;
//   Median: 10^7 Float values against a full sort of a copy of them;
//   NUniqueSym8For: short strings stored as Sym8For leaves against the same strings as Views leaves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "builder.h"
#include "encode_str.h"
#include "kernels/agg.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

// Every benchmark builds its rows from a fixed seed, encodes them into a column, and passes two
// callables to bench::time_against: first the kernel, then the reference it is measured against.
// Building stays outside both callables and so outside the timings. The worker count is global
// state, so a benchmark that changes it does so before building and puts it back to 0 at the end.
constexpr uint64_t ROWS = 10'000'000;

// Multiplying by 7919 spreads the values without merging any, so at most `distinct` of them occur:
// a draw of 2 becomes -984,162. With 10^6 distinct values the largest lies near 7.9 * 10^9, beyond
// 32 bits.
std::vector<int64_t> int_values(uint64_t distinct) {
  std::mt19937_64 rng(11);
  std::vector<int64_t> rows(ROWS);
  for (int64_t& row : rows) row = static_cast<int64_t>(rng() % distinct) * 7919 - 1'000'000;
  return rows;
}

std::vector<std::string> str_values(uint64_t distinct) {
  std::mt19937_64 rng(12);
  std::vector<std::string> rows(ROWS);
  for (std::string& row : rows) row = "v" + std::to_string(rng() % distinct) + "-name";
  return rows;
}

void NUniqueInt(benchmark::State& state) {
  const uint64_t distinct = static_cast<uint64_t>(state.range(0));
  set_workers(static_cast<uint64_t>(state.range(1)));
  const std::vector<int64_t> rows = int_values(distinct);
  IntBuilder builder = new_int_builder(Kind::Int);
  for (int64_t row : rows) builder.push(row);
  const CellRef column = build_int_vector(std::move(builder));
  bench::time_against(
      state, ROWS, true, [&] { benchmark::DoNotOptimize(n_unique_column(column.get())); },
      [&] {
        // The set starts empty with no reserved space and dies inside the callable, so rehashing
        // and teardown are part of the reference's work.
        std::unordered_set<int64_t> set;
        for (int64_t row : rows) set.insert(row);
        benchmark::DoNotOptimize(set.size());
      });
  // Without this reset the next benchmark would inherit this one's worker count.
  set_workers(0);
}

void NUniqueStr(benchmark::State& state) {
  const uint64_t distinct = static_cast<uint64_t>(state.range(0));
  set_workers(static_cast<uint64_t>(state.range(1)));
  const std::vector<std::string> rows = str_values(distinct);
  StrBuilder builder = new_str_builder();
  for (const std::string& row : rows) builder.push(row);
  const CellRef column = build_str_vector(std::move(builder));
  bench::time_against(
      state, ROWS, true, [&] { benchmark::DoNotOptimize(n_unique_column(column.get())); },
      [&] {
        std::unordered_set<std::string> set;
        for (const std::string& row : rows) set.insert(row);
        benchmark::DoNotOptimize(set.size());
      });
  set_workers(0);
}

void Median(benchmark::State& state) {
  std::mt19937_64 rng(13);
  std::vector<double> values(ROWS);
  FloatBuilder builder = new_float_builder();
  for (double& value : values) {
    // Gives values from 0 to 999,999.999 in steps of a thousandth, so duplicates can occur.
    value = static_cast<double>(rng() % 1'000'000'000) / 1000.0;
    builder.push(value);
  }
  const CellRef column = build_float_vector(std::move(builder));
  bench::time_against(
      state, ROWS, true, [&] { benchmark::DoNotOptimize(median_column(column.get())); },
      [&] {
        // Sorting works in place, so each iteration needs its own copy; otherwise later ones would
        // sort data already in order.
        std::vector<double> copy(values);
        std::sort(copy.begin(), copy.end());
        // ROWS is even, so the median is the mean of the two middle values, at indexes 4,999,999
        // and 5,000,000.
        benchmark::DoNotOptimize((copy[ROWS / 2 - 1] + copy[ROWS / 2]) * 0.5);
      });
}

// The same short strings as Sym8For leaves and as Views leaves, one leaf per block.
void NUniqueSym8For(benchmark::State& state) {
  set_workers(1);
  std::mt19937_64 rng(14);
  std::vector<std::string> texts(ROWS);
  std::vector<uint64_t> words(ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) {
    texts[row] = "k" + std::to_string(rng() % 100'000);
    // The packed result is dereferenced unchecked, which relies on the text being short enough:
    // the longest here is "k99999", six characters.
    words[row] = *pack_short_str(texts[row]);
  }
  std::vector<Cell*> sym8for;
  std::vector<Cell*> views;
  for (uint64_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const size_t count = std::min<uint64_t>(BLOCK_LANES, ROWS - start);
    // These views borrow from texts, which must stay unchanged while they are in use. Both
    // encoders get the same row range, so the two columns agree row for row.
    std::vector<std::string_view> block(texts.begin() + static_cast<ptrdiff_t>(start),
                                        texts.begin() + static_cast<ptrdiff_t>(start + count));
    CellRef packed = encode_str_sym8_for(std::span<const uint64_t>(words.data() + start, count), std::nullopt);
    if (!packed) state.SkipWithError("the Sym8For encoder declined a block");
    sym8for.push_back(packed.detach());
    views.push_back(encode_str_views(block, std::nullopt).detach());
  }
  const CellRef packed_column = CellRef::adopt(make_directory(Kind::Str, sym8for, ROWS, false));
  const CellRef views_column = CellRef::adopt(make_directory(Kind::Str, views, ROWS, false));
  // The reference is the same kernel on the other layout, so the ratio compares storage forms, not
  // algorithms; above 1 means Sym8For is faster.
  bench::time_against(
      state, ROWS, true, [&] { benchmark::DoNotOptimize(n_unique_column(packed_column.get())); },
      [&] { benchmark::DoNotOptimize(n_unique_column(views_column.get())); });
  set_workers(0);
}

// Four runs, one for each pairing of distinct count and workers.
BENCHMARK(NUniqueInt)->ArgsProduct({{1000, 1'000'000}, {1, 8}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NUniqueStr)->ArgsProduct({{1000, 1'000'000}, {1, 8}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Median)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NUniqueSym8For)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
