#include "exec/group_radix.h"

#include <algorithm>

#include "exec/vm.h"
#include "flatten.h"

namespace tarvik {

namespace {

constexpr std::string_view AGG_INPUT_KIND_FIXED = "aggregate input kind is fixed";
// Group numbers are 32-bit: a group past them is more than any budget holds.
constexpr const char* MEMORY_BUDGET_EXHAUSTED = "memory budget exhausted";

// One block's flattened aggregate input.
AggInputBuffer flatten_agg_input(const Cell* column, Kind input_kind) {
  switch (new_agg_input_buffer(input_kind).tag()) {
    case AggInputBuffer::Tag::Float: {
      FlatFloats flat = flatten_vector_floats(column);
      return AggInputBuffer{std::move(flat.values), std::move(flat.validity)};
    }
    case AggInputBuffer::Tag::Bool: {
      FlatBools flat = flatten_vector_bools(column);
      return AggInputBuffer{std::move(flat.values), std::move(flat.validity)};
    }
    case AggInputBuffer::Tag::Int:
      break;
  }
  FlatInts flat = flatten_vector_ints(column);
  return AggInputBuffer{std::move(flat.values), std::move(flat.validity)};
}

// Appends row `row` of a block's input to a partition's buffer of the same variant.
void append_input_row(AggInputBuffer& into, const AggInputBuffer& from, uint64_t row) {
  if (into.tag() != from.tag()) stop_unreachable(AGG_INPUT_KIND_FIXED);
  if (row >= from.validity.size()) stop_index_out_of_bounds(row, from.validity.size());
  std::visit(
      [&](auto& values) {
        using Values = std::remove_reference_t<decltype(values)>;
        values.push_back(std::get<Values>(from.values)[row]);
      },
      into.values);
  into.validity.push_back(from.validity[row]);
}

// Folds a partition's buffer into aggregate `agg` of the rows' groups.
void fold_input_buffer(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, const AggInputBuffer& input) {
  switch (input.tag()) {
    case AggInputBuffer::Tag::Int:
      fold_i64_column(table, agg, ids, std::get<0>(input.values), input.validity);
      return;
    case AggInputBuffer::Tag::Float:
      fold_f64_column(table, agg, ids, std::get<1>(input.values), input.validity);
      return;
    case AggInputBuffer::Tag::Bool: {
      const BlockVector<uint8_t>& values = std::get<2>(input.values);
      for (uint64_t row = 0; row < values.size(); ++row) {
        if (input.validity[row] == 1) acc_update(table.at(ids[row], agg), Val::of_bool(values[row] != 0));
      }
      return;
    }
  }
}

}  // namespace

AggInputBuffer new_agg_input_buffer(Kind input_kind) {
  if (input_kind == Kind::Float) return AggInputBuffer{BlockVector<double>{}, {}};
  if (input_kind == Kind::Bool) return AggInputBuffer{BlockVector<uint8_t>{}, {}};
  return AggInputBuffer{BlockVector<int64_t>{}, {}};
}

KernelResult<SerialGroups> group_by_serial_uncapped(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                                    std::span<const AggSpec> aggs,
                                                    std::span<const Kind> agg_input_kinds, uint64_t row_base,
                                                    QueryContext& context) {
  KernelResult<SerialOutcome> outcome =
      group_by_serial(leaves, keys, aggs, agg_input_kinds, UINT64_MAX, row_base, context);
  if (!outcome) return std::move(outcome).error();
  if (std::holds_alternative<OverBudget>(*outcome)) stop_unreachable(UNCAPPED_NEVER_BAILS);
  return std::get<SerialGroups>(std::move(*outcome));
}

KernelResult<std::vector<RadixPartition>> scatter_radix_run(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                                           std::span<const AggSpec> aggs,
                                                           std::span<const Kind> agg_input_kinds, uint64_t row_base,
                                                           QueryContext& context) {
  const uint64_t width = keys.size();
  if (width != 1 && width != 2) stop_assert_eq(width, 2);
  if (agg_input_kinds.size() < aggs.size()) stop_assert_eq(agg_input_kinds.size(), aggs.size());
  const uint64_t inputs = aggs.size();
  const GroupKeyMap hasher(width, false);
  reset_thread_vm();
  std::vector<RadixPartition> partitions(GROUP_PARTITIONS);
  for (RadixPartition& partition : partitions) {
    for (uint64_t agg = 0; agg < inputs; ++agg) partition.inputs.push_back(new_agg_input_buffer(agg_input_kinds[agg]));
  }
  const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
  std::vector<CellRef> block_columns(leaves.size());
  std::vector<CellRef> key_columns(width);
  std::vector<AggInputBuffer> block_inputs(inputs);
  KeyValue row_key[2];
  uint64_t earlier_rows = 0;
  for (uint64_t block = 0; block < blocks; ++block) {
    KernelResult<uint64_t> taken = take_key_block(leaves, block, keys, block_columns, key_columns, context);
    if (!taken) return std::move(taken).error();
    const uint64_t lanes = *taken;
    if (lanes == 0) continue;
    const std::vector<KeyValueList> key_values = encode_key_columns_in_vm(key_columns);
    for (uint64_t key = 0; key < width; ++key) {
      if (key_values[key].size() < lanes) stop_index_out_of_bounds(lanes - 1, key_values[key].size());
    }
    for (uint64_t agg = 0; agg < inputs; ++agg) {
      KernelResult<CellRef> column = run_program(aggs[agg].input, block_columns, lanes);
      if (!column) return std::move(column).error();
      block_inputs[agg] = flatten_agg_input(column->get(), agg_input_kinds[agg]);
    }
    for (uint64_t row = 0; row < lanes; ++row) {
      for (uint64_t key = 0; key < width; ++key) row_key[key] = key_values[key][row];
      const std::span<const KeyValue> key(row_key, width);
      const uint64_t hash = hasher.hash(key);
      RadixPartition& partition = partitions[radix_partition_of(hash)];
      partition.keys.insert(partition.keys.end(), key.begin(), key.end());
      partition.rows.push_back(row_base + earlier_rows + row);
      partition.hashes.push_back(hash);
      for (uint64_t agg = 0; agg < inputs; ++agg) append_input_row(partition.inputs[agg], block_inputs[agg], row);
    }
    context.rows_out.fetch_add(lanes, std::memory_order_relaxed);
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
    earlier_rows += lanes;
  }
  return partitions;
}

void build_radix_partition(std::span<RadixPartition> pieces, uint64_t key_count, std::span<const AggSpec> aggs,
                           std::span<const Kind> agg_input_kinds, SerialGroups& groups) {
  uint64_t rows = 0;
  for (const RadixPartition& piece : pieces) rows += piece.rows.size();
  if (rows == 0) return;
  GroupKeyMap map(key_count, false);
  map.reserve(rows);
  BlockVector<uint32_t> ids;
  const uint64_t base = groups.groups;
  for (RadixPartition& piece : pieces) {
    const uint64_t piece_rows = piece.rows.size();
    ids.resize(piece_rows);
    for (uint64_t row = 0; row < piece_rows; ++row) {
      const std::span<const KeyValue> key(piece.keys.data() + row * key_count, key_count);
      const uint64_t hash = piece.hashes[row];
      std::optional<uint64_t> local = map.find(key, hash);
      if (!local) {
        if (base + map.size() >= GROUP_COUNT_MAX) stop(MEMORY_BUDGET_EXHAUSTED);
        groups.first_rows.push_back(piece.rows[row]);
        for (uint64_t agg = 0; agg < aggs.size(); ++agg) groups.table.accs.push_back(Acc::make(aggs[agg], agg_input_kinds[agg]));
        local = map.insert(key, hash);
      }
      ids[row] = static_cast<uint32_t>(base + *local);
    }
    groups.groups = base + map.size();
    for (uint64_t agg = 0; agg < aggs.size() && agg < piece.inputs.size(); ++agg) {
      fold_input_buffer(groups.table, agg, std::span<const uint32_t>(ids).first(piece_rows), piece.inputs[agg]);
    }
    piece = RadixPartition{};
  }
}

KernelResult<SerialGroups> group_by_radix(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                          std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                          uint64_t row_base, QueryContext& context) {
  if (keys.size() != 1 && keys.size() != 2) {
    return group_by_serial_uncapped(leaves, keys, aggs, agg_input_kinds, row_base, context);
  }
  KernelResult<std::vector<RadixPartition>> partitions =
      scatter_radix_run(leaves, keys, aggs, agg_input_kinds, row_base, context);
  if (!partitions) return std::move(partitions).error();
  SerialGroups groups{{}, AccTable{{}, aggs.size()}, 0};
  for (RadixPartition& partition : *partitions) {
    if (context.cancelled()) return KernelError::cancelled();
    build_radix_partition(std::span<RadixPartition>(&partition, 1), keys.size(), aggs, agg_input_kinds, groups);
  }
  return groups;
}

}  // namespace tarvik
