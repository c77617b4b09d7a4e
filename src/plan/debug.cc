/*
 * Turns an expression tree and the values in it into one line of text appended to a caller's
 * string. format_expr_debug hands describe to write_expr_text, which keeps a stack of pieces: a
 * text goes to the output, and an operand is replaced by the pieces that describe_node lays out
 * for it. NodeWriter supplies the recurring shapes, while the format functions and name tables
 * fill in operators, literals and floats. Pieces hold plain pointers into the tree, so the tree
 * must stay alive and unchanged until the write returns.
 */
#include "plan/debug.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <vector>

#include "error.h"

namespace tarvik {

namespace {

// The struct and tuple forms of the debug text on top of the piece writer.
class NodeWriter : public ExprTextWriter {
 public:
  // The copied base still refers to the same piece vector, so whatever is written through this
  // object lands in the caller's list. Only first_field_ is state of its own.
  explicit NodeWriter(const ExprTextWriter& writer) : ExprTextWriter(writer) {}

  // Name "(" operand ")".
  void tuple(std::string_view name, const ExprPtr& inner) {
    text(name);
    text("(");
    operand(inner);
    text(")");
  }
  // Name " { " and then fields, each announced with field(), and close().
  void open(std::string_view name) {
    text(name);
    text(" { ");
    // Restarts the separators: the first field() after this writes no comma and later ones do, as
    // in "Agg { op: Sum, inner: " before the operand slot.
    first_field_ = true;
  }
  void field(std::string_view name) {
    if (!first_field_) text(", ");
    first_field_ = false;
    text(name);
    text(": ");
  }
  void close() { text(" }"); }

