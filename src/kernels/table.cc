/*
 * Builds Table cells and reads them back. A table is a Directory whose child 0 holds the names, so
 * column i is child i + 1, and table_children checks that shape before a child is read. The
 * constructor finishes its checks before it gives up a column handle, then passes the raw
 * references to make_directory. Lookup by name decodes the names, finds the index and borrows the
 * column, while the range functions return owned cells.
 */
#include "kernels/table.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include "builder.h"
#include "flatten.h"
#include "kernels/align.h"

namespace tarvik {

namespace {

// --- Str columns of names ------------------------------------------------------------------------

CellRef build_names_column(const std::vector<std::string_view>& names) {
  StrBuilder builder = new_str_builder();
  for (const std::string_view name : names) push_str(builder, name.data(), name.size());
  return build_str_vector(std::move(builder));
}

// The children of a table: the names column, then the columns.
std::span<Cell* const> table_children(const Cell* table) {
  if (table->encoding != Encoding::Directory) stop_assert("table encoding is Directory");
  std::span<Cell* const> children = directory_children(table);
  // Callers compute size() - 1 in unsigned arithmetic, which an empty span would wrap to a huge
  // column count.
  if (children.empty()) stop_assert("table has its names column");
  return children;
}

Cell* table_column_at(const Cell* table, size_t index) {
  std::span<Cell* const> children = table_children(table);
  // With three columns there are four children: index 2 reads child 3, and index 3 stops.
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
  // A hash set keeps wide tables (a CSV file of tens of thousands of columns) linear.
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (std::string_view name : names) {
    // insert reports false when an equal name is already in the set. The set holds views into the
    // caller's names, which outlive it.
    if (!seen.insert(name).second) return KernelError::type();
  }
  std::vector<Cell*> children;
  children.reserve(columns.size() + 1);
  children.push_back(build_names_column(names).detach());
  // Detached only here, after the last early return: until now the vector owned its handles and
  // would have released them on a failure. The reserve above keeps these appends from reallocating
  // midway.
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
    // The constructor refuses repeated names, so the first hit is the only one.
    if (names[index] == name) return table_column_at(table, index);
  }
  return nullptr;
}

Result<std::pair<std::string, CellRef>> lookup_column(const Cell* table, std::string_view name) {
  Cell* column = table_column_by_name(table, name);
  if (column == nullptr) return EngineError::column(std::string(name));
  // The shared handle holds its own reference, so the result does not depend on the table staying
  // alive.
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
