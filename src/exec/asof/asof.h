// The as-of join operator: each left row paired with the nearest right row of its by-key group,
// backward, forward or nearest, within an optional tolerance. It resolves the names, checks the
// options it relies on, picks a matching path (one by-key: threaded; two: the primary-run path,
// falling back to the generic path when it declines; otherwise the generic path) and assembles
// the output. The pipeline driver calls it for Asof nodes with both inputs resident.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"
#include "exec/asof/match.h"
#include "exec/join/in_memory.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// The output of the as-of join of the two sides: one row per left row, in left row order. Type
// for a name missing from its side and for options the paths cannot serve (on-keys of unequal or
// unorderable kinds, Nearest on Str, a tolerance with an on-key other than Int or Timestamp);
// Shape for an unusable or descending on-key; Cancelled when the context is cancelled.
KernelResult<JoinOutput> execute_asof_join(const JoinSide& left, const JoinSide& right, std::string_view left_on,
                                           std::string_view right_on, const NamePairs& by, AsofStrategy strategy,
                                           AsofTolerance tolerance, QueryContext& ctx);

// The number of the column's blocks that hold a single value: Constant cells, constant and null
// pieces.
uint64_t count_constant_blocks(const Cell* column);

}  // namespace tarvik
