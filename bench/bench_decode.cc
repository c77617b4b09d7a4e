// Decode throughput of the integer leaf visitor, in lanes per second, for blocks that the
// chooser stores as Plain, For, Delta, Rle and Dict; and the For comparison with a constant
// inside and outside the block's frame.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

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

BENCHMARK_CAPTURE(decode_lanes, plain, Encoding::Plain);
BENCHMARK_CAPTURE(decode_lanes, for, Encoding::For);
BENCHMARK_CAPTURE(decode_lanes, delta, Encoding::Delta);
BENCHMARK_CAPTURE(decode_lanes, rle, Encoding::Rle);
BENCHMARK_CAPTURE(decode_lanes, dict, Encoding::Dict);
BENCHMARK_CAPTURE(compare_for, inside_frame, 50000);
BENCHMARK_CAPTURE(compare_for, outside_frame, -1);

}  // namespace
}  // namespace tarvik
