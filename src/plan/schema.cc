/*
 * Works out which columns a plan yields and answers questions about expressions that plan checks
 * depend on. resolve_plan_schema walks the plan with needed_input to find the inputs that matter,
 * then hands their schemas to resolve_node_schema, which types one node from them. Expression
 * outputs get their kind from infer_expr_kind and their name from find_output_name, while the two
 * join forms share merge_join_schema. Nothing here keeps state between calls. Returned pointers
 * and views, and the views inside a NameSet, borrow from the arguments, so those must outlive
 * them.
 */
#include "plan/schema.h"

#include <type_traits>
#include <unordered_map>

#include "plan/debug.h"
#include "plan/infer.h"

namespace tarvik {

// Scans only the pattern, never the inserted text, so a value that itself contains "{}" is copied
// as it is. With too few values the remaining placeholders stay: "{} and {}" with the single value
// "a" gives "a and {}". Surplus values are ignored.
std::string fill_placeholders(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  size_t position = 0;
  while (true) {
    const size_t at = pattern.find("{}", position);
    if (at == std::string_view::npos || value == values.end()) {
      out.append(pattern.substr(position));
      return out;
    }
    out.append(pattern.substr(position, at - position));
    out.append(*value++);
    position = at + 2;
  }
}

bool same_schema(const Schema& a, const Schema& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].kind != b[i].kind) return false;
  }
  return true;
}

