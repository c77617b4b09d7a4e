/*
 * Runs a compiled program over one batch by walking its ops in order and writing each result to a
 * slot that later ops read. A col op takes its vector from the batch's column list, a lit op
 * builds a constant, and any other op tries a vector kernel first. When the kernel declines with
 * an empty optional, the same op goes to the whole-column fallback, which leaves a column cell in
 * the slot. The per-thread state behind the spare column lists is also set up and torn down here.
 */
#include "pipeline/compute.h"

#include "pipeline/compute/arith.h"
#include "pipeline/compute/cast.h"
#include "pipeline/compute/compare.h"
#include "pipeline/compute/logic.h"
#include "pipeline/compute/calendar.h"
#include "pipeline/compute/fill.h"
#include "pipeline/compute/isin.h"
#include "pipeline/compute/recode.h"
#include "pipeline/compute/select.h"
#include "pipeline/compute/text.h"
#include "pipeline/compute/unary.h"
#include "pipeline/eval/fallback.h"

namespace tarvik {

namespace {

// Returns the thread's kept column lists to its block cache when the thread ends.
struct SpareListsTeardown {
  ~SpareListsTeardown() {
    // Set before the lists are freed: with state 2, deallocate and keep_spares refuse to set aside
    // a list released later in thread exit, which nothing would return.
    batch_lists::state = 2;
    for (unsigned k = 0; k < batch_lists::SPARE_CLASSES; ++k) {
      // The exchange empties the slot as it takes the list, so a later allocate cannot hand out a
      // freed block.
      if (void* spare = std::exchange(batch_lists::spares[k], nullptr)) {
        // The list's entry count is not kept, so the block goes back by the full size of its
        // class.
        dealloc_block_entry(spare, alignof(BatchColumn), class_size(k));
      }
    }
  }
};

}  // namespace

// State goes from 0 to 1 on the first call and to 2 in the teardown. A call after that returns
// false and registers nothing again.
bool batch_lists::keep_spares() noexcept {
  if (state == 0) {
    // The block cache's teardown, registered first, runs after this one and still takes the lists.
    ensure_block_cache_registered();
    // Constructed when control first reaches this line, which is what schedules its destructor for
    // this thread's exit.
    thread_local SpareListsTeardown teardown;
    static_cast<void>(&teardown);
    state = 1;
  }
  return state == 1;
}

// On a failed conversion the entry still holds its stored column and the error goes to the caller.
// On success the vector replaces the column, so a second read takes the early return.
Result<VectorRef> input_column_into_slot(BatchColumn& entry) {
  if (const auto* converted = std::get_if<VectorRef>(&entry)) return *converted;
  Result<Vector> vector = std::get<ColumnRef>(entry)->to_vector();
  if (!vector) return std::move(vector).error();
  VectorRef box(std::move(vector).value());
  entry = box;
  return box;
}

namespace {

Vector literal_vector(const LitValue& value, uint64_t n) {
  // An empty batch still gets a one-lane constant: n = 0 gives 1 lane, n = 5 gives 5.
  const uint64_t lanes = std::max<uint64_t>(n, 1);
  switch (value.tag) {
    case LitTag::Int: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Int};
    case LitTag::Float: return {ConstLanes{lanes, ConstValue::of_float(value.number)}, {}, Kind::Float};
    case LitTag::Bool: return {ConstLanes{lanes, ConstValue::of_bool(value.boolean)}, {}, Kind::Bool};
    case LitTag::Str: return {ConstLanes{lanes, ConstValue::of_str(value.text)}, {}, Kind::Str};
    // Date, Timestamp and Time literals carry their value in the integer field like Int; only the
    // vector's kind tells them apart.
    case LitTag::Date: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Date};
    case LitTag::Timestamp: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Timestamp};
    case LitTag::Time: return {ConstLanes{lanes, ConstValue::of_int(value.integer)}, {}, Kind::Time};
    case LitTag::Null: return null_const_vector(value.null_kind, lanes);
  }
  stop_unreachable("literal tags are Int to Null");
}

// An empty result stays empty, so a kernel's refusal reaches the caller as a request for the
// fallback.
std::optional<VectorRef> boxed(std::optional<Vector> result) {
  if (!result) return std::nullopt;
  return VectorRef(std::move(*result));
}

