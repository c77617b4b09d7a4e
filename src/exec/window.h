// The window operator: expressions evaluated over whole columns, and the finish step of a pipeline
// whose last stage holds order-dependent expressions (cumulative, rolling, rank, shift, ...). Such
// a stage cannot run batch by batch, so its workers only collect their batches (the table sink's
// chunks); eval_window_parallel joins them into whole columns once the run has ended and applies
// the stage with eval_window_expr, which the over evaluation calls for its partitions as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/phys.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/table.h"
#include "plan/expr.h"

namespace tarvik {

// --- The evaluator -------------------------------------------------------------------------------

// The value of `expr` over the window input: `columns` with their `names` (same order and length;
// a Col resolves to the first column of its name, a missing one is Type), the input's row count
// `rows` (a literal has max(rows, 1) lanes) and the query context, whose cancel byte the over
// evaluation reads. Every node evaluates its operands left to right, stops at the first error and
// hands the columns to one whole-column kernel; the tree is walked on an explicit stack, so the
// depth of an expression never reaches the thread's stack. The input columns are only read.
KernelResult<CellRef> eval_window_expr(const Expr& expr, std::span<const CellRef> columns,
                                       std::span<const std::string> names, uint64_t rows, const QueryContext& ctx);

// The one-lane column of an aggregate over a whole column.
KernelResult<CellRef> aggregate_column(const AggOp& op, const Cell* column);

// --- The window sink's finish step ----------------------------------------------------------------

// A filter stage: keeps the rows where the predicate is true.
struct WindowStageFilter {
  Expr predicate;
};
// A projection: a select stage (select_only) yields exactly the expressions; a with_columns stage
// yields the input columns with same-named ones replaced in place and new names appended.
struct WindowStageProject {
  std::vector<WindowColumn> columns;
  bool select_only = false;
};
// What a window stage does with its evaluated expressions.
using WindowStageOp = std::variant<WindowStageProject, WindowStageFilter>;

// The driver's description of a window stage.
struct WindowSinkSpec {
  std::vector<Kind> kinds;          // one per collected column
  std::vector<std::string> names;   // the collected columns' names, in column order
  WindowStageOp stage_op;
  uint64_t stage = 0;               // written into the context's progress counters
  uint64_t stages = 0;
};

// Joins the workers' collected chunks (consumed) into whole columns, evaluates the stage over them
// and returns the output columns in output order. Progress: stage and stages set, blocks done
// counted per expression (once for a filter), rows out increased by the rows produced; a cancel
// seen before an expression of a projection stops with "query cancelled". A filter runs by column
// chunks on scoped threads when there are at least two workers and two columns. Over an input of 0
// rows every result becomes an empty column of its kind, so no one-lane literal lengthens the table.
Result<std::vector<CellRef>> eval_window_parallel(const WindowSinkSpec& spec, BlockVector<ChunkList> batches,
                                                  QueryContext& ctx);

// eval_window_parallel with the worker count of the filter given (tests compare 1 and 8).
Result<std::vector<CellRef>> eval_window_parallel_on(const WindowSinkSpec& spec, BlockVector<ChunkList> batches,
                                                     QueryContext& ctx, uint64_t workers);

// eval_window_parallel_on over the whole input columns (all of one length) instead of the workers'
// chunks: a resident table's own cells, which need no collecting.
Result<std::vector<CellRef>> eval_window_columns(const WindowSinkSpec& spec, std::vector<CellRef> inputs,
                                                 QueryContext& ctx, uint64_t workers);

}  // namespace tarvik
