// Work division and scoped threads. split_evenly and claiming divide a count of items among the
// tasks of a pool run (pool.h); scoped_map and scoped_try_map run the coarse items of parallel
// operators (join builds and gathers, window pieces, Parquet row groups) on threads of their own
// that are all joined before the call returns.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

// --- Work division ------------------------------------------------------------------------------

// Sizes of min(parts, items) contiguous parts of `items` (one part when parts is 0), the first
// items % parts of them one larger than the rest. Zero-sized parts are left out, so zero items
// give an empty list.
BlockVector<uint64_t> split_evenly(uint64_t items, uint64_t parts);

// Claims the next unclaimed item number below `bound` from a counter shared by the tasks of one
// run. Every number below the bound is handed out exactly once; once it returns nothing, the
// calling task is done (the counter keeps growing past the bound, which is harmless).
inline std::optional<uint64_t> claim_item(std::atomic<uint64_t>& counter, uint64_t bound) {
  uint64_t claimed = counter.fetch_add(1, std::memory_order_seq_cst);
  if (claimed >= bound) return std::nullopt;
  return claimed;
}

// Entries per claim when a large 32-bit array is filled on the pool (16 MiB), keeping claims few.
inline constexpr uint64_t FILL_CHUNK_ENTRIES = 4'194'304;

// Shared by reference by every task of one parallel fill.
struct FillI32Env {
  std::atomic<uint64_t> claim_counter{0};
  uint64_t chunk_count = 0;  // ceil(entry_count / FILL_CHUNK_ENTRIES)
  uint64_t entry_count = 0;
  int32_t* entries = nullptr;
  int32_t value = 0;
};

// Claims fill chunks until none is left and stores the fill value into each. Chunks never
// overlap, so any number of tasks may run it at once; the task index is not used.
void fill_i32_chunk_task(FillI32Env& env, uint64_t task_index);

// --- Scoped threads -----------------------------------------------------------------------------

// Test seam: how many threads start_thread (pool.h) has started in this process so far, pooled and
// scoped; tests count the threads a call starts by the difference.
uint64_t started_thread_count() noexcept;

// A worker count cut to the available cores (unchanged when they cannot be counted): scoped
// operators start at most one thread per core, however many workers are configured.
uint64_t workers_within_cores(uint64_t workers);

// Chunk length of a scoped call: ceil(items / min(items, workers, MAX_WORKERS)), so that no call
// starts more than MAX_WORKERS threads. Requires items, workers >= 1.
inline uint64_t scoped_chunk_length(uint64_t items, uint64_t workers) {
  const uint64_t threads = std::min({items, workers, MAX_WORKERS});
  return items / threads + (items % threads != 0 ? 1 : 0);
}

