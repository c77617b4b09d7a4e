#include "exec/group_spill.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <bit>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "exec/vm.h"
#include "column_cache.h"
#include "io/native.h"
#include "io/native_write.h"
#include "keyed_hash.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "blockpool.h"
#include "pool.h"
#include "runtime.h"
#include "spill.h"
#include "strviews.h"

namespace tarvik {

namespace {

inline constexpr const char* KEY_BUILDER_MISMATCH = "key builder kind mismatches the key value's kind";
inline constexpr std::string_view SPILL_RUN_COLUMNS = "does not hold the columns it was written with";
// The byte that closes a string in the partition hash stream.
inline constexpr uint8_t SPILL_STR_END = 0xFF;
// The fewest rows a partition buffers before it writes, however many partitions the input is cut
// into: every write reads and rewrites its run's manifest, so that small writes cost more than the
// rows they carry.
inline constexpr uint64_t SPILL_MIN_FLUSH_ROWS = 2'048;
// The most rows a partition is reckoned to take of its even share: the hash spreads keys evenly,
// but a partition may hold a few heavy keys.
inline constexpr double SPILL_PARTITION_SKEW = 1.25;
// Reckoned bytes of a group in the regroup's map and accumulators beyond its key values and Accs:
// its slot words (the table at most half full, grown by doubling), stored hash and first row.
inline constexpr uint64_t REGROUP_GROUP_FIXED_BYTES = 48;
// Reckoned bytes of a spilled Str value buffered or read back: its view and its bytes.
inline constexpr uint64_t SPILL_STR_VALUE_BYTES = 32;
// The route's charges are refused only from this many bytes on: below it, like the small buffers
// fits_memory_budget lets pass, a state is too small for the budget to guard, and the group limit
// alone decides, as it does for small inputs under a tiny budget.
inline constexpr uint64_t SPILL_CHARGE_FLOOR = uint64_t{16} << 20;

// Moves `charge` to `bytes` (by steps when `stepped`); false when the charges then pass the budget
// and `bytes` is past the floor.
bool charge_spill_state(StateCharge& charge, uint64_t bytes, bool stepped) {
  const bool fits = stepped ? charge.grow_to(bytes) : charge.set(bytes);
  return fits || bytes < SPILL_CHARGE_FLOOR;
}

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

void push_spill_value(ColumnBuilder& builder, const OptVal& value) {
  if (value) {
    push_agg_value(builder, *value);
  } else {
    push_null(builder);
  }
}

void push_spill_text(ColumnBuilder& builder, std::optional<std::string_view> bytes) {
  if (!bytes) return push_null(builder);
  auto* strs = std::get_if<StrBuilder>(&builder);
  if (strs == nullptr) stop_unreachable(KEY_BUILDER_MISMATCH);
  push_str(*strs, bytes->data(), bytes->size());
}

// A row's key values into the first of the partition's builders.
void push_spill_keys(GroupSpillPartition& partition, std::span<const Value> key) {
  for (size_t index = 0; index < key.size(); ++index) push_key_value(partition.builders[index], key[index]);
}

// Counts a row whose columns are all pushed, and writes the partition at its flush_rows-th
// buffered row.
Result<void> end_spill_row(GroupSpillPartition& partition, const SpillColumns& columns) {
  partition.buffered_rows += 1;
  if (partition.buffered_rows >= partition.flush_rows) return flush_spill_partition(partition, columns);
  return {};
}

// The rows of one value column of a block, read one at a time: a Str column as views of its
// strings, so that no row's string is copied into a value of its own, any other as values.
struct BlockValues {
  bool text = false;
  BlockVector<OptVal> values;
  StrViews strings;

