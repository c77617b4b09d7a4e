/*
 * Groups large runs by first scattering their rows into partitions by key hash and then grouping
 * each partition by itself. Equal keys have equal hashes and so meet in one partition, which means
 * no group spans two of them and partitions need no merge with each other. Within a partition,
 * keys, hashes, row numbers and input buffers are parallel lists, and both builds depend on that
 * alignment. One build fills accumulators and appends to a shared group list; the other fills a
 * row table and emits finished columns. Both empty the pieces they are given.
 */
#include "exec/group_radix.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "exec/vm.h"
#include "flatten.h"

namespace tarvik {

namespace {

// The most groups a radix partition's map is sized for before its first row.
constexpr uint64_t RADIX_MAP_RESERVE = 4096;
constexpr std::string_view AGG_INPUT_KIND_FIXED = "aggregate input kind is fixed";
// Group numbers are 32-bit: a group past them is more than any budget holds.

// One block's flattened aggregate input.
AggInputBuffer flatten_agg_input(const Cell* column, Kind input_kind) {
  // The tag comes from the same function that made the partitions' buffers, so a block's values
  // always have the type they will be appended to. Kinds other than Float and Bool are flattened
  // as 64-bit integers.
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

// Appends every row of a block's input to the buffer of its radix partition (`parts[row]`), one
// loop per value type.
void append_input_rows(std::vector<RadixPartition>& partitions, uint64_t agg, const AggInputBuffer& from,
                       std::span<const uint8_t> parts) {
  // One length check per block stands in for a check per row in the loop below. An empty block
  // passes it, so parts.size() - 1 is not computed for zero.
  if (from.validity.size() < parts.size()) stop_index_out_of_bounds(parts.size() - 1, from.validity.size());
  std::visit(
      [&](const auto& values) {
        using Values = std::remove_cvref_t<decltype(values)>;
        if (values.size() < parts.size()) stop_index_out_of_bounds(parts.size() - 1, values.size());
        // The target buffers are looked up once per block. The pointers stay good during the
        // appends because only the buffers' contents grow, not the lists that hold the buffers.
        std::array<Values*, GROUP_PARTITIONS> into{};
        std::array<BlockVector<uint8_t>*, GROUP_PARTITIONS> validity{};
        for (uint64_t partition = 0; partition < GROUP_PARTITIONS; ++partition) {
          AggInputBuffer& buffer = partitions[partition].inputs[agg];
          if (buffer.tag() != from.tag()) stop_unreachable(AGG_INPUT_KIND_FIXED);
          into[partition] = &std::get<Values>(buffer.values);
          validity[partition] = &buffer.validity;
        }
        for (uint64_t row = 0; row < parts.size(); ++row) {
          // A null row's value is appended as well, so that position i of the values, the validity
          // and the partition's keys all mean the same row.
          into[parts[row]]->push_back(values[row]);
          validity[parts[row]]->push_back(from.validity[row]);
        }
      },
      from.values);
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
        // Only rows with validity 1 reach the accumulator; a null leaves its group as it was. Any
        // nonzero byte counts as true.
        if (input.validity[row] == 1) acc_update(table.at(ids[row], agg), Val::of_bool(values[row] != 0));
      }
      return;
    }
  }
}

// Counts finished row-table builds across threads. Relaxed order is enough, as no other data is
// read on the strength of it.
std::atomic<uint64_t> row_table_builds{0};

// Applies the present values of a partition's buffer to slot `slot` of the rows' groups.
void fold_input_rows(RowTable& table, uint64_t slot, std::span<const uint64_t> handles, const AggInputBuffer& input) {
  if (input.validity.size() < handles.size()) stop_index_out_of_bounds(handles.size() - 1, input.validity.size());
  std::visit(
      [&](const auto& values) {
        using Value = typename std::remove_cvref_t<decltype(values)>::value_type;
        if (values.size() < handles.size()) stop_index_out_of_bounds(handles.size() - 1, values.size());
        for (uint64_t row = 0; row < handles.size(); ++row) {
          // A null skips the update, not the group: the handle already names a row of the table,
          // so a group with nothing but nulls still appears in the result.
          if (input.validity[row] != 1) continue;
          if constexpr (std::is_same_v<Value, double>) {
            rowtable_update_f64(table, handles[row], slot, values[row]);
          } else if constexpr (std::is_same_v<Value, uint8_t>) {
            rowtable_update_bool(table, handles[row], slot, values[row]);
          } else {
            rowtable_update_i64(table, handles[row], slot, values[row]);
          }
        }
      },
      input.values);
}

}  // namespace

