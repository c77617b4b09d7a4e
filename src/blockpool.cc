#include "blockpool.h"

#include "alloc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <malloc.h>

namespace tarvik {
namespace {

enum CacheState : uint8_t { UNREGISTERED = 0, LIVE = 1, TORN_DOWN = 2 };

// One per thread. Constant-initialised and trivially destructible, so it stays readable while
// other thread-exit destructors run after its teardown (they then bypass it).
struct BlockCache {
  void* class_stacks[SIZE_CLASS_COUNT][CLASS_STACK_DEPTH];
  uint64_t counts[SIZE_CLASS_COUNT];
  // Written by the owning thread alone; atomic so that block_cache_totals can read it from another.
  std::atomic<uint64_t> cached_bytes;
  uint8_t state;
  // The drain request this cache last answered (see request_block_cache_drain).
  uint64_t drained_request;
  // Calls into the system allocator, read by tests.
  uint64_t system_mallocs;
  uint64_t system_memaligns;
  uint64_t system_frees;
  uint64_t last_system_alignment;
  uint64_t last_system_size;
};

constinit thread_local BlockCache thread_cache{};

// Counts the drain requests; a cache behind it empties itself before its thread's next pooled task.
std::atomic<uint64_t> drain_requests{0};

uint64_t cached_of(const BlockCache& cache) noexcept { return cache.cached_bytes.load(std::memory_order_relaxed); }
void add_cached(BlockCache& cache, uint64_t bytes) noexcept {
  cache.cached_bytes.store(cached_of(cache) + bytes, std::memory_order_relaxed);
}
void take_cached(BlockCache& cache, uint64_t bytes) noexcept {
  cache.cached_bytes.store(cached_of(cache) - bytes, std::memory_order_relaxed);
}

// Under a budget, blocks from MAPPED_BLOCK_MIN bytes up to the large arrays are mappings of their
// own rather than pieces of the C heap (see maps_block below).
bool maps_block(size_t alignment, size_t size) noexcept;
void* map_block(size_t size) noexcept;
// Gives back a block of `size` that map_block made; false for a piece of the C heap.
bool unmap_block(void* address, size_t size) noexcept;

void* system_malloc(BlockCache& cache, size_t size) noexcept {
  ++cache.system_mallocs;
  cache.last_system_alignment = 0;
  cache.last_system_size = size;
  if (maps_block(alignof(std::max_align_t), size)) return map_block(size);
  return std::malloc(size);
}

void* system_memalign(BlockCache& cache, size_t alignment, size_t size) noexcept {
  ++cache.system_memaligns;
  cache.last_system_alignment = alignment;
  cache.last_system_size = size;
  if (maps_block(alignment, size)) return map_block(size);
  void* address = nullptr;
  if (posix_memalign(&address, alignment, size) != 0) return nullptr;
  return address;
}

// Frees a block of `size` bytes (its class size for a small one) to the system.
void system_free(BlockCache& cache, void* address, size_t size) noexcept {
  ++cache.system_frees;
  if (unmap_block(address, size)) return;
  std::free(address);
}

// Every live thread cache, so that their cached bytes can be added up.
struct CacheRegistry {
  std::mutex lock;
  std::vector<BlockCache*> caches;
};

// Never destroyed: threads that exit after static destruction began still deregister.
CacheRegistry& cache_registry() noexcept {
  static CacheRegistry* registry = new CacheRegistry();
  return *registry;
}

// Gives every block the cache holds back to the system.
void free_cached_blocks(BlockCache& cache) noexcept {
  for (size_t k = 0; k < SIZE_CLASS_COUNT; ++k) {
    for (uint64_t i = 0; i < cache.counts[k]; ++i) system_free(cache, cache.class_stacks[k][i], class_size(k));
    cache.counts[k] = 0;
  }
  cache.cached_bytes.store(0, std::memory_order_relaxed);
}

void teardown_block_cache() noexcept {
  BlockCache& cache = thread_cache;
  {
    CacheRegistry& registry = cache_registry();
    std::lock_guard guard(registry.lock);
    std::erase(registry.caches, &cache);
  }
  cache.state = TORN_DOWN;
  free_cached_blocks(cache);
}

// Its destructor is the thread-exit teardown; it is constructed (and so registered) on the first
// small allocation or release of the thread.
struct BlockCacheTeardown {
  ~BlockCacheTeardown() { teardown_block_cache(); }
};

void register_teardown(BlockCache& cache) noexcept {
  thread_local BlockCacheTeardown teardown;
  static_cast<void>(&teardown);
  {
    CacheRegistry& registry = cache_registry();
    std::lock_guard guard(registry.lock);
    try {
      registry.caches.push_back(&cache);
    } catch (const std::bad_alloc&) {
      // Left out of the totals; the cache itself works all the same.
    }
  }
  cache.state = LIVE;
}

// --- The reserve -------------------------------------------------------------------------------

// Blocks that overflow a thread's class stack go to a process-wide reserve instead of the system, so
// that a block freed on one thread (a result dropped by the caller) serves the next allocation on
// another (a worker building the next result); a thread whose stack is empty refills it from there.
// Blocks move between a stack and the reserve in runs of up to RESERVE_RUN; the reserve keeps at most
// RESERVE_BYTES_MAX over the classes of blocks above SMALL_CLASS_BYTES_MAX (sixteen times a thread's
// limit: the blocks of a join's or a scan's result of a few hundred MB, dropped by the caller, then
// serve the next query instead of going back to the system and returning as fresh pages), at most
// RESERVE_SMALL_BYTES_MAX over the classes up to it, and frees what does not fit. The
// small classes (cell headers, Bool payloads) have a budget of their own, so that the large blocks of
// a dropped column cannot fill the reserve and send every small block to the system.
constexpr uint64_t RESERVE_RUN = CLASS_STACK_DEPTH / 2;
constexpr uint64_t RESERVE_BYTES_MAX = uint64_t{512} << 20;
constexpr uint64_t RESERVE_SMALL_BYTES_MAX = uint64_t{32} << 20;
// Under a budget, the small classes' part of the reserve's share (below).
constexpr uint64_t RESERVE_SMALL_SHARE = 5;
// The most the kept growing-array mappings hold.
constexpr uint64_t KEPT_MAPPING_BYTES_MAX = uint64_t{128} << 20;
// The most the kept mappings hold when a mapped block joins them, and at most a
// 1/KEPT_BLOCK_BUDGET_SHARE part of the budget: a spilled join's partitioning frees and takes again
// some 16 MiB of 256 KiB blocks batch after batch, which then come back without faulting a page;
// more would stay resident beside a spilling group-by's regroups, charged to nothing.
constexpr uint64_t KEPT_BLOCK_BYTES_MAX = uint64_t{16} << 20;
constexpr uint64_t KEPT_BLOCK_BUDGET_SHARE = 4;
constexpr uint64_t SMALL_CLASS_BYTES_MAX = 1024;

// What the thread caches and the reserve may hold, at most the above and together at most a
// 1/CACHE_BUDGET_SHARE part of the memory budget (set_block_cache_budget): freed blocks kept for
// reuse are not charged to any state, so under a small budget they must not rival what is charged.
constexpr uint64_t CACHE_BUDGET_SHARE = 16;
struct CacheBounds {
  std::atomic<uint64_t> thread_bytes{THREAD_CACHE_BYTES_MAX};
  std::atomic<uint64_t> reserve_bytes{RESERVE_BYTES_MAX};
  std::atomic<uint64_t> reserve_small_bytes{RESERVE_SMALL_BYTES_MAX};
  std::atomic<uint64_t> kept_mapping_bytes{KEPT_MAPPING_BYTES_MAX};
  std::atomic<uint64_t> kept_block_bytes{KEPT_BLOCK_BYTES_MAX};
  // Whether blocks of MAPPED_BLOCK_MIN bytes or more are mappings: while the budget bounds the
  // thread caches below THREAD_CACHE_BYTES_MAX.
  std::atomic<bool> maps_blocks{false};
};
constinit CacheBounds cache_bounds;

uint64_t thread_cache_bound() noexcept { return cache_bounds.thread_bytes.load(std::memory_order_relaxed); }

// The widest alignment a large request may ask for: large arrays start on a page boundary.
constexpr size_t LARGE_REQUEST_ALIGN_MAX = 4096;

// A run on the reserve, written into its first block: the next run of its class and the addresses of
// the run's other blocks (null past the last). Moving a run reads or writes that one line only, so
// blocks that went cold on the reserve are not touched one by one on their way in or out.
struct ReserveRun {
  ReserveRun* next;
  void* others[RESERVE_RUN - 1];
};
static_assert(sizeof(ReserveRun) <= SMALL_BLOCK_MIN);

// The newest runs of a class are listed in an array, the older ones linked through their heads: a
// take then knows where the runs it takes lie before it reads any of them, and fetches their heads
// together instead of one cold link after another.
constexpr size_t RESERVE_LISTED_RUNS = 1024;
// The most runs one take unlinks.
constexpr size_t RESERVE_TAKE_RUNS = 8;

struct ReserveClass {
  std::mutex lock;
  ReserveRun* top = nullptr;  // runs past the listed ones
  size_t listed = 0;
  ReserveRun* runs[RESERVE_LISTED_RUNS];  // the newest last
};

struct BlockReserve {
  ReserveClass classes[SIZE_CLASS_COUNT];
  // Bytes held over the large classes and over the small ones. Room is claimed here before blocks
  // are linked in and given back after they are unlinked, so the bounds hold at every moment.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> small_bytes{0};

