/*
 * Turns the raw bytes of a Parquet column chunk into decompressed pages. walk_chunk_pages reads
 * one header after another, checks it and hands each page that is kept to a callback, still
 * compressed. collect_chunk_pages supplies a callback that passes the page to add_stored_page,
 * which decompresses it into the ChunkPages being built, and then lets an optional sink look at
 * that chunk. read_chunk_pages puts locate_chunk in front of this for a whole file. The only state
 * shared between calls is an atomic counter of data pages.
 */
#include "io/parquet_pages.h"

#include <atomic>
#include <string>

namespace tarvik {

namespace {

// Relaxed order is enough because the count guards no other data; threads decoding different
// chunks only need their increments not to be lost.
std::atomic<uint64_t> data_pages_decompressed{0};

void count_decompressed_page() noexcept { data_pages_decompressed.fetch_add(1, std::memory_order_relaxed); }

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

// Each sub-header starts again from its defaults, and is present once its stop byte is read.
void parse_data_page_header(CompactReader& reader, PageHeaderMeta& header) {
  header.data_num_values = 0;
  header.data_encoding = ENCODING_PLAIN;
  header.definition_level_encoding = ENCODING_RLE;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    // True means that the callback has consumed the field's value from the reader; false leaves
    // the value unread, so a new case must read exactly one value before it returns true.
    switch (field.id) {
      case 1: header.data_num_values = read_compact_i64(reader); return true;
      case 2: header.data_encoding = read_compact_i32(reader); return true;
      case 3: header.definition_level_encoding = read_compact_i32(reader); return true;
      default: return false;
    }
  });
  header.data_page_present = !reader.failed();
}

void parse_dictionary_page_header(CompactReader& reader, PageHeaderMeta& header) {
  header.dictionary_num_values = 0;
  header.dictionary_encoding = ENCODING_PLAIN;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    switch (field.id) {
      case 1: header.dictionary_num_values = read_compact_i64(reader); return true;
      case 2: header.dictionary_encoding = read_compact_i32(reader); return true;
      default: return false;
    }
  });
  header.dictionary_page_present = !reader.failed();
}

void parse_data_page_header_v2(CompactReader& reader, PageHeaderMeta& header) {
  header.v2_num_values = 0;
  header.v2_encoding = ENCODING_PLAIN;
  header.definition_levels_byte_length = 0;
  header.repetition_levels_byte_length = 0;
  // Leaving V2_ABSENT here is what marks the sub-header as met. A header without field 7 therefore
  // counts as compressed.
  header.v2_state = 1;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    switch (field.id) {
      case 1: header.v2_num_values = read_compact_i64(reader); return true;
      case 4: header.v2_encoding = read_compact_i32(reader); return true;
      case 5: header.definition_levels_byte_length = read_compact_i64(reader); return true;
      case 6: header.repetition_levels_byte_length = read_compact_i64(reader); return true;
      // The compact protocol carries a boolean field's value in its type, so there is no value
      // byte to read here.
      case 7: header.v2_state = field.type == COMPACT_BOOL_TRUE ? 1 : 0; return true;
      default: return false;
    }
  });
}

// Levels stored before the values of a V2 page: at most the page's stored and plain sizes.
bool levels_fit(const PageHeaderMeta& header) {
  const uint64_t levels = static_cast<uint64_t>(header.definition_levels_byte_length);
  return levels <= static_cast<uint64_t>(header.compressed_page_size) &&
         levels <= static_cast<uint64_t>(header.uncompressed_page_size);
}

Result<void> append_v2_page(const PageHeaderMeta& header, std::span<const uint8_t> body, int32_t codec,
                            ChunkPages& chunk) {
  // Both bounds matter below: the stored size keeps first() and subspan() inside the body, and the
  // plain size keeps the subtraction for `expected` from wrapping. A negative length becomes at
  // least 2^63 in the cast and fails against the stored size, which the walk has already bounded.
  if (!levels_fit(header)) return format_error(MSG_LEVELS_PAST_BODY);
  const size_t level_length = static_cast<size_t>(header.definition_levels_byte_length);
  const std::span<const uint8_t> levels = body.first(level_length);
  const std::span<const uint8_t> values = body.subspan(level_length);
  // Both page sizes include the levels. With 10 level bytes, a stored size of 60 and a plain size
  // of 110, 50 stored bytes must expand to 100.
  const uint64_t expected = static_cast<uint64_t>(header.uncompressed_page_size) - level_length;
  count_decompressed_page();
  // V2 levels are stored uncompressed even when the values are not, so the codec applies to
  // `values` alone. State 0 overrides the chunk's codec for this page.
  Result<PageBuffer> bytes = decompress_page_after(levels, header.v2_state == 0 ? CODEC_UNCOMPRESSED : codec, values, expected);
  if (!bytes) return std::move(bytes).error();
  DataPage page;
  page.form = DataPage::Form::V2;
  page.level_byte_length = level_length;
  page.bytes = std::make_shared<const PageBuffer>(std::move(bytes).value());
  page.num_values = header.v2_num_values;
  page.encoding = header.v2_encoding;
  chunk.pages.push_back(std::move(page));
  return {};
}

}  // namespace

