// The named row-limited join members.
#include "exec/join/limited.h"

#include <algorithm>

#include "exec/join/in_memory.h"
#include "runtime.h"

namespace tarvik {

#define TARVIK_DEFINE_LIMITED_JOIN(suffix, Form)                                                             \
  Result<JoinIndices> join_limited_##suffix(Form::Columns left_keys, Form::Columns right_keys,                \
                                            std::span<const uint8_t> left_valid,                              \
                                            std::span<const uint8_t> right_valid, uint8_t kind, QueryContext& ctx) { \
    return join_limited<Form>(left_keys, right_keys, left_valid, right_valid, kind, parallel_join_workers(), ctx); \
  }
TARVIK_JOIN_KEY_FORMS(TARVIK_DEFINE_LIMITED_JOIN)
#undef TARVIK_DEFINE_LIMITED_JOIN

}  // namespace tarvik
