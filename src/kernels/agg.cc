#include "kernels/agg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <immintrin.h>
#include <limits>

#include "bitpack.h"
#include "budget.h"
#include "exec/parallel.h"
#include "runtime.h"
#include "decode.h"
#include "encode.h"
#include "mask.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {

namespace {

// Opening kind test of every kernel: an invalid byte stops, a valid kind passes through.
Kind checked_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

template <class T>
T read_at(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Adds the rebuilt lanes of one batch of Delta differences to `sum` without a serial pass. With
// d_1 .. d_B the differences and r the running value before them, lane k is
// r + k * min_step + (d_1 + ... + d_k), so the batch adds B * r + min_step * B (B + 1) / 2 plus
// the sum over k of (B + 1 - k) d_k. That last sum is built in DELTA_LANES independent lanes
// (packed adds): after each chunk of DELTA_LANES differences, `partial[j]` holds lane j's
// differences so far and `weighted[j]` the sum of those partials, so a difference of chunk c (of
// C whole chunks) ends with weight C - c in `weighted[j]`, and its own weight B - c * DELTA_LANES - j
// is (B - C * DELTA_LANES) + DELTA_LANES * (C - c) - j. All arithmetic wraps, as the chain does.
// (The lanes are two vectors of two: left to itself the compiler unrolls the chunks into scalar
// adds that spill.)
constexpr size_t DELTA_LANES = 4;
using U64Pair = uint64_t __attribute__((vector_size(16)));

void add_delta_batch(std::span<const uint64_t> deltas, uint64_t min_step, uint64_t& running, uint64_t& sum) {
  const uint64_t count = deltas.size();
  const uint64_t whole = count / DELTA_LANES * DELTA_LANES;
  U64Pair partial[2] = {};
  U64Pair weighted[2] = {};
  for (uint64_t start = 0; start < whole; start += DELTA_LANES) {
    U64Pair chunk[2];
    std::memcpy(chunk, deltas.data() + start, sizeof chunk);
    partial[0] += chunk[0];
    partial[1] += chunk[1];
    weighted[0] += partial[0];
    weighted[1] += partial[1];
  }
  uint64_t differences = 0;  // d_1 + ... + d_B
  uint64_t weighted_sum = 0;  // the sum over k of (B + 1 - k) d_k
  for (size_t j = 0; j < DELTA_LANES; ++j) {
    const uint64_t lane_partial = partial[j / 2][j % 2];
    differences += lane_partial;
    weighted_sum += DELTA_LANES * weighted[j / 2][j % 2] - j * lane_partial;
  }
  weighted_sum += (count - whole) * differences;
  for (uint64_t index = whole; index < count; ++index) {  // d_(index + 1), weight count - index
    differences += deltas[index];
    weighted_sum += (count - index) * deltas[index];
  }
  sum += count * running + min_step * (count * (count + 1) / 2) + weighted_sum;
  running += count * min_step + differences;
}

// The Sequence start and step of a sequence piece or a Sequence cell.
struct Progression {
  int64_t start;
  int64_t step;
};

std::optional<Progression> progression_of(const Block& block) {
  if (block.tag == BlockTag::SequencePiece) return Progression{block.int_value(), block.step};
  if (block.tag == BlockTag::Cell && block.cell()->encoding == Encoding::Sequence) {
    const Cell* cell = block.cell();
    return Progression{static_cast<int64_t>(cell->inline_words[0]), static_cast<int64_t>(cell->inline_words[1])};
  }
  return std::nullopt;
}

bool is_cell_of(const Block& block, Encoding encoding) {
  if (block.tag != BlockTag::Cell) return false;
  return encoding_from_byte(static_cast<uint8_t>(block.cell()->encoding)) == encoding;
}

// Calls on_lane(value) for the lanes of a narrow load in lane order, the valid ones only when a
// mask applies; at most `lanes` lanes are read.
template <class OnLane>
void for_each_narrow_lane(const NarrowInts& narrow, NarrowResult loaded, std::span<const uint8_t> mask,
                          uint64_t lanes, OnLane&& on_lane) {
  auto walk = [&](const auto& list) {
    const size_t count = std::min<uint64_t>(list.size(), lanes);
    for (size_t lane = 0; lane < count; ++lane) {
      if (loaded.has_nulls && !is_valid(mask, lane)) continue;
      on_lane(static_cast<uint64_t>(list[lane]));
    }
  };
  switch (loaded.width) {
    case NarrowWidth::Lanes8: walk(narrow.lanes8); break;
    case NarrowWidth::Lanes16: walk(narrow.lanes16); break;
    case NarrowWidth::Lanes32: walk(narrow.lanes32); break;
    case NarrowWidth::Lanes64: walk(narrow.lanes64); break;
  }
}

// The lanes of a Plain cell read where its payload lies, so that a reduction streams memory once
// instead of copying the block and then passing over the copy. An empty mask means every lane is
// valid.
template <class T>
struct PlainLanes {
  const uint8_t* bytes;  // `count` values, not necessarily aligned
  uint64_t count;
  std::span<const uint8_t> mask;

  T at(uint64_t lane) const { return read_at<T>(bytes + sizeof(T) * lane); }
  bool valid(uint64_t lane) const { return mask.empty() || ((mask[lane >> 3] >> (lane & 7)) & 1) != 0; }
};
using FloatLanes = PlainLanes<double>;

template <class T>
PlainLanes<T> plain_cell_lanes(const Cell* cell, uint64_t lanes) {
  const uint8_t* payload = lanes == 0 ? nullptr : payload_span_checked(cell, lanes * sizeof(T));
  const uint8_t* mask = cell_mask(cell);
  return {payload, lanes, mask ? std::span<const uint8_t>(mask, MASK_BYTES) : std::span<const uint8_t>()};
}

// The valid lanes, each converted, added in lane order to a total that starts at zero; `valid`
// receives their count. A null lane adds zero in place of a branch. For integer totals that is
// plainly the same; for a float total from +0.0 too: such a sum is never -0.0 (x + -0.0 is -0.0
// only for x = -0.0), and x + +0.0 == x for every other x.
template <class Total, class T, class Convert>
Total add_valid_lanes(const PlainLanes<T>& lanes, Convert&& convert, uint64_t& valid) {
  Total sum{};
  if (lanes.mask.empty()) {
    for (uint64_t lane = 0; lane < lanes.count; ++lane) sum += convert(lanes.at(lane));
    valid = lanes.count;
    return sum;
  }
  valid = 0;
  for (uint64_t lane = 0; lane < lanes.count; ++lane) {
    const bool bit = lanes.valid(lane);
    sum += bit ? convert(lanes.at(lane)) : Total{};
    valid += bit;
  }
  return sum;
}

// The valid lanes among lanes [start, start + length) of a block's MASK_BYTES-byte mask
// (start + length at most BLOCK_LANES).
uint64_t valid_lanes_in(const uint8_t* mask, uint64_t start, uint64_t length) {
  const uint64_t end = start + length;
  if (end > MASK_BYTES * 8) stop_slice_end(end, MASK_BYTES * 8);
  uint64_t valid = 0;
  for (uint64_t lane = start; lane < end; lane += 64) {
    valid += static_cast<uint64_t>(std::popcount(load_bits(mask, lane, static_cast<unsigned>(std::min<uint64_t>(64, end - lane)))));
  }
  return valid;
}

uint64_t int_as_u64(int64_t value) { return static_cast<uint64_t>(value); }
double int_as_f64(int64_t value) { return static_cast<double>(value); }

struct IntScratch {
  NarrowInts narrow;
  BlockVector<uint8_t> mask;
};

// A scratch made on first use: constants, sequences and packed frames sum without one, and a
// pipeline sums one such block per batch. Its bytes stay untouched until then (an empty optional
// of the scratch was cleared whole on every call).
class LazyIntScratch {
 public:
  LazyIntScratch() noexcept {}
  LazyIntScratch(const LazyIntScratch&) = delete;
  LazyIntScratch& operator=(const LazyIntScratch&) = delete;
  ~LazyIntScratch() {
    if (made_ != nullptr) made_->~IntScratch();
  }

  IntScratch& get() { return made_ != nullptr ? *made_ : *(made_ = new (storage_) IntScratch()); }

 private:
  IntScratch* made_ = nullptr;
  alignas(IntScratch) unsigned char storage_[sizeof(IntScratch)];
};

uint64_t sum_int_block(const Block& block, LazyIntScratch& lazy) {
  const uint64_t n = block.lanes;
  const BlockClass<int64_t> cls = classify_int_block(block);
  if (cls.tag == BlockClassTag::AllNull) return 0;
  if (cls.tag == BlockClassTag::Constant) return static_cast<uint64_t>(cls.value) * n;
  if (const auto seq = progression_of(block)) {
    return n * static_cast<uint64_t>(seq->start) + (n * (n - 1) / 2) * static_cast<uint64_t>(seq->step);
  }
  if (is_cell_of(block, Encoding::For)) {
    const Cell* cell = block.cell();
    const PackedFrame frame = packed_frame(cell, FRAME_HEADER_BYTES, 8);
    const uint8_t* mask = cell_mask(cell);
    const uint64_t valid = mask ? count_valid({mask, MASK_BYTES}, n) : n;
    uint64_t offsets = 0;
    unpack_for_into_sum(frame.packed, frame.width, n, offsets);
    return read_at<uint64_t>(frame.header) * valid + offsets;
  }
  if (is_cell_of(block, Encoding::Delta)) {
    const Cell* cell = block.cell();
    const PackedFrame frame = packed_frame(cell, DELTA_HEADER_BYTES, 16);
    const uint64_t first = read_at<uint64_t>(frame.header);
    const uint64_t min_step = read_at<uint64_t>(frame.header + 8);
    if (const uint8_t* mask = cell_mask(cell)) {
      const std::span<const uint8_t> bits(mask, MASK_BYTES);
      const bool lane0 = is_valid(bits, 0);
      DeltaMaskedSumState state{first, min_step, bits, 1, lane0 ? first : 0, lane0 ? 1u : 0u};
      unpack_delta_into_sum_masked(frame.packed, frame.width, n - 1, state);
      return state.sum;
    }
    DeltaSumState state{first, min_step, first};
    unpack_delta_into_sum(frame.packed, frame.width, n - 1, state);
    return state.sum;
  }
  if (is_cell_of(block, Encoding::Rle)) {  // value x valid lanes, run by run
    const uint8_t* mask = cell_mask(block.cell());
    uint64_t total = 0;
    visit_rle_runs(block.cell(), n, [&](int64_t value, uint64_t start, uint64_t length) {
      total += static_cast<uint64_t>(value) * (mask ? valid_lanes_in(mask, start, length) : length);
    });
    return total;
  }
  if (is_cell_of(block, Encoding::Plain)) {
    uint64_t valid = 0;
    return add_valid_lanes<uint64_t>(plain_cell_lanes<int64_t>(block.cell(), n), int_as_u64, valid);
  }
  IntScratch& scratch = lazy.get();
  const NarrowResult loaded = leaf_into_int_narrow(leaf_of(block), n, scratch.narrow, scratch.mask);
  uint64_t offsets = 0;
  uint64_t counted = 0;
  for_each_narrow_lane(scratch.narrow, loaded, scratch.mask, n, [&](uint64_t lane) {
    offsets += lane;
    ++counted;
  });
  return static_cast<uint64_t>(scratch.narrow.base) * counted + offsets;
}

// The f64 sum and valid count of one Int block, each value converted on its own (constants and
// sequences once per block), so the mean never wraps.
CountedSum mean_int_block(const Block& block, IntScratch& scratch) {
  const uint64_t n = block.lanes;
  const BlockClass<int64_t> cls = classify_int_block(block);
  if (cls.tag == BlockClassTag::AllNull) return {0, 0.0};
  if (cls.tag == BlockClassTag::Constant) return {n, static_cast<double>(n) * static_cast<double>(cls.value)};
  if (const auto seq = progression_of(block)) {
    const __int128 wide_n = static_cast<__int128>(n);
    const __int128 exact = wide_n * seq->start + static_cast<__int128>(seq->step) * (wide_n * (wide_n - 1) / 2);
    return {n, static_cast<double>(exact)};
  }
  if (is_cell_of(block, Encoding::Delta)) {
    const PackedFrame frame = packed_frame(block.cell(), DELTA_HEADER_BYTES, 16);
    const uint64_t first = read_at<uint64_t>(frame.header);
    DeltaMeanState state{first, read_at<uint64_t>(frame.header + 8), static_cast<double>(static_cast<int64_t>(first))};
    unpack_delta_into_mean(frame.packed, frame.width, n - 1, state);
    return {n, state.sum};
  }
  if (is_cell_of(block, Encoding::Rle)) {
    const uint8_t* mask = cell_mask(block.cell());
    CountedSum total{0, 0.0};
    visit_rle_runs(block.cell(), n, [&](int64_t value, uint64_t start, uint64_t length) {
      const double converted = static_cast<double>(value);
      for (uint64_t lane = start; lane < start + length; ++lane) {
        if (mask && !is_valid({mask, MASK_BYTES}, lane)) continue;
        total.sum += converted;
        ++total.count;
      }
    });
    return total;
  }
  if (is_cell_of(block, Encoding::Plain)) {
    CountedSum total{0, 0.0};
    total.sum = add_valid_lanes<double>(plain_cell_lanes<int64_t>(block.cell(), n), int_as_f64, total.count);
    return total;
  }
  if (is_cell_of(block, Encoding::For) && !cell_mask(block.cell())) {
    // Unpacked and added in one pass, so the unpacking overlaps the chain of additions.
    const PackedFrame frame = packed_frame(block.cell(), FRAME_HEADER_BYTES, 8);
    const uint64_t base = read_at<uint64_t>(frame.header);
    double sum = 0.0;
    if (frame.width == 0) {
      for (uint64_t lane = 0; lane < n; ++lane) sum += int_as_f64(static_cast<int64_t>(base));
    } else {
      unpack_bits_folded(frame.packed, frame.width, n,
                         [&sum, base](uint64_t offset) { sum += int_as_f64(static_cast<int64_t>(base + offset)); });
    }
    return {n, sum};
  }
  const NarrowResult loaded = leaf_into_int_narrow(leaf_of(block), n, scratch.narrow, scratch.mask);
  const uint64_t base = static_cast<uint64_t>(scratch.narrow.base);
  CountedSum total{0, 0.0};
  for_each_narrow_lane(scratch.narrow, loaded, scratch.mask, n, [&](uint64_t lane) {
    total.sum += static_cast<double>(static_cast<int64_t>(base + lane));
    ++total.count;
  });
  return total;
}

// A Float block's lanes: a Plain cell in place, any other leaf loaded into scratch.
FloatLanes float_lanes(const Block& block, uint64_t lanes, FloatScratch& scratch) {
  if (is_cell_of(block, Encoding::Plain)) return plain_cell_lanes<double>(block.cell(), lanes);
  const bool has_nulls = leaf_into_float(leaf_of(block), lanes, scratch.values, scratch.mask);
  const uint64_t count = std::min<uint64_t>(lanes, scratch.values.size());
  const std::span<const uint8_t> mask = has_nulls ? std::span<const uint8_t>(scratch.mask) : std::span<const uint8_t>();
  if (!mask.empty() && mask.size() * 8 < count) stop("a Float mask is shorter than its lanes");
  return {reinterpret_cast<const uint8_t*>(scratch.values.data()), count, mask};
}

// The smallest and largest valid non-NaN lane, with the tie rule of the scalar scan (the last of
// equal values wins, which only tells -0.0 from +0.0 apart). The extremes are taken in
// RANGE_ACCUMULATORS independent lanes that the compiler turns into packed min/max (a NaN or null
// lane never compares less or greater, so it never enters); when an extreme is zero, its sign is
// then read from the last zero lane. Nothing when no lane is valid and a number.
constexpr size_t RANGE_ACCUMULATORS = 8;

template <bool Masked>
std::optional<MinMax<double>> float_lanes_range(const FloatLanes& lanes) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  double low[RANGE_ACCUMULATORS];
  double high[RANGE_ACCUMULATORS];
  std::fill_n(low, RANGE_ACCUMULATORS, inf);
  std::fill_n(high, RANGE_ACCUMULATORS, -inf);
  auto lane_value = [&lanes](uint64_t lane) {
    if constexpr (Masked) return lanes.valid(lane) ? lanes.at(lane) : nan;
    return lanes.at(lane);
  };
  const uint64_t whole = lanes.count / RANGE_ACCUMULATORS * RANGE_ACCUMULATORS;
  for (uint64_t start = 0; start < whole; start += RANGE_ACCUMULATORS) {
    for (size_t k = 0; k < RANGE_ACCUMULATORS; ++k) {
      const double value = lane_value(start + k);
      low[k] = value < low[k] ? value : low[k];
      high[k] = value > high[k] ? value : high[k];
    }
  }
  for (uint64_t lane = whole; lane < lanes.count; ++lane) {
    const double value = lane_value(lane);
    low[0] = value < low[0] ? value : low[0];
    high[0] = value > high[0] ? value : high[0];
  }
  MinMax<double> range{*std::min_element(low, low + RANGE_ACCUMULATORS), *std::max_element(high, high + RANGE_ACCUMULATORS)};
  if (range.min > range.max) return std::nullopt;
  if (range.min == 0.0 || range.max == 0.0) {
    uint64_t lane = lanes.count;
    while (lane-- > 0) {
      const double value = lane_value(lane);
      if (value != 0.0) continue;
      if (range.min == 0.0) range.min = value;
      if (range.max == 0.0) range.max = value;
      break;
    }
  }
  return range;
}

CellRef float_result(double value) { return encode_float_constant(std::span<const double>(&value, 1), std::nullopt); }

// Walks the column's blocks in row order, calling step(block) on each.
template <class Step>
void for_each_block(const Cell* column, Step&& step) {
  // A leaf of at most one block, as every batch column of a pipeline is, is its own only piece:
  // taken without building a list.
  if (column->lanes != 0 && column->lanes <= BLOCK_LANES && checked_kind(column) != Kind::Table &&
      encoding_from_byte(static_cast<uint8_t>(column->encoding)) != Encoding::Directory) {
    step(whole_column_block(column));
    return;
  }
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  for (const Block& block : blocks) step(block);
}

// Folds the block results of a column into one (min, max) pair, block by block in row order.
template <class T, class BlockResult, class Merge>
std::optional<MinMax<T>> fold_blocks(const Cell* column, BlockResult&& block_result, Merge&& merge) {
  std::optional<MinMax<T>> total;
  if (column->lanes == 0) return total;
  for_each_block(column, [&](const Block& block) {
    std::optional<MinMax<T>> part = block_result(block);
    if (!part) return;
    if (!total) {
      total = std::move(part);
    } else {
      merge(*total, *part);
    }
  });
  return total;
}

// Scans values in order; replaces_min(candidate, held) and replaces_max say when a candidate
// takes the place of what is held.
template <class T, class Less, class Greater>
void take_extremes(std::optional<MinMax<T>>& range, const T& value, Less&& replaces_min, Greater&& replaces_max) {
  if (!range) {
    range = MinMax<T>{value, value};
    return;
  }
  if (replaces_min(value, range->min)) range->min = value;
  if (replaces_max(value, range->max)) range->max = value;
}

// NaN never wins, and a held NaN gives way; otherwise a value replaces unless the held one is
// strictly better, so the last of equal values (-0.0, +0.0) wins.
bool float_replaces_min(double value, double held) { return !std::isnan(value) && (std::isnan(held) || !(held < value)); }
bool float_replaces_max(double value, double held) { return !std::isnan(value) && (std::isnan(held) || !(held > value)); }

std::optional<MinMax<int64_t>> stored_int_stats(const Cell* cell) {
  if (!(cell->attrs & HAS_STATS)) return std::nullopt;
  return MinMax<int64_t>{static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3])};
}

