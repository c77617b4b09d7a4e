/*
 * Runs a physical plan and leaves its result as a native table directory, streaming the rows where
 * the plan's shape allows it. stream_pipeline_to_native classifies the plan, prepares the source,
 * fills a StepContext in its own frame and hands both to a road. The map-only road pulls morsels
 * itself and appends them to a sink it opened first; the trailing sort lets workers collect chunk
 * lists and opens its sink in finish_sort_to_native. An error return before the sink is finished
 * drops it. Process-wide atomics hold the observer and the count of runs per road.
 */
#include "pipeline/stream.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/sort/sort.h"
#include "io/native_write.h"
#include "kernels/table.h"
#include "pipeline/driver.h"
#include "pipeline/segments.h"
#include "pipeline/sinks/native.h"
#include "pipeline/worker.h"
#include "runtime.h"

namespace tarvik {

namespace {

// These texts go to stop_unreachable, at places that stream_shape_of has already ruled out by the
// road it chose.
inline constexpr const char* MAP_ONLY_CHECKED = "map_only checked above";
inline constexpr const char* MAP_PREFIX_CHECKED = "trailing_sort checked a map prefix";
inline constexpr const char* FINAL_SORT_CHECKED = "trailing_sort checked a final sort";
inline constexpr const char* SORT_SINK_STREAMS = "the sort-to-file sink streams";

// Null means that nobody observes. The acquire load in notify pairs with the release store in
// set_stream_observer, so whatever a test wrote before installing its observer is visible when it
// is called.
std::atomic<StreamObserver> stream_observer{nullptr};
// A run is counted when its road is entered, not when it succeeds. For the two streaming roads
// that is after the source was prepared, so a source that fails to open counts nowhere.
std::atomic<uint64_t> map_only_runs{0};
std::atomic<uint64_t> trailing_sort_runs{0};
std::atomic<uint64_t> collect_runs{0};

void notify(StreamPoint point, QueryContext& context, std::string_view path) {
  if (StreamObserver observer = stream_observer.load(std::memory_order_acquire)) observer(point, context, path);
}

// Sources of another alternative than these five are sent to the collect road.
bool is_scan(const PipelineSource& root) {
  return std::holds_alternative<PipelineSource::Table>(root.source) ||
         std::holds_alternative<PipelineSource::Csv>(root.source) ||
         std::holds_alternative<PipelineSource::Native>(root.source) ||
         std::holds_alternative<PipelineSource::Parquet>(root.source) ||
         std::holds_alternative<PipelineSource::Dataset>(root.source);
}

bool is_map(const Stage& stage) { return std::holds_alternative<Stage::Map>(stage.stage); }

// Copies of the step lists of the first `count` stages, each of which must be a map stage.
std::vector<std::vector<MapStep>> clone_map_prefix(const std::vector<Stage>& stages, size_t count,
                                                   const char* not_a_map) {
  std::vector<std::vector<MapStep>> prefix;
  for (size_t index = 0; index < count; ++index) {
    const auto* map = std::get_if<Stage::Map>(&stages[index].stage);
    if (map == nullptr) stop_unreachable(not_a_map);
    std::vector<MapStep> steps;
    // The plan is borrowed as const and keeps its own steps, so the step context is given clones.
    for (const MapStep& step : map->steps) steps.push_back(clone_map_step(step));
    prefix.push_back(std::move(steps));
  }
  return prefix;
}

std::vector<std::string> field_names(const Schema& schema) {
  std::vector<std::string> names;
  for (const Field& field : schema) names.push_back(field.name);
  return names;
}

std::vector<Kind> field_kinds(const Schema& schema) {
  std::vector<Kind> kinds;
  for (const Field& field : schema) kinds.push_back(field.kind);
  return kinds;
}

// Every morsel in index order through the stage step into the sink, on the calling thread, then
// the sink's finish. A failure drops the sink, which removes its temporary directory.
Result<void> run_map_only_to_native(const PhysicalPlan& plan, Source& source, StepContext& step_context,
                                    std::string_view path, QueryContext& context) {
  // The sink opens before the first morsel is read, so from here on every early return also drops
  // it.
  Result<std::unique_ptr<NativeSinkState>> sink =
      open_native_sink(path, field_names(plan.schema), field_kinds(plan.schema));
  if (!sink) return std::move(sink).error();
  const uint64_t morsels = source.morsel_count();
  // An absent list means that nothing was pruned and every morsel is read.
  const std::optional<BlockVector<uint8_t>> keep = source.prune_morsels(step_context.predicates);
  for (uint64_t morsel = 0; morsel < morsels; ++morsel) {
    // The budget is tested before anything is read: with a row limit of 0 the loop ends at morsel
    // 0 and an empty table is finished. After a break blocks_done stays below blocks_total.
    if (step_context.budget_spent()) break;
    // A morsel needs a byte of exactly 1 to be read, and one past the end of the list counts as
    // pruned. Pruned morsels still add to blocks_done, so progress can reach the total.
    if (keep && (morsel >= keep->size() || (*keep)[morsel] != 1)) {
      context.blocks_done.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // The observer runs before the cancel test, so a cancel it requests takes effect before this
    // morsel is read.
    notify(StreamPoint::MapOnlyMorsel, context, path);
    if (context.cancelled()) return EngineError::cancelled();
    Result<Batch> batch = source.read_morsel(morsel);
    if (!batch) return std::move(batch).error();
    Result<Batch> stepped = stage_step(std::move(batch).value(), step_context);
    if (!stepped) return std::move(stepped).error();
    const uint64_t rows = stepped->carried_rows();
    context.rows_out.fetch_add(rows, std::memory_order_relaxed);
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
    // A batch that lost all its rows has been counted as a done block above, but never reaches the
    // sink.
    if (rows == 0) continue;
    if (Result<void> appended = append_batch_to_native_sink(**sink, *stepped); !appended) return appended;
  }
  return finish_native_sink(std::move(sink).value());
}

// The map stages on the pool into chunk lists, then the sort into the sink. Nothing is on disk
// until every task has finished.
Result<void> run_trailing_sort_to_native(const PhysicalPlan& plan, Source& source, StepContext& step_context,
                                         std::string_view path, QueryContext& context) {
  const auto* sort = std::get_if<Stage::Sort>(&plan.stages.back().stage);
  if (sort == nullptr) stop_unreachable(FINAL_SORT_CHECKED);
  // The sort works on the columns as the map stages leave them, which can differ from the plan's
  // output schema. Their names and kinds are therefore derived from the source and the steps,
  // before any worker runs.
  Result<std::pair<std::vector<std::string>, std::vector<Kind>>> prefix =
      probe_segment_schema(source.kinds(), step_context.input_names, step_context.map_steps);
  if (!prefix) return std::move(prefix).error();
  SortToNativeConfig config;
  config.prefix_names = std::move(prefix->first);
  config.prefix_kinds = std::move(prefix->second);
  config.keys = sort->keys;
  config.path = std::string(path);
  config.output_names = field_names(plan.schema);
  config.output_kinds = field_kinds(plan.schema);
  notify(StreamPoint::Collecting, context, path);
  // The lambda borrows config and context from this frame, which stays alive because
  // run_claiming_pipeline is called from here and returns first.
  const auto finish = [&](BlockVector<ChunkList> chunk_lists) {
    return finish_sort_to_native(config, std::move(chunk_lists), context);
  };
  return run_claiming_pipeline<ChunkList>(source, step_context, context, effective_worker_count(),
                                          pipeline_worker_collect_stream, finish);
}

// Any other plan: the ordinary driver collects the result, which the table writer writes.
Result<void> collect_then_write(const PhysicalPlan& plan, std::string_view path, QueryContext& context) {
  Result<DriverOutput> output = drive_pipeline(plan, context);
  if (!output) return std::move(output).error();
  // The views point into output->names. Only the columns are moved out below, so output must stay
  // alive until the table is built.
  std::vector<std::string_view> names(output->names.begin(), output->names.end());
  KernelResult<CellRef> table = table_from_columns(names, std::move(output->columns));
  if (!table) return EngineError(table.error());
  return write_native_table(table->get(), path);
}

}  // namespace

// Tests run from the simplest shape on, and the empty list returns before back() is used. With a
// scan and no row limit, [Map, Map, Sort] gives TrailingSort, [Sort] alone does too because its
// map prefix is empty, and [Map, Map] gives Collect because it does not end in a sort.
StreamShape stream_shape_of(const PhysicalPlan& plan) {
  if (!is_scan(plan.root)) return StreamShape::Collect;
  const std::vector<Stage>& stages = plan.stages;
  if (stages.empty()) return StreamShape::MapOnly;
  if (stages.size() == 1 && is_map(stages[0])) return StreamShape::MapOnly;
  if (plan.root.row_limit || !std::holds_alternative<Stage::Sort>(stages.back().stage)) return StreamShape::Collect;
  if (std::all_of(stages.begin(), stages.end() - 1, is_map)) return StreamShape::TrailingSort;
  return StreamShape::Collect;
}

Result<void> stream_pipeline_to_native(const PhysicalPlan& plan, std::string_view path, QueryContext& context) {
  const StreamShape shape = stream_shape_of(plan);
  // This road leaves before a source is prepared here, since the ordinary driver is given the
  // whole plan.
  if (shape == StreamShape::Collect) {
    collect_runs.fetch_add(1, std::memory_order_relaxed);
    return collect_then_write(plan, path, context);
  }
  // Errors of the source (a Parquet column the file lacks, an unreadable file) come before anything
  // is written.
  Result<std::unique_ptr<Source>> prepared = prepare_plan_source(plan, context);
  if (!prepared) return std::move(prepared).error();
  Source& source = **prepared;
  // Progress is reported as stage 0 of 1, with one block for each morsel of the source.
  context.stage.store(0, std::memory_order_relaxed);
  context.stages.store(1, std::memory_order_relaxed);
  context.blocks_done.store(0, std::memory_order_relaxed);
  context.blocks_total.store(source.morsel_count(), std::memory_order_relaxed);

  const bool map_only = shape == StreamShape::MapOnly;
  const PipelineSource& root = plan.root;
  OpCounters counters;
  StepContext step_context;
  // The limit is switched on for the map-only road alone. That road steps its batches on one
  // thread, which the plain load and store of the budget in stage_step depend on.
  step_context.has_limit = map_only && root.row_limit.has_value();
  step_context.limit.store(map_only ? root.row_limit.value_or(0) : 0, std::memory_order_relaxed);
  step_context.predicates = root.predicates;
  // A trailing sort leaves its last stage, the sort, out of the map steps. Its shape guarantees at
  // least one stage, so the subtraction cannot wrap.
  step_context.map_steps = map_only ? clone_map_prefix(plan.stages, plan.stages.size(), MAP_ONLY_CHECKED)
                                    : clone_map_prefix(plan.stages, plan.stages.size() - 1, MAP_PREFIX_CHECKED);
  step_context.input_names = root.projection;
  // The step context only points at the counters, so both live in this frame until the chosen road
  // has returned.
  step_context.op_counters = &counters;
  if (map_only) {
    map_only_runs.fetch_add(1, std::memory_order_relaxed);
    return run_map_only_to_native(plan, source, step_context, path, context);
  }
  trailing_sort_runs.fetch_add(1, std::memory_order_relaxed);
  return run_trailing_sort_to_native(plan, source, step_context, path, context);
}

Result<void> finish_sort_to_native(const SortToNativeConfig& config, BlockVector<ChunkList> chunk_lists,
                                   QueryContext& context) {
  // The chunk lists are joined while no sink is open yet, so a failure here needs no cleanup on
  // disk.
  Result<std::vector<CellRef>> columns =
      assemble_table_sink(config.prefix_kinds, config.prefix_kinds.size(), std::move(chunk_lists));
  if (!columns) return std::move(columns).error();
  Result<std::unique_ptr<NativeSinkState>> sink = open_native_sink(config.path, config.output_names, config.output_kinds);
  if (!sink) return std::move(sink).error();
  notify(StreamPoint::SortedWrite, context, config.path);
  // The sort borrows the sink and writes its rows there. It must therefore return no columns,
  // which is tested before the sink is finished.
  Result<SortedTable> sorted = sort_table(std::move(columns).value(), config.prefix_names, config.keys, context,
                                          config.stage, config.stages, sink->get(), std::nullopt);
  if (!sorted) return std::move(sorted).error();
  if (!sorted->columns.empty()) stop_unreachable(SORT_SINK_STREAMS);
  return finish_native_sink(std::move(sink).value());
}

void set_stream_observer(StreamObserver observer) noexcept {
  stream_observer.store(observer, std::memory_order_release);
}

// The three counters are loaded one after another, so the result is no single snapshot while
// streams are starting on other threads.
StreamRoadCounts stream_road_counts() noexcept {
  return StreamRoadCounts{map_only_runs.load(std::memory_order_relaxed),
                          trailing_sort_runs.load(std::memory_order_relaxed),
                          collect_runs.load(std::memory_order_relaxed)};
}

}  // namespace tarvik
