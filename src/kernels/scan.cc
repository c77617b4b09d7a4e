/*
 * Computes window operators over a column: running folds, shifts, fills, differences, rolling and
 * exponentially weighted statistics, ranks and row numbers, plus rolling over a time window.
 * scan_column dispatches on the operator tag. Int columns are mostly pushed through a state
 * object, one step(value, valid) per row in row order, and the state writes into a ScanOutput
 * whose finish gives the column. Float columns are flattened first. Rank sorts row numbers
 * instead, and rolling_by_column checks that its timestamps are sorted before it picks the Int or
 * the Float kernel.
 */
#include "kernels/scan.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <span>

#include "bitpack.h"
#include "blocks.h"
#include "builder.h"
#include "decode.h"
#include "exec/asof/on_key.h"
#include "exec/sortcodes.h"
#include "flatten.h"
#include "kernels/agg.h"
#include "kernels/unary.h"
#include "scratch.h"

namespace tarvik {

namespace {

// --- Reading Int columns in place ------------------------------------------------------------------

inline bool scan_mask_bit(std::span<const uint8_t> mask, uint64_t lane) noexcept {
  // Bits are stored lowest first: lane 10 is bit 2 of byte 1.
  return ((mask[lane >> 3] >> (lane & 7)) & 1) != 0;
}

// The lanes after the first of a Delta leaf, rebuilt inside the unpacking loop and handed to the
// step as valid: the body of every Delta feed.
template <class Step>
[[gnu::always_inline]] inline void feed_runs(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                             DeltaLaneFeed<Step>& feed) {
  // The lambda holds feed.state by reference, so the state that advances is the feed's own and
  // what it has accumulated outlives the loop.
  unpack_delta_each(packed, width, count, feed.running, feed.min_step,
                    [&step = feed.state](uint64_t value) { step(static_cast<int64_t>(value), true); });
}

// The named Delta feed of each state; any other step (a cursor, a validity walk) runs the body itself.
template <class Step>
void feed_delta_leaf(std::span<const uint8_t> packed, uint32_t width, uint64_t count, DeltaLaneFeed<Step>& feed) {
  feed_runs(packed, width, count, feed);
}
// Each use defines a plain overload of feed_delta_leaf. For its exact feed type overload
// resolution prefers it to the template above, so walk_int_block reaches the named routine without
// knowing which state it carries. A state without a line here still works through the template.
#define TARVIK_DELTA_FEED(State, routine)                                                                      \
  inline void feed_delta_leaf(std::span<const uint8_t> packed, uint32_t width, uint64_t count,                \
                              DeltaLaneFeed<State>& feed) {                                                    \
    routine(packed, width, count, feed);                                                                       \
  }
TARVIK_DELTA_FEED(RollingRing<false>, unpack_bits_into_rolling_sum)
TARVIK_DELTA_FEED(RollingRing<true>, unpack_bits_into_rolling_mean)
TARVIK_DELTA_FEED(RollingVarState, unpack_bits_into_rolling_var)
TARVIK_DELTA_FEED(RollingMinMaxState<int64_t>, unpack_bits_into_rolling_minmax)
TARVIK_DELTA_FEED(EwmState, unpack_bits_into_ewm_var)
TARVIK_DELTA_FEED(ForwardFillState<int64_t>, unpack_delta_runs_into_forward_fill)
TARVIK_DELTA_FEED(DiffState, unpack_delta_runs_into_diff)
TARVIK_DELTA_FEED(ShiftState<int64_t>, unpack_delta_runs_into_shift)
TARVIK_DELTA_FEED(CumulativeState<CumFold::Sum>, unpack_delta_runs_into_cum_sum)
TARVIK_DELTA_FEED(CumulativeState<CumFold::Min>, unpack_delta_runs_into_cum_min)
TARVIK_DELTA_FEED(CumulativeState<CumFold::Max>, unpack_delta_runs_into_cum_max)
#undef TARVIK_DELTA_FEED

// The scratch of one walk over an Int-laned column, reused from block to block.
struct IntWalk {
  NarrowInts narrow;
  BlockVector<uint8_t> mask;
};

// Hands step(value, valid) every row of one block of an Int-laned column, in row order, straight
// from its encoding: an Rle leaf run by run, a Delta leaf rebuilt inside the unpacking loop, every
// other block as its narrowest lanes plus their base. No block is expanded into a temporary first.
template <class Step>
void walk_int_block(const Block& block, IntWalk& walk, Step& step) {
  const uint64_t lanes = block.lanes;
  if (block.tag == BlockTag::Cell) {
    const Cell* cell = block.cell();
    const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
    if (encoding == Encoding::Rle) {
      // The mask is read only when this reports nulls.
      const bool has_nulls = fill_leaf_mask(leaf_of(block), walk.mask);
      const std::span<const uint8_t> mask(walk.mask);
      // Without nulls a run is its value stepped count times, with no mask lookups. With nulls
      // each lane checks its own bit: a run with first = 4 and count = 3 tests lanes 4, 5 and 6,
      // and a null lane still gets the run's value, so a step must look at valid before using it.
      visit_rle_runs(cell, lanes, [&](int64_t value, uint64_t first, uint64_t count) {
        if (!has_nulls) {
          for (uint64_t lane = 0; lane < count; ++lane) step(value, true);
          return;
        }
        for (uint64_t lane = first; lane < first + count; ++lane) step(value, scan_mask_bit(mask, lane));
      });
      return;
    }
    // Delta leaves never hold nulls: the encoder makes none from a block with nulls. The first lane
    // goes to the step here, the others through the step's Delta feed.
    if (encoding == Encoding::Delta) {
      // An empty leaf has no first lane to hand over, and lanes - 1 below would wrap to a huge
      // count.
      if (lanes == 0) return;
      const PackedFrame frame = packed_frame(cell, DELTA_HEADER_BYTES, 16);
      // The header's first eight bytes hold the first value and the next eight the smallest step.
      // Both are loaded unsigned, so rebuilding values may wrap without signed overflow.
      uint64_t running = load_field<uint64_t>(frame.header);
      step(static_cast<int64_t>(running), true);
      DeltaLaneFeed<Step> feed{running, load_field<uint64_t>(frame.header + 8), step};
      feed_delta_leaf(frame.packed, frame.width, lanes - 1, feed);
      return;
    }
  }
  const NarrowResult loaded = leaf_into_int_narrow(leaf_of(block), lanes, walk.narrow, walk.mask);
  // Values are rebuilt in unsigned arithmetic and cast back: base -5 and lane 7 give 2. A base
  // near the end of the range wraps instead of overflowing a signed integer.
  const auto base = static_cast<uint64_t>(walk.narrow.base);
  const std::span<const uint8_t> mask(walk.mask);
  auto feed = [&](const auto& list) {
    // One length check before the loop covers every index the loop uses.
    if (list.size() < lanes) stop_index_out_of_bounds(lanes, list.size());
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      const auto value = static_cast<int64_t>(base + static_cast<uint64_t>(list[lane]));
      // When the block has no nulls the test stops at the first operand, so the mask, which may be
      // left from an earlier block, is not read.
      step(value, !loaded.has_nulls || scan_mask_bit(mask, lane));
    }
  };
  // The reported width names the one array of walk.narrow that holds this block's lanes; the
  // others may still hold those of earlier blocks.
  switch (loaded.width) {
    case NarrowWidth::Lanes8: feed(walk.narrow.lanes8); break;
    case NarrowWidth::Lanes16: feed(walk.narrow.lanes16); break;
    case NarrowWidth::Lanes32: feed(walk.narrow.lanes32); break;
    case NarrowWidth::Lanes64: feed(walk.narrow.lanes64); break;
  }
}

// Every row of an Int-laned column, in row order, through walk_int_block.
template <class Step>
void walk_int_column(const Cell* column, Step& step) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  IntWalk walk;
  for (const Block& block : blocks) walk_int_block(block, walk, step);
}