BlockString string_of_key(uint64_t key) {
  char bytes[8];
  const size_t length = short_str_of_word(key, bytes);
  return BlockString(bytes, length);
}

KernelResult<CellRef> min_or_max(const Cell* column, bool want_min) {
  const Kind kind = checked_kind(column);
  if (kind == Kind::Bool || kind == Kind::Table) return KernelError::type();
  if (kind == Kind::Float) {
    const auto range = fold_f64_min_max(column);
    const double value = range ? (want_min ? range->min : range->max) : std::nan("");
    if (std::isnan(value)) return make_null_constant(kind, 1);
    return float_result(value);
  }
  if (kind == Kind::Str) {
    const auto range = fold_str_min_max(column);
    if (!range) return make_null_constant(kind, 1);
    const std::string_view value = want_min ? range->min : range->max;
    return encode_str_constant(std::span<const std::string_view>(&value, 1), std::nullopt);
  }
  const auto range = fold_i64_min_max(column);
  if (!range) return make_null_constant(kind, 1);
  CellRef result = make_int_constant(want_min ? range->min : range->max, 1);
  if (kind != Kind::Int) set_cell_kind(result.get(), kind);
  return result;
}

CellRef int_result(Kind kind, int64_t value) {
  CellRef result = make_int_constant(value, 1);
  if (kind != Kind::Int) set_cell_kind(result.get(), kind);
  return result;
}

