/*
 * Turns expressions and plans into text by appending to a string that the caller owns. For a plan,
 * render_plan_text starts render_plan_node at depth 0, which visits parents before inputs and has
 * render_node_line write the line of each node. Node lines reach expressions through
 * render_expr_text, which hands describe_canonical to write_expr_text as the layout of one node.
 * Literals, kinds and floats go through helpers shared by plan lines and expressions, so a value
 * reads the same in both. No state is kept between calls.
 */
#include "plan/canonical.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "plan/debug.h"
#include "plan/schema.h"
#include "temporal.h"
#include "utf8.h"

namespace tarvik {

namespace {

// The symbol and name tables are looked up by enumerator through enum_name, so the order of their
// entries has to follow the enum. Swapping two entries would still compile and would print the
// wrong operator.
constexpr std::array<std::string_view, 5> ARITH_SYMBOLS = {"+", "-", "*", "/", "%"};
constexpr std::array<std::string_view, 6> CMP_SYMBOLS = {"==", "!=", "<", "<=", ">", ">="};
constexpr std::array<std::string_view, 2> LOGIC_WORDS = {"and", "or"};
// Every aggregate but Quantile, which carries its q.
constexpr std::array<std::string_view, 11> AGG_NAMES = {"sum",   "min",  "max",    "mean",     "count", "first",
                                                        "last",  "std",  "median", "n_unique", "var"};
constexpr std::array<std::string_view, 8> MATH_NAMES = {"log", "log1p", "exp", "sqrt", "sign", "round", "floor", "ceil"};
constexpr std::array<std::string_view, 9> TEMPORAL_NAMES = {"month",   "day",  "hour",    "minute",     "second",
                                                            "weekday", "week", "quarter", "ordinal_day"};
constexpr std::array<std::string_view, 6> ROLLING_BY_NAMES = {"rolling_sum_by", "rolling_mean_by", "rolling_min_by",
                                                              "rolling_max_by", "rolling_std_by",  "rolling_var_by"};
// Window operators by tag; the rolling, ewm, shift and rank names open a parameter list.
constexpr std::array<std::string_view, 17> WINDOW_NAMES = {
    "cum_sum",      "cum_min",      "cum_max",      "shift[",    "diff",     "rolling_mean[",
    "rolling_sum[", "rolling_min[", "rolling_max[", "rolling_std[", "rolling_var[", "ewm_mean[",
    "ewm_std[",     "ewm_var[",     "rank[",        "row_number", "forward_fill"};
constexpr std::array<std::string_view, 5> RANK_METHOD_NAMES = {"average", "min", "max", "dense", "ordinal"};
constexpr std::array<std::string_view, 4> JOIN_KIND_NAMES = {"inner", "left", "semi", "anti"};
constexpr std::array<std::string_view, 3> ASOF_STRATEGY_NAMES = {"backward", "forward", "nearest"};
// Indexed by the position of the alternative in the source variant. Shared has no entry, so
// render_scan_line tests for it before it indexes.
constexpr std::array<std::string_view, 5> SOURCE_NAMES = {"table", "csv", "native", "parquet", "dataset"};

// Names that end in an open bracket in WINDOW_NAMES must match the branches that write parameters,
// because those fall through to the shared closing bracket. A rolling mean with size 3 and
// min_samples 2 becomes rolling_mean[3,2], and a descending dense rank becomes rank[dense,desc].
void render_window_name(const WindowOp& op, std::string& out) {
  out += enum_name(WINDOW_NAMES, op.tag, "window operator");
  if (op.tag == WindowTag::Shift) {
    out += std::to_string(op.n);
  } else if (is_rolling_window(op.tag)) {
    out += std::to_string(op.size);
    out += ',';
    out += std::to_string(op.min_samples);
  } else if (is_ewm_window(op.tag)) {
    render_display_float(op.alpha, out);
  } else if (op.tag == WindowTag::Rank) {
    out += enum_name(RANK_METHOD_NAMES, op.method, "rank method");
    out += op.descending ? ",desc" : ",asc";
  } else {
    // Names without parameters, such as cum_sum, leave here so that they get no closing bracket.
    return;
  }
  out += ']';
}

// The canonical layout of one node: x and y stand for the operands' own texts.
void describe_canonical(ExprTextWriter& w, const Expr& expr) {
  using E = Expr;
  // Operands are handed to the writer and not rendered by recursion here, so a case describes just
  // its own node.
  const auto call = [&w](std::string_view name, const ExprPtr& inner) {
    w.text(name);
    w.text("(");
    w.operand(inner);
    w.text(")");
  };
  // The parentheses are written around the whole operation whatever the operator, so grouping
  // never depends on precedence: a plus b, times 2, reads ((a + b) * 2).
  const auto infix = [&w](const ExprPtr& lhs, std::string_view symbol, const ExprPtr& rhs) {
    w.text("(");
    w.operand(lhs);
    w.text(" ");
    w.text(symbol);
    w.text(" ");
    w.operand(rhs);
    w.text(")");
  };
  // name(x, literal) and the like: the operand, then literal texts after ", ".
  const auto call_with_literals = [&w](std::string_view name, const ExprPtr& inner,
                                       std::initializer_list<const LitValue*> literals) {
    w.text(name);
    w.text("(");
    w.operand(inner);
    for (const LitValue* literal : literals) {
      w.text(", ");
      // The literal is appended straight to the writer's buffer. It has to stay between the
      // separator before it and the closing parenthesis after the loop, since text lands in call
      // order.
      render_literal_text(*literal, w.scratch());
    }
    w.text(")");
  };
  const auto call_with_pattern = [&w](std::string_view name, const ExprPtr& inner, const std::string& pat) {
    w.text(name);
    w.text("(");
    w.operand(inner);
    w.text(", \"");
    w.text(pat);
    w.text("\")");
  };
  switch (expr.tag()) {
    case ExprTag::Col: return w.text(expr.get_if<E::Col>()->name);
    case ExprTag::Lit: return render_literal_text(expr.get_if<E::Lit>()->value, w.scratch());
    case ExprTag::BinOp: {
      const auto& node = *expr.get_if<E::BinOp>();
      return infix(node.lhs, enum_name(ARITH_SYMBOLS, node.op, "arithmetic operator"), node.rhs);
    }
    case ExprTag::Cmp: {
      const auto& node = *expr.get_if<E::Cmp>();
      return infix(node.lhs, enum_name(CMP_SYMBOLS, node.op, "comparison operator"), node.rhs);
    }
    case ExprTag::BoolOp: {
      const auto& node = *expr.get_if<E::BoolOp>();
      return infix(node.lhs, enum_name(LOGIC_WORDS, node.op, "logical operator"), node.rhs);
    }
    // The trailing space belongs to the name, and call adds its own parentheses even when the
    // operand brings some: negating a > 1 gives not ((a > 1)).
    case ExprTag::Not: return call("not ", expr.get_if<E::Not>()->inner);
    case ExprTag::Cast: {
      const auto& node = *expr.get_if<E::Cast>();
      std::string name = "cast<";
      render_kind_text(node.to, name);
      name += '>';
      return call(name, node.inner);
    }
    // An alias adds nothing to the text, so sum(x) under the name total still reads sum(x). The
    // output name is put in front by render_named_expr_text, and only for the outermost
    // expression.
    case ExprTag::Alias: return w.operand(expr.get_if<E::Alias>()->inner);
    case ExprTag::Agg: {
      const auto& node = *expr.get_if<E::Agg>();
      // Quantile has to be split off before the lookup because AGG_NAMES has no entry for it. With
      // q at 0.5 the text is quantile[0.5](x).
      if (node.op.tag != AggTag::Quantile) return call(enum_name(AGG_NAMES, node.op.tag, "aggregate operator"), node.inner);
      std::string name = "quantile[";
      render_display_float(node.op.q, name);
      name += ']';
      return call(name, node.inner);
    }
    case ExprTag::AggPair: {
      const auto& node = *expr.get_if<E::AggPair>();
      w.text("corr(");
      w.operand(node.a);
      w.text(", ");
      w.operand(node.b);
      return w.text(")");
    }
    case ExprTag::IsIn: {
      const auto& node = *expr.get_if<E::IsIn>();
      w.operand(node.inner);
      std::string& out = w.scratch();
      out += " in [";
      // Members keep their stored order and duplicates are not merged, so a set of 2, 1 reads x in
      // [2, 1]. An empty set reads x in [].
      for (size_t i = 0; i < node.set.size(); ++i) {
        if (i > 0) out += ", ";
        render_literal_text(node.set[i], out);
      }
      out += ']';
      return;
    }
    case ExprTag::IsNan: return call("is_nan", expr.get_if<E::IsNan>()->inner);
    case ExprTag::IsNull: return call("is_null", expr.get_if<E::IsNull>()->inner);
    case ExprTag::Neg: return call("neg", expr.get_if<E::Neg>()->inner);
    case ExprTag::Abs: return call("abs", expr.get_if<E::Abs>()->inner);
    case ExprTag::Math: {
      const auto& node = *expr.get_if<E::Math>();
      return call(enum_name(MATH_NAMES, node.op, "math operator"), node.inner);
    }
    case ExprTag::Pow: {
      const auto& node = *expr.get_if<E::Pow>();
      // The list holds pointers into the node, which spares copying the literals; they stay valid
      // because the expression outlives this call.
      return call_with_literals("pow", node.inner, {&node.exp});
    }
    case ExprTag::Clip: {
      const auto& node = *expr.get_if<E::Clip>();
      return call_with_literals("clip", node.inner, {&node.lo, &node.hi});
    }
    case ExprTag::FillNull: {
      const auto& node = *expr.get_if<E::FillNull>();
      return call_with_literals("fill_null", node.inner, {&node.fill});
    }
    case ExprTag::NanToNull: return call("nan_to_null", expr.get_if<E::NanToNull>()->inner);
    case ExprTag::Recode: {
      const auto& node = *expr.get_if<E::Recode>();
      w.text("recode(");
      w.operand(node.inner);
      // Only the number of pairs and the presence of a default are shown, not their values: three
      // pairs with a default read recode(x, 3 pairs, defaulted).
      w.text(", " + std::to_string(node.pairs.size()) + " pairs");
      if (node.default_value) w.text(", defaulted");
      return w.text(")");
    }
    case ExprTag::StrContains: {
      const auto& node = *expr.get_if<E::StrContains>();
      return call_with_pattern("str_contains", node.inner, node.pat);
    }
    case ExprTag::StrExtract: {
      const auto& node = *expr.get_if<E::StrExtract>();
      return call_with_pattern("str_extract", node.inner, node.pat);
    }
    case ExprTag::StrLen: return call("str_len", expr.get_if<E::StrLen>()->inner);
    case ExprTag::Year: return call("year", expr.get_if<E::Year>()->inner);
    case ExprTag::Temporal: {
      const auto& node = *expr.get_if<E::Temporal>();
      return call(enum_name(TEMPORAL_NAMES, node.op, "temporal part"), node.inner);
    }
    case ExprTag::Truncate: {
      const auto& node = *expr.get_if<E::Truncate>();
      w.text("truncate(");
      w.operand(node.inner);
      return w.text(", " + std::to_string(node.every_ns) + ")");
    }
    case ExprTag::IfElse: {
      const auto& node = *expr.get_if<E::IfElse>();
      w.text("if_else(");
      w.operand(node.cond);
      w.text(", ");
      w.operand(node.then);
      w.text(", ");
      w.operand(node.otherwise);
      return w.text(")");
    }
    case ExprTag::Window: {
      const auto& node = *expr.get_if<E::Window>();
      std::string name;
      render_window_name(node.op, name);
      return call(name, node.inner);
    }
    case ExprTag::RollingBy: {
      const auto& node = *expr.get_if<E::RollingBy>();
      w.text(enum_name(ROLLING_BY_NAMES, node.op, "rolling-by operator"));
      w.text("(");
      w.operand(node.inner);
      w.text(", ");
      w.operand(node.time);
      return w.text(", " + std::to_string(node.window_ns) + ")");
    }
    case ExprTag::Over: {
      const auto& node = *expr.get_if<E::Over>();
      w.operand(node.inner);
      w.text(" over [");
      // Partition expressions are operands like the inner one and keep their order: sum(x) over
      // [g, h]. An empty list still prints its brackets.
      for (size_t i = 0; i < node.partition_by.size(); ++i) {
        if (i > 0) w.text(", ");
        w.operand(node.partition_by[i]);
      }
      return w.text("]");
    }
  }
  // Each case above returns, so this is reached only by a tag that has no case. There is no
  // default label, which lets a compiler's switch warnings point at a newly added tag.
  stop_unreachable("expression tag");
}

// The separator goes before each item except the first, so an empty list adds nothing and the
// caller's brackets read []. The callback appends the item to the same string itself.
template <class Item, class Render>
void render_list(const std::vector<Item>& items, std::string& out, Render render) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    render(items[i]);
  }
}

