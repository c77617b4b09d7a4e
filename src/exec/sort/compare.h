// Row accessors and comparators over prepared key columns (exec/sort/sort_key.h): the value of a
// lane of one block, the order of two rows by a list of keys (compare_rows, the one multi-key
// comparator) or by one key without the per-key dispatch (the single-key comparators), and the
// as-of join's reads and order test of its on-keys. Nothing here allocates, locks or writes, so
// the parallel sort runs and the as-of tasks call them concurrently on shared columns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "bitpack.h"
#include "cmp.h"
#include "exec/sort/sort_key.h"
#include "sym8_lane.h"

namespace tarvik {

// The answer of a comparator: the first row goes before (-1), ties with (0) or goes after (1) the second.
enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

constexpr Ordering reverse(Ordering ordering) noexcept {
  return static_cast<Ordering>(-static_cast<int8_t>(ordering));
}

template <class T>
constexpr Ordering compare_ordered(const T& a, const T& b) noexcept {
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

// A key column with its direction, as the sort operator prepares it.
struct PreparedSortKey {
  SortKeyColumn column;
  bool descending = false;
};

// The bytes of one string lane: borrowed from the block's own strings, or (for a string word) held
// in the answer itself. Read its view() while the answer and the key column live.
struct StrKeyBytes {
  std::string_view borrowed;
  Sym8Bytes inline_bytes;
  bool is_inline = false;

  std::string_view view() const noexcept { return is_inline ? inline_bytes.view() : borrowed; }
};

// --- Value readers ---------------------------------------------------------------------------------

// The value of a lane of an Int block; sums wrap. Every index into a list is checked.
inline int64_t read_int_at(const IntKeyValues& values, uint64_t lane) {
  using Form = IntKeyValues::Form;
  switch (values.form) {
    case Form::Plain:
      if (lane >= values.values.size()) [[unlikely]] stop_index_out_of_bounds(lane, values.values.size());
      return values.values[lane];
    case Form::Constant: return values.first;
    case Form::Sequence:
      return static_cast<int64_t>(static_cast<uint64_t>(values.first) + lane * static_cast<uint64_t>(values.step));
    case Form::For: {
      if (values.width == 0) return values.first;
      const uint64_t offset = read_bits(values.packed, values.width, width_mask(values.width), lane * values.width);
      return static_cast<int64_t>(static_cast<uint64_t>(values.first) + offset);
    }
    case Form::Delta: {
      const uint64_t checkpoint = lane >> 4;
      if (checkpoint >= values.values.size()) [[unlikely]] stop_index_out_of_bounds(checkpoint, values.values.size());
      uint64_t running = static_cast<uint64_t>(values.values[checkpoint]);
      const uint64_t step = static_cast<uint64_t>(values.step);
      if (values.width == 0) return static_cast<int64_t>(running + (lane & 15) * step);
      const uint64_t mask = width_mask(values.width);
      for (uint64_t delta = lane & ~uint64_t{15}; delta < lane; ++delta) {
        running += step + read_bits(values.packed, values.width, mask, delta * values.width);
      }
      return static_cast<int64_t>(running);
    }
    case Form::Rle: {
      // The run of the lane is the number of run ends at or below it.
      const auto run = static_cast<uint64_t>(
          std::upper_bound(values.run_ends.begin(), values.run_ends.end(), lane) - values.run_ends.begin());
      if (run >= values.values.size()) [[unlikely]] stop_index_out_of_bounds(run, values.values.size());
      return values.values[run];
    }
    case Form::Dict: {
      const uint32_t code = values.codes.at(lane);
      const BlockVector<int64_t>& dictionary = *values.dictionary;
      if (code >= dictionary.size()) [[unlikely]] stop_index_out_of_bounds(code, dictionary.size());
      return dictionary[code];
    }
  }
  stop_unreachable("integer key forms are Plain to Dict");
}

// The bytes of a lane of a Str block.
inline StrKeyBytes read_str_at(const StrKeyValues& values, uint64_t lane) {
  using Form = StrKeyValues::Form;
  StrKeyBytes out;
  switch (values.form) {
    case Form::Strings: out.borrowed = values.strings->at(lane); return out;
    case Form::Constant: out.borrowed = values.strings->at(0); return out;
    case Form::Dict: out.borrowed = values.strings->at(values.codes.at(lane)); return out;
    case Form::Sym8:
      if (lane >= values.words.size()) [[unlikely]] stop_index_out_of_bounds(lane, values.words.size());
      out.inline_bytes = sym8_to_bytes(values.words[lane]);
      out.is_inline = true;
      return out;
    case Form::Sym8For: {
      const uint64_t offset =
          values.width == 0 ? 0 : read_bits(values.packed, values.width, width_mask(values.width), lane * values.width);
      out.inline_bytes = sym8_to_bytes(values.base + offset);
      out.is_inline = true;
      return out;
    }
  }
  stop_unreachable("text key forms are Strings to Dict");
}

inline double read_float_at(const FloatKeyValues& values, uint64_t lane) {
  if (values.constant) return values.value;
  if (lane >= values.values.size()) [[unlikely]] stop_index_out_of_bounds(lane, values.values.size());
  return values.values[lane];
}

inline bool read_bool_at(const BoolKeyValues& values, uint64_t lane) {
  if (values.constant) return values.value;
  const uint64_t byte = lane >> 3;
  if (byte >= values.bits.size()) [[unlikely]] stop_index_out_of_bounds(byte, values.bits.size());
  return ((values.bits[byte] >> (lane & 7)) & 1) != 0;
}

// One read per block variant, so the comparators below are written once for all four.
inline int64_t read_key_value(const IntKeyValues& values, uint64_t lane) { return read_int_at(values, lane); }
inline double read_key_value(const FloatKeyValues& values, uint64_t lane) { return read_float_at(values, lane); }
inline bool read_key_value(const BoolKeyValues& values, uint64_t lane) { return read_bool_at(values, lane); }
inline StrKeyBytes read_key_value(const StrKeyValues& values, uint64_t lane) { return read_str_at(values, lane); }

// --- Value order per variant -------------------------------------------------------------------------

// Int: signed. Float: the IEEE total order (-0.0 before +0.0, NaN an ordinary value). Bool: false
// first. Str: unsigned bytes over the shorter length, then the shorter string first.
inline Ordering compare_key_values(int64_t a, int64_t b) noexcept { return compare_ordered(a, b); }
inline Ordering compare_key_values(double a, double b) noexcept {
  return compare_ordered(float_total_order_key(a), float_total_order_key(b));
}
inline Ordering compare_key_values(bool a, bool b) noexcept { return compare_ordered(a, b); }
inline Ordering compare_key_values(const StrKeyBytes& a, const StrKeyBytes& b) noexcept {
  const std::string_view left = a.view();
  const std::string_view right = b.view();
  const size_t common = std::min(left.size(), right.size());
  const int bytes = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
  if (bytes != 0) return bytes < 0 ? Ordering::Less : Ordering::Greater;
  return compare_ordered(left.size(), right.size());
}

// --- Single-key comparators -------------------------------------------------------------------------

// Rows a and b of one key column of a known variant, ascending. WithNulls puts a null before every
// value and ties two nulls; without it the validity copies are never read (for columns whose
// all_valid holds). The sort dispatches on the variant once, then calls one instance per comparison.
template <class Values, bool WithNulls>
inline Ordering compare_key(const SortKeyColumn& column, const KeyBlocks<Values>& blocks, uint64_t a, uint64_t b) {
  const BlockLane at_a = column.locate(a);
  const BlockLane at_b = column.locate(b);
  const KeyBlock<Values>& block_a = blocks[at_a.block];
  const KeyBlock<Values>& block_b = blocks[at_b.block];
  if constexpr (WithNulls) {
    const bool present_a = block_a.present(at_a.lane);
    const bool present_b = block_b.present(at_b.lane);
    if (!present_a || !present_b) return compare_ordered(present_a, present_b);
  }
  return compare_key_values(read_key_value(block_a.values, at_a.lane), read_key_value(block_b.values, at_b.lane));
}

// The eight named instances: value-only and with nulls, per variant.
inline constexpr auto compare_int_key = &compare_key<IntKeyValues, false>;
inline constexpr auto compare_int_key_nulls = &compare_key<IntKeyValues, true>;
inline constexpr auto compare_float_key = &compare_key<FloatKeyValues, false>;
inline constexpr auto compare_float_key_nulls = &compare_key<FloatKeyValues, true>;
inline constexpr auto compare_bool_key = &compare_key<BoolKeyValues, false>;
inline constexpr auto compare_bool_key_nulls = &compare_key<BoolKeyValues, true>;
inline constexpr auto compare_str_key = &compare_key<StrKeyValues, false>;
inline constexpr auto compare_str_key_nulls = &compare_key<StrKeyValues, true>;

// --- The multi-key comparator ---------------------------------------------------------------------

// Rows a and b by every key in order: nulls first under an ascending key and last under a
// descending one; the first key that does not tie decides. Equal when every key ties: callers
// that need a total order break the tie themselves (by row number or run order).
Ordering compare_rows(std::span<const PreparedSortKey> keys, uint64_t a, uint64_t b);

// --- As-of on-key accessors -----------------------------------------------------------------------

// Whether the on-key value at the row is usable: present, and for Float also not NaN. A Bool
// column stops (it is never an on-key).
bool on_key_valid_at(const SortKeyColumn& column, uint64_t row);
// The value of an Int (Float) on-key at the row, validity not consulted; another variant stops.
int64_t on_key_i64_at(const SortKeyColumn& column, uint64_t row);
double on_key_f64_at(const SortKeyColumn& column, uint64_t row);
// Whether the left value at row l is at most the right value at row r, validity not consulted:
// signed for Int, by bytes for Str, by IEEE arithmetic for Float (so false when either is NaN,
// and -0.0 and +0.0 each at most the other). The sides must share a variant other than Bool.
bool compare_on_keys(const SortKeyColumn& left, uint64_t l, const SortKeyColumn& right, uint64_t r);

}  // namespace tarvik
