// The row-table grouping of one worker's run of blocks, for group-bys with a Str key: every block's
// rows are found or inserted in a RowTable by their key bytes (a Str key as its 16-byte view, any
// other as a value word, each with a validity byte) and every aggregate input is applied to the
// rows' slots straight from its encoded blocks, through the same push step as the hash group sink.
#pragma once

#include <span>

#include "error.h"
#include "exec/group_serial.h"
#include "exec/rowtable.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// The run's groups as a row table laid out by `layout` (which keeps the buffers its stored views
// point into), or the first evaluation error.
Result<RowTable> group_by_row_table(const AlignedLeaves& leaves, std::span<const KeySpec> keys,
                                    std::span<const AggSpec> aggs, const AccRowLayout& layout, QueryContext& context);

}  // namespace tarvik
