/*
 * Pins the exact text that expressions, literals and plans render to by comparing it with strings
 * written out in full. Expression checks go through expr_text, or through named_text_of where the
 * output name matters. Plan checks build a tree from the scan upwards, moving each finished node
 * into a box inside its parent, and pass the root to render_plan_text. The later tests turn from
 * spelling to properties: trimming at the end, equal text for clones, and a very deep plan on a
 * small stack. Several loops walk enumerator values, so reordering an enum shows up here as
 * changed text.
 */
#include "plan/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "expr_samples.h"
#include "frame.h"
#include "plan/builders.h"
#include "plan_samples.h"
#include "small_stack.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::int_lit;
using samples::lit;
using samples::scan_of;
using samples::schema_of;
using samples::expr_text;
using samples::boxed;

std::string named_text_of(const Expr& expr) {
  std::string out;
  render_named_expr_text(expr, out);
  return out;
}

// The position in the table is the node's tag, so a new expression kind needs its text at the same
// index at which one_expr_per_tag returns its sample.
TEST(CanonicalText, EveryNodeKind) {
  const char* expected[] = {
      "a",
      "1.5",
      "(a - 1)",
      "(a >= b)",
      "(p or q)",
      "not (p)",
      "cast<date>(a)",
      "a",
      "quantile[0.25](x)",
      "corr(a, b)",
      "s in [\"a\", null:str]",
      "is_nan(f)",
      "is_null(f)",
      "neg(a)",
      "abs(a)",
      "log1p(a)",
      "pow(a, 0.5)",
      "clip(a, 0, 9)",
      "fill_null(p, false)",
      "nan_to_null(f)",
      "recode(c, 1 pairs, defaulted)",
      "str_contains(s, \"^a.*\")",
      "str_extract(s, \"(\\d+)\")",
      "str_len(s)",
      "year(t)",
      "ordinal_day(t)",
      "truncate(t, 3600000000000)",
      "if_else(p, 1, null:i64)",
      "rank[dense,desc](a)",
      "rolling_mean_by(a, t, 86400000000000)",
      "sum(a) over [g, h]",
  };
  const std::vector<Expr> exprs = samples::one_expr_per_tag();
  // Must be an ASSERT: with more samples than texts, the loop below would read past the end of the
  // array.
  ASSERT_EQ(exprs.size(), std::size(expected));
  for (size_t tag = 0; tag < exprs.size(); ++tag) EXPECT_EQ(expr_text(exprs[tag]), expected[tag]) << "tag " << tag;
}

