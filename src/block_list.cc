/*
 * Encodes lanes block by block and gathers the resulting cells into one column. Each block encoder
 * tries its special encodings in turn; an empty CellRef means that one declined, and the last call
 * is returned untested. The lane wrappers pass the result to push_block_cell, which keeps the
 * running totals that finish_block_list later hands to make_directory.
 */
#include "block_list.h"

#include <algorithm>

#include "encode_scalar.h"
#include "encode_str.h"

namespace tarvik {

void push_block_cell(BlockList& list, CellRef cell) {
  // The header is read before the move below empties `cell`, which must not be null.
  list.total_lanes += cell->lanes;
  if (cell->attrs & HAS_NULLS) list.any_nulls = true;
  list.cells.push_back(std::move(cell));
}

CellRef finish_block_list(BlockList& list) {
  CellRef column;
  if (list.cells.empty()) {
    column = CellRef::adopt(alloc_cell(list.kind, Encoding::Plain, 0));
  } else if (list.cells.size() == 1) {
    // No directory is built for a single block, so the list's totals go unused here.
    column = std::move(list.cells.front());
  } else {
    BlockVector<Cell*> children;
    children.reserve(list.cells.size());
    for (CellRef& cell : list.cells) children.push_back(cell.detach());
    column = CellRef::adopt(make_directory(list.kind, children, list.total_lanes, list.any_nulls));
  }
  // The kind stays as it was, so the list can be refilled for another column of that kind.
  list.cells.clear();
  list.total_lanes = 0;
  list.any_nulls = false;
  return column;
}

CellRef encode_float_block(std::span<const double> lanes, BlockMask mask) {
  if (CellRef cell = encode_float_constant(lanes, mask)) return cell;
  return encode_float_plain(lanes, mask);
}

CellRef encode_int_block(std::span<const int64_t> lanes, BlockMask mask) {
  if (CellRef cell = encode_int_constant(lanes, mask)) return cell;
  if (CellRef cell = encode_int_sequence(lanes, mask)) return cell;
  return encode_int_plain(lanes, mask);
}

CellRef encode_str_block(std::span<const std::string_view> lanes, BlockMask mask) {
  if (CellRef cell = encode_str_constant(lanes, mask)) return cell;
  if (CellRef cell = encode_str_sym8_from_views(lanes, mask)) return cell;
  return encode_str_views(lanes, mask);
}

CellRef encode_bool_block(std::span<const uint8_t> lanes, BlockMask mask) {
  if (CellRef cell = encode_bool_constant(lanes, mask)) return cell;
  return encode_bool_bits(lanes, mask);
}

CellRef encode_bool_block_packed(const uint8_t* bits, size_t n, BlockMask mask) {
  if (CellRef cell = encode_bool_constant_packed(bits, n, mask)) return cell;
  return encode_bool_bits_packed(bits, n, mask);
}

void encode_float_lanes(BlockList& list, std::span<const double> lanes, BlockMask mask) {
  push_block_cell(list, encode_float_block(lanes, mask));
}

void encode_int_lanes(BlockList& list, std::span<const int64_t> lanes, BlockMask mask) {
  push_block_cell(list, encode_int_block(lanes, mask));
}

void encode_str_lanes(BlockList& list, std::span<const std::string_view> lanes, BlockMask mask) {
  push_block_cell(list, encode_str_block(lanes, mask));
}

void encode_bool_lanes(BlockList& list, std::span<const uint8_t> lanes, BlockMask mask) {
  push_block_cell(list, encode_bool_block(lanes, mask));
}

// The returned mask points into `left`, so that vector must outlive it and not be resized
// meanwhile.
BlockMask combined_block_mask(bool left_nulls, BlockVector<uint8_t>& left, bool right_nulls,
                              const BlockVector<uint8_t>& right) {
  if (!left_nulls && !right_nulls) return std::nullopt;
  const size_t bytes = std::min(left.size(), right.size());
  // A side without nulls is all ones and changes nothing, so one loop covers every remaining case:
  // 0b1101 with 0b0111 gives 0b0101.
  for (size_t i = 0; i < bytes; ++i) left[i] &= right[i];
  return std::span<const uint8_t>(left.data(), bytes);
}

}  // namespace tarvik
