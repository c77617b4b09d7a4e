// Key-column views: a join key column seen block by block, straight from its encoded cells, when
// every block can give its key words. The in-memory join driver, the key-view and single-key join
// paths, the join-probe build, the dense key bitmap, the word-key form of a join side and the
// native file writer read key words through a view instead of a flattened copy of the column.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "alloc.h"
#include "blockpool.h"
#include "exec/join/key_words.h"

namespace tarvik {

// The view of one key column. It borrows the column: its entries refer to the column's cells
// without holding references, so the column must outlive the view. A finished view is read-only
// and may be shared by threads that each decode with their own KeyWords.
struct KeyColumnView {
  BlockPieces blocks;  // in row order, covering every row without gaps
  Kind kind;           // Bool, Int, Float, Str, Date, Timestamp or Time
};

// The view of a column, or none when it is a Table column or one of its blocks cannot give key
// words (a Str block that is not a Sym8, a Sym8For or a constant whose string has a word; a
// constant piece of another kind than the column's). A kind byte that is no kind stops.
std::optional<KeyColumnView> view_key_blocks(const Cell* column);

// One view per key column (`key_indices` are positions in `columns`, in key order), or none when
// any key column has no view. An index past the columns stops.
std::optional<BlockVector<KeyColumnView>> view_join_side_keys(std::span<const CellRef> columns,
                                                              std::span<const size_t> key_indices);

// Decodes each block of the view that overlaps rows [start, end), in order, into `scratch` and
// calls visit(first_row, from, to): the block starts at row first_row and its lanes [from, to)
// are the range's (scratch.words and scratch.valid hold at least `to` entries). A visit that
// returns false stops the walk; the answer is whether every visit went on.
template <class Visit>
bool for_each_key_block(const KeyColumnView& view, uint64_t start, uint64_t end, KeyWords& scratch, Visit&& visit) {
  if (start >= end) return true;
  // The first block that ends past `start`; the blocks are in row order without gaps.
  auto block = std::partition_point(view.blocks.begin(), view.blocks.end(), [start](const auto& entry) {
    return entry.row_offset + entry.lanes <= start;
  });
  for (; block != view.blocks.end() && block->row_offset < end; ++block) {
    const uint64_t first_row = block->row_offset;
    decode_key_words(scratch, view.kind, *block, block->lanes);
    const uint64_t from = start > first_row ? start - first_row : 0;
    const uint64_t to = std::min(first_row + block->lanes, end) - first_row;
    if (scratch.words.size() < to) [[unlikely]] stop_index_out_of_bounds(to - 1, scratch.words.size());
    if (scratch.valid.size() < to) [[unlikely]] stop_index_out_of_bounds(to - 1, scratch.valid.size());
    if (!visit(first_row, from, to)) return false;
  }
  return true;
}

// Empties `words` and `valid` and fills them with the key word and validity byte (1 present, 0
// null) of every row of [start, end), in order. Only the blocks that overlap the range are
// decoded, each into `scratch`.
void block_key_words(const KeyColumnView& view, uint64_t start, uint64_t end, KeyWords& scratch,
                     BlockVector<uint64_t>& words, BlockVector<uint8_t>& valid);

}  // namespace tarvik
