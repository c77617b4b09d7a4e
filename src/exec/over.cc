#include "exec/over.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "exec/group.h"
#include "exec/keys.h"
#include "exec/parallel.h"
#include "exec/prog.h"
#include "exec/sort/compare.h"
#include "exec/sort/sort_key.h"
#include "exec/vm.h"
#include "exec/window.h"
#include "decode.h"
#include "mask.h"
#include "flatten.h"
#include "kernels/agg.h"
#include "kernels/align.h"
#include "kernels/concat.h"
#include "kernels/gather_rising.h"
#include "kernels/scan.h"
#include "kernels/take.h"
#include "plan/schema.h"
#include "runtime.h"
#include "uninit_alloc.h"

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

uint32_t PartitionTable::insert(const KeyValue* key, uint64_t key_hash, uint64_t slot) {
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

// The partition key columns, one per key expression, each of `rows` lanes. A one-lane key (a
// literal, an aggregate) stands for every row; a key of any other length than the rows is a Shape
// error. Over no rows the keys are evaluated for their errors only and none is returned.
KernelResult<std::vector<CellRef>> eval_partition_key_columns(std::span<const Expr> partition_by,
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
  return keys;
}

// No leaf gives an empty column of the kind, one leaf is the column itself, more make a Directory.
CellRef join_leaves(Kind kind, std::vector<CellRef> leaves, uint64_t lanes, bool has_nulls) {
  if (leaves.size() == 1) return std::move(leaves[0]);
  std::vector<Cell*> children;
  children.reserve(leaves.size());
  for (CellRef& leaf : leaves) children.push_back(leaf.detach());
  return CellRef::adopt(make_directory(kind, children, lanes, has_nulls));
}

// A column prepared for cutting row ranges: its leaf cells and the first row of each. The column
// holds the leaves, which are listed without a reference each: the steps of a parallel pass share
// the cells' headers between cores, and a count raised and dropped on every leaf would move each
// header from core to core twice while the other workers wait.
struct BlockedColumn {
  CellRef column;
  BlockVector<const Cell*> leaves;
  BlockVector<uint64_t> starts;
  Kind kind;
};

BlockedColumn compute_block_offsets(const Cell* column) {
  BlockedColumn blocked{CellRef::share(const_cast<Cell*>(column)), {}, {}, column->kind};
  list_leaf_cells(column, blocked.leaves);
  uint64_t start = 0;
  for (const Cell* leaf : blocked.leaves) {
    blocked.starts.push_back(start);
    start += leaf->lanes;
  }
  return blocked;
}

// The leaves of the column that hold its first `rows` rows (at least), with their first rows: a
// probe of a long column's head reads none of the cells past it.
BlockedColumn leading_blocks(const Cell* column, uint64_t rows) {
  if (column->encoding != Encoding::Directory) return compute_block_offsets(column);
  BlockedColumn blocked{CellRef::share(const_cast<Cell*>(column)), {}, {}, column->kind};
  uint64_t start = 0;
  for (Cell* child : directory_children(column)) {
    if (start >= rows) break;
    if (child->encoding == Encoding::Directory) return compute_block_offsets(column);
    blocked.leaves.push_back(child);
    blocked.starts.push_back(start);
    start += child->lanes;
  }
  return blocked;
}

// Rows [start, start + len) of the column: leaves inside the range are shared, the two partial
// leaves at its ends copied.
KernelResult<CellRef> slice_column(const BlockedColumn& column, uint64_t start, uint64_t len) {
  const uint64_t end = start + len;
  const auto after = std::upper_bound(column.starts.begin(), column.starts.end(), start);
  size_t leaf = after == column.starts.begin() ? 0 : static_cast<size_t>(after - column.starts.begin()) - 1;
  std::vector<CellRef> pieces;
  uint64_t lanes = 0;
  bool has_nulls = false;
  for (; leaf < column.leaves.size() && column.starts[leaf] < end; ++leaf) {
    const Cell* cell = column.leaves[leaf];
    const uint64_t leaf_start = column.starts[leaf];
    const uint64_t leaf_end = leaf_start + cell->lanes;
    if (leaf_end <= start) continue;
    CellRef piece;
    if (leaf_start >= start && leaf_end <= end) {
      piece = CellRef::share(const_cast<Cell*>(cell));
    } else {
      const uint64_t from = std::max(start, leaf_start) - leaf_start;
      const uint64_t to = std::min(leaf_end, end) - leaf_start;
      BlockVector<uint64_t> lanes_taken(to - from);
      for (uint64_t lane = from; lane < to; ++lane) lanes_taken[lane - from] = lane;
      KernelResult<CellRef> taken = take_rows(cell, lanes_taken);
      if (!taken) return taken;
      piece = std::move(taken).value();
    }
    lanes += piece->lanes;
    has_nulls = has_nulls || (piece->attrs & HAS_NULLS) != 0;
    pieces.push_back(std::move(piece));
  }
  return join_leaves(column.kind, std::move(pieces), lanes, has_nulls);
}

// A working list whose entries are all written before they are read, so growing it writes nothing;
// a large one takes huge pages, which fault once per 2 MiB as it fills and unmap at once.
template <class T>
using FillLaterVector = std::vector<T, LeftUninitialized<LargeAllocator, T>>;

// Sizes an array that each row range fills for itself to `count` lanes. One past LARGE_ARRAY_MIN
// takes a whole number of 2 MiB pages: its tail past the last huge-page boundary would otherwise
// fault in hundreds of small pages, once on every worker, while a single array over all the rows
// pays that once.
template <class T>
void resize_range_array(FillLaterVector<T>& array, uint64_t count) {
  constexpr uint64_t HUGE_PAGE_BYTES = uint64_t{2} << 20;
  static_assert(HUGE_PAGE_BYTES % sizeof(T) == 0);
  const uint64_t bytes = count * sizeof(T);
  if (bytes >= LARGE_ARRAY_MIN) array.reserve((bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * (HUGE_PAGE_BYTES / sizeof(T)));
  array.resize(count);
}

// Rows grouped by partition: partition p's rows, ascending, are order[starts[p] .. starts[p + 1]),
// partitions numbered in order of first appearance. One counting pass over the row numbers serves
// every partition, which the tasks then read in place.
struct PartitionOrder {
  BlockVector<uint64_t> order;
  BlockVector<uint64_t> starts;
  uint64_t count() const noexcept { return starts.size() - 1; }
  std::span<const uint64_t> rows_of(uint64_t partition) const {
    return {order.data() + starts[partition], starts[partition + 1] - starts[partition]};
  }
};

// One row range's share of the partition order: each row's local partition number, each local
// partition's row count (then its next slot in the shared order) and its global number.
struct RangeRows {
  uint64_t start = 0;
  FillLaterVector<uint32_t> groups;  // each row's local partition
  BlockVector<uint64_t> firsts;   // each local partition's first row (UINT64_MAX for none)
  BlockVector<uint32_t> global_of;
  // The lane counts of the output blocks the range's rows make when the key's blocks are not cut
  // at every BLOCK_LANES rows (a filtered input's are shorter), so that the result lines up with
  // the input block for block and needs no re-cut; empty for blocks of BLOCK_LANES.
  BlockVector<uint64_t> block_lengths;
};

// Calls block(offset, length) for each output block of a range of `count` rows, in row order.
template <class Block>
void for_each_range_block(const RangeRows& range, uint64_t count, const Block& block) {
  if (range.block_lengths.empty()) {
    for (uint64_t offset = 0; offset < count; offset += BLOCK_LANES) {
      block(offset, std::min<uint64_t>(BLOCK_LANES, count - offset));
    }
    return;
  }
  uint64_t offset = 0;
  for (const uint64_t length : range.block_lengths) {
    block(offset, length);
    offset += length;
  }
}

// Every row's partition, row range by row range: a row's partition is
// ranges[r].global_of[ranges[r].groups[i]], partitions numbered 0 .. count - 1 in order of first
// appearance. Numbered by code, a row's partition is its group itself, the same in every range
// (every global_of is empty), and count bounds the codes, some of which no row may hold.
struct PartitionNumbers {
  BlockVector<RangeRows> ranges;
  uint64_t count = 0;
  bool shared_locals = false;  // every range's global_of is the same
  bool by_code = false;
  bool hooked = false;  // the CodedRangeHook given ran on every range
};

// How the partitions are numbered: in order of their first rows, or, where the caller's results do
// not depend on the numbers, by a key's dense codes when it has them (PartitionNumbers::by_code).
enum class Numbering { FirstRows, AnyOrder };

// Work on each row range numbered by code, run by the worker that coded it while its codes are
// fresh in cache (by the first worker free once the workers have coded every piece, where they
// share out a range's pieces): start(range count, with_after) on the calling thread first, with
// whether after_ranges (below) runs in this numbering, then range(index, range, code count) once
// for each range, or more than once when a first coding gives up and another one follows. The
// caller finds every range's run in place only if the numbers come back by_code. Where numbering
// gives them, and the hook takes them, stretch(index, range, code count, first, count) hands the
// worker coding a range each stretch of its codes as they are written (rows first .. first + count
// of the range, in row order, before the range's run), and answers whether it took it: a stretch
// taken has had its codes checked to lie below the code count, which the numbering leaves to it.
struct CodedRangeHook {
  std::function<void(uint64_t ranges, bool with_after)> start;
  std::function<void(uint64_t index, const RangeRows& range, uint64_t codes)> range;
  std::function<bool(uint64_t index, const RangeRows& range, uint64_t codes, uint64_t first, uint64_t count)> stretch;
  // Where given, and the codes are the numbers in every range, after_ranges(gave_up) is run by each
  // worker of the numbering's pass once no range is left for it to code: work that waits on the
  // ranges' runs then starts on the first ones while the last are still coded, in the same pass.
  // The ranges handed to range() stay in place until the numbering returns. `gave_up` turns true
  // once a range cannot be coded or its coding stops; the work then ends without waiting on it.
  std::function<void(const std::atomic<bool>& gave_up)> after_ranges;
};

// The partition numbers of rows >= 1 rows by the key columns (each of `rows` lanes; none puts every
// row in one partition), the key values read on the workers range by range. `finer` cuts a large
// input into more ranges than workers, so that a worker that starts late or runs slow holds up
// each phase by a smaller share of its rows.
PartitionNumbers number_partitions(std::span<const CellRef> key_columns, uint64_t rows,
                                   Numbering numbering = Numbering::FirstRows,
                                   const CodedRangeHook* on_coded = nullptr, bool finer = false);

// Where each range's kept rows go in one array grouped by partition once every local partition
// has its global number (below `partition_count`): each range's kept rows counted by local
// partition, the partitions' starts by a prefix sum of the counts (one more than the partitions),
// and each range's first slot per local partition, after the earlier ranges' rows of the
// partition, so that a range writing its rows in row order keeps each partition's rows ascending.
// keep(row) says whether a row is placed.
struct PartitionSlots {
  BlockVector<uint64_t> starts;
  BlockVector<BlockVector<uint64_t>> firsts;  // per range, per local partition
};

template <class Keep>
PartitionSlots partition_slots(const BlockVector<RangeRows>& ranges, uint64_t partition_count, uint64_t workers,
                               const Keep& keep) {
  BlockVector<uint64_t> range_indexes(ranges.size());
  for (uint64_t index = 0; index < ranges.size(); ++index) range_indexes[index] = index;
  PartitionSlots slots;
  slots.firsts = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    const RangeRows& range = ranges[index];
    BlockVector<uint64_t> counts(range.global_of.size(), 0);
    for (uint64_t offset = 0; offset < range.groups.size(); ++offset) {
      if (keep(range.start + offset)) ++counts[range.groups[offset]];
    }
    return counts;
  });
  BlockVector<uint64_t>& starts = slots.starts;
  starts.assign(partition_count + 1, 0);
  for (uint64_t index = 0; index < ranges.size(); ++index) {
    for (uint64_t local = 0; local < slots.firsts[index].size(); ++local) {
      starts[ranges[index].global_of[local] + 1] += slots.firsts[index][local];
    }
  }
  for (uint64_t partition = 0; partition < partition_count; ++partition) starts[partition + 1] += starts[partition];
  BlockVector<uint64_t> next(starts.begin(), starts.end() - 1);
  for (uint64_t index = 0; index < ranges.size(); ++index) {
    for (uint64_t local = 0; local < slots.firsts[index].size(); ++local) {
      const uint64_t count = slots.firsts[index][local];
      uint64_t& partition_next = next[ranges[index].global_of[local]];
      slots.firsts[index][local] = partition_next;
      partition_next += count;
    }
  }
  return slots;
}

// Places an item of every kept row at its slot of partition_slots (whose starts are returned),
// each range's items written by a worker. item(row) is what is written for a row.
template <class Item, class Keep, class MakeItem>
BlockVector<uint64_t> place_by_partition(BlockVector<RangeRows>& ranges, uint64_t partition_count, uint64_t workers,
                                         BlockVector<Item>& items, const Keep& keep, const MakeItem& item) {
  PartitionSlots slots = partition_slots(ranges, partition_count, workers, keep);
  BlockVector<uint64_t> range_indexes(ranges.size());
  for (uint64_t index = 0; index < ranges.size(); ++index) range_indexes[index] = index;
  items.resize(slots.starts[partition_count]);
  Item* placed = items.data();
  pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    const RangeRows& range = ranges[index];
    uint64_t* range_slots = slots.firsts[index].data();
    const uint32_t* groups = range.groups.data();
    const uint64_t count = range.groups.size();
    for (uint64_t offset = 0; offset < count; ++offset) {
      const uint64_t row = range.start + offset;
      if (keep(row)) placed[range_slots[groups[offset]]++] = item(row);
    }
    return count;
  });
  return std::move(slots.starts);
}

// The partition order of rows >= 1 rows by the key columns (one per key expression, each of `rows`
// lanes; none puts every row in one partition). The key values are read on the workers, row range
// by row range, and the row numbers placed by them too.
PartitionOrder order_rows_by_partition(std::span<const CellRef> key_columns, uint64_t rows);

// Contiguous ranges of partitions of about `target` rows each (a larger partition alone), as
// [first, last) pairs: the items that the partition tasks share out.
// `starts` holds each partition's first slot and then the end.
BlockVector<std::pair<uint64_t, uint64_t>> partition_ranges(const BlockVector<uint64_t>& starts, uint64_t target) {
  BlockVector<std::pair<uint64_t, uint64_t>> ranges;
  const uint64_t count = starts.size() - 1;
  uint64_t first = 0;
  for (uint64_t partition = 0; partition < count; ++partition) {
    if (starts[partition + 1] - starts[first] >= target) {
      ranges.emplace_back(first, partition + 1);
      first = partition + 1;
    }
  }
  if (first < count) ranges.emplace_back(first, count);
  return ranges;
}

// The item size of the partition tasks: a few items per worker so that uneven partitions even out.
uint64_t partition_task_rows(uint64_t rows, uint64_t workers) {
  return std::max<uint64_t>(rows / (workers * 8), 1);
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

// Output rows of one column-building task: whole blocks, so that the cells of consecutive slices
// are the blocks one builder would cut.
constexpr uint64_t BUILD_SLICE_ROWS = 64 * BLOCK_LANES;

// The slices' output blocks, in order, as one column of the result kind. Each slice's lane
// count and nulls come from its own list, so that the calling thread reads none of the cells,
// which the workers made in their own caches.
CellRef join_range_blocks(BlockVector<BlockList>& slices, Kind result_kind) {
  BlockList out{{}, 0, false, result_kind};
  uint64_t cells = 0;
  for (const BlockList& slice : slices) cells += slice.cells.size();
  out.cells.reserve(cells);
  for (BlockList& slice : slices) {
    for (CellRef& cell : slice.cells) out.cells.push_back(std::move(cell));
    out.total_lanes += slice.total_lanes;
    out.any_nulls = out.any_nulls || slice.any_nulls;
  }
  return finish_block_list(out);
}

// The Int (of `kind`) or Float column of the values and validity bytes, its blocks encoded on the
// workers slice by slice; a column of one slice is built on the calling thread.
template <class Value>
CellRef build_column_on_workers(Kind kind, std::span<const Value> values, std::span<const uint8_t> validity,
                                uint64_t workers) {
  const uint64_t rows = values.size();
  if (workers < 2 || rows <= BUILD_SLICE_ROWS) {
    if constexpr (std::is_same_v<Value, double>) {
      return build_float_column(values, validity);
    } else {
      return build_int_column(kind, values, validity);
    }
  }
  BlockVector<uint64_t> slice_starts;
  for (uint64_t start = 0; start < rows; start += BUILD_SLICE_ROWS) slice_starts.push_back(start);
  BlockVector<BlockList> slices = pool_claim_map(std::move(slice_starts), workers, [&](uint64_t start) {
    const uint64_t count = std::min(BUILD_SLICE_ROWS, rows - start);
    auto builder = [&] {
      if constexpr (std::is_same_v<Value, double>) {
        return new_float_builder(count);
      } else {
        return new_int_builder(kind, count);
      }
    }();
    builder.extend(values.data() + start, count, validity.subspan(start, count));
    return std::move(builder).finish();
  });
  return join_range_blocks(slices, kind);
}

// Hands the thread's recycled cell headers back to its allocator cache however the body ends.
struct DrainCellsOnExit {
  ~DrainCellsOnExit() { release_thread_cells(); }
};

// --- The general route ------------------------------------------------------------------------------

// Gathers each partition's rows of the needed columns, evaluates the inner expression over them
// and scatters the result back to the partition's rows. Every partition result must have the first
// one's kind (a Directory of mixed kinds would read one payload as another) and either the
// partition's length or one row.
KernelResult<CellRef> over_general(const Expr& inner, std::span<const Expr> partition_by, const NeededColumns& needed,
                                   std::span<const CellRef> columns, std::span<const std::string> names,
                                   uint64_t rows, const QueryContext& ctx) {
  KernelResult<std::vector<CellRef>> keys = eval_partition_key_columns(partition_by, columns, names, rows, ctx);
  if (!keys) return std::move(keys).error();
  std::vector<CellRef> needed_input;
  for (uint64_t position : needed.positions) needed_input.push_back(columns[position]);

  if (rows == 0) {
    KernelResult<std::vector<CellRef>> empty = take_rows_of_columns(needed_input, {});
    if (!empty) return std::move(empty).error();
    return eval_window_expr(inner, empty.value(), needed.names, 0, ctx);
  }

  const PartitionOrder partitions = order_rows_by_partition(keys.value(), rows);
  keys.value().clear();
  std::vector<uint64_t> picks(needed_input.size());
  for (size_t index = 0; index < picks.size(); ++index) picks[index] = index;

  // Evaluates the partitions [first, last) in order, each over its rows gathered with readers of
  // the caller's own, and writes every result at its partition's rows of the one output.
  std::optional<FlatValues> out;
  auto eval_partitions = [&](std::pair<uint64_t, uint64_t> range) -> KernelResult<uint64_t> {
    std::vector<WindowColumnReader> readers;
    for (const CellRef& column : needed_input) readers.push_back(new_window_column_reader(column.get()));
    for (uint64_t partition = range.first; partition < range.second; ++partition) {
      if (ctx.cancelled()) return KernelError::cancelled();
      const std::span<const uint64_t> piece = partitions.rows_of(partition);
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
    return range.second - range.first;
  };

  // The first partition fixes the result kind on the calling thread; the workers share out the
  // rest in ranges of partitions, and the first error in partition order is the answer.
  KernelResult<uint64_t> first = eval_partitions({0, 1});
  if (!first) return std::move(first).error();
  const uint64_t workers = workers_within_cores(effective_worker_count());
  BlockVector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& range : partition_ranges(partitions.starts, partition_task_rows(rows, workers))) {
    if (range.second > 1) ranges.emplace_back(std::max<uint64_t>(range.first, 1), range.second);
  }
  auto done = scoped_try_map(std::move(ranges), workers, [&](std::pair<uint64_t, uint64_t> range) {
    const DrainCellsOnExit drain;
    return eval_partitions(range);
  });
  if (!done) return std::move(done).error();
  return build_column_from_flat(std::move(*out));
}

// --- Partition scans --------------------------------------------------------------------------------

// Integer sums and differences wrap; float ones follow IEEE arithmetic.
template <class Value>
Value scan_add(Value a, Value b) {
  if constexpr (std::is_same_v<Value, int64_t>) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  } else {
    return a + b;
  }
}
template <class Value>
Value scan_sub(Value a, Value b) {
  if constexpr (std::is_same_v<Value, int64_t>) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  } else {
    return a - b;
  }
}

// The running state a cumulative scan starts from: 0, or the largest (minimum) or smallest
// (maximum) value.
template <class Value>
Value cumulative_start(WindowTag tag) {
  constexpr bool is_float = std::is_same_v<Value, double>;
  if (tag == WindowTag::CumMin) return is_float ? std::numeric_limits<Value>::infinity() : std::numeric_limits<Value>::max();
  if (tag == WindowTag::CumMax) return is_float ? -std::numeric_limits<Value>::infinity() : std::numeric_limits<Value>::lowest();
  return Value{};
}

// One valid value folded into a cumulative state.
template <class Value>
Value cumulative_step(WindowTag tag, Value running, Value x) {
  constexpr bool is_float = std::is_same_v<Value, double>;
  if (tag == WindowTag::CumSum) return scan_add(running, x);
  if (is_float && x != x) return running;  // a NaN leaves a running minimum or maximum as it is
  return (tag == WindowTag::CumMin ? x < running : x > running) ? x : running;
}

// The cumulative state after the valid values of rows[begin .. end), from `running`.
template <class Value>
Value cumulative_fold(WindowTag tag, std::span<const uint64_t> rows, uint64_t begin, uint64_t end,
                      const FlatColumn<Value>& in, Value running) {
  for (uint64_t index = begin; index < end; ++index) {
    if (in.validity[rows[index]]) running = cumulative_step(tag, running, in.values[rows[index]]);
  }
  return running;
}

// One stretch [begin, end) of a partition's scan over its rows (ascending row numbers), each
// row's value written at its row of `out` and `valid`; a row's value depends only on the earlier
// rows of the partition, and a cumulative scan starts from `running`, the state after the rows
// before `begin`. A null row changes no cumulative state and still receives it, as a null. Rows a
// shift leaves empty stay null.
template <class Value>
void scan_partition(const WindowOp& op, std::span<const uint64_t> rows, uint64_t begin, uint64_t end,
                    const FlatColumn<Value>& in, Value running, BlockVector<Value>& out, BlockVector<uint8_t>& valid) {
  switch (op.tag) {
    case WindowTag::CumSum:
    case WindowTag::CumMin:
    case WindowTag::CumMax: {
      for (uint64_t index = begin; index < end; ++index) {
        const uint64_t row = rows[index];
        const uint8_t present = in.validity[row];
        if (present) running = cumulative_step(op.tag, running, in.values[row]);
        out[row] = running;
        valid[row] = present;
      }
      return;
    }
    case WindowTag::Shift: {
      const auto n = static_cast<uint64_t>(op.n);
      for (uint64_t index = std::max(begin, n); index < end; ++index) {
        const uint64_t from = rows[index - n];
        out[rows[index]] = in.values[from];
        valid[rows[index]] = in.validity[from];
      }
      return;
    }
    case WindowTag::Diff: {
      for (uint64_t index = begin; index < end; ++index) {
        const uint64_t row = rows[index];
        if (index == 0) {
          out[row] = in.values[row];
          continue;
        }
        const uint64_t previous = rows[index - 1];
        out[row] = scan_sub(in.values[row], in.values[previous]);
        valid[row] = in.validity[previous] & in.validity[row];
      }
      return;
    }
    default: stop_assert("a partition scan operator");
  }
}

// A task's share of the scans: whole partitions [first, last), or the stretch [begin, end) of the
// rows of partition `first` alone (last = first + 1) with the cumulative state before it.
template <class Value>
struct ScanPiece {
  uint64_t first;
  uint64_t last;
  uint64_t begin = 0;
  uint64_t end = UINT64_MAX;
  Value running{};
};

