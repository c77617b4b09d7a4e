// The window expression evaluator against the engine's own program runner on random trees, its
// resolution and error rules, and the window sink's finish step: stage semantics, progress,
// cancellation, the filter on one and many workers, and inputs of 0 rows.
#include <gtest/gtest.h>

#include <random>

#include "exec/over.h"
#include "exec/vm.h"
#include "exec/window.h"
#include "expr_samples.h"
#include "kernel_columns.h"
#include "kernels/align.h"
#include "kernels/filter.h"
#include "plan/builders.h"
#include "small_stack.h"
#include "workers_scope.h"

namespace tarvik {
namespace {

using testing::Rows;
using samples::col;

Expr lit_int(int64_t value) { return Expr::Lit{LitValue::of_int(value)}; }

// columns and names run in parallel, entry for entry. rows is kept apart from them because a table
// without columns still has a row count, and because one test hands in a column whose length
// disagrees with it.
struct Input {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
  uint64_t rows = 0;
};

// An Int column a, a Float column b and a Bool column c of n rows with nulls, cut irregularly.
Input random_input(std::mt19937_64& rng, size_t n) {
  Rows<int64_t> a;
  Rows<double> b;
  Rows<bool> c;
  for (size_t row = 0; row < n; ++row) {
    // Each cell makes one draw for null and a second only when it is not null, so the number of
    // draws varies by row. The input still repeats exactly, as every caller seeds its generator
    // with a fixed number.
    const bool null = rng() % 7 == 0;
    a.push_back(null ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 200) - 100));
    // The values run from -60 to 64.875 in steps of 1/8, which a double holds exactly.
    b.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<double>(static_cast<double>(rng() % 1000) / 8.0 - 60.0));
    c.push_back(rng() % 6 == 0 ? std::nullopt : std::optional<bool>(rng() % 2 == 0));
  }
  Input input;
  // Only a is given a list of cuts; b and c come from helpers without one, so an expression that
  // mixes them can meet blocks whose borders do not line up.
  input.columns.push_back(testing::int_fixture(testing::Fixture::Plain, a, {100, 3, 2048, 500}));
  input.columns.push_back(testing::float_rows_column(b));
  input.columns.push_back(testing::bool_rows_column(c));
  input.names = {"a", "b", "c"};
  input.rows = n;
  return input;
}

// A random tree of program nodes over a, b and c; kinds may not fit, and then both runners must
// fail alike.
Expr random_tree(std::mt19937_64& rng, int depth) {
  // Depth 0 forces a leaf, which ends the recursion; above that one draw in four stops early. A
  // tree of depth 4 therefore has at most four inner nodes on a path, with a leaf below them.
  if (depth == 0 || rng() % 4 == 0) {
    switch (rng() % 5) {
      case 0: return col("a");
      case 1: return col("b");
      case 2: return col("c");
      case 3: return lit_int(static_cast<int64_t>(rng() % 9) - 4);
      default: return Expr::Lit{LitValue::of_float(1.5)};
    }
  }
  // Draws 0 to 7 have their own case and 8 falls to the if-else. C++ does not fix the order in
  // which the arguments of one call are evaluated, so two compilers may build different trees from
  // the same seed; a tree number from a failure is meaningful only for the same build.
  switch (rng() % 9) {
    // The casts rely on the enumerators being numbered from 0: reordering or extending an operator
    // enum changes what the trees cover.
    case 0: return build_arith_expr(static_cast<ArithOp>(rng() % 3), random_tree(rng, depth - 1), random_tree(rng, depth - 1));
    case 1: return build_cmp_expr(static_cast<CmpOp>(rng() % 6), random_tree(rng, depth - 1), random_tree(rng, depth - 1));
    case 2: return build_logic_expr(static_cast<LogicOp>(rng() % 2), random_tree(rng, depth - 1), random_tree(rng, depth - 1));
    case 3: return build_not_expr(random_tree(rng, depth - 1));
    case 4: return build_neg_expr(random_tree(rng, depth - 1));
    case 5: return build_abs_expr(random_tree(rng, depth - 1));
    case 6: return build_is_null_expr(random_tree(rng, depth - 1));
    case 7: return build_alias_expr(random_tree(rng, depth - 1), "x");
    default:
      return build_if_else_expr(random_tree(rng, depth - 1), random_tree(rng, depth - 1), random_tree(rng, depth - 1));
  }
}

