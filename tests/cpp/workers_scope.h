#pragma once

#include <cstdint>

#include "runtime.h"

namespace tarvik::testing {

// Sets the worker count for one test and restores the default afterwards.
struct WorkersFor {
  explicit WorkersFor(uint64_t count) { set_workers(count); }
  ~WorkersFor() { set_workers(0); }
  WorkersFor(const WorkersFor&) = delete;
  WorkersFor& operator=(const WorkersFor&) = delete;
};

}  // namespace tarvik::testing
