// The pipeline's pieces below the Python surface: segments, the stage step, the table source, the
// worker body's cancellation and error order, vector lane access and program compilation.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "builder.h"
#include "encode_str.h"
#include "exec/prog.h"
#include "flatten.h"
#include "kernel_columns.h"
#include "kernels/table.h"
#include "pipeline/driver.h"
#include "pipeline/eval.h"
#include "pipeline/execute.h"
#include "pipeline/segments.h"
#include "pipeline/source/table.h"
#include "pipeline/step.h"
#include "pipeline/worker.h"
#include "plan/builders.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::counting_column;
using testing::int_values_of;
using testing::table_from;

// --- Fixtures -------------------------------------------------------------------------------------

// A Directory over Int leaves of the given sizes, numbered on from 0.
CellRef counting_leaves(const std::vector<uint64_t>& sizes) {
  std::vector<Cell*> leaves;
  // Each leaf starts where the one before it ended: sizes {1000, 1000, 1000} give leaves starting
  // at 0, 1000 and 2000. Every row thus holds its own row number, and a lost, doubled or moved row
  // shows up in the values.
  int64_t next = 0;
  uint64_t total = 0;
  for (uint64_t size : sizes) {
    // detach gives up the CellRef's ownership, so the temporary does not release the leaf when the
    // statement ends; the raw pointers then go into the directory, which is adopted as one cell.
    leaves.push_back(counting_column(size, next).detach());
    next += static_cast<int64_t>(size);
    total += size;
  }
  return CellRef::adopt(make_directory(Kind::Int, leaves, total, false));
}

// The row count comes from the column's lanes and no selection is set, so all rows count as
// present.
Batch column_batch(const CellRef& column) {
  Batch batch;
  batch.rows = column->lanes;
  batch.columns.emplace_back(ColumnRef::of_cell(column));
  return batch;
}

// The column is materialised through the batch's selection, so the values returned are those of
// the rows still carried, not of every lane stored.
std::vector<int64_t> batch_values(const Batch& batch, size_t column = 0) {
  Result<CellRef> cell = materialise_batch_column(batch.columns.at(column), batch.selection);
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_TRUE(cell.ok());
  return int_values_of(cell->get());
}

const Schema INT_A = {{"a", Kind::Int}};

Expr compare(std::string name, CmpOp op, int64_t value) {
  return Expr(Expr::Cmp{op, box_expr(Expr::Col{std::move(name)}), box_expr(Expr::Lit{LitValue::of_int(value)})});
}

// A failed compile is reported at the EXPECT, so tests that want the compile error call
// compile_programs themselves.
Program program_for(const Expr& expr, const Schema& schema = INT_A) {
  KernelResult<Program> program = compile_programs(expr, schema);
  EXPECT_TRUE(program.ok());
  return std::move(program).value();
}

MapStep filter_step(const Expr& predicate) { return MapStep{MapStep::Filter{program_for(predicate)}}; }

// --- Segments ----------------------------------------------------------------------------------------

Stage map_stage() {
  Stage::Map map;
  // Each call compiles its own filter, so a stage can be moved into a list without touching
  // another.
  map.steps.push_back(filter_step(compare("a", CmpOp::Gt, 1)));
  return Stage{std::move(map)};
}

