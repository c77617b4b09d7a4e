#include "encode_scalar.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <immintrin.h>

#include "bitpack.h"
#include "block_list.h"
#include "decode.h"
#include "blockpool.h"
#include "error.h"
#include "mask.h"
#include "runtime.h"
#include "stream_store.h"

namespace tarvik {
namespace {

constexpr const char* ASSERT_BLOCK = "lanes.len() <= BLOCK_LANES";
constexpr const char* ASSERT_OFFSETS = "!res.is_empty() && res.len() <= BLOCK_LANES";
constexpr const char* ASSERT_STEPS = "!res.is_empty() && res.len() < BLOCK_LANES";

// Writes a frame header and value_at(0) to value_at(count - 1) packed at `width` into a payload
// of the right size. Every byte of it is written, so the payload need not be cleared first.
// The header words and the width word of a frame, which its packed values follow.
void write_frame_header(uint8_t* payload, std::span<const uint64_t> header_words, uint32_t width) {
  for (uint64_t word : header_words) {
    std::memcpy(payload, &word, sizeof(word));
    payload += sizeof(word);
  }
  const uint64_t width_word = width;  // the seven bytes after the width are zero
  std::memcpy(payload, &width_word, sizeof(width_word));
}

template <class ValueAt>
void write_packed_frame(uint8_t* payload, std::span<const uint64_t> header_words, uint32_t width, size_t count,
                        ValueAt&& value_at) {
  write_frame_header(payload, header_words, width);
  if (width != 0) pack_bits_into(payload + (header_words.size() + 1) * sizeof(uint64_t), count, width, value_at);
}

// Smallest and largest of 32-bit values, and whether they never decrease: three reductions
// without an early exit, which run as vector code.
TARVIK_AVX2_CLONES OffsetRange range_of(std::span<const uint32_t> values) {
  const uint32_t* lanes = values.data();
  uint32_t smallest = lanes[0];
  uint32_t largest = lanes[0];
  uint32_t descents = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    smallest = std::min(smallest, lanes[i]);
    largest = std::max(largest, lanes[i]);
    descents |= lanes[i] < lanes[i - 1] ? 1u : 0u;
  }
  return OffsetRange{smallest, largest, descents == 0};
}

// The range of the lanes valid under a mask, never called sorted; none when no lane is valid.
std::optional<OffsetRange> valid_range_of(std::span<const uint32_t> values, const BlockMask& mask) {
  std::optional<OffsetRange> range;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!block_lane_valid(mask, i)) continue;
    if (!range) range = OffsetRange{values[i], values[i], false};
    range->smallest = std::min(range->smallest, values[i]);
    range->largest = std::max(range->largest, values[i]);
  }
  return range;
}

// A For cell of n lanes over the valid lanes' range, lane i packed as offset_at(i) from the range's
// smallest value; sorted only as the range says.
template <class OffsetAt>
CellRef for_cell(Kind kind, int64_t base, size_t n, const OffsetRange& range, const BlockMask& mask,
                 OffsetAt&& offset_at) {
  const uint32_t width = bit_width(range.largest - range.smallest);
  const uint64_t frame_base = static_cast<uint64_t>(base) + range.smallest;
  CellRef cell =
      new_cell_with_uncleared_payload(Kind::Int, Encoding::For, n, FRAME_HEADER_BYTES + packed_bytes(n, width), mask);
  // The offsets are made in one pass of their own, which runs as vector code, and packed 64 at a
  // time by the width's own loop.
  uint32_t offsets[BLOCK_LANES];
  for (size_t i = 0; i < n; ++i) offsets[i] = offset_at(i);
  const uint64_t header[] = {frame_base};
  write_frame_header(cell->payload, header, width);
  if (width != 0) pack_u32_into(cell->payload + (std::size(header) + 1) * sizeof(uint64_t), offsets, n, width);
  set_cell_stats(cell.get(), frame_base, static_cast<uint64_t>(base) + range.largest);
  if (range.sorted) cell->attrs |= SORTED;
  if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
  return cell;
}

}  // namespace

