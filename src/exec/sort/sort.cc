#include "exec/sort/sort.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <numeric>

#include "blocks.h"
#include "exec/asof/on_key.h"
#include "exec/extsort.h"
#include "exec/parallel.h"
#include "exec/sort/runs.h"
#include "exec/sort/sort_key.h"
#include "exec/sortcodes.h"
#include "kernels/align.h"
#include "kernels/permute.h"
#include "pipeline/sinks/native.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {
namespace {

// Row a before row b: by the keys, then by row number, which makes the order total and equal to
// the stable one.
struct StableRowLess {
  std::span<const PreparedSortKey> keys;
  bool operator()(uint64_t a, uint64_t b) const {
    const Ordering ordering = compare_rows(keys, a, b);
    return ordering == Ordering::Less || (ordering == Ordering::Equal && a < b);
  }
};

uint64_t row_width(Kind kind) {
  switch (kind) {
    case Kind::Bool: return 1;
    case Kind::Str: return 16;
    default: return 8;
  }
}

Result<void> check_cancel(const QueryContext& ctx) {
  if (ctx.cancelled()) return EngineError::cancelled();
  return {};
}

// The leaf cells of a column cut at `lengths`: its own leaves when they already have those lane
// counts, else the leaves of the column re-cut to them.
BlockVector<CellRef> leaves_at(const CellRef& column, std::span<const uint64_t> lengths) {
  BlockVector<CellRef> leaves = flatten_directory(column.get());
  const bool lined_up =
      leaves.size() == lengths.size() &&
      std::equal(leaves.begin(), leaves.end(), lengths.begin(), [](const CellRef& leaf, uint64_t length) {
        return leaf->lanes == length;
      });
  if (lined_up) return leaves;
  return flatten_directory(rechunk_column(column.get(), lengths).get());
}

// The in-memory comparator route: the full stable order, or its first `limit` rows.
Result<BlockVector<uint64_t>> comparator_order(std::span<const CellRef> columns, std::span<const uint64_t> key_columns,
                                               std::span<const SortKey> keys, uint64_t rows, bool parallel,
                                               uint64_t workers, std::optional<uint64_t> limit,
                                               const QueryContext& ctx) {
  BlockVector<PreparedSortKey> prepared;
  prepared.reserve(keys.size());
  for (size_t index = 0; index < keys.size(); ++index) {
    prepared.push_back({prepare_sort_key(columns[key_columns[index]].get()), keys[index].descending});
  }
  BlockVector<uint64_t> order;
  if (limit && *limit < rows) {
    order = select_first_rows(prepared, rows, *limit);
  } else if (parallel) {
    Result<RowRun> run = sort_rows_in_runs(prepared, rows, workers, ctx);
    if (!run) return std::move(run).error();
    order = std::move(run).value();
  } else {
    order.resize(rows);
    std::iota(order.begin(), order.end(), uint64_t{0});
    sort_rows(order, prepared);
  }
  prepared.clear();
  if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
  return order;
}

}  // namespace

uint64_t sort_size_estimate(std::span<const CellRef> columns, uint64_t rows) {
  uint64_t width = 0;
  for (const CellRef& column : columns) width += row_width(column->kind);
  uint64_t estimate = 0;
  if (__builtin_mul_overflow(rows, std::max<uint64_t>(width, 1), &estimate)) return ~uint64_t{0};
  return estimate;
}

bool zone_maps_allow_skip(const Cell* key_column) {
  const Kind kind = key_column->kind;
  if (kind == Kind::Bool || kind == Kind::Table) return false;
  if (!zonemaps_prove_sorted(key_column)) return false;
  if (kind != Kind::Float) return true;
  // The proof above saw statistics on every block: inline words 2 and 3 hold minimum and maximum.
  const BlockVector<CellRef> leaves = flatten_directory(key_column);
  return std::none_of(leaves.begin(), leaves.end(), [](const CellRef& leaf) {
    const double minimum = std::bit_cast<double>(leaf->inline_words[2]);
    const double maximum = std::bit_cast<double>(leaf->inline_words[3]);
    return (leaf->attrs & HAS_STATS) == 0 || !(minimum > 0.0 || maximum < 0.0);
  });
}

BlockVector<uint64_t> select_first_rows(std::span<const PreparedSortKey> keys, uint64_t rows, uint64_t limit) {
  BlockVector<uint64_t> order;
  limit = std::min(limit, rows);
  if (limit == 0) return order;
  if (limit == 1) {
    // The first of equal minima wins: a later row replaces the best only when strictly smaller.
    uint64_t best = 0;
    for (uint64_t row = 1; row < rows; ++row) {
      if (compare_rows(keys, row, best) == Ordering::Less) best = row;
    }
    order.push_back(best);
    return order;
  }
  order.resize(rows);
  std::iota(order.begin(), order.end(), uint64_t{0});
  const StableRowLess less{keys};
  const auto cut = order.begin() + static_cast<std::ptrdiff_t>(limit);
  std::nth_element(order.begin(), cut - 1, order.end(), less);
  std::sort(order.begin(), cut, less);
  order.resize(limit);
  order.shrink_to_fit();
  return order;
}

