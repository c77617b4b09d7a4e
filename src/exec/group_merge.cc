/*
 * Combines the partial groups that several workers formed for one hash partition into one group
 * per distinct key. The workers' listed rows are numbered as entries, worker after worker, and the
 * partition's states and hashes must lie in that same order, because they are addressed by entry
 * number. Both routes walk the entries upwards, open a group at a key's first entry and fold later
 * entries into it. Group numbers therefore follow first appearance, and key and aggregate columns
 * are both written in that order, which keeps their rows matched.
 */
#include "exec/group_merge.h"

#include <algorithm>

#include "exec/group_keys.h"
#include "exec/vm.h"
#include "kernels/concat.h"
#include "kernels/take.h"
#include "pool.h"

namespace tarvik {

namespace {

constexpr std::string_view KEY_KIND_ACROSS_WORKERS = "key column kind is fixed across workers";

// The groups of the merge: each group's representative entry and its states (group-major).
struct MergedGroups {
  // Entry numbers, not rows of a worker's key columns; position g belongs to group g.
  BlockVector<uint64_t> representatives;
  BlockVector<Acc> states;
  uint64_t stride = 0;

  // Entry `entry` opens a new group with its states, or folds them into group `group`.
  void open(uint64_t entry, BlockVector<Acc>& from) {
    representatives.push_back(entry);
    // The states are moved out, so an entry may be opened or folded just once.
    for (uint64_t agg = 0; agg < stride; ++agg) states.push_back(std::move(from[entry * stride + agg]));
  }
  // Group-major position: with stride 3, aggregate 1 of group 2 is state 2 * 3 + 1 = 7. Callers
  // pass ascending entries, so states merge in worker order.
  void fold(uint64_t group, uint64_t entry, BlockVector<Acc>& from) {
    for (uint64_t agg = 0; agg < stride; ++agg) states[group * stride + agg].merge(std::move(from[entry * stride + agg]));
  }
};

std::vector<CellRef> aggregate_columns(MergedGroups&& groups, std::span<const AggSpec> aggs) {
  AccTable table{std::move(groups.states), groups.stride};
  return finish_acc_columns(std::move(table), groups.representatives.size(), aggs);
}

KernelResult<std::vector<CellRef>> merge_with_readers(PartitionPartials& partials, uint64_t total) {
  std::vector<BlockVector<KeyColumnReader>> readers;
  for (const std::vector<CellRef>& columns : partials.worker_key_columns) readers.push_back(build_key_readers(columns));
  // Worker and row behind each entry number: with lists of 3 and 2 rows, entry 3 is the first
  // listed row of worker 1.
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  entries.reserve(total);
  for (uint64_t worker = 0; worker < partials.worker_entries.size(); ++worker) {
    for (const uint64_t row : partials.worker_entries[worker]) {
      entries.emplace_back(static_cast<uint32_t>(worker), static_cast<uint32_t>(row));
    }
  }
  if (partials.hashes.size() < total) stop_index_out_of_bounds(total - 1, partials.hashes.size());
  // A power of two, so that a mask can wrap the slot number, and at least twice the entries, so
  // that a probe always reaches a free slot. For 10 entries, 16 is below 20 and becomes 32.
  uint64_t slots = 16;
  while (slots < 2 * total) slots *= 2;
  // Holds the group number plus one, which leaves 0 to mark a free slot.
  BlockVector<uint32_t> index(slots, 0);
  MergedGroups groups{{}, {}, partials.aggs.size()};
  groups.states.reserve(total * groups.stride);
  auto same = [&](uint64_t left, uint64_t right) {
    const auto [lw, lr] = entries[left];
    const auto [rw, rr] = entries[right];
    for (uint64_t key = 0; key < readers[lw].size(); ++key) {
      if (key >= readers[rw].size() || readers[lw][key].rows.tag() != readers[rw][key].rows.tag()) {
        stop_unreachable(KEY_KIND_ACROSS_WORKERS);
      }
      if (!same_key_row(readers[lw][key].rows, lr, readers[rw][key].rows, rr)) return false;
    }
    return true;
  };
  for (uint64_t entry = 0; entry < total; ++entry) {
    const uint64_t hash = partials.hashes[entry];
    for (uint64_t slot = hash & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      if (index[slot] == 0) {
        index[slot] = static_cast<uint32_t>(groups.representatives.size() + 1);
        groups.open(entry, partials.states);
        break;
      }
      const uint64_t group = index[slot] - 1;
      const uint64_t representative = groups.representatives[group];
      // The hash is compared first, so keys are read only when hashes are equal. Different keys
      // with equal hashes still stay apart: the probe moves on to the next slot.
      if (partials.hashes[representative] == hash && same(representative, entry)) {
        groups.fold(group, entry, partials.states);
        break;
      }
    }
  }
  std::vector<CellRef> columns;
  const auto first = std::find_if(partials.worker_key_columns.begin(), partials.worker_key_columns.end(),
                                  [](const std::vector<CellRef>& keys) { return !keys.empty(); });
  const uint64_t keys = first == partials.worker_key_columns.end() ? 0 : first->size();
  for (uint64_t key = 0; key < keys; ++key) {
    KeyColumnAccumulator accumulator = new_key_accumulator(static_cast<uint8_t>((*first)[key]->kind));
    for (const uint64_t representative : groups.representatives) {
      const auto [worker, row] = entries[representative];
      push_key_row(accumulator, readers[worker][key], row);
    }
    // A Str accumulator holds views into the readers' buffers, so the readers have to outlive this
    // call.
    columns.push_back(finish_key_column(std::move(accumulator)));
  }
  for (CellRef& column : aggregate_columns(std::move(groups), partials.aggs)) columns.push_back(std::move(column));
  return columns;
}

KernelResult<std::vector<CellRef>> merge_gathered(PartitionPartials& partials, uint64_t total) {
  const uint64_t keys = partials.keys;
  std::vector<CellRef> key_columns;
  for (uint64_t key = 0; key < keys; ++key) {
    std::vector<CellRef> pieces;
    for (uint64_t worker = 0; worker < partials.worker_entries.size(); ++worker) {
      if (partials.worker_entries[worker].empty() || partials.worker_key_columns[worker].empty()) continue;
      KernelResult<CellRef> taken =
          take_rows(partials.worker_key_columns[worker][key].get(), partials.worker_entries[worker]);
      if (!taken) return std::move(taken).error();
      pieces.push_back(std::move(taken).value());
    }
    // The pieces are joined in worker order, so row e of each joined column is the key of entry e.
    KernelResult<CellRef> joined = concat_columns(std::move(pieces));
    if (!joined) return KernelError::shape();
    key_columns.push_back(std::move(joined).value());
  }
  reset_thread_vm();
  const std::vector<KeyValueList> key_values = encode_key_columns_in_vm(key_columns);
  GroupKeyMap map(keys, keys != 1 && keys != 2);
  map.reserve(total);
  MergedGroups groups{{}, {}, partials.aggs.size()};
  groups.states.reserve(total * groups.stride);
  std::vector<KeyValue> key(keys);
  for (uint64_t entry = 0; entry < total; ++entry) {
    for (uint64_t column = 0; column < keys; ++column) {
      if (entry >= key_values[column].size()) stop_index_out_of_bounds(entry, key_values[column].size());
      key[column] = key_values[column][entry];
    }
    // The map computes its own hash from the key values; partials.hashes is not read on this
    // route.
    const uint64_t hash = map.hash(key);
    if (const std::optional<uint64_t> group = map.find(key, hash)) {
      groups.fold(*group, entry, partials.states);
    } else {
      // Insert and open go together: the number that find returns is used as the group number, so
      // the map's numbering must keep step with the groups.
      map.insert(key, hash);
      groups.open(entry, partials.states);
    }
  }
  std::vector<CellRef> columns;
  for (const CellRef& column : key_columns) {
    KernelResult<CellRef> taken = take_rows(column.get(), groups.representatives);
    if (!taken) return std::move(taken).error();
    columns.push_back(std::move(taken).value());
  }
  for (CellRef& column : aggregate_columns(std::move(groups), partials.aggs)) columns.push_back(std::move(column));
  return columns;
}

}  // namespace

KernelResult<std::vector<CellRef>> merge_partition_partials(PartitionPartials partials) {
  uint64_t total = 0;
  for (const BlockVector<uint64_t>& entries : partials.worker_entries) total += entries.size();
  if (partials.states.size() < total * partials.aggs.size()) stop_assert("stride matches row count");
  KernelResult<std::vector<CellRef>> result = std::vector<CellRef>{};
  if (total != 0) result = partials.string_keys ? merge_with_readers(partials, total) : merge_gathered(partials, total);
  // Runs for an error result too, so the partition's references are dropped on this thread before
  // release_thread_cells.
  partials = PartitionPartials{};
  release_thread_cells();
  return result;
}

}  // namespace tarvik
