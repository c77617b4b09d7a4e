// Scatter-gather collection: the distributable part of a plan runs on several worker processes and
// the top of the plan finishes locally. Collect-distributed calls it and falls back to a local
// collect when the plan has no part the workers can run.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

// The plan does not decompose. A result of its own, so that a genuine type mismatch reported by a
// worker surfaces as an error instead of silently turning into a local run.
struct NotDistributable {};

// The result table, or the finding that the caller should collect locally.
using DistributedOutcome = std::variant<CellRef, NotDistributable>;

inline constexpr std::string_view DISTRIBUTED_NOT_BUILT_MESSAGE = "distributed collection is not built yet";

// Collects `plan` across the workers at the "HOST:PORT" addresses. The plan cut and the scatter over
// the worker protocol are not built yet: every call fails with DISTRIBUTED_NOT_BUILT_MESSAGE.
Result<DistributedOutcome> run_distributed_collect(const Plan& plan, const std::vector<std::string>& workers,
                                                   QueryContext& context);

}  // namespace tarvik
