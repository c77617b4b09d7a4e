#include "exec/group_serial.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <type_traits>

#include "blocks.h"
#include "encode.h"
#include "exec/group_parallel.h"
#include "exec/group_spill.h"
#include "exec/vm.h"
#include "flatten.h"
#include "kernels/align.h"
#include "kernels/take.h"
#include "runtime.h"

namespace tarvik {

namespace {

inline constexpr const char* TABLE_AGG_INPUT = "table columns never appear as an agg input";
// Reserving the serial map: one group per this many rows, at most SERIAL_RESERVE_MAX groups.
inline constexpr uint64_t SERIAL_RESERVE_ROWS_PER_GROUP = 8;
inline constexpr uint64_t SERIAL_RESERVE_MAX = 65'536;

// What a list-holding accumulator costs: a distinct set starts at 16 slots (a control byte and a
// key each, the word set's three padding keys, two allocations) and stays at most a quarter full
// while it is small; a value list holds 8 bytes per value with room to grow by half again.
inline constexpr uint64_t SET_MIN_SLOTS = 16;
inline constexpr uint64_t SET_SLOTS_PER_VALUE = 4;
inline constexpr uint64_t SET_ALLOCATION_BYTES = 64;
inline constexpr uint64_t LIST_VALUE_BYTES = 12;
// Between two counts of what the accumulators hold, every further input row of a list-holding
// aggregate is reckoned at this many bytes (a new distinct value's share of a set doubling).
inline constexpr uint64_t LIST_ROW_BYTES_BOUND = 2 * SET_SLOTS_PER_VALUE * (1 + sizeof(uint64_t));
// The serial route counts the accumulators again once the rows have grown by an eighth since the
// last count, so that the counts stay a small share of the work.
inline constexpr uint64_t LIST_RECOUNT_GROWTH = 8;

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

bool is_int_laned(Kind kind) noexcept {
  return kind == Kind::Int || kind == Kind::Date || kind == Kind::Timestamp || kind == Kind::Time;
}

// Calls apply(row, value) for every present row: without a validity test when no row is null.
template <class Value, class Apply>
void for_each_present(std::span<const Value> values, std::span<const uint8_t> validity, Apply&& apply) {
  const bool all_valid = std::all_of(validity.begin(), validity.end(), [](uint8_t byte) { return byte != 0; });
  if (all_valid) {
    for (size_t row = 0; row < values.size(); ++row) apply(row, values[row]);
    return;
  }
  for (size_t row = 0; row < values.size(); ++row) {
    if (validity[row] != 0) apply(row, values[row]);
  }
}

// The state of the dispatched variant in a row's accumulator; another variant is unreachable.
template <class State>
State& state_of(Acc& acc) {
  State* state = std::get_if<State>(&acc.state);
  if (state == nullptr) stop_unreachable("");
  return *state;
}

// An all-null column of the kind with `rows` rows, in all-null Constant blocks.
CellRef null_column(Kind kind, uint64_t rows) {
  if (rows == 0) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  std::vector<Cell*> blocks;
  for (uint64_t offset = 0; offset < rows; offset += BLOCK_LANES) {
    blocks.push_back(make_null_constant(kind, std::min<uint64_t>(BLOCK_LANES, rows - offset)).detach());
  }
  if (blocks.size() == 1) return CellRef::adopt(blocks[0]);
  return CellRef::adopt(make_directory(kind, blocks, rows, true));
}

}  // namespace

uint64_t group_row_bytes(uint64_t keys, uint64_t aggs) noexcept {
  return saturating_add(saturating_add(saturating_mul(GROUP_BYTES_PER_KEY, keys), saturating_mul(GROUP_BYTES_PER_AGG, aggs)),
                        GROUP_BYTES_FIXED);
}

bool holds_value_list(const AggSpec& agg) noexcept {
  return agg.op == static_cast<AggCode>(AggTag::Median) || agg.op == static_cast<AggCode>(AggTag::Quantile) ||
         agg.op == static_cast<AggCode>(AggTag::NUnique);
}

bool holds_value_lists(std::span<const AggSpec> aggs) noexcept {
  return std::any_of(aggs.begin(), aggs.end(), [](const AggSpec& agg) { return holds_value_list(agg); });
}

uint64_t group_limit_for(uint64_t budget, uint64_t keys, uint64_t aggs) noexcept {
  return std::min(std::max<uint64_t>(1, budget / group_row_bytes(keys, aggs)), GROUP_COUNT_MAX);
}

// --- Group key map ----------------------------------------------------------------------------------

void GroupKeyMap::reserve(uint64_t groups) {
  uint64_t slots = 16;
  while (slots < 2 * groups) slots *= 2;
  if (slots <= slots_.size()) return;
  slots_.assign(slots, 0);
  for (uint64_t group = 0; group < hashes_.size(); ++group) {
    uint64_t slot = probe_start(hashes_[group]);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = slot_word(hashes_[group], group);
  }
  hashes_.reserve(groups);
  keys_.reserve(groups * width_);
}

uint64_t GroupKeyMap::hash(std::span<const KeyValue> key) const noexcept {
  KeyHasher hasher;
  if (count_word_) hasher.absorb_word(key.size());
  for (const KeyValue& value : key) {
    hasher.absorb_word(value.payload);
    hasher.absorb_word(value.tag);
  }
  return hasher.finish_hash();
}

bool GroupKeyMap::same_key(uint64_t group, std::span<const KeyValue> key) const noexcept {
  const KeyValue* stored = keys_.data() + group * width_;
  for (uint64_t index = 0; index < width_; ++index) {
    if (!(stored[index] == key[index])) return false;
  }
  return true;
}

std::optional<uint64_t> GroupKeyMap::find(std::span<const KeyValue> key, uint64_t hash) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const uint64_t mask = slots_.size() - 1;
  const uint64_t tag = hash & ~uint64_t{UINT32_MAX};
  for (uint64_t slot = probe_start(hash);; slot = (slot + 1) & mask) {
    const uint64_t word = slots_[slot];
    if (word == 0) return std::nullopt;
    const uint64_t group = (word & UINT32_MAX) - 1;
    if ((word & ~uint64_t{UINT32_MAX}) == tag && same_key(group, key)) return group;
  }
}

