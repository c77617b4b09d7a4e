// The output of an as-of join: the left columns as they are (shared, not copied), then each right
// column that is not the right on-key or a right by-key, gathered through the match list with a
// null where a left row has no match. Fixed-width columns are gathered in pieces side by side and
// stacked again; a Str column is gathered whole by one task.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"
#include "exec/asof/match.h"
#include "exec/join/in_memory.h"

namespace tarvik {

// One gather: the matches [first, first + count) applied to `column`.
struct AsofTakeTask {
  CellRef column;
  uint64_t first = 0;
  uint64_t count = 0;
};

// The gathered column of one task.
KernelResult<CellRef> run_asof_take_task(const AsofTakeTask& task, std::span<const AsofMatch> matches);

// The output columns and names for the matches (one per left row). A right name equal to a left
// one takes the suffix "_right"; a name that still collides is Type, before anything is gathered.
KernelResult<JoinOutput> assemble_asof_output(const JoinSide& left, const JoinSide& right, std::string_view right_on,
                                              const NamePairs& by, std::span<const AsofMatch> matches);

}  // namespace tarvik
