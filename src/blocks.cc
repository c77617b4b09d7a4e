/*
 * Reads a column through its cell headers and inline words, touching payloads and masks only where
 * lanes must be counted or codes copied. Splitting turns a Directory into one block per child,
 * keeps a column of up to BLOCK_LANES rows as one block, and computes the pieces of a longer one.
 * The classify functions take such blocks and tell a kernel whether one answer covers the whole
 * block. Blocks, listed leaves and the returned dictionary pointer borrow from the column; CellRef
 * results hold references of their own. Nothing is kept between calls.
 */
#include "blocks.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "decode.h"
#include "error.h"
#include "mask.h"
#include "runtime.h"

namespace tarvik {
namespace {

constexpr const char* VALID_KIND = "valid kind";
constexpr const char* ASSERT_NOT_TABLE = "k.kind() != Kind::Table";
constexpr const char* ASSERT_CHILD_LANES = "!c.is_empty() && c.len() <= BLOCK_LANES";
constexpr const char* ASSERT_LONG_CONSTANT_NULLS = "k.cell().attrs & attrs::HAS_NULLS == 0";
constexpr const char* UNREACHABLE = "internal error: entered unreachable code";
constexpr const char* UNREACHABLE_VECTOR_LEVEL = "vector-level cells are Constant, Sequence, or Directory";

// Block::cell() reverses this cast. Constness is lost on the way, so the holder of a block must
// remember that the column was passed as const.
uint64_t cell_word(const Cell* cell) noexcept {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell));
}

Block make_block(BlockTag tag, uint64_t value, uint64_t row_offset, uint64_t lanes) {
  return Block{tag, 0, value, 0, row_offset, lanes};
}

Kind checked_kind(const Cell* cell) { return kind_from_byte(static_cast<uint8_t>(cell->kind)); }
Encoding checked_encoding(const Cell* cell) { return encoding_from_byte(static_cast<uint8_t>(cell->encoding)); }

// A Constant cell with a mask holds nulls and possibly one value: AllNull when no lane is valid,
// else Decode (never Constant). Nothing for a Constant without a mask. A masked Constant is a
// leaf, so its lane count lies within the mask.
std::optional<BlockClassTag> masked_constant_class(const Cell* cell) {
  const uint8_t* mask = cell_mask(cell);
  if (mask == nullptr) return std::nullopt;
  const size_t valid = count_valid(std::span<const uint8_t>(mask, MASK_BYTES), cell->lanes);
  // The mask's presence alone rules out Constant: with 5 of 5 lanes valid the answer is still
  // Decode.
  return valid > 0 ? BlockClassTag::Decode : BlockClassTag::AllNull;
}

}  // namespace

namespace {

// The piece of `lanes` rows at `offset` of a vector-level Constant or Sequence longer than a block,
// by formula.
Block long_cell_piece(const Cell* column, uint64_t offset, uint64_t lanes) {
  if (checked_encoding(column) == Encoding::Sequence) {
    const uint64_t start = column->inline_words[0];
    const uint64_t step = column->inline_words[1];
    // The piece restarts the sequence at its own first row: start 10, step 3 and offset 1000 give
    // 3010, and its row i holds 3010 + 3 * i. Unsigned arithmetic makes overflow wrap, and a
    // negative step works as its two's complement.
    Block piece = make_block(BlockTag::SequencePiece, start + offset * step, offset, lanes);  // wrapping
    piece.step = static_cast<int64_t>(step);
    return piece;
  }
  if (checked_encoding(column) != Encoding::Constant) stop_unreachable(UNREACHABLE_VECTOR_LEVEL);
  // The pieces made below carry no mask, so a null let through here would be read as the
  // constant's value.
  if ((column->attrs & HAS_NULLS) != 0) stop_assert(ASSERT_LONG_CONSTANT_NULLS);
  const uint64_t value = column->inline_words[0];
  switch (column->kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      return make_block(BlockTag::IntConstant, value, offset, lanes);
    case Kind::Float:
      return make_block(BlockTag::FloatConstant, value, offset, lanes);
    case Kind::Bool: {
      Block piece = make_block(BlockTag::BoolConstant, 0, offset, lanes);
      // Only the low byte of the word counts, and any nonzero byte becomes exactly 1: 0x02 gives
      // 1, 0x100 gives 0.
      piece.bool_value = (value & 0xFF) != 0 ? 1 : 0;
      return piece;
    }
    case Kind::Str:
      // The block names the cell rather than its inline word, so the string is read from the
      // column's own cell, which must outlive the piece.
      return make_block(BlockTag::StrConstant, cell_word(column), offset, lanes);
    case Kind::Table:
      break;
  }
  stop(UNREACHABLE);
}

// Checks what every split checks; false for a column without rows.
bool check_splittable(const Cell* column) {
  // Both checks precede the row count, so an invalid kind or a Table stops even when the column
  // has no rows.
  if (!is_valid_kind(static_cast<uint8_t>(column->kind))) stop(VALID_KIND);
  if (column->kind == Kind::Table) stop_assert(ASSERT_NOT_TABLE);
  return column->lanes > 0;
}

// Calls visit(child, offset) for each child of a Directory in row order, checking its lane counts.
template <class Visit>
void for_each_directory_child(const Cell* column, Visit visit) {
  // The children's headers lie anywhere in memory: each is fetched a few children ahead of its turn.
  constexpr size_t PREFETCH_AHEAD = 8;
  const std::span<Cell* const> children = directory_children(column);
  uint64_t offset = 0;
  for (size_t index = 0; index < children.size(); ++index) {
    if (index + PREFETCH_AHEAD < children.size()) __builtin_prefetch(children[index + PREFETCH_AHEAD]);
    Cell* child = children[index];
    if (child->lanes == 0 || child->lanes > BLOCK_LANES) stop_assert(ASSERT_CHILD_LANES);
    visit(child, offset);
    offset += child->lanes;
  }
  // Offsets are running sums of child lanes, so a wrong total would leave rows uncovered or reach
  // past the column. The visitor has already run for all children by the time this stops.
  if (offset != column->lanes) stop_assert_eq(offset, column->lanes);
}

}  // namespace

