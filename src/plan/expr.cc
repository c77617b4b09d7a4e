/*
 * Builds, copies, compares, measures and destroys expression trees. A copy makes a shell of one
 * node with placeholder operands and overwrites those in turn; a comparison checks two nodes
 * without their operands and then queues the operand pairs. Both select fields by name with
 * requires tests, so a node field with a new name must be added to shell_of and
 * scalar_fields_equal, or copies lose it and equality ignores it. Operands are reached through
 * for_each_operand_field, whose fixed order lets two nodes be matched by position.
 */
#include "plan/expr.h"

#include <algorithm>

#include "error.h"

namespace tarvik {

// Tests a range of enumerator numbers, so RollingMean (5) to RollingVar (10) must stay contiguous.
// A tag inserted between them would be compared and printed by size and min_samples.
bool is_rolling_window(WindowTag tag) {
  return tag >= WindowTag::RollingMean && tag <= WindowTag::RollingVar;
}

// Relies in the same way on EwmMean, EwmStd and EwmVar being 11 to 13; these are the tags whose
// alpha counts.
bool is_ewm_window(WindowTag tag) { return tag >= WindowTag::EwmMean && tag <= WindowTag::EwmVar; }

// Like the other factories, sets the tag and the one field that the tag uses, and leaves the rest
// at their defaults.
LitValue LitValue::of_int(int64_t value) {
  LitValue lit;
  lit.tag = LitTag::Int;
  lit.integer = value;
  return lit;
}

LitValue LitValue::of_float(double value) {
  LitValue lit;
  lit.tag = LitTag::Float;
  lit.number = value;
  return lit;
}

LitValue LitValue::of_bool(bool value) {
  LitValue lit;
  lit.tag = LitTag::Bool;
  lit.boolean = value;
  return lit;
}

LitValue LitValue::of_str(std::string value) {
  LitValue lit;
  lit.tag = LitTag::Str;
  lit.text = std::move(value);
  return lit;
}

LitValue LitValue::of_date(int64_t days) {
  // Date shares the integer field with Int, so only the tag has to be replaced. The tag still
  // separates them: of_date(1) and of_int(1) do not compare equal.
  LitValue lit = of_int(days);
  lit.tag = LitTag::Date;
  return lit;
}

LitValue LitValue::of_timestamp(int64_t nanoseconds) {
  LitValue lit = of_int(nanoseconds);
  lit.tag = LitTag::Timestamp;
  return lit;
}

LitValue LitValue::of_time(int64_t nanoseconds) {
  LitValue lit = of_int(nanoseconds);
  lit.tag = LitTag::Time;
  return lit;
}

LitValue LitValue::null_of(Kind kind) {
  LitValue lit;
  lit.tag = LitTag::Null;
  lit.null_kind = kind;
  return lit;
}

// A Null answers with the kind it was made for, so null_of(Kind::Date) and of_date(0) report the
// same kind although their tags differ.
Kind LitValue::kind() const {
  switch (tag) {
    case LitTag::Int: return Kind::Int;
    case LitTag::Float: return Kind::Float;
    case LitTag::Bool: return Kind::Bool;
    case LitTag::Str: return Kind::Str;
    case LitTag::Date: return Kind::Date;
    case LitTag::Timestamp: return Kind::Timestamp;
    case LitTag::Time: return Kind::Time;
    case LitTag::Null: return null_kind;
  }
  stop_unreachable("literal tag");
}

ExprPtr box_expr(Expr expr) { return std::make_unique<Expr>(std::move(expr)); }

Expr::~Expr() {
  // The teardown empties a node before deleting it. The delete runs this destructor again for that
  // node, where drop_children finds no children and returns at once, so the calls do not nest with
  // depth.
  drop_children(*this, [](Expr& expr, auto&& visit_field) { for_each_operand_field(expr, visit_field); });
}

namespace {

// Copies the fields of a node that are not operands, and gives it fresh placeholder operands of the
// same shape, which the iterative copy then overwrites one by one.
template <class T>
T shell_of(const T& source) {
  // Operand fields start out null or empty here; shell_of_expr puts the placeholders in.
  T shell{};
  if constexpr (requires { source.op; }) shell.op = source.op;
  if constexpr (requires { source.name; }) shell.name = source.name;
  if constexpr (requires { source.value; }) shell.value = source.value;
  if constexpr (requires { source.to; }) shell.to = source.to;
  if constexpr (requires { source.set; }) shell.set = source.set;
  if constexpr (requires { source.exp; }) shell.exp = source.exp;
  if constexpr (requires { source.lo; }) shell.lo = source.lo;
  if constexpr (requires { source.hi; }) shell.hi = source.hi;
  if constexpr (requires { source.fill; }) shell.fill = source.fill;
  if constexpr (requires { source.pairs; }) shell.pairs = source.pairs;
  if constexpr (requires { source.default_value; }) shell.default_value = source.default_value;
  if constexpr (requires { source.pat; }) shell.pat = source.pat;
  if constexpr (requires { source.every_ns; }) shell.every_ns = source.every_ns;
  if constexpr (requires { source.window_ns; }) shell.window_ns = source.window_ns;
  return shell;
}

Expr shell_of_expr(const Expr& source) {
  Expr shell = std::visit([](const auto& node) { return Expr(shell_of(node)); }, source.node);
  // Pair the operand fields of source and shell positionally: both come from the same alternative.
  std::vector<const void*> source_fields;
  // Addresses are kept untyped because an operand field is either an ExprPtr or, for Over, a
  // vector. The cast below holds because the same alternative yields the same field types in the
  // same order.
  for_each_operand_field(source, [&](const auto& field) { source_fields.push_back(&field); });
  size_t index = 0;
  for_each_operand_field(shell, [&](auto& field) {
    const auto& from = *static_cast<const std::remove_cvref_t<decltype(field)>*>(source_fields[index++]);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, ExprPtr>) {
      // A null operand stays null in the shell. clone_tree pairs children by position and skips
      // nulls on both sides, so a placeholder here would shift the pairing.
      if (from) field = box_expr(Expr(Expr::Col{}));
    } else {
      // An Over with three keys gets three dummy columns, because clone_tree overwrites existing
      // elements and does not grow a list.
      field.reserve(from.size());
      for (size_t i = 0; i < from.size(); ++i) field.emplace_back(Expr::Col{});
    }
  });
  return shell;
}

std::vector<const Expr*> operands_of(const Expr& expr) {
  std::vector<const Expr*> operands;
  for_each_operand(expr, [&](const Expr& operand) { operands.push_back(&operand); });
  return operands;
}

// These overloads let scalar_fields_equal compare any op field with one call: the two structs by
// the parameters their tag uses, plain enums by value.
bool same_op(const AggOp& a, const AggOp& b) { return compare_agg_ops(a, b); }
bool same_op(const WindowOp& a, const WindowOp& b) { return compare_window_ops(a, b); }
template <class Enum>
  requires std::is_enum_v<Enum>
bool same_op(Enum a, Enum b) {
  return a == b;
}

// Equality of everything in a node but its operands; the list of partition keys compares by length
// here and element by element as operands.
template <class T>
bool scalar_fields_equal(const T& a, const T& b) {
  if constexpr (requires { a.op; }) {
    if (!same_op(a.op, b.op)) return false;
  }
  if constexpr (requires { a.name; }) {
    if (a.name != b.name) return false;
  }
  if constexpr (requires { a.value; }) {
    if (!compare_lit_values(a.value, b.value)) return false;
  }
  if constexpr (requires { a.to; }) {
    if (a.to != b.to) return false;
  }
  if constexpr (requires { a.set; }) {
    if (!compare_lit_lists(a.set, b.set)) return false;
  }
  if constexpr (requires { a.exp; }) {
    if (!compare_lit_values(a.exp, b.exp)) return false;
  }
  // Having lo stands for being a Clip, so hi is compared in the same step.
  if constexpr (requires { a.lo; }) {
    if (!compare_lit_values(a.lo, b.lo) || !compare_lit_values(a.hi, b.hi)) return false;
  }
  if constexpr (requires { a.fill; }) {
    if (!compare_lit_values(a.fill, b.fill)) return false;
  }
  if constexpr (requires { a.pairs; }) {
    if (!compare_lit_pairs(a.pairs, b.pairs)) return false;
    // Presence is compared first, so when a has a default, b is known to have one too before both
    // are dereferenced.
    if (a.default_value.has_value() != b.default_value.has_value()) return false;
    if (a.default_value && !compare_lit_values(*a.default_value, *b.default_value)) return false;
  }
  if constexpr (requires { a.pat; }) {
    if (a.pat != b.pat) return false;
  }
  if constexpr (requires { a.every_ns; }) {
    if (a.every_ns != b.every_ns) return false;
  }
  if constexpr (requires { a.window_ns; }) {
    if (a.window_ns != b.window_ns) return false;
  }
  if constexpr (requires { a.partition_by; }) {
    if (a.partition_by.size() != b.partition_by.size()) return false;
  }
  return true;
}

bool nodes_equal_shallow(const Expr& a, const Expr& b) {
  // Must come before the visit: std::get throws when b holds another alternative than a.
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      [&](const auto& left) {
        const auto& right = std::get<std::remove_cvref_t<decltype(left)>>(b.node);
        return scalar_fields_equal(left, right);
      },
      a.node);
}

}  // namespace

