// The probe driver's identity tests, column pieces and route counters.
#include "exec/join/probe_driver.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "flatten.h"
#include "kernels/align.h"
#include "kernels/gather_rising.h"

namespace tarvik {

ProbeRouteCounts& probe_route_counts() noexcept {
  static ProbeRouteCounts counts;
  return counts;
}

RangeIdentity range_identity(JoinPairSpans pairs, uint64_t start, uint64_t end, std::optional<uint64_t> left_first) {
  RangeIdentity identity;
  if (pairs.left.size() != end - start || pairs.right.size() != end - start) return identity;
  const uint64_t first_left = left_first.value_or(start);
  identity.left = true;
  identity.right = true;
  for (uint64_t i = 0; i < end - start && (identity.left || identity.right); ++i) {
    identity.left = identity.left && pairs.left[i] == first_left + i;
    identity.right = identity.right && pairs.right[i].present() && pairs.right[i].row == start + i;
  }
  return identity;
}

BlockVector<CellRef> column_piece(OutputColumnSlot& slot, JoinPairSpans pairs, bool identity, uint64_t start,
                                  uint64_t end, std::optional<bool> standard) {
  if (identity) {
    if (std::optional<BlockVector<CellRef>> shared = slice_aligned_blocks(slot.column.get(), start, end, standard)) {
      return std::move(*shared);
    }
  }
  // The gather stops at a row past its source, so the references need no pass of their own here.
  const GatherSource& source = slot.source.get(slot.column.get());
  if (slot.side == GatherSide::Left) return gather_column_by_refs(source, RowRefs::of_plain(pairs.left));
  return gather_column_by_refs(source, RowRefs::of_optional(pairs.right));
}

CellRef column_from_pieces(Kind kind, BlockVector<CellRef>&& blocks, uint64_t rows, std::optional<bool> has_nulls) {
  BlockVector<CellRef> owned = std::move(blocks);
  if (owned.empty()) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  if (owned.size() == 1) return std::move(owned.front());
  BlockVector<Cell*> children;
  children.reserve(owned.size());
  // Reading every block's header here, on one thread, would wait for memory once per block when
  // the blocks were written elsewhere: a caller that knows the answer gives it.
  bool nulls = has_nulls.value_or(false);
  for (CellRef& block : owned) {
    if (!has_nulls) nulls = nulls || (block->attrs & HAS_NULLS) != 0;
    children.push_back(block.detach());
  }
  return CellRef::adopt(make_directory(kind, children, rows, nulls));
}

bool ProbedPairs::aligned() const noexcept {
  for (size_t part = 0; part < parts.size(); ++part) {
    const uint64_t probe_rows = part + 1 < parts.size() ? JOIN_PROBE_RANGE_ROWS : parts[part].size();
    if (parts[part].size() != probe_rows || starts[part] != part * JOIN_PROBE_RANGE_ROWS) return false;
  }
  return true;
}

namespace {

// Whether fault(i) is false for every i in [1, n): counted without a branch over runs of 1024, so
// that a run is vector code, and given up after the first run with a fault.
template <class Fault>
bool none_in_runs(size_t n, const Fault& fault) {
  constexpr size_t RUN = 1024;
  for (size_t from = 1; from < n; from += RUN) {
    const size_t to = std::min(n, from + RUN);
    uint64_t faults = 0;
    for (size_t i = from; i < to; ++i) faults += fault(i) ? 1 : 0;
    if (faults != 0) return false;
  }
  return true;
}

}  // namespace

namespace {

// One side's rows as offsets from their base row into `out`, row(pair) giving the row of a pair
// for which present(pair) holds, GATHER_ABSENT_ROW standing for the others; returns the base. A
// side whose rows lie 2^32 - 1 rows apart or more stops.
template <class Row, class Present>
uint64_t compact_side(size_t count, const Row& row, const Present& present, CompactPairs::Offsets& out) {
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (size_t pair = 0; pair < count; ++pair) {
    if (!present(pair)) continue;
    low = std::min(low, row(pair));
    high = std::max(high, row(pair));
  }
  const uint64_t base = low == UINT64_MAX || high < GATHER_ABSENT_ROW ? 0 : low;
  if (low != UINT64_MAX && high - base >= GATHER_ABSENT_ROW) [[unlikely]] {
    stop_index_out_of_bounds(high - base, GATHER_ABSENT_ROW);
  }
  out.resize(count);
  uint32_t* offsets = out.data();
  for (size_t pair = 0; pair < count; ++pair) {
    offsets[pair] = present(pair) ? static_cast<uint32_t>(row(pair) - base) : GATHER_ABSENT_ROW;
  }
  return base;
}

}  // namespace

CompactPairs compact_pairs(const JoinIndices& pairs) {
  if (pairs.left.size() != pairs.right.size()) [[unlikely]] stop_assert_eq(pairs.left.size(), pairs.right.size());
  CompactPairs out;
  const uint64_t* left = pairs.left.data();
  const OptRowId* right = pairs.right.data();
  out.left_base = compact_side(
      pairs.left.size(), [left](size_t pair) { return left[pair]; }, [](size_t) { return true; }, out.left);
  out.right_base = compact_side(
      pairs.right.size(), [right](size_t pair) { return right[pair].row; },
      [right](size_t pair) { return right[pair].present(); }, out.right);
  return out;
}

RangeFacts range_facts(const CompactPairs& pairs, uint64_t first) {
  RangeFacts fact;
  const uint64_t count = pairs.size();
  const uint32_t* left = pairs.left.data();
  const uint32_t* right = pairs.right.data();
  // The identities: the left rows are first, first + 1, ..., or every right match is present and so.
  if (count > 0 && pairs.right.size() == count) {
    const bool left_from = pairs.left_row(0) == first;
    const bool right_from = pairs.present(0) && pairs.right_row(0) == first;
    fact.identity.left = left_from && none_in_runs(count, [left](size_t pair) { return left[pair] != left[0] + pair; });
    // Offsets that go up by one from right[0] to below GATHER_ABSENT_ROW are all present.
    fact.identity.right = right_from && uint64_t{right[0]} + count - 1 < GATHER_ABSENT_ROW &&
                          none_in_runs(count, [right](size_t pair) { return right[pair] != right[0] + pair; });
  }
  fact.left_up = none_in_runs(count, [left](size_t pair) { return left[pair] < left[pair - 1]; });
  fact.right_up = count == 0 || (pairs.present(0) && none_in_runs(count, [right](size_t pair) {
                                   return right[pair] == GATHER_ABSENT_ROW || right[pair] < right[pair - 1];
                                 }));
  return fact;
}

bool probe_and_gather_route(const ProbedRange& sample, uint64_t n) noexcept {
  const uint64_t sample_rows = std::min(n, JOIN_PROBE_RANGE_ROWS);
  const bool whole = sample.pairs.size() == sample_rows;
  const RangeIdentity identity = sample.facts.identity;
  const double ratio = static_cast<double>(sample.pairs.size()) / static_cast<double>(sample_rows);
  return (whole && (identity.left || identity.right)) || ratio >= JOIN_TASK_PATH_MIN_RATIO;
}

ProbedPairs probed_pairs(BlockVector<ProbedRange>&& ranges, bool share) {
  ProbedPairs out;
  BlockVector<RangeFacts> facts;
  out.parts.reserve(ranges.size());
  facts.reserve(ranges.size());
  for (ProbedRange& range : ranges) {
    out.parts.push_back(std::move(range.pairs));
    facts.push_back(share ? range.facts : RangeFacts{RangeIdentity{}, range.facts.left_up, range.facts.right_up});
  }
  BlockVector<ProbedRange>().swap(ranges);
  out.starts.reserve(out.parts.size() + 1);
  uint64_t start = 0;
  for (const CompactPairs& part : out.parts) {
    out.starts.push_back(start);
    start += part.size();
  }
  out.starts.push_back(start);
  out.identities.reserve(facts.size());
  const CompactPairs* previous = nullptr;
  for (size_t part = 0; part < facts.size(); ++part) {
    out.identities.push_back(facts[part].identity);
    out.left_ascending = out.left_ascending && facts[part].left_up;
    out.right_ascending = out.right_ascending && facts[part].right_up;
    const CompactPairs& pairs = out.parts[part];
    if (pairs.size() == 0) continue;
    if (previous != nullptr) {
      const uint64_t last = previous->size() - 1;
      out.left_ascending = out.left_ascending && previous->left_row(last) <= pairs.left_row(0);
      out.right_ascending = out.right_ascending && previous->right_row(last) <= pairs.right_row(0);
    }
    previous = &pairs;
  }
  return out;
}

namespace {

// Calls visit(part, from, to) for the pairs [from, to) of each probe range that output rows
// [range.start, range.end) span, in order.
template <class Visit>
void for_each_range_piece(const ProbedPairs& pairs, RowRange range, Visit&& visit) {
  // The last range whose first pair is at or before range.start.
  const auto after = std::upper_bound(pairs.starts.begin(), pairs.starts.end() - 1, range.start);
  size_t part = static_cast<size_t>(after - pairs.starts.begin()) - 1;
  for (uint64_t row = range.start; row < range.end; ++part) {
    if (part >= pairs.parts.size()) [[unlikely]] stop_index_out_of_bounds(part, pairs.parts.size());
    const CompactPairs& piece = pairs.parts[part];
    const uint64_t from = row - pairs.starts[part];
    const uint64_t to = std::min<uint64_t>(piece.size(), range.end - pairs.starts[part]);
    visit(piece, from, to);
    row += to - from;
  }
}

uint64_t side_row(const CompactPairs& part, bool left, uint64_t pair) {
  return left ? part.left_row(pair) : part.right_row(pair);
}

// The rows one side's pairs pick in one output range, for a side whose rows go up: the lowest and
// the highest, and, when they lie less than 2^32 apart, every row as an offset from the lowest.
// Made once per range and read by every column of the side that is gathered from its blocks; the
// offset list keeps its room from range to range.
struct RangeRows {
  BlockVector<uint32_t> offsets;
  uint64_t count = 0;
  uint64_t low = 0;
  uint64_t high = 0;

