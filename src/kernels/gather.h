// Gathering join output. A hash join ends with row references into its two inputs (plain left row
// ids, optional right row ids); this module flattens each input column once into a GatherSource,
// picks the referenced rows out of it in 2048-row blocks, and spreads both steps over scoped
// threads for the whole output (gather_columns_parallel). The join drivers and their per-range
// output tasks call it; the pipeline driver calls flatten_int_column_parallel too.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "alloc.h"
#include "blockpool.h"
#include "blocks.h"
#include "builder.h"
#include "error.h"
#include "kernels/take.h"
#include "strviews.h"

namespace tarvik {

// --- Row references --------------------------------------------------------------------------------

// to[i] = from[picked[i] - base] for i in [0, count), `base` taken off in wrapping arithmetic. The
// three never overlap; said so, the compiler loads two lanes into one register and stores them
// together, which doubles the rate of the copy over the one lane at a time it falls back to when
// `to` might be `from`.
template <class Lane>
void copy_picked(Lane* __restrict to, const Lane* __restrict from, const uint32_t* __restrict picked, uint64_t count,
                 uint64_t base) noexcept {
  for (uint64_t i = 0; i < count; ++i) to[i] = from[picked[i] - base];
}

// What one gather picks, in output order: plain row ids, optional ones whose absent entries give
// null lanes, or compact 32-bit ones where GATHER_ABSENT_ROW is an absent entry.
enum class RowRefMode : uint8_t { Plain = 0, Optional = 1, Compact = 2 };

// The absent entry of compact references; no row of a compact list is this row.
inline constexpr uint32_t GATHER_ABSENT_ROW = UINT32_MAX;

struct RowRefs {
  RowRefMode mode = RowRefMode::Plain;
  std::span<const uint64_t> plain;     // Plain
  std::span<const OptRowId> optional;  // Optional
  std::span<const uint32_t> compact;   // Compact

