// The expression tree: what a Python Expr holds, what plans carry in their Select, With, Filter and
// Group nodes, and what kind inference, the text forms, program compilation and the plan serializer
// walk. Trees are move-only owned values with explicit deep copy and structural equality; every
// whole-tree walk in this module (copy, equality, depth, destruction) runs on an explicit stack.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "alloc.h"
#include "cmp.h"

namespace tarvik {

// Node tags. The numbers are visible in compiled programs, the text forms and serialized plans.
enum class ExprTag : uint8_t {
  Col = 0,
  Lit = 1,
  BinOp = 2,
  Cmp = 3,
  BoolOp = 4,
  Not = 5,
  Cast = 6,
  Alias = 7,
  Agg = 8,
  AggPair = 9,
  IsIn = 10,
  IsNan = 11,
  IsNull = 12,
  Neg = 13,
  Abs = 14,
  Math = 15,
  Pow = 16,
  Clip = 17,
  FillNull = 18,
  NanToNull = 19,
  Recode = 20,
  StrContains = 21,
  StrExtract = 22,
  StrLen = 23,
  Year = 24,
  Temporal = 25,
  Truncate = 26,
  IfElse = 27,
  Window = 28,
  RollingBy = 29,
  Over = 30,
};

enum class ArithOp : uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4 };
enum class LogicOp : uint8_t { And = 0, Or = 1 };
enum class MathOp : uint8_t { Log = 0, Log1p = 1, Exp = 2, Sqrt = 3, Sign = 4, Round = 5, Floor = 6, Ceil = 7 };
enum class TemporalOp : uint8_t {
  Month = 0,
  Day = 1,
  Hour = 2,
  Minute = 3,
  Second = 4,
  Weekday = 5,
  Week = 6,
  Quarter = 7,
  OrdinalDay = 8,
};
enum class RollingByOp : uint8_t { Sum = 0, Mean = 1, Min = 2, Max = 3, Std = 4, Var = 5 };
enum class RankMethod : uint8_t { Average = 0, Min = 1, Max = 2, Dense = 3, Ordinal = 4 };
// Correlation is the only two-input aggregate; the operator carries no data.
enum class AggPairOp : uint8_t { Corr = 0 };

enum class AggTag : uint8_t {
  Sum = 0,
  Min = 1,
  Max = 2,
  Mean = 3,
  Count = 4,
  First = 5,
  Last = 6,
  Std = 7,
  Median = 8,
  NUnique = 9,
  Var = 10,
  Quantile = 11,
};

// An aggregate operator; `q` is meaningful for Quantile only.
struct AggOp {
  AggTag tag = AggTag::Sum;
  double q = 0.0;
};

enum class WindowTag : uint8_t {
  CumSum = 0,
  CumMin = 1,
  CumMax = 2,
  Shift = 3,
  Diff = 4,
  RollingMean = 5,
  RollingSum = 6,
  RollingMin = 7,
  RollingMax = 8,
  RollingStd = 9,
  RollingVar = 10,
  EwmMean = 11,
  EwmStd = 12,
  EwmVar = 13,
  Rank = 14,
  RowNumber = 15,
  ForwardFill = 16,
};

// A window operator and its parameters. Which fields are meaningful depends on the tag: `n` for
// Shift, `size` and `min_samples` for the rolling operators, `alpha` for the exponentially weighted
// ones, `method` and `descending` for Rank. The others are left at their defaults so that values
// built the same way compare and print the same.
struct WindowOp {
  WindowTag tag = WindowTag::CumSum;
  int64_t n = 0;
  uint64_t size = 0;
  uint64_t min_samples = 0;
  double alpha = 0.0;
  RankMethod method = RankMethod::Average;
  bool descending = false;
};

bool is_rolling_window(WindowTag tag);
bool is_ewm_window(WindowTag tag);

enum class LitTag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3, Date = 4, Timestamp = 5, Time = 6, Null = 7 };

