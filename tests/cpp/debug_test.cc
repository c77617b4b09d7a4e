/*
 * Pins the exact text that expressions, literals, sort keys and kind names turn into. Expressions
 * go through expr_debug_text, which returns a string, while the format_ functions write into a
 * string the caller passes. Expected texts are compared for equality, so a change in spacing,
 * field order or number format fails a test. The tests share no state, but the table of node kinds
 * depends on the order in which the sample helper returns its expressions.
 */
#include "plan/debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expr_samples.h"
#include "plan/builders.h"

namespace tarvik {
namespace {

using samples::col;
using samples::int_lit;
using samples::lit;

// The match is by position: entry i of the table belongs to entry i of
// samples::one_expr_per_tag(), so a new sample needs its text at the same index.
TEST(DebugText, EveryNodeKind) {
  // The StrExtract entry uses the raw-string delimiter x because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw literal early.
  const char* expected[] = {
      R"(Col("a"))",
      R"(Lit(Float(1.5)))",
      R"(BinOp { op: Sub, lhs: Col("a"), rhs: Lit(Int(1)) })",
      R"(Cmp { op: Ge, lhs: Col("a"), rhs: Col("b") })",
      R"(BoolOp { op: Or, lhs: Col("p"), rhs: Col("q") })",
      R"(Not(Col("p")))",
      R"(Cast { to: Date, inner: Col("a") })",
      R"(Alias { name: "b", inner: Col("a") })",
      R"(Agg { op: Quantile { q: 0.25 }, inner: Col("x") })",
      R"(AggPair { op: Corr, a: Col("a"), b: Col("b") })",
      R"(IsIn { inner: Col("s"), set: [Str("a"), Null(Str)] })",
      R"(IsNan(Col("f")))",
      R"(IsNull(Col("f")))",
      R"(Neg(Col("a")))",
      R"(Abs(Col("a")))",
      R"(Math { op: Log1p, inner: Col("a") })",
      R"(Pow { inner: Col("a"), exp: Float(0.5) })",
      R"(Clip { inner: Col("a"), lo: Int(0), hi: Int(9) })",
      R"(FillNull { inner: Col("p"), fill: Bool(false) })",
      R"(NanToNull(Col("f")))",
      R"(Recode { inner: Col("c"), pairs: [(Int(1), Str("one"))], default: Some(Int(0)) })",
      R"(StrContains { inner: Col("s"), pat: "^a.*" })",
      R"x(StrExtract { inner: Col("s"), pat: "(\\d+)" })x",
      R"(StrLen(Col("s")))",
      R"(Year(Col("t")))",
      R"(Temporal { op: OrdinalDay, inner: Col("t") })",
      R"(Truncate { every_ns: 3600000000000, inner: Col("t") })",
      R"(IfElse { cond: Col("p"), then: Lit(Int(1)), otherwise: Lit(Null(Int)) })",
      R"(Window { op: Rank { method: Dense, descending: true }, inner: Col("a") })",
      R"(RollingBy { op: Mean, inner: Col("a"), time: Col("t"), window_ns: 86400000000000 })",
      R"(Over { inner: Agg { op: Sum, inner: Col("a") }, partition_by: [Col("g"), Col("h")] })",
  };
  std::vector<Expr> exprs = samples::one_expr_per_tag();
  // Has to stop the test on a mismatch, since the loop runs to exprs.size() and would otherwise
  // index past the end of expected.
  ASSERT_EQ(exprs.size(), std::size(expected));
  for (size_t i = 0; i < exprs.size(); ++i) EXPECT_EQ(expr_debug_text(exprs[i]), expected[i]);
}

TEST(DebugText, WorkedExamples) {
  EXPECT_EQ(expr_debug_text(build_alias_expr(build_expr_add(col("a"), int_lit(1)), "b")),
            R"(Alias { name: "b", inner: BinOp { op: Add, lhs: Col("a"), rhs: Lit(Int(1)) } })");
  EXPECT_EQ(expr_debug_text(build_quantile_expr(col("x"), 0.5)), R"(Agg { op: Quantile { q: 0.5 }, inner: Col("x") })");
  EXPECT_EQ(expr_debug_text(build_rolling_mean_expr(col("t"), 3, 2)),
            R"(Window { op: RollingMean { size: 3, min_samples: 2 }, inner: Col("t") })");
  // A missing default prints as None; the Some(...) form is covered by the Recode entry of the
  // table above.
  EXPECT_EQ(expr_debug_text(build_recode_expr(col("c"), {{LitValue::of_int(1), LitValue::of_str("one")}}, std::nullopt)),
            R"(Recode { inner: Col("c"), pairs: [(Int(1), Str("one"))], default: None })");
  std::string key;
  format_sort_key(key, {"x", true});
  EXPECT_EQ(key, R"(SortKey { name: "x", descending: true })");
}

TEST(DebugText, Literals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<LitValue, const char*> cases[] = {
      {LitValue::of_float(1.0), "Float(1.0)"},
      {LitValue::of_float(-0.0), "Float(-0.0)"},
      {LitValue::of_float(0.0), "Float(0.0)"},
      {LitValue::of_float(0.5), "Float(0.5)"},
      {LitValue::of_float(0.0001), "Float(0.0001)"},
      {LitValue::of_float(0.00001), "Float(1e-5)"},
      {LitValue::of_float(1234.5), "Float(1234.5)"},
      {LitValue::of_float(0.1 + 0.2), "Float(0.30000000000000004)"},
      {LitValue::of_float(9999999999999998.0), "Float(9999999999999998.0)"},
      {LitValue::of_float(1e16), "Float(1e16)"},
      {LitValue::of_float(1e20), "Float(1e20)"},
      {LitValue::of_float(1.5e-7), "Float(1.5e-7)"},
      {LitValue::of_float(-1.2345678901234567e19), "Float(-1.2345678901234567e19)"},
      {LitValue::of_float(5e-324), "Float(5e-324)"},
      {LitValue::of_float(nan), "Float(NaN)"},
      {LitValue::of_float(inf), "Float(inf)"},
      {LitValue::of_float(-inf), "Float(-inf)"},
      {LitValue::of_int(std::numeric_limits<int64_t>::min()), "Int(-9223372036854775808)"},
      {LitValue::of_bool(true), "Bool(true)"},
      {LitValue::of_date(0), "Date(0)"},
      {LitValue::of_date(-1), "Date(-1)"},
      {LitValue::of_timestamp(86'400'000'000'001), "Timestamp(86400000000001)"},
      {LitValue::of_time(1), "Time(1)"},
      {LitValue::null_of(Kind::Timestamp), "Null(Timestamp)"},
      {LitValue::null_of(Kind::Table), "Null(Table)"},
      {LitValue::of_str(""), R"(Str(""))"},
  };
  for (const auto& [value, text] : cases) {
    // A fresh string for each case, so the comparison sees the text of this value alone.
    std::string out;
    format_lit_value(out, value);
    EXPECT_EQ(out, text);
  }
}

TEST(DebugText, NamesAreEscapedAndStayOnOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"say \"hi\"", R"(Col("say \"hi\""))"},
      {"back\\slash", R"(Col("back\\slash"))"},
      {"line\nfeed\ttab\rcr", R"(Col("line\nfeed\ttab\rcr"))"},
      {"it's é", R"(Col("it's é"))"},
      {"e\xCC\x81", R"(Col("e\u{301}"))"},       // combining acute accent
      {"a\xC2\xA0z", R"(Col("a\u{a0}z"))"},      // no-break space
      {"a\xE2\x80\xA8z", R"(Col("a\u{2028}z"))"},  // line separator
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(expr_debug_text(col(name)), text);
  // The explicit length of 4 keeps the NUL in the name; the table above holds C strings, which
  // would end before it.
  EXPECT_EQ(expr_debug_text(col(std::string("nul\0", 4))), R"(Col("nul\0"))");
}

TEST(DebugText, InvalidKindStops) {
  std::string out;
  // The cast is needed because 5 is not the code of a kind, so no enumerator can express it.
  EXPECT_THROW(format_kind_name(out, static_cast<Kind>(5)), InternalError);
}

}  // namespace
}  // namespace tarvik
