// The text form of an engine Value that row comparisons in tests sort and compare: floats by
// bit pattern (so NaN equals itself and -0.0 differs from 0.0), a null as "N".
#pragma once

#include <bit>
#include <string>

#include "exec/group.h"

namespace tarvik::testing {

inline std::string value_token(const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Int: return "I" + std::to_string(std::get<int64_t>(value.value));
    case Value::Tag::Float: return "F" + std::to_string(std::bit_cast<uint64_t>(std::get<double>(value.value)));
    case Value::Tag::Bool: return std::get<bool>(value.value) ? "B1" : "B0";
    case Value::Tag::Str: return "S" + std::string(std::get<BlockString>(value.value));
    case Value::Tag::Null: return "N";
  }
  return "?";
}

}  // namespace tarvik::testing
