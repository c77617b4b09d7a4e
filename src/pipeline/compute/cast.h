// Casts on in-flight vectors: the cast op of the vector program runner. A cast to the operand's own
// kind shares the operand; Int and the temporal kinds relabel their lanes in whatever form they
// have (only an integer dictionary is flattened); Bool to Int, Int to Float and Float to Int
// convert lane by lane with the whole-column cast's rules (kernels/cast). Other pairs decline to
// the fallback.
#pragma once

#include <cstdint>
#include <optional>

#include "pipeline/vector.h"

namespace tarvik {

// The operand as `target` over n lanes, or none for a pair or lane form without a vector cast. The
// same-kind cast is the runner's: it shares the operand's box.
std::optional<Vector> cast_vector(const Vector& operand, Kind target, uint64_t n);

}  // namespace tarvik
