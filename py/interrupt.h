// Long engine calls that the user can interrupt. Python runs signal handlers only on the main
// thread and only between bytecodes, so a call that spends a minute in the engine would take
// Ctrl-C only when it returns. On the main thread the work therefore runs on a runner thread while
// the calling thread waits, waking every 50 ms to run the pending handlers; when a handler raises
// (KeyboardInterrupt by default), the work is cancelled through its query context, waited for and
// dropped, and the handler's exception is the call's result. Elsewhere the work runs inline, as the
// handlers could not run there anyway.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>

#include "pipeline/query_ctx.h"

namespace tarvik::py {

// How often the waiting thread looks for pending signals.
inline constexpr int SIGNAL_POLL_MILLISECONDS = 50;

// Whether the interpreter lock is let go while the work runs.
enum class Interpreter : bool { Released, Held };

// Runs `work`, a callable without arguments, from a body holding the interpreter lock; the lock is
// held again on return. False with the Python error set when a signal handler raised: `context`
// (when given) was cancelled and the work has stopped. A stop or exception the work throws is
// thrown again on the calling thread.
template <class Work>
bool run_interruptible(QueryContext* context, Interpreter interpreter, Work&& work);

// The same for work that returns a value: the value, or nothing with the Python error set.
template <class Work>
auto run_interruptible_value(QueryContext* context, Interpreter interpreter, Work&& work)
    -> std::optional<decltype(work())> {
  std::optional<decltype(work())> out;
  if (!run_interruptible(context, interpreter, [&] { out.emplace(work()); })) return std::nullopt;
  return out;
}

// The type-erased core of run_interruptible.
bool run_interruptible_erased(QueryContext* context, Interpreter interpreter, void (*call)(void*), void* work);

template <class Work>
bool run_interruptible(QueryContext* context, Interpreter interpreter, Work&& work) {
  using Held = std::remove_reference_t<Work>;
  return run_interruptible_erased(
      context, interpreter, [](void* held) { (*static_cast<Held*>(held))(); },
      const_cast<void*>(static_cast<const void*>(&work)));
}

}  // namespace tarvik::py
