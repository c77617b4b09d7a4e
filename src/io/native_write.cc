#include "io/native_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <cstdio>
#include <cstring>
#include <limits>

#include "blocks.h"
#include "builder.h"
#include "cell_image.h"
#include "column_cache.h"
#include "encode.h"
#include "encode_block.h"
#include "exec/parallel.h"
#include "exec/join/key_bitmap.h"
#include "exec/join/key_views.h"
#include "flatten.h"
#include "io/blockindex.h"
#include "io/native_dict.h"
#include "io/object_fetch.h"
#include "io/sketch.h"
#include "kernels/table.h"
#include "runtime.h"
#include "scratch.h"
#include "spill.h"
#include "strleaf.h"

namespace tarvik {

BlockVector<uint8_t> new_column_image() {
  BlockVector<uint8_t> image(std::begin(COLUMN_MAGIC), std::end(COLUMN_MAGIC));
  image.resize(COLUMN_FILE_HEADER_BYTES, 0);
  image[8] = static_cast<uint8_t>(NATIVE_FORMAT_VERSION);
  image[9] = static_cast<uint8_t>(NATIVE_FORMAT_VERSION >> 8);
  return image;
}

namespace {

constexpr const char* TMP_SUFFIX = ".tmp";
constexpr const char* OLD_SUFFIX = ".old";
constexpr const char* HTTP_PREFIX = "http://";

constexpr const char* MSG_NUL_IN_PATH = "file name contained an unexpected NUL byte";
constexpr const char* MSG_BAD_DESTINATION = "{} does not name a table directory to write";
constexpr const char* MSG_HTTP_DESTINATION = "{}: http:// tables cannot be written or appended to";
constexpr const char* MSG_NOT_A_TABLE = "{} exists and is not a native table directory; it is left as it is";
constexpr const char* MSG_OLD_EXISTS = "{} exists and was not made by this write; it is left as it is";
constexpr const char* MSG_INJECTED = "column file write failed by the test hook";
constexpr const char* MSG_DICT_OVERFLOW = "column {} dictionary overflows the code width";
constexpr const char* MSG_TAIL_NOT_CODED = "a dicted column's tail record is not dictionary-coded";

// A block index is tried from this many records, with at least this many distinct values each.
constexpr uint64_t BLOCK_INDEX_MIN_BLOCKS = 64;
constexpr double BLOCK_INDEX_MIN_VALUES_PER_BLOCK = 4.0;
// The distinct-value bitmap of the uniqueness probe spans at most this many values.
constexpr int64_t DISTINCT_PROBE_MAX_SPAN = 2'147'483'647;
constexpr uint64_t DICT_CODE_LIMIT = uint64_t{1} << 32;
// From this many rows a column's sketch and encoding passes run on all workers.
constexpr uint64_t PARALLEL_PASS_ROWS = 1 << 16;

std::atomic<int64_t> column_fault_countdown{-1};

EngineError native_io_error(IoErrorKind kind, std::string message) { return EngineError::io(IoError(kind, std::move(message))); }
EngineError last_io_error() { return EngineError::io(IoError::last_os_error()); }

// Whether the test hook fails this column file.
bool column_fault_due() {
  int64_t left = column_fault_countdown.load();
  while (left >= 0) {
    if (column_fault_countdown.compare_exchange_weak(left, left - 1)) return left == 0;
  }
  return false;
}

// Pads the image to a multiple of 8, appends the blob there and names it with an entry.
void append_blob(BlockVector<uint8_t>& image, std::span<const uint8_t> blob, EntryTag tag,
                 std::vector<ColumnEntry>& entries, uint64_t base = 0) {
  while ((base + image.size()) % 8 != 0) image.push_back(0);
  const uint64_t offset = base + image.size();
  image.insert(image.end(), blob.begin(), blob.end());
  entries.push_back({static_cast<uint16_t>(tag), {{offset, blob.size()}}});
}

// Creates (or truncates) the file and writes the bytes, synced unless `sync` is off.
Result<void> write_file(const std::string& path, std::span<const uint8_t> bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_io_error();
  Result<void> written = sync ? write_whole_file(fd, bytes) : write_all_bytes(fd, bytes);
  ::close(fd);
  return written;
}

void remove_entries(std::vector<ColumnEntry>& entries, std::initializer_list<EntryTag> tags) {
  std::erase_if(entries, [&](const ColumnEntry& entry) {
    return std::any_of(tags.begin(), tags.end(), [&](EntryTag tag) { return entry.tag == static_cast<uint16_t>(tag); });
  });
}

std::vector<BlockRef> block_refs(const BlockVector<BlockOffset>& records) {
  std::vector<BlockRef> refs;
  refs.reserve(records.size());
  for (const BlockOffset& record : records) refs.push_back({record.offset, record.lanes});
  return refs;
}

// About the bytes a column's records take: its cells' payloads and record headers, so that the
// image is allocated once instead of growing by doubling.
uint64_t stored_bytes_hint(const Cell* column) {
  constexpr uint64_t RECORD_OVERHEAD = 64 + 8 + 64;  // header, padding, a Dict child's header
  uint64_t bytes = COLUMN_FILE_HEADER_BYTES + SKETCH_BLOB_BYTES + 64;
  if (column->encoding != Encoding::Directory) return bytes + column->payload_len + RECORD_OVERHEAD;
  for (const Cell* child : directory_children(column)) {
    bytes += child->payload_len + RECORD_OVERHEAD;
    if (child->encoding == Encoding::Dict && inline_child(child) != nullptr) bytes += inline_child(child)->payload_len;
  }
  return bytes;
}

// --- Statistics of one column -------------------------------------------------------------------

// The smallest and largest value of one key block, when its encoding tells them.
std::optional<std::pair<__int128, __int128>> block_value_range(const Block& block) {
  switch (block.tag) {
    case BlockTag::Cell: {
      const Cell* cell = block.cell();
      if ((cell->attrs & HAS_STATS) == 0) return std::nullopt;
      return std::pair<__int128, __int128>{static_cast<int64_t>(cell->inline_words[2]),
                                           static_cast<int64_t>(cell->inline_words[3])};
    }
    case BlockTag::IntConstant:
      return std::pair<__int128, __int128>{block.int_value(), block.int_value()};
    case BlockTag::SequencePiece: {
      const __int128 first = block.int_value();
      const __int128 last = first + static_cast<__int128>(block.lanes - 1) * block.step;
      return std::pair<__int128, __int128>{std::min(first, last), std::max(first, last)};
    }
    default:
      return std::nullopt;
  }
}

// Whether every value of an integer-like column without nulls is distinct, when its blocks tell
// their ranges and the range is narrow enough for a bitmap of at most one word per row.
std::optional<bool> probe_distinct(const Cell* column, uint64_t row_count) {
  if ((column->attrs & HAS_NULLS) != 0) return std::nullopt;
  const std::optional<KeyColumnView> view = view_key_blocks(column);
  if (!view || !is_int_like(view->kind) || view->blocks.empty()) return std::nullopt;
  __int128 low = std::numeric_limits<__int128>::max();
  __int128 high = std::numeric_limits<__int128>::min();
  bool any = false;
  uint64_t valued_rows = 0;
  for (const Block& block : view->blocks) {
    if (block.tag == BlockTag::Null) continue;
    valued_rows += block.lanes;
    const std::optional<std::pair<__int128, __int128>> range = block_value_range(block);
    if (!range) return std::nullopt;
    low = std::min(low, range->first);
    high = std::max(high, range->second);
    any = true;
  }
  if (!any) return std::nullopt;
  const __int128 span = high - low;
  // More rows than values between the smallest and the largest: some value repeats.
  if (span < static_cast<__int128>(valued_rows) - 1) return false;
  if (span >= static_cast<__int128>(64) * std::max<uint64_t>(row_count, 1) || span > DISTINCT_PROBE_MAX_SPAN) {
    return std::nullopt;
  }
  // Statistics that understate a block's values put a key outside the bitmap: no flag then.
  Result<KeyBitmap> bitmap = build_key_bitmap_parallel(*view, static_cast<int64_t>(low), static_cast<uint64_t>(span));
  if (!bitmap) return std::nullopt;
  return bitmap->unique;
}

// The block index of an integer-like column over its stored records, fed from the flattened
// column cut at the records' boundaries; none as well when its stored form could not be smaller
// than `size_limit` bytes, known before the postings are sorted: every posting takes 4 bytes and
// every value 12, and no value has more postings than there are records.
std::optional<BlockIndex> build_column_index(const Cell* column, const std::vector<BlockRef>& blocks,
                                             uint64_t size_limit, uint64_t workers) {
  const FlatInts flat = flatten_vector_ints(column);
  // Each record's distinct values are found on the workers, then added in record order.
  BlockVector<std::pair<uint64_t, uint64_t>> ranges;  // rows [first, first + lanes) of each record
  uint64_t row = 0;
  for (const BlockRef& block : blocks) {
    ranges.emplace_back(row, block.lanes);
    row += block.lanes;
  }
  BlockVector<std::vector<int64_t>> distinct = scoped_map(std::move(ranges), workers, [&](const auto& range) {
    std::vector<int64_t> values;
    block_distinct_values(std::span<const int64_t>(flat.values).subspan(range.first, range.second),
                          std::span<const uint8_t>(flat.validity).subspan(range.first, range.second), values);
    return values;
  });
  // Every distinct value of a record is one posting: the size test needs no postings built.
  uint64_t postings = 0;
  for (const std::vector<int64_t>& values : distinct) postings += values.size();
  const uint64_t fewest_values = (postings + blocks.size() - 1) / blocks.size();
  if (28 + 12 * fewest_values + 4 * postings >= size_limit) return std::nullopt;
  BlockIndexBuilder builder;
  builder.pairs.reserve(postings);
  for (const std::vector<int64_t>& values : distinct) block_index_add_distinct(builder, values);
  BlockVector<std::vector<int64_t>>().swap(distinct);
  return block_index_finish(std::move(builder), workers);
}

// Adds every valid value of the column to its sketch.
void fill_sketch(const Cell* column, Sketch& sketch) {
  if (column->kind == Kind::Str) {
    (void)sketch_add_strs(column, sketch);
  } else {
    sketch_add_leaf(column, sketch);
  }
}

// The same on up to `workers` threads: runs of a Directory's blocks fill sketches of their own,
// and raising registers to their maximum joins them into the sketch one pass would fill.
void fill_sketch_parallel(const Cell* column, Sketch& sketch, uint64_t workers) {
  if (workers < 2 || column->encoding != Encoding::Directory) return fill_sketch(column, sketch);
  const std::span<Cell* const> children = directory_children(column);
  BlockVector<std::pair<size_t, size_t>> runs;
  size_t first = 0;
  for (const uint64_t count : split_evenly(children.size(), workers * 4)) {
    runs.emplace_back(first, first + count);
    first += count;
  }
  BlockVector<Sketch> parts = scoped_map(std::move(runs), workers, [&](const std::pair<size_t, size_t>& run) {
    Sketch part{};
    for (size_t index = run.first; index < run.second; ++index) fill_sketch(children[index], part);
    return part;
  });
  for (const Sketch& part : parts) sketch_merge(sketch, part);
}

// encode_vector_for_write, or none once the image is known to grow past `limit` bytes: the runs
// of full blocks stop as soon as the records they made together pass it (a column written in one
// pass is always finished).
std::optional<std::vector<BlockRef>> encode_records_within(const Cell* column, BlockVector<uint8_t>& image,
                                                           uint64_t workers, uint64_t limit) {
  // Runs of full blocks encode on threads of their own into images of their own, joined in row
  // order. Every record is a multiple of 8 bytes long, so behind an 8-aligned image they hold
  // the bytes one pass would write; anything else takes that one pass.
  if (workers < 2 || column->encoding != Encoding::Directory || image.size() % 8 != 0) {
    return block_refs(write_vector_blocks(column, image, image.size()));
  }
  const std::span<Cell* const> children = directory_children(column);
  for (size_t index = 0; index + 1 < children.size(); ++index) {
    if (children[index]->lanes != BLOCK_LANES) return block_refs(write_vector_blocks(column, image, image.size()));
  }
  struct Run {
    size_t first;
    size_t count;
  };
  BlockVector<Run> runs;
  size_t first = 0;
  for (const uint64_t count : split_evenly(children.size(), workers * 4)) {
    runs.push_back({first, static_cast<size_t>(count)});
    first += count;
  }
  struct Records {
    BlockVector<uint8_t> image;
    std::vector<BlockRef> refs;
  };
  // The bytes all runs have made so far: once the image holds more than `limit`, nothing is kept.
  std::atomic<uint64_t> made{image.size()};
  BlockVector<Records> records = scoped_map(std::move(runs), workers, [&](const Run& run) {
    Records out;
    for (size_t index = run.first; index < run.first + run.count; ++index) {
      if (made.load(std::memory_order_relaxed) > limit) break;
      const CellRef encoded = encode_block(children[index]);
      const Cell* cell = encoded ? encoded.get() : children[index];
      out.refs.push_back({out.image.size(), cell->lanes});
      const uint64_t before = out.image.size();
      write_cell_image(cell, out.image);
      made.fetch_add(out.image.size() - before, std::memory_order_relaxed);
    }
    return out;
  });
  if (made.load() > limit) return std::nullopt;
  std::vector<BlockRef> refs;
  refs.reserve(children.size());
  for (const Records& run : records) {
    const uint64_t base = image.size();
    for (const BlockRef& ref : run.refs) refs.push_back({base + ref.offset, ref.lanes});
    image.insert(image.end(), run.image.begin(), run.image.end());
  }
  return refs;
}

// A Str column whose sketch estimates at most this many distinct strings is tried in GlobalDict form.
constexpr double WRITER_DICT_ESTIMATE_LIMIT = 16'000'000;

// A Str column's GlobalDict form (dictionary, then code blocks) in a column image of its own.
struct GlobalDictImage {
  BlockVector<uint8_t> image;
  GlobalDictColumn column;
};

std::optional<GlobalDictImage> global_dict_image(const Cell* column) {
  GlobalDictImage out{new_column_image(), {}};
  std::optional<GlobalDictColumn> global =
      encode_str_column_global_dict(column, out.image, WRITER_DICT_LIMIT, effective_worker_count());
  // A column without a valid row has an empty dictionary, which readers refuse.
  if (!global || global->dictionary.pairs.empty()) return std::nullopt;
  out.column = std::move(*global);
  return out;
}

// The column's records into the image and, unless spilling, its sketch, each pass on all workers
// for a large column. A Str column whose GlobalDict form is strictly shorter than its plain records
// is stored in that form; the dictionary form is made first, so that the plain records stop as soon
// as they outgrow it.
void encode_records_and_sketch(const Cell* column, BlockVector<uint8_t>& image, Sketch& sketch, ManifestColumn& out,
                               const NativeWriteOptions& options) {
  if (options.spill) {
    out.blocks = encode_vector_for_write(column, image);
    return;
  }
  const uint64_t workers = column->lanes >= PARALLEL_PASS_ROWS ? effective_worker_count() : 1;
  fill_sketch_parallel(column, sketch, workers);
  std::optional<GlobalDictImage> coded;
  if (out.kind == Kind::Str && sketch_estimate(sketch) <= WRITER_DICT_ESTIMATE_LIMIT) coded = global_dict_image(column);
  const uint64_t limit = coded ? coded->image.size() : std::numeric_limits<uint64_t>::max();
  std::optional<std::vector<BlockRef>> plain = encode_records_within(column, image, workers, limit);
  if (plain && (!coded || coded->image.size() >= image.size())) {
    out.blocks = std::move(*plain);
    return;
  }
  image = std::move(coded->image);
  out.blocks = std::move(coded->column.blocks);
  out.entries.push_back(
      {static_cast<uint16_t>(coded->column.dictionary.tag), std::move(coded->column.dictionary.pairs)});
}

// A column file's image, its path and its manifest column.
struct EncodedColumn {
  ManifestColumn column;
  BlockVector<uint8_t> image;
  std::string path;
};

// One column file's image: data records, then the distinct flag, the sketch and the block index
// where they apply.
Result<EncodedColumn> encode_column(const Cell* column, const std::string& name, const std::string& directory,
                                    size_t position, uint64_t row_count, const NativeWriteOptions& options) {
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  ManifestColumn out{name, kind, native_column_file_name(position), {}, {}};
  BlockVector<uint8_t> image = new_column_image();
  image.reserve(stored_bytes_hint(column));
  Sketch sketch{};
  encode_records_and_sketch(column, image, sketch, out, options);
  if (!options.spill) {
    if (is_int_like(kind)) {
      if (const std::optional<bool> distinct = probe_distinct(column, row_count)) {
        const uint8_t flag[DISTINCT_FLAG_BYTES] = {DISTINCT_FLAG_FORM, static_cast<uint8_t>(*distinct ? 1 : 0)};
        append_blob(image, flag, EntryTag::DistinctFlag, out.entries);
      }
    }
    append_blob(image, encode_sketch(sketch), EntryTag::Sketch, out.entries);
    const double estimate = sketch_estimate(sketch);
    const uint64_t records = out.blocks.size();
    // Every value of an index takes at least 16 bytes (its value and a posting): an index over
    // far more values than the column's bytes could hold is not built at all. The 10% margin
    // is about six times the sketch's standard error (1.6%), so an index that would be stored
    // is practically never ruled out by an estimate that runs high.
    const bool could_fit = 28.0 + 16.0 * 0.9 * estimate < static_cast<double>(image.size());
    if (is_int_like(kind) && records >= BLOCK_INDEX_MIN_BLOCKS && could_fit &&
        estimate >= BLOCK_INDEX_MIN_VALUES_PER_BLOCK * static_cast<double>(records)) {
      if (const std::optional<BlockIndex> index =
              build_column_index(column, out.blocks, image.size(), effective_worker_count())) {
        const std::vector<uint8_t> blob = encode_block_index(*index);
        // An index is kept only when it is smaller than everything in front of it.
        if (blob.size() < image.size()) append_blob(image, blob, EntryTag::BlockIndex, out.entries);
      }
    }
  }
  if (column_fault_due()) return native_io_error(IoErrorKind::Other, MSG_INJECTED);
  std::string path = join_table_path(directory, out.file);
  return EncodedColumn{std::move(out), std::move(image), std::move(path)};
}

// --- Destinations -------------------------------------------------------------------------------

bool is_column_file_name(std::string_view name) {
  if (name.size() < 8 || name[0] != 'c' || !name.ends_with(".vx3")) return false;
  const std::string_view digits = name.substr(1, name.size() - 5);
  return digits.size() >= 3 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The files of a native table directory at the path: "manifest.vx3" and nothing but regular
// files that a table holds (column files and a left-over manifest replacement). None when the
// path is anything else.
std::optional<std::vector<std::string>> native_table_files(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  DIR* listing = ::opendir(path.c_str());
  if (listing == nullptr) return std::nullopt;
  std::vector<std::string> files;
  bool table = true;
  bool has_manifest = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat file_status;
    const bool regular = ::fstatat(::dirfd(listing), entry->d_name, &file_status, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(file_status.st_mode);
    const bool own = name == MANIFEST_FILE_NAME || name == MANIFEST_TMP_FILE_NAME || is_column_file_name(name);
    if (!regular || !own) {
      table = false;
      break;
    }
    if (name == MANIFEST_FILE_NAME) has_manifest = true;
    files.emplace_back(name);
  }
  ::closedir(listing);
  if (!table || !has_manifest) return std::nullopt;
  return files;
}

// Removes the listed files of a replaced table and then its directory; failures are ignored.
void remove_table_files(const std::string& path, const std::vector<std::string>& files) {
  for (const std::string& file : files) ::unlink(join_table_path(path, file).c_str());
  ::rmdir(path.c_str());
}

// --- Appending ----------------------------------------------------------------------------------

// The column cut into cells of at most BLOCK_LANES lanes, so that it can follow other records:
// a whole-column Constant or Sequence cell is stored as one record only when it is the column's
// only one.
CellRef into_block_cells(Kind kind, const Cell* column) {
  if (column->encoding == Encoding::Directory || column->lanes <= BLOCK_LANES) return CellRef::share(const_cast<Cell*>(column));
  BlockPieces pieces;
  split_vector_blocks(column, pieces);
  std::vector<Cell*> children;
  bool has_nulls = false;
  for (const Block& piece : pieces) {
    CellRef cell;
    switch (piece.tag) {
      case BlockTag::Cell:
        cell = CellRef::share(piece.cell());
        break;
      case BlockTag::IntConstant:
        cell = make_int_constant(piece.int_value(), piece.lanes);
        break;
      case BlockTag::FloatConstant:
        cell = make_float_constant(piece.lanes, piece.float_value());
        break;
      case BlockTag::BoolConstant:
        cell = make_bool_constant(piece.bool_value != 0, piece.lanes);
        break;
      case BlockTag::StrConstant: {
        const std::string_view text = constant_str_bytes(piece.cell());
        const std::vector<std::string_view> lanes(piece.lanes, text);
        cell = encode_str_constant(lanes, std::nullopt);
        break;
      }
      case BlockTag::SequencePiece:
        cell = make_sequence_cell(piece.int_value(), piece.step, piece.lanes);
        break;
      case BlockTag::Null:
        cell = make_null_constant(kind, piece.lanes);
        break;
    }
    if (cell->kind != kind) set_cell_kind(cell.get(), kind);
    has_nulls = has_nulls || (cell->attrs & HAS_NULLS) != 0;
    children.push_back(cell.detach());
  }
  return CellRef::adopt(make_directory(kind, children, column->lanes, has_nulls));
}

CellRef str_column_of(std::span<const std::string_view> head, const DictValues& tail) {
  StrBuilder builder = new_str_builder();
  for (const std::string_view value : head) builder.push(value);
  for (uint64_t position = 0; position < tail.size(); ++position) builder.push(tail[position]);
  return build_str_vector(std::move(builder));
}

// The new records of a dictionary-coded column (value records, then code records) in the buffer
// that lands at file offset `base`; updates the column's dictionary entry and answers the new
// code BlockRefs.
Result<std::vector<BlockRef>> append_dict_column(ManifestColumn& stored, const std::string& path, const DictEntryRef& dict,
                                                 const Cell* column, bool tail_partial, BlockVector<uint8_t>& buffer,
                                                 uint64_t base) {
  Result<PathMapping> mapping = mapping_for_path(path);
  if (!mapping) return std::move(mapping).error();
  Result<CellRef> loaded =
      load_dictionary_column(path, ColumnFileView{mapping->base, mapping->length, Kind::Str}, dict);
  release_mapping(mapping->base);
  if (!loaded) return std::move(loaded).error();
  const CellRef dictionary = std::move(loaded).value();
  const uint64_t count = dictionary->lanes;
  const DictViewsHandle views = get_cached_str_views(dictionary.get());
  DictIndex index = index_strings_by_hash(*views, count);

  DictValues new_values;
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> valid;
  {
    BlockVector<uint32_t> new_codes;
    BlockVector<uint8_t> new_valid;
    new_codes.reserve(column->lanes);
    new_valid.reserve(column->lanes);
    leaf_str_visit_extend_dict(*views, count, index, column, new_values, new_codes, new_valid);
    if (count + new_values.size() >= DICT_CODE_LIMIT) {
      return EngineError::format(fill_message(MSG_DICT_OVERFLOW, {stored.name}));
    }
    if (tail_partial) {
      Result<CellRef> tail = load_cached_column(path, std::span(stored.blocks).last(1), Kind::Str,
                                                stored.blocks.back().lanes, dict);
      if (!tail) return std::move(tail).error();
      std::optional<GlobalDictCodes> tail_codes = extract_global_dict_codes(tail->get());
      if (!tail_codes) return EngineError::format(MSG_TAIL_NOT_CODED);
      codes = std::move(tail_codes->codes);
      valid = std::move(tail_codes->validity);
    }
    codes.insert(codes.end(), new_codes.begin(), new_codes.end());
    valid.insert(valid.end(), new_valid.begin(), new_valid.end());
  }

  // Value records go first; stored values keep their positions, so every written code keeps
  // its meaning.
  std::vector<std::pair<uint64_t, uint64_t>> value_pairs;
  auto write_values = [&](const CellRef& values) {
    for (const BlockOffset& record : write_vector_blocks(values.get(), buffer, base + buffer.size())) {
      value_pairs.emplace_back(record.offset, record.lanes);
    }
  };
  if (dict.tag == EntryTag::DictFsst) {
    std::vector<std::string_view> stored_values;
    for (uint64_t position = 0; position < count; ++position) {
      stored_values.push_back(views->views[position].text().value_or(std::string_view()));
    }
    write_values(str_column_of(stored_values, new_values));
  } else if (new_values.size() == 0) {
    value_pairs = dict.pairs;
  } else if (!dict.pairs.empty() && dict.pairs.back().second < BLOCK_LANES) {
    const BlockRef last{dict.pairs.back().first, dict.pairs.back().second};
    Result<CellRef> last_record = load_cached_column(path, std::span(&last, 1), Kind::Str, last.lanes, std::nullopt);
    if (!last_record) return std::move(last_record).error();
    const FlatStrs strings = flatten_vector_strs(last_record->get());
    std::vector<std::string_view> head(strings.values.begin(), strings.values.end());
    value_pairs.assign(dict.pairs.begin(), dict.pairs.end() - 1);
    write_values(str_column_of(head, new_values));
  } else {
    value_pairs = dict.pairs;
    write_values(str_column_of({}, new_values));
  }

  std::vector<BlockRef> refs =
      write_dict_code_blocks(codes, valid, count + new_values.size(), buffer, base);
  remove_entries(stored.entries, {EntryTag::DictValues, EntryTag::DictFsst});
  stored.entries.push_back({static_cast<uint16_t>(EntryTag::DictValues), std::move(value_pairs)});
  return refs;
}

// Extends one stored column with the new rows: padding, new records and the merged sketch at the
// file's end, then the column's block list and entries in the manifest (written by the caller).
Result<void> append_column(ManifestColumn& stored, const std::string& path, const Cell* column,
                           const NativeWriteOptions& options) {
  const bool tail_partial = !stored.blocks.empty() && stored.blocks.back().lanes != BLOCK_LANES;
  if (column_fault_due()) return native_io_error(IoErrorKind::Other, MSG_INJECTED);
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return last_io_error();
  auto fail = [&](EngineError error) -> Result<void> {
    ::close(fd);
    return error;
  };
  struct stat status;
  if (::fstat(fd, &status) != 0) return fail(last_io_error());
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  const uint8_t zeros[8] = {};
  if (size % 8 != 0) {
    Result<void> padded = write_all_bytes(fd, std::span<const uint8_t>(zeros, 8 - size % 8));
    if (!padded) return fail(std::move(padded).error());
  }
  const uint64_t base = (size + 7) / 8 * 8;

  BlockVector<uint8_t> buffer;
  std::vector<BlockRef> new_blocks;
  const std::optional<DictEntryRef> dict = dict_entry_of(stored);
  if (dict) {
    Result<std::vector<BlockRef>> refs = append_dict_column(stored, path, *dict, column, tail_partial, buffer, base);
    if (!refs) return fail(std::move(refs).error());
    new_blocks = std::move(refs).value();
  } else {
    std::vector<const Cell*> parts;
    CellRef tail;
    if (tail_partial) {
      // A spill run's tail is read outside the caches, which would keep its file mapped after removal.
      const std::span<const BlockRef> last = std::span(stored.blocks).last(1);
      Result<CellRef> loaded =
          options.spill ? open_column_file_uncached(path, last, stored.kind, stored.blocks.back().lanes)
                        : load_cached_column(path, last, stored.kind, stored.blocks.back().lanes, std::nullopt);
      if (!loaded) return fail(std::move(loaded).error());
      tail = std::move(loaded).value();
      parts.push_back(tail.get());
    }
    parts.push_back(column);
    CellRef combined = rechunk_vector(stored.kind, parts);
    const bool follows_records = stored.blocks.size() > (tail_partial ? 1 : 0);
    if (follows_records) combined = into_block_cells(stored.kind, combined.get());
    new_blocks = block_refs(write_vector_blocks(combined.get(), buffer, base + buffer.size()));
  }

  remove_entries(stored.entries, {EntryTag::DistinctFlag, EntryTag::BlockIndex});
  if (!options.spill) {
    Sketch sketch{};
    sketch_add_leaf(column, sketch);
    // The stored sketch already covers the old rows (a rewritten tail included).
    if (const ColumnEntry* entry = last_entry_with_tag(stored, EntryTag::Sketch)) {
      const std::optional<std::vector<uint8_t>> blob = read_entry_ranges(fd, size, entry->pairs, SKETCH_BLOB_BYTES);
      if (blob && is_sketch_blob(*blob)) sketch_merge(sketch, std::span<const uint8_t>(*blob).subspan(2));
    }
    remove_entries(stored.entries, {EntryTag::Sketch});
    append_blob(buffer, encode_sketch(sketch), EntryTag::Sketch, stored.entries, base);
  } else {
    remove_entries(stored.entries, {EntryTag::Sketch});
  }

  Result<void> written = options.spill ? write_all_bytes(fd, buffer) : write_whole_file(fd, buffer);
  if (!written) return fail(std::move(written).error());
  if (tail_partial) stored.blocks.pop_back();
  stored.blocks.insert(stored.blocks.end(), new_blocks.begin(), new_blocks.end());
  ::close(fd);
  return {};
}

}  // namespace

void fail_native_column_after(int64_t columns) { column_fault_countdown.store(columns); }

std::string native_column_file_name(size_t position) {
  char name[32];
  std::snprintf(name, sizeof name, "c%03zu.vx3", position);
  return name;
}

Result<std::string> native_destination(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return native_io_error(IoErrorKind::InvalidInput, MSG_NUL_IN_PATH);
  if (path.starts_with(HTTP_PREFIX)) {
    return native_io_error(IoErrorKind::Unsupported, fill_message(MSG_HTTP_DESTINATION, {std::string(path)}));
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    return native_io_error(IoErrorKind::InvalidInput, fill_message(MSG_BAD_DESTINATION, {std::string(path)}));
  }
  return std::string(trimmed);
}

std::vector<BlockRef> encode_vector_for_write(const Cell* column, BlockVector<uint8_t>& image, uint64_t workers) {
  return *encode_records_within(column, image, workers, std::numeric_limits<uint64_t>::max());
}

namespace {

// Column files on their way to the disk: the encoder hands each finished image over and goes on
// with the next column, while writer threads write and sync the files, several at once, so that
// neither the copies into the page cache nor the syncs hold up the encoding. At most
// WRITE_QUEUE_IMAGES images wait or are being written at any time, which bounds the memory the
// finished images hold; their bytes are charged against the memory budget.
class ColumnFileQueue {
 public:
  static constexpr uint64_t WRITER_THREADS = 4;
  static constexpr uint64_t WRITE_QUEUE_IMAGES = 6;

