/*
 * Turns the bytes of Parquet pages into typed values and collects a chunk's pages in one builder.
 * A page is split into definition levels and a value section, the section is decoded by its
 * encoding, and the present values are appended whole or spread out among nulls. Integers are held
 * as 32-bit offsets from a base while they fit and are widened for good once they do not.
 * Dictionary indices, levels and boolean runs share one hybrid run decoder. Row count, validity
 * and value list must advance together. Texts stay views into the page bytes, which must outlive
 * them.
 */
#include "io/parquet_values.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bitpack.h"
#include "grow.h"
#include "io/parquet_thrift.h"
#include "runtime.h"
#include "utf8.h"

namespace tarvik {

namespace {

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

EngineError numbered_error(std::string_view pattern, int64_t number) {
  return EngineError::format(fill_message(pattern, {std::to_string(number)}));
}

// The number of distinct 32-bit offsets: a value fits the narrow form when its distance from the
// base is at least 0 and below this.
constexpr uint64_t U32_SPAN = uint64_t{1} << 32;

// Copies through memcpy because values in a page may start at any byte, where a direct 32-bit load
// could be misaligned.
uint32_t load_u32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Wrapping arithmetic, for loops that test the range of their inputs apart and discard a product
// that wrapped.
int64_t wrapping_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// The offset is added modulo 2^64, which also works from a negative base: -5 plus offset 7 gives
// 2.
int64_t wrapping_add(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + b); }

// Appends the dictionary entries of the indices (each already checked to be in range).
template <class T>
void gather_into(BlockVector<T>& list, std::span<const T> dictionary, std::span<const uint32_t> indices) {
  const size_t start = list.size();
  reserve_more(list, indices.size());
  list.resize(start + indices.size());
  // Taken only after the resize, which may move the list's storage.
  T* out = list.data() + start;
  const T* entries = dictionary.data();
  for (size_t i = 0; i < indices.size(); ++i) out[i] = entries[indices[i]];
}

// Appends `values` whole, or interleaved with the nulls of `levels`.
template <class T>
void append_decoded(ParquetValueBuilder& builder, BlockVector<T>& list, std::span<const T> values,
                    const std::optional<BlockVector<uint32_t>>& levels) {
  if (!levels) {
    if constexpr (std::is_same_v<T, int64_t>) {
      builder.append_ints(values);
    } else if constexpr (std::is_same_v<T, double>) {
      builder.append_floats(values);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      builder.append_bools(values);
    } else {
      builder.append_texts(values);
    }
    return;
  }
  if constexpr (std::is_same_v<T, int64_t>) {
    // Widening appends to the same list that receives this page, so it must happen before the
    // start position is read below.
    if (!builder.narrow.empty()) builder.widen_narrow_ints();
  }
  // Levels are 0 or 1 (decode_def_levels refuses others): a slot's level is its validity byte
  // and the step to the next value; a null slot holds the placeholder T{}.
  const size_t start = list.size();
  // Fills in a 1 for each earlier row if validity was not kept so far, so that the size read next
  // is this page's first row. After three valid rows, levels 1, 0, 1 with values 7, 9 add 7, 0, 9
  // and leave validity 1, 1, 1, 1, 0, 1.
  builder.keep_validity();
  const size_t row = builder.validity.size();
  list.resize(start + levels->size());
  builder.append_null_slots(levels->size());
  size_t next = 0;
  for (size_t i = 0; i < levels->size(); ++i) {
    const uint32_t level = (*levels)[i];
    builder.validity[row + i] = static_cast<uint8_t>(level);
    // The test is needed for more than the placeholder: after the last present value, `next`
    // equals the number of values, and a trailing null must not read there.
    if (level != 0) list[start + i] = values[next];
    next += level;
  }
  // `next` has counted the present values, so a smaller number than the slots means at least one
  // null.
  if (next != levels->size()) builder.has_nulls = true;
}

// The dictionary entries of the indices, whole or interleaved with nulls.
template <class T>
void append_gathered(ParquetValueBuilder& builder, BlockVector<T>& list, std::span<const T> dictionary,
                     const BlockVector<uint32_t>& indices, const std::optional<BlockVector<uint32_t>>& levels) {
  if (!levels) {
    if constexpr (std::is_same_v<T, int64_t>) {
      builder.gather_dict_ints(dictionary, indices);
    } else if constexpr (std::is_same_v<T, double>) {
      builder.gather_dict_floats(dictionary, indices);
    } else {
      builder.gather_dict_texts(dictionary, indices);
    }
    return;
  }
  // With nulls the entries are first gathered densely and then spread by the levels. Integers
  // taking this path end up in the 64-bit list, not as narrow offsets.
  BlockVector<T> values;
  values.reserve(indices.size());
  for (uint32_t index : indices) values.push_back(dictionary[index]);
  append_decoded<T>(builder, list, values, levels);
}

template <class T>
Result<void> gather_page(ParquetValueBuilder& builder, BlockVector<T>& list, const ParquetDict& dictionary,
                         std::span<const uint8_t> section, uint64_t count,
                         const std::optional<BlockVector<uint32_t>>& levels) {
  const BlockVector<T>* entries = std::get_if<BlockVector<T>>(&dictionary);
  // A dictionary holding another value type is reported in the same way as an absent one.
  if (entries == nullptr) return format_error(MSG_NO_DICTIONARY);
  Result<BlockVector<uint32_t>> indices = decode_dict_indices(section, count);
  if (!indices) return std::move(indices).error();
  // The gathering loops index the entries unchecked. Nothing reaches the builder before this test,
  // so a refused page leaves it unchanged.
  if (!indices_below(*indices, entries->size())) return EngineError::shape();
  append_gathered<T>(builder, list, *entries, *indices, levels);
  return {};
}

#if defined(__x86_64__)
// Whole groups of eight values of `Width` bits from the front of a bit-packed run, each group read
// by one 8-byte load, which the caller has checked lies inside the run. Each value's bytes are
// moved into its own 32-bit lane, shifted down by its bit position within them and masked, eight
// values to an instruction.
template <uint32_t Width>
[[gnu::target("avx2")]] void unpack_narrow_groups_avx2(const uint8_t* run, size_t groups, uint32_t* out) {
  static_assert(Width >= 1 && Width <= 8);
  // Value k starts at bit k * Width: at byte (k * Width) / 8, bit (k * Width) % 8. It ends within
  // the group's eight bytes, so the lane's bytes past the eighth are zero (index 0x80).
  alignas(32) int8_t bytes[32];
  alignas(32) int32_t shifts[8];
  for (uint32_t k = 0; k < 8; ++k) {
    // For width 3, value 3 starts at bit 9, so its lane gets bytes 1 to 4 and is shifted right by
    // 1. A value ends at most 15 bits into its lane, so four bytes always hold it.
    const uint32_t first = (k * Width) / 8;
    for (uint32_t b = 0; b < 4; ++b) {
      const uint32_t source = first + b;
      // Each 128-bit half of the shuffle reads its own copy of the word.
      bytes[4 * k + b] = source < 8 ? static_cast<int8_t>(source) : static_cast<int8_t>(0x80);
    }
    shifts[k] = static_cast<int32_t>((k * Width) % 8);
  }
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
  const __m256i shift = _mm256_load_si256(reinterpret_cast<const __m256i*>(shifts));
  const __m256i mask = _mm256_set1_epi32(static_cast<int32_t>((uint32_t{1} << Width) - 1));
  for (size_t group = 0; group < groups; ++group) {
    int64_t word;
    // The load takes eight bytes although a group occupies only `Width`; the surplus belongs to
    // later groups and is not selected by the shuffle.
    std::memcpy(&word, run + group * Width, sizeof word);
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi64x(word), shuffle);
    const __m256i values = _mm256_and_si256(_mm256_srlv_epi32(spread, shift), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * group), values);
  }
}
#endif

