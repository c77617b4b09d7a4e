/*
 * Turns the lanes of one block into cells, one encoder for each layout. A typical encoder first
 * lets normalize_block_mask drop a mask without nulls, then tests the lanes against its layout,
 * builds the payload and adds statistics. A block that does not fit comes back as an empty
 * reference, which choose_int_encoding relies on when it tries one integer encoder after another.
 * Statistics come from the caller's lanes and mask, so placeholder values stored for null lanes do
 * not reach them.
 */
#include "encode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "bitpack.h"
#include "blockpool.h"
#include "decode.h"
#include "error.h"
#include "mask.h"
#include "runtime.h"

namespace tarvik {
namespace {

constexpr const char* ASSERT_BLOCK = "lanes.len() <= BLOCK_LANES";
constexpr const char* ASSERT_NONEMPTY_BLOCK = "!lanes.is_empty() && lanes.len() <= BLOCK_LANES";
constexpr const char* ASSERT_NULL_MIN = "n >= 1";
constexpr const char* ASSERT_NULL_MAX = "n <= BLOCK_LANES";
constexpr const char* ASSERT_MAKER_LEN = "len >= 1";

uint64_t bits_of(int64_t value) { return static_cast<uint64_t>(value); }

// Wrapping arithmetic: C++ signed overflow is undefined, so it runs on the unsigned bits.
int64_t wrapping_add(int64_t a, int64_t b) { return static_cast<int64_t>(bits_of(a) + bits_of(b)); }
int64_t wrapping_mul(int64_t a, int64_t b) { return static_cast<int64_t>(bits_of(a) * bits_of(b)); }

template <class T>
void append_pod(BlockVector<uint8_t>& out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

std::span<const uint8_t> as_bytes(std::span<const int64_t> values) {
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()};
}

// A frame-of-reference header (the value words, the width byte, seven zero bytes) followed by the
// offsets packed at that width.
BlockVector<uint8_t> packed_frame(std::span<const int64_t> header_words, uint32_t width,
                                  std::span<const uint64_t> offsets) {
  const BlockVector<uint8_t> packed = pack_bits(offsets, width);
  BlockVector<uint8_t> payload;
  payload.reserve(8 * header_words.size() + 8 + packed.size());
  for (int64_t word : header_words) append_pod(payload, word);
  payload.push_back(static_cast<uint8_t>(width));
  // The padding fills the width byte up to a whole word, so the packed offsets start at a multiple
  // of 8 bytes: 16 after one header word, 24 after two.
  payload.insert(payload.end(), 7, 0);
  payload.insert(payload.end(), packed.begin(), packed.end());
  return payload;
}

// The first valid lane, then the valid lanes in order: whether every one is equal to the first
// under `equal`. Returns the index of the first valid lane (n when there is none), or nothing
// when two valid lanes differ.
template <class T, class Equal>
std::optional<size_t> find_constant(std::span<const T> lanes, const BlockMask& mask, Equal equal) {
  size_t first = 0;
  while (first < lanes.size() && !block_lane_valid(mask, first)) ++first;
  // When no lane is valid, first equals lanes.size(), so this loop does not run and lanes[first]
  // is not read.
  for (size_t lane = first + 1; lane < lanes.size(); ++lane) {
    if (block_lane_valid(mask, lane) && !equal(lanes[lane], lanes[first])) return std::nullopt;
  }
  return first;
}

// The Constant cell of a detected block: the payload (Str bytes, or nothing) and the retained
// mask, and the inline value.
CellRef make_constant_cell(Kind kind, uint64_t lanes, std::span<const uint8_t> bytes, uint64_t value,
                           const BlockMask& mask) {
  // A constant without bytes or mask has no payload at all, not an empty allocation.
  CellRef cell = CellRef::adopt(bytes.empty() && !mask
                                    ? alloc_cell(kind, Encoding::Constant, lanes)
                                    : make_cell_from_payload(kind, Encoding::Constant, lanes, bytes, mask));
  // The meaning depends on the kind: the byte length for Str, the value's own bits for Int and
  // Float, the lane's value for Bool.
  cell->inline_words[0] = value;
  return cell;
}

void require_block(std::span<const int64_t> lanes) {
  if (lanes.size() > BLOCK_LANES) stop_assert(ASSERT_BLOCK);
}
void require_nonempty_block(std::span<const int64_t> lanes) {
  if (lanes.empty() || lanes.size() > BLOCK_LANES) stop_assert(ASSERT_NONEMPTY_BLOCK);
}

}  // namespace

// After this call a mask that is still present means at least one null lane, so the encoders can
// read !mask as no nulls. Normalizing twice gives the same answer, so encoders may call each other
// freely.
BlockMask normalize_block_mask(BlockMask mask, size_t n) {
  // count_valid stops with the slice-bounds message when the mask is shorter than ceil(n / 8).
  if (!mask || count_valid(*mask, n) == n) return std::nullopt;
  return mask;
}

// --- Lanes, ranges and statistics ------------------------------------------------------------------

namespace {

// The range of n >= 1 lanes, all valid. Every encoder runs it over each block it writes, so it is
// written as three reductions without an early exit, which the compiler turns into vector code.
template <class T>
[[gnu::always_inline]] inline LaneRange<T> all_valid_range(const T* lanes, size_t n) {
  T minimum = lanes[0];
  T maximum = lanes[0];
  uint64_t descents = 0;
  for (size_t lane = 1; lane < n; ++lane) {
    minimum = std::min(minimum, lanes[lane]);
    maximum = std::max(maximum, lanes[lane]);
    // A descent is recorded, not acted on, to keep the loop free of exits. Equal neighbours are no
    // descent: 3, 3, 5 is sorted, 3, 5, 4 is not.
    descents |= lanes[lane] < lanes[lane - 1] ? 1 : 0;
  }
  return {minimum, maximum, descents == 0};
}

// Baseline x86-64 has no 64-bit vector compare; on processors with one the 256-bit clone runs.
TARVIK_AVX2_CLONES LaneRange<int64_t> all_valid_range_signed(const int64_t* lanes, size_t n) {
  return all_valid_range(lanes, n);
}
// Separate from the signed version because the order differs: a word with its top bit set ranks
// high here but is negative as int64_t.
TARVIK_AVX2_CLONES LaneRange<uint64_t> all_valid_range_unsigned(const uint64_t* lanes, size_t n) {
  return all_valid_range(lanes, n);
}

}  // namespace

TARVIK_AVX2_CLONES uint32_t largest_u32_lane(std::span<const uint32_t> lanes) noexcept {
  uint32_t largest = 0;
  for (const uint32_t lane : lanes) largest = std::max(largest, lane);
  return largest;
}

// Without a mask the vector loops do the work; with one, null lanes are replaced by neutral
// values. Lanes 5, null, 7 give minimum 5, maximum 7 and sorted, whatever value the null lane
// stores.
template <class T>
std::optional<LaneRange<T>> valid_lane_range(std::span<const T> lanes, const BlockMask& mask) {
  if (!mask) {
    // The loops below seed their extremes from lane 0, so an empty block has to leave here.
    if (lanes.empty()) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
      return all_valid_range_signed(lanes.data(), lanes.size());
    } else {
      return all_valid_range_unsigned(lanes.data(), lanes.size());
    }
  }
  // A word of the mask at a time; a null lane leaves the running values as they are.
  constexpr T LOWEST = std::numeric_limits<T>::min();
  constexpr T HIGHEST = std::numeric_limits<T>::max();
  // The extremes start reversed, so the first valid lane replaces both, and previous starts at the
  // lowest value, so that lane cannot count as a descent.
  LaneRange<T> range{HIGHEST, LOWEST, true};
  T previous = LOWEST;
  bool any_valid = false;
  for (size_t word = 0; word < (lanes.size() + 63) / 64; ++word) {
    const uint64_t bits = block_valid_word(mask, word, lanes.size());
    const size_t first = 64 * word;
    const size_t count = std::min<size_t>(64, lanes.size() - first);
    for (size_t offset = 0; offset < count; ++offset) {
      const bool valid = (bits >> offset & 1) != 0;
      const T value = lanes[first + offset];
      range.minimum = std::min(range.minimum, valid ? value : HIGHEST);
      range.maximum = std::max(range.maximum, valid ? value : LOWEST);
      // Must run before previous is updated, or each valid lane would be compared with itself.
      // Since previous skips nulls, a lane is compared with the last valid one, however far back.
      range.sorted = range.sorted && (!valid || value >= previous);
      previous = valid ? value : previous;
    }
    any_valid = any_valid || bits != 0;
  }
  if (!any_valid) return std::nullopt;
  return range;
}

