// The query context block: the progress counters a running query writes at morsel boundaries and
// the cancel flag it reads there. A Python QueryCtx shares one with every collect run under it; a
// collect without one runs with a fresh block that nobody else sees.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik {

// Each field is read and written atomically on its own; no order between fields is promised.
struct QueryContext {
  // Always 0; kept so that the counters sit where remote workers and earlier readers expect them.
  uint64_t reserved = 0;
  std::atomic<uint64_t> stage{0};
  std::atomic<uint64_t> stages{0};
  std::atomic<uint64_t> blocks_done{0};
  std::atomic<uint64_t> blocks_total{0};
  std::atomic<uint64_t> rows_out{0};
  std::atomic<uint8_t> cancel{0};

  bool cancelled() const noexcept { return cancel.load(std::memory_order_relaxed) != 0; }
};

}  // namespace tarvik
