/*
 * Finds subplans that occur more than once in a plan and replaces the occurrences with scans of
 * one shared copy. Counting comes first: count_subplan_keys walks the plan bottom up, gives
 * structurally equal subtrees the same class number, and records how often each class occurs and
 * whether it holds a group or join. share_repeated_subplans then walks the same plan top down and
 * looks nodes up by address, so the plan must not be cloned or rewritten between the two calls.
 * write_plan_key spells out a whole plan as text, built from the same per-node heads that the
 * counting uses.
 */
#include "opt/share.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"
#include "plan/debug.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// These words end up in plan keys, so an Inner and a Left join over the same inputs and key pairs
// do not compare equal.
constexpr std::array<std::string_view, 4> JOIN_KIND_KEYS = {"Inner", "Left", "Semi", "Anti"};
constexpr std::array<std::string_view, 3> ASOF_STRATEGY_KEYS = {"Backward", "Forward", "Nearest"};

// "[" + each item written by `each`, joined by ", " + "]".
template <class List, class Each>
void write_list(std::string& out, const List& items, Each each) {
  // The brackets keep neighbouring lists apart, and an empty list still leaves "[]" in the key.
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
  out += ']';
}

// "None", or "Some(" + the value written by `each` + ")".
template <class T, class Each>
void write_option(std::string& out, const std::optional<T>& value, Each each) {
  // An absent value and a zero stay distinct: no row limit gives "None", a limit of 0 gives
  // "Some(0)".
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  each(*value);
  out += ')';
}

void write_exprs(std::string& out, const ExprList& exprs) {
  write_list(out, exprs, [&out](const Expr& expr) { format_expr_debug(out, expr); });
}

void write_name_pair(std::string& out, const std::string& left, const std::string& right) {
  out += '(';
  append_debug_str(out, left);
  out += ", ";
  append_debug_str(out, right);
  out += ')';
}

void write_name_pairs(std::string& out, const NamePairs& pairs) {
  write_list(out, pairs, [&out](const auto& pair) { write_name_pair(out, pair.first, pair.second); });
}

void write_fields(std::string& out, const Schema& fields) {
  write_list(out, fields, [&out](const Field& field) {
    out += '(';
    append_debug_str(out, field.name);
    out += ", ";
    format_kind_name(out, field.kind);
    out += ')';
  });
}

// The options belong to the key because one file read with two sets of options yields different
// tables. The delimiter is written as a number, a comma as 44.
void write_csv_options(std::string& out, const CsvOptions& options) {
  out += "CsvOptions { delimiter: " + std::to_string(options.delimiter);
  out += options.has_header ? ", has_header: true" : ", has_header: false";
  out += ", infer_rows: " + std::to_string(options.infer_rows) + ", kind_overrides: ";
  write_list(out, options.kind_overrides, [&out](const auto& override) {
    out += '(';
    append_debug_str(out, override.first);
    out += ", ";
    format_kind_name(out, override.second);
    out += ')';
  });
  out += " }";
}

void write_source(std::string& out, const ScanSource& source) {
  std::visit(
      [&out](const auto& from) {
        using T = std::remove_cvref_t<decltype(from)>;
        // An in-memory table is identified by its address, not its contents: two tables with equal
        // rows count as different, and the key means nothing outside this process. The buffer
        // holds "0x", two hex digits per pointer byte and the terminating null.
        if constexpr (std::is_same_v<T, ScanSource::Table>) {
          char address[2 + 2 * sizeof(void*) + 1];
          std::snprintf(address, sizeof(address), "0x%llx",
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(from.table.get())));
          out += "table@";
          out += address;
        } else if constexpr (std::is_same_v<T, ScanSource::Shared>) {
          // The id alone stands for the shared plan, whose content is not written, so equal ids
          // must mean equal plans wherever keys are compared.
          out += "shared#" + std::to_string(from.id);
        } else {
          if constexpr (std::is_same_v<T, ScanSource::Csv>) out += "csv:";
          if constexpr (std::is_same_v<T, ScanSource::Native>) out += "native:";
          if constexpr (std::is_same_v<T, ScanSource::Parquet>) out += "parquet:";
          if constexpr (std::is_same_v<T, ScanSource::Dataset>) out += "dataset:";
          append_debug_str(out, from.path);
          if constexpr (std::is_same_v<T, ScanSource::Csv>) {
            out += ' ';
            write_csv_options(out, from.options);
          }
        }
      },
      source.source);
}

