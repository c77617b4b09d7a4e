// The probe step of the joins that read their probe keys straight from key-column views (the
// single-key join and the key-view join): each is the partitioned probe driver bound to its probe
// context and kernel. The kernels only read the context, so one context serves every range at
// once; each context carries the join's pair budget, which its kernels claim from.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "blockpool.h"
#include "error.h"
#include "exec/join/in_memory.h"
#include "exec/join/join_table.h"
#include "exec/join/probe_driver.h"
#include "kernels/gather.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// Probes rows [0, probe_rows) through the partitioned probe driver, each range by
// kernel(out, probe, start, end), and returns the driver's output columns (`outputs`, sides in
// input terms) or its error: "memory budget exhausted" once probe.budget is, Type for a Table
// column. Adds the output row count to ctx.rows_out.
template <class ProbeContext, class Kernel>
Result<BlockVector<CellRef>> run_view_probe(std::span<const GatherColumnSpec> outputs, uint64_t probe_rows,
                                            QueryContext& ctx, const ProbeContext& probe, Kernel kernel) {
  // A kernel gives its pairs as JoinIndices or, where it writes them so, straight in compact form.
  using Pairs = std::conditional_t<std::is_invocable_v<Kernel, CompactPairs&, const ProbeContext&, uint64_t, uint64_t>,
                                   CompactPairs, JoinIndices>;
  const auto probe_range = [&probe, kernel](uint64_t start, uint64_t end) {
    Pairs out;
    kernel(out, probe, start, end);
    return out;
  };
  return run_partitioned_probe(outputs, probe_rows, parallel_join_workers(), ctx, probe_range, probe.budget);
}

}  // namespace tarvik