  // `as_values` reads a Str column as values too (the inputs of a pair).
  void read(const Cell* column, bool as_values) {
    text = !as_values && kind_from_byte(static_cast<uint8_t>(column->kind)) == Kind::Str;
    values.clear();
    strings = StrViews{};
    if (text) {
      leaf_str_visit_fill_views(strings, column);
    } else {
      values = column_to_agg_values(column);
    }
  }
  uint64_t rows() const noexcept { return text ? strings.rows() : values.size(); }
};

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


// The bytes a column's cells hold: headers, payloads and children, a dictionary shared by several
// leaves counted once.
uint64_t cell_tree_bytes(const Cell* cell, std::unordered_set<const Cell*>& dictionaries) {
  uint64_t bytes = sizeof(Cell) + cell->payload_len;
  if (cell->encoding == Encoding::Directory) {
    for (const Cell* child : directory_children(cell)) bytes += cell_tree_bytes(child, dictionaries);
  } else if (cell->encoding == Encoding::Dict || cell->encoding == Encoding::GlobalDict) {
    const Cell* child = inline_child(cell);
    if (child != nullptr && dictionaries.insert(child).second) bytes += cell_tree_bytes(child, dictionaries);
  }
  return bytes;
}


// A spilled row's reckoned bytes in a builder or a run read back.
uint64_t spill_row_bytes(std::span<const Kind> kinds) {
  uint64_t bytes = 0;
  for (const Kind kind : kinds) bytes += kind == Kind::Str ? SPILL_STR_VALUE_BYTES : sizeof(uint64_t) + 1;
  return bytes;
}

// What the regroup holds beyond its run: per row its key values and aggregate inputs, per group
// its map entry, key values and accumulators.
uint64_t regroup_row_bytes(uint64_t keys, uint64_t values) { return keys * sizeof(KeyValue) + values * sizeof(OptVal); }
uint64_t regroup_group_bytes(uint64_t keys, uint64_t aggs) {
  return REGROUP_GROUP_FIXED_BYTES + keys * sizeof(KeyValue) + aggs * sizeof(Acc);
}

}  // namespace

uint64_t columns_bytes(std::span<const CellRef> columns) {
  std::unordered_set<const Cell*> dictionaries;
  uint64_t bytes = 0;
  for (const CellRef& column : columns) bytes += cell_tree_bytes(column.get(), dictionaries);
  return bytes;
}

// The run lives in a directory others could have touched: it is checked like any stored table. Its
// columns are read outside the process-wide caches, which would otherwise keep the files of a run
// read once, and removed right after, mapped and resident until their entries age out.
Result<std::vector<CellRef>> read_spill_run(const std::string& path, const SpillColumns& columns) {
  Result<Manifest> manifest = read_manifest(path);
  if (!manifest) return std::move(manifest).error();
  const std::string mismatch = "spill run " + path + " " + std::string(SPILL_RUN_COLUMNS);
  if (manifest->columns.size() != columns.names.size()) return EngineError::format(mismatch);
  std::vector<CellRef> read;
  for (size_t index = 0; index < columns.names.size(); ++index) {
    const ManifestColumn* found = find_manifest_column(*manifest, columns.names[index]);
    if (found == nullptr || found->kind != columns.kinds[index] || dict_entry_of(*found)) {
      return EngineError::format(mismatch);
    }
    Result<CellRef> column = open_spill_column(path, *found, manifest->row_count);
    if (!column || column.value()->kind != found->kind) return EngineError::format(mismatch);
    read.push_back(std::move(column).value());
  }
  return read;
}

namespace {

// What one regroup holds while it runs, charged against the budget as its groups grow: the run
// read back and the rows' key values and inputs, then a reckoned record per group, and what the
// groups' accumulators grew beyond it (distinct sets, kept values).
struct RegroupCharge {
  StateCharge& charge;
  uint64_t fixed_bytes = 0;
  uint64_t group_bytes = 0;
  uint64_t grown_bytes = 0;

