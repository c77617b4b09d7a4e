/*
 * Builds and reshapes whole tables: assembling one from named columns, wrapping one in a scan
 * plan, deleting masked rows and pivoting, plus the borrow rules of the upsert slot. Table
 * operations work on a list of columns and end in table_from_columns, which makes a new table
 * cell. A delete puts that cell into the frame only as its last step, so a failure leaves the
 * frame as it was. A pivot first numbers the groups and the new columns, then fills a grid indexed
 * by those numbers.
 */
#include "frame.h"

#include <algorithm>
#include <unordered_map>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "exec/vm.h"
#include "flatten.h"
#include "kernels/take.h"
#include "keyed_hash.h"
#include "keyhash.h"
#include "runtime.h"

namespace tarvik {

// --- Upsert slot ---------------------------------------------------------------------------------

UpsertSlot::UpsertSlot(UpsertSlot&& other) {
  // A slot can be moved only while nobody holds it, since an outstanding Change or Read was made
  // from the slot at its old address. The flag is 0 when free, -1 when taken for change and
  // otherwise the number of readers.
  if (other.borrow_flag_ != 0) stop("upsert slot already borrowed");
  index_ = std::move(other.index_);
}

UpsertSlot& UpsertSlot::operator=(UpsertSlot&& other) {
  // Both sides are tested: the target's index is about to be replaced and the source's moved away.
  if (borrow_flag_ != 0 || other.borrow_flag_ != 0) stop("upsert slot already borrowed");
  index_ = std::move(other.index_);
  return *this;
}

UpsertSlot::Change UpsertSlot::take() {
  // A change needs the slot to itself, so one open reader is enough to refuse it.
  if (borrow_flag_ != 0) stop("upsert slot already borrowed");
  borrow_flag_ = -1;
  return Change(*this);
}

UpsertSlot::Read UpsertSlot::read() const {
  // Readers may overlap, so only a negative flag is refused: a second read raises it from 1 to 2.
  if (borrow_flag_ < 0) stop("upsert slot already taken for change");
  ++borrow_flag_;
  return Read(*this);
}

// --- Frames ---------------------------------------------------------------------------------------

Result<Frame> table_from_named_columns(std::vector<std::pair<std::string, CellRef>> named_columns) {
  std::vector<std::string_view> names;
  std::vector<CellRef> columns;
  names.reserve(named_columns.size());
  columns.reserve(named_columns.size());
  for (auto& [name, column] : named_columns) {
    // The view points into named_columns, so only the column is moved out of each pair; the
    // strings must stay in place until table_from_columns returns.
    names.push_back(name);
    columns.push_back(std::move(column));
  }
  KernelResult<CellRef> table = table_from_columns(names, std::move(columns));
  if (!table.ok()) return EngineError(table.error());
  return Frame(std::move(table).value());
}

KernelResult<Plan> build_table_scan_plan(const Frame& frame) {
  const Cell* table = frame.table.get();
  if (kind_from_byte(static_cast<uint8_t>(table->kind)) != Kind::Table) return KernelError::type();
  const std::vector<std::string> names = table_column_names(table);
  // The smaller of the two counts is used, so names[index] below stays in range even if the table
  // has more columns than names.
  const std::vector<CellRef> columns = table_columns_range(table, 0, std::min(names.size(), table_column_count(table)));
  Schema schema;
  for (size_t index = 0; index < columns.size(); ++index) schema.push_back(Field{names[index], columns[index]->kind});
  return make_scan(ScanSource{ScanSource::Table{frame.table}}, std::move(schema));
}

// --- Delete --------------------------------------------------------------------------------------

namespace {

// The column without its masked rows, leaf by leaf; `mask` covers exactly the column's rows.
KernelResult<CellRef> delete_column_rows(const Cell* column, std::span<const uint8_t> mask) {
  BlockList kept_leaves;
  // Set up front, because a column whose rows are all deleted pushes no leaf that could supply the
  // kind.
  kept_leaves.kind = column->kind;
  std::vector<uint64_t> kept_lanes;
  uint64_t leaf_start = 0;
  for (CellRef& leaf : flatten_directory(column)) {
    // Lane numbers are relative to the leaf, as take_rows gets the leaf and not the column. After
    // a first leaf of 100 rows, row 103 is lane 3 of the second.
    const std::span<const uint8_t> leaf_mask = mask.subspan(leaf_start, leaf->lanes);
    leaf_start += leaf->lanes;
    kept_lanes.clear();
    for (uint64_t lane = 0; lane < leaf_mask.size(); ++lane) {
      if (leaf_mask[lane] == 0) kept_lanes.push_back(lane);
    }
    // A leaf that loses no row is passed on with its encoding untouched, one that loses some is
    // gathered anew, and one that loses all is dropped. The cost of a small delete thus lies
    // mostly in the leaves it touches.
    if (kept_lanes.size() == leaf_mask.size()) {
      push_block_cell(kept_leaves, std::move(leaf));
    } else if (!kept_lanes.empty()) {
      KernelResult<CellRef> gathered = take_rows(leaf.get(), kept_lanes);
      if (!gathered) return std::move(gathered).error();
      push_block_cell(kept_leaves, std::move(gathered).value());
    }
  }
  return finish_block_list(kept_leaves);
}

}  // namespace

Result<void> delete_masked_rows(Frame& frame, std::span<const uint8_t> mask) {
  const Cell* table = frame.table.get();
  if (mask.size() != table_row_count(table)) return EngineError::shape();
  const std::vector<std::string> names = table_column_names(table);
  std::vector<CellRef> columns = table_columns_range(table, 0, table_column_count(table));
  for (CellRef& column : columns) {
    // delete_column_rows cuts the mask by the column's own leaf lengths, so a column of another
    // length would run past the mask or leave part of it unused.
    if (column->lanes != mask.size()) return EngineError::shape();
    KernelResult<CellRef> kept = delete_column_rows(column.get(), mask);
    if (!kept) return EngineError(kept.error());
    column = std::move(kept).value();
  }
  KernelResult<CellRef> rebuilt =
      table_from_columns(std::vector<std::string_view>(names.begin(), names.end()), std::move(columns));
  if (!rebuilt) return EngineError(rebuilt.error());
  // The first write to the frame; each error return above comes before it.
  frame.table = std::move(rebuilt).value();
  return {};
}

// --- Pivot ---------------------------------------------------------------------------------------

namespace {

// The group map's hash of an index key value: both words through the key hash, then its finish.
struct PivotKeyHash {
  // The payload's hash seeds the step for the tag, so keys with equal payloads but different tags
  // normally hash apart. Colliding keys still stay separate groups, as the map compares the keys
  // themselves.
  size_t operator()(const KeyValue& key) const noexcept {
    return key_hash_finish(key_hash_step(key_hash_step(0, key.payload), key.tag));
  }
};

// One new column's cells, one per group: a value and whether it is present.
template <class Value>
struct PivotCells {
  BlockVector<Value> values;
  BlockVector<uint8_t> valid;
};

// Fills one grid column per name from the rows whose `columns` text is present (a later row
// overwrites an earlier one, a null value included) and builds each as a column of `kind`.
template <class Value, class Flat, class Builder>
std::vector<std::pair<std::string, CellRef>> fill_pivot_grid(
    const Flat& values, Kind kind, const FlatStrs& texts, std::span<const uint32_t> row_column,
    std::span<const uint32_t> row_group, const std::vector<std::string>& names, uint64_t groups) {
  std::vector<PivotCells<Value>> grid(names.size());
  for (PivotCells<Value>& cells : grid) {
    cells.values.assign(groups, Value{});
    cells.valid.assign(groups, 0);
  }
  for (uint64_t row = 0; row < row_group.size(); ++row) {
    // A row with a null text still has 0 in row_column, its initial value, so without this skip it
    // would write into the first new column.
    if (texts.validity[row] == 0) continue;
    PivotCells<Value>& cells = grid[row_column[row]];
    const uint32_t group = row_group[row];
    // The flag is overwritten along with the value: for one group and text, a 5 followed by a null
    // leaves a null, and a null followed by a 5 leaves 5.
    cells.valid[group] = values.validity[row];
    cells.values[group] = values.validity[row] != 0 ? values.values[row] : Value{};
  }
  std::vector<std::pair<std::string, CellRef>> columns;
  for (size_t index = 0; index < names.size(); ++index) {
    Builder builder(kind);
    const PivotCells<Value>& cells = grid[index];
    for (uint64_t group = 0; group < groups; ++group) {
      // A cell that no row reached still has its initial 0 flag, so it becomes null just like one
      // whose last value was null.
      if (cells.valid[group] != 0) {
        builder.push(cells.values[group]);
      } else {
        builder.push_null();
      }
    }
    columns.emplace_back(names[index], std::move(builder).build());
  }
  return columns;
}

}  // namespace

Result<Frame> pivot(const Cell* table, std::string_view index, std::string_view columns, std::string_view values) {
  Result<std::pair<std::string, CellRef>> index_column = lookup_column(table, index);
  if (!index_column) return std::move(index_column).error();
  Result<std::pair<std::string, CellRef>> text_column = lookup_column(table, columns);
  if (!text_column) return std::move(text_column).error();
  Result<std::pair<std::string, CellRef>> value_column = lookup_column(table, values);
  if (!value_column) return std::move(value_column).error();
  // Only text names new columns; anything else is refused before any row is read.
  if (text_column->second->kind != Kind::Str) return EngineError::type();
  const uint64_t rows = table_row_count(table);

  // Groups: index key values in order of first appearance.
  reset_thread_vm();
  std::vector<KeyValueList> keys = encode_key_columns_in_vm(std::span(&index_column->second, 1));
  // The keys are read after this reset, so the lists returned must not depend on the state of the
  // thread's VM.
  reset_thread_vm();
  std::unordered_map<KeyValue, uint32_t, PivotKeyHash> group_of;
  std::vector<uint64_t> first_rows;
  std::vector<uint32_t> row_group(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    // The next free number is offered for each row and used only if the key is new. Index values
    // a, b, a give the groups 0, 1, 0 and the first rows 0 and 1.
    const auto [entry, added] = group_of.try_emplace(keys[0][row], static_cast<uint32_t>(first_rows.size()));
    if (added) first_rows.push_back(row);
    row_group[row] = entry->second;
  }

  // New columns: non-null texts in order of first appearance, mapped under a random key.
  const FlatStrs texts = flatten_vector_strs(text_column->second.get());
  std::unordered_map<std::string, uint32_t, KeyedHash, std::equal_to<>> column_of;
  std::vector<std::string> names;
  std::vector<uint32_t> row_column(rows, 0);
  for (uint64_t row = 0; row < rows; ++row) {
    // Groups were numbered before this loop, so an index value whose texts are all null keeps its
    // output row, with nulls in the new columns.
    if (texts.validity[row] == 0) continue;
    const std::string_view text(texts.values[row].data(), texts.values[row].size());
    // Looked up by view, so a string is allocated only for a text not seen before. Column order
    // comes from names, never from the map's order, which makes it independent of the hash key.
    auto found = column_of.find(text);
    if (found == column_of.end()) {
      found = column_of.emplace(std::string(text), static_cast<uint32_t>(names.size())).first;
      names.emplace_back(text);
    }
    row_column[row] = found->second;
  }

  std::vector<std::pair<std::string, CellRef>> output;
  output.reserve(names.size() + 1);
  // One row per group, gathered in group order, so row g of the index column lines up with entry g
  // of each grid column.
  KernelResult<CellRef> gathered = take_rows(index_column->second.get(), first_rows);
  if (!gathered.ok()) return EngineError(gathered.error());
  output.emplace_back(std::string(index), std::move(gathered).value());

  const Kind value_kind = value_column->second->kind;
  const bool integers = is_int_like(value_kind);
  // Bool and Str values are refused here; the grid is filled only from integer-like and Float
  // columns.
  if (!integers && value_kind != Kind::Float) return EngineError::type();
  // The grid holds a value and a flag per new column and group; refuse one past the budget.
  const unsigned __int128 grid_bytes = static_cast<unsigned __int128>(names.size()) * first_rows.size() * 9;
  if (grid_bytes > memory_budget()) return EngineError::memory();
  std::vector<std::pair<std::string, CellRef>> filled =
      integers ? fill_pivot_grid<int64_t, FlatInts, IntBuilder>(flatten_vector_ints(value_column->second.get()),
                                                                Kind::Int, texts, row_column, row_group, names,
                                                                first_rows.size())
               : fill_pivot_grid<double, FlatFloats, FloatBuilder>(flatten_vector_floats(value_column->second.get()),
                                                                   Kind::Float, texts, row_column, row_group, names,
                                                                   first_rows.size());
  for (auto& named : filled) output.push_back(std::move(named));
  return table_from_named_columns(std::move(output));
}

}  // namespace tarvik
