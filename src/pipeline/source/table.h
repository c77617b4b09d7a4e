// The table source: the source over resident tables (user frames and materialised scans). It cuts
// every input table into morsels of at most BLOCK_LANES rows when it is built, one shared cell per
// selected column, so reading a morsel later copies nothing; each morsel is handed out exactly once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/source/source.h"
#include "pool.h"

namespace tarvik {

inline constexpr const char* EACH_MORSEL_READ_ONCE = "each morsel is read exactly once";

class TableSource final : public Source {
 public:
  uint64_t morsel_count() const override { return slots_.size(); }
  Result<Batch> read_morsel(uint64_t morsel) override;
  std::optional<std::vector<CellRef>> peek_morsel(uint64_t morsel) override;
  std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t column) override;
  std::optional<double> column_cardinality_hint(uint64_t column) const override;
  std::optional<MorselColumnRange> morsel_column_range(uint64_t morsel, uint64_t column) override;
  bool is_sorted_by(uint64_t column) override;

  // The first morsel of each input table that produced morsels, in input order.
  const std::vector<uint64_t>& table_starts() const noexcept { return table_starts_; }
  // Set by the driver between building and the first read.
  std::vector<std::optional<double>> cardinality_hints;

 private:
  friend Result<std::unique_ptr<TableSource>> build_table_source(const std::vector<CellRef>& tables,
                                                                 const std::vector<std::string>& columns);
  // One morsel: its cells while held, nothing once taken.
  struct MorselSlot {
    PoisonMutex lock{"morsel slot"};
    uint64_t rows = 0;
    std::optional<std::vector<CellRef>> cells;
  };

  std::vector<std::unique_ptr<MorselSlot>> slots_;
  std::vector<uint64_t> table_starts_;
};

// Cuts the tables into morsels over the named columns; "type mismatch" when a table lacks one.
Result<std::unique_ptr<TableSource>> build_table_source(const std::vector<CellRef>& tables,
                                                        const std::vector<std::string>& columns);

}  // namespace tarvik