void GroupKeyMap::grow() { reserve(std::max<uint64_t>(hashes_.size() * 2, 8)); }

uint64_t GroupKeyMap::insert(std::span<const KeyValue> key, uint64_t hash) {
  if (key.size() != width_) stop_assert_eq(key.size(), width_);
  const uint64_t group = hashes_.size();
  if (group >= GROUP_COUNT_MAX) stop_assert("group ids fit in 32 bits");
  if (2 * (group + 1) > slots_.size()) grow();
  const uint64_t mask = slots_.size() - 1;
  uint64_t slot = probe_start(hash);
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = slot_word(hash, group);
  hashes_.push_back(hash);
  keys_.insert(keys_.end(), key.begin(), key.end());
  return group;
}

void GroupingState::fill_row_key(std::span<const KeyValueList> key_values, uint64_t row) {
  for (size_t key = 0; key < row_key.size(); ++key) {
    if (row >= key_values[key].size()) stop_index_out_of_bounds(row, key_values[key].size());
    row_key[key] = key_values[key][row];
  }
}

// The group of the key in row_key, whose hash is `hash`.
std::optional<uint64_t> GroupingState::group_of_hashed_row(uint64_t hash, uint64_t first_row, uint64_t limit,
                                                           std::span<const AggSpec> aggs,
                                                           std::span<const Kind> agg_input_kinds) {
  if (std::optional<uint64_t> group = map.find(row_key, hash)) return group;
  if (map.size() >= limit) return std::nullopt;
  first_rows.push_back(first_row);
  for (size_t agg = 0; agg < aggs.size(); ++agg) table.accs.push_back(Acc::make(aggs[agg], agg_input_kinds[agg]));
  return map.insert(row_key, hash);
}

// --- Folding ------------------------------------------------------------------------------------------

BlockVector<OptVal> column_to_agg_values(const Cell* column) {
  BlockVector<OptVal> out;
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  auto convert = [&](auto&& flat, auto&& make) {
    out.reserve(flat.values.size());
    for (size_t row = 0; row < flat.values.size(); ++row) {
      if (flat.validity[row] == 0) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(make(flat.values[row]));
      }
    }
  };
  if (is_int_laned(kind)) {
    convert(flatten_vector_ints(column), [](int64_t v) { return Val::of_int(v); });
  } else if (kind == Kind::Float) {
    convert(flatten_vector_floats(column), [](double v) { return Val::of_float(v); });
  } else if (kind == Kind::Bool) {
    convert(flatten_vector_bools(column), [](uint8_t v) { return Val::of_bool(v != 0); });
  } else if (kind == Kind::Str) {
    convert(flatten_vector_strs(column),
            [](BlockString& v) { return Val{decltype(Val::value)(std::in_place_index<3>, std::move(v))}; });
  } else {
    stop_unreachable(TABLE_AGG_INPUT);
  }
  return out;
}

