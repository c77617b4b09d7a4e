// The source interface: what every morsel-driven pipeline reads its rows from. A source cuts its
// input into numbered morsels before the run and hands out each as one Batch when a worker asks.
// Drivers, worker bodies and streaming drivers use sources only through these operations.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"
#include "exec/prog.h"
#include "pipeline/step.h"

namespace tarvik {

struct MorselColumnRange {
  int64_t minimum = 0;
  int64_t maximum = 0;
  bool may_have_nulls = false;
};

// A morsel's cells as the source holds them, one per selected column in selection order, with the
// morsel's row count: what the columns of a lent batch would lend, without the batch.
struct LentMorsel {
  Cell* const* cells = nullptr;
  uint64_t rows = 0;
};

// Every operation may run on several threads at once. The defaults answer "nothing known".
class Source {
 public:
  virtual ~Source() = default;

  // Constant for the life of the source.
  virtual uint64_t morsel_count() const = 0;
  // One ColumnRef per selected column, no selection, the morsel's row count.
  virtual Result<Batch> read_morsel(uint64_t morsel) = 0;
  // The same batch, whose columns may lend the source's cells instead of holding references: for a
  // run that drops it, and every column moved out of it, before the source goes (a copy of a column
  // still takes its own reference). A source without cells to lend reads as read_morsel does.
  virtual Result<Batch> read_morsel_lent(uint64_t morsel) { return read_morsel(morsel); }
  // Whether read_morsel_cells serves this source: its morsels are resident cells that never fail
  // to read.
  virtual bool lends_morsel_cells() const { return false; }
  // Takes the morsel as read_morsel_lent does and returns its cells instead of a batch, for a run
  // whose stage step passes batches unchanged; the cells stay valid while the source lives. Only
  // called on a source that lends_morsel_cells.
  virtual LentMorsel read_morsel_cells(uint64_t) { stop_unreachable("a source that lends its morsel cells"); }
  // The morsel's cells without consuming it; none when the source cannot peek or it was read.
  virtual std::optional<std::vector<CellRef>> peek_morsel(uint64_t) { return std::nullopt; }
  virtual std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t) { return std::nullopt; }
  virtual std::optional<double> column_cardinality_hint(uint64_t) const { return std::nullopt; }
  // The rows of all the morsels, when the source knows them without reading one (a file's footer);
  // none when it does not.
  virtual std::optional<uint64_t> row_count_hint() const { return std::nullopt; }
  // Whether every morsel may be read again after a run has read it, as one of a file's row groups
  // may: a run that stops part way can then hand the whole input to another route.
  virtual bool rereads_morsels() const { return false; }
  virtual std::optional<MorselColumnRange> morsel_column_range(uint64_t, uint64_t) { return std::nullopt; }
  // One byte per morsel (1 = read it), or none when every morsel is read.
  virtual std::optional<BlockVector<uint8_t>> prune_morsels(const std::vector<Program>&) { return std::nullopt; }
  virtual bool is_sorted_by(uint64_t) { return false; }

  // The kind of every selected column, in selection order.
  const std::vector<Kind>& kinds() const noexcept { return kinds_; }

 protected:
  std::vector<Kind> kinds_;
};

}  // namespace tarvik
