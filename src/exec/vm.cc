/*
 * Interprets a compiled expression program one op at a time over whole columns, using a per-thread
 * array of slots. A run takes the slot array through a scoped guard, empties it, and then lets
 * each op read the slots of its operands and write its own, so ops have to come after the ops they
 * read from. Column and literal ops are computed in the loop, while the others go through a table
 * of kernel functions indexed by op kind. The same thread state holds the key-id dictionary, which
 * key encoding borrows separately from the slots.
 */
#include "exec/vm.h"

#include "kernels/cast.h"
#include "kernels/cmp.h"
#include "kernels/dyad.h"
#include "kernels/fill.h"
#include "kernels/isin.h"
#include "kernels/logic.h"
#include "kernels/nullfill.h"
#include "kernels/nulltest.h"
#include "kernels/pick.h"
#include "kernels/strops.h"
#include "kernels/unary.h"

namespace tarvik {

namespace {

// Set when the calling thread's state has been torn down; trivially destructible, so it outlives
// the state and answers a late use during thread exit.
thread_local bool thread_vm_destroyed = false;

// Exclusive use of the slot array for one run: a nested run on the thread stops.
class SlotsUse {
 public:
  explicit SlotsUse(ThreadVm& vm) : vm_(vm) {
    // The test comes before the flag is set: a constructor that does not complete runs no
    // destructor, so a refused nested use leaves the outer run's flag standing.
    if (vm.slots_in_use) stop(THREAD_VM_IN_USE);
    vm.slots_in_use = true;
  }
  ~SlotsUse() { vm_.slots_in_use = false; }
  SlotsUse(const SlotsUse&) = delete;
  SlotsUse& operator=(const SlotsUse&) = delete;