// Every partition's scan, the workers sharing out ranges of partitions; `out` and `valid` get one
// lane per row. A partition of more rows than a task's share is cut into stretches where the answer
// stays exact: shifts and diffs read back across a cut, and the integer sums and every minimum and
// maximum start each stretch from the fold of the stretches before it (a float sum would round
// otherwise, and stays whole).
template <class Value>
void scan_partitions(const WindowOp& op, const PartitionOrder& partitions, const FlatColumn<Value>& in,
                     BlockVector<Value>& out, BlockVector<uint8_t>& valid) {
  const uint64_t rows = partitions.order.size();
  out.assign(rows, Value{});
  valid.assign(rows, 0);
  const uint64_t workers = workers_within_cores(effective_worker_count());
  const uint64_t target = partition_task_rows(rows, workers);
  const bool cumulative = op.tag == WindowTag::CumSum || op.tag == WindowTag::CumMin || op.tag == WindowTag::CumMax;
  const bool splits = !(std::is_same_v<Value, double> && op.tag == WindowTag::CumSum);
  BlockVector<ScanPiece<Value>> pieces;
  BlockVector<ScanPiece<Value>> folds;  // the stretches whose folds give the later stretches' states
  for (const auto& range : partition_ranges(partitions.starts, target)) {
    const uint64_t length = partitions.starts[range.second] - partitions.starts[range.first];
    if (range.second - range.first != 1 || !splits || length < 2 * target || workers < 2) {
      pieces.push_back({range.first, range.second, 0, UINT64_MAX, cumulative_start<Value>(op.tag)});
      continue;
    }
    const uint64_t start_piece = pieces.size();
    for (uint64_t begin = 0; begin < length; begin += target) {
      pieces.push_back({range.first, range.second, begin, std::min(length, begin + target), cumulative_start<Value>(op.tag)});
    }
    if (cumulative) {
      for (uint64_t piece = start_piece; piece + 1 < pieces.size(); ++piece) folds.push_back(pieces[piece]);
    }
  }
  if (!folds.empty()) {
    BlockVector<Value> folded = pool_claim_map(folds, workers, [&](const ScanPiece<Value>& piece) {
      return cumulative_fold(op.tag, partitions.rows_of(piece.first), piece.begin, piece.end, in,
                             cumulative_start<Value>(op.tag));
    });
    // Each split partition's stretches follow each other in `pieces`, and all but its last are in
    // `folds`, in the same order.
    uint64_t next_fold = 0;
    for (uint64_t piece = 0; piece < pieces.size(); ++piece) {
      if (pieces[piece].begin == 0 || pieces[piece].end == UINT64_MAX) continue;
      pieces[piece].running = cumulative_step(op.tag, pieces[piece - 1].running, folded[next_fold++]);
    }
  }
  pool_claim_map(std::move(pieces), workers, [&](ScanPiece<Value>&& piece) {
    for (uint64_t partition = piece.first; partition < piece.last; ++partition) {
      const std::span<const uint64_t> partition_rows = partitions.rows_of(partition);
      scan_partition(op, partition_rows, piece.begin, std::min<uint64_t>(piece.end, partition_rows.size()), in,
                     piece.running, out, valid);
    }
    return piece.last - piece.first;
  });
}

// Whether the scan in row order below answers the operator over values of this type exactly: a
// cumulative minimum or maximum, an integer cumulative sum (a float sum would round otherwise once
// its rows are folded in pieces), a diff, or a shift by 0 or 1.
template <class Value>
bool row_order_scan_takes(const WindowOp& op) {
  switch (op.tag) {
    case WindowTag::CumSum: return !std::is_same_v<Value, double>;
    case WindowTag::CumMin:
    case WindowTag::CumMax:
    case WindowTag::Diff: return true;
    case WindowTag::Shift: return op.n == 0 || op.n == 1;
    default: return false;
  }
}

// What a partition's scan carries from one row to its next row: the cumulative state, or the value
// and validity of its previous row (`seen` 0 before its first).
template <class Value>
struct RowScanState {
  Value value;
  uint8_t seen;
  uint8_t valid;
};

// A row range of an Int, Float or Bool column flattened (Bool as 0 and 1 in Int lanes).
template <class Value>
FlatColumn<Value> flatten_range(const BlockedColumn& column, uint64_t start, uint64_t count) {
  KernelResult<CellRef> slice = slice_column(column, start, count);
  if (!slice) stop_assert("scanned column cut into row ranges");
  if constexpr (std::is_same_v<Value, double>) {
    return flatten_vector_floats(slice.value().get());
  } else {
    if (column.kind != Kind::Bool) return flatten_vector_ints(slice.value().get());
    FlatBools bools = flatten_vector_bools(slice.value().get());
    FlatColumn<Value> flat;
    flat.values.assign(bools.values.begin(), bools.values.end());
    flat.validity = std::move(bools.validity);
    return flat;
  }
}

// Calls body(valid_at) with valid_at(lane) reading a block's validity bytes, or always 1 for a
// block without a validity (nullptr), so that the loop over a block without nulls tests nothing.
template <class Body>
void with_validity(const uint8_t* validity, const Body& body) {
  if (validity != nullptr) {
    body([validity](uint64_t lane) { return validity[lane]; });
  } else {
    body([](uint64_t) { return uint8_t{1}; });
  }
}

// The blocks of rows [start, start + count) of a scanned column, held by the slice returned.
CellRef range_blocks(const BlockedColumn& column, uint64_t start, uint64_t count, BlockPieces& blocks) {
  KernelResult<CellRef> slice = slice_column(column, start, count);
  if (!slice) stop_assert("scanned column cut into row ranges");
  split_vector_blocks(slice.value().get(), blocks);
  return std::move(slice).value();
}

// Hands piece(offset, values, validity, lanes) each block of a row range of an Int, Float or Bool
// column (Bool as 0 and 1 in Int lanes), in row order, in arrays a block long that the piece may
// overwrite: a scan that reads its range twice this way faults in no pages for a copy of the whole
// range. With `null_free_validity` false, a block without nulls comes with no validity (nullptr),
// so that a scan over a column without nulls spends no pass on widening all-set bits into bytes.
// With `backward` the blocks come last first (each still with its lanes in row order), for a scan
// that wants each partition's last row of the range.
template <class Value, class Piece>
void visit_range_pieces(const BlockedColumn& column, uint64_t start, uint64_t count, const Piece& piece,
                        bool null_free_validity = true, bool backward = false) {
  BlockPieces blocks;
  const CellRef slice = range_blocks(column, start, count, blocks);
  if (backward) std::reverse(blocks.begin(), blocks.end());
  BlockVector<Value> values;
  BlockVector<uint8_t> bools;
  BlockVector<uint8_t> mask;
  BlockVector<uint8_t> validity;
  uint64_t seen = 0;
  for (const Block& block : blocks) {
    const uint64_t lanes = block.lanes;
    if (seen + lanes > count) stop_index_out_of_bounds(seen + lanes, count);
    const uint64_t offset = backward ? count - seen - lanes : seen;
    bool has_nulls = false;
    if constexpr (std::is_same_v<Value, double>) {
      has_nulls = leaf_into_float(leaf_of(block), lanes, values, mask);
    } else if (column.kind != Kind::Bool) {
      has_nulls = leaf_into_int(leaf_of(block), lanes, values, mask);
    } else {
      has_nulls = leaf_into_bool(leaf_of(block), lanes, bools, mask);
      values.assign(bools.begin(), bools.end());
    }
    if (values.size() < lanes) stop_index_out_of_bounds(lanes, values.size());
    if (!has_nulls && !null_free_validity) {
      piece(offset, values.data(), static_cast<uint8_t*>(nullptr), lanes);
    } else {
      validity.clear();
      expand_mask_bits(mask, lanes, validity);
      piece(offset, values.data(), validity.data(), lanes);
    }
    seen += lanes;
  }
  if (seen != count) stop_assert_eq(seen, count);
}

// A row range's Int blocks as one read of them left them, in lanes of at most 16 bits, so that a
// second pass over the range reads these bytes instead of decoding its blocks again: each block's
// place, base and width, its lanes appended to the array of that width and, for a block with
// nulls, its validity bytes. `kept` is false once a block needed wider lanes (then nothing is
// held) or before any read.
struct NarrowCopy {
  struct Piece {
    uint64_t offset = 0;
    uint64_t lanes = 0;
    int64_t base = 0;
    NarrowWidth width = NarrowWidth::Lanes8;
    uint64_t lanes_at = 0;     // the block's first lane in the array of its width
    uint64_t validity_at = 0;  // its first validity byte, when it has nulls
    bool has_nulls = false;
  };
  BlockVector<Piece> pieces;
  BlockVector<uint8_t> lanes8;
  BlockVector<uint16_t> lanes16;
  BlockVector<uint8_t> validity;
  bool kept = false;

  // Appends one block read in `width`, or gives the copy up for a block wider than 16 bits.
  void add(uint64_t offset, uint64_t lanes, const NarrowInts& narrow, NarrowWidth width, const uint8_t* valid,
           uint64_t range_rows) {
    if (!kept) return;
    Piece piece{offset, lanes, narrow.base, width, 0, validity.size(), valid != nullptr};
    if (width == NarrowWidth::Lanes8) {
      if (lanes8.empty()) lanes8.reserve(range_rows);
      piece.lanes_at = lanes8.size();
      lanes8.insert(lanes8.end(), narrow.lanes8.begin(), narrow.lanes8.begin() + static_cast<ptrdiff_t>(lanes));
    } else if (width == NarrowWidth::Lanes16) {
      if (lanes16.empty()) lanes16.reserve(range_rows);
      piece.lanes_at = lanes16.size();
      lanes16.insert(lanes16.end(), narrow.lanes16.begin(), narrow.lanes16.begin() + static_cast<ptrdiff_t>(lanes));
    } else {
      *this = NarrowCopy();
      return;
    }
    if (valid != nullptr) validity.insert(validity.end(), valid, valid + lanes);
    pieces.push_back(piece);
  }
};

// Hands piece(offset, lanes, validity, value_at) each block of a kept copy, as visit_narrow_range
// handed them to the read that made it.
template <class Piece>
void visit_narrow_copy(const NarrowCopy& copy, const Piece& piece) {
  for (const NarrowCopy::Piece& block : copy.pieces) {
    const uint8_t* valid = block.has_nulls ? copy.validity.data() + block.validity_at : nullptr;
    const uint64_t base = static_cast<uint64_t>(block.base);
    const auto hand = [&](const auto* in) {
      piece(block.offset, block.lanes, valid,
            [in, base](uint64_t lane) { return static_cast<int64_t>(base + static_cast<uint64_t>(in[lane])); });
    };
    if (block.width == NarrowWidth::Lanes8) {
      hand(copy.lanes8.data() + block.lanes_at);
    } else {
      hand(copy.lanes16.data() + block.lanes_at);
    }
  }
}

// A row range of an Int column read forward in stretches of any length, for a caller that meets
// the range's rows a stretch at a time: each block is read in its narrowest lanes once, when the
// first stretch that reaches it comes, and added to `copy` when one is given.
class NarrowRangeCursor {
 public:
  NarrowRangeCursor(const BlockedColumn& column, uint64_t start, uint64_t count, NarrowCopy* copy)
      : slice_(range_blocks(column, start, count, blocks_)), count_(count), copy_(copy) {}

  // Hands piece(offset, lanes, validity, value_at) the rows [first, first + count) of the range,
  // which start where the stretch before ended, a piece for each block they meet: offset counts
  // from the range's first row, value_at(lane) reads a lane of the piece.
  template <class Piece>
  void visit(uint64_t first, uint64_t count, const Piece& piece) {
    if (first != done_) stop_assert_eq(first, done_);
    while (count != 0) {
      if (done_ == block_end_) read_next_block();
      const uint64_t lanes = std::min(count, block_end_ - done_);
      const uint64_t lane = done_ - block_start_;
      const uint8_t* valid = valid_ == nullptr ? nullptr : valid_ + lane;
      const uint64_t base = static_cast<uint64_t>(narrow_.base);
      const auto hand = [&](const auto& lanes_array) {
        const auto* in = lanes_array.data() + lane;
        piece(done_, lanes, valid,
              [in, base](uint64_t at) { return static_cast<int64_t>(base + static_cast<uint64_t>(in[at])); });
      };
      switch (width_) {
        case NarrowWidth::Lanes8: hand(narrow_.lanes8); break;
        case NarrowWidth::Lanes16: hand(narrow_.lanes16); break;
        case NarrowWidth::Lanes32: hand(narrow_.lanes32); break;
        case NarrowWidth::Lanes64: hand(narrow_.lanes64); break;
      }
      done_ += lanes;
      count -= lanes;
    }
  }

  // Whether every row of the range has been handed out.
  bool finished() const { return done_ == count_; }

 private:
  void read_next_block() {
    if (next_block_ == blocks_.size()) stop_assert_eq(block_end_, count_);
    const Block& block = blocks_[next_block_++];
    const uint64_t lanes = block.lanes;
    if (block_end_ + lanes > count_) stop_index_out_of_bounds(block_end_ + lanes, count_);
    const NarrowResult read = leaf_into_int_narrow(leaf_of(block), lanes, narrow_, mask_);
    width_ = read.width;
    const uint64_t held = width_ == NarrowWidth::Lanes8    ? narrow_.lanes8.size()
                          : width_ == NarrowWidth::Lanes16 ? narrow_.lanes16.size()
                          : width_ == NarrowWidth::Lanes32 ? narrow_.lanes32.size()
                                                           : narrow_.lanes64.size();
    if (held < lanes) stop_index_out_of_bounds(lanes, held);
    valid_ = nullptr;
    if (read.has_nulls) {
      validity_.clear();
      expand_mask_bits(mask_, lanes, validity_);
      valid_ = validity_.data();
    }
    block_start_ = block_end_;
    block_end_ += lanes;
    if (copy_ != nullptr) copy_->add(block_start_, lanes, narrow_, width_, valid_, count_);
  }

  BlockPieces blocks_;
  CellRef slice_;  // holds the blocks
  uint64_t count_;
  NarrowCopy* copy_;
  uint64_t next_block_ = 0;
  uint64_t block_start_ = 0;  // the current block's rows [block_start_, block_end_)
  uint64_t block_end_ = 0;
  uint64_t done_ = 0;  // the rows handed out
  NarrowInts narrow_;
  NarrowWidth width_ = NarrowWidth::Lanes8;
  BlockVector<uint8_t> mask_;
  BlockVector<uint8_t> validity_;
  const uint8_t* valid_ = nullptr;  // the current block's validity bytes, when it has nulls
};

// The Int columns of visit_range_values (below): each block read in its narrowest lanes, and
// added to `copy` when one is given.
template <class Piece>
void visit_narrow_range(const BlockedColumn& column, uint64_t start, uint64_t count, const Piece& piece,
                        NarrowCopy* copy = nullptr) {
  NarrowRangeCursor cursor(column, start, count, copy);
  cursor.visit(0, count, piece);
}

// Hands piece(offset, lanes, validity, value_at) each block of a row range of an Int, Float or Bool
// column in row order, value_at(lane) reading a lane's value as a Value: an Int block from its
// narrowest lanes (a frame of reference unpacked in its stored width, with no 64-bit copy), the
// others as visit_range_pieces reads them. A block without nulls comes with no validity (nullptr).
// An Int column's blocks are also added to `copy`, when one is given, which stays given up for the
// others.
template <class Value, class Piece>
void visit_range_values(const BlockedColumn& column, uint64_t start, uint64_t count, const Piece& piece,
                        NarrowCopy* copy = nullptr) {
  if constexpr (std::is_same_v<Value, int64_t>) {
    if (column.kind != Kind::Bool) {
      if (copy != nullptr) copy->kept = true;
      visit_narrow_range(column, start, count, piece, copy);
      return;
    }
  }
  visit_range_pieces<Value>(
      column, start, count,
      [&](uint64_t offset, const Value* values, const uint8_t* validity, uint64_t lanes) {
        piece(offset, lanes, validity, [values](uint64_t lane) { return values[lane]; });
      },
      false);
}

// Builds one range's blocks of a scan's output from lanes handed in row order, of the result kind
// (Float lanes, Bool from Int lanes as value != 0, or Int lanes of an Int-like kind): blocks of
// BLOCK_LANES rows, or the range's own block lengths where it has them. A Float block is encoded as
// a builder's is (encode_float_block), an Int block as a gather's output block is
// (encode_int_chunk: a frame of reference where its values span 32 bits), straight from the
// caller's lanes when they hold a whole block, else from a block-sized buffer that stays in cache:
// running sums over short partitions take a few bits a lane where 64-bit lanes would write eight
// bytes of every row to memory. A block's mask is packed from its validity bytes in one pass; its
// null lanes keep what the caller left in them, which the encodings never read.
template <class Value>
class RangeBlockWriter {
  static constexpr bool INT_LANES = !std::is_same_v<Value, double>;

 public:
  RangeBlockWriter(Kind result_kind, const RangeRows& range) : range_(range) {
    if (INT_LANES && result_kind == Kind::Bool) {
      bools_.emplace(new_bool_builder(range.groups.size()));
    } else {
      blocks_.kind = result_kind;
    }
  }

  // `validity` is one byte per lane, or nullptr when every lane is valid.
  void extend(const Value* lanes, const uint8_t* validity, uint64_t count) {
    const auto valid_span = [&](uint64_t from, uint64_t length) -> std::optional<std::span<const uint8_t>> {
      if (validity == nullptr) return std::nullopt;
      return std::span<const uint8_t>(validity + from, length);
    };
    while (count != 0) {
      uint64_t take = count;
      if (!range_.block_lengths.empty()) {
        while (block_left_ == 0) block_left_ = range_.block_lengths[next_block_++];
        take = std::min(take, block_left_);
      }
      if (bools_) {
        std::array<uint8_t, BLOCK_LANES> bits;
        for (uint64_t done = 0; done < take;) {
          const uint64_t part = std::min<uint64_t>(take - done, BLOCK_LANES);
          for (uint64_t lane = 0; lane < part; ++lane) bits[lane] = lanes[done + lane] != 0 ? 1 : 0;
          bools_->extend(bits.data(), part, valid_span(done, part));
          done += part;
        }
      } else {
        extend_blocks(lanes, validity, take);
      }
      lanes += take;
      if (validity != nullptr) validity += take;
      count -= take;
      if (!range_.block_lengths.empty()) {
        block_left_ -= take;
        if (block_left_ == 0) flush();
      }
    }
  }

  BlockList finish() && {
    if (bools_) return std::move(*bools_).finish();
    flush();
    return std::move(blocks_);
  }

 private:
  void flush() {
    if (bools_) {
      bools_->flush();
    } else if (pending_ != 0) {
      append_block(pending_values_.data(), pending_valid_.data(), pending_);
      pending_ = 0;
    }
  }

  void extend_blocks(const Value* lanes, const uint8_t* validity, uint64_t count) {
    while (count != 0) {
      if (pending_ == 0 && count >= BLOCK_LANES) {
        append_block(lanes, validity, BLOCK_LANES);
        lanes += BLOCK_LANES;
        if (validity != nullptr) validity += BLOCK_LANES;
        count -= BLOCK_LANES;
        continue;
      }
      if (pending_values_.size() < BLOCK_LANES) {
        pending_values_.resize(BLOCK_LANES);
        pending_valid_.resize(BLOCK_LANES);
      }
      const uint64_t part = std::min<uint64_t>(count, BLOCK_LANES - pending_);
      std::memcpy(pending_values_.data() + pending_, lanes, part * sizeof(Value));
      if (validity != nullptr) {
        std::memcpy(pending_valid_.data() + pending_, validity, part);
      } else {
        std::memset(pending_valid_.data() + pending_, 1, part);
      }
      pending_ += part;
      lanes += part;
      if (validity != nullptr) validity += part;
      count -= part;
      if (pending_ == BLOCK_LANES) flush();
    }
  }

  // One block of n lanes; `validity` (nullptr: every lane valid) one byte per lane.
  void append_block(const Value* lanes, const uint8_t* validity, uint64_t n) {
    BlockMask mask;
    std::array<uint8_t, MASK_BYTES> bits;
    if (validity != nullptr && std::find(validity, validity + n, uint8_t{0}) != validity + n) {
      bits.fill(0);
      pack_lane_bytes(validity, n, bits.data());
      mask = std::span<const uint8_t>(bits);
    }
    if constexpr (INT_LANES) {
      push_block_cell(blocks_, encode_int_chunk(blocks_.kind, std::span<const int64_t>(lanes, n), mask));
    } else {
      push_block_cell(blocks_, encode_float_block(std::span<const double>(lanes, n), mask));
    }
  }

  const RangeRows& range_;
  std::optional<BoolBuilder> bools_;   // Bool results of Int lanes
  BlockList blocks_;                   // Int and Float results: the finished blocks
  BlockVector<Value> pending_values_;  // the lanes of the block being filled
  BlockVector<uint8_t> pending_valid_;
  uint64_t pending_ = 0;
  uint64_t next_block_ = 0;
  uint64_t block_left_ = 0;
};

// The blocks of one range of a scan's output, of the result kind (Float lanes, Bool from Int lanes
// as value != 0, or Int lanes of an Int-like kind).
template <class Value>
BlockList build_range_blocks(Kind result_kind, const RangeRows& range, const BlockVector<Value>& values,
                             const BlockVector<uint8_t>& valid) {
  const uint64_t count = values.size();
  const auto build = [&](auto builder, const auto* lanes) {
    if (range.block_lengths.empty()) {
      builder.extend(lanes, count, std::span<const uint8_t>(valid));
    } else {
      for_each_range_block(range, count, [&](uint64_t offset, uint64_t length) {
        builder.extend(lanes + offset, length, std::span<const uint8_t>(valid.data() + offset, length));
        builder.flush();
      });
    }
    return std::move(builder).finish();
  };
  if constexpr (std::is_same_v<Value, double>) {
    return build(new_float_builder(count), values.data());
  } else {
    if (result_kind == Kind::Bool) {
      BlockVector<uint8_t> bits(count);
      for (uint64_t row = 0; row < count; ++row) bits[row] = values[row] != 0 ? 1 : 0;
      return build(new_bool_builder(count), bits.data());
    }
    return build(new_int_builder(result_kind, count), values.data());
  }
}

