/*
 * Joins columns by collecting their block cells in a BlockList, so rows are copied only when the
 * result has too many small blocks. The owning concat_columns checks kinds and drops empty
 * columns, append_concat_leaves flattens the rest, and join_concat_leaves compares the cell count
 * with the row count to decide on a rebuild. rebuild_directory then calls rebuild_chunk once for
 * all rows, or once per block-aligned range on threads, and appends the results in row order.
 * Within rebuild_chunk, walk_pieces turns the global range into local ranges of each piece for a
 * builder of the column's kind.
 */
#include "kernels/concat.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "block_list.h"
#include "blocks.h"
#include "builder.h"
#include "exec/map_stage.h"
#include "exec/parallel.h"
#include "mask.h"
#include "scratch.h"
#include "runtime.h"
#include "strleaf.h"

namespace tarvik {

namespace {

// Table columns are turned away by concat_columns with a Type error, so only a direct call of
// rebuild_chunk could reach this stop.
inline constexpr const char* TABLE_IN_CONCAT = "rejected by concat's entry guard";

// A plain tally that orders no other memory, so relaxed access is enough.
std::atomic<uint64_t> parallel_ranges{0};

Kind column_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }

// Appends local rows [lo, hi) of a piece to a lane builder, reading the blocks that hold them through
// the kind's leaf visitor into scratch that lives for the whole rebuild.
template <class Builder, class Lane>
struct LaneRows {
  Builder builder;
  // Decodes a block from its lane 0 into the two vectors and tells whether it has nulls; the mask
  // is read only when it does.
  bool (*visit)(const Leaf&, uint64_t, BlockVector<Lane>&, BlockVector<uint8_t>&);
  BlockPieces blocks = {};
  BlockVector<Lane> values = {};
  BlockVector<uint8_t> mask = {};
  BlockVector<uint8_t> validity = {};

