/*
 * Evaluates And, Or, Not and the null and NaN tests on one block, giving a byte per lane or a
 * single constant. Constants are folded first, so the loops that follow deal with lists or a mix
 * of list and constant. Values and validity are computed apart: a byte under a null lane may hold
 * anything the loop produced, and the validity list decides whether it counts. Bool bytes are
 * taken to be 0 or 1, which lets a flip be an exclusive or with 1.
 */
#include "pipeline/compute/logic.h"

#include <algorithm>
#include <cmath>

#include "pipeline/compute/lanes.h"

namespace tarvik {

namespace {

Vector bools(BlockVector<uint8_t> values, std::optional<BlockVector<uint8_t>> validity) {
  return Vector{BoolLanes{std::move(values)}, std::move(validity), Kind::Bool};
}

Vector bool_const(bool value, uint64_t n) { return Vector{ConstLanes{n, ConstValue::of_bool(value)}, {}, Kind::Bool}; }

// The copy has the length of the operand's list, which is not compared with n here.
std::optional<BlockVector<uint8_t>> copied_validity(const Vector& operand) {
  if (!operand.validity) return std::nullopt;
  return clone_bytes(*operand.validity);
}

// A Bool operand of And, Or and Not: a byte list of at least n lanes, a BoolBits cell holding n
// bits, or a Bool or null constant. A byte list shorter than n, or a cell without n bits, is a
// broken vector and stops.
bool logic_operand(const Vector& vector, uint64_t n) {
  if (vector.kind != Kind::Bool) return false;
  if (const auto* form = vector.get_if<BoolLanes>()) {
    if (form->values.size() < n) stop_index_out_of_bounds(n - 1, form->values.size());
    return true;
  }
  if (const auto* form = vector.get_if<BoolBitsLanes>()) {
    // Bits are packed eight to a byte, rounded up: 9 lanes need 2 bytes. For n = 0 this is 0, the
    // test below is false and bytes - 1 cannot wrap.
    const uint64_t bytes = (n + 7) / 8;
    if (form->cell->payload_len < bytes) stop_index_out_of_bounds(bytes - 1, form->cell->payload_len);
    return true;
  }
  const auto* form = vector.get_if<ConstLanes>();
  return form != nullptr && (form->value.tag == ConstValue::Tag::Bool || form->value.is_none());
}

const ConstValue* const_value(const Vector& vector) {
  const auto* form = vector.get_if<ConstLanes>();
  return form == nullptr ? nullptr : &form->value;
}

}  // namespace

std::optional<Vector> eval_bool_on_vectors(LogicOp op, const Vector& left, const Vector& right, uint64_t n) {
  // Both operands are checked before any lane is read, since the loops below do no length checks
  // of their own. A none sends the op to the fallback, while a list that is too short stops.
  if (!logic_operand(left, n) || !logic_operand(right, n)) return std::nullopt;
  const ConstValue* x = const_value(left);
  const ConstValue* y = const_value(right);
  const bool is_and = op == LogicOp::And;
  if (x != nullptr && y != nullptr) {
    // Null wins before the values are combined, so false And null gives null and true Or null
    // gives null as well.
    if (x->is_none() || y->is_none()) return null_const_vector(Kind::Bool, n);
    return bool_const(is_and ? (x->boolean & y->boolean) != 0 : (x->boolean | y->boolean) != 0, n);
  }
  // Merged before the null-constant shortcut because that branch needs the all-null list it
  // produces.
  std::optional<BlockVector<uint8_t>> validity = merge_validity(left, right, n);
  // A null constant makes every lane null: the values under it are not read.
  if ((x != nullptr && x->is_none()) || (y != nullptr && y->is_none())) {
    return bools(BlockVector<uint8_t>(n, 0), std::move(validity));
  }
  BlockVector<uint8_t> out(n);
  uint8_t* values = out.data();
  // Each reader is a type of its own, so the nested calls give one loop per pair of forms, and the
  // choice between And and Or stays outside the loop.
  with_bool_reader(left, [&](auto a) {
    with_bool_reader(right, [&](auto b) {
      if (is_and) {
        // The last & 1 keeps the result to a single bit whatever other bits a reader's value
        // carries.
        for (uint64_t i = 0; i < n; ++i) values[i] = a(i) & b(i) & 1;
      } else {
        for (uint64_t i = 0; i < n; ++i) values[i] = (a(i) | b(i)) & 1;
      }
    });
  });
  return bools(std::move(out), std::move(validity));
}

std::optional<Vector> not_vector(const Vector& operand, uint64_t n) {
  if (operand.kind != Kind::Bool) return std::nullopt;
  if (const ConstValue* value = const_value(operand)) {
    if (value->is_none()) return null_const_vector(Kind::Bool, n);
    if (value->tag != ConstValue::Tag::Bool) return std::nullopt;
    return bool_const(value->boolean == 0, n);
  }
  if (const auto* form = operand.get_if<BoolLanes>()) {
    // A byte list is flipped over its own length, not n, so the result stays as long as the
    // operand and its validity.
    const uint64_t lanes = form->values.size();
    BlockVector<uint8_t> out(lanes);
    // This relies on bytes of 0 or 1: 1 becomes 0 and 0 becomes 1, but a 2 would become 3.
    for (uint64_t i = 0; i < lanes; ++i) out[i] = form->values[i] ^ 1;
    return bools(std::move(out), copied_validity(operand));
  }
  if (const auto* form = operand.get_if<BoolBitsLanes>()) {
    // The kind is already known to be Bool, so the call serves to stop on a cell with fewer than n
    // bits before they are read.
    if (!logic_operand(operand, n)) return std::nullopt;
    BlockVector<uint8_t> out(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = bool_lane(*form, i) ^ 1;
    return bools(std::move(out), copied_validity(operand));
  }
  return std::nullopt;
}

std::optional<Vector> is_nan_vector(const Vector& operand, uint64_t n) {
  if (operand.kind != Kind::Float) return std::nullopt;
  if (const ConstValue* value = const_value(operand)) {
    // The NaN test of a null is null, unlike is_null_vector, which answers true for it.
    if (value->is_none()) return null_const_vector(Kind::Bool, n);
    if (value->tag != ConstValue::Tag::Float) return std::nullopt;
    return bool_const(std::isnan(value->number), n);
  }
  const auto* form = operand.get_if<FloatLanes>();
  if (form == nullptr) return std::nullopt;
  const uint64_t lanes = form->values.size();
  BlockVector<uint8_t> out(lanes);
  // A NaN is the one value unordered with itself.
  for (uint64_t i = 0; i < lanes; ++i) out[i] = form->values[i] != form->values[i];
  return bools(std::move(out), copied_validity(operand));
}

Vector is_null_vector(const Vector& operand, uint64_t n) {
  // The constant's own tag decides, so the answer is again one constant for n lanes.
  if (const ConstValue* value = const_value(operand)) return bool_const(value->is_none(), n);
  const auto flipped = [](std::span<const uint8_t> validity) {
    BlockVector<uint8_t> out(validity.size());
    for (uint64_t i = 0; i < validity.size(); ++i) out[i] = validity[i] ^ 1;
    return out;
  };
  if (const auto* form = operand.get_if<ViewsLanes>()) {
    // Text views keep their nulls in a list of their own, so that list is the starting point and
    // the vector's list is added to it.
    BlockVector<uint8_t> out = flipped(form->views.validity);
    if (operand.validity) {
      const uint64_t lanes = std::min(out.size(), operand.validity->size());
      // A lane is null if either list says so: a present view under validity 0 gives 0 | 1 = 1.
      // Lanes past the shorter list keep the answer from the views.
      for (uint64_t i = 0; i < lanes; ++i) out[i] |= (*operand.validity)[i] ^ 1;
    }
    return bools(std::move(out), std::nullopt);
  }
  if (const auto* form = operand.get_if<DictStrLanes>()) {
    // A row coded to a null dictionary entry is null here as in every other op.
    if (form->dictionary && form->dictionary->form() == LaneForm::Views) {
      std::optional<BlockVector<uint8_t>> validity = dict_str_validity(operand, n);
      // dict_str_validity has already joined the row nulls with the null entries; none from it
      // means no null row, hence all zeros.
      return bools(validity ? flipped(*validity) : BlockVector<uint8_t>(n, 0), std::nullopt);
    }
  }
  // Also reached by a dictionary that is not held as views, for which the rows' own list is the
  // sole source of nulls.
  if (operand.validity) return bools(flipped(*operand.validity), std::nullopt);
  return bools(BlockVector<uint8_t>(n, 0), std::nullopt);
}

std::optional<Vector> nan_to_null_vector(const Vector& operand, uint64_t n) {
  if (operand.kind != Kind::Float) return std::nullopt;
  if (const ConstValue* value = const_value(operand)) {
    if (value->is_none()) return null_const_vector(Kind::Float, n);
    if (value->tag != ConstValue::Tag::Float) return std::nullopt;
    // A NaN constant turns into a null constant, so no list is needed.
    if (std::isnan(value->number)) return null_const_vector(Kind::Float, n);
    return Vector{ConstLanes{n, ConstValue::of_float(value->number)}, {}, Kind::Float};
  }
  const auto* form = operand.get_if<FloatLanes>();
  if (form == nullptr) return std::nullopt;
  const uint64_t lanes = form->values.size();
  // Checked once up front because the loop indexes the validity list without a test.
  if (operand.validity && operand.validity->size() < lanes) stop_index_out_of_bounds(lanes - 1, operand.validity->size());
  BlockVector<uint8_t> validity(lanes);
  uint8_t all_valid = 1;
  for (uint64_t i = 0; i < lanes; ++i) {
    const double x = form->values[i];
    // x == x is false just for a NaN. A NaN in a valid lane gives 0 & 1 = 0, and a number in a
    // null lane gives 1 & 0 = 0.
    validity[i] = static_cast<uint8_t>(x == x) & (operand.validity ? (*operand.validity)[i] : uint8_t{1});
    // One null lane turns this to 0 for good, so the list is kept exactly when some lane is null.
    all_valid &= validity[i];
  }
  std::optional<BlockVector<uint8_t>> kept;
  if (all_valid == 0) kept = std::move(validity);
  return Vector{FloatLanes{BlockVector<double>(form->values.begin(), form->values.end())}, std::move(kept), Kind::Float};
}

}  // namespace tarvik
