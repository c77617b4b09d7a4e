// The vector program runner: runs one compiled program over one batch, op by op, on the in-flight
// vectors of its slots. Ops with a vector kernel (col, lit, arithmetic, comparisons, logic and null
// tests, casts, if_else, fill_null, ...) compute new vectors; the others go to the whole-column
// fallback. The filter and projection steps (eval) call it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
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

// Every morsel's batch takes a column list and frees it when the batch is released, so each thread
// keeps its last freed short list of each small size class aside (lists of up to three columns)
// and gives it to its next batch without a trip through the block cache. The lists themselves are
// blocks of the cache: one that is not kept aside goes back there.
namespace batch_lists {
inline constexpr unsigned SPARE_CLASSES = 2;
inline constinit thread_local void* spares[SPARE_CLASSES] = {};
// 0 until the thread first keeps a list aside, 1 while it may, 2 once its teardown has run.
inline constinit thread_local uint8_t state = 0;
// Registers the teardown that returns the thread's kept lists to its block cache at thread exit;
// false once that teardown has run.
bool keep_spares() noexcept;
}  // namespace batch_lists

template <class T>
struct BatchListAllocator {
  using value_type = T;

  BatchListAllocator() noexcept = default;
  template <class U>
  BatchListAllocator(const BatchListAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    const unsigned k = spare_class(count);
    if (k < batch_lists::SPARE_CLASSES && batch_lists::spares[k] != nullptr) {
      return static_cast<T*>(std::exchange(batch_lists::spares[k], nullptr));
    }
    return BlockAllocator<T>().allocate(count);
  }
  void deallocate(T* pointer, size_t count) noexcept {
    const unsigned k = spare_class(count);
    if (k < batch_lists::SPARE_CLASSES && batch_lists::spares[k] == nullptr &&
        (batch_lists::state == 1 || batch_lists::keep_spares())) {
      batch_lists::spares[k] = pointer;
      return;
    }
    BlockAllocator<T>().deallocate(pointer, count);
  }

  friend bool operator==(const BatchListAllocator&, const BatchListAllocator&) noexcept { return true; }

 private:
  // The block size class a list of `count` entries takes (SPARE_CLASSES and above: not kept aside).
  static unsigned spare_class(size_t count) noexcept {
    if (count > SMALL_BLOCK_MAX / sizeof(T)) return batch_lists::SPARE_CLASSES;
    return size_class(count == 0 ? 1 : count * sizeof(T));
  }
};

// A batch's columns; the list comes from the thread's block cache, as every batch has one.
using BatchColumns = std::vector<BatchColumn, BatchListAllocator<BatchColumn>>;

// The slot table of one program run, from the thread's block cache like the batch's columns.
using Slots = BlockVector<Slot>;

// The slot table after running every op of the program over the batch's columns (n rows); the
// col op converts each column at most once and caches the vector in the column list.
Result<Slots> run_vector_program(const Program& program, BatchColumns& columns,
                                             uint64_t n, OpCounters& counters);

// The vector of one batch column: the cached one, or the column's conversion (then cached).
Result<VectorRef> input_column_into_slot(BatchColumn& entry);

}  // namespace tarvik
