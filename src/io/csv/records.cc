#include "io/csv/records.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "io/object_fetch.h"
#include "utf8.h"

namespace tarvik {

namespace {

constexpr uint8_t LINE_FEED = '\n';
constexpr uint8_t CARRIAGE_RETURN = '\r';
constexpr char QUOTE = '"';
// How much of a value a message quotes.
constexpr size_t QUOTED_VALUE_BYTES = 256;

const char* find_byte(const char* from, const char* end, char byte) {
  return static_cast<const char*>(std::memchr(from, byte, static_cast<size_t>(end - from)));
}

// The same for the short fields that most records hold: the first bytes are looked at one by
// one, which costs less than a call that sets up a vector scan for a handful of bytes.
const char* find_field_byte(const char* from, const char* end, char byte) {
  constexpr ptrdiff_t SHORT_FIELD = 16;
  const char* const stop = end - from > SHORT_FIELD ? from + SHORT_FIELD : end;
  for (; from < stop; ++from) {
    if (*from == byte) return from;
  }
  return from == end ? nullptr : find_byte(from, end, byte);
}

EngineError io_message(std::string_view message) {
  return EngineError::io(IoError(IoErrorKind::InvalidInput, std::string(message)));
}

}  // namespace

CsvMapping& CsvMapping::operator=(CsvMapping&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(const_cast<uint8_t*>(address_), length_);
    address_ = other.address_;
    length_ = other.length_;
    other.address_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

CsvMapping::~CsvMapping() {
  if (address_ != nullptr) ::munmap(const_cast<uint8_t*>(address_), length_);
}

Result<CsvMapping> map_csv_file(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  const std::string local(path);
  // Non-blocking, so that a FIFO answers at once instead of waiting for a writer.
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return EngineError::io(IoError::last_os_error());
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    EngineError error = EngineError::io(IoError::last_os_error());
    ::close(fd);
    return error;
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return io_message(CSV_NOT_REGULAR_FILE);
  }
  if (status.st_size == 0) {
    ::close(fd);
    return EngineError::csv(std::string(CSV_EMPTY_FILE), 0);
  }
  const auto length = static_cast<uint64_t>(status.st_size);
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  const int map_errno = errno;
  ::close(fd);
  if (address == MAP_FAILED) return EngineError::io(IoError::from_os_error(map_errno));
  return CsvMapping(static_cast<const uint8_t*>(address), length);
}

std::optional<std::string_view> CsvLines::next() {
  const uint64_t size = data_.size();
  const uint64_t start = position_;
  if (start >= size) return std::nullopt;
  const char* base = data_.data();
  const char* found = find_byte(base + start, base + size, static_cast<char>(LINE_FEED));
  const uint64_t feed = found == nullptr ? size : static_cast<uint64_t>(found - base);
  uint64_t end = feed;
  if (feed > start && static_cast<uint8_t>(base[feed - 1]) == CARRIAGE_RETURN) --end;
  if (feed + 1 >= size && end == start && !keep_final_empty_) {
    position_ = size;
    return std::nullopt;
  }
  position_ = feed + 1;
  return data_.substr(start, end - start);
}

uint64_t count_line_feeds(const char* bytes, uint64_t length) noexcept {
  uint64_t count = 0;
  uint64_t position = 0;
#if defined(__SSE2__)
  // Each 16-byte step subtracts its compare result (0 or -1 per byte) from byte counters, which are
  // summed before they can wrap, after at most 255 steps.
  const __m128i feeds = _mm_set1_epi8(static_cast<char>(LINE_FEED));
  while (length - position >= 16) {
    const uint64_t steps = std::min<uint64_t>((length - position) / 16, 255);
    __m128i counters = _mm_setzero_si128();
    for (uint64_t step = 0; step < steps; ++step, position += 16) {
      const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + position));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(lanes, feeds));
    }
    const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) + static_cast<uint64_t>(_mm_extract_epi16(sums, 4));
  }
#else
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t LOW_BITS = 0x7f7f7f7f7f7f7f7fULL;
  for (; position + 8 <= length; position += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + position, 8);
    // A byte of x is zero exactly where the word holds a line feed; each such byte keeps its high
    // bit, moved to the byte's low bit and summed into the top byte by the multiplication.
    const uint64_t x = word ^ (ONES * LINE_FEED);
    const uint64_t found = ~(((x & LOW_BITS) + LOW_BITS) | x | LOW_BITS) >> 7;
    count += (found * ONES) >> 56;
  }
#endif
  for (; position < length; ++position) count += static_cast<uint8_t>(bytes[position]) == LINE_FEED ? 1 : 0;
  return count;
}

