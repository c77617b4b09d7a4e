// Scan predicates on 10M Str rows, block by block as the scan meets them: a text literal (Eq and Lt)
// and an is_in list, over Sym8 blocks and over GlobalDict blocks of one shared dictionary, answered
// by the text and membership arms on the encoded blocks against the same predicates forced to the
// fallback (the compiled program over each block's vector or its whole-column kernel).
// vs_fallback is fallback time / arm time, the median over iterations measured back to back:
// targets never below 1, and at least 2 for is_in over GlobalDict rows. Aborts when the routes keep
// different rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "builder.h"
#include "decode.h"
#include "encode_str.h"
#include "exec/prog.h"
#include "pipeline/dictops.h"
#include "pipeline/eval.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr size_t ROWS = 10'000'000;
constexpr size_t DISTINCT = 1000;

std::string word(size_t i) { return "w" + std::to_string(i * 7919 % 100000); }

// The column as blocks of BLOCK_LANES rows, Sym8 or GlobalDict.
std::vector<CellRef> make_blocks(bool global) {
  std::mt19937_64 random(47);
  StrBuilder dictionary_builder = new_str_builder();
  for (size_t i = 0; i < DISTINCT; ++i) {
    const std::string text = word(i);
    push_str(dictionary_builder, text.data(), text.size());
  }
  const CellRef dictionary = build_str_vector(std::move(dictionary_builder));
  std::vector<CellRef> blocks;
  std::vector<uint32_t> codes(BLOCK_LANES);
  std::vector<uint64_t> words(BLOCK_LANES);
  for (size_t start = 0; start < ROWS; start += BLOCK_LANES) {
    const size_t lanes = std::min(BLOCK_LANES, ROWS - start);
    codes.resize(lanes);
    words.resize(lanes);
    for (size_t lane = 0; lane < lanes; ++lane) {
      codes[lane] = static_cast<uint32_t>(random() % DISTINCT);
      words[lane] = pack_short_str(word(codes[lane])).value();
    }
    if (global) {
      CellRef block = encode_str_global_dict(codes, std::nullopt, DISTINCT);
      set_inline_child(block.get(), CellRef(dictionary).detach());
      blocks.push_back(std::move(block));
    } else {
      blocks.push_back(encode_str_sym8(words, std::nullopt));
    }
  }
  return blocks;
}

const Schema SCHEMA{{"s", Kind::Str}};

Program compile(Expr expr) { return compile_programs(expr, SCHEMA).value(); }

Program text_predicate(CmpOp op, const std::string& literal) {
  return compile(Expr(Expr::Cmp{op, box_expr(Expr::Col{"s"}), box_expr(Expr::Lit{LitValue::of_str(literal)})}));
}

Program membership_predicate() {
  LitList set;
  for (size_t i = 0; i < DISTINCT; i += 25) set.push_back(LitValue::of_str(word(i)));
  return compile(Expr(Expr::IsIn{box_expr(Expr::Col{"s"}), set}));
}

uint64_t arm_route(const std::vector<CellRef>& blocks, const Program& predicate) {
  uint64_t kept = 0;
  for (const CellRef& cell : blocks) {
    const Op& op = predicate.ops.back();
    std::optional<RowBytes> bytes;
    if (op.kind == OpKind::IsIn) {
      bytes = eval_isin_text(cell.get(), *op.set, cell->lanes);
    } else {
      const CmpShape shape = match_column_cmp_literal(predicate);
      bytes = eval_text_test(cell.get(), shape.code, *shape.literal, cell->lanes);
    }
    if (!bytes) std::abort();
    for (uint8_t byte : *bytes) kept += byte;
  }
  return kept;
}

uint64_t fallback_route(const std::vector<CellRef>& blocks, const Program& predicate, OpCounters& counters) {
  uint64_t kept = 0;
  for (const CellRef& cell : blocks) {
    BatchColumns columns{ColumnRef::of_cell(cell)};
    const FallbackAnswer answer = eval_fallback_predicate(predicate, columns, cell->lanes, counters).value();
    if (const auto* bytes = std::get_if<RowBytes>(&answer)) {
      for (uint8_t byte : *bytes) kept += byte;
    } else if (std::get<WholeBatch>(answer) == WholeBatch::AllPass) {
      kept += cell->lanes;
    }
  }
  return kept;
}

void BM_TextFilter(benchmark::State& state) {
  const bool global = state.range(0) == 1;
  const int predicate_kind = static_cast<int>(state.range(1));
  const std::vector<CellRef> blocks = make_blocks(global);
  const Program predicate = predicate_kind == 0   ? text_predicate(CmpOp::Eq, word(17))
                            : predicate_kind == 1 ? text_predicate(CmpOp::Lt, word(500))
                                                  : membership_predicate();
  OpCounters counters;
  const uint64_t expected = arm_route(blocks, predicate);
  if (fallback_route(blocks, predicate, counters) != expected) {
    std::fprintf(stderr, "the routes keep different rows\n");
    std::abort();
  }
  uint64_t sink = 0;
  bench::time_against(
      state, ROWS, true, [&] { sink += arm_route(blocks, predicate); },
      [&] { sink += fallback_route(blocks, predicate, counters); }, "vs_fallback");
  state.SetLabel(std::string(global ? "GlobalDict" : "Sym8") +
                 (predicate_kind == 0 ? " eq" : predicate_kind == 1 ? " lt" : " is_in"));
  benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_TextFilter)
    ->ArgNames({"global", "predicate"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
