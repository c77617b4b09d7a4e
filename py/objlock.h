// The per-object lock of the Series, DataFrame, LazyFrame and GroupBy instances: a futex word
// and a poison flag in front of the engine value it guards. Bodies take it through lock_state()
// (lock_object_state), copy or read what they need and drop the guard before any Python code
// runs or the interpreter lock is released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace tarvik::py {

inline constexpr const char* POISONED_LOCK_MESSAGE = "a Tarvik object lock was poisoned";

class ObjectLock {
 public:
  // Takes the lock. A contended lock is waited for with the interpreter lock released: the
  // holder may need the interpreter lock before it can let go. Must be called with the
  // interpreter lock held.
  void lock();
  void unlock() noexcept;

  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  // 0 free, 1 locked, 2 locked with at least one waiter.
  std::atomic<uint32_t> state_{0};
  std::atomic<bool> poisoned_{false};
};

// An engine value behind its object lock.
template <class T>
class Locked {
 public:
  explicit Locked(T value) : value_(std::move(value)) {}

  // Holds the lock while it lives. A guard dropped while a stop unwinds through the body that
  // took it poisons the lock for good.
  class Guard {
   public:
    Guard(Locked& owner, int unwinding_at_lock) : owner_(owner), unwinding_at_lock_(unwinding_at_lock) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_at_lock_) owner_.lock_.poison();
      owner_.lock_.unlock();
    }

    T& operator*() const noexcept { return owner_.value_; }
    T* operator->() const noexcept { return &owner_.value_; }

   private:
    Locked& owner_;
    int unwinding_at_lock_;
  };

  // lock_object_state: the guard, or nothing with RuntimeError "a Tarvik object lock was
  // poisoned" set (the lock is then released again and stays poisoned).
  std::optional<Guard> lock_state() {
    lock_.lock();
    const int unwinding = std::uncaught_exceptions();
    if (lock_.poisoned()) {
      lock_.unlock();
      PyErr_SetString(PyExc_RuntimeError, POISONED_LOCK_MESSAGE);
      return std::nullopt;
    }
    return std::optional<Guard>(std::in_place, *this, unwinding);
  }

  // The value without the lock: only for the owner's release, when no one else can reach it.
  T& unguarded() noexcept { return value_; }

 private:
  ObjectLock lock_;
  T value_;
};

}  // namespace tarvik::py
