// Test fixtures: in-flight vectors built straight from a lane form or read from a leaf cell, for tests
// of what reads them.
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

// Vectors of the values (none null) as Int or Float lanes, and constants of n lanes.
inline Vector int_lanes(std::vector<int64_t> values, Kind kind = Kind::Int) {
  return vector_of(IntLanes{BlockVector<int64_t>(values.begin(), values.end())}, kind);
}
inline Vector float_lanes(std::vector<double> values) {
  return vector_of(FloatLanes{BlockVector<double>(values.begin(), values.end())}, Kind::Float);
}
inline Vector int_const(int64_t value, uint64_t n, Kind kind = Kind::Int) {
  return vector_of(ConstLanes{n, ConstValue::of_int(value)}, kind);
}
inline Vector float_const(double value, uint64_t n) {
  return vector_of(ConstLanes{n, ConstValue::of_float(value)}, Kind::Float);
}

// The in-flight vector of a leaf cell.
inline Vector cell_vector(const CellRef& cell) { return std::move(leaf_into_vector(cell.get())).value(); }

}  // namespace tarvik::testing
