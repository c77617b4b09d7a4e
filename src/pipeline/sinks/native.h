// The native sink: streams a pipeline's output, block by block, into the column files of a
// temporary table directory "{destination}.tmp", and at the finish rewrites Str columns of
// moderate cardinality against one global dictionary where that is smaller, appends sketches and
// block indexes, writes the manifest and swaps the directory into the destination's place.
// collect_to_native and csv_to_native drive it: one task owns the state and pushes batches in
// morsel order (or the sort hands it sorted block rows), then the driver finishes it.
//
// Sections follow the data: opening, pushing (the block-boundary rule and block writes), the
// global dictionary of the finish, the finish, and dropping the state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alloc.h"
#include "builder.h"
#include "error.h"
#include "io/blockindex.h"
#include "io/native.h"
#include "io/object_fetch.h"
#include "io/sketch.h"
#include "pipeline/step.h"

namespace tarvik {

// The file operations the sink's writes go through; tests put failing ones here.
struct NativeSinkFileOps {
  WriteCall write = ::write;
  int (*fsync)(int) = ::fsync;
};

// At most this many column files are open at once; the others are reopened by path when a block
// is written to them, at the offset the state keeps.
inline constexpr size_t NATIVE_SINK_OPEN_FILES = 256;

// A Str column is tried in global-dictionary form when its estimated distinct count is above 0
// and at most this.
inline constexpr double NATIVE_SINK_DICT_ESTIMATE_LIMIT = 500'000;

// The column files of one sink: an open descriptor per recently used file, each write at an
// explicit offset, so that any number of columns can be written with a bounded number of
// descriptors.
class SinkFiles {
 public:
  SinkFiles(std::vector<std::string> paths, NativeSinkFileOps ops);
  ~SinkFiles();
  SinkFiles(const SinkFiles&) = delete;
  SinkFiles& operator=(const SinkFiles&) = delete;

  // Writes every byte at the offset (write_all_bytes: interrupted calls repeated, a call writing
  // 0 bytes is "failed to write whole buffer").
  Result<void> write_at(size_t file, uint64_t offset, std::span<const uint8_t> bytes);
  // Flushes the file to stable storage.
  Result<void> sync(size_t file);
  // Forgets the file's descriptor (closed); the next write reopens the path.
  void close(size_t file) noexcept;
  const std::string& path(size_t file) const { return paths_[file]; }
  const NativeSinkFileOps& ops() const noexcept { return ops_; }

 private:
  Result<int> descriptor(size_t file);

  std::vector<std::string> paths_;
  std::vector<int> fds_;          // -1 when closed
  std::vector<uint64_t> used_at_;  // the clock at each file's last use
  uint64_t clock_ = 0;
  size_t open_ = 0;
  NativeSinkFileOps ops_;
};

// The one state of a native sink from its opening to its finish.
struct NativeSinkState {
  std::string tmp_dir;
  std::string dest;
  std::vector<std::string> names;
  std::vector<Kind> kinds;
  std::unique_ptr<SinkFiles> files;
  std::vector<uint64_t> offsets;                // per column: where its next bytes go
  std::vector<std::vector<BlockRef>> blocks;    // per column: one pair per record written
  std::vector<ColumnBuilder> builders;          // per column: lanes waiting for a full block
  std::vector<uint64_t> pending;                // per column: lanes in its builder, below BLOCK_LANES
  std::vector<Sketch> sketches;
  std::vector<BlockIndexBuilder> block_indexes;
  uint64_t rows = 0;
  bool committed = false;

  NativeSinkState() = default;
  NativeSinkState(const NativeSinkState&) = delete;
  NativeSinkState& operator=(const NativeSinkState&) = delete;
  // Removes the temporary directory unless the finish swapped it in, then closes the files.
  ~NativeSinkState();
};

// --- Opening --------------------------------------------------------------------------------------

// Creates "{dest}.tmp" (which must not exist) and one column file with its header per column. The
// destination is checked first: "", ".", "..", "/", http:// URLs and NUL bytes are refused, and so
// is an existing destination that is not a native table.
Result<std::unique_ptr<NativeSinkState>> open_native_sink(std::string_view dest, std::vector<std::string> names,
                                                          std::vector<Kind> kinds, NativeSinkFileOps ops = {});

// The hand-over of the state between the driver and the one task that pushes into it.
class NativeSinkSlot {
 public:
  explicit NativeSinkSlot(std::unique_ptr<NativeSinkState> state) : state_(std::move(state)) {}
  // Takes the state out; an empty slot stops ("the native sink runs at exactly one slot").
  std::unique_ptr<NativeSinkState> take();
  void put(std::unique_ptr<NativeSinkState> state);

 private:
  std::mutex lock_;
  std::unique_ptr<NativeSinkState> state_;
};

// --- Pushing ----------------------------------------------------------------------------------------

// Appends the batch's (selected) rows. Columns cut into blocks the same way go block row by block
// row; columns cut differently are appended whole, column by column.
Result<void> append_batch_to_native_sink(NativeSinkState& state, const Batch& batch);

// Appends one cell per column, all of the same lane count: a leaf of exactly BLOCK_LANES lanes at
// a block boundary is written as it is, everything else goes through the column's builder.
Result<void> append_column_lanes_to_sink(NativeSinkState& state, std::span<const CellRef> cells);

// Re-encodes one block of column `column` for storage, adds it to the column's sketch and block
// index and appends its record to the column file.
Result<void> write_sink_block(NativeSinkState& state, size_t column, const Cell* cell);

// --- Finishing --------------------------------------------------------------------------------------

// Column `column` (Str) rewritten as a dictionary and GlobalDict code records in a side file
// "{path}.gdict" that replaces the column file when strictly smaller. Answers the dictionary's
// manifest entry when the column was rewritten, none when it was not.
Result<std::optional<ColumnEntry>> rewrite_str_column_with_global_dict(NativeSinkState& state, size_t column);

// Flushes the builders, completes every column file (dictionary rewrite, sketch, block index,
// sync), writes the manifest and swaps the directory in. The state is consumed either way.
Result<void> finish_native_sink(std::unique_ptr<NativeSinkState> state);

}  // namespace tarvik
