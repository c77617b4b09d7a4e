// Medians and quantiles of the vectorised group table. A table's state keeps every value folded
// into it as a (group, value) row in arrival order, and a count per group. Before the tables of a
// run are merged, each one's rows are scattered by group into one array of their exact size, the
// counts giving every group's place (a counting sort, no list per group); a merged group then names
// where its values lie in the tables it came from, and the finish gathers each group's values and
// selects its order statistics, partition by partition on the merge threads. The vectorised table
// (exec/vectable) holds these states; the vectorised group-by sink groups and charges them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "blockpool.h"
#include "uninit_alloc.h"

namespace tarvik {

struct VecTable;

// Rows a log chunk holds: a chunk's lists never grow past their first reserve, so they never move.
inline constexpr uint64_t VALUE_LOG_CHUNK_ROWS = 65536;

// The rows of one log chunk: group id and value, row by row. The lists grow by `resize` into room
// the fold fills, without zeroing it first.
struct ValueLogChunk {
  std::vector<uint32_t, LeftUninitialized<BlockAllocator, uint32_t>> groups;
  std::vector<double, LeftUninitialized<BlockAllocator, double>> values;
};

// Where one group of a merged table finds part of its values: group `source_group` of `source`.
struct VecValuePiece {
  uint32_t group;
  uint32_t source_group;
  const struct VecValues* source;
};

// The state of a median (is_median) or of the quantile at q.
struct VecValues {
  bool is_median = true;
  double q = 0.5;
  // Per group: how many values the table holds for it (the only per-group array).
  BlockVector<uint64_t> counts;
  // The rows folded into this table, in arrival order.
  BlockVector<ValueLogChunk> log;
  // Once grouped (vec_values_group): the logged values in group order, group g's from starts[g]
  // on; the log is then empty.
  bool grouped = false;
  BlockVector<uint64_t> starts;
  std::vector<double, LeftUninitialized<BlockAllocator, double>> by_group;
  // A merged table's groups: their values lie in the grouped states of the tables merged into it,
  // which live until this state is finished (the merge of a finish holds them all).
  BlockVector<VecValuePiece> pieces;

  template <class F>
  void each_array(F&& f) {
    f(counts);
  }

  // Room for `rows` more log rows in the last chunk.
  void make_room(uint64_t rows) {
    if (!log.empty() && log.back().groups.capacity() - log.back().groups.size() >= rows) return;
    ValueLogChunk& chunk = log.emplace_back();
    const uint64_t size = rows > VALUE_LOG_CHUNK_ROWS ? rows : VALUE_LOG_CHUNK_ROWS;
    chunk.groups.reserve(size);
    chunk.values.reserve(size);
  }
};

// Scatters the logged rows by group into the state's one array (stable: a group keeps its rows'
// order) and frees the log. A grouped state stays as it is; a merged one stops.
void vec_values_group(VecValues& state);
// Groups every median and quantile state of the tables, one table per thread on up to `workers`.
void vectable_group_values(std::span<VecTable> tables, uint64_t workers);

// Adds group `source_group` of a grouped `source` to group `group` of a merged `target`.
void vec_values_merge(VecValues& target, uint32_t group, const VecValues& source, uint32_t source_group);

// The median or quantile of groups [start, end) into out[i] and valid[i] (0 for a group without
// values): each group's values gathered from the log, the grouped array or the merged pieces, and
// selected in IEEE total order by the group-by's one rule (exec/group), so that every road gives the
// same bits.
void vec_values_results(const VecValues& state, uint64_t start, uint64_t end, double* out, uint8_t* valid);

// The bytes a state holds for its values (log chunks, grouped array and pieces), as reserved.
uint64_t vec_values_bytes(const VecValues& state) noexcept;
// The same over every median and quantile state of a table.
uint64_t vectable_values_bytes(const VecTable& table) noexcept;

}  // namespace tarvik
