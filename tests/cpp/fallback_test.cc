// The whole-column fallback of the vector program runner.
#include "pipeline/eval/fallback.h"

#include <gtest/gtest.h>

#include "column_fixtures.h"
#include "encode.h"
#include "stop_message.h"

namespace tarvik {
namespace {

// What the recording kernel saw on its last call.
std::vector<const Cell*> seen_inputs;
// Lane counts are copied during the call, so the test can check them later without dereferencing
// the pointers in seen_inputs, which may by then point at a released temporary.
std::vector<uint64_t> seen_lanes;

// Reads inputs[0] for the result's length, so it needs at least one input.
KernelResult<CellRef> recording(const Op&, std::span<const Cell* const> inputs) {
  seen_inputs.assign(inputs.begin(), inputs.end());
  seen_lanes.clear();
  for (const Cell* input : inputs) seen_lanes.push_back(input->lanes);
  return make_int_constant(1, inputs[0]->lanes);
}

// Calls recording only for its side effects and drops the result, so the refusal path can be
// checked against the same recorded inputs.
KernelResult<CellRef> records_and_refuses(const Op& op, std::span<const Cell* const> inputs) {
  (void)recording(op, inputs);
  return KernelError::type();
}

// The two markers ignore their inputs and differ only in the value of their single lane, 0 or 1,
// which tells the caller which kernel ran.
KernelResult<CellRef> and_marker(const Op&, std::span<const Cell* const>) { return make_int_constant(0, 1); }
KernelResult<CellRef> or_marker(const Op&, std::span<const Cell* const>) { return make_int_constant(1, 1); }

Op binary(OpKind kind, uint64_t lhs, uint64_t rhs, uint8_t code = 0) {
  Op op;
  op.kind = kind;
  // Slot 2 follows the two operand slots; in the last test neg reads cmp's result from here.
  op.out = 2;
  op.lhs = lhs;
  op.rhs = rhs;
  op.code = code;
  return op;
}

TEST(EvalOpOnColumnsTest, ConvertsOnlyVectorsAndRestoresCounts) {
  const CellRef column = make_int_constant(5, 3);
  const VectorRef vector(Vector{IntLanes{BlockVector<int64_t>{1, 2, 3}}, {}, Kind::Int});
  Slots slots{Slot(column), Slot(vector), Slot(std::monostate{})};
  // Both baselines are taken once the slots hold their own handles, so those references are
  // already included.
  const uint32_t column_count = column->refcount.load();
  const uint64_t vector_count = vector.strong_count();
  OpCounters counters;
  for (ColumnKernel kernel : {recording, records_and_refuses}) {
    ColumnKernels kernels;
    kernels.by_kind[static_cast<size_t>(OpKind::Arith)] = kernel;
    KernelResult<CellRef> out = eval_op_on_columns(binary(OpKind::Arith, 0, 1), slots, counters, kernels);
    EXPECT_EQ(out.ok(), kernel == recording);
    ASSERT_EQ(seen_inputs.size(), 2u);
    EXPECT_EQ(seen_inputs[0], column.get());  // shared, not converted
    EXPECT_NE(seen_inputs[1], nullptr);
    EXPECT_EQ(seen_lanes, (std::vector<uint64_t>{3, 3}));
    // The result is still alive here, so the counts must be back at the baseline when the call
    // returns, whether the kernel succeeded or refused.
    EXPECT_EQ(column->refcount.load(), column_count);
    EXPECT_EQ(vector.strong_count(), vector_count);
    // The slot still holds the original vector box: the converted column is not written back.
    EXPECT_TRUE(std::get<VectorRef>(slots[1]).same_box(vector));
  }
  // One count per call, including the one whose kernel refused.
  EXPECT_EQ(counters.count(OpKind::Arith), 2u);
  EXPECT_EQ(counters.count(OpKind::Cmp), 0u);
}

TEST(EvalOpOnColumnsTest, BoolCodeChoosesOrOnlyForOne) {
  const CellRef column = make_bool_constant(true, 2);
  Slots slots{Slot(column), Slot(column), Slot(std::monostate{})};
  ColumnKernels kernels;
  kernels.by_kind[static_cast<size_t>(OpKind::Bool)] = and_marker;
  kernels.or_columns = or_marker;
  OpCounters counters;
  // Code 2 shows that being nonzero is not enough: 0 and 2 both reach and_marker, and only 1
  // reaches or_marker.
  for (uint8_t code : {0, 1, 2}) {
    KernelResult<CellRef> out = eval_op_on_columns(binary(OpKind::Bool, 0, 1, code), slots, counters, kernels);
    ASSERT_TRUE(out.ok());
    testing::expect_same_rows(make_int_constant(code == 1 ? 1 : 0, 1).get(), out.value().get(), "bool marker");
  }
  EXPECT_EQ(counters.count(OpKind::Bool), 3u);
}

TEST(EvalOpOnColumnsTest, InternalErrorsStopAfterCounting) {
  // Only slot 0 is filled, so an operand naming slot 1 meets an unwritten slot.
  Slots slots{Slot(make_int_constant(1, 2)), Slot(std::monostate{}), Slot(std::monostate{})};
  OpCounters counters;
  Op lit;
  lit.kind = OpKind::Lit;
  EXPECT_EQ(stop_message([&] { (void)eval_op_on_columns(lit, slots, counters); }),
            "internal error: entered unreachable code: handled above");
  EXPECT_EQ(counters.count(OpKind::Lit), 1u);
  EXPECT_EQ(stop_message([&] { (void)eval_op_on_columns(binary(OpKind::Arith, 0, 1), slots, counters); }),
            SLOTS_WRITTEN_BEFORE_USE);
  // Index 9 lies past the three slots; the test requires a stop but does not pin its text.
  EXPECT_NE(stop_message([&] { (void)eval_op_on_columns(binary(OpKind::Arith, 0, 9), slots, counters); }),
            "<no stop>");
  // A kernel that is not part of the table names its op.
  const ColumnKernels none;
  // Both operands name the filled slot 0, so the empty kernel table is what fails, and it does so
  // as a returned error rather than a stop.
  KernelResult<CellRef> out = eval_op_on_columns(binary(OpKind::Arith, 0, 0), slots, counters, none);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "'arith' is not supported by the pipeline");
}

TEST(EvalOpOnColumnsTest, FailureInsideARunReleasesEverything) {
  // col, lit, cmp on vectors, neg through the fallback (fails), abs: the run ends at op 3 of 5.
  Program program;
  program.slot_count = 5;
  program.out_slot = 4;
  Op col;
  col.kind = OpKind::Col;
  Op lit;
  lit.kind = OpKind::Lit;
  lit.out = 1;
  lit.value = LitValue::of_int(2);
  Op cmp = binary(OpKind::Cmp, 0, 1);
  Op neg;
  neg.kind = OpKind::Neg;
  neg.out = 3;
  neg.input = 2;  // a Bool column: negation refuses it
  Op abs = neg;
  abs.kind = OpKind::Abs;
  abs.out = 4;
  abs.input = 3;
  program.ops = {col, lit, cmp, neg, abs};
  const CellRef column = make_sequence_cell(0, 1, 100);
  // Taken before the batch gets its handle, so the final comparison expects every later reference
  // to be gone.
  const uint32_t before = column->refcount.load();
  BatchColumns columns{ColumnRef::of_cell(column)};
  OpCounters counters;
  Result<Slots> run = run_vector_program(program, columns, 100, counters);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().variant(), EngineError::Variant::Type);
  // The failing op is still counted, while abs, which would read neg's unwritten slot 3, is never
  // reached.
  EXPECT_EQ(counters.count(OpKind::Neg), 1u);
  EXPECT_EQ(counters.count(OpKind::Abs), 0u);
  // Drops the batch's own hold on the column, so any excess left in the count would come from the
  // failed run.
  columns.clear();
  EXPECT_EQ(column->refcount.load(), before);
}

}  // namespace
}  // namespace tarvik
