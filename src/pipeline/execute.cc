#include "pipeline/execute.h"

#include "exec/phys.h"
#include "kernels/table.h"
#include "pipeline/driver.h"

namespace tarvik {

Result<CellRef> execute_plan(const Plan& plan, QueryContext& context) {
  if (context.cancelled()) return EngineError::cancelled();
  KernelResult<PhysicalPlan> lowered = lower_plan_to_stages(plan);
  if (!lowered) return EngineError(lowered.error());
  Result<DriverOutput> output = drive_pipeline(*lowered, context);
  if (!output) return std::move(output).error();
  std::vector<std::string_view> names(output->names.begin(), output->names.end());
  KernelResult<CellRef> table = table_from_columns(names, std::move(output->columns));
  if (!table) return EngineError(table.error());
  return std::move(table).value();
}

}  // namespace tarvik
