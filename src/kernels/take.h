// Row access by index: leaf readers (random access to single rows of Bool, Float and integer-laned
// columns, decoding a block the first time one of its rows is read), the take kernel that gathers
// rows by index for the renderer, sorts, joins, group-by, upsert and the pipeline, the take with
// optional indices of the as-of join and the window evaluator's column step. Also the shared
// builders of GlobalDict output and the merge of block dictionaries into one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc.h"
#include "blockpool.h"
#include "blocks.h"
#include "encode.h"
#include "error.h"
#include "scratch.h"

namespace tarvik {

// Message of an index at or past the column's length: a caller broke its own invariant.
inline constexpr const char* TAKE_INDEX_OUT_OF_RANGE = "take index {} out of range for len {}";

// Stops with TAKE_INDEX_OUT_OF_RANGE unless row < lanes.
void check_take_index(uint64_t row, uint64_t lanes);

// --- Leaf readers -------------------------------------------------------------------------------

// The block limit of a reader that keeps every block it decodes.
inline constexpr uint64_t NO_BLOCK_LIMIT = UINT64_MAX;

template <class Lane>
struct LaneRead {
  Lane value;  // what the decode wrote; meaningless when not valid
  bool valid;
};

// Random access to the rows of one column. The column's blocks are listed once; a block is decoded
// the first time one of its rows is read and kept, up to `limit` kept blocks, after which other
// blocks are decoded afresh for each read. The reader borrows the column, which must outlive it.
// Reads are sequential: they move the search hint and fill cursors.
template <class Lane>
class LeafReader {
 public:
  using Decode = bool (*)(const Leaf&, uint64_t, BlockVector<Lane>&, BlockVector<uint8_t>&);

  LeafReader(const Cell* column, Decode decode);

  // The lane at `row`, which the caller has checked against the column's length; a row past the
  // last block stops. Inline: a dense take calls it once per row.
  LaneRead<Lane> read(uint64_t row) {
    const uint64_t index = find_block(row);
    if (index >= blocks_.size()) [[unlikely]] stop_index_out_of_bounds(index, blocks_.size());
    const uint64_t lane = row - blocks_[index].row_offset;
    const std::optional<Cursor>& cursor = cursors_[index];
    if (!cursor) return decode_and_read(index, lane);
    return {cursor->values[lane], ((cursor->mask[lane / 8] >> (lane % 8)) & 1) != 0};
  }
  // The index of the block holding `row`: by shift when uniform, else the hint, else a binary
  // search (which moves the hint). The block count when no block holds it.
  uint64_t find_block(uint64_t row) {
    if (uniform_) return row >> shift_;
    if (hint_ < blocks_.size()) {
      const Block& block = blocks_[hint_];
      if (block.row_offset <= row && row - block.row_offset < block.lanes) return hint_;
    }
    return search_block(row);
  }

  // A dense read of `rows` into `values` and `validity` (1 valid, 0 null), one per row: each block
  // holding one of them decoded once into a buffer laid out by row, then the rows gathered from it.
  // Keeps no block; the caller has checked the rows against the column's length.
  void gather(std::span<const uint64_t> rows, Lane* values, uint8_t* validity);

  const BlockPieces& blocks() const noexcept { return blocks_; }
  bool is_decoded(uint64_t block) const noexcept { return cursors_[block].has_value(); }
  bool uniform() const noexcept { return uniform_; }
  uint32_t shift() const noexcept { return shift_; }
  uint64_t loaded() const noexcept { return loaded_; }

  // Most blocks kept decoded; may be lowered before the first read.
  uint64_t limit = NO_BLOCK_LIMIT;

 private:
  struct Cursor {
    BlockVector<Lane> values;
    BlockVector<uint8_t> mask;
  };

  // The slow paths of read and find_block: a block's first decode, and the binary search.
  LaneRead<Lane> decode_and_read(uint64_t index, uint64_t lane);
  uint64_t search_block(uint64_t row);