// Each call gets a fresh context, so no cancellation or progress carries over from one evaluation
// to the next. Tests that need a cancelled query call eval_window_expr themselves.
KernelResult<CellRef> eval(const Expr& expr, const Input& input) {
  QueryContext ctx;
  return eval_window_expr(expr, input.columns, input.names, input.rows, ctx);
}

// The Over node with only `route` on, which must answer it (its count in over_route_counts goes
// up), gives the rows that the general route alone gives.
void expect_route_as_general(const Expr& over, const Input& input, uint32_t route,
                             uint64_t OverRouteCounts::*counted, const std::string& label) {
  // The route setting outlives this call, so the old value is kept and put back below. That has to
  // happen before the ASSERT, which returns from this function when it fails.
  const uint32_t previous = set_over_routes(route);
  const OverRouteCounts before = over_route_counts();
  KernelResult<CellRef> fast = eval(over, input);
  // Right rows alone would not show which route ran, since a fall back to the general one gives
  // them too. The counts only grow, so the test looks at the difference, and reads it before the
  // second evaluation.
  EXPECT_EQ(over_route_counts().*counted, before.*counted + 1) << label;
  set_over_routes(0);
  KernelResult<CellRef> general = eval(over, input);
  set_over_routes(previous);
  ASSERT_TRUE(fast.ok() && general.ok()) << label;
  testing::expect_same_rows(general.value().get(), fast.value().get(), label);
}

TEST(WindowEvaluator, AgreesWithTheProgramRunnerOnRandomTrees) {
  std::mt19937_64 rng(101);
  const Input input = random_input(rng, 3000);
  // The program runner gets the columns without their names, so the order and kinds here must
  // match those that random_input pushes.
  const Schema schema = {{"a", Kind::Int}, {"b", Kind::Float}, {"c", Kind::Bool}};
  size_t compared = 0;
  for (int tree = 0; tree < 300; ++tree) {
    const Expr expr = random_tree(rng, 4);
    KernelResult<CellRef> evaluated = eval(expr, input);
    KernelResult<Program> program = compile_programs(expr, schema);
    // Compiling must succeed even for a tree whose kinds do not fit; such a misfit shows only when
    // the program runs, where both sides must report the same error.
    ASSERT_TRUE(program.ok());
    KernelResult<CellRef> reference = run_program(*program, input.columns);
    ASSERT_EQ(evaluated.ok(), reference.ok()) << "tree " << tree;
    if (!reference) {
      EXPECT_EQ(evaluated.error(), reference.error()) << "tree " << tree;
      continue;
    }
    testing::expect_same_rows(reference->get(), evaluated->get(), "tree " + std::to_string(tree));
    ++compared;
  }
  // Trees that fail on both sides skip the row comparison. Without this floor, a generator that
  // produced mostly misfits would let the test pass with hardly any values compared.
  EXPECT_GT(compared, 100u);
}

