#include "io/parquet_chunk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "bitpack.h"
#include "io/parquet_read.h"
#include "io/parquet_text.h"
#include "io/parquet_thrift.h"
#include "pool.h"
#include "runtime.h"

namespace tarvik {

namespace {

EngineError format_error(std::string_view message) { return EngineError::format(std::string(message)); }

EngineError width_error(uint32_t width) {
  return EngineError::format(fill_message(MSG_INDEX_WIDTH, {std::to_string(width)}));
}

bool is_dictionary_coded(int32_t encoding) {
  return encoding == ENCODING_PLAIN_DICTIONARY || encoding == ENCODING_RLE_DICTIONARY;
}

uint64_t total_values(std::span<const DataPage> pages) {
  uint64_t total = 0;
  for (const DataPage& page : pages) total += static_cast<uint64_t>(page.num_values);
  return total;
}

// A text chunk coded through its dictionary from end to end: one code per row over the views of
// the dictionary's entries, built once from one shared copy of the dictionary page.
Result<ChunkValues> decode_dict_text(const ParquetColumn& column, const PageBuffer& dictionary_page,
                                     std::span<const DataPage> pages) {
  Result<TextDictionary> copied = copy_text_dictionary(dictionary_page.bytes());
  if (!copied) return std::move(copied).error();
  const TextDictionary& dictionary = *copied;
  DictTextValues out;
  out.dictionary = alloc_str_views(dictionary.entries.size());
  keep_page_buffer(out.dictionary, dictionary.buffer);
  for (std::string_view entry : dictionary.entries) out.dictionary.push(make_str_view(entry), 1);
  const uint64_t rows = total_values(pages);
  out.codes.reserve(rows);
  out.validity.reserve(rows);
  for (const DataPage& page : pages) {
    Result<TextPage> opened = open_text_page(page, column.nullable);
    if (!opened) return std::move(opened).error();
    const TextPage& text = *opened;
    Result<BlockVector<uint32_t>> indices = decode_dict_indices(text.values, text.count);
    if (!indices) return std::move(indices).error();
    if (!indices_below(*indices, dictionary.entries.size())) return EngineError::shape();
    for_each_slot(text, static_cast<uint64_t>(page.num_values), [&](bool present, uint64_t i) {
      out.codes.push_back(present ? (*indices)[i] : 0);
      out.validity.push_back(present ? 1 : 0);
    });
  }
  return ChunkValues(std::move(out));
}

Result<std::optional<ParquetDict>> decode_number_dictionary(const ParquetColumn& column,
                                                             const std::optional<PageBuffer>& page) {
  if (!page) return std::optional<ParquetDict>();
  Result<ParquetDict> decoded = decode_dictionary_page(page->bytes(), column);
  if (!decoded) return std::move(decoded).error();
  return std::optional<ParquetDict>(std::move(decoded).value());
}

// Every page into one value builder, in page order.
Result<void> build_pages(ParquetValueBuilder& builder, const ParquetColumn& column, const ParquetDict* dictionary,
                         std::span<const DataPage> pages) {
  for (const DataPage& page : pages) {
    Result<void> decoded = decode_page_values(page, column, dictionary, builder);
    if (!decoded) return decoded;
  }
  return {};
}

// The builder's rows at the positions, as plain lanes of the column's kind.
ChunkValues take_built_rows(ParquetValueBuilder& builder, std::span<const uint32_t> positions) {
  BlockVector<uint8_t> validity(positions.size(), 1);
  if (builder.has_nulls) {
    for (size_t i = 0; i < positions.size(); ++i) validity[i] = builder.validity[positions[i]];
  }
  const auto take = [&](const auto& source) {
    std::decay_t<decltype(source)> out(positions.size());
    for (size_t i = 0; i < positions.size(); ++i) out[i] = source[positions[i]];
    return out;
  };
  switch (builder.kind) {
    case Kind::Bool: return BoolValues{take(builder.bools), std::move(validity)};
    case Kind::Float: return FloatValues{take(builder.floats), std::move(validity)};
    default: return IntValues{take(builder.finish_ints()), std::move(validity)};
  }
}

}  // namespace

// --- Whole chunks ------------------------------------------------------------------------------

Result<ChunkValues> decode_chunk_values(const ParquetColumn& column, const std::optional<PageBuffer>& dictionary,
                                        std::span<const DataPage> pages) {
  if (column.kind == Kind::Str) {
    const bool all_coded = std::all_of(pages.begin(), pages.end(),
                                       [](const DataPage& page) { return is_dictionary_coded(page.encoding); });
    if (dictionary && all_coded) return decode_dict_text(column, *dictionary, pages);
    Result<StrViews> views = decode_text_chunk_views(dictionary, pages, column.nullable);
    if (!views) return std::move(views).error();
    return ChunkValues(TextValues{std::move(views).value()});
  }
  Result<std::optional<ParquetDict>> decoded = decode_number_dictionary(column, dictionary);
  if (!decoded) return std::move(decoded).error();
  ParquetValueBuilder builder(column.kind);
  builder.reserve_for(pages);
  Result<void> built = build_pages(builder, column, *decoded ? &**decoded : nullptr, pages);
  if (!built) return std::move(built).error();
  switch (column.kind) {
    case Kind::Bool: return ChunkValues(BoolValues{std::move(builder.bools), builder.take_validity()});
    case Kind::Float: return ChunkValues(FloatValues{std::move(builder.floats), builder.take_validity()});
    default:
      if (!builder.narrow.empty() && builder.ints.empty())
        return ChunkValues(NarrowIntValues{builder.base, std::move(builder.narrow), builder.take_validity()});
      BlockVector<int64_t> ints = std::move(builder.finish_ints());
      return ChunkValues(IntValues{std::move(ints), builder.take_validity()});
  }
}

// --- The selected-row gather -------------------------------------------------------------------

namespace {

// The dictionary entries a gather reads, sizeof(T) bytes each in the lane type's layout: decoded
// entries, or the plain bytes of a page whose decoding would only copy them. None without bytes.
template <class T>
struct DictEntries {
  const uint8_t* bytes = nullptr;
  uint64_t count = 0;
};

// The gather of gather_numeric_rows with the lane type fixed: int64_t for integer-like columns,
// double for float ones. Pages come one at a time, in row order; the rows are written straight
// into `lanes`, one lane per requested row, with the kind, the page's encoding and the dictionary
// settled once per page, not once per row.
template <class T>
class NumericRowGather {
 public:
  NumericRowGather(const ParquetColumn& column, std::span<const uint32_t> rows, T* lanes)
      : column_(column), rows_(rows), lanes_(lanes) {}

