#include "frame.h"

#include <algorithm>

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

}  // namespace tarvik
