// The word-key form of one join side and the output slots of a join. The in-memory join driver
// and the two-key build of the join-probe sink key a side by one 64-bit word per key column and
// row (the words of key_words.h), pair up the key kinds of the two sides, and turn the join's
// output-column list into the slots the partitioned probe gathers from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"

namespace tarvik {

// The key words of one join side: one list per key column, in key order, each with one word per
// row; and one validity byte per row, 1 when every key column is present in that row. The word of
// a row that is not valid means nothing.
struct WordKeys {
  BlockVector<BlockVector<uint64_t>> words;
  BlockVector<uint8_t> valid;
};

// The word keys of the key columns (`key_indices` are positions in `columns`, in key order), or
// none when a key column cannot take the word form: a Table column, a Str column with a block
// other than a Sym8, a Sym8For or a Constant of a string of at most 8 bytes without a zero byte,
// or an integer-laned column without a key view. An index past the columns stops.
std::optional<WordKeys> encode_join_keys(std::span<const CellRef> columns, std::span<const size_t> key_indices);

// True when, at some position below the shorter key list, the left and right key columns differ
// in kind. Indices past their column lists and kind bytes that are no kind stop.
bool key_kinds_differ(std::span<const CellRef> left_columns, std::span<const size_t> left_key_indices,
                      std::span<const CellRef> right_columns, std::span<const size_t> right_key_indices);

// One output column of a join as the driver lists it: side 0 a left column, side 1 a right one.
// The column is borrowed from its table.
struct JoinOutputColumn {
  uint8_t side;
  Cell* column;
};

// The output slot of one output column: a reference of its own to the column and its side. The
// partitioned probe keeps the gathering state of each slot beside it.
struct JoinOutputSlot {
  CellRef column;
  bool from_right;
};

// A cursor over an output-column list.
struct JoinKeyIter {
  std::span<const JoinOutputColumn> columns;
  size_t position = 0;
};

// The slot of the next output column, or none at the end of the list. A Table column puts the
// Type error into `error` and ends the walk; a kind byte that is no kind stops.
std::optional<JoinOutputSlot> advance_join_key_iter(JoinKeyIter& iter, std::optional<KernelError>& error);

// The slots of every output column in list order, or the Type error of a Table column among them.
KernelResult<BlockVector<JoinOutputSlot>> collect_join_output_slots(std::span<const JoinOutputColumn> columns);

}  // namespace tarvik
