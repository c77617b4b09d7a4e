// Test fixtures: small columns assembled from hand-made blocks, for tests of code that walks
// whole columns (flattening, rechunking, storage encoding, cell images).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "encode_str.h"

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

}  // namespace tarvik::testing
