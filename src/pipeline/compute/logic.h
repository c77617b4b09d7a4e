// Logic and null tests on in-flight vectors: the bool (And, Or), not, is_nan, is_null and
// nan_to_null ops of the vector program runner. They read the compact Bool forms (byte lists,
// BoolBits cells read bit by bit in place, constants) and the validity lists directly. A lane is
// null when either operand lane is null, whatever the other holds (false And null is null), as in
// the whole-column kernels. Each returns none for what it does not take, which then runs on whole
// columns.
#pragma once

#include <cstdint>
#include <optional>

#include "pipeline/vector.h"
#include "plan/expr.h"

namespace tarvik {

// `left op right` over n lanes for two Bool operands (Bools, BoolBits, or a Bool or null Const).
std::optional<Vector> eval_bool_on_vectors(LogicOp op, const Vector& left, const Vector& right, uint64_t n);
// Every Bool lane flipped; the validity copied.
std::optional<Vector> not_vector(const Vector& operand, uint64_t n);
// 1 where a Float lane holds a NaN (of any bit pattern); the validity copied.
std::optional<Vector> is_nan_vector(const Vector& operand, uint64_t n);
// 1 where a lane is null, of any kind and form (a row coded to a null dictionary entry included);
// never null itself.
Vector is_null_vector(const Vector& operand, uint64_t n);
// A Float vector whose NaN lanes are null (their bits kept); no list when no lane is null.
std::optional<Vector> nan_to_null_vector(const Vector& operand, uint64_t n);

}  // namespace tarvik
