#include "pipeline/driver.h"

#include <atomic>
#include <functional>

#include "dataset.h"
#include "exec/group_serial.h"
#include "exec/group_spill.h"
#include "exec/asof/asof.h"
#include "encode.h"
#include "exec/join/join.h"
#include "exec/join/probe_driver.h"
#include "exec/mod.h"
#include "flatten.h"
#include "io/blockindex.h"
#include "io/native.h"
#include "io/sketch.h"
#include "kernels/align.h"
#include "kernels/concat.h"
#include "kernels/gather.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pipeline/chain.h"
#include "pipeline/eval.h"
#include "pipeline/execute.h"
#include "pipeline/groupchoice.h"
#include "pipeline/resident_text.h"
#include "pipeline/sinks/distinct.h"
#include "pipeline/sinks/globalagg.h"
#include "pipeline/sinks/group.h"
#include "pipeline/sinks/group_part.h"
#include "pipeline/sinks/group_sorted.h"
#include "pipeline/sinks/group_vec.h"
#include "pipeline/sinks/group_vec_part.h"
#include "pipeline/source/csv.h"
#include "pipeline/source/parquet.h"
#include "pipeline/source/table.h"
#include "pipeline/special.h"
#include "pipeline/worker.h"
#include "plan/schema.h"
#include "runtime.h"

namespace tarvik {

namespace {

inline constexpr const char* SOURCE_COLUMNS_RESOLVE = "source columns resolve by name";

std::atomic<uint64_t> topk_road_runs{0};
std::atomic<uint64_t> sort_road_runs{0};
std::array<std::atomic<uint64_t>, 5> group_road_runs{};

// The grouping sinks not run yet, for their message.
std::string_view sink_operation(uint8_t kind) {
  return kind == static_cast<uint8_t>(SegmentKind::Group) ? "group_by" : "aggregate";
}

EngineError not_supported(std::string_view what) { return EngineError::message(not_supported_message(what)); }

void start_segment_progress(QueryContext& context, uint64_t position, uint64_t segments, uint64_t morsels) {
  context.stage.store(position, std::memory_order_relaxed);
  context.stages.store(segments, std::memory_order_relaxed);
  context.blocks_done.store(0, std::memory_order_relaxed);
  context.blocks_total.store(morsels, std::memory_order_relaxed);
}

std::vector<const MapStep*> flatten_items(const std::vector<std::vector<MapStep>>& map_items) {
  std::vector<const MapStep*> items;
  for (const std::vector<MapStep>& steps : map_items) {
    for (const MapStep& step : steps) items.push_back(&step);
  }
  return items;
}

}  // namespace

Result<std::pair<std::vector<std::string>, std::vector<Kind>>> probe_segment_schema(
    const std::vector<Kind>& source_kinds, const std::vector<std::string>& names,
    const std::vector<std::vector<MapStep>>& map_items) {
  Batch batch;
  batch.rows = 1;
  for (Kind kind : source_kinds) batch.columns.emplace_back(VectorRef(null_const_vector(kind)));
  std::vector<std::string> probed_names = names;
  OpCounters counters;
  for (const std::vector<MapStep>& steps : map_items) {
    Result<Batch> stepped = eval_bool_predicates(steps, std::move(batch), probed_names, false, counters);
    if (!stepped) return std::move(stepped).error();
    batch = std::move(stepped).value();
  }
  std::vector<Kind> kinds;
  for (const BatchColumn& column : batch.columns) {
    if (const auto* stored = std::get_if<ColumnRef>(&column)) {
      kinds.push_back((*stored)->kind());
    } else {
      kinds.push_back(std::get<VectorRef>(column)->kind);
    }
  }
  return std::pair(std::move(probed_names), std::move(kinds));
}

std::optional<std::vector<std::optional<uint64_t>>> trace_passthrough_columns(
    const std::vector<std::string>& source_names, const std::vector<const MapStep*>& items) {
  std::vector<std::pair<std::string, std::optional<uint64_t>>> entries;
  for (uint64_t index = 0; index < source_names.size(); ++index) entries.emplace_back(source_names[index], index);
  for (const MapStep* item : items) {
    const auto* columns = std::get_if<MapStep::Columns>(&item->step);
    if (columns == nullptr) return std::nullopt;
    std::vector<std::pair<std::string, std::optional<uint64_t>>> outputs;
    for (const NamedProgram& named : columns->programs) {
      std::optional<uint64_t> position;
      if (std::optional<uint64_t> read = named.program.single_column(); read && *read < entries.size()) {
        position = entries[*read].second;
      }
      outputs.emplace_back(named.name, position);
    }
    if (columns->replace) {
      entries = std::move(outputs);
      continue;
    }
    for (auto& output : outputs) {
      auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == output.first; });
      if (found != entries.end()) {
        *found = std::move(output);
      } else {
        entries.push_back(std::move(output));
      }
    }
  }
  std::vector<std::optional<uint64_t>> positions;
  for (const auto& entry : entries) positions.push_back(entry.second);
  return positions;
}

std::vector<CellRef> resolve_passthrough_columns(const Cell* table, const std::vector<std::string>& source_names,
                                                 const std::vector<std::optional<uint64_t>>& trace) {
  std::vector<CellRef> cells;
  for (const std::optional<uint64_t>& position : trace) {
    if (!position) {
      cells.emplace_back();
      continue;
    }
    if (*position >= source_names.size()) stop_index_out_of_bounds(*position, source_names.size());
    Cell* cell = table_column_by_name(table, source_names[*position]);
    if (cell == nullptr) stop_unreachable(SOURCE_COLUMNS_RESOLVE);
    cells.push_back(CellRef::share(cell));
  }
  return cells;
}

Result<std::vector<CellRef>> run_pipeline_collect_table(Source& source, StepContext& step_context,
                                                        QueryContext& context, uint64_t workers,
                                                        const std::vector<Kind>& kinds) {
  const auto finish = [&](BlockVector<ChunkList> chunk_lists) -> Result<std::vector<CellRef>> {
    return assemble_table_sink(kinds, kinds.size(), std::move(chunk_lists));
  };
  return run_claiming_pipeline<ChunkList>(source, step_context, context, workers, pipeline_worker_collect_table,
                                          finish);
}

namespace {

// Bytes reckoned per row and column of a task's first batch, before any is decoded: a word and a
// validity byte.
inline constexpr uint64_t GROUP_INPUT_FIRST_COLUMN_BYTES = sizeof(uint64_t) + 1;

// One task's share of the eager group-by's input, and the rows and bytes of its decoded cells.
struct GroupInputChunks {
  ChunkList chunks;
  uint64_t rows = 0;
  uint64_t bytes = 0;
  StateCharge charge;
};

// The eager group-by's input, collected as run_pipeline_collect_table collects a table. A file's
// rows are decoded for the run alone: their cells are charged as each task collects them, so that
// an input past the budget stops with the memory error before it is all held, and `charge` keeps
// the collected table's bytes for as long as the caller holds it. A resident frame lends its own.
Result<std::vector<CellRef>> run_pipeline_collect_group_input(Source& source, StepContext& step_context,
                                                              QueryContext& context, uint64_t workers,
                                                              const std::vector<Kind>& kinds, StateCharge& charge) {
  const bool charged = !source.lends_morsel_cells();
  // Set by the first task refused: the others stop at their next batch instead of collecting into
  // the room its dropped chunks leave.
  std::atomic<bool> spent{false};
  const auto member = [charged, &spent](PipelineWorkerEnv& env, PipelineTasks<GroupInputChunks>& tasks,
                                        uint64_t task) {
    const auto refuse = [&spent] {
      spent.store(true, std::memory_order_relaxed);
      return EngineError::memory();
    };
    const auto push = [charged, &spent, &refuse](GroupInputChunks& state, uint64_t morsel, Batch batch) -> Result<void> {
      if (!charged) return collect_batch_chunk(state.chunks, morsel, std::move(batch));
      if (spent.load(std::memory_order_relaxed)) return EngineError::memory();
      // The batch is charged before it is decoded, at the bytes per row collected so far, so that
      // what the tasks decode at once is counted too; the charge then follows the cells it became.
      const uint64_t rows = batch.carried_rows();
      const uint64_t row_bytes = state.rows == 0 ? batch.columns.size() * GROUP_INPUT_FIRST_COLUMN_BYTES
                                                 : (state.bytes + state.rows - 1) / state.rows;
      if (!state.charge.set(saturating_add(state.bytes, saturating_mul(rows, row_bytes)))) return refuse();
      if (Result<void> collected = collect_batch_chunk(state.chunks, morsel, std::move(batch)); !collected) {
        return collected;
      }
      const BlockVector<CellRef>& cells = state.chunks.back().cells;
      state.rows += rows;
      state.bytes += columns_bytes(std::span<const CellRef>(cells.data(), cells.size()));
      if (!state.charge.set(state.bytes)) return refuse();
      return {};
    };
    pipeline_worker(env, tasks, task, [] { return GroupInputChunks{}; }, push);
  };
  const auto finish = [&](BlockVector<GroupInputChunks> states) -> Result<std::vector<CellRef>> {
    BlockVector<ChunkList> chunk_lists;
    uint64_t bytes = 0;
    for (GroupInputChunks& state : states) {
      chunk_lists.push_back(std::move(state.chunks));
      bytes += state.bytes;
    }
    // The tasks' charges become the caller's.
    states.clear();
    if (charged && !charge.set(bytes)) return EngineError::memory();
    Result<std::vector<CellRef>> table = assemble_table_sink(kinds, kinds.size(), std::move(chunk_lists));
    if (table && charged && !charge.set(columns_bytes(*table))) return EngineError::memory();
    return table;
  };
  return run_claiming_pipeline<GroupInputChunks>(source, step_context, context, workers, member, finish);
}

}  // namespace