// Writes the leading whole groups of a narrow bit-packed run that can be read by full 8-byte loads
// (at most `count / 8` of them) with vector instructions where the processor has them, and answers
// how many values it wrote; the caller reads the rest.
template <uint32_t Width>
size_t unpack_narrow_groups(const uint8_t* run, size_t run_bytes, uint64_t count, uint32_t* out) {
#if defined(__x86_64__)
  // A shorter run has no position where a full load fits, so the caller reads all of it.
  if (!cpu_has_avx2() || run_bytes < sizeof(uint64_t)) return 0;
  // Counts the group starts with eight readable bytes after them. With 20 bytes at width 3 that is
  // 12 / 3 + 1 = 5: the fifth group starts at byte 12 and its load ends exactly at byte 20, while
  // a sixth would read past it.
  const size_t loadable = (run_bytes - sizeof(uint64_t)) / Width + 1;
  // Bounding by count / 8 keeps the writes inside `out`, because only whole groups of eight are
  // written.
  const size_t groups = std::min<size_t>(loadable, static_cast<size_t>(count / 8));
  unpack_narrow_groups_avx2<Width>(run, groups, out);
  return 8 * groups;
#else
  (void)run, (void)run_bytes, (void)count, (void)out;
  return 0;
#endif
}

}  // namespace

// --- Hybrid runs and definition levels ---------------------------------------------------------

Result<size_t> HybridRunCursor::next(uint32_t* out, size_t most) {
  // Fills up to `most` values and answers how many it wrote. The current run is kept in members,
  // so a run cut off by one call goes on in the next.
  size_t produced = 0;
  while (produced < most && left_ > 0) {
    if (run_left_ == 0) {
      // The low bit of the header selects the run's form. The rest is the number of groups of
      // eight for a packed run, or the repeat count otherwise.
      const uint64_t header = read_compact_varint(reader_);
      if (reader_.failed()) return reader_.error();
      const uint64_t length = header >> 1;
      packed_ = (header & 1) != 0;
      if (packed_) {
        // The length can have 63 bits and the width be up to 32, so the product needs 128 bits to
        // be compared without wrapping.
        const unsigned __int128 run_bytes = static_cast<unsigned __int128>(length) * width_;
        if (run_bytes > reader_.remaining()) return format_error(MSG_RUN_TRUNCATED);
        // The comparison comes first so that length * 8 is only computed when it cannot wrap. With
        // 20 values left, 3 groups give 20 and the last 4 packed values are dropped as padding; 2
        // groups give 16.
        run_left_ = length > left_ / 8 ? left_ : std::min<uint64_t>(left_, length * 8);
        run_bytes_ = static_cast<size_t>(run_bytes);
        // Takes the whole run, padding included, so that the reader stands at the next header
        // whatever part of the run is used.
        run_ = reader_.take(static_cast<uint64_t>(run_bytes));
        run_read_ = 0;
      } else {
        // The repeated value takes the fewest whole bytes that hold the width, low byte first: at
        // width 12, bytes 0x34 0x02 give 0x234. Width 0 takes no bytes and repeats 0.
        const uint32_t value_bytes = (width_ + 7) / 8;
        if (value_bytes > reader_.remaining()) return format_error(MSG_RUN_TRUNCATED);
        const uint8_t* start = reader_.take(value_bytes);
        repeated_ = 0;
        for (uint32_t i = 0; i < value_bytes; ++i) repeated_ |= static_cast<uint32_t>(start[i]) << (8 * i);
        run_left_ = std::min(left_, length);
      }
      // A run of length 0 leaves nothing to hand out and leads straight to the next header. Each
      // header uses up at least one byte, so empty runs cannot loop forever.
      continue;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(run_left_, most - produced));
    uint32_t* const into = out + produced;
    if (packed_) {
      // A share of a bit-packed run ends on a group of eight unless it ends the run.
      if (take < run_left_) take -= take % 8;
      // Fewer than eight lanes of room inside a longer run cannot be filled, so the call returns
      // short. Asked for 20 of 64 packed values, it writes 16, then finds room for 4 and stops.
      if (take == 0) break;
      // Earlier shares of this run ended on whole groups, so `run_read_` is a multiple of eight
      // here. After 16 values at width 3, the next group starts at byte 6.
      const size_t skipped = static_cast<size_t>(run_read_ / 8) * width_;
      const uint8_t* const groups = run_ + skipped;
      const size_t group_bytes = run_bytes_ - skipped;
      if (!with_narrow_width(width_, [&](auto narrow) {
            // The vector path writes a multiple of eight values, so the remainder starts on a byte
            // boundary: after 40 values at width 3, at byte 15.
            const size_t fast = unpack_narrow_groups<narrow()>(groups, group_bytes, take, into);
            uint32_t* const rest = into + fast;
            const size_t rest_skipped = fast / 8 * narrow();
            for_each_narrow_packed<narrow()>(groups + rest_skipped, group_bytes - rest_skipped, take - fast,
                                             [rest](uint64_t position, uint32_t value) { rest[position] = value; });
          })) {
        // The position runs on across batches, since each call of the lambda delivers only part of
        // the share.
        size_t at = 0;
        unpack_bits_batched({groups, group_bytes}, width_, take, [&](std::span<const uint64_t> batch) {
          for (uint64_t value : batch) into[at++] = static_cast<uint32_t>(value);
        });
      }
      run_read_ += take;
    } else {
      std::fill(into, into + take, repeated_);
    }
    produced += take;
    run_left_ -= take;
    left_ -= take;
  }
  return produced;
}