namespace scoped_detail {

// Cuts the items into chunks of `chunk_length`, runs run_chunk on each chunk on a thread of its
// own and returns the chunk outputs in chunk order. Every thread is joined before this returns
// or throws. An exception from a chunk is raised again after the last join, the lowest chunk's
// first; a thread that cannot be started stops the call once the started ones have ended.
template <class Out, class T, class RunChunk>
BlockVector<Out> run_chunk_threads(BlockVector<T>&& items, uint64_t chunk_length, const RunChunk& run_chunk) {
  struct Chunk {
    BlockVector<T> items;
    const RunChunk* run = nullptr;
    std::optional<Out> out;
    std::exception_ptr stopped;
    pthread_t handle{};
  };
  const uint64_t item_count = items.size();
  const uint64_t chunk_count = (item_count + chunk_length - 1) / chunk_length;
  BlockVector<Chunk> chunks(chunk_count);
  for (uint64_t chunk = 0; chunk < chunk_count; ++chunk) {
    auto first = items.begin() + static_cast<ptrdiff_t>(chunk * chunk_length);
    auto last = items.begin() + static_cast<ptrdiff_t>(std::min(item_count, (chunk + 1) * chunk_length));
    chunks[chunk].items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    chunks[chunk].run = &run_chunk;
  }
  BlockVector<T>().swap(items);

  void* (*entry)(void*) = [](void* argument) -> void* {
    Chunk& chunk = *static_cast<Chunk*>(argument);
    try {
      chunk.out.emplace((*chunk.run)(std::move(chunk.items)));
    } catch (...) {
      chunk.stopped = std::current_exception();
    }
    return nullptr;
  };
  uint64_t started = 0;
  int spawn_error = 0;
  while (started < chunk_count) {
    spawn_error = start_thread(&chunks[started].handle, entry, &chunks[started]);
    if (spawn_error != 0) break;
    ++started;
  }
  // Every started thread is joined before anything leaves this frame: the threads use the
  // chunks and the work function that live here.
  for (uint64_t chunk = 0; chunk < started; ++chunk) pthread_join(chunks[chunk].handle, nullptr);
  if (spawn_error != 0) stop_thread_start_failed(THREAD_SPAWN_FAILED, spawn_error);
  for (Chunk& chunk : chunks) {
    if (chunk.stopped) std::rethrow_exception(chunk.stopped);
  }
  BlockVector<Out> outs;
  outs.reserve(chunk_count);
  for (Chunk& chunk : chunks) outs.push_back(std::move(*chunk.out));
  return outs;
}

template <class Items>
BlockVector<typename Items::value_type> take_items(Items&& items) {
  using T = typename Items::value_type;
  if constexpr (std::is_same_v<std::remove_cvref_t<Items>, BlockVector<T>>) {
    return std::move(items);
  } else {
    return BlockVector<T>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
}

// f on every item on the calling thread, the results in item order: the maps' route on one
// worker, and the work of each chunk thread. The claiming maps take it on one worker rather than
// a scoped map, so that their instances do not carry the chunk threads they never start.
template <class T, class F>
auto map_in_order(BlockVector<T>&& items, const F& f) {
  using R = std::invoke_result_t<const F&, T&&>;
  BlockVector<R> results;
  results.reserve(items.size());
  for (T& item : items) results.push_back(f(std::move(item)));
  return results;
}

// Like map_in_order for work that can fail (f gives a Result<R, E>): every result, or the first
// error, the items after it released unrun.
template <class T, class F>
auto try_map_in_order(BlockVector<T>&& items, const F& f) {
  using Outcome = std::invoke_result_t<const F&, T&&>;
  using R = typename Outcome::value_type;
  using Results = Result<BlockVector<R>, typename Outcome::error_type>;
  BlockVector<R> results;
  results.reserve(items.size());
  for (T& item : items) {
    Outcome outcome = f(std::move(item));
    if (!outcome.ok()) return Results(std::move(outcome).error());
    results.push_back(std::move(outcome).value());
  }
  return Results(std::move(results));
}

}  // namespace scoped_detail

// Runs f on every item and returns the results in item order. With at least two workers and
// two items the items are cut into contiguous chunks of scoped_chunk_length and each chunk runs
// on a new thread while the calling thread only waits; otherwise the calling thread runs them.
// f is shared by all threads and called concurrently. An exception that f raises on a thread is
// raised again here once every thread of the call has ended.
template <class Items, class F>
auto scoped_map(Items items, uint64_t workers, const F& f) {
  using T = typename Items::value_type;
  using R = std::invoke_result_t<const F&, T&&>;
  BlockVector<T> owned = scoped_detail::take_items(std::move(items));
  const uint64_t item_count = owned.size();
  auto run_in_order = [&f](BlockVector<T>&& run_items) { return scoped_detail::map_in_order(std::move(run_items), f); };
  if (workers < 2 || item_count <= 1) return run_in_order(std::move(owned));
  BlockVector<BlockVector<R>> chunk_results = scoped_detail::run_chunk_threads<BlockVector<R>>(
      std::move(owned), scoped_chunk_length(item_count, workers), run_in_order);
  BlockVector<R> results;
  results.reserve(item_count);
  for (BlockVector<R>& chunk : chunk_results) {
    for (R& result : chunk) results.push_back(std::move(result));
  }
  return results;
}

namespace scoped_detail {

// The body of the claiming maps: `run(task_count, task)` runs task(0) .. task(task_count - 1) at
// once and returns when all have ended; each task claims the next item not yet taken whenever it
// finishes one, runs then() once none is left, and hands its recycled cells back at its end.
template <class Items, class F, class Run, class Then>
auto claim_map(Items items, uint64_t workers, const F& f, const Run& run, const Then& then) {
  using T = typename Items::value_type;
  using R = std::invoke_result_t<const F&, T&&>;
  BlockVector<T> owned = take_items(std::move(items));
  const uint64_t item_count = owned.size();
  if (workers < 2 || item_count <= 1) {
    BlockVector<R> results = map_in_order(std::move(owned), f);
    then();
    return results;
  }
  BlockVector<std::optional<R>> slots(item_count);
  std::atomic<uint64_t> counter{0};
  const auto task = [&](uint64_t) {
    while (const std::optional<uint64_t> item = claim_item(counter, item_count)) {
      slots[*item].emplace(f(std::move(owned[*item])));
    }
    then();
    release_thread_cells();
  };
  run(std::min({item_count, workers, MAX_WORKERS}), task);
  BlockVector<R> results;
  results.reserve(item_count);
  for (std::optional<R>& slot : slots) results.push_back(std::move(*slot));
  return results;
}

}  // namespace scoped_detail

// Like scoped_map, with the same results in item order, but each of up to `workers` threads
// claims the next item not yet taken whenever it finishes one, so that a thread slowed by the
// rest of the machine takes fewer items instead of holding up the call.
template <class Items, class F>
auto scoped_claim_map(Items items, uint64_t workers, const F& f) {
  return scoped_detail::claim_map(
      std::move(items), workers, f,
      [](uint64_t thread_count, const auto& task) {
        BlockVector<uint64_t> threads(thread_count);
        for (uint64_t thread = 0; thread < thread_count; ++thread) threads[thread] = thread;
        scoped_map(std::move(threads), thread_count, [&](uint64_t thread) {
          task(thread);
          return thread;
        });
      },
      [] {});
}

// pool_claim_map whose every task, once no item is left to claim, runs then() before it ends (the
// calling thread runs it once after the items where they are mapped in order): work that waits on
// the items' results can start while other tasks finish theirs, in the same pass.
template <class Items, class F, class Then>
auto pool_claim_map_then(Items items, uint64_t workers, const F& f, const Then& then) {
  return scoped_detail::claim_map(
      std::move(items), workers, f, [](uint64_t task_count, const auto& task) { run_pool_tasks(task_count, task); },
      then);
}

// scoped_claim_map on the worker pool (run_pool_tasks), the calling thread running the first task:
// the pool's threads stay up between calls, so an operator of many short parallel phases starts no
// thread for any of them, and a worker that wakes late takes fewer items.
template <class Items, class F>
auto pool_claim_map(Items items, uint64_t workers, const F& f) {
  return pool_claim_map_then(std::move(items), workers, f, [] {});
}

// Like scoped_map for work that can fail: f gives a Result<R, E> (a KernelResult for the
// engine's callers). The call returns every result in item order, or the error of the
// lowest-numbered failing item. Each chunk stops at its own first error (its remaining items are
// released unrun); other chunks run to their end. A stop raised by f wins over any error. Each
// chunk thread hands its recycled cells back before it ends.
template <class Items, class F>
auto scoped_try_map(Items items, uint64_t workers, const F& f) {
  using T = typename Items::value_type;
  using Outcome = std::invoke_result_t<const F&, T&&>;
  using R = typename Outcome::value_type;
  using E = typename Outcome::error_type;
  using Results = Result<BlockVector<R>, E>;
  BlockVector<T> owned = scoped_detail::take_items(std::move(items));
  const uint64_t item_count = owned.size();
  auto run_in_order = [&f](BlockVector<T>&& run_items) {
    return scoped_detail::try_map_in_order(std::move(run_items), f);
  };
  if (workers < 2 || item_count <= 1) return run_in_order(std::move(owned));
  auto run_chunk = [&run_in_order](BlockVector<T>&& chunk_items) -> Results {
    Results chunk_results = run_in_order(std::move(chunk_items));
    release_thread_cells();
    return chunk_results;
  };
  BlockVector<Results> chunk_results = scoped_detail::run_chunk_threads<Results>(
      std::move(owned), scoped_chunk_length(item_count, workers), run_chunk);
  BlockVector<R> results;
  results.reserve(item_count);
  for (Results& chunk : chunk_results) {
    if (!chunk.ok()) return Results(std::move(chunk).error());
    for (R& result : chunk.value()) results.push_back(std::move(result));
  }
  return Results(std::move(results));
}

// scoped_try_map on the worker pool, the calling thread running the first task: each task claims
// the next item not yet taken, so that a worker slowed by the rest of the machine takes fewer items.
// The results come in item order, or the error of the lowest-numbered failing item; once an item
// has failed, an item numbered above it is released unrun. A stop raised by an item that runs wins
// over any error.
template <class Items, class F>
auto pool_try_claim_map(Items items, uint64_t workers, const F& f) {
  using T = typename Items::value_type;
  using Outcome = std::invoke_result_t<const F&, T&&>;
  using R = typename Outcome::value_type;
  using Results = Result<BlockVector<R>, typename Outcome::error_type>;
  BlockVector<T> owned = scoped_detail::take_items(std::move(items));
  const uint64_t item_count = owned.size();
  if (workers < 2 || item_count <= 1) return scoped_detail::try_map_in_order(std::move(owned), f);
  BlockVector<std::optional<Outcome>> slots(item_count);
  std::atomic<uint64_t> counter{0};
  std::atomic<uint64_t> lowest_failed{item_count};
  run_pool_tasks(std::min({item_count, workers, MAX_WORKERS}), [&](uint64_t) {
    while (const std::optional<uint64_t> item = claim_item(counter, item_count)) {
      if (*item > lowest_failed.load(std::memory_order_relaxed)) continue;
      Outcome outcome = f(std::move(owned[*item]));
      if (!outcome.ok()) {
        uint64_t seen = lowest_failed.load(std::memory_order_relaxed);
        while (*item < seen && !lowest_failed.compare_exchange_weak(seen, *item, std::memory_order_relaxed)) {
        }
      }
      slots[*item].emplace(std::move(outcome));
    }
    release_thread_cells();
  });
  const uint64_t failed = lowest_failed.load(std::memory_order_relaxed);
  if (failed < item_count) return Results(std::move(*slots[failed]).error());
  BlockVector<R> results;
  results.reserve(item_count);
  for (std::optional<Outcome>& slot : slots) results.push_back(std::move(*slot).value());
  return Results(std::move(results));
}

// Sorts the items ascending on up to `workers` threads: contiguous parts sorted at once, then
// merged pairwise, each round's merges at once. Items that compare equal are equal values, so the
// result is the one std::sort gives.
template <class T>
void sort_on_threads(std::vector<T>& items, uint64_t workers) {
  constexpr uint64_t MIN_PART_ITEMS = 1 << 16;
  const uint64_t parts = std::min<uint64_t>(workers_within_cores(std::max<uint64_t>(workers, 1)),
                                            std::max<uint64_t>(items.size() / MIN_PART_ITEMS, 1));
  if (parts < 2) {
    std::sort(items.begin(), items.end());
    return;
  }
  BlockVector<std::pair<uint64_t, uint64_t>> bounds;  // [first, last) of each sorted part
  uint64_t first = 0;
  for (const uint64_t size : split_evenly(items.size(), parts)) {
    bounds.emplace_back(first, first + size);
    first += size;
  }
  (void)scoped_map(bounds, parts, [&](const std::pair<uint64_t, uint64_t>& part) {
    std::sort(items.begin() + static_cast<ptrdiff_t>(part.first), items.begin() + static_cast<ptrdiff_t>(part.second));
    return uint8_t{0};
  });
  std::vector<T> spare(items.size());
  while (bounds.size() > 1) {
    BlockVector<std::pair<uint64_t, uint64_t>> merged;
    BlockVector<std::pair<size_t, size_t>> pairs;  // part numbers to merge, the second past the end when alone
    for (size_t part = 0; part < bounds.size(); part += 2) {
      pairs.emplace_back(part, part + 1);
      merged.emplace_back(bounds[part].first, bounds[std::min(part + 1, bounds.size() - 1)].second);
    }
    (void)scoped_map(pairs, pairs.size(), [&](const std::pair<size_t, size_t>& pair) {
      const auto at = [&](uint64_t index) { return items.begin() + static_cast<ptrdiff_t>(index); };
      const std::pair<uint64_t, uint64_t> left = bounds[pair.first];
      const std::pair<uint64_t, uint64_t> right = pair.second < bounds.size() ? bounds[pair.second] : left;
      auto out = spare.begin() + static_cast<ptrdiff_t>(left.first);
      if (pair.second < bounds.size()) {
        std::merge(at(left.first), at(left.second), at(right.first), at(right.second), out);
      } else {
        std::copy(at(left.first), at(left.second), out);
      }
      return uint8_t{0};
    });
    items.swap(spare);
    bounds = std::move(merged);
  }
}

// --- Gather splitters ------------------------------------------------------------------------------
// The parallel calls of the join-output gather (kernels/gather.h) over their item types and work
// functions: the column and range calls on the worker pool (pool_try_claim_map), the string-run
// calls, which may run while a gather source is being built under its lock, on scoped threads.

struct GatherColumnSpec;
struct PreparedColumn;
struct JoinRowRefs;
struct RowRange;
struct RunRemap;
struct StrRunDict;
struct StrViews;

// One item per output column: prepare_gather_column against the whole output's references.
KernelResult<BlockVector<PreparedColumn>> run_scoped_chunks_gather_a(std::span<const GatherColumnSpec> columns,
                                                                     const JoinRowRefs& refs, uint64_t workers);
// One item per range of output rows: gather_chunk_task over the prepared columns.
KernelResult<BlockVector<BlockVector<BlockVector<CellRef>>>> run_scoped_chunks_gather_b(
    BlockVector<RowRange> ranges, std::span<const PreparedColumn> columns, const JoinRowRefs& refs, uint64_t workers);
// One item per run of a string column's rows: intern_str_run_task.
BlockVector<StrRunDict> run_scoped_chunks_gather_refs_b(BlockVector<RowRange> runs, const StrViews& views,
                                                        uint64_t workers);
// One item per run's local codes and remapping table: remap_run_codes_task.
BlockVector<BlockVector<uint32_t>> run_scoped_chunks_gather_refs_a(BlockVector<RunRemap> runs, uint64_t workers);

}  // namespace tarvik
