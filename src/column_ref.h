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

// Storage holding one counted reference to a column cell.
class CellStorage final : public ColumnStorage {
 public:
  explicit CellStorage(CellRef cell) : cell_(std::move(cell)) {}
  Kind kind() const override;
  std::optional<ValueRange> value_range() const override;
  Result<Vector> to_vector() const override;
  Result<Vector> gather_rows(std::span<const uint32_t> indices) const override;
  std::optional<Result<BlockVector<uint8_t>>> cmp_encoded(std::span<const EncodedComparison>) const override {
    return std::nullopt;
  }
  CellRef clone_ref() const override { return cell_; }
  std::unique_ptr<GatherHandle> clone_boxed() const override { return std::make_unique<CellGatherHandle>(cell_); }
  const Cell* borrowed_cell() const noexcept override { return cell_.get(); }

 private:
  CellRef cell_;
};

// A shared handle to a storage object; copies share it across threads (the counts are atomic).
// A cell-backed column, which every source but the lazy ones produces for every column of every
// batch, is held in the handle itself: its one counted reference is the cell's own, and making or
// dropping the handle allocates nothing.
class ColumnRef {
 public:
  // A handle holding `cell`.
  static ColumnRef of_cell(CellRef cell) { return ColumnRef(CellStorage(std::move(cell))); }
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
