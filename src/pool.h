// The process-wide worker pool and the parallel runs that execute on it. Pipeline runs of the
// driver and the parallel steps of operators call run_pool_tasks; the runtime record (runtime.h)
// owns the one pool. Scoped threads (exec/parallel.h) share its thread start-up and cell hand-back.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "blockpool.h"
#include "error.h"

namespace tarvik {

// Every engine thread, pooled or scoped, runs on a stack of this size.
inline constexpr size_t THREAD_STACK_BYTES = size_t{2} << 20;
inline constexpr const char* WORKER_THREAD_NAME = "tarvik-worker";
// Stop texts; the spawn texts are followed by ": " and the system's error.
inline constexpr const char* WORKER_SPAWN_FAILED = "worker thread spawn";
inline constexpr const char* THREAD_SPAWN_FAILED = "failed to spawn thread";
inline constexpr const char* POISONED_LOCK = "poisoned lock: ";

// Starts a joinable thread on a THREAD_STACK_BYTES stack running entry(argument). Returns 0 or
// the system's error number; on failure entry never runs.
int start_thread(pthread_t* handle, void* (*entry)(void*), void* argument);

// Stops with `what`, ": " and the system's error for `error`, in the text every OS error of the
// engine shows ("Resource temporarily unavailable (os error 11)").
[[noreturn]] void stop_thread_start_failed(const char* what, int error);

// Test seam for the failure paths of thread start-up: after `successes` more successful starts,
// the next start fails with `error` (once). A negative `successes` disarms it.
void fail_thread_start_after(int64_t successes, int error);

// Test seam for the helping path of a run: the submitting thread's next attempt to take a queued
// entry first poisons the queue lock of its pool, as an exception escaping while the lock was held
// would. Fires once.
void poison_queue_at_next_help();

// A mutex that remembers an exception escaping while it was held. Such an escape may have left
// the guarded data half-updated, so every later lock stops instead of trusting it.
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) = default;
    ~Guard();
    // For waiting on a condition variable paired with this mutex.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  explicit PoisonMutex(const char* name) : name_(name) {}
  // Locks, or stops with POISONED_LOCK and the lock's name (leaving it unlocked) when poisoned.
  Guard lock();
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  const char* name_;
};

// A non-owning reference to a task callable taking a task index. The callable lives in the
// submitting frame, which outlives every call because run_pool_tasks does not return before
// the last task has finished.
class TaskRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TaskRef> && std::is_invocable_v<F&, uint64_t>)
  TaskRef(F&& task)  // NOLINT: implicit on purpose, like a function reference
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(task)))),
        call_([](void* object, uint64_t index) {
          (*static_cast<std::remove_reference_t<F>*>(object))(index);
        }) {}
  void operator()(uint64_t index) const { call_(object_, index); }

 private:
  void* object_;
  void (*call_)(void*, uint64_t);
};

// The shared state of one run of run_pool_tasks, referenced by the submitter and by each of the
// run's queue entries.
struct JobState {
  JobState(TaskRef task_function, uint64_t task_count) : task(task_function), pending(task_count) {}
  TaskRef task;
  // Tasks not yet finished; a task that stopped counts as finished.
  std::atomic<uint64_t> pending;
  std::mutex stop_lock;
  // The first stop any task raised, in time order.
  std::exception_ptr stop_payload;
  std::mutex done_lock;
  std::condition_variable done;
};

// One queue entry: a task index of one run.
struct PoolJob {
  std::shared_ptr<JobState> job;
  uint64_t index = 0;
};

class WorkerPool;

// Body of every worker thread: takes entries in queue order and runs them, forever.
[[noreturn]] void pool_worker_main(WorkerPool& pool);

class WorkerPool {
 public:
  // `maximum` caps the threads the pool ever starts (at least 1).
  explicit WorkerPool(uint64_t maximum);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Makes sure at least min(count, maximum) workers have been started. Stops with
  // WORKER_SPAWN_FAILED when a thread cannot be created; the attempt stays counted.
  void ensure_workers(uint64_t count);
  // Queues (job, 1) .. (job, task_count - 1) in order under one lock hold, then wakes every idle
  // worker once. Requires task_count >= 2.
  void push_jobs(const std::shared_ptr<JobState>& job, uint64_t task_count);
  // Takes the front entry, of any run, or nothing when the queue is empty.
  std::optional<PoolJob> pop_job();
  // Takes the first entry of `job`'s run, or nothing when none is queued.
  std::optional<PoolJob> pop_job_of(const JobState* job);

  uint64_t spawned() const { return spawned_.load(std::memory_order_acquire); }
  uint64_t maximum() const { return maximum_; }
  // The queue's lock; exposed so that its poisoning can be exercised.
  PoisonMutex& queue_lock() { return queue_lock_; }

