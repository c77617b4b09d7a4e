/*
 * Ends a deferred plan by running it, writing it out, sending it to workers or rendering it as
 * text. A LazyPlan carries either a plan or an earlier error, and that error is returned before
 * the plan is used. Functions that take the plan by value move it into the optimiser, while those
 * that borrow it work on clones, so the caller can use the same plan again.
 */
#include "query/collect.h"

#include <variant>

#include "io/csv/infer.h"
#include "io/parquet.h"
#include "net.h"
#include "opt/optimize.h"
#include "exec/phys.h"
#include "pipeline/execute.h"
#include "pipeline/stream.h"
#include "plan/canonical.h"
#include "plan/check.h"

namespace tarvik {

LazyPlan build_csv_scan_plan(std::string_view path, CsvOptions options) {
  Result<Schema> schema = infer_csv_schema(path, options);
  if (!schema) return std::move(schema).error();
  // Copied in a statement of its own because the arguments of make_scan are evaluated in no fixed
  // order: a copy made inside the call could read the schema after it was moved from.
  Schema file_schema = *schema;
  return make_scan(ScanSource{ScanSource::Csv{std::string(path), std::move(options), std::move(file_schema)}},
                   std::move(schema).value());
}

LazyPlan build_parquet_scan_plan(std::string_view path) {
  Result<Schema> schema = read_parquet_schema(path);
  if (!schema) return std::move(schema).error();
  Schema file_schema = *schema;
  return make_scan(ScanSource{ScanSource::Parquet{std::string(path), std::move(file_schema)}},
                   std::move(schema).value());
}

Result<CellRef> collect_plan_with_ctx(LazyPlan plan, QueryContext& context) {
  if (!plan) return std::move(plan).error();
  Result<Plan> optimised = optimize_checked(std::move(plan).value());
  if (!optimised) return std::move(optimised).error();
  return execute_plan(*optimised, context);
}

Result<CellRef> collect_plan(LazyPlan plan) {
  // This context is local to the call, so a caller who wants to cancel the run must use
  // collect_plan_with_ctx with a context of their own.
  QueryContext context;
  return collect_plan_with_ctx(std::move(plan), context);
}

Result<void> collect_plan_to_native(LazyPlan plan, std::string_view path, QueryContext& context) {
  if (!plan) return std::move(plan).error();
  Result<Plan> optimised = optimize_checked(std::move(plan).value());
  if (!optimised) return std::move(optimised).error();
  // Running the shared subplans is the first costly step, so a cancel that came in during
  // optimisation is honoured before it.
  if (context.cancelled()) return EngineError::cancelled();
  Result<std::optional<Plan>> substituted = materialize_shared_subplans(*optimised, context);
  if (!substituted) return std::move(substituted).error();
  // The Result holds an optional: an empty one means nothing was substituted, and the optimised
  // plan is lowered as it is.
  KernelResult<PhysicalPlan> lowered = lower_plan_to_stages(*substituted ? **substituted : *optimised);
  if (!lowered) return EngineError(lowered.error());
  return stream_pipeline_to_native(*lowered, path, context);
}

Result<void> convert_csv_to_native(std::string_view source, std::string_view destination, const CsvOptions& options,
                                   QueryContext& context) {
  // The plan holds its own copy of the options; the caller's stay as they are.
  LazyPlan plan = build_csv_scan_plan(source, options);
  if (!plan) return std::move(plan).error();
  return collect_plan_to_native(std::move(plan), destination, context);
}

Result<CellRef> collect_plan_remote(std::string_view address, const Plan& plan, QueryContext* context) {
  KernelResult<PlanBytes> bytes = serialize_plan(plan);
  if (!bytes) return EngineError(bytes.error());
  Result<Socket> socket = connect_worker(address);
  if (!socket) return std::move(socket).error();
  // Only the descriptor is handed on, so `socket` has to stay in scope until the exchange returns.
  return exchange_worker_frames(socket->fd(), *bytes, context, nullptr, nullptr);
}

Result<CellRef> collect_plan_distributed_with(const LazyPlan& plan, const std::vector<std::string>& workers,
                                              QueryContext& context, DistributedCollector collect_distributed) {
  if (!plan) return clone_engine_error(plan.error());
  // The plan is cut and its aggregates split before anything optimises it: it must keep the rules of
  // its builders first.
  if (KernelResult<Schema> checked = check_plan(*plan); !checked) return EngineError(checked.error());
  Result<DistributedOutcome> outcome = collect_distributed(*plan, workers, context);
  if (!outcome) return std::move(outcome).error();
  // Holding no table, the outcome tells that the plan was not run across the workers, and control
  // falls through to the local collect.
  if (CellRef* table = std::get_if<CellRef>(&*outcome)) return std::move(*table);
  return collect_plan_with_ctx(clone_plan(*plan), context);
}

Result<CellRef> collect_plan_distributed(const LazyPlan& plan, const std::vector<std::string>& workers,
                                         QueryContext& context) {
  return collect_plan_distributed_with(plan, workers, context, run_distributed_collect);
}

Result<std::string> explain_plan(const LazyPlan& plan) {
  if (!plan) return clone_engine_error(plan.error());
  // The optimiser consumes its argument, hence the clone.
  Result<Plan> optimised = optimize_checked(clone_plan(*plan));
  if (!optimised) return std::move(optimised).error();
  return render_plan_text(*optimised);
}

Result<PlanBytes> serialize_lazy_plan(const LazyPlan& plan) {
  if (!plan) return clone_engine_error(plan.error());
  return serialize_plan(*plan);
}

Result<Plan> deserialize_lazy_plan(std::string_view bytes) { return deserialize_plan(bytes); }

}  // namespace tarvik