uint64_t radix_row_table_builds() noexcept { return row_table_builds.load(std::memory_order_relaxed); }

// Fixes the value type from the declared input kind, before any block is read; temporal kinds
// share the 64-bit integer buffer with Int.
AggInputBuffer new_agg_input_buffer(Kind input_kind) {
  if (input_kind == Kind::Float) return AggInputBuffer{BlockVector<double>{}, {}};
  if (input_kind == Kind::Bool) return AggInputBuffer{BlockVector<uint8_t>{}, {}};
  return AggInputBuffer{BlockVector<int64_t>{}, {}};
}

KernelResult<SerialGroups> group_by_serial_uncapped(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                                    std::span<const AggSpec> aggs,
                                                    std::span<const Kind> agg_input_kinds, uint64_t row_base,
                                                    QueryContext& context) {
  // UINT64_MAX as the group limit can't be reached, which is why an OverBudget outcome is treated
  // as impossible below.
  KernelResult<SerialOutcome> outcome =
      group_by_serial(leaves, keys, aggs, agg_input_kinds, UINT64_MAX, row_base, context);
  if (!outcome) return std::move(outcome).error();
  if (std::holds_alternative<OverBudget>(*outcome)) stop_unreachable(UNCAPPED_NEVER_BAILS);
  return std::get<SerialGroups>(std::move(*outcome));
}