namespace {

// The fold of one flattened column, dispatched once on the variant of the aggregate's accumulators:
// the sum of the column's own type, Mean and Count inline, every other variant through the typed
// update of the value's type.
template <class Value>
void fold_flat_column(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, std::span<const Value> values,
                      std::span<const uint8_t> validity) {
  if (values.empty()) return;
  if (ids.size() < values.size()) stop_index_out_of_bounds(values.size() - 1, ids.size());
  constexpr bool integers = std::is_same_v<Value, int64_t>;
  using Sum = std::conditional_t<integers, Acc::SumInt, Acc::SumFloat>;
  auto acc_of = [&](size_t row) -> Acc& { return table.at(ids[row], agg); };
  switch (acc_of(0).tag()) {
    case integers ? AccTag::SumInt : AccTag::SumFloat:
      for_each_present(values, validity, [&](size_t row, Value v) {
        auto& sum = state_of<Sum>(acc_of(row)).sum;
        if constexpr (integers) {
          sum += static_cast<uint64_t>(v);  // wraps
        } else {
          sum += v;
        }
      });
      return;
    case AccTag::Mean:
      for_each_present(values, validity, [&](size_t row, Value v) {
        auto& mean = state_of<Acc::Mean>(acc_of(row));
        mean.sum += static_cast<double>(v);
        mean.count += 1;
      });
      return;
    case AccTag::Count:
      for_each_present(values, validity, [&](size_t row, Value) { state_of<Acc::Count>(acc_of(row)).count += 1; });
      return;
    default:
      for_each_present(values, validity, [&](size_t row, Value v) {
        if constexpr (integers) {
          acc_update_i64(acc_of(row), v);
        } else {
          acc_update_f64(acc_of(row), v);
        }
      });
  }
}

}  // namespace

void fold_i64_column(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, std::span<const int64_t> values,
                     std::span<const uint8_t> validity) {
  fold_flat_column(table, agg, ids, values, validity);
}

void fold_f64_column(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, std::span<const double> values,
                     std::span<const uint8_t> validity) {
  fold_flat_column(table, agg, ids, values, validity);
}

// A batch whose lanes all have a row in the ids and, with nulls, a mask byte runs with the leaf's
// fields in locals and the lane counter in a register; any other batch goes lane by lane through
// the step, which stops at the first lane that lacks them.
void unpack_bits_into_acc_sym8(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                               Sym8VisitStep<AccStrTarget>& step) {
  AccStrTarget& target = step.env.target;
  unpack_bits_batched(packed, width, count, [&](std::span<const uint64_t> offsets) {
    const uint64_t first = step.lane;
    const uint64_t n = offsets.size();
    const uint64_t first_row = target.row_offset + first;
    const bool has_nulls = step.env.has_nulls;
    const uint64_t id_count = target.ids.size();
    const bool inside = first_row <= id_count && n <= id_count - first_row &&
                        (!has_nulls || (first + n + 7) / 8 <= step.env.mask.size());
    if (!inside) {
      for (const uint64_t offset : offsets) step(offset);
      return;
    }
    const uint64_t base = step.base;
    const uint64_t* values = offsets.data();
    const uint8_t* mask = step.env.mask.data();
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t lane = first + k;
      // A null lane's target step does nothing.
      if (has_nulls && ((mask[lane / 8] >> (lane % 8)) & 1) == 0) continue;
      target.word_at_row(first_row + k, base + values[k]);
    }
    step.lane = first + n;
  });
}

void fold_str_column(AccTable& table, uint64_t agg, std::span<const uint32_t> ids, const Cell* column) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  BlockVector<uint8_t> scratch;
  AccStrTarget target{table, ids, 0, agg};
  for (const Block& block : blocks) {
    if (block.tag == BlockTag::Null) continue;
    target.row_offset = block.row_offset;
    leaf_str_visit(leaf_of(block), block.lanes, scratch, target);
  }
}

