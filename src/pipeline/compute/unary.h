// One-operand numeric ops on in-flight vectors: neg, abs, math (log, log1p, exp, sqrt, sign,
// round, floor, ceil), pow with a number and clip to literal bounds. They work on the lane form
// the operand has: a constant is computed once, a run once per run, frame-of-reference, delta and
// dictionary lanes are decoded inside the loop, and a sequence often stays a sequence (or becomes
// a constant). The lane functions are the whole-column kernels' (kernels/unary), so both paths give
// the same values; what these kernels do not take returns none and runs on whole columns.
#pragma once

#include <cstdint>
#include <optional>

#include "blockpool.h"
#include "pipeline/vector.h"
#include "plan/expr.h"

namespace tarvik {

// Int (wrapping: INT64_MIN stays INT64_MIN) or Float (the sign bit flipped or cleared).
std::optional<Vector> negate_vector(const Vector& operand, uint64_t n);
std::optional<Vector> abs_vector(const Vector& operand, uint64_t n);
// Log, Log1p, Exp and Sqrt give Float; Sign, Round, Floor and Ceil keep the operand's kind (of an
// Int they copy the operand, of a Seq Sign is a constant when the sequence does not cross zero).
std::optional<Vector> math_vector(MathOp op, const Vector& operand, uint64_t n);
// pow(x, exponent) as Float for Int and Float operands.
std::optional<Vector> pow_vector(double exponent, const Vector& operand, uint64_t n);
// Int operands with two Int bounds, Float operands with Int or Float bounds, low <= high (a NaN
// bound declines).
std::optional<Vector> clip_vector(const LitValue& low, const LitValue& high, const Vector& operand, uint64_t n);

// The absolute values of start + i * step for i in [from, to), wrapping.
BlockVector<int64_t> collect_abs_over_sequence(int64_t start, int64_t step, uint64_t from, uint64_t to);
// The last value start + step * (lanes - 1) of a sequence, exactly, or none when it leaves the
// 64-bit range (start itself for fewer than two lanes).
std::optional<int64_t> sequence_last_value(int64_t start, int64_t step, uint64_t lanes);

// Every lane of an integer form (Int, DictInt, Seq, For, Delta, Rle) through f, into a list of its
// own lanes: DictInt gives n lanes, For one per offset, Delta one per delta plus one (decoded in one
// forward pass), Rle one per covered row (f once per run), Seq its lane count. The validity is the
// operand's, copied (none for Seq and Delta). None for any other form.
template <class Out>
struct MappedLanes {
  BlockVector<Out> values;
  std::optional<BlockVector<uint8_t>> validity;
};
template <class Out, class F>
std::optional<MappedLanes<Out>> map_int_form(const Vector& operand, uint64_t n, F&& f);

// --- Implementation of map_int_form ---------------------------------------------------------------

namespace unary_detail {

inline std::optional<BlockVector<uint8_t>> copied_validity(const Vector& operand) {
  if (!operand.validity) return std::nullopt;
  return BlockVector<uint8_t>(operand.validity->begin(), operand.validity->end());
}

}  // namespace unary_detail

template <class Out, class F>
std::optional<MappedLanes<Out>> map_int_form(const Vector& operand, uint64_t n, F&& f) {
  MappedLanes<Out> out;
  switch (operand.form()) {
    case LaneForm::Int: {
      const auto& values = std::get<IntLanes>(operand.lanes).values;
      out.values.resize(values.size());
      for (uint64_t i = 0; i < values.size(); ++i) out.values[i] = f(values[i]);
      break;
    }
    case LaneForm::DictInt: {
      const auto& dict = std::get<DictIntLanes>(operand.lanes);
      if (dict.cell->payload_len < n) stop_index_out_of_bounds(n - 1, dict.cell->payload_len);
      out.values.resize(n);
      for (uint64_t i = 0; i < n; ++i) out.values[i] = f(int_lane(dict, i));
      break;
    }
    case LaneForm::Seq: {
      const auto& seq = std::get<SeqLanes>(operand.lanes);
      out.values.resize(seq.lanes);
      for (uint64_t i = 0; i < seq.lanes; ++i) out.values[i] = f(int_lane(seq, i));
      return out;
    }
    case LaneForm::For: {
      const auto& form = std::get<ForLanes>(operand.lanes);
      const auto base = static_cast<uint64_t>(form.base);
      std::visit(
          [&](const auto& offsets) {
            out.values.resize(offsets.size());
            for (uint64_t i = 0; i < offsets.size(); ++i) {
              out.values[i] = f(static_cast<int64_t>(base + static_cast<uint64_t>(offsets[i])));
            }
          },
          form.offsets.lanes);
      break;
    }
    case LaneForm::Delta: {
      const auto& delta = std::get<DeltaLanes>(operand.lanes);
      const auto bias = static_cast<uint64_t>(delta.bias);
      std::visit(
          [&](const auto& deltas) {
            out.values.resize(deltas.size() + 1);
            auto value = static_cast<uint64_t>(delta.first);
            out.values[0] = f(static_cast<int64_t>(value));
            for (uint64_t k = 0; k < deltas.size(); ++k) {
              value += bias + static_cast<uint64_t>(deltas[k]);
              out.values[k + 1] = f(static_cast<int64_t>(value));
            }
          },
          delta.deltas.lanes);
      break;
    }
    case LaneForm::Rle: {
      // One value per run. Run ends rise and stay within the vector's lanes; a run that breaks that
      // is a damaged vector and stops rather than writing past what the vector holds.
      const auto& rle = std::get<RleLanes>(operand.lanes);
      out.values.reserve(rle.lanes);
      const uint64_t runs = std::min<uint64_t>(rle.values.size(), rle.ends.size());
      uint64_t row = 0;
      for (uint64_t k = 0; k < runs; ++k) {
        const uint64_t end = rle.ends[k];
        if (end < row || end > rle.lanes) stop_index_out_of_bounds(end, rle.lanes);
        const Out value = f(rle.values[k]);
        out.values.insert(out.values.end(), end - row, value);
        row = end;
      }
      break;
    }
    default: return std::nullopt;
  }
  out.validity = unary_detail::copied_validity(operand);
  return out;
}

}  // namespace tarvik