  bool done() const noexcept { return next_ == rows_.size(); }

  // Serves the requested rows inside the page from `entries`, the dictionary's entries of the lane
  // type (none without a dictionary, or with one of another type). False declines the chunk.
  Result<bool> page(const PageAt& at, DictEntries<T> entries) {
    if (done()) return true;
    const DataPage& page = *at.page;
    const uint64_t first = at.first_row;
    const uint64_t count = static_cast<uint64_t>(std::max<int64_t>(page.num_values, 0));
    uint64_t end;
    if (__builtin_add_overflow(first, count, &end)) return false;
    size_t last = next_;
    while (last < rows_.size() && rows_[last] < end) ++last;
    if (last == next_) return true;
    // A row before this page lies in no listed page: the caller's full decode answers it.
    if (rows_[next_] < first) return false;

    Result<DefLevels> levels = decode_def_levels(page, column_.nullable);
    if (!levels) return std::move(levels).error();
    if (levels->levels && present_count(*levels, count) != count) return false;
    const std::span<const uint8_t> bytes = page.bytes->bytes();
    if (levels->values_offset > bytes.size()) return format_error(MSG_VALUES_TRUNCATED);
    const std::span<const uint8_t> section = bytes.subspan(static_cast<size_t>(levels->values_offset));
    T* const lanes = lanes_;

    if (page.encoding == ENCODING_PLAIN) {
      const int32_t physical = column_.physical_type;
      const uint64_t width = physical == PARQUET_INT32 || physical == PARQUET_FLOAT ? 4 : 8;
      uint64_t needed;
      if (__builtin_mul_overflow(count, width, &needed) || section.size() < needed)
        return format_error(MSG_VALUES_TRUNCATED);
      const uint8_t* const values = section.data();
      if constexpr (std::is_same_v<T, double>) {
        if (physical == PARQUET_DOUBLE) {
          for (size_t k = next_; k < last; ++k) std::memcpy(&lanes[k], values + (rows_[k] - first) * 8, 8);
        } else {
          for (size_t k = next_; k < last; ++k) lanes[k] = plain_float_at(values + (rows_[k] - first) * width, physical);
        }
      } else {
        for (size_t k = next_; k < last; ++k) {
          const uint8_t* value = values + (rows_[k] - first) * width;
          const std::optional<int64_t> converted = plain_int_at(value, column_);
          if (!converted) return int_range_error(column_, value);
          lanes[k] = *converted;
        }
      }
    } else if (is_dictionary_coded(page.encoding)) {
      if (entries.bytes == nullptr) return false;
      const uint8_t* const entry = entries.bytes;
      const uint64_t entry_count = entries.count;
      if (section.empty()) return format_error(MSG_VALUES_TRUNCATED);
      const uint32_t width = section[0];
      if (width > 32) return width_error(width);
      const uint64_t mask = width_mask(width);
      CompactReader reader(section.subspan(1));
      unsigned __int128 run_start = 0;  // the page slot at which the current run starts
      size_t k = next_;
      while (k < last) {
        const uint64_t header = read_compact_varint(reader);
        if (reader.failed()) return reader.error();
        const uint64_t length = header >> 1;
        if (header & 1) {
          const unsigned __int128 run_bytes = static_cast<unsigned __int128>(length) * width;
          if (run_bytes > reader.remaining()) return format_error(MSG_VALUES_TRUNCATED);
          const std::span<const uint8_t> run(reader.take(static_cast<uint64_t>(run_bytes)),
                                             static_cast<size_t>(run_bytes));
          const unsigned __int128 run_end = run_start + static_cast<unsigned __int128>(length) * 8;
          for (; k < last && rows_[k] - first < run_end; ++k) {
            const uint64_t slot = static_cast<uint64_t>(rows_[k] - first - run_start);
            const uint64_t index = width == 0 ? 0 : read_bits(run, width, mask, slot * width);
            if (index >= entry_count) return EngineError::shape();
            std::memcpy(&lanes[k], entry + index * sizeof(T), sizeof(T));
          }
          run_start = run_end;
        } else {
          const uint32_t value_bytes = (width + 7) / 8;
          const uint8_t* stored = reader.take(value_bytes);
          if (stored == nullptr) return reader.error();
          uint64_t index = 0;
          for (uint32_t b = 0; b < value_bytes; ++b) index |= uint64_t{stored[b]} << (8 * b);
          const unsigned __int128 run_end = run_start + length;
          if (k < last && rows_[k] - first < run_end) {
            if (index >= entry_count) return EngineError::shape();
            T value;
            std::memcpy(&value, entry + index * sizeof(T), sizeof(T));
            for (; k < last && rows_[k] - first < run_end; ++k) lanes[k] = value;
          }
          run_start = run_end;
        }
      }
    } else {
      return false;
    }
    next_ = last;
    return true;
  }

