/*
 * Types an expression tree bottom-up and rewrites group-by aggregates into hidden columns.
 * infer_expr_kind drives the typing: it passes each node, with the kinds of its operands, to
 * node_kind, which decides alone or asks a helper such as agg_kind or clip_kind. The helpers
 * answer a misfit with an empty optional, which infer_expr_kind turns into the Type error, so
 * which rule failed is not recorded. The rewrite is separate: rewrite_group_agg_expr walks an
 * expression twice, and intern_hidden_aggregate names the aggregates through an AggRewriteContext
 * that carries its entries from one expression to the next.
 */
#include "plan/infer.h"

#include <cmath>
#include <optional>
#include <span>

#include "plan/schema.h"
#include "temporal.h"

namespace tarvik {

// The table is not symmetric: Int casts to Bool's row partner in no case, so Bool to Int passes
// and Int to Bool fails. Identity casts pass only for Int and Float; Date to Date is refused. One
// temporal kind reaches another only by way of Int.
bool can_cast(Kind from, Kind to) {
  switch (from) {
    case Kind::Bool: return to == Kind::Int;
    case Kind::Int:
      return to == Kind::Int || to == Kind::Float || to == Kind::Date || to == Kind::Timestamp || to == Kind::Time;
    case Kind::Float: return to == Kind::Int || to == Kind::Float;
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return to == Kind::Int;
    case Kind::Str:
    case Kind::Table: return false;
  }
  // Each case above returns, so control gets here only for a value that none of them names.
  stop("valid kind");
}

// Expects at least one temporal side, which node_kind checks first; Int with Int ends in the Type
// error here.
KernelResult<Kind> infer_temporal_arith_kind(ArithOp op, Kind left, Kind right) {
  if (op == ArithOp::Add) {
    if (left == Kind::Int && is_temporal_kind(right)) return right;
    if (is_temporal_kind(left) && right == Kind::Int) return left;
  } else if (op == ArithOp::Sub && is_temporal_kind(left)) {
    // Subtraction is one-sided: Date - Int is a Date, but Int - Date matches no branch and fails.
    if (right == Kind::Int) return left;
    // The kinds must be identical, so Timestamp - Timestamp gives Int while Timestamp - Date is an
    // error.
    if (right == left) return Kind::Int;
  }
  return KernelError::type();
}

// Kinds are compared without widening: an Int literal in a set tested against a Float operand
// makes the match fail.
bool literal_kinds_match(const LitList& set, Kind kind) {
  for (const LitValue& value : set) {
    if (value.kind() != kind) return false;
  }
  return true;
}

bool recode_pairs_match(const LitPairs& pairs, Kind input, Kind value) {
  for (const auto& [from, to] : pairs) {
    if (from.kind() != input || to.kind() != value) return false;
  }
  return true;
}

namespace {

bool is_number_literal(const LitValue& value) { return value.tag == LitTag::Int || value.tag == LitTag::Float; }

// Call only after is_number_literal has passed, since every tag other than Int reads `number`.
// Integers beyond 2^53 may be rounded.
double literal_as_double(const LitValue& value) {
  return value.tag == LitTag::Int ? static_cast<double>(value.integer) : value.number;
}

// Sum, Min, Max, First and Last keep the input kind, so the sum of an Int column stays Int, while
// the averaging and spread operators give Float even for Int.
std::optional<Kind> agg_kind(const AggOp& op, Kind input) {
  switch (op.tag) {
    case AggTag::Sum: return is_numeric_kind(input) ? std::optional(input) : std::nullopt;
    case AggTag::Min:
    case AggTag::Max: return is_orderable_kind(input) ? std::optional(input) : std::nullopt;
    case AggTag::Mean:
    case AggTag::Std:
    case AggTag::Median:
    case AggTag::Var: return is_numeric_kind(input) ? std::optional(Kind::Float) : std::nullopt;
    // Counting accepts an input of any kind, Bool included.
    case AggTag::Count:
    case AggTag::NUnique: return Kind::Int;
    case AggTag::First:
    case AggTag::Last: return input;
    case AggTag::Quantile:
      // Negative zero passes; NaN fails every comparison.
      if (is_numeric_kind(input) && std::isfinite(op.q) && op.q >= 0.0 && op.q <= 1.0) return Kind::Float;
      return std::nullopt;
  }
  stop_unreachable("aggregate operator");
}

std::optional<Kind> window_kind(const WindowOp& op, Kind input) {
  switch (op.tag) {
    case WindowTag::CumSum:
    case WindowTag::CumMin:
    case WindowTag::CumMax:
      // Bool is accepted here and widened to Int, unlike in the rolling operators below, which
      // need a numeric input.
      if (input == Kind::Bool || input == Kind::Int) return Kind::Int;
      if (input == Kind::Float) return Kind::Float;
      return std::nullopt;
    case WindowTag::Shift:
    case WindowTag::ForwardFill: return input;
    case WindowTag::RowNumber: return Kind::Int;
    case WindowTag::Diff:
    case WindowTag::RollingSum:
    case WindowTag::RollingMin:
    case WindowTag::RollingMax: return is_numeric_kind(input) ? std::optional(input) : std::nullopt;
    case WindowTag::RollingMean:
    case WindowTag::RollingStd:
    case WindowTag::RollingVar:
    case WindowTag::EwmMean:
    case WindowTag::EwmStd:
    case WindowTag::EwmVar: return is_numeric_kind(input) ? std::optional(Kind::Float) : std::nullopt;
    case WindowTag::Rank:
      if (!is_numeric_kind(input)) return std::nullopt;
      // Averaged ranks can be fractional: two values tied for places 2 and 3 both get 2.5. The
      // other methods are typed as Int.
      return op.method == RankMethod::Average ? Kind::Float : Kind::Int;
  }
  stop_unreachable("window operator");
}

std::optional<Kind> clip_kind(const Expr::Clip& clip, Kind input) {
  if (!is_number_literal(clip.lo) || !is_number_literal(clip.hi)) return std::nullopt;
  const double lo = literal_as_double(clip.lo);
  const double hi = literal_as_double(clip.hi);
  // NaN needs its own test because `hi < lo` is false when either side is NaN. Equal bounds pass.
  if (std::isnan(lo) || std::isnan(hi) || hi < lo) return std::nullopt;
  // Example: lo = 9007199254740993 and hi = 9007199254740992 both become 9007199254740992.0, so
  // the test on doubles lets them through and the integer test has to reject them.
  const bool integer_bounds = clip.lo.tag == LitTag::Int && clip.hi.tag == LitTag::Int;
  // Two integers can differ where their nearest floats are equal.
  if (integer_bounds && clip.lo.integer > clip.hi.integer) return std::nullopt;
  if (input == Kind::Float) return Kind::Float;
  // An Int column needs two Int bounds, so bounds 0 and 2.5 fit a Float column but are refused for
  // Int.
  if (input == Kind::Int && integer_bounds) return Kind::Int;
  return std::nullopt;
}

std::optional<Kind> recode_kind(const Expr::Recode& recode, Kind input) {
  // The first pair sets the value kind and recode_pairs_match holds the others to it. With no
  // pairs the value kind is the input kind, so an empty recode keeps its input's kind.
  const Kind value = recode.pairs.empty() ? input : recode.pairs.front().second.kind();
  if (!recode_pairs_match(recode.pairs, input, value)) return std::nullopt;
  // Example: Str pairs "a" to 1 and "b" to 2 give the value kind Int. A default of 0 makes the
  // result Int; without a default, or with a Str default, the recode is refused.
  if (recode.default_value) {
    if (recode.default_value->kind() != value) return std::nullopt;
  } else if (value != input) {
    // Values that no pair maps pass through unchanged, so they must already have the value kind.
    return std::nullopt;
  }
  return value;
}

std::optional<Kind> temporal_part_kind(TemporalOp op, Kind input) {
  // Splits the parts in two groups: a Timestamp has both, a Date only the calendar parts, a Time
  // only these three. Hour of a Date is therefore refused.
  const bool time_of_day = op == TemporalOp::Hour || op == TemporalOp::Minute || op == TemporalOp::Second;
  if (input == Kind::Timestamp || (input == Kind::Date && !time_of_day) || (input == Kind::Time && time_of_day)) {
    return Kind::Int;
  }
  return std::nullopt;
}

std::optional<Kind> truncate_kind(int64_t every_ns, Kind input) {
  // Must come first: zero or a negative step would otherwise pass the Timestamp test below.
  if (every_ns <= 0) return std::nullopt;
  // A Date takes whole days only, so 48 hours passes and 36 hours fails. A Time needs a step
  // shorter than one day, so exactly 24 hours fails.
  if (input == Kind::Timestamp || (input == Kind::Date && every_ns % NANOS_PER_DAY == 0) ||
      (input == Kind::Time && every_ns < NANOS_PER_DAY)) {
    return input;
  }
  return std::nullopt;
}

// The kind of one node, given the kinds of its operands in field order. Rules that test a parameter
// before an operand give the same answer here, because every failure is the same Type.
std::optional<Kind> node_kind(const Expr& expr, std::span<const Kind> operand, const Schema& schema) {
  using E = Expr;
  switch (expr.tag()) {
    case ExprTag::Col: {
      // A name absent from the schema gives an empty result, and so ends as the same Type error as
      // a kind mismatch.
      const Field* field = find_field(schema, expr.get_if<E::Col>()->name);
      return field ? std::optional(field->kind) : std::nullopt;
    }
    case ExprTag::Lit: return expr.get_if<E::Lit>()->value.kind();
    case ExprTag::BinOp: {
      const ArithOp op = expr.get_if<E::BinOp>()->op;
      const Kind left = operand[0], right = operand[1];
      // Temporal sides are handled before the numeric test, which would reject them.
      if (is_temporal_kind(left) || is_temporal_kind(right)) {
        KernelResult<Kind> kind = infer_temporal_arith_kind(op, left, right);
        return kind ? std::optional(*kind) : std::nullopt;
      }
      if (!is_numeric_kind(left) || !is_numeric_kind(right)) return std::nullopt;
      // Division is Float even for Int by Int; the other operators keep Int when both sides are
      // Int and give Float once one side is Float.
      if (op == ArithOp::Div) return Kind::Float;
      return left == Kind::Int && right == Kind::Int ? Kind::Int : Kind::Float;
    }
    case ExprTag::Cmp: {
      const CmpOp op = expr.get_if<E::Cmp>()->op;
      const Kind left = operand[0], right = operand[1];
      // Int and Float compare with each other, but temporal kinds only with themselves. Bool
      // supports equality and inequality, not ordering.
      const bool fits = (is_numeric_kind(left) && is_numeric_kind(right)) ||
                        (left == Kind::Bool && right == Kind::Bool && (op == CmpOp::Eq || op == CmpOp::Ne)) ||
                        (left == Kind::Str && right == Kind::Str) || (is_temporal_kind(left) && left == right);
      return fits ? std::optional(Kind::Bool) : std::nullopt;
    }
    case ExprTag::BoolOp:
      return operand[0] == Kind::Bool && operand[1] == Kind::Bool ? std::optional(Kind::Bool) : std::nullopt;
    case ExprTag::Not: return operand[0] == Kind::Bool ? std::optional(Kind::Bool) : std::nullopt;
    case ExprTag::Cast: {
      const Kind to = expr.get_if<E::Cast>()->to;
      return can_cast(operand[0], to) ? std::optional(to) : std::nullopt;
    }
    case ExprTag::Alias: return operand[0];
    case ExprTag::Agg: return agg_kind(expr.get_if<E::Agg>()->op, operand[0]);
    case ExprTag::AggPair:
      return is_numeric_kind(operand[0]) && is_numeric_kind(operand[1]) ? std::optional(Kind::Float) : std::nullopt;
    case ExprTag::IsIn:
      return literal_kinds_match(expr.get_if<E::IsIn>()->set, operand[0]) ? std::optional(Kind::Bool) : std::nullopt;
    case ExprTag::IsNan: return operand[0] == Kind::Float ? std::optional(Kind::Bool) : std::nullopt;
    case ExprTag::IsNull: return Kind::Bool;
    case ExprTag::Neg:
    case ExprTag::Abs: return is_numeric_kind(operand[0]) ? std::optional(operand[0]) : std::nullopt;
    case ExprTag::Math: {
      if (!is_numeric_kind(operand[0])) return std::nullopt;
      const MathOp op = expr.get_if<E::Math>()->op;
      const bool to_float = op == MathOp::Log || op == MathOp::Log1p || op == MathOp::Exp || op == MathOp::Sqrt;
      return to_float ? Kind::Float : operand[0];
    }
    case ExprTag::Pow:
      // The result is Float even for an Int base with an Int exponent.
      return is_number_literal(expr.get_if<E::Pow>()->exp) && is_numeric_kind(operand[0]) ? std::optional(Kind::Float)
                                                                                          : std::nullopt;
    case ExprTag::Clip: return clip_kind(*expr.get_if<E::Clip>(), operand[0]);
    case ExprTag::FillNull:
      // The fill literal must have exactly the operand's kind: an Int literal does not fill a
      // Float column.
      return expr.get_if<E::FillNull>()->fill.kind() == operand[0] ? std::optional(operand[0]) : std::nullopt;
    case ExprTag::NanToNull: return operand[0] == Kind::Float ? std::optional(Kind::Float) : std::nullopt;
    case ExprTag::Recode: return recode_kind(*expr.get_if<E::Recode>(), operand[0]);
    case ExprTag::StrContains: return operand[0] == Kind::Str ? std::optional(Kind::Bool) : std::nullopt;
    case ExprTag::StrExtract: return operand[0] == Kind::Str ? std::optional(Kind::Str) : std::nullopt;
    case ExprTag::StrLen: return operand[0] == Kind::Str ? std::optional(Kind::Int) : std::nullopt;
    case ExprTag::Year:
      return operand[0] == Kind::Date || operand[0] == Kind::Timestamp ? std::optional(Kind::Int) : std::nullopt;
    case ExprTag::Temporal: return temporal_part_kind(expr.get_if<E::Temporal>()->op, operand[0]);
    case ExprTag::Truncate: return truncate_kind(expr.get_if<E::Truncate>()->every_ns, operand[0]);
    case ExprTag::IfElse:
      // Both branches need the same kind; Int and Float branches are not widened to a common one.
      return operand[0] == Kind::Bool && operand[1] == operand[2] ? std::optional(operand[1]) : std::nullopt;
    case ExprTag::Window: return window_kind(expr.get_if<E::Window>()->op, operand[0]);
    case ExprTag::RollingBy: {
      const auto& node = *expr.get_if<E::RollingBy>();
      // Operand 0 holds the values and operand 1 the ordering column, which must be a Timestamp; a
      // Date is not accepted.
      if (node.window_ns <= 0 || operand[1] != Kind::Timestamp || !is_numeric_kind(operand[0])) return std::nullopt;
      const bool same_kind = node.op == RollingByOp::Sum || node.op == RollingByOp::Min || node.op == RollingByOp::Max;
      return same_kind ? operand[0] : Kind::Float;
    }
    // Only the first operand decides the kind. Further operands have been typed by the walk
    // already, so an error inside one still fails the expression.
    case ExprTag::Over: return operand[0];
  }
  stop_unreachable("expression tag");
}

// Appends the operands of `expr` in field order and returns how many there are.
size_t push_operands(const Expr& expr, std::vector<const Expr*>& out) {
  // Counts from the current size because the vector is appended to, not cleared; clearing it is
  // the caller's task.
  const size_t before = out.size();
  for_each_operand_field(expr, [&out](const auto& field) {
    // A field with `get()` holds a single operand behind a pointer; other fields are iterated as
    // sequences, and an empty one adds nothing. The stored pointers refer into the tree, which
    // must stay alive and unmoved while they are used.
    if constexpr (requires { field.get(); }) {
      TARVIK_ASSERT(field != nullptr);
      out.push_back(field.get());
    } else {
      for (const Expr& element : field) out.push_back(&element);
    }
  });
  return out.size() - before;
}

}  // namespace

// For `a + b` with Int a and Float b, `kinds` grows to [Int], then [Int, Float]; the addition then
// replaces both with [Float]. The first node that fails ends the walk.
KernelResult<Kind> infer_expr_kind(const Expr& expr, const Schema& schema) {
  // Post-order on explicit stacks: a node is typed once the kinds of all its operands lie at the end
  // of `kinds`, in field order.
  struct Pending {
    const Expr* expr;
    size_t operand_count;  // known once its operands have been scheduled
    bool scheduled;
  };
  std::vector<Pending> pending{{&expr, 0, false}};
  std::vector<Kind> kinds;
  std::vector<const Expr*> operands;
  while (!pending.empty()) {
    // This reference dies when `pending` grows, so both fields of `top` are set before the pushes
    // below and it is not touched after them.
    Pending& top = pending.back();
    if (!top.scheduled) {
      top.scheduled = true;
      operands.clear();
      top.operand_count = push_operands(*top.expr, operands);
      // Pushed in reverse so that the first operand is on top and is typed first, which puts the
      // kinds in field order.
      for (auto operand = operands.rbegin(); operand != operands.rend(); ++operand) {
        pending.push_back({*operand, 0, false});
      }
      continue;
    }
    // A leaf has a count of 0 and gets an empty span.
    const size_t count = top.operand_count;
    const std::optional<Kind> kind =
        node_kind(*top.expr, std::span<const Kind>(kinds).subspan(kinds.size() - count), schema);
    // No value has the kind Table: only a null literal read from plan bytes can claim it.
    if (!kind || *kind == Kind::Table) return KernelError::type();
    // Shrinks only after node_kind has returned, since its span points into this vector.
    kinds.resize(kinds.size() - count);
    kinds.push_back(*kind);
    pending.pop_back();
  }
  // Each finished node swaps its operands' kinds for one of its own, so exactly the root's kind is
  // left.
  return kinds.back();
}

KernelResult<Expr> intern_hidden_aggregate(AggRewriteContext& context, const Expr& aggregate) {
  // A repeated aggregate reuses its column and skips the name check, which its entry passed when
  // it was added.
  for (const HiddenAggregate& entry : context.entries) {
    if (compare_exprs(entry.aggregate, aggregate)) return Expr(Expr::Col{entry.name});
  }
  // The number is the count of entries so far, so the third distinct aggregate gets the suffix 2.
  // Names stay unique as long as entries are only appended.
  std::string name = std::string(HIDDEN_AGGREGATE_PREFIX) + std::to_string(context.entries.size());
  for (const std::string& taken : context.taken_names) {
    if (taken == name) return KernelError::column(fill_placeholders(HIDDEN_NAME_COLLISION_MESSAGE, {name}));
  }
  // The clone gives the context its own aggregate, independent of the expression. `name` is copied
  // here because the next line moves it.
  context.entries.push_back({clone_expr(aggregate), name});
  return Expr(Expr::Col{std::move(name)});
}

// Use one context for the whole aggregate list, so that equal aggregates in different expressions
// share a column. Entries interned before a failure remain in the context.
KernelResult<Expr> rewrite_group_agg_expr(AggRewriteContext& context, const Expr& expr) {
  // First pass, in the order the rewrite meets the nodes: find the failure, or intern every aggregate.
  std::vector<std::string> hidden_names;
  std::optional<KernelError> failure;
  walk_expr(expr, [&](const Expr& node) {
    switch (node.tag()) {
      // Only columns outside aggregates get here, because the walk steps over an aggregate once it
      // is interned.
      case ExprTag::Col:
        failure = KernelError::column(fill_placeholders(BARE_COLUMN_IN_AGG_MESSAGE, {node.get_if<Expr::Col>()->name}));
        return Walk::Stop;
      case ExprTag::Agg:
      case ExprTag::AggPair: {
        // Nesting is checked before interning, so a rejected aggregate leaves no entry behind.
        if (std::optional<std::string> message = check_aggregate_nesting(node)) {
          failure = KernelError::column(std::move(*message));
          return Walk::Stop;
        }
        KernelResult<Expr> hidden = intern_hidden_aggregate(context, node);
        if (!hidden) {
          failure = std::move(hidden).error();
          return Walk::Stop;
        }
        // Records one name per occurrence, not per distinct aggregate: sum(x) / sum(x) stores the
        // same name twice, which the second pass relies on.
        hidden_names.push_back(hidden->get_if<Expr::Col>()->name);
        return Walk::Over;
      }
      case ExprTag::Window:
      case ExprTag::RollingBy:
      case ExprTag::Over: failure = KernelError::type(); return Walk::Stop;
      default: return Walk::Into;
    }
  });
  if (failure) return std::move(*failure);
  // Second pass over a copy, in the same order: each aggregate becomes its hidden column.
  Expr rewritten = clone_expr(expr);
  // Matches names to aggregates by position alone, so both walks must stop at the same nodes in
  // the same order. A change to what one pass enters or skips must be made in the other.
  size_t next = 0;
  walk_expr(rewritten, [&](Expr& node) {
    if (node.tag() != ExprTag::Agg && node.tag() != ExprTag::AggPair) return Walk::Into;
    node = Expr(Expr::Col{std::move(hidden_names[next++])});
    // The node is now a Col with nothing below it to visit.
    return Walk::Over;
  });
  return rewritten;
}

}  // namespace tarvik