// The template body lives in this source file, so other sources can link only against the types
// instantiated here.
template std::optional<LaneRange<int64_t>> valid_lane_range(std::span<const int64_t>, const BlockMask&);
template std::optional<LaneRange<uint64_t>> valid_lane_range(std::span<const uint64_t>, const BlockMask&);

void set_cell_stats(Cell* cell, uint64_t minimum, uint64_t maximum) {
  cell->inline_words[2] = minimum;
  cell->inline_words[3] = maximum;
  cell->attrs |= HAS_STATS;
}

// --- Constant and sequence cells -----------------------------------------------------------------

CellRef make_null_constant(Kind kind, uint64_t n) {
  if (n < 1) stop_assert(ASSERT_NULL_MIN);
  if (n > BLOCK_LANES) stop_assert(ASSERT_NULL_MAX);
  CellRef cell = CellRef::adopt(alloc_cell(kind, Encoding::Constant, n));
  alloc_payload(cell.get(), MASK_BYTES);  // zeroed: every lane null
  cell->attrs |= HAS_NULLS;
  return cell;
}

CellRef make_int_constant(int64_t value, uint64_t n) {
  if (n < 1) stop_assert(ASSERT_MAKER_LEN);
  CellRef cell = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Constant, n));
  cell->inline_words[0] = bits_of(value);
  set_cell_stats(cell.get(), bits_of(value), bits_of(value));
  cell->attrs |= SORTED;
  return cell;
}