TEST(Segments, CutAtEverySinkAndEndWithOnePlainCollect) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer, so a case builds its stages only when its
    // turn comes in the loop.
    std::vector<Stage> (*stages)();
    std::vector<uint8_t> kinds;
    // Counts the map items that each segment runs ahead of its sink, in the order of kinds. Both
    // lists therefore have one entry per segment.
    std::vector<size_t> map_items;
  };
  const Case cases[] = {
      {"empty", [] { return std::vector<Stage>{}; }, {31}, {0}},
      {"maps only",
       [] {
         std::vector<Stage> stages;
         stages.push_back(map_stage());
         return stages;
       },
       {31},
       {1}},
      {"sort then slice is one top-k segment",
       [] {
         // The slice gets no segment of its own when it directly follows the sort: three stages
         // give {34, 31}, and the map stage belongs to the first of the two.
         std::vector<Stage> stages;
         stages.push_back(map_stage());
         stages.push_back(Stage{Stage::Sort{{{"a", false}}}});
         stages.push_back(Stage{Stage::Slice{2, 5}});
         return stages;
       },
       {34, 31},
       {1, 0}},
      {"slice then sort",
       [] {
         // In this order the two must not be merged: slicing first chooses rows by their input
         // position, while a top-k chooses them by sorted position. Hence three segments, none
         // with map items.
         std::vector<Stage> stages;
         stages.push_back(Stage{Stage::Slice{2, 5}});
         stages.push_back(Stage{Stage::Sort{{{"a", true}}}});
         return stages;
       },
       {35, 34, 31},
       {0, 0, 0}},
      {"two sinks in a row, then maps",
       [] {
         // The first map goes with the Group segment, nothing stands between Group and Aggregate,
         // and the last map falls to the closing segment, which gives {1, 0, 1}.
         std::vector<Stage> stages;
         stages.push_back(map_stage());
         stages.push_back(Stage{Stage::Group{}});
         stages.push_back(Stage{Stage::Aggregate{}});
         stages.push_back(map_stage());
         return stages;
       },
       {32, 33, 31},
       {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PipelineSegment> segments = group_into_segments(c.stages());
    std::vector<uint8_t> kinds;
    std::vector<size_t> items;
    for (const PipelineSegment& segment : segments) {
      kinds.push_back(segment.kind);
      items.push_back(segment.map_items.size());
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(items, c.map_items);
  }
  // Checks that the merged slice keeps its two numbers in order, as 3 and 7. The stage list is
  // reused below, so grouping must leave it intact.
  std::vector<Stage> stages;
  stages.push_back(Stage{Stage::Sort{{{"a", false}}}});
  stages.push_back(Stage{Stage::Slice{3, 7}});
  const std::vector<PipelineSegment> top_k = group_into_segments(stages);
  const auto& sort = std::get<PipelineSegment::SortPayload>(top_k[0].payload);
  ASSERT_TRUE(sort.slice.has_value());
  EXPECT_EQ(sort.slice->first, 3u);
  EXPECT_EQ(sort.slice->second, 7u);
  // With the slice removed, the same sort must carry no slice, which is what tells a full sort
  // from a top-k.
  stages.pop_back();
  EXPECT_FALSE(std::get<PipelineSegment::SortPayload>(group_into_segments(stages)[0].payload).slice.has_value());
}

// --- Stage step --------------------------------------------------------------------------------------

TEST(StageStep, EdgeCases) {
  {
    SCOPED_TRACE("a zero-row batch is untouched, even with a spent budget and map steps");
    StepContext context;
    context.has_limit = true;
    context.map_steps.push_back({filter_step(compare("a", CmpOp::Gt, 1))});
    context.input_names = {"a"};
    Result<Batch> out = stage_step(column_batch(counting_column(0)), context);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rows, 0u);
    // Still holding a ColumnRef means that the input column was passed on and not replaced by a
    // computed one.
    EXPECT_TRUE(std::holds_alternative<ColumnRef>(out->columns[0]));
  }
  {
    SCOPED_TRACE("nothing to do leaves the batch as it is");
    // A fresh context has no limit, predicates or map steps, so the batch comes back with all 10
    // rows, no selection and its column still held by reference.
    StepContext context;
    Result<Batch> out = stage_step(column_batch(counting_column(10)), context);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rows, 10u);
    EXPECT_FALSE(out->selection.has_value());
    EXPECT_TRUE(std::holds_alternative<ColumnRef>(out->columns[0]));
  }
  {
    SCOPED_TRACE("limit 5 cuts the first batch and empties the next");
    StepContext context;
    context.has_limit = true;
    context.limit = 5;
    // Starting at 100 keeps values and row numbers apart, so the check proves that the first five
    // rows are kept. The context holds the remaining budget, 5 before this call and 0 after it,
    // and that is why the second batch comes out empty.
    Result<Batch> first = stage_step(column_batch(counting_column(2048, 100)), context);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(batch_values(*first), (std::vector<int64_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(context.limit.load(), 0u);
    EXPECT_TRUE(context.budget_spent());
    Result<Batch> second = stage_step(column_batch(counting_column(2048)), context);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->rows, 0u);
  }
  {
    SCOPED_TRACE("limit 5000 over batches of 2048");
    StepContext context;
    context.has_limit = true;
    context.limit = 5000;
    std::vector<uint64_t> rows;
    // The same context serves all four batches, and each takes what it can from the budget: 2048,
    // 2048, then 5000 - 4096 = 904, then 0.
    for (int batch = 0; batch < 4; ++batch) rows.push_back(stage_step(column_batch(counting_column(2048)), context)->rows);
    EXPECT_EQ(rows, (std::vector<uint64_t>{2048, 2048, 904, 0}));
  }
  {
    SCOPED_TRACE("predicates dropping every row leave no rows and no selection, budget untouched");
    // The values run from 0 to 9, so a > 100 passes none. Compaction must make no difference here:
    // an empty selection is not left on the batch, and rows is 0 in both modes.
    for (bool compact : {true, false}) {
      StepContext context;
      context.predicates.push_back(program_for(compare("a", CmpOp::Gt, 100)));
      context.compact = compact;
      Result<Batch> out = stage_step(column_batch(counting_column(10)), context);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(out->rows, 0u);
      EXPECT_FALSE(out->selection.has_value());
    }
  }
  {
    SCOPED_TRACE("without compaction the passing rows are a selection");
    StepContext context;
    context.compact = false;
    // Rows 3 and 7 pass every one of these predicates.
    for (int64_t value : {0, 1, 2, 4, 5, 6, 8, 9}) context.predicates.push_back(program_for(compare("a", CmpOp::Ne, value)));
    Result<Batch> out = stage_step(column_batch(counting_column(10)), context);
    ASSERT_TRUE(out.ok());
    // rows still counts the 10 stored lanes when a selection is set; carried_rows gives the 2 that
    // passed. Code that needs the number of live rows must not read rows alone.
    EXPECT_EQ(out->rows, 10u);
    ASSERT_TRUE(out->selection.has_value());
    EXPECT_EQ(std::vector<uint32_t>(out->selection->begin(), out->selection->end()), (std::vector<uint32_t>{3, 7}));
    EXPECT_EQ(out->carried_rows(), 2u);
  }
  {
    SCOPED_TRACE("a map-step filter keeping nothing skips the later steps; names stay per batch");
    StepContext context;
    context.input_names = {"a"};
    std::vector<MapStep> steps;
    steps.push_back(filter_step(compare("a", CmpOp::Gt, 100)));
    MapStep::Columns added;
    added.programs.push_back({"b", program_for(compare("a", CmpOp::Lt, 3))});
    steps.push_back(MapStep{std::move(added)});
    context.map_steps.push_back(std::move(steps));
    // The values 0..9 all fail a > 100, so the step that would add "b" never runs and the batch
    // keeps a single column.
    Result<Batch> out = stage_step(column_batch(counting_column(10)), context);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rows, 0u);
    EXPECT_EQ(out->columns.size(), 1u);
    // Same context, other outcome: of 0..199 the rows 101..199 pass, which is 99, and the later
    // step now adds its column.
    Result<Batch> again = stage_step(column_batch(counting_column(200)), context);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->rows, 99u);
    EXPECT_EQ(again->columns.size(), 2u);
    // The context is shared by all batches, so the name "b" must not be added to it: the next
    // batch would start with a name that has no column yet.
    EXPECT_EQ(context.input_names, std::vector<std::string>{"a"});
  }
}

