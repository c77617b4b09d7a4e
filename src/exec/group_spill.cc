#include "exec/group_spill.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "exec/vm.h"
#include "io/native.h"
#include "io/native_write.h"
#include "keyed_hash.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pool.h"
#include "runtime.h"
#include "spill.h"

namespace tarvik {

namespace {

inline constexpr const char* KEY_BUILDER_MISMATCH = "key builder kind mismatches the key value's kind";
inline constexpr std::string_view SPILL_RUN_COLUMNS = "does not hold the columns it was written with";
// The byte that closes a string in the partition hash stream.
inline constexpr uint8_t SPILL_STR_END = 0xFF;
// The regroup reads the cancel flag at every row whose index is a multiple of this.
inline constexpr uint64_t SPILL_CANCEL_ROWS = 4'096;

void append_word(std::string& out, uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, sizeof word);
  out.append(bytes, sizeof bytes);
}

void push_key_value(ColumnBuilder& builder, const Value& value) {
  switch (value.tag()) {
    case Value::Tag::Null:
      push_null(builder);
      return;
    case Value::Tag::Int:
      if (auto* ints = std::get_if<IntBuilder>(&builder)) return push_int(*ints, std::get<0>(value.value));
      break;
    case Value::Tag::Float:
      if (auto* floats = std::get_if<FloatBuilder>(&builder)) return push_float(*floats, std::get<1>(value.value));
      break;
    case Value::Tag::Bool:
      if (auto* bools = std::get_if<BoolBuilder>(&builder)) return push_bool(*bools, std::get<2>(value.value) ? 1 : 0);
      break;
    case Value::Tag::Str:
      if (auto* strs = std::get_if<StrBuilder>(&builder)) {
        const std::string_view bytes = std::get<3>(value.value);
        return push_str(*strs, bytes.data(), bytes.size());
      }
      break;
  }
  stop_unreachable(KEY_BUILDER_MISMATCH);
}

// What each aggregate reads of the value columns: the index of its first one and whether a second
// input follows it.
struct ValueColumnMap {
  std::vector<uint64_t> first;
  std::vector<bool> pair;
  std::vector<Kind> kinds;
};

KernelResult<ValueColumnMap> map_value_columns(std::span<const AggSpec> aggs, std::span<const CellRef> probes) {
  ValueColumnMap map;
  for (const AggSpec& agg : aggs) {
    map.first.push_back(map.kinds.size());
    map.pair.push_back(agg.second_input.has_value());
    KernelResult<Kind> kind = probe_program_kind(agg.input, probes);
    if (!kind) return std::move(kind).error();
    map.kinds.push_back(*kind);
    if (agg.second_input) {
      KernelResult<Kind> second = probe_program_kind(*agg.second_input, probes);
      if (!second) return std::move(second).error();
      map.kinds.push_back(*second);
    }
  }
  return map;
}

}  // namespace

// The run lives in a directory others could have touched: it is checked like any stored table.
Result<std::vector<CellRef>> read_spill_run(const std::string& path, const SpillColumns& columns) {
  Result<Manifest> manifest = read_manifest(path);
  if (!manifest) return std::move(manifest).error();
  const std::string mismatch = "spill run " + path + " " + std::string(SPILL_RUN_COLUMNS);
  if (manifest->columns.size() != columns.names.size()) return EngineError::format(mismatch);
  std::vector<WantedColumn> wanted;
  for (size_t index = 0; index < columns.names.size(); ++index) {
    wanted.push_back({columns.names[index], columns.kinds[index]});
  }
  Result<CellRef> table = read_native_columns(path, wanted);
  if (!table) return EngineError::format(mismatch);
  return table_columns_range(table->get(), 0, columns.names.size());
}

