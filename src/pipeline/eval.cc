#include "pipeline/eval.h"

#include <numeric>

namespace tarvik {

Result<VectorRef> eval_program_out_slot(const Program& program, std::vector<BatchColumn>& columns, uint64_t n,
                                        OpCounters& counters) {
  Result<std::vector<Slot>> slots = run_vector_program(program, columns, n, counters);
  if (!slots) return std::move(slots).error();
  if (program.out_slot >= slots->size()) stop_index_out_of_bounds(program.out_slot, slots->size());
  Slot& out = (*slots)[program.out_slot];
  if (auto* vector = std::get_if<VectorRef>(&out)) return std::move(*vector);
  if (auto* column = std::get_if<CellRef>(&out)) {
    Result<Vector> vector = leaf_into_vector(column->get());
    if (!vector) return std::move(vector).error();
    return VectorRef(std::move(vector).value());
  }
  stop_unreachable("program slots are written before use");
}

Result<Batch> batch_columns_into_vectors(const std::vector<BatchColumn>& columns, std::span<const uint32_t> selection) {
  Batch batch;
  batch.rows = selection.size();
  batch.columns.reserve(columns.size());
  for (const BatchColumn& column : columns) {
    if (const auto* vector = std::get_if<VectorRef>(&column)) {
      batch.columns.emplace_back(VectorRef(gather_rows_into_vector(**vector, selection)));
      continue;
    }
    Result<Vector> gathered = std::get<ColumnRef>(column)->gather_rows(selection);
    if (!gathered) return std::move(gathered).error();
    batch.columns.emplace_back(VectorRef(std::move(gathered).value()));
  }
  return batch;
}

BlockVector<uint32_t> bool_vector_selection(const Vector& vector, uint64_t n) {
  BlockVector<uint32_t> selection;
  if (const auto* constant = vector.get_if<ConstLanes>()) {
    if (constant->value.tag == ConstValue::Tag::Bool && constant->value.boolean != 0) {
      selection.resize(constant->lanes);
      std::iota(selection.begin(), selection.end(), uint32_t{0});
    }
    return selection;
  }
  if (vector.get_if<BoolLanes>() == nullptr && vector.get_if<BoolBitsLanes>() == nullptr) {
    stop_unreachable("predicates type to Bool, see schema::expr_kind");
  }
  const uint8_t* validity = vector.validity ? vector.validity->data() : nullptr;
  const uint64_t lanes = std::min(n, lane_count(vector));
  with_bool_reader(vector, [&](auto reader) {
    for (uint64_t i = 0; i < lanes; ++i) {
      if (reader(i) != 0 && (validity == nullptr || validity[i] != 0)) selection.push_back(static_cast<uint32_t>(i));
    }
  });
  return selection;
}

namespace {

// Narrows the batch to the selected rows: unchanged when every row is selected.
Result<Batch> apply_selection(Batch batch, BlockVector<uint32_t> selection, bool compact) {
  if (selection.size() == batch.rows) return batch;
  if (selection.empty()) {
    // Every row is dropped: the columns become empty vectors so that the batch stays consistent.
    return batch_columns_into_vectors(batch.columns, {});
  }
  if (!compact) {
    batch.selection = std::move(selection);
    return batch;
  }
  return batch_columns_into_vectors(batch.columns, selection);
}

Result<Batch> run_filter(const Program& program, Batch batch, OpCounters& counters) {
  Result<VectorRef> mask = eval_program_out_slot(program, batch.columns, batch.rows, counters);
  if (!mask) return std::move(mask).error();
  BlockVector<uint32_t> selection = bool_vector_selection(**mask, batch.rows);
  return apply_selection(std::move(batch), std::move(selection), true);
}

Result<void> run_projection(const MapStep::Columns& step, Batch& batch, std::vector<std::string>& names,
                            OpCounters& counters) {
  std::vector<BatchColumn> outputs;
  outputs.reserve(step.programs.size());
  for (const NamedProgram& named : step.programs) {
    if (std::optional<uint64_t> column = named.program.single_column()) {
      // A plain column read shares the batch column instead of evaluating it.
      if (*column >= batch.columns.size()) stop_index_out_of_bounds(*column, batch.columns.size());
      outputs.push_back(batch.columns[*column]);
      continue;
    }
    Result<VectorRef> vector = eval_program_out_slot(named.program, batch.columns, batch.rows, counters);
    if (!vector) return std::move(vector).error();
    outputs.emplace_back(std::move(vector).value());
  }
  if (step.replace) {
    names.clear();
    for (const NamedProgram& named : step.programs) names.push_back(named.name);
    batch.columns = std::move(outputs);
    return {};
  }
  for (size_t index = 0; index < outputs.size(); ++index) {
    const std::string& name = step.programs[index].name;
    auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) {
      batch.columns[static_cast<size_t>(found - names.begin())] = std::move(outputs[index]);
    } else {
      names.push_back(name);
      batch.columns.push_back(std::move(outputs[index]));
    }
  }
  return {};
}

}  // namespace

Result<Batch> eval_bool_predicates(const std::vector<MapStep>& steps, Batch batch, std::vector<std::string>& names,
                                   bool apply_filters, OpCounters& counters) {
  for (const MapStep& step : steps) {
    if (apply_filters && batch.rows == 0) return batch;
    if (const auto* filter = std::get_if<MapStep::Filter>(&step.step)) {
      if (!apply_filters) continue;
      Result<Batch> filtered = run_filter(filter->program, std::move(batch), counters);
      if (!filtered) return filtered;
      batch = std::move(filtered).value();
      continue;
    }
    if (Result<void> projected = run_projection(std::get<MapStep::Columns>(step.step), batch, names, counters);
        !projected) {
      return std::move(projected).error();
    }
  }
  return batch;
}

Result<Batch> eval_predicates_on_encoded_block(const std::vector<Program>& predicates, Batch batch, bool compact,
                                               OpCounters& counters) {
  if (predicates.empty()) return batch;
  // No encoded-block kernel answers yet: each predicate is run over the decoded rows, and a row passes
  // when every predicate holds.
  BlockVector<uint8_t> passes(batch.rows, 1);
  for (const Program& predicate : predicates) {
    Result<VectorRef> mask = eval_program_out_slot(predicate, batch.columns, batch.rows, counters);
    if (!mask) return std::move(mask).error();
    BlockVector<uint8_t> keep(batch.rows, 0);
    for (uint32_t row : bool_vector_selection(**mask, batch.rows)) keep[row] = 1;
    for (uint64_t row = 0; row < batch.rows; ++row) passes[row] &= keep[row];
  }
  BlockVector<uint32_t> selection;
  for (uint64_t row = 0; row < batch.rows; ++row) {
    if (passes[row] != 0) selection.push_back(static_cast<uint32_t>(row));
  }
  return apply_selection(std::move(batch), std::move(selection), compact);
}

}  // namespace tarvik
