#include "pipeline/source/table.h"

#include <limits>

#include "flatten.h"
#include "kernels/align.h"
#include "kernels/table.h"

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
  for (size_t table_index = 0; table_index < tables.size(); ++table_index) {
    const Cell* table = tables[table_index].get();
    // Morsels follow the first selected column's rows, or the table's when none is selected, so a
    // scan read only for its row count still yields its rows.
    std::vector<uint64_t> lengths = morsel_lengths(table_row_count(table));
    if (!columns.empty()) {
      const Cell* first = table_column_by_name(table, columns[0]);
      lengths = first != nullptr ? morsel_lengths(first->lanes) : std::vector<uint64_t>{};
    }
    std::vector<std::vector<CellRef>> per_column;
    std::vector<Kind> kinds;
    for (const std::string& name : columns) {
      const Cell* column = table_column_by_name(table, name);
      if (column == nullptr) return EngineError::type();
      kinds.push_back(kind_from_byte(static_cast<uint8_t>(column->kind)));
      encoding_from_byte(static_cast<uint8_t>(column->encoding));
      Result<std::vector<CellRef>> cells = morsel_cells(column, lengths);
      if (!cells) return std::move(cells).error();
      per_column.push_back(std::move(cells).value());
    }
    if (table_index == 0) source->kinds_ = kinds;
    if (lengths.empty()) continue;
    source->table_starts_.push_back(source->slots_.size());
    for (size_t morsel = 0; morsel < lengths.size(); ++morsel) {
      auto slot = std::make_unique<TableSource::MorselSlot>();
      slot->rows = lengths[morsel];
      slot->cells.emplace();
      for (std::vector<CellRef>& cells : per_column) {
        if (morsel >= cells.size()) stop_index_out_of_bounds(morsel, cells.size());
        slot->cells->push_back(std::move(cells[morsel]));
      }
      source->slots_.push_back(std::move(slot));
    }
  }
  return source;
}

Result<Batch> TableSource::read_morsel(uint64_t morsel) {
  if (morsel >= slots_.size()) stop_index_out_of_bounds(morsel, slots_.size());
  std::vector<CellRef> cells;
  const uint64_t rows = slots_[morsel]->rows;
  {
    PoisonMutex::Guard guard = slots_[morsel]->lock.lock();
    // A second read stops while the lock is held, which poisons the slot for every later use.
    if (!slots_[morsel]->cells) stop(EACH_MORSEL_READ_ONCE);
    cells = std::move(*slots_[morsel]->cells);
    slots_[morsel]->cells.reset();
  }
  Batch batch;
  batch.rows = rows;
  batch.columns.reserve(cells.size());
  for (CellRef& cell : cells) batch.columns.emplace_back(ColumnRef::of_cell(std::move(cell)));
  return batch;
}

std::optional<std::vector<CellRef>> TableSource::peek_morsel(uint64_t morsel) {
  if (morsel >= slots_.size()) return std::nullopt;
  PoisonMutex::Guard guard = slots_[morsel]->lock.lock();
  return slots_[morsel]->cells;
}

std::optional<MorselColumnRange> TableSource::morsel_column_range(uint64_t morsel, uint64_t column) {
  if (column >= kinds_.size() || !is_int_like(kinds_[column]) || morsel >= slots_.size()) return std::nullopt;
  PoisonMutex::Guard guard = slots_[morsel]->lock.lock();
  const std::optional<std::vector<CellRef>>& cells = slots_[morsel]->cells;
  if (!cells || column >= cells->size()) return std::nullopt;
  const Cell* cell = (*cells)[column].get();
  if (cell->lanes == 0 || (cell->attrs & HAS_STATS) == 0) return std::nullopt;
  return MorselColumnRange{static_cast<int64_t>(cell->inline_words[2]), static_cast<int64_t>(cell->inline_words[3]),
                           has_mask(cell)};
}

std::optional<std::pair<int64_t, int64_t>> TableSource::column_range(uint64_t column) {
  if (slots_.empty()) return std::nullopt;
  int64_t minimum = std::numeric_limits<int64_t>::max();
  int64_t maximum = std::numeric_limits<int64_t>::min();
  for (uint64_t morsel = 0; morsel < slots_.size(); ++morsel) {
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
  if (column >= kinds_.size() || slots_.empty()) return false;
  const Kind kind = kinds_[column];
  if (kind != Kind::Str && !is_int_like(kind)) return false;
  int64_t previous_high = std::numeric_limits<int64_t>::min();
  std::optional<uint64_t> previous_prefix;
  bool saw_rows = false;
  for (const std::unique_ptr<MorselSlot>& slot : slots_) {
    PoisonMutex::Guard guard = slot->lock.lock();
    if (!slot->cells || column >= slot->cells->size()) return false;
    const Cell* cell = (*slot->cells)[column].get();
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

}  // namespace tarvik
