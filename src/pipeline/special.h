// Special shapes: plans the pipeline driver answers by a road of their own before it cuts the
// stages into segments. Each shape declines (nothing of its work survives and the driver goes on),
// answers the plan's output or fails with the query's error.
//
// The top-k with late row fetch takes a scan of a resident table or a native table directory
// followed by a sort and a short slice: the top-k run reads only the columns that the predicates
// and the sort keys need, its sink answers the chosen rows' numbers, and the output columns are then
// fetched at those rows alone. The top-k settings (`TopKSpec`) of the driver's own top-k road are
// built here too, with the helpers that resolve names against a scan's fields and gather named
// columns at rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "io/native.h"
#include "pipeline/driver.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/topk.h"
#include "plan/plan.h"

namespace tarvik {

// A sort followed by a slice ending at most this many rows in runs on the top-k sink.
inline constexpr uint64_t FUSED_TOPK_MAX_ROWS = 256;

// --- The top-k settings -----------------------------------------------------------------------------

// The sink's description of a sort over columns of `kinds` named `names` followed by rows
// [offset, offset + length): each key's column is the first of its name, the limit the sum
// saturating. None when a key names no column. Rows mode; the late fetch asks for row ids.
std::optional<TopKSpec> build_topk_spec(std::vector<Kind> kinds, std::span<const std::string> names,
                                        std::span<const SortKey> keys, uint64_t offset, uint64_t length,
                                        uint64_t stage, uint64_t stages);

// --- The late row fetch -----------------------------------------------------------------------------

// The shape's answer for the plan: none when it declines (a row limit, another input than a
// resident table or a native directory without a slice of its own, other stages than one sort and
// one slice, a slice ending past FUSED_TOPK_MAX_ROWS rows, a sort key outside the projection, or
// fewer than two columns saved), else the output columns and names or the error of a step.
std::optional<Result<DriverOutput>> run_topk_late_fetch(const PhysicalPlan& plan, QueryContext& context,
                                                        uint64_t workers);

// The column numbers the col ops of each program read, each program's ascending and without
// repeats, the programs' lists one after the other (a number read by two programs comes twice).
std::vector<uint64_t> predicate_column_indices(std::span<const Program> programs);

// The names at the positions, in the positions' order. A position past the names stops.
std::vector<std::string> names_at_indices(std::span<const uint64_t> positions, std::span<const std::string> names);

// Copies of the programs whose col ops read, instead of column c, c's position in `kept` (sorted
// ascending). A column missing from `kept` stops.
std::vector<Program> remap_program_columns(std::span<const Program> programs, std::span<const uint64_t> kept);

// The fields' names, in order.
std::vector<std::string> schema_field_names(const Schema& fields);

// How often the late fetch ran in this process and how many columns its last narrowed source held
// (tests see which road a plan took and what the top-k run read).
struct LateFetchCounters {
  uint64_t runs = 0;
  uint64_t narrowed_columns = 0;
};
LateFetchCounters late_fetch_counters() noexcept;

// --- Scans as resident tables and columns by name -------------------------------------------------

// A resident table of the columns under the names (table building's error converted).
Result<CellRef> named_table(std::span<const std::string> names, std::vector<CellRef> columns);

// The scan's input as one resident table holding the named columns: a resident table is shared as
// it is (every column); a CSV file gives the named columns in file order, each once; a native
// directory's columns (cut to its slice), Parquet files' and a dataset's segments' come in the
// order of the names. Names are resolved against the source's fields ("type mismatch" for a
// missing one, and for a dataset segment that lacks one); callers select by name. Join-family
// sources stop: the driver runs them.
inline constexpr std::string_view JOIN_FAMILY_UNREACHABLE = "join-family sources materialize inside the engine";
Result<CellRef> materialize_scan_source(const PipelineSource& source, std::span<const std::string> names);

// One step of resolving requested names against fields: the name at `next` (which then advances)
// with the kind of the first field of that name; none at the end of the names, and none with
// "type mismatch" stored in `error` for a name no field has.
std::optional<WantedColumn> next_field_by_name(std::span<const std::string> names, size_t& next,
                                               const Schema& fields, std::optional<EngineError>& error);
// Every step of next_field_by_name collected: the fields in request order, or the error.
Result<std::vector<WantedColumn>> resolve_fields_by_name(std::span<const std::string> names, const Schema& fields);

// One step of gathering named columns of a table at rows: the column of the name at `next` (which
// then advances) taken at `rows`; none at the end, and none with the error stored for a name the
// table lacks ("type mismatch") or a failed take.
std::optional<CellRef> next_named_column_rows(std::span<const std::string> names, size_t& next, const Cell* table,
                                              std::span<const uint64_t> rows, std::optional<EngineError>& error);

}  // namespace tarvik
