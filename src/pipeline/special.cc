/*
 * Two shortcuts for whole plans, and the helpers they share for resolving names, reading scan
 * sources and taking rows. The top-k road ranks rows over just the predicate and key columns of a
 * resident or native source, then fetches the output columns for the winning row ids. The
 * left-join road counts the right input's rows per key, writes each left row's match count beside
 * its key and sums those counts by key, so no joined row is built. Either entry point returns
 * nothing for a plan it declines, and a Result, which may be an error, once it has taken one.
 */
#include "pipeline/special.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "dataset.h"
#include "builder.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "keyhash.h"
#include "io/csv/read.h"
#include "io/parquet_read.h"
#include "kernels/align.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pipeline/sinks/table.h"
#include "pipeline/source/table.h"
#include "plan/schema.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

namespace {

inline constexpr const char* TABLE_SHAPED_SINKS = "table-shaped sinks return tables";
inline constexpr const char* TOUCHED_COLUMNS = "touched collected above";

// Process-wide statistics, updated with relaxed order because no other data is published through
// them. The first adds up over runs; the second is overwritten and holds the column count of the
// latest run.
std::atomic<uint64_t> late_fetch_runs{0};
std::atomic<uint64_t> late_fetch_narrowed_columns{0};

// The first match wins when a name occurs twice, and a missing name gives nothing rather than an
// error, so the callers here can decline the plan.
std::optional<uint64_t> position_by_name(std::span<const std::string> names, std::string_view name) {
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
    // Each call steps its own copy of the cursor, `next`, so columns fetched by different pool
    // tasks share no state. An empty result always has `error` set here, because `column` is below
    // names.size().
    const auto fetch_column = [&](uint64_t column) -> Result<CellRef> {
      std::optional<EngineError> error;
      size_t next = column;
      std::optional<CellRef> fetched = next_named_column_rows(names, next, table->table.get(), rows, error);
      if (!fetched) return std::move(*error);
      return std::move(*fetched);
    };
    // Zero tasks stands for no split over the pool. Five names with three workers give three
    // tasks, two names with eight workers give two, and a single name gives zero.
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

// Returns nothing when a sort key is not among `names`. `key_columns` and `descending` are filled
// in step, so entry i of both describes sort key i, and the keys keep their order of priority.
// `names` must be in the order of the source's columns, since the positions found here index them.
std::optional<TopKSpec> build_topk_spec(std::vector<Kind> kinds, std::span<const std::string> names,
                                        std::span<const SortKey> keys, uint64_t offset, uint64_t length,
                                        uint64_t stage, uint64_t stages) {
  TopKSpec spec;
  for (const SortKey& key : keys) {
    const std::optional<uint64_t> column = position_by_name(names, key.name);
    if (!column) return std::nullopt;
    spec.key_columns.push_back(*column);
    spec.descending.push_back(key.descending ? 1 : 0);
  }
  spec.kinds = std::move(kinds);
  // The sink must keep rows up to the end of the slice, not just its length: the rows before
  // `offset` have to be ranked before they can be skipped.
  spec.keep = slice_end(offset, length, ~uint64_t{0});
  spec.offset = offset;
  spec.length = length;
  spec.stage = stage;
  spec.stages = stages;
  return spec;
}

// The indices are sorted and distinct within one program, but can repeat from one program to the
// next: programs that read columns {2, 0, 2} and {0} give {0, 2, 0}. A caller that needs a set has
// to sort and deduplicate the whole list.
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

// Keeps the order and any repeats of `positions`, so entry i of the result names the column at
// positions[i]. A position past the names stops instead of being skipped, which would shift the
// later entries.
std::vector<std::string> names_at_indices(std::span<const uint64_t> positions, std::span<const std::string> names) {
  std::vector<std::string> picked;
  picked.reserve(positions.size());
  for (const uint64_t position : positions) {
    if (position >= names.size()) stop_index_out_of_bounds(position, names.size());
    picked.push_back(names[position]);
  }
  return picked;
}

// Rewrites copies of the programs to read a narrowed table that holds just the `kept` columns.
// `kept` must be ascending, because each column is found by binary search: with kept {1, 4, 7}, a
// read of column 4 becomes a read of column 1. It must also cover every column the programs read,
// or the lookup stops.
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

// The two loads are separate, so a run going on at the same time may show in one value and not yet
// in the other.
LateFetchCounters late_fetch_counters() noexcept {
  return {late_fetch_runs.load(std::memory_order_relaxed), late_fetch_narrowed_columns.load(std::memory_order_relaxed)};
}

// An empty optional means the plan does not have this shape and the caller has to run it another
// way; an error inside the Result means the query itself failed. The checks on the plan come
// before any data is read, so declining there costs nothing.
std::optional<Result<DriverOutput>> run_topk_late_fetch(const PhysicalPlan& plan, QueryContext& context,
                                                        uint64_t workers) {
  const PipelineSource& root = plan.root;
  // Nothing below applies a row limit, so a plan that has one is declined.
  if (plan.stages.size() != 2 || root.row_limit) return std::nullopt;
  const auto* sort = std::get_if<Stage::Sort>(&plan.stages[0].stage);
  const auto* slice = std::get_if<Stage::Slice>(&plan.stages[1].stage);
  if (sort == nullptr || slice == nullptr) return std::nullopt;
  if (slice_end(slice->offset, slice->length, ~uint64_t{0}) > FUSED_TOPK_MAX_ROWS) return std::nullopt;
  const auto* native = std::get_if<PipelineSource::Native>(&root.source);
  const bool resident = std::holds_alternative<PipelineSource::Table>(root.source);
  // A native source with a block slice is declined because the row ids would count from the start
  // of the slice, while the final fetch passes only the path and the ids and would count from the
  // start of the directory.
  if (!resident && (native == nullptr || native->block_slice)) return std::nullopt;

  // The columns the predicates and the keys read; the shape pays only when it saves two or more.
  std::vector<uint64_t> needed = predicate_column_indices(root.predicates);
  for (const SortKey& key : sort->keys) {
    const std::optional<uint64_t> position = position_by_name(root.projection, key.name);
    if (!position) return std::nullopt;
    needed.push_back(*position);
  }
  // Sorting serves two purposes: it removes columns that both a predicate and a key read, and it
  // gives remap_program_columns the ascending list its binary search needs.
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  // With six projected columns, four needed ones pass (5 < 6) and two columns are left for the
  // late fetch; five needed ones decline (6 >= 6).
  if (needed.size() + 1 >= root.projection.size()) return std::nullopt;

  const std::vector<std::string> needed_names = names_at_indices(needed, root.projection);
  // A resident table comes back whole from this call, with all its columns. It is
  // build_table_source that then selects `needed_names`, so in both cases source column i is
  // needed[i].
  Result<CellRef> narrowed = materialize_scan_source(root, needed_names);
  if (!narrowed) return Result<DriverOutput>(std::move(narrowed).error());
  Result<std::unique_ptr<TableSource>> source = build_table_source({*narrowed}, needed_names);
  if (!source) return Result<DriverOutput>(std::move(source).error());
  std::optional<TopKSpec> spec =
      build_topk_spec((*source)->kinds(), needed_names, sort->keys, slice->offset, slice->length, 0, 1);
  if (!spec) return std::nullopt;
  // The sink is asked for row ids instead of rows, since the columns still missing are fetched by
  // id afterwards.
  spec->mode = TopKMode::RowIds;
  spec->stride = BLOCK_LANES;
  late_fetch_runs.fetch_add(1, std::memory_order_relaxed);
  late_fetch_narrowed_columns.store(needed_names.size(), std::memory_order_relaxed);

  // Batches keep their source rows and a selection, so that the ids name rows of the table.
  OpCounters counters;
  StepContext step_context;
  // The predicates were compiled against the full projection, so their column numbers have to be
  // moved to the narrowed source before they can run on it.
  step_context.predicates = remap_program_columns(root.predicates, needed);
  step_context.input_names = needed_names;
  step_context.compact = false;
  step_context.op_counters = &counters;
  Result<std::vector<CellRef>> ids = run_pipeline_topk(**source, step_context, context, workers,
                                                       std::make_shared<const TopKSpec>(std::move(*spec)));
  if (!ids) return Result<DriverOutput>(std::move(ids).error());
  if (ids->empty()) stop_unreachable(TABLE_SHAPED_SINKS);
  // The ids come back as a single integer column in the final sort order, with the slice already
  // applied. The fetch follows that order, so the result needs no second sort.
  const FlatInts flat = flatten_vector_ints(ids->front().get());
  std::vector<uint64_t> rows;
  rows.reserve(flat.values.size());
  for (const int64_t id : flat.values) rows.push_back(static_cast<uint64_t>(id));

  // All the output columns are fetched, including the ones already read for ranking. Sort and
  // Slice rename nothing, so the names of the plan's schema can be looked up in the source as they
  // are.
  std::vector<std::string> names = schema_field_names(plan.schema);
  Result<std::vector<CellRef>> columns = fetch_rows(root, names, rows, workers);
  if (!columns) return Result<DriverOutput>(std::move(columns).error());
  return Result<DriverOutput>(DriverOutput{std::move(columns).value(), std::move(names)});
}

// Names and columns are paired by position. The views borrow the strings in `names`, which must
// stay alive until the table is built.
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
  // The scan is given the fields in the order requested, so that column i it returns can be
  // labelled with names[i] below.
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

// Reads the source without applying its predicates or row limit, which stay the caller's concern.
// For a resident table `names` is neither applied nor checked: the table itself is returned,
// perhaps with more columns than asked for. The other kinds read the requested columns, and a join
// source stops.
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
  // This returns both a failed read and the plain case without a block slice; only a sliced table
  // goes on.
  if (!table || !native->block_slice) return table;
  const std::span<Cell* const> children = directory_children(table->get());
  std::vector<CellRef> columns;
  // The columns of a table cell start at child 1, so the loop skips child 0. Starting at 0 would
  // shift every column against the names it is paired with below.
  for (size_t column = 1; column < children.size(); ++column) columns.push_back(CellRef::share(children[column]));
  Result<std::vector<CellRef>> sliced =
      slice_columns(std::move(columns), native->block_slice->first, native->block_slice->second);
  if (!sliced) return std::move(sliced).error();
  std::vector<std::string_view> cut_names(names.begin(), names.end());
  KernelResult<CellRef> cut = table_from_columns(cut_names, std::move(sliced).value());
  if (!cut) return EngineError(cut.error());
  return std::move(cut).value();
}

// One step of a walk over `names`, with `next` as the cursor. An empty result means either that
// the names are used up or that one was not found, and only `error` tells the two apart, so a
// caller must check it after the loop. The cursor moves on even when the lookup fails.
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
  // The loop also ends on an unknown name; without this check the fields found so far would pass
  // for the full list.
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
  // The narrow road needs more than four blocks per requested row. Ten rows of a column with 40
  // blocks take it whole (40 >= 40); with 41 blocks they go through the part built below.
  if (rows.size() * 4 >= children.size()) return take_rows(column, rows);
  const BlockVector<uint64_t> starts = column_block_starts(column);  // each child's first row, then the total
  std::vector<uint64_t> touched;  // child index of each row
  touched.reserve(rows.size());
  for (const uint64_t row : rows) {
    if (row >= starts.back()) return take_rows(column, rows);  // take_rows reports the bad row
    // The last start not above the row marks its block. With blocks of 100, 100 and 50 rows the
    // starts are {0, 100, 200, 250}, and row 120 finds index 2, so child 1. An empty block shares
    // its start with the next one, and upper_bound steps past it to the block that holds the row.
    touched.push_back(static_cast<uint64_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1);
  }
  // `touched` keeps one entry per requested row, in request order, for the renumbering below;
  // `kept` is the sorted set of blocks, so a block hit by several rows enters the part once.
  std::vector<uint64_t> kept = touched;
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<Cell*> blocks;
  std::vector<uint64_t> kept_starts;
  uint64_t lanes = 0;
  bool has_nulls = false;
  for (const uint64_t child : kept) {
    // The original column keeps its own references to its blocks, so the part needs one more for
    // each block it holds.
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
    // The row's offset within its block is added to where that block starts in the part.
    // Continuing the example, rows 210 and 120 keep children 1 and 2 with new starts {0, 100}, so
    // they become 110 and 20. Request order and repeated rows survive.
    renumbered.push_back(kept_starts[position] + (rows[index] - starts[touched[index]]));
  }
  return take_rows(part.get(), renumbered);
}

}  // namespace