// --- Table source ------------------------------------------------------------------------------------

std::vector<uint64_t> morsel_rows(TableSource& source) {
  std::vector<uint64_t> rows;
  // Reading uses a morsel up, so this helper can run once per source, and checks that need unread
  // morsels must come before it.
  for (uint64_t morsel = 0; morsel < source.morsel_count(); ++morsel) rows.push_back(source.read_morsel(morsel)->rows);
  return rows;
}

TEST(TableSource, CutsTablesIntoMorsels) {
  struct Case {
    const char* name;
    std::vector<CellRef> tables;
    std::vector<uint64_t> rows;
    // The index of the first morsel of each table that has rows. A table of 3000 rows fills
    // morsels 0 and 1, so the next one starts at 2; an empty table has no entry. Morsels do not
    // span tables, hence 952 and 100 rather than 1052.
    std::vector<uint64_t> starts;
  };
  const Case cases[] = {
      {"5000 rows", {table_from({"a"}, {counting_column(5000)})}, {2048, 2048, 904}, {0}},
      {"4096 rows", {table_from({"a"}, {counting_column(4096)})}, {2048, 2048}, {0}},
      {"two tables", {table_from({"a"}, {counting_column(3000)}), table_from({"a"}, {counting_column(100)})}, {2048, 952, 100}, {0, 2}},
      {"an empty table adds nothing", {table_from({"a"}, {counting_column(0)}), table_from({"a"}, {counting_column(5)})}, {5}, {0}},
      {"1000-lane leaves are re-cut", {table_from({"a"}, {counting_leaves({1000, 1000, 1000})})}, {2048, 952}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<TableSource>> source = build_table_source(c.tables, {"a"});
    ASSERT_TRUE(source.ok());
    EXPECT_EQ((*source)->table_starts(), c.starts);
    EXPECT_EQ(morsel_rows(**source), c.rows);
  }
  // Re-cut leaves keep their values in row order.
  Result<std::unique_ptr<TableSource>> recut = build_table_source({table_from({"a"}, {counting_leaves({1000, 1000, 1000})})}, {"a"});
  // Morsel 1 covers rows 2048 to 2999, all from the third leaf, while morsel 0 has to join the
  // first two leaves with the first 48 rows of the third.
  Batch second = (*recut)->read_morsel(1).value();
  const std::vector<int64_t> values = batch_values(second);
  EXPECT_EQ(values.front(), 2048);
  EXPECT_EQ(values.back(), 2999);

  // A constant column is re-cut into one cell per morsel.
  IntBuilder constant = new_int_builder(Kind::Int);
  for (int row = 0; row < 5000; ++row) constant.push(7);
  Result<std::unique_ptr<TableSource>> constants =
      build_table_source({table_from({"c"}, {build_int_vector(std::move(constant))})}, {"c"});
  ASSERT_TRUE(constants.ok());
  EXPECT_EQ(morsel_rows(**constants), (std::vector<uint64_t>{2048, 2048, 904}));

  // Selecting no column keeps the table's rows: a scan read only for its row count.
  Result<std::unique_ptr<TableSource>> none = build_table_source({table_from({"a"}, {counting_column(5)})}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(morsel_rows(**none), (std::vector<uint64_t>{5}));
  // With no column selected, index 0 names nothing; both questions must still answer, with no
  // range and not sorted, instead of failing.
  EXPECT_FALSE((*none)->column_range(0).has_value());
  EXPECT_FALSE((*none)->is_sorted_by(0));
}

TEST(TableSource, LongColumnsOfEitherLayoutEachKeepTheirRows) {
  // Enough blocks between the columns that their layouts are tested together: one column of
  // morsel-length blocks, one of shorter leaves that is re-cut, one of morsel-length blocks with a
  // short one in the middle, selected out of table order.
  constexpr uint64_t MORSELS = 2100;
  constexpr uint64_t ROWS = MORSELS * BLOCK_LANES;
  // The middle leaf is one lane short and a leaf of one lane at the end makes up for it, so the
  // total equals that of the other columns. Up to the middle, leaves and morsels line up; from
  // there each morsel takes its last lane from the next leaf.
  std::vector<uint64_t> broken(MORSELS, BLOCK_LANES);
  broken[MORSELS / 2] = BLOCK_LANES - 1;
  broken.push_back(1);
  const CellRef table = table_from({"a", "b", "c"}, {counting_leaves(std::vector<uint64_t>(MORSELS, BLOCK_LANES)),
                                                     counting_leaves(std::vector<uint64_t>(2 * MORSELS, BLOCK_LANES / 2)),
                                                     counting_leaves(broken)});
  Result<std::unique_ptr<TableSource>> source = build_table_source({table}, {"c", "a", "b"});
  ASSERT_TRUE(source.ok());
  ASSERT_EQ((*source)->morsel_count(), MORSELS);
  // The first morsel, the one holding the short leaf, the one right after it and the last, which
  // ends in the one-lane leaf.
  for (const uint64_t morsel : {uint64_t{0}, MORSELS / 2, MORSELS / 2 + 1, MORSELS - 1}) {
    SCOPED_TRACE(morsel);
    Batch batch = (*source)->read_morsel(morsel).value();
    ASSERT_EQ(batch.rows, BLOCK_LANES);
    // All three columns hold their row numbers, so one pair of expected values fits each of them:
    // morsel m runs from m * BLOCK_LANES to (m + 1) * BLOCK_LANES - 1.
    for (size_t column = 0; column < 3; ++column) {
      const std::vector<int64_t> values = batch_values(batch, column);
      ASSERT_EQ(values.size(), BLOCK_LANES);
      EXPECT_EQ(values.front(), static_cast<int64_t>(morsel * BLOCK_LANES));
      EXPECT_EQ(values.back(), static_cast<int64_t>((morsel + 1) * BLOCK_LANES - 1));
    }
  }
}

// A plain block of BLOCK_LANES lanes running from `low` to `high`, with its statistics and the
// sorted attribute as a sorted writer leaves them.
Cell* stats_block(int64_t low, int64_t high, bool sorted = true) {
  // Every lane but the last is low, so the block really is in ascending order whenever low is not
  // above high, and its true minimum and maximum match the statistics set below.
  std::vector<int64_t> values(BLOCK_LANES, low);
  values.back() = high;
  Cell* cell = make_plain_cell(Kind::Int, {reinterpret_cast<const uint8_t*>(values.data()), values.size() * 8},
                               BLOCK_LANES);
  cell->attrs |= HAS_STATS | (sorted ? SORTED : 0);
  // Word 2 holds the minimum and word 3 the maximum. Swapping them would turn the range round and
  // upset the comparison between neighbouring blocks.
  cell->inline_words[2] = static_cast<uint64_t>(low);
  cell->inline_words[3] = static_cast<uint64_t>(high);
  return cell;
}

TEST(TableSource, RangesAndSortednessFromBlockStatistics) {
  // Takes over raw blocks from stats_block: the directory is built on them and adopted by the
  // CellRef. Each block has BLOCK_LANES lanes, so block i is also morsel i.
  const auto source_over = [](std::vector<Cell*> blocks) {
    const uint64_t lanes = blocks.size() * BLOCK_LANES;
    CellRef column = CellRef::adopt(make_directory(Kind::Int, blocks, lanes, false));
    return std::move(build_table_source({table_from({"a"}, {column})}, {"a"}).value());
  };
  // Meeting at the same value, 5 and 5, still counts as sorted, and the range spans both blocks,
  // from 1 to 9.
  std::unique_ptr<TableSource> ordered = source_over({stats_block(1, 5), stats_block(5, 9)});
  EXPECT_TRUE(ordered->is_sorted_by(0));
  EXPECT_EQ(ordered->column_range(0), (std::pair<int64_t, int64_t>(1, 9)));
  // Here each block is sorted, but the first ends at 5 and the second begins at 4. On the next
  // line the ranges are in order, yet one block lacks the sorted attribute, and that alone is
  // enough to refuse.
  EXPECT_FALSE(source_over({stats_block(1, 5), stats_block(4, 9)})->is_sorted_by(0));
  EXPECT_FALSE(source_over({stats_block(1, 5), stats_block(6, 9, false)})->is_sorted_by(0));
  // Sorted as built, with 5 before 6. Reading morsel 1 uses up its slot, after which neither
  // sortedness nor a range is reported, so a planner has to ask before the first read.
  std::unique_ptr<TableSource> partly = source_over({stats_block(1, 5), stats_block(6, 9)});
  (void)partly->read_morsel(1);
  EXPECT_FALSE(partly->is_sorted_by(0));
  EXPECT_FALSE(partly->column_range(0).has_value());

  // Str blocks compare by their 8-byte words; equal words at a boundary are equal strings.
  const auto sym8_block = [](std::vector<std::string_view> texts) {
    CellRef block = encode_str_sym8_from_views(texts, std::nullopt);
    // The attribute is set by hand, so the texts passed in must already be in ascending order.
    block->attrs |= SORTED;
    return block;
  };
  const auto str_source = [&](std::vector<std::string_view> first, std::vector<std::string_view> second) {
    // Each block sits in a table of its own, so the boundary being compared is the one between two
    // tables.
    CellRef a = sym8_block(first);
    CellRef b = sym8_block(second);
    return std::move(build_table_source({table_from({"s"}, {a}), table_from({"s"}, {b})}, {"s"}).value());
  };
  EXPECT_TRUE(str_source({"a", "b"}, {"b", "c"})->is_sorted_by(0));
  // Both blocks are sorted in themselves, but "c" at the end of the first is greater than "b" at
  // the start of the second.
  EXPECT_FALSE(str_source({"a", "c"}, {"b", "d"})->is_sorted_by(0));
}

TEST(TableSource, MissingNameInALaterTableIsATypeMismatch) {
  // The first table does have "a"; the build must look at every table and fail here, before any
  // morsel is read.
  Result<std::unique_ptr<TableSource>> source =
      build_table_source({table_from({"a"}, {counting_column(3)}), table_from({"b"}, {counting_column(3)})}, {"a"});
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().to_string(), "type mismatch");
}

TEST(TableSource, EachMorselIsReadOnceAndASecondReadPoisonsItsSlot) {
  Result<std::unique_ptr<TableSource>> source = build_table_source({table_from({"a"}, {counting_column(3000)})}, {"a"});
  TableSource& table = **source;
  ASSERT_TRUE(table.peek_morsel(0).has_value());
  ASSERT_TRUE(table.read_morsel(0).ok());
  // One read leaves the slot empty, which a peek reports as no value. Only the second read, which
  // stops with a message, makes a later peek stop as well, so the order of these four checks
  // matters.
  EXPECT_FALSE(table.peek_morsel(0).has_value());
  EXPECT_EQ(stop_message([&] { (void)table.read_morsel(0); }), EACH_MORSEL_READ_ONCE);
  EXPECT_NE(stop_message([&] { (void)table.peek_morsel(0); }).find("morsel slot"), std::string::npos);
  // Other morsels are unaffected.
  EXPECT_EQ(table.read_morsel(1)->rows, 952u);
}

// A held read's columns take their own references; a lent read's take none, and a column copied out
// of a lent batch holds one of its own, so it outlives the source like a held batch does.
TEST(TableSource, HeldColumnsAndCopiesOfLentOnesOutliveTheSource) {
  // Held by pointer so that the source can be destroyed in the middle of the test.
  std::unique_ptr<TableSource> source =
      std::move(build_table_source({table_from({"a"}, {counting_column(3000)})}, {"a"}).value());
  Result<Batch> held = source->read_morsel(0);
  Result<Batch> lent = source->read_morsel_lent(1);
  ASSERT_TRUE(held.ok() && lent.ok());
  // A raw pointer with no reference of its own. It stays valid after the source is gone only
  // because copy holds one.
  const Cell* cell = std::get<ColumnRef>(lent->columns[0]).borrowed_cell();
  const uint32_t before = cell->refcount.load();
  std::optional<ColumnRef> copy;
  {
    // Moving a lent column leaves it lent, so the count does not change; copying it takes a
    // reference. When the block ends, moved is destroyed, and it must not release a reference it
    // never took.
    ColumnRef moved = std::get<ColumnRef>(std::move(lent->columns[0]));
    EXPECT_EQ(cell->refcount.load(), before);
    copy.emplace(moved);
    EXPECT_EQ(cell->refcount.load(), before + 1);
  }
  EXPECT_EQ(cell->refcount.load(), before + 1) << "dropping a lent column releases nothing";
  *lent = Batch{};
  // The lent batch is cleared first, because its columns rely on the source's references and must
  // not outlive them. Once the source is gone the count is 1, the reference held by copy.
  source.reset();
  EXPECT_EQ(cell->refcount.load(), 1u);
  // The copy holds morsel 1, which is 952 rows from 2048 on, and the held batch holds morsel 0;
  // both must still be readable.
  EXPECT_EQ(int_values_of(copy->borrowed_cell()), int_values_of(counting_column(952, 2048).get()));
  EXPECT_EQ(int_values_of(std::get<ColumnRef>(held->columns[0]).borrowed_cell()), int_values_of(counting_column(2048).get()));
}

// --- Worker runs -------------------------------------------------------------------------------------

// Morsels of one Int column, counting reads; it can cancel the query or fail on chosen morsels.
class CountingSource final : public Source {
 public:
  // The context is kept by reference and must outlive the source. It should be the one the run
  // uses, or cancel_at would set a flag that no worker looks at.
  CountingSource(uint64_t morsels, QueryContext& context) : morsels_(morsels), context_(context) {
    kinds_ = {Kind::Int};
  }
  uint64_t morsel_count() const override { return morsels_; }
  Result<Batch> read_morsel(uint64_t morsel) override {
    reads.fetch_add(1);
    // The flag is set but the read still returns its batch, so this morsel can be finished and the
    // run stops at a later check.
    if (morsel == cancel_at) context_.cancel = 1;
    for (uint64_t failing : fail_at) {
      if (morsel == failing) return EngineError::message("failed at morsel " + std::to_string(morsel));
    }
    // Morsel m holds the ten values from 10m to 10m + 9, so morsels joined in source order count
    // up without a gap.
    return column_batch(counting_column(10, static_cast<int64_t>(morsel) * 10));
  }

  // Atomic because several workers may call read_morsel at once. The two settings below are plain
  // fields and must be set before a run starts.
  std::atomic<uint64_t> reads{0};
  // No morsel has this index, so by default nothing is cancelled.
  uint64_t cancel_at = UINT64_MAX;
  std::vector<uint64_t> fail_at;

 private:
  uint64_t morsels_;
  QueryContext& context_;
};

Result<std::vector<CellRef>> collect_source(CountingSource& source, QueryContext& context, uint64_t workers) {
  // The step has no limit, predicate or map step, so what is collected is exactly what the source
  // delivered.
  StepContext step;
  step.input_names = {"a"};
  return run_pipeline_collect_table(source, step, context, workers, {Kind::Int});
}

TEST(PipelineWorkers, CollectsInSourceOrderOnAnyWorkerCount) {
  for (uint64_t workers : {1, 3, 8}) {
    QueryContext context;
    CountingSource source(20, context);
    Result<std::vector<CellRef>> columns = collect_source(source, context, workers);
    ASSERT_TRUE(columns.ok());
    // 20 morsels of 10 rows give 0..199. Workers may finish in any order, yet the values must come
    // out in this one.
    std::vector<int64_t> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(int_values_of((*columns)[0].get()), expected);
    EXPECT_EQ(context.blocks_done.load(), 20u);
    EXPECT_EQ(context.rows_out.load(), 200u);
  }
}

TEST(PipelineWorkers, ACancelledContextReadsNothingAndACancelDuringTheRunStopsIt) {
  QueryContext before;
  before.cancel = 1;
  CountingSource untouched(5, before);
  Result<std::vector<CellRef>> cancelled = collect_source(untouched, before, 4);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().variant(), EngineError::Variant::Cancelled);
  // The flag has to be checked before the first morsel is claimed, on each of the four workers.
  EXPECT_EQ(untouched.reads.load(), 0u);

  QueryContext during;
  CountingSource source(10, during);
  source.cancel_at = 2;
  // A single worker makes the counts exact: morsels 0, 1 and 2 are read, the flag goes up during
  // the third, that block is still counted as done, and no fourth read follows.
  Result<std::vector<CellRef>> stopped = collect_source(source, during, 1);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().variant(), EngineError::Variant::Cancelled);
  EXPECT_EQ(source.reads.load(), 3u);
  EXPECT_EQ(during.blocks_done.load(), 3u);
}

