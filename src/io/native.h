// Native table directories: a manifest "manifest.vx3" naming the columns, the row count and where
// every record of every column lies, and one column file per column. This module encodes and
// parses manifests, reads the records of a column file into cells that point into the file's
// mapping (zero-copy, every record checked by the stored-record validator first), and reads whole
// tables or wanted columns through the process-wide column cache. Callers: DataFrame.read_native,
// plan execution, spilling operators reading back their runs, and the worker protocol's frames.
//
// Files are read through read-only memory mappings. A mapped file that another process truncates
// while it is mapped raises SIGBUS on access and kills the process; keep tables in directories
// that only trusted writers change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"

namespace tarvik {

inline constexpr char MANIFEST_FILE_NAME[] = "manifest.vx3";
inline constexpr char MANIFEST_TMP_FILE_NAME[] = "manifest.vx3.tmp";
// "vx3man" and "vx3col", each padded with two zero bytes to 8 bytes.
inline constexpr uint8_t MANIFEST_MAGIC[8] = {'v', 'x', '3', 'm', 'a', 'n', 0, 0};
inline constexpr uint8_t COLUMN_MAGIC[8] = {'v', 'x', '3', 'c', 'o', 'l', 0, 0};
inline constexpr uint16_t NATIVE_FORMAT_VERSION = 2;
inline constexpr uint64_t COLUMN_FILE_HEADER_BYTES = 16;

// Tags of the auxiliary pieces a manifest column may carry.
enum class EntryTag : uint16_t {
  Sketch = 1,
  DictValues = 2,
  DictFsst = 3,
  BlockIndex = 4,
  DistinctFlag = 5,
};

// One data record of a column: its byte offset in the column file and its lane count.
struct BlockRef {
  uint64_t offset;
  uint64_t lanes;
  bool operator==(const BlockRef&) const = default;
};

// An auxiliary piece of a column; the parser keeps any tag as it is.
struct ColumnEntry {
  uint16_t tag;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  bool operator==(const ColumnEntry&) const = default;
};

struct ManifestColumn {
  std::string name;
  Kind kind;
  std::string file;
  std::vector<BlockRef> blocks;
  std::vector<ColumnEntry> entries;
  bool operator==(const ManifestColumn&) const = default;
};

struct Manifest {
  std::vector<ManifestColumn> columns;
  uint64_t row_count = 0;
  bool operator==(const Manifest&) const = default;
};

// The dictionary of a Str column: the tag (DictValues or DictFsst) and pairs of its column's last
// entry with one of those tags.
struct DictEntryRef {
  EntryTag tag;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
};
// The column's dictionary entry, found from the end of its entry list; none without one.
std::optional<DictEntryRef> dict_entry_of(const ManifestColumn& column);

// The bytes of a column file (or of a received column image) that lie inside a registered
// mapping, and the kind of the column they hold. Borrowed: cells made from it hold their own
// references to the mapping.
struct ColumnFileView {
  const uint8_t* bytes;
  uint64_t length;
  Kind kind;
};

// --- Manifests ----------------------------------------------------------------------------------

// The manifest's bytes in version 2 form.
std::vector<uint8_t> encode_manifest(const Manifest& manifest);

// Replaces "manifest.vx3" in the directory through "manifest.vx3.tmp": written, synced, renamed,
// and the directory synced (without `sync`, for spill runs that die with their operation, neither
// sync is made). A failure leaves the previous manifest in force.
Result<void> write_manifest_file(std::string_view directory, const Manifest& manifest, bool sync = true);

// A reader over manifest bytes (little-endian, no padding) that fails every short read with one
// format message. Table manifests and dataset manifests share it.
class ManifestCursor {
 public:
  ManifestCursor(std::span<const uint8_t> bytes, const char* truncated_message)
      : bytes_(bytes), truncated_message_(truncated_message) {}

  uint64_t left() const noexcept { return bytes_.size() - at_; }
  Result<std::span<const uint8_t>> read_bytes(uint64_t count);
  Result<uint8_t> read_u8();
  Result<uint32_t> read_u32();
  Result<uint64_t> read_u64();
  // A u32 length and that many bytes of UTF-8. A length above the whole input fails
  // "{label} length {n} exceeds manifest size", bytes that are not UTF-8 "{label} is not valid text".
  Result<std::string> read_text(const char* label);
  // `count` pairs; kept when `keep`, else skipped whole. Reserves no more than the bytes left
  // could hold.
  Result<std::vector<std::pair<uint64_t, uint64_t>>> read_pairs(uint64_t count, bool keep);