TEST(WindowEvaluator, ResolutionLiteralsAndAggregates) {
  const CellRef first = testing::int_rows_column(Kind::Int, {1, 2});
  const CellRef second = testing::int_rows_column(Kind::Int, {3, 4});
  // Both columns are called a but hold different values, so the results below tell which one was
  // read: the sum is 3 over the first column and would be 7 over the second.
  Input input{{first, second}, {"a", "a"}, 2};
  // A repeated name resolves to its first column, through any chain of aliases, without a copy.
  KernelResult<CellRef> a = eval(build_alias_expr(build_alias_expr(col("a"), "x"), "y"), input);
  ASSERT_TRUE(a.ok());
  // Compares the pointers, not the rows: the very same cell must come back through both aliases.
  EXPECT_EQ(a->get(), first.get());
  // A literal over 0 rows has one lane.
  Input empty{{}, {}, 0};
  KernelResult<CellRef> literal = eval(lit_int(5), empty);
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ((*literal)->lanes, 1u);
  // Aggregates reduce to one lane; first and last share one kernel.
  const std::vector<std::pair<Expr, Rows<int64_t>>> aggregates = [] {
    // The list is filled with emplace_back, which moves each expression in; a braced initializer
    // list would copy them.
    std::vector<std::pair<Expr, Rows<int64_t>>> cases;
    cases.emplace_back(build_count_expr(col("a")), Rows<int64_t>{2});
    cases.emplace_back(build_sum_expr(col("a")), Rows<int64_t>{3});
    cases.emplace_back(build_first_expr(col("a")), Rows<int64_t>{1});
    cases.emplace_back(build_last_expr(col("a")), Rows<int64_t>{2});
    cases.emplace_back(build_cum_sum_expr(col("a")), Rows<int64_t>{1, 3});
    return cases;
  }();
  for (const auto& [expr, expected] : aggregates) {
    KernelResult<CellRef> result = eval(expr, input);
    ASSERT_TRUE(result.ok());
    testing::expect_same_rows(testing::int_rows_column(Kind::Int, expected).get(), result->get(), "aggregate");
  }
  KernelResult<CellRef> corr = eval(build_corr_expr(col("a"), build_neg_expr(col("a"))), input);
  ASSERT_TRUE(corr.ok());
  EXPECT_EQ((*corr)->kind, Kind::Float);
  EXPECT_EQ((*corr)->lanes, 1u);
}

TEST(WindowEvaluator, Errors) {
  const Input input{{testing::int_rows_column(Kind::Int, {1, 2})}, {"a"}, 2};
  const std::vector<std::pair<const char*, Expr>> cases = [] {
    std::vector<std::pair<const char*, Expr>> list;
    list.emplace_back("missing column", col("zz"));
    list.emplace_back("missing lhs", build_expr_add(col("zz"), col("a")));
    // Two things are wrong in this expression at once. The test fixes the error that comes out,
    // not which of the two is noticed first.
    list.emplace_back("str exponent over a missing column", build_pow_expr(col("zz"), LitValue::of_str("2")));
    list.emplace_back("rejected pattern", build_str_extract_expr(col("a"), "(unclosed"));
    list.emplace_back("window over a missing column", build_cum_sum_expr(col("zz")));
    list.emplace_back("date cum_sum", build_cum_sum_expr(build_cast_expr(col("a"), Kind::Date)));
    return list;
  }();
  for (const auto& [name, expr] : cases) {
    KernelResult<CellRef> result = eval(expr, input);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), KernelError::type()) << name;
  }
  KernelResult<CellRef> no_names = eval_window_expr(col("a"), {}, {}, 0, QueryContext{});
  EXPECT_FALSE(no_names.ok());
}