KernelResult<void> fold_agg_inputs(AccTable& table, std::span<const AggSpec> aggs, std::span<const CellRef> columns,
                                   std::span<const uint32_t> ids, uint64_t rows) {
  if (ids.size() < rows) stop_index_out_of_bounds(rows, ids.size());
  const std::span<const uint32_t> row_ids = ids.first(rows);
  for (uint64_t agg = 0; agg < aggs.size(); ++agg) {
    KernelResult<CellRef> input = run_program(aggs[agg].input, columns, rows);
    if (!input) return std::move(input).error();
    const Cell* column = input->get();
    if (aggs[agg].second_input) {
      KernelResult<CellRef> second = run_program(*aggs[agg].second_input, columns, rows);
      if (!second) return std::move(second).error();
      BlockVector<OptVal> xs = column_to_agg_values(column);
      BlockVector<OptVal> ys = column_to_agg_values(second->get());
      if (xs.size() < rows || ys.size() < rows) stop_index_out_of_bounds(rows, std::min(xs.size(), ys.size()));
      for (uint64_t row = 0; row < rows; ++row) table.at(row_ids[row], agg).update_pair(xs[row], ys[row]);
      continue;
    }
    if (column->lanes != rows) stop_assert_eq(column->lanes, rows);
    const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
    if (is_int_laned(kind)) {
      const FlatInts flat = flatten_vector_ints(column);
      fold_i64_column(table, agg, row_ids, flat.values, flat.validity);
    } else if (kind == Kind::Float) {
      const FlatFloats flat = flatten_vector_floats(column);
      fold_f64_column(table, agg, row_ids, flat.values, flat.validity);
    } else if (kind == Kind::Str) {
      fold_str_column(table, agg, row_ids, column);
    } else if (kind == Kind::Bool) {
      BlockVector<OptVal> values = column_to_agg_values(column);
      for (uint64_t row = 0; row < rows; ++row) acc_update(table.at(row_ids[row], agg), std::move(values[row]));
    } else {
      stop_unreachable(TABLE_AGG_INPUT);
    }
  }
  return {};
}

// --- Serial route ---------------------------------------------------------------------------------------

AlignedLeaves aligned_leaf_lists(std::span<const CellRef> columns) {
  AlignedLeaves lists(columns.size());
  if (columns.empty()) return lists;
  BlockVector<uint64_t> lengths = chunk_lengths(columns[0].get());
  const bool shared = std::all_of(columns.begin(), columns.end(), [&](const CellRef& column) {
    const BlockVector<uint64_t> own = chunk_lengths(column.get());
    return std::equal(own.begin(), own.end(), lengths.begin(), lengths.end());
  });
  if (!shared) {
    const uint64_t rows = columns[0]->lanes;
    lengths.clear();
    for (uint64_t offset = 0; offset < rows; offset += BLOCK_LANES) {
      lengths.push_back(std::min<uint64_t>(BLOCK_LANES, rows - offset));
    }
  }
  // Each column is cut once, to a directory of exactly those blocks (a directory that has them
  // already is kept), and its children are the leaves: slicing block by block would walk the column
  // from its start for every block.
  for (size_t index = 0; index < columns.size(); ++index) {
    const Cell* column = columns[index].get();
    if (lengths.empty()) continue;
    if (lengths.size() == 1) {
      lists[index].push_back(slice_column(column, 0, lengths[0]));
      continue;
    }
    const bool directory = encoding_from_byte(static_cast<uint8_t>(column->encoding)) == Encoding::Directory;
    const BlockVector<uint64_t> own = directory ? chunk_lengths(column) : BlockVector<uint64_t>{};
    const CellRef aligned = directory && std::equal(own.begin(), own.end(), lengths.begin(), lengths.end())
                                ? CellRef::share(const_cast<Cell*>(column))
                                : rechunk_column(column, {lengths.data(), lengths.size()});
    if (encoding_from_byte(static_cast<uint8_t>(aligned->encoding)) != Encoding::Directory) {
      stop_unreachable("a column cut to several blocks is a directory");
    }
    const std::span<Cell* const> children = directory_children(aligned.get());
    if (children.size() != lengths.size()) stop_assert_eq(children.size(), lengths.size());
    for (Cell* child : children) lists[index].push_back(CellRef::share(child));
  }
  return lists;
}

void take_aligned_block(const AlignedLeaves& leaves, uint64_t block, std::vector<CellRef>& columns) {
  columns.resize(leaves.size());
  for (size_t column = 0; column < leaves.size(); ++column) {
    if (block >= leaves[column].size()) stop_index_out_of_bounds(block, leaves[column].size());
    columns[column] = leaves[column][block];
  }
}

KernelResult<uint64_t> take_key_block(const AlignedLeaves& leaves, uint64_t block, std::span<const KeySpec> keys,
                                      std::vector<CellRef>& columns, std::vector<CellRef>& key_columns,
                                      QueryContext& context) {
  if (context.cancelled()) return KernelError::cancelled();
  take_aligned_block(leaves, block, columns);
  const uint64_t lanes = columns[0]->lanes;
  if (lanes == 0) {
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
    return uint64_t{0};
  }
  key_columns.resize(keys.size());
  for (uint64_t key = 0; key < keys.size(); ++key) {
    KernelResult<CellRef> column = run_program(keys[key].program, columns, lanes);
    if (!column) return std::move(column).error();
    key_columns[key] = std::move(column).value();
  }
  return lanes;
}

