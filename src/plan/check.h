// The whole-plan check that collect, explain and distributed collection run before anything else
// reads a plan. The node constructors validate each node against its inputs while a plan is built;
// a plan read from bytes has been through none of them, and its scans carry schemas that nothing has
// compared with their sources. The check applies those rules to every node at once, bottom-up, so
// that the optimiser, lowering and the operators may rely on them whatever the plan's origin.
#pragma once

#include "error.h"
#include "plan/plan.h"

namespace tarvik {

// The output schema of `plan` when every node in it, shared subplans and the right inputs of semi
// and anti joins included, satisfies the rules its constructor applies:
// - a scan's fields are fields of its source with the same kinds (of the subplan, for a shared
//   source), and its pushed predicate is Bool;
// - a filter's predicate is Bool; sort keys name input columns; select and with_columns outputs
//   have pairwise different names;
// - a group's aggregates are aggregates (under any aliases) whose inputs hold none;
// - join keys name columns of equal kinds on both sides; as-of keys follow the as-of rules;
// - no column and no expression anywhere has the kind Table.
// A failure is Type ("type mismatch"), or the nested-aggregate message in the Column variant, as the
// builders report them; kind inference and schema resolution errors pass through.
KernelResult<Schema> check_plan(const Plan& plan);

}  // namespace tarvik
