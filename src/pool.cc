#include "pool.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/parallel.h"
#include "runtime.h"
#include "strleaf.h"
#include "strviews.h"

namespace tarvik {

namespace {

std::atomic<int64_t> thread_start_failure_countdown{-1};
std::atomic<int> thread_start_failure_error{0};
std::atomic<uint64_t> started_threads{0};

// Consumes one step of the armed test seam; returns the error to fail with, or 0.
int injected_start_failure() {
  int64_t remaining = thread_start_failure_countdown.load(std::memory_order_acquire);
  while (remaining >= 0) {
    if (thread_start_failure_countdown.compare_exchange_weak(remaining, remaining - 1,
                                                              std::memory_order_acq_rel)) {
      return remaining == 0 ? thread_start_failure_error.load(std::memory_order_relaxed) : 0;
    }
  }
  return 0;
}

void* worker_entry(void* argument) {
  WorkerPool& pool = *static_cast<WorkerPool*>(argument);
  try {
    pool_worker_main(pool);
  } catch (...) {
    // Only a poisoned queue lock ends a worker; the threads waiting for runs keep helping.
  }
  return nullptr;
}

}  // namespace

int start_thread(pthread_t* handle, void* (*entry)(void*), void* argument) {
  if (int error = injected_start_failure()) return error;
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return error;
  int error = pthread_attr_setstacksize(&attributes, THREAD_STACK_BYTES);
  if (error == 0) error = pthread_create(handle, &attributes, entry, argument);
  pthread_attr_destroy(&attributes);
  if (error == 0) started_threads.fetch_add(1, std::memory_order_relaxed);
  return error;
}

uint64_t started_thread_count() noexcept { return started_threads.load(std::memory_order_relaxed); }

void stop_thread_start_failed(const char* what, int error) {
  stop(std::string(what) + ": " + IoError::from_os_error(error).to_string());
}

namespace {

std::atomic<bool> help_poison_armed{false};

// Poisons `mutex` the way a real failure would: an exception leaves while it is held.
void poison_by_escape(PoisonMutex& mutex) {
  try {
    PoisonMutex::Guard guard = mutex.lock();
    throw std::runtime_error("injected while the lock is held");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

void poison_queue_at_next_help() { help_poison_armed.store(true, std::memory_order_release); }

void fail_thread_start_after(int64_t successes, int error) {
  thread_start_failure_error.store(error, std::memory_order_relaxed);
  thread_start_failure_countdown.store(successes < 0 ? -1 : successes, std::memory_order_release);
}

PoisonMutex::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
    owner_->poisoned_.store(true, std::memory_order_release);
  }
}

PoisonMutex::Guard PoisonMutex::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_.load(std::memory_order_acquire)) {
    lock.unlock();
    stop(std::string(POISONED_LOCK) + name_);
  }
  return Guard(*this, std::move(lock));
}

void WorkerPool::JobRing::push_back(PoolJob entry) noexcept {
  uint64_t capacity = storage.size();
  if (length == capacity) {
    // Doubling keeps pushes amortised O(1); the entries move over in FIFO order so that the new
    // ring starts at index 0. The block allocator aborts rather than throw when memory runs out.
    BlockVector<PoolJob> grown(std::max<uint64_t>(capacity * 2, 16));
    for (uint64_t i = 0; i < length; ++i) grown[i] = std::move(storage[(front + i) % capacity]);
    storage.swap(grown);
    capacity = storage.size();
    front = 0;
  }
  storage[(front + length) % capacity] = std::move(entry);
  ++length;
}

PoolJob WorkerPool::JobRing::pop_front() noexcept {
  PoolJob entry = std::move(storage[front]);
  front = front + 1 == storage.size() ? 0 : front + 1;
  --length;
  return entry;
}

std::optional<PoolJob> WorkerPool::JobRing::take_first_of(const JobState* job) noexcept {
  const uint64_t capacity = storage.size();
  for (uint64_t offset = 0; offset < length; ++offset) {
    if (storage[(front + offset) % capacity].job.get() != job) continue;
    // The entries before it move up one place, keeping their order, and the front is taken.
    PoolJob found = std::move(storage[(front + offset) % capacity]);
    for (uint64_t at = offset; at > 0; --at) storage[(front + at) % capacity] = std::move(storage[(front + at - 1) % capacity]);
    storage[front] = std::move(found);
    return pop_front();
  }
  return std::nullopt;
}

