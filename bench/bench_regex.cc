// str_extract's search: 1M searches of one pattern through the thread's cache of matchers
// (match_cached_pattern) against the same searches made directly on the pattern's own compiled
// matcher. Both run in every iteration, interleaved, so that a noisy machine slows both alike;
// "ratio" is the median over iterations of cached time / direct time.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "regex.h"

namespace {

using namespace tarvik;

constexpr size_t SEARCHES = 1'000'000;

std::vector<std::string> make_texts(size_t filler_length) {
  std::mt19937_64 random(11);
  std::vector<std::string> texts(1024);
  for (std::string& text : texts) {
    text.assign(filler_length, 'x');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    text += "-" + std::to_string(random() % 100'000) + "-end";
  }
  return texts;
}

template <class Search>
double seconds_of(const std::vector<std::string>& texts, Search&& search) {
  const auto start = std::chrono::steady_clock::now();
  size_t found = 0;
  for (size_t i = 0; i < SEARCHES; ++i) found += search(texts[i & 1023]);
  benchmark::DoNotOptimize(found);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void search(benchmark::State& state) {
  const std::vector<std::string> texts = make_texts(static_cast<size_t>(state.range(0)));
  const CompiledPattern pattern = std::move(compile_pattern("(\\d+)-end")).value();
  CaptureSlot slot;
  const auto cached = [&](const std::string& text) {
    const std::optional<std::string_view> span = match_cached_pattern(pattern, text, slot);
    return span ? span->size() : 0;
  };
  re2::StringPiece spans[2];
  const auto direct = [&](const std::string& text) {
    if (!pattern.matcher().Match(text, 0, text.size(), RE2::UNANCHORED, spans, 2)) return size_t{0};
    return spans[1].size();
  };
  std::vector<double> ratios;
  double cached_total = 0;
  for (auto _ : state) {
    const double cached_seconds = seconds_of(texts, cached);
    const double direct_seconds = seconds_of(texts, direct);
    cached_total += cached_seconds;
    ratios.push_back(cached_seconds / direct_seconds);
    state.SetIterationTime(cached_seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
  state.counters["cached_ns"] = cached_total / static_cast<double>(state.iterations() * SEARCHES) * 1e9;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SEARCHES));
  state.SetLabel("searches; ratio = cached / direct");
}

BENCHMARK(search)->Arg(4)->Arg(400)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
