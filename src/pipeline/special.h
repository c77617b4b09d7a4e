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
//
// The per-key count takes a group-by of a left join's one left key counting a column of the right
// input: it counts the right rows per key (in one array, in per-task histograms merged on the pool,
// or in a hash map), gives each left row its key's count and sums those per key, never joining.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "io/native.h"
#include "kernels/gather.h"
#include "pipeline/driver.h"
#include "pipeline/query_ctx.h"
#include "pipeline/sinks/topk.h"
#include "pool.h"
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

// --- The per-key count over a one-key left join -------------------------------------------------------

// The hidden column that carries, for every left row, how many right rows its key matches.
inline constexpr std::string_view MATCH_COUNT_COLUMN = "__match_count";
// Key ranges below this count in one array of 64-bit totals; wider ones in a hash map.
inline constexpr uint64_t DENSE_COUNT_SPAN = 0x4000000;
// The widest key range counted in parallel, and the fewest right rows worth it.
inline constexpr uint64_t PARALLEL_COUNT_SPAN = 0x3FFFFF;
inline constexpr uint64_t PARALLEL_COUNT_ROWS = 0x200000;
// Entries of the totals one merge task adds up at a time.
inline constexpr uint64_t KEY_HISTOGRAM_CHUNK = 65'536;

// How the right keys are counted: private 32-bit histograms per task merged into 64-bit totals, one
// array of totals on the calling thread, or a hash map.
enum class KeyCountRoad : uint8_t { ParallelDense, SerialDense, Hashed };

struct KeyCountChoice {
  KeyCountRoad road = KeyCountRoad::Hashed;
  uint64_t tasks = 1;  // count-phase tasks of the parallel road
};

// The road for right keys in [minimum, maximum] over `rows` rows: dense when the range is below
// DENSE_COUNT_SPAN and its 64-bit totals fit the budget, parallel when it is at most
// PARALLEL_COUNT_SPAN over at least PARALLEL_COUNT_ROWS rows and two or more tasks are possible.
// The tasks are capped by the workers, the pool's threads and the histograms the budget holds beside
// the totals; fewer than two fall back to the serial array. No valid key (minimum above maximum) is
// hashed: nothing to count.
KeyCountChoice choose_key_count(int64_t minimum, int64_t maximum, uint64_t rows, uint64_t workers, uint64_t budget,
                                uint64_t pool_threads);

// Counts per integer key in one open-addressing table (linear probing over a power-of-two
// capacity, at most half full). A slot whose count is 0 is empty: every stored key has counted once.
class KeyCountMap {
 public:
  void add(int64_t key);
  // The count of the key; 0 for a key never added.
  uint64_t count(int64_t key) const;
  uint64_t size() const { return size_; }

 private:
  uint64_t slot_of(int64_t key) const;
  void grow();

  std::vector<int64_t> keys_;
  std::vector<uint64_t> counts_;
  uint64_t size_ = 0;
};

// The per-key counts of the right rows whose key and counted value are both valid.
struct KeyCounts {
  KeyCountRoad road = KeyCountRoad::Hashed;
  int64_t minimum = 0;
  std::vector<uint64_t> dense;  // entry k counts key minimum + k
  KeyCountMap hashed;
};

// Counts the rows on the chosen road; `value_validity` empty means every counted value is valid.
// A histogram or array that cannot be allocated falls back to the serial array, then to the map.
KeyCounts count_right_keys(const FlatIntsRange& keys, std::span<const uint8_t> value_validity,
                           KeyCountChoice choice);

// For each left row, the count of its key: 0 for a null key and for a key that no right row has.
std::vector<int64_t> count_keys_per_row(const KeyCounts& counts, std::span<const int64_t> keys,
                                        std::span<const uint8_t> validity);

// The shape's answer: none when it declines (see the shape's recognition in special.cc), else the
// output of the group-by over the left key and the per-row counts, or the error of a step.
std::optional<Result<DriverOutput>> run_left_join_count(const PhysicalPlan& plan, QueryContext& context);

// How often the shape answered in this process and on which road it counted last.
struct LeftJoinCountCounters {
  uint64_t runs = 0;
  KeyCountRoad road = KeyCountRoad::Hashed;
};
LeftJoinCountCounters left_join_count_counters() noexcept;

// --- Key-count histogram tasks ------------------------------------------------------------------------

// One count-phase task's result slot.
struct KeyHistogramSlot {
  std::mutex lock;
  std::vector<uint32_t> counts;
};

// Shared, read-only inputs of the count phase but for the slots, each written by its own task.
struct KeyHistogramCount {
  std::span<const int64_t> keys;
  std::span<const uint8_t> key_validity;
  std::span<const uint8_t> value_validity;  // empty: every value counts
  int64_t minimum = 0;
  uint64_t buckets = 0;                     // maximum - minimum + 1
  std::vector<MorselRun> runs;              // rows [start, end) of each task
  std::vector<KeyHistogramSlot> slots;      // one per run
};

// Counts the rows of run `task` into a private histogram and stores it in slot `task`. A counted
// key outside [minimum, minimum + buckets) stops.
void count_key_histogram_task(KeyHistogramCount& count, uint64_t task);

// The merge phase: tasks claim chunks of KEY_HISTOGRAM_CHUNK totals and add every histogram's counts
// of the chunk; chunks are disjoint, so the totals need no lock.
struct KeyHistogramMerge {
  std::atomic<uint64_t> chunk_counter{0};
  uint64_t chunk_count = 0;  // ceil(buckets / KEY_HISTOGRAM_CHUNK)
  uint64_t buckets = 0;
  std::span<const KeyHistogramSlot> histograms;  // in task order
  uint64_t* totals = nullptr;                   // buckets entries, zero before the phase
};
void merge_key_histograms_task(KeyHistogramMerge& merge, uint64_t task);

}  // namespace tarvik
