#include "exec/parallel.h"

#include <algorithm>

namespace tarvik {

BlockVector<uint64_t> split_evenly(uint64_t items, uint64_t parts) {
  uint64_t part_count = parts == 0 ? 1 : std::min(parts, std::max<uint64_t>(items, 1));
  uint64_t quotient = items / part_count;
  uint64_t remainder = items % part_count;
  BlockVector<uint64_t> sizes;
  sizes.reserve(part_count);
  for (uint64_t part = 0; part < part_count; ++part) {
    uint64_t size = quotient + (part < remainder ? 1 : 0);
    if (size != 0) sizes.push_back(size);
  }
  return sizes;
}

void fill_i32_chunk_task(FillI32Env& env, uint64_t task_index) {
  while (std::optional<uint64_t> chunk = claim_item(env.claim_counter, env.chunk_count)) {
    uint64_t low = *chunk * FILL_CHUNK_ENTRIES;
    uint64_t high = std::min(low + FILL_CHUNK_ENTRIES, env.entry_count);
    // std::fill_n compiles to wide stores; the chunk's end needs no special handling.
    if (low < high) std::fill_n(env.entries + low, high - low, env.value);
  }
}

}  // namespace tarvik