// Every partition's scan without ordering the rows by partition: each worker reads its row range
// of the column and folds it into one state per partition met there, the states entering every
// range are chained from the ranges before it, and each worker then scans its range again in row
// order from them and builds the range's blocks of the output (the ranges hold whole blocks). An
// Int column's values are decoded once: a range's fold keeps them in their narrow lanes (up to 16
// bits) for its scan, which one worker's single range, never folded, does not need. The
// per-partition states stay in cache where the partition order would scatter every row; the folds
// are exact because each operator's step composes (wrapping sums, minima and maxima, and the last
// row for shifts and diffs). A cumulative state is its running value alone (a null row leaves it
// as it is), of type State: 32 bits for an Int sum whose every partial sum fits them
// (sums_fit_int32), so that a key of a hundred thousand partitions keeps each range's states within
// a core's second-level cache, and the ranges' states together within the share of the last-level
// cache that eight workers find; shifts and diffs carry the previous row's value and validity.
template <class Value, class State>
CellRef scan_rows_in_order_as(const WindowOp& op, std::span<const CellRef> key_columns, uint64_t rows,
                              const BlockedColumn& blocked, Kind result_kind) {
  constexpr bool cumulative = std::is_arithmetic_v<State>;
  const uint64_t workers = workers_within_cores(effective_worker_count());
  const State start = [&] {
    if constexpr (cumulative) {
      return cumulative_start<State>(op.tag);
    } else {
      return RowScanState<Value>{Value{}, 0, 0};
    }
  }();
  // Each range's state per local partition after its own rows, from the start state.
  struct RangeScan {
    BlockVector<State> fold;
    NarrowCopy values;  // the range's narrow Int values as its fold read them, for its scan
    // The range's values read as its rows are numbered, when its fold follows the numbering
    // stretch by stretch; held in place, as it adds to `values`, until the range's run.
    std::unique_ptr<NarrowRangeCursor> cursor;
  };
  // The last range's fold would only feed a range after it, so it keeps the start states and its
  // rows are read once, in the scan itself: over a single range (one worker) there is no fold.
  uint64_t range_count = 0;
  // Adds a piece of a range's values into its fold, each row into its partition's state. A `checked`
  // fold also checks the piece's codes to lie below `codes`: one that reads them as they are coded,
  // to which the numbering leaves that check.
  const auto fold_piece = [&](State* fold, const uint32_t* groups, uint64_t lanes, const uint8_t* validity,
                              const auto& value_at, auto checked, uint64_t codes) {
    // The operator is read once: the states' stores would otherwise have it read again at every row.
    const WindowTag tag = op.tag;
    with_validity(validity, [&](const auto& valid_at) {
      for (uint64_t lane = 0; lane < lanes; ++lane) {
        const uint32_t group = groups[lane];
        if constexpr (decltype(checked)::value) {
          if (group >= codes) stop_index_out_of_bounds(group, codes);
        }
        State& state = fold[group];
        if (valid_at(lane)) state = cumulative_step<State>(tag, state, static_cast<State>(value_at(lane)));
      }
    });
  };
  const auto fold_range = [&](uint64_t index, const RangeRows& range, uint64_t locals) {
    const DrainCellsOnExit drain;
    RangeScan scan;
    scan.fold.assign(locals, start);
    if (index + 1 == range_count) return scan;
    State* fold = scan.fold.data();
    if constexpr (cumulative) {
      visit_range_values<Value>(
          blocked, range.start, range.groups.size(),
          [&](uint64_t first, uint64_t lanes, const uint8_t* validity, const auto& value_at) {
            fold_piece(fold, range.groups.data() + first, lanes, validity, value_at, std::false_type{}, 0);
          },
          &scan.values);
    } else {
      // A shift or diff leaves each partition its last row of the range: the blocks are read last
      // first and each partition's state written once, at the first row met, a bit per partition
      // in a core's first-level cache telling which are written, instead of a state written at
      // every row.
      BlockVector<uint64_t> written((scan.fold.size() + 63) / 64, 0);
      uint64_t* written_words = written.data();
      visit_range_pieces<Value>(
          blocked, range.start, range.groups.size(),
          [&](uint64_t first, const Value* values, const uint8_t* validity, uint64_t lanes) {
            const uint32_t* groups = range.groups.data() + first;
            with_validity(validity, [&](const auto& valid_at) {
              for (uint64_t lane = lanes; lane-- > 0;) {
                const uint32_t group = groups[lane];
                const uint64_t bit = uint64_t{1} << (group & 63);
                uint64_t& word = written_words[group >> 6];
                if ((word & bit) != 0) continue;
                word |= bit;
                fold[group] = {values[lane], 1, valid_at(lane)};
              }
            });
          },
          false, true);
    }
    return scan;
  };
  BlockVector<RangeScan> scans;
  // The state entering range `index` of a shift or diff from folds that are not chained: the last
  // row of the partition in the nearest range before it that holds one. The partition's local
  // number is the same in every range, and nearly every partition of a range holds a row in the
  // range before it, so this reads about one fold where a chain reads every range's.
  const auto entering_state = [&](uint64_t index, uint64_t local) {
    if constexpr (!cumulative) {
      for (uint64_t before = index; before-- > 0;) {
        const BlockVector<State>& fold = scans[before].fold;
        if (local < fold.size() && fold[local].seen) return fold[local];
      }
    }
    return start;
  };
  // Scans a range of `locals` partitions from the states entering it (its fold entries, once
  // chained, or for a shift or diff with `unchained` folds, entering_state, which leaves the
  // range's own fold to the worker that may still be writing it) and builds its blocks of the
  // output.
  const auto scan_range = [&](uint64_t index, const RangeRows& range, uint64_t locals, bool unchained) {
    const DrainCellsOnExit drain;
    RangeScan& scan = scans[index];
    State* state = nullptr;
    if constexpr (cumulative) state = scan.fold.data();
    // A cumulative scan runs on its entering states copied into an array of the scanning worker's
    // own: the chain left them in the caches of the workers that wrote them, where every scattered
    // first touch of a line would be a miss to another core; the copy reads them in order, and
    // takes the place of the chained array, which is let go at once.
    BlockVector<State> entering;
    if constexpr (cumulative) {
      if (scans.size() > 1) {
        entering.assign(scan.fold.begin(), scan.fold.end());
        scan.fold = BlockVector<State>();
        state = entering.data();
      }
    }
    // A shift or diff reads and writes a partition's previous row at every row: its value and its
    // flags (seen, valid) in two arrays, nine bytes a partition where the padded state takes
    // sixteen, keep a hundred thousand partitions within a core's second-level cache.
    BlockVector<Value> previous_values;
    BlockVector<uint8_t> previous_flags;
    if constexpr (!cumulative) {
      previous_values.resize(locals);
      previous_flags.resize(locals);
      for (uint64_t local = 0; local < locals; ++local) {
        const State entering = unchained ? entering_state(index, local) : scan.fold[local];
        previous_values[local] = entering.value;
        previous_flags[local] = static_cast<uint8_t>(entering.seen | (entering.valid << 1));
      }
      // Unchained folds are read by the ranges after this one until every scan is done.
      if (!unchained) scan = RangeScan();
    }
    Value* previous_value = previous_values.data();
    uint8_t* previous_flag = previous_flags.data();
    RangeBlockWriter<Value> writer(result_kind, range);
    if constexpr (cumulative) {
      // The values are read in their narrowest lanes, from the copy the range's fold kept where it
      // kept one, and each block's running states written to a buffer a block long, which the
      // range's writer encodes.
      BlockVector<Value> out;
      const auto scan_block = [&](uint64_t first, uint64_t lanes, const uint8_t* validity, const auto& value_at) {
        const uint32_t* groups = range.groups.data() + first;
        if (out.size() < lanes) out.resize(lanes);
        Value* results = out.data();
        with_validity(validity, [&](const auto& valid_at) {
          for (uint64_t lane = 0; lane < lanes; ++lane) {
            State& partition = state[groups[lane]];
            if (valid_at(lane)) partition = cumulative_step<State>(op.tag, partition, static_cast<State>(value_at(lane)));
            results[lane] = partition;
          }
        });
        writer.extend(results, validity, lanes);
      };
      if (scan.values.kept) {
        visit_narrow_copy(scan.values, scan_block);
      } else {
        visit_range_values<Value>(blocked, range.start, range.groups.size(), scan_block);
      }
      scan = RangeScan();
      return std::move(writer).finish();
    }
    // Each block's results replace its values in place, once read, and go to the range's builder.
    // A shift or diff over a block without nulls still gives nulls, in a validity of its own.
    // `scan` holds nothing here but an unchained fold, which stays for the ranges after this one.
    BlockVector<uint8_t> own_validity;
    visit_range_pieces<Value>(
        blocked, range.start, range.groups.size(),
        [&](uint64_t first, Value* values, uint8_t* validity, uint64_t lanes) {
          const uint32_t* groups = range.groups.data() + first;
          uint8_t* out_validity = validity;
          if constexpr (!cumulative) {
            if (validity == nullptr && !(op.tag == WindowTag::Shift && op.n == 0)) {
              own_validity.resize(lanes);
              out_validity = own_validity.data();
            }
          }
          with_validity(validity, [&](const auto& valid_at) {
            if (op.tag == WindowTag::Shift) {
              if (op.n != 0) {
                for (uint64_t lane = 0; lane < lanes; ++lane) {
                  // The row's value and validity are read before its results overwrite them.
                  const uint32_t group = groups[lane];
                  const uint8_t flags = previous_flag[group];
                  const Value value = values[lane];
                  const uint8_t row_flags = valid_at(lane) != 0 ? 3 : 1;
                  values[lane] = (flags & 1) != 0 ? previous_value[group] : Value{};
                  out_validity[lane] = flags >> 1;
                  previous_value[group] = value;
                  previous_flag[group] = row_flags;
                }
              }
            } else {  // Diff: a partition's first row keeps its value, as a null
              for (uint64_t lane = 0; lane < lanes; ++lane) {
                const uint32_t group = groups[lane];
                const uint8_t flags = previous_flag[group];
                const Value value = values[lane];
                const uint8_t valid = valid_at(lane) != 0 ? 1 : 0;
                values[lane] = (flags & 1) != 0 ? scan_sub(value, previous_value[group]) : value;
                out_validity[lane] = static_cast<uint8_t>((flags >> 1) & valid);
                previous_value[group] = value;
                previous_flag[group] = static_cast<uint8_t>(1 | (valid << 1));
              }
            }
          });
          writer.extend(values, out_validity, lanes);
        },
        false);
    if (!unchained) scan = RangeScan();
    return std::move(writer).finish();
  };
  // The states entering each range, chained in range order: a range's fold entry becomes the state
  // entering it, and the state after it enters the next range.
  const auto chain = [&](State& global, State& entry) {
    const State after = entry;
    entry = global;
    if constexpr (cumulative) {
      global = cumulative_step(op.tag, global, after);
    } else if (after.seen) {
      global = after;
    }
  };
  // Where the codes are the numbers in every range, the chain and the scans run in the numbering's
  // own pass: the worker that folds a range chains every range folded in order up to it, and once
  // no range is left to code, each worker scans the ranges in order, each one as soon as its
  // entering states are chained. The scans of the first ranges then run while the last are still
  // coded, and no worker waits for the slowest one's coding, nor for the pass after it to start. A
  // shift or diff chains nothing: a range is scanned once it is coded and every range before it
  // folded (entering_state), the first one while the others still fold.
  struct Pipeline {
    explicit Pipeline(uint64_t count) : ranges(count, nullptr), locals(count, 0), coded(count), folded(count), slices(count) {}
    BlockVector<const RangeRows*> ranges;  // each range as the numbering handed it over
    BlockVector<uint64_t> locals;          // and its code count
    BlockVector<std::atomic<bool>> coded;  // set once both are in place
    BlockVector<std::atomic<bool>> folded;
    std::atomic<bool> chaining{false};  // held by the one worker that chains
    std::atomic<uint64_t> chained{0};   // the ranges, from the first, whose entering states are in place
    BlockVector<State> running;         // each partition's state after the ranges chained
    std::atomic<uint64_t> next_scan{0};
    std::atomic<uint64_t> scanned{0};
    BlockVector<BlockList> slices;
  };
  std::unique_ptr<Pipeline> pipeline;
  // Chains the folded ranges that follow the chained ones, unless another worker is at it. A range
  // folded while that worker finishes may be left to the next call: the workers waiting on a
  // range's entering states call this as they wait.
  const auto chain_folded = [&] {
    if constexpr (!cumulative) return;
    Pipeline& line = *pipeline;
    const uint64_t count = line.folded.size();
    uint64_t next = line.chained.load(std::memory_order_acquire);
    while (next < count && line.folded[next].load(std::memory_order_acquire)) {
      if (line.chaining.exchange(true, std::memory_order_acquire)) return;
      next = line.chained.load(std::memory_order_relaxed);
      while (next < count && line.folded[next].load(std::memory_order_acquire)) {
        BlockVector<State>& fold = scans[next].fold;
        if (line.running.empty()) line.running.assign(fold.size(), start);
        State* running = line.running.data();
        for (uint64_t local = 0; local < fold.size(); ++local) chain(running[local], fold[local]);
        line.chained.store(++next, std::memory_order_release);
      }
      line.chaining.store(false, std::memory_order_release);
    }
  };
  const auto scan_chained = [&](const std::atomic<bool>& gave_up) {
    if (pipeline == nullptr) return;
    Pipeline& line = *pipeline;
    const uint64_t count = line.folded.size();
    const auto ready = [&](uint64_t index) {
      if constexpr (cumulative) {
        return line.chained.load(std::memory_order_acquire) > index;
      } else {
        if (!line.coded[index].load(std::memory_order_acquire)) return false;
        for (uint64_t before = 0; before < index; ++before) {
          if (!line.folded[before].load(std::memory_order_acquire)) return false;
        }
        return true;
      }
    };
    for (;;) {
      const uint64_t index = line.next_scan.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      while (!ready(index)) {
        if (gave_up.load(std::memory_order_acquire)) return;
        chain_folded();
        std::this_thread::yield();
      }
      line.slices[index] = scan_range(index, *line.ranges[index], line.locals[index], !cumulative);
      line.scanned.fetch_add(1, std::memory_order_release);
    }
  };
  // Rows numbered by code are folded by the worker that coded them: a cumulative scan of Int
  // values in the numbering's own pass, a stretch at a time while its codes are in the first-level
  // cache, where the numbering hands out stretches; otherwise as each range's codes are written,
  // or once all of them are numbered.
  const auto fold_stretch = [&](uint64_t index, const RangeRows& range, uint64_t codes, uint64_t first,
                                uint64_t count) {
    // The last range is not folded: its codes are left to the numbering's own check.
    if (index + 1 == range_count) return false;
    if constexpr (cumulative) {
      const uint32_t* groups = range.groups.data() + first;
      RangeScan& scan = scans[index];
      if (first == 0) {
        scan = RangeScan();
        scan.fold.assign(codes, start);
        scan.cursor = std::make_unique<NarrowRangeCursor>(blocked, range.start, range.groups.size(), &scan.values);
        scan.values.kept = true;
      }
      State* fold = scan.fold.data();
      scan.cursor->visit(first, count, [&](uint64_t offset, uint64_t lanes, const uint8_t* validity, const auto& value_at) {
        fold_piece(fold, groups + (offset - first), lanes, validity, value_at, std::true_type{}, codes);
      });
      return true;
    }
    return false;
  };
  CodedRangeHook fold_coded{[&](uint64_t ranges, bool with_after) {
                              scans.clear();
                              scans.resize(ranges);
                              range_count = ranges;
                              pipeline = with_after && ranges > 1 ? std::make_unique<Pipeline>(ranges) : nullptr;
                            },
                            [&](uint64_t index, const RangeRows& range, uint64_t codes) {
                              if (pipeline != nullptr) {
                                pipeline->ranges[index] = &range;
                                pipeline->locals[index] = codes;
                                pipeline->coded[index].store(true, std::memory_order_release);
                              }
                              RangeScan& scan = scans[index];
                              if (scan.cursor != nullptr && scan.cursor->finished()) {
                                const DrainCellsOnExit drain;
                                scan.cursor.reset();
                              } else {
                                scans[index] = fold_range(index, range, codes);
                              }
                              if (pipeline == nullptr) return;
                              pipeline->folded[index].store(true, std::memory_order_release);
                              chain_folded();
                            },
                            {},
                            scan_chained};
  if constexpr (cumulative && std::is_same_v<Value, int64_t>) {
    if (blocked.kind != Kind::Bool) fold_coded.stretch = fold_stretch;
  }
  const PartitionNumbers numbers = number_partitions(key_columns, rows, Numbering::AnyOrder, &fold_coded, true);
  if (pipeline != nullptr && numbers.hooked && numbers.by_code &&
      pipeline->scanned.load(std::memory_order_acquire) == numbers.ranges.size()) {
    return join_range_blocks(pipeline->slices, result_kind);
  }
  BlockVector<uint64_t> range_indexes(numbers.ranges.size());
  for (uint64_t index = 0; index < range_indexes.size(); ++index) range_indexes[index] = index;
  // A chain begun in a numbering that gave up has left some folds holding entering states.
  if (!numbers.hooked || scans.size() != numbers.ranges.size() ||
      (pipeline != nullptr && pipeline->chained.load(std::memory_order_acquire) != 0)) {
    range_count = numbers.ranges.size();
    scans = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
      return fold_range(index, numbers.ranges[index], numbers.ranges[index].global_of.size());
    });
  }
  // A shift or diff whose ranges number their partitions alike looks its entering states up in
  // the folds as they are (entering_state).
  const bool unchained = !cumulative && numbers.shared_locals;
  if (numbers.shared_locals && !unchained) {
    // Every range numbers its partitions alike, so the chains of distinct local numbers do not
    // meet and the workers share them out in slices.
    const uint64_t locals = scans.empty() ? 0 : scans[0].fold.size();
    const uint64_t slice = std::max<uint64_t>((locals + workers * 4 - 1) / (workers * 4), 4096);
    BlockVector<std::pair<uint64_t, uint64_t>> slices;
    for (uint64_t first = 0; first < locals; first += slice) slices.emplace_back(first, std::min(locals, first + slice));
    pool_claim_map(std::move(slices), workers, [&](std::pair<uint64_t, uint64_t> bound) {
      BlockVector<State> running(bound.second - bound.first, start);
      for (RangeScan& scan : scans) {
        for (uint64_t local = bound.first; local < bound.second; ++local) chain(running[local - bound.first], scan.fold[local]);
      }
      return bound.first;
    });
  } else if (!numbers.shared_locals) {
    BlockVector<State> chained(numbers.count, start);
    for (uint64_t index = 0; index < scans.size(); ++index) {
      const RangeRows& range = numbers.ranges[index];
      BlockVector<State>& fold = scans[index].fold;
      for (uint64_t local = 0; local < fold.size(); ++local) chain(chained[range.global_of[local]], fold[local]);
    }
  }
  BlockVector<BlockList> slices = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    return scan_range(index, numbers.ranges[index], scans[index].fold.size(), unchained);
  });
  return join_range_blocks(slices, result_kind);
}

std::optional<std::pair<int64_t, int64_t>> int_key_bounds(const BlockedColumn& key);

// Whether every sum of the column's valid values, over any rows, fits 32 bits: its blocks' bounds
// (where every block carries them) times the rows stay within the 32-bit range.
bool sums_fit_int32(const BlockedColumn& column, uint64_t rows) {
  const std::optional<std::pair<int64_t, int64_t>> bounds = int_key_bounds(column);
  if (!bounds) return false;
  constexpr int64_t LIMIT = std::numeric_limits<int32_t>::max();
  if (bounds->first < -LIMIT || bounds->second > LIMIT) return false;
  const uint64_t largest = static_cast<uint64_t>(std::max(-bounds->first, bounds->second));
  return largest == 0 || rows <= static_cast<uint64_t>(LIMIT) / largest;
}

template <class Value>
CellRef scan_rows_in_order(const WindowOp& op, std::span<const CellRef> key_columns, uint64_t rows, const Cell* column,
                           Kind result_kind) {
  const bool cumulative = op.tag == WindowTag::CumSum || op.tag == WindowTag::CumMin || op.tag == WindowTag::CumMax;
  // The column's leaves are listed once for the bounds check and the scan: a long column's cells
  // lie far apart in memory.
  const BlockedColumn blocked = compute_block_offsets(column);
  if constexpr (std::is_same_v<Value, int64_t>) {
    if (op.tag == WindowTag::CumSum && column->kind == Kind::Int && sums_fit_int32(blocked, rows)) {
      return scan_rows_in_order_as<Value, int32_t>(op, key_columns, rows, blocked, result_kind);
    }
  }
  return cumulative ? scan_rows_in_order_as<Value, Value>(op, key_columns, rows, blocked, result_kind)
                    : scan_rows_in_order_as<Value, RowScanState<Value>>(op, key_columns, rows, blocked, result_kind);
}

// One partition's rolling sum or mean over its last op.size rows, its values contiguous, with the
// whole-column kernel's arithmetic, so that each value is the same bit for bit: Float sums add
// the entering row and then take out the leaving one (a null as 0), Int sums take out the leaving
// row first, wrapping, and Int means sum in doubles. A row is valid when its window holds at least
// min_samples valid values (0 counts as 1).
template <class Value, class Lane>
void roll_partition(const WindowOp& op, const Value* values, const uint8_t* validity, uint64_t length, Lane* out,
                    uint8_t* valid) {
  const uint64_t size = op.size;
  const uint64_t minimum = op.min_samples == 0 ? 1 : op.min_samples;
  const bool mean = op.tag == WindowTag::RollingMean;
  std::conditional_t<std::is_same_v<Value, double> || std::is_same_v<Lane, double>, double, uint64_t> sum{};
  uint64_t count = 0;
  for (uint64_t index = 0; index < length; ++index) {
    const bool present = validity[index] != 0;
    if constexpr (std::is_same_v<Value, double>) {
      sum += present ? values[index] : 0.0;
      count += present ? 1 : 0;
      if (index >= size) {
        const bool leaving_valid = validity[index - size] != 0;
        sum -= leaving_valid ? values[index - size] : 0.0;
        count -= leaving_valid ? 1 : 0;
      }
    } else {
      if (index >= size && validity[index - size] != 0) {
        sum -= static_cast<decltype(sum)>(values[index - size]);
        --count;
      }
      if (present) {
        sum += static_cast<decltype(sum)>(values[index]);
        ++count;
      }
    }
    if constexpr (std::is_same_v<Lane, double>) {
      out[index] = mean ? sum / static_cast<double>(count) : sum;
    } else {
      out[index] = static_cast<Lane>(sum);
    }
    valid[index] = count >= minimum ? 1 : 0;
  }
}

// Every partition's rolling window, in three passes on the workers: each row range flattens its
// rows of the column and writes them into one array grouped by partition; the partitions roll
// over their contiguous values (a partition stays whole on one worker, as its running sum
// rounds); and each range reads its rows' results back in row order and builds its blocks of the
// output. The ranges' reads and writes run in as many streams as they hold partitions, where
// rolling over the rows in place would touch a scattered row at every step.
template <class Value, class Lane>
CellRef roll_partitions(const WindowOp& op, const PartitionNumbers& numbers, const Cell* column, Kind result_kind) {
  const uint64_t workers = workers_within_cores(effective_worker_count());
  const BlockedColumn blocked = compute_block_offsets(column);
  BlockVector<uint64_t> range_indexes(numbers.ranges.size());
  for (uint64_t index = 0; index < range_indexes.size(); ++index) range_indexes[index] = index;
  PartitionSlots slots = partition_slots(numbers.ranges, numbers.count, workers, [](uint64_t) { return true; });
  const BlockVector<uint64_t>& starts = slots.starts;
  const uint64_t rows = starts.back();
  FillLaterVector<Value> values(rows);
  FillLaterVector<uint8_t> validity(rows);
  pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    const DrainCellsOnExit drain;
    const RangeRows& range = numbers.ranges[index];
    const uint64_t count = range.groups.size();
    const FlatColumn<Value> flat = flatten_range<Value>(blocked, range.start, count);
    BlockVector<uint64_t> next = slots.firsts[index];
    const uint32_t* groups = range.groups.data();
    for (uint64_t offset = 0; offset < count; ++offset) {
      const uint64_t slot = next[groups[offset]]++;
      values[slot] = flat.values[offset];
      validity[slot] = flat.validity[offset];
    }
    return index;
  });
  FillLaterVector<Lane> rolled(rows);
  FillLaterVector<uint8_t> rolled_valid(rows);
  pool_claim_map(partition_ranges(starts, partition_task_rows(rows, workers)), workers,
                   [&](std::pair<uint64_t, uint64_t> range) {
                     for (uint64_t partition = range.first; partition < range.second; ++partition) {
                       const uint64_t begin = starts[partition];
                       roll_partition<Value, Lane>(op, values.data() + begin, validity.data() + begin,
                                                   starts[partition + 1] - begin, rolled.data() + begin,
                                                   rolled_valid.data() + begin);
                     }
                     return range.second - range.first;
                   });
  values = FillLaterVector<Value>();
  validity = FillLaterVector<uint8_t>();
  BlockVector<BlockList> slices = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    const RangeRows& range = numbers.ranges[index];
    const uint64_t count = range.groups.size();
    uint64_t* next = slots.firsts[index].data();
    const uint32_t* groups = range.groups.data();
    BlockVector<Lane> out(count);
    BlockVector<uint8_t> valid(count);
    for (uint64_t offset = 0; offset < count; ++offset) {
      const uint64_t slot = next[groups[offset]]++;
      out[offset] = rolled[slot];
      valid[offset] = rolled_valid[slot];
    }
    return build_range_blocks<Lane>(result_kind, range, out, valid);
  });
  return join_range_blocks(slices, result_kind);
}

// A bucket holds the valid rows of a run of consecutive partitions: each pair's rank key in one
// array and its partition's place among the bucket's partitions in another, grouped by bucket.
// Within a bucket the ranges' pairs follow one another in range order and each range's in row
// order, so a pair's slot orders ties as its row would. Once a bucket is ordered, each pair's rank
// is written over its key.
// The pairs a bucket holds on average: its counts, keys and sorting scratch stay in a core's cache.
constexpr uint64_t RANK_BUCKET_PAIRS = uint64_t{1} << 14;
// The bits of (partition, key offset) that the radix passes order, in digits of at most 12 bits:
// two passes, each over a histogram that stays in a core's first-level cache. The offset keeps at
// least 16 bits; keys that differ only below the bits kept are ordered by a sort of each run of
// equal words, which the hundred-odd rows of a partition seldom make.
constexpr int RANK_SORTED_BITS = 24;
constexpr int RANK_DIGIT_BITS = 12;
constexpr int RANK_OFFSET_BITS_MIN = 16;

// One row range's validity and the first slot of its pairs in each bucket. Its rank keys are read
// block by block where they are needed: the Int values, or the total-order keys of the Float bit
// patterns, each complemented when the rank descends, so that ascending (key, slot) order ranks
// either way with ties in row order.
struct RankRange {
  BlockVector<uint8_t> present;
  BlockVector<uint64_t> bucket_slots;
};

// A worker's scratch for ordering buckets, kept from one bucket to the next.
struct BucketScratch {
  FillLaterVector<int64_t> low;
  FillLaterVector<int64_t> high;
  std::vector<uint64_t> firsts;
  FillLaterVector<uint64_t> words;
  FillLaterVector<uint64_t> spare;
  std::vector<uint32_t> counts;
};

