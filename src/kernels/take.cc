/*
 * Gathers rows of a column by row number into a new column, in the order asked and with repeats
 * kept. take_rows checks the indices, answers an unmasked Constant without reading a lane, and
 * otherwise chooses a path by kind and by how many rows are wanted. Fixed-width kinds go through a
 * LeafReader that decodes blocks on demand; strings try whole-column code or word shapes first,
 * then views or single blocks. take_rows_optional adds null lanes for absent entries, and the
 * window step reuses readers between calls under a block limit. A row number is compared with the
 * row count before its lane is read.
 */
#include "kernels/take.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bitpack.h"
#include "block_list.h"
#include "builder.h"
#include "decode.h"
#include "decode_words.h"
#include "encode.h"
#include "encode_str.h"
#include "flatten.h"
#include "mask.h"
#include "exec/parallel.h"
#include "pool.h"
#include "scratch.h"
#include "strviews.h"

namespace tarvik {
namespace {

// Blocks decoded by the leaf readers on this thread, counted in both decode_and_read and gather.
// Being thread-local, it needs no locking and misses decodes made on other threads.
thread_local uint64_t reader_decodes = 0;

// The density regimes of a take of n rows from a column of `lanes` rows.
bool is_dense(uint64_t n, uint64_t lanes) { return n >= lanes / 8 + (lanes % 8 != 0 ? 1 : 0); }
// True when fewer rows are taken than the column would fill whole blocks. With blocks of 2048
// lanes, 10 rows are very sparse from 20481 lanes on, because 10 * 2048 = 20480. The 128-bit
// product cannot wrap for a large n.
bool is_very_sparse(uint64_t n, uint64_t lanes) {
  return static_cast<unsigned __int128>(n) * BLOCK_LANES < lanes;
}

Kind take_column_kind(const Cell* column) { return kind_from_byte(static_cast<uint8_t>(column->kind)); }
Encoding column_encoding(const Cell* column) { return encoding_from_byte(static_cast<uint8_t>(column->encoding)); }

// Bits run from the low end of each byte, so lane 11 is bit 3 of byte 1. A set bit marks a valid
// lane.
bool take_mask_bit(const uint8_t* mask, uint64_t lane) { return ((mask[lane / 8] >> (lane % 8)) & 1) != 0; }

// The first block whose end lies past `row`, by binary search over the block ends; the block
// count when none does.
uint64_t block_index_of(const BlockPieces& blocks, uint64_t row) {
  // The comparison is with a block's end, so a row equal to an end belongs to the next block. With
  // ends at 100 and 150, row 99 gives block 0, row 100 gives block 1 and row 150 gives 2, the
  // block count.
  const auto after = std::upper_bound(blocks.begin(), blocks.end(), row, [](uint64_t wanted, const Block& block) {
    return wanted < block.row_offset + block.lanes;
  });
  return static_cast<uint64_t>(after - blocks.begin());
}

}  // namespace

void check_take_index(uint64_t row, uint64_t lanes) {
  // The usual case leaves before a string is built, since this runs once per taken row.
  if (row < lanes) return;
  std::string message = TAKE_INDEX_OUT_OF_RANGE;
  // The first replacement removes its placeholder, so the second search finds the next one: the
  // row fills the first and the row count the second.
  message.replace(message.find("{}"), 2, std::to_string(row));
  message.replace(message.find("{}"), 2, std::to_string(lanes));
  stop(std::move(message));
}

// --- Leaf readers -------------------------------------------------------------------------------

template <class Lane>
LeafReader<Lane>::LeafReader(const Cell* column, Decode decode) : decode_(decode) {
  split_vector_blocks(column, blocks_);
  // One empty cursor per block: cursors_[i] belongs to blocks_[i] and is filled when that block is
  // first decoded and kept.
  cursors_.resize(blocks_.size());
  // Uniform: a power-of-two first block that every block but the last repeats and the last does
  // not exceed, so a row's block is its row shifted.
  if (!blocks_.empty()) {
    const uint64_t first = blocks_.front().lanes;
    // Zero has no single bit, so a first block without lanes never counts as uniform and never
    // supplies a shift.
    bool uniform = std::has_single_bit(first);
    for (size_t block = 0; uniform && block + 1 < blocks_.size(); ++block) uniform = blocks_[block].lanes == first;
    uniform_ = uniform && blocks_.back().lanes <= first;
    // Blocks of 2048, 2048 and 500 lanes are uniform with shift 11, and row 4100 lies in block
    // 4100 >> 11 = 2. Blocks of 2048, 500 and 2048 lanes are not uniform and have to be searched.
    if (uniform_) shift_ = static_cast<uint32_t>(std::countr_zero(first));
  }
}

template <class Lane>
uint64_t LeafReader<Lane>::search_block(uint64_t row) {
  // The result equals the block count when no block reaches the row, so it must be compared with
  // blocks_.size() before it serves as an index.
  hint_ = block_index_of(blocks_, row);
  return hint_;
}

// Decodes a whole block to answer one lane and keeps the decoded block for later reads while the
// limit allows. The block index and the lane must already be in range.
template <class Lane>
LaneRead<Lane> LeafReader<Lane>::decode_and_read(uint64_t index, uint64_t lane) {
  const Block& block = blocks_[index];
  Cursor fresh;
  decode_(leaf_of(block), block.lanes, fresh.values, fresh.mask);
  ++reader_decodes;
  TARVIK_ASSERT(fresh.values.size() >= block.lanes && fresh.mask.size() >= MASK_BYTES);
  // Taken before the cursor is moved away below. The mask is read whatever decode_ returned, so a
  // decoder must fill it for a block without nulls as well.
  const LaneRead<Lane> read{fresh.values[lane], ((fresh.mask[lane / 8] >> (lane % 8)) & 1) != 0};
  // At the limit the decoded block is dropped after this one read, and another read of the same
  // block through here decodes it again.
  if (loaded_ >= limit) return read;
  ++loaded_;
  cursors_[index] = std::move(fresh);
  return read;
}

// Output position i receives rows[i], so order and repeats survive although the blocks are visited
// in column order. Both outputs need room for rows.size() entries. The cursors are neither used
// nor filled here.
template <class Lane>
void LeafReader<Lane>::gather(std::span<const uint64_t> rows, Lane* values, uint8_t* validity) {
  // The rows bucketed by block (a counting sort of their positions), so that each touched block is
  // decoded once into a small buffer and its rows are read from there. Blocks of one power-of-two
  // size give a row's block and lane by shift and mask, so no block index is kept per row.
  BlockVector<uint64_t> starts(blocks_.size() + 1, 0);
  BlockVector<uint64_t> block_of(uniform_ ? 0 : rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t index = find_block(rows[i]);
    // Guards the counter below against a row that lies past the last block.
    if (index >= blocks_.size()) [[unlikely]] stop_index_out_of_bounds(index, blocks_.size());
    if (!uniform_) block_of[i] = index;
    // Counted one place up, so that the running sum below turns starts[b] into the first slot of
    // block b and starts[b + 1] into its end. With two blocks of 2048 lanes, rows 5, 2049 and 7
    // give starts 0, 2, 3, positions 0, 2, 1 and lanes 5, 7, 1.
    ++starts[index + 1];
  }
  for (size_t index = 0; index < blocks_.size(); ++index) starts[index + 1] += starts[index];
  BlockVector<uint64_t> positions(rows.size());
  BlockVector<uint32_t> lanes(rows.size());
  {
    // A moving copy of the starts, one write position per block. The original must stay as it is,
    // because the decode loop takes its slot ranges from it.
    BlockVector<uint64_t> next(starts.begin(), starts.end() - 1);
    if (uniform_) {
      // Shift 11 gives the mask 2047, which keeps the row's lane within its block.
      const uint64_t lane_mask = (uint64_t{1} << shift_) - 1;
      for (size_t i = 0; i < rows.size(); ++i) {
        const uint64_t slot = next[rows[i] >> shift_]++;
        positions[slot] = i;
        lanes[slot] = static_cast<uint32_t>(rows[i] & lane_mask);
      }
    } else {
      for (size_t i = 0; i < rows.size(); ++i) {
        const uint64_t slot = next[block_of[i]]++;
        positions[slot] = i;
        lanes[slot] = static_cast<uint32_t>(rows[i] - blocks_[block_of[i]].row_offset);
      }
    }
  }
  // One pair of buffers serves the blocks in turn, so memory stays near the size of one decoded
  // block however many are touched.
  BlockVector<Lane> scratch;
  BlockVector<uint8_t> mask;
  for (size_t index = 0; index < blocks_.size(); ++index) {
    // No row fell into this block, so it is not decoded.
    if (starts[index] == starts[index + 1]) continue;
    const Block& block = blocks_[index];
    const bool nulls = decode_(leaf_of(block), block.lanes, scratch, mask);
    ++reader_decodes;
    TARVIK_ASSERT(scratch.size() >= block.lanes && mask.size() >= MASK_BYTES);
    const Lane* decoded = scratch.data();
    for (uint64_t slot = starts[index]; slot < starts[index + 1]; ++slot) {
      const uint32_t lane = lanes[slot];
      values[positions[slot]] = decoded[lane];
      // When the decoder reports no nulls, the mask is not consulted and the lane is valid.
      validity[positions[slot]] = nulls ? (mask[lane / 8] >> (lane % 8)) & 1 : 1;
    }
  }
}

// The member functions are defined in this source file, so users elsewhere link against these
// instances. A reader of another lane type needs its own line here.
template class LeafReader<uint8_t>;
template class LeafReader<double>;
template class LeafReader<int64_t>;

BoolLeafReader new_bool_leaf_reader(const Cell* column) { return BoolLeafReader(column, leaf_into_bool); }
FloatLeafReader new_float_leaf_reader(const Cell* column) { return FloatLeafReader(column, leaf_into_float); }
IntLeafReader new_int_leaf_reader(const Cell* column) { return IntLeafReader(column, leaf_into_int); }

uint64_t leaf_reader_decodes() noexcept { return reader_decodes; }

// --- GlobalDict output ---------------------------------------------------------------------------

CellRef build_global_dict_block(std::span<const uint32_t> codes, std::span<const uint8_t> validity,
                                Cell* dictionary) {
  // The mask array below has room for one block, which is why the lane count is capped. The codes
  // and validity bytes are read in step.
  TARVIK_ASSERT(codes.size() == validity.size() && codes.size() <= BLOCK_LANES);
  std::array<uint8_t, MASK_BYTES> mask{};
  bool has_null = false;
  for (size_t lane = 0; lane < validity.size(); ++lane) {
    // A validity byte other than 1 counts as null.
    if (validity[lane] == 1) {
      mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
    } else {
      has_null = true;
    }
  }
  BlockMask block_mask;
  // Without a null the mask stays unset, so the encoder is told of no mask rather than given a
  // full one.
  if (has_null) block_mask = std::span<const uint8_t>(mask);
  CellRef block = encode_str_global_dict(codes, block_mask, dictionary->lanes);
  // Each block takes its own reference, so many blocks can share one dictionary cell while the
  // caller keeps its reference.
  set_inline_child(block.get(), retain_cell(dictionary));
  return block;
}

CellRef build_global_dict_column(std::span<const uint32_t> codes, std::span<const uint8_t> validity,
                                 Cell* dictionary) {
  // If the lengths differ, the shorter one decides the row count.
  const size_t rows = std::min(codes.size(), validity.size());
  BlockList blocks;
  blocks.kind = Kind::Str;
  for (size_t start = 0; start < rows; start += BLOCK_LANES) {
    // 5000 rows make blocks of 2048, 2048 and 904 lanes.
    const size_t count = std::min<size_t>(BLOCK_LANES, rows - start);
    push_block_cell(blocks, build_global_dict_block(codes.subspan(start, count), validity.subspan(start, count),
                                                    dictionary));
  }
  return finish_block_list(blocks);
}

// --- Merged block dictionaries --------------------------------------------------------------------

std::optional<MergedDictEntries> merge_dict_entries(std::span<Cell* const> blocks) {
  bool any_dict = false;
  for (const Cell* block : blocks) {
    if (take_column_kind(block) != Kind::Str) return std::nullopt;
    const Encoding encoding = column_encoding(block);
    // A single block of another encoding rules out the merge, since its strings have no codes to
    // map. Constant blocks pass because they act as a dictionary of one entry.
    if (encoding != Encoding::Dict && encoding != Encoding::Constant) return std::nullopt;
    any_dict = any_dict || encoding == Encoding::Dict;
  }
  // With Constant blocks alone, or no blocks at all, there is no dictionary to merge.
  if (!any_dict) return std::nullopt;

  DictMerge merge;
  merge.builder = new_str_builder();
  MergedDictEntries out;
  out.remaps.reserve(blocks.size());
  // The last Dict block's dictionary and its remap: blocks cut from one stored chunk share their
  // dictionary, whose entries are all entered already, so its remap is taken over as it stands.
  const Cell* last_child = nullptr;
  size_t last_remap = 0;
  for (const Cell* block : blocks) {
    // A remap is appended for every block, even when it repeats an earlier one, because
    // merge_block_dicts pairs remaps[i] with blocks[i]. Its entries are pairs of merged code and
    // validity.
    BlockVector<std::pair<uint32_t, uint8_t>>& remap = out.remaps.emplace_back();
    if (column_encoding(block) == Encoding::Constant) {
      // One string for every valid row; a Constant with a mask keeps each row's own validity.
      const FlatStrs rows = flatten_vector_strs(block);
      const auto valid_row = std::find(rows.validity.begin(), rows.validity.end(), 1);
      if (valid_row == rows.validity.end()) {
        // No row is valid, so the one entry carries validity 0 and turns every lane of the block
        // into a null.
        remap.emplace_back(0, 0);
      } else {
        remap.emplace_back(intern_dict_string(merge, rows.values[valid_row - rows.validity.begin()]), 1);
      }
      continue;
    }
    const Cell* child = inline_child(block);
    if (child == nullptr) stop_assert("a Dict block has its dictionary");
    // Compares cell addresses, not contents, and remembers just the latest dictionary: in the
    // order A, B, A the last block has A's entries flattened and interned again.
    if (child == last_child) {
      remap = out.remaps[last_remap];
      last_remap = out.remaps.size() - 1;
      continue;
    }
    last_child = child;
    last_remap = out.remaps.size() - 1;
    const FlatStrs entries = flatten_vector_strs(child);
    // Null entries keep the zero pair from the resize below, so a row whose code points at one
    // becomes null.
    const size_t entry_count = std::min(entries.values.size(), entries.validity.size());
    // Every valid entry is entered, used or not, so the merged order is the dictionaries' order.
    remap.resize(entry_count);
    for (size_t entry = 0; entry < entry_count; ++entry) {
      // Dictionaries a, b and then b, c merge into a, b, c: the first remap holds codes 0, 1 and
      // the second holds codes 1, 2.
      if (entries.validity[entry] == 1) remap[entry] = {intern_dict_string(merge, entries.values[entry]), 1};
    }
  }
  // There were dictionaries, but not one valid string in them or in the Constant blocks, so there
  // is nothing to build a merged dictionary from.
  if (merge.strings.empty()) return std::nullopt;
  out.dictionary = build_str_vector(std::move(merge.builder));
  return out;
}

namespace {

// A block's merged codes and validity bytes, one per lane, written from `codes` and `validity` on.
void merged_codes_of_block(const Cell* block, std::span<const std::pair<uint32_t, uint8_t>> remap, uint32_t* codes,
                           uint8_t* validity) {
  // Null means that the block has no mask. A lane ends up valid only if the mask keeps it and its
  // remap entry is valid too.
  const uint8_t* mask = cell_mask(block);
  if (column_encoding(block) == Encoding::Constant) {
    for (uint64_t lane = 0; lane < block->lanes; ++lane) {
      // A Constant block's remap has exactly one entry, which serves each lane.
      codes[lane] = remap.front().first;
      validity[lane] = mask != nullptr && !take_mask_bit(mask, lane) ? 0 : remap.front().second;
    }
    return;
  }
  const size_t width = dict_code_width(block);
  // Asks for the bytes of all lanes in one call, before the loop indexes them lane by lane.
  const uint8_t* entries = payload_span_checked(block, width * block->lanes);
  const auto remap_lanes = [&](auto code_of) {
    for (uint64_t lane = 0; lane < block->lanes; ++lane) {
      const uint32_t index_in_block = code_of(lane);
      // The code comes from column data, so it is compared with the dictionary size before use.
      // The mask is looked at later, which means that a null lane must hold a code in range as
      // well.
      if (index_in_block >= remap.size()) stop_index_out_of_bounds(index_in_block, remap.size());
      codes[lane] = remap[index_in_block].first;
      validity[lane] = mask != nullptr && !take_mask_bit(mask, lane) ? 0 : remap[index_in_block].second;
    }
  };
  // A code of one byte, or of two little-endian bytes.
  if (width == 1) {
    remap_lanes([entries](uint64_t lane) -> uint32_t { return entries[lane]; });
  } else {
    remap_lanes([entries](uint64_t lane) -> uint32_t {
      uint16_t code = 0;
      // Copied rather than read through a cast pointer, so the payload needs no two-byte
      // alignment.
      std::memcpy(&code, entries + 2 * lane, sizeof code);
      return code;
    });
  }
}

}  // namespace

std::optional<MergedDict> merge_block_dicts(const Cell* column, uint64_t workers) {
  if (take_column_kind(column) != Kind::Str) return std::nullopt;
  // Lets a column that is one cell pass as a list of one block. The cast only fits the span's
  // element type; the cell is not written through it here.
  Cell* const single[] = {const_cast<Cell*>(column)};
  const std::span<Cell* const> blocks =
      column_encoding(column) == Encoding::Directory ? directory_children(column) : std::span<Cell* const>(single);
  std::optional<MergedDictEntries> entries = merge_dict_entries(blocks);
  if (!entries) return std::nullopt;
  // Row number at which each block begins, with the total at the end: blocks of 3, 4 and 2 lanes
  // give 0, 3, 7, 9.
  BlockVector<uint64_t> starts(blocks.size() + 1, 0);
  for (size_t index = 0; index < blocks.size(); ++index) starts[index + 1] = starts[index] + blocks[index]->lanes;
  const uint64_t rows = starts.back();
  MergedDict out;
  // Both arrays get their full size before a task starts, because the tasks write through raw
  // pointers that a later resize could invalidate.
  out.codes.resize(rows);
  out.validity.resize(rows);
  const auto merge_run = [&](uint64_t first, uint64_t end) {
    for (uint64_t index = first; index < end; ++index) {
      merged_codes_of_block(blocks[index], entries->remaps[index], out.codes.data() + starts[index],
                            out.validity.data() + starts[index]);
    }
  };
  // Each block's lanes land at their own rows, so runs of blocks are written by pool tasks at once.
  const uint64_t tasks = rows < MERGE_DICT_PARALLEL_MIN_ROWS ? 1 : std::min<uint64_t>(blocks.size(), workers);
  // A column below the row threshold, a single block or fewer than two workers is handled on the
  // calling thread. A block is not split between tasks, so there are at most as many tasks as
  // blocks.
  if (tasks < 2) {
    merge_run(0, blocks.size());
  } else {
    const BlockVector<uint64_t> sizes = split_evenly(blocks.size(), tasks);
    // Turns the number of blocks per run into each run's first block: sizes 3, 3, 2 give 0, 3, 6,
    // 8.
    BlockVector<uint64_t> run_starts(sizes.size() + 1, 0);
    for (size_t run = 0; run < sizes.size(); ++run) run_starts[run + 1] = run_starts[run] + sizes[run];
    // The tasks refer to local variables of this function, so the call must not return before the
    // last task has finished.
    run_pool_tasks(sizes.size(), [&](uint64_t run) { merge_run(run_starts[run], run_starts[run + 1]); });
  }
  out.dictionary = std::move(entries->dictionary);
  return out;
}

namespace {

// --- Constant shortcut ----------------------------------------------------------------------------

// A Constant of n lanes with the source's payload, inline words and attributes (its mapping bits
// aside): no lane is read.
CellRef constant_of_lanes(const Cell* source, uint64_t n) {
  CellRef out = CellRef::adopt(alloc_cell(source->kind, Encoding::Constant, n));
  // The bytes are copied into an allocation of the new cell, so the result does not lean on the
  // source's payload.
  if (source->payload_len != 0) {
    alloc_payload(out.get(), source->payload_len);
    std::memcpy(out->payload, source->payload, source->payload_len);
  }
  std::memcpy(out->inline_words, source->inline_words, sizeof out->inline_words);
  // The mapping bits describe where the source's payload lies. The copy lies in its own
  // allocation, so carrying them over would misdescribe it.
  out->attrs |= static_cast<uint8_t>(source->attrs & ~(PAYLOAD_MMAPPED | PAYLOAD_IN_MAPPING));
  return out;
}

// --- Bool, Float and integer takes ------------------------------------------------------------------

// Reads the rows through `reader` (or `read_row` where it answers first) into a builder; a dense
// take gathers them from its touched blocks decoded once.
template <class Lane, class Builder, class Extend, class ReadRow>
CellRef take_through_reader(LeafReader<Lane>& reader, Builder builder, Extend extend,
                            std::span<const uint64_t> indices, bool dense, ReadRow read_row) {
  BlockVector<Lane> values(indices.size());
  BlockVector<uint8_t> validity(indices.size());
  // gather fills both arrays at once, and the loop below is then skipped by its own condition, so
  // read_row is called in sparse takes only.
  if (dense) reader.gather(indices, values.data(), validity.data());
  for (size_t i = 0; !dense && i < indices.size(); ++i) {
    const LaneRead<Lane> lane = read_row(indices[i]);
    values[i] = lane.value;
    validity[i] = lane.valid ? 1 : 0;
  }
  extend(builder, values.data(), values.size(), std::span<const uint8_t>(validity));
  return std::move(builder).build();
}

// The lane of an undecoded For cell, one bit field read: the base plus the lane's packed offset.
LaneRead<int64_t> read_for_lane(const Cell* cell, uint64_t lane) {
  const uint8_t* mask = cell_mask(cell);
  const bool valid = mask == nullptr || take_mask_bit(mask, lane);
  // The payload begins with an eight-byte base, then the bit width in byte 8; the packed offsets
  // start after FRAME_HEADER_BYTES.
  const uint8_t* frame = payload_span_checked(cell, FRAME_HEADER_BYTES);
  int64_t base = 0;
  std::memcpy(&base, frame, sizeof base);
  const uint32_t width = frame[8];
  // Width 0 means that every lane equals the base and no packed bits need reading.
  if (width == 0) return {base, valid};
  const std::span<const uint8_t> packed(frame + FRAME_HEADER_BYTES, own_payload_len(cell) - FRAME_HEADER_BYTES);
  // Offsets lie back to back, so lane 3 at width 5 starts at bit 15.
  const uint64_t offset = read_bits(packed, width, width_mask(width), lane * width);
  // Added as unsigned numbers, where wrapping is defined: base -10 with offset 25 gives 15. A null
  // lane also returns a value, which counts for nothing because valid is false.
  return {static_cast<int64_t>(static_cast<uint64_t>(base) + offset), valid};
}

CellRef take_ints(const Cell* column, Kind kind, std::span<const uint64_t> indices) {
  // A Sequence with a mask does not qualify, since the formula says nothing about which rows are
  // null; it goes through the reader below.
  if (column_encoding(column) == Encoding::Sequence && cell_mask(column) == nullptr) {
    // Row r of a Sequence is start + r * step (wrapping): no block of it needs listing, however
    // long the column.
    IntBuilder builder = new_int_builder(kind);
    for (const uint64_t row : indices) {
      // A negative step works through unsigned wrapping: start 100, step -3 and row 5 give 85.
      builder.push(static_cast<int64_t>(column->inline_words[0] + row * column->inline_words[1]));
    }
    return std::move(builder).build();
  }
  IntLeafReader reader = new_int_leaf_reader(column);
  const auto extend = [](IntBuilder& builder, const int64_t* values, size_t n, std::span<const uint8_t> validity) {
    extend_int_builder(builder, values, n, validity);
  };
  // Dense means at least an eighth of the column's rows, rounded up: 3 of 20 rows qualify, 2 do
  // not.
  if (is_dense(indices.size(), column->lanes)) {
    return take_through_reader(reader, new_int_builder(kind), extend, indices, true,
                               [&](uint64_t row) { return reader.read(row); });
  }
  // Sparse: a For block nobody has decoded is read one bit field per row.
  return take_through_reader(reader, new_int_builder(kind), extend, indices, false, [&](uint64_t row) {
    const uint64_t index = reader.find_block(row);
    // A block the reader already holds is left to reader.read, which can use the kept lanes. Any
    // other For block is read in place, without being decoded or counted against the reader.
    if (index < reader.blocks().size() && !reader.is_decoded(index)) {
      const Block& block = reader.blocks()[index];
      // The tag is tested first, so block.cell() is asked for only on a block that is a cell.
      if (block.tag == BlockTag::Cell && column_encoding(block.cell()) == Encoding::For) {
        return read_for_lane(block.cell(), row - block.row_offset);
      }
    }
    return reader.read(row);
  });
}

// --- String takes ---------------------------------------------------------------------------------

// The per-row keys and validity bytes of a whole-column shape at the entries' rows; an entry without
// a row gives key 0 and validity 0.
template <class Key, class Entry, class RowOf>
std::pair<BlockVector<Key>, BlockVector<uint8_t>> gather_shape(const BlockVector<Key>& keys,
                                                               const BlockVector<uint8_t>& validity,
                                                               std::span<const Entry> entries, RowOf row_of) {
  std::pair<BlockVector<Key>, BlockVector<uint8_t>> out{BlockVector<Key>(entries.size(), 0),
                                                        BlockVector<uint8_t>(entries.size(), 0)};
  for (size_t i = 0; i < entries.size(); ++i) {
    // The row is used as an index without a check here. The string takes that lead here have
    // compared their rows with the row count beforehand.
    if (const std::optional<uint64_t> row = row_of(entries[i])) {
      out.first[i] = keys[*row];
      out.second[i] = validity[*row];
    }
  }
  return out;
}

// The three whole-column shapes of a string take, tried in order; none when no shape applies.
template <class Entry, class RowOf>
std::optional<CellRef> take_str_shapes(const Cell* column, std::span<const Entry> entries, RowOf row_of) {
  // Cheapest shape first: the codes are gathered and the result shares the column's own
  // dictionary, so no string is touched.
  if (std::optional<GlobalDictCodes> shared = extract_global_dict_codes(column)) {
    const auto [codes, validity] = gather_shape(shared->codes, shared->validity, entries, row_of);
    return build_global_dict_column(codes, validity, shared->dictionary.get());
  }
  // Here each string is a single word, and the gathered words become Sym8 blocks directly, without
  // views.
  if (std::optional<ShortStrKeys> keys = decode_short_str_keys(column)) {
    const auto [words, validity] = gather_shape(keys->words, keys->validity, entries, row_of);
    return build_sym8_vector(words, validity);
  }
  // Last of the three, because it has to build a new dictionary from the blocks before any code
  // can be gathered.
  if (std::optional<MergedDict> merged = merge_block_dicts(column)) {
    const auto [codes, validity] = gather_shape(merged->codes, merged->validity, entries, row_of);
    return build_global_dict_column(codes, validity, merged->dictionary.get());
  }
  return std::nullopt;
}

// Rows ahead of the one being read whose view is fetched into the cache.
constexpr size_t TAKE_PREFETCH_ROWS = 16;

// The rows through the whole column's views, 2048 at a time, each chunk encoded as Constant, Sym8
// or Views (the encoders copy what they keep); a row without an entry is null.
template <class Entry, class RowOf>
CellRef take_from_views(const StrViews& views, std::span<const Entry> entries, RowOf row_of) {
  BlockList blocks;
  blocks.kind = Kind::Str;
  std::array<uint8_t, MASK_BYTES> mask{};
  std::vector<std::string_view> strings;
  for (size_t start = 0; start < entries.size(); start += BLOCK_LANES) {
    const size_t count = std::min<size_t>(BLOCK_LANES, entries.size() - start);
    mask.fill(0);
    // Clearing keeps the capacity, so later chunks seldom allocate for the list.
    strings.clear();
    bool has_null = false;
    for (size_t lane = 0; lane < count; ++lane) {
      // The views and validity of a large take are read at random: each row's are fetched a few
      // rows ahead.
      if (start + lane + TAKE_PREFETCH_ROWS < entries.size()) {
        // row_of runs twice for most entries, once here and once when the row is read, so it must
        // give the same answer both times and have no side effects.
        if (const std::optional<uint64_t> ahead = row_of(entries[start + lane + TAKE_PREFETCH_ROWS])) {
          __builtin_prefetch(views.views.data() + *ahead);
          __builtin_prefetch(views.validity.data() + *ahead);
        }
      }
      std::optional<std::string_view> text;
      if (const std::optional<uint64_t> row = row_of(entries[start + lane])) {
        if (views.validity[*row] == 1) text = views.views[*row].text();
      }
      if (text) {
        mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
        strings.push_back(*text);
      } else {
        // A null lane still adds an empty view, so that strings[lane] and mask bit lane keep
        // describing the same row.
        strings.emplace_back();
        has_null = true;
      }
    }
    BlockMask block_mask;
    if (has_null) block_mask = std::span<const uint8_t>(mask);
    // The views point into the source's string memory, which must stay alive until this chunk is
    // encoded.
    push_block_cell(blocks, encode_taken_str_chunk(strings, block_mask));
  }
  return finish_block_list(blocks);
}

template <class Entry, class RowOf>
CellRef take_cell_str_views(const Cell* column, std::span<const Entry> entries, RowOf row_of) {
  // The temporary views live until the end of this full expression, so they outlast the encoding
  // done inside the call.
  return take_from_views(build_str_views_parallel(column), entries, row_of);
}

// Medium and very sparse string takes: only the blocks holding taken rows are decoded. Dictionary
// strings of GlobalDict blocks cost a one-row take each until as many lookups as the dictionary has
// entries were made; the thread's cached views of the dictionary serve every later one.
KernelResult<CellRef> take_str_sparse(const Cell* column, std::span<const uint64_t> indices) {
  BlockPieces blocks;
  split_vector_blocks(column, blocks);
  // One slot per block, filled when a taken row first falls into that block, so untouched blocks
  // cost no decoding.
  BlockVector<std::optional<StrViews>> cursors(blocks.size());
  StrBuilder builder = new_str_builder();
  uint64_t hint = 0;
  uint64_t lookups = 0;
  for (const uint64_t row : indices) {
    // Neighbouring rows often share a block, so the last one is tried before a search. The test
    // against row_offset comes before the subtractions, which would otherwise wrap for an earlier
    // row.
    if (hint >= blocks.size() || row < blocks[hint].row_offset || row - blocks[hint].row_offset >= blocks[hint].lanes) {
      hint = block_index_of(blocks, row);
      if (hint >= blocks.size()) stop_index_out_of_bounds(hint, blocks.size());
    }
    const Block& block = blocks[hint];
    const uint64_t lane = row - block.row_offset;
    if (block.tag == BlockTag::Cell && column_encoding(block.cell()) == Encoding::GlobalDict) {
      const Cell* cell = block.cell();
      // The mask is asked first, so the code stored under a null row is never looked up.
      if (const uint8_t* mask = cell_mask(cell); mask != nullptr && !take_mask_bit(mask, lane)) {
        push_str_null(builder);
        continue;
      }
      Cell* dictionary = inline_child(cell);
      if (dictionary == nullptr) return KernelError::type();
      const size_t width = global_dict_code_width(cell);
      const uint8_t* codes = payload_span_checked(cell, width * cell->lanes);
      uint32_t code = 0;
      // The code was set to zero above, so a narrow code fills the low bytes and the rest stay
      // zero.
      std::memcpy(&code, codes + width * lane, width);  // little-endian, zero-extended
      // The count runs over the whole call, not per dictionary. With one dictionary of 3 entries,
      // the first three lookups are one-row takes and the fourth goes to the cached views.
      if (lookups < dictionary->lanes) {
        ++lookups;
        const uint64_t entry[] = {code};
        // Calls back into take_rows with the dictionary as the column. That call also compares the
        // code with the dictionary's row count, which the cached path below has to do for itself.
        KernelResult<CellRef> one = take_rows(dictionary, entry);
        if (!one) return std::move(one).error();
        const FlatStrs flat = flatten_vector_strs(one->get());
        if (flat.validity[0] == 1) {
          push_str(builder, flat.values[0].data(), flat.values[0].size());
        } else {
          push_str_null(builder);
        }
        continue;
      }
      // The handle is held until the text has been pushed, because the text points into these
      // views.
      const DictViewsHandle views = get_cached_str_views(dictionary);
      if (code >= views->rows()) stop_index_out_of_bounds(code, views->rows());
      if (const std::optional<std::string_view> text = get_str_view(*views, code)) {
        push_str(builder, text->data(), text->size());
      } else {
        push_str_null(builder);
      }
      continue;
    }
    std::optional<StrViews>& cursor = cursors[hint];
    // Later rows of the same block reuse these views, even if other blocks were read in between.
    if (!cursor) cursor = decode_leaf_str_views(leaf_of(block), block.lanes);
    std::optional<std::string_view> text;
    if (cursor->validity[lane] == 1) text = cursor->views[lane].text();
    if (text) {
      push_str(builder, text->data(), text->size());
    } else {
      push_str_null(builder);
    }
  }
  return build_str_vector(std::move(builder));
}

KernelResult<CellRef> take_strs(const Cell* column, std::span<const uint64_t> indices) {
  const uint64_t n = indices.size();
  const auto row_of = [](uint64_t row) { return std::optional<uint64_t>(row); };
  // The shapes work on the whole column, too much for a handful of rows. For 1,000,000 rows, up to
  // 488 taken rows are very sparse and go straight to the block-wise path; from 489 on the shapes
  // are tried, and from 125,000 on the fallback is the views of the whole column.
  if (!is_very_sparse(n, column->lanes)) {
    if (std::optional<CellRef> shaped = take_str_shapes(column, indices, row_of)) return std::move(*shaped);
    if (is_dense(n, column->lanes)) return take_cell_str_views(column, indices, row_of);
  }
  return take_str_sparse(column, indices);
}

// The reads of a reader column into its builder, one row per entry: `row_of(entry)` gives the row
// to read, or none for a null lane.
template <class Lane, class Builder, class Entry, class RowOf>
CellRef read_rows_into(LeafReader<Lane>& reader, Builder builder, std::span<const Entry> entries, RowOf row_of) {
  BlockVector<Lane> values(entries.size(), Lane{});
  BlockVector<uint8_t> validity(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (const std::optional<uint64_t> row = row_of(entries[i])) {
      const LaneRead<Lane> lane = reader.read(*row);
      // A null lane is given a zero value, so whatever the source stores under its null does not
      // reach the builder.
      values[i] = lane.valid ? lane.value : Lane{};
      validity[i] = lane.valid ? 1 : 0;
    }
  }
  builder.extend(values.data(), values.size(), std::span<const uint8_t>(validity));
  return std::move(builder).build();
}

}  // namespace

KernelResult<CellRef> take_rows_optional(const Cell* column, std::span<const OptRowId> entries) {
  const Kind kind = take_column_kind(column);
  if (kind == Kind::Table) return KernelError::type();
  const uint64_t lanes = column->lanes;
  const auto row_of = [lanes](const OptRowId& entry) -> std::optional<uint64_t> {
    // For an absent entry the row field is not looked at, so it may hold any number.
    if (!entry.present()) return std::nullopt;
    check_take_index(entry.row, lanes);
    return entry.row;
  };
  switch (kind) {
    case Kind::Bool: {
      BoolLeafReader reader = new_bool_leaf_reader(column);
      return read_rows_into(reader, new_bool_builder(), entries, row_of);
    }
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: {
      IntLeafReader reader = new_int_leaf_reader(column);
      return read_rows_into(reader, new_int_builder(kind), entries, row_of);
    }
    case Kind::Float: {
      FloatLeafReader reader = new_float_leaf_reader(column);
      return read_rows_into(reader, new_float_builder(), entries, row_of);
    }
    case Kind::Str:
      for (const OptRowId& entry : entries) row_of(entry);  // every present row is checked first
      // Density plays no part here, unlike in take_strs: the shapes are tried for any number of
      // entries, and the fallback views the whole column.
      if (std::optional<CellRef> shaped = take_str_shapes(column, entries, row_of)) return std::move(*shaped);
      return take_cell_str_views(column, entries, row_of);
    case Kind::Table:
      break;
  }
  stop_unreachable("a table is not a column");
}

WindowColumnReader new_window_column_reader(const Cell* column) {
  // Starts without a reader. Str and Table columns stay that way, which sends the window step
  // through take_rows.
  WindowColumnReader out{WindowColumnReader::NoReader{}};
  const Kind kind = take_column_kind(column);
  switch (kind) {
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      out.reader.emplace<WindowColumnReader::IntReader>(WindowColumnReader::IntReader{new_int_leaf_reader(column), kind});
      break;
    case Kind::Float:
      out.reader.emplace<WindowColumnReader::FloatReader>(WindowColumnReader::FloatReader{new_float_leaf_reader(column)});
      break;
    case Kind::Bool:
      out.reader.emplace<WindowColumnReader::BoolReader>(WindowColumnReader::BoolReader{new_bool_leaf_reader(column)});
      break;
    case Kind::Str:
    case Kind::Table:
      return out;
  }
  std::visit(
      [](auto& entry) {
        // NoReader has no such member, and this visitor must still compile for it, hence the test.
        // The limit bounds how many decoded blocks a reader keeps over a series of window steps.
        if constexpr (requires { entry.reader; }) entry.reader.limit = WINDOW_READER_BLOCK_LIMIT;
      },
      out.reader);
  return out;
}

namespace {

// Whether reading `order` through `reader` stays within its block limit: the distinct blocks the
// order touches that are not kept yet must fit in what the limit leaves. Runs only when the order
// could exceed it.
template <class Lane>
bool order_fits_reader(LeafReader<Lane>& reader, std::span<const uint64_t> order) {
  if (reader.limit == NO_BLOCK_LIMIT) return true;
  uint64_t demand = 0;
  // Quick answer: even if every row fell into a new block, the limit would hold. A sum that
  // overflows goes on to the exact count.
  if (!__builtin_add_overflow(reader.loaded(), order.size(), &demand) && demand <= reader.limit) return true;
  // Room left under the limit, held at 0 instead of wrapping if more is already loaded. With limit
  // 8, 6 blocks loaded and five rows in new blocks 1, 1, 2, 2, 1, the sum 11 fails the quick test,
  // but the two distinct blocks just fit.
  uint64_t budget = reader.loaded() > reader.limit ? 0 : reader.limit - reader.loaded();
  std::unordered_set<uint64_t> fresh;
  for (const uint64_t row : order) {
    const uint64_t block = reader.find_block(row);
    if (block >= reader.blocks().size()) stop_index_out_of_bounds(block, reader.blocks().size());
    // A block costs budget once, on its first row, and nothing if the reader already holds it.
    if (reader.is_decoded(block) || fresh.contains(block)) continue;
    if (budget == 0) return false;
    fresh.insert(block);
    --budget;
  }
  return true;
}

}  // namespace

std::optional<CellRef> take_window_column_step(WindowColumnIter& iter) {
  // An empty result means either the end or a failure; the caller tells them apart by iter.error.
  // Once an error is set, further calls yield nothing.
  if (iter.error || iter.position >= iter.picks.size()) return std::nullopt;
  const uint64_t pick = iter.picks[iter.position];
  // Readers run parallel to picks, not to columns, so the reader at a position must have been made
  // for the column picked at that position.
  WindowColumnReader& entry = iter.readers[iter.position];
  ++iter.position;
  if (pick >= iter.columns.size()) stop_index_out_of_bounds(pick, iter.columns.size());
  const Cell* column = iter.columns[pick].get();
  const auto through_take = [&]() -> std::optional<CellRef> {
    KernelResult<CellRef> taken = take_rows(column, iter.order);
    if (!taken) {
      iter.error = std::move(taken).error();
      return std::nullopt;
    }
    return std::move(taken).value();
  };
  const auto through_reader = [&](auto& reader, auto builder) -> std::optional<CellRef> {
    // An order that would overrun the limit goes through take_rows, whose readers end with the
    // call, so the kept reader does not grow. Otherwise the blocks read here stay loaded for the
    // next step.
    if (!order_fits_reader(reader, iter.order)) return through_take();
    const uint64_t lanes = column->lanes;
    return read_rows_into(reader, std::move(builder), iter.order, [lanes](uint64_t row) {
      check_take_index(row, lanes);
      return std::optional<uint64_t>(row);
    });
  };
  return std::visit(
      [&](auto& variant) -> std::optional<CellRef> {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, WindowColumnReader::IntReader>) {
          return through_reader(variant.reader, new_int_builder(variant.kind));
        } else if constexpr (std::is_same_v<T, WindowColumnReader::FloatReader>) {
          return through_reader(variant.reader, new_float_builder());
        } else if constexpr (std::is_same_v<T, WindowColumnReader::BoolReader>) {
          return through_reader(variant.reader, new_bool_builder());
        } else {
          // A column without a reader is taken afresh at each step.
          return through_take();
        }
      },
      entry.reader);
}

