// The as-of join's preconditions on its on-keys: every row present (and not NaN) and the values
// non-decreasing. cell_proves_sorted and zonemaps_prove_sorted read this off cell attributes and
// block statistics without decoding a value; check_sorted_on_key falls back to reading every value.
// The as-of paths check both on-keys with it, the rolling-by window its ordering column, and the
// sort operator uses the zone-map proof to skip sorting a key already in order.
#pragma once

#include "alloc.h"
#include "error.h"

namespace tarvik {

// Whether one cell's attributes prove its values present and ascending: SORTED without HAS_NULLS,
// and for a Sequence a non-negative step whose last value fits 64 bits, for Float also HAS_STATS.
// The kind is the column's (a Directory's for its children); Bool and Table stop.
bool cell_proves_sorted(Kind kind, const Cell* cell);

// Whether a whole column (a Directory of blocks or a single cell) is proven in order: every block
// proves itself, carries statistics, and each block's maximum is at most the next block's minimum.
bool zonemaps_prove_sorted(const Cell* column);

// Success when the column's rows are all usable on-key values in non-decreasing order; otherwise
// Shape. Tries the proof first and reads the values only when it proves nothing.
KernelResult<void> check_sorted_on_key(const Cell* column);

}  // namespace tarvik
