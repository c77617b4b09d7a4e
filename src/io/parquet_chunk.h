// The rows of one Parquet column chunk on their way into an in-flight vector: every row of pages
// already read (decode_chunk_values), or only requested rows, read from just the pages that hold
// them (decode_chunk_rows), and the selected-row gather that reads single numeric values out of
// PLAIN and dictionary-coded pages without decoding them whole (gather_numeric_rows). Text stays
// as string views, and a text chunk coded through its dictionary from end to end stays as codes.
// Called by the lazy Parquet columns of the pipeline source, on the thread that asked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "blockpool.h"
#include "error.h"
#include "io/parquet_meta.h"
#include "io/parquet_pages.h"
#include "io/parquet_values.h"
#include "strviews.h"

namespace tarvik {

// Every variant but TextValues holds one validity byte per row (1 valid); a null row's value is a
// placeholder (0, 0.0, false or code 0).
struct TextValues {
  StrViews views;  // with their own validity
};
struct DictTextValues {
  BlockVector<uint32_t> codes;
  StrViews dictionary;  // one valid view per entry, into a shared copy of the dictionary page
  BlockVector<uint8_t> validity;
};
struct IntValues {
  BlockVector<int64_t> values;
  BlockVector<uint8_t> validity;
};
struct NarrowIntValues {
  int64_t base = 0;
  BlockVector<uint32_t> offsets;  // a row's value is base + offset
  BlockVector<uint8_t> validity;
};
struct FloatValues {
  BlockVector<double> values;
  BlockVector<uint8_t> validity;
};
struct BoolValues {
  BlockVector<uint8_t> values;  // 0 or 1
  BlockVector<uint8_t> validity;
};
using ChunkValues = std::variant<TextValues, DictTextValues, IntValues, NarrowIntValues, FloatValues, BoolValues>;

// Every row of the chunk's data pages, in page order. The pages' value counts must already have
// been checked against the row group (check_page_counts).
Result<ChunkValues> decode_chunk_values(const ParquetColumn& column, const std::optional<PageBuffer>& dictionary,
                                        std::span<const DataPage> pages);

// Whether the rows never go down and all lie below `limit`, in one pass without branches.
bool rows_ascending_below(std::span<const uint32_t> rows, uint64_t limit);

// The requested rows (ascending, each below `num_rows`) of the chunk of `chunk_meta` in the file,
// in request order. Only the data pages holding a requested row are decompressed; every page's
// count is checked against `num_rows` on the way, and their sum must equal it. With more than one
// worker, the pages of a numeric chunk are decompressed and gathered by up to `workers` pool
// tasks (the answer and the errors stay those of one worker).
Result<ChunkValues> decode_chunk_rows(std::span<const uint8_t> file, const ColumnChunkMeta& chunk_meta,
                                      const ParquetColumn& column, int64_t num_rows, std::span<const uint32_t> rows,
                                      uint64_t workers = 1);

// A data page and the chunk row of its first value.
struct PageAt {
  const DataPage* page;
  uint64_t first_row;
};

// The values of the requested rows (ascending chunk rows, each inside one of the listed pages) of
// a numeric column whose pages holding them are PLAIN or dictionary-coded and null-free, as
// IntValues or FloatValues with every row valid. None declines: the caller decodes the chunk.
Result<std::optional<ChunkValues>> gather_numeric_rows(std::span<const PageAt> pages, const ParquetColumn& column,
                                                       const ParquetDict* dictionary, std::span<const uint32_t> rows);

}  // namespace tarvik