KernelResult<std::vector<CellRef>> take_rows_of_columns(std::span<const CellRef> columns,
                                                        std::span<const uint64_t> indices) {
  std::vector<CellRef> taken;
  taken.reserve(columns.size());
  for (const CellRef& column : columns) {
    KernelResult<CellRef> part = take_rows(column.get(), indices);
    // The first failure ends the loop, and the parts already taken are released with the vector.
    if (!part) return std::move(part).error();
    taken.push_back(std::move(part).value());
  }
  return taken;
}

CellRef encode_taken_str_chunk(std::span<const std::string_view> strings, BlockMask mask) {
  // Tried in order: an empty handle means that the encoding does not suit this chunk. Views come
  // last and take whatever the first two decline.
  CellRef cell = encode_str_constant(strings, mask);
  if (!cell) cell = encode_str_sym8_from_views(strings, mask);
  if (!cell) cell = encode_str_views(strings, mask);
  return cell;
}

CellRef take_rows_from_views(const StrViews& views, std::span<const uint64_t> indices) {
  // Every index is checked before the first chunk, because take_from_views indexes the views
  // directly.
  for (const uint64_t row : indices) check_take_index(row, views.rows());
  return take_from_views(views, indices, [](uint64_t row) { return std::optional<uint64_t>(row); });
}

