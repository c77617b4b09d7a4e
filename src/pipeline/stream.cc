#include "pipeline/stream.h"

#include <memory>
#include <string>
#include <vector>

#include "io/native_write.h"
#include "kernels/table.h"
#include "pipeline/driver.h"
#include "pipeline/segments.h"
#include "pipeline/sinks/native.h"
#include "pipeline/source/csv.h"
#include "pipeline/source/table.h"

namespace tarvik {

namespace {

inline constexpr const char* MAP_ONLY_CHECKED = "map_only checked above";

bool is_streamed_input(const PipelineSource& root) {
  return std::holds_alternative<PipelineSource::Csv>(root.source) ||
         std::holds_alternative<PipelineSource::Table>(root.source);
}

// The scan's input as a source read morsel by morsel: a CSV file from its mapping, a table from
// its cells.
Result<std::unique_ptr<Source>> prepare_stream_source(const PipelineSource& root) {
  if (const auto* csv = std::get_if<PipelineSource::Csv>(&root.source)) {
    Result<std::unique_ptr<CsvSource>> source =
        open_csv_source(csv->path, csv->options, csv->source_fields, root.projection, csv->row_cap);
    if (!source) return std::move(source).error();
    return std::unique_ptr<Source>(std::move(source).value());
  }
  const auto& table = std::get<PipelineSource::Table>(root.source);
  Result<std::unique_ptr<TableSource>> source = build_table_source({table.table}, root.projection);
  if (!source) return std::move(source).error();
  return std::unique_ptr<Source>(std::move(source).value());
}

// Every morsel in index order through the stage step into the sink, on the calling thread, then
// the sink's finish. A failure drops the sink, which removes its temporary directory.
Result<void> run_map_only_to_native(const PhysicalPlan& plan, std::string_view path, QueryContext& context) {
  const PipelineSource& root = plan.root;
  Result<std::unique_ptr<Source>> prepared = prepare_stream_source(root);
  if (!prepared) return std::move(prepared).error();
  Source& source = **prepared;

  std::vector<std::vector<MapStep>> map_steps;
  for (const Stage& stage : plan.stages) {
    const auto* map = std::get_if<Stage::Map>(&stage.stage);
    if (map == nullptr) stop_unreachable(MAP_ONLY_CHECKED);
    std::vector<MapStep> steps;
    for (const MapStep& step : map->steps) steps.push_back(clone_map_step(step));
    map_steps.push_back(std::move(steps));
  }
  Result<std::pair<std::vector<std::string>, std::vector<Kind>>> output =
      probe_segment_schema(source.kinds(), root.projection, map_steps);
  if (!output) return std::move(output).error();

  const uint64_t morsels = source.morsel_count();
  context.stage.store(0, std::memory_order_relaxed);
  context.stages.store(1, std::memory_order_relaxed);
  context.blocks_done.store(0, std::memory_order_relaxed);
  context.blocks_total.store(morsels, std::memory_order_relaxed);

  Result<std::unique_ptr<NativeSinkState>> sink = open_native_sink(path, output->first, output->second);
  if (!sink) return std::move(sink).error();

  OpCounters counters;
  StepContext step_context;
  step_context.has_limit = root.row_limit.has_value();
  step_context.limit.store(root.row_limit.value_or(0), std::memory_order_relaxed);
  step_context.predicates = root.predicates;
  step_context.map_steps = std::move(map_steps);
  step_context.input_names = root.projection;
  step_context.compact = true;
  step_context.op_counters = &counters;
  const std::optional<BlockVector<uint8_t>> keep = source.prune_morsels(step_context.predicates);

  for (uint64_t morsel = 0; morsel < morsels; ++morsel) {
    if (step_context.budget_spent()) break;
    if (keep && (morsel >= keep->size() || (*keep)[morsel] != 1)) {
      context.blocks_done.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (context.cancelled()) return EngineError::cancelled();
    Result<Batch> batch = source.read_morsel(morsel);
    if (!batch) return std::move(batch).error();
    Result<Batch> stepped = stage_step(std::move(batch).value(), step_context);
    if (!stepped) return std::move(stepped).error();
    const uint64_t rows = stepped->carried_rows();
    context.rows_out.fetch_add(rows, std::memory_order_relaxed);
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
    if (rows == 0) continue;
    if (Result<void> appended = append_batch_to_native_sink(**sink, *stepped); !appended) return appended;
  }
  return finish_native_sink(std::move(sink).value());
}

// Any other plan: the ordinary driver collects the result, which the table writer writes.
Result<void> collect_then_write(const PhysicalPlan& plan, std::string_view path, QueryContext& context) {
  Result<DriverOutput> output = drive_pipeline(plan, context);
  if (!output) return std::move(output).error();
  std::vector<std::string_view> names(output->names.begin(), output->names.end());
  KernelResult<CellRef> table = table_from_columns(names, std::move(output->columns));
  if (!table) return EngineError(table.error());
  return write_native_table(table->get(), path);
}

}  // namespace

StreamShape stream_shape_of(const PhysicalPlan& plan) {
  if (!is_streamed_input(plan.root)) return StreamShape::Collect;
  if (plan.stages.empty()) return StreamShape::MapOnly;
  if (plan.stages.size() == 1 && std::holds_alternative<Stage::Map>(plan.stages[0].stage)) return StreamShape::MapOnly;
  return StreamShape::Collect;
}

Result<void> stream_pipeline_to_native(const PhysicalPlan& plan, std::string_view path, QueryContext& context) {
  if (stream_shape_of(plan) == StreamShape::MapOnly) return run_map_only_to_native(plan, path, context);
  return collect_then_write(plan, path, context);
}

}  // namespace tarvik