namespace {

CellRef cell_with_payload(Kind kind, Encoding encoding, uint64_t lanes, size_t body_bytes, BlockMask mask,
                          bool cleared) {
  if (mask) check_mask_len(*mask);
  CellRef cell = CellRef::adopt(alloc_cell(kind, encoding, lanes));
  const uint64_t bytes = body_bytes + (mask ? MASK_BYTES : 0);
  if (cleared) {
    alloc_payload(cell.get(), bytes);
  } else {
    alloc_payload_uncleared(cell.get(), bytes);
  }
  if (mask) {
    std::memcpy(cell->payload + body_bytes, mask->data(), MASK_BYTES);
    cell->attrs |= HAS_NULLS;
  }
  return cell;
}

}  // namespace

CellRef new_cell_with_payload(Kind kind, Encoding encoding, uint64_t lanes, size_t body_bytes, BlockMask mask) {
  return cell_with_payload(kind, encoding, lanes, body_bytes, mask, true);
}

CellRef new_cell_with_uncleared_payload(Kind kind, Encoding encoding, uint64_t lanes, size_t body_bytes,
                                        BlockMask mask) {
  return cell_with_payload(kind, encoding, lanes, body_bytes, mask, false);
}

CellRef encode_bool_bits(std::span<const uint8_t> lanes, BlockMask mask) {
  if (lanes.size() > BLOCK_LANES) stop_assert(ASSERT_BLOCK);
  uint8_t bits[BOOL_BITS_BYTES] = {};
  pack_lane_bytes(lanes.data(), lanes.size(), bits);
  return encode_bool_bits_packed(bits, lanes.size(), mask);
}

CellRef encode_bool_bits_packed(const uint8_t* bits, size_t n, BlockMask mask) {
  if (n > BLOCK_LANES) stop_assert(ASSERT_BLOCK);
  mask = normalize_block_mask(mask, n);
  if (!mask && n == BLOCK_LANES) {
    // A full block without nulls is its bits as they stand: one copy, nothing cleared first.
    return CellRef::adopt(make_cell_from_payload(Kind::Bool, Encoding::BoolBits, n, {bits, BOOL_BITS_BYTES}));
  }
  CellRef cell = new_cell_with_payload(Kind::Bool, Encoding::BoolBits, n, BOOL_BITS_BYTES, mask);
  // The bits past n stay 0, and so does a null lane's bit whatever the input held.
  if (!mask) {
    copy_bits(bits, 0, n, cell->payload);
    return cell;
  }
  for (size_t done = 0; done < n; done += 64) {
    const auto count = static_cast<unsigned>(std::min<size_t>(64, n - done));
    const uint64_t word = load_bits(bits, done, count) & load_bits(mask->data(), done, count);
    std::memcpy(cell->payload + done / 8, &word, (count + 7) / 8);
  }
  return cell;
}

namespace {

// Runs of at least this many whole Bool blocks (512 KiB of bits) are copied into their payloads past
// the caches: a run this long has left them by the time anything reads it, and payload lines that
// are written whole then need not be fetched from memory first.
constexpr size_t STREAMED_BOOL_BLOCKS_MIN = 2048;

// Copies a whole block's bits into a payload (aligned to SMALL_BLOCK_ALIGN).
void copy_bool_block(uint8_t* payload, const uint8_t* bits, bool streamed) {
  if (streamed) {
    stream_copy(payload, bits, BOOL_BITS_BYTES);
  } else {
    std::memcpy(payload, bits, BOOL_BITS_BYTES);
  }
}

}  // namespace

