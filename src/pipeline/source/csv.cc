#include "pipeline/source/csv.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "exec/parallel.h"
#include "io/csv/parse.h"
#include "io/csv/read.h"

namespace tarvik {

namespace {

uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 1;
}

// Hands the whole pages inside [from, to) of the mapped bytes back to the kernel; they are read from
// the file again if touched later.
void release_pages(std::string_view mapped, uint64_t from, uint64_t to) {
  const uint64_t page = page_size();
  const uint64_t start = (from + page - 1) / page * page;
  const uint64_t end = to / page * page;
  if (end <= start) return;
  ::madvise(const_cast<char*>(mapped.data()) + start, end - start, MADV_DONTNEED);
}

// The records of bytes [start, size) and where every run of CSV_MORSEL_RECORDS records starts, as
// the line-by-line scan finds them (every line feed ends a record; a final line that is empty once
// its carriage return is dropped is none), found on `workers` threads: each span's line feeds are
// counted piece by piece, then each span notes the starts its count says fall inside it, searching
// only the pieces whose counts say they hold one, and hands its pages back to the kernel.
struct CountedRecords {
  uint64_t records = 0;
  std::vector<uint64_t> morsel_starts;  // after the first, which is `start`
};

// The bytes whose line feeds the first pass counts as one.
constexpr uint64_t COUNT_PIECE_BYTES = 4096;

CountedRecords count_records_in_parallel(std::string_view bytes, uint64_t start, uint64_t workers) {
  const uint64_t size = bytes.size();
  BlockVector<std::pair<uint64_t, uint64_t>> spans;
  const uint64_t span_bytes = std::max<uint64_t>(csv_parallel_sizes().count_span_bytes, 1);
  for (uint64_t from = start; from < size; from += span_bytes) spans.emplace_back(from, std::min(size, from + span_bytes));
  // Per span, the line feeds of each piece of COUNT_PIECE_BYTES from the span's start.
  const BlockVector<std::vector<uint32_t>> piece_feeds = scoped_claim_map(spans, workers, [&](const auto& span) {
    std::vector<uint32_t> counts;
    counts.reserve((span.second - span.first + COUNT_PIECE_BYTES - 1) / COUNT_PIECE_BYTES);
    for (uint64_t from = span.first; from < span.second; from += COUNT_PIECE_BYTES) {
      const uint64_t length = std::min(COUNT_PIECE_BYTES, span.second - from);
      counts.push_back(static_cast<uint32_t>(count_line_feeds(bytes.data() + from, length)));
    }
    return counts;
  });
  BlockVector<uint64_t> feeds;
  BlockVector<std::pair<uint64_t, uint64_t>> counted;  // (span index, feeds before it)
  uint64_t total = 0;
  for (uint64_t index = 0; index < spans.size(); ++index) {
    counted.emplace_back(index, total);
    uint64_t span_total = 0;
    for (const uint32_t count : piece_feeds[index]) span_total += count;
    feeds.push_back(span_total);
    total += span_total;
  }
  // Line feed number k (from 1) ends record k; every CSV_MORSEL_RECORDS-th starts a morsel after it.
  BlockVector<std::vector<uint64_t>> found = scoped_claim_map(counted, workers, [&](const auto& item) {
    const auto [from, to] = spans[item.first];
    const std::vector<uint32_t>& counts = piece_feeds[item.first];
    const uint64_t last_number = item.second + feeds[item.first];
    std::vector<uint64_t> starts;
    uint64_t number = item.second;  // line feeds before `search`
    uint64_t piece = 0;
    uint64_t search = from;
    uint64_t left = counts.empty() ? 0 : counts[0];  // line feeds in [search, end of `piece`)
    while (true) {
      const uint64_t target = (number / CSV_MORSEL_RECORDS + 1) * CSV_MORSEL_RECORDS;
      if (target > last_number) break;
      uint64_t wanted = target - number;
      // Pieces that end before the wanted line feed are stepped over by their counts.
      while (left < wanted) {
        wanted -= left;
        number += left;
        ++piece;
        search = from + piece * COUNT_PIECE_BYTES;
        left = counts[piece];
      }
      const uint64_t piece_end = std::min(to, from + (piece + 1) * COUNT_PIECE_BYTES);
      const char* feed = nth_line_feed(bytes.data() + search, bytes.data() + piece_end, wanted);
      number += wanted;
      left -= wanted;
      search = static_cast<uint64_t>(feed - bytes.data()) + 1;
      starts.push_back(search);
    }
    // Each worker releases the span it read, so the release costs no serial pass over the file.
    release_pages(bytes, from, to);
    return starts;
  });
  CountedRecords out;
  for (const std::vector<uint64_t>& starts : found) {
    out.morsel_starts.insert(out.morsel_starts.end(), starts.begin(), starts.end());
  }
  out.records = total;
  // The line after the last line feed, or the last line itself when the data ends in one.
  const auto* last_feed = static_cast<const char*>(::memrchr(bytes.data() + start, '\n', size - start));
  const auto empty_line = [&](uint64_t from, uint64_t to) {
    return to == from || (to == from + 1 && bytes[from] == '\r');
  };
  if (last_feed == nullptr) {
    if (!empty_line(start, size)) out.records = 1;
  } else {
    const auto feed = static_cast<uint64_t>(last_feed - bytes.data());
    if (feed + 1 < size) {
      if (!empty_line(feed + 1, size)) ++out.records;
    } else {
      const auto* before =
          feed > start ? static_cast<const char*>(::memrchr(bytes.data() + start, '\n', feed - start)) : nullptr;
      const uint64_t line_start = before == nullptr ? start : static_cast<uint64_t>(before - bytes.data()) + 1;
      if (empty_line(line_start, feed)) --out.records;
    }
  }
  // A start past the last record (the dropped empty line's) is none; a last record without a line
  // feed ends at the end of the data.
  out.morsel_starts.resize(std::min<uint64_t>(out.morsel_starts.size(), out.records / CSV_MORSEL_RECORDS));
  if (out.records > total && out.records % CSV_MORSEL_RECORDS == 0) out.morsel_starts.push_back(size);
  return out;
}

}  // namespace

