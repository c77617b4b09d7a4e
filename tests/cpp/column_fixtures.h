// Test fixtures: small columns assembled from hand-made blocks, for tests of code that walks
// whole columns (flattening, rechunking, storage encoding, cell images).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "encode_str.h"
#include "flatten.h"

namespace tarvik::testing {

// A Directory of `kind` over the blocks, in order; it takes over their references.
inline CellRef directory_of(Kind kind, std::vector<CellRef> blocks, bool has_nulls = false) {
  std::vector<Cell*> children;
  uint64_t lanes = 0;
  for (CellRef& block : blocks) {
    lanes += block->lanes;
    children.push_back(block.detach());
  }
  return CellRef::adopt(make_directory(kind, children, lanes, has_nulls));
}

// A Str column built row by row; none is a null row.
inline CellRef str_column(const std::vector<std::optional<std::string>>& rows) {
  StrBuilder builder = new_str_builder();
  for (const std::optional<std::string>& row : rows) {
    if (row) {
      push_str(builder, row->data(), row->size());
    } else {
      push_str_null(builder);
    }
  }
  return build_str_vector(std::move(builder));
}

// A GlobalDict block of the codes with `dictionary` attached as its child.
inline CellRef global_dict_over(const CellRef& dictionary, const std::vector<uint32_t>& codes,
                                std::optional<std::span<const uint8_t>> mask = std::nullopt) {
  CellRef cell = encode_str_global_dict(codes, mask, dictionary->lanes);
  set_inline_child(cell.get(), CellRef(dictionary).detach());
  return cell;
}

inline std::vector<std::string_view> views_of(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

template <class Flat>
void expect_same_flat(const Flat& expected, const Flat& actual, const std::string& name) {
  ASSERT_TRUE(std::equal(expected.validity.begin(), expected.validity.end(), actual.validity.begin(),
                         actual.validity.end()))
      << name;
  for (size_t row = 0; row < expected.values.size(); ++row) {
    if (expected.validity[row]) { ASSERT_EQ(expected.values[row], actual.values[row]) << name << " row " << row; }
  }
}

// Both columns hold the same rows: the same validity, and the same values on valid rows (null rows
// may hold anything).
inline void expect_same_rows(const Cell* expected, const Cell* actual, const std::string& name) {
  ASSERT_EQ(actual->kind, expected->kind) << name;
  ASSERT_EQ(actual->lanes, expected->lanes) << name;
  switch (expected->kind) {
    case Kind::Str: return expect_same_flat(flatten_vector_strs(expected), flatten_vector_strs(actual), name);
    case Kind::Float: return expect_same_flat(flatten_vector_floats(expected), flatten_vector_floats(actual), name);
    case Kind::Bool: return expect_same_flat(flatten_vector_bools(expected), flatten_vector_bools(actual), name);
    default: return expect_same_flat(flatten_vector_ints(expected), flatten_vector_ints(actual), name);
  }
}

}  // namespace tarvik::testing
