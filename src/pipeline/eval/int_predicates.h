// Comparisons of Int, Date, Timestamp and Time columns with literals, answered block by block on the
// column's encoded cells: from a block's class and value range, from the base and width of a
// frame-of-reference block, once per run of an Rle block, on the packed offsets and deltas of For
// and Delta blocks, and on narrow lanes for the rest. eval_int_conjunction and eval_int_single_test
// (declared in pipeline/eval.h with the other encoded-block arms) are built here.
#pragma once

#include <cstdint>

namespace tarvik {

// Lanes the integer routes have decoded on this thread (unpacked offsets and deltas, and lanes read
// into narrow lanes); blocks answered by their class, range, frame bounds or runs add nothing.
uint64_t int_route_lanes_decoded() noexcept;

}  // namespace tarvik
