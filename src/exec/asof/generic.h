// The generic as-of path: every strategy, any number of by-keys, on the calling thread. It groups
// the right rows by their by-key values in a hash map and makes one pass over the left rows with a
// backward and a forward cursor per group. The entry sends it Forward and Nearest always, Backward
// with no or three and more by-keys, and Backward with two when the two-by-key path declines.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "exec/asof/match.h"
#include "exec/keys.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// The match of every left row, in left row order. The index lists name the by-key columns of each
// side, one entry per by pair; Shape when either on-key fails check_side_sorted (left first),
// Cancelled when the context is cancelled while the pass runs.
KernelResult<AsofMatches> asof_generic(std::span<const CellRef> left_columns, std::span<const uint64_t> left_by,
                                       uint64_t left_on, std::span<const CellRef> right_columns,
                                       std::span<const uint64_t> right_by, uint64_t right_on, AsofStrategy strategy,
                                       AsofTolerance tolerance, QueryContext& ctx);

// Success when the side's on-key is usable and non-decreasing over the whole column or, with
// by-keys, within every group of equal by-key values (a group's rows need not be adjacent).
KernelResult<void> check_side_sorted(const Cell* on_key, const SortKeyColumn& key,
                                     std::span<const KeyValueList> by_values);

// Whether Nearest takes the backward candidate: (left - backward) <= (forward - left), exact in
// 128 bits for Int on-keys, in double arithmetic for Float (false when a NaN arises).
bool nearest_prefers_backward(const SortKeyColumn& right, uint64_t backward, uint64_t forward,
                              const SortKeyColumn& left, uint64_t l);

}  // namespace tarvik
