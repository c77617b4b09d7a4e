// Shared subplans: collecting them with the columns their scans read, substituting their tables,
// and running each once per execution.
#include <gtest/gtest.h>

#include "builder.h"
#include "exec/mod.h"
#include "flatten.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "pipeline/execute.h"
#include "plan/builders.h"
#include "plan_samples.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using samples::expr_list;
using samples::schema_of;
using testing::counting_column;

// The schema shared_scan_projected gives a scan by default. Its order stands behind the expected
// lists: a table narrowed to b and c has b first, even where a scan asks for c before b.
const Schema ABC_INTS = schema_of({{"a", Kind::Int}, {"b", Kind::Int}, {"c", Kind::Int}});

std::shared_ptr<const Plan> subplan_of(Plan plan) { return std::make_shared<const Plan>(std::move(plan)); }

// A shared scan of the subplan under the given id. The projection has three distinct forms:
// nullopt (also written {}) reads the whole schema, {{}} is a present but empty list that names no
// column, and {{"c", "b"}} names two. make_scan is given only the source and schema, so the
// projection is set on the node afterwards.
Plan shared_scan_projected(uint64_t id, std::shared_ptr<const Plan> subplan, std::optional<std::vector<std::string>> projection,
                 const Schema& schema = ABC_INTS) {
  Plan scan = make_scan(ScanSource{ScanSource::Shared{id, std::move(subplan)}}, schema);
  std::get<Plan::Scan>(scan.node).projection = std::move(projection);
  return scan;
}

Plan inner_join_on_b(Plan left, Plan right) {
  return Plan(Plan::Join{box_plan(std::move(left)), box_plan(std::move(right)), {{"b", "b"}}, JoinKind::Inner});
}

Plan union_of_two(Plan first, Plan second) {
  // The inputs are pushed one by one because a braced list would copy the plans instead of moving
  // them.
  std::vector<Plan> inputs;
  inputs.push_back(std::move(first));
  inputs.push_back(std::move(second));
  return Plan(Plan::Union{std::move(inputs)});
}

std::vector<std::string> needed_names(const SharedSubplanUse& use) { return {use.needed.names.begin(), use.needed.names.end()}; }

TEST(SharedSubplans, CollectionGathersTheColumnsEveryScanReads) {
  // Two separate objects of equal content are used under one id, so the address check below can
  // tell which join input supplied the entry.
  const auto left_subplan = subplan_of(samples::scan_of(ABC_INTS));
  const auto right_subplan = subplan_of(samples::scan_of(ABC_INTS));
  {
    SCOPED_TRACE("both join inputs give one entry, taken from the left");
    SharedSubplanMap uses;
    collect_shared_subplans(inner_join_on_b(shared_scan_projected(7, left_subplan, {{"b"}}), shared_scan_projected(7, right_subplan, {{"c", "b"}})),
                            uses);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses.at(7).subplan, left_subplan);
    EXPECT_FALSE(uses.at(7).needed.all);
    EXPECT_EQ(needed_names(uses.at(7)), (std::vector<std::string>{"b", "c"}));
  }
  // Both orders are tried because the merge has two cases. With the unprojected scan first, a
  // later list must not narrow the entry; with it second, the b already gathered must be dropped,
  // leaving names empty.
  for (bool unprojected_first : {true, false}) {
    SCOPED_TRACE("a scan without a projection reads all");
    SharedSubplanMap uses;
    Plan all = shared_scan_projected(7, left_subplan, std::nullopt);
    Plan some = shared_scan_projected(7, left_subplan, {{"b"}});
    collect_shared_subplans(unprojected_first ? inner_join_on_b(std::move(all), std::move(some)) : inner_join_on_b(std::move(some), std::move(all)),
                            uses);
    EXPECT_TRUE(uses.at(7).needed.all);
    EXPECT_TRUE(uses.at(7).needed.names.empty());
  }
  {
    SCOPED_TRACE("distinct ids under a union and a filter; other scans add nothing");
    SharedSubplanMap uses;
    // The filter reads column a, yet entry 1 ends with no names: what counts is the projection of
    // the shared scan itself, here an empty list, not the columns that operators above it use. An
    // empty list still makes an entry, so the map has two.
    Plan first = Plan(Plan::Filter{box_plan(shared_scan_projected(1, left_subplan, {{}})),
                                   build_gt_expr(Expr(Expr::Col{"a"}), Expr(Expr::Lit{LitValue::of_int(0)}))});
    collect_shared_subplans(union_of_two(std::move(first), shared_scan_projected(2, right_subplan, {{"a"}})), uses);
    EXPECT_EQ(uses.size(), 2u);
    EXPECT_TRUE(uses.at(1).needed.names.empty());
    EXPECT_EQ(needed_names(uses.at(2)), (std::vector<std::string>{"a"}));
    SharedSubplanMap none;
    collect_shared_subplans(samples::scan_of(ABC_INTS), none);
    EXPECT_TRUE(none.empty());
  }
}