 private:
  const ParquetColumn& column_;
  std::span<const uint32_t> rows_;
  T* lanes_;
  size_t next_ = 0;  // the first row not served yet
};

// Gathered lanes as values, every row valid.
template <class T>
ChunkValues gathered_values(BlockVector<T> lanes) {
  BlockVector<uint8_t> validity(lanes.size(), 1);
  if constexpr (std::is_same_v<T, double>) {
    return FloatValues{std::move(lanes), std::move(validity)};
  } else {
    return IntValues{std::move(lanes), std::move(validity)};
  }
}

// The dictionary's entries of the lane type, or none.
template <class T>
DictEntries<T> dictionary_entries(const ParquetDict* dictionary) {
  const BlockVector<T>* entries = dictionary == nullptr ? nullptr : std::get_if<BlockVector<T>>(dictionary);
  if (entries == nullptr) return {};
  return {reinterpret_cast<const uint8_t*>(entries->data()), entries->size()};
}

template <class T>
Result<std::optional<ChunkValues>> gather_listed(std::span<const PageAt> pages, const ParquetColumn& column,
                                                 const ParquetDict* dictionary, std::span<const uint32_t> rows) {
  using Outcome = std::optional<ChunkValues>;
  BlockVector<T> lanes(rows.size());
  NumericRowGather<T> gather(column, rows, lanes.data());
  const DictEntries<T> entries = dictionary_entries<T>(dictionary);
  for (const PageAt& at : pages) {
    if (gather.done()) break;
    Result<bool> served = gather.page(at, entries);
    if (!served) return std::move(served).error();
    if (!*served) return Outcome();
  }
  // Every requested row must have come from a listed page.
  if (!gather.done()) return Outcome();
  return Outcome(gathered_values(std::move(lanes)));
}

}  // namespace

Result<std::optional<ChunkValues>> gather_numeric_rows(std::span<const PageAt> pages, const ParquetColumn& column,
                                                       const ParquetDict* dictionary, std::span<const uint32_t> rows) {
  if (column.kind == Kind::Bool || column.kind == Kind::Str) return std::optional<ChunkValues>();
  if (column.kind == Kind::Float) return gather_listed<double>(pages, column, dictionary, rows);
  return gather_listed<int64_t>(pages, column, dictionary, rows);
}

namespace {

// The walk's filter for requested rows (ascending, inside the row group): it keeps a data page
// only when a requested row falls inside it and checks every page's count, so that the kept
// pages' rows stay within the row group.
struct RequestedPages {
  RequestedPages(std::span<const uint32_t> requested_rows, int64_t row_count)
      : rows(requested_rows), num_rows(row_count) {}