Result<std::vector<CellRef>> run_pipeline_sort(Source& source, StepContext& step_context, QueryContext& context,
                                               uint64_t workers, const SortSinkSpec& spec) {
  sort_road_runs.fetch_add(1, std::memory_order_relaxed);
  const auto finish = [&](BlockVector<ChunkList> chunk_lists) {
    return finish_sorted_table_sink(spec, std::move(chunk_lists), context);
  };
  return run_claiming_pipeline<ChunkList>(source, step_context, context, workers, pipeline_worker_collect_for_sort,
                                          finish);
}

Result<std::vector<CellRef>> run_pipeline_topk(Source& source, StepContext& step_context, QueryContext& context,
                                               uint64_t workers, std::shared_ptr<const TopKSpec> spec) {
  topk_road_runs.fetch_add(1, std::memory_order_relaxed);
  const auto member = [&spec](PipelineWorkerEnv& env, PipelineTasks<TopKState>& tasks, uint64_t index) {
    pipeline_worker_topk(env, tasks, index, spec);
  };
  const auto finish = [&](BlockVector<TopKState> states) {
    std::vector<TopKState> in_task_order(std::make_move_iterator(states.begin()), std::make_move_iterator(states.end()));
    return topk_sink_finish(*spec, std::move(in_task_order), context);
  };
  return run_claiming_pipeline<TopKState>(source, step_context, context, workers, member, finish);
}

Result<std::vector<CellRef>> run_pipeline_window(Source& source, StepContext& step_context, QueryContext& context,
                                                 uint64_t workers, const WindowSinkSpec& spec) {
  const auto finish = [&](BlockVector<ChunkList> chunk_lists) {
    return eval_window_parallel(spec, std::move(chunk_lists), context);
  };
  return run_claiming_pipeline<ChunkList>(source, step_context, context, workers, pipeline_worker_collect_for_window,
                                          finish);
}

std::vector<std::string> window_output_names(const PipelineSegment::WindowPayload& window,
                                             const std::vector<std::string>& probed_names) {
  if (window.predicate) return probed_names;
  std::vector<std::string> names;
  if (!window.replace) names = probed_names;
  for (const WindowColumn& column : window.columns) {
    if (window.replace || std::find(names.begin(), names.end(), column.name) == names.end()) {
      names.push_back(column.name);
    }
  }
  return names;
}

GroupRoadCounts group_road_counts() noexcept {
  GroupRoadCounts counts;
  for (size_t road = 0; road < counts.runs.size(); ++road) {
    counts.runs[road] = group_road_runs[road].load(std::memory_order_relaxed);
  }
  return counts;
}

SortRoadCounts sort_road_counts() noexcept {
  return {topk_road_runs.load(std::memory_order_relaxed), sort_road_runs.load(std::memory_order_relaxed)};
}

std::vector<uint64_t> row_range_indices(uint64_t start, uint64_t end) {
  std::vector<uint64_t> indices;
  if (end > start) indices.reserve(end - start);
  for (uint64_t row = start; row < end; ++row) indices.push_back(row);
  return indices;
}

