// Window kernels over 5 x 10^7 Int rows stored Plain, Delta and Rle: cum_sum and rolling_mean(50)
// through scan_column against the same operator as a plain loop over the decoded values, in the
// same iteration. "vs_plain" is the kernel's time over the loop's (below 2 is within 2x); the
// kernels build their output column, the loops fill plain arrays of values and validity bytes.
//
// BM_DeltaFeed: every window operator whose Int kernel reads Delta leaves through its fused feed,
// over the 5 x 10^7 rows of the Delta form stored as Delta leaves against the same values stored as
// Plain leaves, in the same iteration. "vs_plain" is the Delta time over the Plain time (1 or less:
// the Delta leaves are no slower); "delta_MB" and "plain_MB" are the input columns' payload sizes.
// Both roads allocate the same output arrays; the Delta road decodes no leaf into a buffer.
#include <benchmark/benchmark.h>

#include <random>
#include <utility>
#include <vector>

#include "encode.h"
#include "kernels/scan.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 50'000'000;

enum Form { Plain, Delta, Rle };

std::vector<int64_t> int_rows(Form form) {
  std::mt19937_64 rng(11);
  std::vector<int64_t> rows(ROWS);
  int64_t running = 1000;
  for (uint64_t row = 0; row < ROWS; ++row) {
    switch (form) {
      case Delta: rows[row] = running += static_cast<int64_t>(rng() % 97); break;
      case Rle: rows[row] = static_cast<int64_t>(row / 100); break;
      default: rows[row] = static_cast<int64_t>(rng() >> 20); break;
    }
  }
  return rows;
}

CellRef int_column(Form form, const std::vector<int64_t>& rows) {
  std::vector<Cell*> children;
  for (uint64_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const std::span<const int64_t> block(rows.data() + start, std::min<uint64_t>(BLOCK_LANES, ROWS - start));
    CellRef cell = form == Delta ? encode_int_delta(block, std::nullopt)
                   : form == Rle ? encode_int_rle(block, std::nullopt)
                                 : encode_int_plain(block, std::nullopt);
    if (!cell) cell = encode_int_plain(block, std::nullopt);
    children.push_back(cell.detach());
  }
  return CellRef::adopt(make_directory(Kind::Int, children, ROWS, false));
}

// The reference loops write what the kernels write: one value and one validity byte per row.
void cum_sum_loop(const std::vector<int64_t>& rows, std::vector<int64_t>& values, std::vector<uint8_t>& validity) {
  uint64_t sum = 0;
  for (uint64_t row = 0; row < rows.size(); ++row) {
    sum += static_cast<uint64_t>(rows[row]);
    values[row] = static_cast<int64_t>(sum);
    validity[row] = 1;
  }
}

void rolling_mean_loop(const std::vector<int64_t>& rows, std::vector<double>& values, std::vector<uint8_t>& validity) {
  constexpr uint64_t SIZE = 50;
  double sum = 0.0;
  for (uint64_t row = 0; row < rows.size(); ++row) {
    sum += static_cast<double>(rows[row]);
    if (row >= SIZE) sum -= static_cast<double>(rows[row - SIZE]);
    const uint64_t count = row + 1 < SIZE ? row + 1 : SIZE;
    values[row] = sum / static_cast<double>(count);
    validity[row] = count >= SIZE;
  }
}

void BM_Window(benchmark::State& state) {
  const Form form = static_cast<Form>(state.range(0));
  const bool rolling = state.range(1) != 0;
  const std::vector<int64_t> rows = int_rows(form);
  const CellRef column = int_column(form, rows);
  WindowOp op{rolling ? WindowTag::RollingMean : WindowTag::CumSum};
  op.size = 50;
  op.min_samples = 50;
  std::vector<int64_t> int_values(ROWS);
  std::vector<double> float_values(ROWS);
  std::vector<uint8_t> validity(ROWS);
  tarvik::bench::compare(
      state, ROWS,
      [&] {
        KernelResult<CellRef> result = scan_column(op, column.get());
        benchmark::DoNotOptimize(result);
      },
      [&] {
        if (rolling) {
          rolling_mean_loop(rows, float_values, validity);
        } else {
          cum_sum_loop(rows, int_values, validity);
        }
        benchmark::DoNotOptimize(int_values.data());
        benchmark::DoNotOptimize(float_values.data());
      });
  state.counters["vs_plain"] = state.counters["vs_ref"];
}

uint64_t payload_bytes(const Cell* column) {
  uint64_t bytes = 0;
  for (const Cell* leaf : directory_children(column)) bytes += leaf->payload_len;
  return bytes;
}

struct FeedCase {
  const char* name;
  WindowOp op;
};

std::vector<FeedCase> feed_cases() {
  auto rolling = [](WindowTag tag) {
    WindowOp op{tag};
    op.size = 50;
    op.min_samples = 50;
    return op;
  };
  auto ewm = [](WindowTag tag) {
    WindowOp op{tag};
    op.alpha = 0.1;
    return op;
  };
  return {
      {"rolling_sum", rolling(WindowTag::RollingSum)}, {"rolling_mean", rolling(WindowTag::RollingMean)},
      {"rolling_min", rolling(WindowTag::RollingMin)}, {"rolling_max", rolling(WindowTag::RollingMax)},
      {"rolling_var", rolling(WindowTag::RollingVar)}, {"rolling_std", rolling(WindowTag::RollingStd)},
      {"forward_fill", WindowOp{WindowTag::ForwardFill}}, {"ewm_mean", ewm(WindowTag::EwmMean)},
      {"ewm_std", ewm(WindowTag::EwmStd)},           {"ewm_var", ewm(WindowTag::EwmVar)},
      {"diff", WindowOp{WindowTag::Diff}},           {"shift", WindowOp{WindowTag::Shift, 7}},
      {"cum_sum", WindowOp{WindowTag::CumSum}},       {"cum_min", WindowOp{WindowTag::CumMin}},
      {"cum_max", WindowOp{WindowTag::CumMax}},
  };
}

void BM_DeltaFeed(benchmark::State& state) {
  // Built once for all operators; the decoded rows are dropped once both columns hold them.
  static const std::pair<CellRef, CellRef> columns = [] {
    const std::vector<int64_t> rows = int_rows(Delta);
    return std::pair(int_column(Delta, rows), int_column(Plain, rows));
  }();
  const CellRef& delta = columns.first;
  const CellRef& plain = columns.second;
  const FeedCase feed = feed_cases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(feed.name);
  tarvik::bench::compare(
      state, ROWS,
      [&] {
        KernelResult<CellRef> result = scan_column(feed.op, delta.get());
        benchmark::DoNotOptimize(result);
      },
      [&] {
        KernelResult<CellRef> result = scan_column(feed.op, plain.get());
        benchmark::DoNotOptimize(result);
      });
  state.counters["vs_plain"] = state.counters["vs_ref"];
  state.counters["delta_MB"] = static_cast<double>(payload_bytes(delta.get())) / 1e6;
  state.counters["plain_MB"] = static_cast<double>(payload_bytes(plain.get())) / 1e6;
}

BENCHMARK(BM_DeltaFeed)->DenseRange(0, 14)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Window)
    ->ArgsProduct({{Plain, Delta, Rle}, {0, 1}})
    ->ArgNames({"form", "rolling"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
