// Reordering whole columns by a permutation, the sort's column kernel. One column: large Bool and
// 8-byte-laned columns are decoded once and scattered in windows of at least 512 KiB. A table's
// columns: those columns are decoded once into their narrowest lanes and gathered in slices of
// output rows on the pool. Every other column goes through take_rows, which keeps dictionaries and
// string views.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "alloc.h"
#include "blockpool.h"
#include "error.h"

namespace tarvik {

// Output row i is input row order[i]; input row j becomes output row ranks[j]. Both are shared
// between the columns of one sort.
using RowOrder = std::shared_ptr<const BlockVector<uint64_t>>;
using RowRanks = std::shared_ptr<const BlockVector<uint32_t>>;

// Below this many bytes of values a column goes through take_rows.
inline constexpr uint64_t PERMUTE_SCATTER_MIN_BYTES = 1'048'576;
// Most partitions of one scatter; the window grows past 512 KiB rather than exceed it.
inline constexpr uint64_t PERMUTE_MAX_PARTITIONS = 256;

// How permute_column moves a column of n rows.
struct PermuteRoute {
  bool scatter = false;     // false: take_rows
  uint32_t shift = 0;       // windows of 2^shift values
  uint64_t partitions = 0;  // 1: one pass over a full-length buffer
};

// The route for a column of `kind` (a valid kind byte) and n rows whose order and ranks both have
// n entries; `distinct_codes` is the sort's count of distinct packed sort codes, when it has one.
PermuteRoute permute_route(Kind kind, uint64_t n, std::optional<uint64_t> distinct_codes);

// The column reordered by `order` (with `ranks` its inverse). Takes over the three references and
// releases them on every path. A row id or rank past the column stops; Type for a Table column.
KernelResult<CellRef> permute_column(std::optional<uint64_t> distinct_codes, CellRef column, RowOrder order,
                                     RowRanks ranks);

// Every column in `order`, as permute_column gives it when the order covers its rows, else as
// take_rows does: the output rows cut into slices of whole blocks, and each pair of a column and a
// slice one task on up to min(workers, cores) pool workers (the columns the scatter route would
// take are decoded once, one column at a time on every worker, into the narrowest lanes that hold
// their range, and text columns of a slice of rows or more once into codes, words or views: block
// dictionaries merged on every worker, stored view blocks read where they lie, the other shapes one
// task per column; all are then gathered). A row id past a column stops; the
// first error in column order wins. The result does not depend on the worker count.
KernelResult<BlockVector<CellRef>> permute_columns(std::span<const CellRef> columns, const RowOrder& order,
                                                   uint64_t workers);
// The same over an order the caller keeps alive until the call returns.
KernelResult<BlockVector<CellRef>> permute_columns(std::span<const CellRef> columns, std::span<const uint64_t> order,
                                                   uint64_t workers);

// Rows `order` of `column` (any length, repeats allowed), as take_rows gives them, but a text column
// of Views blocks is read where its blocks lie, without the views of every row take_rows would
// build first: a caller gathering a long column in many slices pays per slice only for its rows.
KernelResult<CellRef> take_rows_in_place(const Cell* column, std::span<const uint64_t> order);

}  // namespace tarvik
