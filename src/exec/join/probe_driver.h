// The partitioned probe driver: the second half of a large parallel inner or left join, once its
// build side is in tables. It cuts the probe rows into ranges of 65,536 rows, probes every range on
// the worker pool, lets range 0's pairs choose how to make the output and then gathers every
// output column by ranges of 65,536 output rows, in whole 2048-row blocks, each range building its
// piece of every column. On the probe-and-gather route (range 0 yields at
// least one output row per 16 probe rows, or its rows are a side's own rows) a range whose output
// rows are its probe rows shares the source blocks of a side whose row ids are the range's own
// rows; on the index-list route (sparser joins) every column is gathered. The driver never reads a
// key: it takes the probe as a callable, probe(start, end) -> JoinIndices, shared by all threads,
// so the wide, word, dense, key-view and single-key joins all run through this one routine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/join/probe_batch.h"
#include "exec/parallel.h"
#include "kernels/gather.h"
#include "pipeline/query_ctx.h"
#include "pool.h"
#include "runtime.h"
#include "uninit_alloc.h"

namespace tarvik {

// The output gather cuts its ranges down to this many rows (four blocks) until it has this many
// ranges per worker.
inline constexpr uint64_t GATHER_MIN_RANGE_ROWS = 8'192;
inline constexpr uint64_t GATHER_RANGES_PER_WORKER = 4;

// Range 0 takes the probe-and-gather route from this many output rows per probe row on.
inline constexpr double JOIN_TASK_PATH_MIN_RATIO = 0.0625;

// The driver's record of one output column: the source column, its side in input terms (Left for
// a column of the left input, Right for the right input, whichever side was probed) and the
// column's gather source, built at most once, by the driver before the tasks or by the first task
// that has to gather the column, and only read afterwards.
struct OutputColumnSlot {
  CellRef column;
  GatherSide side = GatherSide::Left;
  GatherSourceOnce source;
};

// Which route each driver call took and how many gather sources it left built; tests read them.
struct ProbeRouteCounts {
  std::atomic<uint64_t> index_list{0};
  std::atomic<uint64_t> probe_and_gather{0};
  std::atomic<uint64_t> sources_built{0};
};
ProbeRouteCounts& probe_route_counts() noexcept;

// One range's pairs as they are read: the left ids and the right matches, one entry each per pair.
struct JoinPairSpans {
  std::span<const uint64_t> left;
  std::span<const OptRowId> right;

  JoinPairSpans(std::span<const uint64_t> left_ids, std::span<const OptRowId> right_matches)
      : left(left_ids), right(right_matches) {}
  JoinPairSpans(const JoinIndices& pairs) : left(pairs.left), right(pairs.right) {}  // NOLINT: a view of the lists
};

// The identity tests of one range's pairs: the left ids are exactly left_first..left_first+n-1
// for the n rows of [start, end) (left; left_first is start unless given), or every right match
// is present and names exactly the rows start..end-1 (right).
struct RangeIdentity {
  bool left = false;
  bool right = false;
};
RangeIdentity range_identity(JoinPairSpans pairs, uint64_t start, uint64_t end,
                             std::optional<uint64_t> left_first = std::nullopt);

// The task's piece of one column: the column's own blocks for [start, end) when the side's
// identity holds and the blocks allow it, else the rows the pairs name gathered from the column's
// gather source (an absent right match gives a null row).
// `standard`, when given, is directory_is_standard of the column, found once for all its pieces.
BlockVector<CellRef> column_piece(OutputColumnSlot& slot, JoinPairSpans pairs, bool identity, uint64_t start,
                                  uint64_t end, std::optional<bool> standard = std::nullopt);

// One column from the pieces of every range, in order: an empty Plain cell without blocks, the
// block itself when there is one, else a Directory of `rows` lanes over the blocks. `has_nulls`,
// when given, says whether a block holds a null, so that no block header is read for it.
CellRef column_from_pieces(Kind kind, BlockVector<CellRef>&& blocks, uint64_t rows,
                           std::optional<bool> has_nulls = std::nullopt);

// One probe range's pairs as the driver holds them until the gather: each side's rows as 32-bit
// offsets from a base row (0 when every row of the side is below 2^32 - 1), an absent right match
// as GATHER_ABSENT_ROW. A third of the bytes of the JoinIndices they are made from.
struct CompactPairs {
  // A probe grows the lists by a block's lanes and writes every entry it adds before it reads one,
  // so growth leaves the entries as they are.
  using Offsets = std::vector<uint32_t, LeftUninitialized<BlockAllocator, uint32_t>>;
  Offsets left;
  Offsets right;
  uint64_t left_base = 0;
  uint64_t right_base = 0;

