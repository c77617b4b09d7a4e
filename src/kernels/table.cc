#include "kernels/table.h"

#include <algorithm>
#include <span>

#include "blocks.h"
#include "builder.h"
#include "flatten.h"
#include "mask.h"

namespace tarvik {

namespace {

// --- Str columns of names ------------------------------------------------------------------------

CellRef build_names_column(const std::vector<std::string_view>& names) {
  StrBuilder builder = new_str_builder();
  for (const std::string_view name : names) push_str(builder, name.data(), name.size());
  return build_str_vector(std::move(builder));
}

// --- Row windows of columns ----------------------------------------------------------------------
// Cuts whole leaves, vector-level sequences and plain 8-byte leaves; other leaf layouts are cut by
// the selection kernels, which the table does not depend on yet.

bool has_eight_byte_lanes(Kind kind) { return kind == Kind::Float || is_int_like(kind); }

CellRef empty_column(Kind kind) { return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)); }

// Rows [offset, offset + count) of a leaf, 0 < count and offset + count <= lanes.
CellRef cut_leaf(const Cell* leaf, uint64_t offset, uint64_t count) {
  if (offset == 0 && count == leaf->lanes) return CellRef::share(const_cast<Cell*>(leaf));
  if (leaf->encoding == Encoding::Sequence) {
    const auto start = static_cast<int64_t>(leaf->inline_words[0]);
    const auto step = static_cast<int64_t>(leaf->inline_words[1]);
    // Sequences wrap, so the new start is computed in unsigned arithmetic.
    const auto new_start = static_cast<int64_t>(static_cast<uint64_t>(start) +
                                                static_cast<uint64_t>(step) * static_cast<uint64_t>(offset));
    CellRef cell = CellRef::adopt(alloc_cell(leaf->kind, Encoding::Sequence, count));
    cell->inline_words[0] = static_cast<uint64_t>(new_start);
    cell->inline_words[1] = static_cast<uint64_t>(step);
    return cell;
  }
  if (leaf->encoding != Encoding::Plain || !has_eight_byte_lanes(leaf->kind)) {
    stop("slice_column cannot cut a " + std::string(encoding_name(leaf->encoding)) + " block of " +
         std::string(kind_name(leaf->kind)));
  }
  const std::span<const uint8_t> values(leaf->payload + offset * 8, count * 8);
  const uint8_t* mask = cell_mask(leaf);
  if (mask == nullptr) return CellRef::adopt(make_plain_cell(leaf->kind, values, count));
  std::vector<uint8_t> shifted(MASK_BYTES, 0);
  const std::span<const uint8_t> old_mask(mask, MASK_BYTES);
  for (uint64_t lane = 0; lane < count; ++lane) {
    if (is_valid(old_mask, offset + lane)) set_valid(shifted, lane);
  }
  return CellRef::adopt(make_plain_cell(leaf->kind, values, count, std::span<const uint8_t>(shifted)));
}

// Rows [offset, offset + length) of a column, clamped to its row count.
CellRef slice_column(const Cell* column, uint64_t offset, uint64_t length) {
  const uint64_t rows = column->lanes;
  if (offset >= rows || length == 0) return empty_column(column->kind);
  const uint64_t count = std::min(length, rows - offset);
  if (column->encoding != Encoding::Directory) return cut_leaf(column, offset, count);

  std::vector<Cell*> pieces;
  bool has_nulls = false;
  try {
    uint64_t leaf_start = 0;
    for (const CellRef& leaf : flatten_directory(column)) {
      const uint64_t leaf_end = leaf_start + leaf->lanes;
      const uint64_t from = std::max(offset, leaf_start);
      const uint64_t to = std::min(offset + count, leaf_end);
      if (from < to) {
        CellRef piece = cut_leaf(leaf.get(), from - leaf_start, to - from);
        has_nulls = has_nulls || (piece->attrs & HAS_NULLS) != 0;
        pieces.push_back(piece.detach());
      }
      leaf_start = leaf_end;
    }
  } catch (...) {
    for (Cell* piece : pieces) release_cell(piece);
    throw;
  }
  if (pieces.size() == 1) return CellRef::adopt(pieces.front());
  return CellRef::adopt(make_directory(column->kind, pieces, count, has_nulls));
}

// The children of a table: the names column, then the columns.
std::span<Cell* const> table_children(const Cell* table) {
  if (table->encoding != Encoding::Directory) stop_assert("table encoding is Directory");
  std::span<Cell* const> children = directory_children(table);
  if (children.empty()) stop_assert("table has its names column");
  return children;
}

Cell* table_column_at(const Cell* table, size_t index) {
  std::span<Cell* const> children = table_children(table);
  if (index >= children.size() - 1) {
    stop("column index " + std::to_string(index) + " out of range for " + std::to_string(children.size() - 1) +
         " columns");
  }
  return children[index + 1];
}

}  // namespace

// --- Tables --------------------------------------------------------------------------------------

size_t table_column_count(const Cell* table) { return table_children(table).size() - 1; }

KernelResult<CellRef> table_from_columns(const std::vector<std::string_view>& names, std::vector<CellRef> columns) {
  if (names.size() != columns.size()) return KernelError::shape();
  if (columns.empty()) {
    Cell* children[] = {build_names_column({}).detach()};
    return CellRef::adopt(make_directory(Kind::Table, children, 0, false));
  }
  const uint64_t rows = columns.front()->lanes;
  for (const CellRef& column : columns) {
    TARVIK_ASSERT(column);
    if (!is_valid_kind(static_cast<uint8_t>(column->kind))) stop("valid kind");
    if (column->kind == Kind::Table) return KernelError::type();
    if (column->lanes != rows) return KernelError::shape();
  }
  for (size_t first = 0; first < names.size(); ++first) {
    for (size_t second = first + 1; second < names.size(); ++second) {
      if (names[first] == names[second]) return KernelError::type();
    }
  }
  std::vector<Cell*> children;
  children.reserve(columns.size() + 1);
  children.push_back(build_names_column(names).detach());
  for (CellRef& column : columns) children.push_back(column.detach());
  return CellRef::adopt(make_directory(Kind::Table, children, rows, false));
}

std::vector<std::string> table_column_names(const Cell* table) {
  FlatStrs flat = flatten_vector_strs(table_children(table)[0]);
  std::vector<std::string> names;
  names.reserve(flat.values.size());
  for (const BlockString& name : flat.values) names.emplace_back(name.data(), name.size());
  return names;
}

Cell* table_column_by_name(const Cell* table, std::string_view name) {
  const std::vector<std::string> names = table_column_names(table);
  for (size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) return table_column_at(table, index);
  }
  return nullptr;
}

Result<std::pair<std::string, CellRef>> lookup_column(const Cell* table, std::string_view name) {
  Cell* column = table_column_by_name(table, name);
  if (column == nullptr) return EngineError::column(std::string(name));
  return std::pair{std::string(name), CellRef::share(column)};
}

std::vector<CellRef> table_columns_range(const Cell* table, size_t start, size_t end) {
  std::vector<CellRef> columns;
  for (size_t index = start; index < end; ++index) columns.push_back(CellRef::share(table_column_at(table, index)));
  return columns;
}

std::vector<CellRef> select_table_columns_range(const Cell* table, size_t start, size_t end, uint64_t offset,
                                                uint64_t length) {
  std::vector<CellRef> columns;
  for (size_t index = start; index < end; ++index) {
    columns.push_back(slice_column(table_column_at(table, index), offset, length));
  }
  return columns;
}

}  // namespace tarvik
