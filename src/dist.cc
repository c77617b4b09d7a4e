#include "dist.h"

namespace tarvik {

Result<DistributedOutcome> run_distributed_collect(const Plan& plan, const std::vector<std::string>& workers,
                                                   QueryContext& context) {
  return EngineError::message(std::string(DISTRIBUTED_NOT_BUILT_MESSAGE));
}

}  // namespace tarvik