// Follows the same protocol as next_field_by_name: an empty result with `error` set is a failure,
// without it the end of the names. fetch_rows relies on the cursor being the caller's to start at
// any column.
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

// --- The per-key count over a one-key left join -------------------------------------------------------

namespace {

inline constexpr const char* COUNTED_KEY_IN_RANGE = "counted keys lie in [minimum, minimum + buckets)";

std::atomic<uint64_t> left_join_count_runs{0};
std::atomic<uint8_t> left_join_count_road{static_cast<uint8_t>(KeyCountRoad::Hashed)};

// A row counts when its key is valid, since a null key joins nothing, and its counted value is not
// null. An empty `value_validity` means that no value is null, which spares building the bytes for
// a column without nulls.
bool counts_row(std::span<const uint8_t> key_validity, std::span<const uint8_t> value_validity, uint64_t row) {
  return key_validity[row] != 0 && (value_validity.empty() || value_validity[row] != 0);
}

// Whether the column may hold a null: its own mark or, for a Directory, any of its blocks' marks.
bool may_hold_nulls(const Cell* column) {
  if ((column->attrs & HAS_NULLS) != 0) return true;
  if (column->encoding != Encoding::Directory) return false;
  const std::span<Cell* const> blocks = directory_children(column);
  return std::any_of(blocks.begin(), blocks.end(), [](const Cell* block) { return (block->attrs & HAS_NULLS) != 0; });
}

// The validity byte of every row of a column of any column kind.
BlockVector<uint8_t> flatten_validity(const Cell* column) {
  switch (column->kind) {
    case Kind::Bool: return flatten_vector_bools(column).validity;
    case Kind::Float: return flatten_vector_floats(column).validity;
    case Kind::Str: return flatten_vector_strs(column).validity;
    default: return flatten_vector_ints(column).validity;
  }
}

// One counter for each key from minimum to maximum: keys from -3 to 4 give 8 counters, and key 1
// uses counter 4. The subtraction is done unsigned so that it cannot overflow for distant keys. At
// least one key must be valid, or the range has no meaning.
void count_dense_serial(const FlatIntsRange& keys, std::span<const uint8_t> value_validity, KeyCounts& counts) {
  counts.dense.assign(static_cast<uint64_t>(keys.maximum) - static_cast<uint64_t>(keys.minimum) + 1, 0);
  for (uint64_t row = 0; row < keys.values.size(); ++row) {
    if (counts_row(keys.validity, value_validity, row)) {
      ++counts.dense[static_cast<uint64_t>(keys.values[row]) - static_cast<uint64_t>(keys.minimum)];
    }
  }
}

// Each task counts one contiguous run of rows into its own histogram, and a second phase adds the
// histograms up by ranges of buckets. The counting phase must be over before the merge starts, as
// the merge reads the slots without their locks. Tasks hold references to the locals here, so
// neither phase may outlive its call.
void count_dense_parallel(const FlatIntsRange& keys, std::span<const uint8_t> value_validity, uint64_t tasks,
                          KeyCounts& counts) {
  KeyHistogramCount count{keys.values, keys.validity, value_validity, keys.minimum,
                          static_cast<uint64_t>(keys.maximum) - static_cast<uint64_t>(keys.minimum) + 1, {}, {}};
  uint64_t start = 0;
  for (const uint64_t size : split_evenly(keys.values.size(), tasks)) {
    count.runs.push_back({start, start + size});
    start += size;
  }
  count.slots = std::vector<KeyHistogramSlot>(count.runs.size());
  run_pool_tasks_count_phase(count.runs.size(),
                             [&count](uint64_t task) { count_key_histogram_task(count, task); });
  counts.dense.assign(count.buckets, 0);
  KeyHistogramMerge merge;
  // Rounded up so that a last, partly filled chunk is merged too: 10 buckets in chunks of 4 would
  // make 3 chunks.
  merge.chunk_count = (count.buckets + KEY_HISTOGRAM_CHUNK - 1) / KEY_HISTOGRAM_CHUNK;
  merge.buckets = count.buckets;
  merge.histograms = count.slots;
  // The totals are sized and zeroed before this pointer is taken and must not be resized while
  // tasks write through it.
  merge.totals = counts.dense.data();
  run_pool_tasks_chunk_phase(std::min(merge.chunk_count, count.runs.size()),
                             [&merge](uint64_t task) { merge_key_histograms_task(merge, task); });
}

void count_hashed(const FlatIntsRange& keys, std::span<const uint8_t> value_validity, KeyCounts& counts) {
  for (uint64_t row = 0; row < keys.values.size(); ++row) {
    if (counts_row(keys.validity, value_validity, row)) counts.hashed.add(keys.values[row]);
  }
}

// What the shape needs of a plan it takes.
struct LeftJoinCount {
  const PipelineSource::Join* join = nullptr;
  const NamedProgram* key = nullptr;
  const AggSpec* aggregate = nullptr;
  std::string counted;  // the right column whose non-null values are counted
  Kind left_key_kind = Kind::Int;
};

// A left join on one key pair under a group-by of the left key counting a right-only column, both
// read as plain columns; no row limit and no predicates.
std::optional<LeftJoinCount> recognise_left_join_count(const PhysicalPlan& plan) {
  const PipelineSource& root = plan.root;
  if (root.row_limit || !root.predicates.empty() || plan.stages.empty()) return std::nullopt;
  const auto* group = std::get_if<Stage::Group>(&plan.stages.front().stage);
  if (group == nullptr || group->keys.size() != 1 || group->aggs.size() != 1) return std::nullopt;
  const AggSpec& aggregate = group->aggs.front();
  if (aggregate.op != static_cast<uint8_t>(AggTag::Count)) return std::nullopt;
  const std::optional<uint64_t> key_column = group->keys.front().program.single_column();
  const std::optional<uint64_t> counted_column = aggregate.input.single_column();
  if (!key_column || !counted_column) return std::nullopt;
  const auto* join = std::get_if<PipelineSource::Join>(&root.source);
  if (join == nullptr || join->on.size() != 1 || join->kind != JoinKind::Left) return std::nullopt;
  const auto& [left_key, right_key] = join->on.front();
  if (*key_column >= root.projection.size() || root.projection[*key_column] != left_key) return std::nullopt;
  if (*counted_column >= root.projection.size()) return std::nullopt;
  const std::string& counted = root.projection[*counted_column];
  if (counted == right_key || counted == left_key) return std::nullopt;
  // The counted name must belong to the right input alone. If the left input had it too, the count
  // might refer to the left column, and counting right rows would answer another question.
  if (find_field(join->right->schema, counted) == nullptr || find_field(join->left->schema, counted) != nullptr) {
    return std::nullopt;
  }
  const Field* left_field = find_field(join->left->schema, left_key);
  if (left_field == nullptr || !is_int_like(left_field->kind)) return std::nullopt;
  return LeftJoinCount{join, &group->keys.front(), &aggregate, counted, left_field->kind};
}

// The plan that groups [left key, MATCH_COUNT_COLUMN] by the key summing the counts, under the
// original key and aggregate names, followed by the original plan's later stages. The programs read
// the new table's own names, so an aliased key compiles as well as a plain one.
Result<PhysicalPlan> match_count_plan(const PhysicalPlan& plan, const LeftJoinCount& shape, CellRef table) {
  const std::string& left_key = shape.join->on.front().first;
  const Schema fields{{left_key, shape.left_key_kind}, {std::string(MATCH_COUNT_COLUMN), Kind::Int}};
  KernelResult<Program> key = compile_programs(Expr(Expr::Col{left_key}), fields);
  if (!key) return EngineError(key.error());
  KernelResult<Program> input = compile_programs(Expr(Expr::Col{std::string(MATCH_COUNT_COLUMN)}), fields);
  if (!input) return EngineError(input.error());
  AggSpec sum = *shape.aggregate;
  sum.op = static_cast<uint8_t>(AggTag::Sum);
  sum.input = std::move(input).value();
  sum.second_input.reset();
  PhysicalPlan counted;
  counted.root.source = PipelineSource::Table{std::move(table)};
  counted.root.projection = {left_key, std::string(MATCH_COUNT_COLUMN)};
  counted.stages.push_back(Stage{Stage::Group{{NamedProgram{shape.key->name, std::move(key).value()}}, {std::move(sum)}}});
  // Starts at 1 because the group stage pushed above replaces stage 0. The later stages still fit,
  // since the new group gives its outputs the old names.
  for (size_t index = 1; index < plan.stages.size(); ++index) counted.stages.push_back(clone_stage(plan.stages[index]));
  counted.schema = plan.schema;
  return counted;
}

// The right input run and its rows counted per key; none (decline) when its key or counted column is
// missing or the key is not integer-like.
std::optional<Result<KeyCounts>> count_right_input(const LeftJoinCount& shape, QueryContext& context) {
  Result<DriverOutput> right = drive_pipeline(*shape.join->right, context);
  if (!right) return Result<KeyCounts>(std::move(right).error());
  const std::optional<uint64_t> key_at = position_by_name(right->names, shape.join->on.front().second);
  const std::optional<uint64_t> counted_at = position_by_name(right->names, shape.counted);
  if (!key_at || !counted_at || !is_int_like(right->columns[*key_at]->kind)) return std::nullopt;
  const FlatIntsRange keys = flatten_int_column_parallel(right->columns[*key_at].get());
  const Cell* counted = right->columns[*counted_at].get();
  const BlockVector<uint8_t> value_validity =
      may_hold_nulls(counted) ? flatten_validity(counted) : BlockVector<uint8_t>{};
  const KeyCountChoice choice = choose_key_count(keys.minimum, keys.maximum, keys.values.size(),
                                                 effective_worker_count(), memory_budget(), runtime().pool.maximum());
  return Result<KeyCounts>(count_right_keys(keys, value_validity, choice));
}

}  // namespace