 private:
  bool first_field_ = true;
};

// Writes "[Int(1), Int(2)]" for two integers and "[]" for an empty list. The reference from
// scratch() holds through the loop because nothing here adds a piece; a call to operand() in
// between could reallocate the vector and leave it dangling.
void describe_literal_list(NodeWriter& writer, const LitList& values) {
  std::string& out = writer.scratch();
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    format_lit_value(out, values[i]);
  }
  out += ']';
}

// The pieces of one node, fields in declaration order.
void describe_node(NodeWriter& w, const Expr& expr) {
  using E = Expr;
  // The operand names are parameters because AggPair calls its operands a and b where the others
  // have lhs and rhs. An addition yields five pieces: "BinOp { op: Add, lhs: ", a slot, ", rhs: ",
  // a slot and " }".
  const auto binary = [&w](std::string_view name, std::string_view op, const ExprPtr& lhs, const ExprPtr& rhs,
                           std::string_view lhs_name, std::string_view rhs_name) {
    w.open(name);
    w.field("op");
    w.text(op);
    w.field(lhs_name);
    w.operand(lhs);
    w.field(rhs_name);
    w.operand(rhs);
    w.close();
  };
  const auto op_inner = [&w](std::string_view name, std::string_view op, const ExprPtr& inner) {
    w.open(name);
    w.field("op");
    w.text(op);
    w.field("inner");
    w.operand(inner);
    w.close();
  };
  const auto inner_then_text = [&w](std::string_view name, const ExprPtr& inner, std::string_view field,
                                    std::string_view text) {
    w.open(name);
    w.field("inner");
    w.operand(inner);
    w.field(field);
    // scratch() is fetched after field(), so the escaped text follows its label in the piece
    // behind the operand slot.
    append_debug_str(w.scratch(), text);
    w.close();
  };
  // There is no default label: every enumerator returns from its own case, so the stop after the
  // switch is reached only by a tag that has none.
  switch (expr.tag()) {
    case ExprTag::Col:
      w.text("Col(");
      append_debug_str(w.scratch(), expr.get_if<E::Col>()->name);
      w.text(")");
      return;
    case ExprTag::Lit:
      w.text("Lit(");
      format_lit_value(w.scratch(), expr.get_if<E::Lit>()->value);
      w.text(")");
      return;
    case ExprTag::BinOp: {
      const auto& node = *expr.get_if<E::BinOp>();
      return binary("BinOp", arith_op_name(node.op), node.lhs, node.rhs, "lhs", "rhs");
    }
    case ExprTag::Cmp: {
      const auto& node = *expr.get_if<E::Cmp>();
      return binary("Cmp", cmp_op_name(node.op), node.lhs, node.rhs, "lhs", "rhs");
    }
    case ExprTag::BoolOp: {
      const auto& node = *expr.get_if<E::BoolOp>();
      return binary("BoolOp", logic_op_name(node.op), node.lhs, node.rhs, "lhs", "rhs");
    }
    case ExprTag::Not: return w.tuple("Not", expr.get_if<E::Not>()->inner);
    case ExprTag::Cast: {
      const auto& node = *expr.get_if<E::Cast>();
      w.open("Cast");
      w.field("to");
      format_kind_name(w.scratch(), node.to);
      w.field("inner");
      w.operand(node.inner);
      return w.close();
    }
    case ExprTag::Alias: {
      const auto& node = *expr.get_if<E::Alias>();
      w.open("Alias");
      w.field("name");
      append_debug_str(w.scratch(), node.name);
      w.field("inner");
      w.operand(node.inner);
      return w.close();
    }
    case ExprTag::Agg: {
      const auto& node = *expr.get_if<E::Agg>();
      // The operator may carry a parameter, as in "Quantile { q: 0.5 }", so its text is built in a
      // local string first. text() copies it into a piece, so nothing refers to the local once the
      // case returns.
      std::string op;
      format_agg_op(op, node.op);
      return op_inner("Agg", op, node.inner);
    }
    case ExprTag::AggPair: {
      const auto& node = *expr.get_if<E::AggPair>();
      return binary("AggPair", agg_pair_op_name(node.op), node.a, node.b, "a", "b");
    }
    case ExprTag::IsIn: {
      const auto& node = *expr.get_if<E::IsIn>();
      w.open("IsIn");
      w.field("inner");
      w.operand(node.inner);
      w.field("set");
      describe_literal_list(w, node.set);
      return w.close();
    }
    case ExprTag::IsNan: return w.tuple("IsNan", expr.get_if<E::IsNan>()->inner);
    case ExprTag::IsNull: return w.tuple("IsNull", expr.get_if<E::IsNull>()->inner);
    case ExprTag::Neg: return w.tuple("Neg", expr.get_if<E::Neg>()->inner);
    case ExprTag::Abs: return w.tuple("Abs", expr.get_if<E::Abs>()->inner);
    case ExprTag::Math: {
      const auto& node = *expr.get_if<E::Math>();
      return op_inner("Math", math_op_name(node.op), node.inner);
    }
    case ExprTag::Pow: {
      const auto& node = *expr.get_if<E::Pow>();
      w.open("Pow");
      w.field("inner");
      w.operand(node.inner);
      w.field("exp");
      format_lit_value(w.scratch(), node.exp);
      return w.close();
    }
    case ExprTag::Clip: {
      const auto& node = *expr.get_if<E::Clip>();
      w.open("Clip");
      w.field("inner");
      w.operand(node.inner);
      w.field("lo");
      format_lit_value(w.scratch(), node.lo);
      w.field("hi");
      format_lit_value(w.scratch(), node.hi);
      return w.close();
    }
    case ExprTag::FillNull: {
      const auto& node = *expr.get_if<E::FillNull>();
      w.open("FillNull");
      w.field("inner");
      w.operand(node.inner);
      w.field("fill");
      format_lit_value(w.scratch(), node.fill);
      return w.close();
    }
    case ExprTag::NanToNull: return w.tuple("NanToNull", expr.get_if<E::NanToNull>()->inner);
    case ExprTag::Recode: {
      const auto& node = *expr.get_if<E::Recode>();
      w.open("Recode");
      w.field("inner");
      w.operand(node.inner);
      w.field("pairs");
      // Pairs 1 to 10 and 2 to 20 come out as "[(Int(1), Int(10)), (Int(2), Int(20))]". All of it
      // goes into one text piece, since literals have no operands.
      std::string& out = w.scratch();
      out += '[';
      for (size_t i = 0; i < node.pairs.size(); ++i) {
        if (i > 0) out += ", ";
        out += '(';
        format_lit_value(out, node.pairs[i].first);
        out += ", ";
        format_lit_value(out, node.pairs[i].second);
        out += ')';
      }
      out += ']';
      w.field("default");
      // Writing "None" or "Some(...)" keeps a missing default apart from a default that is itself
      // a null literal, which reads "Some(Null(...))".
      if (node.default_value) {
        std::string& text = w.scratch();
        text += "Some(";
        format_lit_value(text, *node.default_value);
        text += ')';
      } else {
        w.text("None");
      }
      return w.close();
    }
    case ExprTag::StrContains: {
      const auto& node = *expr.get_if<E::StrContains>();
      return inner_then_text("StrContains", node.inner, "pat", node.pat);
    }
    case ExprTag::StrExtract: {
      const auto& node = *expr.get_if<E::StrExtract>();
      return inner_then_text("StrExtract", node.inner, "pat", node.pat);
    }
    case ExprTag::StrLen: return w.tuple("StrLen", expr.get_if<E::StrLen>()->inner);
    case ExprTag::Year: return w.tuple("Year", expr.get_if<E::Year>()->inner);
    case ExprTag::Temporal: {
      const auto& node = *expr.get_if<E::Temporal>();
      return op_inner("Temporal", temporal_op_name(node.op), node.inner);
    }
    case ExprTag::Truncate: {
      const auto& node = *expr.get_if<E::Truncate>();
      w.open("Truncate");
      w.field("every_ns");
      w.text(std::to_string(node.every_ns));
      w.field("inner");
      w.operand(node.inner);
      return w.close();
    }
    case ExprTag::IfElse: {
      const auto& node = *expr.get_if<E::IfElse>();
      w.open("IfElse");
      w.field("cond");
      w.operand(node.cond);
      w.field("then");
      w.operand(node.then);
      w.field("otherwise");
      w.operand(node.otherwise);
      return w.close();
    }
    case ExprTag::Window: {
      const auto& node = *expr.get_if<E::Window>();
      std::string op;
      format_window_op(op, node.op);
      return op_inner("Window", op, node.inner);
    }
    case ExprTag::RollingBy: {
      const auto& node = *expr.get_if<E::RollingBy>();
      w.open("RollingBy");
      w.field("op");
      w.text(rolling_by_op_name(node.op));
      w.field("inner");
      w.operand(node.inner);
      w.field("time");
      w.operand(node.time);
      w.field("window_ns");
      w.text(std::to_string(node.window_ns));
      return w.close();
    }
    case ExprTag::Over: {
      const auto& node = *expr.get_if<E::Over>();
      w.open("Over");
      w.field("inner");
      w.operand(node.inner);
      w.field("partition_by");
      w.text("[");
      // The keys are expressions held by value, so each one takes the reference overload of
      // operand() and gets its own slot. Brackets and commas are text between the slots, and an
      // empty list gives "[]".
      for (size_t i = 0; i < node.partition_by.size(); ++i) {
        if (i > 0) w.text(", ");
        w.operand(node.partition_by[i]);
      }
      w.text("]");
      return w.close();
    }
  }
  stop_unreachable("expression tag");
}

// Has the signature of DescribeExprNode, so it can be passed as a plain function pointer. The
// NodeWriter is built anew for each node, so no separator state carries over from one node to the
// next.
void describe(ExprTextWriter& writer, const Expr& expr) {
  NodeWriter node_writer(writer);
  describe_node(node_writer, expr);
}

}  // namespace

