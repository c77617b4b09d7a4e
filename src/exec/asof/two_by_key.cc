/*
 * Computes Backward matches for two by-keys by grouping rows on the primary key and remembering
 * the latest right row for each secondary key. As left rows of a primary key advance, one cursor
 * passes the right rows at or below their on-key and records each under its secondary key; a
 * lookup then gives the match. Before that, both sides are cut into primary-key runs and checked
 * for order, from block statistics where possible and by reading values elsewhere. The run checks
 * and run grouping also serve the one-by-key path.
 */
#include "exec/asof/two_by_key.h"

#include <algorithm>

#include "exec/asof/on_key.h"
#include "exec/sort/compare.h"
#include "exec/vm.h"

namespace tarvik {
namespace {

// Left rows between two progress reports of the two-by-key pass.
constexpr uint64_t TWO_BY_KEY_PROGRESS_ROWS = 65'535;

uint32_t narrow_row(uint64_t value) {
  if (value >= ASOF_FAST_PATH_MAX_RIGHT_ROWS) [[unlikely]] stop_index_out_of_bounds(value, ASOF_FAST_PATH_MAX_RIGHT_ROWS);
  return static_cast<uint32_t>(value);
}

// The state of one primary key met on the left: where its cursor stands in the right group, and
// the latest right row passed for each secondary key.
struct PrimaryCursor {
  GroupCursor at;
  // Survives from one left run of the primary key to the next, together with the cursor; the two
  // must advance together, since a row the cursor has passed is not visited again.
  std::unordered_map<KeyValue, uint64_t, AsofKeyHash> latest;
};

}  // namespace

OnKeyBlocks collect_block_stats(const Cell* on_key) {
  OnKeyBlocks out;
  out.kind = kind_from_byte(static_cast<uint8_t>(on_key->kind));
  const bool directory = encoding_from_byte(static_cast<uint8_t>(on_key->encoding)) == Encoding::Directory;
  // A single cell is viewed as a list of one through the address of the parameter, so this span is
  // valid only inside the call.
  const std::span<Cell* const> blocks =
      directory ? directory_children(on_key) : std::span<Cell* const>(const_cast<Cell* const*>(&on_key), 1);
  uint64_t first_row = 0;
  for (const Cell* block : blocks) {
    encoding_from_byte(static_cast<uint8_t>(block->encoding));
    BlockStats stats;
    // The two words below are copied whatever this flag says, so they mean something only where it
    // is set.
    stats.has_stats = (block->attrs & HAS_STATS) != 0;
    stats.minimum = block->inline_words[2];
    stats.maximum = block->inline_words[3];
    stats.first_row = first_row;
    stats.lanes = block->lanes;
    // The block's own proof: SORTED without nulls, a Sequence that does not descend or wrap, a
    // Float block only with statistics. A bare SORTED bit is not enough.
    stats.proven = cell_proves_sorted(out.kind, block);
    out.blocks.push_back(stats);
    first_row += block->lanes;
  }
  return out;
}

KernelResult<void> check_on_key_run(const SortKeyColumn& key, const OnKeyBlocks& blocks, uint64_t first,
                                    uint64_t count) {
  const uint64_t end = first + count;
  const BlockVector<BlockStats>& stats = blocks.blocks;
  // The first block that ends past the run's first row.
  uint64_t block = static_cast<uint64_t>(
      std::upper_bound(stats.begin(), stats.end(), first,
                       [](uint64_t row, const BlockStats& b) { return row < b.first_row + b.lanes; }) -
      stats.begin());
  uint64_t row = first;
  bool previous_accepted = false;
  while (row < end) {
    if (block >= stats.size()) [[unlikely]] stop_index_out_of_bounds(block, stats.size());
    const BlockStats& at = stats[block];
    if (at.lanes == 0) {
      ++block;
      continue;
    }
    const uint64_t block_end = at.first_row + at.lanes;
    // A block is accepted unread only if the run covers all of it. One that the run enters or
    // leaves midway is read row by row, over the run's part alone.
    if (row == at.first_row && block_end <= end && at.proven && at.has_stats) {
      if (previous_accepted) {
        if (!stats_in_order(blocks.kind, stats[block - 1].maximum, at.minimum)) return KernelError::shape();
      } else if (row > first && !compare_on_keys(key, row - 1, key, row)) {
        return KernelError::shape();
      }
      previous_accepted = true;
      row = block_end;
    } else {
      const uint64_t stop_row = std::min(block_end, end);
      // From the row before, so that the link to what precedes is checked too.
      const uint64_t from = row > first ? row - 1 : row;
      if (KernelResult<void> rows = check_on_key_rows(key, from, stop_row - from); !rows.ok()) return rows;
      previous_accepted = false;
      row = std::max(row, stop_row);
    }
    ++block;
  }
  return {};
}

KernelResult<void> check_key_runs_in_order(std::span<const KeyRun> runs, const SortKeyColumn& key) {
  std::unordered_map<KeyValue, uint64_t, AsofKeyHash> last_rows;
  for (const KeyRun& run : runs) {
    // The first run of a key has nothing to be compared with and just records its last row.
    auto [last, inserted] = last_rows.try_emplace(run.key, run.start + run.len - 1);
    if (inserted) continue;
    // Comparing the ends is enough because each run has already been checked inside. If a key has
    // rows 0 to 2 and 5 to 6, row 2 is compared with row 5 and then row 6 is remembered.
    if (!compare_on_keys(key, last->second, key, run.start)) return KernelError::shape();
    last->second = run.start + run.len - 1;
  }
  return {};
}

KernelResult<void> check_side_runs(const Cell* on_key, const SortKeyColumn& key, std::span<const KeyRun> runs) {
  // A column proven in order as a whole is in order within every group: no run needs a look.
  if (zonemaps_prove_sorted(on_key)) return {};
  const OnKeyBlocks blocks = collect_block_stats(on_key);
  for (const KeyRun& run : runs) {
    if (KernelResult<void> checked = check_on_key_run(key, blocks, run.start, run.len); !checked.ok()) return checked;
  }
  return check_key_runs_in_order(runs, key);
}

RunGroups group_key_runs(std::span<const KeyRun> runs) {
  RunGroups groups;
  for (const KeyRun& run : runs) {
    RunGroup& group = groups[run.key];
    // Narrowed for its check alone: the last row number must fit as well, since cursors form row
    // numbers by adding an offset to the run's first row.
    narrow_row(run.start + run.len - 1);
    group.runs.push_back(RunSpan{narrow_row(run.start), narrow_row(run.len)});
    // Running totals: runs of 3 and then 2 rows give ends 3 and 5, the ascending list that
    // bisect_group searches.
    group.ends.push_back((group.ends.empty() ? 0 : group.ends.back()) + run.len);
  }
  return groups;
}

ChunkKeyReader::ChunkKeyReader(const Cell* column) : leaves_(key_blocks(column)) {
  uint64_t first_row = 0;
  for (const CellRef& leaf : leaves_) {
    first_rows_.push_back(first_row);
    first_row += leaf->lanes;
  }
}

KeyValue ChunkKeyReader::key_at(uint64_t row) {
  // Decodes a leaf only when the row lies outside the one held, so neighbouring rows cost a
  // subtraction and a lookup, while jumping between leaves decodes again each time.
  if (!cached_ || row < first_rows_[*cached_] || row - first_rows_[*cached_] >= values_.size()) {
    // The leaf is the last one starting at or before the row. With starts 0, 100, 100, row 100
    // goes to leaf 2, which passes over the empty leaf 1.
    const auto after = std::upper_bound(first_rows_.begin(), first_rows_.end(), row);
    if (after == first_rows_.begin()) [[unlikely]] stop_index_out_of_bounds(row, 0);
    const uint64_t leaf = static_cast<uint64_t>(after - first_rows_.begin()) - 1;
    KeyIdDictUse use(thread_vm().key_ids);
    column_key_values(leaves_[leaf].get(), *use, values_);
    cached_ = leaf;
  }
  const uint64_t lane = row - first_rows_[*cached_];
  if (lane >= values_.size()) [[unlikely]] stop_index_out_of_bounds(lane, values_.size());
  return values_[lane];
}

KernelResult<std::optional<AsofMatches>> asof_two_by_keys(const Cell* left_primary, const Cell* right_primary,
                                                          const Cell* left_secondary, const Cell* right_secondary,
                                                          const Cell* left_on, const Cell* right_on,
                                                          AsofTolerance tolerance, QueryContext& ctx) {
  // An empty optional means this path declines, not that nothing matched. Declining here comes
  // before group_key_runs, which would stop on a row number too large for 32 bits.
  if (right_on->lanes >= ASOF_FAST_PATH_MAX_RIGHT_ROWS) return std::optional<AsofMatches>();
  reset_thread_vm();
  const KeyRuns right_runs = encode_key_columns_parallel(right_primary);
  const KeyRuns left_runs = encode_key_columns_parallel(left_primary);
  const SortKeyColumn left = prepare_sort_key(left_on);
  const SortKeyColumn right = prepare_sort_key(right_on);
  // Order is checked within each primary key, which is stricter than the join needs. On-keys 5, 3
  // under secondary keys a, b fail here although each pair of keys is in order, so the path
  // declines instead of reporting Shape.
  if (!check_side_runs(right_on, right, right_runs).ok() || !check_side_runs(left_on, left, left_runs).ok()) {
    return std::optional<AsofMatches>();
  }
  const RunGroups groups = group_key_runs(right_runs);
  // Each side has its own reader, so alternating between right and left rows does not displace the
  // leaf held for the other.
  ChunkKeyReader right_reader(right_secondary);
  ChunkKeyReader left_reader(left_secondary);

  std::unordered_map<KeyValue, PrimaryCursor, AsofKeyHash> cursors;
  AsofMatches matches;
  uint64_t left_rows = 0;
  for (const KeyRun& run : left_runs) left_rows += run.len;
  matches.reserve(left_rows);
  uint64_t tally = 0;
  for (const KeyRun& run : left_runs) {
    if (ctx.cancelled()) return KernelError::cancelled();
    const auto group = groups.find(run.key);
    if (group == groups.end()) {
      matches.insert(matches.end(), run.len, ASOF_UNMATCHED);
    } else {
      const RunGroup& rows = group->second;
      PrimaryCursor& cursor = cursors[run.key];
      for (uint64_t l = run.start; l < run.start + run.len; ++l) {
        while (!cursor.at.at_end(rows) && compare_on_keys(right, cursor.at.row(rows), left, l)) {
          const uint64_t passed = cursor.at.row(rows);
          // A later row replaces an earlier one with the same secondary key. As right rows pass in
          // on-key order, the entry is the nearest at or below the left value, and among equal
          // on-keys the last.
          cursor.latest[right_reader.key_at(passed)] = passed;
          cursor.at.advance(rows);
        }
        const auto found = cursor.latest.find(left_reader.key_at(l));
        // A candidate outside the tolerance leaves the row unmatched without a further search,
        // since the replaced rows had on-keys no larger.
        const bool matched = found != cursor.latest.end() &&
                             (!tolerance || candidate_within_tolerance(left, l, right, found->second, *tolerance));
        matches.push_back(matched ? asof_matched(found->second) : ASOF_UNMATCHED);
      }
    }
    tally += run.len;
    // Tested between runs only, so a long run is reported in one piece once it is done. The rows
    // still in the tally at the end are added after the loop.
    if (tally > TWO_BY_KEY_PROGRESS_ROWS) {
      ctx.rows_out.fetch_add(tally, std::memory_order_relaxed);
      if (ctx.cancelled()) return KernelError::cancelled();
      tally = 0;
    }
  }
  ctx.rows_out.fetch_add(tally, std::memory_order_relaxed);
  return std::optional<AsofMatches>(std::move(matches));
}

}  // namespace tarvik
