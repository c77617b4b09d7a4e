#include "exec/extsort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <queue>
#include <functional>

#include "block_list.h"
#include "builder.h"
#include "column_cache.h"
#include "exec/sort/runs.h"
#include "exec/sort/sort.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "io/native.h"
#include "io/native_write.h"
#include "kernels/align.h"
#include "kernels/concat.h"
#include "kernels/permute.h"
#include "kernels/table.h"
#include "kernels/take.h"
#include "pipeline/sinks/native.h"
#include "pool.h"
#include "runtime.h"
#include "spill.h"

namespace tarvik {
namespace {

constexpr const char* KEY_KINDS_ACROSS_RUNS = "a sort key's Kind is identical across runs";
constexpr const char* EVERY_RUN_EXHAUSTED = "remaining rows but every run exhausted";
constexpr const char* MISSING_KEY = "spill run missing key";
constexpr const char* MISSING_INDEX = "spill run missing index";
constexpr const char* RUN_CORRUPT = "spill run corrupt";
// The merged order's file in the spill directory, and the output rows gathered from each read of it.
constexpr const char* ORDER_FILE_NAME = "order";
constexpr uint64_t ORDER_SLICE_ROWS = uint64_t{1} << 16;

EngineError corrupt() { return EngineError::format(RUN_CORRUPT); }

std::atomic<SortRunsWrittenHook> runs_written_hook{nullptr};

std::string key_column_name(uint64_t key) { return SORT_KEY_COLUMN_PREFIX + std::to_string(key); }

template <class Values>
Ordering compare_across(const SortKeyColumn& x, uint64_t a, const SortKeyColumn& y, uint64_t b) {
  const BlockLane at_a = x.locate(a);
  const BlockLane at_b = y.locate(b);
  const KeyBlock<Values>& block_a = x.blocks_of<Values>()[at_a.block];
  const KeyBlock<Values>& block_b = y.blocks_of<Values>()[at_b.block];
  const bool present_a = block_a.present(at_a.lane);
  const bool present_b = block_b.present(at_b.lane);
  if (!present_a || !present_b) return compare_ordered(present_a, present_b);
  return compare_key_values(read_key_value(block_a.values, at_a.lane), read_key_value(block_b.values, at_b.lane));
}

// The column's rows as leaves of BLOCK_LANES lanes, the last one shorter, whatever blocks it was
// stored in.
BlockVector<CellRef> standard_leaves(const Cell* column) {
  BlockVector<CellRef> leaves;
  for (uint64_t start = 0; start < column->lanes; start += BLOCK_LANES) {
    const uint64_t length = std::min(BLOCK_LANES, column->lanes - start);
    const CellRef piece = slice_column(column, start, length);
    BlockVector<CellRef> parts = flatten_directory(piece.get());
    if (parts.size() != 1) parts = flatten_directory(rechunk_column(piece.get(), std::span(&length, 1)).get());
    leaves.push_back(std::move(parts.front()));
  }
  return leaves;
}

bool same_lanes(const BlockVector<CellRef>& a, const BlockVector<CellRef>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const CellRef& x, const CellRef& y) { return x->lanes == y->lanes; });
}

