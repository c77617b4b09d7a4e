/*
 * Filters a column by a Bool mask and builds a new column from the rows the mask keeps.
 * filter_column rejects bad kinds and lengths, answers empty columns and some Constant masks at
 * once, has the two columns cut into matching blocks and then picks a path by kind. Each path
 * hands walk_kept_blocks a callback, which gets a block and one keep byte per lane, decodes the
 * block and appends the kept lanes to a builder. The builder lives across all blocks of a call, so
 * rows must reach it in block order. Scratch buffers are likewise reused from block to block.
 */
#include "kernels/filter.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "blocks.h"
#include "kernels/align.h"
#include "mask.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {

namespace {

Kind column_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

CellRef empty_column(Kind kind) { return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)); }

// Compacts the kept lanes of a block into `values` (and their validity bytes into `valid` when the
// block has nulls) and appends them to the builder in one run. Every lane is written and the write
// position moves on only for a kept lane, so the loop has no branch per lane.
template <class Builder, class Lane, class Out, class ToValue>
void append_kept_lanes(Builder& builder, std::span<const Lane> lanes, std::span<const uint8_t> keep,
                       const uint8_t* validity, bool has_nulls, BlockVector<Out>& values,
                       BlockVector<uint8_t>& valid, ToValue to_value) {
  // Room for every lane is needed even when few are kept, because dropped lanes are written too.
  // With lanes 7, 8, 9 and keep 1, 0, 1, the 8 lands in slot 1 and the 9 overwrites it, so the run
  // is 7, 9 and kept ends at 2.
  const size_t count = lanes.size();
  values.resize(count);
  size_t kept = 0;
  if (!has_nulls) {
    for (size_t lane = 0; lane < count; ++lane) {
      values[kept] = to_value(lanes[lane]);
      // The keep byte is added as a number, so it must be exactly 0 or 1; a larger value would
      // leave gaps in the run and could push the writes past the buffer.
      kept += keep[lane];
    }
    builder.extend(values.data(), kept, std::nullopt);
    return;
  }
  valid.resize(count);
  for (size_t lane = 0; lane < count; ++lane) {
    values[kept] = to_value(lanes[lane]);
    // Mask bits run from the lowest bit up, so lane 10 is bit 2 of byte 1. The builder gets one
    // byte per kept lane instead, since the kept lanes no longer line up with the block's bits.
    valid[kept] = (validity[lane / 8] >> (lane % 8)) & 1;
    kept += keep[lane];
  }
  builder.extend(values.data(), kept, std::span<const uint8_t>(valid.data(), kept));
}

// Per-call scratch of the integer path: the block's narrow lanes, its mask and the compacted run.
struct IntScratch {
  NarrowInts narrow;
  BlockVector<uint8_t> mask;
  BlockVector<int64_t> values;
  BlockVector<uint8_t> valid;
};

// Widens each offset to its 64-bit value while compacting, so dropped lanes need no separate
// decoding pass. The buffers come from the caller so that filter_ints can reuse them for every
// block.
template <class Offset>
void filter_narrow_into(IntBuilder& builder, std::span<const Offset> offsets, int64_t base,
                        std::span<const uint8_t> keep, const uint8_t* validity, bool has_nulls,
                        BlockVector<int64_t>& values, BlockVector<uint8_t>& valid) {
  append_kept_lanes(builder, offsets, keep, validity, has_nulls, values, valid, [base](Offset offset) {
    // The sum is made in unsigned arithmetic, where wrapping is defined; signed overflow would not
    // be. Base -100 and offset 200 give 100.
    return static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(offset));
  });
}

