// Programs over batches: a program's result as vectors, the kind probe, the gather that applies a
// row selection to every column of a batch, the filter and projection steps of a map stage, and the
// driver that narrows a source batch by the scan's predicates before any map step runs. The stage
// step, the sinks and the driver's schema probe call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "exec/phys.h"
#include "pipeline/compute.h"
#include "pipeline/step.h"

namespace tarvik {

// --- Program runs over batches -------------------------------------------------------------------

// The program's out slot over the columns (n rows) as a vector: a vector slot's reference moves to
// the caller, a column slot is converted and its cell reference released.
Result<VectorRef> eval_program_out_slot(const Program& program, BatchColumns& columns, uint64_t n,
                                        OpCounters& counters);

// One vector per requested slot, in request order; a slot requested twice gives two references.
Result<std::vector<VectorRef>> eval_program_requested_slots(const Program& program, BatchColumns& columns,
                                                            uint64_t n, OpCounters& counters,
                                                            std::span<const uint64_t> requested);

// A written slot as a vector: the same vector (one more reference) or the column's conversion.
Result<VectorRef> slot_into_vector(const Slot& slot);

// The kind of the program's result over one row of null placeholders of the given kinds.
Result<Kind> probe_program_result_kind(const Program& program, std::span<const Kind> kinds, OpCounters& counters);

// The selected rows of every column, as vectors; the batch has no selection and `selection.size()`
// rows. An empty selection gives an empty vector of each stored column's kind without a gather.
Result<Batch> batch_columns_into_vectors(const BatchColumns& columns, std::span<const uint32_t> selection);
// The same for the columns `read` marks (one byte per column); every other column becomes a null
// constant of the batch's rows without being gathered, for a consumer that never reads it.
Result<Batch> batch_read_columns_into_vectors(const BatchColumns& columns, std::span<const uint32_t> selection,
                                              std::span<const uint8_t> read);

// The ascending rows below n where a Bool vector is true and valid. A true constant keeps all n
// rows; any other constant none.
BlockVector<uint32_t> bool_vector_selection(const Vector& vector, uint64_t n);

// --- Filter and projection steps -----------------------------------------------------------------

// Runs one map stage's steps over the batch, keeping `names` in step with its columns. With
// `apply_filters` 0 (the schema probe) filters are skipped and projections still run.
Result<Batch> eval_bool_predicates(const std::vector<MapStep>& steps, Batch batch, std::vector<std::string>& names,
                                   bool apply_filters, OpCounters& counters);

// --- Scan predicates on a source batch -----------------------------------------------------------

// One byte per batch row: 1 where the row passed every predicate answered so far.
using RowBytes = BlockVector<uint8_t>;

// A comparison program's column, code (column on the left; NOT_A_COMPARISON when the program is
// not col-lit-cmp or lit-col-cmp) and literal.
inline constexpr uint8_t NOT_A_COMPARISON = 255;
struct CmpShape {
  uint64_t column = 0;
  uint8_t code = NOT_A_COMPARISON;
  const LitValue* literal = nullptr;
};
CmpShape match_column_cmp_literal(const Program& program);
// Whether a literal is an Int, Date, Timestamp or Time value (an integer underneath).
bool is_int_like_literal(LitTag tag);

// What a column's value range says of one comparison for every row of the morsel.
enum class TestVerdict : uint8_t { AllPass, NonePass, Undecided };
// The verdict of `column code v` for every value in lo..hi; plain operators, so that a NaN on
// either side makes every condition false and the verdict Undecided.
template <class T>
TestVerdict verdict_in_range(T lo, T hi, T v, CmpOp code, bool no_nulls) {
  bool none = false;
  bool all = false;
  switch (code) {
    case CmpOp::Eq: none = v < lo || v > hi; all = lo == v && hi == v; break;
    case CmpOp::Ne: none = lo == v && hi == v; all = v < lo || v > hi; break;
    case CmpOp::Lt: none = lo >= v; all = hi < v; break;
    case CmpOp::Le: none = lo > v; all = hi <= v; break;
    case CmpOp::Gt: none = hi <= v; all = lo > v; break;
    case CmpOp::Ge: none = hi < v; all = lo >= v; break;
  }
  if (none) return TestVerdict::NonePass;
  if (all && no_nulls) return TestVerdict::AllPass;
  return TestVerdict::Undecided;
}

TestVerdict column_range_verdict(const std::optional<ValueRange>& range, uint8_t code, const LitValue& literal);

// The answer of one predicate run over the batch: its row bytes, or that it holds for every row
// (dropped) or for none (the batch empties).
enum class WholeBatch : uint8_t { AllPass, NonePass };
using FallbackAnswer = std::variant<RowBytes, WholeBatch>;
Result<FallbackAnswer> eval_fallback_predicate(const Program& program, BatchColumns& columns, uint64_t n,
                                               OpCounters& counters);

// The batch after the running mask: unchanged without a mask or when every row passed, else the
// passing rows gathered (no row left, or `eager_gather`) or attached as the batch's selection.
Result<Batch> finish_predicate_mask(Batch batch, std::optional<RowBytes> mask, bool eager_gather);

// The scan's predicates over a source batch of at least one row: grouped by column, answered by
// the column storage, by value ranges, by the encoded-block arms or by the fallback, and merged
// into one mask that finish_predicate_mask applies.
Result<Batch> eval_predicates_on_encoded_block(const std::vector<Program>& predicates, Batch batch, bool eager_gather,
                                               OpCounters& counters);

// The encoded-block arms: each answers RowBytes for its comparisons on the column's cell, or none
// to leave them to the later routes. The integer arms live in pipeline/eval/int_predicates, the
// text and membership arms in pipeline/eval/text_predicates.
std::optional<RowBytes> eval_int_conjunction(const ColumnRef& column, std::span<const EncodedComparison> tests,
                                             uint64_t n);
std::optional<RowBytes> eval_int_single_test(const Cell* cell, uint8_t code, const LitValue& literal, uint64_t n);
std::optional<RowBytes> eval_text_test(const Cell* cell, uint8_t code, const LitValue& literal, uint64_t n);
std::optional<TestVerdict> isin_range_verdict(const ValueSet& set, const std::optional<ValueRange>& range);
std::optional<RowBytes> eval_isin_words(const Cell* cell, const ValueSet& set, uint64_t n);
std::optional<RowBytes> eval_isin_text(const Cell* cell, const ValueSet& set, uint64_t n);

}  // namespace tarvik
