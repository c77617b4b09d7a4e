// Walking a Parquet column chunk (page headers, bounds checks, one buffer per page) against the
// decompressors alone on the same page bodies: "ratio" is walk time over decompression time, so
// 1.0 means the walk costs nothing beyond decompressing. Chunks of 8 MiB of int64 values in pages
// of 64 KiB, uncompressed, Snappy and zstd, V1 and V2 pages.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "../tests/cpp/parquet_fixtures.h"
#include "io/parquet_codec.h"
#include "io/parquet_pages.h"

namespace tarvik {
namespace {

using Bytes = testing::ParquetBytes;

constexpr size_t PAGE_VALUES = 8192;
constexpr size_t PAGES = 128;

struct Chunk {
  Bytes bytes;
  std::vector<Bytes> bodies;  // as stored
  uint64_t plain_size = 0;    // of each page
};

// Slowly rising values with small noise: they compress about as well as real sorted keys.
Chunk make_chunk(int32_t codec, bool v2) {
  std::mt19937_64 rng(7);
  Chunk chunk;
  int64_t value = 0;
  for (size_t page = 0; page < PAGES; ++page) {
    Bytes plain;
    for (size_t row = 0; row < PAGE_VALUES; ++row) {
      value += static_cast<int64_t>(rng() % 16);
      for (int shift = 0; shift < 64; shift += 8) plain.push_back(static_cast<uint8_t>(value >> shift));
    }
    chunk.plain_size = plain.size();
    Bytes body = codec == CODEC_SNAPPY ? testing::snappy_compress(plain)
                 : codec == CODEC_ZSTD ? testing::zstd_compress(plain)
                                       : plain;
    testing::PageSpec spec{.type = v2 ? 3 : 0, .uncompressed_size = static_cast<int64_t>(plain.size()),
                           .num_values = static_cast<int64_t>(PAGE_VALUES)};
    testing::append_page(chunk.bytes, spec, body);
    chunk.bodies.push_back(std::move(body));
  }
  return chunk;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void walk_against_decompress(benchmark::State& state) {
  const int32_t codec = static_cast<int32_t>(state.range(0));
  const bool v2 = state.range(1) != 0;
  const Chunk chunk = make_chunk(codec, v2);
  double walk_seconds = 0;
  double decompress_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Result<ChunkPages> pages = collect_chunk_pages(chunk.bytes, codec);
    benchmark::DoNotOptimize(pages->pages.data());
    walk_seconds += seconds_since(start);
    // The reference keeps its pages too, as the walk does, so that both write fresh memory.
    std::vector<PageBuffer> plain_pages;
    plain_pages.reserve(chunk.bodies.size());
    start = std::chrono::steady_clock::now();
    for (const Bytes& body : chunk.bodies) plain_pages.push_back(std::move(decompress_page(codec, body, chunk.plain_size)).value());
    benchmark::DoNotOptimize(plain_pages.data());
    decompress_seconds += seconds_since(start);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PAGES * chunk.plain_size * 2));
  state.counters["ratio"] = walk_seconds / decompress_seconds;
  state.counters["walk_GBps"] = static_cast<double>(state.iterations() * PAGES * chunk.plain_size) / walk_seconds / 1e9;
}
BENCHMARK(walk_against_decompress)
    ->ArgNames({"codec", "v2"})
    ->Args({CODEC_UNCOMPRESSED, 0})
    ->Args({CODEC_SNAPPY, 0})
    ->Args({CODEC_ZSTD, 0})
    ->Args({CODEC_UNCOMPRESSED, 1})
    ->Args({CODEC_SNAPPY, 1})
    ->Args({CODEC_ZSTD, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik
