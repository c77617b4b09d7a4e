#include "opt/projection.h"

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "error.h"
#include "opt/optimize.h"

namespace tarvik {

namespace {

Schema schema_or_stop(const Plan& plan) {
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  if (!schema) stop(std::string(PLAN_MUST_TYPE_CHECK) + ": " + kernel_error_debug(schema.error()));
  return std::move(schema).value();
}

// What the top-down walk needs to know about nodes below the one it stands on, gathered in one
// bottom-up walk so that a long chain of nodes is typed once and not once per ancestor.
struct InputFacts {
  // With: the output names that are columns of its input (those it replaces in place).
  std::unordered_map<const Plan*, std::vector<std::string>> replaced_by_with;
  // Inner and left joins and as-of joins: the schemas of both inputs.
  std::unordered_map<const Plan*, std::pair<Schema, Schema>> join_inputs;
  // Union: its output names in order.
  std::unordered_map<const Plan*, std::vector<std::string>> union_names;
};

bool is_merging_join(const Plan& plan) {
  if (plan.get_if<Plan::Asof>() != nullptr) return true;
  const auto* join = plan.get_if<Plan::Join>();
  return join != nullptr && (join->kind == JoinKind::Inner || join->kind == JoinKind::Left);
}

InputFacts gather_input_facts(const Plan& root) {
  InputFacts facts;
  struct Pending {
    const Plan* node;
    bool inputs_done;
  };
  std::vector<Pending> pending{{&root, false}};
  // The schema of each finished node not yet taken by its parent; none where it did not resolve.
  std::vector<std::optional<Schema>> schemas;
  std::vector<const Plan*> inputs;
  while (!pending.empty()) {
    const Pending top = pending.back();
    pending.pop_back();
    const Plan& node = *top.node;
    if (!top.inputs_done) {
      pending.push_back({top.node, true});
      inputs.clear();
      for_each_input(node, [&inputs](const Plan& input) { inputs.push_back(&input); });
      for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) pending.push_back({*input, false});
      continue;
    }
    size_t input_count = 0;
    for_each_input(node, [&input_count](const Plan&) { ++input_count; });
    std::vector<Schema> known;
    bool typed = true;
    for (auto schema = schemas.end() - static_cast<ptrdiff_t>(input_count); schema != schemas.end(); ++schema) {
      if (!*schema) {
        typed = false;
      } else {
        known.push_back(std::move(**schema));
      }
    }
    schemas.resize(schemas.size() - input_count);
    if (!typed) {
      schemas.emplace_back();
      continue;
    }
    if (const auto* with = node.get_if<Plan::With>()) {
      std::vector<std::string>& replaced = facts.replaced_by_with[&node];
      for (const Expr& expr : with->exprs) {
        const std::optional<std::string_view> name = find_output_name(expr);
        if (name && find_field(known[0], *name) != nullptr) replaced.emplace_back(*name);
      }
    } else if (is_merging_join(node)) {
      facts.join_inputs.emplace(&node, std::pair(known[0], known[1]));
    }
    KernelResult<Schema> own = resolve_node_schema(node, known);
    if (!own) {
      schemas.emplace_back();
      continue;
    }
    if (node.get_if<Plan::Union>() != nullptr) {
      std::vector<std::string>& names = facts.union_names[&node];
      for (const Field& field : *own) names.push_back(field.name);
    }
    schemas.emplace_back(std::move(own).value());
  }
  return facts;
}

// The inputs' schemas of a join from the facts, or resolved again (and stopping with the reason)
// when the bottom-up walk could not type them.
std::pair<Schema, Schema> join_input_schemas(const InputFacts& facts, const Plan& node, const Plan& left,
                                             const Plan& right) {
  const auto found = facts.join_inputs.find(&node);
  if (found != facts.join_inputs.end()) return found->second;
  return {schema_or_stop(left), schema_or_stop(right)};
}

void add_columns(const ExprList& exprs, RequiredNames& names) {
  for (const Expr& expr : exprs) add_expr_columns(expr, names);
}

// The scan reading the fields in `needed` that it reads already, in the order it reads them, and at
// least its first field: the table source cuts morsels from its first selected column.
void narrow_scan(Plan::Scan& scan, const RequiredNames& needed) {
  std::vector<std::string> wanted;
  if (scan.projection) {
    // An earlier projection keeps its order (a plan read back from its serialized form may hold one
    // out of field order), so the scan's output columns stay where they were.
    std::unordered_set<std::string_view> fields;
    fields.reserve(scan.schema.size());
    for (const Field& field : scan.schema) fields.insert(field.name);
    for (const std::string& name : *scan.projection) {
      if (needed.contains(name) && fields.contains(name)) wanted.push_back(name);
    }
  } else {
    for (const Field& field : scan.schema) {
      if (needed.contains(field.name)) wanted.push_back(field.name);
    }
  }
  if (wanted.empty() && !scan.schema.empty()) wanted.push_back(scan.schema.front().name);
  scan.projection = std::move(wanted);
}

ExprList columns_list(const std::vector<std::string>& names) {
  ExprList exprs;
  exprs.reserve(names.size());
  for (const std::string& name : names) exprs.emplace_back(Expr::Col{name});
  return exprs;
}

// A scan whose own predicate reads columns its parent does not need hands up only the needed ones,
// through a Select right above it.
void narrow_scan_in_place(Plan& slot, const RequiredNames& required) {
  auto& scan = *slot.get_if<Plan::Scan>();
  RequiredNames needed = required;
  if (scan.predicate) add_expr_columns(*scan.predicate, needed);
  narrow_scan(scan, needed);
  std::vector<std::string> kept;
  for (const std::string& name : *scan.projection) {
    if (required.contains(name)) kept.push_back(name);
  }
  if (kept.empty() || kept.size() == scan.projection->size()) return;
  Plan narrowed = std::move(slot);
  slot = Plan(Plan::Select{box_plan(std::move(narrowed)), columns_list(kept)});
}

struct ProjectionWork {
  Plan* slot;
  RequiredNames required;
  // Set on the item that finishes a union once its inputs are narrowed: the names every input must
  // output, in the union's order.
  std::optional<std::vector<std::string>> union_names;
};

// Every input of a union outputs the same names in the same order; an input that keeps more (a
// Select, With or Group keeps all its expressions) gets a Select of those names.
void finish_union(Plan::Union& node, const std::vector<std::string>& names) {
  for (Plan& input : node.inputs) {
    const Schema schema = schema_or_stop(input);
    bool same = schema.size() == names.size();
    for (size_t index = 0; same && index < names.size(); ++index) same = schema[index].name == names[index];
    if (same) continue;
    Plan kept = std::move(input);
    input = Plan(Plan::Select{box_plan(std::move(kept)), columns_list(names)});
  }
}

// The sets for the inputs of an inner or left join (`on` pairs) or of an as-of join (`extra_right`
// key besides the `on` pairs, which are then its by pairs).
void push_join_sides(const RequiredNames& required, const Schema& left, const Schema& right, const NamePairs& on,
                     const std::string* left_extra, const std::string* right_extra, Plan& left_input,
                     Plan& right_input, std::vector<ProjectionWork>& work) {
  const NameSet right_keys = right_extra ? build_name_set_with_extra(*right_extra, on) : build_name_set(on);
  RequiredNames left_set;
  for (const Field& field : left) {
    if (required.contains(field.name)) left_set.insert(field.name);
  }
  RequiredNames right_set;
  for (const auto& [left_name, right_name] : on) {
    left_set.insert(left_name);
    right_set.insert(right_name);
  }
  if (left_extra) left_set.insert(*left_extra);
  if (right_extra) right_set.insert(*right_extra);
  for (const auto& [output, name] : right_output_names(left, right, right_keys)) {
    if (!required.contains(output)) continue;
    right_set.insert(name);
    // The left column keeps the right one suffixed under the name the ancestors read.
    if (output != name) left_set.insert(name);
  }
  work.push_back({&right_input, std::move(right_set), std::nullopt});
  work.push_back({&left_input, std::move(left_set), std::nullopt});
}

void push_down_from(Plan& root, RequiredNames required) {
  const InputFacts facts = gather_input_facts(root);
  std::vector<ProjectionWork> work;
  work.push_back({&root, std::move(required), std::nullopt});
  while (!work.empty()) {
    ProjectionWork item = std::move(work.back());
    work.pop_back();
    Plan& slot = *item.slot;
    if (item.union_names) {
      finish_union(*slot.get_if<Plan::Union>(), *item.union_names);
      continue;
    }
    RequiredNames& names = item.required;
    std::visit(
        [&](auto& node) {
          using T = std::remove_cvref_t<decltype(node)>;
          if constexpr (std::is_same_v<T, Plan::Scan>) {
            narrow_scan_in_place(slot, names);
          } else if constexpr (std::is_same_v<T, Plan::Select>) {
            RequiredNames read;
            add_columns(node.exprs, read);
            if (auto* scan = node.input->template get_if<Plan::Scan>()) {
              if (scan->predicate) add_expr_columns(*scan->predicate, read);
              narrow_scan(*scan, read);
            } else {
              work.push_back({node.input.get(), std::move(read), std::nullopt});
            }
          } else if constexpr (std::is_same_v<T, Plan::With>) {
            // A name the With adds is not read from its input; one it replaces is, so that the
            // column keeps its place in the With's output.
            const auto found = facts.replaced_by_with.find(&slot);
            for (const Expr& expr : node.exprs) {
              const std::optional<std::string_view> name = find_output_name(expr);
              if (!name) continue;
              const bool replaced = found == facts.replaced_by_with.end()
                                        ? find_field(schema_or_stop(*node.input), *name) != nullptr
                                        : std::find(found->second.begin(), found->second.end(), *name) !=
                                              found->second.end();
              if (!replaced) {
                if (const auto at = names.find(*name); at != names.end()) names.erase(at);
              }
            }
            add_columns(node.exprs, names);
            work.push_back({node.input.get(), std::move(names), std::nullopt});
          } else if constexpr (std::is_same_v<T, Plan::Filter>) {
            add_expr_columns(node.predicate, names);
            work.push_back({node.input.get(), std::move(names), std::nullopt});
          } else if constexpr (std::is_same_v<T, Plan::Group>) {
            RequiredNames read;
            add_columns(node.keys, read);
            add_columns(node.aggs, read);
            work.push_back({node.input.get(), std::move(read), std::nullopt});
          } else if constexpr (std::is_same_v<T, Plan::Sort>) {
            for (const SortKey& key : node.keys) names.insert(key.name);
            work.push_back({node.input.get(), std::move(names), std::nullopt});
          } else if constexpr (std::is_same_v<T, Plan::Slice>) {
            work.push_back({node.input.get(), std::move(names), std::nullopt});
          } else if constexpr (std::is_same_v<T, Plan::Join>) {
            if (node.kind == JoinKind::Semi || node.kind == JoinKind::Anti) {
              RequiredNames right_keys;
              for (const auto& [left_name, right_name] : node.on) {
                names.insert(left_name);
                right_keys.insert(right_name);
              }
              work.push_back({node.right.get(), std::move(right_keys), std::nullopt});
              work.push_back({node.left.get(), std::move(names), std::nullopt});
              return;
            }
            const auto [left, right] = join_input_schemas(facts, slot, *node.left, *node.right);
            push_join_sides(names, left, right, node.on, nullptr, nullptr, *node.left, *node.right, work);
          } else if constexpr (std::is_same_v<T, Plan::Asof>) {
            const auto [left, right] = join_input_schemas(facts, slot, *node.left, *node.right);
            push_join_sides(names, left, right, node.by, &node.left_on, &node.right_on, *node.left, *node.right,
                            work);
          } else {
            static_assert(std::is_same_v<T, Plan::Union>);
            const auto found = facts.union_names.find(&slot);
            std::vector<std::string> all;
            if (found != facts.union_names.end()) {
              all = found->second;
            } else {
              for (const Field& field : schema_or_stop(slot)) all.push_back(field.name);
            }
            std::vector<std::string> shared;
            for (const std::string& name : all) {
              if (names.contains(name)) shared.push_back(name);
            }
            if (shared.empty() && !all.empty()) shared.push_back(all.front());
            const RequiredNames shared_set(shared.begin(), shared.end());
            work.push_back({&slot, {}, std::move(shared)});
            for (auto input = node.inputs.rbegin(); input != node.inputs.rend(); ++input) {
              work.push_back({&*input, shared_set, std::nullopt});
            }
          }
        },
        slot.node);
  }
}

}  // namespace

void add_expr_columns(const Expr& expr, RequiredNames& names) {
  walk_expr(expr, [&names](const Expr& node) {
    if (const auto* column = node.get_if<Expr::Col>()) names.insert(column->name);
    return Walk::Into;
  });
}

std::vector<std::pair<std::string, std::string>> right_output_names(const Schema& left, const Schema& right,
                                                                    const NameSet& right_keys) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Field& field : right) {
    if (right_keys.contains(field.name)) continue;
    std::string output = field.name;
    if (find_field(left, field.name) != nullptr) output += JOIN_RIGHT_SUFFIX;
    pairs.emplace_back(std::move(output), field.name);
  }
  return pairs;
}

Plan push_down_projection(Plan plan, RequiredNames required) {
  push_down_from(plan, std::move(required));
  return plan;
}

}  // namespace tarvik
