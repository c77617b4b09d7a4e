/*
 * Computes exact medians and quantiles per group by keeping a group's values until they are asked
 * for. A state starts as a log of group ids and values; grouping scatters that log into one array
 * cut up by running starts, so a group's values lie side by side. Merging copies no values: the
 * target records pieces that point into grouped source states, so sources are grouped before the
 * merge and must outlive the reading of results. Results gather a group's values as integer keys,
 * from whichever of the three forms the state has, and take the order statistic from those.
 */
#include "exec/vec_median.h"

#include <optional>
#include <variant>

#include "cmp.h"
#include "error.h"
#include "exec/group.h"
#include "exec/parallel.h"
#include "exec/vectable.h"

namespace tarvik {

namespace {

constexpr const char* MERGED_STATE_GROUPED = "a merged median state is finished, never grouped";
constexpr const char* PIECES_FROM_GROUPED = "merged median pieces come from grouped states";
constexpr const char* ONE_FORM = "a median state either logs, is grouped or is merged";
constexpr const char* LOG_MATCHES_COUNTS = "a median log holds as many rows as its counts say";

using GroupedValues = std::vector<double, LeftUninitialized<BlockAllocator, double>>;

// The exclusive running sums of the counts: group g's first place, then the total.
BlockVector<uint64_t> group_starts(const BlockVector<uint64_t>& counts) {
  // One entry more than there are groups, so that starts[g + 1] - starts[g] is the size of the
  // last group too. Counts {2, 0, 3} give {0, 2, 2, 5}, in which group 1 is empty.
  BlockVector<uint64_t> starts(counts.size() + 1);
  uint64_t total = 0;
  for (size_t g = 0; g < counts.size(); ++g) {
    starts[g] = total;
    total += counts[g];
  }
  starts[counts.size()] = total;
  return starts;
}

// The logged values scattered by group into an array of the counts' total: each row goes to the
// next free place of its group, so a group keeps its rows' order.
GroupedValues scatter_log(const BlockVector<uint64_t>& counts, const BlockVector<uint64_t>& starts,
                          const BlockVector<ValueLogChunk>& log) {
  const uint64_t groups = counts.size();
  const uint64_t total = starts[groups];
  uint64_t logged = 0;
  for (const ValueLogChunk& chunk : log) logged += chunk.groups.size();
  // Equal totals don't prove that each group's count is right, so the loop below also checks each
  // row against its group's end. Together the two checks mean that every place of the
  // uninitialised array is written exactly once.
  if (logged != total) stop_unreachable(LOG_MATCHES_COUNTS);
  GroupedValues grouped(total);
  BlockVector<uint64_t> next(starts.begin(), starts.end() - 1);
  for (const ValueLogChunk& chunk : log) {
    const uint32_t* ids = chunk.groups.data();
    const double* values = chunk.values.data();
    const size_t rows = chunk.groups.size();
    for (size_t row = 0; row < rows; ++row) {
      const uint32_t g = ids[row];
      if (g >= groups) [[unlikely]] stop_index_out_of_bounds(g, groups);
      const uint64_t place = next[g]++;
      // With starts {0, 2, 5}, a third row of group 0 would get place 2, which belongs to group 1.
      if (place >= starts[g + 1]) [[unlikely]] stop_unreachable(LOG_MATCHES_COUNTS);
      grouped[place] = values[row];
    }
  }
  return grouped;
}

// The values of group g of a grouped state.
std::span<const double> grouped_values(const VecValues& state, uint64_t g) {
  if (!state.grouped) stop_unreachable(PIECES_FROM_GROUPED);
  // starts ends with the total, so its last entry opens no group.
  if (g + 1 >= state.starts.size()) stop_index_out_of_bounds(g, state.starts.size());
  const uint64_t first = state.starts[g];
  return {state.by_group.data() + first, state.starts[g + 1] - first};
}

std::optional<double> order_statistic(const VecValues& state, std::span<int64_t> keys) {
  return state.is_median ? median_of_keys(keys) : quantile_of_keys(keys, state.q);
}

void append_keys(BlockVector<int64_t>& keys, std::span<const double> values) {
  const size_t at = keys.size();
  keys.resize(at + values.size());
  // Taken after the resize, which may move the keys.
  int64_t* out = keys.data() + at;
  for (size_t i = 0; i < values.size(); ++i) out[i] = float_total_order_key(values[i]);
}

// Calls emit(i, keys) for every group start + i of [start, end), in order, with the total-order
// keys of the group's values gathered into one list that emit may reorder.
template <class Emit>
void for_each_group_values(const VecValues& state, uint64_t start, uint64_t end, Emit&& emit) {
  // Reused from group to group, so the keys handed to emit hold only until the next group is
  // gathered.
  BlockVector<int64_t> scratch;
  const auto gathered = [&scratch](std::span<const double> values) {
    scratch.clear();
    append_keys(scratch, values);
    return std::span<int64_t>(scratch.data(), scratch.size());
  };
  if (!state.pieces.empty()) {
    if (state.grouped || !state.log.empty()) stop_unreachable(ONE_FORM);
    // The pieces of the groups in range ordered by group, in merge order within a group.
    const uint64_t range = end - start;
    // A counting sort of the pieces. For the range [2, 4) and pieces of groups 3, 2, 3, the counts
    // are {1, 2} and the starts {0, 1, 3}: group 2's piece comes first, then group 3's two in
    // merge order.
    BlockVector<uint64_t> piece_counts(range, 0);
    for (const VecValuePiece& piece : state.pieces) {
      if (piece.group >= start && piece.group < end) ++piece_counts[piece.group - start];
    }
    const BlockVector<uint64_t> piece_starts = group_starts(piece_counts);
    BlockVector<uint64_t> next(piece_starts.begin(), piece_starts.end() - 1);
    BlockVector<const VecValuePiece*> ordered(piece_starts[range]);
    for (const VecValuePiece& piece : state.pieces) {
      if (piece.group >= start && piece.group < end) ordered[next[piece.group - start]++] = &piece;
    }
    for (uint64_t i = 0; i < range; ++i) {
      scratch.clear();
      // A group without pieces runs this loop zero times and still emits an empty list, so its
      // result gets written.
      for (uint64_t p = piece_starts[i]; p < piece_starts[i + 1]; ++p) {
        append_keys(scratch, grouped_values(*ordered[p]->source, ordered[p]->source_group));
      }
      emit(i, std::span<int64_t>(scratch.data(), scratch.size()));
    }
    return;
  }
  if (state.grouped) {
    for (uint64_t g = start; g < end; ++g) emit(g - start, gathered(grouped_values(state, g)));
    return;
  }
  // A table finished without a merge: its log is grouped here, into a list of this call's own.
  const BlockVector<uint64_t> starts = group_starts(state.counts);
  // The state is const and keeps its log, so each call scatters the whole log, however small its
  // range.
  const GroupedValues grouped = scatter_log(state.counts, starts, state.log);
  for (uint64_t g = start; g < end; ++g) {
    emit(g - start, gathered(std::span<const double>(grouped.data() + starts[g], starts[g + 1] - starts[g])));
  }
}

}  // namespace

// Calling it again does nothing. The starts must be built before the scatter, which reads them.
void vec_values_group(VecValues& state) {
  if (state.grouped) return;
  if (!state.pieces.empty()) stop_unreachable(MERGED_STATE_GROUPED);
  state.starts = group_starts(state.counts);
  state.by_group = scatter_log(state.counts, state.starts, state.log);
  // Swapping with an empty vector gives up the log's capacity, which vec_values_bytes would still
  // count after a clear().
  BlockVector<ValueLogChunk>().swap(state.log);
  state.grouped = true;
}

// States of all tables go into one list, so tasks claim single states rather than tables. Each
// task changes only its own state.
void vectable_group_values(std::span<VecTable> tables, uint64_t workers) {
  BlockVector<VecValues*> states;
  for (VecTable& table : tables) {
    for (VecAggState& agg : table.aggs) {
      if (auto* values = std::get_if<VecValues>(&agg.data)) states.push_back(values);
    }
  }
  if (states.empty()) return;
  (void)pool_claim_map(std::move(states), workers_within_cores(workers), [](VecValues* state) {
    vec_values_group(*state);
    return 0;
  });
}

void vec_values_merge(VecValues& target, uint32_t group, const VecValues& source, uint32_t source_group) {
  if (group >= target.counts.size()) stop_index_out_of_bounds(group, target.counts.size());
  if (source_group >= source.counts.size()) stop_index_out_of_bounds(source_group, source.counts.size());
  const uint64_t count = source.counts[source_group];
  // An empty source group leaves no piece, and passes even if its source was never grouped.
  if (count == 0) return;
  if (!source.grouped) stop_unreachable(PIECES_FROM_GROUPED);
  if (target.grouped || !target.log.empty()) stop_unreachable(ONE_FORM);
  target.counts[group] += count;
  // Keeps the source's address, so the source must neither move nor lose its grouped values until
  // the target's results are read.
  target.pieces.push_back({group, source_group, &source});
}

// The outputs are indexed from the start of the range: for [10, 13), group 10 goes to out[0] and
// group 12 to out[2].
void vec_values_results(const VecValues& state, uint64_t start, uint64_t end, double* out, uint8_t* valid) {
  if (start > end || end > state.counts.size()) stop_index_out_of_bounds(end, state.counts.size());
  for_each_group_values(state, start, end, [&](uint64_t i, std::span<int64_t> keys) {
    const std::optional<double> result = order_statistic(state, keys);
    // A group without a result gets 0.0 with its valid byte 0, so no output entry in the range
    // stays unset.
    out[i] = result.value_or(0.0);
    valid[i] = result ? 1 : 0;
  });
}

// Counts capacities, not sizes. The values that pieces point to belong to their source states and
// are not included.
uint64_t vec_values_bytes(const VecValues& state) noexcept {
  uint64_t bytes = state.by_group.capacity() * sizeof(double) + state.starts.capacity() * sizeof(uint64_t) +
                   state.pieces.capacity() * sizeof(VecValuePiece);
  for (const ValueLogChunk& chunk : state.log) {
    bytes += chunk.groups.capacity() * sizeof(uint32_t) + chunk.values.capacity() * sizeof(double);
  }
  return bytes;
}

uint64_t vectable_values_bytes(const VecTable& table) noexcept {
  uint64_t bytes = 0;
  for (const VecAggState& agg : table.aggs) {
    if (const auto* values = std::get_if<VecValues>(&agg.data)) bytes += vec_values_bytes(*values);
  }
  return bytes;
}

}  // namespace tarvik