  bool rises = false;  // no row below the one before it, found as the offsets were made

  bool narrow() const noexcept { return high - low <= UINT32_MAX; }
  RisingRows rising() const noexcept {
    return RisingRows{std::span<const uint32_t>(offsets.data(), count), low, rises};
  }

  void fill(const ProbedPairs& pairs, RowRange range, bool left) {
    count = range.end - range.start;
    rises = false;
    bool first = true;
    for_each_range_piece(pairs, range, [&](const CompactPairs& part, uint64_t from, uint64_t to) {
      if (first) low = side_row(part, left, from);
      first = false;
      high = side_row(part, left, to - 1);
    });
    if (count == 0 || !narrow()) return;
    if (offsets.size() < count) offsets.resize(count);
    uint32_t* out = offsets.data();
    const uint64_t base = low;
    // The rows rise when each part's rows lie in [low, high], rise within the part and do not
    // start below the last row of the part before. Each test is a pass without a carried value,
    // so that the passes are vector code.
    uint64_t previous = 0;
    bool in_order = true;
    for_each_range_piece(pairs, range, [&](const CompactPairs& part, uint64_t from, uint64_t to) {
      // The part's offsets from its side's base, moved to offsets from `low`: 32-bit sums, which
      // wrap exactly where the 64-bit offsets leave the range, and those fail the tests below.
      const uint64_t part_base = left ? part.left_base : part.right_base;
      const auto shift = static_cast<uint32_t>(part_base - base);
      const uint32_t* ids = (left ? part.left.data() : part.right.data()) + from;
      const uint64_t count = to - from;
      uint32_t smallest = UINT32_MAX;
      uint32_t largest = 0;
      uint64_t descents = 0;
      for (uint64_t pair = 0; pair < count; ++pair) {
        out[pair] = shift + ids[pair];
        smallest = std::min(smallest, ids[pair]);
        largest = std::max(largest, ids[pair]);
      }
      for (uint64_t pair = 1; pair < count; ++pair) descents += ids[pair] < ids[pair - 1] ? 1 : 0;
      out += count;
      if (count == 0) return;
      const uint64_t first_row = part_base + smallest;
      const uint64_t last_row = part_base + largest;
      in_order = in_order && descents == 0 && first_row >= base && last_row <= high &&
                 part_base + ids[0] - base >= previous;
      previous = part_base + ids[count - 1] - base;
    });
    rises = in_order;
  }
};

// The rows one side's pairs pick in one output range as 32-bit row ids (GATHER_ABSENT_ROW for an
// absent match), for the columns gathered from a whole-column source: the pairs' own offsets where
// the range lies in one probe range whose side has base 0, else a copy. Not `fits` when a row id is
// too wide; the id list keeps its room from range to range.
struct RangeIds {
  BlockVector<uint32_t> ids;
  std::span<const uint32_t> view;
  bool fits = false;