void ExprTextWriter::text(std::string_view text) {
  // Joins the text onto the last piece if that is text too, so a new piece begins only at the
  // start or after an operand slot. A null operand pointer is what marks a piece as text.
  if (!pieces_.empty() && pieces_.back().operand == nullptr) {
    pieces_.back().text += text;
  } else {
    pieces_.push_back({std::string(text)});
  }
}

void ExprTextWriter::operand(const ExprPtr& operand) {
  // A null slot would be indistinguishable from an empty text piece, and the operand would
  // silently drop out of the output.
  TARVIK_ASSERT(operand != nullptr);
  pieces_.push_back({{}, operand.get()});
}

void ExprTextWriter::operand(const Expr& operand) { pieces_.push_back({{}, &operand}); }

std::string& ExprTextWriter::scratch() {
  // Appending an empty text leaves a text piece at the end as it is, but adds an empty one at the
  // start or after a slot, so back() is sure to be text. The returned reference holds only until
  // another piece is added.
  text("");
  return pieces_.back().text;
}

void write_expr_text(std::string& out, const Expr& root, DescribeExprNode describe) {
  // Pieces still to write, the next one at the back. An operand piece is replaced by its node's own
  // pieces, so the text of a tree of any depth comes out in order without recursion.
  std::vector<ExprTextWriter::Piece> pending;
  std::vector<ExprTextWriter::Piece> node_pieces;
  pending.push_back({{}, &root});
  while (!pending.empty()) {
    // Taken out before pop_back, because the pushes at the end of the loop reuse the stack's
    // storage.
    ExprTextWriter::Piece piece = std::move(pending.back());
    pending.pop_back();
    if (piece.operand == nullptr) {
      out += piece.text;
      continue;
    }
    // One buffer serves all nodes and keeps its capacity between them; its old elements have
    // already been moved to the stack.
    node_pieces.clear();
    ExprTextWriter writer(node_pieces);
    describe(writer, *piece.operand);
    // Reversed because the stack is popped from its back. A Neg node's pieces "Neg(", slot, ")"
    // are pushed as ")", slot, "Neg(", so "Neg(" is written first, then the slot expands
    // completely, and ")" comes last.
    std::move(node_pieces.rbegin(), node_pieces.rend(), std::back_inserter(pending));
  }
}

