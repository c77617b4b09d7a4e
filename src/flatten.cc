/*
 * Decodes encoded columns into one value and one validity byte per row, and encodes rows afresh
 * into cells. The flatteners share one template that walks a vector's blocks, copies a Plain
 * payload directly where the lane type allows it and otherwise runs a leaf visitor into scratch
 * space. Broadcasting builds on them: the single row is flattened to learn its validity and value,
 * then repeated as constant or null pieces. When two operands are paired and just one is
 * broadcast, the other is cut first, because its pieces set the boundaries for both.
 */
#include "flatten.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string>

#include "builder.h"
#include "decode.h"
#include "error.h"
#include "mask.h"
#include "runtime.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {

namespace {

// A visitor that wrote other than the block's lane count (a damaged Rle or Sym8For cell) must not
// make the flattener read past its scratch or misplace the following rows.
void check_visited_lanes(size_t written, uint64_t lanes) {
  if (written != lanes) stop_assert_eq(written, lanes);
}

// Flattens block by block through `visit` (leaf, lanes, scratch values, mask). `plain_lanes`, when
// set, copies a Plain cell's payload straight to the output instead of visiting it.
template <class Value, class Scratch, class Visit>
FlatColumn<Value> flatten_with(const Cell* vector, bool plain_lanes, Visit&& visit) {
  // Charged before the reserves, since a lane count says nothing about the encoded size: a
  // Constant cell can stand for millions of rows. An Int row counts as 8 + 1 = 9 bytes, a Bool row
  // as 1 + 1 = 2.
  charge_memory_budget(vector->lanes, sizeof(Value) + 1);
  BlockPieces blocks;
  split_vector_blocks(vector, blocks);
  FlatColumn<Value> flat;
  flat.values.reserve(static_cast<size_t>(vector->lanes));
  flat.validity.reserve(static_cast<size_t>(vector->lanes));
  Scratch scratch;
  BlockVector<uint8_t> mask;
  for (const Block& block : blocks) {
    const uint64_t lanes = block.lanes;
    const Cell* cell = block.tag == BlockTag::Cell ? block.cell() : nullptr;
    // A memcpy into the values is defined only for trivially copyable types, so the string
    // instantiation is compiled without this branch.
    if constexpr (std::is_trivially_copyable_v<Value>) {
      if (plain_lanes && cell != nullptr && cell->encoding == Encoding::Plain) {
        const uint8_t* trailer = cell_mask(cell);
        const uint64_t own = own_payload_len(cell);
        // The lane count and the payload length are compared before the copy: 100 Int lanes need
        // 800 bytes, so a payload of 792 stops here instead of being read past its end.
        if (sizeof(Value) * lanes > own) stop_slice_end(sizeof(Value) * lanes, own);
        if (trailer != nullptr) {
          mask.assign(trailer, trailer + MASK_BYTES);
        } else {
          // A cell without a mask has no nulls. The all-ones mask lets both cases share the
          // expansion below, which keeps validity level with the values.
          mask.assign(MASK_BYTES, 0xFF);
        }
        const size_t start = flat.values.size();
        flat.values.resize(start + lanes);
        std::memcpy(flat.values.data() + start, cell->payload, sizeof(Value) * lanes);
        expand_mask_bits(mask, lanes, flat.validity);
        continue;
      }
    }
    // Scratch and mask are reused from block to block. The visitor must leave exactly this block's
    // values in scratch, not add them to the previous block's, or the lane check after it stops.
    visit(leaf_of(block), lanes, scratch, mask);
    check_visited_lanes(scratch.size(), lanes);
    if constexpr (std::is_trivially_copyable_v<Value>) {
      flat.values.insert(flat.values.end(), scratch.begin(), scratch.end());
    } else {
      // Each text is copied into a string of its own, because the next visit reuses scratch.
      for (auto& text : scratch) flat.values.emplace_back(text.data(), text.size());
    }
    expand_mask_bits(mask, lanes, flat.validity);
  }
  return flat;
}

// The one row of a one-row column, as the cell that holds it: a Directory's only child.
const Cell* single_row_cell(const Cell* column) {
  if (column->encoding != Encoding::Directory) return column;
  const std::span<Cell* const> children = directory_children(column);
  TARVIK_ASSERT(children.size() == 1);
  return children[0];
}

// Cuts n rows into pieces of BLOCK_LANES, the last one taking what remains, and appends them to
// the list without clearing it. Offset and length are set before fill runs, so fill adds just the
// tag and the value. For n = 2 * BLOCK_LANES + 5 there are three pieces, the last of 5 rows; for n
// = 0 there are none.
template <class Fill>
void append_pieces(uint64_t n, BlockPieces& blocks, Fill&& fill) {
  for (uint64_t row = 0; row < n;) {
    Block block{};
    block.row_offset = row;
    block.lanes = std::min(BLOCK_LANES, n - row);
    fill(block);
    blocks.push_back(block);
    row += block.lanes;
  }
}

// Words 2 and 3 are read as the range only under HAS_STATS; without the flag the answer is none,
// not a range of zeros.
std::optional<std::pair<uint64_t, uint64_t>> stats_of(const Cell* cell) {
  if ((cell->attrs & HAS_STATS) == 0) return std::nullopt;
  return std::pair(cell->inline_words[2], cell->inline_words[3]);
}

}  // namespace

