#include "opt/pushdown.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "error.h"
#include "opt/optimize.h"
#include "opt/projection.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

// Visits every node of `root` after its inputs, on an explicit stack. `visit` may replace the node
// it is given in place; the nodes below it are visited already and are not visited again.
template <class F>
void rewrite_bottom_up(Plan& root, F&& visit) {
  struct Pending {
    Plan* slot;
    bool inputs_done;
  };
  std::vector<Pending> pending{{&root, false}};
  std::vector<Plan*> inputs;
  while (!pending.empty()) {
    const Pending top = pending.back();
    pending.pop_back();
    if (top.inputs_done) {
      visit(*top.slot);
      continue;
    }
    pending.push_back({top.slot, true});
    inputs.clear();
    for_each_input(*top.slot, [&inputs](Plan& input) { inputs.push_back(&input); });
    for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) pending.push_back({*input, false});
  }
}

// Replaces the node in `slot` by `make(the node)`.
template <class Make>
void rebuild_in_place(Plan& slot, Make&& make) {
  Plan node = std::move(slot);
  slot = make(std::move(node));
}

// Replaces a node by its own input (a Filter or a Slice that dissolves).
void replace_by_input(Plan& slot, PlanPtr& input) {
  Plan kept = std::move(*input);
  slot = std::move(kept);
}

Schema schema_or_stop(const Plan& plan) {
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  if (!schema) stop(std::string(PLAN_MUST_TYPE_CHECK) + ": " + kernel_error_debug(schema.error()));
  return std::move(schema).value();
}

std::vector<std::string> columns_of(const Expr& expr) {
  std::vector<std::string> names;
  collect_expr_columns(expr, names);
  return names;
}

bool any_holds_window_or_aggregate(const ExprList& exprs) {
  return std::any_of(exprs.begin(), exprs.end(), [](const Expr& expr) { return holds_window_or_aggregate(expr); });
}

// --- Predicates -------------------------------------------------------------------------------------

// Conjuncts on their way down: `slot` receives `conjuncts`, in it or above it.
struct ConjunctWork {
  Plan* slot;
  ConjunctList conjuncts;
};

// Whether a conjunct reading `columns` passes a Select: each column is handed through by a plain
// column expression of the same name.
bool passes_select(const std::vector<std::string>& columns, const ExprList& exprs) {
  return std::all_of(columns.begin(), columns.end(), [&exprs](const std::string& name) {
    return std::any_of(exprs.begin(), exprs.end(), [&name](const Expr& expr) {
      const auto* column = expr.get_if<Expr::Col>();
      return column != nullptr && column->name == name;
    });
  });
}

// Whether a conjunct reading `columns` passes a With: the last expression naming each column, if
// any, is the plain column itself.
bool passes_with(const std::vector<std::string>& columns, const ExprList& exprs) {
  return std::all_of(columns.begin(), columns.end(), [&exprs](const std::string& name) {
    for (auto expr = exprs.rbegin(); expr != exprs.rend(); ++expr) {
      if (find_output_name(*expr) != std::optional<std::string_view>(name)) continue;
      const auto* column = expr->get_if<Expr::Col>();
      return column != nullptr && column->name == name;
    }
    return true;
  });
}

// Sorts the conjuncts arriving at a Select or With: those that pass go on to its input, the others
// stay above it. Nothing passes a node whose expressions hold a window or an aggregate, since their
// values depend on every row the node receives.
template <class Node>
void place_past_projection(Plan& slot, Node& node, ConjunctList conjuncts, std::vector<ConjunctWork>& work) {
  ConjunctList passing;
  ConjunctList staying;
  if (any_holds_window_or_aggregate(node.exprs)) {
    staying = std::move(conjuncts);
  } else {
    for (Expr& conjunct : conjuncts) {
      const std::vector<std::string> columns = columns_of(conjunct);
      bool passes = false;
      if constexpr (std::is_same_v<Node, Plan::Select>) {
        passes = passes_select(columns, node.exprs);
      } else {
        passes = passes_with(columns, node.exprs);
      }
      (passes ? passing : staying).push_back(std::move(conjunct));
    }
  }
  work.push_back({node.input.get(), std::move(passing)});
  rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(staying)); });
}

// The conjunct read in the right input's own names.
void rename_to_right_columns(Expr& conjunct, const std::vector<std::pair<std::string, std::string>>& map) {
  walk_expr(conjunct, [&map](Expr& node) {
    if (auto* column = node.get_if<Expr::Col>()) {
      const auto pair = std::find_if(map.begin(), map.end(), [column](const auto& entry) {
        return entry.first == column->name;
      });
      if (pair == map.end()) stop(std::string(RIGHT_ONLY_CONJUNCT_UNMAPPED));
      column->name = pair->second;
    }
    return Walk::Into;
  });
}

using NameViews = std::unordered_set<std::string_view>;

