// The key-view join: a parallel inner or left join on two or more key columns that reads every key
// column block by block through its view instead of encoding whole key columns. The build side's
// key words are decoded chunk by chunk and scattered into 64 hash partitions, one table is built per
// partition on scoped threads, and the probe kernels decode the probe side's keys range by range.
// The in-memory join driver calls it for parallel joins without a row limit whose key columns all
// have views.
#pragma once

#include <cstdint>
#include <span>

#include "blockpool.h"
#include "error.h"
#include "exec/join/join_table.h"
#include "exec/join/key_views.h"
#include "exec/join/partition_table.h"
#include "exec/join/probe_batch.h"
#include "exec/join/single_key.h"
#include "kernels/gather.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// Build rows decoded at a time per key column by the partition pass.
inline constexpr uint64_t VIEW_CHUNK_ROWS = 32'768;

// What every probe kernel call of one key-view join reads: the probe side's key views in key order,
// the build side's 64 partition tables, the join kind (1 keeps unmatched probe rows), whether
// the left side was built (then probe rows are right rows) and the join's pair budget (none:
// unbounded).
template <class Form>
struct ViewProbeCtx {
  const BlockVector<KeyColumnView>* probe = nullptr;
  const BlockVector<JoinTable<typename Form::Key>>* tables = nullptr;
  uint8_t kind = 0;
  uint8_t swapped = 0;
  PairBudget* budget = nullptr;
};

// The 64 partition lists of a build side: every build row without a null in any key column, as
// (row, key words) in ascending row order within its partition. Decodes VIEW_CHUNK_ROWS rows per
// key column at a time; views that leave rows of [0, build_rows) uncovered stop.
template <class Form>
BlockVector<KeyRowEntries<Form>> partition_view_rows(std::span<const KeyColumnView> build, uint64_t build_rows);

// The probe kernels: `out` becomes the pairs of probe rows [start, end), as the single-key kernels
// give them: the batched probe of the partitioned joins over the range's keys decoded from the
// views. A fixed-count member reads the first two, three or four key columns (fewer stop), the
// any-count member all of them; a row null in any key column of the context matches nothing.
#define TARVIK_DECLARE_VIEW_PROBE(suffix, Form)                                                        \
  void probe_join_batch_##suffix##_view(JoinIndices& out, const ViewProbeCtx<Form>& ctx, uint64_t start, \
                                        uint64_t end);
TARVIK_DECLARE_VIEW_PROBE(kn, KeyFormKnWord)
TARVIK_DECLARE_VIEW_PROBE(k2, KeyFormK2Word)
TARVIK_DECLARE_VIEW_PROBE(k3, KeyFormK3Word)
TARVIK_DECLARE_VIEW_PROBE(k4, KeyFormK4Word)
#undef TARVIK_DECLARE_VIEW_PROBE

// One key-view join, the views taken over and released on every path; probe and build rows are
// the two sides' row counts. Errors: Cancelled when the cancel flag is set after the partition
// pass or after the table builds (no probe runs then); the probe's errors.
#define TARVIK_DECLARE_VIEW_JOIN(suffix)                                                                        \
  Result<BlockVector<CellRef>> join_view_##suffix(BlockVector<KeyColumnView>&& probe_views,                     \
                                                  BlockVector<KeyColumnView>&& build_views, uint64_t probe_rows, \
                                                  uint64_t build_rows, JoinKind kind, bool swapped,             \
                                                  std::span<const GatherColumnSpec> outputs, QueryContext& ctx);
TARVIK_DECLARE_VIEW_JOIN(kn)
TARVIK_DECLARE_VIEW_JOIN(k2)
TARVIK_DECLARE_VIEW_JOIN(k3)
TARVIK_DECLARE_VIEW_JOIN(k4)
#undef TARVIK_DECLARE_VIEW_JOIN

// Joins on the key columns at `left_keys` and `right_keys` (two or more pairs of one kind each)
// through the member for their count, building the left side when join_builds_left says so. Not
// applicable when a key column has no view. Errors as the members'.
JoinPathOutcome join_key_views(std::span<const CellRef> left, std::span<const CellRef> right,
                               std::span<const size_t> left_keys, std::span<const size_t> right_keys, JoinKind kind,
                               std::span<const GatherColumnSpec> outputs, QueryContext& ctx);

}  // namespace tarvik
