#include "io/parquet_read.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "block_list.h"
#include "encode.h"
#include "encode_scalar.h"
#include "encode_str.h"
#include "exec/parallel.h"
#include "flatten.h"
#include "io/parquet.h"
#include "io/parquet_codec.h"
#include "io/parquet_pages.h"
#include "io/parquet_text.h"
#include "kernels/concat.h"
#include "kernels/table.h"
#include "runtime.h"

namespace tarvik {

namespace {

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

bool same_columns(const std::vector<ParquetColumn>& a, const std::vector<ParquetColumn>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].kind != b[i].kind) return false;
  }
  return true;
}

// The position of the first column with the name, or none.
std::optional<size_t> find_column(const std::vector<ParquetColumn>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

bool is_nan(const StatValue& value) {
  const double* number = std::get_if<double>(&value);
  return number != nullptr && std::isnan(*number);
}

}  // namespace

// --- Opening a file set ------------------------------------------------------------------------

Result<std::vector<ParquetFile>> open_parquet_files(std::string_view path) {
  Result<std::vector<std::string>> listed = list_parquet_files(path);
  if (!listed) return std::move(listed).error();
  std::vector<ParquetFile> files;
  files.reserve(listed->size());
  for (std::string& member : *listed) {
    Result<MappedFile> mapped = map_object_file(member);
    if (!mapped) return std::move(mapped).error();
    auto mapping = std::make_shared<const FileMapping>(*mapped);
    Result<ParquetFileMeta> meta = read_parquet_footer(mapping->bytes());
    if (!meta) return std::move(meta).error();
    if (!files.empty() && !same_columns(files.front().meta->columns, meta->columns))
      return EngineError::format(fill_message(MSG_SCHEMA_DISAGREES, {member}));
    files.push_back(ParquetFile{std::move(member), std::move(mapping),
                                std::make_shared<const ParquetFileMeta>(std::move(meta).value())});
  }
  return files;
}

Result<std::vector<uint64_t>> resolve_parquet_columns(const std::vector<ParquetColumn>& columns, const Schema& wanted) {
  std::vector<uint64_t> positions;
  positions.reserve(wanted.size());
  for (const Field& field : wanted) {
    const std::optional<size_t> position = find_column(columns, field.name);
    if (!position) return EngineError::format(fill_message(MSG_COLUMN_NOT_IN_FILE, {field.name}));
    if (columns[*position].kind != field.kind) return EngineError::type();
    positions.push_back(*position);
  }
  return positions;
}

// --- Row-group pruning -------------------------------------------------------------------------

std::optional<int> compare_stat_values(const StatValue& a, const StatValue& b) {
  if (a.index() != b.index()) return std::nullopt;
  if (const int64_t* x = std::get_if<int64_t>(&a)) {
    const int64_t y = std::get<int64_t>(b);
    return (*x > y) - (*x < y);
  }
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    return (*x > y) - (*x < y);  // NaN on either side: neither less nor greater
  }
  const int order = std::get<std::string>(a).compare(std::get<std::string>(b));
  return (order > 0) - (order < 0);
}

bool row_group_pruned(std::span<const ColumnBound> bounds, const std::vector<ParquetColumn>& columns,
                      const std::vector<ColumnChunkMeta>& chunks) {
  for (const ColumnBound& bound : bounds) {
    const std::optional<size_t> position = find_column(columns, bound.column);
    if (!position || *position >= chunks.size()) continue;
    const ParquetColumn& column = columns[*position];
    const ColumnChunkMeta& chunk = chunks[*position];
    std::optional<StatValue> min = chunk.min ? decode_stat_value(*chunk.min, column) : std::nullopt;
    std::optional<StatValue> max = chunk.max ? decode_stat_value(*chunk.max, column) : std::nullopt;
    // An unsigned chunk with a value of 2^63 or more has such a maximum, or, in statistics an old
    // writer kept in signed order, such a minimum: half a pair says nothing of the other half.
    if (column.conv.tag == ValueConv::Tag::Unsigned64 && (!min || !max)) continue;
    // Values of different variants do not compare, and such a test does not apply.
    const auto order = [](const StatValue& a, const StatValue& b) { return compare_stat_values(a, b).value_or(2); };
    if (bound.lower && max && order(*max, *bound.lower) == -1) return true;
    if (bound.upper && min && order(*min, *bound.upper) == 1) return true;
    // A NaN statistic says nothing about the other values of the chunk: rows there may differ
    // from the excluded value, so it never prunes on `not_equal`.
    if (bound.not_equal && min && max && !is_nan(*min) && !is_nan(*max) && !is_nan(*bound.not_equal) &&
        order(*min, *bound.not_equal) == 0 && order(*max, *bound.not_equal) == 0)
      return true;
  }
  return false;
}

// --- Footer statistics -------------------------------------------------------------------------

namespace {

// One extreme over the row groups: usable while every row group with values offered an exact,
// decodable statistic.
struct Extreme {
  bool usable = true;
  std::optional<StatValue> value;

