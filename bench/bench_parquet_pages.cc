// Walking a Parquet column chunk (page headers, bounds checks, one buffer per page) against the
// decompressors alone on the same page bodies: "ratio" is walk time over decompression time, so
// 1.0 means the walk costs nothing beyond decompressing. Chunks of 8 MiB of int64 values in pages
// of 64 KiB, uncompressed, Snappy and zstd, V1 and V2 pages.
//
// The lazy columns of a Parquet scan: a sparse row gather over a wide file against reading the
// same columns whole (pages decompressed printed for both), and an equality filter on a
// dictionary-coded Str chunk read as codes against the same chunk decoded to views and compared
// (vs_ref: views time over codes time, above 1 means the codes are faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../tests/cpp/parquet_fixtures.h"
#include "io/parquet_chunk.h"
#include "io/parquet_codec.h"
#include "io/parquet_pages.h"
#include "io/parquet_text.h"
#include "pipeline/compute.h"
#include "pipeline/source/parquet.h"
#include "vs_ref.h"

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

// --- Lazy columns -------------------------------------------------------------------------------

constexpr int64_t WIDE_COLUMNS = 32;
constexpr int64_t WIDE_ROWS = 200'000;
constexpr int64_t WIDE_PAGE_ROWS = 4'000;

void put_le64(Bytes& out, int64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
}

// A file of WIDE_COLUMNS required INT64 columns in one row group, Snappy pages of WIDE_PAGE_ROWS.
std::string write_wide_file() {
  Bytes body;
  std::vector<testing::ChunkSpec> chunks;
  std::vector<testing::LeafSpec> leaves;
  std::mt19937_64 rng(3);
  for (int64_t column = 0; column < WIDE_COLUMNS; ++column) {
    leaves.push_back({"c" + std::to_string(column), 2, 0});
    const int64_t start = 4 + static_cast<int64_t>(body.size());
    for (int64_t first = 0; first < WIDE_ROWS; first += WIDE_PAGE_ROWS) {
      Bytes plain;
      for (int64_t row = first; row < first + WIDE_PAGE_ROWS; ++row) put_le64(plain, row * 7 + static_cast<int64_t>(rng() % 5));
      testing::append_page(body, {.type = 0, .uncompressed_size = static_cast<int64_t>(plain.size()), .num_values = WIDE_PAGE_ROWS},
                           testing::snappy_compress(plain));
    }
    chunks.push_back({start, 4 + static_cast<int64_t>(body.size()) - start, CODEC_SNAPPY});
  }
  const Bytes file = testing::parquet_file(body, testing::file_metadata(leaves, chunks, WIDE_ROWS));
  const std::string path = "/tmp/tarvik-bench-wide-" + std::to_string(::getpid()) + ".parquet";
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
  return path;
}

