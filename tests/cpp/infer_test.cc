/*
 * Checks two planning steps without running a query: finding the kind an expression yields against
 * a schema, and rewriting arithmetic over aggregates for group-by. A table of labelled expressions
 * drives the first step, and one loop compares each outcome with a kind or with the Type error.
 * Further tests give inference a very deep tree on a small stack and spell out the cast table as
 * one string. The rewrite tests build an AggRewriteContext by hand: it brings in the taken column
 * names and collects the hidden aggregates, so calls on one context share entries and numbering.
 */
#include "plan/infer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expr_samples.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/debug.h"
#include "plan_samples.h"
#include "small_stack.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_text;
using samples::int_lit;
using samples::lit;

// Window and truncation widths are in nanoseconds: 86,400 seconds times 10^9, and 3,600 seconds
// times 10^9 for the hour.
constexpr int64_t DAY = 86'400'000'000'000;
constexpr int64_t HOUR = 3'600'000'000'000;

Expr float_lit(double value) { return lit(LitValue::of_float(value)); }

// One short column name per kind, shared by the whole case table. The static is built once, so the
// reference stays valid across tests. The second "i" is Str: a lookup that took the last match
// would turn "int % int" and many other cases into errors.
const Schema& kinds_schema() {
  static const Schema schema = samples::schema_of({{"i", Kind::Int},
                                                   {"i2", Kind::Int},
                                                   {"f", Kind::Float},
                                                   {"b", Kind::Bool},
                                                   {"s", Kind::Str},
                                                   {"d", Kind::Date},
                                                   {"ts", Kind::Timestamp},
                                                   {"t", Kind::Time},
                                                   {"i", Kind::Str}});  // a later duplicate is never used
  return schema;
}

// One row of the inference table. The label is the only thing that tells a failing row apart, so
// it should stay unique.
struct KindCase {
  std::string label;
  Expr expr;
  std::optional<Kind> expected;  // nothing: Type
};