void append_bool_whole_blocks(BlockList& list, const uint8_t* bits, size_t count) {
  // Blocks go in chunks: first which of them are one value, then the cells of the others all at
  // once, then their bits copied in.
  constexpr size_t CHUNK = 64;
  const bool streamed = count >= STREAMED_BOOL_BLOCKS_MIN;
  for (size_t done = 0; done < count; done += CHUNK) {
    const size_t chunk = std::min(CHUNK, count - done);
    const uint8_t* chunk_bits = bits + done * BOOL_BITS_BYTES;
    bool one_value[CHUNK];
    size_t mixed = 0;
    for (size_t block = 0; block < chunk; ++block) {
      // Every bit equal, tested without an early exit (vector code).
      uint64_t any_set = 0;
      uint64_t all_set = ~uint64_t{0};
      for (size_t byte = 0; byte < BOOL_BITS_BYTES; byte += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, chunk_bits + block * BOOL_BITS_BYTES + byte, sizeof(word));
        any_set |= word;
        all_set &= word;
      }
      one_value[block] = any_set == 0 || all_set == ~uint64_t{0};
      mixed += !one_value[block];
    }
    // The cells made and not yet in the list, released if a Constant cannot be made.
    struct Unplaced {
      Cell* cells[CHUNK];
      size_t next = 0;
      size_t end = 0;
      ~Unplaced() {
        for (; next < end; ++next) release_cell(cells[next]);
      }
    } made;
    alloc_cells_with_payloads(Kind::Bool, Encoding::BoolBits, BLOCK_LANES, BOOL_BITS_BYTES, {made.cells, mixed});
    made.end = mixed;
    for (size_t block = 0; block < chunk; ++block) {
      const uint8_t* block_bits = chunk_bits + block * BOOL_BITS_BYTES;
      if (one_value[block]) {
        list.cells.push_back(encode_bool_constant_packed(block_bits, BLOCK_LANES, std::nullopt));
      } else {
        Cell* cell = made.cells[made.next++];
        copy_bool_block(cell->payload, block_bits, streamed);
        list.cells.push_back(CellRef::adopt(cell));
      }
      list.total_lanes += BLOCK_LANES;
    }
  }
  // Streamed writes reach memory in order before the cells are handed on.
  if (streamed) stream_fence();
}

namespace {

struct FloatLaneStats {
  double minimum;
  double maximum;
  bool sorted;
};

// The ends and order of null-free lanes, two lanes a step: none when a lane is NaN, or when an end
// is zero, where the lane-by-lane pass keeps the first of +0.0 and -0.0 and the paired one would not.
std::optional<FloatLaneStats> float_lane_stats(std::span<const double> lanes) noexcept {
  const double* values = lanes.data();
  const size_t n = lanes.size();
  __m128d low = _mm_set1_pd(values[0]);
  __m128d high = low;
  __m128d unordered = _mm_setzero_pd();
  __m128d descents = _mm_setzero_pd();
  size_t lane = 0;
  for (; lane + 3 <= n; lane += 2) {
    const __m128d here = _mm_loadu_pd(values + lane);
    const __m128d next = _mm_loadu_pd(values + lane + 1);
    low = _mm_min_pd(low, here);
    high = _mm_max_pd(high, here);
    unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(here, here));
    descents = _mm_or_pd(descents, _mm_cmplt_pd(next, here));
  }
  if (_mm_movemask_pd(unordered) != 0) return std::nullopt;
  bool sorted = _mm_movemask_pd(descents) == 0;
  double minimum = std::min(_mm_cvtsd_f64(low), _mm_cvtsd_f64(_mm_unpackhi_pd(low, low)));
  double maximum = std::max(_mm_cvtsd_f64(high), _mm_cvtsd_f64(_mm_unpackhi_pd(high, high)));
  for (; lane < n; ++lane) {
    const double value = values[lane];
    if (std::isnan(value)) return std::nullopt;
    minimum = std::min(minimum, value);
    maximum = std::max(maximum, value);
    if (lane > 0) sorted = sorted && value >= values[lane - 1];
  }
  if (minimum == 0.0 || maximum == 0.0) return std::nullopt;
  return FloatLaneStats{minimum, maximum, sorted};
}

