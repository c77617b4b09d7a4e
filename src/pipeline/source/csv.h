// The CSV source: the pipeline source of a scan over a CSV file. Opening maps the file, checks the
// header and counts the records once, noting where every run of 2048 records starts; each morsel
// is parsed into typed columns only when a worker reads it, so the parse spreads over all workers.
// Pages already scanned, or parsed region by region, are handed back to the kernel, so a large
// file never stays resident as a whole.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "io/csv/records.h"
#include "pipeline/source/source.h"
#include "plan/plan.h"

namespace tarvik {

// Records per morsel.
inline constexpr uint64_t CSV_MORSEL_RECORDS = 2048;
// How far the opening scan runs before it releases the pages behind it.
inline constexpr uint64_t CSV_RELEASE_STRIDE = 64ULL << 20;
// The parsed morsels' pages go back to the kernel a region of this many bytes at a time: a release
// interrupts every core that runs the process to drop the pages from its address cache, which
// once per morsel would cost more at many workers than the parse gains from them.
inline constexpr uint64_t CSV_RELEASE_REGION = 4ULL << 20;

class CsvSource final : public Source {
 public:
  uint64_t morsel_count() const override;
  Result<Batch> read_morsel(uint64_t morsel) override;

  uint64_t record_count() const noexcept { return record_count_; }
  // Whether the opening scan reached the end of the data rather than the row cap.
  bool complete() const noexcept { return complete_; }

 private:
  void count_region_readers();
  void release_read_regions(uint64_t start, uint64_t end);

  friend Result<std::unique_ptr<CsvSource>> open_csv_source(std::string_view path, const CsvOptions& options,
                                                            const Schema& schema,
                                                            const std::vector<std::string>& projection,
                                                            std::optional<uint64_t> row_cap);
  CsvOptions options_;
  Schema schema_;
  std::vector<uint64_t> projection_;
  std::vector<uint64_t> field_map_;
  // Where morsel i starts; the last entry is where the scanned data ends.
  std::vector<uint64_t> morsel_starts_;
  CsvMapping mapping_;
  // Per region of CSV_RELEASE_REGION bytes, how many morsels that touch it are still unread; the
  // read that takes the count to zero releases the region's pages.
  std::unique_ptr<std::atomic<uint32_t>[]> unread_in_region_;
  uint64_t record_count_ = 0;
  bool complete_ = true;
};

// Opens the scan of `path` for the output columns `projection` (names of `schema`, each at most
// once, else "type mismatch"), reading at most `row_cap` records when one is given. The header's
// field count must match the schema's.
Result<std::unique_ptr<CsvSource>> open_csv_source(std::string_view path, const CsvOptions& options,
                                                   const Schema& schema, const std::vector<std::string>& projection,
                                                   std::optional<uint64_t> row_cap);

// The scan read whole into one resident table, for plan shapes that need a table rather than a
// stream: the columns named in `projection` (a name not in `schema` is "type mismatch"), in the
// file's field order whatever order the names come in, so callers select by name. A row cap
// reads at most that many records.
Result<CellRef> read_csv_scan_table(std::string_view path, const CsvOptions& options, const Schema& schema,
                                    const std::vector<std::string>& projection, std::optional<uint64_t> row_cap);

}  // namespace tarvik
