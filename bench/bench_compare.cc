// The comparison kernel against a constant over 1M-row columns, each against the plain loop over
// the same keys or values held flat (one byte per row, lane op constant): a Sym8 column against a
// string literal and a For column against an integer, with the literal inside every block's range
// (each lane compared; vs_ref is kernel time / loop time, the target at most 1.5) and outside it
// with statistics on every block (the blocks decided whole; vs_ref is loop time / kernel time, the
// target at least 10). The kernel also builds its Bool column; the loop only fills its bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "decode.h"
#include "encode.h"
#include "encode_str.h"
#include "kernels/cmp.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr size_t ROWS = 1'000'000;

// A Directory of `kind` over the values cut into blocks of BLOCK_LANES, each made by encode(lanes).
template <class T, class Encode>
CellRef directory_of(Kind kind, const std::vector<T>& values, Encode&& encode) {
  std::vector<Cell*> children;
  for (size_t start = 0; start < values.size(); start += BLOCK_LANES) {
    const std::span<const T> lanes(values.data() + start, std::min(BLOCK_LANES, values.size() - start));
    children.push_back(encode(lanes).detach());
  }
  return CellRef::adopt(make_directory(kind, children, values.size(), false));
}

// The values held flat for the loop, and the column of them for the kernel.
template <class T>
struct Data {
  std::vector<T> values;
  CellRef column;
};

template <class T, class Draw, class Encode>
Data<T> make_data(uint64_t seed, Kind kind, Draw&& draw, Encode&& encode) {
  std::mt19937_64 random(seed);
  Data<T> out;
  out.values.resize(ROWS);
  for (T& value : out.values) value = draw(random);
  out.column = directory_of(kind, out.values, encode);
  return out;
}

// Short strings of 2 to 6 letters as Sym8 blocks, optionally with their key range.
Data<uint64_t> sym8_column(bool stats) {
  const auto draw = [](std::mt19937_64& random) {
    std::string text(2 + random() % 5, 'a');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    return pack_short_str(text).value();
  };
  return make_data<uint64_t>(46, Kind::Str, draw, [stats](std::span<const uint64_t> words) {
    CellRef block = encode_str_sym8(words, std::nullopt);
    if (stats) set_sym8_stats(block.get(), words, std::nullopt);
    return block;
  });
}

// Values 1000 to 1000 + 4095 as For blocks, optionally with their range.
Data<int64_t> for_column(bool stats) {
  const auto draw = [](std::mt19937_64& random) { return 1000 + static_cast<int64_t>(random() % 4096); };
  return make_data<int64_t>(47, Kind::Int, draw, [stats](std::span<const int64_t> lanes) {
    CellRef block = encode_int_for(lanes, std::nullopt);
    if (stats) set_cell_stats(block.get(), 1000, 1000 + 4095);
    return block;
  });
}

template <class T>
void plain_loop(const std::vector<T>& values, T constant, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] < constant ? 1 : 0;
  benchmark::DoNotOptimize(out.data());
}

void kernel(const CellRef& column, const CellRef& constant) {
  CellRef result = compare_vectors(CmpOp::Lt, column.get(), constant.get()).value();
  benchmark::DoNotOptimize(result.get());
}

CellRef str_literal(std::string_view text) {
  StrBuilder builder = new_str_builder();
  builder.push(text);
  return std::move(builder).build();
}

// Arg 0: no statistics, literal inside; 1: statistics, literal inside; 2: statistics, literal
// above every key (vs_ref as a speedup).
void sym8_against_literal(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const Data<uint64_t> data = sym8_column(mode != 0);
  const std::string text = mode == 2 ? "zzzzzzzz" : "m";
  const CellRef literal = str_literal(text);
  const uint64_t key = pack_short_str(text).value();
  std::vector<uint8_t> out(ROWS);
  bench::time_against(state, ROWS, mode == 2, [&] { kernel(data.column, literal); },
                      [&] { plain_loop(data.values, key, out); });
}

void for_against_constant(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const Data<int64_t> data = for_column(mode != 0);
  const int64_t value = mode == 2 ? 6000 : 3000;
  const CellRef constant = make_int_constant(value, 1);
  std::vector<uint8_t> out(ROWS);
  bench::time_against(state, ROWS, mode == 2, [&] { kernel(data.column, constant); },
                      [&] { plain_loop(data.values, value, out); });
}

BENCHMARK(sym8_against_literal)->Arg(0)->Arg(1)->Arg(2)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(for_against_constant)->Arg(0)->Arg(1)->Arg(2)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
