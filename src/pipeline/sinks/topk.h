// Top-k: a sort with a short row limit (offset + length at most a few hundred rows) answered without
// sorting its whole input. The streamed form is a sink: each worker keeps, in its own TopKState, the
// best rows it has seen (a bounded max-heap of candidates) and the data to output them later, and
// the finish merges the states on the caller's thread, cuts the window and gathers only the
// winners. The eager form, top_k_rows, selects the window of a table already in memory. The
// pipeline driver chooses either when a sort is followed by a short slice.
//
// Sections follow the data: the query's description and the per-worker state, the candidate
// order, the push, the finish, and the eager form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "column_ref.h"
#include "error.h"
#include "exec/sort/compare.h"
#include "pipeline/query_ctx.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"
#include "plan/plan.h"

namespace tarvik {

// --- The query and the per-worker state ----------------------------------------------------------

// Rows: the result is the winning rows. RowIds: one Int column of ids morsel * stride + row, by
// which the driver addresses the rows of a resident table.
enum class TopKMode : uint8_t { Rows = 0, RowIds = 1 };

// Built once per query by the driver; read-only and shared by every worker and the finish.
struct TopKSpec {
  TopKMode mode = TopKMode::Rows;
  uint64_t stride = 0;                 // RowIds only
  std::vector<Kind> kinds;             // one per batch column: the output kinds in Rows mode
  std::vector<uint64_t> key_columns;   // per sort key, its column among the batch's
  std::vector<uint8_t> descending;     // per sort key, 0 or 1
  uint64_t keep = 0;                   // offset + length, saturating: the most candidates per worker
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t stage = 0;
  uint64_t stages = 1;
};

// One key value, owned. Null is below every value.
struct TopKNull {
  bool operator==(const TopKNull&) const = default;
};
using TopKValue = std::variant<TopKNull, int64_t, double, bool, std::string>;

// A row that may be among the winners: its key values, its morsel and its row within the morsel's
// batch (the selection entry when the batch had a selection).
struct TopKCandidate {
  std::vector<TopKValue> keys;
  uint64_t morsel = 0;
  uint32_t row = 0;
};

// A kept column of one morsel: the candidate rows already gathered from an in-flight vector, or a
// handle that gathers rows of the stored column at the finish.
struct GatheredColumn {
  BlockVector<uint32_t> rows;  // ascending
  CellRef column;              // exactly those rows, in that order
};
using RetainedColumn = std::variant<GatheredColumn, std::unique_ptr<GatherHandle>>;

struct RetainedMorsel {
  std::vector<RetainedColumn> columns;  // one per batch column
  uint64_t live = 0;                    // heap entries of this morsel; the entry goes at 0
};

// One worker's state. Between pushes (Rows mode) every heap entry's morsel is retained, and every
// retained morsel's live count is its number of heap entries, at least 1.
struct TopKState {
  explicit TopKState(std::shared_ptr<const TopKSpec> shared_spec) : spec(std::move(shared_spec)) {}

  std::vector<TopKCandidate> heap;  // a max-heap: element 0 is the worst candidate kept
  std::shared_ptr<const TopKSpec> spec;
  std::unordered_map<uint64_t, RetainedMorsel> retained;
};

// --- The candidate order -----------------------------------------------------------------------------

// Keys in order (a descending flag reverses its key, nulls included), then the lower morsel, then
// the lower row: a total order, so rows with equal keys keep the source's order whatever the
// workers. Two non-null values of different variants stop.
Ordering compare_candidates(const TopKCandidate& a, const TopKCandidate& b, std::span<const uint8_t> descending);

// Lane i of a key vector as an owned value.
TopKValue lane_key_value(const Vector& vector, uint64_t lane);

// --- Push ---------------------------------------------------------------------------------------------

// Considers every (selected) row of the morsel's batch (consumed) against the worker's state and
// retains the data of the rows that end the push among the candidates. The error of turning a key
// column into a vector is returned before any row is considered.
Result<void> topk_sink_push(TopKState& state, uint64_t morsel, Batch batch);

// --- Finish -------------------------------------------------------------------------------------------

// Merges the states (consumed, in task order), sorts the candidates, cuts [offset, offset + length)
// and builds the output: in Rows mode one column per spec kind holding the winners in order, in
// RowIds mode one Int column of their ids. Cancelled when the flag is set before a morsel's gather.
Result<std::vector<CellRef>> topk_sink_finish(const TopKSpec& spec, std::vector<TopKState> states,
                                              QueryContext& ctx);

// --- Eager top-k ----------------------------------------------------------------------------------------

// Rows [offset, offset + length) of the table's stable sort by the keys, one output column per table
// column. None (declined, not an error) when a key names no column, or when there are keys and no
// column names; the error of a gather otherwise.
std::optional<Result<std::vector<CellRef>>> top_k_rows(std::span<const CellRef> columns,
                                                       std::span<const std::string> names,
                                                       std::span<const SortKey> keys, uint64_t offset,
                                                       uint64_t length);

}  // namespace tarvik
