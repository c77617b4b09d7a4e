// The process-wide caches of the native reader: whole-file mappings by path (at most 64 GiB of
// mapped files), loaded global dictionaries (32) and decoded columns (256), the latter two in the
// runtime record. Each file version is mapped, checked and decoded once for as long as it stays
// cached, however many reads share it. Lock order: column files, then path mappings or
// dictionaries, then the mapping registry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "alloc.h"
#include "error.h"
#include "io/native.h"

namespace tarvik {

// The column of a column file: from the cache when this version of the file was decoded before,
// else decoded now (open_column_file) and cached. A failed load leaves nothing behind.
Result<CellRef> load_cached_column(const std::string& path, std::span<const BlockRef> blocks, Kind kind,
                                   uint64_t row_count, const std::optional<DictEntryRef>& dictionary);

// The whole-file mapping of a path (fetched first for an http:// URL), with one mapping-registry
// reference for the caller, who releases it with release_mapping.
struct PathMapping {
  const uint8_t* base;
  uint64_t length;
};
Result<PathMapping> mapping_for_path(const std::string& path);

// Maps the column file, checks its header, loads its dictionary and decodes its records.
Result<CellRef> open_column_file(const std::string& path, std::span<const BlockRef> blocks, Kind kind,
                                 uint64_t row_count, const std::optional<DictEntryRef>& dictionary);

// A column file without a dictionary, decoded through a private mapping outside every cache: the
// mapping lives only as long as the cells that point into it. Spill tables, read once and then
// removed, are read this way, so that no cache keeps their unlinked files mapped.
Result<CellRef> open_column_file_uncached(const std::string& path, std::span<const BlockRef> blocks, Kind kind,
                                          uint64_t row_count);

// A spill table's column, by its manifest entry under `directory`, read as open_column_file_uncached
// reads; a column of no blocks is empty, as load_cached_column has it.
Result<CellRef> open_spill_column(const std::string& directory, const ManifestColumn& column, uint64_t rows);

// The dictionary column (Str) of a column file, through the dictionary cache; none without an
// entry.
Result<CellRef> load_dictionary_column(const std::string& path, const ColumnFileView& view,
                                       const std::optional<DictEntryRef>& dictionary);

// Test hook: how many columns open_column_file has decoded in this process.
uint64_t column_decode_count() noexcept;

}  // namespace tarvik
