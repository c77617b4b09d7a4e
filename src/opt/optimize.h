// The plan optimiser's entry: collect and explain hand it the plan they are about to run or show.
// It may set the projection, predicate and limit of scans, share repeated subplans and copy
// subplans; it reports no errors.
#pragma once

#include "plan/plan.h"

namespace tarvik {

// The optimised form of `plan`. No rewrite passes exist yet: the plan comes back unchanged.
Plan optimize_plan(Plan plan);

}  // namespace tarvik