Result<std::unique_ptr<CsvSource>> open_csv_source(std::string_view path, const CsvOptions& options,
                                                   const Schema& schema, const std::vector<std::string>& projection,
                                                   std::optional<uint64_t> row_cap) {
  Result<CsvMapping> mapped = map_csv_file(path);
  if (!mapped) return std::move(mapped).error();
  auto source = std::make_unique<CsvSource>();
  source->mapping_ = std::move(mapped).value();
  const std::string_view bytes = source->mapping_.bytes();
  const uint64_t size = bytes.size();

  uint64_t data_start = 0;
  if (options.has_header) {
    const auto* feed = static_cast<const char*>(std::memchr(bytes.data(), '\n', size));
    const uint64_t first_feed = feed == nullptr ? size : static_cast<uint64_t>(feed - bytes.data());
    uint64_t header_end = first_feed;
    if (header_end > 0 && bytes[header_end - 1] == '\r') --header_end;
    CsvScratch scratch;
    Result<void> split = split_csv_record(bytes.substr(0, header_end), options.delimiter, 1, scratch.fields);
    if (!split) return std::move(split).error();
    if (scratch.fields.size() != schema.size()) return csv_field_count_error(schema.size(), scratch.fields.size(), 1);
    data_start = std::min(first_feed + 1, size);
  }

  // The first field of each name, looked up by hash so that wide files stay linear.
  std::unordered_map<std::string_view, uint64_t> positions;
  positions.reserve(schema.size());
  for (uint64_t index = 0; index < schema.size(); ++index) positions.emplace(schema[index].name, index);
  std::vector<bool> projected(schema.size(), false);
  for (const std::string& name : projection) {
    const auto found = positions.find(name);
    if (found == positions.end()) return EngineError::type();
    const uint64_t index = found->second;
    // A field read twice would leave one of its two output columns without values.
    if (projected[index]) return EngineError::type();
    projected[index] = true;
    source->projection_.push_back(index);
    source->kinds_.push_back(schema[index].kind);
  }
  source->field_map_ = csv_field_map(schema.size(), source->projection_);

  source->morsel_starts_.push_back(data_start);
  const uint64_t workers = effective_worker_count();
  if (!row_cap && workers > 1 && size - data_start >= csv_parallel_sizes().count_bytes) {
    CountedRecords counted = count_records_in_parallel(bytes, data_start, workers);
    source->morsel_starts_.insert(source->morsel_starts_.end(), counted.morsel_starts.begin(),
                                  counted.morsel_starts.end());
    if (counted.records % CSV_MORSEL_RECORDS != 0) source->morsel_starts_.push_back(size);
    source->options_ = options;
    source->schema_ = schema;
    source->record_count_ = counted.records;
    source->complete_ = true;
    source->count_region_readers();
    return source;
  }
  const uint64_t limit = row_cap.value_or(UINT64_MAX);
  CsvLines lines(bytes, data_start);
  uint64_t records = 0;
  uint64_t released = 0;
  bool complete = true;
  while (records < limit) {
    // Whole lines up to the next morsel start (or the cap) at once, else one line.
    uint64_t stepped = lines.skip(std::min(CSV_MORSEL_RECORDS - records % CSV_MORSEL_RECORDS, limit - records));
    if (stepped == 0) {
      if (!lines.next()) break;
      stepped = 1;
    }
    records += stepped;
    const uint64_t next = lines.position();
    if (records % CSV_MORSEL_RECORDS == 0) source->morsel_starts_.push_back(std::min(next, size));
    if (next >= released + CSV_RELEASE_STRIDE) {
      release_pages(source->mapping_.bytes(), released, std::min(next, size));
      released = next;
    }
  }
  const uint64_t scanned_end = std::min(lines.position(), size);
  release_pages(source->mapping_.bytes(), released, scanned_end);
  if (records == limit) {
    // Stopped at the cap: complete only when no record follows.
    CsvLines rest(bytes, lines.position());
    complete = !rest.next().has_value();
  }
  if (records % CSV_MORSEL_RECORDS != 0) source->morsel_starts_.push_back(scanned_end);
  source->options_ = options;
  source->schema_ = schema;
  source->record_count_ = records;
  source->complete_ = complete;
  source->count_region_readers();
  return source;
}

