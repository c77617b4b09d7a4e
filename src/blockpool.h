// The engine's block allocator: every buffer the engine owns (cell headers, payloads, masks, lane
// buffers, containers) comes from here. Requests of up to 1 MiB with alignment up to 64 are served
// from a per-thread cache of power-of-two size classes without a lock; larger ones go to the system.
// Under a budget, the blocks of 256 KiB or more that reach the system are mappings of their own, of
// which those freed are kept within a bound and unmapped past it.
// It backs only the engine's own memory: the process-wide operator new is left alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "alloc.h"

namespace tarvik {

// Class k holds blocks of exactly 64 << k bytes, from 64 B (k = 0) to 1 MiB (k = 14).
inline constexpr size_t SIZE_CLASS_COUNT = 15;
inline constexpr size_t SMALL_BLOCK_MIN = 64;
inline constexpr size_t SMALL_BLOCK_MAX = size_t{1} << 20;
inline constexpr size_t SMALL_BLOCK_ALIGN = 64;
// Limits of one thread's cache: blocks per class, and cached bytes after any push.
inline constexpr uint64_t CLASS_STACK_DEPTH = 16;
inline constexpr uint64_t THREAD_CACHE_BYTES_MAX = uint64_t{32} << 20;

// A request is small when 1 <= size <= 1 MiB and alignment <= 64; small blocks are 64-aligned and
// exactly their class size long, so any block of a class serves any request of that class.
constexpr bool is_small_request(size_t alignment, size_t size) {
  return size >= 1 && size <= SMALL_BLOCK_MAX && alignment <= SMALL_BLOCK_ALIGN;
}

// The smallest class whose block size is at least `size` (1..64 -> 0, 65..128 -> 1, 1 MiB -> 14).
constexpr unsigned size_class(size_t size) {
  if (size <= SMALL_BLOCK_MIN) return 0;
  unsigned bit_length = 0;
  for (size_t rest = size - 1; rest != 0; rest >>= 1) ++bit_length;
  return bit_length - 6;
}

constexpr size_t class_size(unsigned size_class_index) { return SMALL_BLOCK_MIN << size_class_index; }

// Returns a block of at least `size` (>= 1) bytes aligned to `alignment`, or null when the system
// allocator fails.
void* alloc_block(size_t alignment, size_t size) noexcept;
// Fills blocks[0..count) with blocks of `size` bytes aligned to SMALL_BLOCK_ALIGN, the ones alloc_block
// would return call after call, from one look-up of the thread's cache: its stack of that class first,
// then whole runs from the reserve, then the system. Returns how many it filled; fewer than `count` only
// when the system allocator fails.
size_t alloc_blocks(size_t size, void** blocks, size_t count) noexcept;
// Returns a block; alignment and size are those of the request that obtained it (any size of the
// same class is equivalent). Small blocks join the calling thread's cache when it has room.
void dealloc_block(void* address, size_t alignment, size_t size) noexcept;
// Resizes without the system's realloc: keeps the block when the class does not change, else moves
// the contents. Returns null on failure, and the old block then stays valid and owned by the caller.
void* realloc_block(void* address, size_t alignment, size_t old_size, size_t new_size) noexcept;

// Prints "memory allocation of {} bytes failed" and aborts the process: the one policy for
// allocation failure of engine containers and buffers.
[[noreturn]] void alloc_failure(size_t size) noexcept;

// The entry points that containers and buffers use: they never return null.
void* alloc_block_entry(size_t alignment, size_t size) noexcept;
void dealloc_block_entry(void* address, size_t alignment, size_t size) noexcept;
void* realloc_block_entry(void* address, size_t alignment, size_t old_size, size_t new_size) noexcept;

// A block of `size` bytes that takes no more than its size (and the system allocator's header),
// for a state whose sizes fall just past a size class and would take up to twice their bytes
// there (a hash set's slots and padding). Small ones come from the system allocator, past
// SMALL_BLOCK_MAX from the block allocator; `alignment` is at most alignof(std::max_align_t).
// Never null; freed with dealloc_exact_block_entry and the same size.
void* alloc_exact_block_entry(size_t alignment, size_t size) noexcept;
void dealloc_exact_block_entry(void* address, size_t alignment, size_t size) noexcept;

// A standard allocator over the block allocator, so engine containers share the per-thread caches.
template <class T>
struct BlockAllocator {
  using value_type = T;

  BlockAllocator() noexcept = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) alloc_failure(std::numeric_limits<size_t>::max());
    return static_cast<T*>(alloc_block_entry(alignof(T), byte_size(count)));
  }
  void deallocate(T* pointer, size_t count) noexcept {
    dealloc_block_entry(pointer, alignof(T), byte_size(count));
  }

  friend bool operator==(const BlockAllocator&, const BlockAllocator&) noexcept { return true; }

 private:
  // Zero-element requests still take (and give back) a one-byte block.
  static size_t byte_size(size_t count) noexcept { return count == 0 ? 1 : count * sizeof(T); }
};

template <class T>
using BlockVector = std::vector<T, BlockAllocator<T>>;

// Arrays that grow by doubling for as long as an operator's state grows (a group table's per-group
// lists and slot index) are mappings of their own from this size on while their thread is inside a
// GrowingArrayScope: each doubling gives the old room back to the system whole, where a heap would
// keep it as a hole that only a smaller request can fill, and the resident bytes stay those of the
// arrays in use. Outside a scope (lists filled once to a known length) they come from the block
// allocator, as every other buffer does.
inline constexpr size_t GROWING_ARRAY_MAP_MIN = size_t{256} << 10;