  // `keep_new(order)` tells from the comparison of the new value with the current one whether
  // the new value replaces it.
  template <class KeepNew>
  void offer(const std::optional<ByteString>& bytes, std::optional<bool> exact, const ParquetColumn& column,
             KeepNew keep_new) {
    if (!usable) return;
    const bool exact_enough = column.kind == Kind::Str ? exact.value_or(false) : exact.value_or(true);
    std::optional<StatValue> decoded;
    if (bytes && column.kind != Kind::Bool && column.kind != Kind::Float && exact_enough)
      decoded = decode_stat_value(*bytes, column);
    if (!decoded) {
      usable = false;
      value.reset();
      return;
    }
    if (!value) {
      value = std::move(decoded);
      return;
    }
    const std::optional<int> order = compare_stat_values(*decoded, *value);
    if (order && keep_new(*order)) value = std::move(decoded);
  }

  FooterBound bound() const {
    if (!usable) return FooterUnknown{};
    if (!value) return FooterAbsent{};
    return *value;
  }
};

}  // namespace

Result<std::vector<ColumnFooterStats>> parquet_footer_stats(std::string_view path, const Schema& wanted) {
  Result<std::vector<ParquetFile>> files = open_parquet_files(path);
  if (!files) return std::move(files).error();
  return footer_stats_of_files(*files, wanted);
}

Result<std::vector<ColumnFooterStats>> footer_stats_of_files(std::span<const ParquetFile> files, const Schema& wanted) {
  std::vector<ColumnFooterStats> stats(wanted.size());
  for (size_t w = 0; w < wanted.size(); ++w) {
    ColumnFooterStats& column_stats = stats[w];
    Extreme min;
    Extreme max;
    for (const ParquetFile& file : files) {
      const std::optional<size_t> position = find_column(file.meta->columns, wanted[w].name);
      if (!position) return EngineError::format(fill_message(MSG_COLUMN_NOT_IN_FILE, {wanted[w].name}));
      const ParquetColumn& column = file.meta->columns[*position];
      if (column.kind != wanted[w].kind) return EngineError::type();
      for (const RowGroupMeta& group : file.meta->row_groups) {
        const ColumnChunkMeta& chunk = group.chunks[*position];
        const std::optional<int64_t> nulls = column.nullable ? chunk.null_count : std::optional<int64_t>(0);
        // A null count outside [0, num_rows] comes from a damaged footer: nothing about the
        // column can be answered from the footers then.
        if (nulls && (*nulls < 0 || group.num_rows < *nulls)) {
          column_stats.count_known = false;
          min.usable = false;
          max.usable = false;
          continue;
        }
        if (!nulls) column_stats.count_known = false;
        // Counts that add up past 2^64 - 1 are as damaged as a wrong null count.
        if (column_stats.count_known &&
            __builtin_add_overflow(column_stats.non_null_count, static_cast<uint64_t>(group.num_rows - *nulls),
                                   &column_stats.non_null_count))
          column_stats.count_known = false;
        if (group.num_rows <= 0 || (nulls && *nulls == group.num_rows)) continue;
        min.offer(chunk.min_value, chunk.is_min_value_exact, column, [](int order) { return order <= 0; });
        max.offer(chunk.max_value, chunk.is_max_value_exact, column, [](int order) { return order >= 0; });
      }
    }
    column_stats.min = min.bound();
    column_stats.max = max.bound();
  }
  return stats;
}

// --- Row-group decoding ------------------------------------------------------------------------

namespace {

// Marks lanes [from, to) of a block mask valid.
void set_mask_lanes(std::span<uint8_t> mask, size_t from, size_t to) {
  while (from < to && from % 8 != 0) {
    mask[from / 8] |= static_cast<uint8_t>(1u << (from % 8));
    ++from;
  }
  const size_t whole = (to - from) / 8;
  std::memset(mask.data() + from / 8, 0xFF, whole);
  for (from += whole * 8; from < to; ++from) mask[from / 8] |= static_cast<uint8_t>(1u << (from % 8));
}

// Appends `count` present lanes, lane k being value_at(k), to a pending block of lanes with its
// mask; `full` takes each block that fills up.
template <class T, class ValueAt, class Full>
void push_present_lanes(BlockVector<T>& lanes, std::span<uint8_t> mask, size_t count, ValueAt value_at, Full full) {
  size_t done = 0;
  while (done < count) {
    const size_t lane = lanes.size();
    const size_t take = std::min<size_t>(BLOCK_LANES - lane, count - done);
    lanes.resize(lane + take);
    T* out = lanes.data() + lane;
    for (size_t k = 0; k < take; ++k) out[k] = value_at(done + k);
    set_mask_lanes(mask, lane, lane + take);
    done += take;
    if (lanes.size() == BLOCK_LANES) full();
  }
}

// Text lanes waiting to be encoded: at most one block of slices into page or dictionary bytes.
struct TextBlock {
  BlockVector<std::string_view> lanes;
  std::array<uint8_t, MASK_BYTES> mask{};
  bool has_null = false;
  uint64_t flushes = 0;

