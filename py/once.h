// Process-wide Python objects made once: the exception classes and the type objects of the
// module. Used by errors.cc and classes.cc; the objects live until the process ends.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>

namespace tarvik::py {

// A cell that holds one Python object, made on the first successful get and kept forever.
// A thread that finds another thread making the object waits for it without holding the
// interpreter lock, so that the maker, which needs that lock, can finish.
class OnceObject {
 public:
  // Returns the object (borrowed), making it with `make` (a new reference, or nullptr with the
  // Python error set) when it does not exist yet. A failed make leaves the cell empty.
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* existing = value_.load(std::memory_order_acquire)) return existing;
    PyThreadState* thread = PyEval_SaveThread();
    mutex_.lock();
    PyEval_RestoreThread(thread);
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    if (PyObject* existing = value_.load(std::memory_order_acquire)) return existing;
    PyObject* made = make();
    if (made != nullptr) value_.store(made, std::memory_order_release);
    return made;
  }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
};

}  // namespace tarvik::py