// Sorts the rows [start, end) on their keys and writes them as run table `path`.
Result<void> write_sorted_run(const std::string& path, std::span<const CellRef> columns,
                              std::span<const uint64_t> key_columns, std::span<const uint8_t> descending,
                              uint64_t start, uint64_t end, const QueryContext& ctx) {
  BlockVector<uint64_t> ids(end - start);
  for (uint64_t row = start; row < end; ++row) ids[row - start] = row;
  BlockVector<uint64_t> sorted_ids;
  {
    std::vector<PreparedSortKey> keys;
    for (size_t key = 0; key < descending.size(); ++key) {
      KernelResult<CellRef> taken = take_rows_in_place(columns[key_columns[key]].get(), ids);
      if (!taken) return EngineError(taken.error());
      keys.push_back(PreparedSortKey{prepare_sort_key(taken->get()), descending[key] != 0});
    }
    // A run long enough is sorted as the in-memory comparator route sorts a table: a stretch per
    // worker, then a cascade of merges.
    const uint64_t workers = effective_worker_count();
    RowRun local;
    if (workers >= 2 && end - start >= runtime().parallel_row_threshold) {
      Result<RowRun> sorted = sort_rows_in_runs(keys, end - start, workers, ctx);
      if (!sorted) return std::move(sorted).error();
      local = std::move(sorted).value();
    } else {
      local = sort_run_task(keys, 0, end - start);
    }
    sorted_ids.reserve(local.size());
    for (const uint64_t position : local) sorted_ids.push_back(start + position);
  }
  std::vector<std::string> names;
  std::vector<CellRef> run_columns;
  for (size_t key = 0; key < descending.size(); ++key) {
    KernelResult<CellRef> taken = take_rows_in_place(columns[key_columns[key]].get(), sorted_ids);
    if (!taken) return EngineError(taken.error());
    names.push_back(key_column_name(key));
    run_columns.push_back(std::move(taken).value());
  }
  IntBuilder row_ids = new_int_builder(Kind::Int);
  for (const uint64_t id : sorted_ids) push_int(row_ids, static_cast<int64_t>(id));
  names.push_back(SORT_ROW_INDEX_COLUMN);
  run_columns.push_back(build_int_vector(std::move(row_ids)));
  KernelResult<CellRef> table = table_from_columns({names.begin(), names.end()}, std::move(run_columns));
  if (!table) return EngineError(table.error());
  NativeWriteOptions options;
  options.spill = true;
  return write_native_table(table->get(), path, options);
}

// Whether reader a's head comes after reader b's: keys in their directions, then the row id. Row
// ids are unique, so this orders any two heads strictly.
struct HeadAfter {
  const std::vector<SpillRunReader>* readers;
  std::span<const uint8_t> descending;
  bool operator()(size_t a, size_t b) const {
    const SpillRunReader& x = (*readers)[a];
    const SpillRunReader& y = (*readers)[b];
    for (size_t key = 0; key < descending.size(); ++key) {
      Ordering ordering = compare_rows_across(x.block_keys[key], x.position, y.block_keys[key], y.position);
      if (descending[key] != 0) ordering = reverse(ordering);
      if (ordering != Ordering::Equal) return ordering == Ordering::Greater;
    }
    return x.block_row_ids[x.position] > y.block_row_ids[y.position];
  }
};

// Every column's `rows` in that order, gathered on the workers when they are many.
KernelResult<BlockVector<CellRef>> gather_in_order(std::span<const CellRef> columns, BlockVector<uint64_t>&& rows) {
  const uint64_t workers = rows.size() >= runtime().parallel_row_threshold ? effective_worker_count() : 1;
  return permute_columns(columns, std::make_shared<const BlockVector<uint64_t>>(std::move(rows)), workers);
}