Result<SortedTable> emit_sorted_columns(std::vector<CellRef> columns, std::vector<std::string> names, uint64_t rows,
                                        QueryContext& ctx, NativeSinkState* writer) {
  if (writer == nullptr) {
    ctx.blocks_done.fetch_add(columns.size(), std::memory_order_relaxed);
    ctx.rows_out.fetch_add(rows, std::memory_order_relaxed);
    return SortedTable{std::move(columns), std::move(names)};
  }
  if (!columns.empty()) {
    const BlockVector<uint64_t> lengths = chunk_lengths(columns[0].get());
    std::vector<BlockVector<CellRef>> leaves;
    leaves.reserve(columns.size());
    for (const CellRef& column : columns) leaves.push_back(leaves_at(column, lengths));
    columns.clear();
    std::vector<CellRef> batch(leaves.size());
    for (size_t block = 0; block < lengths.size(); ++block) {
      if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
      for (size_t column = 0; column < leaves.size(); ++column) batch[column] = leaves[column][block];
      if (Result<void> pushed = append_column_lanes_to_sink(*writer, batch); !pushed) return std::move(pushed).error();
    }
  }
  ctx.rows_out.fetch_add(rows, std::memory_order_relaxed);
  return SortedTable{{}, std::move(names)};
}

Result<SortedTable> reorder_and_emit(BlockVector<uint64_t> order, std::optional<uint64_t> distinct_codes,
                                     std::vector<CellRef> columns, std::vector<std::string> names, uint64_t rows,
                                     QueryContext& ctx, NativeSinkState* writer, uint64_t workers) {
  // The inverse (row -> output position) is shared by every column task; it exists only when the
  // order covers every row and row numbers fit its 32-bit entries.
  auto ranks = std::make_shared<BlockVector<uint32_t>>();
  if (order.size() == rows && rows != 0 && rows < (uint64_t{1} << 32)) {
    ranks->assign(rows, 0);
    BlockVector<uint32_t>& inverse = *ranks;
    // Slices of positions on the pool when the sort has workers: the writes of a permutation
    // never meet.
    const BlockVector<uint64_t> sizes =
        split_evenly(rows, rows >= runtime().parallel_row_threshold ? workers_within_cores(workers) : 1);
    BlockVector<uint64_t> starts(sizes.size() + 1, 0);
    for (size_t slice = 0; slice < sizes.size(); ++slice) starts[slice + 1] = starts[slice] + sizes[slice];
    const auto invert_slice = [&](uint64_t slice) {
      for (uint64_t position = starts[slice]; position < starts[slice + 1]; ++position) {
        if (order[position] >= rows) stop_index_out_of_bounds(order[position], rows);
        inverse[order[position]] = static_cast<uint32_t>(position);
      }
    };
    if (sizes.size() >= 2) {
      run_pool_tasks(sizes.size(), invert_slice);
    } else {
      invert_slice(0);
    }
  }
  const RowOrder shared_order = std::make_shared<const BlockVector<uint64_t>>(std::move(order));
  const RowRanks shared_ranks = std::move(ranks);
  KernelResult<BlockVector<CellRef>> permuted =
      permute_columns(columns, distinct_codes, shared_order, shared_ranks, columns.size() > 1 ? workers : 1);
  columns.clear();
  if (!permuted) return EngineError(permuted.error());
  std::vector<CellRef> sorted(std::make_move_iterator(permuted->begin()), std::make_move_iterator(permuted->end()));
  return emit_sorted_columns(std::move(sorted), std::move(names), rows, ctx, writer);
}

Result<SortedTable> sort_table(std::vector<CellRef> columns, std::vector<std::string> names,
                               std::span<const SortKey> keys, QueryContext& ctx, uint64_t stage, uint64_t stages,
                               NativeSinkState* writer, std::optional<uint64_t> limit) {
  const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
  std::vector<uint64_t> key_columns;
  key_columns.reserve(keys.size());
  for (const SortKey& key : keys) {
    const auto found = std::find(names.begin(), names.end(), key.name);
    if (found == names.end() || static_cast<size_t>(found - names.begin()) >= columns.size()) {
      return EngineError::type();
    }
    key_columns.push_back(static_cast<uint64_t>(found - names.begin()));
  }
  ctx.stage.store(stage, std::memory_order_relaxed);
  ctx.stages.store(stages, std::memory_order_relaxed);
  ctx.blocks_done.store(0, std::memory_order_relaxed);
  ctx.blocks_total.store(columns.size(), std::memory_order_relaxed);
  for (const CellRef& column : columns) kind_from_byte(static_cast<uint8_t>(column->kind));

  // Past the budget the sort spills sorted runs and merges them (exec/extsort).
  const bool limit_keeps_in_memory = limit && *limit <= IN_MEMORY_LIMIT_ROWS;
  if (!limit_keeps_in_memory && sort_size_estimate(columns, rows) > memory_budget()) {
    return external_sort_table(std::move(columns), std::move(names), key_columns, keys, ctx, writer);
  }

  const uint64_t workers = effective_worker_count();
  const bool parallel = workers >= 2 && rows >= runtime().parallel_row_threshold;
  if (!limit) {
    if (keys.size() == 1 && !keys[0].descending && zone_maps_allow_skip(columns[key_columns[0]].get())) {
      return emit_sorted_columns(std::move(columns), std::move(names), rows, ctx, writer);
    }
    BlockVector<SortCodeKey> code_keys;
    for (size_t index = 0; index < keys.size(); ++index) {
      code_keys.push_back({columns[key_columns[index]].get(), keys[index].descending});
    }
    std::optional<SortCodes> codes = build_sort_codes(code_keys, rows);
    if (codes) {
      KernelResult<CodeOrder> sorted = radix_sort_codes(codes->codes, codes->bits, ctx);
      codes.reset();
      if (!sorted) return EngineError(sorted.error());
      if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
      return reorder_and_emit(std::move(sorted->rows), sorted->distinct, std::move(columns), std::move(names), rows,
                              ctx, writer, workers);
    }
  }
  Result<BlockVector<uint64_t>> order = comparator_order(columns, key_columns, keys, rows, parallel, workers, limit, ctx);
  if (!order) return std::move(order).error();
  return reorder_and_emit(std::move(order).value(), std::nullopt, std::move(columns), std::move(names), rows, ctx,
                          writer, workers);
}

}  // namespace tarvik
