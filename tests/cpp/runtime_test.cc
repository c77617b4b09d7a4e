#include "runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "blockpool.h"
#include "budget.h"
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

// The freed blocks cached by every pooled thread, each reading its own: every task holds its thread
// until all have started, so that no thread runs two.
uint64_t cached_on_every_pooled_thread() {
  const uint64_t tasks = runtime().pool.spawned() + 1;
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> cached{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  run_pool_tasks(tasks, [&](uint64_t) {
    cached.fetch_add(block_cache_stats().cached_bytes);
    started.fetch_add(1);
    while (started.load() < tasks && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  return cached.load();
}

// After a query fails under the budget no freed block stays cached: the pooled workers', the
// calling thread's and the reserve's go back to the system.
TEST(Runtime, ReleasingWorkerCachesEmptiesEveryThreadsCacheAndTheReserve) {
  constexpr uint64_t TASKS = 4;
  constexpr size_t BLOCK = 64 << 10;
  run_pool_tasks(TASKS, [](uint64_t) {
    void* blocks[4];
    for (void*& block : blocks) block = alloc_block(SMALL_BLOCK_ALIGN, BLOCK);
    for (void* block : blocks) dealloc_block(block, SMALL_BLOCK_ALIGN, BLOCK);
  });
  void* block = alloc_block(SMALL_BLOCK_ALIGN, BLOCK);
  dealloc_block(block, SMALL_BLOCK_ALIGN, BLOCK);
  ASSERT_GT(cached_on_every_pooled_thread() + block_cache_stats().cached_bytes, 0u);

  release_worker_block_caches();
  EXPECT_EQ(block_cache_stats().cached_bytes, 0u);
  EXPECT_EQ(block_reserve_bytes(), 0u);
  EXPECT_EQ(cached_on_every_pooled_thread(), 0u);
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

TEST(RuntimeRecord, CachesEvictTheLeastRecentlyUsedEntry) {
  LruCache<int> cache(3);
  for (int key = 0; key < 3; ++key) cache.put(std::to_string(key), key);
  EXPECT_EQ(cache.get("0"), 0);  // renews "0"
  cache.put("3", 3);             // evicts "1", the least recently used
  EXPECT_FALSE(cache.get("1").has_value());
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"2", "0", "3"}));
  EXPECT_EQ(runtime().dict_column_cache.capacity(), 32u);
  EXPECT_EQ(runtime().column_file_cache.capacity(), 256u);
  EXPECT_EQ(runtime().block_index_cache.capacity(), 64u);
  EXPECT_EQ(runtime().parallel_row_threshold, 262'144u);
}

TEST(RuntimeRecord, AConfiguredMemoryBudgetOverridesTheMachinesAndSpillFilesAreNumbered) {
  runtime().memory_budget.store(12345);
  EXPECT_EQ(memory_budget(), 12345u);
  runtime().memory_budget.store(0);
  EXPECT_EQ(memory_budget(), detect_memory_limit());
  const uint64_t first = next_spill_number();
  EXPECT_EQ(next_spill_number(), first + 1);
}

}  // namespace
}  // namespace tarvik