// The ends of the valid lanes under a mask, two lanes a step, for a block whose valid lanes are
// not in order: none when a valid lane is NaN, when no lane is valid or an end is zero (the
// lane-by-lane pass keeps the first of +0.0 and -0.0), or when no two neighbouring lanes, both
// valid, descend, as only the lane-by-lane pass can then settle the order of the valid lanes.
std::optional<FloatLaneStats> masked_float_lane_stats(std::span<const double> lanes, std::span<const uint8_t> mask) noexcept {
  const double* values = lanes.data();
  const size_t n = lanes.size();
  if (n < 3) return std::nullopt;
  // The mask with two zero bytes after it, so that three bits from any even lane are one load.
  std::array<uint8_t, MASK_BYTES + 2> bits{};
  std::memcpy(bits.data(), mask.data(), std::min(mask.size(), (n + 7) / 8));
  const auto bits_at = [&bits](size_t lane) noexcept {
    uint16_t word;
    std::memcpy(&word, bits.data() + lane / 8, sizeof word);
    return static_cast<unsigned>(word >> (lane % 8));
  };
  // Two lanes' validity as all-ones lanes, lane 0 from bit 0.
  const __m128d pair_masks[4] = {_mm_castsi128_pd(_mm_set_epi64x(0, 0)), _mm_castsi128_pd(_mm_set_epi64x(0, -1)),
                                 _mm_castsi128_pd(_mm_set_epi64x(-1, 0)), _mm_castsi128_pd(_mm_set_epi64x(-1, -1))};
  const __m128d positive = _mm_set1_pd(std::numeric_limits<double>::infinity());
  const __m128d negative = _mm_set1_pd(-std::numeric_limits<double>::infinity());
  __m128d low = positive;
  __m128d high = negative;
  __m128d unordered = _mm_setzero_pd();
  __m128d descents = _mm_setzero_pd();
  size_t lane = 0;
  for (; lane + 3 <= n; lane += 2) {
    const unsigned three = bits_at(lane);
    const __m128d valid = pair_masks[three & 3];
    const __m128d both = pair_masks[three & (three >> 1) & 3];  // lanes (i, i + 1) both valid
    const __m128d here = _mm_loadu_pd(values + lane);
    const __m128d next = _mm_loadu_pd(values + lane + 1);
    const __m128d nan = _mm_cmpunord_pd(here, here);
    unordered = _mm_or_pd(unordered, _mm_and_pd(valid, nan));
    const __m128d counted = _mm_andnot_pd(nan, valid);
    low = _mm_min_pd(low, _mm_or_pd(_mm_and_pd(counted, here), _mm_andnot_pd(counted, positive)));
    high = _mm_max_pd(high, _mm_or_pd(_mm_and_pd(counted, here), _mm_andnot_pd(counted, negative)));
    descents = _mm_or_pd(descents, _mm_and_pd(both, _mm_cmplt_pd(next, here)));
  }
  if (_mm_movemask_pd(unordered) != 0) return std::nullopt;
  bool descent = _mm_movemask_pd(descents) != 0;
  double minimum = std::min(_mm_cvtsd_f64(low), _mm_cvtsd_f64(_mm_unpackhi_pd(low, low)));
  double maximum = std::max(_mm_cvtsd_f64(high), _mm_cvtsd_f64(_mm_unpackhi_pd(high, high)));
  bool any = _mm_movemask_pd(_mm_cmple_pd(low, high)) != 0;
  for (; lane < n; ++lane) {
    if ((bits_at(lane) & 1) == 0) continue;
    const double value = values[lane];
    if (std::isnan(value)) return std::nullopt;
    minimum = std::min(minimum, value);
    maximum = std::max(maximum, value);
    any = true;
    descent = descent || ((bits_at(lane - 1) & 1) != 0 && value < values[lane - 1]);
  }
  if (!any || !descent || minimum == 0.0 || maximum == 0.0) return std::nullopt;
  return FloatLaneStats{minimum, maximum, false};
}