// `target` is the size `out` should reach, not the number of values to add, so values already
// there count towards it.
Result<void> decode_hybrid_u32(std::span<const uint8_t> bytes, uint32_t width, uint64_t target,
                               BlockVector<uint32_t>& out) {
  // Wider values would not fit the 32-bit output, and the repeated value would be shifted past its
  // type.
  if (width > 32) return numbered_error(MSG_INDEX_WIDTH, width);
  if (target <= out.size()) return {};
  // The output grows a share at a time, so that a count the runs do not back takes no room.
  constexpr uint64_t SHARE = uint64_t{1} << 16;
  HybridRunCursor cursor(bytes, width, target - out.size());
  // Each pass offers a whole share or room for everything left, so a short stop by the cursor
  // still moves forward: the next pass starts with fresh room for the rest of the run.
  while (cursor.left() > 0) {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(std::min(cursor.left(), SHARE)));
    Result<size_t> read = cursor.next(out.data() + at, out.size() - at);
    // Cuts off lanes that were not filled. On failure this share is dropped, but values of earlier
    // shares stay in `out`.
    out.resize(at + (read ? *read : 0));
    if (!read) return std::move(read).error();
  }
  return {};
}

namespace {

// Whether the first run of one-bit levels repeats level 1 over all `count` slots: the page of an
// optional column without nulls, which then needs no levels.
bool first_run_present(std::span<const uint8_t> runs, uint64_t count) {
  CompactReader reader(runs);
  const uint64_t header = read_compact_varint(reader);
  // For 100 slots the header is 200 (bytes 0xC8 0x01): low bit 0, length 100. Any other shape, a
  // damaged header included, only answers false here and is left to the ordinary decoding, which
  // reports errors.
  if (reader.failed() || (header & 1) != 0 || (header >> 1) < count || reader.remaining() < 1) return false;
  return *reader.take(1) == 1;
}

}  // namespace

Result<DefLevels> decode_def_levels(const DataPage& page, bool nullable) {
  DefLevels result;
  const std::span<const uint8_t> bytes = page.bytes->bytes();
  if (!nullable) {
    // A V1 page of a required column has no level section, while a V2 page states the length of
    // its own. That length is not compared with the page here, so callers check the offset before
    // slicing.
    result.values_offset = page.form == DataPage::Form::V1 ? 0 : page.level_byte_length;
    return result;
  }
  // Must come before the count is cast to an unsigned type, where a negative number would become a
  // huge one.
  if (page.num_values < 0) return numbered_error(MSG_PAGE_VALUES, page.num_values);
  std::span<const uint8_t> runs;
  if (page.form == DataPage::Form::V2) {
    if (page.level_byte_length > bytes.size()) return format_error(MSG_LEVELS_TRUNCATED);
    runs = bytes.first(static_cast<size_t>(page.level_byte_length));
    result.values_offset = page.level_byte_length;
  } else {
    if (page.definition_level_encoding != ENCODING_RLE)
      return numbered_error(MSG_LEVEL_ENCODING, page.definition_level_encoding);
    if (bytes.size() < 4) return format_error(MSG_LEVELS_TRUNCATED);
    const uint64_t length = load_u32(bytes.data());
    // The length is held in 64 bits, so adding the prefix cannot wrap. A length of 6 puts the runs
    // in bytes 4 to 9 and the values from byte 10.
    if (4 + length > bytes.size()) return format_error(MSG_LEVELS_TRUNCATED);
    runs = bytes.subspan(4, static_cast<size_t>(length));
    result.values_offset = 4 + length;
  }
  // Returning with the levels unset tells callers that every slot is present, which spares the
  // allocation and opens their null-free paths.
  if (first_run_present(runs, static_cast<uint64_t>(page.num_values))) return result;
  BlockVector<uint32_t> levels;
  levels.reserve(static_cast<size_t>(page.num_values));
  Result<void> decoded = decode_hybrid_u32(runs, 1, static_cast<uint64_t>(page.num_values), levels);
  if (!decoded) return std::move(decoded).error();
  // The schema is flat: 1 is the only level of a present value.
  for (uint32_t level : levels) {
    // Packed one-bit levels cannot exceed 1, but a repeated level is stored in a whole byte and
    // can. Later code sums the levels and uses them as validity bytes, so larger ones must stop
    // here.
    if (level > 1) return format_error(MSG_LEVEL_RANGE);
  }
  result.levels = std::move(levels);
  return result;
}