void render_name_pairs(const NamePairs& pairs, std::string& out) {
  render_list(pairs, out, [&out](const auto& pair) {
    out += pair.first;
    out += '=';
    out += pair.second;
  });
}

void render_named_list(const ExprList& exprs, std::string& out) {
  render_list(exprs, out, [&out](const Expr& expr) { render_named_expr_text(expr, out); });
}

// A full line reads SCAN csv cols=[a, b] predicate=(a > 1) limit=10, with the predicate and limit
// parts left out when unset.
void render_scan_line(const Plan::Scan& scan, std::string& out) {
  out += "SCAN ";
  const auto& source = scan.source.source;
  if (const auto* shared = std::get_if<ScanSource::Shared>(&source)) {
    out += "shared#";
    out += std::to_string(shared->id);
  } else {
    out += SOURCE_NAMES[source.index()];
  }
  // A dataset is the one source whose path is printed; the others show just their kind, or their
  // id when shared.
  if (const auto* dataset = std::get_if<ScanSource::Dataset>(&scan.source.source)) {
    out += ' ';
    out += dataset->path;
  }
  // No projection and an empty projection are different states: the first prints cols=*, the
  // second cols=[].
  if (!scan.projection) {
    out += " cols=*";
  } else {
    out += " cols=[";
    render_list(*scan.projection, out, [&out](const std::string& name) { out += name; });
    out += ']';
  }
  if (scan.predicate) {
    out += " predicate=";
    render_expr_text(*scan.predicate, out);
  }
  // Tests for presence and not for the value, so a limit of 0 is printed as limit=0.
  if (scan.limit) {
    out += " limit=";
    out += std::to_string(*scan.limit);
  }
}

