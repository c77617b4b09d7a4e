// Shared subplans: a subplan that occurs more than once in a plan is read through Shared scans that
// carry its id. Before lowering, the executor collects them with the columns their scans read, runs
// each subplan once, and substitutes a scan of the resulting table for every Shared scan.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "alloc.h"
#include "plan/plan.h"

namespace tarvik {

// Which columns of a shared subplan its scans read: all of them, or the set of names (in byte
// order) that the scans project. A new entry reads no names.
struct ColumnNeed {
  bool all = false;
  std::set<std::string> names;
};

struct SharedSubplanUse {
  std::shared_ptr<const Plan> subplan;
  ColumnNeed needed;
};
using SharedSubplanMap = std::unordered_map<uint64_t, SharedSubplanUse>;

// A shared subplan's result table and the schema of the plan that produced it.
struct MaterializedSubplan {
  CellRef table;
  Schema schema;
};
using MaterializedSubplanMap = std::unordered_map<uint64_t, MaterializedSubplan>;

inline constexpr std::string_view NO_ENTRY_FOR_KEY = "no entry found for key";

// Adds an entry for each Shared scan of `plan` (never entering the shared subplans themselves),
// with the union of the columns its scans read; a scan without a projection reads all.
void collect_shared_subplans(const Plan& plan, SharedSubplanMap& uses);

// `plan` with every Shared scan reading its materialised table instead, typed by the stored schema;
// each scan keeps its projection, predicate and row limit.
Plan substitute_shared_subplans(Plan plan, const MaterializedSubplanMap& tables);

}  // namespace tarvik
