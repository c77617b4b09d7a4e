// Allocators whose containers leave an element added without a value uninitialised.
#pragma once

#include <new>
#include <utility>

namespace tarvik {

// `Base`'s allocator (a stateless one), except that an element a container adds without a value
// (growth by `resize` into room its writer fills afterwards) is left as it is instead of
// value-initialised. Elements added with a value (push_back, insert, resize with a value) are
// written as usual. For lists every entry of which is written before it is read.
template <template <class> class Base, class T>
struct LeftUninitialized : Base<T> {
  template <class U>
  struct rebind {
    using other = LeftUninitialized<Base, U>;
  };

  LeftUninitialized() noexcept = default;
  template <class U>
  LeftUninitialized(const LeftUninitialized<Base, U>&) noexcept {}

  template <class U>
  void construct(U* address) noexcept {
    ::new (static_cast<void*>(address)) U;
  }
  template <class U, class... Args>
  void construct(U* address, Args&&... args) {
    ::new (static_cast<void*>(address)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const LeftUninitialized&, const LeftUninitialized&) noexcept { return true; }
};

}  // namespace tarvik
