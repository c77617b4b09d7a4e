#include "blockpool.h"

#include <gtest/gtest.h>

#include "alloc.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include <sys/mman.h>

namespace tarvik {

// Frees the blocks that other tests of this process left on the shared reserve.
void release_block_reserve() noexcept;

namespace {

constexpr size_t MiB = size_t{1} << 20;

// Each test body runs on a thread of its own, so it starts from an empty cache (and an empty
// reserve, with the caches' full bounds).
template <class Body>
void on_next_thread(Body body) {
  std::thread thread(body);
  thread.join();
}
template <class Body>
void on_fresh_thread(Body body) {
  set_block_cache_budget(UINT64_MAX, 1);
  release_block_reserve();
  on_next_thread(body);
}

bool aligned_to(const void* address, size_t alignment) {
  return reinterpret_cast<uintptr_t>(address) % alignment == 0;
}

TEST(BlockPool, RoutesRequestsByClassMallocMemalignOrLargeArray) {
  enum class Route { Class, Malloc, Memalign, Large };
  struct Case {
    size_t size;
    size_t alignment;
    Route route;
    unsigned size_class;  // for Route::Class
  };
  const Case cases[] = {
      {1, 8, Route::Class, 0},
      {64, 8, Route::Class, 0},
      {65, 8, Route::Class, 1},
      {100, 64, Route::Class, 1},
      {MiB, 8, Route::Class, 14},
      {MiB + 1, 8, Route::Malloc, 0},
      {100, 128, Route::Memalign, 0},
      {1, 128, Route::Memalign, 0},
      {2 * MiB, 32, Route::Memalign, 0},
      {2 * MiB, 64, Route::Memalign, 0},
      {2 * MiB, 16, Route::Malloc, 0},
      {2 * MiB, 8, Route::Malloc, 0},
      {LARGE_ARRAY_MIN - 1, 8, Route::Malloc, 0},
      {LARGE_ARRAY_MIN, 8, Route::Large, 0},
      {LARGE_ARRAY_MIN + 5, 64, Route::Large, 0},
      {LARGE_ARRAY_MIN, 8192, Route::Memalign, 0},
  };
  for (const Case& c : cases) {
    on_fresh_thread([&] {
      SCOPED_TRACE(::testing::Message() << "size " << c.size << " alignment " << c.alignment);
      const BlockCacheStats before = block_cache_stats();
      void* block = alloc_block(c.alignment, c.size);
      ASSERT_NE(block, nullptr);
      const BlockCacheStats allocated = block_cache_stats();
      if (c.route == Route::Large) {
        // A large array comes zeroed, like the large arrays of the hash tables.
        const auto* bytes = static_cast<const uint8_t*>(block);
        EXPECT_EQ(std::count(bytes, bytes + c.size, uint8_t{0}), static_cast<ptrdiff_t>(c.size));
      }
      std::memset(block, 0xAB, c.size);
      dealloc_block(block, c.alignment, c.size);
      const BlockCacheStats released = block_cache_stats();
      switch (c.route) {
        case Route::Class:
          // A miss takes a fresh 64-aligned block of the full class size, and the release caches it.
          EXPECT_EQ(allocated.system_memaligns, before.system_memaligns + 1);
          EXPECT_EQ(allocated.last_system_alignment, 64u);
          EXPECT_EQ(allocated.last_system_size, class_size(c.size_class));
          EXPECT_TRUE(aligned_to(block, 64));
          EXPECT_EQ(released.counts[c.size_class], 1u);
          EXPECT_EQ(released.cached_bytes, class_size(c.size_class));
          EXPECT_EQ(released.system_frees, before.system_frees);
          EXPECT_EQ(released.state, 1);
          break;
        case Route::Malloc:
          EXPECT_EQ(allocated.system_mallocs, before.system_mallocs + 1);
          EXPECT_EQ(allocated.last_system_size, c.size);
          EXPECT_EQ(released.system_frees, before.system_frees + 1);
          EXPECT_EQ(released.cached_bytes, 0u);
          break;
        case Route::Memalign:
          EXPECT_EQ(allocated.system_memaligns, before.system_memaligns + 1);
          EXPECT_EQ(allocated.last_system_alignment, c.alignment);
          EXPECT_EQ(allocated.last_system_size, c.size);
          EXPECT_TRUE(aligned_to(block, c.alignment));
          EXPECT_EQ(released.system_frees, before.system_frees + 1);
          EXPECT_EQ(released.cached_bytes, 0u);
          break;
        case Route::Large:
          // Neither the C heap nor the cache sees it; outside sanitizer builds it starts on a
          // huge-page boundary.
          EXPECT_EQ(allocated.system_mallocs, before.system_mallocs);
          EXPECT_EQ(allocated.system_memaligns, before.system_memaligns);
          EXPECT_TRUE(aligned_to(block, large_arrays_from_system() ? 2 * MiB : 16));
          EXPECT_EQ(released.system_frees, before.system_frees);
          EXPECT_EQ(released.cached_bytes, 0u);
          break;
      }
    });
  }
}

TEST(BlockPool, ExactBlocksTakeTheirOwnSizeFromTheSystemAndAreNeverCached) {
  // A hash set's block of 2^k slots (nine bytes each and 24 of padding) lies just past a class,
  // which would take 16/9 of it; past the small blocks the block allocator serves it as any other
  // block of its size (from the system allocator too).
  for (const size_t size : {size_t{9 * 64 + 24}, size_t{9 * 65'536 + 24}, MiB, MiB + 1}) {
    on_fresh_thread([&] {
      SCOPED_TRACE(::testing::Message() << "size " << size);
      const BlockCacheStats before = block_cache_stats();
      void* block = alloc_exact_block_entry(alignof(uint64_t), size);
      const BlockCacheStats allocated = block_cache_stats();
      EXPECT_EQ(allocated.system_mallocs, before.system_mallocs + 1);
      EXPECT_EQ(allocated.last_system_size, size);
      EXPECT_TRUE(aligned_to(block, alignof(std::max_align_t)));
      std::memset(block, 0xAB, size);
      dealloc_exact_block_entry(block, alignof(uint64_t), size);
      const BlockCacheStats released = block_cache_stats();
      EXPECT_EQ(released.system_frees, before.system_frees + 1);
      EXPECT_EQ(released.cached_bytes, 0u);
    });
  }
}

TEST(BlockPool, ReuseIsLastInFirstOutAcrossSizesOfAClass) {
  on_fresh_thread([] {
    void* a = alloc_block(8, 100);
    void* b = alloc_block(8, 100);
    void* c = alloc_block(8, 100);
    dealloc_block(a, 8, 100);
    dealloc_block(c, 8, 128);
    dealloc_block(b, 8, 65);
    const uint64_t memaligns = block_cache_stats().system_memaligns;
    EXPECT_EQ(alloc_block(8, 128), b);
    EXPECT_EQ(alloc_block(64, 65), c);
    EXPECT_EQ(alloc_block(8, 100), a);
    EXPECT_EQ(block_cache_stats().system_memaligns, memaligns);
    for (void* block : {a, b, c}) dealloc_block(block, 8, 100);
  });
}

TEST(BlockPool, AFullClassStackHandsItsOlderHalfToOtherThreads) {
  std::vector<void*> blocks[SIZE_CLASS_COUNT];
  on_fresh_thread([&] {
    for (unsigned k = 0; k < SIZE_CLASS_COUNT; ++k) {
      for (int i = 0; i < 17; ++i) blocks[k].push_back(alloc_block(64, class_size(k)));
    }
    const uint64_t frees = block_cache_stats().system_frees;
    for (unsigned k = 0; k < SIZE_CLASS_COUNT; ++k) {
      for (void* block : blocks[k]) dealloc_block(block, 64, class_size(k));
    }
    const BlockCacheStats stats = block_cache_stats();
    // The 17th release of every class found its stack full: the eight oldest blocks left for the
    // reserve and the new one went on top, so the thread keeps nine and the system got none.
    for (unsigned k = 0; k < SIZE_CLASS_COUNT; ++k) EXPECT_EQ(stats.counts[k], 9u) << "class " << k;
    EXPECT_EQ(stats.system_frees, frees);
    EXPECT_EQ(stats.cached_bytes, 9 * (2 * MiB - 64));
    EXPECT_LE(stats.cached_bytes, THREAD_CACHE_BYTES_MAX);
    EXPECT_EQ(alloc_block(64, class_size(3)), blocks[3][16]);
    dealloc_block(blocks[3][16], 64, class_size(3));
    // Several at once come off the stack in the same order.
    void* top[2];
    EXPECT_EQ(alloc_blocks(class_size(4), top, 2), 2u);
    EXPECT_EQ(top[0], blocks[4][16]);
    EXPECT_EQ(top[1], blocks[4][15]);
    dealloc_block(top[1], 64, class_size(4));
    dealloc_block(top[0], 64, class_size(4));
  });
  // Another thread takes the eight older blocks of every class without asking the system, one at
  // a time or (even classes) three and then five in two calls, the first leaving the rest of the
  // run on the reserve.
  on_next_thread([&] {
    const uint64_t memaligns = block_cache_stats().system_memaligns;
    for (unsigned k = 0; k < SIZE_CLASS_COUNT; ++k) {
      std::set<void*> taken;
      if (k % 2 == 0) {
        void* run[8];
        EXPECT_EQ(alloc_blocks(class_size(k), run, 3), 3u);
        EXPECT_EQ(alloc_blocks(class_size(k), run + 3, 5), 5u);
        taken.insert(run, run + 8);
      }
      while (taken.size() < 8) taken.insert(alloc_block(8, class_size(k)));
      EXPECT_EQ(taken, std::set<void*>(blocks[k].begin(), blocks[k].begin() + 8)) << "class " << k;
      for (void* block : taken) dealloc_block(block, 8, class_size(k));
    }
    EXPECT_EQ(block_cache_stats().system_memaligns, memaligns);
  });
}

TEST(BlockPool, TheReserveKeepsAtMost512MiB) {
  constexpr int BLOCKS = 560;
  on_fresh_thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < BLOCKS; ++i) blocks.push_back(alloc_block(64, MiB));
    const uint64_t frees = block_cache_stats().system_frees;
    for (void* block : blocks) dealloc_block(block, 64, MiB);
    const BlockCacheStats stats = block_cache_stats();
    // Sixteen stay on the stack and at most 512 fit the reserve; the rest go to the system.
    EXPECT_EQ(stats.counts[size_class(MiB)], 16u);
    EXPECT_GE(stats.system_frees - frees, uint64_t{BLOCKS - 16 - 512});
  });
  on_next_thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < BLOCKS; ++i) blocks.push_back(alloc_block(64, MiB));
    EXPECT_GE(block_cache_stats().system_memaligns, uint64_t{BLOCKS - 512});
    for (void* block : blocks) dealloc_block(block, 64, MiB);
  });
}

