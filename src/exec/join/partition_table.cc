// The named partition-table builders: one per key form over row ids, one per word form over entries.
#include "exec/join/partition_table.h"

namespace tarvik {

// Each expansion is the explicit instantiation that the header's extern template declaration of
// the same form refers to. Callers with a QueryContext link to this copy, so a form declared there
// but not instantiated here could fail to link. A call with another context type is not covered
// and compiles its own copy. The suffix goes unused because the form alone names the instance.
#define TARVIK_DEFINE_PARTITION_AND_BUILD(suffix, Form)                                              \
  template KernelResult<BlockVector<JoinTable<Form::Key>>> partition_and_build<Form, QueryContext>( \
      Form::Columns, std::span<const uint8_t>, uint64_t, const QueryContext&);
// The header expands the same form list, which keeps declarations and instantiations paired when a
// form is added. The row-id builders below use this list too, while the entry builders use
// TARVIK_VIEW_KEY_FORMS, since their entries carry word keys.
TARVIK_JOIN_KEY_FORMS(TARVIK_DEFINE_PARTITION_AND_BUILD)
#undef TARVIK_DEFINE_PARTITION_AND_BUILD

#define TARVIK_DEFINE_PARTITION_BUILD(suffix, Form)                                                        \
  JoinTable<Form::Key> build_join_table_##suffix(const JoinBuildSide<Form::Columns>& side, JoinRowIds&& row_ids) { \
    return build_partition_table<Form>(side, std::move(row_ids));                                          \
  }                                                                                                        \
  BlockVector<JoinTable<Form::Key>> build_join_tables_chunk_##suffix(BlockVector<JoinRowIds>&& chunk,         \
                                                                     const JoinBuildSide<Form::Columns>& side) { \
    return build_partition_tables_chunk<Form>(std::move(chunk), side);                                      \
  }
TARVIK_JOIN_KEY_FORMS(TARVIK_DEFINE_PARTITION_BUILD)
#undef TARVIK_DEFINE_PARTITION_BUILD

#define TARVIK_DEFINE_VIEW_BUILD(suffix, Form)                                                           \
  JoinTable<Form::Key> build_view_table_##suffix(KeyRowEntries<Form>&& entries) {                          \
    return build_view_table<Form>(std::move(entries));                                                     \
  }                                                                                                        \
  BlockVector<JoinTable<Form::Key>> build_view_tables_chunk_##suffix(BlockVector<KeyRowEntries<Form>>&& chunk) { \
    return build_view_tables_chunk<Form>(std::move(chunk));                                                \
  }
TARVIK_VIEW_KEY_FORMS(TARVIK_DEFINE_VIEW_BUILD)
#undef TARVIK_DEFINE_VIEW_BUILD

}  // namespace tarvik
