/*
 * Groups one worker's run of blocks for a later merge, by a route that group_input_partition picks
 * once per run. The row-table route returns a table with its rows in buckets. The other two return
 * partial groups whose key columns, accumulators and hashes are indexed by the same group number,
 * so the three must stay in step. String keys are read and folded block by block, while the
 * whole-partition route groups every block first and then computes the key columns from the
 * groups' first rows.
 */
#include "exec/group_partition.h"

#include <algorithm>
#include <atomic>

#include "exec/group_keys.h"
#include "exec/group_radix.h"
#include "exec/group_rowtable.h"
#include "exec/vm.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

namespace {

std::atomic<uint64_t> stopping_start_row{UINT64_MAX};

// Group numbers are 32-bit and a slot holds group + 1: a group past them is more than any budget holds.

// One column of a whole run: its blocks that hold lanes, as one cell or a Directory of them.
CellRef whole_run_column(const BlockVector<CellRef>& blocks) {
  // The kind comes from the first block even if it holds no lanes, so a run of empty blocks still
  // yields a column of its own kind; Int stands in only when there is no block at all.
  const Kind kind = blocks.empty() ? Kind::Int : kind_from_byte(static_cast<uint8_t>(blocks[0]->kind));
  std::vector<Cell*> kept;
  uint64_t lanes = 0;
  bool has_nulls = false;
  for (const CellRef& block : blocks) {
    if (block->lanes == 0) continue;
    kept.push_back(block.get());
    lanes += block->lanes;
    has_nulls |= (block->attrs & HAS_NULLS) != 0;
  }
  if (kept.empty()) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  if (kept.size() == 1) return CellRef::share(kept[0]);
  // Each pointer gets a reference of its own for the directory to hold, because `blocks` keeps its
  // references and the grouping route reads the same blocks again.
  for (Cell*& cell : kept) cell = CellRef::share(cell).detach();
  return CellRef::adopt(make_directory(kind, kept, lanes, has_nulls));
}

// The string-key route's index: 32-bit slots holding group + 1, probed linearly from hash & mask.
class SlotIndex {
 public:
  SlotIndex() : slots_(STRING_KEY_INDEX_SLOTS, 0) {}

  uint64_t slots() const noexcept { return slots_.size(); }

  // The group whose stored hash equals `hash` and whose key `same` accepts, else the empty slot
  // where the probe ended.
  template <class Same>
  std::pair<std::optional<uint32_t>, uint64_t> find(uint64_t hash, std::span<const uint64_t> group_hashes,
                                                   Same&& same) const {
    // Masking needs a power-of-two slot count: the index starts at 4096 and only ever doubles.
    const uint64_t mask = slots_.size() - 1;
    // The probe has no other end than a match or an empty slot, so it relies on grow_past_load
    // running after each insert to keep at least a quarter of the slots empty.
    for (uint64_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t value = slots_[slot];
      if (value == 0) return {std::nullopt, slot};
      const uint32_t group = value - 1;
      if (group_hashes[group] == hash && same(group)) return {group, slot};
    }
  }
  void set(uint64_t slot, uint32_t group) { slots_[slot] = group + 1; }

  // Doubles the slots once groups x 4 pass slots x 3, entering every group again by its hash.
  void grow_past_load(std::span<const uint64_t> group_hashes) {
    // With 4096 slots, 3072 groups give 12288 on both sides and the index stays; the 3073rd gives
    // 12292 and it grows to 8192. The hash list must already include the newest group, since
    // re-entry reads its hash.
    if (group_hashes.size() * 4 <= slots_.size() * 3) return;
    BlockVector<uint32_t> grown(slots_.size() * 2, 0);
    const uint64_t mask = grown.size() - 1;
    for (const uint32_t value : slots_) {
      if (value == 0) continue;
      uint64_t slot = group_hashes[value - 1] & mask;
      while (grown[slot] != 0) slot = (slot + 1) & mask;
      grown[slot] = value;
    }
    slots_ = std::move(grown);
  }

