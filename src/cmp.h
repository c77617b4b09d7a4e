// The comparison operator codes, shared by expressions, compiled programs and the kernels that
// compare encoded blocks: one enum, so a code read from any of them means the same operator.
#pragma once

#include <cstdint>

namespace tarvik {

enum class CmpOp : uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

}  // namespace tarvik
