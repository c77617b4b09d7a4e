/*
 * Answers for a column held as a cell. The numeric value range comes from statistics words already
 * in the cell, while whole or selected rows are built by the flatten helpers, for a batch's
 * storage and a detached gather handle alike.
 */
#include "column_ref.h"

#include "flatten.h"

namespace tarvik {

Result<Vector> CellGatherHandle::gather_rows(std::span<const uint32_t> indices) const {
  return take_rows_into_vector(cell_.get(), indices);
}

Kind CellStorage::kind() const { return kind_from_byte(static_cast<uint8_t>(cell()->kind)); }

std::optional<ValueRange> CellStorage::value_range() const {
  const Cell* cell = this->cell();
  // HAS_NULLS counts only when the payload has room for a whole mask; otherwise the range reports
  // all_valid as 1.
  const bool has_mask = (cell->attrs & HAS_NULLS) != 0 && cell->payload != nullptr && cell->payload_len >= MASK_BYTES;
  const uint8_t all_valid = has_mask ? 0 : 1;
  const bool has_stats = (cell->attrs & HAS_STATS) != 0;
  switch (kind()) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      // Words 2 and 3 are a minimum and maximum only under HAS_STATS, so without it pruning must
      // get no range.
      if (!has_stats) return std::nullopt;
      return ValueRange{ValueRange::RangeKind::Int, cell->inline_words[2], cell->inline_words[3], all_valid};
    case Kind::Float:
      if (!has_stats) return std::nullopt;
      return ValueRange{ValueRange::RangeKind::Float, cell->inline_words[2], cell->inline_words[3], all_valid};
    case Kind::Str: {
      const std::optional<std::pair<uint64_t, uint64_t>> prefixes = get_str_prefix_range(cell);
      if (!prefixes) return std::nullopt;
      return ValueRange{ValueRange::RangeKind::StrPrefix, prefixes->first, prefixes->second, all_valid};
    }
    default: return std::nullopt;
  }
}

Result<Vector> CellStorage::to_vector() const { return leaf_into_vector(cell()); }

Result<Vector> CellStorage::gather_rows(std::span<const uint32_t> indices) const {
  return take_rows_into_vector(cell(), indices);
}

}  // namespace tarvik