CellRef make_float_constant(uint64_t n, double value) {
  if (n < 1) stop_assert(ASSERT_MAKER_LEN);
  // One lane is encoded and the count widened afterwards. That works because a Constant without
  // bytes and mask has no payload whose size depends on the lanes.
  CellRef cell = encode_float_constant(std::span<const double>(&value, 1), std::nullopt);
  cell->lanes = n;
  return cell;
}

CellRef make_bool_constant(bool value, uint64_t n) {
  if (n < 1) stop_assert(ASSERT_MAKER_LEN);
  const uint8_t lane = value ? 1 : 0;
  CellRef cell = encode_bool_constant(std::span<const uint8_t>(&lane, 1), std::nullopt);
  cell->lanes = n;
  return cell;
}

CellRef make_sequence_cell(int64_t start, int64_t step, uint64_t n) {
  if (n < 1) stop_assert(ASSERT_MAKER_LEN);
  // With start = 10, step = -3 and n = 4, last is 10 - 3 * 3 = 1, so the statistics are 1 and 10.
  // A progression that stays within int64_t has its extremes at its two ends.
  const int64_t last = wrapping_add(start, wrapping_mul(step, static_cast<int64_t>(n - 1)));
  CellRef cell = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Sequence, n));
  cell->inline_words[0] = bits_of(start);
  cell->inline_words[1] = bits_of(step);
  set_cell_stats(cell.get(), bits_of(std::min(start, last)), bits_of(std::max(start, last)));
  if (step >= 0) cell->attrs |= SORTED;
  return cell;
}

CellRef encode_float_constant(std::span<const double> lanes, BlockMask mask) {
  mask = normalize_block_mask(mask, lanes.size());
  // Comparing bits keeps 0.0 and -0.0 apart, and lets NaN lanes with the same bits form a
  // constant, which == would refuse.
  const auto first = find_constant(lanes, mask, [](double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  });
  if (!first) return {};
  const bool any_valid = *first < lanes.size();
  const double value = any_valid ? lanes[*first] : 0.0;
  CellRef cell = make_constant_cell(Kind::Float, lanes.size(), {}, std::bit_cast<uint64_t>(value), mask);
  // False only when every lane is null: the stored 0.0 is then a placeholder and must not become a
  // statistic. An empty block has no mask left and passes.
  if (!mask || any_valid) {
    cell->attrs |= SORTED;
    // A NaN has no place in the numeric order, so it cannot serve as a minimum or maximum.
    if (!std::isnan(value)) set_cell_stats(cell.get(), std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(value));
  }
  return cell;
}

