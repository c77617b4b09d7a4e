#include "pipeline/sinks/group_vec_part.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <utility>

#include "exec/parallel.h"
#include "grow.h"
#include "pipeline/eval.h"
#include "pipeline/sinks/group.h"
#include "pool.h"

namespace tarvik {

// --- Plan and state ------------------------------------------------------------------------------

GroupVecPartPlan make_group_vec_part_plan(std::vector<Program> keys, std::vector<AggSpec> aggs,
                                          std::vector<Kind> key_kinds, std::vector<Kind> input_kinds,
                                          std::vector<AggKernel> kernels, uint64_t partition_count,
                                          OpCounters& counters) {
  GroupVecPartPlan plan;
  plan.op_counters = &counters;
  for (const AggSpec& agg : aggs) plan.agg_out_kinds.push_back(agg.kind);
  for (Kind kind : key_kinds) plan.key_slot_kinds.push_back(kind == Kind::Str ? 1 : 0);
  plan.keys = std::move(keys);
  plan.aggs = std::move(aggs);
  plan.key_kinds = std::move(key_kinds);
  plan.agg_input_kinds = std::move(input_kinds);
  plan.kernels = std::move(kernels);
  plan.partition_count = partition_count;
  return plan;
}

namespace {

AggBuffer::Kind buffer_kind(AggKernel kernel, Kind input) {
  switch (static_cast<VecAggKind>(kernel.kind)) {
    case VecAggKind::Count: return AggBuffer::Kind::Valid;
    case VecAggKind::SumInt:
    case VecAggKind::MinMaxInt: return AggBuffer::Kind::Int;
    case VecAggKind::SumFloat:
    case VecAggKind::MinMaxFloat: return AggBuffer::Kind::Float;
    case VecAggKind::Mean:
    case VecAggKind::Std:
    case VecAggKind::Var: return input == Kind::Float ? AggBuffer::Kind::Float : AggBuffer::Kind::Int;
    default: stop_unreachable(PARTITION_KERNELS_ONLY);
  }
}

}  // namespace

GroupVecPartState group_vec_part_sink_new_local(const GroupVecPartPlan& plan, uint64_t expected_rows) {
  TARVIK_ASSERT(plan.partition_count > 0);
  GroupVecPartState state;
  state.expected_rows = expected_rows;
  state.input_program = collect_agg_inputs(plan.aggs);
  const uint64_t aggs = std::min(plan.kernels.size(), plan.agg_input_kinds.size());
  BlockVector<AggBuffer::Kind> kinds;
  for (uint64_t agg = 0; agg < aggs; ++agg) kinds.push_back(buffer_kind(plan.kernels[agg], plan.agg_input_kinds[agg]));
  state.partitions.resize(plan.partition_count);
  for (VecPartition& partition : state.partitions) {
    for (const uint8_t slot_kind : plan.key_slot_kinds) {
      VecKeyStore& store = partition.key_stores.emplace_back();
      if (slot_kind == 1) store.data.emplace<VecKeyStore::Strings>();
    }
    for (const AggBuffer::Kind kind : kinds) partition.agg_buffers.emplace_back().kind = kind;
  }
  return state;
}

// --- Key stores ----------------------------------------------------------------------------------

namespace {

bool is_symbol_input(const KeyInput& key) {
  const KeyInput::Form form = key.form();
  return form == KeyInput::Form::Sym8Lanes || form == KeyInput::Form::Sym8Const || form == KeyInput::Form::Sym8Cell;
}

bool is_text_input(const KeyInput& key) { return !key.is_word_form(); }

// Whether a store of this kind takes the input's form.
bool store_takes(const VecKeyStore& store, const KeyInput& key) {
  const auto* dict = key.get_if<KeyInput::StrDict>();
  switch (store.variant()) {
    case VecKeyStore::Variant::Words: return key.is_word_form();
    case VecKeyStore::Variant::Strings: return is_text_input(key);
    case VecKeyStore::Variant::Sym8: return is_symbol_input(key) || (dict != nullptr && dict->sym8_table);
    case VecKeyStore::Variant::Codes: return dict != nullptr;
  }
  return false;
}

}  // namespace

void demote_text_store(VecKeyStore& store, BlockVector<StrKeep>& keep_alive) {
  switch (store.variant()) {
    case VecKeyStore::Variant::Codes: return demote(store, keep_alive);
    case VecKeyStore::Variant::Sym8: return demote_sym8_col(store);
    default: stop_unreachable(DEMOTE_CODED_ONLY);
  }
}

void align_text_stores(BlockVector<VecPartition>& partitions, uint64_t column, const KeyInput& key,
                       BlockVector<StrKeep>& keep_alive) {
  bool holds_rows = false;
  for (const VecPartition& partition : partitions) holds_rows = holds_rows || partition.key_stores.at(column).size() != 0;
  const auto* dict = key.get_if<KeyInput::StrDict>();
  for (VecPartition& partition : partitions) {
    VecKeyStore& store = partition.key_stores.at(column);
    switch (store.variant()) {
      case VecKeyStore::Variant::Words: break;
      case VecKeyStore::Variant::Strings:
        if (holds_rows) break;
        if (dict != nullptr) {
          store.data.emplace<VecKeyStore::Codes>().dict = CellRef::share(dict->dictionary);
        } else if (is_symbol_input(key)) {
          store.data.emplace<VecKeyStore::Sym8>();
        }
        break;
      case VecKeyStore::Variant::Sym8:
        if (is_text_input(key) && !store_takes(store, key)) demote_text_store(store, keep_alive);
        break;
      case VecKeyStore::Variant::Codes:
        if (is_text_input(key) && (dict == nullptr || dict->dictionary != std::get<VecKeyStore::Codes>(store.data).dict.get())) {
          demote_text_store(store, keep_alive);
        }
        break;
    }
  }
}

namespace {

// Opens room for `more` entries at the end of `list` and returns where the first of them goes.
template <class T, class Allocator>
T* open_rows(std::vector<T, Allocator>& list, uint64_t more) {
  reserve_more(list, more);
  const uint64_t old = list.size();
  list.resize(old + more);
  return list.data() + old;
}

// Writes value(row) for every row to the next free entry of its partition's list, rows in order.
// `cursors` holds each partition's first opened entry; the form of the value is chosen by the
// caller, once, so the loop holds no dispatch.
template <class T, class Value>
void scatter_rows(std::span<T*> cursors, std::span<const uint32_t> row_partitions, Value value) {
  T** next = cursors.data();
  const uint32_t* partition_of = row_partitions.data();
  const uint64_t rows = row_partitions.size();
  for (uint64_t row = 0; row < rows; ++row) *next[partition_of[row]]++ = value(row);
}

// One cursor per partition into the list that `list_of` picks, after `partition_rows[p]` entries
// are opened in partition p's list.
template <class T, class ListOf>
std::span<T*> open_partition_rows(BlockVector<VecPartition>& partitions, std::span<const uint32_t> partition_rows,
                                  BlockVector<T*>& cursors, ListOf list_of) {
  cursors.resize(partitions.size());
  for (uint64_t p = 0; p < partitions.size(); ++p) {
    const uint64_t more = p < partition_rows.size() ? partition_rows[p] : 0;
    cursors[p] = open_rows(list_of(partitions[p]), more);
  }
  return {cursors.data(), cursors.size()};
}

// `validity` when some of its first `rows` bytes is 0, else null: a batch without a null row
// leaves the partitions' validity lists as they are.
const uint8_t* null_rows_in(const uint8_t* validity, uint64_t rows) {
  if (validity == nullptr || std::find(validity, validity + rows, uint8_t{0}) == validity + rows) return nullptr;
  return validity;
}

// Scatters the validity of a batch's rows into the list that `valid_of` picks in each partition.
// A list stays empty while every row it has received is valid; a partition's first null row
// writes it out, 1 for each of the `rows_of(partition)` rows it held before the batch. A batch
// without nulls (`validity` null) only extends the lists already written.
template <class ValidOf, class RowsOf>
void scatter_validity(BlockVector<VecPartition>& partitions, const uint8_t* validity,
                      std::span<const uint32_t> row_partitions, std::span<const uint32_t> partition_rows,
                      ValidOf valid_of, RowsOf rows_of) {
  for (uint64_t p = 0; p < partitions.size(); ++p) {
    auto& valid = valid_of(partitions[p]);
    const uint64_t more = p < partition_rows.size() ? partition_rows[p] : 0;
    if (validity == nullptr) {
      if (!valid.empty()) valid.resize(valid.size() + more, 1);
    } else if (valid.empty() && more != 0) {
      valid.assign(rows_of(partitions[p]), 1);
    }
  }
  if (validity == nullptr) return;
  BlockVector<uint8_t*> cursors(partitions.size());
  for (uint64_t p = 0; p < partitions.size(); ++p) {
    auto& valid = valid_of(partitions[p]);
    const uint64_t more = p < partition_rows.size() ? partition_rows[p] : 0;
    // A list left empty receives no row of the batch; its cursor is never written through.
    cursors[p] = more == 0 && valid.empty() ? nullptr : open_rows(valid, more);
  }
  scatter_rows(std::span<uint8_t*>(cursors.data(), cursors.size()), row_partitions,
               [validity](uint64_t row) { return static_cast<uint8_t>(validity[row] != 0 ? 1 : 0); });
}

// Scatters one key column into the stores' value and validity lists: value(row) for a valid row,
// 0 for a null row where `validity` says so. The caller picks the form of `value` once, so the
// loops hold no dispatch.
template <class Store, class ListOf, class Value>
void scatter_key_rows(BlockVector<VecPartition>& partitions, uint64_t column, const uint8_t* validity,
                      std::span<const uint32_t> row_partitions, std::span<const uint32_t> partition_rows,
                      ListOf list_of, Value value) {
  using Stored = std::remove_reference_t<decltype(*list_of(std::declval<Store&>()).data())>;
  const auto store_of = [column](VecPartition& partition) -> Store& { return std::get<Store>(partition.key_stores[column].data); };
  validity = null_rows_in(validity, row_partitions.size());
  // The validity goes first: a list written out for the batch counts the rows held before it.
  scatter_validity(
      partitions, validity, row_partitions, partition_rows,
      [&store_of](VecPartition& partition) -> auto& { return store_of(partition).valid; },
      [&store_of, &list_of](VecPartition& partition) { return list_of(store_of(partition)).size(); });
  BlockVector<Stored*> value_cursors;
  const std::span<Stored*> value_next = open_partition_rows(
      partitions, partition_rows, value_cursors,
      [&](VecPartition& partition) -> auto& { return list_of(store_of(partition)); });
  if (validity == nullptr) {
    scatter_rows(value_next, row_partitions, [&value](uint64_t row) { return static_cast<Stored>(value(row)); });
    return;
  }
  scatter_rows(value_next, row_partitions,
               [&value, validity](uint64_t row) { return validity[row] != 0 ? static_cast<Stored>(value(row)) : Stored{}; });
}

// The same for a key column whose values are already a flat list, one entry per row.
template <class Store, class T, class ListOf>
void scatter_flat_keys(BlockVector<VecPartition>& partitions, uint64_t column, const T* values,
                       const uint8_t* validity, std::span<const uint32_t> row_partitions,
                       std::span<const uint32_t> partition_rows, ListOf list_of) {
  scatter_key_rows<Store>(partitions, column, validity, row_partitions, partition_rows, list_of,
                          [values](uint64_t row) { return values[row]; });
}

const uint8_t* validity_of(const KeyValidity& validity, uint64_t rows) {
  if (!validity) return nullptr;
  if (validity->size() < rows) stop_index_out_of_bounds(rows - 1, validity->size());
  return validity->data();
}

template <class T>
const T* values_of(std::span<const T> values, uint64_t rows) {
  if (values.size() < rows) stop_index_out_of_bounds(rows - 1, values.size());
  return values.data();
}

// A dictionary's entry for a row's code; a code past the entries stops.
template <class T>
T entry_at(std::span<const T> entries, uint32_t code) {
  if (code >= entries.size()) [[unlikely]] stop_index_out_of_bounds(code, entries.size());
  return entries[code];
}

}  // namespace

void scatter_key_column(BlockVector<VecPartition>& partitions, uint64_t column, const KeyInput& key,
                        std::span<const uint32_t> row_partitions, std::span<const uint32_t> partition_rows) {
  if (partitions.empty()) return;
  const VecKeyStore::Variant variant = partitions.front().key_stores.at(column).variant();
  if (!store_takes(partitions.front().key_stores.at(column), key)) stop_unreachable(STORE_KINDS_FIXED);
  for (const VecPartition& partition : partitions) {
    if (partition.key_stores.at(column).variant() != variant) stop_unreachable(PARTITIONS_ALIGN);
  }
  const uint64_t rows = row_partitions.size();
  if (rows == 0) return;
  // The flat forms that a store holds as they are scatter straight from the input's lists.
  if (const auto* lanes = key.get_if<KeyInput::WordLanes>(); lanes != nullptr && variant == VecKeyStore::Variant::Words) {
    return scatter_flat_keys<VecKeyStore::Words>(partitions, column, values_of(lanes->words, rows),
                                                 validity_of(lanes->validity, rows), row_partitions, partition_rows,
                                                 [](auto& store) -> auto& { return store.values; });
  }
  if (const auto* lanes = key.get_if<KeyInput::StrLanes>(); lanes != nullptr && variant == VecKeyStore::Variant::Strings) {
    return scatter_flat_keys<VecKeyStore::Strings>(partitions, column, values_of(lanes->views, rows),
                                                   validity_of(lanes->validity, rows), row_partitions, partition_rows,
                                                   [](auto& store) -> auto& { return store.views; });
  }
  if (const auto* dict = key.get_if<KeyInput::StrDict>(); dict != nullptr && variant == VecKeyStore::Variant::Codes) {
    return scatter_flat_keys<VecKeyStore::Codes>(partitions, column, values_of(dict->codes, rows),
                                                 validity_of(dict->validity, rows), row_partitions, partition_rows,
                                                 [](auto& store) -> auto& { return store.codes; });
  }
  if (const auto* lanes = key.get_if<KeyInput::Sym8Lanes>(); lanes != nullptr && variant == VecKeyStore::Variant::Sym8) {
    return scatter_flat_keys<VecKeyStore::Sym8>(partitions, column, values_of(lanes->symbols, rows),
                                                validity_of(lanes->validity, rows), row_partitions, partition_rows,
                                                [](auto& store) -> auto& { return store.symbols; });
  }
  // Offsets from a base (the common form of integer keys read from files) are widened as they
  // are scattered.
  if (const auto* frame = key.get_if<KeyInput::WordFor>(); frame != nullptr && variant == VecKeyStore::Variant::Words) {
    const uint8_t* validity = validity_of(frame->validity, rows);
    const uint64_t base = static_cast<uint64_t>(frame->base);
    return std::visit(
        [&](const auto& codes) {
          const auto* offsets = values_of(codes, rows);
          scatter_key_rows<VecKeyStore::Words>(partitions, column, validity, row_partitions, partition_rows,
                                               [](auto& store) -> auto& { return store.values; },
                                               [offsets, base](uint64_t row) { return base + offsets[row]; });
        },
        frame->codes);
  }
  // Dictionary codes into a store of views or symbols take each row's entry; only valid rows'
  // codes are read.
  if (const auto* dict = key.get_if<KeyInput::StrDict>(); dict != nullptr) {
    const uint8_t* validity = validity_of(dict->validity, rows);
    const uint32_t* codes = values_of(dict->codes, rows);
    if (variant == VecKeyStore::Variant::Sym8 && dict->sym8_table) {
      const std::span<const uint64_t> table = *dict->sym8_table;
      return scatter_key_rows<VecKeyStore::Sym8>(partitions, column, validity, row_partitions, partition_rows,
                                                 [](auto& store) -> auto& { return store.symbols; },
                                                 [table, codes](uint64_t row) { return entry_at(table, codes[row]); });
    }
    // A store of views takes the entries' own views, read once per row, before views made from symbols.
    if (variant == VecKeyStore::Variant::Strings && dict->entry_views) {
      const std::span<const StrView> entries = *dict->entry_views;
      return scatter_key_rows<VecKeyStore::Strings>(partitions, column, validity, row_partitions, partition_rows,
                                                    [](auto& store) -> auto& { return store.views; },
                                                    [entries, codes](uint64_t row) { return entry_at(entries, codes[row]); });
    }
    if (variant == VecKeyStore::Variant::Strings && dict->sym8_table) {
      const std::span<const uint64_t> table = *dict->sym8_table;
      return scatter_key_rows<VecKeyStore::Strings>(
          partitions, column, validity, row_partitions, partition_rows, [](auto& store) -> auto& { return store.views; },
          [table, codes](uint64_t row) { return sym8_view(entry_at(table, codes[row])); });
    }
  }
  // Every other form is read row by row into one store of the batch first, then scattered flat.
  VecKeyStore batch_store;
  switch (variant) {
    case VecKeyStore::Variant::Words: batch_store.data.emplace<VecKeyStore::Words>(); break;
    case VecKeyStore::Variant::Strings: batch_store.data.emplace<VecKeyStore::Strings>(); break;
    case VecKeyStore::Variant::Codes: batch_store.data.emplace<VecKeyStore::Codes>(); break;
    case VecKeyStore::Variant::Sym8: batch_store.data.emplace<VecKeyStore::Sym8>(); break;
  }
  for (uint64_t row = 0; row < rows; ++row) append_store_key(key, row, batch_store);
  std::visit(
      [&](const auto& typed) {
        using Store = std::decay_t<decltype(typed)>;
        const uint8_t* validity = typed.valid.data();
        const auto scatter = [&](const auto& values, auto pick) {
          scatter_flat_keys<Store>(partitions, column, values.data(), validity, row_partitions, partition_rows, pick);
        };
        if constexpr (std::is_same_v<Store, VecKeyStore::Words>) scatter(typed.values, [](auto& store) -> auto& { return store.values; });
        if constexpr (std::is_same_v<Store, VecKeyStore::Strings>) scatter(typed.views, [](auto& store) -> auto& { return store.views; });
        if constexpr (std::is_same_v<Store, VecKeyStore::Codes>) scatter(typed.codes, [](auto& store) -> auto& { return store.codes; });
        if constexpr (std::is_same_v<Store, VecKeyStore::Sym8>) scatter(typed.symbols, [](auto& store) -> auto& { return store.symbols; });
      },
      batch_store.data);
}

// --- Push ----------------------------------------------------------------------------------------

namespace {

// Reserves room for `rows` entries in every list of the partition, whatever its stores' kinds.
void reserve_partition(VecPartition& partition, uint64_t rows) {
  partition.hashes.reserve(rows);
  for (VecKeyStore& store : partition.key_stores) {
    std::visit(
        [rows](auto& typed) {
          using Store = std::decay_t<decltype(typed)>;
          typed.valid.reserve(rows);
          if constexpr (std::is_same_v<Store, VecKeyStore::Words>) typed.values.reserve(rows);
          if constexpr (std::is_same_v<Store, VecKeyStore::Strings>) typed.views.reserve(rows);
          if constexpr (std::is_same_v<Store, VecKeyStore::Codes>) typed.codes.reserve(rows);
          if constexpr (std::is_same_v<Store, VecKeyStore::Sym8>) typed.symbols.reserve(rows);
        },
        store.data);
  }
  for (AggBuffer& buffer : partition.agg_buffers) {
    buffer.valid.reserve(rows);
    if (buffer.kind == AggBuffer::Kind::Int) buffer.ints.reserve(rows);
    if (buffer.kind == AggBuffer::Kind::Float) buffer.floats.reserve(rows);
  }
}

// A partition's share of `rows` hashed rows with room for the spread of the hash: a partition's
// count lies within a few standard deviations (about the square root of its share) of the mean.
uint64_t partition_share(uint64_t rows, uint64_t partition_count) {
  const uint64_t mean = rows / partition_count + 1;
  return mean + mean / 16 + 4 * static_cast<uint64_t>(std::sqrt(static_cast<double>(mean))) + 64;
}

// Appends each row's aggregate input to its partition's buffer `agg`: presence for a count (a null
// view or a null dictionary entry is absent), else the value (0 for a null row) and validity.
void scatter_agg_input(BlockVector<VecPartition>& partitions, uint64_t agg, const Vector& input,
                       std::span<const uint32_t> row_partitions, std::span<const uint32_t> partition_rows) {
  const uint64_t rows = row_partitions.size();
  if (partitions.empty() || rows == 0) return;
  const AggBuffer::Kind kind = partitions.front().agg_buffers.at(agg).kind;
  for (const VecPartition& partition : partitions) {
    if (partition.agg_buffers.at(agg).kind != kind) stop_unreachable(SCATTER_PAIRING_FIXED);
  }
  const auto* constant = input.get_if<ConstLanes>();
  const bool null_constant = constant != nullptr && constant->value.is_none();
  if (!null_constant && lane_count(input) < rows) stop_index_out_of_bounds(rows - 1, lane_count(input));
  if (input.validity && input.validity->size() < rows) stop_index_out_of_bounds(rows - 1, input.validity->size());
  // One byte per row (1 valid) where some row is null: a null constant's rows, a count's null views
  // or null dictionary entries, the input's null lanes.
  BlockVector<uint8_t> row_valid;
  const uint8_t* validity = input.validity ? input.validity->data() : nullptr;
  if (null_constant) {
    row_valid.assign(rows, 0);
    validity = row_valid.data();
  } else if (kind == AggBuffer::Kind::Valid && (input.form() == LaneForm::Views || input.form() == LaneForm::DictStr)) {
    row_valid.resize(rows);
    for (uint64_t row = 0; row < rows; ++row) row_valid[row] = lane_is_null(input, row) ? 0 : 1;
    validity = row_valid.data();
  }
  validity = null_rows_in(validity, rows);
  scatter_validity(
      partitions, validity, row_partitions, partition_rows,
      [agg](VecPartition& partition) -> auto& { return partition.agg_buffers[agg].valid; },
      [agg](VecPartition& partition) { return partition.agg_buffers[agg].rows; });
  for (uint64_t p = 0; p < partitions.size() && p < partition_rows.size(); ++p) {
    partitions[p].agg_buffers[agg].rows += partition_rows[p];
  }
  if (kind == AggBuffer::Kind::Valid) return;
  // A null row's value is 0, whatever its lane holds.
  const auto scatter_values = [&](auto& cursors, auto list_of, auto convert) {
    const auto next = open_partition_rows(partitions, partition_rows, cursors, list_of);
    using T = std::remove_pointer_t<typename std::decay_t<decltype(next)>::element_type>;
    const auto append = [&, next, convert](const auto& lane) {
      if (validity == nullptr) {
        scatter_rows(next, row_partitions, [&](uint64_t row) { return convert(lane(row)); });
      } else {
        scatter_rows(next, row_partitions, [&](uint64_t row) { return validity[row] != 0 ? convert(lane(row)) : T{}; });
      }
    };
    return append;
  };
  switch (kind) {
    case AggBuffer::Kind::Valid: return;
    case AggBuffer::Kind::Int: {
      BlockVector<int64_t*> cursors;
      const auto append = scatter_values(
          cursors, [agg](VecPartition& partition) -> auto& { return partition.agg_buffers[agg].ints; },
          [](auto value) { return static_cast<int64_t>(value); });
      if (null_constant) {
        const auto next = std::span<int64_t*>(cursors.data(), cursors.size());
        return scatter_rows(next, row_partitions, [](uint64_t) { return int64_t{0}; });
      }
      if (!with_int_reader(input, append)) stop_unreachable(SCATTER_PAIRING_FIXED);
      return;
    }
    case AggBuffer::Kind::Float: {
      BlockVector<double*> cursors;
      const auto append = scatter_values(
          cursors, [agg](VecPartition& partition) -> auto& { return partition.agg_buffers[agg].floats; },
          [](auto value) { return static_cast<double>(value); });
      if (null_constant) {
        const auto next = std::span<double*>(cursors.data(), cursors.size());
        return scatter_rows(next, row_partitions, [](uint64_t) { return 0.0; });
      }
      if (!with_float_reader(input, append)) stop_unreachable(SCATTER_PAIRING_FIXED);
      return;
    }
  }
}

// The bytes one row takes in a partition's lists: its hash, each key's store entry and validity
// byte, and each aggregate input's value and validity byte.
uint64_t scattered_row_bytes(const VecPartition& partition) {
  uint64_t bytes = sizeof(uint64_t);
  for (const VecKeyStore& store : partition.key_stores) {
    switch (store.variant()) {
      case VecKeyStore::Variant::Codes: bytes += 1 + sizeof(uint32_t); break;
      case VecKeyStore::Variant::Strings: bytes += 1 + sizeof(StrView); break;
      case VecKeyStore::Variant::Words:
      case VecKeyStore::Variant::Sym8: bytes += 1 + sizeof(uint64_t); break;
    }
  }
  for (const AggBuffer& buffer : partition.agg_buffers) bytes += buffer.kind == AggBuffer::Kind::Valid ? 1 : 9;
  return bytes;
}

}  // namespace

Result<void> group_vec_part_sink_push(const GroupVecPartPlan& plan, GroupVecPartState& state, Batch batch) {
  OpCounters& counters = *plan.op_counters;
  read_resident_codes(plan.resident_codes, batch);
  Result<TranslatedKeys> translated = translate_batch_keys(plan.keys, batch, counters, state.resolvers);
  if (!translated) return std::move(translated).error();
  const uint64_t n = batch.rows;
  std::vector<VectorRef> key_vectors = std::move(translated->vectors);
  BlockVector<KeyInput> keys = std::move(translated->inputs);
  // Stored views point into the batches' buffers: they are kept until the finish ends.
  for (const VectorRef& vector : key_vectors) retain_str_buffers(state.keep_alive, state.keep_identities, *vector);
  const std::span<const KeyInput> key_span(keys.data(), keys.size());
  vectable_hash_rows(key_span, n, state.row_hashes);

  const uint64_t partition_count = state.partitions.size();
  state.row_partitions.resize(n);
  state.partition_rows.assign(partition_count, 0);
  const auto assign_partitions = [&](auto partition_of) {
    const uint64_t* hashes = state.row_hashes.data();
    uint32_t* row_partitions = state.row_partitions.data();
    uint32_t* counts = state.partition_rows.data();
    for (uint64_t row = 0; row < n; ++row) {
      const uint32_t p = partition_of(hashes[row]);
      row_partitions[row] = p;
      ++counts[p];
    }
  };
  // A power-of-two count (the sink choice's 64 or 128) takes a mask in place of the division,
  // which gives the same partition.
  if (std::has_single_bit(partition_count) && partition_count <= 65536) {
    const uint64_t mask = partition_count - 1;
    assign_partitions([mask](uint64_t hash) { return static_cast<uint32_t>((hash >> 32) & mask); });
  } else {
    assign_partitions([partition_count](uint64_t hash) { return vec_part_partition_of(hash, partition_count); });
  }
  for (size_t column = 0; column < keys.size(); ++column) {
    align_text_stores(state.partitions, column, keys[column], state.keep_alive);
  }
  // The stores' kinds are known once the first batch has aligned them.
  if (!state.reserved && state.expected_rows > n) {
    const uint64_t share = partition_share(state.expected_rows, partition_count);
    for (VecPartition& partition : state.partitions) reserve_partition(partition, share);
  }
  state.reserved = true;
  const std::span<const uint32_t> row_partitions(state.row_partitions.data(), n);
  const std::span<const uint32_t> partition_rows(state.partition_rows.data(), partition_count);
  {
    BlockVector<uint64_t*> cursors;
    const std::span<uint64_t*> next = open_partition_rows(state.partitions, partition_rows, cursors,
                                                          [](VecPartition& partition) -> auto& { return partition.hashes; });
    const uint64_t* hashes = state.row_hashes.data();
    scatter_rows(next, row_partitions, [hashes](uint64_t row) { return hashes[row]; });
  }
  for (size_t column = 0; column < keys.size(); ++column) {
    scatter_key_column(state.partitions, column, keys[column], row_partitions, partition_rows);
  }
  keys.clear();
  key_vectors.clear();

  const AggInputProgram& program = state.input_program;
  Result<std::vector<VectorRef>> inputs =
      eval_program_requested_slots(program.program, batch.columns, n, counters, program.out_slots);
  if (!inputs) return std::move(inputs).error();
  const uint64_t aggs = state.partitions.empty() ? 0 : state.partitions.front().agg_buffers.size();
  for (uint64_t agg = 0; agg < aggs; ++agg) {
    const VectorRef& input = inputs->at(program.map.at(agg).first);
    scatter_agg_input(state.partitions, agg, *input, row_partitions, partition_rows);
  }
  state.scattered_rows += n;
  if (!state.charge.grow_to(state.scattered_rows * scattered_row_bytes(state.partitions.front()))) {
    return EngineError::memory();
  }
  return {};
}

// --- Finish --------------------------------------------------------------------------------------

namespace {

// Shared by the finish threads. Each partition is claimed by exactly one thread, which alone
// reads and empties partition d of every state.
struct VecPartFinishJob {
  const GroupVecPartPlan& plan;
  BlockVector<BlockVector<VecPartition>>& partitions;  // [task][partition]
  const QueryContext& context;
  std::atomic<uint64_t> next{0};
};

// Whether every state whose partition d holds rows keeps key `column` as codes of one dictionary
// whose entries are distinct, so that the table can be probed by the codes alone.
bool codes_shared(const VecPartFinishJob& job, uint64_t d, uint64_t column) {
  const Cell* dictionary = nullptr;
  for (const BlockVector<VecPartition>& state : job.partitions) {
    const VecPartition& partition = state.at(d);
    if (partition.hashes.empty()) continue;
    const auto* codes = std::get_if<VecKeyStore::Codes>(&partition.key_stores.at(column).data);
    if (codes == nullptr) return false;
    if (dictionary != nullptr && dictionary != codes->dict.get()) return false;
    dictionary = codes->dict.get();
  }
  return dictionary == nullptr || dictionary_entries_distinct(const_cast<Cell*>(dictionary));
}

KeyInput store_key_input(const VecKeyStore& store, bool shared, BlockVector<DictViewsHandle>& resolvers) {
  // An empty validity list stands for a store whose every row is valid.
  const auto validity = [](const auto& valid) -> KeyValidity {
    if (valid.empty()) return std::nullopt;
    return std::span<const uint8_t>(valid.data(), valid.size());
  };
  switch (store.variant()) {
    case VecKeyStore::Variant::Words: {
      const auto& words = std::get<VecKeyStore::Words>(store.data);
      return KeyInput{KeyInput::WordLanes{validity(words.valid), {words.values.data(), words.values.size()}}};
    }
    case VecKeyStore::Variant::Strings: {
      const auto& strings = std::get<VecKeyStore::Strings>(store.data);
      return KeyInput{KeyInput::StrLanes{validity(strings.valid), {strings.views.data(), strings.views.size()}}};
    }
    case VecKeyStore::Variant::Sym8: {
      const auto& symbols = std::get<VecKeyStore::Sym8>(store.data);
      return KeyInput{KeyInput::Sym8Lanes{validity(symbols.valid), {symbols.symbols.data(), symbols.symbols.size()}}};
    }
    case VecKeyStore::Variant::Codes: {
      const auto& codes = std::get<VecKeyStore::Codes>(store.data);
      KeyInput::StrDict dict{validity(codes.valid), std::nullopt, std::nullopt,
                             {codes.codes.data(), codes.codes.size()}, {}, codes.dict.get()};
      if (!shared) {
        // The views stay valid while the handle lives: it is kept until the partition's table is
        // emitted.
        const DictViewsHandle& entries = resolvers.emplace_back(get_cached_str_views(codes.dict.get()));
        dict.entry_views = std::span<const StrView>(entries->views.data(), entries->views.size());
      }
      return KeyInput{dict};
    }
  }
  stop_unreachable(STORE_KINDS_FIXED);
}

// Rows [start, start + rows) of a key input made by store_key_input.
KeyInput key_input_rows(const KeyInput& key, uint64_t start, uint64_t rows) {
  const auto cut = [start, rows](const KeyValidity& validity) -> KeyValidity {
    if (!validity) return std::nullopt;
    return validity->subspan(start, rows);
  };
  if (const auto* words = key.get_if<KeyInput::WordLanes>()) {
    return KeyInput{KeyInput::WordLanes{cut(words->validity), words->words.subspan(start, rows)}};
  }
  if (const auto* views = key.get_if<KeyInput::StrLanes>()) {
    return KeyInput{KeyInput::StrLanes{cut(views->validity), views->views.subspan(start, rows)}};
  }
  if (const auto* symbols = key.get_if<KeyInput::Sym8Lanes>()) {
    return KeyInput{KeyInput::Sym8Lanes{cut(symbols->validity), symbols->symbols.subspan(start, rows)}};
  }
  if (const auto* dict = key.get_if<KeyInput::StrDict>()) {
    KeyInput::StrDict cut_dict = *dict;
    cut_dict.validity = cut(dict->validity);
    cut_dict.codes = dict->codes.subspan(start, rows);
    return KeyInput{cut_dict};
  }
  stop_unreachable(STORE_KINDS_FIXED);
}

// Rows [start, start + rows) of a buffer of `total` rows as the typed input of its kernel,
// borrowing the buffer's lists.
AggInput buffer_input(const AggBuffer& buffer, uint64_t total, uint64_t start, uint64_t rows) {
  if (buffer.rows != total) stop_assert_eq(buffer.rows, total);
  if (!buffer.valid.empty() && buffer.valid.size() != total) stop_assert_eq(buffer.valid.size(), total);
  const KeyValidity valid =
      buffer.valid.empty() ? KeyValidity() : KeyValidity(std::span<const uint8_t>(buffer.valid.data() + start, rows));
  switch (buffer.kind) {
    case AggBuffer::Kind::Valid: return AggInput{valid, AggInput::Validity{}};
    case AggBuffer::Kind::Int: return AggInput{valid, AggInput::IntLanes{{buffer.ints.data() + start, rows}}};
    case AggBuffer::Kind::Float: return AggInput{valid, AggInput::FloatLanes{{buffer.floats.data() + start, rows}}};
  }
  stop_unreachable(STORE_KINDS_FIXED);
}

// The bytes a partition's lists hold, room included.
uint64_t partition_bytes(const VecPartition& partition) {
  uint64_t bytes = partition.hashes.capacity() * sizeof(uint64_t);
  for (const VecKeyStore& store : partition.key_stores) bytes += vec_key_store_bytes(store);
  for (const AggBuffer& buffer : partition.agg_buffers) {
    bytes += buffer.valid.capacity() + buffer.ints.capacity() * sizeof(int64_t) + buffer.floats.capacity() * sizeof(double);
  }
  return bytes;
}

// The bytes a finished partition's column holds: its cells' headers, payloads and children. A key
// column coded by the input's dictionary shares that dictionary, which is not counted; a dictionary
// of the column's own is.
uint64_t finished_column_bytes(const Cell* cell) {
  uint64_t bytes = sizeof(Cell) + cell->payload_len;
  if (cell->encoding == Encoding::Directory) {
    for (const Cell* child : directory_children(cell)) bytes += finished_column_bytes(child);
  } else if (cell->encoding == Encoding::Dict) {
    if (const Cell* dictionary = inline_child(cell)) bytes += finished_column_bytes(dictionary);
  }
  return bytes;
}

// The partitions one finish thread merged, and the charge of their columns, which stay until the
// partitions are joined.
struct FinishedPartitions {
  BlockVector<PartitionColumns> parts;
  uint64_t column_bytes = 0;
  StateCharge charge;
};

Result<FinishedPartitions> group_vec_part_finish_task(VecPartFinishJob& job) {
  const GroupVecPartPlan& plan = job.plan;
  const uint64_t partition_count = plan.partition_count;
  const uint64_t key_count = plan.key_slot_kinds.size();
  // The charges here are only recorded: the finish is past the point where the grouping could
  // spill. They show what the merge holds beside the scattered rows, which stay charged.
  FinishedPartitions finished;
  BlockVector<PartitionColumns>& parts = finished.parts;
  BlockVector<KeyInput> whole_keys;
  BlockVector<KeyInput> keys;
  BlockVector<uint32_t> ids;
  BlockVector<DictViewsHandle> resolvers;
  BlockVector<uint8_t> shared(key_count);
  while (std::optional<uint64_t> claimed = claim_item(job.next, partition_count)) {
    const uint64_t d = *claimed;
    uint64_t rows = 0;
    for (const BlockVector<VecPartition>& state : job.partitions) rows += state.at(d).hashes.size();
    if (rows == 0) continue;
    // The partition's table, charged as it grows and released once its columns are made.
    StateCharge table_charge;
    VecTable table = vectable_new({plan.key_slot_kinds.data(), key_count}, VEC_TABLE_SLOTS,
                                  {plan.kernels.data(), plan.kernels.size()});
    for (uint64_t column = 0; column < key_count; ++column) shared[column] = codes_shared(job, d, column) ? 1 : 0;
    // Rows are probed in slices, so that the index grows with the groups the rows find and not with
    // the rows: a partition of few groups keeps a small index in the caches. A first slice that
    // finds new groups in most of its rows makes room for a group per row at once.
    bool sized = false;
    for (BlockVector<VecPartition>& state : job.partitions) {
      VecPartition& partition = state.at(d);
      const uint64_t n = partition.hashes.size();
      if (n == 0) continue;
      if (job.context.cancelled()) return EngineError::cancelled();
      whole_keys.clear();
      for (uint64_t column = 0; column < key_count; ++column) {
        const VecKeyStore& store = partition.key_stores.at(column);
        if (store.size() != n) stop_assert_eq(store.size(), n);
        const uint64_t valid = std::visit([](const auto& typed) -> uint64_t { return typed.valid.size(); }, store.data);
        if (valid != 0 && valid != n) stop_assert_eq(valid, n);
        whole_keys.push_back(store_key_input(store, shared[column] != 0, resolvers));
      }
      for (uint64_t start = 0; start < n; start += VEC_PART_PROBE_ROWS) {
        const uint64_t slice = std::min(VEC_PART_PROBE_ROWS, n - start);
        keys.clear();
        for (const KeyInput& key : whole_keys) keys.push_back(key_input_rows(key, start, slice));
        const uint64_t before = table.group_count();
        vectable_probe_chunk(table, {keys.data(), keys.size()}, {partition.hashes.data() + start, slice}, ids);
        if (!sized) {
          sized = true;
          if ((table.group_count() - before) * 2 > slice) vectable_reserve(table, std::min(rows, VEC_PART_RESERVE_LIMIT));
        }
        for (uint64_t agg = 0; agg < partition.agg_buffers.size(); ++agg) {
          vectable_update_agg(table, agg, {ids.data(), slice}, buffer_input(partition.agg_buffers[agg], n, start, slice));
        }
        table_charge.record(vec_table_state_bytes(table));
      }
      keys.clear();
      whole_keys.clear();
      partition = VecPartition();
    }
    parts.push_back({d, vectable_finish(table, plan.key_kinds, plan.agg_out_kinds)});
    for (const CellRef& column : parts.back().columns) finished.column_bytes += finished_column_bytes(column.get());
    finished.charge.record(finished.column_bytes);
    resolvers.clear();
  }
  return finished;
}

}  // namespace

Result<std::vector<CellRef>> group_vec_part_sink_finish(const GroupVecPartPlan& plan,
                                                        BlockVector<GroupVecPartState> states,
                                                        const QueryContext& context, uint64_t workers) {
  BlockVector<BlockVector<VecPartition>> partitions;
  BlockVector<StrKeep> keep_alive;
  BlockVector<StateCharge> charges;
  partitions.reserve(states.size());
  uint64_t scattered_bytes = 0;
  for (GroupVecPartState& state : states) {
    if (state.partitions.size() < plan.partition_count) stop_assert_eq(state.partitions.size(), plan.partition_count);
    for (const VecPartition& partition : state.partitions) scattered_bytes += partition_bytes(partition);
    partitions.push_back(std::move(state.partitions));
    charges.push_back(std::move(state.charge));
    for (StrKeep& keep : state.keep_alive) keep_alive.push_back(std::move(keep));
  }
  states.clear();

  VecPartFinishJob job{plan, partitions, context, {0}};
  const uint64_t threads =
      std::clamp<uint64_t>(workers_within_cores(std::clamp<uint64_t>(workers, 1, 256)), 1, plan.partition_count);
  BlockVector<uint64_t> thread_items(threads);
  Result<BlockVector<FinishedPartitions>> produced = pool_try_claim_map(
      std::move(thread_items), threads, [&job](uint64_t) { return group_vec_part_finish_task(job); });
  if (!produced) {
    partitions.clear();
    release_freed_pages(scattered_bytes);
    return std::move(produced).error();
  }
  BlockVector<PartitionColumns> records;
  // The threads' charges of the columns stay with `produced` until the result is returned.
  for (FinishedPartitions& thread_parts : produced.value()) {
    for (PartitionColumns& part : thread_parts.parts) records.push_back(std::move(part));
  }
  Result<std::vector<CellRef>> joined = join_numbered_partitions(plan.key_kinds, plan.agg_out_kinds, std::move(records));
  // The release starts once the result is built: it holds each of the allocator's pools while it
  // walks it, which would stall the joining of the partitions' columns.
  release_freed_pages(scattered_bytes);
  return joined;
}

// --- Pool run ------------------------------------------------------------------------------------

Result<std::vector<CellRef>> run_pipeline_group_vec(Source& source, StepContext& step_context, QueryContext& context,
                                                    uint64_t workers, const GroupVecPartPlan& plan) {
  // Each task reads an even run of the morsels, a block of rows each at most.
  const uint64_t morsels = source.morsel_count();
  const uint64_t tasks = std::clamp<uint64_t>(workers, 1, std::max<uint64_t>(morsels, 1));
  const uint64_t expected_rows = (morsels + tasks - 1) / tasks * BLOCK_LANES;
  return run_row_sink_pipeline<GroupVecPartState>(
      source, step_context, context, workers,
      [&plan, expected_rows] { return group_vec_part_sink_new_local(plan, expected_rows); },
      [&plan](GroupVecPartState& state, Batch batch) { return group_vec_part_sink_push(plan, state, std::move(batch)); },
      [&plan, &context, workers](BlockVector<GroupVecPartState> states) {
        return group_vec_part_sink_finish(plan, std::move(states), context, workers);
      });
}

}  // namespace tarvik
