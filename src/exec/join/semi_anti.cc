// The semi/anti join's thread plan, its concatenation and its named members.
#include "exec/join/semi_anti.h"

#include <algorithm>

#include "exec/join/in_memory.h"

namespace tarvik {

// Turns a driver's request into a semi or anti join: the named members normalise the flag bytes,
// pick a worker count and run the header's template, which joins its per-range results through
// concat_row_ids. split_plan is separate arithmetic that starts no threads itself. Nothing here
// keeps state between calls.
ScopedSplit split_plan(uint64_t items, uint64_t workers) {
  if (items == 0) return ScopedSplit{0, 0};
  const uint64_t chunk_length = scoped_chunk_length(items, std::max<uint64_t>(workers, 1));
  // Rounding up counts a short last chunk: 64 items in chunks of 6 give 69 / 6 = 11, the last
  // holding 4.
  return ScopedSplit{chunk_length, (items + chunk_length - 1) / chunk_length};
}

uint64_t semi_anti_workers(bool parallel) {
  if (!parallel) return 1;
  return parallel_join_workers();
}

BlockVector<uint64_t> concat_row_ids(std::span<const BlockVector<uint64_t>> lists) {
  uint64_t total = 0;
  for (const BlockVector<uint64_t>& list : lists) total += list.size();
  BlockVector<uint64_t> rows;
  rows.reserve(total);
  // List order matters: lists from ascending row ranges stay ascending without a sort.
  for (const BlockVector<uint64_t>& list : lists) rows.insert(rows.end(), list.begin(), list.end());
  return rows;
}

#define TARVIK_SEMI_ANTI_MEMBER(suffix, Form)                                                                   \
  KernelResult<BlockVector<uint64_t>> join_semi_anti_##suffix(                                                  \
      Form::Columns left_keys, Form::Columns right_keys, std::span<const uint8_t> left_complete,                \
      std::span<const uint8_t> right_complete, uint8_t is_semi, uint8_t parallel, const QueryContext& ctx) {    \
    return semi_anti_join<Form>(left_keys, right_keys, left_complete, right_complete, is_semi != 0,             \
                                semi_anti_workers(parallel != 0), ctx);                                         \
  }
TARVIK_JOIN_KEY_FORMS(TARVIK_SEMI_ANTI_MEMBER)
#undef TARVIK_SEMI_ANTI_MEMBER

}  // namespace tarvik