void format_expr_debug(std::string& out, const Expr& expr) { write_expr_text(out, expr, describe); }

std::string expr_debug_text(const Expr& expr) {
  std::string out;
  format_expr_debug(out, expr);
  return out;
}

FloatDigits shortest_float_digits(double magnitude) {
  // The shortest round-trip digits and the decimal exponent, from the scientific form "d.ddde+XX".
  char buffer[64];
  // Without a precision argument to_chars picks the fewest digits that read back as the same
  // double: 1234.5 gives "1.2345e+03". NaN and infinity would have no 'e' to split at, so
  // format_debug_float sorts them out before calling this.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t exponent_at = scientific.find('e');
  FloatDigits shortest;
  for (char c : scientific.substr(0, exponent_at)) {
    if (c != '.') shortest.digits += c;
  }
  std::string_view exponent_text = scientific.substr(exponent_at + 1);
  // from_chars accepts a minus sign but no plus, so "+03" has to lose its plus before it reads as
  // 3. Otherwise the parse would fail and the exponent would stay at 0.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), shortest.exponent);
  return shortest;
}

// The result tells the caller whether the text is already complete. A NaN is written without
// regard to its sign.
bool format_non_finite_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

void format_positional_digits(std::string& out, const FloatDigits& shortest, bool keep_fraction) {
  const auto& [digits, exponent] = shortest;
  // For a value below one, exponent -1 puts the first digit right after the point, so each further
  // step down adds one zero. Digits "15" with exponent -3 get two zeros and become "0.0015".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // Exponent 0 means one digit before the point, hence the plus one.
  const auto integer_digits = static_cast<size_t>(exponent) + 1;
  out.append(digits, 0, std::min(digits.size(), integer_digits));
  if (digits.size() > integer_digits) {
    out += '.';
    out.append(digits, integer_digits);
    return;
  }
  // Here the digits end at or before the point, so the unsigned subtraction cannot wrap. Digits
  // "5" with exponent 2 need three integer digits, so two zeros are added and the result is "500",
  // or "500.0" with keep_fraction.
  out.append(integer_digits - digits.size(), '0');
  if (keep_fraction) out += ".0";
}

void format_debug_float(std::string& out, double value) {
  if (format_non_finite_float(out, value)) return;
  // Zero has no leading digit to scale by, and its sign needs signbit because -0.0 < 0 is false,
  // so the sign test further down would lose the minus.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const FloatDigits shortest = shortest_float_digits(std::fabs(value));
  if (value < 0) out += '-';
  const double magnitude = std::fabs(value);
  // These bounds match exponents -4 to 15, so at most three zeros follow the point, as in 0.0001,
  // and at most sixteen digits stand before it.
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    format_positional_digits(out, shortest, true);
    return;
  }
  const auto& [digits, exponent] = shortest;
  out += digits[0];
  // A single digit takes no point: 3e-9 stays "3e-9", while digits "25" with exponent 20 become
  // "2.5e20".
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exponent);
}

void format_lit_value(std::string& out, const LitValue& value) {
  // Each case writes the variant name, an opening parenthesis and the value; the line after the
  // switch closes it for all of them. The name keeps equal integers apart, as in Int(0), Date(0)
  // and Time(0).
  switch (value.tag) {
    case LitTag::Int: out += "Int(" + std::to_string(value.integer); break;
    case LitTag::Float:
      out += "Float(";
      format_debug_float(out, value.number);
      break;
    case LitTag::Bool: out += value.boolean ? "Bool(true" : "Bool(false"; break;
    case LitTag::Str:
      out += "Str(";
      append_debug_str(out, value.text);
      break;
    case LitTag::Date: out += "Date(" + std::to_string(value.integer); break;
    case LitTag::Timestamp: out += "Timestamp(" + std::to_string(value.integer); break;
    case LitTag::Time: out += "Time(" + std::to_string(value.integer); break;
    case LitTag::Null:
      out += "Null(";
      format_kind_name(out, value.null_kind);
      break;
    default: stop_unreachable("literal tag");
  }
  out += ')';
}

void format_kind_name(std::string& out, Kind kind) { out += kind_name(kind); }

void format_agg_op(std::string& out, const AggOp& op) {
  static constexpr std::array<std::string_view, 11> NAMES = {
      "Sum", "Min", "Max", "Mean", "Count", "First", "Last", "Std", "Median", "NUnique", "Var"};
  // Handled before the table lookup because Quantile is number 11, one past the last of the eleven
  // names, and because it alone carries a parameter.
  if (op.tag == AggTag::Quantile) {
    out += "Quantile { q: ";
    format_debug_float(out, op.q);
    out += " }";
    return;
  }
  const auto index = static_cast<size_t>(op.tag);
  if (index >= NAMES.size()) stop_unreachable("aggregate operator");
  out += NAMES[index];
}