// Levels are 0 or 1, so their sum is the number of present values: 1, 0, 1, 1 gives 3.
uint64_t present_count(const DefLevels& levels, uint64_t num_values) {
  if (!levels.levels) return num_values;
  uint64_t count = 0;
  for (uint32_t level : *levels.levels) count += level;
  return count;
}

Result<BlockVector<uint32_t>> decode_dict_indices(std::span<const uint8_t> section, uint64_t count) {
  BlockVector<uint32_t> indices;
  // Comes before the section is looked at, since a page holding only nulls may have no bytes
  // there.
  if (count == 0) return indices;
  if (section.empty()) return format_error(MSG_VALUES_TRUNCATED);
  // The first byte of the section is the index width in bits, and the runs follow it. Width 0
  // makes every index 0, which suits a dictionary of one entry.
  const uint32_t width = section[0];
  if (width > 32) return numbered_error(MSG_INDEX_WIDTH, width);
  indices.reserve(static_cast<size_t>(count));
  Result<void> decoded = decode_hybrid_u32(section.subspan(1), width, count, indices);
  if (!decoded) return std::move(decoded).error();
  return indices;
}

// --- PLAIN values ------------------------------------------------------------------------------

namespace {

// The stored integer, sign-extended from INT32 unless the conversion is Unsigned32.
int64_t stored_int_at(const uint8_t* at, int32_t physical_type, ValueConv conv) noexcept {
  if (physical_type == PARQUET_INT32) {
    const uint32_t stored = load_u32(at);
    // The bits 0xFFFFFFFF become 4294967295 when unsigned and -1 otherwise. Both fit in 64 bits,
    // so neither needs a range check.
    return conv.tag == ValueConv::Tag::Unsigned32 ? static_cast<int64_t>(stored)
                                                  : static_cast<int64_t>(static_cast<int32_t>(stored));
  }
  int64_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The stored values that a Scale conversion can multiply without passing 64 bits.
struct ScaleLimits {
  int64_t lowest;
  int64_t highest;
};
// Division rounds toward zero, so both limits are still safe to multiply and the next value
// outward is not: for scale 1000 the highest is 9223372036854775. The scale must be positive.
ScaleLimits scale_limits(int64_t scale) noexcept {
  return {std::numeric_limits<int64_t>::min() / scale, std::numeric_limits<int64_t>::max() / scale};
}

// The scale is the number of nanoseconds in one stored unit, so a million means milliseconds. Any
// scale other than the two tested reads as nanoseconds.
std::string_view unit_name(int64_t scale) noexcept {
  if (scale == 1'000'000) return "milliseconds";
  if (scale == 1'000) return "microseconds";
  return "nanoseconds";
}

}  // namespace

// Converts one stored value, or returns none when the result does not fit a signed 64-bit integer.
// The page loop calls it to find the value to name in an error.
std::optional<int64_t> plain_int_at(const uint8_t* at, const ParquetColumn& column) noexcept {
  const int64_t stored = stored_int_at(at, column.physical_type, column.conv);
  switch (column.conv.tag) {
    case ValueConv::Tag::Scale: {
      int64_t value;
      if (__builtin_mul_overflow(stored, column.conv.scale, &value)) return std::nullopt;
      return value;
    }
    case ValueConv::Tag::Unsigned64:
      // The bits were read as signed, so an unsigned value of 2^63 or more shows up as negative.
      if (stored < 0) return std::nullopt;
      return stored;
    default: return stored;
  }
}

// Meant for a value that plain_int_at refused. It reads the stored number again, because the
// message names the value in the file's unit, not the converted one.
EngineError int_range_error(const ParquetColumn& column, const uint8_t* at) {
  const int64_t stored = stored_int_at(at, column.physical_type, column.conv);
  if (column.conv.tag == ValueConv::Tag::Unsigned64) {
    // Shown as unsigned again: stored bits that read as -1 are printed as 18446744073709551615.
    const std::string value = std::to_string(static_cast<uint64_t>(stored));
    return EngineError::format(fill_message(MSG_UNSIGNED_RANGE, {column.name, value}));
  }
  const std::string_view pattern = column.kind == Kind::Time ? MSG_TIME_RANGE : MSG_TIMESTAMP_RANGE;
  return EngineError::format(
      fill_message(pattern, {column.name, std::to_string(stored), std::string(unit_name(column.conv.scale))}));
}

// Each 32-bit float has an exact double, so widening loses nothing.
double plain_float_at(const uint8_t* at, int32_t physical_type) noexcept {
  if (physical_type == PARQUET_FLOAT) {
    float stored;
    std::memcpy(&stored, at, sizeof stored);
    return static_cast<double>(stored);
  }
  double stored;
  std::memcpy(&stored, at, sizeof stored);
  return stored;
}

namespace {

// `count` PLAIN integers converted into `out`, which has room for them; the bytes hold them.
Result<void> plain_ints_into(std::span<const uint8_t> bytes, const ParquetColumn& column, uint64_t count,
                             int64_t* out) {
  const ValueConv conv = column.conv;
  // Leaves before the memcpy below, which must not be given a null pointer even for zero bytes.
  if (count == 0) return {};
  if (column.physical_type == PARQUET_INT32) {
    // INT32 values times at most a million nanoseconds stay inside 64 bits: no range to check.
    for (size_t i = 0; i < count; ++i) out[i] = stored_int_at(bytes.data() + 4 * i, column.physical_type, conv);
    if (conv.tag == ValueConv::Tag::Scale) {
      for (size_t i = 0; i < count; ++i) out[i] *= conv.scale;
    }
    return {};
  }
  // The 64-bit values are copied first and then checked and scaled in place. On failure `out`
  // therefore holds wrapped products that the caller must discard.
  std::memcpy(out, bytes.data(), static_cast<size_t>(count) * 8);
  // The range tests run over the whole page without branching; only a page that fails looks for
  // the value to name.
  bool out_of_range = false;
  if (conv.tag == ValueConv::Tag::Scale) {
    const ScaleLimits limits = scale_limits(conv.scale);
    for (size_t i = 0; i < count; ++i) {
      // The test must see the stored value, so it stands before the multiplication that overwrites
      // it.
      out_of_range |= (out[i] < limits.lowest) | (out[i] > limits.highest);
      out[i] = wrapping_mul(out[i], conv.scale);
    }
  } else if (conv.tag == ValueConv::Tag::Unsigned64) {
    // ORing all values together leaves the top bit set exactly when at least one of them has it,
    // so one test after the loop covers the page.
    uint64_t signs = 0;
    for (size_t i = 0; i < count; ++i) signs |= static_cast<uint64_t>(out[i]);
    out_of_range = (signs >> 63) != 0;
  }
  if (out_of_range) {
    for (size_t i = 0; i < count; ++i) {
      // Goes back to the page bytes because `out` has already been overwritten. The first value
      // refused is the one named in the error.
      if (!plain_int_at(bytes.data() + 8 * i, column)) return int_range_error(column, bytes.data() + 8 * i);
    }
  }
  return {};
}

void plain_floats_into(std::span<const uint8_t> bytes, int32_t physical_type, uint64_t count, double* out) {
  if (physical_type == PARQUET_FLOAT) {
    for (size_t i = 0; i < count; ++i) out[i] = plain_float_at(bytes.data() + 4 * i, physical_type);
  } else if (count != 0) {
    // Zero values are kept away from memcpy, since an empty span may have a null pointer.
    std::memcpy(out, bytes.data(), static_cast<size_t>(count) * 8);
  }
}

size_t plain_width(int32_t physical_type) {
  return physical_type == PARQUET_INT32 || physical_type == PARQUET_FLOAT ? 4 : 8;
}

}  // namespace

Result<BlockVector<int64_t>> decode_plain_ints(std::span<const uint8_t> bytes, const ParquetColumn& column,
                                               uint64_t count) {
  // Dividing the size avoids a product that a large count could wrap. Ten bytes of INT32 hold two
  // values; bytes left over after the last value are ignored.
  if (count > bytes.size() / plain_width(column.physical_type)) return format_error(MSG_VALUES_TRUNCATED);
  BlockVector<int64_t> values(static_cast<size_t>(count));
  Result<void> decoded = plain_ints_into(bytes, column, count, values.data());
  if (!decoded) return std::move(decoded).error();
  return values;
}

Result<BlockVector<double>> decode_plain_floats(std::span<const uint8_t> bytes, int32_t physical_type,
                                                uint64_t count) {
  if (count > bytes.size() / plain_width(physical_type)) return format_error(MSG_VALUES_TRUNCATED);
  BlockVector<double> values(static_cast<size_t>(count));
  plain_floats_into(bytes, physical_type, count, values.data());
  return values;
}

Result<void> ParquetValueBuilder::append_plain_ints(std::span<const uint8_t> bytes, const ParquetColumn& column,
                                                    uint64_t count) {
  if (count > bytes.size() / plain_width(column.physical_type)) return format_error(MSG_VALUES_TRUNCATED);
  // The new values go behind all earlier ones, so narrow offsets must move into `ints` before its
  // size is taken as the start.
  if (!narrow.empty()) widen_narrow_ints();
  const size_t start = ints.size();
  reserve_more(ints, count);
  ints.resize(start + count);
  Result<void> decoded = plain_ints_into(bytes, column, count, ints.data() + start);
  if (!decoded) {
    // Removes the partly converted page, so that the list again matches the row count, which has
    // not moved yet.
    ints.resize(start);
    return decoded;
  }
  append_valid(count);
  return {};
}

Result<void> ParquetValueBuilder::append_plain_floats(std::span<const uint8_t> bytes, int32_t physical_type,
                                                      uint64_t count) {
  // This is the only way the append can fail, so unlike the integer form it needs no rollback
  // after resizing.
  if (count > bytes.size() / plain_width(physical_type)) return format_error(MSG_VALUES_TRUNCATED);
  const size_t start = floats.size();
  reserve_more(floats, count);
  floats.resize(start + count);
  plain_floats_into(bytes, physical_type, count, floats.data() + start);
  append_valid(count);
  return {};
}

namespace {

// Length-prefixed strings from the front of `bytes`, `count` of them or (without a count) until
// the bytes are used up exactly.
Result<BlockVector<std::string_view>> split_texts(std::span<const uint8_t> bytes, std::optional<uint64_t> count,
                                                  std::string_view truncated, std::string_view not_utf8) {
  BlockVector<std::string_view> texts;
  // Each text has a prefix of four bytes, so a larger count cannot be true. It only loses the
  // reservation here; the visit below finds the missing bytes. With 40 bytes, at most 11 entries
  // are reserved.
  if (count && *count <= bytes.size() / 4 + 1) texts.reserve(static_cast<size_t>(*count));
  Result<void> visited =
      visit_plain_texts(bytes, count, truncated, not_utf8, [&](std::string_view text) { texts.push_back(text); });
  if (!visited) return std::move(visited).error();
  return texts;
}

}  // namespace

// The views returned borrow `bytes`, which must stay alive as long as they are used.
Result<BlockVector<std::string_view>> decode_plain_texts(std::span<const uint8_t> bytes, uint64_t count) {
  return split_texts(bytes, count, MSG_TEXT_TRUNCATED, MSG_TEXT_UTF8);
}

// --- The chunk value builder -------------------------------------------------------------------

void ParquetValueBuilder::append_valid(uint64_t count) {
  row_count += count;
  // Until validity is kept, null-free rows cost only the counter. Afterwards each append adds a 1
  // per row so that its length equals the row count.
  if (validity_kept) validity.resize(row_count, 1);
}

// Adds rows marked null but leaves `has_nulls` alone: append_decoded uses it for slots that it
// then marks present one by one, and sets the flag itself.
void ParquetValueBuilder::append_null_slots(uint64_t count) {
  keep_validity();
  row_count += count;
  validity.resize(row_count, 0);
}

void ParquetValueBuilder::reserve_for(std::span<const DataPage> pages) {
  // A present value takes at least one bit of a page; a page of runs claiming more is refused or
  // grows the lists as it decodes.
  uint64_t claimed = 0;
  uint64_t bits = 0;
  for (const DataPage& page : pages) {
    // A negative count adds nothing instead of turning into a huge unsigned number.
    claimed += static_cast<uint64_t>(std::max<int64_t>(page.num_values, 0));
    bits += 8 * static_cast<uint64_t>(page.bytes->bytes().size());
  }
  // The bit total limits what a false count can reserve: a page of 100 bytes claiming a million
  // values gets room for 800.
  const size_t count = static_cast<size_t>(std::min(claimed, bits));
  switch (kind) {
    case Kind::Bool: bools.reserve(count); break;
    case Kind::Float: floats.reserve(count); break;
    case Kind::Str: texts.reserve(count); break;
    // Integers start in the narrow form, so only that list is reserved; `ints` gets its room when
    // it is needed.
    default: narrow.reserve(count); break;
  }
}

void ParquetValueBuilder::keep_validity() {
  if (validity_kept) return;
  // All rows so far were valid, or validity would already be kept. Rows must therefore be counted
  // only after this call when their validity is still to be written.
  validity.assign(row_count, 1);
  validity_kept = true;
}

// A chunk that never kept validity gets a vector of ones. The vector is moved out while the
// builder still counts as keeping one, so this belongs after the last append.
BlockVector<uint8_t> ParquetValueBuilder::take_validity() {
  keep_validity();
  return std::move(validity);
}

void ParquetValueBuilder::push_null_value() {
  // A null needs a placeholder lane, and for integers that lane goes into `ints`, so narrow
  // offsets must be moved there first to stay ahead of it.
  if (!narrow.empty()) widen_narrow_ints();
  switch (kind) {
    case Kind::Bool: bools.push_back(0); break;
    case Kind::Float: floats.push_back(0.0); break;
    case Kind::Str: texts.emplace_back(); break;
    default: ints.push_back(0); break;
  }
  append_null_slots(1);
  has_nulls = true;
}

// Turns each offset back into its value, so base 100 with offsets 0, 5 gives 100, 105. At most one
// of the two integer lists holds rows at a time, which keeps them in row order.
void ParquetValueBuilder::widen_narrow_ints() {
  reserve_more(ints, narrow.size());
  for (uint32_t offset : narrow) ints.push_back(wrapping_add(base, offset));
  // Swapping with an empty vector releases the storage, which clear() would not have to do.
  BlockVector<uint32_t>().swap(narrow);
  // Set even when there was nothing to widen, so later pages of the chunk do not start narrow
  // offsets behind 64-bit values.
  wide = true;
}

// Answers true when the page was taken, false when the caller must append it in the 64-bit form,
// and an error when the bytes are too short. The first pass finds the range and the second writes
// offsets, so a false answer has appended no rows.
Result<bool> ParquetValueBuilder::append_narrow_int32(std::span<const uint8_t> bytes, uint64_t count) {
  if (wide || !ints.empty()) return false;
  if (count > bytes.size() / 4) return format_error(MSG_VALUES_TRUNCATED);
  // Without values `lo` would keep its starting maximum and become the base.
  if (count == 0) return true;
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < count; ++i) {
    const int64_t value = static_cast<int32_t>(load_u32(bytes.data() + 4 * i));
    lo = std::min(lo, value);
    hi = std::max(hi, value);
  }
  if (!narrow.empty() && lo < base) {
    // A page reaching below the base lowers it, and the existing offsets rise by the same amount.
    // With base 100 and offsets 0, 5, a page minimum of 90 gives shift 10, offsets 10, 15 and base
    // 90. The 128-bit type keeps the difference from overflowing.
    const __int128 shift = static_cast<__int128>(base) - lo;
    const uint32_t top = *std::max_element(narrow.begin(), narrow.end());
    // The largest existing offset must still fit after the shift. This is tested before any offset
    // is changed, so a refusal leaves them all as they were.
    if (shift >= static_cast<__int128>(U32_SPAN) || top + shift > static_cast<__int128>(U32_SPAN - 1)) return false;
    for (uint32_t& offset : narrow) offset += static_cast<uint32_t>(shift);
    base = lo;
  } else if (narrow.empty()) {
    base = lo;
  }
  // The base may already have been lowered when this refuses. That does no harm, because the
  // offsets moved with it and still stand for the same values.
  if (static_cast<__int128>(hi) - base >= static_cast<__int128>(U32_SPAN)) return false;
  append_valid(count);
  reserve_more(narrow, count);
  for (size_t i = 0; i < count; ++i) {
    const int64_t value = static_cast<int32_t>(load_u32(bytes.data() + 4 * i));
    narrow.push_back(static_cast<uint32_t>(value - base));
  }
  return true;
}

// Appends integers through the dictionary, as narrow offsets when the range of the whole
// dictionary allows it, not just that of the entries used. Indices must already be checked against
// its size.
void ParquetValueBuilder::gather_dict_ints(std::span<const int64_t> dictionary, std::span<const uint32_t> indices) {
  if (!wide && ints.empty() && !dictionary.empty()) {
    // The chunk's pages share one dictionary: its range and its entries' offsets are found once.
    if (dictionary.data() != dictionary_seen.data() || dictionary.size() != dictionary_seen.size()) {
      const auto [lo, hi] = std::minmax_element(dictionary.begin(), dictionary.end());
      // Later pages recognise the dictionary by its address and size alone, so its entries must
      // stay in place and unchanged while the chunk is decoded.
      dictionary_seen = dictionary;
      dictionary_low = *lo;
      dictionary_high = *hi;
      dictionary_offsets.clear();
    }
    // Rows already stored fix the base, which this path does not lower: a dictionary with an entry
    // below it sends the chunk to the 64-bit list.
    const int64_t candidate = narrow.empty() ? dictionary_low : base;
    if (dictionary_low >= candidate &&
        static_cast<__int128>(dictionary_high) - candidate < static_cast<__int128>(U32_SPAN)) {
      base = candidate;
      // The offsets hold for one base only. A plain page between two dictionary pages can lower
      // the base, and they are then computed again.
      if (dictionary_offsets.empty() || offsets_base != base) {
        dictionary_offsets.resize(dictionary.size());
        for (size_t entry = 0; entry < dictionary.size(); ++entry)
          dictionary_offsets[entry] = static_cast<uint32_t>(dictionary[entry] - base);
        offsets_base = base;
      }
      append_valid(indices.size());
      // Gathers ready-made offsets, so no row needs a subtraction. With base 100, entries 100, 300
      // become 0, 200, and indices 1, 0 append 200, 0.
      gather_into(narrow, std::span<const uint32_t>(dictionary_offsets), indices);
      return;
    }
  }
  // Called even without narrow rows, since it also marks the chunk as wide.
  widen_narrow_ints();
  append_valid(indices.size());
  gather_into(ints, dictionary, indices);
}

void ParquetValueBuilder::gather_dict_floats(std::span<const double> dictionary, std::span<const uint32_t> indices) {
  append_valid(indices.size());
  gather_into(floats, dictionary, indices);
}

// Copies views, not characters, so the appended texts still point into the bytes that the
// dictionary's entries point into.
void ParquetValueBuilder::gather_dict_texts(std::span<const std::string_view> dictionary,
                                            std::span<const uint32_t> indices) {
  append_valid(indices.size());
  gather_into(texts, dictionary, indices);
}

void ParquetValueBuilder::append_ints(std::span<const int64_t> values) {
  // Offsets gathered from earlier pages come first in row order, so they must be in `ints` before
  // these values are added.
  if (!narrow.empty()) widen_narrow_ints();
  append_valid(values.size());
  ints.insert(ints.end(), values.begin(), values.end());
}
void ParquetValueBuilder::append_floats(std::span<const double> values) {
  append_valid(values.size());
  floats.insert(floats.end(), values.begin(), values.end());
}
void ParquetValueBuilder::append_bools(std::span<const uint8_t> values) {
  append_valid(values.size());
  bools.insert(bools.end(), values.begin(), values.end());
}
// Only the views are stored; the page bytes behind them must outlive the builder's texts.
void ParquetValueBuilder::append_texts(std::span<const std::string_view> values) {
  append_valid(values.size());
  texts.insert(texts.end(), values.begin(), values.end());
}

// Gives the integers in 64-bit form whichever form they were collected in. The reference is to the
// builder's own list, so it is valid only while the builder lives.
BlockVector<int64_t>& ParquetValueBuilder::finish_ints() {
  widen_narrow_ints();
  return ints;
}

// --- Dictionaries and pages --------------------------------------------------------------------

Result<ParquetDict> decode_dictionary_page(std::span<const uint8_t> bytes, const ParquetColumn& column) {
  if (column.kind == Kind::Str) {
    Result<BlockVector<std::string_view>> texts =
        split_texts(bytes, std::nullopt, MSG_DICT_TEXT_TRUNCATED, MSG_DICT_TEXT_UTF8);
    if (!texts) return std::move(texts).error();
    return ParquetDict(std::move(texts).value());
  }
  const bool narrow_type = column.physical_type == PARQUET_INT32 || column.physical_type == PARQUET_FLOAT;
  const size_t width = narrow_type ? 4 : 8;
  // The number of entries is taken from the page's size, so a size that is not a whole number of
  // values is refused.
  if (bytes.size() % width != 0) return format_error(MSG_DICT_WIDTH);
  if (column.kind == Kind::Bool) return format_error(MSG_DICT_BOOLS);
  if (column.kind == Kind::Float) {
    Result<BlockVector<double>> floats = decode_plain_floats(bytes, column.physical_type, bytes.size() / width);
    if (!floats) return std::move(floats).error();
    return ParquetDict(std::move(floats).value());
  }
  Result<BlockVector<int64_t>> ints = decode_plain_ints(bytes, column, bytes.size() / width);
  if (!ints) return std::move(ints).error();
  return ParquetDict(std::move(ints).value());
}

Result<void> decode_page_values(const DataPage& page, const ParquetColumn& column, const ParquetDict* dictionary,
                                ParquetValueBuilder& builder) {
  Result<DefLevels> decoded_levels = decode_def_levels(page, column.nullable);
  if (!decoded_levels) return std::move(decoded_levels).error();
  DefLevels& levels = *decoded_levels;
  const std::span<const uint8_t> bytes = page.bytes->bytes();
  // The offset can come from a page header without having been compared with the page, so it is
  // checked before the subspan.
  if (levels.values_offset > bytes.size()) return format_error(MSG_VALUES_TRUNCATED);
  const std::span<const uint8_t> values = bytes.subspan(static_cast<size_t>(levels.values_offset));
  // A negative count is refused with the levels of a nullable column, but a required column
  // returns before that test, so it is raised to 0 here.
  const uint64_t num_values = static_cast<uint64_t>(std::max<int64_t>(page.num_values, 0));
  const uint64_t count = present_count(levels, num_values);
  // Levels without a null are dropped, so the page takes the direct paths below and its integers
  // may stay narrow.
  if (count == num_values) levels.levels.reset();
  const Kind kind = column.kind;

  switch (page.encoding) {
    case ENCODING_PLAIN: {
      if (kind == Kind::Bool) {
        if (count > static_cast<uint64_t>(values.size()) * 8) return format_error(MSG_BITS_TRUNCATED);
        BlockVector<uint8_t> bits(static_cast<size_t>(count));
        // Bits are taken from the lowest upward: byte 0x05 starts with true, false, true.
        for (size_t i = 0; i < bits.size(); ++i) bits[i] = (values[i / 8] >> (i % 8)) & 1;
        append_decoded<uint8_t>(builder, builder.bools, bits, levels.levels);
      } else if (kind == Kind::Float && !levels.levels) {
        // Without nulls the values are converted straight into the builder's list, with no
        // temporary vector.
        return builder.append_plain_floats(values, column.physical_type, count);
      } else if (kind == Kind::Float) {
        Result<BlockVector<double>> floats = decode_plain_floats(values, column.physical_type, count);
        if (!floats) return std::move(floats).error();
        append_decoded<double>(builder, builder.floats, *floats, levels.levels);
      } else if (kind == Kind::Str) {
        Result<BlockVector<std::string_view>> texts = decode_plain_texts(values, count);
        if (!texts) return std::move(texts).error();
        append_decoded<std::string_view>(builder, builder.texts, *texts, levels.levels);
      } else {
        // Only null-free INT32 values without a conversion are tried as offsets, since that path
        // reads the stored numbers as signed and unscaled.
        if (column.physical_type == PARQUET_INT32 && !levels.levels && column.conv.tag == ValueConv::Tag::Plain) {
          Result<bool> taken = builder.append_narrow_int32(values, count);
          if (!taken) return std::move(taken).error();
          // On false the page has not been appended, and the 64-bit path below decodes it from the
          // start.
          if (*taken) return {};
        }
        if (!levels.levels) return builder.append_plain_ints(values, column, count);
        Result<BlockVector<int64_t>> ints = decode_plain_ints(values, column, count);
        if (!ints) return std::move(ints).error();
        append_decoded<int64_t>(builder, builder.ints, *ints, levels.levels);
      }
      return {};
    }
    case ENCODING_PLAIN_DICTIONARY:
    case ENCODING_RLE_DICTIONARY: {
      if (dictionary == nullptr) return format_error(MSG_NO_DICTIONARY);
      if (count > 0 && values.empty()) return format_error(MSG_VALUES_TRUNCATED);
      if (kind == Kind::Float) return gather_page<double>(builder, builder.floats, *dictionary, values, count, levels.levels);
      if (kind == Kind::Str)
        return gather_page<std::string_view>(builder, builder.texts, *dictionary, values, count, levels.levels);
      if (is_int_like(kind))
        return gather_page<int64_t>(builder, builder.ints, *dictionary, values, count, levels.levels);
      return format_error(MSG_DICT_BOOLS);
    }
    case ENCODING_RLE: {
      if (kind != Kind::Bool) return numbered_error(MSG_VALUE_ENCODING, page.encoding);
      if (values.size() < 4) return format_error(MSG_VALUES_TRUNCATED);
      BlockVector<uint32_t> runs;
      runs.reserve(static_cast<size_t>(count));
      // The first four bytes are a length prefix and are skipped without being read; the runs are
      // limited by `count` and the end of the section.
      Result<void> decoded = decode_hybrid_u32(values.subspan(4), 1, count, runs);
      if (!decoded) return std::move(decoded).error();
      BlockVector<uint8_t> bools(runs.size());
      // A repeated run stores its value in a whole byte, so it may hold something other than 0 or
      // 1. Only 1 counts as true.
      for (size_t i = 0; i < runs.size(); ++i) bools[i] = runs[i] == 1;
      append_decoded<uint8_t>(builder, builder.bools, bools, levels.levels);
      return {};
    }
    default: return numbered_error(MSG_VALUE_ENCODING, page.encoding);
  }
}

// --- Statistics --------------------------------------------------------------------------------

std::optional<StatValue> decode_stat_value(std::span<const uint8_t> bytes, const ParquetColumn& column) {
  // None means that the statistic cannot be used, which is not an error: booleans, short bytes,
  // values that do not fit and broken UTF-8 all end that way.
  switch (column.kind) {
    case Kind::Bool: return std::nullopt;
    case Kind::Float: {
      Result<BlockVector<double>> value = decode_plain_floats(bytes, column.physical_type, 1);
      if (!value) return std::nullopt;
      return StatValue((*value)[0]);
    }
    case Kind::Str: {
      // The whole byte range is the text; unlike a PLAIN value it has no length prefix.
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!is_valid_utf8(text)) return std::nullopt;
      return StatValue(std::string(text));
    }
    default: {
      Result<BlockVector<int64_t>> value = decode_plain_ints(bytes, column, 1);
      if (!value) return std::nullopt;
      return StatValue((*value)[0]);
    }
  }
}

