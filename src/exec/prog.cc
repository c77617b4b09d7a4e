#include "exec/prog.h"

#include <array>
#include <utility>

#include "plan/schema.h"
#include "regex.h"

namespace tarvik {

namespace {

constexpr std::array<std::string_view, 25> OP_KIND_NAMES = {
    "col",  "lit",     "arith",     "cmp",          "bool",        "not",         "cast",
    "is_in", "is_nan", "is_null",   "neg",          "abs",         "math",        "pow",
    "clip", "fill_null", "nan_to_null", "recode",   "str_contains", "str_extract", "str_len",
    "year", "temporal", "truncate", "if_else",
};

// One lowered subexpression: its alias-free tree, the length of its longest path (a cheap filter
// before the full comparison) and the slot that holds its value.
struct MemoEntry {
  const Expr* expr;
  uint64_t depth;
  uint64_t slot;
};

struct Lowering {
  const Schema& schema;
  std::vector<Op> ops;
  std::vector<MemoEntry> memo;
};

struct Lowered {
  uint64_t slot;
  uint64_t depth;
};

KernelResult<Lowered> lower_expr(const Expr& expr, Lowering& lowering);

// Lowers the operands in field order; their slots, and the depth of `expr`.
KernelResult<std::pair<std::vector<uint64_t>, uint64_t>> lower_operands(const Expr& expr, Lowering& lowering) {
  std::vector<uint64_t> slots;
  uint64_t depth = 1;
  std::optional<KernelError> failure;
  for_each_operand(expr, [&](const Expr& operand) {
    if (failure) return;
    KernelResult<Lowered> lowered = lower_expr(operand, lowering);
    if (!lowered) {
      failure = std::move(lowered).error();
      return;
    }
    slots.push_back(lowered->slot);
    depth = std::max(depth, lowered->depth + 1);
  });
  if (failure) return std::move(*failure);
  return std::pair(std::move(slots), depth);
}

KernelResult<Lowered> lower_expr(const Expr& expr, Lowering& lowering) {
  // Partitions, aggregates and windows are evaluated by their own stages, never by a program.
  switch (expr.tag()) {
    case ExprTag::Agg:
    case ExprTag::AggPair:
    case ExprTag::Window:
    case ExprTag::RollingBy:
    case ExprTag::Over: return KernelError::type();
    case ExprTag::Alias: stop_unreachable("strip_alias removes every Alias before lowering");
    default: break;
  }
  KernelResult<std::pair<std::vector<uint64_t>, uint64_t>> operands = lower_operands(expr, lowering);
  if (!operands) return std::move(operands).error();
  const auto& [slots, depth] = *operands;
  for (const MemoEntry& entry : lowering.memo) {
    if (entry.depth == depth && compare_exprs(*entry.expr, expr)) return Lowered{entry.slot, depth};
  }
  Op op;
  op.out = lowering.ops.size();
  auto one_input = [&](OpKind kind) {
    op.kind = kind;
    op.input = slots[0];
  };
  auto two_inputs = [&](OpKind kind, uint8_t code) {
    op.kind = kind;
    op.lhs = slots[0];
    op.rhs = slots[1];
    op.code = code;
  };
  const auto not_built = [](OpKind kind) { return KernelError::column(not_supported_message(op_kind_name(kind))); };
  if (const auto* node = expr.get_if<Expr::Col>()) {
    const std::optional<uint64_t> index = find_field_index(lowering.schema, node->name);
    if (!index) return KernelError::type();
    op.kind = OpKind::Col;
    op.column = *index;
  } else if (const auto* lit = expr.get_if<Expr::Lit>()) {
    op.kind = OpKind::Lit;
    op.value = lit->value;
  } else if (const auto* arith = expr.get_if<Expr::BinOp>()) {
    two_inputs(OpKind::Arith, static_cast<uint8_t>(arith->op));
  } else if (const auto* cmp = expr.get_if<Expr::Cmp>()) {
    two_inputs(OpKind::Cmp, static_cast<uint8_t>(cmp->op));
  } else if (const auto* logic = expr.get_if<Expr::BoolOp>()) {
    two_inputs(OpKind::Bool, static_cast<uint8_t>(logic->op));
  } else if (expr.get_if<Expr::Not>()) {
    one_input(OpKind::Not);
  } else if (const auto* cast = expr.get_if<Expr::Cast>()) {
    one_input(OpKind::Cast);
    op.target = cast->to;
  } else if (expr.get_if<Expr::IsIn>()) {
    return not_built(OpKind::IsIn);
  } else if (expr.get_if<Expr::IsNan>()) {
    one_input(OpKind::IsNan);
  } else if (expr.get_if<Expr::IsNull>()) {
    one_input(OpKind::IsNull);
  } else if (expr.get_if<Expr::Neg>()) {
    one_input(OpKind::Neg);
  } else if (expr.get_if<Expr::Abs>()) {
    one_input(OpKind::Abs);
  } else if (const auto* math = expr.get_if<Expr::Math>()) {
    one_input(OpKind::Math);
    op.code = static_cast<uint8_t>(math->op);
  } else if (const auto* pow = expr.get_if<Expr::Pow>()) {
    one_input(OpKind::Pow);
    if (pow->exp.tag == LitTag::Int) {
      op.exponent = static_cast<double>(pow->exp.integer);
    } else if (pow->exp.tag == LitTag::Float) {
      op.exponent = pow->exp.number;
    } else {
      return KernelError::type();
    }
  } else if (const auto* clip = expr.get_if<Expr::Clip>()) {
    one_input(OpKind::Clip);
    op.lower = clip->lo;
    op.upper = clip->hi;
  } else if (const auto* fill = expr.get_if<Expr::FillNull>()) {
    one_input(OpKind::FillNull);
    op.value = fill->fill;
  } else if (expr.get_if<Expr::NanToNull>()) {
    one_input(OpKind::NanToNull);
  } else if (expr.get_if<Expr::Recode>()) {
    return not_built(OpKind::Recode);
  } else if (const auto* contains = expr.get_if<Expr::StrContains>()) {
    one_input(OpKind::StrContains);
    op.text = contains->pat;
  } else if (const auto* extract = expr.get_if<Expr::StrExtract>()) {
    // The binding refuses such a pattern when the expression is built; a plan made another way
    // (a deserialized one) can still hold one, and its program is then a type mismatch.
    if (!compile_pattern(extract->pat)) return KernelError::type();
    return not_built(OpKind::StrExtract);
  } else if (expr.get_if<Expr::StrLen>()) {
    one_input(OpKind::StrLen);
  } else if (expr.get_if<Expr::Year>()) {
    one_input(OpKind::Year);
  } else if (const auto* temporal = expr.get_if<Expr::Temporal>()) {
    one_input(OpKind::Temporal);
    op.code = static_cast<uint8_t>(temporal->op);
  } else if (const auto* truncate = expr.get_if<Expr::Truncate>()) {
    one_input(OpKind::Truncate);
    op.every_ns = truncate->every_ns;
  } else if (expr.get_if<Expr::IfElse>()) {
    op.kind = OpKind::IfElse;
    op.cond = slots[0];
    op.then_slot = slots[1];
    op.otherwise = slots[2];
  } else {
    stop_unreachable("every program expression has an op");
  }
  lowering.ops.push_back(std::move(op));
  lowering.memo.push_back({&expr, depth, lowering.ops.size() - 1});
  return Lowered{lowering.ops.size() - 1, depth};
}

}  // namespace

std::string_view op_kind_name(OpKind kind) { return OP_KIND_NAMES.at(static_cast<size_t>(kind)); }

std::string not_supported_message(std::string_view what) { return fill_placeholders(NOT_SUPPORTED_YET, {what}); }

std::vector<uint64_t> Op::operands() const {
  switch (kind) {
    case OpKind::Col:
    case OpKind::Lit: return {};
    case OpKind::Arith:
    case OpKind::Cmp:
    case OpKind::Bool: return {lhs, rhs};
    case OpKind::IfElse: return {cond, then_slot, otherwise};
    default: return {input};
  }
}

std::optional<uint64_t> Program::single_column() const {
  if (ops.size() != 1 || ops[0].kind != OpKind::Col || ops[0].out != out_slot) return std::nullopt;
  return ops[0].column;
}

Expr strip_alias(const Expr& expr) {
  Expr copy = clone_expr(expr);
  // Replace each Alias by its inner expression until none is left at the root, then below.
  std::vector<Expr*> pending{&copy};
  while (!pending.empty()) {
    Expr* node = pending.back();
    pending.pop_back();
    while (auto* alias = node->get_if<Expr::Alias>()) {
      Expr inner = std::move(*alias->inner);
      *node = std::move(inner);
    }
    for_each_operand(*node, [&](Expr& operand) { pending.push_back(&operand); });
  }
  return copy;
}

std::optional<uint64_t> find_field_index(const Schema& schema, std::string_view name) {
  for (uint64_t index = 0; index < schema.size(); ++index) {
    if (schema[index].name == name) return index;
  }
  return std::nullopt;
}

KernelResult<Program> compile_programs(const Expr& expr, const Schema& schema) {
  const Expr stripped = strip_alias(expr);
  Lowering lowering{schema, {}, {}};
  KernelResult<Lowered> root = lower_expr(stripped, lowering);
  if (!root) return std::move(root).error();
  Program program;
  program.slot_count = lowering.ops.size();
  program.out_slot = root->slot;
  program.ops = std::move(lowering.ops);
  return program;
}

}  // namespace tarvik