// Over answers the same error whichever route it takes: a column the inner expression reads but
// the input lacks is Type, one whose length differs from the input's rows is Shape, and a cancelled
// query is Cancelled.
TEST(OverEvaluation, ErrorsOnEveryRoute) {
  // k forms two partitions of 2 and 3 rows with equal keys side by side. y has 2 rows against the
  // 5 of the input, which makes it the Shape case; zz is in no column and makes the Type case.
  const Input input{{testing::int_rows_column(Kind::Int, {1, 1, 2, 2, 2}), testing::int_rows_column(Kind::Int, {1, 2, 3, 4, 5}),
                     testing::int_rows_column(Kind::Int, {7, 8})},
                    {"k", "x", "y"},
                    5};
  auto over_k = [](Expr inner) {
    ExprList keys;
    keys.push_back(col("k"));
    return build_over_expr(std::move(inner), std::move(keys));
  };
  const std::vector<std::tuple<const char*, Expr, KernelError>> cases = [&] {
    std::vector<std::tuple<const char*, Expr, KernelError>> list;
    for (const char* name : {"zz", "y"}) {
      const KernelError error = std::string_view(name) == "zz" ? KernelError::type() : KernelError::shape();
      // Six inner shapes for each of the two names give 12 cases, and the loop below runs them
      // under five route settings, 60 evaluations in all. A setting thus also meets shapes that
      // its own route is not meant for.
      list.emplace_back(name, over_k(col(name)), error);
      list.emplace_back(name, over_k(build_sum_expr(col(name))), error);
      list.emplace_back(name, over_k(build_median_expr(col(name))), error);
      list.emplace_back(name, over_k(build_cum_sum_expr(col(name))), error);
      list.emplace_back(name, over_k(build_shift_expr(col(name), 2)), error);
      list.emplace_back(name, over_k(build_rank_expr(col(name), RankMethod::Min, false)), error);
    }
    return list;
  }();
  QueryContext cancelled;
  // The flag is set before any evaluation and nothing here clears it, so this one context serves
  // all the cancelled runs below.
  cancelled.cancel.store(1);
  // A braced list in a range-for needs a single element type, hence the uint32_t around each
  // constant. The setting 0 leaves only the general route.
  for (uint32_t routes : {0u, uint32_t{OVER_ROUTE_AGGREGATE}, uint32_t{OVER_ROUTE_RUNS}, uint32_t{OVER_ROUTE_SCAN},
                          uint32_t{OVER_ROUTES_ALL}}) {
    const uint32_t previous = set_over_routes(routes);
    for (const auto& [name, expr, error] : cases) {
      KernelResult<CellRef> result = eval(expr, input);
      ASSERT_FALSE(result.ok()) << name << " routes " << routes;
      EXPECT_EQ(result.error(), error) << name << " routes " << routes;
    }
    for (int which = 0; which < 3; ++which) {
      Expr inner = which == 0   ? build_sum_expr(col("x"))
                   : which == 1 ? build_cum_sum_expr(col("x"))
                                : build_rank_expr(col("x"), RankMethod::Min, false);
      KernelResult<CellRef> result = eval_window_expr(over_k(std::move(inner)), input.columns, input.names, 5, cancelled);
      ASSERT_FALSE(result.ok()) << routes;
      EXPECT_EQ(result.error(), KernelError::cancelled()) << routes;
    }
    set_over_routes(previous);
  }
}

// A key whose blocks carry statistics is coded from them in one pass; a block whose statistics
// leave out one of its values gives that coding up midway, after some ranges have already folded
// their rows, and the values are read again. The scans and ranks still equal the general route's.
TEST(OverEvaluation, ScanRouteRecodesAKeyWhoseStatisticsLie) {
  const size_t n = 5 * 4 * BLOCK_LANES;
  Rows<int64_t> k;
  Rows<int64_t> x;
  // Before the last block the keys go 0, 119, 238 and so on. 7919 and 600 share no factor, so any
  // 600 rows in a row there hold all 600 keys, and each partition is scattered over the blocks
  // instead of lying in runs.
  for (size_t row = 0; row < n; ++row) {
    // The last block alone holds keys of 600 and more.
    k.push_back(static_cast<int64_t>(row >= n - BLOCK_LANES ? 600 + row % 50 : (row * 7919) % 600));
    x.push_back(row % 13 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(row % 1000) - 500));
  }
  const CellRef key = testing::int_fixture(testing::Fixture::For, k, {}, Kind::Int, true);
  const std::span<Cell* const> blocks = directory_children(key.get());
  ASSERT_GT(blocks.size(), 5u);
  // Only the last block is altered: ranges over the earlier blocks find statistics that hold, and
  // can fold rows before the mismatch turns up.
  Cell* last = blocks.back();
  // Checked before the word is overwritten, because the test proves something only if this block
  // really carries statistics.
  ASSERT_NE(last->attrs & HAS_STATS, 0);
  last->inline_words[3] = static_cast<uint64_t>(int64_t{610});  // its largest value is 649
  const Input input{{key, testing::int_fixture(testing::Fixture::Plain, x, {})}, {"k", "x"}, n};
  // The guard must be a named object: it resets the worker count in its destructor, and an unnamed
  // temporary would do so at the end of this statement.
  const testing::WorkersFor scope(5);
  for (int which = 0; which < 3; ++which) {
    Expr inner = which == 0   ? build_cum_sum_expr(col("x"))
                 : which == 1 ? build_shift_expr(col("x"), 1)
                              : build_rank_expr(col("x"), RankMethod::Ordinal, true);
    ExprList keys;
    keys.push_back(col("k"));
    // The scan count must still go up by one, so the route has to recover by itself; handing the
    // query to the general route would fail here.
    expect_route_as_general(build_over_expr(std::move(inner), std::move(keys)), input, OVER_ROUTE_SCAN,
                            &OverRouteCounts::scan, std::to_string(which));
  }
}