namespace {

// The pass-through shortcut of a plan that is one plain-collect segment over a resident table:
// the table's own cell for every output column that the map stages only rename or reorder (none
// for a computed one), or nothing when some item is not a projection.
std::optional<std::vector<CellRef>> passthrough_cells(const PhysicalPlan& plan, const std::vector<PipelineSegment>& segments,
                                                      const Cell* input_table) {
  const PipelineSource& root = plan.root;
  if (input_table == nullptr || segments.size() != 1 || segments[0].kind != static_cast<uint8_t>(SegmentKind::Collect) ||
      root.row_limit || !root.predicates.empty()) {
    return std::nullopt;
  }
  std::optional<std::vector<std::optional<uint64_t>>> trace =
      trace_passthrough_columns(root.projection, flatten_items(segments[0].map_items));
  if (!trace) return std::nullopt;
  return resolve_passthrough_columns(input_table, root.projection, *trace);
}

// The input of a window segment that starts the plan over a resident table whose map stages only
// rename or reorder its columns: the table's own cells, which the window stage reads whole with no
// collecting; nothing otherwise.
std::optional<std::vector<CellRef>> resident_window_input(const PhysicalPlan& plan, const PipelineSegment& segment,
                                                          const Cell* input_table, const std::vector<Kind>& kinds) {
  const PipelineSource& root = plan.root;
  if (input_table == nullptr || root.row_limit || !root.predicates.empty()) return std::nullopt;
  std::optional<std::vector<std::optional<uint64_t>>> trace =
      trace_passthrough_columns(root.projection, flatten_items(segment.map_items));
  if (!trace || trace->size() != kinds.size()) return std::nullopt;
  std::vector<CellRef> cells = resolve_passthrough_columns(input_table, root.projection, *trace);
  for (size_t index = 0; index < cells.size(); ++index) {
    if (!cells[index] || cells[index]->kind != kinds[index] || cells[index]->lanes != cells[0]->lanes) return std::nullopt;
  }
  return cells;
}

// The keys of a group-by over the input table that are bare columns of the table, each with its
// position among the source's columns: they reach the group-by as the table's own blocks (no
// predicate, map step or row limit before it).
std::vector<std::pair<uint64_t, const Cell*>> group_key_table_columns(const PhysicalPlan& plan,
                                                                      const PipelineSegment& segment,
                                                                      const Cell* input_table) {
  const PipelineSource& root = plan.root;
  const auto* group = std::get_if<PipelineSegment::GroupPayload>(&segment.payload);
  std::vector<std::pair<uint64_t, const Cell*>> found;
  if (group == nullptr || input_table == nullptr || root.row_limit || !root.predicates.empty()) return found;
  if (std::any_of(segment.map_items.begin(), segment.map_items.end(), [](const auto& steps) { return !steps.empty(); })) {
    return found;
  }
  for (const NamedProgram& key : group->keys) {
    const std::optional<uint64_t> column = key.program.single_column();
    if (!column || *column >= root.projection.size()) continue;
    if (const Cell* cell = table_column_by_name(input_table, root.projection[*column])) found.emplace_back(*column, cell);
  }
  return found;
}

// The codes of the resident text columns a group-by over the input table keys by (its bare column
// keys). A column grouped by in query after query is interned once and then read as codes, as a
// file's column is.
std::vector<ResidentColumnCodes> resident_group_codes(const PhysicalPlan& plan, const PipelineSegment& segment,
                                                      const Cell* input_table) {
  std::vector<ResidentColumnCodes> found;
  for (const auto& [column, cell] : group_key_table_columns(plan, segment, input_table)) {
    if (std::shared_ptr<const ResidentTextCodes> codes = resident_text_codes(cell)) {
      found.emplace_back(column, std::move(codes));
    }
  }
  return found;
}

// The resident codes a group-by's vectorised road reads, asked for only once that road is chosen:
// the other roads read the keys as they are, and a column asked for twice is interned.
using ResidentCodesOf = std::function<std::vector<ResidentColumnCodes>()>;

// A group-by segment with keys goes to the hash group sink; its output names are the keys' and
// then the aggregates'.
// One without keys, and an aggregate segment, go to the global-aggregate sink and give one row,
// which an aggregate segment's projection then computes its outputs from.
bool is_group(const PipelineSegment& segment) {
  if (segment.kind == static_cast<uint8_t>(SegmentKind::Aggregate)) {
    return std::holds_alternative<PipelineSegment::AggregatePayload>(segment.payload);
  }
  return segment.kind == static_cast<uint8_t>(SegmentKind::Group) &&
         std::holds_alternative<PipelineSegment::GroupPayload>(segment.payload);
}

Result<std::vector<CellRef>> run_keyless_segment(const std::vector<AggSpec>& aggs, Source& source,
                                                 StepContext& step_context, QueryContext& context, uint64_t workers,
                                                 const std::vector<Kind>& kinds, std::vector<std::string>& names) {
  names.clear();
  for (const AggSpec& agg : aggs) names.push_back(agg.name);
  // A lone distinct count keeps only the distinct values, in shards merged in parallel.
  if (aggs.size() == 1 && aggs[0].op == static_cast<uint8_t>(AggTag::NUnique) && !aggs[0].second_input) {
    DistinctPlan plan{aggs[0].input, Kind::Int, step_context.op_counters};
    Result<Kind> kind = probe_program_result_kind(plan.input_program, kinds, *step_context.op_counters);
    if (!kind) return std::move(kind).error();
    plan.input_kind = *kind;
    return run_pipeline_distinct(source, step_context, context, workers, plan);
  }
  Result<GlobalAggLayout> layout = build_globalagg_layout(clone_agg_specs(aggs), kinds, *step_context.op_counters);
  if (!layout) return std::move(layout).error();
  return run_pipeline_global_agg(source, step_context, context, workers, *layout);
}

// The sink a keyed group-by segment takes (its keys and aggregates typed against the probed kinds).
Result<GroupSinkChoice> choose_group_segment_sink(const PipelineSegment::GroupPayload& group,
                                                  const GroupSinkLayout& layout, Source& source,
                                                  StepContext& step_context, const std::vector<Kind>& kinds) {
  std::vector<Kind> input_kinds;
  std::vector<std::optional<Kind>> second_kinds;
  for (const AggSpec& agg : group.aggs) {
    Result<Kind> input = probe_program_result_kind(agg.input, kinds, *step_context.op_counters);
    if (!input) return std::move(input).error();
    input_kinds.push_back(*input);
    std::optional<Kind> second;
    if (agg.second_input) {
      Result<Kind> kind = probe_program_result_kind(*agg.second_input, kinds, *step_context.op_counters);
      if (!kind) return std::move(kind).error();
      second = *kind;
    }
    second_kinds.push_back(second);
  }
  const GroupChoiceInputs inputs{group.keys,   group.aggs,          layout.key_kinds,       input_kinds,
                                 second_kinds, &layout.table_layout, step_context.map_steps, memory_budget()};
  return choose_group_sink_road(inputs, source, step_context);
}

// The chosen kernels as the aggregate states' kernel codes and flags.
std::vector<AggKernel> chosen_agg_kernels(const GroupSinkChoice& choice) { return agg_kernels_of(choice.kernels); }

// The compact vectorised table's run, with the chosen kernels, direct-addressed over a dense range.
Result<std::vector<CellRef>> run_vec_compact_group_sink(const GroupSinkChoice& choice, const GroupSinkLayout& layout,
                                                        Source& source, StepContext& step_context,
                                                        QueryContext& context, uint64_t workers,
                                                        CompactGrowthWatch* watch,
                                                        const ResidentCodesOf& resident) {
  std::optional<DenseBounds> bounds;
  if (choice.dense_range) bounds = DenseBounds{choice.dense_range->first, choice.dense_range->second};
  GroupVecPlan plan = make_group_vec_plan(layout.key_inputs, clone_agg_specs(layout.aggs), layout.key_kinds,
                                          chosen_agg_kernels(choice), bounds, *step_context.op_counters);
  plan.resident_codes = resident();
  return run_pipeline_group_dense(source, step_context, context, workers, plan, watch);
}

// The partitioned roads: the vectorised partition strategy with the chosen kernels and partition
// count, or the partitioned row-table sink. Where the strategy's kernels do not depend on the
// order of their rows and its keys recur, the tasks fold their rows into hashed tables of their
// own, merged into the same partitions, rather than scatter them.
Result<std::vector<CellRef>> run_partitioned_group_sink(const GroupSinkChoice& choice, const GroupSinkLayout& layout,
                                                        Source& source, StepContext& step_context,
                                                        QueryContext& context, uint64_t workers,
                                                        const std::vector<Kind>& kinds,
                                                        const ResidentCodesOf& resident) {
  Result<std::vector<Kind>> input_kinds = probe_agg_input_kinds(layout, kinds);
  if (!input_kinds) return std::move(input_kinds).error();
  if (choice.road == GroupSinkRoad::Partitioned) {
    const GroupPartLayout part_layout{&layout, std::move(input_kinds).value()};
    return run_pipeline_group_part(source, step_context, context, workers, part_layout);
  }
  const uint64_t tasks = std::clamp<uint64_t>(workers, 1, std::max<uint64_t>(source.morsel_count(), 1));
  if (vec_part_folds_tasks(choice, group_source_rows(source), tasks)) {
    GroupVecPlan plan = make_group_vec_plan(layout.key_inputs, clone_agg_specs(layout.aggs), layout.key_kinds,
                                            chosen_agg_kernels(choice), std::nullopt, *step_context.op_counters);
    plan.merge_partitions = choice.partitions;
    plan.resident_codes = resident();
    return run_pipeline_group_dense(source, step_context, context, workers, plan, nullptr);
  }
  GroupVecPartPlan plan =
      make_group_vec_part_plan(layout.key_inputs, clone_agg_specs(layout.aggs), layout.key_kinds,
                               std::move(input_kinds).value(), chosen_agg_kernels(choice), choice.partitions,
                               *step_context.op_counters);
  plan.resident_codes = resident();
  return run_pipeline_group_vec(source, step_context, context, workers, plan);
}

// The sorted sink's run over the single key that arrives in order.
Result<std::vector<CellRef>> run_sorted_group_sink(const GroupSinkChoice& choice, const GroupSinkLayout& layout,
                                                   Source& source, StepContext& step_context, QueryContext& context,
                                                   uint64_t workers) {
  SortedGroupPlan plan;
  plan.key = layout.key_inputs.front();
  plan.key_kind = layout.key_kinds.front();
  plan.aggs = clone_agg_specs(layout.aggs);
  for (const AggSpec& agg : plan.aggs) plan.result_kinds.push_back(agg.kind);
  plan.kernels = chosen_agg_kernels(choice);
  plan.op_counters = step_context.op_counters;
  return run_pipeline_group_sorted(source, step_context, context, workers, plan);
}

// Runs the chosen group-by sink; `watch`, when given, follows the compact road's tables. The
// vectorised roads read the columns `resident` gives as codes.
Result<std::vector<CellRef>> run_chosen_group_sink(const GroupSinkChoice& choice, const GroupSinkLayout& layout,
                                                   Source& source, StepContext& step_context, QueryContext& context,
                                                   uint64_t workers, const std::vector<Kind>& kinds,
                                                   CompactGrowthWatch* watch,
                                                   const ResidentCodesOf& resident) {
  group_road_runs[static_cast<size_t>(choice.road)].fetch_add(1, std::memory_order_relaxed);
  switch (choice.road) {
    case GroupSinkRoad::VecCompact:
      return run_vec_compact_group_sink(choice, layout, source, step_context, context, workers, watch, resident);
    case GroupSinkRoad::Sorted:
      return run_sorted_group_sink(choice, layout, source, step_context, context, workers);
    case GroupSinkRoad::VecPartitioned:
    case GroupSinkRoad::Partitioned:
      return run_partitioned_group_sink(choice, layout, source, step_context, context, workers, kinds, resident);
    case GroupSinkRoad::Hash:
      break;
  }
  return run_pipeline_group_hash(source, step_context, context, workers, layout);
}

// Bytes reckoned per input row for each aggregate that keeps its values per group: a value of a
// median's chunk list, or a distinct value's chunk word and shared set slot (exec/side_store).
inline constexpr uint64_t GROUP_LIST_BYTES_PER_ROW = 32;

// Whether the group-by's state is estimated to outgrow `budget`: the groups the keys are estimated
// to make at a group's bytes each, plus every row's value for the aggregates that keep their values
// per group. A source whose rows fit the budget as groups needs no estimate.
bool group_estimate_outgrows(const PipelineSegment::GroupPayload& group, Source& source, StepContext& step_context,
                             uint64_t budget) {
  const uint64_t bytes = group_row_bytes(group.keys.size(), group.aggs.size());
  const uint64_t rows = group_source_rows(source);
  const uint64_t morsels = group_source_morsels(source);
  const uint64_t list_aggs =
      static_cast<uint64_t>(std::count_if(group.aggs.begin(), group.aggs.end(), holds_value_list));
  const uint64_t list_bytes = saturating_mul(rows, saturating_mul(list_aggs, GROUP_LIST_BYTES_PER_ROW));
  if (saturating_add(saturating_mul(rows, bytes), list_bytes) <= budget) return false;
  const GroupCountEstimate estimate = estimate_group_count(source, step_context, group.keys, 0);
  if (estimate.known == 0) return list_bytes > budget;
  return saturating_add(saturating_mul(scaled_group_estimate(estimate, morsels), bytes), list_bytes) > budget;
}

// Whether a keyed group-by goes to the eager group-by, whose groups spill to disk when they would
// outgrow the budget: when its state is estimated to outgrow the budget and, under a configured
// budget, also for every input below the parallel threshold (the eager serial route keeps the
// groups in the order of their first rows) and every one whose state is not estimated well within
// the budget (a quarter), so that a wrong estimate still leaves room.
bool group_goes_eager(const PipelineSegment::GroupPayload& group, Source& source, StepContext& step_context) {
  const uint64_t budget = memory_budget();
  if (runtime().memory_budget.load(std::memory_order_relaxed) == 0) {
    return group_estimate_outgrows(group, source, step_context, budget);
  }
  if (group_source_rows(source) < PARALLEL_ROW_THRESHOLD) return true;
  return group_estimate_outgrows(group, source, step_context, budget / 4);
}

// The share of the budget the compact road's tables may take together: the rest is left to the
// batches in flight and the result's columns.
inline constexpr uint64_t COMPACT_BUDGET_PARTS = 4;
inline constexpr uint64_t COMPACT_BUDGET_SHARE = 3;

// The workers the compact road runs on, at most `workers`: every worker's table may come to hold
// every group (or as many as its share of the rows makes), and their groups are merged once more,
// so that its state is the groups weighed by the workers that hold them. Fewer workers when that
// passes three quarters of the budget at the estimated groups; 0 when one worker does not fit
// either, and the eager group-by, which spills, takes the grouping instead.
uint64_t compact_road_workers(const PipelineSegment::GroupPayload& group, Source& source, StepContext& step_context,
                              uint64_t workers) {
  const uint64_t share = memory_budget() / COMPACT_BUDGET_PARTS * COMPACT_BUDGET_SHARE;
  const uint64_t bytes = group_row_bytes(group.keys.size(), group.aggs.size());
  const uint64_t rows = group_source_rows(source);
  if (saturating_mul(saturating_mul(rows, 2), bytes) <= share) return workers;
  const GroupCountEstimate estimate = estimate_group_count(source, step_context, group.keys, 0);
  if (estimate.known == 0) return workers;
  const uint64_t groups = std::min(rows, scaled_group_estimate(estimate, group_source_morsels(source)));
  auto held = [&](uint64_t count) {
    return saturating_mul(saturating_add(std::min(saturating_mul(count, groups), rows), groups), bytes);
  };
  uint64_t fitting = workers;
  while (fitting > 0 && held(fitting) > share) fitting = held(fitting / 2) > share ? fitting / 2 : fitting - 1;
  return fitting;
}

Result<std::vector<CellRef>> run_group_segment(const PipelineSegment::GroupPayload& group, Source& source,
                                               StepContext& step_context, QueryContext& context, uint64_t workers,
                                               const std::vector<Kind>& kinds, std::vector<std::string>& names,
                                               const ResidentCodesOf& resident) {
  std::vector<Program> keys;
  names.clear();
  for (NamedProgram& key : clone_named_programs(group.keys)) {
    names.push_back(key.name);
    keys.push_back(std::move(key.program));
  }
  if (keys.empty()) return run_keyless_segment(group.aggs, source, step_context, context, workers, kinds, names);
  for (const AggSpec& agg : group.aggs) names.push_back(agg.name);
  // Whether the compact road's tables, one per worker, fit; known once its road is chosen, which
  // needs the layout the eager group-by does not.
  std::optional<GroupSinkLayout> layout;
  std::optional<GroupSinkChoice> choice;
  const uint64_t all_workers = workers;
  bool eager = group_goes_eager(group, source, step_context);
  if (!eager) {
    std::vector<Program> layout_keys;
    for (NamedProgram& key : clone_named_programs(group.keys)) layout_keys.push_back(std::move(key.program));
    Result<GroupSinkLayout> built = build_group_sink_layout(std::move(layout_keys), clone_agg_specs(group.aggs), kinds,
                                                            *step_context.op_counters);
    if (!built) return std::move(built).error();
    layout = std::move(built).value();
    Result<GroupSinkChoice> chosen = choose_group_segment_sink(group, *layout, source, step_context, kinds);
    if (!chosen) return std::move(chosen).error();
    choice = std::move(chosen).value();
    if (choice->road == GroupSinkRoad::VecCompact && !choice->dense_range) {
      const uint64_t fitting = compact_road_workers(group, source, step_context, workers);
      eager = fitting == 0;
      if (!eager) workers = fitting;
      // Too few rows a group for a table per worker: one table on one worker.
      const uint64_t groups = choice->estimated_groups;
      if (groups != 0 && group_source_rows(source) / COMPACT_SHARED_ROWS_PER_GROUP < groups) workers = 1;
    }
  }
  if (!eager) {
    // A source read again for the eager group-by has its compact tables watched as they grow: the
    // road only knows whether its groups fit once it has met a share of them.
    CompactGrowthWatch watch;
    const bool watched = choice->road == GroupSinkRoad::VecCompact && !choice->dense_range &&
                         source.rereads_morsels() && !step_context.has_limit;
    if (watched) {
      watch.source_rows = group_source_rows(source);
      watch.budget = memory_budget();
    }
    const uint64_t blocks_done = context.blocks_done.load();
    const uint64_t rows_out = context.rows_out.load();
    Result<std::vector<CellRef>> grouped = run_chosen_group_sink(*choice, *layout, source, step_context, context,
                                                                 workers, kinds, watched ? &watch : nullptr, resident);
    if (grouped || !watch.outgrown.load()) return grouped;
    // The input is read once more from its start: the stopped run's progress is taken back.
    context.blocks_done.store(blocks_done);
    context.rows_out.store(rows_out);
  }
  GroupBySpec spec{kinds, {}, clone_agg_specs(group.aggs), context.stage.load(), context.stages.load()};
  for (size_t key = 0; key < keys.size(); ++key) spec.keys.push_back({names[key], std::move(keys[key])});
  StateCharge input_charge;
  Result<std::vector<CellRef>> input =
      run_pipeline_collect_group_input(source, step_context, context, all_workers, kinds, input_charge);
  if (!input) return std::move(input).error();
  return group_by_table(spec, std::move(input).value(), context);
}

// A group-by result cut by the sort and short slice of the next segment (which then does not run):
// the rows that segment would keep, or the result unchanged when the top-k declines.
Result<std::vector<CellRef>> fuse_group_topk(std::vector<CellRef> columns, const std::vector<std::string>& names,
                                             const PipelineSegment& next, bool& consumed_next) {
  const auto* sort = std::get_if<PipelineSegment::SortPayload>(&next.payload);
  if (next.kind != static_cast<uint8_t>(SegmentKind::Sort) || sort == nullptr || !sort->slice ||
      !next.map_items.empty()) {
    return columns;
  }
  const auto [offset, length] = *sort->slice;
  if (slice_end(offset, length, ~uint64_t{0}) > FUSED_TOPK_MAX_ROWS) return columns;
  std::optional<Result<std::vector<CellRef>>> cut = top_k_rows(columns, names, sort->keys, offset, length);
  if (!cut) return columns;
  if (*cut) consumed_next = true;
  return std::move(*cut);
}

// A segment that `is_group` accepted, on the sink its payload asks for; a keyed group-by also takes
// the following segment's sort and short slice when it can (`consumed_next`).
Result<std::vector<CellRef>> run_grouping_segment(const PipelineSegment& segment, const PipelineSegment* next,
                                                  bool& consumed_next, Source& source, StepContext& step_context,
                                                  QueryContext& context, uint64_t workers,
                                                  const std::vector<Kind>& kinds, std::vector<std::string>& names,
                                                  const ResidentCodesOf& resident) {
  if (const auto* aggregate = std::get_if<PipelineSegment::AggregatePayload>(&segment.payload)) {
    Result<std::vector<CellRef>> row = run_keyless_segment(aggregate->aggs, source, step_context, context, workers,
                                                           kinds, names);
    if (!row || !aggregate->post) return row;
    Result<NamedColumns> projected =
        eval_projection_over_table(NamedColumns{std::move(row).value(), std::move(names)}, 1, aggregate->post);
    if (!projected) return std::move(projected).error();
    names = std::move(projected->names);
    return std::move(projected->columns);
  }
  Result<std::vector<CellRef>> grouped = run_group_segment(std::get<PipelineSegment::GroupPayload>(segment.payload),
                                                            source, step_context, context, workers, kinds, names,
                                                            resident);
  if (!grouped || next == nullptr) return grouped;
  return fuse_group_topk(std::move(grouped).value(), names, *next, consumed_next);
}

// The sort segment's road: the top-k sink when a slice ending at most FUSED_TOPK_MAX_ROWS rows
// follows and the run has no row limit, else the sort of the whole input.
std::optional<TopKSpec> topk_road(const PipelineSegment::SortPayload& sort, const StepContext& step_context,
                                  const std::vector<Kind>& kinds, const std::vector<std::string>& names,
                                  uint64_t position, uint64_t segment_count) {
  if (!sort.slice || step_context.has_limit) return std::nullopt;
  const auto [offset, length] = *sort.slice;
  if (slice_end(offset, length, ~uint64_t{0}) > FUSED_TOPK_MAX_ROWS) return std::nullopt;
  return build_topk_spec(kinds, names, sort.keys, offset, length, position, segment_count);
}

// `row_sources` (empty: none) are the sort sink's: per output column, the text column its row
// numbers name.
Result<std::vector<CellRef>> run_sort_segment(const PipelineSegment::SortPayload& sort, std::optional<TopKSpec> topk,
                                              Source& source, StepContext& step_context, QueryContext& context,
                                              uint64_t workers, const std::vector<Kind>& kinds,
                                              const std::vector<std::string>& names, uint64_t position,
                                              uint64_t segment_count, std::vector<CellRef> row_sources) {
  if (topk) return run_pipeline_topk(source, step_context, context, workers, std::make_shared<const TopKSpec>(std::move(*topk)));
  const SortSinkSpec spec{sort.slice, kinds, names, sort.keys, position, segment_count, std::move(row_sources)};
  return run_pipeline_sort(source, step_context, context, workers, spec);
}

Result<std::vector<CellRef>> run_window_segment(const PipelineSegment::WindowPayload& window,
                                                std::optional<std::vector<CellRef>> resident, Source& source,
                                                StepContext& step_context, QueryContext& context, uint64_t workers,
                                                const std::vector<Kind>& kinds, std::vector<std::string>& names,
                                                uint64_t position, uint64_t segment_count) {
  const auto stage_op = [&window]() -> WindowStageOp {
    if (window.predicate) return WindowStageFilter{clone_expr(*window.predicate)};
    WindowStageProject project{{}, window.replace};
    for (const WindowColumn& column : window.columns) project.columns.push_back({column.name, clone_expr(column.expr)});
    return project;
  };
  const WindowSinkSpec spec{kinds, names, stage_op(), position, segment_count};
  names = window_output_names(window, names);
  if (resident) {
    context.blocks_done.fetch_add(source.morsel_count(), std::memory_order_relaxed);
    context.rows_out.fetch_add(resident->empty() ? 0 : resident->front()->lanes, std::memory_order_relaxed);
    return eval_window_columns(spec, std::move(*resident), context, effective_worker_count());
  }
  return run_pipeline_window(source, step_context, context, workers, spec);
}

// The sort sink's row sources for the plan's first segment, from those of the projected columns
// (`input_sources`, empty when none holds row numbers) through the segment's map stages, which
// sorts_chain_late found to only pass columns on.
std::vector<CellRef> sort_row_sources(const PhysicalPlan& plan, const PipelineSegment& segment,
                                      std::span<const CellRef> input_sources) {
  if (input_sources.empty()) return {};
  std::optional<std::vector<std::optional<uint64_t>>> trace =
      trace_passthrough_columns(plan.root.projection, flatten_items(segment.map_items));
  if (!trace) stop_unreachable("a late sort passes its columns through");
  std::vector<CellRef> sources;
  for (const std::optional<uint64_t>& position : *trace) {
    if (!position || *position >= input_sources.size()) stop_unreachable("a late sort passes its columns through");
    sources.push_back(input_sources[*position]);
  }
  return sources;
}

bool only_trailing_collects(const std::vector<PipelineSegment>& segments, size_t from) {
  return std::all_of(segments.begin() + static_cast<std::ptrdiff_t>(from), segments.end(), [](const auto& segment) {
    return segment.kind == static_cast<uint8_t>(SegmentKind::Collect) && segment.map_items.empty();
  });
}

}  // namespace