// One bucket's pairs ordered by (partition, key, slot): afterwards the first `count` entries of
// scratch.words hold the slots in that order, and scratch.firsts each partition's first position
// (then the end); `locals` partitions, pairs in slot order. Each pair becomes one word: its
// partition in the top bits, its key's offset from its partition's smallest key below (only the
// offset's top bits when it needs more than the radix passes order) and its slot in the low bits.
// The words start in slot order, so stable radix passes over the bits above the slot order them
// all, their histograms counted in one read; where only the offsets' top bits went in, each run of
// equal words above the slot bits is then sorted by the whole key. A few radix passes over a bucket
// held in a core's cache cost far less than a comparison sort per partition, whose random keys
// mispredict every other step.
void order_bucket_pairs(const int64_t* keys, const uint16_t* locals, uint64_t count, uint64_t local_count,
                        BucketScratch& scratch) {
  const int local_bits = static_cast<int>(std::bit_width(local_count - 1));
  const int slot_bits = static_cast<int>(std::bit_width(count - 1));
  int64_t* low = (scratch.low.resize(local_count), scratch.low.data());
  int64_t* high = (scratch.high.resize(local_count), scratch.high.data());
  std::fill(low, low + local_count, std::numeric_limits<int64_t>::max());
  std::fill(high, high + local_count, std::numeric_limits<int64_t>::min());
  std::vector<uint64_t>& firsts = scratch.firsts;
  firsts.assign(local_count + 1, 0);
  for (uint64_t slot = 0; slot < count; ++slot) {
    const uint16_t local = locals[slot];
    low[local] = std::min(low[local], keys[slot]);
    high[local] = std::max(high[local], keys[slot]);
    ++firsts[local + 1];
  }
  for (uint64_t local = 0; local < local_count; ++local) firsts[local + 1] += firsts[local];
  scratch.words.resize(count);
  uint64_t* words = scratch.words.data();
  const int room = 64 - local_bits - slot_bits;
  const auto by_key = [&](uint64_t a, uint64_t b) { return keys[a] < keys[b] || (keys[a] == keys[b] && a < b); };
  if (room < 16 || count > std::numeric_limits<uint32_t>::max()) {
    // Too many pairs for one word each, or for the 32-bit digit counts: each partition's slots
    // sorted by key.
    std::vector<uint64_t> next(firsts.begin(), firsts.end() - 1);
    for (uint64_t slot = 0; slot < count; ++slot) words[next[locals[slot]]++] = slot;
    for (uint64_t local = 0; local < local_count; ++local) {
      std::sort(words + firsts[local], words + firsts[local + 1], by_key);
    }
    return;
  }
  int widest = 0;
  for (uint64_t local = 0; local < local_count; ++local) {
    if (firsts[local + 1] == firsts[local]) continue;
    widest = std::max(widest, static_cast<int>(std::bit_width(static_cast<uint64_t>(high[local]) -
                                                              static_cast<uint64_t>(low[local]))));
  }
  const int offset_bits =
      std::min({widest, std::max(RANK_SORTED_BITS - local_bits, RANK_OFFSET_BITS_MIN), room});
  const int key_shift = widest - offset_bits;
  const int sorted_bits = local_bits + offset_bits;
  const int passes = (sorted_bits + RANK_DIGIT_BITS - 1) / RANK_DIGIT_BITS;
  const int digit_bits = passes == 0 ? 0 : (sorted_bits + passes - 1) / passes;
  const uint64_t digits = uint64_t{1} << digit_bits;
  const uint64_t digit_mask = digits - 1;
  scratch.counts.assign(static_cast<uint64_t>(passes) * digits, 0);
  uint32_t* counts = scratch.counts.data();
  for (uint64_t slot = 0; slot < count; ++slot) {
    const uint16_t local = locals[slot];
    const uint64_t offset = (static_cast<uint64_t>(keys[slot]) - static_cast<uint64_t>(low[local])) >> key_shift;
    const uint64_t partition = local_bits == 0 ? 0 : uint64_t{local} << offset_bits;
    const uint64_t sorted = partition | offset;
    words[slot] = (sorted << slot_bits) | slot;
    for (int pass = 0; pass < passes; ++pass) ++counts[pass * digits + ((sorted >> (pass * digit_bits)) & digit_mask)];
  }
  if (passes > 0) {
    scratch.spare.resize(count);
    uint64_t* from = words;
    uint64_t* to = scratch.spare.data();
    for (int pass = 0; pass < passes; ++pass) {
      uint32_t* pass_counts = counts + pass * digits;
      const int shift = slot_bits + pass * digit_bits;
      // A digit that every word shares leaves the order as it is.
      if (pass_counts[(from[0] >> shift) & digit_mask] == count) continue;
      uint32_t next = 0;
      for (uint64_t digit = 0; digit < digits; ++digit) next += std::exchange(pass_counts[digit], next);
      for (uint64_t index = 0; index < count; ++index) to[pass_counts[(from[index] >> shift) & digit_mask]++] = from[index];
      std::swap(from, to);
    }
    if (from != words) std::copy(from, from + count, words);
  }
  const uint64_t slot_mask = slot_bits == 0 ? 0 : (~uint64_t{0} >> (64 - slot_bits));
  // Words equal above the slot bits are rare: they are looked for first, in one branch-free pass.
  bool ties = false;
  if (key_shift != 0) {
    for (uint64_t position = 1; position < count; ++position) {
      ties |= ((words[position] ^ words[position - 1]) >> slot_bits) == 0;
    }
  }
  if (ties) {
    for (uint64_t start = 0; start < count;) {
      uint64_t end = start + 1;
      while (end < count && (words[end] >> slot_bits) == (words[start] >> slot_bits)) ++end;
      if (end - start > 1) {
        for (uint64_t position = start; position < end; ++position) words[position] &= slot_mask;
        std::sort(words + start, words + end, by_key);
      }
      start = end;
    }
  }
  for (uint64_t position = 0; position < count; ++position) words[position] &= slot_mask;
}

// Every partition's rank of an Int or Float column, in four passes on the workers. Each row range
// reads its rows of the column block by block and counts its valid rows by bucket, a bucket being a
// run of consecutive partition numbers; the ranges read their keys again and write their pairs
// grouped by bucket, so that a worker writes a few hundred streams at once instead of one per
// partition; each bucket orders its pairs by partition and key in cache (order_bucket_pairs) and
// writes each rank over its pair's key; and each range reads its rows' ranks back from the slots in
// the order it wrote them and builds its blocks of the output. Float for Average, Int otherwise.
template <class Rank>
CellRef rank_partitions_as(const WindowOp& op, PartitionNumbers& numbers, const Cell* column, Kind kind) {
  const uint64_t workers = workers_within_cores(effective_worker_count());
  // Partitions per bucket, a power of two: about RANK_BUCKET_PAIRS rows per bucket, so that a
  // bucket's partition places fit 16 bits.
  const uint64_t mean_rows = std::max<uint64_t>(column->lanes / std::max<uint64_t>(numbers.count, 1), 1);
  unsigned shift = 0;
  while ((mean_rows << (shift + 1)) <= RANK_BUCKET_PAIRS) ++shift;
  const uint64_t bucket_count = ((numbers.count - 1) >> shift) + 1;
  const uint64_t partition_mask = (uint64_t{1} << shift) - 1;
  const BlockedColumn blocked = compute_block_offsets(column);
  BlockVector<uint64_t> range_indexes(numbers.ranges.size());
  for (uint64_t index = 0; index < range_indexes.size(); ++index) range_indexes[index] = index;
  // Calls body(global_of) with the map from a range's local partitions to their numbers, chosen
  // once per range rather than at every row.
  const auto with_global_of = [&](const RangeRows& range, const auto& body) {
    if (numbers.by_code) {
      body([](uint32_t local) { return local; });
    } else {
      const uint32_t* global_of = range.global_of.data();
      body([global_of](uint32_t local) { return global_of[local]; });
    }
  };

  // Hands piece(first, keys, validity, lanes) each block of a range's rows as rank keys.
  const int64_t flip = op.descending ? -1 : 0;
  const auto visit_keys = [&](const RangeRows& range, const auto& piece) {
    if (kind == Kind::Int) {
      visit_range_pieces<int64_t>(blocked, range.start, range.groups.size(),
                                  [&](uint64_t first, int64_t* values, uint8_t* validity, uint64_t lanes) {
                                    for (uint64_t lane = 0; lane < lanes; ++lane) values[lane] ^= flip;
                                    piece(first, values, validity, lanes);
                                  });
    } else {
      std::array<int64_t, BLOCK_LANES> keys;
      visit_range_pieces<double>(blocked, range.start, range.groups.size(),
                                 [&](uint64_t first, double* values, uint8_t* validity, uint64_t lanes) {
                                   for (uint64_t lane = 0; lane < lanes; ++lane) {
                                     keys[lane] = total_order_key(std::bit_cast<uint64_t>(values[lane])) ^ flip;
                                   }
                                   piece(first, keys.data(), validity, lanes);
                                 });
    }
  };
  BlockVector<RankRange> ranges = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    const DrainCellsOnExit drain;
    const RangeRows& range = numbers.ranges[index];
    RankRange out;
    out.present.reserve(range.groups.size());
    out.bucket_slots.assign(bucket_count, 0);
    with_global_of(range, [&](const auto& global_of) {
      visit_keys(range, [&](uint64_t first, const int64_t*, const uint8_t* validity, uint64_t lanes) {
        const uint32_t* groups = range.groups.data() + first;
        out.present.insert(out.present.end(), validity, validity + lanes);
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          if (validity[lane] != 0) ++out.bucket_slots[global_of(groups[lane]) >> shift];
        }
      });
    });
    return out;
  });

  BlockVector<uint64_t> bucket_starts(bucket_count + 1, 0);
  for (uint64_t bucket = 0; bucket < bucket_count; ++bucket) {
    uint64_t next = bucket_starts[bucket];
    for (RankRange& range : ranges) {
      const uint64_t count = range.bucket_slots[bucket];
      range.bucket_slots[bucket] = next;
      next += count;
    }
    bucket_starts[bucket + 1] = next;
  }
  const uint64_t pair_count = bucket_starts[bucket_count];
  FillLaterVector<int64_t> pair_keys(pair_count);
  FillLaterVector<uint16_t> pair_locals(pair_count);
  pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    const DrainCellsOnExit drain;
    const RangeRows& range = numbers.ranges[index];
    BlockVector<uint64_t> slots = ranges[index].bucket_slots;
    with_global_of(range, [&](const auto& global_of) {
      visit_keys(range, [&](uint64_t first, const int64_t* keys, const uint8_t* validity, uint64_t lanes) {
        const uint32_t* groups = range.groups.data() + first;
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          if (validity[lane] == 0) continue;
          const uint64_t partition = global_of(groups[lane]);
          const uint64_t slot = slots[partition >> shift]++;
          pair_keys[slot] = keys[lane];
          pair_locals[slot] = static_cast<uint16_t>(partition & partition_mask);
        }
      });
    });
    return index;
  });

  // Each worker claims buckets with its own scratch. A rank overwrites its pair's key only once
  // the tie walk has read that key for the last time: the walk compares keys at and after the
  // start of the tie group it is in and writes the group once it has found its end.
  std::atomic<uint64_t> next_bucket{0};
  BlockVector<uint64_t> threads(std::min(workers, bucket_count));
  for (uint64_t thread = 0; thread < threads.size(); ++thread) threads[thread] = thread;
  pool_claim_map(threads, threads.size(), [&](uint64_t thread) {
    BucketScratch scratch;
    while (const std::optional<uint64_t> claimed = claim_item(next_bucket, bucket_count)) {
      const uint64_t bucket = *claimed;
      const uint64_t count = bucket_starts[bucket + 1] - bucket_starts[bucket];
      if (count == 0) continue;
      int64_t* keys = pair_keys.data() + bucket_starts[bucket];
      order_bucket_pairs(keys, pair_locals.data() + bucket_starts[bucket], count, partition_mask + 1, scratch);
      const uint64_t* order = scratch.words.data();
      for (uint64_t local = 0; local <= partition_mask; ++local) {
        const uint64_t first = scratch.firsts[local];
        const uint64_t end = scratch.firsts[local + 1];
        if (op.method == RankMethod::Ordinal) {
          for (uint64_t position = first; position < end; ++position) {
            keys[order[position]] = static_cast<int64_t>(position - first + 1);
          }
          continue;
        }
        for_each_rank(
            std::span<const uint64_t>(order + first, end - first), op.method,
            [&](uint64_t a, uint64_t b) { return keys[a] == keys[b]; },
            [&](uint64_t slot, auto rank) { keys[slot] = std::bit_cast<int64_t>(static_cast<Rank>(rank)); });
      }
    }
    return thread;
  });
  pair_locals = FillLaterVector<uint16_t>();

  BlockVector<BlockList> slices = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    const RankRange& in = ranges[index];
    const RangeRows& range = numbers.ranges[index];
    const uint64_t count = range.groups.size();
    const uint32_t* groups = range.groups.data();
    BlockVector<uint64_t> slots = in.bucket_slots;
    auto builder = [&] {
      if constexpr (std::is_same_v<Rank, double>) {
        return new_float_builder(count);
      } else {
        return new_int_builder(Kind::Int, count);
      }
    }();
    std::array<Rank, BLOCK_LANES> lanes;
    with_global_of(range, [&](const auto& global_of) {
      for_each_range_block(range, count, [&](uint64_t block, uint64_t lane_count) {
        for (uint64_t lane = 0; lane < lane_count; ++lane) {
          const uint64_t offset = block + lane;
          lanes[lane] = in.present[offset] != 0
                            ? std::bit_cast<Rank>(pair_keys[slots[global_of(groups[offset]) >> shift]++])
                            : Rank{0};
        }
        builder.extend(lanes.data(), lane_count, std::span<const uint8_t>(in.present.data() + block, lane_count));
        builder.flush();
      });
    });
    return std::move(builder).finish();
  });
  return join_range_blocks(slices, std::is_same_v<Rank, double> ? Kind::Float : Kind::Int);
}

CellRef rank_partitions(const WindowOp& op, PartitionNumbers& numbers, const Cell* column, Kind kind) {
  return op.method == RankMethod::Average ? rank_partitions_as<double>(op, numbers, column, kind)
                                          : rank_partitions_as<int64_t>(op, numbers, column, kind);
}

// Whether the partition-scan route takes the node: a cumulative sum, minimum or maximum, a diff,
// a rank, a rolling sum or mean, or a shift by 0 to 64 rows straight over a column or a literal (a
// rank and a rolling window only over a column).
bool scan_route_takes(const Expr::Window& window) {
  const Expr& operand = unwrap_alias(*window.inner);
  if (!operand.get_if<Expr::Col>() && !operand.get_if<Expr::Lit>()) return false;
  // A rank of a literal ranks its one row; a column's rows are ranked within their partitions.
  if (window.op.tag == WindowTag::Rank && !operand.get_if<Expr::Col>()) return false;
  // A rolling window of a literal rolls over its one row.
  if (is_rolling_window(window.op.tag) && !operand.get_if<Expr::Col>()) return false;
  switch (window.op.tag) {
    case WindowTag::CumSum:
    case WindowTag::CumMin:
    case WindowTag::CumMax:
    case WindowTag::Diff:
    case WindowTag::Rank: return true;
    case WindowTag::Shift: return window.op.n >= 0 && window.op.n <= OVER_SCAN_SHIFT_MAX;
    case WindowTag::RollingSum:
    case WindowTag::RollingMean: return window.op.size > 0;
    default: return false;
  }
}

// The partition scans, or nothing when the route declines (Str and Table values, and the temporal
// kinds, which the scan kernels refuse too; a diff or a rank over Bool). Over no rows the answer is an empty
// column of the result kind.
std::optional<KernelResult<CellRef>> over_scan(const Expr::Window& window, std::span<const Expr> partition_by,
                                               std::span<const CellRef> columns, std::span<const std::string> names,
                                               uint64_t rows, const QueryContext& ctx) {
  KernelResult<CellRef> evaluated = eval_window_expr(*window.inner, columns, names, rows, ctx);
  if (!evaluated) return KernelResult<CellRef>(std::move(evaluated).error());
  CellRef value = std::move(evaluated).value();
  const Kind kind = value->kind;
  if (kind != Kind::Int && kind != Kind::Float && kind != Kind::Bool) return std::nullopt;
  const bool rank = window.op.tag == WindowTag::Rank;
  const bool rolling = window.op.tag == WindowTag::RollingSum || window.op.tag == WindowTag::RollingMean;
  if (kind == Kind::Bool && (window.op.tag == WindowTag::Diff || rank || rolling)) return std::nullopt;
  KernelResult<std::vector<CellRef>> keys = eval_partition_key_columns(partition_by, columns, names, rows, ctx);
  if (!keys) return KernelResult<CellRef>(std::move(keys).error());
  if (ctx.cancelled()) return KernelResult<CellRef>(KernelError::cancelled());
  const bool shift = window.op.tag == WindowTag::Shift;
  const Kind result_kind = rank ? (window.op.method == RankMethod::Average ? Kind::Float : Kind::Int)
                            : kind == Kind::Float || window.op.tag == WindowTag::RollingMean ? Kind::Float
                            : shift               ? kind
                                                  : Kind::Int;
  if (rows == 0) return KernelResult<CellRef>(CellRef::adopt(make_directory(result_kind, {}, 0, false)));
  if (value->lanes != rows) {
    KernelResult<CellRef> widened = broadcast_scalar_column(value.get(), rows);
    if (!widened) return widened;
    value = std::move(widened).value();
  }
  // Scans whose steps compose run over the rows in order, ranks place their (key, row) pairs by
  // partition and rolling windows their values; the rest read each partition's rows from the
  // partition order.
  if (!rolling && !rank &&
      (kind == Kind::Float ? row_order_scan_takes<double>(window.op) : row_order_scan_takes<int64_t>(window.op))) {
    return KernelResult<CellRef>(kind == Kind::Float
                                     ? scan_rows_in_order<double>(window.op, keys.value(), rows, value.get(), result_kind)
                                     : scan_rows_in_order<int64_t>(window.op, keys.value(), rows, value.get(), result_kind));
  }
  std::optional<PartitionNumbers> numbers;
  std::optional<PartitionOrder> ordered;
  if (rolling || rank) {
    // A rank gives each row its result within its partition whatever the partitions' numbers; a
    // rolling window places its rows by partition number. A rank's four passes each run over the
    // row ranges, finer ones than workers, so that a worker that wakes late or runs slow holds
    // up each pass by a smaller share of the rows.
    numbers = number_partitions(keys.value(), rows, rolling ? Numbering::FirstRows : Numbering::AnyOrder, nullptr, rank);
  } else {
    ordered = order_rows_by_partition(keys.value(), rows);
  }
  keys.value().clear();
  const uint64_t workers = workers_within_cores(effective_worker_count());
  if (rank) return KernelResult<CellRef>(rank_partitions(window.op, *numbers, value.get(), kind));
  if (rolling) {
    if (kind == Kind::Float) return KernelResult<CellRef>(roll_partitions<double, double>(window.op, *numbers, value.get(), result_kind));
    if (window.op.tag == WindowTag::RollingMean) {
      return KernelResult<CellRef>(roll_partitions<int64_t, double>(window.op, *numbers, value.get(), result_kind));
    }
    return KernelResult<CellRef>(roll_partitions<int64_t, int64_t>(window.op, *numbers, value.get(), result_kind));
  }
  if (kind == Kind::Float) {
    BlockVector<double> out;
    BlockVector<uint8_t> valid;
    scan_partitions<double>(window.op, *ordered, flatten_vector_floats(value.get()), out, valid);
    return KernelResult<CellRef>(build_column_on_workers(Kind::Float, std::span<const double>(out), valid, workers));
  }
  FlatInts in;
  if (kind == Kind::Bool) {
    FlatBools bools = flatten_vector_bools(value.get());
    in.values.assign(bools.values.begin(), bools.values.end());
    in.validity = std::move(bools.validity);
  } else {
    in = flatten_vector_ints(value.get());
  }
  value = CellRef();
  BlockVector<int64_t> out;
  BlockVector<uint8_t> valid;
  scan_partitions<int64_t>(window.op, *ordered, in, out, valid);
  if (result_kind == Kind::Bool) {
    BlockVector<uint8_t> bits(out.size());
    for (size_t row = 0; row < out.size(); ++row) bits[row] = out[row] != 0 ? 1 : 0;
    return KernelResult<CellRef>(build_bool_column(bits, valid));
  }
  return KernelResult<CellRef>(build_column_on_workers(result_kind, std::span<const int64_t>(out), valid, workers));
}

// --- Aggregates over partitions ---------------------------------------------------------------------

// The aggregate path's result kind: the input's for Sum, Min, Max, First and Last, Float for Mean,
// Std and Var, Int for Count and NUnique.
Kind over_aggregate_kind(AggTag op, Kind input) {
  switch (op) {
    case AggTag::Mean:
    case AggTag::Std:
    case AggTag::Var:
    case AggTag::Median:
    case AggTag::Quantile: return Kind::Float;
    case AggTag::Count:
    case AggTag::NUnique: return Kind::Int;
    default: return input;
  }
}

// Whether the accumulators take the aggregate over this input kind exactly as the whole-column
// kernel does; any other pair goes to the general route, which answers the kernel's way.
bool aggregate_route_takes(AggTag op, Kind input) {
  const bool numeric = input == Kind::Int || input == Kind::Float;
  switch (op) {
    case AggTag::Sum:
    case AggTag::Mean:
    case AggTag::Std:
    case AggTag::Var: return numeric;
    case AggTag::Min:
    case AggTag::Max: return input != Kind::Bool && input != Kind::Table;
    case AggTag::Count:
    case AggTag::First:
    case AggTag::Last:
    case AggTag::NUnique: return input != Kind::Table;
    case AggTag::Median:
    case AggTag::Quantile: return false;
  }
  return false;
}

// One range's partial aggregation: the partitions met in the range (first appearance order) with
// one accumulator each, and each row's partition in that numbering.
struct OverPartial {
  PartitionTable partitions;
  BlockVector<Acc> accs;
  BlockVector<uint32_t> row_groups;
};

// A key column as the range tasks read it: its blocks (each at most BLOCK_LANES rows, except a long
// Str constant) and the first row of each. A Str column's blocks are its cells with the plans that
// let the tasks read the calling thread's key dictionary without changing it; any other kind's
// blocks are its pieces, whose key values a task computes itself.
struct OverKeyColumn {
  Kind kind;
  BlockPieces pieces;
  BlockVector<CellRef> cells;
  BlockVector<BlockPlan> plans;
  BlockVector<uint64_t> starts;
};

// Prepares one key column on the calling thread, which holds the dictionary. A Str cell longer
// than a block that the tasks would encode whole is encoded here once instead.
OverKeyColumn prepare_over_key(const Cell* column, KeyIdDict& dictionary) {
  OverKeyColumn key{column->kind, {}, {}, {}, {}};
  uint64_t start = 0;
  if (column->kind != Kind::Str) {
    split_vector_blocks(column, key.pieces);
    for (const Block& piece : key.pieces) key.starts.push_back(piece.row_offset);
    return key;
  }
  key.cells = key_blocks(column);
  key.plans = plan_blocks(key.cells, dictionary);
  for (size_t index = 0; index < key.cells.size(); ++index) {
    key.starts.push_back(start);
    const Cell* cell = key.cells[index].get();
    start += cell->lanes;
    if (cell->lanes > BLOCK_LANES && std::holds_alternative<ScanRo>(key.plans[index])) {
      Precomputed precomputed;
      column_key_values(cell, dictionary, precomputed.values);
      key.plans[index] = std::move(precomputed);
    }
  }
  return key;
}

// The block of `starts` that holds the row.
size_t block_holding(std::span<const uint64_t> starts, uint64_t row) {
  const auto after = std::upper_bound(starts.begin(), starts.end(), row);
  if (after == starts.begin()) stop_index_out_of_bounds(row, starts.size());
  return static_cast<size_t>(after - starts.begin()) - 1;
}

// One task's reading position in a key column: the key values of the block that holds the current
// rows. A constant stretch of any length keeps one block of copies of its key.
struct OverKeyCursor {
  explicit OverKeyCursor(const OverKeyColumn& key) : column(key) {}

  const OverKeyColumn& column;
  size_t block = SIZE_MAX;
  uint64_t start = 0;
  uint64_t end = 0;
  bool repeating = false;
  const KeyValue* lanes = nullptr;
  KeyValueList scratch;

  // Moves to the block holding `row` and answers the last row + 1 that at() serves from there.
  uint64_t seek(uint64_t row, const KeyIdDict& dictionary) {
    if (row < start || row >= end) load(block_holding(column.starts, row), dictionary);
    return repeating ? std::min(end, row - (row - start) % BLOCK_LANES + BLOCK_LANES) : end;
  }
  const KeyValue* at(uint64_t row) const {
    return repeating ? lanes + (row - start) % BLOCK_LANES : lanes + (row - start);
  }

 private:
  void load(size_t index, const KeyIdDict& dictionary) {
    block = index;
    start = column.starts[index];
    scratch.clear();
    repeating = false;
    if (column.kind != Kind::Str) {
      const Block& piece = column.pieces[index];
      end = start + piece.lanes;
      block_key_values(piece, column.kind, scratch);
      lanes = scratch.data();
      return;
    }
    const Cell* cell = column.cells[index].get();
    end = start + cell->lanes;
    const BlockPlan& plan = column.plans[index];
    if (const auto* constant = std::get_if<ConstantRun>(&plan)) {
      scratch.assign(std::min<uint64_t>(constant->lanes, BLOCK_LANES), constant->key);
      repeating = true;
      lanes = scratch.data();
    } else if (const auto* precomputed = std::get_if<Precomputed>(&plan)) {
      if (precomputed->values.size() < cell->lanes) stop_index_out_of_bounds(cell->lanes, precomputed->values.size());
      lanes = precomputed->values.data();
    } else {
      block_ids_ro(cell, dictionary, scratch);
      if (scratch.size() < cell->lanes) stop_index_out_of_bounds(cell->lanes, scratch.size());
      lanes = scratch.data();
    }
  }
};

