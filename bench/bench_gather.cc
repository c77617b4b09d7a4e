// The gather of join output: gather_columns_parallel over 10,000,000 output rows picked at random
// left row ids out of an Int, a Float and a null-free Str column of 10,000,000 rows each (flattened,
// narrowed to offsets and interned on the way), at 8 workers against the same call at 1 worker in the
// same run ("vs_ref": the time at 1 worker over the time at 8, a speed-up that needs as many free
// cores). A second run gathers the right side, one entry in five absent.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "kernels/gather.h"
#include "runtime.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 10'000'000;

struct Inputs {
  std::vector<GatherColumnSpec> left;
  std::vector<GatherColumnSpec> right;
  std::vector<uint64_t> left_ids;
  std::vector<OptRowId> right_refs;
};

const Inputs& inputs() {
  static const Inputs built = [] {
    std::mt19937_64 random(42);
    IntBuilder ints = new_int_builder(Kind::Int);
    FloatBuilder floats = new_float_builder();
    StrBuilder strs = new_str_builder();
    std::string text;
    for (uint64_t row = 0; row < ROWS; ++row) {
      const uint64_t value = random();
      push_int(ints, static_cast<int64_t>(value % 1'000'000'000));
      push_float(floats, static_cast<double>(value % 100'000) / 3.0);
      text = "customer-";
      text += std::to_string(value % 200'003);
      push_str(strs, text.data(), text.size());
    }
    Inputs out;
    for (CellRef column : {build_int_vector(std::move(ints)), build_float_vector(std::move(floats)),
                           build_str_vector(std::move(strs))}) {
      out.left.push_back({GatherSide::Left, column});
      out.right.push_back({GatherSide::Right, column});
    }
    for (uint64_t row = 0; row < ROWS; ++row) {
      out.left_ids.push_back(random() % ROWS);
      out.right_refs.push_back(random() % 5 == 0 ? OptRowId{0, 0} : OptRowId{1, random() % ROWS});
    }
    return out;
  }();
  return built;
}

void gather_workers(benchmark::State& state) {
  const Inputs& in = inputs();
  const bool right = state.range(0) != 0;
  auto run = [&](uint64_t workers) {
    set_workers(workers);
    KernelResult<BlockVector<CellRef>> out =
        right ? gather_columns_parallel(in.right, {}, in.right_refs, workers)
              : gather_columns_parallel(in.left, in.left_ids, {}, workers);
    benchmark::DoNotOptimize(out.value().data());
  };
  // The reference is one worker: vs_ref is its time over 8 workers' (a speed-up).
  tarvik::bench::time_against(state, ROWS, true, [&] { run(8); }, [&] { run(1); });
  set_workers(0);
}

BENCHMARK(gather_workers)->ArgName("right")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