  bool fits(uint64_t groups) {
    return charge_spill_state(charge, fixed_bytes + groups * group_bytes + grown_bytes, true);
  }
};

// Groups one partition's rows, its workers' runs in order, into `out` (the key columns, then one
// column per aggregate) and the first row of each group, in group order, into `first_rows`. The
// rows' key values and aggregate inputs are decoded a block at a time, so that beside the runs only
// one block's and the groups' are held. The map, first rows and accumulators are sized at once for
// `expected_groups` (0 when no estimate is known), at most one per row and `group_limit`: grown by
// doubling, each step would hold the old arrays beside the new ones, and leave them up to twice the
// groups' room, above what the charge reckons. Answers false, leaving `out` alone, when the rows make
// more groups than `group_limit`; "memory budget exhausted" when what the grouping holds passes the
// budget.
Result<bool> regroup_partition(std::span<const std::vector<CellRef>> runs, uint64_t key_count,
                               std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                               const ValueColumnMap& value_map, std::span<const Kind> key_kinds, uint64_t group_limit,
                               uint64_t expected_groups, QueryContext& context, RegroupCharge& charge,
                               std::vector<CellRef>& out, BlockVector<uint64_t>& first_rows) {
  reset_thread_vm();
  if (!charge.fits(0)) return EngineError::memory();
  const uint64_t width = runs.empty() ? 0 : runs[0].size();
  std::vector<CellRef> block(width);
  std::vector<BlockValues> values(width - std::min(width, key_count));
  GroupingState state(key_count, true, aggs.size());
  uint64_t rows = 0;
  for (const std::vector<CellRef>& run : runs) rows += run.empty() ? 0 : run[0]->lanes;
  const uint64_t reserved = std::min({expected_groups, rows, group_limit});
  if (reserved > 0) {
    state.map.reserve(reserved);
    state.first_rows.reserve(reserved);
    state.table.accs.reserve(reserved * aggs.size());
  }
  std::vector<uint8_t> grows(aggs.size(), 0);
  for (size_t agg = 0; agg < aggs.size(); ++agg) grows[agg] = acc_tag_grows(Acc::make(aggs[agg], agg_input_kinds[agg]).tag());
  // A value column read as views gives each valid row's bytes to acc_update_str, which updates as
  // acc_update of the same string does.
  auto update = [](Acc& acc, const BlockValues& input, uint64_t row) {
    if (!input.text) return acc_update(acc, input.values[row]);
    if (const std::optional<std::string_view> bytes = get_str_view(input.strings, row)) acc_update_str(acc, *bytes);
  };
  auto fold = [&](uint64_t row, uint64_t group) {
    for (size_t agg = 0; agg < aggs.size(); ++agg) {
      const BlockValues& first = values.at(value_map.first[agg]);
      if (row >= first.rows()) stop_index_out_of_bounds(row, first.rows());
      Acc& acc = state.table.at(group, agg);
      if (value_map.pair[agg]) {
        const BlockValues& second = values.at(value_map.first[agg] + 1);
        if (row >= second.rows()) stop_index_out_of_bounds(row, second.rows());
        acc.update_pair(first.values[row], second.values[row]);
      } else if (grows[agg]) {
        const uint64_t before = acc_held_bytes(acc);
        update(acc, first, row);
        charge.grown_bytes += acc_held_bytes(acc) - before;
      } else {
        update(acc, first, row);
      }
    }
  };
  // The value columns that are the inputs of a pair, read as values.
  std::vector<uint8_t> pair_input(values.size(), 0);
  for (size_t agg = 0; agg < aggs.size(); ++agg) {
    if (!value_map.pair[agg]) continue;
    pair_input.at(value_map.first[agg]) = 1;
    pair_input.at(value_map.first[agg] + 1) = 1;
  }
  uint64_t earlier_rows = 0;
  std::vector<uint64_t> run_starts;
  for (const std::vector<CellRef>& run : runs) {
    run_starts.push_back(earlier_rows);
    const AlignedLeaves leaves = aligned_leaf_lists(run);
    const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
    for (uint64_t index = 0; index < blocks; ++index) {
      if (context.cancelled()) return EngineError::cancelled();
      if (!charge.fits(state.map.size())) return EngineError::memory();
      take_aligned_block(leaves, index, block);
      const uint64_t lanes = block[0]->lanes;
      if (lanes == 0) continue;
      const std::vector<KeyValueList> key_values =
          encode_key_columns_in_vm(std::span<const CellRef>(block.data(), key_count));
      for (size_t column = key_count; column < block.size(); ++column) {
        values[column - key_count].read(block[column].get(), pair_input[column - key_count] != 0);
      }
      if (!state.group_rows(key_values, 0, lanes, earlier_rows, group_limit, aggs, agg_input_kinds, fold)) return false;
      earlier_rows += lanes;
    }
  }
  if (!charge.fits(state.map.size())) return EngineError::memory();
  const uint64_t groups = state.map.size();
  // The key columns are taken from each run at its groups' first rows, which ascend.
  out.clear();
  for (uint64_t key = 0; key < key_count; ++key) {
    std::vector<CellRef> taken_pieces;
    auto first = state.first_rows.begin();
    for (size_t run = 0; run < runs.size(); ++run) {
      const uint64_t start = run_starts[run];
      const uint64_t end = start + runs[run][key]->lanes;
      BlockVector<uint64_t> local;
      for (; first != state.first_rows.end() && *first < end; ++first) local.push_back(*first - start);
      if (local.empty()) continue;
      KernelResult<CellRef> taken = take_rows(runs[run][key].get(), std::span<const uint64_t>(local.data(), local.size()));
      if (!taken) return EngineError(taken.error());
      taken_pieces.push_back(std::move(taken).value());
    }
    out.push_back(concat_columns(key_kinds[key], taken_pieces));
  }
  for (CellRef& column : finish_acc_columns(std::move(state.table), groups, aggs)) out.push_back(std::move(column));
  first_rows = std::move(state.first_rows);
  return true;
}

// Every row of chunks [begin, end) to its partition in `partitions` (the hash's lowest bits, as many
// as the partitions take): raw key values and aggregate inputs, each partition written in chunks of
// its flush rows and flushed at the end. When the partitions are sub-partitions, each row's
// sub-partition number is appended to its partition's `sub_order`, so that the groups can be put
// back in the order of their first rows within the partition.
Result<void> scatter_chunks(const AlignedLeaves& leaves, uint64_t begin, uint64_t end, std::span<const KeySpec> keys,
                            std::span<const AggSpec> aggs, const ValueColumnMap& value_map, const SpillColumns& columns,
                            std::vector<GroupSpillPartition>& partitions, std::vector<BlockVector<uint8_t>>& sub_order,
                            QueryContext& context) {
  const uint64_t partition_mask = partitions.size() - 1;
  std::vector<CellRef> chunk_columns(leaves.size());
  std::vector<BlockVector<Value>> key_values(keys.size());
  std::vector<BlockValues> input_values(value_map.kinds.size());
  std::vector<Value> row_key(keys.size());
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
      input_values[first].read(column->get(), false);
      if (aggs[agg].second_input) {
        KernelResult<CellRef> second = run_program(*aggs[agg].second_input, chunk_columns, lanes);
        if (!second) return EngineError(second.error());
        input_values[first + 1].read(second->get(), false);
      }
    }
    for (uint64_t row = 0; row < lanes; ++row) {
      for (size_t key = 0; key < keys.size(); ++key) {
        if (row >= key_values[key].size()) stop_index_out_of_bounds(row, key_values[key].size());
        row_key[key] = key_values[key][row];
      }
      const uint64_t partition = spill_partition_hash(row_key, hash_scratch) & partition_mask;
      if (partition_mask >= GROUP_SPILL_PARTITIONS) {
        sub_order[partition % GROUP_SPILL_PARTITIONS].push_back(static_cast<uint8_t>(partition / GROUP_SPILL_PARTITIONS));
      }
      GroupSpillPartition& target = partitions[partition];
      push_spill_keys(target, row_key);
      for (size_t value = 0; value < input_values.size(); ++value) {
        const BlockValues& input = input_values[value];
        if (row >= input.rows()) stop_index_out_of_bounds(row, input.rows());
        ColumnBuilder& builder = target.builders[keys.size() + value];
        if (input.text) {
          push_spill_text(builder, get_str_view(input.strings, row));
        } else {
          push_spill_value(builder, input.values[row]);
        }
      }
      Result<void> ended = end_spill_row(target, columns);
      if (!ended) return std::move(ended).error();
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
  push_spill_keys(partition, key);
  for (size_t index = 0; index < values.size(); ++index) push_spill_value(partition.builders[key.size() + index], values[index]);
  return end_spill_row(partition, columns);
}

namespace {

// How the route cuts its work to the budget: the sub-partitions per partition, how many partitions
// are regrouped at once, and the rows a partition buffers in the scan before it writes.
struct SpillShape {
  uint64_t subpartitions = 1;
  uint64_t regroupers = 1;
  uint64_t flush_rows = GROUP_SPILL_FLUSH_ROWS;
};

// What the regroups hold at once and what the scan buffers each stay within a quarter of the budget
// (the output and the rows' sub-partition numbers take the rest), or within the charge floor on a
// budget too small to guard. The sub-partitions, a power of two from 1 to
// GROUP_SPILL_MAX_SUBPARTITIONS (one when no estimate is given), are enough that a sub-partition's
// groups, as `groups` estimates them, stay within a regrouper's share of the group limit (with room
// for a low estimate) and that every worker can regroup one at once within that quarter; fewer
// regroupers run when the largest cut still does not fit it. Every worker buffers its rows of every
// partition in the scan, so that the cut stays within what that quarter buffers.
SpillShape spill_shape(uint64_t rows, uint64_t groups, uint64_t aggs, const SpillColumns& columns,
                       uint64_t group_limit, uint64_t budget, uint64_t workers) {
  const uint64_t values = columns.kinds.size() - columns.keys;
  const uint64_t row_bytes = spill_row_bytes(columns.kinds);
  const uint64_t held_groups = groups != 0 ? groups : std::min(rows, group_limit);
  const double held = static_cast<double>(rows) * static_cast<double>(row_bytes) +
                      static_cast<double>(held_groups) * static_cast<double>(regroup_group_bytes(columns.keys, aggs));
  const double block_bytes = static_cast<double>(BLOCK_LANES * regroup_row_bytes(columns.keys, values));
  const double allowance = static_cast<double>(std::max(budget / 4, SPILL_CHARGE_FLOOR));
  SpillShape shape;
  if (groups != 0) {
    const double for_memory = held * static_cast<double>(workers) / allowance;
    const double for_limit = 1.5 * static_cast<double>(groups) * static_cast<double>(workers) /
                             static_cast<double>(std::max<uint64_t>(group_limit, 1));
    const double wanted = std::max(for_memory, for_limit) / static_cast<double>(GROUP_SPILL_PARTITIONS);
    // Every worker buffers rows for every partition in the scan: more sub-partitions than that
    // allowance holds at the fewest flush rows are not cut, and fewer regroupers run instead.
    const double buffered = std::floor(allowance / static_cast<double>(workers * GROUP_SPILL_PARTITIONS *
                                                                       SPILL_MIN_FLUSH_ROWS * row_bytes));
    const uint64_t most = std::bit_floor(static_cast<uint64_t>(
        std::clamp(buffered, 1.0, static_cast<double>(GROUP_SPILL_MAX_SUBPARTITIONS))));
    if (wanted > 1.0) {
      const double capped = std::min(wanted, static_cast<double>(most));
      shape.subpartitions = std::min(most, std::bit_ceil(static_cast<uint64_t>(std::ceil(capped))));
    }
  }
  const uint64_t partitions = GROUP_SPILL_PARTITIONS * shape.subpartitions;
  // A partition's share of the rows, with room for the hash's unevenness.
  const double per_regroup = SPILL_PARTITION_SKEW * held / static_cast<double>(partitions) + block_bytes;
  const double fitting = std::floor(allowance / per_regroup);
  shape.regroupers = std::clamp<uint64_t>(fitting >= 1.0 ? static_cast<uint64_t>(std::min(fitting, 1e9)) : 1, 1,
                                          std::min(workers, partitions));
  const double buffered_rows = std::floor(allowance / static_cast<double>(workers * partitions * row_bytes));
  shape.flush_rows = std::clamp<uint64_t>(static_cast<uint64_t>(std::min(buffered_rows, 1e9)), SPILL_MIN_FLUSH_ROWS,
                                          std::max(SPILL_MIN_FLUSH_ROWS, GROUP_SPILL_FLUSH_ROWS / shape.subpartitions));
  return shape;
}

// Puts one partition's groups, regrouped sub-partition by sub-partition, back in the order of their
// first rows among the partition's rows: `sub_order` lists, worker by worker, the sub-partition of
// each of them, and a sub-partition's groups are in the order of their first rows within it.
Result<std::vector<CellRef>> merge_subpartitions(uint64_t partition, uint64_t subpartitions,
                                                 std::span<const BlockVector<uint8_t>* const> sub_order,
                                                 std::vector<std::vector<CellRef>>& grouped,
                                                 std::vector<BlockVector<uint64_t>>& first_rows,
                                                 std::span<const Kind> output_kinds) {
  std::vector<uint64_t> offsets(subpartitions, 0);
  uint64_t total = 0;
  for (uint64_t sub = 0; sub < subpartitions; ++sub) {
    offsets[sub] = total;
    total += first_rows[partition + sub * GROUP_SPILL_PARTITIONS].size();
  }
  if (total == 0) return std::vector<CellRef>{};
  std::vector<uint64_t> next(subpartitions, 0);
  std::vector<uint64_t> seen(subpartitions, 0);
  BlockVector<uint64_t> order;
  order.reserve(total);
  for (const BlockVector<uint8_t>* worker_order : sub_order) {
    for (const uint8_t sub : *worker_order) {
      const BlockVector<uint64_t>& firsts = first_rows[partition + sub * GROUP_SPILL_PARTITIONS];
      const uint64_t row = seen[sub]++;
      if (next[sub] < firsts.size() && firsts[next[sub]] == row) order.push_back(offsets[sub] + next[sub]++);
    }
  }
  if (order.size() != total) stop_assert_eq(order.size(), total);
  std::vector<CellRef> merged;
  for (size_t column = 0; column < output_kinds.size(); ++column) {
    std::vector<CellRef> pieces;
    for (uint64_t sub = 0; sub < subpartitions; ++sub) {
      const std::vector<CellRef>& part = grouped[partition + sub * GROUP_SPILL_PARTITIONS];
      if (!part.empty()) pieces.push_back(part[column]);
    }
    const CellRef joined = concat_columns(output_kinds[column], pieces);
    KernelResult<CellRef> taken = take_rows(joined.get(), std::span<const uint64_t>(order.data(), order.size()));
    if (!taken) return EngineError(taken.error());
    merged.push_back(std::move(taken).value());
  }
  for (uint64_t sub = 0; sub < subpartitions; ++sub) {
    grouped[partition + sub * GROUP_SPILL_PARTITIONS].clear();
    first_rows[partition + sub * GROUP_SPILL_PARTITIONS] = BlockVector<uint64_t>();
  }
  return merged;
}

}  // namespace

Result<std::vector<CellRef>> group_by_spill_in(const std::string& directory, std::span<const CellRef> input,
                                               std::span<const KeySpec> keys, std::span<const AggSpec> aggs,
                                               std::span<const Kind> key_kinds, std::span<const Kind> agg_input_kinds,
                                               uint64_t group_limit, uint64_t expected_groups, QueryContext& context) {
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
  // partitions of its own (worker w's partition p is run w * partitions + p), so that reading a
  // partition's runs in worker order gives its rows in input order.
  const uint64_t workers = rows >= PARALLEL_ROW_THRESHOLD ? std::max<uint64_t>(1, std::min(effective_worker_count(), chunks)) : 1;
  const uint64_t budget = memory_budget();
  SpillShape shape = spill_shape(rows, expected_groups, aggs.size(), columns, group_limit, budget, workers);
  // The sub-partition of every row, a byte each, is held until the merge, and beside the groups'
  // columns, a word a value with its validity byte, the first row of each group; when that does not
  // fit the budget, the partitions stay whole, as the groups then fit without their first rows.
  StateCharge order_charge;
  if (shape.subpartitions > 1) {
    const uint64_t group_bytes_to_merge = sizeof(uint64_t) + (keys.size() + aggs.size()) * (sizeof(uint64_t) + 1);
    const uint64_t to_merge = rows + std::min(expected_groups, rows) * group_bytes_to_merge;
    const uint64_t charged = runtime().charged_bytes.load(std::memory_order_relaxed);
    if (to_merge < SPILL_CHARGE_FLOOR || charged + to_merge <= budget) {
      static_cast<void>(charge_spill_state(order_charge, rows, false));
    } else {
      shape = spill_shape(rows, 0, aggs.size(), columns, group_limit, budget, workers);
    }
  }
  const uint64_t subpartitions = shape.subpartitions;
  const uint64_t partitions = GROUP_SPILL_PARTITIONS * subpartitions;
  const uint64_t flush_rows = shape.flush_rows;
  std::vector<std::vector<GroupSpillPartition>> scattered(workers);
  for (uint64_t worker = 0; worker < workers; ++worker) {
    for (uint64_t index = 0; index < partitions; ++index) {
      scattered[worker].push_back(new_spill_partition(spill_run_path(directory, worker * partitions + index), columns));
      scattered[worker].back().flush_rows = flush_rows;
    }
  }
  std::vector<std::vector<BlockVector<uint8_t>>> sub_order(workers, std::vector<BlockVector<uint8_t>>(GROUP_SPILL_PARTITIONS));

  // Scan: every row to its partition, raw key values and aggregate inputs. The partitions' buffers
  // are charged while it runs, so that other states see them; they are never refused, being what
  // the shape cut them to, at the fewest rows a write is worth.
  StateCharge buffer_charge;
  buffer_charge.set(workers * partitions * flush_rows * spill_row_bytes(columns.kinds));
  Result<void> scanned = run_spill_tasks(workers, [&](uint64_t worker) {
    return scatter_chunks(leaves, chunks * worker / workers, chunks * (worker + 1) / workers, keys, aggs, *value_map,
                          columns, scattered[worker], sub_order[worker], context);
  });
  if (!scanned) return std::move(scanned).error();
  // Every flush leaves a fresh builder with its block set aside: none is needed past the scan.
  for (std::vector<GroupSpillPartition>& worker_partitions : scattered) {
    for (GroupSpillPartition& partition : worker_partitions) std::vector<ColumnBuilder>().swap(partition.builders);
  }
  buffer_charge.set(0);
  // The buffers the scan wrote and freed, interleaved with what stays, would otherwise stay with the
  // workers and the C heap while the regroups build their groups beside them.
  release_worker_block_caches();

  // Regroup: the partitions claimed by the workers, each held to its share of the group limit; one
  // that outgrows its share is grouped again afterwards, alone, under the whole limit. What each
  // regroup holds while it runs, and the groups regrouped so far, are charged against the budget.
  const uint64_t outputs = keys.size() + aggs.size();
  std::vector<std::vector<CellRef>> grouped(partitions);
  std::vector<BlockVector<uint64_t>> first_rows(partitions);
  std::vector<uint8_t> over_share(partitions, 0);
  const uint64_t block_bytes = BLOCK_LANES * regroup_row_bytes(keys.size(), value_map->kinds.size());
  const uint64_t group_bytes = regroup_group_bytes(keys.size(), aggs.size());
  // A partition's even share of the estimated groups: the hash spreads keys evenly, and a partition
  // that makes more grows its state from there.
  const uint64_t partition_groups = (expected_groups + partitions - 1) / partitions;
  std::mutex output_lock;  // guards output_bytes and output_charge
  uint64_t output_bytes = 0;
  StateCharge output_charge;
  auto regroup = [&](uint64_t partition, uint64_t limit) -> Result<void> {
    std::vector<std::vector<CellRef>> runs;
    for (uint64_t worker = 0; worker < workers; ++worker) {
      const GroupSpillPartition& part = scattered[worker][partition];
      if (!part.written) continue;
      Result<std::vector<CellRef>> run = read_spill_run(part.run_path, columns);
      if (!run) return std::move(run).error();
      if (!run->empty() && (*run)[0]->lanes != 0) runs.push_back(std::move(run).value());
    }
    if (runs.empty()) return {};
    uint64_t run_bytes = 0;
    for (const std::vector<CellRef>& run : runs) run_bytes += columns_bytes(run);
    StateCharge working;
    RegroupCharge charge{working, run_bytes + block_bytes, group_bytes};
    Result<bool> fits = regroup_partition(runs, keys.size(), aggs, agg_input_kinds, *value_map, key_kinds, limit,
                                          partition_groups, context, charge, grouped[partition], first_rows[partition]);
    runs.clear();
    if (!fits) return std::move(fits).error();
    if (!*fits) {
      over_share[partition] = 1;
      return {};
    }
    // The first rows stay only for the merge of sub-partitions. Assigned a new vector, not cleared,
    // so that their block goes back (a cleared vector keeps its capacity).
    if (subpartitions == 1) first_rows[partition] = BlockVector<uint64_t>();
    const uint64_t bytes = columns_bytes(grouped[partition]) + first_rows[partition].capacity() * sizeof(uint64_t);
    const std::lock_guard<std::mutex> hold(output_lock);
    output_bytes += bytes;
    if (!charge_spill_state(output_charge, output_bytes, false)) {
      // The partition's groups go: it may be regrouped again alone.
      output_bytes -= bytes;
      static_cast<void>(charge_spill_state(output_charge, output_bytes, false));
      return EngineError::memory();
    }
    return {};
  };
  const uint64_t regroupers = shape.regroupers;
  const uint64_t share = std::max<uint64_t>(1, group_limit / regroupers);
  std::atomic<uint64_t> next_partition{0};
  // A partition whose regroup passes the budget beside the other regroups' is regrouped again once
  // they are done, alone, as on one worker.
  std::vector<uint8_t> retry_alone(partitions, 0);
  Result<void> regrouped = run_spill_tasks(regroupers, [&](uint64_t) -> Result<void> {
    for (uint64_t partition = next_partition.fetch_add(1); partition < partitions;
         partition = next_partition.fetch_add(1)) {
      Result<void> done = regroup(partition, share);
      if (!done && regroupers > 1 && done.error().variant() == EngineError::Variant::Memory) {
        retry_alone[partition] = 1;
        continue;
      }
      if (!done) return done;
    }
    return {};
  });
  if (!regrouped) return std::move(regrouped).error();
  for (uint64_t partition = 0; partition < partitions; ++partition) {
    if (!retry_alone[partition]) continue;
    grouped[partition] = std::vector<CellRef>();
    first_rows[partition] = BlockVector<uint64_t>();
    Result<void> done = regroup(partition, share);
    if (!done) return std::move(done).error();
  }
  for (uint64_t partition = 0; partition < partitions; ++partition) {
    if (!over_share[partition]) continue;
    if (share == group_limit) return EngineError::memory();
    over_share[partition] = 0;
    Result<void> done = regroup(partition, group_limit);
    if (!done) return std::move(done).error();
    if (over_share[partition]) return EngineError::memory();
  }

  // Sub-partitions go back into their partitions, several partitions at once, each copy of a
  // partition's groups charged while it is made.
  std::vector<Kind> output_kinds(key_kinds.begin(), key_kinds.end());
  for (const AggSpec& agg : aggs) output_kinds.push_back(agg.kind);
  if (subpartitions > 1) {
    std::vector<std::vector<CellRef>> merged(GROUP_SPILL_PARTITIONS);
    std::atomic<uint64_t> next_merge{0};
    Result<void> merging = run_spill_tasks(std::min<uint64_t>(workers, GROUP_SPILL_PARTITIONS), [&](uint64_t) -> Result<void> {
      for (uint64_t partition = next_merge.fetch_add(1); partition < GROUP_SPILL_PARTITIONS;
           partition = next_merge.fetch_add(1)) {
        std::vector<const BlockVector<uint8_t>*> order;
        for (uint64_t worker = 0; worker < workers; ++worker) order.push_back(&sub_order[worker][partition]);
        uint64_t copy_bytes = 0;
        for (uint64_t sub = 0; sub < subpartitions; ++sub) {
          copy_bytes += columns_bytes(grouped[partition + sub * GROUP_SPILL_PARTITIONS]) +
                        first_rows[partition + sub * GROUP_SPILL_PARTITIONS].capacity() * sizeof(uint64_t);
        }
        StateCharge copy;
        if (!charge_spill_state(copy, copy_bytes, false)) return EngineError::memory();
        Result<std::vector<CellRef>> done =
            merge_subpartitions(partition, subpartitions, order, grouped, first_rows, output_kinds);
        if (!done) return std::move(done).error();
        merged[partition] = std::move(done).value();
      }
      return {};
    });
    if (!merging) return std::move(merging).error();
    grouped = std::move(merged);
  }
  std::vector<std::vector<CellRef>> pieces(outputs);
  for (const std::vector<CellRef>& part : grouped) {
    for (size_t column = 0; column < part.size(); ++column) pieces[column].push_back(part[column]);
  }
  std::vector<CellRef> result;
  for (size_t column = 0; column < outputs; ++column) result.push_back(concat_columns(output_kinds[column], pieces[column]));
  return result;
}

Result<std::vector<CellRef>> group_by_spill(std::span<const CellRef> input, std::span<const KeySpec> keys,
                                            std::span<const AggSpec> aggs, std::span<const Kind> key_kinds,
                                            std::span<const Kind> agg_input_kinds, uint64_t group_limit,
                                            uint64_t expected_groups, QueryContext& context) {
  Result<std::string> path = spill_file_path(GROUP_SPILL_TAG);
  if (!path) return std::move(path).error();
  const SpillDir directory(std::move(path).value());
  Result<std::vector<CellRef>> grouped = group_by_spill_in(directory.path(), input, keys, aggs, key_kinds,
                                                           agg_input_kinds, group_limit, expected_groups, context);
  // The regroups' freed maps and runs would otherwise stay with the workers and the C heap until
  // their next query.
  if (!grouped && grouped.error().variant() == EngineError::Variant::Memory) release_worker_block_caches();
  return grouped;
}

}  // namespace tarvik