  void append(const Cell* piece, uint64_t lo, uint64_t hi) {
    split_vector_blocks(piece, blocks);
    for (const Block& block : blocks) {
      if (block.row_offset + block.lanes <= lo) continue;
      if (block.row_offset >= hi) break;
      const bool has_nulls = visit(leaf_of(block), block.lanes, values, mask);
      // With lo = 10, hi = 25 and a block of 20 lanes at row offset 8, first is 2 and end is
      // min(17, 20) = 17: lanes 2 to 16 hold rows 10 to 24.
      const uint64_t first = lo > block.row_offset ? lo - block.row_offset : 0;
      const uint64_t end = std::min(hi - block.row_offset, block.lanes);
      if (!has_nulls) {
        builder.extend(values.data() + first, end - first, std::nullopt);
        continue;
      }
      validity.clear();
      // Expanded from lane 0 rather than from first, so that validity and values share one index
      // and the same offset fits both.
      expand_mask_bits(mask, end, validity);
      builder.extend(values.data() + first, end - first, std::span<const uint8_t>(validity.data() + first, end - first));
    }
  }
};

void append_str_rows(StrBuilder& builder, const Cell* piece, uint64_t lo, uint64_t hi) {
  BlockPieces blocks;
  split_vector_blocks(piece, blocks);
  BlockVector<uint8_t> scratch;
  for (const Block& block : blocks) {
    if (block.row_offset + block.lanes <= lo) continue;
    if (block.row_offset >= hi) break;
    const uint64_t first = lo > block.row_offset ? lo - block.row_offset : 0;
    // The visitor is handed the block's full lane count; the wanted lanes [first, end) are carried
    // by the target.
    StrSelectTarget target{builder, first, std::min(hi - block.row_offset, block.lanes), nullptr};
    leaf_str_visit(leaf_of(block), block.lanes, scratch, target);
  }
}

// Walks the pieces that overlap [start, end) and hands each its local row range.
template <class AppendRows>
void walk_pieces(std::span<Cell* const> pieces, uint64_t first_row, uint64_t start, uint64_t end,
                 AppendRows&& append_rows) {
  uint64_t row = first_row;
  for (const Cell* piece : pieces) {
    const uint64_t piece_end = row + piece->lanes;
    // Strict, so a piece that ends exactly at start is passed over.
    if (piece_end > start) {
      if (row >= end) break;
      // For two pieces of 5 rows from row 0 and the range [3, 8), the first piece gives its rows
      // [3, 5) and the second its rows [0, 3).
      append_rows(piece, start > row ? start - row : 0, std::min(piece_end, end) - row);
    }
    row = piece_end;
  }
}

// The builder's blocks as they are: full blocks but the last, never one whole-column cell, so the
// blocks of a row range are those the same rows get in any larger rebuild.
template <class Builder>
CellRef rebuilt_blocks(Builder&& builder) {
  BlockList blocks = std::move(builder).finish();
  return finish_block_list(blocks);
}

template <class Builder, class Lane>
CellRef rebuild_lanes(LaneRows<Builder, Lane> rows, std::span<Cell* const> pieces, uint64_t first_row, uint64_t start,
                      uint64_t end) {
  walk_pieces(pieces, first_row, start, end, [&](const Cell* piece, uint64_t lo, uint64_t hi) { rows.append(piece, lo, hi); });
  return rebuilt_blocks(std::move(rows.builder));
}

// Range j of a parallel rebuild: rows [j x range_rows, min(rows, (j + 1) x range_rows)).
struct RowRange {
  uint64_t start;
  uint64_t end;
};

// The rebuild of one range: from the last piece whose first row is at most the range's start.
CellRef rebuild_range(Kind kind, std::span<Cell* const> pieces, std::span<const uint64_t> offsets, RowRange range) {
  // Offsets {0, 5, 10} and start 5 give index 2, hence piece 1. The leading 0 keeps the
  // subtraction from going below zero, and among equal offsets left by empty pieces the last is
  // taken.
  const auto after = std::upper_bound(offsets.begin(), offsets.end(), range.start);
  const auto first = static_cast<size_t>(after - offsets.begin()) - 1;
  return rebuild_chunk(kind, pieces.subspan(first), offsets[first], range.start, range.end);
}

// Rebuilds a fragmented Directory into full blocks.
CellRef rebuild_directory(Kind kind, CellRef assembled) {
  const uint64_t rows = assembled->lanes;
  const uint64_t workers = effective_worker_count();
  if (rows < PARALLEL_ROW_THRESHOLD || workers == 1) {
    // The Directory itself serves as the single piece, starting at row 0.
    Cell* const whole[] = {assembled.get()};
    return rebuild_chunk(kind, whole, 0, 0, rows);
  }
  // These pointers are borrowed from assembled, which has to stay alive until the threads are
  // done.
  const std::span<Cell* const> pieces = directory_children(assembled.get());
  BlockVector<uint64_t> offsets;
  offsets.reserve(pieces.size() + 1);
  offsets.push_back(0);
  for (const Cell* piece : pieces) offsets.push_back(offsets.back() + piece->lanes);

  const uint64_t per_worker = (rows + workers - 1) / workers;
  // Rounding up to whole blocks makes each range start on a block boundary, so only the column's
  // last block can be short. It may leave fewer ranges than workers: 5 full blocks for 4 workers
  // give 2 blocks per range and 3 ranges.
  const uint64_t range_rows = (per_worker + BLOCK_LANES - 1) / BLOCK_LANES * BLOCK_LANES;
  BlockVector<RowRange> ranges;
  for (uint64_t start = 0; start < rows; start += range_rows) ranges.push_back({start, std::min(rows, start + range_rows)});

  // One thread per range, but never more threads than cores to run them.
  const uint64_t cores = available_cores();
  // A core count of 0 sets no cap.
  const uint64_t threads = cores == 0 ? workers : std::min(workers, cores);
  // The threads share kind, pieces and offsets read-only, while each call has its own builder and
  // scratch. A piece that crosses a range boundary is read by both ranges.
  BlockVector<CellRef> rebuilt = scoped_map(std::move(ranges), threads, [&](RowRange range) {
    CellRef column = rebuild_range(kind, pieces, offsets, range);
    parallel_ranges.fetch_add(1, std::memory_order_relaxed);
    drain_cell_free_list();
    return column;
  });

  BlockList list;
  list.kind = kind;
  for (CellRef& column : rebuilt) {
    // A range of several blocks comes back as a Directory. Its children are pushed instead of the
    // Directory, so the result keeps a single level.
    if (column->encoding == Encoding::Directory) {
      for (Cell* child : directory_children(column.get())) push_block_cell(list, CellRef::share(child));
    } else if (column->lanes != 0) {
      push_block_cell(list, std::move(column));
    }
  }
  return finish_block_list(list);
}

}  // namespace

