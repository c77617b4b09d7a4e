#include "exec/sort/sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "exec/asof/on_key.h"
#include "exec/extsort.h"
#include "exec/join/in_memory.h"
#include "exec/join/probe_driver.h"
#include "exec/parallel.h"
#include "exec/sort/runs.h"
#include "exec/sort/sort_key.h"
#include "exec/sortcodes.h"
#include "flatten.h"
#include "kernels/align.h"
#include "kernels/permute.h"
#include "pipeline/sinks/native.h"
#include "pool.h"
#include "runtime.h"
#include "scratch.h"
#include "strleaf.h"

namespace tarvik {
namespace {

// Row a before row b: by the keys, then by row number, which makes the order total and equal to
// the stable one.
struct StableRowLess {
  std::span<const PreparedSortKey> keys;
  bool operator()(uint64_t a, uint64_t b) const {
    const Ordering ordering = compare_rows(keys, a, b);
    return ordering == Ordering::Less || (ordering == Ordering::Equal && a < b);
  }
};

uint64_t row_width(Kind kind) {
  switch (kind) {
    case Kind::Bool: return 1;
    case Kind::Str: return 16;
    default: return 8;
  }
}

Result<void> check_cancel(const QueryContext& ctx) {
  if (ctx.cancelled()) return EngineError::cancelled();
  return {};
}

// The leaf cells of a column cut at `lengths`: its own leaves when they already have those lane
// counts, else the leaves of the column re-cut to them.
BlockVector<CellRef> leaves_at(const CellRef& column, std::span<const uint64_t> lengths) {
  BlockVector<CellRef> leaves = flatten_directory(column.get());
  const bool lined_up =
      leaves.size() == lengths.size() &&
      std::equal(leaves.begin(), leaves.end(), lengths.begin(), [](const CellRef& leaf, uint64_t length) {
        return leaf->lanes == length;
      });
  if (lined_up) return leaves;
  return flatten_directory(rechunk_column(column.get(), lengths).get());
}

// The in-memory comparator route: the full stable order, or its first `limit` rows.
Result<BlockVector<uint64_t>> comparator_order(std::span<const CellRef> columns, std::span<const uint64_t> key_columns,
                                               std::span<const SortKey> keys, uint64_t rows, bool parallel,
                                               uint64_t workers, std::optional<uint64_t> limit,
                                               const QueryContext& ctx) {
  BlockVector<PreparedSortKey> prepared;
  prepared.reserve(keys.size());
  for (size_t index = 0; index < keys.size(); ++index) {
    prepared.push_back({prepare_sort_key(columns[key_columns[index]].get()), keys[index].descending});
  }
  BlockVector<uint64_t> order;
  if (limit && *limit < rows) {
    order = select_first_rows(prepared, rows, *limit);
  } else if (parallel) {
    Result<RowRun> run = sort_rows_in_runs(prepared, rows, workers, ctx);
    if (!run) return std::move(run).error();
    order = std::move(run).value();
  } else {
    order.resize(rows);
    std::iota(order.begin(), order.end(), uint64_t{0});
    sort_rows(order, prepared);
  }
  prepared.clear();
  if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
  return order;
}

// A key column of `kind` rebuilt from its sorted codes: row i's value read back from code i, in
// slices of whole blocks, one builder per slice, on the pool when there are two or more.
template <class Lane, class MakeBuilder, class ToLane>
CellRef lanes_from_sorted_codes(std::span<const uint64_t> codes, const KeyField& field, uint64_t workers,
                                const MakeBuilder& make_builder, const ToLane& to_lane) {
  const uint64_t rows = codes.size();
  const BlockVector<uint64_t> slice_blocks = split_evenly((rows + BLOCK_LANES - 1) / BLOCK_LANES, workers);
  const auto fill = [&](uint64_t first_block, uint64_t blocks, auto& builder) {
    std::array<uint64_t, BLOCK_LANES> key_codes;
    std::array<Lane, BLOCK_LANES> lanes;
    std::array<uint8_t, BLOCK_LANES> valid;
    const uint64_t end = std::min(rows, (first_block + blocks) * BLOCK_LANES);
    for (uint64_t start = first_block * BLOCK_LANES; start < end; start += BLOCK_LANES) {
      const uint64_t count = std::min(BLOCK_LANES, end - start);
      const bool nulls = read_key_fields(field, codes.subspan(start, count), key_codes, valid);
      for (uint64_t lane = 0; lane < count; ++lane) lanes[lane] = to_lane(key_codes[lane]);
      std::optional<std::span<const uint8_t>> validity;
      if (nulls) validity = std::span<const uint8_t>(valid.data(), count);
      builder.extend(lanes.data(), count, validity);
    }
  };
  if (slice_blocks.size() <= 1) {
    auto builder = make_builder();
    fill(0, slice_blocks.empty() ? 0 : slice_blocks[0], builder);
    return std::move(builder).build();
  }
  BlockVector<uint64_t> first_blocks(slice_blocks.size(), 0);
  for (size_t slice = 1; slice < slice_blocks.size(); ++slice) {
    first_blocks[slice] = first_blocks[slice - 1] + slice_blocks[slice - 1];
  }
  std::vector<BlockList> lists(slice_blocks.size());
  run_pool_tasks(slice_blocks.size(), [&](uint64_t slice) {
    auto builder = make_builder();
    fill(first_blocks[slice], slice_blocks[slice], builder);
    lists[slice] = std::move(builder).finish();
  });
  BlockList column{{}, 0, false, lists[0].kind};
  for (BlockList& list : lists) {
    for (CellRef& cell : list.cells) push_block_cell(column, std::move(cell));
  }
  return finish_block_list(column);
}

// The key column rebuilt from its sorted codes, or none for a kind whose values the codes do not
// hold (text keys by window codes).
std::optional<CellRef> column_from_sorted_codes(Kind kind, std::span<const uint64_t> codes, const KeyField& field,
                                                uint64_t workers) {
  switch (kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      return lanes_from_sorted_codes<int64_t>(
          codes, field, workers, [kind] { return new_int_builder(kind); },
          [](uint64_t code) { return int_from_sort_code(code); });
    case Kind::Float:
      return lanes_from_sorted_codes<double>(
          codes, field, workers, [] { return new_float_builder(); },
          [](uint64_t code) { return std::bit_cast<double>(float_bits_from_sort_code(code)); });
    case Kind::Bool:
      return lanes_from_sorted_codes<uint8_t>(
          codes, field, workers, [] { return new_bool_builder(); },
          [](uint64_t code) { return static_cast<uint8_t>(code != 0); });
    case Kind::Str: {
      if (field.text_window) break;
      // The codes of a text key are its string words.
      BlockVector<uint64_t> words(codes.size());
      BlockVector<uint8_t> valid(codes.size());
      read_key_fields(field, codes, words, valid);
      return build_sym8_vector(words, valid);
    }
    case Kind::Table: break;
  }
  return std::nullopt;
}

// The table of one column sorted by that column alone: its codes are sorted without row numbers
// and read back into the column, so there is no row order to build or apply.
Result<SortedTable> sort_lone_key_column(SortCodes codes, Kind kind, std::vector<std::string> names,
                                         uint64_t rows, QueryContext& ctx, NativeSinkState* writer, uint64_t workers) {
  KernelResult<void> sorted = radix_sort_codes_in_place(codes.codes, codes.bits, ctx);
  if (!sorted) return EngineError(sorted.error());
  if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
  const uint64_t slices = rows >= runtime().parallel_row_threshold ? workers_within_cores(workers) : 1;
  std::optional<CellRef> rebuilt = column_from_sorted_codes(kind, codes.codes, codes.fields[0], slices);
  if (!rebuilt) stop_unreachable("a key with codes is rebuilt from them");
  codes.codes = {};
  std::vector<CellRef> columns;
  columns.push_back(std::move(*rebuilt));
  return emit_sorted_columns(std::move(columns), std::move(names), rows, ctx, writer);
}

// --- Text keys by packed prefixes -----------------------------------------------------------------

// Every row's bytes of a text key column, and its validity. The bytes of string-word lanes are
// copied into `inline_bytes`, eight per such lane, since the key column holds no bytes for them.
struct TextRows {
  FillLaterVector<std::string_view> views;
  FillLaterVector<uint8_t> valid;
  BlockVector<char> inline_bytes;
  bool any_null = false;
};

TextRows text_rows_of(const SortKeyColumn& key, uint64_t workers) {
  const KeyBlocks<StrKeyValues>& blocks = key.blocks_of<StrKeyValues>();
  TextRows out;
  // Block b's string-word lanes copy their bytes from inline_starts[b] on.
  BlockVector<uint64_t> inline_starts(blocks.size() + 1, 0);
  for (size_t index = 0; index < blocks.size(); ++index) {
    const StrKeyValues::Form form = blocks[index].values.form;
    const bool words = form == StrKeyValues::Form::Sym8 || form == StrKeyValues::Form::Sym8For;
    inline_starts[index + 1] = inline_starts[index] + (words ? blocks[index].lanes * 8 : 0);
  }
  out.inline_bytes.resize(inline_starts.back());
  out.views.resize(key.rows);
  out.valid.resize(key.rows);
  BlockVector<uint8_t> slice_nulls(std::max<uint64_t>(workers, 1), 0);
  for_each_slice(blocks.size(), workers, [&](uint64_t slice, uint64_t first, uint64_t end) {
    bool nulls = false;
    for (uint64_t index = first; index < end; ++index) {
      const KeyBlock<StrKeyValues>& block = blocks[index];
      uint64_t row = key.block_starts[index];
      char* next_inline = out.inline_bytes.data() + inline_starts[index];
      for (uint64_t lane = 0; lane < block.lanes; ++lane, ++row) {
        const bool present = block.present(lane);
        out.valid[row] = present ? 1 : 0;
        nulls |= !present;
        if (!present) {
          out.views[row] = {};
          continue;
        }
        const StrKeyBytes bytes = read_str_at(block.values, lane);
        if (!bytes.is_inline) {
          out.views[row] = bytes.borrowed;
          continue;
        }
        const std::string_view word = bytes.inline_bytes.view();
        std::copy(word.begin(), word.end(), next_inline);
        out.views[row] = std::string_view(next_inline, word.size());
        next_inline += 8;
      }
    }
    slice_nulls[slice] = nulls ? 1 : 0;
  });
  out.any_null = std::find(slice_nulls.begin(), slice_nulls.end(), uint8_t{1}) != slice_nulls.end();
  return out;
}

// Hands each lane's bytes of a Views block to the rows from `first_row` on, borrowed from the
// block's payload.
struct BorrowedViewsFill {
  TextRows& out;
  uint64_t first_row;
  bool nulls = false;
  void value(uint64_t lane, std::string_view bytes) {
    out.views[first_row + lane] = bytes;
    out.valid[first_row + lane] = 1;
  }
  void null(uint64_t lane) {
    out.views[first_row + lane] = {};
    out.valid[first_row + lane] = 0;
    nulls = true;
  }
};

// Every row's bytes of a text column whose blocks are all Views cells, as a join's text output is,
// read in place: the views point into the blocks' payloads, so the column must outlive them. Spares
// the copy of every string that decoding the column as a sort key makes. None for any other column.
std::optional<TextRows> views_text_rows(const Cell* column, uint64_t rows, uint64_t workers) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  uint64_t lanes = 0;
  for (const Block& block : blocks) {
    if (block.tag != BlockTag::Cell || block.cell()->encoding != Encoding::Views) return std::nullopt;
    lanes += block.lanes;
  }
  if (lanes != rows) return std::nullopt;
  TextRows out;
  out.views.resize(rows);
  out.valid.resize(rows);
  BlockVector<uint8_t> slice_nulls(std::max<uint64_t>(workers, 1), 0);
  for_each_slice(blocks.size(), workers, [&](uint64_t slice, uint64_t first, uint64_t end) {
    BlockVector<uint8_t> scratch;
    bool nulls = false;
    for (uint64_t index = first; index < end; ++index) {
      BorrowedViewsFill fill{out, blocks[index].row_offset};
      leaf_str_visit(leaf_of(blocks[index]), blocks[index].lanes, scratch, fill);
      nulls |= fill.nulls;
    }
    slice_nulls[slice] = nulls ? 1 : 0;
  });
  out.any_null = std::find(slice_nulls.begin(), slice_nulls.end(), uint8_t{1}) != slice_nulls.end();
  return out;
}

// Bytes of the string compared per level of the prefix sort; the code's low byte tells the length.
constexpr uint64_t PREFIX_BYTES = 7;
// The length mark of a string that goes on past the level's bytes.
constexpr uint64_t PREFIX_GOES_ON = PREFIX_BYTES + 1;
// Runs of tied prefixes up to this many rows are ordered by comparing their strings and rows directly.
constexpr uint64_t PREFIX_SMALL_RUN = 64;

// The code of a string at `level`: bytes [7 level, 7 level + 7) big-endian in the top seven bytes
// (zero past the end), and the low byte the number of bytes left from the level's start, capped at
// 8. Two strings equal in every earlier level compare as their codes at this level, except that
// two codes ending in 8 tie on everything so far and go on to the next level. Descending keys
// complement the code.
uint64_t prefix_code(std::string_view text, uint64_t level, bool descending) noexcept {
  const uint64_t from = level * PREFIX_BYTES;
  const uint64_t left = text.size() > from ? text.size() - from : 0;
  if (left > PREFIX_BYTES) {
    // Eight bytes are there to read at once: the top seven are the level's, the last gives way to
    // the length mark.
    uint64_t word;
    std::memcpy(&word, text.data() + from, sizeof word);
    const uint64_t code = (__builtin_bswap64(word) & ~uint64_t{0xFF}) | PREFIX_GOES_ON;
    return descending ? ~code : code;
  }
  const uint64_t take = std::min(left, PREFIX_BYTES);
  uint64_t code = 0;
  for (uint64_t index = 0; index < take; ++index) {
    code |= static_cast<uint64_t>(static_cast<uint8_t>(text[from + index])) << (8 * (7 - index));
  }
  code |= std::min(left, PREFIX_GOES_ON);
  return descending ? ~code : code;
}

bool prefix_goes_on(uint64_t code, bool descending) noexcept {
  return ((descending ? ~code : code) & 0xFF) == PREFIX_GOES_ON;
}

// Rows between the read a prefetch starts and the use of what it reads.
constexpr uint64_t PREFETCH_ROWS = 16;

// Starts the read of a string's bytes from `from` on, as far as a level's eight bytes reach.
void prefetch_text(std::string_view text, uint64_t from) noexcept {
  if (text.size() > from) __builtin_prefetch(text.data() + from);
}

// The rows of a text column held as row numbers into a column whose rows are `source`: each row's
// view is the source row's its number names, so that the strings stay where the source holds them.
TextRows text_rows_through(const TextRows& source, const Cell* numbers, uint64_t workers) {
  const FlatInts flat = flatten_vector_ints(numbers);
  const uint64_t rows = flat.values.size();
  const uint64_t source_rows = source.views.size();
  TextRows out;
  out.views.resize(rows);
  out.valid.resize(rows);
  BlockVector<uint8_t> slice_nulls(std::max<uint64_t>(workers, 1), 0);
  for_each_slice(rows, workers, [&](uint64_t slice, uint64_t start, uint64_t end) {
    bool nulls = false;
    for (uint64_t row = start; row < end; ++row) {
      // The numbers name rows anywhere in the source: each view is asked for ahead of its copy.
      if (row + PREFETCH_ROWS < end) {
        const auto ahead = static_cast<uint64_t>(flat.values[row + PREFETCH_ROWS]);
        if (ahead < source_rows) __builtin_prefetch(&source.views[ahead]);
      }
      const auto number = static_cast<uint64_t>(flat.values[row]);
      if (number >= source_rows) stop_index_out_of_bounds(number, source_rows);
      out.views[row] = source.views[number];
      out.valid[row] = source.valid[number];
      nulls |= source.valid[number] == 0;
    }
    slice_nulls[slice] = nulls ? 1 : 0;
  });
  out.any_null = std::find(slice_nulls.begin(), slice_nulls.end(), uint8_t{1}) != slice_nulls.end();
  return out;
}

// A run of rows (positions [start, end) of the order) whose strings tie on every level before
// `level`.
struct PrefixRun {
  uint64_t start;
  uint64_t end;
  uint64_t level;
};

// Orders the rows at positions [start, end) of `order` by their codes at `level`, keeping the
// present order among equal codes (it is ascending by row), and pushes each run of equal codes
// whose strings go on as a run of the next level; a small run is ordered whole instead.
void sort_prefix_run(const PrefixRun& run, const TextRows& text, bool descending, FillLaterVector<uint64_t>& order,
                     BlockVector<PrefixRun>& pending, const QueryContext& ctx) {
  const uint64_t n = run.end - run.start;
  uint64_t* rows = order.data() + run.start;
  const uint64_t from = run.level * PREFIX_BYTES;
  if (n <= PREFIX_SMALL_RUN) {
    // The run's strings lie anywhere in the column: their reads are started together, before the
    // comparisons wait on each in turn.
    for (uint64_t index = 0; index < n; ++index) prefetch_text(text.views[rows[index]], from);
    // A small run is ordered at once by what its strings hold past the bytes they all share, and
    // by row among equal strings, rather than level by level: a run of repeated long strings
    // would otherwise go through every level of their length, each with lists of its own.
    const auto rest = [&](uint64_t row) {
      const std::string_view text_of_row = text.views[row];
      return text_of_row.size() > from ? text_of_row.substr(from) : std::string_view();
    };
    std::sort(rows, rows + n, [&](uint64_t a, uint64_t b) {
      const int order_of = rest(a).compare(rest(b));
      if (order_of != 0) return descending ? order_of > 0 : order_of < 0;
      return a < b;
    });
    return;
  }
  BlockVector<uint64_t> codes(n);
  // Each row's view is asked for PREFETCH_ROWS rows ahead of its bytes, and its bytes as many ahead
  // of their use, so that both reads of a row overlap with the rows before it.
  for (uint64_t index = 0; index < n; ++index) {
    if (index + 2 * PREFETCH_ROWS < n) __builtin_prefetch(&text.views[rows[index + 2 * PREFETCH_ROWS]]);
    if (index + PREFETCH_ROWS < n) prefetch_text(text.views[rows[index + PREFETCH_ROWS]], from);
    codes[index] = prefix_code(text.views[rows[index]], run.level, descending);
  }
  {
    KernelResult<CodeOrder> sorted = radix_sort_codes(codes, 64, ctx);
    if (!sorted) return;  // cancelled: the caller reads the flag
    BlockVector<uint64_t> moved(n);
    BlockVector<uint64_t> moved_codes(n);
    for (uint64_t index = 0; index < n; ++index) {
      moved[index] = rows[sorted->rows[index]];
      moved_codes[index] = codes[sorted->rows[index]];
    }
    std::copy(moved.begin(), moved.end(), rows);
    codes = std::move(moved_codes);
  }
  for (uint64_t first = 0; first < n;) {
    uint64_t last = first + 1;
    while (last < n && codes[last] == codes[first]) ++last;
    if (last - first >= 2 && prefix_goes_on(codes[first], descending)) {
      pending.push_back({run.start + first, run.start + last, run.level + 1});
    }
    first = last;
  }
}

// The stable order of a text key by levels of packed prefixes: every present row's first level
// sorted by the radix sort, then each run of tied prefixes, and only those, sorted on its next
// level, runs shared among the workers. Null rows come first (last when descending) in row order.
// The first level's codes are computed in slices; the bits every code shares at the top (a common
// start of the strings) are cleared, so that the radix sort splits on the first bits that differ.
Result<FillLaterVector<uint64_t>> text_prefix_order(const TextRows& text, bool descending, uint64_t rows,
                                                uint64_t workers, const QueryContext& ctx) {
  BlockVector<uint64_t> present;
  BlockVector<uint64_t> nulls;
  if (text.any_null) {
    for (uint64_t row = 0; row < rows; ++row) (text.valid[row] != 0 ? present : nulls).push_back(row);
  }
  const uint64_t present_rows = text.any_null ? present.size() : rows;
  const auto present_row = [&](uint64_t index) { return text.any_null ? present[index] : index; };
  FillLaterVector<uint64_t> codes(present_rows);
  const uint64_t first_code = present_rows == 0 ? 0 : prefix_code(text.views[present_row(0)], 0, descending);
  BlockVector<uint64_t> slice_varying(std::max<uint64_t>(workers, 1), 0);
  for_each_slice(present_rows, workers, [&](uint64_t slice, uint64_t start, uint64_t end) {
    uint64_t varying = 0;
    for (uint64_t index = start; index < end; ++index) {
      // The strings need not lie in row order (a column gathered by a join, rows read through row
      // numbers): each one's first bytes are asked for ahead of its code.
      if (index + PREFETCH_ROWS < end) prefetch_text(text.views[present_row(index + PREFETCH_ROWS)], 0);
      codes[index] = prefix_code(text.views[present_row(index)], 0, descending);
      varying |= codes[index] ^ first_code;
    }
    slice_varying[slice] = varying;
  });
  uint64_t varying = 0;
  for (const uint64_t part : slice_varying) varying |= part;
  const uint32_t bits = std::max<uint32_t>(static_cast<uint32_t>(std::bit_width(varying)), 1);
  const uint64_t low_mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t shared_top = first_code & ~low_mask;
  if (bits < 64) {
    for_each_slice(present_rows, workers, [&](uint64_t, uint64_t start, uint64_t end) {
      for (uint64_t index = start; index < end; ++index) codes[index] &= low_mask;
    });
  }
  KernelResult<CodeOrder> first_level = radix_sort_codes(codes, bits, ctx, true);
  if (!first_level) return EngineError(first_level.error());
  codes = {};
  const uint64_t offset = descending ? 0 : nulls.size();
  FillLaterVector<uint64_t> order;
  if (!text.any_null) {
    order = std::move(first_level->rows);
  } else {
    order.resize(rows);
    std::copy(nulls.begin(), nulls.end(), order.begin() + static_cast<std::ptrdiff_t>(descending ? present_rows : 0));
    for_each_slice(present_rows, workers, [&](uint64_t, uint64_t start, uint64_t end) {
      for (uint64_t index = start; index < end; ++index) order[offset + index] = present[first_level->rows[index]];
    });
  }
  const FillLaterVector<uint64_t>& sorted = first_level->codes;
  BlockVector<PrefixRun> runs;
  for (uint64_t first = 0; first < present_rows;) {
    uint64_t last = first + 1;
    while (last < present_rows && sorted[last] == sorted[first]) ++last;
    if (last - first >= 2 && prefix_goes_on(sorted[first] | shared_top, descending)) {
      runs.push_back({offset + first, offset + last, 1});
    }
    first = last;
  }
  first_level = CodeOrder{};
  // Runs are disjoint slices of the order: each task takes whole runs and everything below them.
  std::atomic<uint64_t> next_run{0};
  const auto resolve = [&](uint64_t) {
    BlockVector<PrefixRun> pending;
    while (const std::optional<uint64_t> claimed = claim_item(next_run, runs.size())) {
      pending.push_back(runs[*claimed]);
      while (!pending.empty()) {
        if (ctx.cancelled()) return;
        const PrefixRun run = pending.back();
        pending.pop_back();
        sort_prefix_run(run, text, descending, order, pending, ctx);
      }
    }
  };
  const uint64_t tasks = std::min<uint64_t>(runs.size(), workers);
  if (tasks >= 2) {
    run_pool_tasks(tasks, resolve);
  } else {
    resolve(0);
  }
  if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
  return order;
}

// The text column in `order`, each output block encoded straight from the rows' bytes, in slices
// of blocks on `workers` tasks.
CellRef text_column_in_order(const TextRows& text, std::span<const uint64_t> order, uint64_t workers) {
  const uint64_t rows = order.size();
  BlockVector<CellRef> cells((rows + BLOCK_LANES - 1) / BLOCK_LANES);
  for_each_slice(cells.size(), workers, [&](uint64_t, uint64_t first, uint64_t end) {
    BlockVector<std::string_view> lanes(BLOCK_LANES);
    BlockVector<uint8_t> mask(MASK_BYTES);
    for (uint64_t index = first; index < end; ++index) {
      const uint64_t start = index * BLOCK_LANES;
      const uint64_t count = std::min(BLOCK_LANES, rows - start);
      std::fill(mask.begin(), mask.end(), uint8_t{0});
      bool nulls = false;
      for (uint64_t lane = 0; lane < count; ++lane) {
        const uint64_t row = order[start + lane];
        // The encoder copies the block's strings next: they are read ahead here, in the order's
        // turn, a line or two each.
        if (lane + PREFETCH_ROWS < count) __builtin_prefetch(&text.views[order[start + lane + PREFETCH_ROWS]]);
        const std::string_view bytes = text.views[row];
        __builtin_prefetch(bytes.data());
        if (bytes.size() > 64) __builtin_prefetch(bytes.data() + 64);
        if (text.valid[row] == 0) {
          lanes[lane] = {};
          nulls = true;
          continue;
        }
        lanes[lane] = text.views[row];
        mask[lane >> 3] |= static_cast<uint8_t>(1u << (lane & 7));
      }
      const BlockMask block_mask = nulls ? BlockMask(mask) : std::nullopt;
      cells[index] = encode_str_block(std::span<const std::string_view>(lanes.data(), count), block_mask);
    }
  });
  BlockList column{{}, 0, false, Kind::Str};
  for (CellRef& cell : cells) push_block_cell(column, std::move(cell));
  return finish_block_list(column);
}

// A text key costs many times what a fixed-width one does per row (its bytes are read, compared
// and encoded again), so its sort steps run on the workers from far fewer rows than the parallel
// row threshold: from this many, sixteen blocks.
constexpr uint64_t TEXT_SORT_PARALLEL_ROWS = 16 * BLOCK_LANES;

// A table sorted by a single text key the codes cannot hold: the prefix order, the key column
// rebuilt from its rows' bytes, the other columns reordered. With a `row_source`, the key column
// holds row numbers into it, and the key's bytes are the source's rows they name.
Result<SortedTable> sort_by_text_key(std::vector<CellRef> columns, std::vector<std::string> names, uint64_t key_at,
                                     bool descending, uint64_t rows, QueryContext& ctx, NativeSinkState* writer,
                                     uint64_t workers, const Cell* row_source = nullptr) {
  const uint64_t slices = rows >= TEXT_SORT_PARALLEL_ROWS ? workers_within_cores(workers) : 1;
  FillLaterVector<uint64_t> order;
  {
    // The views borrow the text column's strings, or the decoded key's copies of them: both live as
    // long as the views do.
    const Cell* text_column = row_source != nullptr ? row_source : columns[key_at].get();
    std::optional<SortKeyColumn> key;
    std::optional<TextRows> in_place = views_text_rows(text_column, text_column->lanes, slices);
    if (!in_place) {
      key.emplace(prepare_sort_key(text_column, slices));
      if (key->rows != text_column->lanes) stop_index_out_of_bounds(key->rows, text_column->lanes);
    }
    TextRows read = in_place ? std::move(*in_place) : text_rows_of(*key, slices);
    const TextRows text = row_source != nullptr ? text_rows_through(read, columns[key_at].get(), slices) : std::move(read);
    if (text.views.size() != rows) stop_index_out_of_bounds(text.views.size(), rows);
    Result<FillLaterVector<uint64_t>> sorted = text_prefix_order(text, descending, rows, slices, ctx);
    if (!sorted) return std::move(sorted).error();
    order = std::move(sorted).value();
    columns[key_at] = text_column_in_order(text, order, slices);
  }
  if (columns.size() == 1) return emit_sorted_columns(std::move(columns), std::move(names), rows, ctx, writer);
  std::vector<uint8_t> ready(columns.size(), 0);
  ready[key_at] = 1;
  // The other columns move on as many workers as the key's steps ran on.
  return reorder_and_emit(order, std::move(columns), std::move(names), rows, ctx, writer, slices, ready);
}

}  // namespace

