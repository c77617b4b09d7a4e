#include "io/csv/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include "exec/parallel.h"
#include "flatten.h"
#include "io/csv/records.h"
#include "io/object_fetch.h"
#include "kernels/table.h"
#include "mask.h"
#include "runtime.h"
#include "scratch.h"
#include "strviews.h"
#include "temporal.h"

namespace tarvik {

namespace {

constexpr size_t WRITE_BUFFER_BYTES = 8192;
constexpr size_t LINE_BUFFER_BYTES = 256;
// Rows are formatted in morsels of this many.
constexpr uint64_t MORSEL_ROWS = 16'384;

// Whether any byte of the word equals the byte repeated in `pattern`.
constexpr uint64_t has_byte(uint64_t word, uint64_t pattern) {
  const uint64_t x = word ^ pattern;
  return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}
constexpr uint64_t repeated(uint8_t byte) { return 0x0101010101010101ULL * byte; }

struct TextScan {
  bool line_feed = false;
  bool needs_quotes = false;
};

// Whether any of the bytes of the two words (zero bytes aside) is a line feed, a comma, a double
// quote or a carriage return.
[[gnu::always_inline]] inline uint64_t special_bytes(uint64_t first, uint64_t second) {
  const auto hits = [](uint64_t word) {
    return has_byte(word, repeated('\n')) | has_byte(word, repeated(',')) | has_byte(word, repeated('"')) |
           has_byte(word, repeated('\r'));
  };
  return hits(first) | hits(second);
}

TextScan mark_bytes(std::string_view text) {
  TextScan scan;
  for (char byte : text) {
    if (byte == '\n') scan.line_feed = true;
    if (byte == ',' || byte == '"' || byte == '\r') scan.needs_quotes = true;
  }
  return scan;
}

// Looks for line feeds, commas, double quotes and carriage returns, sixteen bytes per step; the
// last step reads the tail zero-padded (a zero byte is none of the four).
TextScan scan_text(std::string_view text) {
  TextScan scan;
  size_t position = 0;
  while (position < text.size()) {
    const size_t step = std::min<size_t>(16, text.size() - position);
    uint64_t words[2] = {0, 0};
    std::memcpy(words, text.data() + position, step);
    if (special_bytes(words[0], words[1]) != 0) {
      const TextScan part = mark_bytes(text.substr(position, step));
      if (part.line_feed) return part;
      scan.needs_quotes = scan.needs_quotes || part.needs_quotes;
    }
    position += step;
  }
  return scan;
}

// One column as its pieces in row order; each morsel decodes the pieces that cover its rows.
struct WriterColumn {
  Kind kind;
  BlockPieces pieces;
};

// The rows are charged as a flattened copy of the column would be, though only morsels of it are
// decoded at a time: "memory budget exhausted" when they would not fit.
Result<WriterColumn> split_for_writing(const Cell* column) {
  const uint64_t width = column->kind == Kind::Str ? sizeof(BlockString) : column->kind == Kind::Bool ? 1 : 8;
  if (!fits_memory_budget(column->lanes, width + 1)) return EngineError::memory();
  WriterColumn out{column->kind, {}};
  split_vector_blocks(column, out.pieces);
  return out;
}

// One column's rows of one morsel, decoded: the lane array of its kind and a validity byte per row.
struct MorselColumn {
  BlockVector<int64_t> ints;  // Int, Date, Timestamp, Time
  BlockVector<double> floats;
  BlockVector<uint8_t> bools;
  StrViews strs;
  BlockVector<uint8_t> validity;
};

// A worker's scratch for one block, reused from block to block.
struct BlockScratch {
  BlockVector<int64_t> ints;
  BlockVector<double> floats;
  BlockVector<uint8_t> bools;
  BlockVector<uint8_t> mask;
  BlockVector<uint8_t> validity;
};

// Appends lanes [from, to) of a block's decoded values and of its mask to the morsel's arrays.
template <class Value>
void append_lanes(const BlockVector<Value>& values, BlockScratch& scratch, uint64_t lanes, uint64_t from,
                  uint64_t to, BlockVector<Value>& out, BlockVector<uint8_t>& validity) {
  if (values.size() != lanes) stop_assert_eq(values.size(), lanes);
  out.insert(out.end(), values.begin() + static_cast<ptrdiff_t>(from), values.begin() + static_cast<ptrdiff_t>(to));
  scratch.validity.clear();
  expand_mask_bits(scratch.mask, lanes, scratch.validity);
  validity.insert(validity.end(), scratch.validity.begin() + static_cast<ptrdiff_t>(from),
                  scratch.validity.begin() + static_cast<ptrdiff_t>(to));
}

// Decodes rows [first, last) of the column block by block; strings stay views into the column's
// cells and dictionaries, so no string is copied.
void decode_morsel_column(const WriterColumn& column, uint64_t first, uint64_t last, BlockScratch& scratch,
                          MorselColumn& out) {
  const BlockPieces& pieces = column.pieces;
  auto piece = std::upper_bound(pieces.begin(), pieces.end(), first,
                                [](uint64_t row, const Block& block) { return row < block.row_offset; });
  if (piece != pieces.begin()) --piece;
  for (; piece != pieces.end() && piece->row_offset < last; ++piece) {
    const Block& block = *piece;
    const uint64_t from = std::max(first, block.row_offset) - block.row_offset;
    const uint64_t to = std::min(last, block.row_offset + block.lanes) - block.row_offset;
    if (from >= to) continue;
    const Leaf leaf = leaf_of(block);
    switch (column.kind) {
      case Kind::Str: {
        if (from == 0 && to == block.lanes && leaf.tag == LeafTag::Cell) {
          const uint64_t before = out.strs.rows();
          leaf_str_visit_fill_views(out.strs, leaf.cell());
          if (out.strs.rows() - before != block.lanes) stop_assert_eq(out.strs.rows() - before, block.lanes);
          out.validity.insert(out.validity.end(), out.strs.validity.end() - static_cast<ptrdiff_t>(block.lanes),
                              out.strs.validity.end());
          break;
        }
        StrViews views = decode_leaf_str_views(leaf, block.lanes);
        if (views.rows() != block.lanes) stop_assert_eq(views.rows(), block.lanes);
        out.strs.views.insert(out.strs.views.end(), views.views.begin() + static_cast<ptrdiff_t>(from),
                              views.views.begin() + static_cast<ptrdiff_t>(to));
        out.validity.insert(out.validity.end(), views.validity.begin() + static_cast<ptrdiff_t>(from),
                            views.validity.begin() + static_cast<ptrdiff_t>(to));
        for (StrKeep& keep : views.keep) out.strs.keep.push_back(std::move(keep));
        break;
      }
      case Kind::Float:
        leaf_into_float(leaf, block.lanes, scratch.floats, scratch.mask);
        append_lanes(scratch.floats, scratch, block.lanes, from, to, out.floats, out.validity);
        break;
      case Kind::Bool:
        leaf_into_bool(leaf, block.lanes, scratch.bools, scratch.mask);
        append_lanes(scratch.bools, scratch, block.lanes, from, to, out.bools, out.validity);
        break;
      default:
        leaf_into_int(leaf, block.lanes, scratch.ints, scratch.mask);
        append_lanes(scratch.ints, scratch, block.lanes, from, to, out.ints, out.validity);
        break;
    }
  }
  if (out.validity.size() != last - first) stop_assert_eq(out.validity.size(), last - first);
}

// The most bytes one value of a fixed-width kind takes as text.
size_t value_text_bound(Kind kind) {
  switch (kind) {
    case Kind::Float: return CSV_FLOAT_MAX_BYTES;
    case Kind::Bool: return 5;
    case Kind::Date:
    case Kind::Timestamp:
    case Kind::Time: return TEMPORAL_TEXT_MAX_BYTES;
    default: return 20;  // "-9223372036854775808"
  }
}

// A text field at `out`, quoted when it must be; none for a line feed. The caller has made room for
// 2 * size + 2 bytes.
char* write_text(char* out, std::string_view text, const TextScan& scan) {
  if (!scan.needs_quotes) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  *out++ = '"';
  for (char byte : text) {
    *out++ = byte;
    if (byte == '"') *out++ = '"';
  }
  *out++ = '"';
  return out;
}

// Text bytes that grow without being cleared first; written through a raw cursor between calls
// to `room`.
class TextBuffer {
 public:
  // A cursor with at least `bytes` bytes of room after the text so far.
  char* room(size_t bytes) {
    if (capacity_ - size_ < bytes) grow(size_ + bytes);
    return data_.get() + size_;
  }
  // Ends the text at the cursor, which `room` handed out.
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }
  std::string_view text() const { return {data_.get(), size_}; }
  // Forgets the text and keeps the room.
  void clear() { size_ = 0; }

