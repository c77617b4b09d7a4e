// The probe driver's identity tests, column pieces and route counters.
#include "exec/join/probe_driver.h"

namespace tarvik {

ProbeRouteCounts& probe_route_counts() noexcept {
  static ProbeRouteCounts counts;
  return counts;
}

RangeIdentity range_identity(JoinPairSpans pairs, uint64_t start, uint64_t end, std::optional<uint64_t> left_first) {
  RangeIdentity identity;
  if (pairs.left.size() != end - start || pairs.right.size() != end - start) return identity;
  const uint64_t first_left = left_first.value_or(start);
  identity.left = true;
  identity.right = true;
  for (uint64_t i = 0; i < end - start && (identity.left || identity.right); ++i) {
    identity.left = identity.left && pairs.left[i] == first_left + i;
    identity.right = identity.right && pairs.right[i].present() && pairs.right[i].row == start + i;
  }
  return identity;
}

BlockVector<CellRef> column_piece(OutputColumnSlot& slot, JoinPairSpans pairs, bool identity, uint64_t start,
                                  uint64_t end) {
  if (identity) {
    if (std::optional<BlockVector<CellRef>> shared = slice_aligned_blocks(slot.column.get(), start, end)) {
      return std::move(*shared);
    }
  }
  // The gather stops at a row past its source, so the references need no pass of their own here.
  const GatherSource& source = slot.source.get(slot.column.get());
  if (slot.side == GatherSide::Left) return gather_column_by_refs(source, RowRefs::of_plain(pairs.left));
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