uint64_t sort_size_estimate(std::span<const CellRef> columns, uint64_t rows) {
  uint64_t width = 0;
  for (const CellRef& column : columns) width += row_width(column->kind);
  uint64_t estimate = 0;
  if (__builtin_mul_overflow(rows, std::max<uint64_t>(width, 1), &estimate)) return ~uint64_t{0};
  return estimate;
}

bool zone_maps_allow_skip(const Cell* key_column) {
  const Kind kind = key_column->kind;
  if (kind == Kind::Bool || kind == Kind::Table) return false;
  if (!zonemaps_prove_sorted(key_column)) return false;
  if (kind != Kind::Float) return true;
  // The proof above saw statistics on every block: inline words 2 and 3 hold minimum and maximum.
  const BlockVector<CellRef> leaves = flatten_directory(key_column);
  return std::none_of(leaves.begin(), leaves.end(), [](const CellRef& leaf) {
    const double minimum = std::bit_cast<double>(leaf->inline_words[2]);
    const double maximum = std::bit_cast<double>(leaf->inline_words[3]);
    return (leaf->attrs & HAS_STATS) == 0 || !(minimum > 0.0 || maximum < 0.0);
  });
}

BlockVector<uint64_t> select_first_rows(std::span<const PreparedSortKey> keys, uint64_t rows, uint64_t limit) {
  BlockVector<uint64_t> order;
  limit = std::min(limit, rows);
  if (limit == 0) return order;
  if (limit == 1) {
    // The first of equal minima wins: a later row replaces the best only when strictly smaller.
    uint64_t best = 0;
    for (uint64_t row = 1; row < rows; ++row) {
      if (compare_rows(keys, row, best) == Ordering::Less) best = row;
    }
    order.push_back(best);
    return order;
  }
  order.resize(rows);
  std::iota(order.begin(), order.end(), uint64_t{0});
  const StableRowLess less{keys};
  const auto cut = order.begin() + static_cast<std::ptrdiff_t>(limit);
  std::nth_element(order.begin(), cut - 1, order.end(), less);
  std::sort(order.begin(), cut, less);
  order.resize(limit);
  order.shrink_to_fit();
  return order;
}

