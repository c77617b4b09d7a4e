// write_native and read_native of a table of 10,000,000 rows (Int, Float, short and long Str), in
// GB/s of column bytes (8 per number, the bytes of every string), beside a plain write + fsync and
// a plain read of as many bytes made in the same run. Reading flattens every column into plain
// values (numbers) or one byte arena (strings). Counters: the rates, their ratios to the plain
// ones (targets: writing >= 0.25, reading >= 0.5), and the second read of the unchanged table,
// which must cost per column, not per row. Best of three runs. BENCH_NATIVE_ROWS overrides the
// row count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "builder.h"
#include "flatten.h"
#include "io/native.h"
#include "io/native_write.h"
#include "io/object_fetch.h"
#include "kernels/table.h"
#include "scratch.h"
#include "spill.h"
#include "strleaf.h"

namespace tarvik {
namespace {

uint64_t bench_rows() {
  const char* rows = std::getenv("BENCH_NATIVE_ROWS");
  return rows != nullptr ? std::strtoull(rows, nullptr, 10) : 10'000'000;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct BenchTable {
  CellRef table;
  uint64_t column_bytes = 0;
};

BenchTable make_table(uint64_t rows) {
  std::mt19937_64 rng(7);
  IntBuilder ints = new_int_builder(Kind::Int);
  FloatBuilder floats = new_float_builder();
  StrBuilder short_strs = new_str_builder();
  StrBuilder long_strs = new_str_builder();
  BenchTable out;
  char text[64];
  for (uint64_t row = 0; row < rows; ++row) {
    push_int(ints, static_cast<int64_t>(rng() % 1'000'000'000));
    push_float(floats, static_cast<double>(rng() % 1'000'000) / 7.0);
    const int short_length = std::snprintf(text, sizeof text, "k%05u", static_cast<unsigned>(rng() % 50'000));
    push_str(short_strs, text, static_cast<size_t>(short_length));
    const int long_length = std::snprintf(text, sizeof text, "customer-%012llu-region-%02u",
                                          static_cast<unsigned long long>(rng() % 10'000'000'000ull),
                                          static_cast<unsigned>(rng() % 40));
    push_str(long_strs, text, static_cast<size_t>(long_length));
    out.column_bytes += 16 + static_cast<uint64_t>(short_length + long_length);
  }
  std::vector<CellRef> columns;
  columns.push_back(build_int_vector(std::move(ints)));
  columns.push_back(build_float_vector(std::move(floats)));
  columns.push_back(build_str_vector(std::move(short_strs)));
  columns.push_back(build_str_vector(std::move(long_strs)));
  out.table = std::move(table_from_columns({"i", "f", "short", "long"}, std::move(columns))).value();
  return out;
}

// Every column flattened: numbers into value arrays, strings copied into one arena per block.
uint64_t flatten_table(const Cell* table) {
  uint64_t touched = 0;
  for (size_t column = 0; column < table_column_count(table); ++column) {
    const Cell* cell = directory_children(table)[column + 1];
    if (cell->kind == Kind::Int) {
      touched += flatten_vector_ints(cell).values.size();
    } else if (cell->kind == Kind::Float) {
      touched += flatten_vector_floats(cell).values.size();
    } else {
      BlockPieces pieces;
      split_vector_blocks(cell, pieces);
      BlockVector<uint8_t> scratch;
      BlockVector<uint8_t> arena;
      BlockVector<StrSpan> spans;
      SpanArena consumer{arena, spans};
      for (const Block& block : pieces) {
        arena.clear();
        spans.clear();
        leaf_str_visit(leaf_of(block), block.lanes, scratch, consumer);
        touched += arena.size();
      }
    }
  }
  return touched;
}

void native_write_and_read(benchmark::State& state) {
  const uint64_t rows = bench_rows();
  const BenchTable table = make_table(rows);
  char pattern[] = "/tmp/tarvik-bench-native-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  const std::string path = root + "/t";
  const std::string plain_path = root + "/plain";
  const std::vector<uint8_t> plain(table.column_bytes, 0x5a);
  // Each figure is the best of the iterations: the machine is shared, and the best run is the one
  // least disturbed by others.
  double write_s = 1e9, plain_write_s = 1e9, read_s = 1e9, plain_read_s = 1e9, reread_s = 1e9;
  for (auto _ : state) {
    remove_tree(path);
    auto start = std::chrono::steady_clock::now();
    Result<void> written = write_native(table.table.get(), path);
    write_s = std::min(write_s, seconds_since(start));
    if (!written) state.SkipWithError(written.error().to_string().c_str());

    start = std::chrono::steady_clock::now();
    const int fd = ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    (void)write_whole_file(fd, plain);
    ::close(fd);
    plain_write_s = std::min(plain_write_s, seconds_since(start));

    start = std::chrono::steady_clock::now();
    Result<CellRef> read = read_native(path);
    benchmark::DoNotOptimize(flatten_table(read->get()));
    read_s = std::min(read_s, seconds_since(start));

    start = std::chrono::steady_clock::now();
    std::vector<uint8_t> back(plain.size());
    const int in = ::open(plain_path.c_str(), O_RDONLY | O_CLOEXEC);
    for (uint64_t done = 0; done < back.size();) {
      const ssize_t got = ::read(in, back.data() + done, back.size() - done);
      if (got <= 0) break;
      done += static_cast<uint64_t>(got);
    }
    ::close(in);
    plain_read_s = std::min(plain_read_s, seconds_since(start));

    start = std::chrono::steady_clock::now();
    Result<CellRef> again = read_native(path);
    reread_s = std::min(reread_s, seconds_since(start));
    benchmark::DoNotOptimize(again->get());
  }
  const double gb = static_cast<double>(table.column_bytes) / 1e9;
  state.counters["write_GBps"] = gb / write_s;
  state.counters["plain_write_GBps"] = gb / plain_write_s;
  state.counters["write_ratio"] = plain_write_s / write_s;
  state.counters["read_GBps"] = gb / read_s;
  state.counters["plain_read_GBps"] = gb / plain_read_s;
  state.counters["read_ratio"] = plain_read_s / read_s;
  state.counters["reread_us_per_column"] = reread_s * 1e6 / 4;
  state.counters["reread_ns_per_row"] = reread_s * 1e9 / static_cast<double>(rows);
  remove_tree(root);
}
BENCHMARK(native_write_and_read)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik
