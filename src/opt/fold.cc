/*
 * Evaluates constant parts of expressions and plans ahead of execution. fold_plan_constants walks
 * a plan from its inputs upwards, derives each node's schema and passes it with the node's
 * expressions to fold_expr_constants, which visits operands before their parents and applies
 * fold_node to each. A node is then overwritten in place, either by a computed literal or by one
 * of its own operands. The schema serves only to decide whether dropping a Float identity would
 * change the result's kind, and without one that rewrite is skipped. Literal pairs that no rule
 * covers end in a stop, not in an error result.
 */
#include "opt/fold.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cmp.h"
#include "error.h"
#include "kernels/cmp.h"
#include "plan/infer.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

constexpr std::string_view ILLEGAL_TEMPORAL = "only matrix-legal temporal combos reach folding: Type";
constexpr std::string_view UNREACHABLE = "internal error: entered unreachable code";

// Being noreturn, it can end a function that returns a value without a dummy return after it.
[[noreturn]] void stop_illegal_literals() { stop(std::string(UNREACHABLE)); }

// The pointer leads into the operand itself and dangles once the surrounding node is replaced, so
// results are computed into a new LitValue first.
const LitValue* literal_of(const ExprPtr& operand) {
  const auto* lit = operand->get_if<Expr::Lit>();
  return lit != nullptr ? &lit->value : nullptr;
}

bool is_null(const LitValue& value) { return value.tag == LitTag::Null; }

// Computes in uint64_t, where overflow wraps, because signed overflow is undefined: the largest
// int64_t plus 1 gives the smallest.
int64_t wrap(ArithOp op, int64_t left, int64_t right) {
  const auto l = static_cast<uint64_t>(left);
  const auto r = static_cast<uint64_t>(right);
  switch (op) {
    case ArithOp::Add: return static_cast<int64_t>(l + r);
    case ArithOp::Sub: return static_cast<int64_t>(l - r);
    case ArithOp::Mul: return static_cast<int64_t>(l * r);
    case ArithOp::Mod:
      // Both cases are undefined for the % operator, and the second traps on some processors; each
      // yields 0. Otherwise the sign follows the left side: -7 % 3 is -1.
      if (right == 0 || (left == std::numeric_limits<int64_t>::min() && right == -1)) return 0;
      return left % right;
    case ArithOp::Div: break;
  }
  stop_unreachable("integer division reaches the float path");
}

// Division by zero does not stop here: under IEEE 754 it gives an infinity, or NaN for 0 / 0. fmod
// keeps the sign of the left side, as the integer remainder does.
double float_arith(ArithOp op, double left, double right) {
  switch (op) {
    case ArithOp::Add: return left + right;
    case ArithOp::Sub: return left - right;
    case ArithOp::Mul: return left * right;
    case ArithOp::Div: return left / right;
    case ArithOp::Mod: return std::fmod(left, right);
  }
  stop_unreachable("arithmetic operator");
}

// For Int and Float literals only, since any other tag would read number. An Int beyond 2^53 may
// be rounded.
double as_double(const LitValue& value) {
  return value.tag == LitTag::Int ? static_cast<double>(value.integer) : value.number;
}

LitValue temporal_value(Kind kind, int64_t value) {
  switch (kind) {
    case Kind::Date: return LitValue::of_date(value);
    case Kind::Timestamp: return LitValue::of_timestamp(value);
    case Kind::Time: return LitValue::of_time(value);
    case Kind::Int: return LitValue::of_int(value);
    default: break;
  }
  stop_unreachable("temporal result kind");
}

LitValue fold_arith(ArithOp op, const LitValue& left, const LitValue& right) {
  const Kind lk = left.kind();
  const Kind rk = right.kind();
  if (is_temporal_kind(lk) || is_temporal_kind(rk)) {
    // The kind is inferred before the null test, so that a null operand still yields a null of the
    // proper result kind.
    KernelResult<Kind> kind = infer_temporal_arith_kind(op, lk, rk);
    if (!kind || (op != ArithOp::Add && op != ArithOp::Sub)) stop(std::string(ILLEGAL_TEMPORAL));
    if (is_null(left) || is_null(right)) return LitValue::null_of(*kind);
    // Dates, timestamps, times and Ints all keep their value in the integer field, so one wrapping
    // operation serves every legal combination.
    return temporal_value(*kind, wrap(op, left.integer, right.integer));
  }
  if (!is_numeric_kind(lk) || !is_numeric_kind(rk)) stop_illegal_literals();
  if (is_null(left) || is_null(right)) {
    // The null gets the kind that real values would have produced: a null Int plus 2.5 is a null
    // Float, and a null Int divided by an Int is a null Float too.
    const bool ints = lk == Kind::Int && rk == Kind::Int && op != ArithOp::Div;
    return LitValue::null_of(ints ? Kind::Int : Kind::Float);
  }
  // Division is left out, so 7 / 2 folds to 3.5 and not to 3.
  if (op != ArithOp::Div && left.tag == LitTag::Int && right.tag == LitTag::Int) {
    return LitValue::of_int(wrap(op, left.integer, right.integer));
  }
  return LitValue::of_float(float_arith(op, as_double(left), as_double(right)));
}

template <class T>
bool ordered(CmpOp op, const T& left, const T& right) {
  return with_cmp(op, [&](auto compare) { return compare(left, right); });
}

LitValue fold_cmp(CmpOp op, const LitValue& left, const LitValue& right) {
  // Comes before the tag checks, so a null beside a literal of whatever kind gives a null Bool and
  // never stops.
  if (is_null(left) || is_null(right)) return LitValue::null_of(Kind::Bool);
  const LitTag lt = left.tag;
  const LitTag rt = right.tag;
  const auto numeric = [](LitTag tag) { return tag == LitTag::Int || tag == LitTag::Float; };
  // Two Ints are compared as integers: as doubles, 9007199254740993 and 9007199254740992 would be
  // equal.
  if (lt == LitTag::Int && rt == LitTag::Int) return LitValue::of_bool(ordered(op, left.integer, right.integer));
  // Comparisons with NaN are false, except Ne, which is true: the doubles' own operators.
  if (numeric(lt) && numeric(rt)) return LitValue::of_bool(ordered(op, as_double(left), as_double(right)));
  // Bools can be tested for equality only; an ordering between them falls through to the stop at
  // the end.
  if (lt == LitTag::Bool && rt == LitTag::Bool && (op == CmpOp::Eq || op == CmpOp::Ne)) {
    return LitValue::of_bool(ordered(op, left.boolean, right.boolean));
  }
  if (lt == LitTag::Str && rt == LitTag::Str) return LitValue::of_bool(compare_str_op(op, left.text, right.text));
  // The tags must match, so a Date beside a Timestamp stops instead of comparing numbers that may
  // count different things.
  if (lt == rt && (lt == LitTag::Date || lt == LitTag::Timestamp || lt == LitTag::Time)) {
    return LitValue::of_bool(ordered(op, left.integer, right.integer));
  }
  stop_illegal_literals();
}

// A Bool literal, or a null: the only literals logic takes.
void check_logic_literal(const LitValue& value) {
  if (value.tag != LitTag::Bool && value.tag != LitTag::Null) stop_illegal_literals();
}

LitValue fold_logic(LogicOp op, const LitValue& left, const LitValue& right) {
  check_logic_literal(left);
  check_logic_literal(right);
  // A null on either side makes the result null, also for false And null. Both operands have been
  // checked by then, so an illegal literal stops even beside a null.
  if (is_null(left) || is_null(right)) return LitValue::null_of(Kind::Bool);
  return LitValue::of_bool(op == LogicOp::And ? left.boolean && right.boolean : left.boolean || right.boolean);
}

// Guards the conversion, which is undefined for values outside the target's range. The upper test
// includes 2^63, because the largest int64_t is not a double and rounds up to it; -2^63 is exact
// and converts normally, so the lower test excludes it.
int64_t saturating_float_to_int(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// The cast of a literal, or nothing where the cast stays in the plan.
std::optional<LitValue> fold_cast(Kind to, const LitValue& value) {
  switch (value.tag) {
    case LitTag::Int:
      if (to == Kind::Int) return value;
      if (to == Kind::Float) return LitValue::of_float(static_cast<double>(value.integer));
      if (to == Kind::Date) return LitValue::of_date(value.integer);
      if (to == Kind::Timestamp) return LitValue::of_timestamp(value.integer);
      return std::nullopt;
    case LitTag::Float:
      // The fraction is cut off towards zero, so 2.9 becomes 2 and -2.9 becomes -2; NaN becomes 0.
      if (to == Kind::Int) return LitValue::of_int(saturating_float_to_int(value.number));
      if (to == Kind::Float) return value;
      return std::nullopt;
    case LitTag::Date:
    case LitTag::Timestamp:
      if (to == Kind::Int) return LitValue::of_int(value.integer);
      return std::nullopt;
    case LitTag::Null:
      // A null carries its own kind, and that kind decides which casts fold; the result is a null
      // of the target kind.
      switch (value.null_kind) {
        case Kind::Int:
          if (to == Kind::Bool || to == Kind::Str || to == Kind::Table) return std::nullopt;
          return LitValue::null_of(to);
        case Kind::Float:
          if (to == Kind::Int || to == Kind::Float) return LitValue::null_of(to);
          return std::nullopt;
        case Kind::Bool:
        case Kind::Date:
        case Kind::Timestamp:
        case Kind::Time:
          if (to == Kind::Int) return LitValue::null_of(Kind::Int);
          return std::nullopt;
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

bool is_bool_literal(const ExprPtr& operand, bool value) {
  const LitValue* lit = literal_of(operand);
  return lit != nullptr && lit->tag == LitTag::Bool && lit->boolean == value;
}

// Whether `literal` is the identity `unit` (0 or 1) of an operator and may go, leaving `other`: an
// Int literal always may; a Float one only beside a Float operand, which keeps the output kind.
bool drops_as_identity(const ExprPtr& literal, int64_t unit, const Expr& other, const Schema* input) {
  const LitValue* lit = literal_of(literal);
  if (lit == nullptr) return false;
  // Holds without a schema: an Int beside an Int leaves an Int, and beside a Float the Float sets
  // the kind anyway.
  if (lit->tag == LitTag::Int) return lit->integer == unit;
  if (lit->tag != LitTag::Float || lit->number != static_cast<double>(unit)) return false;
  if (input == nullptr) return false;
  // Adding 0.0 to an Int column gives a Float, so dropping the literal would turn the output into
  // an Int. An operand whose kind cannot be inferred keeps its literal as well.
  KernelResult<Kind> kind = infer_expr_kind(other, *input);
  return kind && *kind == Kind::Float;
}

// `node` becomes the operand held by `operand` (a child of `node`).
void replace_by_operand(Expr& node, ExprPtr& operand) {
  // The operand is moved out first because node owns it: assigning straight from it would destroy
  // the source during the assignment.
  Expr kept = std::move(*operand);
  node = std::move(kept);
}

void replace_by_literal(Expr& node, LitValue value) { node = Expr(Expr::Lit{std::move(value)}); }

void fold_binop(Expr& node, Expr::BinOp& binop, const Schema* input) {
  const LitValue* left = literal_of(binop.lhs);
  const LitValue* right = literal_of(binop.rhs);
  // Two literals are evaluated before the identities are tried, so the rules below see at most one
  // literal.
  if (left != nullptr && right != nullptr) return replace_by_literal(node, fold_arith(binop.op, *left, *right));
  switch (binop.op) {
    case ArithOp::Add:
      if (drops_as_identity(binop.rhs, 0, *binop.lhs, input)) return replace_by_operand(node, binop.lhs);
      if (drops_as_identity(binop.lhs, 0, *binop.rhs, input)) return replace_by_operand(node, binop.rhs);
      return;
    case ArithOp::Sub:
      // Only the right side can go, since 0 - x is not x.
      if (drops_as_identity(binop.rhs, 0, *binop.lhs, input)) return replace_by_operand(node, binop.lhs);
      return;
    case ArithOp::Mul:
      if (drops_as_identity(binop.rhs, 1, *binop.lhs, input)) return replace_by_operand(node, binop.lhs);
      if (drops_as_identity(binop.lhs, 1, *binop.rhs, input)) return replace_by_operand(node, binop.rhs);
      return;
    // No identity applies here: x / 1 turns an Int into a Float, and x % 1 is not x.
    case ArithOp::Div:
    case ArithOp::Mod: return;
  }
}

void fold_boolop(Expr& node, Expr::BoolOp& boolop) {
  const LitValue* left = literal_of(boolop.lhs);
  const LitValue* right = literal_of(boolop.rhs);
  if (left != nullptr && right != nullptr) return replace_by_literal(node, fold_logic(boolop.op, *left, *right));
  // The neutral element: true for And, false for Or.
  const bool neutral = boolop.op == LogicOp::And;
  // x And true becomes x, and so does x Or false. The opposite literals are not short-cut: x And
  // false stays in the plan.
  if (is_bool_literal(boolop.rhs, neutral)) return replace_by_operand(node, boolop.lhs);
  if (is_bool_literal(boolop.lhs, neutral)) return replace_by_operand(node, boolop.rhs);
}

void fold_not(Expr& node, Expr::Not& negation) {
  if (const LitValue* inner = literal_of(negation.inner)) {
    check_logic_literal(*inner);
    // A null stays the same null.
    if (inner->tag == LitTag::Bool) return replace_by_literal(node, LitValue::of_bool(!inner->boolean));
    return replace_by_operand(node, negation.inner);
  }
  // Not Not x becomes x. The inner operand is already folded, so longer chains shrink pair by pair
  // and three negations leave one.
  if (auto* twice = negation.inner->get_if<Expr::Not>()) replace_by_operand(node, twice->inner);
}

// Applies the rules of `node`'s kind; its operands are folded already.
void fold_node(Expr& node, const Schema* input) {
  // Each branch returns at once, because the handler may have replaced node and the pointer
  // obtained from get_if would then dangle. Kinds without a rule stay as they are.
  if (auto* binop = node.get_if<Expr::BinOp>()) return fold_binop(node, *binop, input);
  if (auto* cmp = node.get_if<Expr::Cmp>()) {
    const LitValue* left = literal_of(cmp->lhs);
    const LitValue* right = literal_of(cmp->rhs);
    if (left != nullptr && right != nullptr) replace_by_literal(node, fold_cmp(cmp->op, *left, *right));
    return;
  }
  if (auto* boolop = node.get_if<Expr::BoolOp>()) return fold_boolop(node, *boolop);
  if (auto* negation = node.get_if<Expr::Not>()) return fold_not(node, *negation);
  if (auto* cast = node.get_if<Expr::Cast>()) {
    if (const LitValue* inner = literal_of(cast->inner)) {
      if (std::optional<LitValue> value = fold_cast(cast->to, *inner)) replace_by_literal(node, std::move(*value));
    }
  }
}

void fold_in_place(Expr& expr, const Schema* input) { expr = fold_expr_constants(std::move(expr), input); }

void fold_list(ExprList& exprs, const Schema* input) {
  for (Expr& expr : exprs) fold_in_place(expr, input);
}

// A null predicate is not true, so its filter is kept.
bool is_true_literal(const Expr& expr) {
  const auto* lit = expr.get_if<Expr::Lit>();
  return lit != nullptr && lit->value.tag == LitTag::Bool && lit->value.boolean;
}

}  // namespace

Expr fold_expr_constants(Expr expr, const Schema* input) {
  // Pre-order visits parents before children, so the reverse order folds every node after all of its
  // operands, in place, without recursion.
  std::vector<Expr*> order;
  walk_expr(expr, [&order](Expr& node) {
    order.push_back(&node);
    return Walk::Into;
  });
  // Replacing a node destroys its descendants, but their pointers stand later in the list and have
  // already been used. In (1 + 2) * 3 the sum becomes 3 first, and the product then finds two
  // literals and becomes 9.
  for (auto node = order.rbegin(); node != order.rend(); ++node) fold_node(**node, input);
  return expr;
}

Plan fold_plan_constants(Plan plan) {
  // Post-order over the node slots: a node's inputs are folded and typed before the node, whose
  // expressions are then folded against its input's schema. `schemas` holds the schema of each
  // finished node not yet taken by its parent; none where a schema did not resolve.
  struct Pending {
    // Each slot is popped twice: the first time it only schedules its inputs, the second time it
    // is folded with their schemas at hand.
    Plan* slot;
    bool inputs_done;
  };
  std::vector<Pending> pending{{&plan, false}};
  std::vector<std::optional<Schema>> schemas;
  std::vector<Plan*> inputs;
  while (!pending.empty()) {
    const Pending top = pending.back();
    pending.pop_back();
    Plan& node = *top.slot;
    if (!top.inputs_done) {
      // Goes back beneath its inputs, so it comes up again only when they are all finished.
      pending.push_back({top.slot, true});
      inputs.clear();
      for_each_input(node, [&inputs](Plan& input) { inputs.push_back(&input); });
      // Pushed in reverse, so inputs finish in order and their schemas stack up in order.
      for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) pending.push_back({*input, false});
      continue;
    }
    size_t input_count = 0;
    for_each_input(node, [&input_count](const Plan&) { ++input_count; });
    // The node's inputs finished last, so their schemas are the topmost input_count entries. They
    // are moved out before the stack is shortened.
    std::vector<std::optional<Schema>> input_schemas(std::make_move_iterator(schemas.end() - input_count),
                                                     std::make_move_iterator(schemas.end()));
    schemas.resize(schemas.size() - input_count);
    // Null for a node with no input or several, and where the one input's schema did not resolve;
    // Float identities then stay.
    const Schema* input = input_count == 1 && input_schemas[0] ? &*input_schemas[0] : nullptr;
    bool removed = false;
    std::visit(
        [&](auto& current) {
          using T = std::remove_cvref_t<decltype(current)>;
          if constexpr (std::is_same_v<T, Plan::Scan>) {
            // A scan has no input node, so its predicate is typed against the scan's own schema.
            if (current.predicate) fold_in_place(*current.predicate, &current.schema);
          } else if constexpr (std::is_same_v<T, Plan::Select> || std::is_same_v<T, Plan::With>) {
            fold_list(current.exprs, input);
          } else if constexpr (std::is_same_v<T, Plan::Filter>) {
            fold_in_place(current.predicate, input);
            // Tested after folding, so a predicate such as 1 < 2 removes its filter as well.
            removed = is_true_literal(current.predicate);
          } else if constexpr (std::is_same_v<T, Plan::Group>) {
            fold_list(current.keys, input);
            fold_list(current.aggs, input);
          }
        },
        node.node);
    if (removed) {
      // The filter's schema is its input's.
      Plan kept = std::move(*node.get_if<Plan::Filter>()->input);
      // Overwrites the slot in place, so the parent's link to it stays valid. The input has been
      // folded already and is not visited again.
      node = std::move(kept);
      schemas.push_back(std::move(input_schemas[0]));
      continue;
    }
    // One unresolved input leaves this node untyped too, and so on up to the root; folding goes on
    // there without schemas.
    bool typed = true;
    std::vector<Schema> known;
    for (std::optional<Schema>& schema : input_schemas) {
      if (!schema) {
        typed = false;
        break;
      }
      known.push_back(std::move(*schema));
    }
    std::optional<Schema> own;
    if (typed) {
      // Resolved from the node as it is after folding. A failure is not reported: the entry stays
      // empty and the pass carries on.
      if (KernelResult<Schema> resolved = resolve_node_schema(node, known); resolved) own = std::move(resolved).value();
    }
    // Each finished node pushes exactly one entry, even an empty one; the count taken by its
    // parent depends on that.
    schemas.push_back(std::move(own));
  }
  return plan;
}

}  // namespace tarvik