// One task's reading position in the aggregated column: its current block, read where it lies
// when it is a plain Int or Float cell without nulls, else decoded once into the scratch arrays.
struct OverValueCursor {
  OverValueCursor(const BlockPieces& blocks, std::span<const uint64_t> block_starts)
      : pieces(blocks), starts(block_starts) {}

  const BlockPieces& pieces;
  std::span<const uint64_t> starts;
  size_t block = SIZE_MAX;
  const uint8_t* in_place = nullptr;
  bool has_nulls = false;
  BlockVector<int64_t> ints;
  BlockVector<double> floats;
  BlockVector<uint8_t> bools;
  BlockVector<uint8_t> mask;
  BlockVector<uint8_t> str_scratch;
};

// Stretches of rows stay within one block of the aggregated column.
uint64_t seek_value_block(OverValueCursor& cursor, uint64_t row, Kind kind) {
  const size_t index = block_holding(cursor.starts, row);
  const Block& piece = cursor.pieces[index];
  if (index != cursor.block) {
    cursor.block = index;
    cursor.in_place = nullptr;
    cursor.has_nulls = false;
    const bool plain_cell = piece.tag == BlockTag::Cell && piece.cell()->encoding == Encoding::Plain &&
                            cell_mask(piece.cell()) == nullptr;
    if (plain_cell && (kind == Kind::Int || kind == Kind::Float)) {
      cursor.in_place = payload_span_checked(piece.cell(), piece.lanes * 8);
    } else if (kind == Kind::Int) {
      cursor.has_nulls = leaf_into_int(leaf_of(piece), piece.lanes, cursor.ints, cursor.mask);
      if (cursor.ints.size() < piece.lanes) stop_index_out_of_bounds(piece.lanes, cursor.ints.size());
    } else if (kind == Kind::Float) {
      cursor.has_nulls = leaf_into_float(leaf_of(piece), piece.lanes, cursor.floats, cursor.mask);
      if (cursor.floats.size() < piece.lanes) stop_index_out_of_bounds(piece.lanes, cursor.floats.size());
    } else if (kind == Kind::Bool) {
      cursor.has_nulls = leaf_into_bool(leaf_of(piece), piece.lanes, cursor.bools, cursor.mask);
      if (cursor.bools.size() < piece.lanes) stop_index_out_of_bounds(piece.lanes, cursor.bools.size());
    }
  }
  return piece.row_offset + piece.lanes;
}

// Hands every valid lane of [first, first + count) of a Str block to fold(offset, bytes), where
// offset counts from `first`; lanes outside the stretch are passed over.
template <class Fold>
struct StrStretchConsumer {
  uint64_t first;
  uint64_t count;
  Fold& fold;
  void value(uint64_t lane, std::string_view bytes) {
    if (lane >= first && lane - first < count) fold(lane - first, bytes);
  }
  void null(uint64_t) {}
};

// Folds the rows [row, row + count) of the cursor's current block into their partitions'
// accumulators (groups[i] is row + i's).
void fold_value_stretch(OverValueCursor& cursor, Kind kind, uint64_t row, uint64_t count, const uint32_t* groups,
                        BlockVector<Acc>& accs) {
  const Block& piece = cursor.pieces[cursor.block];
  const uint64_t first = row - piece.row_offset;
  if (first + count > piece.lanes) stop_index_out_of_bounds(first + count, piece.lanes);
  auto present = [&](uint64_t lane) {
    return !cursor.has_nulls || ((cursor.mask[lane >> 3] >> (lane & 7)) & 1) != 0;
  };
  if (cursor.in_place != nullptr) {
    const uint8_t* bytes = cursor.in_place + first * 8;
    if (kind == Kind::Int) {
      for (uint64_t index = 0; index < count; ++index) acc_update_i64(accs[groups[index]], load_field<int64_t>(bytes + index * 8));
    } else {
      for (uint64_t index = 0; index < count; ++index) acc_update_f64(accs[groups[index]], load_field<double>(bytes + index * 8));
    }
    return;
  }
  switch (kind) {
    case Kind::Int:
      for (uint64_t index = 0; index < count; ++index) {
        if (present(first + index)) acc_update_i64(accs[groups[index]], cursor.ints[first + index]);
      }
      return;
    case Kind::Float:
      for (uint64_t index = 0; index < count; ++index) {
        if (present(first + index)) acc_update_f64(accs[groups[index]], cursor.floats[first + index]);
      }
      return;
    case Kind::Bool:
      for (uint64_t index = 0; index < count; ++index) {
        if (present(first + index)) acc_update(accs[groups[index]], Val::of_bool(cursor.bools[first + index] != 0));
      }
      return;
    default: {
      auto fold = [&](uint64_t offset, std::string_view bytes) { acc_update_str(accs[groups[offset]], bytes); };
      StrStretchConsumer<decltype(fold)> consumer{first, count, fold};
      leaf_str_visit(leaf_of(piece), piece.lanes, cursor.str_scratch, consumer);
      return;
    }
  }
}

// What every range task reads: the prepared key columns, the aggregated column's blocks and the
// calling thread's key dictionary, which nobody changes while the tasks run.
struct OverRangeInput {
  std::span<const OverKeyColumn> keys;
  const BlockPieces& values;
  std::span<const uint64_t> value_starts;
  const KeyIdDict& dictionary;
  AggOp op;
  Kind input_kind;
};

// Aggregates the rows [start, end) by partition key, reading the keys and values block by block
// where they lie. Consecutive rows with the same key reuse the partition just found, which spares
// clustered keys their hash lookups.
OverPartial aggregate_over_range(const OverRangeInput& input, uint64_t start, uint64_t end) {
  OverPartial partial{PartitionTable(input.keys.size()), {}, {}};
  partial.row_groups.resize(end - start);
  std::vector<OverKeyCursor> keys;
  keys.reserve(input.keys.size());
  for (const OverKeyColumn& column : input.keys) keys.emplace_back(column);
  OverValueCursor values(input.values, input.value_starts);
  const Kind value_kind = is_int_like(input.input_kind) ? Kind::Int : input.input_kind;
  auto group_of = [&](const KeyValue* key) {
    const uint32_t group = partial.partitions.find_or_insert(key);
    if (group == partial.accs.size()) {
      partial.accs.push_back(Acc::make(static_cast<AggCode>(input.op.tag), input.input_kind, input.op.q));
    }
    return group;
  };
  std::vector<const KeyValue*> columns(keys.size());
  std::vector<KeyValue> tuple(keys.size());
  std::vector<KeyValue> last(keys.size());
  uint32_t last_group = 0;
  bool any = false;
  for (uint64_t row = start; row < end;) {
    uint64_t stretch_end = std::min(end, seek_value_block(values, row, value_kind));
    for (size_t key = 0; key < keys.size(); ++key) {
      stretch_end = std::min(stretch_end, keys[key].seek(row, input.dictionary));
      columns[key] = keys[key].at(row);
    }
    const uint64_t count = stretch_end - row;
    uint32_t* groups = partial.row_groups.data() + (row - start);
    if (keys.size() == 1) {
      const KeyValue* column = columns[0];
      if (!any) {
        last[0] = column[0];
        last_group = group_of(&last[0]);
      }
      for (uint64_t index = 0; index < count; ++index) {
        if (column[index] != last[0]) {
          last[0] = column[index];
          last_group = group_of(&last[0]);
        }
        groups[index] = last_group;
      }
    } else {
      for (uint64_t index = 0; index < count; ++index) {
        for (size_t key = 0; key < keys.size(); ++key) tuple[key] = columns[key][index];
        if (!any || tuple != last) {
          last_group = group_of(tuple.data());
          last.swap(tuple);
          any = true;
        }
        groups[index] = last_group;
      }
    }
    any = true;
    fold_value_stretch(values, value_kind, row, count, groups, partial.accs);
    row = stretch_end;
  }
  return partial;
}

// The finished values as flat arrays by partition for the fixed-width kinds, so that the broadcast
// copies a value per row; Str values stay Values, pushed one by one.
struct FinishedValues {
  Kind kind;
  BlockVector<int64_t> ints;
  BlockVector<double> floats;
  BlockVector<uint8_t> bools;
  BlockVector<uint8_t> valid;
  BlockVector<OptVal> strings;
};

FinishedValues finished_values(Kind kind, BlockVector<OptVal>&& results) {
  FinishedValues finished{kind, {}, {}, {}, {}, {}};
  if (kind == Kind::Str) {
    finished.strings = std::move(results);
    return finished;
  }
  finished.valid.resize(results.size());
  if (kind == Kind::Float) finished.floats.resize(results.size());
  else if (kind == Kind::Bool) finished.bools.resize(results.size());
  else finished.ints.resize(results.size());
  for (size_t partition = 0; partition < results.size(); ++partition) {
    const OptVal& result = results[partition];
    if (!result) continue;
    finished.valid[partition] = 1;
    if (kind == Kind::Float) finished.floats[partition] = result->as_float();
    else if (kind == Kind::Bool) finished.bools[partition] = result->as_bool() ? 1 : 0;
    else finished.ints[partition] = result->as_int();
  }
  return finished;
}

// One range's rows, each given its partition's finished value, gathered a block at a time into the
// builder (no array of the range's length is made first).
template <class Value, class Builder, class Extend>
void gather_by_partition(std::span<const Value> by_partition, std::span<const uint8_t> valid_by_partition,
                         std::span<const uint32_t> global_of, std::span<const uint32_t> row_groups, Builder& builder,
                         Extend extend) {
  std::array<Value, BLOCK_LANES> values;
  std::array<uint8_t, BLOCK_LANES> valid;
  for (size_t first = 0; first < row_groups.size(); first += BLOCK_LANES) {
    const size_t count = std::min<size_t>(BLOCK_LANES, row_groups.size() - first);
    for (size_t index = 0; index < count; ++index) {
      const uint32_t partition = global_of[row_groups[first + index]];
      values[index] = by_partition[partition];
      valid[index] = valid_by_partition[partition];
    }
    extend(builder, values.data(), count, std::span<const uint8_t>(valid.data(), count));
  }
}

CellRef broadcast_group_results(const FinishedValues& finished, std::span<const uint32_t> global_of,
                                std::span<const uint32_t> row_groups) {
  switch (finished.kind) {
    case Kind::Str: {
      ColumnBuilder builder = new_agg_builder(Kind::Str);
      for (uint32_t group : row_groups) {
        const OptVal& result = finished.strings.at(global_of[group]);
        if (result) {
          push_agg_value(builder, *result);
        } else {
          push_null(builder);
        }
      }
      return finish_agg_builder(std::move(builder));
    }
    case Kind::Float: {
      FloatBuilder builder = new_float_builder(row_groups.size());
      gather_by_partition<double>(finished.floats, finished.valid, global_of, row_groups, builder, extend_float_builder);
      return build_float_vector(std::move(builder));
    }
    case Kind::Bool: {
      BoolBuilder builder = new_bool_builder(row_groups.size());
      gather_by_partition<uint8_t>(finished.bools, finished.valid, global_of, row_groups, builder, extend_bool_builder);
      return build_bool_vector(std::move(builder));
    }
    default: {
      IntBuilder builder = new_int_builder(finished.kind, row_groups.size());
      gather_by_partition<int64_t>(finished.ints, finished.valid, global_of, row_groups, builder, extend_int_builder);
      return build_int_vector(std::move(builder));
    }
  }
}

// Partial aggregation on threads over contiguous row ranges, a merge of the partials into one
// accumulator per partition on the calling thread, and the finished values broadcast back to the
// rows range by range on threads. Nothing, when the aggregate over its input kind is not one the
// accumulators compute as the kernels do.
std::optional<KernelResult<CellRef>> over_aggregate(const Expr::Agg& agg, std::span<const Expr> partition_by,
                                                    std::span<const CellRef> columns,
                                                    std::span<const std::string> names, uint64_t rows,
                                                    const QueryContext& ctx) {
  KernelResult<std::vector<CellRef>> key_columns = eval_partition_key_columns(partition_by, columns, names, rows, ctx);
  if (!key_columns) return KernelResult<CellRef>(std::move(key_columns).error());
  KernelResult<CellRef> evaluated = eval_window_expr(*agg.inner, columns, names, rows, ctx);
  if (!evaluated) return KernelResult<CellRef>(std::move(evaluated).error());
  CellRef input = std::move(evaluated).value();
  const Kind input_kind = input->kind;
  const AggTag op = agg.op.tag;
  if (!aggregate_route_takes(op, input_kind)) return std::nullopt;
  // The accumulators read Date, Timestamp and Time lanes as Int; the result builder restores the kind.
  const Kind int_like = is_int_like(input_kind) ? Kind::Int : input_kind;
  const Kind result_kind = over_aggregate_kind(op, input_kind);
  if (rows == 0) return KernelResult<CellRef>(finish_agg_builder(new_agg_builder(result_kind)));
  if (input->lanes != rows) {
    KernelResult<CellRef> widened = broadcast_scalar_column(input.get(), rows);
    if (!widened) return widened;
    input = std::move(widened).value();
  }

  // Only the block lists are made here; the ranges' tasks read keys and values where they lie. The
  // calling thread's dictionary, emptied first, gives the long strings their ids and is only read
  // by the tasks until the merge is done.
  KeyIdDictUse use(thread_vm().key_ids);
  use->reset();
  std::vector<OverKeyColumn> keys;
  for (const CellRef& key : key_columns.value()) keys.push_back(prepare_over_key(key.get(), *use));
  BlockPieces value_blocks;
  split_vector_blocks(input.get(), value_blocks);
  BlockVector<uint64_t> value_starts;
  for (const Block& block : value_blocks) value_starts.push_back(block.row_offset);
  const OverRangeInput range_input{keys, value_blocks, value_starts, *use, agg.op, int_like};

  const uint64_t workers = workers_within_cores(effective_worker_count());
  const uint64_t chunk = std::max<uint64_t>((rows + workers - 1) / workers, 1);
  BlockVector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t start = 0; start < rows; start += chunk) ranges.emplace_back(start, std::min(rows, start + chunk));
  BlockVector<OverPartial> partials = pool_claim_map(ranges, workers, [&](std::pair<uint64_t, uint64_t> range) {
    const DrainCellsOnExit drain;
    return aggregate_over_range(range_input, range.first, range.second);
  });
  if (ctx.cancelled()) return KernelResult<CellRef>(KernelError::cancelled());

  // The merge, in range order so that First and Last keep their row order.
  PartitionTable global(keys.size());
  BlockVector<Acc> accs;
  struct RangeBroadcast {
    BlockVector<uint32_t> global_of;
    BlockVector<uint32_t> row_groups;
  };
  BlockVector<RangeBroadcast> broadcasts;
  for (OverPartial& partial : partials) {
    RangeBroadcast broadcast;
    broadcast.global_of.resize(partial.partitions.size());
    for (uint32_t local = 0; local < partial.partitions.size(); ++local) {
      const uint32_t partition = global.find_or_insert(partial.partitions.key(local).data());
      if (partition == accs.size()) {
        accs.push_back(std::move(partial.accs[local]));
      } else {
        accs[partition].merge(std::move(partial.accs[local]));
      }
      broadcast.global_of[local] = partition;
    }
    broadcast.row_groups = std::move(partial.row_groups);
    broadcasts.push_back(std::move(broadcast));
  }
  partials.clear();
  BlockVector<OptVal> results;
  results.reserve(accs.size());
  for (Acc& acc : accs) results.push_back(acc_finish(std::move(acc)));
  accs.clear();
  const FinishedValues finished = finished_values(result_kind, std::move(results));

  BlockVector<CellRef> pieces = pool_claim_map(std::move(broadcasts), workers, [&](RangeBroadcast&& broadcast) {
    const DrainCellsOnExit drain;
    return broadcast_group_results(finished, broadcast.global_of, broadcast.row_groups);
  });
  return concat_columns(std::vector<CellRef>(std::make_move_iterator(pieces.begin()),
                                             std::make_move_iterator(pieces.end())));
}

// --- Contiguous runs of partitions ------------------------------------------------------------------

// A stretch of consecutive rows with one key tuple.
struct RowKeyRun {
  uint64_t start;
  uint64_t len;
};

// The runs of equal consecutive key tuples, or nothing once there are more than `limit` of them.
std::optional<BlockVector<RowKeyRun>> collect_key_runs(std::span<const KeyValueList> keys, uint64_t rows,
                                                       uint64_t limit) {
  BlockVector<RowKeyRun> runs;
  if (limit == 0) return std::nullopt;
  auto same_key = [&](uint64_t a, uint64_t b) {
    for (const KeyValueList& key : keys) {
      if (key[a] != key[b]) return false;
    }
    return true;
  };
  uint64_t start = 0;
  for (uint64_t row = 1; row < rows; ++row) {
    if (same_key(row, start)) continue;
    if (runs.size() + 1 >= limit) return std::nullopt;
    runs.push_back({start, row - start});
    start = row;
  }
  runs.push_back({start, rows - start});
  return runs;
}

// Consecutive runs evaluated by one thread, and the needed columns cut for them.
struct WindowChunk {
  BlockVector<RowKeyRun> runs;
};

// What every chunk task reads: the inner expression, the needed columns prepared for cutting and
// their names, and the query context.
struct ChunkTaskEnv {
  const Expr& inner;
  std::span<const BlockedColumn> columns;
  std::span<const std::string> names;
  const QueryContext& ctx;
};

// Evaluates the inner expression over each run of the chunk as a slice of the input, widens a
// one-row result over its run, and joins the run results in run order (their leaves are shared,
// not copied). A result of another length is Shape, one of another kind than the chunk's first Type.
KernelResult<CellRef> eval_window_chunk_task(const ChunkTaskEnv& env, WindowChunk&& chunk) {
  if (chunk.runs.empty()) stop_assert("chunks are never empty");
  std::vector<CellRef> results;
  for (const RowKeyRun& run : chunk.runs) {
    if (env.ctx.cancelled()) return KernelError::cancelled();
    std::vector<CellRef> sliced;
    for (const BlockedColumn& column : env.columns) {
      KernelResult<CellRef> slice = slice_column(column, run.start, run.len);
      if (!slice) return slice;
      sliced.push_back(std::move(slice).value());
    }
    KernelResult<CellRef> evaluated = eval_window_expr(env.inner, sliced, env.names, run.len, env.ctx);
    if (!evaluated) return evaluated;
    CellRef result = std::move(evaluated).value();
    if (result->lanes != run.len) {
      if (result->lanes != 1) return KernelError::shape();
      KernelResult<CellRef> widened = broadcast_scalar_column(result.get(), run.len);
      if (!widened) return widened;
      result = std::move(widened).value();
    }
    if (result->kind == Kind::Table || (!results.empty() && result->kind != results.front()->kind)) {
      return KernelError::type();
    }
    results.push_back(std::move(result));
  }
  return concat_columns(std::move(results));
}

// The rows whose runs decide whether the whole key is worth encoding for the runs route.
constexpr uint64_t RUNS_PROBE_ROWS = 4096;

// Whether the first RUNS_PROBE_ROWS rows of the key columns average more than two rows per run of
// equal keys; a key that fails there is taken to fail over all its rows, which spares a shuffled key
// the encoding of every row on the calling thread before another route takes it. Declining is
// always safe: every route gives the same answer.
bool runs_plausible(std::span<const CellRef> key_columns, uint64_t rows) {
  if (rows <= RUNS_PROBE_ROWS) return true;
  std::vector<CellRef> probe;
  for (const CellRef& key : key_columns) {
    KernelResult<CellRef> slice = slice_column(leading_blocks(key.get(), RUNS_PROBE_ROWS), 0, RUNS_PROBE_ROWS);
    if (!slice) return true;
    probe.push_back(std::move(slice).value());
  }
  reset_thread_vm();
  const std::vector<KeyValueList> values = encode_key_columns_in_vm(probe);
  return collect_key_runs(values, RUNS_PROBE_ROWS, (RUNS_PROBE_ROWS + 1) / 2 - 1).has_value();
}

// When every partition is one run of consecutive rows and the runs average more than two rows, each
// run is evaluated as a slice of the input on scoped threads and the results joined in row order;
// nothing (declined) otherwise.
std::optional<KernelResult<CellRef>> over_runs(const Expr& inner, std::span<const Expr> partition_by,
                                               const NeededColumns& needed, std::span<const CellRef> columns,
                                               std::span<const std::string> names, uint64_t rows,
                                               const QueryContext& ctx) {
  if (rows == 0 || partition_by.empty()) return std::nullopt;
  KernelResult<std::vector<CellRef>> key_columns = eval_partition_key_columns(partition_by, columns, names, rows, ctx);
  if (!key_columns) return KernelResult<CellRef>(std::move(key_columns).error());
  if (!runs_plausible(key_columns.value(), rows)) return std::nullopt;
  reset_thread_vm();
  KernelResult<std::vector<KeyValueList>> keys = encode_key_columns_in_vm(key_columns.value());
  key_columns.value().clear();
  const uint64_t limit = (rows + 1) / 2 - 1;
  std::optional<BlockVector<RowKeyRun>> runs = collect_key_runs(keys.value(), rows, limit);
  if (!runs) return std::nullopt;
  // A key that comes back in a later run would split its partition.
  PartitionTable seen(keys->size());
  std::vector<KeyValue> tuple(keys->size());
  for (const RowKeyRun& run : *runs) {
    for (size_t key = 0; key < tuple.size(); ++key) tuple[key] = keys.value()[key][run.start];
    if (seen.find_or_insert(tuple.data()) != seen.size() - 1) return std::nullopt;
  }
  keys.value().clear();

  BlockVector<BlockedColumn> blocked;
  for (uint64_t position : needed.positions) blocked.push_back(compute_block_offsets(columns[position].get()));
  const uint64_t workers = workers_within_cores(effective_worker_count());
  const uint64_t target = std::max<uint64_t>((rows + workers - 1) / workers, 1);
  BlockVector<WindowChunk> chunks;
  WindowChunk open;
  uint64_t open_rows = 0;
  for (const RowKeyRun& run : *runs) {
    open.runs.push_back(run);
    open_rows += run.len;
    if (open_rows >= target) {
      chunks.push_back(std::move(open));
      open = WindowChunk{};
      open_rows = 0;
    }
  }
  if (!open.runs.empty()) chunks.push_back(std::move(open));

  const ChunkTaskEnv env{inner, blocked, needed.names, ctx};
  auto results = scoped_try_map(std::move(chunks), workers,
                                [&env](WindowChunk&& chunk) { return eval_window_chunk_task(env, std::move(chunk)); });
  if (!results) return KernelResult<CellRef>(std::move(results).error());
  std::vector<CellRef> pieces;
  for (CellRef& piece : results.value()) {
    if (!pieces.empty() && piece->kind != pieces.front()->kind) return KernelResult<CellRef>(KernelError::type());
    pieces.push_back(std::move(piece));
  }
  return concat_columns(std::move(pieces));
}

// The bound on the dense codes of a key (below): each range's partition map holds a word per
// code, and all of them together stay within a word per row.
uint64_t max_key_codes(uint64_t rows, uint64_t ranges) {
  return std::min<uint64_t>(std::max<uint64_t>(uint64_t{1} << 16, rows / std::max<uint64_t>(ranges, 1)),
                            uint64_t{1} << 31);
}

