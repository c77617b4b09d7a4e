// The dense probe kernel and the named partitioned join members.
#include "exec/join/partitioned.h"

#include "exec/join/in_memory.h"

namespace tarvik {

// Walks a range of probe rows in ascending order through a direct-address table and pushes one
// pair per chain link into a sink that draws its room from the join's shared budget. A refused
// claim ends the range early, and only the budget's exhausted flag tells such a partial result
// from a full one. The macro at the end wraps the generic join template for the key forms and
// supplies the worker count.
JoinIndices probe_dense_table_word(const DenseProbeInput& input, uint64_t start, uint64_t end) {
  TARVIK_ASSERT(start <= end);
  probe_detail::PairSink sink;
  if (!sink.open(input.budget, end - start)) return {};
  const bool keep_unmatched = input.kind == 1;
  const DenseKeyTable& table = *input.table;
  for (uint64_t row = start; row < end; ++row) {
    if (row >= input.validity.size()) [[unlikely]] stop_index_out_of_bounds(row, input.validity.size());
    bool matched = false;
    // A null row's key word is not read; the row goes straight to the unmatched test.
    if (input.validity[row] != 0) {
      if (row >= input.keys.size()) [[unlikely]] stop_index_out_of_bounds(row, input.keys.size());
      const uint64_t key = input.keys[row];
      // Below the minimum, the offset wraps past the head's length.
      for (int32_t link = dense_table_head(table, key); link != DENSE_NO_ROW; link = dense_table_next(table, link)) {
        matched = true;
        // With a budget, a range of 4 rows opens with room for 4 pairs; a fifth pair first claims
        // max(4, 4) = 4 more.
        if (!sink.push(row, join_match(static_cast<uint32_t>(link)))) [[unlikely]] return std::move(sink.out);
      }
    }
    if (!matched && keep_unmatched) {
      if (!sink.push(row, JOIN_NO_MATCH)) [[unlikely]] return std::move(sink.out);
    }
  }
  return std::move(sink.out);
}

#define TARVIK_DEFINE_PARTITIONED_JOIN(suffix, Form)                                                           \
  Result<BlockVector<CellRef>> join_partitioned_##suffix(                                                      \
      Form::Columns left_keys, Form::Columns right_keys, std::span<const uint8_t> left_valid,                  \
      std::span<const uint8_t> right_valid, uint8_t kind, std::span<const GatherColumnSpec> columns, QueryContext& ctx) { \
    return join_partitioned<Form>(left_keys, right_keys, left_valid, right_valid, kind, columns,               \
                                  parallel_join_workers(), ctx);                                               \
  }
TARVIK_JOIN_KEY_FORMS(TARVIK_DEFINE_PARTITIONED_JOIN)
#undef TARVIK_DEFINE_PARTITIONED_JOIN

}  // namespace tarvik