// Reads an Int-laned column one row at a time without flattening it: one block's rows at a time.
struct IntBlockCursor {
  BlockPieces blocks;
  size_t next_block = 0;
  IntWalk walk;
  // The decoded rows of the current block, with their validity beside them; lane is the next row
  // to hand out. When lane equals the size the block is used up, which is also the state before
  // the first block is loaded.
  BlockVector<int64_t> values;
  BlockVector<uint8_t> validity;
  size_t lane = 0;

  explicit IntBlockCursor(const Cell* column) { split_vector_blocks(column, blocks); }
};

// Distinct from both validity states, so the end of the column cannot be mistaken for a null row.
inline constexpr uint8_t CURSOR_END = 2;

// The next row's value and a state byte: 1 valid, 0 null, CURSOR_END when no row is left.
uint8_t int_cursor_next(IntBlockCursor& cursor, int64_t& value) {
  // A loop rather than a single test, because a block without lanes leaves values empty and the
  // block after it must then be loaded.
  while (cursor.lane == cursor.values.size()) {
    if (cursor.next_block == cursor.blocks.size()) return CURSOR_END;
    cursor.values.clear();
    cursor.validity.clear();
    cursor.lane = 0;
    // The walk pushes rows at its step while the cursor's callers pull them, so a whole block is
    // parked here and handed out row by row. Memory stays bounded by one block instead of the
    // column.
    auto keep = [&](int64_t lane_value, bool valid) {
      cursor.values.push_back(lane_value);
      cursor.validity.push_back(valid ? 1 : 0);
    };
    walk_int_block(cursor.blocks[cursor.next_block++], cursor.walk, keep);
  }
  value = cursor.values[cursor.lane];
  return cursor.validity[cursor.lane++];
}

// --- Output arrays -----------------------------------------------------------------------------------

// Whole-column arrays for the kernels that write rows out of order (rank), built in one pass.
CellRef build_int_arrays(std::span<const int64_t> values, std::span<const uint8_t> validity) {
  IntBuilder builder = new_int_builder(Kind::Int);
  extend_int_builder(builder, values.data(), values.size(), validity);
  return build_int_vector(std::move(builder));
}

CellRef build_float_arrays(std::span<const double> values, std::span<const uint8_t> validity) {
  FloatBuilder builder = new_float_builder();
  extend_float_builder(builder, values.data(), values.size(), validity);
  return build_float_vector(std::move(builder));
}

// The flattened values of a Bool or Float column as the output arrays of the same type, for the
// kernels that read them as arrays.
template <class T>
FlatColumn<T> flatten_as(const Cell* column) {
  // Only the branch for T is compiled. Bool lanes travel as uint8_t, which keeps them apart from
  // the int64_t case.
  if constexpr (std::is_same_v<T, double>) return flatten_vector_floats(column);
  if constexpr (std::is_same_v<T, uint8_t>) return flatten_vector_bools(column);
  if constexpr (std::is_same_v<T, int64_t>) return flatten_vector_ints(column);
}

}  // namespace

// --- Block-by-block output -------------------------------------------------------------------------

template <class T>
void ScanOutput<T>::flush_block() {
  // The last block is cut to the rows that are left; every earlier one is full.
  const uint64_t count = std::min<uint64_t>(BLOCK_LANES, rows - block_start);
  builder.extend(values.data(), count, std::span<const uint8_t>(validity.data(), count));
  // Resetting the validity makes null the default for the next block. Kernels rely on this: they
  // put only the rows that have a result and skip the rest. The old values may stay, since a null
  // lane hides them.
  validity.fill(0);
  block_start += count;
}

