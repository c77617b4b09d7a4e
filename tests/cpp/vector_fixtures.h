// Test fixtures: in-flight vectors built straight from a lane form, for tests of what reads them.
#pragma once

#include <optional>
#include <utility>

#include "pipeline/vector.h"

namespace tarvik::testing {

inline Vector vector_of(tarvik::Lanes lanes, Kind kind, std::optional<BlockVector<uint8_t>> validity = std::nullopt) {
  Vector vector;
  vector.lanes = std::move(lanes);
  vector.kind = kind;
  vector.validity = std::move(validity);
  return vector;
}

}  // namespace tarvik::testing
