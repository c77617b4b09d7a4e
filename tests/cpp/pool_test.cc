#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <filesystem>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "runtime.h"

namespace tarvik {
namespace {

// Pools made by tests live for the rest of the process, like the runtime's: their detached
// workers keep a reference. Holding them here keeps them reachable for the leak checker.
std::vector<WorkerPool*>& test_pools() {
  static auto* const pools = new std::vector<WorkerPool*>();  // never destroyed, like the pools
  return *pools;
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
    // The system's error reads as every OS error of the engine does.
    EXPECT_STREQ(error.what(), "worker thread spawn: Resource temporarily unavailable (os error 11)");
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

TEST(RunPoolTasks, ChunkPhaseRunsSmallCountsOnTheCallingThread) {
  struct Case {
    uint64_t tasks;
    bool only_caller;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{7, false}}) {
    std::vector<std::atomic<uint32_t>> runs(c.tasks);
    std::atomic<bool> off_caller{false};
    const std::thread::id caller = std::this_thread::get_id();
    run_pool_tasks_chunk_phase(c.tasks, [&](uint64_t index) {
      runs[index].fetch_add(1);
      if (std::this_thread::get_id() != caller) off_caller.store(true);
    });
    for (uint64_t index = 0; index < c.tasks; ++index) EXPECT_EQ(runs[index].load(), 1u) << c.tasks << " tasks";
    if (c.only_caller) {
      EXPECT_FALSE(off_caller.load()) << c.tasks << " tasks";
    }
  }
  // The count phase is a run of two tasks or more; one is the caller's mistake.
  EXPECT_THROW(run_pool_tasks_count_phase(1, [](uint64_t) {}), InternalError);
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

// Run A's entries 1 and 2 are queued and its only worker is held inside entry 1. A's submitter,
// inside task 0, waits for a run of its own, whose entry is queued behind A's entry 2: it takes
// its own entry, and A's entry 2 is not started on top of task 0.
TEST(RunPoolTasks, ASubmitterInsideATaskHelpsOnlyWithItsOwnRun) {
  WorkerPool& pool = fresh_pool(1);
  std::atomic<bool> a1_started{false}, nested_done{false}, a2_inside_task0{false};
  std::atomic<uint64_t> nested_ran{0};
  thread_local bool in_task0 = false;
  run_pool_tasks(pool, 3, [&](uint64_t index) {
    if (index == 0) {
      wait_for(a1_started);
      in_task0 = true;
      run_pool_tasks(pool, 2, [&](uint64_t) { nested_ran.fetch_add(1); });
      in_task0 = false;
      raise_flag(nested_done);
    }
    if (index == 1) {
      raise_flag(a1_started);
      wait_for(nested_done);
    }
    if (index == 2 && in_task0) a2_inside_task0.store(true);
  });
  EXPECT_EQ(nested_ran.load(), 2u);
  EXPECT_FALSE(a2_inside_task0.load());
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

TEST(RunPoolTasks, AWorkerHandsBackRecycledCellsAfterEachJob) {
  WorkerPool& pool = fresh_pool(1);
  size_t parked[2][2];  // per run: headers on the worker's list at the start and end of task 1
  for (auto& lengths : parked) {
    std::atomic<bool> task1_done{false};
    run_pool_tasks(pool, 2, [&](uint64_t index) {
      if (index == 0) {
        wait_for(task1_done);
        return;
      }
      lengths[0] = cell_free_list_length();
      release_cell(alloc_cell(Kind::Int, Encoding::Plain, 1));
      lengths[1] = cell_free_list_length();
      raise_flag(task1_done);
    });
  }
  EXPECT_GE(parked[0][1], 1u);
  EXPECT_EQ(parked[1][0], 0u);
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

// The submitter finds the queue poisoned while it helps: it stops helping, still waits for the task
// a worker is running, and only then raises the poisoning.
TEST(RunPoolTasks, AQueuePoisonedWhileTheSubmitterHelpsWaitsForRunningTasks) {
  WorkerPool& pool = fresh_pool(1);
  std::atomic<bool> second_started{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> returned_while_running{false};
  std::atomic<uint64_t> ran{0};
  poison_queue_at_next_help();
  try {
    run_pool_tasks(pool, 2, [&](uint64_t index) {
      if (index == 0) {
        // The worker takes task 1 before the submitter starts helping.
        while (!second_started.load()) std::this_thread::yield();
      } else {
        second_started.store(true);
        while (!pool.queue_lock().poisoned()) std::this_thread::yield();
        // A submitter that left early would show here; one that waits never does.
        for (int spin = 0; spin < 20000 && !returned.load(); ++spin) std::this_thread::yield();
        returned_while_running.store(returned.load());
      }
      ran.fetch_add(1);
    });
    ADD_FAILURE() << "the failure to help was dropped";
  } catch (const InternalError& error) {
    returned.store(true);
    EXPECT_EQ(std::string(error.what()), std::string(POISONED_LOCK) + "pool queue");
  }
  EXPECT_EQ(ran.load(), 2u);
  EXPECT_FALSE(returned_while_running.load());
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

// A stand-in for a sink's task closure: records which morsels each task read (pruned morsels
// count as done but are not read), stops with its error when the context is cancelled, and
// stores the morsels it read, or a failure chosen by task index, in its slot.
struct FakeCtx {
  std::atomic<uint8_t> cancel{0};
  std::atomic<uint64_t> blocks_done{0};
};

using Morsels = std::vector<uint64_t>;
using RunOutcome = Result<BlockVector<Morsels>>;

struct FakeSink {
  FakeCtx* ctx;
  std::vector<std::atomic<uint32_t>>* reads;
  std::thread::id* task0_thread;

  void operator()(PipelineTasks<Morsels>& tasks, uint64_t index) const {
    if (index == 0) *task0_thread = std::this_thread::get_id();
    Morsels read;
    uint64_t cursor = 0;
    while (std::optional<uint64_t> morsel = tasks.next_morsel(index, cursor)) {
      if (ctx->cancel.load(std::memory_order_relaxed) != 0) {
        tasks.slot(index).store(EngineError::cancelled());
        return;
      }
      ctx->blocks_done.fetch_add(1, std::memory_order_relaxed);
      if (!tasks.keeps(*morsel)) continue;
      (*reads)[*morsel].fetch_add(1);
      read.push_back(*morsel);
    }
    tasks.slot(index).store(std::move(read));
  }
};

RunOutcome finish_with_values(BlockVector<Morsels> values) { return values; }

TEST(PipelineRun, DividesMorselsAmongTasks) {
  struct Case {
    uint64_t morsels, workers;
    MorselDivision division;
    uint64_t tasks;
    std::vector<Morsels> static_reads;  // per task, for static runs
  };
  const Case cases[] = {
      {10, 4, MorselDivision::StaticRuns, 4, {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}}},
      {3, 8, MorselDivision::StaticRuns, 3, {{0}, {1}, {2}}},
      {0, 8, MorselDivision::StaticRuns, 1, {{}}},
      {5, 1, MorselDivision::StaticRuns, 1, {{0, 1, 2, 3, 4}}},
      {1000, 8, MorselDivision::Claiming, 8, {}},
      {3, 8, MorselDivision::Claiming, 3, {}},
      {0, 4, MorselDivision::Claiming, 1, {}},
  };
  for (const Case& c : cases) {
    FakeCtx ctx;
    std::vector<std::atomic<uint32_t>> reads(c.morsels);
    std::thread::id task0_thread;
    RunOutcome outcome = run_pipeline_tasks<Morsels>(
        c.morsels, {}, c.division, c.workers, FakeSink{&ctx, &reads, &task0_thread}, finish_with_values);
    ASSERT_TRUE(outcome.ok());
    std::vector<Morsels> values(outcome->begin(), outcome->end());
    EXPECT_EQ(values.size(), c.tasks) << c.morsels << " morsels, " << c.workers << " workers";
    if (!c.static_reads.empty()) {
      EXPECT_EQ(values, c.static_reads);
    }
    for (uint64_t morsel = 0; morsel < c.morsels; ++morsel) ASSERT_EQ(reads[morsel].load(), 1u) << morsel;
    EXPECT_EQ(ctx.blocks_done.load(), c.morsels);
    EXPECT_EQ(task0_thread, std::this_thread::get_id());
  }
}

TEST(PipelineRun, PrunedMorselsAreCountedButNotRead) {
  FakeCtx ctx;
  std::vector<std::atomic<uint32_t>> reads(6);
  std::thread::id task0_thread;
  RunOutcome outcome = run_pipeline_tasks<Morsels>(
      6, BlockVector<uint8_t>(6, 0), MorselDivision::Claiming, 4, FakeSink{&ctx, &reads, &task0_thread},
      finish_with_values);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(std::vector<Morsels>(outcome->begin(), outcome->end()), std::vector<Morsels>(4));
  EXPECT_EQ(ctx.blocks_done.load(), 6u);
}

TEST(PipelineRun, ACancelledContextEndsTheRunWithItsError) {
  FakeCtx ctx;
  ctx.cancel.store(1);
  std::vector<std::atomic<uint32_t>> reads(100);
  std::thread::id task0_thread;
  bool finished = false;
  RunOutcome outcome = run_pipeline_tasks<Morsels>(
      100, {}, MorselDivision::Claiming, 4, FakeSink{&ctx, &reads, &task0_thread},
      [&](BlockVector<Morsels> values) {
        finished = true;
        return RunOutcome(std::move(values));
      });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().variant(), EngineError::Variant::Cancelled);
  EXPECT_FALSE(finished);
  EXPECT_EQ(ctx.blocks_done.load(), 0u);
}

TEST(PipelineRun, TheFirstFailureInTaskOrderDecides) {
  struct Case {
    std::string name;
    std::function<void(PipelineTasks<int>&, uint64_t)> task;
    std::string error;  // expected error value; empty when a stop is expected
    std::string stop_message;
  };
  // Task 2 stores its error only after task 5 has stored its own, so task 5 fails first in time.
  auto late_error_of_task_2 = std::make_shared<std::atomic<bool>>(false);
  auto two_and_five = [late_error_of_task_2](PipelineTasks<int>& tasks, uint64_t index) {
    if (index == 5) {
      tasks.slot(index).store(EngineError::message("error of task 5"));
      late_error_of_task_2->store(true);
      late_error_of_task_2->notify_all();
      return;
    }
    if (index == 2) {
      while (!late_error_of_task_2->load()) late_error_of_task_2->wait(false);
      tasks.slot(index).store(EngineError::message("error of task 2"));
      return;
    }
    tasks.slot(index).store(static_cast<int>(index));
  };
  auto stop_and_error = [](PipelineTasks<int>& tasks, uint64_t index) {
    if (index == 1) tasks.slot(index).store(EngineError::message("error of task 1"));
    if (index == 4) stop("stop in task 4");
    if (index != 1) tasks.slot(index).store(0);
  };
  auto silent_task = [](PipelineTasks<int>& tasks, uint64_t index) {
    if (index != 3) tasks.slot(index).store(0);
  };
  const Case cases[] = {
      {"tasks 2 and 5 fail", two_and_five, "error of task 2", ""},
      {"a stop and an error", stop_and_error, "", "stop in task 4"},
      {"a task leaves its slot empty", silent_task, "",
       std::string("internal error: entered unreachable code: ") + SLOT_NOT_WRITTEN},
  };
  for (const Case& c : cases) {
    bool finished = false;
    auto finish = [&](BlockVector<int>) {
      finished = true;
      return Result<int>(0);
    };
    try {
      Result<int> outcome = run_pipeline_tasks<int>(6, {}, MorselDivision::StaticRuns, 6, c.task, finish);
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().text(), c.error) << c.name;
    } catch (const InternalError& error) {
      EXPECT_EQ(error.what(), c.stop_message) << c.name;
    }
    EXPECT_FALSE(finished) << c.name;
  }
}

}  // namespace
}  // namespace tarvik