  void push(bool present, std::string_view text, BlockList& list) {
    if (present) {
      mask[lanes.size() / 8] |= static_cast<uint8_t>(1u << (lanes.size() % 8));
    } else {
      has_null = true;
    }
    lanes.push_back(present ? text : std::string_view());
    if (lanes.size() == BLOCK_LANES) flush(list);
  }
  void flush(BlockList& list) {
    if (lanes.empty()) return;
    ++flushes;
    encode_str_lanes(list, lanes, has_null ? BlockMask(mask) : std::nullopt);
    lanes.clear();
    mask.fill(0);
    has_null = false;
  }
};

// The decoding of one text chunk, page by page: its dictionary, the road the chunk takes (one-byte
// codes over a small dictionary whose pages all use it, else lanes of views) and the block being
// filled. The lanes of that block point into the pages and the dictionary page, which must stay
// alive until the block is encoded.
class TextChunkDecoder {
 public:
  explicit TextChunkDecoder(const ParquetColumn& column) : column_(column) { list.kind = Kind::Str; }

  // Reads the dictionary page, if any. The codes road needs `all_pages_coded`: every data page
  // of the chunk dictionary-coded.
  Result<void> open(const std::optional<PageBuffer>& dictionary_page, bool all_pages_coded) {
    if (dictionary_page) {
      Result<ParquetDict> decoded = decode_dictionary_page(dictionary_page->bytes(), column_);
      if (!decoded) return std::move(decoded).error();
      auto* texts = std::get_if<BlockVector<std::string_view>>(&*decoded);
      if (texts == nullptr) return format_error(MSG_TEXT_DICTIONARY);
      dictionary = std::move(*texts);
    }
    dictionary_path = small_dictionary() && all_pages_coded;
    if (dictionary_path) {
      dictionary_cell = encode_str_sym8_from_views(*dictionary, std::nullopt);
      if (!dictionary_cell) dictionary_cell = encode_str_views(*dictionary, std::nullopt);
      codes.reserve(BLOCK_LANES);
    } else {
      block.lanes.reserve(BLOCK_LANES);
    }
    return {};
  }

  // Whether the dictionary is one the codes road could take.
  bool small_dictionary() const noexcept {
    return dictionary && !dictionary->empty() && dictionary->size() <= TEXT_DICT_CODE_ENTRIES;
  }
  bool codes_road() const noexcept { return dictionary_path; }
  // Lanes that wait in the block, and how many blocks of lanes were encoded so far.
  size_t pending_lanes() const noexcept { return block.lanes.size(); }
  uint64_t flushes() const noexcept { return block.flushes; }

  Result<void> take_page(const DataPage& page) {
    Result<TextPage> opened = open_text_page(page, column_.nullable);
    if (!opened) return std::move(opened).error();
    const TextPage& text = *opened;
    const uint64_t num_values = static_cast<uint64_t>(page.num_values);
    if (page.encoding == ENCODING_PLAIN && !dictionary_path) {
      if (!text.levels.levels) {
        // Every slot holds a value: the texts go straight from the page into the block's lanes,
        // written through a pointer and a count held here rather than through the list's own.
        size_t first_lane = block.lanes.size();
        size_t filled = first_lane;
        block.lanes.resize(BLOCK_LANES);
        std::string_view* lanes = block.lanes.data();
        Result<void> pushed =
            visit_plain_texts(text.values, text.count, MSG_TEXT_TRUNCATED, MSG_TEXT_UTF8, [&](std::string_view value) {
              lanes[filled++] = value;
              if (filled == BLOCK_LANES) {
                set_mask_lanes(block.mask, first_lane, BLOCK_LANES);
                block.flush(list);
                block.lanes.resize(BLOCK_LANES);
                lanes = block.lanes.data();
                first_lane = 0;
                filled = 0;
              }
            });
        block.lanes.resize(filled);
        if (!pushed) return std::move(pushed).error();
        set_mask_lanes(block.mask, first_lane, filled);
        return {};
      }
      Result<BlockVector<std::string_view>> values = decode_plain_texts(text.values, text.count);
      if (!values) return std::move(values).error();
      for_each_slot(text, num_values,
                    [&](bool present, uint64_t i) { block.push(present, present ? (*values)[i] : "", list); });
      return {};
    }
    if (page.encoding != ENCODING_PLAIN_DICTIONARY && page.encoding != ENCODING_RLE_DICTIONARY)
      return EngineError::format(fill_message(MSG_VALUE_ENCODING, {std::to_string(page.encoding)}));
    if (!dictionary) return format_error(MSG_NO_DICTIONARY);
    Result<BlockVector<uint32_t>> indices = decode_dict_indices(text.values, text.count);
    if (!indices) return std::move(indices).error();
    if (!indices_below(*indices, dictionary->size())) return EngineError::shape();
    // Read through a pointer taken once: the lanes' stores could otherwise alias the vector's own.
    const uint32_t* const index_at = indices->data();
    if (!dictionary_path && !text.levels.levels) {
      const std::string_view* entries = dictionary->data();
      push_present_lanes(block.lanes, block.mask, indices->size(), [&](size_t i) { return entries[index_at[i]]; },
                         [&] { block.flush(list); });
      return {};
    }
    if (!dictionary_path) {
      for_each_slot(text, num_values, [&](bool present, uint64_t i) {
        block.push(present, present ? (*dictionary)[(*indices)[i]] : "", list);
      });
      return {};
    }
    if (!text.levels.levels) {
      push_present_lanes(codes, code_mask, indices->size(), [&](size_t i) { return static_cast<uint8_t>(index_at[i]); },
                         [&] { encode_str_dict_codes(dictionary_cell.get(), codes, code_mask, codes_have_null, list); });
      return {};
    }
    for_each_slot(text, num_values, [&](bool present, uint64_t i) {
      const size_t lane = codes.size();
      if (present) {
        code_mask[lane / 8] |= static_cast<uint8_t>(1u << (lane % 8));
      } else {
        codes_have_null = true;
      }
      codes.push_back(present ? static_cast<uint8_t>((*indices)[i]) : 0);
      if (codes.size() == BLOCK_LANES) encode_str_dict_codes(dictionary_cell.get(), codes, code_mask, codes_have_null, list);
    });
    return {};
  }