Result<SortedTable> emit_sorted_columns(std::vector<CellRef> columns, std::vector<std::string> names, uint64_t rows,
                                        QueryContext& ctx, NativeSinkState* writer) {
  if (writer == nullptr) {
    ctx.blocks_done.fetch_add(columns.size(), std::memory_order_relaxed);
    ctx.rows_out.fetch_add(rows, std::memory_order_relaxed);
    return SortedTable{std::move(columns), std::move(names)};
  }
  if (!columns.empty()) {
    const BlockVector<uint64_t> lengths = chunk_lengths(columns[0].get());
    std::vector<BlockVector<CellRef>> leaves;
    leaves.reserve(columns.size());
    for (const CellRef& column : columns) leaves.push_back(leaves_at(column, lengths));
    columns.clear();
    std::vector<CellRef> batch(leaves.size());
    for (size_t block = 0; block < lengths.size(); ++block) {
      if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
      for (size_t column = 0; column < leaves.size(); ++column) batch[column] = leaves[column][block];
      if (Result<void> pushed = append_column_lanes_to_sink(*writer, batch); !pushed) return std::move(pushed).error();
    }
  }
  ctx.rows_out.fetch_add(rows, std::memory_order_relaxed);
  return SortedTable{{}, std::move(names)};
}

Result<SortedTable> reorder_and_emit(std::span<const uint64_t> order, std::vector<CellRef> columns,
                                     std::vector<std::string> names, uint64_t rows, QueryContext& ctx,
                                     NativeSinkState* writer, uint64_t workers, const std::vector<uint8_t>& ready) {
  std::vector<CellRef> moving;
  std::vector<size_t> moving_at;
  for (size_t index = 0; index < columns.size(); ++index) {
    if (index < ready.size() && ready[index] != 0) continue;
    moving.push_back(std::move(columns[index]));
    moving_at.push_back(index);
  }
  KernelResult<BlockVector<CellRef>> permuted = permute_columns(moving, order, workers);
  moving.clear();
  if (!permuted) return EngineError(permuted.error());
  for (size_t index = 0; index < moving_at.size(); ++index) columns[moving_at[index]] = std::move((*permuted)[index]);
  return emit_sorted_columns(std::move(columns), std::move(names), rows, ctx, writer);
}

