#include "frame.h"

#include <algorithm>

#include "block_list.h"
#include "blocks.h"
#include "kernels/take.h"

namespace tarvik {

// --- Upsert slot ---------------------------------------------------------------------------------

UpsertSlot::UpsertSlot(UpsertSlot&& other) {
  if (other.borrow_flag_ != 0) stop("upsert slot already borrowed");
  index_ = std::move(other.index_);
}

UpsertSlot& UpsertSlot::operator=(UpsertSlot&& other) {
  if (borrow_flag_ != 0 || other.borrow_flag_ != 0) stop("upsert slot already borrowed");
  index_ = std::move(other.index_);
  return *this;
}

UpsertSlot::Change UpsertSlot::take() {
  if (borrow_flag_ != 0) stop("upsert slot already borrowed");
  borrow_flag_ = -1;
  return Change(*this);
}

UpsertSlot::Read UpsertSlot::read() const {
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
  kept_leaves.kind = column->kind;
  std::vector<uint64_t> kept_lanes;
  uint64_t leaf_start = 0;
  for (CellRef& leaf : flatten_directory(column)) {
    const std::span<const uint8_t> leaf_mask = mask.subspan(leaf_start, leaf->lanes);
    leaf_start += leaf->lanes;
    kept_lanes.clear();
    for (uint64_t lane = 0; lane < leaf_mask.size(); ++lane) {
      if (leaf_mask[lane] == 0) kept_lanes.push_back(lane);
    }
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
    if (column->lanes != mask.size()) return EngineError::shape();
    KernelResult<CellRef> kept = delete_column_rows(column.get(), mask);
    if (!kept) return EngineError(kept.error());
    column = std::move(kept).value();
  }
  KernelResult<CellRef> rebuilt =
      table_from_columns(std::vector<std::string_view>(names.begin(), names.end()), std::move(columns));
  if (!rebuilt) return EngineError(rebuilt.error());
  frame.table = std::move(rebuilt).value();
  return {};
}

}  // namespace tarvik
