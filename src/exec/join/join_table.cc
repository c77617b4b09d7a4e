// The process-wide count of built join tables.
#include "exec/join/join_table.h"

namespace tarvik {

namespace {
std::atomic<uint64_t> tables_built{0};
}  // namespace

uint64_t join_tables_built() noexcept { return tables_built.load(std::memory_order_relaxed); }

void count_join_table_built() noexcept { tables_built.fetch_add(1, std::memory_order_relaxed); }

}  // namespace tarvik
