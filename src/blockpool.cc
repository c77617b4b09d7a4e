#include "blockpool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvik {
namespace {

enum CacheState : uint8_t { UNREGISTERED = 0, LIVE = 1, TORN_DOWN = 2 };

// One per thread. Constant-initialised and trivially destructible, so it stays readable while
// other thread-exit destructors run after its teardown (they then bypass it).
struct BlockCache {
  void* class_stacks[SIZE_CLASS_COUNT][CLASS_STACK_DEPTH];
  uint64_t counts[SIZE_CLASS_COUNT];
  uint64_t cached_bytes;
  uint8_t state;
  // Calls into the system allocator, read by tests.
  uint64_t system_mallocs;
  uint64_t system_memaligns;
  uint64_t system_frees;
  uint64_t last_system_alignment;
  uint64_t last_system_size;
};

constinit thread_local BlockCache thread_cache{};

void teardown_block_cache() noexcept {
  BlockCache& cache = thread_cache;
  cache.state = TORN_DOWN;
  for (size_t k = 0; k < SIZE_CLASS_COUNT; ++k) {
    for (uint64_t i = 0; i < cache.counts[k]; ++i) {
      ++cache.system_frees;
      std::free(cache.class_stacks[k][i]);
    }
    cache.counts[k] = 0;
  }
  cache.cached_bytes = 0;
}

// Its destructor is the thread-exit teardown; it is constructed (and so registered) on the first
// small allocation or release of the thread.
struct BlockCacheTeardown {
  ~BlockCacheTeardown() { teardown_block_cache(); }
};

void register_teardown(BlockCache& cache) noexcept {
  thread_local BlockCacheTeardown teardown;
  static_cast<void>(&teardown);
  cache.state = LIVE;
}

void* system_malloc(BlockCache& cache, size_t size) noexcept {
  ++cache.system_mallocs;
  cache.last_system_alignment = 0;
  cache.last_system_size = size;
  return std::malloc(size);
}

void* system_memalign(BlockCache& cache, size_t alignment, size_t size) noexcept {
  ++cache.system_memaligns;
  cache.last_system_alignment = alignment;
  cache.last_system_size = size;
  void* address = nullptr;
  if (posix_memalign(&address, alignment, size) != 0) return nullptr;
  return address;
}

void system_free(BlockCache& cache, void* address) noexcept {
  ++cache.system_frees;
  std::free(address);
}

}  // namespace

void* alloc_block(size_t alignment, size_t size) noexcept {
  BlockCache& cache = thread_cache;
  if (!is_small_request(alignment, size)) {
    if (alignment <= 16 && alignment <= size) return system_malloc(cache, size);
    return system_memalign(cache, alignment < 8 ? 8 : alignment, size);
  }
  const unsigned k = size_class(size);
  if (cache.state == UNREGISTERED) register_teardown(cache);
  if (cache.state == LIVE && cache.counts[k] > 0) {
    --cache.counts[k];
    cache.cached_bytes -= class_size(k);
    return cache.class_stacks[k][cache.counts[k]];
  }
  // The full class size, so that the block can later serve any request of its class.
  return system_memalign(cache, SMALL_BLOCK_ALIGN, class_size(k));
}

void dealloc_block(void* address, size_t alignment, size_t size) noexcept {
  BlockCache& cache = thread_cache;
  if (!is_small_request(alignment, size)) {
    system_free(cache, address);
    return;
  }
  const unsigned k = size_class(size);
  if (cache.state == UNREGISTERED) register_teardown(cache);
  if (cache.state == TORN_DOWN) {
    system_free(cache, address);
    return;
  }
  if (cache.counts[k] < CLASS_STACK_DEPTH && cache.cached_bytes + class_size(k) <= THREAD_CACHE_BYTES_MAX) {
    cache.class_stacks[k][cache.counts[k]] = address;
    ++cache.counts[k];
    cache.cached_bytes += class_size(k);
    return;
  }
  system_free(cache, address);
}

void* realloc_block(void* address, size_t alignment, size_t old_size, size_t new_size) noexcept {
  if (is_small_request(alignment, old_size) && new_size <= SMALL_BLOCK_MAX &&
      size_class(new_size) == size_class(old_size)) {
    return address;
  }
  void* moved = alloc_block(alignment, new_size == 0 ? 1 : new_size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, address, old_size < new_size ? old_size : new_size);
  dealloc_block(address, alignment, old_size);
  return moved;
}

void alloc_failure(size_t size) noexcept {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
  std::abort();
}

void* alloc_block_entry(size_t alignment, size_t size) noexcept {
  void* address = alloc_block(alignment, size);
  if (address == nullptr) alloc_failure(size);
  return address;
}

void dealloc_block_entry(void* address, size_t alignment, size_t size) noexcept {
  dealloc_block(address, alignment, size);
}

void* realloc_block_entry(void* address, size_t alignment, size_t old_size, size_t new_size) noexcept {
  void* moved = realloc_block(address, alignment, old_size, new_size);
  if (moved == nullptr) alloc_failure(new_size);
  return moved;
}

BlockCacheStats block_cache_stats() noexcept {
  const BlockCache& cache = thread_cache;
  BlockCacheStats stats;
  for (size_t k = 0; k < SIZE_CLASS_COUNT; ++k) stats.counts[k] = cache.counts[k];
  stats.cached_bytes = cache.cached_bytes;
  stats.state = cache.state;
  stats.system_mallocs = cache.system_mallocs;
  stats.system_memaligns = cache.system_memaligns;
  stats.system_frees = cache.system_frees;
  stats.last_system_alignment = cache.last_system_alignment;
  stats.last_system_size = cache.last_system_size;
  return stats;
}

void ensure_block_cache_registered() noexcept {
  BlockCache& cache = thread_cache;
  if (cache.state == UNREGISTERED) register_teardown(cache);
}

}  // namespace tarvik
