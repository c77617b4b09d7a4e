#include "pipeline/source/table.h"

#include <limits>

#include "dataset.h"
#include "flatten.h"
#include "kernels/align.h"
#include "kernels/table.h"
#include "pipeline/eval.h"

namespace tarvik {

namespace {

// The morsel lengths of a column of `lanes` rows: full blocks, then the remainder.
std::vector<uint64_t> morsel_lengths(uint64_t lanes) {
  std::vector<uint64_t> lengths;
  for (uint64_t start = 0; start < lanes; start += BLOCK_LANES) lengths.push_back(std::min(BLOCK_LANES, lanes - start));
  return lengths;
}

// The column's cells for the morsels: its own blocks when they already have the morsel lengths.
Result<std::vector<CellRef>> morsel_cells(const Cell* column, const std::vector<uint64_t>& lengths) {
  std::vector<CellRef> cells;
  if (column->lanes == 0) return cells;
  const bool blocked = column->encoding == Encoding::Directory && directory_children(column).size() == lengths.size();
  if (blocked) {
    bool fits = true;
    for (size_t index = 0; index < lengths.size(); ++index) fits &= directory_children(column)[index]->lanes == lengths[index];
    if (fits) {
      for (Cell* child : directory_children(column)) cells.push_back(CellRef::share(child));
      return cells;
    }
  }
  CellRef rechunked = rechunk_column(column, lengths);
  if (rechunked->encoding == Encoding::Directory) {
    for (Cell* child : directory_children(rechunked.get())) cells.push_back(CellRef::share(child));
  } else {
    cells.push_back(std::move(rechunked));
  }
  return cells;
}

bool has_mask(const Cell* cell) { return (cell->attrs & HAS_NULLS) != 0 && cell->payload_len >= MASK_BYTES; }

}  // namespace

Result<std::unique_ptr<TableSource>> build_table_source(const std::vector<CellRef>& tables,
                                                        const std::vector<std::string>& columns) {
  auto source = std::make_unique<TableSource>();
  // Every table is cut first, so that the slots and cells of all morsels take one list each.
  struct TableMorsels {
    std::vector<uint64_t> lengths;
    std::vector<std::vector<CellRef>> per_column;
  };
  std::vector<TableMorsels> cut_tables;
  cut_tables.reserve(tables.size());
  for (size_t table_index = 0; table_index < tables.size(); ++table_index) {
    const Cell* table = tables[table_index].get();
    // Morsels follow the first selected column's rows, or the table's when none is selected, so a
    // scan read only for its row count still yields its rows.
    TableMorsels cut{morsel_lengths(table_row_count(table)), {}};
    if (!columns.empty()) {
      const Cell* first = table_column_by_name(table, columns[0]);
      cut.lengths = first != nullptr ? morsel_lengths(first->lanes) : std::vector<uint64_t>{};
    }
    std::vector<Kind> kinds;
    for (const std::string& name : columns) {
      const Cell* column = table_column_by_name(table, name);
      if (column == nullptr) return EngineError::type();
      kinds.push_back(kind_from_byte(static_cast<uint8_t>(column->kind)));
      encoding_from_byte(static_cast<uint8_t>(column->encoding));
      Result<std::vector<CellRef>> cells = morsel_cells(column, cut.lengths);
      if (!cells) return std::move(cells).error();
      if (cells->size() < cut.lengths.size()) stop_index_out_of_bounds(cells->size(), cut.lengths.size());
      cut.per_column.push_back(std::move(cells).value());
    }
    if (table_index == 0) source->kinds_ = kinds;
    source->morsel_count_ += cut.lengths.size();
    cut_tables.push_back(std::move(cut));
  }
  source->column_count_ = columns.size();
  source->slots_ = std::make_unique<TableSource::MorselSlot[]>(source->morsel_count_);
  source->cells_.reserve(source->morsel_count_ * columns.size());
  uint64_t morsel = 0;
  for (TableMorsels& cut : cut_tables) {
    if (cut.lengths.empty()) continue;
    source->table_starts_.push_back(morsel);
    for (size_t index = 0; index < cut.lengths.size(); ++index, ++morsel) {
      source->slots_[morsel].rows = cut.lengths[index];
      source->slots_[morsel].held = true;
      for (std::vector<CellRef>& cells : cut.per_column) source->cells_.push_back(std::move(cells[index]));
    }
  }
  return source;
}

Cell* TableSource::held_cell(const MorselSlot& slot, uint64_t morsel, uint64_t column) const {
  if (!slot.held || column >= column_count_) return nullptr;
  return cells_[morsel * column_count_ + column].get();
}

Result<Batch> TableSource::read_morsel(uint64_t morsel) {
  if (morsel >= morsel_count_) stop_index_out_of_bounds(morsel, morsel_count_);
  MorselSlot& slot = slots_[morsel];
  Batch batch;
  batch.rows = slot.rows;
  batch.columns.reserve(column_count_);
  PoisonMutex::Guard guard = slot.lock.lock();
  // A second read stops while the lock is held, which poisons the slot for every later use.
  if (!slot.held) stop(EACH_MORSEL_READ_ONCE);
  slot.held = false;
  for (uint64_t column = 0; column < column_count_; ++column) {
    batch.columns.emplace_back(ColumnRef::of_cell(std::move(cells_[morsel * column_count_ + column])));
  }
  return batch;
}

std::optional<std::vector<CellRef>> TableSource::peek_morsel(uint64_t morsel) {
  if (morsel >= morsel_count_) return std::nullopt;
  PoisonMutex::Guard guard = slots_[morsel].lock.lock();
  if (!slots_[morsel].held) return std::nullopt;
  const auto first = cells_.begin() + static_cast<std::ptrdiff_t>(morsel * column_count_);
  return std::vector<CellRef>(first, first + static_cast<std::ptrdiff_t>(column_count_));
}

std::optional<MorselColumnRange> TableSource::morsel_column_range(uint64_t morsel, uint64_t column) {
  if (column >= kinds_.size() || !is_int_like(kinds_[column]) || morsel >= morsel_count_) return std::nullopt;
  PoisonMutex::Guard guard = slots_[morsel].lock.lock();
  const Cell* cell = held_cell(slots_[morsel], morsel, column);
  if (cell == nullptr || cell->lanes == 0 || (cell->attrs & HAS_STATS) == 0) return std::nullopt;
  return MorselColumnRange{static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3]),
                           has_mask(cell)};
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
  int64_t previous_high = std::numeric_limits<int64_t>::min();
  std::optional<uint64_t> previous_prefix;
  bool saw_rows = false;
  for (uint64_t morsel = 0; morsel < morsel_count_; ++morsel) {
    PoisonMutex::Guard guard = slots_[morsel].lock.lock();
    const Cell* cell = held_cell(slots_[morsel], morsel, column);
    if (cell == nullptr) return false;
    if (cell->lanes == 0) continue;
    if ((cell->attrs & SORTED) == 0 || (cell->attrs & HAS_NULLS) != 0) return false;
    if (kind == Kind::Str) {
      const std::optional<std::pair<uint64_t, uint64_t>> prefixes = get_str_prefix_range(cell);
      if (!prefixes) return false;
      // Every prefix range a Str cell answers is exact (its strings have at most 8 bytes), so equal
      // words at a boundary are equal strings and keep the order.
      if (previous_prefix && prefixes->first < *previous_prefix) return false;
      previous_prefix = prefixes->second;
    } else {
      if ((cell->attrs & HAS_STATS) == 0) return false;
      const auto low = static_cast<int64_t>(cell->inline_words[2]);
      if (low < previous_high) return false;
      previous_high = static_cast<int64_t>(cell->inline_words[3]);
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
