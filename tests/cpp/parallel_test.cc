/*
 * Runs the parallel helpers with work functions that record what happened, such as claim counts,
 * thread ids and the items that ran, and reads the records once the call has returned or thrown.
 * The scoped maps cut items into contiguous chunks with a thread for each, while the claiming maps
 * let a free thread take the next item. For both, results follow item order and a stop in a work
 * function leaves the call as an InternalError. Several tests block one item until others are
 * done, so a change in how items are spread can make them hang instead of fail.
 */
#include "exec/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "pool.h"

namespace tarvik {
namespace {

// Each item equals its index, so a result can be checked against its position.
std::vector<uint64_t> iota_items(uint64_t count) {
  std::vector<uint64_t> items(count);
  for (uint64_t i = 0; i < count; ++i) items[i] = i;
  return items;
}

TEST(SplitEvenly, GivesNearlyEqualNonEmptyParts) {
  struct Case {
    uint64_t items, parts;
    std::vector<uint64_t> sizes;
  };
  // 10 items in 4 parts give 2 each with 2 over, and the first two parts take one more: 3, 3, 2,
  // 2. There are never more parts than items, so 3 items in 8 parts give three. Zero parts counts
  // as one, and zero items give no parts at all.
  const Case cases[] = {
      {10, 4, {3, 3, 2, 2}}, {10, 3, {4, 3, 3}}, {12, 4, {3, 3, 3, 3}}, {3, 8, {1, 1, 1}},
      {5, 0, {5}},           {0, 4, {}},         {0, 0, {}},            {1, 1, {1}},
      {7, 1, {7}},
  };
  for (const Case& c : cases) {
    BlockVector<uint64_t> sizes = split_evenly(c.items, c.parts);
    EXPECT_EQ(std::vector<uint64_t>(sizes.begin(), sizes.end()), c.sizes) << c.items << " items, " << c.parts << " parts";
  }
}

TEST(ClaimItem, HandsOutEveryItemOnceWhateverTheTaskCount) {
  for (uint64_t item_count : {0, 3, 1000}) {
    std::atomic<uint64_t> counter{0};
    std::vector<std::atomic<uint32_t>> claims(item_count);
    // Plain integers are enough here because each task writes only its own slot.
    std::vector<uint64_t> claimed_by_task(8, 0);
    run_pool_tasks(8, [&](uint64_t task) {
      while (std::optional<uint64_t> item = claim_item(counter, item_count)) {
        claims[*item].fetch_add(1);
        ++claimed_by_task[task];
      }
    });
    uint64_t total = 0;
    for (uint64_t claimed : claimed_by_task) total += claimed;
    EXPECT_EQ(total, item_count);
    // The total alone would also fit if one item were handed out twice and another lost.
    for (uint64_t item = 0; item < item_count; ++item) ASSERT_EQ(claims[item].load(), 1u) << item;
    // Every task's last claim went past the bound.
    EXPECT_EQ(counter.load(), item_count + 8);
  }
}

TEST(FillI32ChunkTask, FillsEveryEntryAcrossChunkBoundaries) {
  // Counts below and past a whole step of eight entries, in the last chunk too; the array starts
  // off a 16-byte boundary.
  for (uint64_t entry_count : {uint64_t{5}, uint64_t{13}, FILL_CHUNK_ENTRIES + 1, FILL_CHUNK_ENTRIES + 13,
                               2 * FILL_CHUNK_ENTRIES, 2 * FILL_CHUNK_ENTRIES + 1}) {
    std::vector<int32_t> entries(entry_count + 2, 7);  // one sentinel on each side
    FillI32Env env;
    // Rounds up, so one entry past a full chunk makes a second chunk that holds a single entry.
    env.chunk_count = (entry_count + FILL_CHUNK_ENTRIES - 1) / FILL_CHUNK_ENTRIES;
    env.entry_count = entry_count;
    env.entries = entries.data() + 1;
    env.value = -1;
    uint64_t task_count = std::min<uint64_t>(env.chunk_count, 4);
    // Counts of 5 and 13 fit in one chunk, which the calling thread fills by itself. With more
    // chunks, all tasks work from the same env.
    if (task_count < 2) {
      fill_i32_chunk_task(env, 0);
    } else {
      run_pool_tasks(task_count, [&](uint64_t task) { fill_i32_chunk_task(env, task); });
    }
    uint64_t filled = 0;
    for (uint64_t i = 1; i <= entry_count; ++i) filled += entries[i] == -1;
    EXPECT_EQ(filled, entry_count) << entry_count;
    // The two outer entries keep their 7 only if no write goes past either end of the range.
    EXPECT_EQ(entries[0], 7);
    EXPECT_EQ(entries[entry_count + 1], 7);
  }
}

// Runs scoped_map over 0..n-1 and reports the chunk sizes seen: a run of consecutive items on
// one thread is one chunk. The serial path reports no chunks.
std::vector<uint64_t> chunk_sizes_of_scoped_map(uint64_t item_count, uint64_t workers) {
  // Each item writes its own slot, and the slots are read only after scoped_map has returned, so
  // they need no lock.
  std::vector<std::thread::id> ran_on(item_count);
  BlockVector<uint64_t> results =
      scoped_map(iota_items(item_count), workers, [&](uint64_t item) {
        ran_on[item] = std::this_thread::get_id();
        return item * 10;
      });
  EXPECT_EQ(results.size(), item_count);
  for (uint64_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i * 10);
  std::vector<uint64_t> sizes;
  std::set<std::thread::id> threads;
  for (uint64_t item = 0; item < item_count; ++item) {
    // An item on the calling thread means the serial path, which adds no size. Having a size
    // already would mean that the call mixed both paths.
    if (ran_on[item] == std::this_thread::get_id()) {
      EXPECT_TRUE(sizes.empty()) << "the caller ran an item of a parallel call";
      continue;
    }
    // The same thread as the item before extends the current chunk, and a change of thread starts
    // a new one.
    if (item > 0 && ran_on[item] == ran_on[item - 1]) {
      ++sizes.back();
    } else {
      EXPECT_TRUE(threads.insert(ran_on[item]).second) << "a thread served two chunks";
      sizes.push_back(1);
    }
  }
  return sizes;
}

TEST(SortOnThreads, GivesWhatOneSortGivesForAnyPartCount) {
  std::mt19937_64 random(122);
  // Sizes below one part, of an odd part count (a part merged alone) and of many parts; few
  // distinct values so that equal items meet across parts.
  for (const uint64_t size : {0ul, 1000ul, 3 * 65'536ul + 17, 9 * 65'536ul}) {
    for (const uint64_t workers : {1ul, 3ul, 8ul}) {
      std::vector<std::pair<int64_t, uint32_t>> items(size);
      // At most 5000 times 7, or 35,000, different pairs exist, so the larger sizes must contain
      // duplicates. Equal pairs are identical in both fields, so there is just one correct order
      // and the comparison with std::sort is exact.
      for (auto& item : items) item = {static_cast<int64_t>(random() % 5000) - 2500, static_cast<uint32_t>(random() % 7)};
      std::vector<std::pair<int64_t, uint32_t>> expected = items;
      std::sort(expected.begin(), expected.end());
      sort_on_threads(items, workers);
      EXPECT_EQ(items, expected) << size << " items on " << workers;
    }
  }
}

TEST(ScopedMap, CutsContiguousChunksOneThreadEach) {
  struct Case {
    uint64_t items, workers;
    std::vector<uint64_t> chunks;  // empty: the calling thread does the work
  };
  // The chunk length is items over workers, rounded up: 10 on 4 gives 3, so the chunks are 3, 3,
  // 3, 1, where split_evenly would give 3, 3, 2, 2. Rounding up can leave workers without a chunk,
  // as with 9 on 4, which uses three threads.
  const Case cases[] = {
      {10, 4, {3, 3, 3, 1}},
      {9, 4, {3, 3, 3}},
      {5, 4, {2, 2, 1}},
      {7, 8, {1, 1, 1, 1, 1, 1, 1}},
      {2, 2, {1, 1}},
      {1, 8, {}},
      {0, 4, {}},
      {100, 1, {}},
      {100, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_sizes_of_scoped_map(c.items, c.workers), c.chunks) << c.items << " items, " << c.workers << " workers";
  }
  // Any worker count is kept as configured; the threads of one call stop at MAX_WORKERS.
  EXPECT_EQ(scoped_chunk_length(3 * MAX_WORKERS, UINT64_MAX), 3u);
  EXPECT_EQ(scoped_chunk_length(3 * MAX_WORKERS, MAX_WORKERS + 1), 3u);
  // 1000 over 64 rounds up to 16. After 62 chunks, or 992 items, 8 are left for the 63rd, and the
  // last worker gets none.
  std::vector<uint64_t> many = chunk_sizes_of_scoped_map(1000, 64);
  ASSERT_EQ(many.size(), 63u);
  EXPECT_EQ(many.front(), 16u);
  EXPECT_EQ(many.back(), 8u);
}

TEST(ScopedMap, ResultsFollowItemOrderWhenTheFirstChunkFinishesLast) {
  std::atomic<bool> last_done{false};
  // Four items on four workers give each item its own thread. That is needed here: if items 0 and
  // 3 shared one, item 0 would wait for ever.
  BlockVector<std::string> results = scoped_map(iota_items(4), 4, [&](uint64_t item) {
    if (item == 0) {
      while (!last_done.load()) last_done.wait(false);
    }
    if (item == 3) {
      // The flag is set before the wake-up, so the waiting thread finds it true when it looks
      // again.
      last_done.store(true);
      last_done.notify_all();
    }
    return std::to_string(item);
  });
  EXPECT_EQ(std::vector<std::string>(results.begin(), results.end()),
            (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(ScopedMap, AnExceptionLeavesOnlyAfterEveryThreadEnded) {
  std::atomic<bool> thrown{false};
  std::atomic<uint64_t> completed{0};
  auto work = [&](uint64_t item) -> uint64_t {
    if (item == 0) {
      // The flag has to be raised before the stop, which throws: nothing after it would run, and
      // the other chunks would wait for ever.
      thrown.store(true);
      thrown.notify_all();
      stop("stop in chunk 0");
    }
    // The later chunks are still running when chunk 0 has already failed.
    while (!thrown.load()) thrown.wait(false);
    completed.fetch_add(1);
    return item;
  };
  try {
    scoped_map(iota_items(6), 3, work);
    ADD_FAILURE() << "no stop";
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "stop in chunk 0");
    // Six items on three threads make chunks of two. Item 1 sits behind the failing item 0 and is
    // skipped, while items 2 to 5 finish, which makes 4. Seeing all four here shows that the
    // threads had ended before the exception got out.
    EXPECT_EQ(completed.load(), 4u);
  }
}

// While item 0 holds its thread, the other thread claims every other item, which a contiguous
// chunk of two threads would not allow; results follow item order, and a stop leaves the call.
TEST(ScopedClaimMap, AFreeThreadClaimsTheItemsABusyOneWouldHoldUp) {
  std::atomic<uint64_t> others{0};
  // With contiguous chunks, items 1 to 3 would wait behind item 0 while it waits for them, and the
  // call would never return.
  BlockVector<std::string> results = scoped_claim_map(iota_items(8), 2, [&](uint64_t item) {
    if (item == 0) {
      while (others.load() < 7) others.wait(others.load());
    } else {
      others.fetch_add(1);
      others.notify_all();
    }
    return std::to_string(item);
  });
  EXPECT_EQ(std::vector<std::string>(results.begin(), results.end()),
            (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  // One worker and several must both let the stop through with its message unchanged.
  for (uint64_t workers : {1, 3}) {
    const auto stopping = [](uint64_t item) -> uint64_t {
      if (item == 4) stop("stop at item 4");
      return item;
    };
    try {
      scoped_claim_map(iota_items(6), workers, stopping);
      ADD_FAILURE() << "no stop";
    } catch (const InternalError& error) {
      EXPECT_STREQ(error.what(), "stop at item 4");
    }
  }
}

TEST(ScopedMap, AThreadThatCannotStartStopsAfterTheStartedOnesEnd) {
  std::vector<std::shared_ptr<uint64_t>> items;
  for (uint64_t i = 0; i < 3; ++i) items.push_back(std::make_shared<uint64_t>(i));
  // Watches item 2 without keeping it alive, so it can show whether the call let go of an item
  // that no thread took.
  std::weak_ptr<uint64_t> unrun = items[2];
  std::vector<std::atomic<bool>> ran(3);
  // Two thread starts succeed and the third fails. With three items on three workers, the third
  // belongs to item 2.
  fail_thread_start_after(2, EAGAIN);
  try {
    // The items are moved in, so the test keeps no owner of its own. A copy left here would keep
    // item 2 alive and the last check could not pass.
    scoped_map(std::move(items), 3, [&](std::shared_ptr<uint64_t> item) {
      ran[*item].store(true);
      return *item;
    });
    ADD_FAILURE() << "no stop";
  } catch (const InternalError& error) {
    // The number and text are those of EAGAIN on Linux.
    EXPECT_STREQ(error.what(), "failed to spawn thread: Resource temporarily unavailable (os error 11)");
  }
  // Puts the failure hook back before anything else starts a thread, later tests included.
  fail_thread_start_after(-1, 0);
  EXPECT_TRUE(ran[0].load());
  EXPECT_TRUE(ran[1].load());
  EXPECT_FALSE(ran[2].load());
  EXPECT_TRUE(unrun.expired()) << "the item of the chunk that never started was not released";
}

using Outcome = Result<uint64_t, std::string>;

TEST(ScopedTryMap, ReturnsTheLowestFailingItemsError) {
  struct Case {
    uint64_t items, workers;
    std::set<uint64_t> failing;
    std::set<uint64_t> ran;  // empty: every item ran
    std::string error;       // empty: success
  };
  std::set<uint64_t> first_eleven;
  for (uint64_t i = 0; i <= 10; ++i) first_eleven.insert(i);
  // Nine items on three workers make chunks 0-2, 3-5 and 6-8. A failure ends only its own chunk: 4
  // failing skips 5, and 7 failing skips 8, but 6 and 7 still run. Of the two errors, that of item
  // 4 is returned. On one worker the items run in order and end at 10, so 20 is never reached.
  const Case cases[] = {
      {9, 3, {4, 7}, {0, 1, 2, 3, 4, 6, 7}, "item 4"},
      {9, 3, {7, 4}, {0, 1, 2, 3, 4, 6, 7}, "item 4"},
      {100, 1, {10, 20}, first_eleven, "item 10"},
      {9, 3, {}, {}, ""},
      {0, 3, {}, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::atomic<bool>> ran(c.items);
    auto outcome = scoped_try_map(iota_items(c.items), c.workers, [&](uint64_t item) -> Outcome {
      ran[item].store(true);
      // A string makes the Outcome an error and a number makes it a success, so the type of the
      // argument decides.
      if (c.failing.count(item)) return Outcome("item " + std::to_string(item));
      return Outcome(item + 1);
    });
    std::set<uint64_t> ran_items;
    for (uint64_t item = 0; item < c.items; ++item) {
      if (ran[item].load()) ran_items.insert(item);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok());
      std::vector<uint64_t> expected;
      for (uint64_t item = 0; item < c.items; ++item) expected.push_back(item + 1);
      EXPECT_EQ(std::vector<uint64_t>(outcome->begin(), outcome->end()), expected);
      EXPECT_EQ(ran_items.size(), c.items);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(ran_items, c.ran);
    }
  }
}

TEST(ScopedTryMap, AStopWinsOverAnEarlierChunksError) {
  auto work = [](uint64_t item) -> Outcome {
    if (item == 0) return Outcome(std::string("error of chunk 0"));
    // Item 6 opens the third chunk, so it runs whatever happens in chunk 0. Its stop is thrown
    // although an error of a lower item was there to return.
    if (item == 6) stop("stop in chunk 2");
    return Outcome(item);
  };
  try {
    (void)scoped_try_map(iota_items(9), 3, work);
    ADD_FAILURE() << "no stop";
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "stop in chunk 2");
  }
}

// On the pool the items are claimed one by one, so which items above the lowest failing one run
// depends on timing; every item below it runs, its error is the answer, and a stop of one of those
// wins over it.
TEST(PoolTryClaimMap, ReturnsTheLowestFailingItemsError) {
  struct Case {
    uint64_t items, workers;
    std::set<uint64_t> failing;
  };
  // The order of the cases matters: the one without failures checks that no thread is started,
  // which holds because earlier cases have already brought the pool up.
  for (const Case& c : {Case{40, 4, {25, 6, 31}}, Case{40, 4, {39}}, Case{40, 1, {3, 2}}, Case{40, 4, {}}, Case{1, 4, {0}}}) {
    std::vector<std::atomic<bool>> ran(c.items);
    const uint64_t before = started_thread_count();
    auto outcome = pool_try_claim_map(iota_items(c.items), c.workers, [&](uint64_t item) -> Outcome {
      ran[item].store(true);
      if (c.failing.count(item)) return Outcome("item " + std::to_string(item));
      return Outcome(item + 1);
    });
    // A std::set is ordered, so its first entry is the lowest failing item. Without failures the
    // item count stands in, and the loop below covers every item.
    const uint64_t lowest = c.failing.empty() ? c.items : *c.failing.begin();
    for (uint64_t item = 0; item < lowest; ++item) EXPECT_TRUE(ran[item].load()) << item;
    if (c.failing.empty()) {
      ASSERT_TRUE(outcome.ok());
      for (uint64_t item = 0; item < c.items; ++item) EXPECT_EQ((*outcome)[item], item + 1);
      // The pool's threads are up after the first run; later runs start none.
      EXPECT_EQ(started_thread_count() - before, 0u);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), "item " + std::to_string(lowest));
      // One worker takes the items in order, so item 2 fails first and item 3, though listed as
      // failing too, is never run.
      if (c.workers == 1) EXPECT_FALSE(ran[lowest + 1].load());
    }
  }
  try {
    (void)pool_try_claim_map(iota_items(9), 3, [](uint64_t item) -> Outcome {
      if (item == 6) return Outcome(std::string("error of item 6"));
      // Item 2 lies below the failing item 6, so it is sure to run and its stop is what leaves the
      // call. With the two swapped, the outcome would depend on timing.
      if (item == 2) stop("stop in item 2");
      return Outcome(item);
    });
    ADD_FAILURE() << "no stop";
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "stop in item 2");
  }
}

}  // namespace
}  // namespace tarvik