namespace {

// The serial route's charge for its groups and for what its list-holding accumulators hold
// (distinct sets, value lists), and its reckoning of them against the bytes its group limit stands
// for. Groups are reckoned at group_bytes each; the accumulators are counted from their blocks. The
// reckoning adds LIST_ROW_BYTES_BOUND for each row since its last count and counts again when that
// passes the limit, at most once per eighth of growth in the rows; the charge is counted again once
// per eighth of growth in the rows, without moving the reckoning's count, so that following the
// charge does not put off the reckoning's next count.
struct SerialCharge {
  uint64_t budget = 0;
  uint64_t group_bytes = 0;
  uint64_t list_aggs = 0;
  uint64_t counted_bytes = 0;   // at the reckoning's last count
  uint64_t counted_groups = 0;
  uint64_t counted_rows = 0;
  uint64_t recount_from_rows = 0;
  uint64_t charge_from_rows = 0;
  StateCharge charge;

  bool fits(const GroupingState& state, uint64_t rows) {
    const uint64_t groups = state.map.size();
    if (list_aggs == 0) return charge.grow_to(saturating_mul(groups, group_bytes));
    const uint64_t new_groups = groups - std::min(groups, counted_groups);
    const uint64_t bound = saturating_add(
        saturating_add(counted_bytes, saturating_mul(new_groups, saturating_add(group_bytes, list_aggs * SET_ALLOCATION_BYTES))),
        saturating_mul(rows - counted_rows, saturating_mul(list_aggs, LIST_ROW_BYTES_BOUND)));
    const bool reckon = bound > budget && rows >= recount_from_rows;
    if (!reckon && rows < charge_from_rows) return true;
    const uint64_t held = held_bytes(state);
    charge_from_rows = rows + rows / LIST_RECOUNT_GROWTH;
    if (reckon) {
      counted_bytes = held;
      counted_groups = groups;
      counted_rows = rows;
      recount_from_rows = charge_from_rows;
    }
    return charge.set(held) && held <= budget;
  }

  uint64_t held_bytes(const GroupingState& state) const {
    uint64_t held = saturating_mul(state.map.size(), group_bytes);
    if (list_aggs != 0) {
      for (const Acc& acc : state.table.accs) held = saturating_add(held, acc_held_bytes(acc));
    }
    return held;
  }
};

}  // namespace

KernelResult<SerialOutcome> group_by_serial(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                            std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds,
                                            uint64_t group_limit, uint64_t row_offset, QueryContext& context) {
  if (agg_input_kinds.size() < aggs.size()) stop_assert_eq(agg_input_kinds.size(), aggs.size());
  const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
  uint64_t rows = 0;
  if (!leaves.empty()) {
    for (const CellRef& leaf : leaves[0]) rows += leaf->lanes;
  }
  const uint64_t key_count = keys.size();
  GroupingState state(key_count, key_count != 1 && key_count != 2, aggs.size());
  const uint64_t reserved = std::min(rows / SERIAL_RESERVE_ROWS_PER_GROUP, SERIAL_RESERVE_MAX);
  state.map.reserve(reserved);
  state.table.accs.reserve(reserved * aggs.size());
  reset_thread_vm();
  // Without a group limit the caller holds the charge for the grouping.
  const bool charged = group_limit != UINT64_MAX;
  const uint64_t group_bytes = group_row_bytes(key_count, aggs.size());
  SerialCharge serial_charge{
      .budget = saturating_mul(group_limit, group_bytes),
      .group_bytes = group_bytes,
      .list_aggs = static_cast<uint64_t>(std::count_if(aggs.begin(), aggs.end(), holds_value_list))};

  std::vector<CellRef> block_columns(leaves.size());
  std::vector<CellRef> key_columns(key_count);
  BlockVector<uint32_t> ids;
  uint64_t earlier_rows = 0;
  for (uint64_t block = 0; block < blocks; ++block) {
    KernelResult<uint64_t> taken = take_key_block(leaves, block, keys, block_columns, key_columns, context);
    if (!taken) return std::move(taken).error();
    const uint64_t lanes = *taken;
    if (lanes == 0) continue;
    const std::vector<KeyValueList> key_values = encode_key_columns_in_vm(key_columns);
    ids.resize(lanes);
    const bool within = state.group_rows(key_values, 0, lanes, row_offset + earlier_rows, group_limit, aggs,
                                         agg_input_kinds,
                                         [&](uint64_t row, uint64_t group) { ids[row] = static_cast<uint32_t>(group); });
    if (!within) return SerialOutcome(OverBudget{});
    KernelResult<void> folded = fold_agg_inputs(state.table, aggs, block_columns, ids, lanes);
    if (!folded) return std::move(folded).error();
    context.rows_out.fetch_add(lanes, std::memory_order_relaxed);
    context.blocks_done.fetch_add(1, std::memory_order_relaxed);
    earlier_rows += lanes;
    if (charged && !serial_charge.fits(state, earlier_rows)) return SerialOutcome(OverBudget{});
  }
  // The finished grouping's charge is what it holds; past the budget it is still kept, the work done.
  if (charged) serial_charge.charge.set(serial_charge.held_bytes(state));
  SerialGroups groups{std::move(state.first_rows), std::move(state.table), state.map.size(),
                      std::move(serial_charge.charge)};
  return SerialOutcome(std::move(groups));
}

