// Text column chunks read as string views: one 16-byte view and one validity byte per row, with
// the long strings left in the decompressed page buffers (or in one shared copy of the dictionary
// page) that the views keep alive. Also the walk over a text page's slots that the row-group
// decoding shares. Called by the lazy Parquet columns and the row-group decoding, on the thread
// that reads the chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "blockpool.h"
#include "error.h"
#include "io/parquet_meta.h"
#include "io/parquet_pages.h"
#include "io/parquet_values.h"
#include "strviews.h"

namespace tarvik {

// The value section of one text page: its levels, where its values begin and how many are present.
struct TextPage {
  DefLevels levels;
  std::span<const uint8_t> values;
  uint64_t count = 0;  // present values
};

Result<TextPage> open_text_page(const DataPage& page, bool nullable);

// Calls lane(present, value index) for each of the page's slots in order.
template <class Lane>
void for_each_slot(const TextPage& page, uint64_t num_values, Lane lane) {
  if (!page.levels.levels) {
    for (uint64_t i = 0; i < num_values; ++i) lane(true, i);
    return;
  }
  uint64_t next = 0;
  for (uint32_t level : *page.levels.levels) {
    if (level == 0) {
      lane(false, 0);
    } else {
      lane(true, next++);
    }
  }
}

// A copy of a text dictionary page, shared by the views that point into it, and its entries.
struct TextDictionary {
  std::shared_ptr<const PageBuffer> buffer;
  BlockVector<std::string_view> entries;  // into `buffer`
};

// Copies the page and splits it into length-prefixed, UTF-8 entries that use it up exactly.
Result<TextDictionary> copy_text_dictionary(std::span<const uint8_t> bytes);

// Adds a shared page buffer to the buffers the views keep alive.
void keep_page_buffer(StrViews& views, const std::shared_ptr<const PageBuffer>& buffer);

// Every row of the pages as views, in page order. The pages' value counts must already be known
// to lie within their row group (the callers check them), since the views are sized from them.
Result<StrViews> decode_text_chunk_views(const std::optional<PageBuffer>& dictionary, std::span<const DataPage> pages,
                                         bool nullable);

}  // namespace tarvik