TEST(PipelineWorkers, TheFirstErrorInTaskOrderWinsWhateverTheTiming) {
  // Tasks run one after another, task 5 first: it meets the first failing morsel, task 2 the second.
  QueryContext context;
  CountingSource source(12, context);
  source.fail_at = {0, 1};
  StepContext step;
  step.input_names = {"a"};
  PipelineWorkerEnv env{source, step, context};
  // With Claiming, a task takes the next free morsel when it runs, so which task meets which
  // failure depends on the order in which the tasks are called.
  PipelineTasks<ChunkList> tasks(MorselDivision::Claiming, source.morsel_count(), {}, 6);
  // Task 5 claims morsel 0 and fails first, then task 2 claims morsel 1 and fails second. Task 2
  // has the lower number, so its error is the one reported, although it came later in time.
  for (uint64_t task : {5, 2, 0, 1, 3, 4}) pipeline_worker_collect_table(env, tasks, task);
  Result<BlockVector<ChunkList>> values = take_slot_values(tasks);
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().to_string(), "failed at morsel 1");
}

TEST(Execute, ASelectThatOnlyRenamesReturnsTheTablesOwnCells) {
  CellRef a = counting_column(5000);
  // Starts at 7, so a and b differ in every row.
  CellRef b = counting_column(5000, 7);
  const CellRef table = table_from({"a", "b"}, {a, b});
  Plan plan = make_scan(ScanSource{ScanSource::Table{table}}, {{"a", Kind::Int}, {"b", Kind::Int}});
  ExprList exprs;
  // Three kinds of output: a column under a new name, a column as it is, and a computed one. The
  // names must follow the order of this list, not that of the table.
  exprs.push_back(Expr(Expr::Alias{"x", box_expr(Expr::Col{"b"})}));
  exprs.push_back(Expr(Expr::Col{"a"}));
  exprs.push_back(Expr(Expr::Alias{"lt", box_expr(compare("a", CmpOp::Lt, 3))}));
  Plan select = Plan(Plan::Select{box_plan(std::move(plan)), std::move(exprs)});
  QueryContext context;
  Result<CellRef> result = execute_plan(select, context);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(table_column_names(result->get()), (std::vector<std::string>{"x", "a", "lt"}));
  // The passed-through columns are the table's own cells; the computed one is new.
  EXPECT_EQ(table_column_by_name(result->get(), "x"), b.get());
  EXPECT_EQ(table_column_by_name(result->get(), "a"), a.get());
  FlatBools lt = flatten_vector_bools(table_column_by_name(result->get(), "lt"));
  // The values of a count from 0, so a < 3 holds for 0, 1 and 2.
  EXPECT_EQ(std::count(lt.values.begin(), lt.values.end(), 1), 3);
  // 5000 rows make three morsels, of 2048, 2048 and 904 rows.
  EXPECT_EQ(context.blocks_done.load(), 3u);
  EXPECT_EQ(context.rows_out.load(), 5000u);
}