// A literal value. `integer` holds Int, Date (days), Timestamp and Time (nanoseconds); `number`
// holds Float, `boolean` Bool, `text` Str, and `null_kind` the kind of a Null.
struct LitValue {
  LitTag tag = LitTag::Null;
  int64_t integer = 0;
  double number = 0.0;
  bool boolean = false;
  std::string text;
  Kind null_kind = Kind::Int;

  static LitValue of_int(int64_t value);
  static LitValue of_float(double value);
  static LitValue of_bool(bool value);
  static LitValue of_str(std::string value);
  static LitValue of_date(int64_t days);
  static LitValue of_timestamp(int64_t nanoseconds);
  static LitValue of_time(int64_t nanoseconds);
  static LitValue null_of(Kind kind);

  // The kind a literal of this variant has (the held kind for Null).
  Kind kind() const;
};

using LitList = std::vector<LitValue>;
using LitPairs = std::vector<std::pair<LitValue, LitValue>>;

// --- Owned trees -----------------------------------------------------------------------------------
// Expressions and plans own their children through pointer fields and lists held by value. These
// helpers serve both trees.

// Calls `visit` with what an owning field holds: the pointee of a non-null pointer, or each element
// of a list.
template <class Field, class F>
void visit_owned(Field& field, F&& visit) {
  if constexpr (requires { field.get(); }) {
    if (field) visit(*field);
  } else {
    for (auto& element : field) visit(element);
  }
}

// What a node carries while a teardown holds it on its pending stack. The stack is threaded through
// the nodes themselves so that dropping a tree never allocates: a tree is often dropped because
// memory ran out while it was being built. A moved or copied node is never pending.
template <class Node>
struct TeardownLink {
  Node* next = nullptr;
  bool boxed = false;     // released from a pointer field: the teardown deletes it
  bool detached = false;  // its children are already on the stack; only its lists remain to clear

  TeardownLink() = default;
  TeardownLink(const TeardownLink&) noexcept {}
  TeardownLink& operator=(const TeardownLink&) noexcept { return *this; }
};

// Drops everything below `root` without recursion and without allocating. A node popped from the
// stack hands its boxed children and the elements of its lists to the stack; a node with lists
// comes back once its list elements are done, clears the lists (whose elements no longer own
// anything) and, if boxed, is deleted. So every destructor the teardown runs finds a childless node.
// `for_each_field(node, f)` calls f with each owning field of a node; `Node::teardown` is its link.
template <class Node, class ForEachField>
void drop_children(Node& root, ForEachField for_each_field) noexcept {
  bool has_children = false;
  for_each_field(root, [&](auto& field) { visit_owned(field, [&](Node&) { has_children = true; }); });
  if (!has_children) return;
  Node* top = nullptr;
  auto push = [&](Node& node, bool boxed, bool detached) {
    node.teardown.next = top;
    node.teardown.boxed = boxed;
    node.teardown.detached = detached;
    top = &node;
  };
  auto has_lists = [&](Node& node) {
    bool found = false;
    for_each_field(node, [&](auto& field) {
      if constexpr (!requires { field.get(); }) found = found || !field.empty();
    });
    return found;
  };
  auto detach = [&](Node& node) {
    for_each_field(node, [&](auto& field) {
      if constexpr (requires { field.get(); }) {
        if (field) push(*field.release(), true, false);
      } else {
        for (Node& element : field) push(element, false, false);
      }
    });
  };
  auto clear_lists = [&](Node& node) {
    for_each_field(node, [&](auto& field) {
      if constexpr (!requires { field.get(); }) field.clear();
    });
  };
  detach(root);
  while (top != nullptr) {
    Node& node = *top;
    top = node.teardown.next;
    const bool boxed = node.teardown.boxed;
    if (node.teardown.detached) {
      clear_lists(node);
    } else if (has_lists(node)) {
      push(node, boxed, true);
      detach(node);
      continue;
    } else {
      detach(node);
    }
    if (boxed) delete &node;
  }
  // The root's list elements are childless now; the root's own destructor drops them.
}

// What a pre-order walk does after visiting a node: go into its children, pass over them, or stop.
enum class Walk : uint8_t { Into, Over, Stop };