TEST(BlockPool, UnderASmallBudgetTheCachesKeepASixteenthOfItAndShedTheRestAtOnce) {
  constexpr size_t BLOCK = 256 << 10;
  constexpr int BLOCKS = 48;
  on_fresh_thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < BLOCKS; ++i) blocks.push_back(alloc_block(64, BLOCK));
    for (void* block : blocks) dealloc_block(block, 64, BLOCK);
    const BlockCacheTotals full = block_cache_totals();
    EXPECT_EQ(full.thread_bound, THREAD_CACHE_BYTES_MAX);
    EXPECT_EQ(block_cache_stats().cached_bytes, 16 * BLOCK);
    EXPECT_EQ(full.reserve_bytes, uint64_t{BLOCKS - 16} * BLOCK);

    // A 64 MiB budget on four threads leaves 2 MiB to the reserve and 512 KiB to each thread: the
    // calling thread's cache and the reserve drop to those at once, by giving blocks back.
    const uint64_t frees = block_cache_stats().system_frees;
    set_block_cache_budget(64 * MiB, 4);
    const BlockCacheTotals bounded = block_cache_totals();
    EXPECT_EQ(bounded.thread_bound, 512u << 10);
    EXPECT_LE(bounded.reserve_bound, 2 * MiB);
    EXPECT_EQ(block_cache_stats().cached_bytes, 2 * BLOCK);
    EXPECT_LE(bounded.reserve_bytes, bounded.reserve_bound);
    EXPECT_GE(block_cache_stats().system_frees - frees, uint64_t{BLOCKS} - 2 - bounded.reserve_bound / BLOCK);

    // Blocks released later keep to the bounds too.
    blocks.clear();
    for (int i = 0; i < BLOCKS; ++i) blocks.push_back(alloc_block(64, BLOCK));
    for (void* block : blocks) dealloc_block(block, 64, BLOCK);
    EXPECT_LE(block_cache_stats().cached_bytes, bounded.thread_bound);
    EXPECT_LE(block_cache_totals().reserve_bytes, bounded.reserve_bound);

    set_block_cache_budget(UINT64_MAX, 1);
    EXPECT_EQ(block_cache_totals().thread_bound, THREAD_CACHE_BYTES_MAX);
  });
}