NameViews names_of(const Schema& schema) {
  NameViews names;
  for (const Field& field : schema) names.insert(field.name);
  return names;
}

bool all_in(const std::vector<std::string>& columns, const NameViews& names) {
  return std::all_of(columns.begin(), columns.end(), [&names](const std::string& name) { return names.contains(name); });
}

// A conjunct goes to the left input when it reads only left columns (or none), to the right input of
// an inner join, in the right input's names, when it reads only right output columns, and stays
// above the join otherwise. Semi and anti joins output the left columns alone: all go left.
void place_into_join(Plan& slot, Plan::Join& join, ConjunctList conjuncts, std::vector<ConjunctWork>& work) {
  if (join.kind == JoinKind::Semi || join.kind == JoinKind::Anti) {
    work.push_back({join.left.get(), std::move(conjuncts)});
    return;
  }
  const Schema left = schema_or_stop(*join.left);
  const Schema right = schema_or_stop(*join.right);
  const NameViews left_names = names_of(left);
  const auto map = right_output_names(left, right, build_name_set(join.on));
  NameViews right_names;
  for (const auto& pair : map) right_names.insert(pair.first);
  const bool right_closed = join.kind == JoinKind::Left || map.empty();
  ConjunctList to_left;
  ConjunctList to_right;
  ConjunctList staying;
  for (Expr& conjunct : conjuncts) {
    const std::vector<std::string> columns = columns_of(conjunct);
    if (all_in(columns, left_names)) {
      to_left.push_back(std::move(conjunct));
    } else if (!right_closed && all_in(columns, right_names)) {
      rename_to_right_columns(conjunct, map);
      to_right.push_back(std::move(conjunct));
    } else {
      staying.push_back(std::move(conjunct));
    }
  }
  work.push_back({join.left.get(), std::move(to_left)});
  work.push_back({join.right.get(), std::move(to_right)});
  rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(staying)); });
}

// Only conjuncts over left columns (or none) enter an as-of join, on its left side.
void place_into_asof(Plan& slot, Plan::Asof& asof, ConjunctList conjuncts, std::vector<ConjunctWork>& work) {
  const Schema left = schema_or_stop(*asof.left);
  const NameViews left_names = names_of(left);
  ConjunctList to_left;
  ConjunctList staying;
  for (Expr& conjunct : conjuncts) {
    (all_in(columns_of(conjunct), left_names) ? to_left : staying).push_back(std::move(conjunct));
  }
  work.push_back({asof.left.get(), std::move(to_left)});
  rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(staying)); });
}

void place_conjuncts(Plan& root, ConjunctList conjuncts) {
  std::vector<ConjunctWork> work;
  work.push_back({&root, std::move(conjuncts)});
  while (!work.empty()) {
    ConjunctWork item = std::move(work.back());
    work.pop_back();
    if (item.conjuncts.empty()) continue;
    Plan& slot = *item.slot;
    auto stay_above = [&] {
      rebuild_in_place(slot, [&](Plan kept) { return wrap_with_filter(std::move(kept), std::move(item.conjuncts)); });
    };
    std::visit(
        [&](auto& node) {
          using T = std::remove_cvref_t<decltype(node)>;
          if constexpr (std::is_same_v<T, Plan::Scan>) {
            // A limited scan counts the rows its predicate keeps: a new conjunct would change them.
            if (node.limit) return stay_above();
            ConjunctList parts;
            if (node.predicate) parts.push_back(std::move(*node.predicate));
            std::move(item.conjuncts.begin(), item.conjuncts.end(), std::back_inserter(parts));
            node.predicate = join_conjuncts(std::move(parts));
          } else if constexpr (std::is_same_v<T, Plan::Filter>) {
            if (holds_window_or_aggregate(node.predicate)) return stay_above();
            ConjunctList merged = split_conjuncts(std::move(node.predicate));
            std::move(item.conjuncts.begin(), item.conjuncts.end(), std::back_inserter(merged));
            replace_by_input(slot, node.input);
            work.push_back({&slot, std::move(merged)});
          } else if constexpr (std::is_same_v<T, Plan::Select> || std::is_same_v<T, Plan::With>) {
            place_past_projection(slot, node, std::move(item.conjuncts), work);
          } else if constexpr (std::is_same_v<T, Plan::Sort>) {
            work.push_back({node.input.get(), std::move(item.conjuncts)});
          } else if constexpr (std::is_same_v<T, Plan::Join>) {
            place_into_join(slot, node, std::move(item.conjuncts), work);
          } else if constexpr (std::is_same_v<T, Plan::Asof>) {
            place_into_asof(slot, node, std::move(item.conjuncts), work);
          } else if constexpr (std::is_same_v<T, Plan::Union>) {
            for (Plan& input : node.inputs) {
              ConjunctList copy;
              for (const Expr& conjunct : item.conjuncts) copy.push_back(clone_expr(conjunct));
              work.push_back({&input, std::move(copy)});
            }
          } else {
            static_assert(std::is_same_v<T, Plan::Group> || std::is_same_v<T, Plan::Slice>);
            stay_above();
          }
        },
        slot.node);
  }
}