  RowRefs refs() const noexcept { return RowRefs::of_compact(view); }

  void fill(const ProbedPairs& pairs, RowRange range, bool left) {
    const uint64_t count = range.end - range.start;
    uint64_t pieces = 0;
    bool based = false;
    for_each_range_piece(pairs, range, [&](const CompactPairs& part, uint64_t from, uint64_t to) {
      ++pieces;
      based = based || (left ? part.left_base : part.right_base) != 0;
      if (pieces == 1) view = std::span<const uint32_t>(left ? part.left : part.right).subspan(from, to - from);
    });
    fits = true;
    if (pieces <= 1 && !based) return;
    if (ids.size() < count) ids.resize(count);
    uint32_t* out = ids.data();
    uint64_t wide = 0;
    for_each_range_piece(pairs, range, [&](const CompactPairs& part, uint64_t from, uint64_t to) {
      const uint64_t base = left ? part.left_base : part.right_base;
      const uint32_t* offsets = left ? part.left.data() : part.right.data();
      if (base == 0) {
        // Ids from base 0 are the row ids as they stand, absent ones included.
        std::memcpy(out, offsets + from, sizeof(uint32_t) * (to - from));
        out += to - from;
        return;
      }
      for (uint64_t pair = from; pair < to; ++pair) {
        const bool present = offsets[pair] != GATHER_ABSENT_ROW;
        const uint64_t row = base + offsets[pair];
        wide += present && row >= GATHER_ABSENT_ROW ? 1 : 0;
        *out++ = present ? static_cast<uint32_t>(row) : GATHER_ABSENT_ROW;
      }
    });
    view = std::span<const uint32_t>(ids.data(), count);
    fits = wide == 0;
  }
};

// The rows the range picks on the slot's side, gathered straight from the blocks that hold them
// (from a source over those blocks where the column's shape, or rows too far apart for 32-bit
// offsets, do not allow that; `picked` then gives the rows).
BlockVector<CellRef> gather_local_piece(const OutputColumnSlot& slot, std::span<const uint64_t> starts,
                                        const RangeRows& rows, const std::function<JoinPairSpans()>& picked) {
  if (rows.count == 0) return {};
  uint64_t first = 0;
  const CellRef blocks = column_blocks_covering(slot.column.get(), starts, RowRange{rows.low, rows.high + 1}, first);
  if (rows.narrow()) {
    RisingRows rising = rows.rising();
    rising.base -= first;
    if (std::optional<BlockVector<CellRef>> gathered = gather_rising_rows(blocks.get(), rising)) {
      return std::move(*gathered);
    }
  }
  const JoinPairSpans pairs = picked();
  BlockVector<uint64_t> local(rows.count);
  for (uint64_t pair = 0; pair < rows.count; ++pair) {
    local[pair] = (slot.side == GatherSide::Left ? pairs.left[pair] : pairs.right[pair].row) - first;
  }
  const GatherSource source = prepare_local_gather_source(blocks.get());
  return gather_column_by_refs(source, RowRefs::of_plain(local));
}

}  // namespace

BlockVector<RowRange> output_gather_ranges(uint64_t rows, uint64_t workers) {
  // A join of a few hundred thousand rows out has only a few probe ranges: they are cut into
  // halves, down to GATHER_MIN_RANGE_ROWS, until each worker has a few ranges to gather, so that a
  // costly column (long strings) is not gathered on as many threads as there are probe ranges.
  uint64_t range_rows = GATHER_RANGE_ROWS;
  while (range_rows > GATHER_MIN_RANGE_ROWS && (rows + range_rows - 1) / range_rows < GATHER_RANGES_PER_WORKER * workers) {
    range_rows /= 2;
  }
  BlockVector<RowRange> ranges;
  ranges.reserve((rows + range_rows - 1) / range_rows);
  for (uint64_t start = 0; start < rows; start += range_rows) {
    ranges.push_back(RowRange{start, std::min(rows, start + range_rows)});
  }
  return ranges;
}

CellRef gather_numbered_rows(const Cell* numbers, const Cell* source, uint64_t workers) {
  const uint64_t rows = numbers->lanes;
  const BlockVector<uint64_t> starts = column_block_starts(numbers);
  const GatherSource prepared = prepare_gather_source(source);
  BlockVector<BlockVector<CellRef>> pieces =
      pool_claim_map(output_gather_ranges(rows, workers), workers, [&](RowRange range) {
        uint64_t first = 0;
        const CellRef covering = column_blocks_covering(numbers, starts, range, first);
        const FlatInts flat = flatten_vector_ints(covering.get());
        const std::span<const uint64_t> ids(reinterpret_cast<const uint64_t*>(flat.values.data()) +
                                                (range.start - first),
                                            range.end - range.start);
        BlockVector<CellRef> blocks = gather_column_by_refs(prepared, RowRefs::of_plain(ids));
        release_thread_cells();
        return blocks;
      });
  BlockVector<CellRef> blocks;
  for (BlockVector<CellRef>& piece : pieces) {
    for (CellRef& block : piece) blocks.push_back(std::move(block));
  }
  return column_from_pieces(source->kind, std::move(blocks), rows);
}

JoinPairSpans output_range_pairs(const ProbedPairs& pairs, RowRange range, JoinIndices& scratch) {
  const uint64_t count = range.end - range.start;
  scratch.left.resize(count);
  scratch.right.resize(count);
  uint64_t* left = scratch.left.data();
  OptRowId* right = scratch.right.data();
  for_each_range_piece(pairs, range, [&](const CompactPairs& piece, uint64_t from, uint64_t to) {
    for (uint64_t pair = from; pair < to; ++pair) {
      *left++ = piece.left_row(pair);
      *right++ = piece.present(pair) ? join_match(piece.right_row(pair)) : JOIN_NO_MATCH;
    }
  });
  return JoinPairSpans(scratch);
}

BlockVector<CellRef> gather_probed_pairs(std::span<OutputColumnSlot> slots, const ProbedPairs& pairs, bool share,
                                         uint64_t workers) {
  return gather_probed_pairs_in_windows(slots, pairs, share, workers, 1, {});
}

BlockVector<CellRef> gather_probed_pairs_in_windows(std::span<OutputColumnSlot> slots, const ProbedPairs& pairs,
                                                    bool share, uint64_t workers, uint64_t windows,
                                                    const GatheredWindow& gathered) {
  const uint64_t rows = pairs.rows();
  const bool lined_up = share && pairs.aligned();
  const auto local = [&pairs](const OutputColumnSlot& slot) {
    return slot.side == GatherSide::Left ? pairs.left_ascending : pairs.right_ascending;
  };
  // Whether a range takes the side's own blocks for the slot's column.
  const auto identity_at = [&pairs, lined_up](const OutputColumnSlot& slot, uint64_t range) {
    if (!lined_up) return false;
    const RangeIdentity identity = pairs.aligned_identity(range);
    return slot.side == GatherSide::Left ? identity.left : identity.right;
  };
  // What the ranges read of each column, found once per column and on the workers: the block
  // starts of the columns gathered range by range, whether a column whose blocks a range may share
  // has the standard layout (each a walk over the column's block headers, which wait for memory
  // one by one), and the whole-column source of a column that some range gathers from one. The
  // sources are built here rather than by the first range that needs one: a range task that built
  // one would hold its lock while the build runs tasks of its own on the pool, and a pool thread
  // that waits for those may take up another range task that needs the same source.
  struct ColumnLayout {
    BlockVector<uint64_t> starts;
    std::optional<bool> standard;
  };
  BlockVector<size_t> walked;
  BlockVector<uint8_t> whole_needed(slots.size(), 0);
  const uint64_t range_count = (rows + GATHER_RANGE_ROWS - 1) / GATHER_RANGE_ROWS;
  for (size_t position = 0; position < slots.size(); ++position) {
    const OutputColumnSlot& slot = slots[position];
    if (!local(slot)) {
      for (uint64_t range = 0; range < range_count && whole_needed[position] == 0; ++range) {
        whole_needed[position] = identity_at(slot, range) ? 0 : 1;
      }
    }
    if (local(slot) || lined_up || whole_needed[position] != 0) walked.push_back(position);
  }
  BlockVector<ColumnLayout> layouts(slots.size());
  {
    BlockVector<ColumnLayout> found = pool_claim_map(walked, workers, [&](size_t position) {
      ColumnLayout layout;
      OutputColumnSlot& slot = slots[position];
      const Cell* column = slot.column.get();
      if (local(slot)) layout.starts = column_block_starts(column);
      if (lined_up) layout.standard = directory_is_standard(column);
      if (whole_needed[position] != 0) (void)slot.source.get(column);
      release_thread_cells();
      return layout;
    });
    for (size_t index = 0; index < walked.size(); ++index) layouts[walked[index]] = std::move(found[index]);
  }
  // A range that shares a column's blocks falls back to its whole-column source where the blocks
  // are not cut at the ranges' bounds, which only a Directory of the standard layout (or one ending
  // with the output) always is: those sources are built here too, so that the ranges run on the
  // pool without building any.
  BlockVector<size_t> uncut;
  for (size_t position = 0; position < slots.size(); ++position) {
    const OutputColumnSlot& slot = slots[position];
    if (!lined_up || slot.source.ready()) continue;
    const Cell* column = slot.column.get();
    const bool cut_at_ranges = encoding_from_byte(static_cast<uint8_t>(column->encoding)) == Encoding::Directory &&
                               layouts[position].standard.value_or(false) &&
                               rows <= column->lanes && (column->lanes == rows || rows % BLOCK_LANES == 0);
    if (cut_at_ranges) continue;
    for (uint64_t range = 0; range < range_count; ++range) {
      if (!identity_at(slot, range)) continue;
      uncut.push_back(position);
      break;
    }
  }
  if (!uncut.empty()) {
    (void)pool_claim_map(uncut, workers, [&](size_t position) {
      (void)slots[position].source.get(slots[position].column.get());
      release_thread_cells();
      return position;
    });
  }
  BlockVector<RowRange> ranges = output_gather_ranges(rows, workers);
  // Each range lies in one probe range, whose identities it takes.
  static_assert(GATHER_RANGE_ROWS == JOIN_PROBE_RANGE_ROWS, "lined-up ranges are the probe ranges");
  static_assert(GATHER_RANGE_ROWS % GATHER_MIN_RANGE_ROWS == 0 && GATHER_MIN_RANGE_ROWS % BLOCK_LANES == 0,
                "a cut range holds whole blocks and never spans two probe ranges");
  // One range's piece of every column, and whether a block of the piece holds a null: read here,
  // while the blocks are in this thread's cache, so that the assembly reads no block header.
  struct RangePieces {
    BlockVector<BlockVector<CellRef>> columns;
    BlockVector<uint8_t> nulls;
  };
  // What one thread keeps while it gathers columns of one range: which of its thread's lists of
  // the range's rows on each side are made (once for all the columns it gathers from their
  // blocks, or from a whole-column source by row ids), and the range's pairs, looked up or copied
  // only for a column that needs them.
  struct RangeState {
    explicit RangeState(RowRange rows) : range(rows) {}

    RowRange range;
    bool side_made[2] = {false, false};
    bool ids_made[2] = {false, false};
    JoinIndices scratch;
    std::optional<JoinPairSpans> spans;
  };
  thread_local RangeRows side_rows[2];
  thread_local RangeIds side_ids[2];
  BlockVector<RangePieces> pieces(ranges.size());
  for (RangePieces& range : pieces) {
    range.columns.resize(slots.size());
    range.nulls.resize(slots.size());
  }
  // Gathers the range's piece of the column at `position` into `pieces`, and whether a block of it
  // holds a null; false, with nothing gathered, when the column's whole-column source is being
  // built by another thread and `wait` is not set.
  const auto gather_column = [&pairs, slots, &local, &identity_at, &layouts, &pieces](
                                 RangeState& state, uint64_t index, size_t position, bool wait) {
    const RowRange range = state.range;
    const std::function<JoinPairSpans()> picked = [&]() {
      if (!state.spans) state.spans.emplace(output_range_pairs(pairs, range, state.scratch));
      return *state.spans;
    };
    const auto rows_of = [&](GatherSide side) -> const RangeRows& {
      const size_t at = side == GatherSide::Left ? 0 : 1;
      if (!state.side_made[at]) side_rows[at].fill(pairs, range, side == GatherSide::Left);
      state.side_made[at] = true;
      return side_rows[at];
    };
    // A column gathered from its whole-column source: by 32-bit row ids where they fit.
    const auto gather_whole = [&](OutputColumnSlot& slot) {
      const size_t at = slot.side == GatherSide::Left ? 0 : 1;
      if (!state.ids_made[at]) side_ids[at].fill(pairs, range, slot.side == GatherSide::Left);
      state.ids_made[at] = true;
      if (!side_ids[at].fits) return column_piece(slot, picked(), false, range.start, range.end);
      return gather_column_by_refs(slot.source.get(slot.column.get()), side_ids[at].refs());
    };
    OutputColumnSlot& slot = slots[position];
    const bool identity = identity_at(slot, range.start / GATHER_RANGE_ROWS);
    BlockVector<CellRef>& column = pieces[index].columns[position];
    if (!identity && local(slot)) {
      column = gather_local_piece(slot, layouts[position].starts, rows_of(slot.side), picked);
    } else if (!identity && !wait && slot.source.try_get(slot.column.get()) == nullptr) {
      return false;
    } else if (identity) {
      // The pairs are only made when the column's blocks cannot be shared.
      std::optional<BlockVector<CellRef>> shared =
          slice_aligned_blocks(slot.column.get(), range.start, range.end, layouts[position].standard);
      column = shared ? std::move(*shared) : column_piece(slot, picked(), false, range.start, range.end);
    } else {
      column = gather_whole(slot);
    }
    // Read here, while the blocks are in this thread's cache, so that the assembly reads no block
    // header.
    uint8_t nulls = 0;
    for (const CellRef& block : column) nulls |= (block->attrs & HAS_NULLS) != 0 ? 1 : 0;
    pieces[index].nulls[position] = nulls;
    return true;
  };
  // A range's columns are claimed one at a time, by the range's task and, once every range has a
  // task, by the tasks that have none left: the last ranges of a gather are then shared out
  // column by column instead of leaving the other workers idle until they end.
  const uint64_t column_count = slots.size();
  std::unique_ptr<std::atomic<uint64_t>[]> claimed(new std::atomic<uint64_t>[ranges.size()]());
  // A task that helps with another range's columns takes only those that need no whole-column
  // source being built, so that it never waits for one (or builds one) inside another range.
  const auto helps_with = [slots, &local, &identity_at, &ranges](uint64_t index, size_t position) {
    OutputColumnSlot& slot = slots[position];
    return local(slot) || identity_at(slot, ranges[index].start / GATHER_RANGE_ROWS) || slot.source.ready();
  };
  const auto gather_range = [&](uint64_t index) {
    RangeState state(ranges[index]);
    // The columns whose whole-column source another thread is building, gathered once the
    // range's other columns are done: the first range to need a source builds it, and the
    // ranges that meet it meanwhile go on with their other columns instead of waiting.
    BlockVector<size_t> deferred;
    for (uint64_t position = claimed[index].fetch_add(1, std::memory_order_relaxed); position < column_count;
         position = claimed[index].fetch_add(1, std::memory_order_relaxed)) {
      if (!gather_column(state, index, position, false)) deferred.push_back(position);
    }
    for (const size_t position : deferred) (void)gather_column(state, index, position, true);
    release_thread_cells();
    return uint8_t{1};
  };
  const auto help = [&](uint64_t first, uint64_t end) {
    // The ranges taken last have the most columns left: they are helped first.
    for (uint64_t index = end; index-- > first;) {
      std::optional<RangeState> state;
      uint64_t position = claimed[index].load(std::memory_order_relaxed);
      while (position < column_count && helps_with(index, position)) {
        if (!claimed[index].compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) continue;
        if (!state) state.emplace(ranges[index]);
        (void)gather_column(*state, index, position, true);
        position = claimed[index].load(std::memory_order_relaxed);
      }
    }
    release_thread_cells();
  };
  const uint64_t per_window = std::max<uint64_t>(1, (ranges.size() + windows - 1) / std::max<uint64_t>(windows, 1));
  BlockVector<const Cell*> made;
  for (uint64_t first = 0; first < ranges.size(); first += per_window) {
    const uint64_t end = std::min<uint64_t>(ranges.size(), first + per_window);
    BlockVector<uint64_t> window(end - first);
    for (uint64_t index = first; index < end; ++index) window[index - first] = index;
    (void)pool_claim_map_then(std::move(window), workers, gather_range, [&help, first, end] { help(first, end); });
    if (!gathered) continue;
    made.clear();
    for (uint64_t index = first; index < end; ++index) {
      for (const BlockVector<CellRef>& column : pieces[index].columns) {
        for (const CellRef& block : column) made.push_back(block.get());
      }
    }
    gathered(ranges[end - 1].end, made);
  }
  // Each column is put together from its pieces on a worker of its own, which also gives back its
  // pieces' lists: the lists were written by the range tasks' threads, and reading them waits for
  // memory once per range and column, which the columns then wait for side by side.
  BlockVector<size_t> positions(slots.size());
  for (size_t position = 0; position < slots.size(); ++position) positions[position] = position;
  return pool_claim_map(std::move(positions), workers, [&pieces, slots, rows](size_t position) {
    BlockVector<CellRef> blocks;
    blocks.reserve((rows + BLOCK_LANES - 1) / BLOCK_LANES);
    bool has_nulls = false;
    for (RangePieces& range : pieces) {
      has_nulls = has_nulls || range.nulls[position] != 0;
      for (CellRef& block : range.columns[position]) blocks.push_back(std::move(block));
      BlockVector<CellRef>().swap(range.columns[position]);
    }
    return column_from_pieces(kind_from_byte(static_cast<uint8_t>(slots[position].column->kind)), std::move(blocks),
                              rows, has_nulls);
  });
}

}  // namespace tarvik