// Gives the slot of row `at` inside the current block, first flushing each block that ends before
// it. Blocks that were jumped over without a put are flushed as nulls, so a kernel may skip any
// number of rows but may not go back.
template <class T>
uint64_t ScanOutput<T>::move_to(uint64_t at) {
  // A row before block_start has already gone to the builder, and at - block_start would wrap.
  if (at < block_start) stop_assert("window rows are written in increasing order");
  while (at - block_start >= BLOCK_LANES) flush_block();
  return at - block_start;
}

// Flushes the open block and any blocks after it that were never reached, so the column has `rows`
// lanes however few were put; a kernel that put nothing yields all nulls. It moves the builder
// out, so it can be called once.
template <class T>
CellRef ScanOutput<T>::finish() && {
  while (block_start < rows) flush_block();
  return std::move(builder).build();
}

// The member bodies above are in a source file, not a header, so each lane type used outside it
// has to be instantiated here. A new lane type needs its own line.
template struct ScanOutput<int64_t>;
template struct ScanOutput<double>;
template struct ScanOutput<uint8_t>;

// --- Delta feeds -------------------------------------------------------------------------------------
// Every feed is the one Delta rebuild of bitpack (unpack_delta_each) with its state as the per-lane
// step. The batch forms run the same rebuild over steps already unpacked, which are a packed run of
// width 64.

namespace {

template <class State>
void feed_batch(DeltaLaneFeed<State>& feed, std::span<const uint64_t> deltas) {
  // A step packed at width 64 fills exactly one uint64_t, so the array can be read as the packed
  // run where it lies, without a copy.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(deltas.data()), deltas.size_bytes());
  feed_runs(bytes, 64, deltas.size(), feed);
}

}  // namespace

void unpack_delta_into_forward_fill(DeltaLaneFeed<ForwardFillState<int64_t>>& feed, std::span<const uint64_t> deltas) {
  feed_batch(feed, deltas);
}
void unpack_delta_into_diff(DeltaLaneFeed<DiffState>& feed, std::span<const uint64_t> deltas) {
  feed_batch(feed, deltas);
}
void unpack_delta_into_shift(DeltaLaneFeed<ShiftState<int64_t>>& feed, std::span<const uint64_t> deltas) {
  feed_batch(feed, deltas);
}
void unpack_delta_into_cum_sum(DeltaLaneFeed<CumulativeState<CumFold::Sum>>& feed, std::span<const uint64_t> deltas) {
  feed_batch(feed, deltas);
}
void unpack_delta_into_cum_min(DeltaLaneFeed<CumulativeState<CumFold::Min>>& feed, std::span<const uint64_t> deltas) {
  feed_batch(feed, deltas);
}
void unpack_delta_into_cum_max(DeltaLaneFeed<CumulativeState<CumFold::Max>>& feed, std::span<const uint64_t> deltas) {
  feed_batch(feed, deltas);
}

