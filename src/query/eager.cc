/*
 * Evaluates frame operations by building a small plan over a scan of the frame's table and
 * collecting it. Head, tail, drop-nulls and unique return a new table and take the frame as const.
 * Delete and update first compute a byte mask, and update also a table of new values; only then do
 * the masked-row functions change the frame, so an evaluation error returns before any row is
 * touched.
 */
#include "query/eager.h"

#include <algorithm>
#include <string_view>

#include "flatten.h"
#include "kernels/table.h"
#include "mutate.h"
#include "plan/build.h"
#include "plan/builders.h"
#include "query/collect.h"

namespace tarvik {
namespace {

// The predicate is the only column selected under this name, so a table column of the same name
// cannot clash with it in the result.
constexpr std::string_view PREDICATE_COLUMN = "__pred";

LazyPlan scan_of(const Frame& frame) { return build_table_scan_plan(frame); }

// The cast is there because share takes a non-const cell; the caller's table is const, so nothing
// built on this scan may write to it.
LazyPlan scan_of_table(const Cell* table) { return scan_of(Frame(CellRef::share(const_cast<Cell*>(table)))); }

// The upsert index is dropped before anything else, so a failed delete or update drops it too.
void drop_upsert_index(Frame& frame) {
  UpsertSlot::Change slot = frame.upsert.take();
  slot.index().reset();
}

// The mask of `where` over the frame's table, Shape unless it has one byte per row.
Result<std::vector<uint8_t>> row_mask(const Frame& frame, const Expr& where) {
  // An aggregate predicate over five rows yields a mask of one byte and is refused here; over a
  // one-row table the lengths agree and it passes.
  Result<std::vector<uint8_t>> mask = evaluate_where_mask(frame.table.get(), where);
  if (mask && mask.value().size() != table_row_count(frame.table.get())) return EngineError::shape();
  return mask;
}

Result<CellRef> collect_in(LazyPlan plan, QueryContext* context) {
  if (context == nullptr) return collect_plan(std::move(plan));
  return collect_plan_with_ctx(std::move(plan), *context);
}

// Looks for the exact value 1, which is enough because evaluate_where_mask writes nothing but 0
// and 1.
bool matches_any(const std::vector<uint8_t>& mask) {
  return std::find(mask.begin(), mask.end(), uint8_t{1}) != mask.end();
}

}  // namespace

Result<CellRef> collect_head(const Frame& frame, uint64_t n, QueryContext* context) {
  return collect_in(build_slice_lazy_plan(scan_of(frame), 0, n), context);
}

Result<CellRef> collect_tail(const Frame& frame, uint64_t n, QueryContext* context) {
  const uint64_t rows = table_row_count(frame.table.get());
  // The clamp keeps the unsigned offset from wrapping. With 10 rows, n = 3 slices 3 rows from
  // offset 7, and n = 25 slices 10 rows from offset 0.
  const uint64_t kept = std::min(n, rows);
  return collect_in(build_slice_lazy_plan(scan_of(frame), rows - kept, kept), context);
}

Result<CellRef> collect_drop_nulls(const Frame& frame, const std::vector<std::string>& subset, QueryContext* context) {
  return collect_in(build_drop_nulls_plan(scan_of(frame), subset), context);
}

Result<CellRef> collect_unique(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                               QueryContext* context) {
  const std::vector<std::string> names = table_column_names(frame.table.get());
  std::vector<std::string> keys;
  if (!subset) {
    keys = names;
  } else {
    if (subset->empty()) return EngineError::type();
    for (const std::string& name : *subset) {
      if (std::find(names.begin(), names.end(), name) == names.end()) return EngineError::type();
    }
    keys = *subset;
  }
  ExprList key_exprs;
  for (const std::string& key : keys) key_exprs.push_back(Expr(Expr::Col{key}));
  ExprList first_values;
  ExprList columns;
  // For columns a, b, c and subset {b}, the key is b and the aggregates are first(a) as a and
  // first(c) as c. The aliases let the closing select find them by name and put the columns back
  // in the order a, b, c.
  for (const std::string& name : names) {
    columns.push_back(Expr(Expr::Col{name}));
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
    first_values.push_back(build_alias_expr(build_first_expr(Expr(Expr::Col{name})), name));
  }
  LazyPlan grouped = build_group_by_plan(scan_of(frame), std::move(key_exprs), std::move(first_values));
  return collect_in(build_select_plan(std::move(grouped), std::move(columns)), context);
}

Result<std::vector<uint8_t>> evaluate_where_mask(const Cell* table, const Expr& where) {
  ExprList exprs;
  exprs.push_back(build_alias_expr(clone_expr(where), PREDICATE_COLUMN));
  Result<CellRef> result = collect_plan(build_select_plan(scan_of_table(table), std::move(exprs)));
  if (!result) return std::move(result).error();
  const Cell* predicate = table_column_by_name(result.value().get(), PREDICATE_COLUMN);
  if (predicate == nullptr) return EngineError::column(std::string(PREDICATE_COLUMN));
  if (predicate->kind != Kind::Bool) return EngineError::type();
  const FlatBools flat = flatten_vector_bools(predicate);
  const size_t rows = std::min(flat.values.size(), flat.validity.size());
  std::vector<uint8_t> mask(rows);
  // Validity decides first, since the value under a null must not count: values 1, 1, 0 with
  // validity 1, 0, 1 give the mask 1, 0, 0.
  for (size_t row = 0; row < rows; ++row) mask[row] = (flat.validity[row] != 0 && flat.values[row] != 0) ? 1 : 0;
  return mask;
}

Result<void> delete_where(Frame& frame, const Expr& where) {
  drop_upsert_index(frame);
  Result<std::vector<uint8_t>> mask = row_mask(frame, where);
  if (!mask) return std::move(mask).error();
  // With no match the table stays untouched, though the upsert index is already gone.
  if (!matches_any(mask.value())) return {};
  return delete_masked_rows(frame, mask.value());
}

Result<void> update_where(Frame& frame, const Expr& where, const SetEntries& set) {
  drop_upsert_index(frame);
  const std::vector<std::string> names = table_column_names(frame.table.get());
  for (const auto& [name, value] : set) {
    if (std::find(names.begin(), names.end(), name) == names.end()) return EngineError::shape();
  }
  Result<std::vector<uint8_t>> mask = row_mask(frame, where);
  if (!mask) return std::move(mask).error();
  // Returning here also means the new values are not evaluated when no row matches, so an error in
  // one of them does not show.
  if (!matches_any(mask.value())) return {};

  ExprList exprs;
  exprs.reserve(set.size());
  for (const auto& [name, value] : set) exprs.push_back(build_alias_expr(clone_expr(value), name));
  // Values are computed for the whole table, not just the matching rows, and before any write.
  // Setting a to b and b to a therefore swaps them: a row with a = 1, b = 2 gets a = 2, b = 1.
  Result<CellRef> values = collect_plan(build_select_plan(scan_of(frame), std::move(exprs)));
  if (!values) return std::move(values).error();
  if (table_row_count(values.value().get()) != table_row_count(frame.table.get())) return EngineError::shape();
  return update_masked_rows(frame, mask.value(), values.value().get());
}

}  // namespace tarvik