// --- Vectors and programs ----------------------------------------------------------------------------

TEST(Vectors, LaneAccessOfTheEncodedForms) {
  DeltaLanes delta;
  // Each step adds delta + bias, here 1 + 2 = 3, so lane 3 is 100 + 3 * 3 = 109. Delta i leads
  // from lane i to lane i + 1.
  BlockVector<uint8_t> deltas(19, 1);
  deltas[16] = 5;
  delta.deltas.lanes = std::move(deltas);
  // One checkpoint per 16 lanes. Lane 16 reads 500 from the second one, where adding up the steps
  // would give 148, so the test can tell which path was taken. Lane 17 is then 500 + 5 + 2 = 507.
  delta.checkpoints = {100, 500};
  delta.first = 100;
  delta.bias = 2;
  EXPECT_EQ(delta_vector_value_at(delta, 0), 100);
  EXPECT_EQ(delta_vector_value_at(delta, 3), 109);
  EXPECT_EQ(delta_vector_value_at(delta, 16), 500);
  EXPECT_EQ(delta_vector_value_at(delta, 17), 507);
  // The range is half open and crosses the checkpoint: lane 15 is 100 + 15 * 3 = 145, and lane 16
  // restarts at 500.
  EXPECT_EQ(collect_delta_values(delta, 15, 18), (BlockVector<int64_t>{145, 500, 507}));
  EXPECT_TRUE(collect_delta_values(delta, 4, 4).empty());

  // The second list holds run ends, not lengths: lanes 0 to 2 belong to the run ending at 3, lanes
  // 3 and 4 to the one ending at 5.
  RleLanes rle{{10, 20}, {3, 5}, 5};
  std::vector<int64_t> runs;
  for (uint64_t lane = 0; lane < 5; ++lane) runs.push_back(rle_vector_value_at(rle, lane));
  EXPECT_EQ(runs, (std::vector<int64_t>{10, 10, 10, 20, 20}));

  // Eight bytes suffice, as a full word has no terminator. The text starts at the word's highest
  // byte, and zero bytes at the low end are padding, so 0x6162 followed by zeros reads "ab".
  char buffer[8];
  EXPECT_EQ(sym8_word_text(0, buffer), "");
  EXPECT_EQ(sym8_word_text(0x6162000000000000ull, buffer), "ab");
  EXPECT_EQ(sym8_word_text(0x6162636465666768ull, buffer), "abcdefgh");

  EXPECT_TRUE(validity_bytes_from_mask(0, {}).empty());
  std::vector<uint8_t> mask(MASK_BYTES, 0xff);
  // Clears the top bit of the last byte, which is lane 255 * 8 + 7 = 2047; lane 2046 next to it
  // stays valid.
  mask[255] = 0x7f;
  BlockVector<uint8_t> validity = validity_bytes_from_mask(2048, mask);
  EXPECT_EQ(validity[2046], 1);
  EXPECT_EQ(validity[2047], 0);

  const Vector none = null_const_vector(Kind::Date, 4);
  EXPECT_TRUE(lane_is_null(none, 3));
  // Nullness sits in the constant itself, so code that looks only at validity would take these
  // lanes for valid; lane_is_null covers both.
  EXPECT_FALSE(none.validity.has_value());
  // Start 5 and step 0 over 3 lanes: each lane reads 5.
  const Vector seq{SeqLanes{5, 0, 3}, {}, Kind::Int};
  EXPECT_EQ(read_int_lane(seq, 2), 5);
}

