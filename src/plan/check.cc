#include "plan/check.h"

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "plan/infer.h"
#include "plan/schema.h"

namespace tarvik {
namespace {

// Every input of a node, in order: the right side of a semi or anti join too, and the subplan of a
// shared scan, which the scan reads as if it were its input.
std::vector<const Plan*> node_inputs(const Plan& plan) {
  std::vector<const Plan*> inputs;
  std::visit(
      [&inputs](const auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (requires { node.input; }) {
          inputs.push_back(node.input.get());
        } else if constexpr (std::is_same_v<T, Plan::Join> || std::is_same_v<T, Plan::Asof>) {
          inputs.push_back(node.left.get());
          inputs.push_back(node.right.get());
        } else if constexpr (std::is_same_v<T, Plan::Union>) {
          for (const Plan& input : node.inputs) inputs.push_back(&input);
        } else if constexpr (std::is_same_v<T, Plan::Scan>) {
          if (const auto* shared = std::get_if<ScanSource::Shared>(&node.source.source)) {
            inputs.push_back(shared->plan.get());
          }
        }
      },
      plan.node);
  for (const Plan* input : inputs) TARVIK_ASSERT(input != nullptr);
  return inputs;
}

bool has_table_kind(const Schema& schema) {
  for (const Field& field : schema) {
    if (field.kind == Kind::Table) return true;
  }
  return false;
}

// Every field of `fields` is the first field of its name in `source`, with the same kind. A wide
// file's names are looked up through one index rather than one walk of its schema each.
bool fields_agree(const Schema& fields, const Schema& source) {
  std::unordered_map<std::string_view, Kind> kinds;
  kinds.reserve(source.size());
  for (const Field& field : source) kinds.emplace(field.name, field.kind);
  for (const Field& field : fields) {
    const auto found = kinds.find(field.name);
    if (found == kinds.end() || found->second != field.kind) return false;
  }
  return true;
}

KernelResult<void> check_bool(const Expr& predicate, const Schema& schema) {
  KernelResult<Kind> kind = infer_expr_kind(predicate, schema);
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::Bool) return KernelError::type();
  return {};
}

// The schema a scan's fields are read from: its file's, or its shared subplan's.
const Schema* scan_source_schema(const ScanSource& source, std::span<const Schema> inputs) {
  return std::visit(
      [&inputs](const auto& from) -> const Schema* {
        using T = std::remove_cvref_t<decltype(from)>;
        if constexpr (requires { from.file_schema; }) {
          return &from.file_schema;
        } else if constexpr (std::is_same_v<T, ScanSource::Shared>) {
          return &inputs[0];
        } else {
          // An in-memory table: only the builders make these scans, from the table's own columns.
          return nullptr;
        }
      },
      source.source);
}

KernelResult<void> check_scan(const Plan::Scan& scan, std::span<const Schema> inputs, const Schema& output) {
  if (const Schema* source = scan_source_schema(scan.source, inputs)) {
    if (has_table_kind(*source) || !fields_agree(scan.schema, *source)) return KernelError::type();
  }
  if (scan.predicate) return check_bool(*scan.predicate, output);
  return {};
}

KernelResult<void> check_unique_names(const ExprList& exprs) {
  std::unordered_set<std::string_view> names;
  for (const Expr& expr : exprs) {
    const std::optional<std::string_view> name = find_output_name(expr);
    if (!name || !names.insert(*name).second) return KernelError::type();
  }
  return {};
}

KernelResult<void> check_aggregates(const ExprList& aggs) {
  for (const Expr& aggregate : aggs) {
    const ExprTag tag = strip_aliases(aggregate).tag();
    if (tag != ExprTag::Agg && tag != ExprTag::AggPair) return KernelError::type();
    if (std::optional<std::string> message = check_aggregate_nesting(aggregate)) {
      return KernelError::column(std::move(*message));
    }
  }
  return {};
}

// Each pair names a left and a right column of the same kind.
bool pairs_agree(const NamePairs& pairs, const Schema& left, const Schema& right) {
  for (const auto& [left_name, right_name] : pairs) {
    const Field* left_field = find_field(left, left_name);
    const Field* right_field = find_field(right, right_name);
    if (left_field == nullptr || right_field == nullptr || left_field->kind != right_field->kind) return false;
  }
  return true;
}

bool asof_keys_agree(const Plan::Asof& asof, const Schema& left, const Schema& right) {
  const Field* left_key = find_field(left, asof.left_on);
  const Field* right_key = find_field(right, asof.right_on);
  if (left_key == nullptr || right_key == nullptr) return false;
  const Kind kind = left_key->kind;
  if (right_key->kind != kind || !is_orderable_kind(kind)) return false;
  if (asof.strategy == AsofStrategy::Nearest && kind == Kind::Str) return false;
  if (asof.tolerance && (*asof.tolerance < 1 || (kind != Kind::Int && kind != Kind::Timestamp))) return false;
  return pairs_agree(asof.by, left, right);
}

bool sort_keys_exist(const Plan::Sort& sort, const Schema& input) {
  for (const SortKey& key : sort.keys) {
    if (find_field(input, key.name) == nullptr) return false;
  }
  return true;
}

// The rules of a node other than a scan that resolving its schema does not test, given its inputs'
// schemas.
KernelResult<void> check_node(const Plan& plan, std::span<const Schema> inputs) {
  if (const auto* select = plan.get_if<Plan::Select>()) return check_unique_names(select->exprs);
  if (const auto* with = plan.get_if<Plan::With>()) return check_unique_names(with->exprs);
  if (const auto* filter = plan.get_if<Plan::Filter>()) return check_bool(filter->predicate, inputs[0]);
  if (const auto* group = plan.get_if<Plan::Group>()) return check_aggregates(group->aggs);
  if (const auto* sort = plan.get_if<Plan::Sort>()) {
    if (!sort_keys_exist(*sort, inputs[0])) return KernelError::type();
  } else if (const auto* join = plan.get_if<Plan::Join>()) {
    if (join->on.empty() || !pairs_agree(join->on, inputs[0], inputs[1])) return KernelError::type();
  } else if (const auto* asof = plan.get_if<Plan::Asof>()) {
    if (!asof_keys_agree(*asof, inputs[0], inputs[1])) return KernelError::type();
  }
  return {};
}

// The node's own rules, then its output schema. Resolving may move from the input schemas, so the
// rules that read them come first; a scan's rules read its output instead.
KernelResult<Schema> check_and_resolve(const Plan& plan, std::span<Schema> inputs) {
  const auto* scan = plan.get_if<Plan::Scan>();
  if (scan == nullptr) {
    if (KernelResult<void> checked = check_node(plan, inputs); !checked) return std::move(checked).error();
  }
  KernelResult<Schema> schema = resolve_node_schema(plan, inputs);
  if (!schema) return schema;
  if (has_table_kind(*schema)) return KernelError::type();
  if (scan != nullptr) {
    if (KernelResult<void> checked = check_scan(*scan, inputs, *schema); !checked) return std::move(checked).error();
  }
  return schema;
}

}  // namespace

KernelResult<Schema> check_plan(const Plan& plan) {
  // Post-order on explicit stacks, as schema resolution walks: a node is checked once the schemas of
  // all its inputs lie at the end of `resolved`, in input order.
  struct Pending {
    const Plan* plan;
    std::vector<const Plan*> inputs;
    size_t started = 0;
  };
  std::vector<Pending> pending;
  pending.push_back({&plan, node_inputs(plan)});
  std::vector<Schema> resolved;
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.started < top.inputs.size()) {
      const Plan* input = top.inputs[top.started++];
      pending.push_back({input, node_inputs(*input)});
      continue;
    }
    const size_t count = top.inputs.size();
    KernelResult<Schema> schema =
        check_and_resolve(*top.plan, std::span<Schema>(resolved).subspan(resolved.size() - count));
    if (!schema) return std::move(schema).error();
    resolved.resize(resolved.size() - count);
    resolved.push_back(std::move(schema).value());
    pending.pop_back();
  }
  return std::move(resolved.back());
}

}  // namespace tarvik
