// Test fixtures of the eager group-by: a table of mixed kinds whose columns are cut into blocks of
// different encodings and boundaries, specs built from column names, the generic reference (rows
// grouped in a plain map and fed to the accumulators one value at a time with acc_update), and
// results read back as rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "column_fixtures.h"
#include "exec/group_serial.h"
#include "exec/vm.h"
#include "kernels/align.h"
#include "plan/builders.h"
#include "runtime.h"

namespace tarvik::testing {

// Sets the runtime's memory budget for the test's lifetime.
class BudgetScope {
 public:
  explicit BudgetScope(uint64_t bytes) : old_(runtime().memory_budget.load()) { runtime().memory_budget.store(bytes); }
  ~BudgetScope() { runtime().memory_budget.store(old_); }

 private:
  uint64_t old_;
};

// A budget no test input comes near, for the runs that must not spill.
constexpr uint64_t LARGE_BUDGET = uint64_t{1} << 40;

struct GroupInput {
  std::vector<std::string> names;
  std::vector<CellRef> columns;

  Schema schema() const {
    Schema schema;
    for (size_t i = 0; i < names.size(); ++i) schema.push_back({names[i], columns[i]->kind});
    return schema;
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> kinds;
    for (const CellRef& column : columns) kinds.push_back(column->kind);
    return kinds;
  }
};

// `rows` rows: i Int (For blocks), s short Str (Sym8For), t long Str (Views), f Float with NaN and
// -0.0, b Bool, d Date (Dict blocks), each with nulls and each cut at its own block boundaries.
inline GroupInput mixed_input(size_t rows, uint32_t seed, int64_t int_spread = 6) {
  std::mt19937 random(seed);
  auto null_now = [&] { return random() % 10 == 0; };
  Rows<int64_t> ints, dates;
  Rows<std::string> shorts, longs;
  Rows<double> floats;
  Rows<bool> bools;
  const char* const words[] = {"", "a", "ab", "abcdefgh", "zz", "q"};
  const double float_values[] = {0.0, -0.0, std::nan(""), 1.5, -2.25, 8.0};
  for (auto* column : {&ints, &dates}) column->reserve(rows);
  for (auto* column : {&shorts, &longs}) column->reserve(rows);
  floats.reserve(rows);
  bools.reserve(rows);
  for (size_t row = 0; row < rows; ++row) {
    ints.push_back(null_now() ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(random() % (2 * int_spread)) - int_spread));
    dates.push_back(null_now() ? std::nullopt : std::optional<int64_t>(19000 + random() % 4));
    shorts.push_back(null_now() ? std::nullopt : std::optional<std::string>(words[random() % 6]));
    longs.push_back(null_now() ? std::nullopt
                               : std::optional<std::string>("a string longer than twelve bytes " + std::to_string(random() % 5)));
    floats.push_back(null_now() ? std::nullopt : std::optional<double>(float_values[random() % 6]));
    bools.push_back(null_now() ? std::nullopt : std::optional<bool>(random() % 2 == 1));
  }
  GroupInput input;
  input.names = {"i", "s", "t", "f", "b", "d"};
  input.columns.push_back(int_fixture(Fixture::For, ints, {1000, 2048, 500}));
  input.columns.push_back(str_fixture(Fixture::Sym8For, shorts, {2048, 300}));
  input.columns.push_back(str_fixture(Fixture::Views, longs, {700, 1500}));
  FloatBuilder float_builder = new_float_builder();
  for (const auto& row : floats) row ? push_float(float_builder, *row) : push_float_null(float_builder);
  input.columns.push_back(build_float_vector(std::move(float_builder)));
  BoolBuilder bool_builder = new_bool_builder();
  for (const auto& row : bools) row ? push_bool(bool_builder, *row ? 1 : 0) : push_bool_null(bool_builder);
  input.columns.push_back(build_bool_vector(std::move(bool_builder)));
  input.columns.push_back(int_fixture(Fixture::Dict, dates, {2048, 100}, Kind::Date));
  return input;
}

inline Expr column_expr(const std::string& name) { return Expr(Expr::Col{name}); }

inline std::vector<KeySpec> key_specs(const GroupInput& input, const std::vector<std::string>& keys) {
  std::vector<KeySpec> specs;
  for (const std::string& key : keys) {
    KernelResult<Program> program = compile_programs(column_expr(key), input.schema());
    EXPECT_TRUE(program.ok());
    specs.push_back({key, std::move(program).value()});
  }
  return specs;
}

inline AggSpec agg_spec(const GroupInput& input, const Expr& expr) {
  KernelResult<AggSpec> spec = plan_aggregate(expr, input.schema());
  EXPECT_TRUE(spec.ok()) << kernel_error_debug(spec.error());
  return std::move(spec).value();
}

inline Expr agg_expr(AggTag tag, const std::string& column, double q = 0.0) {
  return build_agg_expr(AggOp{tag, q}, column_expr(column));
}

