#include "pipeline/compute/unary.h"

#include <cmath>

#include "kernels/unary.h"
#include "pipeline/compute/lanes.h"

namespace tarvik {

namespace {

const ConstValue* const_value(const Vector& vector) {
  const auto* form = vector.get_if<ConstLanes>();
  return form == nullptr ? nullptr : &form->value;
}

Vector unary_constant(ConstValue value, Kind kind, uint64_t n) { return Vector{ConstLanes{n, std::move(value)}, {}, kind}; }

template <class Out>
Vector lanes_vector(MappedLanes<Out> mapped, Kind kind) {
  if constexpr (std::is_same_v<Out, double>) {
    return Vector{FloatLanes{std::move(mapped.values)}, std::move(mapped.validity), kind};
  } else {
    return Vector{IntLanes{std::move(mapped.values)}, std::move(mapped.validity), kind};
  }
}

// Float lanes through f, the validity copied.
template <class F>
Vector map_floats(const FloatLanes& form, const Vector& operand, F&& f) {
  BlockVector<double> out(form.values.size());
  for (uint64_t i = 0; i < out.size(); ++i) out[i] = f(form.values[i]);
  return Vector{FloatLanes{std::move(out)}, unary_detail::copied_validity(operand), Kind::Float};
}

// The operand of neg, abs and math: an Int in an integer form or an Int or null constant, or a Float
// in Float lanes or a Float or null constant.
bool numeric_operand(const Vector& operand) {
  if (const ConstValue* value = const_value(operand)) {
    if (value->is_none()) return operand.kind == Kind::Int || operand.kind == Kind::Float;
    return (operand.kind == Kind::Int && value->tag == ConstValue::Tag::Int) ||
           (operand.kind == Kind::Float && value->tag == ConstValue::Tag::Float);
  }
  switch (operand.form()) {
    case LaneForm::Float: return operand.kind == Kind::Float;
    case LaneForm::Int:
    case LaneForm::DictInt:
    case LaneForm::Seq:
    case LaneForm::For:
    case LaneForm::Delta:
    case LaneForm::Rle: return operand.kind == Kind::Int;
    default: return false;
  }
}

// An integer or float lane map of an eligible operand: a constant computed once (the null constant
// stays null, of `result_kind`), float lanes and integer forms lane by lane.
template <class IntF, class FloatF>
std::optional<Vector> map_numeric(const Vector& operand, uint64_t n, Kind int_result, IntF&& on_int,
                                  FloatF&& on_float) {
  if (!numeric_operand(operand)) return std::nullopt;
  using IntOut = decltype(on_int(int64_t{}));
  const Kind result_kind = operand.kind == Kind::Int ? int_result : Kind::Float;
  if (const ConstValue* value = const_value(operand)) {
    if (value->is_none()) return null_const_vector(result_kind, n);
    if (value->tag == ConstValue::Tag::Float) return unary_constant(ConstValue::of_float(on_float(value->number)), Kind::Float, n);
    if constexpr (std::is_same_v<IntOut, double>) {
      return unary_constant(ConstValue::of_float(on_int(value->integer)), result_kind, n);
    } else {
      return unary_constant(ConstValue::of_int(on_int(value->integer)), result_kind, n);
    }
  }
  if (const auto* form = operand.get_if<FloatLanes>()) return map_floats(*form, operand, on_float);
  std::optional<MappedLanes<IntOut>> mapped = map_int_form<IntOut>(operand, n, on_int);
  if (!mapped) return std::nullopt;
  return lanes_vector(std::move(*mapped), result_kind);
}

// A copy of an integer operand in its own form (its lists copied, a dictionary's cell shared).
Vector copy_int_operand(const Vector& operand, uint64_t n) {
  if (const auto* form = operand.get_if<ConstLanes>()) return unary_constant(form->value, operand.kind, n);
  Vector copy;
  copy.kind = operand.kind;
  copy.validity = unary_detail::copied_validity(operand);
  if (const auto* form = operand.get_if<ForLanes>()) {
    copy.lanes = ForLanes{form->base, clone_narrow_lanes(form->offsets)};
  } else if (const auto* form = operand.get_if<DeltaLanes>()) {
    copy.lanes = DeltaLanes{clone_narrow_lanes(form->deltas), form->checkpoints, form->first, form->bias};
  } else if (const auto* form = operand.get_if<RleLanes>()) {
    copy.lanes = clone_rle_runs(*form);
  } else {
    copy.lanes = operand.lanes;  // Int lists and dictionaries copy their lists; Seq has none
  }
  return copy;
}

}  // namespace

std::optional<int64_t> sequence_last_value(int64_t start, int64_t step, uint64_t lanes) {
  if (lanes < 2) return start;
  const __int128 last = static_cast<__int128>(start) + static_cast<__int128>(step) * static_cast<__int128>(lanes - 1);
  if (last < INT64_MIN || last > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(last);
}

BlockVector<int64_t> collect_abs_over_sequence(int64_t start, int64_t step, uint64_t from, uint64_t to) {
  BlockVector<int64_t> out(to > from ? to - from : 0);
  const SeqLanes seq{start, step, to};
  for (uint64_t i = from; i < to; ++i) out[i - from] = abs_int(int_lane(seq, i));
  return out;
}

std::optional<Vector> negate_vector(const Vector& operand, uint64_t n) {
  // A sequence negates lane by lane into the sequence of the negated start and step (wrapping alike).
  if (const auto* seq = operand.get_if<SeqLanes>(); seq != nullptr && operand.kind == Kind::Int) {
    return Vector{SeqLanes{negate_int(seq->start), negate_int(seq->step), seq->lanes}, {}, Kind::Int};
  }
  return map_numeric(operand, n, Kind::Int, negate_int, negate_float);
}

std::optional<Vector> abs_vector(const Vector& operand, uint64_t n) {
  if (const auto* seq = operand.get_if<SeqLanes>(); seq != nullptr && operand.kind == Kind::Int) {
    // A sequence that does not cross zero keeps its form; one that does, or whose last value leaves
    // the range, is computed lane by lane.
    if (const std::optional<int64_t> last = sequence_last_value(seq->start, seq->step, seq->lanes)) {
      if (seq->start >= 0 && *last >= 0) return Vector{*seq, {}, Kind::Int};
      if (seq->start <= 0 && *last <= 0) {
        return Vector{SeqLanes{negate_int(seq->start), negate_int(seq->step), seq->lanes}, {}, Kind::Int};
      }
    }
    return Vector{IntLanes{collect_abs_over_sequence(seq->start, seq->step, 0, seq->lanes)}, {}, Kind::Int};
  }
  return map_numeric(operand, n, Kind::Int, abs_int, abs_float);
}

std::optional<Vector> math_vector(MathOp op, const Vector& operand, uint64_t n) {
  if (!numeric_operand(operand)) return std::nullopt;
  const auto on_float = [op](double x) { return math_lane(op, x); };
  if (operand.kind == Kind::Float) return map_numeric(operand, n, Kind::Float, on_float, on_float);
  switch (op) {
    case MathOp::Round:
    case MathOp::Floor:
    case MathOp::Ceil: return copy_int_operand(operand, n);  // an integer is its own rounding
    case MathOp::Sign: {
      if (const auto* seq = operand.get_if<SeqLanes>()) {
        // The lanes of a sequence are linear in the lane: when both ends share a sign, so do all.
        if (const std::optional<int64_t> last = sequence_last_value(seq->start, seq->step, seq->lanes)) {
          const int64_t first_sign = int_sign(seq->start);
          if (first_sign == int_sign(*last)) return unary_constant(ConstValue::of_int(first_sign), Kind::Int, seq->lanes);
        }
      }
      if (operand.form() == LaneForm::DictInt) {
        return Vector{IntLanes{collect_sign_over_byte_codes(operand, 0, n)},
                      unary_detail::copied_validity(operand), Kind::Int};
      }
      return map_numeric(operand, n, Kind::Int, int_sign, on_float);
    }
    default:
      if (operand.form() == LaneForm::DictInt) {
        return Vector{FloatLanes{collect_math_over_byte_codes(op, operand, 0, n)},
                      unary_detail::copied_validity(operand), Kind::Float};
      }
      return map_numeric(
          operand, n, Kind::Float, [op](int64_t x) { return math_lane(op, static_cast<double>(x)); }, on_float);
  }
}

std::optional<Vector> pow_vector(double exponent, const Vector& operand, uint64_t n) {
  if (operand.kind != Kind::Int && operand.kind != Kind::Float) return std::nullopt;
  const auto on_float = [exponent](double x) { return std::pow(x, exponent); };
  const auto on_int = [exponent](int64_t x) { return std::pow(static_cast<double>(x), exponent); };
  // The lane form decides: an Int constant or list under either kind is read as its integers.
  if (const ConstValue* value = const_value(operand)) {
    if (value->is_none()) return null_const_vector(Kind::Float, n);
    if (value->tag == ConstValue::Tag::Int) return unary_constant(ConstValue::of_float(on_int(value->integer)), Kind::Float, n);
    if (value->tag == ConstValue::Tag::Float) return unary_constant(ConstValue::of_float(on_float(value->number)), Kind::Float, n);
    return std::nullopt;
  }
  if (const auto* form = operand.get_if<FloatLanes>()) return map_floats(*form, operand, on_float);
  std::optional<MappedLanes<double>> mapped = map_int_form<double>(operand, n, on_int);
  if (!mapped) return std::nullopt;
  return lanes_vector(std::move(*mapped), Kind::Float);
}

std::optional<Vector> clip_vector(const LitValue& low, const LitValue& high, const Vector& operand, uint64_t n) {
  if (operand.kind == Kind::Int) {
    if (low.tag != LitTag::Int || high.tag != LitTag::Int || !(low.integer <= high.integer)) return std::nullopt;
    const int64_t lo = low.integer;
    const int64_t hi = high.integer;
    const auto on_int = [lo, hi](int64_t x) { return clip_int_lane(x, lo, hi); };
    return map_numeric(operand, n, Kind::Int, on_int, [](double x) { return x; });
  }
  if (operand.kind != Kind::Float) return std::nullopt;
  const auto as_double = [](const LitValue& bound) -> std::optional<double> {
    if (bound.tag == LitTag::Int) return static_cast<double>(bound.integer);
    if (bound.tag == LitTag::Float) return bound.number;
    return std::nullopt;
  };
  const std::optional<double> lo = as_double(low);
  const std::optional<double> hi = as_double(high);
  // Written positively, so that a NaN bound declines.
  if (!lo || !hi || !(*lo <= *hi)) return std::nullopt;
  const auto on_float = [lo = *lo, hi = *hi](double x) { return clip_float_lane(x, lo, hi); };
  return map_numeric(operand, n, Kind::Float, [](int64_t x) { return static_cast<double>(x); }, on_float);
}

}  // namespace tarvik
