// The shared holder of the engine's query context block: a QueryCtx object and every collect
// that runs with it hold one block through its reference count, so that the block outlives
// whichever of them lets go last.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/query_ctx.h"

namespace tarvik::py {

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

  // The data part the engine reads and writes during a collect.
  QueryContext& data() const noexcept;
  // The number of holders; for tests.
  uint64_t holders() const noexcept;

 private:
  explicit QueryCtxRef(QueryCtxBlock* block) noexcept : block_(block) {}

  QueryCtxBlock* block_;
};

}  // namespace tarvik::py
