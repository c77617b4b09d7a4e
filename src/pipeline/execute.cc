/*
 * Runs a plan to its result table by first putting tables in place of its Shared scans, then
 * lowering, driving and assembling what is left. The two main functions call each other: with the
 * default runner a subplan goes back through execute_plan, which checks for cancellation again and
 * deals with Shared scans still inside it. The first step that fails ends the work, and its error
 * is handed up as an EngineError.
 */
#include "pipeline/execute.h"

#include "exec/mod.h"
#include "exec/vm.h"
#include "kernels/table.h"
#include "opt/optimize.h"
#include "pipeline/driver.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// The subplan as its scans read it: all its columns, or a Select of the needed ones in schema order.
// A subplan read only for its row count keeps its first column, since a table without columns has
// no rows.
KernelResult<Plan> needed_columns_of(const SharedSubplanUse& use) {
  Plan copy = clone_plan(*use.subplan);
  if (use.needed.all) return copy;
  KernelResult<Schema> schema = resolve_plan_schema(copy);
  if (!schema) return std::move(schema).error();
  ExprList columns;
  for (const Field& field : *schema) {
    if (use.needed.names.contains(field.name)) columns.push_back(Expr(Expr::Col{field.name}));
  }
  if (columns.empty() && !schema->empty()) columns.push_back(Expr(Expr::Col{schema->front().name}));
  return Plan(Plan::Select{box_plan(std::move(copy)), std::move(columns)});
}

}  // namespace

Result<std::optional<Plan>> materialize_shared_subplans(const Plan& plan, QueryContext& context, SubplanRunner run) {
  SharedSubplanMap uses;
  collect_shared_subplans(plan, uses);
  // The empty optional tells execute_plan to lower the caller's plan as it is, which spares a
  // clone.
  if (uses.empty()) return std::optional<Plan>();
  MaterializedSubplanMap tables;
  for (const auto& [id, use] : uses) {
    KernelResult<Plan> subplan = needed_columns_of(use);
    if (!subplan) return EngineError(subplan.error());
    // The schema must be resolved before the next step, which moves the subplan into the
    // optimiser.
    KernelResult<Schema> schema = resolve_plan_schema(*subplan);
    if (!schema) return EngineError(schema.error());
    Result<Plan> optimised = optimize_checked(std::move(subplan).value());
    if (!optimised) return std::move(optimised).error();
    Result<CellRef> table = run(*optimised, context);
    if (!table) return std::move(table).error();
    tables.insert_or_assign(id, MaterializedSubplan{std::move(table).value(), std::move(schema).value()});
  }
  return std::optional<Plan>(substitute_shared_subplans(clone_plan(plan), tables));
}

Result<CellRef> execute_plan(const Plan& plan, QueryContext& context) {
  if (context.cancelled()) return EngineError::cancelled();
  Result<std::optional<Plan>> substituted = materialize_shared_subplans(plan, context);
  if (!substituted) return std::move(substituted).error();
  // Both arms are lvalues, so lowering reads either the substituted plan or the caller's own
  // without a copy.
  KernelResult<PhysicalPlan> lowered = lower_plan_to_stages(*substituted ? **substituted : plan);
  if (!lowered) return EngineError(lowered.error());
  Result<DriverOutput> output = drive_pipeline(*lowered, context);
  if (!output) return std::move(output).error();
  // These views point into output->names, so output has to outlive the call below; only its
  // columns are moved out.
  std::vector<std::string_view> names(output->names.begin(), output->names.end());
  KernelResult<CellRef> table = table_from_columns(names, std::move(output->columns));
  if (!table) return EngineError(table.error());
  return std::move(table).value();
}

Result<NamedColumns> eval_projection_over_table(NamedColumns input, uint64_t rows,
                                                const std::optional<std::vector<NamedProgram>>& projection) {
  if (!projection) return input;
  NamedColumns output;
  for (const NamedProgram& item : *projection) {
    // Programs read the input columns and not the outputs computed so far, so no item can depend
    // on an earlier one.
    KernelResult<CellRef> column = run_program(item.program, input.columns, rows);
    if (!column) return EngineError(column.error());
    output.columns.push_back(std::move(column).value());
    output.names.push_back(item.name);
  }
  return output;
}

}  // namespace tarvik