// Rows are grouped by operator family, and the accepted forms stand next to near misses that must
// fail. A new rule needs both: the accepted form alone would still pass if inference stopped
// checking operands.
std::vector<KindCase> kind_cases() {
  std::vector<KindCase> cases;
  const auto add = [&cases](std::string label, Expr expr, std::optional<Kind> expected) {
    cases.push_back({std::move(label), std::move(expr), expected});
  };
  // Shorthand for the error outcome: nullopt converts to an empty `expected`, which the loop reads
  // as "must fail with the Type error".
  const std::nullopt_t type = std::nullopt;

  add("first field of a name", col("i"), Kind::Int);
  add("missing column", col("zz"), type);
  // A null literal carries its own kind, so it infers as Str although it holds no value.
  add("null literal", lit(LitValue::null_of(Kind::Str)), Kind::Str);
  // The literal side is fine; the failure of the missing column has to come up through the Add
  // instead of being replaced by a kind.
  add("operand error propagates", build_expr_add(col("zz"), int_lit(1)), type);

  // Division yields Float even for two Ints, while the other arithmetic on two Ints stays Int. One
  // Float operand widens the result to Float. Bool does not count as a number here, and + does not
  // join strings.
  add("int / int", build_expr_div(col("i"), col("i2")), Kind::Float);
  add("int % int", build_expr_mod(col("i"), col("i2")), Kind::Int);
  add("int * int", build_expr_mul(col("i"), col("i2")), Kind::Int);
  add("int + float", build_expr_add(col("i"), col("f")), Kind::Float);
  add("bool + int", build_expr_add(col("b"), col("i")), type);
  add("str + str", build_expr_add(col("s"), col("s")), type);

  // Day and time kinds take an Int offset. Addition accepts it on either side, subtraction only on
  // the right, since 1 - date has no meaning. Two values of one such kind subtract to an Int
  // distance, but they cannot be added, and a Date and a Timestamp do not mix.
  add("date + 1", build_expr_add(col("d"), int_lit(1)), Kind::Date);
  add("1 + date", build_expr_add(int_lit(1), col("d")), Kind::Date);
  add("timestamp - 1", build_expr_sub(col("ts"), int_lit(1)), Kind::Timestamp);
  add("date - date", build_expr_sub(col("d"), col("d")), Kind::Int);
  add("time - time", build_expr_sub(col("t"), col("t")), Kind::Int);
  add("1 - date", build_expr_sub(int_lit(1), col("d")), type);
  add("date * 2", build_expr_mul(col("d"), int_lit(2)), type);
  add("date + date", build_expr_add(col("d"), col("d")), type);
  add("timestamp - date", build_expr_sub(col("ts"), col("d")), type);
  add("date + 1.5", build_expr_add(col("d"), float_lit(1.5)), type);

  // Bool has equality but no order. Int and Float compare with each other; otherwise both sides
  // need one kind, so even Date against Timestamp is an error.
  add("bool == bool", build_eq_expr(col("b"), col("b")), Kind::Bool);
  add("bool < bool", build_lt_expr(col("b"), col("b")), type);
  add("int < float", build_lt_expr(col("i"), col("f")), Kind::Bool);
  add("str < str", build_lt_expr(col("s"), col("s")), Kind::Bool);
  add("date < date", build_lt_expr(col("d"), col("d")), Kind::Bool);
  add("date < timestamp", build_lt_expr(col("d"), col("ts")), type);
  add("str == int", build_eq_expr(col("s"), col("i")), type);

  add("bool and bool", build_and_expr(col("b"), col("b")), Kind::Bool);
  add("bool or int", build_or_expr(col("b"), col("i")), type);
  add("not bool", build_not_expr(col("b")), Kind::Bool);
  add("not int", build_not_expr(col("i")), type);

  // A cast to the same kind is not automatically allowed: Float to Float passes, while Bool to
  // Bool and Date to Date fail. CastTable below holds the full set of pairs.
  add("cast bool to bool", build_cast_expr(col("b"), Kind::Bool), type);
  add("cast bool to int", build_cast_expr(col("b"), Kind::Int), Kind::Int);
  add("cast str to int", build_cast_expr(col("s"), Kind::Int), type);
  add("cast int to date", build_cast_expr(col("i"), Kind::Date), Kind::Date);
  add("cast float to float", build_cast_expr(col("f"), Kind::Float), Kind::Float);
  add("cast date to int", build_cast_expr(col("d"), Kind::Int), Kind::Int);
  add("cast date to date", build_cast_expr(col("d"), Kind::Date), type);
  add("cast timestamp to float", build_cast_expr(col("ts"), Kind::Float), type);
  add("alias keeps the kind", build_alias_expr(col("f"), "g"), Kind::Float);

  // Sum needs numbers, and Bool is not counted as one. Min and max need an ordered kind, so Str
  // and Time pass and keep their kind, and Bool fails just as it does for <.
  add("sum of int", build_sum_expr(col("i")), Kind::Int);
  add("sum of bool", build_sum_expr(col("b")), type);
  add("min of str", build_min_expr(col("s")), Kind::Str);
  add("max of time", build_max_expr(col("t")), Kind::Time);
  add("min of bool", build_min_expr(col("b")), type);
  // Counting looks at no value's meaning, so any of these input kinds gives Int.
  add("count of str", build_count_expr(col("s")), Kind::Int);
  add("n_unique of bool", build_n_unique_expr(col("b")), Kind::Int);
  add("first of str", build_first_expr(col("s")), Kind::Str);
  // Mean is Float even over Ints: the mean of 1 and 2 is 1.5.
  add("mean of int", build_mean_expr(col("i")), Kind::Float);
  add("median of str", build_median_expr(col("s")), type);
  // The quantile must lie in 0 to 1, both ends included, and -0.0 equals 0.0. NaN compares false
  // with both bounds, so a check that only rejects values below 0 or above 1 would let it through;
  // it needs its own row.
  add("quantile 0", build_quantile_expr(col("i"), 0.0), Kind::Float);
  add("quantile -0", build_quantile_expr(col("i"), -0.0), Kind::Float);
  add("quantile 1", build_quantile_expr(col("f"), 1.0), Kind::Float);
  add("quantile NaN", build_quantile_expr(col("f"), std::nan("")), type);
  add("quantile 1.5", build_quantile_expr(col("f"), 1.5), type);
  add("quantile inf", build_quantile_expr(col("f"), std::numeric_limits<double>::infinity()), type);
  add("quantile of str", build_quantile_expr(col("s"), 0.5), type);
  add("corr", build_corr_expr(col("i"), col("f")), Kind::Float);
  add("corr of str", build_corr_expr(col("i"), col("s")), type);

  // An empty list has no literal that could disagree with the column. Otherwise each literal must
  // have exactly the column's kind, with no widening: Int 1 is refused on a Float column, while a
  // null typed as Int is accepted on an Int one.
  add("is_in empty", build_is_in_expr(col("s"), {}), Kind::Bool);
  add("is_in int and float literals",
      build_is_in_expr(col("i"), {LitValue::of_int(1), LitValue::of_float(1.5)}), type);
  add("is_in null of int", build_is_in_expr(col("i"), {LitValue::null_of(Kind::Int)}), Kind::Bool);
  add("is_in int literal on float", build_is_in_expr(col("f"), {LitValue::of_int(1)}), type);
  add("is_nan of float", build_is_nan_expr(col("f")), Kind::Bool);
  add("is_nan of int", build_is_nan_expr(col("i")), type);
  add("is_null of str", build_is_null_expr(col("s")), Kind::Bool);
  add("neg of int", build_neg_expr(col("i")), Kind::Int);
  add("abs of str", build_abs_expr(col("s")), type);
  add("log of int", build_log_expr(col("i")), Kind::Float);
  add("round of int", build_round_expr(col("i")), Kind::Int);
  add("sqrt of str", build_sqrt_expr(col("s")), type);
  // Power gives Float even for an Int base and an Int exponent, since a negative exponent leaves
  // the integers: 2 to the power -1 is 0.5.
  add("pow int by int", build_pow_expr(col("i"), LitValue::of_int(2)), Kind::Float);
  add("pow by a str literal", build_pow_expr(col("i"), LitValue::of_str("2")), type);
  add("pow of str", build_pow_expr(col("s"), LitValue::of_int(2)), type);

  // Clip keeps the input's kind, so an Int column refuses the bound 0.5, whereas a Float column
  // accepts Int bounds. Null bounds and reversed bounds fail. A NaN bound is never greater than
  // the other one, so a test for reversed order alone would not catch it.
  add("clip int 0..10", build_clip_expr(col("i"), LitValue::of_int(0), LitValue::of_int(10)), Kind::Int);
  add("clip int 0.5..10", build_clip_expr(col("i"), LitValue::of_float(0.5), LitValue::of_int(10)), type);
  add("clip reversed", build_clip_expr(col("i"), LitValue::of_int(10), LitValue::of_int(0)), type);
  add("clip NaN bound", build_clip_expr(col("f"), LitValue::of_float(std::nan("")), LitValue::of_int(1)), type);
  add("clip float by ints", build_clip_expr(col("f"), LitValue::of_int(0), LitValue::of_int(10)), Kind::Float);
  add("clip by a null", build_clip_expr(col("f"), LitValue::null_of(Kind::Float), LitValue::of_int(1)), type);
  // 2^53 + 1 and 2^53 are the same float but reversed integers.
  add("clip reversed beyond float precision",
      build_clip_expr(col("i"), LitValue::of_int((int64_t{1} << 53) + 1), LitValue::of_int(int64_t{1} << 53)), type);
  add("clip of date", build_clip_expr(col("d"), LitValue::of_int(0), LitValue::of_int(1)), type);

  // The fill value must match the column's kind exactly; unlike clip, an Int literal is not
  // widened for a Float column.
  add("fill_null float with int", build_fill_null_expr(col("f"), LitValue::of_int(0)), type);
  add("fill_null float with float", build_fill_null_expr(col("f"), LitValue::of_float(0)), Kind::Float);
  add("nan_to_null of float", build_nan_to_null_expr(col("f")), Kind::Float);
  add("nan_to_null of int", build_nan_to_null_expr(col("i")), type);

  // The to-literals set the output kind, and a default must agree with it. Without a default the
  // output kind has to equal the input's, which is why Int to Str fails there and why an empty
  // pair list simply gives the input kind. From-literals must have the input's kind.
  add("recode int to str with a str default",
      build_recode_expr(col("i"), {{LitValue::of_int(1), LitValue::of_str("one")}}, LitValue::of_str("other")),
      Kind::Str);
  add("recode int to str without default",
      build_recode_expr(col("i"), {{LitValue::of_int(1), LitValue::of_str("one")}}, std::nullopt), type);
  add("recode without pairs", build_recode_expr(col("i"), {}, std::nullopt), Kind::Int);
  add("recode with a from-literal of another kind",
      build_recode_expr(col("i"), {{LitValue::of_str("1"), LitValue::of_int(1)}}, std::nullopt), type);
  add("recode with a default of another kind",
      build_recode_expr(col("i"), {{LitValue::of_int(1), LitValue::of_int(2)}}, LitValue::of_float(0)), type);

  add("str_contains", build_str_contains_expr(col("s"), "a"), Kind::Bool);
  add("str_contains of int", build_str_contains_expr(col("i"), "a"), type);
  add("str_extract", build_str_extract_expr(col("s"), "(a)"), Kind::Str);
  add("str_len", build_str_len_expr(col("s")), Kind::Int);

  // Year and month need a calendar part, so Time fails; hour needs a clock part, so Date fails. A
  // Timestamp has both.
  add("year of date", build_year_expr(col("d")), Kind::Int);
  add("year of timestamp", build_year_expr(col("ts")), Kind::Int);
  add("year of time", build_year_expr(col("t")), type);
  add("month of timestamp", build_month_expr(col("ts")), Kind::Int);
  add("hour of date", build_hour_expr(col("d")), type);
  add("hour of time", build_hour_expr(col("t")), Kind::Int);
  add("month of time", build_month_expr(col("t")), type);

  // The width has to suit the kind's resolution: a Date cannot be cut finer than a day, a Time is
  // refused a whole day, and a Timestamp goes down to 1 ns. Zero is refused, as no grid has that
  // width.
  add("truncate date by a day", build_truncate_expr(col("d"), DAY), Kind::Date);
  add("truncate date by an hour", build_truncate_expr(col("d"), HOUR), type);
  add("truncate time by an hour", build_truncate_expr(col("t"), HOUR), Kind::Time);
  add("truncate time by a day", build_truncate_expr(col("t"), DAY), type);
  add("truncate timestamp by 1ns", build_truncate_expr(col("ts"), 1), Kind::Timestamp);
  add("truncate by 0", build_truncate_expr(col("ts"), 0), type);

  // Both branches need the same kind. Arithmetic would widen Int and Float to Float, but choosing
  // between values does not, and coalesce below follows the same rule.
  add("if_else int and float branches", build_if_else_expr(col("b"), col("i"), col("f")), type);
  add("if_else int branches", build_if_else_expr(col("b"), col("i"), col("i2")), Kind::Int);
  add("if_else on an int condition", build_if_else_expr(col("i"), col("i"), col("i")), type);
  {
    ExprList pair;
    pair.push_back(col("i"));
    pair.push_back(col("f"));
    add("coalesce of int and float", std::move(build_coalesce_expr(std::move(pair))).value(), type);
  }

  // The running forms have rules of their own: cum_sum takes Bool and counts in Int although plain
  // sum refuses it, and cum_max refuses Str although plain min accepts it.
  add("cum_sum of bool", build_cum_sum_expr(col("b")), Kind::Int);
  add("cum_sum of float", build_cum_sum_expr(col("f")), Kind::Float);
  add("cum_max of str", build_cum_max_expr(col("s")), type);
  add("shift of str", build_shift_expr(col("s"), 1), Kind::Str);
  add("diff of str", build_diff_expr(col("s")), type);
  add("rolling_sum of int", build_rolling_sum_expr(col("i"), 3, 3), Kind::Int);
  add("rolling_mean of int", build_rolling_mean_expr(col("i"), 3, 3), Kind::Float);
  add("ewm_var of int", build_ewm_var_expr(col("i"), 0.5), Kind::Float);
  // Average ranks can be fractional: two rows tied for places 1 and 2 both get 1.5, hence Float.
  // Dense ranks are whole numbers, hence Int.
  add("rank average", build_rank_expr(col("i"), RankMethod::Average, false), Kind::Float);
  add("rank dense", build_rank_expr(col("f"), RankMethod::Dense, false), Kind::Int);
  add("rank of str", build_rank_expr(col("s"), RankMethod::Average, false), type);
  add("row_number of str", build_row_number_expr(col("s")), Kind::Int);
  add("forward_fill of date", build_forward_fill_expr(col("d")), Kind::Date);

  // The time column is given by name and looked up in the schema; a Date column is refused as the
  // axis, and so is a window of zero.
  add("rolling_sum_by", build_rolling_sum_by_expr(col("i"), "ts", DAY), Kind::Int);
  add("rolling_std_by", build_rolling_std_by_expr(col("i"), "ts", DAY), Kind::Float);
  add("rolling_by over a date time column", build_rolling_sum_by_expr(col("i"), "d", DAY), type);
  add("rolling_by with a zero window", build_rolling_sum_by_expr(col("i"), "ts", 0), type);
  add("rolling_by of str", build_rolling_max_by_expr(col("s"), "ts", DAY), type);
  {
    // A windowed expression has the kind of its inner aggregate. The partition expressions do not
    // affect that kind but are still checked, so a missing partition column fails the whole
    // expression.
    ExprList partition;
    partition.push_back(col("s"));
    add("over", build_over_expr(build_sum_expr(col("i")), std::move(partition)), Kind::Int);
    ExprList missing;
    missing.push_back(col("zz"));
    add("over a missing partition column", build_over_expr(build_sum_expr(col("i")), std::move(missing)), type);
  }
  return cases;
}

