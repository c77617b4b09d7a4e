// The vectorised group-by sink: every task of a group-by run folds its batches into its own
// vectorised group table (keys translated column by column, the whole batch probed at once, one
// kernel call per aggregate), and the finish step merges the tables partition by partition on
// scoped threads. Also the per-key cache of dictionary entry hashes that the key translation uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "exec/phys.h"
#include "exec/vectable.h"
#include "pipeline/query_ctx.h"
#include "pipeline/resident_text.h"
#include "pipeline/sinks/group_sorted.h"
#include "pipeline/source/source.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"
#include "runtime.h"

namespace tarvik {

struct OpCounters;

// --- Dictionary entry hashes ---------------------------------------------------------------------

// A dictionary's entry terms (key word xor KEY_WORD_MIX, one per entry) and, when every entry is at
// most 8 bytes without a zero byte, its 8-byte words. Read-only once made, and shared by the tasks
// that key by the dictionary.
struct DictHashTerms {
  BlockVector<uint64_t> hashes;
  std::optional<BlockVector<uint64_t>> words;
  bool entries_valid = false;  // no entry of the views is null
};

// One dictionary's terms in a key column's cache. The reference keeps the dictionary's address
// unique while the entry exists.
struct DictHashEntry {
  std::shared_ptr<const DictHashTerms> terms;
  CellRef dictionary;
  const Cell* identity = nullptr;
};

inline constexpr size_t DICT_HASH_CACHE_ENTRIES = 8;
// Column-wide dictionaries of at most this many entries have their terms shared by every task and
// query that keys by them (DICT_HASH_CACHE_ENTRIES of them, the most recently used, for as long as
// something besides the share holds them); larger ones, and a block's own, are hashed by each key
// column's cache alone.
inline constexpr uint64_t SHARED_DICT_TERMS_MAX_ENTRIES = uint64_t{1} << 20;

// One key column's most recently used dictionaries, least recently used first.
struct DictHashCache {
  BlockVector<DictHashEntry> entries;
};

// The position in the cache of the entry for `dictionary` (whose entries are `views`), computed on
// a miss, or for a column-wide dictionary (`column_wide`) taken from the shared terms; the entry
// becomes the most recently used, and a miss with the cache full drops the least recently used one.
uint64_t dict_hashes_cached(DictHashCache& cache, Cell* dictionary, const StrViews& views, bool column_wide);
// How many entry lists this thread has computed (for tests).
uint64_t dict_hash_computations() noexcept;

// --- Typed aggregate inputs ----------------------------------------------------------------------

// The input vector of an aggregate as the typed input of its kernel kind (0 Count, 9 and 13 text,
// 12 bool, every other kind numeric): one choice by family and lane form, borrowing the vector's
// lanes (valid while the vector lives); nothing is copied. Count over text counts neither null views
// nor rows coded to a null dictionary entry. A form the kernel's family does not take stops.
AggInput agg_input(const Vector& vector, uint8_t kernel_kind);

// --- The sink ------------------------------------------------------------------------------------

// The plan of one run, read by every task and never changed.
struct GroupVecPlan {
  std::optional<DenseBounds> dense_bounds;  // a single numeric key's value range, for direct addressing
  std::vector<Program> keys;                // in key order
  std::vector<AggSpec> aggs;                // in output order
  std::vector<AggKernel> kernels;           // one per aggregate
  std::vector<Kind> key_kinds;
  std::vector<Kind> agg_kinds;
  OpCounters* op_counters = nullptr;
  // Non-zero when the tables stand in for the partition strategy's scattered rows: they stay in
  // hashed mode and are always merged into exactly this many partitions, so that the groups come
  // out in the partition strategy's order.
  uint64_t merge_partitions = 0;
  // Batch columns read as codes of their interned resident column, by batch position.
  std::vector<ResidentColumnCodes> resident_codes;
};

// The plan of keys of `key_kinds` and aggregates with these kernels (one per aggregate, in order);
// the bounds are kept only for a single non-text key.
GroupVecPlan make_group_vec_plan(std::vector<Program> keys, std::vector<AggSpec> aggs, std::vector<Kind> key_kinds,
                                 std::vector<AggKernel> kernels, std::optional<DenseBounds> dense_bounds,
                                 OpCounters& counters);

// Per key column, kept across batches.
struct KeyResolver {
  DictHashCache hashes;
  BlockVector<uint64_t> words;  // scratch of the column's translated lanes
  BlockVector<StrView> views;
  BlockVector<uint8_t> valid;
  // The dictionary vector of this batch whose entries were last checked for nulls, and the answer.
  const Vector* checked_dictionary = nullptr;
  bool dictionary_valid = false;
};

// Rows [start, start + rows) of one key column of a batch as the vectorised table reads them: words
// for value keys; views, 8-byte words or codes of a shared dictionary (with its entry hashes) for
// text keys. The input borrows the vector and the resolver's scratch, and is valid while both are
// unchanged. A vector whose words are read from a Sym8 cell is translated from row 0 only.
KeyInput translate_key_vector(const Vector& vector, uint64_t start, uint64_t rows, KeyResolver& resolver);
// Whether translate_key_vector takes the vector from any row: not when its words are a Sym8 cell's.
bool key_vector_sliceable(const Vector& vector) noexcept;
// Forgets what the resolvers learnt of the previous batch's dictionaries.
void reset_key_resolvers(BlockVector<KeyResolver>& resolvers) noexcept;

// A batch's key columns evaluated and translated, in key order; the inputs borrow the vectors and
// the resolvers' scratch.
struct TranslatedKeys {
  std::vector<VectorRef> vectors;
  BlockVector<KeyInput> inputs;
};
// Applies any selection the batch still carries, evaluates the key programs over its rows and
// translates each column with its resolver (one per key, added as needed); the first error.
Result<TranslatedKeys> translate_batch_keys(std::span<const Program> keys, Batch& batch, OpCounters& counters,
                                            BlockVector<KeyResolver>& resolvers);

// A push translates, hashes and probes its batch this many rows at a time, checking the table's
// charge after each slice, so that its scratch stays small and the table cannot grow by a whole
// batch of groups past the budget.
inline constexpr uint64_t GROUP_VEC_SLICE_ROWS = uint64_t{1} << 16;

// How a run's tables grow against the rows its source will yield, for a source that can be read
// again (a file) and whose groups nothing estimated before the run. Once the tables hold a
// sixteenth of `budget` together, their growth over the rows pushed since the last look projects
// them to the end of the input: the tables' state, and the bytes their groups take in use, which
// the merge holds once more beside them. A projection of the two past the budget marks the run
// outgrown and stops it with the memory error, so that the caller can read the input again on a
// route that spills. Shared by the run's tasks; `look` serialises the projection.
struct WatchedBytes {
  uint64_t state = 0;  // vec_table_state_bytes
  uint64_t used = 0;   // the groups' bytes in use
};
struct CompactGrowthWatch {
  uint64_t source_rows = 0;
  uint64_t budget = 0;
  std::atomic<uint64_t> rows{0};  // pushed so far, by every task
  std::atomic<uint64_t> state{0};  // the tasks' tables together
  std::atomic<uint64_t> used{0};
  std::atomic<bool> outgrown{false};
  std::mutex look;
  uint64_t looked_rows = 0;  // at the last look, under `look`
  WatchedBytes looked;
};

// The share of its previous batch's pace (bytes in use gained per row) that a task's batch must
// keep for the run's growth to be carried to the input's end: a table whose growth slows down is
// filling up with the keys there are, however steep its first batches.
inline constexpr double COMPACT_WATCH_STEADY_PACE = 0.75;

// Counts a pushed batch of `rows` rows and the change of its task's table from `before` to
// `after`; false when the projection marks the run outgrown, which only a `steady` batch does.
bool watch_compact_growth(CompactGrowthWatch& watch, uint64_t rows, WatchedBytes before, WatchedBytes after,
                          bool steady);

// One task's state.
struct GroupVecState {
  VecTable table;
  BlockVector<uint64_t> row_hashes;   // one slice's
  BlockVector<uint32_t> slice_ids;    // one slice's
  BlockVector<uint32_t> group_ids;    // the batch's
  BlockVector<KeyResolver> resolvers;
  AggInputProgram inputs;
  // Whether a batch's columns are decoded for this run alone (a file's rows, not a resident
  // frame's): their bytes are charged while the batch is pushed, from the last batch's bytes per
  // row before it is decoded, and `decoding` counts the run's batches charged so.
  bool charge_batches = false;
  std::shared_ptr<std::atomic<uint64_t>> decoding;
  uint64_t batch_row_bytes = 0;
  const QueryContext* context = nullptr;  // the run's, for its cancel flag while a task waits
  // The table's bytes (vec_table_state_bytes) and the scratch, charged as they grow, and while a
  // batch is pushed the batch's decoded bytes.
  StateCharge charge;
  // The run's watch, when it has one, and this table's bytes as last counted in it.
  CompactGrowthWatch* watch = nullptr;
  WatchedBytes watched;
  double watched_pace = 0.0;  // bytes in use gained per row by the last batch
};

// The bytes a batch's vectors hold in their own buffers (lanes, codes, validity and the
// dictionaries they own), each vector counted once.
uint64_t batch_vector_bytes(std::span<const VectorRef> vectors);

// The bytes a key store holds resident: its keys and validity bytes, to the huge page a large
// array's last key touches, its untouched room left out.
uint64_t vec_key_store_bytes(const VecKeyStore& store) noexcept;
// The bytes of a table's state: its slot index, stored hashes and keys, aggregate states, kept
// strings and the values its medians and quantiles log.
uint64_t vec_table_state_bytes(VecTable& table) noexcept;

GroupVecState vectable_new_from_plan(const GroupVecPlan& plan);

// Folds a batch into the task's table. An evaluation error is returned unchanged; the memory error
// when the table's charge passes the budget.
Result<void> group_vec_sink_push(const GroupVecPlan& plan, GroupVecState& state, Batch batch);

// The distinct groups of several tables together, estimated from the groups whose hashes fall in a
// fixed sample of at most one in 2^MERGED_SAMPLE_BITS (every group while the tables hold fewer than
// 2^MERGED_SAMPLE_MIN_SHIFT together), and kept between the largest table's groups and the sum of
// all. One table answers its own count. The tables are read one per thread on up to `workers`.
inline constexpr uint64_t MERGED_SAMPLE_BITS = 6;
inline constexpr uint64_t MERGED_SAMPLE_MIN_SHIFT = 12;
uint64_t vec_merged_group_estimate(std::span<const VecTable> tables, uint64_t workers = 1);

// The partition count of the merge of tables holding `groups` groups in total (a group counted
// once per table) on `workers` workers: one partition per about 32,768 groups, at least one per
// worker and at most 256.
uint64_t vec_merge_partitions(uint64_t groups, uint64_t workers);

// Merges the tasks' tables (in task order) and returns the key columns, then one column per
// aggregate. One table is emitted as it stands (unless the plan fixes the merge's partitions);
// several have their median and quantile values grouped and are merged partition by partition on
// at most `workers` threads (and no more than the cores), partitions in ascending order. The tasks' charges are held until the columns are made.
Result<std::vector<CellRef>> group_vec_sink_finish(const QueryContext& context, const GroupVecPlan& plan,
                                                   BlockVector<GroupVecState> states, uint64_t workers);

// --- Wide dense ranges ---------------------------------------------------------------------------
//
// Over a wide dense range every task's table would be addressed at random across the whole range,
// and the tasks' copies of it outgrow the shared cache. Such a range is cut into slices of
// 2^DENSE_SLICE_SHIFT key values: each task buffers its rows' key offsets and aggregate inputs
// slice by slice and aggregates one slice at a time into that slice's own small table, whose slot
// index and states stay in cache. The finish takes each slice of every task, in task order, into
// one table per slice on scoped threads; slices hold disjoint keys, so nothing else is merged.

inline constexpr uint64_t DENSE_SLICE_SHIFT = 16;  // 65,536 key values: 256 KiB of slots
inline constexpr uint64_t DENSE_SLICED_MIN_SPAN = uint64_t{1} << 17;
// A task aggregates its buffered rows into its slice tables once it holds this many.
inline constexpr uint64_t DENSE_SLICE_BUFFER_ROWS = uint64_t{1} << 21;

// How many rows a task buffers before aggregating them (for tests; 0 restores the default), returning
// the count it replaces; and how many runs have sliced their range so far in the process.
uint64_t set_dense_slice_buffer_rows(uint64_t rows) noexcept;
uint64_t dense_slice_runs() noexcept;

// Whether the plan's run slices its dense range: one integer-like key whose bounds span at least
// DENSE_SLICED_MIN_SPAN values, and only counts, sums, means, deviations, variances and numeric
// minima and maxima (each over one input).
bool dense_range_sliced(const GroupVecPlan& plan);

// The buffered rows of one aggregate input in one slice: the values (integers or floats, none for
// an input only counted) and validity bytes, empty while every row is valid.
struct DenseSliceInput {
  BlockVector<int64_t> ints;
  BlockVector<double> floats;
  BlockVector<uint8_t> valid;
};

// One slice of one task: the rows buffered since its last aggregation, and its table once it has
// aggregated. The last slice of a task takes null keys and keys outside the bounds as whole words.
struct DenseSlice {
  BlockVector<uint32_t> offsets;  // key value - the bounds' minimum, one per row (the rest's unused)
  BlockVector<uint64_t> words;    // the last slice's keys
  BlockVector<uint8_t> key_valid;
  BlockVector<DenseSliceInput> inputs;  // one per distinct aggregate input
  std::optional<VecTable> table;
};

// One task's state of the sliced run.
struct GroupDenseSliceState {
  BlockVector<DenseSlice> slices;  // one per slice of the range, then the rest
  uint64_t buffered = 0;           // rows buffered since the last aggregation
  uint64_t buffer_rows = DENSE_SLICE_BUFFER_ROWS;
  BlockVector<KeyResolver> resolvers;
  AggInputProgram inputs;
  BlockVector<uint64_t> input_of;  // per aggregate, its distinct input
  BlockVector<uint8_t> input_form;  // per distinct input: 0 counted only, 1 integers, 2 floats
  // Scratch of one push.
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> valid;
  BlockVector<uint32_t> slice_of;
  BlockVector<uint64_t> before;
  BlockVector<uint8_t> lane_valid;
  BlockVector<uint32_t> ids;
};

GroupDenseSliceState group_dense_slice_new(const GroupVecPlan& plan);
// Buffers a batch's rows by slice; aggregates every slice into its table when the buffer is full.
// An evaluation error is returned unchanged.
Result<void> group_dense_slice_push(const GroupVecPlan& plan, GroupDenseSliceState& state, Batch batch);
// Slice by slice on at most `workers` threads (and no more than the cores): every task's table and
// buffered rows of the slice, in task order, into one table; the key columns, then one column per
// aggregate, slices in ascending order.
Result<std::vector<CellRef>> group_dense_slice_finish(const QueryContext& context, const GroupVecPlan& plan,
                                                      BlockVector<GroupDenseSliceState> states, uint64_t workers);

// The pool run of the sink: each task reads one contiguous run of morsels in order. A wide dense
// range runs sliced when several workers run (one worker keeps its groups in order of appearance).
// `watch`, when given, follows the unsliced run's tables.
Result<std::vector<CellRef>> run_pipeline_group_dense(Source& source, StepContext& step_context,
                                                      QueryContext& context, uint64_t workers,
                                                      const GroupVecPlan& plan, CompactGrowthWatch* watch = nullptr);

}  // namespace tarvik