 private:
  friend void pool_worker_main(WorkerPool& pool);

  // FIFO ring of entries. Nothing here throws while the queue lock is held: growth that runs
  // out of memory ends the process.
  struct JobRing {
    BlockVector<PoolJob> storage;  // its size is the ring's capacity
    uint64_t front = 0;
    uint64_t length = 0;
    void push_back(PoolJob entry) noexcept;
    PoolJob pop_front() noexcept;
    // The first entry of `job`'s run, taken out with the others kept in order.
    std::optional<PoolJob> take_first_of(const JobState* job) noexcept;
  };

  PoisonMutex queue_lock_{"pool queue"};
  JobRing queue_;
  std::atomic<uint64_t> spawned_{0};
  const uint64_t maximum_;
  std::condition_variable work_available_;
};

// Runs task `index` of a run and does the run's accounting: the task's exception, if any, is
// kept when it is the run's first; the last task to finish wakes the submitter. Never throws.
void run_pool_job(JobState& job, uint64_t index) noexcept;

// Hands the cell headers that the calling thread's work recycled back to its allocator cache,
// so that a long-lived thread does not hoard them.
void release_thread_cells() noexcept;

// Runs task(0) .. task(task_count - 1), each exactly once, on the runtime's pool, and returns
// when all have finished. The calling thread runs task 0 and helps with queued entries while it
// waits: of any run, or only of this one when it is itself running a task of a run. Requires
// task_count >= 2. The first exception a task raised, in time order, is raised again here after
// every task has finished; later ones are dropped.
void run_pool_tasks(uint64_t task_count, TaskRef task);
// The same on a given pool.
void run_pool_tasks(WorkerPool& pool, uint64_t task_count, TaskRef task);

// The two runs of the single-key group-by fast path. The count phase has one task per worker and
// is only taken with two or more. The chunk phase has min(chunks, workers) tasks: none runs
// nothing, one runs on the calling thread, more go through run_pool_tasks.
void run_pool_tasks_count_phase(uint64_t task_count, TaskRef task);
void run_pool_tasks_chunk_phase(uint64_t task_count, TaskRef task);

// --- Pipeline runs -------------------------------------------------------------------------------

// Stop text for a pipeline task that ended without writing its result slot.
inline constexpr const char* SLOT_NOT_WRITTEN = "every slot writes its result";

// The result of one task of a pipeline run: empty until the task, as its last step, stores its
// value (the sink state or batches it built) or its error. Each task writes only its own slot.
template <class Value>
class ResultSlot {
 public:
  void store(Result<Value> result) {
    PoisonMutex::Guard guard = lock_.lock();
    content_.emplace(std::move(result));
  }

  // Read by the submitter once every task has finished; the run's end orders the writes before.
  bool poisoned() const { return lock_.poisoned(); }
  std::optional<Result<Value>>& content() { return content_; }

 private:
  PoisonMutex lock_{"result slot"};
  std::optional<Result<Value>> content_;
};

// How a pipeline run hands the source's morsels to its tasks.
enum class MorselDivision : uint8_t {
  StaticRuns,  // task i reads one fixed contiguous run of morsels, in order
  Claiming,    // tasks claim the next unclaimed morsel from a shared counter
};

// Morsels [start, end) of one task of a static division.
struct MorselRun {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const MorselRun&) const = default;
};

// How the morsels of one pipeline run are shared out among its tasks: fixed contiguous runs, or
// claims on one counter. Read-only for the tasks but for the claim counter.
class MorselShare {
 public:
  // `keep_map` holds one byte per morsel (1 = read it), or nothing when pruning keeps them all.
  MorselShare(MorselDivision division, uint64_t morsel_count, BlockVector<uint8_t> keep_map, uint64_t task_count);

  // The next morsel of task `task`, or nothing once its share is read. `cursor` belongs to the
  // task and starts at 0.
  std::optional<uint64_t> next_morsel(uint64_t task, uint64_t& cursor);
  // False for a morsel that pruning removed; the task counts it as done without reading it.
  bool keeps(uint64_t morsel) const { return keep_map_.empty() || keep_map_[morsel] == 1; }

  MorselDivision division() const { return division_; }
  uint64_t morsel_count() const { return morsel_count_; }
  uint64_t task_count() const { return task_count_; }
  // Static division: run i of task i, consecutive from morsel 0 with the sizes of split_evenly.
  const BlockVector<MorselRun>& morsel_runs() const { return morsel_runs_; }

 private:
  const MorselDivision division_;
  const uint64_t morsel_count_;
  const uint64_t task_count_;
  const BlockVector<MorselRun> morsel_runs_;
  const BlockVector<uint8_t> keep_map_;
  std::atomic<uint64_t> claim_counter_{0};
};

