/*
 * Turns the footers of a Parquet path into a list of row groups worth reading, then serves each
 * one as a batch of columns that fetch their data on demand. Opening settles column positions and
 * pruning once; reading a morsel only builds chunk references over that shared state. A column's
 * first request for data loads its pages, except for a small ascending take, which goes to the
 * file directly. The decoded values then pass through one conversion into the engine's vector
 * forms. Footer statistics take a separate path and answer range questions without touching a
 * page.
 */
#include "pipeline/source/parquet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "exec/parallel.h"
#include "io/parquet_predicates.h"
#include "runtime.h"

namespace tarvik {

namespace {

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

// A zero byte marks a null row. The list is dropped when it holds no zero, so later steps see a
// missing mask instead of scanning one that says nothing: 1,1,1 gives none, while 1,0,1 is kept as
// it is.
std::optional<BlockVector<uint8_t>> validity_with_nulls(BlockVector<uint8_t> validity) {
  if (validity.empty() || std::memchr(validity.data(), 0, validity.size()) == nullptr) return std::nullopt;
  return validity;
}

// The order of the tests matters: std::get at the end throws unless the value is a string, so
// integers and doubles must have returned before it.
RowGroupColumnStats::Bound stats_bound(StatValue value) {
  if (const int64_t* integer = std::get_if<int64_t>(&value)) return *integer;
  if (const double* number = std::get_if<double>(&value)) {
    ByteString bytes(sizeof(double));
    std::memcpy(bytes.data(), number, sizeof(double));
    return bytes;
  }
  const std::string& text = std::get<std::string>(value);
  return ByteString(text.begin(), text.end());
}

}  // namespace

// --- Opening the source ------------------------------------------------------------------------

ParquetSource::ParquetSource(std::vector<Kind> kinds, ParquetScanStateRef state) : state_(std::move(state)) {
  // The kinds live in the base class, so they cannot be set in the initializer list and are
  // assigned here.
  kinds_ = std::move(kinds);
}

Result<std::unique_ptr<ParquetSource>> open_parquet_source(std::string_view path, const Schema& columns,
                                                           std::span<const ColumnBound> bounds) {
  Result<std::vector<ParquetFile>> files = open_parquet_files(path);
  if (!files) return std::move(files).error();
  Result<std::vector<uint64_t>> positions = resolve_parquet_columns(files->front().meta->columns, columns);
  if (!positions) return std::move(positions).error();
  auto state = std::make_shared<ParquetScanState>();
  // These positions come from the first file and index the columns and chunks of every file in the
  // state.
  state->column_positions = std::move(positions).value();
  for (uint64_t file = 0; file < files->size(); ++file) {
    const ParquetFileMeta& meta = *(*files)[file].meta;
    for (uint64_t group = 0; group < meta.row_groups.size(); ++group) {
      // Morsel numbers count kept row groups only. With groups 0, 1 and 2 in file 0 and group 1
      // pruned, morsel 0 is (0, 0) and morsel 1 is (0, 2), so a morsel number must go through this
      // list before it is used as a group number.
      if (!row_group_pruned(bounds, meta.columns, meta.row_groups[group].chunks)) state->morsels.emplace_back(file, group);
    }
  }
  // Moved only after the loop, which reads the footers through `files`.
  state->files = std::move(files).value();
  std::vector<Kind> kinds;
  kinds.reserve(columns.size());
  for (const Field& field : columns) kinds.push_back(field.kind);
  return std::make_unique<ParquetSource>(std::move(kinds), std::move(state));
}

Result<Batch> ParquetSource::read_morsel(uint64_t morsel) {
  // An index past the kept row groups is a caller's mistake and stops the run; it is not reported
  // as an error result.
  if (morsel >= state_->morsels.size()) stop_index_out_of_bounds(morsel, state_->morsels.size());
  const auto [file, group] = state_->morsels[morsel];
  TARVIK_ASSERT(file < state_->files.size() && group < state_->files[file].meta->row_groups.size());
  const int64_t rows = state_->files[file].meta->row_groups[group].num_rows;
  // A negative count would become a huge batch: the row group is refused before anything is read.
  if (rows < 0) return format_error(MSG_ROW_COUNT);
  Batch batch;
  batch.rows = static_cast<uint64_t>(rows);
  batch.columns.reserve(kinds_.size());
  for (uint64_t column = 0; column < kinds_.size(); ++column) {
    // Each reference takes its own share of the state, so a column may outlive the source that
    // made it.
    ParquetChunkRef chunk{state_, file, group, column, kinds_.size(), kinds_[column]};
    batch.columns.emplace_back(ColumnRef(std::make_shared<const LazyParquetColumn>(std::move(chunk))));
  }
  return batch;
}

std::optional<uint64_t> ParquetSource::row_count_hint() const {
  uint64_t rows = 0;
  for (const auto& [file, group] : state_->morsels) {
    const int64_t group_rows = state_->files[file].meta->row_groups[group].num_rows;
    // The builtin stores the sum back into `rows` and reports overflow, in which case the largest
    // uint64_t stands for the total. Negative counts are passed over here, since the read of that
    // morsel reports them. With every row group pruned the answer is 0, not none.
    if (group_rows > 0 && __builtin_add_overflow(rows, static_cast<uint64_t>(group_rows), &rows)) return ~uint64_t{0};
  }
  return rows;
}

std::optional<std::pair<int64_t, int64_t>> ParquetSource::column_range(uint64_t column) {
  if (state_->morsels.empty() || column >= kinds_.size()) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> range;
  for (const auto& [file, group] : state_->morsels) {
    const std::optional<RowGroupColumnStats> stats = row_group_column_stats(*state_, file, group, column);
    // One row group without usable statistics voids the whole answer, because its values could lie
    // outside the range gathered so far. Groups of (3, 9) and (1, 5) give (1, 9).
    if (!stats) return std::nullopt;
    const int64_t* minimum = std::get_if<int64_t>(&stats->min);
    const int64_t* maximum = std::get_if<int64_t>(&stats->max);
    if (minimum == nullptr || maximum == nullptr) return std::nullopt;
    range = range ? std::pair(std::min(range->first, *minimum), std::max(range->second, *maximum))
                  : std::pair(*minimum, *maximum);
  }
  return range;
}

std::optional<RowGroupColumnStats> row_group_column_stats(const ParquetScanState& state, uint64_t file,
                                                          uint64_t row_group, uint64_t column) {
  const ParquetFileMeta& meta = *state.files[file].meta;
  const uint64_t position = state.column_positions[column];
  const ParquetColumn& parquet_column = meta.columns[position];
  const ColumnChunkMeta& chunk = meta.row_groups[row_group].chunks[position];
  if (parquet_column.kind == Kind::Str) {
    // Text statistics are their bytes as stored.
    if (!chunk.min || !chunk.max) return std::nullopt;
    // A missing null count proves nothing, so a nullable column is free of nulls only when the
    // count is present and zero.
    const bool no_nulls = !parquet_column.nullable || (chunk.null_count && *chunk.null_count == 0);
    return RowGroupColumnStats{*chunk.min, *chunk.max, no_nulls};
  }
  std::optional<ChunkStatsRange> range = chunk_stats_range(chunk, parquet_column);
  if (!range) return std::nullopt;
  return RowGroupColumnStats{stats_bound(std::move(range->min)), stats_bound(std::move(range->max)), range->no_nulls};
}

// --- One chunk ---------------------------------------------------------------------------------

Result<ChunkPages> ParquetChunkRef::read_pages() const {
  const int64_t rows = num_rows();
  if (rows < 0) return format_error(MSG_ROW_COUNT);
  // A row group of no rows has nothing to read; writers leave its chunk offsets meaningless.
  if (rows == 0) return ChunkPages{};
  Result<ChunkPages> pages =
      read_chunk_pages(parquet_file().mapping->bytes(), parquet_file().meta->row_groups, row_group, schema_position());
  if (!pages) return pages;
  // The counts are checked before the pages leave this method, so the decoders and the page cache
  // never receive pages that failed the check.
  Result<void> counted = check_page_counts(*pages, rows);
  if (!counted) return std::move(counted).error();
  return pages;
}

Result<Vector> ParquetChunkRef::decode_rows(std::span<const uint32_t> rows, uint64_t workers) const {
  if (num_rows() == 0) {
    // No row number is valid in an empty row group, so the first one asked for is already out of
    // bounds. An empty request still yields an empty vector of the right kind, through the decode
    // of no pages.
    if (!rows.empty()) stop_index_out_of_bounds(rows.front(), 0);
    return decode_all(ChunkPages{});
  }
  Result<ChunkValues> values =
      decode_chunk_rows(parquet_file().mapping->bytes(), chunk_meta(), parquet_column(), num_rows(), rows, workers);
  if (!values) return std::move(values).error();
  return chunk_values_into_vector(std::move(values).value(), kind);
}

Result<Vector> ParquetChunkRef::decode_all(const ChunkPages& pages) const {
  Result<ChunkValues> values = decode_chunk_values(parquet_column(), pages.dictionary, pages.pages);
  if (!values) return std::move(values).error();
  return chunk_values_into_vector(std::move(values).value(), kind);
}

// --- Lazy columns ------------------------------------------------------------------------------

Result<std::shared_ptr<const ChunkPages>> LazyParquetColumn::pages() const {
  // The cache is filled inside a const method without a lock, which holds only while one thread
  // uses the column. A failed read leaves it empty, so the next call reads again.
  if (pages_) return pages_;
  Result<ChunkPages> read = chunk_.read_pages();
  if (!read) return std::move(read).error();
  pages_ = std::make_shared<const ChunkPages>(std::move(read).value());
  // The scan cannot spill: an answer over the budget is left to the operators it feeds, whose own
  // charges then see the total.
  static_cast<void>(pages_charge_.set(pages_->held_bytes()));
  return pages_;
}

std::optional<ValueRange> LazyParquetColumn::value_range() const {
  const std::optional<ChunkStatsRange> range = chunk_stats_range(chunk_.chunk_meta(), chunk_.parquet_column());
  if (!range) return std::nullopt;
  const uint8_t all_valid = range->no_nulls ? 1 : 0;
  const auto* min_int = std::get_if<int64_t>(&range->min);
  const auto* max_int = std::get_if<int64_t>(&range->max);
  // Both bounds must have the same type. Their bits are carried over unchanged, so -1 travels as a
  // word of all ones and has to be read back as signed.
  if (min_int != nullptr && max_int != nullptr)
    return ValueRange{ValueRange::RangeKind::Int, std::bit_cast<uint64_t>(*min_int), std::bit_cast<uint64_t>(*max_int),
                      all_valid};
  const auto* min_float = std::get_if<double>(&range->min);
  const auto* max_float = std::get_if<double>(&range->max);
  if (min_float != nullptr && max_float != nullptr)
    return ValueRange{ValueRange::RangeKind::Float, std::bit_cast<uint64_t>(*min_float),
                      std::bit_cast<uint64_t>(*max_float), all_valid};
  // Text statistics end here: the range form built above has only integer and float variants.
  return std::nullopt;
}

// Only the pages are cached, not the values, so every call decodes the chunk again.
Result<Vector> LazyParquetColumn::to_vector() const {
  Result<std::shared_ptr<const ChunkPages>> loaded = pages();
  if (!loaded) return std::move(loaded).error();
  return chunk_.decode_all(**loaded);
}

Result<Vector> LazyParquetColumn::gather_rows(std::span<const uint32_t> rows) const {
  // Clamping keeps a negative count from becoming a huge unsigned one. A non-empty list then fails
  // the ascending test and reaches pages(), which refuses the row group.
  const uint64_t row_count = static_cast<uint64_t>(std::max<int64_t>(chunk_.num_rows(), 0));
  // The sparse readers walk pages forwards only: they take ascending rows inside the row group.
  // Other lists go to the whole-chunk path, which takes any order and refuses rows past the end.
  const bool ascending = rows_ascending_below(rows, row_count);
  // In a row group of 1000 rows, 200 ascending rows are read sparsely if nothing is cached, and
  // from the cached pages otherwise. 400 rows load the pages and gather from them if the column is
  // numeric, and 600 decode the whole chunk. The division rounds down, so a group of 3 rows goes
  // sparse only for an empty list.
  if (ascending && !pages_ && rows.size() <= row_count / 4) {
    last_take_ = TakePath::Sparse;
    return chunk_.decode_rows(rows, workers_within_cores(effective_worker_count()));
  }
  Result<std::shared_ptr<const ChunkPages>> loaded = pages();
  if (!loaded) return std::move(loaded).error();
  const ChunkPages& cached = **loaded;
  const ParquetColumn& column = chunk_.parquet_column();
  if (ascending && rows.size() <= row_count / 2 && column.kind != Kind::Bool && column.kind != Kind::Str) {
    // The list points into the cached pages, which `loaded` keeps alive until the gather is done.
    std::vector<PageAt> listed;
    listed.reserve(cached.pages.size());
    uint64_t first = 0;
    for (const DataPage& page : cached.pages) {
      // Each page is paired with the number of its first row, a running sum of the counts before
      // it: pages of 100, 100 and 50 values start at rows 0, 100 and 200.
      listed.push_back(PageAt{&page, first});
      first += static_cast<uint64_t>(page.num_values);
    }
    std::optional<ParquetDict> dictionary;
    if (cached.dictionary) {
      Result<ParquetDict> decoded = decode_dictionary_page(cached.dictionary->bytes(), column);
      if (!decoded) return std::move(decoded).error();
      dictionary = std::move(decoded).value();
    }
    Result<std::optional<ChunkValues>> gathered =
        gather_numeric_rows(listed, column, dictionary ? &*dictionary : nullptr, rows);
    if (!gathered) return std::move(gathered).error();
    // An empty inner value is no failure: the gather declined these pages, and the dense path
    // below takes over.
    if (*gathered) {
      last_take_ = TakePath::CachedGather;
      return chunk_values_into_vector(std::move(**gathered), chunk_.kind);
    }
  }
  last_take_ = TakePath::Dense;
  Result<Vector> full = chunk_.decode_all(cached);
  if (!full) return full;
  return gather_rows_into_vector(*full, rows);
}

std::optional<Result<BlockVector<uint8_t>>> LazyParquetColumn::cmp_encoded(
    std::span<const EncodedComparison> comparisons) const {
  // None means that the comparison has no answer in encoded form. A failed page read is returned
  // inside the optional instead, so that it surfaces as an error and is not mistaken for none.
  // Pages loaded here stay cached for a later decode.
  if (chunk_.num_rows() == 0) return std::nullopt;
  Result<std::shared_ptr<const ChunkPages>> loaded = pages();
  if (!loaded) return Result<BlockVector<uint8_t>>(std::move(loaded).error());
  return eval_dict_predicates(**loaded, chunk_.parquet_column(), comparisons);
}

std::unique_ptr<GatherHandle> LazyParquetColumn::clone_boxed() const {
  // Only the chunk reference is copied. The unlocked page cache stays behind with the column,
  // which lets the gatherer run on another thread.
  return std::make_unique<ParquetRowGatherer>(chunk_);
}

Result<Vector> ParquetRowGatherer::gather_rows(std::span<const uint32_t> rows) const {
  const uint64_t row_count = static_cast<uint64_t>(std::max<int64_t>(chunk_.num_rows(), 0));
  // Without a cache, every call reads from the file anew. For 100000 rows the limit is 195 rows,
  // and below 512 rows it is 0, so any non-empty list decodes the whole chunk.
  if (rows_ascending_below(rows, row_count) && rows.size() <= row_count / 512) return chunk_.decode_rows(rows);
  Result<ChunkPages> pages = chunk_.read_pages();
  if (!pages) return std::move(pages).error();
  StateCharge pages_charge;
  static_cast<void>(pages_charge.set(pages->held_bytes()));
  Result<Vector> full = chunk_.decode_all(*pages);
  if (!full) return full;
  return gather_rows_into_vector(*full, rows);
}

// --- Into vectors ------------------------------------------------------------------------------

Vector chunk_values_into_vector(ChunkValues values, Kind kind) {
  return std::visit(
      [kind](auto&& form) -> Vector {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, TextValues>) {
          return Vector{ViewsLanes{std::move(form.views)}, std::nullopt, kind};
        } else if constexpr (std::is_same_v<Form, DictTextValues>) {
          // The dictionary becomes a text vector of its own and the rows keep only codes into it,
          // so a repeated string is not copied for each row.
          VectorRef dictionary(Vector{ViewsLanes{std::move(form.dictionary)}, std::nullopt, Kind::Str});
          return Vector{DictStrLanes{nullptr, nullptr, std::move(dictionary), std::move(form.codes)},
                        validity_with_nulls(std::move(form.validity)), kind};
        } else if constexpr (std::is_same_v<Form, IntValues>) {
          return Vector{IntLanes{std::move(form.values)}, validity_with_nulls(std::move(form.validity)), kind};
        } else if constexpr (std::is_same_v<Form, NarrowIntValues>) {
          // A row's value is the base plus its offset: base 1000 with offset 7 stands for 1007.
          return Vector{ForLanes{form.base, NarrowLanes{std::move(form.offsets)}},
                        validity_with_nulls(std::move(form.validity)), kind};
        } else if constexpr (std::is_same_v<Form, FloatValues>) {
          return Vector{FloatLanes{std::move(form.values)}, validity_with_nulls(std::move(form.validity)), kind};
        } else {
          // This last branch takes every form not named above, so a form added to the variant
          // needs its own branch or it is treated as boolean.
          return Vector{BoolLanes{std::move(form.values)}, validity_with_nulls(std::move(form.validity)), kind};
        }
      },
      std::move(values));
}

}  // namespace tarvik