// The null fillers and statistics of a Float Plain cell whose payload holds `lanes` (which may be
// that payload) under a normalised mask.
void finish_plain_floats(Cell* cell, std::span<const double> lanes, BlockMask mask) {
  const size_t n = lanes.size();
  if (!mask && n > 0) {
    if (std::optional<FloatLaneStats> stats = float_lane_stats(lanes)) {
      set_cell_stats(cell, std::bit_cast<uint64_t>(stats->minimum), std::bit_cast<uint64_t>(stats->maximum));
      if (stats->sorted) cell->attrs |= SORTED;
      return;
    }
    // A NaN, or an end at zero, whose sign the lane-by-lane pass below settles.
  }
  if (mask && n > 0) {
    if (std::optional<FloatLaneStats> stats = masked_float_lane_stats(lanes, *mask)) {
      // The filler is the smallest valid value, 0.0 when that is not finite.
      const double fill = std::isfinite(stats->minimum) ? stats->minimum : 0.0;
      for_each_null_lane(mask, n, [&](size_t lane) {
        std::memcpy(cell->payload + lane * sizeof(double), &fill, sizeof(double));
      });
      set_cell_stats(cell, std::bit_cast<uint64_t>(stats->minimum), std::bit_cast<uint64_t>(stats->maximum));
      return;
    }
  }
  if (mask) {
    // The filler keeps null lanes inside the valid range, so they never widen a later reading of it.
    double fill = std::numeric_limits<double>::infinity();
    for (size_t lane = 0; lane < n; ++lane) {
      if (block_lane_valid(mask, lane) && !std::isnan(lanes[lane])) fill = std::min(fill, lanes[lane]);
    }
    if (!std::isfinite(fill)) fill = 0.0;
    for (size_t lane = 0; lane < n; ++lane) {
      if (!block_lane_valid(mask, lane)) std::memcpy(cell->payload + lane * sizeof(double), &fill, sizeof(double));
    }
  }

  // Statistics: none when no lane is valid or a valid lane is NaN (NaN has no place in the order).
  bool any = false;
  bool sorted = true;
  double minimum = 0.0, maximum = 0.0, previous = 0.0;
  for (size_t lane = 0; lane < n; ++lane) {
    if (!block_lane_valid(mask, lane)) continue;
    const double value = lanes[lane];
    if (std::isnan(value)) return;
    if (!any) {
      minimum = maximum = value;
      any = true;
    } else {
      minimum = std::min(minimum, value);
      maximum = std::max(maximum, value);
      sorted = sorted && value >= previous;
    }
    previous = value;
  }
  if (any) {
    set_cell_stats(cell, std::bit_cast<uint64_t>(minimum), std::bit_cast<uint64_t>(maximum));
    if (sorted) cell->attrs |= SORTED;
  }
}

}  // namespace

CellRef encode_float_plain(std::span<const double> lanes, BlockMask mask) {
  if (lanes.size() > BLOCK_LANES) stop_assert(ASSERT_BLOCK);
  const size_t n = lanes.size();
  mask = normalize_block_mask(mask, n);
  CellRef cell = new_cell_with_uncleared_payload(Kind::Float, Encoding::Plain, n, n * sizeof(double), mask);
  if (n > 0) std::memcpy(cell->payload, lanes.data(), n * sizeof(double));
  finish_plain_floats(cell.get(), lanes, mask);
  return cell;
}

CellRef new_float_lanes_cell(uint64_t n) {
  if (n == 0 || n > BLOCK_LANES) stop_assert(ASSERT_BLOCK);
  return new_cell_with_uncleared_payload(Kind::Float, Encoding::Plain, n, n * sizeof(double), std::nullopt);
}

CellRef finish_float_lanes_cell(CellRef cell, BlockMask mask) {
  const std::span<const double> lanes(reinterpret_cast<const double*>(cell->payload), cell->lanes);
  mask = normalize_block_mask(mask, lanes.size());
  // A mask goes after the lanes in a payload made for them alone: such a block is made anew.
  if (mask) return encode_float_block(lanes, mask);
  if (CellRef constant = encode_float_constant(lanes, std::nullopt)) return constant;
  finish_plain_floats(cell.get(), lanes, std::nullopt);
  return cell;
}

