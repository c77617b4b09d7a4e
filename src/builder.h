// Column builders: the road by which operators produce a column value by value. A builder collects
// lanes into a pending block of BLOCK_LANES lanes, encodes it into a leaf cell the moment it is
// full, and at the end wraps the blocks into one column: the block itself, a Directory, or, when
// the column is one value or one integer progression, a single Constant or Sequence cell.
// Pushing a lane is a few stores; the buffers come from the calling thread's allocator cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "alloc.h"
#include "block_list.h"
#include "blockpool.h"

namespace tarvik {

// Builds a column of signed 64-bit (Int, Date, Timestamp, Time), 64-bit float (Float) or one-byte
// (Bool, 0 or 1) lanes. Every block it emits holds BLOCK_LANES lanes except the column's last, so
// the same lanes build byte-identical columns whatever mix of pushes and extends produced them.
// One thread owns a builder; build or finish consumes it.
template <class Lane>
class LaneBuilder {
  static_assert(std::is_same_v<Lane, int64_t> || std::is_same_v<Lane, double> || std::is_same_v<Lane, uint8_t>);
  static constexpr bool IS_INT = std::is_same_v<Lane, int64_t>;
  // Bool keeps its pending lanes as bits, the form its blocks store, so that runs of bits pass
  // through without being spread into bytes and packed again.
  static constexpr bool IS_BOOL = std::is_same_v<Lane, uint8_t>;
  static constexpr size_t PACKED_BYTES = BLOCK_LANES / 8;

 public:
  // `expected_lanes` sizes the pending block for callers that know they build a short column (a
  // reader with many columns and few rows); the block grows to its full size when a lane passes it.
  explicit LaneBuilder(Kind kind, uint64_t expected_lanes = BLOCK_LANES);
  LaneBuilder(LaneBuilder&&) noexcept = default;
  LaneBuilder& operator=(LaneBuilder&&) noexcept = default;