// The pointer refers into `schema`, so it dangles once the schema is destroyed or its storage is
// reallocated.
const Field* find_field(const Schema& schema, std::string_view name) {
  for (const Field& field : schema) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// Follows the chain of inputs downwards until a Col or Alias supplies a name or a node kind that
// has none ends the search. For an Abs over an Alias "x" the first step moves to the Alias and the
// second returns "x".
std::optional<std::string_view> find_output_name(const Expr& expr) {
  const Expr* node = &expr;
  while (true) {
    switch (node->tag()) {
      case ExprTag::Col: return std::string_view(node->get_if<Expr::Col>()->name);
      case ExprTag::Alias: return std::string_view(node->get_if<Expr::Alias>()->name);
      case ExprTag::Lit:
      case ExprTag::BinOp:
      case ExprTag::Cmp:
      case ExprTag::BoolOp:
      case ExprTag::Not:
      case ExprTag::AggPair:
      case ExprTag::IfElse: return std::nullopt;
      default: break;
    }
    // Every other node passes the name of its input through (RollingBy: not of its time column).
    node = std::visit(
        [](const auto& variant) -> const Expr* {
          // The choice is made at compile time by whether the node type has a member `inner`. A
          // new node type without one must be listed in the switch above, or it ends in
          // stop_unreachable at run time.
          if constexpr (requires { variant.inner; }) {
            TARVIK_ASSERT(variant.inner != nullptr);
            return variant.inner.get();
          } else {
            stop_unreachable("output name of a node without an input");
          }
        },
        node->node);
  }
}

void collect_expr_columns(const Expr& expr, std::vector<std::string>& names) {
  walk_expr(expr, [&names](const Expr& node) {
    if (const auto* column = node.get_if<Expr::Col>()) names.push_back(column->name);
    return Walk::Into;
  });
}

Result<void> check_expr_columns(std::span<const Expr> exprs, const Schema& schema) {
  std::vector<std::string> names;
  for (const Expr& expr : exprs) {
    // The vector is reused between expressions, so it must be emptied here or names from an
    // earlier expression would be checked again.
    names.clear();
    collect_expr_columns(expr, names);
    for (std::string& name : names) {
      if (find_field(schema, name) == nullptr) return EngineError::column(std::move(name));
    }
  }
  return {};
}

// The set holds views into the strings of `pairs`, so it must not outlive the node that owns them.
NameSet build_name_set(const NamePairs& pairs) {
  NameSet names;
  for (const auto& pair : pairs) names.insert(pair.second);
  return names;
}

NameSet build_name_set_with_extra(std::string_view name, const NamePairs& pairs) {
  NameSet names = build_name_set(pairs);
  names.insert(name);
  return names;
}

// Collisions are looked up in `left` to decide on the suffix, but in `merged` to decide on
// failure, since `merged` also holds the right columns added so far. With left (id, v, v_right),
// right (id, v) and id dropped, v becomes v_right, which exists already, so the merge fails.
KernelResult<Schema> merge_join_schema(const Schema& left, const Schema& right, const NameSet& drop) {
  Schema merged = left;
  for (const Field& field : right) {
    if (drop.contains(field.name)) continue;
    std::string candidate = field.name;
    if (find_field(left, field.name) != nullptr) candidate += JOIN_RIGHT_SUFFIX;
    // The suffix is applied once: a renamed column that meets an existing name fails the merge.
    if (find_field(merged, candidate) != nullptr) return KernelError::type();
    merged.push_back({std::move(candidate), field.kind});
  }
  return merged;
}

// The walk stops at the first aggregate, and a stopped walk makes walk_expr return false, hence
// the negation.
bool contains_aggregate(const Expr& expr) {
  return !walk_expr(expr, [](const Expr& node) {
    const ExprTag tag = node.tag();
    return tag == ExprTag::Agg || tag == ExprTag::AggPair ? Walk::Stop : Walk::Into;
  });
}

// Returns a reference into `expr` itself, without copying.
const Expr& strip_aliases(const Expr& expr) {
  const Expr* node = &expr;
  while (const auto* alias = node->get_if<Expr::Alias>()) node = alias->inner.get();
  return *node;
}

std::optional<std::string> check_aggregate_nesting(const Expr& expr) {
  // Only the top of the expression below its aliases is examined. An aggregate sitting under an
  // operator, such as a sum plus one, gives no message here.
  const Expr& top = strip_aliases(expr);
  if (const auto* agg = top.get_if<Expr::Agg>()) {
    if (contains_aggregate(*agg->inner)) {
      // Temporaries made inside the braces live until the end of this full expression, which is
      // long enough because fill_placeholders copies the text into its result.
      return fill_placeholders(NESTED_AGGREGATE_MESSAGE, {expr_debug_text(*agg->inner)});
    }
  } else if (const auto* pair = top.get_if<Expr::AggPair>()) {
    if (contains_aggregate(*pair->a) || contains_aggregate(*pair->b)) {
      return fill_placeholders(NESTED_AGGREGATE_PAIR_MESSAGE, {expr_debug_text(*pair->a), expr_debug_text(*pair->b)});
    }
  }
  return std::nullopt;
}

namespace {

// Appends one field per output expression, typed against `input` and named by its output name.
KernelResult<void> append_output_fields(const ExprList& exprs, const Schema& input, Schema& out) {
  for (const Expr& expr : exprs) {
    KernelResult<Kind> kind = infer_expr_kind(expr, input);
    if (!kind) return std::move(kind).error();
    const std::optional<std::string_view> name = find_output_name(expr);
    // An output without a name, such as a bare literal, cannot become a column; it needs an Alias
    // around it. Fields appended before a failure stay in `out`, which the callers then drop.
    if (!name) return KernelError::type();
    out.push_back({std::string(*name), *kind});
  }
  return {};
}

// The `index`-th input whose schema `plan`'s own schema needs, or null after the last. A semi or anti
// join needs only its left input: its right input is never resolved.
const Plan* needed_input(const Plan& plan, size_t index) {
  return std::visit(
      [index](const auto& node) -> const Plan* {
        using T = std::remove_cvref_t<decltype(node)>;
        const Plan* input = nullptr;
        if constexpr (requires { node.input; }) {
          if (index == 0) input = node.input.get();
          else return nullptr;
        } else if constexpr (std::is_same_v<T, Plan::Join> || std::is_same_v<T, Plan::Asof>) {
          size_t needed = 2;
          if constexpr (std::is_same_v<T, Plan::Join>) {
            if (node.kind == JoinKind::Semi || node.kind == JoinKind::Anti) needed = 1;
          }
          if (index >= needed) return nullptr;
          input = index == 0 ? node.left.get() : node.right.get();
        } else if constexpr (std::is_same_v<T, Plan::Union>) {
          if (index >= node.inputs.size()) return nullptr;
          input = &node.inputs[index];
        } else {
          return nullptr;
        }
        // Reached only for an index that the node does have, so null here means a broken plan and
        // not the end of the inputs.
        TARVIK_ASSERT(input != nullptr);
        return input;
      },
      plan.node);
}

}  // namespace

// Apart from Union, which tests for an empty span, the branches index `inputs` directly, so the
// caller must pass as many schemas as needed_input yields for the node.
KernelResult<Schema> resolve_node_schema(const Plan& plan, std::span<Schema> inputs) {
  return std::visit(
      [inputs](const auto& node) -> KernelResult<Schema> {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Plan::Scan>) {
          if (!node.projection) return node.schema;
          // A wide file's projection names every column: look the names up through one index
          // rather than one walk of the schema each. The first field of a name wins, as in
          // find_field.
          std::unordered_map<std::string_view, const Field*> index;
          index.reserve(node.schema.size());
          for (const Field& field : node.schema) index.emplace(field.name, &field);
          Schema projected;
          projected.reserve(node.projection->size());
          for (const std::string& name : *node.projection) {
            const auto found = index.find(name);
            if (found == index.end()) return KernelError::type();
            // Fields follow the order of the projection, not that of the file, and a name listed
            // twice yields two fields.
            projected.push_back(*found->second);
          }
          return projected;
        } else if constexpr (std::is_same_v<T, Plan::Select>) {
          Schema out;
          if (auto appended = append_output_fields(node.exprs, inputs[0], out); !appended) {
            return std::move(appended).error();
          }
          return out;
        } else if constexpr (std::is_same_v<T, Plan::With>) {
          // Starts from the input's columns. An output whose name exists changes that field's kind
          // and keeps its position; a new name goes to the end. Input (a, b) with outputs b and c
          // gives (a, b, c).
          Schema out = inputs[0];
          for (const Expr& expr : node.exprs) {
            // Typed against the input, so an expression cannot see a column added beside it.
            KernelResult<Kind> kind = infer_expr_kind(expr, inputs[0]);
            if (!kind) return std::move(kind).error();
            const std::optional<std::string_view> name = find_output_name(expr);
            if (!name) return KernelError::type();
            bool replaced = false;
            for (Field& field : out) {
              if (field.name == *name) {
                field.kind = *kind;
                replaced = true;
                break;
              }
            }
            if (!replaced) out.push_back({std::string(*name), *kind});
          }
          return out;
        } else if constexpr (std::is_same_v<T, Plan::Group>) {
          Schema out;
          // Keys come before aggregates in the result, and both are typed against the input, so an
          // aggregate cannot refer to a renamed key.
          if (auto keys = append_output_fields(node.keys, inputs[0], out); !keys) return std::move(keys).error();
          if (auto aggs = append_output_fields(node.aggs, inputs[0], out); !aggs) return std::move(aggs).error();
          return out;
        } else if constexpr (std::is_same_v<T, Plan::Filter> || std::is_same_v<T, Plan::Sort> ||
                             std::is_same_v<T, Plan::Slice>) {
          return std::move(inputs[0]);
        } else if constexpr (std::is_same_v<T, Plan::Join>) {
          if (node.kind == JoinKind::Semi || node.kind == JoinKind::Anti) return std::move(inputs[0]);
          return merge_join_schema(inputs[0], inputs[1], build_name_set(node.on));
        } else if constexpr (std::is_same_v<T, Plan::Asof>) {
          // The right time column is dropped along with the right `by` names.
          return merge_join_schema(inputs[0], inputs[1], build_name_set_with_extra(node.right_on, node.by));
        } else {
          static_assert(std::is_same_v<T, Plan::Union>);
          if (inputs.empty()) return KernelError::type();
          for (size_t i = 1; i < inputs.size(); ++i) {
            if (!same_schema(inputs[0], inputs[i])) return KernelError::type();
          }
          return std::move(inputs[0]);
        }
      },
      plan.node);
}