namespace {

// Groups one partition's rows into `out` (the key columns, then one column per aggregate). Answers
// false, leaving `out` alone, when the rows make more groups than `group_limit`.
Result<bool> regroup_partition(const std::vector<CellRef>& run, uint64_t key_count, std::span<const AggSpec> aggs,
                               std::span<const Kind> agg_input_kinds, const ValueColumnMap& value_map,
                               uint64_t group_limit, QueryContext& context, std::vector<CellRef>& out) {
  reset_thread_vm();
  const std::vector<KeyValueList> key_values =
      encode_key_columns_in_vm(std::span<const CellRef>(run.data(), key_count));
  std::vector<BlockVector<OptVal>> values;
  for (size_t column = key_count; column < run.size(); ++column) values.push_back(column_to_agg_values(run[column].get()));
  const uint64_t rows = run.empty() ? 0 : run[0]->lanes;

  GroupingState state(key_count, true, aggs.size());
  for (uint64_t row = 0; row < rows; ++row) {
    if (row % SPILL_CANCEL_ROWS == 0 && context.cancelled()) return EngineError::cancelled();
    const std::optional<uint64_t> group = state.group_of_row(key_values, row, row, group_limit, aggs, agg_input_kinds);
    if (!group) return false;
    for (size_t agg = 0; agg < aggs.size(); ++agg) {
      const BlockVector<OptVal>& first = values.at(value_map.first[agg]);
      if (row >= first.size()) stop_index_out_of_bounds(row, first.size());
      Acc& acc = state.table.at(*group, agg);
      if (value_map.pair[agg]) {
        const BlockVector<OptVal>& second = values.at(value_map.first[agg] + 1);
        if (row >= second.size()) stop_index_out_of_bounds(row, second.size());
        acc.update_pair(first[row], second[row]);
      } else {
        acc_update(acc, first[row]);
      }
    }
  }
  const uint64_t groups = state.map.size();
  out.clear();
  for (uint64_t key = 0; key < key_count; ++key) {
    KernelResult<CellRef> taken = take_rows(run[key].get(), state.first_rows);
    if (!taken) return EngineError(taken.error());
    out.push_back(std::move(taken).value());
  }
  for (CellRef& column : finish_acc_columns(std::move(state.table), groups, aggs)) out.push_back(std::move(column));
  return true;
}

// Every row of chunks [begin, end) to its partition in `partitions`: raw key values and aggregate
// inputs, each partition written 4,096 rows at a time and flushed at the end.
Result<void> scatter_chunks(const AlignedLeaves& leaves, uint64_t begin, uint64_t end, std::span<const KeySpec> keys,
                            std::span<const AggSpec> aggs, const ValueColumnMap& value_map, const SpillColumns& columns,
                            std::vector<GroupSpillPartition>& partitions, QueryContext& context) {
  std::vector<CellRef> chunk_columns(leaves.size());
  std::vector<BlockVector<Value>> key_values(keys.size());
  std::vector<BlockVector<OptVal>> input_values(value_map.kinds.size());
  std::vector<Value> row_key(keys.size());
  std::vector<OptVal> row_values(value_map.kinds.size());
  std::string hash_scratch;
  for (uint64_t chunk = begin; chunk < end; ++chunk) {
    if (context.cancelled()) return EngineError::cancelled();
    take_aligned_block(leaves, chunk, chunk_columns);
    const uint64_t lanes = chunk_columns[0]->lanes;
    if (lanes == 0) continue;
    for (size_t key = 0; key < keys.size(); ++key) {
      KernelResult<CellRef> column = run_program(keys[key].program, chunk_columns, lanes);
      if (!column) return EngineError(column.error());
      key_values[key] = column_to_values(column->get());
    }
    for (size_t agg = 0; agg < aggs.size(); ++agg) {
      const uint64_t first = value_map.first[agg];
      KernelResult<CellRef> column = run_program(aggs[agg].input, chunk_columns, lanes);
      if (!column) return EngineError(column.error());
      input_values[first] = column_to_agg_values(column->get());
      if (aggs[agg].second_input) {
        KernelResult<CellRef> second = run_program(*aggs[agg].second_input, chunk_columns, lanes);
        if (!second) return EngineError(second.error());
        input_values[first + 1] = column_to_agg_values(second->get());
      }
    }
    for (uint64_t row = 0; row < lanes; ++row) {
      for (size_t key = 0; key < keys.size(); ++key) {
        if (row >= key_values[key].size()) stop_index_out_of_bounds(row, key_values[key].size());
        row_key[key] = key_values[key][row];
      }
      for (size_t value = 0; value < input_values.size(); ++value) {
        if (row >= input_values[value].size()) stop_index_out_of_bounds(row, input_values[value].size());
        row_values[value] = input_values[value][row];
      }
      const uint64_t partition = spill_partition_hash(row_key, hash_scratch) & (GROUP_SPILL_PARTITIONS - 1);
      Result<void> pushed = push_spill_row(partitions[partition], columns, row_key, row_values);
      if (!pushed) return std::move(pushed).error();
    }
  }
  for (GroupSpillPartition& partition : partitions) {
    Result<void> flushed = flush_spill_partition(partition, columns);
    if (!flushed) return std::move(flushed).error();
  }
  return {};
}

// Runs task(0) .. task(count - 1) on the pool, or on the calling thread when there is one, and
// answers the error of the lowest-numbered task that failed.
template <class Task>
Result<void> run_spill_tasks(uint64_t count, Task&& task) {
  std::vector<std::optional<EngineError>> errors(count);
  auto run = [&](uint64_t index) {
    Result<void> done = task(index);
    if (!done) errors[index] = std::move(done).error();
  };
  if (count == 1) {
    run(0);
  } else if (count > 1) {
    run_pool_tasks(count, run);
  }
  for (std::optional<EngineError>& error : errors) {
    if (error) return std::move(*error);
  }
  return {};
}

}  // namespace