// The aggregate route reads keys and values block by block where they lie: Int keys of one set of
// block cuts, long-string keys (interned by the calling thread) of another, values of a third, and
// a literal key as long as the input. On 1 and 5 workers (ranges cutting blocks and partitions) it
// equals the general route for every input kind it takes.
TEST(OverEvaluation, AggregateRouteReadsIrregularBlocksWhereTheyLie) {
  const size_t n = 5000;
  std::mt19937_64 rng(17);
  Rows<int64_t> k;
  Rows<std::string> s;
  Rows<int64_t> x;
  Rows<double> f;
  Rows<std::string> t;
  for (size_t row = 0; row < n; ++row) {
    k.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 5)));
    // Four different strings: "short0" and "short1" stay under eight bytes, the two others exceed
    // it, so both lengths meet in the same column.
    s.push_back(std::string(row % 3 == 0 ? "a key longer than eight bytes" : "short") + std::to_string(rng() % 2));
    x.push_back(rng() % 6 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(rng() % 1000) - 500));
    // Multiples of 1/4 below 16 add up exactly in a double at this row count, so the sums do not
    // depend on the order in which the workers' parts are combined.
    f.push_back(static_cast<double>(rng() % 64) / 4.0);
    t.push_back(rng() % 5 == 0 ? std::nullopt : std::optional<std::string>("value " + std::to_string(rng() % 40)));
  }
  // Taken as block lengths, the cut lists put borders at 700, 2748 and 4248 for k, at 2048, 2053
  // and 4052 for s, at 33, 2081 and 4129 for x, and at 1000, 1001 and 3049 for t. No two columns
  // share one of these.
  const Input input{{testing::int_fixture(testing::Fixture::Dict, k, {700, 2048, 1500}),
                     testing::str_fixture(testing::Fixture::Views, s, {2048, 5, 1999}),
                     testing::int_fixture(testing::Fixture::Plain, x, {33, 2048, 2048}),
                     testing::float_rows_column(f), testing::str_fixture(testing::Fixture::Views, t, {1000, 1, 2048})},
                    {"k", "s", "x", "f", "t"},
                    n};
  const std::vector<std::pair<const char*, Expr (*)(Expr)>> aggregates = {
      {"sum", build_sum_expr}, {"mean", build_mean_expr}, {"first", build_first_expr},
      {"last", build_last_expr}, {"min", build_min_expr},  {"n_unique", build_n_unique_expr}};
  // The tables hold functions that build expressions rather than expressions, since each Over node
  // takes ownership of its inner expression and keys and every combination needs new ones.
  const std::vector<std::vector<Expr (*)()>> key_lists = {
      {[] { return col("k"); }},
      {[] { return col("s"); }, [] { return col("k"); }},
      {[] { return Expr(Expr::Lit{LitValue::of_str("a literal key of more than eight bytes")}); }, [] { return col("k"); }},
  };
  for (uint64_t workers : {1, 5}) {
    const testing::WorkersFor scope(workers);
    for (size_t list = 0; list < key_lists.size(); ++list) {
      for (const auto& [name, make] : aggregates) {
        for (const char* value : {"x", "f", "t"}) {
          const bool numeric_only = std::string_view(name) == "sum" || std::string_view(name) == "mean";
          // A string column has no sum or mean, and the helper requires both evaluations to
          // succeed. That leaves 16 of 18 pairs for each key list and worker count, 96 comparisons
          // in all.
          if (numeric_only && std::string_view(value) == "t") continue;
          ExprList keys;
          for (auto key : key_lists[list]) keys.push_back(key());
          const Expr over = build_over_expr(make(col(value)), std::move(keys));
          const std::string label = std::string(name) + "(" + value + ") keys " + std::to_string(list) + " workers " +
                                    std::to_string(workers);
          expect_route_as_general(over, input, OVER_ROUTE_AGGREGATE, &OverRouteCounts::aggregate, label);
        }
      }
    }
  }
}

