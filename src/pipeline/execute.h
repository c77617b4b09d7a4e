// The executor's entry: runs an optimised plan to its result table. Collect calls it after the
// optimiser, with the query context block whose counters it updates and whose cancel flag it obeys.
#pragma once

#include <string_view>

#include "alloc.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

// The result table of `plan`, or Cancelled at once when the context's cancel flag is set. The
// pipelines are not built yet: every other plan fails with EXECUTION_NOT_BUILT_MESSAGE.
Result<CellRef> execute_plan(const Plan& plan, QueryContext& context);

inline constexpr std::string_view EXECUTION_NOT_BUILT_MESSAGE = "plan execution is not built yet";

}  // namespace tarvik
