// Reading Parquet file sets into columns: opening every file of a path and checking that they
// share the first file's schema, skipping row groups whose footer statistics exclude every wanted
// row, answering counts, minima and maximima from the footers alone, decoding one row group per
// task into a table, and the eager read that decodes each (row group, column) chunk as one item on
// scoped threads and concatenates its columns in file and row-group order. Files are mapped whole; the result columns keep no
// reference to any mapping.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "exec/phys.h"
#include "io/object_fetch.h"
#include "io/parquet_meta.h"
#include "io/parquet_pages.h"
#include "io/parquet_values.h"
#include "plan/plan.h"

namespace tarvik {

inline constexpr std::string_view MSG_SCHEMA_DISAGREES = "{}: schema disagrees with the first file";
inline constexpr std::string_view MSG_COLUMN_NOT_IN_FILE = "column {} is not in the file";
inline constexpr std::string_view MSG_ROW_COUNT = "row group row count disagrees with its pages";
inline constexpr std::string_view MSG_TEXT_DICTIONARY = "text chunk with a non-text dictionary";

// A text chunk whose dictionary has at most this many entries, and whose pages all use it, is
// read as one-byte codes over one dictionary cell.
inline constexpr size_t TEXT_DICT_CODE_ENTRIES = 256;

// One whole-file mapping, unmapped when the last holder lets go.
class FileMapping {
 public:
  explicit FileMapping(MappedFile file) noexcept : file_(file) {}
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { unmap_file(file_); }
  std::span<const uint8_t> bytes() const noexcept { return {file_.address, static_cast<size_t>(file_.length)}; }

 private:
  MappedFile file_;
};

struct ParquetFile {
  std::string path;  // as the file set lists it
  std::shared_ptr<const FileMapping> mapping;
  std::shared_ptr<const ParquetFileMeta> meta;
};

// Every file of the path's set, in listing order; a later file whose (name, kind) columns differ
// from the first file's fails naming its path.
Result<std::vector<ParquetFile>> open_parquet_files(std::string_view path);

// The position of each wanted column in a file's columns: the first column of its exact name,
// which must have its kind ("column {} is not in the file", or "type mismatch").
Result<std::vector<uint64_t>> resolve_parquet_columns(const std::vector<ParquetColumn>& columns, const Schema& wanted);

// Statistics values of one variant compare as signed integers, numbers or bytes; NaN compares
// equal to everything. Values of different variants do not compare (none).
std::optional<int> compare_stat_values(const StatValue& a, const StatValue& b);

// True when the chunk statistics show that no row of the row group satisfies every bound.
bool row_group_pruned(std::span<const ColumnBound> bounds, const std::vector<ParquetColumn>& columns,
                      const std::vector<ColumnChunkMeta>& chunks);

// A minimum or maximum taken from footers: no non-null value anywhere, not answerable from the
// statistics, or the value.
struct FooterAbsent {
  bool operator==(const FooterAbsent&) const = default;
};
struct FooterUnknown {
  bool operator==(const FooterUnknown&) const = default;
};
using FooterBound = std::variant<FooterAbsent, FooterUnknown, StatValue>;

struct ColumnFooterStats {
  bool count_known = true;  // every row group's null count was known
  uint64_t non_null_count = 0;
  FooterBound min;
  FooterBound max;
};

// Per wanted column, over every row group of every file, from the footers alone.
Result<std::vector<ColumnFooterStats>> parquet_footer_stats(std::string_view path, const Schema& wanted);
// The same over files already opened (only their footers are read).
Result<std::vector<ColumnFooterStats>> footer_stats_of_files(std::span<const ParquetFile> files, const Schema& wanted);

struct ProjectedColumn {
  uint64_t position;  // in the file's columns
  Kind kind;
};

struct RowGroupTask {
  std::shared_ptr<const FileMapping> mapping;
  std::shared_ptr<const ParquetFileMeta> meta;
  uint64_t row_group;
};

struct DecodeEnv {
  std::vector<ProjectedColumn> columns;
  std::vector<std::string> names;  // one per projected column
};

// A page's value count must lie in [0, num_rows] (and within what a page buffer may hold), and
// the counts of a chunk's pages must add up to its row group's `num_rows`, itself at least 0:
// only then is anything sized from them.
Result<void> check_page_value_count(int64_t num_values, int64_t num_rows);
Result<void> check_page_counts(const ChunkPages& chunk, int64_t num_rows);

// One column chunk's pages as a column of the column's kind: leaves of at most BLOCK_LANES lanes,
// one-byte dictionary codes for text chunks read wholly through a dictionary of at most
// TEXT_DICT_CODE_ENTRIES entries, frame-of-reference leaves for null-free integers that stay
// within 32 bits of their minimum. The page counts must add up to `num_rows`.
Result<CellRef> decode_chunk_column(const ChunkPages& chunk, const ParquetColumn& column, int64_t num_rows);

// The chunk of the env's column `index` in one row group, decoded. The row group and the column
// positions must be in range (the caller resolved them).
Result<CellRef> decode_row_group_column(const DecodeEnv& env, const RowGroupTask& task, size_t index);

// The wanted chunks of one row group as a table named by the env. The row group and the column
// positions must be in range (the caller resolved them).
Result<CellRef> decode_row_group_task(const DecodeEnv& env, const RowGroupTask& task);

// One column per wanted (name, kind), over the row groups of every file that the bounds do not
// exclude, decoded one column chunk per task on up to the effective worker count of pool threads.
Result<std::vector<CellRef>> scan_parquet_files(std::string_view path, const Schema& wanted,
                                                std::span<const ColumnBound> bounds);
// The same over a file set already opened, which the call takes.
Result<std::vector<CellRef>> scan_opened_parquet_files(std::vector<ParquetFile> files, const Schema& wanted,
                                                       std::span<const ColumnBound> bounds);

// Every column of the first file over every row of every file, as a table.
Result<CellRef> read_parquet_table(std::string_view path);

}  // namespace tarvik