// The evaluator walks its tree on an explicit stack: a tree at the 4,096-level limit of the builders
// runs on a 256 KiB stack.
TEST(WindowEvaluator, DeepTreesNeedNoDeepStack) {
  const Input input{{testing::int_rows_column(Kind::Int, {1, -2, 3})}, {"a"}, 3};
  Expr expr = col("a");
  // The column itself is the first level, so the loop adds 4,095 negations to reach 4,096.
  for (int level = 1; level < 4096; ++level) expr = build_neg_expr(std::move(expr));
  bool ok = false;
  // Only the evaluation runs on the small stack. The tree is built, and later destroyed, on the
  // test's own stack, and the result leaves through a plain bool that is checked outside.
  run_on_small_stack([&] { ok = eval(expr, input).ok(); }, 256 * 1024);
  EXPECT_TRUE(ok);
}

// --- The window sink ---------------------------------------------------------------------------------

// The columns cut into morsels of `morsel` rows, dealt to `workers` chunk lists round robin.
BlockVector<ChunkList> collected(const std::vector<CellRef>& columns, uint64_t morsel, uint64_t workers) {
  BlockVector<ChunkList> lists(workers);
  const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
  // With 5000 rows and morsels of 2048 the pieces hold 2048, 2048 and 904 rows. With 100 rows,
  // morsels of 30 and two lists, the first list gets pieces 0 and 2 and the second 1 and 3, so
  // reading list after list gives the wrong order; the index stored in each chunk tells its place.
  for (uint64_t start = 0, index = 0; start < rows; start += morsel, ++index) {
    TableChunk chunk{index, {}};
    for (const CellRef& column : columns) {
      chunk.cells.push_back(slice_column(column.get(), start, std::min(morsel, rows - start)));
    }
    lists[index % workers].push_back(std::move(chunk));
  }
  return lists;
}

WindowSinkSpec project_spec(const Input& input, std::vector<WindowColumn> columns, bool select_only) {
  WindowSinkSpec spec;
  // The kinds are stated in the spec because the chunk lists may be empty, as in the 0-row test,
  // and then hold no column to take a kind from.
  for (const CellRef& column : input.columns) spec.kinds.push_back(column->kind);
  spec.names = input.names;
  spec.stage_op = WindowStageProject{std::move(columns), select_only};
  spec.stage = 2;
  spec.stages = 3;
  return spec;
}

// Takes the vector by value so that the expressions can be moved out of it; callers give theirs up
// with std::move.
std::vector<WindowColumn> named(std::vector<std::pair<std::string, Expr>> exprs) {
  std::vector<WindowColumn> columns;
  for (auto& [name, expr] : exprs) columns.push_back({name, std::move(expr)});
  return columns;
}