  uint64_t size() const noexcept { return left.size(); }
  uint64_t left_row(uint64_t pair) const noexcept { return left_base + left[pair]; }
  bool present(uint64_t pair) const noexcept { return right[pair] != GATHER_ABSENT_ROW; }
  uint64_t right_row(uint64_t pair) const noexcept { return right_base + right[pair]; }
};

// The pairs in compact form. Each side's rows within one probe range lie less than 2^32 - 1 apart
// (one side names build rows, which have 32-bit ids, the other the range's own probe rows); a
// side whose rows lie further apart stops.
CompactPairs compact_pairs(const JoinIndices& pairs);

// What the output gather reads of one probe range's pairs: their identities against the range's
// own probe rows (first .. first + pairs - 1), and whether each side's rows go up within it. Found
// by the task that probed the range, while its pairs are still in that thread's caches.
struct RangeFacts {
  RangeIdentity identity;
  bool left_up = true;
  bool right_up = true;
};
RangeFacts range_facts(const CompactPairs& pairs, uint64_t first);

// One probe range's pairs and their facts.
struct ProbedRange {
  CompactPairs pairs;
  RangeFacts facts;
};

// The pairs of every probe range, in probe order, with the output row each range's pairs start at
// (starts has one entry more than parts: the last is the output row count) and each range's
// identities against its own probe rows.
struct ProbedPairs {
  BlockVector<CompactPairs> parts;
  BlockVector<RangeIdentity> identities;
  BlockVector<uint64_t> starts;
  // Whether the left ids of every range, and the right matches of every range (all present), go
  // up from pair to pair, also across ranges.
  bool left_ascending = true;
  bool right_ascending = true;