// Computes keys and aggregate inputs one block at a time and copies each row to the partition its
// key hash selects. With `record_rows` off the partitions carry no row numbers, which suits
// build_radix_partition_rows but not build_radix_partition, since that one counts its rows by
// them.
KernelResult<std::vector<RadixPartition>> scatter_radix_run(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                                           std::span<const AggSpec> aggs,
                                                           std::span<const Kind> agg_input_kinds, uint64_t row_base,
                                                           QueryContext& context, bool record_rows) {
  const uint64_t width = keys.size();
  // The per-row key buffer below has room for two values, so a wider key must not get past here.
  if (width != 1 && width != 2) stop_assert_eq(width, 2);
  if (agg_input_kinds.size() < aggs.size()) stop_assert_eq(agg_input_kinds.size(), aggs.size());
  const uint64_t inputs = aggs.size();
  // This map is never filled; it only lends its hash function. build_radix_partition looks keys up
  // by the hashes stored here, in a map built with the same arguments.
  const GroupKeyMap hasher(width, false);
  reset_thread_vm();
  std::vector<RadixPartition> partitions(GROUP_PARTITIONS);
  for (RadixPartition& partition : partitions) {
    // Every partition gets a buffer per aggregate, even if no row will land in it, because
    // append_input_rows takes the address of all of them.
    for (uint64_t agg = 0; agg < inputs; ++agg) partition.inputs.push_back(new_agg_input_buffer(agg_input_kinds[agg]));
  }
  const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
  // Each partition sized for a quarter more than an even share of the run's rows, so that the
  // appends below seldom move what they hold.
  uint64_t run_rows = 0;
  // The first list is enough to count the run, as every list holds the same rows.
  for (uint64_t block = 0; block < blocks; ++block) run_rows += leaves[0][block]->lanes;
  // For 640,000 rows in 64 partitions this is 10,000 + 2,500 + 16 = 12,516. The 16 gives tiny runs
  // some room: 100 rows reserve 1 + 0 + 16 = 17. It is an estimate, and a skewed partition simply
  // grows past it.
  const uint64_t expected = run_rows / GROUP_PARTITIONS + run_rows / (4 * GROUP_PARTITIONS) + 16;
  for (RadixPartition& partition : partitions) {
    partition.keys.reserve(expected * width);
    if (record_rows) partition.rows.reserve(expected);
    partition.hashes.reserve(expected);
    for (AggInputBuffer& input : partition.inputs) {
      std::visit([&](auto& values) { values.reserve(expected); }, input.values);
      input.validity.reserve(expected);
    }
  }
  std::vector<CellRef> block_columns(leaves.size());
  std::vector<CellRef> key_columns(width);
  std::vector<AggInputBuffer> block_inputs(inputs);
  BlockVector<uint8_t> parts;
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
      // Inputs are computed for the whole block before any of its rows is scattered, so a failing
      // program never leaves keys without their values.
      KernelResult<CellRef> column = run_program(aggs[agg].input, block_columns, lanes);
      if (!column) return std::move(column).error();
      block_inputs[agg] = flatten_agg_input(column->get(), agg_input_kinds[agg]);
    }
    parts.resize(lanes);
    // Row numbers count across the whole input: with row_base 1000 and earlier blocks of 300 and
    // 200 rows, row 7 of this block is 1507.
    const uint64_t first_row = row_base + earlier_rows;
    for (uint64_t row = 0; row < lanes; ++row) {
      for (uint64_t key = 0; key < width; ++key) row_key[key] = key_values[key][row];
      const std::span<const KeyValue> key(row_key, width);
      const uint64_t hash = hasher.hash(key);
      const uint64_t part = radix_partition_of(hash);
      // Remembered per row so that the aggregate inputs can follow the keys later; a partition
      // number below 64 fits a byte.
      parts[row] = static_cast<uint8_t>(part);
      RadixPartition& partition = partitions[part];
      // Keys lie flat, `width` values per row, so row r of a partition starts at r x width.
      partition.keys.insert(partition.keys.end(), key.begin(), key.end());
      if (record_rows) partition.rows.push_back(first_row + row);
      partition.hashes.push_back(hash);
    }
    // Inputs are scattered column by column, in the same row order as the keys above, which is
    // what keeps the lists of each partition aligned.
    for (uint64_t agg = 0; agg < inputs; ++agg) append_input_rows(partitions, agg, block_inputs[agg], parts);
    context.rows_out.fetch_add(lanes, std::memory_order_relaxed);
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
    earlier_rows += lanes;
  }
  return partitions;
}

