// Projection pushdown: the rewrite of every optimiser iteration that decides which columns each scan
// reads. It walks the plan from the root down with the names each node's parent needs and records
// them on every scan, in the scan's field order, keeping at least one column (the table source cuts
// its morsels from the first selected one). Select, With and Group keep all their expressions; a
// union's inputs are narrowed to the same names in the union's order. Also holds the naming rule of
// the right side of joins, which predicate pushdown shares.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plan/plan.h"
#include "plan/schema.h"

namespace tarvik {

// Column names compared byte by byte.
using RequiredNames = std::set<std::string, std::less<>>;

// The pass. `required` holds the names of the plan's output columns.
Plan push_down_projection(Plan plan, RequiredNames required);

// Adds the name of every column `expr` reads.
void add_expr_columns(const Expr& expr, RequiredNames& names);

// (output name, right column name) for each right column a join or as-of join outputs, in the right
// schema's order: right keys are left out, and a name the left side also has takes the "_right"
// suffix.
std::vector<std::pair<std::string, std::string>> right_output_names(const Schema& left, const Schema& right,
                                                                    const NameSet& right_keys);

}  // namespace tarvik