Expr clone_expr(const Expr& expr) {
  return clone_tree(expr, shell_of_expr, [](auto& node, auto&& visit) { for_each_operand(node, visit); });
}

ExprList clone_expr_list(const ExprList& exprs) {
  ExprList copies;
  copies.reserve(exprs.size());
  for (const Expr& expr : exprs) copies.push_back(clone_expr(expr));
  return copies;
}

BranchList clone_branch_list(const BranchList& branches) {
  BranchList copies;
  copies.reserve(branches.size());
  for (const auto& [cond, value] : branches) copies.emplace_back(clone_expr(cond), clone_expr(value));
  return copies;
}

bool compare_lit_values(const LitValue& a, const LitValue& b) {
  // Values of different variants are unequal even if their numbers match, as with Int 1 and Float
  // 1.0. After this check only the field that the shared tag uses is compared.
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case LitTag::Int:
    case LitTag::Date:
    case LitTag::Timestamp:
    case LitTag::Time: return a.integer == b.integer;
    case LitTag::Float: return a.number == b.number;
    case LitTag::Bool: return a.boolean == b.boolean;
    case LitTag::Str: return a.text == b.text;
    case LitTag::Null: return a.null_kind == b.null_kind;
  }
  stop_unreachable("literal tag");
}

bool compare_lit_lists(const LitList& a, const LitList& b) {
  // The four-iterator form of std::equal also returns false when the lengths differ. Order counts,
  // so the sets [1, 2] and [2, 1] are unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), compare_lit_values);
}

