// The per-thread evaluation state of the expression programs and keyed operators, and the
// whole-column program interpreter that runs on it. Each thread has one state, made on its first
// use and dropped when the thread ends: the slot array of the interpreter and the key-id
// dictionary that gives the long string keys of that thread's operations their ids. The group-by,
// join, as-of join, window and pivot operators reset it before they encode an operation's keys
// and after.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/keys.h"
#include "exec/prog.h"

namespace tarvik {

// The text of a nested use of a borrowed part of the state on one thread.
inline constexpr const char* THREAD_VM_IN_USE = KEY_ID_DICT_IN_USE;
inline constexpr const char* SLOTS_WRITTEN_BEFORE_USE = "program slots are written before use";
inline constexpr const char* EVAL_NEEDS_A_COLUMN = "eval needs at least one column to determine block length";

struct ThreadVm {
  // One column per program slot, empty until an op writes it; kept from a run to the start of the
  // thread's next run.
  std::vector<CellRef> slots;
  bool slots_in_use = false;
  KeyIdDict key_ids;

  ThreadVm() = default;
  ThreadVm(const ThreadVm&) = delete;
  ThreadVm& operator=(const ThreadVm&) = delete;
  ~ThreadVm();
};

// The calling thread's state. Asking for it while the thread tears it down stops.
ThreadVm& thread_vm();

// Takes exclusive use of the calling thread's key-id dictionary and empties it: interned strings
// are freed, cached dictionary cells and lists released, and ids start again at 0. The slot array
// is not touched.
void reset_thread_vm();

// For each key column in order, its key values (one per row) encoded with the calling thread's
// key-id dictionary, which is held for one column at a time.
std::vector<KeyValueList> encode_key_columns_in_vm(std::span<const CellRef> columns);

// --- Whole-column kernels --------------------------------------------------------------------------

// A whole-column kernel: the op (for its parameters) and its input columns in operand order, which
// it only reads; a new column or the KernelError of what it does not handle.
using ColumnKernel = KernelResult<CellRef> (*)(const Op& op, std::span<const Cell* const> inputs);

// The kernel of every op kind, by kind; the bool op runs `or_columns` when its code is 1 (Or) and
// the kind's entry (and_columns) otherwise. Col and lit have none: the runners compute them.
struct ColumnKernels {
  std::array<ColumnKernel, 25> by_kind{};
  ColumnKernel or_columns = nullptr;

  // The entry the op runs, or null when its kernel is not part of the engine.
  ColumnKernel for_op(const Op& op) const;
};

// The engine's kernels. Each kernel registers here as it joins the engine.
const ColumnKernels& engine_column_kernels();

// Runs the op's kernel over its input columns; an op without a column kernel in the table
// answers a KernelError naming the op. Col and lit stop: they never reach a kernel.
KernelResult<CellRef> run_column_kernel(const Op& op, std::span<const Cell* const> inputs,
                                        const ColumnKernels& kernels = engine_column_kernels());

// --- Programs over whole columns -------------------------------------------------------------------

// Runs the program over whole columns (in the order of the schema it was compiled against) on the
// calling thread's slot array and returns its out slot's column, or the KernelError of the first
// op that failed. Lit ops give columns of the first column's length, or of `rows` when given (a
// caller that knows the row count of a table without columns); with neither it stops with
// EVAL_NEEDS_A_COLUMN. Intermediate columns stay in the slots until the thread's next run.
KernelResult<CellRef> run_program(const Program& program, std::span<const CellRef> columns,
                                  std::optional<uint64_t> rows = std::nullopt,
                                  const ColumnKernels& kernels = engine_column_kernels());

}  // namespace tarvik
