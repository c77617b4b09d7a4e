#include "pipeline/special.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "dataset.h"
#include "flatten.h"
#include "io/csv/read.h"
#include "io/parquet_read.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pipeline/sinks/table.h"
#include "pipeline/source/table.h"
#include "pool.h"

namespace tarvik {

namespace {

inline constexpr const char* TABLE_SHAPED_SINKS = "table-shaped sinks return tables";
inline constexpr const char* TOUCHED_COLUMNS = "touched collected above";

std::atomic<uint64_t> late_fetch_runs{0};
std::atomic<uint64_t> late_fetch_narrowed_columns{0};

std::optional<uint64_t> first_position_of(std::span<const std::string> names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<uint64_t>(found - names.begin());
}

void run_on_pool(uint64_t task_count, TaskRef task) { run_pool_tasks(task_count, task); }

// The output columns at the chosen rows: a resident table's columns taken there (one column per
// pool task when there are several columns and workers), a native directory's rows gathered from
// its blocks (in request order, whatever order the rows come in).
Result<std::vector<CellRef>> fetch_rows(const PipelineSource& source, std::span<const std::string> names,
                                        std::span<const uint64_t> rows, uint64_t workers) {
  if (const auto* table = std::get_if<PipelineSource::Table>(&source.source)) {
    const auto fetch_column = [&](uint64_t column) -> Result<CellRef> {
      std::optional<EngineError> error;
      size_t next = column;
      std::optional<CellRef> fetched = next_named_column_rows(names, next, table->table.get(), rows, error);
      if (!fetched) return std::move(*error);
      return std::move(*fetched);
    };
    const uint64_t tasks = names.size() >= 2 && workers >= 2 ? std::min<uint64_t>(names.size(), workers) : 0;
    return assemble_columns(names.size(), tasks, run_on_pool, fetch_column);
  }
  if (const auto* native = std::get_if<PipelineSource::Native>(&source.source)) {
    Result<std::vector<WantedColumn>> wanted = resolve_fields_by_name(names, native->source_fields);
    if (!wanted) return std::move(wanted).error();
    return gather_native_rows(native->path, *wanted, rows);
  }
  stop_unreachable("gated to resident sources above");
}

}  // namespace

std::optional<TopKSpec> build_topk_spec(std::vector<Kind> kinds, std::span<const std::string> names,
                                        std::span<const SortKey> keys, uint64_t offset, uint64_t length,
                                        uint64_t stage, uint64_t stages) {
  TopKSpec spec;
  for (const SortKey& key : keys) {
    const std::optional<uint64_t> column = first_position_of(names, key.name);
    if (!column) return std::nullopt;
    spec.key_columns.push_back(*column);
    spec.descending.push_back(key.descending ? 1 : 0);
  }
  spec.kinds = std::move(kinds);
  spec.keep = slice_end(offset, length, ~uint64_t{0});
  spec.offset = offset;
  spec.length = length;
  spec.stage = stage;
  spec.stages = stages;
  return spec;
}

std::vector<uint64_t> predicate_column_indices(std::span<const Program> programs) {
  std::vector<uint64_t> indices;
  for (const Program& program : programs) {
    std::vector<uint64_t> read;
    for (const Op& op : program.ops) {
      if (op.kind == OpKind::Col) read.push_back(op.column);
    }
    std::sort(read.begin(), read.end());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    indices.insert(indices.end(), read.begin(), read.end());
  }
  return indices;
}

std::vector<std::string> names_at_indices(std::span<const uint64_t> positions, std::span<const std::string> names) {
  std::vector<std::string> picked;
  picked.reserve(positions.size());
  for (const uint64_t position : positions) {
    if (position >= names.size()) stop_index_out_of_bounds(position, names.size());
    picked.push_back(names[position]);
  }
  return picked;
}

std::vector<Program> remap_program_columns(std::span<const Program> programs, std::span<const uint64_t> kept) {
  std::vector<Program> remapped(programs.begin(), programs.end());
  for (Program& program : remapped) {
    for (Op& op : program.ops) {
      if (op.kind != OpKind::Col) continue;
      const auto found = std::lower_bound(kept.begin(), kept.end(), op.column);
      if (found == kept.end() || *found != op.column) stop_unreachable(TOUCHED_COLUMNS);
      op.column = static_cast<uint64_t>(found - kept.begin());
    }
  }
  return remapped;
}

std::vector<std::string> schema_field_names(const Schema& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const Field& field : fields) names.push_back(field.name);
  return names;
}

LateFetchCounters late_fetch_counters() noexcept {
  return {late_fetch_runs.load(std::memory_order_relaxed), late_fetch_narrowed_columns.load(std::memory_order_relaxed)};
}