  uint64_t rows() const noexcept { return starts.empty() ? 0 : starts.back(); }
  // Every range gave exactly one pair per probe row, so output rows and probe rows line up.
  bool aligned() const noexcept;
  // For aligned pairs, the identities of the probe range that holds output rows
  // [range * GATHER_RANGE_ROWS, ...): probe range `range`, or the last one for every output range
  // past its start, as the last range may give more pairs than it has probe rows.
  RangeIdentity aligned_identity(uint64_t range) const noexcept {
    return identities[std::min<uint64_t>(range, identities.size() - 1)];
  }
};

// The ranges with their starts, orders and identities put together (the identities only when
// `share`, else none holds).
ProbedPairs probed_pairs(BlockVector<ProbedRange>&& ranges, bool share);

// Whether the probe-and-gather route is taken, judged by range 0 (`sample`) of `n` probe rows.
bool probe_and_gather_route(const ProbedRange& sample, uint64_t n) noexcept;

// The output rows [0, rows) cut into ranges of GATHER_RANGE_ROWS rows, halved down to
// GATHER_MIN_RANGE_ROWS until there are GATHER_RANGES_PER_WORKER per worker.
BlockVector<RowRange> output_gather_ranges(uint64_t rows, uint64_t workers);

// The rows of `source` that the Int column `numbers` names, in its order (row i is source row
// numbers[i]), gathered in the output ranges of a join on `workers` workers, each range reading
// its own numbers. A chain of joins that carries a text column as row numbers ends in it, at its
// last join or, in sorted order, after the sort above the chain.
CellRef gather_numbered_rows(const Cell* numbers, const Cell* source, uint64_t workers);

// The pairs of output rows [start, end) as JoinIndices in `scratch`, from the pieces of every range
// they span.
JoinPairSpans output_range_pairs(const ProbedPairs& pairs, RowRange range, JoinIndices& scratch);

// The output columns of the probed pairs, one per slot, gathered on up to `workers` threads in
// ranges of GATHER_RANGE_ROWS output rows (cut finer when there are few, see GATHER_MIN_RANGE_ROWS),
// each range building its piece of every column, so that every block but each column's last holds
// BLOCK_LANES lanes. With `share`, a range whose rows line
// up with the probe rows (aligned pairs) takes the source blocks of a side whose identity holds
// there. A column whose side's row ids go up is gathered from a source over just the blocks that
// each range reads, built by the range's thread; every whole-column source a range needs is built
// before the ranges run, so that they all run on the pool.
BlockVector<CellRef> gather_probed_pairs(std::span<OutputColumnSlot> slots, const ProbedPairs& pairs, bool share,
                                         uint64_t workers);

// Told, between the windows of a gather, the output rows [0, `done`) gathered so far and the blocks
// the last window made: the pairs of those rows are read no more and may be given back.
using GatheredWindow = std::function<void(uint64_t done, std::span<const Cell* const> blocks)>;

// gather_probed_pairs with the ranges gathered in `windows` runs of consecutive ranges, one after
// another, each on all the workers, and `gathered` called after each: the same ranges, blocks and
// columns as in one run.
BlockVector<CellRef> gather_probed_pairs_in_windows(std::span<OutputColumnSlot> slots, const ProbedPairs& pairs,
                                                    bool share, uint64_t workers, uint64_t windows,
                                                    const GatheredWindow& gathered);

// The driver. `columns` are the requested output columns in order, `n` the probe row count,
// `workers` the join's worker count; `probe` is called from several threads at once and gives a
// range's pairs as JoinIndices or already as CompactPairs. The budget,
// when the probe's input carries one, is the one its probes claim from: once it is exhausted the
// driver answers "memory budget exhausted". Type for an output column of kind Table, before any
// probe. The probe row count of the output is added to rows_out. The same columns, rows and row
// order for every worker count.
template <class Probe>
Result<BlockVector<CellRef>> run_partitioned_probe(std::span<const GatherColumnSpec> columns, uint64_t n,
                                                   uint64_t workers, QueryContext& ctx, const Probe& probe,
                                                   const PairBudget* budget = nullptr) {
  std::vector<OutputColumnSlot> slots(columns.size());
  for (size_t position = 0; position < columns.size(); ++position) {
    if (kind_from_byte(static_cast<uint8_t>(columns[position].column->kind)) == Kind::Table) {
      return EngineError::type();
    }
    slots[position].column = columns[position].column;
    slots[position].side = columns[position].side;
  }
  const auto exhausted = [budget] { return budget != nullptr && budget->exhausted(); };
  BlockVector<CellRef> out;
  out.reserve(columns.size());
  if (n == 0) {
    for (const OutputColumnSlot& slot : slots) {
      out.push_back(column_from_pieces(kind_from_byte(static_cast<uint8_t>(slot.column->kind)), {}, 0));
    }
    return out;
  }

  // Every range is probed on the pool, range 0 by this thread first; range 0's pairs then choose
  // the route, as a sample of the join's density.
  BlockVector<ProbedRange> probed = pool_claim_map(join_probe_ranges(n), workers, [&probe](ProbeRange range) {
    ProbedRange out;
    if constexpr (std::is_same_v<std::invoke_result_t<const Probe&, uint64_t, uint64_t>, CompactPairs>) {
      out.pairs = probe(range.first, range.second);
    } else {
      out.pairs = compact_pairs(probe(range.first, range.second));
    }
    out.facts = range_facts(out.pairs, range.first);
    release_thread_cells();
    return out;
  });
  if (exhausted()) return EngineError::memory();
  const bool tasks = probe_and_gather_route(probed.front(), n);
  (tasks ? probe_route_counts().probe_and_gather : probe_route_counts().index_list)
      .fetch_add(1, std::memory_order_relaxed);

  const ProbedPairs pairs = probed_pairs(std::move(probed), tasks);
  ctx.rows_out.fetch_add(pairs.rows(), std::memory_order_relaxed);
  BlockVector<CellRef> columns_out = gather_probed_pairs(slots, pairs, tasks, workers);
  uint64_t built = 0;
  for (const OutputColumnSlot& slot : slots) built += slot.source.ready() ? 1 : 0;
  probe_route_counts().sources_built.fetch_add(built, std::memory_order_relaxed);
  return columns_out;
}

}  // namespace tarvik