TEST(WindowSink, WithColumnsReplacesInPlaceAndAppends) {
  std::mt19937_64 rng(7);
  const Input input = random_input(rng, 5000);
  std::vector<std::pair<std::string, Expr>> exprs;
  // b was a Float column and its replacement is Int, so the place must be kept although the kind
  // changes.
  exprs.emplace_back("b", build_cum_sum_expr(col("a")));
  exprs.emplace_back("new", build_shift_expr(col("a"), 1));
  exprs.emplace_back("new", build_diff_expr(col("a")));
  QueryContext ctx;
  Result<std::vector<CellRef>> out =
      eval_window_parallel(project_spec(input, named(std::move(exprs)), false), collected(input.columns, 2048, 3), ctx);
  ASSERT_TRUE(out.ok());
  // Three input columns plus one: b is replaced where it stands, and the two expressions called
  // new share a single column.
  ASSERT_EQ(out->size(), 4u);
  testing::expect_same_rows(input.columns[0].get(), (*out)[0].get(), "a kept");
  testing::expect_same_rows(eval(build_cum_sum_expr(col("a")), input)->get(), (*out)[1].get(), "b replaced");
  testing::expect_same_rows(input.columns[2].get(), (*out)[2].get(), "c kept");
  testing::expect_same_rows(eval(build_diff_expr(col("a")), input)->get(), (*out)[3].get(), "new holds the second");
  // New columns are cut at the first input column's blocks.
  EXPECT_EQ(chunk_lengths((*out)[3].get()), chunk_lengths((*out)[0].get()));
  EXPECT_EQ(ctx.stage.load(), 2u);
  EXPECT_EQ(ctx.stages.load(), 3u);
  // Progress counts expressions, and the first new counts although the second takes its place. The
  // filter test below shows that morsels are not the unit: its 6000 rows make three of them, yet
  // it ends at 1.
  EXPECT_EQ(ctx.blocks_done.load(), 3u);
  EXPECT_EQ(ctx.blocks_total.load(), 3u);
  EXPECT_EQ(ctx.rows_out.load(), 5000u);
}

TEST(WindowSink, SelectYieldsExactlyTheExpressions) {
  std::mt19937_64 rng(8);
  const Input input = random_input(rng, 100);
  std::vector<std::pair<std::string, Expr>> exprs;
  exprs.emplace_back("r", build_rank_expr(col("b"), RankMethod::Dense, true));
  exprs.emplace_back("a", col("a"));
  QueryContext ctx;
  Result<std::vector<CellRef>> out =
      eval_window_parallel(project_spec(input, named(std::move(exprs)), true), collected(input.columns, 30, 2), ctx);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 2u);
  testing::expect_same_rows(eval(build_rank_expr(col("b"), RankMethod::Dense, true), input)->get(), (*out)[0].get(), "r");
  testing::expect_same_rows(input.columns[0].get(), (*out)[1].get(), "a");
  // No expressions: nothing out, rows still counted.
  QueryContext none;
  Result<std::vector<CellRef>> empty = eval_window_parallel(project_spec(input, {}, true), collected(input.columns, 30, 2), none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(none.rows_out.load(), 100u);
}

// Over an emptied input a literal and a window result both come back as 0-row columns.
TEST(WindowSink, ZeroRowInputGivesZeroRowColumns) {
  const Input input{{testing::int_rows_column(Kind::Int, {})}, {"a"}, 0};
  std::vector<std::pair<std::string, Expr>> exprs;
  exprs.emplace_back("one", lit_int(1));
  exprs.emplace_back("s", build_cum_sum_expr(col("a")));
  exprs.emplace_back("total", build_sum_expr(col("a")));
  QueryContext ctx;
  Result<std::vector<CellRef>> out =
      eval_window_parallel(project_spec(input, named(std::move(exprs)), false), BlockVector<ChunkList>(2), ctx);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 4u);
  // A literal and a sum each evaluate to one lane even over no rows, so the sink has to bring them
  // to the table's length, here 0, instead of passing that lane on.
  for (const CellRef& column : *out) EXPECT_EQ(column->lanes, 0u);
  EXPECT_EQ((*out)[1]->kind, Kind::Int);
}

TEST(WindowSink, CancelBeforeTheFirstExpression) {
  const Input input{{testing::int_rows_column(Kind::Int, {1, 2})}, {"a"}, 2};
  std::vector<std::pair<std::string, Expr>> exprs;
  exprs.emplace_back("s", build_cum_sum_expr(col("a")));
  QueryContext ctx;
  ctx.cancel.store(1);
  Result<std::vector<CellRef>> out =
      eval_window_parallel(project_spec(input, named(std::move(exprs)), false), collected(input.columns, 2, 1), ctx);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "query cancelled");
  // An untouched count shows that the query stopped before its only expression was finished.
  EXPECT_EQ(ctx.blocks_done.load(), 0u);
}

