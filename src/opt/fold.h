// Constant folding: the first rewrite of every optimiser iteration. It computes the parts of
// expressions whose operands are literals the way the runtime kernels would (wrapping integer
// arithmetic, IEEE division, saturating float-to-int casts), drops the identities x + 0, x - 0,
// x * 1, `true and x` and `false or x` and double negation, and removes filters whose predicate
// became the literal true. A Float literal is dropped only beside an operand that is itself Float,
// so folding never changes an output kind.
#pragma once

#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

// The plan with every node's expressions folded against its input's schema, and every filter on the
// literal true removed. Walks the plan on an explicit stack.
Plan fold_plan_constants(Plan plan);

// The folded expression. `input` is the schema the expression reads; without one, only Int identity
// literals are dropped. Expressions that the plan builders would refuse stop as broken invariants.
Expr fold_expr_constants(Expr expr, const Schema* input = nullptr);

}  // namespace tarvik