TEST(Vectors, ComparisonsFoldConstantsAndMaskNulls) {
  // Lane 1 holds 5, which is greater than 4, but it is null. It must be missing from the
  // selection, which leaves only lane 2.
  const Vector lanes{IntLanes{{1, 5, 9}}, BlockVector<uint8_t>{1, 0, 1}, Kind::Int};
  const Vector four{ConstLanes{3, ConstValue::of_int(4)}, {}, Kind::Int};
  std::optional<Vector> greater = compare_vector_pair(CmpOp::Gt, lanes, four, 3);
  ASSERT_TRUE(greater.has_value());
  EXPECT_EQ(bool_vector_selection(*greater, 3), (BlockVector<uint32_t>{2}));
  std::optional<Vector> folded = compare_vector_pair(CmpOp::Lt, four, four, 3);
  ASSERT_TRUE(folded.has_value());
  // Two constants give a constant, without a lane-by-lane result.
  EXPECT_EQ(folded->form(), LaneForm::Const);
  // A null constant against lanes makes every lane null.
  std::optional<Vector> with_null = compare_vector_pair(CmpOp::Eq, lanes, null_const_vector(Kind::Int, 3), 3);
  EXPECT_EQ(with_null->validity, (BlockVector<uint8_t>{0, 0, 0}));
  const Vector nan{FloatLanes{{std::nan(""), 1.0, -0.0}}, {}, Kind::Float};
  const Vector other{FloatLanes{{std::nan(""), 2.0, 0.0}}, {}, Kind::Float};
  // NaN equals nothing, itself included, while -0.0 equals 0.0, so only lane 2 passes. The unequal
  // test must give the exact opposite, lanes 0 and 1.
  EXPECT_EQ(bool_vector_selection(*compare_vector_pair(CmpOp::Eq, nan, other, 3), 3), (BlockVector<uint32_t>{2}));
  EXPECT_EQ(bool_vector_selection(*compare_vector_pair(CmpOp::Ne, nan, other, 3), 3), (BlockVector<uint32_t>{0, 1}));
  // A Bool compares with Bool only by equality; an ordering of Bools has no kernel.
  const Vector flags{BoolLanes{{1, 0}}, {}, Kind::Bool};
  EXPECT_FALSE(compare_vector_pair(CmpOp::Lt, flags, flags, 2).has_value());
}