// Marks the calling thread as growing an operator's state while it lives; scopes nest.
class GrowingArrayScope {
 public:
  GrowingArrayScope() noexcept;
  ~GrowingArrayScope();
  GrowingArrayScope(const GrowingArrayScope&) = delete;
  GrowingArrayScope& operator=(const GrowingArrayScope&) = delete;
};

// A growing array of `bytes` (>= GROWING_ARRAY_MAP_MIN) aligned to `alignment` (<= 4096). Inside a
// scope a mapping: one of the same length that an array gave back earlier when one is kept (its bytes
// as that array left them), else a fresh one; outside, a block. Never returns null.
void* alloc_growing_array(size_t alignment, size_t bytes) noexcept;
// Gives back what alloc_growing_array returned for the same alignment and `bytes`, on any thread. A
// mapping is kept for the next array of its length while the kept mappings stay within their bound,
// else unmapped: arrays of the same lengths come back query after query (capacities double from the
// same starts), and a kept mapping is already faulted in.
void free_growing_array(void* address, size_t alignment, size_t bytes) noexcept;

// BlockAllocator below GROWING_ARRAY_MAP_MIN, alloc_growing_array from it.
template <class T>
struct GrowingArrayAllocator {
  using value_type = T;

  GrowingArrayAllocator() noexcept = default;
  template <class U>
  GrowingArrayAllocator(const GrowingArrayAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count <= std::numeric_limits<size_t>::max() / sizeof(T) && is_growing(count * sizeof(T))) {
      return static_cast<T*>(alloc_growing_array(alignof(T), count * sizeof(T)));
    }
    return BlockAllocator<T>{}.allocate(count);
  }
  void deallocate(T* pointer, size_t count) noexcept {
    if (is_growing(count * sizeof(T))) {
      free_growing_array(pointer, alignof(T), count * sizeof(T));
    } else {
      BlockAllocator<T>{}.deallocate(pointer, count);
    }
  }

  friend bool operator==(const GrowingArrayAllocator&, const GrowingArrayAllocator&) noexcept { return true; }

 private:
  // A mapping starts on a page, which covers every alignment the engine's arrays ask for.
  static bool is_growing(size_t bytes) noexcept { return bytes >= GROWING_ARRAY_MAP_MIN && alignof(T) <= 4096; }
};

template <class T>
using GrowingVector = std::vector<T, GrowingArrayAllocator<T>>;
using BlockString = std::basic_string<char, std::char_traits<char>, BlockAllocator<char>>;

// Test hook: a snapshot of the calling thread's cache and of its calls into the system allocator.
struct BlockCacheStats {
  std::array<uint64_t, SIZE_CLASS_COUNT> counts{};
  uint64_t cached_bytes = 0;
  // 0 unregistered, 1 live, 2 torn down (the thread-exit teardown has run).
  uint8_t state = 0;
  uint64_t system_mallocs = 0;
  uint64_t system_memaligns = 0;
  uint64_t system_frees = 0;
  // Alignment (0 for malloc) and size of the latest request passed to the system allocator.
  uint64_t last_system_alignment = 0;
  uint64_t last_system_size = 0;
};
BlockCacheStats block_cache_stats() noexcept;

// Gives back to the system every block cached by the calling thread and by the process-wide
// reserve, and the C heap's free pages with them: for an operator between phases, whose next phase
// builds its result beside memory the last one no longer needs.
void trim_block_caches() noexcept;
// Gives back to the system the blocks cached by the calling thread alone.
void empty_thread_block_cache() noexcept;

// Asks every thread to empty its cache: a thread that does not empty it at once (a pooled worker
// that was asleep or busy when asked) empties it before its next pooled task.
void request_block_cache_drain() noexcept;
// Empties the calling thread's cache if a drain was asked for since it last emptied it.
void drain_block_cache_if_asked() noexcept;
// The bytes of the freed blocks the process-wide reserve holds for any thread.
uint64_t block_reserve_bytes() noexcept;

// Bounds what the thread caches and the reserve keep by the memory budget: together at most a
// small part of it, with `threads` the most threads that hold a cache at once. Blocks past the new
// bounds are freed: those of the reserve and of the calling thread now, those of another thread
// at its next release of a block. While the budget holds the thread caches below their own limit,
// blocks of 256 KiB up to the large arrays are taken as mappings, and the freed ones kept for
// reuse hold at most a quarter of the budget (and at most 16 MiB).
void set_block_cache_budget(uint64_t budget, uint64_t threads) noexcept;

// What the caches hold: the bytes cached by every live thread and by the reserve, and the bounds
// of one thread's cache and of the reserve; the bytes of the kept mappings (growing arrays and
// mapped blocks), the bound a growing array is kept within and the one a mapped block is.
struct BlockCacheTotals {
  uint64_t thread_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t thread_bound = 0;
  uint64_t reserve_bound = 0;
  uint64_t kept_mapping_bytes = 0;
  uint64_t kept_mapping_bound = 0;
  uint64_t kept_block_bound = 0;
};
BlockCacheTotals block_cache_totals() noexcept;

// Registers the calling thread's cache teardown if it is not registered yet. Per-thread state
// that returns blocks at thread exit calls this first, so that its own teardown (registered
// later, hence run earlier) still finds the cache live.
void ensure_block_cache_registered() noexcept;

}  // namespace tarvik
