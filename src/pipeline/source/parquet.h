// The Parquet pipeline source: one morsel per (file, row group) that footer statistics do not rule
// out, read as one lazy column per wanted column. A lazy column has read nothing when its morsel is
// read; it reads, decompresses and caches its chunk's pages when a stage first asks for values,
// rows or dictionary predicates, and it answers each question reading as little as the question
// allows. The scan state behind them is built once on the caller's thread by open_parquet_source
// and then only read, by any number of workers at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "column_ref.h"
#include "exec/phys.h"
#include "io/parquet_chunk.h"
#include "io/parquet_read.h"
#include "pipeline/source/source.h"
#include "plan/plan.h"
#include "runtime.h"

namespace tarvik {

// What the source, its lazy columns and their detached gatherers share; never changed after
// open_parquet_source builds it. Its count is atomic: workers take and drop shares.
struct ParquetScanState {
  std::vector<ParquetFile> files;
  std::vector<uint64_t> column_positions;                 // per wanted column, its schema position
  std::vector<std::pair<uint64_t, uint64_t>> morsels;     // (file, row group) pairs kept, in scan order
};
using ParquetScanStateRef = std::shared_ptr<const ParquetScanState>;

// The source over a scan state: morsel i is entry i of the state's morsels.
class ParquetSource final : public Source {
 public:
  ParquetSource(std::vector<Kind> kinds, ParquetScanStateRef state);
  uint64_t morsel_count() const override { return state_->morsels.size(); }
  // One new lazy column per wanted column, no selection, the row group's row count; reads no page.
  Result<Batch> read_morsel(uint64_t morsel) override;
  // The least minimum and greatest maximum of the kept row groups' integer statistics; none when
  // a row group has none, or has text or float ones.
  std::optional<std::pair<int64_t, int64_t>> column_range(uint64_t column) override;
  // The kept row groups' row counts from the footers, added with saturation.
  std::optional<uint64_t> row_count_hint() const override;
  // A morsel's lazy columns are made afresh from the scan state at every read.
  bool rereads_morsels() const override { return true; }
  const ParquetScanStateRef& state() const noexcept { return state_; }

 private:
  ParquetScanStateRef state_;
};

// Opens every file of the path, resolves the wanted columns against the first file's schema (by
// exact name, then kind) and keeps the row groups that `bounds` do not prune.
Result<std::unique_ptr<ParquetSource>> open_parquet_source(std::string_view path, const Schema& columns,
                                                           std::span<const ColumnBound> bounds);

// The footer statistics of one wanted column's chunk: each bound an integer, or the statistics
// value's bytes (floats as their 8 little-endian bytes, texts as themselves).
struct RowGroupColumnStats {
  using Bound = std::variant<int64_t, ByteString>;
  Bound min;
  Bound max;
  bool no_nulls = false;  // the chunk certainly holds no null
};
std::optional<RowGroupColumnStats> row_group_column_stats(const ParquetScanState& state, uint64_t file,
                                                          uint64_t row_group, uint64_t column);

// Where one column chunk of a scan is: a share of the state, the file, the row group, the wanted
// column's position (and the number of wanted columns) and its kind. All indices are in range.
struct ParquetChunkRef {
  ParquetScanStateRef state;
  uint64_t file = 0;
  uint64_t row_group = 0;
  uint64_t column = 0;
  uint64_t column_count = 0;
  Kind kind = Kind::Int;

  const ParquetFile& parquet_file() const { return state->files[file]; }
  const RowGroupMeta& group() const { return parquet_file().meta->row_groups[row_group]; }
  uint64_t schema_position() const { return state->column_positions[column]; }
  const ColumnChunkMeta& chunk_meta() const { return group().chunks[schema_position()]; }
  const ParquetColumn& parquet_column() const { return parquet_file().meta->columns[schema_position()]; }
  // The row group's num_rows, read signed: the page reads refuse a negative one.
  int64_t num_rows() const { return group().num_rows; }
  // The chunk's pages, read and checked against the row group's row count.
  Result<ChunkPages> read_pages() const;
  // The requested rows read from only the pages that hold them, on up to `workers` pool tasks.
  Result<Vector> decode_rows(std::span<const uint32_t> rows, uint64_t workers = 1) const;
  // Every row of pages read before.
  Result<Vector> decode_all(const ChunkPages& pages) const;
};

// Which road the last take of a lazy column took (tests and benchmarks read it).
enum class TakePath : uint8_t { None, Sparse, CachedGather, Dense };

// The storage of one column of one Parquet morsel. Used by one thread at a time: the worker that
// read the morsel; its page cache is filled without a lock. The cached pages are charged against
// the memory budget while the column holds them, so that the operators fed by the scan see the
// decode's memory beside their own and spill or stop in time.
class LazyParquetColumn final : public ColumnStorage {
 public:
  explicit LazyParquetColumn(ParquetChunkRef chunk) : chunk_(std::move(chunk)) {}

  Kind kind() const override { return chunk_.kind; }
  // From the chunk's footer statistics; reads no page.
  std::optional<ValueRange> value_range() const override;
  Result<Vector> to_vector() const override;
  // Sparse (only the pages of the rows) for at most a quarter of the rows while nothing is cached,
  // straight from the cached pages for at most half, else the whole chunk decoded and gathered.
  // The sparse read shares a numeric chunk's pages out among the pool's workers: a row group is
  // one morsel, and the last morsels of a run would otherwise keep all but a few workers idle.
  Result<Vector> gather_rows(std::span<const uint32_t> rows) const override;
  // Answered per dictionary entry when the chunk is dictionary-coded from end to end.
  std::optional<Result<BlockVector<uint8_t>>> cmp_encoded(std::span<const EncodedComparison> comparisons) const override;
  // A lazy column has no resident cell.
  CellRef clone_ref() const override { return CellRef(); }
  std::unique_ptr<GatherHandle> clone_boxed() const override;

  // The chunk's pages, read and checked on the first call and kept for the later ones.
  Result<std::shared_ptr<const ChunkPages>> pages() const;
  bool pages_cached() const noexcept { return pages_ != nullptr; }
  TakePath last_take_path() const noexcept { return last_take_; }

 private:
  ParquetChunkRef chunk_;
  mutable std::shared_ptr<const ChunkPages> pages_;
  mutable StateCharge pages_charge_;
  mutable TakePath last_take_ = TakePath::None;
};

// The detached form of a lazy column: the same chunk, no page cache; may run on any thread.
class ParquetRowGatherer final : public GatherHandle {
 public:
  explicit ParquetRowGatherer(ParquetChunkRef chunk) : chunk_(std::move(chunk)) {}
  // Sparse only up to one row in 512 of the row group; else the chunk is read and decoded whole.
  Result<Vector> gather_rows(std::span<const uint32_t> rows) const override;

 private:
  ParquetChunkRef chunk_;
};

// The rows as a vector of the column's kind: 64-bit, narrow (base and offsets), float or boolean
// lanes, string views, or dictionary codes over shared dictionary views; validity only where a
// row is null.
Vector chunk_values_into_vector(ChunkValues values, Kind kind);

}  // namespace tarvik
