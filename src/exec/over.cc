#include "exec/over.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <variant>
#include <vector>

#include "builder.h"
#include "exec/keys.h"
#include "exec/prog.h"
#include "exec/vm.h"
#include "exec/window.h"
#include "flatten.h"
#include "kernels/take.h"
#include "plan/schema.h"

namespace tarvik {

namespace {

std::atomic<uint32_t> enabled_routes{OVER_ROUTES_ALL};

struct RouteCounters {
  std::atomic<uint64_t> aggregate{0};
  std::atomic<uint64_t> runs{0};
  std::atomic<uint64_t> scan{0};
  std::atomic<uint64_t> general{0};
};
RouteCounters route_counters;

bool route_enabled(OverRoute route) { return (enabled_routes.load(std::memory_order_relaxed) & route) != 0; }

void count_route(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

const Expr& unwrap_alias(const Expr& expr) {
  const Expr* node = &expr;
  while (const auto* alias = node->get_if<Expr::Alias>()) node = alias->inner.get();
  return *node;
}

}  // namespace

uint32_t set_over_routes(uint32_t mask) { return enabled_routes.exchange(mask & OVER_ROUTES_ALL); }

OverRouteCounts over_route_counts() {
  return {route_counters.aggregate.load(), route_counters.runs.load(), route_counters.scan.load(),
          route_counters.general.load()};
}

// --- Partition numbering ---------------------------------------------------------------------------

PartitionTable::PartitionTable(uint64_t key_count) : key_count_(key_count) {
  slots_.assign(16, 0);
  mask_ = slots_.size() - 1;
}

uint64_t PartitionTable::hash(const KeyValue* key) const {
  KeyHasher hasher;
  if (key_count_ != 1 && key_count_ != 2) hasher.absorb_word(key_count_);
  for (uint64_t index = 0; index < key_count_; ++index) {
    hasher.absorb_word(key[index].payload);
    hasher.absorb_word(key[index].tag);
  }
  return hasher.finish_hash();
}

void PartitionTable::grow() {
  BlockVector<uint32_t> slots(slots_.size() * 2, 0);
  const uint64_t mask = slots.size() - 1;
  for (uint64_t partition = 0; partition < size_; ++partition) {
    uint64_t slot = hashes_[partition] & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = static_cast<uint32_t>(partition + 1);
  }
  slots_ = std::move(slots);
  mask_ = mask;
}

uint32_t PartitionTable::find_or_insert(const KeyValue* key) {
  const uint64_t key_hash = hash(key);
  uint64_t slot = key_hash & mask_;
  while (const uint32_t held = slots_[slot]) {
    const uint64_t partition = held - 1;
    if (hashes_[partition] == key_hash && std::equal(key, key + key_count_, keys_.data() + partition * key_count_)) {
      return static_cast<uint32_t>(partition);
    }
    slot = (slot + 1) & mask_;
  }
  // Partition numbers are 32-bit; the last one stays free as the empty-slot marker's complement.
  if (size_ >= std::numeric_limits<uint32_t>::max() - 1) stop_assert("at most 2^32 - 2 partitions");
  const uint64_t partition = size_++;
  keys_.insert(keys_.end(), key, key + key_count_);
  hashes_.push_back(key_hash);
  slots_[slot] = static_cast<uint32_t>(partition + 1);
  // Kept at most half full, so probes stay short.
  if (size_ * 2 > slots_.size()) grow();
  return static_cast<uint32_t>(partition);
}

// --- Broadcast -------------------------------------------------------------------------------------

KernelResult<CellRef> broadcast_scalar_column(const Cell* column, uint64_t n) {
  const Kind kind = column->kind;
  LitValue literal = LitValue::null_of(kind);
  switch (kind) {
    case Kind::Bool: {
      FlatBools flat = flatten_vector_bools(column);
      if (flat.validity.at(0) != 0) literal = LitValue::of_bool(flat.values.at(0) != 0);
      break;
    }
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: {
      FlatInts flat = flatten_vector_ints(column);
      if (flat.validity.at(0) != 0) {
        const int64_t value = flat.values.at(0);
        literal = kind == Kind::Int    ? LitValue::of_int(value)
                  : kind == Kind::Date ? LitValue::of_date(value)
                  : kind == Kind::Time ? LitValue::of_time(value)
                                       : LitValue::of_timestamp(value);
      }
      break;
    }
    case Kind::Float: {
      FlatFloats flat = flatten_vector_floats(column);
      if (flat.validity.at(0) != 0) literal = LitValue::of_float(flat.values.at(0));
      break;
    }
    case Kind::Str: {
      FlatStrs flat = flatten_vector_strs(column);
      if (flat.validity.at(0) != 0) literal = LitValue::of_str(std::string(flat.values.at(0).data(), flat.values.at(0).size()));
      break;
    }
    case Kind::Table: return KernelError::type();
    default: stop_assert("valid kind");
  }
  return make_constant_column(literal, n);
}

namespace {

// --- Shared steps of the routes --------------------------------------------------------------------

// The partition keys as key values, one list per key expression. A one-lane key (a literal, an
// aggregate) stands for every row; a key of any other length than the rows is a Shape error. Over
// no rows the keys are evaluated for their errors only.
KernelResult<std::vector<KeyValueList>> eval_partition_keys(std::span<const Expr> partition_by,
                                                            std::span<const CellRef> columns,
                                                            std::span<const std::string> names, uint64_t rows,
                                                            const QueryContext& ctx) {
  std::vector<CellRef> keys;
  for (const Expr& key_expr : partition_by) {
    KernelResult<CellRef> evaluated = eval_window_expr(key_expr, columns, names, rows, ctx);
    if (!evaluated) return std::move(evaluated).error();
    CellRef key = std::move(evaluated).value();
    if (rows == 0) continue;
    if (key->lanes != rows) {
      if (key->lanes != 1) return KernelError::shape();
      KernelResult<CellRef> widened = broadcast_scalar_column(key.get(), rows);
      if (!widened) return std::move(widened).error();
      key = std::move(widened).value();
    }
    keys.push_back(std::move(key));
  }
  // Strings get their ids from the calling thread's dictionary, emptied first; a nested Over that
  // the key expressions ran has finished with it by now.
  reset_thread_vm();
  if (rows == 0) return std::vector<KeyValueList>(partition_by.size());
  return encode_key_columns_in_vm(keys);
}

// Every row's partition number, dense in order of first appearance (no key: all rows in 0).
struct PartitionIds {
  BlockVector<uint32_t> ids;
  uint64_t count = 0;
};

PartitionIds number_partitions(std::span<const KeyValueList> keys, uint64_t rows) {
  PartitionIds result;
  result.ids.resize(rows);
  PartitionTable table(keys.size());
  if (keys.size() == 1) {
    const KeyValueList& only = keys[0];
    for (uint64_t row = 0; row < rows; ++row) result.ids[row] = table.find_or_insert(&only.at(row));
  } else {
    std::vector<KeyValue> tuple(keys.size());
    for (uint64_t row = 0; row < rows; ++row) {
      for (size_t key = 0; key < keys.size(); ++key) tuple[key] = keys[key].at(row);
      result.ids[row] = table.find_or_insert(tuple.data());
    }
  }
  result.count = rows == 0 ? 0 : std::max<uint64_t>(table.size(), 1);
  return result;
}

// The columns the inner expression reads: names sorted by their bytes without repeats, with the
// position of each among the input names (the first of its name). A missing one is Type; one of
// another length than the input's rows is Shape (its rows could not be cut by partition).
struct NeededColumns {
  std::vector<std::string> names;
  std::vector<uint64_t> positions;
};

KernelResult<NeededColumns> needed_columns(const Expr& inner, std::span<const CellRef> columns,
                                           std::span<const std::string> names, uint64_t rows) {
  NeededColumns needed;
  collect_expr_columns(inner, needed.names);
  std::sort(needed.names.begin(), needed.names.end());
  needed.names.erase(std::unique(needed.names.begin(), needed.names.end()), needed.names.end());
  for (const std::string& name : needed.names) {
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) return KernelError::type();
    const auto position = static_cast<uint64_t>(found - names.begin());
    if (position >= columns.size()) return KernelError::type();
    if (columns[position]->lanes != rows) return KernelError::shape();
    needed.positions.push_back(position);
  }
  return needed;
}

// --- Partition results back at their rows -----------------------------------------------------------

// One value and one validity byte per row of the over input, of the result kind; rows that no
// partition writes stay null.
struct FlatValues {
  Kind kind = Kind::Int;
  std::variant<BlockVector<int64_t>, BlockVector<double>, BlockVector<uint8_t>, BlockVector<BlockString>> values;
  BlockVector<uint8_t> validity;

