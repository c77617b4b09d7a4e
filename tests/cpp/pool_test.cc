#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "runtime.h"

namespace tarvik {
namespace {

// Pools made by tests live for the rest of the process, like the runtime's: their detached
// workers keep a reference. Holding them here keeps them reachable for the leak checker.
std::vector<WorkerPool*>& test_pools() {
  static std::vector<WorkerPool*> pools;
  return pools;
}

WorkerPool& fresh_pool(uint64_t maximum) {
  test_pools().push_back(new WorkerPool(maximum));
  return *test_pools().back();
}

uint64_t threads_named(const std::string& name) {
  uint64_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Blocks until flag becomes true.
void wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) flag.wait(false);
}

void raise_flag(std::atomic<bool>& flag) {
  flag.store(true);
  flag.notify_all();
}

TEST(WorkerPool, StartsNamedWorkersOnDemandUpToItsMaximum) {
  WorkerPool& pool = fresh_pool(4);
  const uint64_t named_before = threads_named(WORKER_THREAD_NAME);
  struct Step {
    uint64_t ensure;
    uint64_t spawned_after;
  };
  for (Step step : {Step{0, 0}, Step{2, 2}, Step{1, 2}, Step{1000, 4}, Step{1000, 4}}) {
    pool.ensure_workers(step.ensure);
    EXPECT_EQ(pool.spawned(), step.spawned_after) << "after ensure_workers(" << step.ensure << ")";
  }
  EXPECT_EQ(threads_named(WORKER_THREAD_NAME), named_before + 4);
}

TEST(WorkerPool, ConcurrentCallersStartTheTargetOnlyOnce) {
  WorkerPool& pool = fresh_pool(8);
  const uint64_t named_before = threads_named(WORKER_THREAD_NAME);
  std::latch start(2);
  auto caller = [&] {
    start.arrive_and_wait();
    pool.ensure_workers(4);
  };
  std::thread first(caller), second(caller);
  first.join();
  second.join();
  EXPECT_EQ(pool.spawned(), 4u);
  EXPECT_EQ(threads_named(WORKER_THREAD_NAME), named_before + 4);
}

TEST(WorkerPool, FailedSpawnStopsAndKeepsTheAttemptCounted) {
  WorkerPool& pool = fresh_pool(4);
  const uint64_t named_before = threads_named(WORKER_THREAD_NAME);
  fail_thread_start_after(1, EAGAIN);
  try {
    pool.ensure_workers(3);
    ADD_FAILURE() << "no stop";
  } catch (const InternalError& error) {
    EXPECT_EQ(std::string(error.what()), std::string(WORKER_SPAWN_FAILED) + ": " + std::strerror(EAGAIN));
  }
  fail_thread_start_after(-1, 0);
  EXPECT_EQ(pool.spawned(), 2u);
  EXPECT_EQ(threads_named(WORKER_THREAD_NAME), named_before + 1);
}

TEST(RunPoolTasks, RunsEveryIndexExactlyOnce) {
  for (uint64_t task_count : {2, 3, 8, 64, 1000}) {
    std::vector<std::atomic<uint32_t>> runs(task_count);
    run_pool_tasks(task_count, [&](uint64_t index) { runs[index].fetch_add(1); });
    for (uint64_t index = 0; index < task_count; ++index) {
      ASSERT_EQ(runs[index].load(), 1u) << "task " << index << " of " << task_count;
    }
  }
  // Whatever the task counts, the shared pool never exceeds the cores it was built with.
  WorkerPool& pool = runtime().pool;
  EXPECT_LE(pool.spawned(), pool.maximum());
  EXPECT_EQ(pool.maximum(), std::max<uint64_t>(available_cores(), 1));
}

TEST(RunPoolTasks, WorkersServeEntriesInQueueOrder) {
  WorkerPool& pool = fresh_pool(1);
  constexpr uint64_t task_count = 6;
  std::vector<uint64_t> order;
  std::atomic<uint64_t> finished{0};
  run_pool_tasks(pool, task_count, [&](uint64_t index) {
    if (index == 0) {
      // Keeping the submitter busy leaves the single worker as the only consumer.
      for (uint64_t seen = finished.load(); seen != task_count - 1; seen = finished.load()) finished.wait(seen);
      return;
    }
    order.push_back(index);
    finished.fetch_add(1);
    finished.notify_all();
  });
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

// Run A's entries 1 and 2 are queued; the only worker is held inside entry 1 until entry 2 has
// run, and A's submitter is held inside task 0. Entry 2 can then only be run by the submitter of
// run B, which finds it at the front of the queue, ahead of its own entry.
TEST(RunPoolTasks, WaitingSubmitterRunsEntriesOfOtherRuns) {
  WorkerPool& pool = fresh_pool(1);
  std::atomic<bool> a1_started{false}, a2_done{false}, b_done{false};
  std::thread::id a2_thread, b_submitter;
  std::vector<uint64_t> b_order;
  std::thread run_a([&] {
    run_pool_tasks(pool, 3, [&](uint64_t index) {
      if (index == 0) wait_for(b_done);
      if (index == 1) {
        raise_flag(a1_started);
        wait_for(a2_done);
      }
      if (index == 2) {
        a2_thread = std::this_thread::get_id();
        raise_flag(a2_done);
      }
    });
  });
  wait_for(a1_started);
  std::thread run_b([&] {
    b_submitter = std::this_thread::get_id();
    run_pool_tasks(pool, 2, [&](uint64_t index) {
      if (index == 1) b_order.push_back(a2_done.load() ? 1 : 0);
    });
    raise_flag(b_done);
  });
  run_b.join();
  run_a.join();
  EXPECT_EQ(a2_thread, b_submitter);
  EXPECT_EQ(b_order, std::vector<uint64_t>{1});
  EXPECT_EQ(pool.spawned(), 1u);
}

TEST(RunPoolTasks, NestedRunsFinish) {
  struct Case {
    WorkerPool* pool;
    uint64_t outer, inner, innermost;
  };
  for (Case c : {Case{&runtime().pool, 8, 8, 4}, Case{&fresh_pool(1), 4, 4, 3}, Case{&fresh_pool(2), 16, 2, 2}}) {
    std::atomic<uint64_t> leaves{0};
    run_pool_tasks(*c.pool, c.outer, [&](uint64_t) {
      run_pool_tasks(*c.pool, c.inner, [&](uint64_t) {
        run_pool_tasks(*c.pool, c.innermost, [&](uint64_t) { leaves.fetch_add(1); });
      });
    });
    EXPECT_EQ(leaves.load(), c.outer * c.inner * c.innermost);
  }
}

TEST(RunPoolJob, KeepsTheFirstStopInTimeAndCountsEveryTask) {
  auto task = [](uint64_t index) {
    if (index == 3 || index == 5) stop("stop of task " + std::to_string(index));
  };
  JobState job(task, 3);
  run_pool_job(job, 5);
  run_pool_job(job, 1);
  run_pool_job(job, 3);
  EXPECT_EQ(job.pending.load(), 0u);
  ASSERT_TRUE(job.stop_payload);
  try {
    std::rethrow_exception(job.stop_payload);
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "stop of task 5");
  }
}

TEST(RunPoolTasks, RaisesATasksExceptionAfterEveryTaskHasFinished) {
  struct Case {
    std::vector<uint64_t> throwing;
    bool internal;
  };
  for (const Case& c : {Case{{3}, true}, Case{{3, 5}, true}, Case{{0}, true}, Case{{6}, false}}) {
    constexpr uint64_t task_count = 8;
    std::atomic<uint64_t> finished{0};
    auto task = [&](uint64_t index) {
      for (uint64_t thrower : c.throwing) {
        if (index != thrower) continue;
        if (c.internal) stop("stop of task " + std::to_string(index));
        throw std::runtime_error("failure of task " + std::to_string(index));
      }
      finished.fetch_add(1);
    };
    try {
      run_pool_tasks(task_count, task);
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& error) {
      EXPECT_EQ(dynamic_cast<const InternalError*>(&error) != nullptr, c.internal);
      EXPECT_EQ(finished.load(), task_count - c.throwing.size());
      std::string message = error.what();
      bool from_a_thrower = false;
      for (uint64_t thrower : c.throwing) {
        from_a_thrower |= message.ends_with(" of task " + std::to_string(thrower));
      }
      EXPECT_TRUE(from_a_thrower) << message;
    }
  }
}

TEST(RunPoolTasks, AWorkerThatRanAStoppingTaskKeepsServing) {
  WorkerPool& pool = fresh_pool(1);
  std::thread::id worker_ids[2];
  for (std::thread::id& worker_id : worker_ids) {
    std::atomic<bool> task1_started{false};
    auto task = [&](uint64_t index) {
      if (index == 0) {
        // The submitter stays in task 0, so the worker must be the one that runs task 1.
        wait_for(task1_started);
        return;
      }
      worker_id = std::this_thread::get_id();
      raise_flag(task1_started);
      stop("stop on the worker");
    };
    EXPECT_THROW(run_pool_tasks(pool, 2, task), InternalError);
  }
  EXPECT_EQ(worker_ids[0], worker_ids[1]);
  EXPECT_NE(worker_ids[0], std::this_thread::get_id());
  EXPECT_EQ(pool.spawned(), 1u);
}

TEST(PoisonMutex, AnExceptionEscapingWhileHeldPoisonsTheLock) {
  PoisonMutex mutex("test slot");
  { PoisonMutex::Guard guard = mutex.lock(); }
  EXPECT_FALSE(mutex.poisoned());
  try {
    PoisonMutex::Guard guard = mutex.lock();
    throw std::runtime_error("escapes");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      mutex.lock();
      ADD_FAILURE() << "poisoned lock taken";
    } catch (const InternalError& error) {
      EXPECT_EQ(std::string(error.what()), std::string(POISONED_LOCK) + "test slot");
    }
  }
}

TEST(RunPoolTasks, APoisonedQueueStopsTheRunBeforeAnyTask) {
  WorkerPool& pool = fresh_pool(2);
  try {
    PoisonMutex::Guard guard = pool.queue_lock().lock();
    throw std::runtime_error("escapes while the queue is held");
  } catch (const std::runtime_error&) {
  }
  std::atomic<uint64_t> ran{0};
  try {
    run_pool_tasks(pool, 3, [&](uint64_t) { ran.fetch_add(1); });
    ADD_FAILURE() << "run on a poisoned queue";
  } catch (const InternalError& error) {
    EXPECT_EQ(std::string(error.what()), std::string(POISONED_LOCK) + "pool queue");
  }
  EXPECT_EQ(ran.load(), 0u);
  EXPECT_THROW(pool.pop_job(), InternalError);
}

}  // namespace
}  // namespace tarvik
