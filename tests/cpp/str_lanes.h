// Test fixture: Str columns as lists of optional strings (none for a null lane), built with the
// string column builder and read back from string views.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "builder.h"
#include "strviews.h"

namespace tarvik::testing {

using Lane = std::optional<std::string>;
using TextLanes = std::vector<Lane>;

inline std::vector<std::string_view> views_of(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

// A Str column of the given entries through the column builder.
inline CellRef build_column(const TextLanes& entries) {
  StrBuilder builder = new_str_builder();
  for (const Lane& entry : entries) {
    if (entry) {
      builder.push(*entry);
    } else {
      builder.push_null();
    }
  }
  return std::move(builder).build();
}

// Every row of a views buffer, read with get_str_view.
inline TextLanes of_views(const StrViews& views) {
  TextLanes out;
  for (uint64_t row = 0; row < views.rows(); ++row) {
    const std::optional<std::string_view> text = get_str_view(views, row);
    out.push_back(text ? Lane(std::string(*text)) : std::nullopt);
  }
  return out;
}

}  // namespace tarvik::testing