  DataPageFilter filter() {
    return [this](int64_t num_values) -> Result<bool> {
      Result<void> counted = check_page_value_count(num_values, num_rows);
      if (!counted) return std::move(counted).error();
      const uint64_t count = static_cast<uint64_t>(num_values);
      if (first + count > static_cast<uint64_t>(num_rows)) return format_error(MSG_ROW_COUNT);
      // A search, not a step per row: a dense request would walk every row between pages.
      cursor = static_cast<size_t>(std::lower_bound(rows.begin() + static_cast<std::ptrdiff_t>(cursor), rows.end(), first) -
                                   rows.begin());
      const bool hit = cursor < rows.size() && rows[cursor] < first + count;
      if (hit) first_rows.push_back(first);
      first += count;
      return hit;
    };
  }

  std::span<const uint32_t> rows;
  int64_t num_rows;
  std::vector<uint64_t> first_rows;  // of each kept page
  uint64_t first = 0;                // the row after the pages walked so far
  size_t cursor = 0;
};

// The requested rows of a numeric chunk gathered while the walk goes, each page dropped as soon
// as its rows are taken, so that one decompressed page is held at a time instead of the chunk.
// None when the gather declines or meets a fault in a page's values or in the dictionary: the
// caller's walk over the whole chunk then answers, with the error it has always given. An error
// returned here is the walk's own, which that walk meets first too.
template <class T>
Result<std::optional<ChunkValues>> stream_numeric_rows(std::span<const uint8_t> bytes, int32_t codec,
                                                       const ParquetColumn& column, int64_t num_rows,
                                                       std::span<const uint32_t> rows) {
  using Outcome = std::optional<ChunkValues>;
  RequestedPages requested(rows, num_rows);
  BlockVector<T> lanes(rows.size());
  NumericRowGather<T> gather(column, rows, lanes.data());
  std::optional<ParquetDict> dictionary;
  const uint8_t* dictionary_bytes = nullptr;  // the page buffer `dictionary` was decoded from
  bool declined = false;
  // A dictionary page met after the gather began would have served every page of the chunk.
  const auto same_dictionary = [&](const ChunkPages& chunk) {
    return (chunk.dictionary ? chunk.dictionary->data() : nullptr) == dictionary_bytes;
  };
  const KeptPageSink sink = [&](ChunkPages& chunk) -> Result<bool> {
    const DataPage page = std::move(chunk.pages.back());
    chunk.pages.pop_back();
    if (!dictionary && chunk.dictionary) {
      Result<ParquetDict> decoded = decode_dictionary_page(chunk.dictionary->bytes(), column);
      if (!decoded) {
        declined = true;
        return false;
      }
      dictionary = std::move(decoded).value();
      dictionary_bytes = chunk.dictionary->data();
    }
    if (!same_dictionary(chunk)) {
      declined = true;
      return false;
    }
    Result<bool> served =
        gather.page(PageAt{&page, requested.first_rows.back()}, dictionary_entries<T>(dictionary ? &*dictionary : nullptr));
    declined = !served || !*served;
    return !declined;
  };
  Result<ChunkPages> walked = collect_chunk_pages(bytes, codec, requested.filter(), sink);
  if (!walked) return std::move(walked).error();
  if (declined) return Outcome();
  if (requested.first != static_cast<uint64_t>(num_rows)) return format_error(MSG_ROW_COUNT);
  // A dictionary never decoded (no page was kept) is still checked by the caller's decode.
  if (!same_dictionary(*walked) || !gather.done()) return Outcome();
  return Outcome(gathered_values(std::move(lanes)));
}

// The pages of one chunk's gather, claimed one at a time by the thread that reads the chunk and by
// the pool workers that are idle, each page decompressed and gathered into the lanes of its own
// rows. The reading thread does not wait for the queue entries it pushed, only for the pages: an
// entry that a busy pool reaches after the last page was done finds every page claimed and touches
// nothing but this block, which the entries keep alive. Everything a page's work reads lives in
// the reading thread's frame and is only reached through a claimed page, before the wait ends.
class PageClaims {
 public:
  using PageWork = std::function<void(size_t page)>;

