// The hash join operator: inner, left, semi and anti joins of two inputs held in memory as
// columns. It weighs the join by a fixed estimate of the memory the in-memory join needs and runs
// the in-memory join driver when the estimate fits the memory budget, the spill join otherwise.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "exec/join/in_memory.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

// The bytes the in-memory join of rows_l left rows and rows_r right rows over `keys` key pairs is
// taken to need: 16 per left row, 48 per right row and 24 per row of both sides and key pair,
// saturating at the largest 64-bit value.
uint64_t join_memory_estimate(uint64_t rows_l, uint64_t rows_r, uint64_t keys);

// Joins the two inputs on the key pairs ((left name, right name), the i-th left key compared with
// the i-th right key). Output: the left columns, then, for inner and left joins, the right columns
// that are not right keys, a right name equal to a left one suffixed "_right". `limit`, when
// given, keeps only the first that many output rows. Type for an empty key list, a missing key
// name or paired keys of different kinds. When the estimate exceeds the memory budget, or the
// in-memory join's pairs do, the join spills (exec/join/join_spill): its rows come partition by partition, and a limit does not apply
// there. The driver's and the spill's errors otherwise.
Result<JoinOutput> execute_join(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                                std::optional<uint64_t> limit, QueryContext& ctx);

}  // namespace tarvik