// What a pipeline run shares with its tasks besides the sink's own configuration, the segment,
// the source and the query context, which the task closure carries: the morsel share and one
// result slot per task.
template <class Value>
struct PipelineTasks : MorselShare {
  PipelineTasks(MorselDivision division, uint64_t morsel_count, BlockVector<uint8_t> keep_map, uint64_t tasks)
      : MorselShare(division, morsel_count, std::move(keep_map), tasks), slots(tasks) {}

  ResultSlot<Value>& slot(uint64_t task) { return slots[task]; }

  BlockVector<ResultSlot<Value>> slots;
};

// The values of every task's slot in task order, or the first error in task order (whichever task
// failed first in time). A poisoned or unwritten slot stops.
template <class Value>
Result<BlockVector<Value>> take_slot_values(PipelineTasks<Value>& tasks) {
  BlockVector<Value> values;
  values.reserve(tasks.slots.size());
  for (uint64_t index = 0; index < tasks.slots.size(); ++index) {
    ResultSlot<Value>& slot = tasks.slot(index);
    if (slot.poisoned()) stop(std::string(POISONED_LOCK) + "result slot");
    if (!slot.content()) stop_unreachable(SLOT_NOT_WRITTEN);
    Result<Value>& content = *slot.content();
    if (!content.ok()) return std::move(content).error();
    values.push_back(std::move(content).value());
  }
  return values;
}

// Runs one pipeline segment into a sink: min(workers, max(morsel_count, 1)) tasks of
// task(tasks, index), the single task of a one-task run on the calling thread, the others through
// run_pool_tasks. `keep_map` holds one byte per morsel from pruning, or nothing. Then the slots
// are read in task order: the first error decides the run and the finish step is skipped;
// otherwise finish gets the values in task order and its result is the run's. A stop in a task
// is raised again here and no slot is read.
template <class Value, class Task, class Finish>
auto run_pipeline_tasks(uint64_t morsel_count, BlockVector<uint8_t> keep_map, MorselDivision division,
                        uint64_t workers, const Task& task, const Finish& finish)
    -> std::invoke_result_t<const Finish&, BlockVector<Value>> {
  using Outcome = std::invoke_result_t<const Finish&, BlockVector<Value>>;
  const uint64_t task_count = std::min(std::max<uint64_t>(workers, 1), std::max<uint64_t>(morsel_count, 1));
  PipelineTasks<Value> tasks(division, morsel_count, std::move(keep_map), task_count);
  auto run_task = [&](uint64_t index) { task(tasks, index); };
  if (task_count == 1) {
    run_task(0);
  } else {
    run_pool_tasks(task_count, run_task);
  }
  Result<BlockVector<Value>> values = take_slot_values(tasks);
  if (!values) return Outcome(std::move(values).error());
  return finish(std::move(values).value());
}


// --- Parallel string-view conversion ----------------------------------------------------------------

struct Cell;
struct StrViews;
struct StrViewsRun;

// The smallest Directory (in rows) whose views are built on the pool: 1,024 full blocks, below
// which the pool's start-up and the second copy cost more than the conversion saves.
inline constexpr uint64_t STR_VIEWS_PARALLEL_MIN_LANES = uint64_t{1} << 21;
// Stop text of a conversion task that ended without storing its buffer.
inline constexpr const char* STR_VIEWS_SLOT_BUILT = "slot built";

// The views of a whole Str column, one per row in row order, with the keep entries they need; the
// column is only read. A Directory of at least STR_VIEWS_PARALLEL_MIN_LANES rows and two children
// is converted by min(children, workers) pool tasks when two workers are configured: each converts
// a contiguous run of children, then copies its rows into its range of the combined buffer.
StrViews build_str_views_parallel(const Cell* column);

// The smallest Directory whose stored Views blocks build_stored_views_parallel fills on the pool.
inline constexpr uint64_t STORED_VIEWS_FILL_MIN_LANES = uint64_t{1} << 16;

// build_str_views_parallel for a column whose views are waited for by every worker, as a join's
// whole-column gather source is: a Directory of STORED_VIEWS_FILL_MIN_LANES rows or more (and
// fewer than STR_VIEWS_PARALLEL_MIN_LANES) whose children are all Views blocks is filled by
// min(children, workers) pool tasks when two workers are configured, each writing the views of a
// contiguous run of children straight into their rows of one buffer. The same views, validity
// and keep entries as the serial conversion.
StrViews build_stored_views_parallel(const Cell* column);

// How many pool tasks build_str_views_parallel gives the column: min(children, workers) for a
// Directory that goes parallel, else 0 (converted on the calling thread).
uint64_t str_views_parallel_tasks(const Cell* column);
// The contiguous child runs of a parallel conversion of `children` children by `tasks` tasks.
BlockVector<StrViewsRun> plan_str_views_runs(uint64_t children, uint64_t tasks);

}  // namespace tarvik
