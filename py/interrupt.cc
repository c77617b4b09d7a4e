#include "interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tarvik::py {
namespace {

struct Job {
  void (*call)(void*) = nullptr;
  void* work = nullptr;
  std::exception_ptr failure = {};
  bool finished = false;
};

// The thread that runs the main thread's interruptible work, one job at a time. It starts on first
// use and is never joined, like the worker pool's threads; a forked child starts its own.
class Runner {
 public:
  // Hands `job` over; false when a job is already running (a signal handler that runs a query while
  // the interrupted one stops), which the caller then runs itself.
  bool start(Job& job) {
    std::lock_guard lock(mutex_);
    if (job_ != nullptr) return false;
    job_ = &job;
    wake_.notify_one();
    return true;
  }

  // True once `job` has finished, waiting at most `timeout` for it.
  bool wait_for(Job& job, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, timeout, [&] { return job.finished; });
  }

  void loop() {
    pthread_setname_np(pthread_self(), "tarvik-query");
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return job_ != nullptr && !job_->finished; });
      Job& job = *job_;
      lock.unlock();
      try {
        job.call(job.work);
      } catch (...) {
        job.failure = std::current_exception();
      }
      lock.lock();
      job.finished = true;
      job_ = nullptr;
      finished_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Job* job_ = nullptr;
};

// Called on the main thread with the interpreter lock held, which orders every call.
Runner& runner() {
  static Runner* current = nullptr;
  static pid_t owner = 0;
  if (current == nullptr || owner != getpid()) {
    // The parent's runner did not survive a fork; its state is left behind untouched.
    current = new Runner();
    owner = getpid();
    std::thread(&Runner::loop, current).detach();
  }
  return *current;
}

void run_inline(Interpreter interpreter, void (*call)(void*), void* work) {
  if (interpreter == Interpreter::Held) {
    call(work);
    return;
  }
  PyThreadState* thread = PyEval_SaveThread();
  try {
    call(work);
  } catch (...) {
    PyEval_RestoreThread(thread);
    throw;
  }
  PyEval_RestoreThread(thread);
}

}  // namespace

bool run_interruptible_erased(QueryContext* context, Interpreter interpreter, void (*call)(void*), void* work) {
  if (!_PyOS_IsMainThread()) {
    run_inline(interpreter, call, work);
    return true;
  }
  Job job{call, work};
  Runner& thread = runner();
  if (!thread.start(job)) {
    run_inline(interpreter, call, work);
    return true;
  }
  const std::chrono::milliseconds poll(SIGNAL_POLL_MILLISECONDS);
  bool interrupted = false;
  while (true) {
    bool finished = false;
    if (interpreter == Interpreter::Released) {
      PyThreadState* state = PyEval_SaveThread();
      finished = thread.wait_for(job, poll);
      PyEval_RestoreThread(state);
    } else {
      finished = thread.wait_for(job, poll);
    }
    if (finished) break;
    // A handler that raised leaves its exception set; the work is then stopped and waited for,
    // and later signals wait for the interpreter to take them after the call.
    if (!interrupted && PyErr_CheckSignals() != 0) {
      interrupted = true;
      if (context != nullptr) context->cancel.store(1, std::memory_order_relaxed);
    }
  }
  // The handler's exception is the result even when the work finished first or failed.
  if (interrupted) return false;
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

}  // namespace tarvik::py
