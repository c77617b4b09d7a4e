/*
 * Decodes the pages of one text column chunk into string views that point into page memory instead
 * of copying the characters. A dictionary page is first copied into a shared buffer. Then each
 * data page is opened into levels and a value section and its slots are walked in order, pushing a
 * view or a null for each. Plain pages yield views into the page itself, and dictionary pages
 * yield views into the copy. The buffers must therefore be registered with the views before they
 * are handed back.
 */
#include "io/parquet_text.h"

#include <string>

namespace tarvik {

namespace {

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

bool is_dictionary_coded(int32_t encoding) {
  return encoding == ENCODING_PLAIN_DICTIONARY || encoding == ENCODING_RLE_DICTIONARY;
}

}  // namespace

Result<TextPage> open_text_page(const DataPage& page, bool nullable) {
  Result<DefLevels> levels = decode_def_levels(page, nullable);
  if (!levels) return std::move(levels).error();
  TextPage text;
  text.levels = std::move(levels).value();
  const std::span<const uint8_t> bytes = page.bytes->bytes();
  // For a required column, decode_def_levels returns the level length of a V2 page without
  // checking it, so this test is what keeps the subspan below inside the page.
  if (text.levels.values_offset > bytes.size()) return format_error(MSG_VALUES_TRUNCATED);
  text.values = bytes.subspan(static_cast<size_t>(text.levels.values_offset));
  text.count = present_count(text.levels, static_cast<uint64_t>(page.num_values));
  // Levels that mark every slot present say no more than none.
  if (text.count == static_cast<uint64_t>(page.num_values)) text.levels.levels.reset();
  return text;
}

Result<TextDictionary> copy_text_dictionary(std::span<const uint8_t> bytes) {
  TextDictionary dictionary;
  // The copy comes before decoding because the entries must point into the shared buffer rather
  // than into the caller's bytes.
  dictionary.buffer = std::make_shared<const PageBuffer>(PageBuffer::copy_of(bytes));
  ParquetColumn text_column;
  text_column.kind = Kind::Str;
  text_column.physical_type = PARQUET_BYTE_ARRAY;
  Result<ParquetDict> decoded = decode_dictionary_page(dictionary.buffer->bytes(), text_column);
  if (!decoded) return std::move(decoded).error();
  dictionary.entries = std::get<BlockVector<std::string_view>>(std::move(decoded).value());
  return dictionary;
}

void keep_page_buffer(StrViews& views, const std::shared_ptr<const PageBuffer>& buffer) {
  // The keep entry shares the buffer's count and points at its bytes.
  views.keep.emplace_back().holder.emplace<SharedSlice>(
      SharedSlice{std::shared_ptr<const uint8_t[]>(buffer, buffer->data()), buffer->size()});
}

Result<StrViews> decode_text_chunk_views(const std::optional<PageBuffer>& dictionary_page,
                                         std::span<const DataPage> pages, bool nullable) {
  uint64_t rows = 0;
  for (const DataPage& page : pages) rows += static_cast<uint64_t>(page.num_values);
  StrViews views = alloc_str_views(rows);
  std::optional<TextDictionary> dictionary;
  if (dictionary_page) {
    Result<TextDictionary> copied = copy_text_dictionary(dictionary_page->bytes());
    if (!copied) return std::move(copied).error();
    dictionary = std::move(copied).value();
    // Registered once for the whole chunk: each dictionary-coded page pushes views into this same
    // copy.
    keep_page_buffer(views, dictionary->buffer);
  }
  for (const DataPage& page : pages) {
    Result<TextPage> opened = open_text_page(page, nullable);
    if (!opened) return std::move(opened).error();
    const TextPage& text = *opened;
    const uint64_t num_values = static_cast<uint64_t>(page.num_values);
    if (page.encoding == ENCODING_PLAIN) {
      Result<BlockVector<std::string_view>> values = decode_plain_texts(text.values, text.count);
      if (!values) return std::move(values).error();
      // Here i counts present values, not slots. For levels 1, 0, 1 the lane sees value 0, a null,
      // then value 1.
      for_each_slot(text, num_values, [&](bool present, uint64_t i) {
        if (present) {
          views.push(make_str_view((*values)[i]), 1);
        } else {
          views.push_null();
        }
      });
      // The views just pushed may point into this page, so its buffer has to live as long as they
      // do.
      keep_page_buffer(views, page.bytes);
      continue;
    }
    if (!is_dictionary_coded(page.encoding))
      return EngineError::format(fill_message(MSG_VALUE_ENCODING, {std::to_string(page.encoding)}));
    if (!dictionary) return format_error(MSG_NO_DICTIONARY);
    Result<BlockVector<uint32_t>> indices = decode_dict_indices(text.values, text.count);
    if (!indices) return std::move(indices).error();
    // The lookups below are unchecked, so an index past the last entry has to be refused first.
    if (!indices_below(*indices, dictionary->entries.size())) return EngineError::shape();
    for_each_slot(text, num_values, [&](bool present, uint64_t i) {
      if (present) {
        views.push(make_str_view(dictionary->entries[(*indices)[i]]), 1);
      } else {
        views.push_null();
      }
    });
  }
  return views;
}

}  // namespace tarvik
