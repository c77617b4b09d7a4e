// The row-limited join: the parallel inner or left join that runs when a row limit stands above
// it. It builds the 64 partition tables of the right (build) side like the partitioned join,
// probes every left row in ranges of 65,536 rows on scoped threads and returns every pair, in an
// order that depends on the inputs alone: left rows ascending, the right rows of one left row
// descending. The in-memory join driver keeps the first `limit` pairs and gathers only those.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "error.h"
#include "exec/join/partition_table.h"
#include "exec/join/probe_batch.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// The generic row-limited join over a key form, with the worker count read once by the caller
// and used for the build and for the probe. The left keys and validity bytes give the probe
// side (their count is the probe row count), the right ones the build side. Cancelled when the
// cancel flag is set after the partition pass or after the build, with nothing added to rows_out;
// once the probe runs it finishes. "memory budget exhausted" when the pairs outgrow the budget.
// Otherwise every pair, and rows_out grows by their full count: progress counts the pairs the join
// produced, not the rows that the driver keeps under its limit.
template <class Form, class Context = QueryContext>
Result<JoinIndices> join_limited(typename Form::Columns left_keys, typename Form::Columns right_keys,
                                 std::span<const uint8_t> left_valid, std::span<const uint8_t> right_valid,
                                 uint8_t kind, uint64_t workers, Context& ctx) {
  TARVIK_ASSERT(left_keys.size() == right_keys.size());
  using Table = JoinTable<typename Form::Key>;
  KernelResult<BlockVector<Table>> built = partition_and_build<Form>(right_keys, right_valid, workers, ctx);
  if (!built.ok()) return EngineError(std::move(built).error());
  const BlockVector<Table>& tables = built.value();

  PairBudget budget = PairBudget::of_memory_budget();
  const JoinProbeInput<Form> input{tables, left_keys, left_valid, kind, &budget};
  // With one range, or one worker, scoped_map probes on the calling thread.
  BlockVector<JoinIndices> parts =
      scoped_map(join_probe_ranges(left_valid.size()), workers, [&input](ProbeRange range) {
        return probe_batch<Form>(input, range.first, range.second);
      });
  if (budget.exhausted()) return EngineError::memory();
  Result<JoinIndices> pairs = concat_join_indices(std::move(parts));
  if (pairs.ok()) ctx.rows_out.fetch_add(pairs.value().left.size(), std::memory_order_relaxed);
  return pairs;
}

// The named members, join_limited_k1_wide to join_limited_kn_word: join_limited with the
// parallel join's worker count.
#define TARVIK_DECLARE_LIMITED_JOIN(suffix, Form)                                                          \
  Result<JoinIndices> join_limited_##suffix(Form::Columns left_keys, Form::Columns right_keys,              \
                                            std::span<const uint8_t> left_valid,                            \
                                            std::span<const uint8_t> right_valid, uint8_t kind, QueryContext& ctx);
TARVIK_JOIN_KEY_FORMS(TARVIK_DECLARE_LIMITED_JOIN)
#undef TARVIK_DECLARE_LIMITED_JOIN

}  // namespace tarvik
