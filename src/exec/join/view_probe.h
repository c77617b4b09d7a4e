// The probe step of the joins that read their probe keys straight from key-column views (the
// single-key join and the key-view join): the probe rows are cut into ranges of PROBE_RANGE_ROWS,
// a kernel turns each range into its (left row, right match) pairs on scoped threads, and the
// output columns are gathered from the pairs, ranges in ascending order. The kernels only read the
// probe context, so one context serves every range at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "blockpool.h"
#include "error.h"
#include "exec/join/in_memory.h"
#include "exec/join/join_table.h"
#include "exec/parallel.h"
#include "kernels/gather.h"
#include "pipeline/query_ctx.h"
#include "runtime.h"

namespace tarvik {

// Probe rows per kernel call: 32 full blocks, so a column of full blocks never splits a block
// between two ranges.
inline constexpr uint64_t PROBE_RANGE_ROWS = 65'536;

// Appends the pair of one probe row and one of its build rows in (left, right) terms: unswapped the
// probe row is the left row, swapped the build row is.
inline void push_view_pair(JoinIndices& out, uint64_t probe_row, uint64_t build_row, bool swapped) {
  out.left.push_back(swapped ? build_row : probe_row);
  out.right.push_back(join_match(swapped ? probe_row : build_row));
}

// Appends the pair of a probe row without a match (left joins, which never swap).
inline void push_unmatched_pair(JoinIndices& out, uint64_t probe_row) {
  out.left.push_back(probe_row);
  out.right.push_back(JOIN_NO_MATCH);
}

// Calls emit(build row) for every entry on the chain that slot word `slot_word` heads (none for an
// empty slot), the newest entry first.
template <class Key, class Emit>
void walk_join_chain(const JoinTable<Key>& table, uint64_t slot_word, const Emit& emit) {
  if (slot_word == 0) return;
  for (uint64_t entry = join_slot_entry(slot_word); entry != JOIN_CHAIN_END; entry = table.next[entry]) {
    if (entry >= table.rows.size() || entry >= table.next.size()) [[unlikely]] {
      stop_index_out_of_bounds(entry, std::min(table.rows.size(), table.next.size()));
    }
    emit(table.rows[entry]);
  }
}

// Appends the pairs of `part` to `out`.
void append_join_indices(JoinIndices& out, const JoinIndices& part);

// Probes rows [0, probe_rows) with kernel(out, probe, start, end) range by range and gathers
// `outputs` from the pairs. The pairs come in range order and, within a range, in the kernel's
// order, whatever the worker count. Adds the output row count to ctx.rows_out. Errors:
// "memory budget exhausted" when the pairs and the output would outgrow the budget; the gather's
// errors (Type for a Table column) as they come.
template <class ProbeContext, class Kernel>
Result<BlockVector<CellRef>> run_view_probe(std::span<const GatherColumnSpec> outputs, uint64_t probe_rows,
                                            QueryContext& ctx, const ProbeContext& probe, Kernel kernel) {
  const uint64_t workers = workers_within_cores(effective_worker_count());
  const uint64_t range_count = (probe_rows + PROBE_RANGE_ROWS - 1) / PROBE_RANGE_ROWS;
  BlockVector<uint64_t> ranges(range_count);
  for (uint64_t range = 0; range < range_count; ++range) ranges[range] = range;
  BlockVector<JoinIndices> parts = scoped_map(std::move(ranges), workers, [&](uint64_t range) {
    JoinIndices part;
    const uint64_t start = range * PROBE_RANGE_ROWS;
    kernel(part, probe, start, std::min(probe_rows, start + PROBE_RANGE_ROWS));
    return part;
  });
  uint64_t pair_count = 0;
  for (const JoinIndices& part : parts) pair_count += part.left.size();
  if (Result<void> fits = check_join_output_fits(pair_count, outputs.size()); !fits.ok()) return fits.error();
  JoinIndices pairs;
  if (parts.size() == 1) {
    pairs = std::move(parts.front());
  } else {
    pairs.left.reserve(pair_count);
    pairs.right.reserve(pair_count);
    for (JoinIndices& part : parts) {
      append_join_indices(pairs, part);
      part = JoinIndices{};
    }
  }
  KernelResult<BlockVector<CellRef>> columns = gather_columns_parallel(outputs, pairs.left, pairs.right, workers);
  if (!columns.ok()) return EngineError(std::move(columns).error());
  ctx.rows_out.fetch_add(pair_count, std::memory_order_relaxed);
  return std::move(columns).value();
}

}  // namespace tarvik
