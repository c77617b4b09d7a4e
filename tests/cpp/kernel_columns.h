// Test fixtures for the whole-column kernels: small columns of each kind built row by row through
// the column builders (none is a null row), single encoded blocks, random rows, a column of any
// kind whatever its values, the rows and values read back from a column, tables over columns, and
// the column of a kernel result that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "builder.h"
#include "column_fixtures.h"
#include "encode.h"
#include "flatten.h"
#include "kernels/table.h"

namespace tarvik::testing {

inline CellRef int_rows_column(Kind kind, const Rows<int64_t>& rows) {
  return int_fixture(Fixture::Builder, rows, {}, kind);
}

// An Int column of the rows, built row by row through the builder of `kind`.
inline CellRef int_column(const Rows<int64_t>& rows, Kind kind = Kind::Int) {
  IntBuilder builder = new_int_builder(kind);
  for (const auto& row : rows) row ? push_int(builder, *row) : push_int_null(builder);
  return build_int_vector(std::move(builder));
}

// An Int column of the values, none null.
inline CellRef int_values_column(const std::vector<int64_t>& values) {
  IntBuilder builder = new_int_builder(Kind::Int, values.size());
  for (int64_t value : values) push_int(builder, value);
  return build_int_vector(std::move(builder));
}

// An Int column of `rows` rows counting up from `first`.
inline CellRef counting_column(uint64_t rows, int64_t first = 0) {
  IntBuilder builder = new_int_builder(Kind::Int);
  for (uint64_t row = 0; row < rows; ++row) builder.push(first + static_cast<int64_t>(row));
  return build_int_vector(std::move(builder));
}

// One block of the values as the encoder writes it (Plain for Int, whatever it picks for Float).
inline CellRef plain_int_block(std::vector<int64_t> values, Kind kind = Kind::Int) {
  CellRef cell = encode_int_plain(values, std::nullopt);
  if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
  return cell;
}
inline CellRef encoded_floats(std::vector<double> values) { return encode_float_block(values, std::nullopt); }

// Random rows of about 200 distinct large Ints (in runs of 37 rows with `runs`), a seventh of them
// null with `nulls`; and of `distinct` texts "s<n>".
inline Rows<int64_t> random_int_rows(size_t n, uint64_t seed, bool nulls, bool runs = false) {
  std::mt19937_64 random(seed);
  Rows<int64_t> rows(n);
  for (size_t row = 0; row < n; ++row) {
    if (!nulls || random() % 7 != 0) rows[row] = static_cast<int64_t>(1'000'000 + (runs ? row / 37 : random()) % 200);
  }
  return rows;
}
inline Rows<std::string> random_str_rows(size_t n, uint64_t seed, bool nulls, size_t distinct = 40) {
  std::mt19937_64 random(seed);
  Rows<std::string> rows(n);
  for (auto& row : rows) {
    if (!nulls || random() % 7 != 0) row = "s" + std::to_string(random() % distinct);
  }
  return rows;
}

inline CellRef float_rows_column(const Rows<double>& rows) {
  FloatBuilder builder = new_float_builder();
  for (const auto& row : rows) row ? push_float(builder, *row) : push_float_null(builder);
  return build_float_vector(std::move(builder));
}

inline CellRef bool_rows_column(const Rows<bool>& rows) {
  BoolBuilder builder = new_bool_builder();
  for (const auto& row : rows) row ? push_bool(builder, *row ? 1 : 0) : push_bool_null(builder);
  return build_bool_vector(std::move(builder));
}

// A column of `kind` and n rows, whatever its values.
inline CellRef column_of_kind(Kind kind, size_t n) {
  switch (kind) {
    case Kind::Bool: return bool_rows_column(Rows<bool>(n, true));
    case Kind::Float: return float_rows_column(Rows<double>(n, 1.0));
    case Kind::Str: return str_column(std::vector<std::optional<std::string>>(n, "x"));
    default: return int_rows_column(kind, Rows<int64_t>(n, 1));
  }
}

// The lanes of each block of a column (one block unless it is a Directory).
inline std::vector<uint64_t> block_lanes(const Cell* column) {
  if (column->encoding != Encoding::Directory) return {column->lanes};
  std::vector<uint64_t> lanes;
  for (const Cell* child : directory_children(column)) lanes.push_back(child->lanes);
  return lanes;
}

// The values of an Int column (a null reads as its stored lane).
inline std::vector<int64_t> int_values_of(const Cell* column) {
  const FlatInts flat = flatten_vector_ints(column);
  return {flat.values.begin(), flat.values.end()};
}
inline std::vector<int64_t> int_values_of(const CellRef& column) { return int_values_of(column.get()); }

// A table of the named columns, and the table of no columns.
inline CellRef table_from(std::vector<std::string_view> names, std::vector<CellRef> columns) {
  KernelResult<CellRef> table = table_from_columns(names, std::move(columns));
  EXPECT_TRUE(table.ok());
  return std::move(table).value();
}
inline CellRef empty_table() {
  KernelResult<CellRef> table = table_from_columns({}, {});
  EXPECT_TRUE(table.ok());
  return *table;
}

// The column of a result that must be one (a failure is reported and gives an empty reference).
inline CellRef column_ok(KernelResult<CellRef> result) {
  EXPECT_TRUE(result.ok());
  if (!result) return {};
  return std::move(result).value();
}

// The same for a Bool result; a failure gives an empty Bool cell, so that the test can go on.
inline CellRef bool_column_ok(KernelResult<CellRef> result) {
  EXPECT_TRUE(static_cast<bool>(result));
  return result ? std::move(result).value() : CellRef::adopt(alloc_cell(Kind::Bool, Encoding::Plain, 0));
}

}  // namespace tarvik::testing