KernelResult<CellRef> first_or_last_int(const Cell* column, Kind kind, bool first) {
  FirstOrLast pick{first};
  if (column->lanes != 0) {
    IntScratch scratch;
    for_each_block(column, [&](const Block& block) {
      const uint64_t n = block.lanes;
      if (is_cell_of(block, Encoding::Rle)) {
        const uint8_t* mask = cell_mask(block.cell());
        visit_rle_runs(block.cell(), n, [&](int64_t value, uint64_t start, uint64_t length) {
          if (!mask) {
            if (length != 0) pick.offer(value);
            return;
          }
          for (uint64_t lane = start; lane < start + length; ++lane) {
            if (is_valid({mask, MASK_BYTES}, lane)) pick.offer(value);
          }
        });
      } else if (is_cell_of(block, Encoding::Delta)) {
        const PackedFrame frame = packed_frame(block.cell(), DELTA_HEADER_BYTES, 16);
        const uint64_t first_value = read_at<uint64_t>(frame.header);
        pick.offer(static_cast<int64_t>(first_value));
        DeltaFirstLastState state{first_value, read_at<uint64_t>(frame.header + 8), pick};
        unpack_delta_into_first_last(frame.packed, frame.width, n - 1, state);
      } else {
        const NarrowResult loaded = leaf_into_int_narrow(leaf_of(block), n, scratch.narrow, scratch.mask);
        const uint64_t base = static_cast<uint64_t>(scratch.narrow.base);
        for_each_narrow_lane(scratch.narrow, loaded, scratch.mask, n,
                             [&](uint64_t lane) { pick.offer(static_cast<int64_t>(base + lane)); });
      }
    });
  }
  if (!pick.held) return make_null_constant(kind, 1);
  return int_result(kind, pick.value);
}

// Bool, Float and Str: blocks are loaded one at a time, from the front for First and from the
// back for Last, and the scan stops at the first valid lane met, so no more than one block is
// ever held whatever the column's length.
template <class Values, class Load, class Make>
KernelResult<CellRef> first_or_last_loaded(const Cell* column, Kind kind, bool first, Load&& load, Make&& make) {
  if (column->lanes == 0) return make_null_constant(kind, 1);
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  Values values;
  BlockVector<uint8_t> mask;
  for (size_t index = 0; index < blocks.size(); ++index) {
    const Block& block = blocks[first ? index : blocks.size() - 1 - index];
    if (block.tag == BlockTag::Null) continue;
    if (block.tag == BlockTag::Cell && all_lanes_null(block.cell(), block.lanes)) continue;
    const bool has_nulls = load(leaf_of(block), block.lanes, values, mask);
    const size_t count = std::min<uint64_t>(block.lanes, values.size());
    for (size_t step = 0; step < count; ++step) {
      const size_t lane = first ? step : count - 1 - step;
      if (!has_nulls || is_valid(mask, lane)) return make(values[lane]);
    }
  }
  return make_null_constant(kind, 1);
}

}  // namespace

bool all_lanes_null(const Cell* cell, uint64_t n) {
  const uint8_t* mask = cell_mask(cell);
  return mask && count_valid({mask, MASK_BYTES}, n) == 0;
}

