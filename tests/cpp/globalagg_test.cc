// The global-aggregate sink: the whole-batch folds against the row-by-row update, the kernel path
// against the vector path, and whole runs with one and several workers.
#include "pipeline/sinks/globalagg.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc.h"
#include "block_list.h"
#include "encode.h"
#include "builder.h"
#include "exec/group.h"
#include "flatten.h"
#include "kernels/table.h"
#include "pipeline/source/table.h"
#include "plan/builders.h"
#include "stop_message.h"
#include "vector_fixtures.h"

namespace tarvik {
namespace {

using testing::vector_of;

// Builds an aggregate over one column, read by a single Col op into one slot. The result kind
// depends on the tag: a count is Int whatever it reads, a mean is Float even over Int lanes, and
// the rest keep the input kind.
AggSpec agg_over(AggTag tag, Kind input, uint64_t column = 0) {
  AggSpec spec;
  spec.op = static_cast<uint8_t>(tag);
  spec.kind = tag == AggTag::Count ? Kind::Int : tag == AggTag::Mean ? Kind::Float : input;
  Op read;
  read.kind = OpKind::Col;
  read.column = column;
  spec.input.ops = {read};
  spec.input.slot_count = 1;
  return spec;
}

// A layout with no group keys and one aggregate over column 0, so the tests that use it can
// address its state as slot 0.
AccRowLayout one_slot_layout(AggTag tag, Kind input) {
  const std::vector<AggSpec> aggs = {agg_over(tag, input)};
  const std::vector<Kind> kinds = {input};
  std::optional<AccRowLayout> layout = build_acc_row_layout({}, aggs, kinds);
  EXPECT_TRUE(layout);
  return std::move(*layout);
}

// Copies out the raw state of slot 0 in the given row. Comparing these bytes is stricter than
// comparing values: 0.0 and -0.0 differ here although they compare equal as doubles.
std::vector<uint8_t> slot_bytes(RowTable& table, uint64_t handle) {
  const uint8_t* state = rowtable_slot_state(table, handle, 0);
  return std::vector<uint8_t>(state, state + row_slot_size(table.slots[0].kind));
}

Vector delta_5_1() {
  DeltaLanes delta;
  delta.deltas.lanes = BlockVector<uint8_t>{0, 2};
  delta.checkpoints = {5};
  delta.first = 5;
  delta.bias = 1;
  return vector_of(std::move(delta), Kind::Int);
}

// The codes select INT64_MAX, -7, 9, INT64_MAX, -7, and the mask nulls the third lane. The word 9
// is therefore in the dictionary but belongs to no valid lane, so a fold that walks the words must
// not count it. The valid lanes also make an Int sum wrap, to -16.
Vector dict_ints() {
  const std::vector<uint8_t> codes = {2, 0, 1, 2, 0};
  const CellRef cell = CellRef::adopt(make_plain_cell(Kind::Int, codes, codes.size()));
  return vector_of(DictIntLanes{cell, BlockVector<int64_t>{-7, 9, INT64_MAX}}, Kind::Int,
                   BlockVector<uint8_t>{1, 1, 0, 1, 1});
}

// The lanes are -100, 600, 65435 and -97, with 65535 the largest offset a uint16_t can hold. With
// nulls, the lane 600 drops out.
Vector for_ints(bool with_nulls) {
  ForLanes form{-100, {}};
  form.offsets.lanes = BlockVector<uint16_t>{0, 700, 65535, 3};
  return vector_of(std::move(form), Kind::Int,
                   with_nulls ? std::optional(BlockVector<uint8_t>{1, 0, 1, 1}) : std::nullopt);
}

struct FoldCase {
  const char* name;
  Kind kind;
  Vector vector;
};

std::vector<FoldCase> fold_cases() {
  std::vector<FoldCase> cases;
  // INT64_MAX sits among other valid lanes, so the sum passes through overflow and both paths have
  // to wrap alike.
  cases.push_back({"ints", Kind::Int, vector_of(IntLanes{{3, -8, INT64_MAX, 4}}, Kind::Int)});
  cases.push_back({"ints with nulls", Kind::Int,
                   vector_of(IntLanes{{3, -8, INT64_MAX, 4}}, Kind::Int, BlockVector<uint8_t>{0, 1, 1, 0})});
  // With no valid lane the held state must come out the same as the row-by-row update leaves it,
  // in particular for min and max, which have no candidate here.
  cases.push_back({"ints all null", Kind::Int, vector_of(IntLanes{{3, 4}}, Kind::Int, BlockVector<uint8_t>{0, 0})});
  cases.push_back({"dictionary words", Kind::Int, dict_ints()});
  cases.push_back({"narrow for", Kind::Int, for_ints(false)});
  cases.push_back({"narrow for with nulls", Kind::Int, for_ints(true)});
  cases.push_back({"delta 5/1/[0, 2]", Kind::Int, delta_5_1()});
  // Run ends are exclusive lane positions: the lanes are 7, 7, 7, 2, 2.
  cases.push_back({"runs 7, 2 ending 3, 5", Kind::Int,
                   vector_of(RleLanes{{7, 2}, {3, 5}, 5}, Kind::Int)});
  // The mask leaves one lane of the run of 7 and the single lane of 11, while the run of 2 is
  // wholly null. A minimum taken from the run values without the mask would give 2 instead of 7,
  // and the valid count is 2, not 6.
  cases.push_back({"runs with nulls", Kind::Int,
                   vector_of(RleLanes{{7, 2, 11}, {3, 5, 6}, 6}, Kind::Int, BlockVector<uint8_t>{0, 1, 0, 0, 0, 1})});
  cases.push_back({"sequence 10/-3", Kind::Int, vector_of(SeqLanes{10, -3, 5}, Kind::Int)});
  // The fourth lane wraps to INT64_MIN, so the extremes lie inside the batch and not at its ends.
  // This form takes the fallback for min and max.
  cases.push_back({"sequence wrapping inside the batch", Kind::Int,
                   vector_of(SeqLanes{INT64_MAX - 2, 1, 6}, Kind::Int)});
  // The last lane is -5 + 7 * 3000 = 20995. With 3001 lanes the batch is longer than one block of
  // 2048.
  cases.push_back({"long sequence", Kind::Int, vector_of(SeqLanes{-5, 7, 3001}, Kind::Int)});
  cases.push_back({"empty sequence", Kind::Int, vector_of(SeqLanes{4, 1, 0}, Kind::Int)});
  cases.push_back({"integer constant", Kind::Int, vector_of(ConstLanes{4, ConstValue::of_int(-6)}, Kind::Int)});
  cases.push_back({"null constant", Kind::Int, vector_of(ConstLanes{4, ConstValue::none()}, Kind::Int)});
  // The NaN lies under a null lane and must not reach a sum or an extreme. The zeros of both signs
  // check that the two paths keep the same one, since the states are compared as bytes.
  cases.push_back({"floats", Kind::Float,
                   vector_of(FloatLanes{{0.1, -0.0, 0.0, NAN, 2.5, -0.0}}, Kind::Float,
                             BlockVector<uint8_t>{1, 1, 1, 0, 1, 1})});
  // Here the NaN is a valid lane, so both paths have to treat it alike in every mode.
  cases.push_back({"floats with nan", Kind::Float, vector_of(FloatLanes{{1.5, NAN, -3.0}}, Kind::Float)});
  cases.push_back({"negative zeros", Kind::Float, vector_of(FloatLanes{{-0.0, -0.0}}, Kind::Float)});
  cases.push_back({"float constant (row by row)", Kind::Float,
                   vector_of(ConstLanes{3, ConstValue::of_float(0.5)}, Kind::Float)});
  return cases;
}

// Each case is applied to two separate one-row tables, one through the block fold and one lane by
// lane, and the two states must then match.
TEST(GlobalAggFold, EveryModeAndFormEqualsTheRowByRowUpdate) {
  const std::vector<AggTag> tags = {AggTag::Count, AggTag::Sum, AggTag::Mean, AggTag::Min, AggTag::Max};
  for (const FoldCase& c : fold_cases()) {
    for (AggTag tag : tags) {
      SCOPED_TRACE(std::string(c.name) + " / tag " + std::to_string(static_cast<int>(tag)));
      const AccRowLayout layout = one_slot_layout(tag, c.kind);
      GlobalAggState folded = rowtable_new_for_globalagg(layout);
      GlobalAggState by_row = rowtable_new_for_globalagg(layout);
      // No keys are given, so this makes the single row that a global aggregate needs.
      const uint64_t a = rowtable_find_or_insert(folded.table, 0, {});
      const uint64_t b = rowtable_find_or_insert(by_row.table, 0, {});
      const uint64_t n = lane_count(c.vector);
      // Every lane is sent to the same row, which turns the grouped batch update into a global
      // one.
      const BlockVector<uint64_t> handles(n, b);
      const BlockAggMode mode = block_agg_mode(folded.table.slots[0]);
      ASSERT_NE(mode, BlockAggMode::None);
      // Twice, so that the second fold meets a held value.
      for (int round = 0; round < 2; ++round) {
        // A false return means the fold declined the form, and the row-by-row update then runs on
        // the same row. A fold that changed the state before declining would have its lanes
        // counted twice, and the comparison below would show it.
        if (!fold_block_vector(folded.table, a, 0, mode, c.vector)) {
          rowtable_update_batch(folded.table, 0, c.vector, handles, n, false);
        }
        rowtable_update_batch(by_row.table, 0, c.vector, handles, n, false);
      }
      const std::vector<uint8_t> got = slot_bytes(folded.table, a);
      const std::vector<uint8_t> want = slot_bytes(by_row.table, b);
      if (tag == AggTag::Mean && c.vector.form() == LaneForm::Const) {
        // c x m is one multiplication: the same count, the sum up to rounding.
        double got_sum = 0.0;
        double want_sum = 0.0;
        std::memcpy(&got_sum, got.data(), 8);
        std::memcpy(&want_sum, want.data(), 8);
        EXPECT_DOUBLE_EQ(got_sum, want_sum);
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), std::vector<uint8_t>(want.begin() + 8, want.end()));
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The fold's return value is checked directly here, because the test above passes whether a form
// is folded or falls back.
TEST(GlobalAggFold, WhichFormsFoldAndWhichGoRowByRow) {
  const AccRowLayout ints = one_slot_layout(AggTag::Max, Kind::Int);
  GlobalAggState state = rowtable_new_for_globalagg(ints);
  const uint64_t handle = rowtable_find_or_insert(state.table, 0, {});
  // The last lane of a sequence that wraps inside the batch would be a wrong candidate.
  EXPECT_FALSE(fold_block_vector(state.table, handle, 0, BlockAggMode::MaxInt,
                                 vector_of(SeqLanes{INT64_MAX - 2, 1, 6}, Kind::Int)));
  // Falling by 1 from INT64_MIN + 5, the seventh lane would be INT64_MIN - 1 and wraps to
  // INT64_MAX.
  EXPECT_FALSE(fold_block_vector(state.table, handle, 0, BlockAggMode::MaxInt,
                                 vector_of(SeqLanes{INT64_MIN + 5, -1, 7}, Kind::Int)));
  // One lane fewer ends exactly on INT64_MIN without wrapping, so the same sequence folds. The
  // pair pins the limit to the lane.
  EXPECT_TRUE(fold_block_vector(state.table, handle, 0, BlockAggMode::MaxInt,
                                vector_of(SeqLanes{INT64_MIN + 5, -1, 6}, Kind::Int)));
  EXPECT_TRUE(fold_block_vector(state.table, handle, 0, BlockAggMode::MaxInt, vector_of(SeqLanes{10, -3, 5}, Kind::Int)));
  const AccRowLayout floats = one_slot_layout(AggTag::Sum, Kind::Float);
  GlobalAggState float_state = rowtable_new_for_globalagg(floats);
  const uint64_t float_handle = rowtable_find_or_insert(float_state.table, 0, {});
  // A float constant is declined under SumFloat, so its lanes are added one at a time and the sum
  // can be held to the exact bytes. Only the mean of a constant is allowed a rounding difference
  // in the test above.
  EXPECT_FALSE(fold_block_vector(float_state.table, float_handle, 0, BlockAggMode::SumFloat,
                                 vector_of(ConstLanes{3, ConstValue::of_float(0.5)}, Kind::Float)));
  // A count counts the lanes of any form, text included.
  const AccRowLayout counts = one_slot_layout(AggTag::Count, Kind::Str);
  GlobalAggState count_state = rowtable_new_for_globalagg(counts);
  const uint64_t count_handle = rowtable_find_or_insert(count_state.table, 0, {});
  StrViews views;
  views.push(make_str_view("a"), 1);
  views.push_null();
  views.push(make_str_view("a text longer than twelve"), 1);
  EXPECT_TRUE(fold_block_vector(count_state.table, count_handle, 0, BlockAggMode::Count,
                                vector_of(ViewsLanes{views}, Kind::Str)));
  // Two of the three lanes are valid. The first byte holds the whole count on a little-endian
  // machine as long as it is below 256.
  EXPECT_EQ(slot_bytes(count_state.table, count_handle)[0], 2);
}

// --- Kernel path against vector path --------------------------------------------------------------

// The finished results of one batch column pushed once as a stored column (the kernel path) or as
// its vector (the vector path).
std::vector<std::string> push_results(const std::vector<AggSpec>& aggs, const CellRef& cell, bool as_vector) {
  OpCounters counters;
  const std::vector<Kind> kinds = {cell->kind};
  // The layout builder takes the specs by move, so a copy is passed and the caller's list can
  // serve the second path too.
  std::vector<AggSpec> copies = aggs;
  Result<GlobalAggLayout> layout = build_globalagg_layout(std::move(copies), kinds, counters);
  EXPECT_TRUE(layout.ok());
  BlockVector<GlobalAggState> states;
  states.push_back(rowtable_new_for_globalagg(layout->table_layout));
  Batch batch;
  batch.rows = cell->lanes;
  // The path is chosen by what the batch column holds: a decoded vector here, or a reference to
  // the stored cell in the other branch. Layout, state and push are the same for both.
  if (as_vector) {
    Result<Vector> vector = leaf_into_vector(cell.get());
    EXPECT_TRUE(vector.ok());
    batch.columns.emplace_back(VectorRef(std::move(vector).value()));
  } else {
    batch.columns.emplace_back(ColumnRef::of_cell(cell));
  }
  EXPECT_TRUE(globalagg_sink_push(*layout, states[0], std::move(batch)).ok());
  std::vector<std::string> out;
  for (const CellRef& column : globalagg_sink_finish(*layout, std::move(states))) {
    // Results become text so that columns of both kinds fit in one list and a null stays distinct
    // from zero. std::to_string prints six decimals, so Float results are compared to that
    // precision.
    if (column->kind == Kind::Float) {
      const FlatFloats flat = flatten_vector_floats(column.get());
      out.push_back(flat.validity[0] != 0 ? std::to_string(flat.values[0]) : "null");
    } else {
      const FlatInts flat = flatten_vector_ints(column.get());
      out.push_back(flat.validity[0] != 0 ? std::to_string(flat.values[0]) : "null");
    }
  }
  return out;
}

TEST(GlobalAggKernelPath, AgreesWithTheVectorPathOnEveryEncoding) {
  std::vector<int64_t> wide;
  std::vector<int64_t> narrow;
  std::vector<int64_t> few;
  std::vector<int64_t> sequence;
  std::vector<double> reals;
  for (int64_t i = 0; i < 1500; ++i) {
    // Each list has its own shape to lead the encoder to different encodings: scattered wide
    // values, a range from 1000 to 1899, three distinct values, and a steady fall by 4. The
    // constant list follows below.
    wide.push_back((i * 2654435761) ^ (i << 40));
    narrow.push_back(1000 + (i * 37) % 900);
    few.push_back((i % 3) * 1000003 - 7);
    sequence.push_back(50 - 4 * i);
    reals.push_back(static_cast<double>((i * 13) % 101) / 7.0);
  }
  std::vector<int64_t> constant(1500, -42);
  std::vector<uint8_t> mask(1500, 1);
  for (size_t i = 0; i < mask.size(); i += 5) mask[i] = 0;
  std::vector<CellRef> columns;
  for (const std::vector<int64_t>* lanes : {&wide, &narrow, &few, &sequence, &constant}) {
    columns.push_back(encode_int_block(*lanes, std::nullopt));
    columns.push_back(encode_int_block(*lanes, std::span<const uint8_t>(mask)));
  }
  columns.push_back(encode_float_block(reals, std::nullopt));
  columns.push_back(encode_float_block(reals, std::span<const uint8_t>(mask)));
  std::vector<Encoding> seen;
  for (const CellRef& cell : columns) {
    seen.push_back(cell->encoding);
    const Kind kind = cell->kind;
    // All five aggregates read column 0 in one layout, so a single push also checks that they
    // don't disturb each other's slots.
    const std::vector<AggSpec> aggs = {agg_over(AggTag::Count, kind), agg_over(AggTag::Sum, kind),
                                       agg_over(AggTag::Mean, kind), agg_over(AggTag::Min, kind),
                                       agg_over(AggTag::Max, kind)};
    SCOPED_TRACE("encoding " + std::to_string(static_cast<int>(cell->encoding)));
    EXPECT_EQ(push_results(aggs, cell, false), push_results(aggs, cell, true));
  }
  // The columns above cover more than one encoding.
  std::sort(seen.begin(), seen.end());
  // std::unique drops only neighbouring duplicates, hence the sort before it. If the encoder came
  // to choose fewer than three encodings for these columns, the agreement above would prove
  // little, and this fails.
  EXPECT_GE(std::unique(seen.begin(), seen.end()) - seen.begin(), 3);
}

// --- Constant columns ------------------------------------------------------------------------------

struct SumAndCount {
  int64_t sum;
  int64_t count;
  bool operator==(const SumAndCount&) const = default;
};

// The order matters: sum_and_count_of takes the first result column as the sum and the second as
// the count.
std::vector<AggSpec> sum_and_count() { return {agg_over(AggTag::Sum, Kind::Int), agg_over(AggTag::Count, Kind::Int)}; }

SumAndCount sum_and_count_of(const std::vector<CellRef>& columns) {
  return {flatten_vector_ints(columns[0].get()).values[0], flatten_vector_ints(columns[1].get()).values[0]};
}

// A Constant block is summed and counted from its header, a masked one from its mask, and every
// other shape through the kernels; wrapping as the kernels wrap.
TEST(GlobalAggKernelPath, ConstantColumnsOfEveryShape) {
  std::vector<uint8_t> mask(MASK_BYTES, 0);  // every third lane null
  // Lane i is bit i % 8 of byte i / 8, and a set bit means valid. Of 1500 lanes 500 are null,
  // which leaves 1000 and a sum of -7000.
  for (size_t i = 0; i < 1500; ++i) mask[i / 8] |= i % 3 == 0 ? 0 : 1 << (i % 8);
  const std::vector<int64_t> lanes(1500, -7);
  CellRef masked = encode_int_block(lanes, std::span<const uint8_t>(mask));
  // The masked case is meant to reach the Constant handling with a mask, so the test stops if the
  // encoder chose another encoding.
  ASSERT_EQ(masked->encoding, Encoding::Constant);
  std::vector<Cell*> children = {make_int_constant(5, BLOCK_LANES).detach(), make_int_constant(-3, 100).detach()};
  struct Case {
    const char* name;
    CellRef column;
    SumAndCount expected;
  };
  // The wrapping case is 2048 * (2^63 - 1) = 2^74 - 2048, which is -2048 modulo 2^64. The
  // directory adds 2048 lanes of 5 and 100 lanes of -3, giving 9940 over 2148 lanes.
  const std::vector<Case> cases = {
      {"one block", make_int_constant(9, BLOCK_LANES), {9 * 2048, 2048}},
      {"one block wrapping", make_int_constant(INT64_MAX, BLOCK_LANES), {-2048, 2048}},
      {"one block with nulls", masked, {-7000, 1000}},
      {"longer than a block", make_int_constant(4, 5000), {20000, 5000}},
      {"directory", CellRef::adopt(make_directory(Kind::Int, children, BLOCK_LANES + 100, false)),
       {5 * 2048 - 300, 2148}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpCounters counters;
    const std::vector<Kind> kinds = {Kind::Int};
    Result<GlobalAggLayout> layout = build_globalagg_layout(sum_and_count(), kinds, counters);
    ASSERT_TRUE(layout.ok());
    BlockVector<GlobalAggState> states;
    states.push_back(rowtable_new_for_globalagg(layout->table_layout));
    // The second push meets a total that is already held, so a path that overwrites instead of
    // adding is caught.
    for (int push = 0; push < 2; ++push) {
      Batch batch;
      batch.rows = c.column->lanes;
      batch.columns.emplace_back(ColumnRef::of_cell(c.column));
      ASSERT_TRUE(globalagg_sink_push(*layout, states[0], std::move(batch)).ok());
    }
    // The doubling is done unsigned because it has to wrap like the sums, and signed overflow
    // would be undefined.
    const SumAndCount twice{static_cast<int64_t>(2 * static_cast<uint64_t>(c.expected.sum)), 2 * c.expected.count};
    EXPECT_EQ(sum_and_count_of(globalagg_sink_finish(*layout, std::move(states))), twice);
  }
}

// The pool run over a table of Constant morsels: every task's batches reach its row, and progress
// counts every morsel and row.
TEST(GlobalAggRun, ConstantMorselsOnOneAndSeveralWorkers) {
  std::vector<Cell*> children;
  // The nine full blocks hold -4 to 4 and cancel out, so only the tail of seven lanes of 11 is
  // left in the sum: 77. Losing or repeating a block shifts the sum by a multiple of 2048, except
  // the block of zeros, which only the count reveals.
  for (int64_t morsel = 0; morsel < 9; ++morsel) children.push_back(make_int_constant(morsel - 4, BLOCK_LANES).detach());
  children.push_back(make_int_constant(11, 7).detach());
  const uint64_t rows = 9 * BLOCK_LANES + 7;
  const CellRef column = CellRef::adopt(make_directory(Kind::Int, children, rows, false));
  const std::vector<std::string_view> names = {"v"};
  const CellRef table = table_from_columns(names, std::vector<CellRef>{column}).value();
  for (uint64_t workers : {1, 3}) {
    SCOPED_TRACE(workers);
    OpCounters counters;
    const std::vector<Kind> kinds = {Kind::Int};
    Result<GlobalAggLayout> layout = build_globalagg_layout(sum_and_count(), kinds, counters);
    ASSERT_TRUE(layout.ok());
    // The source is built anew for each worker count, since a source gives out each morsel once.
    std::unique_ptr<TableSource> source = build_table_source({table}, {"v"}).value();
    StepContext step;
    step.op_counters = &counters;
    QueryContext context;
    Result<std::vector<CellRef>> result = run_pipeline_global_agg(*source, step, context, workers, *layout);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(sum_and_count_of(*result), (SumAndCount{77, static_cast<int64_t>(rows)}));
    // Nine full blocks and the short tail make ten morsels, and the progress must not depend on
    // the number of workers.
    EXPECT_EQ(context.blocks_done.load(), 10u);
    EXPECT_EQ(context.rows_out.load(), rows);
  }
}

// The same source read only as batches: it lends no cells, so a run over it takes the batch path.
class BatchesOnly final : public Source {
 public:
  // Borrows the inner source, which must outlive this object. Reads go through to it and use up
  // its morsels, so the inner source can't be run again afterwards.
  explicit BatchesOnly(Source& inner) : inner_(inner) { kinds_ = inner.kinds(); }
  uint64_t morsel_count() const override { return inner_.morsel_count(); }
  Result<Batch> read_morsel(uint64_t morsel) override { return inner_.read_morsel(morsel); }
  Result<Batch> read_morsel_lent(uint64_t morsel) override { return inner_.read_morsel_lent(morsel); }

 private:
  Source& inner_;
};

// Two Int columns over two tables: blocks of every shape the encoder picks, with and without
// nulls, then a table whose 1000-lane blocks the source cuts again. Their wrapping sums and valid
// counts are kept as the lanes are drawn.
struct TwoColumnTables {
  std::vector<CellRef> tables;
  uint64_t rows = 0;
  // Indexed by column, and accumulated over both tables.
  std::vector<int64_t> sums = {0, 0};
  std::vector<int64_t> counts = {0, 0};
};

TwoColumnTables two_column_tables() {
  // The fixed seed gives the same lanes on every run, so a failure can be repeated.
  std::mt19937_64 rng(62);
  TwoColumnTables out;
  // Makes one directory column from blocks of the given lengths. As a side effect it adds the
  // valid lanes to the sum and count of that column in out.
  const auto column_of = [&](uint64_t column, const std::vector<uint64_t>& block_lanes) {
    std::vector<Cell*> children;
    uint64_t lanes_total = 0;
    for (uint64_t block = 0; block < block_lanes.size(); ++block) {
      const uint64_t lanes = block_lanes[block];
      std::vector<int64_t> values(lanes);
      // The shape moves on with the block and is offset by the column, so the two columns differ
      // within one morsel: block 0 is random in the first and a narrow range in the second.
      const uint64_t shape = (block + column) % 4;
      for (uint64_t i = 0; i < lanes; ++i) {
        values[i] = shape == 0 ? static_cast<int64_t>(rng())            // plain, wrapping sums
                    : shape == 1 ? 9000 + static_cast<int64_t>(rng() % 300)
                    : shape == 2 ? -17                                  // constant
                                 : 5 - 3 * static_cast<int64_t>(i);    // sequence
      }
      std::vector<uint8_t> mask(MASK_BYTES, 0xFF);
      const bool masked = block % 3 == 1;
      // Blocks 1 and 4 are masked, with every seventh lane null from lane 0 on. Lane 14, for
      // example, clears bit 6 of byte 1.
      for (uint64_t i = 0; masked && i < lanes; i += 7) mask[i / 8] &= static_cast<uint8_t>(~(1 << (i % 8)));
      for (uint64_t i = 0; i < lanes; ++i) {
        if ((mask[i / 8] >> (i % 8) & 1) == 0) continue;
        // Added as unsigned so that the expected sum wraps modulo 2^64; the random lanes make
        // overflow likely.
        const uint64_t sum = static_cast<uint64_t>(out.sums[column]) + static_cast<uint64_t>(values[i]);
        out.sums[column] = static_cast<int64_t>(sum);
        out.counts[column] += 1;
      }
      const BlockMask block_mask = masked ? BlockMask(std::span<const uint8_t>(mask)) : std::nullopt;
      children.push_back(encode_int_block(values, block_mask).detach());
      lanes_total += lanes;
    }
    return CellRef::adopt(make_directory(Kind::Int, children, lanes_total, true));
  };
  const std::vector<std::string_view> names = {"a", "b"};
  for (const std::vector<uint64_t>& blocks :
       {std::vector<uint64_t>{BLOCK_LANES, BLOCK_LANES, BLOCK_LANES, BLOCK_LANES, BLOCK_LANES, 700},
        std::vector<uint64_t>{1000, 1000, 1000}}) {
    // A braced list is evaluated from left to right, so the first column draws from the generator
    // before the second and the data stays repeatable.
    std::vector<CellRef> columns = {column_of(0, blocks), column_of(1, blocks)};
    out.tables.push_back(table_from_columns(names, std::move(columns)).value());
    // Rows are counted once per table, not per column: 10940 for the first table and 3000 for the
    // second.
    for (uint64_t lanes : blocks) out.rows += lanes;
  }
  return out;
}

// The one value of each one-row Int column.
std::vector<int64_t> values_of(const std::vector<CellRef>& columns) {
  std::vector<int64_t> values;
  for (const CellRef& column : columns) values.push_back(flatten_vector_ints(column.get()).values[0]);
  return values;
}

// Sums and counts of source columns read as cells, without batches: the same results and progress
// as the batch path and as the lanes themselves, on one and several workers; a cancelled query
// reads no morsel, and a run reads each morsel once.
TEST(GlobalAggRun, CellsAgreeWithBatchesAndTheLanes) {
  const TwoColumnTables input = two_column_tables();
  const std::vector<Kind> kinds = {Kind::Int, Kind::Int};
  // The second column is counted before it is summed, unlike the first, so results matched to the
  // wrong aggregate would show. The expected list keeps this order.
  const std::vector<AggSpec> aggs = {agg_over(AggTag::Sum, Kind::Int, 0), agg_over(AggTag::Count, Kind::Int, 0),
                                     agg_over(AggTag::Count, Kind::Int, 1), agg_over(AggTag::Sum, Kind::Int, 1)};
  const std::vector<int64_t> expected = {input.sums[0], input.counts[0], input.counts[1], input.sums[1]};
  OpCounters counters;
  const GlobalAggLayout layout = build_globalagg_layout(aggs, kinds, counters).value();
  struct Outcome {
    Result<std::vector<CellRef>> result;
    uint64_t blocks_done;
    uint64_t rows_out;
  };
  // Each run gets its own contexts, so progress starts from zero. The cancel flag is set before
  // the run begins.
  const auto run = [&](Source& source, uint64_t workers, uint8_t cancel) {
    StepContext step;
    step.op_counters = &counters;
    QueryContext context;
    context.cancel = cancel;
    Result<std::vector<CellRef>> result = run_pipeline_global_agg(source, step, context, workers, layout);
    return Outcome{std::move(result), context.blocks_done.load(), context.rows_out.load()};
  };
  for (uint64_t workers : {1, 4}) {
    SCOPED_TRACE(workers);
    std::unique_ptr<TableSource> cells = build_table_source(input.tables, {"a", "b"}).value();
    std::unique_ptr<TableSource> batched = build_table_source(input.tables, {"a", "b"}).value();
    // Six blocks of the first table, and two morsels for the 3000 lanes of the second, which the
    // source cuts at 2048 instead of at its stored 1000-lane blocks.
    ASSERT_EQ(cells->morsel_count(), 8u);
    BatchesOnly batches(*batched);
    Outcome from_cells = run(*cells, workers, 0);
    Outcome from_batches = run(batches, workers, 0);
    ASSERT_TRUE(from_cells.result.ok() && from_batches.result.ok());
    EXPECT_EQ(values_of(*from_cells.result), expected);
    EXPECT_EQ(values_of(*from_batches.result), expected);
    for (const Outcome* outcome : {&from_cells, &from_batches}) {
      EXPECT_EQ(outcome->blocks_done, 8u);
      EXPECT_EQ(outcome->rows_out, input.rows);
    }
    // The first run used up this source, so another run over it has to stop with the read-once
    // message instead of returning results.
    EXPECT_EQ(stop_message([&] { (void)run(*cells, workers, 0); }), EACH_MORSEL_READ_ONCE);
  }
  std::unique_ptr<TableSource> untouched = build_table_source(input.tables, {"a", "b"}).value();
  Outcome cancelled = run(*untouched, 4, 1);
  ASSERT_FALSE(cancelled.result.ok());
  EXPECT_EQ(cancelled.result.error().variant(), EngineError::Variant::Cancelled);
  EXPECT_EQ(cancelled.blocks_done, 0u);
  // Peeking still finds a cell for every morsel, which shows that the cancelled run took none of
  // them.
  for (uint64_t morsel = 0; morsel < untouched->morsel_count(); ++morsel) {
    EXPECT_TRUE(untouched->peek_morsel(morsel).has_value()) << morsel;
  }
}

// A source's later tables may hold another kind under the same name: a morsel whose cell does not
// fit its aggregate's total (a sum over Int meeting Float lanes) hands that aggregate and the rest
// to the batch path, after the totals before it are folded, and ends as the batch path ends.
TEST(GlobalAggRun, ACellOfAnotherKindTakesTheBatchPathFromItsAggregate) {
  const std::vector<std::string_view> names = {"a"};
  const std::vector<int64_t> ints(100, 3);
  const std::vector<double> reals(50, 0.5);
  const std::vector<CellRef> tables = {
      table_from_columns(names, std::vector<CellRef>{encode_int_block(ints, std::nullopt)}).value(),
      table_from_columns(names, std::vector<CellRef>{encode_float_block(reals, std::nullopt)}).value()};
  OpCounters counters;
  const std::vector<Kind> kinds = {Kind::Int};
  // The count comes first because it fits a cell of either kind, while the Int sum doesn't fit the
  // Float cell. On the second morsel the count is thus already folded when the sum goes to the
  // batch path, and counting the lanes again there would give 200.
  const GlobalAggLayout layout =
      build_globalagg_layout({agg_over(AggTag::Count, Kind::Int), agg_over(AggTag::Sum, Kind::Int)}, kinds, counters)
          .value();
  std::vector<std::vector<int64_t>> results;
  for (bool lend_cells : {true, false}) {
    std::unique_ptr<TableSource> source = build_table_source(tables, {"a"}).value();
    BatchesOnly batches(*source);
    StepContext step;
    step.op_counters = &counters;
    QueryContext context;
    // The cast gives both arms of the conditional a common type, as the two source classes don't
    // convert to each other.
    Source& read = lend_cells ? static_cast<Source&>(*source) : batches;
    Result<std::vector<CellRef>> result = run_pipeline_global_agg(read, step, context, 1, layout);
    ASSERT_TRUE(result.ok());
    results.push_back(values_of(*result));
    EXPECT_EQ(context.rows_out.load(), 150u);
  }
  // The count is checked as a number, 100 + 50. The sum is only required to be the same on both
  // paths.
  EXPECT_EQ(results[0][0], 150);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace tarvik