  CellRef finish() {
    if (dictionary_path) {
      encode_str_dict_codes(dictionary_cell.get(), codes, code_mask, codes_have_null, list);
    } else {
      block.flush(list);
    }
    return finish_block_list(list);
  }

 private:
  const ParquetColumn& column_;
  BlockList list;
  std::optional<BlockVector<std::string_view>> dictionary;
  bool dictionary_path = false;
  CellRef dictionary_cell;
  BlockVector<uint8_t> codes;
  std::array<uint8_t, MASK_BYTES> code_mask{};
  bool codes_have_null = false;
  TextBlock block;
};

Result<CellRef> decode_text_chunk(const ChunkPages& chunk, const ParquetColumn& column) {
  TextChunkDecoder decoder(column);
  const bool all_pages_coded = std::all_of(chunk.pages.begin(), chunk.pages.end(), [](const DataPage& page) {
    return page.encoding == ENCODING_PLAIN_DICTIONARY || page.encoding == ENCODING_RLE_DICTIONARY;
  });
  Result<void> opened = decoder.open(chunk.dictionary, all_pages_coded);
  if (!opened) return std::move(opened).error();
  for (const DataPage& page : chunk.pages) {
    Result<void> taken = decoder.take_page(page);
    if (!taken) return std::move(taken).error();
  }
  return decoder.finish();
}

// A text chunk that takes lanes of views decoded page by page, as the numeric chunks are: a page is
// kept only while the block being filled holds lanes of it, so that the chunk's pages are never all
// held at once. A chunk whose dictionary the codes road could take, and any fault, decline (the
// whole-chunk decoding then reads the chunk, choosing its road from all its pages).
std::optional<CellRef> stream_text_chunk(std::span<const uint8_t> bytes, int32_t codec, const ParquetColumn& column,
                                         int64_t num_rows) {
  TextChunkDecoder decoder(column);
  bool opened = false;
  bool declined = false;
  const uint8_t* dictionary_bytes = nullptr;
  uint64_t rows = 0;
  uint64_t flushes = 0;
  std::vector<DataPage> held;  // the pages the pending lanes point into
  const auto decline = [&declined] {
    declined = true;
    return false;
  };
  Result<ChunkPages> walked = collect_chunk_pages(bytes, codec, {}, [&](ChunkPages& chunk) -> Result<bool> {
    DataPage page = std::move(chunk.pages.back());
    chunk.pages.pop_back();
    const uint8_t* dictionary_now = chunk.dictionary ? chunk.dictionary->data() : nullptr;
    if (!opened) {
      opened = true;
      dictionary_bytes = dictionary_now;
      if (!decoder.open(chunk.dictionary, false) || decoder.small_dictionary()) return decline();
    } else if (dictionary_now != dictionary_bytes) {
      return decline();
    }
    if (!check_page_value_count(page.num_values, num_rows)) return decline();
    rows += static_cast<uint64_t>(page.num_values);
    if (rows > static_cast<uint64_t>(num_rows) || !decoder.take_page(page)) return decline();
    if (decoder.pending_lanes() == 0 || decoder.flushes() != flushes) held.clear();
    if (decoder.pending_lanes() != 0) held.push_back(std::move(page));
    flushes = decoder.flushes();
    return true;
  });
  if (!walked || declined || rows != static_cast<uint64_t>(num_rows) || rows == 0) return std::nullopt;
  // A dictionary page after the last data page would replace the one the lanes point into.
  if (dictionary_bytes != (walked->dictionary ? walked->dictionary->data() : nullptr)) return std::nullopt;
  return decoder.finish();
}

Result<CellRef> decode_value_chunk(const ChunkPages& chunk, const ParquetColumn& column, Kind kind) {
  std::optional<ParquetDict> dictionary;
  if (chunk.dictionary) {
    Result<ParquetDict> decoded = decode_dictionary_page(chunk.dictionary->bytes(), column);
    if (!decoded) return std::move(decoded).error();
    dictionary = std::move(decoded).value();
  }
  ParquetValueBuilder builder(kind);
  builder.reserve_for(chunk.pages);
  for (const DataPage& page : chunk.pages) {
    Result<void> decoded = decode_page_values(page, column, dictionary ? &*dictionary : nullptr, builder);
    if (!decoded) return std::move(decoded).error();
  }
  BlockList list;
  list.kind = kind;
  if (!builder.narrow.empty() && builder.ints.empty() && !builder.has_nulls) {
    const std::span<const uint32_t> offsets = builder.narrow;
    for (size_t start = 0; start < offsets.size(); start += BLOCK_LANES) {
      const size_t length = std::min<size_t>(BLOCK_LANES, offsets.size() - start);
      const std::span<const uint32_t> block = offsets.subspan(start, length);
      push_block_cell(list, encode_for_from_u32(kind, builder.base, block));
    }
    return finish_block_list(list);
  }
  if (!builder.narrow.empty()) builder.widen_narrow_ints();
  const uint64_t rows = builder.rows();
  for (uint64_t start = 0; start < rows; start += BLOCK_LANES) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(BLOCK_LANES, rows - start));
    const std::optional<std::array<uint8_t, MASK_BYTES>> mask =
        builder.has_nulls ? valid_bytes_to_mask(std::span<const uint8_t>(builder.validity).subspan(start, length))
                          : std::nullopt;
    const BlockMask block_mask = mask ? BlockMask(*mask) : std::nullopt;
    switch (kind) {
      case Kind::Bool:
        encode_bool_lanes(list, std::span<const uint8_t>(builder.bools).subspan(start, length), block_mask);
        break;
      case Kind::Float:
        encode_float_lanes(list, std::span<const double>(builder.floats).subspan(start, length), block_mask);
        break;
      default: {
        CellRef cell = encode_int_block(std::span<const int64_t>(builder.ints).subspan(start, length), block_mask);
        if (kind != Kind::Int) set_cell_kind(cell.get(), kind);
        push_block_cell(list, std::move(cell));
        break;
      }
    }
  }
  return finish_block_list(list);
}