TEST(KindInference, EveryVariant) {
  // The ASSERTs guard the reads of the value and of the error below them. A failed ASSERT ends the
  // test, so later rows are not reported until that row is repaired.
  for (const KindCase& c : kind_cases()) {
    KernelResult<Kind> kind = infer_expr_kind(c.expr, kinds_schema());
    if (c.expected) {
      ASSERT_TRUE(kind.ok()) << c.label;
      EXPECT_EQ(*kind, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(kind.ok()) << c.label;
      EXPECT_EQ(kind.error(), KernelError::type()) << c.label;
    }
  }
}

// The chain reads i + 1 + 1 and so on, nested to the left through 99,999 additions. One call frame
// per level would exhaust the small stack, so inference must walk the tree without native
// recursion. Only the inference call runs on that stack; the tree is built outside it.
TEST(KindInference, DeepTreeOnASmallStack) {
  Expr chain = col("i");
  for (int level = 1; level < 100'000; ++level) {
    chain = Expr::BinOp{ArithOp::Add, box_expr(std::move(chain)), box_expr(int_lit(1))};
  }
  // Starts as an error, so the test cannot pass if the lambda never assigns a result.
  KernelResult<Kind> kind = KernelError::type();
  run_on_small_stack([&] { kind = infer_expr_kind(chain, kinds_schema()); });
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(*kind, Kind::Int);
}

TEST(KindInference, CastTable) {
  // All 64 pairs are tried, source kind in the outer loop. The expected string follows this
  // array's order, so moving an entry changes the string as well.
  const Kind kinds[] = {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Table, Kind::Date, Kind::Timestamp, Kind::Time};
  std::string allowed;
  for (Kind from : kinds) {
    for (Kind to : kinds) {
      if (can_cast(from, to)) allowed += std::string(kind_name(from)) + ">" + std::string(kind_name(to)) + " ";
    }
  }
  // Eleven pairs in all. Each one adds a trailing space, which the expected text must keep. A
  // newly allowed pair shows up here even if nobody wrote a case for it.
  EXPECT_EQ(allowed,
            "Bool>Int Int>Int Int>Float Int>Date Int>Timestamp Int>Time Float>Int Float>Float Date>Int "
            "Timestamp>Int Time>Int ");
}

// --- The group-by rewrite ---------------------------------------------------------------------------

TEST(GroupAggRewrite, HiddenColumnsNumberedInWalkOrderAndShared) {
  // The division is walked left to right, so sum(a) becomes __tv_agg_0 and count(b) becomes
  // __tv_agg_1. The taken names are the input columns that a hidden name must not hit.
  AggRewriteContext context;
  context.taken_names = {"a", "b"};
  const Expr ratio = build_expr_div(build_sum_expr(col("a")), build_count_expr(col("b")));
  // Text taken before the call, to prove that the rewrite builds a new tree and leaves its const
  // input as it was.
  const std::string before = expr_debug_text(ratio);
  KernelResult<Expr> rewritten = rewrite_group_agg_expr(context, ratio);
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(expr_text(*rewritten), "(__tv_agg_0 / __tv_agg_1)");
  EXPECT_EQ(expr_debug_text(ratio), before);  // the input is untouched

  // A second expression of the same call reuses equal aggregates and numbers on.
  KernelResult<Expr> second = rewrite_group_agg_expr(
      context, build_expr_add(build_expr_add(build_sum_expr(col("a")), build_max_expr(col("a"))), int_lit(1)));
  // sum(a) is found again and keeps number 0, max(a) is new and gets 2, and the literal 1 stays in
  // place. Three entries therefore serve four aggregate uses.
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(expr_text(*second), "((__tv_agg_0 + __tv_agg_2) + 1)");
  ASSERT_EQ(context.entries.size(), 3u);
  EXPECT_EQ(context.entries[0].name, "__tv_agg_0");
  EXPECT_EQ(expr_text(context.entries[0].aggregate), "sum(a)");
  EXPECT_EQ(expr_text(context.entries[1].aggregate), "count(b)");
  EXPECT_EQ(expr_text(context.entries[2].aggregate), "max(a)");
}

// Each expression breaks one rule, and the complete error is compared, text included, so rewording
// a message means updating it here.
TEST(GroupAggRewrite, Failures) {
  struct Case {
    std::string label;
    Expr expr;
    KernelError expected;
  };
  std::vector<Case> cases;
  cases.push_back({"bare column", build_expr_add(col("a"), build_sum_expr(col("b"))),
                   KernelError::column("column 'a' cannot be used outside an aggregate in group_by().agg(...) (only "
                                       "aggregate results, keys, and literals may combine there)")});
  cases.push_back({"nested aggregate", build_expr_add(build_sum_expr(build_sum_expr(col("x"))), int_lit(1)),
                   KernelError::column("nested aggregate inside aggregate: Agg { op: Sum, inner: Col(\"x\") } is itself "
                                       "(or contains) an aggregate, which group_by().agg(...) cannot evaluate -- an "
                                       "aggregate's input must be row-level")});
  cases.push_back({"nested correlation input", build_expr_mul(build_corr_expr(build_sum_expr(col("x")), col("y")), int_lit(2)),
                   KernelError::column("nested aggregate inside aggregate: one of Agg { op: Sum, inner: Col(\"x\") }, "
                                       "Col(\"y\") is itself (or contains) an aggregate, which group_by().agg(...) "
                                       "cannot evaluate -- an aggregate's input must be row-level")});
  cases.push_back({"window over an aggregate", build_rank_expr(build_sum_expr(col("a")), RankMethod::Average, false),
                   KernelError::type()});
  cases.push_back({"hidden name taken", build_expr_add(build_sum_expr(col("a")), int_lit(1)),
                   KernelError::column("column '__tv_agg_0' collides with a hidden aggregate name generated for this "
                                       "group_by().agg(...) call; rename the existing column before combining "
                                       "aggregates with arithmetic")});
  for (Case& c : cases) {
    AggRewriteContext context;
    // The colliding name must stay last, because pop_back removes it for the other cases; left in,
    // it could raise the collision error before the fault under test. The exception is chosen by
    // label, so renaming "hidden name taken" changes what that case sets up.
    context.taken_names = {"a", "b", "x", "y", "__tv_agg_0"};
    if (c.label != "hidden name taken") context.taken_names.pop_back();
    KernelResult<Expr> rewritten = rewrite_group_agg_expr(context, c.expr);
    ASSERT_FALSE(rewritten.ok()) << c.label;
    EXPECT_EQ(rewritten.error(), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace tarvik