// Walks the column and the mask block by block (the two cut alike) and calls
// keep_block(block, keep) for each column block the mask keeps a lane of; keep holds one byte per
// lane, 1 where the mask lane is valid and true.
template <class KeepBlock>
void walk_kept_blocks(const Cell* column, const Cell* mask, KeepBlock&& keep_block) {
  // Blocks are paired by position and the column block's lane count is used for both sides, so the
  // two columns must already have the same cuts. filter_column sees to that through align_pair.
  BlockPieces column_blocks;
  BlockPieces mask_blocks;
  split_vector_blocks(column, column_blocks);
  split_vector_blocks(mask, mask_blocks);
  BlockVector<uint8_t> mask_values;
  BlockVector<uint8_t> mask_validity;
  BlockVector<uint8_t> keep;
  const size_t pairs = std::min(column_blocks.size(), mask_blocks.size());
  for (size_t pair = 0; pair < pairs; ++pair) {
    const Block& block = column_blocks[pair];
    const uint64_t lanes = block.lanes;
    const bool mask_has_nulls = leaf_into_bool(leaf_of(mask_blocks[pair]), lanes, mask_values, mask_validity);
    keep.resize(lanes);
    bool any = false;
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      uint8_t kept = mask_values[lane] != 0;
      // A null mask lane drops its row whatever value is stored under it. The validity bits are
      // consulted only when the mask block reports nulls.
      if (mask_has_nulls) kept &= (mask_validity[lane / 8] >> (lane % 8)) & 1;
      keep[lane] = kept;
      any |= kept != 0;
    }
    // The keep span points into a buffer that the next block overwrites, so a callback must finish
    // with it before returning.
    if (any) keep_block(block, std::span<const uint8_t>(keep.data(), lanes));
  }
}

// The column's kept rows through the builder of its lane type, read by its leaf visitor.
template <class Builder, class Lane>
CellRef filter_lanes(Builder builder, const Cell* column, const Cell* mask,
                     bool (*visit)(const Leaf&, uint64_t, BlockVector<Lane>&, BlockVector<uint8_t>&)) {
  BlockVector<Lane> lanes;
  BlockVector<uint8_t> validity;
  BlockVector<Lane> values;
  BlockVector<uint8_t> valid;
  walk_kept_blocks(column, mask, [&](const Block& block, std::span<const uint8_t> keep) {
    const bool has_nulls = visit(leaf_of(block), block.lanes, lanes, validity);
    append_kept_lanes(builder, std::span<const Lane>(lanes.data(), block.lanes), keep, validity.data(), has_nulls,
                      values, valid, [](Lane lane) { return lane; });
  });
  return std::move(builder).build();
}

// The four integer-backed kinds share this path; the kind goes to the builder, so filtered Date
// rows come out as Date.
CellRef filter_ints(Kind kind, const Cell* column, const Cell* mask) {
  IntBuilder builder = new_int_builder(kind);
  IntScratch scratch;
  NarrowInts& narrow = scratch.narrow;
  walk_kept_blocks(column, mask, [&](const Block& block, std::span<const uint8_t> keep) {
    const NarrowResult read = leaf_into_int_narrow(leaf_of(block), block.lanes, narrow, scratch.mask);
    const uint64_t lanes = block.lanes;
    const uint8_t* validity = scratch.mask.data();
    // The reported width says which lane buffer holds this block, and it can differ from one block
    // to the next. Even 64-bit lanes have the base added.
    switch (read.width) {
      case NarrowWidth::Lanes8:
        return filter_narrow_into(builder, std::span<const uint8_t>(narrow.lanes8.data(), lanes), narrow.base, keep,
                                  validity, read.has_nulls, scratch.values, scratch.valid);
      case NarrowWidth::Lanes16:
        return filter_narrow_into(builder, std::span<const uint16_t>(narrow.lanes16.data(), lanes), narrow.base,
                                  keep, validity, read.has_nulls, scratch.values, scratch.valid);
      case NarrowWidth::Lanes32:
        return filter_narrow_into(builder, std::span<const uint32_t>(narrow.lanes32.data(), lanes), narrow.base,
                                  keep, validity, read.has_nulls, scratch.values, scratch.valid);
      case NarrowWidth::Lanes64:
        return filter_narrow_into(builder, std::span<const int64_t>(narrow.lanes64.data(), lanes), narrow.base,
                                  keep, validity, read.has_nulls, scratch.values, scratch.valid);
    }
  });
  return std::move(builder).build();
}

CellRef filter_strs(const Cell* column, const Cell* mask) {
  StrBuilder builder = new_str_builder();
  BlockVector<uint8_t> scratch;
  walk_kept_blocks(column, mask, [&](const Block& block, std::span<const uint8_t> keep) {
    // The keep bytes cover this block alone, so a new target is made for each block, while the
    // builder behind it carries on.
    StrSelectTarget target{builder, 0, block.lanes, keep.data()};
    leaf_str_visit(leaf_of(block), block.lanes, scratch, target);
  });
  // Full blocks as they are: a filtered Str column is never folded into one Constant cell.
  BlockList blocks = std::move(builder).finish();
  return finish_block_list(blocks);
}

