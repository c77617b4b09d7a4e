// The entries that end a query: collect (with or without a query context, locally or across
// workers) and explain, and the scans whose builders read a file's schema. They sit above the plan
// layer, the optimiser and the executor, which they call in that order; the plan layer below
// includes none of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "dist.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"
#include "plan/serialize.h"

namespace tarvik {

// Scans read the file's schema now; a failure to read it becomes the deferred error.
LazyPlan build_csv_scan_plan(std::string_view path, CsvOptions options);
LazyPlan build_parquet_scan_plan(std::string_view path);

// Checks the plan's schema (an ill-typed plan is its schema error, not a stop in the optimiser),
// optimises it and runs it with the caller's context block; a deferred error is the result.
Result<CellRef> collect_plan_with_ctx(LazyPlan plan, QueryContext& context);
// The same with a fresh context block.
Result<CellRef> collect_plan(LazyPlan plan);

// Writes the result of the plan as the native table directory `path`: optimised, its shared
// subplans run, lowered and streamed into the native sink where its shape allows, else collected
// and written. On failure the destination is left as it was.
Result<void> collect_plan_to_native(LazyPlan plan, std::string_view path, QueryContext& context);

// csv_to_native: the CSV scan of `source` (its schema inferred now; an inference error is returned
// before anything is written) collected into the native table directory `destination`.
Result<void> convert_csv_to_native(std::string_view source, std::string_view destination, const CsvOptions& options,
                                   QueryContext& context);

// Runs the whole plan, unoptimised, on the worker at "HOST:PORT" and returns its result, whose
// columns point into the received images. A plan over an in-memory table cannot travel ("type
// mismatch", before any connection). With a context, its cancel byte is watched between frames;
// collect_on passes none.
Result<CellRef> collect_plan_remote(std::string_view address, const Plan& plan, QueryContext* context = nullptr);

// Collects across the workers; a plan that does not decompose is collected locally from a copy with
// the same context. A deferred error comes back as a copy; the plan is only borrowed.
Result<CellRef> collect_plan_distributed(const LazyPlan& plan, const std::vector<std::string>& workers,
                                         QueryContext& context);

// The distributed collector collect_plan_distributed uses; tests hand in their own.
using DistributedCollector = Result<DistributedOutcome> (*)(const Plan& plan, const std::vector<std::string>& workers,
                                                            QueryContext& context);
Result<CellRef> collect_plan_distributed_with(const LazyPlan& plan, const std::vector<std::string>& workers,
                                              QueryContext& context, DistributedCollector collect_distributed);

// The plan's byte form, or a copy of the deferred error; a plan over an in-memory table has none.
Result<PlanBytes> serialize_lazy_plan(const LazyPlan& plan);
// The plan held by serialized bytes, neither optimised nor type-checked: a plan names the files it
// reads, and collecting it reads them.
Result<Plan> deserialize_lazy_plan(std::string_view bytes);

// The explain text of the optimised copy of the plan, or a copy of the deferred error.
Result<std::string> explain_plan(const LazyPlan& plan);

}  // namespace tarvik