  // Hands over an image; waits while the queue is full, or while the images held and the states
  // charged elsewhere would pass the memory budget with it and the queue holds any. False once a
  // write has failed.
  bool push(EncodedColumn&& column) {
    std::unique_lock<std::mutex> guard(lock_);
    const uint64_t bytes = column.image.capacity();
    changed_.wait(guard, [&] { return failed() || (held_ < WRITE_QUEUE_IMAGES && admits(bytes)); });
    if (failed()) return false;
    ++held_;
    waiting_.push_back(std::move(column));
    changed_.notify_all();
    return true;
  }

  // No more images will come.
  void close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  // A writer thread's loop: writes and syncs images until the queue is closed and empty.
  void run_writer() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      changed_.wait(guard, [&] { return closed_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      EncodedColumn column = std::move(waiting_.front());
      waiting_.pop_front();
      const bool skip = failed();
      guard.unlock();
      Result<void> written = skip ? Result<void>() : write_file(column.path, column.image, true);
      const uint64_t bytes = column.image.capacity();
      BlockVector<uint8_t>().swap(column.image);
      guard.lock();
      if (!written && !error_) error_.emplace(std::move(written).error());
      --held_;
      held_bytes_ -= bytes;
      charge_.set(held_bytes_);
      changed_.notify_all();
    }
  }