  static RowRefs of_plain(std::span<const uint64_t> rows) { return RowRefs{RowRefMode::Plain, rows, {}, {}}; }
  static RowRefs of_optional(std::span<const OptRowId> entries) {
    return RowRefs{RowRefMode::Optional, {}, entries, {}};
  }
  static RowRefs of_compact(std::span<const uint32_t> rows) { return RowRefs{RowRefMode::Compact, {}, {}, rows}; }
  uint64_t count() const noexcept {
    switch (mode) {
      case RowRefMode::Plain: return plain.size();
      case RowRefMode::Optional: return optional.size();
      case RowRefMode::Compact: return compact.size();
    }
    return 0;
  }
};

// --- Gather sources ----------------------------------------------------------------------------------

// Int-like values whose valid span is too wide for 32-bit offsets, or that have no valid value.
struct GatherInts {
  BlockVector<int64_t> values;
  BlockVector<uint8_t> validity;  // 1 valid, 0 null
  bool all_valid = true;
  Kind kind = Kind::Int;
};
// Int-like values as 32-bit offsets from the smallest valid value (0 for a null row).
struct GatherOffsetInts {
  BlockVector<uint32_t> offsets;
  BlockVector<uint8_t> validity;
  int64_t base = 0;
  bool all_valid = true;
  Kind kind = Kind::Int;
};
struct GatherFloats {
  BlockVector<double> values;
  BlockVector<uint8_t> validity;
  bool all_valid = true;
};
struct GatherBools {
  BlockVector<uint8_t> values;  // 0 or 1
  BlockVector<uint8_t> validity;
};
// Codes into one dictionary (a Str column whose row c is the string of code c).
struct GatherDictCodes {
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> validity;
  CellRef dictionary;
  bool all_valid = false;  // set when no row is null
};
// Strings of at most 8 bytes as packed words.
struct GatherShortStrs {
  BlockVector<uint64_t> words;
  BlockVector<uint8_t> validity;
  bool all_valid = false;  // set when no row is null
};
// Any other strings, as views over buffers the source keeps alive.
struct GatherViewStrs {
  StrViews views;
  bool all_valid = false;  // set when no row is null
};

// One column flattened so that any row is read in constant time. Read-only once built, so any
// number of threads may gather from it at once.
using GatherSource = std::variant<GatherInts, GatherOffsetInts, GatherFloats, GatherBools, GatherDictCodes,
                                  GatherShortStrs, GatherViewStrs>;

// The kind of the cells a gather from the source produces.
Kind gather_source_kind(const GatherSource& source);
// The rows the source holds.
uint64_t gather_source_rows(const GatherSource& source);

// The blocks of the referenced rows: ceil(count / BLOCK_LANES) cells, all but the last of
// BLOCK_LANES lanes, each in the smallest encoding its values allow (Constant, Sequence or Plain
// integers, For cells straight from offsets, GlobalDict over the source's dictionary, Sym8, the
// string encoders). A present row id past the source stops: callers check their references first.
BlockVector<CellRef> gather_column_by_refs(const GatherSource& source, const RowRefs& refs);

// The column's own blocks of rows [start, end), each with one more reference, when the range starts
// and ends on full-block boundaries (a Directory whose children but the last hold BLOCK_LANES lanes,
// or a whole leaf of at most BLOCK_LANES lanes); nothing otherwise. No lane is read.
// `standard`, when given, is directory_is_standard of the column (kernels/align), which a caller
// cutting many pieces of one column finds once.
std::optional<BlockVector<CellRef>> slice_aligned_blocks(const Cell* column, uint64_t start, uint64_t end,
                                                         std::optional<bool> standard = std::nullopt);

// --- Preparation -------------------------------------------------------------------------------------

// Int-like values flattened with their valid range. With no valid row minimum is INT64_MAX and
// maximum INT64_MIN.
struct FlatIntsRange {
  BlockVector<int64_t> values;    // a null row's value is unspecified
  BlockVector<uint8_t> validity;  // 1 valid, 0 null
  int64_t minimum = INT64_MAX;
  int64_t maximum = INT64_MIN;
  bool all_valid = true;
};

// Columns of at least this many rows are flattened by several pool tasks.
inline constexpr uint64_t FLATTEN_INT_PARALLEL_MIN_ROWS = 1'048'576;
// How many pool tasks flatten a column of `rows` rows split into `blocks` with `workers` workers:
// 0 when a constant of another lane type or a sequence piece sends it through one pass on the
// calling thread, else 1 below FLATTEN_INT_PARALLEL_MIN_ROWS or two workers, else
// min(blocks, workers).
uint64_t flatten_int_task_count(const BlockPieces& blocks, uint64_t rows, uint64_t workers);

// An Int, Date, Timestamp or Time column flattened with its valid range; large columns of plain
// leaves are split by whole blocks over pool tasks that write disjoint rows of one buffer.
FlatIntsRange flatten_int_column_parallel(const Cell* column);

// Offsets fit 32 bits up to this span of valid values (2^32 - 2).
inline constexpr uint64_t GATHER_OFFSET_SPAN_MAX = 4'294'967'294;

// A run of Int-like values made into `out`'s offsets: out.validity holds the run's validity (1
// valid, 0 null) and out.kind its kind; base, all_valid and offsets are set from the valid values,
// the offset list keeping its room from run to run. False, leaving those as they were, when the
// valid values span more than 32-bit offsets hold or no value is valid.
bool offset_ints_of_run(std::span<const int64_t> values, GatherOffsetInts& out);

// Null-free string columns of at least this many rows are interned on scoped threads.
inline constexpr uint64_t INTERN_PARALLEL_MIN_ROWS = 65'536;
// Stop text of a string row that interning cannot code.
inline constexpr const char* DICTABLE_NO_NULLS = "dictable columns have no nulls";

// Rows [start, end) of a column.
struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

// The blocks of a column that hold rows [start, end) (start < end <= lanes), shared: the column
// itself when it is not a Directory, else a Directory over the children from the one holding
// `start` to the one holding end - 1, found in `starts` (column_block_starts of the column,
// kernels/align).
// `first` becomes the column row of the result's row 0.
CellRef column_blocks_covering(const Cell* column, std::span<const uint64_t> starts, RowRange rows, uint64_t& first);

// A gather source over a few blocks of a column, built by one thread for one range of output:
// prepare_gather_source's forms, except that strings without a dictionary of their own stay views.
GatherSource prepare_local_gather_source(const Cell* column);

// Rows of a string column read to judge whether its strings repeat.
inline constexpr uint64_t INTERN_SAMPLE_ROWS = 65'536;
// Sampled rows per distinct string at which a dictionary pays for its interning: below it a join's
// text goes out as views, and the dictionary's per-row hashing would cost more than it saves.
inline constexpr uint64_t INTERN_ROWS_PER_STRING = 8;
// Whether the strings of the views repeat enough for a dictionary to pay: at most one distinct
// string per `rows_per_string` (INTERN_ROWS_PER_STRING for a join's output) of up to
// INTERN_SAMPLE_ROWS rows spread evenly over the column (null rows and long views without bytes count
// as rows but add no string); the sample stops at the first string past that. False without rows.
bool views_repeat(const StrViews& views, uint64_t rows_per_string);

// The column (kind Bool, Int, Float, Str, Date, Timestamp or Time) flattened for gathering:
// integers narrowed to offsets when their span allows, strings as codes of a shared or merged
// dictionary, as short-string words, as codes of a newly interned dictionary when they hold no
// null and repeat (views_repeat), else as views. A Table column stops.
GatherSource prepare_gather_source(const Cell* column);


// The distinct strings of a run in order of first appearance and one local code per row of the run.
// The strings are copied back to back, so that the lookups of a run stay within a small area instead
// of reaching into the whole column's bytes.
struct StrRunDict {
  BlockVector<char> bytes;
  BlockVector<uint64_t> ends;  // where local code c's string ends in bytes
  BlockVector<uint32_t> tags;  // local code c's StrCodeTable tag
  BlockVector<uint32_t> codes;