// Visits `root` and its children in pre-order, children in order, on an explicit stack;
// `for_each_child(node, f)` calls f with each child of a node. `visit(node)` returns the Walk step;
// a node may be replaced in place when the step is Over. Returns false when a visit stopped the walk.
template <class Node, class ForEachChild, class F>
bool walk_tree(Node& root, ForEachChild for_each_child, F&& visit) {
  std::vector<Node*> pending{&root};
  std::vector<Node*> children;
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    const Walk step = visit(*node);
    if (step == Walk::Stop) return false;
    if (step == Walk::Over) continue;
    children.clear();
    for_each_child(*node, [&](Node& child) { children.push_back(&child); });
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return true;
}

// Copies a tree without recursion. `shell_of(node)` copies one node with placeholder children of the
// same shape, which the copy then overwrites one by one; `for_each_child(node, f)` calls f with each
// child of a node (const or not) in order.
template <class Node, class ShellOf, class ForEachChild>
Node clone_tree(const Node& root, ShellOf shell_of, ForEachChild for_each_child) {
  Node copy = shell_of(root);
  std::vector<std::pair<const Node*, Node*>> pending;
  std::vector<const Node*> sources;  // one buffer for every node's children
  auto push_children = [&](const Node& source, Node& target) {
    sources.clear();
    for_each_child(source, [&](const Node& child) { sources.push_back(&child); });
    size_t index = 0;
    for_each_child(target, [&](Node& slot) { pending.emplace_back(sources[index++], &slot); });
  };
  push_children(root, copy);
  while (!pending.empty()) {
    auto [source, target] = pending.back();
    pending.pop_back();
    *target = shell_of(*source);
    push_children(*source, *target);
  }
  return copy;
}

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One node. The alternatives of `node` are in tag order, so `node.index()` is the tag. Operands are
// owned exclusively; a node never shares a child and never points back to a parent.
struct Expr {
  struct Col {
    std::string name;
  };
  struct Lit {
    LitValue value;
  };
  struct BinOp {
    ArithOp op = ArithOp::Add;
    ExprPtr lhs;
    ExprPtr rhs;
  };
  struct Cmp {
    CmpOp op = CmpOp::Eq;
    ExprPtr lhs;
    ExprPtr rhs;
  };
  struct BoolOp {
    LogicOp op = LogicOp::And;
    ExprPtr lhs;
    ExprPtr rhs;
  };
  struct Not {
    ExprPtr inner;
  };
  struct Cast {
    Kind to = Kind::Int;
    ExprPtr inner;
  };
  struct Alias {
    std::string name;
    ExprPtr inner;
  };
  struct Agg {
    AggOp op;
    ExprPtr inner;
  };
  struct AggPair {
    AggPairOp op = AggPairOp::Corr;
    ExprPtr a;
    ExprPtr b;
  };
  struct IsIn {
    ExprPtr inner;
    LitList set;
  };
  struct IsNan {
    ExprPtr inner;
  };
  struct IsNull {
    ExprPtr inner;
  };
  struct Neg {
    ExprPtr inner;
  };
  struct Abs {
    ExprPtr inner;
  };
  struct Math {
    MathOp op = MathOp::Log;
    ExprPtr inner;
  };
  struct Pow {
    ExprPtr inner;
    LitValue exp;
  };
  struct Clip {
    ExprPtr inner;
    LitValue lo;
    LitValue hi;
  };
  struct FillNull {
    ExprPtr inner;
    LitValue fill;
  };
  struct NanToNull {
    ExprPtr inner;
  };
  struct Recode {
    ExprPtr inner;
    LitPairs pairs;
    std::optional<LitValue> default_value;
  };
  struct StrContains {
    ExprPtr inner;
    std::string pat;
  };
  struct StrExtract {
    ExprPtr inner;
    std::string pat;
  };
  struct StrLen {
    ExprPtr inner;
  };
  struct Year {
    ExprPtr inner;
  };
  struct Temporal {
    TemporalOp op = TemporalOp::Month;
    ExprPtr inner;
  };
  struct Truncate {
    int64_t every_ns = 0;
    ExprPtr inner;
  };
  struct IfElse {
    ExprPtr cond;
    ExprPtr then;
    ExprPtr otherwise;
  };
  struct Window {
    WindowOp op;
    ExprPtr inner;
  };
  struct RollingBy {
    RollingByOp op = RollingByOp::Sum;
    ExprPtr inner;
    ExprPtr time;
    int64_t window_ns = 0;
  };
  struct Over {
    ExprPtr inner;
    std::vector<Expr> partition_by;
  };