// The partition numbers of a key whose rows have dense codes below `code_count` (equal keys, and
// only they, share a code), without hashing: fill_codes(range index, bound, codes, note) leaves the
// codes of a range's rows in `codes` (an empty array, which it sizes or takes over), hands each
// stretch of them to note(first, count) once written, while it is in cache, and answers false when
// the rows cannot be coded after all (then the whole numbering gives none). The workers list each
// range's codes in the order of their first rows, and the partitions are numbered by the first row
// of each code; in any order, the codes are the numbers, and a range's rows are only checked to
// lie below code_count.
template <class FillCodes>
std::optional<PartitionNumbers> number_rows_by_codes(uint64_t workers,
                                                     const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                     uint64_t code_count, Numbering numbering,
                                                     const CodedRangeHook* on_coded, const FillCodes& fill_codes) {
  const bool first_rows = numbering == Numbering::FirstRows;
  const bool after_ranges = !first_rows && on_coded != nullptr && on_coded->after_ranges;
  if (!first_rows && on_coded != nullptr) on_coded->start(bounds.size(), after_ranges);
  const bool stretches = !first_rows && on_coded != nullptr && on_coded->stretch;
  BlockVector<uint64_t> range_indexes(bounds.size());
  for (uint64_t index = 0; index < bounds.size(); ++index) range_indexes[index] = index;
  // Each range's rows coded, and the codes it holds in order of their first rows there.
  struct CodedRange {
    RangeRows range;
    BlockVector<uint32_t> met;
    BlockVector<uint64_t> seen;  // a bit per code that the range holds
    bool coded = false;
  };
  // Each range is coded in its own slot, where the hook's work after the ranges finds it.
  BlockVector<CodedRange> coded(bounds.size());
  std::atomic<bool> gave_up{false};
  const auto code_range = [&](uint64_t range_index) {
    const std::pair<uint64_t, uint64_t> bound = bounds[range_index];
    CodedRange& out = coded[range_index];
    RangeRows& range = out.range;
    range.start = bound.first;
    const uint64_t count = bound.second - bound.first;
    // One bit per code records the codes met so far: a key of a few hundred thousand codes keeps
    // the bits in a core's first-level cache while the rows stream past once.
    BlockVector<uint64_t> seen(first_rows ? (code_count + 63) / 64 : 0, 0);
    uint64_t* seen_words = seen.data();
    uint32_t top = 0;  // the largest code, where the codes are the numbers
    const auto note = [&](uint64_t first, uint64_t stretch) {
      const uint32_t* groups = range.groups.data() + first;
      if (stretches && on_coded->stretch(range_index, range, code_count, first, stretch)) return;
      if (!first_rows) {
        for (uint64_t index = 0; index < stretch; ++index) top = std::max(top, groups[index]);
        return;
      }
      for (uint64_t index = 0; index < stretch; ++index) {
        const uint32_t code = groups[index];
        if (code >= code_count) stop_index_out_of_bounds(code, code_count);
        const uint64_t bit = uint64_t{1} << (code & 63);
        uint64_t& word = seen_words[code >> 6];
        if ((word & bit) == 0) {
          word |= bit;
          out.met.push_back(code);
        }
      }
    };
    out.coded = fill_codes(range_index, bound, range.groups, note);
    if (out.coded && range.groups.size() != count) stop_assert_eq(range.groups.size(), count);
    if (out.coded && !first_rows) {
      if (top >= code_count) stop_index_out_of_bounds(top, code_count);
      if (on_coded != nullptr) on_coded->range(range_index, range, code_count);
    }
    if (!out.coded) gave_up.store(true, std::memory_order_release);
    out.seen = std::move(seen);
    return range_index;
  };
  pool_claim_map_then(
      std::move(range_indexes), workers,
      [&](uint64_t range_index) {
        if (!after_ranges) return code_range(range_index);
        try {
          return code_range(range_index);
        } catch (...) {
          gave_up.store(true, std::memory_order_release);
          throw;
        }
      },
      [&] {
        if (!after_ranges) return;
        // A worker that fails here may leave the others waiting on work it held: they end too.
        try {
          on_coded->after_ranges(gave_up);
        } catch (...) {
          gave_up.store(true, std::memory_order_release);
          throw;
        }
      });
  for (const CodedRange& range : coded) {
    if (!range.coded) return std::nullopt;
  }
  if (!first_rows) {
    BlockVector<RangeRows> ranges;
    ranges.reserve(coded.size());
    for (CodedRange& range : coded) ranges.push_back(std::move(range.range));
    PartitionNumbers numbers{std::move(ranges), code_count, true};
    numbers.by_code = true;
    numbers.hooked = on_coded != nullptr;
    return numbers;
  }

  // Partition numbers in order of each code's first row over all ranges: the ranges follow one
  // another in row order, and each one's codes in the order of their first rows, so the codes that
  // no earlier range holds take the next numbers as they come, range after range. The workers pick
  // out each range's new codes against the bits of the ranges before it and number them from the
  // count of the earlier ranges' new codes.
  const uint64_t words = (code_count + 63) / 64;
  BlockVector<BlockVector<uint64_t>> held_before(coded.size());
  {
    BlockVector<uint64_t> held(words, 0);
    for (uint64_t index = 0; index < coded.size(); ++index) {
      held_before[index] = held;
      const uint64_t* seen = coded[index].seen.data();
      for (uint64_t word = 0; word < words; ++word) held[word] |= seen[word];
      coded[index].seen = BlockVector<uint64_t>();
    }
  }
  BlockVector<uint64_t> range_order(coded.size());
  for (uint64_t index = 0; index < coded.size(); ++index) range_order[index] = index;
  pool_claim_map(range_order, workers, [&](uint64_t index) {
    const uint64_t* held = held_before[index].data();
    BlockVector<uint32_t>& met = coded[index].met;
    uint64_t kept = 0;
    for (const uint32_t code : met) {
      if ((held[code >> 6] >> (code & 63) & 1) == 0) met[kept++] = code;
    }
    met.resize(kept);
    held_before[index] = BlockVector<uint64_t>();
    return index;
  });
  BlockVector<uint64_t> first_number(coded.size());
  uint64_t partition_count = 0;
  for (uint64_t index = 0; index < coded.size(); ++index) {
    first_number[index] = partition_count;
    partition_count += coded[index].met.size();
  }
  // A code no row holds is never read; it names partition 0 so that every number is in range.
  BlockVector<uint32_t> global_of(code_count, 0);
  pool_claim_map(range_order, workers, [&](uint64_t index) {
    const BlockVector<uint32_t>& fresh = coded[index].met;
    for (uint64_t offset = 0; offset < fresh.size(); ++offset) {
      global_of[fresh[offset]] = static_cast<uint32_t>(first_number[index] + offset);
    }
    return index;
  });
  BlockVector<RangeRows> ranges = pool_claim_map(range_order, workers, [&](uint64_t index) {
    RangeRows range = std::move(coded[index].range);
    range.global_of = global_of;
    return range;
  });
  return PartitionNumbers{std::move(ranges), partition_count, true};
}

// The rows of a piece that number_rows_by_code_pieces hands out: a few dozen pieces a worker, each
// long enough that its claim and its first probes are a small share of its time.
constexpr uint64_t CODE_PIECE_ROWS = uint64_t{1} << 16;

// The partition numbers of a key whose rows have dense codes below `code_count`, as
// number_rows_by_codes gives them, where any stretch of whole blocks of a range can be coded on its
// own: fill_piece(range index, piece, codes, note) writes the codes of the piece's rows from
// `codes` (the piece's place in its range's array), hands each stretch of them to note(first,
// count), first counted from the piece's first row, once written, and answers false when the rows
// cannot be coded after all. cut_pieces(bound) cuts a range into pieces of whole blocks, in row
// order. In any order the workers share out the pieces: each one codes its own range's pieces
// from the front, then those of the other ranges from their backs, so that a worker that wakes
// late or runs slow holds up the numbering by a piece where it held it up by a range. The ranges'
// runs on the hook follow once every piece is claimed, each one by the first worker free to take
// it: a range's run waits for all of its pieces, and started by the worker that codes its last one
// while the others still code theirs, it would end well after them. Each worker then runs the
// hook's work after the ranges, as number_rows_by_codes does. In order of first rows, each range is
// coded whole through number_rows_by_codes, which meets its codes in row order.
template <class CutPieces, class FillPiece>
std::optional<PartitionNumbers> number_rows_by_code_pieces(uint64_t workers,
                                                           const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                           uint64_t code_count, Numbering numbering,
                                                           const CodedRangeHook* on_coded, const CutPieces& cut_pieces,
                                                           const FillPiece& fill_piece) {
  if (numbering == Numbering::FirstRows || bounds.size() < 2 || workers < 2) {
    return number_rows_by_codes(
        workers, bounds, code_count, numbering, on_coded,
        [&](uint64_t range_index, std::pair<uint64_t, uint64_t> bound, FillLaterVector<uint32_t>& codes,
            const auto& note) {
          resize_range_array(codes, bound.second - bound.first);
          return fill_piece(range_index, bound, codes.data(), note);
        });
  }
  const bool after_ranges = on_coded != nullptr && on_coded->after_ranges;
  if (on_coded != nullptr) on_coded->start(bounds.size(), after_ranges);
  const uint64_t range_count = bounds.size();
  // A range's pieces not yet claimed are [front, back): its own worker takes the front one, the
  // others the back one, both by a compare-and-swap of the pair packed in one word (front low).
  struct PieceRange {
    RangeRows range;
    BlockVector<std::pair<uint64_t, uint64_t>> pieces;
    alignas(64) std::atomic<uint64_t> unclaimed{0};
    std::atomic<uint64_t> uncoded{0};  // pieces not yet coded
    std::atomic<bool> hook_claimed{false};
  };
  BlockVector<std::unique_ptr<PieceRange>> ranges(range_count);
  for (uint64_t index = 0; index < range_count; ++index) {
    auto piece_range = std::make_unique<PieceRange>();
    piece_range->range.start = bounds[index].first;
    resize_range_array(piece_range->range.groups, bounds[index].second - bounds[index].first);
    piece_range->pieces = cut_pieces(bounds[index]);
    const uint64_t count = piece_range->pieces.size();
    if (count >= (uint64_t{1} << 32)) stop_assert("fewer than 2^32 pieces a range");
    piece_range->unclaimed.store(count << 32, std::memory_order_relaxed);
    piece_range->uncoded.store(count, std::memory_order_relaxed);
    ranges[index] = std::move(piece_range);
  }
  const auto claim = [](PieceRange& range, bool front) -> std::optional<uint64_t> {
    uint64_t held = range.unclaimed.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t first = held & 0xffffffff;
      const uint64_t end = held >> 32;
      if (first >= end) return std::nullopt;
      const uint64_t claimed = front ? first : end - 1;
      const uint64_t next = front ? (end << 32) | (first + 1) : ((end - 1) << 32) | first;
      if (range.unclaimed.compare_exchange_weak(held, next, std::memory_order_relaxed)) return claimed;
    }
  };
  std::atomic<bool> failed{false};
  const auto code_piece = [&](uint64_t range_index, uint64_t piece_index) {
    PieceRange& piece_range = *ranges[range_index];
    RangeRows& range = piece_range.range;
    const std::pair<uint64_t, uint64_t> piece = piece_range.pieces[piece_index];
    uint32_t* codes = range.groups.data() + (piece.first - range.start);
    uint32_t top = 0;  // the largest code the piece holds
    const auto note = [&](uint64_t first, uint64_t stretch) {
      for (uint64_t index = 0; index < stretch; ++index) top = std::max(top, codes[first + index]);
    };
    if (!fill_piece(range_index, piece, codes, note)) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    if (top >= code_count) stop_index_out_of_bounds(top, code_count);
    piece_range.uncoded.fetch_sub(1, std::memory_order_release);
  };
  BlockVector<uint64_t> homes(std::min(range_count, workers));
  for (uint64_t index = 0; index < homes.size(); ++index) homes[index] = index;
  const auto code_and_hand_over = [&](uint64_t home) {
    for (uint64_t step = 0; step < range_count; ++step) {
      const uint64_t range_index = (home + step) % range_count;
      while (!failed.load(std::memory_order_relaxed)) {
        const std::optional<uint64_t> piece = claim(*ranges[range_index], step == 0);
        if (!piece) break;
        code_piece(range_index, *piece);
      }
    }
    // Every piece is claimed: the ranges whose pieces are all coded are handed to the hook, each by
    // the first worker to claim it. A range with a piece still being coded is left to the worker
    // coding it, which comes here after it.
    if (on_coded == nullptr) return;
    for (uint64_t step = 0; step < range_count && !failed.load(std::memory_order_relaxed); ++step) {
      PieceRange& piece_range = *ranges[(home + step) % range_count];
      // Acquire: the codes of the pieces other workers wrote are then seen here.
      if (piece_range.uncoded.load(std::memory_order_acquire) != 0) continue;
      if (piece_range.hook_claimed.exchange(true, std::memory_order_relaxed)) continue;
      on_coded->range((home + step) % range_count, piece_range.range, code_count);
    }
    if (after_ranges) on_coded->after_ranges(failed);
  };
  pool_claim_map(std::move(homes), workers, [&](uint64_t home) {
    if (!after_ranges) {
      code_and_hand_over(home);
      return home;
    }
    // A worker that fails here may leave the others waiting in the hook's work after the ranges
    // on a range it held: they end too.
    try {
      code_and_hand_over(home);
    } catch (...) {
      failed.store(true, std::memory_order_release);
      throw;
    }
    return home;
  });
  if (failed.load()) return std::nullopt;
  BlockVector<RangeRows> coded;
  coded.reserve(range_count);
  for (std::unique_ptr<PieceRange>& piece_range : ranges) coded.push_back(std::move(piece_range->range));
  PartitionNumbers numbers{std::move(coded), code_count, true};
  numbers.by_code = true;
  numbers.hooked = on_coded != nullptr;
  return numbers;
}

// The smallest and largest valid value of an Int-like key by its blocks' bounds, or none when a
// block lacks them or none holds a valid value.
std::optional<std::pair<int64_t, int64_t>> int_key_bounds(const BlockedColumn& key) {
  int64_t low = std::numeric_limits<int64_t>::max();
  int64_t high = std::numeric_limits<int64_t>::min();
  for (const Cell* leaf : key.leaves) {
    if (leaf->lanes == 0) continue;
    if ((leaf->attrs & HAS_STATS) == 0 || leaf->encoding == Encoding::Directory) return std::nullopt;
    low = std::min(low, static_cast<int64_t>(leaf->inline_words[2]));
    high = std::max(high, static_cast<int64_t>(leaf->inline_words[3]));
  }
  if (high < low) return std::nullopt;
  return std::make_pair(low, high);
}

// Whether a key of these bounds spans few enough codes to be numbered by them over `ranges` ranges.
bool int_span_codes(std::pair<int64_t, int64_t> bounds, uint64_t rows, uint64_t ranges) {
  const uint64_t span = static_cast<uint64_t>(bounds.second) - static_cast<uint64_t>(bounds.first);
  return span < max_key_codes(rows, ranges) - 1;
}

// The partition numbers of a single Int-like key whose blocks all carry their valid values'
// minimum and maximum (`key_bounds`, by int_key_bounds), when those span at most max_key_codes: a
// row's code is 0 for a null, else its value minus the smallest plus 1, written as each block is
// decoded in its stored width, in one pass. The bounds are read from the blocks, so every valid
// value is checked against them; one outside (or no block with a valid value) gives none, and the
// caller reads the values.
std::optional<PartitionNumbers> number_rows_by_int_stats(const BlockedColumn& key,
                                                         const std::optional<std::pair<int64_t, int64_t>>& key_bounds,
                                                         uint64_t rows, uint64_t workers,
                                                         const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                         Numbering numbering, const CodedRangeHook* on_coded) {
  if (!key_bounds || !int_span_codes(*key_bounds, rows, bounds.size())) return std::nullopt;
  const int64_t low = key_bounds->first;
  const uint64_t span = static_cast<uint64_t>(key_bounds->second) - static_cast<uint64_t>(low);
  return number_rows_by_codes(
      workers, bounds, span + 2, numbering, on_coded,
      [&](uint64_t, std::pair<uint64_t, uint64_t> bound, FillLaterVector<uint32_t>& codes, const auto& note) {
        const DrainCellsOnExit drain;
        const uint64_t count = bound.second - bound.first;
        KernelResult<CellRef> slice = slice_column(key, bound.first, count);
        if (!slice) stop_assert("key column cut into row ranges");
        resize_range_array(codes, count);
        BlockPieces blocks;
        split_vector_blocks(slice.value().get(), blocks);
        NarrowInts narrow;
        BlockVector<uint8_t> mask;
        uint64_t offset = 0;
        uint64_t outside = 0;  // nonzero once a valid value lies outside the bounds
        for (const Block& block : blocks) {
          const uint64_t lanes = block.lanes;
          if (offset + lanes > count) stop_index_out_of_bounds(offset + lanes, count);
          const NarrowResult read = leaf_into_int_narrow(leaf_of(block), lanes, narrow, mask);
          // A value's distance from the smallest, wrapping: at most `span` exactly when the value
          // lies within the bounds.
          const uint64_t delta = static_cast<uint64_t>(narrow.base) - static_cast<uint64_t>(low);
          uint32_t* out = codes.data() + offset;
          const auto code_lanes = [&](const auto& lanes_array) {
            if (lanes_array.size() < lanes) stop_index_out_of_bounds(lanes, lanes_array.size());
            const auto* in = lanes_array.data();
            if (!read.has_nulls) {
              for (uint64_t lane = 0; lane < lanes; ++lane) {
                const uint64_t code = delta + static_cast<uint64_t>(in[lane]);
                outside |= static_cast<uint64_t>(code > span);
                out[lane] = static_cast<uint32_t>(code + 1);
              }
            } else {
              for (uint64_t lane = 0; lane < lanes; ++lane) {
                const uint64_t code = delta + static_cast<uint64_t>(in[lane]);
                const bool valid = mask_bit(mask.data(), lane);
                outside |= static_cast<uint64_t>(valid && code > span);
                out[lane] = valid ? static_cast<uint32_t>(code + 1) : 0;
              }
            }
          };
          switch (read.width) {
            case NarrowWidth::Lanes8: code_lanes(narrow.lanes8); break;
            case NarrowWidth::Lanes16: code_lanes(narrow.lanes16); break;
            case NarrowWidth::Lanes32: code_lanes(narrow.lanes32); break;
            case NarrowWidth::Lanes64: code_lanes(narrow.lanes64); break;
          }
          if (outside != 0) return false;
          note(offset, lanes);
          offset += lanes;
        }
        if (offset != count) stop_assert_eq(offset, count);
        return true;
      });
}

// The partition numbers of a single Int-like key whose values span a narrow range: a row's code is
// 0 for a null, else its value minus the smallest plus 1. None when the values span more codes
// than max_key_codes. Each range decodes its key block by block and keeps only the low 32 bits of
// each value (and the validity of its rows once it meets a null): a code fits 32 bits, so it is
// the low word minus the smallest value's low word plus 1, wrapping, which the second pass writes
// over the low words once the smallest value is known.
std::optional<PartitionNumbers> number_rows_by_int_codes(const BlockedColumn& key, uint64_t rows, uint64_t workers,
                                                      const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                      Numbering numbering, const CodedRangeHook* on_coded) {
  struct RangeInts {
    FillLaterVector<uint32_t> low_words;
    bool has_nulls = false;
    BlockVector<uint8_t> validity;  // each row's, once a null is met
    int64_t low = std::numeric_limits<int64_t>::max();
    int64_t high = std::numeric_limits<int64_t>::min();
  };
  auto read = scoped_try_map(bounds, workers, [&](std::pair<uint64_t, uint64_t> bound) -> KernelResult<RangeInts> {
    const DrainCellsOnExit drain;
    const uint64_t count = bound.second - bound.first;
    KernelResult<CellRef> slice = slice_column(key, bound.first, count);
    if (!slice) return std::move(slice).error();
    RangeInts range;
    resize_range_array(range.low_words, count);
    BlockPieces blocks;
    split_vector_blocks(slice.value().get(), blocks);
    BlockVector<int64_t> values;
    BlockVector<uint8_t> mask;
    uint64_t offset = 0;
    int64_t low = range.low;
    int64_t high = range.high;
    for (const Block& block : blocks) {
      const uint64_t lanes = block.lanes;
      if (offset + lanes > count) stop_index_out_of_bounds(offset + lanes, count);
      const bool has_nulls = leaf_into_int(leaf_of(block), lanes, values, mask);
      if (values.size() < lanes) stop_index_out_of_bounds(lanes, values.size());
      uint32_t* words = range.low_words.data() + offset;
      if (has_nulls && !range.has_nulls) {
        range.has_nulls = true;
        range.validity.assign(offset, 1);
      }
      if (range.has_nulls) expand_mask_bits(mask, lanes, range.validity);
      if (!has_nulls) {
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          low = std::min(low, values[lane]);
          high = std::max(high, values[lane]);
          words[lane] = static_cast<uint32_t>(values[lane]);
        }
      } else {
        const uint8_t* valid = range.validity.data() + offset;
        for (uint64_t lane = 0; lane < lanes; ++lane) {
          if (valid[lane] != 0) {
            low = std::min(low, values[lane]);
            high = std::max(high, values[lane]);
          }
          words[lane] = static_cast<uint32_t>(values[lane]);
        }
      }
      offset += lanes;
    }
    if (offset != count) stop_assert_eq(offset, count);
    range.low = low;
    range.high = high;
    return range;
  });
  if (!read) stop_assert("key column cut into row ranges");
  BlockVector<RangeInts>& reads = read.value();
  int64_t low = std::numeric_limits<int64_t>::max();
  int64_t high = std::numeric_limits<int64_t>::min();
  for (const RangeInts& range : reads) {
    low = std::min(low, range.low);
    high = std::max(high, range.high);
  }
  const uint64_t span = high >= low ? static_cast<uint64_t>(high) - static_cast<uint64_t>(low) : 0;
  if (high >= low && span >= max_key_codes(rows, reads.size()) - 1) return std::nullopt;
  const uint64_t code_count = high >= low ? span + 2 : 1;
  const uint32_t low_word = static_cast<uint32_t>(low);
  return number_rows_by_codes(workers, bounds, code_count, numbering, on_coded,
                             [&](uint64_t range_index, std::pair<uint64_t, uint64_t>, FillLaterVector<uint32_t>& codes,
                                 const auto& note) {
                               RangeInts& range = reads[range_index];
                               codes = std::move(range.low_words);
                               const uint64_t count = codes.size();
                               uint32_t* words = codes.data();
                               if (!range.has_nulls) {
                                 for (uint64_t index = 0; index < count; ++index) words[index] = words[index] - low_word + 1;
                               } else {
                                 const uint8_t* valid = range.validity.data();
                                 for (uint64_t index = 0; index < count; ++index) {
                                   words[index] = valid[index] != 0 ? words[index] - low_word + 1 : 0;
                                 }
                               }
                               range.validity = BlockVector<uint8_t>();
                               note(0, count);
                               return true;
                             });
}

// The partition numbers of a single Str key all of whose blocks are dictionary-coded: each
// dictionary's entries are turned into key values once on the calling thread and given dense codes
// (0 for a null entry), and a row's code is its entry's, 0 for a null row. None for any other
// encoding, or when the dictionaries hold more entries than a worker's share of the rows.
std::optional<PartitionNumbers> number_rows_by_dictionary_codes(const BlockedColumn& key, uint64_t rows,
                                                             uint64_t workers,
                                                             const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                             Numbering numbering, const CodedRangeHook* on_coded) {
  BlockVector<Cell*> dictionaries;
  std::unordered_map<const Cell*, uint32_t> index_of_dictionary;
  BlockVector<uint32_t> dictionary_of_leaf;
  uint64_t entries = 0;
  for (const Cell* cell : key.leaves) {
    if (cell->kind != Kind::Str || (cell->encoding != Encoding::Dict && cell->encoding != Encoding::GlobalDict)) {
      return std::nullopt;
    }
    Cell* dictionary = inline_child(cell);
    if (dictionary == nullptr) return std::nullopt;
    auto [known, added] = index_of_dictionary.try_emplace(dictionary, static_cast<uint32_t>(dictionaries.size()));
    if (added) {
      dictionaries.push_back(dictionary);
      entries += dictionary->lanes;
      if (entries > std::max<uint64_t>(uint64_t{1} << 16, rows / std::max<uint64_t>(workers, 1))) return std::nullopt;
    }
    dictionary_of_leaf.push_back(known->second);
  }
  reset_thread_vm();
  PartitionTable canonical(1);
  BlockVector<BlockVector<uint32_t>> code_of_entry(dictionaries.size());
  {
    KeyIdDictUse use(thread_vm().key_ids);
    KeyValueList values;
    for (size_t index = 0; index < dictionaries.size(); ++index) {
      column_key_values(dictionaries[index], *use, values);
      BlockVector<uint32_t>& codes = code_of_entry[index];
      codes.resize(values.size());
      for (uint64_t entry = 0; entry < values.size(); ++entry) {
        codes[entry] = values[entry] == NULL_KEY_VALUE ? 0 : canonical.find_or_insert(&values[entry]) + 1;
      }
    }
  }
  reset_thread_vm();
  if (canonical.size() + 1 > max_key_codes(rows, bounds.size())) return std::nullopt;
  return number_rows_by_codes(
      workers, bounds, canonical.size() + 1, numbering, on_coded,
      [&](uint64_t, std::pair<uint64_t, uint64_t> bound, FillLaterVector<uint32_t>& codes, const auto& note) {
        codes.resize(bound.second - bound.first);
        uint32_t* groups = codes.data();
        for (size_t leaf = block_holding(key.starts, bound.first);
             leaf < key.leaves.size() && key.starts[leaf] < bound.second; ++leaf) {
          const Cell* cell = key.leaves[leaf];
          const uint64_t leaf_start = key.starts[leaf];
          const size_t width = cell->encoding == Encoding::Dict ? dict_code_width(cell) : global_dict_code_width(cell);
          const uint8_t* codes = payload_span_checked(cell, cell->lanes * width);
          const uint8_t* mask = cell_mask(cell);
          if (mask != nullptr) check_masked_lanes(cell->lanes);
          const BlockVector<uint32_t>& table = code_of_entry[dictionary_of_leaf[leaf]];
          const uint64_t from = std::max(bound.first, leaf_start) - leaf_start;
          const uint64_t to = std::min(bound.second, leaf_start + cell->lanes) - leaf_start;
          uint32_t* target = groups + (leaf_start + from - bound.first);
          for (uint64_t lane = from; lane < to; ++lane) {
            uint32_t code = 0;
            if (mask == nullptr || mask_bit(mask, lane)) {
              const uint32_t entry = load_code(codes, width, lane);
              if (entry >= table.size()) stop_index_out_of_bounds(entry, table.size());
              code = table[entry];
            }
            *target++ = code;
          }
          note(leaf_start + from - bound.first, to - from);
        }
        return true;
      });
}

