// is_in over 10M GlobalDict rows with a warm dictionary-operation cache: the kernel maps each row's
// code through the per-entry answers computed once for the set and dictionary. The reference is a
// plain loop mapping the same codes through a byte table into one byte per row. vs_ref is kernel
// time over reference time (below 2 means within 2x of the plain loop).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "encode_str.h"
#include "kernels/isin.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr size_t ROWS = 10'000'000;
constexpr size_t DISTINCT = 1000;

void global_dict_against_byte_table(benchmark::State& state) {
  StrBuilder dictionary_builder = new_str_builder();
  std::vector<LitValue> members;
  for (size_t i = 0; i < DISTINCT; ++i) {
    const std::string entry = "item-" + std::to_string(i * 7919 % 100000);
    push_str(dictionary_builder, entry.data(), entry.size());
    if (i % 10 == 0) members.push_back(LitValue::of_str(entry));
  }
  const CellRef dictionary = build_str_vector(std::move(dictionary_builder));
  const std::shared_ptr<const ValueSet> set = build_is_in_set(members).value();

  std::mt19937_64 random(46);
  std::vector<uint32_t> codes(ROWS);
  for (uint32_t& code : codes) code = static_cast<uint32_t>(random() % DISTINCT);
  std::vector<Cell*> blocks;
  for (size_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const size_t lanes = std::min(BLOCK_LANES, ROWS - start);
    CellRef block = encode_str_global_dict(std::span<const uint32_t>(codes.data() + start, lanes), std::nullopt, DISTINCT);
    set_inline_child(block.get(), CellRef(dictionary).detach());
    blocks.push_back(block.detach());
  }
  const CellRef column = CellRef::adopt(make_directory(Kind::Str, blocks, ROWS, false));
  // The reference's table and the narrow codes as the column stores them.
  std::vector<uint8_t> table(DISTINCT, 0);
  for (size_t i = 0; i < DISTINCT; i += 10) table[i] = 1;
  std::vector<uint16_t> narrow(codes.begin(), codes.end());
  std::vector<uint8_t> out(ROWS);

  benchmark::DoNotOptimize(is_in_column(column.get(), *set).value().get());  // warms the cache
  bench::time_against(
      state, ROWS, false,
      [&] {
        CellRef result = is_in_column(column.get(), *set).value();
        benchmark::DoNotOptimize(result.get());
      },
      [&] {
        for (size_t row = 0; row < ROWS; ++row) out[row] = table[narrow[row]];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
      });
}

BENCHMARK(global_dict_against_byte_table)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