// Dense counting needs a narrow key range and a total per bucket within the budget; otherwise the
// default choice is returned. The parallel road also needs enough rows, two workers and room for
// two or more histograms.
KeyCountChoice choose_key_count(int64_t minimum, int64_t maximum, uint64_t rows, uint64_t workers, uint64_t budget,
                                uint64_t pool_threads) {
  if (maximum < minimum) return {};
  // Taken in 128 bits because the distance between two int64 keys can exceed int64, as from the
  // smallest to the largest value.
  const __int128 span = static_cast<__int128>(maximum) - minimum;
  if (span >= DENSE_COUNT_SPAN) return {};
  const uint64_t buckets = static_cast<uint64_t>(span) + 1;
  const uint64_t totals_bytes = buckets * sizeof(uint64_t);
  if (totals_bytes > budget) return {};
  KeyCountChoice serial{KeyCountRoad::SerialDense, 1};
  if (span > PARALLEL_COUNT_SPAN || workers < 2 || rows < PARALLEL_COUNT_ROWS) return serial;
  // What the totals leave of the budget limits the number of histograms. With 1000 buckets the
  // totals take 8000 bytes and each histogram 4000, so a budget of 20000 allows three tasks even
  // with eight workers. A budget of 14000 allows one, which means the serial road.
  const uint64_t histograms = (budget - totals_bytes) / (buckets * sizeof(uint32_t));
  const uint64_t tasks = std::min({workers, pool_threads, histograms});
  if (tasks < 2) return serial;
  return {KeyCountRoad::ParallelDense, tasks};
}

