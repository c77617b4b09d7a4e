// Runs a callable that is expected to stop and returns the stop's message, or "<no stop>"; gives the
// message of a result that is expected to fail, or "ok"; and names the stop of a bad bit width.
#pragma once

#include <string>

#include "error.h"

namespace tarvik {

template <class Callable>
std::string stop_message(Callable&& callable) {
  try {
    callable();
  } catch (const InternalError& error) {
    return error.what();
  }
  return "<no stop>";
}

namespace testing {

// The stop of a bit width outside 1 to 64, which every packing routine checks.
constexpr const char* BAD_WIDTH = "internal error: entered unreachable code: widths are 1..=64";

template <class T>
std::string failure_of(const Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error().to_string();
}

}  // namespace testing

}  // namespace tarvik