CellRef encode_str_constant(std::span<const std::string_view> lanes, BlockMask mask) {
  mask = normalize_block_mask(mask, lanes.size());
  const auto first = find_constant(lanes, mask, [](std::string_view a, std::string_view b) { return a == b; });
  if (!first) return {};
  const bool any_valid = *first < lanes.size();
  const std::string_view value = any_valid ? lanes[*first] : std::string_view();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  CellRef cell = make_constant_cell(Kind::Str, lanes.size(), bytes, value.size(), mask);
  if (!mask || any_valid) {
    cell->attrs |= SORTED;
    // Statistics of a Str cell are packed words, so a string that pack_short_str declines leaves
    // the cell with SORTED but no minimum or maximum.
    if (std::optional<uint64_t> word = pack_short_str(value)) set_cell_stats(cell.get(), *word, *word);
  }
  return cell;
}

CellRef encode_bool_constant(std::span<const uint8_t> lanes, BlockMask mask) {
  mask = normalize_block_mask(mask, lanes.size());
  const auto first = find_constant(lanes, mask, [](uint8_t a, uint8_t b) { return a == b; });
  if (!first) return {};
  const uint8_t value = *first < lanes.size() ? lanes[*first] : 0;
  return make_constant_cell(Kind::Bool, lanes.size(), {}, value, mask);
}

CellRef encode_bool_constant_packed(const uint8_t* bits, size_t n, BlockMask mask) {
  mask = normalize_block_mask(mask, n);
  uint64_t any_true = 0;
  uint64_t any_false = 0;
  const uint8_t* valid_bits = mask ? mask->data() : nullptr;
  for (size_t done = 0; done < n; done += 64) {
    const auto count = static_cast<unsigned>(std::min<size_t>(64, n - done));
    // count runs from 1 to 64, so the shift stays between 0 and 63, where it is defined. For n =
    // 70 the second round has count = 6 and a valid word of 0x3F.
    const uint64_t valid = valid_bits != nullptr ? load_bits(valid_bits, done, count) : ~uint64_t{0} >> (64 - count);
    const uint64_t word = load_bits(bits, done, count);
    any_true |= word & valid;
    // Inverting turns each zero into a one, including those of null lanes, so the AND with valid
    // is what keeps them from passing for false.
    any_false |= ~word & valid;
    if (any_true != 0 && any_false != 0) return {};
  }
  return make_constant_cell(Kind::Bool, n, {}, any_true != 0 ? 1 : 0, mask);
}

// --- Integer blocks ------------------------------------------------------------------------------

void set_int_stats(Cell* cell, std::span<const int64_t> lanes, BlockMask mask) {
  set_range_stats(cell, valid_lane_range(lanes, mask));
}

// Nulls do not break a constant: 7, null, 7 stores 7 with minimum and maximum 7. An all-null block
// stores 0 and gets no statistics.
CellRef encode_int_constant(std::span<const int64_t> lanes, BlockMask mask) {
  mask = normalize_block_mask(mask, lanes.size());
  const auto first = find_constant(lanes, mask, [](int64_t a, int64_t b) { return a == b; });
  if (!first) return {};
  const bool any_valid = *first < lanes.size();
  const int64_t value = any_valid ? lanes[*first] : 0;
  CellRef cell = make_constant_cell(Kind::Int, lanes.size(), {}, bits_of(value), mask);
  if (!mask || any_valid) {
    set_cell_stats(cell.get(), bits_of(value), bits_of(value));
    cell->attrs |= SORTED;
  }
  return cell;
}

CellRef encode_int_sequence(std::span<const int64_t> lanes, BlockMask mask) {
  // A Sequence cell built here carries no mask, so a block with a null is declined, and two lanes
  // are needed to read a step at all.
  if (lanes.size() < 2 || normalize_block_mask(mask, lanes.size())) return {};
  int64_t step;
  if (__builtin_sub_overflow(lanes[1], lanes[0], &step)) return {};
  // Wrapping differences with the overflow told by the signs, in runs without an early exit, so
  // that the compiler can vectorise the test; a block that is no sequence leaves after one run.
  constexpr size_t RUN = 256;
  // Starts at lane 2 because lanes 0 and 1 defined the step.
  for (size_t start = 2; start < lanes.size(); start += RUN) {
    const size_t end = std::min(lanes.size(), start + RUN);
    uint64_t broken = 0;
    for (size_t lane = start; lane < end; ++lane) {
      const auto current = static_cast<uint64_t>(lanes[lane]);
      const auto previous = static_cast<uint64_t>(lanes[lane - 1]);
      const uint64_t difference = current - previous;
      // A subtraction overflows when the operands differ in sign and the result differs in sign
      // from current. With current = INT64_MAX and previous = -1 the difference wraps to
      // INT64_MIN, both tests set the top bit, and the shift yields 1.
      broken |= ((current ^ previous) & (current ^ difference)) >> 63;
      broken |= difference ^ static_cast<uint64_t>(step);
    }
    if (broken != 0) return {};
  }
  CellRef cell = CellRef::adopt(alloc_cell(Kind::Int, Encoding::Sequence, lanes.size()));
  cell->inline_words[0] = bits_of(lanes.front());
  cell->inline_words[1] = bits_of(step);
  // No difference overflowed, so the lanes run in one direction and the first and last are the
  // extremes: 5, 8, 11 stores 5 and 11.
  set_cell_stats(cell.get(), bits_of(std::min(lanes.front(), lanes.back())),
            bits_of(std::max(lanes.front(), lanes.back())));
  if (step >= 0) cell->attrs |= SORTED;
  return cell;
}