// `road` in the result is the one that was finished, which may differ from the choice passed in.
// count_keys_per_row relies on it to know whether `dense` or `hashed` holds the counts.
KeyCounts count_right_keys(const FlatIntsRange& keys, std::span<const uint8_t> value_validity,
                           KeyCountChoice choice) {
  KeyCounts counts;
  counts.minimum = keys.minimum;
  if (keys.maximum < keys.minimum) choice.road = KeyCountRoad::Hashed;  // no valid key: nothing to count
  // An allocation the machine refuses takes the next road down instead of ending the query.
  if (choice.road == KeyCountRoad::ParallelDense) {
    try {
      count_dense_parallel(keys, value_validity, choice.tasks, counts);
      counts.road = KeyCountRoad::ParallelDense;
      return counts;
    } catch (const std::bad_alloc&) {
      choice.road = KeyCountRoad::SerialDense;
    }
  }
  if (choice.road == KeyCountRoad::SerialDense) {
    try {
      // The serial count assigns fresh zeros first, so totals left by a parallel attempt that ran
      // out of memory are not counted in.
      count_dense_serial(keys, value_validity, counts);
      counts.road = KeyCountRoad::SerialDense;
      return counts;
    } catch (const std::bad_alloc&) {
      // Gives back what the dense attempt still holds before the hash map starts to allocate.
      counts.dense = {};
    }
  }
  count_hashed(keys, value_validity, counts);
  counts.road = KeyCountRoad::Hashed;
  return counts;
}

