// The in-place mutations of a frame that add or replace rows: append adds the rows of another
// table of the same schema at the end, upsert merges a batch by key through a key index the frame
// keeps between calls. Both build a complete new table and swap it in only once it exists, sharing
// every untouched block with the old one. The DataFrame methods append and upsert call these.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc.h"
#include "error.h"
#include "frame.h"
#include "keyed_hash.h"

namespace tarvik {

// Row numbers are held in 32 bits, so neither a frame nor a batch may hold more rows than this.
inline constexpr uint64_t MAX_UPSERT_ROWS = UINT32_MAX;

// The frame rows that hold one key, ascending. Most keys are held by one row, which needs no list.
struct UpsertKeyRows {
  uint32_t first = 0;
  std::vector<uint32_t> more;
};

// A frame's index from key bytes to the rows that hold them. Rows 0 to rows_indexed - 1 are in it,
// each in exactly one UpsertKeyRows.
struct UpsertIndex {
  std::vector<std::string> on;  // the key columns it was built for, in order
  std::unordered_map<std::string, UpsertKeyRows, KeyedHash, std::equal_to<>> map;
  uint64_t rows_indexed = 0;
};

// A new empty index for `on`, with fresh hash keys.
UpsertIndexPtr make_upsert_index(std::vector<std::string> on);

// Shape when the names differ in number, text or order (checked first), else Type at the first
// position whose kinds differ.
Result<void> check_same_schema(const Cell* a, const Cell* b);

// Adds the rows of `other` (borrowed; same schema) at the end of the frame. The leading full
// blocks of each column are shared, the rest and the rows of `other` are re-encoded into full
// blocks. The upsert slot is left as it is.
Result<void> append(Frame& frame, const Cell* other);

// Replaces, in place, every frame row whose key (the values of the `on` columns) occurs in
// `other` with that batch row (the last one holding the key), and appends the batch rows of new
// keys in their order. `other` is borrowed and must outlive the call (it may be the frame's own
// table). Frames and batches of more than MAX_UPSERT_ROWS rows are refused with Shape.
Result<void> upsert(Frame& frame, const Cell* other, const std::vector<std::string>& on);

// Gives every column that `values` (a table of the frame's row count, else Shape) holds under its
// name the values' rows where the mask byte (one per row, else Shape) is 1, and swaps the new table
// in. A value column of another kind than its column is Type. Only leaves holding a masked row are
// rebuilt; the other leaves and the columns `values` lacks are shared.
Result<void> update_masked_rows(Frame& frame, std::span<const uint8_t> mask, const Cell* values);

// Brings the index up to the table's row count by indexing the rows it does not hold yet.
Result<void> extend_upsert_index(UpsertIndex& index, const Cell* table);

// The key bytes of rows first_row .. rows - 1: per `on` column, 0x00 for a null, else 0x01 and the
// value (Bool one byte; the integer kinds and Float the 8 little-endian bytes of the value or of
// the float's bits; Str a 32-bit little-endian byte length and the bytes). A missing or Table
// column is Type, and so is a null while `reject_nulls` is set.
Result<std::vector<std::string>> encode_upsert_keys(const Cell* table, const std::vector<std::string>& on,
                                                    uint64_t first_row, bool reject_nulls);

// (name, column) pairs position by position, as many as the shorter list holds.
std::vector<std::pair<std::string, CellRef>> pair_names_with_columns(std::vector<std::string> names,
                                                                    std::vector<CellRef> columns);

}  // namespace tarvik