namespace {

// The release regions the bytes [start, end) of a morsel lie in (the first alone for no bytes).
std::pair<uint64_t, uint64_t> morsel_regions(uint64_t start, uint64_t end) {
  return {start / CSV_RELEASE_REGION, (std::max(end, start + 1) - 1) / CSV_RELEASE_REGION};
}

}  // namespace

void CsvSource::count_region_readers() {
  const uint64_t regions = mapping_.length() / CSV_RELEASE_REGION + 1;
  unread_in_region_ = std::make_unique<std::atomic<uint32_t>[]>(regions);
  for (uint64_t morsel = 0; morsel + 1 < morsel_starts_.size(); ++morsel) {
    const auto [first, last] = morsel_regions(morsel_starts_[morsel], morsel_starts_[morsel + 1]);
    for (uint64_t region = first; region <= last; ++region) unread_in_region_[region].fetch_add(1, std::memory_order_relaxed);
  }
}

void CsvSource::release_read_regions(uint64_t start, uint64_t end) {
  const auto [first, last] = morsel_regions(start, end);
  for (uint64_t region = first; region <= last; ++region) {
    // A morsel read again finds its regions' counts at zero already and leaves them there.
    uint32_t unread = unread_in_region_[region].load(std::memory_order_relaxed);
    while (unread != 0 && !unread_in_region_[region].compare_exchange_weak(unread, unread - 1, std::memory_order_acq_rel)) {
    }
    if (unread == 1) {
      release_pages(mapping_.bytes(), region * CSV_RELEASE_REGION,
                    std::min(mapping_.length(), (region + 1) * CSV_RELEASE_REGION));
    }
  }
}

uint64_t CsvSource::morsel_count() const {
  return (record_count_ >> 11) + ((record_count_ & (CSV_MORSEL_RECORDS - 1)) != 0 ? 1 : 0);
}

Result<Batch> CsvSource::read_morsel(uint64_t morsel) {
  if (morsel + 1 >= morsel_starts_.size()) stop_index_out_of_bounds(morsel, morsel_count());
  const uint64_t start = morsel_starts_[morsel];
  const uint64_t end = morsel_starts_[morsel + 1];
  const bool ends_file = complete_ && morsel + 1 == morsel_count();
  const uint64_t first_line = morsel * CSV_MORSEL_RECORDS + 1 + (options_.has_header ? 1 : 0);
  const uint64_t rows = std::min(record_count_ - morsel * CSV_MORSEL_RECORDS, CSV_MORSEL_RECORDS);
  Result<std::vector<CellRef>> columns = parse_csv_chunk(mapping_.bytes().substr(start, end - start), ends_file,
                                                         first_line, options_.delimiter, schema_, projection_,
                                                         field_map_, rows);
  release_read_regions(start, end);
  if (!columns) return std::move(columns).error();
  Batch batch;
  batch.rows = rows;
  batch.columns.reserve(columns->size());
  for (CellRef& column : *columns) {
    // The morsel's records were counted by the line rule alone; the parse must agree.
    if (column->lanes != batch.rows) stop_assert_eq(column->lanes, batch.rows);
    batch.columns.emplace_back(ColumnRef::of_cell(std::move(column)));
  }
  return batch;
}

Result<CellRef> read_csv_scan_table(std::string_view path, const CsvOptions& options, const Schema& schema,
                                    const std::vector<std::string>& projection, std::optional<uint64_t> row_cap) {
  std::unordered_map<std::string_view, uint64_t> positions;
  positions.reserve(schema.size());
  for (uint64_t index = 0; index < schema.size(); ++index) positions.emplace(schema[index].name, index);
  std::vector<uint64_t> fields;
  fields.reserve(projection.size());
  for (const std::string& name : projection) {
    const auto found = positions.find(name);
    if (found == positions.end()) return EngineError::type();
    fields.push_back(found->second);
  }
  return read_csv_parallel(path, options, schema, fields, row_cap);
}

}  // namespace tarvik
