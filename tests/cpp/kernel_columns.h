// Test fixtures for the whole-column kernels: small columns of each kind built row by row through
// the column builders (none is a null row), a column of any kind whatever its values, and the
// column of a kernel result that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "column_fixtures.h"

namespace tarvik::testing {

inline CellRef int_rows_column(Kind kind, const Rows<int64_t>& rows) {
  return int_fixture(Fixture::Builder, rows, {}, kind);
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

// The column of a result that must be one (a failure is reported and gives an empty reference).
inline CellRef column_ok(KernelResult<CellRef> result) {
  EXPECT_TRUE(result.ok());
  if (!result) return {};
  return std::move(result).value();
}

}  // namespace tarvik::testing
