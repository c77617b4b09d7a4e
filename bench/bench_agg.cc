// Whole-column aggregates over 10^7 rows: sum, min, max and mean of an Int column stored as
// Plain, For (offset widths 8 and 20), Delta, Rle and Sequence blocks, and of a Plain Float column;
// and the packed For and Delta sums against unpacking first and summing after. Times are thread
// CPU time. "GBps" counts 8 bytes per row; "vs_plain" is the kernel's time over the time of the
// same reduction as a plain loop over the decoded values (below 1 is faster than the loop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <type_traits>
#include <vector>

#include "bitpack.h"
#include "encode.h"
#include "kernels/agg.h"

namespace {

using namespace tarvik;

// Input is prepared outside the timed loop. Each iteration then reads the thread clock three
// times, around the kernel call and around a plain loop over the same values, so both run under
// like conditions. The kernel's share becomes the reported time, while the loop's share shows up
// just in a ratio counter. Form and operation travel as integer benchmark arguments and are cast
// back to the enums, so the registration lists and the switches have to agree.
constexpr uint64_t ROWS = 10'000'000;

// Time the calling thread spends preempted is not counted. A reading means something as a
// difference only.
double thread_seconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

enum Form { Plain, For8, For20, Delta, Rle, Sequence, Float };
enum Op { Sum, Min, Max, Mean };

// Each form gets data that suits its encoding: For8 stays within 5000 to 5255, so offsets fit 8
// bits; Delta never falls, stepping by 0 to 96; Rle holds runs of 100, so rows 200 to 299 are all
// 2. The fixed seed repeats the same rows on every run.
std::vector<int64_t> int_rows(Form form) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> rows(ROWS);
  int64_t running = 1000;
  for (uint64_t row = 0; row < ROWS; ++row) {
    switch (form) {
      case For8: rows[row] = 5000 + static_cast<int64_t>(rng() & 0xFF); break;
      case For20: rows[row] = -70000 + static_cast<int64_t>(rng() & 0xFFFFF); break;
      case Delta: rows[row] = running += static_cast<int64_t>(rng() % 97); break;
      case Rle: rows[row] = static_cast<int64_t>(row / 100); break;
      case Sequence: rows[row] = 3 + 2 * static_cast<int64_t>(row); break;
      default: rows[row] = static_cast<int64_t>(rng() >> 20); break;
    }
  }
  return rows;
}

CellRef int_column(Form form, const std::vector<int64_t>& rows) {
  // Start and step restate the formula 3 + 2 * row from int_rows. If the two drift apart, kernel
  // and loop reduce different values.
  if (form == Sequence) return make_sequence_cell(rows[0], 2, ROWS);
  std::vector<Cell*> children;
  for (uint64_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const std::span<const int64_t> block(rows.data() + start, std::min<uint64_t>(BLOCK_LANES, ROWS - start));
    CellRef cell;
    switch (form) {
      case For8:
      case For20: cell = encode_int_for(block, std::nullopt); break;
      case Delta: cell = encode_int_delta(block, std::nullopt); break;
      case Rle: cell = encode_int_rle(block, std::nullopt); break;
      default: cell = encode_int_plain(block, std::nullopt); break;
    }
    // An encoder may give back an empty cell; storing that block plain keeps one child per block,
    // in row order.
    if (!cell) cell = encode_int_plain(block, std::nullopt);
    // The local cell ends with this iteration, so its reference is released to the raw pointer
    // that the directory is built from.
    children.push_back(cell.detach());
  }
  return CellRef::adopt(make_directory(Kind::Int, children, ROWS, false));
}

CellRef float_column(const std::vector<double>& rows) {
  std::vector<Cell*> children;
  for (uint64_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, ROWS - start);
    // The cell is made from raw bytes, so the length is lanes times 8: 16,384 bytes for a block of
    // 2048.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(rows.data() + start), lanes * 8);
    children.push_back(make_plain_cell(Kind::Float, bytes, lanes));
  }
  return CellRef::adopt(make_directory(Kind::Float, children, ROWS, false));
}

// Rows must not be empty, since Min and Max dereference the iterator they find. Mean adds in
// double even for integers, so unlike Sum it does not wrap.
template <class T>
double plain_loop(Op op, const std::vector<T>& rows) {
  switch (op) {
    case Sum: {
      using Total = std::conditional_t<std::is_integral_v<T>, uint64_t, double>;  // integer sums wrap
      // Plain rows average about 2^43, so 10^7 of them total near 8.8 * 10^19, past the unsigned
      // 64-bit limit of about 1.8 * 10^19. Unsigned wraparound is defined; signed overflow is not.
      Total sum = 0;
      for (T value : rows) sum += static_cast<Total>(value);
      return static_cast<double>(sum);
    }
    case Min: return static_cast<double>(*std::min_element(rows.begin(), rows.end()));
    case Max: return static_cast<double>(*std::max_element(rows.begin(), rows.end()));
    case Mean: {
      double sum = 0;
      for (T value : rows) sum += static_cast<double>(value);
      return sum / static_cast<double>(rows.size());
    }
  }
  return 0;
}