// The merged row numbers, appended to a file of the spill directory as they come, so that the
// order is not held in memory beside the output columns the gather builds: each column is then
// gathered slice by slice from the order read back.
class RowOrderSpool final : public SortSink {
 public:
  explicit RowOrderSpool(std::string path) : path_(std::move(path)) {}
  RowOrderSpool(const RowOrderSpool&) = delete;
  RowOrderSpool& operator=(const RowOrderSpool&) = delete;
  ~RowOrderSpool() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return EngineError::io(IoError::last_os_error());
    return {};
  }
  Result<void> push(std::span<const CellRef>) override { stop_unreachable("the row order takes row numbers"); }
  Result<void> push_rows(std::span<const CellRef>, std::span<const uint64_t> rows) override {
    const char* bytes = reinterpret_cast<const char*>(rows.data());
    uint64_t left = rows.size_bytes();
    while (left > 0) {
      const ssize_t wrote = ::write(fd_, bytes, static_cast<size_t>(left));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return EngineError::io(IoError::last_os_error());
      bytes += wrote;
      left -= static_cast<uint64_t>(wrote);
    }
    rows_ += rows.size();
    return {};
  }
  // Order entries [start, start + out.size()), each checked to name a row below `rows`.
  Result<void> read(uint64_t start, std::span<uint64_t> out, uint64_t rows) const {
    if (start + out.size() > rows_) return corrupt();
    char* bytes = reinterpret_cast<char*>(out.data());
    uint64_t done = 0;
    while (done < out.size_bytes()) {
      const ssize_t got = ::pread(fd_, bytes + done, static_cast<size_t>(out.size_bytes() - done),
                                  static_cast<off_t>(start * sizeof(uint64_t) + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return EngineError::io(IoError::last_os_error());
      if (got == 0) return corrupt();
      done += static_cast<uint64_t>(got);
    }
    if (std::any_of(out.begin(), out.end(), [rows](uint64_t row) { return row >= rows; })) return corrupt();
    return {};
  }
  uint64_t rows() const noexcept { return rows_; }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t rows_ = 0;
};

// One slice of a column in the spooled order: its output rows' blocks, none longer than BLOCK_LANES.
using SliceGather = std::function<Result<BlockVector<CellRef>>(std::span<const uint64_t> ids)>;

// The slice's rows of a column of values and validity bytes decoded once for every slice.
template <class Flat, class MakeBuilder>
SliceGather flat_slice_gather(const Flat& flat, const MakeBuilder& make_builder) {
  return [&flat, make_builder](std::span<const uint64_t> ids) -> Result<BlockVector<CellRef>> {
    using Lane = typename decltype(flat.values)::value_type;
    BlockVector<Lane> lanes(ids.size());
    BlockVector<uint8_t> valid(ids.size());
    uint8_t all_valid = 1;
    for (size_t row = 0; row < ids.size(); ++row) {
      lanes[row] = flat.values[ids[row]];
      valid[row] = flat.validity[ids[row]];
      all_valid &= valid[row];
    }
    auto builder = make_builder();
    std::optional<std::span<const uint8_t>> validity;
    if (all_valid == 0) validity = std::span<const uint8_t>(valid);
    builder.extend(lanes.data(), lanes.size(), validity);
    return std::move(std::move(builder).finish().cells);
  };
}

// The slice's rows taken from the column where its blocks lie (text).
SliceGather taken_slice_gather(const CellRef& column) {
  return [&column](std::span<const uint64_t> ids) -> Result<BlockVector<CellRef>> {
    KernelResult<CellRef> taken = take_rows_in_place(column.get(), ids);
    if (!taken) return EngineError(taken.error());
    // A slice of equal values comes back as one Constant leaf of all its rows: the output's blocks
    // hold at most BLOCK_LANES lanes each.
    BlockVector<CellRef> leaves = flatten_directory(taken->get());
    if (std::any_of(leaves.begin(), leaves.end(), [](const CellRef& leaf) { return leaf->lanes > BLOCK_LANES; })) {
      leaves = standard_leaves(taken->get());
    }
    return leaves;
  };
}

// One column in the spooled order, gathered in slices of ORDER_SLICE_ROWS output rows claimed by up
// to `workers` tasks, each reading its slice of the order itself: only the slices being gathered
// hold their part of the order. A non-text column is first decoded whole into values and validity
// bytes, so that no slice decodes the input's blocks anew.
Result<CellRef> gather_column_from_spool(const CellRef& column, const RowOrderSpool& order, uint64_t rows,
                                         uint64_t workers, const QueryContext& ctx) {
  // The output is a flat copy of the column, charged as the in-memory gather charges its decoded
  // copy of a non-text column, so that a column too large for the budget fails alike on both routes.
  const Kind kind = kind_from_byte(static_cast<uint8_t>(column->kind));
  if (kind != Kind::Str && !fits_memory_budget(rows, sizeof(uint64_t) + 1)) return EngineError::memory();
  std::optional<FlatInts> ints;
  std::optional<FlatFloats> floats;
  std::optional<FlatBools> bools;
  SliceGather gather;
  switch (kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      ints = flatten_vector_ints(column.get());
      gather = flat_slice_gather(*ints, [kind] { return new_int_builder(kind); });
      break;
    case Kind::Float:
      floats = flatten_vector_floats(column.get());
      gather = flat_slice_gather(*floats, [] { return new_float_builder(); });
      break;
    case Kind::Bool:
      bools = flatten_vector_bools(column.get());
      gather = flat_slice_gather(*bools, [] { return new_bool_builder(); });
      break;
    default: gather = taken_slice_gather(column); break;
  }
  const uint64_t slices = (rows + ORDER_SLICE_ROWS - 1) / ORDER_SLICE_ROWS;
  std::vector<BlockVector<CellRef>> gathered(slices);
  std::vector<Result<void>> outcomes(slices);
  std::atomic<uint64_t> next{0};
  const auto claim = [&](uint64_t) {
    BlockVector<uint64_t> ids;
    while (const std::optional<uint64_t> slice = claim_item(next, slices)) {
      if (ctx.cancelled()) {
        outcomes[*slice] = EngineError::cancelled();
        continue;
      }
      const uint64_t start = *slice * ORDER_SLICE_ROWS;
      ids.resize(std::min(ORDER_SLICE_ROWS, rows - start));
      if (Result<void> read = order.read(start, ids, column->lanes); !read) {
        outcomes[*slice] = std::move(read);
        continue;
      }
      Result<BlockVector<CellRef>> leaves = gather(ids);
      if (!leaves) {
        outcomes[*slice] = std::move(leaves).error();
        continue;
      }
      gathered[*slice] = std::move(leaves).value();
    }
  };
  const uint64_t tasks = std::min(workers, slices);
  if (tasks >= 2) {
    run_pool_tasks(tasks, claim);
  } else {
    claim(0);
  }
  for (Result<void>& outcome : outcomes) {
    if (!outcome) return std::move(outcome).error();
  }
  BlockList out{{}, 0, false, column->kind};
  for (BlockVector<CellRef>& leaves : gathered) {
    for (CellRef& leaf : leaves) {
      if (leaf->lanes != 0) push_block_cell(out, std::move(leaf));
    }
    leaves = {};
  }
  return finish_block_list(out);
}

// Appends the merged rows to the native sink in slices of `slice_rows`, each gathered from every
// column at once: a gather per batch would read a large text leaf's views anew for every batch.
class NativeBatchSink final : public SortSink {
 public:
  NativeBatchSink(NativeSinkState& state, uint64_t slice_rows) : state_(state), slice_rows_(slice_rows) {}
  Result<void> push(std::span<const CellRef> columns) override { return append_column_lanes_to_sink(state_, columns); }
  Result<void> push_rows(std::span<const CellRef> table, std::span<const uint64_t> rows) override {
    pending_.insert(pending_.end(), rows.begin(), rows.end());
    if (pending_.size() >= slice_rows_) return flush(table);
    return {};
  }
  // Appends the rows still pending.
  Result<void> flush(std::span<const CellRef> table) {
    if (pending_.empty()) return {};
    KernelResult<BlockVector<CellRef>> gathered = gather_in_order(table, std::move(pending_));
    pending_ = {};
    if (!gathered) return EngineError(gathered.error());
    return push(std::span<const CellRef>(gathered->data(), gathered->size()));
  }

 private:
  NativeSinkState& state_;
  const uint64_t slice_rows_;
  BlockVector<uint64_t> pending_;
};

// Rows per slice of the native sink: an eighth of the budget's worth of output rows, at least one
// batch and at most 2^20 rows.
uint64_t native_slice_rows(std::span<const CellRef> columns) {
  return std::clamp<uint64_t>(memory_budget() / 8 / sort_row_width(columns), SORT_BATCH_ROWS, uint64_t{1} << 20);
}

}  // namespace