  PageClaims(size_t pages, uint64_t helpers, const PageWork& work)
      : pages_(pages), work_(&work), job_(TaskRef(claim_), helpers) {}

  // The pages on this thread and on up to `helpers` pool workers; returns when every page is done,
  // raising again the first exception a page's work raised.
  static void run(size_t pages, uint64_t helpers, const PageWork& work) {
    auto claims = std::allocate_shared<PageClaims>(BlockAllocator<PageClaims>(), pages, helpers, work);
    if (helpers > 0) {
      WorkerPool& pool = runtime().pool;
      pool.ensure_workers(helpers);
      // An aliasing share: the entries hold the whole block through its job.
      pool.push_jobs(std::shared_ptr<JobState>(claims, &claims->job_), helpers + 1);
    }
    claims->claim();
    std::unique_lock<std::mutex> lock(claims->lock_);
    claims->all_done_.wait(lock, [&] { return claims->done_.load(std::memory_order_acquire) == pages; });
    if (claims->failure_) std::rethrow_exception(claims->failure_);
  }

 private:
  struct Claim {
    PageClaims* owner;
    void operator()(uint64_t) const { owner->claim(); }
  };

  void claim() noexcept {
    for (size_t page = next_.fetch_add(1); page < pages_; page = next_.fetch_add(1)) {
      try {
        (*work_)(page);
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!failure_) failure_ = std::current_exception();
      }
      if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == pages_) {
        std::lock_guard<std::mutex> guard(lock_);
        all_done_.notify_all();
      }
    }
  }

  const size_t pages_;
  const PageWork* const work_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
  std::mutex lock_;
  std::condition_variable all_done_;
  std::exception_ptr failure_;
  Claim claim_{this};
  JobState job_;  // its entries run claim(); nothing waits for its count
};

