// The table value: a Table cell whose children are a Str column of names and then the columns, all
// of one row count. Every collected query, every scan of in-memory data and every in-place mutation
// makes its tables with the constructor here and reads them through these accessors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"

namespace tarvik {

// Row count: the lane count of the table cell.
inline uint64_t table_row_count(const Cell* table) noexcept { return table->lanes; }
// The number of columns: the children after the names column.
size_t table_column_count(const Cell* table);

// The only way a table is made. Checks, in order and stopping at the first failure: as many names
// as columns (Shape); then each column in order, whose kind must be valid (a stop otherwise), not
// Table (Type) and whose row count must equal the first column's (Shape); then pairwise different
// names (Type). The columns are consumed on every path; on failure they are released and no table
// exists. With no columns the table has 0 rows and an empty names column.
KernelResult<CellRef> table_from_columns(const std::vector<std::string_view>& names, std::vector<CellRef> columns);

// The names in column order, decoded from the names column on every call.
std::vector<std::string> table_column_names(const Cell* table);

// The column with exactly this name (byte-wise, case-sensitive), borrowed; null when there is none.
Cell* table_column_by_name(const Cell* table, std::string_view name);

// An owned copy of the name and a new reference to its column, or "column '{}' not found".
Result<std::pair<std::string, CellRef>> lookup_column(const Cell* table, std::string_view name);

// New references to the columns start .. end - 1 (empty when start >= end). A column index at or past
// the column count stops.
std::vector<CellRef> table_columns_range(const Cell* table, size_t start, size_t end);

// The columns start .. end - 1, each cut to rows [offset, offset + length) clamped to the row count.
std::vector<CellRef> select_table_columns_range(const Cell* table, size_t start, size_t end, uint64_t offset,
                                                uint64_t length);

}  // namespace tarvik
