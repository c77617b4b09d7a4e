// The join operator: 10M left rows against 10M, 10K and 10 right rows, inner and left joins, on an
// Int key and on a Str key ("key-" and a number, longer than 8 bytes), each side with one Int
// payload column. Keys on both sides are drawn from as many values as the right side has rows, so
// every join gives about 10M rows. execute_join, from the input columns to the gathered output
// columns, runs against a single-threaded join through std::unordered_map over the same keys
// decoded beforehand, which produces the same output values into plain vectors; both run in every
// iteration. "vs_ref" is the median of the reference's time over execute_join's (above 1 means
// execute_join is faster), on one worker and on every core. A run is long, so each configuration
// runs once unless --benchmark_min_time asks for more.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "builder.h"
#include "exec/join/join.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t LEFT_ROWS = 10'000'000;

struct Side {
  std::vector<uint64_t> codes;  // the key of each row as a number
  std::vector<int64_t> payload;
  std::vector<std::string> names;
  std::vector<CellRef> columns;
};

std::string str_key(uint64_t code) { return "key-" + std::to_string(code); }

Side make_side(uint64_t rows, uint64_t domain, bool str_keys, uint64_t seed, const char* key_name,
               const char* payload_name) {
  std::mt19937_64 random(seed);
  Side side;
  side.codes.resize(rows);
  side.payload.resize(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    side.codes[row] = random() % domain;
    side.payload[row] = static_cast<int64_t>(random() % 1000);
  }
  if (str_keys) {
    StrBuilder builder = new_str_builder();
    for (uint64_t code : side.codes) builder.push(str_key(code));
    side.columns.push_back(build_str_vector(std::move(builder)));
  } else {
    IntBuilder builder = new_int_builder(Kind::Int);
    for (uint64_t code : side.codes) builder.push(static_cast<int64_t>(code * 7 + 3));
    side.columns.push_back(build_int_vector(std::move(builder)));
  }
  IntBuilder payload = new_int_builder(Kind::Int);
  for (int64_t value : side.payload) payload.push(value);
  side.columns.push_back(build_int_vector(std::move(payload)));
  side.names = {key_name, payload_name};
  return side;
}

// The plain join's output: left key, left payload, right payload (and whether it is present).
struct PlainOutput {
  std::vector<int64_t> left_payload;
  std::vector<int64_t> right_payload;
  std::vector<uint8_t> right_present;
  std::vector<uint64_t> key_codes;
};

template <class Key>
void plain_join(const std::vector<Key>& left_keys, const std::vector<Key>& right_keys, const Side& left,
                const Side& right, bool keep_unmatched, PlainOutput& out) {
  std::unordered_map<Key, std::vector<uint32_t>> table;
  table.reserve(right_keys.size());
  for (uint32_t row = 0; row < right_keys.size(); ++row) table[right_keys[row]].push_back(row);
  out.left_payload.clear();
  out.right_payload.clear();
  out.right_present.clear();
  out.key_codes.clear();
  for (uint64_t row = 0; row < left_keys.size(); ++row) {
    const auto found = table.find(left_keys[row]);
    if (found != table.end()) {
      for (uint32_t match : found->second) {
        out.key_codes.push_back(left.codes[row]);
        out.left_payload.push_back(left.payload[row]);
        out.right_payload.push_back(right.payload[match]);
        out.right_present.push_back(1);
      }
    } else if (keep_unmatched) {
      out.key_codes.push_back(left.codes[row]);
      out.left_payload.push_back(left.payload[row]);
      out.right_payload.push_back(0);
      out.right_present.push_back(0);
    }
  }
}

// Arguments: right rows, 1 for Str keys, 1 for a left join, workers (0: every core).
void BM_Join(benchmark::State& state) {
  const auto right_rows = static_cast<uint64_t>(state.range(0));
  const bool str_keys = state.range(1) != 0;
  const bool left_join = state.range(2) != 0;
  const auto workers = static_cast<uint64_t>(state.range(3));
  const Side left = make_side(LEFT_ROWS, right_rows, str_keys, 1, "k", "a");
  const Side right = make_side(right_rows, right_rows, str_keys, 2, "rk", "b");
  // The reference's decoded keys.
  std::vector<int64_t> left_ints;
  std::vector<int64_t> right_ints;
  std::vector<std::string> left_strs;
  std::vector<std::string> right_strs;
  for (uint64_t code : left.codes) str_keys ? left_strs.push_back(str_key(code)) : left_ints.push_back(static_cast<int64_t>(code * 7 + 3));
  for (uint64_t code : right.codes) str_keys ? right_strs.push_back(str_key(code)) : right_ints.push_back(static_cast<int64_t>(code * 7 + 3));

  set_workers(workers);
  const NamePairs keys = {{"k", "rk"}};
  const JoinKind kind = left_join ? JoinKind::Left : JoinKind::Inner;
  uint64_t output_rows = 0;
  PlainOutput plain;
  bench::time_against(
      state, LEFT_ROWS, true,
      [&] {
        QueryContext ctx;
        Result<JoinOutput> joined =
            execute_join(JoinSide{left.columns, left.names}, JoinSide{right.columns, right.names}, keys, kind, {}, ctx);
        if (!joined.ok()) state.SkipWithError(joined.error().to_string().c_str());
        output_rows = joined.ok() ? joined.value().columns[0]->lanes : 0;
        benchmark::DoNotOptimize(joined);
      },
      [&] {
        if (str_keys) {
          plain_join(left_strs, right_strs, left, right, left_join, plain);
        } else {
          plain_join(left_ints, right_ints, left, right, left_join, plain);
        }
        benchmark::DoNotOptimize(plain);
      });
  if (output_rows != plain.left_payload.size()) state.SkipWithError("the joins give different row counts");
  state.counters["out_rows"] = static_cast<double>(output_rows);
  state.counters["workers"] = static_cast<double>(effective_worker_count());
  set_workers(0);
}

void join_arguments(benchmark::internal::Benchmark* bench) {
  for (int64_t right_rows : {10'000'000, 10'000, 10}) {
    for (int64_t str_keys : {0, 1}) {
      for (int64_t left_join : {0, 1}) {
        for (int64_t workers : {1, 0}) bench->Args({right_rows, str_keys, left_join, workers});
      }
    }
  }
}

BENCHMARK(BM_Join)->Apply(join_arguments)->ArgNames({"right", "str", "left", "workers"})->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