 private:
  ThreadVm& vm_;
};

// A column of `len` rows holding the literal; a zero-row block gives an empty column of its kind.
CellRef literal_column(const LitValue& value, uint64_t len) {
  if (len == 0) return CellRef::adopt(make_directory(value.kind(), {}, 0, false));
  return make_constant_column(value, len);
}

// The pointer is borrowed from the slot and holds only while that slot keeps its column.
// run_program stores an op's result after its kernel has returned, so an op may write to a slot it
// also reads.
const Cell* operand_column(const std::vector<CellRef>& slots, uint64_t index) {
  if (index >= slots.size()) stop_index_out_of_bounds(index, slots.size());
  if (!slots[index]) stop(SLOTS_WRITTEN_BEFORE_USE);
  return slots[index].get();
}

}  // namespace

// The body runs before the members are destroyed, so a call to thread_vm() made while the slots or
// the dictionary are being released already stops.
ThreadVm::~ThreadVm() { thread_vm_destroyed = true; }

ThreadVm& thread_vm() {
  if (thread_vm_destroyed) stop("cannot access a Thread Local Storage value during or after destruction");
  // The state releases cells and blocks when the thread ends. Registering the cell free list (and
  // the allocator cache) first makes this state's teardown run before theirs.
  ensure_cell_free_list_registered();
  thread_local ThreadVm vm;
  return vm;
}

void reset_thread_vm() {
  KeyIdDictUse use(thread_vm().key_ids);
  use->reset();
}

std::vector<KeyValueList> encode_key_columns_in_vm(std::span<const CellRef> columns) {
  std::vector<KeyValueList> lists;
  lists.reserve(columns.size());
  for (const CellRef& column : columns) {
    // The inner scope gives the dictionary back before the next column takes it. Nothing here
    // empties it, so that is left to reset_thread_vm.
    KeyValueList values;
    {
      KeyIdDictUse use(thread_vm().key_ids);
      column_key_values(column.get(), *use, values);
    }
    lists.push_back(std::move(values));
  }
  return lists;
}

ColumnKernel ColumnKernels::for_op(const Op& op) const {
  if (op.kind == OpKind::Bool && op.code == 1) return or_columns;
  return by_kind[static_cast<size_t>(op.kind)];
}

const ColumnKernels& engine_column_kernels() {
  static const ColumnKernels kernels = [] {
    // Entries start out null, and a kind left unassigned here stays null, which run_column_kernel
    // reports as not supported.
    ColumnKernels table;
    table.by_kind[static_cast<size_t>(OpKind::Arith)] = arith_op;
    table.by_kind[static_cast<size_t>(OpKind::Cmp)] = compare_op;
    table.by_kind[static_cast<size_t>(OpKind::Cast)] = cast_op;
    table.by_kind[static_cast<size_t>(OpKind::Year)] = year_op;
    table.by_kind[static_cast<size_t>(OpKind::Temporal)] = temporal_op;
    table.by_kind[static_cast<size_t>(OpKind::Truncate)] = truncate_op;
    table.by_kind[static_cast<size_t>(OpKind::Bool)] = and_op;
    table.or_columns = or_op;
    table.by_kind[static_cast<size_t>(OpKind::Not)] = not_op;
    table.by_kind[static_cast<size_t>(OpKind::IsNan)] = is_nan_op;
    table.by_kind[static_cast<size_t>(OpKind::IsNull)] = is_null_op;
    table.by_kind[static_cast<size_t>(OpKind::Neg)] = neg_op;
    table.by_kind[static_cast<size_t>(OpKind::Abs)] = abs_op;
    table.by_kind[static_cast<size_t>(OpKind::Math)] = math_op;
    table.by_kind[static_cast<size_t>(OpKind::Pow)] = pow_op;
    table.by_kind[static_cast<size_t>(OpKind::Clip)] = clip_op;
    table.by_kind[static_cast<size_t>(OpKind::IfElse)] = pick_op;
    table.by_kind[static_cast<size_t>(OpKind::StrContains)] = str_contains_op;
    table.by_kind[static_cast<size_t>(OpKind::StrExtract)] = str_extract_op;
    table.by_kind[static_cast<size_t>(OpKind::StrLen)] = str_len_op;
    table.by_kind[static_cast<size_t>(OpKind::IsIn)] = is_in_op;
    table.by_kind[static_cast<size_t>(OpKind::FillNull)] = fill_null_op;
    table.by_kind[static_cast<size_t>(OpKind::NanToNull)] = nan_to_null_op;
    table.by_kind[static_cast<size_t>(OpKind::Recode)] = recode_op;
    return table;
  }();
  return kernels;
}

KernelResult<CellRef> run_column_kernel(const Op& op, std::span<const Cell* const> inputs,
                                        const ColumnKernels& kernels) {
  // Tested before the lookup, since these kinds have null entries and would otherwise come back as
  // an ordinary unsupported-op error.
  if (op.kind == OpKind::Col || op.kind == OpKind::Lit) stop_unreachable("handled above");
  const ColumnKernel kernel = kernels.for_op(op);
  if (kernel == nullptr) return KernelError::column(not_supported_message(op_kind_name(op.kind)));
  return kernel(op, inputs);
}

KernelResult<CellRef> run_program(const Program& program, std::span<const CellRef> columns,
                                  std::optional<uint64_t> rows, const ColumnKernels& kernels) {
  ThreadVm& vm = thread_vm();
  SlotsUse use(vm);
  if (columns.empty() && !rows) stop(EVAL_NEEDS_A_COLUMN);
  // The previous run's columns are released here, not when it returned.
  vm.slots.clear();
  // Clearing first makes every slot empty again. With resize alone, going from 5 slots to 3 would
  // keep old columns in slots 0 to 2, and a read before a write would go unnoticed.
  vm.slots.resize(program.slot_count);
  // A given row count wins over the first column's length, and a given 0 counts too: literals are
  // then empty columns.
  const uint64_t block_len = rows ? *rows : columns.front()->lanes;
  std::vector<const Cell*> inputs;
  for (const Op& op : program.ops) {
    CellRef result;
    if (op.kind == OpKind::Col) {
      if (op.column >= columns.size()) stop_index_out_of_bounds(op.column, columns.size());
      result = columns[op.column];
    } else if (op.kind == OpKind::Lit) {
      result = literal_column(op.value, block_len);
    } else {
      inputs.clear();
      for (uint64_t operand : op.operands()) inputs.push_back(operand_column(vm.slots, operand));
      KernelResult<CellRef> column = run_column_kernel(op, inputs, kernels);
      // Slots filled by earlier ops keep their columns after a failure, while the guard still
      // frees the array for the next run.
      if (!column) return std::move(column).error();
      result = std::move(column).value();
    }
    if (op.out >= vm.slots.size()) stop_index_out_of_bounds(op.out, vm.slots.size());
    vm.slots[op.out] = std::move(result);
  }
  if (program.out_slot >= vm.slots.size()) stop_index_out_of_bounds(program.out_slot, vm.slots.size());
  // The result is moved out and the other slots stay filled. With a column in slot 0, a literal in
  // slot 1 and their sum in out slot 2, the caller gets the sum while 0 and 1 remain held.
  CellRef out = std::move(vm.slots[program.out_slot]);
  if (!out) stop_unreachable("the out slot is written");
  return out;
}

}  // namespace tarvik