 private:
  BlockVector<uint32_t> slots_;
};

// Groups the run without a limit, then evaluates the key programs over one row per group instead
// of keeping key values from the build.
KernelResult<PartialGroups> group_whole_partition(const AlignedLeaves& runs, std::span<const KeySpec> keys,
                                                  std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                                  uint64_t start_row, QueryContext& context) {
  std::vector<CellRef> columns;
  columns.reserve(runs.size());
  for (const BlockVector<CellRef>& blocks : runs) columns.push_back(whole_run_column(blocks));
  const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
  KernelResult<SerialGroups> grouped =
      takes_radix_route(rows, keys.size(), aggs, agg_input_kinds)
          ? group_by_radix(runs, keys, aggs, agg_input_kinds, start_row, context)
          : group_by_serial_uncapped(runs, keys, aggs, agg_input_kinds, start_row, context);
  if (!grouped) return std::move(grouped).error();
  SerialGroups groups = std::move(grouped).value();

  PartialGroups partial{{}, std::move(groups.table), groups.groups, {}};
  // A run without groups has no first row to gather from, so its key columns are made empty here
  // and the hash list stays empty.
  if (groups.groups == 0) {
    KernelResult<std::vector<CellRef>> empty = empty_key_columns(columns, keys);
    if (!empty) return std::move(empty).error();
    partial.key_columns = std::move(empty).value();
    return partial;
  }
  BlockVector<uint64_t> local_rows;
  local_rows.reserve(groups.groups);
  // First rows are numbered across the whole input, while the run's columns start at 0: with
  // start_row 1000, first row 1007 is lane 7.
  for (const uint64_t row : groups.first_rows) local_rows.push_back(row - start_row);
  KernelResult<std::vector<CellRef>> gathered = gather_group_key_inputs(columns, keys, local_rows, groups.groups);
  if (!gathered) return std::move(gathered).error();
  for (const KeySpec& key : keys) {
    KernelResult<CellRef> column = run_program(key.program, *gathered, groups.groups);
    if (!column) return std::move(column).error();
    partial.key_columns.push_back(std::move(column).value());
  }
  // Hashed from the finished key columns, whichever build ran, so the hash handed to the merge
  // doesn't depend on the one used while grouping.
  partial.hashes = hash_key_columns(partial.key_columns, groups.groups);
  return partial;
}

}  // namespace

bool takes_radix_route(uint64_t rows, uint64_t keys, std::span<const AggSpec> aggs,
                       std::span<const Kind> agg_input_kinds) {
  // Zero keys pass this test; group_by_radix then hands such a run to the serial route itself.
  if (rows < PARALLEL_ROW_THRESHOLD || keys > 2) return false;
  if (std::any_of(aggs.begin(), aggs.end(), [](const AggSpec& agg) { return agg.second_input.has_value(); })) {
    return false;
  }
  return std::all_of(agg_input_kinds.begin(), agg_input_kinds.end(), [](Kind kind) {
    const auto byte = static_cast<uint8_t>(kind);
    // Decided on the kind's byte: 2 and 16 pass, 3 and 15 do not. With no aggregate inputs the
    // whole test is true.
    return byte < 3 || byte > 15;
  });
}

