/*
 * Opens column files as cells by mapping the file, checking its header, loading its dictionary and
 * decoding its records. load_cached_column and load_dictionary_column look in the runtime's caches
 * under a key made from the file's status and a position in it, and pass a loader for the case of
 * a miss. Whole-file mappings are shared by path through a cache under one mutex, while spill
 * columns are mapped afresh. Mappings are reference counted: whoever receives a PathMapping owes
 * one release_mapping, which decode_mapped_column pays for the open functions.
 */
#include "column_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "builder.h"
#include "fsst.h"
#include "io/object_fetch.h"
#include "runtime.h"
#include "utf8.h"

namespace tarvik {

namespace {

constexpr const char* MSG_EMPTY_METABLOCK = "empty dictionary metablock";
constexpr const char* MSG_FSST_EXTENT = "fsst dict extent past end";
constexpr const char* MSG_FSST_MALFORMED = "malformed fsst dictionary blob";
constexpr const char* MSG_DICT_LANES = "dict record lane count disagrees with manifest";
// The most bytes of mapped files the path cache keeps mapped.
constexpr uint64_t MAX_CACHED_MAPPING_BYTES = uint64_t{64} << 30;

// Counts the decodes that got past the header and dictionary checks, so a column answered from a
// cache does not add to it. It is a plain tally that orders no other memory, hence the relaxed
// accesses.
std::atomic<uint64_t> decode_count{0};

EngineError format_error(const char* message) { return EngineError::format(message); }

// The status of the file a path reads from (an http:// URL's cached copy, fetched when absent).
Result<struct stat> status_of(const std::string& path) {
  // The status is taken from the local file that fetch_object names, since stat knows nothing of
  // URLs.
  Result<std::string> local = fetch_object(path);
  if (!local) return std::move(local).error();
  struct stat status;
  if (::stat(local->c_str(), &status) != 0) return EngineError::io(IoError::last_os_error());
  return status;
}

// `locator` and `span` tell apart the parts of one file: the last block's offset and the row count
// for a column, the last pair's offset and the sum of the pairs' second members for a dictionary.
// The time is joined into one number, so 2 s and 5 ns become 2'000'000'005.
CacheKey key_of(const struct stat& status, uint64_t locator, uint64_t span) {
  const uint64_t mtime_ns = static_cast<uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000u +
                            static_cast<uint64_t>(status.st_mtim.tv_nsec);
  return CacheKey{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), locator, span,
                  static_cast<uint64_t>(status.st_size), mtime_ns};
}

// Whole-file mappings by the path text as given, each entry holding one registry reference.
class PathMappingCache {
 public:
  // The lock is held through the mapping itself, so two threads asking for one path cannot both
  // map it; the price is that a slow fetch holds up the other paths too. The reference that comes
  // with the result belongs to the caller.
  Result<PathMapping> get(const std::string& path, const struct stat& status) {
    std::lock_guard<std::mutex> guard(lock_);
    if (poisoned_) stop_assert("path mapping mutex is not poisoned");
    try {
      return get_locked(path, status);
    } catch (...) {
      // An exception may leave entries_ and total_ out of step, so later calls stop rather than
      // use them. An error returned as a Result does not poison the cache.
      poisoned_ = true;
      throw;
    }
  }

 private:
  struct Entry {
    uint64_t device, inode, size, mtime_nanoseconds;
    const uint8_t* base;
    uint64_t length;
    bool same_file(const struct stat& status) const {
      return device == static_cast<uint64_t>(status.st_dev) && inode == static_cast<uint64_t>(status.st_ino) &&
             size == static_cast<uint64_t>(status.st_size) &&
             mtime_nanoseconds == static_cast<uint64_t>(status.st_mtim.tv_nsec);
    }
  };

  Result<PathMapping> get_locked(const std::string& path, const struct stat& status) {
    auto found = entries_.find(path);
    if (found != entries_.end()) {
      if (found->second.same_file(status)) {
        // The caller's reference is taken while the lock is still held; otherwise another thread
        // could replace the entry and release the mapping before the caller had a hold on it.
        retain_mapping(found->second.base);
        return PathMapping{found->second.base, found->second.length};
      }
      // Copied out because erase destroys the entry that `found` points to, and its length and
      // base are needed afterwards.
      const Entry stale = found->second;
      entries_.erase(found);
      total_ -= stale.length;
      // Gives up the entry's reference only; callers still using the old mapping hold their own.
      release_mapping(stale.base);
    }
    Result<MappedFile> mapped = map_object_file(path);
    if (!mapped) return std::move(mapped).error();
    // Registering yields the first reference, which goes to the caller. The entry's own is added
    // below, and only if the mapping is cached.
    register_mapping(mapped->address, mapped->length);
    // Nothing is evicted to make room. With 60 GiB cached, a 4 GiB file is still kept, but a 5 GiB
    // file is handed out uncached and lives by its callers' references.
    if (total_ + mapped->length <= MAX_CACHED_MAPPING_BYTES) {
      entries_.emplace(path, Entry{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                                   static_cast<uint64_t>(status.st_size),
                                   static_cast<uint64_t>(status.st_mtim.tv_nsec), mapped->address, mapped->length});
      total_ += mapped->length;
      retain_mapping(mapped->address);
    }
    return PathMapping{mapped->address, mapped->length};
  }