  void push(Lane value) {
    if constexpr (IS_INT) {
      if (still_sequence_) track(value, total_);
    }
    const uint32_t lane = pending_;
    store_lane(lane, value);
    mask_[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    ++total_;
    if (++pending_ == BLOCK_LANES) flush();
  }

  void push_null() {
    if constexpr (IS_INT) end_sequence();
    store_lane(pending_, Lane{});  // the mask bit stays clear
    pending_has_nulls_ = true;
    column_has_nulls_ = true;
    ++total_;
    if (++pending_ == BLOCK_LANES) flush();
  }

  // Appends values[0..n); `validity`, when given, holds one byte per value (0 null, else valid)
  // and must cover all n. Full blocks of the run are encoded without passing the pending block.
  void extend(const Lane* values, size_t n, std::optional<std::span<const uint8_t>> validity);

  // Bool only: appends n lanes given as bits [values_first, values_first + n) of a bitmap, with
  // `validity` (null: every lane valid) a bitmap whose bit validity_first + i tells lane i's
  // validity. Builds the same blocks as extend on the lanes one byte each, without expanding them.
  void extend_packed(const uint8_t* values, uint64_t values_first, const uint8_t* validity, uint64_t validity_first,
                     size_t n)
    requires std::is_same_v<Lane, uint8_t>;

  // Encodes the pending lanes (if any) into a cell and appends it to the finished blocks.
  void flush();

  // The column of every lane pushed (consumes the builder).
  CellRef build() &&;
  // Flushes and hands over the finished blocks as they are, without a column-level wrapping
  // (consumes the builder).
  BlockList finish() &&;
  // Hands over the blocks finished so far and keeps building; the pending lanes stay.
  BlockList take_finished() {
    BlockList blocks = std::move(blocks_);
    blocks_ = BlockList{{}, 0, false, blocks.kind};
    return blocks;
  }

  uint64_t total() const noexcept { return total_; }
  Kind kind() const noexcept { return blocks_.kind; }

 private:
  // Follows whether the valid lanes so far form one exact arithmetic progression; `lanes_before`
  // is the number of lanes the column held before `value`.
  void track(int64_t value, uint64_t lanes_before) {
    if (!has_first_) {
      first_ = value;
      step_ = 0;
      has_first_ = true;
    } else {
      int64_t difference;
      if (__builtin_sub_overflow(value, last_, &difference)) {
        end_sequence();
      } else if (lanes_before == 1) {
        step_ = difference;
      } else if (difference != step_) {
        end_sequence();
      }
    }
    last_ = value;
  }
  void end_sequence() {
    still_sequence_ = false;
    has_first_ = false;
  }

  void grow_to_block() {
    if constexpr (!IS_BOOL) values_.resize(BLOCK_LANES);
  }
  // Writes lane `lane` of the pending block, whose bits (Bool) start out clear.
  void store_lane(uint32_t lane, Lane value) {
    if constexpr (IS_BOOL) {
      values_[lane / 8] |= static_cast<uint8_t>((value != 0) << (lane % 8));
    } else {
      if (lane == values_.size()) [[unlikely]] grow_to_block();
      values_[lane] = value;
    }
  }
  void append_pending(Lane value, bool valid);
  void append_valid_run(const Lane* values, size_t count);
  void append_block(CellRef cell);
  void release_buffers() noexcept;

  // The pending lanes: BLOCK_LANES, or fewer until a lane passes them; Bool: PACKED_BYTES of bits,
  // all zero at the start of each block.
  BlockVector<Lane> values_;
  BlockVector<uint8_t> mask_;  // MASK_BYTES, all zero at the start of each block
  uint32_t pending_ = 0;
  bool pending_has_nulls_ = false;
  bool column_has_nulls_ = false;
  uint64_t total_ = 0;  // finished plus pending lanes
  BlockList blocks_;    // finished blocks; its kind is the builder's kind

  // Int only: the progression of the valid lanes (still_sequence_ only ever goes from 1 to 0).
  bool still_sequence_ = true;
  bool has_first_ = false;
  int64_t first_ = 0;
  int64_t step_ = 0;
  int64_t last_ = 0;
};

using IntBuilder = LaneBuilder<int64_t>;
using FloatBuilder = LaneBuilder<double>;
using BoolBuilder = LaneBuilder<uint8_t>;

extern template class LaneBuilder<int64_t>;
extern template class LaneBuilder<double>;
extern template class LaneBuilder<uint8_t>;

// Builds a Str column. The strings of one pending block are kept back to back with 32-bit end
// offsets; a block whose strings would pass 4 GiB is flushed early, before the lane that does not fit.
class StrBuilder {
 public:
  // `expected_lanes` sizes the pending offsets as for LaneBuilder.
  explicit StrBuilder(uint64_t expected_lanes = BLOCK_LANES);
  StrBuilder(StrBuilder&&) noexcept = default;
  StrBuilder& operator=(StrBuilder&&) noexcept = default;

  void push(std::string_view text);
  void push_null();
  void flush();
  CellRef build() &&;
  // Flushes and hands over the finished blocks as they are (consumes the builder).
  BlockList finish() &&;
  // Hands over the blocks finished so far and keeps building; the pending lanes stay.
  BlockList take_finished() {
    BlockList blocks = std::move(blocks_);
    blocks_ = BlockList{{}, 0, false, Kind::Str};
    return blocks;
  }

  uint64_t total() const noexcept { return total_; }

 private:
  void release_buffers() noexcept;