// Groups one radix partition, given as the pieces that one or more runs scattered into it, and
// appends its groups after those already in `groups`. One map serves all pieces, so a key found in
// several runs becomes one group, with its first row taken from the earliest piece in the span.
void build_radix_partition(std::span<RadixPartition> pieces, uint64_t key_count, std::span<const AggSpec> aggs,
                           std::span<const Kind> agg_input_kinds, SerialGroups& groups) {
  uint64_t rows = 0;
  for (const RadixPartition& piece : pieces) rows += piece.rows.size();
  if (rows == 0) return;
  // Sized for a few thousand groups at first: a radix partition holds a 64th of the distinct keys,
  // and the map grows from its stored hashes without touching a key.
  GroupKeyMap map(key_count, false);
  map.reserve(std::min<uint64_t>(rows, RADIX_MAP_RESERVE));
  BlockVector<uint32_t> ids;
  // The map numbers its groups from 0 for each partition, and the base shifts them into the shared
  // list: after 500 earlier groups, local group 3 is group 503.
  const uint64_t base = groups.groups;
  for (RadixPartition& piece : pieces) {
    const uint64_t piece_rows = piece.rows.size();
    ids.resize(piece_rows);
    for (uint64_t row = 0; row < piece_rows; ++row) {
      // With two keys, row 5 reads values 10 and 11.
      const std::span<const KeyValue> key(piece.keys.data() + row * key_count, key_count);
      const uint64_t hash = piece.hashes[row];
      std::optional<uint64_t> local = map.find(key, hash);
      if (!local) {
        // Checked before the insert, against groups of earlier partitions as well, so the cast to
        // 32 bits below can't lose anything.
        if (base + map.size() >= GROUP_COUNT_MAX) stop_memory_budget();
        // First row, accumulators and map entry are added together, so that a group's number is
        // also its position in each list.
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
    // Frees the piece's buffers as soon as they are folded, so memory falls as the build advances;
    // the caller gets the piece back empty.
    piece = RadixPartition{};
  }
}

// Groups one radix partition in a row table and returns finished columns. The keys live in the
// table's rows, so no first row has to be looked up afterwards.
std::vector<CellRef> build_radix_partition_rows(std::span<RadixPartition> pieces, const AccRowLayout& layout,
                                                uint64_t key_count, std::span<const AggSpec> aggs) {
  const uint64_t key_width = key_count * sizeof(KeyValue);
  if (layout.key_width != key_width) stop_assert_eq(layout.key_width, key_width);
  uint64_t rows = 0;
  // Counted by hashes, as the row numbers may not have been recorded.
  for (const RadixPartition& piece : pieces) rows += piece.hashes.size();
  // Sized for every row being a group of its own, so that the index never grows.
  RowTable table = rowtable_with_capacity(layout, rows);
  BlockVector<uint64_t> hashes;
  BlockVector<uint64_t> handles;
  for (RadixPartition& piece : pieces) {
    const uint64_t piece_rows = piece.hashes.size();
    if (piece.keys.size() != piece_rows * key_count) stop_assert_eq(piece.keys.size(), piece_rows * key_count);
    hashes.resize(piece_rows);
    handles.resize(piece_rows);
    // Mixes the top 31 bits into the low ones, so low bits also vary with the high part: a hash
    // with only bit 40 set gains bit 7. Every piece gets the same treatment, so equal keys still
    // have equal hashes.
    for (uint64_t row = 0; row < piece_rows; ++row) hashes[row] = piece.hashes[row] ^ (piece.hashes[row] >> 33);
    // The key values of a row, payload word then tag word per key, are its key bytes.
    const std::span<const uint8_t> key_bytes(reinterpret_cast<const uint8_t*>(piece.keys.data()),
                                             piece.keys.size() * sizeof(KeyValue));
    // Each row's handle names its group's row in the table, new or existing, and the folds below
    // go through these handles.
    rowtable_find_or_insert_batch(table, hashes, key_bytes, handles);
    for (uint64_t agg = 0; agg < aggs.size() && agg < piece.inputs.size(); ++agg) {
      fold_input_rows(table, agg, handles, piece.inputs[agg]);
    }
    piece = RadixPartition{};
  }
  row_table_builds.fetch_add(1, std::memory_order_relaxed);
  // Keys come first and aggregates after them, the column order of the result.
  std::vector<CellRef> columns = rowtable_emit_keys(table);
  for (CellRef& column : rowtable_emit_aggs(table, aggs)) columns.push_back(std::move(column));
  return columns;
}

KernelResult<SerialGroups> group_by_radix(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                          std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                          uint64_t row_base, QueryContext& context) {
  // scatter_radix_run stops on any other key count, so these runs, zero keys included, are sent to
  // the serial route.
  if (keys.size() != 1 && keys.size() != 2) {
    return group_by_serial_uncapped(leaves, keys, aggs, agg_input_kinds, row_base, context);
  }
  KernelResult<std::vector<RadixPartition>> partitions =
      scatter_radix_run(leaves, keys, aggs, agg_input_kinds, row_base, context);
  if (!partitions) return std::move(partitions).error();
  SerialGroups groups{{}, AccTable{{}, aggs.size()}, 0, {}};
  for (RadixPartition& partition : *partitions) {
    // Cancellation is looked at between partitions, not within one, so a cancelled query still
    // finishes the partition in hand.
    if (context.cancelled()) return KernelError::cancelled();
    build_radix_partition(std::span<RadixPartition>(&partition, 1), keys.size(), aggs, agg_input_kinds, groups);
  }
  return groups;
}

}  // namespace tarvik
