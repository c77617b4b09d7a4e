// Lowering plans into a source and stages, read through the plan dump; the expression tests and
// rewrites lowering uses; the column bounds of scan predicates.
#include <gtest/gtest.h>

#include <cmath>

#include "exec/phys.h"
#include "expr_samples.h"
#include "phys_dump.h"
#include "pipeline/segments.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/nodes.h"
#include "plan/schema.h"
#include "plan_samples.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::filter;
using samples::int_lit;
using samples::schema_of;
using samples::select;
using samples::slice;
using samples::with;
using testing::dump_physical_plan;

// The default schema of native() and csv(), so a case that names no schema reads columns a and b,
// both Int.
const Schema AB = schema_of({{"a", Kind::Int}, {"b", Kind::Int}});
// One column of each numeric kind, because the offset rewrite depends on whether the summed column
// is an integer.
const Schema INT_X_FLOAT_Y = schema_of({{"x", Kind::Int}, {"y", Kind::Float}});

Expr flit(double value) { return Expr(Expr::Lit{LitValue::of_float(value)}); }
Expr slit(const char* value) { return Expr(Expr::Lit{LitValue::of_str(value)}); }

Plan native(Schema schema = AB) { return samples::scan_of(schema); }
Plan csv(Schema schema = AB) { return make_scan(ScanSource{ScanSource::Csv{"/data/c.csv", CsvOptions{}, schema}}, schema); }

// The scan with a pushed-down predicate and limit, as the optimiser leaves them.
Plan pushed(Plan scan, std::optional<Expr> predicate, std::optional<uint64_t> limit) {
  // std::get throws for anything but a scan node, so this helper must be given the scan before
  // other nodes are wrapped round it.
  auto& node = std::get<Plan::Scan>(scan.node);
  node.predicate = std::move(predicate);
  node.limit = limit;
  return scan;
}

Plan sort_ascending(Plan input, const char* key) { return Plan(Plan::Sort{box_plan(std::move(input)), {{key, false}}}); }
// Fills the node directly, with no checking on the way, so a malformed group reaches lowering and
// the error seen is the one lowering gives.
Plan group(Plan input, ExprList keys, ExprList aggs) {
  return Plan(Plan::Group{box_plan(std::move(input)), std::move(keys), std::move(aggs)});
}

// Folds success and failure into one string, so that a table row can expect either a dump or
// "error: Type".
std::string lowered(const Plan& plan) {
  KernelResult<PhysicalPlan> physical = lower_plan_to_stages(plan);
  if (!physical) return "error: " + kernel_error_debug(physical.error());
  return dump_physical_plan(*physical);
}

// The expression's text, after its output name when it has one.
std::string text(const Expr& expr) {
  std::string out;
  if (find_output_name(expr)) {
    render_named_expr_text(expr, out);
  } else {
    render_expr_text(expr, out);
  }
  return out;
}

// The pushed predicate stays in the source, the filter and the with share one map stage, and the
// group ends that stage, so the filter on its result opens a second one. The physical plan is kept
// instead of calling lowered(), because its stages and schema are checked after the dump.
TEST(Lowering, AChainOfNodesOverANativeScanMakesThreeSegments) {
  Plan plan = pushed(native(), build_gt_expr(col("a"), int_lit(0)), std::nullopt);
  plan = filter(std::move(plan), build_lt_expr(col("b"), int_lit(5)));
  plan = with(std::move(plan), expr_list(build_alias_expr(build_expr_add(col("a"), col("b")), "c")));
  plan = group(std::move(plan), expr_list(col("c")), expr_list(build_alias_expr(build_sum_expr(col("a")), "s")));
  plan = filter(std::move(plan), build_gt_expr(col("s"), int_lit(10)));
  plan = slice(sort_ascending(std::move(plan), "c"), 0, 10);
  KernelResult<PhysicalPlan> physical = lower_plan_to_stages(plan);
  ASSERT_TRUE(physical.ok());
  EXPECT_EQ(dump_physical_plan(*physical),
            "source native [a, b] predicates=1\n"
            "map [filter, with [c]]\n"
            "group [c] [s:sum:Int]\n"
            "map [filter]\n"
            "sort [c]\n"
            "slice 0+10\n");
  std::vector<uint8_t> kinds;
  // Five stages come out as three segments; the kinds are compared in order, so a changed grouping
  // shows as a different list even where the stage dump is the same.
  for (const PipelineSegment& segment : group_into_segments(physical->stages)) kinds.push_back(segment.kind);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{32, 34, 31}));
  EXPECT_EQ(samples::field_list(physical->schema), "c:Int, s:Int");
}