KernelResult<std::vector<CellRef>> gather_group_key_inputs(std::span<const CellRef> columns,
                                                           std::span<const KeySpec> keys,
                                                           std::span<const uint64_t> first_rows, uint64_t groups) {
  std::set<uint64_t> read;
  for (const KeySpec& key : keys) {
    for (const Op& op : key.program.ops) {
      if (op.kind == OpKind::Col) read.insert(op.column);
    }
  }
  const std::span<const uint64_t> rows = first_rows.first(std::min<uint64_t>(groups, first_rows.size()));
  std::vector<CellRef> gathered;
  gathered.reserve(columns.size());
  for (uint64_t index = 0; index < columns.size(); ++index) {
    if (read.contains(index)) {
      KernelResult<CellRef> taken = take_rows(columns[index].get(), rows);
      if (!taken) return std::move(taken).error();
      gathered.push_back(std::move(taken).value());
    } else {
      gathered.push_back(null_column(kind_from_byte(static_cast<uint8_t>(columns[index]->kind)), groups));
    }
  }
  return gathered;
}

std::vector<CellRef> probe_columns_of(std::span<const Kind> kinds) {
  std::vector<CellRef> probes;
  probes.reserve(kinds.size());
  for (const Kind kind : kinds) probes.push_back(make_null_constant(kind_from_byte(static_cast<uint8_t>(kind)), 1));
  return probes;
}

KernelResult<Kind> probe_program_kind(const Program& program, std::span<const CellRef> probes) {
  KernelResult<CellRef> column = run_program(program, probes, 1);
  if (!column) return std::move(column).error();
  return kind_from_byte(static_cast<uint8_t>((*column)->kind));
}

KernelResult<std::vector<CellRef>> empty_key_columns(std::span<const CellRef> columns, std::span<const KeySpec> keys) {
  std::vector<Kind> kinds;
  for (const CellRef& column : columns) kinds.push_back(column->kind);
  const std::vector<CellRef> probes = probe_columns_of(kinds);
  std::vector<CellRef> out;
  for (const KeySpec& key : keys) {
    KernelResult<CellRef> column = run_program(key.program, probes, 1);
    if (!column) return std::move(column).error();
    KernelResult<CellRef> empty = take_rows(column->get(), {});
    if (!empty) return std::move(empty).error();
    out.push_back(std::move(empty).value());
  }
  return out;
}

std::vector<CellRef> finish_acc_columns(AccTable&& table, uint64_t groups, std::span<const AggSpec> aggs) {
  std::vector<ColumnBuilder> builders;
  for (const AggSpec& agg : aggs) builders.push_back(new_agg_builder(agg.kind));
  for (uint64_t group = 0; group < groups; ++group) {
    for (uint64_t agg = 0; agg < aggs.size(); ++agg) {
      OptVal value = acc_finish(std::move(table.at(group, agg)));
      if (value) {
        push_agg_value(builders[agg], *value);
      } else {
        push_null(builders[agg]);
      }
    }
  }
  std::vector<CellRef> columns;
  for (ColumnBuilder& builder : builders) columns.push_back(finish_agg_builder(std::move(builder)));
  return columns;
}

// --- Group estimate ---------------------------------------------------------------------------------

