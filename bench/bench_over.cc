// sum().over(k) over 5 x 10^7 Int rows whose keys interleave at random, with 10 and with 10^6
// partitions, through the window evaluator (the aggregate route on all cores) against a plain
// single-threaded loop in the same iteration: a hash map from key to sum over the decoded values,
// then every row given its key's sum. "vs_plain" is the loop's time over the evaluator's (1 or more:
// the evaluator is at least as fast). Both write a new array of one value per row; the evaluator
// also builds its output column and a validity per row.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "encode.h"
#include "exec/window.h"
#include "plan/builders.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 50'000'000;

CellRef plain_int_column(const std::vector<int64_t>& rows) {
  std::vector<Cell*> children;
  for (uint64_t start = 0; start < rows.size(); start += BLOCK_LANES) {
    const std::span<const int64_t> block(rows.data() + start, std::min<uint64_t>(BLOCK_LANES, rows.size() - start));
    children.push_back(encode_int_plain(block, std::nullopt).detach());
  }
  return CellRef::adopt(make_directory(Kind::Int, children, rows.size(), false));
}

void BM_SumOver(benchmark::State& state) {
  const auto partitions = static_cast<uint64_t>(state.range(0));
  std::mt19937_64 rng(5);
  std::vector<int64_t> keys(ROWS);
  std::vector<int64_t> values(ROWS);
  for (uint64_t row = 0; row < ROWS; ++row) {
    keys[row] = static_cast<int64_t>(rng() % partitions);
    values[row] = static_cast<int64_t>(rng() % 1000);
  }
  const std::vector<CellRef> columns = {plain_int_column(keys), plain_int_column(values)};
  const std::vector<std::string> names = {"k", "x"};
  ExprList partition_by;
  partition_by.push_back(Expr(Expr::Col{"k"}));
  const Expr over = build_over_expr(build_sum_expr(Expr(Expr::Col{"x"})), std::move(partition_by));
  QueryContext ctx;
  tarvik::bench::time_against(
      state, ROWS, true,
      [&] {
        KernelResult<CellRef> result = eval_window_expr(over, columns, names, ROWS, ctx);
        if (!result) state.SkipWithError("over failed");
        benchmark::DoNotOptimize(result);
      },
      [&] {
        std::unordered_map<int64_t, int64_t> sums;
        for (uint64_t row = 0; row < ROWS; ++row) sums[keys[row]] += values[row];
        const std::unique_ptr<int64_t[]> out(new int64_t[ROWS]);
        for (uint64_t row = 0; row < ROWS; ++row) out[row] = sums.find(keys[row])->second;
        benchmark::DoNotOptimize(out.get());
      },
      "vs_plain");
}

BENCHMARK(BM_SumOver)->Arg(10)->Arg(1'000'000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