KernelResult<CellRef> take_rows(const Cell* column, std::span<const uint64_t> indices) {
  const Kind kind = take_column_kind(column);
  // A Constant with a mask is not eligible, since its rows may differ in validity.
  const bool constant = column_encoding(column) == Encoding::Constant && cell_mask(column) == nullptr;
  if (kind == Kind::Table) return KernelError::type();
  // Checked even for a Constant, which reads no lane, so a bad index stops whatever the encoding
  // is. The paths below rely on this check.
  for (const uint64_t row : indices) check_take_index(row, column->lanes);
  if (constant) return constant_of_lanes(column, indices.size());
  // Wraps the free function in an object that can be passed as the extend argument of
  // take_through_reader.
  const auto extend_bools = [](BoolBuilder& builder, const uint8_t* values, size_t n, std::span<const uint8_t> validity) {
    extend_bool_builder(builder, values, n, validity);
  };
  const auto extend_floats = [](FloatBuilder& builder, const double* values, size_t n,
                                std::span<const uint8_t> validity) { extend_float_builder(builder, values, n, validity); };
  switch (kind) {
    case Kind::Bool: {
      BoolLeafReader reader = new_bool_leaf_reader(column);
      return take_through_reader(reader, new_bool_builder(), extend_bools, indices,
                                 is_dense(indices.size(), column->lanes), [&](uint64_t row) { return reader.read(row); });
    }
    case Kind::Int:
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time:
      return take_ints(column, kind, indices);
    case Kind::Float: {
      FloatLeafReader reader = new_float_leaf_reader(column);
      return take_through_reader(reader, new_float_builder(), extend_floats, indices,
                                 is_dense(indices.size(), column->lanes), [&](uint64_t row) { return reader.read(row); });
    }
    case Kind::Str:
      return take_strs(column, indices);
    case Kind::Table:
      break;
  }
  // A Table has already returned its Type error above, so leaving the switch means that this early
  // return no longer holds.
  stop_unreachable("a table is not a column");
}

}  // namespace tarvik
