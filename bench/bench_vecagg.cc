// The vectorised aggregate update kernel: Sum and Mean updates of 10,000,000 rows into 100,000
// groups, fed chunk by chunk (2,048 rows, as the group-by sink feeds it) through the typed input of
// an Int or Float vector, against a plain loop that adds the same values into dense arrays indexed
// by the same group ids. vs_ref is the kernel's time over the loop's (target: at most 1.5). The run
// stops when the two disagree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "exec/vectable.h"
#include "pipeline/sinks/group_vec.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 10'000'000;
constexpr uint64_t GROUPS = 100'000;
constexpr uint64_t CHUNK = BLOCK_LANES;

struct Input {
  std::vector<uint32_t> ids;
  std::vector<Vector> chunks;  // one input vector per chunk
};

const Input& input_of(bool floats) {
  static Input inputs[2];
  Input& input = inputs[floats ? 1 : 0];
  if (!input.ids.empty()) return input;
  std::mt19937_64 rng(7);
  input.ids.resize(ROWS);
  for (uint32_t& id : input.ids) id = static_cast<uint32_t>(rng() % GROUPS);
  for (uint64_t start = 0; start < ROWS; start += CHUNK) {
    const uint64_t n = std::min(CHUNK, ROWS - start);
    Vector vector;
    if (floats) {
      BlockVector<double> values(n);
      for (double& value : values) value = static_cast<double>(rng() % 1000) * 0.25;
      vector.lanes = FloatLanes{std::move(values)};
      vector.kind = Kind::Float;
    } else {
      BlockVector<int64_t> values(n);
      for (int64_t& value : values) value = static_cast<int64_t>(rng() % 1000) - 500;
      vector.lanes = IntLanes{std::move(values)};
    }
    input.chunks.push_back(std::move(vector));
  }
  return input;
}

// The sum of a group's values as a double, from the state.
double group_sum(const VecAggState& state, uint64_t group) {
  if (const auto* s = std::get_if<VecAggState::SumInt>(&state.data)) return static_cast<double>(s->sums[group]);
  if (const auto* s = std::get_if<VecAggState::SumFloat>(&state.data)) return s->sums[group];
  return std::get<VecAggState::Mean>(state.data).sums[group];
}

void BM_VecAggUpdate(benchmark::State& state) {
  const auto kind = static_cast<uint8_t>(state.range(0));
  const bool floats = state.range(1) != 0;
  const Input& input = input_of(floats);
  const bool mean = kind == static_cast<uint8_t>(VecAggKind::Mean);

  VecTable table;
  std::vector<int64_t> int_sums;
  std::vector<double> float_sums;
  std::vector<uint64_t> counts;
  const auto kernel = [&] {
    table = vectable_new({}, VEC_TABLE_SLOTS, std::vector<AggKernel>{{kind, 0}});
    std::visit([](auto& s) { s.each_array([](auto& array) { array.resize(GROUPS); }); }, table.aggs[0].data);
    for (size_t chunk = 0; chunk < input.chunks.size(); ++chunk) {
      const uint64_t start = chunk * CHUNK;
      const std::span<const uint32_t> ids(input.ids.data() + start, std::min(CHUNK, ROWS - start));
      vectable_update_agg(table, 0, ids, agg_input(input.chunks[chunk], kind));
    }
  };
  const auto loop = [&] {
    int_sums.assign(GROUPS, 0);
    float_sums.assign(GROUPS, 0.0);
    counts.assign(GROUPS, 0);
    for (size_t chunk = 0; chunk < input.chunks.size(); ++chunk) {
      const uint32_t* ids = input.ids.data() + chunk * CHUNK;
      const Vector& vector = input.chunks[chunk];
      if (floats) {
        const BlockVector<double>& values = std::get<FloatLanes>(vector.lanes).values;
        for (size_t row = 0; row < values.size(); ++row) {
          float_sums[ids[row]] += values[row];
          if (mean) ++counts[ids[row]];
        }
      } else if (mean) {
        const BlockVector<int64_t>& values = std::get<IntLanes>(vector.lanes).values;
        for (size_t row = 0; row < values.size(); ++row) {
          float_sums[ids[row]] += static_cast<double>(values[row]);
          ++counts[ids[row]];
        }
      } else {
        const BlockVector<int64_t>& values = std::get<IntLanes>(vector.lanes).values;
        for (size_t row = 0; row < values.size(); ++row) int_sums[ids[row]] += values[row];
      }
    }
  };
  bench::compare(state, ROWS, kernel, loop);
  for (uint64_t group = 0; group < GROUPS; ++group) {
    const double want = floats || mean ? float_sums[group] : static_cast<double>(int_sums[group]);
    if (group_sum(table.aggs[0], group) != want) {
      std::fprintf(stderr, "group %llu: the kernel's sum differs from the loop's\n",
                   static_cast<unsigned long long>(group));
      std::exit(1);
    }
  }
}

BENCHMARK(BM_VecAggUpdate)
    ->ArgNames({"kind", "floats"})
    ->Args({static_cast<int64_t>(VecAggKind::SumInt), 0})
    ->Args({static_cast<int64_t>(VecAggKind::Mean), 0})
    ->Args({static_cast<int64_t>(VecAggKind::SumFloat), 1})
    ->Args({static_cast<int64_t>(VecAggKind::Mean), 1})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
