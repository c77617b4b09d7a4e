#include "runtime.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "blockpool.h"
#include "budget.h"
#include "pool.h"

namespace tarvik {

namespace {

RuntimeRecord* build_runtime_record() {
  uint64_t cores = available_cores();
  // Deliberately never deleted: detached workers keep using the pool until the process ends.
  WorkerPool* pool = new WorkerPool(cores == 0 ? 1 : cores);
  return new RuntimeRecord(*pool);
}

}  // namespace

RuntimeRecord& runtime() {
  static RuntimeRecord* const record = build_runtime_record();
  return *record;
}

uint64_t available_cores() {
  // The fixed-size set covers 1024 CPUs; larger machines need a bigger dynamic set, which the
  // kernel asks for with EINVAL.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    int status = sched_getaffinity(0, bytes, set);
    int count = status == 0 ? CPU_COUNT_S(bytes, set) : 0;
    int error = errno;
    CPU_FREE(set);
    if (status == 0) return static_cast<uint64_t>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return supported;
#else
  return false;
#endif
}

uint64_t effective_worker_count() {
  uint64_t configured = runtime().workers.load(std::memory_order_relaxed);
  if (configured != 0) return configured;
  return std::max<uint64_t>(available_cores(), 1);
}

namespace {

// The calling thread's cap on the budget (MemoryBudgetCap); 0 when there is none.
thread_local uint64_t thread_budget_cap = 0;

// Keeps the block caches' bounds in step with the budget: they are worked out again whenever a
// budget other than the last one is read.
void bound_block_caches(uint64_t budget) noexcept {
  static std::atomic<uint64_t> bounded_for{0};
  if (bounded_for.load(std::memory_order_relaxed) == budget) return;
  if (bounded_for.exchange(budget, std::memory_order_relaxed) == budget) return;
  set_block_cache_budget(budget, runtime().pool.maximum() + 1);
}

}  // namespace

uint64_t memory_budget() {
  const uint64_t configured = runtime().memory_budget.load(std::memory_order_relaxed);
  const uint64_t budget = configured != 0 ? configured : detect_memory_limit_recent();
  bound_block_caches(budget);
  return thread_budget_cap != 0 ? std::min(budget, thread_budget_cap) : budget;
}

MemoryBudgetCap::MemoryBudgetCap(uint64_t bytes) noexcept : previous_(thread_budget_cap) {
  const uint64_t cap = std::max<uint64_t>(bytes, 1);
  thread_budget_cap = previous_ != 0 ? std::min(previous_, cap) : cap;
}

MemoryBudgetCap::~MemoryBudgetCap() { thread_budget_cap = previous_; }

bool fits_memory_budget(uint64_t count, uint64_t width) {
  constexpr uint64_t CHECK_FROM_BYTES = uint64_t{16} << 20;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, width, &bytes)) return false;
  return bytes < CHECK_FROM_BYTES || bytes <= memory_budget();
}

void charge_memory_budget(uint64_t count, uint64_t width) {
  if (!fits_memory_budget(count, width)) stop_memory_budget();
}

StateCharge& StateCharge::operator=(StateCharge&& other) noexcept {
  if (this != &other) {
    set(0);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool StateCharge::set(uint64_t bytes) noexcept {
  const uint64_t total = move_to(bytes);
  return bytes == 0 || total <= memory_budget();
}

uint64_t StateCharge::move_to(uint64_t bytes) noexcept {
  std::atomic<uint64_t>& charged = runtime().charged_bytes;
  const uint64_t total = bytes >= bytes_ ? charged.fetch_add(bytes - bytes_, std::memory_order_relaxed) + (bytes - bytes_)
                                         : charged.fetch_sub(bytes_ - bytes, std::memory_order_relaxed) - (bytes_ - bytes);
  bytes_ = bytes;
  std::atomic<uint64_t>& peak = runtime().charged_peak;
  for (uint64_t seen = peak.load(std::memory_order_relaxed);
       total > seen && !peak.compare_exchange_weak(seen, total, std::memory_order_relaxed);) {
  }
  return total;
}

void release_worker_block_caches() noexcept {
  WorkerPool& pool = runtime().pool;
  // Every worker that misses the run below (asleep past its short wait, or busy with another query)
  // empties its cache before its next task.
  request_block_cache_drain();
  const uint64_t tasks = pool.spawned() + 1;
  if (tasks >= 2) {
    // Each task holds its thread until every task has started, so that no thread runs two and each
    // worker empties its own cache at once; the wait is short, so that workers busy with another run
    // do not hold this one up.
    constexpr auto MOST_WAIT = std::chrono::milliseconds(20);
    std::atomic<uint64_t> started{0};
    const auto until = std::chrono::steady_clock::now() + MOST_WAIT;
    try {
      run_pool_tasks(pool, tasks, [&](uint64_t) {
        drain_block_cache_if_asked();
        started.fetch_add(1, std::memory_order_acq_rel);
        while (started.load(std::memory_order_acquire) < tasks && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      });
    } catch (...) {
      // A pool that cannot take the run leaves its workers' caches to their next task.
    }
    // What the run itself freed on a worker after its own drain (the last task's job state) goes
    // at that worker's next task too.
    request_block_cache_drain();
  }
  trim_block_caches();
}

uint64_t next_spill_number() { return runtime().spill_counter.fetch_add(1, std::memory_order_relaxed); }

void set_workers(uint64_t count) {
  runtime().workers.store(count, std::memory_order_relaxed);
}

}  // namespace tarvik
