// The whole-column program interpreter and the per-thread state it runs on.
#include "exec/vm.h"

#include <gtest/gtest.h>

#include "column_fixtures.h"
#include "program_fixtures.h"
#include "encode.h"
#include "stop_message.h"

namespace tarvik {
namespace {

using testing::col_op;
using testing::directory_of;
using testing::global_dict_over;
using testing::lit_op;
using testing::program_of;
using testing::str_column;
using testing::unary_op;

// A kernel that answers a Constant Int column of its input's length holding 7.
KernelResult<CellRef> sevens(const Op&, std::span<const Cell* const> inputs) {
  // The length comes from the input, so the result fits the block whatever the op or the input's
  // kind.
  return make_int_constant(7, inputs[0]->lanes);
}

KernelResult<CellRef> refuses(const Op&, std::span<const Cell* const>) { return KernelError::type(); }

// A kernel that runs a program itself: a nested use of the thread's slot array.
KernelResult<CellRef> nests(const Op&, std::span<const Cell* const> inputs) {
  // The inputs are plain pointers, so the cell is shared to get an owning reference that a nested
  // run can take as a column.
  const CellRef column = CellRef::share(const_cast<Cell*>(inputs[0]));
  return run_program(program_of({col_op(0, 0)}), std::span<const CellRef>(&column, 1));
}

// Replaces the kernel of one op kind and leaves the others as a default table has them.
ColumnKernels kernels_with(OpKind kind, ColumnKernel kernel) {
  ColumnKernels kernels;
  kernels.by_kind[static_cast<size_t>(kind)] = kernel;
  return kernels;
}

TEST(RunProgramTest, LiteralsTakeTheBlockLength) {
  // The program does not read this column; its 10 lanes serve only to size the literal.
  const std::vector<CellRef> columns{make_int_constant(1, 10)};
  KernelResult<CellRef> out = run_program(program_of({lit_op(0, LitValue::of_str("x"))}), columns);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()->lanes, 10u);
  EXPECT_EQ(out.value()->kind, Kind::Str);
  EXPECT_EQ(out.value()->encoding, Encoding::Constant);

  // A caller that knows the rows of a table without columns passes them, zero rows included.
  out = run_program(program_of({lit_op(0, LitValue::of_int(4))}), {}, 3);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()->lanes, 3u);
  // The row count is optional, so an explicit 0 is a real length and differs from giving none.
  out = run_program(program_of({lit_op(0, LitValue::of_int(4))}), {}, 0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value()->lanes, 0u);
  EXPECT_EQ(out.value()->kind, Kind::Int);
}

TEST(RunProgramTest, WithoutColumnsOrRowsStops) {
  EXPECT_EQ(stop_message([] { (void)run_program(program_of({lit_op(0, LitValue::of_int(1))}), {}); }),
            EVAL_NEEDS_A_COLUMN);
  // The borrow ended with the stop.
  const std::vector<CellRef> columns{make_int_constant(1, 2)};
  // Were the thread's slots still borrowed after the stop, this run would stop as well.
  EXPECT_TRUE(run_program(program_of({lit_op(0, LitValue::of_int(1))}), columns).ok());
}

TEST(RunProgramTest, KernelFailureIsReturnedAndTheNextRunIsClean) {
  const std::vector<CellRef> columns{str_column({"a", "b"})};
  // Negation has no meaning for Str, so the built-in kernel answers with a type error.
  const Program negate = program_of({col_op(0, 0), unary_op(OpKind::Neg, 1, 0)});
  KernelResult<CellRef> failed = run_program(negate, columns);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), KernelError::type());
  // The failed run's slots hold the input until the next run starts.
  EXPECT_EQ(columns[0]->refcount.load(), 2u);

  const ColumnKernels refusing = kernels_with(OpKind::Neg, refuses);
  EXPECT_EQ(run_program(negate, columns, std::nullopt, refusing).error(), KernelError::type());

  const ColumnKernels seven = kernels_with(OpKind::Neg, sevens);
  // With the kernel replaced, the Str column that failed above is accepted: nothing but the kernel
  // checks the kind.
  KernelResult<CellRef> out = run_program(negate, columns, std::nullopt, seven);
  ASSERT_TRUE(out.ok());
  testing::expect_same_rows(make_int_constant(7, 2).get(), out.value().get(), "sevens");
}

TEST(RunProgramTest, IntermediatesLiveUntilTheNextRun) {
  const std::vector<CellRef> first{make_int_constant(1, 4)};
  const std::vector<CellRef> second{make_int_constant(2, 4)};
  const ColumnKernels seven = kernels_with(OpKind::Abs, sevens);
  const Program program = program_of({col_op(0, 0), unary_op(OpKind::Abs, 1, 0)});
  ASSERT_TRUE(run_program(program, first, std::nullopt, seven).ok());
  // One reference belongs to the vector and one to slot 0, which outlasts the run.
  EXPECT_EQ(first[0]->refcount.load(), 2u);
  ASSERT_TRUE(run_program(program, second, std::nullopt, seven).ok());
  // Starting the second run released the slots of the first, leaving only the vector's reference.
  EXPECT_EQ(first[0]->refcount.load(), 1u);
  EXPECT_EQ(second[0]->refcount.load(), 2u);
}

TEST(RunProgramTest, NestedRunOnOneThreadStops) {
  const std::vector<CellRef> columns{make_int_constant(1, 4)};
  const ColumnKernels nesting = kernels_with(OpKind::Abs, nests);
  const Program program = program_of({col_op(0, 0), unary_op(OpKind::Abs, 1, 0)});
  // The outer run still holds the thread's slots while its kernel runs, so the inner run must stop
  // before it overwrites them.
  EXPECT_EQ(stop_message([&] { (void)run_program(program, columns, std::nullopt, nesting); }), THREAD_VM_IN_USE);
  // Shows that the outer borrow was given back as well, although the stop came from inside a
  // kernel.
  EXPECT_TRUE(run_program(program_of({col_op(0, 0)}), columns).ok());
}

TEST(ThreadVmTest, ResetDropsDictionaryReferences) {
  // Clears what earlier tests on this thread may have left, so that the counts below start from a
  // known state.
  reset_thread_vm();
  const CellRef dictionary = str_column({"a text longer than a word", "b"});
  const std::vector<CellRef> columns{global_dict_over(dictionary, {0, 1, 0}), str_column({"another long text", "x"})};
  // Taken after the columns are built, so references they hold are in the baseline and only those
  // added by encoding show up as growth.
  const uint32_t before = dictionary->refcount.load();
  const std::vector<KeyValueList> keys = encode_key_columns_in_vm(columns);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].size(), 3u);
  EXPECT_EQ(keys[1].size(), 2u);
  // Rows 0 and 2 both use code 0 and so the same text, which must give equal keys; row 1 must
  // differ.
  EXPECT_EQ(keys[0][0], keys[0][2]);
  EXPECT_NE(keys[0][0], keys[0][1]);
  // The thread's state still refers to the dictionary after the call has returned, and that lasts
  // until the reset.
  EXPECT_GT(dictionary->refcount.load(), before);
  EXPECT_GT(thread_vm().key_ids.id_count(), 0u);
  reset_thread_vm();
  EXPECT_EQ(dictionary->refcount.load(), before);
  EXPECT_EQ(thread_vm().key_ids.id_count(), 0u);
  EXPECT_TRUE(encode_key_columns_in_vm({}).empty());
}

}  // namespace
}  // namespace tarvik