std::optional<Result<DriverOutput>> run_topk_late_fetch(const PhysicalPlan& plan, QueryContext& context,
                                                        uint64_t workers) {
  const PipelineSource& root = plan.root;
  if (plan.stages.size() != 2 || root.row_limit) return std::nullopt;
  const auto* sort = std::get_if<Stage::Sort>(&plan.stages[0].stage);
  const auto* slice = std::get_if<Stage::Slice>(&plan.stages[1].stage);
  if (sort == nullptr || slice == nullptr) return std::nullopt;
  if (slice_end(slice->offset, slice->length, ~uint64_t{0}) > FUSED_TOPK_MAX_ROWS) return std::nullopt;
  const auto* native = std::get_if<PipelineSource::Native>(&root.source);
  const bool resident = std::holds_alternative<PipelineSource::Table>(root.source);
  if (!resident && (native == nullptr || native->block_slice)) return std::nullopt;

  // The columns the predicates and the keys read; the shape pays only when it saves two or more.
  std::vector<uint64_t> needed = predicate_column_indices(root.predicates);
  for (const SortKey& key : sort->keys) {
    const std::optional<uint64_t> position = first_position_of(root.projection, key.name);
    if (!position) return std::nullopt;
    needed.push_back(*position);
  }
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  if (needed.size() + 1 >= root.projection.size()) return std::nullopt;

  const std::vector<std::string> needed_names = names_at_indices(needed, root.projection);
  Result<CellRef> narrowed = materialize_scan_source(root, needed_names);
  if (!narrowed) return Result<DriverOutput>(std::move(narrowed).error());
  Result<std::unique_ptr<TableSource>> source = build_table_source({*narrowed}, needed_names);
  if (!source) return Result<DriverOutput>(std::move(source).error());
  std::optional<TopKSpec> spec =
      build_topk_spec((*source)->kinds(), needed_names, sort->keys, slice->offset, slice->length, 0, 1);
  if (!spec) return std::nullopt;
  spec->mode = TopKMode::RowIds;
  spec->stride = BLOCK_LANES;
  late_fetch_runs.fetch_add(1, std::memory_order_relaxed);
  late_fetch_narrowed_columns.store(needed_names.size(), std::memory_order_relaxed);

  // Batches keep their source rows and a selection, so that the ids name rows of the table.
  OpCounters counters;
  StepContext step_context;
  step_context.predicates = remap_program_columns(root.predicates, needed);
  step_context.input_names = needed_names;
  step_context.compact = false;
  step_context.op_counters = &counters;
  Result<std::vector<CellRef>> ids = run_pipeline_topk(**source, step_context, context, workers,
                                                       std::make_shared<const TopKSpec>(std::move(*spec)));
  if (!ids) return Result<DriverOutput>(std::move(ids).error());
  if (ids->empty()) stop_unreachable(TABLE_SHAPED_SINKS);
  const FlatInts flat = flatten_vector_ints(ids->front().get());
  std::vector<uint64_t> rows;
  rows.reserve(flat.values.size());
  for (const int64_t id : flat.values) rows.push_back(static_cast<uint64_t>(id));

  std::vector<std::string> names = schema_field_names(plan.schema);
  Result<std::vector<CellRef>> columns = fetch_rows(root, names, rows, workers);
  if (!columns) return Result<DriverOutput>(std::move(columns).error());
  return Result<DriverOutput>(DriverOutput{std::move(columns).value(), std::move(names)});
}

Result<CellRef> named_table(std::span<const std::string> names, std::vector<CellRef> columns) {
  std::vector<std::string_view> views(names.begin(), names.end());
  KernelResult<CellRef> table = table_from_columns(views, std::move(columns));
  if (!table) return EngineError(table.error());
  return std::move(table).value();
}

namespace {

// The CSV file's requested columns in file order, each once.
Result<CellRef> materialize_csv(const PipelineSource::Csv& csv, std::span<const std::string> names) {
  std::vector<uint64_t> positions;
  for (const std::string& name : names) {
    const std::optional<uint64_t> position = find_field_index(csv.source_fields, name);
    if (!position) return EngineError::type();
    positions.push_back(*position);
  }
  return read_csv_parallel(csv.path, csv.options, csv.source_fields, positions, csv.row_cap);
}

Result<CellRef> materialize_parquet(const PipelineSource::Parquet& parquet, std::span<const std::string> names) {
  Result<std::vector<WantedColumn>> wanted = resolve_fields_by_name(names, parquet.source_fields);
  if (!wanted) return std::move(wanted).error();
  Schema fields;
  for (const WantedColumn& column : *wanted) fields.push_back(Field{column.name, column.kind});
  Result<std::vector<CellRef>> columns = scan_parquet_files(parquet.path, fields, parquet.bounds);
  if (!columns) return std::move(columns).error();
  return named_table(names, std::move(columns).value());
}

// The segments' parts, each requested column joined across them; a segment without one of them is
// a type mismatch.
Result<CellRef> materialize_dataset(const PipelineSource::Dataset& dataset, std::span<const std::string> names) {
  const std::vector<std::string> wanted(names.begin(), names.end());
  Result<DatasetScan> scan =
      scan_dataset_segments(dataset.path, dataset.source_fields, dataset.dataset_value, dataset.bounds, wanted);
  if (!scan) return std::move(scan).error();
  return materialize_dataset_scan(*scan, wanted);
}

}  // namespace