  BlockPieces blocks_;
  BlockVector<std::optional<Cursor>> cursors_;
  bool uniform_ = false;
  uint32_t shift_ = 0;
  Decode decode_;
  uint64_t loaded_ = 0;
  uint64_t hint_ = 0;
};

using BoolLeafReader = LeafReader<uint8_t>;
using FloatLeafReader = LeafReader<double>;
using IntLeafReader = LeafReader<int64_t>;

extern template class LeafReader<uint8_t>;
extern template class LeafReader<double>;
extern template class LeafReader<int64_t>;

BoolLeafReader new_bool_leaf_reader(const Cell* column);
FloatLeafReader new_float_leaf_reader(const Cell* column);
// Int, Date, Timestamp and Time columns: their raw signed 64-bit lanes.
IntLeafReader new_int_leaf_reader(const Cell* column);

inline LaneRead<uint8_t> read_bool_leaf_lane(BoolLeafReader& reader, uint64_t row) { return reader.read(row); }
inline LaneRead<double> read_float_leaf_lane(FloatLeafReader& reader, uint64_t row) { return reader.read(row); }
inline LaneRead<int64_t> read_int_leaf_lane(IntLeafReader& reader, uint64_t row) { return reader.read(row); }

// Test hook: the blocks that leaf readers of the calling thread have decoded so far.
uint64_t leaf_reader_decodes() noexcept;

// --- Take by row indices --------------------------------------------------------------------------

// A new column of the column's kind whose row i is row indices[i] of `column` (repeats and any
// order allowed; nulls stay null). A Constant without a mask stays a Constant and is never decoded.
// Otherwise the cost follows the density n / lanes: a dense take decodes each touched block once,
// a sparse integer take reads For lanes one bit field at a time, and strings keep a shared global
// dictionary, become Sym8 when short, or GlobalDict over the merge of their block dictionaries. A
// Table column is Type; an index at or past the column's length stops.
KernelResult<CellRef> take_rows(const Cell* column, std::span<const uint64_t> indices);

struct StrViews;

// The Str column take_rows gives for a column without a whole-column text shape (no shared
// dictionary, not all short strings, not all block dictionaries), read from the views of that
// column (build_str_views_parallel): the chunks of 2048 rows are encoded alike, so that takes of
// consecutive whole chunks of the indices join into take_rows' column. An index at or past the
// views' rows stops.
CellRef take_rows_from_views(const StrViews& views, std::span<const uint64_t> indices);

// One chunk of taken strings (at most BLOCK_LANES, a null lane's string empty) as take_rows' string
// takes encode it: Constant, else Sym8, else Views; the cell copies what it keeps.
CellRef encode_taken_str_chunk(std::span<const std::string_view> strings, BlockMask mask);

// take_rows of every column at the same indices, in column order; the first error.
KernelResult<std::vector<CellRef>> take_rows_of_columns(std::span<const CellRef> columns,
                                                        std::span<const uint64_t> indices);

// One dictionary for a Str column of Dict and Constant blocks (at least one Dict): every valid
// Constant value and dictionary entry once, in block order, with a code and a validity byte per row.
// With two or more `workers` and from MERGE_DICT_PARALLEL_MIN_ROWS rows on, the codes are written
// by up to that many pool tasks, each over a run of blocks, with the same result.
inline constexpr uint64_t MERGE_DICT_PARALLEL_MIN_ROWS = 1'048'576;
struct MergedDict {
  BlockVector<uint32_t> codes;
  BlockVector<uint8_t> validity;  // 1 valid, 0 null
  CellRef dictionary;
};
std::optional<MergedDict> merge_block_dicts(const Cell* column, uint64_t workers = 1);

// The dictionary of merge_block_dicts over the blocks (Dict and Constant cells, at least one Dict)
// and, per block, the merged code and validity (1 valid, 0 null) of each of its entries: a Dict's
// entries in dictionary order, a Constant's one string (null when no row of it is valid). None when
// a block is of another encoding or no string is valid.
struct MergedDictEntries {
  CellRef dictionary;
  BlockVector<BlockVector<std::pair<uint32_t, uint8_t>>> remaps;
};
std::optional<MergedDictEntries> merge_dict_entries(std::span<Cell* const> blocks);

// One GlobalDict block of codes.size() lanes (1 to BLOCK_LANES) over `dictionary`, which keeps its
// owner's reference; the block takes a reference of its own. validity[i] is 1 for a valid lane; the
// block carries a mask only when some lane is null.
CellRef build_global_dict_block(std::span<const uint32_t> codes, std::span<const uint8_t> validity, Cell* dictionary);

// A Str column of GlobalDict blocks of BLOCK_LANES lanes (the last one shorter) over `dictionary`:
// as many blocks as the shorter of codes and validity fills. No row gives an empty Plain Str cell.
CellRef build_global_dict_column(std::span<const uint32_t> codes, std::span<const uint8_t> validity,
                                 Cell* dictionary);

// --- Optional take and window take ---------------------------------------------------------------

// A row index that may be absent: a tag whose low byte is not 0 is present.
struct OptRowId {
  uint64_t tag;
  uint64_t row;

  bool present() const noexcept { return (tag & 0xFF) != 0; }
};

// Row i is row entries[i].row of `column`, or null when the entry is absent (an absent entry's row
// is not checked). A Table column is Type; a present row at or past the column's length stops.
KernelResult<CellRef> take_rows_optional(const Cell* column, std::span<const OptRowId> entries);

// The block limit the window evaluator gives each of its readers.
inline constexpr uint64_t WINDOW_READER_BLOCK_LIMIT = 65'536;

// How the window evaluator reads one input column: through a leaf reader for Bool, Float and
// integer-laned columns, through take_rows for the rest.
struct WindowColumnReader {
  struct IntReader {
    IntLeafReader reader;
    Kind kind;
  };
  struct FloatReader {
    FloatLeafReader reader;
  };
  struct BoolReader {
    BoolLeafReader reader;
  };
  struct NoReader {};
  std::variant<IntReader, FloatReader, BoolReader, NoReader> reader;
};

// The reader of a column by its kind, with the window evaluator's block limit.
WindowColumnReader new_window_column_reader(const Cell* column);

// One pass over the picked input columns of a window, each put in the order of one piece of the
// window's row order. The readers belong to the evaluator and serve every piece.
struct WindowColumnIter {
  std::span<const uint64_t> picks;               // positions in `columns`, in output order
  std::span<WindowColumnReader> readers;         // one per pick
  uint64_t position = 0;                         // the next pick to produce
  std::span<const CellRef> columns;              // the window input's columns, all of one length
  std::span<const uint64_t> order;               // the current piece of the row order
  std::optional<KernelError> error;              // the first error met
};

// The next picked column in the order, or nothing at the end of the picks and after an error (which
// is then in the error slot). A reader column whose order would need more new blocks than its limit
// leaves goes through take_rows instead.
std::optional<CellRef> take_window_column_step(WindowColumnIter& iter);

}  // namespace tarvik
