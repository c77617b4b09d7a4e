/*
 * Cuts a column into a list of standalone leaf cells and brings several columns to the same cuts.
 * split_vector_blocks yields the pieces, and piece_cell turns each one into a cell by its tag: it
 * shares a cell that already exists, builds a constant or sequence cell from the few values the
 * block holds, or falls back to reencode_piece, which decodes the lanes and encodes them again.
 * align_column_blocks works on the finished lists: it compares their lane counts and, only where
 * they differ, runs the columns with irregular cuts through a builder and lists them afresh.
 */
#include "exec/map_stage.h"

#include <string_view>

#include "blocks.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "mask.h"
#include "exec/prog.h"
#include "exec/sink.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {

namespace {

inline constexpr const char* TABLE_IN_MAP_STAGE = "table columns never appear inside a map stage";

// The column's kind; any byte that is no kind stops ("valid kind").
Kind column_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

// A cell of `lanes` lanes, re-tagged from Int to the column's Int-like kind.
CellRef with_kind(CellRef cell, Kind kind) {
  // The Int encoders and makers tag their cells Int, so only the other Int-like kinds need the new
  // tag. detach gives up this reference to set_cell_kind, and adopt takes over the cell it
  // returns.
  if (kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool || kind == Kind::Str) return cell;
  return CellRef::adopt(set_cell_kind(cell.detach(), kind));
}

// The first encoder's cell that accepts the lanes.
template <class Lane, class... Encoders>
CellRef first_encoding(std::span<const Lane> lanes, BlockMask mask, Encoders... encoders) {
  // The comma fold runs the encoders from left to right and skips the rest once one has given a
  // cell, so callers list the compact encodings first and the plain one last. If all of them
  // decline, the caller gets an empty CellRef.
  CellRef cell;
  ((cell ? void() : void(cell = encoders(lanes, mask))), ...);
  return cell;
}

// One piece decoded through the leaf visitor of its kind and encoded again.
CellRef reencode_piece(const Block& block, Kind kind) {
  const Leaf leaf = leaf_of(block);
  BlockVector<uint8_t> mask;
  // The BlockMask is only a view of `mask`, so it is made after the leaf reader has filled the
  // bytes, and `mask` must outlive the encoding. A block without nulls gets the empty mask.
  const auto mask_of = [&](bool has_nulls) {
    return has_nulls ? BlockMask(std::span<const uint8_t>(mask)) : BlockMask();
  };
  switch (kind) {
    case Kind::Bool: {
      BlockVector<uint8_t> values;
      const bool has_nulls = leaf_into_bool(leaf, block.lanes, values, mask);
      return first_encoding<uint8_t>(values, mask_of(has_nulls), encode_bool_constant, encode_bool_bits);
    }
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: {
      // The Int-like kinds share 64-bit integer lanes, so one decode serves them all and with_kind
      // puts the column's kind back on the encoded cell.
      BlockVector<int64_t> values;
      const bool has_nulls = leaf_into_int(leaf, block.lanes, values, mask);
      return with_kind(first_encoding<int64_t>(values, mask_of(has_nulls), encode_int_constant,
                                               encode_int_sequence, encode_int_plain),
                       kind);
    }
    case Kind::Float: {
      BlockVector<double> values;
      const bool has_nulls = leaf_into_float(leaf, block.lanes, values, mask);
      return first_encoding<double>(values, mask_of(has_nulls), encode_float_constant, encode_float_plain);
    }
    case Kind::Str: {
      OwnedStrings owned;
      const bool has_nulls = leaf_into_str(leaf, block.lanes, owned, mask);
      // The views point into `owned`, which therefore has to stay alive and unchanged until an
      // encoder has returned its cell.
      BlockVector<std::string_view> views(owned.begin(), owned.end());
      return first_encoding<std::string_view>(views, mask_of(has_nulls), encode_str_constant,
                                              encode_str_sym8_from_views, encode_str_views);
    }
    case Kind::Table: stop_unreachable(TABLE_IN_MAP_STAGE);
  }
  stop_unreachable("column kinds are Bool to Time");
}

CellRef piece_cell(const Block& block, Kind kind) {
  switch (block.tag) {
    case BlockTag::Cell: return CellRef::share(block.cell());
    // The block holds just the integer, and the cell made from it is an Int one; without the
    // column's kind a Date column would get Int cells in its list.
    case BlockTag::IntConstant: return with_kind(make_int_constant(block.int_value(), block.lanes), kind);
    case BlockTag::FloatConstant: return make_float_constant(block.lanes, block.float_value());
    case BlockTag::BoolConstant: return make_bool_constant(block.bool_value != 0, block.lanes);
    case BlockTag::StrConstant: {
      const Cell* cell = block.cell();
      // The text is copied as stored: its bytes are the column's, checked or not when it was made.
      if (encoding_from_byte(static_cast<uint8_t>(cell->encoding)) == Encoding::Constant &&
          cell_mask(cell) == nullptr) {
        // The new cell has block.lanes rows, the length of this piece, whatever the length of the
        // cell that supplied the text.
        return make_constant_column(LitValue::of_str(std::string(constant_str_bytes(cell))), block.lanes);
      }
      // A Str cell that has a mask or is not Constant cannot be rebuilt from its text alone, so
      // its lanes are decoded, nulls included.
      return reencode_piece(block, kind);
    }
    case BlockTag::SequencePiece: return with_kind(make_sequence_cell(block.int_value(), block.step, block.lanes), kind);
    case BlockTag::Null: return reencode_piece(block, kind);
  }
  stop_unreachable("block tags are Cell to Null");
}

// Passes [BLOCK_LANES, BLOCK_LANES, 7] but not [BLOCK_LANES, 7, BLOCK_LANES], which fails at index
// 1. The loop tests i + 1 < size because size - 1 would wrap around for an empty list; an empty
// list passes.
bool has_standard_cut(const BlockCells& list) {
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i]->lanes != BLOCK_LANES) return false;
  }
  return list.empty() || list.back()->lanes <= BLOCK_LANES;
}