// The output of a plan whose map stages only rename or reorder every column of its input table:
// the table's own cells, counted as a run over a table source would count them, with no source
// built over the table; nothing when some output column is computed. The errors are the source's
// and the segment's.
std::optional<Result<DriverOutput>> pass_table_through(const PhysicalPlan& plan,
                                                       const std::vector<PipelineSegment>& segments,
                                                       const CellRef& input_table, QueryContext& context) {
  std::optional<std::vector<CellRef>> passed = passthrough_cells(plan, segments, input_table.get());
  if (!passed || !std::all_of(passed->begin(), passed->end(), [](const CellRef& c) { return bool(c); })) {
    return std::nullopt;
  }
  const PipelineSource& root = plan.root;
  Result<TableSourceShape> shape = table_source_shape({input_table}, root.projection);
  if (!shape) return Result<DriverOutput>(std::move(shape).error());
  start_segment_progress(context, 0, segments.size(), shape->morsel_count);
  Result<std::pair<std::vector<std::string>, std::vector<Kind>>> probed =
      probe_segment_schema(shape->kinds, root.projection, segments.front().map_items);
  if (!probed) return Result<DriverOutput>(std::move(probed).error());
  context.blocks_done.fetch_add(shape->morsel_count, std::memory_order_relaxed);
  context.rows_out.fetch_add(passed->empty() ? 0 : passed->front()->lanes, std::memory_order_relaxed);
  return Result<DriverOutput>(DriverOutput{std::move(*passed), std::move(probed->first)});
}