// The line of one node, without indentation and line feed.
void render_node_line(const Plan& plan, std::string& out) {
  std::visit(
      [&out](const auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Plan::Scan>) {
          render_scan_line(node, out);
        } else if constexpr (std::is_same_v<T, Plan::Select> || std::is_same_v<T, Plan::With>) {
          out += std::is_same_v<T, Plan::Select> ? "SELECT [" : "WITH [";
          render_named_list(node.exprs, out);
          out += ']';
        } else if constexpr (std::is_same_v<T, Plan::Filter>) {
          out += "FILTER ";
          render_expr_text(node.predicate, out);
        } else if constexpr (std::is_same_v<T, Plan::Group>) {
          out += "GROUPBY keys=[";
          // Keys are printed without an output name, unlike the aggregates after them.
          render_list(node.keys, out, [&out](const Expr& key) { render_expr_text(key, out); });
          out += "] aggs=[";
          render_named_list(node.aggs, out);
          out += ']';
        } else if constexpr (std::is_same_v<T, Plan::Sort>) {
          out += "SORT [";
          render_list(node.keys, out, [&out](const SortKey& key) {
            out += key.name;
            if (key.descending) out += " desc";
          });
          out += ']';
        } else if constexpr (std::is_same_v<T, Plan::Slice>) {
          // The end saturates: a length that runs past 2^64 - 1 rows keeps every row after the offset.
          uint64_t end = 0;
          // On overflow the builtin leaves the wrapped sum in `end`, so it must be overwritten.
          // The end is exclusive: offset 10 with length 5 gives SLICE 10..15.
          if (__builtin_add_overflow(node.offset, node.length, &end)) end = std::numeric_limits<uint64_t>::max();
          out += "SLICE " + std::to_string(node.offset) + ".." + std::to_string(end);
        } else if constexpr (std::is_same_v<T, Plan::Join>) {
          out += "JOIN ";
          out += enum_name(JOIN_KIND_NAMES, node.kind, "join kind");
          out += " on=[";
          render_name_pairs(node.on, out);
          out += ']';
        } else if constexpr (std::is_same_v<T, Plan::Asof>) {
          // The <= sign is fixed text between the two key names and does not change with the
          // strategy, which is printed separately below.
          out += "JOIN asof on=[" + node.left_on + "<=" + node.right_on + "]";
          if (!node.by.empty()) {
            out += " by=[";
            render_name_pairs(node.by, out);
            out += ']';
          }
          out += " strategy=";
          out += enum_name(ASOF_STRATEGY_NAMES, node.strategy, "as-of strategy");
          if (node.tolerance) out += " tolerance=" + std::to_string(*node.tolerance);
        } else {
          // Makes a newly added node type fail to compile here until it has a branch of its own,
          // where it would otherwise be printed as a union.
          static_assert(std::is_same_v<T, Plan::Union>);
          out += "union [" + std::to_string(node.inputs.size()) + " inputs]";
        }
      },
      plan.node);
}

}  // namespace