// The routines from here on are the targets of the TARVIK_DELTA_FEED lines. feed_runs is always
// inlined, so each one holds a complete unpacking loop with its own state's step compiled into it.
void unpack_bits_into_rolling_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaLaneFeed<RollingRing<false>>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_bits_into_rolling_mean(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                   DeltaLaneFeed<RollingRing<true>>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_bits_into_rolling_var(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaLaneFeed<RollingVarState>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_bits_into_rolling_minmax(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                     DeltaLaneFeed<RollingMinMaxState<int64_t>>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_bits_into_ewm_var(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                              DeltaLaneFeed<EwmState>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_delta_runs_into_forward_fill(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                         DeltaLaneFeed<ForwardFillState<int64_t>>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_delta_runs_into_diff(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                 DeltaLaneFeed<DiffState>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_delta_runs_into_shift(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                  DeltaLaneFeed<ShiftState<int64_t>>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_delta_runs_into_cum_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    DeltaLaneFeed<CumulativeState<CumFold::Sum>>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_delta_runs_into_cum_min(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    DeltaLaneFeed<CumulativeState<CumFold::Min>>& feed) {
  feed_runs(packed, width, count, feed);
}
void unpack_delta_runs_into_cum_max(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    DeltaLaneFeed<CumulativeState<CumFold::Max>>& feed) {
  feed_runs(packed, width, count, feed);
}

namespace {

// Runs an Int-value step over an Int column (walked in place) or a Bool column (flattened, 0 and 1).
template <class Step>
void feed_int_lanes(const Cell* column, Kind kind, Step& step) {
  if (kind == Kind::Bool) {
    const FlatBools flat = flatten_vector_bools(column);
    for (size_t row = 0; row < flat.values.size(); ++row) step(static_cast<int64_t>(flat.values[row]), flat.validity[row] != 0);
    return;
  }
  walk_int_column(column, step);
}

// Runs a Float-value step over the flattened rows of a Float column.
template <class Step>
void feed_float_rows(const FlatFloats& flat, Step& step) {
  for (size_t row = 0; row < flat.values.size(); ++row) step(flat.values[row], flat.validity[row] != 0);
}

// --- Kernels by operator ---------------------------------------------------------------------------------

bool is_numeric(Kind kind) { return kind == Kind::Int || kind == Kind::Float; }

KernelResult<CellRef> cumulative(WindowTag tag, const Cell* column, Kind kind) {
  const uint64_t rows = column->lanes;
  if (kind == Kind::Int || kind == Kind::Bool) {
    // The fold is a template argument, so the choice of operator is made once per column and not
    // per row, and each fold has its own state type and with it its own Delta feed.
    auto run = [&]<CumFold Fold>() {
      CumulativeState<Fold> state(rows);
      feed_int_lanes(column, kind, state);
      return std::move(state.out).finish();
    };
    if (tag == WindowTag::CumSum) return run.template operator()<CumFold::Sum>();
    if (tag == WindowTag::CumMin) return run.template operator()<CumFold::Min>();
    // The tag is taken for CumMax without a test; scan_column sends only the three cumulative tags
    // here.
    return run.template operator()<CumFold::Max>();
  }
  if (kind != Kind::Float) return KernelError::type();
  const FlatFloats flat = flatten_vector_floats(column);
  ScanOutput<double> out(rows);
  // Each fold starts at its neutral value, so the first valid number replaces it or equals it.
  // Under CumMin the rows 3, NaN, 1 give 3, 3, 1.
  double accumulator = tag == WindowTag::CumSum   ? 0.0
                       : tag == WindowTag::CumMin ? std::numeric_limits<double>::infinity()
                                                  : -std::numeric_limits<double>::infinity();
  for (uint64_t row = 0; row < rows; ++row) {
    const double value = flat.values[row];
    const bool valid = flat.validity[row] != 0;
    if (tag == WindowTag::CumSum) {
      // A null adds nothing and is put as null, but the sum carries on after it: 1, null, 2 gives
      // 1, null, 3.
      accumulator += valid ? value : 0.0;
      out.put(row, accumulator, valid);
      continue;
    }
    // A row that is not put comes out null, while the accumulator keeps its value for the rows
    // after it.
    if (!valid) continue;
    // minNum / maxNum: a NaN leaves the accumulator as it is.
    if (!std::isnan(value) && (tag == WindowTag::CumMin ? value < accumulator : value > accumulator)) {
      accumulator = value;
    }
    out.put(row, accumulator, true);
  }
  return std::move(out).finish();
}

// Shift and forward fill over Bool or Float rows, from the flattened arrays.
template <class T>
CellRef shift_or_fill_flat(WindowTag tag, const Cell* column, uint64_t n) {
  const FlatColumn<T> flat = flatten_as<T>(column);
  const uint64_t rows = flat.values.size();
  if (tag == WindowTag::Shift) {
    ShiftState<T> state(rows, n);
    for (size_t row = 0; row < rows; ++row) state(flat.values[row], flat.validity[row] != 0);
    return std::move(state.out).finish();
  }
  ForwardFillState<T> state(rows);
  for (size_t row = 0; row < rows; ++row) state(flat.values[row], flat.validity[row] != 0);
  return std::move(state.out).finish();
}

CellRef shift_or_fill_strs(WindowTag tag, const Cell* column, uint64_t n) {
  const FlatStrs flat = flatten_vector_strs(column);
  const uint64_t rows = flat.values.size();
  StrBuilder builder = new_str_builder();
  if (tag == WindowTag::Shift) {
    // Capping at rows handles a shift past the end: all rows become null and the second loop does
    // not run. It also keeps row - n from wrapping, since that loop starts at n. With n = 2 and
    // five rows, rows 0 and 1 are null and rows 2, 3, 4 read rows 0, 1, 2.
    const uint64_t leading = std::min(n, rows);
    for (uint64_t row = 0; row < leading; ++row) push_str_null(builder);
    for (uint64_t row = leading; row < rows; ++row) {
      const uint64_t source = row - n;
      if (flat.validity[source] != 0) {
        push_str(builder, flat.values[source].data(), flat.values[source].size());
      } else {
        push_str_null(builder);
      }
    }
  } else {
    // The row number of the latest valid text, empty until there is one, so that leading nulls
    // stay null: null, a, null, b gives null, a, a, b. Keeping the row rather than the text avoids
    // copying a string at every valid row.
    std::optional<uint64_t> last;
    for (uint64_t row = 0; row < rows; ++row) {
      if (flat.validity[row] != 0) last = row;
      if (last) {
        push_str(builder, flat.values[*last].data(), flat.values[*last].size());
      } else {
        push_str_null(builder);
      }
    }
  }
  return build_str_vector(std::move(builder));
}

KernelResult<CellRef> shift_or_fill(WindowTag tag, const Cell* column, Kind kind, uint64_t n) {
  switch (kind) {
    case Kind::Bool: return shift_or_fill_flat<uint8_t>(tag, column, n);
    case Kind::Float: return shift_or_fill_flat<double>(tag, column, n);
    case Kind::Str: return shift_or_fill_strs(tag, column, n);
    // These four kinds share int64 lanes and leave the switch for the code below, which passes the
    // kind to the state so that a shifted Timestamp column is still a Timestamp column.
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: break;
    default: return KernelError::type();
  }
  if (tag == WindowTag::Shift) {
    ShiftState<int64_t> state(column->lanes, n, kind);
    // A shift past the last row leaves every row null without reading the column.
    if (n < column->lanes) walk_int_column(column, state);
    return std::move(state.out).finish();
  }
  ForwardFillState<int64_t> state(column->lanes, kind);
  walk_int_column(column, state);
  return std::move(state.out).finish();
}

KernelResult<CellRef> diff(const Cell* column, Kind kind) {
  const uint64_t rows = column->lanes;
  if (kind == Kind::Int) {
    DiffState state(rows);
    walk_int_column(column, state);
    return std::move(state.out).finish();
  }
  if (kind != Kind::Float) return KernelError::type();
  const FlatFloats flat = flatten_vector_floats(column);
  ScanOutput<double> out(rows);
  // Row 0 has no predecessor and is never put, so it is null. A null takes out two results, its
  // own and the next: 5, null, 9, 12 gives null, null, null, 3.
  for (uint64_t row = 1; row < rows; ++row) {
    out.put(row, flat.values[row] - flat.values[row - 1], flat.validity[row] != 0 && flat.validity[row - 1] != 0);
  }
  return std::move(out).finish();
}

KernelResult<CellRef> rolling_sum_or_mean(const Cell* column, Kind kind, uint64_t size, uint64_t min_samples,
                                          bool mean) {
  // An empty window has no meaning and is refused along with the kinds that cannot be summed.
  if (size == 0 || !is_numeric(kind)) return KernelError::type();
  const uint64_t rows = column->lanes;
  if (kind == Kind::Int) {
    if (mean) {
      RollingRing<true> state(rows, size, min_samples);
      walk_int_column(column, state);
      return std::move(state.out).finish();
    }
    RollingRing<false> state(rows, size, min_samples);
    walk_int_column(column, state);
    return std::move(state.out).finish();
  }
  // Float: the sum adds row i, then takes out row i - size; nulls read as 0.
  const uint64_t minimum = min_samples == 0 ? 1 : min_samples;
  const FlatFloats flat = flatten_vector_floats(column);
  ScanOutput<double> out(rows);
  double sum = 0.0;
  uint64_t count = 0;
  for (uint64_t row = 0; row < rows; ++row) {
    const bool valid = flat.validity[row] != 0;
    sum += valid ? flat.values[row] : 0.0;
    count += valid ? 1 : 0;
    // Row i - size leaves only after row i has entered. With size 3, row 4 adds itself and takes
    // out row 1, leaving rows 2, 3 and 4. Rows before `size` have nothing to take out, and the
    // test keeps the subtraction from wrapping.
    if (row >= size) {
      const uint64_t leaving = row - size;
      // The leaving row is treated exactly as it was on entry, so a null neither lowers the sum
      // nor the count.
      const bool leaving_valid = flat.validity[leaving] != 0;
      sum -= leaving_valid ? flat.values[leaving] : 0.0;
      count -= leaving_valid ? 1 : 0;
    }
    // With no valid row in the window the mean divides by zero, but minimum is at least 1, so such
    // a row is put as null and the quotient is not seen.
    out.put(row, mean ? sum / static_cast<double>(count) : sum, count >= minimum);
  }
  return std::move(out).finish();
}

// Numbers start at 1 and depend only on the row count. The column's values are not read, so any
// kind is accepted and null rows are counted as well.
CellRef row_numbers(uint64_t rows) {
  ScanOutput<int64_t> out(rows);
  for (uint64_t row = 0; row < rows; ++row) out.put(row, static_cast<int64_t>(row + 1), true);
  return std::move(out).finish();
}

// The refresh walk of WindowMoments over rows [from, to) of a flattened Float column.
auto flat_window_values(const FlatFloats& flat, uint64_t from, uint64_t to) {
  // The returned walk refers to flat instead of copying it, so it must be used while the flattened
  // column is alive. Nulls are skipped, which matches what add and remove were given.
  return [&flat, from, to](auto&& take) {
    for (uint64_t row = from; row < to; ++row) {
      if (flat.validity[row] != 0) take(flat.values[row]);
    }
  };
}

// The square root of a variance column, which the caller's reference then releases.
KernelResult<CellRef> square_root_of(KernelResult<CellRef> variance) {
  if (!variance) return variance;
  return math_unary_column(variance->get(), MathOp::Sqrt);
}

}  // namespace

// --- Rolling and exponentially weighted kernels ------------------------------------------------------------

KernelResult<CellRef> rolling_var_column(const Cell* column, uint64_t size, uint64_t min_samples) {
  if (size == 0) return KernelError::type();
  // A variance needs two values, so a min_samples of 0 or 1 is raised to 2 and a window with a
  // single valid row stays null.
  const uint64_t minimum = std::max<uint64_t>(min_samples, 2);
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (!is_numeric(kind)) return KernelError::type();
  const uint64_t rows = column->lanes;
  if (kind == Kind::Int) {
    RollingVarState state(rows, size, minimum);
    walk_int_column(column, state);
    return std::move(state.out).finish();
  }
  ScanOutput<double> out(rows);
  // Float: row i is added before row i - size leaves; a NaN or infinity that enters the moments stays.
  const FlatFloats flat = flatten_vector_floats(column);
  WindowMoments moments;
  for (uint64_t row = 0; row < rows; ++row) {
    const bool enters = flat.validity[row] != 0;
    const bool leaves = row >= size && flat.validity[row - size] != 0;
    // When one value enters as another leaves, the count does not change and both go in as a
    // single update. In the other cases at most one of the two calls below runs.
    if (enters && leaves) {
      moments.replace(flat.values[row - size], flat.values[row]);
    } else {
      if (enters) moments.add(flat.values[row]);
      if (leaves) moments.remove(flat.values[row - size]);
    }
    if (moments.stale()) [[unlikely]] {
      // Recomputes the moments from the rows now in the window, the current one included. With
      // size 3, row 4 walks rows 2 to 4; row 1 walks rows 0 and 1, because the comparison replaces
      // a subtraction that would wrap.
      moments.refresh(flat_window_values(flat, row + 1 > size ? row + 1 - size : 0, row + 1));
    }
    // Windows with too few valid rows are skipped and so come out null.
    if (moments.count >= minimum) out.put(row, moments.variance(), true);
  }
  return std::move(out).finish();
}

KernelResult<CellRef> rolling_minmax_column(const Cell* column, uint64_t size, uint64_t min_samples, bool is_min) {
  if (size == 0) return KernelError::type();
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (!is_numeric(kind)) return KernelError::type();
  const uint64_t rows = column->lanes;
  if (kind == Kind::Int) {
    // Int and Float use the same state template; only the way rows arrive differs, walked in place
    // here and from flattened arrays below.
    RollingMinMaxState<int64_t> state(rows, size, min_samples, is_min);
    walk_int_column(column, state);
    return std::move(state.out).finish();
  }
  RollingMinMaxState<double> state(rows, size, min_samples, is_min);
  feed_float_rows(flatten_vector_floats(column), state);
  return std::move(state.out).finish();
}

KernelResult<CellRef> ewm_column(const Cell* column, uint8_t mode, double alpha) {
  // Written so that a NaN alpha fails too.
  if (!(alpha > 0.0 && alpha <= 1.0)) return KernelError::type();
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (!is_numeric(kind)) return KernelError::type();
  // One state serves three operators. The mode is the code scan_column passes: 0 for the mean, 1
  // for the standard deviation, 2 for the variance.
  EwmState state(column->lanes, alpha, mode);
  if (kind == Kind::Int) {
    walk_int_column(column, state);
  } else {
    feed_float_rows(flatten_vector_floats(column), state);
  }
  return std::move(state.out).finish();
}

// --- Rank ------------------------------------------------------------------------------------------------

namespace {

// Writes the ranks of the rows in `order` (valid rows sorted, ties adjacent), a tie group being a
// run of entries for which same(a, b) holds.
template <class Same>
CellRef assign_ranks(uint64_t rows, std::span<const uint64_t> order, RankMethod method, Same&& same) {
  // Rows get their ranks in sorted order, so the ranks go to whole-column arrays first.
  const bool average = method == RankMethod::Average;
  // Only the array of the result type is sized; the other stays empty. Average needs doubles
  // because a tie group can get a fractional rank: two rows sharing places 1 and 2 both get 1.5.
  BlockVector<int64_t> ints(average ? 0 : rows, 0);
  BlockVector<double> floats(average ? rows : 0, 0.0);
  BlockVector<uint8_t> validity(rows, 0);
  for_each_rank(order, method, same, [&](uint64_t row, auto rank) {
    // Null rows are absent from `order`, so their validity stays 0 and their rank is null.
    validity.at(row) = 1;
    if constexpr (std::is_same_v<decltype(rank), double>) {
      floats.at(row) = rank;
    } else {
      ints.at(row) = rank;
    }
  });
  return average ? build_float_arrays(floats, validity) : build_int_arrays(ints, validity);
}

// The comparator route: the valid rows' keys (Int values, or the total-order keys of the Float bit
// patterns) sorted stably, descending by reversed comparison, so ties keep row order both ways.
CellRef rank_by_comparator(const Cell* column, Kind kind, RankMethod method, bool descending) {
  const FlatInts flat = kind == Kind::Int ? flatten_vector_ints(column) : FlatInts{};
  const FlatFloats floats = kind == Kind::Float ? flatten_vector_floats(column) : FlatFloats{};
  const uint64_t rows = column->lanes;
  // Indexed by row number, as the sort moves only the entries of `order`. The slots of null rows
  // are never read.
  BlockVector<int64_t> keys(rows);
  BlockVector<uint64_t> order;
  for (uint64_t row = 0; row < rows; ++row) {
    const bool valid = kind == Kind::Int ? flat.validity[row] != 0 : floats.validity[row] != 0;
    if (!valid) continue;
    // Integer keys give every Float, NaN included, a fixed place. Comparing the doubles directly
    // would break the strict weak ordering that stable_sort needs as soon as a NaN appears.
    keys[row] = kind == Kind::Int ? flat.values[row] : total_order_key(std::bit_cast<uint64_t>(floats.values[row]));
    order.push_back(row);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    // Swapping the comparison, rather than reversing a sorted result, is what keeps ties in row
    // order. Keys 5, 7, 5 in rows 0, 1, 2 sort to rows 0, 2, 1 ascending and 1, 0, 2 descending.
    return descending ? keys[a] > keys[b] : keys[a] < keys[b];
  });
  return assign_ranks(rows, order, method, [&](uint64_t a, uint64_t b) { return keys[a] == keys[b]; });
}

// The sort-code route of an Int column: the rows radix-sorted by their packed codes (stable, so
// ties keep row order in both directions), null rows taken out, ties found as equal codes. None
// when the codes are declined. The radix sort gets a context of its own: ranking is never
// cancelled halfway.
KernelResult<std::optional<CellRef>> rank_by_codes(const Cell* column, RankMethod method, bool descending) {
  const uint64_t rows = column->lanes;
  const SortCodeKey key{column, descending};
  std::optional<SortCodes> codes = build_sort_codes(std::span<const SortCodeKey>(&key, 1), rows);
  if (!codes) return std::optional<CellRef>();
  const QueryContext private_context;
  KernelResult<CodeOrder> sorted = radix_sort_codes(codes->codes, codes->bits, private_context);
  if (!sorted) return std::move(sorted).error();
  BlockVector<uint8_t> validity;
  validity.reserve(rows);
  // This walk wants only the validity, so the value is ignored and the rows are not kept.
  auto keep_validity = [&validity](int64_t, bool valid) { validity.push_back(valid ? 1 : 0); };
  walk_int_column(column, keep_validity);
  BlockVector<uint64_t> order;
  order.reserve(rows);
  // The sorted rows include the nulls. Dropping them here keeps the order of the others, so ranks
  // count valid rows only and a null cannot join a tie group.
  for (uint64_t row : sorted->rows) {
    if (validity[row] != 0) order.push_back(row);
  }
  // The codes are still in input order, since the sort hands back row numbers, so a row number can
  // index them directly.
  const auto& code_of = codes->codes;
  return std::optional<CellRef>(
      assign_ranks(rows, order, method, [&](uint64_t a, uint64_t b) { return code_of[a] == code_of[b]; }));
}

}  // namespace

KernelResult<CellRef> rank_column(const Cell* column, RankMethod method, bool descending) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (!is_numeric(kind)) return KernelError::type();
  if (kind == Kind::Float) return rank_by_comparator(column, kind, method, descending);
  // Three outcomes: an error is passed on, an empty optional means the codes were declined and the
  // comparator takes over, and otherwise the ranks are finished.
  KernelResult<std::optional<CellRef>> by_codes = rank_by_codes(column, method, descending);
  if (!by_codes) return std::move(by_codes).error();
  if (*by_codes) return std::move(**by_codes);
  return rank_by_comparator(column, kind, method, descending);
}

KernelResult<CellRef> rank_column_by_comparator(const Cell* column, RankMethod method, bool descending) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (!is_numeric(kind)) return KernelError::type();
  return rank_by_comparator(column, kind, method, descending);
}

// --- Dispatch ----------------------------------------------------------------------------------------------

KernelResult<CellRef> scan_column(const WindowOp& op, const Cell* column) {
  // n is signed here but unsigned in the kernels. Without this check a shift by -1 would turn into
  // a huge forward shift and silently give an all-null column.
  if (op.tag == WindowTag::Shift && op.n < 0) return KernelError::type();
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  switch (op.tag) {
    case WindowTag::CumSum:
    case WindowTag::CumMin:
    case WindowTag::CumMax: return cumulative(op.tag, column, kind);
    case WindowTag::Shift: return shift_or_fill(op.tag, column, kind, static_cast<uint64_t>(op.n));
    // The trailing 0 fills the shift distance, which a forward fill does not read.
    case WindowTag::ForwardFill: return shift_or_fill(op.tag, column, kind, 0);
    case WindowTag::Diff: return diff(column, kind);
    case WindowTag::RollingMean: return rolling_sum_or_mean(column, kind, op.size, op.min_samples, true);
    case WindowTag::RollingSum: return rolling_sum_or_mean(column, kind, op.size, op.min_samples, false);
    case WindowTag::RollingMin: return rolling_minmax_column(column, op.size, op.min_samples, true);
    case WindowTag::RollingMax: return rolling_minmax_column(column, op.size, op.min_samples, false);
    case WindowTag::RollingVar: return rolling_var_column(column, op.size, op.min_samples);
    // The root is taken over the finished variance column, so the window size and minimum sample
    // rules are those of RollingVar.
    case WindowTag::RollingStd: return square_root_of(rolling_var_column(column, op.size, op.min_samples));
    case WindowTag::EwmMean: return ewm_column(column, 0, op.alpha);
    case WindowTag::EwmStd: return ewm_column(column, 1, op.alpha);
    case WindowTag::EwmVar: return ewm_column(column, 2, op.alpha);
    case WindowTag::Rank: return rank_column(column, op.method, op.descending);
    case WindowTag::RowNumber: return row_numbers(column->lanes);
  }
  stop_unreachable("every window operator has a kernel");
}

// --- Time-based rolling ------------------------------------------------------------------------------------

namespace {

// Whether `older` has left the window of a row at time `now` (now >= older: the times are sorted).
// Unsigned, so timestamps near either end of the range cannot overflow.
inline bool left_window(int64_t older, int64_t now, int64_t window_ns) {
  // The window is open at its old end: with a width of 10 and now = 100, time 90 has left and 91
  // is still inside. A row's distance to itself is 0, so with a positive width the current row
  // always stays.
  return static_cast<uint64_t>(now) - static_cast<uint64_t>(older) >= static_cast<uint64_t>(window_ns);
}

bool is_extreme(RollingByOp op) { return op == RollingByOp::Min || op == RollingByOp::Max; }

KernelResult<CellRef> rolling_by_ints(const Cell* values, const Cell* time, int64_t window_ns, RollingByOp op) {
  // The cursors only move forward and drop a block once it is read, so the window keeps its own
  // copy of each row until that row leaves.
  struct Entry {
    uint64_t row;
    int64_t time;
    int64_t value;
    bool valid;
  };
  // A candidate for the minimum or maximum. The row number tells when it leaves the window, as
  // values may repeat.
  struct Extreme {
    uint64_t row;
    int64_t value;
  };
  const uint64_t rows = values->lanes;
  // Sum, Min and Max of Int values are Int, the other operators Float. The output that is not used
  // is created with 0 rows.
  const bool int_result = op == RollingByOp::Sum || is_extreme(op);
  ScanOutput<int64_t> ints(int_result ? rows : 0);
  ScanOutput<double> floats(int_result ? 0 : rows);
  IntBlockCursor time_cursor(time);
  IntBlockCursor value_cursor(values);
  std::deque<Entry> window;
  std::deque<Extreme> extremes;
  // Unsigned, so adding and later subtracting the same values is exact modulo 2^64: an overflow on
  // the way cancels out once the values behind it have left. The mean uses the double sum instead.
  uint64_t int_sum = 0;
  uint64_t count = 0;
  double sum = 0.0;
  WindowMoments moments;
  const bool spread = op == RollingByOp::Std || op == RollingByOp::Var;
  for (uint64_t row = 0; row < rows; ++row) {
    int64_t now = 0;
    // Both cursors advance once per row. rolling_by_column has compared the lengths, so running
    // out here means a broken invariant and not bad input.
    if (int_cursor_next(time_cursor, now) == CURSOR_END) stop("time length checked");
    int64_t value = 0;
    const uint8_t state = int_cursor_next(value_cursor, value);
    if (state == CURSOR_END) stop("data length checked");
    const bool valid = state == 1;
    // Null rows enter the window too, marked invalid, so that every row leaves by its time and a
    // null takes nothing out when it does.
    window.push_back({row, now, value, valid});
    if (valid) {
      const auto x = static_cast<double>(value);
      int_sum += static_cast<uint64_t>(value);
      ++count;
      sum += x;
      if (spread) moments.add(x);
      if (is_extreme(op)) {
        const bool is_min = op == RollingByOp::Min;
        // Older candidates that the new value equals or beats can never be the answer again,
        // because they leave first. For Min over 4, 2, 3 the 2 removes the 4 and the 3 queues
        // behind the 2, so the front is the minimum, and the 3 is ready when the 2 leaves.
        while (!extremes.empty() && (is_min ? extremes.back().value >= value : extremes.back().value <= value)) {
          extremes.pop_back();
        }
        extremes.push_back({row, value});
      }
    }
    while (!window.empty() && left_window(window.front().time, now, window_ns)) {
      const Entry leaving = window.front();
      window.pop_front();
      if (leaving.valid) {
        const auto x = static_cast<double>(leaving.value);
        int_sum -= static_cast<uint64_t>(leaving.value);
        sum -= x;
        if (spread) moments.remove(x);
        --count;
      }
      // The candidates are a subset of the window in the same order, so only the front one can be
      // the leaving row. If a later value already removed it, the numbers differ and nothing is
      // popped.
      if (!extremes.empty() && extremes.front().row == leaving.row) extremes.pop_front();
    }
    if (moments.stale()) [[unlikely]] {
      // Runs after the old rows have left, so the moments are rebuilt from exactly the rows the
      // result covers.
      moments.refresh([&window](auto&& take) {
        for (const Entry& entry : window) {
          if (entry.valid) take(static_cast<double>(entry.value));
        }
      });
    }
    // A result depends on the valid rows in the window, not on the current row: a row whose own
    // value is null still gets the sum of its neighbours. Rows that are not put stay null.
    switch (op) {
      case RollingByOp::Sum: ints.put(row, static_cast<int64_t>(int_sum), count != 0); break;
      case RollingByOp::Mean:
        if (count != 0) floats.put(row, sum / static_cast<double>(count), true);
        break;
      case RollingByOp::Min:
      case RollingByOp::Max:
        if (!extremes.empty()) ints.put(row, extremes.front().value, true);
        break;
      case RollingByOp::Std:
      case RollingByOp::Var:
        if (count >= 2) {
          const double variance = moments.variance();
          floats.put(row, op == RollingByOp::Std ? std::sqrt(variance) : variance, true);
        }
        break;
    }
  }
  return int_result ? std::move(ints).finish() : std::move(floats).finish();
}

// The Float-value kernels walk the flattened rows with a left index: the oldest row still inside.
KernelResult<CellRef> rolling_by_floats(const Cell* values, const Cell* time, int64_t window_ns, RollingByOp op) {
  const FlatInts times = flatten_vector_ints(time);
  const FlatFloats flat = flatten_vector_floats(values);
  const uint64_t rows = flat.values.size();
  ScanOutput<double> out(rows);
  // Row numbers only, since the values can be looked up in the flattened column. They increase
  // from front to back, so candidates that have left are found by comparing the front with left.
  std::deque<uint64_t> extremes;
  uint64_t left = 0;
  uint64_t count = 0;
  double sum = 0.0;
  WindowMoments moments;
  const bool spread = op == RollingByOp::Std || op == RollingByOp::Var;
  const bool is_min = op == RollingByOp::Min;
  for (uint64_t row = 0; row < rows; ++row) {
    const double value = flat.values[row];
    if (flat.validity[row] != 0) {
      sum += value;
      if (spread) moments.add(value);
      ++count;
      if (is_extreme(op)) {
        while (!extremes.empty() &&
               (is_min ? flat.values[extremes.back()] >= value : flat.values[extremes.back()] <= value)) {
          extremes.pop_back();
        }
        extremes.push_back(row);
      }
    }
    // Sorted times let left only move forward, so all rows together cost one pass over the column.
    // The loop stops at the current row at the latest, as its distance to itself is 0 and the
    // width is positive.
    while (left <= row && left_window(times.values[left], times.values[row], window_ns)) {
      if (flat.validity[left] != 0) {
        sum -= flat.values[left];
        if (spread) moments.remove(flat.values[left]);
        --count;
      }
      ++left;
    }
    // left already points at the oldest row inside, so the range left to row is the whole window.
    if (moments.stale()) [[unlikely]] moments.refresh(flat_window_values(flat, left, row + 1));
    while (!extremes.empty() && extremes.front() < left) extremes.pop_front();
    switch (op) {
      case RollingByOp::Sum: out.put(row, sum, count != 0); break;
      case RollingByOp::Mean:
        if (count > 0) out.put(row, sum / static_cast<double>(count), true);
        break;
      case RollingByOp::Min:
      case RollingByOp::Max:
        if (!extremes.empty()) out.put(row, flat.values[extremes.front()], true);
        break;
      case RollingByOp::Std:
      case RollingByOp::Var:
        // Std stores the variance here as well; its root is taken over the whole column after the
        // loop, where the Int kernel takes it row by row.
        if (count >= 2) out.put(row, moments.variance(), true);
        break;
    }
  }
  CellRef variance = std::move(out).finish();
  if (op == RollingByOp::Std) return math_unary_column(variance.get(), MathOp::Sqrt);
  return variance;
}

}  // namespace

KernelResult<CellRef> rolling_by_column(const Cell* values, const Cell* time, int64_t window_ns, RollingByOp op) {
  // A positive width is what keeps the current row in its own window, and it makes the unsigned
  // cast in left_window harmless.
  if (window_ns <= 0) return KernelError::type();
  if (kind_from_byte(static_cast<uint8_t>(time->kind)) != Kind::Timestamp) return KernelError::type();
  if (values->lanes != time->lanes) return KernelError::type();
  // Both kernels drop rows from the old end only and subtract times unsigned. With unsorted times
  // a row could be older than the one before it, the difference would wrap, and rows still inside
  // would be dropped.
  KernelResult<void> sorted = check_sorted_on_key(time);
  if (!sorted) return std::move(sorted).error();
  const Kind kind = kind_from_byte(static_cast<uint8_t>(values->kind));
  if (kind == Kind::Int) return rolling_by_ints(values, time, window_ns, op);
  if (kind == Kind::Float) return rolling_by_floats(values, time, window_ns, op);
  return KernelError::type();
}

}  // namespace tarvik