// Ten rows spread over the row group, through the lazy columns' sparse path, against every column
// read whole and gathered.
void sparse_gather_of_a_wide_file(benchmark::State& state) {
  const std::string path = write_wide_file();
  Schema wanted;
  for (int64_t column = 0; column < WIDE_COLUMNS; ++column) wanted.push_back(Field{"c" + std::to_string(column), Kind::Int});
  std::unique_ptr<ParquetSource> source = std::move(open_parquet_source(path, wanted, {})).value();
  std::vector<uint32_t> rows;
  for (uint32_t i = 0; i < 10; ++i) rows.push_back(i * 19'997 + 11);
  uint64_t sparse_pages = 0;
  uint64_t whole_pages = 0;
  const auto gather_all = [&](bool whole, uint64_t& pages) {
    Batch batch = std::move(source->read_morsel(0)).value();
    const uint64_t before = decompressed_data_pages();
    for (const BatchColumn& column : batch.columns) {
      const ColumnStorage& storage = *std::get<ColumnRef>(column);
      Result<Vector> taken = whole ? Result<Vector>(gather_rows_into_vector(std::move(storage.to_vector()).value(), rows))
                                   : storage.gather_rows(rows);
      benchmark::DoNotOptimize(taken.ok());
    }
    pages = decompressed_data_pages() - before;
  };
  bench::time_against(state, rows.size() * WIDE_COLUMNS, true, [&] { gather_all(false, sparse_pages); },
                      [&] { gather_all(true, whole_pages); });
  state.counters["sparse_pages"] = static_cast<double>(sparse_pages);
  state.counters["whole_pages"] = static_cast<double>(whole_pages);
  std::remove(path.c_str());
}
BENCHMARK(sparse_gather_of_a_wide_file)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr uint64_t TEXT_ROWS = 1'000'000;
constexpr uint64_t TEXT_PAGE_ROWS = 20'000;
constexpr uint32_t TEXT_ENTRIES = 1'000;
constexpr uint32_t TEXT_WIDTH = 10;

// A Str chunk of TEXT_ENTRIES dictionary entries (half of them longer than a view holds) and
// bit-packed index pages.
ChunkPages dictionary_text_chunk() {
  Bytes dictionary;
  for (uint32_t entry = 0; entry < TEXT_ENTRIES; ++entry) {
    const std::string text = (entry % 2 ? "a longer dictionary entry " : "short ") + std::to_string(entry);
    for (int shift = 0; shift < 32; shift += 8) dictionary.push_back(static_cast<uint8_t>(text.size() >> shift));
    dictionary.insert(dictionary.end(), text.begin(), text.end());
  }
  ChunkPages chunk;
  chunk.dictionary = PageBuffer::copy_of(dictionary);
  std::mt19937_64 rng(5);
  for (uint64_t first = 0; first < TEXT_ROWS; first += TEXT_PAGE_ROWS) {
    const uint64_t groups = TEXT_PAGE_ROWS / 8;
    Bytes page = {static_cast<uint8_t>(TEXT_WIDTH)};
    for (uint64_t header = groups << 1 | 1; ; header >>= 7) {
      page.push_back(static_cast<uint8_t>(header >= 0x80 ? (header | 0x80) : header));
      if (header < 0x80) break;
    }
    const size_t packed = page.size();
    page.resize(packed + groups * TEXT_WIDTH);
    for (uint64_t k = 0; k < TEXT_PAGE_ROWS; ++k) {
      const uint64_t index = rng() % TEXT_ENTRIES;
      for (uint32_t bit = 0; bit < TEXT_WIDTH; ++bit) {
        if ((index >> bit) & 1) page[packed + (k * TEXT_WIDTH + bit) / 8] |= static_cast<uint8_t>(1u << ((k * TEXT_WIDTH + bit) % 8));
      }
    }
    DataPage data;
    data.bytes = std::make_shared<const PageBuffer>(PageBuffer::copy_of(page));
    data.num_values = static_cast<int64_t>(TEXT_PAGE_ROWS);
    data.encoding = ENCODING_RLE_DICTIONARY;
    chunk.pages.push_back(std::move(data));
  }
  return chunk;
}

void dictionary_text_equality(benchmark::State& state) {
  const ChunkPages chunk = dictionary_text_chunk();
  ParquetColumn column;
  column.kind = Kind::Str;
  column.physical_type = PARQUET_BYTE_ARRAY;
  const Vector literal{ConstLanes{TEXT_ROWS, ConstValue::of_str("a longer dictionary entry 501")}, std::nullopt, Kind::Str};
  uint64_t matches = 0;
  const auto filter = [&](Vector vector) {
    const std::optional<Vector> equal = compare_vector_pair(CmpOp::Eq, vector, literal, TEXT_ROWS);
    uint64_t count = 0;
    for (uint64_t row = 0; row < TEXT_ROWS; ++row) count += read_bool_lane(*equal, row);
    matches = count;
  };
  bench::time_against(
      state, TEXT_ROWS, true,
      [&] { filter(chunk_values_into_vector(std::move(decode_chunk_values(column, chunk.dictionary, chunk.pages)).value(), Kind::Str)); },
      [&] {
        StrViews views = std::move(decode_text_chunk_views(chunk.dictionary, chunk.pages, false)).value();
        filter(Vector{ViewsLanes{std::move(views)}, std::nullopt, Kind::Str});
      });
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(dictionary_text_equality)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik
