// The vector program runner: runs one compiled program over one batch, op by op, on the in-flight
// vectors of its slots. Ops with a vector kernel (col, lit, arithmetic, comparisons, logic and null
// tests, casts, if_else, fill_null, ...) compute new vectors; the others go to the whole-column
// fallback. The filter and projection steps (eval) call it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "column_ref.h"
#include "error.h"
#include "exec/prog.h"
#include "pipeline/compute/compare.h"
#include "pipeline/vector.h"

namespace tarvik {

// How many ops of each kind ran on whole columns in one run, in op order, then "cmp_encoded".
struct OpCounters {
  std::array<std::atomic<uint64_t>, 26> counts{};
  void add(OpKind kind) noexcept { counts[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed); }
  uint64_t count(OpKind kind) const noexcept { return counts[static_cast<size_t>(kind)].load(); }
  // Predicates answered on a column's stored form (by its storage or an encoded-block arm).
  static constexpr size_t CMP_ENCODED = 25;
  void add_cmp_encoded() noexcept { counts[CMP_ENCODED].fetch_add(1, std::memory_order_relaxed); }
  uint64_t cmp_encoded() const noexcept { return counts[CMP_ENCODED].load(); }
};

// The holder of one intermediate value: a vector (tag 0), a column cell (tag 1) or nothing yet (2).
using Slot = std::variant<VectorRef, CellRef, std::monostate>;
enum class SlotTag : uint8_t { Vector = 0, Column = 1, Unwritten = 2 };
inline SlotTag slot_tag(const Slot& slot) { return static_cast<SlotTag>(slot.index()); }

// A batch column, converted on first use: a stored column, or its vector once a col op read it.
using BatchColumn = std::variant<ColumnRef, VectorRef>;
// A batch's columns; the list comes from the thread's block cache, as every batch has one.
using BatchColumns = BlockVector<BatchColumn>;

// The slot table of one program run, from the thread's block cache like the batch's columns.
using Slots = BlockVector<Slot>;

// The slot table after running every op of the program over the batch's columns (n rows); the
// col op converts each column at most once and caches the vector in the column list.
Result<Slots> run_vector_program(const Program& program, BatchColumns& columns,
                                             uint64_t n, OpCounters& counters);

// The vector of one batch column: the cached one, or the column's conversion (then cached).
Result<VectorRef> input_column_into_slot(BatchColumn& entry);

}  // namespace tarvik
