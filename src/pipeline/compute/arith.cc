#include "pipeline/compute/arith.h"

#include "kernels/dyad.h"

namespace tarvik {

namespace {

// The lane forms arithmetic reads; Bool, text and dictionary-coded text vectors never take part.
bool arith_lane_form(const Vector& vector) {
  switch (vector.form()) {
    case LaneForm::Int:
    case LaneForm::Float:
    case LaneForm::DictInt:
    case LaneForm::Const:
    case LaneForm::Seq:
    case LaneForm::For:
    case LaneForm::Delta:
    case LaneForm::Rle: return true;
    default: return false;
  }
}

// What an integer operand is for folding: a valid Int constant, a sequence, or lanes. A null
// constant is lanes here, so that a sequence with it gives null lanes rather than a sequence.
IntForm vector_int_form(const Vector& vector) {
  if (const auto* seq = vector.get_if<SeqLanes>()) return {IntForm::Tag::Sequence, seq->start, seq->step};
  if (const auto* form = vector.get_if<ConstLanes>(); form != nullptr && form->value.tag == ConstValue::Tag::Int) {
    return {IntForm::Tag::Constant, form->value.integer};
  }
  return {IntForm::Tag::Lanes};
}

const LaneReader::IntConst* int_const(const LaneReader& reader) { return std::get_if<LaneReader::IntConst>(&reader.reader); }

// The integer and temporal paths: two integer operands, result lanes of `kind`. Sequences fold on
// the Int path only.
std::optional<Vector> int_arith_vectors(ArithOp op, const Vector& left, const Vector& right, uint64_t n, Kind kind,
                                        bool fold_sequences) {
  if (fold_sequences && (left.form() == LaneForm::Seq || right.form() == LaneForm::Seq)) {
    if (std::optional<IntForm> folded = fold_int_forms(op, vector_int_form(left), vector_int_form(right));
        folded && folded->tag == IntForm::Tag::Sequence) {
      return Vector{SeqLanes{folded->value, folded->step, n}, std::nullopt, kind};
    }
  }
  const std::optional<LaneReader> a = lane_reader(left);
  const std::optional<LaneReader> b = lane_reader(right);
  if (!a || !b || !a->is_int() || !b->is_int()) return std::nullopt;
  const auto* left_const = int_const(*a);
  const auto* right_const = int_const(*b);
  if (left_const != nullptr && right_const != nullptr) {
    const ConstValue value = left_const->valid && right_const->valid
                                 ? ConstValue::of_int(arith_int(op, left_const->value, right_const->value))
                                 : ConstValue::none();
    return Vector{ConstLanes{n, value}, std::nullopt, kind};
  }
  std::optional<BlockVector<int64_t>> values = int_arith_typed(op, *a, *b, n);
  if (!values) values = int_arith_by_lane(n, op, *a, *b);
  return Vector{IntLanes{std::move(*values)}, merge_validity(left, right, n), kind};
}

const void* float_const(const LaneReader& reader) {
  if (const auto* constant = std::get_if<LaneReader::FloatConst>(&reader.reader)) return constant;
  return std::get_if<LaneReader::IntConst>(&reader.reader);
}

// A constant reader's value as a float and whether it is valid.
std::pair<double, bool> float_const_value(const LaneReader& reader) {
  if (const auto* constant = std::get_if<LaneReader::FloatConst>(&reader.reader)) return {constant->value, constant->valid};
  const auto& constant = std::get<LaneReader::IntConst>(reader.reader);
  return {static_cast<double>(constant.value), constant.valid};
}

// The float path: Int or Float operands, Float lanes.
std::optional<Vector> float_arith_vectors(ArithOp op, const Vector& left, const Vector& right, uint64_t n) {
  const std::optional<LaneReader> a = lane_reader(left);
  const std::optional<LaneReader> b = lane_reader(right);
  if (!a || !b) return std::nullopt;
  if (float_const(*a) != nullptr && float_const(*b) != nullptr) {
    const auto [x, x_valid] = float_const_value(*a);
    const auto [y, y_valid] = float_const_value(*b);
    const ConstValue value = x_valid && y_valid ? ConstValue::of_float(arith_float(op, x, y)) : ConstValue::none();
    return Vector{ConstLanes{n, value}, std::nullopt, Kind::Float};
  }
  std::optional<BlockVector<double>> values;
  const std::optional<KernelOperand> left_operand = kernel_operand(*a);
  const std::optional<KernelOperand> right_operand = kernel_operand(*b);
  if (left_operand && right_operand) values = float_arith_typed(op, *left_operand, *right_operand, n);
  if (!values) values = float_arith_by_lane(n, op, *a, *b);
  return Vector{FloatLanes{std::move(*values)}, merge_validity(left, right, n), Kind::Float};
}

}  // namespace

std::optional<Vector> eval_arith_on_vectors(ArithOp op, const Vector& left, const Vector& right, uint64_t n) {
  if (!arith_lane_form(left) || !arith_lane_form(right)) return std::nullopt;
  // The result kinds are the whole-column kernel's, so that both paths accept the same pairs.
  const std::optional<Kind> kind = arith_result_kind(op, left.kind, right.kind);
  if (!kind) return std::nullopt;
  if (*kind == Kind::Float) return float_arith_vectors(op, left, right, n);
  const bool int_pair = left.kind == Kind::Int && right.kind == Kind::Int;
  return int_arith_vectors(op, left, right, n, *kind, int_pair);
}

}  // namespace tarvik