 private:
  std::span<const uint8_t> bytes_;
  uint64_t at_ = 0;
  const char* truncated_message_;
};

// Parses manifest bytes. With wanted names, only the columns of those names keep their block lists
// and entry pairs (and have their lanes checked against the row count).
Result<Manifest> parse_manifest(std::span<const uint8_t> bytes,
                                const std::optional<std::vector<std::string>>& wanted = std::nullopt);

// --- Column records -----------------------------------------------------------------------------

// The column file header check: magic and a version of 1 or 2.
Result<void> check_column_file_header(std::span<const uint8_t> bytes);

struct RecordRead {
  CellRef cell;
  uint64_t next;  // the first multiple of 8 after the record (after a Dict's child)
};
// Reads the record at `offset` into an unshared cell whose payload points into the view. A record
// that is not top-level is a Dict's child and may not be a Dict itself.
Result<RecordRead> read_column_record(const ColumnFileView& view, uint64_t offset, bool top_level = true);

// Links a GlobalDict cell to its column's dictionary (a Str column), after checking the code
// width and every code against it; other encodings pass unchanged.
Result<void> attach_global_dict(Cell* cell, const Cell* dictionary);

// The column cell of a column's records: the record's cell for one record, a Directory over them
// for several (each then holding at most one block of lanes).
Result<CellRef> decode_column_records(const ColumnFileView& view, std::span<const BlockRef> blocks, Kind kind,
                                      uint64_t row_count, const Cell* dictionary);

// --- Reading tables -----------------------------------------------------------------------------

// A column a plan expects: its name and kind.
struct WantedColumn {
  std::string name;
  Kind kind;
};

// The manifest of a table directory (a local path or an http:// URL).
Result<Manifest> read_manifest(std::string_view directory,
                               const std::optional<std::vector<std::string>>& wanted = std::nullopt);

struct NativeTable {
  CellRef table;
  std::vector<std::string> names;
};
// Every column of the table, in manifest order, loaded through the column cache.
Result<NativeTable> read_native_table(std::string_view directory);

// The wanted columns, in the order asked for, each checked against the kind the plan expects.
Result<CellRef> read_native_columns(std::string_view directory, std::span<const WantedColumn> wanted);

// read_native_table's table.
Result<CellRef> read_native(std::string_view directory);

// The projected columns of the rows with the given numbers (positions in the table, counted over
// each column's manifest blocks), one column per projected column holding the rows in request
// order, repeats included. Only the blocks holding a requested row are read, each once; an empty
// row list opens no column file. "row {} is past the end of column {}" for a row at or past the end.
Result<std::vector<CellRef>> gather_native_rows(std::string_view directory, std::span<const WantedColumn> columns,
                                                std::span<const uint64_t> rows);
// Test hook: how many block records gather_native_rows has read in this process.
uint64_t gathered_record_count() noexcept;

// "{directory}/{file}".
std::string join_table_path(std::string_view directory, std::string_view file);

// --- Statistics beside columns ------------------------------------------------------------------
//
// Sketches, block indexes and distinct flags are advisory: a missing, unreadable or malformed one
// counts as absent. Every stored length is bounded before anything is allocated for it.

// The first column of the manifest with exactly this name, or null.
const ManifestColumn* find_manifest_column(const Manifest& manifest, std::string_view name);

// The column's last entry with the tag, or null.
const ColumnEntry* last_entry_with_tag(const ManifestColumn& column, EntryTag tag);

// The directory with every trailing "/" removed, then "/" and the file name.
std::string column_file_path(std::string_view directory, std::string_view file);

// The bytes of the ranges (offset, length), concatenated in order, read from an open file of
// `file_size` bytes; none when a range does not lie inside the file, the total passes `max_bytes`,
// or a read fails.
std::optional<std::vector<uint8_t>> read_entry_ranges(int fd, uint64_t file_size,
                                                      std::span<const std::pair<uint64_t, uint64_t>> ranges,
                                                      uint64_t max_bytes);

// The bytes of the named column's last entry with the tag (only its first range when
// `first_range_only`), read from the local file or, for an http:// table, from the local object
// cache's copy only; none for any problem.
std::optional<std::vector<uint8_t>> read_column_statistic(std::string_view directory, const Manifest& manifest,
                                                          std::string_view name, EntryTag tag, uint64_t max_bytes,
                                                          bool first_range_only);

// Answers of read_distinct_flags.
inline constexpr uint8_t DISTINCT_NO = 0;
inline constexpr uint8_t DISTINCT_YES = 1;
inline constexpr uint8_t DISTINCT_UNKNOWN = 2;
// The stored flag's bytes: the form marker 1, then 1 when no valid value occurs twice.
inline constexpr uint8_t DISTINCT_FLAG_FORM = 1;
inline constexpr uint64_t DISTINCT_FLAG_BYTES = 2;

// Per name, in order: 1 when the column's stored flag says its valid values are distinct, 0 when
// it says they are not, 2 when unknown (no such column, no flag, unreadable). Only an unreadable
// manifest is an error.
Result<std::vector<uint8_t>> read_distinct_flags(std::string_view directory, const std::vector<std::string>& names);
// The same from a manifest already read.
std::vector<uint8_t> read_distinct_flags(std::string_view directory, const Manifest& manifest,
                                         const std::vector<std::string>& names);

}  // namespace tarvik
