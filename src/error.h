// Failure types of the engine. A "stop" is a broken internal invariant: it is thrown as
// InternalError and caught only at the module boundary and at pool-job boundaries, where it
// becomes a Python exception or is re-raised on the waiting caller. User-facing failures are
// EngineError values (added beside it) that travel up as results.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvik {

// A stop: the operation cannot go on because an invariant of the engine does not hold.
// Its message begins "assertion failed: " or "internal error: entered unreachable code: ",
// or is one of the fixed stop texts ("valid kind", "cell allocation failed", ...).
class InternalError : public std::runtime_error {
 public:
  explicit InternalError(std::string message) : std::runtime_error(std::move(message)) {}
};

// Throws InternalError with the message as given.
[[noreturn]] void stop(std::string message);
// Throws "assertion failed: <condition>".
[[noreturn]] void stop_assert(std::string_view condition);
// Throws "internal error: entered unreachable code: <what>".
[[noreturn]] void stop_unreachable(std::string_view what);

}  // namespace tarvik

// Checks an internal invariant; on failure stops with "assertion failed: <expr>".
#define TARVIK_ASSERT(expr)                                   \
  do {                                                        \
    if (!(expr)) [[unlikely]] ::tarvik::stop_assert(#expr);   \
  } while (0)
