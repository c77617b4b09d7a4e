// The query context block: progress counters that a running query writes at morsel boundaries
// and the cancel flag it reads there. A QueryCtx object and every collect that runs with it
// share one block through its reference count.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik::py {

// The part of the block that an execution reads and writes. Every field is untorn on its own;
// no order between fields is promised.
struct QueryCtxData {
  uint64_t reserved = 0;
  std::atomic<uint64_t> stage{0};
  std::atomic<uint64_t> stages{0};
  std::atomic<uint64_t> blocks_done{0};
  std::atomic<uint64_t> blocks_total{0};
  std::atomic<uint64_t> rows_out{0};
  std::atomic<uint8_t> cancel{0};
};

class QueryCtxBlock;

// One counted reference to a block. Copying retains; the last reference frees the block,
// whichever thread drops it.
class QueryCtxRef {
 public:
  // A new block, all fields zero, with this reference as its only holder.
  static QueryCtxRef make_block();

  QueryCtxRef(const QueryCtxRef& other) noexcept;
  QueryCtxRef(QueryCtxRef&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  QueryCtxRef& operator=(const QueryCtxRef&) = delete;
  QueryCtxRef& operator=(QueryCtxRef&&) = delete;
  ~QueryCtxRef();

  QueryCtxData& data() const noexcept;
  // The number of holders; for tests.
  uint64_t holders() const noexcept;

 private:
  explicit QueryCtxRef(QueryCtxBlock* block) noexcept : block_(block) {}

  QueryCtxBlock* block_;
};

}  // namespace tarvik::py
