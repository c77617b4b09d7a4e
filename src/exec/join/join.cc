#include "exec/join/join.h"

#include "exec/join/join_spill.h"
#include "runtime.h"

namespace tarvik {
uint64_t join_memory_estimate(uint64_t rows_l, uint64_t rows_r, uint64_t keys) {
  const uint64_t per_key = saturating_mul(saturating_mul(24, keys), saturating_add(rows_l, rows_r));
  return saturating_add(saturating_add(saturating_mul(16, rows_l), saturating_mul(48, rows_r)), per_key);
}

Result<JoinOutput> execute_join(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                                std::optional<uint64_t> limit, QueryContext& ctx) {
  if (KernelResult<JoinKeyIndices> checked = resolve_join_keys(left, right, keys); !checked.ok()) {
    return EngineError(std::move(checked).error());
  }
  // Over the budget the join runs partition pair by partition pair from spilled row numbers. The
  // budget is read once for the in-memory join: each reading looks at the control-group files.
  const uint64_t budget = memory_budget();
  if (join_memory_estimate(left.rows(), right.rows(), keys.size()) > budget) {
    return spill_join(left, right, keys, kind, ctx);
  }
  // The estimate leaves out the output, which duplicate keys can make far larger than the inputs:
  // a join whose pairs pass the budget is done again partition by partition.
  Result<JoinOutput> joined = join_in_memory(left, right, keys, kind, limit, ctx, budget);
  if (!joined && joined.error().variant() == EngineError::Variant::Memory) {
    // What the attempt freed goes back to the system rather than staying with the workers' caches
    // and the kept mappings, resident beside the spilled join and charged to nothing.
    release_worker_block_caches();
    return spill_join(left, right, keys, kind, ctx);
  }
  return joined;
}

}  // namespace tarvik
