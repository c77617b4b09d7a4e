// Encoders of Str blocks that are not constant: one 8-byte string word per lane (Sym8), those
// words as packed offsets from their minimum (Sym8For), 16-byte views with a long-string area
// (Views), and codes into a dictionary, per block (Dict) or shared by a column (GlobalDict).
// Column builders, the quick block encoders, the storage re-encoder and the Parquet reader call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "alloc.h"
#include "block_list.h"
#include "blockpool.h"
#include "encode.h"

namespace tarvik {

struct StrView;
struct StrViewBlockFacts;

// Strings are borrowed as (pointer, length) pairs; none of them is kept after the call.

// --- Word and view encoders ---------------------------------------------------------------------

// A Sym8 cell, or empty when a valid string has no word (longer than 8 bytes or holding a zero
// byte). Null lanes hold the smallest valid word. At most BLOCK_LANES lanes.
CellRef encode_str_sym8_from_views(std::span<const std::string_view> lanes, BlockMask mask);
// A Sym8 cell of ready words (1 to BLOCK_LANES).
CellRef encode_str_sym8(std::span<const uint64_t> words, BlockMask mask);
// A Sym8 cell of n lanes (1 to BLOCK_LANES) without a mask, for a producer that writes the words
// of a block straight into its payload; finish_sym8_lanes_cell then makes the block.
CellRef new_sym8_lanes_cell(uint64_t n);
// The cell encode_str_sym8 makes of the words written into `cell` (from new_sym8_lanes_cell) under
// `mask`: `cell` itself, given its statistics, unless the block has a null.
CellRef finish_sym8_lanes_cell(CellRef cell, BlockMask mask);
// The two as the encoder of a gather that writes each block's words into its cell.
struct Sym8LanesInCells {
  static CellRef start(uint64_t n) { return new_sym8_lanes_cell(n); }
  static CellRef finish(CellRef cell, BlockMask mask) { return finish_sym8_lanes_cell(std::move(cell), mask); }
};
// A Sym8For cell of ready words (1 to BLOCK_LANES), or empty when no lane is valid or the range
// of the valid words needs 64 bits.
CellRef encode_str_sym8_for(std::span<const uint64_t> words, BlockMask mask);
// A Views cell: always applies. At most BLOCK_LANES lanes, each shorter than 4 GiB.
CellRef encode_str_views(std::span<const std::string_view> lanes, BlockMask mask);
// The cell encode_str_block makes of the strings of in-memory views (1 to BLOCK_LANES; a long view
// whose address is null is the empty string). A block that no Constant or Sym8 cell can hold (some
// valid string is longer than a word and not every valid string is the same) is written as Views
// straight from the views: inline views are copied whole and only long strings' bytes are read.
CellRef encode_str_block_of_views(std::span<const StrView> lanes, BlockMask mask);
// The same cell from views that StrViewBlockFacts::take gave, lane by lane in order, with the
// facts it gathered over them; a block whose strings are all inline is copied in one piece.
CellRef encode_str_block_of_taken_views(std::span<const StrView> lanes, BlockMask mask,
                                        const StrViewBlockFacts& facts);
// A Views cell of `lanes` lanes and room for their views alone, made to be written lane by lane
// with the views StrViewBlockFacts::take gives, before the block's encoding is known.
CellRef new_taken_views_cell(uint64_t lanes);
// The cell of a block written into `cell` (made by new_taken_views_cell) with the facts gathered
// over it: `cell` itself when the block stays Views, has no nulls and no long string, else the cell
// encode_str_block_of_taken_views makes of its views.
CellRef finish_taken_views_cell(CellRef cell, BlockMask mask, const StrViewBlockFacts& facts);

// Sets the minimum and maximum valid word (HAS_STATS) and SORTED when the valid words never
// decrease, on a cell the caller holds alone. No lane or no valid lane: nothing changes.
void set_sym8_stats(Cell* cell, std::span<const uint64_t> words, BlockMask mask);

// --- Dictionary encoders ------------------------------------------------------------------------

// The 64-bit string hash of dictionary values, shared by the block dictionary encoder and the
// dictionaries of native column files. Its values are part of no stored format but are fixed.
uint64_t dict_str_hash(std::string_view text);

// A Dict cell over the given distinct values (1 to 256) with one code byte per lane (1 to
// BLOCK_LANES). Every code of a valid lane must be below the number of distinct values.
CellRef encode_str_dict(std::span<const std::string_view> distinct, std::span<const uint8_t> codes, BlockMask mask);

// A Dict cell over the block's own distinct values in first-occurrence order (codes of 1 byte, or
// 2 beyond 256 values), or empty unless dictionary plus codes are strictly smaller than the valid
// strings' bytes. 1 to BLOCK_LANES lanes.
CellRef encode_str_dict_hashed(std::span<const std::string_view> lanes, BlockMask mask);

// Bytes per GlobalDict code for a dictionary of `entries` values: 1, 2 or 4.
uint8_t global_dict_code_width_for(uint64_t entries);

// A GlobalDict cell of the codes cut to the width the dictionary size gives, without its
// dictionary (the holder attaches it). A given mask is attached as it is, even when every lane is
// valid. 1 to BLOCK_LANES codes.
CellRef encode_str_global_dict(std::span<const uint32_t> codes, BlockMask mask, uint64_t dictionary_entries);

// Flushes the pending one-byte codes of a column read from dictionary pages into one Dict cell
// over `dictionary` (a new reference is taken; at most 256 entries), appended to `list`. The
// pending mask is used only while `recording_validity` is set. Resets the pending state; does
// nothing when no code is pending.
void encode_str_dict_codes(Cell* dictionary, BlockVector<uint8_t>& pending_codes, std::span<uint8_t> pending_mask,
                           bool& recording_validity, BlockList& list);

}  // namespace tarvik