  FlatValues(Kind result_kind, uint64_t rows) : kind(result_kind), validity(rows, 0) {
    switch (result_kind) {
      case Kind::Float: values.emplace<BlockVector<double>>(rows, 0.0); break;
      case Kind::Bool: values.emplace<BlockVector<uint8_t>>(rows, 0); break;
      case Kind::Str: values.emplace<BlockVector<BlockString>>(rows); break;
      default: values.emplace<BlockVector<int64_t>>(rows, 0); break;
    }
  }
};

template <class Value, class Flat>
void scatter_flat(BlockVector<Value>& values, BlockVector<uint8_t>& validity, Flat&& flat,
                  std::span<const uint64_t> rows, bool broadcast) {
  if (broadcast) {
    for (uint64_t row : rows) {
      values.at(row) = flat.values.at(0);
      validity.at(row) = flat.validity.at(0);
    }
    return;
  }
  for (size_t index = 0; index < rows.size(); ++index) {
    values.at(rows[index]) = std::move(flat.values.at(index));
    validity.at(rows[index]) = flat.validity.at(index);
  }
}

// Writes the column's values at the given rows: row i of the column at rows[i], or its one row at
// every one of them when broadcast. The caller has checked the column's length and kind.
void scatter_flat_values(FlatValues& out, const Cell* column, std::span<const uint64_t> rows, bool broadcast) {
  std::visit(
      [&](auto& values) {
        using Value = typename std::remove_reference_t<decltype(values)>::value_type;
        if constexpr (std::is_same_v<Value, int64_t>) {
          scatter_flat(values, out.validity, flatten_vector_ints(column), rows, broadcast);
        } else if constexpr (std::is_same_v<Value, double>) {
          scatter_flat(values, out.validity, flatten_vector_floats(column), rows, broadcast);
        } else if constexpr (std::is_same_v<Value, uint8_t>) {
          scatter_flat(values, out.validity, flatten_vector_bools(column), rows, broadcast);
        } else {
          scatter_flat(values, out.validity, flatten_vector_strs(column), rows, broadcast);
        }
      },
      out.values);
}

CellRef build_int_column(Kind kind, std::span<const int64_t> values, std::span<const uint8_t> validity) {
  IntBuilder builder = new_int_builder(kind, values.size());
  extend_int_builder(builder, values.data(), values.size(), validity);
  return build_int_vector(std::move(builder));
}

CellRef build_float_column(std::span<const double> values, std::span<const uint8_t> validity) {
  FloatBuilder builder = new_float_builder(values.size());
  extend_float_builder(builder, values.data(), values.size(), validity);
  return build_float_vector(std::move(builder));
}

CellRef build_bool_column(std::span<const uint8_t> values, std::span<const uint8_t> validity) {
  BoolBuilder builder = new_bool_builder(values.size());
  extend_bool_builder(builder, values.data(), values.size(), validity);
  return build_bool_vector(std::move(builder));
}

CellRef build_column_from_flat(FlatValues&& flat) {
  if (auto* ints = std::get_if<BlockVector<int64_t>>(&flat.values)) {
    return build_int_column(flat.kind, *ints, flat.validity);
  }
  if (auto* floats = std::get_if<BlockVector<double>>(&flat.values)) return build_float_column(*floats, flat.validity);
  if (auto* bools = std::get_if<BlockVector<uint8_t>>(&flat.values)) return build_bool_column(*bools, flat.validity);
  auto& strings = std::get<BlockVector<BlockString>>(flat.values);
  StrBuilder builder = new_str_builder(strings.size());
  const size_t count = std::min(strings.size(), flat.validity.size());
  for (size_t row = 0; row < count; ++row) {
    if (flat.validity[row] != 0) {
      push_str(builder, strings[row].data(), strings[row].size());
    } else {
      push_str_null(builder);
    }
  }
  return build_str_vector(std::move(builder));
}

// --- The general route ------------------------------------------------------------------------------

// Gathers each partition's rows of the needed columns, evaluates the inner expression over them
// and scatters the result back to the partition's rows. Every partition result must have the first
// one's kind (a Directory of mixed kinds would read one payload as another) and either the
// partition's length or one row.
KernelResult<CellRef> over_general(const Expr& inner, std::span<const Expr> partition_by, const NeededColumns& needed,
                                   std::span<const CellRef> columns, std::span<const std::string> names,
                                   uint64_t rows, const QueryContext& ctx) {
  KernelResult<std::vector<KeyValueList>> keys = eval_partition_keys(partition_by, columns, names, rows, ctx);
  if (!keys) return std::move(keys).error();
  std::vector<CellRef> needed_input;
  for (uint64_t position : needed.positions) needed_input.push_back(columns[position]);

  if (rows == 0) {
    KernelResult<std::vector<CellRef>> empty = take_rows_of_columns(needed_input, {});
    if (!empty) return std::move(empty).error();
    return eval_window_expr(inner, empty.value(), needed.names, 0, ctx);
  }

  // Rows grouped by partition: partition p's rows, ascending, are order[starts[p] .. starts[p + 1]).
  const PartitionIds partitions = number_partitions(keys.value(), rows);
  keys.value().clear();
  BlockVector<uint64_t> starts(partitions.count + 1, 0);
  for (uint32_t id : partitions.ids) ++starts[id + 1];
  for (uint64_t partition = 0; partition < partitions.count; ++partition) starts[partition + 1] += starts[partition];
  BlockVector<uint64_t> order(rows);
  {
    BlockVector<uint64_t> next(starts.begin(), starts.end() - 1);
    for (uint64_t row = 0; row < rows; ++row) order[next[partitions.ids[row]]++] = row;
  }

  std::vector<WindowColumnReader> readers;
  for (const CellRef& column : needed_input) readers.push_back(new_window_column_reader(column.get()));
  std::vector<uint64_t> picks(needed_input.size());
  for (size_t index = 0; index < picks.size(); ++index) picks[index] = index;

  std::optional<FlatValues> out;
  for (uint64_t partition = 0; partition < partitions.count; ++partition) {
    if (ctx.cancelled()) return KernelError::cancelled();
    const std::span<const uint64_t> piece(order.data() + starts[partition], starts[partition + 1] - starts[partition]);
    WindowColumnIter iter{picks, readers, 0, needed_input, piece, std::nullopt};
    std::vector<CellRef> gathered;
    while (std::optional<CellRef> column = take_window_column_step(iter)) gathered.push_back(std::move(*column));
    if (iter.error) return std::move(*iter.error);
    KernelResult<CellRef> evaluated = eval_window_expr(inner, gathered, needed.names, piece.size(), ctx);
    if (!evaluated) return std::move(evaluated).error();
    const CellRef& result = evaluated.value();
    if (!out) {
      if (result->kind == Kind::Table) return KernelError::type();
      out.emplace(result->kind, rows);
    } else if (result->kind != out->kind) {
      return KernelError::type();
    }
    if (result->lanes == piece.size()) {
      scatter_flat_values(*out, result.get(), piece, false);
    } else if (result->lanes == 1) {
      scatter_flat_values(*out, result.get(), piece, true);
    } else {
      return KernelError::shape();
    }
  }
  return build_column_from_flat(std::move(*out));
}

}  // namespace

KernelResult<CellRef> eval_over(const Expr::Over& node, std::span<const CellRef> columns,
                                std::span<const std::string> names, uint64_t rows, const QueryContext& ctx) {
  const Expr& inner = unwrap_alias(*node.inner);
  KernelResult<NeededColumns> needed = needed_columns(inner, columns, names, rows);
  if (!needed) return std::move(needed).error();
  KernelResult<CellRef> result = over_general(inner, node.partition_by, needed.value(), columns, names, rows, ctx);
  if (result) count_route(route_counters.general);
  return result;
}

}  // namespace tarvik
