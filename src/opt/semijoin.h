// Semi-join reduction: a rewrite of every optimiser iteration. At an inner join one of whose inputs
// aggregates (a Group, under Selects and Withs that pass the join keys through) and whose other
// input is selective, the aggregation's input is first cut down to the rows whose join keys occur in
// the selective input, by a semi join against a copy of that input narrowed to its key columns, so
// groups the join would drop are never aggregated. It fires only when the aggregation's input is at
// least twice as large on disk as the selective input.
#pragma once

#include <cstdint>

#include "plan/plan.h"

namespace tarvik {

// The pass.
Plan insert_semi_join_reductions(Plan plan);

// The bytes on disk of every source the plan's scans read (shared subplans included): the file of a
// CSV or Parquet scan, the entries of a native table's or dataset's directory (one level, links by
// their own size); 0 for in-memory tables and for what cannot be read.
uint64_t estimate_plan_size(const Plan& plan);

}  // namespace tarvik