// The same gather with the kept pages shared out among this thread and up to `workers` - 1 idle
// pool workers: the walk over the headers runs first and decompresses nothing, then the pages are
// claimed one at a time (PageClaims). Only a chunk whose every step succeeds is answered; anything
// else (a fault, a dictionary page after a data page, a page the gather declines) returns none
// before any result is kept, and the one-page-at-a-time walk then answers, with its own error
// where there is one.
template <class T>
std::optional<ChunkValues> shared_numeric_rows(std::span<const uint8_t> bytes, int32_t codec,
                                               const ParquetColumn& column, int64_t num_rows,
                                               std::span<const uint32_t> rows, uint64_t workers) {
  using Outcome = std::optional<ChunkValues>;
  RequestedPages requested(rows, num_rows);
  std::optional<StoredPage> dictionary_page;
  std::vector<StoredPage> kept;
  bool declined = false;
  const Result<void> walked = walk_chunk_pages(bytes, requested.filter(), [&](const StoredPage& page) -> Result<bool> {
    if (page.header.type != PAGE_DICTIONARY) {
      kept.push_back(page);
    } else if (kept.empty()) {
      dictionary_page = page;
    } else {
      declined = true;
    }
    return !declined;
  });
  if (!walked || declined || requested.first != static_cast<uint64_t>(num_rows) || kept.size() < 2) return Outcome();

  // A DOUBLE dictionary decodes to a copy of its bytes, and refuses only a length that is no
  // multiple of 8: its page serves as it is. Other dictionaries are decoded.
  ChunkPages holder;
  std::optional<ParquetDict> dictionary;
  DictEntries<T> entries;
  if (dictionary_page) {
    if (!add_stored_page(*dictionary_page, codec, holder)) return Outcome();
    const std::span<const uint8_t> page = holder.dictionary->bytes();
    if constexpr (std::is_same_v<T, double>) {
      if (column.kind == Kind::Float && column.physical_type == PARQUET_DOUBLE && page.size() % sizeof(double) == 0)
        entries = {page.data(), page.size() / sizeof(double)};
    }
    if (entries.bytes == nullptr) {
      Result<ParquetDict> decoded = decode_dictionary_page(page, column);
      if (!decoded) return Outcome();
      dictionary = std::move(decoded).value();
      entries = dictionary_entries<T>(&*dictionary);
    }
  }

  const std::vector<uint64_t>& first_rows = requested.first_rows;
  // The requested rows of kept page p are rows[row_starts[p], row_starts[p + 1]).
  BlockVector<size_t> row_starts(kept.size() + 1, rows.size());
  for (size_t page = 0; page < kept.size(); ++page) {
    row_starts[page] =
        static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), first_rows[page]) - rows.begin());
  }
  BlockVector<T> lanes(rows.size());
  BlockVector<uint8_t> served(kept.size(), 0);
  const PageClaims::PageWork work = [&](size_t page) {
    ChunkPages held;
    if (!add_stored_page(kept[page], codec, held)) return;
    const size_t first_row = row_starts[page];
    NumericRowGather<T> gather(column, rows.subspan(first_row, row_starts[page + 1] - first_row),
                               lanes.data() + first_row);
    const Result<bool> gathered = gather.page(PageAt{&held.pages.back(), first_rows[page]}, entries);
    served[page] = gathered && *gathered && gather.done() ? 1 : 0;
  };
  PageClaims::run(kept.size(), std::min<uint64_t>(workers, kept.size()) - 1, work);
  if (std::any_of(served.begin(), served.end(), [](uint8_t flag) { return flag == 0; })) return Outcome();
  return Outcome(gathered_values(std::move(lanes)));
}

}  // namespace

// --- Requested rows ----------------------------------------------------------------------------

bool rows_ascending_below(std::span<const uint32_t> rows, uint64_t limit) {
  if (rows.empty()) return true;
  uint32_t descending = 0;
  for (size_t i = 1; i < rows.size(); ++i) descending |= rows[i] < rows[i - 1] ? 1 : 0;
  return descending == 0 && rows.back() < limit;
}

