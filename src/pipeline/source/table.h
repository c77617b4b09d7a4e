// The table source: the source over resident tables (user frames and materialised scans). It cuts
// every input table into morsels of at most BLOCK_LANES rows when it is built, one cell per selected
// column, so reading a morsel later copies nothing; each morsel is handed out exactly once. The
// source holds one reference per selected column (or its rechunked copy), which keeps the morsels'
// cells alive: a read takes a reference to each cell for the batch, a lent read none.
// Native tables and dataset segments bring their block indexes, with which the source skips the
// morsels that cannot hold a value an equality or is_in predicate asks for.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/blockindex.h"
#include "pipeline/source/source.h"
#include "pool.h"

namespace tarvik {

struct SegmentBlockIndexes;

inline constexpr const char* EACH_MORSEL_READ_ONCE = "each morsel is read exactly once";

class TableSource final : public Source {
 public:
  uint64_t morsel_count() const override { return morsel_count_; }
  Result<Batch> read_morsel(uint64_t morsel) override;
  Result<Batch> read_morsel_lent(uint64_t morsel) override;
  bool lends_morsel_cells() const override { return true; }
  LentMorsel read_morsel_cells(uint64_t morsel) override;
  std::optional<std::vector<CellRef>> peek_morsel(uint64_t morsel) override;
  std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t column) override;
  std::optional<double> column_cardinality_hint(uint64_t column) const override;
  std::optional<MorselColumnRange> morsel_column_range(uint64_t morsel, uint64_t column) override;
  bool is_sorted_by(uint64_t column) override;
  // Keeps only the morsels whose blocks hold a value of every equality or integer is_in predicate
  // that a block index answers; none when no predicate could use one, or when an index names a
  // block past its morsels (every morsel is read then).
  std::optional<BlockVector<uint8_t>> prune_morsels(const std::vector<Program>& predicates) override;

  // The block indexes of the morsels from `first_morsel` up to the next table start: one per
  // selected column, null where the column has none.
  struct BlockIndexEntry {
    uint64_t first_morsel = 0;
    std::vector<std::shared_ptr<const BlockIndex>> columns;
  };
  // Replaced by the driver between building and the first run.
  std::vector<BlockIndexEntry> block_index_entries;

  // The first morsel of each input table that produced morsels, in input order.
  const std::vector<uint64_t>& table_starts() const noexcept { return table_starts_; }
  // Set by the driver between building and the first read.
  std::vector<std::optional<double>> cardinality_hints;

  // The bytes a source holds per morsel over `column_count` columns, weighed against the memory
  // budget before it is built.
  static uint64_t morsel_bytes(size_t column_count) noexcept;

 private:
  friend Result<std::unique_ptr<TableSource>> build_table_source(const std::vector<CellRef>& tables,
                                                                 const std::vector<std::string>& columns);
  // Where a morsel's cells are: Held by the source until read, then Taken with the batch. A peek or
  // range query that copies or reads them marks the slot Busy meanwhile, so that a read waits for
  // it; a second read, or a failure while Busy, leaves the slot Poisoned for every later use.
  // One byte per morsel instead of a mutex: every batch of a run passes through here.
  enum class SlotState : uint8_t { Held, Busy, Taken, Poisoned };
  using MorselSlot = std::atomic<SlotState>;
  // A morsel's batch, its columns holding references or lending the cells.
  template <bool LENT>
  Result<Batch> read(uint64_t morsel);
  // Moves the morsel's slot from Held to Taken for its one read and returns its cells; a second
  // read stops.
  Cell* const* take(uint64_t morsel);
  // The row count of a morsel: its first cell's lanes, or, without selected columns, its share of
  // its table's rows.
  uint64_t rows_of(uint64_t morsel, Cell* const* cells) const;
  // Waits while the slot is Busy and returns what it holds: Held (the caller now holds it Busy and
  // ends with a store) or Taken. A Poisoned slot stops.
  static SlotState claim(MorselSlot& slot);
  // Morsel m's cell of column c is cells_[m * column_count_ + c]; only read while slot m is claimed
  // Held by the caller.
  Cell* held_cell(uint64_t morsel, uint64_t column) const;
  // The cell of one column of a morsel that the source still holds, claimed and released around
  // the read of what `read` takes from it; `absent` when the morsel was taken.
  template <class Read, class Value>
  Value with_held_cell(uint64_t morsel, uint64_t column, Read&& read, Value absent);

  // Built with one allocation for the slots and one for the cells, whatever the morsel count, both
  // from the thread's block cache: a run builds and drops its source each time, and blocks the
  // cache kept from the last one are at hand, where fresh pages would be touched again. A slot is
  // one byte, the morsel's rows being its cells' lanes: a run touches as little per morsel as it
  // can. The cells are borrowed from the columns in owners_.
  uint64_t morsel_count_ = 0;
  uint64_t column_count_ = 0;
  BlockVector<MorselSlot> slots_;
  BlockVector<Cell*> cells_;
  std::vector<CellRef> owners_;
  std::vector<uint64_t> table_starts_;
  std::vector<uint64_t> table_rows_;  // the rows of the table that starts at table_starts_[i]
};

// Cuts the tables into morsels over the named columns; "type mismatch" when a table lacks one.
Result<std::unique_ptr<TableSource>> build_table_source(const std::vector<CellRef>& tables,
                                                        const std::vector<std::string>& columns);

// The kinds of the named columns and the morsel count that build_table_source would give over the
// tables, or its error, without placing a morsel: for a run that hands the tables' cells back as
// they are and reads no morsel.
struct TableSourceShape {
  std::vector<Kind> kinds;
  uint64_t morsel_count = 0;
};
Result<TableSourceShape> table_source_shape(const std::vector<CellRef>& tables, const std::vector<std::string>& columns);

// A native table's column indexes (one per selected column) as the source's only entry, from
// morsel 0.
void attach_block_index(TableSource& source, std::vector<std::shared_ptr<const BlockIndex>> columns);

// One entry per dataset segment, each from its first morsel.
void attach_dataset_block_indexes(TableSource& source, const std::vector<SegmentBlockIndexes>& segments);

// How one predicate's probe values sit in the block indexes: `Abandon` when an index names a block
// past the morsels of its entry (it was not written for this source).
enum class PruneStep : uint8_t { Continue, Abandon };
PruneStep prune_by_block_index(const TableSource& source, uint64_t column, std::span<const int64_t> values,
                               std::optional<BlockVector<uint8_t>>& keep);

}  // namespace tarvik