// A numeric chunk whose every slot holds a value, decoded page by page straight into its blocks:
// each page is read into one block's lanes at a time and dropped before the next one is
// decompressed, so that no list of the whole chunk is built and the page buffers come back from
// the thread's page cache. It takes dictionary-coded integers whose dictionary spans less than
// 2^32 from its least entry (the narrow form the general decoding gives them, with that entry as
// base) and dictionary-coded or PLAIN floats: the same lanes in the same blocks as the general
// decoding. It declines anything else, a fault included (the general decoding then reads the
// chunk and reports the fault as it always has).
class NumericChunkStream {
 public:
  NumericChunkStream(const ParquetColumn& column, int64_t num_rows) : column_(column), num_rows_(num_rows) {
    list_.kind = column.kind;
  }

  std::optional<CellRef> decode(std::span<const uint8_t> bytes, int32_t codec) {
    Result<ChunkPages> walked =
        collect_chunk_pages(bytes, codec, {}, [this](ChunkPages& chunk) -> Result<bool> { return take_page(chunk); });
    if (!walked || declined_ || rows_ != static_cast<uint64_t>(num_rows_) || rows_ == 0) return std::nullopt;
    // A dictionary page after the last data page would replace the one the pages were read with.
    if (dictionary_bytes_ != (walked->dictionary ? walked->dictionary->data() : nullptr)) return std::nullopt;
    flush();
    return finish_block_list(list_);
  }

 private:
  bool decline() {
    declined_ = true;
    return false;
  }

  // Decodes the chunk's dictionary at the first data page; false when it cannot serve this road.
  bool open_dictionary(const ChunkPages& chunk) {
    const uint8_t* bytes = chunk.dictionary ? chunk.dictionary->data() : nullptr;
    if (dictionary_open_) return bytes == dictionary_bytes_;
    dictionary_open_ = true;
    dictionary_bytes_ = bytes;
    if (!chunk.dictionary) return true;
    Result<ParquetDict> decoded = decode_dictionary_page(chunk.dictionary->bytes(), column_);
    if (!decoded) return false;
    dictionary_ = std::move(decoded).value();
    if (const auto* ints = std::get_if<BlockVector<int64_t>>(&*dictionary_)) {
      if (ints->empty()) return false;
      const auto [low, high] = std::minmax_element(ints->begin(), ints->end());
      if (static_cast<__int128>(*high) - *low >= static_cast<__int128>(uint64_t{1} << 32)) return false;
      base_ = *low;
      entry_offsets_.resize(ints->size());
      for (size_t entry = 0; entry < ints->size(); ++entry)
        entry_offsets_[entry] = static_cast<uint32_t>((*ints)[entry] - base_);
    }
    return true;
  }

