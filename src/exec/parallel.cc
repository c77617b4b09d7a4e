#include "exec/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "kernels/gather.h"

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

namespace {

// Stores `value` into entries [0, count): two 128-bit stores of four entries each per step, then
// single entries for the rest. The stores go through the caches on purpose: the link arrays are
// fresh from the system, which clears each huge page through the caches as the first store
// reaches it, so these stores overwrite lines that are already there and the page goes out to
// memory once. Stores past the caches would first push out the cleared lines, and write it twice.
void fill_entries(int32_t* entries, uint64_t count, int32_t value) {
#if defined(__SSE2__)
  const __m128i lanes = _mm_set1_epi32(value);
  uint64_t index = 0;
  for (; index + 8 <= count; index += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(entries + index), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(entries + index + 4), lanes);
  }
  for (; index < count; ++index) entries[index] = value;
#else
  std::fill_n(entries, count, value);
#endif
}

}  // namespace

void fill_i32_chunk_task(FillI32Env& env, uint64_t task_index) {
  while (std::optional<uint64_t> chunk = claim_item(env.claim_counter, env.chunk_count)) {
    const uint64_t low = *chunk * FILL_CHUNK_ENTRIES;
    const uint64_t high = std::min(low + FILL_CHUNK_ENTRIES, env.entry_count);
    if (low < high) fill_entries(env.entries + low, high - low, env.value);
  }
}

uint64_t workers_within_cores(uint64_t workers) {
  const uint64_t cores = available_cores();
  return cores == 0 ? workers : std::min(workers, cores);
}

KernelResult<BlockVector<PreparedColumn>> run_scoped_chunks_gather_a(std::span<const GatherColumnSpec> columns,
                                                                     const JoinRowRefs& refs, uint64_t workers) {
  BlockVector<const GatherColumnSpec*> items;
  items.reserve(columns.size());
  for (const GatherColumnSpec& column : columns) items.push_back(&column);
  return pool_try_claim_map(std::move(items), workers, [&refs](const GatherColumnSpec* spec) {
    return prepare_gather_column(refs, spec->column.get(), spec->side);
  });
}

KernelResult<BlockVector<BlockVector<BlockVector<CellRef>>>> run_scoped_chunks_gather_b(
    BlockVector<RowRange> ranges, std::span<const PreparedColumn> columns, const JoinRowRefs& refs, uint64_t workers) {
  return pool_try_claim_map(std::move(ranges), workers, [columns, &refs](RowRange range) {
    return KernelResult<BlockVector<BlockVector<CellRef>>>(gather_chunk_task(columns, refs, range));
  });
}

BlockVector<StrRunDict> run_scoped_chunks_gather_refs_b(BlockVector<RowRange> runs, const StrViews& views,
                                                        uint64_t workers) {
  return scoped_map(std::move(runs), workers, [&views](RowRange run) { return intern_str_run_task(views, run); });
}

BlockVector<BlockVector<uint32_t>> run_scoped_chunks_gather_refs_a(BlockVector<RunRemap> runs, uint64_t workers) {
  return scoped_map(std::move(runs), workers,
                    [](RunRemap&& run) { return remap_run_codes_task(std::move(run.codes), run.remap); });
}

}  // namespace tarvik