Result<ChunkValues> decode_chunk_rows(std::span<const uint8_t> file, const ColumnChunkMeta& chunk_meta,
                                      const ParquetColumn& column, int64_t num_rows, std::span<const uint32_t> rows,
                                      uint64_t workers) {
  if (num_rows < 0) return format_error(MSG_ROW_COUNT);
  // The one pass without branches decides; only a list it refuses is walked again for its first fault.
  if (!rows_ascending_below(rows, static_cast<uint64_t>(num_rows))) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] >= static_cast<uint64_t>(num_rows)) stop_index_out_of_bounds(rows[i], static_cast<uint64_t>(num_rows));
      TARVIK_ASSERT(i == 0 || rows[i - 1] <= rows[i]);
    }
  }
  Result<std::span<const uint8_t>> bytes = locate_chunk(file, chunk_meta);
  if (!bytes) return std::move(bytes).error();

  if (column.kind != Kind::Str && column.kind != Kind::Bool && workers > 1 && !rows.empty()) {
    std::optional<ChunkValues> shared =
        column.kind == Kind::Float
            ? shared_numeric_rows<double>(*bytes, chunk_meta.codec, column, num_rows, rows, workers)
            : shared_numeric_rows<int64_t>(*bytes, chunk_meta.codec, column, num_rows, rows, workers);
    if (shared) return std::move(*shared);
  }
  if (column.kind != Kind::Str && column.kind != Kind::Bool) {
    Result<std::optional<ChunkValues>> streamed =
        column.kind == Kind::Float ? stream_numeric_rows<double>(*bytes, chunk_meta.codec, column, num_rows, rows)
                                   : stream_numeric_rows<int64_t>(*bytes, chunk_meta.codec, column, num_rows, rows);
    if (!streamed) return std::move(streamed).error();
    if (*streamed) return std::move(**streamed);
  }

  RequestedPages requested(rows, num_rows);
  Result<ChunkPages> chunk = collect_chunk_pages(*bytes, chunk_meta.codec, requested.filter());
  if (!chunk) return std::move(chunk).error();
  if (requested.first != static_cast<uint64_t>(num_rows)) return format_error(MSG_ROW_COUNT);
  const std::vector<uint64_t>& first_rows = requested.first_rows;
  const std::vector<DataPage>& kept = chunk->pages;
  TARVIK_ASSERT(kept.size() == first_rows.size());

  // Each row's position among the rows of the kept pages.
  BlockVector<uint32_t> positions(rows.size());
  size_t page = 0;
  uint64_t before = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    while (page < kept.size() && rows[i] >= first_rows[page] + static_cast<uint64_t>(kept[page].num_values)) {
      before += static_cast<uint64_t>(kept[page].num_values);
      ++page;
    }
    TARVIK_ASSERT(page < kept.size() && rows[i] >= first_rows[page]);
    positions[i] = static_cast<uint32_t>(before + rows[i] - first_rows[page]);
  }

  if (column.kind == Kind::Str) {
    Result<StrViews> views = decode_text_chunk_views(chunk->dictionary, kept, column.nullable);
    if (!views) return std::move(views).error();
    return ChunkValues(TextValues{take_str_views(*views, positions)});
  }
  Result<std::optional<ParquetDict>> dictionary = decode_number_dictionary(column, chunk->dictionary);
  if (!dictionary) return std::move(dictionary).error();
  const ParquetDict* entries = *dictionary ? &**dictionary : nullptr;
  std::vector<PageAt> listed;
  listed.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) listed.push_back(PageAt{&kept[i], first_rows[i]});
  Result<std::optional<ChunkValues>> gathered = gather_numeric_rows(listed, column, entries, rows);
  if (!gathered) return std::move(gathered).error();
  if (*gathered) return std::move(**gathered);
  ParquetValueBuilder builder(column.kind);
  Result<void> built = build_pages(builder, column, entries, kept);
  if (!built) return std::move(built).error();
  return take_built_rows(builder, positions);
}

}  // namespace tarvik
