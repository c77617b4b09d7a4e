// The string kernels over 1M-row columns of short strings (at most 8 bytes, stored as 8-byte words)
// and of long ones (stored as views), each against the plain loop over the same strings held flat:
// str_contains against memmem on every string, str_extract against one compiled matcher searching
// every string directly. Kernel and loop run in every iteration, interleaved, so that a noisy
// machine slows both alike; "ratio" is the median over iterations of kernel time / loop time. The
// kernels also build their result columns; the loops only count what they find.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "kernels/strops.h"
#include "regex.h"

namespace {

using namespace tarvik;

constexpr size_t ROWS = 1'000'000;

// Short rows: 2 to 5 letters and 1 to 3 digits (at most 8 bytes). Long rows: 40 letters, a number
// and an ending, as free text of that length would be.
std::vector<std::string> make_texts(bool long_texts) {
  std::mt19937_64 random(55);
  std::vector<std::string> texts(ROWS);
  for (std::string& text : texts) {
    const size_t letters = long_texts ? 40 : 2 + random() % 4;
    text.resize(letters);
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    text += std::to_string(random() % (long_texts ? 100'000 : 1'000));
    if (long_texts) text += "-end";
  }
  return texts;
}

CellRef column_of(const std::vector<std::string>& texts) {
  StrBuilder builder = new_str_builder();
  for (const std::string& text : texts) builder.push(text);
  return std::move(builder).build();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs kernel() and loop() once per iteration and reports the median ratio of their times.
template <class Kernel, class Loop>
void compare(benchmark::State& state, Kernel&& kernel, Loop&& loop, const char* label) {
  std::vector<double> ratios;
  double kernel_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CellRef result = kernel();
    benchmark::DoNotOptimize(result.get());
    result = CellRef();
    const double kernel_seconds = seconds_since(start);
    start = std::chrono::steady_clock::now();
    size_t found = loop();
    benchmark::DoNotOptimize(found);
    const double loop_seconds = seconds_since(start);
    kernel_total += kernel_seconds;
    ratios.push_back(kernel_seconds / loop_seconds);
    state.SetIterationTime(kernel_seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["kernel_ns_per_row"] = kernel_total / static_cast<double>(state.iterations() * ROWS) * 1e9;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ROWS));
  state.SetLabel(label);
}

void contains(benchmark::State& state) {
  const std::vector<std::string> texts = make_texts(state.range(0) != 0);
  const CellRef column = column_of(texts);
  const std::string pattern = "ab";
  compare(
      state, [&] { return str_contains_column(column.get(), pattern).value(); },
      [&] {
        size_t found = 0;
        for (const std::string& text : texts) {
          found += memmem(text.data(), text.size(), pattern.data(), pattern.size()) != nullptr;
        }
        return found;
      },
      state.range(0) != 0 ? "long rows; ratio = str_contains_column / memmem loop"
                          : "short rows; ratio = str_contains_column / memmem loop");
}

void extract(benchmark::State& state) {
  const std::vector<std::string> texts = make_texts(state.range(0) != 0);
  const CellRef column = column_of(texts);
  const CompiledPattern pattern = std::move(compile_pattern("([0-9]+)")).value();
  re2::StringPiece spans[2];
  compare(
      state, [&] { return str_extract_column(column.get(), pattern).value(); },
      [&] {
        size_t found = 0;
        for (const std::string& text : texts) {
          if (pattern.matcher().Match(text, 0, text.size(), RE2::UNANCHORED, spans, 2)) found += spans[1].size();
        }
        return found;
      },
      state.range(0) != 0 ? "long rows; ratio = str_extract_column / one RE2 searching directly"
                          : "short rows; ratio = str_extract_column / one RE2 searching directly");
}

BENCHMARK(contains)->Arg(0)->Arg(1)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(extract)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
