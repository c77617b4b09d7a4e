/*
 * Sorts row numbers rather than the rows themselves. The row range is cut into consecutive pieces,
 * each piece is sorted as its own task, and the runs are then merged pairwise on the calling
 * thread until one is left. Every stage keeps ties in ascending row order: runs start out
 * ascending, the sorts are stable, and merges prefer the left run. The result is therefore the
 * same however many runs the rows were cut into.
 */
#include "exec/sort/runs.h"

#include <algorithm>
#include <numeric>

#include "exec/parallel.h"
#include "pool.h"

namespace tarvik {
namespace {

// Insertion up to INSERTION_SORT_MAX_ROWS rows: each row moves left past every row it goes
// strictly before. Above that std::stable_sort, a merge sort. Both keep tied rows in their order.
template <class Before>
void stable_sort_with(std::span<uint64_t> rows, const Before& before) {
  if (rows.size() < 2) return;
  if (rows.size() <= INSERTION_SORT_MAX_ROWS) {
    for (size_t next = 1; next < rows.size(); ++next) {
      const uint64_t row = rows[next];
      size_t place = next;
      // The test of place guards the read of rows[place - 1]. With keys 5, 3, 5 for rows 7, 8, 9,
      // row 8 moves past row 7, then row 9 meets the equal key of row 7 and stays, giving 8, 7, 9.
      while (place > 0 && before(row, rows[place - 1])) {
        rows[place] = rows[place - 1];
        --place;
      }
      rows[place] = row;
    }
    return;
  }
  std::stable_sort(rows.begin(), rows.end(), before);
}

// One single-key instance: the variant's comparator with or without nulls, in one direction.
// Descending puts a before b when the ascending comparator answers Greater, so nulls go last.
template <class Values, bool WithNulls, bool Descending>
void sort_single_key(std::span<uint64_t> rows, const SortKeyColumn& column) {
  const KeyBlocks<Values>& blocks = column.blocks_of<Values>();
  stable_sort_with(rows, [&column, &blocks](uint64_t a, uint64_t b) {
    const Ordering ordering = compare_key<Values, WithNulls>(column, blocks, a, b);
    // Descending asks for Greater instead of negating Less. A negated test would be true for ties
    // in both directions, which breaks the strict order std::stable_sort requires and would let
    // insertion swap tied rows.
    return Descending ? ordering == Ordering::Greater : ordering == Ordering::Less;
  });
}

template <class Values>
void sort_single_key_of(std::span<uint64_t> rows, const PreparedSortKey& key) {
  // Null handling and direction are settled once per sort, so a comparison has no branch on
  // either, and a column without nulls skips its validity reads.
  const bool nulls = !key.column.all_valid;
  if (key.descending) {
    nulls ? sort_single_key<Values, true, true>(rows, key.column) : sort_single_key<Values, false, true>(rows, key.column);
  } else {
    nulls ? sort_single_key<Values, true, false>(rows, key.column)
          : sort_single_key<Values, false, false>(rows, key.column);
  }
}

// Merges two runs; a tie takes the left run's row, which holds the lower row numbers.
Result<RowRun> merge_two_runs(const RowRun& left, const RowRun& right, std::span<const PreparedSortKey> keys,
                              const QueryContext& ctx) {
  RowRun out;
  out.reserve(left.size() + right.size());
  size_t l = 0;
  size_t r = 0;
  while (l < left.size() && r < right.size()) {
    // Each pass adds exactly one row, so every multiple of MERGE_CANCEL_ROWS is met once. The
    // empty test keeps size 0 from counting as a multiple.
    if (!out.empty() && out.size() % MERGE_CANCEL_ROWS == 0 && ctx.cancelled()) return EngineError::cancelled();
    // The right row is compared against the left one and wins only when strictly Less, so Equal
    // falls to the left run. Swapping the arguments while still testing for Less would reverse
    // tied rows.
    if (compare_rows(keys, right[r], left[l]) == Ordering::Less) {
      out.push_back(right[r++]);
    } else {
      out.push_back(left[l++]);
    }
  }
  // At least one run is used up by now, and what remains of the other is already sorted and goes
  // after everything merged.
  out.insert(out.end(), left.begin() + static_cast<ptrdiff_t>(l), left.end());
  out.insert(out.end(), right.begin() + static_cast<ptrdiff_t>(r), right.end());
  return out;
}

}  // namespace

void sort_rows(std::span<uint64_t> rows, std::span<const PreparedSortKey> keys) {
  if (rows.size() < 2) return;
  if (keys.size() == 1) {
    const PreparedSortKey& key = keys[0];
    switch (key.column.variant()) {
      case KeyVariant::Int: return sort_single_key_of<IntKeyValues>(rows, key);
      case KeyVariant::Float: return sort_single_key_of<FloatKeyValues>(rows, key);
      case KeyVariant::Bool: return sort_single_key_of<BoolKeyValues>(rows, key);
      case KeyVariant::Str: return sort_single_key_of<StrKeyValues>(rows, key);
    }
  }
  // Reached with several keys, or with none, in which case every pair ties and the rows keep their
  // order.
  stable_sort_with(rows, [keys](uint64_t a, uint64_t b) { return compare_rows(keys, a, b) == Ordering::Less; });
}

// Needs start <= end, as the length is an unsigned difference. Start 10 and end 13 give rows 10,
// 11, 12 before sorting, and that ascending start is what puts tied rows in row order.
RowRun sort_run_task(std::span<const PreparedSortKey> keys, uint64_t start, uint64_t end) {
  RowRun run(end - start);
  std::iota(run.begin(), run.end(), start);
  sort_rows(run, keys);
  return run;
}

// Runs must arrive in row order, since neighbours are merged with the earlier one on the left.
// Five runs become three, then two, then one. A single run is returned as it is.
Result<RowRun> merge_run_cascade(BlockVector<RowRun> runs, std::span<const PreparedSortKey> keys,
                                 const QueryContext& ctx) {
  while (runs.size() > 1) {
    BlockVector<RowRun> level;
    level.reserve((runs.size() + 1) / 2);
    for (size_t pair = 0; pair + 1 < runs.size(); pair += 2) {
      Result<RowRun> merged = merge_two_runs(runs[pair], runs[pair + 1], keys, ctx);
      if (!merged.ok()) return std::move(merged).error();
      // Swapping with an empty run releases the input's storage at once, so a level does not hold
      // all its inputs beside all its outputs.
      RowRun().swap(runs[pair]);
      RowRun().swap(runs[pair + 1]);
      level.push_back(std::move(merged).value());
    }
    // The odd run goes to the end of the next level, which keeps the runs in row order.
    if (runs.size() % 2 == 1) level.push_back(std::move(runs.back()));
    runs = std::move(level);
    // Merges shorter than MERGE_CANCEL_ROWS never look at the context themselves, so each level
    // does.
    if (ctx.cancelled()) return EngineError::cancelled();
  }
  if (runs.empty()) stop("at least one run survives the cascade");
  return std::move(runs.front());
}

Result<RowRun> sort_rows_in_runs(std::span<const PreparedSortKey> keys, uint64_t rows, uint64_t workers,
                                 const QueryContext& ctx) {
  struct Range {
    uint64_t start;
    uint64_t end;
  };
  BlockVector<Range> ranges;
  uint64_t start = 0;
  // Sizes of 4, 3 and 3 would give the ranges 0 to 4, 4 to 7 and 7 to 10, each end exclusive.
  for (const uint64_t size : split_evenly(rows, workers)) {
    ranges.push_back({start, start + size});
    start += size;
  }
  BlockVector<RowRun> runs = scoped_map(std::move(ranges), workers, [keys](Range range) {
    // The run threads allocate no cells, but a header recycled on one must not stay parked there.
    struct ReleaseCells {
      ~ReleaseCells() { release_thread_cells(); }
    } release;
    return sort_run_task(keys, range.start, range.end);
  });
  // The sort tasks do not look at the context, so a cancellation during them is noticed here,
  // before any merging starts.
  if (ctx.cancelled()) return EngineError::cancelled();
  return merge_run_cascade(std::move(runs), keys, ctx);
}

}  // namespace tarvik
