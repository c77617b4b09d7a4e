// The pipeline driver: cuts a lowered plan into segments, prepares the source of the first one,
// learns each segment's output schema by running its map stages over one null row, and runs each
// segment on the worker pool into its sink. The executor calls drive_pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "exec/window.h"
#include "pipeline/query_ctx.h"
#include "pipeline/segments.h"
#include "pipeline/sinks/table.h"
#include "pipeline/sinks/topk.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"

namespace tarvik {

// The columns and names a driver run produces.
struct DriverOutput {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};

Result<DriverOutput> drive_pipeline(const PhysicalPlan& plan, QueryContext& context);

// The rows a join input has to produce at most: offset + length of a slice that is the plan's first
// stage, when the plan has no row limit and no predicates and the sum does not overflow.
std::optional<uint64_t> join_row_hint(const PhysicalPlan& plan);

// The plan's input as a source, as drive_pipeline reads it: a resident table, CSV, Parquet, native
// or dataset scan, or the inputs of a union, a join or an as-of join run and combined.
Result<std::unique_ptr<Source>> prepare_plan_source(const PhysicalPlan& plan, QueryContext& context);

// The one-stage shape: a global minimum, maximum or count of plain columns over Parquet files,
// answered from their footers without reading a page (the stage's post-projection evaluated over
// the answered row); none when the plan is of another shape or a statistic is not usable.
Result<std::optional<DriverOutput>> run_single_stage_plan(const PhysicalPlan& plan, QueryContext& context);

// The segments' runs over a prepared source with W workers; `input_table`, when given, is the table
// the source was cut from, whose columns a plan that only renames or reorders them hands back.
// `input_sources`, when given, holds per projected column the text column that its row numbers
// name (a chain of joins under a sort that opens the plan), which the sort gathers in its order.
Result<DriverOutput> run_segments(Source& source, const std::vector<PipelineSegment>& segments,
                                  const PhysicalPlan& plan, uint64_t workers, QueryContext& context,
                                  const Cell* input_table = nullptr, std::span<const CellRef> input_sources = {});

// The names and kinds a segment's map stages make of the source's columns, from one null row.
Result<std::pair<std::vector<std::string>, std::vector<Kind>>> probe_segment_schema(
    const std::vector<Kind>& source_kinds, const std::vector<std::string>& names,
    const std::vector<std::vector<MapStep>>& map_items);

// For each output column of the map items, the source column it passes through unchanged, or none;
// nothing at all when an item is not a projection.
std::optional<std::vector<std::optional<uint64_t>>> trace_passthrough_columns(
    const std::vector<std::string>& source_names, const std::vector<const MapStep*>& items);

// The table's own cell for each traced column, found by its source name.
std::vector<CellRef> resolve_passthrough_columns(const Cell* table, const std::vector<std::string>& source_names,
                                                 const std::vector<std::optional<uint64_t>>& trace);

// The row indices start, start + 1, ..., end - 1 (none when end is not above start).
std::vector<uint64_t> row_range_indices(uint64_t start, uint64_t end);

// The plain-collect run: every morsel through the stage step into chunks, assembled in source order.
Result<std::vector<CellRef>> run_pipeline_collect_table(Source& source, StepContext& step_context,
                                                        QueryContext& context, uint64_t workers,
                                                        const std::vector<Kind>& kinds);

// The sort run: collected as for the plain collect, then sorted and sliced by the sorted table sink.
Result<std::vector<CellRef>> run_pipeline_sort(Source& source, StepContext& step_context, QueryContext& context,
                                               uint64_t workers, const SortSinkSpec& spec);

// The top-k run: each task keeps its best rows, the finish merges them and cuts the slice.
Result<std::vector<CellRef>> run_pipeline_topk(Source& source, StepContext& step_context, QueryContext& context,
                                               uint64_t workers, std::shared_ptr<const TopKSpec> spec);

// The window run: collected as for the plain collect, then the window stage over whole columns.
Result<std::vector<CellRef>> run_pipeline_window(Source& source, StepContext& step_context, QueryContext& context,
                                                 uint64_t workers, const WindowSinkSpec& spec);

// The names of a window run's output: a select's output names; the probed names followed by the
// new output names for a with_columns (a name already there keeps its place); the probed names for
// a filter.
std::vector<std::string> window_output_names(const PipelineSegment::WindowPayload& window,
                                             const std::vector<std::string>& probed_names);

// How many sort segments ran on the top-k sink and how many on the sort in this process (tests see
// which road a plan took).
struct SortRoadCounts {
  uint64_t topk = 0;
  uint64_t sort = 0;
};
SortRoadCounts sort_road_counts() noexcept;

// How many keyed group-by segments chose each sink road (indexed by GroupSinkRoad) in this process.
struct GroupRoadCounts {
  std::array<uint64_t, 5> runs{};
};
GroupRoadCounts group_road_counts() noexcept;

}  // namespace tarvik