// Valid lanes among the first `lanes` bits of a mask trailer.
uint64_t count_valid_lanes(const uint8_t* mask, uint64_t lanes) {
  // The cap keeps the reads inside the MASK_BYTES bytes of the trailer for any lane count.
  lanes = std::min<uint64_t>(lanes, MASK_BYTES * 8);
  uint64_t count = 0;
  for (uint64_t byte = 0; byte < lanes / 8; ++byte) count += static_cast<uint64_t>(std::popcount(mask[byte]));
  // Bits past the last lane must not count. For 13 lanes, byte 0 is counted whole and byte 1 is
  // masked with 0x1F, which leaves lanes 8 to 12.
  if (lanes % 8 != 0) count += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(mask[lanes / 8] & ((1u << (lanes % 8)) - 1))));
  return count;
}

}  // namespace

template <class Offset>
void filter_narrow_lanes(IntBuilder& builder, std::span<const Offset> offsets, int64_t base,
                         std::span<const uint8_t> keep, const uint8_t* validity, bool has_nulls) {
  BlockVector<int64_t> values;
  BlockVector<uint8_t> valid;
  filter_narrow_into(builder, offsets, base, keep, validity, has_nulls, values, valid);
}

// The template's body is visible in this source file alone, so another offset type needs an
// instantiation here and a matching extern declaration in the header.
template void filter_narrow_lanes<uint8_t>(IntBuilder&, std::span<const uint8_t>, int64_t, std::span<const uint8_t>,
                                           const uint8_t*, bool);
template void filter_narrow_lanes<uint16_t>(IntBuilder&, std::span<const uint16_t>, int64_t,
                                            std::span<const uint8_t>, const uint8_t*, bool);
template void filter_narrow_lanes<uint32_t>(IntBuilder&, std::span<const uint32_t>, int64_t,
                                            std::span<const uint8_t>, const uint8_t*, bool);
template void filter_narrow_lanes<int64_t>(IntBuilder&, std::span<const int64_t>, int64_t, std::span<const uint8_t>,
                                           const uint8_t*, bool);

KernelResult<CellRef> filter_column(const Cell* column, const Cell* mask) {
  if (column_kind(mask) != Kind::Bool) return KernelError::type();
  const Kind kind = column_kind(column);
  if (kind == Kind::Table) return KernelError::type();
  if (column->lanes != mask->lanes) return KernelError::shape();
  if (column->lanes == 0) return empty_column(kind);

  // A Constant mask holds one value for all lanes, so without a mask trailer that value decides
  // every row: true shares the input column with no copying, false gives an empty one.
  if (encoding_from_byte(static_cast<uint8_t>(mask->encoding)) == Encoding::Constant) {
    const uint8_t* trailer = cell_mask(mask);
    if (trailer == nullptr) {
      if ((mask->inline_words[0] & 0xFF) != 0) return CellRef::share(const_cast<Cell*>(column));
      return empty_column(kind);
    }
    // With nulls, the constant's value matters only if some lane is valid. A mask with valid lanes
    // left goes on to the block walk, which drops the null ones.
    if (count_valid_lanes(trailer, mask->lanes) == 0) return empty_column(kind);
  }

  // When the blocks are cut differently, the filter starts over on the realigned pair. The pair
  // owns its cells until the call returns, so the raw pointers stay valid throughout.
  if (std::optional<std::pair<CellRef, CellRef>> aligned = align_pair(column, mask)) {
    return filter_column(aligned->first.get(), aligned->second.get());
  }

  switch (kind) {
    case Kind::Bool: return filter_lanes<BoolBuilder, uint8_t>(new_bool_builder(), column, mask, leaf_into_bool);
    case Kind::Float: return filter_lanes<FloatBuilder, double>(new_float_builder(), column, mask, leaf_into_float);
    case Kind::Str: return filter_strs(column, mask);
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return filter_ints(kind, column, mask);
    case Kind::Table: break;
  }
  // Table columns were turned away at the top, so control gets here only if that guard and this
  // switch fall out of step.
  stop_unreachable("rejected by filter's entry guard");
}

}  // namespace tarvik
