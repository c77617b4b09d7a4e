#include "plan/shared_expr.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "error.h"
#include "plan/builders.h"

namespace tarvik {

ExprStep::~ExprStep() { release_steps(std::move(operands), &ExprStep::operands); }

ExprStepRef share_expr(Expr tree) {
  const uint64_t depth = expr_depth(tree);
  return std::make_shared<const ExprStep>(std::move(tree), std::vector<ExprStepRef>{}, std::vector<uint32_t>{}, depth);
}

namespace {

// The operand index a place stands for, or nothing for any other node.
std::optional<uint32_t> operand_place_index(const Expr& node) {
  const auto* lit = node.get_if<Expr::Lit>();
  if (lit == nullptr || lit->value.tag != LitTag::Null || lit->value.null_kind != Kind::Table) return std::nullopt;
  return static_cast<uint32_t>(lit->value.integer);
}

// Calls `visit(field, depth)` with each null operand pointer below `root` in pre-order, operands in
// field order, `depth` being the depth its node would take (the root at 1).
template <class E, class F>
void for_each_null_operand(E& root, F&& visit) {
  std::vector<std::pair<E*, uint64_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    E* node = pending.back().first;
    const uint64_t depth = pending.back().second;
    pending.pop_back();
    std::vector<std::pair<E*, uint64_t>> children;
    for_each_operand_field(*node, [&](auto& field) {
      if constexpr (requires { field.get(); }) {
        if (field == nullptr) {
          visit(field, depth + 1);
        } else {
          children.emplace_back(field.get(), depth + 1);
        }
      } else {
        for (auto& element : field) children.emplace_back(&element, depth + 1);
      }
    });
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

}  // namespace

Expr expr_operand_place(uint32_t index) {
  LitValue place = LitValue::null_of(Kind::Table);
  place.integer = index;
  return Expr::Lit{std::move(place)};
}

ExprStepRef share_built_expr(Expr built, std::vector<ExprStepRef> operands) {
  if (const std::optional<uint32_t> index = operand_place_index(built)) return operands.at(*index);
  // The places become null pointers, remembered with their operand.
  std::vector<std::pair<const ExprPtr*, uint32_t>> places;
  walk_expr(built, [&](Expr& node) {
    for_each_operand_field(node, [&](auto& field) {
      if constexpr (requires { field.get(); }) {
        if (field == nullptr) return;
        if (const std::optional<uint32_t> index = operand_place_index(*field)) {
          TARVIK_ASSERT(*index < operands.size());
          field.reset();
          places.emplace_back(&field, *index);
        }
      }
    });
    return Walk::Into;
  });
  // The filled tree is as deep as the deepest of its own paths and of each place's path continued
  // through its operand.
  uint64_t depth = expr_depth(built);
  std::vector<uint32_t> holes;
  for_each_null_operand(built, [&](const ExprPtr& field, uint64_t place_depth) {
    uint32_t index = 0;
    for (const auto& [place, operand] : places) {
      if (place == &field) index = operand;
    }
    holes.push_back(index);
    depth = std::max(depth, place_depth - 1 + operands[index]->depth);
  });
  TARVIK_ASSERT(holes.size() == places.size());
  if (depth > MAX_EXPR_DEPTH) throw ExprDepthError();
  return std::make_shared<const ExprStep>(std::move(built), std::move(operands), std::move(holes), depth);
}

Expr materialize_expr(const ExprStep& step) {
  // Each pending pair is a step and the copy of its tree, whose null places take copies of the
  // step's operands, which are then filled in turn.
  Expr root = clone_expr(step.tree);
  std::vector<std::pair<const ExprStep*, Expr*>> pending{{&step, &root}};
  std::vector<ExprPtr*> places;
  while (!pending.empty()) {
    auto [source, copy] = pending.back();
    pending.pop_back();
    if (source->holes.empty()) continue;
    places.clear();
    for_each_null_operand(*copy, [&](ExprPtr& field, uint64_t) { places.push_back(&field); });
    TARVIK_ASSERT(places.size() == source->holes.size());
    for (size_t i = 0; i < places.size(); ++i) {
      const ExprStep& operand = *source->operands[source->holes[i]];
      *places[i] = box_expr(clone_expr(operand.tree));
      pending.emplace_back(&operand, places[i]->get());
    }
  }
  return root;
}

}  // namespace tarvik
