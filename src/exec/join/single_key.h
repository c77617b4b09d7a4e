// The single-key join: an inner or left join on one key column that reads both key columns block by
// block through their views. The build side becomes a dense direct-address table when its keys are
// integer-laned and span a small range known from block metadata, else 64 hashed partition tables,
// whose keys a small build without repeated keys also lays out in one flat array for the probe;
// the large build steps run on the worker pool. The in-memory join driver calls it for parallel
// joins without a row limit; it answers "not applicable" when the key columns cannot be viewed
// or differ in kind, and the driver then takes its general road.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "blockpool.h"
#include "error.h"
#include "exec/join/dense_table.h"
#include "exec/join/in_memory.h"
#include "exec/join/join_table.h"
#include "exec/join/key_views.h"
#include "exec/join/probe_driver.h"
#include "exec/join/probe_batch.h"
#include "kernels/gather.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {

// The outcome of a specialised join path: none when the path does not apply (nothing was built
// and the caller runs its general road), else the output columns or the error.
using JoinPathOutcome = std::optional<Result<BlockVector<CellRef>>>;

using SingleKeyTables = BlockVector<JoinTable<KeyFormK1Word::Key>>;

// What every probe kernel call of one single-key join reads: the probe side's key view, the build
// side's table (a DenseKeyTable or the 64 partition tables), the join kind (1 keeps unmatched probe
// rows), whether the left side was built (then probe rows are right rows) and the join's pair
// budget (none: unbounded).
template <class Table>
struct SingleKeyProbeCtx {
  const KeyColumnView* probe = nullptr;
  const Table* table = nullptr;
  uint8_t kind = 0;
  uint8_t swapped = 0;
  PairBudget* budget = nullptr;
};

// The probe kernels: `out` becomes the pairs of probe rows [start, end) in probe row order, the
// build rows of one probe row from the highest down. A null probe key matches nothing. Unswapped a
// pair is (probe row, build row); swapped it is (build row, probe row), so left ids always name
// left rows. An unmatched row of a left join gives (probe row, no match): its second word zero in
// JoinIndices, GATHER_ABSENT_ROW in the compact form the dense kernel gives its pairs in.
// When the budget refuses room the pairs found so far are kept and the budget says so.
void probe_dense_table_single(CompactPairs& out, const SingleKeyProbeCtx<DenseKeyTable>& ctx, uint64_t start,
                              uint64_t end);
void probe_join_batch_single(JoinIndices& out, const SingleKeyProbeCtx<SingleKeyTables>& ctx, uint64_t start,
                             uint64_t end);

// Whether an inner join builds its left side: when the right side has more than twice its rows.
// A left join always builds the right side.
bool join_builds_left(JoinKind kind, uint64_t left_rows, uint64_t right_rows) noexcept;

// The dense table's span over a build key column of `build_rows` rows, from block metadata alone:
// none (the hashed route) unless the view is integer-laned, every block gives bounds or is null,
// some block gives bounds, the range is at most DENSE_KEY_RANGE_MAX and below 16 per build row,
// and the table's two link arrays fit `budget`, the join's reading of the memory budget.
std::optional<DenseKeySpan> single_key_dense_span(const KeyColumnView& build, uint64_t build_rows, uint64_t budget);

// Joins on one key pair, gathering `outputs` (sides named in input terms, also when the left side
// is built). Not applicable when the key kinds differ or a key column has no view. Errors:
// Cancelled when the cancel flag is set after the build steps (no probe runs then); "memory budget
// exhausted" when the build side has 2^32 - 1 rows or more, or the link arrays or the output
// cannot be had; the gather's errors. With `serial_order` the join builds on the right side and
// declines, after its build, when some right key comes twice: its output is then that of the serial
// join, row for row (left rows ascending, each with its one match or none). The link arrays and
// the pairs are weighed against `budget`, the join's one reading of the memory budget.
JoinPathOutcome join_single_key(const Cell* left_key, const Cell* right_key, JoinKind kind,
                                std::span<const GatherColumnSpec> outputs, QueryContext& ctx, uint64_t budget,
                                bool serial_order = false);

// How often each route of the specialised join paths has run in this process, for tests.
// A single-key hashed join that probes one flat array of its keys counts as single_hashed and as
// single_flat.
struct JoinPathCounts {
  uint64_t single_dense = 0;
  uint64_t single_hashed = 0;
  uint64_t key_view = 0;
  uint64_t single_flat = 0;
};
JoinPathCounts join_path_counts() noexcept;
void count_key_view_join() noexcept;

}  // namespace tarvik
