/*
 * Turns one block of a key column into a 64-bit word and a validity byte per lane.
 * decode_key_words empties both output lists, fills constant and sequence pieces itself and sends
 * stored cells on by kind and encoding: Str, Delta and Rle cells have decoders that write words
 * directly, while the rest pass through a leaf visitor into typed scratch lanes that are then
 * widened. Each path must fill both lists, since they are shared with the previous block's decode.
 * A null lane may hold any word, so readers have to consult the validity byte.
 */
#include "exec/join/key_words.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "bitpack.h"
#include "decode.h"
#include "decode_words.h"
#include "error.h"
#include "mask.h"
#include "strleaf.h"

namespace tarvik {
namespace {

// Stops of strings that view_key_blocks would have refused: a Str cell and a Str constant piece.
constexpr std::string_view STOP_CELL_NOT_VETTED = "key_runs vetted";
constexpr std::string_view STOP_PIECE_NOT_VETTED = "vetted";
// Rle runs that spill past the block or leave some of its lanes uncovered come only from a
// damaged cell.
constexpr std::string_view ASSERT_RUNS_WITHIN_BLOCK = "rle_end <= lanes";

// The Rle layout: a 32-bit run count in an 8-byte header, then (value, length) pairs.
constexpr uint64_t RLE_HEADER_BYTES = 8;
constexpr uint64_t RLE_RUN_BYTES = 16;

// Every lane present.
void fill_present(KeyWords& scratch, uint64_t n) { scratch.valid.assign(n, 1); }

// The validity of a leaf whose visitor reported `has_nulls` and filled scratch.mask.
void fill_valid_from_mask(KeyWords& scratch, bool has_nulls, uint64_t n) {
  // The mask list is read only when the visitor reported nulls; otherwise its contents do not
  // matter.
  if (has_nulls) {
    extend_mask_bytes(scratch.valid, scratch.mask, 0, n);
  } else {
    fill_present(scratch, n);
  }
}

// The validity of a stored cell: its mask trailer when it has one, else every lane present.
void fill_valid_from_cell(KeyWords& scratch, const Cell* cell, uint64_t n) {
  if (const uint8_t* mask = cell_mask(cell)) {
    extend_mask_bytes(scratch.valid, {mask, MASK_BYTES}, 0, n);
  } else {
    fill_present(scratch, n);
  }
}

// words[i] = base + lanes[i], each lane zero-extended, the sum wrapping.
template <class Lane>
void widen_lanes(const BlockVector<Lane>& lanes, uint64_t base, uint64_t n, BlockVector<uint64_t>& words) {
  // The loop below reads through a raw pointer, so this check is what keeps it inside the
  // visitor's lanes.
  if (lanes.size() < n) stop_slice_end(n, lanes.size());
  words.resize(n);
  uint64_t* out = words.data();
  const Lane* in = lanes.data();
  // Unsigned wrapping gives the right two's-complement word for a negative base: base -5 and lane
  // 7 give 2.
  for (uint64_t lane = 0; lane < n; ++lane) out[lane] = base + static_cast<uint64_t>(in[lane]);
}

void decode_str_cell(KeyWords& scratch, const Cell* cell) {
  // The count is the cell's own and not the caller's; for_each_key_block compares the list sizes
  // with its range before it hands out lanes.
  const uint64_t n = cell->lanes;
  switch (encoding_from_byte(static_cast<uint8_t>(cell->encoding))) {
    case Encoding::Sym8: {
      const uint8_t* payload = payload_span_checked(cell, 8 * n);
      scratch.words.resize(n);
      // An empty list may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (n != 0) std::memcpy(scratch.words.data(), payload, 8 * n);
      break;
    }
    case Encoding::Sym8For: {
      const Sym8ForFrame frame = read_sym8for_frame(cell);
      // At width 0 no lane differs from the base, so there are no packed bits to read.
      if (frame.width == 0) {
        scratch.words.assign(n, frame.base);
      } else {
        WordUnpackState state{scratch.words, 0, frame.base};
        unpack_bits_into_words(frame.packed, frame.width, n, state);
      }
      break;
    }
    case Encoding::Constant: {
      const std::optional<uint64_t> word = constant_key_word(cell);
      if (!word) stop(std::string(STOP_CELL_NOT_VETTED));
      scratch.words.assign(n, *word);
      break;
    }
    default:
      stop(std::string(STOP_CELL_NOT_VETTED));
  }
  fill_valid_from_cell(scratch, cell, n);
}

// A piece of a long Str Constant column: the column's constant, or every lane null when it is.
void decode_str_constant_piece(KeyWords& scratch, const Cell* column, uint64_t n) {
  // view_key_blocks accepts a null constant whose string has no word, so this test must precede
  // the lookup that would stop on it. The cell is the whole column's, hence n, the piece's lane
  // count, sizes the lists.
  if (constant_is_null(column)) {
    scratch.words.assign(n, 0);
    scratch.valid.assign(n, 0);
    return;
  }
  const std::optional<uint64_t> word = constant_key_word(column);
  if (!word) stop(std::string(STOP_PIECE_NOT_VETTED));
  scratch.words.assign(n, *word);
  fill_present(scratch, n);
}

void decode_delta_cell(KeyWords& scratch, const Cell* cell) {
  const uint64_t n = cell->lanes;
  const uint8_t* header = payload_span_checked(cell, DELTA_HEADER_BYTES);
  // The header holds the first value at byte 0, the minimum step at byte 8 and the bit width at
  // byte 16; the packed deltas follow it.
  const uint64_t first = load_field<uint64_t>(header);
  const uint64_t min_step = load_field<uint64_t>(header + 8);
  const uint32_t width = header[16];
  const std::span<const uint8_t> packed(header + DELTA_HEADER_BYTES,
                                        static_cast<size_t>(own_payload_len(cell) - DELTA_HEADER_BYTES));
  scratch.words.reserve(n);
  // The first value is stored outright, so 5 lanes need 4 deltas. Without the guard, n - 1 would
  // wrap to 2^64 - 1 for an empty cell.
  if (n != 0) {
    scratch.words.push_back(first);
    DeltaKeyState state{first, min_step, scratch.words};
    unpack_delta_key_words(packed, width, n - 1, state);
  }
  // The Delta encoder never builds a cell with nulls.
  fill_present(scratch, n);
}

void decode_rle_cell(KeyWords& scratch, const Cell* cell, uint64_t n) {
  const uint64_t own = own_payload_len(cell);
  const uint32_t runs = load_field<uint32_t>(payload_span_checked(cell, sizeof(uint32_t)));
  // Computed in 64 bits because the run count comes from the cell and a large one would wrap 32
  // bits. Three runs end at byte 8 + 16 * 3 = 56, which must lie within the payload.
  const uint64_t runs_end = RLE_HEADER_BYTES + RLE_RUN_BYTES * uint64_t{runs};
  if (runs_end > own) stop_slice_end(runs_end, own);
  const uint8_t* run = cell->payload + RLE_HEADER_BYTES;
  uint64_t end = 0;
  for (uint32_t index = 0; index < runs; ++index, run += RLE_RUN_BYTES) {
    const uint64_t value = load_field<uint64_t>(run);
    const uint64_t length = load_field<uint64_t>(run + 8);
    // Comparing with the lanes left, not adding first, keeps a huge length from wrapping past the
    // check. With n 10 and end 6, a length of 5 exceeds the 4 left and stops.
    if (length > n - end) stop_assert(ASSERT_RUNS_WITHIN_BLOCK);
    end += length;
    // Growing the list writes the value only into the new lanes. This needs the list to start
    // empty, as decode_key_words leaves it.
    scratch.words.resize(end, value);
  }
  // The loop rules out too many lanes; this rules out too few.
  if (end != n) stop_assert_eq(end, n);
  fill_valid_from_cell(scratch, cell, n);
}

// Plain, Constant, Sequence, For and Dict integer cells, Bool and Float cells, and every piece the
// leaf visitors read for the column's kind.
void decode_through_leaf_visitor(KeyWords& scratch, Kind kind, const KeyBlockView& block, uint64_t n) {
  const Leaf leaf = leaf_of(block);
  switch (kind) {
    case Kind::Bool: {
      const bool has_nulls = leaf_into_bool(leaf, n, scratch.bools, scratch.mask);
      widen_lanes(scratch.bools, 0, n, scratch.words);
      return fill_valid_from_mask(scratch, has_nulls, n);
    }
    case Kind::Float: {
      const bool has_nulls = leaf_into_float(leaf, n, scratch.floats, scratch.mask);
      if (scratch.floats.size() < n) stop_slice_end(n, scratch.floats.size());
      scratch.words.resize(n);
      for (uint64_t lane = 0; lane < n; ++lane) scratch.words[lane] = std::bit_cast<uint64_t>(scratch.floats[lane]);
      return fill_valid_from_mask(scratch, has_nulls, n);
    }
    default: {
      const NarrowResult narrow = leaf_into_int_narrow(leaf, n, scratch.narrow, scratch.mask);
      const auto base = static_cast<uint64_t>(scratch.narrow.base);
      // The visitor picks one lane width for the block and takes out a common base, which widening
      // adds back: base 1000 with 8-bit lanes 0 and 5 gives 1000 and 1005.
      switch (narrow.width) {
        case NarrowWidth::Lanes8: widen_lanes(scratch.narrow.lanes8, base, n, scratch.words); break;
        case NarrowWidth::Lanes16: widen_lanes(scratch.narrow.lanes16, base, n, scratch.words); break;
        case NarrowWidth::Lanes32: widen_lanes(scratch.narrow.lanes32, base, n, scratch.words); break;
        case NarrowWidth::Lanes64: widen_lanes(scratch.narrow.lanes64, base, n, scratch.words); break;
      }
      return fill_valid_from_mask(scratch, narrow.has_nulls, n);
    }
  }
}

void decode_stored_cell(KeyWords& scratch, Kind kind, const KeyBlockView& block, uint64_t n) {
  const Cell* cell = block.cell();
  if (kind == Kind::Str) return decode_str_cell(scratch, cell);
  switch (encoding_from_byte(static_cast<uint8_t>(cell->encoding))) {
    case Encoding::Delta: return decode_delta_cell(scratch, cell);
    case Encoding::Rle: return decode_rle_cell(scratch, cell, n);
    default: return decode_through_leaf_visitor(scratch, kind, block, n);
  }
}

}  // namespace

void decode_key_words(KeyWords& scratch, Kind kind, const KeyBlockView& block, uint64_t n) {
  // Several decoders append to these lists or grow them, so leftovers from the last block would
  // shift every lane.
  scratch.words.clear();
  scratch.valid.clear();
  switch (block.tag) {
    case BlockTag::IntConstant:
    case BlockTag::FloatConstant:
      // The value word holds the constant's bits for both.
      scratch.words.assign(n, block.value);
      return fill_present(scratch, n);
    case BlockTag::BoolConstant:
      // Any nonzero byte becomes 1, so that equal booleans have equal words.
      scratch.words.assign(n, block.bool_value != 0 ? 1 : 0);
      return fill_present(scratch, n);
    case BlockTag::SequencePiece: {
      scratch.words.resize(n);
      const uint64_t step = static_cast<uint64_t>(block.step);
      // A negative step works through wrapping: value 10 and step -3 give 10, 7, 4.
      for (uint64_t lane = 0; lane < n; ++lane) scratch.words[lane] = block.value + lane * step;
      return fill_present(scratch, n);
    }
    case BlockTag::Null:
      scratch.words.assign(n, 0);
      scratch.valid.assign(n, 0);
      return;
    case BlockTag::StrConstant:
      if (kind == Kind::Str) return decode_str_constant_piece(scratch, block.cell(), n);
      return decode_through_leaf_visitor(scratch, kind, block, n);
    case BlockTag::Cell:
      return decode_stored_cell(scratch, kind, block, n);
  }
  stop_unreachable("block tags are 0..=6");
}

std::optional<uint64_t> constant_key_word(const Cell* cell) { return pack_short_str(constant_str_bytes(cell)); }

bool constant_is_null(const Cell* cell) {
  const uint8_t* mask = cell_mask(cell);
  // One value fills the whole column, so lane 0 answers for every lane; a cell without a mask is
  // not null.
  return mask != nullptr && !is_valid({mask, MASK_BYTES}, 0);
}

void extend_mask_bytes(BlockVector<uint8_t>& out, std::span<const uint8_t> mask, uint64_t first_lane,
                       uint64_t end_lane) {
  // Returning here also keeps end_lane - 1 from wrapping when end_lane is 0.
  if (end_lane <= first_lane) return;
  const uint64_t last_byte = (end_lane - 1) / 8;
  if (last_byte >= mask.size()) stop_index_out_of_bounds(last_byte, mask.size());
  if (first_lane == 0) return expand_mask_bits(mask, static_cast<size_t>(end_lane), out);
  // Bits are read from the lowest up: lane 10 is bit 2 of byte 1.
  for (uint64_t lane = first_lane; lane < end_lane; ++lane) out.push_back((mask[lane / 8] >> (lane % 8)) & 1);
}

void unpack_delta_key_words(std::span<const uint8_t> packed, uint32_t width, uint64_t count, DeltaKeyState& state) {
  unpack_bits_batched(packed, width, static_cast<size_t>(count), [&state](std::span<const uint64_t> deltas) {
    // Staged in locals so that the stores into the word list cannot alias the running value.
    uint64_t staged[bitpack_detail::CHUNK_VALUES];
    uint64_t running = state.running;
    const uint64_t min_step = state.min_step;
    for (size_t k = 0; k < deltas.size(); ++k) {
      // From running 100 with min_step 2, deltas 0 and 3 give 102 and 107. A negative minimum step
      // wraps to the right word.
      running += min_step + deltas[k];
      staged[k] = running;
    }
    // The callback can run once per batch, so the next batch must find the last word here.
    state.running = running;
    state.words.insert(state.words.end(), staged, staged + deltas.size());
  });
}

}  // namespace tarvik