// The node's own part of its key: everything but the keys of its inputs.
void write_node_head(const Plan& plan, std::string& out) {
  // Whatever changes a node's result has to be written here, since two nodes with equal heads and
  // equal inputs are merged into one; a field left out would let different subplans share one
  // result.
  std::visit(
      [&out](const auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Plan::Scan>) {
          out += "scan:";
          write_source(out, node.source);
          out += '(';
          write_fields(out, node.schema);
          out += ',';
          write_option(out, node.projection, [&out](const std::vector<std::string>& names) {
            write_list(out, names, [&out](const std::string& name) { append_debug_str(out, name); });
          });
          out += ',';
          write_option(out, node.predicate, [&out](const Expr& expr) { format_expr_debug(out, expr); });
          out += ',';
          write_option(out, node.limit, [&out](uint64_t limit) { out += std::to_string(limit); });
          out += ')';
        } else if constexpr (std::is_same_v<T, Plan::Select>) {
          out += "select";
          write_exprs(out, node.exprs);
        } else if constexpr (std::is_same_v<T, Plan::With>) {
          out += "with";
          write_exprs(out, node.exprs);
        } else if constexpr (std::is_same_v<T, Plan::Filter>) {
          out += "filter";
          format_expr_debug(out, node.predicate);
        } else if constexpr (std::is_same_v<T, Plan::Group>) {
          // Keys and aggregates are two separate bracketed lists, so moving an expression from one
          // to the other changes the key.
          out += "group";
          write_exprs(out, node.keys);
          write_exprs(out, node.aggs);
        } else if constexpr (std::is_same_v<T, Plan::Sort>) {
          out += "sort";
          write_list(out, node.keys, [&out](const SortKey& key) { format_sort_key(out, key); });
        } else if constexpr (std::is_same_v<T, Plan::Slice>) {
          out += "slice" + std::to_string(node.offset) + "," + std::to_string(node.length);
        } else if constexpr (std::is_same_v<T, Plan::Join>) {
          out += "join";
          write_name_pairs(out, node.on);
          out += enum_name(JOIN_KIND_KEYS, node.kind, "join kind");
        } else if constexpr (std::is_same_v<T, Plan::Asof>) {
          out += "asof";
          write_name_pair(out, node.left_on, node.right_on);
          write_name_pairs(out, node.by);
          out += enum_name(ASOF_STRATEGY_KEYS, node.strategy, "as-of strategy");
          write_option(out, node.tolerance, [&out](int64_t tolerance) { out += std::to_string(tolerance); });
        } else {
          // A node kind added to Plan without a branch above fails to compile here instead of
          // being written as a union.
          static_assert(std::is_same_v<T, Plan::Union>);
          out += "union";
        }
      },
      plan.node);
}

bool is_group_or_join(const Plan& plan) {
  return plan.get_if<Plan::Group>() != nullptr || plan.get_if<Plan::Join>() != nullptr ||
         plan.get_if<Plan::Asof>() != nullptr;
}

std::vector<const Plan*> inputs_of(const Plan& plan) {
  std::vector<const Plan*> inputs;
  for_each_input(plan, [&inputs](const Plan& input) { inputs.push_back(&input); });
  return inputs;
}

// Copies the word's raw bytes in the machine's own order. The fixed width lets class numbers
// follow one another without separators.
void append_word(std::string& out, uint64_t word) {
  char bytes[sizeof(word)];
  std::memcpy(bytes, &word, sizeof(word));
  out.append(bytes, sizeof(word));
}

}  // namespace

// Appends to `out` without clearing it. An explicit stack replaces recursion, so deep plans do not
// use up the call stack.
void write_plan_key(const Plan& plan, std::string& out) {
  // A plan node, or a separator text, still to be written.
  struct Item {
    const Plan* plan;
    std::string_view text;
  };
  std::vector<Item> pending{{&plan, {}}};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    if (item.plan == nullptr) {
      out += item.text;
      continue;
    }
    write_node_head(*item.plan, out);
    if (item.plan->get_if<Plan::Scan>() != nullptr) continue;
    out += '[';
    // A Union ends every input with "|"; a join separates its two inputs with one.
    const bool after_each = item.plan->get_if<Plan::Union>() != nullptr;
    const std::vector<const Plan*> inputs = inputs_of(*item.plan);
    // The stack pops in reverse, so the closing bracket goes in first and the inputs from last to
    // first. A join of A and B comes out as head[A|B], a union of them as union[A|B|], a filter
    // over A as head[A].
    pending.push_back({nullptr, "]"});
    for (size_t i = inputs.size(); i-- > 0;) {
      if (after_each || i + 1 < inputs.size()) pending.push_back({nullptr, "|"});
      pending.push_back({inputs[i], {}});
    }
  }
}

bool has_group_or_join(const Plan& plan) {
  bool found = false;
  std::vector<const Plan*> pending{&plan};
  while (!pending.empty() && !found) {
    const Plan* node = pending.back();
    pending.pop_back();
    found = is_group_or_join(*node);
    for_each_input(*node, [&pending](const Plan& input) { pending.push_back(&input); });
  }
  return found;
}

