// The as-of join's preconditions on its on-keys: every row present (and not NaN) and the values
// non-decreasing. cell_proves_sorted and zonemaps_prove_sorted read this off cell attributes and
// block statistics without decoding a value; check_sorted_on_key falls back to reading every value.
// The as-of paths check both on-keys with it, the rolling-by window its ordering column, and the
// sort operator uses the zone-map proof to skip sorting a key already in order.
#pragma once

#include "alloc.h"
#include "error.h"
#include "exec/sort/sort_key.h"

namespace tarvik {

// Whether one cell's attributes prove its values present and ascending: SORTED without HAS_NULLS,
// and for a Sequence a non-negative step whose last value fits 64 bits, for Float also HAS_STATS.
// The kind is the column's (a Directory's for its children); Bool and Table stop.
bool cell_proves_sorted(Kind kind, const Cell* cell);

// Whether the statistics words of two neighbouring blocks of `kind` are in order: the earlier
// block's maximum at most the later block's minimum (signed for the integer-laned kinds, as
// doubles for Float, where a NaN fails, as unsigned prefixes for Str).
bool stats_in_order(Kind kind, uint64_t maximum, uint64_t minimum);

// Whether a whole column (a Directory of blocks or a single cell) is proven in order: every block
// proves itself, carries statistics, and each block's maximum is at most the next block's minimum.
bool zonemaps_prove_sorted(const Cell* column);

// Success when the column's rows are all usable on-key values in non-decreasing order; otherwise
// Shape. Tries the proof first and reads the values only when it proves nothing.
KernelResult<void> check_sorted_on_key(const Cell* column);
// The same with the column already prepared as `key`, which the value check reads in place of a
// preparation of its own.
KernelResult<void> check_sorted_on_key(const Cell* column, const SortKeyColumn& key);

// Success when the rows [first, first + count) of the prepared on-key are all usable and
// non-decreasing; otherwise Shape. The run checks of the as-of paths read stretches with it.
KernelResult<void> check_on_key_rows(const SortKeyColumn& key, uint64_t first, uint64_t count);

}  // namespace tarvik
