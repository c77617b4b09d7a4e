// Columns as plain arrays: any vector of one lane type (a vector-level Constant or Sequence, one
// leaf cell, or a Directory of leaves) flattened into one value and one validity byte per row,
// whatever the encodings inside; a one-row column broadcast over n rows as blocks; columns rebuilt
// into full blocks; and the string-prefix range of a Str cell. Kernels, sinks, writers and the
// column interface call these when they want values rather than encoded cells.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "alloc.h"
#include "blockpool.h"
#include "blocks.h"

namespace tarvik {

// One value and one validity byte (1 valid, 0 null) per row. A null row's value is whatever the
// leaf visitor yields for it; only the validity byte tells a null.
template <class Value>
struct FlatColumn {
  BlockVector<Value> values;
  BlockVector<uint8_t> validity;
};
using FlatInts = FlatColumn<int64_t>;      // Int, Date, Timestamp, Time
using FlatFloats = FlatColumn<double>;     // bits as stored
using FlatBools = FlatColumn<uint8_t>;     // 0 or 1
using FlatStrs = FlatColumn<BlockString>;  // each string owned

// The vector is only read. A vector of another lane type stops in its leaf visitor.
FlatInts flatten_vector_ints(const Cell* vector);
FlatFloats flatten_vector_floats(const Cell* vector);
FlatBools flatten_vector_bools(const Cell* vector);
FlatStrs flatten_vector_strs(const Cell* vector);
// How many Str columns were flattened in this process: kernels that promise to read a column where
// it lies are tested against it.
uint64_t flatten_vector_strs_calls() noexcept;

// The blocks of a column of n rows, where a column of exactly one row stands for n copies of it
// (the scalar operand of a two-column kernel): null blocks when the row is null, else constant
// blocks of at most BLOCK_LANES rows. Str constant blocks refer to the column's own one-row cell
// (its only child when it is a Directory), which the string readers decode by its encoding; the
// blocks borrow it, so the caller keeps the column while it reads them. Any other lane count stops.
void split_vector_blocks_broadcast(const Cell* column, uint64_t n, BlockPieces& blocks);
// A one-row column as pieces over exactly the rows of each of `shape`'s pieces (the other operand's
// blocks), its value or null in each.
void split_vector_blocks_broadcast_at(const Cell* column, const BlockPieces& shape, BlockPieces& blocks);
// The row count of a two-column kernel's result: the operands' common length, or the other one's
// when one has exactly 1 row (broadcast); none otherwise (a Shape error).
std::optional<uint64_t> broadcast_length(uint64_t left, uint64_t right) noexcept;

// The blocks of two operands over n rows, paired by index. A 1-row operand against a longer one is
// cut at the other's block lengths, so that the pairs line up whatever that side's blocks; two
// operands of n rows are cut each on its own (their boundaries agree once the caller aligned them).
void split_block_pairs(const Cell* left, const Cell* right, uint64_t n, BlockPieces& left_blocks,
                       BlockPieces& right_blocks);

// One new vector of `kind` holding the rows of the vectors one after the other, encoded afresh in
// blocks of BLOCK_LANES (the last one shorter); a column that is one value or one integer
// progression comes back as a single Constant or Sequence cell.
CellRef rechunk_vector(Kind kind, std::span<const Cell* const> vectors);

// The smallest and largest 8-byte string word of a Str cell, when its encoding tells them without
// decoding: a short Constant's word, the statistics of a Sym8 or Sym8For cell or of a Dict's such
// child. None otherwise, and for every other kind.
std::optional<std::pair<uint64_t, uint64_t>> get_str_prefix_range(const Cell* cell);

// The mask of up to BLOCK_LANES validity bytes (non-zero valid), or none when every byte is
// valid: the inverse of expand_mask_bits for encoders that take masks.
std::optional<std::array<uint8_t, MASK_BYTES>> valid_bytes_to_mask(std::span<const uint8_t> validity);

}  // namespace tarvik
