#include "plan/shared_expr.h"

#include <gtest/gtest.h>

#include "plan/builders.h"

namespace tarvik {
namespace {

ExprStepRef shared_column(const char* name) { return share_expr(Expr(Expr::Col{name})); }

// Steps over shared operands copy out to the tree the builders make over owned copies, and keep its
// depth, a doubling of e = e + e included.
TEST(SharedExprSteps, CopyOutEqualsTheOwnedBuildAndKeepsTheDepth) {
  ExprStepRef shared = shared_column("a");
  Expr owned = Expr::Col{"a"};
  for (int step = 0; step < 10; ++step) {
    const ExprStepRef b = shared_column("b");
    shared = share_built_expr(build_expr_add(expr_operand_place(0), expr_operand_place(0)), {shared});
    Expr copy = clone_expr(owned);
    owned = build_expr_add(std::move(copy), std::move(owned));
    // The right operand first: places fill by operand, not by position.
    shared = share_built_expr(build_expr_sub(expr_operand_place(1), expr_operand_place(0)), {shared, b});
    owned = build_expr_sub(Expr::Col{"b"}, std::move(owned));
  }
  EXPECT_EQ(shared->depth, expr_depth(owned));
  EXPECT_EQ(shared->depth, 21u);
  EXPECT_TRUE(compare_exprs(materialize_expr(*shared), owned));
  // A builder that hands its operand back makes no new step.
  EXPECT_EQ(share_built_expr(expr_operand_place(0), {shared}), shared);
}

TEST(SharedExprSteps, TheDepthLimitHoldsAcrossSharedOperands) {
  ExprStepRef e = shared_column("a");
  for (uint64_t depth = 1; depth < MAX_EXPR_DEPTH; ++depth) e = share_built_expr(build_neg_expr(expr_operand_place(0)), {e});
  EXPECT_EQ(e->depth, MAX_EXPR_DEPTH);
  EXPECT_THROW(share_built_expr(build_neg_expr(expr_operand_place(0)), {e}), ExprDepthError);
  EXPECT_THROW(share_built_expr(build_expr_add(Expr::Lit{LitValue::of_int(1)}, expr_operand_place(0)), {e}),
               ExprDepthError);
  EXPECT_EQ(expr_depth(materialize_expr(*e)), MAX_EXPR_DEPTH);
}

}  // namespace
}  // namespace tarvik