  Result<bool> take_page(ChunkPages& chunk) {
    const DataPage page = std::move(chunk.pages.back());
    chunk.pages.pop_back();
    if (!open_dictionary(chunk)) return decline();
    if (!check_page_value_count(page.num_values, num_rows_)) return decline();
    const uint64_t count = static_cast<uint64_t>(page.num_values);
    rows_ += count;
    if (rows_ > static_cast<uint64_t>(num_rows_)) return decline();
    Result<DefLevels> levels = decode_def_levels(page, column_.nullable);
    if (!levels || present_count(*levels, count) != count) return decline();
    const std::span<const uint8_t> page_bytes = page.bytes->bytes();
    if (levels->values_offset > page_bytes.size()) return decline();
    const std::span<const uint8_t> values = page_bytes.subspan(static_cast<size_t>(levels->values_offset));
    if (page.encoding == ENCODING_PLAIN) return take_plain_floats(values, count);
    if (page.encoding != ENCODING_PLAIN_DICTIONARY && page.encoding != ENCODING_RLE_DICTIONARY) return decline();
    if (!dictionary_ || (count > 0 && values.empty())) return decline();
    // The index section: a width byte, then hybrid runs (none for a page of no values).
    const uint32_t width = values.empty() ? 0 : values[0];
    if (count > 0 && width > 32) return decline();
    HybridRunCursor indices(values.empty() ? values : values.subspan(1), width, count);
    if (const auto* floats = std::get_if<BlockVector<double>>(&*dictionary_)) {
      if (column_.kind != Kind::Float) return decline();
      return gather_entries(floats_, floats->data(), floats->size(), indices);
    }
    if (!is_int_like(column_.kind) || entry_offsets_.empty()) return decline();
    return gather_entries(narrow_, entry_offsets_.data(), entry_offsets_.size(), indices);
  }

  // The dictionary entries of the page's indices into the pending blocks. The indices are decoded
  // a block's share at a time into a buffer that stays in cache, and each share is checked against
  // the dictionary's size before any entry is read: a fault or an index past the end declines (the
  // general decoding names it).
  template <class T>
  bool gather_entries(BlockVector<T>& lanes, const T* entries, size_t entry_count, HybridRunCursor& indices) {
    if (share_.size() < BLOCK_LANES) share_.resize(BLOCK_LANES);
    while (indices.left() > 0) {
      Result<size_t> read = indices.next(share_.data(), BLOCK_LANES);
      if (!read) return decline();
      const std::span<const uint32_t> share(share_.data(), *read);
      if (!indices_below(share, entry_count)) return decline();
      fill(lanes, share.size(), [&](size_t at, T* out, size_t take) {
        for (size_t k = 0; k < take; ++k) out[k] = entries[share[at + k]];
      });
    }
    return true;
  }

  bool take_plain_floats(std::span<const uint8_t> values, uint64_t count) {
    if (column_.kind != Kind::Float) return decline();
    const int32_t type = column_.physical_type;
    const size_t width = type == PARQUET_FLOAT ? 4 : 8;
    if (count > values.size() / width) return decline();
    const auto write = [&](size_t at, double* out, size_t take) {
      if (type == PARQUET_FLOAT) {
        for (size_t k = 0; k < take; ++k) out[k] = plain_float_at(values.data() + 4 * (at + k), type);
      } else {
        std::memcpy(out, values.data() + 8 * at, take * 8);
      }
    };
    size_t done = 0;
    if (type != PARQUET_FLOAT && reinterpret_cast<uintptr_t>(values.data()) % alignof(double) == 0) {
      // Once the pending block is full, each whole block of the page's doubles is encoded where it
      // lies instead of being copied into the pending block first.
      done = floats_.empty() ? 0 : std::min<size_t>(BLOCK_LANES - floats_.size(), static_cast<size_t>(count));
      fill(floats_, done, write);
      const auto* doubles = reinterpret_cast<const double*>(values.data());
      for (; floats_.empty() && count - done >= BLOCK_LANES; done += BLOCK_LANES)
        encode_float_lanes(list_, std::span<const double>(doubles + done, BLOCK_LANES), std::nullopt);
    }
    fill(floats_, static_cast<size_t>(count) - done,
         [&](size_t at, double* out, size_t take) { write(done + at, out, take); });
    return true;
  }

  // Appends `count` lanes to the pending block, `write(first, out, take)` writing lanes
  // [first, first + take) of the page at `out`; each block that fills up is encoded.
  template <class T, class Write>
  void fill(BlockVector<T>& lanes, size_t count, Write write) {
    if (lanes.capacity() < BLOCK_LANES) lanes.reserve(BLOCK_LANES);
    for (size_t done = 0; done < count;) {
      const size_t lane = lanes.size();
      const size_t take = std::min<size_t>(BLOCK_LANES - lane, count - done);
      lanes.resize(lane + take);
      write(done, lanes.data() + lane, take);
      done += take;
      if (lanes.size() == BLOCK_LANES) flush();
    }
  }

  void flush() {
    if (!floats_.empty()) encode_float_lanes(list_, floats_, std::nullopt);
    if (!narrow_.empty()) {
      push_block_cell(list_, encode_for_from_u32(column_.kind, base_, narrow_));
    }
    floats_.clear();
    narrow_.clear();
  }