// Every aggregate over the inputs it takes.
inline std::vector<AggSpec> every_aggregate(const GroupInput& input) {
  std::vector<Expr> exprs;
  for (const auto& [tag, column] : std::vector<std::pair<AggTag, std::string>>{
           {AggTag::Sum, "i"}, {AggTag::Sum, "f"}, {AggTag::Mean, "i"}, {AggTag::Count, "s"}, {AggTag::Count, "b"},
           {AggTag::Min, "s"}, {AggTag::Max, "t"}, {AggTag::Min, "f"}, {AggTag::Max, "d"}, {AggTag::First, "s"},
           {AggTag::Last, "b"}, {AggTag::First, "t"}, {AggTag::Std, "f"}, {AggTag::Var, "i"}, {AggTag::Median, "f"},
           {AggTag::NUnique, "s"}, {AggTag::NUnique, "f"}, {AggTag::NUnique, "d"}, {AggTag::Last, "s"}}) {
    exprs.push_back(agg_expr(tag, column));
  }
  exprs.push_back(agg_expr(AggTag::Quantile, "i", 0.3));
  exprs.push_back(build_alias_expr(build_corr_expr(column_expr("i"), column_expr("f")), "corr"));
  std::vector<AggSpec> specs;
  for (const Expr& expr : exprs) specs.push_back(agg_spec(input, expr));
  return specs;
}

inline GroupBySpec group_spec(const GroupInput& input, const std::vector<std::string>& keys, std::vector<AggSpec> aggs) {
  return GroupBySpec{input.kinds(), key_specs(input, keys), std::move(aggs), 0, 1};
}

// One result row: the keys, then the aggregates.
using GroupRow = std::vector<OptVal>;

// A row's text, floats by bit pattern, for comparing results as multisets.
inline std::string row_text(const GroupRow& row) {
  std::string text;
  for (const OptVal& value : row) {
    if (!value) {
      text += "null|";
      continue;
    }
    switch (value->tag()) {
      case Val::Tag::Int: text += "i" + std::to_string(value->as_int()); break;
      case Val::Tag::Float: text += "f" + std::to_string(std::bit_cast<uint64_t>(value->as_float())); break;
      case Val::Tag::Bool: text += value->as_bool() ? "true" : "false"; break;
      case Val::Tag::Str: text += "s" + std::string(value->as_str()); break;
    }
    text += "|";
  }
  return text;
}

inline std::vector<GroupRow> rows_of(const std::vector<CellRef>& columns) {
  std::vector<BlockVector<OptVal>> values;
  for (const CellRef& column : columns) values.push_back(column_to_agg_values(column.get()));
  std::vector<GroupRow> rows(columns.empty() ? 0 : columns[0]->lanes);
  for (size_t row = 0; row < rows.size(); ++row) {
    rows[row].reserve(values.size());
    for (const auto& column : values) rows[row].push_back(column[row]);
  }
  return rows;
}

inline std::vector<std::string> sorted_texts(const std::vector<GroupRow>& rows) {
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const GroupRow& row : rows) texts.push_back(row_text(row));
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The generic reference: whole columns evaluated once, rows grouped in a plain map by their key
// values' text, every value applied with acc_update (or update_pair), groups in order of their
// first rows.
inline std::vector<GroupRow> reference_group_by(const GroupInput& input, const GroupBySpec& spec) {
  const uint64_t rows = input.columns.empty() ? 0 : input.columns[0]->lanes;
  std::vector<BlockVector<OptVal>> keys, firsts, seconds;
  for (const KeySpec& key : spec.keys) {
    keys.push_back(column_to_agg_values(run_program(key.program, input.columns).value().get()));
  }
  std::vector<Kind> input_kinds;
  for (const AggSpec& agg : spec.aggs) {
    CellRef first = run_program(agg.input, input.columns).value();
    input_kinds.push_back(first->kind);
    firsts.push_back(column_to_agg_values(first.get()));
    seconds.push_back(agg.second_input ? column_to_agg_values(run_program(*agg.second_input, input.columns).value().get())
                                       : BlockVector<OptVal>{});
  }
  std::map<std::string, size_t> index;
  std::vector<GroupRow> key_rows;
  std::vector<std::vector<Acc>> accs;
  for (uint64_t row = 0; row < rows; ++row) {
    GroupRow key_row;
    for (const auto& key : keys) key_row.push_back(key[row]);
    auto [found, inserted] = index.emplace(row_text(key_row), key_rows.size());
    if (inserted) {
      key_rows.push_back(key_row);
      accs.emplace_back();
      for (size_t agg = 0; agg < spec.aggs.size(); ++agg) accs.back().push_back(Acc::make(spec.aggs[agg], input_kinds[agg]));
    }
    for (size_t agg = 0; agg < spec.aggs.size(); ++agg) {
      Acc& acc = accs[found->second][agg];
      if (spec.aggs[agg].second_input) {
        acc.update_pair(firsts[agg][row], seconds[agg][row]);
      } else {
        acc_update(acc, firsts[agg][row]);
      }
    }
  }
  std::vector<GroupRow> out;
  for (size_t group = 0; group < key_rows.size(); ++group) {
    GroupRow row = key_rows[group];
    for (Acc& acc : accs[group]) row.push_back(acc_finish(std::move(acc)));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tarvik::testing
