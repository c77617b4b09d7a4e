/*
 * Re-cuts a column to given block lengths and joins columns end to end, sharing blocks instead of
 * copying rows where it can. rechunk_column tries rechunk_vector first and gathers each row range
 * with take_rows only when the resulting leaves have other lengths; concat_columns just collects
 * leaves. Both gather leaves with append_leaves and finish in join_leaves, which takes its own
 * references.
 */
#include "kernels/rechunk.h"

#include <numeric>
#include <vector>

#include "builder.h"
#include "flatten.h"
#include "kernels/take.h"

namespace tarvik {

namespace {

// The leaves of a column in row order (the column itself when it is a leaf).
void append_leaves(const Cell* column, std::vector<Cell*>& leaves) {
  // The list borrows its pointers, so the column must outlive it. Empty leaves are dropped, which
  // is how zero-row columns vanish from a join.
  if (column->encoding == Encoding::Directory) {
    for (Cell* child : directory_children(column)) leaves.push_back(child);
  } else if (column->lanes != 0) {
    leaves.push_back(const_cast<Cell*>(column));
  }
}

bool leaves_match(const std::vector<Cell*>& leaves, std::span<const uint64_t> lengths) {
  if (leaves.size() != lengths.size()) return false;
  for (size_t index = 0; index < leaves.size(); ++index) {
    if (leaves[index]->lanes != lengths[index]) return false;
  }
  return true;
}

CellRef join_leaves(Kind kind, const std::vector<Cell*>& leaves, uint64_t lanes) {
  if (leaves.size() == 1) return CellRef::share(leaves[0]);
  bool has_nulls = false;
  std::vector<Cell*> children;
  children.reserve(leaves.size());
  for (Cell* leaf : leaves) {
    // The directory is flagged as holding nulls as soon as one leaf is.
    has_nulls |= (leaf->attrs & HAS_NULLS) != 0;
    children.push_back(retain_cell(leaf));
  }
  return CellRef::adopt(make_directory(kind, children, lanes, has_nulls));
}

CellRef empty_column(Kind kind) {
  switch (kind) {
    case Kind::Bool: return build_bool_vector(new_bool_builder());
    case Kind::Float: return build_float_vector(new_float_builder());
    case Kind::Str: return build_str_vector(new_str_builder());
    default: return build_int_vector(new_int_builder(kind));
  }
}

}  // namespace

KernelResult<CellRef> rechunk_column(const Cell* column, std::span<const uint64_t> lengths) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  const uint64_t total = std::accumulate(lengths.begin(), lengths.end(), uint64_t{0});
  if (total != column->lanes) return KernelError::shape();
  const Cell* const whole[] = {column};
  CellRef rechunked = rechunk_vector(kind, whole);
  std::vector<Cell*> leaves;
  append_leaves(rechunked.get(), leaves);
  if (leaves_match(leaves, lengths)) return join_leaves(kind, leaves, total);
  // A column that is one value or one progression comes back as a single cell: cut it row range by
  // row range.
  std::vector<CellRef> pieces;
  // Lengths 3 and 2 gather rows 0, 1, 2 and then rows 3, 4; start is the sum of the lengths
  // already cut.
  uint64_t start = 0;
  for (uint64_t length : lengths) {
    std::vector<uint64_t> rows(length);
    std::iota(rows.begin(), rows.end(), start);
    KernelResult<CellRef> piece = take_rows(column, rows);
    if (!piece) return piece;
    pieces.push_back(std::move(piece).value());
    start += length;
  }
  // The leaves of the first attempt have the wrong lengths, so the list is rebuilt from the
  // pieces, which stay alive until join_leaves has retained them.
  leaves.clear();
  for (const CellRef& piece : pieces) append_leaves(piece.get(), leaves);
  if (!leaves_match(leaves, lengths)) stop_unreachable("re-cut blocks have the requested lengths");
  return join_leaves(kind, leaves, total);
}

CellRef concat_columns(Kind kind, std::span<const CellRef> columns) {
  std::vector<Cell*> leaves;
  uint64_t lanes = 0;
  for (const CellRef& column : columns) {
    append_leaves(column.get(), leaves);
    lanes += column->lanes;
  }
  if (leaves.empty()) return empty_column(kind);
  return join_leaves(kind, leaves, lanes);
}

}  // namespace tarvik
