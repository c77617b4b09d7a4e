// The process-wide runtime record: the worker pool, the configured worker count, the row count from
// which whole-table operators go parallel, the memory-budget override, the spill-file state and the
// native file reader's caches. Built once,
// on first use, by whichever thread needs it first (a run, set_workers, effective_worker_count),
// and never torn down: pool threads outlive every static destructor that could free it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"

namespace tarvik {

class WorkerPool;
struct BlockIndex;

// Most threads one scoped call starts. The configured worker count itself has no bound and is
// reported as set; what it may not do is let a caller start an absurd number of threads.
inline constexpr uint64_t MAX_WORKERS = 1024;

// Sorts, hash-set aggregates and eager group-bys split their work over several threads only from
// this many input rows, and only with more than one worker.
inline constexpr uint64_t PARALLEL_ROW_THRESHOLD = 262'144;

// Identifies one stored piece of one version of a file: device, inode, a locator and a span word
// that pick the piece, the file's size and its modification time in nanoseconds. A changed file
// never matches its old entries again; they age out.
struct CacheKey {
  uint64_t device;
  uint64_t inode;
  uint64_t locator;
  uint64_t span;
  uint64_t size;
  uint64_t mtime_ns;
  bool operator==(const CacheKey&) const = default;
};

// A least-recently-used cache of a fixed capacity, guarded by its own mutex: a hit moves the entry to
// the most recently used end; a new entry evicts the least recently used one when the cache is full.
// A loader that stops while the mutex is held poisons the cache: every later use stops too.
template <class Value, class Key = std::string>
class LruCache {
 public:
  explicit LruCache(uint64_t capacity) : capacity_(capacity) {}

  std::optional<Value> get(const Key& key) {
    std::lock_guard<std::mutex> guard(lock_);
    check_not_poisoned();
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == entries_.end()) return std::nullopt;
    std::rotate(found, found + 1, entries_.end());
    return entries_.back().second;
  }
  void put(Key key, Value value) {
    std::lock_guard<std::mutex> guard(lock_);
    check_not_poisoned();
    insert(std::move(key), std::move(value));
  }
  // The cached value of the key, or the loader's: `load` runs with the mutex held, so misses are
  // served one after another and no piece loads twice at once. A failed load (a result that is not
  // ok) is returned and leaves the cache as it was.
  template <class Load>
  auto lookup(const Key& key, Load&& load) -> decltype(load()) {
    std::lock_guard<std::mutex> guard(lock_);
    check_not_poisoned();
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != entries_.end()) {
      std::rotate(found, found + 1, entries_.end());
      return entries_.back().second;
    }
    decltype(load()) loaded = [&] {
      try {
        return load();
      } catch (...) {
        poisoned_ = true;
        throw;
      }
    }();
    if (loaded) insert(key, *loaded);
    return loaded;
  }
  // The keys from least to most recently used.
  std::vector<Key> keys() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Key> keys;
    for (const auto& entry : entries_) keys.push_back(entry.first);
    return keys;
  }
  uint64_t capacity() const noexcept { return capacity_; }

 private:
  void check_not_poisoned() const {
    if (poisoned_) stop_assert("cache mutex is not poisoned");
  }
  void insert(Key key, Value value) {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != entries_.end()) entries_.erase(found);
    if (entries_.size() >= capacity_) entries_.erase(entries_.begin());
    entries_.emplace_back(std::move(key), std::move(value));
  }

  std::mutex lock_;
  bool poisoned_ = false;
  std::vector<std::pair<Key, Value>> entries_;
  const uint64_t capacity_;
};

struct RuntimeRecord {
  explicit RuntimeRecord(WorkerPool& pool) : pool(pool) {}

  // The persistent pool; its maximum is the core count when the record was built.
  WorkerPool& pool;
  // The configured worker count; 0 means one worker per available core.
  std::atomic<uint64_t> workers{0};
  const uint64_t parallel_row_threshold = PARALLEL_ROW_THRESHOLD;
  // The memory budget in bytes; 0 means the budget worked out from the machine. Only tests set it.
  std::atomic<uint64_t> memory_budget{0};
  // The estimated bytes of the operator states that charge the budget as they grow (StateCharge).
  std::atomic<uint64_t> charged_bytes{0};
  // The most charged_bytes has reached since tests last read it (they read it through a hook).
  std::atomic<uint64_t> charged_peak{0};
  // Where spill files go; absent means the system's temporary directory. Nothing sets it: spill
  // directories follow TMPDIR (spill.h).
  std::mutex spill_dir_lock;
  std::optional<std::string> spill_dir;
  // Numbers spill directories: each new one takes the current value and adds 1.
  std::atomic<uint64_t> spill_counter{0};
  // The native file reader's caches, keyed as it chooses: dictionary columns, whole columns and
  // parsed block indexes.
  LruCache<CellRef, CacheKey> dict_column_cache{32};
  LruCache<CellRef, CacheKey> column_file_cache{256};
  LruCache<std::shared_ptr<const BlockIndex>, CacheKey> block_index_cache{64};
};

