// One worker's grouping in the eager group-by, each against a reference measured in the same run
// (vs_ref: reference time over subject time, above 1 when the subject is faster):
//   radix_build          the radix build of 1,000,000 rows by one Int key of 100,000 values against
//                        the serial route over the same run (target >= 1.5);
//   key_hash_sym8for     the partial-group key hash of short strings stored as Sym8For (fused
//                        unpacking) against the same strings as Views (target >= 1.0);
//   rowtable_sum_for     the row-table route's Sum over For-packed Int input against Plain input
//                        (target >= 1.0);
//   rowtable_count_sym8for  its Count over Sym8For strings against Views (target >= 1.0).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "builder.h"
#include "decode.h"
#include "encode.h"
#include "encode_str.h"
#include "exec/group_keys.h"
#include "exec/group_radix.h"
#include "exec/group_rowtable.h"
#include "plan/builders.h"
#include "vs_ref.h"

namespace {

using namespace tarvik;

constexpr uint64_t ROWS = 1'000'000;

uint64_t next_random(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state >> 33;
}

// A column of ROWS rows built block by block by `block(values, lanes)`.
template <class Block>
CellRef column_of_blocks(Kind kind, Block&& block) {
  std::vector<Cell*> blocks;
  for (uint64_t offset = 0; offset < ROWS; offset += BLOCK_LANES) {
    const uint64_t lanes = std::min<uint64_t>(BLOCK_LANES, ROWS - offset);
    blocks.push_back(block(lanes).detach());
  }
  return CellRef::adopt(make_directory(kind, blocks, ROWS, false));
}

// Int lanes of `spread` values from 1,000,000 up, For-packed or Plain.
CellRef int_column(uint64_t spread, bool packed, uint64_t seed) {
  std::vector<int64_t> values(BLOCK_LANES);
  return column_of_blocks(Kind::Int, [&](uint64_t lanes) {
    for (uint64_t lane = 0; lane < lanes; ++lane) values[lane] = 1'000'000 + static_cast<int64_t>(next_random(seed) % spread);
    const std::span<const int64_t> block(values.data(), lanes);
    return packed ? encode_int_for(block, std::nullopt) : encode_int_plain(block, std::nullopt);
  });
}

// Strings "s0" .. "s999", Sym8For or Views.
CellRef short_strings(bool sym8for, uint64_t seed) {
  std::vector<std::string> texts(BLOCK_LANES);
  std::vector<std::string_view> views(BLOCK_LANES);
  std::vector<uint64_t> words(BLOCK_LANES);
  return column_of_blocks(Kind::Str, [&](uint64_t lanes) {
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      texts[lane] = "s" + std::to_string(next_random(seed) % 1000);
      views[lane] = texts[lane];
      words[lane] = pack_short_str(texts[lane]).value();
    }
    return sym8for ? encode_str_sym8_for(std::span(words).first(lanes), std::nullopt)
                   : encode_str_views(std::span(views).first(lanes), std::nullopt);
  });
}

Schema schema_of(const std::vector<std::pair<std::string, Kind>>& fields) {
  Schema schema;
  for (const auto& [name, kind] : fields) schema.push_back({name, kind});
  return schema;
}

KeySpec key_spec(const std::string& name, const Schema& schema) {
  return {name, compile_programs(Expr(Expr::Col{name}), schema).value()};
}

AggSpec agg_spec(AggTag tag, const std::string& column, const Schema& schema) {
  return plan_aggregate(build_alias_expr(build_agg_expr(AggOp{tag, 0.0}, Expr(Expr::Col{column})), "a"), schema).value();
}

void radix_build(benchmark::State& state) {
  const std::vector<CellRef> columns = {int_column(100'000, true, 1), int_column(1'000, false, 2)};
  const Schema schema = schema_of({{"k", Kind::Int}, {"v", Kind::Int}});
  const AlignedLeaves leaves = aligned_leaf_lists(columns);
  const std::vector<KeySpec> keys = {key_spec("k", schema)};
  const std::vector<AggSpec> aggs = {agg_spec(AggTag::Sum, "v", schema), agg_spec(AggTag::Mean, "v", schema)};
  const std::vector<Kind> kinds = {Kind::Int, Kind::Int};
  QueryContext context;
  uint64_t radix_groups = 0, serial_groups = 0;
  bench::time_against(
      state, ROWS, true, [&] { radix_groups = group_by_radix(leaves, keys, aggs, kinds, 0, context).value().groups; },
      [&] { serial_groups = group_by_serial_uncapped(leaves, keys, aggs, kinds, 0, context).value().groups; });
  if (radix_groups != serial_groups) state.SkipWithError("the routes found different group counts");
}

void key_hash_sym8for(benchmark::State& state) {
  const std::vector<CellRef> packed = {short_strings(true, 3)};
  const std::vector<CellRef> views = {short_strings(false, 3)};
  uint64_t a = 0, b = 0;
  bench::time_against(
      state, ROWS, true, [&] { a = hash_key_columns(packed, ROWS)[ROWS - 1]; },
      [&] { b = hash_key_columns(views, ROWS)[ROWS - 1]; });
  if (a != b) state.SkipWithError("the encodings hash differently");
}

// The row-table route grouping by a Str key of 100 values and applying one aggregate over "x".
template <class Make>
void rowtable_against(benchmark::State& state, AggTag tag, Kind input, Make make) {
  const Schema schema = schema_of({{"k", Kind::Str}, {"x", input}});
  const std::vector<CellRef> keys_column = {short_strings(true, 5)};
  const std::vector<CellRef> subject = {keys_column[0], make(true)};
  const std::vector<CellRef> reference = {keys_column[0], make(false)};
  const std::vector<KeySpec> keys = {key_spec("k", schema)};
  const std::vector<AggSpec> aggs = {agg_spec(tag, "x", schema)};
  const std::vector<std::pair<KeyForm, Kind>> forms = {{KeyForm::Text, Kind::Str}};
  const AccRowLayout layout = build_acc_row_layout(forms, aggs, std::vector<Kind>{input}).value();
  const AlignedLeaves subject_leaves = aligned_leaf_lists(subject);
  const AlignedLeaves reference_leaves = aligned_leaf_lists(reference);
  QueryContext context;
  bench::time_against(
      state, ROWS, true, [&] { benchmark::DoNotOptimize(group_by_row_table(subject_leaves, keys, aggs, layout, context).value().row_count); },
      [&] { benchmark::DoNotOptimize(group_by_row_table(reference_leaves, keys, aggs, layout, context).value().row_count); });
}

void rowtable_sum_for(benchmark::State& state) {
  rowtable_against(state, AggTag::Sum, Kind::Int, [](bool packed) { return int_column(5'000, packed, 7); });
}

void rowtable_count_sym8for(benchmark::State& state) {
  rowtable_against(state, AggTag::Count, Kind::Str, [](bool packed) { return short_strings(packed, 9); });
}

BENCHMARK(radix_build)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(key_hash_sym8for)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rowtable_sum_for)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rowtable_count_sym8for)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
