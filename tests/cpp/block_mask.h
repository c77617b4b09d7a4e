// Test fixture: a whole validity mask whose first bits say which lanes of a block are valid.
#pragma once

#include <cstdint>
#include <vector>

#include "alloc.h"

namespace tarvik::testing {

inline std::vector<uint8_t> mask_of(const std::vector<bool>& valid) {
  std::vector<uint8_t> mask(MASK_BYTES, 0);
  for (size_t lane = 0; lane < valid.size(); ++lane) {
    if (valid[lane]) mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
  }
  return mask;
}

}  // namespace tarvik::testing