CellRef abc_table(uint64_t rows) {
  // The columns count from 0, so a row's value in a, b or c is its row number; later tests
  // recognise rows by this. The ASSERT macros need a void function, hence the EXPECT before the
  // value is taken.
  KernelResult<CellRef> table = table_from_columns({"a", "b", "c"}, {counting_column(rows), counting_column(rows), counting_column(rows)});
  EXPECT_TRUE(table.ok());
  return std::move(table).value();
}

TEST(SharedSubplans, SubstitutionKeepsEachScansProjectionPredicateAndLimit) {
  const CellRef table = abc_table(10);
  const Schema stored = schema_of({{"b", Kind::Int}, {"c", Kind::Int}});
  MaterializedSubplanMap tables;
  tables.emplace(7, MaterializedSubplan{table, stored});
  Plan scan = shared_scan_projected(7, subplan_of(samples::scan_of(ABC_INTS)), {{"c"}});
  auto& node = std::get<Plan::Scan>(scan.node);
  // Only the left scan gets a predicate and a limit. The right one has the same id but neither of
  // them, which shows that they stay with their scan and do not spread through the shared entry.
  node.predicate = build_gt_expr(Expr(Expr::Col{"c"}), Expr(Expr::Lit{LitValue::of_int(3)}));
  node.limit = 5;
  // Read after the map has taken its own reference, so the rise of exactly two below is one
  // reference for each substituted scan.
  const uint32_t references = table->refcount.load();
  Plan substituted = substitute_shared_subplans(inner_join_on_b(std::move(scan), shared_scan_projected(7, subplan_of(samples::scan_of(ABC_INTS)), {{"b"}})),
                                                tables);
  const auto& left = std::get<Plan::Scan>(std::get<Plan::Join>(substituted.node).left->node);
  const auto& right = std::get<Plan::Scan>(std::get<Plan::Join>(substituted.node).right->node);
  EXPECT_EQ(std::get<ScanSource::Table>(left.source.source).table.get(), table.get());
  EXPECT_EQ(std::get<ScanSource::Table>(right.source.source).table.get(), table.get());
  EXPECT_EQ(table->refcount.load(), references + 2);
  EXPECT_EQ(samples::field_list(left.schema), "b:Int, c:Int");
  EXPECT_EQ(left.projection, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(left.predicate.has_value());
  EXPECT_EQ(left.limit, 5u);
  EXPECT_EQ(right.projection, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(right.limit.has_value());

  EXPECT_EQ(stop_message([&] { (void)substitute_shared_subplans(shared_scan_projected(8, subplan_of(samples::scan_of(ABC_INTS)), {}), tables); }),
            "no entry found for key");
}

// Counts the shared subplans run, keeps the names of the last table, and cancels the context after
// each run when asked to.
struct Runs {
  // The state is static because run is passed on as a function without an object. It outlives a
  // test, so reset has to come before each use, or the count of an earlier test would carry over.
  static inline int count = 0;
  static inline bool cancel_after = false;
  static inline std::vector<std::string> last_names;
  static Result<CellRef> run(const Plan& plan, QueryContext& context) {
    ++count;
    Result<CellRef> table = execute_plan(plan, context);
    if (table) last_names = table_column_names(table->get());
    // Set only once this run has its own result, so the flag cannot fail this run, only work done
    // later under the same context.
    if (cancel_after) context.cancel.store(1);
    return table;
  }
  static void reset(bool cancel) {
    count = 0;
    cancel_after = cancel;
    last_names.clear();
  }
};

Plan table_scan_of(const CellRef& table) { return make_scan(ScanSource{ScanSource::Table{table}}, ABC_INTS); }

TEST(SharedSubplans, EachRunsOnceOverTheColumnsItsScansRead) {
  const CellRef table = abc_table(5000);
  // The subplan offers a, b and c while both scans of it ask for b alone. A last table of just b
  // shows that the narrowing is part of the plan handed to run, not something left to the scans.
  const auto subplan = subplan_of(table_scan_of(table));
  QueryContext context;
  Runs::reset(false);
  Result<std::optional<Plan>> substituted =
      materialize_shared_subplans(union_of_two(shared_scan_projected(7, subplan, {{"b"}}), shared_scan_projected(7, subplan, {{"b"}})), context,
                                  Runs::run);
  ASSERT_TRUE(substituted.ok());
  ASSERT_TRUE(substituted->has_value());
  EXPECT_EQ(Runs::count, 1);
  EXPECT_EQ(Runs::last_names, (std::vector<std::string>{"b"}));
  SharedSubplanMap left;
  collect_shared_subplans(**substituted, left);
  EXPECT_TRUE(left.empty());

  // Projections [b] and [c, b] read one table of b and c, in the subplan's order.
  Runs::reset(false);
  ASSERT_TRUE(materialize_shared_subplans(inner_join_on_b(shared_scan_projected(7, subplan, {{"b"}}), shared_scan_projected(7, subplan, {{"c", "b"}})),
                                          context, Runs::run)
                  .ok());
  EXPECT_EQ(Runs::count, 1);
  EXPECT_EQ(Runs::last_names, (std::vector<std::string>{"b", "c"}));

  // A plan without shared scans is left alone.
  Runs::reset(false);
  Result<std::optional<Plan>> untouched = materialize_shared_subplans(table_scan_of(table), context, Runs::run);
  ASSERT_TRUE(untouched.ok());
  EXPECT_FALSE(untouched->has_value());
  EXPECT_EQ(Runs::count, 0);
}

TEST(SharedSubplans, ACancelBetweenTwoRunsStopsTheNext) {
  const CellRef table = abc_table(100);
  QueryContext context;
  Runs::reset(true);
  // Two ids make two entries and so two runs to come between. Two scans of one id would share a
  // single run and leave no second one for the flag to meet.
  Result<std::optional<Plan>> stopped = materialize_shared_subplans(
      union_of_two(shared_scan_projected(1, subplan_of(table_scan_of(table)), {{"a"}}), shared_scan_projected(2, subplan_of(table_scan_of(table)), {{"a"}})),
      context, Runs::run);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().to_string(), "query cancelled");
  EXPECT_EQ(Runs::count, 2);
}

TEST(SharedSubplans, ExecutionSubstitutesTheTablesAndKeepsRowCounts) {
  const CellRef table = abc_table(5000);
  // The subplan keeps rows a < 100; one scan reads b with a limit, the other c.
  const auto subplan = subplan_of(Plan(Plan::Filter{box_plan(table_scan_of(table)),
                                                    build_lt_expr(Expr(Expr::Col{"a"}), Expr(Expr::Lit{LitValue::of_int(100)}))}));
  Plan limited = shared_scan_projected(7, subplan, {{"b"}});
  // The limit belongs to this scan alone. The other scan of id 7 must still see 100 rows, so the
  // shared table cannot be cut to 10.
  std::get<Plan::Scan>(limited.node).limit = 10;
  Plan plan = union_of_two(std::move(limited), Plan(Plan::Select{box_plan(shared_scan_projected(7, subplan, {{"c"}})),
                                                             expr_list(build_alias_expr(Expr(Expr::Col{"c"}), "b"))}));
  QueryContext context;
  Result<CellRef> result = execute_plan(plan, context);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(table_column_names(result->get()), (std::vector<std::string>{"b"}));
  FlatInts values = flatten_vector_ints(table_column_by_name(result->get(), "b"));
  // The limited scan gives 10 rows (0 to 9), then the other input gives 100 (0 to 99): index 9 is
  // the last of the first input, index 10 starts again at 0 and index 109 holds 99.
  ASSERT_EQ(values.values.size(), 110u);
  EXPECT_EQ(values.values[9], 9);
  EXPECT_EQ(values.values[10], 0);
  EXPECT_EQ(values.values[109], 99);
  // Rows out: the subplan's 100 once, then 10 and 100 from the union's inputs and 110 from the union.
  EXPECT_EQ(context.rows_out.load(), 320u);

  // A subplan read only for its row count still yields its rows.
  Plan counted = Plan(Plan::Select{box_plan(shared_scan_projected(7, subplan, {{}})),
                                   expr_list(build_alias_expr(Expr(Expr::Lit{LitValue::of_int(1)}), "one"))});
  // The scan names no column and the select computes a literal, so the 100 must arrive as a row
  // count and not as the length of a column that was read.
  Result<CellRef> ones = execute_plan(counted, context);
  ASSERT_TRUE(ones.ok());
  EXPECT_EQ(table_row_count(ones->get()), 100u);
}

TEST(SharedSubplans, ProjectionsOverWholeColumns) {
  NamedColumns input{{counting_column(3), counting_column(3)}, {"a", "b"}};
  // Without a projection the input passes through as the same cells, not as copies; the address of
  // the second column shows it.
  Result<NamedColumns> unchanged = eval_projection_over_table(input, 3, std::nullopt);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->columns[1].get(), input.columns[1].get());
  const Schema ab = schema_of({{"a", Kind::Int}, {"b", Kind::Int}});
  std::vector<NamedProgram> projection;
  projection.push_back({"b2", compile_programs(Expr(Expr::Col{"b"}), ab).value()});
  projection.push_back({"seven", compile_programs(Expr(Expr::Lit{LitValue::of_int(7)}), ab).value()});
  Result<NamedColumns> projected = eval_projection_over_table(input, 3, projection);
  ASSERT_TRUE(projected.ok());
  EXPECT_EQ(projected->names, (std::vector<std::string>{"b2", "seven"}));
  FlatInts sevens = flatten_vector_ints(projected->columns[1].get());
  EXPECT_EQ(std::vector<int64_t>(sevens.values.begin(), sevens.values.end()), (std::vector<int64_t>{7, 7, 7}));
  // A table without columns still knows its rows.
  Result<NamedColumns> from_nothing = eval_projection_over_table(NamedColumns{}, 4, std::vector<NamedProgram>{
      NamedProgram{"seven", compile_programs(Expr(Expr::Lit{LitValue::of_int(7)}), {}).value()}});
  ASSERT_TRUE(from_nothing.ok());
  EXPECT_EQ(from_nothing->columns[0]->lanes, 4u);
  // An empty list is not the same as nullopt: it yields no columns, where nullopt above yields the
  // input.
  Result<NamedColumns> empty = eval_projection_over_table(input, 3, std::vector<NamedProgram>{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->columns.empty());
}

}  // namespace
}  // namespace tarvik
