// Codes of the text columns of resident tables, interned once for the queries that group by them.
// A file's text column arrives as codes into one dictionary, which a group-by keys by code; the same
// column held in memory arrives as strings, which are hashed and compared row by row in every query.
// A group-by over a resident table, and the join chain's group-by over a resident leaf, ask here for
// the codes of a text column they group by: the second query that asks interns the column, and the
// queries after it read codes, as from a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "alloc.h"
#include "blockpool.h"
#include "pipeline/step.h"
#include "pipeline/vector.h"

namespace tarvik {

// One resident column interned: code c stands for row c of the dictionary, and the column's row r
// holds the string of codes[r]. The column's blocks are known by address: a batch that carries one
// of them is read as its slice of the codes.
struct ResidentTextCodes {
  CellRef dictionary;  // Str, distinct entries in order of first appearance, no null
  BlockVector<uint32_t> codes;
  // (block address, first row), by address; the addresses are only compared, never read.
  BlockVector<std::pair<const Cell*, uint64_t>> blocks;
};

// Columns of more rows are not interned: the cache would keep a large column alive, and its codes.
inline constexpr uint64_t RESIDENT_TEXT_MAX_ROWS = uint64_t{1} << 24;
// Sampled rows per distinct string below which a column is not interned: a group-by over strings
// that hardly repeat gains little from codes.
inline constexpr uint64_t RESIDENT_TEXT_ROWS_PER_STRING = 2;
// Columns the cache keeps, interned or only seen.
inline constexpr uint64_t RESIDENT_TEXT_CACHE_ENTRIES = 4;
// The codes and dictionary of an interned column are held outside the memory budget: a column
// whose codes and distinct strings would take more than this part of it stays strings.
inline constexpr uint64_t RESIDENT_TEXT_BUDGET_SHARE = 16;

// The codes of `column`, a Str column of a resident table, when an earlier query asked for them and
// they are worth having; nothing on the first request, for a column with a null, one of more than
// RESIDENT_TEXT_MAX_ROWS rows, one whose first block holds mostly strings a view holds inline, one
// whose strings repeat too little, or one whose codes and strings would pass a
// 1/RESIDENT_TEXT_BUDGET_SHARE part of the memory budget. An interned column is held by
// the cache until the cache alone holds it.
std::shared_ptr<const ResidentTextCodes> resident_text_codes(const Cell* column);

// The codes of `column` when an earlier query interned it; nothing otherwise. Unlike
// resident_text_codes it never interns, nor counts as a request.
std::shared_ptr<const ResidentTextCodes> interned_text_codes(const Cell* column);

// The block `block` of the interned column as its codes over the dictionary; nothing for a cell that
// is not one of the column's blocks.
std::optional<Vector> resident_block_codes(const ResidentTextCodes& codes, const Cell* block);

// An interned column and the position of the batch column whose blocks it may hold.
using ResidentColumnCodes = std::pair<uint64_t, std::shared_ptr<const ResidentTextCodes>>;

// Reads each listed batch column that holds a block of its interned column as the block's codes;
// a column that holds anything else stays as it is.
void read_resident_codes(std::span<const ResidentColumnCodes> columns, Batch& batch);

}  // namespace tarvik