 private:
  void grow(size_t needed) {
    const size_t capacity = std::max(needed, 2 * capacity_);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The file behind an 8192-byte buffer; a line that does not fit goes after the buffer is emptied,
// straight to the file when it is at least as large as the buffer.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(WRITE_BUFFER_BYTES); }
  ~BufferedFile() { ::close(fd_); }

  Result<void> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > WRITE_BUFFER_BYTES) {
      Result<void> flushed = flush();
      if (!flushed) return flushed;
    }
    if (bytes.size() >= WRITE_BUFFER_BYTES) return write_all_bytes(fd_, as_bytes(bytes));
    buffer_.append(bytes);
    return {};
  }

  Result<void> flush() {
    Result<void> written = write_all_bytes(fd_, as_bytes(buffer_));
    buffer_.clear();
    return written;
  }

 private:
  static std::span<const uint8_t> as_bytes(std::string_view bytes) {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  }

  int fd_;
  std::string buffer_;
};

// Creates or opens the destination without blocking, refuses anything but a regular file, and only
// then truncates it.
Result<int> open_for_writing(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  const std::string local(path);
  const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return EngineError::io(IoError::last_os_error());
  struct stat status;
  std::optional<EngineError> error;
  if (::fstat(fd, &status) != 0) {
    error = EngineError::io(IoError::last_os_error());
  } else if (!S_ISREG(status.st_mode)) {
    error = EngineError::io(IoError(IoErrorKind::InvalidInput, std::string(CSV_NOT_REGULAR_FILE)));
  } else if (::ftruncate(fd, 0) != 0) {
    error = EngineError::io(IoError::last_os_error());
  }
  if (error) {
    ::close(fd);
    return std::move(*error);
  }
  return fd;
}

}  // namespace

