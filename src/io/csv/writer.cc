#include "io/csv/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "exec/parallel.h"
#include "flatten.h"
#include "io/csv/records.h"
#include "io/object_fetch.h"
#include "kernels/table.h"
#include "runtime.h"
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

// One column flattened for writing, with the kind that picks its text.
struct WriterColumn {
  Kind kind;
  std::variant<FlatInts, FlatFloats, FlatBools, FlatStrs> values;
};

WriterColumn flatten_for_writing(const Cell* column) {
  const Kind kind = column->kind;
  switch (kind) {
    case Kind::Bool: return {kind, flatten_vector_bools(column)};
    case Kind::Float: return {kind, flatten_vector_floats(column)};
    case Kind::Str: return {kind, flatten_vector_strs(column)};
    default: return {kind, flatten_vector_ints(column)};
  }
}

// Appends the row's value; false for a null.
Result<bool> append_value(std::string& line, const WriterColumn& column, uint64_t row, uint64_t line_number) {
  return std::visit(
      [&](const auto& flat) -> Result<bool> {
        if (flat.validity[row] == 0) return false;
        const auto& value = flat.values[row];
        using Flat = std::remove_cvref_t<decltype(flat)>;
        if constexpr (std::is_same_v<Flat, FlatStrs>) {
          Result<void> written = write_csv_text_field(line, std::string_view(value), line_number);
          if (!written) return std::move(written).error();
        } else if constexpr (std::is_same_v<Flat, FlatFloats>) {
          append_csv_float(line, value);
        } else if constexpr (std::is_same_v<Flat, FlatBools>) {
          line += value != 0 ? "true" : "false";
        } else {
          switch (column.kind) {
            case Kind::Date: line += format_date(value); break;
            case Kind::Timestamp: line += format_timestamp(value); break;
            case Kind::Time: line += format_time(value); break;
            default: {
              char digits[24];
              const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
              line.append(digits, end.ptr);
              break;
            }
          }
        }
        return true;
      },
      column.values);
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
  std::string digits;
  for (char byte : scientific.substr(0, e)) {
    if (byte != '.') digits += byte;
  }
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), scientific.data() + scientific.size(),
                  exponent);
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    line += digits[0];
    if (digits.size() > 1) {
      line += '.';
      line.append(digits, 1);
    }
    line += 'e';
    line += std::to_string(exponent);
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
    line.append(digits, 0, integer_digits);
    line += '.';
    line.append(digits, integer_digits);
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
  std::string line;
  line.reserve(LINE_BUFFER_BYTES);
  for (uint64_t row = first; row < last; ++row) {
    line.clear();
    bool wrote_anything = false;
    for (size_t index = 0; index < columns.size(); ++index) {
      if (index > 0) line += ',';
      const size_t before = line.size();
      Result<bool> appended = append_value(line, columns[index], row, row + 2);
      if (!appended) {
        out.error.emplace(std::move(appended).error());
        return out;
      }
      wrote_anything = line.size() > before;
    }
    // A lone empty field would read back as no record at all.
    if (columns.size() == 1 && !wrote_anything) line += "\"\"";
    line += '\n';
    out.text += line;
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
    columns.push_back(flatten_for_writing(column.get()));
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