KernelResult<Schema> resolve_plan_schema(const Plan& plan) {
  // Post-order on explicit stacks: a node is finished once every input it needs has left its schema
  // on `resolved`, in input order. Every failure is Type, so stopping at the first one met gives the
  // same answer as resolving the inputs in order one by one.
  struct Pending {
    const Plan* plan;
    size_t inputs_started;
  };
  std::vector<Pending> pending{{&plan, 0}};
  std::vector<Schema> resolved;
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (const Plan* input = needed_input(*top.plan, top.inputs_started)) {
      // Must precede the push, which may reallocate `pending` and leave `top` dangling.
      ++top.inputs_started;
      pending.push_back({input, 0});
      continue;
    }
    // For a filter over a join of A and B, `resolved` grows to (A, B), the join replaces both with
    // its own schema, and the filter then replaces that one. A leaf has a count of 0 and gets an
    // empty span.
    const size_t input_count = top.inputs_started;
    KernelResult<Schema> schema =
        resolve_node_schema(*top.plan, std::span<Schema>(resolved).subspan(resolved.size() - input_count));
    if (!schema) return std::move(schema).error();
    // Removes the input schemas, which may have been moved from, before the node's own schema
    // takes their place.
    resolved.resize(resolved.size() - input_count);
    resolved.push_back(std::move(schema).value());
    pending.pop_back();
  }
  return std::move(resolved.back());
}

}  // namespace tarvik
