// The pages of a Parquet column chunk: the page header in front of every page, and the walk that
// finds a chunk's bytes in the file, reads its pages in file order and decompresses each into a
// buffer of its own (the dictionary page's plain bytes, and the data pages with what level and
// value decoding need). Called by the row-group decoding and the lazy columns; no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "io/parquet_codec.h"
#include "io/parquet_meta.h"
#include "io/parquet_thrift.h"

namespace tarvik {

inline constexpr std::string_view MSG_CHUNK_PAST_FILE = "column chunk runs past the file";
inline constexpr std::string_view MSG_PAGE_PAST_CHUNK = "page body runs past its chunk";
inline constexpr std::string_view MSG_DATA_PAGE_NO_HEADER = "data page lacks its header";
inline constexpr std::string_view MSG_DICT_PAGE_NO_HEADER = "dictionary page lacks its header";
inline constexpr std::string_view MSG_DICT_ENCODING = "dictionary page encoding {} is not supported";
inline constexpr std::string_view MSG_REPETITION_LEVELS = "repetition levels are not supported";
inline constexpr std::string_view MSG_LEVELS_PAST_BODY = "page levels run past the page body";
inline constexpr std::string_view MSG_PAGE_TYPE = "page type {} is not supported";

enum ParquetPageType : int32_t { PAGE_DATA = 0, PAGE_INDEX = 1, PAGE_DICTIONARY = 2, PAGE_DATA_V2 = 3 };
enum ParquetEncoding : int32_t { ENCODING_PLAIN = 0, ENCODING_PLAIN_DICTIONARY = 2, ENCODING_RLE = 3 };

// V2 state of a page header without a V2 sub-header.
inline constexpr uint8_t V2_ABSENT = 2;

struct PageHeaderMeta {
  bool data_page_present = false;
  int64_t data_num_values = 0;
  int32_t data_encoding = ENCODING_PLAIN;
  int32_t definition_level_encoding = ENCODING_RLE;
  bool dictionary_page_present = false;
  int64_t dictionary_num_values = 0;
  int32_t dictionary_encoding = ENCODING_PLAIN;
  int64_t v2_num_values = 0;
  int64_t definition_levels_byte_length = 0;
  int64_t repetition_levels_byte_length = 0;
  int32_t v2_encoding = ENCODING_PLAIN;
  uint8_t v2_state = V2_ABSENT;  // else is_compressed: 1 or 0
  int64_t uncompressed_page_size = 0;
  int64_t compressed_page_size = 0;
  int32_t type = -1;
};

// Reads one page header at the reader's position and leaves the reader just past it.
Result<PageHeaderMeta> parse_page_header(CompactReader& reader);

struct DataPage {
  enum class Form : uint8_t { V1, V2 };
  Form form = Form::V1;
  int32_t definition_level_encoding = ENCODING_RLE;  // V1
  uint64_t level_byte_length = 0;                    // V2: the stored levels before the values
  // V1: the whole decompressed body. V2: the levels as stored, then the decompressed values.
  // Shared because text views built from the page keep it alive.
  std::shared_ptr<const PageBuffer> bytes;
  int64_t num_values = 0;
  int32_t encoding = ENCODING_PLAIN;
};

struct ChunkPages {
  std::optional<PageBuffer> dictionary;
  std::vector<DataPage> pages;

  // The bytes the decompressed pages hold, as their buffers were asked for.
  uint64_t held_bytes() const noexcept;
};

// The pages of column `column_index` of row group `row_group_index` (both in range) in the file.
Result<ChunkPages> read_chunk_pages(std::span<const uint8_t> file, const std::vector<RowGroupMeta>& row_groups,
                                    size_t row_group_index, size_t column_index);
// The chunk's byte range in the file: from its dictionary page (when it comes first) over its
// total compressed size.
Result<std::span<const uint8_t>> locate_chunk(std::span<const uint8_t> file, const ColumnChunkMeta& chunk);
// Decides from a data page's value count whether the walk decompresses and keeps the page (true)
// or steps over its body (false). Called once per data page, in file order.
using DataPageFilter = std::function<Result<bool>(int64_t num_values)>;
// Called after each kept data page joins the chunk (as its last page): it may take that page out,
// so that a reader consuming pages one by one holds one page at a time. False ends the walk there
// (the chunk returned so far is partial); an error ends it with that error.
using KeptPageSink = std::function<Result<bool>(ChunkPages& chunk)>;
// One page of a chunk as the file stores it: its header, checked as far as no body byte is
// needed, and its body, inside the chunk.
struct StoredPage {
  PageHeaderMeta header;
  std::span<const uint8_t> body;
};
// Called for the dictionary pages and the kept data pages, in file order; false ends the walk.
using StoredPageVisit = std::function<Result<bool>(const StoredPage& page)>;
// Walks the page headers of one chunk's bytes without decompressing anything: each header is
// checked, a data page goes through the filter (every one is kept without a filter), and the
// visit sees what is kept. An error of a header, the filter or the visit ends the walk with it.
Result<void> walk_chunk_pages(std::span<const uint8_t> chunk, const DataPageFilter& keep, const StoredPageVisit& visit);
// Decompresses one page met by the walk into the chunk: a data page joins its pages (counted by
// decompressed_data_pages), a dictionary page becomes its dictionary.
Result<void> add_stored_page(const StoredPage& page, int32_t codec, ChunkPages& chunk);
// Walks the pages of one chunk's bytes, decompressing each as it is met. Without a filter every
// data page is kept; a filter's error ends the walk.
Result<ChunkPages> collect_chunk_pages(std::span<const uint8_t> chunk, int32_t codec,
                                       const DataPageFilter& keep = {}, const KeptPageSink& sink = {});

// How many data pages this process has decompressed so far (tests and benchmarks count the pages
// a read touched with it).
uint64_t decompressed_data_pages() noexcept;

}  // namespace tarvik