namespace {

// The blocks of the input whose keys the estimate reads, spread evenly over it.
constexpr uint64_t ESTIMATE_SAMPLE_BLOCKS = 16;

// The least a string set holding one string takes: its first table and its first text page.
inline constexpr uint64_t STR_SET_MIN_BYTES = StrSet::MIN_STR_SLOTS * (1 + sizeof(TextKey)) + StrSet::FIRST_TEXT_PAGE_BYTES;

// The least a grouping of `groups` groups over `rows` rows holds: every group's record, each
// distinct set's first slots (and a string set's first text page) and each value list's values.
uint64_t list_state_estimate(std::span<const AggSpec> aggs, std::span<const Kind> agg_input_kinds, uint64_t groups,
                             uint64_t rows, uint64_t group_bytes) {
  uint64_t bytes = saturating_mul(groups, group_bytes);
  for (size_t agg = 0; agg < aggs.size(); ++agg) {
    if (aggs[agg].op == static_cast<AggCode>(AggTag::NUnique)) {
      const uint64_t set_bytes = agg_input_kinds[agg] == Kind::Str ? STR_SET_MIN_BYTES
                                                                   : SET_MIN_SLOTS * (1 + sizeof(uint64_t)) + SET_ALLOCATION_BYTES;
      bytes = saturating_add(bytes, saturating_mul(groups, set_bytes));
    } else if (holds_value_list(aggs[agg])) {
      bytes = saturating_add(bytes, saturating_add(saturating_mul(groups, SET_ALLOCATION_BYTES),
                                                   saturating_mul(rows, LIST_VALUE_BYTES)));
    }
  }
  return bytes;
}

// An estimate of the groups of the whole input from the keys of a few blocks spread over it: the
// sample's distinct keys plus, for each row outside the sample, the share of the sample's rows whose
// key came once in it (keys met once stand for those not met yet), so that nearly unique keys
// estimate near the row count and a few repeated keys near their count. That share overstates the
// keys not met yet when each key repeats a few times across the input but mostly once within the
// sample (200,000 keys of 50 rows each over 10 million rows came out at 8.4 million), so the estimate is
// also capped by the count the sample's keys met once and twice give (d + f1^2 / 2 f2): both agree
// for keys met many times, and keys nearly all met once leave the first standing.
KernelResult<uint64_t> estimate_input_groups(const AlignedLeaves& leaves, std::span<const KeySpec> keys, uint64_t rows,
                                             QueryContext& context) {
  const uint64_t blocks = leaves.empty() ? 0 : leaves[0].size();
  if (blocks == 0) return uint64_t{0};
  GroupKeyMap map(keys.size(), keys.size() != 1 && keys.size() != 2);
  BlockVector<uint32_t> counts;
  std::vector<KeyValue> row_key(keys.size());
  std::vector<CellRef> block_columns(leaves.size());
  std::vector<CellRef> key_columns(keys.size());
  uint64_t sampled = 0;
  const uint64_t step = std::max<uint64_t>(1, blocks / ESTIMATE_SAMPLE_BLOCKS);
  for (uint64_t block = 0; block < blocks; block += step) {
    KernelResult<uint64_t> taken = take_key_block(leaves, block, keys, block_columns, key_columns, context);
    if (!taken) return std::move(taken).error();
    const std::vector<KeyValueList> key_values = encode_key_columns_in_vm(key_columns);
    for (uint64_t row = 0; row < *taken; ++row) {
      for (size_t key = 0; key < keys.size(); ++key) row_key[key] = key_values[key][row];
      const uint64_t hash = map.hash(row_key);
      if (std::optional<uint64_t> group = map.find(row_key, hash)) {
        counts[*group] += 1;
      } else {
        map.insert(row_key, hash);
        counts.push_back(1);
      }
    }
    sampled += *taken;
  }
  if (sampled == 0) return uint64_t{0};
  const uint64_t once = static_cast<uint64_t>(std::count(counts.begin(), counts.end(), 1));
  const uint64_t twice = static_cast<uint64_t>(std::count(counts.begin(), counts.end(), 2));
  const double unseen = static_cast<double>(rows - std::min(rows, sampled)) * static_cast<double>(once) /
                        static_cast<double>(sampled);
  const double singles = static_cast<double>(once);
  const double by_repeats = twice > 0 ? singles * singles / (2.0 * static_cast<double>(twice))
                                      : singles * (singles - 1.0) / 2.0;
  const double estimate = static_cast<double>(map.size()) + std::min(unseen, by_repeats);
  return std::min<uint64_t>(rows, static_cast<uint64_t>(estimate));
}

}  // namespace

// --- Entry ------------------------------------------------------------------------------------------