FlatInts flatten_vector_ints(const Cell* vector) {
  return flatten_with<int64_t, BlockVector<int64_t>>(vector, true, [](const Leaf& leaf, uint64_t lanes, auto& values,
                                                                      auto& mask) {
    leaf_into_int(leaf, lanes, values, mask);
  });
}

FlatFloats flatten_vector_floats(const Cell* vector) {
  return flatten_with<double, BlockVector<double>>(vector, true, [](const Leaf& leaf, uint64_t lanes, auto& values,
                                                                    auto& mask) {
    leaf_into_float(leaf, lanes, values, mask);
  });
}

FlatBools flatten_vector_bools(const Cell* vector) {
  // A Bool cell with lanes is never Plain, so every block goes through its visitor.
  return flatten_with<uint8_t, BlockVector<uint8_t>>(vector, false, [](const Leaf& leaf, uint64_t lanes, auto& values,
                                                                       auto& mask) {
    leaf_into_bool(leaf, lanes, values, mask);
  });
}

namespace {
// Relaxed order is enough for this counter, as no other data is published through it.
std::atomic<uint64_t> str_flattens{0};
}  // namespace

uint64_t flatten_vector_strs_calls() noexcept { return str_flattens.load(std::memory_order_relaxed); }

FlatStrs flatten_vector_strs(const Cell* vector) {
  // Broadcasting a one-row Str column counts as well, since its validity is read through this
  // function.
  str_flattens.fetch_add(1, std::memory_order_relaxed);
  return flatten_with<BlockString, OwnedStrings>(vector, false, [](const Leaf& leaf, uint64_t lanes, auto& values,
                                                                   auto& mask) {
    leaf_into_str(leaf, lanes, values, mask);
  });
}

void split_vector_blocks_broadcast_at(const Cell* column, const BlockPieces& shape, BlockPieces& blocks) {
  // Broadcast over one whole block, so that the piece is the row's constant (or null) form.
  BlockPieces one;
  split_vector_blocks_broadcast(column, BLOCK_LANES, one);
  if (one.size() != 1) stop_assert_eq(one.size(), 1);
  // The shape is read after this clear, so it must be a different list from blocks.
  blocks.clear();
  for (const Block& block : shape) {
    // A constant or null piece holds nothing per lane, so a copy with a new offset and length is
    // complete. Shape pieces of 100 and 50 rows give the same value at offset 0 for 100 rows and
    // at offset 100 for 50.
    Block piece = one[0];
    piece.row_offset = block.row_offset;
    piece.lanes = block.lanes;
    blocks.push_back(piece);
  }
}

// A single row also broadcasts over an empty operand: lengths 0 and 1 give 0 in either order.
// Lengths 1 and 5 give 5; lengths 3 and 4 give none.
std::optional<uint64_t> broadcast_length(uint64_t left, uint64_t right) noexcept {
  if (left == right || right == 1) return left;
  if (left == 1) return right;
  return std::nullopt;
}

void split_block_pairs(const Cell* left, const Cell* right, uint64_t n, BlockPieces& left_blocks,
                       BlockPieces& right_blocks) {
  // For n = 1 a one-row operand is already full length, so it is split like any other column
  // instead of being turned into a constant.
  const bool left_broadcast = left->lanes == 1 && n != 1;
  const bool right_broadcast = right->lanes == 1 && n != 1;
  if (left_broadcast && !right_broadcast) {
    split_vector_blocks(right, right_blocks);
    split_vector_blocks_broadcast_at(left, right_blocks, left_blocks);
  } else if (right_broadcast && !left_broadcast) {
    split_vector_blocks(left, left_blocks);
    split_vector_blocks_broadcast_at(right, left_blocks, right_blocks);
  } else {
    // Reached when neither operand is broadcast or both are. Two one-row operands stretched over n
    // rows are both cut by append_pieces, so their boundaries agree.
    split_vector_blocks_broadcast(left, n, left_blocks);
    split_vector_blocks_broadcast(right, n, right_blocks);
  }
}

