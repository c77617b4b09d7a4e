// The partitioned join: the parallel inner or left join of large inputs without a row limit. The
// right (build) side goes into 64 partition tables built on scoped threads, or, for word keys on
// one column whose build keys span a small range, into one direct-address table; the probe driver
// then probes the left side and makes the output columns.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "error.h"
#include "exec/join/dense_table.h"
#include "exec/join/partition_table.h"
#include "exec/join/probe_driver.h"
#include "kernels/gather.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// What every dense probe of one join reads: the probe side's validity bytes (their count is the
// probe row count) and key words, the table and the join kind (1 keeps unmatched rows). The
// budget, when given, bounds the pairs of all probes together. Shared read-only.
struct DenseProbeInput {
  std::span<const uint8_t> validity;
  std::span<const uint64_t> keys;
  const DenseKeyTable* table = nullptr;
  uint8_t kind = 0;
  PairBudget* budget = nullptr;
};

// The pairs of probe rows [start, end) through the direct-address table, in the order and form of
// probe_batch: a key word outside the table's range, a gap in it or a null key does not match;
// matches come from the highest build row down. A row past the validity bytes or the key words,
// or a chain link past `next`, stops.
JoinIndices probe_dense_table_word(const DenseProbeInput& input, uint64_t start, uint64_t end);

// Bytes one output row of a join with `columns` output columns is weighed at while it is made:
// its pair, a second copy of the pair while ranges are concatenated, and 8 bytes per column.
inline uint64_t join_output_row_bytes(uint64_t columns) { return 2 * JOIN_PAIR_BYTES + 8 * columns; }

// The generic partitioned join over a key form: left keys and validity for the probe side (their
// count is the probe row count), right ones for the build side, `columns` the requested output
// columns. The one-column word form first tries the direct-address table, reading the cancel flag
// once after building it; every other case partitions and builds (partition_and_build, two cancel
// checks). Cancelled, "memory budget exhausted" when the output would outgrow the budget, Type for
// a Table output column, else the output columns.
template <class Form, class Context = QueryContext>
Result<BlockVector<CellRef>> join_partitioned(typename Form::Columns left_keys, typename Form::Columns right_keys,
                                              std::span<const uint8_t> left_valid,
                                              std::span<const uint8_t> right_valid, uint8_t kind,
                                              std::span<const GatherColumnSpec> columns, uint64_t workers,
                                              Context& ctx) {
  TARVIK_ASSERT(left_keys.size() == right_keys.size());
  PairBudget budget = PairBudget::of_memory_budget(join_output_row_bytes(columns.size()));
  if constexpr (std::is_same_v<Form, KeyFormK1Word>) {
    if (left_keys.size() == 1 && right_keys.size() == 1) {
      if (std::optional<DenseKeyTable> table = build_dense_key_table(right_keys[0], right_valid)) {
        if (ctx.cancelled()) return EngineError::cancelled();
        const DenseProbeInput input{left_valid, left_keys[0], &*table, kind, &budget};
        return run_partitioned_probe(
            columns, left_valid.size(), workers, ctx,
            [&input](uint64_t start, uint64_t end) { return probe_dense_table_word(input, start, end); }, &budget);
      }
    }
  }
  KernelResult<BlockVector<JoinTable<typename Form::Key>>> built =
      partition_and_build<Form>(right_keys, right_valid, workers, ctx);
  if (!built.ok()) return EngineError(std::move(built).error());
  const JoinProbeInput<Form> input{built.value(), left_keys, left_valid, kind, &budget};
  return run_partitioned_probe(
      columns, left_valid.size(), workers, ctx,
      [&input](uint64_t start, uint64_t end) { return probe_batch<Form>(input, start, end); }, &budget);
}

// The named members, join_partitioned_k1_wide to join_partitioned_kn_word: join_partitioned with
// the parallel join's worker count.
#define TARVIK_DECLARE_PARTITIONED_JOIN(suffix, Form)                                                         \
  Result<BlockVector<CellRef>> join_partitioned_##suffix(                                                    \
      Form::Columns left_keys, Form::Columns right_keys, std::span<const uint8_t> left_valid,                \
      std::span<const uint8_t> right_valid, uint8_t kind, std::span<const GatherColumnSpec> columns, QueryContext& ctx);
TARVIK_JOIN_KEY_FORMS(TARVIK_DECLARE_PARTITIONED_JOIN)
#undef TARVIK_DECLARE_PARTITIONED_JOIN

}  // namespace tarvik