char* write_csv_float(char* out, double value) {
  const auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  if (std::isnan(value)) {
    put("NaN");
    return out;
  }
  if (std::isinf(value)) {
    put(value < 0 ? "-inf" : "inf");
    return out;
  }
  if (std::signbit(value)) *out++ = '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    put("0.0");
    return out;
  }
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    // The shortest round-trip digits as "d.ddde+XX"; the exponent loses its plus sign and leading zeros.
    char scientific[CSV_FLOAT_MAX_BYTES];
    const char* end = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                    std::chars_format::scientific).ptr;
    const char* e = std::find(static_cast<const char*>(scientific), end, 'e');
    put(std::string_view(scientific, static_cast<size_t>(e - scientific)));
    *out++ = 'e';
    const char* exponent = e + 1;
    if (*exponent == '-') *out++ = '-';
    if (*exponent == '-' || *exponent == '+') ++exponent;
    while (exponent + 1 < end && *exponent == '0') ++exponent;
    put(std::string_view(exponent, static_cast<size_t>(end - exponent)));
    return out;
  }
  // Below 1e16 the shortest fixed digits are the shortest round-trip digits laid out plainly; a
  // whole number gets ".0".
  char* const start = out;
  out = std::to_chars(out, out + CSV_FLOAT_MAX_BYTES - 1, magnitude, std::chars_format::fixed).ptr;
  if (std::find(start, out, '.') == out) put(".0");
  return out;
}

Result<void> write_csv_text_field(std::string& line, std::string_view text, uint64_t line_number) {
  const TextScan scan = scan_text(text);
  if (scan.line_feed) return EngineError::csv(std::string(CSV_NEWLINE_IN_STRING), line_number);
  const size_t before = line.size();
  line.resize(before + 2 * text.size() + 2);
  line.resize(static_cast<size_t>(write_text(line.data() + before, text, scan) - line.data()));
  return {};
}

