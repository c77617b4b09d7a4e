/*
 * Combines or flips Bool columns by trying the cheapest route first: the whole column by its
 * class, then each block by its class, then the lanes themselves. The or and and entries align
 * their operands and hand them to bool_op_columns, which checks lengths and kinds, cuts both sides
 * into matching blocks and sends each pair to combine_pair. not_column follows the same cascade
 * with a single input. Block results are appended in row order to one BlockList, which
 * finish_block_list turns into the result column.
 */
#include "kernels/logic.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "block_list.h"
#include "decode.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/align.h"
#include "mask.h"
#include "scratch.h"

namespace tarvik {

namespace {

bool cell_has_nulls(const Cell* cell) { return (cell->attrs & HAS_NULLS) != 0; }

// Answers false for a block that is not a cell, the Null tag included, so it does not detect an
// all-null block by itself. bool_block_shortcut asks it only after all-null classes have returned.
bool block_has_nulls(const Block& block) { return block.tag == BlockTag::Cell && cell_has_nulls(block.cell()); }

CellRef empty_bool() { return CellRef::adopt(alloc_cell(Kind::Bool, Encoding::Plain, 0)); }

// Per-lane decode buffers, reused from block to block.
struct BoolScratch {
  // On the decoding route combine_pair writes its result over left_values and left_mask, so they
  // no longer hold the left operand afterwards; lanes serves only the BoolBits route.
  BlockVector<uint8_t> left_values, left_mask, right_values, right_mask, lanes;
};

void combine_pair(uint8_t op, const Block& left, const Block& right, uint64_t m, BoolScratch& scratch,
                  BlockList& list) {
  if (CellRef cell = bool_block_shortcut(op, left, right, m)) {
    push_block_cell(list, std::move(cell));
    return;
  }
  if (left.tag == BlockTag::Cell && right.tag == BlockTag::Cell && left.cell()->encoding == Encoding::BoolBits &&
      right.cell()->encoding == Encoding::BoolBits) {
    const Cell* a = left.cell();
    const Cell* b = right.cell();
    uint8_t bits[BOOL_BITS_BYTES];
    for (size_t i = 0; i < BOOL_BITS_BYTES; i += 8) {
      uint64_t wa;
      uint64_t wb;
      std::memcpy(&wa, a->payload + i, 8);
      std::memcpy(&wb, b->payload + i, 8);
      // One word settles 64 lanes. Bits under null lanes are combined as well, which does no harm
      // because the validity mask built below covers them.
      const uint64_t w = op == BOOL_OR ? (wa | wb) : (wa & wb);
      std::memcpy(bits + i, &w, 8);
    }
    scratch.lanes.clear();
    expand_mask_bits(std::span<const uint8_t>(bits, BOOL_BITS_BYTES), m, scratch.lanes);
    if (!cell_has_nulls(a) && !cell_has_nulls(b)) {
      encode_bool_lanes(list, scratch.lanes, std::nullopt);
      return;
    }
    uint8_t validity[MASK_BYTES];
    const uint8_t* ma = cell_mask(a);
    const uint8_t* mb = cell_mask(b);
    for (size_t i = 0; i < MASK_BYTES; ++i) {
      // A missing mask counts as 0xFF, eight valid lanes. The AND leaves a lane valid only when
      // both sides have it: 0b11111101 against no mask stays 0b11111101, so lane 1 of that byte is
      // null.
      validity[i] = static_cast<uint8_t>((ma ? ma[i] : 0xFF) & (mb ? mb[i] : 0xFF));
    }
    encode_bool_lanes(list, scratch.lanes, std::span<const uint8_t>(validity, MASK_BYTES));
    return;
  }
  const bool left_nulls = leaf_into_bool(leaf_of(left), m, scratch.left_values, scratch.left_mask);
  const bool right_nulls = leaf_into_bool(leaf_of(right), m, scratch.right_values, scratch.right_mask);
  for (size_t i = 0; i < m; ++i) {
    scratch.left_values[i] = op == BOOL_OR ? (scratch.left_values[i] | scratch.right_values[i])
                                           : (scratch.left_values[i] & scratch.right_values[i]);
  }
  const std::span<const uint8_t> lanes(scratch.left_values.data(), m);
  if (!left_nulls && !right_nulls) {
    encode_bool_lanes(list, lanes, std::nullopt);
    return;
  }
  for (size_t i = 0; i < MASK_BYTES; ++i) scratch.left_mask[i] &= scratch.right_mask[i];
  encode_bool_lanes(list, lanes, std::span<const uint8_t>(scratch.left_mask.data(), MASK_BYTES));
}

// A wrong input count goes to stop_assert_eq and is not reported as a KernelError.
const Cell* input_at(std::span<const Cell* const> inputs, size_t count, size_t index) {
  if (inputs.size() != count) stop_assert_eq(inputs.size(), count);
  return inputs[index];
}

}  // namespace

// Looks only at the tag, and for a cell at its Constant encoding; lanes are not scanned. A
// BoolBits block of nothing but false is therefore still BLOCK_MIXED, which costs a slower route
// but not a different answer.
uint8_t classify_bool_block(const Block& block) {
  switch (block.tag) {
    case BlockTag::Null: return BLOCK_ALL_NULL;
    case BlockTag::BoolConstant: return block.bool_value != 0 ? 1 : 0;
    case BlockTag::Cell: break;
    default: return BLOCK_MIXED;
  }
  const Cell* cell = block.cell();
  if (cell->encoding != Encoding::Constant) return BLOCK_MIXED;
  const uint8_t* mask = cell_mask(cell);
  if (mask == nullptr) return cell->inline_words[0] != 0 ? 1 : 0;
  // The mask covers one block, so the count is capped at BLOCK_LANES even when the cell has more
  // lanes. A masked Constant with some valid lanes is mixed, since one class cannot describe both
  // its value and its nulls.
  const uint64_t lanes = std::min<uint64_t>(cell->lanes, BLOCK_LANES);
  if (lanes == 0 || count_valid(std::span<const uint8_t>(mask, MASK_BYTES), lanes) == 0) return BLOCK_ALL_NULL;
  return BLOCK_MIXED;
}

CellRef bool_block_shortcut(uint8_t op, const Block& left, const Block& right, uint64_t lanes) {
  const uint8_t a = classify_bool_block(left);
  const uint8_t b = classify_bool_block(right);
  // Null has to be tested before the absorbing value: null Or true is null here, not true.
  if (a == BLOCK_ALL_NULL || b == BLOCK_ALL_NULL) return make_null_constant(Kind::Bool, lanes);
  if (a == BLOCK_MIXED) {
    // Because op doubles as the absorbing value, b == op means true for Or and false for And. With
    // Or, a mixed left and b = 1 give all true; with And, b = 1 settles nothing and the lanes must
    // be read. Nulls on the mixed side also rule the shortcut out, as those lanes must stay null.
    if (b == BLOCK_MIXED || b != op || block_has_nulls(left)) return {};
    return make_bool_constant(op != 0, lanes);
  }
  if (b == BLOCK_MIXED) {
    if (a != op || block_has_nulls(right)) return {};
    return make_bool_constant(op != 0, lanes);
  }
  return make_bool_constant(op == BOOL_OR ? (a | b) != 0 : (a & b) != 0, lanes);
}

KernelResult<CellRef> bool_op_columns(uint8_t op, const Cell* left, const Cell* right) {
  const uint64_t l = left->lanes;
  const uint64_t r = right->lanes;
  uint64_t n = 0;
  // Equal lengths are matched first, so two one-lane columns are not a broadcast. Lengths 1 and 5
  // give n = 5, 1 and 0 give n = 0, and 2 and 5 are a Shape error.
  if (l == r) {
    n = l;
  } else if (l == 1) {
    n = r;
  } else if (r == 1) {
    n = l;
  } else {
    return KernelError::shape();
  }
  if (kind_from_byte(static_cast<uint8_t>(left->kind)) != Kind::Bool ||
      kind_from_byte(static_cast<uint8_t>(right->kind)) != Kind::Bool) {
    return KernelError::type();
  }
  // Placed after the kind check, so empty columns of another kind still give Type.
  if (n == 0) return empty_bool();
  // An all-null Constant holds at most one block of lanes: a broadcast null goes block by block.
  const bool null_constant = (left->encoding == Encoding::Constant && cell_has_nulls(left)) ||
                             (right->encoding == Encoding::Constant && cell_has_nulls(right));
  if (n <= BLOCK_LANES || !null_constant) {
    // Settles, for example, a long column Or a one-lane true without splitting: classes 255 and 1
    // with op 1 give one true Constant of n lanes, provided the column is not flagged as having
    // nulls.
    if (CellRef cell = bool_block_shortcut(op, whole_column_block(left), whole_column_block(right), n)) return cell;
  }
  BlockPieces left_blocks;
  BlockPieces right_blocks;
  if (l == n) split_vector_blocks(left, left_blocks);
  if (r == n) split_vector_blocks(right, right_blocks);
  // A one-lane side is cut to the pattern of the other side's pieces, so the full-length side must
  // already be split. At least one side has n lanes, so at most one of these two lines runs.
  if (l != n) split_vector_blocks_broadcast_at(left, right_blocks, left_blocks);
  if (r != n) split_vector_blocks_broadcast_at(right, left_blocks, right_blocks);
  if (left_blocks.size() != right_blocks.size()) stop_assert_eq(left_blocks.size(), right_blocks.size());
  BoolScratch scratch;
  BlockList list;
  list.kind = Kind::Bool;
  for (size_t i = 0; i < left_blocks.size(); ++i) {
    // combine_pair takes a single lane count for both blocks, so a difference here would pair up
    // the wrong rows.
    if (left_blocks[i].lanes != right_blocks[i].lanes) stop_assert_eq(left_blocks[i].lanes, right_blocks[i].lanes);
    combine_pair(op, left_blocks[i], right_blocks[i], left_blocks[i].lanes, scratch, list);
  }
  return finish_block_list(list);
}

KernelResult<CellRef> or_columns(const Cell* left, const Cell* right) {
  // The aligned cells are owned by this optional, which has to stay alive while bool_op_columns
  // works on the raw pointers taken from it.
  if (std::optional<std::pair<CellRef, CellRef>> aligned = align_pair(left, right)) {
    return bool_op_columns(BOOL_OR, aligned->first.get(), aligned->second.get());
  }
  return bool_op_columns(BOOL_OR, left, right);
}

KernelResult<CellRef> and_columns(const Cell* left, const Cell* right) {
  if (std::optional<std::pair<CellRef, CellRef>> aligned = align_pair(left, right)) {
    return bool_op_columns(BOOL_AND, aligned->first.get(), aligned->second.get());
  }
  return bool_op_columns(BOOL_AND, left, right);
}

KernelResult<CellRef> not_column(const Cell* column) {
  if (kind_from_byte(static_cast<uint8_t>(column->kind)) != Kind::Bool) return KernelError::type();
  const uint64_t n = column->lanes;
  if (n == 0) return empty_bool();
  const uint8_t whole = classify_bool_block(whole_column_block(column));
  if (whole == 0 || whole == 1) return make_bool_constant(whole == 0, n);
  // A longer all-null column falls through to the loop, which emits one null Constant per block,
  // because such a cell holds at most BLOCK_LANES lanes.
  if (whole == BLOCK_ALL_NULL && n <= BLOCK_LANES) return make_null_constant(Kind::Bool, n);
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  BlockVector<uint8_t> values;
  BlockVector<uint8_t> mask;
  BlockList list;
  list.kind = Kind::Bool;
  for (const Block& block : blocks) {
    const uint8_t cls = classify_bool_block(block);
    if (cls == BLOCK_ALL_NULL) {
      push_block_cell(list, make_null_constant(Kind::Bool, block.lanes));
    } else if (cls != BLOCK_MIXED) {
      push_block_cell(list, make_bool_constant(cls == 0, block.lanes));
    } else {
      const bool has_nulls = leaf_into_bool(leaf_of(block), block.lanes, values, mask);
      // Relies on decoded lanes being exactly 0 or 1: 1, 0, 1 becomes 0, 1, 0. Null lanes are
      // flipped too, but the unchanged mask keeps them null.
      for (size_t i = 0; i < block.lanes; ++i) values[i] ^= 1;
      const std::span<const uint8_t> lanes(values.data(), block.lanes);
      encode_bool_lanes(list, lanes, has_nulls ? BlockMask(std::span<const uint8_t>(mask.data(), MASK_BYTES))
                                               : BlockMask(std::nullopt));
    }
  }
  return finish_block_list(list);
}

// The op is not read: the choice of entry alone fixes the operator.
KernelResult<CellRef> and_op(const Op&, std::span<const Cell* const> inputs) {
  return and_columns(input_at(inputs, 2, 0), inputs[1]);
}

KernelResult<CellRef> or_op(const Op&, std::span<const Cell* const> inputs) {
  return or_columns(input_at(inputs, 2, 0), inputs[1]);
}

KernelResult<CellRef> not_op(const Op&, std::span<const Cell* const> inputs) {
  return not_column(input_at(inputs, 1, 0));
}

}  // namespace tarvik