std::optional<MinMax<int64_t>> fold_i64_min_max(const Cell* column) {
  IntScratch scratch;
  auto block_result = [&](const Block& block) -> std::optional<MinMax<int64_t>> {
    const uint64_t n = block.lanes;
    switch (block.tag) {
      case BlockTag::IntConstant: return MinMax<int64_t>{block.int_value(), block.int_value()};
      case BlockTag::SequencePiece: {
        const int64_t last = static_cast<int64_t>(block.value + (n - 1) * static_cast<uint64_t>(block.step));
        return MinMax<int64_t>{std::min(block.int_value(), last), std::max(block.int_value(), last)};
      }
      case BlockTag::Null: return std::nullopt;
      case BlockTag::Cell: break;
      default: stop_unreachable("i64 leaf kind");
    }
    if (all_lanes_null(block.cell(), n)) return std::nullopt;
    if (auto stats = stored_int_stats(block.cell())) return stats;
    const NarrowResult loaded = leaf_into_int_narrow(leaf_of(block), n, scratch.narrow, scratch.mask);
    std::optional<MinMax<int64_t>> range;
    // 1-, 2- and 4-byte offsets are unsigned and below 2^32, so they order the same as int64.
    for_each_narrow_lane(scratch.narrow, loaded, scratch.mask, n, [&](uint64_t lane) {
      take_extremes(range, static_cast<int64_t>(lane), std::less<int64_t>(), std::greater<int64_t>());
    });
    if (range) {
      const uint64_t base = static_cast<uint64_t>(scratch.narrow.base);
      range->min = static_cast<int64_t>(static_cast<uint64_t>(range->min) + base);
      range->max = static_cast<int64_t>(static_cast<uint64_t>(range->max) + base);
    }
    return range;
  };
  return fold_blocks<int64_t>(column, block_result, [](MinMax<int64_t>& total, const MinMax<int64_t>& part) {
    if (part.min < total.min) total.min = part.min;
    if (part.max > total.max) total.max = part.max;
  });
}

std::optional<MinMax<double>> fold_f64_min_max(const Cell* column) {
  FloatScratch scratch;
  auto block_result = [&](const Block& block) -> std::optional<MinMax<double>> {
    const uint64_t n = block.lanes;
    if (block.tag == BlockTag::FloatConstant) {
      const double value = block.float_value();
      if (std::isnan(value)) return std::nullopt;
      return MinMax<double>{value, value};
    }
    if (block.tag == BlockTag::Null) return std::nullopt;
    if (block.tag != BlockTag::Cell) stop_unreachable("f64 leaf kind");
    const Cell* cell = block.cell();
    if (all_lanes_null(cell, n)) return std::nullopt;
    if (cell->attrs & HAS_STATS) {
      return MinMax<double>{std::bit_cast<double>(cell->inline_words[2]), std::bit_cast<double>(cell->inline_words[3])};
    }
    const FloatLanes lanes = float_lanes(block, n, scratch);
    return lanes.mask.empty() ? float_lanes_range<false>(lanes) : float_lanes_range<true>(lanes);
  };
  // Only stored statistics can bring a NaN end in; the kernels answer such an end as null.
  return fold_blocks<double>(column, block_result, [](MinMax<double>& total, const MinMax<double>& part) {
    if (float_replaces_min(part.min, total.min)) total.min = part.min;
    if (float_replaces_max(part.max, total.max)) total.max = part.max;
  });
}

std::optional<MinMax<BlockString>> fold_str_min_max(const Cell* column) {
  OwnedStrings strings;
  BlockVector<uint8_t> mask;
  auto block_result = [&](const Block& block) -> std::optional<MinMax<BlockString>> {
    const uint64_t n = block.lanes;
    if (block.tag == BlockTag::StrConstant) {
      const BlockString value(constant_str_bytes(block.cell()));
      return MinMax<BlockString>{value, value};
    }
    if (block.tag == BlockTag::Null) return std::nullopt;
    if (block.tag != BlockTag::Cell) stop_unreachable("str leaf kind");
    const Cell* cell = block.cell();
    if (all_lanes_null(cell, n)) return std::nullopt;
    const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(cell->encoding));
    if (encoding == Encoding::Constant) {
      const BlockString value(constant_str_bytes(cell));
      return MinMax<BlockString>{value, value};
    }
    if ((encoding == Encoding::Sym8 || encoding == Encoding::Sym8For) && (cell->attrs & HAS_STATS)) {
      return MinMax<BlockString>{string_of_key(cell->inline_words[2]), string_of_key(cell->inline_words[3])};
    }
    const bool has_nulls = leaf_into_str(leaf_of(block), n, strings, mask);
    std::optional<MinMax<BlockString>> range;
    const size_t count = std::min<uint64_t>(n, strings.size());
    for (size_t lane = 0; lane < count; ++lane) {
      if (has_nulls && !is_valid(mask, lane)) continue;
      take_extremes(range, strings[lane], std::less<std::string_view>(), std::greater<std::string_view>());
    }
    return range;
  };
  return fold_blocks<BlockString>(column, block_result, [](MinMax<BlockString>& total, const MinMax<BlockString>& part) {
    if (std::string_view(part.min) < std::string_view(total.min)) total.min = part.min;
    if (std::string_view(part.max) > std::string_view(total.max)) total.max = part.max;
  });
}

KernelResult<CellRef> min_column(const Cell* column) { return min_or_max(column, true); }
KernelResult<CellRef> max_column(const Cell* column) { return min_or_max(column, false); }

void unpack_delta_into_first_last(std::span<const uint8_t> packed, uint32_t width, uint64_t m,
                                  DeltaFirstLastState& state) {
  unpack_delta_each(packed, width, m, state.running, state.min_step,
                [&](uint64_t value) { state.pick.offer(static_cast<int64_t>(value)); });
}

KernelResult<CellRef> first_or_last_column(const Cell* column, bool first) {
  const Kind kind = checked_kind(column);
  switch (kind) {
    case Kind::Table: return KernelError::type();
    case Kind::Bool:
      return first_or_last_loaded<BlockVector<uint8_t>>(column, kind, first, leaf_into_bool, [](uint8_t value) {
        return encode_bool_constant(std::span<const uint8_t>(&value, 1), std::nullopt);
      });
    case Kind::Float:
      return first_or_last_loaded<BlockVector<double>>(column, kind, first, leaf_into_float, float_result);
    case Kind::Str:
      return first_or_last_loaded<OwnedStrings>(column, kind, first, leaf_into_str, [](const BlockString& value) {
        const std::string_view bytes(value);
        return encode_str_constant(std::span<const std::string_view>(&bytes, 1), std::nullopt);
      });
    default: return first_or_last_int(column, kind, first);
  }
}

namespace {

// The word-wise For sum. A group of 8 packed values spans exactly Width bytes, so every group has
// the same layout: value k starts at byte k * Width / 8, bit k * Width % 8 of the group. Each
// vector lane takes the bytes of one value from a 16-byte window with a byte shuffle, shifts and
// masks them, and adds them to its own accumulator; the lanes are folded into one total at the
// end. Widths up to 24 use eight 32-bit lanes (a value plus its bit offset fits in 4 bytes), which
// are widened into 64-bit lanes before 256 additions could carry out of them; widths 25 to 56 use
// two vectors of four 64-bit lanes, whose additions wrap as the sum does. Wider offsets take the
// scalar loop.
constexpr uint32_t WIDE_SUM_MAX_WIDTH = 56;
constexpr uint32_t NARROW_SUM_MAX_WIDTH = 24;
constexpr size_t SUM_GROUP_VALUES = 8;

// The shuffle of one 128-bit window that puts value `first + j` of a group in lane j, for
// windows that begin at byte `base` of the group and lanes of `lane_bytes` bytes.
template <uint32_t Width>
constexpr std::array<int8_t, 16> window_shuffle(uint32_t first, uint32_t lanes, uint32_t lane_bytes, uint32_t base) {
  std::array<int8_t, 16> control{};
  for (uint32_t j = 0; j < lanes; ++j) {
    const uint32_t start = (first + j) * Width / 8 - base;
    for (uint32_t b = 0; b < lane_bytes; ++b) control[j * lane_bytes + b] = static_cast<int8_t>(start + b);
  }
  return control;
}

template <uint32_t Width>
[[gnu::target("avx2")]] __m256i group_shuffle(uint32_t first, uint32_t lane_bytes) {
  // Two windows of 16 bytes: the low one at the byte of value `first`, the high one at the byte
  // of value first + 16 / lane_bytes.
  const uint32_t lanes = 16 / lane_bytes;
  const std::array<int8_t, 16> low = window_shuffle<Width>(first, lanes, lane_bytes, first * Width / 8);
  const std::array<int8_t, 16> high =
      window_shuffle<Width>(first + lanes, lanes, lane_bytes, (first + lanes) * Width / 8);
  __m128i low_vector;
  __m128i high_vector;
  std::memcpy(&low_vector, low.data(), 16);
  std::memcpy(&high_vector, high.data(), 16);
  return _mm256_set_m128i(high_vector, low_vector);
}

template <uint32_t Width>
[[gnu::target("avx2")]] __m256i load_group_windows(const uint8_t* group, uint32_t first, uint32_t lanes) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + first * Width / 8));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + (first + lanes) * Width / 8));
  return _mm256_set_m128i(high, low);
}

