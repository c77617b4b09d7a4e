// The expression a Python Expr holds: a tree of immutable steps, each one node (or the fixed shape
// of nodes one builder makes) over the steps of its operands, shared by reference count, with its
// depth kept. Building on an expression therefore costs the new node alone, and its depth check
// one addition; `materialize_expr` copies the steps out into the owned tree that plans and the
// text forms take, in one pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "plan/expr.h"

namespace tarvik {

// Drops `pending` and every step that only they hold, without recursion: a step whose last holder
// is being dropped hands its `inputs` over before it goes, so every step is dropped childless. Plan
// and expression steps are both released this way.
template <class Step>
void release_steps(std::vector<std::shared_ptr<const Step>> pending,
                   std::vector<std::shared_ptr<const Step>> Step::*inputs) {
  while (!pending.empty()) {
    std::shared_ptr<const Step> step = std::move(pending.back());
    pending.pop_back();
    if (step.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      auto& orphans = const_cast<Step&>(*step).*inputs;
      for (auto& orphan : orphans) pending.push_back(std::move(orphan));
      orphans.clear();
    }
  }
}

struct ExprStep;
using ExprStepRef = std::shared_ptr<const ExprStep>;

// One step. `tree` is complete when the step has no operands; otherwise its operand places for the
// operand steps are null pointers, which `operands` fills in pre-order (`holes[i]` names the
// operand of the i-th place). `depth` is the depth of the filled tree.
struct ExprStep {
  Expr tree;
  std::vector<ExprStepRef> operands;
  std::vector<uint32_t> holes;
  uint64_t depth = 0;

  ExprStep(Expr tree, std::vector<ExprStepRef> operands, std::vector<uint32_t> holes, uint64_t depth)
      : tree(std::move(tree)), operands(std::move(operands)), holes(std::move(holes)), depth(depth) {}
  ExprStep(const ExprStep&) = delete;
  ExprStep& operator=(const ExprStep&) = delete;
  // Drops the steps only this one holds without recursion.
  ~ExprStep();
};

// A complete tree as a step.
ExprStepRef share_expr(Expr tree);

// The place a builder is handed for operand `index` of a step being built: a literal no builder
// and no Python call makes (a null of the table kind).
Expr expr_operand_place(uint32_t index);

// The step `built` makes, where `built` holds expr_operand_place(i) for each operand i it took.
// Throws ExprDepthError when the filled tree is deeper than the builders allow.
ExprStepRef share_built_expr(Expr built, std::vector<ExprStepRef> operands);

// The owned tree the steps make.
Expr materialize_expr(const ExprStep& step);

}  // namespace tarvik