void format_window_op(std::string& out, const WindowOp& op) {
  // The tag's number is the index, so the names must stand in WindowTag order, from CumSum at 0 to
  // ForwardFill at 16. The check below catches only a tag past the end; two swapped names would go
  // unnoticed.
  static constexpr std::array<std::string_view, 17> NAMES = {
      "CumSum",     "CumMin",     "CumMax",     "Shift",   "Diff",   "RollingMean", "RollingSum",
      "RollingMin", "RollingMax", "RollingStd", "RollingVar", "EwmMean", "EwmStd", "EwmVar",
      "Rank",       "RowNumber",  "ForwardFill"};
  const auto index = static_cast<size_t>(op.tag);
  if (index >= NAMES.size()) stop_unreachable("window operator");
  out += NAMES[index];
  // Writes just the parameters that the tag uses, the same ones compare_window_ops looks at.
  // Examples are "Shift(-1)" and "RollingMean { size: 3, min_samples: 1 }"; a tag that matches no
  // branch, such as Diff, stays a bare name.
  if (op.tag == WindowTag::Shift) {
    out += '(' + std::to_string(op.n) + ')';
  } else if (is_rolling_window(op.tag)) {
    out += " { size: " + std::to_string(op.size) + ", min_samples: " + std::to_string(op.min_samples) + " }";
  } else if (is_ewm_window(op.tag)) {
    out += " { alpha: ";
    format_debug_float(out, op.alpha);
    out += " }";
  } else if (op.tag == WindowTag::Rank) {
    out += " { method: ";
    out += rank_method_name(op.method);
    out += op.descending ? ", descending: true }" : ", descending: false }";
  }
}

void format_sort_key(std::string& out, const SortKey& key) {
  out += "SortKey { name: ";
  append_debug_str(out, key.name);
  // The direction is written for both orders, so an ascending key reads "descending: false"
  // instead of leaving the field out.
  out += key.descending ? ", descending: true }" : ", descending: false }";
}


std::string_view arith_op_name(ArithOp op) {
  // As in the tables below, the position of a name is its enumerator's number. The array size is
  // explicit, so raising it without adding a name would compile and leave an empty entry that
  // prints as nothing.
  static constexpr std::array<std::string_view, 5> NAMES = {"Add", "Sub", "Mul", "Div", "Mod"};
  return enum_name(NAMES, op, "arithmetic operator");
}

std::string_view cmp_op_name(CmpOp op) {
  static constexpr std::array<std::string_view, 6> NAMES = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
  return enum_name(NAMES, op, "comparison operator");
}

std::string_view logic_op_name(LogicOp op) {
  static constexpr std::array<std::string_view, 2> NAMES = {"And", "Or"};
  return enum_name(NAMES, op, "logical operator");
}

std::string_view math_op_name(MathOp op) {
  static constexpr std::array<std::string_view, 8> NAMES = {"Log",  "Log1p", "Exp",   "Sqrt",
                                                            "Sign", "Round", "Floor", "Ceil"};
  return enum_name(NAMES, op, "math operator");
}

std::string_view temporal_op_name(TemporalOp op) {
  static constexpr std::array<std::string_view, 9> NAMES = {"Month",   "Day",  "Hour",    "Minute",    "Second",
                                                            "Weekday", "Week", "Quarter", "OrdinalDay"};
  return enum_name(NAMES, op, "temporal part");
}

std::string_view rolling_by_op_name(RollingByOp op) {
  // The order differs from the aggregate names: Mean is 1 in RollingByOp but 3 in AggTag, so the
  // two cannot share a table.
  static constexpr std::array<std::string_view, 6> NAMES = {"Sum", "Mean", "Min", "Max", "Std", "Var"};
  return enum_name(NAMES, op, "rolling-by operator");
}

std::string_view rank_method_name(RankMethod method) {
  static constexpr std::array<std::string_view, 5> NAMES = {"Average", "Min", "Max", "Dense", "Ordinal"};
  return enum_name(NAMES, method, "rank method");
}

std::string_view agg_pair_op_name(AggPairOp op) {
  // With a single entry, any value other than 0 ends in the stop inside enum_name.
  static constexpr std::array<std::string_view, 1> NAMES = {"Corr"};
  return enum_name(NAMES, op, "correlation operator");
}

}  // namespace tarvik