TEST(CanonicalText, OperatorAndFunctionNames) {
  std::string texts;
  // Each text is followed by one space, so a whole group is compared as a single string and the
  // expected strings end in a space too.
  const auto add = [&texts](const Expr& expr) { texts += expr_text(expr) + " "; };
  // The casts run through the enumerators by number, which ties value 0 to +, 1 to - and so on up
  // to 4 for %.
  for (uint8_t op = 0; op <= 4; ++op) add(build_arith_expr(static_cast<ArithOp>(op), col("a"), col("b")));
  for (uint8_t op = 0; op <= 5; ++op) add(build_cmp_expr(static_cast<CmpOp>(op), col("a"), col("b")));
  add(build_and_expr(col("p"), col("q")));
  EXPECT_EQ(texts, "(a + b) (a - b) (a * b) (a / b) (a % b) (a == b) (a != b) (a < b) (a <= b) (a > b) (a >= b) "
                   "(p and q) ");

  texts.clear();
  for (uint8_t tag = 0; tag <= 10; ++tag) add(build_agg_expr({static_cast<AggTag>(tag)}, col("x")));
  EXPECT_EQ(texts, "sum(x) min(x) max(x) mean(x) count(x) first(x) last(x) std(x) median(x) n_unique(x) var(x) ");

  texts.clear();
  for (uint8_t op = 0; op <= 7; ++op) add(build_math_expr(static_cast<MathOp>(op), col("x")));
  // Year is not among these nine operations; only the sample list of the first test yields a
  // year(t) text.
  for (uint8_t op = 0; op <= 8; ++op) add(build_temporal_expr(static_cast<TemporalOp>(op), col("t")));
  EXPECT_EQ(texts, "log(x) log1p(x) exp(x) sqrt(x) sign(x) round(x) floor(x) ceil(x) month(t) day(t) hour(t) "
                   "minute(t) second(t) weekday(t) week(t) quarter(t) ordinal_day(t) ");

  texts.clear();
  // The window is printed as the plain number given, even when negative.
  for (uint8_t op = 0; op <= 5; ++op) add(build_rolling_by_expr(static_cast<RollingByOp>(op), col("v"), "t", -1));
  EXPECT_EQ(texts, "rolling_sum_by(v, t, -1) rolling_mean_by(v, t, -1) rolling_min_by(v, t, -1) "
                   "rolling_max_by(v, t, -1) rolling_std_by(v, t, -1) rolling_var_by(v, t, -1) ");

  texts.clear();
  add(build_cum_sum_expr(col("v")));
  add(build_cum_min_expr(col("v")));
  add(build_cum_max_expr(col("v")));
  add(build_shift_expr(col("v"), -2));
  add(build_diff_expr(col("v")));
  // Window tags 5 to 10 share one builder, and its two numbers print in argument order: 3 and 2
  // give [3,2].
  for (uint8_t tag = 5; tag <= 10; ++tag) add(build_rolling_expr(static_cast<WindowTag>(tag), col("v"), 3, 2));
  add(build_ewm_mean_expr(col("v"), 0.5));
  add(build_ewm_std_expr(col("v"), 0.25));
  add(build_ewm_var_expr(col("v"), 1));
  // Only the last method, 4, is built as descending, so one pass covers both asc and desc.
  for (uint8_t method = 0; method <= 4; ++method) add(build_rank_expr(col("v"), static_cast<RankMethod>(method), method == 4));
  add(build_row_number_expr(col("v")));
  add(build_forward_fill_expr(col("v")));
  EXPECT_EQ(texts,
            "cum_sum(v) cum_min(v) cum_max(v) shift[-2](v) diff(v) rolling_mean[3,2](v) rolling_sum[3,2](v) "
            "rolling_min[3,2](v) rolling_max[3,2](v) rolling_std[3,2](v) rolling_var[3,2](v) ewm_mean[0.5](v) "
            "ewm_std[0.25](v) ewm_var[1](v) rank[average,asc](v) rank[min,asc](v) rank[max,asc](v) "
            "rank[dense,asc](v) rank[ordinal,desc](v) row_number(v) forward_fill(v) ");

  texts.clear();
  for (Kind kind : {Kind::Bool, Kind::Int, Kind::Float, Kind::Str, Kind::Table, Kind::Date, Kind::Timestamp, Kind::Time}) {
    add(build_cast_expr(col("a"), kind));
  }
  // With no pairs and no default the text is "0 pairs" and nothing more; the ", defaulted" suffix
  // seen in the first test needs a default value.
  add(build_recode_expr(col("c"), {}, std::nullopt));
  // Quotes inside a string are copied without escaping, so the text is meant for reading and
  // comparing, not for parsing back.
  add(build_str_contains_expr(col("s"), "say \"hi\""));
  add(build_is_in_expr(col("s"), {}));
  EXPECT_EQ(texts, "cast<bool>(a) cast<i64>(a) cast<f64>(a) cast<str>(a) cast<table>(a) cast<date>(a) "
                   "cast<timestamp>(a) cast<time>(a) recode(c, 0 pairs) str_contains(s, \"say \"hi\"\") s in [] ");
}

