// Streaming a plan's result into a native table directory (csv_to_native). A plan that is one CSV
// or in-memory table scan with at most one map stage streams on the calling thread, morsel by
// morsel in source order, into the native sink: memory holds one batch plus the sink's builders.
// Every other plan is collected by the ordinary driver and written with the native table writer.
#pragma once

#include <string_view>

#include "error.h"
#include "exec/phys.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

enum class StreamShape : uint8_t { MapOnly, Collect };

// The road `plan` takes: MapOnly for a CSV or table scan with no stage or one map stage (a row
// limit allowed), Collect otherwise.
StreamShape stream_shape_of(const PhysicalPlan& plan);

// Writes the result of `plan` as the native table directory `path`. On failure the destination
// keeps what it held and no "{path}.tmp" remains.
Result<void> stream_pipeline_to_native(const PhysicalPlan& plan, std::string_view path, QueryContext& context);

}  // namespace tarvik