namespace {

// The lines of rows [first, last), or those before the first line that fails and its error.
struct FormattedRows {
  TextBuffer text;
  std::optional<EngineError> error;
};

// Bytes a line may need beyond its fields' bounds: the lone column's "" and a line feed, and the
// eight a short string's copy may write past its end.
constexpr size_t LINE_SLACK_BYTES = 16;

// Empties a morsel column for the next stretch of rows, keeping its arrays' room.
void clear_morsel_column(MorselColumn& column) {
  column.ints.clear();
  column.floats.clear();
  column.bools.clear();
  column.strs.views.clear();
  column.strs.validity.clear();
  column.strs.keep.clear();
  column.validity.clear();
}

// The texts of one block's values of a column other than Str, each in a slot of `stride` bytes
// with its length beside it (0 for a null), formatted column by column so that each loop runs one
// kind's formatter; the lines are then put together from the slots.
struct FieldSlots {
  size_t stride = 0;
  BlockVector<char> bytes;
  BlockVector<uint8_t> lengths;
};

// Slots of 32 bytes hold every text but the temporal ones, whose slots take 48.
constexpr size_t NARROW_SLOT_BYTES = 32;
constexpr size_t WIDE_SLOT_BYTES = TEMPORAL_TEXT_MAX_BYTES;
static_assert(CSV_FLOAT_MAX_BYTES <= NARROW_SLOT_BYTES && TEMPORAL_TEXT_MAX_BYTES <= WIDE_SLOT_BYTES);

size_t slot_stride(Kind kind) { return value_text_bound(kind) <= NARROW_SLOT_BYTES ? NARROW_SLOT_BYTES : WIDE_SLOT_BYTES; }

template <class Value, class Write>
void fill_slots(const BlockVector<Value>& values, const BlockVector<uint8_t>& validity, uint64_t rows,
                FieldSlots& slots, Write write) {
  slots.bytes.resize(rows * slots.stride);
  slots.lengths.resize(rows);
  for (uint64_t row = 0; row < rows; ++row) {
    char* const slot = slots.bytes.data() + row * slots.stride;
    slots.lengths[row] = validity[row] == 0 ? 0 : static_cast<uint8_t>(write(slot, values[row]) - slot);
  }
}

void format_slots(Kind kind, const MorselColumn& column, uint64_t rows, FieldSlots& slots) {
  slots.stride = slot_stride(kind);
  switch (kind) {
    case Kind::Float: return fill_slots(column.floats, column.validity, rows, slots, write_csv_float);
    case Kind::Bool:
      return fill_slots(column.bools, column.validity, rows, slots, [](char* out, uint8_t value) {
        if (value != 0) {
          std::memcpy(out, "true", 4);
          return out + 4;
        }
        std::memcpy(out, "false", 5);
        return out + 5;
      });
    case Kind::Date: return fill_slots(column.ints, column.validity, rows, slots, write_date_text);
    case Kind::Timestamp: return fill_slots(column.ints, column.validity, rows, slots, write_timestamp_text);
    case Kind::Time: return fill_slots(column.ints, column.validity, rows, slots, write_time_text);
    default:
      return fill_slots(column.ints, column.validity, rows, slots,
                        [](char* out, int64_t value) { return std::to_chars(out, out + 20, value).ptr; });
  }
}

// Formats rows [first, first + rows) of the table, decoded and (but for Str columns) formatted
// into slots, into the text; false after a line feed, whose error is set and whose line is left out.
bool format_lines(const std::vector<WriterColumn>& columns, const std::vector<MorselColumn>& decoded,
                  const std::vector<FieldSlots>& slots, std::span<const size_t> text_columns, size_t fixed_bound,
                  uint64_t first, uint64_t rows, FormattedRows& out) {
  for (uint64_t row = 0; row < rows; ++row) {
    size_t bound = fixed_bound;
    for (size_t index : text_columns) bound += 2 * size_t{decoded[index].strs.views[row].length} + 2;
    char* const line_start = out.text.room(bound);
    char* cursor = line_start;
    for (size_t index = 0; index < columns.size(); ++index) {
      if (index > 0) *cursor++ = ',';
      if (columns[index].kind != Kind::Str) {
        // A whole slot is copied; the cursor moves by the text's length.
        const FieldSlots& field = slots[index];
        const char* slot = field.bytes.data() + row * field.stride;
        if (field.stride == NARROW_SLOT_BYTES) {
          std::memcpy(cursor, slot, NARROW_SLOT_BYTES);
        } else {
          std::memcpy(cursor, slot, WIDE_SLOT_BYTES);
        }
        cursor += field.lengths[row];
        continue;
      }
      const MorselColumn& column = decoded[index];
      if (column.validity[row] == 0) continue;
      const StrView& view = column.strs.views[row];
      if (view.is_inline()) {
        // The bytes sit zero-padded in the view: one test of its two words, one 12-byte copy.
        // (Loaded as an 8- and a 4-byte word: a zero-filled copy would stall on its own stores.)
        uint64_t head;
        uint32_t tail;
        std::memcpy(&head, view.bytes, sizeof head);
        std::memcpy(&tail, view.bytes + sizeof head, sizeof tail);
        if (special_bytes(head, tail) == 0) {
          std::memcpy(cursor, view.bytes, sizeof view.bytes);
          cursor += view.length;
          continue;
        }
      }
      const std::string_view text = view.text().value_or(std::string_view());
      const TextScan scan = scan_text(text);
      if (scan.line_feed) {
        out.text.commit(line_start);
        out.error.emplace(EngineError::csv(std::string(CSV_NEWLINE_IN_STRING), first + row + 2));
        return false;
      }
      cursor = write_text(cursor, text, scan);
    }
    // A lone empty field would read back as no record at all.
    if (columns.size() == 1 && cursor == line_start) {
      *cursor++ = '"';
      *cursor++ = '"';
    }
    *cursor++ = '\n';
    out.text.commit(cursor);
  }
  return true;
}

// The lines of rows [first, last), decoded and formatted a block's rows at a time so that the
// decoded lanes and their texts stay in cache while their lines are put together.
FormattedRows format_rows(const std::vector<WriterColumn>& columns, uint64_t first, uint64_t last, TextBuffer buffer) {
  FormattedRows out{std::move(buffer), std::nullopt};
  BlockScratch scratch;
  std::vector<MorselColumn> decoded(columns.size());
  std::vector<FieldSlots> slots(columns.size());
  std::vector<size_t> text_columns;
  // Every line's bound: the commas, the slack and the slot of each column that is not Str, whole
  // slots being copied; a Str field adds twice its length and its quotes, row by row.
  size_t fixed_bound = columns.size() + LINE_SLACK_BYTES;
  for (size_t index = 0; index < columns.size(); ++index) {
    if (columns[index].kind == Kind::Str) {
      text_columns.push_back(index);
    } else {
      fixed_bound += slot_stride(columns[index].kind);
    }
  }
  (void)out.text.room((last - first) * (fixed_bound + 8 * text_columns.size()));
  for (uint64_t start = first; start < last; start += BLOCK_LANES) {
    const uint64_t end = std::min(last, start + BLOCK_LANES);
    for (size_t index = 0; index < columns.size(); ++index) {
      clear_morsel_column(decoded[index]);
      decode_morsel_column(columns[index], start, end, scratch, decoded[index]);
      if (columns[index].kind != Kind::Str) format_slots(columns[index].kind, decoded[index], end - start, slots[index]);
    }
    if (!format_lines(columns, decoded, slots, text_columns, fixed_bound, start, end - start, out)) break;
  }
  return out;
}

// The formatted morsels on their way to the file: workers claim morsels in row order, format each
// into a buffer of its own and leave it in its slot; a worker that finds the writer's role free
// writes the slots that are ready, in order, while the others go on formatting.
// A worker claims no morsel more than WINDOW_MORSELS_PER_WORKER per worker past the next one to
// write, which bounds the text held at once.
class OrderedMorsels {
 public:
  OrderedMorsels(BufferedFile& file, uint64_t morsel_count, uint64_t workers)
      : file_(file), slots_(morsel_count), window_(WINDOW_MORSELS_PER_WORKER * std::max<uint64_t>(workers, 1)) {}

