// The as-of run checks and right-run groups that both by-key fast paths stand on, and the
// two-by-key path itself. The checks prove an on-key usable and non-decreasing within every group
// of equal key values from runs of a key column, accepting whole blocks from their attributes and
// statistics. The two-by-key path computes Backward matches over runs of the primary by-key and
// reads the secondary by-key lazily, one leaf at a time; where its stricter checks fail it declines
// and the entry runs the generic path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "error.h"
#include "exec/asof/match.h"
#include "exec/keys.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// Right tables the by-key fast paths take: their runs hold 32-bit row numbers and lengths.
inline constexpr uint64_t ASOF_FAST_PATH_MAX_RIGHT_ROWS = uint64_t{1} << 32;

// --- Run checks ------------------------------------------------------------------------------------

// One block of an on-key column. A block is taken without reading its values when `proven` (its
// attributes prove it present and ascending) and it has statistics.
struct BlockStats {
  bool has_stats = false;
  uint64_t minimum = 0;
  uint64_t maximum = 0;
  uint64_t first_row = 0;
  uint64_t lanes = 0;
  bool proven = false;
};

struct OnKeyBlocks {
  Kind kind = Kind::Int;
  BlockVector<BlockStats> blocks;
};

// One record per block of the column (a Directory's children, or the cell itself), in row order.
OnKeyBlocks collect_block_stats(const Cell* on_key);

// Success when the rows [first, first + count) of the prepared on-key are usable and
// non-decreasing; proven blocks wholly inside the stretch are linked by their statistics.
KernelResult<void> check_on_key_run(const SortKeyColumn& key, const OnKeyBlocks& blocks, uint64_t first,
                                    uint64_t count);

// Success when every key's runs continue one another: the last row of a key's run is at most the
// first row of that key's next run. With check_on_key_run over every run this makes the on-key
// non-decreasing within every group of equal keys.
KernelResult<void> check_key_runs_in_order(std::span<const KeyRun> runs, const SortKeyColumn& key);

// The run checks of one side, in order: the block statistics, every run, then the runs' order; a
// column whose blocks prove it in order as a whole passes without them.
KernelResult<void> check_side_runs(const Cell* on_key, const SortKeyColumn& key, std::span<const KeyRun> runs);

// --- Right-run groups ----------------------------------------------------------------------------

struct RunSpan {
  uint32_t first;
  uint32_t count;
};

// The right runs of one key in run order; their rows, run after run, are the key's group.
// ends[i] is the number of group rows in runs 0 to i.
struct RunGroup {
  BlockVector<RunSpan> runs;
  BlockVector<uint64_t> ends;
};
using RunGroups = std::unordered_map<KeyValue, RunGroup, AsofKeyHash>;

// Groups runs by key. A row number or length of 2^32 or more stops: callers route such sides
// elsewhere first.
RunGroups group_key_runs(std::span<const KeyRun> runs);

// A position in a key's group: the run index and the offset within that run; (run count, 0) is the
// end. It stands on the first group row not yet passed.
struct GroupCursor {
  uint64_t run = 0;
  uint64_t offset = 0;

  bool at_end(const RunGroup& group) const noexcept { return run >= group.runs.size(); }
  uint64_t row(const RunGroup& group) const { return group.runs[run].first + offset; }
  // Steps past the row under the cursor (not at the end).
  void advance(const RunGroup& group) {
    if (++offset == group.runs[run].count) {
      ++run;
      offset = 0;
    }
  }
  // The group row just before the cursor, if any.
  std::optional<uint64_t> previous_row(const RunGroup& group) const {
    if (offset > 0) return group.runs[run].first + offset - 1;
    if (run > 0) return uint64_t{group.runs[run - 1].first} + group.runs[run - 1].count - 1;
    return std::nullopt;
  }
};

// --- The two-by-key path -------------------------------------------------------------------------

// Backward matches of every left row over a primary and a secondary by-key pair, or none when the
// path declines (an on-key not proven within every primary group, or a right side of 2^32 rows or
// more); Cancelled when the context is cancelled.
KernelResult<std::optional<AsofMatches>> asof_two_by_keys(const Cell* left_primary, const Cell* right_primary,
                                                          const Cell* left_secondary, const Cell* right_secondary,
                                                          const Cell* left_on, const Cell* right_on,
                                                          AsofTolerance tolerance, QueryContext& ctx);

// Reads a column's key values by row number, decoding one leaf at a time with the calling thread's
// key-id dictionary.
class ChunkKeyReader {
 public:
  explicit ChunkKeyReader(const Cell* column);
  KeyValue key_at(uint64_t row);

 private:
  BlockVector<CellRef> leaves_;
  BlockVector<uint64_t> first_rows_;
  std::optional<uint64_t> cached_;
  KeyValueList values_;
};

}  // namespace tarvik
