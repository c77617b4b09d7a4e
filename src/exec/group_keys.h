// Key columns of the partitioned group-by: the partial-group key hash that every worker's groups
// carry to the merge (hash_key_columns over key column cells of any encoding, hash_reader_rows over
// flattened readers; both give the same hash for the same key values), the key column readers that
// flatten one block's key column for hashing and comparing by row number, and the key column
// accumulators into which the key of each new group is copied and which are encoded into a column
// at the end.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "alloc.h"
#include "blockpool.h"
#include "exec/keys.h"
#include "strviews.h"
#include "sym8_lane.h"

namespace tarvik {

// --- Partial-group key hash ----------------------------------------------------------------------
//
// The words of one row, key column by key column: a null gives the word 0; a value gives the word
// 1, then the integer, the float's bit pattern, the Bool byte, or the string's bytes as
// little-endian words of 8 (the last zero-padded; no end word). Mixed from 0 with key_hash_step and
// finished with key_hash_finish. No key column, or only nulls, hash to 0 before the finish.

// One finished hash per row of the key columns (each holding `rows` rows); only reads them.
BlockVector<uint64_t> hash_key_columns(std::span<const CellRef> columns, uint64_t rows);

// The unpacking loop fused with fold_sym8_key_hash: lane k of a Sym8For block with packed offsets
// (widths 1 to 64) is folded as base + offset k.
using Sym8KeyHashStep = Sym8LaneStep<Sym8KeyHashState, &fold_sym8_key_hash>;
void unpack_bits_into_sym8_key_hash(std::span<const uint8_t> packed, uint32_t width, uint64_t count,
                                    Sym8KeyHashStep& step);

// --- Key rows ------------------------------------------------------------------------------------

// The rows of one key column as plain values, one variant per lane type (Int also for Date,
// Timestamp and Time), with one validity byte per row (1 valid, 0 null; a null's value means
// nothing). A Str row is its 16-byte view.
struct KeyRows {
  enum class Tag : uint8_t { Int = 0, Float = 1, Bool = 2, Str = 3 };
  std::variant<BlockVector<int64_t>, BlockVector<double>, BlockVector<uint8_t>, BlockVector<StrView>> values;
  BlockVector<uint8_t> validity;

  Tag tag() const noexcept { return static_cast<Tag>(values.index()); }
  uint64_t rows() const noexcept { return validity.size(); }
};

// Whether row `a` of one and row `b` of the other hold the same key: equal validity, and for two
// values equal words (floats by bit pattern), bytes, or string lengths and bytes. Different
// variants stop ("key column kind is fixed across blocks").
bool same_key_row(const KeyRows& left, uint64_t a, const KeyRows& right, uint64_t b);

// One key column flattened; a Str reader keeps what its long views point into.
struct KeyColumnReader {
  KeyRows rows;
  BlockVector<StrKeep> keep;
};

// One reader per key column cell, in order; the cells are only read.
BlockVector<KeyColumnReader> build_key_readers(std::span<const CellRef> columns);

// One finished partial-group key hash per row of the readers, equal to hash_key_columns over the
// columns they were built from.
BlockVector<uint64_t> hash_reader_rows(std::span<const KeyColumnReader> readers, uint64_t rows);

// A key column under construction. A Str accumulator copies views only: whoever pushes keeps the
// readers' buffers alive until finish_key_column has run.
struct KeyColumnAccumulator {
  KeyRows rows;
  Kind kind;  // of the finished column
};

// An empty accumulator for a key column of the kind byte (Bool, Int, Float, Str, Table, Date,
// Timestamp, Time); any other byte stops ("valid kind").
KeyColumnAccumulator new_key_accumulator(uint8_t kind);
// Appends the reader's row (value and validity).
void push_key_row(KeyColumnAccumulator& accumulator, const KeyColumnReader& reader, uint64_t row);
// The rows as one column of the accumulator's kind: blocks of BLOCK_LANES rows, each the first of
// Constant, Sequence (Int), Plain / BoolBits / Sym8 / Views that applies, a validity mask only on
// blocks holding a null.
CellRef finish_key_column(KeyColumnAccumulator&& accumulator);

}  // namespace tarvik
