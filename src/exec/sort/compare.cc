/*
 * Orders rows by several keys and serves the as-of join's reads of its on-keys. Both turn a
 * column-wide row number into a block and a lane with locate, then go through the readers of the
 * header. The variant is tested before the typed blocks are requested, because the template
 * argument has to match what the column holds.
 */
#include "exec/sort/compare.h"

#include <cmath>

namespace tarvik {
namespace {

constexpr const char* BOOL_ON_KEY = "bool is not an asof on-key";
constexpr const char* I64_ON_KEY = "i64 accessor used for a non-i64 asof on-key";
constexpr const char* F64_ON_KEY = "f64 accessor used for a non-f64 asof on-key";
constexpr const char* ON_KEY_KINDS = "asof on-key kinds match across sides";

// One key of compare_rows: the comparator with nulls of the key's variant, ascending.
Ordering compare_key_nulls(const SortKeyColumn& column, uint64_t a, uint64_t b) {
  // The comparators with nulls are used even for a column whose all_valid holds, so any mix of
  // keys gets a correct answer at the cost of the presence tests.
  switch (column.variant()) {
    case KeyVariant::Int: return compare_int_key_nulls(column, column.blocks_of<IntKeyValues>(), a, b);
    case KeyVariant::Float: return compare_float_key_nulls(column, column.blocks_of<FloatKeyValues>(), a, b);
    case KeyVariant::Bool: return compare_bool_key_nulls(column, column.blocks_of<BoolKeyValues>(), a, b);
    case KeyVariant::Str: return compare_str_key_nulls(column, column.blocks_of<StrKeyValues>(), a, b);
  }
  stop_unreachable("key variants are Int to Str");
}

// Presence is not looked at here, so callers for whom nulls matter ask present_at first. A string
// result may borrow the column's bytes and must not outlive the column.
template <class Values>
auto value_at(const SortKeyColumn& column, uint64_t row) {
  const BlockLane at = column.locate(row);
  const KeyBlocks<Values>& blocks = column.blocks_of<Values>();
  return read_key_value(blocks[at.block].values, at.lane);
}

template <class Values>
bool present_at(const SortKeyColumn& column, uint64_t row) {
  const BlockLane at = column.locate(row);
  return column.blocks_of<Values>()[at.block].present(at.lane);
}

}  // namespace

Ordering compare_rows(std::span<const PreparedSortKey> keys, uint64_t a, uint64_t b) {
  for (const PreparedSortKey& key : keys) {
    const Ordering ordering = compare_key_nulls(key.column, a, b);
    // Reversing the whole answer also moves the nulls. With a null in a and 5 in b the ascending
    // answer is Less, which a descending key turns into Greater, so the null goes last.
    if (ordering != Ordering::Equal) return key.descending ? reverse(ordering) : ordering;
  }
  return Ordering::Equal;
}

bool on_key_valid_at(const SortKeyColumn& column, uint64_t row) {
  switch (column.variant()) {
    case KeyVariant::Bool: stop_unreachable(BOOL_ON_KEY);
    case KeyVariant::Int: return present_at<IntKeyValues>(column, row);
    case KeyVariant::Str: return present_at<StrKeyValues>(column, row);
    // The presence test comes first and short-circuits, so the value of a null lane is never read.
    case KeyVariant::Float: return present_at<FloatKeyValues>(column, row) && !std::isnan(value_at<FloatKeyValues>(column, row));
  }
  stop_unreachable("key variants are Int to Str");
}

int64_t on_key_i64_at(const SortKeyColumn& column, uint64_t row) {
  if (column.variant() != KeyVariant::Int) stop_unreachable(I64_ON_KEY);
  return value_at<IntKeyValues>(column, row);
}

double on_key_f64_at(const SortKeyColumn& column, uint64_t row) {
  if (column.variant() != KeyVariant::Float) stop_unreachable(F64_ON_KEY);
  return value_at<FloatKeyValues>(column, row);
}

// Float values use plain <= here, unlike compare_rows: +0.0 is at most -0.0 in this test, although
// the sort places -0.0 first.
bool compare_on_keys(const SortKeyColumn& left, uint64_t l, const SortKeyColumn& right, uint64_t r) {
  const KeyVariant variant = left.variant();
  if (variant == KeyVariant::Bool || right.variant() != variant) stop_unreachable(ON_KEY_KINDS);
  switch (variant) {
    case KeyVariant::Int: return value_at<IntKeyValues>(left, l) <= value_at<IntKeyValues>(right, r);
    case KeyVariant::Float: return value_at<FloatKeyValues>(left, l) <= value_at<FloatKeyValues>(right, r);
    case KeyVariant::Str:
      // Less and Equal both count as at most. For "ab" against "abc" the two common bytes tie, the
      // shorter length gives Less, and the answer is true.
      return compare_key_values(value_at<StrKeyValues>(left, l), value_at<StrKeyValues>(right, r)) != Ordering::Greater;
    case KeyVariant::Bool: break;
  }
  stop_unreachable(ON_KEY_KINDS);
}

}  // namespace tarvik