WorkerPool::WorkerPool(uint64_t maximum) : maximum_(std::max<uint64_t>(maximum, 1)) {}

void WorkerPool::ensure_workers(uint64_t count) {
  uint64_t target = std::min(count, maximum_);
  uint64_t initial = spawned_.load(std::memory_order_acquire);
  if (initial >= target) return;
  for (uint64_t attempt = 0; attempt < target - initial; ++attempt) {
    // Raising the count before starting the thread keeps concurrent callers, together, within
    // the target.
    uint64_t seen = spawned_.load(std::memory_order_acquire);
    do {
      if (seen >= target) return;
    } while (!spawned_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
    pthread_t handle;
    if (int error = start_thread(&handle, worker_entry, this)) {
      stop_thread_start_failed(WORKER_SPAWN_FAILED, error);
    }
    // Named through the handle before this call returns, so the name is in place as soon as
    // the pool reports the thread; the thread never ends, so the handle stays valid.
    pthread_setname_np(handle, WORKER_THREAD_NAME);
    pthread_detach(handle);
  }
}

void WorkerPool::push_jobs(const std::shared_ptr<JobState>& job, uint64_t task_count) {
  TARVIK_ASSERT(task_count >= 2);
  {
    PoisonMutex::Guard guard = queue_lock_.lock();
    for (uint64_t index = 1; index < task_count; ++index) queue_.push_back(PoolJob{job, index});
  }
  work_available_.notify_all();
}

std::optional<PoolJob> WorkerPool::pop_job() {
  PoisonMutex::Guard guard = queue_lock_.lock();
  if (queue_.length == 0) return std::nullopt;
  return queue_.pop_front();
}

std::optional<PoolJob> WorkerPool::pop_job_of(const JobState* job) {
  PoisonMutex::Guard guard = queue_lock_.lock();
  return queue_.take_first_of(job);
}

namespace {

// The tasks of runs that the calling thread is running, one inside another.
thread_local uint64_t tasks_on_this_thread = 0;

}  // namespace

void run_pool_job(JobState& job, uint64_t index) noexcept {
  std::exception_ptr stopped;
  ++tasks_on_this_thread;
  try {
    job.task(index);
  } catch (...) {
    // Every exception is carried back, not only stops: one escaping a worker would end it and
    // leave the run waiting forever, and one escaping task 0 would unwind the submitter's frame
    // under running tasks.
    stopped = std::current_exception();
  }
  --tasks_on_this_thread;
  if (stopped) {
    std::lock_guard<std::mutex> guard(job.stop_lock);
    if (!job.stop_payload) job.stop_payload = std::move(stopped);
  }
  // The stop is stored before the count drops, so a submitter that sees 0 finds every stop.
  if (job.pending.fetch_sub(1, std::memory_order_seq_cst) == 1) {
    std::lock_guard<std::mutex> guard(job.done_lock);
    job.done.notify_all();
  }
}

void pool_worker_main(WorkerPool& pool) {
  for (;;) {
    PoolJob entry;
    {
      PoisonMutex::Guard guard = pool.queue_lock_.lock();
      pool.work_available_.wait(guard.native(), [&] { return pool.queue_.length != 0; });
      entry = pool.queue_.pop_front();
    }
    drain_block_cache_if_asked();
    run_pool_job(*entry.job, entry.index);
    release_thread_cells();
  }
}

void release_thread_cells() noexcept { drain_cell_free_list(); }

void run_pool_tasks(uint64_t task_count, TaskRef task) {
  run_pool_tasks(runtime().pool, task_count, task);
}

void run_pool_tasks_count_phase(uint64_t task_count, TaskRef task) { run_pool_tasks(task_count, task); }

void run_pool_tasks_chunk_phase(uint64_t task_count, TaskRef task) {
  if (task_count == 0) return;
  if (task_count == 1) {
    task(0);
    return;
  }
  run_pool_tasks(task_count, task);
}

void run_pool_tasks(WorkerPool& pool, uint64_t task_count, TaskRef task) {
  TARVIK_ASSERT(task_count >= 2);
  pool.ensure_workers(task_count - 1);
  // From the block allocator, whose failure ends the process naming the size, as for the queue.
  auto job = std::allocate_shared<JobState>(BlockAllocator<JobState>(), task, task_count);
  // A thread inside a task of another run helps only with this run's entries: an entry of the
  // run whose task it is inside, or of any other, would start on top of that task, which may hold
  // a lock the entry takes or thread-local state the entry overwrites.
  const bool inside_task = tasks_on_this_thread != 0;
  pool.push_jobs(job, task_count);
  run_pool_job(*job, 0);

  // From here on nothing may leave this frame before pending reaches 0: queued and running
  // tasks still use the task callable that lives in the caller's frame. A failure to take an
  // entry (a poisoned queue) is therefore only recorded, and the thread goes on waiting without
  // helping.
  std::exception_ptr helping_failure;
  while (job->pending.load(std::memory_order_seq_cst) != 0) {
    if (!helping_failure) {
      try {
        if (help_poison_armed.exchange(false, std::memory_order_acq_rel)) poison_by_escape(pool.queue_lock());
        if (std::optional<PoolJob> entry = inside_task ? pool.pop_job_of(job.get()) : pool.pop_job()) {
          run_pool_job(*entry->job, entry->index);
          release_thread_cells();
          entry.reset();
          continue;
        }
      } catch (...) {
        helping_failure = std::current_exception();
      }
    }
    std::unique_lock<std::mutex> lock(job->done_lock);
    // New entries wake the workers, not this run's done condition, hence the timeout.
    if (job->pending.load(std::memory_order_seq_cst) != 0) {
      job->done.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  std::exception_ptr stopped;
  {
    std::lock_guard<std::mutex> guard(job->stop_lock);
    stopped = std::move(job->stop_payload);
  }
  if (stopped) std::rethrow_exception(stopped);
  if (helping_failure) std::rethrow_exception(helping_failure);
}

namespace {

// Consecutive [start, end) runs of `count` items, one per task, sized by split_evenly.
template <class Run>
BlockVector<Run> even_runs(uint64_t count, uint64_t task_count) {
  BlockVector<Run> runs;
  uint64_t start = 0;
  for (uint64_t size : split_evenly(count, task_count)) {
    runs.push_back(Run{start, start + size});
    start += size;
  }
  return runs;
}

}  // namespace

MorselShare::MorselShare(MorselDivision division, uint64_t morsel_count, BlockVector<uint8_t> keep_map,
                         uint64_t task_count)
    : division_(division),
      morsel_count_(morsel_count),
      task_count_(task_count),
      morsel_runs_(division == MorselDivision::StaticRuns ? even_runs<MorselRun>(morsel_count, task_count)
                                                          : BlockVector<MorselRun>()),
      keep_map_(std::move(keep_map)) {
  TARVIK_ASSERT(keep_map_.empty() || keep_map_.size() == morsel_count_);
}

std::optional<uint64_t> MorselShare::next_morsel(uint64_t task, uint64_t& cursor) {
  if (division_ == MorselDivision::Claiming) return claim_item(claim_counter_, morsel_count_);
  // A task past the last run (only with no morsels at all) has nothing to read.
  if (task >= morsel_runs_.size()) return std::nullopt;
  uint64_t morsel = morsel_runs_[task].start + cursor;
  if (morsel >= morsel_runs_[task].end) return std::nullopt;
  ++cursor;
  return morsel;
}

// --- Parallel string-view conversion ----------------------------------------------------------------

BlockVector<StrViewsRun> plan_str_views_runs(uint64_t children, uint64_t tasks) {
  return even_runs<StrViewsRun>(children, tasks);
}

namespace {

// Runs task(0) .. task(count - 1): on the calling thread alone for one task, else on the pool.
template <class Task>
void run_str_views_phase(uint64_t count, Task& task) {
  if (count == 1) {
    task(0);
  } else {
    run_pool_tasks(count, task);
  }
}

StrViews convert_directory_parallel(std::span<Cell* const> children, uint64_t rows, uint64_t tasks) {
  StrViewsConvertState convert{children, plan_str_views_runs(children.size(), tasks), BlockVector<StrViewsSlot>(tasks)};
  auto convert_task = [&](uint64_t task) { run_str_views_job(convert, task); };
  run_str_views_phase(tasks, convert_task);

  BlockVector<StrViews> buffers;
  BlockVector<uint64_t> starts;
  buffers.reserve(tasks);
  starts.reserve(tasks);
  uint64_t next_start = 0;
  for (StrViewsSlot& slot : convert.slots) {
    if (slot.lock.poisoned()) stop(std::string(POISONED_LOCK) + "str views slot");
    if (!slot.content) stop(STR_VIEWS_SLOT_BUILT);
    starts.push_back(next_start);
    next_start += slot.content->rows();
    buffers.push_back(std::move(*slot.content));
  }
  // A Directory's rows are its children's rows (split_vector_blocks holds every column to it);
  // otherwise some rows of the combined buffer would stay unwritten.
  if (next_start != rows) stop_assert_eq(next_start, rows);

  StrViews combined = alloc_str_views(rows);
  combined.views.resize(rows);
  combined.validity.resize(rows);
  StrViewsCopyState copy{buffers, starts, combined.views.data(), combined.validity.data(), rows};
  auto copy_task = [&](uint64_t task) { copy_str_views_job(copy, task); };
  run_str_views_phase(tasks, copy_task);

  for (StrViews& buffer : buffers) {
    combined.keep.insert(combined.keep.end(), std::make_move_iterator(buffer.keep.begin()),
                         std::make_move_iterator(buffer.keep.end()));
    buffer.keep.clear();
  }
  return combined;
}

}  // namespace

uint64_t str_views_parallel_tasks(const Cell* column) {
  if (column->lanes < STR_VIEWS_PARALLEL_MIN_LANES) return 0;
  if (encoding_from_byte(static_cast<uint8_t>(column->encoding)) != Encoding::Directory) return 0;
  const uint64_t children = directory_children(column).size();
  const uint64_t workers = effective_worker_count();
  if (children < 2 || workers < 2) return 0;
  return std::min(children, workers);
}

StrViews build_stored_views_parallel(const Cell* column) {
  const uint64_t rows = column->lanes;
  if (rows < STORED_VIEWS_FILL_MIN_LANES || rows >= STR_VIEWS_PARALLEL_MIN_LANES ||
      encoding_from_byte(static_cast<uint8_t>(column->encoding)) != Encoding::Directory) {
    return build_str_views_parallel(column);
  }
  const std::span<Cell* const> children = directory_children(column);
  const uint64_t workers = effective_worker_count();
  const bool all_views = std::all_of(children.begin(), children.end(), [](const Cell* child) {
    return encoding_from_byte(static_cast<uint8_t>(child->encoding)) == Encoding::Views;
  });
  if (children.size() < 2 || workers < 2 || !all_views) return build_str_views_parallel(column);
  BlockVector<uint64_t> starts(children.size() + 1, 0);
  for (size_t index = 0; index < children.size(); ++index) {
    starts[index + 1] = starts[index] + children[index]->lanes;
  }
  if (starts.back() != rows) stop_assert_eq(starts.back(), rows);
  // Null rows keep the zero view and validity 0 that the buffer starts with.
  StrViews result = alloc_str_views(rows);
  result.views.resize(rows);
  result.validity.resize(rows);
  const BlockVector<StrViewsRun> runs =
      plan_str_views_runs(children.size(), std::min<uint64_t>(children.size(), workers));
  auto fill_task = [&](uint64_t task) {
    for (uint64_t index = runs[task].start; index < runs[task].end; ++index) {
      const uint64_t first = starts[index];
      write_stored_views(children[index], result.views.data() + first, result.validity.data() + first);
    }
  };
  run_str_views_phase(runs.size(), fill_task);
  for (const Cell* child : children) result.keep_cell(child);
  return result;
}

StrViews build_str_views_parallel(const Cell* column) {
  const uint64_t rows = column->lanes;
  if (rows == 0) return alloc_str_views(0);
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(column->encoding));
  if (encoding == Encoding::Directory) {
    const std::span<Cell* const> children = directory_children(column);
    if (const uint64_t tasks = str_views_parallel_tasks(column)) return convert_directory_parallel(children, rows, tasks);
    StrViews result = alloc_str_views(rows);
    for (const Cell* child : children) leaf_str_visit_fill_views(result, child);
    return result;
  }
  StrViews result = alloc_str_views(rows);
  // A Constant of any length repeats one view; any other cell of at most a block is one leaf.
  if (encoding == Encoding::Constant || rows <= BLOCK_LANES) {
    leaf_str_visit_fill_views(result, column);
    return result;
  }
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  BlockVector<uint8_t> scratch;
  for (const Block& block : blocks) leaf_str_visit_into_views(result, leaf_of(block), block.lanes, scratch);
  return result;
}

}  // namespace tarvik