Result<PageHeaderMeta> parse_page_header(CompactReader& reader) {
  // A header that never gives its type keeps -1, which walk_chunk_pages rejects as an unsupported
  // page type.
  PageHeaderMeta header;
  read_compact_struct(reader, [&](const FieldHeader& field) {
    switch (field.id) {
      case 1: header.type = read_compact_i32(reader); return true;
      case 2: header.uncompressed_page_size = read_compact_i64(reader); return true;
      case 3: header.compressed_page_size = read_compact_i64(reader); return true;
      case 5: parse_data_page_header(reader, header); return true;
      case 7: parse_dictionary_page_header(reader, header); return true;
      case 8: parse_data_page_header_v2(reader, header); return true;
      default: return false;
    }
  });
  // Failures inside the fields and sub-headers are not tested one by one; this single test covers
  // them all before the header is handed out.
  if (reader.failed()) return reader.error();
  return header;
}

Result<std::span<const uint8_t>> locate_chunk(std::span<const uint8_t> file, const ColumnChunkMeta& chunk) {
  const uint64_t data_start = static_cast<uint64_t>(chunk.data_page_offset);
  uint64_t start = data_start;
  // An offset of 0 is treated as no dictionary page. With a dictionary at 4, data at 100 and a
  // total size of 500, the range is [4, 504).
  if (chunk.dictionary_page_offset && *chunk.dictionary_page_offset != 0 &&
      static_cast<uint64_t>(*chunk.dictionary_page_offset) < data_start)
    start = static_cast<uint64_t>(*chunk.dictionary_page_offset);
  uint64_t end;
  // A negative size or offset becomes a huge unsigned value, so it either overflows the sum or
  // lands past the file. Passing both tests also gives start <= end, which the subspan needs.
  if (__builtin_add_overflow(start, static_cast<uint64_t>(chunk.total_compressed_size), &end) || end > file.size())
    return format_error(MSG_CHUNK_PAST_FILE);
  return file.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

Result<ChunkPages> read_chunk_pages(std::span<const uint8_t> file, const std::vector<RowGroupMeta>& row_groups,
                                    size_t row_group_index, size_t column_index) {
  // Neither index is checked here. The pages' value counts are not compared with the row group
  // either; check_page_counts does that.
  const ColumnChunkMeta& chunk = row_groups[row_group_index].chunks[column_index];
  Result<std::span<const uint8_t>> bytes = locate_chunk(file, chunk);
  if (!bytes) return std::move(bytes).error();
  return collect_chunk_pages(*bytes, chunk.codec);
}

uint64_t ChunkPages::held_bytes() const noexcept {
  // Capacities are summed, not used lengths. A page that a sink has taken out of `pages` no longer
  // counts, even if its buffer is still alive elsewhere.
  uint64_t bytes = dictionary ? dictionary->capacity() : 0;
  for (const DataPage& page : pages) bytes += page.bytes ? page.bytes->capacity() : 0;
  return bytes;
}

uint64_t decompressed_data_pages() noexcept { return data_pages_decompressed.load(std::memory_order_relaxed); }

Result<void> walk_chunk_pages(std::span<const uint8_t> chunk_bytes, const DataPageFilter& keep,
                              const StoredPageVisit& visit) {
  size_t position = 0;
  while (position < chunk_bytes.size()) {
    // Each page gets a new reader whose position starts at 0, hence the addition of `position`
    // below. For a page at 200 with a 20-byte header and 300 stored bytes, the body is [220, 520)
    // and the next header starts at 520.
    CompactReader reader(chunk_bytes.subspan(position));
    Result<PageHeaderMeta> parsed = parse_page_header(reader);
    if (!parsed) return std::move(parsed).error();
    const PageHeaderMeta& header = *parsed;
    // A stored page is its own buffer (or a slice of one), so its size is bounded like a page.
    const uint64_t stored_size = static_cast<uint64_t>(header.compressed_page_size);
    if (stored_size >= PARQUET_PAGE_LIMIT) return page_size_error(stored_size);
    const size_t body_start = position + reader.position();
    // Comparing with the bytes left, rather than adding the size to body_start, avoids a sum that
    // could overflow.
    if (stored_size > chunk_bytes.size() - body_start) return format_error(MSG_PAGE_PAST_CHUNK);
    const StoredPage page{header, chunk_bytes.subspan(body_start, static_cast<size_t>(stored_size))};
    // Must come before the switch and the filter: their `continue` statements rely on the position
    // already being past this body.
    position = body_start + static_cast<size_t>(stored_size);
    int64_t num_values = 0;
    switch (header.type) {
      case PAGE_DATA:
        if (!header.data_page_present) return format_error(MSG_DATA_PAGE_NO_HEADER);
        num_values = header.data_num_values;
        break;
      // Index pages are stepped over without reaching the filter or the visit.
      case PAGE_INDEX: continue;
      case PAGE_DICTIONARY:
        if (!header.dictionary_page_present) return format_error(MSG_DICT_PAGE_NO_HEADER);
        if (header.dictionary_encoding != ENCODING_PLAIN && header.dictionary_encoding != ENCODING_PLAIN_DICTIONARY)
          return EngineError::format(fill_message(MSG_DICT_ENCODING, {std::to_string(header.dictionary_encoding)}));
        break;
      case PAGE_DATA_V2:
        if (header.v2_state == V2_ABSENT) return format_error(MSG_DATA_PAGE_NO_HEADER);
        if (header.repetition_levels_byte_length != 0) return format_error(MSG_REPETITION_LEVELS);
        num_values = header.v2_num_values;
        break;
      default: return EngineError::format(fill_message(MSG_PAGE_TYPE, {std::to_string(header.type)}));
    }
    // Dictionary pages bypass the filter, since any kept data page may hold indices into them.
    // Data pages are checked above first, so a bad header ends the walk even if the filter would
    // have dropped its page.
    if (header.type != PAGE_DICTIONARY && keep) {
      Result<bool> wanted = keep(num_values);
      if (!wanted) return std::move(wanted).error();
      if (!*wanted) continue;
    }
    Result<bool> more = visit(page);
    if (!more) return std::move(more).error();
    // Stopping early is reported as success, so a caller that must tell it from a full walk has to
    // remember that its visit returned false.
    if (!*more) return {};
  }
  return {};
}

Result<void> add_stored_page(const StoredPage& stored, int32_t codec, ChunkPages& chunk) {
  const PageHeaderMeta& header = stored.header;
  if (header.type == PAGE_DATA_V2) return append_v2_page(header, stored.body, codec, chunk);
  // Counted before decompression, as for V2 pages, so a page that then fails is included;
  // dictionary pages are not.
  if (header.type == PAGE_DATA) count_decompressed_page();
  Result<PageBuffer> bytes = decompress_page(codec, stored.body, static_cast<uint64_t>(header.uncompressed_page_size));
  if (!bytes) return std::move(bytes).error();
  if (header.type == PAGE_DICTIONARY) {
    // A later dictionary page replaces the earlier one and its buffer. Views into the old bytes do
    // not survive this, which is why the streaming decoders compare the dictionary's data pointer.
    chunk.dictionary = std::move(bytes).value();
    return {};
  }
  DataPage page;
  page.form = DataPage::Form::V1;
  page.definition_level_encoding = header.definition_level_encoding;
  page.bytes = std::make_shared<const PageBuffer>(std::move(bytes).value());
  page.num_values = header.data_num_values;
  page.encoding = header.data_encoding;
  chunk.pages.push_back(std::move(page));
  return {};
}

Result<ChunkPages> collect_chunk_pages(std::span<const uint8_t> chunk_bytes, int32_t codec, const DataPageFilter& keep,
                                       const KeptPageSink& sink) {
  ChunkPages chunk;
  Result<void> walked = walk_chunk_pages(chunk_bytes, keep, [&](const StoredPage& page) -> Result<bool> {
    Result<void> added = add_stored_page(page, codec, chunk);
    if (!added) return std::move(added).error();
    // The sink runs only after a data page was added, so it can rely on chunk.pages.back() being
    // that page.
    if (page.header.type == PAGE_DICTIONARY || !sink) return true;
    return sink(chunk);
  });
  // On an error the pages gathered so far are dropped with `chunk`; a sink that returns false
  // still gets them returned.
  if (!walked) return std::move(walked).error();
  return chunk;
}

}  // namespace tarvik