TEST(Lowering, WhereSlicesAndLimitsGo) {
  struct Case {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. The plan is built
    // inside the loop, once its case name is on the trace.
    Plan (*plan)();
    const char* dump;
  };
  // A slice or limit moves into the source only where no row is dropped first. With a predicate,
  // the first 10 stored rows need not be the first 10 matching rows, so the count stays a row
  // limit or a stage. An offset of 4096 can become a block slice, while 100 cannot.
  const Case cases[] = {
      {"a scan alone has no stages", [] { return native(); }, "source native [a, b]\n"},
      {"a block-aligned slice over a bare native scan narrows it",
       [] { return slice(native(), 4096, 10); }, "source native [a, b] blocks=4096+10\n"},
      {"an unaligned slice is a stage", [] { return slice(native(), 100, 10); },
       "source native [a, b]\nslice 100+10\n"},
      {"a slice above a stage is a stage",
       [] { return slice(filter(native(), build_gt_expr(col("a"), int_lit(1))), 4096, 10); },
       "source native [a, b]\nmap [filter]\nslice 4096+10\n"},
      {"a slice over a scan with a predicate is a stage",
       [] { return slice(pushed(native(), build_gt_expr(col("a"), int_lit(1)), std::nullopt), 0, 10); },
       "source native [a, b] predicates=1\nslice 0+10\n"},
      {"a slice over a sliced native scan is a stage", [] { return slice(slice(native(), 0, 20), 2048, 5); },
       "source native [a, b] blocks=0+20\nslice 2048+5\n"},
      {"a pushed limit on a native scan is its block slice", [] { return pushed(native(), std::nullopt, 10); },
       "source native [a, b] blocks=0+10\n"},
      {"a pushed limit beside a predicate stays a row limit",
       [] { return pushed(native(), build_gt_expr(col("a"), int_lit(1)), 10); },
       "source native [a, b] predicates=1 limit=10\n"},
      {"a pushed limit on a CSV scan is its row cap", [] { return pushed(csv(), std::nullopt, 10); },
       "source csv [a, b] cap=10\n"},
      {"a CSV limit beside a predicate stays a row limit",
       [] { return pushed(csv(), build_gt_expr(col("a"), int_lit(1)), 10); }, "source csv [a, b] predicates=1 limit=10\n"},
      {"conjuncts are separate predicates",
       [] {
         // The And is split at lowering: a > 1 and b < 3 are counted as two predicates, though the
         // scan holds a single expression.
         return pushed(native(), build_and_expr(build_gt_expr(col("a"), int_lit(1)), build_lt_expr(col("b"), int_lit(3))),
                       std::nullopt);
       },
       "source native [a, b] predicates=2\n"},
      {"a filter over a filter is one map stage",
       [] { return filter(filter(native(), build_gt_expr(col("a"), int_lit(1))), build_gt_expr(col("b"), int_lit(1))); },
       "source native [a, b]\nmap [filter, filter]\n"},
      {"a with over a sort opens a map stage after it",
       [] { return with(sort_ascending(native(), "a"), expr_list(build_alias_expr(col("a"), "c"))); },
       "source native [a, b]\nsort [a]\nmap [with [c]]\n"},
      {"a window select is one window stage",
       [] { return select(native(), expr_list(col("a"), build_alias_expr(build_cum_sum_expr(col("b")), "cs"))); },
       "source native [a, b]\nwindow select [a, cs]\n"},
      {"a window filter is a stage of its own",
       [] {
         // Three filters in a row, with the window one in the middle. The sum of a over b depends
         // on which rows are present, so the first filter must run before it and the last after
         // it; merging all three into one map would change the sums.
         Plan plan = filter(native(), build_gt_expr(col("a"), int_lit(1)));
         plan = filter(std::move(plan), build_gt_expr(build_over_expr(build_sum_expr(col("a")), expr_list(col("b"))),
                                                      int_lit(2)));
         return filter(std::move(plan), build_lt_expr(col("b"), int_lit(9)));
       },
       "source native [a, b]\nmap [filter]\nwindow filter\nmap [filter]\n"},
      {"joins and unions nest their inputs",
       [] {
         // Both sides have a column b. The key a appears once in the output and the right side's b
         // becomes b_right, which is why the join's projection is [a, b, b_right].
         KernelResult<Plan> join = make_join_node(native(), filter(native(), build_gt_expr(col("a"), int_lit(1))),
                                                  {{"a", "a"}}, JoinKind::Inner);
         std::vector<Plan> inputs;
         inputs.push_back(std::move(join).value());
         // The CSV schema repeats the join's output names so that both union inputs have the same
         // columns. Its select prints as a map stage under the nested source.
         inputs.push_back(select(csv(schema_of({{"a", Kind::Int}, {"b", Kind::Int}, {"b_right", Kind::Int}})),
                                 expr_list(col("a"), col("b"), col("b_right"))));
         // The slice belongs to the union, so it prints without indent after both inputs.
         return slice(Plan(Plan::Union{std::move(inputs)}), 0, 3);
       },
       "source union [a, b, b_right]\n"
       "  source join [a, b, b_right]\n"
       "    source native [a, b]\n"
       "    source native [a, b]\n"
       "    map [filter]\n"
       "  source csv [a, b, b_right]\n"
       "  map [select [a, b, b_right]]\n"
       "slice 0+3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowered(c.plan()), c.dump);
  }
}

TEST(Lowering, AggregatingSelects) {
  struct Case {
    const char* name;
    ExprList (*exprs)();
    const char* dump;
  };
  const Case cases[] = {
      {"aggregates alone are one stage", [] { return expr_list(build_sum_expr(col("a")), build_count_expr(col("b"))); },
       "source native [a, b]\naggregate [a:sum:Int, b:count:Int]\n"},
      {"arithmetic over aggregates lifts them once each",
       [] {
         // sum(a) occurs in both items but is computed once: it becomes __agg0, count(a) becomes
         // __agg1, and the post step works out r as __agg0 / __agg1 and s as __agg0 + 1.
         return expr_list(build_alias_expr(build_expr_div(build_sum_expr(col("a")), build_count_expr(col("a"))), "r"),
                          build_alias_expr(build_expr_add(build_sum_expr(col("a")), int_lit(1)), "s"));
       },
       "source native [a, b]\naggregate [__agg0:sum:Int, __agg1:count:Int] post [r, s]\n"},
      {"a sum of an offset becomes a sum and a count",
       [] { return expr_list(build_alias_expr(build_sum_expr(build_expr_add(col("a"), int_lit(5))), "t")); },
       "source native [a, b]\naggregate [__agg0:sum:Int, __agg1:count:Int] post [t]\n"},
      {"an unnamed quotient", [] { return expr_list(build_expr_div(build_sum_expr(col("a")), build_count_expr(col("a")))); },
       "error: Type"},
      {"a bare column beside an aggregate", [] { return expr_list(col("a"), build_sum_expr(col("b"))); },
       "error: Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lowered(select(native(), c.exprs())), c.dump);
  }
  // A group aggregate must be an aggregate once its aliases are gone; keys are checked first.
  EXPECT_EQ(lowered(group(native(), expr_list(col("a")), expr_list(build_alias_expr(build_expr_add(col("b"), int_lit(1)), "x")))),
            "error: Type");
  // An alias round the aggregate is accepted and supplies the name. The correlation of two Int
  // columns has kind Float.
  EXPECT_EQ(lowered(group(native(), expr_list(col("a")), expr_list(build_alias_expr(build_corr_expr(col("a"), col("b")), "r")))),
            "source native [a, b]\ngroup [a] [r:corr:Float]\n");
}

TEST(Lowering, ASharedScanStops) {
  Plan shared = make_scan(ScanSource{ScanSource::Shared{7, std::make_shared<const Plan>(native())}}, AB);
  // A shared source stops here instead of returning an error result: it has to be replaced by a
  // table before lowering is called.
  EXPECT_EQ(stop_message([&] { (void)lower_plan_to_stages(shared); }),
            "internal error: entered unreachable code: shared sources resolve to tables before lowering");
}

TEST(ExprAnalysis, WindowAndAggregateTests) {
  // The window is found below a comparison, so the test walks into operands. A plain sum is no
  // window, while a rolling sum counts as one without an over around it.
  EXPECT_TRUE(contains_window_expr(build_gt_expr(col("a"), build_over_expr(build_sum_expr(col("a")), expr_list(col("b"))))));
  EXPECT_FALSE(contains_window_expr(build_sum_expr(col("a"))));
  EXPECT_TRUE(contains_window_expr(build_rolling_sum_by_expr(col("a"), "t", 10)));
  EXPECT_TRUE(contains_aggregate(build_if_else_expr(build_gt_expr(col("a"), int_lit(0)), int_lit(1), build_sum_expr(col("x")))));
  // The aggregate sits in the partition list, not in the expression the window covers; both places
  // are searched.
  EXPECT_TRUE(contains_aggregate(build_over_expr(col("a"), expr_list(build_sum_expr(col("b"))))));
  EXPECT_FALSE(contains_aggregate(build_over_expr(col("a"), expr_list(col("b")))));
}

TEST(ExprAnalysis, SumsOfIntegerOffsets) {
  struct Case {
    const char* name;
    Expr (*expr)();
    const char* rewritten;
  };
  // The rewrite rests on sum(x + 5) = sum(x) + 5 * count(x): for x = 1, 2, 3 both sides are 21.
  // Subtracting x from 5 swaps the terms, and x - 5 uses the offset -5. A float literal or a float
  // column leaves the sum alone, as does a comparison, which is not entered, while multiplication
  // and aliases are.
  const Case cases[] = {
      {"x + 5", [] { return build_sum_expr(build_expr_add(col("x"), int_lit(5))); },
       "(sum(x) + (5 * count(x)))"},
      {"5 + x", [] { return build_sum_expr(build_expr_add(int_lit(5), col("x"))); },
       "(sum(x) + (5 * count(x)))"},
      {"5 - x", [] { return build_sum_expr(build_expr_sub(int_lit(5), col("x"))); },
       "((5 * count(x)) - sum(x))"},
      {"x - 5", [] { return build_sum_expr(build_expr_sub(col("x"), int_lit(5))); },
       "(sum(x) + (-5 * count(x)))"},
      {"x + 1.5 stays", [] { return build_sum_expr(build_expr_add(col("x"), flit(1.5))); },
       "sum((x + 1.5))"},
      {"a float y stays", [] { return build_sum_expr(build_expr_add(col("y"), int_lit(5))); },
       "sum((y + 5))"},
      {"under a comparison stays", [] { return build_gt_expr(build_sum_expr(build_expr_add(col("x"), int_lit(5))), int_lit(3)); },
       "(sum((x + 5)) > 3)"},
      {"through arithmetic and aliases",
       [] { return build_alias_expr(build_expr_mul(build_sum_expr(build_expr_add(col("x"), int_lit(5))), int_lit(2)), "s"); },
       "s = ((sum(x) + (5 * count(x))) * 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schema is what tells x from y; by its text alone sum(y + 5) would look just as fit for
    // the rewrite.
    EXPECT_EQ(text(rewrite_sums_of_offsets(c.expr(), INT_X_FLOAT_Y)), c.rewritten);
  }
  // Select items keep their output names.
  const ExprList items = rewrite_select_aggregates(
      expr_list(build_alias_expr(build_sum_expr(build_expr_add(col("x"), int_lit(5))), "s"), build_sum_expr(col("x"))),
      INT_X_FLOAT_Y);
  EXPECT_EQ(text(items.at(0)), "s = (sum(x) + (5 * count(x)))");
  // There is no offset to expand here; the "x =" is the name a sum takes from its column when it
  // has no alias.
  EXPECT_EQ(text(items.at(1)), "x = sum(x)");
  // The negated offset wraps.
  const std::optional<Expr> wrapped =
      expand_sum_of_offset(INT_X_FLOAT_Y, col("x"), INT64_MIN, OffsetForm::XMinusC);
  ASSERT_TRUE(wrapped.has_value());
  // Negating INT64_MIN does not fit in 64 bits and gives INT64_MIN again. The identity still holds
  // in wrapping arithmetic, since adding 2^63 and subtracting 2^63 are the same modulo 2^64.
  EXPECT_EQ(text(*wrapped), "(sum(x) + (-9223372036854775808 * count(x)))");
}

TEST(ExprAnalysis, LiftingAggregatesOutOfArithmetic) {
  // One list is shared by the calls below. Lifting appends an aggregate only if it is not there
  // yet and puts its position into the name, so the list must outlive all expressions of one
  // select.
  std::vector<Expr> aggregates;
  const Expr ratio = lift_aggregates(build_expr_div(build_sum_expr(col("a")), build_count_expr(col("a"))), aggregates);
  const Expr plus = lift_aggregates(build_expr_add(build_sum_expr(col("a")), int_lit(1)), aggregates);
  // Three aggregates were met but two are stored, as the second call finds sum(a) already at
  // position 0 and reuses __agg0.
  ASSERT_EQ(aggregates.size(), 2u);
  // The stored aggregates keep their own output names, and both are called a here; only the __agg
  // names in the rewritten expressions tell them apart.
  EXPECT_EQ(text(aggregates[0]), "a = sum(a)");
  EXPECT_EQ(text(aggregates[1]), "a = count(a)");
  EXPECT_EQ(text(ratio), "(__agg0 / __agg1)");
  EXPECT_EQ(text(plus), "(__agg0 + 1)");
  // An And is not entered: its aggregates stay and later fail to compile.
  const Expr both = lift_aggregates(build_and_expr(build_gt_expr(build_sum_expr(col("a")), int_lit(1)),
                                                   build_gt_expr(build_count_expr(col("a")), int_lit(0))),
                                    aggregates);
  EXPECT_EQ(aggregates.size(), 2u);
  EXPECT_TRUE(contains_aggregate(both));
}

// Marks the type along with the value: "-" for no bound, quotes for strings and a leading f for
// doubles. An integer 2 prints as 2 and a double 2.0 as f2.000000, so a bound of the wrong type
// fails the comparison.
std::string bound_value_text(const std::optional<ColumnBound::Value>& value) {
  if (!value) return "-";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "\"" + v + "\"";
        } else {
          std::string out = std::to_string(v);
          if constexpr (std::is_same_v<T, double>) out = "f" + out;
          return out;
        }
      },
      *value);
}

