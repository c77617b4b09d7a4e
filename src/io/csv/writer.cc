#include "io/csv/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "exec/parallel.h"
#include "flatten.h"
#include "io/csv/records.h"
#include "io/object_fetch.h"
#include "kernels/table.h"
#include "mask.h"
#include "kernels/table.h"
#include "runtime.h"
#include "scratch.h"
#include "strviews.h"
#include "temporal.h"

namespace tarvik {

namespace {

constexpr size_t WRITE_BUFFER_BYTES = 8192;
constexpr size_t LINE_BUFFER_BYTES = 256;
// Rows are formatted in morsels of this many, up to MORSELS_PER_WORKER per worker at a time.
constexpr uint64_t MORSEL_ROWS = 16'384;
constexpr uint64_t MORSELS_PER_WORKER = 4;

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

// Looks for line feeds, commas, double quotes and carriage returns, sixteen bytes per step.
TextScan scan_text(std::string_view text) {
  TextScan scan;
  const auto mark = [&](char byte) {
    if (byte == '\n') scan.line_feed = true;
    if (byte == ',' || byte == '"' || byte == '\r') scan.needs_quotes = true;
  };
  size_t position = 0;
  for (; position + 16 <= text.size(); position += 16) {
    uint64_t words[2];
    std::memcpy(words, text.data() + position, 16);
    uint64_t hits = 0;
    for (uint64_t word : words) {
      hits |= has_byte(word, repeated('\n')) | has_byte(word, repeated(',')) | has_byte(word, repeated('"')) |
              has_byte(word, repeated('\r'));
    }
    if (hits == 0) continue;
    for (size_t index = position; index < position + 16; ++index) mark(text[index]);
    if (scan.line_feed) return scan;
  }
  for (; position < text.size(); ++position) mark(text[position]);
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

// Appends the row's value; false for a null.
Result<bool> append_value(std::string& line, Kind kind, const MorselColumn& column, uint64_t row,
                          uint64_t line_number) {
  if (column.validity[row] == 0) return false;
  switch (kind) {
    case Kind::Str: {
      const std::optional<std::string_view> text = column.strs.views[row].text();
      Result<void> written = write_csv_text_field(line, text.value_or(std::string_view()), line_number);
      if (!written) return std::move(written).error();
      break;
    }
    case Kind::Float: append_csv_float(line, column.floats[row]); break;
    case Kind::Bool: line += column.bools[row] != 0 ? "true" : "false"; break;
    case Kind::Date: line += format_date(column.ints[row]); break;
    case Kind::Timestamp: line += format_timestamp(column.ints[row]); break;
    case Kind::Time: line += format_time(column.ints[row]); break;
    default: {
      char digits[24];
      const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, column.ints[row]);
      line.append(digits, end.ptr);
      break;
    }
  }
  return true;
}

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

void append_csv_float(std::string& line, double value) {
  if (std::isnan(value)) {
    line += "NaN";
    return;
  }
  if (std::isinf(value)) {
    line += value < 0 ? "-inf" : "inf";
    return;
  }
  if (std::signbit(value)) line += '-';
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    line += "0.0";
    return;
  }
  // The shortest round-trip digits and the exponent of the first one.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = scientific.find('e');
  // At most 17 significant digits; a fixed buffer keeps the call free of allocations.
  char digit_bytes[32];
  size_t digit_count = 0;
  for (char byte : scientific.substr(0, e)) {
    if (byte != '.') digit_bytes[digit_count++] = byte;
  }
  const std::string_view digits(digit_bytes, digit_count);
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    line += digits[0];
    if (digits.size() > 1) {
      line += '.';
      line.append(digits.substr(1));
    }
    line += 'e';
    char exponent_digits[8];
    const auto exponent_end = std::to_chars(exponent_digits, exponent_digits + sizeof exponent_digits, exponent);
    line.append(exponent_digits, exponent_end.ptr);
    return;
  }
  if (exponent < 0) {
    line += "0.";
    line.append(static_cast<size_t>(-exponent - 1), '0');
    line += digits;
    return;
  }
  const auto integer_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    line += digits;
    line.append(integer_digits - digits.size(), '0');
    line += ".0";
  } else {
    line.append(digits.substr(0, integer_digits));
    line += '.';
    line.append(digits.substr(integer_digits));
  }
}

Result<void> write_csv_text_field(std::string& line, std::string_view text, uint64_t line_number) {
  const TextScan scan = scan_text(text);
  if (scan.line_feed) return EngineError::csv(std::string(CSV_NEWLINE_IN_STRING), line_number);
  if (!scan.needs_quotes) {
    line += text;
    return {};
  }
  line += '"';
  for (char byte : text) {
    line += byte;
    if (byte == '"') line += '"';
  }
  line += '"';
  return {};
}

namespace {

// The lines of rows [first, last), or those before the first line that fails and its error.
struct FormattedRows {
  std::string text;
  std::optional<EngineError> error;
};

FormattedRows format_rows(const std::vector<WriterColumn>& columns, uint64_t first, uint64_t last) {
  FormattedRows out;
  BlockScratch scratch;
  std::vector<MorselColumn> decoded(columns.size());
  for (size_t index = 0; index < columns.size(); ++index) {
    decode_morsel_column(columns[index], first, last, scratch, decoded[index]);
  }
  // Lines go straight into the morsel's text; a line that fails is cut off again.
  std::string& text = out.text;
  for (uint64_t row = first; row < last; ++row) {
    const size_t line_start = text.size();
    bool wrote_anything = false;
    for (size_t index = 0; index < columns.size(); ++index) {
      if (index > 0) text += ',';
      const size_t before = text.size();
      Result<bool> appended = append_value(text, columns[index].kind, decoded[index], row - first, row + 2);
      if (!appended) {
        text.resize(line_start);
        out.error.emplace(std::move(appended).error());
        return out;
      }
      wrote_anything = text.size() > before;
    }
    // A lone empty field would read back as no record at all.
    if (columns.size() == 1 && !wrote_anything) text += "\"\"";
    text += '\n';
  }
  return out;
}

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
  // Morsels of rows are formatted on the workers into buffers of their own and written in row order.
  const uint64_t workers = effective_worker_count();
  const uint64_t wave_rows = MORSEL_ROWS * MORSELS_PER_WORKER * std::max<uint64_t>(workers, 1);
  for (uint64_t wave = 0; wave < rows; wave += wave_rows) {
    BlockVector<std::pair<uint64_t, uint64_t>> morsels;
    for (uint64_t first = wave; first < std::min(rows, wave + wave_rows); first += MORSEL_ROWS) {
      morsels.emplace_back(first, std::min(rows, first + MORSEL_ROWS));
    }
    BlockVector<FormattedRows> formatted = scoped_map(std::move(morsels), workers, [&](const auto& morsel) {
      return format_rows(columns, morsel.first, morsel.second);
    });
    for (FormattedRows& morsel : formatted) {
      Result<void> written = file.write(morsel.text);
      if (!written) return written;
      if (morsel.error) return fail(std::move(*morsel.error));
    }
  }
  return file.flush();
}

}  // namespace tarvik