  uint64_t distinct() const noexcept { return ends.size(); }
  std::string_view text(uint64_t code) const noexcept {
    const uint64_t start = code == 0 ? 0 : ends[code - 1];
    return std::string_view(bytes.data() + start, ends[code] - start);
  }
};

// One run's local codes and the table that maps them to global codes.
struct RunRemap {
  BlockVector<uint32_t> codes;
  std::span<const uint32_t> remap;
};

// Interns rows [start, end) of null-free views. A null row or a long view without bytes stops with
// DICTABLE_NO_NULLS.
StrRunDict intern_str_run_task(const StrViews& views, RowRange run);
// Gives the runs' distinct strings global codes as one visit in run and local-code order would:
// each string seen for the first time takes the next code and is pushed to `builder`. One
// remapping table per run: the global code of each local code. The strings are split by tag over
// up to `workers` scoped threads, each finding the first appearances within its share; the codes
// and the dictionary are the same for every worker count.
BlockVector<BlockVector<uint32_t>> merge_run_dicts(std::span<const StrRunDict> runs, StrBuilder& builder,
                                                   uint64_t workers);
// codes[i] replaced by remap[codes[i]]; a code past the table stops.
BlockVector<uint32_t> remap_run_codes_task(BlockVector<uint32_t> codes, std::span<const uint32_t> remap);

// A null-free string column's rows coded in order of first appearance, with the dictionary of those
// strings (row c holds code c's string). The same answer whether it runs on one thread or several.
struct InternedStrs {
  BlockVector<uint32_t> codes;
  CellRef dictionary;
};
InternedStrs intern_str_views(const StrViews& views, uint64_t workers);

// A gather source that the output tasks of a join build on first use and then share. The first
// caller builds it while later callers wait; an initialiser that throws leaves it empty, so a later
// caller tries again.
class GatherSourceOnce {
 public:
  const GatherSource& get(const Cell* column);
  // The source when it is ready or this call builds it; none, at once, while another caller is
  // building it.
  const GatherSource* try_get(const Cell* column);
  bool ready() const noexcept { return ready_.load(std::memory_order_acquire); }

 private:
  // Builds the source unless it is there; the caller holds the lock.
  void build_locked(const Cell* column);

  std::mutex lock_;
  std::atomic<bool> ready_{false};
  std::optional<GatherSource> source_;
};

// --- Parallel gather of join output -----------------------------------------------------------------

// Which reference list an output column follows.
enum class GatherSide : uint8_t { Left = 0, Right = 1 };

// One requested output column: its side and its source column.
struct GatherColumnSpec {
  GatherSide side = GatherSide::Left;
  CellRef column;
};

// The row references of a whole join output: plain left row ids and optional right ones.
struct JoinRowRefs {
  std::span<const uint64_t> left;
  std::span<const OptRowId> right;
};

struct PreparedColumn {
  GatherSource source;
  GatherSide side = GatherSide::Left;
};

// The column's source, once every reference of its side is checked against its lane count: a
// Table column is Type, a left row id or a present right row id at or past the end is Shape.
KernelResult<PreparedColumn> prepare_gather_column(const JoinRowRefs& refs, const Cell* column, GatherSide side);

// Output rows per range of the parallel gather: 32 full blocks.
inline constexpr uint64_t GATHER_RANGE_ROWS = 65'536;

// The chunk lists of rows [start, end) of every prepared column, in column order.
BlockVector<BlockVector<CellRef>> gather_chunk_task(std::span<const PreparedColumn> columns, const JoinRowRefs& refs,
                                                    RowRange range);

// The output columns of a join, one per spec in order: left columns take the rows of the left row
// ids, right columns those of the right references (absent ones null). Left columns whose rows come
// out unchanged (ids 0..n-1 over n lanes) are shared as they are; everything else is flattened once
// per column and gathered by 65,536-row ranges on up to `workers` scoped threads, into 2048-lane
// blocks, the same cells for every worker count. Type for a Table column, Shape for a reference
// past its column; no output row gives an empty cell per column.
KernelResult<BlockVector<CellRef>> gather_columns_parallel(std::span<const GatherColumnSpec> columns,
                                                           std::span<const uint64_t> left,
                                                           std::span<const OptRowId> right, uint64_t workers);

}  // namespace tarvik