// Whether the page at `address` is mapped (mincore fails with ENOMEM on an unmapped one).
bool page_is_mapped(const void* address) {
  unsigned char resident = 0;
  return ::mincore(const_cast<void*>(address), 1, &resident) == 0;
}

TEST(BlockPool, UnderABudgetBlocksOf256KiBOrMoreAreMappingsKeptWithinTheirBoundAndUnmappedPastIt) {
  if (!large_arrays_from_system()) GTEST_SKIP() << "sanitizer builds take large arrays from operator new";
  struct Case {
    size_t size;
    size_t alignment;
    size_t mapped;  // the mapping's length
  };
  // A class block (the 256 KiB and 1 MiB classes) and a block between the classes and the large
  // arrays, whose mapping is rounded up to a whole 256 KiB step.
  const Case cases[] = {{256 << 10, 64, 256 << 10}, {MiB, 8, MiB}, {2 * MiB + 100, 8, 2 * MiB + (256 << 10)}};
  constexpr int BLOCKS = 100;
  for (const Case& c : cases) {
    on_fresh_thread([&] {
      SCOPED_TRACE(::testing::Message() << "size " << c.size);
      trim_block_caches();
      set_block_cache_budget(64 * MiB, 4);
      const BlockCacheTotals bounded = block_cache_totals();
      EXPECT_EQ(bounded.kept_block_bound, 16 * MiB);
      std::vector<void*> blocks;
      for (int i = 0; i < BLOCKS; ++i) {
        blocks.push_back(alloc_block(c.alignment, c.size));
        EXPECT_TRUE(aligned_to(blocks.back(), 4096));
        std::memset(blocks.back(), 0xAB, c.size);
      }
      for (void* block : blocks) dealloc_block(block, c.alignment, c.size);
      // The caches take what their bounds allow, the kept mappings what theirs does, the newest
      // freed last; every other block is unmapped.
      const BlockCacheTotals freed = block_cache_totals();
      EXPECT_LE(freed.kept_mapping_bytes, bounded.kept_block_bound);
      EXPECT_GT(freed.kept_mapping_bytes + c.mapped, bounded.kept_block_bound);
      const uint64_t held = block_cache_stats().cached_bytes + freed.reserve_bytes + freed.kept_mapping_bytes;
      const int mapped = static_cast<int>(std::count_if(blocks.begin(), blocks.end(), page_is_mapped));
      EXPECT_EQ(static_cast<uint64_t>(mapped), held / c.mapped);
      EXPECT_TRUE(page_is_mapped(blocks.back()));
      EXPECT_FALSE(page_is_mapped(blocks[BLOCKS / 4]));
      // A trim unmaps the kept ones too.
      trim_block_caches();
      EXPECT_EQ(block_cache_totals().kept_mapping_bytes, 0u);
      EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), page_is_mapped), 0);
      set_block_cache_budget(UINT64_MAX, 1);
    });
  }
}