  const ParquetColumn& column_;
  const int64_t num_rows_;
  uint64_t rows_ = 0;
  bool declined_ = false;
  bool dictionary_open_ = false;
  const uint8_t* dictionary_bytes_ = nullptr;
  std::optional<ParquetDict> dictionary_;
  int64_t base_ = 0;
  BlockVector<uint32_t> entry_offsets_;
  BlockVector<uint32_t> narrow_;
  BlockVector<double> floats_;
  BlockVector<uint32_t> share_;  // the indices of one block's share of a page
  BlockList list_;
};

}  // namespace

Result<void> check_page_value_count(int64_t num_values, int64_t num_rows) {
  // A page's levels (4 bytes per value) are bounded like a page buffer, since a few bytes of runs
  // can claim any count.
  const uint64_t cap = page_size_cap() / sizeof(uint32_t);
  if (num_values < 0 || num_values > num_rows || static_cast<uint64_t>(num_values) > cap)
    return EngineError::format(fill_message(MSG_PAGE_VALUES, {std::to_string(num_values)}));
  return {};
}

Result<void> check_page_counts(const ChunkPages& chunk, int64_t num_rows) {
  if (num_rows < 0) return format_error(MSG_ROW_COUNT);
  uint64_t total = 0;
  for (const DataPage& page : chunk.pages) {
    Result<void> counted = check_page_value_count(page.num_values, num_rows);
    if (!counted) return counted;
    total += static_cast<uint64_t>(page.num_values);
  }
  if (total != static_cast<uint64_t>(num_rows)) return format_error(MSG_ROW_COUNT);
  return {};
}

Result<CellRef> decode_chunk_column(const ChunkPages& chunk, const ParquetColumn& column, int64_t num_rows) {
  Result<void> counted = check_page_counts(chunk, num_rows);
  if (!counted) return std::move(counted).error();
  if (column.kind == Kind::Str) return decode_text_chunk(chunk, column);
  return decode_value_chunk(chunk, column, column.kind);
}

Result<CellRef> decode_row_group_column(const DecodeEnv& env, const RowGroupTask& task, size_t index) {
  const ParquetFileMeta& meta = *task.meta;
  TARVIK_ASSERT(task.row_group < meta.row_groups.size() && index < env.columns.size());
  const RowGroupMeta& group = meta.row_groups[task.row_group];
  const ProjectedColumn& projected = env.columns[index];
  TARVIK_ASSERT(projected.position < meta.columns.size() && projected.position < group.chunks.size());
  const ColumnChunkMeta& chunk_meta = group.chunks[projected.position];
  Result<std::span<const uint8_t>> bytes = locate_chunk(task.mapping->bytes(), chunk_meta);
  if (!bytes) return std::move(bytes).error();
  const ParquetColumn& column = meta.columns[projected.position];
  if (column.kind == Kind::Float || is_int_like(column.kind)) {
    NumericChunkStream stream(column, group.num_rows);
    if (std::optional<CellRef> streamed = stream.decode(*bytes, chunk_meta.codec)) return std::move(*streamed);
  } else if (column.kind == Kind::Str) {
    if (std::optional<CellRef> streamed = stream_text_chunk(*bytes, chunk_meta.codec, column, group.num_rows))
      return std::move(*streamed);
  }
  Result<ChunkPages> chunk = collect_chunk_pages(*bytes, chunk_meta.codec);
  if (!chunk) return std::move(chunk).error();
  return decode_chunk_column(*chunk, column, group.num_rows);
}

Result<CellRef> decode_row_group_task(const DecodeEnv& env, const RowGroupTask& task) {
  std::vector<CellRef> columns;
  columns.reserve(env.columns.size());
  for (size_t index = 0; index < env.columns.size(); ++index) {
    Result<CellRef> decoded = decode_row_group_column(env, task, index);
    if (!decoded) return std::move(decoded).error();
    columns.push_back(std::move(decoded).value());
  }
  const std::vector<std::string_view> names(env.names.begin(), env.names.end());
  return table_from_columns(names, std::move(columns));
}

