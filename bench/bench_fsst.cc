// FSST on a dictionary of URL-like strings: bytes per second of blob building (training included)
// and of validated loading, with the blob's size as a share of the raw string bytes ("ratio").
// Training reads at most 8192 strings, so its cost should stay flat as the dictionary grows.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "fsst.h"

namespace tarvik {
namespace {

// Both benchmarks take their input from url_column, whose fixed seed yields the same strings for a
// given count on each call, so runs stay comparable. They pass it on as string_views that borrow
// from the vector of strings, which must stay alive and unchanged while the views are in use.
// compress_urls times compression inside its loop, while decode_urls compresses once beforehand
// and times decoding alone. Both report throughput in raw string bytes, not blob bytes, so their
// rates share one scale.
std::vector<std::string> url_column(size_t count) {
  static const char* const hosts[] = {"www.example.com", "shop.example.org", "news.site.net", "api.service.io",
                                      "cdn.images.example.com", "blog.writer.dev"};
  static const char* const segments[] = {"products", "category", "2024", "article", "user", "profile", "search",
                                         "images", "static", "v1", "items", "checkout", "help", "about"};
  static const char* const keys[] = {"id", "page", "q", "sort", "ref", "utm_source", "lang"};
  std::mt19937_64 rng(42);
  std::vector<std::string> urls(count);
  for (std::string& url : urls) {
    url = rng() % 5 == 0 ? "http://" : "https://";
    url += hosts[rng() % std::size(hosts)];
    // The remainder 0 to 3 plus 1 gives one to four path segments, so no URL ends at its host.
    for (size_t depth = 1 + rng() % 4; depth > 0; --depth) {
      url += '/';
      url += segments[rng() % std::size(segments)];
    }
    if (rng() % 2 == 0) {
      url += '?';
      url += keys[rng() % std::size(keys)];
      url += '=';
      url += std::to_string(rng() % 100000);
    }
  }
  return urls;
}

uint64_t total_bytes(const std::vector<std::string_view>& views) {
  uint64_t total = 0;
  for (std::string_view view : views) total += view.size();
  return total;
}

void compress_urls(benchmark::State& state) {
  const std::vector<std::string> urls = url_column(static_cast<size_t>(state.range(0)));
  const std::vector<std::string_view> views(urls.begin(), urls.end());
  const uint64_t raw = total_bytes(views);
  size_t blob_size = 0;
  for (auto _ : state) {
    std::optional<BlockVector<uint8_t>> blob = compress_fsst_strings(views);
    // The blob dies with each iteration, so its size is kept here for the ratio computed after the
    // loop.
    blob_size = blob->size();
    benchmark::DoNotOptimize(blob->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
  // Below 1 means the blob is smaller: 40 blob bytes for 100 raw bytes give 0.4.
  state.counters["ratio"] = static_cast<double>(blob_size) / static_cast<double>(raw);
}
BENCHMARK(compress_urls)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void decode_urls(benchmark::State& state) {
  const std::vector<std::string> urls = url_column(static_cast<size_t>(state.range(0)));
  const std::vector<std::string_view> views(urls.begin(), urls.end());
  // Built before the loop so that training and compression stay out of the decode time.
  const BlockVector<uint8_t> blob = *compress_fsst_strings(views);
  for (auto _ : state) {
    Result<FsstStrings> strings = decode_fsst_blob(blob);
    benchmark::DoNotOptimize(strings->bytes.data());
  }
  // The byte total is summed after the loop ends, so it adds nothing to the measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(views)));
}
BENCHMARK(decode_urls)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik
