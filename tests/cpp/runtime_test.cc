#include "runtime.h"

#include <gtest/gtest.h>

#include "pool.h"

namespace tarvik {
namespace {

TEST(Runtime, ConfiguredWorkerCountOrOnePerCore) {
  const uint64_t cores = std::max<uint64_t>(available_cores(), 1);
  struct Case {
    uint64_t configured, effective;
  };
  for (Case c : {Case{0, cores}, Case{3, 3}, Case{64, 64}, Case{MAX_WORKERS, MAX_WORKERS},
                 Case{MAX_WORKERS + 1, MAX_WORKERS + 1}, Case{UINT64_MAX, UINT64_MAX}, Case{0, cores}}) {
    set_workers(c.configured);
    EXPECT_EQ(effective_worker_count(), c.effective) << "set_workers(" << c.configured << ")";
  }
  // The pool's cap is the core count, whatever worker count is configured.
  EXPECT_EQ(runtime().pool.maximum(), cores);
  EXPECT_EQ(&runtime(), &runtime());
}

}  // namespace
}  // namespace tarvik