  std::atomic<uint64_t>& held_by(unsigned k) noexcept {
    return class_size(k) <= SMALL_CLASS_BYTES_MAX ? small_bytes : bytes;
  }
};

// Never destroyed: threads that exit after static destruction began still release blocks.
BlockReserve& block_reserve() noexcept {
  static BlockReserve* reserve = new BlockReserve();
  return *reserve;
}

bool claim_reserve_room(BlockReserve& reserve, unsigned k, uint64_t bytes) noexcept {
  std::atomic<uint64_t>& budget = reserve.held_by(k);
  const uint64_t limit = (class_size(k) <= SMALL_CLASS_BYTES_MAX ? cache_bounds.reserve_small_bytes : cache_bounds.reserve_bytes)
                             .load(std::memory_order_relaxed);
  uint64_t held = budget.load(std::memory_order_relaxed);
  do {
    if (held + bytes > limit) return false;
  } while (!budget.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

// Writes blocks[0..count) (1 <= count <= RESERVE_RUN) as one run headed by blocks[0].
ReserveRun* make_run(void* const* blocks, uint64_t count) noexcept {
  auto* run = new (blocks[0]) ReserveRun{nullptr, {}};
  for (uint64_t i = 1; i < count; ++i) run->others[i - 1] = blocks[i];
  return run;
}

void push_run(ReserveClass& list, ReserveRun* run) noexcept {
  std::lock_guard guard(list.lock);
  if (list.listed < RESERVE_LISTED_RUNS) {
    list.runs[list.listed++] = run;
    return;
  }
  run->next = list.top;
  list.top = run;
}

// Links blocks[0..count) (1 <= count <= RESERVE_RUN) onto class k of the reserve as one run when it
// has room for them; false leaves them with the caller.
bool give_to_reserve(unsigned k, void* const* blocks, uint64_t count) noexcept {
  BlockReserve& reserve = block_reserve();
  if (!claim_reserve_room(reserve, k, count * class_size(k))) return false;
  push_run(reserve.classes[k], make_run(blocks, count));
  return true;
}

// Unlinks runs of class k into `blocks`, at most `most` (>= 1) blocks: as many runs as `most` calls
// for (RESERVE_TAKE_RUNS at most), the listed ones first. A run that holds more than is still wanted
// leaves its rest on the reserve as a run of its own. Returns how many blocks were taken.
uint64_t take_from_reserve(unsigned k, void** blocks, uint64_t most) noexcept {
  BlockReserve& reserve = block_reserve();
  ReserveClass& list = reserve.classes[k];
  ReserveRun* runs[RESERVE_TAKE_RUNS];
  const size_t wanted = std::min<uint64_t>(RESERVE_TAKE_RUNS, (most + RESERVE_RUN - 1) / RESERVE_RUN);
  size_t unlinked = 0;
  {
    std::lock_guard guard(list.lock);
    for (; unlinked < wanted; ++unlinked) {
      if (list.listed > 0) {
        runs[unlinked] = list.runs[--list.listed];
      } else if (list.top != nullptr) {
        runs[unlinked] = list.top;
        list.top = list.top->next;
      } else {
        break;
      }
    }
  }
  for (size_t i = 0; i < unlinked; ++i) __builtin_prefetch(runs[i]);
  uint64_t taken = 0;
  for (size_t i = 0; i < unlinked; ++i) {
    ReserveRun* run = runs[i];
    if (taken == most) {
      push_run(list, run);
      continue;
    }
    uint64_t rest = 0;
    while (rest < RESERVE_RUN - 1 && run->others[rest] != nullptr) ++rest;
    blocks[taken++] = run;
    uint64_t from_rest = 0;
    for (; from_rest < rest && taken < most; ++from_rest) blocks[taken++] = run->others[from_rest];
    if (from_rest < rest) push_run(list, make_run(run->others + from_rest, rest - from_rest));
  }
  reserve.held_by(k).fetch_sub(taken * class_size(k), std::memory_order_relaxed);
  return taken;
}

// A block of class k for a thread whose stack of that class is empty: one from the reserve, with
// up to RESERVE_RUN - 1 more put on the stack while the thread's byte limit allows; null when the
// reserve has none.
void* refill_from_reserve(BlockCache& cache, unsigned k) noexcept {
  const uint64_t size = class_size(k);
  const uint64_t bound = thread_cache_bound();
  const uint64_t room = cached_of(cache) >= bound ? 0 : (bound - cached_of(cache)) / size;
  void* blocks[RESERVE_RUN];
  const uint64_t taken = take_from_reserve(k, blocks, std::min<uint64_t>(room + 1, RESERVE_RUN));
  if (taken == 0) return nullptr;
  // The stack is empty, so the rest go in as they came, the last taken on top.
  for (uint64_t i = 1; i < taken; ++i) cache.class_stacks[k][i - 1] = blocks[i];
  cache.counts[k] = taken - 1;
  add_cached(cache, (taken - 1) * size);
  return blocks[0];
}

// Makes room on a full stack of class k by moving its older half to the reserve; false when the
// reserve has no room for them.
bool spill_to_reserve(BlockCache& cache, unsigned k) noexcept {
  void** stack = cache.class_stacks[k];
  if (!give_to_reserve(k, stack, RESERVE_RUN)) return false;
  std::memmove(stack, stack + RESERVE_RUN, (CLASS_STACK_DEPTH - RESERVE_RUN) * sizeof(void*));
  cache.counts[k] -= RESERVE_RUN;
  take_cached(cache, RESERVE_RUN * class_size(k));
  return true;
}

bool fits_thread_cache(const BlockCache& cache, unsigned k) noexcept {
  return cache.counts[k] < CLASS_STACK_DEPTH && cached_of(cache) + class_size(k) <= thread_cache_bound();
}

void push_on_stack(BlockCache& cache, unsigned k, void* address) noexcept {
  cache.class_stacks[k][cache.counts[k]] = address;
  ++cache.counts[k];
  add_cached(cache, class_size(k));
}

// Arrays from LARGE_ARRAY_MIN bytes on come straight from the system through large_array_allocate,
// aligned to 2 MiB and advised for huge pages: a fresh array of a join's or a group-by's whole
// column then faults once per 2 MiB instead of once per 4 KiB as it is first written.
bool is_large_request(size_t alignment, size_t size) noexcept {
  return size >= LARGE_ARRAY_MIN && alignment <= LARGE_REQUEST_ALIGN_MAX;
}

// Frees cached blocks of the thread, the largest classes first, until it holds at most `bound` bytes.
void shrink_thread_cache(BlockCache& cache, uint64_t bound) noexcept {
  for (unsigned k = SIZE_CLASS_COUNT; k-- > 0 && cached_of(cache) > bound;) {
    while (cache.counts[k] > 0 && cached_of(cache) > bound) {
      system_free(cache, cache.class_stacks[k][--cache.counts[k]], class_size(k));
      take_cached(cache, class_size(k));
    }
  }
}

// Frees runs of the reserve's classes, the largest first, while its bytes pass their bounds.
void shrink_reserve() noexcept {
  BlockReserve& reserve = block_reserve();
  for (unsigned k = SIZE_CLASS_COUNT; k-- > 0;) {
    const bool small = class_size(k) <= SMALL_CLASS_BYTES_MAX;
    const std::atomic<uint64_t>& bound = small ? cache_bounds.reserve_small_bytes : cache_bounds.reserve_bytes;
    void* blocks[RESERVE_RUN];
    while (reserve.held_by(k).load(std::memory_order_relaxed) > bound.load(std::memory_order_relaxed)) {
      const uint64_t taken = take_from_reserve(k, blocks, RESERVE_RUN);
      if (taken == 0) break;
      for (uint64_t i = 0; i < taken; ++i) system_free(thread_cache, blocks[i], class_size(k));
    }
  }
}

// --- Growing arrays ----------------------------------------------------------------------------

constinit thread_local uint32_t growing_scopes = 0;

struct KeptMapping {
  void* address;
  size_t bytes;
};

// The growing arrays and blocks that are mappings, live and kept: the live ones by address with their
// lengths, so that a release knows how its array or block was made; the kept ones the newest last,
// with their bytes together. Either kind takes a kept mapping of the length it asks for.
struct GrowingMappings {
  std::mutex lock;
  std::unordered_map<const void*, size_t> live;
  std::vector<KeptMapping> kept;
  uint64_t kept_bytes = 0;
};

// Never destroyed, like the reserve.
GrowingMappings& growing_mappings() noexcept {
  static GrowingMappings* mappings = new GrowingMappings();
  return *mappings;
}

// Unmaps kept mappings, the oldest first, until they hold at most `bound` bytes; the caller holds
// the lock.
void drop_oldest_kept(GrowingMappings& mappings, uint64_t bound) noexcept {
  size_t dropped = 0;
  for (; mappings.kept_bytes > bound && dropped < mappings.kept.size(); ++dropped) {
    const KeptMapping& mapping = mappings.kept[dropped];
    large_array_free(mapping.address, mapping.bytes);
    mappings.kept_bytes -= mapping.bytes;
  }
  mappings.kept.erase(mappings.kept.begin(), mappings.kept.begin() + static_cast<ptrdiff_t>(dropped));
}

void shrink_kept_mappings(uint64_t bound) noexcept {
  GrowingMappings& mappings = growing_mappings();
  std::lock_guard guard(mappings.lock);
  drop_oldest_kept(mappings, bound);
}

// A kept mapping of exactly `bytes`, taken off the list, or a fresh one; registered as live. Null when
// the system refuses.
void* map_growing_array(size_t bytes) noexcept {
  GrowingMappings& mappings = growing_mappings();
  void* address = nullptr;
  {
    std::lock_guard guard(mappings.lock);
    for (size_t i = mappings.kept.size(); i-- > 0;) {
      if (mappings.kept[i].bytes != bytes) continue;
      address = mappings.kept[i].address;
      mappings.kept.erase(mappings.kept.begin() + static_cast<ptrdiff_t>(i));
      mappings.kept_bytes -= bytes;
      break;
    }
  }
  if (address == nullptr) {
    try {
      address = large_array_allocate(bytes);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  std::lock_guard guard(mappings.lock);
  try {
    mappings.live.emplace(address, bytes);
  } catch (const std::bad_alloc&) {
    large_array_free(address, bytes);
    return nullptr;
  }
  return address;
}

// Gives back the live mapping at `address`: kept for the next request of its length, in place of the
// oldest kept ones that it leaves no room for within `bound` (a mapping freed last is the likeliest
// to be asked for again soon), or unmapped when it is longer than `bound`. False when no live
// mapping starts there.
bool give_back_mapping(const void* address, uint64_t bound) noexcept {
  GrowingMappings& mappings = growing_mappings();
  std::lock_guard guard(mappings.lock);
  const auto found = mappings.live.find(address);
  if (found == mappings.live.end()) return false;
  void* const start = const_cast<void*>(address);
  const size_t bytes = found->second;
  mappings.live.erase(found);
  if (bytes <= bound) {
    drop_oldest_kept(mappings, bound - bytes);
    try {
      mappings.kept.push_back({start, bytes});
      mappings.kept_bytes += bytes;
      return true;
    } catch (const std::bad_alloc&) {
      // Unmapped below instead.
    }
  }
  large_array_free(start, bytes);
  return true;
}

// --- Mapped blocks -----------------------------------------------------------------------------

// Under a budget the caches keep few blocks, and those of MAPPED_BLOCK_MIN bytes or more that they
// cannot take (a regroup's key map and accumulators, a join's partition buffers) would go to the C
// heap. A thread's heap keeps what it is given and hands it out again later, often to another
// size, with every page resident: a block freed there is resident memory charged to nothing, and
// more so the more threads have heaps of their own. Such blocks are therefore mappings, kept for
// reuse beside the growing arrays' within their own bound and unmapped past it, so that what
// freed blocks hold resident is at most that bound.
constexpr size_t MAPPED_BLOCK_MIN = size_t{256} << 10;
// Mapped lengths are whole steps, so that a kept mapping serves the next block of about its size
// (the accumulators of a partition's groups, a few more or fewer than the last's).
constexpr size_t MAPPED_BLOCK_STEP = size_t{256} << 10;

bool is_mapped_block_size(size_t size) noexcept { return size >= MAPPED_BLOCK_MIN && size < LARGE_ARRAY_MIN; }

size_t mapped_block_length(size_t size) noexcept {
  return (size + MAPPED_BLOCK_STEP - 1) / MAPPED_BLOCK_STEP * MAPPED_BLOCK_STEP;
}

bool maps_block(size_t alignment, size_t size) noexcept {
  // Sanitizer builds take large arrays from operator new, which does not align them to a page.
  return is_mapped_block_size(size) && alignment <= LARGE_REQUEST_ALIGN_MAX && large_arrays_from_system() &&
         cache_bounds.maps_blocks.load(std::memory_order_relaxed);
}

void* map_block(size_t size) noexcept { return map_growing_array(mapped_block_length(size)); }

bool unmap_block(void* address, size_t size) noexcept {
  return is_mapped_block_size(size) &&
         give_back_mapping(address, cache_bounds.kept_block_bytes.load(std::memory_order_relaxed));
}

}  // namespace

GrowingArrayScope::GrowingArrayScope() noexcept { ++growing_scopes; }
GrowingArrayScope::~GrowingArrayScope() { --growing_scopes; }

void* alloc_growing_array(size_t alignment, size_t bytes) noexcept {
  if (growing_scopes == 0) return alloc_block_entry(alignment, bytes);
  void* address = map_growing_array(bytes);
  if (address == nullptr) alloc_failure(bytes);
  return address;
}

void free_growing_array(void* address, size_t alignment, size_t bytes) noexcept {
  if (address == nullptr) return;
  if (give_back_mapping(address, cache_bounds.kept_mapping_bytes.load(std::memory_order_relaxed))) return;
  // A block, made outside every scope.
  dealloc_block_entry(address, alignment, bytes);
}

void* alloc_block(size_t alignment, size_t size) noexcept {
  BlockCache& cache = thread_cache;
  if (!is_small_request(alignment, size)) {
    if (is_large_request(alignment, size)) {
      try {
        return large_array_allocate(size);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    if (alignment <= 16 && alignment <= size) return system_malloc(cache, size);
    return system_memalign(cache, alignment < 8 ? 8 : alignment, size);
  }
  const unsigned k = size_class(size);
  if (cache.state == UNREGISTERED) register_teardown(cache);
  if (cache.state == LIVE && cache.counts[k] > 0) {
    --cache.counts[k];
    take_cached(cache, class_size(k));
    return cache.class_stacks[k][cache.counts[k]];
  }
  if (cache.state == LIVE) {
    if (void* block = refill_from_reserve(cache, k)) return block;
  }
  // The full class size, so that the block can later serve any request of its class.
  return system_memalign(cache, SMALL_BLOCK_ALIGN, class_size(k));
}

size_t alloc_blocks(size_t size, void** blocks, size_t count) noexcept {
  if (!is_small_request(SMALL_BLOCK_ALIGN, size)) {
    for (size_t filled = 0; filled < count; ++filled) {
      if ((blocks[filled] = alloc_block(SMALL_BLOCK_ALIGN, size)) == nullptr) return filled;
    }
    return count;
  }
  BlockCache& cache = thread_cache;
  const unsigned k = size_class(size);
  if (cache.state == UNREGISTERED) register_teardown(cache);
  size_t filled = 0;
  if (cache.state == LIVE) {
    // The stack from its top down, as alloc_block hands it out, then whole runs of the reserve
    // straight into place (the stack's limits do not apply to blocks that never join it).
    const uint64_t from_stack = std::min<uint64_t>(cache.counts[k], count);
    for (; filled < from_stack; ++filled) blocks[filled] = cache.class_stacks[k][--cache.counts[k]];
    take_cached(cache, from_stack * class_size(k));
    while (filled < count) {
      const uint64_t taken = take_from_reserve(k, blocks + filled, count - filled);
      if (taken == 0) break;
      filled += taken;
    }
  }
  for (; filled < count; ++filled) {
    if ((blocks[filled] = system_memalign(cache, SMALL_BLOCK_ALIGN, class_size(k))) == nullptr) return filled;
  }
  return count;
}

void dealloc_block(void* address, size_t alignment, size_t size) noexcept {
  BlockCache& cache = thread_cache;
  if (!is_small_request(alignment, size)) {
    if (is_large_request(alignment, size)) {
      large_array_free(address, size);
      return;
    }
    system_free(cache, address, size);
    return;
  }
  const unsigned k = size_class(size);
  if (cache.state == UNREGISTERED) register_teardown(cache);
  if (cache.state == TORN_DOWN) {
    system_free(cache, address, class_size(k));
    return;
  }
  if (fits_thread_cache(cache, k)) {
    push_on_stack(cache, k, address);
    return;
  }
  // A full stack hands its older half on and keeps the new block on top; a thread at its byte limit
  // hands on the block itself.
  if (cache.counts[k] == CLASS_STACK_DEPTH && spill_to_reserve(cache, k) && fits_thread_cache(cache, k)) {
    push_on_stack(cache, k, address);
    return;
  }
  if (give_to_reserve(k, &address, 1)) return;
  system_free(cache, address, class_size(k));
  // A thread that cached more than its bound allows (the bound was lowered since) gives back the
  // excess.
  if (cached_of(cache) > thread_cache_bound()) shrink_thread_cache(cache, thread_cache_bound());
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

void* alloc_exact_block_entry(size_t alignment, size_t size) noexcept {
  if (size > SMALL_BLOCK_MAX) return alloc_block_entry(alignment, size);
  if (alignment > alignof(std::max_align_t)) alloc_failure(size);
  void* address = system_malloc(thread_cache, size);
  if (address == nullptr) alloc_failure(size);
  return address;
}

void dealloc_exact_block_entry(void* address, size_t alignment, size_t size) noexcept {
  if (size > SMALL_BLOCK_MAX) {
    dealloc_block_entry(address, alignment, size);
    return;
  }
  system_free(thread_cache, address, size);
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
  stats.cached_bytes = cached_of(cache);
  stats.state = cache.state;
  stats.system_mallocs = cache.system_mallocs;
  stats.system_memaligns = cache.system_memaligns;
  stats.system_frees = cache.system_frees;
  stats.last_system_alignment = cache.last_system_alignment;
  stats.last_system_size = cache.last_system_size;
  return stats;
}

// Test seam (declared by the tests that need an empty reserve): frees every block of the reserve
// to the system.
void release_block_reserve() noexcept {
  for (unsigned k = 0; k < SIZE_CLASS_COUNT; ++k) {
    void* blocks[RESERVE_RUN];
    while (const uint64_t taken = take_from_reserve(k, blocks, RESERVE_RUN)) {
      for (uint64_t i = 0; i < taken; ++i) system_free(thread_cache, blocks[i], class_size(k));
    }
  }
}

void empty_thread_block_cache() noexcept {
  BlockCache& cache = thread_cache;
  if (cache.state != LIVE) return;
  free_cached_blocks(cache);
}

void request_block_cache_drain() noexcept { drain_requests.fetch_add(1, std::memory_order_acq_rel); }

void drain_block_cache_if_asked() noexcept {
  BlockCache& cache = thread_cache;
  const uint64_t requests = drain_requests.load(std::memory_order_acquire);
  if (cache.drained_request == requests) return;
  cache.drained_request = requests;
  empty_thread_block_cache();
}

uint64_t block_reserve_bytes() noexcept {
  BlockReserve& reserve = block_reserve();
  return reserve.bytes.load(std::memory_order_relaxed) + reserve.small_bytes.load(std::memory_order_relaxed);
}

void trim_block_caches() noexcept {
  empty_thread_block_cache();
  release_block_reserve();
  shrink_kept_mappings(0);
  malloc_trim(0);
}

void ensure_block_cache_registered() noexcept {
  BlockCache& cache = thread_cache;
  if (cache.state == UNREGISTERED) register_teardown(cache);
}

void set_block_cache_budget(uint64_t budget, uint64_t threads) noexcept {
  const uint64_t share = budget / CACHE_BUDGET_SHARE;
  // Half of the share for the reserve, a fifth of it for the small classes and the rest for the
  // large ones; the other half spread over the threads.
  const uint64_t reserve = share / 2;
  const uint64_t reserve_small = reserve / RESERVE_SMALL_SHARE;
  cache_bounds.reserve_small_bytes.store(std::min(RESERVE_SMALL_BYTES_MAX, reserve_small), std::memory_order_relaxed);
  cache_bounds.reserve_bytes.store(std::min(RESERVE_BYTES_MAX, reserve - reserve_small), std::memory_order_relaxed);
  cache_bounds.kept_mapping_bytes.store(std::min(KEPT_MAPPING_BYTES_MAX, reserve - reserve_small), std::memory_order_relaxed);
  cache_bounds.kept_block_bytes.store(std::min(KEPT_BLOCK_BYTES_MAX, budget / KEPT_BLOCK_BUDGET_SHARE),
                                      std::memory_order_relaxed);
  const uint64_t thread_bytes = share / 2 / std::max<uint64_t>(threads, 1);
  cache_bounds.thread_bytes.store(std::min(THREAD_CACHE_BYTES_MAX, thread_bytes), std::memory_order_relaxed);
  cache_bounds.maps_blocks.store(thread_bytes < THREAD_CACHE_BYTES_MAX, std::memory_order_relaxed);
  shrink_reserve();
  shrink_kept_mappings(cache_bounds.kept_mapping_bytes.load(std::memory_order_relaxed));
  BlockCache& cache = thread_cache;
  if (cache.state == LIVE) shrink_thread_cache(cache, thread_cache_bound());
}

BlockCacheTotals block_cache_totals() noexcept {
  BlockCacheTotals totals;
  {
    CacheRegistry& registry = cache_registry();
    std::lock_guard guard(registry.lock);
    for (const BlockCache* cache : registry.caches) totals.thread_bytes += cached_of(*cache);
  }
  totals.reserve_bytes = block_reserve_bytes();
  {
    GrowingMappings& mappings = growing_mappings();
    std::lock_guard guard(mappings.lock);
    totals.kept_mapping_bytes = mappings.kept_bytes;
  }
  totals.kept_mapping_bound = cache_bounds.kept_mapping_bytes.load(std::memory_order_relaxed);
  totals.kept_block_bound = cache_bounds.kept_block_bytes.load(std::memory_order_relaxed);
  totals.thread_bound = thread_cache_bound();
  totals.reserve_bound = cache_bounds.reserve_bytes.load(std::memory_order_relaxed) +
                         cache_bounds.reserve_small_bytes.load(std::memory_order_relaxed);
  return totals;
}

}  // namespace tarvik