// Hands f(row, valid, bytes) every row of [first, last) of a Str column split into blocks, in row
// order; bytes live only for the call. Once `stop` (when given) is set, no further block is read.
template <class F>
void visit_str_rows(const BlockPieces& blocks, uint64_t first, uint64_t last, BlockVector<uint8_t>& scratch, F&& f,
                    const std::atomic<bool>* stop = nullptr) {
  struct Consumer {
    uint64_t offset, first, last;
    F& f;
    void value(uint64_t lane, std::string_view bytes) {
      const uint64_t row = offset + lane;
      if (row >= first && row < last) f(row, true, bytes);
    }
    void null(uint64_t lane) {
      const uint64_t row = offset + lane;
      if (row >= first && row < last) f(row, false, std::string_view());
    }
  };
  const auto after = std::upper_bound(blocks.begin(), blocks.end(), first,
                                      [](uint64_t row, const Block& block) { return row < block.row_offset; });
  for (auto block = after == blocks.begin() ? after : after - 1; block != blocks.end() && block->row_offset < last;
       ++block) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
    Consumer consumer{block->row_offset, first, last, f};
    leaf_str_visit(leaf_of(*block), block->lanes, scratch, consumer);
  }
}

// The row range [first, last) cut at the starts of its blocks into pieces of CODE_PIECE_ROWS rows
// or more (the last one may hold fewer), in row order.
BlockVector<std::pair<uint64_t, uint64_t>> str_block_pieces(const BlockPieces& blocks,
                                                             std::pair<uint64_t, uint64_t> bound) {
  BlockVector<std::pair<uint64_t, uint64_t>> pieces;
  const auto [first, last] = bound;
  uint64_t start = first;
  const auto after = std::upper_bound(blocks.begin(), blocks.end(), first,
                                      [](uint64_t row, const Block& block) { return row < block.row_offset; });
  for (auto block = after; block != blocks.end() && block->row_offset < last; ++block) {
    if (block->row_offset - start >= CODE_PIECE_ROWS) {
      pieces.emplace_back(start, block->row_offset);
      start = block->row_offset;
    }
  }
  if (start < last) pieces.emplace_back(start, last);
  return pieces;
}

// The buckets that the keys of a Str column spread the rows over, by the top bits of a 64-bit hash;
// each one's distinct keys are numbered by one worker in a table that stays in cache.
constexpr unsigned STR_HASH_BUCKET_BITS = 8;
constexpr uint64_t STR_HASH_BUCKETS = uint64_t{1} << STR_HASH_BUCKET_BITS;

// The key a string row is numbered by: a 64-bit hash of its bytes (equal hashes are then checked
// against the strings), or the exact bytes of a string of at most 15 (short_str_key), where equal
// keys are equal strings; the rows spread over buckets by their hashes carry the hash.
struct ShortStrKey {
  uint64_t head;
  uint64_t tail;
  bool operator==(const ShortStrKey&) const = default;
};
inline uint64_t str_key_hash(uint64_t hash) { return hash; }
inline uint64_t str_key_hash(const ShortStrKey& key) {
  return key_hash_finish(key_hash_step(key_hash_step(0, key.head), key.tail));
}
inline uint32_t str_key_local(uint64_t hash) { return static_cast<uint32_t>(hash); }
inline void set_str_key_local(uint64_t& hash, uint32_t local) { hash = local; }

// The longest string a ShortStrKey holds, and the key of a null row (a length no string has).
constexpr uint64_t SHORT_STR_KEY_MAX = 15;
constexpr ShortStrKey NULL_SHORT_STR_KEY{0, uint64_t{0xff} << 56};

// The key of a string of at most SHORT_STR_KEY_MAX bytes: its length in the top byte of the tail
// and its bytes below, read with two overlapping loads of fixed width from each end (a copy of
// the string's own length into a buffer read back as words stalls every row). For each length the
// bytes map to distinct words: 8 or more fill the head and the low bytes of the tail, 4 to 7 the
// head's low four bytes and the bytes above them, 1 to 3 the first, the middle and the last byte.
[[gnu::always_inline]] inline ShortStrKey short_str_key(std::string_view bytes) {
  const char* data = bytes.data();
  const uint64_t length = bytes.size();
  ShortStrKey key{0, length << 56};
  if (length >= 8) {
    uint64_t last = 0;
    std::memcpy(&key.head, data, 8);
    std::memcpy(&last, data + length - 8, 8);
    if (length > 8) key.tail |= last >> (8 * (16 - length));
  } else if (length >= 4) {
    uint32_t first = 0;
    uint32_t last = 0;
    std::memcpy(&first, data, 4);
    std::memcpy(&last, data + length - 4, 4);
    key.head = first | ((uint64_t{last} >> (8 * (8 - length))) << 32);
  } else if (length > 0) {
    const auto byte = [&](uint64_t index) { return uint64_t{static_cast<uint8_t>(data[index])}; };
    key.head = byte(0) | (byte(length / 2) << 8) | (byte(length - 1) << 16);
  }
  return key;
}

// Numbers keys (short-string keys, or string hashes) 0, 1, ... in order of first insertion, in an
// open-addressing table of `slot_count` slots (a power of two) at first, kept at most 3/4 full,
// whose slots hold the keys themselves, so that a probe reads one slot.
template <class Key>
class StrKeyTable {
 public:
  explicit StrKeyTable(uint64_t slot_count) : slots_(slot_count, Slot{}), mask_(slot_count - 1) {}

  uint64_t size() const noexcept { return keys_.size(); }
  const Key& key(uint64_t number) const { return keys_[number]; }

  // The key's number, a new one (size() before the call) when it was not present; `key_hash` is
  // str_key_hash(key).
  uint32_t find_or_insert(const Key& key, uint64_t key_hash) {
    uint64_t slot = key_hash & mask_;
    while (slots_[slot].number != 0) {
      if (slots_[slot].key == key) return slots_[slot].number - 1;
      slot = (slot + 1) & mask_;
    }
    if (keys_.size() >= std::numeric_limits<uint32_t>::max() - 1) stop_assert("at most 2^32 - 2 partitions");
    keys_.push_back(key);
    slots_[slot] = {key, static_cast<uint32_t>(keys_.size())};
    if (keys_.size() * MAX_LOAD_DENOMINATOR > slots_.size() * MAX_LOAD_NUMERATOR) grow();
    return static_cast<uint32_t>(keys_.size() - 1);
  }
  // Starts loading the slot a key of this hash is first looked for in, and the line after it,
  // which a probe of a few slots often reaches.
  void prefetch(uint64_t key_hash) const {
    const Slot* slot = &slots_[key_hash & mask_];
    __builtin_prefetch(slot);
    __builtin_prefetch(reinterpret_cast<const char*>(slot) + 64);
  }
  // The key's number, or UINT32_MAX when it is not present.
  uint32_t find(const Key& key) const {
    uint64_t slot = str_key_hash(key) & mask_;
    while (slots_[slot].number != 0) {
      if (slots_[slot].key == key) return slots_[slot].number - 1;
      slot = (slot + 1) & mask_;
    }
    return std::numeric_limits<uint32_t>::max();
  }

 private:
  struct Slot {
    Key key{};
    uint32_t number = 0;  // + 1, 0 for an empty slot
  };
  // The table grows once more than 3/4 of its slots are taken: a key of a hundred thousand
  // values then keeps its table of each row range near 3 MB, so that the ranges' tables together
  // stay within the shared last-level cache, where at half full they spill out of it.
  static constexpr uint64_t MAX_LOAD_NUMERATOR = 3;
  static constexpr uint64_t MAX_LOAD_DENOMINATOR = 4;
  void grow() {
    BlockVector<Slot> slots(slots_.size() * 2, Slot{});
    const uint64_t mask = slots.size() - 1;
    for (const Slot& held : slots_) {
      if (held.number == 0) continue;
      uint64_t slot = str_key_hash(held.key) & mask;
      while (slots[slot].number != 0) slot = (slot + 1) & mask;
      slots[slot] = held;
    }
    slots_ = std::move(slots);
    mask_ = mask;
  }

  BlockVector<Slot> slots_;
  uint64_t mask_;
  BlockVector<Key> keys_;  // by number
};

// A row's key with its row number, as the rows are spread over the buckets.
template <class Key>
struct SpreadRow {
  Key key;  // then the row's partition within its bucket
  uint64_t row;
};

// Turns each range's row count per bucket into the first slot of its rows in that bucket (buckets
// one after the other, each one's ranges in row order) and returns where each bucket starts, then
// the end.
BlockVector<uint64_t> bucket_starts_of(BlockVector<BlockVector<uint64_t>>& bucket_counts) {
  BlockVector<uint64_t> starts(STR_HASH_BUCKETS + 1, 0);
  uint64_t next_slot = 0;
  for (uint64_t bucket = 0; bucket < STR_HASH_BUCKETS; ++bucket) {
    starts[bucket] = next_slot;
    for (BlockVector<uint64_t>& counts : bucket_counts) {
      const uint64_t count = counts[bucket];
      counts[bucket] = next_slot;
      next_slot += count;
    }
  }
  starts[STR_HASH_BUCKETS] = next_slot;
  return starts;
}

// Each row's partition from its spread key: each bucket's distinct keys numbered in order of first
// appearance on one worker (each spread key then holds its number), the partitions renumbered in
// order of their first rows and each row's number written at its row of `partition_of` (`rows`
// long). Answers the partition count and each partition's first row, or none past 32-bit numbers.
template <class Key>
std::optional<std::pair<uint64_t, BlockVector<uint64_t>>> number_spread_rows(std::span<SpreadRow<Key>> spread,
                                                                               const BlockVector<uint64_t>& bucket_starts,
                                                                               uint64_t workers,
                                                                               FillLaterVector<uint32_t>& partition_of) {
  BlockVector<uint64_t> buckets(STR_HASH_BUCKETS);
  for (uint64_t bucket = 0; bucket < STR_HASH_BUCKETS; ++bucket) buckets[bucket] = bucket;
  BlockVector<BlockVector<uint64_t>> first_rows = pool_claim_map(buckets, workers, [&](uint64_t bucket) {
    BlockVector<uint64_t> firsts;
    const uint64_t begin = bucket_starts[bucket];
    const uint64_t end = bucket_starts[bucket + 1];
    StrKeyTable<Key> table(256);
    for (uint64_t index = begin; index < end; ++index) {
      SpreadRow<Key>& spread_row = spread[index];
      const uint32_t local = table.find_or_insert(spread_row.key, str_key_hash(spread_row.key));
      if (local == firsts.size()) firsts.push_back(spread_row.row);
      set_str_key_local(spread_row.key, local);
    }
    return firsts;
  });
  // Global numbers in order of first rows.
  BlockVector<std::pair<uint64_t, uint32_t>> by_first;  // first row, bucket
  for (uint64_t bucket = 0; bucket < STR_HASH_BUCKETS; ++bucket) {
    for (const uint64_t row : first_rows[bucket]) by_first.emplace_back(row, static_cast<uint32_t>(bucket));
  }
  const uint64_t count = by_first.size();
  if (count >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::sort(by_first.begin(), by_first.end());
  BlockVector<BlockVector<uint32_t>> global_of_local(STR_HASH_BUCKETS);
  for (uint64_t bucket = 0; bucket < STR_HASH_BUCKETS; ++bucket) global_of_local[bucket].resize(first_rows[bucket].size());
  BlockVector<uint64_t> first_of(count);
  {
    BlockVector<uint32_t> next_local(STR_HASH_BUCKETS, 0);
    for (uint64_t partition = 0; partition < count; ++partition) {
      const uint32_t bucket = by_first[partition].second;
      global_of_local[bucket][next_local[bucket]++] = static_cast<uint32_t>(partition);
      first_of[partition] = by_first[partition].first;
    }
  }
  by_first = BlockVector<std::pair<uint64_t, uint32_t>>();
  first_rows = BlockVector<BlockVector<uint64_t>>();
  pool_claim_map(buckets, workers, [&](uint64_t bucket) {
    const BlockVector<uint32_t>& global = global_of_local[bucket];
    for (uint64_t index = bucket_starts[bucket]; index < bucket_starts[bucket + 1]; ++index) {
      partition_of[spread[index].row] = global[str_key_local(spread[index].key)];
    }
    return bucket;
  });
  return std::make_pair(count, std::move(first_of));
}

// The ranges' share of the numbering of every row's partition (`count` of them): a range numbers
// its partitions by their global numbers while all ranges' count arrays stay within a few bytes per
// row, else by the partitions it meets, in order.
PartitionNumbers ranges_of_partitions(const FillLaterVector<uint32_t>& partition_of, uint64_t count, uint64_t rows,
                                      uint64_t workers, const BlockVector<std::pair<uint64_t, uint64_t>>& bounds) {
  const bool global_numbers = count <= max_key_codes(rows, bounds.size());
  BlockVector<uint32_t> identity(global_numbers ? count : 0);
  for (uint64_t partition = 0; partition < identity.size(); ++partition) identity[partition] = static_cast<uint32_t>(partition);
  BlockVector<RangeRows> ranges = pool_claim_map(bounds, workers, [&](std::pair<uint64_t, uint64_t> bound) {
    const auto [first, last] = bound;
    RangeRows range;
    range.start = first;
    resize_range_array(range.groups, last - first);
    if (global_numbers) {
      std::copy(partition_of.begin() + first, partition_of.begin() + last, range.groups.begin());
      range.global_of = identity;
      return range;
    }
    PartitionTable locals(1);
    for (uint64_t row = first; row < last; ++row) {
      const KeyValue global = key_value(partition_of[row], KeyTag::Int);
      const uint32_t local = locals.find_or_insert(&global);
      if (local == range.global_of.size()) range.global_of.push_back(partition_of[row]);
      range.groups[row - first] = local;
    }
    return range;
  });
  return PartitionNumbers{std::move(ranges), count, global_numbers};
}

// Numbers short-string keys 0, 1, ... as the workers meet them, every row range probing the same
// open-addressing table of a fixed number of slots (a power of two) whose slots hold the keys
// themselves: a key of a hundred thousand values then keeps one table of a few megabytes in the
// shared last-level cache where a table per range would crowd it out. A slot is claimed by a
// compare-and-swap and its key published with its number; at most limit() numbers are handed out
// and a key past them finds none (NO_NUMBER), so the table never fills and every probe ends.
class SharedShortStrTable {
 public:
  static constexpr uint32_t NO_NUMBER = std::numeric_limits<uint32_t>::max();

  // A table of LARGE_ARRAY_MIN bytes or more comes zeroed, all its slots empty, in pages that the
  // workers fault in as they first probe them: writing every slot on the calling thread first
  // would keep the workers waiting for it.
  explicit SharedShortStrTable(uint64_t slot_count) : mask_(slot_count - 1), limit_(limit_for(slot_count)) {
    slots_.resize(slot_count);
    if (slot_count * sizeof(Slot) < LARGE_ARRAY_MIN) std::memset(slots_.data(), 0, slot_count * sizeof(Slot));
  }

  // The numbers a table of `slot_count` slots hands out.
  static constexpr uint64_t limit_for(uint64_t slot_count) noexcept { return slot_count / 4 * 3; }
  uint64_t limit() const noexcept { return limit_; }
  // A bound on the numbers handed out, once every worker is done: numbers that a batch (below)
  // left unused name no key.
  uint64_t size() const noexcept { return std::min<uint64_t>(next_.load(std::memory_order_relaxed), limit_); }

  // The numbers a caller took from the shared count and has not handed out yet, [next, end). The
  // workers meet most keys at once, as they start: a number taken from the count at every key
  // first met would move the count's line from core to core at each. A batch doubles at each
  // refill, up to NUMBER_BATCH_MAX numbers, so that a key of few values leaves few unused.
  struct NumberBatch {
    uint64_t next = 0;
    uint64_t end = 0;
    uint64_t size = 1;
  };
  static constexpr uint64_t NUMBER_BATCH_MAX = 64;

  void prefetch(uint64_t key_hash) const {
    const Slot* slot = &slots_[key_hash & mask_];
    __builtin_prefetch(slot);
    __builtin_prefetch(reinterpret_cast<const char*>(slot) + 64);
  }
  // The key's number, a new one from `batch` when no worker has met it yet; `key_hash` is
  // str_key_hash(key).
  uint32_t find_or_insert(const ShortStrKey& key, uint64_t key_hash, NumberBatch& batch) {
    uint64_t slot = key_hash & mask_;
    for (;;) {
      Slot& held = slots_[slot];
      std::atomic_ref<uint32_t> held_state(held.state);
      uint32_t state = held_state.load(std::memory_order_acquire);
      if (state == EMPTY) {
        if (!held_state.compare_exchange_strong(state, BUSY, std::memory_order_acquire)) continue;
        if (batch.next == batch.end) {
          batch.next = next_.fetch_add(batch.size, std::memory_order_relaxed);
          batch.end = batch.next + batch.size;
          batch.size = std::min(batch.size * 2, NUMBER_BATCH_MAX);
        }
        const uint64_t number = batch.next++;
        if (number >= limit_) {
          held_state.store(SPENT, std::memory_order_release);
          return NO_NUMBER;
        }
        held.key = key;
        held_state.store(static_cast<uint32_t>(number + 1), std::memory_order_release);
        return static_cast<uint32_t>(number);
      }
      // Another worker is writing the slot's key: it publishes it at once.
      while (state == BUSY) {
        __builtin_ia32_pause();
        state = held_state.load(std::memory_order_acquire);
      }
      if (state == SPENT) return NO_NUMBER;
      if (held.key == key) return state - 1;
      slot = (slot + 1) & mask_;
    }
  }

 private:
  // A slot's state: empty, being written, holding number + 1, or claimed once the numbers ran out.
  static constexpr uint32_t EMPTY = 0;
  static constexpr uint32_t BUSY = std::numeric_limits<uint32_t>::max();
  static constexpr uint32_t SPENT = std::numeric_limits<uint32_t>::max() - 1;
  // All zero bytes when empty; the state is read and written through atomic references.
  struct Slot {
    ShortStrKey key;
    alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t state;
  };
  FillLaterVector<Slot> slots_;
  uint64_t mask_;
  uint64_t limit_;
  // The next number sits on a cache line of its own: every probe reads the slots' address and the
  // mask, and a counter beside them would take their line from every other worker at each insert.
  alignas(64) std::atomic<uint64_t> next_{0};
};

// What a numbering of short-string keys against one shared table comes to.
enum class SharedShortStrs { Numbered, TooMany, TooLong };

// The number of distinct keys a Str column of short strings holds, estimated from its first rows:
// n rows of a key of K values drawn at random repeat about n^2 / 2K of them, so K is about n^2 / 2r
// for r repeats (UINT64_MAX when none repeats). A longer string ends the sample where it is.
uint64_t estimated_short_str_keys(const BlockPieces& blocks, uint64_t rows) {
  constexpr uint64_t SAMPLE_ROWS = 4096;
  StrKeyTable<ShortStrKey> table(2 * SAMPLE_ROWS);
  std::atomic<bool> stop{false};
  uint64_t sampled = 0;
  BlockVector<uint8_t> scratch;
  visit_str_rows(
      blocks, 0, std::min(rows, SAMPLE_ROWS), scratch,
      [&](uint64_t, bool valid, std::string_view bytes) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (valid && bytes.size() > SHORT_STR_KEY_MAX) {
          stop.store(true, std::memory_order_relaxed);
          return;
        }
        const ShortStrKey key = valid ? short_str_key(bytes) : NULL_SHORT_STR_KEY;
        table.find_or_insert(key, str_key_hash(key));
        ++sampled;
      },
      &stop);
  const uint64_t repeats = sampled - table.size();
  if (repeats == 0) return std::numeric_limits<uint64_t>::max();
  return sampled * sampled / (2 * repeats);
}

// The partition numbers of a single Str key over two or more row ranges, all of whose strings hold
// at most 15 bytes, by their exact bytes against one table shared by the workers (the codes are the
// table's numbers, in the order the workers met the keys), through number_rows_by_codes. Tables of
// 2^14, 2^16 and 2^18 slots are tried in turn, each while its codes stay within max_key_codes: every
// range stops at its next block once the numbers of one run out, which a key of many more values
// reaches within its first rows. A table that the key's first rows show it would overflow is not
// tried (estimated_short_str_keys). TooLong at the first longer string.
SharedShortStrs number_rows_by_shared_short_strs(const BlockPieces& blocks, uint64_t rows, uint64_t workers,
                                                 const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                 Numbering numbering, const CodedRangeHook* on_coded,
                                                 std::optional<PartitionNumbers>& numbers) {
  constexpr uint64_t FIRST_SLOTS = uint64_t{1} << 14;
  constexpr uint64_t LAST_SLOTS = uint64_t{1} << 18;
  const uint64_t code_bound = max_key_codes(rows, bounds.size());
  // A table is passed over while the estimate exceeds its numbers by half again and the next one
  // stays within the codes' bound: a key near a table's limit still tries it.
  const uint64_t estimate = estimated_short_str_keys(blocks, rows);
  uint64_t first_slots = FIRST_SLOTS;
  while (first_slots < LAST_SLOTS && SharedShortStrTable::limit_for(first_slots * 4) <= code_bound &&
         estimate / 3 * 2 > SharedShortStrTable::limit_for(first_slots)) {
    first_slots *= 4;
  }
  for (uint64_t slot_count = first_slots; slot_count <= LAST_SLOTS; slot_count *= 4) {
    if (SharedShortStrTable::limit_for(slot_count) > code_bound) break;
    SharedShortStrTable table(slot_count);
    std::atomic<bool> stop{false};
    std::atomic<bool> too_long{false};
    numbers = number_rows_by_code_pieces(
        workers, bounds, table.limit(), numbering, on_coded,
        [&](std::pair<uint64_t, uint64_t> bound) { return str_block_pieces(blocks, bound); },
        [&](uint64_t, std::pair<uint64_t, uint64_t> bound, uint32_t* groups, const auto& note) {
          const auto [first, last] = bound;
          // The keys are read a batch at a time into arrays that stay in the first-level cache and
          // then probed in row order, each key's slot requested AHEAD keys before its probe, so
          // that the loads of the keys in flight overlap: the loop over the rows keeps nothing else
          // per row, and the probes run in a loop of their own. Each batch's codes go to `note`.
          constexpr uint64_t BATCH = 512;
          constexpr uint64_t AHEAD = 32;
          std::array<ShortStrKey, BATCH> batch_keys;
          std::array<uint64_t, BATCH> batch_hashes;
          uint64_t held = 0;      // keys read into the batch
          uint64_t numbered = 0;  // rows coded, from the piece's first
          SharedShortStrTable::NumberBatch numbers_taken;
          bool ended = false;  // a longer string met, or the table's numbers ran out
          const auto number_batch = [&] {
            for (uint64_t index = 0; index < std::min(held, AHEAD); ++index) table.prefetch(batch_hashes[index]);
            for (uint64_t index = 0; index < held; ++index) {
              if (index + AHEAD < held) table.prefetch(batch_hashes[index + AHEAD]);
              const uint32_t number = table.find_or_insert(batch_keys[index], batch_hashes[index], numbers_taken);
              if (number == SharedShortStrTable::NO_NUMBER) {
                ended = true;
                stop.store(true, std::memory_order_relaxed);
                return;
              }
              groups[numbered + index] = number;
            }
            note(numbered, held);
            numbered += held;
            held = 0;
          };
          BlockVector<uint8_t> scratch;
          visit_str_rows(
              blocks, first, last, scratch,
              [&](uint64_t, bool valid, std::string_view bytes) {
                if (ended) return;
                ShortStrKey key = NULL_SHORT_STR_KEY;
                if (valid) {
                  if (bytes.size() > SHORT_STR_KEY_MAX) {
                    ended = true;
                    too_long.store(true, std::memory_order_relaxed);
                    stop.store(true, std::memory_order_relaxed);
                    return;
                  }
                  key = short_str_key(bytes);
                }
                // The key's words are copied one by one: a copy of the whole key would read the two
                // stores that just wrote it as one load, which waits for them to reach the cache.
                batch_keys[held].head = key.head;
                batch_keys[held].tail = key.tail;
                batch_hashes[held] = str_key_hash(key);
                if (++held == BATCH) number_batch();
              },
              &stop);
          if (held != 0 && !ended) number_batch();
          return !ended && !stop.load(std::memory_order_relaxed) && numbered == last - first;
        });
    if (too_long.load()) return SharedShortStrs::TooLong;
    if (numbers) {
      // Numbered by code, the count is the table's own: it bounds the codes of the keys met.
      if (numbers->by_code) numbers->count = table.size();
      return SharedShortStrs::Numbered;
    }
  }
  return SharedShortStrs::TooMany;
}