Result<DriverOutput> run_segments(Source& first_source, const std::vector<PipelineSegment>& segments,
                                  const PhysicalPlan& plan, uint64_t workers, QueryContext& context,
                                  const Cell* input_table, std::span<const CellRef> input_sources) {
  const PipelineSource& root = plan.root;
  Source* source = &first_source;
  std::unique_ptr<TableSource> segment_source;
  DriverOutput current{{}, root.projection};
  for (size_t position = 0; position < segments.size(); ++position) {
    const PipelineSegment& segment = segments[position];
    const bool first = position == 0;
    start_segment_progress(context, position, segments.size(), source->morsel_count());
    if (!first && segment.kind == static_cast<uint8_t>(SegmentKind::Collect) && segment.map_items.empty()) break;
    const bool group = is_group(segment);
    const auto* sort = std::get_if<PipelineSegment::SortPayload>(&segment.payload);
    const auto* window = std::get_if<PipelineSegment::WindowPayload>(&segment.payload);
    if ((segment.kind == static_cast<uint8_t>(SegmentKind::Group) ||
         segment.kind == static_cast<uint8_t>(SegmentKind::Aggregate)) && !group) {
      return not_supported(sink_operation(segment.kind));
    }

    // Columns the map stages only rename or reorder are the table's own cells (all of them are
    // handed back by pass_table_through before a source is built).
    std::optional<std::vector<CellRef>> passed;
    if (first) passed = passthrough_cells(plan, segments, input_table);
    Result<std::pair<std::vector<std::string>, std::vector<Kind>>> probed =
        probe_segment_schema(source->kinds(), current.names, segment.map_items);
    if (!probed) return std::move(probed).error();
    auto [names, kinds] = std::move(probed).value();

    OpCounters counters;
    bool consumed_next = false;
    StepContext step_context;
    step_context.has_limit = first && root.row_limit.has_value();
    step_context.limit.store(first ? root.row_limit.value_or(0) : 0, std::memory_order_relaxed);
    if (first) step_context.predicates = root.predicates;
    step_context.map_steps = segment.map_items;
    step_context.input_names = current.names;
    step_context.op_counters = &counters;
    std::optional<TopKSpec> topk;
    if (sort != nullptr) topk = topk_road(*sort, step_context, kinds, names, position, segments.size());
    // Selections reach the top-k sink when no map step needs the rows compacted.
    step_context.compact = !topk || std::any_of(segment.map_items.begin(), segment.map_items.end(),
                                                [](const auto& steps) { return !steps.empty(); });
    Result<std::vector<CellRef>> columns =
        group    ? run_grouping_segment(segment, position + 1 < segments.size() ? &segments[position + 1] : nullptr,
                                        consumed_next, *source, step_context, context, workers, kinds, names,
                                        [&] {
                                          return first ? resident_group_codes(plan, segment, input_table)
                                                       : std::vector<ResidentColumnCodes>();
                                        })
        : sort   ? run_sort_segment(*sort, std::move(topk), *source, step_context, context, workers, kinds, names,
                                    position, segments.size(),
                                    first ? sort_row_sources(plan, segment, input_sources) : std::vector<CellRef>())
        : window ? run_window_segment(*window,
                                      first ? resident_window_input(plan, segment, input_table, kinds) : std::nullopt,
                                      *source, step_context, context, workers, kinds, names, position,
                                      segments.size())
                 : run_pipeline_collect_table(*source, step_context, context, workers, kinds);
    if (!columns) return std::move(columns).error();
    for (size_t index = 0; passed && index < passed->size() && index < columns->size(); ++index) {
      if ((*passed)[index]) (*columns)[index] = std::move((*passed)[index]);
    }
    if (segment.kind == static_cast<uint8_t>(SegmentKind::Slice)) {
      const auto& slice = std::get<PipelineSegment::SlicePayload>(segment.payload);
      columns = slice_columns(std::move(columns).value(), slice.offset, slice.length);
      if (!columns) return std::move(columns).error();
    }
    current = DriverOutput{std::move(columns).value(), std::move(names)};
    if (consumed_next) ++position;
    if (only_trailing_collects(segments, position + 1)) break;

    // The output becomes the resident table the next segment reads.
    std::vector<std::string_view> table_names(current.names.begin(), current.names.end());
    KernelResult<CellRef> table = table_from_columns(table_names, current.columns);
    if (!table) return EngineError(table.error());
    Result<std::unique_ptr<TableSource>> next = build_table_source({std::move(table).value()}, current.names);
    if (!next) return std::move(next).error();
    segment_source = std::move(next).value();
    source = segment_source.get();
  }
  return current;
}