  using Node = std::variant<Col, Lit, BinOp, Cmp, BoolOp, Not, Cast, Alias, Agg, AggPair, IsIn, IsNan,
                            IsNull, Neg, Abs, Math, Pow, Clip, FillNull, NanToNull, Recode, StrContains,
                            StrExtract, StrLen, Year, Temporal, Truncate, IfElse, Window, RollingBy, Over>;

  Node node;
  TeardownLink<Expr> teardown;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Expr> && std::is_constructible_v<Node, T &&>)
  Expr(T&& alternative) : node(std::forward<T>(alternative)) {}

  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  // Tears the subtree down without recursion, so a tree of any depth can be dropped.
  ~Expr();

  ExprTag tag() const noexcept { return static_cast<ExprTag>(node.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&node);
  }
};

using ExprList = std::vector<Expr>;
// The (condition, value) branches of a when/then conditional under construction.
using BranchList = std::vector<std::pair<Expr, Expr>>;

// Moves a tree into its own heap block, the form every operand takes.
ExprPtr box_expr(Expr expr);

// Deep copies: the copy shares nothing with its source.
Expr clone_expr(const Expr& expr);
ExprList clone_expr_list(const ExprList& exprs);
BranchList clone_branch_list(const BranchList& branches);

// Structural equality. Floats compare by IEEE equality (NaN unequal to itself, 0.0 equal to -0.0);
// strings byte by byte; lists by length and then in order.
bool compare_exprs(const Expr& a, const Expr& b);
bool compare_lit_values(const LitValue& a, const LitValue& b);
bool compare_lit_lists(const LitList& a, const LitList& b);
bool compare_lit_pairs(const LitPairs& a, const LitPairs& b);
bool compare_agg_ops(const AggOp& a, const AggOp& b);
bool compare_window_ops(const WindowOp& a, const WindowOp& b);

// The number of nodes on the longest root-to-leaf path (a lone Col has depth 1).
uint64_t expr_depth(const Expr& expr);

// Calls `visit_field` with each operand field of `expr` in field order: an `ExprPtr` (possibly null
// in a moved-from node) or, for Over, the partition-key list after its input.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_operand_field(E& expr, F&& visit_field) {
  std::visit(
      [&](auto& node) {
        if constexpr (requires { node.lhs; }) {
          visit_field(node.lhs);
          visit_field(node.rhs);
        } else if constexpr (requires { node.cond; }) {
          visit_field(node.cond);
          visit_field(node.then);
          visit_field(node.otherwise);
        } else if constexpr (requires { node.a; }) {
          visit_field(node.a);
          visit_field(node.b);
        } else if constexpr (requires { node.inner; }) {
          visit_field(node.inner);
          if constexpr (requires { node.time; }) visit_field(node.time);
          if constexpr (requires { node.partition_by; }) visit_field(node.partition_by);
        }
      },
      expr.node);
}

// Calls `visit` with each direct operand of `expr` in field order (the Over's partition keys after
// its input). Null operands of a moved-from node are skipped.
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_operand(E& expr, F&& visit) {
  for_each_operand_field(expr, [&](auto& field) { visit_owned(field, visit); });
}

// Visits `root` and its operands in pre-order, operands in field order, on an explicit stack (see
// walk_tree).
template <class E, class F>
  requires std::is_same_v<std::remove_const_t<E>, Expr>
bool walk_expr(E& root, F&& visit) {
  return walk_tree(root, [](E& node, auto&& f) { for_each_operand(node, f); }, std::forward<F>(visit));
}

}  // namespace tarvik
