// Arithmetic on in-flight vectors: the arith op (+ - * / %) of the vector program runner. Two
// vectors are combined on the lane forms they already have: sequences and constants fold without
// reading a lane, flat and frame-of-reference lanes go through the typed kernel families (one
// loop per pair of kernel forms), and the other integer forms through a per-lane loop. The values
// and the result kinds are those of the whole-column kernel (kernels/dyad), whose lane functors
// and loops these kernels instantiate; pairs it has no vector form for decline to the fallback.
#pragma once

#include <cstdint>
#include <optional>

#include "pipeline/compute/lanes.h"
#include "pipeline/vector.h"
#include "plan/expr.h"

namespace tarvik {

// `left op right` over n lanes, or none when the kinds or lane forms have no vector path: Int with
// Int (Div computed in floats), Int or Float with Float, and the temporal pairs of the result-kind
// table; lane forms Int, Float, DictInt, Const (Int, Float or null), Seq, For, Delta and Rle.
std::optional<Vector> eval_arith_on_vectors(ArithOp op, const Vector& left, const Vector& right, uint64_t n);

// --- The integer family -------------------------------------------------------------------------------

// The n lanes of `left op right` through the typed integer kernel of the two operands' forms (I64,
// U8, U16, U32 or Scalar, one side at most a Scalar), or none when a side has no such form or a
// list holds fewer than n lanes. Equal, lane for lane, to int_arith_by_lane.
std::optional<BlockVector<int64_t>> int_arith_typed(ArithOp op, const LaneReader& left, const LaneReader& right,
                                                    uint64_t n);
// The same lane by lane through int_lane_at, for every integer reader.
BlockVector<int64_t> int_arith_by_lane(uint64_t n, ArithOp op, const LaneReader& left, const LaneReader& right);

// --- The float family ---------------------------------------------------------------------------------

// The n lanes of `left op right` in f64 through the typed float kernel of the two operands' forms
// (F64, I64, U8, U16, U32 or Scalar, one side at most a Scalar), or none when a list holds fewer
// than n lanes. Integer lanes are rebuilt as base + offset in 64 bits, then rounded to f64.
std::optional<BlockVector<double>> float_arith_typed(ArithOp op, const KernelOperand& left,
                                                     const KernelOperand& right, uint64_t n);
// The same lane by lane through float_lane_at, for every numeric reader.
BlockVector<double> float_arith_by_lane(uint64_t n, ArithOp op, const LaneReader& left, const LaneReader& right);

}  // namespace tarvik