// Counts repeats of any class, plain scans included, so true does not promise that
// share_repeated_subplans will change the plan.
bool SubplanClasses::any_repeat() const {
  for (uint64_t occurrences : count) {
    if (occurrences >= 2) return true;
  }
  return false;
}

// For a union of two equal groups over the same scan, the scans get class 0 with count 2, the
// groups class 1 with count 2 and the union class 2 with count 1. Only class numbers of inputs
// enter a composite, never their full text, so deep plans do not repeat their subtrees' keys at
// every level.
SubplanClasses count_subplan_keys(const Plan& plan) {
  SubplanClasses classes;
  classes.root = &plan;
  // A class is named by its node's head and its inputs' classes; the head's length goes first, so
  // the composite text reads back one way only.
  std::unordered_map<std::string, uint64_t> interned;
  // Each node is pushed twice: the first visit queues its inputs, the second, with the flag set,
  // runs after they have their classes.
  std::vector<std::pair<const Plan*, bool>> pending{{&plan, false}};
  std::string composite;
  while (!pending.empty()) {
    const auto [node, inputs_done] = pending.back();
    pending.pop_back();
    const std::vector<const Plan*> inputs = inputs_of(*node);
    if (!inputs_done) {
      pending.emplace_back(node, true);
      for (const Plan* input : inputs) pending.emplace_back(input, false);
      continue;
    }
    composite.clear();
    // Reserves eight bytes for the head's length, which is filled in once the head is written. A
    // union of two inputs takes 8 + 5 + 16 = 29 bytes.
    append_word(composite, 0);
    write_node_head(*node, composite);
    const uint64_t head_length = composite.size() - sizeof(uint64_t);
    std::memcpy(composite.data(), &head_length, sizeof(head_length));
    // A class is worth sharing if its node or anything beneath it is a group, join or as-of join;
    // repeated scans, filters and projections alone are left in place.
    bool worth = is_group_or_join(*node);
    for (const Plan* input : inputs) {
      const uint64_t input_class = classes.class_of.at(input);
      append_word(composite, input_class);
      worth = worth || classes.worth_sharing[input_class];
    }
    // A new class takes the next free index into both `count` and `worth_sharing`, so the two
    // vectors must grow together.
    const auto [entry, added] = interned.try_emplace(composite, classes.count.size());
    if (added) {
      classes.count.push_back(0);
      classes.worth_sharing.push_back(worth);
    }
    ++classes.count[entry->second];
    classes.class_of.emplace(node, entry->second);
  }
  return classes;
}

// `plan` has to be the counted plan moved in, because nodes are looked up by address.
Plan share_repeated_subplans(Plan plan, const SubplanClasses& classes) {
  std::unordered_map<uint64_t, uint64_t> ids;
  std::unordered_map<uint64_t, std::shared_ptr<const Plan>> shared_plans;
  std::vector<Plan*> pending{&plan};
  std::vector<Plan*> inputs;
  while (!pending.empty()) {
    Plan* slot = pending.back();
    pending.pop_back();
    // Moving the plan into the parameter gave the root a new address, while its boxed inputs kept
    // theirs. The root is therefore looked up under its recorded old address, which serves only as
    // a map key.
    const uint64_t node_class = classes.class_of.at(slot == &plan ? classes.root : slot);
    if (classes.count[node_class] >= 2 && classes.worth_sharing[node_class]) {
      // The schema is resolved while the subtree is still in its slot, before the first occurrence
      // is moved out below.
      KernelResult<Schema> schema = resolve_plan_schema(*slot);
      // A subtree that does not type stays whole: its inputs are not examined either.
      if (!schema) continue;
      const uint64_t id = ids.try_emplace(node_class, ids.size()).first->second;
      std::shared_ptr<const Plan>& shared = shared_plans[id];
      // The first occurrence becomes the shared copy; later ones are dropped when their slot is
      // overwritten. The walk does not enter a replaced subtree, so the largest repeated subplan
      // wins and repeats inside it stay as they are.
      if (!shared) shared = std::make_shared<const Plan>(std::move(*slot));
      *slot = make_scan(ScanSource{ScanSource::Shared{id, shared}}, std::move(schema).value());
      continue;
    }
    inputs.clear();
    for_each_input(*slot, [&inputs](Plan& input) { inputs.push_back(&input); });
    // Pushing in reverse makes the first input come off the stack first, so ids count up from 0 in
    // the order the classes are met from the root, first inputs before later ones.
    for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) pending.push_back(*input);
  }
  return plan;
}

}  // namespace tarvik
