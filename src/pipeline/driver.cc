#include "pipeline/driver.h"

#include "kernels/table.h"
#include "pipeline/eval.h"
#include "pipeline/source/table.h"
#include "pipeline/worker.h"
#include "runtime.h"

namespace tarvik {

namespace {

inline constexpr const char* SOURCE_COLUMNS_RESOLVE = "source columns resolve by name";

// The sinks other than the plain collect, by segment kind, for the message of sinks not run yet.
std::string_view sink_operation(uint8_t kind) {
  switch (static_cast<SegmentKind>(kind)) {
    case SegmentKind::Group: return "group_by";
    case SegmentKind::Aggregate: return "aggregate";
    case SegmentKind::Sort: return "sort";
    case SegmentKind::Slice: return "slice";
    default: return "window";
  }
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
  PipelineWorkerEnv env{source, step_context, context};
  std::optional<BlockVector<uint8_t>> keep_map = source.prune_morsels(step_context.predicates);
  const auto task = [&](PipelineTasks<ChunkList>& tasks, uint64_t index) {
    pipeline_worker_collect_table(env, tasks, index);
  };
  const auto finish = [&](BlockVector<ChunkList> chunk_lists) -> Result<std::vector<CellRef>> {
    return assemble_table_sink(kinds, std::move(chunk_lists));
  };
  return run_pipeline_tasks<ChunkList>(source.morsel_count(), keep_map ? std::move(*keep_map) : BlockVector<uint8_t>{},
                                       MorselDivision::Claiming, workers, task, finish);
}

Result<DriverOutput> run_segments(Source& source, const std::vector<PipelineSegment>& segments,
                                  const PhysicalPlan& plan, uint64_t workers, QueryContext& context) {
  const PipelineSource& root = plan.root;
  const auto* table = std::get_if<PipelineSource::Table>(&root.source);
  // Only the plain-collect segment runs so far: the first segment must be the last.
  const PipelineSegment& segment = segments.front();
  if (segment.kind != static_cast<uint8_t>(SegmentKind::Collect)) return not_supported(sink_operation(segment.kind));
  start_segment_progress(context, 0, segments.size(), source.morsel_count());

  Result<std::pair<std::vector<std::string>, std::vector<Kind>>> probed =
      probe_segment_schema(source.kinds(), root.projection, segment.map_items);
  if (!probed) return std::move(probed).error();
  auto [names, kinds] = std::move(probed).value();

  // Columns the map stages only rename or reorder are the table's own cells.
  std::vector<CellRef> passed;
  if (table != nullptr && !root.row_limit && root.predicates.empty()) {
    if (auto trace = trace_passthrough_columns(root.projection, flatten_items(segment.map_items))) {
      passed = resolve_passthrough_columns(table->table.get(), root.projection, *trace);
      const bool all_passed = std::all_of(passed.begin(), passed.end(), [](const CellRef& c) { return bool(c); });
      if (all_passed) {
        context.blocks_done.fetch_add(source.morsel_count(), std::memory_order_relaxed);
        context.rows_out.fetch_add(passed.empty() ? 0 : passed[0]->lanes, std::memory_order_relaxed);
        return DriverOutput{std::move(passed), std::move(names)};
      }
    }
  }

  OpCounters counters;
  StepContext step_context;
  step_context.has_limit = root.row_limit.has_value();
  step_context.limit.store(root.row_limit.value_or(0), std::memory_order_relaxed);
  step_context.predicates = root.predicates;
  step_context.map_steps = segment.map_items;
  step_context.input_names = root.projection;
  step_context.compact = true;
  step_context.op_counters = &counters;
  Result<std::vector<CellRef>> columns = run_pipeline_collect_table(source, step_context, context, workers, kinds);
  if (!columns) return std::move(columns).error();
  for (size_t index = 0; index < passed.size() && index < columns->size(); ++index) {
    if (passed[index]) (*columns)[index] = std::move(passed[index]);
  }
  return DriverOutput{std::move(columns).value(), std::move(names)};
}

Result<DriverOutput> drive_pipeline(const PhysicalPlan& plan, QueryContext& context) {
  const std::vector<PipelineSegment> segments = group_into_segments(plan.stages);
  // A row limit is consumed in morsel order, which only a single task keeps.
  const uint64_t workers = plan.root.row_limit ? 1 : effective_worker_count();
  const auto* table = std::get_if<PipelineSource::Table>(&plan.root.source);
  if (table == nullptr) return not_supported("source");
  Result<std::unique_ptr<TableSource>> source = build_table_source({table->table}, plan.root.projection);
  if (!source) return std::move(source).error();
  return run_segments(**source, segments, plan, workers, context);
}

}  // namespace tarvik
