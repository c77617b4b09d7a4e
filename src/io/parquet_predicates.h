// Comparisons with literals answered on a Parquet column chunk coded through its dictionary from
// end to end: each comparison runs once per dictionary entry, and every row's index is mapped
// through the resulting truth table, so the column's values are never built. Called by the lazy
// Parquet columns when the batch evaluator offers them a column's comparisons.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "blockpool.h"
#include "column_ref.h"
#include "error.h"
#include "io/parquet_meta.h"
#include "io/parquet_pages.h"

namespace tarvik {

// One byte per row (1 when the row is present and satisfies every comparison), an error, or none
// when the chunk or a literal does not allow an answer (text columns, chunks with a PLAIN page or
// without a dictionary, literals of another family). The pages' value counts must already have
// been checked against the row group.
std::optional<Result<BlockVector<uint8_t>>> eval_dict_predicates(const ChunkPages& chunk, const ParquetColumn& column,
                                                                 std::span<const EncodedComparison> comparisons);

// Appends table[v] for each of the first n values v of a bit-packed run at `width`. False when a
// value is not below the table's length or the width is above 32; what was appended before then
// stays and the caller discards it.
bool append_packed_run_mapped(std::span<const uint8_t> run, uint32_t width, uint64_t n,
                              std::span<const uint8_t> table, BlockVector<uint8_t>& out);

// Appends a block of exactly 32 bytes.
void extend_bytes32(BlockVector<uint8_t>& out, const uint8_t* block);

}  // namespace tarvik
