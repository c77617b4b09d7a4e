// The eager DataFrame operations that evaluate over a frame's rows by collecting a small plan over
// its table: head, tail, drop_nulls and unique, the match mask of delete and update, and the plan half of
// delete and update (the table surgery that takes a mask and values is in frame.h and mutate.h).
// Each runs on the caller's thread and on the worker pool, under `context` when one is given (its
// cancel flag stops the run) and a fresh one otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "frame.h"
#include "pipeline/query_ctx.h"
#include "plan/expr.h"

namespace tarvik {

// The first n rows (n is not clamped), the last min(n, rows) rows, and the rows where every column
// of `subset` is non-null ("column '{}' not found" for a name the table lacks).
Result<CellRef> collect_head(const Frame& frame, uint64_t n, QueryContext* context = nullptr);
Result<CellRef> collect_tail(const Frame& frame, uint64_t n, QueryContext* context = nullptr);
Result<CellRef> collect_drop_nulls(const Frame& frame, const std::vector<std::string>& subset,
                                   QueryContext* context = nullptr);

// The distinct rows over `subset` (every column when absent) by a group-by of the frame's table:
// each other column carries the first value of its row's key group; the frame's columns in its
// order, rows in the group-by's order. An empty subset, or a subset name the table lacks, is Type.
Result<CellRef> collect_unique(const Frame& frame, const std::optional<std::vector<std::string>>& subset,
                               QueryContext* context = nullptr);

// One byte per result row of `where` evaluated over the table as the hidden column "__pred": 1
// where it is true, 0 where it is false or null. A predicate that is not Bool is Type. An
// aggregate predicate gives a mask of another length than the table's row count; callers check.
Result<std::vector<uint8_t>> evaluate_where_mask(const Cell* table, const Expr& where);

// The (column name, new value) entries of update, in the order the caller gave them.
using SetEntries = std::vector<std::pair<std::string, Expr>>;

// Removes the rows that `where` matches. The upsert index is dropped first, whatever follows; a
// mask of another length than the table is Shape; on any failure the table is left as it was.
Result<void> delete_where(Frame& frame, const Expr& where);

// Gives each named column its entry's value on the rows that `where` matches, every value computed
// from the old table by one plan. A name the table lacks is Shape before `where` is looked at; a
// value of another kind than its column is Type; a mask or values of another length than the table
// is Shape. The upsert index is dropped first; on any failure the table is left as it was.
Result<void> update_where(Frame& frame, const Expr& where, const SetEntries& set);

}  // namespace tarvik
