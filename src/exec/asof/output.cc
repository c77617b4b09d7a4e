/*
 * Builds the join's result by keeping the left columns and gathering the remaining right columns
 * through the match list on several workers. Tasks are laid out with whole columns first and the
 * pieces of divided columns after them. The results are then read back with one index into each
 * part, while the recorded modes restore the original column order. This relies on results
 * arriving in task order.
 */
#include "exec/asof/output.h"

#include <algorithm>
#include <vector>

#include "exec/parallel.h"
#include "kernels/concat.h"
#include "plan/schema.h"
#include "runtime.h"

namespace tarvik {
namespace {

enum class TakeMode : uint8_t { Single = 0, Chunked = 1 };

}  // namespace

KernelResult<CellRef> run_asof_take_task(const AsofTakeTask& task, std::span<const AsofMatch> matches) {
  // Written as a subtraction so that first + count cannot overflow in the test; the first
  // condition keeps the subtraction itself from wrapping.
  if (task.first > matches.size() || task.count > matches.size() - task.first) [[unlikely]] {
    stop_index_out_of_bounds(task.first + task.count, matches.size());
  }
  return take_rows_optional(task.column.get(), matches.subspan(task.first, task.count));
}

KernelResult<JoinOutput> assemble_asof_output(const JoinSide& left, const JoinSide& right, std::string_view right_on,
                                              const NamePairs& by, std::span<const AsofMatch> matches) {
  // Should columns and names differ in number, only the positions that have both are used.
  const uint64_t left_count = std::min(left.columns.size(), left.names.size());
  const uint64_t right_count = std::min(right.columns.size(), right.names.size());
  // The same set filters the schema here and the columns below; a difference between the two would
  // shift names against columns.
  const NameSet excluded = build_name_set_with_extra(right_on, by);
  KernelResult<Schema> schema = merge_join_schema(collect_schema_fields(left.names, left.columns, 0, left_count),
                                                  collect_schema_fields(right.names, right.columns, 0, right_count),
                                                  excluded);
  if (!schema.ok()) return std::move(schema).error();

  JoinOutput out;
  out.columns.assign(left.columns.begin(), left.columns.begin() + static_cast<ptrdiff_t>(left_count));
  for (Field& field : schema.value()) out.names.push_back(std::move(field.name));

  const uint64_t rows = matches.size();
  const uint64_t workers = effective_worker_count();
  const BlockVector<uint64_t> parts = split_evenly(rows, workers);
  const uint64_t part_count = parts.size();

  // Single tasks first, in column order, then the pieces of the chunked columns column by column.
  std::vector<TakeMode> modes;
  BlockVector<AsofTakeTask> tasks;
  std::vector<const CellRef*> chunked;
  for (uint64_t position = 0; position < right_count; ++position) {
    if (excluded.contains(right.names[position])) continue;
    const CellRef& column = right.columns[position];
    const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
    // With fewer than two parts, dividing gains nothing, so the column becomes one task over all
    // rows.
    if (part_count < 2 || kind == Kind::Str || kind == Kind::Table) {
      modes.push_back(TakeMode::Single);
      tasks.push_back(AsofTakeTask{column, 0, rows});
    } else {
      modes.push_back(TakeMode::Chunked);
      chunked.push_back(&column);
    }
  }
  // Marks where the pieces begin. With two parts and right columns Int, Str, Int, the tasks are
  // the Str column, then two pieces of the first Int and two of the second. The Single index
  // starts at 0, the piece index at 1, and each Chunked column advances it by 2.
  const uint64_t single_count = tasks.size();
  for (const CellRef* column : chunked) {
    uint64_t first = 0;
    for (const uint64_t size : parts) {
      tasks.push_back(AsofTakeTask{*column, first, size});
      first += size;
    }
  }

  KernelResult<BlockVector<CellRef>> gathered = scoped_try_map(
      std::move(tasks), workers, [matches](AsofTakeTask task) { return run_asof_take_task(task, matches); });
  if (!gathered.ok()) return std::move(gathered).error();
  BlockVector<CellRef>& results = gathered.value();

  uint64_t next_single = 0;
  uint64_t next_piece = single_count;
  for (const TakeMode mode : modes) {
    if (mode == TakeMode::Single) {
      if (next_single >= single_count) [[unlikely]] stop("one output per single column");
      out.columns.push_back(std::move(results[next_single++]));
      continue;
    }
    if (next_piece + part_count > results.size()) [[unlikely]] stop("one piece-group per chunked column");
    // Pieces are taken in ascending row order, so stacking them gives back one value for each left
    // row in left row order.
    std::vector<CellRef> pieces(std::make_move_iterator(results.begin() + static_cast<ptrdiff_t>(next_piece)),
                                std::make_move_iterator(results.begin() +
                                                        static_cast<ptrdiff_t>(next_piece + part_count)));
    next_piece += part_count;
    KernelResult<CellRef> stacked = concat_columns(std::move(pieces));
    if (!stacked.ok()) return std::move(stacked).error();
    out.columns.push_back(std::move(stacked).value());
  }
  return out;
}

}  // namespace tarvik
