// The semi and anti join: which left rows have a key that occurs among the right rows. The right
// rows are cut into 64 hash partitions with one JoinTable each, built on scoped threads; the left
// rows are filtered against them in ranges of 65,536 rows, also on scoped threads for large
// sides. The in-memory join driver calls it for semi and anti joins that its dense key bitmap does
// not take. The answer, the ascending passing left rows, is the same for every worker count.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "error.h"
#include "exec/join/join_table.h"
#include "exec/join/partition_table.h"
#include "exec/parallel.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// Left rows per filter range; a filter of more than one range may run on threads.
inline constexpr uint64_t SEMI_FILTER_RANGE_ROWS = 65'536;

// How a phase of `items` work items spreads over `workers` workers: chunks of `chunk_length`
// consecutive items, one thread each (64 partitions over 12 workers: chunks of 6, 11 threads).
struct ScopedSplit {
  uint64_t chunk_length;
  uint64_t threads;
};
ScopedSplit split_plan(uint64_t items, uint64_t workers);

// The workers of a semi or anti join: 1 unless the driver allows threads, else the effective
// worker count, at most one per available core.
uint64_t semi_anti_workers(bool parallel);

// The rows of [start, end) (cut at the last left row) that pass: in a semi join those whose key is
// in its partition's table, in an anti join the others and every row without a complete key.
// Row numbers count over the whole left side. The probe stops at a key's newest entry: only
// presence matters.
template <class Form>
BlockVector<uint64_t> probe_semi_filter(typename Form::Columns left_keys, std::span<const uint8_t> left_complete,
                                        std::span<const JoinTable<typename Form::Key>> tables, bool is_semi,
                                        uint64_t start, uint64_t end) {
  BlockVector<uint64_t> kept;
  typename Form::Key key{};
  const uint64_t stop_row = std::min<uint64_t>(end, left_complete.size());
  for (uint64_t row = start; row < stop_row; ++row) {
    if (left_complete[row] == 0) {
      if (!is_semi) kept.push_back(row);
      continue;
    }
    Form::read(left_keys, row, key);
    const JoinHash hash = Form::hash(key);
    const uint64_t partition = hash.partition();
    if (partition >= tables.size()) [[unlikely]] stop_index_out_of_bounds(partition, tables.size());
    const JoinTable<typename Form::Key>& table = tables[partition];
    const bool found = table.slots[find_join_slot<Form>(table, key, hash)] != 0;
    if (found == is_semi) kept.push_back(row);
  }
  return kept;
}

// The lists one after the other, in list order, in one allocation.
BlockVector<uint64_t> concat_row_ids(std::span<const BlockVector<uint64_t>> lists);

// The generic semi (is_semi) or anti join over a key form with an explicit worker count. The
// cancel flag is read twice: after the partitioning and after the build; either answers
// Cancelled with nothing more built.
template <class Form>
KernelResult<BlockVector<uint64_t>> semi_anti_join(typename Form::Columns left_keys,
                                                   typename Form::Columns right_keys,
                                                   std::span<const uint8_t> left_complete,
                                                   std::span<const uint8_t> right_complete, bool is_semi,
                                                   uint64_t workers, const QueryContext& ctx) {
  TARVIK_ASSERT(left_keys.size() == right_keys.size());
  using Table = JoinTable<typename Form::Key>;
  KernelResult<BlockVector<Table>> built = partition_and_build<Form>(right_keys, right_complete, workers, ctx);
  if (!built.ok()) return std::move(built).error();
  const BlockVector<Table>& tables = built.value();

  const uint64_t left_rows = left_complete.size();
  BlockVector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t start = 0; start < left_rows; start += SEMI_FILTER_RANGE_ROWS) {
    ranges.emplace_back(start, std::min(start + SEMI_FILTER_RANGE_ROWS, left_rows));
  }
  const uint64_t filter_workers = left_rows > SEMI_FILTER_RANGE_ROWS ? workers : 1;
  const std::span<const Table> table_view(tables);
  const BlockVector<BlockVector<uint64_t>> kept =
      scoped_map(std::move(ranges), filter_workers, [&](std::pair<uint64_t, uint64_t> range) {
        return probe_semi_filter<Form>(left_keys, left_complete, table_view, is_semi, range.first, range.second);
      });
  return concat_row_ids(kept);
}

// The named members, join_semi_anti_k1_wide to join_semi_anti_kn_word: `is_semi` 1 for a semi
// join and 0 for an anti join; `parallel` 1 when the driver lets the join use threads.
#define TARVIK_SEMI_ANTI_MEMBER(suffix, Form)                                                                 \
  KernelResult<BlockVector<uint64_t>> join_semi_anti_##suffix(                                                \
      Form::Columns left_keys, Form::Columns right_keys, std::span<const uint8_t> left_complete,              \
      std::span<const uint8_t> right_complete, uint8_t is_semi, uint8_t parallel, const QueryContext& ctx);
TARVIK_JOIN_KEY_FORMS(TARVIK_SEMI_ANTI_MEMBER)
#undef TARVIK_SEMI_ANTI_MEMBER

}  // namespace tarvik