TEST(Vectors, ComparisonsReadEveryEncodedFormInPlace) {
  // Each integer form against the constant 12 agrees with its lanes read one by one.
  DeltaLanes delta;
  delta.deltas.lanes = BlockVector<uint8_t>{3, 0, 9, 1, 4};
  delta.checkpoints = {10};
  // A negative bias lets the unsigned deltas step down: delta 0 means -2, which takes 11 to 9.
  // Five deltas describe six lanes, as the first value comes from the checkpoint.
  delta.bias = -2;
  ForLanes for_lanes{10, {}};
  // The offset 300 does not fit in eight bits, so this covers a wider offset type than the bytes
  // used for the deltas.
  for_lanes.offsets.lanes = BlockVector<uint16_t>{0, 300, 2, 3, 1, 7};
  struct Case {
    Vector vector;
    BlockVector<uint32_t> at_least_twelve;
  };
  // The last case spells out 11 11 13 13 13 12 by its run ends 2, 5 and 6. Lane 3 holds 13 but is
  // null, so it is left out of the expected lanes. Validity is per lane, not per run.
  Case cases[] = {
      {{SeqLanes{8, 2, 6}, {}, Kind::Int}, {2, 3, 4, 5}},               // 8 10 12 14 16 18
      {{std::move(for_lanes), {}, Kind::Int}, {1, 2, 3, 5}},            // 10 310 12 13 11 17
      {{std::move(delta), {}, Kind::Int}, {3, 4, 5}},                   // 10 11 9 16 15 17
      {{RleLanes{{11, 13, 12}, {2, 5, 6}, 6}, BlockVector<uint8_t>{1, 1, 1, 0, 1, 1}, Kind::Int}, {2, 4, 5}},
  };
  const Vector twelve{ConstLanes{6, ConstValue::of_int(12)}, {}, Kind::Int};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.vector.form()));
    EXPECT_EQ(bool_vector_selection(*compare_vector_pair(CmpOp::Ge, c.vector, twelve, 6), 6), c.at_least_twelve);
  }

  // Text forms: Views, owned 8-byte words and dictionary codes, against a constant and each other.
  StrViews views = alloc_str_views(3);
  for (std::string_view text : {"ab", "b", "a string past twelve bytes"}) views.push(make_str_view(text), 1);
  const Vector viewed{ViewsLanes{views}, {}, Kind::Str};
  // The words read "ab", "c" and the empty string, so only lane 1 is greater than "b".
  const Vector words{Sym8Lanes{BlockVector<uint64_t>{0x6162000000000000ull, 0x6300000000000000ull, 0}}, {},
                     Kind::Str};
  // The codes 2, 0, 1 turn the entries of viewed round by one place: the long text, "ab", "b". No
  // lane then equals its neighbour in viewed, and comparing codes instead of the texts behind them
  // would show.
  const Vector coded{DictStrLanes{{}, {}, VectorRef(viewed), {2, 0, 1}}, {}, Kind::Str};
  const Vector b{ConstLanes{3, ConstValue::of_str("b")}, {}, Kind::Str};
  EXPECT_EQ(bool_vector_selection(*compare_vector_pair(CmpOp::Lt, viewed, b, 3), 3), (BlockVector<uint32_t>{0, 2}));
  EXPECT_EQ(bool_vector_selection(*compare_vector_pair(CmpOp::Gt, words, b, 3), 3), (BlockVector<uint32_t>{1}));
  EXPECT_EQ(bool_vector_selection(*compare_vector_pair(CmpOp::Eq, coded, viewed, 3), 3), (BlockVector<uint32_t>{}));
  EXPECT_EQ(bool_vector_selection(*compare_vector_pair(CmpOp::Ne, coded, b, 3), 3), (BlockVector<uint32_t>{0, 1}));
}