// Adds the values of whole groups while every window read stays inside `bytes`; returns how many
// values it added (a multiple of 8, so the rest begins on a byte).
template <uint32_t Width>
[[gnu::target("avx2")]] size_t sum_packed_groups(std::span<const uint8_t> bytes, size_t count, uint64_t& sum) {
  static_assert(Width >= 1 && Width <= WIDE_SUM_MAX_WIDTH);
  constexpr bool narrow = Width <= NARROW_SUM_MAX_WIDTH;
  constexpr uint32_t lane_bytes = narrow ? 4 : 8;
  constexpr uint32_t lanes_per_window = 16 / lane_bytes;
  // The last window of a group begins at the byte of value 8 - lanes_per_window.
  constexpr size_t reach = (SUM_GROUP_VALUES - lanes_per_window) * Width / 8 + 16;
  const uint8_t* data = bytes.data();
  const size_t groups = count / SUM_GROUP_VALUES;
  const size_t usable = bytes.size() < reach ? 0 : std::min(groups, (bytes.size() - reach) / Width + 1);
  auto shifts = [](uint32_t first) {
    std::array<int64_t, 8> by{};
    for (uint32_t j = 0; j < 32 / lane_bytes; ++j) by[j] = (first + j) * Width % 8;
    return by;
  };
  __m256i total = _mm256_setzero_si256();
  if constexpr (narrow) {
    const __m256i shuffle = group_shuffle<Width>(0, 4);
    const std::array<int64_t, 8> by = shifts(0);
    const __m256i shift = _mm256_setr_epi32(static_cast<int>(by[0]), static_cast<int>(by[1]), static_cast<int>(by[2]),
                                            static_cast<int>(by[3]), static_cast<int>(by[4]), static_cast<int>(by[5]),
                                            static_cast<int>(by[6]), static_cast<int>(by[7]));
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(width_mask(Width)));
    // 256 values below 2^24 add up to less than 2^32.
    constexpr size_t run = 256;
    for (size_t group = 0; group < usable;) {
      const size_t end = std::min(usable, group + run);
      __m256i lanes = _mm256_setzero_si256();
      for (; group < end; ++group) {
        const __m256i windows = load_group_windows<Width>(data + group * Width, 0, 4);
        const __m256i values = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(windows, shuffle), shift), mask);
        lanes = _mm256_add_epi32(lanes, values);
      }
      total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(lanes)));
      total = _mm256_add_epi64(total, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lanes, 1)));
    }
  } else {
    const __m256i shuffle_low = group_shuffle<Width>(0, 8);
    const __m256i shuffle_high = group_shuffle<Width>(4, 8);
    const std::array<int64_t, 8> by_low = shifts(0);
    const std::array<int64_t, 8> by_high = shifts(4);
    const __m256i shift_low = _mm256_setr_epi64x(by_low[0], by_low[1], by_low[2], by_low[3]);
    const __m256i shift_high = _mm256_setr_epi64x(by_high[0], by_high[1], by_high[2], by_high[3]);
    const __m256i mask = _mm256_set1_epi64x(static_cast<int64_t>(width_mask(Width)));
    __m256i other = _mm256_setzero_si256();
    for (size_t group = 0; group < usable; ++group) {
      const uint8_t* at = data + group * Width;
      const __m256i low = _mm256_shuffle_epi8(load_group_windows<Width>(at, 0, 2), shuffle_low);
      const __m256i high = _mm256_shuffle_epi8(load_group_windows<Width>(at, 4, 2), shuffle_high);
      total = _mm256_add_epi64(total, _mm256_and_si256(_mm256_srlv_epi64(low, shift_low), mask));
      other = _mm256_add_epi64(other, _mm256_and_si256(_mm256_srlv_epi64(high, shift_high), mask));
    }
    total = _mm256_add_epi64(total, other);
  }
  uint64_t folded[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(folded), total);
  sum += folded[0] + folded[1] + folded[2] + folded[3];
  return usable * SUM_GROUP_VALUES;
}

using SumGroupsFn = size_t (*)(std::span<const uint8_t>, size_t, uint64_t&);

template <size_t... WidthMinusOne>
constexpr std::array<SumGroupsFn, sizeof...(WidthMinusOne)> make_sum_groups_table(std::index_sequence<WidthMinusOne...>) {
  return {&sum_packed_groups<static_cast<uint32_t>(WidthMinusOne + 1)>...};
}

constexpr auto SUM_GROUPS_TABLE = make_sum_groups_table(std::make_index_sequence<WIDE_SUM_MAX_WIDTH>{});

}  // namespace

void unpack_for_into_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t n, uint64_t& sum) {
  if (width == 0) return;  // every offset is 0
  uint64_t total = sum;  // in a register: `sum` may live where the compiler cannot rule out aliasing
  if (width <= WIDE_SUM_MAX_WIDTH && cpu_has_avx2()) {
    const size_t added = SUM_GROUPS_TABLE[width - 1](packed, n, total);
    packed = packed.subspan(added * width / 8);
    n -= added;
  }
  unpack_bits_folded(packed, width, n, [&total](uint64_t offset) { total += offset; });
  sum = total;
}

void unpack_delta_into_sum(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaSumState& state) {
  uint64_t running = state.running;
  uint64_t sum = state.sum;
  unpack_bits_batched(packed, width, m, [&, min_step = state.min_step](std::span<const uint64_t> deltas) {
    add_delta_batch(deltas, min_step, running, sum);
  });
  state.running = running;
  state.sum = sum;
}

void unpack_delta_into_sum_masked(std::span<const uint8_t> packed, uint32_t width, uint64_t m,
                                  DeltaMaskedSumState& state) {
  unpack_delta_each(packed, width, m, state.running, state.min_step, [&](uint64_t value) {
    if (is_valid(state.mask, state.lane)) {
      state.sum += value;
      ++state.valid;
    }
    ++state.lane;
  });
}

namespace {

// Below this magnitude every integer is a double, so additions of integers that stay below it are exact.
constexpr int64_t EXACT_INTEGER_LIMIT = int64_t{1} << 53;

// Adds one batch of Delta lanes to the f64 `sum`, each lane converted on its own, in lane order. A
// sum of integers stays an integer (every double past the limit is one), and while every lane and
// every partial sum stays within EXACT_INTEGER_LIMIT each addition is exact, in any order: the
// batch's integer sum (add_delta_batch, no serial pass), converted and added once, then gives the
// very bits that adding lane by lane would. With r the lane before the batch and D the sum of its B
// steps (none negative), every lane lies between r + min(0, B * min_step) and
// r + max(0, B * min_step) + D, min_step read as signed. A batch whose bound B * max|lane| + |sum|
// passes the limit adds lane by lane, and so does every batch when `exact_batches` is false (a sum
// that did not start as an integer, or steps too wide for D to be exact).
void add_delta_batch_to_mean(std::span<const uint64_t> deltas, bool exact_batches, uint64_t min_step, uint64_t& running,
                             double& sum) {
  const uint64_t start = running;
  const int64_t count = static_cast<int64_t>(deltas.size());
  if (exact_batches && std::fabs(sum) <= static_cast<double>(EXACT_INTEGER_LIMIT)) {
    uint64_t batch_sum = 0;
    uint64_t end = start;
    add_delta_batch(deltas, min_step, end, batch_sum);
    const __int128 steps = static_cast<__int128>(end - start - static_cast<uint64_t>(count) * min_step);  // D
    const __int128 drift = static_cast<__int128>(count) * static_cast<int64_t>(min_step);
    const __int128 low = static_cast<int64_t>(start) + std::min<__int128>(0, drift);
    const __int128 high = static_cast<int64_t>(start) + std::max<__int128>(0, drift) + steps;
    const __int128 largest = std::max(low < 0 ? -low : low, high < 0 ? -high : high);
    if (count * largest + static_cast<int64_t>(std::fabs(sum)) <= EXACT_INTEGER_LIMIT) {
      sum += static_cast<double>(static_cast<int64_t>(batch_sum));
      running = end;
      return;
    }
  }
  uint64_t value = start;
  for (const uint64_t delta : deltas) {
    value += min_step + delta;
    sum = static_cast<double>(static_cast<int64_t>(value)) + sum;
  }
  running = value;
}

}  // namespace