TEST(BlockPool, AKeptMappedBlockServesTheNextBlockOfItsStepAndNoBudgetMeansTheHeap) {
  if (!large_arrays_from_system()) GTEST_SKIP() << "sanitizer builds take large arrays from operator new";
  constexpr size_t SIZE = 2 * MiB + 100;
  on_fresh_thread([] {
    trim_block_caches();
    set_block_cache_budget(64 * MiB, 4);
    void* block = alloc_block(8, SIZE);
    static_cast<uint8_t*>(block)[SIZE - 1] = 9;
    // Freed on another thread, it is still known as a mapping and kept.
    on_next_thread([&] { dealloc_block(block, 8, SIZE); });
    EXPECT_EQ(block_cache_totals().kept_mapping_bytes, 2 * MiB + (256 << 10));
    // A request a little longer, within the same step, takes it as it was left.
    void* again = alloc_block(8, SIZE + 1000);
    EXPECT_EQ(again, block);
    EXPECT_EQ(static_cast<uint8_t*>(again)[SIZE - 1], 9);
    EXPECT_EQ(block_cache_totals().kept_mapping_bytes, 0u);
    dealloc_block(again, 8, SIZE + 1000);

    // Without a budget the same request is a piece of the C heap: nothing is kept when it goes.
    trim_block_caches();
    set_block_cache_budget(UINT64_MAX, 1);
    void* heap = alloc_block(8, SIZE);
    dealloc_block(heap, 8, SIZE);
    EXPECT_EQ(block_cache_totals().kept_mapping_bytes, 0u);
  });
}