// --- Limits -----------------------------------------------------------------------------------------

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a >= b ? a - b : 0; }

// Moves a slice down from `slot` through row-wise projections and other slices into a scan's row
// limit, and leaves it above the first node that it may not pass. A projection holding a window or
// an aggregate reads every row it receives, so the slice stays above it.
void place_limit(Plan& slot, uint64_t offset, uint64_t length) {
  Plan* at = &slot;
  while (true) {
    Plan& node = *at;
    if (auto* scan = node.get_if<Plan::Scan>()) {
      if (offset == 0) {
        scan->limit = scan->limit ? std::min(length, *scan->limit) : length;
        return;
      }
      if (scan->limit) length = std::min(length, saturating_sub(*scan->limit, offset));
    } else if (auto* select = node.get_if<Plan::Select>(); select && !any_holds_window_or_aggregate(select->exprs)) {
      at = select->input.get();
      continue;
    } else if (auto* with = node.get_if<Plan::With>(); with && !any_holds_window_or_aggregate(with->exprs)) {
      at = with->input.get();
      continue;
    } else if (auto* inner = node.get_if<Plan::Slice>()) {
      length = std::min(length, saturating_sub(inner->length, offset));
      offset = saturating_add(inner->offset, offset);
      replace_by_input(node, inner->input);
      continue;
    }
    rebuild_in_place(node, [&](Plan kept) { return Plan(Plan::Slice{box_plan(std::move(kept)), offset, length}); });
    return;
  }
}

}  // namespace

ConjunctList split_conjuncts(Expr predicate) {
  ConjunctList conjuncts;
  std::vector<Expr> pending;
  pending.push_back(std::move(predicate));
  while (!pending.empty()) {
    Expr node = std::move(pending.back());
    pending.pop_back();
    auto* logic = node.get_if<Expr::BoolOp>();
    if (logic != nullptr && logic->op == LogicOp::And) {
      Expr lhs = std::move(*logic->lhs);
      Expr rhs = std::move(*logic->rhs);
      pending.push_back(std::move(rhs));
      pending.push_back(std::move(lhs));
    } else {
      conjuncts.push_back(std::move(node));
    }
  }
  return conjuncts;
}

std::optional<Expr> join_conjuncts(ConjunctList conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  Expr joined = std::move(conjuncts.front());
  for (size_t index = 1; index < conjuncts.size(); ++index) {
    // Built directly: a merged predicate may be deeper than the builders let a user write one.
    joined = Expr(Expr::BoolOp{LogicOp::And, box_expr(std::move(joined)), box_expr(std::move(conjuncts[index]))});
  }
  return joined;
}

Plan wrap_with_filter(Plan plan, ConjunctList conjuncts) {
  std::optional<Expr> predicate = join_conjuncts(std::move(conjuncts));
  if (!predicate) return plan;
  return Plan(Plan::Filter{box_plan(std::move(plan)), std::move(*predicate)});
}

bool holds_window_or_aggregate(const Expr& expr) {
  return !walk_expr(expr, [](const Expr& node) {
    switch (node.tag()) {
      case ExprTag::Window:
      case ExprTag::RollingBy:
      case ExprTag::Over:
      case ExprTag::Agg:
      case ExprTag::AggPair: return Walk::Stop;
      default: return Walk::Into;
    }
  });
}

Plan push_conjuncts_into(Plan plan, ConjunctList conjuncts) {
  place_conjuncts(plan, std::move(conjuncts));
  return plan;
}

Plan push_down_predicates(Plan plan) {
  rewrite_bottom_up(plan, [](Plan& slot) {
    auto* filter = slot.get_if<Plan::Filter>();
    if (filter == nullptr) return;
    // A filter that reads a window or an aggregate is evaluated over exactly the rows it stands on.
    if (holds_window_or_aggregate(filter->predicate)) return;
    ConjunctList conjuncts = split_conjuncts(std::move(filter->predicate));
    replace_by_input(slot, filter->input);
    place_conjuncts(slot, std::move(conjuncts));
  });
  return plan;
}

Plan push_limit_into_plan(Plan plan, uint64_t offset, uint64_t length) {
  place_limit(plan, offset, length);
  return plan;
}

Plan push_down_limits(Plan plan) {
  rewrite_bottom_up(plan, [](Plan& slot) {
    auto* slice = slot.get_if<Plan::Slice>();
    if (slice == nullptr) return;
    const uint64_t offset = slice->offset;
    const uint64_t length = slice->length;
    replace_by_input(slot, slice->input);
    place_limit(slot, offset, length);
  });
  return plan;
}

}  // namespace tarvik