TEST(CanonicalText, Literals) {
  const double inf = std::numeric_limits<double>::infinity();
  // Floats print without an exponent and with as many digits as they need: 1e-7 gives 0.0000001,
  // while 0.1 + 0.2 needs all of 0.30000000000000004. Whole floats look like integers, negative
  // zero keeps its sign, and a null names its kind. The timestamp is one day plus one nanosecond,
  // so all nine fraction digits appear, whereas 1.5 seconds drops its trailing zeros.
  const std::pair<LitValue, const char*> cases[] = {
      {LitValue::of_int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {LitValue::of_float(1.0), "1"},
      {LitValue::of_float(0.1), "0.1"},
      {LitValue::of_float(1e-7), "0.0000001"},
      {LitValue::of_float(1e20), "100000000000000000000"},
      {LitValue::of_float(-2.25), "-2.25"},
      {LitValue::of_float(0.0001), "0.0001"},
      {LitValue::of_float(1234.5), "1234.5"},
      {LitValue::of_float(0.1 + 0.2), "0.30000000000000004"},
      {LitValue::of_float(-0.0), "-0"},
      {LitValue::of_float(0.0), "0"},
      {LitValue::of_float(std::nan("")), "NaN"},
      {LitValue::of_float(-inf), "-inf"},
      {LitValue::of_bool(false), "false"},
      {LitValue::of_str("a \"quoted\" text"), "\"a \"quoted\" text\""},
      {LitValue::of_date(0), "date\"1970-01-01\""},
      {LitValue::of_timestamp(86'400'000'000'001), "ts\"1970-01-02T00:00:00.000000001\""},
      {LitValue::of_time(1'500'000'000), "time\"00:00:01.5\""},
      {LitValue::null_of(Kind::Str), "null:str"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    render_literal_text(value, out);
    EXPECT_EQ(out, text);
  }
}

TEST(CanonicalText, NamedOutputs) {
  // A bare column prints only its name, copied as is even with a space or a parenthesis in it.
  EXPECT_EQ(named_text_of(col("a b(")), "a b(");
  EXPECT_EQ(named_text_of(build_alias_expr(col("a"), "b")), "b = a");
  // Of nested aliases only the outermost name survives.
  EXPECT_EQ(named_text_of(build_alias_expr(build_alias_expr(build_sum_expr(col("x")), "inner"), "outer")),
            "outer = sum(x)");
  // An aggregate without an alias is labelled with its input column, whereas the unaliased sum
  // below gets no label.
  EXPECT_EQ(named_text_of(build_sum_expr(col("x"))), "x = sum(x)");
  EXPECT_EQ(named_text_of(build_expr_add(col("a"), int_lit(1))), "(a + 1)");
  // Alias layers inside an expression are invisible.
  EXPECT_EQ(expr_text(build_gt_expr(build_alias_expr(col("a"), "z"), int_lit(0))), "(a > 0)");
}

// The worked example: a filtered Parquet scan grouped and projected.
Plan worked_example() {
  Plan scan = make_scan(ScanSource{ScanSource::Parquet{"/data/p", schema_of({{"a", Kind::Str}, {"x", Kind::Int}})}},
                        schema_of({{"a", Kind::Str}, {"x", Kind::Int}}));
  // get_if points into scan itself, so the projection has to be set before scan is moved into the
  // filter.
  scan.get_if<Plan::Scan>()->projection = std::vector<std::string>{"a", "x"};
  Plan filter = Plan::Filter{boxed(std::move(scan)), build_gt_expr(col("x"), int_lit(0))};
  Plan group = Plan::Group{boxed(std::move(filter)), expr_list(col("a")),
                           expr_list(build_alias_expr(build_sum_expr(col("x")), "sum_x"))};
  // The projection refers to sum_x, the alias given by the group below it, and not to a column of
  // the scan.
  return Plan::Select{boxed(std::move(group)), expr_list(col("a"), build_alias_expr(col("sum_x"), "total"))};
}

TEST(ExplainText, WorkedExample) {
  EXPECT_EQ(render_plan_text(worked_example()),
            "SELECT [a, total = sum_x]\n"
            "  GROUPBY keys=[a] aggs=[sum_x = sum(x)]\n"
            "    FILTER (x > 0)\n"
            "      SCAN parquet cols=[a, x]");
}

TEST(ExplainText, EveryNodeAndSourceKind) {
  const Schema ab = schema_of({{"a", Kind::Int}, {"b", Kind::Int}});
  KernelResult<CellRef> table = table_from_columns({}, {});
  ASSERT_TRUE(table.ok());
  Plan table_scan = make_scan(ScanSource{ScanSource::Table{*table}}, ab);
  Plan sorted = Plan::Sort{boxed(std::move(table_scan)), {{"a", true}, {"b", false}}};
  // Adding 5 to this maximum would wrap round to 4 in 64 bits; the expected line shows the maximum
  // itself.
  Plan sliced = Plan::Slice{boxed(std::move(sorted)), 5, std::numeric_limits<uint64_t>::max()};

  Plan dataset = make_scan(ScanSource{ScanSource::Dataset{"/data/set", ab, 7}}, ab);
  auto& dataset_scan = *dataset.get_if<Plan::Scan>();
  // An empty projection differs from an unset one: it prints cols=[] where an unset one prints
  // cols=*.
  dataset_scan.projection = std::vector<std::string>{};
  dataset_scan.predicate = build_gt_expr(col("a"), int_lit(1));
  dataset_scan.limit = 10;
  // A shared source prints its number only; the plan it points to adds no lines.
  Plan shared = make_scan(ScanSource{ScanSource::Shared{7, std::make_shared<const Plan>(scan_of(ab))}}, ab);
  Plan anti = Plan::Join{boxed(std::move(dataset)), boxed(std::move(shared)), {}, JoinKind::Anti};

  Plan csv = make_scan(ScanSource{ScanSource::Csv{"/data/c.csv", CsvOptions{}, ab}}, ab);
  Plan with = Plan::With{boxed(std::move(csv)), expr_list(build_alias_expr(build_cast_expr(col("a"), Kind::Float), "c"), col("b"))};
  // An asof join prints under the JOIN heading, with the forward strategy also visible as <=
  // between the two key columns. The empty list and the nullopt add nothing to the line.
  Plan asof = Plan::Asof{boxed(std::move(with)), boxed(scan_of(ab)), "t", "u", {}, AsofStrategy::Forward, std::nullopt};
  // Key pairs print left then right, so {"b", "c"} becomes b=c.
  Plan left_join = Plan::Join{boxed(scan_of(ab)), boxed(scan_of(ab)), {{"a", "a"}, {"b", "c"}}, JoinKind::Left};

  Plan::Union all;
  all.inputs.push_back(std::move(sliced));
  all.inputs.push_back(std::move(anti));
  all.inputs.push_back(std::move(asof));
  all.inputs.push_back(std::move(left_join));
  EXPECT_EQ(render_plan_text(Plan(std::move(all))),
            "union [4 inputs]\n"
            "  SLICE 5..18446744073709551615\n"
            "    SORT [a desc, b]\n"
            "      SCAN table cols=*\n"
            "  JOIN anti on=[]\n"
            "    SCAN dataset /data/set cols=[] predicate=(a > 1) limit=10\n"
            "    SCAN shared#7 cols=*\n"
            "  JOIN asof on=[t<=u] strategy=forward\n"
            "    WITH [c = cast<f64>(a), b]\n"
            "      SCAN csv cols=*\n"
            "    SCAN native cols=*\n"
            "  JOIN left on=[a=a, b=c]\n"
            "    SCAN native cols=*\n"
            "    SCAN native cols=*");

  // The alias on a key is dropped from keys=[a], while aggregates keep theirs; the count has none
  // and is labelled b after its input.
  Plan group = Plan::Group{boxed(scan_of(ab)), expr_list(build_alias_expr(col("a"), "key")),
                           expr_list(build_count_expr(col("b")), build_alias_expr(build_corr_expr(col("a"), col("b")), "r"))};
  EXPECT_EQ(render_plan_text(group), "GROUPBY keys=[a] aggs=[b = count(b), r = corr(a, b)]\n  SCAN native cols=*");
}

TEST(ExplainText, TrailingWhiteSpaceIsTrimmed) {
  Plan scan = scan_of(schema_of({{"flag", Kind::Bool}}));
  // A predicate column whose name ends in a space, a no-break space, an ideographic space and a line feed.
  scan.get_if<Plan::Scan>()->predicate = col("flag \xC2\xA0\xE3\x80\x80\n");
  // The multi-byte spaces must go as whole UTF-8 sequences: a trim that knew only ASCII would stop
  // at the last byte of the ideographic space.
  EXPECT_EQ(render_plan_text(scan), "SCAN native cols=* predicate=flag");
  EXPECT_EQ(render_plan_text(Plan::Union{}), "union [0 inputs]");
}

TEST(ExplainText, StructurallyEqualPlansRenderAlike) {
  // The two plans are built separately and share no nodes, so an address in the text would make
  // them differ.
  EXPECT_EQ(render_plan_text(worked_example()), render_plan_text(worked_example()));
  const Plan plan = worked_example();
  EXPECT_EQ(render_plan_text(clone_plan(plan)), render_plan_text(plan));

  // Fields the text leaves out cannot tell two plans apart; fields it shows do.
  const Schema ab = schema_of({{"a", Kind::Int}, {"b", Kind::Int}});
  const auto filtered = [&ab](std::string path, Expr predicate) {
    return render_plan_text(Plan::Filter{boxed(scan_of(ab, std::move(path))), std::move(predicate)});
  };
  const auto recode = [](const char* to) {
    return build_eq_expr(build_recode_expr(col("a"), {{LitValue::of_int(1), LitValue::of_str(to)}}, std::nullopt),
                         lit(LitValue::of_str("x")));
  };
  // Both the path of the native scan and the alias differ here, and neither reaches the text.
  EXPECT_EQ(filtered("/one", build_alias_expr(build_gt_expr(col("a"), int_lit(1)), "p")),
            filtered("/two", build_alias_expr(build_gt_expr(col("a"), int_lit(1)), "q")));
  // Only the number of recode pairs is shown, so equal text does not prove that two plans are
  // equal.
  EXPECT_EQ(filtered("/one", recode("u")), filtered("/one", recode("v")));
  EXPECT_NE(filtered("/one", build_gt_expr(col("a"), int_lit(1))), filtered("/one", build_gt_expr(col("a"), int_lit(2))));
  EXPECT_NE(filtered("/one", build_gt_expr(col("a"), int_lit(1))), filtered("/one", build_gt_expr(col("b"), int_lit(1))));
}

TEST(ExplainText, DeepPlanOnASmallStack) {
  const Schema a = schema_of({{"a", Kind::Int}});
  Plan plan = scan_of(a);
  constexpr size_t DEPTH = 5000;
  for (size_t level = 0; level < DEPTH; ++level) plan = Plan::Slice{boxed(std::move(plan)), 0, 1};
  std::string text;
  // 128 KiB over 5000 levels leaves about 26 bytes of stack per level, too little for one call per
  // level, so the renderer has to keep its pending nodes elsewhere. The plan is built and
  // destroyed outside this call.
  run_on_small_stack([&] { text = render_plan_text(plan); }, 128 * 1024);
  // DEPTH slices and one scan make 5001 lines, and the last has no line feed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(DEPTH));
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), std::string(2 * DEPTH, ' ') + "SCAN native cols=*");
}

}  // namespace
}  // namespace tarvik