CellRef rebuild_chunk(Kind kind, std::span<Cell* const> pieces, uint64_t first_row, uint64_t start, uint64_t end) {
  switch (kind_from_byte(static_cast<uint8_t>(kind))) {
    case Kind::Bool: return rebuild_lanes(LaneRows<BoolBuilder, uint8_t>{new_bool_builder(), leaf_into_bool}, pieces, first_row, start, end);
    case Kind::Float: return rebuild_lanes(LaneRows<FloatBuilder, double>{new_float_builder(), leaf_into_float}, pieces, first_row, start, end);
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    // The temporal kinds share the int64 lanes of Int; the builder alone is told the actual kind.
    case Kind::Time: return rebuild_lanes(LaneRows<IntBuilder, int64_t>{new_int_builder(kind), leaf_into_int}, pieces, first_row, start, end);
    case Kind::Str: {
      StrBuilder builder = new_str_builder();
      walk_pieces(pieces, first_row, start, end,
                  [&](const Cell* piece, uint64_t lo, uint64_t hi) { append_str_rows(builder, piece, lo, hi); });
      return rebuilt_blocks(std::move(builder));
    }
    case Kind::Table: break;
  }
  stop_unreachable(TABLE_IN_CONCAT);
}

KernelResult<CellRef> concat_columns(std::vector<CellRef> columns) {
  if (columns.empty()) return KernelError::type();
  const Kind kind = column_kind(columns.front().get());
  if (kind == Kind::Table) return KernelError::type();
  // Every kind is checked before a column is moved out, so a mismatch leaves no half-built list.
  for (const CellRef& column : columns) {
    if (column_kind(column.get()) != kind) return KernelError::type();
  }
  const bool all_empty =
      std::all_of(columns.begin(), columns.end(), [](const CellRef& column) { return column->lanes == 0; });
  if (all_empty) return std::move(columns.front());

  BlockList leaves;
  leaves.kind = kind;
  for (CellRef& column : columns) {
    if (column->lanes != 0) append_concat_leaves(leaves, std::move(column));
  }
  // Drops the skipped empty columns before the join. At least one column had rows, so the list is
  // not empty here.
  columns.clear();
  return join_concat_leaves(leaves);
}

void append_concat_leaves(BlockList& leaves, CellRef column) {
  const Encoding encoding = encoding_from_byte(static_cast<uint8_t>(column->encoding));
  if (encoding == Encoding::Directory) {
    // Children are shared, not moved, because others may still hold the Directory.
    for (Cell* child : directory_children(column.get())) push_block_cell(leaves, CellRef::share(child));
  } else if (column->lanes > BLOCK_LANES) {
    for (CellRef& block : column_block_cells(column.get())) push_block_cell(leaves, std::move(block));
  } else {
    push_block_cell(leaves, std::move(column));
  }
}

CellRef join_concat_leaves(BlockList& leaves) {
  const uint64_t rows = leaves.total_lanes;
  const uint64_t fewest_blocks = (rows + BLOCK_LANES - 1) / BLOCK_LANES;
  // Rows of two full blocks and one more lane need at least 3 blocks, so 24 cells are kept as they
  // are and 25 are rebuilt. A single cell never counts as fragmented, so rebuild_directory always
  // gets several.
  const bool fragmented = leaves.cells.size() > CONCAT_FRAGMENTATION_FACTOR * fewest_blocks;
  // Read before finishing, so nothing below depends on what finish_block_list leaves in the list.
  const Kind kind = leaves.kind;
  CellRef assembled = finish_block_list(leaves);
  if (!fragmented) return assembled;
  return rebuild_directory(kind, std::move(assembled));
}

CellRef concat_columns(Kind kind, std::span<const CellRef> columns) {
  if (columns.empty()) return CellRef::adopt(alloc_cell(kind, Encoding::Plain, 0));
  // Compares with the requested kind, whereas the owning overload only compares the columns with
  // the first one.
  for (const CellRef& column : columns) {
    if (column_kind(column.get()) != kind) stop_assert("every piece has the column's kind");
  }
  // The copied vector holds references of its own for the owning overload to consume; the caller's
  // stay valid.
  KernelResult<CellRef> joined = concat_columns(std::vector<CellRef>(columns.begin(), columns.end()));
  if (!joined) stop("concat of one kind is never a type mismatch: " + kernel_error_debug(joined.error()));
  return std::move(joined).value();
}

uint64_t concat_parallel_ranges() noexcept { return parallel_ranges.load(std::memory_order_relaxed); }

}  // namespace tarvik