CellRef encode_for_from_u32(Kind kind, int64_t base, std::span<const uint32_t> values, BlockMask mask) {
  if (values.empty() || values.size() > BLOCK_LANES) stop_assert(ASSERT_OFFSETS);
  mask = normalize_block_mask(mask, values.size());
  const std::optional<OffsetRange> found = mask ? valid_range_of(values, mask) : range_of(values);
  if (!found) return {};
  const OffsetRange range = *found;
  if (!mask) return for_cell(kind, base, values.size(), range, mask, [&](size_t i) { return values[i] - range.smallest; });
  // A null lane's offset is 0: it holds the smallest valid value.
  return for_cell(kind, base, values.size(), range, mask, [&](size_t i) {
    return block_lane_valid(mask, i) ? values[i] - range.smallest : 0u;
  });
}

CellRef encode_for_from_u32_in_range(Kind kind, int64_t base, std::span<const uint32_t> values, OffsetRange range,
                                     BlockMask mask) {
  if (values.empty() || values.size() > BLOCK_LANES) stop_assert(ASSERT_OFFSETS);
  TARVIK_ASSERT(range.smallest <= range.largest);
  mask = normalize_block_mask(mask, values.size());
  if (mask) range.sorted = false;
  return for_cell(kind, base, values.size(), range, mask, [&](size_t i) { return values[i] - range.smallest; });
}

CellRef encode_for_from_ints_in_range(Kind kind, std::span<const int64_t> lanes, int64_t smallest, uint32_t span,
                                      bool sorted, BlockMask mask) {
  if (lanes.empty() || lanes.size() > BLOCK_LANES) stop_assert(ASSERT_OFFSETS);
  mask = normalize_block_mask(mask, lanes.size());
  const auto base = static_cast<uint64_t>(smallest);
  const auto distance = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint64_t>(lanes[i]) - base); };
  if (!mask) return for_cell(kind, smallest, lanes.size(), OffsetRange{0, span, sorted}, mask, distance);
  return for_cell(kind, smallest, lanes.size(), OffsetRange{0, span, false}, mask, [&](size_t i) {
    return block_lane_valid(mask, i) ? distance(i) : 0u;
  });
}

CellRef encode_delta_from_prefix(Kind kind, int64_t first, int64_t step_bias, std::span<const uint32_t> steps) {
  if (steps.empty() || steps.size() >= BLOCK_LANES) stop_assert(ASSERT_STEPS);
  const OffsetRange range = range_of(steps);
  const uint32_t width = bit_width(range.largest - range.smallest);
  const uint64_t minimum_step = static_cast<uint64_t>(step_bias) + range.smallest;
  CellRef cell = new_cell_with_uncleared_payload(Kind::Int, Encoding::Delta, steps.size() + 1,
                                                 DELTA_HEADER_BYTES + packed_bytes(steps.size(), width), std::nullopt);
  const uint64_t header[] = {static_cast<uint64_t>(first), minimum_step};
  write_packed_frame(cell->payload, header, width, steps.size(), [&](size_t i) { return steps[i] - range.smallest; });

  // Statistics from the lanes themselves: the running value may wrap, so its ends are not its range.
  int64_t value = first, minimum = first, maximum = first;
  bool sorted = true;
  for (uint32_t step : steps) {
    const auto next = static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(step_bias) + step);
    minimum = std::min(minimum, next);
    maximum = std::max(maximum, next);
    sorted = sorted && next >= value;
    value = next;
  }
  set_cell_stats(cell.get(), static_cast<uint64_t>(minimum), static_cast<uint64_t>(maximum));
  if (sorted) cell->attrs |= SORTED;
  if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
  return cell;
}

}  // namespace tarvik