namespace {

// The input of a union: each input run on its own, in order, and each column joined across them.
// The inputs have equal schemas; the names are the first input's.
Result<CellRef> run_union_inputs(const std::vector<PhysicalPlan>& inputs, QueryContext& context) {
  std::vector<DriverOutput> outputs;
  for (const PhysicalPlan& input : inputs) {
    Result<DriverOutput> output = drive_pipeline(input, context);
    if (!output) return std::move(output).error();
    outputs.push_back(std::move(output).value());
  }
  const std::vector<std::string>& names = outputs.front().names;
  std::vector<CellRef> columns;
  for (size_t position = 0; position < names.size(); ++position) {
    std::vector<CellRef> parts;
    for (const DriverOutput& output : outputs) {
      if (position >= output.columns.size()) stop_index_out_of_bounds(position, output.columns.size());
      parts.push_back(output.columns[position]);
    }
    KernelResult<CellRef> joined = concat_columns(std::move(parts));
    if (!joined) return EngineError(joined.error());
    columns.push_back(std::move(joined).value());
  }
  return named_table(names, std::move(columns));
}

// Per column of a join's input, the text column whose rows the column's row numbers name, or none
// for a column that holds its own values; an empty list holds none.
using ChainSources = std::vector<CellRef>;

// One side of a join in a chain of in-memory joins.
struct ChainColumns {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
  ChainSources sources;
};

Result<DriverOutput> drive_plan(const PhysicalPlan& plan, QueryContext& context, ChainSources* sources);

// Row numbers 0 .. rows - 1 in whole blocks.
CellRef row_number_column(uint64_t rows) {
  BlockVector<CellRef> blocks;
  for (uint64_t start = 0; start < rows; start += BLOCK_LANES) {
    blocks.push_back(make_sequence_cell(static_cast<int64_t>(start), 1, std::min(BLOCK_LANES, rows - start)));
  }
  return column_from_pieces(Kind::Int, std::move(blocks), rows, false);
}

// The columns at `positions` that hold row numbers gathered from their text columns at those rows,
// on the join's workers.
void resolve_chain_columns(ChainColumns& side, std::span<const size_t> positions) {
  for (size_t position : positions) {
    if (!side.sources[position]) continue;
    side.columns[position] =
        gather_numbered_rows(side.columns[position].get(), side.sources[position].get(), parallel_join_workers());
    side.sources[position] = CellRef();
  }
}

// The side's text columns that are not among `keys` carried as row numbers into themselves, so
// that the joins after this one move four-byte numbers and the last one gathers the text once.
// Each column has row numbers of its own, so that a table that passes its columns through tells
// them apart by their cells.
void defer_text_columns(ChainColumns& side, const std::vector<std::string>& keys) {
  for (size_t position = 0; position < side.columns.size(); ++position) {
    if (side.sources[position] || side.columns[position]->kind != Kind::Str ||
        std::find(keys.begin(), keys.end(), side.names[position]) != keys.end()) {
      continue;
    }
    side.sources[position] = std::move(side.columns[position]);
    side.columns[position] = row_number_column(side.sources[position]->lanes);
  }
}

// A join input's columns, with the sources of a chain below it when there is one.
ChainColumns chain_side(DriverOutput&& output, ChainSources&& sources) {
  sources.resize(output.columns.size());
  return ChainColumns{std::move(output.columns), std::move(output.names), std::move(sources)};
}

// Keeps of both sides only the columns the join's output needs: its keys, the columns whose output
// names are `wanted`, and a left column whose name a kept right column's output name carries
// suffixed, so that every output keeps its name.
void keep_wanted_columns(ChainColumns& left, ChainColumns& right, const NamePairs& on,
                         std::span<const std::string> wanted) {
  const auto listed = [](std::span<const std::string> names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::vector<std::string> left_kept, right_kept;
  for (const auto& [left_key, right_key] : on) {
    left_kept.push_back(left_key);
    right_kept.push_back(right_key);
  }
  const std::vector<std::string> right_keys = right_kept;
  for (const std::string& name : right.names) {
    if (listed(right_keys, name)) continue;
    const bool suffixed = listed(left.names, name);
    if (!listed(wanted, suffixed ? std::string(name).append(JOIN_RIGHT_SUFFIX) : name)) continue;
    right_kept.push_back(name);
    if (suffixed) left_kept.push_back(name);
  }
  for (const std::string& name : left.names) {
    if (listed(wanted, name)) left_kept.push_back(name);
  }
  const auto keep = [&listed](ChainColumns& side, std::span<const std::string> kept) {
    ChainColumns narrowed;
    for (size_t position = 0; position < side.columns.size(); ++position) {
      if (!listed(kept, side.names[position])) continue;
      narrowed.columns.push_back(std::move(side.columns[position]));
      narrowed.names.push_back(std::move(side.names[position]));
      narrowed.sources.push_back(std::move(side.sources[position]));
    }
    side = std::move(narrowed);
  };
  keep(left, left_kept);
  keep(right, right_kept);
}

// A join of a chain: the right input runs first, then the left (each a full driver run of its
// own), and the hash join pairs them; a slice that opens the plan bounds the rows the join has to
// produce. A left input that is itself a join hands its text columns on as row numbers when it
// only passes the join's columns through: then, unless this join is the chain's `last`, the right
// side's text columns of an inner join go on as row numbers too, and the last join gathers every
// text column once from the rows the chain composed, unless `gather` is false: a sort above the
// chain then gathers them in its order. A key reads its own text. The last join outputs only its
// keys and the columns `wanted` by the plan above it (keep_wanted_columns).
Result<ChainColumns> run_chain_join(const PipelineSource::Join& join, std::optional<uint64_t> row_hint, bool last,
                                    std::span<const std::string> wanted, QueryContext& context, bool gather = true) {
  Result<DriverOutput> right_output = drive_pipeline(*join.right, context);
  if (!right_output) return std::move(right_output).error();
  ChainSources left_sources;
  Result<DriverOutput> left_output = drive_plan(*join.left, context, &left_sources);
  if (!left_output) return std::move(left_output).error();
  ChainColumns left = chain_side(std::move(left_output).value(), std::move(left_sources));
  ChainColumns right = chain_side(std::move(right_output).value(), {});
  if (last) keep_wanted_columns(left, right, join.on, wanted);
  std::vector<std::string> left_keys, right_keys;
  std::vector<size_t> key_positions;
  for (const auto& [left_key, right_key] : join.on) {
    left_keys.push_back(left_key);
    right_keys.push_back(right_key);
    const auto found = std::find(left.names.begin(), left.names.end(), left_key);
    if (found != left.names.end()) key_positions.push_back(static_cast<size_t>(found - left.names.begin()));
  }
  resolve_chain_columns(left, key_positions);
  const bool deferred = std::any_of(left.sources.begin(), left.sources.end(), [](const CellRef& c) { return bool(c); });
  const bool defers_right = !last && join.kind == JoinKind::Inner;
  if (defers_right) defer_text_columns(right, right_keys);

  const JoinSide left_side{left.columns, left.names};
  const JoinSide right_side{right.columns, right.names};
  Result<JoinOutput> joined = execute_join(left_side, right_side, join.on, join.kind, row_hint, context);
  if (!joined) return std::move(joined).error();
  ChainColumns out{std::move(joined->columns), std::move(joined->names), {}};
  if (!deferred && !defers_right) {
    out.sources.resize(out.columns.size());
    return out;
  }
  // The output is every left column, then for inner and left joins the right columns that are
  // not right keys.
  out.sources = left.sources;
  if (join.kind == JoinKind::Inner || join.kind == JoinKind::Left) {
    size_t next = 0;
    for (const GatherColumnSpec& spec : join_gather_specs(left_side, right_side, join.on)) {
      if (spec.side != GatherSide::Right) continue;
      while (next < right.columns.size() && right.columns[next].get() != spec.column.get()) ++next;
      if (next == right.columns.size()) stop_unreachable("join output columns follow their inputs");
      out.sources.push_back(right.sources[next++]);
    }
  }
  if (out.sources.size() != out.columns.size()) stop_unreachable("join output columns follow their inputs");
  if (last && gather) {
    std::vector<size_t> all(out.columns.size());
    for (size_t position = 0; position < all.size(); ++position) all[position] = position;
    resolve_chain_columns(out, all);
  }
  return out;
}

// Whether the plan hands its join's columns back as they are (passthrough_cells): a row-number
// column then reaches the join above as it left the join below.
bool passes_join_through(const PhysicalPlan& plan) {
  const PipelineSource& root = plan.root;
  if (root.row_limit || !root.predicates.empty()) return false;
  const std::vector<PipelineSegment> segments = group_into_segments(plan.stages);
  if (segments.size() != 1 || segments[0].kind != static_cast<uint8_t>(SegmentKind::Collect)) return false;
  std::optional<std::vector<std::optional<uint64_t>>> trace =
      trace_passthrough_columns(root.projection, flatten_items(segments[0].map_items));
  return trace && std::all_of(trace->begin(), trace->end(), [](const auto& position) { return position.has_value(); });
}

// The table of an as-of join input: right input first, then left, then the as-of join.
Result<CellRef> run_asof_input(const PipelineSource::Asof& asof, QueryContext& context) {
  Result<DriverOutput> right = drive_pipeline(*asof.right, context);
  if (!right) return std::move(right).error();
  Result<DriverOutput> left = drive_pipeline(*asof.left, context);
  if (!left) return std::move(left).error();
  KernelResult<JoinOutput> joined =
      execute_asof_join(JoinSide{left->columns, left->names}, JoinSide{right->columns, right->names}, asof.left_on,
                        asof.right_on, asof.by, asof.strategy, asof.tolerance, context);
  if (!joined) return EngineError(joined.error());
  return named_table(joined->names, std::move(joined->columns));
}

// A native table's projected columns, cut to the block slice a pushed-down limit or slice asked for.
// The distinct-value sketches give the columns' cardinality hints, and without a slice the block
// indexes let equality and is_in predicates skip blocks; a statistic that cannot be read is simply
// not used.
Result<std::unique_ptr<TableSource>> prepare_native_source(const PipelineSource& root,
                                                           const PipelineSource::Native& native) {
  Result<CellRef> table = materialize_scan_source(root, root.projection);
  if (!table) return std::move(table).error();
  Result<std::unique_ptr<TableSource>> source = build_table_source({std::move(table).value()}, root.projection);
  if (!source) return source;
  if (Result<std::vector<std::optional<double>>> hints = estimate_distinct_from_sketch(native.path, root.projection)) {
    (*source)->cardinality_hints = std::move(hints).value();
  }
  if (!native.block_slice) {
    if (Result<std::vector<std::shared_ptr<const BlockIndex>>> indexes = load_block_indexes(native.path, root.projection)) {
      attach_block_index(**source, std::move(indexes).value());
    }
  }
  return source;
}

// A row limit is consumed in morsel order, which only a single task keeps.
uint64_t plan_worker_count(const PhysicalPlan& plan) { return plan.root.row_limit ? 1 : effective_worker_count(); }

// Whether the plan opens with a sort of its join's columns as they are, without a slice: the text a
// chain of joins carries as row numbers then reaches the sort so, and is gathered in sorted order.
bool sorts_chain_late(const PhysicalPlan& plan, const std::vector<PipelineSegment>& segments) {
  const PipelineSource& root = plan.root;
  if (!std::holds_alternative<PipelineSource::Join>(root.source) || root.row_limit || !root.predicates.empty()) {
    return false;
  }
  const auto* sort = std::get_if<PipelineSegment::SortPayload>(&segments.front().payload);
  if (sort == nullptr || sort->slice) return false;
  std::optional<std::vector<std::optional<uint64_t>>> trace =
      trace_passthrough_columns(root.projection, flatten_items(segments.front().map_items));
  return trace && std::all_of(trace->begin(), trace->end(), [](const auto& position) { return position.has_value(); });
}

// The plan's input when it is one table in memory: a resident table as it is, a union's inputs run
// and joined, a join's or an as-of join's result; none for a file or dataset scan.
// `sources`, when given, takes the chain sources of a join's table that passes its columns through
// (run_chain_join); a join's table then keeps its text as row numbers. `sorted_sources`, when given,
// takes them instead for a sort over the chain (sorts_chain_late), one per projected column, and
// the last join leaves the text as row numbers too.
Result<std::optional<CellRef>> input_table_of(const PhysicalPlan& plan, QueryContext& context,
                                              ChainSources* sources = nullptr, ChainSources* sorted_sources = nullptr) {
  const PipelineSource& root = plan.root;
  const auto wrap = [](Result<CellRef> table) -> Result<std::optional<CellRef>> {
    if (!table) return std::move(table).error();
    return std::optional<CellRef>(std::move(table).value());
  };
  if (const auto* table = std::get_if<PipelineSource::Table>(&root.source)) return std::optional<CellRef>(table->table);
  if (const auto* union_input = std::get_if<PipelineSource::Union>(&root.source)) {
    return wrap(run_union_inputs(union_input->inputs, context));
  }
  if (const auto* join = std::get_if<PipelineSource::Join>(&root.source)) {
    // A chain of joins over a large scan streams the scan through every join in one run.
    Result<std::optional<DriverOutput>> streamed =
        run_stream_join(*join->left, *join->right, join->on, join->kind, context, plan_worker_count(plan));
    if (!streamed) return std::move(streamed).error();
    if (*streamed) return wrap(named_table((*streamed)->names, std::move((*streamed)->columns)));
    const bool inner = sources != nullptr && passes_join_through(plan);
    Result<ChainColumns> joined =
        run_chain_join(*join, join_row_hint(plan), !inner, root.projection, context, sorted_sources == nullptr);
    if (!joined) return std::move(joined).error();
    if (inner) *sources = std::move(joined->sources);
    if (sorted_sources != nullptr &&
        std::any_of(joined->sources.begin(), joined->sources.end(), [](const CellRef& c) { return bool(c); })) {
      for (const std::string& name : root.projection) {
        const auto found = std::find(joined->names.begin(), joined->names.end(), name);
        sorted_sources->push_back(found == joined->names.end() ? CellRef()
                                                               : joined->sources[static_cast<size_t>(found - joined->names.begin())]);
      }
    }
    return wrap(named_table(joined->names, std::move(joined->columns)));
  }
  if (const auto* asof = std::get_if<PipelineSource::Asof>(&root.source)) return wrap(run_asof_input(*asof, context));
  return std::optional<CellRef>();
}

// The input table as a source. A group-by over it takes, as the cardinality hint of each text key
// whose blocks all code into one dictionary (a native file's column), or that an earlier query
// interned, the dictionary's entries: at least as many as the key's distinct strings, and no more
// for a column that was coded whole. A native file's sketch hints its columns in the same way, and
// the group-count estimate then reads no rows.
Result<std::unique_ptr<Source>> prepare_table_source(const PhysicalPlan& plan,
                                                     const std::vector<PipelineSegment>& segments, CellRef table) {
  const Cell* input_table = table.get();
  Result<std::unique_ptr<TableSource>> source = build_table_source({std::move(table)}, plan.root.projection);
  if (!source) return std::move(source).error();
  if (segments.empty()) return std::unique_ptr<Source>(std::move(source).value());
  std::vector<std::optional<double>>& hints = (*source)->cardinality_hints;
  for (const auto& [column, cell] : group_key_table_columns(plan, segments.front(), input_table)) {
    const Cell* dictionary = shared_global_dictionary(cell);
    if (dictionary == nullptr) {
      const std::shared_ptr<const ResidentTextCodes> codes = interned_text_codes(cell);
      if (codes == nullptr) continue;
      dictionary = codes->dictionary.get();
    }
    if (hints.size() <= column) hints.resize(column + 1);
    hints[column] = static_cast<double>(dictionary->lanes);
  }
  return std::unique_ptr<Source>(std::move(source).value());
}

// The plan's input as a source: `input_table`, the plan's input table (input_table_of), as it is
// when there is one; else a CSV file read morsel by morsel, Parquet files one row group per morsel
// with columns decoded when a stage first reads them, a native table or a dataset's segments read
// whole.
Result<std::unique_ptr<Source>> prepare_source(const PhysicalPlan& plan, std::optional<CellRef> input_table) {
  const PipelineSource& root = plan.root;
  if (input_table) return build_table_source({std::move(*input_table)}, root.projection);
  if (const auto* native = std::get_if<PipelineSource::Native>(&root.source)) return prepare_native_source(root, *native);
  if (const auto* parquet = std::get_if<PipelineSource::Parquet>(&root.source)) {
    // Every projected name is one of the scan's fields, with the kind the plan was built with;
    // a missing one is refused before any file is opened.
    Schema wanted;
    for (const std::string& name : root.projection) {
      const Field* field = find_field(parquet->source_fields, name);
      if (field == nullptr) return EngineError::type();
      wanted.push_back(*field);
    }
    return open_parquet_source(parquet->path, wanted, parquet->bounds);
  }
  if (const auto* csv = std::get_if<PipelineSource::Csv>(&root.source)) {
    return open_csv_source(csv->path, csv->options, csv->source_fields, root.projection, csv->row_cap);
  }
  const auto& dataset = std::get<PipelineSource::Dataset>(root.source);
  Result<DatasetScan> scan = scan_dataset_segments(dataset.path, dataset.source_fields, dataset.dataset_value,
                                                   dataset.bounds, root.projection);
  if (!scan) return std::move(scan).error();
  Result<std::unique_ptr<TableSource>> source = build_table_source(scan->parts, root.projection);
  if (!source) return std::move(source).error();
  if (std::any_of(scan->distinct_hints.begin(), scan->distinct_hints.end(), [](const auto& hint) { return hint.has_value(); })) {
    (*source)->cardinality_hints = std::move(scan->distinct_hints);
  }
  attach_dataset_block_indexes(**source, scan->segment_indexes);
  return source;
}

}  // namespace

std::optional<uint64_t> join_row_hint(const PhysicalPlan& plan) {
  const PipelineSource& root = plan.root;
  if (root.row_limit || !root.predicates.empty() || plan.stages.empty()) return std::nullopt;
  const auto* slice = std::get_if<Stage::Slice>(&plan.stages.front().stage);
  if (slice == nullptr) return std::nullopt;
  uint64_t end = 0;
  if (__builtin_add_overflow(slice->offset, slice->length, &end)) return std::nullopt;
  return end;
}

Result<std::unique_ptr<Source>> prepare_plan_source(const PhysicalPlan& plan, QueryContext& context) {
  Result<std::optional<CellRef>> input_table = input_table_of(plan, context);
  if (!input_table) return std::move(input_table).error();
  return prepare_source(plan, std::move(input_table).value());
}

Result<std::optional<DriverOutput>> run_single_stage_plan(const PhysicalPlan& plan, QueryContext& context) {
  Result<std::optional<StatisticsAnswer>> answer = aggregate_from_parquet_statistics(plan);
  if (!answer) return std::move(answer).error();
  if (!*answer) return std::optional<DriverOutput>();
  start_segment_progress(context, 0, 1, 0);
  const auto& aggregate = std::get<Stage::Aggregate>(plan.stages.front().stage);
  Result<NamedColumns> projected =
      eval_projection_over_table(NamedColumns{std::move((*answer)->columns), std::move((*answer)->names)}, 1,
                                 aggregate.post);
  if (!projected) return std::move(projected).error();
  context.rows_out.fetch_add(1, std::memory_order_relaxed);
  return std::optional<DriverOutput>(DriverOutput{std::move(projected->columns), std::move(projected->names)});
}

namespace {

Result<DriverOutput> drive_plan(const PhysicalPlan& plan, QueryContext& context, ChainSources* sources) {
  if (plan.stages.size() == 1) {
    Result<std::optional<DriverOutput>> answered = run_single_stage_plan(plan, context);
    if (!answered) return std::move(answered).error();
    if (*answered) return std::move(**answered);
  }
  const std::vector<PipelineSegment> segments = group_into_segments(plan.stages);
  const uint64_t workers = plan_worker_count(plan);
  if (std::optional<Result<DriverOutput>> fetched = run_topk_late_fetch(plan, context, workers)) {
    return std::move(*fetched);
  }
  if (std::optional<Result<DriverOutput>> counted = run_left_join_count(plan, context)) return std::move(*counted);
  if (std::holds_alternative<PipelineSource::Join>(plan.root.source)) {
    Result<std::optional<DriverOutput>> aggregated = run_chain_aggregate(plan, context, workers);
    if (!aggregated) return std::move(aggregated).error();
    if (*aggregated) return std::move(**aggregated);
  }
  // A plan that only renames or reorders the input table's columns hands them back as they are.
  ChainSources table_sources;
  ChainSources sorted_sources;
  Result<std::optional<CellRef>> input_table =
      input_table_of(plan, context, sources ? &table_sources : nullptr,
                     sources == nullptr && sorts_chain_late(plan, segments) ? &sorted_sources : nullptr);
  if (!input_table) return std::move(input_table).error();
  const CellRef table = input_table->value_or(CellRef());
  std::optional<Result<DriverOutput>> run;
  if (table) run = pass_table_through(plan, segments, table, context);
  if (!run) {
    Result<std::unique_ptr<Source>> source =
        table ? prepare_table_source(plan, segments, table) : prepare_source(plan, std::move(*input_table));
    if (!source) return std::move(source).error();
    run.emplace(run_segments(**source, segments, plan, workers, context, table.get(), sorted_sources));
  }
  Result<DriverOutput> output = std::move(*run);
  if (!output || table_sources.empty()) return output;
  // The table's cells come back as they are; each keeps its source.
  const std::vector<CellRef> cells = table_columns_range(table.get(), 0, table_sources.size());
  for (const CellRef& column : output->columns) {
    const auto found = std::find_if(cells.begin(), cells.end(), [&](const CellRef& c) { return c.get() == column.get(); });
    if (found == cells.end()) stop_unreachable("a passed-through join table keeps its cells");
    sources->push_back(table_sources[static_cast<size_t>(found - cells.begin())]);
  }
  return output;
}

}  // namespace

Result<DriverOutput> drive_pipeline(const PhysicalPlan& plan, QueryContext& context) {
  return drive_plan(plan, context, nullptr);
}

}  // namespace tarvik
