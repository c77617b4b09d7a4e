// The `Frame` a DataFrame holds: its table and the upsert slot, the constructor that makes a frame
// from named columns, and the Scan over a frame's table that eager operations start from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "kernels/table.h"
#include "plan/plan.h"

namespace tarvik {

// The key index that upsert keeps between calls. Its definition belongs to upsert; the Frame only
// owns one, through the deleter that upsert supplies when it makes it.
struct UpsertIndex;
using UpsertIndexPtr = std::unique_ptr<UpsertIndex, void (*)(UpsertIndex*)>;

// The single-threaded slot that holds a frame's optional upsert index behind a borrow flag: 0 free,
// -1 taken for change, a positive count of readers. Taking it in a way its flag forbids is a broken
// invariant. The frame's object lock already serialises every user, so the flag is plain.
class UpsertSlot {
 public:
  class Change;
  class Read;

  UpsertSlot() = default;
  // Moving a slot moves its index; neither side may be borrowed.
  UpsertSlot(UpsertSlot&& other);
  UpsertSlot& operator=(UpsertSlot&& other);

  // Takes the slot for change: delete and update empty it through this, upsert fills it.
  Change take();
  // Takes the slot for reading.
  Read read() const;
  int64_t borrow_flag() const noexcept { return borrow_flag_; }

 private:
  UpsertIndexPtr index_{nullptr, nullptr};
  mutable int64_t borrow_flag_ = 0;
};

class UpsertSlot::Change {
 public:
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  ~Change() { slot_->borrow_flag_ = 0; }

  // The held index (null when the slot is empty); assign to replace it, reset to drop it.
  UpsertIndexPtr& index() noexcept { return slot_->index_; }

 private:
  friend class UpsertSlot;
  explicit Change(UpsertSlot& slot) : slot_(&slot) {}
  UpsertSlot* slot_;
};

class UpsertSlot::Read {
 public:
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;
  ~Read() { --slot_->borrow_flag_; }

  const UpsertIndex* index() const noexcept { return slot_->index_.get(); }

 private:
  friend class UpsertSlot;
  explicit Read(const UpsertSlot& slot) : slot_(&slot) {}
  const UpsertSlot* slot_;
};

// The engine content of one DataFrame: its table and the upsert slot. A mutation builds a complete
// new table and only then replaces `table`, so a failed mutation leaves the frame as it was.
struct Frame {
  CellRef table;
  UpsertSlot upsert;

  explicit Frame(CellRef table_cell) : table(std::move(table_cell)) {}
};

// Splits the pairs into names and columns, makes the table and wraps it in a new Frame with an empty
// upsert slot; a KernelError becomes its EngineError.
Result<Frame> table_from_named_columns(std::vector<std::pair<std::string, CellRef>> named_columns);

// The Scan over the frame's in-memory table that eager operations and `lazy` start from: source
// Table (a new reference to the table cell), one field per column (name, kind), nothing pushed
// down. A cell that is a column rather than a table is Type.
KernelResult<Plan> build_table_scan_plan(const Frame& frame);

// Removes the rows whose mask byte is 1 (one byte per row, else Shape) and swaps the new table in.
// Leaves that keep every row are shared, leaves that lose some are gathered, leaves that lose all
// are dropped; a column that loses every row becomes an empty cell of its kind.
Result<void> delete_masked_rows(Frame& frame, std::span<const uint8_t> mask);

// The wide form of a long table: one row per distinct `index` value (in order of first appearance,
// all nulls one row) and, after the index column, one column per distinct non-null text of the
// Str column `columns` (in order of first appearance); each cell holds the `values` entry of the
// last row with that index value and text (a later null wins), null where no row has the pair.
// Int-like values give Int columns, Float values Float columns. A missing name is "column '{}' not
// found" (looked up in argument order); a `columns` column that is not Str, Bool or Str values
// and a text equal to the index name are Type; a grid past the memory budget is Memory. The table
// is only read.
Result<Frame> pivot(const Cell* table, std::string_view index, std::string_view columns, std::string_view values);

}  // namespace tarvik
