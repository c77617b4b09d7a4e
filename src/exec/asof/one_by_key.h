// The one-by-key as-of path: Backward matches with exactly one by-key pair, the common case, on
// scoped threads. The left rows are cut into at most one chunk of whole key runs per worker; each
// chunk writes its own slice of the match list, and within a chunk each key's cursor over its right
// group resumes where the key's previous left run left it. The answer does not depend on the
// chunking: every chunk finds a key's starting point afresh by bisection.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "exec/asof/match.h"
#include "exec/keys.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// Consecutive left runs [first_run, end_run) holding `rows` rows.
struct AsofChunk {
  uint64_t first_run = 0;
  uint64_t end_run = 0;
  uint64_t rows = 0;

  bool operator==(const AsofChunk&) const = default;
};

// Cuts the runs into chunks of whole runs: each closes as soon as it holds at least
// ceil(total / workers) rows (at least 1), so every chunk but the last reaches that size and there
// are at most `workers` chunks. No runs give no chunk.
BlockVector<AsofChunk> chunk_left_runs(std::span<const KeyRun> runs, uint64_t workers);

// Backward matches of every left row, in left row order. The right side is validated first, then
// the left (Shape on a failure, before any thread starts); Cancelled when a chunk sees the
// context cancelled. The right side must hold fewer than 2^32 rows.
KernelResult<AsofMatches> asof_one_by_key(const Cell* left_by, const Cell* right_by, const Cell* left_on,
                                          const Cell* right_on, AsofTolerance tolerance, QueryContext& ctx);

}  // namespace tarvik