Result<void> SortSink::push_rows(std::span<const CellRef> table, std::span<const uint64_t> rows) {
  KernelResult<std::vector<CellRef>> taken = take_rows_of_columns(table, rows);
  if (!taken) return EngineError(taken.error());
  return push(*taken);
}

Result<void> SortedBatchCollector::push(std::span<const CellRef> columns) {
  if (columns.empty() || columns.front()->lanes == 0) return {};
  for (size_t column = 0; column < std::min(columns.size(), chunks.size()); ++column) {
    chunks[column].push_back(columns[column]);
  }
  return {};
}

uint64_t sort_row_width(std::span<const CellRef> columns) {
  uint64_t width = 0;
  for (const CellRef& column : columns) {
    switch (kind_from_byte(static_cast<uint8_t>(column->kind))) {
      case Kind::Bool: width += 1; break;
      case Kind::Str: width += 16; break;
      default: width += 8; break;
    }
  }
  return std::max<uint64_t>(width, 1);
}

uint64_t run_row_bytes(std::span<const CellRef> columns, std::span<const uint64_t> key_columns) {
  uint64_t bytes = RUN_ROW_ID_BYTES;
  for (const uint64_t key : key_columns) {
    if (key >= columns.size()) stop_index_out_of_bounds(key, columns.size());
    const CellRef one[] = {columns[key]};
    bytes += RUN_KEY_COPIES * sort_row_width(one);
  }
  return bytes;
}