TEST(Programs, CompileSharesSubexpressionsAndDropsAliases) {
  auto add = [](Expr lhs, Expr rhs) {
    return Expr(Expr::BinOp{ArithOp::Add, box_expr(std::move(lhs)), box_expr(std::move(rhs))});
  };
  // Every call builds a new tree, so sharing has to be found by comparing structure; the two
  // operands are never the same object.
  auto times_two = [] {
    return Expr(Expr::BinOp{ArithOp::Mul, box_expr(Expr::Col{"a"}), box_expr(Expr::Lit{LitValue::of_int(2)})});
  };
  Program twice = program_for(add(Expr::Col{"a"}, Expr::Col{"a"}));
  // One op loads the column and one adds, and both operands of the add read slot 0. An op's index
  // is also its slot.
  ASSERT_EQ(twice.ops.size(), 2u);
  EXPECT_EQ(twice.ops[1].lhs, 0u);
  EXPECT_EQ(twice.ops[1].rhs, 0u);
  EXPECT_EQ(twice.out_slot, 1u);
  Program shared = program_for(add(times_two(), times_two()));
  // Column, literal, product and sum: the product is compiled once into slot 2 and used twice.
  // Without sharing there would be seven ops.
  ASSERT_EQ(shared.ops.size(), 4u);
  EXPECT_EQ(shared.ops[3].lhs, 2u);
  EXPECT_EQ(shared.ops[3].rhs, 2u);
  Program aliased = program_for(Expr(Expr::Alias{"y", box_expr(add(Expr(Expr::Alias{"x", box_expr(Expr::Col{"a"})}),
                                                              Expr::Lit{LitValue::of_int(1)}))}));
  // The column, the literal and the add; neither alias costs an op.
  EXPECT_EQ(aliased.ops.size(), 3u);
  EXPECT_EQ(aliased.single_column(), std::nullopt);
  // An alias around a bare column still counts as that column, so a rename can hand the input on
  // without computing anything. The sum above is no single column.
  EXPECT_EQ(program_for(Expr(Expr::Alias{"x", box_expr(Expr::Col{"a"})})).single_column(), 0u);

  // A name that the schema lacks is refused at compile time, before any batch is seen.
  KernelResult<Program> missing = compile_programs(Expr::Col{"zz"}, INT_A);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(EngineError(missing.error()).to_string(), "type mismatch");
}

}  // namespace
}  // namespace tarvik
