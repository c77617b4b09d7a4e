// Decode throughput of the integer leaf visitor, in lanes per second, for blocks that the
// chooser stores as Plain, For, Delta, Rle and Dict; the For comparison with a constant inside
// and outside the block's frame, and as a filter at 1%, 50% and 99% selectivity; and, for every
// width 1 to 64, each fused unpack-and-consume routine against the two-pass path that unpacks
// into 64-bit lanes first and consumes them in a plain loop, timed alternately in the same run.
// The "speedup" counter is the two-pass time over the fused time (medians); a summary of the
// smallest speedup of each routine is printed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bitpack_fused.h"
#include "encode.h"
#include "scratch.h"

namespace tarvik {
namespace {

std::vector<int64_t> block_for(Encoding encoding) {
  std::mt19937_64 rng(1);
  std::vector<int64_t> lanes(BLOCK_LANES);
  int64_t running = 0;
  for (size_t i = 0; i < lanes.size(); ++i) {
    switch (encoding) {
      case Encoding::For: lanes[i] = static_cast<int64_t>(rng() % 100000); break;
      case Encoding::Delta: running += 1000000 + static_cast<int64_t>(rng() % 64); lanes[i] = running; break;
      case Encoding::Rle: lanes[i] = static_cast<int64_t>(i / 256) * 1000000007; break;
      case Encoding::Dict: lanes[i] = static_cast<int64_t>(rng() % 100) * 5000000000000LL; break;
      default: lanes[i] = static_cast<int64_t>(rng()); break;
    }
  }
  return lanes;
}

CellRef encoded_block(Encoding encoding) {
  CellRef cell = choose_int_encoding(block_for(encoding), std::nullopt);
  if (cell->encoding != encoding) {
    std::fprintf(stderr, "the chooser picked %s, not %s\n", std::string(encoding_name(cell->encoding)).c_str(),
                 std::string(encoding_name(encoding)).c_str());
    std::abort();
  }
  return cell;
}

void decode_lanes(benchmark::State& state, Encoding encoding) {
  const CellRef cell = encoded_block(encoding);
  const Leaf leaf = Leaf::of_cell(cell.get());
  BlockVector<int64_t> values;
  BlockVector<uint8_t> mask;
  for (auto _ : state) {
    leaf_into_int(leaf, cell->lanes, values, mask);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cell->lanes));
}

void compare_for(benchmark::State& state, int64_t constant) {
  const CellRef cell = encoded_block(Encoding::For);
  const Leaf leaf = Leaf::of_cell(cell.get());
  NarrowInts scratch;
  BlockVector<uint8_t> mask;
  BlockVector<uint8_t> out;
  for (auto _ : state) {
    compare_int_leaf_with_const(CmpOp::Lt, leaf, cell->lanes, constant, scratch, mask, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cell->lanes));
}

// --- Fused routines against the two-pass path ------------------------------------------------------

constexpr size_t LANES = 2048;

// A leaf's packed area as a block without nulls holds it: exactly ceil(n * w / 8) bytes, random
// values of the full width.
BlockVector<uint8_t> packed_area(uint32_t width) {
  std::mt19937_64 rng(width);
  std::vector<uint64_t> values(LANES);
  for (uint64_t& value : values) value = rng() & width_mask(width);
  return pack_bits(values, width);
}

// The speedup of each routine and width from its last (reported) run; the smallest per routine,
// and the widths below 1.0x, are printed when the benchmark program ends.
struct SpeedupSummary {
  std::map<std::string, std::map<uint32_t, double>> speedups;  // routine -> width -> speedup
  void note(const std::string& routine, uint32_t width, double speedup) { speedups[routine][width] = speedup; }
  ~SpeedupSummary() {
    if (speedups.empty()) return;
    std::printf("fused / two-pass speedup (median of alternating runs), smallest over the widths run:\n");
    for (const auto& [routine, by_width] : speedups) {
      const auto smallest = std::min_element(by_width.begin(), by_width.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
      std::string below;
      for (const auto& [width, speedup] : by_width) {
        if (speedup < 1.0) below += " " + std::to_string(width);
      }
      std::printf("  %-12s %.2fx at width %u; below 1.0x at widths:%s\n", routine.c_str(), smallest->second,
                  smallest->first, below.empty() ? " none" : below.c_str());
    }
  }
};
SpeedupSummary summary;

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// Runs the fused routine and the two-pass path alternately, once each per iteration.
void race(benchmark::State& state, const std::string& routine, uint32_t width, const std::function<void()>& fused,
          const std::function<void()>& two_pass) {
  std::vector<double> fused_times, two_pass_times;
  for (auto _ : state) {
    fused_times.push_back(seconds_of(fused));
    two_pass_times.push_back(seconds_of(two_pass));
  }
  const double speedup = median(two_pass_times) / median(fused_times);
  state.counters["fused_ns_per_lane"] = median(fused_times) * 1e9 / LANES;
  state.counters["speedup"] = speedup;
  summary.note(routine, width, speedup);
}

template <class Lane>
void race_narrow(benchmark::State& state, const std::string& routine, uint32_t width,
                 void (*unpack)(std::span<const uint8_t>, uint32_t, uint64_t, BatchStaging<Lane>&, BlockVector<Lane>&)) {
  const BlockVector<uint8_t> packed = packed_area(width);
  BlockVector<Lane> lanes;
  lanes.reserve(LANES);
  race(
      state, routine, width,
      [&] {
        lanes.clear();
        BatchStaging<Lane> staging{};
        unpack(packed, width, LANES, staging, lanes);
        benchmark::DoNotOptimize(lanes.data());
      },
      [&] {
        const BlockVector<uint64_t> values = unpack_bits_into_ints(packed, width, LANES);
        lanes.resize(LANES);
        for (size_t i = 0; i < LANES; ++i) lanes[i] = static_cast<Lane>(values[i]);
        benchmark::DoNotOptimize(lanes.data());
      });
}

void race_u64(benchmark::State& state, uint32_t width) {
  const BlockVector<uint8_t> packed = packed_area(width);
  BlockVector<int64_t> lanes;
  lanes.reserve(LANES);
  const ForFrame frame{-123456789, width};
  race(
      state, "u64", width,
      [&] {
        lanes.clear();
        BatchStaging<int64_t> staging{};
        AddBaseAppend consumer{staging, frame, lanes};
        unpack_for_into_u64(packed, width, LANES, consumer);
        benchmark::DoNotOptimize(lanes.data());
      },
      [&] {
        const BlockVector<uint64_t> values = unpack_bits_into_ints(packed, width, LANES);
        lanes.resize(LANES);
        for (size_t i = 0; i < LANES; ++i) lanes[i] = static_cast<int64_t>(values[i] + static_cast<uint64_t>(frame.base));
        benchmark::DoNotOptimize(lanes.data());
      });
}

void race_compare(benchmark::State& state, CmpOp op, uint32_t width) {
  static const char* const names[] = {"eq", "ne", "lt", "le", "gt", "ge"};
  const BlockVector<uint8_t> packed = packed_area(width);
  const uint64_t threshold = width_mask(width) / 2;
  BlockVector<uint8_t> out;
  out.reserve(LANES);
  race(
      state, names[static_cast<uint8_t>(op)], width,
      [&] {
        out.clear();
        BatchStaging<uint8_t> result{};
        ForCompareConsumer consumer{result, threshold, out};
        FOR_COMPARE_ROUTINES[static_cast<uint8_t>(op)](packed, width, LANES, consumer);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        const BlockVector<uint64_t> values = unpack_bits_into_ints(packed, width, LANES);
        out.resize(LANES);
        with_cmp_op(op, [&](auto fixed) {
          for (size_t i = 0; i < LANES; ++i) out[i] = apply_cmp<decltype(fixed)::value>(values[i], threshold);
        });
        benchmark::DoNotOptimize(out.data());
      });
}

void race_delta(benchmark::State& state, uint32_t width) {
  const BlockVector<uint8_t> packed = packed_area(width);
  const int64_t first = -5000;
  const int64_t min_step = 3;
  const int64_t constant = 1000;
  BlockVector<uint8_t> out;
  out.reserve(LANES);
  race(
      state, "delta", width,
      [&] {
        out.clear();
        int64_t running = first;
        DeltaComparison comparison{out, CmpOp::Lt, constant};
        DeltaCompareConsumer consumer{running, min_step, comparison};
        unpack_delta_compare_const(packed, width, LANES, consumer);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        const BlockVector<uint64_t> steps = unpack_bits_into_ints(packed, width, LANES);
        out.resize(LANES);
        uint64_t running = static_cast<uint64_t>(first);
        for (size_t i = 0; i < LANES; ++i) {
          running += static_cast<uint64_t>(min_step) + steps[i];
          out[i] = static_cast<int64_t>(running) < constant;
        }
        benchmark::DoNotOptimize(out.data());
      });
}

// A For block of values 0 to 99,999 (width 17) filtered with "x < c", c picked for the fraction
// kept: the comparison on the encoded block against decoding it first, each followed by the
// branch-free selection vector a filter builds from the bytes.
void filter_for(benchmark::State& state, const std::string& name, double selectivity) {
  const CellRef cell = encoded_block(Encoding::For);
  const Leaf leaf = Leaf::of_cell(cell.get());
  BlockVector<int64_t> values;
  BlockVector<uint8_t> mask;
  leaf_into_int(leaf, cell->lanes, values, mask);
  std::vector<int64_t> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const int64_t constant = sorted[static_cast<size_t>(selectivity * static_cast<double>(sorted.size() - 1))];
  NarrowInts scratch;
  BlockVector<uint8_t> out;
  std::vector<uint32_t> selected(cell->lanes);
  size_t kept = 0;
  const auto select = [&] {
    kept = 0;
    for (uint32_t lane = 0; lane < out.size(); ++lane) {
      selected[kept] = lane;
      kept += out[lane];
    }
    benchmark::DoNotOptimize(selected.data());
  };
  race(
      state, name, 17,
      [&] {
        compare_int_leaf_with_const(CmpOp::Lt, leaf, cell->lanes, constant, scratch, mask, out);
        select();
      },
      [&] {
        leaf_into_int(leaf, cell->lanes, values, mask);
        out.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] < constant;
        select();
      });
  state.counters["kept"] = static_cast<double>(kept) / static_cast<double>(cell->lanes);
}

// Registers one race per routine and width.
[[maybe_unused]] const bool registered = [] {
  for (uint32_t width = 1; width <= 64; ++width) {
    const std::string w = "/w" + std::to_string(width);
    const auto add = [](const std::string& name, auto&& run) {
      benchmark::RegisterBenchmark(name.c_str(), run)->MinTime(0.02);
    };
    add("fused_u8" + w, [width](benchmark::State& s) { race_narrow<uint8_t>(s, "u8", width, unpack_for_into_u8); });
    add("fused_u16" + w, [width](benchmark::State& s) { race_narrow<uint16_t>(s, "u16", width, unpack_for_into_u16); });
    add("fused_u32" + w, [width](benchmark::State& s) { race_narrow<uint32_t>(s, "u32", width, unpack_for_into_u32); });
    add("fused_u64" + w, [width](benchmark::State& s) { race_u64(s, width); });
    for (uint8_t code = 0; code < 6; ++code) {
      add("fused_compare_op" + std::to_string(code) + w,
          [width, code](benchmark::State& s) { race_compare(s, static_cast<CmpOp>(code), width); });
    }
    add("fused_delta_lt" + w, [width](benchmark::State& s) { race_delta(s, width); });
  }
  return true;
}();

BENCHMARK_CAPTURE(decode_lanes, plain, Encoding::Plain);
BENCHMARK_CAPTURE(decode_lanes, for, Encoding::For);
BENCHMARK_CAPTURE(decode_lanes, delta, Encoding::Delta);
BENCHMARK_CAPTURE(decode_lanes, rle, Encoding::Rle);
BENCHMARK_CAPTURE(decode_lanes, dict, Encoding::Dict);
BENCHMARK_CAPTURE(compare_for, inside_frame, 50000);
BENCHMARK_CAPTURE(compare_for, outside_frame, -1);
BENCHMARK_CAPTURE(filter_for, selectivity_1pct, "filter_1pct", 0.01);
BENCHMARK_CAPTURE(filter_for, selectivity_50pct, "filter_50pct", 0.50);
BENCHMARK_CAPTURE(filter_for, selectivity_99pct, "filter_99pct", 0.99);

}  // namespace
}  // namespace tarvik
