// The tables of a partitioned join's build side: one JoinTable per hash partition, filled from that
// partition's ascending build row ids, and the chunk builders that a build thread runs over a run
// of consecutive partitions. Ten named members, one per key form.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "exec/join/join_table.h"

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

#define TARVIK_DECLARE_PARTITION_BUILD(suffix, Form)                                                       \
  JoinTable<Form::Key> build_join_table_##suffix(const JoinBuildSide<Form::Columns>& side, JoinRowIds&& row_ids); \
  BlockVector<JoinTable<Form::Key>> build_join_tables_chunk_##suffix(BlockVector<JoinRowIds>&& chunk,         \
                                                                     const JoinBuildSide<Form::Columns>& side);
TARVIK_JOIN_KEY_FORMS(TARVIK_DECLARE_PARTITION_BUILD)
#undef TARVIK_DECLARE_PARTITION_BUILD

}  // namespace tarvik
