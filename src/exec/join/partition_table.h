// The tables of a partitioned join's build side: one JoinTable per hash partition, filled from that
// partition's ascending build row ids (ten named members, one per key form) or from (row, key)
// entries whose key words the caller has read already (five word-key members), the chunk
// builders that a build thread runs over a run of consecutive partitions, and partition_and_build,
// the partition pass, table build and cancel checks that every partitioned join starts with.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "error.h"
#include "exec/join/join_table.h"
#include "exec/parallel.h"
#include "pipeline/query_ctx.h"

namespace tarvik {

// The build side as every table build of one join reads it: the key columns and one validity byte
// per build row (1 when every key column of the row is non-null). Shared read-only by all threads.
template <class Columns>
struct JoinBuildSide {
  Columns columns;
  std::span<const uint8_t> validity;
};

// One partition's build row ids, ascending.
using JoinRowIds = BlockVector<uint32_t>;

// Builds the table of one partition; the row-id list is taken over and released before the return.
template <class Form>
JoinTable<typename Form::Key> build_partition_table(const JoinBuildSide<typename Form::Columns>& side,
                                                    JoinRowIds&& row_ids) {
  const JoinRowIds owned = std::move(row_ids);
  return build_join_table<Form>(side.columns, side.validity, owned);
}

// Builds the tables of a chunk of consecutive partitions, in the chunk's order, taking the chunk over.
template <class Form>
BlockVector<JoinTable<typename Form::Key>> build_partition_tables_chunk(BlockVector<JoinRowIds>&& chunk,
                                                                        const JoinBuildSide<typename Form::Columns>& side) {
  BlockVector<JoinRowIds> owned = std::move(chunk);
  BlockVector<JoinTable<typename Form::Key>> tables;
  tables.reserve(owned.size());
  for (JoinRowIds& row_ids : owned) tables.push_back(build_partition_table<Form>(side, std::move(row_ids)));
  return tables;
}

// The partition lists of a build side: list p holds, ascending, every build row whose key hash
// falls in partition p, rows without a complete key included (the build skips them). Each list is
// allocated once at its exact length from a count per partition.
template <class Form>
BlockVector<JoinRowIds> partition_rows(typename Form::Columns build_keys, uint64_t build_rows) {
  check_build_rows(build_rows);
  BlockVector<uint8_t> partition_of(build_rows);
  std::array<uint32_t, JOIN_PARTITIONS> counts{};
  typename Form::Key key{};
  for (uint64_t row = 0; row < build_rows; ++row) {
    Form::read(build_keys, row, key);
    const auto partition = static_cast<uint8_t>(Form::hash(key).partition());
    partition_of[row] = partition;
    ++counts[partition];
  }
  BlockVector<JoinRowIds> lists(JOIN_PARTITIONS);
  for (uint64_t partition = 0; partition < JOIN_PARTITIONS; ++partition) lists[partition].reserve(counts[partition]);
  for (uint64_t row = 0; row < build_rows; ++row) lists[partition_of[row]].push_back(static_cast<uint32_t>(row));
  return lists;
}

// The 64 tables of a build side, by partition: the build rows (one validity byte each; their
// count is the build row count, and every key column holds at least that many rows) are listed
// by partition, the cancel flag is read, the tables are built (on the calling thread with fewer
// than two workers, else one scoped thread per chunk of consecutive partitions) and the flag is
// read again. Cancelled at either check, with everything built so far released. A flag set
// during the build is seen only after it.
template <class Form, class Context = QueryContext>
KernelResult<BlockVector<JoinTable<typename Form::Key>>> partition_and_build(typename Form::Columns build_keys,
                                                                              std::span<const uint8_t> build_valid,
                                                                              uint64_t workers, const Context& ctx) {
  BlockVector<JoinRowIds> lists = partition_rows<Form>(build_keys, build_valid.size());
  if (ctx.cancelled()) return KernelError::cancelled();
  const JoinBuildSide<typename Form::Columns> side{build_keys, build_valid};
  BlockVector<JoinTable<typename Form::Key>> tables =
      scoped_map(std::move(lists), workers,
                 [&side](JoinRowIds&& row_ids) { return build_partition_table<Form>(side, std::move(row_ids)); });
  if (ctx.cancelled()) return KernelError::cancelled();
  return tables;
}

// One build row of a key-view partition: its id and its key words, read and hashed by the caller,
// which leaves out rows with a null key.
template <class Key>
struct KeyRowEntry {
  uint32_t row = 0;
  Key key{};
};

template <class Form>
using KeyRowEntries = BlockVector<KeyRowEntry<typename Form::Key>>;

// How many entries ahead of the one being inserted the entry build hashes and prefetches: a
// table of a large partition is far bigger than the caches, and each insert otherwise waits
// for its slot's line.
inline constexpr uint64_t VIEW_BUILD_LOOKAHEAD = 16;

// Builds the table of one list of entries, each becoming a table entry in list order with its
// key moved in; the list is taken over and released before the return. Entries are hashed
// VIEW_BUILD_LOOKAHEAD ahead of their insert and their start slots prefetched, which changes
// nothing in the table. Every entry becomes a table entry, so the entry arrays are sized once
// and each element is written once.
template <class Form>
JoinTable<typename Form::Key> build_view_table(KeyRowEntries<Form>&& entries) {
  KeyRowEntries<Form> owned = std::move(entries);
  JoinTable<typename Form::Key> table;
  const uint64_t count = owned.size();
  size_join_table<Form>(table, count);
  table.keys.resize(count);
  table.rows.resize(count);
  table.next.resize(count);
  const uint64_t* const slots = table.slots.data();
  const uint64_t mask = table.mask;
  std::array<JoinHash, VIEW_BUILD_LOOKAHEAD> ahead;
  const auto look_ahead = [&](uint64_t index) {
    const JoinHash hash = Form::hash(owned[index].key);
    ahead[index % VIEW_BUILD_LOOKAHEAD] = hash;
    __builtin_prefetch(slots + hash.start_slot(mask), 1);
  };
  for (uint64_t index = 0; index < std::min(count, VIEW_BUILD_LOOKAHEAD); ++index) look_ahead(index);
  for (uint64_t index = 0; index < count; ++index) {
    const JoinHash hash = ahead[index % VIEW_BUILD_LOOKAHEAD];
    if (index + VIEW_BUILD_LOOKAHEAD < count) look_ahead(index + VIEW_BUILD_LOOKAHEAD);
    place_join_entry<Form>(table, index, std::move(owned[index].key), owned[index].row, hash);
  }
  count_join_table_built();
  return table;
}

template <class Form>
BlockVector<JoinTable<typename Form::Key>> build_view_tables_chunk(BlockVector<KeyRowEntries<Form>>&& chunk) {
  BlockVector<KeyRowEntries<Form>> owned = std::move(chunk);
  BlockVector<JoinTable<typename Form::Key>> tables;
  tables.reserve(owned.size());
  for (KeyRowEntries<Form>& entries : owned) tables.push_back(build_view_table<Form>(std::move(entries)));
  return tables;
}

// The key-view members hold word keys.
#define TARVIK_VIEW_KEY_FORMS(X) \
  X(kn, KeyFormKnWord) X(k2, KeyFormK2Word) X(k3, KeyFormK3Word) X(k4, KeyFormK4Word) X(k1, KeyFormK1Word)

#define TARVIK_DECLARE_VIEW_BUILD(suffix, Form)                                                       \
  JoinTable<Form::Key> build_view_table_##suffix(KeyRowEntries<Form>&& entries);                        \
  BlockVector<JoinTable<Form::Key>> build_view_tables_chunk_##suffix(BlockVector<KeyRowEntries<Form>>&& chunk);
TARVIK_VIEW_KEY_FORMS(TARVIK_DECLARE_VIEW_BUILD)
#undef TARVIK_DECLARE_VIEW_BUILD

// partition_and_build over the query context is compiled once per key form, in partition_table.cc:
// the joins that start with it call that copy instead of each compiling its own.
#define TARVIK_DECLARE_PARTITION_AND_BUILD(suffix, Form)                                                    \
  extern template KernelResult<BlockVector<JoinTable<Form::Key>>> partition_and_build<Form, QueryContext>( \
      Form::Columns, std::span<const uint8_t>, uint64_t, const QueryContext&);
TARVIK_JOIN_KEY_FORMS(TARVIK_DECLARE_PARTITION_AND_BUILD)
#undef TARVIK_DECLARE_PARTITION_AND_BUILD

#define TARVIK_DECLARE_PARTITION_BUILD(suffix, Form)                                                       \
  JoinTable<Form::Key> build_join_table_##suffix(const JoinBuildSide<Form::Columns>& side, JoinRowIds&& row_ids); \
  BlockVector<JoinTable<Form::Key>> build_join_tables_chunk_##suffix(BlockVector<JoinRowIds>&& chunk,         \
                                                                     const JoinBuildSide<Form::Columns>& side);
TARVIK_JOIN_KEY_FORMS(TARVIK_DECLARE_PARTITION_BUILD)
#undef TARVIK_DECLARE_PARTITION_BUILD

}  // namespace tarvik
