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

// Sets the memory budget for one test and restores the machine's afterwards.
struct BudgetFor {
  explicit BudgetFor(uint64_t bytes) { runtime().memory_budget.store(bytes); }
  ~BudgetFor() { runtime().memory_budget.store(0); }
  BudgetFor(const BudgetFor&) = delete;
  BudgetFor& operator=(const BudgetFor&) = delete;
};

}  // namespace tarvik::testing