void split_vector_blocks_broadcast(const Cell* column, uint64_t n, BlockPieces& blocks) {
  if (column->lanes == n) {
    split_vector_blocks(column, blocks);
    return;
  }
  if (column->lanes != 1) stop_assert_eq(column->lanes, 1);
  blocks.clear();
  if (n == 0) return;
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  // Without this test a table would fall into the default case below and be flattened as integers.
  if (kind == Kind::Table) stop_unreachable("a table is not a column");

  // The row's validity comes from reading it, so a row that is null through its dictionary
  // (rather than through a mask bit) is broadcast as null too.
  const auto null_pieces = [&] { append_pieces(n, blocks, [](Block& block) { block.tag = BlockTag::Null; }); };
  switch (kind) {
    case Kind::Float: {
      const FlatFloats flat = flatten_vector_floats(column);
      if (flat.validity[0] == 0) return null_pieces();
      // The value travels as its bit pattern, so a negative zero or the bits of a NaN are carried
      // unchanged.
      const uint64_t bits = std::bit_cast<uint64_t>(flat.values[0]);
      append_pieces(n, blocks, [&](Block& block) {
        block.tag = BlockTag::FloatConstant;
        block.value = bits;
      });
      return;
    }
    case Kind::Bool: {
      const FlatBools flat = flatten_vector_bools(column);
      if (flat.validity[0] == 0) return null_pieces();
      append_pieces(n, blocks, [&](Block& block) {
        block.tag = BlockTag::BoolConstant;
        block.bool_value = flat.values[0];
      });
      return;
    }
    case Kind::Str: {
      const FlatStrs flat = flatten_vector_strs(column);
      if (flat.validity[0] == 0) return null_pieces();
      // The flattened copy serves only to test validity and is gone on return, so the pieces hold
      // the address of the column's cell rather than of that text.
      const Cell* cell = single_row_cell(column);
      append_pieces(n, blocks, [&](Block& block) {
        block.tag = BlockTag::StrConstant;
        block.value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell));
      });
      return;
    }
    default: {  // Int, Date, Timestamp, Time
      const FlatInts flat = flatten_vector_ints(column);
      if (flat.validity[0] == 0) return null_pieces();
      append_pieces(n, blocks, [&](Block& block) {
        block.tag = BlockTag::IntConstant;
        block.value = static_cast<uint64_t>(flat.values[0]);
      });
      return;
    }
  }
}

CellRef rechunk_vector(Kind kind, std::span<const Cell* const> vectors) {
  kind = kind_from_byte(static_cast<uint8_t>(kind));
  // The lane builders encode the rows exactly as pushes of each valid value and of each null would.
  const auto rebuild = [&](auto builder, auto flatten) {
    // One builder runs across all the vectors, so blocks fill up over their boundaries: vectors of
    // 3 and 5 rows are encoded as one run of 8. Only one vector is held flat at a time.
    for (const Cell* vector : vectors) {
      const auto flat = flatten(vector);
      builder.extend(flat.values.data(), flat.values.size(), std::span<const uint8_t>(flat.validity));
    }
    return std::move(builder).build();
  };
  switch (kind) {
    case Kind::Float:
      return rebuild(new_float_builder(), flatten_vector_floats);
    case Kind::Bool:
      return rebuild(new_bool_builder(), flatten_vector_bools);
    case Kind::Str: {
      StrBuilder builder = new_str_builder();
      // Each row's bytes borrowed from its leaf, not copied into a string of their own first.
      StrBuilderTarget into{builder};
      for (const Cell* vector : vectors) visit_str_column(vector, into);
      return build_str_vector(std::move(builder));
    }
    default:
      return rebuild(new_int_builder(kind), flatten_vector_ints);
  }
}

std::optional<std::pair<uint64_t, uint64_t>> get_str_prefix_range(const Cell* cell) {
  if (kind_from_byte(static_cast<uint8_t>(cell->kind)) != Kind::Str) return std::nullopt;
  switch (encoding_from_byte(static_cast<uint8_t>(cell->encoding))) {
    case Encoding::Constant: {
      const uint64_t length = cell->inline_words[0];
      // A longer string does not fit the 8-byte word, so it has no range here. One that fits is
      // its own smallest and largest value, unless pack_short_str declines it.
      if (length > 8) return std::nullopt;
      if (length > cell->payload_len) stop_slice_end(length, cell->payload_len);
      const std::optional<uint64_t> word =
          pack_short_str({reinterpret_cast<const char*>(cell->payload), static_cast<size_t>(length)});
      if (!word) return std::nullopt;
      return std::pair(*word, *word);
    }
    case Encoding::Sym8:
    case Encoding::Sym8For:
      return stats_of(cell);
    // The rows of a Dict take their values from its child, so the child's statistics bound them
    // without reading a code.
    case Encoding::Dict: {
      const Cell* child = inline_child(cell);
      if (child == nullptr) return std::nullopt;
      if (child->encoding != Encoding::Sym8 && child->encoding != Encoding::Sym8For) return std::nullopt;
      return stats_of(child);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::array<uint8_t, MASK_BYTES>> valid_bytes_to_mask(std::span<const uint8_t> validity) {
  TARVIK_ASSERT(validity.size() <= BLOCK_LANES);
  if (std::find(validity.begin(), validity.end(), uint8_t{0}) == validity.end()) return std::nullopt;
  std::array<uint8_t, MASK_BYTES> mask{};
  for (size_t lane = 0; lane < validity.size(); ++lane) {
    // Lane 10 sets bit 2 of byte 1, which is 0x04. Bits past the last validity byte stay 0, so a
    // short block's unused lanes read as null.
    if (validity[lane] != 0) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  }
  return mask;
}

}  // namespace tarvik
