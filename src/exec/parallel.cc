#include "exec/parallel.h"

#include <algorithm>

#include "kernels/gather.h"
#include "stream_store.h"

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
    // Past the caches: a chunk is far larger than they are and its task does not read it back, so
    // its lines need not be read in before they are written.
    if (low < high) {
      stream_fill(reinterpret_cast<uint8_t*>(env.entries + low), static_cast<uint32_t>(env.value),
                  (high - low) * sizeof(int32_t));
    }
  }
  // The streaming stores are visible to whoever sees this task end.
  stream_fence();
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
  return scoped_try_map(std::move(items), workers, [&refs](const GatherColumnSpec* spec) {
    return prepare_gather_column(refs, spec->column.get(), spec->side);
  });
}

KernelResult<BlockVector<BlockVector<BlockVector<CellRef>>>> run_scoped_chunks_gather_b(
    BlockVector<RowRange> ranges, std::span<const PreparedColumn> columns, const JoinRowRefs& refs, uint64_t workers) {
  return scoped_try_map(std::move(ranges), workers, [columns, &refs](RowRange range) {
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
