// The debug text: a one-line structural rendering of expressions and the values inside them, with
// every variant, field name and field value written. It is the repr of a Python Expr, it quotes
// expressions in the nested-aggregate messages, and the optimiser keys repeated subplans on it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

#include "plan/expr.h"
#include "plan/plan.h"

namespace tarvik {

// Lays out the text of one expression node as text pieces and operand slots. The writer behind
// `write_expr_text` fills each operand slot with the operand's own layout in turn, so that the text
// of a tree of any depth comes out in order without recursion. The debug text and the canonical text
// both write through it.
class ExprTextWriter {
 public:
  // One step of the writer: a text to append, or an operand whose own text goes here.
  struct Piece {
    std::string text;
    const Expr* operand = nullptr;
  };

  explicit ExprTextWriter(std::vector<Piece>& pieces) : pieces_(pieces) {}

  void text(std::string_view text);
  // An operand slot; a null operand (a moved-from node) is a broken invariant.
  void operand(const ExprPtr& operand);
  void operand(const Expr& operand);
  // The text piece at the end, for formatters that append to a string.
  std::string& scratch();

 private:
  std::vector<Piece>& pieces_;
};

using DescribeExprNode = void (*)(ExprTextWriter& writer, const Expr& node);
// Appends the text of `root`, each node laid out by `describe`.
void write_expr_text(std::string& out, const Expr& root, DescribeExprNode describe);

// The shortest decimal digits that read back as `magnitude` (finite, positive), and the decimal
// exponent of the first digit: 1234.5 gives "12345" and 3, 0.001 gives "1" and -3.
struct FloatDigits {
  std::string digits;
  int exponent = 0;
};
FloatDigits shortest_float_digits(double magnitude);

// Appends "NaN", "inf" or "-inf" and returns true when `value` is not finite.
bool format_non_finite_float(std::string& out, double value);

// Appends the digits in positional notation: 12345 with exponent 3 as 1234.5, with exponent 6 as
// 1234500, with exponent -2 as 0.012345. With `keep_fraction` an integral value ends in ".0".
void format_positional_digits(std::string& out, const FloatDigits& shortest, bool keep_fraction);

// Each formatter appends to `out`. Nesting of any depth is written without recursion. Names,
// patterns and string literals are quoted and escaped by `append_debug_str` (error.h).
void format_expr_debug(std::string& out, const Expr& expr);
void format_lit_value(std::string& out, const LitValue& value);
void format_kind_name(std::string& out, Kind kind);
void format_agg_op(std::string& out, const AggOp& op);
void format_window_op(std::string& out, const WindowOp& op);
void format_sort_key(std::string& out, const SortKey& key);

// Shortest round-trip digits; positional for zero and magnitudes in [1e-4, 1e16) with at least one
// fractional digit (1.0, -0.0), scientific otherwise (1e16, 1.5e-7); NaN, inf and -inf.
void format_debug_float(std::string& out, double value);

// The whole debug text as a new string.
std::string expr_debug_text(const Expr& expr);

// The entry of `names` for an enumerator; a value past the table is a broken invariant naming `what`.
template <size_t N, class Enum>
std::string_view enum_name(const std::array<std::string_view, N>& names, Enum value, std::string_view what) {
  const auto index = static_cast<size_t>(value);
  if (index >= N) stop_unreachable(what);
  return names[index];
}

std::string_view arith_op_name(ArithOp op);
std::string_view cmp_op_name(CmpOp op);
std::string_view logic_op_name(LogicOp op);
std::string_view math_op_name(MathOp op);
std::string_view temporal_op_name(TemporalOp op);
std::string_view rolling_by_op_name(RollingByOp op);
std::string_view rank_method_name(RankMethod method);
std::string_view agg_pair_op_name(AggPairOp op);

}  // namespace tarvik