  std::mutex lock_;
  bool poisoned_ = false;
  std::unordered_map<std::string, Entry> entries_;
  // The sum of the lengths in entries_; it has to change together with them.
  uint64_t total_ = 0;
};

PathMappingCache& path_mappings() {
  static PathMappingCache* const cache = new PathMappingCache();  // lives as long as its mappings
  return *cache;
}

// A dictionary stored as one FSST blob: n strings behind a symbol table.
Result<CellRef> load_fsst_dictionary(const ColumnFileView& view, std::pair<uint64_t, uint64_t> extent) {
  const auto [offset, length] = extent;
  uint64_t end;
  // The addition is checked for overflow first: offset 2^64 - 8 with length 16 would wrap to 8 and
  // pass the comparison with the file's length.
  if (__builtin_add_overflow(offset, length, &end) || end > view.length) return format_error(MSG_FSST_EXTENT);
  Result<FsstStrings> strings = decode_fsst_blob({view.bytes + offset, static_cast<size_t>(length)});
  if (!strings) return format_error(MSG_FSST_MALFORMED);
  StrBuilder builder = new_str_builder();
  for (size_t index = 0; index < strings->size(); ++index) {
    const std::string_view text = strings->string(index);
    // The blob holds arbitrary bytes, so each string is checked before it can enter a Str column.
    if (!is_valid_utf8(text)) return format_error(MSG_FSST_MALFORMED);
    builder.push(text);
  }
  return build_str_vector(std::move(builder));
}

// A dictionary stored as value records, one pair (record offset, lanes) per record.
Result<CellRef> load_value_dictionary(const ColumnFileView& view,
                                      const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  std::vector<CellRef> cells;
  uint64_t lanes = 0;
  for (const auto& [offset, pair_lanes] : pairs) {
    Result<RecordRead> read = read_column_record(view, offset, true);
    if (!read) return std::move(read).error();
    if (read->cell->lanes != pair_lanes) return format_error(MSG_DICT_LANES);
    // A dictionary's values carry their strings themselves: a code record here has no dictionary.
    Result<void> self_contained = attach_global_dict(read->cell.get(), nullptr);
    if (!self_contained) return std::move(self_contained).error();
    // A lone record is returned as it is and may be longer, but a record that becomes a
    // Directory's child must fit in one block.
    if (pairs.size() > 1 && pair_lanes > BLOCK_LANES) {
      return EngineError::format("record lane count " + std::to_string(pair_lanes) + " out of range");
    }
    lanes += pair_lanes;
    cells.push_back(std::move(read->cell));
  }
  if (cells.size() == 1) return std::move(cells[0]);
  std::vector<Cell*> children;
  bool has_nulls = false;
  for (CellRef& cell : cells) {
    has_nulls = has_nulls || (cell->attrs & HAS_NULLS) != 0;
    // detach hands the reference over to the raw pointer, so from here the directory built below
    // is what owns the children.
    children.push_back(cell.detach());
  }
  return CellRef::adopt(make_directory(Kind::Str, children, lanes, has_nulls));
}

}  // namespace

uint64_t column_decode_count() noexcept { return decode_count.load(std::memory_order_relaxed); }

Result<PathMapping> mapping_for_path(const std::string& path) {
  Result<struct stat> status = status_of(path);
  if (!status) return std::move(status).error();
  return path_mappings().get(path, *status);
}

Result<CellRef> load_dictionary_column(const std::string& path, const ColumnFileView& view,
                                       const std::optional<DictEntryRef>& dictionary) {
  // A column without a dictionary is no error: the result is a null CellRef, which reaches the
  // decoder as a null pointer.
  if (!dictionary) return CellRef();
  // Also guards the back() and front() calls below, which need at least one pair.
  if (dictionary->pairs.empty()) return format_error(MSG_EMPTY_METABLOCK);
  Result<struct stat> status = status_of(path);
  if (!status) return std::move(status).error();
  uint64_t span = 0;
  // For value records the second member is a lane count, for an FSST blob its byte length. Pairs
  // (64, 1000) and (9000, 500) give locator 9000 and span 1500.
  for (const auto& pair : dictionary->pairs) span += pair.second;
  const CacheKey key = key_of(*status, dictionary->pairs.back().first, span);
  return runtime().dict_column_cache.lookup(key, [&]() -> Result<CellRef> {
    if (dictionary->tag == EntryTag::DictFsst) return load_fsst_dictionary(view, dictionary->pairs.front());
    return load_value_dictionary(view, dictionary->pairs);
  });
}