namespace {

// Sorts the table with its columns held as row numbers (row_sources, as sort_table takes them):
// those that the routes read as keys are gathered first, except a lone text key, which the text
// route reads through its numbers; the others are reordered as numbers and gathered from their
// sources afterwards, once, in sorted order. A table whose text, gathered, would pass the memory
// budget is gathered whole and sorted as any other.
Result<SortedTable> sort_numbered_table(std::vector<CellRef> columns, std::vector<std::string> names,
                                        std::span<const SortKey> keys, std::span<const uint64_t> key_columns,
                                        QueryContext& ctx, uint64_t stage, uint64_t stages, NativeSinkState* writer,
                                        std::optional<uint64_t> limit, std::span<const CellRef> row_sources) {
  const uint64_t rows = columns[0]->lanes;
  const uint64_t workers = parallel_join_workers();
  uint64_t width = 0;
  for (size_t index = 0; index < columns.size(); ++index) {
    width += row_width(row_sources[index] ? row_sources[index]->kind : columns[index]->kind);
  }
  uint64_t estimate = 0;
  const bool fits = !__builtin_mul_overflow(rows, std::max<uint64_t>(width, 1), &estimate) && estimate <= memory_budget();
  const bool lone_text_key = fits && writer == nullptr && !limit && keys.size() == 1 && rows != 0 &&
                             row_sources[key_columns[0]] && row_sources[key_columns[0]]->kind == Kind::Str;
  std::vector<CellRef> after(columns.size());
  for (size_t index = 0; index < columns.size(); ++index) {
    if (!row_sources[index]) continue;
    const bool key = std::find(key_columns.begin(), key_columns.end(), index) != key_columns.end();
    if (key && lone_text_key) continue;
    if (key || !fits || writer != nullptr || limit) {
      columns[index] = gather_numbered_rows(columns[index].get(), row_sources[index].get(), workers);
    } else {
      after[index] = row_sources[index];
    }
  }
  Result<SortedTable> sorted =
      lone_text_key
          ? sort_by_text_key(std::move(columns), std::move(names), key_columns[0], keys[0].descending, rows, ctx,
                             writer, effective_worker_count(), row_sources[key_columns[0]].get())
          : sort_table(std::move(columns), std::move(names), keys, ctx, stage, stages, writer, limit);
  if (!sorted) return sorted;
  for (size_t index = 0; index < after.size(); ++index) {
    if (!after[index]) continue;
    sorted->columns[index] = gather_numbered_rows(sorted->columns[index].get(), after[index].get(), workers);
  }
  return sorted;
}

}  // namespace