void split_vector_blocks(const Cell* column, BlockPieces& blocks) {
  // Clearing comes before the early return, so an empty column leaves an empty list and not the
  // pieces of an earlier one.
  blocks.clear();
  if (!check_splittable(column)) return;
  // Tested before the length: a Directory of few rows would otherwise pass as a single Cell block.
  if (checked_encoding(column) == Encoding::Directory) {
    for_each_directory_child(column, [&](Cell* child, uint64_t offset) {
      blocks.push_back(make_block(BlockTag::Cell, cell_word(child), offset, child->lanes));
    });
    return;
  }
  if (column->lanes <= BLOCK_LANES) {
    blocks.push_back(make_block(BlockTag::Cell, cell_word(column), 0, column->lanes));
    return;
  }
  // A long Constant, Sequence or Rle cell claims its lanes for free; its pieces are charged first.
  charge_memory_budget(column->lanes / BLOCK_LANES + 1, sizeof(Block));
  // The last piece takes the remainder: 2 * BLOCK_LANES + 5 rows give three pieces, the last of 5
  // rows. For an exact multiple the charge above counts one piece more than is made.
  for (uint64_t offset = 0; offset < column->lanes; offset += BLOCK_LANES) {
    blocks.push_back(long_cell_piece(column, offset, std::min<uint64_t>(BLOCK_LANES, column->lanes - offset)));
  }
}

void list_leaf_cells(const Cell* column, BlockVector<const Cell*>& leaves) {
  if (checked_encoding(column) != Encoding::Directory) {
    leaves.push_back(column);
    return;
  }
  // The children's headers lie anywhere in memory, and after a parallel pass in other cores'
  // caches: each is fetched a few children ahead of its turn.
  constexpr size_t PREFETCH_AHEAD = 8;
  const std::span<Cell* const> children = directory_children(column);
  for (size_t index = 0; index < children.size(); ++index) {
    if (index + PREFETCH_AHEAD < children.size()) __builtin_prefetch(children[index + PREFETCH_AHEAD]);
    // A child's leaves are all appended before its next sibling is opened, which keeps row order
    // at any nesting depth.
    list_leaf_cells(children[index], leaves);
  }
}

BlockVector<CellRef> flatten_directory(const Cell* column) {
  BlockVector<const Cell*> cells;
  list_leaf_cells(column, cells);
  BlockVector<CellRef> leaves;
  leaves.reserve(cells.size());
  for (const Cell* cell : cells) leaves.push_back(CellRef::share(const_cast<Cell*>(cell)));
  return leaves;
}

const Cell* shared_global_dictionary(const Cell* column) {
  // A column that is no Directory is treated as a list of one leaf, pointing at the parameter
  // itself, so the span must not outlive this call.
  std::span<const Cell* const> leaves(&column, 1);
  if (checked_encoding(column) == Encoding::Directory) {
    const std::span<Cell* const> children = directory_children(column);
    leaves = std::span<const Cell* const>(children.data(), children.size());
  }
  if (leaves.empty()) return nullptr;
  const Cell* dictionary = inline_child(leaves.front());
  if (dictionary == nullptr) return nullptr;
  // Starts again at the first leaf, whose encoding is still unchecked. Dictionaries are compared
  // by address, so two cells with equal contents do not match, and a nested Directory as a child
  // gives null.
  for (const Cell* leaf : leaves) {
    if (leaf->encoding != Encoding::GlobalDict || inline_child(leaf) != dictionary) return nullptr;
  }
  return dictionary;
}