namespace {

// Checks the header, loads the dictionary and decodes the records of a mapped column file, then
// gives up the caller's registry reference to the mapping (the cells keep their own).
Result<CellRef> decode_mapped_column(const std::string& path, const PathMapping* mapping,
                                     std::span<const BlockRef> blocks, Kind kind, uint64_t row_count,
                                     const std::optional<DictEntryRef>& dictionary) {
  const ColumnFileView view{mapping->base, mapping->length, kind};
  // Run on the spot as a lambda so that its early error returns still come to the release below.
  Result<CellRef> column = [&]() -> Result<CellRef> {
    Result<void> header = check_column_file_header({view.bytes, static_cast<size_t>(view.length)});
    if (!header) return std::move(header).error();
    Result<CellRef> loaded_dictionary = load_dictionary_column(path, view, dictionary);
    if (!loaded_dictionary) return std::move(loaded_dictionary).error();
    decode_count.fetch_add(1, std::memory_order_relaxed);
    return decode_column_records(view, blocks, kind, row_count, loaded_dictionary->get());
  }();
  // Must come after decoding, which reads through `view` into the mapping.
  release_mapping(mapping->base);
  return column;
}

}  // namespace

Result<CellRef> open_column_file(const std::string& path, std::span<const BlockRef> blocks, Kind kind,
                                 uint64_t row_count, const std::optional<DictEntryRef>& dictionary) {
  Result<PathMapping> mapping = mapping_for_path(path);
  if (!mapping) return std::move(mapping).error();
  return decode_mapped_column(path, &*mapping, blocks, kind, row_count, dictionary);
}

Result<CellRef> open_column_file_uncached(const std::string& path, std::span<const BlockRef> blocks, Kind kind,
                                          uint64_t row_count) {
  Result<MappedFile> mapped = map_local_file(path);
  if (!mapped) return std::move(mapped).error();
  // Supplies the reference that decode_mapped_column gives up, as mapping_for_path does for
  // open_column_file.
  register_mapping(mapped->address, mapped->length);
  const PathMapping mapping{mapped->address, mapped->length};
  return decode_mapped_column(path, &mapping, blocks, kind, row_count, std::nullopt);
}

namespace {

// The column of no blocks: empty, and refused for a table of rows.
std::optional<Result<CellRef>> column_without_blocks(std::span<const BlockRef> blocks, Kind kind, uint64_t row_count) {
  // nullopt tells the caller to go on and open the file. No blocks and 0 rows give an empty Plain
  // cell; no blocks and 5 rows give a format error.
  if (!blocks.empty()) return std::nullopt;
  if (row_count != 0) return Result<CellRef>(format_error("no records for a non-empty column"));
  return Result<CellRef>(CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0)));
}

}  // namespace

Result<CellRef> open_spill_column(const std::string& directory, const ManifestColumn& column, uint64_t rows) {
  if (std::optional<Result<CellRef>> empty = column_without_blocks(column.blocks, column.kind, rows)) return std::move(*empty);
  return open_column_file_uncached(join_table_path(directory, column.file), column.blocks, column.kind, rows);
}

Result<CellRef> load_cached_column(const std::string& path, std::span<const BlockRef> blocks, Kind kind,
                                   uint64_t row_count, const std::optional<DictEntryRef>& dictionary) {
  // Has to come before the key is made, since blocks.back() needs a block; it also spares an empty
  // column any file access.
  if (std::optional<Result<CellRef>> empty = column_without_blocks(blocks, kind, row_count)) return std::move(*empty);
  Result<struct stat> status = status_of(path);
  if (!status) return std::move(status).error();
  const CacheKey key = key_of(*status, blocks.back().offset, row_count);
  Result<CellRef> column = runtime().column_file_cache.lookup(
      key, [&]() -> Result<CellRef> { return open_column_file(path, blocks, kind, row_count, dictionary); });
  // The key does not hold the kind: a manifest rewritten over unchanged column files must not
  // hand out a cached column under another kind.
  if (column && column.value()->kind != kind) {
    return EngineError::format("record kind " + std::string(kind_name(column.value()->kind)) +
                               " does not match column kind " + std::string(kind_name(kind)));
  }
  return column;
}

}  // namespace tarvik
