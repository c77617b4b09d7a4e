#include "exec/window.h"

#include <algorithm>

#include "exec/over.h"
#include "exec/parallel.h"
#include "exec/prog.h"
#include "exec/vm.h"
#include "kernels/agg.h"
#include "kernels/align.h"
#include "kernels/filter.h"
#include "kernels/scan.h"
#include "runtime.h"

namespace tarvik {

KernelResult<CellRef> aggregate_column(const AggOp& op, const Cell* column) {
  switch (op.tag) {
    case AggTag::Sum: return sum_column(column);
    case AggTag::Min: return min_column(column);
    case AggTag::Max: return max_column(column);
    case AggTag::Mean: return mean_column(column);
    case AggTag::Count: return count_column(column);
    case AggTag::First: return first_or_last_column(column, true);
    case AggTag::Last: return first_or_last_column(column, false);
    case AggTag::Std: return std_column(column);
    case AggTag::Median: return median_column(column);
    case AggTag::NUnique: return n_unique_column(column);
    case AggTag::Var: return var_column(column);
    case AggTag::Quantile: return quantile_column(column, op.q);
  }
  stop_unreachable("every aggregate has a kernel");
}

namespace {

// The node an Alias chain stands for.
const Expr& unwrap_alias(const Expr& expr) {
  const Expr* node = &expr;
  while (const auto* alias = node->get_if<Expr::Alias>()) node = alias->inner.get();
  return *node;
}

// One node whose operands are being evaluated: its operands in field order, how many of them are
// done, where their values begin on the value stack, and the program op it runs (program nodes).
struct PendingNode {
  const Expr* node;
  std::vector<const Expr*> operands;
  size_t done = 0;
  size_t first_value = 0;
  std::optional<Op> op;
};

// The kernel of a node once its operands are columns.
KernelResult<CellRef> run_node(const PendingNode& pending, std::span<const Cell* const> inputs) {
  const Expr& node = *pending.node;
  if (pending.op) return run_column_kernel(*pending.op, inputs);
  if (const auto* agg = node.get_if<Expr::Agg>()) return aggregate_column(agg->op, inputs[0]);
  if (node.get_if<Expr::AggPair>()) return corr_columns(inputs[0], inputs[1]);
  if (const auto* window = node.get_if<Expr::Window>()) return scan_column(window->op, inputs[0]);
  if (const auto* rolling = node.get_if<Expr::RollingBy>()) {
    return rolling_by_column(inputs[0], inputs[1], rolling->window_ns, rolling->op);
  }
  stop_unreachable("every window expression node has a kernel");
}

}  // namespace

KernelResult<CellRef> eval_window_expr(const Expr& expr, std::span<const CellRef> columns,
                                       std::span<const std::string> names, uint64_t rows, const QueryContext& ctx) {
  std::vector<PendingNode> pending;
  std::vector<CellRef> values;  // the operand columns of the pending nodes, in order
  // Starts a node: a leaf becomes a value at once, any other node waits for its operands. Checks
  // that need no operand (a pow exponent, a pattern, a set or map) come first.
  auto open = [&](const Expr& raw) -> std::optional<KernelError> {
    const Expr& node = unwrap_alias(raw);
    if (const auto* col = node.get_if<Expr::Col>()) {
      const size_t count = std::min(columns.size(), names.size());
      for (size_t index = 0; index < count; ++index) {
        if (names[index] == col->name) {
          values.push_back(columns[index]);
          return std::nullopt;
        }
      }
      return KernelError::type();
    }
    if (const auto* lit = node.get_if<Expr::Lit>()) {
      values.push_back(make_constant_column(lit->value, std::max<uint64_t>(rows, 1)));
      return std::nullopt;
    }
    // An Over node evaluates its own operands, partition by partition.
    if (const auto* over = node.get_if<Expr::Over>()) {
      KernelResult<CellRef> result = eval_over(*over, columns, names, rows, ctx);
      if (!result) return std::move(result).error();
      values.push_back(std::move(result).value());
      return std::nullopt;
    }
    PendingNode next{&node, {}, 0, values.size(), std::nullopt};
    switch (node.tag()) {
      case ExprTag::Agg:
      case ExprTag::AggPair:
      case ExprTag::Window:
      case ExprTag::RollingBy: break;
      default: {
        KernelResult<Op> op = program_op_of(node);
        if (!op) return std::move(op).error();
        next.op = std::move(op).value();
      }
    }
    for_each_operand(node, [&](const Expr& operand) { next.operands.push_back(&operand); });
    pending.push_back(std::move(next));
    return std::nullopt;
  };

  if (std::optional<KernelError> failed = open(expr)) return std::move(*failed);
  while (!pending.empty()) {
    PendingNode& top = pending.back();
    if (top.done < top.operands.size()) {
      const Expr& operand = *top.operands[top.done++];
      if (std::optional<KernelError> failed = open(operand)) return std::move(*failed);
      continue;
    }
    std::vector<const Cell*> inputs;
    for (size_t index = top.first_value; index < values.size(); ++index) inputs.push_back(values[index].get());
    KernelResult<CellRef> result = run_node(top, inputs);
    values.resize(top.first_value);  // the operands are released as soon as their kernel returns
    pending.pop_back();
    if (!result) return std::move(result).error();
    values.push_back(std::move(result).value());
  }
  return std::move(values.back());
}

// --- The window sink's finish step ----------------------------------------------------------------

namespace {

// Over an input of 0 rows a result of any other length (a literal, an aggregate) becomes an
// empty column of its kind, so that the stage's output stays a table of 0 rows.
CellRef fit_empty_input(CellRef result, uint64_t rows) {
  if (rows != 0 || result->lanes == 0) return result;
  return CellRef::adopt(make_directory(kind_from_byte(static_cast<uint8_t>(result->kind)), {}, 0, false));
}

Result<CellRef> eval_stage_expr(const Expr& expr, const std::vector<CellRef>& columns,
                                const std::vector<std::string>& names, uint64_t rows, const QueryContext& ctx) {
  KernelResult<CellRef> result = eval_window_expr(expr, columns, names, rows, ctx);
  if (!result) return EngineError(result.error());
  return fit_empty_input(std::move(result).value(), rows);
}

Result<std::vector<CellRef>> project(const WindowStageProject& stage, std::vector<CellRef> inputs,
                                     const std::vector<std::string>& names, uint64_t rows, QueryContext& ctx) {
  std::vector<CellRef> outputs;
  std::vector<std::string> output_names;
  BlockVector<uint64_t> alignment;
  if (!stage.select_only) {
    outputs = inputs;
    output_names = names;
    // A with_columns stage cuts new columns at the input's block boundaries, so its output columns
    // line up block for block; a single block needs no re-cut.
    if (!inputs.empty()) {
      alignment = chunk_lengths(inputs[0].get());
      if (alignment.size() <= 1) alignment.clear();
    }
  }
  for (const WindowColumn& column : stage.columns) {
    if (ctx.cancelled()) return EngineError::cancelled();
    Result<CellRef> result = eval_stage_expr(column.expr, inputs, names, rows, ctx);
    if (!result) return std::move(result).error();
    CellRef value = std::move(result).value();
    if (stage.select_only) {
      outputs.push_back(std::move(value));
    } else {
      // Only a column of the input's length can take its boundaries; any other length is left for
      // the table's own shape check.
      if (!alignment.empty() && value->lanes == rows && chunk_lengths(value.get()) != alignment) {
        value = rechunk_column(value.get(), alignment);
      }
      auto same = std::find(output_names.begin(), output_names.end(), column.name);
      if (same != output_names.end()) {
        outputs[static_cast<size_t>(same - output_names.begin())] = std::move(value);
      } else {
        outputs.push_back(std::move(value));
        output_names.push_back(column.name);
      }
    }
    ctx.blocks_done.fetch_add(1, std::memory_order_relaxed);
  }
  ctx.rows_out.fetch_add(rows, std::memory_order_relaxed);
  return outputs;
}

struct FilterItem {
  CellRef column;
  CellRef mask;
};

Result<std::vector<CellRef>> filter(const Expr& predicate, std::vector<CellRef> inputs,
                                    const std::vector<std::string>& names, uint64_t rows, QueryContext& ctx,
                                    uint64_t workers) {
  Result<CellRef> evaluated = eval_stage_expr(predicate, inputs, names, rows, ctx);
  if (!evaluated) return std::move(evaluated).error();
  CellRef mask = std::move(evaluated).value();
  // A mask of another length (a one-row aggregate over a longer table) keeps no meaning as a row
  // selection, whatever its value.
  if (!inputs.empty() && mask->lanes != rows) return EngineError::shape();
  if (!inputs.empty()) {
    // Re-cuts the mask to the first column's blocks unless that column is Bool (it ranks lowest and
    // is the one re-cut on a tie; the input columns themselves are never replaced).
    if (std::optional<std::pair<CellRef, CellRef>> aligned = align_pair(inputs[0].get(), mask.get())) {
      mask = std::move(aligned->second);
    }
  }
  BlockVector<FilterItem> items;
  for (CellRef& column : inputs) items.push_back({std::move(column), mask});
  const auto filter_item = [](FilterItem&& item) { return filter_column(item.column.get(), item.mask.get()); };
  // Scoped threads by column chunks: min(columns, workers) threads, none for one column or one worker.
  auto filtered = scoped_try_map(std::move(items), workers, filter_item);
  if (!filtered) return EngineError(filtered.error());
  std::vector<CellRef> outputs;
  for (CellRef& column : filtered.value()) outputs.push_back(std::move(column));
  ctx.rows_out.fetch_add(outputs.empty() ? 0 : outputs[0]->lanes, std::memory_order_relaxed);
  ctx.blocks_done.fetch_add(1, std::memory_order_relaxed);
  return outputs;
}

}  // namespace

Result<std::vector<CellRef>> eval_window_parallel_on(const WindowSinkSpec& spec, BlockVector<ChunkList> batches,
                                                     QueryContext& ctx, uint64_t workers) {
  Result<std::vector<CellRef>> assembled = assemble_table_sink(spec.kinds, spec.kinds.size(), std::move(batches));
  if (!assembled) return std::move(assembled).error();
  return eval_window_columns(spec, std::move(assembled).value(), ctx, workers);
}

Result<std::vector<CellRef>> eval_window_columns(const WindowSinkSpec& spec, std::vector<CellRef> inputs,
                                                 QueryContext& ctx, uint64_t workers) {
  const uint64_t rows = inputs.empty() ? 0 : inputs[0]->lanes;
  const auto* project_op = std::get_if<WindowStageProject>(&spec.stage_op);
  ctx.stage.store(spec.stage, std::memory_order_relaxed);
  ctx.stages.store(spec.stages, std::memory_order_relaxed);
  ctx.blocks_done.store(0, std::memory_order_relaxed);
  ctx.blocks_total.store(project_op ? project_op->columns.size() : 1, std::memory_order_relaxed);
  if (project_op) return project(*project_op, std::move(inputs), spec.names, rows, ctx);
  const auto& filter_op = std::get<WindowStageFilter>(spec.stage_op);
  return filter(filter_op.predicate, std::move(inputs), spec.names, rows, ctx, workers);
}

Result<std::vector<CellRef>> eval_window_parallel(const WindowSinkSpec& spec, BlockVector<ChunkList> batches,
                                                  QueryContext& ctx) {
  return eval_window_parallel_on(spec, std::move(batches), ctx, effective_worker_count());
}

}  // namespace tarvik
