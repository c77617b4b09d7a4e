/*
 * Converts a vector to another kind by choosing a path from the pair of kinds, then from the lane
 * form. Constants stay constants, a change between Int and a temporal kind leaves the numbers
 * alone, and the other conversions write a new flat list. Validity is carried over beside the
 * values, so null lanes are converted like any other and stay null through the copied list. A path
 * that cannot read the operand's form gives none.
 */
#include "pipeline/compute/cast.h"

#include "kernels/cast.h"
#include "pipeline/compute/lanes.h"

namespace tarvik {

namespace {

bool is_temporal(Kind kind) { return kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time; }

std::optional<BlockVector<uint8_t>> copied_validity(const Vector& operand) {
  if (!operand.validity) return std::nullopt;
  return clone_bytes(*operand.validity);
}

// A constant operand converted by `convert`: the null constant stays null, a scalar of the wrong
// tag declines.
template <class Convert>
std::optional<Vector> cast_const(const ConstLanes& form, ConstValue::Tag from, Kind target, uint64_t n,
                                 Convert convert) {
  // A null constant carries its null in the value itself, so no validity list is needed.
  if (form.value.is_none()) return Vector{ConstLanes{n, ConstValue::none()}, std::nullopt, target};
  if (form.value.tag != from) return std::nullopt;
  return Vector{ConstLanes{n, convert(form.value)}, std::nullopt, target};
}

// Int and the temporal kinds: the same lanes under the other kind. Every list is copied; an
// integer dictionary is flattened, its codes read in place.
std::optional<Vector> relabel(const Vector& operand, Kind target, uint64_t n) {
  // Dictionaries are taken out before the switch, whose default would decline them.
  if (const auto* dict = operand.get_if<DictIntLanes>()) {
    BlockVector<int64_t> values(n);
    for (uint64_t i = 0; i < n; ++i) values[i] = int_lane(*dict, i);
    return Vector{IntLanes{std::move(values)}, copied_validity(operand), target};
  }
  switch (operand.form()) {
    case LaneForm::Int:
    case LaneForm::Const:
    case LaneForm::Seq:
    case LaneForm::For:
    case LaneForm::Delta:
    case LaneForm::Rle: {
      // The operand is const, so the kind is changed on a copy. Values are not scaled: Int 5
      // becomes day 5 as a Date.
      Vector relabelled = operand;
      relabelled.kind = target;
      return relabelled;
    }
    default: return std::nullopt;
  }
}

std::optional<Vector> bool_to_int(const Vector& operand, uint64_t n) {
  if (const auto* form = operand.get_if<ConstLanes>()) {
    return cast_const(*form, ConstValue::Tag::Bool, Kind::Int, n,
                      [](const ConstValue& value) { return ConstValue::of_int(value.boolean); });
  }
  // Only these two forms may go on, since the line below treats whatever is not Bool as BoolBits.
  if (operand.form() != LaneForm::Bool && operand.form() != LaneForm::BoolBits) return std::nullopt;
  // Bools hold one byte per lane of their own list; BoolBits are read over the batch's n lanes.
  const uint64_t lanes = operand.form() == LaneForm::Bool ? operand.get_if<BoolLanes>()->values.size() : n;
  BlockVector<int64_t> values(lanes);
  with_bool_reader(operand, [&](auto read) {
    for (uint64_t i = 0; i < lanes; ++i) values[i] = read(i);
  });
  return Vector{IntLanes{std::move(values)}, copied_validity(operand), Kind::Int};
}

std::optional<Vector> int_to_float(const Vector& operand, uint64_t n) {
  if (const auto* form = operand.get_if<ConstLanes>()) {
    return cast_const(*form, ConstValue::Tag::Int, Kind::Float, n,
                      [](const ConstValue& value) { return ConstValue::of_float(static_cast<double>(value.integer)); });
  }
  BlockVector<double> values(n);
  const bool read = with_int_reader(operand, [&](auto lane) {
    // Integers beyond 2^53 may lose their low digits: 9007199254740993 becomes 9007199254740992.
    for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<double>(lane(i));
  });
  // The list was allocated before the form was known to be readable; it is dropped here.
  if (!read) return std::nullopt;
  return Vector{FloatLanes{std::move(values)}, copied_validity(operand), Kind::Float};
}

std::optional<Vector> float_to_int_vector(const Vector& operand, uint64_t n) {
  if (const auto* form = operand.get_if<ConstLanes>()) {
    return cast_const(*form, ConstValue::Tag::Float, Kind::Int, n,
                      [](const ConstValue& value) { return ConstValue::of_int(float_to_int(value.number)); });
  }
  const auto* form = operand.get_if<FloatLanes>();
  if (form == nullptr) return std::nullopt;
  // Sized by the operand's own list, not by n, so the loop stays within the values it reads.
  BlockVector<int64_t> values(form->values.size());
  for (uint64_t i = 0; i < values.size(); ++i) values[i] = float_to_int(form->values[i]);
  return Vector{IntLanes{std::move(values)}, copied_validity(operand), Kind::Int};
}

}  // namespace

std::optional<Vector> cast_vector(const Vector& operand, Kind target, uint64_t n) {
  const Kind from = operand.kind;
  if (from == Kind::Bool && target == Kind::Int) return bool_to_int(operand, n);
  // One side must be Int. Date to Timestamp falls through to none, because a relabel would take a
  // count of days for a count of nanoseconds.
  if ((from == Kind::Int && is_temporal(target)) || (is_temporal(from) && target == Kind::Int)) {
    return relabel(operand, target, n);
  }
  if (from == Kind::Int && target == Kind::Float) return int_to_float(operand, n);
  if (from == Kind::Float && target == Kind::Int) return float_to_int_vector(operand, n);
  return std::nullopt;
}

}  // namespace tarvik