TEST(BlockPool, TrimGivesTheThreadsCacheAndTheReserveBackToTheSystem) {
  constexpr int BLOCKS = 40;
  on_fresh_thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < BLOCKS; ++i) blocks.push_back(alloc_block(64, 64 << 10));
    for (void* block : blocks) dealloc_block(block, 64, 64 << 10);
    const uint64_t frees = block_cache_stats().system_frees;
    EXPECT_GT(block_cache_stats().cached_bytes, 0u);
    trim_block_caches();
    const BlockCacheStats stats = block_cache_stats();
    EXPECT_EQ(stats.cached_bytes, 0u);
    for (uint64_t count : stats.counts) EXPECT_EQ(count, 0u);
    // Those the stack kept and those it handed to the reserve alike.
    EXPECT_EQ(stats.system_frees - frees, uint64_t{BLOCKS});
  });
}

TEST(BlockPool, GrowingArraysInsideAScopeAreMappingsKeptForTheNextArrayOfTheirLength) {
  constexpr size_t WORDS = GROWING_ARRAY_MAP_MIN / sizeof(uint64_t) * 2;
  on_fresh_thread([] {
    trim_block_caches();
    GrowingArrayAllocator<uint64_t> allocator;
    // Outside a scope the array is a block, and nothing is kept when it goes.
    uint64_t* block = allocator.allocate(WORDS);
    block[WORDS - 1] = 7;
    allocator.deallocate(block, WORDS);
    EXPECT_EQ(block_cache_totals().kept_mapping_bytes, 0u);

    uint64_t* mapped = nullptr;
    {
      const GrowingArrayScope growing;
      mapped = allocator.allocate(WORDS);
      EXPECT_TRUE(aligned_to(mapped, large_arrays_from_system() ? 4096 : 16));
      std::fill_n(mapped, WORDS, uint64_t{5});
    }
    // Given back on another thread and outside any scope, it is still known as a mapping and kept.
    on_next_thread([&] { allocator.deallocate(mapped, WORDS); });
    EXPECT_EQ(block_cache_totals().kept_mapping_bytes, WORDS * sizeof(uint64_t));
    {
      const GrowingArrayScope growing;
      // A shorter array maps afresh; one of the kept length takes the kept mapping as it was left.
      uint64_t* shorter = allocator.allocate(WORDS / 2);
      EXPECT_EQ(shorter[0], 0u);
      uint64_t* again = allocator.allocate(WORDS);
      EXPECT_EQ(again, mapped);
      EXPECT_EQ(again[WORDS - 1], 5u);
      EXPECT_EQ(block_cache_totals().kept_mapping_bytes, 0u);
      allocator.deallocate(again, WORDS);
      allocator.deallocate(shorter, WORDS / 2);
    }
    EXPECT_EQ(block_cache_totals().kept_mapping_bytes, WORDS * sizeof(uint64_t) * 3 / 2);

    // A small budget bounds what is kept, and a trim gives every kept mapping back.
    set_block_cache_budget(64 * MiB, 4);
    const BlockCacheTotals bounded = block_cache_totals();
    EXPECT_LE(bounded.kept_mapping_bound, 2 * MiB);
    {
      const GrowingArrayScope growing;
      std::vector<uint64_t*> arrays;
      for (int i = 0; i < 8; ++i) arrays.push_back(allocator.allocate(WORDS));
      for (uint64_t* array : arrays) allocator.deallocate(array, WORDS);
    }
    EXPECT_LE(block_cache_totals().kept_mapping_bytes, bounded.kept_mapping_bound);
    trim_block_caches();
    EXPECT_EQ(block_cache_totals().kept_mapping_bytes, 0u);
    set_block_cache_budget(UINT64_MAX, 1);
  });
}

