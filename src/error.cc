#include "error.h"

namespace tarvik {

void stop(std::string message) { throw InternalError(std::move(message)); }

void stop_assert(std::string_view condition) {
  throw InternalError("assertion failed: " + std::string(condition));
}

void stop_unreachable(std::string_view what) {
  throw InternalError("internal error: entered unreachable code: " + std::string(what));
}

}  // namespace tarvik