CellRef encode_int_plain(std::span<const int64_t> lanes, BlockMask mask) {
  require_block(lanes);
  mask = normalize_block_mask(mask, lanes.size());
  const std::optional<LaneRange<int64_t>> range = valid_lane_range(lanes, mask);
  CellRef cell;
  if (!mask) {
    cell = CellRef::adopt(make_plain_cell(Kind::Int, as_bytes(lanes), lanes.size()));
  } else {
    // Null lanes hold the minimum of the valid lanes, so they never widen a later frame.
    const int64_t filler = range ? range->minimum : 0;
    BlockVector<int64_t> values(lanes.begin(), lanes.end());
    // Lanes 9, null, 4 are stored as 9, 4, 4. The fill needs the copy because the caller's lanes
    // are read-only.
    for_each_null_lane(mask, values.size(), [&](size_t lane) { values[lane] = filler; });
    cell = CellRef::adopt(make_plain_cell(Kind::Int, as_bytes(values), lanes.size(), mask));
  }
  set_range_stats(cell.get(), range);
  return cell;
}

// Stores each lane as its distance from the minimum. Lanes 100, 103, 107 give minimum 100, spread
// 7, width 3 and offsets 0, 3, 7. A null lane keeps offset 0, and an all-null block is declined
// for want of a minimum.
CellRef encode_int_for(std::span<const int64_t> lanes, BlockMask mask) {
  require_block(lanes);
  mask = normalize_block_mask(mask, lanes.size());
  const std::optional<LaneRange<int64_t>> range = valid_lane_range(lanes, mask);
  if (!range) return {};
  int64_t spread;
  // Declines a block whose spread exceeds int64_t, such as one holding both INT64_MIN and 1.
  if (__builtin_sub_overflow(range->maximum, range->minimum, &spread)) return {};
  const uint32_t width = bit_width(bits_of(spread));
  BlockVector<uint64_t> offsets(lanes.size(), 0);
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    if (block_lane_valid(mask, lane)) offsets[lane] = bits_of(lanes[lane]) - bits_of(range->minimum);
  }
  const int64_t header[] = {range->minimum};
  const BlockVector<uint8_t> payload = packed_frame(header, width, offsets);
  CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::For, lanes.size(), payload, mask));
  set_range_stats(cell.get(), range);
  return cell;
}

// Stores the first lane, the smallest step and each step's distance from it, so n lanes need n - 1
// offsets. Lanes 10, 12, 15, 19 have steps 2, 3, 4: the header holds 10 and 2, the width is 2 and
// the offsets are 0, 1, 2.
CellRef encode_int_delta(std::span<const int64_t> lanes, BlockMask mask) {
  if (lanes.size() < 2 || normalize_block_mask(mask, lanes.size())) return {};
  BlockVector<int64_t> steps(lanes.size() - 1);
  for (size_t i = 0; i + 1 < lanes.size(); ++i) {
    if (__builtin_sub_overflow(lanes[i + 1], lanes[i], &steps[i])) return {};
  }
  const auto [min_step, max_step] = std::minmax_element(steps.begin(), steps.end());
  int64_t spread;
  // Each step can fit while their spread does not, so this needs a test of its own.
  if (__builtin_sub_overflow(*max_step, *min_step, &spread)) return {};
  const uint32_t width = bit_width(bits_of(spread));
  BlockVector<uint64_t> offsets(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) offsets[i] = bits_of(steps[i]) - bits_of(*min_step);
  const int64_t header[] = {lanes.front(), *min_step};
  const BlockVector<uint8_t> payload = packed_frame(header, width, offsets);
  CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Delta, lanes.size(), payload));
  set_int_stats(cell.get(), lanes, std::nullopt);
  return cell;
}