uint64_t external_run_rows(uint64_t budget, uint64_t row_width, uint64_t rows) {
  const uint64_t fitting = budget / std::max<uint64_t>(row_width, 1);
  const uint64_t bounded = rows / MAX_SORT_RUNS + (rows % MAX_SORT_RUNS != 0 ? 1 : 0);
  return std::max<uint64_t>({fitting, bounded, 1});
}

Ordering compare_rows_across(const SortKeyColumn& x, uint64_t a, const SortKeyColumn& y, uint64_t b) {
  if (x.variant() != y.variant()) stop_unreachable(KEY_KINDS_ACROSS_RUNS);
  switch (x.variant()) {
    case KeyVariant::Int: return compare_across<IntKeyValues>(x, a, y, b);
    case KeyVariant::Float: return compare_across<FloatKeyValues>(x, a, y, b);
    case KeyVariant::Bool: return compare_across<BoolKeyValues>(x, a, y, b);
    case KeyVariant::Str: return compare_across<StrKeyValues>(x, a, y, b);
  }
  stop_unreachable("key variants are Int to Str");
}

Result<SpillRunReader> open_spill_run(const std::string& path, std::span<const Kind> key_kinds, uint64_t first_row,
                                      uint64_t rows) {
  Result<Manifest> manifest = read_manifest(path);
  if (!manifest) return std::move(manifest).error();
  if (manifest->row_count != rows) return corrupt();
  SpillRunReader reader;
  reader.rows = rows;
  reader.first_row = first_row;
  reader.seen.assign(rows, 0);
  std::vector<CellRef> key_columns;
  for (size_t key = 0; key < key_kinds.size(); ++key) {
    const ManifestColumn* stored = find_manifest_column(*manifest, key_column_name(key));
    if (stored == nullptr) return EngineError::format(MISSING_KEY);
    if (stored->kind != key_kinds[key]) return corrupt();
    Result<CellRef> column = open_spill_column(path, *stored, rows);
    if (!column) return std::move(column).error();
    reader.key_blocks.push_back(flatten_directory(column->get()));
    key_columns.push_back(std::move(column).value());
  }
  const ManifestColumn* index = find_manifest_column(*manifest, SORT_ROW_INDEX_COLUMN);
  if (index == nullptr) return EngineError::format(MISSING_INDEX);
  if (index->kind != Kind::Int) return corrupt();
  Result<CellRef> column = open_spill_column(path, *index, rows);
  if (!column) return std::move(column).error();
  if (rows != 0) reader.row_index_blocks = flatten_directory(column->get());
  // The merge walks block b of every column together. The writer may store the columns of a run
  // in different blocks (one whole, another in pieces); then every column is cut anew into blocks
  // of BLOCK_LANES.
  if (!std::all_of(reader.key_blocks.begin(), reader.key_blocks.end(),
                   [&](const BlockVector<CellRef>& blocks) { return same_lanes(blocks, reader.row_index_blocks); })) {
    for (size_t key = 0; key < key_columns.size(); ++key) reader.key_blocks[key] = standard_leaves(key_columns[key].get());
    reader.row_index_blocks = standard_leaves(column->get());
  }
  if (Result<void> loaded = load_run_block(reader); !loaded) return std::move(loaded).error();
  return reader;
}