void append_spill_key_bytes(std::string& out, std::span<const Value> key) {
  append_word(out, 0);
  append_word(out, key.size());
  for (const Value& value : key) {
    append_word(out, static_cast<uint64_t>(value.tag()));
    switch (value.tag()) {
      case Value::Tag::Int:
        append_word(out, static_cast<uint64_t>(std::get<0>(value.value)));
        break;
      case Value::Tag::Float:
        append_word(out, std::bit_cast<uint64_t>(std::get<1>(value.value)));
        break;
      case Value::Tag::Bool:
        out.push_back(std::get<2>(value.value) ? 1 : 0);
        break;
      case Value::Tag::Str:
        out.append(std::string_view(std::get<3>(value.value)));
        out.push_back(static_cast<char>(SPILL_STR_END));
        break;
      case Value::Tag::Null:
        break;
    }
  }
}

uint64_t spill_partition_hash(std::span<const Value> key, std::string& scratch) {
  scratch.clear();
  append_spill_key_bytes(scratch, key);
  return siphash(SipKey{0, 0}, scratch, 1, 3);
}

SpillColumns spill_columns(std::span<const Kind> key_kinds, std::span<const Kind> value_kinds) {
  SpillColumns columns;
  columns.keys = key_kinds.size();
  for (size_t key = 0; key < key_kinds.size(); ++key) {
    columns.names.push_back("k" + std::to_string(key));
    columns.kinds.push_back(key_kinds[key]);
  }
  for (size_t value = 0; value < value_kinds.size(); ++value) {
    columns.names.push_back("v" + std::to_string(value));
    columns.kinds.push_back(value_kinds[value]);
  }
  return columns;
}

GroupSpillPartition new_spill_partition(std::string run_path, const SpillColumns& columns) {
  GroupSpillPartition partition;
  partition.run_path = std::move(run_path);
  for (const Kind kind : columns.kinds) partition.builders.push_back(new_agg_builder(kind));
  return partition;
}