WindowSinkSpec filter_spec(const Input& input, Expr predicate) {
  WindowSinkSpec spec;
  for (const CellRef& column : input.columns) spec.kinds.push_back(column->kind);
  spec.names = input.names;
  spec.stage_op = WindowStageFilter{std::move(predicate)};
  return spec;
}

TEST(WindowSink, FilterIsTheSameOnOneAndEightWorkers) {
  std::mt19937_64 rng(9);
  Input input = random_input(rng, 6000);
  // Five columns: the three of the input and two more.
  input.columns.push_back(testing::str_column(std::vector<std::optional<std::string>>(6000, "text")));
  input.columns.push_back(eval(build_cum_sum_expr(col("a")), input).value());
  input.names.push_back("s");
  input.names.push_back("t");
  // A function, because each spec takes over its predicate and the loops need a new one every
  // time.
  const auto predicate = [] { return build_gt_expr(build_cum_sum_expr(col("a")), lit_int(0)); };
  // With one column there are fewer columns than workers in two of the three runs; with five there
  // are more columns than workers in two. The predicate reads a, which comes first and so survives
  // the narrowing.
  for (size_t width : {size_t{1}, size_t{5}}) {
    Input narrowed = input;
    narrowed.columns.resize(width);
    narrowed.names.resize(width);
    std::vector<std::vector<CellRef>> results;
    for (uint64_t workers : {1, 2, 8}) {
      QueryContext ctx;
      Result<std::vector<CellRef>> out =
          eval_window_parallel_on(filter_spec(narrowed, predicate()), collected(narrowed.columns, 2048, 4), ctx, workers);
      ASSERT_TRUE(out.ok());
      ASSERT_EQ(out->size(), width);
      EXPECT_EQ(ctx.blocks_done.load(), 1u);
      // Counts the rows that the filter keeps, not the 6000 that went in.
      EXPECT_EQ(ctx.rows_out.load(), (*out)[0]->lanes);
      results.push_back(std::move(out).value());
    }
    const CellRef mask = eval(predicate(), narrowed).value();
    for (size_t column = 0; column < width; ++column) {
      const CellRef expected = filter_column(narrowed.columns[column].get(), mask.get()).value();
      // All three worker counts are held against one mask applied by the plain filter kernel, so
      // they also agree with each other.
      for (const auto& result : results) testing::expect_same_rows(expected.get(), result[column].get(), "filter");
    }
  }
}

TEST(WindowSink, FilterErrorsAndEmptyTables) {
  const Input input{{testing::int_rows_column(Kind::Int, {1, 2, 3})}, {"a"}, 3};
  QueryContext ctx;
  Result<std::vector<CellRef>> not_bool =
      eval_window_parallel(filter_spec(input, build_cum_sum_expr(col("a"))), collected(input.columns, 3, 1), ctx);
  ASSERT_FALSE(not_bool.ok());
  EXPECT_EQ(not_bool.error().to_string(), "type mismatch");
  // The predicate compares the sum 6 with the minimum 1, which is true but only one lane long. A
  // filter does not stretch it over the 3 rows; it must refuse it.
  Result<std::vector<CellRef>> one_row = eval_window_parallel(
      filter_spec(input, build_gt_expr(build_sum_expr(col("a")), build_min_expr(col("a")))), collected(input.columns, 3, 1), ctx);
  ASSERT_FALSE(one_row.ok());
  EXPECT_EQ(one_row.error().to_string(), "shape mismatch");
  // No columns: the predicate is evaluated and nothing comes back.
  const Input none{{}, {}, 0};
  Result<std::vector<CellRef>> empty =
      eval_window_parallel(filter_spec(none, Expr::Lit{LitValue::of_bool(true)}), BlockVector<ChunkList>(1), ctx);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tarvik
