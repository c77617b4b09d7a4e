#include "pipeline/execute.h"

namespace tarvik {

Result<CellRef> execute_plan(const Plan& plan, QueryContext& context) {
  if (context.cancelled()) return EngineError::cancelled();
  return EngineError::message(std::string(EXECUTION_NOT_BUILT_MESSAGE));
}

}  // namespace tarvik