// The partition numbers of a single Str key all of whose strings hold at most 15 bytes, by their
// exact bytes, in one read of the strings: each worker numbers its range's keys in a table of its
// own, in order of their first rows there. The first range's numbers are then the global ones of
// its keys; the other ranges look their keys up in its table on the workers, and only the keys it
// lacks are numbered on the calling thread, range after range, after all of its own, which keeps
// the global numbers in order of first rows. None at the first longer string, and the caller
// numbers the rows by their hashes.
std::optional<PartitionNumbers> number_rows_by_short_strs(const BlockPieces& blocks, uint64_t rows, uint64_t workers,
                                                          const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                          Numbering numbering, const CodedRangeHook* on_coded) {
  if (bounds.size() > 1) {
    std::optional<PartitionNumbers> shared;
    switch (number_rows_by_shared_short_strs(blocks, rows, workers, bounds, numbering, on_coded, shared)) {
      case SharedShortStrs::Numbered: return shared;
      case SharedShortStrs::TooLong: return std::nullopt;
      case SharedShortStrs::TooMany: break;
    }
  }
  BlockVector<uint64_t> range_indexes(bounds.size());
  for (uint64_t index = 0; index < bounds.size(); ++index) range_indexes[index] = index;
  std::atomic<bool> too_long{false};
  struct KeyedRange {
    RangeRows range;
    StrKeyTable<ShortStrKey> table{1024};
    BlockVector<uint32_t> missing;  // the locals whose keys the first range lacks, ascending
  };
  BlockVector<KeyedRange> keyed = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    KeyedRange out;
    const auto [first, last] = bounds[index];
    out.range.start = first;
    resize_range_array(out.range.groups, last - first);
    uint32_t* groups = out.range.groups.data();
    StrKeyTable<ShortStrKey>& table = out.table;
    // Each key's slot is requested as the key is read and probed AHEAD keys later: a table of a
    // hundred thousand keys lies past the core's caches, and the loads of the keys in flight then
    // overlap instead of each row waiting for its own.
    constexpr uint64_t AHEAD = 32;
    std::array<ShortStrKey, AHEAD> ring_keys;
    std::array<uint64_t, AHEAD> ring_hashes;
    std::array<uint64_t, AHEAD> ring_rows;
    uint64_t pending = 0;  // keys read so far; the last min(pending, AHEAD) are not yet probed
    const auto probe = [&](uint64_t at) {
      groups[ring_rows[at]] = table.find_or_insert(ring_keys[at], ring_hashes[at]);
    };
    const auto add = [&](uint64_t offset, const ShortStrKey& key) {
      const uint64_t at = pending % AHEAD;
      if (pending >= AHEAD) probe(at);
      ring_keys[at].head = key.head;
      ring_keys[at].tail = key.tail;
      ring_hashes[at] = str_key_hash(key);
      ring_rows[at] = offset;
      table.prefetch(ring_hashes[at]);
      ++pending;
    };
    const auto number_batch = [&] {
      for (uint64_t done = pending > AHEAD ? pending - AHEAD : 0; done < pending; ++done) probe(done % AHEAD);
    };
    // Every range stops at its next block once one has met a longer string.
    BlockVector<uint8_t> scratch;
    visit_str_rows(
        blocks, first, last, scratch,
        [&](uint64_t row, bool valid, std::string_view bytes) {
          if (!valid) {
            add(row - first, NULL_SHORT_STR_KEY);
          } else if (bytes.size() > SHORT_STR_KEY_MAX) {
            too_long.store(true, std::memory_order_relaxed);
          } else {
            add(row - first, short_str_key(bytes));
          }
        },
        &too_long);
    number_batch();
    return out;
  });
  if (too_long.load() || keyed.empty()) return std::nullopt;
  const StrKeyTable<ShortStrKey>& first_table = keyed[0].table;
  const uint64_t first_count = first_table.size();
  constexpr uint32_t MISSING = std::numeric_limits<uint32_t>::max();
  keyed[0].range.global_of.resize(first_count);
  for (uint64_t local = 0; local < first_count; ++local) keyed[0].range.global_of[local] = static_cast<uint32_t>(local);
  range_indexes.erase(range_indexes.begin());
  pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    KeyedRange& range = keyed[index];
    const uint64_t locals = range.table.size();
    range.range.global_of.resize(locals);
    for (uint64_t local = 0; local < locals; ++local) {
      const uint32_t global = first_table.find(range.table.key(local));
      range.range.global_of[local] = global;
      if (global == MISSING) range.missing.push_back(static_cast<uint32_t>(local));
    }
    return index;
  });
  StrKeyTable<ShortStrKey> later(1024);
  for (KeyedRange& range : keyed) {
    for (const uint32_t local : range.missing) {
      range.range.global_of[local] = static_cast<uint32_t>(first_count + later.find_or_insert(range.table.key(local), str_key_hash(range.table.key(local))));
    }
  }
  const uint64_t count = first_count + later.size();
  if (count >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // While the ranges' state arrays stay within a few bytes per row, every range's rows take their
  // global numbers, which lets the ranges' partitions be chained slice by slice on the workers.
  const bool global_numbers = keyed.size() > 1 && count <= max_key_codes(rows, keyed.size());
  BlockVector<uint32_t> identity(global_numbers ? count : 0);
  for (uint64_t partition = 0; partition < identity.size(); ++partition) identity[partition] = static_cast<uint32_t>(partition);
  BlockVector<uint64_t> all_indexes(keyed.size());
  for (uint64_t index = 0; index < keyed.size(); ++index) all_indexes[index] = index;
  // Ranges numbered by global numbers are handed to the hook as they are renumbered, while their
  // rows' numbers are in the worker's cache.
  const bool hooked = on_coded != nullptr && (keyed.size() == 1 || global_numbers);
  if (hooked) on_coded->start(keyed.size(), false);
  BlockVector<RangeRows> ranges = pool_claim_map(all_indexes, workers, [&](uint64_t index) {
    RangeRows range = std::move(keyed[index].range);
    keyed[index].table = StrKeyTable<ShortStrKey>(1);
    if (global_numbers) {
      const uint32_t* global_of = range.global_of.data();
      for (uint32_t& group : range.groups) group = global_of[group];
      range.global_of = identity;
    }
    if (hooked) on_coded->range(index, range, range.global_of.size());
    return range;
  });
  PartitionNumbers numbers{std::move(ranges), count, keyed.size() == 1 || global_numbers};
  numbers.hooked = hooked;
  return numbers;
}

// The partition numbers of a single Str key by a 64-bit hash of each row's string: the workers
// hash their row ranges, the rows are spread over buckets by the top bits of their hashes (each
// bucket's rows ascending), each bucket's hashes are numbered on one worker, and the partitions are
// renumbered in order of their first rows. Equal hashes are taken for equal strings only once
// every row has been compared with its partition's first row; any difference (two strings of one
// hash, or a null among them) gives none, and the caller numbers the rows by their key values.
// A key of short strings only is numbered by their bytes instead.
std::optional<PartitionNumbers> number_rows_by_str_hash(const Cell* column, uint64_t rows, uint64_t workers,
                                                        const BlockVector<std::pair<uint64_t, uint64_t>>& bounds,
                                                        Numbering numbering, const CodedRangeHook* on_coded) {
  constexpr uint64_t NULL_HASH = 0x9341ca22e4ac1dc6;
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  if (std::optional<PartitionNumbers> short_strs = number_rows_by_short_strs(blocks, rows, workers, bounds, numbering, on_coded)) {
    return short_strs;
  }
  BlockVector<uint64_t> hashes(rows);
  BlockVector<uint64_t> range_indexes(bounds.size());
  for (uint64_t index = 0; index < bounds.size(); ++index) range_indexes[index] = index;
  // Each range's rows hashed and counted by bucket.
  BlockVector<BlockVector<uint64_t>> bucket_counts = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    BlockVector<uint64_t> counts(STR_HASH_BUCKETS, 0);
    BlockVector<uint8_t> scratch;
    visit_str_rows(blocks, bounds[index].first, bounds[index].second, scratch,
                   [&](uint64_t row, bool valid, std::string_view bytes) {
                     const uint64_t hash = valid ? hash_key(bytes) : NULL_HASH;
                     hashes[row] = hash;
                     ++counts[hash >> (64 - STR_HASH_BUCKET_BITS)];
                   });
    return counts;
  });
  const BlockVector<uint64_t> bucket_starts = bucket_starts_of(bucket_counts);
  FillLaterVector<SpreadRow<uint64_t>> spread(rows);
  pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    uint64_t* slots = bucket_counts[index].data();
    for (uint64_t row = bounds[index].first; row < bounds[index].second; ++row) {
      spread[slots[hashes[row] >> (64 - STR_HASH_BUCKET_BITS)]++] = {hashes[row], row};
    }
    return index;
  });
  hashes = BlockVector<uint64_t>();
  FillLaterVector<uint32_t> partition_of(rows);
  auto numbered = number_spread_rows(std::span<SpreadRow<uint64_t>>(spread), bucket_starts, workers, partition_of);
  if (!numbered) return std::nullopt;
  spread = FillLaterVector<SpreadRow<uint64_t>>();
  const uint64_t count = numbered->first;
  const BlockVector<uint64_t>& first_of = numbered->second;
  // Each partition's first string kept, then every row compared with its partition's.
  struct Representative {
    uint8_t valid = 0;
    std::string_view bytes;
  };
  BlockVector<Representative> representatives(count);
  struct KeptFirsts {
    BlockVector<char> bytes;
    BlockVector<std::pair<uint64_t, uint64_t>> spans;  // partition, offset of its bytes
  };
  BlockVector<KeptFirsts> kept = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    KeptFirsts firsts;
    BlockVector<uint8_t> scratch;
    visit_str_rows(blocks, bounds[index].first, bounds[index].second, scratch,
                   [&](uint64_t row, bool valid, std::string_view bytes) {
                     const uint32_t partition = partition_of[row];
                     if (first_of[partition] != row) return;
                     representatives[partition].valid = valid ? 1 : 0;
                     firsts.spans.emplace_back(partition, firsts.bytes.size());
                     firsts.bytes.insert(firsts.bytes.end(), bytes.begin(), bytes.end());
                   });
    return firsts;
  });
  for (const KeptFirsts& firsts : kept) {
    for (uint64_t span = 0; span < firsts.spans.size(); ++span) {
      const uint64_t begin = firsts.spans[span].second;
      const uint64_t end = span + 1 < firsts.spans.size() ? firsts.spans[span + 1].second : firsts.bytes.size();
      representatives[firsts.spans[span].first].bytes = std::string_view(firsts.bytes.data() + begin, end - begin);
    }
  }
  BlockVector<uint8_t> same = pool_claim_map(range_indexes, workers, [&](uint64_t index) {
    bool range_same = true;
    BlockVector<uint8_t> scratch;
    visit_str_rows(blocks, bounds[index].first, bounds[index].second, scratch,
                   [&](uint64_t row, bool valid, std::string_view bytes) {
                     const Representative& representative = representatives[partition_of[row]];
                     // A null row's bytes are empty and may have no data pointer: compare as views, not memcmp.
                     range_same = range_same && representative.valid == (valid ? 1 : 0) && representative.bytes == bytes;
                   });
    return static_cast<uint8_t>(range_same ? 1 : 0);
  });
  for (const uint8_t range_same : same) {
    if (range_same == 0) return std::nullopt;
  }
  return ranges_of_partitions(partition_of, count, rows, workers, bounds);
}

// The row ranges the workers number and scan: [first, last) pairs of whole blocks, about a
// worker's share of the rows each, so that a range can build its rows' output blocks itself. The
// blocks are the key's own when it is a Directory of other lengths than BLOCK_LANES, each at most
// that long (then each range's block lengths too), else runs of BLOCK_LANES rows. Tapered runs
// shrink from the first range to the last: the workers claim the ranges in order, so the ranges
// still running when the others have none left to claim are the small ones, and a pass ends
// sooner after its last claim.
struct RangeCuts {
  BlockVector<std::pair<uint64_t, uint64_t>> bounds;
  BlockVector<BlockVector<uint64_t>> block_lengths;  // one list per range, or none
};

// How far tapered ranges stray from the mean share: the first holds 1.6 times it, the last 0.4.
constexpr double RANGE_TAPER = 0.6;

RangeCuts cut_row_ranges(const Cell* key, uint64_t rows, uint64_t workers, bool tapered) {
  RangeCuts cuts;
  const uint64_t target = std::max<uint64_t>((rows + workers - 1) / workers, 1);
  if (key != nullptr && key->encoding == Encoding::Directory && key->lanes == rows && !directory_is_standard(key)) {
    const std::span<Cell* const> children = directory_children(key);
    const bool short_blocks = std::all_of(children.begin(), children.end(),
                                          [](const Cell* child) { return child->lanes <= BLOCK_LANES; });
    if (short_blocks) {
      uint64_t start = 0;
      uint64_t end = 0;
      BlockVector<uint64_t> open;
      for (const Cell* child : children) {
        if (child->lanes == 0) continue;
        open.push_back(child->lanes);
        end += child->lanes;
        if (end - start >= target || end == rows) {
          cuts.bounds.emplace_back(start, end);
          cuts.block_lengths.push_back(std::move(open));
          open = BlockVector<uint64_t>();
          start = end;
        }
      }
      return cuts;
    }
  }
  if (tapered && workers > 1) {
    // Range `piece` takes 1 + RANGE_TAPER - 2 * RANGE_TAPER * piece / (workers - 1) times the mean
    // share of the blocks; the cuts are kept on block boundaries by rounding the running share.
    const uint64_t blocks = (rows + BLOCK_LANES - 1) / BLOCK_LANES;
    const double mean = static_cast<double>(blocks) / static_cast<double>(workers);
    double share = 0.0;
    uint64_t start = 0;
    for (uint64_t piece = 0; piece < workers && start < rows; ++piece) {
      share += mean * (1.0 + RANGE_TAPER - 2.0 * RANGE_TAPER * static_cast<double>(piece) / static_cast<double>(workers - 1));
      const uint64_t end_block = piece + 1 == workers ? blocks : static_cast<uint64_t>(share + 0.5);
      const uint64_t end = std::min(rows, std::max(end_block * BLOCK_LANES, start + BLOCK_LANES));
      cuts.bounds.emplace_back(start, end);
      start = end;
    }
    return cuts;
  }
  const uint64_t chunk = std::max<uint64_t>((target + BLOCK_LANES - 1) / BLOCK_LANES, 1) * BLOCK_LANES;
  for (uint64_t start = 0; start < rows; start += chunk) cuts.bounds.emplace_back(start, std::min(rows, start + chunk));
  return cuts;
}

// The key columns prepared for cutting, one per key, and a single Int-like key's bounds by its
// blocks (none where a block lacks them, or for any other key).
struct KeyBlocks {
  BlockVector<BlockedColumn> columns;
  std::optional<std::pair<int64_t, int64_t>> int_bounds;
};

// number_partitions over the given row ranges.
PartitionNumbers number_partitions_in(std::span<const CellRef> key_columns, const KeyBlocks& blocks, uint64_t rows,
                                      uint64_t workers, BlockVector<std::pair<uint64_t, uint64_t>> bounds,
                                      Numbering numbering, const CodedRangeHook* on_coded);

// Each worker numbers the partitions of a range of rows with its own key dictionary; the first row
// of every range's partition is then encoded once more on the calling thread, which gives the
// global numbers in order of first appearance. A single Int-like key of a narrow value range, or a
// single dictionary-coded Str key, is numbered by dense codes instead.
PartitionNumbers number_partitions(std::span<const CellRef> key_columns, uint64_t rows, Numbering numbering,
                                   const CodedRangeHook* on_coded, bool finer) {
  const uint64_t workers = workers_within_cores(effective_worker_count());
  // Finer ranges hold FINE_RANGE_ROWS rows or more each on average, up to FINE_RANGES_PER_WORKER
  // a worker, tapered (cut_row_ranges): a range's state per partition then stays within a few
  // bytes per row of its range.
  constexpr uint64_t FINE_RANGE_ROWS = uint64_t{1} << 18;
  constexpr uint64_t FINE_RANGES_PER_WORKER = 4;
  uint64_t pieces = finer && workers > 1
                        ? std::clamp<uint64_t>(rows / FINE_RANGE_ROWS, workers, workers * FINE_RANGES_PER_WORKER)
                        : workers;
  // The key columns' leaves, and a single Int-like key's bounds, are read once for all the steps
  // below: a long column's cells lie far apart in memory.
  KeyBlocks blocks;
  for (const CellRef& key : key_columns) blocks.columns.push_back(compute_block_offsets(key.get()));
  if (key_columns.size() == 1 && is_int_like(key_columns[0]->kind)) blocks.int_bounds = int_key_bounds(blocks.columns[0]);
  // Only a key numbered by its blocks' bounds is cut finer: it pays for each range in rows alone,
  // where a key numbered by a table per range pays for its distinct keys once more in every range.
  if (pieces > workers) {
    if (!blocks.int_bounds || !int_span_codes(*blocks.int_bounds, rows, pieces)) pieces = workers;
  }
  RangeCuts cuts = cut_row_ranges(key_columns.empty() ? nullptr : key_columns[0].get(), rows, pieces, pieces > workers);
  // Ranges cut along the key's blocks take their block lengths once numbered, so the hook's work
  // after the ranges, which builds blocks of them, waits for the numbering there.
  CodedRangeHook within_numbering;
  if (on_coded != nullptr && on_coded->after_ranges && !cuts.block_lengths.empty()) {
    within_numbering = {on_coded->start, on_coded->range, on_coded->stretch, {}};
    on_coded = &within_numbering;
  }
  PartitionNumbers numbers = number_partitions_in(key_columns, blocks, rows, workers, cuts.bounds, numbering, on_coded);
  if (!cuts.block_lengths.empty()) {
    for (uint64_t index = 0; index < numbers.ranges.size(); ++index) {
      numbers.ranges[index].block_lengths = std::move(cuts.block_lengths[index]);
    }
  }
  return numbers;
}

PartitionNumbers number_partitions_in(std::span<const CellRef> key_columns, const KeyBlocks& blocks, uint64_t rows,
                                      uint64_t workers, BlockVector<std::pair<uint64_t, uint64_t>> bounds,
                                      Numbering numbering, const CodedRangeHook* on_coded) {
  const BlockVector<BlockedColumn>& blocked = blocks.columns;
  if (key_columns.empty()) {
    BlockVector<RangeRows> ranges;
    for (const auto& [first, last] : bounds) {
      RangeRows range;
      range.start = first;
      range.groups.assign(last - first, 0);
      range.global_of = {0};
      ranges.push_back(std::move(range));
    }
    return {std::move(ranges), 1, true};
  }
  if (key_columns.size() == 1) {
    std::optional<PartitionNumbers> by_codes;
    if (is_int_like(key_columns[0]->kind)) {
      by_codes = number_rows_by_int_stats(blocked[0], blocks.int_bounds, rows, workers, bounds, numbering, on_coded);
      if (!by_codes) by_codes = number_rows_by_int_codes(blocked[0], rows, workers, bounds, numbering, on_coded);
    } else if (key_columns[0]->kind == Kind::Str) {
      by_codes = number_rows_by_dictionary_codes(blocked[0], rows, workers, bounds, numbering, on_coded);
      if (!by_codes) by_codes = number_rows_by_str_hash(key_columns[0].get(), rows, workers, bounds, numbering, on_coded);
    }
    if (by_codes) return std::move(*by_codes);
  }
  auto numbered = scoped_try_map(std::move(bounds), workers, [&](std::pair<uint64_t, uint64_t> bound) -> KernelResult<RangeRows> {
    const DrainCellsOnExit drain;
    std::vector<CellRef> sliced;
    for (const BlockedColumn& column : blocked) {
      KernelResult<CellRef> slice = slice_column(column, bound.first, bound.second - bound.first);
      if (!slice) return std::move(slice).error();
      sliced.push_back(std::move(slice).value());
    }
    reset_thread_vm();
    const std::vector<KeyValueList> values = encode_key_columns_in_vm(sliced);
    sliced.clear();
    RangeRows range;
    range.start = bound.first;
    resize_range_array(range.groups, bound.second - bound.first);
    PartitionTable table(values.size());
    std::vector<KeyValue> tuple(values.size());
    for (uint64_t index = 0; index < range.groups.size(); ++index) {
      for (size_t key = 0; key < values.size(); ++key) tuple[key] = values[key][index];
      const uint32_t local = table.find_or_insert(tuple.data());
      if (local == range.firsts.size()) range.firsts.push_back(bound.first + index);
      range.groups[index] = local;
    }
    return range;
  });
  if (!numbered) stop_assert("key columns cut into row ranges");
  BlockVector<RangeRows>& ranges = numbered.value();

  BlockVector<uint64_t> firsts;
  for (const RangeRows& range : ranges) firsts.insert(firsts.end(), range.firsts.begin(), range.firsts.end());
  std::vector<CellRef> first_keys;
  for (const CellRef& key : key_columns) {
    KernelResult<CellRef> taken = take_rows(key.get(), firsts);
    if (!taken) stop_assert("key columns taken by row");
    first_keys.push_back(std::move(taken).value());
  }
  reset_thread_vm();
  const std::vector<KeyValueList> first_values = encode_key_columns_in_vm(first_keys);
  first_keys.clear();
  PartitionTable global(key_columns.size());
  std::vector<KeyValue> tuple(key_columns.size());
  uint64_t next_first = 0;
  for (RangeRows& range : ranges) {
    range.global_of.resize(range.firsts.size());
    for (uint64_t local = 0; local < range.firsts.size(); ++local, ++next_first) {
      for (size_t key = 0; key < tuple.size(); ++key) tuple[key] = first_values[key][next_first];
      range.global_of[local] = global.find_or_insert(tuple.data());
    }
  }
  return {std::move(ranges), global.size()};
}

PartitionOrder order_rows_by_partition(std::span<const CellRef> key_columns, uint64_t rows) {
  PartitionOrder partitions;
  if (key_columns.empty()) {
    partitions.order.resize(rows);
    for (uint64_t row = 0; row < rows; ++row) partitions.order[row] = row;
    partitions.starts = {0, rows};
    return partitions;
  }
  PartitionNumbers numbers = number_partitions(key_columns, rows);
  partitions.starts = place_by_partition(
      numbers.ranges, numbers.count, workers_within_cores(effective_worker_count()), partitions.order,
      [](uint64_t) { return true; }, [](uint64_t row) { return row; });
  return partitions;
}

}  // namespace

KernelResult<CellRef> eval_over(const Expr::Over& node, std::span<const CellRef> columns,
                                std::span<const std::string> names, uint64_t rows, const QueryContext& ctx) {
  const Expr& inner = unwrap_alias(*node.inner);
  KernelResult<NeededColumns> needed = needed_columns(inner, columns, names, rows);
  if (!needed) return std::move(needed).error();
  const uint32_t routes = enabled_routes.load(std::memory_order_relaxed);
  if (const auto* agg = inner.get_if<Expr::Agg>(); agg && (routes & OVER_ROUTE_AGGREGATE) != 0 &&
                                                   agg->op.tag != AggTag::Median && agg->op.tag != AggTag::Quantile) {
    if (std::optional<KernelResult<CellRef>> result = over_aggregate(*agg, node.partition_by, columns, names, rows, ctx)) {
      if (*result) count_route(route_counters.aggregate);
      return std::move(*result);
    }
  }
  if ((routes & OVER_ROUTE_RUNS) != 0) {
    if (std::optional<KernelResult<CellRef>> result =
            over_runs(inner, node.partition_by, needed.value(), columns, names, rows, ctx)) {
      if (*result) count_route(route_counters.runs);
      return std::move(*result);
    }
  }
  if (const auto* window = inner.get_if<Expr::Window>(); window && (routes & OVER_ROUTE_SCAN) != 0 && scan_route_takes(*window)) {
    if (std::optional<KernelResult<CellRef>> result = over_scan(*window, node.partition_by, columns, names, rows, ctx)) {
      if (*result) count_route(route_counters.scan);
      return std::move(*result);
    }
  }
  KernelResult<CellRef> result = over_general(inner, node.partition_by, needed.value(), columns, names, rows, ctx);
  if (result) count_route(route_counters.general);
  return result;
}

}  // namespace tarvik