CellRef encode_int_rle(std::span<const int64_t> lanes, BlockMask mask) {
  require_nonempty_block(lanes);
  mask = normalize_block_mask(mask, lanes.size());
  struct Run {
    int64_t value;
    uint64_t length;
  };
  BlockVector<Run> runs;
  // A null lane extends the run before it; a null first lane opens a run of value 0.
  runs.push_back({block_lane_valid(mask, 0) ? lanes[0] : 0, 1});
  for (size_t lane = 1; lane < lanes.size(); ++lane) {
    // 1, null, 1 becomes one run of length 3, as the null does not interrupt it; the mask still
    // tells that lane apart.
    if (!block_lane_valid(mask, lane) || lanes[lane] == runs.back().value) {
      ++runs.back().length;
    } else {
      runs.push_back({lanes[lane], 1});
    }
  }
  // A run takes 16 bytes, so the runs must stay under 4 bytes a lane, half of what Plain needs.
  // With 1000 lanes, 249 runs pass and 250 are declined.
  if (16 * runs.size() >= 4 * lanes.size()) return {};
  BlockVector<uint8_t> payload;
  payload.reserve(8 + 16 * runs.size());
  append_pod(payload, static_cast<uint32_t>(runs.size()));
  // Fills the 4-byte run count up to 8 bytes, so the 64-bit run fields that follow sit at
  // multiples of 8.
  append_pod(payload, uint32_t{0});
  for (const Run& run : runs) {
    append_pod(payload, run.value);
    append_pod(payload, run.length);
  }
  CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Rle, lanes.size(), payload, mask));
  set_int_stats(cell.get(), lanes, mask);
  return cell;
}

CellRef encode_int_dict(std::span<const int64_t> lanes, BlockMask mask) {
  require_nonempty_block(lanes);
  mask = normalize_block_mask(mask, lanes.size());
  constexpr size_t max_values = 256;
  BlockVector<int64_t> values;
  BlockVector<uint8_t> codes(lanes.size(), 0);  // a null lane takes code 0
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    if (!block_lane_valid(mask, lane)) continue;
    const auto found = std::find(values.begin(), values.end(), lanes[lane]);
    // Codes are one byte, so a 257th distinct value ends the attempt; code 255 is the last that
    // fits.
    if (found == values.end() && values.size() == max_values) return {};
    // For a new value this is the index it is about to get. It must be read before push_back,
    // which may move the storage and invalidate found. Lanes 40, 70, 40 get codes 0, 1, 0.
    codes[lane] = static_cast<uint8_t>(found - values.begin());
    if (found == values.end()) values.push_back(lanes[lane]);
  }
  // Every lane is null: their code 0 still needs an entry to point to.
  if (values.empty()) values.push_back(0);
  CellRef child = encode_int_plain(values, std::nullopt);
  CellRef cell = CellRef::adopt(make_cell_from_payload(Kind::Int, Encoding::Dict, lanes.size(), codes, mask));
  set_inline_child(cell.get(), child.detach());  // attached first, so the cell frees whole
  set_int_stats(cell.get(), lanes, mask);
  return cell;
}

// The first two answers return at once and are not compared by size. An empty or all-null block
// leaves as a Constant, so the encoders below see at least two different valid lanes. Plain then
// gives the other candidates something to beat.
CellRef choose_int_encoding(std::span<const int64_t> lanes, BlockMask mask) {
  if (CellRef constant = encode_int_constant(lanes, mask)) return constant;
  if (CellRef sequence = encode_int_sequence(lanes, mask)) return sequence;
  CellRef best = encode_int_plain(lanes, mask);
  // Every candidate is built in full and judged by its real payload (a Dict's codes, not its
  // child); (payload length, encoding code) orders them strictly, so ties go to the lower code.
  auto consider = [&best](CellRef candidate) {
    if (!candidate) return;
    const bool smaller = candidate->payload_len < best->payload_len ||
                         (candidate->payload_len == best->payload_len && candidate->encoding < best->encoding);
    if (smaller) best = std::move(candidate);
  };
  consider(encode_int_for(lanes, mask));
  consider(encode_int_delta(lanes, mask));
  consider(encode_int_rle(lanes, mask));
  consider(encode_int_dict(lanes, mask));
  return best;
}

}  // namespace tarvik
