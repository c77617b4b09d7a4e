// Text columns compared with a literal over 1M rows of 1000 distinct long strings: a GlobalDict
// column, whose comparison is made once per dictionary entry (kept in the dictionary-operation
// cache across calls) and mapped through the codes, against the same rows stored as Views blocks
// and compared lane by lane. vs_ref is Views time / GlobalDict time (a speedup; above 1 means the
// per-dictionary road is faster).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "encode_str.h"
#include "kernels/cmp.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr size_t ROWS = 1'000'000;
constexpr size_t DISTINCT = 1000;

CellRef directory_of(std::vector<Cell*> children) {
  return CellRef::adopt(make_directory(Kind::Str, children, ROWS, false));
}

void dictionary_against_views(benchmark::State& state) {
  std::vector<std::string> entries;
  for (size_t i = 0; i < DISTINCT; ++i) entries.push_back("https://example.org/catalogue/item-" + std::to_string(i * 7919 % 100000));
  StrBuilder dictionary_builder = new_str_builder();
  for (const std::string& entry : entries) push_str(dictionary_builder, entry.data(), entry.size());
  const CellRef dictionary = build_str_vector(std::move(dictionary_builder));

  std::mt19937_64 random(45);
  std::vector<uint32_t> codes(ROWS);
  for (uint32_t& code : codes) code = static_cast<uint32_t>(random() % DISTINCT);
  std::vector<Cell*> global_blocks;
  std::vector<Cell*> view_blocks;
  for (size_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const size_t lanes = std::min(BLOCK_LANES, ROWS - start);
    const std::span<const uint32_t> block(codes.data() + start, lanes);
    CellRef global = encode_str_global_dict(block, std::nullopt, DISTINCT);
    set_inline_child(global.get(), CellRef(dictionary).detach());
    global_blocks.push_back(global.detach());
    std::vector<std::string_view> texts;
    for (const uint32_t code : block) texts.push_back(entries[code]);
    view_blocks.push_back(encode_str_views(texts, std::nullopt).detach());
  }
  const CellRef global = directory_of(global_blocks);
  const CellRef views = directory_of(view_blocks);
  StrBuilder literal_builder = new_str_builder();
  const std::string literal = "https://example.org/catalogue/item-5";
  push_str(literal_builder, literal.data(), literal.size());
  const CellRef constant = build_str_vector(std::move(literal_builder));
  const auto run = [&](const CellRef& column) {
    CellRef result = compare_vectors(CmpOp::Lt, column.get(), constant.get()).value();
    benchmark::DoNotOptimize(result.get());
  };
  bench::time_against(state, ROWS, true, [&] { run(global); }, [&] { run(views); });
}

BENCHMARK(dictionary_against_views)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