Result<void> load_run_block(SpillRunReader& reader) {
  reader.block_keys.clear();
  reader.block_row_ids.clear();
  reader.position = 0;
  if (reader.block >= reader.row_index_blocks.size()) return {};
  for (const BlockVector<CellRef>& blocks : reader.key_blocks) {
    if (reader.block >= blocks.size()) stop_index_out_of_bounds(reader.block, blocks.size());
    reader.block_keys.push_back(prepare_sort_key(blocks[reader.block].get(), *reader.dictionaries));
  }
  const FlatInts ids = flatten_vector_ints(reader.row_index_blocks[reader.block].get());
  for (size_t lane = 0; lane < ids.values.size(); ++lane) {
    const int64_t id = ids.values[lane];
    if (ids.validity[lane] == 0 || id < 0) return corrupt();
    const uint64_t offset = static_cast<uint64_t>(id) - reader.first_row;
    if (static_cast<uint64_t>(id) < reader.first_row || offset >= reader.rows || reader.seen[offset] != 0) {
      return corrupt();
    }
    reader.seen[offset] = 1;
  }
  reader.block_row_ids.assign(ids.values.begin(), ids.values.end());
  if (reader.block_row_ids.empty()) return corrupt();
  return {};
}

Result<void> external_sort_in(const std::string& directory, std::span<const CellRef> columns,
                              std::span<const uint64_t> key_columns, std::span<const uint8_t> descending,
                              uint64_t rows, uint64_t budget, QueryContext& ctx, SortSink& sink) {
  if (descending.size() > key_columns.size()) stop_index_out_of_bounds(descending.size(), key_columns.size());
  std::vector<Kind> key_kinds;
  for (size_t key = 0; key < descending.size(); ++key) {
    if (key_columns[key] >= columns.size()) stop_index_out_of_bounds(key_columns[key], columns.size());
    key_kinds.push_back(kind_from_byte(static_cast<uint8_t>(columns[key_columns[key]]->kind)));
  }
  const uint64_t run_rows = external_run_rows(budget, run_row_bytes(columns, key_columns.first(descending.size())), rows);

  // Runs: sorted one at a time, only one run's keys held at once.
  uint64_t run_count = 0;
  for (uint64_t start = 0; start < rows; start += run_rows, ++run_count) {
    if (ctx.cancelled()) return EngineError::cancelled();
    const uint64_t end = std::min(start + run_rows, rows);
    if (Result<void> written = write_sorted_run(spill_run_path(directory, run_count), columns, key_columns,
                                                descending, start, end, ctx);
        !written) {
      return written;
    }
  }

  if (const SortRunsWrittenHook hook = runs_written_hook.load(std::memory_order_acquire)) hook(directory);

  std::vector<SpillRunReader> readers;
  readers.reserve(run_count);
  for (uint64_t run = 0; run < run_count; ++run) {
    const uint64_t first = run * run_rows;
    Result<SpillRunReader> reader =
        open_spill_run(spill_run_path(directory, run), key_kinds, first, std::min(run_rows, rows - first));
    if (!reader) return std::move(reader).error();
    readers.push_back(std::move(reader).value());
  }

  // The merge: a heap of the live runs' heads, the first in output order on top.
  std::priority_queue<size_t, std::vector<size_t>, HeadAfter> heads(HeadAfter{&readers, descending});
  for (size_t run = 0; run < readers.size(); ++run) {
    if (readers[run].live()) heads.push(run);
  }
  BlockVector<uint64_t> batch;
  batch.reserve(SORT_BATCH_ROWS);
  for (uint64_t remaining = rows; remaining > 0; --remaining) {
    if (ctx.cancelled()) return EngineError::cancelled();
    if (heads.empty()) stop(EVERY_RUN_EXHAUSTED);
    const size_t run = heads.top();
    heads.pop();
    SpillRunReader& reader = readers[run];
    batch.push_back(static_cast<uint64_t>(reader.block_row_ids[reader.position]));
    reader.position += 1;
    reader.consumed += 1;
    if (reader.position == reader.block_row_ids.size() && reader.live()) {
      reader.block += 1;
      if (Result<void> loaded = load_run_block(reader); !loaded) return loaded;
      if (reader.block_row_ids.empty()) return corrupt();
    }
    if (reader.live()) heads.push(run);
    if (batch.size() == SORT_BATCH_ROWS) {
      if (Result<void> emitted = sink.push_rows(columns, batch); !emitted) return emitted;
      batch.clear();
    }
  }
  if (!batch.empty()) return sink.push_rows(columns, batch);
  return {};
}

