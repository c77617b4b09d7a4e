/*
 * Computes Backward matches for a single by-key by walking left and right rows of equal key
 * together on several threads. Both sides are first cut into runs of equal key and their on-keys
 * checked, then the right runs are grouped by key and the left runs divided into chunks. Each
 * chunk walks its runs with one forward cursor per key and writes to its own slice of a list sized
 * beforehand, so the shared inputs are only read. The bisection and the forward-only cursors both
 * depend on the order that check_side_runs established, which is why the checks come before any
 * task starts.
 */
#include "exec/asof/one_by_key.h"

#include <algorithm>
#include <memory>

#include "exec/asof/two_by_key.h"
#include "exec/parallel.h"
#include "exec/sort/compare.h"
#include "exec/vm.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {
namespace {

// How a walk compares: whether the right row's on-key is at most the left row's. The left value is
// read once per left row. Int and Float read plain values; Str goes through the on-key comparator.
struct IntWalk {
  using Value = int64_t;
  static Value read(const SortKeyColumn& column, uint64_t row) { return on_key_i64_at(column, row); }
  static bool right_at_most(const SortKeyColumn& right, uint64_t r, const SortKeyColumn&, uint64_t, Value left) {
    return on_key_i64_at(right, r) <= left;
  }
};

struct FloatWalk {
  using Value = double;
  static Value read(const SortKeyColumn& column, uint64_t row) { return on_key_f64_at(column, row); }
  static bool right_at_most(const SortKeyColumn& right, uint64_t r, const SortKeyColumn&, uint64_t, Value left) {
    return on_key_f64_at(right, r) <= left;
  }
};

struct StrWalk {
  using Value = uint64_t;  // unused: the comparator reads both rows
  static Value read(const SortKeyColumn&, uint64_t) { return 0; }
  static bool right_at_most(const SortKeyColumn& right, uint64_t r, const SortKeyColumn& left, uint64_t l, Value) {
    return compare_on_keys(right, r, left, l);
  }
};

// What every chunk task reads; nothing here changes while the tasks run.
struct SharedInputs {
  // A reference, as is ctx: both belong to the caller's frame and must outlive the tasks.
  const RunGroups& groups;
  std::shared_ptr<const SortKeyColumn> left;
  std::shared_ptr<const SortKeyColumn> right;
  AsofTolerance tolerance;
  const QueryContext& ctx;
};

// One chunk: its runs and its slice of the match list, which no other task touches.
struct ChunkTask {
  std::span<const KeyRun> runs;
  std::span<AsofMatch> slice;
};

// The first group position whose right on-key is above the left on-key of row l, as a cursor.
template <class Walk>
GroupCursor bisect_group(const RunGroup& group, const SortKeyColumn& right, const SortKeyColumn& left, uint64_t l,
                         typename Walk::Value left_value) {
  // The ends are running totals of the run lengths, so the last one is the number of rows in the
  // group.
  const uint64_t total = group.ends.empty() ? 0 : group.ends.back();
  auto run_of = [&group](uint64_t position) {
    // The first end above the position names its run. With ends {3, 5}, position 2 falls in run 0,
    // while position 3 falls in run 1 at offset 3 - 3 = 0.
    return static_cast<uint64_t>(std::upper_bound(group.ends.begin(), group.ends.end(), position) -
                                 group.ends.begin());
  };
  auto row_at = [&](uint64_t position) {
    const uint64_t run = run_of(position);
    if (run >= group.runs.size()) [[unlikely]] stop_unreachable("position within total by construction");
    const uint64_t before = run == 0 ? 0 : group.ends[run - 1];
    return group.runs[run].first + (position - before);
  };
  uint64_t lo = 0;
  uint64_t hi = total;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // An equal on-key moves the lower bound up, so the cursor lands after the last of several
    // equal right rows. With right on-keys 1, 4, 4, 9 and a left value of 4, mid 2 gives lo = 3,
    // mid 3 gives hi = 3, and the row before the cursor is the second 4.
    if (Walk::right_at_most(right, row_at(mid), left, l, left_value)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // No right on-key lies above the left value: the cursor stands past the last run, and the
  // group's last row becomes the candidate.
  if (lo == total) return GroupCursor{group.runs.size(), 0};
  const uint64_t run = run_of(lo);
  return GroupCursor{run, lo - (run == 0 ? 0 : group.ends[run - 1])};
}

template <class Walk>
KernelResult<uint64_t> walk_chunk(const SharedInputs& inputs, const ChunkTask& task) {
  const SortKeyColumn& left = *inputs.left;
  const SortKeyColumn& right = *inputs.right;
  // Local to this call, so no cursor is shared between threads and none needs a lock.
  std::unordered_map<KeyValue, GroupCursor, AsofKeyHash> cursors;
  uint64_t position = 0;
  for (const KeyRun& run : task.runs) {
    if (inputs.ctx.cancelled()) return KernelError::cancelled();
    // Checked for the whole run before any of its rows is written, because the writes below index
    // the slice directly.
    if (position + run.len > task.slice.size()) [[unlikely]] stop_index_out_of_bounds(position + run.len, task.slice.size());
    const auto group = inputs.groups.find(run.key);
    if (group == inputs.groups.end()) {
      // The key has no right rows, but its left rows still need their entries; the position must
      // move by the full run length to keep later matches aligned with their left rows.
      std::fill_n(task.slice.begin() + static_cast<ptrdiff_t>(position), run.len, ASOF_UNMATCHED);
      position += run.len;
      continue;
    }
    const RunGroup& rows = group->second;
    auto found = cursors.find(run.key);
    // The bisection runs only when the chunk first meets the key. Later runs of that key have
    // on-keys no smaller, so the stored cursor is still at or before the place they need.
    if (found == cursors.end()) {
      found = cursors.emplace(run.key, bisect_group<Walk>(rows, right, left, run.start,
                                                          Walk::read(left, run.start))).first;
    }
    GroupCursor& at = found->second;
    // The cursor moves only forward, which makes the walk linear in the rows it passes. It stops
    // at the first right row above the left value, so the row just before it is the latest one at
    // or below that value; a cursor at the front of the group has none.
    for (uint64_t l = run.start; l < run.start + run.len; ++l) {
      const typename Walk::Value left_value = Walk::read(left, l);
      while (!at.at_end(rows) && Walk::right_at_most(right, at.row(rows), left, l, left_value)) at.advance(rows);
      const std::optional<uint64_t> candidate = at.previous_row(rows);
      // Testing this one candidate is enough: earlier right rows of the group have on-keys no
      // larger, so none of them can be closer to the left value.
      const bool matched = candidate && (!inputs.tolerance ||
                                         candidate_within_tolerance(left, l, right, *candidate, *inputs.tolerance));
      task.slice[position++] = matched ? asof_matched(*candidate) : ASOF_UNMATCHED;
    }
  }
  return position;
}

// One chunk on its thread; whatever happens, the thread's recycled cells go back to the allocator
// before it ends.
KernelResult<uint64_t> run_chunk_task(const SharedInputs& inputs, const ChunkTask& task) {
  struct ReleaseCells {
    ~ReleaseCells() { release_thread_cells(); }
  } release;
  switch (inputs.left->variant()) {
    case KeyVariant::Int: return walk_chunk<IntWalk>(inputs, task);
    case KeyVariant::Float: return walk_chunk<FloatWalk>(inputs, task);
    case KeyVariant::Str:
    case KeyVariant::Bool: break;
  }
  return walk_chunk<StrWalk>(inputs, task);
}

}  // namespace

BlockVector<AsofChunk> chunk_left_runs(std::span<const KeyRun> runs, uint64_t workers) {
  uint64_t total = 0;
  for (const KeyRun& run : runs) total += run.len;
  const uint64_t parts = std::max<uint64_t>(workers, 1);
  // The share is rounded up and is at least 1. For runs of 2, 2, 5 and 1 rows and 4 workers, the
  // target is 2 + 1 = 3, and the chunks hold 4, 5 and 1 rows. A run is not split, so one long run
  // can make a chunk far larger than the target.
  const uint64_t target = std::max<uint64_t>(total / parts + (total % parts != 0 ? 1 : 0), 1);
  BlockVector<AsofChunk> chunks;
  AsofChunk open;
  for (uint64_t index = 0; index < runs.size(); ++index) {
    open.end_run = index + 1;
    open.rows += runs[index].len;
    if (open.rows >= target) {
      chunks.push_back(open);
      open = AsofChunk{index + 1, index + 1, 0};
    }
  }
  // Closes the remainder that stayed below the target; without it the last left runs would get no
  // matches.
  if (open.end_run > open.first_run) chunks.push_back(open);
  return chunks;
}

KernelResult<AsofMatches> asof_one_by_key(const Cell* left_by, const Cell* right_by, const Cell* left_on,
                                          const Cell* right_on, AsofTolerance tolerance, QueryContext& ctx) {
  reset_thread_vm();
  const KeyRuns right_runs = encode_key_columns_parallel(right_by);
  const KeyRuns left_runs = encode_key_columns_parallel(left_by);
  auto left = std::make_shared<const SortKeyColumn>(prepare_sort_key(left_on));
  auto right = std::make_shared<const SortKeyColumn>(prepare_sort_key(right_on));
  if (KernelResult<void> checked = check_side_runs(right_on, *right, right_runs); !checked.ok()) {
    return std::move(checked).error();
  }
  if (KernelResult<void> checked = check_side_runs(left_on, *left, left_runs); !checked.ok()) {
    return std::move(checked).error();
  }
  // Row numbers are narrowed to 32 bits here, and a right row that does not fit stops the program
  // rather than returning an error.
  const RunGroups groups = group_key_runs(right_runs);
  const uint64_t workers = std::max<uint64_t>(workers_within_cores(effective_worker_count()), 1);
  const BlockVector<AsofChunk> chunks = chunk_left_runs(left_runs, workers);

  uint64_t total = 0;
  for (const AsofChunk& chunk : chunks) total += chunk.rows;
  // Takes its full size before the slices are cut: the tasks hold pointers into it, so it must not
  // grow or move until they have finished.
  AsofMatches matches(total, ASOF_UNMATCHED);
  BlockVector<ChunkTask> tasks;
  uint64_t position = 0;
  for (const AsofChunk& chunk : chunks) {
    const std::span<const KeyRun> runs(left_runs.data() + chunk.first_run, chunk.end_run - chunk.first_run);
    tasks.push_back(ChunkTask{runs, std::span<AsofMatch>(matches.data() + position, chunk.rows)});
    position += chunk.rows;
  }
  const SharedInputs inputs{groups, left, right, tolerance, ctx};
  // One thread per chunk: the chunks already hold at most one worker's share each.
  const BlockVector<KernelResult<uint64_t>> outcomes =
      scoped_map(std::move(tasks), std::max<uint64_t>(chunks.size(), 1),
                 [&inputs](ChunkTask task) { return run_chunk_task(inputs, task); });
  for (const KernelResult<uint64_t>& outcome : outcomes) {
    // Outcomes are read in chunk order, so the error returned is that of the earliest failed
    // chunk, and the rows of the chunks before it have already been counted.
    if (!outcome.ok()) return outcome.error();
    ctx.rows_out.fetch_add(outcome.value(), std::memory_order_relaxed);
  }
  return matches;
}

}  // namespace tarvik
