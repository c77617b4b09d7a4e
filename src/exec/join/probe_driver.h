// The partitioned probe driver: the second half of a large parallel inner or left join, once its
// build side is in tables. It cuts the probe rows into ranges of 65,536 rows, probes range 0
// itself to choose how to make the output, and then either probes every range into pair lists
// and gathers the output columns from their concatenation (the index-list route, for joins that
// yield under one output row per 16 probe rows), or runs one probe-and-gather task per range that
// builds the range's piece of every output column at once (the probe-and-gather route), sharing
// the source blocks where a side's row ids are the range's own rows. The driver never reads a key:
// it takes the probe as a callable, probe(start, end) -> JoinIndices, shared by all threads, so
// the wide, word, dense, key-view and single-key joins all run through this one routine.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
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

namespace tarvik {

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

// One probe-and-gather task's output: its output row count and, per output column in order, the
// blocks of that column's rows for the range.
struct ProbeGatherOutput {
  uint64_t rows = 0;
  BlockVector<BlockVector<CellRef>> pieces;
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
BlockVector<CellRef> column_piece(OutputColumnSlot& slot, JoinPairSpans pairs, bool identity, uint64_t start,
                                  uint64_t end);

// One column from the pieces of every range, in order: an empty Plain cell without blocks, the
// block itself when there is one, else a Directory of `rows` lanes over the blocks.
CellRef column_from_pieces(Kind kind, BlockVector<CellRef>&& blocks, uint64_t rows);

// The probe-and-gather task of the range [start, end): probe it and build its piece of every column.
template <class Probe>
ProbeGatherOutput probe_and_gather(const Probe& probe, std::span<OutputColumnSlot> slots, uint64_t start,
                                   uint64_t end) {
  JoinIndices pairs = probe(start, end);
  const RangeIdentity identity = range_identity(pairs, start, end);
  ProbeGatherOutput output;
  output.rows = pairs.left.size();
  output.pieces.reserve(slots.size());
  for (OutputColumnSlot& slot : slots) {
    const bool holds = slot.side == GatherSide::Left ? identity.left : identity.right;
    output.pieces.push_back(column_piece(slot, pairs, holds, start, end));
  }
  return output;
}

// The driver. `columns` are the requested output columns in order, `n` the probe row count,
// `workers` the join's worker count; `probe` is called from several threads at once. The budget,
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

  // The sample: range 0, probed here, chooses the route and the sources to prepare.
  const uint64_t sample_rows = std::min(n, JOIN_PROBE_RANGE_ROWS);
  RangeIdentity identity;
  bool tasks = false;
  {
    const JoinIndices sample = probe(0, sample_rows);
    identity = range_identity(sample, 0, sample_rows);
    const double ratio = static_cast<double>(sample.left.size()) / static_cast<double>(sample_rows);
    tasks = identity.left || identity.right || ratio >= JOIN_TASK_PATH_MIN_RATIO;
  }
  if (exhausted()) return EngineError::memory();

  if (!tasks) {
    probe_route_counts().index_list.fetch_add(1, std::memory_order_relaxed);
    BlockVector<JoinIndices> parts =
        scoped_map(join_probe_ranges(n), workers, [&probe](ProbeRange range) { return probe(range.first, range.second); });
    if (exhausted()) return EngineError::memory();
    Result<JoinIndices> pairs = concat_join_indices(std::move(parts));
    if (!pairs.ok()) return std::move(pairs).error();
    ctx.rows_out.fetch_add(pairs.value().left.size(), std::memory_order_relaxed);
    KernelResult<BlockVector<CellRef>> gathered =
        gather_columns_parallel(columns, pairs.value().left, pairs.value().right, workers);
    if (!gathered.ok()) return EngineError(std::move(gathered).error());
    return std::move(gathered).value();
  }

  probe_route_counts().probe_and_gather.fetch_add(1, std::memory_order_relaxed);
  // Sources that range 0 shows to be needed are built before the tasks, in parallel.
  BlockVector<uint64_t> prepare;
  for (size_t position = 0; position < slots.size(); ++position) {
    const bool holds = slots[position].side == GatherSide::Left ? identity.left : identity.right;
    if (!holds) prepare.push_back(position);
  }
  if (!prepare.empty()) {
    scoped_map(std::move(prepare), workers, [&slots](uint64_t position) {
      if (position >= slots.size()) [[unlikely]] stop_index_out_of_bounds(position, slots.size());
      OutputColumnSlot& slot = slots[position];
      (void)slot.source.get(slot.column.get());
      release_thread_cells();
      return position;
    });
  }
  const std::span<OutputColumnSlot> slot_span(slots);
  BlockVector<ProbeGatherOutput> outputs =
      scoped_map(join_probe_ranges(n), workers, [&probe, slot_span](ProbeRange range) {
        ProbeGatherOutput output = probe_and_gather(probe, slot_span, range.first, range.second);
        release_thread_cells();
        return output;
      });
  uint64_t built = 0;
  for (const OutputColumnSlot& slot : slots) built += slot.source.ready() ? 1 : 0;
  probe_route_counts().sources_built.fetch_add(built, std::memory_order_relaxed);
  if (exhausted()) return EngineError::memory();

  uint64_t total = 0;
  for (const ProbeGatherOutput& output : outputs) total += output.rows;
  ctx.rows_out.fetch_add(total, std::memory_order_relaxed);
  for (size_t position = 0; position < slots.size(); ++position) {
    BlockVector<CellRef> blocks;
    for (ProbeGatherOutput& output : outputs) {
      if (position >= output.pieces.size()) [[unlikely]] stop_index_out_of_bounds(position, output.pieces.size());
      for (CellRef& block : output.pieces[position]) blocks.push_back(std::move(block));
    }
    out.push_back(
        column_from_pieces(kind_from_byte(static_cast<uint8_t>(slots[position].column->kind)), std::move(blocks), total));
  }
  return out;
}

}  // namespace tarvik
