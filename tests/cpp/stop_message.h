// Runs a callable that is expected to stop and returns the stop's message, or "<no stop>".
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

}  // namespace tarvik