Result<void> external_sort(std::span<const CellRef> columns, std::span<const uint64_t> key_columns,
                           std::span<const uint8_t> descending, uint64_t rows, QueryContext& ctx, SortSink& sink) {
  Result<std::string> path = spill_file_path(SORT_SPILL_TAG);
  if (!path) return std::move(path).error();
  const SpillDir directory(std::move(path).value());
  return external_sort_in(directory.path(), columns, key_columns, descending, rows, memory_budget(), ctx, sink);
}

SortRunsWrittenHook set_sort_runs_written_hook(SortRunsWrittenHook hook) noexcept {
  return runs_written_hook.exchange(hook, std::memory_order_acq_rel);
}

Result<SortedTable> external_sort_table(std::vector<CellRef> columns, std::vector<std::string> names,
                                        std::span<const uint64_t> key_columns, std::span<const SortKey> keys,
                                        QueryContext& ctx, NativeSinkState* writer) {
  const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
  std::vector<uint8_t> descending;
  for (const SortKey& key : keys) descending.push_back(key.descending ? 1 : 0);
  if (writer != nullptr) {
    NativeBatchSink sink(*writer, native_slice_rows(columns));
    if (Result<void> sorted = external_sort(columns, key_columns, descending, rows, ctx, sink); !sorted) {
      return std::move(sorted).error();
    }
    if (Result<void> flushed = sink.flush(columns); !flushed) return std::move(flushed).error();
    ctx.rows_out.fetch_add(rows, std::memory_order_relaxed);
    return SortedTable{{}, std::move(names)};
  }
  // The order goes to a file beside the runs, and each column is gathered from it in turn, its
  // input released once its output is built: the output never shares memory with the whole order
  // or with more than one column's gather.
  Result<std::string> path = spill_file_path(SORT_SPILL_TAG);
  if (!path) return std::move(path).error();
  const SpillDir directory(std::move(path).value());
  RowOrderSpool order(join_table_path(directory.path(), ORDER_FILE_NAME));
  if (Result<void> opened = order.open(); !opened) return std::move(opened).error();
  if (Result<void> sorted =
          external_sort_in(directory.path(), columns, key_columns, descending, rows, memory_budget(), ctx, order);
      !sorted) {
    return std::move(sorted).error();
  }
  if (order.rows() != rows) stop_assert_eq(order.rows(), rows);
  trim_block_caches();
  const uint64_t workers = rows >= runtime().parallel_row_threshold ? workers_within_cores(effective_worker_count()) : 1;
  std::vector<CellRef> sorted_columns;
  for (CellRef& column : columns) {
    Result<CellRef> gathered = gather_column_from_spool(column, order, rows, workers, ctx);
    if (!gathered) return std::move(gathered).error();
    column = CellRef();
    sorted_columns.push_back(std::move(gathered).value());
    trim_block_caches();
  }
  columns.clear();
  return emit_sorted_columns(std::move(sorted_columns), std::move(names), rows, ctx, nullptr);
}

}  // namespace tarvik

