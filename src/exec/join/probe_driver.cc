// The probe driver's identity tests, column pieces and route counters.
#include "exec/join/probe_driver.h"

namespace tarvik {

ProbeRouteCounts& probe_route_counts() noexcept {
  static ProbeRouteCounts counts;
  return counts;
}

RangeIdentity range_identity(const JoinIndices& pairs, uint64_t start, uint64_t end) {
  RangeIdentity identity;
  if (pairs.left.size() != end - start || pairs.right.size() != end - start) return identity;
  identity.left = true;
  identity.right = true;
  for (uint64_t i = 0; i < end - start && (identity.left || identity.right); ++i) {
    identity.left = identity.left && pairs.left[i] == start + i;
    identity.right = identity.right && pairs.right[i].present() && pairs.right[i].row == start + i;
  }
  return identity;
}

BlockVector<CellRef> column_piece(OutputColumnSlot& slot, const JoinIndices& pairs, bool identity, uint64_t start,
                                  uint64_t end) {
  if (identity) {
    if (std::optional<BlockVector<CellRef>> shared = slice_aligned_blocks(slot.column.get(), start, end)) {
      return std::move(*shared);
    }
  }
  const GatherSource& source = slot.source.get(slot.column.get());
  const uint64_t lanes = gather_source_rows(source);
  if (slot.side == GatherSide::Left) {
    for (uint64_t row : pairs.left) {
      if (row >= lanes) [[unlikely]] stop_index_out_of_bounds(row, lanes);
    }
    return gather_column_by_refs(source, RowRefs::of_plain(pairs.left));
  }
  for (const OptRowId& match : pairs.right) {
    if (match.present() && match.row >= lanes) [[unlikely]] stop_index_out_of_bounds(match.row, lanes);
  }
  return gather_column_by_refs(source, RowRefs::of_optional(pairs.right));
}

CellRef column_from_pieces(Kind kind, BlockVector<CellRef>&& blocks, uint64_t rows) {
  BlockVector<CellRef> owned = std::move(blocks);
  if (owned.empty()) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  if (owned.size() == 1) return std::move(owned.front());
  BlockVector<Cell*> children;
  children.reserve(owned.size());
  bool has_nulls = false;
  for (CellRef& block : owned) {
    has_nulls = has_nulls || (block->attrs & HAS_NULLS) != 0;
    children.push_back(block.detach());
  }
  return CellRef::adopt(make_directory(kind, children, rows, has_nulls));
}

}  // namespace tarvik