  // The next morsel to format, none once every morsel is claimed or the write has stopped.
  std::optional<uint64_t> claim() {
    const uint64_t morsel = claimed_.fetch_add(1);
    if (morsel >= slots_.size()) return std::nullopt;
    std::unique_lock<std::mutex> guard(lock_);
    advanced_.wait(guard, [&] { return stopped_ || morsel < next_ + window_; });
    if (stopped_) return std::nullopt;
    return morsel;
  }

  // Leaves a formatted morsel in its slot, then, unless another worker holds the writer's role,
  // takes it and writes the ready morsels in order. The role is given up under the same lock that
  // a delivery takes, so a morsel delivered while it is held is always written by its holder.
  void deliver(uint64_t morsel, FormattedRows rows) {
    std::unique_lock<std::mutex> guard(lock_);
    slots_[morsel].emplace(std::move(rows));
    if (writing_) return;
    writing_ = true;
    while (!stopped_ && next_ < slots_.size() && slots_[next_]) {
      FormattedRows ready = std::move(*slots_[next_]);
      slots_[next_].reset();
      guard.unlock();
      Result<void> written = file_.write(ready.text.text());
      ready.text.clear();
      guard.lock();
      spare_.push_back(std::move(ready.text));
      if (!written) {
        error_.emplace(std::move(written).error());
      } else if (ready.error) {
        error_.emplace(std::move(*ready.error));
      }
      ++next_;
      if (error_) stopped_ = true;
      advanced_.notify_all();
    }
    writing_ = false;
  }