Result<void> flush_spill_partition(GroupSpillPartition& partition, const SpillColumns& columns) {
  if (partition.buffered_rows == 0) return {};
  std::vector<CellRef> chunk;
  for (size_t index = 0; index < partition.builders.size(); ++index) {
    ColumnBuilder full = std::exchange(partition.builders[index], new_agg_builder(columns.kinds[index]));
    chunk.push_back(finish_agg_builder(std::move(full)));
  }
  partition.buffered_rows = 0;
  std::vector<std::string_view> names(columns.names.begin(), columns.names.end());
  KernelResult<CellRef> table = table_from_columns(names, std::move(chunk));
  if (!table) return EngineError(table.error());
  NativeWriteOptions options;
  options.spill = true;
  Result<void> written = partition.written ? append_native(table->get(), partition.run_path, options)
                                           : write_native_table(table->get(), partition.run_path, options);
  partition.writes += 1;
  if (!written) return written;
  partition.written = true;
  return {};
}

Result<void> push_spill_row(GroupSpillPartition& partition, const SpillColumns& columns, std::span<const Value> key,
                            std::span<const OptVal> values) {
  if (key.size() + values.size() != partition.builders.size()) {
    stop_assert_eq(key.size() + values.size(), partition.builders.size());
  }
  for (size_t index = 0; index < key.size(); ++index) push_key_value(partition.builders[index], key[index]);
  for (size_t index = 0; index < values.size(); ++index) {
    ColumnBuilder& builder = partition.builders[key.size() + index];
    if (values[index]) {
      push_agg_value(builder, *values[index]);
    } else {
      push_null(builder);
    }
  }
  partition.buffered_rows += 1;
  if (partition.buffered_rows >= GROUP_SPILL_FLUSH_ROWS) return flush_spill_partition(partition, columns);
  return {};
}