// The process's record, built on the first call; concurrent first callers wait for the builder.
RuntimeRecord& runtime();

// The number of cores in the calling thread's CPU affinity set, or 0 when it cannot be read.
uint64_t available_cores();

// Whether the processor runs 256-bit integer vector code (AVX2); asked once per process. Loops
// written for it are chosen at run time with this, and baseline code runs elsewhere.
bool cpu_has_avx2();

// Clones a function for processors with AVX2 beside the baseline build, the loader picking one:
// for loops the compiler vectorises better with 256-bit registers and 64-bit vector compares.
// Not under ThreadSanitizer, which instruments the clones' resolvers: the loader runs them before
// the sanitizer's runtime has started, and the process dies before main.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define TARVIK_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define TARVIK_AVX2_CLONES
#endif

// The worker count runs use: the configured count when it is not 0, else the available cores
// (asked afresh on every call), else 1. Always at least 1.
uint64_t effective_worker_count();

// The memory budget operators work to: the configured one when set, else the one worked out from
// the machine (detect_memory_limit_recent).
uint64_t memory_budget();

// Whether `count` values of `width` bytes each may be allocated: false when their bytes overflow
// or pass the memory budget. A buffer sized by the rows a column claims asks this first, so that a
// long Constant or Sequence read from a file ends in "memory budget exhausted", not in the
// allocator. Buffers under 16 MiB pass without reading the budget.
bool fits_memory_budget(uint64_t count, uint64_t width);
// The same question for code that cannot return an error: stops with "memory budget exhausted"
// when the buffer does not fit.
void charge_memory_budget(uint64_t count, uint64_t width);

// One growing operator state's share of the memory budget, held by the state's owner. set() moves
// the state's charge to its current estimated bytes and answers false when the states charged by
// the process then pass the budget, so that the operator ends in "memory budget exhausted" before
// the machine runs out; the charge is returned when the holder goes.
class StateCharge {
 public:
  StateCharge() = default;
  StateCharge(StateCharge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  StateCharge& operator=(StateCharge&& other) noexcept;
  StateCharge(const StateCharge&) = delete;
  ~StateCharge() { set(0); }

  bool set(uint64_t bytes) noexcept;
  // set() for a state measured at every batch: the charge moves only once the bytes have grown
  // past it by an eighth (and at least 64 KiB) or have fallen below it, so that a batch's push
  // seldom reads the budget, whose working-out reads the control-group files.
  bool grow_to(uint64_t bytes) noexcept {
    constexpr uint64_t MIN_STEP = uint64_t{64} << 10;
    if (bytes >= bytes_ && bytes - bytes_ < std::max(bytes_ / 8, MIN_STEP)) return true;
    return set(bytes);
  }
  // Moves the charge as set() does without asking the budget: for a state past the point where
  // its operator could act on the answer, whose charge only shows what it holds. Cheap enough to
  // call as often as the state grows, as it reads no control-group file.
  void record(uint64_t bytes) noexcept { static_cast<void>(move_to(bytes)); }
  uint64_t bytes() const noexcept { return bytes_; }

 private:
  // Moves the charge to `bytes` and returns the process's charged total after the move.
  uint64_t move_to(uint64_t bytes) noexcept;

  uint64_t bytes_ = 0;
};

// Lowers memory_budget() to `bytes` on the calling thread while it lives (a cap already in force
// stays if it is lower): an operator that runs pieces of work at once on several threads gives each
// its share, so that what the pieces hold together stays within the budget.
class MemoryBudgetCap {
 public:
  explicit MemoryBudgetCap(uint64_t bytes) noexcept;
  ~MemoryBudgetCap();
  MemoryBudgetCap(const MemoryBudgetCap&) = delete;
  MemoryBudgetCap& operator=(const MemoryBudgetCap&) = delete;

 private:
  uint64_t previous_;
};

// Gives back to the system the freed blocks that every pooled worker, the calling thread and the
// process-wide reserve keep for reuse, and the C heap's free pages: for a query that failed under
// the memory budget, whose workers would otherwise hold what its states freed until their next run.
void release_worker_block_caches() noexcept;

// The number of the next spill file (the counter's value before it is advanced).
uint64_t next_spill_number();

// Configures the worker count (0 restores one per available core).
void set_workers(uint64_t count);

}  // namespace tarvik