KernelResult<PartialGroups> group_string_keys(const AlignedLeaves& runs, std::span<const KeySpec> keys,
                                              std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                              QueryContext& context) {
  if (agg_input_kinds.size() < aggs.size()) stop_assert_eq(agg_input_kinds.size(), aggs.size());
  const uint64_t blocks = runs.empty() ? 0 : runs[0].size();
  std::vector<KeyColumnAccumulator> accumulators;
  SlotIndex index;
  BlockVector<uint64_t> group_hashes;
  AccTable table{{}, aggs.size()};
  // Holds what the readers kept alive until the key columns are finished, as accumulated string
  // keys may still point into it after their block is done.
  BlockVector<StrKeep> retained;
  std::vector<CellRef> block_columns(runs.size());
  std::vector<CellRef> key_columns(keys.size());
  BlockVector<uint32_t> ids;
  for (uint64_t block = 0; block < blocks; ++block) {
    KernelResult<uint64_t> taken = take_key_block(runs, block, keys, block_columns, key_columns, context);
    if (!taken) return std::move(taken).error();
    const uint64_t rows = *taken;
    if (rows == 0) continue;
    BlockVector<KeyColumnReader> readers = build_key_readers(key_columns);
    // Key kinds are known once a block's key columns are computed, so the accumulators wait for
    // the first block with rows.
    if (accumulators.empty()) {
      for (const CellRef& column : key_columns) accumulators.push_back(new_key_accumulator(static_cast<uint8_t>(column->kind)));
    }
    const BlockVector<uint64_t> hashes = hash_reader_rows(readers, rows);
    ids.resize(rows);
    for (uint64_t row = 0; row < rows; ++row) {
      const uint64_t hash = hashes[row];
      // Equal hashes don't prove equal keys, so each key of the row is compared with the group's
      // stored row, stopping at the first difference.
      auto same = [&](uint32_t group) {
        for (uint64_t key = 0; key < keys.size(); ++key) {
          if (!same_key_row(accumulators[key].rows, group, readers[key].rows, row)) return false;
        }
        return true;
      };
      auto [found, slot] = index.find(hash, group_hashes, same);
      if (!found) {
        // Checked before anything is added, so that group + 1 still fits a 32-bit slot.
        if (group_hashes.size() >= GROUP_COUNT_MAX - 1) stop_memory_budget();
        const auto group = static_cast<uint32_t>(group_hashes.size());
        for (uint64_t key = 0; key < keys.size(); ++key) push_key_row(accumulators[key], readers[key], row);
        group_hashes.push_back(hash);
        for (uint64_t agg = 0; agg < aggs.size(); ++agg) table.accs.push_back(Acc::make(aggs[agg], agg_input_kinds[agg]));
        index.set(slot, group);
        // Growth comes after the slot is set: `slot` was found under the old mask and means
        // nothing in a larger index.
        index.grow_past_load(group_hashes);
        found = group;
      }
      ids[row] = *found;
    }
    for (KeyColumnReader& reader : readers) {
      for (StrKeep& keep : reader.keep) retained.push_back(std::move(keep));
    }
    readers.clear();
    // Folding waits until the whole block has its group numbers, so every id already has its
    // accumulators.
    KernelResult<void> folded = fold_agg_inputs(table, aggs, block_columns, ids, rows);
    if (!folded) return std::move(folded).error();
    context.rows_out.fetch_add(rows, std::memory_order_relaxed);
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
  }
  // Members are initialized from left to right, so the size is read before the hashes are moved
  // out.
  PartialGroups partial{{}, std::move(table), group_hashes.size(), std::move(group_hashes)};
  for (KeyColumnAccumulator& accumulator : accumulators) {
    partial.key_columns.push_back(finish_key_column(std::move(accumulator)));
  }
  return partial;
}

void stop_partition_at_row(uint64_t start_row) noexcept { stopping_start_row.store(start_row, std::memory_order_relaxed); }

Result<PartitionResult> group_input_partition(GroupPartitionArgs args) {
  if (args.start_row == stopping_start_row.load(std::memory_order_relaxed)) stop("injected stop in a group-by worker");
  QueryContext& context = *args.context;
  // The routes run inside a lambda so that their error returns also pass through the cleanup
  // below.
  Result<PartitionResult> result = [&]() -> Result<PartitionResult> {
    if (args.layout != nullptr) {
      Result<RowTable> table = group_by_row_table(args.runs, args.keys, args.aggs, *args.layout, context);
      if (!table) return std::move(table).error();
      auto bucketed = std::make_unique<BucketedRowTable>(BucketedRowTable{std::move(table).value(), {}});
      bucketed->buckets = rowtable_partition_rows(bucketed->table, std::max<uint64_t>(args.buckets, 1));
      return PartitionResult(std::move(bucketed));
    }
    KernelResult<PartialGroups> partial =
        args.string_keys ? group_string_keys(args.runs, args.keys, args.aggs, args.agg_input_kinds, context)
                         : group_whole_partition(args.runs, args.keys, args.aggs, args.agg_input_kinds, args.start_row,
                                                 context);
    if (!partial) return EngineError(partial.error());
    return PartitionResult(std::move(partial).value());
  }();
  // The blocks are dropped first, so that cells this frees onto the thread are handed back by the
  // next call too.
  args.runs.clear();
  release_thread_cells();
  return result;
}

}  // namespace tarvik