Result<SortedTable> sort_table(std::vector<CellRef> columns, std::vector<std::string> names,
                               std::span<const SortKey> keys, QueryContext& ctx, uint64_t stage, uint64_t stages,
                               NativeSinkState* writer, std::optional<uint64_t> limit,
                               std::span<const CellRef> row_sources) {
  const uint64_t rows = columns.empty() ? 0 : columns[0]->lanes;
  std::vector<uint64_t> key_columns;
  key_columns.reserve(keys.size());
  for (const SortKey& key : keys) {
    const auto found = std::find(names.begin(), names.end(), key.name);
    if (found == names.end() || static_cast<size_t>(found - names.begin()) >= columns.size()) {
      return EngineError::type();
    }
    key_columns.push_back(static_cast<uint64_t>(found - names.begin()));
  }
  ctx.stage.store(stage, std::memory_order_relaxed);
  ctx.stages.store(stages, std::memory_order_relaxed);
  ctx.blocks_done.store(0, std::memory_order_relaxed);
  ctx.blocks_total.store(columns.size(), std::memory_order_relaxed);
  for (const CellRef& column : columns) kind_from_byte(static_cast<uint8_t>(column->kind));
  if (std::any_of(row_sources.begin(), row_sources.end(), [](const CellRef& source) { return bool(source); })) {
    if (row_sources.size() != columns.size()) stop_index_out_of_bounds(row_sources.size(), columns.size());
    return sort_numbered_table(std::move(columns), std::move(names), keys, key_columns, ctx, stage, stages, writer,
                               limit, row_sources);
  }

  // Past the budget the sort spills sorted runs and merges them (exec/extsort).
  const bool limit_keeps_in_memory = limit && *limit <= IN_MEMORY_LIMIT_ROWS;
  if (!limit_keeps_in_memory && sort_size_estimate(columns, rows) > memory_budget()) {
    return external_sort_table(std::move(columns), std::move(names), key_columns, keys, ctx, writer);
  }

  const uint64_t workers = effective_worker_count();
  const bool parallel = workers >= 2 && rows >= runtime().parallel_row_threshold;
  if (!limit) {
    if (keys.size() == 1 && !keys[0].descending && zone_maps_allow_skip(columns[key_columns[0]].get())) {
      return emit_sorted_columns(std::move(columns), std::move(names), rows, ctx, writer);
    }
    BlockVector<SortCodeKey> code_keys;
    for (size_t index = 0; index < keys.size(); ++index) {
      code_keys.push_back({columns[key_columns[index]].get(), keys[index].descending});
    }
    std::optional<SortCodes> codes = build_sort_codes(code_keys, rows);
    if (codes && columns.size() == 1 && keys.size() == 1 && !codes->fields[0].text_window) {
      const Kind kind = columns[0]->kind;
      columns.clear();
      return sort_lone_key_column(std::move(*codes), kind, std::move(names), rows, ctx, writer, workers);
    }
    if (codes) {
      // The key columns are read back from the sorted codes; only the others are reordered.
      KernelResult<CodeOrder> sorted = radix_sort_codes(codes->codes, codes->bits, ctx, true);
      const BlockVector<KeyField> fields = std::move(codes->fields);
      codes.reset();
      if (!sorted) return EngineError(sorted.error());
      if (Result<void> cancelled = check_cancel(ctx); !cancelled) return std::move(cancelled).error();
      const uint64_t slices = rows >= runtime().parallel_row_threshold ? workers_within_cores(workers) : 1;
      std::vector<uint8_t> ready(columns.size(), 0);
      for (size_t index = 0; index < keys.size(); ++index) {
        const uint64_t at = key_columns[index];
        if (ready[at] != 0) continue;
        std::optional<CellRef> rebuilt = column_from_sorted_codes(columns[at]->kind, sorted->codes, fields[index], slices);
        if (!rebuilt) continue;
        columns[at] = std::move(*rebuilt);
        ready[at] = 1;
      }
      sorted->codes = {};
      return reorder_and_emit(sorted->rows, std::move(columns), std::move(names), rows, ctx, writer, slices,
                              ready);
    }
  }
  if (!limit && keys.size() == 1 && columns[key_columns[0]]->kind == Kind::Str && rows != 0) {
    return sort_by_text_key(std::move(columns), std::move(names), key_columns[0], keys[0].descending, rows, ctx,
                            writer, workers);
  }
  Result<BlockVector<uint64_t>> order = comparator_order(columns, key_columns, keys, rows, parallel, workers, limit, ctx);
  if (!order) return std::move(order).error();
  return reorder_and_emit(*order, std::move(columns), std::move(names), rows, ctx, writer,
                          rows >= runtime().parallel_row_threshold ? workers : 1);
}

}  // namespace tarvik