// Writes each bound as column[lower,upper,!not_equal] with a space after it, in the order
// collected. The text does not show whether a limit itself is included: a > 5 prints as a[5,-,!-].
std::string bounds_text(const std::optional<Expr>& predicate) {
  std::string out;
  for (const ColumnBound& bound : collect_column_bounds(predicate)) {
    out += bound.column + "[" + bound_value_text(bound.lower) + "," + bound_value_text(bound.upper) + ",!" +
           bound_value_text(bound.not_equal) + "] ";
  }
  return out;
}

TEST(ExprAnalysis, ColumnBoundsOfScanPredicates) {
  struct Case {
    const char* name;
    std::optional<Expr> (*predicate)();
    const char* bounds;
  };
  const Case cases[] = {
      {"none", [] { return std::optional<Expr>(); }, ""},
      {"three conjuncts, right first",
       [] {
         // The tree is ((a > 5 and b = "x") and c < 2.0) and the right side is taken first, so c
         // comes before b and b before a. Equality sets both ends, which gives b the lower and the
         // upper bound "x".
         return std::optional<Expr>(build_and_expr(
             build_and_expr(build_gt_expr(col("a"), int_lit(5)), build_eq_expr(col("b"), slit("x"))),
             build_lt_expr(col("c"), flit(2.0))));
       },
       "c[-,f2.000000,!-] b[\"x\",\"x\",!-] a[5,-,!-] "},
      {"a literal on the left is mirrored", [] { return std::optional<Expr>(build_lt_expr(int_lit(5), col("a"))); },
       "a[5,-,!-] "},
      {"dates are integers, not-equal is recorded",
       [] {
         // The date prints as a bare 19000, without the f of a double, and only as an upper bound.
         // The not-equal term leaves both ends open and fills the third slot.
         return std::optional<Expr>(build_and_expr(build_le_expr(col("d"), Expr(Expr::Lit{LitValue::of_date(19000)})),
                                                   build_ne_expr(col("a"), int_lit(3))));
       },
       "a[-,-,!3] d[-,19000,!-] "},
      {"an or gives nothing",
       [] { return std::optional<Expr>(build_or_expr(build_gt_expr(col("a"), int_lit(5)), build_lt_expr(col("b"), int_lit(3)))); },
       ""},
      {"not equal to NaN gives nothing", [] { return std::optional<Expr>(build_ne_expr(col("a"), flit(std::nan("")))); },
       ""},
      {"bool literals and column pairs give nothing",
       [] {
         // Neither term compares a column with a usable literal, so the And as a whole yields an
         // empty list, not an error.
         return std::optional<Expr>(build_and_expr(build_eq_expr(col("f"), Expr(Expr::Lit{LitValue::of_bool(true)})),
                                                   build_lt_expr(col("a"), col("b"))));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounds_text(c.predicate()), c.bounds);
  }
  // Parquet and dataset sources carry the bounds of their scan's predicate.
  const Schema ab = AB;
  Plan parquet = pushed(make_scan(ScanSource{ScanSource::Parquet{"/data/p", ab}}, ab),
                        build_gt_expr(col("a"), int_lit(5)), std::nullopt);
  KernelResult<PhysicalPlan> physical = lower_plan_to_stages(parquet);
  ASSERT_TRUE(physical.ok());
  // The predicate a > 5 gives one bound, for column a. std::get also checks the source type, since
  // it throws if lowering produced anything but a Parquet source.
  EXPECT_EQ(std::get<PipelineSource::Parquet>(physical->root.source).bounds.size(), 1u);
}

}  // namespace
}  // namespace tarvik
