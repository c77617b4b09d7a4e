// The executor's entry: runs an optimised plan to its result table. Collect calls it after the
// optimiser, with the query context block whose counters the pipeline updates and whose cancel flag
// it obeys.
#pragma once

#include "alloc.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

// The result table of `plan`: "query cancelled" at once when the context's cancel flag is set, then
// lowering, the pipeline driver and the table of its output columns.
Result<CellRef> execute_plan(const Plan& plan, QueryContext& context);

}  // namespace tarvik
