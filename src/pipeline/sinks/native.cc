/*
 * Streams batches into one file per column inside a temporary directory, then puts that directory
 * in the destination's place. Opening creates the directory and the column files with their
 * headers. Each appended batch is cut into blocks, which are encoded and written at the column's
 * own running offset. Finishing flushes the builders, may rewrite a Str column around one
 * dictionary, adds a sketch and perhaps a block index, syncs each file, and writes the manifest
 * before the swap. Until the state is marked committed, dropping it removes the temporary
 * directory, so an error return needs no cleanup by the caller.
 */
#include "pipeline/sinks/native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cell_image.h"
#include "column_cache.h"
#include "encode_block.h"
#include "exec/map_stage.h"
#include "exec/sink.h"
#include "io/native_dict.h"
#include "io/native_write.h"
#include "pipeline/worker.h"
#include "spill.h"

namespace tarvik {

namespace {

constexpr const char* TMP_SUFFIX = ".tmp";
constexpr const char* SIDE_SUFFIX = ".gdict";
constexpr const char* ONE_SLOT = "the native sink runs at exactly one slot";

// A block index is tried from this many blocks, with at least this many estimated distinct
// values per block.
constexpr uint64_t BLOCK_INDEX_MIN_BLOCKS = 64;
constexpr double BLOCK_INDEX_MIN_VALUES_PER_BLOCK = 4.0;

// Reads errno, so it has to be called straight after the failing system call, before another call
// can overwrite it.
EngineError last_io_error() { return EngineError::io(IoError::last_os_error()); }

// Takes the blocks that are already full and leaves the builder in use for further lanes, whereas
// finish_builder consumes the builder and also yields its last, partly filled block.
BlockList take_finished_blocks(ColumnBuilder& builder) {
  return std::visit([](auto& held) { return held.take_finished(); }, builder);
}

BlockList finish_builder(ColumnBuilder&& builder) {
  return std::visit([](auto&& held) { return std::move(held).finish(); }, std::move(builder));
}

// Appends a record after the column's last bytes, at the next multiple of 8, and answers its
// (offset, length) pair.
Result<std::pair<uint64_t, uint64_t>> append_auxiliary_record(NativeSinkState& state, size_t column,
                                                              std::span<const uint8_t> record) {
  // With 1003 bytes in the column, the record starts at 1008: five zero bytes are written first,
  // in the same write, and a 20-byte record moves the column's offset to 1028. The answered pair
  // is (1008, 20), without the padding. The offset moves only after the write has succeeded.
  const uint64_t start = state.offsets[column];
  const uint64_t aligned = (start + 7) / 8 * 8;
  std::vector<uint8_t> bytes(static_cast<size_t>(aligned - start), 0);
  bytes.insert(bytes.end(), record.begin(), record.end());
  Result<void> written = state.files->write_at(column, start, bytes);
  if (!written) return std::move(written).error();
  state.offsets[column] = aligned + record.size();
  return std::pair<uint64_t, uint64_t>{aligned, record.size()};
}

}  // namespace

// --- Column files -----------------------------------------------------------------------------------

SinkFiles::SinkFiles(std::vector<std::string> paths, NativeSinkFileOps ops)
    : paths_(std::move(paths)), fds_(paths_.size(), -1), used_at_(paths_.size(), 0), ops_(ops) {}

SinkFiles::~SinkFiles() {
  for (size_t file = 0; file < fds_.size(); ++file) close(file);
}

// A descriptor of -1 marks a closed file, so closing twice is harmless and open_ counts down once
// per open descriptor.
void SinkFiles::close(size_t file) noexcept {
  if (fds_[file] < 0) return;
  ::close(fds_[file]);
  fds_[file] = -1;
  --open_;
}

// Answers an open descriptor for the file and keeps at most NATIVE_SINK_OPEN_FILES open by closing
// the least recently used one. Each request stamps the file with the next clock value, so the
// lowest stamp among the open files is the oldest use.
Result<int> SinkFiles::descriptor(size_t file) {
  used_at_[file] = ++clock_;
  if (fds_[file] >= 0) return fds_[file];
  if (open_ >= NATIVE_SINK_OPEN_FILES) {
    // The requested file is closed at this point, so its own index can stand for "no candidate
    // yet"; the first open file found replaces it, and later ones only if their stamp is lower.
    size_t oldest = file;
    for (size_t other = 0; other < fds_.size(); ++other) {
      if (fds_[other] >= 0 && (oldest == file || used_at_[other] < used_at_[oldest])) oldest = other;
    }
    close(oldest);
  }
  // Opened without O_CREAT or O_TRUNC: a file that was closed to make room comes back with its
  // earlier bytes intact, and one that has gone missing is an error.
  const int fd = ::open(paths_[file].c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return last_io_error();
  fds_[file] = fd;
  ++open_;
  return fd;
}

Result<void> SinkFiles::write_at(size_t file, uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  Result<int> fd = descriptor(file);
  if (!fd) return std::move(fd).error();
  // A descriptor may have just been reopened at position 0, so the position is set before every
  // write instead of being carried over from the last one.
  if (::lseek(*fd, static_cast<off_t>(offset), SEEK_SET) < 0) return last_io_error();
  return write_all_bytes(*fd, bytes, ops_.write);
}

// May reopen a file that was closed to make room; fsync covers the file's data, including bytes
// written through an earlier descriptor. An interrupted call is repeated, any other failure is
// returned.
Result<void> SinkFiles::sync(size_t file) {
  Result<int> fd = descriptor(file);
  if (!fd) return std::move(fd).error();
  while (ops_.fsync(*fd) != 0) {
    if (errno != EINTR) return last_io_error();
  }
  return {};
}

NativeSinkState::~NativeSinkState() {
  if (!committed && !tmp_dir.empty()) remove_tree(tmp_dir);
  files.reset();
}

// --- Opening ------------------------------------------------------------------------------------------

Result<std::unique_ptr<NativeSinkState>> open_native_sink(std::string_view dest, std::vector<std::string> names,
                                                          std::vector<Kind> kinds, NativeSinkFileOps ops) {
  TARVIK_ASSERT(names.size() == kinds.size());
  Result<std::string> destination = replaceable_destination(dest);
  if (!destination) return std::move(destination).error();
  const std::string tmp_dir = *destination + TMP_SUFFIX;
  // mkdir fails if the directory already exists. The state is created only after it succeeds, so a
  // directory that this sink did not make is never removed by the state's destructor.
  if (::mkdir(tmp_dir.c_str(), 0777) != 0) return last_io_error();

  auto state = std::make_unique<NativeSinkState>();
  state->tmp_dir = tmp_dir;
  state->dest = std::move(destination).value();
  const size_t columns = names.size();
  std::vector<std::string> paths;
  for (size_t column = 0; column < columns; ++column) {
    paths.push_back(join_table_path(tmp_dir, native_column_file_name(column)));
  }
  state->files = std::make_unique<SinkFiles>(paths, ops);
  const BlockVector<uint8_t> header = new_column_image();
  for (size_t column = 0; column < columns; ++column) {
    // Created empty here; the state's drop removes the directory with it on any failure.
    const int fd = ::open(paths[column].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return last_io_error();
    ::close(fd);
    Result<void> written = state->files->write_at(column, 0, header);
    if (!written) return std::move(written).error();
  }
  state->names = std::move(names);
  state->kinds = std::move(kinds);
  // Blocks begin right behind the header just written, so the header image has to be exactly this
  // long.
  state->offsets.assign(columns, COLUMN_FILE_HEADER_BYTES);
  state->blocks.resize(columns);
  for (Kind kind : state->kinds) state->builders.push_back(new_builder_for_kind(kind));
  state->pending.assign(columns, 0);
  state->sketches.assign(columns, Sketch{});
  state->block_indexes.resize(columns);
  return state;
}

// Hands the whole state to one caller; a second take before the matching put stops with ONE_SLOT.
// The lock covers only the handover, and the writing afterwards relies on that single ownership.
std::unique_ptr<NativeSinkState> NativeSinkSlot::take() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!state_) stop(ONE_SLOT);
  return std::move(state_);
}

void NativeSinkSlot::put(std::unique_ptr<NativeSinkState> state) {
  std::lock_guard<std::mutex> guard(lock_);
  state_ = std::move(state);
}

// --- Pushing --------------------------------------------------------------------------------------------

Result<void> write_sink_block(NativeSinkState& state, size_t column, const Cell* cell) {
  // An empty answer from encode_block means that the cell is stored as it came. The sketch, the
  // block index and the file all take the same stored form.
  const CellRef encoded = encode_block(cell);
  const Cell* stored = encoded ? encoded.get() : cell;
  sketch_add_leaf(stored, state.sketches[column]);
  block_index_add_block(state.block_indexes[column], stored);
  BlockVector<uint8_t> record;
  write_cell_image(stored, record);
  Result<void> written = state.files->write_at(column, state.offsets[column], record);
  if (!written) return written;
  // The block is recorded at the offset where it was written, before that offset moves past it. A
  // failed write records no block, but the sketch and index have already taken it in, so a state
  // that returned an error must not be written to again.
  state.blocks[column].push_back(BlockRef{state.offsets[column], stored->lanes});
  state.offsets[column] += record.size();
  return {};
}

// Appends the same number of lanes to every column, either directly as a block or through the
// column's builder. Rows are counted once, after all columns have succeeded; an error midway
// leaves the columns uneven, and the state is then only fit to be dropped.
Result<void> append_column_lanes_to_sink(NativeSinkState& state, std::span<const CellRef> cells) {
  if (cells.empty() || cells[0]->lanes == 0) return {};
  const uint64_t lanes = cells[0]->lanes;
  TARVIK_ASSERT(cells.size() == state.builders.size());
  for (size_t column = 0; column < cells.size(); ++column) {
    const Cell* cell = cells[column].get();
    TARVIK_ASSERT(cell->lanes == lanes);
    // A full leaf block at a block boundary is stored without copying its lanes.
    if (state.pending[column] == 0 && lanes == BLOCK_LANES && cell->encoding != Encoding::Directory) {
      Result<void> written = write_sink_block(state, column, cell);
      if (!written) return written;
      continue;
    }
    append_column_to_builder(state.builders[column], cell);
    // Counts the lanes still waiting in the builder. With 100 waiting, appending BLOCK_LANES - 40
    // more completes one block and leaves 60. Only at zero may a block bypass the builder, since
    // otherwise it would reach the file ahead of earlier rows.
    state.pending[column] = (state.pending[column] + lanes) % BLOCK_LANES;
    BlockList cut = take_finished_blocks(state.builders[column]);
    for (const CellRef& block : cut.cells) {
      Result<void> written = write_sink_block(state, column, block.get());
      if (!written) return written;
    }
  }
  state.rows += lanes;
  return {};
}

// Applies the batch's selection to every column first, then appends block by block where possible,
// so that full blocks can take the direct path in append_column_lanes_to_sink.
Result<void> append_batch_to_native_sink(NativeSinkState& state, const Batch& batch) {
  if (batch.columns.empty()) return {};
  std::vector<CellRef> cells;
  cells.reserve(batch.columns.size());
  for (const BatchColumn& column : batch.columns) {
    Result<CellRef> cell = materialise_batch_column(column, batch.selection);
    if (!cell) return std::move(cell).error();
    cells.push_back(std::move(cell).value());
  }
  if (cells[0]->lanes == 0) return {};

  // Each column's blocks: a Directory's children, any other cell itself.
  std::vector<std::vector<CellRef>> blocks(cells.size());
  for (size_t column = 0; column < cells.size(); ++column) {
    const Cell* cell = cells[column].get();
    if (cell->encoding == Encoding::Directory) {
      for (Cell* child : directory_children(cell)) blocks[column].push_back(CellRef::share(child));
    } else {
      blocks[column].push_back(cells[column]);
    }
  }
  // Block rows stay aligned only when every column is cut the same way; otherwise each column is
  // appended whole, so that no lane is lost or shifted between columns.
  bool aligned = true;
  // Columns cut as 100 + 50 and 100 + 50 lanes are appended as two rows of blocks. Cuts of 100 +
  // 50 and 150 do not match, so both columns go through their builders whole.
  for (size_t column = 1; column < blocks.size() && aligned; ++column) {
    aligned = blocks[column].size() == blocks[0].size();
    for (size_t block = 0; aligned && block < blocks[0].size(); ++block) {
      aligned = blocks[column][block]->lanes == blocks[0][block]->lanes;
    }
  }
  if (!aligned) return append_column_lanes_to_sink(state, cells);
  std::vector<CellRef> row(cells.size());
  for (size_t block = 0; block < blocks[0].size(); ++block) {
    for (size_t column = 0; column < cells.size(); ++column) row[column] = blocks[column][block];
    Result<void> appended = append_column_lanes_to_sink(state, row);
    if (!appended) return appended;
  }
  return {};
}

// --- The global dictionary of a Str column -------------------------------------------------------------

Result<std::optional<ColumnEntry>> rewrite_str_column_with_global_dict(NativeSinkState& state, size_t column) {
  // An empty outcome means that the column keeps its present blocks and gets no dictionary entry.
  // The negated test turns away a NaN estimate as well as zero.
  const double estimate = sketch_estimate(state.sketches[column]);
  using Outcome = std::optional<ColumnEntry>;
  if (!(estimate > 0) || estimate > NATIVE_SINK_DICT_ESTIMATE_LIMIT) return Outcome();
  const std::string& path = state.files->path(column);
  const std::string side = path + SIDE_SUFFIX;
  ::unlink(side.c_str());

  DictBuilder dictionary;
  // The sketch gives only an estimate, so the interning enforces its own limit on the distinct
  // values. Passing it sets overflow, and the function returns before any side file exists.
  dictionary.limit = SINK_DICT_LIMIT;
  // The read-back column maps the column file; the file is later replaced by a rename, never
  // truncated, so the mapping stays valid for as long as anything holds it.
  Result<CellRef> read_back = open_column_file(path, state.blocks[column], Kind::Str, state.rows, std::nullopt);
  if (!read_back) return std::move(read_back).error();
  const CellRef stored = std::move(read_back).value();
  intern_str_column_sink(dictionary, stored.get());
  if (dictionary.overflow || dictionary.values.size() == 0) return Outcome();

  // The head holds the column header followed by the dictionary and is written at the start of the
  // side file, so positions in it are file offsets and the code blocks start at head.size().
  BlockVector<uint8_t> head = new_column_image();
  const DictMetablock metablock = encode_dict_metablock(dictionary.values, head);
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_io_error();
  auto discard = [&](EngineError error) -> Result<std::optional<ColumnEntry>> {
    ::close(fd);
    ::unlink(side.c_str());
    return error;
  };
  if (Result<void> written = write_all_bytes(fd, head, state.files->ops().write); !written) {
    return discard(std::move(written).error());
  }
  DictFileTarget target{dictionary.values.size(), {}, head.size(), fd, state.files->ops().write};
  target.blocks.reserve(static_cast<size_t>((state.rows + BLOCK_LANES - 1) / BLOCK_LANES));
  CodeBlock block;
  std::optional<EngineError> error;
  // The visit reports failure through `error`, not through a return value. Codes still held in
  // `block` afterwards are written by the flush that follows.
  leaf_str_visit_sink_dict_codes(stored.get(), error, dictionary.values, dictionary.index, block, target);
  if (error) return discard(std::move(*error));
  if (Result<void> flushed = flush_dict_code_block_to_file(target, block); !flushed) {
    return discard(std::move(flushed).error());
  }
  struct stat status;
  // The error argument is built before discard runs, so its close and unlink cannot disturb errno.
  if (::stat(path.c_str(), &status) != 0) return discard(last_io_error());
  // The column file holds only its header and blocks so far, so the sizes compare like with like.
  // On a tie the existing file stays.
  if (target.file_offset >= static_cast<uint64_t>(status.st_size)) {
    ::close(fd);
    if (::unlink(side.c_str()) != 0) return last_io_error();
    return Outcome();
  }

  // The side file takes the column file's name; the column's next bytes go to it.
  ::close(fd);
  // A descriptor kept open across the rename would still point to the replaced file, and the
  // sketch and index would be written there and lost. Once closed, the next write opens the path
  // again and reaches the new file.
  state.files->close(column);
  if (::rename(side.c_str(), path.c_str()) != 0) return last_io_error();
  state.offsets[column] = target.file_offset;
  state.blocks[column] = std::move(target.blocks);
  return Outcome(ColumnEntry{static_cast<uint16_t>(metablock.tag), metablock.pairs});
}

// --- Finishing ----------------------------------------------------------------------------------------------

Result<void> finish_native_sink(std::unique_ptr<NativeSinkState> owned) {
  NativeSinkState& state = *owned;
  // The last partial blocks of all columns must be on file before the loop below, because the
  // dictionary rewrite reads a column back through its complete block list and row count.
  std::vector<ColumnBuilder> builders = std::move(state.builders);
  for (size_t column = 0; column < builders.size(); ++column) {
    BlockList rest = finish_builder(std::move(builders[column]));
    for (const CellRef& block : rest.cells) {
      Result<void> written = write_sink_block(state, column, block.get());
      if (!written) return written;
    }
  }

  Manifest manifest;
  manifest.row_count = state.rows;
  const size_t columns = std::min(state.names.size(), state.kinds.size());
  for (size_t column = 0; column < columns; ++column) {
    std::vector<ColumnEntry> entries;
    if (state.kinds[column] == Kind::Str) {
      // Runs before the sketch and index are appended: a successful rewrite replaces the file and
      // resets its offset, which would drop any records already behind the blocks.
      Result<std::optional<ColumnEntry>> dictionary = rewrite_str_column_with_global_dict(state, column);
      if (!dictionary) return std::move(dictionary).error();
      if (*dictionary) entries.push_back(std::move(**dictionary));
    }
    const std::vector<uint8_t> sketch = encode_sketch(state.sketches[column]);
    Result<std::pair<uint64_t, uint64_t>> sketch_pair = append_auxiliary_record(state, column, sketch);
    if (!sketch_pair) return std::move(sketch_pair).error();
    entries.push_back(ColumnEntry{static_cast<uint16_t>(EntryTag::Sketch), {*sketch_pair}});

    const uint64_t block_count = state.blocks[column].size();
    const double estimate = sketch_estimate(state.sketches[column]);
    // With 64 blocks the estimate must reach 256 distinct values, with 100 blocks 400; below that
    // no index is finished or stored.
    if (block_count >= BLOCK_INDEX_MIN_BLOCKS &&
        estimate >= BLOCK_INDEX_MIN_VALUES_PER_BLOCK * static_cast<double>(block_count)) {
      if (const std::optional<BlockIndex> index = block_index_finish(std::move(state.block_indexes[column]))) {
        const std::vector<uint8_t> stored = encode_block_index(*index);
        // An index is kept only when it is smaller than everything in front of it.
        if (stored.size() < state.offsets[column]) {
          Result<std::pair<uint64_t, uint64_t>> index_pair = append_auxiliary_record(state, column, stored);
          if (!index_pair) return std::move(index_pair).error();
          entries.push_back(ColumnEntry{static_cast<uint16_t>(EntryTag::BlockIndex), {*index_pair}});
        }
      }
    }
    // Follows the column's last write, so its blocks and records are synced before the manifest
    // that names them is written.
    if (Result<void> synced = state.files->sync(column); !synced) return synced;
    manifest.columns.push_back(ManifestColumn{state.names[column], state.kinds[column],
                                              native_column_file_name(column), std::move(state.blocks[column]),
                                              std::move(entries)});
  }
  if (Result<void> written = write_manifest_file(state.tmp_dir, manifest); !written) return written;
  if (Result<void> swapped = swap_in_path(state.tmp_dir, state.dest); !swapped) return swapped;
  // Set only after the swap has succeeded. A failure before this point leaves it false, and the
  // destructor then removes the temporary directory.
  state.committed = true;
  return {};
}

}  // namespace tarvik
