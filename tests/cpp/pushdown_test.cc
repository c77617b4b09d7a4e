// Predicate, projection and limit pushdown, one pass at a time: each case is a small plan, the
// explain text the pass makes of it, and the same text when the pass runs again on its own result.
#include "opt/pushdown.h"
#include "opt/projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "error.h"
#include "expr_samples.h"
#include "plan/builders.h"
#include "plan/canonical.h"
#include "plan/schema.h"
#include "plan_samples.h"

namespace tarvik {
namespace {

using samples::col;
using samples::expr_list;
using samples::filter;
using samples::int_lit;
using samples::select;
using samples::slice;
using samples::with;

// Makes the leaf of the sample plans: a native scan whose fields are Int, in the order the names
// are given. That order shows up later in the `cols=[...]` lists. An empty list gives a scan
// without fields, which the projection cases use as an edge case.
Plan scan(std::initializer_list<const char*> names) {
  Schema schema;
  for (const char* name : names) schema.push_back({name, Kind::Int});
  return samples::scan_of(schema);
}

// Writes the predicate and the limit straight into the scan node, so a case can start from a scan
// that an earlier pass has already filled. The pointer from `get_if` is used unchecked, which
// relies on `scan` returning a bare Scan at the root. With no limit given, the field stays empty.
Plan scan_where(std::initializer_list<const char*> names, Expr predicate, std::optional<uint64_t> limit = {}) {
  Plan plan = scan(names);
  plan.get_if<Plan::Scan>()->predicate = std::move(predicate);
  plan.get_if<Plan::Scan>()->limit = limit;
  return plan;
}

// A scan with a limit already in place but no predicate. The limit counts rows before a filter
// above it sees them, so moving the filter inside would change the result: of rows 1, 2, 3 under
// limit 2, `a > 2` keeps nothing above the scan but keeps 3 inside it.
Plan limited(std::initializer_list<const char*> names, uint64_t limit) {
  Plan plan = scan(names);
  plan.get_if<Plan::Scan>()->limit = limit;
  return plan;
}

// The `true` is the descending flag, shown as `[a desc]` in the explain text.
Plan sort_descending(Plan input, const char* key) { return Plan::Sort{box_plan(std::move(input)), {{key, true}}}; }
// Groups by one key with one aggregate. The aggregate keeps its input column's name, so `sum(b)`
// comes out as column `b`, and a later `b > 2` tests the sum and not the scanned value.
Plan group_on(Plan input, const char* key, Expr agg) {
  return Plan::Group{box_plan(std::move(input)), expr_list(col(key)), expr_list(std::move(agg))};
}
// Both inputs must have a column named `id`, since the key pair names it for the left and the
// right side. An inner or left join gives out one `id`, and another right column whose name the
// left side also has comes out with the suffix `_right`.
Plan join_on_id(Plan left, Plan right, JoinKind kind) {
  return Plan::Join{box_plan(std::move(left)), box_plan(std::move(right)), {{"id", "id"}}, kind};
}
// The plans are moved in one at a time, because a braced initializer list would copy its elements.
// Their order is the order in which the explain text lists the inputs.
Plan union_of_three(Plan a, Plan b, Plan c) {
  std::vector<Plan> inputs;
  inputs.push_back(std::move(a));
  inputs.push_back(std::move(b));
  inputs.push_back(std::move(c));
  return Plan::Union{std::move(inputs)};
}

Expr gt(const char* name, int64_t value) { return build_gt_expr(col(name), int_lit(value)); }
// Nests just as it is called: `both(a, both(b, c))` leans to the right. The cases depend on this
// to show that the pass flattens an And into conjuncts and joins what is left over as `((a and b)
// and c)`.
Expr both(Expr a, Expr b) { return Expr::BoolOp{LogicOp::And, box_expr(std::move(a)), box_expr(std::move(b))}; }
Expr either(Expr a, Expr b) { return Expr::BoolOp{LogicOp::Or, box_expr(std::move(a)), box_expr(std::move(b))}; }
// A predicate that reads no column. It shows where a conjunct goes when column names cannot decide
// its side or hold it back.
Expr falsity() { return samples::lit(LitValue::of_bool(false)); }
// The default window operation, which renders as `cum_sum`. Its value in a row depends on other
// rows, so removing rows before it would change the result; this is why the cases use it to stop
// filters and limits.
Expr cum_sum(const char* name) { return Expr::Window{WindowOp{}, box_expr(col(name))}; }
Expr aliased(Expr expr, const char* name) { return Expr::Alias{name, box_expr(std::move(expr))}; }
Expr plus(Expr a, Expr b) { return build_expr_add(std::move(a), std::move(b)); }

// One row of a test table. `name` labels a failure and `expected` is the whole explain text, in
// which a child is indented two spaces more than its parent.
struct PushdownCase {
  const char* name;
  // A function that builds the plan, because `expect_pass` gives the plan away to the pass by
  // move.
  std::function<Plan()> plan;
  std::string expected;
  // For projection pushdown: the names the root's parent needs, when not the root's own columns.
  std::optional<std::vector<std::string>> required = {};
};

// The root's own column names, used as the required names when a case states none. A plan that
// fails to type-check is recorded as a failure, yet the function goes on and returns an empty set:
// an `ASSERT_` macro cannot be used in a function that returns a value.
RequiredNames output_names(const Plan& plan) {
  RequiredNames names;
  KernelResult<Schema> schema = resolve_plan_schema(plan);
  if (!schema) ADD_FAILURE() << "plan does not type-check: " << kernel_error_debug(schema.error());
  if (schema) for (const Field& field : *schema) names.insert(field.name);
  return names;
}

// Runs a pass twice on one plan and compares both results with the same text. The second run shows
// that the pass finds nothing more to change in its own result, such as a second Select above a
// scan or a predicate added twice.
void expect_pass(const std::vector<PushdownCase>& cases, const std::function<Plan(Plan, const RequiredNames&)>& pass) {
  for (const PushdownCase& test : cases) {
    SCOPED_TRACE(test.name);
    Plan plan = test.plan();
    // This must come before the plan is moved into the pass. A list that is present but empty
    // differs from an absent one: it says that the parent needs no column at all, where an absent
    // one falls back to the plan's own columns.
    const RequiredNames required =
        test.required ? RequiredNames(test.required->begin(), test.required->end()) : output_names(plan);
    Plan once = pass(std::move(plan), required);
    EXPECT_EQ(render_plan_text(once), test.expected);
    // The second run consumes `once`, so its text has to be rendered on the line above first. The
    // required names are the same for both runs.
    EXPECT_EQ(render_plan_text(pass(std::move(once), required)), test.expected);
  }
}

// A conjunct may pass a node when testing it on the input rows keeps the same output rows. Sort
// and union let it through, while a slice, a limited scan and a window hold it back, as their
// result depends on which rows arrive. What cannot move is joined again in its old order. `false`
// stays above the aggregating Select because a sum over no rows may still give a row, which the
// filter has to remove.
TEST(PredicatePushdown, ConjunctsMoveAsFarAsEachNodeAllows) {
  // `cols=*` stands for a scan without a projection; this pass leaves it so. Conjuncts that reach
  // a scan are added after the predicate it already has.
  const std::vector<PushdownCase> cases = {
      {"into a bare scan", [] { return filter(scan({"a", "b"}), both(gt("a", 1), gt("b", 2))); },
       "SCAN native cols=* predicate=((a > 1) and (b > 2))"},
      {"after the scan's own predicate, which is not split",
       [] { return filter(scan_where({"a", "b"}, both(gt("a", 0), gt("b", 0))), both(gt("a", 1), gt("b", 2))); },
       "SCAN native cols=* predicate=((((a > 0) and (b > 0)) and (a > 1)) and (b > 2))"},
      {"a limited scan keeps them above, rejoined left-deep",
       [] { return filter(limited({"a", "b"}, 5), both(gt("a", 1), both(gt("b", 2), gt("a", 3)))); },
       "FILTER (((a > 1) and (b > 2)) and (a > 3))\n  SCAN native cols=* limit=5"},
      {"an Or is one conjunct", [] { return filter(sort_descending(scan({"a", "b"}), "a"), either(gt("a", 1), gt("b", 2))); },
       "SORT [a desc]\n  SCAN native cols=* predicate=((a > 1) or (b > 2))"},
      {"a window filter stays as written; the filters below it still move",
       [] { return filter(filter(scan({"a"}), gt("a", 1)), both(gt("a", 2), build_gt_expr(cum_sum("a"), int_lit(3)))); },
       "FILTER ((a > 2) and (cum_sum(a) > 3))\n  SCAN native cols=* predicate=(a > 1)"},
      {"stacked filters merge, the inner conjuncts first",
       [] { return filter(filter(group_on(scan({"a", "b"}), "a", build_sum_expr(col("b"))), gt("a", 1)), gt("b", 2)); },
       "FILTER ((a > 1) and (b > 2))\n  GROUPBY keys=[a] aggs=[b = sum(b)]\n    SCAN native cols=*"},
      {"a conjunct arriving at a window filter stays above it",
       [] { return filter(filter(limited({"a"}, 3), build_gt_expr(cum_sum("a"), int_lit(3))), gt("a", 1)); },
       "FILTER (a > 1)\n  FILTER (cum_sum(a) > 3)\n    SCAN native cols=* limit=3"},
      {"above a slice", [] { return filter(slice(filter(scan({"a"}), gt("a", 0)), 0, 3), gt("a", 1)); },
       "FILTER (a > 1)\n  SLICE 0..3\n    SCAN native cols=* predicate=(a > 0)"},
      {"every union input receives them all",
       [] { return filter(union_of_three(scan({"a"}), scan({"a"}), scan({"a"})), both(gt("a", 1), gt("a", 2))); },
       "union [3 inputs]\n  SCAN native cols=* predicate=((a > 1) and (a > 2))\n"
       "  SCAN native cols=* predicate=((a > 1) and (a > 2))\n  SCAN native cols=* predicate=((a > 1) and (a > 2))"},
      {"a Select hands through plain columns only",
       [] {
         // Three conjuncts, of which one moves. `a > 1` reads a column that is handed through
         // under its own name. `c > 2` reads an alias and stays, although `c` is just `b` renamed,
         // and `a > c` stays because one of its two columns does.
         return filter(select(scan({"a", "b"}), expr_list(col("a"), aliased(col("b"), "c"))),
                       both(both(gt("a", 1), gt("c", 2)), build_gt_expr(col("a"), col("c"))));
       },
       "FILTER ((c > 2) and (a > c))\n  SELECT [a, c = b]\n    SCAN native cols=* predicate=(a > 1)"},
      {"a With holds back the columns it replaces",
       [] {
         // `x > 1` means the new `x`. For a row with x = 1 the With gives 2, which passes, while
         // the same test below the With would see 1 and drop the row. `y` is not replaced, so `y >
         // 2` may move, even though `z` is computed from it.
         return filter(with(scan({"x", "y"}), expr_list(aliased(plus(col("x"), int_lit(1)), "x"), aliased(col("y"), "z"))),
                       both(gt("x", 1), gt("y", 2)));
       },
       "FILTER (x > 1)\n  WITH [x = (x + 1), z = y]\n    SCAN native cols=* predicate=(y > 2)"},
      {"a column aliased under its own name holds back",
       [] { return filter(with(scan({"x"}), expr_list(aliased(col("x"), "x"))), gt("x", 1)); },
       "FILTER (x > 1)\n  WITH [x = x]\n    SCAN native cols=*"},
      {"a window in a Select holds back everything",
       [] { return filter(select(scan({"a", "b"}), expr_list(col("a"), aliased(cum_sum("b"), "b"))), gt("a", 1)); },
       "FILTER (a > 1)\n  SELECT [a, b = cum_sum(b)]\n    SCAN native cols=*"},
      {"an aggregating Select holds back even a conjunct without columns",
       [] { return filter(select(scan({"v"}), expr_list(build_sum_expr(col("v")))), falsity()); },
       "FILTER false\n  SELECT [v = sum(v)]\n    SCAN native cols=*"},
      {"a conjunct without columns passes Select, With and Sort",
       [] { return filter(select(with(sort_descending(scan({"a"}), "a"), expr_list(aliased(int_lit(1), "a"))), expr_list(col("a"))), falsity()); },
       "SELECT [a]\n  WITH [a = 1]\n    SORT [a desc]\n      SCAN native cols=* predicate=false"},
  };
  // Predicate pushdown takes no required names, so the lambda drops them. Working them out in
  // `expect_pass` still checks that the plan has a valid schema.
  expect_pass(cases, [](Plan plan, const RequiredNames&) { return push_down_predicates(std::move(plan)); });
}

// Which side a conjunct may enter depends on the columns it reads and on the join kind. A left
// join keeps unmatched left rows: if `b > 3` removed the right row first, its left row would come
// out with nulls instead of being dropped. Semi and anti joins give out left columns alone, so
// their conjuncts go left.
TEST(PredicatePushdown, JoinsSendEachConjunctToOneSide) {
  // Output columns of the inner and left join: id, a, a_right, b.
  auto over = [](JoinKind kind) {
    // Five conjuncts, in this order: one on a left column, one on a renamed right column, one on a
    // right column, one that reads both sides and one on the key. `a_right` is turned back into
    // `a` when it enters the right scan. The key conjunct goes to the left scan and is not
    // repeated on the right.
    return filter(join_on_id(scan({"id", "a"}), scan({"id", "a", "b"}), kind),
                  both(both(both(both(gt("a", 1), gt("a_right", 2)), gt("b", 3)), build_gt_expr(col("a"), col("b"))),
                       gt("id", 5)));
  };
  const std::vector<PushdownCase> cases = {
      {"inner", [&] { return over(JoinKind::Inner); },
       "FILTER (a > b)\n  JOIN inner on=[id=id]\n    SCAN native cols=* predicate=((a > 1) and (id > 5))\n"
       "    SCAN native cols=* predicate=((a > 2) and (b > 3))"},
      {"left: the right side is closed", [&] { return over(JoinKind::Left); },
       "FILTER (((a_right > 2) and (b > 3)) and (a > b))\n  JOIN left on=[id=id]\n"
       "    SCAN native cols=* predicate=((a > 1) and (id > 5))\n    SCAN native cols=*"},
      {"semi: all go left",
       [] { return filter(join_on_id(scan({"id", "a"}), scan({"id"}), JoinKind::Semi), both(gt("a", 1), falsity())); },
       "JOIN semi on=[id=id]\n  SCAN native cols=* predicate=((a > 1) and false)\n  SCAN native cols=*"},
      {"anti: all go left",
       [] { return filter(join_on_id(scan({"id", "a"}), scan({"id"}), JoinKind::Anti), gt("id", 1)); },
       "JOIN anti on=[id=id]\n  SCAN native cols=* predicate=(id > 1)\n  SCAN native cols=*"},
      {"as-of: left columns go left, the right side is never entered",
       [] {
         // Filtering the right side first could change the match. Take a left row at t = 3 and
         // right rows (t = 1, b = 5) and (t = 2, b = 1): the backward join picks b = 1, and `b >
         // 2` drops the row. With the filter below, the join would pick b = 5 and the row would
         // stay.
         return filter(Plan::Asof{box_plan(scan({"t", "a"})), box_plan(scan({"t", "b"})), "t", "t", {}, AsofStrategy::Backward, {}},
                       both(both(gt("a", 1), gt("b", 2)), falsity()));
       },
       "FILTER (b > 2)\n  JOIN asof on=[t<=t] strategy=backward\n    SCAN native cols=* predicate=((a > 1) and false)\n"
       "    SCAN native cols=*"},
  };
  expect_pass(cases, [](Plan plan, const RequiredNames&) { return push_down_predicates(std::move(plan)); });
}

// Needs travel from the root down: a node adds the columns it reads itself and passes the set on.
// A scan also reads its predicate's columns, and when its parent does not need them, a Select
// above the scan drops them again. Names are listed in the order of the schema and not of the
// request.
TEST(ProjectionPushdown, EveryScanReadsWhatItsAncestorsNeed) {
  const std::vector<PushdownCase> cases = {
      {"a lone scan lists every field", [] { return scan({"a", "b"}); }, "SCAN native cols=[a, b]"},
      {"predicate columns stop right above the scan", [] { return scan_where({"a", "b", "c"}, gt("c", 1)); },
       "SELECT [a]\n  SCAN native cols=[a, c] predicate=(c > 1)", std::vector<std::string>{"a"}},
      {"a scan nothing is read from keeps its first field", [] { return scan({"a", "b"}); }, "SCAN native cols=[a]",
       std::vector<std::string>{}},
      {"a scan without fields", [] { return scan({}); }, "SCAN native cols=[]"},
      {"an earlier projection is never widened, and keeps its order",
       [] {
         // The scan already has the projection `[c, a]`, and the case asks for a, b and c. The
         // result neither adds `b` nor sorts the list.
         Plan plan = scan({"a", "b", "c"});
         plan.get_if<Plan::Scan>()->projection = std::vector<std::string>{"c", "a"};
         return plan;
       },
       "SCAN native cols=[c, a]", std::vector<std::string>{"a", "b", "c"}},
      {"a group reads its keys and aggregates only",
       [] { return group_on(scan({"a", "b", "c"}), "a", build_sum_expr(col("c"))); },
       "GROUPBY keys=[a] aggs=[c = sum(c)]\n  SCAN native cols=[a, c]"},
      {"a With that replaces a column keeps reading it, in its place",
       [] { return with(scan({"x", "a"}), expr_list(aliased(int_lit(1), "x"))); },
       "WITH [x = 1]\n  SCAN native cols=[x, a]"},
      {"an unused With column is still computed",
       [] { return select(with(scan({"a", "b", "c"}), expr_list(aliased(col("b"), "y"))), expr_list(col("a"))); },
       "SELECT [a]\n  WITH [y = b]\n    SCAN native cols=[a, b]"},
      {"a suffixed right column keeps its left namesake",
       [] { return select(join_on_id(scan({"id", "x", "p"}), scan({"id", "x", "q"}), JoinKind::Inner), expr_list(col("x_right"))); },
       "SELECT [x_right]\n  JOIN inner on=[id=id]\n    SCAN native cols=[id, x]\n    SCAN native cols=[id, x]"},
      {"a semi join's right side reads its keys",
       [] { return join_on_id(scan({"id", "a"}), scan({"id", "b"}), JoinKind::Semi); },
       "JOIN semi on=[id=id]\n  SCAN native cols=[id, a]\n  SCAN native cols=[id]"},
      {"union inputs narrow to the same names, in the union's order",
       [] {
         // The inputs of a union must keep matching columns, so each one is cut down to `a` in its
         // own way. The first needs a Select because its With still passes `b` on, the second
         // narrows in the scan itself, and the third needs a Select because its predicate reads
         // `b`.
         return select(union_of_three(with(scan({"a", "b"}), expr_list(aliased(col("b"), "a"))), scan({"a", "b"}),
                                scan_where({"a", "b"}, gt("b", 0))),
                       expr_list(col("a")));
       },
       "SELECT [a]\n  union [3 inputs]\n    SELECT [a]\n      WITH [a = b]\n        SCAN native cols=[a, b]\n"
       "    SCAN native cols=[a]\n    SELECT [a]\n      SCAN native cols=[a, b] predicate=(b > 0)"},
  };
  // The one table whose pass uses the required names, so `required` in a case matters here.
  expect_pass(cases, [](Plan plan, const RequiredNames& required) { return push_down_projection(std::move(plan), required); });
}

// `slice` takes an offset and a length, while the explain text shows start and end: (5, 10) is
// `5..15`. A slice from 0 turns into the scan's limit and disappears; one with an offset stays,
// and the scan gets no limit from it. Filters, sorts, unions, aggregates and windows stop a slice,
// because they need rows beyond the ones it would let through.
TEST(LimitPushdown, SlicesMoveIntoScanLimits) {
  // Twice this value is 2^64, one more than a uint64_t holds. A wrapped sum would be 0 and the
  // merged slice would start at the first row; the saturated sum stays at the largest value.
  constexpr uint64_t half = uint64_t{1} << 63;
  // Merging adds the offsets and cuts the outer length to what the inner slice has left. Inner (4,
  // 10) and outer (2, 3) give start 6 and length min(3, 10 - 2) = 3, so `6..9`; an outer offset of
  // 12 leaves nothing, so `16..16`. A scan limit cuts the end likewise: `5..15` over limit 8
  // becomes `5..8`, and over limit 3 it is the empty `5..5`.
  const std::vector<PushdownCase> cases = {
      {"head over a scan", [] { return slice(scan({"a"}), 0, 7); }, "SCAN native cols=* limit=7"},
      {"a smaller scan limit stays", [] { return slice(limited({"a"}, 4), 0, 10); }, "SCAN native cols=* limit=4"},
      {"a larger one shrinks", [] { return slice(limited({"a"}, 40), 0, 10); }, "SCAN native cols=* limit=10"},
      {"an offset stays above", [] { return slice(scan({"a"}), 5, 10); }, "SLICE 5..15\n  SCAN native cols=*"},
      {"an offset within a scan limit", [] { return slice(limited({"a"}, 8), 5, 10); },
       "SLICE 5..8\n  SCAN native cols=* limit=8"},
      {"an offset past a scan limit", [] { return slice(limited({"a"}, 3), 5, 10); },
       "SLICE 5..5\n  SCAN native cols=* limit=3"},
      {"nested slices merge", [] { return slice(slice(filter(scan({"a"}), gt("a", 1)), 4, 10), 2, 3); },
       "SLICE 6..9\n  FILTER (a > 1)\n    SCAN native cols=*"},
      {"an outer offset past the inner length", [] { return slice(slice(filter(scan({"a"}), gt("a", 1)), 4, 10), 12, 3); },
       "SLICE 16..16\n  FILTER (a > 1)\n    SCAN native cols=*"},
      {"merged offsets saturate", [] { return slice(slice(filter(scan({"a"}), gt("a", 1)), half, ~uint64_t{0}), half, ~uint64_t{0}); },
       "SLICE 18446744073709551615..18446744073709551615\n  FILTER (a > 1)\n    SCAN native cols=*"},
      {"through row-wise With and Select",
       [] { return slice(with(select(scan({"a"}), expr_list(col("a"))), expr_list(aliased(int_lit(1), "b"))), 0, 3); },
       "WITH [b = 1]\n  SELECT [a]\n    SCAN native cols=* limit=3"},
      {"a filter stops it; the slices below it still move",
       [] { return slice(filter(slice(scan({"a"}), 0, 9), gt("a", 1)), 0, 3); },
       "SLICE 0..3\n  FILTER (a > 1)\n    SCAN native cols=* limit=9"},
      {"top-k keeps its slice over the sort", [] { return slice(sort_descending(scan({"a"}), "a"), 0, 3); },
       "SLICE 0..3\n  SORT [a desc]\n    SCAN native cols=*"},
      {"over a union", [] { return slice(union_of_three(slice(scan({"a"}), 0, 2), scan({"a"}), scan({"a"})), 0, 3); },
       "SLICE 0..3\n  union [3 inputs]\n    SCAN native cols=* limit=2\n    SCAN native cols=*\n    SCAN native cols=*"},
      {"an aggregating Select stops it", [] { return slice(select(scan({"a"}), expr_list(build_sum_expr(col("a")))), 0, 1); },
       "SLICE 0..1\n  SELECT [a = sum(a)]\n    SCAN native cols=*"},
      {"a window With stops it", [] { return slice(with(scan({"a"}), expr_list(aliased(cum_sum("a"), "c"))), 1, 5); },
       "SLICE 1..6\n  WITH [c = cum_sum(a)]\n    SCAN native cols=*"},
  };
  expect_pass(cases, [](Plan plan, const RequiredNames&) { return push_down_limits(std::move(plan)); });
}

}  // namespace
}  // namespace tarvik