TEST(BlockPool, AGrowingVectorKeepsItsValuesAcrossDoublingsFromBlocksIntoMappings) {
  on_fresh_thread([] {
    const GrowingArrayScope growing;
    GrowingVector<uint64_t> values;
    for (uint64_t i = 0; i < 3 * GROWING_ARRAY_MAP_MIN / sizeof(uint64_t); ++i) values.push_back(i * 3);
    for (uint64_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i * 3);
    GrowingVector<uint64_t>().swap(values);
    trim_block_caches();
  });
}

TEST(BlockPool, ReallocKeepsOrMovesAndReturnsTheOldBlock) {
  enum class Old { Kept, Cached, Freed };
  struct Case {
    size_t old_size;
    size_t new_size;
    Old old_block;
  };
  const Case cases[] = {
      {100, 120, Old::Kept},    {50, 0, Old::Kept},         {100, 200, Old::Cached},
      {64, 2 * MiB, Old::Cached}, {2 * MiB, 3 * MiB, Old::Freed}, {2 * MiB, 100, Old::Freed},
      {2 * MiB, LARGE_ARRAY_MIN + 3, Old::Freed},
  };
  for (const Case& c : cases) {
    on_fresh_thread([&] {
      SCOPED_TRACE(::testing::Message() << c.old_size << " -> " << c.new_size);
      auto* block = static_cast<uint8_t*>(alloc_block(8, c.old_size));
      for (size_t i = 0; i < c.old_size; ++i) block[i] = static_cast<uint8_t>(i * 7);
      const BlockCacheStats before = block_cache_stats();
      auto* moved = static_cast<uint8_t*>(realloc_block(block, 8, c.old_size, c.new_size));
      ASSERT_NE(moved, nullptr);
      const BlockCacheStats after = block_cache_stats();
      const size_t kept = std::min(c.old_size, c.new_size);
      for (size_t i = 0; i < kept; ++i) ASSERT_EQ(moved[i], static_cast<uint8_t>(i * 7)) << "byte " << i;
      switch (c.old_block) {
        case Old::Kept:
          EXPECT_EQ(moved, block);
          break;
        case Old::Cached:
          EXPECT_NE(moved, block);
          EXPECT_EQ(after.counts[size_class(c.old_size)], before.counts[size_class(c.old_size)] + 1);
          EXPECT_EQ(alloc_block(8, c.old_size), block);
          dealloc_block(block, 8, c.old_size);
          break;
        case Old::Freed:
          EXPECT_NE(moved, block);
          EXPECT_EQ(after.system_frees, before.system_frees + 1);
          break;
      }
      dealloc_block(moved, 8, c.new_size == 0 ? 1 : c.new_size);
    });
  }
}

