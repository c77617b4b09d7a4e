// Key-column views: a join key column seen block by block, straight from its encoded cells, when
// every block can give its key words. The in-memory join driver, the key-view and single-key join
// paths, the join-probe build, the dense key bitmap, the word-key form of a join side and the
// native file writer read key words through a view instead of a flattened copy of the column.
#pragma once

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

// Empties `words` and `valid` and fills them with the key word and validity byte (1 present, 0
// null) of every row of [start, end), in order. Only the blocks that overlap the range are
// decoded, each into `scratch`.
void block_key_words(const KeyColumnView& view, uint64_t start, uint64_t end, KeyWords& scratch,
                     BlockVector<uint64_t>& words, BlockVector<uint8_t>& valid);

}  // namespace tarvik
