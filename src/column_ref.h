// Column references: the handle through which a pipeline batch holds a stored column. Sources wrap
// each column they read in a ColumnRef; stages ask it for the column's kind, a value range to prune
// with, its rows as an in-flight vector (whole or selected), its cell, and a detached handle that
// fetches rows later. A column read from a cell is held in the handle itself; a column whose rows
// are made when read (a Parquet chunk) brings a shared storage of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "pipeline/vector.h"

namespace tarvik {

// What value_range answers: an integer, float or 8-byte string-prefix range of the column's values.
struct ValueRange {
  enum class RangeKind : uint8_t { Int = 0, Float = 1, StrPrefix = 2 };
  RangeKind range_kind = RangeKind::Int;
  uint64_t min = 0;  // the 64 bits of the minimum (an i64, f64 or prefix word by range kind)
  uint64_t max = 0;
  uint8_t all_valid = 1;  // 1 when the cell has no validity mask
};

// One comparison of a column against a literal, as the predicate evaluator offers it to storage
// that can answer on encoded data.
struct EncodedComparison {
  uint8_t op = 0;
  ConstValue literal;
};

// Fetches rows of a stored column after the batch that offered it is gone; may move to and run on
// any thread.
class GatherHandle {
 public:
  virtual ~GatherHandle() = default;
  virtual Result<Vector> gather_rows(std::span<const uint32_t> indices) const = 0;
};

// The handle over one cell.
class CellGatherHandle final : public GatherHandle {
 public:
  explicit CellGatherHandle(CellRef cell) : cell_(std::move(cell)) {}
  Result<Vector> gather_rows(std::span<const uint32_t> indices) const override;

 private:
  CellRef cell_;
};

// The operations a stored column offers a pipeline.
class ColumnStorage {
 public:
  virtual ~ColumnStorage() = default;
  virtual Kind kind() const = 0;
  virtual std::optional<ValueRange> value_range() const = 0;
  virtual Result<Vector> to_vector() const = 0;
  virtual Result<Vector> gather_rows(std::span<const uint32_t> indices) const = 0;
  // Bytes of one per row where the row satisfies every comparison, an error, or none when the
  // storage cannot answer on its encoded form (the caller then decodes).
  virtual std::optional<Result<BlockVector<uint8_t>>> cmp_encoded(std::span<const EncodedComparison> comparisons) const = 0;
  virtual CellRef clone_ref() const = 0;
  virtual std::unique_ptr<GatherHandle> clone_boxed() const = 0;
  // The column's cell without a new reference, valid while the storage lives; null when the
  // storage has no cell of its own yet (its rows are made when read).
  virtual const Cell* borrowed_cell() const noexcept { return nullptr; }
};

// Storage holding one counted reference to a column cell, or lending one: a lent storage takes and
// drops no reference, its lender keeping the cell alive while the storage (or a move of it) lives.
// A copy always holds a reference of its own. Which of the two it is sits in the low bit of the
// cell's address (cells are 64-byte aligned), so that the storage stays two words, as the column
// lists of batches are sized for.
class CellStorage final : public ColumnStorage {
 public:
  explicit CellStorage(CellRef cell) noexcept : bits_(reinterpret_cast<uintptr_t>(cell.detach())) {}
  struct Lent {};
  CellStorage(Lent, Cell* cell) noexcept : bits_(reinterpret_cast<uintptr_t>(cell) | LENT_BIT) {}
  CellStorage(const CellStorage& other) noexcept
      : ColumnStorage(), bits_(reinterpret_cast<uintptr_t>(CellRef::share(other.cell()).detach())) {}
  CellStorage(CellStorage&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  CellStorage& operator=(const CellStorage& other) noexcept {
    const uintptr_t copy = reinterpret_cast<uintptr_t>(CellRef::share(other.cell()).detach());
    drop();
    bits_ = copy;
    return *this;
  }
  CellStorage& operator=(CellStorage&& other) noexcept {
    if (this != &other) {
      drop();
      bits_ = std::exchange(other.bits_, 0);
    }
    return *this;
  }
  ~CellStorage() override { drop(); }

  Kind kind() const override;
  std::optional<ValueRange> value_range() const override;
  Result<Vector> to_vector() const override;
  Result<Vector> gather_rows(std::span<const uint32_t> indices) const override;
  std::optional<Result<BlockVector<uint8_t>>> cmp_encoded(std::span<const EncodedComparison>) const override {
    return std::nullopt;
  }
  CellRef clone_ref() const override { return CellRef::share(cell()); }
  std::unique_ptr<GatherHandle> clone_boxed() const override {
    return std::make_unique<CellGatherHandle>(CellRef::share(cell()));
  }
  const Cell* borrowed_cell() const noexcept override { return cell(); }

 private:
  static constexpr uintptr_t LENT_BIT = 1;
  static_assert(alignof(Cell) > LENT_BIT);

  Cell* cell() const noexcept { return reinterpret_cast<Cell*>(bits_ & ~LENT_BIT); }
  // Lets go of the cell: a held one is released, a lent one only forgotten.
  void drop() noexcept {
    if ((bits_ & LENT_BIT) == 0 && bits_ != 0) release_cell(cell());
    bits_ = 0;
  }

  uintptr_t bits_ = 0;
};
static_assert(sizeof(CellStorage) == 2 * sizeof(void*));

// A shared handle to a storage object; copies share it across threads (the counts are atomic).
// A cell-backed column, which every source but the lazy ones produces for every column of every
// batch, is held in the handle itself: its one counted reference is the cell's own, and making or
// dropping the handle allocates nothing.
class ColumnRef {
 public:
  // A handle holding `cell`.
  static ColumnRef of_cell(CellRef cell) { return ColumnRef(CellStorage(std::move(cell))); }
  // A handle over a cell its caller lends (see CellStorage): no reference is taken or dropped.
  static ColumnRef lent_cell(Cell* cell) noexcept { return ColumnRef(CellStorage(CellStorage::Lent{}, cell)); }
  explicit ColumnRef(std::shared_ptr<const ColumnStorage> storage) : cell_(CellRef()), storage_(std::move(storage)) {}

  const ColumnStorage& operator*() const noexcept { return *get(); }
  const ColumnStorage* operator->() const noexcept { return get(); }
  // The column's cell without a new reference, valid while the handle lives; null for a storage
  // whose rows are made when read.
  const Cell* borrowed_cell() const noexcept { return storage_ ? storage_->borrowed_cell() : cell_.borrowed_cell(); }
  // The handles (and, for a cell, every other holder) sharing the column.
  long use_count() const noexcept {
    if (storage_) return storage_.use_count();
    const Cell* cell = cell_.borrowed_cell();
    return cell == nullptr ? 0 : static_cast<long>(cell->refcount.load(std::memory_order_relaxed));
  }

 private:
  explicit ColumnRef(CellStorage cell) : cell_(std::move(cell)) {}
  const ColumnStorage* get() const noexcept { return storage_ ? storage_.get() : &cell_; }

  CellStorage cell_;  // the storage when storage_ is null
  std::shared_ptr<const ColumnStorage> storage_;
};

}  // namespace tarvik