const char* nth_line_feed(const char* from, const char* end, uint64_t n) noexcept {
  // Whole steps are counted word by word; the step that holds the wanted line feed is searched.
  constexpr uint64_t STEP = 256;
  while (static_cast<uint64_t>(end - from) > STEP) {
    const uint64_t feeds = count_line_feeds(from, STEP);
    if (feeds >= n) break;
    n -= feeds;
    from += STEP;
  }
  while (true) {
    from = find_byte(from, end, static_cast<char>(LINE_FEED));
    if (--n == 0) return from;
    ++from;
  }
}

uint64_t CsvLines::skip(uint64_t most) {
  // Spans that end before the last byte: every line feed in them ends a line that counts.
  constexpr uint64_t SPAN = 4096;
  const uint64_t size = data_.size();
  uint64_t skipped = 0;
  while (skipped < most && position_ < size && size - position_ > SPAN) {
    const char* from = data_.data() + position_;
    const uint64_t feeds = count_line_feeds(from, SPAN);
    if (feeds == 0) break;
    if (feeds <= most - skipped) {
      const auto* last = static_cast<const char*>(::memrchr(from, LINE_FEED, SPAN));
      position_ = static_cast<uint64_t>(last - data_.data()) + 1;
      skipped += feeds;
      continue;
    }
    // The last line wanted ends inside this span, which holds more line feeds than are left.
    const char* const span_end = from + SPAN;
    while (skipped < most) {
      const char* feed = find_byte(data_.data() + position_, span_end, static_cast<char>(LINE_FEED));
      position_ = static_cast<uint64_t>(feed - data_.data()) + 1;
      ++skipped;
    }
  }
  return skipped;
}

CsvByteMasks csv_byte_masks(const char* bytes, size_t size, char separator) noexcept {
  // A short piece is copied into a zeroed buffer so that every 16-byte load stays inside it.
  alignas(16) char padded[64];
  const char* source = bytes;
  if (size < 64) {
    std::memset(padded, 0, sizeof(padded));
    std::memcpy(padded, bytes, size);
    source = padded;
  }
  CsvByteMasks masks{};
#if defined(__SSE2__)
  const __m128i separator_lanes = _mm_set1_epi8(separator);
  const __m128i feed_lanes = _mm_set1_epi8(static_cast<char>(LINE_FEED));
  const __m128i quote_lanes = _mm_set1_epi8(QUOTE);
  const __m128i return_lanes = _mm_set1_epi8(static_cast<char>(CARRIAGE_RETURN));
  for (size_t part = 0; part < 4; ++part) {
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + part * 16));
    const auto bits = [&](__m128i wanted) {
      return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes, wanted)))} << (16 * part);
    };
    masks.separators |= bits(separator_lanes);
    masks.line_feeds |= bits(feed_lanes);
    masks.quotes |= bits(quote_lanes);
    masks.carriage_returns |= bits(return_lanes);
    masks.high |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(lanes))} << (16 * part);
  }
#else
  for (size_t bit = 0; bit < 64; ++bit) {
    masks.separators |= uint64_t{source[bit] == separator} << bit;
    masks.line_feeds |= uint64_t{static_cast<uint8_t>(source[bit]) == LINE_FEED} << bit;
    masks.quotes |= uint64_t{source[bit] == QUOTE} << bit;
    masks.carriage_returns |= uint64_t{static_cast<uint8_t>(source[bit]) == CARRIAGE_RETURN} << bit;
    masks.high |= uint64_t{static_cast<uint8_t>(source[bit]) >= 0x80} << bit;
  }
#endif
  // The padding may hold the separator (a NUL delimiter): no bit past the piece.
  if (size < 64) {
    const uint64_t inside = (uint64_t{1} << size) - 1;
    masks.separators &= inside;
    masks.line_feeds &= inside;
    masks.quotes &= inside;
    masks.carriage_returns &= inside;
    masks.high &= inside;
  }
  return masks;
}

