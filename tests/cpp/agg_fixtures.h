// Small Float and mask fixtures of the aggregate kernel tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "alloc.h"

namespace tarvik::testing {

// A validity mask with exactly the given lanes valid.
inline std::vector<uint8_t> mask_with_lanes(std::initializer_list<size_t> valid_lanes) {
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  for (size_t lane : valid_lanes) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  return mask;
}

// A Plain Float cell of the values, with the mask as its trailer when given.
inline CellRef floats(const std::vector<double>& values, std::optional<std::vector<uint8_t>> mask = std::nullopt) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(double));
  std::optional<std::span<const uint8_t>> trailer;
  if (mask) trailer = std::span<const uint8_t>(*mask);
  return CellRef::adopt(make_plain_cell(Kind::Float, bytes, values.size(), trailer));
}

}  // namespace tarvik::testing