namespace {

// Drops the mapping's pages of a decoded chunk from the address space, on the worker that read
// them, so that unmapping the file at the end of the read has few pages left to take down. The
// mapping is read-only and unchanged: a page touched again (one shared with a neighbouring chunk)
// is simply mapped anew from the file.
void release_chunk_pages(const DecodeEnv& env, const RowGroupTask& task, size_t index) {
  const RowGroupMeta& group = task.meta->row_groups[task.row_group];
  const uint64_t position = env.columns[index].position;
  if (position >= group.chunks.size()) return;
  Result<std::span<const uint8_t>> bytes = locate_chunk(task.mapping->bytes(), group.chunks[position]);
  if (!bytes) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(bytes->data()) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(bytes->data()) + bytes->size()) & ~(page - 1);
  if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

// --- The eager read ----------------------------------------------------------------------------

Result<std::vector<CellRef>> scan_parquet_files(std::string_view path, const Schema& wanted,
                                                std::span<const ColumnBound> bounds) {
  Result<std::vector<ParquetFile>> files = open_parquet_files(path);
  if (!files) return std::move(files).error();
  return scan_opened_parquet_files(std::move(files).value(), wanted, bounds);
}

Result<std::vector<CellRef>> scan_opened_parquet_files(std::vector<ParquetFile> files, const Schema& wanted,
                                                       std::span<const ColumnBound> bounds) {
  Result<std::vector<uint64_t>> positions = resolve_parquet_columns(files.front().meta->columns, wanted);
  if (!positions) return std::move(positions).error();
  DecodeEnv env;
  for (size_t i = 0; i < wanted.size(); ++i) {
    env.columns.push_back(ProjectedColumn{(*positions)[i], wanted[i].kind});
    env.names.push_back(wanted[i].name);
  }

  std::vector<RowGroupTask> tasks;
  for (const ParquetFile& file : files) {
    for (size_t group = 0; group < file.meta->row_groups.size(); ++group) {
      const RowGroupMeta& row_group = file.meta->row_groups[group];
      // A row group of no rows adds nothing; its chunk offsets are not always meaningful (writers
      // leave the data page offset at 0 for an empty table), so its pages are not read.
      if (row_group.num_rows == 0) continue;
      if (row_group_pruned(bounds, file.meta->columns, row_group.chunks)) continue;
      tasks.push_back(RowGroupTask{file.mapping, file.meta, group});
    }
  }
  std::vector<CellRef> result;
  result.reserve(wanted.size());
  if (tasks.empty()) {
    for (const ProjectedColumn& column : env.columns)
      result.push_back(CellRef::adopt(alloc_cell(column.kind, Encoding::Plain, 0)));
    return result;
  }
  files.clear();  // the tasks hold what they read

  // One item per (row group, column). Each thread claims the next item whenever it finishes one,
  // the largest chunks first, so that the few wide chunks start early and the small ones fill the
  // gaps; the lowest-numbered failing item (row groups first) is the first failure a reader walking
  // the row groups column by column would meet.
  struct ChunkItem {
    const RowGroupTask* task;
    size_t column;
    size_t number;
    int64_t stored_bytes;
  };
  std::vector<ChunkItem> items;
  items.reserve(tasks.size() * wanted.size());
  for (const RowGroupTask& task : tasks) {
    const RowGroupMeta& group = task.meta->row_groups[task.row_group];
    for (size_t column = 0; column < wanted.size(); ++column) {
      const uint64_t position = env.columns[column].position;
      const int64_t stored = position < group.chunks.size() ? group.chunks[position].total_compressed_size : 0;
      items.push_back(ChunkItem{&task, column, items.size(), stored});
    }
  }
  const size_t item_count = items.size();
  std::stable_sort(items.begin(), items.end(),
                   [](const ChunkItem& a, const ChunkItem& b) { return a.stored_bytes > b.stored_bytes; });
  const uint64_t threads = std::min<uint64_t>(item_count, effective_worker_count());
  auto decoded = pool_claim_map(std::move(items), threads, [&env](ChunkItem&& item) {
    Result<CellRef> column = decode_row_group_column(env, *item.task, item.column);
    release_chunk_pages(env, *item.task, item.column);
    return std::make_pair(item.number, std::move(column));
  });
  std::vector<std::optional<Result<CellRef>>> chunks(item_count);
  for (auto& [number, chunk] : decoded) chunks[number].emplace(std::move(chunk));
  for (std::optional<Result<CellRef>>& chunk : chunks) {
    if (!chunk->ok()) return std::move(*chunk).error();
  }
  const size_t groups = tasks.size();
  if (groups == 1) {
    for (size_t column = 0; column < wanted.size(); ++column) result.push_back(std::move(*chunks[column]).value());
  } else {
    // Joining a column's row groups touches the header of every block, which the worker that
    // decoded it last wrote: the columns are joined on the workers rather than one after another.
    std::vector<size_t> columns(wanted.size());
    for (size_t column = 0; column < columns.size(); ++column) columns[column] = column;
    auto joined = pool_claim_map(std::move(columns), std::min<uint64_t>(wanted.size(), threads), [&](size_t column) {
      std::vector<CellRef> parts;
      parts.reserve(groups);
      for (size_t group = 0; group < groups; ++group)
        parts.push_back(std::move(*chunks[group * wanted.size() + column]).value());
      return concat_columns(std::move(parts));
    });
    for (KernelResult<CellRef>& column : joined) {
      if (!column) return EngineError(column.error());
      result.push_back(std::move(column).value());
    }
  }
  return result;
}

Result<CellRef> read_parquet_table(std::string_view path) {
  // The file set is opened once: its first file's columns are the schema (the first failure is
  // the one reading that file's footer alone would meet, as the set is opened in listing order).
  Result<std::vector<ParquetFile>> files = open_parquet_files(path);
  if (!files) return std::move(files).error();
  const Schema schema = columns_to_schema(files->front().meta->columns);
  Result<std::vector<CellRef>> columns = scan_opened_parquet_files(std::move(files).value(), schema, {});
  if (!columns) return std::move(columns).error();
  std::vector<std::string_view> names;
  names.reserve(schema.size());
  for (const Field& field : schema) names.push_back(field.name);
  return table_from_columns(names, std::move(columns).value());
}

}  // namespace tarvik
