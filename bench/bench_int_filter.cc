// A range filter (x >= lo and x < hi, both bounds inside every block's values) on a For-encoded Int
// column of 1M rows, per offset width, evaluated block by block as the scan's predicate meets it:
// - vs_fallback: the integer arm on the encoded blocks against the fallback, which runs the two
//   comparison programs over each block's vector and ANDs their bytes (target: at least 3);
// - vs_scalar: the integer arm against a plain loop that decodes each offset with read_bits, adds
//   the base and compares (above 1 means the arm is faster).
// Both ratios are reference time / arm time, medians over iterations measured back to back.
// Aborts when the routes' bytes differ.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "bitpack.h"
#include "decode.h"
#include "encode.h"
#include "exec/prog.h"
#include "pipeline/eval.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr size_t ROWS = 1'000'000;
constexpr int64_t BASE = 1'000'000;

// The frame's base: low enough for base + 2^width - 1 to fit a signed value.
int64_t base_for(uint32_t width) { return width >= 62 ? std::numeric_limits<int64_t>::min() : BASE; }

struct Blocks {
  std::vector<CellRef> cells;  // one For cell per block of BLOCK_LANES rows
  int64_t lo;
  int64_t hi;
  std::vector<Program> predicates;  // x >= lo, x < hi
};

Program compile_comparison(CmpOp op, int64_t value) {
  const Expr expr(Expr::Cmp{op, box_expr(Expr::Col{"x"}), box_expr(Expr::Lit{LitValue::of_int(value)})});
  return compile_programs(expr, Schema{{"x", Kind::Int}}).value();
}

Blocks make_blocks(uint32_t width) {
  std::mt19937_64 random(width);
  const uint64_t mask = width_mask(width);
  const auto base = static_cast<uint64_t>(base_for(width));
  Blocks out;
  std::vector<int64_t> lanes(BLOCK_LANES);
  for (size_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const size_t count = std::min<size_t>(BLOCK_LANES, ROWS - start);
    lanes.resize(count);
    // Every block spans its whole width, so the encoder keeps it; the rest is random.
    for (size_t lane = 0; lane < count; ++lane) {
      const uint64_t offset = lane == 0 ? 0 : lane == 1 ? mask : random() & mask;
      lanes[lane] = static_cast<int64_t>(base + offset);
    }
    CellRef cell = encode_int_for(lanes, std::nullopt);
    if (!cell || cell->payload[8] != width) std::abort();
    out.cells.push_back(std::move(cell));
  }
  // A quarter to three quarters of the frame, so that neither bound decides a block.
  out.lo = static_cast<int64_t>(base + mask / 4);
  out.hi = static_cast<int64_t>(base + mask / 4 * 3);
  if (out.hi <= out.lo) out.hi = out.lo + 1;
  out.predicates.push_back(compile_comparison(CmpOp::Ge, out.lo));
  out.predicates.push_back(compile_comparison(CmpOp::Lt, out.hi));
  return out;
}

std::vector<EncodedComparison> range_tests(const Blocks& blocks) {
  return {{static_cast<uint8_t>(CmpOp::Ge), ConstValue::of_int(blocks.lo)},
          {static_cast<uint8_t>(CmpOp::Lt), ConstValue::of_int(blocks.hi)}};
}

uint64_t arm_route(const Blocks& blocks, const std::vector<EncodedComparison>& tests) {
  uint64_t kept = 0;
  for (const CellRef& cell : blocks.cells) {
    const RowBytes bytes = eval_int_conjunction(ColumnRef::of_cell(cell), tests, cell->lanes).value();
    for (uint8_t byte : bytes) kept += byte;
  }
  return kept;
}

uint64_t fallback_route(const Blocks& blocks, OpCounters& counters) {
  uint64_t kept = 0;
  for (const CellRef& cell : blocks.cells) {
    BatchColumns columns{ColumnRef::of_cell(cell)};
    RowBytes mask;
    for (const Program& predicate : blocks.predicates) {
      RowBytes bytes = std::get<RowBytes>(eval_fallback_predicate(predicate, columns, cell->lanes, counters).value());
      if (mask.empty()) {
        mask = std::move(bytes);
      } else {
        for (size_t row = 0; row < mask.size(); ++row) mask[row] &= bytes[row];
      }
    }
    for (uint8_t byte : mask) kept += byte;
  }
  return kept;
}

uint64_t scalar_loop(const Blocks& blocks, std::vector<uint8_t>& bytes) {
  uint64_t kept = 0;
  for (const CellRef& cell : blocks.cells) {
    const int64_t base = load_field<int64_t>(cell->payload);
    const uint32_t width = cell->payload[8];
    const std::span<const uint8_t> packed(cell->payload + FRAME_HEADER_BYTES, cell->payload_len - FRAME_HEADER_BYTES);
    const uint64_t mask = width_mask(width);
    bytes.resize(cell->lanes);
    for (uint64_t lane = 0; lane < cell->lanes; ++lane) {
      const auto value = static_cast<int64_t>(static_cast<uint64_t>(base) + read_bits(packed, width, mask, lane * width));
      bytes[lane] = value >= blocks.lo && value < blocks.hi;
    }
    for (uint8_t byte : bytes) kept += byte;
  }
  return kept;
}

void BM_RangeFilterOnForBlocks(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const bool against_fallback = state.range(1) == 0;
  const Blocks blocks = make_blocks(width);
  const std::vector<EncodedComparison> tests = range_tests(blocks);
  OpCounters counters;
  std::vector<uint8_t> loop_bytes;
  const uint64_t expected = scalar_loop(blocks, loop_bytes);
  if (arm_route(blocks, tests) != expected || fallback_route(blocks, counters) != expected) {
    std::fprintf(stderr, "width %u: the routes keep different rows\n", width);
    std::abort();
  }
  uint64_t sink = 0;
  const auto arm = [&] { sink += arm_route(blocks, tests); };
  if (against_fallback) {
    bench::time_against(state, ROWS, true, arm, [&] { sink += fallback_route(blocks, counters); }, "vs_fallback");
  } else {
    bench::time_against(state, ROWS, true, arm, [&] { sink += scalar_loop(blocks, loop_bytes); }, "vs_scalar");
  }
  benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_RangeFilterOnForBlocks)
    ->ArgNames({"width", "vs"})
    ->ArgsProduct({{1, 4, 8, 12, 16, 24, 32, 40, 48, 63}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
