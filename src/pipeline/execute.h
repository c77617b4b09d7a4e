// The executor's entry: runs an optimised plan to its result table. Collect calls it after the
// optimiser, with the query context block whose counters the pipeline updates and whose cancel flag
// it obeys. Shared subplans run here, once each, before the plan is lowered.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

// The result table of `plan`: "query cancelled" at once when the context's cancel flag is set, then
// the shared subplans, lowering, the pipeline driver and the table of its output columns.
Result<CellRef> execute_plan(const Plan& plan, QueryContext& context);

// What runs each shared subplan: execute_plan, or a wrapper of it in tests.
using SubplanRunner = Result<CellRef> (*)(const Plan& plan, QueryContext& context);

// Nothing when `plan` holds no Shared scan; otherwise a copy of it in which every Shared scan reads
// the table its subplan produced, each subplan having run once (optimised, under `context`) over
// the columns its scans read.
Result<std::optional<Plan>> materialize_shared_subplans(const Plan& plan, QueryContext& context,
                                                        SubplanRunner run = execute_plan);

// The columns a projection computes from `columns` (named `names`, all of `rows` rows), with their
// output names; without a projection the inputs come back unchanged.
struct NamedColumns {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};
Result<NamedColumns> eval_projection_over_table(NamedColumns input, uint64_t rows,
                                                const std::optional<std::vector<NamedProgram>>& projection);

}  // namespace tarvik