namespace {

// Records up to this long are split from bit masks of their separators and quotes, made in one
// pass over the record; longer ones field by field.
constexpr size_t MASKED_RECORD_BYTES = 256;
constexpr size_t MASK_WORDS = MASKED_RECORD_BYTES / 64;

// Bit i of word w is set where byte 64 * w + i of the record is `byte`; no bit at or past `size`.
struct RecordMasks {
  uint64_t separators[MASK_WORDS];
  uint64_t quotes[MASK_WORDS];
};

void build_record_masks(const char* record, size_t size, char separator, RecordMasks& masks) {
  for (size_t word = 0; word * 64 < size; ++word) {
    const CsvByteMasks found = csv_byte_masks(record + word * 64, std::min<size_t>(64, size - word * 64), separator);
    masks.separators[word] = found.separators;
    masks.quotes[word] = found.quotes;
  }
}

// The first set bit at or after `from`, or `size` when none is.
size_t next_set_bit(const uint64_t* mask, size_t from, size_t size) {
  if (from >= size) return size;
  size_t word = from / 64;
  uint64_t bits = mask[word] & (~uint64_t{0} << (from % 64));
  const size_t words = (size + 63) / 64;
  while (bits == 0) {
    if (++word == words) return size;
    bits = mask[word];
  }
  return word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
}

// The split of a record of at most MASKED_RECORD_BYTES bytes, with the rules of the split field
// by field below (fields cannot be too long here).
Result<void> split_masked_record(std::string_view record, char separator, uint64_t line, std::vector<CsvField>& fields) {
  const char* const text = record.data();
  const size_t size = record.size();
  RecordMasks masks;
  build_record_masks(text, size, separator, masks);
  size_t position = 0;
  while (true) {
    if (position < size && text[position] == QUOTE) {
      size_t scan = position + 1;
      bool doubled = false;
      while (true) {
        const size_t quote = next_set_bit(masks.quotes, scan, size);
        if (quote == size) return EngineError::csv(std::string(CSV_UNTERMINATED_QUOTE), line);
        if (quote + 1 < size && text[quote + 1] == QUOTE) {
          doubled = true;
          scan = quote + 2;
          continue;
        }
        fields.push_back(CsvField{true, doubled, std::string_view(text + position + 1, quote - position - 1)});
        if (quote + 1 >= size) return {};
        if (text[quote + 1] != separator) return EngineError::csv(std::string(CSV_AFTER_CLOSING_QUOTE), line);
        position = quote + 2;
        break;
      }
      continue;
    }
    const size_t stop = next_set_bit(masks.separators, position, size);
    fields.push_back(CsvField{false, false, std::string_view(text + position, stop - position)});
    if (stop == size) return {};
    position = stop + 1;
  }
}

}  // namespace

Result<void> split_csv_record(std::string_view record, uint8_t delimiter, uint64_t line, std::vector<CsvField>& fields) {
  fields.clear();
  if (record.size() <= MASKED_RECORD_BYTES) return split_masked_record(record, static_cast<char>(delimiter), line, fields);
  const char* const begin = record.data();
  const char* const end = begin + record.size();
  const char* position = begin;
  const auto separator = static_cast<char>(delimiter);
  const auto too_long = [](const char* from, const char* to) {
    return static_cast<uint64_t>(to - from) > CSV_MAX_FIELD_BYTES;
  };
  while (true) {
    if (position < end && *position == QUOTE) {
      const char* scan = position + 1;
      bool doubled = false;
      while (true) {
        const char* quote = scan < end ? find_field_byte(scan, end, QUOTE) : nullptr;
        if (quote == nullptr) return EngineError::csv(std::string(CSV_UNTERMINATED_QUOTE), line);
        if (quote + 1 < end && quote[1] == QUOTE) {
          doubled = true;
          scan = quote + 2;
          continue;
        }
        if (too_long(position + 1, quote)) return EngineError::csv(std::string(CSV_FIELD_TOO_LONG), line);
        fields.push_back(CsvField{true, doubled, std::string_view(position + 1, static_cast<size_t>(quote - position - 1))});
        if (quote + 1 >= end) return {};
        if (quote[1] != separator) return EngineError::csv(std::string(CSV_AFTER_CLOSING_QUOTE), line);
        position = quote + 2;
        break;
      }
      continue;
    }
    const char* found = position < end ? find_field_byte(position, end, separator) : nullptr;
    const char* stop = found == nullptr ? end : found;
    if (too_long(position, stop)) return EngineError::csv(std::string(CSV_FIELD_TOO_LONG), line);
    fields.push_back(CsvField{false, false, std::string_view(position, static_cast<size_t>(stop - position))});
    if (found == nullptr) return {};
    position = found + 1;
  }
}

Result<std::string_view> csv_field_text(const CsvField& field, uint64_t line, std::string& owned) {
  std::string_view text = field.content;
  if (field.quoted && field.doubled_quotes) {
    owned.clear();
    owned.reserve(text.size());
    for (size_t index = 0; index < text.size(); ++index) {
      owned.push_back(text[index]);
      if (text[index] == QUOTE) ++index;
    }
    text = owned;
  }
  if (!is_valid_utf8(text)) return EngineError::csv(std::string(CSV_NOT_UTF8), line);
  return text;
}

EngineError csv_field_count_error(uint64_t expected, uint64_t found, uint64_t line) {
  return EngineError::csv(fill_message(CSV_FIELD_COUNT, {std::to_string(expected), std::to_string(found)}), line);
}

std::string quote_csv_value(std::string_view text) {
  std::string quoted;
  if (text.size() <= QUOTED_VALUE_BYTES) {
    append_debug_str(quoted, text);
    return quoted;
  }
  size_t cut = QUOTED_VALUE_BYTES;
  // Back off continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  append_debug_str(quoted, text.substr(0, cut));
  quoted += "… (" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

}  // namespace tarvik
