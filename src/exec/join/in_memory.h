// The in-memory join driver: one whole hash join over two inputs held in memory. It resolves the
// key names, fixes the output columns and their names, and hands the join to a join routine:
// parallel inner and left joins without a row limit whose key columns can be read block by block
// go to the single-key join (one key pair) or the key-view join (more). Otherwise it picks the key
// form (64-bit key words when both sides have them, else wide key values made on the calling
// thread) for the serial join (small inner and left joins), the partitioned join (large ones), the
// row-limited join (large ones under a row limit), the dense key bitmap or the partitioned
// semi/anti join (semi and anti joins). The pairs or kept rows are then gathered into the output
// columns (the partitioned join makes its columns itself). The join operator calls it for joins
// that fit the memory budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/join/join_keys.h"
#include "exec/join/key_views.h"
#include "kernels/gather.h"
#include "keyhash.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"

namespace tarvik {


// 64-bit arithmetic that stops at the largest value instead of wrapping, for byte counts.
inline uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// A join runs in parallel from this many rows on both sides together, with two workers or more.
inline constexpr uint64_t JOIN_PARALLEL_MIN_ROWS = 65'536;

// The worker count of a parallel join and of its gathers, read once per join: the effective
// worker count, at most one per available core.
uint64_t parallel_join_workers();

// The output of a join: columns and their names, one name per column, in the same order.
struct JoinOutput {
  std::vector<CellRef> columns;
  std::vector<std::string> names;
};

// The columns and names of one join input.
struct JoinSide {
  std::span<const CellRef> columns;
  std::span<const std::string> names;

  // The lane count of the first column; 0 without columns.
  uint64_t rows() const noexcept { return columns.empty() ? 0 : columns.front()->lanes; }
};

// The (name, kind) fields of the columns in positions [first, end): the output schema of a join
// side. A kind byte that is no kind stops ("valid kind").
Schema collect_schema_fields(std::span<const std::string> names, std::span<const CellRef> columns, uint64_t first,
                             uint64_t end);

// The positions of the key columns of both sides, one per key pair, in pair order.
struct JoinKeyIndices {
  std::vector<size_t> left;
  std::vector<size_t> right;
};

// Each key pair's column positions (the first column of the name, compared as bytes). Shape when a
// side has not one name per column; Type when
// there is no key pair, a key name is missing from its side, or the paired columns differ in kind:
// keys of different kinds never compare.
KernelResult<JoinKeyIndices> resolve_join_keys(const JoinSide& left, const JoinSide& right, const NamePairs& keys);

// The smallest and largest key of an Int, Date, Timestamp or Time key column from its blocks'
// metadata alone: stored statistics, a constant's value, a sequence's ends; all-null blocks add
// nothing. None for other kinds, for a stored block without statistics, for any other block and
// when no block gave a key.
std::optional<std::pair<int64_t, int64_t>> key_range_from_views(const KeyColumnView& view);

// The dense bitmap's span for a semi or anti join on one key pair: min and range (max - min) when
// both key columns are of one integer-laned kind, both have views, the right one's range is known
// from its metadata and it is at most DENSE_KEY_RANGE_MAX and below 16 bits per right row.
struct DenseKeySpan {
  int64_t min;
  uint64_t range;
};
std::optional<DenseKeySpan> dense_key_span(const Cell* left_key, const Cell* right_key);
// The range test alone, in 128-bit arithmetic.
bool dense_range_fits(int64_t min, int64_t max, uint64_t right_rows);

// Fails with "memory budget exhausted" when `rows` output rows, each with its 24-byte pair and at
// least 8 bytes in every output column, would not fit the budget.
Result<void> check_join_output_fits(uint64_t rows, size_t output_columns);

// The columns an inner or left join gathers, in output order: every left column, then the right
// columns not named as right keys.
std::vector<GatherColumnSpec> join_gather_specs(const JoinSide& left, const JoinSide& right, const NamePairs& keys);

// Both sides' word keys when both have them, else none.
std::optional<std::pair<WordKeys, WordKeys>> pair_word_keys(std::optional<WordKeys> left, std::optional<WordKeys> right);

// The wide key values of the key columns, one list per key column, made with the calling thread's
// expression state (string ids compare only within one thread's state). An index past the columns
// stops.
std::vector<BlockVector<KeyValue>> wide_key_columns(std::span<const CellRef> columns, std::span<const size_t> key_indices);
// One byte per row: 1 when no key value of the row is the null key value (all zero).
BlockVector<uint8_t> wide_key_validity(std::span<const BlockVector<KeyValue>> keys, uint64_t rows);

// Runs the whole join in memory. `limit`, when given, keeps only the first that many output rows.
// Errors: Type for the key checks above and for an output name that still collides after the
// "_right" suffix; "memory budget exhausted" for a build side of 2^32 - 1 rows or more and for pairs
// and output that would outgrow the budget; Cancelled when the context's cancel flag is set;
// the routines' and the gather's errors as they come.
Result<JoinOutput> join_in_memory(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                                  std::optional<uint64_t> limit, QueryContext& ctx);
// The same with `budget`, the caller's reading of the memory budget, in place of a reading of its
// own: the single-key join weighs its link arrays and its pairs against it.
Result<JoinOutput> join_in_memory(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                                  std::optional<uint64_t> limit, QueryContext& ctx, uint64_t budget);

}  // namespace tarvik