Result<CellRef> materialize_scan_source(const PipelineSource& source, std::span<const std::string> names) {
  if (const auto* table = std::get_if<PipelineSource::Table>(&source.source)) return table->table;
  if (const auto* csv = std::get_if<PipelineSource::Csv>(&source.source)) return materialize_csv(*csv, names);
  if (const auto* parquet = std::get_if<PipelineSource::Parquet>(&source.source)) {
    return materialize_parquet(*parquet, names);
  }
  if (const auto* dataset = std::get_if<PipelineSource::Dataset>(&source.source)) {
    return materialize_dataset(*dataset, names);
  }
  const auto* native = std::get_if<PipelineSource::Native>(&source.source);
  if (native == nullptr) stop_unreachable(JOIN_FAMILY_UNREACHABLE);
  Result<std::vector<WantedColumn>> wanted = resolve_fields_by_name(names, native->source_fields);
  if (!wanted) return std::move(wanted).error();
  Result<CellRef> table = read_native_columns(native->path, *wanted);
  if (!table || !native->block_slice) return table;
  const std::span<Cell* const> children = directory_children(table->get());
  std::vector<CellRef> columns;
  for (size_t column = 1; column < children.size(); ++column) columns.push_back(CellRef::share(children[column]));
  Result<std::vector<CellRef>> sliced =
      slice_columns(std::move(columns), native->block_slice->first, native->block_slice->second);
  if (!sliced) return std::move(sliced).error();
  std::vector<std::string_view> cut_names(names.begin(), names.end());
  KernelResult<CellRef> cut = table_from_columns(cut_names, std::move(sliced).value());
  if (!cut) return EngineError(cut.error());
  return std::move(cut).value();
}

std::optional<WantedColumn> next_field_by_name(std::span<const std::string> names, size_t& next,
                                               const Schema& fields, std::optional<EngineError>& error) {
  if (next >= names.size()) return std::nullopt;
  const std::string& name = names[next++];
  const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
  if (field == fields.end()) {
    error = EngineError::type();
    return std::nullopt;
  }
  return WantedColumn{name, field->kind};
}

Result<std::vector<WantedColumn>> resolve_fields_by_name(std::span<const std::string> names, const Schema& fields) {
  std::vector<WantedColumn> wanted;
  std::optional<EngineError> error;
  size_t next = 0;
  while (std::optional<WantedColumn> field = next_field_by_name(names, next, fields, error)) {
    wanted.push_back(std::move(*field));
  }
  if (error) return std::move(*error);
  return wanted;
}

namespace {

// The rows of a long Directory column taken from only the blocks that hold them: a Directory of
// those blocks alone, with the rows renumbered into it, so that a handful of rows costs no walk of
// every block. Any other column, or rows that touch a large share of the blocks, is taken whole.
KernelResult<CellRef> take_rows_of_touched_blocks(const Cell* column, std::span<const uint64_t> rows) {
  if (column->encoding != Encoding::Directory || rows.empty()) return take_rows(column, rows);
  const std::span<Cell* const> children = directory_children(column);
  if (rows.size() * 4 >= children.size()) return take_rows(column, rows);
  std::vector<uint64_t> starts;  // the first row of each child, and the total at the end
  starts.reserve(children.size() + 1);
  uint64_t total = 0;
  for (const Cell* child : children) {
    starts.push_back(total);
    total += child->lanes;
  }
  starts.push_back(total);
  std::vector<uint64_t> touched;  // child index of each row
  touched.reserve(rows.size());
  for (const uint64_t row : rows) {
    if (row >= total) return take_rows(column, rows);  // take_rows reports the bad row
    touched.push_back(static_cast<uint64_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1);
  }
  std::vector<uint64_t> kept = touched;
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<Cell*> blocks;
  std::vector<uint64_t> kept_starts;
  uint64_t lanes = 0;
  bool has_nulls = false;
  for (const uint64_t child : kept) {
    blocks.push_back(retain_cell(children[child]));
    kept_starts.push_back(lanes);
    lanes += children[child]->lanes;
    has_nulls = has_nulls || (children[child]->attrs & HAS_NULLS) != 0;
  }
  const CellRef part = CellRef::adopt(make_directory(column->kind, blocks, lanes, has_nulls));
  std::vector<uint64_t> renumbered;
  renumbered.reserve(rows.size());
  for (size_t index = 0; index < rows.size(); ++index) {
    const uint64_t position = static_cast<uint64_t>(std::lower_bound(kept.begin(), kept.end(), touched[index]) - kept.begin());
    renumbered.push_back(kept_starts[position] + (rows[index] - starts[touched[index]]));
  }
  return take_rows(part.get(), renumbered);
}

}  // namespace

std::optional<CellRef> next_named_column_rows(std::span<const std::string> names, size_t& next, const Cell* table,
                                              std::span<const uint64_t> rows, std::optional<EngineError>& error) {
  if (next >= names.size()) return std::nullopt;
  const Cell* column = table_column_by_name(table, names[next++]);
  if (column == nullptr) {
    error = EngineError::type();
    return std::nullopt;
  }
  KernelResult<CellRef> taken = take_rows_of_touched_blocks(column, rows);
  if (!taken) {
    error = EngineError(taken.error());
    return std::nullopt;
  }
  return std::move(taken).value();
}

}  // namespace tarvik