void unpack_delta_into_mean(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaMeanState& state) {
  uint64_t running = state.running;
  double sum = state.sum;
  // A batch holds at most 32 steps: below 2^53 each, their sum is exact in 64 bits.
  const bool exact_batches = width <= 53 && sum == std::trunc(sum);
  unpack_bits_batched(packed, width, m, [&, min_step = state.min_step](std::span<const uint64_t> deltas) {
    add_delta_batch_to_mean(deltas, exact_batches, min_step, running, sum);
  });
  state.running = running;
  state.sum = sum;
}

CountedSum count_valid_f64_block(const Block& block, uint64_t lanes, FloatScratch& scratch) {
  const BlockClass<double> cls = classify_float_block(block);
  if (cls.tag == BlockClassTag::AllNull) return {0, 0.0};
  if (cls.tag == BlockClassTag::Constant) return {lanes, cls.value * static_cast<double>(lanes)};
  CountedSum total{0, 0.0};
  total.sum = add_valid_lanes<double>(float_lanes(block, lanes, scratch), std::identity(), total.count);
  return total;
}

uint64_t count_valid_lanes(const Cell* column) {
  uint64_t total = 0;
  if (column->lanes != 0) {
    for_each_block(column, [&](const Block& block) {
      if (block.tag == BlockTag::Null) return;
      const uint8_t* mask = block.tag == BlockTag::Cell ? cell_mask(block.cell()) : nullptr;
      total += mask ? count_valid({mask, MASK_BYTES}, block.lanes) : block.lanes;
    });
  }
  return total;
}

uint64_t sum_int_lanes(const Cell* column) {
  uint64_t total = 0;
  if (column->lanes != 0) {
    LazyIntScratch scratch;
    for_each_block(column, [&](const Block& block) { total += sum_int_block(block, scratch); });
  }
  return total;
}

KernelResult<CellRef> count_column(const Cell* column) {
  if (checked_kind(column) == Kind::Table) return KernelError::type();
  return make_int_constant(static_cast<int64_t>(count_valid_lanes(column)), 1);
}

KernelResult<CellRef> sum_column(const Cell* column) {
  const Kind kind = checked_kind(column);
  if (kind == Kind::Int) return make_int_constant(static_cast<int64_t>(sum_int_lanes(column)), 1);
  if (kind == Kind::Float) {
    double total = 0.0;
    if (column->lanes != 0) {
      FloatScratch scratch;
      for_each_block(column, [&](const Block& block) { total += count_valid_f64_block(block, block.lanes, scratch).sum; });
    }
    return float_result(total);
  }
  return KernelError::type();
}

KernelResult<CellRef> mean_column(const Cell* column) {
  const Kind kind = checked_kind(column);
  if (kind != Kind::Int && kind != Kind::Float) return KernelError::type();
  CountedSum total{0, 0.0};
  if (column->lanes != 0) {
    IntScratch ints;
    FloatScratch floats;
    for_each_block(column, [&](const Block& block) {
      const CountedSum part =
          kind == Kind::Int ? mean_int_block(block, ints) : count_valid_f64_block(block, block.lanes, floats);
      total.sum += part.sum;
      total.count += part.count;
    });
  }
  if (total.count == 0) return make_null_constant(Kind::Float, 1);
  return float_result(total.sum / static_cast<double>(total.count));
}

}  // namespace tarvik

namespace tarvik {

// --- Dispersion and order statistics ---------------------------------------------------------------

namespace {

bool is_numeric(Kind kind) { return kind == Kind::Int || kind == Kind::Float; }

// One block of an Int or Float column as f64 lanes: a Plain Float cell in place, any other block
// decoded into the scratch, every Int value converted on its own (Rle runs once per run, Delta
// chains rebuilt straight from their differences).
FloatLanes numeric_block_lanes(Kind kind, const Block& block, NumericScratch& scratch) {
  const uint64_t n = block.lanes;
  if (kind == Kind::Float) return float_lanes(block, n, scratch.floats);
  BlockVector<double>& values = scratch.values;
  values.clear();
  std::span<const uint8_t> mask;
  if (is_cell_of(block, Encoding::Rle)) {
    if (const uint8_t* bits = cell_mask(block.cell())) mask = {bits, MASK_BYTES};
    values.reserve(n);
    visit_rle_runs(block.cell(), n, [&](int64_t value, uint64_t, uint64_t length) {
      values.insert(values.end(), length, static_cast<double>(value));
    });
  } else if (is_cell_of(block, Encoding::Delta)) {
    const PackedFrame frame = packed_frame(block.cell(), DELTA_HEADER_BYTES, 16);
    const uint64_t first = read_at<uint64_t>(frame.header);
    values.reserve(n);
    values.push_back(static_cast<double>(static_cast<int64_t>(first)));
    DeltaValuesState state{first, read_at<uint64_t>(frame.header + 8), values};
    unpack_delta_into_values(frame.packed, frame.width, n - 1, state);
  } else {
    const NarrowResult loaded = leaf_into_int_narrow(leaf_of(block), n, scratch.narrow, scratch.mask);
    const uint64_t base = static_cast<uint64_t>(scratch.narrow.base);
    if (loaded.has_nulls) mask = scratch.mask;
    auto widen = [&](const auto& list) {
      const size_t count = std::min<uint64_t>(list.size(), n);
      values.resize(count);
      for (size_t lane = 0; lane < count; ++lane) {
        values[lane] = static_cast<double>(static_cast<int64_t>(base + static_cast<uint64_t>(list[lane])));
      }
    };
    switch (loaded.width) {
      case NarrowWidth::Lanes8: widen(scratch.narrow.lanes8); break;
      case NarrowWidth::Lanes16: widen(scratch.narrow.lanes16); break;
      case NarrowWidth::Lanes32: widen(scratch.narrow.lanes32); break;
      case NarrowWidth::Lanes64: widen(scratch.narrow.lanes64); break;
    }
  }
  if (!mask.empty() && mask.size() * 8 < values.size()) stop("a mask is shorter than its lanes");
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size(), mask};
}

// The numeric kinds pass; the other valid kinds are KernelError Type; an invalid byte stops.
std::optional<KernelError> numeric_kind_error(const Cell* column) {
  if (is_numeric(checked_kind(column))) return std::nullopt;
  return KernelError::type();
}

CellRef null_float() { return make_null_constant(Kind::Float, 1); }

// The values at ranks lo and hi (lo <= hi) of the total order, by selection over the keys.
MinMax<double> values_at_ranks(BlockVector<double>& values, uint64_t lo, uint64_t hi) {
  const uint64_t n = values.size();
  if (hi >= n) stop_index_out_of_bounds(hi, n);
  BlockVector<int64_t> keys(n);
  for (uint64_t index = 0; index < n; ++index) keys[index] = total_order_key(std::bit_cast<uint64_t>(values[index]));
  BlockVector<double>().swap(values);
  auto rank = [&](uint64_t at, uint64_t end) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(at), keys.begin() + static_cast<ptrdiff_t>(end));
    return std::bit_cast<double>(static_cast<uint64_t>(total_order_key(static_cast<uint64_t>(keys[at]))));
  };
  const double high = rank(hi, n);
  const double low = lo == hi ? high : rank(lo, hi);  // the ranks below hi now lie before it
  return {low, high};
}

