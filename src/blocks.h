// Column vectors seen as blocks: splits a column (a leaf cell, a vector-level Constant or
// Sequence, or a Directory of leaves) into pieces of at most BLOCK_LANES rows, lists its leaf
// cells, lifts its codes out when it is dictionary-coded against one shared dictionary, and
// classifies a block for the whole-column kernels. Leaf visitors, flatteners, kernels and writers
// walk columns through it instead of looking at their shape.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "alloc.h"
#include "blockpool.h"

namespace tarvik {

enum class BlockTag : uint8_t {
  Cell = 0,           // the rows are the lanes of one cell
  IntConstant = 1,    // every row holds `value` as a signed integer (Int, Date, Timestamp, Time)
  FloatConstant = 2,  // every row holds the float whose bits are `value`
  BoolConstant = 3,   // every row holds `bool_value`
  StrConstant = 4,    // every row holds the string of the Str cell `value` names
  SequencePiece = 5,  // row i holds value + i * step, wrapping
  Null = 6,           // every row is null
};

// One piece of a column, borrowed from it: no reference is held, so it is valid only while the
// caller keeps the column. For Cell and StrConstant blocks `value` holds the borrowed Cell*.
struct Block {
  BlockTag tag;
  uint8_t bool_value;  // BoolConstant only
  uint64_t value;
  int64_t step;  // SequencePiece only
  uint64_t row_offset;
  uint64_t lanes;  // 1 to BLOCK_LANES

  Cell* cell() const noexcept { return reinterpret_cast<Cell*>(static_cast<uintptr_t>(value)); }
  int64_t int_value() const noexcept { return static_cast<int64_t>(value); }
  double float_value() const noexcept { return std::bit_cast<double>(value); }
};

// A whole column taken as one stored-cell block, for the kernels' whole-column shortcuts.
inline Block whole_column_block(const Cell* column) noexcept {
  return Block{BlockTag::Cell, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(column)), 0, 0, column->lanes};
}

// The pieces of one column in row order. (`BlockList` names the encoded blocks of a column under
// assembly, beside the quick block encoders.)
using BlockPieces = BlockVector<Block>;

// Clears `blocks` and fills it with the column's pieces in row order, without gaps.
void split_vector_blocks(const Cell* column, BlockPieces& blocks);

// Appends the column's leaf cells in row order (nested Directories opened) to `leaves`, without
// taking references: they live as long as the column.
void list_leaf_cells(const Cell* column, BlockVector<const Cell*>& leaves);
// The column's leaf cells in row order (nested Directories opened), each a new reference.
BlockVector<CellRef> flatten_directory(const Cell* column);

// The dictionary of a column whose every block is a GlobalDict cell over one and the same
// dictionary; null for any other column.
const Cell* shared_global_dictionary(const Cell* column);

// The codes of a column whose every block is a GlobalDict cell over one and the same dictionary.
struct GlobalDictCodes {
  BlockVector<uint32_t> codes;     // one per row
  BlockVector<uint8_t> validity;   // one per row: 1 valid, 0 null
  CellRef dictionary;
};
std::optional<GlobalDictCodes> extract_global_dict_codes(const Cell* column);

enum class BlockClassTag : uint8_t {
  AllNull,   // every lane is null
  Constant,  // every lane holds `value`
  Decode,    // the lanes must be decoded one by one
};

template <class T>
struct BlockClass {
  BlockClassTag tag;
  T value;  // Constant only

  bool operator==(const BlockClass&) const = default;
};

BlockClass<int64_t> classify_int_block(const Block& block);
BlockClass<double> classify_float_block(const Block& block);

}  // namespace tarvik
