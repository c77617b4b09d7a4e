#include "objlock.h"

namespace tarvik::py {

void ObjectLock::lock() {
  uint32_t expected = 0;
  if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
  // Contended: sleep on the futex word without the interpreter lock, so that a holder waiting
  // for the interpreter lock can finish and let go.
  PyThreadState* thread = PyEval_SaveThread();
  while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  PyEval_RestoreThread(thread);
}

void ObjectLock::unlock() noexcept {
  if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

}  // namespace tarvik::py