TEST(BlockPool, BlockReleasedOnAnotherThreadJoinsThatThreadsCache) {
  on_fresh_thread([] {
    void* block = alloc_block(64, 256);
    on_fresh_thread([block] {
      dealloc_block(block, 64, 256);
      EXPECT_EQ(block_cache_stats().counts[2], 1u);
      EXPECT_EQ(alloc_block(64, 200), block);
      dealloc_block(block, 64, 200);
    });
    EXPECT_EQ(block_cache_stats().counts[2], 0u);
  });
}

// Observes the cache from a thread-exit destructor that runs after the cache's teardown.
struct AfterTeardown {
  bool armed = false;
  BlockCacheStats at_exit;
  BlockCacheStats after_alloc;
  BlockCacheStats after_release;
  void* block = nullptr;
};
AfterTeardown after_teardown;

struct TeardownProbe {
  ~TeardownProbe() {
    if (!after_teardown.armed) return;
    after_teardown.at_exit = block_cache_stats();
    after_teardown.block = alloc_block(8, 100);
    after_teardown.after_alloc = block_cache_stats();
    dealloc_block(after_teardown.block, 8, 100);
    after_teardown.after_release = block_cache_stats();
  }
};

TEST(BlockPool, ThreadExitTeardownFreesTheCacheAndLaterCallsBypassIt) {
  release_block_reserve();
  std::thread thread([] {
    // Constructed before the cache registers its teardown, so destroyed after it.
    thread_local TeardownProbe probe;
    static_cast<void>(&probe);
    after_teardown.armed = true;
    void* block = alloc_block(8, 4000);
    dealloc_block(block, 8, 4000);
    EXPECT_EQ(block_cache_stats().counts[size_class(4000)], 1u);
  });
  thread.join();
  const AfterTeardown& seen = after_teardown;
  EXPECT_EQ(seen.at_exit.state, 2);
  EXPECT_EQ(seen.at_exit.cached_bytes, 0u);
  for (uint64_t count : seen.at_exit.counts) EXPECT_EQ(count, 0u);
  // Still a 64-aligned block of the full class size, now straight from the system.
  EXPECT_TRUE(aligned_to(seen.block, 64));
  EXPECT_EQ(seen.after_alloc.system_memaligns, seen.at_exit.system_memaligns + 1);
  EXPECT_EQ(seen.after_alloc.last_system_size, 128u);
  EXPECT_EQ(seen.after_release.system_frees, seen.after_alloc.system_frees + 1);
  EXPECT_EQ(seen.after_release.cached_bytes, 0u);
}

TEST(BlockPool, ContainersDrawFromTheThreadCache) {
  on_fresh_thread([] {
    {
      BlockVector<int64_t> lanes(2048, 5);
      EXPECT_TRUE(aligned_to(lanes.data(), 64));
    }
    EXPECT_EQ(block_cache_stats().counts[size_class(2048 * sizeof(int64_t))], 1u);
  });
}

}  // namespace
}  // namespace tarvik