// Equal lane counts at every index mean equal row boundaries. Equal totals are not enough: [5, 3]
// and [3, 5] both hold 8 rows but are cut at different places.
bool same_cut(const BlockCells& left, const BlockCells& right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i]->lanes != right[i]->lanes) return false;
  }
  return true;
}

}  // namespace

BlockCells column_block_cells(const Cell* column) {
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  BlockCells cells;
  cells.reserve(pieces.size());
  for (const Block& block : pieces) cells.push_back(piece_cell(block, column_kind(column)));
  return cells;
}

std::vector<BlockCells> block_lists_of_columns(std::span<const CellRef> columns) {
  std::vector<BlockCells> lists;
  lists.reserve(columns.size());
  for (const CellRef& column : columns) lists.push_back(column_block_cells(column.get()));
  return lists;
}

ColumnBuilder new_builder_for_kind(Kind kind) {
  switch (kind) {
    case Kind::Bool: return new_bool_builder();
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return new_int_builder(kind);
    case Kind::Float: return new_float_builder();
    case Kind::Str: return new_str_builder();
    case Kind::Table: stop_unreachable(TABLE_IN_MAP_STAGE);
  }
  stop_unreachable("column kinds are Bool to Time");
}

std::vector<BlockCells> align_column_blocks(std::span<const CellRef> columns) {
  std::vector<BlockCells> lists = block_lists_of_columns(columns);
  if (lists.size() < 2) return lists;
  bool all_same = true;
  // Comparing each list with the first one is enough, since lists that equal the first also equal
  // one another. Lists that share an irregular cut count as the same and are left alone.
  for (size_t i = 1; i < lists.size(); ++i) all_same = all_same && same_cut(lists[0], lists[i]);
  if (all_same) return lists;
  for (size_t i = 0; i < lists.size(); ++i) {
    // For a given row count there is only one standard cut, so the lists kept here and the rebuilt
    // ones end up with the same boundaries. This relies on the columns having equal row counts,
    // which is not checked.
    if (has_standard_cut(lists[i])) continue;
    ColumnBuilder builder = new_builder_for_kind(column_kind(columns[i].get()));
    append_column_to_builder(builder, columns[i].get());
    // build() consumes the builder. `rebuilt` may go at the end of the iteration because the new
    // list holds its own references to the leaves.
    const CellRef rebuilt = std::visit([](auto& lane_builder) { return std::move(lane_builder).build(); }, builder);
    lists[i] = column_block_cells(rebuilt.get());
  }
  return lists;
}

}  // namespace tarvik