void render_display_float(double value, std::string& out) {
  // NaN and the infinities have no digits to lay out, so they are written and finished before the
  // sign and digit steps.
  if (format_non_finite_float(out, value)) return;
  // Reads the sign bit because -0.0 < 0 is false; negative zero therefore gets its minus here and
  // its 0 from the next branch.
  if (std::signbit(value)) out += '-';
  if (value == 0.0) {
    out += '0';
    return;
  }
  // The sign is already written, so the digits come from the absolute value: -2.5 adds the minus
  // above and 2.5 here.
  format_positional_digits(out, shortest_float_digits(std::fabs(value)), false);
}

void render_kind_text(Kind kind, std::string& out) {
  switch (kind) {
    case Kind::Bool: out += "bool"; return;
    case Kind::Int: out += "i64"; return;
    case Kind::Float: out += "f64"; return;
    case Kind::Str: out += "str"; return;
    case Kind::Table: out += "table"; return;
    case Kind::Date: out += "date"; return;
    case Kind::Timestamp: out += "timestamp"; return;
    case Kind::Time: out += "time"; return;
  }
  stop("valid kind");
}

// The prefix keeps a date, timestamp or time apart from a string with the same characters. A null
// carries its kind, so an integer null reads null:i64 and differs from null:str.
void render_literal_text(const LitValue& value, std::string& out) {
  const auto quoted = [&out](std::string_view prefix, const std::string& text) {
    out += prefix;
    out += '"';
    out += text;
    out += '"';
  };
  switch (value.tag) {
    case LitTag::Int: out += std::to_string(value.integer); return;
    case LitTag::Float: render_display_float(value.number, out); return;
    case LitTag::Bool: out += value.boolean ? "true" : "false"; return;
    case LitTag::Str: quoted("", value.text); return;
    case LitTag::Date: quoted("date", format_date(value.integer)); return;
    case LitTag::Timestamp: quoted("ts", format_timestamp(value.integer)); return;
    case LitTag::Time: quoted("time", format_time(value.integer)); return;
    case LitTag::Null:
      out += "null:";
      render_kind_text(value.null_kind, out);
      return;
  }
  stop_unreachable("literal tag");
}

