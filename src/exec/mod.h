// Shared subplans and Parquet statistics answers. A subplan that occurs more than once in a plan is
// read through Shared scans that carry its id: before lowering, the executor collects them with the
// columns their scans read, runs each subplan once, and substitutes a scan of the resulting table
// for every Shared scan. The pipeline driver answers global minima, maxima and counts over Parquet
// files from their footers alone.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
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

// --- Parquet statistics answers ------------------------------------------------------------------

inline constexpr std::string_view FLOAT_EXTREMES_UNREACHABLE = "float extremes never answer from metadata";

// The one-row result columns of a global aggregate answered from Parquet footers, with their names.
struct StatisticsAnswer {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};

// Answers a plan whose first stage aggregates, without keys, only the minima, maxima and counts of
// plain columns of a Parquet scan that has no predicate and no row limit, from the footer
// statistics of every row group; none (declined) when the plan is of another shape or some row
// group lacks a usable statistic (floats and bools never answer). The stage's post-projection
// is not applied here: the caller evaluates it over the answered columns.
Result<std::optional<StatisticsAnswer>> aggregate_from_parquet_statistics(const PhysicalPlan& plan);

}  // namespace tarvik
