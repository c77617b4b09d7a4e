// The hash join over the memory budget: both inputs' rows go by a SipHash of their key values to
// one of 32 partitions, whose row numbers are written as one-column native tables ("idx") in a
// private spill directory, in few writes sized to the budget (each chunk of rows hashed and put in
// partition order on its own thread, then each partition's rows written by one); each pair of partitions is then
// joined from the inputs, which stay in memory: on one Int key by a hash table of its own over the
// keys each partition kept, in the order of its rows, as the side was partitioned, giving its pairs
// in the order the in-memory driver would; else its key
// columns are taken out of the inputs and joined with its row numbers by the in-memory driver, its
// left rows in pieces whose pairs fit the budget. Pairs are joined on several
// workers at once and kept as row lists per partition (32-bit rows while the inputs allow). Where
// the one-key pairs probe their left rows (the right side built, as the in-memory join of the
// whole inputs would build it), the pairs are put back in left-row order and the output is the
// in-memory join's rows in its order, made by the in-memory probe driver's gather, which shares the
// left columns' blocks where each left row has one pair; as the output then shows no partition,
// those joins' rows go by the key hasher's cheaper hash of the key (keyhash.h) instead of SipHash.
// Otherwise the output is made one column at a time, in partition order: where each partition's left rows
// rise, a left number, boolean or stored-view text column is read once, block by block, each
// block's lanes handed to the partitions' runs of output rows, other left columns are read from
// their blocks, and the rest is gathered from a flat copy of one column at a time. Only the driver's working memory shrinks: it grows with
// the pieces in flight instead of the whole inputs; the pairs and the output together may pass the
// budget, but not the machine's memory. What the join holds (the windows' row lists, the kept keys,
// each pair's row lists and table while it is joined, the pairs and their rooms, and the output's
// blocks of its own as they are gathered) is charged against the budget as it is taken, so that the
// states charged beside it see it.
// execute_join (exec/join/join) calls it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error.h"
#include "exec/group.h"
#include "exec/join/in_memory.h"
#include "pipeline/query_ctx.h"
#include "plan/plan.h"
#include "spill.h"

namespace tarvik {

inline constexpr uint64_t JOIN_SPILL_PARTITIONS = 32;
inline constexpr const char* JOIN_SPILL_TAG = "join";
// Key rows converted to values at a time while a side is partitioned; the cancel flag is read
// before each such chunk.
inline constexpr uint64_t JOIN_SPILL_CHUNK_ROWS = 65'536;
// A side's partitions buffer row numbers of up to a JOIN_SPILL_FLUSH_BUDGET_SHARE-th of the
// budget together before they write them, so that a partition takes few large writes; each writes
// at least JOIN_SPILL_MIN_FLUSH_ROWS and at most JOIN_SPILL_MAX_FLUSH_ROWS rows at a time. The
// share is half: an append costs about as much as the first write, and the buffers are all the
// join holds, beside a byte per row, while it partitions.
inline constexpr uint64_t JOIN_SPILL_FLUSH_BUDGET_SHARE = 2;
inline constexpr uint64_t JOIN_SPILL_MIN_FLUSH_ROWS = 4'096;
inline constexpr uint64_t JOIN_SPILL_MAX_FLUSH_ROWS = 1 << 20;

// The byte stream a key row is hashed over: per key value its variant index (Int 0, Float 1,
// Bool 2, Str 3, Null 4) as an 8-byte little-endian word, then its 8 integer or float-bit bytes,
// its one Bool byte, or its string bytes and 0xFF; nothing for a null. Appended to `out`.
void append_join_key_bytes(std::string& out, std::span<const Value> key);
// The partition of a key row: the five lowest bits of SipHash-1-3 under the keys (0, 0) of that
// stream.
uint64_t join_spill_partition(std::span<const Value> key, std::string& scratch);

// One partition of a side as written: its table's path, the row numbers it holds and the write
// and append calls that put them there.
struct JoinSpillPartition {
  std::string path;
  uint64_t rows = 0;
  uint64_t writes = 0;
};
// A side's partitions in partition order; none for a partition that received no row.
using JoinSpillSide = std::array<std::optional<JoinSpillPartition>, JOIN_SPILL_PARTITIONS>;

// The rows a partition buffers between writes under the present budget.
uint64_t join_spill_flush_rows();

// Partitions one side's rows by their key columns (positions in `columns`) into the directory's
// tables numbered base to base + 31. Cancelled when the context is cancelled before a chunk.
Result<JoinSpillSide> spill_join_side(std::span<const CellRef> columns, std::span<const size_t> key_indices,
                                      const std::string& directory, uint64_t base, QueryContext& ctx);

// The row numbers of a partition table, checked against what was written: exactly `rows` of them,
// ascending, each below `input_rows`; anything else is the Format error "spill run corrupt".
Result<BlockVector<uint64_t>> read_spill_partition(const JoinSpillPartition& partition, uint64_t input_rows);

// The join of every partition pair, in an existing directory that it leaves in place (each pair's
// tables are handed to `remover` as soon as they are read). The result holds the rows in left-row
// order where the pairs probe their left rows on one Int key, else partition 0's rows, then
// partition 1's, and so on.
Result<JoinOutput> spill_join_in(const std::string& directory, const JoinSide& left, const JoinSide& right,
                                 const NamePairs& keys, JoinKind kind, QueryContext& ctx, SpillRemover& remover);

// The same in a fresh spill directory (tag "join"), removed on every way out: the pairs' tables by a
// remover of its own as they are read, which it waits for before it returns, and any left over on
// several threads.
Result<JoinOutput> spill_join(const JoinSide& left, const JoinSide& right, const NamePairs& keys, JoinKind kind,
                              QueryContext& ctx);

}  // namespace tarvik
