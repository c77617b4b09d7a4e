#include "exec/mod.h"


namespace tarvik {

namespace {

// Visits every node of `plan` depth-first, inputs in order (left before right, union inputs in list
// order). The plans inside Shared sources are not entered.
template <class P, class F>
void walk_plan(P& plan, F&& visit) {
  walk_tree(plan, [](P& node, auto&& f) { for_each_input(node, f); }, [&](P& node) {
    visit(node);
    return Walk::Into;
  });
}

}  // namespace

void collect_shared_subplans(const Plan& plan, SharedSubplanMap& uses) {
  walk_plan(plan, [&](const Plan& node) {
    const auto* scan = node.get_if<Plan::Scan>();
    if (scan == nullptr) return;
    const auto* shared = std::get_if<ScanSource::Shared>(&scan->source.source);
    if (shared == nullptr) return;
    auto [entry, inserted] = uses.try_emplace(shared->id);
    if (inserted) entry->second.subplan = shared->plan;
    ColumnNeed& needed = entry->second.needed;
    if (!scan->projection) {
      needed.all = true;
      needed.names.clear();
    } else if (!needed.all) {
      needed.names.insert(scan->projection->begin(), scan->projection->end());
    }
  });
}

Plan substitute_shared_subplans(Plan plan, const MaterializedSubplanMap& tables) {
  walk_plan(plan, [&](Plan& node) {
    auto* scan = node.get_if<Plan::Scan>();
    if (scan == nullptr) return;
    const auto* shared = std::get_if<ScanSource::Shared>(&scan->source.source);
    if (shared == nullptr) return;
    const auto found = tables.find(shared->id);
    if (found == tables.end()) stop(std::string(NO_ENTRY_FOR_KEY));
    scan->schema = found->second.schema;
    scan->source.source = ScanSource::Table{found->second.table};
  });
  return plan;
}

}  // namespace tarvik
