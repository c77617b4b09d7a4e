// The typed families of vector arithmetic and comparison against their per-lane loops over the same
// 2048-lane vectors: "speedup" is the per-lane loop's time over the typed kernel's (the target at
// least 2). Arithmetic: 8-bit frame-of-reference offsets times flat Ints, flat Ints mod a constant,
// flat Ints divided by 16-bit offsets, Floats plus a constant. Comparison: 16-bit offsets against a
// constant, flat Ints against 8-bit offsets, Floats against a constant, flat Ints against Floats.
#include <benchmark/benchmark.h>

#include <random>

#include "pipeline/compute/arith.h"
#include "pipeline/compute/compare.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t LANES = 2048;
// One timed side covers 2,048 x 2,000 = 4,096,000 lanes per iteration, so the clock reads are a
// negligible share of the measured time.
constexpr uint64_t BATCHES = 2000;

// Draws each lane from [low, low + span): a span of 2,000,000 with low -1,000,000 gives -1,000,000
// to 999,999. The fixed seed makes every run see the same operands. The range must fit T, or the
// cast changes the values; uint8_t takes a span of at most 256 from low 0.
template <class T>
BlockVector<T> random_lanes(uint64_t seed, uint64_t span, int64_t low = 0) {
  std::mt19937_64 random(seed);
  BlockVector<T> lanes(LANES);
  for (T& lane : lanes) lane = static_cast<T>(low + static_cast<int64_t>(random() % span));
  return lanes;
}

Vector int_vector(uint64_t seed) { return {IntLanes{random_lanes<int64_t>(seed, 2'000'000, -1'000'000)}, {}, Kind::Int}; }
// The draws are integers before the cast, so these doubles are whole numbers from -1000 to 999.
Vector float_vector(uint64_t seed) { return {FloatLanes{random_lanes<double>(seed, 2000, -1000)}, {}, Kind::Float}; }

// A lane stands for the base -500 plus its unsigned offset: 8-bit offsets with span 256 cover -500
// to -245, 16-bit offsets with span 65,536 cover -500 to 65,035.
template <class T>
Vector for_vector(uint64_t seed, uint64_t span) {
  return {ForLanes{-500, NarrowLanes{random_lanes<T>(seed, span)}}, {}, Kind::Int};
}

// Runs the typed kernel and the per-lane loop over the same operands BATCHES times each.
template <class Typed, class ByLane>
void family(benchmark::State& state, Typed&& typed, ByLane&& by_lane) {
  const auto repeat = [](auto&& run) {
    // Handing each result to DoNotOptimize keeps the compiler from dropping calls whose output
    // nobody reads.
    for (uint64_t batch = 0; batch < BATCHES; ++batch) benchmark::DoNotOptimize(run());
  };
  // The typed kernel is the subject, and true turns the ratio into per-lane time over typed time,
  // so above 1 means the typed kernel is faster.
  bench::time_against(state, LANES * BATCHES, true, [&] { repeat(typed); }, [&] { repeat(by_lane); }, "speedup");
}

// The readers are made once, outside the timed lambdas, so only the arithmetic is measured. The
// operands may be temporaries of the caller: they live until this call returns, which covers every
// iteration.
void int_family(benchmark::State& state, ArithOp op, const Vector& left, const Vector& right) {
  const LaneReader a = *lane_reader(left);
  const LaneReader b = *lane_reader(right);
  family(state, [&] { return int_arith_typed(op, a, b, LANES); }, [&] { return int_arith_by_lane(LANES, op, a, b); });
}

// The typed kernel takes operands derived from the readers, while the per-lane loop takes the
// readers themselves; both conversions stay outside the timing.
void float_family(benchmark::State& state, ArithOp op, const Vector& left, const Vector& right) {
  const LaneReader a = *lane_reader(left);
  const LaneReader b = *lane_reader(right);
  const KernelOperand x = *kernel_operand(a);
  const KernelOperand y = *kernel_operand(b);
  family(state, [&] { return float_arith_typed(op, x, y, LANES); },
         [&] { return float_arith_by_lane(LANES, op, a, b); });
}

void int_for8_times_ints(benchmark::State& state) {
  int_family(state, ArithOp::Mul, for_vector<uint8_t>(1, 256), int_vector(2));
}
void int_ints_mod_constant(benchmark::State& state) {
  int_family(state, ArithOp::Mod, int_vector(3), Vector{ConstLanes{LANES, ConstValue::of_int(7)}, {}, Kind::Int});
}
// Both operands hold integers, yet the division runs through the float kernels. Offset 500 decodes
// to 0, so the divisors can include zero.
void float_ints_div_for16(benchmark::State& state) {
  float_family(state, ArithOp::Div, int_vector(4), for_vector<uint16_t>(5, 65536));
}
// Dividing by 7 gives most values a fractional part, unlike the whole numbers of float_vector.
void float_floats_plus_constant(benchmark::State& state) {
  BlockVector<double> values(LANES);
  std::mt19937_64 random(6);
  for (double& value : values) value = static_cast<double>(random() % 100000) / 7.0;
  float_family(state, ArithOp::Add, Vector{FloatLanes{std::move(values)}, {}, Kind::Float},
               Vector{ConstLanes{LANES, ConstValue::of_float(0.25)}, {}, Kind::Float});
}

template <class Typed, class ByLane>
void comparison_family(benchmark::State& state, const Vector& left, const Vector& right, Typed typed,
                       ByLane by_lane) {
  const LaneReader a = *lane_reader(left);
  const LaneReader b = *lane_reader(right);
  const KernelOperand x = *kernel_operand(a);
  const KernelOperand y = *kernel_operand(b);
  family(state, [&] { return typed(CmpOp::Lt, x, y, LANES); }, [&] { return by_lane(CmpOp::Lt, a, b, LANES); });
}

// The left values run from -500 to 499, so about half the lanes compare true and neither outcome
// dominates.
void int_for16_lt_constant(benchmark::State& state) {
  comparison_family(state, for_vector<uint16_t>(1, 1000), Vector{ConstLanes{LANES, ConstValue::of_int(0)}, {}, Kind::Int},
         int_cmp_typed, int_cmp_by_lane);
}
void int_ints_lt_for8(benchmark::State& state) {
  comparison_family(state, int_vector(2), for_vector<uint8_t>(3, 256), int_cmp_typed, int_cmp_by_lane);
}
// Whole numbers from -1000 to 0 lie below 0.5, which is 1,001 of the 2,000 possible values.
void float_floats_lt_constant(benchmark::State& state) {
  comparison_family(state, float_vector(4), Vector{ConstLanes{LANES, ConstValue::of_float(0.5)}, {}, Kind::Float},
         float_cmp_typed, float_cmp_by_lane);
}
void float_ints_lt_floats(benchmark::State& state) {
  comparison_family(state, int_vector(5), float_vector(6), float_cmp_typed, float_cmp_by_lane);
}

// Manual time is needed because the timing helper reports the typed kernel's seconds itself;
// otherwise the per-lane loop would count too. The speedup is the median of ten ratios, one per
// iteration.
BENCHMARK(int_for8_times_ints)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(int_ints_mod_constant)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(float_ints_div_for16)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(float_floats_plus_constant)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(int_for16_lt_constant)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(int_ints_lt_for8)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(float_floats_lt_constant)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(float_ints_lt_floats)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
