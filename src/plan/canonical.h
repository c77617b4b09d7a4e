// The canonical text of expressions ((a + 1), sum(x), rolling_mean[3,2](t)) and the explain text of
// plans: one line per node, inputs indented two spaces under their parent. `explain` returns the text
// of the optimised plan, and the optimiser compares it between passes to find its fixpoint, so the
// text is a pure function of the plan's fields: no addresses, hash order or earlier calls. It leaves
// out alias names inside expressions, recode pairs, source paths and options, and table identity.
#pragma once

#include <cstdint>
#include <string>

#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

// The explain text of the whole plan, without trailing white space (no final line feed).
std::string render_plan_text(const Plan& plan);

// Appends the line of `plan` at `depth` and then the lines of its inputs one level deeper. Walks the
// plan on an explicit stack, so plans of any depth render.
void render_plan_node(const Plan& plan, uint64_t depth, std::string& out);

// The canonical text of an expression.
void render_expr_text(const Expr& expr, std::string& out);

// A Select, With or Group output with its name: "name = text", the bare name for a column, the text
// alone when the expression has no output name.
void render_named_expr_text(const Expr& expr, std::string& out);

void render_literal_text(const LitValue& value, std::string& out);

// "bool", "i64", "f64", "str", "table", "date", "timestamp" or "time".
void render_kind_text(Kind kind, std::string& out);

// Positional notation with the shortest digits that read back as the same value, never an exponent,
// no fraction for integral values: 0.5, 1, -0, 0.0000001; NaN, inf and -inf.
void render_display_float(double value, std::string& out);

}  // namespace tarvik