void render_expr_text(const Expr& expr, std::string& out) { write_expr_text(out, expr, describe_canonical); }

void render_named_expr_text(const Expr& expr, std::string& out) {
  // A bare column stops here, so its name is not written twice as a = a. A column under an alias
  // is an Alias node and goes on to print b = a.
  if (const auto* column = expr.get_if<Expr::Col>()) {
    out += column->name;
    return;
  }
  if (const std::optional<std::string_view> name = find_output_name(expr)) {
    out += *name;
    out += " = ";
  }
  // An Alias's own text is the text of its input.
  render_expr_text(expr, out);
}

void render_plan_node(const Plan& plan, uint64_t depth, std::string& out) {
  // Holds plain pointers into the plan, which must stay alive and unchanged for the whole walk.
  std::vector<std::pair<const Plan*, uint64_t>> pending{{&plan, depth}};
  std::vector<const Plan*> inputs;
  while (!pending.empty()) {
    // Copies the entry, since pop_back destroys it and the pushes below may move the stack's
    // storage.
    const auto [node, node_depth] = pending.back();
    pending.pop_back();
    out.append(2 * node_depth, ' ');
    render_node_line(*node, out);
    out += '\n';
    inputs.clear();
    for_each_input(*node, [&inputs](const Plan& input) { inputs.push_back(&input); });
    // Pushed in reverse because the last entry is taken first: for a join, right goes in before
    // left, so left and its whole subtree are printed before right.
    for (auto input = inputs.rbegin(); input != inputs.rend(); ++input) pending.emplace_back(*input, node_depth + 1);
  }
}

std::string render_plan_text(const Plan& plan) {
  std::string out;
  render_plan_node(plan, 0, out);
  // The trimmed size is worked out before the string is cut. This drops the line feed that
  // render_plan_node puts after the last line.
  out.resize(trim_white_space_end(out).size());
  return out;
}

}  // namespace tarvik