  // A written morsel's buffer to format the next one into, or a new one; reusing them spares the
  // page faults of fresh memory.
  TextBuffer spare_buffer() {
    std::lock_guard<std::mutex> guard(lock_);
    if (spare_.empty()) return {};
    TextBuffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  // Stops the other workers after a failure that leaves a morsel unformatted.
  void stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    advanced_.notify_all();
  }

  // Once every worker has ended: the first write or format error, else whether all was written.
  Result<void> outcome() {
    if (error_) return std::move(*error_);
    TARVIK_ASSERT(next_ == slots_.size());
    return {};
  }

 private:
  static constexpr uint64_t WINDOW_MORSELS_PER_WORKER = 4;

  BufferedFile& file_;
  std::atomic<uint64_t> claimed_{0};
  // Guards the slots, the next morsel to write, the writer's role, the stop flag and the error.
  std::mutex lock_;
  std::condition_variable advanced_;
  BlockVector<std::optional<FormattedRows>> slots_;
  std::vector<TextBuffer> spare_;
  uint64_t next_ = 0;
  bool writing_ = false;  // a worker is writing ready morsels
  bool stopped_ = false;
  std::optional<EngineError> error_;
  const uint64_t window_;
};

}  // namespace

Result<void> write_csv_file(const Cell* table, std::string_view path) {
  const std::vector<std::string> names = table_column_names(table);
  const uint64_t rows = table_row_count(table);
  std::vector<WriterColumn> columns;
  columns.reserve(names.size());
  for (const CellRef& column : table_columns_range(table, 0, names.size())) {
    Result<WriterColumn> split = split_for_writing(column.get());
    if (!split) return std::move(split).error();
    columns.push_back(std::move(split).value());
  }

  Result<int> fd = open_for_writing(path);
  if (!fd) return std::move(fd).error();
  BufferedFile file(*fd);
  std::string line;
  line.reserve(LINE_BUFFER_BYTES);
  // A failed line is dropped; the lines before it reach the file before the error returns.
  const auto fail = [&](EngineError error) -> Result<void> {
    Result<void> flushed = file.flush();
    (void)flushed;
    return error;
  };
  for (size_t index = 0; index < names.size(); ++index) {
    if (index > 0) line += ',';
    Result<void> written = write_csv_text_field(line, names[index], 1);
    if (!written) return fail(std::move(written).error());
  }
  line += '\n';
  Result<void> header = file.write(line);
  if (!header) return header;
  const uint64_t morsel_count = (rows + MORSEL_ROWS - 1) / MORSEL_ROWS;
  const uint64_t workers = std::max<uint64_t>(1, std::min(effective_worker_count(), morsel_count));
  OrderedMorsels morsels(file, morsel_count, workers);
  BlockVector<uint64_t> tasks(workers);
  std::iota(tasks.begin(), tasks.end(), uint64_t{0});
  (void)scoped_map(std::move(tasks), workers, [&](uint64_t task) {
    try {
      while (const std::optional<uint64_t> morsel = morsels.claim()) {
        const uint64_t first = *morsel * MORSEL_ROWS;
        morsels.deliver(*morsel,
                        format_rows(columns, first, std::min(rows, first + MORSEL_ROWS), morsels.spare_buffer()));
      }
    } catch (...) {
      morsels.stop();
      throw;
    }
    return task;
  });
  Result<void> outcome = morsels.outcome();
  if (!outcome) return fail(std::move(outcome).error());
  return file.flush();
}

}  // namespace tarvik