// The vector result of an op with a vector kernel, or none to send it to the fallback.
std::optional<VectorRef> run_vector_kernel(const Op& op, const Slots& slots, uint64_t n) {
  // Filled from index 0 in the order of op.operands(); the cases below dereference only the
  // entries their op kind supplies.
  std::array<const Vector*, 3> operands{};
  const OperandSlots operand_slots = op.operands();
  for (size_t index = 0; index < operand_slots.size(); ++index) {
    const uint64_t operand = operand_slots[index];
    if (operand >= slots.size()) stop_index_out_of_bounds(operand, slots.size());
    const auto* vector = std::get_if<VectorRef>(&slots[operand]);
    // A column cell or an unwritten slot has no vector to read. An op that fell back therefore
    // sends the ops reading its slot to the fallback as well.
    if (vector == nullptr) return std::nullopt;
    operands[index] = &**vector;
  }
  switch (op.kind) {
    case OpKind::Cmp: return boxed(compare_vector_pair(static_cast<CmpOp>(op.code), *operands[0], *operands[1], n));
    case OpKind::Bool:
      // The code is range-checked before the enum cast; a code past the last one handled here
      // declines.
      if (op.code > static_cast<uint8_t>(LogicOp::Or)) return std::nullopt;
      return boxed(eval_bool_on_vectors(static_cast<LogicOp>(op.code), *operands[0], *operands[1], n));
    case OpKind::Not: return boxed(not_vector(*operands[0], n));
    case OpKind::IsNan: return boxed(is_nan_vector(*operands[0], n));
    // This kernel has a result for every operand, so it needs no empty case.
    case OpKind::IsNull: return VectorRef(is_null_vector(*operands[0], n));
    case OpKind::NanToNull: return boxed(nan_to_null_vector(*operands[0], n));
    case OpKind::Neg: return boxed(negate_vector(*operands[0], n));
    case OpKind::Abs: return boxed(abs_vector(*operands[0], n));
    case OpKind::Math:
      if (op.code > static_cast<uint8_t>(MathOp::Ceil)) return std::nullopt;
      return boxed(math_vector(static_cast<MathOp>(op.code), *operands[0], n));
    case OpKind::Pow: return boxed(pow_vector(op.exponent, *operands[0], n));
    case OpKind::Clip: return boxed(clip_vector(op.lower, op.upper, *operands[0], n));
    case OpKind::Year: return boxed(year_vector(*operands[0], n));
    case OpKind::Temporal:
      if (op.code > static_cast<uint8_t>(TemporalOp::OrdinalDay)) return std::nullopt;
      return boxed(temporal_part_vector(static_cast<TemporalOp>(op.code), *operands[0], n));
    case OpKind::Truncate: return boxed(truncate_vector(op.every_ns, *operands[0], n));
    case OpKind::Arith:
      if (op.code > static_cast<uint8_t>(ArithOp::Mod)) return std::nullopt;
      return boxed(eval_arith_on_vectors(static_cast<ArithOp>(op.code), *operands[0], *operands[1], n));
    case OpKind::Cast:
      // A cast to the operand's own kind is the operand itself.
      if (operands[0]->kind == op.target) return std::get<VectorRef>(slots[op.input]);
      return boxed(cast_vector(*operands[0], op.target, n));
    case OpKind::FillNull: return boxed(fill_null_vector(*operands[0], op.value, n));
    case OpKind::IfElse: return boxed(if_else_vectors(*operands[0], *operands[1], *operands[2], n));
    // Without a set there is nothing to test against here, so the op declines; Recode and
    // StrExtract do the same without their map or pattern.
    case OpKind::IsIn: return op.set ? boxed(is_in_vector(*op.set, *operands[0], n)) : std::nullopt;
    case OpKind::Recode: return op.map ? boxed(recode_on_vector(*operands[0], *op.map, n)) : std::nullopt;
    case OpKind::StrContains: return boxed(eval_str_contains_on_vector(op.text, *operands[0], n));
    case OpKind::StrLen: return boxed(eval_str_len_on_vector(*operands[0], n));
    case OpKind::StrExtract:
      return op.pattern ? boxed(eval_str_extract_on_vector(*op.pattern, *operands[0], n)) : std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

Result<Slots> run_vector_program(const Program& program, BatchColumns& columns, uint64_t n,
                                             OpCounters& counters) {
  Slots slots(program.slot_count, Slot(std::monostate{}));
  // An op must come after the ops whose slots it reads. For example, Col into slot 0, Lit into
  // slot 1, then Cmp of 0 and 1 into slot 2 finds two vectors and can use the vector kernel.
  for (const Op& op : program.ops) {
    Slot result{std::monostate{}};
    if (op.kind == OpKind::Col) {
      if (op.column >= columns.size()) stop_index_out_of_bounds(op.column, columns.size());
      Result<VectorRef> vector = input_column_into_slot(columns[op.column]);
      // The run ends at the first error and its slots are dropped, but columns converted so far
      // stay cached in the batch's list.
      if (!vector) return std::move(vector).error();
      result = std::move(vector).value();
    } else if (op.kind == OpKind::Lit) {
      result = VectorRef(literal_vector(op.value, n));
    } else if (std::optional<VectorRef> vector = run_vector_kernel(op, slots, n)) {
      result = std::move(*vector);
    } else {
      // Gets the whole slot table, since operands may be vectors or column cells; the counters are
      // passed on only along this path.
      KernelResult<CellRef> column = eval_op_on_columns(op, slots, counters);
      if (!column) return EngineError(column.error());
      result = std::move(column).value();
    }
    if (op.out >= slots.size()) stop_index_out_of_bounds(op.out, slots.size());
    slots[op.out] = std::move(result);
  }
  return slots;
}

}  // namespace tarvik