std::optional<GlobalDictCodes> extract_global_dict_codes(const Cell* column) {
  const Cell* dictionary = shared_global_dictionary(column);
  if (dictionary == nullptr) return std::nullopt;
  BlockVector<CellRef> leaves;
  if (checked_encoding(column) == Encoding::Directory) {
    for (Cell* child : directory_children(column)) leaves.push_back(CellRef::share(child));
  } else {
    leaves.push_back(CellRef::share(const_cast<Cell*>(column)));
  }

  GlobalDictCodes out;
  out.dictionary = CellRef::share(const_cast<Cell*>(dictionary));
  out.codes.reserve(column->lanes);
  out.validity.reserve(column->lanes);
  for (const CellRef& leaf : leaves) {
    const size_t width = global_dict_code_width(leaf.get());
    const uint64_t lanes = leaf->lanes;
    // Dividing avoids overflow in lanes * width: a payload of 10 bytes at width 4 holds 2 whole
    // codes, so 3 lanes stop here before any read.
    if (lanes > leaf->payload_len / width) stop_slice_end(lanes * width, leaf->payload_len);
    const uint8_t* codes = leaf->payload;
    for (uint64_t lane = 0; lane < lanes; ++lane) {
      // Reset for each lane because the copy writes only the low `width` bytes: at width 2 the
      // bytes 34 12 (hex) give 0x1234. Codes of null lanes are copied too, so readers must consult
      // `validity` first.
      uint32_t code = 0;
      std::memcpy(&code, codes + width * lane, width);  // little-endian, zero-extended
      out.codes.push_back(code);
    }
    if (const uint8_t* mask = cell_mask(leaf.get())) {
      expand_mask_bits(std::span<const uint8_t>(mask, MASK_BYTES), lanes, out.validity);
    } else {
      out.validity.insert(out.validity.end(), lanes, 1);
    }
  }
  return out;
}

BlockClass<int64_t> classify_int_block(const Block& block) {
  switch (block.tag) {
    case BlockTag::Null:
      return {BlockClassTag::AllNull, 0};
    case BlockTag::IntConstant:
      return {BlockClassTag::Constant, block.int_value()};
    case BlockTag::Cell: {
      const Cell* cell = block.cell();
      if (checked_encoding(cell) != Encoding::Constant) return {BlockClassTag::Decode, 0};
      if (const std::optional<BlockClassTag> masked = masked_constant_class(cell)) return {*masked, 0};
      // The cell's kind is not looked at, so a Float cell would yield its bit pattern as an
      // integer; callers pass integer-valued cells.
      return {BlockClassTag::Constant, static_cast<int64_t>(cell->inline_words[0])};
    }
    default:
      return {BlockClassTag::Decode, 0};
  }
}

BlockClass<double> classify_float_block(const Block& block) {
  switch (block.tag) {
    case BlockTag::FloatConstant:
      return {BlockClassTag::Constant, block.float_value()};
    case BlockTag::Null:
      return {BlockClassTag::AllNull, 0.0};
    case BlockTag::IntConstant:
      return {BlockClassTag::Constant, static_cast<double>(block.int_value())};
    case BlockTag::Cell: {
      const Cell* cell = block.cell();
      // Other kinds store an integer in the inline word, so they are classified as integers and
      // then converted: 7 becomes 7.0, and magnitudes past 2^53 may round. The tag passes through
      // unchanged.
      if (checked_kind(cell) != Kind::Float) {
        const BlockClass<int64_t> as_int = classify_int_block(block);
        return {as_int.tag, static_cast<double>(as_int.value)};
      }
      if (checked_encoding(cell) != Encoding::Constant) return {BlockClassTag::Decode, 0.0};
      if (const std::optional<BlockClassTag> masked = masked_constant_class(cell)) return {*masked, 0.0};
      // A Float cell's word holds the bits of a double, so it is reinterpreted, not converted:
      // 0x3FF0000000000000 is 1.0.
      return {BlockClassTag::Constant, std::bit_cast<double>(cell->inline_words[0])};
    }
    default:
      return {BlockClassTag::Decode, 0.0};
  }
}

}  // namespace tarvik
