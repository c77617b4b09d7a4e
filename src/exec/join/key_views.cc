/*
 * Tests whether a join key column can be read straight from its blocks, and reads row ranges of a
 * column that passed. view_key_blocks cuts the column and refuses it at the first block without
 * key words; view_join_side_keys repeats this per key column, so one refusal leaves the whole side
 * without views. The decoder behind block_key_words relies on this test and stops on a Str cell
 * that it would have refused.
 */
#include "exec/join/key_views.h"

#include <algorithm>

#include "error.h"

namespace tarvik {
namespace {

// Whether one block of a Str column gives key words.
bool str_block_has_words(const KeyBlockView& block) {
  switch (block.tag) {
    case BlockTag::Cell:
      switch (encoding_from_byte(static_cast<uint8_t>(block.cell()->encoding))) {
        // A stored constant needs a word even when its lanes are null, because decode_str_cell
        // takes the word before it reads the mask.
        case Encoding::Constant: return constant_key_word(block.cell()).has_value();
        case Encoding::Sym8:
        case Encoding::Sym8For: return true;
        default: return false;  // Views, Dict and GlobalDict hold strings of any length
      }
    case BlockTag::StrConstant:
      // The null test comes first: a null piece decodes to zero words and zero validity bytes, so
      // its string is not looked at.
      return constant_is_null(block.cell()) || constant_key_word(block.cell()).has_value();
    case BlockTag::Null: return true;
    default: return false;
  }
}

// Whether one block of a column of another kind gives key words: constant pieces only of the
// column's own lane type.
bool block_has_words(Kind kind, const KeyBlockView& block) {
  switch (block.tag) {
    case BlockTag::Cell:
    case BlockTag::IntConstant:
    case BlockTag::SequencePiece:
    case BlockTag::Null: return true;
    // The decoder copies the constant's raw bits. Under an integer kind, 1.0 would become
    // 0x3FF0000000000000 and not match the integer 1.
    case BlockTag::FloatConstant: return kind == Kind::Float;
    case BlockTag::BoolConstant: return kind == Kind::Bool;
    default: return false;
  }
}

}  // namespace

std::optional<KeyColumnView> view_key_blocks(const Cell* column) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (kind == Kind::Table) return std::nullopt;
  KeyColumnView view{{}, kind};
  split_vector_blocks(column, view.blocks);
  for (const KeyBlockView& block : view.blocks) {
    const bool has_words = kind == Kind::Str ? str_block_has_words(block) : block_has_words(kind, block);
    if (!has_words) return std::nullopt;
  }
  return view;
}

std::optional<BlockVector<KeyColumnView>> view_join_side_keys(std::span<const CellRef> columns,
                                                              std::span<const size_t> key_indices) {
  BlockVector<KeyColumnView> views;
  views.reserve(std::max<size_t>(4, key_indices.size()));
  for (const size_t index : key_indices) {
    if (index >= columns.size()) stop_index_out_of_bounds(index, columns.size());
    std::optional<KeyColumnView> view = view_key_blocks(columns[index].get());
    if (!view) return std::nullopt;
    views.push_back(std::move(*view));
  }
  return views;
}

void block_key_words(const KeyColumnView& view, uint64_t start, uint64_t end, KeyWords& scratch,
                     BlockVector<uint64_t>& words, BlockVector<uint8_t>& valid) {
  words.clear();
  valid.clear();
  // Lanes count from the block's first row: for a block of 50 lanes at row 100, the range [120,
  // 140) gives from 20 and to 40. The next block overwrites scratch, so each visit copies its part
  // out.
  for_each_key_block(view, start, end, scratch, [&](uint64_t /*first_row*/, uint64_t from, uint64_t to) {
    words.insert(words.end(), scratch.words.begin() + from, scratch.words.begin() + to);
    valid.insert(valid.end(), scratch.valid.begin() + from, scratch.valid.begin() + to);
    return true;
  });
}

}  // namespace tarvik