// Median and quantile: null without values, a single value as it is, else pick(values) over two
// or more.
template <class Pick>
KernelResult<CellRef> order_statistic(const Cell* column, Pick&& pick) {
  KernelResult<BlockVector<double>> collected = collect_numeric_values(column);
  if (!collected.ok()) return std::move(collected).error();
  BlockVector<double>& values = collected.value();
  if (values.empty()) return null_float();
  if (values.size() == 1) return float_result(values[0]);
  return float_result(pick(values));
}

KernelResult<CellRef> dispersion(const Cell* column, bool root) {
  KernelResult<BlockVector<double>> collected = collect_numeric_values(column);
  if (!collected.ok()) return std::move(collected).error();
  const BlockVector<double>& values = collected.value();
  const uint64_t n = values.size();
  if (n < 2) return null_float();
  double sum = 0.0;
  for (double value : values) sum += value;
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (double value : values) {
    const double deviation = value - mean;
    squares += deviation * deviation;
  }
  const double var = squares / (static_cast<double>(n) - 1.0);
  return float_result(root ? std::sqrt(var) : var);
}

}  // namespace

double order_midpoint(double low, double high) noexcept {
  const double sum = low + high;
  // Only two finite values of one sign can overflow; infinities keep the IEEE sum's answer.
  if (std::isinf(sum) && std::isfinite(low) && std::isfinite(high)) return low * 0.5 + high * 0.5;
  return sum * 0.5;
}

double order_interpolate(double low, double high, double t) noexcept {
  const double difference = high - low;
  // Only two finite values of opposite signs can overflow; each weighed term stays within its value.
  if (std::isinf(difference) && std::isfinite(low) && std::isfinite(high)) return low * (1.0 - t) + high * t;
  return low + t * difference;
}

uint64_t saturating_u64(double value) noexcept {
  if (!(value > 0.0)) return 0;  // NaN, zero and negatives
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

void unpack_delta_into_values(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaValuesState& state) {
  unpack_delta_each(packed, width, m, state.running, state.min_step,
                [&](uint64_t value) { state.values.push_back(static_cast<double>(static_cast<int64_t>(value))); });
}

KernelResult<BlockVector<double>> collect_numeric_values(const Cell* column) {
  const Kind kind = checked_kind(column);
  if (auto error = numeric_kind_error(column)) return *error;
  BlockVector<double> values;
  const uint64_t n = column->lanes;
  if (n == 0) return values;
  charge_memory_budget(n, sizeof(double));
  values.reserve(n);
  NumericScratch scratch;
  for_each_block(column, [&](const Block& block) {
    const FloatLanes lanes = numeric_block_lanes(kind, block, scratch);
    if (values.size() + lanes.count > n) stop("a column's blocks hold more lanes than the column");
    for (uint64_t lane = 0; lane < lanes.count; ++lane) {
      if (lanes.valid(lane)) values.push_back(lanes.at(lane));
    }
  });
  return values;
}

KernelResult<CellRef> var_column(const Cell* column) { return dispersion(column, false); }
KernelResult<CellRef> std_column(const Cell* column) { return dispersion(column, true); }

KernelResult<CellRef> median_column(const Cell* column) {
  return order_statistic(column, [](BlockVector<double>& values) {
    const uint64_t n = values.size();
    if (n % 2 == 1) return values_at_ranks(values, n / 2, n / 2).max;
    const MinMax<double> middle = values_at_ranks(values, n / 2 - 1, n / 2);
    return order_midpoint(middle.min, middle.max);
  });
}

KernelResult<CellRef> quantile_column(const Cell* column, double q) {
  return order_statistic(column, [q](BlockVector<double>& values) {
    const double pos = q * static_cast<double>(values.size() - 1);
    const uint64_t lo = saturating_u64(std::floor(pos));
    const uint64_t hi = saturating_u64(std::ceil(pos));
    const MinMax<double> around = values_at_ranks(values, lo, hi);
    if (lo == hi) return around.min;
    const double frac = pos - static_cast<double>(lo);
    if (frac == 0.5) return order_midpoint(around.min, around.max);
    return order_interpolate(around.min, around.max, frac);
  });
}

}  // namespace tarvik

namespace tarvik {

// --- Distinct count ----------------------------------------------------------------------------------

namespace {

// Largest part count of the parallel distinct count: each part reads the whole column.
constexpr uint64_t MAX_DISTINCT_PARTS = 256;

// Which values a count keeps: every one, or those of one hash partition.
struct EveryValue {
  bool word(uint64_t) const noexcept { return true; }
};
struct OnePartition {
  uint64_t parts;
  uint64_t index;
  bool word(uint64_t value) const noexcept { return word_partition(value, parts) == index; }
};

// The kept words of a walk into a word set. While the set is small enough to stay in cache each
// word is looked for near its home slot at once and inserted only when it is not there; a larger
// set takes the words a batch at a time (hashed together and their slots prefetched), and flush()
// inserts what is left before the set is read.
template <class Keep>
class WordInserter {
 public:
  WordInserter(I64Set& set, const Keep& keep) : set_(set), keep_(keep) {}
  // Inlined into the lane loops: a word met before costs its hash and one inline test.
  [[gnu::always_inline]] void operator()(uint64_t value) {
    if (!keep_.word(value)) return;
    if (near_home_) {
      const uint64_t hash = i64_set_hash(value);
      if (!set_.holds_near_home(value, hash)) insert_new(value, hash);
      return;
    }
    words_[count_++] = value;
    if (count_ == BATCH) flush();
  }
  void flush() {
    i64_set_insert_batch(set_, std::span<const uint64_t>(words_, count_));
    count_ = 0;
  }

 private:
  [[gnu::noinline]] void insert_new(uint64_t value, uint64_t hash) {
    set_.insert(uint64_t{value}, hash);
    near_home_ = set_.size() < I64Set::NEAR_HOME_KEYS;
  }

  static constexpr size_t BATCH = 64;
  I64Set& set_;
  const Keep& keep_;
  bool near_home_ = true;
  uint64_t words_[BATCH];
  size_t count_ = 0;
};

// Calls on_word(value) for every valid lane of an integer block that is neither Delta nor Rle, in
// lane order: a Plain cell is read where its payload lies, any other through its narrow lanes.
template <class OnWord>
void for_each_valid_int(const Block& block, IntScratch& scratch, OnWord&& on_word) {
  const uint64_t n = block.lanes;
  if (is_cell_of(block, Encoding::Plain)) {
    const PlainLanes<int64_t> lanes = plain_cell_lanes<int64_t>(block.cell(), n);
    if (lanes.mask.empty()) {
      for (uint64_t lane = 0; lane < n; ++lane) on_word(static_cast<uint64_t>(lanes.at(lane)));
      return;
    }
    for (uint64_t lane = 0; lane < n; ++lane) {
      if (lanes.valid(lane)) on_word(static_cast<uint64_t>(lanes.at(lane)));
    }
    return;
  }
  const NarrowResult loaded = leaf_into_int_narrow(leaf_of(block), n, scratch.narrow, scratch.mask);
  const uint64_t base = static_cast<uint64_t>(scratch.narrow.base);
  for_each_narrow_lane(scratch.narrow, loaded, scratch.mask, n, [&](uint64_t lane) { on_word(base + lane); });
}

template <class Keep>
uint64_t distinct_words(const Cell* column, const Keep& keep) {
  I64Set set;
  IntScratch scratch;
  WordInserter<Keep> insert(set, keep);
  for_each_block(column, [&](const Block& block) {
    const uint64_t n = block.lanes;
    if (is_cell_of(block, Encoding::Delta)) {
      const PackedFrame frame = packed_frame(block.cell(), DELTA_HEADER_BYTES, 16);
      const uint64_t first = read_at<uint64_t>(frame.header);
      const uint64_t min_step = read_at<uint64_t>(frame.header + 8);
      insert(first);
      if constexpr (std::is_same_v<Keep, EveryValue>) {
        DeltaDistinctState state{first, min_step, set};
        unpack_delta_into_n_unique(frame.packed, frame.width, n - 1, state);
      } else {
        uint64_t running = first;
        unpack_delta_each(frame.packed, frame.width, n - 1, running, min_step, insert);
      }
    } else if (is_cell_of(block, Encoding::Rle)) {
      const uint8_t* mask = cell_mask(block.cell());
      visit_rle_runs(block.cell(), n, [&](int64_t value, uint64_t start, uint64_t length) {
        for (uint64_t lane = start; lane < start + length; ++lane) {
          if (mask && !is_valid({mask, MASK_BYTES}, lane)) continue;
          insert(static_cast<uint64_t>(value));  // once per run: the first valid row
          return;
        }
      });
    } else {
      for_each_valid_int(block, scratch, insert);
    }
  });
  insert.flush();
  return set.size();
}

// Float values by bit pattern, decoded block by block.
template <class Keep>
uint64_t distinct_floats(const Cell* column, const Keep& keep) {
  I64Set set;
  FloatScratch scratch;
  WordInserter<Keep> insert(set, keep);
  for_each_block(column, [&](const Block& block) {
    const FloatLanes lanes = float_lanes(block, block.lanes, scratch);
    for (uint64_t lane = 0; lane < lanes.count; ++lane) {
      if (lanes.valid(lane)) insert(std::bit_cast<uint64_t>(lanes.at(lane)));
    }
  });
  insert.flush();
  return set.size();
}

uint64_t distinct_bools(const Cell* column) {
  bool seen[2] = {false, false};
  BlockVector<uint8_t> values;
  BlockVector<uint8_t> mask;
  for_each_block(column, [&](const Block& block) {
    const bool has_nulls = leaf_into_bool(leaf_of(block), block.lanes, values, mask);
    const size_t count = std::min<uint64_t>(block.lanes, values.size());
    for (size_t lane = 0; lane < count; ++lane) {
      if (!has_nulls || is_valid(mask, lane)) seen[values[lane] != 0] = true;
    }
  });
  return uint64_t{seen[0]} + uint64_t{seen[1]};
}

// The string-visit target of one partition.
struct PartitionStrTarget {
  NUniquePart& part;

