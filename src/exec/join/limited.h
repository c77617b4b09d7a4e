// The row-limited join: the parallel inner or left join that runs when a row limit stands above
// it. It builds the 64 partition tables of the right (build) side like the partitioned join,
// probes the left rows in ranges of 65,536 rows on scoped threads and returns the pairs, in an
// order that depends on the inputs alone: left rows ascending, the right rows of one left row
// descending. Given the limit, it probes the ranges in growing waves and ends once the ranges from
// the first hold that many pairs, so that a short head of a large join probes only its first
// ranges. The in-memory join driver keeps the first `limit` pairs and gathers only those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "error.h"
#include "exec/join/partition_table.h"
#include "exec/join/probe_batch.h"
#include "exec/parallel.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

namespace limited_detail {

// The ranges of the next wave of a prefix probe: one range first, then at least as many as have
// run (so that the waves grow geometrically), at least one per worker, and at least as many as
// the pairs found so far suggest the limit still needs; never past `remaining`.
uint64_t next_wave_ranges(uint64_t probed_ranges, uint64_t probed_rows, uint64_t pairs, uint64_t limit,
                          uint64_t workers, uint64_t remaining);

}  // namespace limited_detail

// The generic row-limited join over a key form, with the worker count read once by the caller
// and used for the build and for the probe. The left side has `probe_rows` rows; range_keys(start,
// end), called on the calling thread, gives the keys of rows [start, end) as lists (`columns`, one
// validity byte per entry in `valid`) in which row r is entry r - start + `offset`. The right keys
// and validity bytes give the build side. Cancelled when the cancel flag is set after the
// partition pass or after the build, with nothing added to rows_out; once the probe runs it
// finishes. "memory budget exhausted" when the pairs outgrow the budget.
//
// Without a limit every range is probed at once and the answer is every pair. With one, the
// ranges are probed in waves from the first, and the probe ends with the wave in which the ranges
// so far hold `limit` pairs: the answer is then the pairs of every range up to and including the
// first one at which the count reaches the limit, a prefix of the whole list that the driver's cut
// keeps the same rows of; ranges a wave probed beyond it are dropped. rows_out grows by the pairs
// answered: progress counts the pairs the join produced, not the rows that the driver keeps.
template <class Form, class RangeKeysOf, class Context = QueryContext>
Result<JoinIndices> join_limited_prefix(uint64_t probe_rows, RangeKeysOf&& range_keys,
                                        typename Form::Columns right_keys, std::span<const uint8_t> right_valid,
                                        uint8_t kind, uint64_t workers, std::optional<uint64_t> limit, Context& ctx) {
  using Table = JoinTable<typename Form::Key>;
  KernelResult<BlockVector<Table>> built = partition_and_build<Form>(right_keys, right_valid, workers, ctx);
  if (!built.ok()) return EngineError(std::move(built).error());
  const BlockVector<Table>& tables = built.value();

  PairBudget budget = PairBudget::of_memory_budget();
  const BlockVector<ProbeRange> ranges = join_probe_ranges(probe_rows);
  BlockVector<JoinIndices> parts;
  uint64_t pairs = 0;
  uint64_t next = 0;
  const auto complete = [&] { return limit.has_value() && pairs >= *limit; };
  while (next < ranges.size() && !complete()) {
    const uint64_t remaining = ranges.size() - next;
    const uint64_t count = limit ? limited_detail::next_wave_ranges(next, ranges[next].first, pairs, *limit,
                                                                    workers, remaining)
                                 : remaining;
    const uint64_t wave_start = ranges[next].first;
    const uint64_t wave_end = ranges[next + count - 1].second;
    const auto keys = range_keys(wave_start, wave_end);
    TARVIK_ASSERT(keys.offset <= wave_start);
    // Entry e of the wave's lists is probe row e + shift.
    const uint64_t shift = wave_start - keys.offset;
    const JoinProbeInput<Form> input{tables, keys.columns, keys.valid, kind, &budget};
    BlockVector<ProbeRange> wave(ranges.begin() + static_cast<ptrdiff_t>(next),
                                 ranges.begin() + static_cast<ptrdiff_t>(next + count));
    // With one range, or one worker, scoped_map probes on the calling thread.
    BlockVector<JoinIndices> results = scoped_map(std::move(wave), workers, [&input, shift](ProbeRange range) {
      JoinIndices found = probe_batch<Form>(input, range.first - shift, range.second - shift);
      if (shift != 0) {
        for (uint64_t& row : found.left) row += shift;
      }
      return found;
    });
    if (budget.exhausted()) return EngineError::memory();
    for (JoinIndices& part : results) {
      if (complete()) break;
      pairs += part.left.size();
      parts.push_back(std::move(part));
    }
    next += count;
  }
  Result<JoinIndices> joined = concat_join_indices(std::move(parts));
  if (joined.ok()) ctx.rows_out.fetch_add(joined.value().left.size(), std::memory_order_relaxed);
  return joined;
}

// The row-limited join over whole key lists of the left side, which give the probe row count:
// every range probed at once and every pair answered, rows_out grown by their full count.
template <class Form, class Context = QueryContext>
Result<JoinIndices> join_limited(typename Form::Columns left_keys, typename Form::Columns right_keys,
                                 std::span<const uint8_t> left_valid, std::span<const uint8_t> right_valid,
                                 uint8_t kind, uint64_t workers, Context& ctx) {
  TARVIK_ASSERT(left_keys.size() == right_keys.size());
  struct WholeKeys {
    typename Form::Columns columns;
    std::span<const uint8_t> valid;
    uint64_t offset;
  };
  const auto whole = [&](uint64_t start, uint64_t /*end*/) { return WholeKeys{left_keys, left_valid, start}; };
  return join_limited_prefix<Form>(left_valid.size(), whole, right_keys, right_valid, kind, workers, std::nullopt,
                                   ctx);
}

// The named members, join_limited_k1_wide to join_limited_kn_word: join_limited with the
// parallel join's worker count.
#define TARVIK_DECLARE_LIMITED_JOIN(suffix, Form)                                                          \
  Result<JoinIndices> join_limited_##suffix(Form::Columns left_keys, Form::Columns right_keys,              \
                                            std::span<const uint8_t> left_valid,                            \
                                            std::span<const uint8_t> right_valid, uint8_t kind, QueryContext& ctx);
TARVIK_JOIN_KEY_FORMS(TARVIK_DECLARE_LIMITED_JOIN)
#undef TARVIK_DECLARE_LIMITED_JOIN

}  // namespace tarvik