  BlockVector<char> bytes_;     // the pending strings back to back
  BlockVector<uint32_t> ends_;  // the end offsets into bytes_: BLOCK_LANES, or fewer until a lane passes them
  BlockVector<uint8_t> mask_;   // MASK_BYTES
  uint32_t pending_ = 0;
  bool pending_has_nulls_ = false;
  bool column_has_nulls_ = false;
  uint64_t total_ = 0;
  BlockList blocks_;
  // The first string pushed, while every string pushed equals it and no null came.
  BlockString first_;
  bool has_first_ = false;
  bool all_equal_ = true;
};

// One builder of any lane type.
using ColumnBuilder = std::variant<IntBuilder, FloatBuilder, BoolBuilder, StrBuilder>;

// --- Construction --------------------------------------------------------------------------------

// `expected_lanes` (at most BLOCK_LANES are set aside) sizes the pending block; more lanes still fit.
IntBuilder new_int_builder(Kind kind, uint64_t expected_lanes = BLOCK_LANES);  // Int, Date, Timestamp or Time
FloatBuilder new_float_builder(uint64_t expected_lanes = BLOCK_LANES);
BoolBuilder new_bool_builder(uint64_t expected_lanes = BLOCK_LANES);
StrBuilder new_str_builder(uint64_t expected_lanes = BLOCK_LANES);

// --- Pushing one lane ----------------------------------------------------------------------------

inline void push_int(IntBuilder& builder, int64_t value) { builder.push(value); }
inline void push_float(FloatBuilder& builder, double value) { builder.push(value); }
inline void push_bool(BoolBuilder& builder, uint8_t value) { builder.push(value); }
inline void push_str(StrBuilder& builder, const char* bytes, size_t length) {
  builder.push(std::string_view(bytes, length));
}
inline void push_int_null(IntBuilder& builder) { builder.push_null(); }
inline void push_float_null(FloatBuilder& builder) { builder.push_null(); }
inline void push_bool_null(BoolBuilder& builder) { builder.push_null(); }
inline void push_str_null(StrBuilder& builder) { builder.push_null(); }
// A null lane in whichever builder the variant holds (a Str null is an empty string, masked).
void push_null(ColumnBuilder& builder);

// Test hook: after `pushes` more valid Str pushes (on any thread) the next one stops with "string
// push stopped by the test hook" before appending anything; a negative count turns the hook off.
void stop_str_push_after(int64_t pushes);

// --- Appending a run -----------------------------------------------------------------------------

inline void extend_int_builder(IntBuilder& builder, const int64_t* values, size_t n,
                               std::optional<std::span<const uint8_t>> validity = std::nullopt) {
  builder.extend(values, n, validity);
}
inline void extend_float_builder(FloatBuilder& builder, const double* values, size_t n,
                                 std::optional<std::span<const uint8_t>> validity = std::nullopt) {
  builder.extend(values, n, validity);
}
inline void extend_bool_builder(BoolBuilder& builder, const uint8_t* values, size_t n,
                                std::optional<std::span<const uint8_t>> validity = std::nullopt) {
  builder.extend(values, n, validity);
}

// --- Flushing and ending -------------------------------------------------------------------------

inline void flush_int_block(IntBuilder& builder) { builder.flush(); }
inline void flush_float_block(FloatBuilder& builder) { builder.flush(); }
inline void flush_bool_block(BoolBuilder& builder) { builder.flush(); }
inline void flush_str_block(StrBuilder& builder) { builder.flush(); }

inline CellRef build_int_vector(IntBuilder&& builder) { return std::move(builder).build(); }
inline CellRef build_float_vector(FloatBuilder&& builder) { return std::move(builder).build(); }
inline CellRef build_bool_vector(BoolBuilder&& builder) { return std::move(builder).build(); }
inline CellRef build_str_vector(StrBuilder&& builder) { return std::move(builder).build(); }

inline BlockList finish_int_builder(IntBuilder&& builder) { return std::move(builder).finish(); }
inline BlockList finish_float_builder(FloatBuilder&& builder) { return std::move(builder).finish(); }
inline BlockList finish_bool_builder(BoolBuilder&& builder) { return std::move(builder).finish(); }
inline BlockList finish_str_builder(StrBuilder&& builder) { return std::move(builder).finish(); }

// --- One-call construction -----------------------------------------------------------------------

// A Str column of Sym8 blocks from ready 8-byte string words and one validity byte per word
// (0 null, else valid); both spans have the same length.
CellRef build_sym8_vector(std::span<const uint64_t> words, std::span<const uint8_t> validity);

// Appends n strings to `strings`: n - 1 copies of `value` and then `value` itself (moved in), so a
// run of one string costs n - 1 copies. With n = 0 the string is simply dropped.
template <class Strings>
void extend_with_repeated_string(Strings& strings, size_t n, typename Strings::value_type value) {
  if (n == 0) return;
  strings.reserve(strings.size() + n);
  for (size_t copy = 1; copy < n; ++copy) strings.push_back(value);
  strings.push_back(std::move(value));
}

}  // namespace tarvik