  void value(uint64_t, std::string_view bytes) { n_unique_insert_value(part, bytes); }
  void null(uint64_t) { n_unique_insert_value(part, std::nullopt); }
};

// The count of one kind's values that `keep` keeps; strings go through `visit_strs`.
template <class Keep, class VisitStrs>
KernelResult<uint64_t> distinct_of_kind(const Cell* column, Kind kind, const Keep& keep, VisitStrs&& visit_strs) {
  switch (kind) {
    case Kind::Table: return KernelError::type();
    case Kind::Float: return distinct_floats(column, keep);
    case Kind::Str: return visit_strs();
    case Kind::Bool: return distinct_bools(column);
    default: return distinct_words(column, keep);
  }
}

KernelResult<CellRef> count_result(KernelResult<uint64_t> count) {
  if (!count.ok()) return std::move(count).error();
  return make_int_constant(static_cast<int64_t>(count.value()), 1);
}

KernelResult<CellRef> n_unique_parallel(const Cell* column, uint64_t workers) {
  const uint64_t parts = std::min({workers, workers_within_cores(workers), MAX_DISTINCT_PARTS});
  struct Item {
    CellRef column;
    uint64_t index;
  };
  BlockVector<Item> items;
  for (uint64_t index = 0; index < parts; ++index) {
    items.push_back({CellRef::share(const_cast<Cell*>(column)), index});
  }
  auto counts = scoped_try_map(std::move(items), parts, [parts](Item&& item) {
    return n_unique_partition(parts, std::move(item.column), item.index);
  });
  if (!counts.ok()) return std::move(counts).error();
  uint64_t total = 0;
  for (const CellRef& count : counts.value()) total += count->inline_words[0];
  return make_int_constant(static_cast<int64_t>(total), 1);
}

}  // namespace

uint32_t word_partition(uint64_t word, uint64_t parts) noexcept {
  return static_cast<uint32_t>(((word * KEY_HASH_MUL) >> 32) % parts);
}

uint32_t str_partition(std::string_view bytes, uint64_t parts) noexcept {
  KeyHasher hasher;
  hasher.absorb_bytes(bytes);
  return word_partition(hasher.finish_hash(), parts);
}

void n_unique_insert_value(NUniquePart& part, std::optional<std::string_view> lane) {
  if (!lane) return;
  if (part.parts == 0) stop("attempt to calculate the remainder with a divisor of zero");
  if (str_partition(*lane, part.parts) != part.index) return;
  str_set_insert(part.set, *lane);
}

void unpack_delta_into_n_unique(std::span<const uint8_t> packed, uint32_t width, uint64_t m, DeltaDistinctState& state) {
  unpack_delta_each(packed, width, m, state.running, state.min_step, [&](uint64_t value) { i64_set_insert(state.set, value); });
}

KernelResult<CellRef> n_unique_partition(uint64_t parts, CellRef column, uint64_t index) {
  const Cell* cell = column.get();
  const Kind kind = checked_kind(cell);
  if (kind == Kind::Bool && index != 0) return make_int_constant(0, 1);
  return count_result(distinct_of_kind(cell, kind, OnePartition{parts, index}, [&]() -> KernelResult<uint64_t> {
    StrSet set;
    NUniquePart part{parts, index, set};
    PartitionStrTarget target{part};
    visit_str_column(cell, target);
    return set.size();
  }));
}

KernelResult<CellRef> n_unique_column(const Cell* column) {
  const uint64_t workers = effective_worker_count();
  if (workers >= 2 && column->lanes >= runtime().parallel_row_threshold) return n_unique_parallel(column, workers);
  if (column->lanes == 0) return make_int_constant(0, 1);
  const Kind kind = checked_kind(column);
  return count_result(distinct_of_kind(column, kind, EveryValue{}, [&]() -> KernelResult<uint64_t> {
    StrSet set;
    StrSetTarget target{set};
    visit_str_column(column, target);
    return set.size();
  }));
}

// --- Correlation ---------------------------------------------------------------------------------

NumericBlockReader::NumericBlockReader(Kind kind, const Cell* column) : kind_(kind) {
  if (column->lanes != 0) split_vector_blocks(column, blocks_);
}

KernelResult<NumericBlockReader> NumericBlockReader::open(const Cell* column) {
  const Kind kind = checked_kind(column);
  if (!is_numeric(kind)) return KernelError::type();
  return NumericBlockReader(kind, column);
}

NumericBlockReader::Lane NumericBlockReader::next() {
  if (block_ >= blocks_.size()) return {Status::End, 0.0};
  const Block& block = blocks_[block_];
  if (row_ == 0) {
    const FloatLanes lanes = numeric_block_lanes(kind_, block, scratch_);
    if (lanes.count < block.lanes) stop_index_out_of_bounds(lanes.count, block.lanes);
    values_ = lanes.bytes;
    mask_ = lanes.mask;
  }
  const FloatLanes lanes{values_, block.lanes, mask_};
  const Lane lane{lanes.valid(row_) ? Status::Valid : Status::Null, lanes.at(row_)};
  if (++row_ == block.lanes) {
    ++block_;
    row_ = 0;
  }
  return lane;
}

KernelResult<CellRef> corr_columns(const Cell* first, const Cell* second) {
  if (first->lanes != second->lanes) return KernelError::shape();
  KernelResult<NumericBlockReader> xs = NumericBlockReader::open(first);
  if (!xs.ok()) return std::move(xs).error();
  KernelResult<NumericBlockReader> ys = NumericBlockReader::open(second);
  if (!ys.ok()) return std::move(ys).error();
  double n = 0.0, sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (;;) {
    const NumericBlockReader::Lane x = xs.value().next();
    const NumericBlockReader::Lane y = ys.value().next();
    if (x.status == NumericBlockReader::Status::End || y.status == NumericBlockReader::Status::End) break;
    if (x.status != NumericBlockReader::Status::Valid || y.status != NumericBlockReader::Status::Valid) continue;
    n += 1.0;
    sx += x.value;
    sy += y.value;
    sxy += y.value * x.value;
    sxx += x.value * x.value;
    syy += y.value * y.value;
  }
  if (n == 0.0) return null_float();
  const double c = sxy - (sx * sy) / n;
  const double vx = sxx - (sx * sx) / n;
  const double vy = syy - (sy * sy) / n;
  return float_result(c / std::sqrt(vx * vy));
}

}  // namespace tarvik
