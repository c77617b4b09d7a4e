#include "builder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "decode.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "error.h"
#include "mask.h"

namespace tarvik {
namespace {

constexpr const char* ASSERT_STRING_LENGTH = "string length fits in 32 bits";
constexpr const char* PUSH_STOP_HOOK = "string push stopped by the test hook";

// Pushes left before a Str push stops; negative when the hook is off.
std::atomic<int64_t> str_push_stop_countdown{-1};

[[gnu::noinline, gnu::cold]] void count_down_str_push_stop() {
  if (str_push_stop_countdown.fetch_sub(1, std::memory_order_relaxed) == 0) stop(PUSH_STOP_HOOK);
}
constexpr const char* ASSERT_WORDS_VALIDITY = "validity.len() == words.len()";

// The encoding of one block, in the order the quick block encoders use.
CellRef encode_lanes(std::span<const int64_t> lanes, BlockMask mask) { return encode_int_block(lanes, mask); }
CellRef encode_lanes(std::span<const double> lanes, BlockMask mask) { return encode_float_block(lanes, mask); }
CellRef encode_lanes(std::span<const uint8_t> lanes, BlockMask mask) { return encode_bool_block(lanes, mask); }

template <class Lane>
Kind base_kind() {
  if constexpr (std::is_same_v<Lane, int64_t>) return Kind::Int;
  if constexpr (std::is_same_v<Lane, double>) return Kind::Float;
  return Kind::Bool;
}

// Every block a Constant without nulls holding the first block's inline value: the column is that
// one value. Float values compare as their bits, so +0.0 and -0.0 differ and a NaN matches only
// itself; a Bool constant's inline word is its value byte.
std::optional<uint64_t> common_constant(const BlockList& blocks) {
  const uint64_t value = blocks.cells.front()->inline_words[0];
  for (const CellRef& cell : blocks.cells) {
    if (cell->encoding != Encoding::Constant || (cell->attrs & HAS_NULLS) || cell->inline_words[0] != value) {
      return std::nullopt;
    }
  }
  return value;
}

// Whether a run has a null: one of its first n validity bytes is 0 (bytes that are all 1 count as
// no validity at all). Validity shorter than the run is a caller error.
bool run_has_nulls(const std::optional<std::span<const uint8_t>>& validity, size_t n) {
  if (!validity) return false;
  if (validity->size() < n) stop_slice_end(n, validity->size());
  return std::find(validity->begin(), validity->begin() + n, uint8_t{0}) != validity->begin() + n;
}

// or_bits into a pending block's bitmap of `size` bytes: one unaligned word and at most one byte
// after it wherever both lie inside the bitmap (the bytes of the word past the bits are ORed with
// 0), byte by byte only near its end.
void or_pending_bits(uint8_t* bitmap, size_t size, uint64_t first, uint64_t bits, unsigned count) {
  const uint64_t byte = first / 8;
  if (byte + sizeof(uint64_t) >= size) {
    or_bits(bitmap, first, bits, count);
    return;
  }
  const unsigned shift = static_cast<unsigned>(first % 8);
  uint64_t word;
  std::memcpy(&word, bitmap + byte, sizeof(word));
  word |= bits << shift;
  std::memcpy(bitmap + byte, &word, sizeof(word));
  if (shift != 0) bitmap[byte + sizeof(uint64_t)] |= static_cast<uint8_t>(bits >> (64 - shift));
}

}  // namespace

// --- Int, Float and Bool builders ----------------------------------------------------------------

template <class Lane>
LaneBuilder<Lane>::LaneBuilder(Kind kind, uint64_t expected_lanes)
    : values_(IS_BOOL ? PACKED_BYTES : std::clamp<uint64_t>(expected_lanes, 1, BLOCK_LANES)), mask_(MASK_BYTES, 0) {
  blocks_.kind = kind;
}

template <class Lane>
void LaneBuilder<Lane>::append_block(CellRef cell) {
  if (blocks_.kind != base_kind<Lane>()) set_cell_kind(cell.get(), blocks_.kind);
  push_block_cell(blocks_, std::move(cell));
}

template <class Lane>
void LaneBuilder<Lane>::flush() {
  if (pending_ == 0) return;
  const BlockMask mask = pending_has_nulls_ ? BlockMask(mask_) : std::nullopt;
  if constexpr (IS_BOOL) {
    append_block(encode_bool_block_packed(values_.data(), pending_, mask));
    std::fill_n(values_.begin(), (pending_ + 7) / 8, uint8_t{0});
  } else {
    append_block(encode_lanes(std::span<const Lane>(values_.data(), pending_), mask));
  }
  pending_ = 0;
  std::fill(mask_.begin(), mask_.end(), uint8_t{0});
  pending_has_nulls_ = false;
}

// One lane of a run into the pending block; total is counted by the caller.
template <class Lane>
void LaneBuilder<Lane>::append_pending(Lane value, bool valid) {
  const uint32_t lane = pending_;
  if (valid) {
    mask_[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    store_lane(lane, value);
  } else {
    store_lane(lane, Lane{});
    pending_has_nulls_ = true;
  }
  if (++pending_ == BLOCK_LANES) flush();
}

// Valid lanes into the pending block as they are, which they must not overrun; total is counted by
// the caller.
template <class Lane>
void LaneBuilder<Lane>::append_valid_run(const Lane* values, size_t count) {
  if (count == 0) return;
  grow_to_block();
  if constexpr (!IS_BOOL) std::memcpy(values_.data() + pending_, values, count * sizeof(Lane));
  for (size_t done = 0; done < count; done += 64) {
    const auto bits = static_cast<unsigned>(std::min<size_t>(64, count - done));
    if constexpr (IS_BOOL) {
      uint64_t packed = 0;
      pack_lane_bytes(values + done, bits, reinterpret_cast<uint8_t*>(&packed));
      or_pending_bits(values_.data(), values_.size(), pending_ + done, packed, bits);
    }
    or_pending_bits(mask_.data(), mask_.size(), pending_ + done, ~uint64_t{0} >> (64 - bits), bits);
  }
  pending_ += static_cast<uint32_t>(count);
  if (pending_ == BLOCK_LANES) flush();
}

template <class Lane>
void LaneBuilder<Lane>::extend(const Lane* values, size_t n, std::optional<std::span<const uint8_t>> validity) {
  if (n == 0) return;
  const bool has_nulls = run_has_nulls(validity, n);
  size_t next = 0;

  if (!has_nulls) {
    if constexpr (IS_INT) {
      for (size_t i = 0; i < n && still_sequence_; ++i) track(values[i], total_ + i);
    }
    if (pending_ != 0) {
      next = std::min<size_t>(n, BLOCK_LANES - pending_);
      append_valid_run(values, next);
    }
    // Full blocks straight from the caller's values: no copy, no mask.
    BlockVector<uint8_t> normalized;
    for (; n - next >= BLOCK_LANES; next += BLOCK_LANES) {
      std::span<const Lane> block(values + next, BLOCK_LANES);
      if constexpr (std::is_same_v<Lane, uint8_t>) {
        // Bool bytes other than 0 and 1 are normalised, as a push would store them.
        if (std::any_of(block.begin(), block.end(), [](uint8_t byte) { return byte > 1; })) {
          normalized.resize(BLOCK_LANES);
          std::transform(block.begin(), block.end(), normalized.begin(), [](uint8_t byte) { return byte != 0; });
          block = normalized;
        }
      }
      append_block(encode_lanes(block, std::nullopt));
    }
    append_valid_run(values + next, n - next);
    total_ += n;
    return;
  }

  column_has_nulls_ = true;
  if constexpr (IS_INT) end_sequence();
  const std::span<const uint8_t> valid = *validity;
  const auto lane_value = [&](size_t i) -> Lane {
    if constexpr (std::is_same_v<Lane, uint8_t>) return values[i] != 0 && valid[i] != 0;
    return valid[i] != 0 ? values[i] : Lane{};
  };
  for (; pending_ != 0 && next < n; ++next) append_pending(lane_value(next), valid[next] != 0);
  if (n - next >= BLOCK_LANES) {
    // One scratch block and mask for every full block of the run.
    BlockVector<Lane> scratch(BLOCK_LANES);
    BlockVector<uint8_t> scratch_mask(MASK_BYTES);
    for (; n - next >= BLOCK_LANES; next += BLOCK_LANES) {
      std::fill(scratch_mask.begin(), scratch_mask.end(), uint8_t{0});
      size_t nulls = 0;
      for (size_t lane = 0; lane < BLOCK_LANES; ++lane) {
        const bool lane_valid = valid[next + lane] != 0;
        scratch[lane] = lane_value(next + lane);
        scratch_mask[lane / 8] |= static_cast<uint8_t>(lane_valid << (lane % 8));
        nulls += !lane_valid;
      }
      append_block(encode_lanes(std::span<const Lane>(scratch), nulls > 0 ? BlockMask(scratch_mask) : std::nullopt));
    }
  }
  for (; next < n; ++next) append_pending(lane_value(next), valid[next] != 0);
  total_ += n;
}

template <class Lane>
void LaneBuilder<Lane>::extend_packed(const uint8_t* values, uint64_t values_first, const uint8_t* validity,
                                      uint64_t validity_first, size_t n)
  requires std::is_same_v<Lane, uint8_t>
{
  if (n == 0) return;
  bool has_nulls = false;
  if (validity != nullptr) {
    for (uint64_t done = 0; done < n && !has_nulls; done += 64) {
      const auto count = static_cast<unsigned>(std::min<uint64_t>(64, n - done));
      has_nulls = load_bits(validity, validity_first + done, count) != (~uint64_t{0} >> (64 - count));
    }
  }
  if (has_nulls) column_has_nulls_ = true;
  // Lanes of the head and tail of the run go into the pending block, 64 at a time, as push would
  // store them (a null lane holds 0); `to` never passes the end of the pending block.
  const auto append_lanes = [&](size_t from, size_t to) {
    for (size_t done = from; done < to; done += 64) {
      const auto count = static_cast<unsigned>(std::min<size_t>(64, to - done));
      const uint64_t all = ~uint64_t{0} >> (64 - count);
      const uint64_t valid = has_nulls ? load_bits(validity, validity_first + done, count) : all;
      const uint64_t bits = load_bits(values, values_first + done, count) & valid;
      // Lane is uint8_t here; the cast only lets compilers that instantiate every member of an
      // explicitly instantiated builder compile this one for the other lane types.
      or_pending_bits(reinterpret_cast<uint8_t*>(values_.data()), values_.size(), pending_, bits, count);
      or_pending_bits(mask_.data(), mask_.size(), pending_, valid, count);
      if (valid != all) pending_has_nulls_ = true;
      pending_ += count;
      if (pending_ == BLOCK_LANES) flush();
    }
  };
  size_t next = std::min<size_t>(n, pending_ == 0 ? 0 : BLOCK_LANES - pending_);
  append_lanes(0, next);
  // Room for the run's whole blocks at once, growing geometrically so that many short runs stay
  // linear.
  const size_t needed = blocks_.cells.size() + (n - next) / BLOCK_LANES + 1;
  if (needed > blocks_.cells.capacity()) blocks_.cells.reserve(std::max(needed, 2 * blocks_.cells.capacity()));
  // A whole block that starts on a byte boundary is encoded from the caller's bitmap in place;
  // any other is shifted into scratch first.
  uint8_t bits[BOOL_BITS_BYTES];
  uint8_t block_mask[MASK_BYTES];
  const auto block_bits = [](const uint8_t* bitmap, uint64_t first, uint8_t* scratch) -> const uint8_t* {
    if (first % 8 == 0) return bitmap + first / 8;
    copy_bits(bitmap, first, BLOCK_LANES, scratch);
    return scratch;
  };
  // Without nulls a run of whole blocks that starts on a byte boundary is encoded in one call.
  const bool whole_blocks_plain = !has_nulls && blocks_.kind == Kind::Bool;
  if (whole_blocks_plain && (values_first + next) % 8 == 0) {
    const size_t whole = (n - next) / BLOCK_LANES;
    append_bool_whole_blocks(blocks_, values + (values_first + next) / 8, whole);
    next += whole * BLOCK_LANES;
  }
  for (; n - next >= BLOCK_LANES; next += BLOCK_LANES) {
    if (whole_blocks_plain) {
      append_bool_whole_blocks(blocks_, block_bits(values, values_first + next, bits), 1);
      continue;
    }
    BlockMask mask;
    if (has_nulls) mask = std::span<const uint8_t>(block_bits(validity, validity_first + next, block_mask), MASK_BYTES);
    append_block(encode_bool_block_packed(block_bits(values, values_first + next, bits), BLOCK_LANES, mask));
  }
  append_lanes(next, n);
  total_ += n;
}

template <class Lane>
void LaneBuilder<Lane>::release_buffers() noexcept {
  values_ = BlockVector<Lane>();
  mask_ = BlockVector<uint8_t>();
}

template <class Lane>
CellRef LaneBuilder<Lane>::build() && {
  flush();
  release_buffers();
  const Kind kind = blocks_.kind;
  if constexpr (IS_INT) {
    if (still_sequence_ && total_ >= 2 && has_first_ && step_ != 0) {
      blocks_.cells.clear();
      CellRef sequence = make_sequence_cell(first_, step_, total_);
      if (kind != Kind::Int) set_cell_kind(sequence.get(), kind);
      return sequence;
    }
  }
  if (blocks_.cells.size() >= 2 && !column_has_nulls_) {
    if (const std::optional<uint64_t> value = common_constant(blocks_)) {
      blocks_.cells.clear();
      if constexpr (IS_INT) {
        CellRef constant = make_int_constant(static_cast<int64_t>(*value), total_);
        if (kind != Kind::Int) set_cell_kind(constant.get(), kind);
        return constant;
      } else if constexpr (std::is_same_v<Lane, double>) {
        return make_float_constant(total_, std::bit_cast<double>(*value));
      } else {
        return make_bool_constant(*value != 0, total_);
      }
    }
  }
  return finish_block_list(blocks_);
}

template <class Lane>
BlockList LaneBuilder<Lane>::finish() && {
  flush();
  release_buffers();
  BlockList blocks = std::move(blocks_);
  blocks_ = BlockList{{}, 0, false, blocks.kind};
  return blocks;
}

template class LaneBuilder<int64_t>;
template class LaneBuilder<double>;
template class LaneBuilder<uint8_t>;

IntBuilder new_int_builder(Kind kind, uint64_t expected_lanes) {
  TARVIK_ASSERT(is_int_like(kind));
  return IntBuilder(kind, expected_lanes);
}
FloatBuilder new_float_builder(uint64_t expected_lanes) { return FloatBuilder(Kind::Float, expected_lanes); }
BoolBuilder new_bool_builder(uint64_t expected_lanes) { return BoolBuilder(Kind::Bool, expected_lanes); }

// --- Str builder ---------------------------------------------------------------------------------

StrBuilder::StrBuilder(uint64_t expected_lanes)
    : ends_(std::clamp<uint64_t>(expected_lanes, 1, BLOCK_LANES)), mask_(MASK_BYTES, 0) {
  blocks_.kind = Kind::Str;
}

StrBuilder new_str_builder(uint64_t expected_lanes) { return StrBuilder(expected_lanes); }

void stop_str_push_after(int64_t pushes) { str_push_stop_countdown.store(pushes, std::memory_order_relaxed); }

void StrBuilder::push(std::string_view text) {
  if (str_push_stop_countdown.load(std::memory_order_relaxed) >= 0) [[unlikely]] count_down_str_push_stop();
  constexpr uint64_t END_MAX = std::numeric_limits<uint32_t>::max();
  if (text.size() > END_MAX) stop_assert(ASSERT_STRING_LENGTH);
  // The 32-bit end offsets cannot pass 4 GiB: the block ends early rather than wrap.
  if (bytes_.size() + text.size() > END_MAX) flush();

  if (all_equal_) {
    if (!has_first_) {
      first_.assign(text.data(), text.size());
      has_first_ = true;
    } else if (std::string_view(first_) != text) {
      all_equal_ = false;
    }
  }
  const uint32_t lane = pending_;
  if (lane == ends_.size()) [[unlikely]] ends_.resize(BLOCK_LANES);
  mask_[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  ends_[lane] = static_cast<uint32_t>(bytes_.size());
  ++total_;
  if (++pending_ == BLOCK_LANES) flush();
}

void StrBuilder::push_null() {
  all_equal_ = false;
  has_first_ = false;
  first_ = BlockString();
  if (pending_ == ends_.size()) [[unlikely]] ends_.resize(BLOCK_LANES);
  ends_[pending_] = static_cast<uint32_t>(bytes_.size());
  pending_has_nulls_ = true;
  column_has_nulls_ = true;
  ++total_;
  if (++pending_ == BLOCK_LANES) flush();
}

void StrBuilder::flush() {
  if (pending_ == 0) return;
  BlockVector<std::string_view> lanes(pending_);
  uint32_t start = 0;
  for (uint32_t lane = 0; lane < pending_; ++lane) {
    lanes[lane] = std::string_view(bytes_.data() + start, ends_[lane] - start);
    start = ends_[lane];
  }
  const BlockMask mask = pending_has_nulls_ ? BlockMask(mask_) : std::nullopt;
  push_block_cell(blocks_, encode_str_block(lanes, mask));
  pending_ = 0;
  bytes_.clear();
  std::fill(mask_.begin(), mask_.end(), uint8_t{0});
  pending_has_nulls_ = false;
}

void StrBuilder::release_buffers() noexcept {
  bytes_ = BlockVector<char>();
  ends_ = BlockVector<uint32_t>();
  mask_ = BlockVector<uint8_t>();
}

CellRef StrBuilder::build() && {
  flush();
  release_buffers();
  if (blocks_.cells.size() >= 2 && !column_has_nulls_ && all_equal_ && has_first_) {
    blocks_.cells.clear();
    const std::string_view value(first_);
    CellRef constant = encode_str_constant(std::span<const std::string_view>(&value, 1), std::nullopt);
    constant->lanes = total_;
    return constant;
  }
  return finish_block_list(blocks_);
}

BlockList StrBuilder::finish() && {
  flush();
  release_buffers();
  BlockList blocks = std::move(blocks_);
  blocks_ = BlockList{{}, 0, false, Kind::Str};
  return blocks;
}

void push_null(ColumnBuilder& builder) {
  std::visit([](auto& held) { held.push_null(); }, builder);
}

// --- Sym8 columns from words ---------------------------------------------------------------------

CellRef build_sym8_vector(std::span<const uint64_t> words, std::span<const uint8_t> validity) {
  if (validity.size() != words.size()) stop_assert(ASSERT_WORDS_VALIDITY);
  BlockList blocks;
  blocks.kind = Kind::Str;
  BlockVector<uint8_t> mask(MASK_BYTES);
  for (size_t start = 0; start < words.size(); start += BLOCK_LANES) {
    const size_t lanes = std::min<size_t>(words.size() - start, BLOCK_LANES);
    const std::span<const uint8_t> block_validity = validity.subspan(start, lanes);
    BlockMask block_mask;
    if (std::find(block_validity.begin(), block_validity.end(), uint8_t{0}) != block_validity.end()) {
      std::fill(mask.begin(), mask.end(), uint8_t{0});
      for (size_t lane = 0; lane < lanes; ++lane) {
        mask[lane / 8] |= static_cast<uint8_t>((block_validity[lane] != 0) << (lane % 8));
      }
      block_mask = std::span<const uint8_t>(mask);
    }
    push_block_cell(blocks, encode_str_sym8(words.subspan(start, lanes), block_mask));
  }
  return finish_block_list(blocks);
}

}  // namespace tarvik