Result<std::vector<CellRef>> group_by_table(const GroupBySpec& spec, std::vector<CellRef> input, QueryContext& context) {
  std::vector<Kind> column_kinds;
  for (const CellRef& column : input) column_kinds.push_back(column->kind);
  const std::vector<CellRef> probes = probe_columns_of(column_kinds);
  std::vector<Kind> key_kinds;
  for (const KeySpec& key : spec.keys) {
    KernelResult<Kind> kind = probe_program_kind(key.program, probes);
    if (!kind) return EngineError(kind.error());
    key_kinds.push_back(*kind);
  }
  std::vector<Kind> agg_input_kinds;
  for (const AggSpec& agg : spec.aggs) {
    KernelResult<Kind> kind = probe_program_kind(agg.input, probes);
    if (!kind) return EngineError(kind.error());
    agg_input_kinds.push_back(*kind);
  }
  AlignedLeaves leaves = aligned_leaf_lists(input);
  context.stage.store(spec.stage, std::memory_order_relaxed);
  context.stages.store(spec.stages, std::memory_order_relaxed);
  context.blocks_done.store(0, std::memory_order_relaxed);
  context.blocks_total.store(leaves.empty() ? 0 : leaves[0].size(), std::memory_order_relaxed);

  // Large inputs on several workers take the partitioned route when their rows, or else the groups
  // a sample of their keys estimates on every worker, reckoned at a group's bytes each, fit the
  // budget twice over (the workers' groups and the merged result are held at once); everything else
  // the serial route, whose group limit hands groupings that outgrow the budget to the spill, or the
  // spill at once when the estimate already outgrows half of it, the result needing the other half.
  const uint64_t budget = memory_budget();
  const uint64_t rows = input.empty() ? 0 : input[0]->lanes;
  const uint64_t workers = effective_worker_count();
  const uint64_t bytes = group_row_bytes(key_kinds.size(), spec.aggs.size());
  bool partitioned = workers >= 2 && rows >= PARALLEL_ROW_THRESHOLD && saturating_mul(rows, 2 * bytes) <= budget;
  std::optional<uint64_t> estimated_groups;
  if (!partitioned && rows >= PARALLEL_ROW_THRESHOLD) {
    KernelResult<uint64_t> estimated = estimate_input_groups(leaves, spec.keys, rows, context);
    if (!estimated) return EngineError(estimated.error());
    estimated_groups = *estimated;
  }
  if (estimated_groups && workers >= 2 && !holds_value_lists(spec.aggs)) {
    partitioned = saturating_mul(saturating_mul(*estimated_groups, bytes), 2 * workers) <= budget;
  }
  // A grouping whose accumulators are estimated past half the budget spills at once, without a
  // serial pass that would end at the limit anyway or hold the groups and their result together.
  if (!partitioned && estimated_groups && list_state_estimate(spec.aggs, agg_input_kinds, *estimated_groups, rows, bytes) > budget / 2) {
    leaves.clear();
    const uint64_t limit = group_limit_for(budget, key_kinds.size(), spec.aggs.size());
    return group_by_spill(input, spec.keys, spec.aggs, key_kinds, agg_input_kinds, limit, estimated_groups.value_or(0), context);
  }
  if (partitioned) {
    return group_by_partitioned(input, std::move(leaves), spec.keys, spec.aggs, agg_input_kinds, workers, context,
                                key_kinds);
  }
  const uint64_t limit = group_limit_for(budget, key_kinds.size(), spec.aggs.size());
  KernelResult<SerialOutcome> serial =
      group_by_serial(leaves, spec.keys, spec.aggs, agg_input_kinds, limit, 0, context);
  leaves.clear();
  if (!serial) return EngineError(serial.error());
  if (std::holds_alternative<OverBudget>(*serial)) {
    return group_by_spill(input, spec.keys, spec.aggs, key_kinds, agg_input_kinds, limit, estimated_groups.value_or(0), context);
  }
  SerialGroups groups = std::get<SerialGroups>(std::move(*serial));

  std::vector<CellRef> columns;
  if (groups.groups == 0) {
    KernelResult<std::vector<CellRef>> empty = empty_key_columns(input, spec.keys);
    if (!empty) return EngineError(empty.error());
    columns = std::move(empty).value();
  } else {
    KernelResult<std::vector<CellRef>> gathered =
        gather_group_key_inputs(input, spec.keys, groups.first_rows, groups.groups);
    if (!gathered) return EngineError(gathered.error());
    for (const KeySpec& key : spec.keys) {
      KernelResult<CellRef> column = run_program(key.program, *gathered, groups.groups);
      if (!column) return EngineError(column.error());
      columns.push_back(std::move(column).value());
    }
  }
  for (CellRef& column : finish_acc_columns(std::move(groups.table), groups.groups, spec.aggs)) {
    columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace tarvik