Result<std::vector<CellRef>> group_by_spill_in(const std::string& directory, std::span<const CellRef> input,
                                               std::span<const KeySpec> keys, std::span<const AggSpec> aggs,
                                               std::span<const Kind> key_kinds, std::span<const Kind> agg_input_kinds,
                                               uint64_t group_limit, QueryContext& context) {
  // Setup: value kinds from one-lane null probes.
  std::vector<Kind> input_kinds;
  for (const CellRef& column : input) input_kinds.push_back(column->kind);
  KernelResult<ValueColumnMap> value_map = map_value_columns(aggs, probe_columns_of(input_kinds));
  if (!value_map) return EngineError(value_map.error());
  const SpillColumns columns = spill_columns(key_kinds, value_map->kinds);
  const AlignedLeaves leaves = aligned_leaf_lists(input);
  const uint64_t chunks = leaves.empty() ? 0 : leaves[0].size();
  const uint64_t rows = input.empty() ? 0 : input[0]->lanes;
  // Large inputs scatter on several workers, each over its own contiguous range of chunks into
  // partitions of its own (worker w's partition p is run w * 32 + p), so that reading a partition's
  // runs in worker order gives its rows in input order.
  const uint64_t workers = rows >= PARALLEL_ROW_THRESHOLD ? std::max<uint64_t>(1, std::min(effective_worker_count(), chunks)) : 1;
  std::vector<std::vector<GroupSpillPartition>> scattered(workers);
  for (uint64_t worker = 0; worker < workers; ++worker) {
    for (uint64_t index = 0; index < GROUP_SPILL_PARTITIONS; ++index) {
      scattered[worker].push_back(
          new_spill_partition(spill_run_path(directory, worker * GROUP_SPILL_PARTITIONS + index), columns));
    }
  }

  // Scan: every row to its partition, raw key values and aggregate inputs.
  Result<void> scanned = run_spill_tasks(workers, [&](uint64_t worker) {
    return scatter_chunks(leaves, chunks * worker / workers, chunks * (worker + 1) / workers, keys, aggs, *value_map,
                          columns, scattered[worker], context);
  });
  if (!scanned) return std::move(scanned).error();

  // Regroup: the partitions claimed by the workers, each held to its share of the group limit; one
  // that outgrows its share is grouped again afterwards, alone, under the whole limit. The pieces
  // are joined in partition order.
  const uint64_t outputs = keys.size() + aggs.size();
  std::vector<std::vector<CellRef>> grouped(GROUP_SPILL_PARTITIONS);
  std::vector<uint8_t> over_share(GROUP_SPILL_PARTITIONS, 0);
  auto regroup = [&](uint64_t partition, uint64_t limit) -> Result<void> {
    std::vector<std::vector<CellRef>> pieces(columns.names.size());
    for (uint64_t worker = 0; worker < workers; ++worker) {
      const GroupSpillPartition& part = scattered[worker][partition];
      if (!part.written) continue;
      Result<std::vector<CellRef>> run = read_spill_run(part.run_path, columns);
      if (!run) return std::move(run).error();
      for (size_t column = 0; column < run->size(); ++column) pieces[column].push_back((*run)[column]);
    }
    if (pieces.empty() || pieces[0].empty()) return {};
    std::vector<CellRef> run;
    for (size_t column = 0; column < pieces.size(); ++column) {
      run.push_back(pieces[column].size() == 1 ? pieces[column][0] : concat_columns(columns.kinds[column], pieces[column]));
    }
    pieces.clear();
    Result<bool> fits = regroup_partition(run, keys.size(), aggs, agg_input_kinds, *value_map, limit, context,
                                          grouped[partition]);
    if (!fits) return std::move(fits).error();
    if (!*fits) over_share[partition] = 1;
    return {};
  };
  const uint64_t regroupers = std::min<uint64_t>(workers, GROUP_SPILL_PARTITIONS);
  const uint64_t share = std::max<uint64_t>(1, group_limit / regroupers);
  std::atomic<uint64_t> next_partition{0};
  Result<void> regrouped = run_spill_tasks(regroupers, [&](uint64_t) -> Result<void> {
    for (uint64_t partition = next_partition.fetch_add(1); partition < GROUP_SPILL_PARTITIONS;
         partition = next_partition.fetch_add(1)) {
      Result<void> done = regroup(partition, share);
      if (!done) return done;
    }
    return {};
  });
  if (!regrouped) return std::move(regrouped).error();
  for (uint64_t partition = 0; partition < GROUP_SPILL_PARTITIONS; ++partition) {
    if (!over_share[partition]) continue;
    if (share == group_limit) return EngineError::memory();
    over_share[partition] = 0;
    Result<void> done = regroup(partition, group_limit);
    if (!done) return std::move(done).error();
    if (over_share[partition]) return EngineError::memory();
  }
  std::vector<std::vector<CellRef>> pieces(outputs);
  for (const std::vector<CellRef>& part : grouped) {
    for (size_t column = 0; column < part.size(); ++column) pieces[column].push_back(part[column]);
  }
  std::vector<CellRef> result;
  for (size_t key = 0; key < keys.size(); ++key) result.push_back(concat_columns(key_kinds[key], pieces[key]));
  for (size_t agg = 0; agg < aggs.size(); ++agg) {
    result.push_back(concat_columns(aggs[agg].kind, pieces[keys.size() + agg]));
  }
  return result;
}

Result<std::vector<CellRef>> group_by_spill(std::span<const CellRef> input, std::span<const KeySpec> keys,
                                            std::span<const AggSpec> aggs, std::span<const Kind> key_kinds,
                                            std::span<const Kind> agg_input_kinds, uint64_t group_limit,
                                            QueryContext& context) {
  Result<std::string> path = spill_file_path(GROUP_SPILL_TAG);
  if (!path) return std::move(path).error();
  const SpillDir directory(std::move(path).value());
  return group_by_spill_in(directory.path(), input, keys, aggs, key_kinds, agg_input_kinds, group_limit, context);
}

}  // namespace tarvik
