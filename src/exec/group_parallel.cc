/*
 * Runs the group-by on several threads and puts the output columns together. Without a Str key, a
 * sample of the keys can send the query to the radix route, where rows are scattered by key and
 * each partition is built on its own. Otherwise each worker groups one contiguous run of blocks,
 * and partial groups with equal keys are then brought together by bucket or by hash partition and
 * merged. A stage's threads are joined before the next stage takes their results. Output order
 * comes from run and partition order, so lists must not be reordered between stages.
 */
#include "exec/group_parallel.h"

#include "exec/group_merge.h"
#include "exec/group_partition.h"
#include "exec/group_radix.h"
#include "exec/parallel.h"
#include "exec/vm.h"
#include "kernels/concat.h"
#include "runtime.h"

namespace tarvik {

namespace {

constexpr std::string_view WORKER_PATH_FIXED = "worker path is fixed by the descriptor";

// The blocks cut into min(W, blocks) contiguous runs of nearly equal block counts (cells moved),
// each with the row number of its first row.
BlockVector<std::pair<AlignedLeaves, uint64_t>> cut_runs(AlignedLeaves leaves, uint64_t workers) {
  const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
  BlockVector<std::pair<AlignedLeaves, uint64_t>> runs;
  uint64_t next_block = 0;
  uint64_t start_row = 0;
  for (const uint64_t size : split_evenly(blocks, workers)) {
    AlignedLeaves run(leaves.size());
    for (uint64_t column = 0; column < leaves.size(); ++column) {
      // Checked for each column before its cells are moved out, since the block count was taken
      // from column 0 alone.
      if (leaves[column].size() < next_block + size) stop_assert("block partition produced fewer cells than expected");
      for (uint64_t block = next_block; block < next_block + size; ++block) run[column].push_back(std::move(leaves[column][block]));
    }
    // Saved before the loop below moves start_row past this run: after runs of 300 and 200 rows,
    // the third run starts at row 500.
    const uint64_t first_row = start_row;
    for (const CellRef& cell : run[0]) start_row += cell->lanes;
    runs.emplace_back(std::move(run), first_row);
    next_block += size;
  }
  return runs;
}

// The empty result: zero-row key columns of the key kinds, then empty aggregate columns.
Result<std::vector<CellRef>> empty_result(std::span<const CellRef> input, std::span<const KeySpec> keys,
                                          std::span<const AggSpec> aggs) {
  KernelResult<std::vector<CellRef>> columns = empty_key_columns(input, keys);
  if (!columns) return EngineError(columns.error());
  for (const AggSpec& agg : aggs) columns->push_back(finish_agg_builder(new_agg_builder(agg.kind)));
  return std::move(columns).value();
}

// The output columns from per-partition (or per-bucket) column lists, in list order.
Result<std::vector<CellRef>> assemble(std::span<const std::vector<CellRef>> lists, std::span<const CellRef> input,
                                      std::span<const KeySpec> keys, std::span<const AggSpec> aggs) {
  const uint64_t outputs = keys.size() + aggs.size();
  std::vector<std::vector<CellRef>> pieces(outputs);
  for (const std::vector<CellRef>& list : lists) {
    // A list may be shorter than the output, as a partition without entries returns no columns; a
    // longer one stops.
    if (list.size() > outputs) stop_assert_eq(list.size(), outputs);
    for (uint64_t column = 0; column < list.size(); ++column) {
      // Zero-row cells are left out, so a column without any rows ends up with no piece and takes
      // the typed empty column below.
      if (list[column]->lanes != 0) pieces[column].push_back(list[column]);
    }
  }
  std::optional<std::vector<CellRef>> empty;
  std::vector<CellRef> result;
  for (uint64_t column = 0; column < outputs; ++column) {
    if (!pieces[column].empty()) {
      // Pieces are joined in list order for every column, which keeps rows matched across columns:
      // after a list of 4 rows, row 1 of the next list becomes row 5 everywhere.
      KernelResult<CellRef> joined = concat_columns(std::move(pieces[column]));
      if (!joined) return EngineError(KernelError::shape());
      result.push_back(std::move(joined).value());
      continue;
    }
    // Built for the first column without rows and kept for the later ones.
    if (!empty) {
      Result<std::vector<CellRef>> made = empty_result(input, keys, aggs);
      if (!made) return std::move(made).error();
      empty = std::move(made).value();
    }
    result.push_back((*empty)[column]);
  }
  return result;
}

// Distributes the workers' partial groups over t = min(total, W) hash partitions and merges each
// on its own thread; the partitions' column lists in partition order.
Result<std::vector<std::vector<CellRef>>> merge_partials(BlockVector<PartialGroups> partials, std::span<const KeySpec> keys,
                                                         std::span<const AggSpec> aggs, bool string_keys,
                                                         uint64_t workers) {
  uint64_t total = 0;
  for (const PartialGroups& worker : partials) total += worker.groups;
  if (total == 0) return std::vector<std::vector<CellRef>>{};
  // At most one partition per partial group: 3 groups with 8 workers give 3 partitions.
  const uint64_t t = std::min(total, workers);
  const uint64_t stride = aggs.size();
  BlockVector<PartitionPartials> partitions(t);
  for (PartitionPartials& partition : partitions) {
    partition.worker_entries.resize(partials.size());
    partition.aggs = aggs;
    partition.keys = keys.size();
    partition.string_keys = string_keys;
    // Every partition refers to the workers' whole key columns; its worker_entries tell which rows
    // are its own.
    for (const PartialGroups& worker : partials) partition.worker_key_columns.push_back(worker.key_columns);
  }
  for (uint64_t worker = 0; worker < partials.size(); ++worker) {
    PartialGroups& groups = partials[worker];
    if (groups.hashes.size() < groups.groups) stop_assert("stride matches hash count");
    for (uint64_t group = 0; group < groups.groups; ++group) {
      const uint64_t hash = groups.hashes[group];
      // Equal keys carry equal hashes whichever worker formed them, so all partial groups of a key
      // land in one partition and can be merged there without looking at the others. With t = 4,
      // hash 10 goes to partition 2.
      PartitionPartials& partition = partitions[hash % t];
      partition.worker_entries[worker].push_back(group);
      // Covers the last state read below: group 2 with stride 3 uses states 6 to 8, so 9 must
      // exist.
      if ((group + 1) * stride > groups.table.accs.size()) stop_assert("stride matches hash count");
      // Entry, states and hash are appended in step, worker by worker, because the merge finds
      // states and hashes by entry number.
      for (uint64_t agg = 0; agg < stride; ++agg) partition.states.push_back(std::move(groups.table.accs[group * stride + agg]));
      partition.hashes.push_back(hash);
    }
    groups.table.accs.clear();
  }
  partials.clear();
  BlockVector<KernelResult<std::vector<CellRef>>> merged =
      scoped_map(std::move(partitions), workers_within_cores(workers), [](PartitionPartials&& partition) {
        return merge_partition_partials(std::move(partition));
      });
  std::vector<std::vector<CellRef>> lists;
  // The first error in partition order is the one returned, and the lists collected so far are
  // dropped.
  for (KernelResult<std::vector<CellRef>>& result : merged) {
    if (!result) return EngineError(result.error());
    lists.push_back(std::move(result).value());
  }
  return lists;
}

// One radix partition of every scatter run.
struct RadixPartitionWork {
  // One piece per scatter run, in run order; a piece may hold no rows.
  std::vector<RadixPartition> pieces;
};

// A built radix partition: its groups' first rows and its aggregate columns.
struct RadixPartitionGroups {
  // Position g belongs to row g of each aggregate column.
  BlockVector<uint64_t> first_rows;
  std::vector<CellRef> aggregates;
};

RadixPartitionGroups build_radix_partition_groups(RadixPartitionWork&& work, std::span<const KeySpec> keys,
                                                  std::span<const AggSpec> aggs,
                                                  std::span<const Kind> agg_input_kinds) {
  SerialGroups groups{{}, AccTable{{}, aggs.size()}, 0, {}};
  build_radix_partition(work.pieces, keys.size(), aggs, agg_input_kinds, groups);
  // Finishing needs just the accumulators, so the scattered rows are dropped before the columns
  // are made.
  work.pieces.clear();
  std::vector<CellRef> aggregates = finish_acc_columns(std::move(groups.table), groups.groups, aggs);
  return {std::move(groups.first_rows), std::move(aggregates)};
}

}  // namespace

// Takes whole blocks from the start of the input until CARDINALITY_SAMPLE_ROWS is reached, so
// sampled can pass that limit by part of a block. The leaves are only read, since the caller still
// has to group them. A failing key program ends the sampling with its error.
KernelResult<KeySample> sample_key_cardinality(const AlignedLeaves& leaves, std::span<const KeySpec> keys) {
  reset_thread_vm();
  KeySample sample;
  // At most the first two keys make up the tuple: with three keys, rows that differ only in the
  // third count as one distinct key.
  const uint64_t width = std::min<uint64_t>(keys.size(), 2);
  GroupKeyMap tuples(width, false);
  tuples.reserve(CARDINALITY_SAMPLE_ROWS / SAMPLE_ROWS_PER_KEY);
  KeyValue tuple[2];
  const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
  std::vector<CellRef> block_columns(leaves.size());
  std::vector<CellRef> key_columns(keys.size());
  for (uint64_t block = 0; block < blocks && sample.sampled < CARDINALITY_SAMPLE_ROWS; ++block) {
    take_aligned_block(leaves, block, block_columns);
    const uint64_t lanes = block_columns[0]->lanes;
    if (lanes == 0) continue;
    for (uint64_t key = 0; key < keys.size(); ++key) {
      KernelResult<CellRef> column = run_program(keys[key].program, block_columns, lanes);
      if (!column) return std::move(column).error();
      key_columns[key] = std::move(column).value();
    }
    const std::vector<KeyValueList> values = encode_key_columns_in_vm(key_columns);
    // One size check per key and block covers every index used by the row loop below.
    for (uint64_t key = 0; key < width; ++key) {
      if (values[key].size() < lanes) stop_index_out_of_bounds(lanes - 1, values[key].size());
    }
    for (uint64_t row = 0; row < lanes; ++row) {
      for (uint64_t key = 0; key < width; ++key) tuple[key] = values[key][row];
      const std::span<const KeyValue> key(tuple, width);
      const uint64_t hash = tuples.hash(key);
      if (!tuples.find(key, hash)) tuples.insert(key, hash);
    }
    sample.sampled += lanes;
  }
  sample.distinct = tuples.size();
  return sample;
}

bool worker_parallel_kinds(uint64_t rows, std::span<const Kind> key_kinds, std::span<const AggSpec> aggs,
                           std::span<const Kind> agg_input_kinds) {
  if (std::find(key_kinds.begin(), key_kinds.end(), Kind::Str) != key_kinds.end()) return false;
  return takes_radix_route(rows, key_kinds.size(), aggs, agg_input_kinds);
}

// True when the sample holds on average at most SAMPLE_ROWS_PER_KEY rows per distinct key;
// subtracting one turns the strict comparison into "at most". If the constant were 4, 100 rows
// with 25 distinct keys would pass (99 < 100) and with 24 they would not (99 < 96). An empty
// sample gives false.
bool sample_suits_worker_parallel(const KeySample& sample) noexcept {
  return sample.sampled != 0 && sample.sampled - 1 < SAMPLE_ROWS_PER_KEY * sample.distinct;
}

Result<std::vector<CellRef>> group_by_partitioned(std::span<const CellRef> input, AlignedLeaves leaves,
                                                  std::span<const KeySpec> keys, std::span<const AggSpec> aggs,
                                                  std::span<const Kind> agg_input_kinds, uint64_t workers,
                                                  QueryContext& context, std::span<const Kind> key_kinds) {
  const bool string_keys = std::find(key_kinds.begin(), key_kinds.end(), Kind::Str) != key_kinds.end();

  // Route choice: the worker-parallel route for one or two simple keys with many distinct values.
  const uint64_t rows = input.empty() ? 0 : input[0]->lanes;
  // Row count and kinds are tested first because sampling has to run the key programs. When the
  // sample does not suit, control falls through with the leaves still unmoved.
  if (worker_parallel_kinds(rows, key_kinds, aggs, agg_input_kinds) && !keys.empty()) {
    KernelResult<KeySample> sample = sample_key_cardinality(leaves, keys);
    if (!sample) return EngineError(sample.error());
    if (sample_suits_worker_parallel(*sample)) {
      return group_by_radix_parallel(input, std::move(leaves), keys, key_kinds, aggs, agg_input_kinds, workers,
                                     context);
    }
  }

  // Input partitions: one contiguous run of blocks per worker.
  BlockVector<std::pair<AlignedLeaves, uint64_t>> runs = cut_runs(std::move(leaves), workers);
  if (runs.empty()) return empty_result(input, keys, aggs);
  // Set only for string keys, and its presence picks the path through the rest of the function.
  // The workers receive a pointer to it, so it must stay alive and unchanged until scoped_map has
  // returned.
  std::optional<AccRowLayout> layout;
  if (string_keys) {
    std::vector<std::pair<KeyForm, Kind>> forms;
    for (const Kind kind : key_kinds) forms.emplace_back(kind == Kind::Str ? KeyForm::Text : KeyForm::Word, kind);
    layout = build_acc_row_layout(forms, aggs, agg_input_kinds);
  }
  BlockVector<GroupPartitionArgs> work;
  for (auto& [run, start_row] : runs) {
    GroupPartitionArgs args;
    args.runs = std::move(run);
    args.keys = keys;
    args.aggs = aggs;
    args.context = &context;
    args.agg_input_kinds = agg_input_kinds;
    args.layout = layout ? &*layout : nullptr;
    // The bucket count follows the workers, not the runs, of which there can be fewer;
    // finish_partitions_parallel is given the same number.
    args.buckets = workers;
    args.start_row = start_row;
    args.string_keys = string_keys;
    work.push_back(std::move(args));
  }
  runs.clear();

  // Workers: one scoped thread per run (at most one per core), joined in run order; the first
  // error in run order wins once all have ended.
  BlockVector<Result<PartitionResult>> results =
      scoped_map(std::move(work), workers_within_cores(workers),
                 [](GroupPartitionArgs&& args) { return group_input_partition(std::move(args)); });
  BlockVector<PartialGroups> partials;
  BlockVector<BucketedRowTable> tables;
  // A separate pass, so that no result is unpacked while a later one may still hold an error.
  for (Result<PartitionResult>& result : results) {
    if (!result) return std::move(result).error();
  }
  for (Result<PartitionResult>& result : results) {
    PartitionResult& outcome = result.value();
    // Every worker must have returned the form that the layout calls for; checking here stops with
    // a clear message before std::get could throw on the wrong alternative.
    if (layout.has_value() != std::holds_alternative<std::unique_ptr<BucketedRowTable>>(outcome)) {
      stop_unreachable(WORKER_PATH_FIXED);
    }
    if (layout) {
      tables.push_back(std::move(*std::get<std::unique_ptr<BucketedRowTable>>(outcome)));
    } else {
      partials.push_back(std::move(std::get<PartialGroups>(outcome)));
    }
  }
  results.clear();

  if (layout) {
    std::optional<std::vector<BucketColumns>> buckets = finish_partitions_parallel(std::move(tables), workers, aggs);
    if (!buckets) return empty_result(input, keys, aggs);
    return assemble(*buckets, input, keys, aggs);
  }
  Result<std::vector<std::vector<CellRef>>> lists = merge_partials(std::move(partials), keys, aggs, string_keys, workers);
  if (!lists) return std::move(lists).error();
  return assemble(*lists, input, keys, aggs);
}

// Needs no merge of partial groups: each run's rows are scattered by key, then one partition
// number is built from all runs together. Without a Str key, the build goes through a row layout
// and yields key and aggregate columns at once. With one, a group keeps its aggregates and the
// input row at which it began, and the key columns are made from those rows at the end.
Result<std::vector<CellRef>> group_by_radix_parallel(std::span<const CellRef> input, AlignedLeaves leaves,
                                                     std::span<const KeySpec> keys, std::span<const Kind> key_kinds,
                                                     std::span<const AggSpec> aggs,
                                                     std::span<const Kind> agg_input_kinds, uint64_t workers,
                                                     QueryContext& context) {
  // The row layout: each key as its 16-byte key value, one slot per aggregate.
  std::optional<AccRowLayout> layout;
  if (std::find(key_kinds.begin(), key_kinds.end(), Kind::Str) == key_kinds.end()) {
    std::vector<std::pair<KeyForm, Kind>> forms;
    for (const Kind kind : key_kinds) forms.emplace_back(KeyForm::Wide, kind);
    layout = build_acc_row_layout(forms, aggs, agg_input_kinds);
  }
  // Row numbers are needed just by the build without a layout, which fetches its keys through
  // them.
  const bool record_rows = !layout;
  // Scatter: one run of blocks per worker, each into 64 radix partitions.
  BlockVector<std::pair<AlignedLeaves, uint64_t>> runs = cut_runs(std::move(leaves), workers);
  BlockVector<KernelResult<std::vector<RadixPartition>>> scattered =
      scoped_map(std::move(runs), workers_within_cores(workers), [&](std::pair<AlignedLeaves, uint64_t>&& run) {
        KernelResult<std::vector<RadixPartition>> partitions =
            scatter_radix_run(run.first, keys, aggs, agg_input_kinds, run.second, context, record_rows);
        // The run's cells are dropped on the scatter thread, after a failed scatter too, before
        // release_thread_cells.
        run.first.clear();
        release_thread_cells();
        return partitions;
      });
  // All runs are checked before the build loop below dereferences their results.
  for (KernelResult<std::vector<RadixPartition>>& result : scattered) {
    if (!result) return EngineError(result.error());
  }
  // Build: radix partition p of every run, in run order; partitions without rows are left out.
  BlockVector<RadixPartitionWork> work;
  // The lists built from these items are joined without another merge, so this relies on a key
  // having the same partition number in every run.
  for (uint64_t partition = 0; partition < GROUP_PARTITIONS; ++partition) {
    RadixPartitionWork item;
    uint64_t rows = 0;
    for (KernelResult<std::vector<RadixPartition>>& result : scattered) {
      if (result->size() != GROUP_PARTITIONS) stop_assert_eq(result->size(), GROUP_PARTITIONS);
      rows += (*result)[partition].hashes.size();
      // Empty pieces go along with the others: row counts 0 and 5 from two runs make one work item
      // of 5 rows, while 0 and 0 make none.
      item.pieces.push_back(std::move((*result)[partition]));
    }
    if (rows != 0) work.push_back(std::move(item));
  }
  scattered.clear();
  if (work.empty()) return empty_result(input, keys, aggs);
  if (layout) {
    BlockVector<std::vector<CellRef>> tables =
        scoped_map(std::move(work), workers_within_cores(workers), [&](RadixPartitionWork&& item) {
          std::vector<CellRef> columns = build_radix_partition_rows(item.pieces, *layout, keys.size(), aggs);
          item.pieces.clear();
          release_thread_cells();
          return columns;
        });
    const std::vector<std::vector<CellRef>> lists(std::make_move_iterator(tables.begin()),
                                                  std::make_move_iterator(tables.end()));
    return assemble(lists, input, keys, aggs);
  }
  BlockVector<RadixPartitionGroups> built =
      scoped_map(std::move(work), workers_within_cores(workers), [&](RadixPartitionWork&& item) {
        RadixPartitionGroups groups = build_radix_partition_groups(std::move(item), keys, aggs, agg_input_kinds);
        release_thread_cells();
        return groups;
      });
  // The key columns: every partition's first rows in partition order, gathered from the input in
  // one pass over its blocks.
  BlockVector<uint64_t> first_rows;
  std::vector<std::vector<CellRef>> lists;
  for (RadixPartitionGroups& groups : built) {
    // first_rows and lists grow in the same partition order, which ties keys to aggregates. With
    // partitions of 3 and 2 groups, first_rows[3] is the first group of the second partition,
    // whose aggregates start at row 3 once joined.
    first_rows.insert(first_rows.end(), groups.first_rows.begin(), groups.first_rows.end());
    lists.push_back(std::move(groups.aggregates));
  }
  built.clear();
  KernelResult<std::vector<CellRef>> gathered = gather_group_key_inputs(input, keys, first_rows, first_rows.size());
  if (!gathered) return EngineError(gathered.error());
  std::vector<CellRef> columns;
  for (const KeySpec& key : keys) {
    // Runs over the gathered rows, one per group in the order of first_rows, instead of over the
    // whole input.
    KernelResult<CellRef> column = run_program(key.program, *gathered, first_rows.size());
    if (!column) return EngineError(column.error());
    columns.push_back(std::move(column).value());
  }
  // These lists hold no key columns, so the key list is passed empty; otherwise assemble would
  // expect the aggregates at higher positions.
  Result<std::vector<CellRef>> aggregates = assemble(lists, input, {}, aggs);
  if (!aggregates) return std::move(aggregates).error();
  for (CellRef& column : *aggregates) columns.push_back(std::move(column));
  return columns;
}

}  // namespace tarvik