// Linear probing: returns the slot that holds the key, or else the free slot where it belongs. A
// count of 0 marks a free slot, so any key value, 0 included, can be stored. The table must not be
// empty, its size must be a power of two for the mask to work, and one slot must be free or the
// search for a missing key would not end.
uint64_t KeyCountMap::slot_of(int64_t key) const {
  const uint64_t mask = keys_.size() - 1;
  uint64_t slot = key_hash_finish(key_hash_step(0, static_cast<uint64_t>(key))) & mask;
  while (counts_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & mask;
  return slot;
}

void KeyCountMap::grow() {
  std::vector<int64_t> keys = std::move(keys_);
  std::vector<uint64_t> counts = std::move(counts_);
  // Starting at 1024 and doubling keeps the capacity a power of two, as slot_of requires.
  const uint64_t capacity = keys.empty() ? 1024 : keys.size() * 2;
  keys_.assign(capacity, 0);
  counts_.assign(capacity, 0);
  for (uint64_t slot = 0; slot < keys.size(); ++slot) {
    if (counts[slot] == 0) continue;
    // Entries are placed anew instead of copied across, because the larger mask can send a key to
    // another slot. `size_` stays as it is, since no key is added.
    const uint64_t target = slot_of(keys[slot]);
    keys_[target] = keys[slot];
    counts_[target] = counts[slot];
  }
}

void KeyCountMap::add(int64_t key) {
  // Growing before the insert keeps at least half of the slots free. The first key finds an empty
  // table (2 > 0) and makes it 1024 slots; with 512 keys stored, the next call grows it to 2048
  // (1026 > 1024), even if its key is already there.
  if ((size_ + 1) * 2 > keys_.size()) grow();
  const uint64_t slot = slot_of(key);
  if (counts_[slot] == 0) {
    keys_[slot] = key;
    ++size_;
  }
  ++counts_[slot];
}

uint64_t KeyCountMap::count(int64_t key) const {
  // A map that was never added to has no slots to probe, so slot_of may not be called on it.
  if (keys_.empty()) return 0;
  return counts_[slot_of(key)];
}

// Gives one count per left row, in row order. A null key, or one the right input never had, gets 0
// and keeps its row, as a left join would.
std::vector<int64_t> count_keys_per_row(const KeyCounts& counts, std::span<const int64_t> keys,
                                        std::span<const uint8_t> validity) {
  std::vector<int64_t> per_row(keys.size(), 0);
  for (uint64_t row = 0; row < keys.size(); ++row) {
    if (validity[row] == 0) continue;
    if (counts.road == KeyCountRoad::Hashed) {
      per_row[row] = static_cast<int64_t>(counts.hashed.count(keys[row]));
      continue;
    }
    const uint64_t offset = static_cast<uint64_t>(keys[row]) - static_cast<uint64_t>(counts.minimum);
    // The dense range comes from the right keys, so a left key may lie outside it. With minimum 10
    // and five counters, key 12 reads counter 2, while keys 3 and 20 are out of range and keep 0.
    if (keys[row] >= counts.minimum && offset < counts.dense.size()) {
      per_row[row] = static_cast<int64_t>(counts.dense[offset]);
    }
  }
  return per_row;
}

std::optional<Result<DriverOutput>> run_left_join_count(const PhysicalPlan& plan, QueryContext& context) {
  const std::optional<LeftJoinCount> shape = recognise_left_join_count(plan);
  if (!shape) return std::nullopt;
  const std::string& left_key = shape->join->on.front().first;

  // The right rows counted per key: R is read once and never joined.
  std::optional<Result<KeyCounts>> counted = count_right_input(*shape, context);
  if (!counted) return std::nullopt;
  if (!*counted) return Result<DriverOutput>(std::move(*counted).error());
  const KeyCounts counts = std::move(*counted).value();

  Result<DriverOutput> left = drive_pipeline(*shape->join->left, context);
  if (!left) return Result<DriverOutput>(std::move(left).error());
  const std::optional<uint64_t> left_key_at = position_by_name(left->names, left_key);
  // The schema check in recognise_left_join_count is repeated on the columns the left input really
  // returned: a counted name on the left side declines the plan.
  if (!left_key_at || position_by_name(left->names, shape->counted)) return std::nullopt;
  const CellRef& left_keys = left->columns[*left_key_at];
  if (!is_int_like(left_keys->kind)) return std::nullopt;
  const FlatIntsRange flat = flatten_int_column_parallel(left_keys.get());
  const std::vector<int64_t> per_row = count_keys_per_row(counts, flat.values, flat.validity);
  IntBuilder builder = new_int_builder(Kind::Int, per_row.size());
  extend_int_builder(builder, per_row.data(), per_row.size());
  const std::vector<std::string> names{left_key, std::string(MATCH_COUNT_COLUMN)};
  // The key column is the left input's own cell, so its nulls stay and group as they would after
  // the join. The counts line up with it row by row.
  Result<CellRef> table = named_table(names, {left_keys, build_int_vector(std::move(builder))});
  if (!table) return Result<DriverOutput>(std::move(table).error());

  Result<PhysicalPlan> grouped = match_count_plan(plan, *shape, std::move(table).value());
  if (!grouped) return Result<DriverOutput>(std::move(grouped).error());
  // Recorded only once the rewritten plan is ready, so declined plans and failures up to here do
  // not show in the counters.
  left_join_count_runs.fetch_add(1, std::memory_order_relaxed);
  left_join_count_road.store(static_cast<uint8_t>(counts.road), std::memory_order_relaxed);
  // The new plan reads a resident table instead of a join, so recognise_left_join_count would not
  // match it again.
  return drive_pipeline(*grouped, context);
}

LeftJoinCountCounters left_join_count_counters() noexcept {
  return {left_join_count_runs.load(std::memory_order_relaxed),
          static_cast<KeyCountRoad>(left_join_count_road.load(std::memory_order_relaxed))};
}

// --- Key-count histogram tasks ------------------------------------------------------------------------

void count_key_histogram_task(KeyHistogramCount& count, uint64_t task) {
  if (task >= count.runs.size()) stop_index_out_of_bounds(task, count.runs.size());
  const MorselRun run = count.runs[task];
  // Counted in a vector of the task's own, without a lock per row; the slot's lock is held just
  // for the move at the end.
  std::vector<uint32_t> histogram(count.buckets, 0);
  for (uint64_t row = run.start; row < run.end; ++row) {
    if (!counts_row(count.key_validity, count.value_validity, row)) continue;
    const uint64_t offset = static_cast<uint64_t>(count.keys[row]) - static_cast<uint64_t>(count.minimum);
    // The offset is unsigned, so a key below the minimum wraps to a huge value and this one test
    // catches both ends before the write.
    if (offset >= count.buckets) stop_unreachable(COUNTED_KEY_IN_RANGE);
    ++histogram[offset];
  }
  KeyHistogramSlot& slot = count.slots[task];
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.counts = std::move(histogram);
}

// Tasks claim chunks from a shared counter until none are left, so the task number has no use.
// Each chunk goes to one task and chunks do not overlap, which is why the totals can be added to
// without a lock. Every histogram must have `buckets` entries.
void merge_key_histograms_task(KeyHistogramMerge& merge, uint64_t) {
  while (const std::optional<uint64_t> chunk = claim_item(merge.chunk_counter, merge.chunk_count)) {
    const uint64_t low = *chunk * KEY_HISTOGRAM_CHUNK;
    // The last chunk may be short: with chunks of 4 and 10 buckets it covers entries 8 and 9.
    const uint64_t high = std::min(low + KEY_HISTOGRAM_CHUNK, merge.buckets);
    for (const KeyHistogramSlot& histogram : merge.histograms) {
      for (uint64_t entry = low; entry < high; ++entry) merge.totals[entry] += histogram.counts[entry];
    }
  }
}

}  // namespace tarvik
