// Shared subplans: a subtree that occurs more than once in a plan and holds a group-by, a join or an
// as-of join is computed once. Every occurrence becomes a Shared scan of one id that refers to one
// copy of the subtree; execution runs that copy once and lets each Shared scan read its result.
//
// Subtrees are equal when their node keys are equal. The key text (`write_plan_key`) spells a whole
// subtree; the sharing step never builds it, since it grows with the square of a chain's depth.
// Instead each subtree gets a class number bottom-up from its own node's part of the key and the
// classes of its inputs, so equal numbers mean equal keys, at a cost linear in the plan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plan/plan.h"

namespace tarvik {

// Appends the node key of the subtree `plan`. Paths are quoted and a CSV scan's key holds its
// options, so neither a path nor one file read two ways can pass for another scan. A table scan's
// key holds the address of its table cell: two lazy frames of one table share, equal copies do not.
void write_plan_key(const Plan& plan, std::string& out);

// Whether the subtree holds a Group, Join or Asof node (the plan of a Shared scan is not entered).
bool has_group_or_join(const Plan& plan);

// The subtree classes of a plan: `class_of` numbers every node (equal numbers, equal keys), `count`
// says how often each class occurs and `worth_sharing` whether it holds a Group, Join or Asof.
struct SubplanClasses {
  std::unordered_map<const Plan*, uint64_t> class_of;
  std::vector<uint64_t> count;
  std::vector<bool> worth_sharing;
  // The counted root: a plan moved since keeps its inputs in place but not its root node.
  const Plan* root = nullptr;

  // Whether any class occurs twice or more.
  bool any_repeat() const;
};

// Numbers the subtrees of `plan` bottom-up, counting every occurrence (inner ones included). The
// plan inside a Shared scan is not visited.
SubplanClasses count_subplan_keys(const Plan& plan);

// `plan` with each repeated subtree worth sharing replaced top-down by a Shared scan: ids in the
// order the pre-order walk first replaces a class (left input first), the first occurrence kept as
// the shared plan, later ones dropped. A subtree whose schema does not resolve stays whole.
// `classes` must come from count_subplan_keys over this plan, unchanged since.
Plan share_repeated_subplans(Plan plan, const SubplanClasses& classes);

}  // namespace tarvik
