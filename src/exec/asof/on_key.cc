/*
 * Decides whether an on-key column is present and non-decreasing, trying the cheapest evidence
 * first. Attributes settle a single cell; for a Directory each child must pass that test and
 * neighbouring children are then compared through their statistics words. When this yields no
 * proof, check_sorted_on_key goes over the rows, so a failed proof means "unknown" and only the
 * row check produces Shape.
 */
#include "exec/asof/on_key.h"

#include <bit>

#include "exec/sort/compare.h"

namespace tarvik {
namespace {

constexpr const char* NOT_ORDERABLE = "asof on-key must be orderable, see Kind::is_orderable";
constexpr const char* STATS_CHECKED = "HAS_ZONEMAP checked by caller";

// Inline word `index` read as a signed value (a Sequence keeps its start in word 0, its step in 1).
int64_t inline_int(const Cell* cell, size_t index) { return static_cast<int64_t>(cell->inline_words[index]); }

// Whether the previous block's maximum is at most the next block's minimum, in the kind's order.
bool blocks_in_order(Kind kind, const Cell* previous, const Cell* next) {
  if ((previous->attrs & HAS_STATS) == 0 || (next->attrs & HAS_STATS) == 0) stop(STATS_CHECKED);
  return stats_in_order(kind, previous->inline_words[3], next->inline_words[2]);
}

}  // namespace

// Both words arrive as raw 64-bit patterns and the kind picks the reading. For Int, an all-ones
// maximum is -1 and so lies below a minimum of 0, where an unsigned comparison would put it above.
bool stats_in_order(Kind kind, uint64_t maximum, uint64_t minimum) {
  switch (kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return static_cast<int64_t>(maximum) <= static_cast<int64_t>(minimum);
    // A NaN on either side fails the comparison.
    case Kind::Float: return std::bit_cast<double>(maximum) <= std::bit_cast<double>(minimum);
    // Str statistics are 8-byte big-endian prefixes.
    case Kind::Str: return maximum <= minimum;
    case Kind::Bool:
    case Kind::Table: break;
  }
  stop_unreachable(NOT_ORDERABLE);
}

bool cell_proves_sorted(Kind kind, const Cell* cell) {
  if ((cell->attrs & SORTED) == 0 || (cell->attrs & HAS_NULLS) != 0) return false;
  switch (kind) {
    case Kind::Bool:
    case Kind::Table: stop_unreachable(NOT_ORDERABLE);
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: {
      if (encoding_from_byte(static_cast<uint8_t>(cell->encoding)) != Encoding::Sequence) return true;
      const int64_t start = inline_int(cell, 0);
      const int64_t step = inline_int(cell, 1);
      if (step < 0) return false;
      // An empty cell counts as having last index 0, which keeps the subtraction from wrapping
      // around.
      const uint64_t last_index = cell->lanes == 0 ? 0 : cell->lanes - 1;
      // Widened to 128 bits so that the product and the sum cannot overflow before the range test.
      // Start 10, step 5 and 4 lanes give 25, which fits; start INT64_MAX - 1, step 1 and 3 lanes
      // give INT64_MAX + 1, so nothing is proven.
      const __int128 last = static_cast<__int128>(start) + static_cast<__int128>(step) * last_index;
      return last >= INT64_MIN && last <= INT64_MAX;
    }
    case Kind::Str: return true;
    case Kind::Float: return (cell->attrs & HAS_STATS) != 0;
  }
  // A value outside the enumeration stops as an invalid kind byte.
  kind_from_byte(static_cast<uint8_t>(kind));
  stop_unreachable(NOT_ORDERABLE);
}

bool zonemaps_prove_sorted(const Cell* column) {
  if (column->lanes == 0) return true;
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(column->encoding));
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (encoding != Encoding::Directory) return cell_proves_sorted(kind, column);
  const std::span<Cell* const> children = directory_children(column);
  for (const Cell* child : children) {
    // Statistics are demanded of each child here, because blocks_in_order stops on a block without
    // them.
    if (!cell_proves_sorted(kind, child) || (child->attrs & HAS_STATS) == 0) return false;
  }
  for (size_t next = 1; next < children.size(); ++next) {
    if (!blocks_in_order(kind, children[next - 1], children[next])) return false;
  }
  return true;
}

KernelResult<void> check_sorted_on_key(const Cell* column) {
  if (column->lanes == 0 || zonemaps_prove_sorted(column)) return {};
  return check_on_key_rows(prepare_sort_key(column), 0, column->lanes);
}

KernelResult<void> check_sorted_on_key(const Cell* column, const SortKeyColumn& key) {
  if (column->lanes == 0 || zonemaps_prove_sorted(column)) return {};
  return check_on_key_rows(key, 0, column->lanes);
}

KernelResult<void> check_on_key_rows(const SortKeyColumn& key, uint64_t first, uint64_t count) {
  for (uint64_t row = first; row < first + count; ++row) {
    if (!on_key_valid_at(key, row)) return KernelError::shape();
    // The first row has no predecessor inside the stretch, so a caller that needs the link to the
    // row before must start one row earlier, as check_on_key_run does.
    if (row > first && !compare_on_keys(key, row - 1, key, row)) return KernelError::shape();
  }
  return {};
}

}  // namespace tarvik