bool compare_lit_pairs(const LitPairs& a, const LitPairs& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return compare_lit_values(x.first, y.first) && compare_lit_values(x.second, y.second);
  });
}

bool compare_agg_ops(const AggOp& a, const AggOp& b) {
  if (a.tag != b.tag) return false;
  // A differing q is ignored for operators other than Quantile.
  return a.tag != AggTag::Quantile || a.q == b.q;
}

bool compare_window_ops(const WindowOp& a, const WindowOp& b) {
  if (a.tag != b.tag) return false;
  // Each branch compares just the parameters its tag uses; for the remaining tags, such as CumSum
  // or Diff, an equal tag is enough.
  if (a.tag == WindowTag::Shift) return a.n == b.n;
  if (is_rolling_window(a.tag)) return a.size == b.size && a.min_samples == b.min_samples;
  if (is_ewm_window(a.tag)) return a.alpha == b.alpha;
  if (a.tag == WindowTag::Rank) return a.descending == b.descending && a.method == b.method;
  return true;
}

bool compare_exprs(const Expr& a, const Expr& b) {
  // Operand pairs still to compare; a pair is pushed only after its parents compared equal shallowly,
  // which includes equal operand counts.
  std::vector<std::pair<const Expr*, const Expr*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [left, right] = pending.back();
    pending.pop_back();
    if (!nodes_equal_shallow(*left, *right)) return false;
    std::vector<const Expr*> left_operands = operands_of(*left);
    std::vector<const Expr*> right_operands = operands_of(*right);
    // operands_of skips null operands, so a moved-from node can have fewer than an intact one of
    // the same alternative. Without this check the loop below could index past the end of
    // right_operands.
    if (left_operands.size() != right_operands.size()) return false;
    // Pushed in reverse so that operands are compared in field order.
    for (size_t i = left_operands.size(); i-- > 0;) pending.emplace_back(left_operands[i], right_operands[i]);
  }
  return true;
}

uint64_t expr_depth(const Expr& expr) {
  uint64_t deepest = 0;
  // Each entry carries its own depth, starting at 1 for the root, so the order of visits does not
  // matter. For a Not over an IsNull over a Col the entries are 1, 2 and 3, and the result is 3.
  std::vector<std::pair<const Expr*, uint64_t>> pending{{&expr, 1}};
  while (!pending.empty()) {
    // Both values are copied out before the pop, since the pushes below may reallocate the stack.
    const Expr* node = pending.back().first;
    const uint64_t depth = pending.back().second;
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for_each_operand(*node, [&](const Expr& operand) { pending.emplace_back(&operand, depth + 1); });
  }
  return deepest;
}

}  // namespace tarvik