  // After every thread has ended: the first write error, if any.
  std::optional<EngineError> take_error() { return std::move(error_); }

 private:
  bool failed() const { return error_.has_value(); }

  // Charges an image of `bytes` when it fits the budget beside the held ones, or when none is held.
  bool admits(uint64_t bytes) {
    if (!charge_.set(held_bytes_ + bytes) && held_ != 0) {
      charge_.set(held_bytes_);
      return false;
    }
    held_bytes_ += bytes;
    return true;
  }

  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::deque<EncodedColumn> waiting_;
  uint64_t held_ = 0;  // images waiting or being written
  uint64_t held_bytes_ = 0;  // their bytes, charged against the memory budget
  StateCharge charge_;
  bool closed_ = false;
  std::optional<EngineError> error_;
};

}  // namespace

Result<void> encode_native_table(const Cell* table, const std::vector<std::string>& names, const std::string& directory,
                                 uint64_t row_count, const NativeWriteOptions& options) {
  Manifest manifest;
  manifest.row_count = row_count;
  const std::span<Cell* const> children = directory_children(table);
  TARVIK_ASSERT(names.size() < children.size());
  // Spill runs, which are not synced, are written right after each column encodes.
  if (options.spill) {
    for (size_t position = 0; position < names.size(); ++position) {
      Result<EncodedColumn> encoded =
          encode_column(children[position + 1], names[position], directory, position, row_count, options);
      if (!encoded) return std::move(encoded).error();
      Result<void> written = write_file(encoded->path, encoded->image, false);
      if (!written) return written;
      manifest.columns.push_back(std::move(encoded->column));
    }
    const std::vector<uint8_t> bytes = encode_manifest(manifest);
    return write_file(join_table_path(directory, MANIFEST_FILE_NAME), bytes, false);
  }
  // ENCODER_TASKS columns encode at once, each on all workers, so that one column's passes that
  // leave workers idle overlap with another's; the writer threads write and sync the finished
  // files meanwhile. Columns are taken in file order and the manifest keeps that order.
  constexpr uint64_t ENCODER_TASKS = 2;
  const uint64_t encoders = std::min<uint64_t>(ENCODER_TASKS, std::max<size_t>(names.size(), 1));
  ColumnFileQueue queue;
  std::vector<std::optional<ManifestColumn>> columns(names.size());
  std::vector<std::optional<EngineError>> encode_errors(names.size());
  std::atomic<size_t> next_column{0};
  std::atomic<uint64_t> encoders_left{encoders};
  std::atomic<bool> stopped{false};
  BlockVector<uint64_t> tasks(encoders + std::min<uint64_t>(ColumnFileQueue::WRITER_THREADS, std::max<size_t>(names.size(), 1)));
  std::iota(tasks.begin(), tasks.end(), uint64_t{0});
  const uint64_t threads = tasks.size();
  (void)scoped_map(std::move(tasks), threads, [&](uint64_t task) {
    if (task >= encoders) {
      queue.run_writer();
      return task;
    }
    // The last encoder to end closes the queue, also when it ends by an exception.
    struct LastCloses {
      std::atomic<uint64_t>& left;
      ColumnFileQueue& queue;
      ~LastCloses() {
        if (left.fetch_sub(1) == 1) queue.close();
      }
    } last_closes{encoders_left, queue};
    try {
      for (size_t position = next_column.fetch_add(1); position < names.size() && !stopped.load();
           position = next_column.fetch_add(1)) {
        Result<EncodedColumn> encoded =
            encode_column(children[position + 1], names[position], directory, position, row_count, options);
        if (!encoded) {
          encode_errors[position].emplace(std::move(encoded).error());
          stopped.store(true);
          break;
        }
        columns[position] = encoded->column;
        if (!queue.push(std::move(encoded).value())) break;
      }
    } catch (...) {
      stopped.store(true);
      throw;
    }
    return task;
  });
  for (std::optional<EngineError>& error : encode_errors) {
    if (error) return std::move(*error);
  }
  if (std::optional<EngineError> write_error = queue.take_error()) return std::move(*write_error);
  for (std::optional<ManifestColumn>& column : columns) {
    TARVIK_ASSERT(column.has_value());
    manifest.columns.push_back(std::move(*column));
  }
  const std::vector<uint8_t> bytes = encode_manifest(manifest);
  return write_file(join_table_path(directory, MANIFEST_FILE_NAME), bytes, true);
}

namespace {

// Syncs the directory that holds `path`, so that renames inside it survive a crash; failures are
// ignored (the renames themselves have happened).
void sync_parent_directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

Result<void> swap_directories(const std::string& fresh_path, const std::string& target);

}  // namespace

Result<void> swap_in_path(std::string_view fresh, std::string_view destination) {
  const std::string fresh_path(fresh);
  const std::string target(destination);
  Result<void> swapped = swap_directories(fresh_path, target);
  if (swapped) sync_parent_directory(target);
  return swapped;
}

namespace {

Result<void> swap_directories(const std::string& fresh_path, const std::string& target) {
  struct stat status;
  if (::lstat(target.c_str(), &status) != 0) {
    if (::rename(fresh_path.c_str(), target.c_str()) != 0) return last_io_error();
    return {};
  }
  const std::optional<std::vector<std::string>> old_files = native_table_files(target);
  if (!old_files) return native_io_error(IoErrorKind::AlreadyExists, fill_message(MSG_NOT_A_TABLE, {target}));
  // One atomic exchange: readers see the old table or the new one, and the old one lands under
  // the temporary name this write made, from where its own files are removed.
  if (::renameat2(AT_FDCWD, fresh_path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    remove_table_files(fresh_path, *old_files);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_io_error();
  // File systems without the exchange: through "{}.old", which must not exist already.
  const std::string old_path = target + OLD_SUFFIX;
  if (::lstat(old_path.c_str(), &status) == 0) {
    return native_io_error(IoErrorKind::AlreadyExists, fill_message(MSG_OLD_EXISTS, {old_path}));
  }
  if (::rename(target.c_str(), old_path.c_str()) != 0) return last_io_error();
  if (::rename(fresh_path.c_str(), target.c_str()) != 0) return last_io_error();
  remove_table_files(old_path, *old_files);
  return {};
}

}  // namespace

Result<std::string> replaceable_destination(std::string_view path) {
  Result<std::string> destination = native_destination(path);
  if (!destination) return std::move(destination).error();
  struct stat status;
  if (::lstat(destination->c_str(), &status) == 0 && !native_table_files(*destination)) {
    return native_io_error(IoErrorKind::AlreadyExists, fill_message(MSG_NOT_A_TABLE, {*destination}));
  }
  return destination;
}

Result<void> write_native_table(const Cell* table, std::string_view path, const NativeWriteOptions& options) {
  // Refused before any work: a destination this write would not replace.
  Result<std::string> destination = replaceable_destination(path);
  if (!destination) return std::move(destination).error();
  const std::vector<std::string> names = table_column_names(table);
  const std::string temporary = *destination + TMP_SUFFIX;
  if (::mkdir(temporary.c_str(), 0777) != 0) return last_io_error();
  Result<void> encoded = encode_native_table(table, names, temporary, table_row_count(table), options);
  if (!encoded) {
    remove_tree(temporary);
    return encoded;
  }
  // A spill run lives only as long as its operation: its directory needs no sync.
  if (options.spill) return swap_directories(temporary, *destination);
  return swap_in_path(temporary, *destination);
}

Result<void> write_native(const Cell* table, std::string_view path) { return write_native_table(table, path); }

Result<void> append_native(const Cell* table, std::string_view path, const NativeWriteOptions& options) {
  Result<std::string> destination = native_destination(path);
  if (!destination) return std::move(destination).error();
  Result<Manifest> manifest = read_manifest(*destination);
  if (!manifest) return std::move(manifest).error();
  const std::vector<std::string> names = table_column_names(table);
  const std::span<Cell* const> children = directory_children(table);
  if (names.size() != manifest->columns.size()) return EngineError::shape();
  for (size_t position = 0; position < names.size(); ++position) {
    const ManifestColumn& stored = manifest->columns[position];
    if (stored.name != names[position] || stored.kind != children[position + 1]->kind) return EngineError::shape();
  }
  const uint64_t rows = table_row_count(table);
  if (rows == 0) return {};
  for (size_t position = 0; position < names.size(); ++position) {
    ManifestColumn& stored = manifest->columns[position];
    Result<void> extended =
        append_column(stored, column_file_path(*destination, stored.file), children[position + 1], options);
    if (!extended) return extended;
  }
  manifest->row_count += rows;
  return write_manifest_file(*destination, *manifest, !options.spill);
}

}  // namespace tarvik