std::optional<ChunkStatsRange> chunk_stats_range(const ColumnChunkMeta& chunk, const ParquetColumn& column) {
  // Text columns get no range even when both statistics are present, and one missing end is enough
  // to give none.
  if (column.kind == Kind::Str || !chunk.min || !chunk.max) return std::nullopt;
  std::optional<StatValue> min = decode_stat_value(*chunk.min, column);
  std::optional<StatValue> max = decode_stat_value(*chunk.max, column);
  if (!min || !max) return std::nullopt;
  // An unknown null count in a nullable column is treated as possibly having nulls.
  const bool no_nulls = !column.nullable || (chunk.null_count && *chunk.null_count == 0);
  return ChunkStatsRange{std::move(*min), std::move(*max), no_nulls};
}

// Each lane is compared with the bound and the outcomes folded into one flag, which vectorises
// without 32-bit minimum or maximum instructions.
TARVIK_AVX2_CLONES bool indices_below(std::span<const uint32_t> indices, uint64_t size) noexcept {
  // Every 32-bit index is below such a size, and the cast on the next line would cut it: 2^32
  // would become 0 and refuse everything.
  if (size > std::numeric_limits<uint32_t>::max()) return true;
  const uint32_t bound = static_cast<uint32_t>(size);
  const uint32_t* const at = indices.data();
  uint32_t outside = 0;
  // There is no early exit, so the time depends only on the length. With size 0 any index fails,
  // while an empty list passes.
  for (size_t i = 0; i < indices.size(); ++i) outside |= at[i] >= bound ? 1u : 0u;
  return outside == 0;
}

}  // namespace tarvik
