#include "pipeline/source/table.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "dataset.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "kernels/align.h"
#include "kernels/table.h"
#include "pipeline/eval.h"
#include "runtime.h"

namespace tarvik {

namespace {

// The number of morsels of a column of `lanes` rows: full blocks, then the remainder.
uint64_t morsels_of(uint64_t lanes) { return (lanes + BLOCK_LANES - 1) / BLOCK_LANES; }
uint64_t morsel_rows(uint64_t lanes, uint64_t index) { return std::min(BLOCK_LANES, lanes - index * BLOCK_LANES); }

// The fewest morsels a worker re-cuts when a column is cut anew on several.
constexpr uint64_t PARALLEL_RECUT_MORSELS = 16;

// The fewest block headers, over all the columns of a source, that are tested for the morsel
// lengths on the workers rather than on the calling thread.
constexpr uint64_t PARALLEL_STANDARD_BLOCKS = 4096;

// Places the column's cells for the morsels of a table of `lanes` rows at cells[index * stride]:
// its own blocks when they already have the morsel lengths (`standard`, when given, is
// directory_is_standard of the column), else the blocks of its rechunked copy. The cells are
// borrowed: the column, or its copy, goes to `owners`.
void place_morsel_cells(const Cell* column, uint64_t lanes, Cell** cells, uint64_t stride,
                        std::vector<CellRef>& owners, std::optional<bool> standard) {
  const uint64_t count = morsels_of(lanes);
  if (count == 0) return;
  if (column->lanes == lanes && (standard ? *standard : directory_is_standard(column))) {
    const std::span<Cell* const> children = directory_children(column);
    for (uint64_t index = 0; index < count; ++index) cells[index * stride] = children[index];
    owners.push_back(CellRef::share(const_cast<Cell*>(column)));
    return;
  }
  if (column->lanes == 0) stop_index_out_of_bounds(0, count);
  // A long column of other blocks (a filtered input's, a window stage's output) is cut anew in
  // pieces of whole morsels on the workers, each piece sliced out and rebuilt on its own; Text keeps
  // one cut, so that its blocks keep the dictionary encoding a single re-cut gives them.
  const uint64_t workers = effective_worker_count();
  const uint64_t parts = column->kind == Kind::Str || column->lanes != lanes
                             ? 1
                             : std::clamp<uint64_t>(count / PARALLEL_RECUT_MORSELS, 1, std::max<uint64_t>(workers, 1));
  BlockVector<std::pair<uint64_t, uint64_t>> pieces;  // [first, last) morsels
  for (uint64_t part = 0; part < parts; ++part) pieces.emplace_back(count * part / parts, count * (part + 1) / parts);
  const auto recut = [&](const std::pair<uint64_t, uint64_t>& piece) {
    std::vector<uint64_t> lengths(piece.second - piece.first);
    for (uint64_t index = piece.first; index < piece.second; ++index) lengths[index - piece.first] = morsel_rows(lanes, index);
    if (pieces.size() == 1) return rechunk_column(column, lengths);
    const uint64_t start = piece.first * BLOCK_LANES;
    const CellRef slice = slice_column(column, start, std::min(lanes, piece.second * BLOCK_LANES) - start);
    return rechunk_column(slice.get(), lengths);
  };
  BlockVector<CellRef> recut_pieces = pool_claim_map(pieces, pieces.size(), recut);
  uint64_t placed = 0;
  for (CellRef& rechunked : recut_pieces) {
    if (rechunked->encoding == Encoding::Directory) {
      for (Cell* child : directory_children(rechunked.get())) {
        if (placed < count) cells[placed * stride] = child;
        ++placed;
      }
    } else {
      if (placed < count) cells[placed * stride] = rechunked.get();
      ++placed;
    }
    owners.push_back(std::move(rechunked));
  }
  if (placed < count) stop_index_out_of_bounds(placed, count);
}

// How many morsels ahead a read of lent cells starts loading the cells' headers: the next few
// morsels' worth, as much as the loop over them keeps in flight.
constexpr uint64_t LENT_PREFETCH_MORSELS = 8;

bool has_mask(const Cell* cell) { return (cell->attrs & HAS_NULLS) != 0 && cell->payload_len >= MASK_BYTES; }

}  // namespace

namespace {

// Every table's selected columns, its rows and its first morsel, with the kinds and the morsel
// count of the source over them.
struct TableColumns {
  uint64_t rows = 0;
  uint64_t first_morsel = 0;
  std::vector<const Cell*> columns;
};
struct SelectedColumns {
  std::vector<TableColumns> tables;
  TableSourceShape shape;
};

// The columns named `columns` of every table, or "type mismatch" when a table lacks one, or
// "memory budget exhausted" when the morsels' slots and cells would pass the budget.
Result<SelectedColumns> select_table_columns(const std::vector<CellRef>& tables, const std::vector<std::string>& columns) {
  SelectedColumns selected;
  selected.tables.resize(tables.size());
  uint64_t& morsel_count = selected.shape.morsel_count;
  for (size_t table_index = 0; table_index < tables.size(); ++table_index) {
    const Cell* table = tables[table_index].get();
    TableColumns& entry = selected.tables[table_index];
    for (const std::string& name : columns) {
      const Cell* column = table_column_by_name(table, name);
      if (column == nullptr) return EngineError::type();
      if (table_index == 0) selected.shape.kinds.push_back(kind_from_byte(static_cast<uint8_t>(column->kind)));
      encoding_from_byte(static_cast<uint8_t>(column->encoding));
      entry.columns.push_back(column);
    }
    // Morsels follow the first selected column's rows, or the table's when none is selected, so a
    // scan read only for its row count still yields its rows.
    entry.rows = columns.empty() ? table_row_count(table) : entry.columns[0]->lanes;
    entry.first_morsel = morsel_count;
    morsel_count += morsels_of(entry.rows);
  }
  if (!fits_memory_budget(morsel_count, TableSource::morsel_bytes(columns.size()))) return EngineError::memory();
  return selected;
}

}  // namespace

uint64_t TableSource::morsel_bytes(size_t column_count) noexcept {
  // Each morsel takes a slot and, per column, a cell pointer, its length and, for a column cut anew,
  // a cell and its place in the directory: a long Constant or Sequence claims them all for free.
  constexpr uint64_t MORSEL_COLUMN_BYTES = 2 * sizeof(Cell*) + sizeof(uint64_t) + sizeof(Cell);
  return sizeof(MorselSlot) + std::max<size_t>(column_count, 1) * MORSEL_COLUMN_BYTES;
}

Result<TableSourceShape> table_source_shape(const std::vector<CellRef>& tables, const std::vector<std::string>& columns) {
  Result<SelectedColumns> selected_columns = select_table_columns(tables, columns);
  if (!selected_columns) return std::move(selected_columns).error();
  return std::move(selected_columns->shape);
}

Result<std::unique_ptr<TableSource>> build_table_source(const std::vector<CellRef>& tables,
                                                        const std::vector<std::string>& columns) {
  // Every table's columns are looked up first, so that the slots and cells of all morsels take one
  // list each and every cell is placed once.
  Result<SelectedColumns> selected_columns = select_table_columns(tables, columns);
  if (!selected_columns) return std::move(selected_columns).error();
  const std::vector<TableColumns>& selected = selected_columns->tables;
  auto source = std::make_unique<TableSource>();
  source->kinds_ = std::move(selected_columns->shape.kinds);
  source->morsel_count_ = selected_columns->shape.morsel_count;
  source->column_count_ = columns.size();
  source->slots_ = BlockVector<TableSource::MorselSlot>(source->morsel_count_);
  source->cells_.assign(source->morsel_count_ * columns.size(), nullptr);
  // Which columns already have the morsel lengths, found on the pool's workers when the columns hold
  // many blocks between them: the test reads every block's header, and those are rarely in cache.
  // The pool's threads stay up between queries, so that a query starts no thread for the test.
  std::vector<std::optional<bool>> standard(selected.size() * columns.size());
  BlockVector<uint64_t> tested;  // indexes into `standard`, of columns of their table's rows
  uint64_t tested_blocks = 0;
  for (size_t table_index = 0; table_index < selected.size(); ++table_index) {
    const TableColumns& entry = selected[table_index];
    for (size_t column = 0; column < entry.columns.size(); ++column) {
      const Cell* cell = entry.columns[column];
      if (cell->lanes != entry.rows || cell->encoding != Encoding::Directory) continue;
      tested.push_back(table_index * columns.size() + column);
      tested_blocks += morsels_of(entry.rows);
    }
  }
  if (tested.size() >= 2 && tested_blocks >= PARALLEL_STANDARD_BLOCKS) {
    const BlockVector<uint8_t> found = pool_claim_map(tested, effective_worker_count(), [&](uint64_t at) {
      return static_cast<uint8_t>(directory_is_standard(selected[at / columns.size()].columns[at % columns.size()]));
    });
    for (size_t index = 0; index < tested.size(); ++index) standard[tested[index]] = found[index] != 0;
  }
  for (size_t table_index = 0; table_index < selected.size(); ++table_index) {
    const TableColumns& entry = selected[table_index];
    const uint64_t count = morsels_of(entry.rows);
    if (count == 0) continue;
    source->table_starts_.push_back(entry.first_morsel);
    source->table_rows_.push_back(entry.rows);
    for (size_t column = 0; column < entry.columns.size(); ++column) {
      place_morsel_cells(entry.columns[column], entry.rows,
                         source->cells_.data() + entry.first_morsel * columns.size() + column, columns.size(),
                         source->owners_, standard[table_index * columns.size() + column]);
    }
  }
  return source;
}

TableSource::SlotState TableSource::claim(MorselSlot& slot) {
  SlotState found = slot.load(std::memory_order_acquire);
  while (true) {
    if (found == SlotState::Poisoned) stop(std::string(POISONED_LOCK) + "morsel slot");
    if (found == SlotState::Taken) return found;
    if (found == SlotState::Held &&
        slot.compare_exchange_weak(found, SlotState::Busy, std::memory_order_acquire, std::memory_order_acquire)) {
      return SlotState::Held;
    }
    // Another caller moves or copies the cells: only peeks and range queries meet a run's reads.
    if (found == SlotState::Busy) {
      std::this_thread::yield();
      found = slot.load(std::memory_order_acquire);
    }
  }
}

Cell* TableSource::held_cell(uint64_t morsel, uint64_t column) const {
  if (column >= column_count_) return nullptr;
  return cells_[morsel * column_count_ + column];
}

template <class Read, class Value>
Value TableSource::with_held_cell(uint64_t morsel, uint64_t column, Read&& read, Value absent) {
  MorselSlot& slot = slots_[morsel];
  if (claim(slot) != SlotState::Held) return absent;
  try {
    const Cell* cell = held_cell(morsel, column);
    Value value = cell == nullptr ? std::move(absent) : read(cell);
    slot.store(SlotState::Held, std::memory_order_release);
    return value;
  } catch (...) {
    slot.store(SlotState::Poisoned, std::memory_order_release);
    throw;
  }
}

Result<Batch> TableSource::read_morsel(uint64_t morsel) { return read<false>(morsel); }

Result<Batch> TableSource::read_morsel_lent(uint64_t morsel) { return read<true>(morsel); }

LentMorsel TableSource::read_morsel_cells(uint64_t morsel) {
  Cell* const* cells = take(morsel);
  // A run's two progress adds per morsel are locked operations, after which no load starts before
  // they end: without a start made ahead, each header would be fetched alone, one after the other,
  // once the headers have left the nearer caches.
  if (morsel + LENT_PREFETCH_MORSELS < morsel_count_) {
    for (uint64_t column = 0; column < column_count_; ++column) {
      __builtin_prefetch(cells[LENT_PREFETCH_MORSELS * column_count_ + column]);
    }
  }
  return LentMorsel{cells, rows_of(morsel, cells)};
}

Cell* const* TableSource::take(uint64_t morsel) {
  if (morsel >= morsel_count_) stop_index_out_of_bounds(morsel, morsel_count_);
  MorselSlot& slot = slots_[morsel];
  // A plain load and store take the slot, without a locked exchange, which costs as much as the
  // rest of a read: a run hands every morsel index to one task, and peeks and range queries end
  // before the first read, so no other thread writes the slot while it is taken. Its cells stay
  // with the source either way. A slot that a peek still holds Busy is waited for; a second read
  // stops and poisons the slot for every later use.
  const SlotState found = slot.load(std::memory_order_acquire);
  if (found != SlotState::Held && claim(slot) != SlotState::Held) {
    slot.store(SlotState::Poisoned, std::memory_order_release);
    stop(EACH_MORSEL_READ_ONCE);
  }
  slot.store(SlotState::Taken, std::memory_order_release);
  return cells_.data() + morsel * column_count_;
}

uint64_t TableSource::rows_of(uint64_t morsel, Cell* const* cells) const {
  if (column_count_ != 0) return cells[0]->lanes;
  // Morsels follow their table's rows: find the last table that starts at or before this one.
  const auto table = std::upper_bound(table_starts_.begin(), table_starts_.end(), morsel) - 1;
  const uint64_t index = static_cast<uint64_t>(table - table_starts_.begin());
  return morsel_rows(table_rows_[index], morsel - *table);
}

template <bool LENT>
Result<Batch> TableSource::read(uint64_t morsel) {
  Cell* const* cells = take(morsel);
  // The batch is built where it is returned: a batch assembled aside and then moved would be read
  // back from stores still on their way.
  Result<Batch> read{Batch{}};
  Batch& batch = *read;
  batch.rows = rows_of(morsel, cells);
  batch.columns.reserve(column_count_);
  for (uint64_t column = 0; column < column_count_; ++column) {
    if constexpr (LENT) {
      batch.columns.emplace_back(ColumnRef::lent_cell(cells[column]));
    } else {
      batch.columns.emplace_back(ColumnRef::of_cell(CellRef::share(cells[column])));
    }
  }
  return read;
}

std::optional<std::vector<CellRef>> TableSource::peek_morsel(uint64_t morsel) {
  if (morsel >= morsel_count_) return std::nullopt;
  MorselSlot& slot = slots_[morsel];
  if (claim(slot) != SlotState::Held) return std::nullopt;
  try {
    std::vector<CellRef> cells;
    cells.reserve(column_count_);
    for (uint64_t column = 0; column < column_count_; ++column) {
      cells.push_back(CellRef::share(held_cell(morsel, column)));
    }
    slot.store(SlotState::Held, std::memory_order_release);
    return cells;
  } catch (...) {
    slot.store(SlotState::Poisoned, std::memory_order_release);
    throw;
  }
}

std::optional<MorselColumnRange> TableSource::morsel_column_range(uint64_t morsel, uint64_t column) {
  if (column >= kinds_.size() || !is_int_like(kinds_[column]) || morsel >= morsel_count_) return std::nullopt;
  return with_held_cell(
      morsel, column,
      [](const Cell* cell) -> std::optional<MorselColumnRange> {
        if (cell->lanes == 0 || (cell->attrs & HAS_STATS) == 0) return std::nullopt;
        return MorselColumnRange{static_cast<int64_t>(cell->inline_words[2]),
                                 static_cast<int64_t>(cell->inline_words[3]), has_mask(cell)};
      },
      std::optional<MorselColumnRange>());
}

std::optional<std::pair<int64_t, int64_t>> TableSource::column_range(uint64_t column) {
  if (morsel_count_ == 0) return std::nullopt;
  int64_t minimum = std::numeric_limits<int64_t>::max();
  int64_t maximum = std::numeric_limits<int64_t>::min();
  for (uint64_t morsel = 0; morsel < morsel_count_; ++morsel) {
    const std::optional<MorselColumnRange> range = morsel_column_range(morsel, column);
    if (!range) return std::nullopt;
    minimum = std::min(minimum, range->minimum);
    maximum = std::max(maximum, range->maximum);
  }
  return std::pair(minimum, maximum);
}

std::optional<double> TableSource::column_cardinality_hint(uint64_t column) const {
  if (column >= cardinality_hints.size()) return std::nullopt;
  return cardinality_hints[column];
}

bool TableSource::is_sorted_by(uint64_t column) {
  if (column >= kinds_.size() || morsel_count_ == 0) return false;
  const Kind kind = kinds_[column];
  if (kind != Kind::Str && !is_int_like(kind)) return false;
  // What one morsel's cell says about the order: its (low, high) words, or none when it has rows
  // but no usable order; an empty cell says nothing.
  struct Order {
    bool known = false;
    bool empty = false;
    uint64_t low = 0;
    uint64_t high = 0;
  };
  const auto order_of = [kind](const Cell* cell) -> Order {
    if (cell->lanes == 0) return Order{true, true};
    if ((cell->attrs & SORTED) == 0 || (cell->attrs & HAS_NULLS) != 0) return Order{};
    if (kind == Kind::Str) {
      const std::optional<std::pair<uint64_t, uint64_t>> prefixes = get_str_prefix_range(cell);
      if (!prefixes) return Order{};
      return Order{true, false, prefixes->first, prefixes->second};
    }
    if ((cell->attrs & HAS_STATS) == 0) return Order{};
    return Order{true, false, cell->inline_words[2], cell->inline_words[3]};
  };
  int64_t previous_high = std::numeric_limits<int64_t>::min();
  std::optional<uint64_t> previous_prefix;
  bool saw_rows = false;
  for (uint64_t morsel = 0; morsel < morsel_count_; ++morsel) {
    const Order order = with_held_cell(morsel, column, order_of, Order{});
    if (!order.known) return false;
    if (order.empty) continue;
    if (kind == Kind::Str) {
      // Every prefix range a Str cell answers is exact (its strings have at most 8 bytes), so equal
      // words at a boundary are equal strings and keep the order.
      if (previous_prefix && order.low < *previous_prefix) return false;
      previous_prefix = order.high;
    } else {
      if (static_cast<int64_t>(order.low) < previous_high) return false;
      previous_high = static_cast<int64_t>(order.high);
    }
    saw_rows = true;
  }
  return saw_rows;
}

// --- Block-index pruning -------------------------------------------------------------------------

void attach_block_index(TableSource& source, std::vector<std::shared_ptr<const BlockIndex>> columns) {
  source.block_index_entries.clear();
  source.block_index_entries.push_back(TableSource::BlockIndexEntry{0, std::move(columns)});
}

void attach_dataset_block_indexes(TableSource& source, const std::vector<SegmentBlockIndexes>& segments) {
  source.block_index_entries.clear();
  for (const SegmentBlockIndexes& segment : segments) {
    source.block_index_entries.push_back(TableSource::BlockIndexEntry{segment.start_block, segment.indexes});
  }
}

PruneStep prune_by_block_index(const TableSource& source, uint64_t column, std::span<const int64_t> values,
                               std::optional<BlockVector<uint8_t>>& keep) {
  const uint64_t morsels = source.morsel_count();
  const std::vector<uint64_t>& starts = source.table_starts();
  BlockVector<uint8_t> local(morsels, 1);
  bool applied = false;
  for (const TableSource::BlockIndexEntry& entry : source.block_index_entries) {
    const uint64_t first = entry.first_morsel;
    if (column >= entry.columns.size() || !entry.columns[column] || first >= morsels) continue;
    // The entry covers its table's morsels: up to the next table start.
    uint64_t end = morsels;
    const auto found = std::lower_bound(starts.begin(), starts.end(), first);
    if (found != starts.end() && *found == first && found + 1 != starts.end()) end = *(found + 1);
    if (end < first) stop_unreachable("block index entries run forwards");
    std::fill(local.begin() + static_cast<std::ptrdiff_t>(first), local.begin() + static_cast<std::ptrdiff_t>(end), 0);
    for (const int64_t value : values) {
      for (const uint32_t block : block_index_postings(*entry.columns[column], value)) {
        // An index that names a block its table does not have was not written for these morsels.
        if (block >= end - first) return PruneStep::Abandon;
        local[first + block] = 1;
      }
    }
    applied = true;
  }
  if (!applied) return PruneStep::Continue;
  if (!keep) {
    keep = std::move(local);
  } else {
    const size_t shorter = std::min(keep->size(), local.size());
    for (size_t morsel = 0; morsel < shorter; ++morsel) (*keep)[morsel] &= local[morsel];
  }
  return PruneStep::Continue;
}

namespace {

// The column and integer probe values of an equality with an integer literal (either side), or of
// a column read tested against an integer set; none for every other predicate. An empty set has no
// probe values, so it keeps no block of the columns an index covers (it matches no row).
std::optional<std::pair<uint64_t, std::vector<int64_t>>> index_probe(const Program& predicate) {
  const CmpShape shape = match_column_cmp_literal(predicate);
  if (shape.code != NOT_A_COMPARISON) {
    if (shape.code != static_cast<uint8_t>(CmpOp::Eq) || !is_int_like_literal(shape.literal->tag)) return std::nullopt;
    return std::pair(shape.column, std::vector<int64_t>{shape.literal->integer});
  }
  if (predicate.ops.size() != 2) return std::nullopt;
  const Op& read = predicate.ops[0];
  const Op& test = predicate.ops[1];
  if (read.kind != OpKind::Col || test.kind != OpKind::IsIn || test.input != read.out ||
      test.out != predicate.out_slot || !test.set || (test.set->kind != SetKind::Int && !test.set->empty())) {
    return std::nullopt;
  }
  return std::pair(read.column, std::vector<int64_t>(test.set->integers.begin(), test.set->integers.end()));
}

}  // namespace

std::optional<BlockVector<uint8_t>> TableSource::prune_morsels(const std::vector<Program>& predicates) {
  std::optional<BlockVector<uint8_t>> keep;
  if (block_index_entries.empty()) return keep;
  for (const Program& predicate : predicates) {
    const std::optional<std::pair<uint64_t, std::vector<int64_t>>> probe = index_probe(predicate);
    if (!probe) continue;
    if (prune_by_block_index(*this, probe->first, probe->second, keep) == PruneStep::Abandon) return std::nullopt;
  }
  return keep;
}

}  // namespace tarvik
