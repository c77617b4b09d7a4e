// Probe ranges, the concatenation of range results, the pair budget and the named batched probe members.
#include "exec/join/probe_batch.h"

#include <algorithm>

#include "runtime.h"

namespace tarvik {

// Cuts the probe side into ranges, joins the ranges' pair lists back together in order, and turns
// a byte budget into a pair limit. Ranges can be probed independently because their pairs carry
// absolute row ids, so concatenation needs no renumbering. The macro at the end compiles the
// batched probe for the key forms and gives it its named entry points.
BlockVector<ProbeRange> join_probe_ranges(uint64_t rows) {
  BlockVector<ProbeRange> ranges;
  ranges.reserve(rows / JOIN_PROBE_RANGE_ROWS + 1);
  for (uint64_t start = 0; start < rows; start += JOIN_PROBE_RANGE_ROWS) {
    // 70,000 rows give [0, 65536) and [65536, 70000).
    ranges.emplace_back(start, std::min(rows, start + JOIN_PROBE_RANGE_ROWS));
  }
  return ranges;
}

Result<JoinIndices> concat_join_indices(BlockVector<JoinIndices>&& parts) {
  // Taking the lists over here frees them on the error return too, not just after a full copy.
  BlockVector<JoinIndices> owned = std::move(parts);
  if (owned.size() == 1) return std::move(owned.front());
  uint64_t total = 0;
  for (const JoinIndices& part : owned) total += part.left.size();
  // The parts and the copy live side by side until the copy is done.
  uint64_t bytes = 0;
  // The overflow test comes first, since a wrapped product could look small enough to pass the
  // budget comparison.
  if (__builtin_mul_overflow(total, 2 * JOIN_PAIR_BYTES, &bytes) || bytes > memory_budget()) {
    return EngineError::memory();
  }
  JoinIndices out;
  out.left.reserve(total);
  out.right.reserve(total);
  for (JoinIndices& part : owned) {
    out.left.insert(out.left.end(), part.left.begin(), part.left.end());
    out.right.insert(out.right.end(), part.right.begin(), part.right.end());
    // Assigning an empty value drops this part's lists before the next part is copied.
    part = JoinIndices{};
  }
  return out;
}

PairBudget PairBudget::of_memory_budget(uint64_t bytes_per_pair) { return of_budget(memory_budget(), bytes_per_pair); }

PairBudget PairBudget::of_budget(uint64_t budget, uint64_t bytes_per_pair) noexcept {
  // The division rounds down, so 100 bytes at 24 per pair allow 4 pairs; a size of 0 counts as 1
  // to avoid dividing by zero.
  return PairBudget(budget / std::max<uint64_t>(bytes_per_pair, 1));
}

// The explicit instantiation supplies the body that the header's extern template declaration keeps
// other sources from instantiating implicitly.
#define TARVIK_DEFINE_PROBE_BATCH(suffix, Form)                                                                \
  template JoinIndices probe_batch<Form, true>(const JoinProbeInput<Form>&, uint64_t, uint64_t);                 \
  JoinIndices probe_join_batch_##suffix(const JoinProbeInput<Form>& input, uint64_t start, uint64_t end) {     \
    return probe_batch<Form>(input, start, end);                                                               \
  }                                                                                                            \
  JoinIndices probe_join_batch_limited_##suffix(const JoinProbeInput<Form>& input, uint64_t start, uint64_t end) { \
    return probe_join_batch_##suffix(input, start, end);                                                       \
  }
TARVIK_JOIN_KEY_FORMS(TARVIK_DEFINE_PROBE_BATCH)
#undef TARVIK_DEFINE_PROBE_BATCH

}  // namespace tarvik