KernelResult<CellRef> run_kernel(Op op, const Cell* column) {
  switch (op) {
    case Sum: return sum_column(column);
    case Min: return min_column(column);
    case Max: return max_column(column);
    case Mean: return mean_column(column);
  }
  return sum_column(column);
}

void BM_Aggregate(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  const Op op = static_cast<Op>(state.range(1));
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  CellRef column;
  if (form == Float) {
    std::mt19937_64 rng(9);
    doubles.resize(ROWS);
    for (double& value : doubles) value = static_cast<double>(rng() >> 11) * 0x1p-53;
    column = float_column(doubles);
  } else {
    ints = int_rows(form);
    column = int_column(form, ints);
  }
  double kernel_time = 0;
  double loop_time = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    // The result lives until the end of the loop body, after the last clock reading, so releasing
    // it counts towards neither time.
    KernelResult<CellRef> result = run_kernel(op, column.get());
    const double middle = thread_seconds();
    const double reference = form == Float ? plain_loop(op, doubles) : plain_loop(op, ints);
    const double end = thread_seconds();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(reference);
    kernel_time += middle - start;
    loop_time += end - middle;
    state.SetIterationTime(middle - start);
  }
  // Kernel time is summed over the iterations, hence their count here: five taking 0.05 s together
  // cover 4 * 10^8 bytes, which is 8 GBps.
  state.counters["GBps"] = static_cast<double>(state.iterations()) * ROWS * 8 / kernel_time / 1e9;
  state.counters["vs_plain"] = kernel_time / loop_time;
}

// The packed sums against unpack_bits_into_ints followed by a sum, over 4,883 blocks of 2048.
void BM_PackedSum(benchmark::State& state) {
  const uint32_t width = static_cast<uint32_t>(state.range(0));
  const bool delta = state.range(1) != 0;
  std::mt19937_64 rng(width);
  std::vector<uint64_t> values(BLOCK_LANES);
  // Shifting a 64-bit value by 64 is undefined, so that width has its own case. Width 3 gives the
  // mask 7.
  const uint64_t top = width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  for (uint64_t& value : values) value = rng() & top;
  const BlockVector<uint8_t> packed = pack_bits(values, width);
  const uint64_t blocks = ROWS / BLOCK_LANES;
  double fused_time = 0;
  double split_time = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    uint64_t fused = 0;
    for (uint64_t block = 0; block < blocks; ++block) {
      if (delta) {
        // Each block needs a fresh state, starting from its own number. Every lane adds 3 plus its
        // packed value to the running value, which is then summed: block 5 with lanes 1 and 2
        // gives 9 and 14, so 23, matching the split loop below.
        DeltaSumState sum{block, 3, 0};
        unpack_delta_into_sum(packed, width, BLOCK_LANES, sum);
        fused += sum.sum;
      } else {
        unpack_for_into_sum(packed, width, BLOCK_LANES, fused);
      }
    }
    const double middle = thread_seconds();
    uint64_t split = 0;
    for (uint64_t block = 0; block < blocks; ++block) {
      const BlockVector<uint64_t> lanes = unpack_bits_into_ints(packed, width, BLOCK_LANES);
      uint64_t running = block;
      for (uint64_t lane : lanes) {
        if (delta) {
          running += 3 + lane;
          split += running;
        } else {
          split += lane;
        }
      }
    }
    const double end = thread_seconds();
    benchmark::DoNotOptimize(fused);
    benchmark::DoNotOptimize(split);
    fused_time += middle - start;
    split_time += end - middle;
    state.SetIterationTime(middle - start);
  }
  state.counters["vs_unpack_then_sum"] = fused_time / split_time;
}

void aggregate_args(benchmark::internal::Benchmark* bench) {
  for (int form : {Plain, For8, For20, Delta, Rle, Sequence, Float}) {
    for (int op : {Sum, Min, Max, Mean}) bench->Args({form, op});
  }
}

// Manual time is needed because the library's own timer would also count the reference loop.
BENCHMARK(BM_Aggregate)->Apply(aggregate_args)->ArgNames({"form", "op"})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackedSum)->ArgsProduct({{3, 8, 20, 57}, {0, 1}})->ArgNames({"width", "delta"})->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
